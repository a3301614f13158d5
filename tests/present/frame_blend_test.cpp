// The UI library's frame blender and flash guard on small frames.
#include <vector>

#include <gtest/gtest.h>

#include "present/frame_blend.h"

namespace {

constexpr int W = 8, H = 4;

std::vector<uint32_t> frame(uint32_t pixel) { return std::vector<uint32_t>(W * H, pixel); }
uint32_t grey(uint32_t v, uint32_t alpha = 0xFF) { return alpha << 24 | v << 16 | v << 8 | v; }

TEST(FrameBlend, AveragesWithThePreviousFrame)
{
    TolvikFrameBlend* b = tolvik_frame_blend_create();
    auto f1 = frame(grey(100)), f2 = frame(grey(51)), f3 = frame(grey(11));
    EXPECT_EQ(tolvik_frame_blend_apply(b, f1.data(), W, H, W * 4), 0);
    EXPECT_EQ(f1[0], grey(100));
    EXPECT_EQ(tolvik_frame_blend_apply(b, f2.data(), W, H, W * 4), 1);
    EXPECT_EQ(f2[5], grey(75)) << "fractions dropped";
    // Holding blends with the stored (unblended) second frame and keeps it.
    EXPECT_EQ(tolvik_frame_blend_apply_holding(b, f3.data(), W, H, W * 4), 1);
    EXPECT_EQ(f3[0], grey(31));
    auto f4 = frame(grey(51));
    EXPECT_EQ(tolvik_frame_blend_apply_holding(b, f4.data(), W, H, W * 4), 1);
    EXPECT_EQ(f4[0], grey(51));

    // A new size starts over; the next frame of that size blends.
    std::vector<uint32_t> small(4 * 2, grey(10));
    EXPECT_EQ(tolvik_frame_blend_apply(b, small.data(), 4, 2, 16), 0);
    EXPECT_EQ(small[0], grey(10));
    std::vector<uint32_t> small2(4 * 2, grey(20));
    EXPECT_EQ(tolvik_frame_blend_apply(b, small2.data(), 4, 2, 16), 1);
    EXPECT_EQ(small2[0], grey(15));
    EXPECT_EQ(tolvik_frame_blend_apply(b, small2.data(), 4, 2, 12), 0) << "stride below the row";
    tolvik_frame_blend_destroy(b);
    EXPECT_EQ(tolvik_frame_blend_apply(nullptr, small2.data(), 4, 2, 16), 0);
}

class FlashGuard : public testing::Test {
protected:
    void SetUp() override { g = tolvik_flash_guard_create(); }
    void TearDown() override { tolvik_flash_guard_destroy(g); }
    int apply(std::vector<uint32_t>& f) { return tolvik_flash_guard_apply(g, f.data(), W, H, W * 4); }
    TolvikFlashGuard* g = nullptr;
};

TEST_F(FlashGuard, AJumpIsLimitedTwiceThenPasses)
{
    EXPECT_EQ(tolvik_flash_guard_get_limit(g), 12);
    auto dark = frame(grey(20));
    EXPECT_EQ(apply(dark), 0);
    auto bright = frame(grey(200, 0x40));
    EXPECT_EQ(apply(bright), 1);
    // t = 12 * 256 / 180 = 17: 20 + 180 * 17 / 256 = 31.
    EXPECT_EQ(bright[0], grey(31, 0x40)) << "alpha is the new frame's";
    auto again = frame(grey(200));
    EXPECT_EQ(apply(again), 1);
    auto third = frame(grey(200));
    EXPECT_EQ(apply(third), 0) << "a scene change gets through after two limited frames";
    EXPECT_EQ(third[0], grey(200));
    TolvikFlashGuardStats st{};
    tolvik_flash_guard_get_stats(g, &st);
    EXPECT_EQ(st.frames, 4u);
    EXPECT_EQ(st.limited_frames, 2u);
    EXPECT_EQ(st.flicker_events, 0u);
    EXPECT_EQ(st.max_delta, 180);

    // The next frame is measured against what was shown: 20 -> 40 shows 31,
    // and a steady 40 is then within the limit of 31 and passes untouched.
    tolvik_flash_guard_reset(g);
    auto low = frame(grey(20)), mid = frame(grey(40)), steady = frame(grey(40));
    EXPECT_EQ(apply(low), 0);
    EXPECT_EQ(apply(mid), 1);
    EXPECT_EQ(mid[0], grey(31));
    EXPECT_EQ(apply(steady), 0);
    EXPECT_EQ(steady[0], grey(40));
}

TEST_F(FlashGuard, AfterAReversalLargeChangesStayLimited)
{
    auto f = frame(grey(20));
    apply(f);
    std::vector<int> results;
    for (uint32_t v : {200u, 20u, 200u, 200u, 200u}) {
        auto next = frame(grey(v));
        results.push_back(apply(next));
    }
    EXPECT_EQ(results, (std::vector<int>{1, 0, 1, 1, 1})) << "no scene-change pass while flickering";
    TolvikFlashGuardStats st{};
    tolvik_flash_guard_get_stats(g, &st);
    EXPECT_EQ(st.flicker_events, 1u);
    EXPECT_EQ(st.flicker_active, 1);
}

TEST_F(FlashGuard, LimitIsClampedAndZeroTurnsItOff)
{
    tolvik_flash_guard_set_limit(g, -5);
    EXPECT_EQ(tolvik_flash_guard_get_limit(g), 0);
    auto f = frame(grey(20));
    EXPECT_EQ(apply(f), 0);
    TolvikFlashGuardStats st{};
    tolvik_flash_guard_get_stats(g, &st);
    EXPECT_EQ(st.frames, 0u) << "a disabled guard counts nothing";
    tolvik_flash_guard_set_limit(g, 1000);
    EXPECT_EQ(tolvik_flash_guard_get_limit(g), 255);
    tolvik_flash_guard_get_stats(nullptr, &st);
    EXPECT_EQ(st.frames, 0u);
}

}  // namespace
