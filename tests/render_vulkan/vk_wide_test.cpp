// Wide surfaces, driven through the backend's widescreen slots the way the
// widescreen layer drives them (a stand-in here: that layer is not in this build).
#include <cstring>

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
    ASSERT_EQ(vkr::g_ctx.wide_cur, 1);
    std::vector<uint32_t> none(426, 0x12345678u);
    EXPECT_EQ(VK_BACKEND.render_wide_display(none.data(), 426 * 4, 1, 20, 1), 0) << "no surface at x 1";
    EXPECT_EQ(none[0], 0x12345678u);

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
    VK_BACKEND.wide_configure(0, 60);  // off, whatever offset comes with it
    EXPECT_EQ(vkr::g_ds.wide_w, 0);
    EXPECT_EQ(vkr::g_ds.wide_offset, 0);
    EXPECT_EQ(VK_BACKEND.render_wide_display(none.data(), 480 * 4, 0, 0, 1), 0);
    VK_BACKEND.wide_set_target(0);  // no width: no surface to make
    EXPECT_EQ(vkr::g_ctx.wide_cur, -1);
    EXPECT_EQ(vkr::g_ctx.wide[0].img, VK_NULL_HANDLE);
    // Switched off straight from a current surface: it goes, and is no longer the target.
    VK_BACKEND.wide_configure(426, 53);
    VK_BACKEND.wide_set_target(0);
    ASSERT_EQ(vkr::g_ctx.wide_cur, 0);
    VK_BACKEND.wide_configure(0, 0);
    EXPECT_EQ(vkr::g_ctx.wide[0].img, VK_NULL_HANDLE);
    EXPECT_EQ(vkr::g_ctx.wide_cur, -1);
}

// A view is stored when any one of its four values changes; what was queued
// before is drawn with the view it was queued under.
TEST_F(VkWide, EachChangeOfTheViewIsTakenAndQueuedDrawsKeepTheirs)
{
    start();
    VK_BACKEND.wide_configure(426, 53);
    VK_BACKEND.wide_set_target(0);
    const int v[][4] = {{1, 20, 5, 6}, {1, 21, 5, 6}, {1, 21, 4, 6}, {1, 21, 4, 7}, {0, 0, 0, 0}, {1, 0, 0, 0}};
    for (const auto& want : v) {
        VK_BACKEND.wide_set_view(want[0], want[1], want[2], want[3]);
        EXPECT_EQ((std::vector<int>{vkr::g_ds.view_enabled, vkr::g_ds.view_shift, vkr::g_ds.view_pad_left,
                                    vkr::g_ds.view_pad_right}),
                  (std::vector<int>{want[0], want[1], want[2], want[3]}));
    }
    VK_BACKEND.wide_set_view(1, 20, 0, 0);
    green_rect(-40, 10, -10, 20);  // queued under the shift of 20: surface columns 33..62
    VK_BACKEND.wide_set_view(0, 0, 0, 0);
    std::vector<uint32_t> r = row(0, 15);
    EXPECT_EQ(r[32], kBlack);
    EXPECT_EQ(r[33], kGreen);
    EXPECT_EQ(r[62], kGreen);
    EXPECT_EQ(r[63], kBlack);
    // Pads of different widths: a draw across the whole surface is kept off both.
    VK_BACKEND.wide_set_view(1, 0, 3, 9);
    green_rect(-53, 30, 373, 40);
    VK_BACKEND.wide_set_view(0, 0, 0, 0);
    r = row(0, 35);
    EXPECT_EQ(r[2], kBlack);
    EXPECT_EQ(r[3], kGreen);
    EXPECT_EQ(r[416], kGreen);
    EXPECT_EQ(r[417], kBlack);
    // Pads that together cover the surface, or a drawing area whose bottom is
    // above its top, leave no column or row to draw into.
    VK_BACKEND.wide_set_view(1, 0, 200, 226);
    green_rect(-53, 60, 373, 70);
    VK_BACKEND.wide_set_view(0, 0, 0, 0);
    EXPECT_EQ(row(0, 65)[200], kBlack);
    VK_BACKEND.set_draw_area(0, 100, 1023, 99);
    green_rect(-40, 90, -10, 110);
    VK_BACKEND.set_draw_area(0, 0, 1023, 511);
    EXPECT_EQ(row(0, 100)[20], kBlack);
    // Mirrored draws reach VRAM's first and last rows.
    green_rect(-40, 0, -10, 1);
    green_rect(-40, 511, -10, 512);
    EXPECT_EQ(row(0, 0)[20], kGreen);
    EXPECT_EQ(row(0, 511)[20], kGreen);
}

