// PGXP depth: which triangles are depth-tested, when the depth buffer is
// cleared, and that a far triangle drawn after a near one stays hidden.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "gl_fixture.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/render/opengl/gl_internal.h"

namespace {

class PgxpDepthTest : public GlTest {
protected:
    void TearDown() override
    {
        gl_renderer_set_pgxp_depth(0);
        gl_renderer_set_pgxp_depth_threshold(4096.0f);
        GlTest::TearDown();
    }
    // One flat triangle with precise positions and the given depths at every vertex.
    static void triangle(float z, uint16_t colour, int semi = -1, int x = 0)
    {
        const GpuBackend& b = *gl_backend_get();
        b.set_semi_transparency(semi >= 0 ? 1 : 0, semi >= 0 ? semi : 0);
        b.set_precise_triangle(1, (x + 0) << 16, 0, (x + 100) << 16, 0, (x + 0) << 16, 100 << 16);
        b.set_depth_triangle(1, z, z, z);
        b.draw_flat_triangle(x + 0, 0, x + 100, 0, x + 0, 100, colour);
    }
    static std::array<uint64_t, 6> counters()
    {
        std::array<uint64_t, 6> c{};
        uint64_t reasons[5] = {};
        gl_renderer_pgxp_depth_clear_reasons(reasons);
        gl_renderer_pgxp_render_stats(&c[0], &c[1], nullptr);
        c[2] = reasons[0], c[3] = reasons[3], c[4] = reasons[2], c[5] = reasons[4];
        return c;  // tris, clears, switched, jumps, fills, presents
    }
};

TEST_F(PgxpDepthTest, ClearsComeWithSwitchingAndDepthJumps)
{
    start(1, false);
    const std::array<uint64_t, 6> base = counters();
    auto delta = [&] {
        std::array<uint64_t, 6> c = counters();
        for (size_t i = 0; i < c.size(); ++i) c[i] -= base[i];
        return c;
    };
    EXPECT_EQ(gl_renderer_set_pgxp_depth(1), 1);
    triangle(2000, 0x001F);  // the first depth-tested triangle clears (switched)
    triangle(2000, 0x001F);
    EXPECT_EQ(delta(), (std::array<uint64_t, 6>{2, 1, 1, 0, 0, 0}));
    triangle(6095, 0x001F);  // 4095 deeper: no clear
    triangle(2000, 0x001F);
    EXPECT_EQ(delta(), (std::array<uint64_t, 6>{4, 1, 1, 0, 0, 0}));
    triangle(7000, 0x001F);  // 5000 deeper: a new scene
    EXPECT_EQ(delta(), (std::array<uint64_t, 6>{5, 2, 1, 1, 0, 0}));
    triangle(1023, 0x001F);       // nearer than the near limit
    triangle(2000, 0x001F, 0);    // semi-transparent
    EXPECT_EQ(delta(), (std::array<uint64_t, 6>{5, 2, 1, 1, 0, 0}));
    gp0({0x02000000, xy(512, 0), xy(16, 16)});  // a fill after depth was used
    triangle(2000, 0x001F);
    EXPECT_EQ(delta(), (std::array<uint64_t, 6>{6, 3, 1, 1, 1, 0}));
    gl_renderer_set_pgxp_depth_threshold(0.0f);  // no jump clears
    triangle(60000, 0x001F);
    EXPECT_EQ(delta()[1], 3u);
}

TEST_F(PgxpDepthTest, AFarTriangleDrawnLaterStaysBehind)
{
    start(2, false);
    gl_renderer_set_pgxp_depth(1);
    gl_renderer_set_pgxp_depth_threshold(0.0f);
    triangle(2000, 0x001F);  // near red
    gl_renderer_sync_cpu();  // the batch is drawn: its depths are in the buffer
    triangle(8000, 0x7C00);  // far blue, drawn after it
    triangle(8000, 0x7C00, -1, 200);  // far blue where nothing is nearer
    gl_renderer_sync_cpu();
    EXPECT_EQ(px(10, 10) & 0x7FFF, 0x001F);
    EXPECT_EQ(px(210, 10) & 0x7FFF, 0x7C00);
    // A jump into a new scene clears the old depths first: its triangle is seen where the near one was.
    gl_renderer_set_pgxp_depth_threshold(4096.0f);
    triangle(2000, 0x001F);
    triangle(8000, 0x03E0);
    gl_renderer_sync_cpu();
    EXPECT_EQ(px(10, 10) & 0x7FFF, 0x03E0);
    gl_renderer_set_pgxp_depth(0);  // without depth the later triangle wins
    triangle(8000, 0x7C00);
    gl_renderer_sync_cpu();
    EXPECT_EQ(px(10, 10) & 0x7FFF, 0x7C00);
}


// A PGXP scene drawn at a higher output scale into the hi-res window's tile
// and into the wide surface (queued with the window, queued and drawn at once
// without it) looks as on the 1x surface: the depth clear writes depth only,
// and a far triangle drawn after a near one stays behind it.
class PgxpDepthSurfaces : public PgxpDepthTest {
protected:
    void TearDown() override
    {
        unsetenv("PSX_GL_HIRES_WINDOW");
        glr::settings.wide_queue = -1;
        gl_renderer_set_wide_fast(1);
        PgxpDepthTest::TearDown();
    }
    // Precise flat triangle with the same depth at every vertex.
    static void tri(const int (&v)[6], float z, uint16_t colour)
    {
        const GpuBackend& b = *gl_backend_get();
        b.set_semi_transparency(0, 0);
        b.set_precise_triangle(1, v[0] << 16, v[1] << 16, v[2] << 16, v[3] << 16, v[4] << 16, v[5] << 16);
        b.set_depth_triangle(1, z, z, z);
        b.draw_flat_triangle(v[0], v[1], v[2], v[3], v[4], v[5], colour);
    }
    static constexpr int kNear[6] = {20, 20, 120, 20, 20, 120}, kFar[6] = {60, 30, 160, 30, 60, 130};
    // A green background without depth, then the depth scene: its first
    // depth-tested triangle clears the depth buffer over the drawing area.
    static void scene()
    {
        gr_set_mask_bits(0, 0);
        gr_draw_flat_triangle(0, 0, 200, 0, 0, 150, 0x03E0);
        gr_draw_flat_triangle(200, 0, 0, 150, 200, 150, 0x03E0);
        glr::flush_batches(glr::SITE_PUBLIC_FLUSH);
        gl_renderer_set_pgxp_depth(1);
        gl_renderer_set_pgxp_depth_threshold(0.0f);
        tri(kNear, 2000, 0x001F);
        glr::flush_batches(glr::SITE_PUBLIC_FLUSH);
        tri(kFar, 8000, 0x7C00);
        glr::flush_batches(glr::SITE_PUBLIC_FLUSH);
        glr::hiw_flush_queue();
    }
    // RGB of a framebuffer's rows 0..159, columns 0..w.
    static std::vector<uint32_t> pixels(GLuint fbo, int w, int scale)
    {
        std::vector<uint32_t> px(size_t(w) * 160 * scale * scale);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
        gl.ReadPixels(0, 0, w * scale, 160 * scale, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        for (uint32_t& p : px) p &= 0xFFFFFF;
        return px;
    }
    // Within 2 pixels of an edge of either triangle, where the scales' coverage may differ.
    static bool near_edge(int x, int y)
    {
        for (const int* v : {kNear, kFar})
            for (int k = 0; k < 3; ++k) {
                const double ax = v[2 * k], ay = v[2 * k + 1], bx = v[(2 * k + 2) % 6], by = v[(2 * k + 3) % 6];
                const double dx = bx - ax, dy = by - ay, len = std::hypot(dx, dy);
                const double t = std::clamp(((x - ax) * dx + (y - ay) * dy) / (len * len), 0.0, 1.0);
                if (std::hypot(x - ax - t * dx, y - ay - t * dy) < 2) return true;
            }
        return false;
    }
    // Pixels of the picture at `scale`, sampled where each native pixel's point
    // lies (column x + shift), that differ from the 1x picture at 8 bits per channel.
    static int differing(const std::vector<uint32_t>& at1x, const std::vector<uint32_t>& at, int w, int scale,
                         int shift)
    {
        int n = 0;
        for (int y = 0; y < 160; ++y)
            for (int x = 0; x < 200; ++x)
                if (!near_edge(x, y) &&
                    at[size_t(y * scale) * size_t(w * scale) + size_t((x + shift) * scale)] != at1x[size_t(y) * 1024 + x])
                    ++n;
        return n;
    }
};

TEST_F(PgxpDepthSurfaces, TheWindowTileAndTheWideSurfaceEqualThe1xSurface)
{
    // At 8x the hi-res window keeps the 1x surface and draws the tile and the wide surface at 8x.
    setenv("PSX_GL_HIRES_WINDOW", "1", 1);
    start(8, false);
    ASSERT_EQ(glr::rs.hiw, 1);
    ASSERT_EQ(glr::rs.out_scale, 8);
    gl_renderer_set_wide_fast(0);
    glb_wide_configure(426, 53);
    glb_wide_set_target(0);
    ASSERT_NE(glr::wide.cur, 0u);
    glr::Tile* t = glr::hiw_ensure(0, 320);
    ASSERT_NE(t, nullptr);
    scene();
    const std::vector<uint32_t> at1x = pixels(glr::rs.hr_fbo, 1024, 1);
    auto at = [&](int x, int y) { return at1x[size_t(y) * 1024 + x]; };
    ASSERT_EQ(at(70, 40), 0x0000F8u) << "near red over far blue";
    ASSERT_EQ(at(150, 35), 0xF80000u) << "far blue where nothing is nearer";
    ASSERT_EQ(at(190, 140), 0x00F800u) << "the background, not cleared by the depth clear";
    EXPECT_EQ(differing(at1x, pixels(t->fbo, t->x1 - t->x0, 8), t->x1 - t->x0, 8, 0), 0) << "window tile";
    EXPECT_EQ(differing(at1x, pixels(glr::wide.cur, 426, 8), 426, 8, 53), 0) << "wide surface, queued";
}

// A window tile made in the middle of a depth scene, after its clear, starts
// with a cleared depth buffer whatever scissor its caller left on: a far
// triangle drawn into it where nothing is nearer is seen, as in the 1x surface.
TEST_F(PgxpDepthSurfaces, ATileMadeInTheMiddleOfASceneStartsWithClearedDepth)
{
    setenv("PSX_GL_HIRES_WINDOW", "1", 1);
    start(2, false);
    ASSERT_EQ(glr::rs.hiw, 1);
    gl_renderer_set_pgxp_depth(1);
    gl_renderer_set_pgxp_depth_threshold(0.0f);
    tri(kNear, 2000, 0x001F);  // the scene's clear comes before it, while there is no tile
    glr::flush_batches(glr::SITE_PUBLIC_FLUSH);
    gl.Enable(GL_SCISSOR_TEST);
    gl.Scissor(0, 0, 1, 1);
    gl.DepthMask(GL_FALSE);
    glr::Tile* t = glr::hiw_ensure(0, 320);
    ASSERT_NE(t, nullptr);
    static constexpr int kBeside[6] = {160, 20, 260, 20, 160, 120};
    tri(kBeside, 8000, 0x7C00);
    glr::flush_batches(glr::SITE_PUBLIC_FLUSH);
    glr::hiw_flush_queue();
    ASSERT_EQ(pixels(glr::rs.hr_fbo, 1024, 1)[size_t(30) * 1024 + 170], 0xF80000u);
    const std::vector<uint32_t> tile = pixels(t->fbo, t->x1 - t->x0, 2);
    const int tw = (t->x1 - t->x0) * 2;
    for (const auto& [x, y] : {std::pair{170, 30}, std::pair{250, 22}, std::pair{165, 110}})
        EXPECT_EQ(tile[size_t(y * 2) * size_t(tw) + size_t(x * 2)], 0xF80000u) << x << "," << y;
}

// Without the window the wide surface takes its batches through the queue or at once.
TEST_F(PgxpDepthSurfaces, TheWideSurfaceEqualsTheHiresSurfaceQueuedOrNot)
{
    for (const int queued : {1, 0}) {
        start(4, false);
        glr::settings.wide_queue = queued;
        gl_renderer_set_wide_fast(0);
        glb_wide_configure(426, 53);
        glb_wide_set_target(0);
        ASSERT_NE(glr::wide.cur, 0u);
        scene();
        // The hi-res surface's samples at the native points: the picture at 1x.
        const std::vector<uint32_t> hr = pixels(glr::rs.hr_fbo, 1024, 4);
        std::vector<uint32_t> at1x(size_t(1024) * 160);
        for (int y = 0; y < 160; ++y)
            for (int x = 0; x < 1024; ++x) at1x[size_t(y) * 1024 + x] = hr[size_t(4 * y) * 4096 + size_t(4 * x)];
        ASSERT_EQ(at1x[40 * 1024 + 70], 0x0000F8u);
        ASSERT_EQ(at1x[140 * 1024 + 190], 0x00F800u);
        EXPECT_EQ(differing(at1x, pixels(glr::wide.cur, 426, 4), 426, 4, 53), 0) << (queued ? "queued" : "at once");
        TearDown();
    }
}

// Seam repair widens a depth-tested triangle along the miters of its edges by
// a width that depends on the level and the output scale.
TEST(PgxpSeams, MiterWidthsAndExtrapolatedAttributes)
{
    float xs[3] = {0, 10, 0}, ys[3] = {0, 0, 10}, w[9];
    ASSERT_EQ(glr::seam_expand(xs, ys, w, 0.5f), 1);
    EXPECT_FLOAT_EQ(xs[0], -0.5f);
    EXPECT_FLOAT_EQ(ys[0], -0.5f);
    // At the acute corner the miter meets both moved edges: y = -0.5 and x + y = 10 + 0.5*sqrt(2).
    EXPECT_NEAR(xs[1], 10.5f + 0.5f * std::sqrt(2.0f), 1e-4f);
    EXPECT_NEAR(ys[1], -0.5f, 1e-4f);
    // Each new vertex is an affine mix of the old ones: its weights sum to 1 and reproduce it.
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(w[3 * i] + w[3 * i + 1] + w[3 * i + 2], 1.0f, 1e-5f);
        EXPECT_NEAR(w[3 * i] * 0 + w[3 * i + 1] * 10 + w[3 * i + 2] * 0, xs[i], 1e-4f);
    }
    float flat_x[3] = {0, 5, 10}, flat_y[3] = {0, 0, 0};
    EXPECT_EQ(glr::seam_expand(flat_x, flat_y, w, 0.5f), 0) << "a degenerate triangle keeps its shape";

