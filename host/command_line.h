#pragma once
// The command line and the start-up environment switches that decide the
// kind of run.
#include <optional>
#include <string>

#include "config/session_settings.h"
#include "netplay/netplay.h"

namespace host {

struct HostCommandLine {
    std::string bios_path = "bios/SCPH1001.BIN";
    bool bios_given = false;
    std::optional<std::string> game_path;
    std::optional<std::string> disc_path;
    std::optional<std::string> memcard_dir;
    LumivaneV4::CommandLineSettings settings;  // the options that name a session setting
    std::optional<std::string> window_title;
    bool launcher_requested = false;
    bool launcher_disc_check = false;
    bool no_launcher = false;
    int game_mode_request = -1;
    bool help = false;
};

// Value of a path option at argv[index]: the next argument, or the longest run
// of following arguments (up to one beginning with "--") that joined by single
// spaces names an existing entry. Advances index to the last argument consumed.
// Precondition: index + 1 < argc.
std::string read_path_argument(int argc, char** argv, int& index);

// Reads every option, then PSX_HEADLESS and PSX_HIDDEN_WINDOW, sets the
// process-wide run flags and the first value of s_start_interactive.
HostCommandLine parse_host_command_line(int argc, char** argv, PsxNetplayConfig& netplay);

// Whether the run may show the launcher and message boxes.
bool compute_start_interactive(bool launcher_requested, bool no_launcher);

}  // namespace host
