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
// Refreshes the widescreen projection at every VBlank for the chosen aspect.
void widescreen_install(int32_t aspect_num, int32_t aspect_den);
void widescreen_projection_refresh();
// The start-up line naming how a wider aspect will be shown; nothing for 4:3.
void widescreen_report(int32_t aspect_num, int32_t aspect_den);
// 0 off, 1 anamorphic, 2 native wide, for an aspect and the game's progress.
int32_t widescreen_mode_for(int32_t num, int32_t den, bool entered, bool native_wide);

}  // namespace host
