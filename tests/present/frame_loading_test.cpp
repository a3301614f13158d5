// Which presents a fast frame drops and how it is paced: fast-forward at
// "max" and at 2.5x, turbo loading with and without a wall multiplier; and
// the load transition history.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <unistd.h>
#include <functional>
#include <tuple>
#include <string>
#include <vector>

#include "diagnostics/rings.h"
#include "diagnostics/latency_ring.h"
#include "present/fast_loading.h"
#include "present/frame_loading.h"
#include "present/osd.h"
#include "present/mod_hooks.h"
#include "present/pacing.h"
#include "runtime/bus/memory.h"
#include "runtime/devices/audio_out/audio_output.h"
#include "runtime/devices/cdrom/cdrom_state.h"
#include "runtime/devices/mdec/mdec.h"
#include "runtime/devices/spu/audio_trace.h"
#include "runtime/devices/spu/spu.h"
#include "runtime/gpu/gpu.h"
#include "present/video_state.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "runtime/gpu/gpu_services.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/hle/bios_hle.h"
#include "runtime/hw/clock.h"
#include "runtime/native/module_registry.h"
#include "runtime/savestate/input_route_session.h"
#include "runtime/savestate/rollback_selfcheck.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/native/fntrace.h"
#include "platform/platform.h"
#include "platform/platform_audio.h"
#include "tests/devices_sio/sio_fixture.h"

