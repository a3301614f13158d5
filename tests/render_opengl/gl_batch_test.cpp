// What breaks a textured batch, by reason, and the flush-site counts.
#include <vector>

#include "gl_fixture.h"
#include "runtime/render/opengl/gl_internal.h"

namespace {

// Tests issue gr_ draw calls, then read the queued batch in glr::texb and the renderer's counters.
// Every counter check compares against a reading taken earlier in the same test, so none of them
// needs the counters to start at zero.
class BatchTest : public GlTest {
protected:
    void SetUp() override { start(1, false); }
    static void tri(int i)
    {
        // Away from the texture page (320, 0) and the CLUT (0, 480): no pack in between.
        const int x = (i * 7) % 300, y = (i * 13) % 400;
        // The wrapped offsets keep x at 307 or less and y at 407 or less, 8-pixel sides included,
        // so no triangle reaches x = 320 or y = 480.
        gr_draw_textured_triangle(x, y, 0, 0, x + 8, y, 8, 0, x, y + 8, 0, 8, 0, 480, 5);
    }
    static GlBatchDiag diag()
    {
        GlBatchDiag d{};
        gl_renderer_batch_diag(&d);
        return d;
    }
    // This also submits queued textured triangles: the tests count a textured flush after calling
    // it.
    static void flush() { gl_renderer_flush_cpu_uploads(); }
    static uint64_t flushes() { return diag().textured_flushes; }
};

TEST_F(BatchTest, WithoutCheckMaskOpaqueAndModes013ShareOneBatchAndSubtractionDrawsAlone)
{
    const uint64_t before = flushes();
    gr_set_semi_transparency(0, 0);
    tri(0);
    for (int mode : {0, 1, 3}) {
        gr_set_semi_transparency(1, mode);
        tri(mode + 1);
    }
    EXPECT_EQ(glr::texb.cls, 4);
    // Four triangles of three vertices, one opaque and one each for modes 0, 1 and 3.
    EXPECT_EQ(glr::texb.n, 12);
    flush();
    EXPECT_EQ(flushes(), before + 1);

    const GlBatchDiag d0 = diag();
    gr_set_semi_transparency(1, 2);
    for (int i = 0; i < 3; ++i) tri(i);  // each flushed right after it is appended
    EXPECT_EQ(glr::texb.n, 0);
    EXPECT_EQ(flushes(), d0.textured_flushes + 3);
    gr_set_semi_transparency(0, 0);
    tri(5);
    gr_set_semi_transparency(1, 2);
    tri(6);  // breaks the class-4 batch: it must be flushed right after itself
    // The baseline predates the three subtractive triangles, so a rise of exactly one also shows
    // that those, each finding an empty batch, counted no class break.
    EXPECT_EQ(diag().reasons[0], d0.reasons[0] + 1);
}

TEST_F(BatchTest, UnderCheckMaskOpaqueBatchAndSemiTransparentPrimitivesDrawAlone)
{
    gr_set_mask_bits(0, 1);
    gl_renderer_set_texture_window_batching(1);
    const GlBatchDiag d0 = diag();
    gr_set_semi_transparency(0, 0);
    tri(0);
    tri(1);
    // The same opaque draw is class 4 when the mask check is off.
    EXPECT_EQ(glr::texb.cls, -1);
    EXPECT_EQ(glr::texb.n, 6);
    gr_set_texture_window(0x21);  // breaks even with window batching on
    tri(2);
    EXPECT_EQ(diag().reasons[5], d0.reasons[5] + 1);
    // Submits tri(2), which is still queued; otherwise its flush would be added to the two counted
    // below.
    flush();
    const uint64_t before = flushes();
    gr_set_semi_transparency(1, 1);
    tri(3);
    tri(4);
    EXPECT_EQ(flushes(), before + 2);
    gr_set_mask_bits(0, 0);
    gl_renderer_set_texture_window_batching(0);
}

TEST_F(BatchTest, TheMixedClassWritesTheSetMaskBitToTheStencil)
{
    // Texels of index 1 on the page at (320, 0); CLUT entry 1 is red.
    const std::vector<uint16_t> texels(8 * 8, 0x1111);
    // Each 16-bit word holds four 4-bit indices, so 8 words by 8 rows give 32 by 8 texels, enough
    // for the triangle's 0 to 8 coordinates.
    gr_vram_transfer_in(320, 0, 8, 8, texels.data());
    // Bit 15 of the red entry is clear, so the mask bit read back can only come from the set-mask
    // setting. It also leaves the texel opaque despite the semi-transparent draw: red 31 reads
    // back as the full 31 * 8 = 248.
    const uint16_t clut[2] = {0, 0x001F};
    gr_vram_transfer_in(0, 480, 2, 1, clut);
    gr_set_mask_bits(1, 0);
    gr_set_semi_transparency(1, 0);
    gr_draw_textured_triangle(100, 100, 0, 0, 108, 100, 8, 0, 100, 108, 0, 8, 0, 480, 5);
    EXPECT_EQ(glr::texb.cls, 4);
    flush();
    // Readback is in framebuffer pixels, so VRAM point (101, 101), just inside the triangle's
    // corner, is multiplied by the scale.
    const int S = glr::rs.hr_scale;
    uint8_t stencil = 0, rgba[4] = {};
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, glr::rs.hr_fbo);
    gl.ReadPixels(101 * S, 101 * S, 1, 1, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, &stencil);
    gl.ReadPixels(101 * S, 101 * S, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    EXPECT_EQ(rgba[0], 248);
    EXPECT_EQ(rgba[3], 255) << "the mask bit in alpha";
    EXPECT_EQ(stencil & 1, 1) << "and in the stencil that later check-mask draws test";
    gr_set_mask_bits(0, 0);
    gr_set_semi_transparency(0, 0);
}

TEST_F(BatchTest, AWindowChangeBreaksTheBatchWhileWindowBatchingIsOff)
{
    const GlBatchDiag d0 = diag();
    tri(0);
    gr_set_texture_window(0x21);
    tri(1);
    EXPECT_EQ(diag().reasons[5], d0.reasons[5] + 1);
    gl_renderer_set_texture_window_batching(1);
    gr_set_texture_window(0x42);
    tri(2);
    // Still one above the baseline: the second window change, made with window batching on, added
    // no break.
    EXPECT_EQ(diag().reasons[5], d0.reasons[5] + 1);
    gl_renderer_set_texture_window_batching(0);
}

TEST_F(BatchTest, The2731stTriangleStartsANewBatchForRoom)
{
    // The count below relies on an empty batch; leftover vertices would bring the break for room
    // earlier.
    flush();
    const GlBatchDiag d0 = diag();
    for (int i = 0; i < 2730; ++i) tri(i);
    // 2730 * 3 = 8190 vertices still fit, while one more triangle would need 8193.
    EXPECT_EQ(glr::texb.n, 8190);
    EXPECT_EQ(diag().reasons[6], d0.reasons[6]);
    tri(2730);
    EXPECT_EQ(diag().reasons[6], d0.reasons[6] + 1);
    EXPECT_EQ(glr::texb.n, 3);
}

TEST_F(BatchTest, SitesCountOnlyFlushesOfNonEmptyBatches)
{
    uint32_t ids[128];
    uint64_t counts[128];
    EXPECT_EQ(gl_renderer_batch_sites(0, ids, counts, 0), 0);
    // A site missing from the returned list reads as zero, so a before-and-after comparison also
    // works for a site's first flush.
    auto count_of = [&](int table, uint32_t site) -> uint64_t {
        const int n = gl_renderer_batch_sites(table, ids, counts, 128);
        for (int i = 0; i < n; ++i)
            if (ids[i] == site) return counts[i];
        return 0;
    };
    flush();
    const uint64_t empty_before = count_of(0, glr::SITE_DRAW_AREA);
    gr_set_draw_area(0, 0, 1023, 511);  // nothing queued: no count
    EXPECT_EQ(count_of(0, glr::SITE_DRAW_AREA), empty_before);
    tri(0);
    gr_set_draw_area(0, 0, 1023, 511);
    EXPECT_EQ(count_of(0, glr::SITE_DRAW_AREA), empty_before + 1);
    // An untextured triangle flushes the textured batch first, so the two never overlap.
    tri(1);
    const uint64_t geometry_before = count_of(0, glr::SITE_GEOMETRY);
    gr_draw_flat_triangle(0, 0, 8, 0, 0, 8, 0x1F);
    EXPECT_EQ(count_of(0, glr::SITE_GEOMETRY), geometry_before + 1);
    EXPECT_EQ(glr::texb.n, 0);
    // The flat triangle waits in a batch of its own, so its three vertices are still queued after
    // the textured batch has gone.
    EXPECT_EQ(glr::flat.n, 3);
}

}  // namespace
