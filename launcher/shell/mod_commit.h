#pragma once
// Committing the player's mod selection before the game starts: inline on the
// launcher thread, or on one worker with progress and cancellation for a
// provider that offers background preparation. The window loop owns one
// LaunchCommitState and reaps, starts and shows the job.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "launcher/launcher_model.h"

// Answers of launch, request and prepare_if_changed.
enum ModCommitResult { kModCommitNothing = 0, kModCommitReady = 1, kModCommitBusy = 2, kModCommitFailed = 3 };

struct LauncherModCommitJob {
    using CommitFn = int (*)(void*, const char*);
    using ErrorFn = const char* (*)(void*);
    using ProgressCommitFn = int (*)(void*, const char*, TolvikLauncherCModProgressFn, void*);

    std::thread thread;
    std::atomic<bool> done{false};
    std::atomic<bool> cancel_requested{false};
    std::mutex progress_lock;
    float progress = -1;
    char progress_text[1024] = {};
    bool running = false;
    bool start_pending = false;
    bool succeeded = false;
    CommitFn commit = nullptr;
    ProgressCommitFn commit_with_progress = nullptr;
    ErrorFn error = nullptr;
    void* user = nullptr;
    std::string path;
    char error_text[1024] = {};

    ~LauncherModCommitJob();
    bool queue(CommitFn commit, ErrorFn error, void* user, const char* path, ProgressCommitFn with_progress);
    void start();
    // Joins a finished worker; true when one was reaped.
    bool reap();
    // Copies the progress under the lock (for the modal).
    void read_progress(float* fraction, std::string* text);
    static int report(void* context, float fraction, const char* text);

private:
    void work();
};

struct LauncherModPreparation {
    LauncherModCommitJob job;
    const TolvikLauncherCModProvider* provider = nullptr;
    std::string path;
    uint64_t token = 0;
    bool recorded = false;
    bool launch_after_commit = false;
    bool callback_raised = false;
    char error_text[1024] = {};

    int launch(const TolvikLauncherCModProvider* provider, bool resume, const char* path);
    int request(const TolvikLauncherCModProvider* provider, const char* path, bool launch_after_commit);
    int prepare_if_changed(const TolvikLauncherCModProvider* provider, bool resume, const char* path);
    // The preparation's failure text, else the job's.
    const char* failure_text() const { return error_text[0] ? error_text : job.error_text; }

private:
    int queue_commit(const TolvikLauncherCModProvider* provider, const char* path);
};

struct LaunchCommitState {
    LauncherModPreparation prep;
    bool close_when_done = false;
};

// The window loop's state while it runs, null otherwise.
extern LaunchCommitState* s_launch_commit;

// PLAY without the window loop's state: the provider's commit, then the BIOS
// check when the console needs one; false with the reason in the status line.
bool mod_commit_launch(LauncherModel* model);

// The window loop's part, once per frame.
// Reaps a finished job: false when the loop is to end (a close waited for it).
bool launch_commit_reap(LaunchCommitState* state, LauncherModel* model, bool closing);
// While a job runs, the only thing the window draws.
void draw_launch_commit_modal(LaunchCommitState* state);
// Idle preparation after a frame, when nothing else is going on.
void launch_commit_idle(LaunchCommitState* state, LauncherModel* model, bool ui_busy);
