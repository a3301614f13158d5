/*
 * Prepares the selected file through the mod provider before a launch, with long commits on a
 * worker thread so that the window keeps drawing. A request is queued on the UI thread, started by
 * the main loop after a frame is built, run by the worker, and collected by a reap at the top of a
 * later frame. Above that job sits a preparation layer that asks the provider whether a commit is
 * needed and remembers the last provider, path and token, so idle frames do not repeat the work.
 * The outcome reaches the model as an error text, a view change or a close request of 1 (launch)
 * or 2 (quit).
 */
#include "launcher/shell/mod_commit.h"

#include <imgui.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <system_error>

#include "launcher/shell/views.h"
#include "launcher/shell/widgets.h"

// Points at a state on the stack of launcher_backend_run while its loop runs. When it is null,
// launch_play_now commits synchronously instead.
LaunchCommitState* s_launch_commit = nullptr;

namespace {

constexpr const char* kFailed = "The mod operation failed.";
constexpr const char* kCallbackRaised = "The mod preparation callback raised an exception.";

// Null text becomes an empty string, and text over 1023 bytes is cut, always with a terminator.
void put(char (&field)[1024], const char* text) { std::snprintf(field, sizeof field, "%s", text ? text : ""); }

// The provider's own reason when it gives one.
const char* provider_reason(LauncherModCommitJob::ErrorFn error, void* user)
{
    const char* e = error ? error(user) : nullptr;
    return e && *e ? e : kFailed;
}

// A null exception selects the caller's own text; an exception with an empty message falls back to
// kFailed.
void raised(char (&field)[1024], const std::exception* e, const char* other)
{
    if (e) put(field, *e->what() ? e->what() : kFailed);
    else put(field, other);
}

const char* path_or_empty(const char* path) { return path ? path : ""; }

// Idle preparation needs every one of these callbacks. An explicit launch is less strict: without
// prepare or prepare_token it queues the commit unconditionally.
bool prepares_in_background(const TolvikLauncherCModProvider* p)
{
    return p->prepare_supported && p->commit && p->prepare && p->prepare_token;
}

}  // namespace

LauncherModCommitJob::~LauncherModCommitJob()
{
    // Only a commit that reports progress can learn of a cancel, through the return value of
    // report; a plain commit has to run to its end, and the join waits for it.
    if (commit_with_progress) cancel_requested = true;
    if (thread.joinable()) thread.join();
}

// Only records the request; start() creates the thread. A refusal leaves the job already in place
// untouched.
bool LauncherModCommitJob::queue(CommitFn c, ErrorFn e, void* u, const char* p, ProgressCommitFn with_progress)
{
    if (!c || running) return false;
    path = path_or_empty(p);
    commit = c;
    error = e;
    user = u;
    commit_with_progress = with_progress;
    cancel_requested = false;
    {
        std::lock_guard<std::mutex> lock(progress_lock);
        // A negative value means the fraction is unknown, which the modal shows as a sweeping bar.
        progress = -1;
        progress_text[0] = 0;
    }
    error_text[0] = 0;
    succeeded = false;
    done = false;
    // Set before any thread exists, so the loop already treats the job as busy; reap() cannot end
    // it yet because done is still false.
    running = true;
    start_pending = true;
    return true;
}

void LauncherModCommitJob::start()
{
    if (!start_pending) return;
    start_pending = false;
    // Assigning to a std::thread that is still joinable would terminate the program.
    if (thread.joinable()) thread.join();
    try {
        thread = std::thread([this] { work(); });
    } catch (const std::exception& e) {
        put(error_text, *e.what() ? e.what() : kFailed);
        // With no worker to finish the job, it is marked done here so that the next reap() ends
        // it; succeeded is still false from queue().
        done = true;
    }
}

