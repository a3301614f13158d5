// The UI library's frame blender and flash guard on small frames.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "present/frame_blend.h"

namespace {

// Every hand-written frame is one uniform colour at this size, so a channel's mean equals its
// pixel value, and a tightly packed row is W * 4 = 32 bytes.
constexpr int W = 8, H = 4;

std::vector<uint32_t> frame(uint32_t pixel) { return std::vector<uint32_t>(W * H, pixel); }
// `v` and `alpha` must stay within 0..255: a larger `v` would spill into the neighbouring
// channel's bits.
uint32_t grey(uint32_t v, uint32_t alpha = 0xFF) { return alpha << 24 | v << 16 | v << 8 | v; }

TEST(FrameBlend, AveragesWithThePreviousFrame)
{
    TolvikFrameBlend* b = tolvik_frame_blend_create();
    auto f1 = frame(grey(100)), f2 = frame(grey(51)), f3 = frame(grey(11));
    EXPECT_EQ(tolvik_frame_blend_apply(b, f1.data(), W, H, W * 4), 0);
    EXPECT_EQ(f1[0], grey(100));
    EXPECT_EQ(tolvik_frame_blend_apply(b, f2.data(), W, H, W * 4), 1);
    // (100 + 51) / 2 is 75.5, and integer division gives 75.
    EXPECT_EQ(f2[5], grey(75)) << "fractions dropped";
    // Holding blends with the stored (unblended) second frame and keeps it.
    EXPECT_EQ(tolvik_frame_blend_apply_holding(b, f3.data(), W, H, W * 4), 1);
    // (51 + 11) / 2 = 31. Had the blended 75 been stored instead of the original 51, this would
    // read 43.
    EXPECT_EQ(f3[0], grey(31));
    auto f4 = frame(grey(51));
    EXPECT_EQ(tolvik_frame_blend_apply_holding(b, f4.data(), W, H, W * 4), 1);
    // Blending 51 with a kept 51 gives 51 again. If the holding call had stored its own frame of
    // 11, the result would be 31.
    EXPECT_EQ(f4[0], grey(51));

    // A new size starts over; the next frame of that size blends.
    std::vector<uint32_t> small(4 * 2, grey(10));
    // 16 is the byte length of a 4-pixel row. The 0 says that no blending took place, because the
    // stored frame has another size.
    EXPECT_EQ(tolvik_frame_blend_apply(b, small.data(), 4, 2, 16), 0);
    EXPECT_EQ(small[0], grey(10));
    std::vector<uint32_t> small2(4 * 2, grey(20));
    EXPECT_EQ(tolvik_frame_blend_apply(b, small2.data(), 4, 2, 16), 1);
    EXPECT_EQ(small2[0], grey(15));
    // 12 bytes hold only three of the four pixels in a row, so the call is refused.
    EXPECT_EQ(tolvik_frame_blend_apply(b, small2.data(), 4, 2, 12), 0) << "stride below the row";
    tolvik_frame_blend_destroy(b);
    EXPECT_EQ(tolvik_frame_blend_apply(nullptr, small2.data(), 4, 2, 16), 0);
}

// Each test starts with a fresh guard in `g`. A test may destroy and replace it, but must leave a
// live guard there for `TearDown` to destroy.
class FlashGuard : public testing::Test {
protected:
    void SetUp() override { g = tolvik_flash_guard_create(); }
    void TearDown() override { tolvik_flash_guard_destroy(g); }
    // Filters `f` in place and returns 1 if the frame was limited, 0 if it passed unchanged. `f`
    // must hold W * H pixels.
    int apply(std::vector<uint32_t>& f) { return tolvik_flash_guard_apply(g, f.data(), W, H, W * 4); }
    TolvikFlashGuard* g = nullptr;
};

TEST_F(FlashGuard, AJumpIsLimitedTwiceThenPasses)
{
    // The expected pixel values in this test are worked out from this default limit of 12.
    EXPECT_EQ(tolvik_flash_guard_get_limit(g), 12);
    auto dark = frame(grey(20));
    EXPECT_EQ(apply(dark), 0);
    auto bright = frame(grey(200, 0x40));
    EXPECT_EQ(apply(bright), 1);
    // t = 12 * 256 / 180 = 17: 20 + 180 * 17 / 256 = 31.
    EXPECT_EQ(bright[0], grey(31, 0x40)) << "alpha is the new frame's";
    auto again = frame(grey(200));
    // The shown frame is now at 31, so the gap is 169: t = 12 * 256 / 169 = 18, and the frame
    // moves only to 31 + 169 * 18 / 256 = 42.
    EXPECT_EQ(apply(again), 1);
    auto third = frame(grey(200));
    // The gap from the shown 42 to 200 is still far above the limit. It is the two limited frames
    // in a row, with no flicker active, that let this one through.
    EXPECT_EQ(apply(third), 0) << "a scene change gets through after two limited frames";
    EXPECT_EQ(third[0], grey(200));
    TolvikFlashGuardStats st{};
    tolvik_flash_guard_get_stats(g, &st);
    EXPECT_EQ(st.frames, 4u);
    EXPECT_EQ(st.limited_frames, 2u);
    EXPECT_EQ(st.flicker_events, 0u);
    // The delta is measured between incoming frames, 200 - 20, not between the frames shown.
    EXPECT_EQ(st.max_delta, 180);

    // The next frame is measured against what was shown: 20 -> 40 shows 31,
    // and a steady 40 is then within the limit of 31 and passes untouched.
    tolvik_flash_guard_reset(g);
    auto low = frame(grey(20)), mid = frame(grey(40)), steady = frame(grey(40));
    EXPECT_EQ(apply(low), 0);
    EXPECT_EQ(apply(mid), 1);
    // t = 12 * 256 / 20 = 153, and 20 + 20 * 153 / 256 = 31.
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
    // The second value, 20, is a reversal but passes: the frame shown before it was 31, only 11
    // away. The last three are limited in a row because the active flicker blocks the pass that
    // would follow two limited frames.
    EXPECT_EQ(results, (std::vector<int>{1, 0, 1, 1, 1})) << "no scene-change pass while flickering";
    TolvikFlashGuardStats st{};
    tolvik_flash_guard_get_stats(g, &st);
    // The second reversal, back up to 200, arrives while flicker is already active, so it extends
    // the mode without counting a new event.
    EXPECT_EQ(st.flicker_events, 1u);
    EXPECT_EQ(st.flicker_active, 1);

    // Flicker mode lasts 45 frames from the last reversal, that frame included.
    tolvik_flash_guard_reset(g);
    for (uint32_t v : {20u, 200u, 20u}) {
        auto next = frame(grey(v));
        apply(next);
    }
    int steady = 0;
    // The bound of 100 ends the loop even if flicker mode never switches off, so a failure shows
    // up as a wrong count and not as a hang.
    for (tolvik_flash_guard_get_stats(g, &st); st.flicker_active && steady < 100; ++steady) {
        auto next = frame(grey(20));
        apply(next);
        tolvik_flash_guard_get_stats(g, &st);
    }
    // The reversal frame itself uses one of the 45, which leaves 44 steady ones.
    EXPECT_EQ(steady, 44);
    // One event comes from before the reset and one from after it: a reset does not clear the
    // statistics.
    EXPECT_EQ(st.flicker_events, 2u);

    // A reset leaves flicker mode and forgets the frame: a jump right after it passes untouched.
    for (uint32_t v : {200u, 20u}) {
        auto next = frame(grey(v));
        apply(next);
    }
    tolvik_flash_guard_get_stats(g, &st);
    ASSERT_EQ(st.flicker_active, 1);
    tolvik_flash_guard_reset(g);
    tolvik_flash_guard_get_stats(g, &st);
    EXPECT_EQ(st.flicker_active, 0);
    auto jump = frame(grey(200));
    EXPECT_EQ(apply(jump), 0);
    EXPECT_EQ(jump[0], grey(200));
}

// A reversal is two large changes (at least the limit in one channel mean) whose channel sums have
// opposite signs; a change whose sum is 0 has no direction.
TEST_F(FlashGuard, AReversalNeedsLargeChangesWithASign)
{
    auto rgb = [](uint32_t r, uint32_t gr, uint32_t b) { return 0xFF000000u | r << 16 | gr << 8 | b; };
    struct Case {
        const char* what;
        std::vector<uint32_t> pixels;
        uint64_t events;
    };
    // In the third case green falls by 11 and blue rises by 12, a sum of +1, then the opposite
    // gives -1: one reversal. In the fourth both changes sum to 0, so the final rise to grey 60 is
    // the first with a direction and has nothing to reverse.
    const Case cases[] = {
        {"changes of exactly the limit", {grey(20), grey(32), grey(20)}, 1},
        {"changes below the limit", {grey(20), grey(31), grey(20)}, 0},
        {"one channel up by the limit, one down by less: brighter", {rgb(20, 40, 20), rgb(20, 29, 32), rgb(20, 40, 20)}, 1},
        {"a change whose sum is 0 has no direction", {rgb(20, 40, 20), rgb(20, 28, 32), rgb(20, 40, 20), grey(60)}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A reset would keep the event count of the previous case, so each case needs a new guard.
        tolvik_flash_guard_destroy(g);
        g = tolvik_flash_guard_create();
        for (uint32_t px : c.pixels) {
            auto f = frame(px);
            apply(f);
        }
        TolvikFlashGuardStats st{};
        tolvik_flash_guard_get_stats(g, &st);
        EXPECT_EQ(st.flicker_events, c.events);
    }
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
    // Non-zero values go in first, so that the zeros checked below can only have been written by
    // the call.
    st = {7, 7, 7, 7, 7};
    tolvik_flash_guard_get_stats(nullptr, &st);
    EXPECT_EQ(st.frames, 0u) << "no guard: zeroed statistics";
    EXPECT_EQ(st.flicker_active, 0);
    EXPECT_EQ(tolvik_flash_guard_get_limit(nullptr), 0);
    // Calls on no object, or with nowhere to put the statistics, do nothing.
    tolvik_flash_guard_get_stats(g, nullptr);
    tolvik_flash_guard_reset(nullptr);
    tolvik_flash_guard_destroy(nullptr);
    tolvik_frame_blend_reset(nullptr);
    tolvik_frame_blend_destroy(nullptr);
}

// Independent model of both filters, written byte by byte, to compare whole frames and statistics with
// over long sequences of uneven frames at a padded stride.
struct Frame {
    // `stride_px` counts pixels, while the filters take a stride in bytes, so callers multiply it
    // by 4.
    int w = 0, h = 0, stride_px = 0;
    std::vector<uint32_t> px;  // stride_px words per row; the padding must never change
    uint32_t& at(int x, int y) { return px[size_t(y) * size_t(stride_px) + size_t(x)]; }
    uint32_t at(int x, int y) const { return px[size_t(y) * size_t(stride_px) + size_t(x)]; }
};

// Byte 0 is the lowest (blue in the `rgb` layout above) and byte 3 is alpha.
uint32_t byte_of(uint32_t v, int b) { return v >> (8 * b) & 0xFF; }

// A xorshift generator: the same seed repeats the same frames, so a failing frame number can be
// reproduced. The state must not be 0, because shifts and xors would keep it at 0 forever.
struct Rng {
    uint32_t s;
    uint32_t next()
    {
        s ^= s << 13;
        s ^= s >> 17;
        s ^= s << 5;
        return s;
    }
    // Both ends are included: `range(-3, 3)` takes the remainder by 7, 0..6, and adds it to -3.
    // `hi` must not be below `lo`.
    int range(int lo, int hi) { return lo + int(next() % uint32_t(hi - lo + 1)); }
};

// A frame around one brightness per channel, with noise, and every padding word 0xDEADBEEF.
Frame make_frame(Rng& r, int w, int h, int pad, const int level[3])
{
    Frame f{w, h, w + pad, std::vector<uint32_t>(size_t(w + pad) * size_t(h), 0xDEADBEEFu)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Alpha is random in each pixel, so mishandling it shows up in the comparison.
            uint32_t v = uint32_t(r.range(0, 255)) << 24;
            for (int b = 0; b < 3; ++b) v |= uint32_t(std::clamp(level[b] + r.range(-30, 30), 0, 255)) << (8 * b);
            f.at(x, y) = v;
        }
    return f;
}

// `prev` holds the last stored frame without padding, w words per row. The size starts at -1 so
// that the first frame always counts as a new size and allocates it.
struct BlendModel {
    std::vector<uint32_t> prev;
    int w = -1, h = -1;
    bool has = false;
    int apply(Frame& f, bool holding)
    {
        if (f.w != w || f.h != h) {
            prev.assign(size_t(f.w) * size_t(f.h), 0);
            w = f.w;
            h = f.h;
            has = false;
        }
        // With nothing stored there is nothing to blend with, and a holding call must not store
        // its frame either, so the next call also finds no previous frame.
        if (holding && !has) return 0;
        const int had = has ? 1 : 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint32_t& st = prev[size_t(y) * size_t(w) + size_t(x)];
                // The pixel is read before the blend overwrites it, because the unblended value is
                // what gets stored below.
                const uint32_t c = f.at(x, y);
                if (had) {
                    uint32_t out = 0;
                    // All four bytes are averaged, alpha included. Working on separate bytes keeps
                    // carries out of the neighbouring channel: 255 and 255 give 255.
                    for (int b = 0; b < 4; ++b) out |= (byte_of(c, b) + byte_of(st, b)) / 2 << (8 * b);
                    f.at(x, y) = out;
                }
                if (!holding) st = c;
            }
        if (!holding) has = true;
        return had;
    }
};

struct GuardModel {
    std::vector<uint32_t> prev;
    int w = -1, h = -1, limit = 12;
    bool has = false;
    // `in_mean` describes the last incoming frame and drives flicker detection; `out_mean`
    // describes the last frame shown and drives limiting. `run` counts limited frames in a row,
    // `direction` is the sign of the last large change (0 for none yet), and `hold` is the number
    // of flicker frames left.
    int out_mean[3] = {}, in_mean[3] = {}, run = 0, direction = 0, hold = 0;
    TolvikFlashGuardStats st{};
    // The old means and pixels may stay, since `has` being false keeps them from being read. The
    // limit and the statistics survive a reset.
    void reset() { has = false, run = 0, direction = 0, hold = 0; }
    // Samples every fourth pixel of every second row: a 13 x 7 frame gives 4 columns by 4 rows, 16
    // samples. The filter's limiting decisions depend on these exact positions, so sampling
    // differently would change the results.
    static void means(const Frame& f, int m[3])
    {
        long sum[3] = {}, n = 0;
        for (int y = 0; y < f.h; y += 2)
            for (int x = 0; x < f.w; x += 4, ++n)
                for (int b = 0; b < 3; ++b) sum[b] += long(byte_of(f.at(x, y), b));
        for (int b = 0; b < 3; ++b) m[b] = int(sum[b] / std::max(n, 1L));
    }
    static int max_abs(const int d[3]) { return std::max({std::abs(d[0]), std::abs(d[1]), std::abs(d[2])}); }
    void store(const Frame& f)
    {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) prev[size_t(y) * size_t(w) + size_t(x)] = f.at(x, y);
    }
    int apply(Frame& f)
    {
        // This comes before the size check and the counters, so a disabled guard leaves all its
        // state as it was.
        if (limit <= 0) return 0;
        if (f.w != w || f.h != h) {
            prev.assign(size_t(f.w) * size_t(f.h), 0);
            w = f.w;
            h = f.h;
            reset();
        }
        ++st.frames;
        int m[3];
        means(f, m);
        if (has) {
            const int d[3] = {m[0] - in_mean[0], m[1] - in_mean[1], m[2] - in_mean[2]};
            st.max_delta = std::max(st.max_delta, max_abs(d));
            const int sum = d[0] + d[1] + d[2];
            // A small or directionless change leaves `direction` alone, so a reversal is still
            // recognised when quiet frames lie between the two large changes.
            if (max_abs(d) >= limit && sum != 0) {
                const int sign = sum > 0 ? 1 : -1;
                if (direction != 0 && direction != sign) {
                    // Only entering flicker mode counts as an event; a later reversal just
                    // restarts the 45 frames.
                    if (hold == 0) ++st.flicker_events;
                    hold = 45;
                }
                direction = sign;
            }
        }
        // This runs after a reversal has set `hold` and before the pass check below reads it, so
        // the reversal frame counts as the first of the 45.
        if (hold > 0) --hold;
        // Updated before any of the returns below, so that the next change is measured from this
        // input even when the frame shown differs from it.
        std::copy(m, m + 3, in_mean);
        if (!has) {
            store(f);
            std::copy(m, m + 3, out_mean);
            has = true;
            run = 0;
            return 0;
        }
        const int o[3] = {m[0] - out_mean[0], m[1] - out_mean[1], m[2] - out_mean[2]};
        const int odelta = max_abs(o);
        // Either the change from the shown frame is small enough, or two frames in a row were
        // limited with no flicker active. Both cases show the frame unchanged and restart the
        // count.
        if (odelta <= limit || (run >= 2 && hold == 0)) {
            run = 0;
            store(f);
            std::copy(m, m + 3, out_mean);
            return 0;
        }
        // `odelta` is above `limit` here, so it cannot be 0 and the quotient stays below 256. With
        // a limit of 12, a delta of 13 gives 236 and a delta of 180 gives 17.
        const int t = std::clamp(limit * 256 / odelta, 1, 255);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint32_t& p = prev[size_t(y) * size_t(w) + size_t(x)];
                const uint32_t c = f.at(x, y);
                uint32_t out = c & 0xFF000000u;
                for (int b = 0; b < 3; ++b) {
                    const int pb = int(byte_of(p, b)), cb = int(byte_of(c, b));
                    // `floor` rounds falling values downward where integer division would round
                    // toward zero: a difference of -1 at t = 17 gives -1, not 0. As t is below
                    // 256, the result never overshoots the new value.
                    out |= uint32_t(pb + int(std::floor(double(cb - pb) * t / 256.0))) << (8 * b);
                }
                // The limited pixel becomes the new reference, so the next frame is compared with
                // what was shown and not with what came in.
                f.at(x, y) = p = out;
            }
        // Measured again from the written pixels, because rounding each pixel makes the mean
        // differ slightly from a scaled one.
        means(f, out_mean);
        ++run;
        ++st.limited_frames;
        return 1;
    }
};

