// Long setup work (generate, build, toolchain, FMV optimisation, BIOS backend)
// on one background thread, with progress carried to the window under a lock.
// The thread works from a copy of the hooks and texts it needs, never from the
// model, so a window that goes away cannot leave it reading freed memory.
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "launcher/launcher_model.h"

namespace {

// Two threads share this record under a split rule. Kind, mode, paths in and the copied hooks are
// filled before the thread starts and stay fixed while it runs, so the thread reads them without
// the lock. The model pointer, progress, results and done flag change during a run and need
// g_prep_lock.
struct PrepJob {
    // Matching this against the caller's model is how the poll and the release know the job is
    // theirs; clearing it marks the result as consumed or abandoned.
    LauncherModel* model;  // the model the results go to; null when detached
    // Disc image or BIOS path depending on kind; empty for a toolchain job.
    char input_path[512];
    char output_path[512];
    char message[256];
    char progress_text[256];
    char zip_path[512];
    // Negative means no measured progress; the poll copies only values of zero or more to the
    // model.
    float fraction;
    int kind;
    // Used by toolchain jobs only: 0 installs from zip_path, 1 downloads, 2 downloads an update.
    int mode;
    int ok;
    // Set last, under the same lock as ok, output_path and message, so a reader that sees it set
    // also sees the complete result.
    int done;
    int progress_updated;
    // The hook of this kind, copied at start.
    LauncherPrepareDiscHook prepare_disc;
    // Shared by four kinds: disc generation, rebuild, PGO and FMV timing each place their own
    // model hook here.
    LauncherBuildHook build;
    LauncherToolchainEnsureHook toolchain_ensure;
    LauncherBiosPrepareHook bios_prepare;
};

PrepJob g_prep_job;
std::mutex g_prep_lock;

// Owns the job thread; a thread still running at process exit is left to end
// with the process (it touches only the job record, which lives as long).
struct JobThread {
    std::thread thread;
    ~JobThread()
    {
        // Destroying a std::thread that is still joinable calls std::terminate, so it has to be
        // detached first.
        if (thread.joinable()) thread.detach();
    }
} g_job_thread;

// A new kind needs a case in prep_thread_main, in start_job and in the poll, whose default branch
// treats unknown kinds as disc preparation.
enum Kind { kPrepareDisc = 0, kRebuild = 1, kToolchain = 2, kPgo = 3, kFmvTiming = 4, kBiosPrepare = 5 };

const char* text_or(const char* text, const char* fallback) { return text && *text ? text : fallback; }

// Runs one hook and posts its outcome. The hook writes into local buffers with g_prep_lock not
// held, because prep_progress_cb takes that lock from inside the hook and std::mutex is not
// recursive.
void prep_thread_main(PrepJob* job)
{
    char output[512] = {};
    char message[256] = {};
    int ok = 0;
    const char* missing = nullptr;
    switch (job->kind) {
    case kPrepareDisc:
        // The generating hook wins when both are set; prepare_disc is the fallback and reports no
        // progress.
        if (job->build) ok = job->build(job->input_path, output, sizeof output, message, sizeof message,
                                        prep_progress_cb, job);
        else if (job->prepare_disc) ok = job->prepare_disc(job->input_path, output, sizeof output, message, sizeof message);
        else missing = "No prepare callback.";
        break;
    case kRebuild:
    case kPgo:
    case kFmvTiming:
        if (job->build) ok = job->build(job->input_path, output, sizeof output, message, sizeof message,
                                        prep_progress_cb, job);
        else missing = job->kind == kRebuild ? "No rebuild callback."
                       : job->kind == kPgo   ? "No PGO optimize callback."
                                             : "No FMV timing optimize callback.";
        break;
    case kToolchain:
        if (job->toolchain_ensure)
            ok = job->toolchain_ensure(job->mode, job->mode == 0 ? job->zip_path : nullptr, message, sizeof message,
                                       prep_progress_cb, job);
        else missing = "No toolchain ensure callback.";
        break;
    case kBiosPrepare:
        if (job->bios_prepare) ok = job->bios_prepare(job->input_path, message, sizeof message, prep_progress_cb, job);
        else missing = "No BIOS prepare callback.";
        break;
    default: missing = "No prepare callback."; break;
    }
    // A missing hook leaves ok at 0, so it reaches the poll as an ordinary failure with this text
    // as its message.
    if (missing) copy_str(message, sizeof message, missing);
    std::lock_guard<std::mutex> lock(g_prep_lock);
    job->ok = ok ? 1 : 0;
    // These two hooks return no path, so a marker stands in for one. For the other kinds the poll
    // counts success with an empty output as failure.
    if (job->ok && (job->kind == kToolchain || job->kind == kBiosPrepare)) copy_str(output, sizeof output, "ok");
    copy_str(job->output_path, sizeof job->output_path, output);
    copy_str(job->message, sizeof job->message, message);
    job->done = 1;
}

// Resets the shared record, copies in the one hook set the kind needs and launches the thread. It
// takes g_prep_lock itself, so callers must not hold it. A null title leaves the title already on
// the model.
void start_job(LauncherModel* m, int kind, const char* input, const char* title, const char* status, int mode = 0,
               const char* zip = nullptr)
{
    // The previous job has been consumed (a start is refused while one runs).
    if (g_job_thread.thread.joinable()) g_job_thread.thread.join();
    {
        std::lock_guard<std::mutex> lock(g_prep_lock);
        // Wipes results, progress and hooks of the last job, which is only sound because its
        // thread was joined above.
        g_prep_job = PrepJob{};
        g_prep_job.model = m;
        g_prep_job.kind = kind;
        g_prep_job.fraction = -1;
        g_prep_job.mode = mode;
        copy_str(g_prep_job.zip_path, sizeof g_prep_job.zip_path, zip);
        copy_str(g_prep_job.input_path, sizeof g_prep_job.input_path, input);
        switch (kind) {
        case kPrepareDisc:
            g_prep_job.build = m->prepare_generate;
            g_prep_job.prepare_disc = m->prepare_disc;
            break;
        case kRebuild: g_prep_job.build = m->rebuild; break;
        case kPgo: g_prep_job.build = m->pgo_optimize; break;
        case kFmvTiming: g_prep_job.build = m->fmv_timing_optimize; break;
        case kToolchain: g_prep_job.toolchain_ensure = m->toolchain_ensure; break;
        case kBiosPrepare: g_prep_job.bios_prepare = m->bios_prepare; break;
        default: break;
        }
    }
    // Set before the launch so the catch below can undo it; the thread itself never reads or
    // writes the model.
    m->job_running = 1;
    m->job_spinner = 0;
    m->job_fraction = -1;
    if (title) copy_str(m->job_title, sizeof m->job_title, title);
    copy_str(m->job_status, sizeof m->job_status, status);
    try {
        g_job_thread.thread = std::thread(prep_thread_main, &g_prep_job);
    } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lock(g_prep_lock);
        // With no thread there will never be a result, so the record is disowned and the running
        // flag dropped; otherwise the model would stay busy forever and refuse each later start.
        g_prep_job.model = nullptr;
        m->job_running = 0;
        copy_str(m->job_error, sizeof m->job_error, "Failed to start prepare thread.");
        m->job_status[0] = '\0';
    }
}

