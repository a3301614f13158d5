#pragma once
// The launcher window before the game: the player picks the disc and the
// start, and PLAY hands the chosen disc to the session.
#include "host/command_line.h"
#include "host/game_description.h"
#include "host/player_options.h"

namespace host {

// -1 to go on with the start (the chosen disc is in cl.disc_path), else the exit status.
int run_launcher_window(const char* argv0, HostCommandLine& cl, const GameDescriptionValues& game,
                        const PlayerStartValues& player);

}  // namespace host