// The brightness of each frame: steady stretches, single jumps (scene changes), alternating flashes
// and changes of one channel only, at a few sizes (uneven widths and heights, one pixel, one column).
struct Step {
    int w, h, pad;
    int level[3];
};

std::vector<Step> sequence(Rng& r)
{
    std::vector<Step> s;
    // Each size changes one direction only.
    const int sizes[][3] = {{13, 7, 3}, {13, 4, 0}, {8, 4, 1}, {8, 9, 0}, {1, 9, 2}, {1, 1, 0}, {16, 1, 4}};
    // Each size runs for 70 frames and starts again from level 60. As neighbouring sizes differ in
    // only one dimension, a filter that compared just the width or just the height would be
    // caught.
    for (const auto& sz : sizes) {
        int lv[3] = {60, 60, 60};
        for (int i = 0; i < 70; ++i) {
            // Of the ten values, 0 is a scene change, 1 and 2 move one channel, and 3 flashes on
            // odd frames only. Everything else, including 3 on even frames, is a slow drift.
            const int kind = r.range(0, 9);
            if (kind == 0) {
                for (int& v : lv) v = r.range(0, 255);  // scene change
            } else if (kind <= 2) {
                const int k = r.range(0, 2);
                lv[k] = std::clamp(lv[k] + (r.range(0, 1) ? 1 : -1) * r.range(5, 40), 0, 255);
            } else if (kind == 3 && i % 2) {
                // Mirroring the level makes a second flash undo the first, 60 to 195 and back,
                // which produces the reversals that flicker detection looks for.
                for (int& v : lv) v = 255 - v;  // flash
            } else {
                for (int& v : lv) v = std::clamp(v + r.range(-3, 3), 0, 255);
            }
            s.push_back({sz[0], sz[1], sz[2], {lv[0], lv[1], lv[2]}});
        }
    }
    return s;
}

