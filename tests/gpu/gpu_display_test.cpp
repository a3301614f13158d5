// Display geometry, 15/24-bit read-out, internal-scale read-out and the
// display colour table.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "gpu_test_util.h"
#include "runtime/gpu/gpu_color_lut.h"
#include "runtime/gpu/gpu_regs.h"
#include "runtime/hw/media_services.h"

namespace {

// Fixture for the display tests. Display registers, screen kind, crop switch and media services
// are process-wide state, so whatever a test changes here has to be undone before the next one
// runs.
class DisplayTest : public GpuTest {
protected:
    // The variable goes before the screen kind is set, because changing the kind can rebuild the
    // colour table and the rebuild reads PSX_SCREEN. Restoring the default media services drops
    // the fake decoder callbacks some tests install, and the base class is torn down last.
    void TearDown() override {
        unsetenv("PSX_SCREEN");
        gpu_set_screen_kind(SCREEN_RAW);
        gpu_set_depth24_crop_to_picture(0);
        media_services_reset_defaults();
        GpuTest::TearDown();
    }
    // Reads the geometry afresh, so it reflects the GP1 words written just before the call.
    static GpuDisplayInfo info() {
        GpuDisplayInfo d;
        gpu_get_display_info(&d);
        return d;
    }
};

TEST_F(DisplayTest, WidthFromTheHorizontalRange) {
    // 2560 dot-clock ticks at each mode's divisor.
    const struct { uint32_t mode; int32_t width; } modes[] = {
        {0x00, 256}, {0x01, 320}, {0x02, 512}, {0x03, 640}, {0x40, 364}};
    // 3168 - 608 = 2560 ticks. Divided by 10, 8, 5 and 4 this gives the first four widths exactly;
    // divided by 7 it gives 365, which rounds to the multiple of four 364.
    gp1(0x06000000 | (3168u << 12) | 608u);
    for (const auto& m : modes) {
        gp1(0x08000000 | m.mode);
        EXPECT_EQ(info().width, m.width) << m.mode;
    }
    gp1(0x08000001);  // hres1 = 1
    gp1(0x06000000);
    EXPECT_EQ(info().width, 320);  // empty range: the mode's default
    gp1(0x08000040);  // hres2
    EXPECT_EQ(info().width, 368);
}

// Random display ranges and modes against a model of the geometry rules.
TEST_F(DisplayTest, GeometryFollowsTheDisplayRegisters) {
    // A fixed seed makes a failing case repeat on the next run, and the assertion message prints
    // its inputs.
    std::mt19937 rng(5);
    auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int n = 0; n < 2000; ++n) {
        const uint32_t area = uint32_t(rnd(0, 0xFFFFFF)), mode = uint32_t(rnd(0, 0xFF));
        uint32_t x1 = uint32_t(rnd(0, 4095)), x2 = uint32_t(rnd(0, 4095));
        uint32_t y1 = uint32_t(rnd(0, 1023)), y2 = uint32_t(rnd(0, 1023));
        // Uniform ranges are mostly far from real pictures, so some cases are steered. The comma
        // operator sets x1 first, so x2 builds on the new start; the largest x2 is 3500 and still
        // fits its 12 bits.
        if (n % 4 == 0) x1 = uint32_t(rnd(400, 700)), x2 = x1 + uint32_t(rnd(0, 2800));
        if (n % 3 == 0) y1 = uint32_t(rnd(0, 40)), y2 = y1 + uint32_t(rnd(0, 300));
        if (n % 5 == 0) y1 = uint32_t(rnd(10, 310)), y2 = y1 + uint32_t(rnd(0, 2));
        const bool disabled = rnd(0, 1), crop = rnd(0, 1);
        // Values from 1 to 3 switch cropping on, and the getter must report each of them as plain
        // 1.
        gpu_set_depth24_crop_to_picture(crop ? rnd(1, 3) : 0);
        ASSERT_EQ(gpu_depth24_crop_to_picture(), crop ? 1 : 0);
        gp1(0x03000000u | disabled);
        gp1(0x05000000u | area);
        gp1(0x06000000u | x1 | x2 << 12);
        gp1(0x07000000u | y1 | y2 << 10);
        gp1(0x08000000u | mode);
        const bool hres2 = mode & 0x40, vres = mode & 4, pal = mode & 8, depth24 = mode & 0x10;
        // hres2 overrides the two hres1 bits, for the divisor as well as for the default width
        // below.
        const int divisor = hres2 ? 7 : (const int[]){10, 8, 5, 4}[mode & 3];
        int width = hres2 ? 368 : (const int[]){256, 320, 512, 640}[mode & 3];
        if (x2 > x1) {
            // Adding 2 and clearing the low two bits rounds to the nearest multiple of four: 365
            // becomes 364 and 366 becomes 368. One dot would round to 0, so a non-empty range gets
            // a width of at least 4.
            width = int((x2 - x1) / uint32_t(divisor) + 2) & ~3;
            if (width == 0) width = 4;
        }
        // A wide range at a small divisor can exceed the largest mode: 4000 ticks at divisor 4
        // give 1000, which is cut to 640.
        width = std::min(width, 640);
        // F is the first visible line, E the line after the last and S their distance: 308 - 20 =
        // 288 for PAL and 256 - 16 = 240 for NTSC.
        const int F = pal ? 20 : 16, E = pal ? 308 : 256, S = pal ? 288 : 240;
        int height = 240, screen = 240, origin = 0, cut = 0, offset = 0;
        if (int(y2) > int(y1)) {
            // The range is clipped to the visible lines. For NTSC 10..250, top is 16 and end is
            // 250: height 234, origin 0, and cut 6 for the lines lost above.
            const int top = std::max(int(y1), F), end = std::min(std::max(int(y2), F), E);
            screen = S;
            height = 0;
            if (end > top) {
                height = end - top, origin = top - F, cut = std::max(F - int(y1), 0);
                // Half the difference between the sum of the clipped ends and that of a centred
                // picture: 16 + 256 = 272 for NTSC and 35 + 291 = 326 for PAL. The division
                // truncates toward zero.
                offset = int16_t(top + end - (pal ? 326 : 272)) / 2;
            }
        }
        // Doubling comes after clipping and after the halving above, so an offset in 480-line mode
        // is always even.
        if (vres) cut *= 2, screen *= 2, height *= 2, origin *= 2, offset *= 2;
        if (!depth24) {
            // In 15-bit mode the screen is just the picture, so origin and cut vanish while the
            // offset stays. The limit is the 512 rows of VRAM: a full PAL picture of 576 doubled
            // lines is cut to 512.
            height = screen = std::min(height, 512);
            origin = 0, cut = 0;
        } else {
            // In 24-bit mode the picture keeps its place inside a full-height screen. Cropping
            // shrinks the screen to the picture, but not when no line is left, since the screen
            // would then have no height.
            origin = std::min(origin, screen);
            height = origin >= screen ? 0 : std::min(screen - origin, height);
            if (crop && height != 0) screen = height, origin = 0;
        }
        const GpuDisplayInfo d = info();
        // Comparing all ten fields as one vector makes a failure print the whole record rather
        // than the first field that differs.
        const std::vector<int32_t> got = {d.display_x, d.display_y, d.width, d.height, d.screen_height,
                                          d.screen_origin_y, d.cut_top, d.screen_offset_y, d.depth24, d.disabled};
        // The display origin takes 10 bits for x and 9 for y; the remaining random bits of the
        // area word must have no effect.
        const std::vector<int32_t> want = {int(area & 0x3FF), int((area >> 10) & 0x1FF), width, height, screen,
                                           origin, cut, offset, depth24 ? 1 : 0, disabled ? 1 : 0};
        ASSERT_EQ(got, want) << "mode " << mode << " x " << x1 << ".." << x2 << " y " << y1 << ".." << y2
                             << " crop " << crop;
    }
    gpu_set_depth24_crop_to_picture(0);
    gp1(0x08000000);
    gpu_get_display_info(nullptr);  // no record: nothing is written
}

