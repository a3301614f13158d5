/*
 * Runs first-time setup as a fixed chain of hooks supplied in info: save the choice, verify the
 * disc, ensure the toolchain, generate, rebuild. A failing step ends the chain with its text in
 * message, and later steps do not run. The path to relaunch is kept in s_relaunch_exe, set by a
 * completed rebuild or by launcher_record_relaunch_exe, and handed out by
 * tolvik_launcher_relaunch_exe.
 */
#include "launcher/setup_jobs.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace launcher {

namespace {

std::string s_relaunch_exe;

void print_progress(void*, const char* text, float fraction)
{
    if (!text || !*text) return;
    // A fraction of 0.256 prints as 26%; a negative one means that there is no percentage to show.
    if (fraction >= 0.0f) std::fprintf(stderr, "lumivane-setup: [%3d%%] %s\n", int(std::lround(fraction * 100.0f)), text);
    else std::fprintf(stderr, "lumivane-setup: %s\n", text);
    std::fflush(stderr);
}

// One job through a setup hook; false with the hook's message (or the
// launcher's own when the hook is missing).
bool run_job(TolvikSetupJobFn hook, const char* missing, const std::string& disc, std::string& result,
             std::string& message)
{
    if (!hook) {
        message = missing;
        return false;
    }
    // Zeroed so that a hook which writes nothing yields empty strings. Both are copied out even on
    // failure, since message then carries the reason.
    char res[512] = {}, msg[256] = {};
    const int ok = hook(disc.c_str(), res, sizeof res, msg, sizeof msg, print_progress, nullptr);
    result = res;
    message = msg;
    return ok != 0;
}

}  // namespace

void launcher_record_relaunch_exe(const char* path) { s_relaunch_exe = path ? path : ""; }

int tolvik_launcher_relaunch_exe(char* out, size_t size)
{
    // The path is never truncated: it is refused unless it fits with its terminator, so 10
    // characters need a size of at least 11.
    if (!out || size == 0 || s_relaunch_exe.empty() || s_relaunch_exe.size() > 511 || s_relaunch_exe.size() >= size)
        return 0;
    std::memcpy(out, s_relaunch_exe.c_str(), s_relaunch_exe.size() + 1);
    return 1;
}

SetupJobsOutcome run_setup_jobs(const TolvikLauncherCGameInfo& info, const SetupChoice& choice, std::string& message)
{
    if (!info.setup_mode || !info.force_setup) return SetupJobsOutcome::kNotNeeded;
    // Saved before any check, so the choice is kept even when a later step fails.
    if (info.persist_setup) info.persist_setup(info.setup_user, choice.disc.c_str(), choice.bios, nullptr, nullptr);
    if (choice.disc.empty()) {
        message = "No disc selected.";
        return SetupJobsOutcome::kFailed;
    }
    if (info.disc_verify) {
        TolvikLauncherCDiscVerify verify{};
        // Only an explicit refusal stops setup; when the hook returns zero, its verdict is
        // ignored.
        if (info.disc_verify(choice.disc.c_str(), &verify) && verify.verdict == TOLVIK_VERDICT_REFUSED) {
            message = "The selected disc was refused.";
            return SetupJobsOutcome::kFailed;
        }
    }
    if (info.toolchain_offered) {
        if (!info.toolchain_ensure) {
            message = "No toolchain ensure callback.";
            return SetupJobsOutcome::kFailed;
        }
        char msg[256] = {};
        if (!info.toolchain_ensure(0, "", msg, sizeof msg, print_progress, nullptr)) {
            message = msg;
            return SetupJobsOutcome::kFailed;
        }
    }
    if (info.generate_progress_text) print_progress(nullptr, info.generate_progress_text, 0.0f);
    std::string result;
    if (!run_job(info.prepare_generate, "No prepare callback.", choice.disc, result, message))
        return SetupJobsOutcome::kFailed;
    if (info.sources_ready_text) print_progress(nullptr, info.sources_ready_text, -1.0f);
    // Generation alone is a complete outcome when no automatic build is wanted.
    if (!info.auto_build_after_generate) return SetupJobsOutcome::kGenerated;
    if (info.rebuild_progress_text) print_progress(nullptr, info.rebuild_progress_text, 0.0f);
    // Overwrites the result of the generate step, so from here on result holds what the rebuild
    // reported.
    if (!run_job(info.rebuild, "No rebuild callback.", choice.disc, result, message))
        return SetupJobsOutcome::kFailed;
    if (info.build_complete_text) print_progress(nullptr, info.build_complete_text, -1.0f);
    if (!info.relaunch_after_build) return SetupJobsOutcome::kGenerated;
    // Stored before returning, so that the caller acting on kRelaunch can fetch the path.
    s_relaunch_exe = result;
    return SetupJobsOutcome::kRelaunch;
}

}  // namespace launcher
