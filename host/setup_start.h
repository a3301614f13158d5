#pragma once
// The first-run setup at start-up: when the setup host says the product must
// be generated, the setup jobs run for the chosen disc and BIOS and the start
// relaunches into the built product.
#include "host/command_line.h"
#include "host/player_options.h"

namespace host {

// Installs what the setup host needs of the launcher and the start-up.
void setup_start_install_services();

// -1 to go on with the start, else the exit status (a relaunch never returns).
int run_first_run_setup(const HostCommandLine& cl, const PlayerStartValues& player);

}  // namespace host