// A clear comes after what was queued before it.
TEST_F(VkWide, AClearCoversTheDrawsQueuedBeforeIt)
{
    constexpr uint32_t kRed = 0xFFF80000u;
    start();
    VK_BACKEND.wide_configure(426, 53);
    VK_BACKEND.wide_set_target(0);
    green_rect(-40, 10, -10, 20);
    VK_BACKEND.wide_clear(0, 12, 2, 0x001F);
    EXPECT_EQ(row(0, 11)[20], kGreen);
    EXPECT_EQ(row(0, 12)[20], kRed);
    EXPECT_EQ(row(0, 14)[20], kGreen);
    green_rect(-40, 30, -10, 40);
    VK_BACKEND.wide_clear_margins(0, 30, 10, 0, 1);
    EXPECT_EQ(row(0, 35)[20], kBlack);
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

// At scale 2 every surface size, row and column is doubled: the mirrored copy,
// both kinds of clear and the read-back, which writes its rows at the given
// pitch and cuts them at the bottom of VRAM.
TEST_F(VkWide, AtScaleTwoTheSurfaceAndItsClearsAreTwiceAsLarge)
{
    constexpr uint32_t kRed = 0xFFF80000u;
    start(2);
    VK_BACKEND.wide_configure(426, 53);
    VK_BACKEND.wide_set_target(0);
    green_square(-40, -10);
    VK_BACKEND.wide_clear(0, 100, 10, 0x001F);
    VK_BACKEND.wide_clear_margins(0, 300, 4, 0x001F, 2);  // the right margin only
    constexpr int W = 852, kPitch = W + 7;  // a pitch wider than a row
    std::vector<uint32_t> px(size_t(kPitch) * 480, 0x12345678u);
    ASSERT_EQ(VK_BACKEND.render_wide_display(px.data(), kPitch * 4, 0, 0, 240), W * 480);
    auto at = [&](int x, int y) { return px[size_t(y) * kPitch + size_t(x)]; };
    EXPECT_EQ(at(25, 40), kBlack);
    EXPECT_EQ(at(26, 20), kGreen);
    EXPECT_EQ(at(85, 79), kGreen);
    EXPECT_EQ(at(85, 80), kBlack);
    EXPECT_EQ(at(86, 40), kBlack);
    EXPECT_EQ(at(W - 1, 199), kBlack);
    EXPECT_EQ(at(0, 200), kRed);
    EXPECT_EQ(at(W - 1, 219), kRed);
    EXPECT_EQ(at(0, 220), kBlack);
    EXPECT_EQ(at(W, 20), 0x12345678u) << "the pitch's spare pixels are left alone";

    std::vector<uint32_t> low(size_t(W) * 16, 0x12345678u);
    ASSERT_EQ(VK_BACKEND.render_wide_display(low.data(), W * 4, 0, 300, 4), W * 8);
    EXPECT_EQ(low[0 * W + W - 106], kRed) << "the first column of the right margin";
    EXPECT_EQ(low[7 * W + W - 1], kRed);
    EXPECT_EQ(low[0 * W + W - 107], kBlack);
    EXPECT_EQ(low[0 * W + 105], kBlack) << "the left margin is not cleared";
    EXPECT_EQ(low[8 * W], 0x12345678u) << "no ninth row";
    // Rows past the bottom of VRAM are cut; none at all there reads nothing.
    EXPECT_EQ(VK_BACKEND.render_wide_display(low.data(), W * 4, 0, 510, 8), W * 4);
    EXPECT_EQ(VK_BACKEND.render_wide_display(low.data(), W * 4, 0, 512, 8), 0);
    EXPECT_EQ(VK_BACKEND.render_wide_display(nullptr, W * 4, 0, 0, 1), 0);
    EXPECT_EQ(VK_BACKEND.render_wide_display(low.data(), W * 4, 64, 0, 1), 0) << "no surface at x 64";
    for (const vkr::StagingEntry& e : vkr::g_ctx.staging) EXPECT_EQ(e.in_use, 0u) << "a read-back's staging buffer is handed back";
}

// A clear's colour keeps its three channels apart, widened as everything drawn
// is, and the read-back gives them as 0xAARRGGBB.
TEST_F(VkWide, AClearsColourReadsBackChannelByChannel)
{
    start();
    VK_BACKEND.wide_configure(426, 53);
    VK_BACKEND.wide_clear(0, 0, 1, uint16_t(31 << 10 | 16 << 5 | 5));
    VK_BACKEND.wide_clear(0, 1, 1, uint16_t(0x8000 | 3 << 10 | 30 << 5 | 17));
    EXPECT_EQ(row(0, 0)[200], 0xFF000000u | 40u << 16 | 128u << 8 | 248u);
    EXPECT_EQ(row(0, 1)[200], 0xFF000000u | 136u << 16 | 240u << 8 | 24u);
}

// A surface made afresh starts black, whatever an earlier surface held; freeing
// surfaces whose clears are recorded but not yet submitted is safe.
TEST_F(VkWide, ANewSurfaceStartsBlack)
{
    start();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        VK_BACKEND.wide_configure(426, 53);
        VK_BACKEND.wide_set_target(0);
        for (int y : {0, 255, 511}) EXPECT_EQ(row(0, y)[300], kBlack) << y;
        VK_BACKEND.wide_clear(0, 0, 512, 0x7FFF);
        VK_BACKEND.set_mask_bits(0, 1);
        green_rect(-40, 300, -10, 310);  // the stencil starts clear too: drawn where nothing was masked
        VK_BACKEND.set_mask_bits(0, 0);
        EXPECT_EQ(row(0, 305)[20], kGreen);
        VK_BACKEND.wide_clear(0, 0, 512, 0x8000 | 0x7FFF);
        VK_BACKEND.wide_configure(0, 0);
    }
}

