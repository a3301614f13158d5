// The mod commit before PLAY: inline and background commits over a scripted
// provider, progress and cancellation, and the failure texts the player sees.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>

#include "launcher/shell/mod_commit.h"
#include "launcher/shell/views.h"
#include "tests/launcher_shell/fake_game.h"

namespace {

// What the scripted provider answers, and what it was asked.
struct Script {
    // Nonzero means the commit worked. With 0 the caller falls back on the text in error, or on a
    // general message when that text is empty.
    int commit_answer = 1;
    // As the tests read it, 1 means already prepared, 0 means a commit has to be queued and 2
    // means the preparation failed.
    int prepare_answer = 0;
    // Stands for the state of the mod selection; prepare_if_changed asks again when this value or
    // the path differs from the last call.
    uint64_t token = 7;
    bool token_throws = false;
    bool commit_throws = false;
    std::string error;
    int commits = 0, prepares = 0, tokens = 0;
    std::string last_path;
} s;

// Counts the call before it may throw, so a commit that raises still shows up in commits. The path
// must not be null, since it is assigned to a std::string; launch passes "" for an absent one.
int commit(void*, const char* path)
{
    ++s.commits;
    s.last_path = path;
    if (s.commit_throws) throw std::runtime_error("disk full");
    return s.commit_answer;
}
// The pointer refers to the buffer of s.error and goes stale when a test assigns a new text, so a
// caller that keeps the reason has to copy it.
const char* error(void*) { return s.error.c_str(); }
int prepare(void*, const char*) { return ++s.prepares, s.prepare_answer; }
uint64_t token(void*)
{
    ++s.tokens;
    // Throws an int rather than a std::exception, so there is no what() text and the caller has to
    // show its own general message.
    if (s.token_throws) throw 42;
    return s.token;
}
// Reports twice before it commits and gives up with 0 as soon as a report answers 0. A cancel is
// therefore seen before commit runs, and s.commits stays unchanged.
int commit_with_progress(void* user, const char* path, TolvikLauncherCModProgressFn report, void* context)
{
    if (!report(context, 0.5f, "Copying textures") || !report(context, 1.0f, "Done")) return 0;
    return commit(user, path);
}

// Value initialization leaves each callback that is not set here null, and the tests rely on null
// meaning "not supported". user stays null too, because the callbacks work on the global script.
TolvikLauncherCModProvider provider(bool background, bool progress = false)
{
    TolvikLauncherCModProvider p{};
    p.commit = commit;
    p.error = error;
    if (background) {
        p.prepare_supported = 1;
        p.prepare = prepare;
        p.prepare_token = token;
    }
    if (progress) p.commit_with_progress = commit_with_progress;
    return p;
}

// Runs a queued job to its end and reaps it. A failed ASSERT_TRUE leaves just this helper, so the
// calling test carries on after it.
void finish_job(LauncherModCommitJob& job)
{
    job.start();
    // Polls at most 2000 times with a sleep of 1 ms, so a job that never finishes fails the reap
    // below after some two seconds instead of hanging the test run.
    for (int i = 0; i < 2000 && !job.done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(job.reap());
}

class ModCommit : public testing::Test {
protected:
    // The script is a global shared by the tests in this file, so answers and counters have to go
    // back to their defaults before each one.
    void SetUp() override { s = Script{}; }
};

TEST_F(ModCommit, InlineCommitAnswersReadyOrTheProvidersReason)
{
    LauncherModPreparation prep;
    EXPECT_EQ(prep.launch(nullptr, false, "a.cue"), kModCommitReady);
    TolvikLauncherCModProvider none = provider(false);
    // A provider without a commit callback has nothing to run, so it is treated like no provider
    // at all.
    none.commit = nullptr;
    EXPECT_EQ(prep.launch(&none, false, "a.cue"), kModCommitReady);

    const TolvikLauncherCModProvider p = provider(false);
    EXPECT_EQ(prep.launch(&p, false, nullptr), kModCommitReady);
    EXPECT_EQ(s.last_path, "") << "an absent path is passed as empty";
    // s.error is still empty here, which brings out the general message; the next launch repeats
    // the failure with a reason set.
    s.commit_answer = 0;
    EXPECT_EQ(prep.launch(&p, false, "a.cue"), kModCommitFailed);
    EXPECT_STREQ(prep.error_text, "The mod operation failed.");
    s.error = "texture pack folder is missing";
    EXPECT_EQ(prep.launch(&p, false, "a.cue"), kModCommitFailed);
    EXPECT_STREQ(prep.error_text, "texture pack folder is missing");

    // Resume always commits inline, even where the provider prepares in the background.
    s.commit_answer = 1;
    const TolvikLauncherCModProvider bg = provider(true);
    EXPECT_EQ(prep.launch(&bg, true, "a.cue"), kModCommitReady);
    EXPECT_EQ(s.prepares, 0);
    // The idle check stays out of a resume as well: it neither prepares nor commits.
    EXPECT_EQ(prep.prepare_if_changed(&bg, true, "a.cue"), kModCommitNothing);
}

TEST_F(ModCommit, BackgroundCommitQueuesRunsAndIsReaped)
{
    const TolvikLauncherCModProvider p = provider(true);
    LauncherModPreparation prep;
    s.prepare_answer = 1;
    EXPECT_EQ(prep.launch(&p, false, "a.cue"), kModCommitReady) << "already prepared";
    EXPECT_FALSE(prep.job.running);

    // Now a commit is needed, so launch only queues the job and answers busy. The job waits with
    // start_pending set until start() is called, which finish_job does.
    s.prepare_answer = 0;
    EXPECT_EQ(prep.launch(&p, false, "a.cue"), kModCommitBusy);
    EXPECT_TRUE(prep.job.running && prep.job.start_pending && prep.launch_after_commit);
    EXPECT_EQ(prep.launch(&p, false, "a.cue"), kModCommitBusy) << "a running job changes nothing";
    finish_job(prep.job);
    EXPECT_TRUE(prep.job.succeeded);
    EXPECT_EQ(s.last_path, "a.cue");

    // A failing background commit carries the provider's reason; an exception its text.
    s.commit_answer = 0;
    s.error = "conflicting features";
    EXPECT_EQ(prep.launch(&p, false, "a.cue"), kModCommitBusy);
    finish_job(prep.job);
    EXPECT_FALSE(prep.job.succeeded);
    EXPECT_STREQ(prep.failure_text(), "conflicting features");
    // commit throws before it looks at commit_answer, so the exception text has to replace the
    // provider's reason, which is still set from the run above.
    s.commit_throws = true;
    EXPECT_EQ(prep.launch(&p, false, "a.cue"), kModCommitBusy);
    finish_job(prep.job);
    EXPECT_STREQ(prep.job.error_text, "disk full");
    EXPECT_FALSE(prep.job.reap()) << "a reaped job is not reaped again";

    // A provider that prepares in the background but cannot tell its state commits and then plays.
    s.commit_throws = false;
    s.commit_answer = 1;
    // Without prepare_token there is no state to compare, yet the background path is still taken:
    // launch answers busy and keeps launch_after_commit set.
    TolvikLauncherCModProvider untold = provider(true);
    untold.prepare_token = nullptr;
    LauncherModPreparation direct;
    EXPECT_EQ(direct.launch(&untold, false, "a.cue"), kModCommitBusy);
    EXPECT_TRUE(direct.launch_after_commit);
    finish_job(direct.job);
    EXPECT_TRUE(direct.job.succeeded);
}

TEST_F(ModCommit, IdlePreparationAsksOnlyWhenTheSelectionChanged)
{
    const TolvikLauncherCModProvider p = provider(true);
    LauncherModPreparation prep;
    s.prepare_answer = 2;
    EXPECT_EQ(prep.prepare_if_changed(&p, false, "a.cue"), kModCommitFailed);
    EXPECT_EQ(prep.prepare_if_changed(&p, false, "a.cue"), kModCommitNothing) << "same token and path";
    EXPECT_EQ(s.prepares, 1);
    // The path stays the same, so the new token alone makes prepare_if_changed ask the provider
    // again.
    s.token = 8;
    s.prepare_answer = 0;
    EXPECT_EQ(prep.prepare_if_changed(&p, false, "a.cue"), kModCommitBusy);
    EXPECT_FALSE(prep.launch_after_commit) << "an idle commit does not start the game";
    finish_job(prep.job);

    // A raising token callback: one failure, then silence until the path changes.
    s.token_throws = true;
    EXPECT_EQ(prep.prepare_if_changed(&p, false, "b.cue"), kModCommitFailed);
    EXPECT_STREQ(prep.error_text, "The mod preparation callback raised an exception.");
    // Remembers the count so the next lines can show that the failed path is not asked about
    // again, while "c.cue" costs exactly one more token call.
    const int asked = s.tokens;
    EXPECT_EQ(prep.prepare_if_changed(&p, false, "b.cue"), kModCommitNothing);
    EXPECT_EQ(s.tokens, asked);
    EXPECT_EQ(prep.prepare_if_changed(&p, false, "c.cue"), kModCommitFailed);
    EXPECT_EQ(s.tokens, asked + 1);
}

TEST_F(ModCommit, ProgressIsKeptInRangeAndCancelStopsTheProvider)
{
    LauncherModCommitJob job;
    // A bad fraction does not stop the commit: report still answers 1 and the stored value becomes
    // -1. NAN needs its own case because comparisons such as NAN < 0 and NAN > 1 are both false.
    for (const float bad : {1.5f, -0.2f, NAN}) {
        EXPECT_EQ(LauncherModCommitJob::report(&job, bad, "x"), 1);
        float f = 0;
        std::string text;
        job.read_progress(&f, &text);
        EXPECT_EQ(f, -1.0f) << bad;
    }
    // Longer than the job keeps: of the 1500 characters 1023 are left, while the fraction reported
    // with them is stored unchanged.
    const std::string longer(1500, 'y');
    LauncherModCommitJob::report(&job, 0.25f, longer.c_str());
    float f = 0;
    std::string text;
    job.read_progress(&f, &text);
    EXPECT_EQ(f, 0.25f);
    EXPECT_EQ(text.size(), 1023u);
    job.cancel_requested = true;
    EXPECT_EQ(LauncherModCommitJob::report(&job, 0.75f, "late"), 0);
    job.read_progress(&f, &text);
    EXPECT_EQ(f, 0.25f) << "nothing stored after a cancel";

    // A cancelled progress commit never reaches the provider's commit.
    const TolvikLauncherCModProvider p = provider(false, true);
    LauncherModCommitJob cancelled;
    ASSERT_TRUE(cancelled.queue(p.commit, p.error, nullptr, "a.cue", p.commit_with_progress));
    // Set after queue and before start, so start must not clear the flag. The first report then
    // answers 0.
    cancelled.cancel_requested = true;
    finish_job(cancelled);
    EXPECT_FALSE(cancelled.succeeded);
    EXPECT_EQ(s.commits, 0);
}

TEST_F(ModCommit, PlayShowsAFailureOnTheModsPage)
{
    auto m = shell_test::model_with("", 1);
    TolvikLauncherCModProvider p = provider(false);
    m->mod_provider = &p;
    LaunchCommitState state;
    // launch_play_now finds the commit state through this global. It points at a local variable,
    // so it is set back to null below before the test ends.
    s_launch_commit = &state;
    s.commit_answer = 0;
    s.error = "package pack.psxmod is damaged";
    EXPECT_EQ(launch_play_now(m.get()), 0);
    EXPECT_STREQ(m->mod_error, "package pack.psxmod is damaged");
    // View 4 is the Mods page, where mod_error is shown.
    EXPECT_EQ(m->view, 4);
    EXPECT_EQ(m->close_request, 0);
    s.commit_answer = 1;
    EXPECT_EQ(launch_play_now(m.get()), 1);
    EXPECT_STREQ(m->mod_error, "");
    EXPECT_EQ(m->close_request, 1);
    s_launch_commit = nullptr;

    // The window loop reaps a cancelled background commit back onto the Mods page.
    const TolvikLauncherCModProvider bg = provider(true, true);
    // From here the state is handed to launch_commit_reap directly, so the global pointer is no
    // longer needed.
    m->mod_provider = &bg;
    m->close_request = 0;
    m->view = 0;
    ASSERT_EQ(state.prep.launch(&bg, false, "a.cue"), kModCommitBusy);
    state.prep.job.cancel_requested = true;
    state.prep.job.start();
    // Waits for done without calling finish_job, because that would reap the job and leave nothing
    // for launch_commit_reap.
    for (int i = 0; i < 2000 && !state.prep.job.done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(launch_commit_reap(&state, m.get(), false));
    EXPECT_STREQ(m->mod_error, "Preparation canceled.");
    EXPECT_EQ(m->view, 4);
    EXPECT_EQ(m->close_request, 0);

    // One that fails shows the provider's reason on the Mods page.
    m->view = 0;
    s.commit_answer = 0;
    s.error = "conflicting features";
    // The same job object is used again. The cancel from the run before must be gone by now, or
    // the message would be the canceled one instead of the provider's reason.
    ASSERT_EQ(state.prep.launch(&bg, false, "c.cue"), kModCommitBusy);
    state.prep.job.start();
    for (int i = 0; i < 2000 && !state.prep.job.done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(launch_commit_reap(&state, m.get(), false));
    EXPECT_STREQ(m->mod_error, "conflicting features");
    EXPECT_EQ(m->view, 4);
    EXPECT_EQ(m->close_request, 0);
    s.commit_answer = 1;

    // One that succeeds closes the launcher so the game starts.
    ASSERT_EQ(state.prep.launch(&bg, false, "b.cue"), kModCommitBusy);
    state.prep.job.start();
    for (int i = 0; i < 2000 && !state.prep.job.done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // The reap answers true when the launcher stays open with a message, and false here, where
    // close_request is set.
    EXPECT_FALSE(launch_commit_reap(&state, m.get(), false));
    EXPECT_STREQ(m->mod_error, "");
    EXPECT_EQ(m->close_request, 1);
}

}  // namespace