namespace {

class FrameLoading : public testing::Test {
protected:
    void SetUp() override
    {
        frame_loading_reset();
        fast_loading_session_reset();
    }
    void TearDown() override
    {
        unsetenv("PSX_FAST_FORWARD_SPEED");
        host_osd_reset();  // a press shows its message; no later test should find it on screen
        frame_loading_reset();
        fast_loading_session_reset();
    }
    // Which of n frames are presented, as a string of 'P' and '.'.
    std::string run(int n, const HostFrameLoad& load, int* paced = nullptr)
    {
        std::string out;
        for (int i = 0; i < n; ++i) {
            bool already = false;
            out += frame_drop_present(&load, &already) ? '.' : 'P';
            if (paced) *paced += already;
        }
        return out;
    }
};

TEST_F(FrameLoading, FastForwardPresentsOneFrameInItsDivisor)
{
    setenv("PSX_FAST_FORWARD_SPEED", "max", 1);
    g_fast_forward_held = true;
    s_presentation_fast_forward = false;
    int paced = 0;
    EXPECT_EQ(run(8, HostFrameLoad{}, &paced), "...P...P");
    EXPECT_EQ(paced, 0) << "max is not paced";
    EXPECT_TRUE(s_presentation_fast_forward) << "the presentation knows it runs fast";
    s_presentation_fast_forward = false;

    setenv("PSX_FAST_FORWARD_SPEED", "2.5", 1);
    g_fast_forward_held = false;
    run(1, HostFrameLoad{});
    g_fast_forward_held = true;
    paced = 0;
    EXPECT_EQ(run(6, HostFrameLoad{}, &paced), "..P..P");
    EXPECT_EQ(paced, 6);
}

// A fast frame that waits for its slot moves the pacer's deadline and marks the
// latency ring's paced point.
bool paced_and_marked(const std::function<void()>& one_frame)
{
    s_frame_pacer = FramePacer{};
    latency_ring_reset();
    latency_ring_frame_begin();
    one_frame();
    char json[512];
    latency_ring_dump_json(json, sizeof json, 1);
    const bool marked = std::string(json).find("\"paced\":-1.0") == std::string::npos;
    return s_frame_pacer.next_deadline != 0 && marked;
}

// Fast-forward at 1x still waits for each frame's slot and presents every frame;
// a press starts its count afresh; the shortest frame period still paces.
TEST_F(FrameLoading, FastForwardAtOneTimesAndAfterARelease)
{
    const FramePacer pacer = s_frame_pacer;
    g_fast_forward_held = true;
    setenv("PSX_FAST_FORWARD_SPEED", "1", 1);
    int paced = 0;
    EXPECT_EQ(run(3, HostFrameLoad{}, &paced), "PPP");
    EXPECT_EQ(paced, 3);
    EXPECT_TRUE(paced_and_marked([&] { run(1, HostFrameLoad{}); }));

    setenv("PSX_FAST_FORWARD_SPEED", "2", 1);
    const double period = g_frame_period_ms;
    g_frame_period_ms = 1.0;
    paced = 0;
    run(2, HostFrameLoad{}, &paced);
    EXPECT_EQ(paced, 2) << "a 1 ms frame period";
    g_frame_period_ms = period;

    setenv("PSX_FAST_FORWARD_SPEED", "max", 1);
    g_fast_forward_held = false;
    run(1, HostFrameLoad{});
    g_fast_forward_held = true;
    EXPECT_EQ(run(2, HostFrameLoad{}), "..");
    g_fast_forward_held = false;
    EXPECT_EQ(run(1, HostFrameLoad{}), "P");
    g_fast_forward_held = true;
    EXPECT_EQ(run(4, HostFrameLoad{}), "...P") << "the count starts again with the press";

    HostFrameLoad turbo{};
    turbo.turbo = true;
    g_fast_forward_held = false;
    g_turbo_load_wall_multiplier = 2;
    EXPECT_TRUE(paced_and_marked([&] { run(1, turbo); }));
    s_frame_pacer = pacer;
}

// The message image now, and the one a message of this text gives.
std::vector<uint32_t> osd_now()
{
    uint32_t* px = nullptr;
    int w = 0, h = 0;
    if (host_osd_image(&px, &w, &h) != 1) return {};
    return std::vector<uint32_t>(px, px + size_t(w) * size_t(h));
}

std::vector<uint32_t> osd_of(const char* text)
{
    host_osd_reset();
    host_osd_push(text, 5000);
    return osd_now();
}

TEST_F(FrameLoading, FastForwardMessageOncePerPressAndNeverWhenLatched)
{
    const std::vector<uint32_t> ff = osd_of("Fast forward: max"), other = osd_of("other");
    ASSERT_FALSE(ff.empty());
    ASSERT_NE(ff, other);
    setenv("PSX_FAST_FORWARD_SPEED", "max", 1);
    host_osd_reset();
    g_fast_forward_held = true;
    run(1, HostFrameLoad{});
    EXPECT_EQ(osd_now(), ff);
    host_osd_push("other", 5000);
    run(3, HostFrameLoad{});
    EXPECT_EQ(osd_now(), other) << "shown once per press";

    g_fast_forward_held = false;
    run(1, HostFrameLoad{});
    g_fast_forward_held = true;
    run(1, HostFrameLoad{});
    EXPECT_EQ(osd_now(), ff) << "shown again on the next press";
    host_osd_push("other", 5000);
    g_fast_forward_held = false;
    run(1, HostFrameLoad{});
    g_manual_turbo_latched = true;
    g_fast_forward_held = true;
    run(1, HostFrameLoad{});
    EXPECT_EQ(osd_now(), other) << "a latched fast-forward shows nothing";
    g_manual_turbo_latched = false;
    host_osd_reset();
}

TEST_F(FrameLoading, TurboLoadingPresentsOneFrameInThirty)
{
    HostFrameLoad load{};
    load.turbo = true;
    g_turbo_load_wall_multiplier = 1;
    int paced = 0;
    const std::string frames = run(60, load, &paced);
    EXPECT_EQ(frames, std::string(29, '.') + "P" + std::string(29, '.') + "P");
    EXPECT_EQ(paced, 0) << "a multiplier of 1 does not wait";
    EXPECT_EQ(g_turbo_loads_frames, 60u);

    g_turbo_load_wall_multiplier = 4;
    paced = 0;
    run(4, load, &paced);
    EXPECT_EQ(paced, 4);

    HostFrameLoad fmv{};
    fmv.fmv_skip = true;
    EXPECT_EQ(run(30, fmv), std::string(29, '.') + "P");
}

// The drops nest: a present fast-forward keeps is still one the turbo count may
// drop, and only those presents count as turbo frames.
TEST_F(FrameLoading, FastForwardAndTurboDropsNest)
{
    setenv("PSX_FAST_FORWARD_SPEED", "max", 1);
    g_fast_forward_held = true;
    HostFrameLoad load{};
    load.turbo = true;
    const std::string frames = run(240, load);
    EXPECT_EQ(frames, std::string(119, '.') + "P" + std::string(119, '.') + "P");
    EXPECT_EQ(g_turbo_loads_frames, 60u);

    g_fast_forward_held = false;
    run(1, HostFrameLoad{});
    load = HostFrameLoad{};
    load.turbo = load.fmv_skip = true;
    frame_loading_reset();
    std::string both = run(900, load);
    EXPECT_EQ(std::count(both.begin(), both.end(), 'P'), 1) << "turbo keeps 30 presents, the movie 1 in 30 of them";
    EXPECT_EQ(both.back(), 'P');
}

// The wall multiplier paces turbo frames only from 2 up, and only with a frame period.
TEST_F(FrameLoading, TurboWallMultiplierPacesFromTwoWithAPeriod)
{
    const double period = g_frame_period_ms;
    const FramePacer pacer = s_frame_pacer;
    HostFrameLoad load{};
    load.turbo = true;
    for (const auto& [multiplier, period_ms, paces] :
         {std::tuple{2, period, true}, std::tuple{3, period, true}, std::tuple{2, 1.0, true},
          std::tuple{2, 0.0, false}}) {
        g_turbo_load_wall_multiplier = multiplier;
        g_frame_period_ms = period_ms;
        int paced = 0;
        run(3, load, &paced);
        EXPECT_EQ(paced, paces ? 3 : 0) << multiplier << "x at " << period_ms << " ms";
    }
    g_frame_period_ms = 0;
    setenv("PSX_FAST_FORWARD_SPEED", "2", 1);
    g_fast_forward_held = true;
    int paced = 0;
    EXPECT_EQ(run(4, HostFrameLoad{}, &paced), ".P.P");
    EXPECT_EQ(paced, 0) << "fast-forward without a frame period does not wait";
    g_frame_period_ms = period;
    s_frame_pacer = pacer;
}

// While an input route is armed the frame runs paced: the gate forgets its reads.
TEST_F(FrameLoading, AnArmedInputRouteKeepsFastLoadingOff)
{
    char dir[] = "/tmp/frame-loading-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/one.route";
    // A first-format route of one digital record.
    std::string route("PSXRTI1\0", 8);
    for (uint32_t v : {1u, 8u, 1u, 0u, 1u}) route.append(reinterpret_cast<const char*>(&v), 4);
    route += std::string("\xFF\xFF\0\0", 4);
    std::ofstream(path, std::ios::binary) << route;
    input_route_session_reset_for_tests();
    testing::internal::CaptureStdout();
    ASSERT_EQ(input_route_session_admit(path.c_str()), 1);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(input_route_session_armed(), 1);

    g_turbo_loads_enabled = 1;
    for (int i = 0; i < 10; ++i) fast_loading_frame_step(1, 1, 0, 0, 0);
    ASSERT_EQ(turbo_loads_gate_window_reads(fast_loading_gate()), 10);
    HostFrameLoad load{};
    frame_loading_and_audio(&load);
    EXPECT_EQ(turbo_loads_gate_window_reads(fast_loading_gate()), 0);
    EXPECT_FALSE(load.turbo);

    input_route_session_reset_for_tests();
    for (int i = 0; i < 10; ++i) fast_loading_frame_step(1, 1, 0, 0, 0);
    frame_loading_and_audio(&load);
    EXPECT_EQ(turbo_loads_gate_window_reads(fast_loading_gate()), 10) << "without the route the frame steps the gate";
    std::remove(path.c_str());
    rmdir(dir);
}

// The gate counts the frames that read data while the game runs, but not while a
// 24-bit picture (a movie) is shown.
TEST_F(FrameLoading, ReadsCountWhileTheGameRunsAndNotUnderA24BitPicture)
{
    gpu_init();
    g_turbo_loads_enabled = 1;
    cdrom::s.reading = 1;
    auto reads_after = [](int n) {
        fast_loading_session_reset();
        g_turbo_loads_enabled = 1;
        for (int i = 0; i < n; ++i) {
            HostFrameLoad load{};
            frame_loading_and_audio(&load);
        }
        return turbo_loads_gate_window_reads(fast_loading_gate());
    };
    EXPECT_EQ(reads_after(5), 0) << "the game has not started";
    fntrace_restore_game_started(1);
    EXPECT_EQ(reads_after(5), 5);
    gpu_write_gp1(0x08000010);  // display mode: 24-bit colour
    EXPECT_EQ(reads_after(5), 0) << "a 24-bit picture";
    gpu_write_gp1(0x08000000);
    EXPECT_EQ(reads_after(5), 5);
    fntrace_restore_game_started(0);
    cdrom::s.reading = 0;
    gpu_init();
}

// Once armed, the gate holds while the drive is busy with a load it is not
// reading data for (CD audio), but not for XA sound or under a 24-bit picture:
// those release it after the release frames.
TEST_F(FrameLoading, AnArmedGateHoldsWhileTheDriveLoadsWithoutXa)
{
    gpu_init();
    fntrace_restore_game_started(1);
    g_turbo_loads_enabled = 1;
    g_turbo_load_release_frames = 2;
    auto frames = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            HostFrameLoad load{};
            frame_loading_and_audio(&load);
            out += load.turbo ? 'T' : '.';
        }
        return out;
    };
    for (const char* ends : {"24-bit", "XA"}) {
        SCOPED_TRACE(ends);
        cdrom::s.reading = 1;
        cdrom::s.cdda_playing = 0;
        ASSERT_EQ(frames(40), std::string(39, '.') + "T");
        cdrom::s.cdda_playing = 1;
        EXPECT_EQ(frames(10), std::string(10, 'T')) << "the drive still loads";
        if (ends == std::string("XA"))
            cdrom::s.mode_reg |= cdrom::mode::XA_ADPCM;
        else
            gpu_write_gp1(0x08000010);
        EXPECT_EQ(frames(4), "TT..");
        gpu_write_gp1(0x08000000);
        cdrom::s.mode_reg = 0;
    }
    cdrom::s.reading = 0;
    cdrom::s.cdda_playing = 0;
    fntrace_restore_game_started(0);
    gpu_init();
}

