// PGXP depth: which triangles are depth-tested, when the depth buffer is
// cleared, and that a far triangle drawn after a near one stays hidden.
#include <algorithm>
#include <array>
#include <vector>

#include "gl_fixture.h"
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
    gl_renderer_set_pgxp_depth(0);  // without depth the later triangle wins
    triangle(8000, 0x7C00);
    gl_renderer_sync_cpu();
    EXPECT_EQ(px(10, 10) & 0x7FFF, 0x7C00);
}


// Seam repair widens a depth-tested triangle along the miters of its edges by
// a width that depends on the level and the output scale.
TEST(PgxpSeams, MiterWidthsAndExtrapolatedAttributes)
{
    float xs[3] = {0, 10, 0}, ys[3] = {0, 0, 10}, w[9];
    ASSERT_EQ(glr::seam_expand(xs, ys, w, 0.5f), 1);
    EXPECT_FLOAT_EQ(xs[0], -0.5f);
    EXPECT_FLOAT_EQ(ys[0], -0.5f);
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

    struct Case {
        int level, scale;
        bool widened;
    } cases[] = {{1, 1, false}, {2, 1, false}, {2, 4, true}, {0, 4, false}};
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
            EXPECT_FLOAT_EQ(glr::gs.pc_x[0], -0.5f);
            EXPECT_NEAR(glr::gs.pz[1], 2000.0f, 0.01f) << "a flat depth stays flat";
        }
    }
    gl_renderer_set_pgxp_seam(0);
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
}

}  // namespace
