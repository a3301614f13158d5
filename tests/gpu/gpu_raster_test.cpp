// Software rasteriser pixel rules, driven through GP0 words.
#include <algorithm>
#include <vector>

#include "gpu_test_util.h"
#include "runtime/gpu/gpu_vram_dirty.h"

namespace {

constexpr uint16_t kRed = 0x001F;

class RasterTest : public GpuTest {};

int count_nonzero(int x0, int y0, int w, int h) {
    int n = 0;
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x) n += gpu_get_vram()[y * 1024 + x] != 0;
    return n;
}

TEST_F(RasterTest, FlatTriangleLeavesBottomRowAndRightEdgeUndrawn) {
    gp0({0x200000FF, xy(0, 0), xy(4, 0), xy(0, 4)});
    // Rows 0..3 cover [0, 4 - y): 4 + 3 + 2 + 1 pixels.
    EXPECT_EQ(count_nonzero(0, 0, 8, 8), 10);
    EXPECT_EQ(px(0, 0), kRed);
    EXPECT_EQ(px(3, 0), kRed);
    EXPECT_EQ(px(4, 0), 0);  // right-edge vertex
    EXPECT_EQ(px(0, 3), kRed);
    EXPECT_EQ(px(0, 4), 0);  // bottom row
    // The vertices' order in the packet does not change the pixels.
    const int tri[3][2] = {{40, 0}, {44, 0}, {40, 4}};
    const int orders[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    for (const auto& o : orders) {
        for (int y = 0; y < 8; ++y)
            for (int x = 40; x < 48; ++x) set_px(x, y, 0);
        gp0({0x200000FF, xy(tri[o[0]][0], tri[o[0]][1]), xy(tri[o[1]][0], tri[o[1]][1]),
             xy(tri[o[2]][0], tri[o[2]][1])});
        EXPECT_EQ(count_nonzero(40, 0, 8, 8), 10) << o[0] << o[1] << o[2];
        EXPECT_EQ(px(43, 0), kRed) << o[0] << o[1] << o[2];
        EXPECT_EQ(px(40, 3), kRed) << o[0] << o[1] << o[2];
    }
    // All three vertices on one row draw nothing.
    gp0({0x200000FF, xy(20, 20), xy(30, 20), xy(25, 20)});
    EXPECT_EQ(count_nonzero(20, 19, 12, 3), 0);
}

TEST_F(RasterTest, GouraudTriangleInterpolatesWithoutDither) {
    // Each channel on its own slope: red = x, green = y, blue = 16 - x.
    gp0({0x30800000, xy(0, 0), 0x00000080, xy(16, 0), 0x00808000, xy(0, 16)});
    struct At {
        int x, y;
    };
    for (const At& p : {At{0, 0}, At{5, 0}, At{15, 0}, At{5, 8}, At{2, 10}}) {
        const uint16_t c = px(p.x, p.y);
        EXPECT_EQ(c & 31, p.x) << p.x << "," << p.y;
        EXPECT_EQ((c >> 5) & 31, p.y) << p.x << "," << p.y;
        EXPECT_EQ((c >> 10) & 31, 16 - p.x) << p.x << "," << p.y;
    }
}

TEST_F(RasterTest, TexturedTrianglesInterpolateCoordinatesAndModulate) {
    // 15-bit texels: value 1 + u + 32 v at (u, v).
    std::vector<uint16_t> tex(32 * 32);
    for (int v = 0; v < 32; ++v)
        for (int u = 0; u < 32; ++u) tex[v * 32 + u] = uint16_t(1 + u + 32 * v);
    upload(64, 0, 32, 32, tex.data());
    // Texture coordinates equal screen offsets: each pixel takes its own texel.
    gp0({0x25808080, xy(100, 100), 0x00000000, xy(132, 100), (0x101u << 16) | 32u, xy(100, 132),
         32u << 8});
    for (int y : {0, 7, 20})
        for (int x : {0, 5, 31 - y})
            EXPECT_EQ(px(100 + x, 100 + y), 1 + x + 32 * y) << x << "," << y;
    // Modulation by (64, 128, 255): channels scaled by 8/16, 16/16, 31/16 (clamped).
    const uint16_t white = 0x7FFF;
    upload(64, 40, 1, 1, &white);
    gp0({0x24FF8040, xy(200, 200), (40u << 8), xy(204, 200), (0x101u << 16) | (40u << 8),
         xy(200, 204), (40u << 8)});
    EXPECT_EQ(px(200, 200), 15 | (31 << 5) | (31 << 10));
    // A sprite takes the same modulation, also when only one channel departs from neutral.
    for (int ch = 0; ch < 3; ++ch) {
        const uint32_t mod = (0x808080u & ~(0xFFu << (8 * ch))) | (0x40u << (8 * ch));
        gp0({0x64000000 | mod, xy(210 + ch, 200), (40u << 8), xy(1, 1)});
        EXPECT_EQ(px(210 + ch, 200), 0x7FFF & ~(16 << (5 * ch))) << ch;
    }
    // Shaded textured: per-vertex colour black turns the white texel black.
    set_px(300, 300, 0x1234);
    gp0({0x34000000, xy(300, 300), (40u << 8), 0x000000, xy(304, 300), (0x101u << 16) | (40u << 8),
         0x000000, xy(300, 304), (40u << 8)});
    EXPECT_EQ(px(300, 300), 0);
    // Shaded textured over a mid-grey texel (16 per channel, which modulation
    // passes through): red 16 - x, green x, blue y.
    const uint16_t grey = 0x4210;
    upload(64, 41, 1, 1, &grey);
    gp0({0x34000080, xy(400, 300), (41u << 8), 0x008000, xy(416, 300), (0x101u << 16) | (41u << 8),
         0x800080, xy(400, 316), (41u << 8)});
    for (int y : {0, 4, 9})
        for (int x : {0, 3, 6}) {
            const uint16_t c = px(400 + x, 300 + y);
            EXPECT_EQ(c & 31, 16 - x) << x << "," << y;
            EXPECT_EQ((c >> 5) & 31, x) << x << "," << y;
            EXPECT_EQ((c >> 10) & 31, y) << x << "," << y;
        }
}

TEST_F(RasterTest, FourBitTrianglesReadTheirClut) {
    // Texel (u, 0) = u & 15; palette entry i = 0x0400 + i (entry 0 transparent).
    std::vector<uint16_t> tex(4);
    for (int u = 0; u < 16; ++u) tex[u / 4] |= uint16_t((u & 15) << ((u & 3) * 4));
    upload(128, 0, 4, 1, tex.data());
    std::vector<uint16_t> clut(16);
    for (int i = 1; i < 16; ++i) clut[i] = uint16_t(0x0400 + i);
    // The same CLUT once on a row away from the triangles, once on a row they cover.
    upload(0, 400, 16, 1, clut.data());
    upload(0, 210, 16, 1, clut.data());
    for (uint32_t clut_row : {400u, 210u}) {
        const int top = clut_row == 400 ? 100 : 200;
        set_px(300, top, 0x1234);
        gp0({0x25808080, xy(300, top), (clut_row << 22), xy(316, top), (0x002u << 16) | 16u,
             xy(300, top + 16), 0});
        EXPECT_EQ(px(300, top), 0x1234) << clut_row;  // index 0 is transparent
        for (int x = 1; x < 16; ++x) EXPECT_EQ(px(300 + x, top), 0x0400 + x) << clut_row << "," << x;
    }
    // Index 0 draws whatever colour its palette entry holds once that is not 0x0000.
    const uint16_t entry0 = 0x0555;
    upload(0, 400, 1, 1, &entry0);
    gp0({0x25808080, xy(300, 100), (400u << 22), xy(316, 100), (0x002u << 16) | 16u, xy(300, 116), 0});
    EXPECT_EQ(px(300, 100), 0x0555);
    EXPECT_EQ(px(301, 100), 0x0401);
}

TEST_F(RasterTest, EightBitTrianglesIndexTheClutByByte) {
    // Texel u = 2 * u + 1 (odd, so never the transparent entry 0); palette entry i = 0x2000 + i.
    std::vector<uint16_t> tex(8);
    for (int u = 0; u < 16; ++u) tex[u / 2] |= uint16_t((2 * u + 1) << ((u & 1) * 8));
    upload(192, 0, 8, 1, tex.data());
    std::vector<uint16_t> clut(256);
    for (int i = 0; i < 256; ++i) clut[i] = uint16_t(0x2000 + i);
    upload(256, 300, 256, 1, clut.data());
    const uint32_t t0 = (300u << 22) | ((256u / 16) << 16);
    gp0({0x25808080, xy(0, 200), t0, xy(16, 200), ((0x003u | (1u << 7)) << 16) | 16u, xy(0, 216), 0});
    for (int x = 0; x < 16; ++x) EXPECT_EQ(px(x, 200), 0x2000 + 2 * x + 1) << x;
}

TEST_F(RasterTest, SemiTransparencyModesBlendPerChannel) {
    struct Case {
        uint32_t mode;
        uint16_t expect;
    };
    // Background 16 per channel, foreground 8 per channel.
    const Case cases[] = {{0, 12}, {1, 24}, {2, 8}, {3, 18}};
    for (const Case& c : cases) {
        const uint16_t e = uint16_t(c.expect | c.expect << 5 | c.expect << 10);
        gp0({0xE1000000 | (c.mode << 5)});
        set_px(100, 100, 0x4210);
        gp0({0x62404040, xy(100, 100), xy(1, 1)});
        EXPECT_EQ(px(100, 100), e) << "rect, mode " << c.mode;
        // Flat and shaded triangles blend the same way and still stop short of their right vertex.
        for (uint32_t op : {0x22404040u, 0x32404040u}) {
            for (int x = 100; x <= 104; ++x) set_px(x, 100, 0x4210);
            if (op == 0x22404040u)
                gp0({op, xy(100, 100), xy(104, 100), xy(100, 104)});
            else
                gp0({op, xy(100, 100), 0x404040, xy(104, 100), 0x404040, xy(100, 104)});
            for (int x = 100; x < 104; ++x)
                EXPECT_EQ(px(x, 100), e) << std::hex << op << " x " << x << " mode " << c.mode;
            EXPECT_EQ(px(104, 100), 0x4210) << std::hex << op << " mode " << c.mode;
        }
    }
}

TEST_F(RasterTest, MaskBitIsSetAndChecked) {
    gp0({0xE6000001});  // set mask bit on drawn pixels
    gp0({0x600000FF, xy(0, 0), xy(2, 1)});
    EXPECT_EQ(px(0, 0), 0x801F);
    gp0({0xE6000002});  // check: pixels with bit 15 stay
    set_px(1, 0, 0x0001);
    gp0({0x6000FF00, xy(0, 0), xy(2, 1)});
    EXPECT_EQ(px(0, 0), 0x801F);
    EXPECT_EQ(px(1, 0), 0x03E0);
}

TEST_F(RasterTest, TransparentAndMaskedTexels) {
    const uint16_t texels[2] = {0x0000, 0x8000};
    upload(64, 0, 2, 1, texels);
    gp0({0xE1000000 | 1u | (2u << 7) | (1u << 5)});  // page x 64, 15-bit, blend mode 1 (add)
    set_px(10, 10, 0x1234);
    set_px(11, 10, 0x1234);
    gp0({0x65808080, xy(10, 10), 0, xy(2, 1)});  // raw, opaque
    EXPECT_EQ(px(10, 10), 0x1234);               // texel 0x0000 is skipped
    EXPECT_EQ(px(11, 10), 0x8000);               // black with bit 15 is drawn
    set_px(11, 10, 0x1234);
    gp0({0x67808080, xy(10, 10), 0, xy(2, 1)});  // raw, semi-transparent
    EXPECT_EQ(px(10, 10), 0x1234);
    EXPECT_EQ(px(11, 10), 0x9234);  // blended (B + 0) and bit 15 kept
}

TEST_F(RasterTest, ClutTexelsOfEachDepth) {
    std::vector<uint16_t> clut(256);
    for (int i = 0; i < 256; ++i) clut[i] = uint16_t(0x100 + i);
    upload(0, 500, 256, 1, clut.data());
    const uint32_t clut_word = 500u << 22;  // CLUT at x 0, row 500 (bits 16-31 of t0)
    // 4-bit: u = 5 is bits 4-7 of the page's second word; 8-bit: high byte of the third.
    const uint16_t page[4] = {0x1111, 0x00A0, 0x3C00, 0x2222};
    upload(128, 0, 4, 1, page);
    struct Case {
        uint32_t depth;
        uint16_t expect;
    };
    const Case cases[] = {{0, 0x100 + 0xA}, {1, 0x100 + 0x3C}, {2, 0x00A0}};
    for (const Case& c : cases) {
        gp0({0xE1000002 | (c.depth << 7)});  // page x 128
        const uint32_t u = c.depth == 2 ? 1 : 5;
        gp0({0x6D808080, xy(200, 0), clut_word | u});  // 1x1 sprite, raw
        EXPECT_EQ(px(200, 0), c.expect) << "depth " << c.depth;
    }
}

TEST_F(RasterTest, TextureWindowRepeatsSelectedTexels) {
    std::vector<uint16_t> row(16);
    for (int i = 0; i < 16; ++i) row[i] = uint16_t(i + 1);
    upload(64, 0, 16, 1, row.data());
    gp0({0xE1000000 | 1u | (2u << 7)});
    gp0({0xE2000000 | 1u | (1u << 10)});  // mask x 1, offset x 1 (8-texel units)
    gp0({0x65808080, xy(0, 50), 0, xy(16, 1)});
    for (int j = 0; j < 16; ++j) EXPECT_EQ(px(j, 50), 9 + (j & 7)) << j;
    // The same down a column: mask y 1, offset y 1.
    for (int i = 0; i < 16; ++i) {
        const uint16_t t = uint16_t(100 + i);
        upload(80, i, 1, 1, &t);
    }
    gp0({0xE2000000 | (1u << 5) | (1u << 15)});
    gp0({0x65808080, xy(0, 70), 16u, xy(1, 16)});
    for (int j = 0; j < 16; ++j) EXPECT_EQ(px(0, 70 + j), 108 + (j & 7)) << j;
}

TEST_F(RasterTest, FillWrapsAtTheRightEdge) {
    gp0({0x020000FF, xy(1008, 5), xy(32, 1)});
    EXPECT_EQ(px(1008, 5), kRed);
    EXPECT_EQ(px(1023, 5), kRed);
    EXPECT_EQ(px(0, 5), kRed);
    EXPECT_EQ(px(15, 5), kRed);
    EXPECT_EQ(px(16, 5), 0);
    EXPECT_EQ(px(1000, 5), 0);
}

TEST_F(RasterTest, OverlappingCopyMovesEachRow) {
    for (int i = 0; i < 8; ++i) set_px(i, 20, uint16_t(i + 1));
    gp0({0x80000000, xy(0, 20), xy(1, 20), xy(8, 1)});
    for (int i = 0; i < 8; ++i) EXPECT_EQ(px(i + 1, 20), i + 1) << i;
    EXPECT_EQ(px(0, 20), 1);
    // Overlapping downwards: rows are taken in order, so row 21 re-reads row 20's new copy.
    set_px(50, 30, 7);
    gpu_vram_dirty_set_tracking(1);
    gpu_vram_dirty_clear();
    gp0({0x80000000, xy(50, 30), xy(50, 31), xy(1, 2)});
    EXPECT_EQ(px(50, 31), 7);
    EXPECT_EQ(px(50, 32), 7);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 2u);  // the destination rows changed
    gpu_vram_dirty_set_tracking(0);
}

