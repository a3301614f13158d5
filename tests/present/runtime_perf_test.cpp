// The runtime perf diagnostics' switches: the report interval and the
// benchmark window, with the warnings for values that do not parse.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "present/runtime_perf.h"

namespace {

class RuntimePerfSwitches : public testing::Test {
protected:
    void TearDown() override
    {
        for (const char* n : {"PSX_RUNTIME_PERF_DIAG", "PSX_RUNTIME_PERF_DIAG_MS", "PSX_BENCH_WINDOW"}) unsetenv(n);
        runtime_perf_reset();
    }
    std::string setup(const char* diag, const char* ms, const char* window)
    {
        runtime_perf_reset();
        setenv("PSX_RUNTIME_PERF_DIAG", diag, 1);
        ms ? setenv("PSX_RUNTIME_PERF_DIAG_MS", ms, 1) : unsetenv("PSX_RUNTIME_PERF_DIAG_MS");
        window ? setenv("PSX_BENCH_WINDOW", window, 1) : unsetenv("PSX_BENCH_WINDOW");
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        runtime_perf_setup();
        testing::internal::GetCapturedStdout();
        return testing::internal::GetCapturedStderr();
    }
};

TEST_F(RuntimePerfSwitches, IntervalIsClampedAndABadValueKeepsTheDefault)
{
    struct Case {
        const char* ms;
        uint32_t interval;
        bool warned;
    } cases[] = {{"100", 250, false}, {"9999999", 600000, false}, {"12x", 5000, true}, {"", 5000, true}, {"750", 750, false}};
    for (const Case& c : cases) {
        const std::string err = setup("1", c.ms, nullptr);
        EXPECT_TRUE(g_runtime_perf.enabled);
        EXPECT_EQ(g_runtime_perf.interval_ms, c.interval) << c.ms;
        EXPECT_EQ(err.find("ignoring invalid PSX_RUNTIME_PERF_DIAG_MS") != std::string::npos, c.warned) << c.ms;
    }
    setup("0", "100", nullptr);
    EXPECT_FALSE(g_runtime_perf.enabled);
}

TEST_F(RuntimePerfSwitches, TheBenchWindowNeedsStartAtLeastOneAndEndAfterIt)
{
    for (const char* bad : {"0:10", "10:10", "5-9", "", "5:9x", "5:"}) {
        const std::string err = setup("1", nullptr, bad);
        EXPECT_FALSE(g_runtime_perf.bench_valid) << bad;
        EXPECT_EQ(err, std::string("lumivane: ignoring invalid PSX_BENCH_WINDOW='") + bad +
                           "' (expected start:end, start >= 1, end > start)\n");
    }
    struct Good {
        const char* text;
        uint64_t start, end;
    } goods[] = {{"5:9", 5, 9}, {"1:2", 1, 2}};
    for (const Good& g : goods) {
        EXPECT_EQ(setup("1", nullptr, g.text), "") << g.text;
        EXPECT_TRUE(g_runtime_perf.bench_valid) << g.text;
        EXPECT_EQ(g_runtime_perf.bench_start, g.start);
        EXPECT_EQ(g_runtime_perf.bench_end, g.end);
    }
}

}  // namespace
