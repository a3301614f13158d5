// The rasteriser's quality settings and texture filters: the setters' ranges
// and when they flush, the colour basis chosen before the context exists, the
// texture filters 1 to 3 against nearest sampling, level-of-detail sampling
// with its anisotropy, and dithering on the native and on the output grid.
#include <string>
#include <vector>

#include "gl_fixture.h"
#include "gp0_corpus.h"
#include "runtime/render/opengl/gl_internal.h"

namespace {

using S = Gp0Stream;

constexpr uint16_t kRed = 0x001F, kBlue = 0x7C00;
constexpr int kTexX = 576;  // 15-bit texels at (576, 0): page 9 (the corpus's kPage15)

class Quality : public GlTest {
protected:
    void TearDown() override
    {
        gl_renderer_set_accurate_blending(1);
        gl_renderer_set_texture_lod(0, 1);
        gl_renderer_set_dithering(1);
        // Before the teardown switches to the software backend, or the filter
        // stays on the OpenGL backend for the tests that follow.
        gr_set_texture_filter(0);
        GlTest::TearDown();
    }
    // A w x h block of 15-bit texels at (576, 0), texel (u, v) = f(u, v).
    template <class F>
    static void texels(int w, int h, F f)
    {
        std::vector<uint16_t> px(size_t(w) * h);
        for (int v = 0; v < h; ++v)
            for (int u = 0; u < w; ++u) px[size_t(v) * w + u] = f(u, v);
        S s;
        s.upload(kTexX, 0, w, h, px);
        gp0(s.words);
    }
    // The texels [0, tw) x [0, th) over the screen rectangle (x, y, w, h), as
    // two textured triangles; precise: with sub-pixel positions (not plain).
    static void quad(int x, int y, int w, int h, int tw, int th, bool precise = false)
    {
        const GpuBackend& b = GL_BACKEND;
        b.set_semi_transparency(0, 0);
        const auto tri = [&](int x0, int y0, int u0, int v0, int x1, int y1, int u1, int v1, int x2, int y2, int u2,
                             int v2) {
            if (precise) b.set_precise_triangle(1, x0 << 16, y0 << 16, x1 << 16, y1 << 16, x2 << 16, y2 << 16);
            b.draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, 0, 0, kPage15);
            b.set_precise_triangle(0, 0, 0, 0, 0, 0, 0);
        };
        tri(x, y, 0, 0, x + w, y, tw, 0, x, y + h, 0, th);
        tri(x + w, y, tw, 0, x, y + h, 0, th, x + w, y + h, tw, th);
    }
    static std::vector<uint16_t> peek(int x, int y, int w, int h)
    {
        std::vector<uint16_t> out(size_t(w) * h);
        EXPECT_EQ(gl_renderer_fbo_peek(x, y, w, h, out.data()), 1);
        for (uint16_t& v : out) v &= 0x7FFF;
        return out;
    }
    // Pixels holding both red and blue: a blend of the two texels.
    static int mixed(const std::vector<uint16_t>& px)
    {
        int n = 0;
        for (uint16_t v : px) n += (v & 31) != 0 && (v >> 10) != 0;
        return n;
    }
};

}  // namespace

TEST_F(Quality, SettersClampTheirValuesAndFlushOnlyOnAChange)
{
    gl_renderer_set_texture_lod(1, 40);
    EXPECT_EQ(gl_renderer_texture_lod(), 1);
    EXPECT_EQ(gl_renderer_anisotropy(), 16);
    gl_renderer_set_texture_lod(1, 0);
    EXPECT_EQ(gl_renderer_anisotropy(), 1);
    gl_renderer_set_dithering(3);
    EXPECT_EQ(gl_renderer_dithering(), 0);
    gl_renderer_set_dithering(2);
    EXPECT_EQ(gl_renderer_dithering(), 2);

    start(1, false);
    gl_renderer_set_dithering(1);
    S s;
    s.flat_tri(S::rgb(200, 0, 0), false, {10, 10}, {40, 10}, {10, 40});
    gp0(s.words);
    ASSERT_GT(glr::flat.n, 0) << "the triangle waits in its batch";
    gl_renderer_set_dithering(1);
    EXPECT_GT(glr::flat.n, 0) << "an unchanged mode does nothing";
    gl_renderer_set_dithering(0);
    EXPECT_EQ(glr::flat.n, 0) << "a change draws what is pending first";
    gp0(s.words);
    gl_renderer_set_texture_lod(0, 4);
    EXPECT_EQ(glr::flat.n, 0);
    gp0(s.words);
    gl_renderer_set_accurate_blending(1);
    EXPECT_EQ(glr::flat.n, 0);
    // So do waiting textured draws, for each setting.
    texels(1, 1, [](int, int) { return kRed; });
    S t;
    t.draw_mode(kPage15);
    t.sprite(0x808080, false, true, 60, 60, 0, 0, 0, 1, 1);
    const struct {
        const char* what;
        void (*change)();
    } changes[] = {{"dithering", [] { gl_renderer_set_dithering(2); }},
                   {"texture lod", [] { gl_renderer_set_texture_lod(1, 4); }},
                   {"accurate blending", [] { gl_renderer_set_accurate_blending(0); }}};
    for (const auto& c : changes) {
        gp0(t.words);
        ASSERT_GT(glr::texb.n, 0) << c.what;
        c.change();
        EXPECT_EQ(glr::texb.n, 0) << c.what;
    }
}

