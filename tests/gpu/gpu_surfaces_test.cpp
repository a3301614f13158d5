// Internal-resolution copy, wide surfaces, filtering and stretched sprites of
// the software backend.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "gpu_test_util.h"
#include "runtime/gpu/gpu_sw.h"
#include "runtime/gpu/gpu_sw_state.h"

namespace {

class SurfaceTest : public GpuTest {
protected:
    void TearDown() override {
        sw_wide_configure(0, 0);
        sw_set_texture_filter(0);
        GpuTest::TearDown();
    }
    // 15-bit texels at page x 64 row 0: value i + 1 at column i.
    void texture_row(int n) {
        std::vector<uint16_t> row(n);
        for (int i = 0; i < n; ++i) row[i] = uint16_t(i + 1);
        upload(64, 0, n, 1, row.data());
        gp0({0xE1000000 | 1u | (2u << 7)});
    }
};

std::vector<uint32_t> hires(int x, int y, int w, int h) {
    const int s = gr_scale();
    std::vector<uint32_t> out(size_t(w) * h * s * s);
    gr_render_display_hires(out.data(), w * s * 4, x, y, w, h);
    return out;
}

TEST_F(SurfaceTest, ScaledCopyFollowsSpritesAndTransfers) {
    gr_set_scale(2);
    texture_row(2);
    gp0({0x65808080, xy(0, 0), 0, xy(2, 1)});  // each texel becomes a 2 x 2 block
    std::vector<uint32_t> out = hires(0, 0, 2, 1);
    const uint32_t t1 = 0xFF000000u | (8u << 16), t2 = 0xFF000000u | (16u << 16);
    EXPECT_EQ(out, (std::vector<uint32_t>{t1, t1, t2, t2, t1, t1, t2, t2}));
    // A copy carries the blocks along, and a fill (also one wrapping round the
    // right edge) covers every internal pixel of its area.
    gp0({0x80000000, xy(0, 0), xy(500, 50), xy(2, 1)});
    EXPECT_EQ(hires(500, 50, 2, 1), (std::vector<uint32_t>{t1, t1, t2, t2, t1, t1, t2, t2}));
    gp0({0x020000FF, xy(1008, 5), xy(32, 2)});
    const uint32_t red = hires(1008, 5, 1, 1)[0];
    EXPECT_NE(red, 0xFF000000u);
    for (int x : {1008, 1023, 0, 15})
        EXPECT_EQ(hires(x, 5, 1, 2), std::vector<uint32_t>(8, red)) << x;
    gp0({0x020000FF, xy(32, 8), xy(16, 1)});
    EXPECT_EQ(hires(32, 8, 16, 1), std::vector<uint32_t>(64, red));
    EXPECT_EQ(hires(48, 8, 1, 1), std::vector<uint32_t>(4, 0xFF000000u));
    // The draw area's last column and row are whole blocks, and nothing past them is drawn.
    gp0({0xE3000000 | (300u << 10) | 300u, 0xE4000000 | (310u << 10) | 310u});
    gp0({0x600000FF, xy(290, 290), xy(40, 40)});
    EXPECT_EQ(hires(310, 310, 1, 1), std::vector<uint32_t>(4, red));
    EXPECT_EQ(hires(311, 310, 1, 1), std::vector<uint32_t>(4, 0xFF000000u));
    EXPECT_EQ(hires(310, 311, 1, 1), std::vector<uint32_t>(4, 0xFF000000u));
    // A single written pixel (rows past 511 wrap) fills its whole block.
    gr_vram_write(700, 513, 0x001F);
    EXPECT_EQ(gpu_get_vram()[1 * 1024 + 700], 0x001F);
    EXPECT_EQ(hires(700, 1, 1, 1), std::vector<uint32_t>(4, red));
    EXPECT_EQ(hires(16, 5, 1, 1), std::vector<uint32_t>(4, 0xFF000000u));

    gr_set_scale(3);
    std::vector<uint16_t> all(1024 * 512);
    for (size_t i = 0; i < all.size(); ++i) all[i] = uint16_t(i * 7);
    gr_vram_transfer_in(0, 0, 1024, 512, all.data());
    out = hires(100, 200, 1, 1);
    for (uint32_t p : out) EXPECT_EQ(p, hires(100, 200, 1, 1)[0]);
    uint32_t native;
    gr_render_display(&native, 4, 100, 200, 1, 1);
    EXPECT_EQ(out[0], native);
}

TEST_F(SurfaceTest, StretchedSpriteWithReversedSpanIsMirrored) {
    texture_row(16);
    gr_set_color_modulation(128, 128, 128, 1);
    gr_draw_textured_rect_scaled(0, 10, 16, 1, 15, 0, -1, 1, 0, 0, 64 / 64 | (2 << 7));
    for (int j = 0; j < 16; ++j) EXPECT_EQ(px(j, 10), 16 - j) << j;
}

TEST_F(SurfaceTest, BilinearSamplesRespectTransparency) {
    const uint16_t texels[4] = {0x0000, 0x001F, 0x001F, 0x001F};
    upload(64, 0, 2, 2, texels);
    const uint32_t page = 1 | (2 << 7);
    sw_set_texture_window(0);
    sw_tri_uv_limits((const int32_t[3]){0, 10, 0}, (const int32_t[3]){0, 0, 10},
                     (const int32_t[3]){0, 2, 0}, (const int32_t[3]){0, 0, 2});
    // A transparent base texel stays transparent whatever its neighbours hold,
    // also off its centre where the opaque neighbours carry weight.
    EXPECT_EQ(texel_fetch_bilinear(page, 0, 0, 0.5f, 0.5f), 0);
    EXPECT_EQ(texel_fetch_bilinear(page, 0, 0, 0.8f, 0.8f), 0);
    // On a texel centre only that texel counts.
    EXPECT_EQ(texel_fetch_bilinear(page, 0, 0, 1.5f, 0.5f), 0x001F);
    // Halfway between two opaque texels and a transparent one: colour from the opaque ones.
    EXPECT_EQ(texel_fetch_bilinear(page, 0, 0, 1.0f, 1.5f) & 0x7FFF, 0x001F);
}

TEST_F(SurfaceTest, BilinearWeightsChannelsAndMaskBit) {
    // Red 8 | red 24 with bit 15 / green 8 | blue 8.
    const uint16_t texels[4] = {0x0008, 0x8018, 8 << 5, 8 << 10};
    upload(64, 0, 2, 2, texels);
    const uint32_t page = 1 | (2 << 7);
    sw_set_texture_window(0);
    sw_tri_uv_limits((const int32_t[3]){0, 10, 0}, (const int32_t[3]){0, 0, 10},
                     (const int32_t[3]){0, 2, 0}, (const int32_t[3]){0, 0, 2});
    struct Case {
        float u, v;
        uint16_t expect;
    };
    const Case cases[] = {
        {1.0f, 0.5f, 0x8000 | 16},                  // halfway along u; half the weight has bit 15
        {0.75f, 0.5f, 12},                           // a quarter of the way: 3/4 + 1/4
        {0.5f, 1.0f, 4 | 4 << 5},                    // halfway along v
        {1.0f, 1.0f, 8 | 2 << 5 | 2 << 10},  // all four equally; a quarter with bit 15 is too few
    };
    for (const Case& c : cases)
        EXPECT_EQ(texel_fetch_bilinear(page, 0, 0, c.u, c.v), c.expect) << c.u << "," << c.v;
}

TEST_F(SurfaceTest, BilinearStaysInsideTheTexelsATriangleMaps) {
    // Red 4 (k + 1) at u = k on row 0 and at v = k on column 0.
    for (int k = 0; k < 5; ++k) {
        const uint16_t t = uint16_t(4 * (k + 1));
        upload(64 + k, 0, 1, 1, &t);
        upload(64, k, 1, 1, &t);
    }
    const uint32_t page = 1 | (2 << 7);
    sw_set_texture_window(0);
    const int32_t xs[3] = {0, 10, 0}, ys[3] = {0, 0, 10}, zero[3] = {0, 0, 0};
    const int32_t grows[3] = {0, 4, 0}, shrinks[3] = {4, 0, 4};
    // Growing towards the right the last coordinate is exclusive: 3.75 may not
    // reach texel 4. Shrinking, the first is: 1.25 may not reach texel 0.
    sw_tri_uv_limits(xs, ys, grows, zero);
    EXPECT_EQ(texel_fetch_bilinear(page, 0, 0, 3.75f, 0.5f), 16);
    sw_tri_uv_limits(xs, ys, shrinks, zero);
    EXPECT_EQ(texel_fetch_bilinear(page, 0, 0, 1.25f, 0.5f), 8);
    // The same for v, whose gradient runs down the screen.
    const int32_t xv[3] = {0, 0, 10}, yv[3] = {0, 10, 0};
    sw_tri_uv_limits(xv, yv, zero, grows);
    EXPECT_EQ(texel_fetch_bilinear(page, 0, 0, 0.5f, 3.75f), 16);
    sw_tri_uv_limits(xv, yv, zero, shrinks);
    EXPECT_EQ(texel_fetch_bilinear(page, 0, 0, 0.5f, 1.25f), 8);
}

TEST_F(SurfaceTest, FilteredSpriteKeepsItsOwnColumns) {
    // Two columns, red 8 and red 24, on two rows; the filter may blend them
    // but must not pull the sprite's edges outside its texels.
    const uint16_t texels[4] = {8, 24, 8, 24};
    upload(64, 0, 2, 2, texels);
    gp0({0xE1000000 | 1u | (2u << 7)});
    sw_set_texture_filter(1);
    gp0({0x65808080, xy(0, 30), 0, xy(2, 2)});
    for (int y : {30, 31}) {
        EXPECT_EQ(px(0, y) & 31, 8) << y;
        EXPECT_GT(px(1, y) & 31, 20) << y;
    }
}

TEST_F(SurfaceTest, FilteredTrianglesKeepTransparencyAndModulation) {
    // White texels at rows 0-3 of page x 64, transparent ones at rows 8-11.
    std::vector<uint16_t> white(16, 0x7FFF), clear(16, 0);
    upload(64, 0, 4, 4, white.data());
    upload(64, 8, 4, 4, clear.data());
    sw_set_texture_filter(1);
    const uint32_t page = (0x101u << 16);
    set_px(101, 101, 0x1234);
    gp0({0x24808080, xy(100, 100), (8u << 8), xy(104, 100), page | (4u | 8u << 8), xy(100, 104),
         (12u << 8)});
    EXPECT_EQ(px(101, 101), 0x1234);
    // One channel at a time halved by the modulation colour.
    for (int ch = 0; ch < 3; ++ch) {
        const uint32_t mod = (0x808080u & ~(0xFFu << (8 * ch))) | (0x40u << (8 * ch));
        gp0({0x24000000 | mod, xy(100, 100), 0, xy(104, 100), page | 4u, xy(100, 104), (4u << 8)});
        EXPECT_EQ(px(101, 101), 0x7FFF & ~(16 << (5 * ch))) << ch;
    }
    // Shaded: neutral at the first vertex, black at the others, so darker than the
    // texel even right after a neutral flat-coloured draw.
    gp0({0x24808080, xy(200, 200), 0, xy(201, 200), page, xy(200, 201), 0});
    gp0({0x34808080, xy(100, 100), 0, 0, xy(104, 100), page | 4u, 0, xy(100, 104), (4u << 8)});
    for (int ch = 0; ch < 3; ++ch) EXPECT_LT((px(101, 101) >> (5 * ch)) & 31, 31) << ch;
}

TEST_F(SurfaceTest, WideSurfaceKeysAndLifetime) {
    sw_wide_configure(400, 40);
    uint16_t* first = nullptr;
    for (int key : {0, 320, 640, 704}) {
        uint16_t* s = sw_wide_set_target(key);
        ASSERT_NE(s, nullptr) << key;
        if (!first) first = s;
    }
    EXPECT_EQ(sw_wide_set_target(960), nullptr);  // no fifth surface
    EXPECT_EQ(sw_wide_set_target(0), first);
    sw_wide_clear(0, 0, 1, 0x7C00);
    sw_wide_configure(400, 20);  // same width: contents stay
    std::vector<uint32_t> row(400);
    EXPECT_EQ(gr_render_wide_display(row.data(), 400 * 4, 0, 0, 1), 400);
    EXPECT_EQ(row[0], 0xFF0000FFu);
    // Rows below the surface repeat the last row.
    sw_wide_clear(0, 511, 1, 0x001F);
    gr_render_wide_display(row.data(), 400 * 4, 0, 600, 1);
    EXPECT_EQ(row[0], 0xFFFF0000u);
    std::vector<uint32_t> full(400 * 512);
    int32_t w = 0, h = 0;
    EXPECT_EQ(sw_wide_dump_full(full.data(), int32_t(full.size()), &w, &h, 0), 400 * 512);
    EXPECT_EQ(w, 400);
    EXPECT_EQ(h, 512);
    EXPECT_EQ(full[0], 0xFF0000FFu);
    EXPECT_EQ(full[511 * 400 + 399], 0xFFFF0000u);
    EXPECT_EQ(sw_wide_dump_full(full.data(), int32_t(full.size()) - 1, &w, &h, 0), 0);  // too small
    sw_wide_configure(500, 20);  // new width: surfaces discarded
    EXPECT_EQ(gr_render_wide_display(row.data(), 400 * 4, 0, 0, 1), 0);
}

TEST_F(SurfaceTest, MarginClearsAndFullWidthRectangles) {
    sw_wide_configure(400, 40);
    uint16_t* surf = sw_wide_clear_margins(0, 0, 1, 0x7FFF, 3);
    ASSERT_NE(surf, nullptr);
    EXPECT_EQ(surf[0], 0x7FFF);
    EXPECT_EQ(surf[39], 0x7FFF);
    EXPECT_EQ(surf[40], 0);
    EXPECT_EQ(surf[360], 0x7FFF);
    sw_wide_configure(400, 0);  // offset 0: margin clear does nothing
    sw_wide_clear_margins(0, 1, 1, 0x7FFF, 3);
    EXPECT_EQ(surf[400], 0);
    // A rectangle over the whole native display fills the surface edge to edge.
    sw_wide_configure(400, 40);
    gr_wide_set_target(0);
    gp0({0x600000FF, xy(0, 5), xy(320, 1)});
    EXPECT_EQ(surf[5 * 400 + 0], 0x001F);
    EXPECT_EQ(surf[5 * 400 + 399], 0x001F);
    // Other primitives land shifted by the margin.
    gp0({0x6800FF00, xy(0, 6)});
    EXPECT_EQ(surf[6 * 400 + 40], 0x03E0);
    EXPECT_EQ(px(0, 6), 0x03E0);

    // Feedback from a surface onto itself does nothing.
    sw_wide_feedback_rect(0, 0, 5, 0, 7, 4, 1, 128, 128, 128, 1, -1);
    EXPECT_EQ(surf[7 * 400 + 40], 0);
    gr_wide_disable_target();
}

TEST_F(SurfaceTest, FeedbackCopiesOpaquePixelsWithTheirMaskBit) {
    sw_wide_configure(400, 40);
    uint16_t* src = sw_wide_clear(320, 0, 1, 0);
    ASSERT_NE(src, nullptr);
    const uint16_t row[4] = {0x7C00, 0x0000, 0x001F, 0x0000};
    for (int i = 0; i < 4; ++i) src[40 + i] = row[i];
    uint16_t* dst = sw_wide_set_target(0);
    ASSERT_NE(dst, nullptr);
    sw_wide_clear(0, 3, 1, 0x03E0);
    sw_wide_feedback_rect(320, 320, 0, 0, 3, 4, 1, 128, 128, 128, 1, -1);
    // Source pixels of 0 are holes: what the destination held shows through.
    const uint16_t want[4] = {0xFC00, 0x03E0, 0x801F, 0x03E0};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(dst[3 * 400 + 40 + i], want[i]) << i;
    // The draw area's last row takes the copy; the row below it does not.
    gp0({0xE4000000 | (10u << 10) | 1023u});
    sw_wide_clear(320, 9, 3, 0x7C00);
    sw_wide_set_target(0);
    sw_wide_feedback_rect(320, 320, 9, 0, 9, 4, 3, 128, 128, 128, 1, -1);
    EXPECT_EQ(dst[10 * 400 + 40], 0xFC00);
    EXPECT_EQ(dst[11 * 400 + 40], 0);
    gp0({0xE4000000 | (511u << 10) | 1023u});
    sw_wide_disable_target();
}


// The wide surfaces as the rules give them: four keyed slots filled in order,
// zeroed at creation, freed on a new width; clears, margin clears and
// unblended raw feedback copies over the wide clip; the read-out and the dump.
struct WideModel {
    int s = 1, w = 0, off = 0, shift = 0, pad_l = 0, pad_r = 0;
    int keys[4] = {-1, -1, -1, -1};
    std::vector<uint16_t> surf[4];
    int cur = -1, cur_key = 0;
    int W() const { return s * w; }
    int find(int key) const
    {
        for (int i = 0; w > 0 && i < 4; ++i) {
            if (!surf[i].empty() && keys[i] == key) {
                return i;
            }
        }
        return -1;
    }
    int make(int key)
    {
        if (w <= 0) {
            return -1;
        }
        const int f = find(key);
        if (f >= 0) {
            return f;
        }
        for (int i = 0; i < 4; ++i) {
            if (surf[i].empty()) {
                surf[i].assign(size_t(W()) * s * 512, 0);
                keys[i] = key;
                return i;
            }
        }
        return -1;
    }
    void free_all()
    {
        for (int i = 0; i < 4; ++i) {
            surf[i].clear(), keys[i] = -1;
        }
        cur = -1;
    }
    void rows(int i, int y, int h, int c0, int c1, uint16_t c)
    {
        for (int r = std::max(0, s * y); r < std::min(s * (y + h), s * 512); ++r) {
            for (int col = c0; col < c1; ++col) {
                surf[i][size_t(r) * W() + col] = c;
            }
        }
    }
};

// Random configurations, views, targets, clears, margin clears, feedback
// copies, read-outs and dumps at scales 1 and 2, against the model; a fifth
// key gets no surface, a new width discards them all, a new offset keeps them.
TEST_F(SurfaceTest, WideSurfacesFollowTheirRulesOverRandomOperations) {
    std::mt19937 rng(3144);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int scale : {1, 2}) {
        gr_set_scale(scale);
        sw_wide_set_view(0, 0, 0, 0);  // the view outlives a change of scale
        WideModel m;
        m.s = scale;
        const int key_pool[6] = {0, 320, 640, 704, 960, -64};
        int top = 0, bottom = 511;
        for (int step = 0; step < 700; ++step) {
            const int op = pick(0, 12);
            const std::string what = "scale " + std::to_string(scale) + " step " + std::to_string(step) + " op " +
                                     std::to_string(op);
            if (op == 0) {
                const int width = pick(0, 5) == 0 ? pick(-2, 1) : pick(0, 3) == 0 && m.w > 0 ? m.w : pick(330, 420);
                const int offset = pick(0, 4) == 0 ? pick(width / 2 - 1, width / 2 + 1) : pick(0, 60);
                sw_wide_configure(width, offset);
                if (width <= 0) {
                    m.free_all(), m.w = m.off = 0;
                } else if (width == m.w) {
                    m.off = offset;
                } else {
                    m.free_all(), m.w = width, m.off = offset;
                }
            } else if (op == 1) {
                const int en = pick(0, 1), sh = pick(-30, 30), pl = pick(0, 20), pr = pick(0, 20);
                sw_wide_set_view(en, sh, pl, pr);
                m.shift = en ? sh : 0, m.pad_l = en ? pl : 0, m.pad_r = en ? pr : 0;
            } else if (op == 2) {
                const int key = key_pool[pick(0, 5)];
                uint16_t* got = sw_wide_set_target(key);
                m.cur = m.make(key), m.cur_key = key;
                ASSERT_EQ(got, m.cur < 0 ? nullptr : got) << what;
                ASSERT_EQ(got == nullptr, m.cur < 0) << what;
            } else if (op == 3) {
                sw_wide_disable_target();
                m.cur = -1;
            } else if (op == 4 || op == 5) {
                const int key = key_pool[pick(0, 5)], y = pick(-20, 520), h = pick(-2, 40);
                const uint16_t c = uint16_t(pick(1, 0xFFFF));
                const int flags = pick(0, 3);
                uint16_t* got = op == 4 ? sw_wide_clear(key, y, h, c) : sw_wide_clear_margins(key, y, h, c, flags);
                const int i = m.make(key);
                ASSERT_EQ(got == nullptr, i < 0) << what;
                if (i >= 0 && op == 4) {
                    m.rows(i, y, h, 0, m.W(), c);
                } else if (i >= 0) {
                    const int mm = m.s * m.off;
                    if (mm > 0 && 2 * mm < m.W()) {
                        if (flags & 1) {
                            m.rows(i, y, h, 0, mm, c);
                        }
                        if (flags & 2) {
                            m.rows(i, y, h, m.W() - mm, m.W(), c);
                        }
                    }
                }
            } else if (op == 6) {
                top = pick(0, 300), bottom = pick(top, 511);
                gp0({0xE3000000u | uint32_t(top << 10), 0xE4000000u | uint32_t(bottom << 10) | 1023u});
            } else if (op <= 8) {
                // Raw, unblended feedback from another surface (or the current one, or none).
                int src_key = key_pool[pick(0, 5)];
                const int sx0 = pick(-80, 420), sy = pick(-10, 515), dx0 = pick(-80, 420), dy = pick(-10, 515);
                const int w = pick(-1, 30), h = pick(-1, 12);
                if (m.w > 0 && pick(0, 3) != 0) {
                    // Mostly a current surface and a source with content (holes of 0 among it) under the copy.
                    const int dst_key = key_pool[pick(0, 3)];
                    src_key = key_pool[pick(0, 3)];
                    m.cur = m.make(dst_key), m.cur_key = dst_key;
                    ASSERT_EQ(sw_wide_set_target(dst_key) == nullptr, m.cur < 0) << what;
                    const uint16_t c = uint16_t(pick(1, 0xFFFF));
                    uint16_t* src = sw_wide_clear(src_key, sy - 1, h + 2, c);
                    const int i = m.make(src_key);
                    ASSERT_EQ(src == nullptr, i < 0) << what;
                    if (i >= 0) {
                        m.rows(i, sy - 1, h + 2, 0, m.W(), c);
                        for (int k = 0; k < 40; ++k) {
                            const size_t at = size_t(pick(0, int(m.surf[i].size()) - 1));
                            src[at] = m.surf[i][at] = 0;
                        }
                    }
                }
                const int sx = src_key + sx0, dx = m.cur_key + dx0;
                sw_wide_feedback_rect(src_key, sx, sy, dx, dy, w, h, 128, 128, 128, 1, -1);
                const int src = m.find(src_key);
                if (m.w > 0 && m.cur >= 0 && w > 0 && h > 0 && src >= 0 && src != m.cur) {
                    const int s = m.s, W = m.W();
                    for (int i = 0; i < h * s; ++i) {
                        const int sr = s * sy + i, dr = s * dy + i;
                        if (sr < 0 || sr >= s * 512 || dr < 0 || dr >= s * 512 || dr < s * top || dr > s * bottom + s - 1) {
                            continue;
                        }
                        for (int k = 0; k < w * s; ++k) {
                            const int sc = s * (sx + m.off + m.shift - src_key) + k;
                            const int dc = s * (dx + m.shift + m.off - m.cur_key) + k;
                            if (sc < 0 || sc >= W || dc < 0 || dc >= W || dc < s * m.pad_l || dc > s * (m.w - m.pad_r) - 1) {
                                continue;
                            }
                            const uint16_t px = m.surf[src][size_t(sr) * W + sc];
                            if (px != 0) {
                                m.surf[m.cur][size_t(dr) * W + dc] = uint16_t(px | 0x8000);
                            }
                        }
                    }
                }
            } else if (op == 9) {
                const int key = key_pool[pick(0, 5)], y = pick(-5, 520), h = pick(-1, 3);
                const int W = std::max(m.W(), 1);
                std::vector<uint32_t> out(size_t(W) * 8 + 8, 0xDEADBEEFu);
                const int pitch = W * 4 + 4 * pick(0, 1);
                const int32_t n = sw_render_wide_display(out.data(), pitch, key, y, h);
                const int i = m.find(key);
                if (i < 0 || m.w <= 0 || h * m.s <= 0) {
                    ASSERT_EQ(n, 0) << what;
                    continue;
                }
                ASSERT_EQ(n, m.W() * m.s * h) << what;
                for (int r = 0; r < h * m.s; ++r) {
                    const int src_row = std::clamp(m.s * y + r, 0, m.s * 512 - 1);
                    for (int c = 0; c < m.W(); c += 7) {
                        ASSERT_EQ(out[size_t(r) * pitch / 4 + c], sw::expand555(m.surf[i][size_t(src_row) * m.W() + c]))
                            << what << " row " << r << " column " << c;
                    }
                }
            } else if (op == 10) {
                const int key = key_pool[pick(0, 5)], i = m.find(key);
                const size_t need = size_t(m.W()) * m.s * 512;
                std::vector<uint32_t> out(std::max<size_t>(need, 1) + 1);
                const int short_by = pick(0, 1);
                int32_t ow = -1, oh = -1;
                const int32_t n = sw_wide_dump_full(out.data(), int32_t(need) - short_by, &ow, pick(0, 1) ? &oh : nullptr, key);
                if (i < 0 || m.w <= 0 || short_by) {
                    ASSERT_EQ(n, 0) << what;
                    ASSERT_EQ(ow, -1) << what;
                    continue;
                }
                ASSERT_EQ(n, int32_t(need)) << what;
                ASSERT_EQ(ow, m.W()) << what;
                for (size_t k = 0; k < need; k += 97) {
                    ASSERT_EQ(out[k], sw::expand555(m.surf[i][k])) << what << " pixel " << k;
                }
            } else {
                ASSERT_EQ(sw_wide_width(), m.w) << what;
            }
            // The surfaces' contents, whole.
            for (int i = 0; i < 4; ++i) {
                if (m.surf[i].empty()) {
                    continue;
                }
                uint16_t* got = sw_wide_clear(m.keys[i], 0, 0, 0);  // a lookup that changes nothing
                ASSERT_NE(got, nullptr) << what;
                const auto diff = std::mismatch(m.surf[i].begin(), m.surf[i].end(), got);
                ASSERT_TRUE(diff.first == m.surf[i].end())
                    << what << " surface " << i << " pixel " << (diff.first - m.surf[i].begin()) % m.W() << ","
                    << (diff.first - m.surf[i].begin()) / m.W() << " model " << *diff.first << " got " << *diff.second
                    << " view " << m.shift << " " << m.pad_l << " " << m.pad_r << " area " << top << "-" << bottom;
            }
        }
        // No output: nothing read out or dumped.
        for (int i = 0; i < 4; ++i) {
            if (!m.surf[i].empty()) {
                EXPECT_EQ(sw_render_wide_display(nullptr, 4 * m.W(), m.keys[i], 0, 1), 0);
                EXPECT_EQ(sw_wide_dump_full(nullptr, 1 << 30, nullptr, nullptr, m.keys[i]), 0);
            }
        }
        sw_wide_configure(0, 0);
        gp0({0xE3000000, 0xE4000000 | (511u << 10) | 1023u});
    }
    sw_wide_set_view(0, 0, 0, 0);
    gr_set_scale(1);
}


