// Smooth 60 on a game that repeats pictures: P1, P1, P2 shows the average of
// P1 and P2 on P2's first VBlank; pictures that change every VBlank and scene
// cuts are shown as they are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "present/mod_hooks.h"
#include "present/present_config.h"
#include "present/smooth_60.h"

namespace {

const char kActive[] = "lumivane: 60 FPS smoothing active (guest timing preserved)\n";

std::vector<uint32_t> picture(uint32_t argb, uint32_t w = 64, uint32_t h = 32)
{
    return std::vector<uint32_t>(size_t(w) * h, argb);
}

std::vector<uint32_t> shown(std::vector<uint32_t> p, uint32_t w = 64, uint32_t h = 32)
{
    smooth_60_present(p.data(), w, h, true);
    return p;
}

void set_config_switch(bool on)
{
    LumivaneV4::SessionConfig c = present::config();
    c.smooth_60fps = on;
    present::configure(c);
}

class Smooth60 : public testing::Test {
protected:
    void SetUp() override
    {
        psx_smooth_60fps_set(1);
        g_smooth_60_state = Smooth60State{};
    }
    void TearDown() override
    {
        psx_smooth_60fps_set(0);
        set_config_switch(false);
        g_smooth_60_state = Smooth60State{};
    }
};

TEST_F(Smooth60, RepeatedPictureThenANewOneIsBlended)
{
    const auto p1 = picture(0xFF204060), p2 = picture(0xFF6080A0), p3 = picture(0xFFA0C0E0);
    const auto p4 = picture(0xFF8090A0), p5 = picture(0xFF406080);  // small changes: no scene cuts
    testing::internal::CaptureStdout();
    EXPECT_EQ(shown(p1), p1);
    EXPECT_EQ(shown(p1), p1);
    EXPECT_EQ(shown(p2), picture(0xFF406080)) << "the half-sum of each channel";
    EXPECT_EQ(shown(p2), p2);
    EXPECT_EQ(shown(p3), picture(0xFF80A0C0)) << "the held picture blends into the next";
    EXPECT_EQ(shown(p4), p4) << "p3 was shown only once";
    EXPECT_EQ(shown(p4), p4);
    EXPECT_EQ(shown(p5), picture(0xFF607890));
    // Not eligible for a while: the state goes, the line is not printed again.
    std::vector<uint32_t> q = p1;
    smooth_60_present(q.data(), 64, 32, false);
    EXPECT_EQ(q, p1);
    EXPECT_FALSE(g_smooth_60_state.valid);
    shown(p1);
    shown(p1);
    EXPECT_EQ(shown(p2), picture(0xFF406080));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kActive) << "once per process";
}

TEST_F(Smooth60, EveryPixelIsBlendedAndComesOutOpaque)
{
    std::vector<uint32_t> a(64 * 32), b(64 * 32), want(64 * 32);
    for (uint32_t i = 0; i < a.size(); ++i) {
        a[i] = (i * 0x010203u) & 0xFEFEFEu;  // no alpha in the game's picture
        b[i] = 0x80000000u | ((i * 0x030201u + 0x404040u) & 0xFEFEFEu);
        want[i] = 0xFF000000u | ((a[i] >> 1) + ((b[i] & 0xFFFFFFu) >> 1));
    }
    testing::internal::CaptureStdout();
    shown(a);
    shown(a);
    EXPECT_EQ(shown(b), want);
    testing::internal::GetCapturedStdout();
}

TEST_F(Smooth60, ChangingEveryVblankOrACutIsNotBlended)
{
    for (uint32_t c : {0xFF101010u, 0xFF202020u, 0xFF303030u}) EXPECT_EQ(shown(picture(c)), picture(c));

    smooth_60_present(nullptr, 0, 0, false);
    shown(picture(0xFF000000));
    shown(picture(0xFF000000));
    EXPECT_EQ(shown(picture(0xFFFFFFFF)), picture(0xFFFFFFFF)) << "a scene cut";
    // The cut is the picture the next one is compared with and blended into.
    EXPECT_EQ(shown(picture(0xFFFFFFFF)), picture(0xFFFFFFFF));
    testing::internal::CaptureStdout();
    EXPECT_EQ(shown(picture(0xFFE0E0E0)), picture(0xFFEFEFEF));
    testing::internal::GetCapturedStdout();
}