    // A colour ramp is extrapolated to the moved vertices.
    float a[3] = {0, 10, 0}, b[3] = {0, 0, 10};
    ASSERT_EQ(glr::seam_expand(a, b, w, 1.0f), 1);
    float ramp[3] = {0.0f, 1.0f, 0.0f};  // grows with x
    glr::seam_attr(w, ramp, 1, 1, nullptr);
    EXPECT_NEAR(ramp[0], -0.1f, 1e-5f);
    // With perspective weights the attribute is mixed as attr*q over q: equal q gives the plain mix,
    // and a vertex of q = 0 contributes nothing.
    float even[3] = {0.0f, 1.0f, 0.0f}, q_even[3] = {0.5f, 0.5f, 0.5f};
    glr::seam_attr(w, even, 1, 1, q_even);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(even[i], ramp[i], 1e-5f) << i;
    float uv[6] = {0, 0, 64, 0, 0, 64}, q_far1[3] = {1.0f, 0.0f, 1.0f};
    glr::seam_attr(w, uv, 2, 2, q_far1);
    EXPECT_NEAR(uv[0], 0.0f, 1e-4f);
    EXPECT_NEAR(uv[4], 0.0f, 1e-4f);
    EXPECT_GT(uv[2], 64.0f) << "where the q mix is not positive the plain mix is kept";

