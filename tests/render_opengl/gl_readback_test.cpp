// The displayed picture read back at the internal resolution, and the
// bookkeeping of a 24-bit (movie) display.
#include <vector>

#include "gl_fixture.h"
#include "runtime/render/opengl/gl_internal.h"

namespace {

using ReadbackTest = GlTest;

TEST_F(ReadbackTest, RectanglesPitchesAndOpaquePixels)
{
    start(2);
    std::vector<uint32_t> px(64);
    uint32_t w = 0, h = 0;
    EXPECT_EQ(gl_read_display_argb(1016, 0, 8, 1, px.data(), 64, 64, &w, &h), 32);
    EXPECT_EQ(w, 16u);
    EXPECT_EQ(h, 2u);
    EXPECT_EQ(gl_read_display_argb(1020, 0, 8, 1, px.data(), 64, 64, &w, &h), 0) << "past the right edge";
    EXPECT_EQ(gl_read_display_argb(0, 0, 8, 1, px.data(), 64 + 2, 64, &w, &h), 0) << "pitch not whole pixels";
    EXPECT_EQ(gl_read_display_argb(0, 0, 8, 1, px.data(), 64, 31, &w, &h), 0) << "more pixels than room";

    // A rectangle drawn with the mask bit set still reads opaque, in its colour.
    gp0({0xE6000001, 0x600000FF, xy(4, 4), xy(4, 4)});  // red, mask bit forced
    std::vector<uint32_t> rect(16 * 16);
    ASSERT_EQ(gl_read_display_argb(0, 0, 8, 8, rect.data(), 16 * 4, 256, nullptr, nullptr), 256);
    EXPECT_EQ(rect[10 * 16 + 10], 0xFFF80000u);
    EXPECT_EQ(rect[0], 0xFF000000u);
    // The capture entry answers an odd pitch from the software picture.
    std::vector<uint32_t> cap(64 * 64);
    EXPECT_GT(gl_renderer_capture_display_hires(cap.data(), 16 * 4 + 4, 0, 0, 8, 8), 0);
}

TEST_F(ReadbackTest, TheTwentyFourBitBandAndItsEnd)
{
    start(1);
    gp1(0x05000000);                     // display start (0, 0)
    gp1(0x06000000 | (0x260 + 320 * 8) << 12 | 0x260);
    gp1(0x07000000 | (0x10 + 240) << 10 | 0x10);
    gp1(0x08000000 | 0x11);              // 320 wide, 24-bit
    glr::depth24_upload_policy();
    EXPECT_EQ(glr::coh.depth24_skip_up, 1);
    glr::depth24_mark_scanout_band();
    const VramDirtyRect b = glr::coh.d24_skip_fb;
    EXPECT_EQ((std::vector<int>{b.valid, b.x0, b.y0, b.x1, b.y1}), (std::vector<int>{1, 0, 0, 479, 239}));
    gp1(0x05000000 | 1000);  // a band near the right edge stops at column 1023
    glr::coh.d24_skip_fb.valid = 0;
    glr::depth24_mark_scanout_band();
    EXPECT_EQ(glr::coh.d24_skip_fb.x1, 1023);

    // Leaving 24-bit display clears the band on the GL side and presents in full again.
    gp0({0x020000FF, xy(1008, 16), xy(16, 16)});   // red drawn inside the band
    gp0({0x020000FF, xy(1008, 240), xy(16, 16)});  // and just below it
    uint16_t in_band = 0;
    ASSERT_EQ(gl_renderer_fbo_peek(1010, 20, 1, 1, &in_band), 1);
    EXPECT_EQ(in_band, 0x001F);
    glr::coh.force_present_remaining = 0;
    gp1(0x08000000 | 0x01);
    glr::depth24_upload_policy();
    EXPECT_EQ(glr::coh.depth24_skip_up, 0);
    EXPECT_EQ(glr::coh.d24_skip_fb.valid, 0);
    EXPECT_GT(glr::coh.force_present_remaining, 0);
    ASSERT_EQ(gl_renderer_fbo_peek(1010, 20, 1, 1, &in_band), 1);
    EXPECT_EQ(in_band, 0) << "the band is black on the GL side";
    ASSERT_EQ(gl_renderer_fbo_peek(1010, 240, 1, 1, &in_band), 1);
    EXPECT_EQ(in_band, 0x001F) << "the row below the band is kept";
    std::vector<uint32_t> shown(16);
    ASSERT_EQ(gl_read_display_argb(1008, 16, 4, 4, shown.data(), 16, 16, nullptr, nullptr), 16);
    EXPECT_EQ(shown[5], 0xFF000000u) << "and on the surface that is presented";
}

}  // namespace