// Accurate blending off before the context exists: the surface holds a
// texel's 5-bit channels as k/31, so a full red texel is 255 there (k*8/255
// would give 248); the uniform set at initialisation carries the choice.
TEST_F(Quality, TheColourBasisChosenBeforeTheContextIsTheOneItDrawsWith)
{
    // Changed while the context exists (live), the next draw takes the new basis as well.
    for (const bool live : {false, true}) {
        for (int accurate : {0, 1}) {
            SCOPED_TRACE(testing::Message() << (live ? "changed live to " : "chosen before: ") << accurate);
            gl_renderer_set_accurate_blending(live ? 1 - accurate : accurate);
            start(1, false);
            if (live) gl_renderer_set_accurate_blending(accurate);
            texels(1, 1, [](int, int) { return kRed; });
            S s;
            s.draw_mode(kPage15);
            s.sprite(0x808080, false, true, 10, 10, 0, 0, 0, 1, 1);
            gp0(s.words);
            glr::flush_batches(glr::SITE_PUBLIC_FLUSH);
            uint8_t rgba[4] = {};
            gl.BindFramebuffer(GL_READ_FRAMEBUFFER, glr::rs.hr_fbo);
            gl.ReadPixels(10, 10, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
            gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
            EXPECT_EQ(int(rgba[0]), accurate ? 248 : 255);
            EXPECT_EQ(peek(10, 10, 1, 1)[0], kRed) << "either basis decodes to the same 15-bit colour";
            // Fills use the same basis on every channel.
            gp0({0x02000000 | 0xF8F000u, xy(16, 16), xy(16, 1)});  // green 30, blue 31
            gl.BindFramebuffer(GL_READ_FRAMEBUFFER, glr::rs.hr_fbo);
            gl.ReadPixels(16, 16, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
            gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
            EXPECT_EQ((std::vector<int>{rgba[0], rgba[1], rgba[2]}),
                      (std::vector<int>{0, accurate ? 240 : 247, accurate ? 248 : 255}));
            EXPECT_EQ(peek(16, 16, 1, 1)[0], 0x7FC0);
            GlTest::TearDown();
        }
    }
}

// Two texels magnified 16 times: nearest shows only the two colours, bilinear
// blends between them; beside a transparent texel bilinear neither darkens the
// edge nor draws where the transparent texel is nearest.
TEST_F(Quality, BilinearBlendsNeighboursAndTransparentOnesDoNotDarken)
{
    start(1, false);
    texels(2, 2, [](int u, int v) { return (u ^ v) & 1 ? kBlue : kRed; });
    gr_set_texture_filter(0);
    quad(0, 300, 32, 32, 2, 2);
    EXPECT_EQ(mixed(peek(0, 300, 32, 32)), 0);
    gr_set_texture_filter(1);
    quad(40, 300, 32, 32, 2, 2);
    EXPECT_GT(mixed(peek(40, 300, 32, 32)), 200);

    texels(2, 1, [](int u, int) { return u == 0 ? kRed : uint16_t(0); });
    S s;
    s.fill(S::rgb(0, 248, 0), 80, 300, 64, 32);
    gp0(s.words);
    quad(80, 300, 32, 16, 2, 1);
    const std::vector<uint16_t> px = peek(80, 300, 32, 16);
    for (int x = 0; x < 32; ++x) {
        const uint16_t v = px[size_t(8) * 32 + x];
        EXPECT_TRUE(v == kRed || v == 0x03E0) << x << ": " << v;  // the texel's own colour, or the green fill
    }
    EXPECT_EQ(px[8 * 32 + 2], kRed);
    EXPECT_EQ(px[8 * 32 + 28], 0x03E0) << "nearest to the transparent texel: not drawn";

    // One blue texel among red ones: it blends into its diagonal neighbour above left,
    // and no pixel away from it sees blue.
    texels(4, 4, [](int u, int v) { return u == 2 && v == 2 ? kBlue : kRed; });
    quad(160, 300, 64, 64, 4, 4);
    const std::vector<uint16_t> diag = peek(160, 300, 64, 64);
    auto blue = [&](int x, int y) { return diag[size_t(y) * 64 + x] >> 10; };
    EXPECT_GT(blue(24, 24), 0) << "the diagonal above left";
    EXPECT_EQ(blue(56, 56), 0) << "two texels away, below right";
    EXPECT_EQ(blue(12, 12), 0) << "two texels away, above left";
    EXPECT_EQ(blue(56, 12), 0) << "two texels away, above right";
}

// The stable filter applies to triangles with sub-pixel positions; a plain one samples nearest.
TEST_F(Quality, TheStableFilterBlendsOnlySubPixelTriangles)
{
    start(1, false);
    texels(2, 2, [](int u, int v) { return (u ^ v) & 1 ? kBlue : kRed; });
    gr_set_texture_filter(2);
    quad(0, 300, 32, 32, 2, 2);
    EXPECT_EQ(mixed(peek(0, 300, 32, 32)), 0);
    quad(40, 300, 32, 32, 2, 2, true);
    EXPECT_GT(mixed(peek(40, 300, 32, 32)), 100);

    texels(4, 4, [](int u, int v) { return u == 2 && v == 2 ? kBlue : kRed; });
    quad(160, 300, 64, 64, 4, 4, true);
    // One blue texel among red ones: weighted by distance, the blend peaks
    // nearly pure blue at the texel (shifted by the sample offset) and falls
    // off evenly to either side, reaching red a texel away.
    const std::vector<uint16_t> px = peek(160, 300, 64, 64);
    auto blue = [&](int x, int y) { return int(px[size_t(y) * 64 + x] >> 10); };
    int peak_x = 0, peak_y = 0;
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x)
            if (blue(x, y) > blue(peak_x, peak_y)) peak_x = x, peak_y = y;
    EXPECT_GE(blue(peak_x, peak_y), 29);
    EXPECT_NEAR(peak_x, 34, 2);
    EXPECT_NEAR(peak_y, 33, 2);
    for (int d : {4, 8}) {
        EXPECT_NEAR(blue(peak_x - d, peak_y), blue(peak_x + d, peak_y), 3) << d;
        EXPECT_NEAR(blue(peak_x, peak_y - d), blue(peak_x, peak_y + d), 3) << d;
        EXPECT_LT(blue(peak_x + d, peak_y), blue(peak_x, peak_y)) << d;
    }
    EXPECT_EQ(blue(peak_x + 16, peak_y), 0);
    EXPECT_EQ(blue(peak_x, peak_y - 16), 0);
}

// Edge-directed: one texel to a pixel it is nearest sampling; magnified, a
// diagonal edge between two colours is smoothed along the diagonal.
TEST_F(Quality, EdgeDirectedKeepsNearestAtOneToOneAndSmoothsMagnifiedDiagonals)
{
    start(1, false);
    texels(16, 16, [](int u, int v) { return u > v ? kBlue : kRed; });
    gr_set_texture_filter(0);
    quad(0, 300, 16, 16, 16, 16);
    quad(100, 300, 128, 128, 16, 16);
    gr_set_texture_filter(3);
    quad(20, 300, 16, 16, 16, 16);
    quad(240, 300, 128, 128, 16, 16);
    EXPECT_EQ(peek(20, 300, 16, 16), peek(0, 300, 16, 16));
    EXPECT_EQ(mixed(peek(100, 300, 128, 128)), 0);
    EXPECT_GT(mixed(peek(240, 300, 128, 128)), 100);
}

// Level of detail: horizontal stripes shrunk four times across only. Without
// it the pixel takes one texel; with it the texels under the footprint are
// averaged, over a square box at anisotropy 1 (the stripes blur) and along
// the stretched axis at anisotropy 4 (each row keeps its stripe).
TEST_F(Quality, LevelOfDetailAveragesTheFootprintAndAnisotropyFollowsItsLongAxis)
{
    start(1, false);
    texels(64, 16, [](int u, int v) { return (v & 1) ? kBlue : ((u & 1) ? kRed : uint16_t(0x0010)); });
    const auto stripes_kept = [](const std::vector<uint16_t>& px) {
        for (int y = 0; y < 16; ++y)
            for (int x = 2; x < 14; ++x) {
                const uint16_t v = px[size_t(y) * 16 + x];
                if ((y & 1) ? v != kBlue : (v >> 10) != 0) return false;
            }
        return true;
    };
    quad(0, 300, 16, 16, 64, 16, true);
    const std::vector<uint16_t> plain = peek(0, 300, 16, 16);
    EXPECT_TRUE(stripes_kept(plain));
    EXPECT_EQ(mixed(plain), 0) << "single texels";

    gl_renderer_set_texture_lod(1, 1);
    quad(20, 300, 16, 16, 64, 16, true);
    EXPECT_FALSE(stripes_kept(peek(20, 300, 16, 16)));
    EXPECT_GT(mixed(peek(20, 300, 16, 16)), 100);

    gl_renderer_set_texture_lod(1, 4);
    quad(40, 300, 16, 16, 64, 16, true);
    const std::vector<uint16_t> aniso = peek(40, 300, 16, 16);
    EXPECT_TRUE(stripes_kept(aniso));
    // The red rows are the average of their two alternating reds.
    EXPECT_EQ(aniso[size_t(4) * 16 + 8] & 31, (31 + 16) / 2);
}

// Mid-grey Gouraud shading (5-bit 16 everywhere) with the draw mode's dither
// bit: each pixel becomes 15 or 16 by the console's 4 x 4 matrix, indexed by
// the native pixel (mode 1) or by the output pixel (mode 2); flat shading and
// a clear dither bit are never dithered. A mid-grey texel under neutral
// Gouraud shading goes through the textured program the same way.
TEST_F(Quality, DitheringFollowsTheMatrixOnTheChosenGrid)
{
    static const int kMatrix[4][4] = {{-4, 0, -3, 1}, {2, -2, 3, -1}, {-3, 1, -4, 0}, {3, -1, 2, -2}};
    const auto grey = [](int k) { return uint16_t(k | k << 5 | k << 10); };
    const auto draw = [&](bool shaded, bool dither_bit, bool textured) {
        if (textured) texels(1, 1, [&](int, int) { return grey(16); });
        S s;
        s.put({0xE1000000u | (dither_bit ? 1u << 9 : 0u)});
        const uint32_t c = S::rgb(128, 128, 128);
        if (textured)
            s.shaded_tex_tri(false, c, {{100, 100}, 0, 0}, c, {{200, 100}, 0, 0}, c, {{100, 200}, 0, 0}, 0, kPage15);
        else if (shaded)
            s.gouraud_tri(false, c, {100, 100}, c, {200, 100}, c, {100, 200});
        else
            s.flat_tri(c, false, {100, 100}, {200, 100}, {100, 200});
        GlTest::gp0(s.words);
    };
    struct Case {
        int scale, mode;
        bool shaded, bit, textured;
    };
    for (const Case c : {Case{1, 1, true, true, false}, Case{2, 1, true, true, false}, Case{2, 2, true, true, false},
                         Case{1, 0, true, true, false}, Case{1, 1, false, true, false}, Case{1, 1, true, false, false},
                         Case{1, 1, true, true, true}, Case{2, 2, true, true, true}, Case{1, 1, true, false, true}}) {
        SCOPED_TRACE("scale " + std::to_string(c.scale) + " mode " + std::to_string(c.mode) +
                     (c.shaded ? " shaded" : " flat") + (c.bit ? "" : " without the bit") +
                     (c.textured ? " textured" : ""));
        start(c.scale, false);
        gl_renderer_set_dithering(c.mode);
        draw(c.shaded, c.bit, c.textured);
        const std::vector<uint16_t> px = peek(100, 100, 8, 8);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                int k = 16;
                if (c.shaded && c.bit && c.mode == 1) k = kMatrix[(100 + y) & 3][(100 + x) & 3] < 0 ? 15 : 16;
                // The surface packs output pixel (S x, S y): at 2x rows and columns 0 and 2 of the matrix, all negative.
                if (c.shaded && c.bit && c.mode == 2) k = 15;
                EXPECT_EQ(px[size_t(y) * 8 + x], grey(k)) << x << "," << y;
            }
        GlTest::TearDown();
    }
}
