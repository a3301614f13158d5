// The bloom source: while post effects read the primitive mask, every kind of
// primitive keeps stencil bit 1 of the hi-res surface up to date. 3D
// primitives and additive (modes 1 and 3) ones mark it; an opaque 2D primitive
// drawn over a mark clears it; a mode 0 or 2 primitive leaves it as it was.
// The same holds for batches replayed into the hi-res window's tiles.
#include <cstdlib>
#include <functional>
#include <string>

#include "gl_fixture.h"
#include "gp0_corpus.h"
#include "runtime/render/opengl/gl_internal.h"

namespace {

using S = Gp0Stream;

constexpr uint16_t kStpWhite = 0xFFFF;  // a 15-bit texel with its semi-transparency bit

class BloomSource : public GlTest {
protected:
    void start_bloom(int scale)
    {
        start(scale);
        gl_renderer_set_bloom(1.0f);
        ASSERT_EQ(glr::bloom_classifying(), 1);
        S s;
        // 15-bit texels at (576, 0), all semi-transparent.
        s.upload(576, 0, 16, 16, std::vector<uint16_t>(256, kStpWhite));
        s.fill(S::rgb(40, 40, 40), 0, 0, 320, 240);
        gp0(s.words);
    }
    void TearDown() override
    {
        gl_renderer_set_bloom(0.0f);
        GlTest::TearDown();
    }
    // Stencil bit 1 at the centre of VRAM pixel (x, y) of a framebuffer whose
    // first column is VRAM column x0, at scale s.
    static bool marked(GLuint fbo, int x0, int s, int x, int y)
    {
        glr::flush_batches(glr::SITE_PUBLIC_FLUSH);
        glr::hiw_flush_queue();
        uint8_t v = 0;
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
        gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
        gl.ReadPixels((x - x0) * s + s / 2, y * s + s / 2, 1, 1, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, &v);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        return (v & 2) != 0;
    }
    bool marked(int x, int y) { return marked(glr::rs.hr_fbo, 0, glr::rs.hr_scale, x, y); }
    // A primitive of a kind in blend mode `mode` (semi-transparent when `semi`).
    template <class Kind>
    static void draw(const Kind& k, int x, int y, bool semi, int mode)
    {
        S s;
        s.draw_mode(S::page(9, 0, 2, mode));
        k.draw(s, x, y, semi);
        gp0(s.words);
    }
};

// One primitive of each kind over a 30-pixel box at (x, y); probe at its middle.
struct Kind {
    const char* name;
    std::function<void(S&, int x, int y, bool semi)> draw;
};

const Kind kKinds[] = {
    {"flat triangle",
     [](S& s, int x, int y, bool semi) { s.flat_tri(S::rgb(200, 40, 40), semi, {x, y}, {x + 30, y}, {x, y + 30}); }},
    {"shaded triangle",
     [](S& s, int x, int y, bool semi) {
         s.gouraud_tri(semi, S::rgb(200, 0, 0), {x, y}, S::rgb(0, 200, 0), {x + 30, y}, S::rgb(0, 0, 200), {x, y + 30});
     }},
    {"line",
     [](S& s, int x, int y, bool semi) { s.line(S::rgb(200, 200, 40), semi, {x, y + 10}, {x + 20, y + 10}); }},
    {"textured sprite",
     [](S& s, int x, int y, bool semi) { s.sprite(0x808080, semi, true, x, y, 0, 0, 0, 16, 16); }},
    {"textured triangle",
     [](S& s, int x, int y, bool semi) {
         // The command's own page word carries the draw mode's blend mode.
         const uint32_t page = (s.words.back() & 0x1FF);
         s.tex_tri(0x808080, semi, true, {{x, y}, 0, 0}, {{x + 30, y}, 15, 0}, {{x, y + 30}, 0, 15}, 0, page);
     }},
};

// The probe point of each kind's box: inside the triangle, on the line, inside the sprite.
int probe_x(int x) { return x + 6; }
int probe_y(int y) { return y + 10; }

}  // namespace