TEST_F(DisplayTest, VerticalGeometry) {
    gp1(0x07000000 | (256u << 10) | 16u);
    GpuDisplayInfo d = info();
    EXPECT_EQ(d.height, 240);
    EXPECT_EQ(d.screen_origin_y, 0);
    EXPECT_EQ(d.screen_offset_y, 0);
    EXPECT_EQ(d.cut_top, 0);

    gp1(0x08000018);  // PAL, 24-bit
    gp1(0x07000000 | (291u << 10) | 35u);
    d = info();
    EXPECT_EQ(d.height, 256);
    EXPECT_EQ(d.screen_origin_y, 15);
    EXPECT_EQ(d.screen_offset_y, 0);

    gpu_set_depth24_crop_to_picture(1);  // the movie fills the screen
    d = info();
    EXPECT_EQ(d.screen_height, 256);
    EXPECT_EQ(d.screen_origin_y, 0);
    gpu_set_depth24_crop_to_picture(0);

    gp1(0x08000010);  // NTSC, 24-bit: a range starting at 10 is cut by 6
    gp1(0x07000000 | (250u << 10) | 10u);
    EXPECT_EQ(info().cut_top, 6);

    gp1(0x08000004);  // 480 lines: a picture low on the screen keeps its offset, doubled
    // The end is clipped from 266 to 256, leaving 230 lines, or 460 doubled. The offset is (26 +
    // 256 - 272) / 2 = 5, doubled to 10.
    gp1(0x07000000 | (266u << 10) | 26u);
    d = info();
    EXPECT_EQ(d.height, 460);
    EXPECT_EQ(d.screen_offset_y, 10);
}

TEST_F(DisplayTest, Depth24ReadsPackedBytes) {
    // Row 0 bytes: 10 20 30 | 40 50 60 ...
    const uint16_t halves[3] = {0x140A, 0x281E, 0x3C32};
    // This upload is made before 24-bit mode is on. It supplies bytes for the pixel reads below,
    // while the span limit is tested with a second upload made after the switch.
    upload(0, 0, 3, 1, halves);
    gp1(0x08000010);
    const GpuDisplayInfo d = info();
    // Halfwords are read low byte first, so 0x140A, 0x281E, 0x3C32 are the bytes 0A 14 1E 28 32
    // 3C. Pixel 1 therefore starts in the high half of the second halfword.
    EXPECT_EQ(gpu_display_pixel_argb(&d, 0, 0), 0xFF0A141Eu);
    EXPECT_EQ(gpu_display_pixel_argb(&d, 1, 0), 0xFF28323Cu);
    GpuDisplayInfo far = d;
    // A row has 2048 bytes. A pixel at byte 2046 would need byte 2048, beyond the row, and 24-bit
    // reads do not wrap.
    far.display_x = 1023;  // 3x + 2 * 1023 >= 2046: black
    EXPECT_EQ(gpu_display_pixel_argb(&far, 0, 0), 0xFF000000u);
    // Only pixels inside a picture uploaded in 24-bit mode (3 halves = 2 pixels) count.
    upload(0, 1, 3, 1, halves);
    EXPECT_EQ(gpu_depth24_rgb_limit(0, 320), 2u);
    EXPECT_EQ(gpu_depth24_rgb_limit(0, 1), 1u);
    // From column 2 just one halfword of the upload remains, and its two bytes do not make a
    // pixel.
    EXPECT_EQ(gpu_depth24_rgb_limit(2, 320), 0u);
    EXPECT_EQ(gpu_depth24_rgb_limit(5, 320), 0u);  // right of the picture
    EXPECT_EQ(gpu_depth24_rgb_limit(0, 0), 0u);
    gp1(0x08000000);
    EXPECT_EQ(gpu_depth24_rgb_limit(5, 320), 320u);  // 15-bit: the whole span
}

TEST_F(DisplayTest, Depth15ExpandsEachChannel) {
    // White, black with bit 15 set, and pure red. Bit 15 must not reach the colour, and red sits
    // in the low five bits of VRAM but in bits 16 to 23 of the result.
    set_px(0, 0, 0x7FFF);
    set_px(1, 0, 0x8000);
    set_px(2, 0, 0x001F);
    const GpuDisplayInfo d = info();
    EXPECT_EQ(gpu_display_pixel_argb(&d, 0, 0), 0xFFFFFFFFu);
    EXPECT_EQ(gpu_display_pixel_argb(&d, 1, 0), 0xFF000000u);
    EXPECT_EQ(gpu_display_pixel_argb(&d, 2, 0), 0xFFFF0000u);
    uint32_t out[4];
    // Columns 1022, 1023, 0 and 1 are read, so out[2] is the white pixel at column 0. The second
    // argument is the row pitch in bytes and the result counts pixels.
    EXPECT_EQ(gr_render_display(out, sizeof out, 1022, 0, 4, 1), 4);
    EXPECT_EQ(out[2], 0xFFFFFFFFu);  // wrapped to column 0
    // A single pixel is read; an empty area or no buffer reads nothing, at any scale.
    for (int scale : {1, 2}) {
        gr_set_scale(scale);
        // The pixel is written again after each change of scale, so the check does not depend on
        // what the change does to earlier contents.
        set_px(0, 0, 0x7FFF);
        uint32_t one[4] = {1, 1, 1, 1};
        EXPECT_EQ(gr_render_display(one, sizeof one, 0, 0, 1, 1), 1) << scale;
        EXPECT_EQ(one[0], 0xFFFFFFFFu) << scale;
        EXPECT_EQ(one[1], 1u) << scale;
        // Both readers share one signature and must refuse alike. The buffer is filled with 1,
        // which is no opaque colour, so any write would show.
        for (auto read : {gr_render_display, gr_render_display_hires}) {
            uint32_t none[4] = {1, 1, 1, 1};
            EXPECT_EQ(read(none, sizeof none, 0, 0, 0, 1), 0) << scale;
            EXPECT_EQ(read(none, sizeof none, 0, 0, 1, 0), 0) << scale;
            EXPECT_EQ(read(nullptr, 16, 0, 0, 1, 1), 0) << scale;
            EXPECT_EQ(none[0], 1u) << scale;
        }
    }
    // The fixture's own TearDown does not touch the scale, so it is put back here.
    gr_set_scale(1);
}

