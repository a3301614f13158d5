#pragma once
// A start that a launch check cannot let proceed. The launcher says why; the
// host records the refusal and decides how the run ends.
#include <string>

namespace launcher {

struct LaunchRefusal {
    std::string code;   // "no_disc", "wrong_disc", "no_bios", "already_running", ...
    std::string title;
    std::string text;
    unsigned seq_seen = 0;  // the player-message count taken before the failing check
};

}  // namespace launcher
