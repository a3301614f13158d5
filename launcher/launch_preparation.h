#pragma once
// Settling the disc and BIOS of a session and taking the single-program lock;
// a check that cannot proceed says why in a refusal for the host.
#include <filesystem>
#include <string>

#include "launcher/launch_refusal.h"

namespace launcher {

// What the start asks for, settled by the command line, the game description
// and the player settings.
struct LaunchRequest {
    const char* argv0 = nullptr;
    bool described = false;       // a game description was loaded
    bool game_given = false;      // `--game` named it: a start without a disc is refused
    std::string game_name;        // shown in prompts
    std::string game_id;          // the serial the disc must carry
    std::string first_disc;       // the description's first session disc
    std::string settings_disc;    // the roster disc the player picked last
    const char* cli_disc = nullptr;  // `--disc`, or null
    std::string bios_path;
    bool bios_given = false;      // the BIOS was chosen for this run
    bool program_discs = false;   // the game is one program of a disc set: take the lock
    std::string memcard_dir;
};

// What the session goes on with: the disc to mount (empty: an empty drive)
// and the BIOS image whose backend is active.
struct LaunchChoice {
    std::filesystem::path disc;
    std::filesystem::path bios;
};

// True to go on with the start; false with the refusal filled in.
bool prepare_launch(const LaunchRequest& request, LaunchChoice& choice, LaunchRefusal& refusal);

}  // namespace launcher