// Returns true once per job. The join comes before running is cleared, so the worker has fully
// ended when the caller reads its results or queues again.
bool LauncherModCommitJob::reap()
{
    if (!running || !done) return false;
    if (thread.joinable()) thread.join();
    running = false;
    return true;
}

void LauncherModCommitJob::read_progress(float* fraction, std::string* text)
{
    std::lock_guard<std::mutex> lock(progress_lock);
    *fraction = progress;
    *text = progress_text;
}

// Runs on the worker thread. Both handlers are needed because an exception leaving a thread
// function terminates the program.
void LauncherModCommitJob::work()
{
    try {
        const int r = commit_with_progress ? commit_with_progress(user, path.c_str(), &LauncherModCommitJob::report, this)
                                           : commit(user, path.c_str());
        succeeded = r != 0;
        if (!succeeded) put(error_text, provider_reason(error, user));
    } catch (const std::exception& e) {
        succeeded = false;
        raised(error_text, &e, nullptr);
    } catch (...) {
        succeeded = false;
        put(error_text, "The mod operation raised an exception.");
    }
    // Must stay last: succeeded and error_text are written without a lock, and reap() takes this
    // flag as the sign that they are final.
    done = true;
}

// Called by the provider during its commit; 0 asks it to stop and 1 to go on.
int LauncherModCommitJob::report(void* context, float fraction, const char* text)
{
    auto* job = static_cast<LauncherModCommitJob*>(context);
    if (!job || job->cancel_requested) return 0;
    {
        std::lock_guard<std::mutex> lock(job->progress_lock);
        // Anything outside 0 to 1 counts as unknown: 1.5 is stored as -1, and so is NaN, since
        // both comparisons fail.
        job->progress = fraction >= 0.0f && fraction <= 1.0f ? fraction : -1.0f;
        put(job->progress_text, text);
    }
    return job->cancel_requested ? 0 : 1;
}

int LauncherModPreparation::queue_commit(const TolvikLauncherCModProvider* p, const char* file)
{
    return job.queue(p->commit, p->error, p->user, file, p->commit_with_progress) ? kModCommitBusy : kModCommitFailed;
}

// Ready means the caller may launch now, and Busy that a commit must finish first. A resume, or a
// provider without prepare support, commits right here on the calling thread.
int LauncherModPreparation::launch(const TolvikLauncherCModProvider* p, bool resume, const char* file)
{
    if (job.running) return kModCommitBusy;
    callback_raised = false;
    error_text[0] = 0;
    if (!p || !p->commit) return kModCommitReady;
    file = path_or_empty(file);
    if (resume || !p->prepare_supported) {
        if (p->commit(p->user, file)) return kModCommitReady;
        put(error_text, provider_reason(p->error, p->user));
        return kModCommitFailed;
    }
    if (!p->prepare || !p->prepare_token) {
        launch_after_commit = true;
        return queue_commit(p, file);
    }
    try {
        // Fetched before anything is stored, so an exception leaves the earlier record as it was.
        const uint64_t t = p->prepare_token(p->user);
        path = file;
        provider = p;
        token = t;
        recorded = true;
        callback_raised = false;
    } catch (const std::exception& e) {
        raised(error_text, &e, nullptr);
        callback_raised = true;
        return kModCommitFailed;
    } catch (...) {
        put(error_text, kCallbackRaised);
        callback_raised = true;
        return kModCommitFailed;
    }
    return request(p, file, true);
}

int LauncherModPreparation::request(const TolvikLauncherCModProvider* p, const char* file, bool launch_after)
{
    error_text[0] = 0;
    file = path_or_empty(file);
    try {
        // An answer of 1 means nothing is left to commit, 0 means a commit must run, and any other
        // value is a failure explained by the provider.
        const int answer = p->prepare(p->user, file);
        if (answer == 1) return kModCommitReady;
        if (answer == 0) {
            launch_after_commit = launch_after;
            return queue_commit(p, file);
        }
        put(error_text, provider_reason(p->error, p->user));
    } catch (const std::exception& e) {
        raised(error_text, &e, nullptr);
        callback_raised = true;
    } catch (...) {
        put(error_text, kCallbackRaised);
        callback_raised = true;
    }
    return kModCommitFailed;
}