TEST_F(DisplayTest, ScaledReadOutDoublesEveryTexel) {
    gr_set_scale(2);
    EXPECT_EQ(gr_scale(), 2);
    // A red rectangle of 1x1 native pixels covers a 2x2 block at scale 2. Index 641 is column 1 of
    // row 1, still inside the block, and index 2 is the first column to its right.
    gp0({0x600000FF, xy(0, 0), xy(1, 1)});
    std::vector<uint32_t> out(640 * 480);
    // The area is given in native pixels and the output is scaled: 320x240 becomes 640x480, or
    // 307200 pixels, so the pitch is 640 pixels of four bytes.
    EXPECT_EQ(gr_render_display_hires(out.data(), 640 * 4, 0, 0, 320, 240), 307200);
    EXPECT_EQ(out[0], 0xFFFF0000u);
    EXPECT_EQ(out[641], 0xFFFF0000u);
    EXPECT_EQ(out[2], 0xFF000000u);
    // The call returns the scale actually set, clamped to 1..4. The second call also leaves the
    // scale at 1.
    EXPECT_EQ(gr_set_scale(7), 4);
    EXPECT_EQ(gr_set_scale(0), 1);
}

TEST(ColorLut, KnownEntriesPerScreenKind) {
    // Pure green shows the phosphor primaries; the screen's white point keeps greys neutral.
    struct Case {
        int32_t kind;
        uint8_t white, black;
        uint8_t green[3];
    };
    const Case cases[] = {{SCREEN_RAW, 255, 0, {0, 255, 0}},
                          {SCREEN_CRT, 246, 13, {63, 242, 13}},
                          {SCREEN_COMPOSITE, 244, 29, {67, 240, 29}},
                          {SCREEN_TRINITRON, 249, 7, {7, 245, 49}}};
    for (const Case& c : cases) {
        // A negative strength asks for the kind's own default, and gamut 0 means sRGB output
        // primaries.
        const ColorLutParams params = {c.kind, -1.0, 0};
        ColorLut* lut = color_lut_create(&params);
        ASSERT_NE(lut, nullptr);
        uint8_t r, g, b;
        color_lut_map555(lut, 0xFFFF, &r, &g, &b);  // bit 15 ignored
        EXPECT_EQ(r, c.white) << c.kind;
        EXPECT_EQ(g, c.white) << c.kind;
        EXPECT_EQ(b, c.white) << c.kind;
        color_lut_map555(lut, 0, &r, &g, &b);
        EXPECT_EQ(r, c.black) << c.kind;
        color_lut_map555(lut, 0x03E0, &r, &g, &b);
        EXPECT_EQ(r, c.green[0]) << c.kind;
        EXPECT_EQ(g, c.green[1]) << c.kind;
        EXPECT_EQ(b, c.green[2]) << c.kind;
        // 0x4210 holds 16 in each channel. Mid grey must stay neutral too, so a tint that shows
        // just between black and white would be caught.
        color_lut_map555(lut, 0x4210, &r, &g, &b);
        EXPECT_TRUE(r == g && g == b) << c.kind;
        EXPECT_EQ(color_lut_is_passthrough(lut), c.kind == SCREEN_RAW ? 1 : 0);
        color_lut_destroy(lut);
    }
    int32_t kind = -1;
    // Names are matched with case, so the upper-case form is refused.
    EXPECT_EQ(screen_kind_from_name("CRT", &kind), 0);
    EXPECT_EQ(screen_kind_from_name("trinitron", &kind), 1);
    EXPECT_EQ(kind, SCREEN_TRINITRON);
    EXPECT_EQ(screen_kind_from_name("raw", &kind), 1);
    EXPECT_EQ(kind, SCREEN_RAW);
}

