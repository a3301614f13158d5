#pragma once
// Settling the disc and BIOS of a session and taking the single-program lock,
// each refusing the start with its own message when it cannot proceed.
#include <filesystem>

#include "host/game_description.h"
#include "host/host_command_line.h"
#include "host/player_options.h"

namespace host {

// What the session goes on with: the disc to mount (empty: an empty drive)
// and the BIOS image whose backend is active.
struct LaunchChoice {
    std::filesystem::path disc;
    std::filesystem::path bios;
};

// -1 to go on with the start; otherwise the exit status (1: refused).
int prepare_launch(const HostCommandLine& cl, bool described, const GameDescriptionValues& game,
                   const PlayerStartValues& player, const char* argv0, LaunchChoice* choice = nullptr);

}  // namespace host
