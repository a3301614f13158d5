// The upload queue, the pack before sampling, readback, the present map, the
// coherence ring and the diagnostic reads of GL's VRAM.
#include <vector>

#include "gl_fixture.h"
#include "runtime/render/opengl/gl_internal.h"

namespace {

using glr::coh;

class CoherenceTest : public GlTest {
protected:
    void SetUp() override
    {
        start(2, false);
        gl_renderer_flush_cpu_uploads();
    }
    static std::vector<std::vector<int>> queue()
    {
        std::vector<std::vector<int>> q;
        for (int i = 0; i < coh.up_n; ++i)
            q.push_back({coh.up_rects[i][0], coh.up_rects[i][1], coh.up_rects[i][2], coh.up_rects[i][3]});
        return q;
    }
};

TEST_F(CoherenceTest, TheUploadQueueMergesContainedAndAdjacentRectangles)
{
    glr::up_add(10, 10, 20, 20);
    glr::up_add(12, 12, 15, 15);
    EXPECT_EQ(queue(), (std::vector<std::vector<int>>{{10, 10, 20, 20}}));
    coh.up_n = 0;
    glr::up_add(0, 0, 9, 9);
    glr::up_add(10, 0, 19, 9);
    EXPECT_EQ(queue(), (std::vector<std::vector<int>>{{0, 0, 19, 9}}));
    coh.up_n = 0;
    glr::up_add(0, 0, 9, 9);
    glr::up_add(11, 0, 19, 9);
    EXPECT_EQ(queue().size(), 2u);
    coh.up_n = 0;
    // Merging works from either side and in both directions, and only between
    // rectangles that share the whole edge.
    struct Merge {
        std::vector<int> first, second;
        std::vector<std::vector<int>> queued;
    } merges[] = {
        {{10, 0, 19, 9}, {0, 0, 9, 9}, {{0, 0, 19, 9}}},             // touching on the left
        {{0, 0, 9, 100}, {10, 0, 19, 100}, {{0, 0, 19, 100}}},       // taller than wide
        {{0, 0, 9, 9}, {0, 10, 9, 19}, {{0, 0, 9, 19}}},             // touching below
        {{0, 10, 9, 19}, {0, 0, 9, 9}, {{0, 0, 9, 19}}},             // touching above
        {{0, 0, 9, 9}, {0, 11, 9, 19}, {{0, 0, 9, 9}, {0, 11, 9, 19}}},  // a row between
        {{0, 11, 9, 19}, {0, 0, 9, 9}, {{0, 11, 9, 19}, {0, 0, 9, 9}}},  // a row between, above
        {{0, 0, 9, 9}, {0, 10, 8, 19}, {{0, 0, 9, 9}, {0, 10, 8, 19}}},  // columns differ
        {{10, 10, 20, 20}, {12, 12, 20, 20}, {{10, 10, 20, 20}}},    // inside, sharing an edge
    };
    for (const Merge& m : merges) {
        glr::up_add(m.first[0], m.first[1], m.first[2], m.first[3]);
        glr::up_add(m.second[0], m.second[1], m.second[2], m.second[3]);
        EXPECT_EQ(queue(), m.queued) << m.first[0] << "," << m.first[1] << " then " << m.second[0] << ","
                                     << m.second[1];
        coh.up_n = 0;
    }
    glr::up_add_transfer(1000, 500, 48, 20);
    EXPECT_EQ(queue(), (std::vector<std::vector<int>>{
                           {1000, 500, 1023, 511}, {0, 500, 23, 511}, {1000, 0, 1023, 7}, {0, 0, 23, 7}}));
    coh.up_n = 0;
    // The seventeenth separate rectangle uploads the sixteen before it is queued.
    const uint64_t flushes_before = gl_renderer_coh_total();
    for (int i = 0; i < 17; ++i) glr::up_add(i * 40, 100, i * 40 + 10, 110);
    EXPECT_EQ(coh.up_n, 1);
    EXPECT_EQ(gl_renderer_coh_total(), flushes_before + 16);
    gl_renderer_flush_cpu_uploads();
}

TEST_F(CoherenceTest, WithoutARasteriserTheFullQueueCollapsesToItsBounds)
{
    glr::rs.usable = 0;
    for (int i = 0; i < 17; ++i) glr::up_add(i * 40, 100 + i, i * 40 + 10, 110 + i);
    EXPECT_EQ(queue(), (std::vector<std::vector<int>>{{0, 100, 650, 126}}));
    // The bounds come from every entry, not only the first and the newcomer.
    coh.up_n = 0;
    for (int i = 0; i < 16; ++i) glr::up_add(i * 5, i * 25, i * 5 + 2, i * 25 + 10);
    glr::up_add(200, 0, 202, 5);
    EXPECT_EQ(queue(), (std::vector<std::vector<int>>{{0, 0, 202, 385}}));
    glr::rs.usable = 1;
    gl_renderer_flush_cpu_uploads();
}

TEST_F(CoherenceTest, UploadedMaskBitsReachAlphaAndStencil)
{
    const uint16_t px2[2] = {0x801F, 0x7FFF};
    gr_vram_transfer_in(30, 40, 2, 1, px2);
    gl_renderer_flush_cpu_uploads();
    const int S = glr::rs.hr_scale;
    uint8_t rgba[2][4] = {};
    uint8_t stencil[2] = {};
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, glr::rs.hr_fbo);
    for (int i = 0; i < 2; ++i) {
        gl.ReadPixels((30 + i) * S, 40 * S, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba[i]);
        gl.ReadPixels((30 + i) * S, 40 * S, 1, 1, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, &stencil[i]);
    }
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    EXPECT_EQ((std::vector<int>{rgba[0][0], rgba[0][1], rgba[0][2], rgba[0][3]}), (std::vector<int>{248, 0, 0, 255}));
    EXPECT_EQ((std::vector<int>{rgba[1][0], rgba[1][1], rgba[1][2], rgba[1][3]}), (std::vector<int>{248, 248, 248, 0}));
    EXPECT_EQ(stencil[0] & 1, 1);
    EXPECT_EQ(stencil[1] & 1, 0);
    // A single-pixel write reaches GL the same way.
    gr_vram_write(45, 31, 0x03E0);
    gl_renderer_flush_cpu_uploads();
    uint16_t one = 0;
    ASSERT_EQ(gl_renderer_fbo_peek(45, 31, 1, 1, &one), 1);
    EXPECT_EQ(one, 0x03E0);
}