// Called on idle frames, so it acts only when the provider, path or token differs from the record.
// If token 7 is recorded, another 7 does nothing, while 8 asks the provider again.
int LauncherModPreparation::prepare_if_changed(const TolvikLauncherCModProvider* p, bool resume, const char* file)
{
    if (!p || resume || job.running || !prepares_in_background(p) || !file || !*file) return kModCommitNothing;
    const bool same = recorded && provider == p && path == file;
    // After an exception the same provider and path are left alone until a launch clears the flag;
    // otherwise the error would come back on every idle frame.
    if (callback_raised && same) return kModCommitNothing;
    uint64_t t = 0;
    try {
        t = p->prepare_token(p->user);
    } catch (...) {
        try {
            // Rethrowing inside the catch-all sorts out the message while the record below is
            // written once for both kinds of exception.
            throw;
        } catch (const std::exception& e) {
            raised(error_text, &e, nullptr);
        } catch (...) {
            put(error_text, kCallbackRaised);
        }
        path = file;
        provider = p;
        token = 0;
        recorded = true;
        callback_raised = true;
        return kModCommitFailed;
    }
    if (same && token == t) return kModCommitNothing;
    // Recorded before the request, so a preparation that fails is not retried until something
    // changes.
    path = file;
    provider = p;
    token = t;
    recorded = true;
    callback_raised = false;
    return request(p, file, false);
}

bool mod_commit_launch(LauncherModel* m)
{
    if (!m) return true;
    const TolvikLauncherCModProvider* p = m->mod_provider;
    if (p && p->commit && !p->commit(p->user, launcher_model_effective_rom_path(m))) {
        copy_str(m->mod_error, sizeof m->mod_error, provider_reason(p->error, p->user));
        return false;
    }
    // The BIOS status is refreshed after the commit, and a bad result blocks the launch even
    // though the commit succeeded.
    if (m->bios_row_applies && (m->bios_verify || m->bios_verify_ex)) {
        launcher_model_refresh_bios_status(m);
        if (!m->bios_ok) {
            copy_str(m->mod_error, sizeof m->mod_error, m->bios_message[0] ? m->bios_message : kFailed);
            return false;
        }
    }
    return true;
}

// Returns 1 when the launch is settled or a commit is still running, and 0 when it failed.
int launch_play_now(LauncherModel* m)
{
    if (!m) return 0;
    if (!launcher_model_prepare_rom_patch(m)) {
        // A failed patch stops the launch only if the patch was offered and the player has it
        // turned on.
        if (m->rom_patch_offered && m->settings.rom_patch_apply) {
            launcher_model_set_view(m, 4);
            return 0;
        }
    }
    if (LaunchCommitState* state = s_launch_commit) {
        LauncherModPreparation& prep = state->prep;
        switch (prep.launch(m->mod_provider, m->host_driven != 0, launcher_model_effective_rom_path(m))) {
        case kModCommitFailed:
            copy_str(m->mod_error, sizeof m->mod_error, prep.failure_text());
            launcher_model_set_view(m, 4);
            break;
        case kModCommitReady:
            m->mod_error[0] = 0;
            m->close_request = 1;
            break;
        default:
            break;
        }
        if (m->close_request == 1) return 1;
        return prep.job.running ? 1 : 0;
    }
    if (mod_commit_launch(m)) m->close_request = 1;
    return m->close_request == 1 ? 1 : 0;
}

