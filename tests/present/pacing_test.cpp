/*
 * Checks how frames are paced: the wall-clock pacer, the choice between it and the driver's vsync,
 * the probe of the panel's refresh rate, and what the renderers and the diagnostics are told. The
 * pacing code keeps its state in globals, chiefly the guest's period, the pacer's period and the
 * panel's rate, so the tests write these directly and the fixtures put them back. Settings go in
 * through the session configuration and the environment. Whether the driver is trusted is decided
 * once and then kept, so a test that changes those variables has to make the code forget its
 * answer. The later tests need a window, a private X server or an OpenGL context.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "present/host_clock.h"
#include "present/pacing.h"
#include "present/vblank.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_services.h"
#include "runtime/hw/video_timing.h"
#include "runtime/devices/spu/spu_shadow.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "runtime/render/vulkan/vk_internal.h"
#include "runtime/render/vulkan/vk_renderer.h"
#include "tests/present/test_window.h"

// Xlib last: its macros (None, Status, True, ...) would rename the project's own names.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace {

// Changes one field of the presentation's configuration.
template <typename T>
void set_present(T LumivaneV4::SessionConfig::* field, T value)
{
    // The whole configuration is read, changed in one field and handed back, so the fields set
    // earlier in a test keep their values.
    LumivaneV4::SessionConfig c = present::config();
    c.*field = value;
    present::configure(c);
}

class PacingTest : public ::testing::Test {
protected:
    // Each test starts with a trusted driver and vsync on, so a swap interval of 0 comes from what
    // the test itself changed. The kept decision is forgotten after the variable is set, or the
    // answer of an earlier test would still stand.
    void SetUp() override
    {
        setenv("PSX_TRUST_DRIVER_VSYNC", "1", 1);
        host_pacing_forget_env();
        set_present(&LumivaneV4::SessionConfig::vsync, 1);
        g_present_vsync_disabled = 0;
        g_netplay_vsync_forced_off = false;
    }
    // Both periods go back to NTSC and the panel to unknown (0). Frame interpolation is not reset
    // here, so a test that turns it on has to turn it off itself.
    void TearDown() override
    {
        unsetenv("PSX_TRUST_DRIVER_VSYNC");
        unsetenv("PSX_FAST_FORWARD_SPEED");
        host_pacing_forget_env();
        g_guest_frame_period_ms = g_frame_period_ms = kNtscFramePeriodMs;
        g_host_refresh_hz = 0;
        set_present(&LumivaneV4::SessionConfig::vsync, 1);
        set_present(&LumivaneV4::SessionConfig::fast_forward_speed, 4.0);
    }
};

// Converts milliseconds to ticks of the performance counter, dropping any fraction: at 1,000,000
// ticks a second, 50 ms is 50,000. The tests compare deadlines for equality, so this has to round
// as the pacer does.
uint64_t ticks(double ms)
{
    return uint64_t(ms / 1000.0 * double(platform::performance_frequency()));
}

// A fresh process starts with vsync neither disabled nor forced off by netplay:
// a 60 Hz panel under an NTSC guest takes the configured swap interval.
TEST(PacingDeathTest, AFreshProcessStartsWithVsyncAllowed)
{
    // The threadsafe style runs the test binary again for the child, so its globals hold their
    // startup values and not what earlier tests left in them.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // This test stands outside the fixture, whose SetUp would clear the very flags whose startup
    // values are in question. The child reports through its exit code, 0 if both answers are 1.
    EXPECT_EXIT(
        {
            setenv("PSX_TRUST_DRIVER_VSYNC", "1", 1);
            set_present(&LumivaneV4::SessionConfig::vsync, 1);
            g_host_refresh_hz = 60.0;
            std::exit(present_effective_swap_interval() == 1 && psx_present_vsync_owns_cadence() == 1 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Without a window there is no panel to probe, and without a pacer nothing to wait for.
TEST_F(PacingTest, NoWindowNoProbeAndNoPacerNoWait)
{
    // If the probe went ahead, this variable would give it 60 Hz. A rate that stays 0 therefore
    // shows that the missing window stopped it.
    setenv("PSX_HOST_REFRESH_HZ", "60", 1);
    g_host_refresh_hz = 0;
    ::testing::internal::CaptureStdout();
    refresh_host_display_cadence(1, 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    unsetenv("PSX_HOST_REFRESH_HZ");
    EXPECT_EQ(g_host_refresh_hz, 0.0);
    EXPECT_EQ(frame_pacer_wait(nullptr, 16.0), 0u);
}

TEST_F(PacingTest, FourPeriodsLateCatchesUpWithoutSleeping)
{
    const double period_ms = 50.0;
    const uint64_t period = ticks(period_ms);
    FramePacer pacer{};
    // The deadline is put 200 ms in the past, well inside the catch-up limit of twelve periods.
    pacer.next_deadline = platform::performance_counter() - 4 * period;
    uint64_t first = pacer.next_deadline;
    // Each call moves the deadline on by exactly one period from the old one, not from the present
    // time. After three calls it is still a period behind, so even the last of them has nothing to
    // wait for.
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(frame_pacer_wait(&pacer, period_ms), 0u) << "late frames never wait";
        EXPECT_EQ(pacer.next_deadline, first + uint64_t(i) * period);
    }
}

TEST_F(PacingTest, ThirteenPeriodsLateResynchronisesToNow)
{
    const double period_ms = 10.0;
    const uint64_t period = ticks(period_ms);
    FramePacer pacer{};
    uint64_t now = platform::performance_counter();
    pacer.next_deadline = now - 13 * period;
    frame_pacer_wait(&pacer, period_ms);
    // The pacer reads the clock somewhere between the two readings taken here, so the new deadline
    // must lie one period after a moment in that range. Had it caught up instead, it would still
    // be twelve periods behind.
    EXPECT_GE(pacer.next_deadline, now + period);
    EXPECT_LE(pacer.next_deadline, platform::performance_counter() + period);
}

// Up to twelve periods behind, the following frames catch up without
// sleeping; from twelve on the backlog is dropped and pacing starts again now.
TEST_F(PacingTest, CatchUpLimitIsTwelvePeriods)
{
    const double period_ms = 1000.0;  // long, so the test's own delays do not matter
    const uint64_t period = ticks(period_ms);
    // The two values lie half a period to either side of the limit. With a period of one second
    // that leaves 500 ms of slack, so a slow machine does not push 11.5 over it.
    for (const double behind : {11.5, 12.5}) {
        FramePacer pacer{};
        const uint64_t now = platform::performance_counter();
        pacer.next_deadline = now - uint64_t(behind * double(period));
        const uint64_t late = pacer.next_deadline;
        EXPECT_EQ(frame_pacer_wait(&pacer, period_ms), 0u) << behind;
        // From 11.5 periods behind, the deadline moves to 10.5 behind. From 12.5 behind, it jumps
        // to one period ahead of the present.
        if (behind < 12)
            EXPECT_EQ(pacer.next_deadline, late + period) << "catches up";
        else
            EXPECT_GE(pacer.next_deadline, now + period) << "drops the backlog";
    }
}

TEST_F(PacingTest, OnTimeFrameSleepsToTheDeadlineWithoutDrift)
{
    const double period_ms = 5.0;
    FramePacer pacer{};
    frame_pacer_wait(&pacer, period_ms);  // first call starts the clock
    uint64_t deadline = pacer.next_deadline;
    frame_pacer_wait(&pacer, period_ms);
    EXPECT_GE(platform::performance_counter(), deadline);
    // The next deadline counts from the old deadline, not from the moment the thread woke. If the
    // deadline is at 100 ms and the thread wakes at 101, the next one is at 105, so late wake-ups
    // do not add up.
    EXPECT_EQ(pacer.next_deadline, deadline + ticks(period_ms));
}

// One row of the table below: the first three fields are set, the next two are the expected
// answers, and the line is the exact log text, which also labels a failure.
struct CadenceCase {
    double guest_period_ms;
    double panel_hz;
    int vsync;
    int swap;
    int owns;
    const char* line;
};

TEST_F(PacingTest, SwapIntervalOwnershipAndCadenceLine)
{
    // The driver owns the cadence in the first row alone, where panel and guest agree. A 50 Hz
    // guest may swap in step with a 60 Hz panel, but the panel is 20% too fast to be its clock. At
    // 57 Hz the panel reaches 95% of 59.94 Hz, short of the 98% needed, so swaps are not
    // synchronised either. The last row has no period at all and runs uncapped.
    const CadenceCase cases[] = {
        {1000.0 / 60.0, 60.0, 1, 1, 1,
         "lumivane: present cadence: driver vsync (60.0 Hz panel; wall-clock cap 16.6667 ms/frame)\n"},
        {20.0, 60.0, 1, 1, 0,
         "lumivane: present cadence: wall-clock pacer (20.0000 ms/frame); synchronized swaps on 60 Hz panel\n"},
        {kNtscFramePeriodMs, 57.0, 1, 0, 0,
         "lumivane: present cadence: wall-clock pacer (16.6834 ms/frame); driver vsync off on 57 Hz panel\n"},
        {kNtscFramePeriodMs, 60.0, 2, 0, 0,
         "lumivane: present cadence: wall-clock pacer (16.6834 ms/frame); driver vsync off on 60 Hz panel\n"},
        {kNtscFramePeriodMs, 60.0, 0, 0, 0,
         "lumivane: present cadence: wall-clock pacer (16.6834 ms/frame)\n"},
        {kNtscFramePeriodMs, 0.0, 1, 0, 0,
         "lumivane: present cadence: wall-clock pacer (16.6834 ms/frame); driver vsync off (host refresh unknown)\n"},
        {0.0, 60.0, 1, 0, 0, "lumivane: present cadence: uncapped (no pacer, no vsync)\n"},
    };
    for (const CadenceCase& c : cases) {
        // Guest and pacer get the same period here; the next test sets them apart.
        g_guest_frame_period_ms = g_frame_period_ms = c.guest_period_ms;
        g_host_refresh_hz = c.panel_hz;
        set_present(&LumivaneV4::SessionConfig::vsync, int32_t(c.vsync));
        EXPECT_EQ(present_effective_swap_interval(), c.swap) << c.line;
        EXPECT_EQ(psx_present_vsync_owns_cadence(), c.owns) << c.line;
        ::testing::internal::CaptureStdout();
        log_present_cadence();
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
    }
}

// Synchronised swaps need vsync on (1) or adaptive (-1), no frame
// interpolation, no netplay override, vsync not switched off and a panel at
// least 98% of the pacer's rate; the driver owns the cadence when the panel is
// within 2% of the guest's own rate.
TEST_F(PacingTest, SwapIntervalAndCadenceOwnerTable)
{
    // The pacer's period decides the swap interval and the guest's period decides ownership, which
    // is why the rows give both. 50 Hz is 83% of 59.94 Hz and fails the first check. 75 Hz passes
    // it but is 25% above the guest's rate and fails the second. In the last row the pacer's rate
    // is known and allows swaps, but there is no guest rate to compare the panel with.
    struct Case {
        const char* what;
        int vsync;
        bool interpolation, forced_off, disabled;
        double host_hz, period_ms, guest_period_ms;
        int swap, owns;
    } cases[] = {
        {"vsync on, 60 Hz panel, NTSC guest", 1, false, false, false, 60.0, kNtscFramePeriodMs, kNtscFramePeriodMs, 1, 1},
        {"adaptive", -1, false, false, false, 60.0, kNtscFramePeriodMs, kNtscFramePeriodMs, -1, 1},
        {"vsync 2 is not a swap interval", 2, false, false, false, 60.0, kNtscFramePeriodMs, kNtscFramePeriodMs, 0, 0},
        {"vsync off", 0, false, false, false, 60.0, kNtscFramePeriodMs, kNtscFramePeriodMs, 0, 0},
        {"frame interpolation", 1, true, false, false, 60.0, kNtscFramePeriodMs, kNtscFramePeriodMs, 0, 0},
        {"netplay forces it off", 1, false, true, false, 60.0, kNtscFramePeriodMs, kNtscFramePeriodMs, 0, 0},
        {"switched off after slow presents", 1, false, false, true, 60.0, kNtscFramePeriodMs, kNtscFramePeriodMs, 0, 0},
        {"panel unknown", 1, false, false, false, 0.0, kNtscFramePeriodMs, kNtscFramePeriodMs, 0, 0},
        {"a 50 Hz panel is too slow", 1, false, false, false, 50.0, kNtscFramePeriodMs, kNtscFramePeriodMs, 0, 0},
        {"a 75 Hz panel swaps but does not own the cadence", 1, false, false, false, 75.0, kNtscFramePeriodMs,
         kNtscFramePeriodMs, 1, 0},
        {"uncapped: no pacer", 1, false, false, false, 60.0, 0.0, kNtscFramePeriodMs, 0, 0},
        {"a PAL guest paced at 50 Hz on a 60 Hz panel", 1, false, false, false, 60.0, 20.0, 20.0, 1, 0},
        {"the guest's rate unknown", 1, false, false, false, 60.0, kNtscFramePeriodMs, 0.0, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        set_present(&LumivaneV4::SessionConfig::vsync, c.vsync);
        set_present(&LumivaneV4::SessionConfig::frame_interpolation, c.interpolation);
        g_netplay_vsync_forced_off = c.forced_off;
        g_present_vsync_disabled = c.disabled ? 1 : 0;
        g_host_refresh_hz = c.host_hz;
        g_frame_period_ms = c.period_ms;
        g_guest_frame_period_ms = c.guest_period_ms;
        EXPECT_EQ(present_effective_swap_interval(), c.swap);
        EXPECT_EQ(psx_present_vsync_owns_cadence(), c.owns);
        // Picks the two rows where interpolation or netplay turns synchronised swaps off. The log
        // then names the pacer alone, without the note about driver vsync that an unsuitable panel
        // gets.
        if (c.period_ms == kNtscFramePeriodMs && c.host_hz == 60.0 && c.vsync == 1 && (c.interpolation || c.forced_off)) {
            ::testing::internal::CaptureStdout();
            log_present_cadence();
            EXPECT_EQ(::testing::internal::GetCapturedStdout(),
                      "lumivane: present cadence: wall-clock pacer (16.6834 ms/frame)\n");
        }
    }
    // TearDown leaves these three alone, and tests outside this fixture do not run its SetUp, so
    // they would carry over.
    set_present(&LumivaneV4::SessionConfig::frame_interpolation, false);
    g_netplay_vsync_forced_off = false;
    g_present_vsync_disabled = 0;
}

TEST_F(PacingTest, SlowPresentsSwitchVsyncOffForGood)
{
    g_guest_frame_period_ms = g_frame_period_ms = 1000.0 / 60.0;
    g_host_refresh_hz = 60.0;
    // The flag is set by hand. With a 60 Hz guest on a 60 Hz panel both answers would otherwise be
    // 1, so the flag alone makes them 0.
    g_present_vsync_disabled = 1;
    EXPECT_EQ(present_effective_swap_interval(), 0);
    EXPECT_EQ(psx_present_vsync_owns_cadence(), 0);
    g_present_vsync_disabled = 0;
}

TEST_F(PacingTest, UntrustedDriverUnderWsl)
{
    // The fixture's own setting has to go first, because a trusted driver outweighs the WSL
    // variables, as the end of this test shows.
    unsetenv("PSX_TRUST_DRIVER_VSYNC");
    setenv("WSL_DISTRO_NAME", "Debian", 1);
    host_pacing_forget_env();
    EXPECT_EQ(host_driver_vsync_unreliable(), 1);
    unsetenv("WSL_DISTRO_NAME");
    EXPECT_EQ(host_driver_vsync_unreliable(), 1) << "decided once per process";
    // This round uses the other WSL variable, with the first one gone, so either of them is enough
    // by itself.
    setenv("PSX_TRUST_DRIVER_VSYNC", "0", 1);
    setenv("WSL_INTEROP", "/run/WSL/1_interop", 1);
    host_pacing_forget_env();
    EXPECT_EQ(host_driver_vsync_unreliable(), 1) << "a 0 does not trust the driver";
    // The variable is gone but the answer is kept, so the lines below still see an untrusted
    // driver. The guest and panel set next would get synchronised swaps from a trusted one.
    unsetenv("WSL_INTEROP");
    g_guest_frame_period_ms = g_frame_period_ms = kNtscFramePeriodMs;
    g_host_refresh_hz = 60.0;
    ::testing::internal::CaptureStdout();
    log_present_cadence();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "lumivane: present cadence: wall-clock pacer (16.6834 ms/frame); driver vsync off (under WSL)\n");
    EXPECT_EQ(present_effective_swap_interval(), 0) << "no synchronised swaps either";
    // An empty switch does not trust the driver either; a trusted driver is decided once too.
    setenv("PSX_TRUST_DRIVER_VSYNC", "", 1);
    setenv("WSL_INTEROP", "/run/WSL/1_interop", 1);
    host_pacing_forget_env();
    EXPECT_EQ(host_driver_vsync_unreliable(), 1);
    // WSL_INTEROP is still set here, so the 1 has to win over it.
    setenv("PSX_TRUST_DRIVER_VSYNC", "1", 1);
    host_pacing_forget_env();
    EXPECT_EQ(host_driver_vsync_unreliable(), 0);
    // Were the decision made again now, WSL_INTEROP would turn it to 1; the 0 shows that the
    // earlier answer was kept.
    unsetenv("PSX_TRUST_DRIVER_VSYNC");
    EXPECT_EQ(host_driver_vsync_unreliable(), 0) << "decided once per process";
    unsetenv("WSL_INTEROP");
}

// Outside the WSL variables, the kernel's own text decides: any of its four
// markers within the first 511 bytes makes the driver's vsync untrusted. Each
// text is shown as /proc/version in a child of its own mount namespace.
TEST_F(PacingTest, TheKernelTextsWslMarkersUntrustTheDriver)
{
    // Places a marker at the edge of the 511 bytes read: 500 + 8 + 3 = 511 keeps all of "wsl",
    // while 500 + 9 + 3 = 512 loses its last letter. The filler after it makes the text run on
    // past the limit.
    const std::string filler(500, 'x');
    const struct {
        const char* what;
        std::string text;
        int unreliable;
    } cases[] = {
        {"plain Linux", "Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org) #1 SMP Debian\n", 0},
        {"Microsoft", "Linux version 4.4.0-19041-Microsoft (gcc version 5.4.0)\n", 1},
        {"microsoft", "Linux version 5.10.16.3-microsoft-standard (oe-user@oe-host)\n", 1},
        {"WSL", "Linux version 5.15.153.1-standard-WSL2 (root@build)\n", 1},
        {"wsl", "Linux version 6.6.36.3-wsl-standard (root@build)\n", 1},
        {"a marker ending at the last byte read", filler + std::string(8, 'x') + "wsl" + filler, 1},
        {"a marker ending one byte past it", filler + std::string(9, 'x') + "wsl" + filler, 0},
    };
    // The process id keeps test runs that go on at the same time from writing the same file.
    const std::string path = testing::TempDir() + "pacing_proc_version_" + std::to_string(getpid());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // The stream is a temporary, so it is flushed and closed at the end of the statement,
            // before the child mounts the file.
            std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
        }
        // The child changes its own mounts and environment, so the parent and later cases keep
        // theirs.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The mounts are made private before the bind mount, or it could spread to the
            // parent's namespace. These calls need privileges a test run may lack; 77 reports
            // that, as it cannot be mistaken for the answers 0 and 1.
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(path.c_str(), "/proc/version", nullptr, MS_BIND, nullptr) != 0)
                _exit(77);
            unsetenv("PSX_TRUST_DRIVER_VSYNC");
            unsetenv("WSL_INTEROP");
            unsetenv("WSL_DISTRO_NAME");
            // The child inherits the parent's memory, and with it any decision already made there.
            host_pacing_forget_env();
            // The answer travels as the exit status. _exit skips the exit handlers and output
            // buffers copied from the parent, which would otherwise run or print twice.
            _exit(host_driver_vsync_unreliable());
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        // GTEST_SKIP returns from the test, so the file has to be removed before it.
        if (WEXITSTATUS(status) == 77) {
            std::remove(path.c_str());
            GTEST_SKIP() << "no mount namespace for a stand-in /proc/version";
        }
        EXPECT_EQ(WEXITSTATUS(status), c.unreliable);
    }
    std::remove(path.c_str());
}

TEST_F(PacingTest, FastForwardSpeed)
{
    // The environment wins if it is a whole number text from 1 to 16, rounded to a tenth: 2.25
    // becomes 2.3. Both 0 and "max", in small or capital letters, give -1. Text such as "2x" and
    // values out of range fall back to the preference. The preference has a narrower range, 1 to
    // 5, so 7 becomes 5 and 0.5 becomes 1, while an infinite one becomes 4.
    const struct {
        const char* env;
        double preference;
        double want;
    } cases[] = {
        {"2.25", 4.0, 2.3}, {"17", 3.0, 3.0}, {"0", 4.0, -1.0}, {"max", 4.0, -1.0},
        {"2x", 3.0, 3.0},   {"16", 3.0, 16.0}, {"MAX", 4.0, -1.0}, {"1", 3.0, 1.0}, {"0.9", 3.0, 3.0}, {nullptr, 7.0, 5.0}, {nullptr, 0.5, 1.0}, {nullptr, std::numeric_limits<double>::infinity(), 4.0},
    };
    for (const auto& c : cases) {
        if (c.env) setenv("PSX_FAST_FORWARD_SPEED", c.env, 1);
        else unsetenv("PSX_FAST_FORWARD_SPEED");
        set_present(&LumivaneV4::SessionConfig::fast_forward_speed, c.preference);
        EXPECT_DOUBLE_EQ(manual_fast_forward_multiplier(), c.want) << (c.env ? c.env : "preference");
    }
}

TEST_F(PacingTest, SleepBeforeDeadlineLeavesOneMillisecond)
{
    // At this rate a tick is a microsecond. The time left is cut to whole milliseconds and one is
    // taken off, so 1999 ticks give 0, 2000 give 1 and 16700 give 16 - 1 = 15. The last argument
    // limits the time: 5000 ticks are 5 ms and leave 4. A frequency of 0 gives 0.
    const uint64_t f = 1000000;  // ticks per second
    EXPECT_EQ(frame_pacing_sleep_ms(100, 100, f, 1u << 30), 0u);
    EXPECT_EQ(frame_pacing_sleep_ms(0, 1999, f, 1u << 30), 0u);
    EXPECT_EQ(frame_pacing_sleep_ms(0, 2000, f, 1u << 30), 1u);
    EXPECT_EQ(frame_pacing_sleep_ms(0, 16700, f, 1u << 30), 15u);
    EXPECT_EQ(frame_pacing_sleep_ms(0, 16700, f, 5000), 4u);
    EXPECT_EQ(frame_pacing_sleep_ms(0, 16700, 0, 5000), 0u);
    // A deadline already passed sleeps not at all; the time left is counted from now.
    EXPECT_EQ(frame_pacing_sleep_ms(5000, 100, f, 1u << 30), 0u);
    EXPECT_EQ(frame_pacing_sleep_ms(1000000, 1016700, f, 1u << 30), 15u);
}

TEST_F(PacingTest, AudioSyncTarget)
{
    EXPECT_EQ(psx_audio_sync_target(180), 180u);
    // The switch is stored as 0 or 1, so 5 reads back as 1. While it is on, a target of 180
    // becomes 80; while it is off, the value passed comes back unchanged.
    psx_audio_sync_set_enabled(5);
    EXPECT_EQ(psx_audio_sync_enabled(), 1);
    EXPECT_EQ(psx_audio_sync_target(180), 80u);
    psx_audio_sync_set_enabled(0);
    EXPECT_EQ(psx_audio_sync_enabled(), 0);
    EXPECT_EQ(psx_audio_sync_target(180), 180u);
    psx_audio_sync_set_enabled(1);
    EXPECT_EQ(psx_audio_sync_enabled(), 1);
    // The switch outlives the test, so it is left off for the ones that follow.
    psx_audio_sync_set_enabled(0);
}

TEST_F(PacingTest, DisplayTimingJson)
{
    // The periods say 50 Hz while the video standard is still NTSC. The text therefore shows
    // guest_hz from the standard, 59.94, beside pacer_hz from the period, 1000 / 20 = 50.
    g_guest_frame_period_ms = g_frame_period_ms = 20.0;
    g_host_refresh_hz = 60.0;
    char buf[1024];
    psx_display_timing_json(buf, sizeof buf);
    std::string j = buf;
    // Searching backwards from position 0 can match at the start alone, so this checks how the
    // text begins and leaves the rest free.
    EXPECT_EQ(j.rfind("\"pal\":0,\"guest_hz\":59.940000,\"pacer_hz\":50.000000,\"host_hz\":60.000,"
                      "\"vsync_requested\":1,\"swap_requested\":1,\"vsync_owns_clock\":0,",
                      0),
              0u)
        << j;
    // The OpenGL swap gaps, none measured in a run without swap timing.
    std::string gaps = "\"swaps\":{\"measured\":0,\"gap_ms\":[0";
    // The text above already holds the first zero, so 63 more make the 64 entries.
    for (int i = 1; i < 64; ++i) gaps += ",0";
    EXPECT_NE(j.find("\"fast_forward_target\":4.0,\"fast_forward_toggle_mode\":0," + gaps + "]}"), std::string::npos)
        << j;
    // The flag is shared with the rest of the program, so its old value is put back after both
    // states have been tried.
    const bool was_fast = s_presentation_fast_forward;
    for (bool fast : {false, true}) {
        s_presentation_fast_forward = fast;
        psx_display_timing_json(buf, sizeof buf);
        EXPECT_NE(std::string(buf).find(fast ? "\"vsync_owns_clock\":0,\"fast_forward\":1,"
                                             : "\"vsync_owns_clock\":0,\"fast_forward\":0,"),
                  std::string::npos)
            << buf;
    }
    s_presentation_fast_forward = was_fast;
    // A PAL guest's own rate; the high-quality SPU's figures as it reports them.
    ASSERT_EQ(psx_video_timing_set_pal(1), 1);
    // After a reset the figures have known values: a gain of 1 and zeros for the others.
    spu_shadow_reset();
    psx_display_timing_json(buf, sizeof buf);
    // NTSC comes back as soon as the text is in the buffer; the checks below read the buffer
    // alone.
    psx_video_timing_set_pal(0);
    EXPECT_EQ(std::string(buf).rfind("\"pal\":1,\"guest_hz\":50.000000,", 0), 0u) << buf;
    EXPECT_NE(std::string(buf).find("\"spu_hq_reverts\":0,\"spu_hq_correlation\":0.000000,"
                                    "\"spu_hq_level_ratio\":0.000000,\"spu_hq_gain\":1.000000,"),
              std::string::npos)
        << buf;
    // A one-byte buffer gets an empty text and the whole length; no buffer or no room gives 0.
    char one[1] = {'x'};
    // As with snprintf, the result is the length of the whole text, not of the part that fitted,
    // so a caller can tell that its buffer was too small.
    EXPECT_EQ(psx_display_timing_json(one, 1), int(j.size()));
    EXPECT_EQ(one[0], '\0');
    EXPECT_EQ(psx_display_timing_json(buf, 0), 0);
    EXPECT_EQ(psx_display_timing_json(nullptr, 64), 0);
}

// The renderer's frame blending takes the configuration's switch, the panel's
// rate and the guest's (59.94 Hz while the guest's period is unknown).
TEST_F(PacingTest, InterpolationHandsTheRatesToTheRenderer)
{
    const struct {
        bool on;
        double guest_period_ms;
        int32_t enabled;
    } cases[] = {{true, 20.0, 1}, {false, 20.0, 0}, {true, 0.0, 1}};
    g_host_refresh_hz = 120.0;
    // With no rate of its own chosen (0), the target is the panel's rate, 120. With blending off
    // the target is 0, though the panel's rate is still passed on.
    set_present(&LumivaneV4::SessionConfig::frame_interpolation_fps, int32_t(0));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.guest_period_ms);
        set_present(&LumivaneV4::SessionConfig::frame_interpolation, c.on);
        g_guest_frame_period_ms = c.guest_period_ms;
        ::testing::internal::CaptureStdout();
        present_gl_interpolation_apply();
        ::testing::internal::GetCapturedStdout();
        // Starts at -1, which is neither expected answer, so a value that was never written fails
        // the check.
        int32_t enabled = -1;
        double host = 0, target = 0;
        gl_renderer_interpolation_diag(&enabled, nullptr, nullptr, &host, &target, nullptr);
        EXPECT_EQ(enabled, c.enabled) << c.on;
        EXPECT_EQ(host, 120.0);
        EXPECT_EQ(target, c.enabled ? 120.0 : 0.0);
    }
    // The renderer keeps what it was last given, so changing the configuration is not enough; it
    // has to be applied again to turn blending off there.
    set_present(&LumivaneV4::SessionConfig::frame_interpolation, false);
    ::testing::internal::CaptureStdout();
    present_gl_interpolation_apply();
    ::testing::internal::GetCapturedStdout();
}

// With Vulkan presenting, the cadence's mode is what its next swapchain asks for.
TEST_F(PacingTest, TheCadenceReachesVulkansNextSwapchain)
{
    const int was = g_vk_active;
    // The flag is set by hand to choose the Vulkan path; the test looks at the stored request and
    // creates no swapchain.
    g_vk_active = 1;
    g_guest_frame_period_ms = g_frame_period_ms = kNtscFramePeriodMs;
    g_host_refresh_hz = 60.0;
    // Going off, on and off again checks a change in both directions, so a request that stuck at
    // one value would fail.
    for (const int32_t vsync : {0, 1, 0}) {
        set_present(&LumivaneV4::SessionConfig::vsync, vsync);
        apply_present_cadence();
        EXPECT_EQ(vkr::g_ds.present_mode_req, vsync);
    }
    g_vk_active = was;
    vkr::g_ds.present_mode_req = 1;
}

// Base for the tests that probe a panel through a window. It adds no SetUp, so each test sets the
// trust variable itself; TearDown forgets the decision, so the next test's value is read afresh.
class PanelProbeTest : public WindowTest {
protected:
    void TearDown() override
    {
        unsetenv("PSX_HOST_REFRESH_HZ");
        unsetenv("PSX_TRUST_DRIVER_VSYNC");
        host_pacing_forget_env();
        g_guest_frame_period_ms = g_frame_period_ms = kNtscFramePeriodMs;
        g_host_refresh_hz = 0;
        WindowTest::TearDown();
    }
};

// The environment's refresh figures count only as positive finite numbers;
// anything else leaves the panel's own.
TEST_F(PanelProbeTest, OnlyAPositiveFiniteNumberOverridesThePanel)
{
    setenv("PSX_TRUST_DRIVER_VSYNC", "1", 1);
    ::testing::internal::CaptureStdout();
    // With no override set, this records what the test's own panel reports. The figures are not
    // fixed here, since they depend on the display server.
    refresh_host_display_cadence(1, 1);
    const double own = g_host_refresh_hz, own_max = g_host_refresh_max_hz;
    for (const char* bad : {"inf", "-60", "abc", "0", ""}) {
        setenv("PSX_HOST_REFRESH_HZ", bad, 1);
        setenv("PSX_HOST_REFRESH_MAX_HZ", bad, 1);
        // The second argument of 1 skips the limit of one probe a second; without it the quick
        // repeats in this loop would do nothing and pass for the wrong reason.
        refresh_host_display_cadence(1, 1);
        EXPECT_EQ(g_host_refresh_hz, own) << '"' << bad << '"';
        EXPECT_EQ(g_host_refresh_max_hz, own_max) << '"' << bad << '"';
    }
    setenv("PSX_HOST_REFRESH_HZ", "75", 1);
    setenv("PSX_HOST_REFRESH_MAX_HZ", "144", 1);
    refresh_host_display_cadence(1, 1);
    // TearDown clears the other refresh variable but not this one.
    unsetenv("PSX_HOST_REFRESH_MAX_HZ");
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(g_host_refresh_hz, 75.0);
    EXPECT_EQ(g_host_refresh_max_hz, 144.0);
}

// Without forcing, a probe applies only a refresh that changed (by more than
// 0.05 Hz); a guest of unknown rate never paces to the panel.
TEST_F(PanelProbeTest, AProbeAppliesOnlyAChangedRefresh)
{
    setenv("PSX_TRUST_DRIVER_VSYNC", "1", 1);
    g_guest_frame_period_ms = g_frame_period_ms = kNtscFramePeriodMs;
    // Runs one probe at the given panel rate and returns what it printed. An empty text means that
    // nothing was applied.
    const auto probe = [](const char* hz, int force_apply) {
        setenv("PSX_HOST_REFRESH_HZ", hz, 1);
        ::testing::internal::CaptureStdout();
        refresh_host_display_cadence(force_apply, 1);
        return ::testing::internal::GetCapturedStdout();
    };
    EXPECT_EQ(probe("60", 1), "lumivane: sync-to-host-refresh: pacing to 60.0 Hz panel (16.6667 ms/frame)\n");
    EXPECT_EQ(probe("60", 0), "") << "unchanged";
    EXPECT_EQ(probe("60.04", 0), "") << "within 0.05 Hz";
    // 75 Hz differs from the 60 Hz in force, so it is applied even unforced. It is too far from
    // 59.94 Hz to pace to, so the pacer returns from the panel's 16.6667 ms to the guest's
    // 16.6834.
    EXPECT_EQ(probe("75", 0), "lumivane: host panel 75.0 Hz does not match guest cadence; keeping 59.94 Hz pacing\n");
    EXPECT_DOUBLE_EQ(g_frame_period_ms, kNtscFramePeriodMs);
    g_guest_frame_period_ms = 0;
    EXPECT_EQ(probe("60", 1), "lumivane: host panel 60.0 Hz does not match guest cadence; keeping 0.00 Hz pacing\n");
    EXPECT_EQ(g_frame_period_ms, 0.0);
}

// An unforced probe within a second of the last one on the same display does
// nothing; one on another display, one never made before, or one after a last
// probe the clock has not reached yet goes ahead. A probe records when it ran.
TEST_F(PanelProbeTest, UnforcedProbesComeAtMostOnceASecondPerDisplay)
{
    setenv("PSX_TRUST_DRIVER_VSYNC", "1", 1);
    ::testing::internal::CaptureStdout();
    // This forced probe finds the index of the window's display, which the cases below need for
    // both the same and another display.
    refresh_host_display_cadence(1, 1);
    const int32_t display = g_host_refresh_display_idx;
    ASSERT_GE(display, 0);
    const struct {
        const char* what;
        int32_t display_idx;
        // Milliseconds from the present to the last probe, negative for the past.
        int64_t last_from_now;  // INT64_MIN: never probed
        bool probes;
    } cases[] = {
        {"just probed", display, 0, false},
        {"another display", display + 1, 0, true},
        {"never probed", display, INT64_MIN, true},
        {"a last probe ahead of the clock", display, 100000, true},
        {"a probe 100 ms back", display, -100, false},
        {"a probe 1100 ms back", display, -1100, true},
    };
    // The platform clock starts with the window's video; let it pass the
    // oldest probe the cases set.
    while (platform::ticks_ms() < 1200) psx_host_sleep_ms(20);
    // The rate goes up by 1 Hz with each case, from 51 to 56, so finding it in the global proves
    // that this very probe ran.
    double hz = 50.0;
    for (const auto& c : cases) {
        hz += 1.0;
        setenv("PSX_HOST_REFRESH_HZ", std::to_string(hz).c_str(), 1);
        g_host_refresh_display_idx = c.display_idx;
        const uint64_t before = platform::ticks_ms();
        // A stored time of 0 stands for never probed. Negative offsets work through unsigned
        // wrap-around: adding uint64_t(-100) takes 100 away. That is why the clock must first have
        // passed 1100.
        g_host_refresh_last_probe_ms = c.last_from_now == INT64_MIN ? 0 : before + uint64_t(c.last_from_now);
        const uint64_t set = g_host_refresh_last_probe_ms;
        // The first argument applies whatever the probe finds; the second, 0, leaves the
        // once-a-second limit in force, which is what the cases check.
        refresh_host_display_cadence(1, 0);
        const uint64_t after = platform::ticks_ms();
        if (c.probes) {
            EXPECT_EQ(g_host_refresh_hz, hz) << c.what;
            EXPECT_EQ(g_host_refresh_display_idx, display) << c.what;
            // Since 0 means never probed, a probe made at tick 0 is recorded as 1; the bounds are
            // raised to match.
            EXPECT_GE(g_host_refresh_last_probe_ms, std::max<uint64_t>(before, 1)) << c.what;
            EXPECT_LE(g_host_refresh_last_probe_ms, std::max<uint64_t>(after, 1)) << c.what;
        } else {
            EXPECT_NE(g_host_refresh_hz, hz) << c.what;
            // A skipped probe must leave the time alone. If it moved the time on, a call every
            // frame would put off the next probe for ever.
            EXPECT_EQ(g_host_refresh_last_probe_ms, set) << c.what;
        }
    }
    ::testing::internal::GetCapturedStdout();
}

// A fresh process has probed no display yet: its first unforced probe runs,
// and finding the refresh unknown, as the pacing already has it, applies
// nothing.
TEST_F(PanelProbeTest, AFreshProcessProbesAtItsFirstFrame)
{
    // The child is a new run of the binary, so the time of the last probe and the display index
    // still have their startup values.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Everything is checked inside the child, because the parent never sees its globals. The exit
    // code is 0 if a probe time was recorded, nothing was printed and the display index is 0.
    EXPECT_EXIT(
        {
            unsetenv("PSX_HOST_REFRESH_HZ");
            setenv("PSX_TRUST_DRIVER_VSYNC", "1", 1);
            ::testing::internal::CaptureStdout();
            const uint64_t before = platform::ticks_ms();
            refresh_host_display_cadence(0, 0);
            const uint64_t after = platform::ticks_ms();
            const std::string out = ::testing::internal::GetCapturedStdout();
            const bool probed = g_host_refresh_last_probe_ms >= std::max<uint64_t>(before, 1) &&
                                g_host_refresh_last_probe_ms <= std::max<uint64_t>(after, 1);
            std::exit(probed && out.empty() && g_host_refresh_display_idx == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(PanelProbeTest, SixtyHertzPanelPacesAnNtscGuestAndLogsTheCadence)
{
    setenv("PSX_HOST_REFRESH_HZ", "60", 1);
    setenv("PSX_TRUST_DRIVER_VSYNC", "1", 1);
    host_pacing_forget_env();
    g_guest_frame_period_ms = g_frame_period_ms = kNtscFramePeriodMs;
    ::testing::internal::CaptureStdout();
    refresh_host_display_cadence(1, 1);
    log_present_cadence();
    refresh_host_display_cadence(0, 0);  // within the second: no second probe
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "lumivane: sync-to-host-refresh: pacing to 60.0 Hz panel (16.6667 ms/frame)\n"
              "lumivane: present cadence: driver vsync (60.0 Hz panel; wall-clock cap 16.6667 ms/frame)\n");
    // The pacer takes the panel's period while the guest's own stays as it was. Later probes
    // compare the panel with the guest, so overwriting the guest's period would lose its true
    // rate.
    EXPECT_DOUBLE_EQ(g_frame_period_ms, 1000.0 / 60.0);
    EXPECT_DOUBLE_EQ(g_guest_frame_period_ms, kNtscFramePeriodMs);

    // A PAL guest on the same panel keeps its own 20 ms.
    g_guest_frame_period_ms = 20.0;
    ::testing::internal::CaptureStdout();
    refresh_host_display_cadence(1, 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "lumivane: host panel 60.0 Hz does not match guest cadence; keeping 50.00 Hz pacing\n");
    // The pacer also has to leave the 16.6667 ms that the NTSC guest had put it on.
    EXPECT_DOUBLE_EQ(g_frame_period_ms, 20.0);
}

// Modes offered by the display server beside its own one (which has no
// rate), made through RandR on a private X server; the first is made current.
struct PanelMode {
    unsigned width, height, hz;
};
// Adds the modes to the first output over a connection of its own and returns false if the display
// cannot be opened, has no usable output or refuses the first mode.
bool offer_panel_modes(const std::string& display_name, const std::vector<PanelMode>& modes)
{
    Display* dpy = XOpenDisplay(display_name.c_str());
    if (!dpy) return false;
    const Window root = DefaultRootWindow(dpy);
    XRRScreenResources* res = XRRGetScreenResources(dpy, root);
    bool ok = res && res->noutput > 0;
    XRROutputInfo* out = ok ? XRRGetOutputInfo(dpy, res, res->outputs[0]) : nullptr;
    // An output without a CRTC is not being driven, so no mode could be made current on it.
    ok = ok && out && out->crtc;
    for (size_t i = 0; ok && i < modes.size(); ++i) {
        std::string name = "test" + std::to_string(i);
        XRRModeInfo info{};
        info.width = modes[i].width, info.height = modes[i].height;
        // The rate is the dot clock over the whole frame, blanking included.
        info.hTotal = modes[i].width + 160, info.vTotal = modes[i].height + 40;
        // For 1280x1024 at 60 Hz the totals are 1440 and 1064, so the clock is 1440 * 1064 * 60 =
        // 91,929,600. Dividing by the same totals gives back exactly 60, which lets the test
        // compare rates for equality.
        info.dotClock = uint64_t(info.hTotal) * info.vTotal * modes[i].hz;
        // The mode borrows the string's characters, so the name has to live until XRRCreateMode
        // has sent them.
        info.name = name.data(), info.nameLength = unsigned(name.size());
        const RRMode id = XRRCreateMode(dpy, root, &info);
        XRRAddOutputMode(dpy, res->outputs[0], id);
        // The first mode alone becomes current; the others are merely offered. If the switch
        // fails, the loop ends and the function returns false.
        if (i == 0)
            ok = XRRSetCrtcConfig(dpy, res, out->crtc, CurrentTime, 0, 0, id, RR_Rotate_0, &res->outputs[0], 1) ==
                 RRSetConfigSuccess;
    }
    // Waits until the server has handled every request, so the modes are in place before the
    // window code connects.
    XSync(dpy, False);
    if (out) XRRFreeOutputInfo(out);
    if (res) XRRFreeScreenResources(res);
    XCloseDisplay(dpy);
    return ok;
}

// The panel's refresh is its current mode's; the fastest it could go is the
// fastest mode of the same size, whatever faster modes of another width or
// height the display offers.
TEST(PanelModes, ThePanelIsTheCurrentModeAndItsFastestIsOfTheSameSize)
{
    // The text is copied because the pointer from getenv may no longer be valid once the
    // environment changes. Afterwards the pointer only tells whether the variable was set at all.
    const char* was_display = std::getenv("DISPLAY");
    const std::string restore = was_display ? was_display : "";
    {
        // The inner block ends the private display's life before DISPLAY is restored below.
        TestDisplay display("1280x1024x24");
        ASSERT_TRUE(display.real_x_server());
        // The fastest mode of the current size is 120 Hz. The 240 Hz mode differs in height alone
        // and the 200 Hz one in width alone, so comparing just one of the two would give a wrong
        // answer. 75 Hz follows 120, so taking the last match would fail as well.
        ASSERT_TRUE(offer_panel_modes(display.name(), {{1280, 1024, 60},
                                                       {1280, 1024, 120},
                                                       {1280, 1024, 75},
                                                       {1280, 960, 240},
                                                       {1024, 1024, 200}}));
        // Either override would hide what the display itself reports.
        unsetenv("PSX_HOST_REFRESH_HZ");
        unsetenv("PSX_HOST_REFRESH_MAX_HZ");
        setenv("PSX_TRUST_DRIVER_VSYNC", "1", 1);
        host_pacing_forget_env();
        g_guest_frame_period_ms = g_frame_period_ms = kNtscFramePeriodMs;
        std::string err;
        ASSERT_TRUE(platform::video_init(&err)) << err;
        sdl_window = platform::window_create("panel modes", 640, 480, false, &err);
        ASSERT_NE(sdl_window, nullptr) << err;
        g_headless = false;
        ::testing::internal::CaptureStdout();
        refresh_host_display_cadence(1, 1);
        const std::string log = ::testing::internal::GetCapturedStdout();
        // The results are copied because the clean-up below resets the globals before the checks
        // run.
        const double hz = g_host_refresh_hz, max_hz = g_host_refresh_max_hz, period = g_frame_period_ms;
        const int32_t display_idx = g_host_refresh_display_idx;
        // The window goes before the video system, and both before the X server they are connected
        // to, which ends with the block.
        platform::window_destroy(sdl_window);
        sdl_window = nullptr;
        platform::video_quit();
        unsetenv("PSX_TRUST_DRIVER_VSYNC");
        host_pacing_forget_env();
        g_guest_frame_period_ms = g_frame_period_ms = kNtscFramePeriodMs;
        g_host_refresh_hz = 0;
        EXPECT_EQ(display_idx, 0);
        EXPECT_EQ(hz, 60.0);
        EXPECT_EQ(max_hz, 120.0);
        EXPECT_DOUBLE_EQ(period, 1000.0 / 60.0) << "an NTSC guest paced to the panel";
        EXPECT_EQ(log, "lumivane: sync-to-host-refresh: pacing to 60.0 Hz panel (16.6667 ms/frame)\n");
    }
    // A variable that was not set before is removed again, not left as an empty string.
    if (was_display) setenv("DISPLAY", restore.c_str(), 1);
    else unsetenv("DISPLAY");
}

}  // namespace

namespace {

// The intervals handed to the renderer's swap function, in order. They are kept at file level
// because the recorder below is a plain function and carries no state.
std::vector<int32_t> s_swap_intervals;
int32_t record_swap_interval(int32_t interval)
{
    s_swap_intervals.push_back(interval);
    return 1;
}

// The OpenGL renderer presenting for a game window on a 50 Hz panel.
class OpenGlCadenceTest : public PanelProbeTest {
protected:
    // The base makes the window first, since the OpenGL context needs one. The renderer is then
    // installed and selected before the GPU and the context are started.
    void SetUp() override
    {
        PanelProbeTest::SetUp();
        setenv("PSX_TRUST_DRIVER_VSYNC", "1", 1);
        setenv("PSX_HOST_REFRESH_HZ", "50", 1);
        host_pacing_forget_env();
        set_present(&LumivaneV4::SessionConfig::vsync, 1);
        gpu_services_reset_defaults();
        gl_renderer_install();
        gr_set_backend(1);
        gpu_init();
        ASSERT_EQ(gl_renderer_init_context(nullptr), 1);
        // Puts the recorder in place of the real swap-interval call, so the test sees what was
        // asked for without depending on the driver.
        gl_renderer_set_swap_platform(nullptr, 0, record_swap_interval);
        g_gl_active = 1;
        psx_video_timing_set_pal(0);
        host_vblank_reset();
        // Drops intervals recorded during the set-up, so the test sees its own alone.
        s_swap_intervals.clear();
    }
    // Undoes SetUp from the end: OpenGL is marked inactive and the recorder removed before the
    // renderer shuts down, and the window goes last, in the base class.
    void TearDown() override
    {
        g_gl_active = 0;
        gl_renderer_set_swap_platform(nullptr, 0, nullptr);
        gl_renderer_shutdown();
        gr_set_backend(0);
        psx_video_timing_set_pal(0);
        PanelProbeTest::TearDown();
    }
};

// A 59.94 Hz game is too fast for a 50 Hz panel's swaps; once it switches to
// PAL the swaps are synchronised, and back to NTSC they are not.
TEST_F(OpenGlCadenceTest, PalNtscSwitchChangesTheSwapInterval)
{
    // The interval the renderer was last given after each change of standard.
    std::vector<int32_t> last;
    // Stores the newest interval and empties the record for the next step. -9 is no real interval,
    // so a step that set nothing shows up as a failure and not as a repeat of the last value.
    const auto note = [&] {
        last.push_back(s_swap_intervals.empty() ? -9 : s_swap_intervals.back());
        s_swap_intervals.clear();
    };
    ::testing::internal::CaptureStdout();
    refresh_host_display_cadence(1, 1);
    note();
    // This changes the video standard; the call after it carries the new rate into the pacing,
    // which then looks at the panel again and sets the swap interval.
    psx_video_timing_set_pal(1);
    sync_guest_cadence_to_video_standard();
    note();
    psx_video_timing_set_pal(0);
    sync_guest_cadence_to_video_standard();
    note();
    const std::string out = ::testing::internal::GetCapturedStdout();
    // 50 Hz is 83% of 59.94 Hz, below the 98% needed, so NTSC gets 0. For PAL the panel matches
    // exactly and the interval is 1.
    EXPECT_EQ(last, (std::vector<int32_t>{0, 1, 0}));
    // The three lines are matched as one text, so their order counts: first the guest's rate, then
    // the panel's match, then the cadence that follows from both.
    EXPECT_NE(out.find("lumivane: guest video standard PAL: pacing 50.00 Hz\n"
                       "lumivane: sync-to-host-refresh: pacing to 50.0 Hz panel (20.0000 ms/frame)\n"
                       "lumivane: present cadence: driver vsync (50.0 Hz panel; wall-clock cap 20.0000 ms/frame)\n"),
              std::string::npos)
        << out;
}

}  // namespace