// Clears cut to VRAM's rows; margins are cleared only when there are margins
// and they do not meet.
TEST_F(VkWide, ClearsStayInsideTheSurface)
{
    constexpr uint32_t kRed = 0xFFF80000u;
    start();
    VK_BACKEND.wide_configure(426, 53);
    VK_BACKEND.wide_clear(0, -5, 10, 0x001F);
    VK_BACKEND.wide_clear(0, 508, 10, 0x001F);
    EXPECT_EQ(row(0, 0)[0], kRed);
    EXPECT_EQ(row(0, 4)[425], kRed);
    EXPECT_EQ(row(0, 5)[0], kBlack);
    EXPECT_EQ(row(0, 507)[0], kBlack);
    EXPECT_EQ(row(0, 511)[425], kRed);
    // No rows, or rows wholly below VRAM: nothing to clear.
    VK_BACKEND.wide_clear(0, 100, 0, 0x001F);
    VK_BACKEND.wide_clear(0, 520, 4, 0x001F);
    VK_BACKEND.wide_clear_margins(0, 512, 4, 0x001F, 3);
    EXPECT_EQ(row(0, 100)[0], kBlack);
    // Both margins at once, as the GPU core clears them.
    VK_BACKEND.wide_clear(0, 20, 1, 0x001F);
    EXPECT_EQ(row(0, 21)[0], kBlack) << "one row only";
    VK_BACKEND.wide_clear_margins(0, 20, 1, 0, 3);
    std::vector<uint32_t> r = row(0, 20);
    EXPECT_EQ(r[52], kBlack);
    EXPECT_EQ(r[53], kRed);
    EXPECT_EQ(r[372], kRed);
    EXPECT_EQ(r[373], kBlack);
    // Margins that meet in the middle, or none at all: nothing is cleared.
    for (int offset : {213, 0}) {
        SCOPED_TRACE(offset);
        VK_BACKEND.wide_configure(426, offset);
        VK_BACKEND.wide_clear(0, 30, 1, 0x001F);
        VK_BACKEND.wide_clear_margins(0, 30, 1, 0, 3);
        r = row(0, 30);
        EXPECT_EQ(r[0], kRed);
        EXPECT_EQ(r[212], kRed);
        EXPECT_EQ(r[425], kRed);
    }
    VK_BACKEND.wide_configure(426, 212);
    VK_BACKEND.wide_clear_margins(0, 30, 1, 0, 3);
    r = row(0, 30);
    EXPECT_EQ(r[211], kBlack);
    EXPECT_EQ(r[212], kRed);
    EXPECT_EQ(r[213], kRed);
    EXPECT_EQ(r[214], kBlack);
    // The narrowest margins, one column each.
    VK_BACKEND.wide_configure(426, 1);
    VK_BACKEND.wide_clear(0, 30, 1, 0x001F);
    VK_BACKEND.wide_clear_margins(0, 30, 1, 0, 3);
    r = row(0, 30);
    EXPECT_EQ((std::vector<uint32_t>{r[0], r[1], r[424], r[425]}), (std::vector<uint32_t>{kBlack, kRed, kRed, kBlack}));
}