// Whole colour tables against the television model: phosphor primaries to output
// primaries (both scaled to the D65 white, solved here by Cramer's rule), gain,
// gamma from the strength, black level and the sRGB curve, per kind, strength
// and gamut.
TEST(ColorLut, TablesMatchTheScreenModel) {
    using V3 = std::array<double, 3>;
    struct Prim { double x, y; };
    auto det = [](const V3& a, const V3& b, const V3& c) {  // columns a, b, c
        return a[0] * (b[1] * c[2] - c[1] * b[2]) - b[0] * (a[1] * c[2] - c[1] * a[2]) +
               c[0] * (a[1] * b[2] - b[1] * a[2]);
    };
    // Each unknown is the determinant with its column replaced by the right-hand side, over that
    // of the unchanged columns. Besides scaling the primaries, this later converts XYZ to the
    // output primaries without an explicit inverse.
    auto solve = [&](const std::array<V3, 3>& cols, const V3& rhs) {
        const double d = det(cols[0], cols[1], cols[2]);
        return V3{det(rhs, cols[1], cols[2]) / d, det(cols[0], rhs, cols[2]) / d, det(cols[0], cols[1], rhs) / d};
    };
    // Chromaticity to XYZ at luminance 1. It divides by y, so y must not be zero.
    auto xyz = [](Prim p) { return V3{p.x / p.y, 1.0, (1.0 - p.x - p.y) / p.y}; };
    const V3 white = xyz({0.3127, 0.329});
    auto columns = [&](Prim r, Prim g, Prim b) {  // the primaries' XYZ, scaled to the white
        std::array<V3, 3> cols = {xyz(r), xyz(g), xyz(b)};
        // The weights that make the three primaries add up to the white. With both sets scaled
        // this way, equal phosphor amounts come out as equal output amounts, which keeps greys
        // neutral.
        const V3 s = solve(cols, white);
        for (int c = 0; c < 3; ++c)
            for (double& v : cols[c]) v *= s[c];
        return cols;
    };
    // What the model needs for each screen: default_strength replaces a negative strength, and
    // fixed marks a kind whose gamma ignores strength altogether.
    struct Kind { int32_t kind; double gain, black, default_strength; bool fixed; Prim r, g, b; };
    const Kind kinds[] = {
        {SCREEN_CRT, 0.92, 0.004, 0.0, false, {0.63, 0.34}, {0.31, 0.595}, {0.155, 0.07}},
        {SCREEN_COMPOSITE, 0.90, 0.012, 0.25, false, {0.63, 0.34}, {0.31, 0.595}, {0.155, 0.07}},
        {SCREEN_TRINITRON, 0.95, 0.002, 0.0, true, {0.625, 0.34}, {0.28, 0.595}, {0.155, 0.07}},
    };
    const std::array<V3, 3> srgb = columns({0.64, 0.33}, {0.30, 0.60}, {0.15, 0.06});
    const std::array<V3, 3> p3 = columns({0.68, 0.32}, {0.265, 0.69}, {0.15, 0.06});
    for (const Kind& k : kinds) {
        const std::array<V3, 3> phos = columns(k.r, k.g, k.b);
        // -1 selects the kind's default and 3 goes beyond the cap at 1, so it must give the same
        // table as 1. Of the gamuts, 1 means P3 while 0 and 2 both mean sRGB.
        for (double strength : {-1.0, 0.0, 0.5, 1.0, 3.0}) {
            for (int32_t gamut : {0, 1, 2}) {
                const ColorLutParams params = {k.kind, strength, gamut};
                ColorLut* lut = color_lut_create(&params);
                ASSERT_NE(lut, nullptr);
                EXPECT_EQ(color_lut_is_passthrough(lut), 0);
                const double s = strength < 0 ? k.default_strength : strength;
                // Composite at its default 0.25 gets 2.4 + 0.4 * 0.25 = 2.5, and strengths from 1
                // up give 2.8.
                const double gamma = k.fixed ? 2.35 : 2.4 + 0.4 * std::min(1.0, s);
                for (uint32_t i = 0; i < 32768; ++i) {
                    V3 lin;
                    // Linear light of each phosphor. Channel c sits at bit 5 * c, with red lowest.
                    for (int c = 0; c < 3; ++c) lin[c] = std::min(1.0, k.gain * std::pow(((i >> (5 * c)) & 31) / 31.0, gamma));
                    V3 xyz_in{};
                    for (int c = 0; c < 3; ++c)
                        for (int r = 0; r < 3; ++r) xyz_in[r] += phos[c][r] * lin[c];
                    // Colours outside the output gamut give parts below 0 or above 1 here; the
                    // next loop clamps them.
                    const V3 out = solve(gamut == 1 ? p3 : srgb, xyz_in);
                    uint8_t want[3], got[3];
                    for (int c = 0; c < 3; ++c) {
                        // The black level lifts the dark end and leaves 1 at 1. CRT white is 0.004
                        // + 0.996 * 0.92 = 0.92032, which the sRGB curve turns into about 0.9641,
                        // or 246 of 255. CRT black is 0.004, which becomes 13.
                        const double u = k.black + (1.0 - k.black) * std::clamp(out[c], 0.0, 1.0);
                        const double e = u <= 0.0031308 ? 12.92 * u : 1.055 * std::pow(u, 1 / 2.4) - 0.055;
                        want[c] = uint8_t(std::lround(std::floor(std::min(e, 1.0) * 255.0 + 0.5)));
                    }
                    // Bit 15 does not choose the entry.
                    color_lut_map555(lut, i | (i & 1) << 15, &got[0], &got[1], &got[2]);
                    for (int c = 0; c < 3; ++c) {
                        // There is no tolerance: one step of difference in any channel fails, so
                        // the table's rounding has to agree with the model's.
                        ASSERT_EQ(got[c], want[c]) << "kind " << k.kind << " strength " << strength << " gamut "
                                                   << gamut << " colour " << i << " channel " << c;
                    }
                }
                color_lut_destroy(lut);
            }
        }
    }
    // No parameters and kinds outside 1-3 give the plain expansion, marked passthrough.
    for (int32_t kind : {0, 4, -1}) {
        const ColorLutParams params = {kind, -1.0, 1};
        // Both tables are created before the loop body runs, and each pass destroys its own.
        for (ColorLut* lut : {color_lut_create(&params), color_lut_create(nullptr)}) {
            ASSERT_NE(lut, nullptr);
            EXPECT_EQ(color_lut_is_passthrough(lut), 1);
            // The full 16-bit range is sampled, so entries with bit 15 set are included. A step of
            // 97 changes all three channels along the way instead of walking one of them.
            for (uint32_t i = 0; i < 65536; i += 97) {
                uint8_t got[3];
                color_lut_map555(lut, i, &got[0], &got[1], &got[2]);
                for (int c = 0; c < 3; ++c) {
                    const uint32_t ch = (i >> (5 * c)) & 31;
                    // The top bits are repeated at the bottom, so 31 reaches 255 and 16 becomes
                    // 128 | 4 = 132.
                    ASSERT_EQ(got[c], uint8_t(ch << 3 | ch >> 2)) << kind << " " << i;
                }
            }
            uint8_t g = 5;
            color_lut_map555(lut, 0x03E0, nullptr, &g, nullptr);  // any output may be left out
            EXPECT_EQ(g, 255);
            color_lut_destroy(lut);
        }
    }
    EXPECT_EQ(color_lut_is_passthrough(nullptr), 0);
    // 9 is no valid kind. It must survive the failed look-ups below, which shows that the output
    // is written on success alone.
    int32_t kind = 9;
    EXPECT_EQ(screen_kind_from_name(nullptr, &kind), 0);
    EXPECT_EQ(screen_kind_from_name("crt", nullptr), 0);
    EXPECT_EQ(screen_kind_from_name("crt ", &kind), 0);
    EXPECT_EQ(kind, 9);
    // The order matters: each name's index is the kind number it must return.
    const char* names[] = {"raw", "crt", "composite", "trinitron"};
    for (int32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(screen_kind_from_name(names[i], &kind), 1);
        EXPECT_EQ(kind, i);
    }
}

TEST_F(DisplayTest, ScreenKindColoursTheReadOut) {
    // A kind out of range is not taken, and the call returns 0, the raw kind.
    EXPECT_EQ(gpu_set_screen_kind(7), 0u);
    set_px(0, 0, 0x7FFF);
    const GpuDisplayInfo d = info();
    gpu_set_screen_kind(SCREEN_CRT);
    // 0xF6 is 246, the CRT white of the table test. The VRAM word is the same for both reads; the
    // colour table is applied at read-out.
    EXPECT_EQ(gpu_display_pixel_argb(&d, 0, 0), 0xFFF6F6F6u);
    gpu_set_screen_kind(SCREEN_RAW);
    EXPECT_EQ(gpu_display_pixel_argb(&d, 0, 0), 0xFFFFFFFFu);
}

// Displayed pixels of random VRAM at random origins (many near the row's end), in
// 15-bit through each screen kind and in 24-bit, against a model of the read-out.
TEST_F(DisplayTest, PixelsReadOutAsTheModelSays) {
    std::mt19937 rng(11);
    auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // A second VRAM image with different contents. Reads that are handed a buffer must use it and
    // not the GPU's own memory, and a mix-up would show as wrong colours.
    std::vector<uint16_t> own(1024 * 512);
    for (auto& v : own) v = uint16_t(rng());
    uint16_t* gpu_vram = gpu_get_vram();
    for (int i = 0; i < 1024 * 512; ++i) gpu_vram[i] = uint16_t(rng());
    // Entry 0 stays null because the model computes the raw kind by hand, so the clean-up loop
    // also passes a null table to the destroy call.
    ColorLut* tables[4] = {};
    for (int32_t kind = 1; kind < 4; ++kind) {
        const ColorLutParams params = {kind, -1.0, 0};
        tables[kind] = color_lut_create(&params);
        ASSERT_NE(tables[kind], nullptr);
    }
    auto byte = [](const uint16_t* v, int row, int d) {
        const uint16_t half = v[row * 1024 + (d >> 1)];
        return uint32_t((d & 1) ? half >> 8 : half & 0xFF);
    };
    for (uint32_t kind = 0; kind < 4; ++kind) {
        ASSERT_EQ(gpu_set_screen_kind(kind), kind);
        for (int n = 0; n < 3000; ++n) {
            GpuDisplayInfo d{};
            d.depth24 = n & 1;
            // Two thirds of the origins lie in the last 24 columns, where 15-bit rows wrap and
            // 24-bit rows end. Some have 1024 added, which must be masked away.
            d.display_x = n % 3 == 0 ? rnd(0, 1023) : rnd(1000, 1023) + (n % 7 == 0 ? 1024 : 0);
            d.display_y = rnd(0, 511);
            // Negative x is included: a 24-bit read may still land inside the row when the origin
            // is far enough right, as x = -1 at origin 2 starts at byte 1.
            const int x = n % 11 == 0 ? rnd(-4, -1) : rnd(0, 40) + (n % 5 == 0 ? rnd(0, 660) : 0);
            const int y = rnd(0, 600);
            // Depth follows bit 0 of n and the buffer bit 1, so both read functions are tested in
            // both depths.
            const bool mine = n % 4 < 2;
            const uint16_t* v = mine ? own.data() : gpu_vram;
            const int row = (y + d.display_y) & 511;
            uint32_t want = 0;
            if (d.depth24) {
                // The two depths treat the row's end differently. 24-bit reads turn black outside
                // bytes 0 to 2045, while 15-bit reads wrap: x = -1 at origin 0 is column 1023.
                const int off = 3 * x + 2 * (d.display_x & 1023);
                if (off >= 0 && off < 2046)
                    want = byte(v, row, off) << 16 | byte(v, row, off + 1) << 8 | byte(v, row, off + 2);
            } else {
                const uint16_t p = v[row * 1024 + ((x + d.display_x) & 1023)];
                uint8_t c[3];
                if (kind == 0) {
                    for (int k = 0; k < 3; ++k) {
                        const int ch = (p >> (5 * k)) & 31;
                        c[k] = uint8_t(ch << 3 | ch >> 2);
                    }
                } else {
                    color_lut_map555(tables[kind], p, &c[0], &c[1], &c[2]);
                }
                want = uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2];
            }
            uint32_t got;
            if (mine) {
                // Starting from 1 exposes a function that returns early without writing black.
                uint8_t r8 = 1, g8 = 1, b8 = 1;
                gpu_display_pixel_rgb_in(v, &d, x, y, &r8, &g8, &b8);
                got = uint32_t(r8) << 16 | uint32_t(g8) << 8 | b8;
            } else {
                // The XOR removes an opaque alpha. Any other alpha leaves high bits set and fails
                // the comparison.
                got = gpu_display_pixel_argb(&d, x, y) ^ 0xFF000000u;
            }
            ASSERT_EQ(got, want) << "kind " << kind << " depth24 " << d.depth24 << " origin " << d.display_x
                                 << "," << d.display_y << " at " << x << "," << y;
        }
    }
    for (ColorLut* t : tables) color_lut_destroy(t);
    EXPECT_EQ(gpu_set_screen_kind(4), 0u);
    EXPECT_EQ(gpu_set_screen_kind(3), 3u);
}