// A new session clears the counts and the fast-forward but keeps the game's movie setup.
TEST_F(FrameLoading, ResetKeepsTheMovieSetupAndClearsTheRest)
{
    FmvSkipConfig fmv;
    fmv.total_table = 0x80030000;
    fmv.movie_id = 0x80030100;
    fmv.end_total = 7;
    fmv.no_xa_hold = 9;
    frame_loading_configure(fmv);
    HostFrameLoad load{};
    load.turbo = true;
    run(5, load);
    g_turbo_audio_sink_active = 1;
    g_fast_forward_held = true;
    frame_loading_reset();
    EXPECT_EQ(frame_loading_fmv_config().total_table, 0x80030000u);
    EXPECT_EQ(frame_loading_fmv_config().movie_id, 0x80030100u);
    EXPECT_EQ(frame_loading_fmv_config().end_total, 7u);
    EXPECT_EQ(frame_loading_fmv_config().no_xa_hold, 9);
    EXPECT_EQ(g_turbo_loads_frames, 0u);
    EXPECT_EQ(g_turbo_audio_sink_active, 0);
    EXPECT_FALSE(g_fast_forward_held);
    EXPECT_EQ(run(30, load), std::string(29, '.') + "P") << "the present count starts again";
    frame_loading_configure(FmvSkipConfig{});
}

// Fast loading runs only while it is chosen and allowed; anything that forbids it
// forgets the reads seen so far. A session starts with the player's sink choice.
TEST_F(FrameLoading, FastLoadingStepsTheGateOnlyWhileAllowed)
{
    EXPECT_FALSE(fast_loading_frame_step(1, 1, 0, 0, 0)) << "not chosen";
    EXPECT_EQ(turbo_loads_gate_window_reads(fast_loading_gate()), 0);
    g_turbo_loads_enabled = 1;
    std::string fast;
    for (int i = 0; i < 40; ++i) fast += fast_loading_frame_step(1, 1, 0, 0, 0) ? 'F' : '.';
    EXPECT_EQ(fast, std::string(39, '.') + "F");
    EXPECT_EQ(fast_loading_fast_frames(), 1u);
    EXPECT_TRUE(fast_loading_frame_step(1, 1, 0, 0, 0));
    EXPECT_EQ(fast_loading_fast_frames(), 2u);
    EXPECT_FALSE(fast_loading_frame_step(1, 1, 1, 0, 0)) << "netplay";
    EXPECT_EQ(turbo_loads_gate_window_reads(fast_loading_gate()), 0);
    EXPECT_EQ(fast_loading_gate()->armed, 0u);
    EXPECT_FALSE(fast_loading_frame_step(1, 1, 0, 0, 0)) << "the reads start again from none";
    EXPECT_EQ(fast_loading_fast_frames(), 2u);

    g_turbo_audio_sink_config_enabled = 1;
    g_turbo_audio_sink_enabled = 0;
    g_turbo_load_wall_multiplier = 4;
    g_turbo_load_release_frames = 2;
    fast_loading_session_reset();
    EXPECT_EQ(g_turbo_audio_sink_enabled, 1);
    EXPECT_EQ(g_turbo_load_wall_multiplier, 0);
    EXPECT_EQ(g_turbo_load_release_frames, 6);
    EXPECT_EQ(g_turbo_loads_enabled, 0);
    EXPECT_EQ(fast_loading_fast_frames(), 0u);
    EXPECT_EQ(turbo_loads_gate_window_reads(fast_loading_gate()), 0);
    g_turbo_audio_sink_config_enabled = 0;
}

// One movie frame: the MDEC is told to decode two words of end-of-block codes.
void decode_one_movie_frame()
{
    mdec_write(0x1F801820, 0x30000002);
    mdec_write(0x1F801820, 0xFE00FE00);
    mdec_write(0x1F801820, 0xFE00FE00);
}

// Auto-skip ends a movie without XA audio by writing its end total into the
// game's length table while the decodes go on, and stops after the hold.
TEST_F(FrameLoading, AutoSkipEndsAMovieThroughItsLengthTableWhileItDecodes)
{
    static uint8_t bios[512 * 1024] = {};
    ASSERT_TRUE(memory_init(bios, sizeof bios));
    mdec_init();
    FmvSkipConfig fmv;
    fmv.total_table = 0x80020000;
    fmv.movie_id = 0x80020100;
    fmv.end_total = 0x1234;
    fmv.no_xa = true;
    fmv.no_xa_hold = 3;
    frame_loading_configure(fmv);
    psx_write_byte(0x80020100, 2);
    const int32_t auto_skip = g_mod_host.auto_skip_fmv;
    auto frame = [] {
        HostFrameLoad load{};
        frame_loading_and_audio(&load);
        return load.fmv_skip ? 'S' : '.';
    };

    g_mod_host.auto_skip_fmv = 1;
    EXPECT_EQ(frame(), '.') << "no movie decodes";
    g_mod_host.auto_skip_fmv = 0;
    decode_one_movie_frame();
    EXPECT_EQ(frame(), '.') << "off unless a mod asks for it";
    EXPECT_EQ(psx_read_half(0x80020004), 0u);
    g_mod_host.auto_skip_fmv = 1;
    std::string frames;
    for (int i = 0; i < 5; ++i) frames += frame();
    EXPECT_EQ(frames, "SSS..") << "the decode frame and the hold after it";
    EXPECT_EQ(psx_read_half(0x80020004), 0x1234u);
    g_mod_host.auto_skip_fmv = auto_skip;
    frame_loading_configure(FmvSkipConfig{});
    mdec_init();  // a recent decode would mark the next 24-bit picture as a movie
}

// A movie with XA sound is skipped for four frames after each decode whatever
// the no-XA hold says; without XA sound only a game that asks for it skips.
TEST_F(FrameLoading, AutoSkipHoldsFourFramesWithXaSound)
{
    static uint8_t bios[512 * 1024] = {};
    ASSERT_TRUE(memory_init(bios, sizeof bios));
    mdec_init();
    FmvSkipConfig fmv;
    fmv.total_table = 0x80020000;
    fmv.movie_id = 0x80020100;
    fmv.end_total = 0x0BAD;
    fmv.no_xa_hold = 9;
    frame_loading_configure(fmv);
    const int32_t auto_skip = g_mod_host.auto_skip_fmv;
    g_mod_host.auto_skip_fmv = 1;
    auto frames = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            HostFrameLoad load{};
            frame_loading_and_audio(&load);
            out += load.fmv_skip ? 'S' : '.';
        }
        return out;
    };
    decode_one_movie_frame();
    EXPECT_EQ(frames(3), "...") << "no XA sound and no-XA skipping off";
    EXPECT_EQ(psx_read_half(0x80020000), 0u);
    cdrom::s.xa_stream_active = 1;
    EXPECT_EQ(frames(1), ".") << "that decode started no hold for XA sound to use";

    decode_one_movie_frame();
    EXPECT_EQ(frames(6), "SSSS..");
    EXPECT_EQ(psx_read_half(0x80020000), 0x0BADu);
    decode_one_movie_frame();
    EXPECT_EQ(frames(2), "SS");
    decode_one_movie_frame();
    EXPECT_EQ(frames(5), "SSSS.") << "each decode renews the hold";
    decode_one_movie_frame();
    EXPECT_EQ(frames(1), "S");
    cdrom::s.xa_stream_active = 0;
    EXPECT_EQ(frames(1), ".") << "the stream ended within the hold";

    g_mod_host.auto_skip_fmv = auto_skip;
    frame_loading_configure(FmvSkipConfig{});
    mdec_init();
}

