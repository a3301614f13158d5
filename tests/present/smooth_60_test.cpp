// Smooth 60 on a game that repeats pictures: P1, P1, P2 shows the average of
// P1 and P2 on P2's first VBlank; pictures that change every VBlank and scene
// cuts are shown as they are.
#include <gtest/gtest.h>

#include <vector>

#include "present/mod_hooks.h"
#include "present/smooth_60.h"

namespace {

std::vector<uint32_t> picture(uint32_t argb) { return std::vector<uint32_t>(64 * 32, argb); }

std::vector<uint32_t> shown(std::vector<uint32_t> p)
{
    smooth_60_present(p.data(), 64, 32, true);
    return p;
}

class Smooth60 : public testing::Test {
protected:
    void SetUp() override
    {
        psx_smooth_60fps_set(1);
        smooth_60_present(nullptr, 0, 0, false);
    }
    void TearDown() override { psx_smooth_60fps_set(0); }
};

TEST_F(Smooth60, RepeatedPictureThenANewOneIsBlended)
{
    const auto p1 = picture(0xFF204060), p2 = picture(0xFF6080A0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(shown(p1), p1);
    EXPECT_EQ(shown(p1), p1);
    EXPECT_EQ(shown(p2), picture(0xFF406080)) << "the half-sum of each channel";
    EXPECT_EQ(shown(p2), p2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "lumivane: 60 FPS smoothing active (guest timing preserved)\n");
}

TEST_F(Smooth60, ChangingEveryVblankOrACutIsNotBlended)
{
    for (uint32_t c : {0xFF101010u, 0xFF202020u, 0xFF303030u}) EXPECT_EQ(shown(picture(c)), picture(c));

    smooth_60_present(nullptr, 0, 0, false);
    shown(picture(0xFF000000));
    shown(picture(0xFF000000));
    EXPECT_EQ(shown(picture(0xFFFFFFFF)), picture(0xFFFFFFFF)) << "a scene cut";

    // Off, or not eligible: nothing is touched and the state is forgotten.
    psx_smooth_60fps_set(0);
    EXPECT_EQ(shown(picture(0xFF123456)), picture(0xFF123456));
    EXPECT_FALSE(g_smooth_60_state.valid);
}

}  // namespace
