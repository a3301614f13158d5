// What breaks a textured batch, by reason, and the flush-site counts.
#include "gl_fixture.h"
#include "runtime/render/opengl/gl_internal.h"

namespace {

class BatchTest : public GlTest {
protected:
    void SetUp() override { start(1, false); }
    static void tri(int i)
    {
        // Away from the texture page (320, 0) and the CLUT (0, 480): no pack in between.
        const int x = (i * 7) % 300, y = (i * 13) % 400;
        gr_draw_textured_triangle(x, y, 0, 0, x + 8, y, 8, 0, x, y + 8, 0, 8, 0, 480, 5);
    }
    static GlBatchDiag diag()
    {
        GlBatchDiag d{};
        gl_renderer_batch_diag(&d);
        return d;
    }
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
    EXPECT_EQ(glr::texb.cls, -1);
    EXPECT_EQ(glr::texb.n, 6);
    gr_set_texture_window(0x21);  // breaks even with window batching on
    tri(2);
    EXPECT_EQ(diag().reasons[5], d0.reasons[5] + 1);
    flush();
    const uint64_t before = flushes();
    gr_set_semi_transparency(1, 1);
    tri(3);
    tri(4);
    EXPECT_EQ(flushes(), before + 2);
    gr_set_mask_bits(0, 0);
    gl_renderer_set_texture_window_batching(0);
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
    EXPECT_EQ(diag().reasons[5], d0.reasons[5] + 1);
    gl_renderer_set_texture_window_batching(0);
}

TEST_F(BatchTest, The2731stTriangleStartsANewBatchForRoom)
{
    flush();
    const GlBatchDiag d0 = diag();
    for (int i = 0; i < 2730; ++i) tri(i);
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
    EXPECT_EQ(glr::flat.n, 3);
}

}  // namespace