// Leaving a pause starts the movie hold again from the decode count and drops
// any fade-in left from before it.
TEST_F(FrameLoading, LeavingAPauseStartsTheMovieHoldAgain)
{
    static uint8_t bios[512 * 1024] = {};
    ASSERT_TRUE(memory_init(bios, sizeof bios));
    mdec_init();
    FmvSkipConfig fmv;
    fmv.total_table = 0x80020000;
    fmv.no_xa = true;
    fmv.no_xa_hold = 3;
    frame_loading_configure(fmv);
    const int32_t auto_skip = g_mod_host.auto_skip_fmv;
    g_mod_host.auto_skip_fmv = 1;
    auto frames = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i) {
            HostFrameLoad load{};
            frame_loading_and_audio(&load);
            out += load.fmv_skip ? 'S' : '.';
        }
        return out;
    };
    decode_one_movie_frame();
    EXPECT_EQ(frames(1), "S");
    sdl_audio_fadein_left = 100;
    frame_loading_resume_reset();
    EXPECT_EQ(sdl_audio_fadein_left, 0);
    EXPECT_EQ(frames(5), "SSS..") << "the decode count is new again: a full hold";

    g_mod_host.auto_skip_fmv = auto_skip;
    frame_loading_configure(FmvSkipConfig{});
    mdec_init();
}

// While the self-check re-simulates recorded frames they were already heard and
// already paced: no movie skip, no fast loading, no sound step, and the SPU's
// output is held back. The self-check is set up once per process, so this runs
// in a fresh one.
TEST(FrameLoadingDeathTest, ASelfCheckResimulationRunsNoSkipNoFastLoadingAndNoSound)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("PSX_RB_SELFCHECK", "1", 1);
            setenv("PSX_RB_SELFCHECK_SPAN", "4", 1);
            setenv("PSX_HLE_SCHEDULER", "1", 1);
            setenv("PSX_FAST_FORWARD_SPEED", "max", 1);
            std::vector<uint8_t> bios(0x80000, 0);
            if (!memory_init(bios.data(), bios.size())) std::_Exit(2);
            CPUState cpu{};
            cpu.pc = 0x80010000;
            psx_selfcheck_init(&cpu, 0x4242, 0x80010000);
            fntrace_restore_game_started(1);
            for (uint32_t frame = 0; frame < selfcheck::FIRST_WINDOW; ++frame) psx_selfcheck_finish_frame(0);
            psx_selfcheck_poll(&cpu, cpu.pc);
            int failed = psx_selfcheck_resim_active() == 1 ? 0 : 1;
            mdec_init();
            FmvSkipConfig fmv;
            fmv.no_xa = true;
            fmv.total_table = 0x80020000;
            frame_loading_configure(fmv);
            g_mod_host.auto_skip_fmv = 1;
            g_turbo_loads_enabled = 1;
            for (int i = 0; i < 10; ++i) fast_loading_frame_step(1, 1, 0, 0, 0);
            psx_audio_sync_set_enabled(1);
            g_fast_forward_held = true;  // would sink the sound
            decode_one_movie_frame();
            HostFrameLoad load{};
            frame_loading_and_audio(&load);
            if (load.fmv_skip) failed |= 2;
            if (turbo_loads_gate_window_reads(fast_loading_gate()) != 0) failed |= 4;
            if (g_turbo_audio_sink_active) failed |= 8;
            if (spu_output_suppressed() != 1) failed |= 16;
            std::_Exit(failed);
        },
        testing::ExitedWithCode(0), "");
}

// Without a length table the skip holds Start on the first pad: a game
// polling the pad through the serial port reads Start down, the rest up.
class FrameLoadingPad : public sio_test::Sio {};

TEST_F(FrameLoadingPad, AutoSkipWithoutALengthTableHoldsStart)
{
    mdec_init();
    frame_loading_reset();
    FmvSkipConfig fmv;
    fmv.no_xa = true;
    fmv.no_xa_hold = 3;
    frame_loading_configure(fmv);
    const int32_t auto_skip = g_mod_host.auto_skip_fmv;
    g_mod_host.auto_skip_fmv = 1;
    auto poll = [] {
        const std::vector<uint8_t> a = sio_test::answered(exchange({0x01, 0x42, 0x00, 0x00, 0x00}));
        return a.size() == 5 ? uint16_t(a[3] | a[4] << 8) : uint16_t(0);
    };

    sio_set_pad_state_slot(0, 0xFFFF);
    HostFrameLoad load{};
    frame_loading_and_audio(&load);
    EXPECT_FALSE(load.fmv_skip);
    EXPECT_EQ(poll(), 0xFFFFu) << "no movie: nothing pressed";
    decode_one_movie_frame();
    load = HostFrameLoad{};
    frame_loading_and_audio(&load);
    EXPECT_TRUE(load.fmv_skip);
    EXPECT_EQ(poll(), 0xFFF7u) << "Start alone held";

    g_mod_host.auto_skip_fmv = auto_skip;
    frame_loading_configure(FmvSkipConfig{});
    frame_loading_reset();
    mdec_init();
}

// The frame's sound with an output standing in for the device: an id that was
// never opened (its lock and queue do nothing) and a ready resampling ring the
// test reads back. The SPU plays CD audio at full volume on a clock moved by hand.
class FrameLoadingAudio : public FrameLoading {
protected:
    void SetUp() override
    {
        FrameLoading::SetUp();
        static uint8_t bios[512 * 1024] = {};
        ASSERT_TRUE(memory_init(bios, sizeof bios));
        mdec_init();
        psx_cycle_count = 0;
        spu_init();
        spu_write(0x1F801DAA, 0x8001);  // SPU on, CD audio on
        spu_write(0x1F801DB0, 0x7FFF);
        spu_write(0x1F801DB2, 0x7FFF);
        spu_write(0x1F801D80, 0x3FFF);
        spu_write(0x1F801D82, 0x3FFF);
        RabConfig c;
        rab_config_defaults(&c);
        c.in_rate = c.out_rate = audio_output::RATE;
        c.target_ms = 20;
        ASSERT_EQ(rab_init(&s_drc, &c), RAB_OK);
        sdl_audio_device = 77;
        s_drc_ready = true;
        audio_trace_init();
        g_audio_unmute_resync = 0;
        sdl_audio_fadein_left = 0;
        volume = host_volume_get();
        host_volume_set(100);
        auto_skip = g_mod_host.auto_skip_fmv;
        period = g_frame_period_ms;
        pacer = s_frame_pacer;
    }
    void TearDown() override
    {
        s_drc_ready = false;
        sdl_audio_device = 0;
        rab_free(&s_drc);
        psx_audio_sync_set_enabled(0);
        g_frame_period_ms = period;
        s_frame_pacer = pacer;
        host_volume_set(volume);
        g_mod_host.auto_skip_fmv = auto_skip;
        frame_loading_configure(FmvSkipConfig{});
        mdec_init();
        spu_init();
        psx_cycle_count = 0;
        g_audio_unmute_resync = 0;
        sdl_audio_fadein_left = 0;
        FrameLoading::TearDown();
    }

