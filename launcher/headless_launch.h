#pragma once
// The launcher model over a start that has no window: the settled disc is
// verified and gated as PLAY would gate it, missing memory cards are created
// formatted, and the start-from list is scanned and handed over.
#include <string>
#include <vector>

#include "launcher/launch_refusal.h"
#include "launcher/launcher_records.h"

namespace launcher {

struct HeadlessLaunch {
    const char* argv0 = nullptr;
    std::string title;
    std::string game_serial;           // the serial the disc must carry
    std::vector<std::string> roster;   // the game's discs, in order
    int selected_disc = 1;             // 1-based
    std::string disc;                  // the disc the session mounts; empty: an empty drive
    std::string bios;                  // the BIOS image chosen for the session
    std::string saves_dir;             // memory cards and save states
    std::string card_path[2];          // empty: "cardN.mcd" in saves_dir
    bool card_enabled[2] = {true, true};
};

// True to go on with the start; false with the refusal filled in.
bool run_headless_launch(const HeadlessLaunch& start, LaunchRefusal& refusal);

// The PlayStation game information with the disc, BIOS and card checks the
// headless start uses; the disc must carry game_serial.
void psx_launcher_game_info(const char* game_serial, TolvikLauncherCGameInfo* info);

}  // namespace launcher
