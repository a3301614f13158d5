// The autocompiler's child processes: the result line, exit statuses, the
// back-off, the child's process group and priority, and stopping at quit.
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "overlay_fixture.h"
#include "setup/overlay_capture/overlay_capture.h"
#include "tests/support/other_user.h"

using namespace overlay_test;

namespace {

// Fixture for the tests that start a child process. The autocompiler keeps its settings, counters
// and back-off outside this class, so set-up and tear-down both reset them and no test inherits
// another's failures.
class Autocompile : public Machine {
protected:
    void SetUp() override
    {
        Machine::SetUp();
        autocompile_reset_for_tests();
        init_loader();  // the rescan after each run needs an active loader
    }
    void TearDown() override
    {
        // Stops a child that is still running before its state is reset; a test that left early
        // through a failed ASSERT may have one.
        autocompile_shutdown();
        autocompile_reset_for_tests();
        Machine::TearDown();
    }
    // Runs the command to its end; the run's numbers.
    AutocompileRunStats run(const std::string& command)
    {
        // The command goes to a shell, so callers can use quoting, `;` and `$$`. Counters are not
        // reset here: a caller that runs several commands sees them add up unless it resets them
        // itself.
        autocompile_configure(command.c_str(), nullptr);
        // 1 means that a run was started. During a back-off the request returns 0, so callers must
        // first reset the autocompiler or wait the back-off out.
        EXPECT_EQ(autocompile_request(), 1);
        // The child runs at low priority: a busy machine may keep it waiting.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        // The wait ends when the run is over or the deadline has passed. In the second case the
        // numbers are returned as they stand, and the caller's checks have to catch it.
        while (autocompile_busy() && std::chrono::steady_clock::now() < deadline) {
            autocompile_poll_main();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        AutocompileRunStats s;
        autocompile_get_stats(&s);
        return s;
    }
    // What the child printed, taken from the status report. Parsing undoes the JSON escapes, so
    // line feeds compare as real ones, and the returned string is a copy that a later call cannot
    // overwrite.
    std::string output_tail()
    {
        static char buf[8192];
        autocompile_status_json(buf, sizeof buf);
        return nlohmann::json::parse(buf)["output_tail"].get<std::string>();
    }
};

}  // namespace

TEST_F(Autocompile, ResultLineDecidesTheRun)
{
    // `ok` is whether the run counts as a success, `exit` the status it must report. Exit status 0
    // is not enough: two cases end with 0 but fail on a malformed result line. A child killed by a
    // signal reports 128 plus the signal number, so `kill -9` gives 128 + 9 = 137.
    struct Case {
        const char* what;
        const char* command;
        bool ok;
        int exit;
    } cases[] = {
        {"result with an extra field", "printf 'SHARD OK\\nPSX_SHARD_RESULT ok=3 failed=0 skipped=1 windows=2\\n'", true,
         0},
        {"trailing words", "printf 'PSX_SHARD_RESULT ok=3 failed=0 skipped=1 and more\\n'", false, 0},
        {"no final line feed", "printf 'PSX_SHARD_RESULT ok=3 failed=0 skipped=1'", false, 0},
        {"failed units", "printf 'PSX_SHARD_RESULT ok=1 failed=1 skipped=0\\n'; exit 1", false, 1},
        {"killed", "kill -9 $$", false, 137},
        {"no shell command", "exit 127", false, 127},
    };
    for (const Case& c : cases) {
        // Clears the previous case's counters and back-off; without this the next request would be
        // refused and `runs` would pass 1.
        autocompile_reset_for_tests();
        const AutocompileRunStats s = run(c.command);
        EXPECT_EQ(s.runs, 1u) << c.what;
        // The loader rescans after a failed run as well as after a good one.
        EXPECT_EQ(s.rescans, 1u) << c.what;
        EXPECT_EQ(s.last_exit, c.exit) << c.what;
        EXPECT_EQ(s.fails, c.ok ? 0u : 1u) << c.what;
        if (c.ok) {
            EXPECT_EQ(s.shard_ok, 3u);
            EXPECT_EQ(s.shard_skipped, 1u);
            EXPECT_EQ(s.retry_ms, 0u);
        } else {
            // A first failure sets a back-off of at most one second. The request below follows at
            // once, so it still falls inside that time and must return 0.
            EXPECT_GT(s.retry_ms, 0u) << c.what;
            EXPECT_LE(s.retry_ms, 1000u) << c.what;
            EXPECT_EQ(autocompile_request(), 0) << c.what << ": a request during the back-off starts nothing";
        }
    }
}

// Three failed runs in a row leave the autocompiler degraded, with one
// warning for the player however many more fail.
TEST_F(Autocompile, ThreeFailuresInARowWarnOnce)
{
    const std::string warning = "lumivane: WARNING: overlay autocompile has failed ";
    std::string out;
    for (uint32_t n = 1; n <= 4; ++n) {
        AutocompileRunStats s;
        autocompile_get_stats(&s);
        std::this_thread::sleep_for(std::chrono::milliseconds(s.retry_ms + 20));  // the back-off
        // Capturing is per round, but the text is gathered in `out`, so the checks after the loop
        // can count warnings over all four runs.
        testing::internal::CaptureStdout();
        s = run("echo broken; exit 3");
        out += testing::internal::GetCapturedStdout();
        // There is no reset between the rounds, so the failures accumulate and the third round is
        // the one that crosses the limit.
        ASSERT_EQ(s.fails, n);
        // The reason is a null pointer until the autocompiler is degraded, and a std::string must
        // not be built from null.
        const std::string reason = autocompile_degraded_reason() ? autocompile_degraded_reason() : "";
        if (n < 3) {
            EXPECT_EQ(reason, "") << n;
            EXPECT_EQ(out.find(warning), std::string::npos) << n;
        }
    }
    const std::string reason = autocompile_degraded_reason();
    // Four runs have failed by now, yet the text still says 3: the reason is not rewritten by
    // later failures. Finding the text at position 0 with `rfind` makes this a prefix check.
    EXPECT_EQ(reason.rfind("overlay autocompile failed 3 consecutive runs (last exit 3)", 0), 0u) << reason;
    const size_t first = out.find(warning + "3 consecutive runs (last exit 3).\n");
    ASSERT_NE(first, std::string::npos) << out;
    // Searching from one past the first hit finds a second warning if there is one, whatever count
    // it names.
    EXPECT_EQ(out.find(warning, first + 1), std::string::npos) << "one warning only";
    EXPECT_NE(out.find("  Last compiler output:\nbroken\n", first), std::string::npos) << out;
}

TEST_F(Autocompile, RunReportNamesFailureClassesAndNeverTruncates)
{
    // A compile error's most telling line (the first naming "error") goes with
    // the class it ends in, cut to 239 characters; a class without one has none.
    const std::string long_error(300, 'e');
    // The doubled backslashes leave `\n` and `\t` for the shell's printf to expand. For class cc
    // the candidates are the lines before its first SHARD FAIL: the "note" line is passed over,
    // `unit_a.c:3: error: bad` is taken without its tab, and `later: error again` comes too late.
    // Nothing stands between unit_b and the link failure, so link has no error line.
    const AutocompileRunStats s =
        run("printf 'COMPILE ERROR unit_a:  \\tin function f\\n  note: see here\\n\\tunit_a.c:3: error: bad\\n"
            "later: error again\\nSHARD FAIL [cc] unit_a: error\\nSHARD FAIL [cc] unit_b\\nSHARD FAIL [link] unit_c\\n"
            "TCC COMPILE ERROR: " + long_error + "\\nSHARD FAIL [tcc] unit_d\\n"
            "PSX_SHARD_RESULT ok=2 failed=4 skipped=1\\n'; exit 1");
    ASSERT_EQ(s.runs, 1u);
    static char buf[16384];
    const int n = autocompile_report_json(buf, sizeof buf);
    // An empty report is the two characters `{}`, so a length above 2 means that real content was
    // written.
    ASSERT_GT(n, 2);
    const nlohmann::json r = nlohmann::json::parse(buf);
    EXPECT_EQ(r["configured"], 1);
    EXPECT_EQ(r["consistent"], 1);
    EXPECT_EQ(r["runs_failed"], 1);
    // Attempted units are ok plus failed, 2 + 4 = 6; the skipped one is counted apart.
    EXPECT_EQ(r["units_attempted"], 6);
    EXPECT_EQ(r["units_skipped"], 1);
    // Two cc lines, one link and one tcc make 4, which agrees with `failed=4` in the result line.
    EXPECT_EQ(r["fail_lines"], 4);
    ASSERT_EQ(r["failure_classes"].size(), 3u);
    EXPECT_EQ(r["failure_classes"][0]["class"], "cc");
    EXPECT_EQ(r["failure_classes"][0]["count"], 2);
    EXPECT_EQ(r["failure_classes"][0]["first"], "SHARD FAIL [cc] unit_a: error");
    EXPECT_EQ(r["failure_classes"][0]["first_error"], "unit_a.c:3: error: bad");
    EXPECT_EQ(r["failure_classes"][1]["first_error"], "");
    EXPECT_EQ(r["failure_classes"][2]["first_error"], long_error.substr(0, 239));
    EXPECT_NE(r["output_tail"].get<std::string>().find("PSX_SHARD_RESULT"), std::string::npos);
    // A report that does not fit is replaced by `{}`, never cut, so a reader always gets valid
    // JSON. Two bytes cannot hold even that with its terminating zero, so the length is then 0.
    char small[64];
    EXPECT_EQ(autocompile_report_json(small, sizeof small), 2);
    EXPECT_STREQ(small, "{}");
    EXPECT_EQ(autocompile_report_json(small, 2), 0);
}

TEST_F(Autocompile, ChildRunsInItsOwnGroupAtLowerPriority)
{
    // Process group and nice value: fields 5 and 19 of the child's own stat line.
    run("echo $$; cut -d' ' -f5,19 /proc/$$/stat");
    unsigned pid = 0, pgid = 0;
    int nice = 0;
    ASSERT_EQ(std::sscanf(output_tail().c_str(), "%u %u %d", &pid, &pgid, &nice), 3) << output_tail();
    // A process whose group number equals its own process number leads that group, so a signal to
    // the group reaches the child's own helpers but not this process.
    EXPECT_EQ(pgid, pid);
    // The child adds 10 to the nice value it starts from, and 19 is the ceiling: from 0 it gets
    // 10, from 12 it gets 19.
    EXPECT_EQ(nice, std::min(getpriority(PRIO_PROCESS, 0) + 10, 19));
}

TEST_F(Autocompile, ChildEnvironmentIsPassedNotSet)
{
    autocompile_set_cache_paths("/some/cache", "/some/captures.json");
    run("echo \"$PSX_OVERLAY_CACHE_DIR|$PSX_OVERLAY_CAPTURES|$PSX_OVERLAY_LIVE_AUTOCOMPILE|$PSX_OVERLAY_ARCH_ABI\"");
    EXPECT_EQ(output_tail(), "/some/cache|/some/captures.json|1|macos-x64\n");
    // Holds only when the tests are started without this variable in their environment.
    EXPECT_EQ(std::getenv("PSX_OVERLAY_CACHE_DIR"), nullptr) << "the process's own environment is unchanged";
}

TEST_F(Autocompile, ShutdownSendsTermThenKill)
{
    // The trap is set before `ready` is printed, so seeing that word proves that SIGTERM is
    // already ignored. The endless loop means the child can end only by a signal.
    autocompile_configure("trap '' TERM; echo ready; while :; do sleep 0.05; done", nullptr);
    ASSERT_EQ(autocompile_request(), 1);
    // Only once the child ignores SIGTERM does the test mean anything.
    for (int i = 0; i < 3000 && output_tail().find("ready") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_NE(output_tail().find("ready"), std::string::npos);
    const auto t0 = std::chrono::steady_clock::now();
    autocompile_shutdown();
    const auto waited = std::chrono::steady_clock::now() - t0;
    AutocompileRunStats s;
    autocompile_get_stats(&s);
    EXPECT_EQ(s.runs_stopped_at_quit, 1u);
    EXPECT_EQ(s.last_exit, 137) << "SIGKILL after SIGTERM was ignored";
    // The lower bound shows that the child was given time to end by itself before SIGKILL was
    // sent.
    EXPECT_GE(waited, std::chrono::milliseconds(2500));
    EXPECT_EQ(autocompile_busy(), 0);
}

TEST(OverlayWorker, ShellQuotingKeepsEveryCharacter)
{
    const std::string nasty = "a b'c\"d$e`f\\g";
    // `printf %s` expands no escapes in its argument and adds no line feed, so the output can be
    // compared byte for byte.
    const std::string cmd = "printf %s " + overlay_shell_quote(nasty);
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[64] = {};
    const size_t n = std::fread(buf, 1, sizeof buf - 1, p);
    ::pclose(p);
    EXPECT_EQ(std::string(buf, n), nasty);
}

TEST_F(Autocompile, WorkerConfiguresTheRoadBesideTheProgram)
{
    const fs::path root = scratch("worker");
    OverlayWorkerConfig cfg;
    cfg.program_path = (root / "bin" / "brinefall_2").string();
    cfg.game_folder = (root / "game").string();
    cfg.game_id = "TEST";
    cfg.config_hash = 0x1234;
    cfg.native_block_seeds = {0x80123450};
    // The cache folder exists beforehand with mode 0755, so the check below shows that the worker
    // tightens an existing folder, not just one it creates.
    fs::create_directories(root / "bin" / "cache");
    fs::permissions(root / "bin" / "cache", fs::perms(0755));
    ::setenv("PSX_OVERLAY_AUTOCOMPILE_CMD", "true", 1);
    std::string error;
    // The result is kept and the variable removed before the ASSERT, which leaves the function on
    // failure and would otherwise pass the variable on to later tests.
    const bool ok = overlay_worker_run(cfg, &error);
    ::unsetenv("PSX_OVERLAY_AUTOCOMPILE_CMD");
    ASSERT_TRUE(ok) << error;
    EXPECT_EQ(std::string(overlay_capture_path()), (root / "bin" / "overlay_captures.json").string());
    EXPECT_EQ(fs::status(root / "bin" / "cache").permissions() & fs::perms::all, fs::perms::owner_all)
        << "only the player's processes may place libraries in the cache";
    EXPECT_EQ(autocompile_configured(), 1);
    int enabled = 0;
    overlay_autocapture_get_status(&enabled, nullptr, nullptr);
    EXPECT_EQ(enabled, 1);
    EXPECT_EQ(overlay_loader_active(), 1);
    // The worker leaves global capture state behind; it is cleared so that the runs below start
    // afresh in the same process.
    overlay_autocapture_reset_for_tests();
    overlay_capture_reset_for_tests();

    // The capture history's folder sits in the game folder, and only while the history is on.
    cfg.persist_folder = "history";
    // Off comes first: the history folder made by the second pass would stay and spoil the check
    // that none is created.
    for (const bool on : {false, true}) {
        cfg.history_on = on;
        ::setenv("PSX_OVERLAY_AUTOCOMPILE_OFF", "1", 1);
        testing::internal::CaptureStdout();
        EXPECT_TRUE(overlay_worker_run(cfg, &error)) << error;
        const std::string out = testing::internal::GetCapturedStdout();
        ::unsetenv("PSX_OVERLAY_AUTOCOMPILE_OFF");
        EXPECT_EQ(fs::is_directory(root / "game" / "history"), on);
        EXPECT_EQ(out.find("; immutable dir=" + (root / "game" / "history").string() + ")\n") != std::string::npos, on)
            << out;
        overlay_autocapture_reset_for_tests();
        overlay_capture_reset_for_tests();
    }
    fs::remove_all(root);
}

// An environment file found above the program decides where capture files go,
// so it is obeyed only when no other user could have placed or changed it,
// and a FIFO in its place is never waited on.
TEST_F(Autocompile, AnEnvironmentFileCountsOnlyWhenThePlayersOwn)
{
    const fs::path root = scratch("envfile");
    OverlayWorkerConfig cfg;
    cfg.program_path = (root / "bin" / "brinefall_2").string();
    cfg.game_folder = (root / "game").string();
    cfg.game_id = "TEST";
    cfg.config_hash = 0x1234;
    fs::create_directories(root / "bin");
    const fs::path env = root / "bin" / ".lumivane.env";
    // Runs the worker as configured and returns the capture path it chose. The path is copied into
    // a string before the resets clear the capture state, so the lambda can be called again after
    // each change to the file.
    const auto capture_path = [&]() {
        ::setenv("PSX_OVERLAY_AUTOCOMPILE_OFF", "1", 1);
        std::string error;
        EXPECT_TRUE(overlay_worker_run(cfg, &error)) << error;
        ::unsetenv("PSX_OVERLAY_AUTOCOMPILE_OFF");
        const std::string path = overlay_capture_path();
        overlay_autocapture_reset_for_tests();
        overlay_capture_reset_for_tests();
        return path;
    };
    // The two possible outcomes: `own` when the file is obeyed, its relative root taken from the
    // folder of the program and extended by the game id, and `plain` when it is ignored.
    const std::string own = (root / "bin" / "stores" / "TEST" / "overlay_captures.json").string();
    const std::string plain = (root / "bin" / "overlay_captures.json").string();
    write_text(env, "PSX_OVERLAY_CAPTURE_ROOT=stores\n");
    EXPECT_EQ(capture_path(), own);
    write_text(env, "# quoted\n PSX_OVERLAY_CAPTURE_ROOT = \"stores\"\n");
    EXPECT_EQ(capture_path(), own) << "the quotes go, the value stays whole";

    // The text is still the one obeyed a moment ago, so the mode alone causes the refusal.
    fs::permissions(env, fs::perms::others_write, fs::perm_options::add);
    testing::internal::CaptureStderr();
    EXPECT_EQ(capture_path(), plain);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("lumivane: ignoring environment file " + env.string() +
                                                          ": " + env.string() + " is writable by every user"),
              std::string::npos);

    fs::remove(env);
    // Nobody ever opens this FIFO for writing, so a plain blocking open for reading would hang the
    // test here.
    ASSERT_EQ(::mkfifo(env.c_str(), 0600), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(capture_path(), plain);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("is a FIFO (named pipe), not a file"), std::string::npos);

    // Giving files to another user needs special rights; without them these cases are left out and
    // the test still passes.
    if (other_user::can_chown()) {
        fs::remove(env);
        write_text(env, "PSX_OVERLAY_CAPTURE_ROOT=stores\n");
        ASSERT_TRUE(other_user::give_away(env));
        EXPECT_EQ(capture_path(), plain);

        // The player's file in a folder another group may write to: any of
        // its members could swap it between the look and the read.
        fs::remove(env);
        write_text(env, "PSX_OVERLAY_CAPTURE_ROOT=stores\n");
        ASSERT_EQ(::chown((root / "bin").c_str(), ::geteuid(), other_user::kGid), 0);
        fs::permissions(root / "bin", fs::perms::group_write, fs::perm_options::add);
        testing::internal::CaptureStderr();
        EXPECT_EQ(capture_path(), plain);
        EXPECT_NE(testing::internal::GetCapturedStderr().find(
                      "lumivane: ignoring environment file " + env.string() + ": " + (root / "bin").string() +
                      " is writable by the users of its group (gid 65534)"),
                  std::string::npos);
        // Taking the write bit away is enough for the file to count again, although the folder
        // still belongs to the other group: it is the right to write that matters, not the group
        // itself.
        fs::permissions(root / "bin", fs::perms::group_write, fs::perm_options::remove);
        EXPECT_EQ(capture_path(), own);
    }
    fs::remove_all(root);
}