// PSX_SCREEN names the kind when the table is next built, that is after a change of
// the configured kind; an unknown name leaves the configured kind.
TEST_F(DisplayTest, ScreenVariableTakesPrecedenceAtTheNextRebuild) {
    set_px(0, 0, 0x03E0);  // pure green shows the phosphors
    const GpuDisplayInfo d = info();
    // The expected colour comes from a separate table built directly for the kind, so the test
    // checks which kind was chosen and not the colour values.
    auto want = [](int32_t kind) {
        const ColorLutParams params = {kind, -1.0, 0};
        ColorLut* t = color_lut_create(&params);
        uint8_t c[3];
        color_lut_map555(t, 0x03E0, &c[0], &c[1], &c[2]);
        color_lut_destroy(t);
        return 0xFF000000u | uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2];
    };
    // Setting the kind already in force would not rebuild the table, so a different kind is set
    // first. The second call's rebuild decides what is shown.
    auto rebuild = [](uint32_t kind) {
        gpu_set_screen_kind(kind == 1 ? 2 : 1);
        gpu_set_screen_kind(kind);
    };
    // The last row has to end on the trinitron table, because the check after the loop expects
    // that table to stay.
    const struct { const char* env; uint32_t kind; int32_t shown; } rows[] = {
        {"composite", SCREEN_RAW, SCREEN_COMPOSITE}, {"raw", SCREEN_CRT, SCREEN_RAW},
        {"CRT", SCREEN_TRINITRON, SCREEN_TRINITRON},  {"", SCREEN_CRT, SCREEN_CRT},
        {"trinitron", SCREEN_CRT, SCREEN_TRINITRON},
    };
    for (const auto& row : rows) {
        setenv("PSX_SCREEN", row.env, 1);
        rebuild(row.kind);
        EXPECT_EQ(gpu_display_pixel_argb(&d, 0, 0), want(row.shown)) << row.env;
    }
    // Without a change of kind the table stays, whatever the variable now says.
    setenv("PSX_SCREEN", "composite", 1);
    EXPECT_EQ(gpu_display_pixel_argb(&d, 0, 0), want(SCREEN_TRINITRON));
    unsetenv("PSX_SCREEN");
    // With the variable gone, the configured kind counts again, and raw shows pure green
    // unchanged.
    rebuild(SCREEN_RAW);
    EXPECT_EQ(gpu_display_pixel_argb(&d, 0, 0), 0xFF00FF00u);
}

// Rows of one parity are skipped only in 480-line interlaced mode while drawing to
// the displayed field is off; the parity follows the field and the display origin.
TEST_F(DisplayTest, SkippedRowFollowsFieldAndDisplayOrigin) {
    // The five bits of the counter run through all 32 combinations of mode, field and origin.
    for (int bits = 0; bits < 32; ++bits) {
        const bool vres = bits & 1, interlace = bits & 2, to_display = bits & 4, odd = bits & 8;
        const uint32_t area_y = (bits & 16) ? 3 : 0;
        gp1(0x08000000u | (vres ? 4u : 0u) | (interlace ? 0x20u : 0u));
        gp0({0xE1000000u | (to_display ? 0x400u : 0u)});
        gp1(0x05000000u | area_y << 10 | 5u);
        // One VBlank is expected to flip the field bit, and the assertion confirms it before the
        // row is checked.
        if (bool(gpu::r.lcf & 1) != odd) gpu_vblank_tick();
        ASSERT_EQ(bool(gpu::r.lcf & 1), odd);
        // The skipped parity is the field plus the origin: odd field with origin 3 gives 4 & 1 =
        // 0, so even rows are skipped, and with origin 0 the odd ones are. -1 means no row is
        // skipped.
        const int want = vres && interlace && !to_display ? int((odd + area_y) & 1) : -1;
        EXPECT_EQ(gpu_raster_skipped_row(), want) << bits;
    }
    gp1(0x08000000);
}