    // One frame: 735 output frames of guest time, then the frame's loading and sound step.
    static HostFrameLoad frame(uint64_t output_frames = 735)
    {
        psx_cycle_count += output_frames * 768;
        HostFrameLoad load{};
        frame_loading_and_audio(&load);
        return load;
    }
    static void play_cd(int16_t left, int frames, int16_t right = 0)
    {
        std::vector<int16_t> pcm;
        for (int i = 0; i < frames; ++i) pcm.insert(pcm.end(), {left, right});
        spu_cd_audio_push(pcm.data(), frames);
    }
    // The gate's trace events (mute 5, fade-in 6) as "kind:a:b" since the trace began.
    static std::vector<std::string> gate_events()
    {
        std::vector<AudioTraceEvent> ev(size_t(std::min<uint64_t>(audio_trace_events_total(), 4096)));
        ev.resize(audio_trace_events_get(ev.data(), uint32_t(ev.size())));
        std::vector<std::string> out;
        for (const AudioTraceEvent& e : ev)
            if (e.kind == AUDIO_TRACE_MUTE || e.kind == AUDIO_TRACE_UNMUTE)
                out.push_back(std::to_string(e.kind) + ":" + std::to_string(e.a) + ":" + std::to_string(e.b));
        return out;
    }
    static int underrun_events()
    {
        std::vector<AudioTraceEvent> ev(size_t(std::min<uint64_t>(audio_trace_events_total(), 4096)));
        ev.resize(audio_trace_events_get(ev.data(), uint32_t(ev.size())));
        return int(std::count_if(ev.begin(), ev.end(), [](const AudioTraceEvent& e) { return e.kind == AUDIO_TRACE_UNDERRUN; }));
    }
    // Left sample of ring frame k, back in 16-bit units.
    static double ring_left(uint64_t k) { return double(s_drc.ring[(k % uint64_t(s_drc.capacity)) * 2]) * 32768.0; }
    static double ring_right(uint64_t k) { return double(s_drc.ring[(k % uint64_t(s_drc.capacity)) * 2 + 1]) * 32768.0; }
    // The output's underrun count moves: a pump that was told to re-base takes it without an event.
    static bool pump_rebased_on()
    {
        static uint64_t underruns = 1000000;  // above any count a test sets by hand, and only rising
        const int before = underrun_events();
        s_drc.underruns = ++underruns;
        frame();
        return underrun_events() == before;
    }

    int volume = 100;
    int32_t auto_skip = 0;
    double period = 0;
    FramePacer pacer{};
};

// A movie skip fades what the SPU has rendered out over one buffer, from the
// volume and what is left of a fade-in down to nothing, then pumps nothing while
// the skip lasts and for eight frames after it, and fades back in.
TEST_F(FrameLoadingAudio, MovieSkipFadesOutStaysSilentAndFadesBackIn)
{
    FmvSkipConfig fmv;
    fmv.total_table = 0x80020000;
    fmv.movie_id = 0x80020100;
    fmv.end_total = 1;
    fmv.no_xa = true;
    fmv.no_xa_hold = 3;
    frame_loading_configure(fmv);
    g_mod_host.auto_skip_fmv = 1;
    host_volume_set(80);
    play_cd(8000, 2000, -6000);
    sdl_audio_fadein_left = 441;  // a quarter of a fade-in still pending
    decode_one_movie_frame();
    const uint64_t frame_count = s_frame_count;
    s_frame_count = 4242;
    ASSERT_TRUE(frame(1764).fmv_skip);
    s_frame_count = frame_count;
    EXPECT_EQ(gate_events(), std::vector<std::string>{"5:1764:0"});
    AudioTraceEvent last{};
    ASSERT_EQ(audio_trace_events_get(&last, 1), 1u);
    EXPECT_EQ(last.frame, 4242u) << "the trace knows the frame";
    EXPECT_EQ(s_drc.frames_pushed, 1764u);
    EXPECT_EQ(sdl_audio_fadein_left, 0);
    EXPECT_EQ(spu_output_available(), 0);
    EXPECT_NEAR(ring_left(0), 8000 * 0.75 * 0.8, 40);
    EXPECT_NEAR(ring_left(881), 8000 * 0.75 * 0.8 * (1 - 881.0 / 1764), 40);
    EXPECT_NEAR(ring_left(882), 8000 * 0.75 * 0.8 / 2, 40);
    EXPECT_NEAR(ring_left(1763), 0, 40);
    EXPECT_NEAR(ring_right(0), -6000 * 0.75 * 0.8, 40);
    EXPECT_NEAR(ring_right(881), -6000 * 0.75 * 0.8 * (1 - 881.0 / 1764), 40);
    EXPECT_NEAR(ring_right(882), -6000 * 0.75 * 0.8 / 2, 40);
    EXPECT_NEAR(ring_right(1763), 0, 40);
    EXPECT_EQ(spu_output_suppressed(), 1);

    EXPECT_TRUE(frame().fmv_skip);
    EXPECT_TRUE(frame().fmv_skip);
    EXPECT_FALSE(frame().fmv_skip);
    EXPECT_EQ(gate_events().size(), 1u) << "faded once";
    for (int i = 0; i < 7; ++i) frame();
    EXPECT_EQ(s_drc.frames_pushed, 1764u) << "nothing pumped while muted";
    spu_catch_up();
    EXPECT_EQ(spu_output_available(), 10 * 735) << "nothing taken from the SPU";
    EXPECT_EQ(spu_output_suppressed(), 1) << "still muted eight frames after the skip";

    spu_output_flush();
    EXPECT_TRUE(pump_rebased_on());
    EXPECT_EQ(gate_events(), (std::vector<std::string>{"5:1764:0", "6:1764:0"}));
    EXPECT_EQ(s_drc.frames_pushed, 1764u + 735u);
    EXPECT_EQ(sdl_audio_fadein_left, 1764 - 735) << "the fade-in runs on";
    EXPECT_EQ(spu_output_suppressed(), 0);
    EXPECT_FALSE(pump_rebased_on()) << "only the unmute re-bases";

    // Unmuted into a sink: the sound is sunk, not held back as a mute.
    psx_audio_sync_set_enabled(1);
    setenv("PSX_FAST_FORWARD_SPEED", "max", 1);
    decode_one_movie_frame();
    ASSERT_TRUE(frame().fmv_skip);
    g_fast_forward_held = true;
    for (int i = 0; i < 20 && !g_turbo_audio_sink_active; ++i) {
        EXPECT_EQ(spu_output_suppressed(), 1);
        frame();
    }
    EXPECT_EQ(g_turbo_audio_sink_active, 1);
    EXPECT_EQ(spu_output_suppressed(), 0);
}