// Refused calls return 0, leave the pixels alone and keep the stored frame: the next good frame still
// blends with (or is limited against) the one before them.
// Both keep the one frame they took (the blend grey 100, the guard grey 20) and count it alone,
// whatever was refused since: the next frames go on from it. Destroys both.
void expect_the_kept_frame_goes_on(TolvikFrameBlend* b, TolvikFlashGuard* g)
{
    TolvikFlashGuardStats st{};
    tolvik_flash_guard_get_stats(g, &st);
    EXPECT_EQ(st.frames, 1u) << "refused frames are not counted";
    auto next = frame(grey(50)), gnext = frame(grey(200));
    EXPECT_EQ(tolvik_frame_blend_apply(b, next.data(), W, H, W * 4), 1);
    // (100 + 50) / 2 = 75. If a refused frame of grey 200 had been stored, this would be 125.
    EXPECT_EQ(next[0], grey(75));
    EXPECT_EQ(tolvik_flash_guard_apply(g, gnext.data(), W, H, W * 4), 1);
    // 31 is the limited step from 20 toward 200. With a refused 200 stored instead, the frame
    // would have passed unchanged with a result of 0.
    EXPECT_EQ(gnext[0], grey(31));
    tolvik_frame_blend_destroy(b);
    tolvik_flash_guard_destroy(g);
}

