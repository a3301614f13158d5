#pragma once
// Resuming a tool-assisted run on another machine: the recorded disc roster is
// replaced by this machine's images through a relocation table
// (PSX_TAS_RESUME_DISC_RELOCATION), or the run does not start.
#include <filesystem>
#include <string>

#include "host/command_line.h"
#include "host/game_description.h"

namespace host {

// The disc content digest of an image as 64 lower-case hex digits; "" when it
// cannot be computed or is not a whole-content digest.
std::string asset_digest_hex(const std::filesystem::path& path);

// -1 to go on (the roster relocated, or no table asked for), else the exit status.
int apply_disc_relocation(const HostCommandLine& cl, GameDescriptionValues& game);

}  // namespace host
