#pragma once
// The session's side of the widescreen layer.
#include <cstdint>

namespace LumivaneV4 {
struct GameConfig;
}

namespace host {

// Hands the game description's site tables and switches to the widescreen layer.
void widescreen_apply_game_description(const LumivaneV4::GameConfig& c);
// Takes back what a mod of an earlier session set in the widescreen layer: the
// scene callbacks, the projection correction, the backdrop preload and the UI
// sizing; the plugins activated after it may set them again.
void widescreen_reset_mod_state();
// Chooses native wide for the session once its renderer exists (only one with
// wide surfaces can show it); the per-VBlank projection refresh reads it.
void widescreen_install();
// The start-up line naming how a wider aspect will be shown; nothing for 4:3.
void widescreen_report(int32_t aspect_num, int32_t aspect_den);

}  // namespace host
