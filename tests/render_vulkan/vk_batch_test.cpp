// Primitive batches: which draw-state changes close a batch, the one-shot
// precise and perspective state, the texture clamp and shift written into the
// vertices, the pack pass before a textured primitive reads GPU-drawn texels,
// and lines.
#include <array>
#include <cstring>
#include <functional>
#include <set>
#include <utility>

#include "runtime/render/vulkan/vk_internal.h"
#include "vk_fixture.h"

namespace {

using vkr::g_ds;

class VkBatch : public VkTest {
protected:
    // The u coordinate and u/v clamp rectangle of one of the last three textured vertices.
    struct TexOut {
        int u, v, clamp[4];
    };
    static TexOut tex_vertex(int i)
    {
        const float* f = reinterpret_cast<const float*>(vkr::g_ctx.tmap +
                                                       (g_ds.tbase + g_ds.tcount - 3 + i) * vkr::kTexStride);
        return {int(f[2]), int(f[3]), {int(f[14]), int(f[15]), int(f[16]), int(f[17])}};
    }
    static void tex_tri(int page = 0x100)
    {
        VK_BACKEND.draw_textured_triangle(0, 0, 0, 0, 16, 0, 16, 0, 0, 16, 0, 16, 0, 0, page);
    }
};

TEST_F(VkBatch, DrawStateChangesCloseBatchesOnlyWhenTheKeyDiffers)
{
    start();
    const auto flat = [](uint16_t c) { VK_BACKEND.draw_flat_triangle(0, 0, 8, 0, 0, 8, c); };
    flat(0x001F);
    flat(0x03E0);
    EXPECT_EQ(g_ds.vcount, 6u) << "two opaque flat triangles share a batch";
    VK_BACKEND.set_draw_area(0, 0, 1023, 511);
    EXPECT_EQ(g_ds.vcount, 6u) << "the same drawing area again flushes nothing";
    VK_BACKEND.set_draw_area(0, 0, 1023, 510);
    EXPECT_EQ(g_ds.vcount, 0u) << "a new bottom edge flushes";

    VK_BACKEND.set_semi_transparency(1, 1);
    flat(0x001F);
    VK_BACKEND.set_semi_transparency(0, 1);
    flat(0x001F);
    EXPECT_EQ(g_ds.vcount, 3u) << "an opaque triangle closes the semi-transparent batch";
    EXPECT_EQ(g_ds.geo_semi, -1);
    VK_BACKEND.set_mask_bits(1, 0);
    flat(0x001F);
    EXPECT_EQ(g_ds.vcount, 3u) << "so does setting the mask bit";
    EXPECT_EQ(g_ds.geo_mask, 1);
    VK_BACKEND.set_mask_bits(1, 1);
    flat(0x001F);
    EXPECT_EQ(g_ds.vcount, 3u) << "and checking it";
    VK_BACKEND.set_mask_bits(0, 0);

    // Opaque textured triangles share a batch whatever their page; a flat
    // triangle after them closes it even with the same blend and mask state.
    flat(0x001F);
    tex_tri(0x100);
    EXPECT_EQ(g_ds.vcount, 0u);
    tex_tri(0x105);
    EXPECT_EQ(g_ds.tcount, 6u);
    VK_BACKEND.set_texture_filter(1);
    tex_tri();
    EXPECT_EQ(g_ds.tcount, 3u) << "filtering is part of the key";
    VK_BACKEND.set_texture_filter(0);
    tex_tri();
    VK_BACKEND.set_texture_window(1);
    tex_tri();
    EXPECT_EQ(g_ds.tcount, 3u) << "so is the texture window";
    VK_BACKEND.set_texture_window(0);
    flat(0x001F);
    EXPECT_EQ(g_ds.tcount, 0u);
    EXPECT_EQ(g_ds.vcount, 3u);

    // Each semi-transparent textured triangle is a batch of its own, and an
    // opaque one after it starts a new one.
    VK_BACKEND.set_semi_transparency(1, 0);
    tex_tri();
    tex_tri();
    EXPECT_EQ(g_ds.tcount, 3u);
    EXPECT_EQ(g_ds.tb_semi, 0);
    VK_BACKEND.set_semi_transparency(0, 0);
    tex_tri();
    EXPECT_EQ(g_ds.tcount, 3u);
    EXPECT_EQ(g_ds.tb_semi, -1);
}

// The GPU core sets precise positions and perspective w just before a triangle:
// every triangle slot uses them up, even with no context to draw in, while
// rectangles and lines leave them for the triangle they belong to.
TEST_F(VkBatch, PreciseAndPerspectiveStateIsOneShot)
{
    power_on(2);
    const std::pair<const char*, std::function<void()>> slots[] = {
        {"flat", [] { VK_BACKEND.draw_flat_triangle(0, 0, 8, 0, 0, 8, 1); }},
        {"gouraud", [] { VK_BACKEND.draw_gouraud_triangle(0, 0, 1, 8, 0, 1, 0, 8, 1); }},
        {"textured", [] { VK_BACKEND.draw_textured_triangle(0, 0, 0, 0, 8, 0, 8, 0, 0, 8, 0, 8, 0, 0, 0); }},
        {"shaded textured",
         [] { VK_BACKEND.draw_shaded_textured_triangle(0, 0, 0, 0, 1, 8, 0, 8, 0, 1, 0, 8, 0, 8, 1, 0, 0, 0, 0); }},
        {"flat rect", [] { VK_BACKEND.draw_flat_rect(0, 0, 8, 8, 1); }},
        {"textured rect", [] { VK_BACKEND.draw_textured_rect(0, 0, 8, 8, 0, 0, 0, 0, 0); }},
        {"scaled rect", [] { VK_BACKEND.draw_textured_rect_scaled(0, 0, 8, 8, 0, 0, 8, 8, 0, 0, 0); }},
        {"line", [] { VK_BACKEND.draw_line(0, 0, 8, 8, 1); }},
        {"shaded line", [] { VK_BACKEND.draw_shaded_line(0, 0, 1, 8, 8, 1); }},
    };
    for (int i = 0; i < 9; ++i) {
        VK_BACKEND.set_precise_triangle(1, 0, 0, 8 << 16, 0, 0, 8 << 16);
        VK_BACKEND.set_perspective_triangle(1, 1.0f, 2.0f, 3.0f);
        ASSERT_EQ(g_ds.pc_valid, 1);
        ASSERT_EQ(g_ds.pq_valid, 1);
        slots[i].second();
        const int kept = i < 4 ? 0 : 1;
        EXPECT_EQ(g_ds.pc_valid, kept) << slots[i].first;
        EXPECT_EQ(g_ds.pq_valid, kept) << slots[i].first;
    }
    VK_BACKEND.set_perspective_triangle(0, 1.0f, 2.0f, 3.0f);
    VK_BACKEND.set_precise_triangle(0, 0, 0, 0, 0, 0, 0);
}

// The clamp keeps sampling inside the texels a triangle's pixel centres reach;
// a mirrored axis moves its coordinates one texel on, so the clamp is 1..16.
TEST_F(VkBatch, TexturedVerticesCarryTheClampAndTheShift)
{
    start();
    struct Case {
        const char* name;
        std::function<void()> draw;
        int vertex;
        TexOut want;
    };
    const Case cases[] = {
        {"u along x, v along y",
         [] { VK_BACKEND.draw_textured_triangle(0, 0, 0, 0, 16, 0, 16, 0, 0, 16, 0, 16, 0, 0, 0x100); }, 1,
         {16, 0, {0, 0, 15, 15}}},
        {"u mirrored",
         [] { VK_BACKEND.draw_textured_triangle(0, 0, 16, 0, 16, 0, 0, 0, 0, 16, 16, 16, 0, 0, 0x100); }, 0,
         {17, 0, {1, 0, 16, 15}}},
        {"u mirrored, far vertex",
         [] { VK_BACKEND.draw_textured_triangle(0, 0, 16, 0, 16, 0, 0, 0, 0, 16, 16, 16, 0, 0, 0x100); }, 1,
         {1, 0, {1, 0, 16, 15}}},
        {"u mirrored, listed from the far corner",
         [] { VK_BACKEND.draw_textured_triangle(16, 0, 0, 0, 0, 16, 16, 16, 0, 0, 16, 0, 0, 0, 0x100); }, 0,
         {1, 0, {1, 0, 16, 15}}},
        {"u mirrored, listed from the bottom corner",
         [] { VK_BACKEND.draw_textured_triangle(0, 16, 16, 16, 16, 0, 0, 0, 0, 0, 16, 0, 0, 0, 0x100); }, 0,
         {17, 16, {1, 0, 16, 15}}},
        {"v mirrored",
         [] { VK_BACKEND.draw_textured_triangle(0, 0, 0, 16, 16, 0, 16, 16, 0, 16, 0, 0, 0, 0, 0x100); }, 2,
         {0, 1, {0, 1, 15, 16}}},
        {"across the 256 boundary",
         [] { VK_BACKEND.draw_textured_triangle(0, 0, 250, 0, 10, 0, 260, 0, 0, 10, 250, 10, 0, 0, 0x100); }, 0,
         {250, 0, {0, 0, 255, 9}}},
        {"inside the next 256",
         [] { VK_BACKEND.draw_textured_triangle(0, 0, 300, 0, 10, 0, 310, 0, 0, 10, 300, 10, 0, 0, 0x100); }, 0,
         {300, 0, {44, 0, 53, 9}}},
        {"sprite", [] { VK_BACKEND.draw_textured_rect(0, 0, 16, 8, 32, 40, 0, 0, 0x100); }, 0,
         {48, 40, {32, 40, 47, 47}}},
        {"flipped sprite", [] { VK_BACKEND.draw_textured_rect_scaled(0, 0, 16, 8, 16, 8, 0, 0, 0, 0, 0x100); }, 0,
         {1, 9, {1, 1, 16, 8}}},
    };
    for (const Case& c : cases) {
        c.draw();
        const TexOut got = tex_vertex(c.vertex);
        EXPECT_EQ((std::array<int, 6>{got.u, got.v, got.clamp[0], got.clamp[1], got.clamp[2], got.clamp[3]}),
                  (std::array<int, 6>{c.want.u, c.want.v, c.want.clamp[0], c.want.clamp[1], c.want.clamp[2],
                                      c.want.clamp[3]}))
            << c.name;
    }

    // With perspective w the clamp is the plain range and nothing moves; the w
    // values and precise positions reach their vertices.
    VK_BACKEND.set_precise_triangle(1, 1 << 15, 0, 16 << 16, 3 << 14, 0, 16 << 16);
    VK_BACKEND.set_perspective_triangle(1, 1.0f, 2.0f, 4.0f);
    VK_BACKEND.draw_textured_triangle(0, 0, 16, 0, 16, 0, 0, 0, 0, 16, 16, 16, 0, 0, 0x100);
    EXPECT_EQ((std::array<int, 4>{tex_vertex(0).u, tex_vertex(0).clamp[0], tex_vertex(0).clamp[2], tex_vertex(1).u}),
              (std::array<int, 4>{16, 0, 16, 0}));
    for (int i = 0; i < 3; ++i) {
        const float* f =
            reinterpret_cast<const float*>(vkr::g_ctx.tmap + (g_ds.tbase + g_ds.tcount - 3 + i) * vkr::kTexStride);
        const float want_w[3] = {1.0f, 2.0f, 4.0f}, want_x[3] = {0.5f, 16.0f, 0.0f}, want_y[3] = {0.0f, 0.75f, 16.0f};
        EXPECT_EQ((std::array<float, 3>{f[0], f[1], f[18]}), (std::array<float, 3>{want_x[i], want_y[i], want_w[i]}))
            << i;
    }
}

// A textured primitive that reads texels or a palette drawn on the GPU packs
// them into the raw mirror first; one reading elsewhere does not pay for it.
TEST_F(VkBatch, TexturesDrawnOnTheGpuArePackedBeforeTheyAreRead)
{
    start();
    VK_BACKEND.set_color_modulation(128, 128, 128, 1);
    // A 15-bit page at x 512 drawn red, then used as a sprite's texture.
    VK_BACKEND.draw_flat_rect(512, 0, 16, 16, 0x001F);
    VK_BACKEND.draw_textured_rect(0, 300, 16, 16, 0, 0, 0, 0, 0x108);
    // A 4-bit palette drawn blue; the page it indexes holds zeros, so entry 0.
    VK_BACKEND.draw_flat_rect(0, 480, 16, 1, 0x7C00);
    uint32_t packs = vkr::g_perf_cur.pack;
    VK_BACKEND.draw_textured_rect(100, 300, 16, 16, 0, 0, 0, 480, 9);
    EXPECT_EQ(vkr::g_perf_cur.pack, packs + 1) << "the palette row was drawn";
    // Something drawn far from both the page and the palette read next.
    VK_BACKEND.draw_flat_rect(0, 200, 8, 8, 0x03E0);
    packs = vkr::g_perf_cur.pack;
    VK_BACKEND.draw_textured_rect(200, 300, 16, 16, 0, 0, 0, 490, 10);
    EXPECT_EQ(vkr::g_perf_cur.pack, packs) << "nothing this sprite reads was drawn";
    // A textured triangle marks the rectangle its vertices span, whichever vertex is lowest.
    vkr::pack_flush();
    VK_BACKEND.draw_textured_triangle(512, 0, 0, 0, 528, 16, 0, 0, 520, 8, 0, 0, 0, 0, 0x108);
    const vkr::Rect d = g_ds.pack_dirty;
    EXPECT_EQ((std::array<int, 5>{d.valid, d.x1, d.y1, d.x2, d.y2}), (std::array<int, 5>{1, 512, 0, 528, 16}));
    const std::vector<uint16_t> vk = vulkan_vram();
    for (int x = 0; x < 16; ++x) {
        EXPECT_EQ(vk[308 * 1024 + x], 0x001F) << x;
        EXPECT_EQ(vk[308 * 1024 + 100 + x], 0x7C00) << x;
    }
}

// The drawing area is the scissor of every batch, on all four sides.
TEST_F(VkBatch, DrawingStaysInsideTheDrawingArea)
{
    start();
    VK_BACKEND.set_draw_area(10, 10, 99, 99);
    VK_BACKEND.draw_flat_rect(0, 0, 120, 120, 0x001F);
    VK_BACKEND.set_draw_area(0, 0, 1023, 511);
    const std::vector<uint16_t> vk = vulkan_vram();
    const auto at = [&](int x, int y) { return vk[y * 1024 + x]; };
    EXPECT_EQ((std::array<uint16_t, 4>{at(10, 50), at(99, 50), at(50, 10), at(50, 99)}),
              (std::array<uint16_t, 4>{0x001F, 0x001F, 0x001F, 0x001F}));
    EXPECT_EQ((std::array<uint16_t, 4>{at(9, 50), at(100, 50), at(50, 9), at(50, 100)}),
              (std::array<uint16_t, 4>{0, 0, 0, 0}));
}

// Moving any one edge of the drawing area draws what was queued under the old one first.
TEST_F(VkBatch, AnyEdgeOfANewDrawingAreaDrawsTheQueueFirst)
{
    start();
    const struct {
        int32_t area[4];
        int x, y;  // inside the old area, outside the new one
    } cases[] = {{{50, 10, 99, 99}, 30, 50}, {{10, 50, 99, 99}, 50, 30}, {{10, 10, 60, 99}, 80, 50},
                 {{10, 10, 99, 60}, 50, 80}};
    for (const auto& c : cases) {
        VK_BACKEND.fill_rect(0, 0, 128, 128, 0);
        VK_BACKEND.set_draw_area(10, 10, 99, 99);
        VK_BACKEND.draw_flat_rect(0, 0, 120, 120, 0x001F);
        VK_BACKEND.set_draw_area(c.area[0], c.area[1], c.area[2], c.area[3]);
        VK_BACKEND.set_draw_area(0, 0, 1023, 511);
        const std::vector<uint16_t> vk = vulkan_vram();
        EXPECT_EQ(vk[c.y * 1024 + c.x], 0x001F) << c.x << "," << c.y;
    }
}

// The images are sized when the context is made: a later scale is refused.
TEST_F(VkBatch, TheScaleIsFixedOnceTheContextIsMade)
{
    start(2);
    EXPECT_EQ(VK_BACKEND.set_scale(3), 2);
    EXPECT_EQ(VK_BACKEND.scale(), 2);
}

// A power-on draws what was queued under the drawing area it was queued for, before the area widens.
TEST_F(VkBatch, APowerOnDrawsTheQueuedBatchInsideItsOwnArea)
{
    start();
    VK_BACKEND.set_draw_area(10, 10, 99, 99);
    VK_BACKEND.draw_flat_rect(0, 0, 120, 120, 0x001F);
    VK_BACKEND.init(const_cast<uint16_t*>(gpu_get_vram()));
    const std::vector<uint16_t> vk = vulkan_vram();
    EXPECT_EQ(vk[50 * 1024 + 50], 0x001F);
    EXPECT_EQ(vk[50 * 1024 + 110], 0);
}

// A line is one pixel wide, stops before its end point and a zero-length one draws nothing.
TEST_F(VkBatch, LinesAreOnePixelWide)
{
    start();
    VK_BACKEND.draw_line(10, 50, 40, 50, 0x7FFF);
    VK_BACKEND.draw_line(100, 10, 100, 40, 0x7FFF);
    VK_BACKEND.draw_shaded_line(200, 10, 0x7FFF, 230, 40, 0x7FFF);
    VK_BACKEND.draw_line(300, 300, 300, 300, 0x7FFF);
    std::set<std::pair<int, int>> want;
    for (int i = 0; i < 30; ++i) want.insert({{10 + i, 50}, {100, 10 + i}, {200 + i, 10 + i}});
    const std::vector<uint16_t> vk = vulkan_vram();
    std::set<std::pair<int, int>> got;
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 1024; ++x)
            if (vk[y * 1024 + x]) got.insert({x, y});
    EXPECT_EQ(got, want);
}

}  // namespace
