// The runtime perf diagnostics' switches: the report interval and the
// benchmark window, with the warnings for values that do not parse; and the
// sums and the frame stamp they turn on.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "present/runtime_perf.h"

namespace {

// Drives the perf diagnostics through environment variables and compares the captured console
// output and the g_runtime_perf fields with what each setting should give. setup() resets the
// module, writes the three variables and hands over to read_switches(), which runs
// runtime_perf_setup() under capture, returns stderr and leaves stdout in out_. The environment
// and g_runtime_perf belong to the whole process, so TearDown clears both after each test.
class RuntimePerfSwitches : public testing::Test {
protected:
    void TearDown() override
    {
        for (const char* n : {"PSX_RUNTIME_PERF_DIAG", "PSX_RUNTIME_PERF_DIAG_MS", "PSX_BENCH_WINDOW"}) unsetenv(n);
        runtime_perf_reset();
    }
    static void set_or_unset(const char* name, const char* value)
    {
        // Null removes the variable while "" leaves it set but empty, and the cases below need
        // both. The 1 overwrites the value left by the previous round of a loop.
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    // Reads the switches as a fresh run would; answers what it warned.
    std::string setup(const char* diag, const char* ms, const char* window)
    {
        // Setup takes the switches only once, so without this reset the later cases of a loop
        // would still see the first case's values.
        runtime_perf_reset();
        set_or_unset("PSX_RUNTIME_PERF_DIAG", diag);
        set_or_unset("PSX_RUNTIME_PERF_DIAG_MS", ms);
        set_or_unset("PSX_BENCH_WINDOW", window);
        return read_switches();
    }
    std::string read_switches()
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        errno = ERANGE;  // left by some earlier call: a good value must still parse
        runtime_perf_setup();
        out_ = testing::internal::GetCapturedStdout();
        return testing::internal::GetCapturedStderr();
    }
    std::string out_;
};

TEST_F(RuntimePerfSwitches, IntervalIsClampedAndABadValueKeepsTheDefault)
{
    // Numbers out of range are clamped silently (100 becomes 250, 9999999 becomes 600000). Text
    // that is no whole number, or too large for 64 bits like the last one, falls back to 5000 with
    // a warning.
    struct Case {
        const char* ms;
        uint32_t interval;
        bool warned;
    } cases[] = {{"100", 250, false},  {"9999999", 600000, false}, {"12x", 5000, true},
                 {"", 5000, true},     {"750", 750, false},        {"99999999999999999999", 5000, true}};
    for (const Case& c : cases) {
        const std::string err = setup("1", c.ms, nullptr);
        EXPECT_TRUE(g_runtime_perf.enabled);
        EXPECT_EQ(g_runtime_perf.interval_ms, c.interval) << c.ms;
        EXPECT_EQ(err.find("ignoring invalid PSX_RUNTIME_PERF_DIAG_MS") != std::string::npos, c.warned) << c.ms;
    }
    EXPECT_EQ(g_runtime_perf.freq, platform::performance_frequency()) << "the sums count the host's ticks";
}

TEST_F(RuntimePerfSwitches, TheBenchWindowNeedsStartAtLeastOneAndEndAfterIt)
{
    // In turn: start below 1, end equal to start, wrong separator, empty, text after the end, and
    // no end at all.
    for (const char* bad : {"0:10", "10:10", "5-9", "", "5:9x", "5:"}) {
        const std::string err = setup("1", nullptr, bad);
        EXPECT_FALSE(g_runtime_perf.bench_valid) << bad;
        EXPECT_EQ(err, std::string("lumivane: ignoring invalid PSX_BENCH_WINDOW='") + bad +
                           "' (expected start:end, start >= 1, end > start)\n");
        // A bad window does not turn the diagnostics off; the enabled line just lacks its bench
        // part.
        EXPECT_EQ(out_, "lumivane: runtime perf diagnostics enabled: interval=5000 ms\n") << bad;
    }
    struct Good {
        const char* text;
        uint64_t start, end;
    } goods[] = {{"5:9", 5, 9}, {"1:2", 1, 2}, {"10:20", 10, 20}};
    for (const Good& g : goods) {
        EXPECT_EQ(setup("1", "750", g.text), "") << g.text;
        EXPECT_TRUE(g_runtime_perf.bench_valid) << g.text;
        EXPECT_EQ(g_runtime_perf.bench_start, g.start);
        EXPECT_EQ(g_runtime_perf.bench_end, g.end);
        const std::string bench = std::to_string(g.start) + ":" + std::to_string(g.end);
        EXPECT_EQ(out_, "lumivane: runtime perf diagnostics enabled: interval=750 ms, bench=" + bench + "\n");
    }
}

// Off (unset, empty or "0"), the other switches are not read and nothing is printed.
TEST_F(RuntimePerfSwitches, OffReadsNothingElse)
{
    // The cast gives the list a single element type; a bare nullptr beside string literals would
    // not compile.
    for (const char* off : {static_cast<const char*>(nullptr), "", "0"}) {
        // Both values would draw a warning if they were read, so an empty stderr shows they were
        // not.
        EXPECT_EQ(setup(off, "x", "0:0"), "") << (off ? off : "unset");
        EXPECT_FALSE(g_runtime_perf.enabled);
        EXPECT_EQ(g_runtime_perf.interval_ms, 5000u);
        EXPECT_FALSE(g_runtime_perf.bench_valid);
        EXPECT_EQ(out_, "");
    }
}

TEST_F(RuntimePerfSwitches, TheSwitchesAreReadOnce)
{
    setup("1", "750", nullptr);
    setenv("PSX_RUNTIME_PERF_DIAG_MS", "300", 1);
    setenv("PSX_BENCH_WINDOW", "5:9", 1);
    // No reset here, so this is a second setup within the same run.
    EXPECT_EQ(read_switches(), "");
    EXPECT_EQ(out_, "") << "the enabled line comes once";
    EXPECT_EQ(g_runtime_perf.interval_ms, 750u);
    EXPECT_FALSE(g_runtime_perf.bench_valid);
    setenv("PSX_RUNTIME_PERF_DIAG", "0", 1);
    read_switches();
    EXPECT_TRUE(g_runtime_perf.enabled);
}

// The sums grow only while the diagnostics are on, by the ticks since the
// start given; a start after now adds nothing. The frame stamp likewise.
TEST_F(RuntimePerfSwitches, SumsAndTheFrameStampCountOnlyWhileOn)
{
    setup("0", nullptr, nullptr);
    // Starting from 7 rather than 0 tells adding to the sum from overwriting it.
    uint64_t sum = 7;
    runtime_perf_add_since(&sum, platform::performance_counter() - 1000);
    EXPECT_EQ(sum, 7u);
    { RuntimePerfFrameScope frame; }
    EXPECT_EQ(g_runtime_perf.frame_end, 0u);

    setup("1", nullptr, nullptr);
    const uint64_t start = platform::performance_counter() - 1000;
    runtime_perf_add_since(&sum, start);
    // Read after the call, so it bounds from above the ticks the call can have added.
    const uint64_t most = platform::performance_counter() - start;
    EXPECT_GE(sum, 7u + 1000u);
    EXPECT_LE(sum, 7u + most);
    const uint64_t before = sum;
    // Plain unsigned subtraction would wrap here and add now + 1 ticks.
    runtime_perf_add_since(&sum, UINT64_MAX);
    EXPECT_EQ(sum, before);
    const uint64_t t0 = platform::performance_counter();
    { RuntimePerfFrameScope frame; }
    EXPECT_GE(g_runtime_perf.frame_end, t0);
    EXPECT_LE(g_runtime_perf.frame_end, platform::performance_counter());
}

}  // namespace
