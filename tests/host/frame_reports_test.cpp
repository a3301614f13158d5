// The frame's opt-in reports driven frame by frame: a report interval that is
// off, and the benchmark window's one line.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "host/frame_reports.h"

namespace {

class FrameReports : public testing::Test {
protected:
    void TearDown() override
    {
        for (const char* n : {"PSX_FRAME_REPORT_MS", "PSX_RUNTIME_PERF_DIAG", "PSX_BENCH_WINDOW"}) unsetenv(n);
        frame_reports_reset();
    }
    std::string run_frames(uint64_t from, uint64_t to)
    {
        frame_reports_reset();
        testing::internal::CaptureStdout();
        for (uint64_t f = from; f <= to; ++f) frame_reports_tick(f);
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(FrameReports, AReportIntervalBelowOneIsOffSilently)
{
    for (const char* v : {"0", "-5"}) {
        setenv("PSX_FRAME_REPORT_MS", v, 1);
        EXPECT_EQ(run_frames(1, 3), "") << v;
    }
    setenv("PSX_FRAME_REPORT_MS", "1000", 1);
    EXPECT_EQ(run_frames(1, 1), "lumivane: frame report every 1000 ms\n");
}

TEST_F(FrameReports, TheBenchWindowPrintsOneLine)
{
    setenv("PSX_RUNTIME_PERF_DIAG", "1", 1);
    setenv("PSX_BENCH_WINDOW", "5:9", 1);
    const std::string out = run_frames(1, 20);
    EXPECT_NE(out.find("lumivane: runtime perf diagnostics enabled: interval=5000 ms, bench=5:9\n"), std::string::npos);
    const size_t at = out.find("[BENCH] window=5:9 frames=4 ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_EQ(out.find("[BENCH]", at + 1), std::string::npos);
    EXPECT_EQ(out.find("runtime cadence"), std::string::npos) << "the first cadence line waits one interval";
}

}  // namespace
