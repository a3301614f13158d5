#include "host/setup_start.h"

#include <cstdio>

#include "diagnostics/crash_trace.h"
#include "host/start_refusal.h"
#include "launcher/setup_jobs.h"
#include "present/run_mode.h"
#include "setup/codegen_host.h"

namespace host {

void setup_start_install_services()
{
    static const CodegenLauncherServices services{launcher::tolvik_launcher_relaunch_exe, psx_start_note_launcher};
    codegen_host_install_launcher_services(&services);
}

int run_first_run_setup(const HostCommandLine& cl, const PlayerStartValues& player)
{
    // The setup wizard belongs to the launcher: runs without it never generate.
    // A start that names its disc has answered the wizard's questions and runs
    // the jobs at once; otherwise the launcher's wizard asks.
    if (!s_start_interactive || !cl.disc_path || cl.disc_path->empty()) return -1;
    TolvikLauncherCGameInfo info{};
    psx_game_codegen_setup_apply(&info);
    launcher::SetupChoice choice;
    choice.disc = cl.disc_path ? *cl.disc_path : player.settings_disc_path;
    if (cl.bios_given) choice.bios = cl.bios_path.c_str();
    std::string message;
    switch (launcher::run_setup_jobs(info, choice, message)) {
    case launcher::SetupJobsOutcome::kNotNeeded:
        return -1;
    case launcher::SetupJobsOutcome::kGenerated:
        std::fprintf(stderr, "lumivane-setup: %s\n", info.sources_ready_text ? info.sources_ready_text : "");
        return 0;
    case launcher::SetupJobsOutcome::kFailed:
        std::fprintf(stderr, "lumivane-setup: setup failed: %s\n", message.c_str());
        return 1;
    case launcher::SetupJobsOutcome::kRelaunch:
        break;
    }
    std::fputs("lumivane: relaunch after generate/rebuild\n", stdout);
    std::fflush(stdout);
    psx_crash_trace_set_exit_origin("setup_relaunch");
    psx_game_codegen_relaunch_or_exit(choice.disc.c_str());
}

}  // namespace host