// The 24-bit staging under a random run of uploads, copies, display range and mode
// words, VBlanks, state loads and movie decoder answers, against a model of the row
// marks, the streaming flag, the upload edge and the present hold; after each step
// the span limit, a presented row and a staged scan-out are compared with it.
TEST_F(DisplayTest, Depth24StagingFollowsUploadsCopiesAndTheMovie) {
    // The fake decoder is a lambda without captures, so it reaches its state through statics. They
    // outlive the test body; the fixture puts the default services back afterwards.
    static int active = 0;
    static uint32_t asked = 10;
    // Starting from the current services replaces a single entry and leaves the others working.
    PsxMediaServices media = g_media_services;
    media.mdec_recently_active = [](uint32_t n) { return (asked = n, active); };
    media_services_install(&media);
    std::mt19937 rng(23);
    auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // The model: marks flags VRAM rows written during the stream, streaming remembers the
    // decoder's last answer, hold counts VBlanks still to be held, skip is the present's current
    // answer, and prev_h is the last non-empty height.
    uint8_t marks[512] = {};
    int streaming = 0, hold = 0, skip = 0, prev_h = 0;
    // Right edge of the 24-bit uploads, in halfwords; 0 means there has been none.
    uint32_t x1 = 0;
    bool depth24 = false;
    auto set_depth = [&](bool on) {
        gp1(0x08000000u | (on ? 0x10u : 0u));
        // Just a real change of depth clears the edge, the marks and the stream. Writing the same
        // depth again keeps them, and a pending hold survives either way.
        if (on != depth24) x1 = 0, std::memset(marks, 0, sizeof marks), streaming = 0;
        depth24 = on;
    };
    set_depth(true);
    uint16_t* vram = gpu_get_vram();
    for (int i = 0; i < 1024 * 512; ++i) vram[i] = uint16_t(rng() | 0x0101);  // no black pixel
    gp1(0x07000000u | 16u | 256u << 10);
    prev_h = 240;
    auto byte = [&](int row, int d) {
        const uint16_t half = vram[row * 1024 + (d >> 1)];
        return uint32_t((d & 1) ? half >> 8 : half & 0xFF);
    };
    // A presented row as the model has it (the decoder is asked first).
    auto model_row = [&](const GpuDisplayInfo& d, uint32_t row, uint32_t* out, uint32_t count) {
        // An idle-to-busy change starts a new stream, so marks left by the old one are dropped
        // before the row is looked up.
        if (active && !streaming) std::memset(marks, 0, sizeof marks);
        streaming = active ? 1 : 0;
        const int vr = int((uint32_t(d.display_y) + row) & 511);
        std::fill(out, out + count, 0xFF000000u);
        // While streaming, an unmarked row is black whatever VRAM holds. Without a stream the
        // marks are ignored and the row is read as it is.
        if (streaming && !marks[vr]) return;
        const int off = (2 * d.display_x) & 0x7FE;
        // The last pixel that fits starts at byte 2045, so offset 0 leaves room for 682 pixels.
        // Offset 2046 needs its own case: -1 / 3 truncates to 0 and the formula would allow one
        // pixel too many.
        const uint32_t fit = off == 2046 ? 0 : uint32_t((2045 - off) / 3 + 1);
        for (uint32_t i = 0; i < std::min(fit, count); ++i) {
            const int o = off + 3 * int(i);
            out[i] = 0xFF000000u | byte(vr, o) << 16 | byte(vr, o + 1) << 8 | byte(vr, o + 2);
        }
    };
    // Whole pixels between x and the upload edge, at two bytes per halfword. With the edge at 3, x
    // = 0 has 6 bytes and gives 2 pixels; x = 2 has 2 bytes and gives none.
    auto model_limit = [&](uint32_t x, uint32_t w) -> uint32_t {
        if (w == 0 || !depth24) return w;
        if (x1 == 0 || (x & 1023) >= x1) return 0;
        const uint32_t b = 2 * (x1 - (x & 1023));
        return b > 3 ? std::min(b / 3, w) : 0;
    };
    for (int step = 0; step < 4000; ++step) {
        // Uploads, VBlanks, presented rows and scan-outs have two of the twelve numbers each, so
        // they come up more often than the other steps.
        switch (rnd(0, 11)) {
        case 0:
        case 1: {  // an upload
            const int x = rnd(0, 1023), y = rnd(0, 511);
            const bool tall = rnd(0, 2) == 0;
            // Tall narrow uploads can run past row 511 and wrap to the top, which the marks
            // follow. Wide ones move the right edge, which stops at 1024.
            const int w = tall ? rnd(1, 4) : rnd(1, 300), h = tall ? rnd(1, 512) : rnd(1, 12);
            std::vector<uint16_t> px(size_t(w) * h);
            for (auto& v : px) v = uint16_t(rng());
            upload(x, y, w, h, px.data());
            if (depth24) {
                // An idle decoder ends the stream but leaves the marks standing; they are cleared
                // when the next stream starts.
                if (!active) {
                    streaming = 0;
                } else {
                    if (!streaming) std::memset(marks, 0, sizeof marks);
                    streaming = 1;
                    for (int i = 0; i < h; ++i) marks[(y + i) & 511] = 1;
                }
                // The edge grows to the furthest upload and stands still while a hold is pending,
                // so uploads made during a change of height do not count.
                if (hold <= 0) x1 = std::max(x1, uint32_t(std::min(x + w, 1024)));
            }
            break;
        }
        case 2: {  // a copy: marks follow the rows that held picture data
            const int sy = rnd(0, 511), dy = rnd(0, 511), h = rnd(1, 512);
            // The height field has nine bits, so 512 rows are sent as 0 and the model still counts
            // 512.
            gp0({0x80000000u, xy(rnd(0, 1023), sy), xy(rnd(0, 1023), dy), uint32_t(h & 511) << 16 | 4u});
            if (depth24) {
                if (!active) {
                    streaming = 0;
                } else {
                    if (!streaming) std::memset(marks, 0, sizeof marks);
                    streaming = active;
                    // Source marks are taken before any target is marked. The two ranges may
                    // overlap, and marking in place would carry a mark further than the copy does.
                    // Unmarked source rows do not clear a target's mark.
                    uint8_t src[512];
                    for (int i = 0; i < h; ++i) src[i] = marks[(sy + i) & 511];
                    for (int i = 0; i < h; ++i) {
                        if (src[i]) marks[(dy + i) & 511] = 1;
                    }
                }
            }
            break;
        }
        case 3: {  // a vertical range: a new height while 24-bit holds the presents
            if (rnd(0, 2)) break;
            // Most ranges repeat the previous height or differ by a few lines, so both outcomes
            // are common. A negative end is masked to ten bits on the next line, turning -8 into
            // 1016.
            const int y1 = rnd(0, 300), y2 = rnd(0, 4) == 0 ? rnd(0, 1023) : y1 + (rnd(0, 2) ? prev_h : (const int[]){-8, -1, 0, 1, 8, 16}[rnd(0, 5)]);
            const int a = y1 & 1023, b = y2 & 1023;
            gp1(0x07000000u | uint32_t(a) | uint32_t(b) << 10);
            const int height = b < a ? 0 : b - a;
            // A different height forgets the upload edge and holds three presents. An empty range
            // counts as height 0 in this comparison, but the next line keeps it from being
            // recorded.
            if (depth24 && prev_h != 0 && prev_h != height) x1 = 0, hold = 3;
            if (a < b) prev_h = height;
            break;
        }
        case 4:
        case 10:
            gpu_vblank_tick();
            // The answer is taken before the count goes down, so a hold of 3 is reported after
            // three VBlanks and gone at the fourth.
            skip = hold > 0;
            if (hold > 0) --hold;
            break;
        case 5:
            if (rnd(0, 5) == 0) {
                set_depth(!depth24);
            } else if (rnd(0, 1)) {
                // Loading a state clears the hold, the stream and the marks but keeps the upload
                // edge. The reset in the other branch clears the edge alone.
                gpu_depth24_on_savestate_loaded();
                hold = skip = streaming = 0;
                std::memset(marks, 0, sizeof marks);
            } else {
                gpu_depth24_upload_span_reset();
                x1 = 0;
            }
            break;
        case 6:
            // The decoder's answer may be 1 or 2; any non-zero value means busy.
            active = rnd(0, 2) == 0 ? 0 : rnd(1, 2);
            break;
        case 7:
        case 11: {  // one presented row, often one that holds picture data
            GpuDisplayInfo d{};
            d.display_x = rnd(0, 2) == 0 ? rnd(1016, 1023) : rnd(0, 1023);
            d.display_y = rnd(0, 511);
            uint32_t row = uint32_t(rnd(0, 600));
            const uint32_t count = uint32_t(rnd(0, 700));
            std::vector<int> marked;
            for (int vr = 0; vr < 512; ++vr) {
                if (marks[vr]) marked.push_back(vr);
            }
            if (!marked.empty() && rnd(0, 1))
                row = uint32_t((marked[size_t(rnd(0, int(marked.size()) - 1))] - d.display_y) & 511);
            // One extra element holding 7 stands behind the row, so a write past count shows up in
            // the comparison.
            std::vector<uint32_t> got(count + 1, 7u), want(count + 1, 7u);
            gpu_depth24_present_row(&d, row, got.data(), count);
            model_row(d, row, want.data(), count);
            ASSERT_EQ(got, want) << "step " << step << " at " << d.display_x << "," << d.display_y << " row " << row;
            break;
        }
        default: {  // a staged scan-out
            GpuDisplayInfo d{};
            // Often just left of the upload edge, so the span limit cuts the rows short.
            d.display_x = x1 > 1 && rnd(0, 1) ? int(x1) - rnd(1, std::min(int(x1) - 1, 40)) : rnd(0, 1023);
            d.display_y = rnd(0, 511);
            // The ranges include screens without height, origins below the screen's end and
            // pictures taller than the space left.
            d.screen_height = rnd(-3, 12), d.screen_origin_y = rnd(0, 14), d.height = rnd(0, 14);
            d.cut_top = rnd(0, 600);
            const bool crop = rnd(0, 1);
            gpu_set_depth24_crop_to_picture(crop);
            // Small strides get a good share because blanking does not apply up to 7 pixels, and 0
            // stages nothing.
            const uint32_t stride = uint32_t(rnd(0, 3) == 0 ? rnd(0, 9) : rnd(0, 1) ? rnd(10, 40) : rnd(41, 700));
            const uint32_t blank = uint32_t(rnd(0, 2) == 0 ? 0 : rnd(0, 1) ? rnd(0, 2) : rnd(0, int(stride) + 2));
            const size_t size = size_t(stride) * std::max(d.screen_height, 0) + 1;
            std::vector<uint32_t> got(size, 7u), want(size, 7u);
            const uint32_t n = gpu_depth24_stage_scanout(&d, got.data(), stride, blank);
            uint32_t rows = 0;
            if (stride != 0 && d.screen_height > 0) {
                std::fill(want.begin(), want.end() - 1, 0xFF000000u);
                if (d.screen_origin_y < d.screen_height) {
                    // Rows that would fall below the screen are dropped: screen 12, origin 5 and
                    // height 14 leave 7. With no rows the model does not ask the decoder either,
                    // so the stream state stays as it was.
                    rows = uint32_t(std::min(d.height, d.screen_height - d.screen_origin_y));
                    for (uint32_t i = 0; i < rows; ++i)
                        model_row(d, uint32_t(d.cut_top) + i, &want[size_t(d.screen_origin_y + int(i)) * stride], stride);
                    if (!(blank >= stride || stride <= 7 || (blank == 0 && !crop))) {
                        const uint32_t limit = model_limit(uint32_t(d.display_x), stride);
                        // First column to blank: the span limit if it comes before the blank
                        // margin, else the margin. At stride 40 and blank 2, a limit of 30 blanks
                        // from column 30, while limits of 39 or 0 blank from 38.
                        const uint32_t k = limit != 0 && limit < stride && limit < stride - blank ? limit : stride - blank;
                        for (uint32_t i = 0; i < rows; ++i) {
                            uint32_t* row = &want[size_t(d.screen_origin_y + int(i)) * stride];
                            std::fill(row + k, row + stride, 0xFF000000u);
                        }
                    }
                }
            }
            ASSERT_EQ(n, rows) << "step " << step;
            ASSERT_EQ(got, want) << "step " << step << " stride " << stride << " blank " << blank << " crop " << crop;
            break;
        }
        }
        // The argument of the decoder query must be 10 each time. The variable starts at 10, so
        // the check also holds before the first query.
        ASSERT_EQ(asked, 10u);
        ASSERT_EQ(gpu_display_is_depth24(), depth24 ? 1 : 0);
        ASSERT_EQ(gpu_depth24_present_hold_tick(), uint32_t(skip)) << "step " << step;
        for (int k = 0; k < 4; ++k) {
            // One probe sits within two columns of the upload edge, where the remaining bytes make
            // no whole pixel or just one. The others go up to 2047 to test the wrap of x.
            const uint32_t x = uint32_t(k == 0 && x1 ? int(x1) - rnd(0, 2) : rnd(0, 2047));
            const uint32_t w = uint32_t(k == 1 ? 0 : rnd(1, 1000));
            ASSERT_EQ(gpu_depth24_rgb_limit(x, w), model_limit(x, w)) << "step " << step << " x " << x << " w " << w;
        }
    }
    GpuDisplayInfo d{};
    // A missing record or buffer stages no rows; x1 merely serves as a valid address here.
    EXPECT_EQ(gpu_depth24_stage_scanout(nullptr, &x1, 1, 0), 0u);
    d.screen_height = 1;
    EXPECT_EQ(gpu_depth24_stage_scanout(&d, nullptr, 1, 0), 0u);
}

