#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnostics/rings.h"
#include "present/osd.h"
#include "present/pacing.h"
#include "present/vblank.h"
#include "present/video_state.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/cpu/guest_scheduler.h"
#include "runtime/gpu/gpu.h"
#include "runtime/native/code_modules.h"
#include "runtime/hw/host_frame.h"
#include "runtime/hw/video_timing.h"

namespace {

std::vector<std::string>* g_log = nullptr;
int g_pad_seen = -2;

void note(const char* step)
{
    if (g_log) g_log->push_back(step);
}

HostFrameHooks recording_hooks()
{
    HostFrameHooks h{};
    h.input_route_boundary = [] { note("route"); return -1; };
    h.input_route_release_override = [] { note("release"); return 0x1234; };
    h.reports = [](uint64_t) { note("reports"); };
    h.background_services = [] { note("services"); };
    h.disc_request_poll = [] { note("disc"); return 0; };
    h.headless_menu = [] { note("menu"); };
    h.host_input = [] { note("input"); return true; };
    h.pad_sample = [](int pad, bool) { note("pads"); g_pad_seen = pad; return pad; };
    h.controller_feedback = [] { note("feedback"); };
    h.loading_and_audio = [](HostFrameLoad*) { note("loading"); };
    h.mod_frame_hooks = [] { note("mods"); };
    h.display_aspect = [] { note("aspect"); };
    h.drop_present = [](const HostFrameLoad*, bool*) { note("drop"); return false; };
    return h;
}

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
        s_frame_pacer = FramePacer{};
        host_vblank_reset();
        host_osd_reset();
        g_host_frame_hooks = recording_hooks();
    }
    void TearDown() override
    {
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
    HostFrameResult r = sdl_vblank_present_body();
    std::vector<std::string> want{"route", "release", "reports", "services", "disc", "menu", "input",
                                  "pads", "loading", "mods", "aspect"};
    EXPECT_EQ(log_, want);
    EXPECT_EQ(r.present_skipped, 1u);
    EXPECT_EQ(r.netplay_active, 0u);
    EXPECT_EQ(r.pad_override, 0x1234);
    EXPECT_EQ(g_pad_seen, 0x1234);
    EXPECT_EQ(present_ring_total(), ring);
    EXPECT_EQ(s_frame_pacer.next_deadline, 0u) << "headless frames are never paced";
    EXPECT_EQ(s_frame_count, 1u);
}

TEST_F(VblankTest, EventDrainingThatEndsTheFrameSkipsPadsAndPresent)
{
    g_host_frame_hooks.host_input = [] { note("input"); return false; };
    HostFrameResult r = sdl_vblank_present_body();
    EXPECT_EQ(r.pad_override, -1);
    EXPECT_EQ(r.present_skipped, 0u);
    EXPECT_EQ(log_.back(), "input");
    EXPECT_EQ(g_pad_seen, -2);
}

TEST_F(VblankTest, WindowedFrameIsWallPacedUnlessTheDropStepAlreadyPacedIt)
{
    g_headless = false;
    HostFrameResult r = sdl_vblank_present_body();
    EXPECT_EQ(r.present_skipped, 0u);
    EXPECT_EQ(log_.back(), "drop");
    EXPECT_NE(s_frame_pacer.next_deadline, 0u) << "a presented frame waits for its wall-clock slot";

    s_frame_pacer = FramePacer{};
    g_host_frame_hooks.drop_present = [](const HostFrameLoad*, bool* paced) {
        *paced = true;
        return false;
    };
    sdl_vblank_present_body();
    EXPECT_EQ(s_frame_pacer.next_deadline, 0u) << "a frame the fast-forward step paced is not paced twice";
}

TEST_F(VblankTest, UnavailableDiscShowsTheMessageForFiveSeconds)
{
    static uint32_t now = 1000;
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
    g_host_frame_hooks.reports = [](uint64_t) { std::fputs("reports ran", stderr); };
    EXPECT_EXIT(sdl_vblank_present_body(), ::testing::ExitedWithCode(0), "^$");
}

TEST_F(VblankTest, NtscToPalSwitchesBothPeriodsAndLogsOnce)
{
    psx_video_timing_set_pal(1);
    ::testing::internal::CaptureStdout();
    sdl_vblank_present();
    sdl_vblank_present();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "lumivane: guest video standard PAL: pacing 50.00 Hz\n");
    EXPECT_DOUBLE_EQ(g_guest_frame_period_ms, 20.0);
    EXPECT_DOUBLE_EQ(g_frame_period_ms, 20.0);

    psx_video_timing_set_pal(0);
    ::testing::internal::CaptureStdout();
    sdl_vblank_present();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "lumivane: guest video standard NTSC: pacing 59.94 Hz\n");
    EXPECT_DOUBLE_EQ(g_frame_period_ms, 1000.0 / 59.94);
}

