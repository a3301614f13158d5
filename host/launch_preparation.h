#pragma once
// Settling the disc and BIOS of a session and taking the single-program lock,
// each refusing the start with its own message when it cannot proceed.
#include "host/game_description.h"
#include "host/host_command_line.h"
#include "host/player_options.h"

namespace host {

// -1 to go on with the start; otherwise the exit status (1: refused).
int prepare_launch(const HostCommandLine& cl, bool described, const GameDescriptionValues& game,
                   const PlayerStartValues& player, const char* argv0);

}  // namespace host