// The narrowest surface there is, one column wide, is made, cleared and read like any other.
TEST_F(VkWide, AOneColumnSurfaceIsMade)
{
    start();
    VK_BACKEND.wide_configure(1, 0);
    VK_BACKEND.wide_clear(0, 0, 1, 0x001F);
    uint32_t px = 0;
    EXPECT_EQ(VK_BACKEND.render_wide_display(&px, 4, 0, 0, 1), 1);
    EXPECT_EQ(px, 0xFFF80000u);
}

// A clear with the mask bit sets the surface's stencil as well: a mirrored draw
// that checks the mask leaves those rows alone, one that does not check paints them.
TEST_F(VkWide, AClearWithTheMaskBitProtectsTheRowsFromCheckedDraws)
{
    constexpr uint32_t kRed = 0xFFF80000u;
    start();
    VK_BACKEND.wide_configure(426, 53);
    VK_BACKEND.wide_set_target(0);
    VK_BACKEND.wide_clear(0, 10, 10, 0x8000 | 0x001F);
    VK_BACKEND.wide_clear(0, 40, 10, 0x001F);
    VK_BACKEND.set_mask_bits(0, 1);
    green_rect(-40, 10, -10, 50);
    VK_BACKEND.set_mask_bits(0, 0);
    EXPECT_EQ(row(0, 15)[20], kRed) << "masked rows";
    EXPECT_EQ(row(0, 30)[20], kGreen);
    EXPECT_EQ(row(0, 45)[20], kGreen) << "rows cleared without the mask bit";
    green_rect(-40, 10, -10, 20);
    EXPECT_EQ(row(0, 15)[20], kGreen) << "an unchecked draw";
}

// Before the render targets exist every slot does nothing and no target is current.
TEST_F(VkWide, WithoutAContextNothingHappens)
{
    power_on(2);
    const int32_t width = vkr::g_ds.wide_w, offset = vkr::g_ds.wide_offset;
    VK_BACKEND.wide_configure(width + 10, offset + 1);
    EXPECT_EQ(vkr::g_ds.wide_w, width);
    EXPECT_EQ(vkr::g_ds.wide_offset, offset);
    VK_BACKEND.wide_set_target(0);
    EXPECT_EQ(vkr::g_ctx.wide_cur, -1);
    VK_BACKEND.wide_clear(0, 0, 10, 0x001F);
    std::vector<uint32_t> r(426);
    EXPECT_EQ(VK_BACKEND.render_wide_display(r.data(), 426 * 4, 0, 0, 1), 0);
    // The view is stored all the same, and switched off as zeros.
    VK_BACKEND.wide_set_view(1, 20, 5, 6);
    EXPECT_EQ(vkr::g_ds.view_enabled, 1);
    EXPECT_EQ(vkr::g_ds.view_shift, 20);
    EXPECT_EQ(vkr::g_ds.view_pad_left, 5);
    EXPECT_EQ(vkr::g_ds.view_pad_right, 6);
    VK_BACKEND.wide_set_view(0, 20, 5, 6);
    EXPECT_EQ(vkr::g_ds.view_enabled, 0);
    EXPECT_EQ(vkr::g_ds.view_shift, 0);
    EXPECT_EQ(vkr::g_ds.view_pad_left, 0);
    EXPECT_EQ(vkr::g_ds.view_pad_right, 0);
}

