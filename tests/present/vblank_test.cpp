/*
 * Drives the host's per-VBlank frame step and checks the order of its steps, its pacing and its
 * effect on neighbours such as the message overlay, rewind, the OpenGL renderer and the guest
 * scheduler. VblankTest installs hooks that append their names to a log; a test compares that log,
 * or replaces single hooks to steer the frame. Much of the state involved is global, so tests set
 * it up before the frame and put it back afterwards. Checks that need a fresh process or end in an
 * exit run as death tests, and those that need a real window build on WindowTest.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "diagnostics/host_profiler.h"
#include "diagnostics/rings.h"
#include "diagnostics/latency_ring.h"
#include "platform/platform.h"
#include "present/dynres.h"
#include "present/host_interface.h"
#include "present/osd.h"
#include "present/pacing.h"
#include "present/post_load_probe.h"
#include "present/vblank.h"
#include "present/video_state.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/cpu/guest_scheduler.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_services.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "runtime/render/opengl/thread/render_ring.h"
#include "runtime/native/code_modules.h"
#include "runtime/native/fntrace.h"
#include "runtime/savestate/rewind.h"
#include "runtime/savestate/rollback_selfcheck.h"
#include "runtime/bus/state_services.h"
#include "runtime/hw/host_frame.h"
#include "runtime/hw/video_timing.h"
#include "tests/present/test_window.h"

namespace {

// The hooks capture nothing, so they reach the running test's log through this global. It is null
// outside a VblankTest, and note() then does nothing.
std::vector<std::string>* g_log = nullptr;
// The last pad word given to the pad_sample hook. -2 means the hook has not run, as distinct from
// -1, which a frame passes when there is no override.
int g_pad_seen = -2;

void note(const char* step)
{
    if (g_log) g_log->push_back(step);
}

// Builds hooks that log their step and otherwise let the frame carry on: the route boundary
// answers -1 (0 would end the process), host_input answers true, the disc poll answers 0 for a
// disc that is there, and drop_present answers false so that the present is kept.
HostFrameHooks recording_hooks()
{
    HostFrameHooks h{};
    h.input_route_boundary = [] { note("route"); return -1; };
    // A distinctive word, so a test can follow it from this hook into pad_sample and on to the
    // result's pad_override.
    h.input_route_release_override = [] { note("release"); return 0x1234; };
    h.reports = [](uint64_t) { note("reports"); };
    h.background_services = [] { note("services"); };
    h.disc_request_poll = [] { note("disc"); return 0; };
    h.headless_menu = [] { note("menu"); };
    h.host_input = [] { note("input"); return true; };
    h.frame_state_saves = [](uint64_t) { note("saves"); };
    h.pad_sample = [](int pad, bool) { note("pads"); g_pad_seen = pad; return pad; };
    h.controller_feedback = [] { note("feedback"); };
    h.loading_and_audio = [](HostFrameLoad*) { note("loading"); };
    h.mod_frame_hooks = [] { note("mods"); };
    h.display_aspect = [] { note("aspect"); };
    h.drop_present = [](const HostFrameLoad*, bool*) { note("drop"); return false; };
    return h;
}

// Puts the globals a frame reads into a known state before each test: headless, NTSC timing, an
// unused pacer, zeroed frame counting, no message on screen and the recording hooks.
class VblankTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_log = &log_;
        g_pad_seen = -2;
        g_headless = true;
        g_mod_native_vblank_rate = 0;
        psx_video_timing_set_pal(0);
        g_guest_frame_period_ms = g_frame_period_ms = kNtscFramePeriodMs;
        // A next_deadline of 0 marks a pacer that has not paced anything yet, which is how the
        // tests tell whether a frame waited.
        s_frame_pacer = FramePacer{};
        // Must follow the switch to NTSC above: the reset takes the standard as it finds it, so a
        // PAL setting left by an earlier test would otherwise show up as a switch at the first
        // VBlank.
        host_vblank_reset();
        host_osd_reset();
        g_host_frame_hooks = recording_hooks();
    }
    void TearDown() override
    {
        // log_ goes away with the fixture, so the hooks that write to it and the pointer to it are
        // both cleared here.
        g_host_frame_hooks = HostFrameHooks{};
        g_log = nullptr;
        g_headless = false;
        psx_video_timing_set_pal(0);
        g_guest_frame_period_ms = g_frame_period_ms = kNtscFramePeriodMs;
    }
    std::vector<std::string> log_;
};

TEST_F(VblankTest, HeadlessFrameRunsItsStepsInOrderAndSkipsPresentation)
{
    uint64_t ring = present_ring_total();
    // The total before the frame is also the index of the next stamp, so it serves below to fetch
    // the stamp this frame adds.
    const uint64_t stamps = host_frame_stamp_total();
    HostFrameResult r = sdl_vblank_present_body();
    // "feedback" and "drop" are missing on purpose: a headless frame gives the pads no feedback
    // unless the rumble trace is set, and it is finished before the drop step would be asked.
    std::vector<std::string> want{"route", "release", "reports", "services", "disc", "menu", "input",
                                  "saves", "pads", "loading", "mods", "aspect"};
    EXPECT_EQ(log_, want);
    EXPECT_EQ(r.present_skipped, 1u);
    EXPECT_EQ(r.netplay_active, 0u);
    EXPECT_EQ(r.pad_override, 0x1234);
    EXPECT_EQ(g_pad_seen, 0x1234);
    EXPECT_EQ(present_ring_total(), ring);
    EXPECT_EQ(s_frame_pacer.next_deadline, 0u) << "headless frames are never paced";
    EXPECT_EQ(s_frame_count, 1u);
    // value_b starts at 7 so that the 0 expected below must have been written by the call.
    uint32_t frame = 0, value_b = 7;
    ASSERT_EQ(host_frame_stamp_total(), stamps + 1);
    ASSERT_TRUE(host_frame_stamp_get(stamps, &frame, nullptr, nullptr, &value_b, nullptr, nullptr));
    EXPECT_EQ(frame, 1u);
    EXPECT_EQ(value_b, 0u);
    EXPECT_EQ(host_osd_image(nullptr, nullptr, nullptr), 0) << "no message while the disc is there";

    // Without an input route there is no override word.
    g_host_frame_hooks.input_route_release_override = nullptr;
    r = sdl_vblank_present_body();
    EXPECT_EQ(r.pad_override, -1);
    EXPECT_EQ(g_pad_seen, -1);
}

// A windowed frame counts towards the next rewind snapshot; a headless one
// (no player to rewind for) does not.
TEST_F(VblankTest, OnlyAWindowedFrameCountsTowardsTheNextRewindSnapshot)
{
    std::vector<uint8_t> bios(0x80000, 0);
    ASSERT_NE(memory_init(bios.data(), bios.size()), 0);
    // With an interval of 1 a single counted frame is enough for a snapshot, so each poll below
    // shows whether the frame just before it was counted.
    psx_rewind_set_enabled(1);
    psx_rewind_set_interval(1);
    psx_rewind_set_depth(50);
    ASSERT_EQ(psx_rewind_configure(0x4242, 0x80010000), 1);
    CPUState cpu{};
    cpu.pc = 0x80010000;
    // A poll before the first frame gives the baseline: snapshots must come from counted frames,
    // not from polling alone.
    psx_rewind_poll(&cpu, cpu.pc);
    EXPECT_EQ(psx_rewind_snap_count(), 0) << "no frame yet";
    g_headless = true;
    sdl_vblank_present();
    psx_rewind_poll(&cpu, cpu.pc);
    EXPECT_EQ(psx_rewind_snap_count(), 0) << "a headless frame";
    g_headless = false;
    sdl_vblank_present();
    psx_rewind_poll(&cpu, cpu.pc);
    EXPECT_EQ(psx_rewind_snap_count(), 1) << "a windowed frame";
    // The rewind settings outlive the test, so they are shut down and switched off before another
    // test runs windowed frames.
    psx_rewind_shutdown();
    psx_rewind_set_enabled(0);
}

// Counts pad_sample calls in the child process of the death test below. It is global because the
// hook captures nothing.
int g_pad_samples = 0;

// Each frame ends the self-check's input handling without a hold, so its
// first window opens at the 900th frame of a started game. Once its frames
// are recorded, the frame that waits for the reload samples no pads (the
// replay brings its own) and, after the present, asks for the poll that
// reloads. The self-check is set up once per process, so this runs in a fresh one.
TEST(VblankDeathTest, EachFrameAdvancesTheSelfCheckWindow)
{
    // In this style the child starts the test program anew rather than carrying on from a fork, so
    // nothing an earlier test initialised is present when the variables are set.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child can report only an exit code, so the checks after the set-up each add a bit: 20
    // would mean that those for 4 and 16 failed. Frames 1 to FIRST_WINDOW - 1 must not ask to
    // defer the present, and the next one must. The poll then takes the snapshot. With a span of
    // 4, the following four frames sample the pads once each, and a fifth must leave the count at
    // 4.
    EXPECT_EXIT(
        {
            setenv("PSX_RB_SELFCHECK", "1", 1);
            setenv("PSX_RB_SELFCHECK_SPAN", "4", 1);
            setenv("PSX_HLE_SCHEDULER", "1", 1);
            std::vector<uint8_t> bios(0x80000, 0);
            if (!memory_init(bios.data(), bios.size())) std::_Exit(2);
            CPUState cpu{};
            cpu.pc = 0x80010000;
            psx_selfcheck_init(&cpu, 0x4242, 0x80010000);
            fntrace_restore_game_started(1);
            g_headless = true;
            g_host_frame_hooks.pad_sample = [](int pad, bool) {
                ++g_pad_samples;
                return pad;
            };
            int failed = psx_selfcheck_enabled() ? 0 : 1;
            for (uint32_t frame = 1; frame < selfcheck::FIRST_WINDOW; ++frame) sdl_vblank_present();
            if (psx_selfcheck_defer_present() != 0) failed |= 2;
            sdl_vblank_present();
            if (psx_selfcheck_defer_present() != 1) failed |= 4;
            psx_selfcheck_poll(&cpu, cpu.pc);  // the snapshot
            if (psx_selfcheck_resim_active() != 1) failed |= 8;
            g_pad_samples = 0;
            for (int frame = 0; frame < 4; ++frame) sdl_vblank_present();
            if (g_pad_samples != 4 || psx_selfcheck_replay_input() != 1) failed |= 16;
            if (!(g_psx_poll_wanted & PSX_POLL_SELFCHECK)) failed |= 32;
            sdl_vblank_present();
            if (g_pad_samples != 4) failed |= 64;
            std::_Exit(failed);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(VblankTest, EventDrainingThatEndsTheFrameSkipsPadsAndPresent)
{
    // A false answer from host_input ends the frame there, so "input" stays the last log entry and
    // g_pad_seen keeps its starting -2.
    g_host_frame_hooks.host_input = [] { note("input"); return false; };
    HostFrameResult r = sdl_vblank_present_body();
    EXPECT_EQ(r.pad_override, -1);
    // The flag stays 0 although nothing was presented: it marks headless and dropped frames, not
    // one that ended early.
    EXPECT_EQ(r.present_skipped, 0u);
    EXPECT_EQ(r.netplay_active, 0u);
    EXPECT_EQ(log_.back(), "input");
    EXPECT_EQ(g_pad_seen, -2);
}

TEST_F(VblankTest, WindowedFrameIsWallPacedUnlessTheDropStepAlreadyPacedIt)
{
    g_headless = false;
    HostFrameResult r = sdl_vblank_present_body();
    EXPECT_EQ(r.present_skipped, 0u);
    EXPECT_EQ(log_.back(), "drop");
    EXPECT_EQ(std::count(log_.begin(), log_.end(), "menu"), 0) << "the headless menu is for headless runs";
    EXPECT_NE(s_frame_pacer.next_deadline, 0u) << "a presented frame waits for its wall-clock slot";

    // Cleared again, so that the deadline left by the first frame cannot be mistaken for one set
    // by the second.
    s_frame_pacer = FramePacer{};
    // The hook has two separate answers: *paced says that it has already waited for this frame,
    // and the return value says whether to drop the present. Here the frame is paced but still
    // presented.
    g_host_frame_hooks.drop_present = [](const HostFrameLoad*, bool* paced) {
        *paced = true;
        return false;
    };
    sdl_vblank_present_body();
    EXPECT_EQ(s_frame_pacer.next_deadline, 0u) << "a frame the fast-forward step paced is not paced twice";
}

// A windowed frame gives the pads their feedback (a headless one only when
// the rumble trace asks), and a latched turbo key makes it a fast-forward
// frame, never paced; a host with no hooks at all still runs its frames.
TEST_F(VblankTest, WindowedFramesFeedThePadsAndTurboIsNeverPaced)
{
    g_headless = false;
    sdl_vblank_present_body();
    EXPECT_EQ(std::count(log_.begin(), log_.end(), "feedback"), 1);
    EXPECT_FALSE(s_presentation_fast_forward);
    g_headless = true;
    // Without this the "feedback" entry of the windowed frame would still be counted, and the
    // traced headless frame would make it 2.
    log_.clear();
    setenv("PSX_RUMBLE_TRACE", "1", 1);
    sdl_vblank_present_body();
    unsetenv("PSX_RUMBLE_TRACE");
    EXPECT_EQ(std::count(log_.begin(), log_.end(), "feedback"), 1) << "headless, traced";

    g_headless = false;
    s_frame_pacer = FramePacer{};
    g_manual_turbo_latched = true;
    sdl_vblank_present_body();
    // Released before the checks, which is fine because s_presentation_fast_forward keeps what the
    // last frame decided until the next one runs.
    g_manual_turbo_latched = false;
    EXPECT_TRUE(s_presentation_fast_forward);
    EXPECT_EQ(s_frame_pacer.next_deadline, 0u) << "turbo frames are not paced";

    // Each of the loading step's three reasons makes a fast-forward frame on its own.
    static int reason = 0;
    // Raises exactly one of the three flags for reasons 1 to 3 and none for 0. reason is static so
    // that the hook can read it without a capture.
    g_host_frame_hooks.loading_and_audio = [](HostFrameLoad* load) {
        load->fmv_skip = reason == 1;
        load->turbo = reason == 2;
        load->fast_forward = reason == 3;
    };
    // The zeros in between show that the flag drops again on an ordinary frame. Without them a
    // flag stuck on after reason 1 would pass for reasons 2 and 3 as well.
    for (int r : {1, 0, 2, 0, 3, 0}) {
        reason = r;
        sdl_vblank_present_body();
        EXPECT_EQ(s_presentation_fast_forward, r != 0) << r;
    }

    // A present the drop step takes away is a skipped one.
    g_host_frame_hooks.drop_present = [](const HostFrameLoad*, bool*) { return true; };
    const uint64_t ring = present_ring_total();
    EXPECT_EQ(sdl_vblank_present_body().present_skipped, 1u);
    EXPECT_EQ(present_ring_total(), ring) << "nothing presented";

    g_host_frame_hooks = HostFrameHooks{};
    const uint64_t frames = s_frame_count;
    HostFrameResult r = sdl_vblank_present_body();
    EXPECT_EQ(s_frame_count, frames + 1);
    EXPECT_EQ(r.pad_override, -1);
    EXPECT_EQ(r.present_skipped, 0u);
}

TEST_F(VblankTest, UnavailableDiscShowsTheMessageForFiveSeconds)
{
    static uint32_t now = 1000;
    // A clock the test moves by hand. The message goes up at 1000, is still there at 5999 and is
    // gone at 6000, exactly 5000 ms after it appeared.
    host_osd_set_clock([] { return now; });
    g_host_frame_hooks.disc_request_poll = [] { return 1; };
    sdl_vblank_present_body();
    uint32_t* px = nullptr;
    int w = 0, h = 0;
    EXPECT_EQ(host_osd_image(&px, &w, &h), 1);
    EXPECT_EQ(h, 44) << "the 51 characters wrap into two lines";
    now += 4999;
    EXPECT_EQ(host_osd_image(nullptr, nullptr, nullptr), 1);
    now += 1;
    EXPECT_EQ(host_osd_image(nullptr, nullptr, nullptr), 0);
    host_osd_set_clock(nullptr);
}

TEST_F(VblankTest, CompletedInputRouteEndsTheProcessBeforeOtherFrameWork)
{
    g_host_frame_hooks.input_route_boundary = [] { return 0; };
    // The log of the child process never reaches the parent, so this hook writes to stderr, which
    // a death test can match. The pattern "^$" accepts only empty output, so the text would fail
    // the test if the reports step ran before the exit.
    g_host_frame_hooks.reports = [](uint64_t) { std::fputs("reports ran", stderr); };
    EXPECT_EXIT(sdl_vblank_present_body(), ::testing::ExitedWithCode(0), "^$");
}

TEST_F(VblankTest, NtscToPalSwitchesBothPeriodsAndLogsOnce)
{
    // There and back before the next VBlank: the standard is the same, nothing to say.
    psx_video_timing_set_pal(1);
    psx_video_timing_set_pal(0);
    ::testing::internal::CaptureStdout();
    sdl_vblank_present();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    psx_video_timing_set_pal(1);
    ::testing::internal::CaptureStdout();
    // Two frames on purpose: the first sees the switch and prints its line, the second finds
    // nothing new, so the captured text must hold the line just once.
    sdl_vblank_present();
    sdl_vblank_present();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "lumivane: guest video standard PAL: pacing 50.00 Hz\n");
    // 1000 / 50 Hz gives 20 ms, both for the guest's own period and for the one the host paces to.
    EXPECT_DOUBLE_EQ(g_guest_frame_period_ms, 20.0);
    EXPECT_DOUBLE_EQ(g_frame_period_ms, 20.0);

    psx_video_timing_set_pal(0);
    ::testing::internal::CaptureStdout();
    sdl_vblank_present();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "lumivane: guest video standard NTSC: pacing 59.94 Hz\n");
    EXPECT_DOUBLE_EQ(g_frame_period_ms, 1000.0 / 59.94);

    // A reset takes the standard as it finds it: no switch at the next VBlank.
    psx_video_timing_set_pal(1);
    host_vblank_reset();
    ::testing::internal::CaptureStdout();
    sdl_vblank_present();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    // Still the NTSC period of about 16.68 ms although the standard is now PAL: the reset only
    // notes the standard, and the periods move when a VBlank sees it change.
    EXPECT_DOUBLE_EQ(g_frame_period_ms, 1000.0 / 59.94);
}

TEST_F(VblankTest, ModOwnedRateIgnoresTheVideoStandard)
{
    // Without this flag the same change to PAL prints a line and moves the period to 20 ms, as the
    // test above shows. SetUp clears the flag again for the next test.
    g_mod_native_vblank_rate = 1;
    psx_video_timing_set_pal(1);
    ::testing::internal::CaptureStdout();
    sdl_vblank_present();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_DOUBLE_EQ(g_frame_period_ms, kNtscFramePeriodMs);
}

TEST_F(VblankTest, RenderThreadRequestIsExplainedOnceAndFramesGoOn)
{
    LumivaneV4::SessionConfig c = present::config();
    c.render_thread = c.frame_generation = true;
    present::configure(c);
    ::testing::internal::CaptureStdout();
    // No OpenGL renderer is active here, so the request cannot be met. The first frame explains
    // both refusals, and the second must add nothing.
    sdl_vblank_present();
    sdl_vblank_present();
    std::string out = ::testing::internal::GetCapturedStdout();
    // The configuration outlives the test, so both requests are withdrawn before another test runs
    // its frames.
    c.render_thread = c.frame_generation = false;
    present::configure(c);
    EXPECT_EQ(out,
              "lumivane: render thread requested but not started (needs the OpenGL backend without "
              "netplay, frame interpolation or a 24-bit display)\n"
              "lumivane: Smooth motion (frame generation) needs the render thread; off\n");
    EXPECT_EQ(s_frame_count, 2u);
}

// The OpenGL renderer on a context without a window, as the game's host uses it.
bool opengl_up()
{
    gpu_services_reset_defaults();
    gl_renderer_install();
    gr_set_backend(1);
    gpu_init();
    // The null window asks for a context without one, and 1 means success. g_gl_active is raised
    // only after that, so a failed start is not taken for a presenting renderer.
    if (gl_renderer_init_context(nullptr) != 1) return false;
    g_gl_active = 1;
    return true;
}

// Lowers g_gl_active before the renderer is closed, so that the frame code never sees a closed
// renderer as the presenting one, and then selects backend 0 again.
void opengl_down()
{
    g_gl_active = 0;
    gl_renderer_shutdown();
    gr_set_backend(0);
}

// Frames are paced on the wall clock whenever a frame period is set, except
// while the OpenGL renderer's frame blending paces its own presents.
TEST_F(VblankTest, TheWallClockPacesUnlessTheBlendOwnsTheCadence)
{
    EXPECT_EQ(present_should_wall_pace(), 1);
    g_frame_period_ms = 0.0;
    EXPECT_EQ(present_should_wall_pace(), 0) << "no period";
    g_frame_period_ms = kNtscFramePeriodMs;
    ASSERT_TRUE(opengl_up());
    EXPECT_EQ(present_should_wall_pace(), 1) << "OpenGL without blending";
    ::testing::internal::CaptureStdout();
    // The last argument turns the period back into a rate: 1000 / 16.683 ms is about 59.94 Hz. The
    // output is captured only to keep it out of the test's own.
    gl_renderer_set_interpolation(1, 0, 120.0, 120.0, 1000.0 / kNtscFramePeriodMs);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(gl_renderer_interpolation_owns_cadence(), 1);
    const int blending = present_should_wall_pace();
    // The blend stays on while the renderer is marked inactive, which shows that its hold on the
    // cadence counts only while OpenGL is presenting.
    g_gl_active = 0;
    const int blend_of_an_inactive_renderer = present_should_wall_pace();
    g_gl_active = 1;
    ::testing::internal::CaptureStdout();
    gl_renderer_set_interpolation(0, 0, 120.0, 0.0, 0.0);
    ::testing::internal::GetCapturedStdout();
    opengl_down();
    EXPECT_EQ(blending, 0) << "the blend paces itself";
    EXPECT_EQ(blend_of_an_inactive_renderer, 1);
}

// A change of video standard retunes the OpenGL frame blend when it is
// configured, and only then.
TEST_F(VblankTest, ASwitchOfStandardRetunesTheConfiguredBlend)
{
    const LumivaneV4::SessionConfig before = present::config();
    const double refresh = g_host_refresh_hz;
    // A known panel rate gives the blend a recognisable target: with frame_interpolation_fps at 0
    // the target is expected to come out as these 120 Hz.
    g_host_refresh_hz = 120.0;
    ASSERT_TRUE(opengl_up());
    // Asks the renderer itself rather than the configuration. The blend must be enabled and aimed
    // at 120 Hz, so one that is on with some other target does not count.
    const auto blend_on = [] {
        int32_t enabled = 0;
        double host = 0, target = 0;
        gl_renderer_interpolation_diag(&enabled, nullptr, nullptr, &host, &target, nullptr);
        return enabled != 0 && target == 120.0;
    };
    LumivaneV4::SessionConfig c = before;
    c.frame_interpolation = false;
    present::configure(c);
    ::testing::internal::CaptureStdout();
    // A retune needs a real change of standard, so the three cases go to PAL, NTSC and PAL again,
    // starting from the NTSC that SetUp leaves. Setting the same standard twice would test
    // nothing.
    psx_video_timing_set_pal(1);
    sdl_vblank_present();
    const bool unconfigured = blend_on();
    c.frame_interpolation = true;
    c.frame_interpolation_fps = 0;
    present::configure(c);
    g_gl_active = 0;
    psx_video_timing_set_pal(0);
    sdl_vblank_present();
    const bool inactive = blend_on();
    g_gl_active = 1;
    psx_video_timing_set_pal(1);
    sdl_vblank_present();
    const bool configured = blend_on();
    // The last case leaves the blend on, so it is switched off while the renderer still exists.
    gl_renderer_set_interpolation(0, 0, 120.0, 0.0, 0.0);
    ::testing::internal::GetCapturedStdout();
    opengl_down();
    present::configure(before);
    g_host_refresh_hz = refresh;
    EXPECT_FALSE(unconfigured);
    EXPECT_FALSE(inactive) << "the OpenGL renderer is not the one presenting";
    EXPECT_TRUE(configured);
}

// After a state load the probe's line for each VBlank says whether the frame
// was a turbo one and whether it reached the present.
TEST_F(VblankTest, ThePostLoadProbeSeesTurboAndThePresent)
{
    setenv("PSX_POST_LOAD_PROBE", "1", 1);
    post_load_probe_reset();
    ::testing::internal::CaptureStderr();
    post_load_probe_arm();
    g_host_frame_hooks.loading_and_audio = [](HostFrameLoad* load) { load->turbo = true; };
    sdl_vblank_present_body();  // headless: never presented
    // With the hook gone no loading flag is raised, so the lines of the next two frames must say
    // turbo=0.
    g_host_frame_hooks.loading_and_audio = nullptr;
    g_headless = false;
    sdl_vblank_present_body();
    // A frame whose late input sample fails does not reach the present.
    const LumivaneV4::SessionConfig before = present::config();
    LumivaneV4::SessionConfig c = before;
    // Turns on the late input sample, so that the resample_input hook below is asked. Its false
    // answer stops the frame short of the present and gives the third line, turbo=0 reached=0.
    c.low_latency_input = true;
    present::configure(c);
    g_host_frame_hooks.resample_input = [](int) { return false; };
    sdl_vblank_present_body();
    present::configure(before);
    const std::string err = ::testing::internal::GetCapturedStderr();
    post_load_probe_reset();
    unsetenv("PSX_POST_LOAD_PROBE");
    // Each later search starts from the match before it, so the three lines must come in the order
    // of the frames: headless with turbo, windowed, then the failed sample. A missing line makes
    // the searches after it fail too.
    const size_t first = err.find(" turbo=1 reached=0 ");
    EXPECT_NE(first, std::string::npos) << err;
    const size_t second = err.find(" turbo=0 reached=1 ", first);
    EXPECT_NE(second, std::string::npos) << err;
    EXPECT_NE(err.find(" turbo=0 reached=0 ", second), std::string::npos) << err;
}

// The dynamic resolution controller is fed once per VBlank, only while it is
// on and the OpenGL renderer presents.
TEST_F(VblankTest, DynamicResolutionIsFedOnlyWhenOnWithOpenGl)
{
    const DynresState saved = g_dynres;
    // Only an on value of 1 together with OpenGL feeds the controller. The case with 2 guards
    // against a plain truth test of the field, which would let it through.
    struct Case {
        int on, gl;
        bool fed;
    } cases[] = {{1, 1, true}, {0, 1, false}, {2, 1, false}, {1, 0, false}};
    for (const Case& c : cases) {
        g_dynres.on = c.on;
        // prev_now serves as the trace of a feed: it is zeroed before each frame and must be
        // nonzero afterwards only if the controller was called.
        g_dynres.prev_now = 0;
        // The flag is raised for this one frame with no renderer behind it; the frame is headless,
        // and the flag is lowered again before the check.
        g_gl_active = c.gl;
        sdl_vblank_present();
        g_gl_active = 0;
        EXPECT_EQ(g_dynres.prev_now != 0, c.fed) << c.on << " " << c.gl;
    }
    g_dynres = saved;
}

// With the OpenGL renderer the render thread starts at the first frame
// boundary, with the present thread and frame generation as configured, and
// says so once.
TEST_F(VblankTest, RenderThreadStartsOnceWithTheOpenGlRenderer)
{
    const LumivaneV4::SessionConfig before = present::config();
    LumivaneV4::SessionConfig c = before;
    c.render_thread = c.frame_generation = true;
    c.present_thread = false;
    c.render_thread_frames = 2;
    c.frame_generation_method = 1;
    present::configure(c);
    ::testing::internal::CaptureStdout();
    sdl_vblank_present();  // without OpenGL: refused
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(opengl_up());
    host_vblank_reset();  // a new session tries again
    static int swap_intervals = 0;
    // A static keeps its value when the tests are repeated within one process, so the count is set
    // back here on each run.
    swap_intervals = 0;
    gl_renderer_set_swap_platform(nullptr, 0, [](int32_t) {
        ++swap_intervals;
        return 1;
    });
    // Frame generation takes the panel's rate at each frame.
    const double was_hz = g_host_refresh_hz;
    // An unusual rate, so that finding 143.0 in the JSON below shows it was taken from
    // g_host_refresh_hz and is no default.
    g_host_refresh_hz = 143.0;
    ::testing::internal::CaptureStdout();
    sdl_vblank_present();
    // The state is copied while the render thread is running, because the clean-up further down
    // stops the thread before the checks are made.
    const int intervals = swap_intervals;
    const bool active = gl_renderer_render_thread_active() != 0;
    const bool present_thread = gl_renderer_present_thread_active() != 0;
    const bool generating = gl_renderer_frame_generation() != 0;
    const int method = gl_renderer_frame_generation_method();
    char fg_json[8192];
    gl_renderer_frame_gen_json(fg_json, int32_t(sizeof fg_json));
    RtStats ring_before{}, ring_after{};
    // The counts are taken around the second frame alone, when the thread is already up, so the
    // difference must be exactly one submitted frame.
    rt_get_stats(&ring_before);
    sdl_vblank_present();
    rt_get_stats(&ring_after);
    g_host_refresh_hz = was_hz;
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Order matters here: frame generation needs the render thread, and that thread uses the swap
    // callback and the renderer, so each is taken away only after what depends on it.
    gl_renderer_set_frame_generation(0);
    gl_renderer_render_thread_stop();
    gl_renderer_set_swap_platform(nullptr, 0, nullptr);
    opengl_down();
    present::configure(before);
    EXPECT_TRUE(active);
    EXPECT_GE(intervals, 1) << "the render thread is given the swap interval";
    EXPECT_FALSE(present_thread) << "not asked for";
    EXPECT_TRUE(generating);
    EXPECT_EQ(method, 1);
    EXPECT_NE(std::string(fg_json).find("\"refresh_hz\":143.0,"), std::string::npos) << fg_json;
    EXPECT_EQ(ring_after.frames_submitted, ring_before.frames_submitted + 1) << "each frame ends a render-thread frame";
    EXPECT_NE(out.find("lumivane: render thread on (OpenGL, 2 frame(s) in flight)\n"), std::string::npos) << out;
    // Equal first and last positions mean a single occurrence. Both would also be equal, as npos,
    // if the text were missing, which the check before this one rules out.
    EXPECT_EQ(out.find("render thread on"), out.rfind("render thread on")) << "said once";
    EXPECT_NE(out.find("Smooth motion (frame generation) on"), std::string::npos) << out;
    EXPECT_EQ(out.find("not started"), std::string::npos) << out;
}

// Each frame, headless too, starts a latency record, lets the mod's
// controller source be sampled anew and counts down the disc's boost after a
// state load.
TEST_F(VblankTest, EachFrameStartsALatencyRecordAFreshModSampleAndABoostStep)
{
    static uint32_t samples = 0;
    samples = 0;
    ASSERT_EQ(psx_mod_set_controller_source(0, [](PSXModControllerState* s) {
                  ++samples;
                  *s = {28, 0xFFFF, 128, 128, 128, 128, 1};
                  return 1;
              }),
              1);
    PSXModControllerState out{};
    // The second call within the same frame must be answered from the first, without asking the
    // source again. Only the start of a new frame makes the source be called once more.
    mod_controller_source_sample(0, &out, nullptr);
    mod_controller_source_sample(0, &out, nullptr);
    ASSERT_EQ(samples, 1u) << "once a frame";
    cdrom_accelerate_after_savestate();
    // Read back rather than written down as a number, so the test holds for any length of the
    // boost as long as it is above 0.
    const int32_t boost = cdrom_savestate_boost_vblanks_remaining();
    ASSERT_GT(boost, 0);
    const uint64_t head = latency_ring_mark(-1);  // the records begun so far
    sdl_vblank_present_body();
    EXPECT_EQ(latency_ring_mark(-1), head + 1);
    EXPECT_EQ(cdrom_savestate_boost_vblanks_remaining(), boost - 1);
    mod_controller_source_sample(0, &out, nullptr);
    EXPECT_EQ(samples, 2u) << "sampled anew in the new frame";
    // The source and the boost both outlive the test, so the source is removed here and the boost
    // is stepped down to 0 below.
    mod_controller_source_reset();
    while (cdrom_savestate_boost_vblanks_remaining() > 0) cdrom_savestate_boost_vblank();
}

// Adds to WindowTest the clean-up of the refresh and pacing globals that a windowed frame changes.
// The base class goes last, since it destroys the window and closes the video layer.
class VblankWindowTest : public WindowTest {
protected:
    void TearDown() override
    {
        unsetenv("PSX_HOST_REFRESH_HZ");
        unsetenv("PSX_TRUST_DRIVER_VSYNC");
        // Comes after the variables are unset, so that pacing values read afresh no longer pick
        // them up.
        host_pacing_forget_env();
        g_host_frame_hooks = HostFrameHooks{};
        g_guest_frame_period_ms = g_frame_period_ms = kNtscFramePeriodMs;
        g_host_refresh_hz = 0;
        g_host_refresh_last_probe_ms = 0;
        WindowTest::TearDown();
    }
};

// A windowed frame probes the panel, unforced: at most once a second, and a
// refresh it finds unchanged is not applied again.
TEST_F(VblankWindowTest, AWindowedFrameProbesThePanelUnforced)
{
    setenv("PSX_TRUST_DRIVER_VSYNC", "1", 1);
    host_pacing_forget_env();
    g_host_frame_hooks = HostFrameHooks{};
    g_guest_frame_period_ms = g_frame_period_ms = kNtscFramePeriodMs;
    g_host_refresh_hz = 0;
    // A last probe time of 0 lets the next frame probe at once. The test writes 0 again whenever
    // it wants another probe without waiting out the second.
    g_host_refresh_last_probe_ms = 0;
    host_vblank_reset();
    // Runs one frame with the panel reported at hz and returns what it printed. The pacer is
    // cleared so that no deadline carries over from the frame before.
    const auto frame = [](const char* hz) {
        setenv("PSX_HOST_REFRESH_HZ", hz, 1);
        s_frame_pacer = FramePacer{};
        ::testing::internal::CaptureStdout();
        sdl_vblank_present_body();
        return ::testing::internal::GetCapturedStdout();
    };
    EXPECT_NE(frame("60").find("lumivane: sync-to-host-refresh: pacing to 60.0 Hz panel"), std::string::npos);
    EXPECT_EQ(g_host_refresh_hz, 60.0);
    g_host_refresh_last_probe_ms = platform::ticks_ms();  // however long the first frame took on a loaded machine
    // 75 Hz is offered but must be ignored, because the last probe is less than a second old. The
    // same rate is taken up at the end, once the probe time is back at 0.
    frame("75");
    EXPECT_EQ(g_host_refresh_hz, 60.0) << "within the second: not probed again";
    g_host_refresh_last_probe_ms = 0;
    EXPECT_EQ(frame("60").find("sync-to-host-refresh"), std::string::npos) << "probed, unchanged: not applied";
    g_host_refresh_last_probe_ms = 0;
    frame("75");
    EXPECT_EQ(g_host_refresh_hz, 75.0);
}

// The render thread started at a frame brings up the present thread only
// when asked to (it needs a window of its own to present into).
TEST_F(VblankWindowTest, TheRenderThreadTakesThePresentThreadAsAsked)
{
    const LumivaneV4::SessionConfig before = present::config();
    std::string err;
    // A second window, apart from the fixture's sdl_window, for the OpenGL renderer to present
    // into. The fixture does not know it, so the test destroys it itself.
    platform::Window* gl_window = platform::window_create("vblank gl", 320, 240, false, &err, true);
    ASSERT_NE(gl_window, nullptr) << err;
    gpu_services_reset_defaults();
    gl_renderer_install();
    gr_set_backend(1);
    gpu_init();
    ASSERT_EQ(gl_renderer_init_context(gl_window), 1);
    g_gl_active = 1;
    g_headless = true;  // the frame's own present is not looked at here
    // Indexed by the bool asked: [0] is the run without the present thread, [1] the run with it.
    // -1 would show that a run never stored its answer.
    int32_t active[2] = {-1, -1};
    // The run without the request comes first, so a present thread left over from the other run
    // cannot be mistaken for one started here.
    for (const bool asked : {false, true}) {
        LumivaneV4::SessionConfig c = before;
        c.render_thread = true;
        c.render_thread_frames = 2;
        c.frame_generation = false;
        c.present_thread = asked;
        c.present_thread_slots = 2;
        present::configure(c);
        // Makes each turn count as a new session. The request is looked at once per session, so
        // without the reset the second turn would not start the render thread again.
        host_vblank_reset();
        ::testing::internal::CaptureStdout();
        sdl_vblank_present();
        ::testing::internal::GetCapturedStdout();
        active[asked] = gl_renderer_present_thread_active();
        gl_renderer_render_thread_stop();
    }
    gl_renderer_set_present_thread(0, 2);
    g_headless = false;
    g_gl_active = 0;
    // The renderer is closed before the window its context was made for is destroyed.
    gl_renderer_shutdown();
    gr_set_backend(0);
    platform::window_destroy(gl_window);
    present::configure(before);
    EXPECT_EQ(active[0], 0) << "not asked for";
    EXPECT_EQ(active[1], 1) << "asked for";
}

// A fresh process, before any reset, looks at the render thread request at
// its first frame.
TEST(VblankDeathTest, AFreshProcessTriesTheRenderThreadAtItsFirstFrame)
{
    // The child starts anew and calls no host_vblank_reset, so this checks the value the once-only
    // state begins with, not the one a reset gives it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            LumivaneV4::SessionConfig c = present::config();
            c.render_thread = true;
            present::configure(c);
            g_headless = true;
            ::testing::internal::CaptureStdout();
            sdl_vblank_present();
            const std::string out = ::testing::internal::GetCapturedStdout();
            std::exit(out.find("render thread requested but not started") != std::string::npos ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(VblankTest, StackProfileMarksEvery128thFrame)
{
    g_host_frame_hooks = HostFrameHooks{};
    // 300 frames pass the stride of 128 twice, at 128 and 256; the next mark would fall on 384.
    for (int i = 0; i < 300; ++i) sdl_vblank_present_body();
    EXPECT_EQ(g_stack_prof_seq, 2u);  // frames 128 and 256
    EXPECT_EQ(g_stack_prof[1].frame, 256u);
    char buf[24576];
    int n = stack_profile_json(buf, sizeof buf);
    EXPECT_EQ(std::string(buf),
              "{\"now\":{\"f\":300,\"kb\":0},\"max_kb\":0,\"stride\":128,\"count\":2,\"samples\":["
              "{\"f\":128,\"kb\":0},{\"f\":256,\"kb\":0}]}");
    // The return value is the length of the text without its terminating zero.
    EXPECT_EQ(n, int(std::string(buf).size()));
    // A buffer too small for any sample still gets the closed array and object counted.
    char small[60];
    // The fixed text with an empty sample list is 71 characters long, more than small can hold.
    // The result still counts them all, as snprintf does, so it is the length of the text and not
    // the number of bytes stored.
    EXPECT_EQ(stack_profile_json(small, sizeof small),
              int(std::string("{\"now\":{\"f\":300,\"kb\":0},\"max_kb\":0,\"stride\":128,"
                              "\"count\":2,\"samples\":[]}").size()));
    // A reset starts the frame count, the samples and the fast-forward flag afresh.
    s_presentation_fast_forward = true;
    host_vblank_reset();
    EXPECT_EQ(s_frame_count, 0u);
    EXPECT_EQ(g_stack_prof_seq, 0u);
    EXPECT_FALSE(s_presentation_fast_forward);
}

TEST_F(VblankTest, EveryVblankEdgeOfTheGuestClockRunsOneHostFrame)
{
    host_vblank_install();
    // Starts the guest clock right at an edge, so the next one is due after exactly
    // g_psx_vblank_cycles: one cycle less must give no frame, and the one after it the first.
    interrupts_set_cycles_since_vblank(0);
    interrupts_advance_cycles(g_psx_vblank_cycles - 1);
    EXPECT_EQ(s_frame_count, 0u);
    interrupts_advance_cycles(1);
    EXPECT_EQ(s_frame_count, 1u);
    // Two whole periods in one step hold two edges, so the count goes from 1 to 3 and not to 2.
    interrupts_advance_cycles(2 * g_psx_vblank_cycles);
    EXPECT_EQ(s_frame_count, 3u) << "a late service fires every edge that is due";
    // Both callbacks are taken out again, so that guest cycles advanced by a later test do not run
    // host frames.
    psx_host_set_vblank_present(nullptr);
    gpu_set_vblank_callback(nullptr);
}

constexpr uint32_t kLoadedPc = 0x80010000;
// The resume flag as the guest saw it, before the VBlank in [0] and after it in [1]. -1 means the
// guest never got that far.
int g_resume_seen[2] = {-1, -1};

// The guest: its first entry resumes at a restored PC, as a state load does;
// the resumed guest looks at the flag before and after the next VBlank.
void resumed_guest(CPUState*, uint32_t pc)
{
    // The restored PC lies 16 bytes further on, so the second entry fails this test and goes on to
    // read the flag instead of resuming again without end.
    if (pc == kLoadedPc) psx_scheduler_resume_at(kLoadedPc + 16);
    g_resume_seen[0] = psx_scheduler_top_level_resume_active();
    sdl_vblank_present_body();
    g_resume_seen[1] = psx_scheduler_top_level_resume_active();
}
void resumed_guest_call(CPUState* cpu, uint32_t pc, uint32_t) { resumed_guest(cpu, pc); }
const BiosImageInfo kResumeImage = {0, 0, 0, 0, 0, 0x80000, 0x4242, 0, "", "RESUME", 1, 0};
// Both entry functions lead to resumed_guest, so the same guest code runs whichever of them is
// used.
const BiosBackend kResume = {&kResumeImage, resumed_guest, resumed_guest_call, nullptr, 0, nullptr, 0, nullptr};

TEST_F(VblankTest, ResumeOfARestoredStateEndsAtTheNextVblank)
{
    if (!psx_hle_scheduler_enabled()) GTEST_SKIP() << "resumes need the HLE scheduler";
    memory_init(nullptr, 0);
    // The registry is emptied before and after the test, so that kResume is the only backend
    // during it and does not stay behind for others.
    psx_bios_registry_reset_for_tests();
    ASSERT_TRUE(psx_bios_register(&kResume));
    ASSERT_TRUE(psx_bios_activate(&kResume));
    CPUState cpu{};
    psx_cpu_state_init(&cpu);
    cpu.pc = kLoadedPc;
    // Enters the guest at kLoadedPc, which resumes at kLoadedPc + 16; there one host frame runs
    // between the two readings checked below.
    psx_scheduler_run(&cpu);
    psx_bios_registry_reset_for_tests();
    EXPECT_EQ(g_resume_seen[0], 1);
    EXPECT_EQ(g_resume_seen[1], 0) << "every later interrupt would be delivered as a resume";
}

}  // namespace