    struct Case {
        int level, scale;
        bool widened;
        float x0;  // the right-angle corner's new x
    } cases[] = {{1, 1, false, 0}, {2, 1, false, 0}, {2, 2, true, -0.5f}, {2, 4, true, -0.5f},
                 {1, 4, true, -0.25f}, {0, 4, false, 0}};
    for (const Case& c : cases) {
        glr::rs.out_scale = c.scale;
        gl_renderer_set_pgxp_seam(c.level);
        glr::gs.pc_valid = glr::gs.pz_valid = 1;
        glr::gs.pq_valid = 0;
        const float px[3] = {0, 10, 0}, py[3] = {0, 0, 10};
        std::copy(px, px + 3, glr::gs.pc_x);
        std::copy(py, py + 3, glr::gs.pc_y);
        for (float& z : glr::gs.pz) z = 2000.0f;
        EXPECT_EQ(glr::seam_repair(nullptr, nullptr), c.widened) << c.level << " at " << c.scale;
        if (c.widened) {
            EXPECT_FLOAT_EQ(glr::gs.pc_x[0], c.x0);
            EXPECT_NEAR(glr::gs.pz[1], 2000.0f, 0.01f) << "a flat depth stays flat";
        }
    }
    // Perspective weights follow the moved vertices: a flat q stays flat.
    glr::rs.out_scale = 2;
    gl_renderer_set_pgxp_seam(2);
    const float px[3] = {0, 10, 0}, py[3] = {0, 0, 10};
    std::copy(px, px + 3, glr::gs.pc_x);
    std::copy(py, py + 3, glr::gs.pc_y);
    for (float& z : glr::gs.pz) z = 2000.0f;
    for (float& q : glr::gs.pq) q = 0.25f;
    glr::gs.pq_valid = 1;
    float tex[6] = {0, 0, 64, 0, 0, 64};
    ASSERT_TRUE(glr::seam_repair(tex, nullptr));
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(glr::gs.pq[i], 0.25f, 1e-5f) << i;
    EXPECT_NEAR(tex[0], -3.2f, 1e-3f) << "u extrapolated to the moved corner";
    EXPECT_NEAR(tex[1], -3.2f, 1e-3f) << "v likewise";
    glr::gs.pq_valid = 0;