// Sends the user back to guided setup when a BIOS regeneration was requested or sources still need
// generating, with the toolchain step counted as passed. The request is used up either way.
void guided_setup_rule(LauncherModel* m)
{
    if (m->bios_regen_requested || m->setup_needs_generate) {
        m->setup_guided = 1;
        m->setup_toolchain_ok = 1;
    }
    m->bios_regen_requested = 0;
}

// Makes a pending BIOS choice permanent by dropping the uncommitted mark and writing the sidecars.
// Without a pending change it does nothing; on failure the poll calls lm_bios_revert_uncommitted
// instead.
void commit_bios_change(LauncherModel* m)
{
    if (!m->bios_change_uncommitted) return;
    m->bios_change_uncommitted = 0;
    m->bios_pending_path[0] = '\0';
    lm_persist_setup_sidecars(m);
}

// Clears the status so old progress text does not sit beside the error. An empty message from the
// hook yields the fallback, for example "Rebuild failed."
void fail(LauncherModel* m, const char* message, const char* fallback)
{
    m->job_status[0] = '\0';
    copy_str(m->job_error, sizeof m->job_error, text_or(message, fallback));
}

bool has_file(const LauncherModel* m) { return m->has_file && m->file_path[0]; }

}  // namespace

// Called by hooks on the job thread. It only updates the record; the poll carries the values to
// the model. Null or empty text keeps the previous text, so a hook can report a new fraction
// alone.
void prep_progress_cb(void* job_ptr, const char* text, float fraction)
{
    PrepJob* job = static_cast<PrepJob*>(job_ptr);
    if (!job) return;
    std::lock_guard<std::mutex> lock(g_prep_lock);
    job->fraction = fraction;
    if (text && *text) copy_str(job->progress_text, sizeof job->progress_text, text);
    job->progress_updated = 1;
}