// Either switch turns it on; off, not eligible, no pixels or an empty picture
// leave the picture alone and forget the state.
TEST_F(Smooth60, SwitchesAndEligibility)
{
    psx_smooth_60fps_set(0);
    set_config_switch(true);
    testing::internal::CaptureStdout();
    shown(picture(0xFF204060));
    shown(picture(0xFF204060));
    EXPECT_EQ(shown(picture(0xFF6080A0)), picture(0xFF406080)) << "the session's switch alone";
    testing::internal::GetCapturedStdout();
    set_config_switch(false);
    psx_smooth_60fps_set(1);

    enum How { Off, NotEligible, NoPixels, NoColumns, NoLines };
    for (How how : {Off, NotEligible, NoPixels, NoColumns, NoLines}) {
        SCOPED_TRACE(int(how));
        shown(picture(0xFF204060));
        shown(picture(0xFF204060));
        ASSERT_TRUE(g_smooth_60_state.valid);
        std::vector<uint32_t> p = picture(0xFF6080A0);
        if (how == Off) psx_smooth_60fps_set(0);
        smooth_60_present(how == NoPixels ? nullptr : p.data(), how == NoColumns ? 0 : 64, how == NoLines ? 0 : 32,
                          how != NotEligible);
        psx_smooth_60fps_set(1);
        EXPECT_EQ(p, picture(0xFF6080A0));
        EXPECT_FALSE(g_smooth_60_state.valid);
        EXPECT_EQ(shown(picture(0xFF6080A0)), picture(0xFF6080A0)) << "nothing old to blend with";
    }
}

TEST_F(Smooth60, ASizeChangeStartsOver)
{
    struct Size {
        uint32_t w, h;
    };
    for (Size z : {Size{32, 32}, Size{64, 16}}) {
        SCOPED_TRACE(testing::Message() << z.w << "x" << z.h);
        g_smooth_60_state = Smooth60State{};
        shown(picture(0xFF204060));
        shown(picture(0xFF204060));
        EXPECT_EQ(shown(picture(0xFF6080A0, z.w, z.h), z.w, z.h), picture(0xFF6080A0, z.w, z.h));
        EXPECT_EQ(g_smooth_60_state.width, z.w);
        EXPECT_EQ(g_smooth_60_state.height, z.h);
        EXPECT_EQ(shown(picture(0xFF204060, z.w, z.h), z.w, z.h), picture(0xFF204060, z.w, z.h))
            << "no repeat seen at the new size yet";
    }
}

// A picture that differs from the repeated one only where the hash does not
// sample is still a new picture.
TEST_F(Smooth60, AChangeOutsideTheHashSamplesIsANewPicture)
{
    const auto p = picture(0xFF204060, 128, 64);  // 8192 pixels: every second one sampled
    auto q = p;
    q[1] = 0xFF6080A0;
    shown(p, 128, 64);
    shown(p, 128, 64);
    testing::internal::CaptureStdout();
    const auto got = shown(q, 128, 64);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(got[1], 0xFF406080u);
    EXPECT_EQ(got[0], p[0]);
}

// Scene cuts: more than three quarters of the samples changed by more than 320
// (summed over the channels) and more than 360 a sample on average.
TEST_F(Smooth60, SceneCutThresholds)
{
    struct Run {
        uint32_t count, from, to;  // `count` pixels changing from `from` to `to`
    };
    struct Case {
        const char* what;
        uint32_t w, h;
        std::vector<Run> runs;
        bool alternate;  // the runs take turns pixel by pixel (counts unused)
        bool cut;
    };
    const uint32_t base = 0xFF303030, up120 = 0xFFA8A8A8, up121 = 0xFFA9A8A8, up110 = 0xFF9E9E9E;
    const uint32_t up107 = 0xFF9B9B9B, up106 = 0xFF9B9B9A, black = 0xFF000000, white = 0xFFFFFFFF;
    const Case cases[] = {
        {"every sample 360", 64, 32, {{2048, base, up120}}, false, false},
        {"one sample 361, the rest 360", 64, 32, {{1, base, up121}, {2047, base, up120}}, false, true},
        {"every sample 330: big but not on average", 64, 32, {{2048, base, up110}}, false, false},
        {"80% at 321, 20% at 765", 64, 32, {{1640, base, up107}, {408, black, white}}, false, true},
        {"80% at 320, 20% at 765", 64, 32, {{1640, base, up106}, {408, black, white}}, false, false},
        {"exactly 75% at 765", 64, 32, {{1536, black, white}, {512, base, base}}, false, false},
        {"75% and one sample at 765", 64, 32, {{1537, black, white}, {511, base, base}}, false, true},
        {"every second pixel, all sampled", 64, 32, {{1, black, white}, {1, base, base}}, true, false},
        {"every second pixel, the sampled ones", 128, 64, {{1, black, white}, {1, base, base}}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_smooth_60_state = Smooth60State{};
        const size_t n = size_t(c.w) * c.h;
        std::vector<uint32_t> from(n), to(n);
        size_t i = 0;
        if (c.alternate) {
            for (; i < n; ++i) from[i] = c.runs[i % c.runs.size()].from, to[i] = c.runs[i % c.runs.size()].to;
        } else {
            for (const Run& r : c.runs)
                for (uint32_t k = 0; k < r.count && i < n; ++k, ++i) from[i] = r.from, to[i] = r.to;
        }
        ASSERT_EQ(i, n);
        shown(from, c.w, c.h);
        shown(from, c.w, c.h);
        testing::internal::CaptureStdout();
        const bool unblended = shown(to, c.w, c.h) == to;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(unblended, c.cut);
    }
}

}  // namespace
