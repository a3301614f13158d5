#pragma once
// The setup wizard's jobs for a start that needs the product generated: the
// disc and BIOS choice is persisted, the build tools are checked, the toolkit
// generates and rebuilds, and the start relaunches into the built product.
// Runs without a window, one job after another, with progress on standard error.
#include <cstddef>
#include <string>

#include "setup/launcher_game_info.h"

namespace launcher {

enum class SetupJobsOutcome {
    kNotNeeded,  // no setup wanted: the start goes on
    kRelaunch,   // the product is built: relaunch into it
    kGenerated,  // sources generated, but this host cannot build them
    kFailed,     // a job failed; the message says why
};

struct SetupChoice {
    std::string disc;
    const char* bios = nullptr;  // null: the wizard left it open
};

SetupJobsOutcome run_setup_jobs(const TolvikLauncherCGameInfo& info, const SetupChoice& choice,
                                std::string& message);

// The executable a successful rebuild recorded for the relaunch: the
// windowless jobs record it, and so does the window when it closes to relaunch.
void launcher_record_relaunch_exe(const char* path);
int tolvik_launcher_relaunch_exe(char* out, size_t size);

}  // namespace launcher
