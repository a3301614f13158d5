// The last-run report: the reason's escaping, the exit origin, and a fatal
// reason that the exit report does not overwrite.
#include <signal.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/crash_trace.h"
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

}  // namespace