void launcher_model_start_prepare_disc(LauncherModel* m, const char* path)
{
    if (!m || m->job_running || !path || !*path || (!m->prepare_generate && !m->prepare_disc)) return;
    char p[512];
    // A local copy, since path may point into the model that launcher_model_set_rom is about to
    // change.
    copy_str(p, sizeof p, path);
    if (std::strcmp(p, m->file_path) != 0) launcher_model_set_rom(m, p);
    lm_persist_setup_sidecars(m);
    m->job_title[0] = '\0';
    m->job_error[0] = '\0';
    start_job(m, kPrepareDisc, p, nullptr, text_or(m->generate_progress_text, "Preparing disc image…"));
}

// Despite its name it must be called without g_prep_lock held, because start_job locks it. It
// checks neither the hook nor the running flag; both callers do so first.
void launcher_model_begin_rebuild_locked(LauncherModel* m)
{
    char p[512];
    copy_str(p, sizeof p, m->file_path);
    start_job(m, kRebuild, p, nullptr, text_or(m->rebuild_progress_text, "Building game…"));
}

void launcher_model_start_rebuild(LauncherModel* m)
{
    if (!m || m->job_running || !m->rebuild) return;
    if (!has_file(m)) {
        copy_str(m->job_error, sizeof m->job_error, "Select a ROM before rebuilding.");
        return;
    }
    m->job_title[0] = '\0';
    launcher_model_begin_rebuild_locked(m);
}

// Only opens the confirmation; the job starts in the accept function, which repeats these checks
// because the state may have changed while the question was open.
void launcher_model_request_pgo_optimize(LauncherModel* m)
{
    if (m && !m->job_running && m->pgo_optimize) m->pgo_confirm_open = 1;
}

void launcher_model_request_fmv_timing_optimize(LauncherModel* m)
{
    if (m && !m->job_running && m->fmv_timing_optimize) m->fmv_timing_confirm_open = 1;
}

void launcher_model_pgo_confirm_cancel(LauncherModel* m)
{
    if (m) m->pgo_confirm_open = 0;
}

void launcher_model_fmv_timing_confirm_cancel(LauncherModel* m)
{
    if (m) m->fmv_timing_confirm_open = 0;
}

void launcher_model_pgo_confirm_accept(LauncherModel* m)
{
    if (!m || m->job_running || !m->pgo_optimize) return;
    // Closed before the file check, so a missing disc leaves an error on the model and no open
    // question.
    m->pgo_confirm_open = 0;
    if (!has_file(m)) {
        copy_str(m->job_error, sizeof m->job_error, "Select a disc image before optimizing FMV.");
        return;
    }
    start_job(m, kPgo, m->file_path, "Optimize FMV Playback",
              text_or(m->pgo_progress_text, "Optimizing FMV (instrument → train → rebuild)…"));
}

void launcher_model_fmv_timing_confirm_accept(LauncherModel* m)
{
    if (!m || m->job_running || !m->fmv_timing_optimize) return;
    m->fmv_timing_confirm_open = 0;
    if (!has_file(m)) {
        copy_str(m->job_error, sizeof m->job_error, "Select a disc image before applying FMV timing.");
        return;
    }
    start_job(m, kFmvTiming, m->file_path, "Apply FMV Timing Opt",
              text_or(m->fmv_timing_progress_text, "Regenerating sources and rebuilding…"));
}

// Prepares the BIOS path currently in the settings. The choice is committed or reverted only when
// the poll sees the outcome.
void launcher_model_begin_bios_prepare(LauncherModel* m)
{
    if (!m || m->job_running || !m->bios_prepare || !m->settings.bios_path[0]) return;
    m->job_error[0] = '\0';
    char title[128];
    copy_str(title, sizeof title, text_or(m->bios_prepare_title, "Prepare this BIOS"));
    start_job(m, kBiosPrepare, m->settings.bios_path, title,
              text_or(m->bios_prepare_progress_text, "Compiling your BIOS for this build…"));
}

// True when the toolchain step has a way forward: nothing offered, a ready toolchain with no open
// update, automatic download, or a chosen zip. A ready toolchain with an unskipped update, no
// automatic download and no zip gives false.
bool launcher_model_can_advance_toolchain(LauncherModel* m)
{
    if (!m) return false;
    if (!m->toolchain_offered) return true;
    if (m->job_running) return false;
    return (m->toolchain_ready && (!m->toolchain_update_available || m->toolchain_update_skipped)) ||
           m->toolchain_auto_download || m->toolchain_zip_path[0];
}