TEST(FrameBlend, RefusedCallsChangeNothing)
{
    struct Bad {
        bool null_pixels;
        int w, h;
        uint64_t stride;
    };
    // Each entry breaks one argument and keeps the rest valid, so every check is tested alone. The
    // last stride is 31 bytes, one short of a full row.
    const Bad bad[] = {{true, W, H, W * 4}, {false, 0, H, W * 4}, {false, W, 0, W * 4},
                       {false, -1, H, W * 4}, {false, W, -1, W * 4}, {false, W, H, W * 4 - 1}};
    TolvikFrameBlend* b = tolvik_frame_blend_create();
    TolvikFlashGuard* g = tolvik_flash_guard_create();
    auto first = frame(grey(100)), gfirst = frame(grey(20));
    ASSERT_EQ(tolvik_frame_blend_apply(b, first.data(), W, H, W * 4), 0);
    ASSERT_EQ(tolvik_flash_guard_apply(g, gfirst.data(), W, H, W * 4), 0);
    for (const Bad& c : bad) {
        SCOPED_TRACE(testing::Message() << c.w << " x " << c.h << " stride " << c.stride << (c.null_pixels ? " no pixels" : ""));
        auto f = frame(grey(200));
        uint32_t* px = c.null_pixels ? nullptr : f.data();
        EXPECT_EQ(tolvik_frame_blend_apply(b, px, c.w, c.h, c.stride), 0);
        EXPECT_EQ(tolvik_frame_blend_apply_holding(b, px, c.w, c.h, c.stride), 0);
        EXPECT_EQ(tolvik_flash_guard_apply(g, px, c.w, c.h, c.stride), 0);
        EXPECT_EQ(f, frame(grey(200)));
    }
    expect_the_kept_frame_goes_on(b, g);
}