TEST_F(VblankTest, ModOwnedRateIgnoresTheVideoStandard)
{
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
    sdl_vblank_present();
    sdl_vblank_present();
    std::string out = ::testing::internal::GetCapturedStdout();
    c.render_thread = c.frame_generation = false;
    present::configure(c);
    EXPECT_EQ(out,
              "lumivane: render thread requested but not started (needs the OpenGL backend without "
              "netplay, frame interpolation or a 24-bit display)\n"
              "lumivane: Smooth motion (frame generation) needs the render thread; off\n");
    EXPECT_EQ(s_frame_count, 2u);
}

TEST_F(VblankTest, StackProfileMarksEvery128thFrame)
{
    g_host_frame_hooks = HostFrameHooks{};
    for (int i = 0; i < 300; ++i) sdl_vblank_present_body();
    EXPECT_EQ(g_stack_prof_seq, 2u);  // frames 128 and 256
    EXPECT_EQ(g_stack_prof[1].frame, 256u);
    char buf[24576];
    int n = stack_profile_json(buf, sizeof buf);
    EXPECT_EQ(std::string(buf),
              "{\"now\":{\"f\":300,\"kb\":0},\"max_kb\":0,\"stride\":128,\"count\":2,\"samples\":["
              "{\"f\":128,\"kb\":0},{\"f\":256,\"kb\":0}]}");
    EXPECT_EQ(n, int(std::string(buf).size()));
    // A buffer too small for any sample still gets the closed array and object counted.
    char small[60];
    EXPECT_EQ(stack_profile_json(small, sizeof small),
              int(std::string("{\"now\":{\"f\":300,\"kb\":0},\"max_kb\":0,\"stride\":128,"
                              "\"count\":2,\"samples\":[]}").size()));
}

TEST_F(VblankTest, EveryVblankEdgeOfTheGuestClockRunsOneHostFrame)
{
    host_vblank_install();
    interrupts_set_cycles_since_vblank(0);
    interrupts_advance_cycles(g_psx_vblank_cycles - 1);
    EXPECT_EQ(s_frame_count, 0u);
    interrupts_advance_cycles(1);
    EXPECT_EQ(s_frame_count, 1u);
    interrupts_advance_cycles(2 * g_psx_vblank_cycles);
    EXPECT_EQ(s_frame_count, 3u) << "a late service fires every edge that is due";
    psx_host_set_vblank_present(nullptr);
    gpu_set_vblank_callback(nullptr);
}

constexpr uint32_t kLoadedPc = 0x80010000;
int g_resume_seen[2] = {-1, -1};

// The guest: its first entry resumes at a restored PC, as a state load does;
// the resumed guest looks at the flag before and after the next VBlank.
void resumed_guest(CPUState*, uint32_t pc)
{
    if (pc == kLoadedPc) psx_scheduler_resume_at(kLoadedPc + 16);
    g_resume_seen[0] = psx_scheduler_top_level_resume_active();
    sdl_vblank_present_body();
    g_resume_seen[1] = psx_scheduler_top_level_resume_active();
}
void resumed_guest_call(CPUState* cpu, uint32_t pc, uint32_t) { resumed_guest(cpu, pc); }
const BiosImageInfo kResumeImage = {0, 0, 0, 0, 0, 0x80000, 0x4242, 0, "", "RESUME", 1, 0};
const BiosBackend kResume = {&kResumeImage, resumed_guest, resumed_guest_call, nullptr, 0, nullptr, 0, nullptr};

TEST_F(VblankTest, ResumeOfARestoredStateEndsAtTheNextVblank)
{
    if (!psx_hle_scheduler_enabled()) GTEST_SKIP() << "resumes need the HLE scheduler";
    memory_init(nullptr, 0);
    psx_bios_registry_reset_for_tests();
    ASSERT_TRUE(psx_bios_register(&kResume));
    ASSERT_TRUE(psx_bios_activate(&kResume));
    CPUState cpu{};
    psx_cpu_state_init(&cpu);
    cpu.pc = kLoadedPc;
    psx_scheduler_run(&cpu);
    psx_bios_registry_reset_for_tests();
    EXPECT_EQ(g_resume_seen[0], 1);
    EXPECT_EQ(g_resume_seen[1], 0) << "every later interrupt would be delivered as a resume";
}

}  // namespace
