/*
 * Draws a fill and an overlapping flat triangle through GP0, then expects no mismatch between the
 * GL and CPU pictures of VRAM.
 */
#include "gl_fixture.h"

TEST_F(GlTest, Smoke)
{
    start(1);
    gp0({0x02402010, xy(0, 0), xy(320, 240)});
    gp0({0x200000FF, xy(10, 10), xy(60, 10), xy(10, 60)});
    uint32_t mism = 0;
    int32_t box[4];
    int32_t sxy[8][2];
    uint16_t sv[8][2];
    const int32_t r = gl_renderer_vram_diff(&mism, box, sxy, sv);
    // mism starts at 0, so the next check alone would also pass if the diff wrote nothing.
    EXPECT_GE(r, 1);
    EXPECT_EQ(mism, 0u) << box[0] << "," << box[1] << "-" << box[2] << "," << box[3] << " sample " << sxy[0][0] << ","
                        << sxy[0][1] << " gl " << std::hex << sv[0][0] << " cpu " << sv[0][1];
}