TEST_F(CoherenceTest, ATexturedDrawPacksOnlyWhenItsPageOrClutWasDrawn)
{
    struct Case {
        VramDirtyRect dirty;
        int mode;
        int page_x, clut_x, clut_y;
        bool packs;
    } cases[] = {
        {{128, 0, 200, 100, 1}, 0, 64, 0, 480, false},     // 4-bit page columns 64..127
        {{128, 0, 200, 100, 1}, 1, 64, 0, 480, true},      // 8-bit page columns 64..191
        {{120, 480, 135, 480, 1}, 0, 0, 120, 480, true},   // through the CLUT
        {{120, 480, 135, 480, 1}, 2, 0, 120, 480, false},  // 15-bit texels have no CLUT
    };
    for (const Case& c : cases) {
        coh.pack_dirty = c.dirty;
        glr::flush_pack_if_sampling(c.page_x, 0, c.mode, c.clut_x, c.clut_y);
        EXPECT_EQ(coh.pack_dirty.valid == 0, c.packs) << c.mode << " " << c.page_x;
    }
    coh.pack_dirty.valid = 0;
}

TEST_F(CoherenceTest, DrawsMarkTheCpuCopyStaleUnlessItIsTheAuthority)
{
    const uint64_t clean = gl_renderer_coh_total();
    glr::ensure_cpu();
    EXPECT_EQ(gl_renderer_coh_total(), clean) << "nothing drawn, nothing read back";
    gr_draw_flat_triangle(10, 10, 50, 10, 10, 50, 0x7C00);
    gl_renderer_flush_cpu_uploads();
    EXPECT_EQ(coh.gpu_dirty, 1);
    EXPECT_EQ(px(12, 12), 0);                 // not read back yet
    // A CPU write over the drawing that is still queued survives the read-back.
    const uint16_t poke = 0x1234;
    gr_vram_transfer_in(20, 20, 1, 1, &poke);
    EXPECT_EQ(gr_vram_read(12, 12), 0x7C00);  // a read brings it back
    EXPECT_EQ(px(20, 20), 0x1234);
    EXPECT_EQ(coh.gpu_dirty, 0);
    GlCoherenceRecord last{};
    ASSERT_EQ(gl_renderer_coh_get(gl_renderer_coh_total() - 1, &last), 1);
    EXPECT_EQ(last.kind, GL_COH_ENSURE);

    gl_renderer_set_cpu_auth_dual(1);
    gr_draw_flat_triangle(60, 10, 90, 10, 60, 40, 0x03E0);
    gl_renderer_flush_cpu_uploads();
    EXPECT_EQ(coh.gpu_dirty, 0);
    EXPECT_EQ(px(62, 12), 0x03E0);  // the software twin drew it
    const uint64_t before = gl_renderer_coh_total();
    glr::ensure_cpu();
    EXPECT_EQ(gl_renderer_coh_total(), before);  // nothing read back
}