// A frame whose stored copy cannot be allocated is refused before a pixel is
// touched, and the frame stored before it is kept for the next one.
TEST(FrameBlend, AFrameTooLargeToStoreIsRefusedAndTheStoredOneKept)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer aborts on an allocation this large";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    GTEST_SKIP() << "the address sanitizer aborts on an allocation this large";
#endif
#endif
    // 2^31-1 squared pixels: no allocator grants it; the pixels given are one
    // row of the claimed stride, so a filter that went on would fault.
    constexpr int kHuge = 0x7FFFFFFF;
    // Exactly one row of the claimed width, so the stride is valid and cannot be the cause of the
    // refusal. The product needs 64 bits; the whole frame would take 2^64 - 2^34 + 4 bytes, just
    // short of overflowing.
    constexpr uint64_t kHugeStride = 4ull * uint64_t(kHuge);
    TolvikFrameBlend* b = tolvik_frame_blend_create();
    TolvikFlashGuard* g = tolvik_flash_guard_create();
    auto first = frame(grey(100)), gfirst = frame(grey(20));
    ASSERT_EQ(tolvik_frame_blend_apply(b, first.data(), W, H, W * 4), 0);
    ASSERT_EQ(tolvik_flash_guard_apply(g, gfirst.data(), W, H, W * 4), 0);
    // The addresses are kept to show later that the stored buffers were neither replaced nor
    // dropped.
    const uint32_t* stored = b->prev;
    const uint32_t* gstored = g->prev;
    auto big = frame(grey(200));
    EXPECT_EQ(tolvik_frame_blend_apply(b, big.data(), kHuge, kHuge, kHugeStride), 0);
    EXPECT_EQ(tolvik_frame_blend_apply_holding(b, big.data(), kHuge, kHuge, kHugeStride), 0);
    EXPECT_EQ(tolvik_flash_guard_apply(g, big.data(), kHuge, kHuge, kHugeStride), 0);
    EXPECT_EQ(big, frame(grey(200)));
    EXPECT_EQ(b->prev, stored);
    EXPECT_EQ(g->prev, gstored);
    // The size must stay with the buffer: if it had changed, the next 8 x 4 frame would look like
    // a new size and would not be blended.
    EXPECT_EQ(b->width, uint32_t(W));
    EXPECT_EQ(b->height, uint32_t(H));
    EXPECT_EQ(g->width, uint32_t(W));
    EXPECT_EQ(g->height, uint32_t(H));
    expect_the_kept_frame_goes_on(b, g);
}

