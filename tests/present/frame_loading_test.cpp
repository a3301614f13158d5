// Which presents a fast frame drops and how it is paced: fast-forward at
// "max" and at 2.5x, turbo loading with and without a wall multiplier; and
// the load transition history.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "present/fast_loading.h"
#include "present/frame_loading.h"
#include "present/osd.h"
#include "present/mod_hooks.h"
#include "present/pacing.h"
#include "runtime/bus/memory.h"
#include "runtime/devices/mdec/mdec.h"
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
    int paced = 0;
    EXPECT_EQ(run(8, HostFrameLoad{}, &paced), "...P...P");
    EXPECT_EQ(paced, 0) << "max is not paced";

    setenv("PSX_FAST_FORWARD_SPEED", "2.5", 1);
    g_fast_forward_held = false;
    run(1, HostFrameLoad{});
    g_fast_forward_held = true;
    paced = 0;
    EXPECT_EQ(run(6, HostFrameLoad{}, &paced), "..P..P");
    EXPECT_EQ(paced, 6);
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

}  // namespace