TEST_F(RasterTest, CopyOntoItselfWithMaskSetMarksEveryPixel) {
    set_px(0, 40, 0x0001);
    set_px(1, 40, 0x8002);
    gp0({0xE6000001, 0x80000000, xy(0, 40), xy(0, 40), xy(2, 1)});
    EXPECT_EQ(px(0, 40), 0x8001);
    EXPECT_EQ(px(1, 40), 0x8002);
}

TEST_F(RasterTest, WideSpritesRepeatThePage) {
    std::vector<uint16_t> row(256);
    for (int i = 0; i < 256; ++i) row[i] = uint16_t(i + 1);
    upload(64, 0, 256, 1, row.data());
    gp0({0xE1000000 | 1u | (2u << 7)});
    gp0({0x65808080, xy(0, 60), 250u, xy(300, 1)});  // u 250..255, then 0..
    EXPECT_EQ(px(0, 60), 251);
    EXPECT_EQ(px(5, 60), 256);
    EXPECT_EQ(px(6, 60), 1);
    EXPECT_EQ(px(299, 60), 1 + ((250 + 299) & 255));
}

TEST_F(RasterTest, TransfersWrapAtTheVramEdges) {
    const uint16_t block[4] = {1, 2, 3, 4};
    gr_vram_transfer_in(1023, 511, 2, 2, block);
    EXPECT_EQ(px(1023, 511), 1);
    EXPECT_EQ(px(0, 511), 2);
    EXPECT_EQ(px(1023, 0), 3);
    EXPECT_EQ(px(0, 0), 4);
    uint16_t out[4] = {};
    gr_vram_transfer_out(1023, 511, 2, 2, out);
    EXPECT_EQ(std::vector<uint16_t>(out, out + 4), std::vector<uint16_t>(block, block + 4));
    // Wrapping across the right edge alone stays on the same rows.
    set_px(0, 101, 0);
    gr_vram_transfer_in(1023, 100, 2, 1, block);
    EXPECT_EQ(px(1023, 100), 1);
    EXPECT_EQ(px(0, 100), 2);
    EXPECT_EQ(px(0, 101), 0);
    // And across the bottom edge alone it stays in the same columns.
    set_px(100, 0, 0);
    gr_vram_transfer_in(100, 511, 1, 2, block);
    EXPECT_EQ(px(100, 511), 1);
    EXPECT_EQ(px(100, 0), 2);
    // Reads from column 0 or of full height are still just the block asked for,
    // and nothing lands past its end.
    for (int x : {0, 5}) {
        for (int k = 0; k < 512; ++k) set_px(x, k, uint16_t(k + 1));
        set_px(x + 1, 10, 0x7777);
        std::vector<uint16_t> got(2 * 512 + 2, 0xBEEF);
        gr_vram_transfer_out(x, 10, 2, 1, got.data());
        EXPECT_EQ(got[0], 11) << x;
        EXPECT_EQ(got[1], 0x7777) << x;
        EXPECT_EQ(got[2], 0xBEEF) << x;
        std::fill(got.begin(), got.end(), 0xBEEF);
        gr_vram_transfer_out(x, 0, 1, 512, got.data());
        EXPECT_EQ(got[0], 1) << x;
        EXPECT_EQ(got[1], 2) << x;
        EXPECT_EQ(got[511], 512) << x;
        EXPECT_EQ(got[512], 0xBEEF) << x;
    }
}