    // The setters keep their values in range and report whether precise triangles are wanted.
    EXPECT_EQ(gl_renderer_set_pgxp_seam(7), 2);
    EXPECT_EQ(gl_renderer_set_pgxp_color_perspective(1), 1);
    EXPECT_EQ(gl_renderer_get_pgxp_color_perspective(), 1);
    EXPECT_EQ(gl_renderer_set_pgxp_color_perspective(0), 0);
    EXPECT_EQ(gl_renderer_set_pgxp_seam(0), 0);
    EXPECT_EQ(gl_renderer_pgxp_render_wanted(), 0) << "depth, colour perspective and seams all off";
    glr::rs.out_scale = 1;
    glr::gs.pc_valid = glr::gs.pz_valid = 0;
}


// Projected triangles are clipped in homogeneous space before they are drawn.
TEST(ProjectedTriangles, ClippedToTheNearPlaneAndTheDrawingArea)
{
    // X, Y, W, u, v, r, g, b per vertex.
    const double behind[24] = {10, 10, 0.5, 0, 0, 1, 1, 1, 20, 10, 0.5, 0, 0, 1, 1, 1, 10, 20, 0.9, 0, 0, 1, 1, 1};
    EXPECT_TRUE(glr::projected_clip(behind, 0, 320, 0, 240).empty()) << "W < 1 everywhere: nothing";
    const double inside[24] = {20, 20, 2, 0, 0, 1, 0, 0, 200, 20, 2, 64, 0, 0, 1, 0, 20, 200, 2, 0, 64, 0, 0, 1};
    EXPECT_EQ(glr::projected_clip(inside, 0, 320, 0, 240).size(), 3u);
    // A triangle reaching past the right edge gains a vertex where it is cut, X/W = R + 1.
    const double right[24] = {600, 20, 1, 0, 0, 1, 0, 0, 700, 20, 1, 64, 0, 0, 1, 0, 600, 100, 1, 0, 64, 0, 0, 1};
    const auto cut = glr::projected_clip(right, 0, 640, 0, 240);
    ASSERT_EQ(cut.size(), 4u);
    double max_x = 0;
    for (const auto& v : cut) max_x = std::max(max_x, v[0] / v[2]);
    EXPECT_DOUBLE_EQ(max_x, 641.0);
    // Past the left and the top edges the cuts lie one pixel outside, at W 2.
    const double left_top[24] = {-40, 40, 2, 0, 0, 1, 0, 0, 200, 40, 2, 64, 0, 0, 1, 0, 40, -60, 2, 0, 64, 0, 0, 1};
    const auto lt = glr::projected_clip(left_top, 10, 320, 5, 240);
    ASSERT_GE(lt.size(), 4u);
    double min_x = 1e9, min_y = 1e9;
    for (const auto& v : lt) {
        min_x = std::min(min_x, v[0] / v[2]);
        min_y = std::min(min_y, v[1] / v[2]);
    }
    EXPECT_NEAR(min_x, 9.0, 1e-9);
    EXPECT_NEAR(min_y, 4.0, 1e-9);
}

// A projected triangle is drawn with its texture mapped perspective-correctly
// when asked: a texture red on its left half and blue on its right, spread
// over a triangle whose right corner is four times as far away, shows red
// where the affine mapping would already show blue.
class ProjectedDraw : public GlTest {};

TEST_F(ProjectedDraw, PerspectiveTexturingFollowsW)
{
    start(1, false);
    gp0({0x020000FF, xy(512, 0), xy(32, 64)});  // texels u 0..31: red
    gp0({0x02FF0000, xy(544, 0), xy(32, 64)});  // texels u 32..63: blue
    const uint32_t texpage = 8 | (2 << 7);      // 15-bit texels at x 512
    // X, Y, W, u, v, r, g, b per vertex: screen (10,10), (110,10) at W 4, (10,110).
    const double record[24] = {10, 10, 1, 0, 0, 1, 1, 1, 440, 40, 4, 64, 0, 1, 1, 1, 10, 110, 1, 0, 64, 1, 1, 1};
    struct Case {
        int perspective, y;
    } cases[] = {{1, 0}, {0, 200}};
    for (const Case& c : cases) {
        double shifted[24];
        std::copy(record, record + 24, shifted);
        for (int k = 0; k < 3; ++k) shifted[k * 8 + 1] += c.y * shifted[k * 8 + 2];
        gl_renderer_draw_projected_triangle(shifted, texpage, 0, 0, 1, -1, c.perspective);
    }
    gl_renderer_sync_cpu();
    EXPECT_EQ(px(14, 12) & 0x7FFF, 0x001F);
    EXPECT_EQ(px(14, 212) & 0x7FFF, 0x001F);
    // u at x 70: 17.5 with perspective, 38.4 affine.
    EXPECT_EQ(px(70, 12) & 0x7FFF, 0x001F) << "perspective";
    EXPECT_EQ(px(70, 212) & 0x7FFF, 0x7C00) << "affine";
    EXPECT_EQ(px(100, 100), 0) << "outside the triangle";
    EXPECT_EQ(px(12, 105) & 0x7FFF, 0x001F) << "the lower corner";
}

}  // namespace