// A primitive records its bounding box over all vertices, cut to the drawing
// area; a one-pixel-wide one counts as drawn and is read back.
TEST_F(CoherenceTest, APrimitiveRecordsItsBoundsWithinTheDrawingArea)
{
    auto last_draw = [] {
        GlCoherenceRecord r{};
        for (uint64_t n = gl_renderer_coh_total(); n-- > 0;)
            if (gl_renderer_coh_get(n, &r) && r.kind == GL_COH_DRAW) break;
        return std::vector<int>{r.x0, r.y0, r.x1, r.y1};
    };
    gr_draw_flat_triangle(5, 5, 40, 10, 30, 50, 0x001F);
    gl_renderer_flush_cpu_uploads();
    EXPECT_EQ(last_draw(), (std::vector<int>{5, 5, 40, 50}));
    gr_draw_flat_triangle(60, 60, 40, 10, 10, 50, 0x001F);
    gl_renderer_flush_cpu_uploads();
    EXPECT_EQ(last_draw(), (std::vector<int>{10, 10, 60, 60}));
    gp0({0xE3000000 | (12u << 10) | 8u, 0xE4000000 | (511u << 10) | 20u});  // area (8, 12)-(20, 511)
    gr_draw_flat_triangle(5, 20, 40, 10, 30, 50, 0x001F);
    gl_renderer_flush_cpu_uploads();
    EXPECT_EQ(last_draw(), (std::vector<int>{8, 12, 20, 50}));
    gp0({0xE3000000, 0xE4000000 | (511u << 10) | 1023u});
    gp0({0x40FFFFFF, xy(300, 10), xy(300, 40)});  // a vertical line, one pixel wide
    gl_renderer_flush_cpu_uploads();
    EXPECT_EQ(coh.gpu_dirty, 1);
    EXPECT_EQ(gr_vram_read(300, 25), 0x7FFF);
    gp0({0x40FFFFFF, xy(310, 60), xy(340, 60)});  // a horizontal one
    gl_renderer_flush_cpu_uploads();
    EXPECT_EQ(coh.gpu_dirty, 1);
    EXPECT_EQ(gr_vram_read(325, 60), 0x7FFF);
}

// A read of VRAM sees a textured draw still waiting in its batch.
TEST_F(CoherenceTest, AReadBackDrawsTheWaitingTexturedBatchFirst)
{
    const std::vector<uint16_t> texels(16, 0x03E0);
    gr_vram_transfer_in(640, 0, 4, 4, texels.data());
    gl_renderer_flush_cpu_uploads();
    gp0({0xE1000000 | (2u << 7) | 10u});                      // 15-bit page at (640, 0)
    gp0({0x65808080, xy(400, 300), 0x00000000, xy(4, 4)});  // raw textured 4x4 rectangle
    EXPECT_EQ(gr_vram_read(401, 301), 0x03E0);
}

// In HD-native authority the pack copies the CPU copy's pixels into the
// native texture, which textured draws sample.
TEST_F(CoherenceTest, HdNativeAuthorityPacksTheCpuCopy)
{
    gl_renderer_set_hd_texture_mode(1);
    gpu_get_vram()[200 * 1024 + 200] = 0x2468;
    uint16_t got = 0;
    ASSERT_EQ(gl_renderer_fbo_peek(200, 200, 1, 1, &got), 1);
    EXPECT_EQ(got, 0x2468);
    gl_renderer_set_hd_texture_mode(0);
}

TEST_F(CoherenceTest, PresentMapAndPeekBounds)
{
    std::fill(std::begin(coh.present_dirty), std::end(coh.present_dirty), 0);
    EXPECT_EQ(gl_renderer_present_rect_dirty(0, 0, 0, 10), 0);
    gr_fill_rect(1016, 100, 8, 4, 0x1F);
    EXPECT_EQ(gl_renderer_present_rect_dirty(1000, 96, 100, 10), 1);  // clipped at column 1023, not refused
    EXPECT_EQ(gl_renderer_present_rect_dirty(0, 0, 512, 64), 0);
    uint16_t out[8] = {};
    EXPECT_EQ(gl_renderer_fbo_peek(1020, 100, 8, 1, out), 0);
    EXPECT_EQ(gl_renderer_fbo_peek(1016, 100, 8, 1, out), 1);
    for (uint16_t v : out) EXPECT_EQ(v, 0x1F);
}

TEST_F(CoherenceTest, TheRingKeepsTheLast65536Records)
{
    const uint64_t base = gl_renderer_coh_total();
    for (int i = 0; i < 70000; ++i) glr::coh_write(GL_COH_DRAW, i & 1023, 0, 0, 0);
    GlCoherenceRecord r{};
    EXPECT_EQ(gl_renderer_coh_get(base, &r), 0);
    EXPECT_EQ(gl_renderer_coh_get(gl_renderer_coh_total(), &r), 0);
    ASSERT_EQ(gl_renderer_coh_get(gl_renderer_coh_total() - 1, &r), 1);
    EXPECT_EQ(r.x0, 69999 & 1023);
}

TEST_F(CoherenceTest, IdenticalCopiesDiffToNothing)
{
    uint32_t mismatches = 7;
    int32_t box[4] = {};
    EXPECT_EQ(gl_renderer_vram_diff(&mismatches, box, nullptr, nullptr), 1);
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ((std::vector<int>(box, box + 4)), (std::vector<int>{1024, 512, -1, -1}));
}

}  // namespace