// A surface whose image, framebuffer or command buffer cannot be made is not
// made at all: what was created for it is released, the slot stays free and
// the next frame buffer can use it.
namespace fail {
int g_create_left = -1;  // creations to let through before one fails; -1: none fails
int g_live = 0;          // images, views, memory and framebuffers alive
PFN_vkCreateImage g_real_image;
PFN_vkDestroyImage g_real_destroy_image;
PFN_vkCreateImageView g_real_view;
PFN_vkDestroyImageView g_real_destroy_view;
PFN_vkAllocateMemory g_real_alloc;
PFN_vkFreeMemory g_real_free;
PFN_vkCreateFramebuffer g_real_fb;
PFN_vkDestroyFramebuffer g_real_destroy_fb;
PFN_vkAllocateCommandBuffers g_real_cbs;
bool g_refuse_cb = false;

bool refuse()
{
    if (g_create_left < 0) return false;
    return g_create_left-- == 0;
}
VKAPI_ATTR VkResult VKAPI_CALL image(VkDevice d, const VkImageCreateInfo* ci, const VkAllocationCallbacks* a, VkImage* o)
{
    if (refuse()) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    const VkResult r = g_real_image(d, ci, a, o);
    g_live += r == VK_SUCCESS;
    return r;
}
VKAPI_ATTR void VKAPI_CALL destroy_image(VkDevice d, VkImage o, const VkAllocationCallbacks* a)
{
    g_live -= o != VK_NULL_HANDLE;
    g_real_destroy_image(d, o, a);
}
VKAPI_ATTR VkResult VKAPI_CALL view(VkDevice d, const VkImageViewCreateInfo* ci, const VkAllocationCallbacks* a,
                                    VkImageView* o)
{
    if (refuse()) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    const VkResult r = g_real_view(d, ci, a, o);
    g_live += r == VK_SUCCESS;
    return r;
}
VKAPI_ATTR void VKAPI_CALL destroy_view(VkDevice d, VkImageView o, const VkAllocationCallbacks* a)
{
    g_live -= o != VK_NULL_HANDLE;
    g_real_destroy_view(d, o, a);
}
VKAPI_ATTR VkResult VKAPI_CALL alloc(VkDevice d, const VkMemoryAllocateInfo* ai, const VkAllocationCallbacks* a,
                                     VkDeviceMemory* o)
{
    if (refuse()) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    const VkResult r = g_real_alloc(d, ai, a, o);
    g_live += r == VK_SUCCESS;
    return r;
}
VKAPI_ATTR void VKAPI_CALL free_mem(VkDevice d, VkDeviceMemory o, const VkAllocationCallbacks* a)
{
    g_live -= o != VK_NULL_HANDLE;
    g_real_free(d, o, a);
}
VKAPI_ATTR VkResult VKAPI_CALL fb(VkDevice d, const VkFramebufferCreateInfo* ci, const VkAllocationCallbacks* a,
                                  VkFramebuffer* o)
{
    if (refuse()) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    const VkResult r = g_real_fb(d, ci, a, o);
    g_live += r == VK_SUCCESS;
    return r;
}
VKAPI_ATTR void VKAPI_CALL destroy_fb(VkDevice d, VkFramebuffer o, const VkAllocationCallbacks* a)
{
    g_live -= o != VK_NULL_HANDLE;
    g_real_destroy_fb(d, o, a);
}
VKAPI_ATTR VkResult VKAPI_CALL cbs(VkDevice d, const VkCommandBufferAllocateInfo* ai, VkCommandBuffer* o)
{
    if (g_refuse_cb) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    return g_real_cbs(d, ai, o);
}
}  // namespace fail