// An empty vertical range (y2 at or above y1) is not a height: the height
// recorded before it still decides whether the next range holds the
// 24-bit presents.
TEST_F(DisplayTest, AnEmptyVerticalRangeKeepsThePreviousHeight) {
    gp1(0x08000010);  // 24-bit
    auto range = [](uint32_t y1, uint32_t y2) { gp1(0x07000000u | y1 | y2 << 10); };
    // Four VBlanks run out a hold of three and let the fourth report that nothing is held.
    auto settle = [] {
        for (int i = 0; i < 4; ++i) gpu_vblank_tick();
        ASSERT_EQ(gpu_depth24_present_hold_tick(), 0u);
    };
    // Both empty forms are tried: equal ends and an end above the start.
    for (const auto& [y1, y2] : {std::pair{100u, 100u}, std::pair{300u, 100u}}) {
        range(16, 256);
        settle();
        range(y1, y2);  // differs from 240: holds, as any change of height does
        settle();
        // 184 lines against the remembered 240 must hold. Had the empty range been recorded as 0,
        // there would be no previous height to differ from and no hold.
        range(16, 200);
        // The hold is reported from the next VBlank on, so one tick has to pass before asking.
        gpu_vblank_tick();
        EXPECT_EQ(gpu_depth24_present_hold_tick(), 1u) << y1 << ".." << y2;
        settle();
    }
}