void launcher_model_start_ensure_toolchain(LauncherModel* m)
{
    if (!m || m->job_running) return;
    if (!m->toolchain_offered) {
        m->toolchain_ready = 1;
        m->setup_toolchain_ok = 1;
        return;
    }
    // An update the user has not skipped makes even a ready toolchain count as not existing, so
    // the code goes on to install.
    const bool update_wanted = m->toolchain_update_available && !m->toolchain_update_skipped;
    bool existing = false;
    if (m->toolchain_ready) existing = !update_wanted;
    else if (m->toolchain_is_ready && m->toolchain_is_ready(m)) existing = !update_wanted;
    if (existing) {
        m->toolchain_ready = 1;
        m->setup_toolchain_ok = 1;
        m->job_error[0] = '\0';
        copy_str(m->job_status, sizeof m->job_status, "Using existing portable toolchain.");
        return;
    }
    if (!m->toolchain_ensure) {
        copy_str(m->job_error, sizeof m->job_error, "Toolchain install is not available in this build.");
        return;
    }
    if (!launcher_model_can_advance_toolchain(m)) {
        copy_str(m->job_error, sizeof m->job_error,
                 "Select a cmake-clang-v1 toolchain zip, or enable automatic download.");
        return;
    }
    // Automatic download takes priority over a chosen zip. With it on, an open update gives 2 and
    // a first install gives 1; with it off the mode is 0 and the zip is used even for an update.
    const int mode = m->toolchain_auto_download ? (update_wanted ? 2 : 1) : 0;
    const char* status = mode == 1   ? "Downloading portable cmake/clang…"
                         : mode == 2 ? "Downloading toolchain update…"
                                     : "Installing toolchain from zip…";
    start_job(m, kToolchain, "", update_wanted ? "Updating build tools…" : "Installing build tools…", status, mode,
              m->toolchain_zip_path);
}

void launcher_model_skip_toolchain_update(LauncherModel* m)
{
    if (!m || !m->toolchain_offered || !m->toolchain_ready || !m->toolchain_update_available) return;
    // Skipping turns update_wanted off, so the next ensure call accepts the present toolchain
    // instead of installing.
    m->toolchain_update_skipped = 1;
    m->setup_toolchain_ok = 1;
    m->job_error[0] = '\0';
    copy_str(m->job_status, sizeof m->job_status, "Keeping current toolchain — continue with BIOS and disc.");
}