// Returns false when the main loop should end, either to quit or to launch.
bool launch_commit_reap(LaunchCommitState* state, LauncherModel* m, bool closing)
{
    LauncherModPreparation& prep = state->prep;
    if (!prep.job.reap()) return true;
    // Tested before the result, so a quit never launches the game or opens the error view; a close
    // request already made is kept.
    if (state->close_when_done || closing) {
        if (!m->close_request) m->close_request = 2;
        return false;
    }
    // Tested before succeeded, so a commit that completed despite the cancel still counts as
    // canceled.
    if (prep.job.cancel_requested) {
        put(prep.error_text, "Preparation canceled.");
        copy_str(m->mod_error, sizeof m->mod_error, prep.error_text);
        launcher_model_launch_finish(m, false);
        launcher_model_set_view(m, 4);
    } else if (!prep.job.succeeded) {
        copy_str(m->mod_error, sizeof m->mod_error, prep.failure_text());
        launcher_model_launch_finish(m, false);
        launcher_model_set_view(m, 4);
    } else {
        m->mod_error[0] = 0;
        // A commit queued by idle preparation only clears the error; one queued by a launch also
        // closes the launcher.
        if (prep.launch_after_commit) m->close_request = 1;
    }
    return m->close_request == 0;
}

void draw_launch_commit_modal(LaunchCommitState* state)
{
    LauncherModCommitJob& job = state->prep.job;
    float fraction = -1;
    std::string text;
    job.read_progress(&fraction, &text);
    const ImGuiViewport* vp = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f), ImGuiCond_Always,
                            ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(420, 0));
    if (!ImGui::IsPopupOpen("Preparing game##launch_commit")) ImGui::OpenPopup("Preparing game##launch_commit");
    if (!ImGui::BeginPopupModal("Preparing game##launch_commit", nullptr,
                                ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoCollapse |
                                    ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize))
        return;
    ImGui::TextUnformatted(launcher_i18n_text("Preparing your game..."));
    // An indeterminate bar sweeps with the clock.
    const float shown = fraction >= 0 ? fraction : float(std::fmod(ImGui::GetTime() * 0.6, 1.0));
    // Without a fraction, 2.0 seconds gives 1.2, which wraps to 0.2; a full sweep takes about 1.7
    // seconds.
    ImGui::ProgressBar(shown, ImVec2(-1, 12), "");
    if (!text.empty()) ImGui::TextWrapped("%s", text.c_str());
    ImGui::TextWrapped("%s", launcher_i18n_text(state->close_when_done
                                                    ? "Closing when preparation finishes."
                                                    : "Checking and preparing your selected content. Please wait."));
    // The button appears only for commits that report progress, as no other kind can be told to
    // stop.
    if (job.commit_with_progress && !job.cancel_requested) {
        if (ImGui::Button(launcher_i18n_text("Cancel"), ImVec2(110, 0))) job.cancel_requested = true;
    } else if (job.cancel_requested) {
        ImGui::TextUnformatted(launcher_i18n_text("Canceling preparation..."));
    }
    ImGui::EndPopup();
}

void launch_commit_idle(LaunchCommitState* state, LauncherModel* m, bool ui_busy)
{
    LauncherModPreparation& prep = state->prep;
    const bool netplay_view = m->view == 3 || m->view == 7 || m->view == 8 || m->view == 9;
    // A queued commit replaces the whole interface with the modal, so nothing starts while a
    // widget or popup is in use or other work is under way.
    if (prep.job.running || m->close_request || m->launch_state != 0 || !m->has_file || m->closing_for_region ||
        netplay_view || ui_busy || m->job_running)
        return;
    switch (prep.prepare_if_changed(m->mod_provider, m->host_driven != 0, launcher_model_effective_rom_path(m))) {
    case kModCommitReady:
        m->mod_error[0] = 0;
        break;
    case kModCommitFailed:
        copy_str(m->mod_error, sizeof m->mod_error, prep.failure_text());
        launcher_model_set_view(m, 4);
        break;
    // Busy needs no action here, because launch_commit_reap delivers the result later.
    default:
        break;
    }
}