TEST_F(RasterTest, LinesIncludeBothEnds) {
    gp0({0x400000FF, xy(10, 30), xy(14, 32)});
    EXPECT_EQ(px(10, 30), kRed);
    EXPECT_EQ(px(14, 32), kRed);
    EXPECT_EQ(count_nonzero(8, 28, 10, 8), 5);
    gp0({0x400000FF, xy(40, 40), xy(40, 40)});  // one point
    EXPECT_EQ(count_nonzero(39, 39, 3, 3), 1);
    // Shaded: red 0 -> 31 over 31 steps gives red k at step k.
    gp0({0x50000000, xy(100, 60), 0x000000FF, xy(131, 60)});
    for (int k : {0, 7, 31}) EXPECT_EQ(px(100 + k, 60) & 31, k) << k;
    // Drawn right to left into column 0, and up column 0.
    gp0({0x400000FF, xy(4, 80), xy(0, 80)});
    EXPECT_EQ(count_nonzero(0, 79, 8, 3), 5);
    for (int x = 0; x <= 4; ++x) EXPECT_EQ(px(x, 80), kRed) << x;
    gp0({0x400000FF, xy(0, 93), xy(0, 90)});
    EXPECT_EQ(count_nonzero(0, 90, 1, 4), 4);
    // A one-step shaded line ends on its second colour.
    gp0({0x50000000, xy(100, 62), 0x000000FF, xy(101, 62)});
    EXPECT_EQ(px(100, 62), 0);
    EXPECT_EQ(px(101, 62), kRed);
    // Each channel on its own: green 31 -> 0 and blue 0 -> 31 over the same 31 steps.
    gp0({0x5000FF00, xy(100, 61), 0x00FF0000, xy(131, 61)});
    for (int k : {0, 7, 31}) {
        EXPECT_EQ(px(100 + k, 61), (31 - k) << 5 | k << 10) << k;
    }
    // The draw area cuts lines at its left and right columns.
    gp0({0xE3000000 | 200u, 0xE4000000 | (511u << 10) | 210u});
    gp0({0x400000FF, xy(190, 100), xy(220, 100)});
    EXPECT_EQ(count_nonzero(180, 100, 50, 1), 11);
    EXPECT_EQ(px(200, 100), kRed);
    EXPECT_EQ(px(210, 100), kRed);
}

TEST_F(RasterTest, DrawAreaClipsAndOffsetMoves) {
    gp0({0xE3000000 | (8u << 10) | 10u, 0xE4000000 | (20u << 10) | 20u, 0xE5000000 | (5u << 11) | 5u});
    gp0({0x600000FF, xy(0, 0), xy(30, 30)});
    EXPECT_EQ(px(9, 10), 0);
    EXPECT_EQ(px(10, 7), 0);
    EXPECT_EQ(px(10, 8), kRed);
    EXPECT_EQ(px(10, 10), kRed);
    EXPECT_EQ(px(20, 20), kRed);
    EXPECT_EQ(px(21, 20), 0);
    EXPECT_EQ(px(10, 4), 0);  // offset y 5 moved the rectangle down
}

}  // namespace