TEST(FrameBlend, LongSequencesMatchAByteByByteModel)
{
    Rng r{0x1234567u};
    TolvikFrameBlend* b = tolvik_frame_blend_create();
    BlendModel m;
    int i = 0;
    for (const Step& s : sequence(r)) {
        // `want` is a copy that the model filters while the library filters `f`. Comparing the
        // whole vectors afterwards also covers the padding words.
        Frame f = make_frame(r, s.w, s.h, s.pad, s.level), want = f;
        const bool holding = r.range(0, 3) == 0;
        if (r.range(0, 40) == 0) {
            tolvik_frame_blend_reset(b);
            // Clearing `has` is enough: the next storing call overwrites every pixel of `prev`.
            m.has = false;
        }
        const int expect = m.apply(want, holding);
        const int got = holding ? tolvik_frame_blend_apply_holding(b, f.px.data(), f.w, f.h, uint64_t(f.stride_px) * 4)
                                : tolvik_frame_blend_apply(b, f.px.data(), f.w, f.h, uint64_t(f.stride_px) * 4);
        // The assertions stop at the first mismatch, since each later frame depends on the stored
        // one and would fail as well.
        ASSERT_EQ(got, expect) << "frame " << i;
        ASSERT_EQ(f.px, want.px) << "frame " << i << " (" << s.w << " x " << s.h << ")";
        ++i;
    }
    tolvik_frame_blend_destroy(b);
}