// The movie's row marks in short scripts: marks made while the decoder is busy
// show their rows; any step that finds the decoder idle ends the stream, and
// the next busy answer starts a new one with every mark cleared; a copy
// carries the marks of all its rows, the first included.
TEST_F(DisplayTest, MovieRowMarksStartOverWithEachStream) {
    static int active = 0;
    PsxMediaServices media = g_media_services;
    media.mdec_recently_active = [](uint32_t) { return active; };
    media_services_install(&media);
    gp1(0x08000010);  // 24-bit
    uint16_t* vram = gpu_get_vram();
    // VRAM is filled with a colour that is not black, so a black result can only come from the row
    // marks.
    for (int i = 0; i < 1024 * 512; ++i) vram[i] = 0x5555;
    const uint16_t px[2] = {0x1234, 0x5678};
    auto upload_row = [&](int y) { upload(0, y, 2, 1, px); };
    auto copy = [&](int sy, int dy, int h) { gp0({0x80000000u, xy(0, sy), xy(0, dy), uint32_t(h) << 16 | 2u}); };
    // Presenting a row also asks the decoder, so this check can itself start or end a stream.
    auto shown = [&](int row) {
        GpuDisplayInfo d{};
        uint32_t out[2] = {};
        gpu_depth24_present_row(&d, uint32_t(row), out, 2);
        return out[0] != 0xFF000000u;
    };
    // The step 'P' presents row a and ignores the result; it serves to let the decoder's answer be
    // noticed.
    struct Step { char what; int a = 0, b = 0, h = 0; };  // A busy, I idle, U upload row a, C copy a -> b (h rows)
    struct Script {
        const char* what;
        std::vector<Step> steps;
        std::vector<std::pair<int, bool>> rows;  // presented last, in order
    };
    // Where a script ends with 'A', the first presented row starts the new stream and clears the
    // old marks. The first script presents row 10 twice to show that a present within a running
    // stream keeps them.
    const Script scripts[] = {
        {"marks show their rows", {{'A'}, {'U', 10}}, {{10, true}, {10, true}, {11, false}}},
        {"an idle copy ends the stream", {{'A'}, {'U', 10}, {'I'}, {'C', 30, 31, 1}, {'A'}}, {{10, false}}},
        {"an idle upload ends the stream", {{'A'}, {'U', 10}, {'I'}, {'U', 30}, {'A'}}, {{10, false}}},
        {"a copy starting a stream clears the marks",
         {{'A'}, {'U', 10}, {'I'}, {'P', 50}, {'A'}, {'C', 30, 40, 1}}, {{10, false}}},
        {"a copy carries every row", {{'A'}, {'U', 20}, {'U', 21}, {'C', 20, 100, 2}},
         {{100, true}, {101, true}, {102, false}}},
        {"a copy of unmarked rows leaves marks", {{'A'}, {'U', 60}, {'C', 200, 60, 1}}, {{60, true}}},
        {"a copy of an unmarked row marks nothing", {{'A'}, {'U', 70}, {'C', 300, 310, 1}}, {{310, false}}},
    };
    for (const Script& sc : scripts) {
        active = 0;
        // With the decoder idle, loading a state clears marks and stream, so no script inherits
        // rows from the one before.
        gpu_depth24_on_savestate_loaded();
        for (const Step& st : sc.steps) {
            if (st.what == 'A') active = 1;
            if (st.what == 'I') active = 0;
            if (st.what == 'U') upload_row(st.a);
            if (st.what == 'C') copy(st.a, st.b, st.h);
            if (st.what == 'P') shown(st.a);
        }
        for (const auto& [row, want] : sc.rows) EXPECT_EQ(shown(row), want) << sc.what << " row " << row;
    }
}

// The band a 24-bit display scans out and the transfers that count as its
// frame uploads, over random display registers, with transfers placed on the
// band's edges and sized on the thresholds of the rule.
TEST_F(DisplayTest, FrameUploadsAreLargeTransfersOverTheScanOutBand) {
    std::mt19937 rng(41);
    auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Counts of both outcomes; the checks at the end make sure the random cases did not nearly all
    // fall on one side.
    int frames = 0, others = 0;
    for (int n = 0; n < 400; ++n) {
        gp1(0x05000000u | uint32_t(rnd(0, 0xFFFFF)));
        // A third of the bands are short (below 24 rows), where the frame-size rule decides
        // on its own, and a third narrow.
        const int x1 = rnd(0, 3000), y1 = rnd(0, 300);
        const int x2 = n % 3 == 1 ? x1 + rnd(0, 60) : rnd(0, 4095);
        const int y2 = n % 3 == 0 ? y1 + rnd(1, 24) : std::max(0, y1 + rnd(-20, 300));
        gp1(0x06000000u | uint32_t(x1) | uint32_t(x2) << 12);
        gp1(0x07000000u | uint32_t(y1) | uint32_t(y2) << 10);
        gp1(0x08000000u | uint32_t(rnd(0, 0xFF)));
        const GpuDisplayInfo d = info();
        const int bx = d.display_x & 1023, by = d.display_y & 511;
        // The band is in halfwords: a 24-bit pixel takes one and a half, rounded up, so 320 pixels
        // need 480. Empty pictures still get a band of at least 8 by 1.
        const int bw = std::max(8, (3 * d.width + 1) / 2), bh = std::max(1, d.height);
        const GpuScanoutBand b = gpu_depth24_scanout_band();
        ASSERT_EQ(std::vector<int>({b.x, b.y, b.w, b.h}), std::vector<int>({bx, by, bw, bh})) << n;
        for (int k = 0; k < 40; ++k) {
            // Sizes sit on both sides of each threshold: three quarters of the band's width, 8
            // rows below to 16 above its height, and 256. Zero and negative sizes must be refused.
            const int ws[] = {bw * 3 / 4 - 1, bw * 3 / 4, bw, 256, 257, rnd(-1, 1), rnd(-2, 1100)};
            const int hs[] = {bh - 9, bh - 8, bh, bh + 16, bh + 17, 256, 257, rnd(-1, 1), rnd(-2, 600)};
            const int w = ws[rnd(0, 6)], h = hs[rnd(0, 8)];
            // A transfer at bx - w ends exactly where the band begins and does not overlap; one
            // column further right it does. The other edges are probed in the same way.
            const int xs[] = {bx - w, bx - w + 1, bx + bw - 1, bx + bw, rnd(0, 1023)};
            const int ys[] = {by - h, by - h + 1, by + bh - 1, by + bh, rnd(0, 511)};
            // Adding a whole VRAM width or height must change nothing, as the position is masked
            // before the test.
            const int x = xs[rnd(0, 4)] + 1024 * rnd(0, 1), y = ys[rnd(0, 4)] + 512 * rnd(0, 1);
            const int tx = x & 1023, ty = y & 511;
            bool want = false;
            // A transfer of at most 256 in both directions is never a frame upload, even when it
            // covers the whole band.
            if (w > 0 && h > 0 && (w > 256 || h > 256)) {
                const bool overlaps = tx < bx + bw && tx + w > bx && ty < by + bh && ty + h > by;
                const bool frame_sized = h >= bh - 8 && h <= bh + 16 && w >= 3 * bw / 4;
                // A transfer of another shape still counts if its area is at least half the
                // band's. Against 480x240, one of 300x240 is too narrow for the frame-size rule
                // but passes here with 144000 against 115200.
                want = overlaps && (frame_sized || 2 * int64_t(w) * h >= int64_t(bw) * bh);
            }
            (want ? frames : others)++;
            ASSERT_EQ(gpu_depth24_is_frame_upload(x, y, w, h), want ? 1 : 0)
                << "band " << bx << "," << by << " " << bw << "x" << bh << " transfer " << x << "," << y << " "
                << w << "x" << h;
        }
    }
    EXPECT_GT(frames, 1000);
    EXPECT_GT(others, 1000);
}

}  // namespace
