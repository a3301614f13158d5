#pragma once
// The launcher window before the game, and what the start does with the
// player's answer: PLAY starts the session with the chosen disc and settings,
// closing saves the settings and ends the run, a finished build relaunches.
#include "config/session_config.h"
#include "host/command_line.h"
#include "host/game_description.h"
#include "host/player_options.h"

namespace host {

// `--launcher-disc-check`: -1 when not asked for, else the exit status after
// the verdict line.
int run_launcher_disc_check(const char* argv0, const HostCommandLine& cl, const GameDescriptionValues& game,
                            const PlayerStartValues& player);

// Whether this run shows the launcher (the game-mode line is printed here).
bool launcher_wanted(const HostCommandLine& cl, const PlayerStartValues& player, LumivaneV4::SessionConfig& settings);

// -1 to go on with the start (the choices are in cl, player, settings and,
// for a match the lobby negotiated, netplay), else the exit status.
int run_launcher_window(const char* argv0, HostCommandLine& cl, const GameDescriptionValues& game,
                        PlayerStartValues& player, LumivaneV4::SessionConfig& settings, PsxNetplayConfig& netplay);

}  // namespace host