TEST_F(FlashGuard, LongSequencesMatchAByteByByteModel)
{
    Rng r{0x9E3779B9u};
    // 1 and 255 are the ends of the enabled range. The generator carries on between limits, so
    // each limit sees a different sequence.
    for (int limit : {12, 1, 40, 255}) {
        tolvik_flash_guard_destroy(g);
        // A new guard starts its statistics at zero together with the new model; a reset would
        // keep the old totals.
        g = tolvik_flash_guard_create();
        tolvik_flash_guard_set_limit(g, limit);
        GuardModel m;
        m.limit = limit;
        int i = 0, limited = 0;
        for (const Step& s : sequence(r)) {
            Frame f = make_frame(r, s.w, s.h, s.pad, s.level), want = f;
            if (r.range(0, 50) == 0) {
                tolvik_flash_guard_reset(g);
                m.reset();
            }
            const int expect = m.apply(want);
            limited += expect;
            ASSERT_EQ(tolvik_flash_guard_apply(g, f.px.data(), f.w, f.h, uint64_t(f.stride_px) * 4), expect)
                << "limit " << limit << " frame " << i;
            ASSERT_EQ(f.px, want.px) << "limit " << limit << " frame " << i;
            TolvikFlashGuardStats st{};
            tolvik_flash_guard_get_stats(g, &st);
            ASSERT_EQ(st.frames, m.st.frames);
            ASSERT_EQ(st.limited_frames, m.st.limited_frames) << "limit " << limit << " frame " << i;
            ASSERT_EQ(st.flicker_events, m.st.flicker_events) << "limit " << limit << " frame " << i;
            ASSERT_EQ(st.max_delta, m.st.max_delta) << "limit " << limit << " frame " << i;
            // The model's `hold` has already been decremented for this frame, so the flag turns 0
            // on the very frame that uses up the last of the 45.
            ASSERT_EQ(st.flicker_active, m.hold > 0 ? 1 : 0) << "limit " << limit << " frame " << i;
            ++i;
        }
        // Means lie in 0..255, so no change can exceed a limit of 255 and nothing is limited
        // there. For the other limits, this check makes sure that the limiting path was really
        // exercised.
        if (limit < 255) {
            EXPECT_GT(limited, 5) << "the sequence limits frames at limit " << limit;
        }
    }
}

}  // namespace
