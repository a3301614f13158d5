// Wide surfaces, driven through the backend's widescreen slots the way the
// widescreen layer drives them (a stand-in here: that layer is not in this build).
#include "runtime/render/vulkan/vk_internal.h"
#include "vk_fixture.h"

namespace {

constexpr uint32_t kGreen = 0xFF00F800u;  // 5-bit green 31 on the 8-bit lattice
constexpr uint32_t kBlack = 0xFF000000u;

class VkWide : public VkTest {
protected:
    // One surface row as 0xAARRGGBB at scale 1.
    static std::vector<uint32_t> row(int base, int y)
    {
        const int w = vkr::g_ds.wide_w;
        std::vector<uint32_t> out(static_cast<size_t>(w));
        EXPECT_EQ(VK_BACKEND.render_wide_display(out.data(), w * 4, base, y, 1), w);
        return out;
    }
    // Straight to the backend: the GPU core drops primitives outside the
    // drawing area unless the widescreen layer widens it.
    static void green_rect(int x0, int y0, int x1, int y1)
    {
        VK_BACKEND.draw_flat_triangle(x0, y0, x1, y0, x0, y1, 0x03E0);
        VK_BACKEND.draw_flat_triangle(x1, y0, x0, y1, x1, y1, 0x03E0);
    }
    static void green_square(int x0, int x1) { green_rect(x0, 10, x1, 40); }
};

TEST_F(VkWide, MirroredDrawsLandInTheTargetsSurface)
{
    start();
    VK_BACKEND.wide_configure(426, 53);
    VK_BACKEND.wide_set_target(0);
    green_square(-40, -10);  // left of the frame buffer: only the surface's margin sees it
    std::vector<uint32_t> r = row(0, 20);
    EXPECT_EQ(r[12], kBlack);
    for (int x = 13; x < 43; ++x) EXPECT_EQ(r[x], kGreen) << x;
    EXPECT_EQ(r[43], kBlack);
    EXPECT_EQ(vulkan_vram()[20 * 1024 + 0], 0);

    // A second frame buffer gets its own surface; the first keeps its picture.
    VK_BACKEND.wide_set_target(320);
    green_square(330, 340);
    r = row(320, 20);
    EXPECT_EQ(r[330 - 320 + 53], kGreen);
    EXPECT_EQ(r[13], kBlack);
    EXPECT_EQ(row(0, 20)[13], kGreen);
    EXPECT_EQ(vulkan_vram()[20 * 1024 + 330], 0x03E0);

    // The view shifts mirrored draws and its pads cut them.
    VK_BACKEND.wide_set_target(0);
    VK_BACKEND.wide_set_view(1, 20, 5, 5);
    green_rect(-80, 50, -60, 60);  // surface columns -7..12 after the shift of 20
    r = row(0, 55);
    EXPECT_EQ(r[4], kBlack) << "inside the left pad";
    EXPECT_EQ(r[5], kGreen);
    EXPECT_EQ(r[12], kGreen);
    EXPECT_EQ(r[13], kBlack);
    VK_BACKEND.wide_set_view(0, 0, 0, 0);

    // The drawing area's rows bound the mirrored copy as they bound the draw.
    VK_BACKEND.set_draw_area(0, 100, 1023, 149);
    green_rect(-40, 120, -10, 180);
    VK_BACKEND.set_draw_area(0, 0, 1023, 511);
    EXPECT_EQ(row(0, 149)[20], kGreen);
    EXPECT_EQ(row(0, 150)[20], kBlack);

    // What was drawn before the target changes belongs to the old target; after
    // the target is disabled nothing is mirrored.
    green_rect(-40, 200, -10, 210);
    VK_BACKEND.wide_set_target(320);
    EXPECT_EQ(row(0, 205)[20], kGreen);
    EXPECT_EQ(row(320, 205)[20], kBlack);
    VK_BACKEND.wide_set_target(0);
    green_rect(-40, 220, -10, 230);
    VK_BACKEND.wide_disable_target();
    EXPECT_EQ(vkr::g_ctx.wide_cur, -1);
    green_rect(-40, 240, -10, 250);
    EXPECT_EQ(row(0, 225)[20], kGreen) << "drawn before the target was disabled";
    EXPECT_EQ(row(0, 245)[20], kBlack);
}

TEST_F(VkWide, ConfigureKeepsOrFreesTheSurfaces)
{
    start();
    VK_BACKEND.wide_configure(426, 53);
    VK_BACKEND.wide_set_target(0);
    green_square(-40, -10);
    VK_BACKEND.wide_configure(426, 60);  // offset only: surfaces and contents stay
    EXPECT_EQ(vkr::g_ds.wide_offset, 60);
    EXPECT_NE(vkr::g_ctx.wide[0].img, VK_NULL_HANDLE);
    EXPECT_EQ(row(0, 20)[13], kGreen);
    VK_BACKEND.wide_configure(480, 60);  // a new width frees them, even with the offset kept
    EXPECT_EQ(vkr::g_ctx.wide[0].img, VK_NULL_HANDLE);
    EXPECT_EQ(vkr::g_ctx.wide_cur, -1);
    std::vector<uint32_t> none(480);
    EXPECT_EQ(VK_BACKEND.render_wide_display(none.data(), 480 * 4, 0, 0, 1), 0);
    VK_BACKEND.wide_configure(0, 0);  // off
    EXPECT_EQ(vkr::g_ds.wide_w, 0);
    EXPECT_EQ(VK_BACKEND.render_wide_display(none.data(), 480 * 4, 0, 0, 1), 0);
}

TEST_F(VkWide, ClearsCoverTheRowsAndTheMargins)
{
    constexpr uint32_t kRed = 0xFFF80000u;  // red 31 widened to 248, as everything drawn is
    start();
    VK_BACKEND.wide_configure(426, 53);
    VK_BACKEND.wide_clear(0, 100, 10, 0x001F);  // red across the whole width
    std::vector<uint32_t> r = row(0, 105);
    EXPECT_EQ(r[0], kRed);
    EXPECT_EQ(r[425], kRed);
    EXPECT_EQ(row(0, 99)[0], kBlack);
    VK_BACKEND.wide_clear_margins(0, 100, 10, 0, 0);  // no flags: nothing
    EXPECT_EQ(row(0, 105)[0], kRed);
    VK_BACKEND.wide_clear_margins(0, 100, 10, 0, 1);  // the left margin only
    r = row(0, 105);
    EXPECT_EQ(r[52], kBlack);
    EXPECT_EQ(r[53], kRed);
    EXPECT_EQ(r[425], kRed);
}

// A rectangle that clears the whole 4:3 frame clears the surface's margins too;
// one a pixel narrower reaches the surface only through the ordinary mirror.
TEST_F(VkWide, AFullFrameRectangleClearsTheWholeWidth)
{
    constexpr uint32_t kRed = 0xFFF80000u, kMagenta = 0xFFF800F8u;
    start();
    VK_BACKEND.wide_configure(426, 53);
    VK_BACKEND.wide_set_target(0);
    green_square(10, 40);  // still open when the rectangle comes
    VK_BACKEND.draw_flat_rect(0, 100, 320, 10, 0x001F);
    EXPECT_EQ(row(0, 20)[53 + 20], kGreen) << "the batch before it was mirrored";
    for (int y : {100, 109}) {
        const std::vector<uint32_t> r = row(0, y);
        for (int x : {0, 52, 53, 372, 373, 425}) EXPECT_EQ(r[x], kRed) << x << "," << y;
    }
    EXPECT_EQ(row(0, 110)[0], kBlack);
    EXPECT_EQ(vulkan_vram()[105 * 1024 + 319], 0x001F);

    // Semi-transparent (B + F): blue over the red gives magenta, margins included.
    VK_BACKEND.set_semi_transparency(1, 1);
    VK_BACKEND.draw_flat_rect(0, 100, 320, 10, 0x7C00);
    VK_BACKEND.set_semi_transparency(0, 0);
    std::vector<uint32_t> r = row(0, 105);
    for (int x : {0, 200, 425}) EXPECT_EQ(r[x], kMagenta) << x;

    VK_BACKEND.draw_flat_rect(0, 200, 319, 10, 0x001F);
    r = row(0, 205);
    EXPECT_EQ(r[52], kBlack);
    EXPECT_EQ(r[53], kRed);
    EXPECT_EQ(r[53 + 318], kRed);
    EXPECT_EQ(r[53 + 319], kBlack);
}

TEST_F(VkWide, AFifthFrameBufferIsNotMirrored)
{
    start();
    VK_BACKEND.wide_configure(426, 53);
    for (int i = 0; i < 4; ++i) {
        VK_BACKEND.wide_set_target(i * 256);
        EXPECT_EQ(vkr::g_ctx.wide_cur, i);
    }
    VK_BACKEND.wide_set_target(0 + 512 * 0 + 1000);
    EXPECT_EQ(vkr::g_ctx.wide_cur, -1);
}

}  // namespace