// Feedback copies blend with the given mode and modulate unless raw; the
// renderer's own blending switch and mode come back afterwards.
TEST_F(SurfaceTest, FeedbackBlendsAndModulatesAsAsked) {
    struct Row { int r, g, b, raw, mode; uint16_t src, want; } rows[] = {
        {128, 128, 128, 1, -1, 0x001F, 0x801F}, {128, 128, 128, 1, 0, 0x001F, 0x81EF},
        {128, 128, 128, 1, 1, 0x001F, 0x83FF},  {128, 128, 128, 1, 2, 0x001F, 0x83E0},
        {128, 128, 128, 1, 3, 0x001F, 0x83E7},  {128, 128, 128, 1, 6, 0x001F, 0x83E0},
        {64, 128, 128, 0, -1, 0x001F, 0x800F},  {128, 128, 128, 0, -1, 0x001F, 0x801F},
        {135, 128, 128, 0, -1, 0x001F, 0x801F}, {64, 128, 32, 0, -1, 0x7FFF, 0x9FEF},
        {128, 32, 64, 0, -1, 0x7FFF, 0xBCFF},
    };
    for (const Row& row : rows) {
        sw_wide_configure(400, 40);
        uint16_t* src = sw_wide_clear(320, 0, 1, 0);
        src[40] = row.src;
        uint16_t* dst = sw_wide_set_target(0);
        ASSERT_NE(dst, nullptr);
        sw_wide_clear(0, 3, 1, 0x03E0);
        gr_set_semi_transparency(1, 1);
        sw_wide_feedback_rect(320, 320, 0, 0, 3, 1, 1, row.r, row.g, row.b, row.raw, row.mode);
        EXPECT_EQ(dst[3 * 400 + 40], row.want) << row.r << " raw " << row.raw << " mode " << row.mode;
        EXPECT_EQ(sw::g.semi_trans_enabled, 1);
        EXPECT_EQ(sw::g.semi_trans_mode, 1);
        sw_wide_disable_target();
        sw_wide_configure(0, 0);
    }
    gr_set_semi_transparency(0, 0);
}