// Call repeatedly while a job runs; this is where results reach the model. Each call moves the
// spinner and copies fresh progress, and the first one after the job is done takes the result and
// applies it by kind.
void launcher_model_poll_prepare_disc(LauncherModel* m)
{
    if (!m || !m->job_running) return;
    // A full sweep from 0 to 1 takes about 50 polls.
    m->job_spinner += 0.02f;
    if (m->job_spinner > 1.0f) m->job_spinner = 0;
    int kind, ok;
    char output[512], message[256];
    {
        std::lock_guard<std::mutex> lock(g_prep_lock);
        if (g_prep_job.model == m && g_prep_job.progress_updated) {
            if (g_prep_job.fraction >= 0) m->job_fraction = g_prep_job.fraction;
            if (g_prep_job.progress_text[0]) copy_str(m->job_status, sizeof m->job_status, g_prep_job.progress_text);
            g_prep_job.progress_updated = 0;
        }
        if (g_prep_job.model != m || !g_prep_job.done) return;
        kind = g_prep_job.kind;
        ok = g_prep_job.ok;
        copy_str(output, sizeof output, g_prep_job.output_path);
        copy_str(message, sizeof message, g_prep_job.message);
        // Results are copied out and the job disowned before the lock is released. The work below
        // must run unlocked, since a chained rebuild enters start_job, which locks again.
        g_prep_job.model = nullptr;
    }
    // The thread has already posted its result, so this wait is short.
    if (g_job_thread.thread.joinable()) g_job_thread.thread.join();
    // Must come before the switch: a disc job can start a rebuild there, which sets the flag to 1
    // again, and clearing it afterwards would stop the polling of that build.
    m->job_running = 0;
    m->job_fraction = -1;
    switch (kind) {
    case kBiosPrepare:
        m->job_title[0] = '\0';
        if (ok) {
            commit_bios_change(m);
            launcher_model_refresh_bios_status(m);
            m->job_error[0] = '\0';
            copy_str(m->job_status, sizeof m->job_status, text_or(m->bios_ready_text, "BIOS ready."));
        } else {
            lm_bios_revert_uncommitted(m);
            fail(m, message, "BIOS prepare failed.");
        }
        guided_setup_rule(m);
        break;
    case kToolchain:
        m->job_title[0] = '\0';
        if (ok) {
            m->toolchain_ready = 1;
            // Clearing the skip along with the update lets a later update be offered afresh.
            m->toolchain_update_available = m->toolchain_update_skipped = 0;
            m->setup_toolchain_ok = 1;
            m->job_error[0] = '\0';
            copy_str(m->job_status, sizeof m->job_status, "Build tools ready — continue with BIOS and disc.");
        } else {
            fail(m, message, "Toolchain install failed.");
        }
        break;
    case kRebuild:
    case kPgo:
    case kFmvTiming: {
        static const char* const done_text[] = {"Build complete.", "FMV optimize complete.", "FMV timing applied."};
        static const char* const restart_text[] = {"Build complete — restarting…",
                                                   "FMV optimize complete — restarting…",
                                                   "FMV timing applied — restarting…"};
        static const char* const fail_text[] = {"Rebuild failed.", "FMV optimize failed.", "FMV timing apply failed."};
        // Index into the three text tables: 0 rebuild, 1 PGO, 2 FMV timing.
        const int i = kind == kRebuild ? 0 : kind == kPgo ? 1 : 2;
        const char* own = i == 0 ? m->build_complete_text : i == 1 ? m->pgo_complete_text : m->fmv_timing_complete_text;
        if (ok && output[0]) {
            copy_str(m->product_path, sizeof m->product_path, output);
            commit_bios_change(m);
            m->bios_regen_requested = 0;
            // commit_bios_change writes the sidecars only if a BIOS change was pending, so this
            // call covers the builds without one.
            lm_persist_setup_sidecars(m);
            m->disc_prepared = 1;
            m->job_error[0] = '\0';
            copy_str(m->job_status, sizeof m->job_status, text_or(own, done_text[i]));
            if (m->relaunch_after_build) {
                // Replaces even the model's own completion text when a relaunch follows.
                copy_str(m->job_status, sizeof m->job_status, restart_text[i]);
                m->close_request = 3;
            }
        } else {
            lm_bios_revert_uncommitted(m);
            fail(m, message, fail_text[i]);
            guided_setup_rule(m);
        }
        break;
    }
    default:  // disc preparation
        m->job_title[0] = '\0';
        if (ok && output[0]) {
            launcher_model_set_rom(m, output);
            m->job_error[0] = '\0';
            // The BIOS change stays uncommitted when a build follows, so a failure of that build
            // can still revert it; the rebuild branch commits on success.
            if (m->auto_build_after_generate && m->rebuild) {
                copy_str(m->job_status, sizeof m->job_status, text_or(m->sources_ready_text, "Sources ready — starting build…"));
                launcher_model_begin_rebuild_locked(m);
            } else {
                commit_bios_change(m);
                m->bios_regen_requested = 0;
                m->disc_prepared = 1;
                copy_str(m->job_status, sizeof m->job_status, text_or(m->sources_ready_text, "Disc ready."));
            }
        } else {
            // Both values are taken before the disc is verified again, because that run can change
            // them.
            const bool flagged = m->disc_refused_in_setup;
            const bool refused_before = m->disc_verdict == 3;
            lm_bios_revert_uncommitted(m);
            fail(m, message, "Disc prepare failed.");
            guided_setup_rule(m);
            lm_run_disc_verification(m);
            // The flag is set only if the verdict is 3 now and either the flag was already set or
            // the verdict was not 3 before. A verdict that was 3 beforehand with the flag clear
            // therefore leaves it clear.
            m->disc_refused_in_setup = m->disc_verdict == 3 && (flagged || !refused_before) ? 1 : 0;
        }
        break;
    }
}

// Detaches a model from its job before the model goes away. Disowning comes first, so no result
// can be applied afterwards. A job belonging to another model is left alone.
void launcher_model_job_release(LauncherModel* m)
{
    {
        std::lock_guard<std::mutex> lock(g_prep_lock);
        if (g_prep_job.model != m) return;
        g_prep_job.model = nullptr;
    }
    // Waits for the running hook to return, which can take as long as the build itself. The lock
    // is released first because the thread needs it to post progress and its result.
    if (g_job_thread.thread.joinable()) g_job_thread.thread.join();
    if (m) m->job_running = 0;
}