TEST_F(BloomSource, EachPrimitiveKindMarksWhenAdditiveAndAnOpaqueDrawClears)
{
    for (int scale : {1, 2}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        start_bloom(scale);
        int x = 8;
        for (const Kind& k : kKinds) {
            SCOPED_TRACE(k.name);
            // Mode 0 averages and mode 2 subtracts: not a light source.
            draw(k, x, 20, true, 0);
            EXPECT_FALSE(marked(probe_x(x), probe_y(20)));
            draw(k, x, 60, true, 2);
            EXPECT_FALSE(marked(probe_x(x), probe_y(60)));
            // Additive modes mark.
            draw(k, x, 100, true, 1);
            EXPECT_TRUE(marked(probe_x(x), probe_y(100)));
            draw(k, x, 140, true, 3);
            EXPECT_TRUE(marked(probe_x(x), probe_y(140)));
            // The same kind drawn opaque over a mark clears it; every kind clears every other.
            for (const Kind& over : kKinds) {
                draw(k, x, 180, true, 1);
                ASSERT_TRUE(marked(probe_x(x), probe_y(180))) << "over " << over.name;
                draw(over, x, 180, false, 0);
                EXPECT_FALSE(marked(probe_x(x), probe_y(180))) << "over " << over.name;
            }
            // A fill clears marks as it clears the mask bit.
            draw(k, x, 180, true, 1);
            ASSERT_TRUE(marked(probe_x(x), probe_y(180)));
            gp0({0x02000000, xy(0, 176), xy(320, 48)});
            EXPECT_FALSE(marked(probe_x(x), probe_y(180))) << "under a fill";
            x += 40;
        }
        TearDown();
    }
}

// A flat triangle with precise depths is a 3D primitive: it marks even when
// opaque, and stays marked under a later 3D one.
TEST_F(BloomSource, OpaqueThreeDimensionalTrianglesMark)
{
    start_bloom(1);
    const GpuBackend& b = GL_BACKEND;
    auto tri3d = [&](int x, uint16_t c15) {
        b.set_precise_triangle(1, x << 16, 20 << 16, (x + 30) << 16, 20 << 16, x << 16, 50 << 16);
        b.set_depth_triangle(1, 400.0f, 400.0f, 400.0f);
        b.draw_flat_triangle(x, 20, x + 30, 20, x, 50, c15);
        b.set_precise_triangle(0, 0, 0, 0, 0, 0, 0);
        b.set_depth_triangle(0, 0, 0, 0);
    };
    tri3d(10, 0x7C00);
    EXPECT_TRUE(marked(16, 30));
    // A 2D opaque triangle next to it does not mark.
    b.draw_flat_triangle(60, 20, 90, 20, 60, 50, 0x03E0);
    EXPECT_FALSE(marked(66, 30));
    // The 2D triangle drawn over the 3D one clears its mark; a 3D one marks it again.
    b.draw_flat_triangle(10, 20, 40, 20, 10, 50, 0x03E0);
    EXPECT_FALSE(marked(16, 30));
    tri3d(10, 0x001F);
    EXPECT_TRUE(marked(16, 30));
}

// Rebuilding the mask stencil from alpha rewrites bit 0 only: marks survive
// it, also when a fill left every stencil bit writable just before.
TEST_F(BloomSource, AMaskStencilRebuildKeepsTheMarks)
{
    for (int scale : {1, 2}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        start_bloom(scale);
        draw(kKinds[0], 8, 20, true, 1);
        ASSERT_TRUE(marked(probe_x(8), probe_y(20)));
        // Opaque semi-transparent texels set mask bits the stencil does not have.
        draw(kKinds[3], 100, 20, false, 0);
        gp0({0x02000000, xy(200, 176), xy(64, 16)});
        ASSERT_EQ(glr::coh.stencil_valid, 0);
        gp0({0xE6000002});
        EXPECT_TRUE(glr::coh.stencil_valid) << "rebuilt";
        EXPECT_TRUE(marked(probe_x(8), probe_y(20)));
        gp0({0xE6000000});
        TearDown();
    }
}

// In the hi-res window every batch is replayed into the tiles at the output
// scale; the replays keep the tiles' bloom source as the 1x surface keeps its.
TEST_F(BloomSource, QueueReplaysIntoWindowTilesMarkAndClear)
{
    setenv("PSX_GL_HIRES_WINDOW", "1", 1);
    start_bloom(2);
    unsetenv("PSX_GL_HIRES_WINDOW");
    ASSERT_EQ(glr::rs.hiw, 1);
    glr::Tile* t = glr::hiw_ensure(0, 320);
    ASSERT_NE(t, nullptr);
    const GLuint tile = t->fbo;
    const int S_out = glr::rs.out_scale;
    int x = 8;
    for (const Kind& k : kKinds) {
        SCOPED_TRACE(k.name);
        draw(k, x, 100, true, 1);
        EXPECT_TRUE(marked(tile, 0, S_out, probe_x(x), probe_y(100)));
        draw(k, x, 60, true, 0);
        EXPECT_FALSE(marked(tile, 0, S_out, probe_x(x), probe_y(60)));
        draw(k, x, 100, false, 0);
        EXPECT_FALSE(marked(tile, 0, S_out, probe_x(x), probe_y(100)));
        // A fill right after a marking draw, still queued for the tile, clears the mark there too.
        draw(k, x, 180, true, 1);
        gp0({0x02000000, xy(0, 176), xy(320, 48)});
        EXPECT_FALSE(marked(tile, 0, S_out, probe_x(x), probe_y(180))) << "under a fill";
        x += 40;
    }
}