// Once a surface exists, a clear or a read-back that cannot have a command
// buffer, or a read-back that cannot have a staging buffer, does nothing: the
// surface keeps its picture, the caller's rows are not written and the staging
// buffer is handed back.
TEST_F(VkWide, WithoutACommandOrStagingBufferAClearOrAReadBackDoesNothing)
{
    constexpr uint32_t kRed = 0xFFF80000u;
    start();
    VK_BACKEND.wide_configure(426, 53);
    VK_BACKEND.wide_clear(0, 0, 10, 0x001F);
    vkr::vk_gpu_sync_internal();  // no work command buffer open: the next one must be allocated
    fail::g_real_cbs = p_vkAllocateCommandBuffers;
    p_vkAllocateCommandBuffers = fail::cbs;
    fail::g_refuse_cb = true;
    VK_BACKEND.wide_clear(0, 0, 10, 0x03E0);
    std::vector<uint32_t> r(426, 0x12345678u);
    const int32_t got = VK_BACKEND.render_wide_display(r.data(), 426 * 4, 0, 0, 1);
    fail::g_refuse_cb = false;
    p_vkAllocateCommandBuffers = fail::g_real_cbs;
    EXPECT_EQ(got, 0);
    EXPECT_EQ(r[0], 0x12345678u);
    for (const vkr::StagingEntry& e : vkr::g_ctx.staging) EXPECT_EQ(e.in_use, 0u);
    EXPECT_EQ(row(0, 5)[0], kRed);

    vkr::vk_gpu_sync_internal();
    vkr::staging_destroy_all();  // no cached buffer to fall back on
    static PFN_vkCreateBuffer real_create_buffer;
    real_create_buffer = p_vkCreateBuffer;
    p_vkCreateBuffer = [](VkDevice, const VkBufferCreateInfo*, const VkAllocationCallbacks*, VkBuffer*) {
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    };
    const int32_t unstaged = VK_BACKEND.render_wide_display(r.data(), 426 * 4, 0, 0, 1);
    p_vkCreateBuffer = real_create_buffer;
    EXPECT_EQ(unstaged, 0);
    EXPECT_EQ(r[0], 0x12345678u);
    EXPECT_EQ(row(0, 5)[0], kRed);
}

TEST_F(VkWide, ASurfaceThatCannotBeMadeLeavesItsSlotFree)
{
    start();
    VK_BACKEND.wide_configure(426, 53);
    using namespace fail;
    g_real_image = p_vkCreateImage, g_real_destroy_image = p_vkDestroyImage;
    g_real_view = p_vkCreateImageView, g_real_destroy_view = p_vkDestroyImageView;
    g_real_alloc = p_vkAllocateMemory, g_real_free = p_vkFreeMemory;
    g_real_fb = p_vkCreateFramebuffer, g_real_destroy_fb = p_vkDestroyFramebuffer;
    g_real_cbs = p_vkAllocateCommandBuffers;
    p_vkCreateImage = image, p_vkDestroyImage = destroy_image;
    p_vkCreateImageView = view, p_vkDestroyImageView = destroy_view;
    p_vkAllocateMemory = alloc, p_vkFreeMemory = free_mem;
    p_vkCreateFramebuffer = fb, p_vkDestroyFramebuffer = destroy_fb;
    p_vkAllocateCommandBuffers = cbs;
    struct Restore {
        ~Restore()
        {
            p_vkCreateImage = g_real_image, p_vkDestroyImage = g_real_destroy_image;
            p_vkCreateImageView = g_real_view, p_vkDestroyImageView = g_real_destroy_view;
            p_vkAllocateMemory = g_real_alloc, p_vkFreeMemory = g_real_free;
            p_vkCreateFramebuffer = g_real_fb, p_vkDestroyFramebuffer = g_real_destroy_fb;
            p_vkAllocateCommandBuffers = g_real_cbs;
            g_create_left = -1;
            g_refuse_cb = false;
            g_live = 0;
        }
    } restore;
    // A surface is seven creations: image, memory and view twice, then the framebuffer.
    for (int left = 0; left <= 7; ++left) {
        SCOPED_TRACE(left);
        vulkan_vram();  // no work command buffer open: the surface's clear needs a new one
        g_live = 0;
        g_create_left = left;
        g_refuse_cb = left == 7;
        VK_BACKEND.wide_set_target(0);
        g_create_left = -1;
        g_refuse_cb = false;
        EXPECT_EQ(vkr::g_ctx.wide_cur, -1);
        EXPECT_EQ(vkr::g_ctx.wide[0].img, VK_NULL_HANDLE);
        EXPECT_EQ(vkr::g_ctx.wide[0].base, -1);
        EXPECT_EQ(g_live, 0) << "what was made for the surface is released";
        VK_BACKEND.wide_clear(0, 0, 10, 0x001F);
        std::vector<uint32_t> r(426);
        EXPECT_EQ(VK_BACKEND.render_wide_display(r.data(), 426 * 4, 0, 0, 1), 426) << "made by the clear";
        VK_BACKEND.wide_configure(0, 0);
        VK_BACKEND.wide_configure(426, 53);
    }
}

}  // namespace
