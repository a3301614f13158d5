// The last-run report: the reason's escaping, the exit origin, and a fatal
// reason that the exit report does not overwrite.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/crash_trace.h"
#include "platform/atomic_write.h"
#include "tests/config/temp_tree.h"

namespace {

nlohmann::json report(const TempTree& tree)
{
    return nlohmann::json::parse(TempTree::read(tree.path("psx_last_run_report.json")), nullptr, false);
}

TEST(CrashTrace, ReportEscapesTheReasonAndNamesTheExitOrigin)
{
    TempTree tree;
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(tree.root());
    EXPECT_STREQ(psx_crash_trace_exit_origin(), "unknown");
    psx_crash_trace_set_exit_origin("signal_sigterm");
    psx_crash_trace_set_exit_origin(nullptr);  // keeps the previous word
    EXPECT_STREQ(psx_crash_trace_signal_origin(SIGINT), "signal_sigint");
    EXPECT_STREQ(psx_crash_trace_signal_origin(SIGUSR1), "signal_soft");

    psx_crash_trace_dump("say \"hi\"\\ now\nend");
    nlohmann::json r = report(tree);
    ASSERT_FALSE(r.is_discarded()) << TempTree::read(tree.path("psx_last_run_report.json"));
    EXPECT_EQ(r["reason"], "say \"hi\"\\ nowend");
    EXPECT_EQ(r["exit_origin"], "signal_sigterm");
    psx_crash_trace_dump("\n");
    EXPECT_EQ(report(tree)["reason"], "(unknown)");

    // The first fatal reason is written and kept; a later one changes nothing.
    EXPECT_EQ(psx_crash_trace_fatal_reason(), nullptr);
    psx_crash_trace_note_fatal("GPU stuck");
    psx_crash_trace_note_fatal("second");
    EXPECT_STREQ(psx_crash_trace_fatal_reason(), "GPU stuck");
    EXPECT_EQ(report(tree)["reason"], "GPU stuck");
    std::filesystem::current_path(old);
}

TEST(CrashTrace, ALinkPlantedAtTheTemporaryIsNeverWrittenThrough)
{
    TempTree tree, home;
    const std::filesystem::path victim = home.write("victim", "keep me");
    std::filesystem::create_symlink(victim, tree.path("psx_last_run_report.json.crash-tmp"));
    std::filesystem::create_symlink(victim, tree.path("psx_crash.txt"));
    // A real crash: the signal handler writes the report.
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(tree.root().c_str()) != 0) _exit(3);
        psx_crash_trace_install_handlers();
        raise(SIGSEGV);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_FALSE(WIFEXITED(status) && (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4));
    EXPECT_EQ(TempTree::read(victim), "keep me");
    EXPECT_FALSE(report(tree).is_discarded()) << TempTree::read(tree.path("psx_last_run_report.json"));
    const auto leftover = std::filesystem::symlink_status(tree.path("psx_last_run_report.json.crash-tmp"));
    EXPECT_FALSE(std::filesystem::exists(leftover));

    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(tree.root());
    const std::string text = "halt\n";
    EXPECT_TRUE(psx::crash_write_file("psx_crash.txt", text.data(), text.size()));
    std::filesystem::current_path(old);
    EXPECT_EQ(TempTree::read(victim), "keep me");
    EXPECT_FALSE(std::filesystem::is_symlink(tree.path("psx_crash.txt")));
    EXPECT_EQ(TempTree::read(tree.path("psx_crash.txt")), "halt\n");
}

}  // namespace