// A skip that begins with nothing rendered pops nothing and is still muted.
TEST_F(FrameLoadingAudio, MovieSkipWithNothingRenderedStillMutes)
{
    FmvSkipConfig fmv;
    fmv.no_xa = true;
    fmv.no_xa_hold = 2;
    fmv.total_table = 0x80020000;
    frame_loading_configure(fmv);
    g_mod_host.auto_skip_fmv = 1;
    decode_one_movie_frame();
    ASSERT_TRUE(frame(0).fmv_skip);
    EXPECT_EQ(gate_events(), std::vector<std::string>{"5:0:0"});
    EXPECT_EQ(s_drc.frames_pushed, 0u);
    EXPECT_EQ(spu_output_suppressed(), 1);
}

// A skip that begins with one frame rendered fades that frame from the volume.
TEST_F(FrameLoadingAudio, MovieSkipOfOneRenderedFrameScalesIt)
{
    FmvSkipConfig fmv;
    fmv.no_xa = true;
    fmv.total_table = 0x80020000;
    frame_loading_configure(fmv);
    g_mod_host.auto_skip_fmv = 1;
    host_volume_set(50);
    play_cd(8000, 4);
    decode_one_movie_frame();
    ASSERT_TRUE(frame(1).fmv_skip);
    EXPECT_EQ(gate_events(), std::vector<std::string>{"5:1:0"});
    ASSERT_EQ(s_drc.frames_pushed, 1u);
    EXPECT_NEAR(ring_left(0), 4000, 20);
}

// Without a device the fade only takes the SPU's output; nothing reaches the ring.
TEST_F(FrameLoadingAudio, MovieSkipWithoutADeviceOnlyConsumesTheSound)
{
    FmvSkipConfig fmv;
    fmv.no_xa = true;
    fmv.total_table = 0x80020000;
    frame_loading_configure(fmv);
    g_mod_host.auto_skip_fmv = 1;
    sdl_audio_device = 0;
    decode_one_movie_frame();
    ASSERT_TRUE(frame(100).fmv_skip);
    EXPECT_EQ(gate_events(), std::vector<std::string>{"5:100:0"});
    EXPECT_EQ(spu_output_available(), 0);
    EXPECT_EQ(s_drc.frames_pushed, 0u);
    EXPECT_EQ(spu_output_suppressed(), 1);
}

// In the legacy output the faded frames are queued on the device (and traced at
// the host tap) instead of pushed into the ring. The mode is chosen once per
// process, so this runs in a fresh one.
class FrameLoadingAudioDeathTest : public FrameLoadingAudio {};

TEST_F(FrameLoadingAudioDeathTest, LegacyOutputQueuesTheFadedFrames)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setenv("LUMIVANE_AUDIO_LEGACY", "1", 1);
            int failed = audio_legacy_mode() ? 0 : 1;
            FmvSkipConfig fmv;
            fmv.no_xa = true;
            fmv.total_table = 0x80020000;
            frame_loading_configure(fmv);
            g_mod_host.auto_skip_fmv = 1;
            // A real queueing output on SDL's dummy driver; it starts paused, so what
            // is queued stays there to be counted.
            setenv("SDL_AUDIODRIVER", "dummy", 1);
            std::string error;
            if (!platform::audio_init(&error)) std::_Exit(32);
            PsxAudioSpec want{};
            want.freq = audio_output::RATE;
            want.format = platform_audio::FORMAT_S16LE;
            want.channels = 2;
            want.samples = 1024;
            sdl_audio_device = psx_sdl_audio_open(&want, nullptr);
            if (!sdl_audio_device) std::_Exit(64);
            const uint64_t host = audio_trace_tap_total(AUDIO_TAP_HOST);
            decode_one_movie_frame();
            if (!frame(300).fmv_skip) failed |= 2;
            if (audio_trace_tap_total(AUDIO_TAP_HOST) - host != 300) failed |= 4;
            if (s_drc.frames_pushed != 0) failed |= 8;
            if (psx_sdl_audio_queued_size(sdl_audio_device) != 300 * 4) failed |= 16;
            std::_Exit(failed);
        },
        testing::ExitedWithCode(0), "");
}

// The sink swallows the sound while the frame runs fast: with the output paced
// by sound, fast-forward at a speed other than 1x sinks; without it only turbo
// loading with the sink chosen does. Its end resumes the ring and fades in.
TEST_F(FrameLoadingAudio, FastForwardSinksWhileSoundPacesAndFadesInAfter)
{
    for (const auto& [sync, speed, sinks] : {std::tuple{1, "max", true}, std::tuple{1, "3", true},
                                            std::tuple{1, "1", false}, std::tuple{0, "max", false}}) {
        SCOPED_TRACE(std::string(speed) + (sync ? " paced by sound" : " unpaced"));
        psx_audio_sync_set_enabled(sync);
        setenv("PSX_FAST_FORWARD_SPEED", speed, 1);
        g_frame_period_ms = 0;  // no catch-up sink
        audio_trace_init();
        g_fast_forward_held = true;
        const uint64_t sunk = g_turbo_audio_sink_frames, pushed = s_drc.frames_pushed;
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(frame().fast_forward);
        EXPECT_EQ(g_turbo_audio_sink_active, sinks ? 1 : 0);
        EXPECT_EQ(g_turbo_audio_sink_frames - sunk, sinks ? 3 * 735u : 0u);
        EXPECT_EQ(s_drc.frames_pushed - pushed, sinks ? 0u : 3 * 735u);
        EXPECT_EQ(gate_events(), sinks ? std::vector<std::string>{"5:0:2"} : std::vector<std::string>{});
        EXPECT_EQ(spu_output_suppressed(), 0) << "a sink is not a mute";

        g_fast_forward_held = false;
        s_drc.primed = 1;
        s_drc.read_pos = double(s_drc.write_pos);  // an empty ring, below its target
        EXPECT_EQ(pump_rebased_on(), sinks);
        EXPECT_EQ(g_turbo_audio_sink_active, 0);
        EXPECT_EQ(s_drc.primed, sinks && sync ? 0 : 1) << "the ring resumes below its target fill";
        EXPECT_EQ(sdl_audio_fadein_left, sinks ? 1764 - 735 : 0);
        EXPECT_EQ(gate_events(), sinks ? (std::vector<std::string>{"5:0:2", "6:1764:2"}) : std::vector<std::string>{});
        EXPECT_FALSE(frame().fast_forward);
        sdl_audio_fadein_left = 0;
    }
}