// A feedback copy reads only inside its source surface and writes only inside
// the destination's columns and rows; a disabled view neither shifts nor pads;
// a read-out of two rows gives them in order.
TEST_F(SurfaceTest, FeedbackStopsAtTheSurfaceEdges) {
    for (int s : {1, 2}) {
        gr_set_scale(s);
        sw_wide_configure(400, 40);
        const int W = s * 400;
        sw_wide_set_view(1, 7, 30, 30);
        sw_wide_set_view(0, 7, 30, 30);
        uint16_t* src = sw_wide_clear(320, 0, 512, 0x1234);
        uint16_t* dst = sw_wide_set_target(0);
        ASSERT_NE(dst, nullptr);
        struct Case { int src_col0, dst_col0, sy, dy, h; } cases[] = {
            {-3, -2, 5, 7, 2},   // left edges: source column 0 reached at k = 3s
            {400 - 4, 400 - 6, 20, 30, 1},  // right edges
            {0, 0, 510, 508, 4},  // the source's last rows
            {0, 0, -1, 40, 3},    // a row above the source
            {400 - 10, 400 - 10, 60, 60, 1},  // up to the last column: no padding once the view is off
        };
        for (const Case& c : cases) {
            sw_wide_clear(0, 0, 512, 0);
            const int w = 10;
            sw_wide_feedback_rect(320, 320 - 40 + c.src_col0, c.sy, -40 + c.dst_col0, c.dy, w, c.h, 128, 128, 128, 1, -1);
            for (int r = 0; r < s * 512; ++r) {
                for (int col = 0; col < W; ++col) {
                    const int i = r - s * c.dy, k = col - s * c.dst_col0, sr = s * c.sy + i, sc = s * c.src_col0 + k;
                    const bool copied = i >= 0 && i < c.h * s && k >= 0 && k < w * s && sr >= 0 && sr < s * 512 &&
                                        sc >= 0 && sc < W;
                    ASSERT_EQ(dst[size_t(r) * W + col], copied ? 0x9234 : 0)
                        << "scale " << s << " case " << c.src_col0 << "," << c.sy << " pixel " << col << "," << r;
                }
            }
        }
        // Two rows read out in order.
        src[size_t(5 * s) * W] = 0x001F;
        src[size_t(5 * s + s) * W] = 0x7C00;
        std::vector<uint32_t> out(size_t(W) * 2 * s);
        ASSERT_EQ(sw_render_wide_display(out.data(), W * 4, 320, 5, 2), W * s * 2);
        EXPECT_EQ(out[0], sw::expand555(0x001F));
        EXPECT_EQ(out[size_t(s) * W], sw::expand555(0x7C00));
        sw_wide_disable_target();
        sw_wide_configure(0, 0);
    }
    gr_set_scale(1);
}