// The OpenGL renderer's frame blending paces its own presents: while it owns the
// cadence the catch-up sink neither engages nor stays engaged.
TEST_F(FrameLoadingAudio, CatchUpSinkYieldsToTheOpenGlBlendsCadence)
{
    psx_audio_sync_set_enabled(1);
    g_frame_period_ms = 10000;
    s_frame_pacer.next_deadline = platform::performance_counter() - 20 * platform::performance_frequency();
    const std::vector<int16_t> fill(2 * 1764, 0);
    rab_push(&s_drc, fill.data(), 1764);
    gpu_services_reset_defaults();
    gl_renderer_install();
    gr_set_backend(1);
    gpu_init();
    ASSERT_EQ(gl_renderer_init_context(nullptr), 1);
    g_gl_active = 1;
    auto underrun = [] {
        s_drc.underruns = s_drc.underruns + 1;
        frame();
        return g_turbo_audio_sink_active != 0;
    };
    EXPECT_TRUE(underrun()) << "OpenGL without blending";
    s_drc.underruns = 0;
    frame();
    ASSERT_EQ(g_turbo_audio_sink_active, 0);

    testing::internal::CaptureStdout();
    gl_renderer_set_interpolation(1, 0, 120.0, 120.0, 1000.0 / kNtscFramePeriodMs);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(gl_renderer_interpolation_owns_cadence(), 1);
    EXPECT_FALSE(underrun()) << "the blend owns the cadence";
    g_gl_active = 0;
    EXPECT_TRUE(underrun()) << "a blend of a renderer that is not presenting";
    g_gl_active = 1;
    frame();
    EXPECT_EQ(g_turbo_audio_sink_active, 0) << "the blend taking the cadence ends the engagement";

    testing::internal::CaptureStdout();
    gl_renderer_set_interpolation(0, 0, 120.0, 0.0, 0.0);
    testing::internal::GetCapturedStdout();
    g_gl_active = 0;
    gl_renderer_shutdown();
    gr_set_backend(0);
    gpu_init();
}

// The boot skip's fast boot runs turbo frames; their sound sinks while sound
// paces the output, and otherwise only when the sink is chosen. The end of a
// sink resumes the ring only while sound paces it and the output is there.
TEST_F(FrameLoadingAudio, TheBootSkipRunsTurboFramesAndSinksTheirSound)
{
    const BiosImageInfo image = psx_bios_image;
    psx_bios_image.shell_entry_phys = 0x00000500;
    auto boot_skip = [](bool on) { psx_bios_hle_configure(0, on ? 1 : 0); };
    boot_skip(true);
    ASSERT_EQ(psx_bios_hle_boot_turbo_active(), 1);
    g_frame_period_ms = 0;  // no catch-up sink
    for (const auto& [sync, chosen, sinks] :
         {std::tuple{1, 0, true}, std::tuple{0, 0, false}, std::tuple{0, 1, true}}) {
        psx_audio_sync_set_enabled(sync);
        g_turbo_audio_sink_enabled = chosen;
        s_drc.primed = 1;
        EXPECT_TRUE(frame().turbo);
        LoadTransitionRecord r{};
        ASSERT_EQ(load_transition_get(load_transition_total() - 1, &r), 1);
        EXPECT_EQ(r.turbo, 1u);
        EXPECT_EQ(g_turbo_audio_sink_active, sinks ? 1 : 0) << "sync " << sync << ", sink chosen " << chosen;
        EXPECT_EQ(s_drc.primed, 1) << "a sink ended without sound pacing leaves the ring as it is";
    }
    g_turbo_audio_sink_enabled = 0;
    psx_audio_sync_set_enabled(1);
    for (const char* lost : {"device", "ring"}) {
        ASSERT_TRUE(frame().turbo);
        ASSERT_EQ(g_turbo_audio_sink_active, 1);
        boot_skip(false);
        s_drc.primed = 1;
        if (lost == std::string("device"))
            sdl_audio_device = 0;
        else
            s_drc_ready = false;
        EXPECT_FALSE(frame().turbo);
        EXPECT_EQ(g_turbo_audio_sink_active, 0);
        EXPECT_EQ(s_drc.primed, 1) << "no " << lost << ": nothing to resume";
        sdl_audio_device = 77;
        s_drc_ready = true;
        boot_skip(true);
    }
    boot_skip(false);
    psx_bios_image = image;
    EXPECT_FALSE(frame().turbo);
    EXPECT_EQ(g_turbo_audio_sink_active, 0);
}

// Turbo frames of a load after a state load: their sound sinks only when the
// sink is chosen, paced by sound or not.
TEST_F(FrameLoadingAudio, ALoadAfterAStateLoadRunsTurboAndSinksOnlyWhenChosen)
{
    fntrace_restore_game_started(1);
    g_turbo_loads_enabled = 1;
    cdrom::s.reading = 1;
    cdrom::fast.boost_vblanks = 1;
    g_frame_period_ms = 0;
    for (const auto& [sync, chosen] : {std::pair{1, 1}, {1, 0}, {0, 1}, {0, 0}}) {
        psx_audio_sync_set_enabled(sync);
        g_turbo_audio_sink_enabled = chosen;
        const HostFrameLoad load = frame();
        EXPECT_TRUE(load.turbo);
        EXPECT_TRUE(load.loading);
        LoadTransitionRecord r{};
        ASSERT_EQ(load_transition_get(load_transition_total() - 1, &r), 1);
        EXPECT_EQ(r.turbo, 1u);
        EXPECT_EQ(g_turbo_audio_sink_active, chosen) << "sync " << sync << ", sink chosen " << chosen;
    }
    // A command still due after the state load, with nothing read yet, is loading too.
    cdrom::s.reading = 0;
    cdrom::s.pending.active = 1;
    cdrom::s.pending.due = ~uint64_t(0) >> 1;
    const HostFrameLoad waiting = frame();
    EXPECT_TRUE(waiting.loading);
    EXPECT_TRUE(waiting.turbo);
    cdrom::s.pending = cdrom::PendingResponse{};
    cdrom::s.reading = 1;

    fntrace_restore_game_started(0);
    const HostFrameLoad before_start = frame();
    EXPECT_FALSE(before_start.loading) << "nothing loads before the game starts";
    EXPECT_FALSE(before_start.turbo);
    fntrace_restore_game_started(1);
    cdrom::fast.boost_vblanks = 0;
    g_turbo_audio_sink_enabled = 1;
    for (int sync : {1, 0}) {
        psx_audio_sync_set_enabled(sync);
        EXPECT_FALSE(frame().turbo);
        EXPECT_EQ(g_turbo_audio_sink_active, 0) << "chosen, but no turbo frame; sync " << sync;
    }
    cdrom::s.reading = 0;
    g_turbo_audio_sink_enabled = 0;
    fntrace_restore_game_started(0);
}