// A tile lands at the surface column of its x (margin and view shift, not the
// padding), one texel per s x s pixels, clipped to the surface's columns and
// to the 240 rows from its top row; its colour, raw flag and blending stay set.
TEST_F(SurfaceTest, EmittedTilesAreClippedToTheirRowsAndTheSurface) {
    // 32 x 17 texels, none 0: a tile reading past its 16 x 16 would show.
    std::vector<uint16_t> tex(32 * 17);
    for (size_t i = 0; i < tex.size(); ++i) tex[i] = uint16_t(0x0421 + i * 3);
    upload(64, 0, 32, 17, tex.data());
    const uint32_t texpage = 1u | (2u << 7);
    struct Case { int scale, top, x, y, shift, pad; } cases[] = {
        {1, 0, 330, 5, 0, 0},    {1, 100, 290, 95, 0, 0},  {1, 16, 620, 250, 0, 0}, {1, 0, 665, 0, 4, 30},
        {2, 0, 330, 5, 0, 0},    {2, 20, 270, 251, -3, 8}, {2, 0, 675, 100, 0, 0},  {1, 50, 420, 40, 0, 0},
    };
    for (const Case& c : cases) {
        gr_set_scale(c.scale);
        const int s = c.scale, W = s * 400;
        sw_wide_configure(400, 40);
        sw_wide_set_view(1, c.shift, c.pad, c.pad);
        uint16_t* surf = sw_wide_set_target(320);
        ASSERT_NE(surf, nullptr);
        sw_wide_emit_tile(c.top, c.x, c.y, 0, 0, 0, 0, texpage, 0x00405060u, 1, 2, 1);
        EXPECT_EQ(sw::g.mod_r, (0x60 >> 3) & 31);
        EXPECT_EQ(sw::g.mod_g, (0x50 >> 3) & 31);
        EXPECT_EQ(sw::g.mod_b, (0x40 >> 3) & 31);
        EXPECT_EQ(sw::g.raw_texture, 1);
        EXPECT_EQ(sw::g.semi_trans_enabled, 1);
        EXPECT_EQ(sw::g.semi_trans_mode, 2);
        const int col0 = s * (c.x + 40 + c.shift - 320), row0 = s * c.y;
        int drawn = 0;
        for (int r = 0; r < s * 512; ++r) {
            for (int col = 0; col < W; ++col) {
                const bool in_tile = r >= row0 && r < row0 + 16 * s && col >= col0 && col < col0 + 16 * s;
                const bool in_clip = r >= s * c.top && r < s * (c.top + 240);
                const uint16_t want = in_tile && in_clip ? tex[((r - row0) / s) * 32 + (col - col0) / s] : 0;
                drawn += in_tile && in_clip;
                ASSERT_EQ(surf[size_t(r) * W + col], want) << "scale " << s << " x " << c.x << " y " << c.y << " row " << r
                                                          << " column " << col;
            }
        }
        EXPECT_GT(drawn, 0) << c.x << "," << c.y;
        sw_wide_configure(0, 0);
    }
    // Filtered, a tile samples between its own texels column by column, as a
    // filtered sprite at its place does.
    for (const int s : {1, 2}) {
        gr_set_scale(s);
        sw_wide_configure(400, 40);
        sw_wide_set_view(1, 0, 0, 0);
        uint16_t* surf = sw_wide_set_target(320);
        ASSERT_NE(surf, nullptr);
        sw_set_texture_filter(1);
        sw::set_rect_uv_limits(3, 19, 0, 16);
        sw_wide_emit_tile(0, 330, 5, 3, 0, 0, 0, texpage, 0x00808080u, 0, 0, 1);
        const float off = 0.5f / float(s) - 0.015625f;
        const int W = s * 400, col0 = s * (330 + 40 - 320), row0 = s * 5;
        for (int r = 0; r < 16 * s; ++r) {
            for (int col = 0; col < 16 * s; ++col) {
                const uint16_t want = texel_fetch_bilinear(texpage, 0, 0, float(col) / float(s) + 3.0f + off,
                                                           float(r) / float(s) + off);
                ASSERT_EQ(surf[size_t(row0 + r) * W + col0 + col], want) << "scale " << s << " at " << col << "," << r;
            }
        }
        sw_set_texture_filter(0);
        sw_wide_configure(0, 0);
    }
    sw_wide_set_view(0, 0, 0, 0);
    gr_set_semi_transparency(0, 0);
    gr_set_scale(1);
    // Without a current surface nothing is set or drawn.
    sw::g.raw_texture = 0;
    sw_wide_emit_tile(0, 0, 0, 0, 0, 0, 0, texpage, 0, 1, 1, 1);
    EXPECT_EQ(sw::g.raw_texture, 0);
}

}  // namespace