// The catch-up sink: a frame at least a period late whose output underran since
// the last frame sinks while the ring holds its target fill, and stays engaged
// until the count falls or something else takes the frame over.
TEST_F(FrameLoadingAudio, CatchUpSinkEngagesOnALateUnderrunWithTheRingFilled)
{
    psx_audio_sync_set_enabled(1);
    g_frame_period_ms = 10000;  // ten seconds: how late a frame is does not hang on the test's speed
    const int64_t freq = int64_t(platform::performance_frequency());
    auto late_by = [&](double periods) {
        s_frame_pacer.next_deadline =
            uint64_t(int64_t(platform::performance_counter()) - int64_t(periods * 10.0 * double(freq)));
    };
    const std::vector<int16_t> fill(2 * 1764, 0);
    rab_push(&s_drc, fill.data(), 1764);  // 40 ms against a 20 ms target
    auto sinking = [] { return g_turbo_audio_sink_active != 0; };

    late_by(2);
    s_drc.underruns = 1;
    frame();
    EXPECT_TRUE(sinking()) << "the first frame of a session counts from none";
    EXPECT_EQ(gate_events(), std::vector<std::string>{"5:0:2"});
    EXPECT_EQ(spu_output_suppressed(), 0);
    const uint64_t pushed = s_drc.frames_pushed, sunk = g_turbo_audio_sink_frames;
    frame();
    EXPECT_TRUE(sinking()) << "held while the count stays";
    EXPECT_EQ(s_drc.frames_pushed, pushed) << "the pump sinks";
    EXPECT_EQ(g_turbo_audio_sink_frames - sunk, 735u);
    s_drc.config.target_ms = 0;
    frame();
    EXPECT_FALSE(sinking()) << "no target fill";
    s_drc.config.target_ms = 20;
    frame();
    EXPECT_TRUE(sinking()) << "still engaged";
    s_drc.read_pos = double(s_drc.write_pos - 881);
    frame();
    EXPECT_FALSE(sinking()) << "the ring a frame below its target";
    s_drc.read_pos = double(s_drc.write_pos - 882);
    frame();
    EXPECT_TRUE(sinking()) << "the ring at its target, 20 ms";
    s_drc.config.target_ms = 1;
    s_drc.read_pos = double(s_drc.write_pos - 45);
    frame();
    EXPECT_TRUE(sinking()) << "a 1 ms target";
    s_drc.config.target_ms = 20;
    s_drc.read_pos = double(s_drc.write_pos);
    frame();
    EXPECT_FALSE(sinking()) << "the ring below its target";
    rab_push(&s_drc, fill.data(), 1764);
    frame();
    EXPECT_TRUE(sinking()) << "filled again";
    s_drc.underruns = 0;
    frame();
    EXPECT_FALSE(sinking()) << "a count that went down";
    frame();
    EXPECT_FALSE(sinking()) << "and stays off";

    // Each of these ends an engagement, and none lets a rise of the count engage
    // (a frame less than a period late only keeps what it finds).
    struct Case {
        std::string what;
        std::function<void()> setup;
        bool ends;
    };
    for (const Case& c : std::vector<Case>{
             {"the deadline ahead", [&] { late_by(-1); }, true},
             {"less than a period late", [&] { late_by(0.5); }, false},
             {"no deadline yet", [&] { s_frame_pacer.next_deadline = 0; }, true},
             {"no frame period", [&] { g_frame_period_ms = 0; }, true},
             {"not paced by sound", [&] { psx_audio_sync_set_enabled(0); }, true},
         }) {
        SCOPED_TRACE(c.what);
        auto restore = [&] {
            g_frame_period_ms = 10000;
            psx_audio_sync_set_enabled(1);
            late_by(2);
        };
        s_drc.underruns = s_drc.underruns + 1;
        frame();
        ASSERT_TRUE(sinking());
        c.setup();
        frame();
        EXPECT_EQ(sinking(), !c.ends);
        restore();
        frame();
        EXPECT_EQ(sinking(), !c.ends) << "the count unchanged";
        s_drc.underruns = 0;
        frame();
        ASSERT_FALSE(sinking());

        s_drc.underruns = s_drc.underruns + 1;
        c.setup();
        frame();
        const bool active = sinking();
        restore();
        frame();
        EXPECT_FALSE(active) << "not engaged";
        EXPECT_FALSE(sinking()) << "nor after, the count unchanged";
    }

    // A movie skip ends an engagement too: the sound after it starts afresh.
    s_drc.underruns = s_drc.underruns + 1;
    frame();
    ASSERT_TRUE(sinking());
    FmvSkipConfig fmv;
    fmv.total_table = 0x80020000;
    fmv.no_xa = true;
    fmv.no_xa_hold = 2;
    frame_loading_configure(fmv);
    g_mod_host.auto_skip_fmv = 1;
    decode_one_movie_frame();
    ASSERT_TRUE(frame().fmv_skip);
    for (int i = 0; i < 20 && spu_output_suppressed(); ++i) frame();
    EXPECT_EQ(spu_output_suppressed(), 0);
    EXPECT_FALSE(sinking()) << "unmuted without the engagement from before the movie";
    g_mod_host.auto_skip_fmv = 0;

    // The shortest period a mod can ask for (1000 FPS) still paces.
    g_frame_period_ms = 1.0;
    s_frame_pacer.next_deadline = platform::performance_counter() - uint64_t(freq);
    s_drc.underruns = s_drc.underruns + 1;
    frame();
    EXPECT_TRUE(sinking()) << "a 1 ms period";
    s_drc.underruns = 0;
    frame();
    g_frame_period_ms = 10000;
    late_by(2);

    // Losing the output forgets the engagement and the count: back with the same
    // count, that count is new underruns; back with none, nothing is engaged.
    for (const auto& [count, engages, lose_ring] :
         {std::tuple{s_drc.underruns.load() + 1, true, false}, {uint64_t(0), false, false},
          {uint64_t(5), true, true}, {uint64_t(0), false, true}}) {
        s_drc.underruns = s_drc.underruns + 1;
        frame();
        ASSERT_TRUE(sinking());
        if (lose_ring)
            s_drc_ready = false;
        else
            sdl_audio_device = 0;
        frame();
        EXPECT_FALSE(sinking()) << "no output";
        sdl_audio_device = 77;
        s_drc_ready = true;
        s_drc.underruns = count;
        frame();
        EXPECT_EQ(sinking(), engages) << "back with " << count << " underruns";
        s_drc.underruns = 0;
        frame();
        frame();
        ASSERT_FALSE(sinking());
    }

    // A frame after the fast-forward sink starts afresh: its underruns do not engage.
    setenv("PSX_FAST_FORWARD_SPEED", "max", 1);
    g_fast_forward_held = true;
    s_drc.underruns = s_drc.underruns + 1;
    frame();
    EXPECT_TRUE(sinking());
    g_fast_forward_held = false;
    s_drc.underruns = s_drc.underruns + 1;
    frame();
    EXPECT_FALSE(sinking()) << "the frame after the fast-forward sink";
    s_drc.underruns = s_drc.underruns + 1;
    frame();
    EXPECT_TRUE(sinking()) << "the next underrun engages";
}

}  // namespace