namespace {

class SwStateTest : public SurfaceTest {};

TEST_F(SwStateTest, PerspectiveWeightsBendTheTextureMapping) {
    texture_row(32);
    gr_set_color_modulation(128, 128, 128, 1);
    const int32_t page = 1 | (2 << 7);
    const int32_t before = sw_perspective_triangle_count();
    gr_set_perspective_triangle(1, 1.0f, 0.25f, 1.0f);
    gr_draw_textured_triangle(0, 0, 0, 0, 16, 0, 16, 0, 0, 16, 0, 0, 0, 0, page);
    EXPECT_EQ(sw_perspective_triangle_count(), before + 1);
    // Row 0: u = 4s / (1 - 0.75s) with s = x / 16.
    EXPECT_EQ(px(8, 0), 1 + 3);   // s 0.5: u 3.2
    EXPECT_EQ(px(12, 0), 1 + 6);  // s 0.75: u 6.86
    // A weight of zero leaves the next triangle affine and is not counted.
    gr_set_perspective_triangle(1, 1.0f, 0.0f, 1.0f);
    gr_draw_textured_triangle(0, 20, 0, 0, 16, 20, 16, 0, 0, 36, 0, 0, 0, 0, page);
    EXPECT_EQ(sw_perspective_triangle_count(), before + 1);
    EXPECT_EQ(px(8, 20), 1 + 8);
}

TEST_F(SwStateTest, ZeroAreaTriangleConsumesPendingData) {
    texture_row(32);
    const int32_t page = 1 | (2 << 7);
    gr_set_perspective_triangle(1, 1.0f, 0.25f, 1.0f);
    gr_draw_textured_triangle(0, 0, 0, 0, 8, 8, 16, 0, 16, 16, 0, 0, 0, 0, page);  // collinear
    gr_draw_textured_triangle(0, 40, 0, 0, 16, 40, 16, 0, 0, 56, 0, 0, 0, 0, page);
    EXPECT_EQ(px(8, 40), 1 + 8);  // affine: the weights went with the empty triangle
}

TEST_F(SwStateTest, FaithfulModeHoldsTheFilterOff) {
    sw_set_faithful_authority(1);
    EXPECT_EQ(sw_set_texture_filter(1), 1);
    EXPECT_EQ(sw_texture_filter(), 0);
    sw_set_faithful_authority(0);
    EXPECT_EQ(sw_texture_filter(), 1);
}

}  // namespace
