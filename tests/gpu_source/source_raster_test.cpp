// The source-faithful drawing path against an independent Python model of the
// console's rules, and the console behaviours where it differs from the fast
// renderer, each shown by a small GP0 stream.
#include "tests/gpu_source/source_fixture.h"
#include "tests/support/gp0_scene.h"
#include "runtime/gpu/gpu_diagnostics.h"
#include "runtime/hw/input_route_raster.h"
#include "runtime/hw/interrupts.h"
#include "runtime/gpu/gpu_regs.h"
#include "runtime/gpu/gpu_sw.h"
#include "runtime/gpu/gpu_vram_dirty.h"
#include "tests/support/halts.h"

#include <random>

namespace {

constexpr uint32_t kDither = 1u << 9;
constexpr uint32_t kFlipX = 1u << 12;
constexpr uint32_t kFlipY = 1u << 13;

std::vector<uint32_t> area_all() { return {0xE3000000, 0xE4000000 | (511u << 10) | 1023u, 0xE5000000}; }

std::vector<uint32_t> operator+(std::vector<uint32_t> a, const std::vector<uint32_t>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// 4-bit texture at page x 640 (texel (u, v) = (u + 2v) & 15) with a 16-entry
// palette at (0, 480) holding colours that are not multiples of 8.
std::vector<uint32_t> texture_setup()
{
    std::vector<uint16_t> tex(4 * 32, 0);
    for (int v = 0; v < 32; ++v)
        for (int u = 0; u < 16; ++u) tex[size_t(v * 4 + u / 4)] |= uint16_t(((u + 2 * v) & 15) << ((u & 3) * 4));
    std::vector<uint16_t> clut(16);
    for (int i = 0; i < 16; ++i) clut[size_t(i)] = uint16_t(i == 0 ? 0 : ((i * 2) | ((31 - i) << 5) | ((i + 7) << 10) | (i == 5 ? 0x8000 : 0)));
    return SourcePath::upload(640, 0, 4, 32, tex) + SourcePath::upload(0, 480, 16, 1, clut);
}

// 256 distinct opaque colours.
std::vector<uint16_t> palette256()
{
    std::vector<uint16_t> pal(256);
    for (int i = 0; i < 256; ++i) pal[size_t(i)] = uint16_t(((i * 37) & 0x7FFF) | 1);
    return pal;
}

int valid_lines()
{
    uint8_t wire[kSourceTextureWireBytes];
    sw_source_texture_snapshot_write(wire);
    int n = 0;
    for (int i = 0; i < 256; ++i) n += wire[i * 16 + 12];
    return n;
}

constexpr uint32_t kPage4 = 10;                       // x 640, 4-bit
constexpr uint32_t kClutWord = (480u << 6) | 0;       // palette at (0, 480)

TEST_F(SourcePath, StreamsMatchTheModel)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> words;
    };
    const std::vector<uint32_t> bg = {0x02402010, xy(0, 0), xy(512, 256)};
    const Case cases[] = {
        {"gouraud, dithered, wrapping",
         {0xE1000000 | kDither, 0x30FF0813, xy(10, 10), 0x0000FF21, xy(90, 30), 0x00FF0000 | 0x7, xy(30, 80),
          0x3000FFFF, xy(200, 5), 0x00FFFF00, xy(140, 60), 0x0000FFFF, xy(260, 70)}},
        {"flat triangles never dithered, semi-transparent one blended",
         {0xE1000000 | kDither | (1u << 5), 0x20133759, xy(5, 100), xy(100, 110), xy(40, 180), 0x22F0F0F0, xy(20, 120),
          xy(120, 130), xy(60, 200)}},
        {"flat triangle 2048 columns left of its wrapped columns keeps its colour",
         {0xE5000400, 0x200F0F0F, xy(-1024, 300), xy(-900, 300), xy(-1024, 360)}},
        {"textured quad, modulated and dithered; raw triangle; 15-bit texture",
         texture_setup() +
             std::vector<uint32_t>{0xE1000000 | kDither, 0x3C605040, xy(300, 10), (kClutWord << 16) | 0x0000, 0x00A0B0C0,
                                   xy(360, 14), (kPage4 << 16) | 0x000F, 0x00FFFFFF, xy(296, 70), 0x1F00,
                                   0x00102030, xy(365, 75), 0x1F0F, 0x25000000, xy(400, 10), (kClutWord << 16) | 0x0203,
                                   xy(460, 20), (kPage4 << 16) | 0x0A0E, xy(420, 60), 0x1C01,
                                   // 15-bit page x 640: reads the texture words as colours.
                                   0x24808080, xy(300, 100), 0, xy(340, 100), ((kPage4 | (2u << 7)) << 16) | 0x0003,
                                   xy(300, 130), 0x1F00}},
        {"8-bit texture with a 256-colour palette; texture page in the lower half",
         texture_setup() + SourcePath::upload(0, 490, 256, 1, palette256()) +
             std::vector<uint32_t>{0x25000000, xy(300, 150), ((490u << 6) << 16) | 0x0000, xy(360, 160),
                                   ((kPage4 | (1u << 7)) << 16) | 0x0007, xy(320, 200), 0x1F03,
                                   0x80000000, xy(640, 0), xy(640, 256), xy(4, 32), 0x25000000, xy(400, 150),
                                   (kClutWord << 16) | 0x0000, xy(460, 160), ((kPage4 | 16u) << 16) | 0x000F,
                                   xy(420, 200), 0x1F00}},
        {"lines: flat and shaded, every direction, ties, polyline",
         {0xE1000000 | kDither, 0x40113355, xy(10, 300), xy(60, 320), 0x40117755, xy(60, 300), xy(10, 325),
          0x40FFFFFF, xy(100, 300), xy(101, 340), 0x40808080, xy(120, 340), xy(119, 300), 0x40C0C0C0, xy(140, 300),
          xy(144, 302), 0x40C0C0C0, xy(150, 302), xy(146, 300), 0x400A0B0C, xy(160, 310), xy(160, 310),
          0x500000FF, xy(200, 300), 0x00FF00, xy(260, 350), 0x50FF0000, xy(300, 350), 0x0000FF, xy(270, 310),
          0x4800FF80, xy(320, 300), xy(350, 330), xy(380, 300), 0x55555555, 0x42FFFFFF, xy(10, 360), xy(90, 380),
          0x5FC08040, xy(400, 300), 0x00FF00, xy(440, 320), 0x0000FF, xy(470, 300), 0x55555555,
          // Shaded: one point (its first colour), one step left, straight up.
          0x50102030, xy(500, 300), 0x00C0B0A0, xy(500, 300), 0x40FFFFFF, xy(511, 300), xy(510, 300), 0x500000FF,
          xy(520, 350), 0x0000FF00, xy(520, 301), 0x50000000, xy(530, 511), 0x00FFFFFF, xy(530, 0)}},
        {"rectangles: flips, raw and modulated sprites, flat rectangle not dithered",
         texture_setup() +
             std::vector<uint32_t>{0xE1000000 | kDither | kPage4 | kFlipX, 0x7C808080, xy(10, 400),
                                   (kClutWord << 16) | 0x0004, 0xE1000000 | kPage4 | kFlipX | kFlipY, 0x64605040,
                                   xy(40, 400), (kClutWord << 16) | 0x1203, xy(20, 12), 0xE1000000 | kPage4,
                                   0x75000000, xy(70, 400), (kClutWord << 16) | 0x0101, 0xE1000000 | kDither,
                                   0x60123456, xy(100, 400), xy(30, 10), 0x68FFFFFF, xy(140, 400), 0x70010203,
                                   xy(150, 400),
                                   // Texture window: mask 8 texels, offset 8, in u.
                                   0xE1000000 | kPage4, 0xE2000000 | (1u << 10) | 1u, 0x7D808080, xy(170, 400),
                                   (kClutWord << 16) | 0x0000, 0xE2000000}},
        {"a quad whose first half draws over its palette: the second half keeps the cached one",
         texture_setup() + std::vector<uint32_t>{0x2C604020, xy(0, 470), (kClutWord << 16) | 0x0000, xy(40, 470),
                                                  (kPage4 << 16) | 0x000F, xy(0, 490), 0x1300, xy(40, 490), 0x130F}},
        {"copies in 128-pixel chunks, of all 512 rows, fill",
         SourcePath::upload(0, 490, 256, 1, palette256()) + std::vector<uint32_t>{0x80000000, xy(0, 490), xy(64, 490), xy(256, 1),
         0x80000000, xy(0, 0), xy(64, 0), xy(256, 4), 0x02FF0000, xy(35, 450), xy(20, 3), 0x80000000, xy(0, 10),
          xy(300, 200), xy(0, 2),
          // All 512 rows 40 down: row 0, written last, holds what row 32 held.
          0xA0000000, xy(0, 32), xy(2, 1), 0x55554444, 0x80000000, xy(0, 0), xy(0, 40), xy(2, 0),
          // 1024 columns onto their own row: the wrapped part reads columns
          // already written, and column 0 ends up with what column 124 held.
          0xA0000000, xy(0, 480), xy(2, 1), 0x11111234, 0xA0000000, xy(124, 480), xy(2, 1), 0x22224321, 0x80000000,
          xy(0, 480), xy(300, 480), xy(0, 1)}},
        {"the shared scene", gp0_scene::words()},
    };
    gp0(area_all() + bg);
    std::vector<std::vector<uint32_t>> streams;
    for (const Case& c : cases) streams.push_back(c.words);
    const auto pictures = model_pictures(streams);
    ASSERT_EQ(pictures.size(), streams.size());
    for (size_t i = 0; i < streams.size(); ++i) {
        SetUp();
        gp0(area_all() + bg + streams[i]);
        EXPECT_EQ(differences(pictures[i]), "") << cases[i].name;
    }
}

// A random stream of the commands the path draws, with the drawing state
// changed between them, over VRAM of random words (textures and palettes
// everywhere, so a wrong page, palette or coordinate shows).
std::vector<std::vector<uint32_t>> random_commands(std::mt19937& rng)
{
    auto pick = [&](int lo, int hi) { return int(std::uniform_int_distribution<int>(lo, hi)(rng)); };
    auto word = [&] { return uint32_t(rng()); };
    auto colour = [&] { return word() & 0xFFFFFF; };
    int cx = 0, cy = 0, last_x = 0, last_y = 0;
    auto vertex = [&] {
        // Mostly near the command's centre, now and then on the last vertex's
        // column or row; some with bit 10 set (negative in 11 bits) or stray
        // bits above bit 10.
        int x = cx + pick(-14, 14), y = cy + pick(-14, 14);
        if (pick(0, 5) == 0) x = last_x;
        if (pick(0, 5) == 0) y = last_y;
        last_x = x, last_y = y;
        uint32_t w = SourcePath::xy(x, y) & 0x07FF07FF;
        if (pick(0, 15) == 0) w |= 0xF800F800u & word();
        return w;
    };
    auto attribute = [&] {  // page x, y, semi mode and depth, with stray high bits now and then
        uint32_t a = uint32_t(pick(0, 15)) | uint32_t(pick(0, 1)) << 4 | uint32_t(pick(0, 3)) << 5 |
                     uint32_t(pick(0, 3)) << 7;
        if (pick(0, 7) == 0) a |= word() & 0xFE00;
        return a;
    };
    std::vector<std::vector<uint32_t>> commands = {area_all()};
    for (int n = 0; n < 120; ++n) {
        commands.emplace_back();
        std::vector<uint32_t>& out = commands.back();
        cx = pick(-20, 980), cy = pick(-20, 530);
        const int kind = pick(0, 19);
        if (kind < 8) {
            // Every polygon form: flat or shaded, textured or not, raw, semi, three or four vertices.
            const uint32_t op = 0x20 | uint32_t(pick(0, 31));
            const bool gouraud = op & 0x10, quad = op & 8, textured = op & 4;
            out.push_back(op << 24 | colour());
            for (int k = 0; k < (quad ? 4 : 3); ++k) {
                if (gouraud && k > 0) out.push_back(colour());
                out.push_back(vertex());
                if (textured) {
                    const uint32_t high = k == 0 ? word() & 0x7FFF : k == 1 ? attribute() : word() & 0xFFFF;
                    out.push_back(high << 16 | (word() & 0xFFFF));
                }
            }
        } else if (kind < 11) {
            const uint32_t op = 0x60 | uint32_t(pick(0, 31));
            out.push_back(op << 24 | colour());
            out.push_back(vertex());
            if (op & 4) out.push_back(word());
            if (((op >> 3) & 3) == 0) out.push_back(SourcePath::xy(pick(0, 20), pick(0, 20)));
        } else if (kind < 13) {
            // A line, or a polyline of two to four vertices.
            const bool shaded = pick(0, 1), poly = pick(0, 3) == 0;
            const int n = poly ? pick(2, 4) : 2;
            out.push_back(uint32_t(shaded ? 0x50 : 0x40) << 24 | uint32_t(poly ? 8 : 0) << 24 | uint32_t(pick(0, 7)) << 24 | colour());
            for (int k = 0; k < n; ++k) {
                if (shaded && k > 0) out.push_back(colour());
                out.push_back(vertex());
            }
            if (poly) out.push_back(0x55555555);
        } else if (kind == 13) {
            out.push_back(0xE1000000 | (word() & 0x363F));
        } else if (kind == 14) {
            out.push_back(0xE2000000 | (pick(0, 2) ? word() & 0xFFFFF : 0));
        } else if (kind == 15) {
            const int left = pick(0, 400), top = pick(0, 300);
            out.push_back(0xE3000000 | uint32_t(top) << 10 | uint32_t(left));
            out.push_back(0xE4000000 | uint32_t(pick(top, 511)) << 10 | uint32_t(pick(left, 1023)));
        } else if (kind == 16) {
            out.push_back(0xE5000000 | (uint32_t(pick(-60, 60)) & 0x7FF) << 11 | (uint32_t(pick(-60, 60)) & 0x7FF));
        } else if (kind == 17) {
            out.push_back(0xE6000000 | uint32_t(pick(0, 3)));
        } else if (kind == 18) {
            const int which = pick(0, 3);
            if (which == 0)
                out.insert(out.end(), {0x02000000 | colour(), word() & 0x01FF03FF, SourcePath::xy(pick(0, 3) ? pick(1, 60) : 0, pick(0, 8))});
            if (which == 1)
                // A width of 0 copies 1024 columns, a height of 0 all 512 rows.
                out.insert(out.end(), {0x80000000, word() & 0x01FF03FF, word() & 0x01FF03FF,
                                       pick(0, 5) ? SourcePath::xy(pick(1, 200), pick(1, 3))
                                                  : pick(0, 1) ? SourcePath::xy(0, 1) : SourcePath::xy(pick(1, 4), 0)});
            if (which == 2) out.push_back(0x01000000);
            if (which == 3) out.insert(out.end(), {0xA0000000, word() & 0x01FF03FF, SourcePath::xy(2, 2), word(), word()});
        } else {
            // A quad or sprite drawn again after a copy, an upload or a page
            // change onto what it reads: stale cache lines would show.
            const uint32_t tex = word() & 0x00FF00FF;
            const uint32_t page = attribute();
            const uint32_t sprite[] = {0xE1000000 | page, 0x7C808080, SourcePath::xy(cx, cy), tex | (word() & 0x7FFF0000)};
            out.insert(out.end(), sprite, sprite + 4);
            const uint32_t tx = (page & 15) * 64, ty = (page & 16) ? 256 : 0;
            // A fill there instead leaves the cached lines stale.
            if (pick(0, 1))
                out.insert(out.end(), {0x80000000, word() & 0x01FF03FF, SourcePath::xy(int(tx + (tex & 255) / 4), int(ty + (tex >> 16))),
                                       SourcePath::xy(16, 16)});
            else
                out.insert(out.end(), {0x02000000 | colour(), SourcePath::xy(int(tx + (tex & 255) / 4), int(ty + (tex >> 16))),
                                       SourcePath::xy(32, 16)});
            out.insert(out.end(), sprite, sprite + 4);
        }
    }
    return commands;
}

std::vector<uint32_t> joined(const std::vector<std::vector<uint32_t>>& commands, size_t count = SIZE_MAX)
{
    std::vector<uint32_t> out;
    for (size_t i = 0; i < commands.size() && i < count; ++i) out.insert(out.end(), commands[i].begin(), commands[i].end());
    return out;
}

TEST_F(SourcePath, RandomStreamsMatchTheModel)
{
    std::mt19937 rng(20261218);
    std::vector<uint16_t> start(1024 * 512);
    // One word in four 0: transparent texels and palette entries come up often.
    for (uint16_t& p : start) p = (rng() & 3) ? uint16_t(rng()) : 0;
    auto load_start = [&] {
        SetUp();
        std::copy(start.begin(), start.end(), gpu_get_vram());
    };
    std::vector<std::vector<std::vector<uint32_t>>> packets;
    std::vector<std::vector<uint32_t>> streams;
    for (int i = 0; i < 10; ++i) {
        // A no-op word after each packet: the model lists the rows written since the last.
        packets.push_back(random_commands(rng));
        for (auto& p : packets.back()) p.push_back(0);
        streams.push_back(joined(packets.back()));
    }
    load_start();
    std::vector<std::vector<uint32_t>> fetches;
    std::vector<std::vector<std::string>> rows;
    const auto pictures = model_pictures(streams, &fetches, &rows);
    ASSERT_EQ(pictures.size(), streams.size());
    for (size_t i = 0; i < streams.size(); ++i) {
        load_start();
        // The words each triangle and rectangle fetched, as the model's
        // drawing sink receives them.
        static std::vector<uint32_t> fetched;
        fetched.clear();
        source_gpu_runtime_set_dispatch_sink([](int32_t kind, int32_t words, const uint32_t* data) {
            const int32_t n = gpu_source_dispatch(kind, words, data);
            const uint32_t op = data[0] >> 24;
            if (kind != source_dispatch::DATA_WORD && op >= 0x20 && op < 0x80 && (op < 0x40 || op >= 0x60))
                fetched.push_back(uint32_t(n));
            return n;
        });
        gpu_vram_dirty_set_tracking(1);
        std::vector<std::string> marked;
        for (const auto& p : packets[i]) {
            gpu_vram_dirty_clear();
            gp0_packet(p);
            std::string line;
            for (uint32_t row = 0; row < 512; ++row)
                if ((gpu_vram_dirty_mask()[row >> 6] >> (row & 63)) & 1) line += (line.empty() ? "" : " ") + std::to_string(row);
            marked.push_back(line);
        }
        gpu_vram_dirty_set_tracking(0);
        EXPECT_EQ(marked, rows[i]) << "stream " << i;
        EXPECT_EQ(differences(pictures[i]), "") << "stream " << i;
        EXPECT_EQ(fetched, fetches[i]) << "stream " << i;
    }
}

TEST_F(SourcePath, GouraudKeepsEightBitsAndDithersOnlyWhenAsked)
{
    // A 64-pixel red ramp from 0 to 63: at 8 bits a channel the 5-bit result
    // steps every 8 pixels from the first; cut to 5 bits first it would stay 0
    // to x = 8 and then jump by whole steps only at vertex-colour multiples.
    gp0(area_all() + std::vector<uint32_t>{0x30000000, xy(0, 0), 0x0000003F, xy(64, 0), 0x00000000, xy(0, 4)});
    EXPECT_EQ(px(7, 0) & 31, 0);
    EXPECT_EQ(px(8, 0) & 31, 1);
    EXPECT_EQ(px(41, 0) & 31, 5);
    // With dither the same ramp differs from the undithered row by the pattern.
    gp0({0xE1000000 | kDither, 0x30000000, xy(0, 8), 0x0000003F, xy(64, 8), 0x00000000, xy(0, 12)});
    int changed = 0;
    for (int x = 0; x < 48; ++x) changed += (px(x, 8) & 31) != (px(x, 0) & 31);
    EXPECT_GT(changed, 8);
}

TEST_F(SourcePath, ModulationTakesTheTexelTimesEightBitColourOverOneTwentyEight)
{
    // 15-bit texel (red 31, green 10, blue 1) modulated by (200, 64, 255).
    gp0(area_all() + upload(640, 0, 2, 1, {uint16_t(31 | (10 << 5) | (1 << 10)), 0}) +
        std::vector<uint32_t>{0x2CFF40C8, xy(0, 20), 0, xy(8, 20), ((kPage4 | (2u << 7)) << 16), xy(0, 28), 0,
                              xy(8, 28), 0});
    const uint16_t p = px(2, 22);
    EXPECT_EQ(p & 31, std::min(31, (31 * 200) >> 7));
    EXPECT_EQ((p >> 5) & 31, (10 * 64) >> 7);
    EXPECT_EQ((p >> 10) & 31, (1 * 255) >> 7);
}

TEST_F(SourcePath, PolygonTextureCoordinatesRoundAcrossAOneTexelRamp)
{
    // 15-bit texels: column 0 red, column 1 blue. U runs 0 to 1 across 64 pixels.
    gp0(area_all() + upload(640, 0, 2, 1, {0x001F, 0x7C00}) +
        std::vector<uint32_t>{0x2D000000, xy(0, 40), 0, xy(64, 40), ((kPage4 | (2u << 7)) << 16) | 1, xy(0, 44), 0,
                              xy(64, 44), 1});
    EXPECT_EQ(px(20, 41), 0x001F);
    EXPECT_EQ(px(40, 41), 0x7C00);  // truncated coordinates would still read column 0 here
}

TEST_F(SourcePath, LineTiesRoundXTowardTheStartAndYAwayFromIt)
{
    // dx 4, dy 2: K = 4; step 1 lands on a y tie (offset 0.5 rounds up), step 2
    // on whole values; x never ties. Then dx 1, dy 2: an x tie at step 1.
    gp0(area_all() + std::vector<uint32_t>{0x40FFFFFF, xy(10, 10), xy(14, 12), 0x40FFFFFF, xy(20, 10), xy(21, 12)});
    EXPECT_NE(px(11, 11), 0);
    EXPECT_EQ(px(11, 10), 0);
    EXPECT_NE(px(20, 11), 0);  // x offset 0.5 rounds toward the start
    EXPECT_EQ(px(21, 11), 0);
}

// A 4-bit textured sprite through the test palette, at (x, 200).
std::vector<uint32_t> palette_sprite_at(int x)
{
    return {0xE1000000 | kPage4, 0x75000000, gp0_scene::xy(x, 200), (kClutWord << 16) | 0x0001};
}

TEST_F(SourcePath, PaletteCacheSurvivesAFillUntilGp0ClearCache)
{
    gp0(area_all() + texture_setup());
    const auto at = palette_sprite_at;
    gp0(at(0));
    const uint16_t first = px(0, 200);
    ASSERT_NE(first, 0);
    // Overwrite the palette row; the cached palette keeps drawing.
    gp0({0x02F8F8F8, xy(0, 480), xy(16, 1)});
    gp0(at(20));
    EXPECT_EQ(px(20, 200), first);
    // A texture-page change flushes texel lines only.
    gp0({0xE1000000 | (kPage4 + 1), 0xE1000000 | kPage4});
    gp0(at(40));
    EXPECT_EQ(px(40, 200), first);
    gp0({0x01000000});
    gp0(at(60));
    EXPECT_EQ(px(60, 200), 0x7FFF);
}

TEST_F(SourcePath, GpuSectionCarriesTheCachedPalette)
{
    gp0(area_all() + texture_setup());
    const auto at = palette_sprite_at;
    gp0(at(0));
    const uint16_t first = px(0, 200);
    gp0({0x02F8F8F8, xy(0, 480), xy(16, 1)});  // the palette row now white in VRAM only
    std::vector<uint8_t> section(gpu_snapshot_bytes());
    ASSERT_EQ(section.size(), 296u + kSourceTextureWireBytes + source_gpu_runtime_snapshot_bytes());
    ASSERT_EQ(source_gpu_runtime_snapshot_bytes(), 552u);
    gpu_snapshot_write(section.data());
    gp0({0x01000000});  // flush: the next draw would load the white palette
    ASSERT_EQ(gpu_snapshot_read(section.data(), uint32_t(section.size())), 1);
    gp0(at(20));
    EXPECT_EQ(px(20, 200), first);

    // An image from before the cache joined the section: the register block
    // alone loads, with the cache flushed.
    ASSERT_EQ(gpu_snapshot_length_accepted(296), 1);
    std::vector<uint8_t> old_image(section.size(), 0xFF);  // nothing valid follows the block
    std::copy_n(section.begin(), 296, old_image.begin());
    ASSERT_EQ(gpu_snapshot_read(old_image.data(), 296), 1);
    gp0(at(40));
    EXPECT_EQ(px(40, 200), 0x7FFF);
    EXPECT_EQ(gpu_snapshot_length_accepted(300), 0);
}

// With the queue model on as well, the queue block sits between the register
// block and the model's block: each tail block is found at its own offset, and
// a damaged one refuses the whole section.
TEST_F(SourcePath, GpuSectionWithTheQueueBlockKeepsEachTailBlockInPlace)
{
    gp0(area_all() + texture_setup());
    const auto at = palette_sprite_at;
    gp0(at(0));
    const uint16_t first = px(0, 200);
    gp0({0x02F8F8F8, xy(0, 480), xy(16, 1)});
    source_gpu_queue_enabled = 1;
    source_gpu_config = 1;
    const uint32_t model = source_gpu_runtime_snapshot_bytes();
    std::vector<uint8_t> section(gpu_snapshot_bytes());
    ASSERT_EQ(section.size(), 296u + 236u + model + kSourceTextureWireBytes);
    gpu_snapshot_write(section.data());
    ASSERT_EQ(gpu_snapshot_validate(section.data(), uint32_t(section.size())), 1);
    EXPECT_EQ(section[296 + 4], 0x21) << "the configuration word says the reference model runs";
    const struct {
        const char* what;
        uint32_t offset, bytes;
    } damage[] = {
        {"queue block magic", 296, 4},
        {"model block tag", 296 + 236, 4},
        {"texture block", 296 + 236 + model, kSourceTextureWireBytes},
    };
    for (const auto& d : damage) {
        std::vector<uint8_t> bad = section;
        std::fill_n(bad.begin() + d.offset, d.bytes, uint8_t(0xFF));
        EXPECT_EQ(gpu_snapshot_validate(bad.data(), uint32_t(bad.size())), 0) << d.what;
        EXPECT_EQ(gpu_snapshot_read(bad.data(), uint32_t(bad.size())), 0) << d.what;
    }
    gp0({0x01000000});
    ASSERT_EQ(gpu_snapshot_read(section.data(), uint32_t(section.size())), 1);
    gp0(at(20));
    EXPECT_EQ(px(20, 200), first);
}

// Under the raster comparison clock an image from before the cache joined the
// section is the register block and the clock's block; it loads with the cache
// flushed.
TEST_F(SourcePath, GpuSectionWithoutTheCacheUnderTheRasterClock)
{
    struct RasterClock {
        RasterClock()
        {
            setenv("PSX_INPUT_ROUTE_FIELD_MODEL", "calderine-2.2.2-ntsc-raster", 1);
            setenv("PSX_INPUT_ROUTE_FILE", "route.bin", 1);
            testing::internal::CaptureStderr();
            interrupts_init();
            testing::internal::GetCapturedStderr();
        }
        ~RasterClock()
        {
            unsetenv("PSX_INPUT_ROUTE_FIELD_MODEL");
            unsetenv("PSX_INPUT_ROUTE_FILE");
            interrupts_init();
        }
    } clock;
    ASSERT_EQ(interrupts_source_snapshot_bytes(), 92u);
    gp0(area_all() + texture_setup());
    const auto at = palette_sprite_at;
    gp0(at(0));
    gp0({0x02F8F8F8, xy(0, 480), xy(16, 1)});  // the palette row now white in VRAM only
    std::vector<uint8_t> section(gpu_snapshot_bytes());
    ASSERT_EQ(section.size(), 296u + source_gpu_runtime_snapshot_bytes() + kSourceTextureWireBytes + 92u);
    gpu_snapshot_write(section.data());
    std::vector<uint8_t> old_image(section.begin(), section.begin() + 296);
    old_image.insert(old_image.end(), section.end() - 92, section.end());
    EXPECT_EQ(gpu_snapshot_length_accepted(296), 0);
    ASSERT_EQ(gpu_snapshot_length_accepted(296 + 92), 1);
    ASSERT_EQ(gpu_snapshot_read(old_image.data(), uint32_t(old_image.size())), 1);
    gp0(at(40));
    EXPECT_EQ(px(40, 200), 0x7FFF);
}

// A register block with a field out of its range, or a collector state its
// counters contradict, is refused before anything is loaded.
TEST_F(SourcePath, GpuSectionRefusesOutOfRangeRegisters)
{
    std::vector<uint8_t> image(gpu_snapshot_bytes());
    gpu_snapshot_write(image.data());
    ASSERT_EQ(gpu_snapshot_validate(image.data(), uint32_t(image.size())), 1);
    struct Field {
        uint32_t offset, bytes, value;
    };
    const struct {
        const char* what;
        std::vector<Field> fields;
    } cases[] = {
        {"texture window", {{28, 4, 0x100000}}},
        {"draw area bottom", {{60, 4, 1024}}},
        {"draw offset x", {{64, 4, 1024}}},
        {"draw offset x below", {{64, 4, uint32_t(-1025)}}},
        {"display area y", {{116, 4, 512}}},
        {"horizontal range start", {{120, 4, 4096}}},
        {"polyline y", {{230, 4, 2048}}},
        {"polyline y below", {{230, 4, uint32_t(-2049)}}},
        {"polyline blend", {{236, 4, 2}}},
        {"upload x", {{244, 2, 1024}}},
        {"upload y", {{246, 2, 512}}},
        {"read-back x", {{264, 2, 1024}}},
        {"collecting nothing", {{140, 4, 1}}},
        {"upload past its width", {{140, 4, 2}, {248, 2, 4}, {250, 2, 4}, {252, 2, 4}, {256, 4, 1}}},
        {"read-back past its width", {{260, 4, 1}, {268, 2, 4}, {270, 2, 4}, {272, 2, 4}}},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bad = image;
        for (const Field& f : c.fields)
            for (uint32_t i = 0; i < f.bytes; ++i) bad[f.offset + i] = uint8_t(f.value >> (8 * i));
        EXPECT_EQ(gpu_snapshot_validate(bad.data(), uint32_t(bad.size())), 0) << c.what;
    }
}

TEST_F(SourcePath, FetchCountsFollowTheTextureAndPaletteCaches)
{
    gp0(area_all() + texture_setup());
    // Variant-0 triangle over texels u 0..15 of rows 0..3: palette 16 words + lines.
    const uint32_t tri[] = {0x24808080, xy(0, 300), (kClutWord << 16) | 0x0000, xy(16, 300), (kPage4 << 16) | 0x000F,
                            xy(0, 304), 0x0300};
    const uint32_t first = uint32_t(gpu_source_dispatch(source_dispatch::COMMAND, 7, tri));
    EXPECT_GT(first, 16u);
    EXPECT_EQ(first % 4, 0u);
    // Same palette, same texels: nothing fetched at all.
    EXPECT_EQ(gpu_source_dispatch(source_dispatch::COMMAND, 7, tri), 0);
    // A page change of only the depth between 8-bit and 15-bit keeps the
    // texel lines; a change of the x base flushes them.
    uint32_t tri8[7];
    std::copy(tri, tri + 7, tri8);
    tri8[4] = ((kPage4 | (1u << 7)) << 16) | 0x000F;
    // The same palette word at 8 bits: its 256 entries are loaded.
    EXPECT_GE(gpu_source_dispatch(source_dispatch::COMMAND, 7, tri8), 256);
    const int lines = valid_lines();
    EXPECT_GT(lines, 0);
    sw_source_texture_control(SOURCE_TEX_POLYGON_PAGE, kPage4 | (2u << 7));
    EXPECT_EQ(valid_lines(), lines);
    sw_source_texture_control(SOURCE_TEX_POLYGON_PAGE, (kPage4 + 1) | (2u << 7));
    EXPECT_EQ(valid_lines(), 0);
}

TEST_F(SourcePath, QuadHalvesUseTheirOwnWordsAndShareThePalette)
{
    // Gouraud textured quad: the second half takes vertices 1-3 (words 4, 7,
    // 10), colours 3, 6, 9 and texture words 5, 8, 11, and loads no palette.
    gp0(area_all() + texture_setup());
    const uint32_t quad[12] = {0x3C808080, xy(0, 0), (kClutWord << 16), 0x00808080, xy(15, 0), (kPage4 << 16) | 15,
                               0x00808080, xy(0, 15), 0x0F00, 0x00808080, xy(15, 15), 0x0F0F};
    EXPECT_GT(gpu_source_dispatch(source_dispatch::QUAD_FIRST, 12, quad), 16);
    const int32_t second = gpu_source_dispatch(source_dispatch::QUAD_SECOND, 12, quad);
    EXPECT_EQ(second % 4, 0);
    EXPECT_LT(second, 16);
    EXPECT_NE(px(14, 14), 0);
    // A second half neither checks nor loads the palette: with the palette
    // cache cleared it fetches exactly the texel lines it fetches with the
    // palette still held.
    sw_source_texture_control(SOURCE_TEX_VRAM_WRITE, 0);
    const int32_t lines_only = gpu_source_dispatch(source_dispatch::QUAD_SECOND, 12, quad);
    EXPECT_GT(lines_only, 0);
    sw_source_texture_control(SOURCE_TEX_CLEAR_CACHE, 0);
    EXPECT_EQ(gpu_source_dispatch(source_dispatch::QUAD_SECOND, 12, quad), lines_only);
}

TEST_F(SourcePath, InterlacedDrawsLeaveTheDisplayedFieldsRowsAlone)
{
    // 480 lines interlaced, drawing to the displayed field not allowed: a
    // rectangle and a triangle fill only the rows of the other parity. The
    // displayed field alternates, and an odd display start row turns it over.
    gp1(0x08000024);
    int parities_seen = 0;
    for (int y0 : {0, 100, 200, 300}) {
        gp1(0x05000000 | (uint32_t(y0 / 200) << 10));
        // The second triangle's core vertex is its lowest: its rows are drawn upwards.
        gp0(area_all() + std::vector<uint32_t>{0x60FFFFFF, xy(0, y0), xy(8, 4), 0x20FFFFFF, xy(20, y0),
                                               xy(40, y0), xy(20, y0 + 20), 0x20FFFFFF, xy(50, y0 + 20),
                                               xy(70, y0), xy(50, y0)});
        SourceCommandState st;
        source_gpu_runtime_copy(nullptr, &st);
        ASSERT_TRUE(source_gpu::skips_field(st));
        const uint32_t parity = st.field_parity & 1;
        parities_seen |= 1 << parity;
        for (int y = y0; y < y0 + 4; ++y) {
            const bool drawn = uint32_t(y & 1) != parity;
            EXPECT_EQ(px(3, y) != 0, drawn) << "rectangle row " << y;
            EXPECT_EQ(px(22, y) != 0, drawn) << "triangle row " << y;
            EXPECT_EQ(px(52, y) != 0, drawn) << "upward triangle row " << y;
        }
        // A fill leaves the same rows alone (the field read after it). The
        // model's field decides, not the GPU's own: turn that one over first.
        gpu_vblank_tick();
        gp0({0x02FFFFFF, xy(64, y0), xy(16, 4)});
        source_gpu_runtime_copy(nullptr, &st);
        for (int y = y0; y < y0 + 4; ++y) EXPECT_EQ(px(70, y) != 0, uint32_t(y & 1) != (st.field_parity & 1)) << "fill row " << y;
    }
    EXPECT_EQ(parities_seen, 3);
    // Drawing to the displayed field allowed: every row.
    gp0(area_all() + std::vector<uint32_t>{0xE1000400, 0x60FFFFFF, xy(0, 400), xy(8, 4), 0x20FFFFFF, xy(20, 400),
                                           xy(40, 400), xy(20, 420)});
    for (int y = 400; y < 404; ++y) {
        EXPECT_NE(px(3, y), 0) << "rectangle row " << y;
        EXPECT_NE(px(22, y), 0) << "triangle row " << y;
    }
}

TEST_F(SourcePath, VertexWordsAreElevenBitsWithTheDrawOffset)
{
    // 0x07FF is -1 in 11 bits (not 2047); with offset 10 the corner lands at 9.
    gp0(area_all() + std::vector<uint32_t>{0xE5000000 | (10u << 11) | 10u, 0x200000F8, 0x07FF07FF, 0x07FF0014, 0x001407FF});
    EXPECT_NE(px(10, 10), 0);
    EXPECT_EQ(px(8, 8), 0);
}

TEST_F(SourcePath, TextureWireRoundTripsAndRefusesOutOfRangeFields)
{
    gp0(area_all() + texture_setup());
    gp0({0xE1000000 | kPage4, 0x75000000, xy(0, 0), (kClutWord << 16) | 0x0001});
    std::vector<uint8_t> wire(kSourceTextureWireBytes);
    ASSERT_EQ(sw_source_texture_snapshot_bytes(), int32_t(kSourceTextureWireBytes));
    ASSERT_EQ(sw_source_texture_snapshot_write(wire.data()), 1);
    sw_source_texture_control(SOURCE_TEX_POWER_ON, 0);
    ASSERT_EQ(sw_source_texture_snapshot_read(wire.data(), uint32_t(wire.size()), 1), 1);
    std::vector<uint8_t> again(kSourceTextureWireBytes);
    sw_source_texture_snapshot_write(again.data());
    EXPECT_EQ(again, wire);
    // Each field at the ends of its range and just past them (a line's tag
    // and valid flag checked in the last line too).
    struct Field {
        size_t offset;
        uint32_t value;
        bool accepted;
    };
    const Field fields[] = {
        {0, 0, true},          {0, 0x7FFFF, true},      {0, 0x80000, false},      {0, uint32_t(-1), false},
        {255 * 16, 0x80000, false}, {12, 0, true},       {12, 1, true},            {12, 2, false},
        {255 * 16 + 12, 2, false},  {4608, 0, true},     {4608, 0xFFFF, true},     {4608, 0x10000, false},
        {4608, uint32_t(-1), false}, {4612, 0, true},    {4612, 16, true},         {4612, 256, true},
        {4612, 1, false},      {4612, 17, false},       {4612, 257, false},       {4616, 0, true},
        {4616, 1, true},       {4616, 2, false},        {4620, 0x19F, true},      {4620, 0x20, false},
        {4620, 0x200, false},
    };
    for (const Field& f : fields) {
        std::vector<uint8_t> image = wire;
        for (int i = 0; i < 4; ++i) image[f.offset + size_t(i)] = uint8_t(f.value >> (8 * i));
        EXPECT_EQ(sw_source_texture_snapshot_read(image.data(), uint32_t(image.size()), 0), f.accepted ? 1 : 0)
            << f.offset << " " << f.value;
        // A refused image, or one only checked, changes nothing.
        EXPECT_EQ(sw_source_texture_snapshot_read(image.data(), uint32_t(image.size()), f.accepted ? 0 : 1), f.accepted ? 1 : 0);
        sw_source_texture_snapshot_write(again.data());
        EXPECT_EQ(again, wire) << f.offset << " " << f.value;
    }
    EXPECT_EQ(sw_source_texture_snapshot_read(wire.data(), uint32_t(wire.size()) - 1, 0), 0);
    EXPECT_EQ(sw_source_texture_snapshot_read(wire.data(), uint32_t(wire.size()) + 1, 0), 0);
    EXPECT_EQ(sw_source_texture_snapshot_read(nullptr, uint32_t(wire.size()), 0), 0);
    // A 16-entry load replaces entries 0-15 only: the rest keep what was there.
    std::vector<uint8_t> image = wire;
    for (size_t i = 16; i < 256; ++i) image[4096 + 2 * i] = 0xCD, image[4096 + 2 * i + 1] = 0x2B;
    std::fill_n(image.begin() + 4616, 4, uint8_t(0));
    ASSERT_EQ(sw_source_texture_snapshot_read(image.data(), uint32_t(image.size()), 1), 1);
    gp0({0x75000000, xy(0, 8), (kClutWord << 16) | 0x0001});
    sw_source_texture_snapshot_write(again.data());
    EXPECT_EQ(again[4616], 1);
    for (size_t i = 0; i < 256; ++i) {
        const uint16_t entry = uint16_t(again[4096 + 2 * i] | again[4096 + 2 * i + 1] << 8);
        EXPECT_EQ(entry, i < 16 ? px(int(i), 480) : 0x2BCD) << i;
    }
}

TEST_F(SourcePath, SharedSceneMatchesTheFastPathAwayFromItsGouraudTriangle)
{
    gp0(area_all() + gp0_scene::words());
    const std::vector<uint16_t> source(gpu_get_vram(), gpu_get_vram() + 1024 * 512);
    state_services_reset_defaults();
    gpu_init();
    gp0(area_all() + gp0_scene::words());
    int differing = 0;
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 1024; ++x) {
            const bool gouraud = x >= 100 && x < 133 && y >= 10 && y < 43;
            if (!gouraud && source[size_t(y * 1024 + x)] != px(x, y)) ++differing;
        }
    EXPECT_EQ(differing, 0);
}

TEST_F(SourcePath, ScaledRenderingHaltsAtTheFirstPolygon)
{
    EXPECT_EXIT(run_as_host([&] {
                    gr_set_scale(2);
                    gp0(area_all() + std::vector<uint32_t>{0x20FFFFFF, xy(0, 0), xy(8, 0), xy(0, 8)});
                }),
                ::testing::ExitedWithCode(1), "Source GPU triangle requires native software rendering without geometry enhancement");
    EXPECT_EXIT(run_as_host([&] {
                    gr_set_scale(2);
                    gp0(area_all() + std::vector<uint32_t>{0x60FFFFFF, xy(0, 0), xy(8, 8)});
                }),
                ::testing::ExitedWithCode(1), "Source GPU block requires native software rendering without enhancement");
}

}  // namespace

namespace {

// After a fill over cached texels, only the commands that write VRAM by
// other means (and a texture page change or GP0(01h)) make a sprite read the
// new texels; every other command leaves the cache, stale lines and all.
TEST_F(SourcePath, TextureCacheFlushesOnlyForCommandsThatWriteVram)
{
    const struct {
        const char* name;
        std::vector<std::vector<uint32_t>> commands;
        bool flushes;
    } cases[] = {
        {"texture window", {{0xE2000000}}, false},
        {"draw area and offset", {area_all()}, false},
        {"mask bits", {{0xE6000000}}, false},
        {"no-operation word", {{0x00000000}}, false},
        {"a fill elsewhere", {{0x02FF0000, xy(0, 300), xy(16, 2)}}, false},
        {"the same texture page", {{0xE1000000 | kPage4}}, false},
        {"a read-back", {{0xC0000000, xy(0, 300), xy(2, 1)}}, false},
        {"another texture page and back", {{0xE1000000 | (kPage4 + 1)}, {0xE1000000 | kPage4}}, true},
        {"clear cache", {{0x01000000}}, true},
        {"an upload elsewhere", {{0xA0000000, xy(0, 300), xy(2, 1), 0x00010001}}, true},
        {"a copy elsewhere", {{0x80000000, xy(0, 310), xy(0, 300), xy(2, 1)}}, true},
    };
    for (const auto& c : cases) {
        SetUp();
        gp0(area_all() + texture_setup());
        gp0_packet(palette_sprite_at(0));
        const uint16_t cached = px(0, 200);
        gp0_packet({0x02F8F8F8, xy(640, 0), xy(16, 8)});  // texel index 15 everywhere, behind the cache
        for (const auto& p : c.commands) gp0_packet(p);
        if (c.commands[0][0] == 0xC0000000) {
            psx_read_word(io::GPU_GP0);
            drain();
        }
        gp0_packet(palette_sprite_at(20));
        if (c.flushes) {
            EXPECT_NE(px(20, 200), cached) << c.name;
        } else {
            EXPECT_EQ(px(20, 200), cached) << c.name;
        }
    }
}

// The dispatch sink takes the four kinds only, and a packet of at least one
// word; the words of a command packet (up to 16) become the collector's
// command, and only drawing returns a fetch count.
TEST_F(SourcePath, DispatchTakesItsFourKindsAndCopiesTheCommand)
{
    gp0(area_all());
    const uint32_t tri[] = {0x20FFFFFF, xy(0, 0), xy(16, 0), xy(0, 16)};
    const std::vector<uint16_t> blank(gpu_get_vram(), gpu_get_vram() + 1024 * 512);
    const struct {
        int32_t kind, words;
    } refused[] = {{0, 4}, {-1, 4}, {5, 4}, {source_dispatch::COMMAND, 0}, {source_dispatch::QUAD_FIRST, -1}};
    for (const auto& c : refused) {
        EXPECT_EQ(gpu_source_dispatch(c.kind, c.words, tri), 0) << c.kind << " " << c.words;
        EXPECT_EQ(differences(blank), "") << c.kind << " " << c.words;
    }
    EXPECT_EQ(gpu_get_opcode_count(0x20), 0u);
    EXPECT_EQ(gpu_source_dispatch(source_dispatch::COMMAND, 4, tri), 0);
    EXPECT_NE(px(2, 2), 0);
    EXPECT_EQ(gpu_get_opcode_count(0x20), 1u);
    const uint32_t rect[] = {0x60FFFFFF, xy(40, 0), xy(4, 4)};
    EXPECT_EQ(gpu_source_dispatch(source_dispatch::COMMAND, 3, rect), 0);
    EXPECT_NE(px(41, 1), 0);
    EXPECT_EQ(gpu_get_opcode_count(0x60), 1u);

    // An upload's data words: one word a call, none for an empty packet.
    const uint32_t upload[] = {0xA0000000, xy(100, 0), xy(2, 2)};
    EXPECT_EQ(gpu_source_dispatch(source_dispatch::COMMAND, 3, upload), 0);
    const uint32_t data = 0x12345678;
    EXPECT_EQ(gpu_source_dispatch(source_dispatch::DATA_WORD, 0, &data), 0);
    EXPECT_EQ(px(100, 0), 0);
    EXPECT_EQ(gpu_source_dispatch(source_dispatch::DATA_WORD, 1, &data), 0);
    EXPECT_EQ(px(100, 0), 0x5678);
    EXPECT_EQ(px(101, 0), 0x1234);
    EXPECT_EQ(gpu_source_dispatch(source_dispatch::DATA_WORD, 1, &data), 0);

    // A long packet: its first 16 words, with the address of the packet.
    std::vector<uint32_t> long_packet(20, 0x55555555);
    long_packet[0] = 0xE1000000 | kPage4;
    gpu::r.gp0_next_source_addr = 0x80012340;
    EXPECT_EQ(gpu_source_dispatch(source_dispatch::COMMAND, 20, long_packet.data()), 0);
    EXPECT_EQ(gpu::r.gp0_words_collected, 16);
    EXPECT_EQ(gpu::r.gp0_words_needed, 16u);
    EXPECT_EQ(gpu::r.gp0_cmd_source_addr, 0x80012340u);
    EXPECT_EQ(gpu::r.gp0_cmd_buf[15], 0x55555555u);
    EXPECT_EQ(gpu::r.texpage_x, int32_t(kPage4));
}

}  // namespace

namespace {

// Either entry refuses to draw (0, no words fetched, VRAM untouched) while an
// enhancement is active: the scaled buffer, a wide target, precise vertices
// or perspective weights.
TEST_F(SourcePath, RasterisersRefuseWhileAnEnhancementIsActive)
{
    gp0(area_all() + texture_setup());
    const int32_t authority = sw_faithful_authority();
    sw_set_faithful_authority(0);  // it would keep precise vertices and weights from being set
    const int32_t x[3] = {0, 16, 0}, y[3] = {300, 300, 316};
    const uint32_t colours[3] = {0xFFFFFF, 0xFFFFFF, 0xFFFFFF};
    SourceTexture tex{{0, 0x000F, 0x0F00}, 0, uint16_t(kPage4), uint16_t(kClutWord), 0, 1};
    const uint32_t rect[] = {0x7C808080, xy(40, 300), (kClutWord << 16)};
    SourceBlock block{rect, kPage4, 0, 40, 300, 0, 0, 0, 1023, 511, 0};
    const struct {
        const char* name;
        void (*on)();
        void (*off)();
    } cases[] = {
        {"scaled", [] { gr_set_scale(2); }, [] { gr_set_scale(1); }},
        {"wide target", [] { sw_wide_configure(428, 0); sw_wide_set_target(0); }, [] { sw_wide_disable_target(); sw_wide_configure(0, 0); }},
        {"precise vertices", [] { sw_set_precise_triangle(1, 0, 0, 16, 0, 0, 16); }, [] { sw_set_precise_triangle(0, 0, 0, 0, 0, 0, 0); }},
        {"perspective weights", [] { sw_set_perspective_triangle(1, 1.0f, 1.0f, 1.0f); }, [] { sw_set_perspective_triangle(0, 0, 0, 0); }},
    };
    const std::vector<uint16_t> before(gpu_get_vram(), gpu_get_vram() + 1024 * 512);
    for (const auto& c : cases) {
        c.on();
        uint32_t fetched = 77;
        EXPECT_EQ(sw_draw_source_triangle(x, y, colours, 0, 0, 0, 0, &tex, &fetched), 0) << c.name;
        EXPECT_EQ(fetched, 0u) << c.name;
        fetched = 77;
        EXPECT_EQ(sw_draw_source_block(&block, &fetched), 0) << c.name;
        EXPECT_EQ(fetched, 0u) << c.name;
        EXPECT_EQ(differences(before), "") << c.name;
        c.off();
    }
    uint32_t fetched = 0;
    EXPECT_EQ(sw_draw_source_triangle(x, y, colours, 0, 0, 0, 0, &tex, &fetched), 1);
    EXPECT_GT(fetched, 16u);
    EXPECT_EQ(sw_draw_source_block(&block, &fetched), 1);
    EXPECT_NE(px(41, 301), 0);
    sw_set_faithful_authority(authority);
}

}  // namespace

namespace {

// Every cache control against its rules, each from the same state: all lines
// valid, a 16-entry palette held, control page 8-bit at x base 10.
TEST_F(SourcePath, TextureCacheControlsFollowTheirRules)
{
    constexpr uint32_t kBase = kPage4 | (1u << 7);
    std::vector<uint8_t> start(kSourceTextureWireBytes, 0);
    auto put = [](std::vector<uint8_t>& w, size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) w[at + size_t(i)] = uint8_t(v >> (8 * i));
    };
    for (int i = 0; i < 256; ++i) put(start, size_t(i) * 16, uint32_t(i) * 4), put(start, size_t(i) * 16 + 12, 1);
    for (int i = 0; i < 256; ++i) start[4096 + size_t(i) * 2] = uint8_t(i + 1);
    put(start, 4608, kClutWord), put(start, 4612, 16), put(start, 4616, 1), put(start, 4620, kBase);
    struct Case {
        int32_t op;
        uint32_t value;
        int32_t result;
        bool lines_kept, palette_kept, palette_zeroed;
        uint32_t page;
        uint32_t from = kBase;  // the control page before
    };
    const uint32_t other = kBase + 1, stray = 0xFE60;  // stray: bits outside the page fields
    const Case cases[] = {
        {SOURCE_TEX_POWER_ON, other, 0, false, false, true, 0},
        {SOURCE_TEX_CLEAR_CACHE, other | stray, int32_t(other), false, false, false, kBase},
        {SOURCE_TEX_VRAM_WRITE, other, int32_t(other), false, true, false, kBase},
        {7, other, int32_t(other), false, true, false, kBase},
        {SOURCE_TEX_GPU_RESET, other | stray, int32_t(other), false, false, false, other},
        {SOURCE_TEX_PAGE, kBase | stray, int32_t(kBase), true, true, false, kBase},
        {SOURCE_TEX_PAGE, other, int32_t(other), false, true, false, other},
        {SOURCE_TEX_PAGE, kPage4 | (2u << 7), int32_t(kPage4 | (2u << 7)), false, true, false, kPage4 | (2u << 7)},
        // A polygon's page: only the depth changing between palette-free and
        // 8-bit forms keeps the lines; to or from 4-bit, or another base, flushes.
        {SOURCE_TEX_POLYGON_PAGE, kBase, int32_t(kBase), true, true, false, kBase},
        {SOURCE_TEX_POLYGON_PAGE, kPage4 | (2u << 7) | stray, int32_t(kPage4 | (2u << 7)), true, true, false, kPage4 | (2u << 7)},
        {SOURCE_TEX_POLYGON_PAGE, kPage4 | (3u << 7), int32_t(kPage4 | (3u << 7)), true, true, false, kPage4 | (3u << 7)},
        {SOURCE_TEX_POLYGON_PAGE, kPage4, int32_t(kPage4), false, true, false, kPage4},
        {SOURCE_TEX_POLYGON_PAGE, (kPage4 + 16) | (1u << 7), int32_t((kPage4 + 16) | (1u << 7)), false, true, false,
         (kPage4 + 16) | (1u << 7)},
        {SOURCE_TEX_POLYGON_PAGE, kPage4, int32_t(kPage4), true, true, false, kPage4, kPage4},
        {SOURCE_TEX_POLYGON_PAGE, kPage4 | (2u << 7), int32_t(kPage4 | (2u << 7)), false, true, false, kPage4 | (2u << 7), kPage4},
    };
    for (const Case& c : cases) {
        put(start, 4620, c.from);
        ASSERT_EQ(sw_source_texture_snapshot_read(start.data(), uint32_t(start.size()), 1), 1);
        const std::string name = std::to_string(c.op) + " " + std::to_string(c.value);
        EXPECT_EQ(sw_source_texture_control(c.op, c.value), c.result) << name;
        std::vector<uint8_t> w(kSourceTextureWireBytes);
        sw_source_texture_snapshot_write(w.data());
        int valid = 0;
        for (int i = 0; i < 256; ++i) valid += w[size_t(i) * 16 + 12];
        EXPECT_EQ(valid, c.lines_kept ? 256 : 0) << name;
        EXPECT_EQ(w[4616], c.palette_kept ? 1 : 0) << name;
        EXPECT_EQ(w[4096], c.palette_zeroed ? 0 : 1) << name;
        EXPECT_EQ(w[4096 + 254 * 2], c.palette_zeroed ? 0 : 255) << name;
        EXPECT_EQ(uint32_t(w[4620] | w[4621] << 8), c.page) << name;
    }
}

}  // namespace

namespace {

// A triangle wider than 1023 or taller than 511, or of no area, draws nothing
// but still reports the palette it loaded; neither does a longer line, and a
// line stops at the draw area; a pixel outside VRAM's words is not written,
// and rows wrap at 512.
TEST_F(SourcePath, OversizedTrianglesAndPixelsOutsideVramDrawNothing)
{
    const uint32_t white[3] = {0xFFFFFF, 0xFFFFFF, 0xFFFFFF};
    SourceTexture tex{{0, 0x000F, 0x0F00}, 0, uint16_t(kPage4), uint16_t(kClutWord), 0, 1};
    const struct {
        int32_t x[3], y[3];
        bool drawn;
    } cases[] = {
        {{0, 1023, 0}, {100, 100, 140}, true},  {{0, 1024, 0}, {100, 100, 140}, false},
        {{-1, 1023, -1}, {100, 100, 140}, false}, {{300, 340, 300}, {0, 0, 511}, true},
        {{300, 340, 300}, {0, 0, 512}, false},  {{300, 340, 380}, {0, 10, 20}, false},
        {{1024, 0, 0}, {100, 100, 140}, false}, {{-1, 1023, 1023}, {100, 140, 100}, false},
        {{1023, -1, 1023}, {100, 100, 140}, false}, {{0, 0, 10}, {0, 512, 100}, false},
    };
    for (const auto& c : cases) {
        SetUp();
        gp0(area_all() + texture_setup());
        const std::vector<uint16_t> before(gpu_get_vram(), gpu_get_vram() + 1024 * 512);
        uint32_t fetched = 0;
        EXPECT_EQ(sw_draw_source_triangle(c.x, c.y, white, 0, 0, 0, 0, nullptr, &fetched), 1);
        EXPECT_EQ(differences(before).empty(), !c.drawn) << c.x[1] << " " << c.y[2];
        if (c.drawn) {
            continue;
        }
        EXPECT_EQ(sw_draw_source_triangle(c.x, c.y, white, 0, 0, 0, 0, &tex, &fetched), 1);
        EXPECT_EQ(fetched, 16u) << c.x[1] << " " << c.y[2];
        EXPECT_EQ(differences(before), "") << c.x[1] << " " << c.y[2];
    }

    // Lines: at most 1023 across and 511 down.
    const struct {
        int32_t x0, y0, x1, y1;
        bool drawn;
    } lines[] = {{0, 10, 1023, 10, true}, {-1, 10, 1023, 10, false}, {1023, 20, 0, 20, true}, {1023, 20, -1, 20, false},
                 {600, 0, 600, 511, true}, {600, 0, 600, 512, false}, {610, 511, 610, 0, true}, {610, 511, 610, -1, false}};
    for (const auto& l : lines) {
        SetUp();
        const uint32_t words[] = {0x40FFFFFF, xy(l.x0, l.y0), xy(l.x1, l.y1)};
        SourceBlock line{words, 0, 0, l.x0, l.y0, 0, 0, 0, 1023, 511, 0};
        uint32_t fetched = 0;
        EXPECT_EQ(sw_draw_source_block(&line, &fetched), 1);
        EXPECT_EQ(px(l.x1 < 0 ? 0 : l.x1, l.y1 < 0 ? 0 : l.y1) != 0, l.drawn) << l.x0 << "," << l.y0 << " " << l.x1 << "," << l.y1;
        EXPECT_EQ(px(l.x0 < 0 ? 0 : l.x0, l.y0 < 0 ? 0 : l.y0) != 0, l.drawn) << l.x0 << "," << l.y0 << " " << l.x1 << "," << l.y1;
    }

    // A line is cut at each edge of the draw area (inclusive) and leaves out
    // the rows of the shown field when asked to.
    for (uint32_t skip : {0u, 1u}) {
        SetUp();
        const uint32_t across[] = {0x40FFFFFF, xy(90, 150), xy(210, 150)}, down[] = {0x40FFFFFF, xy(150, 90), xy(150, 210)};
        for (const uint32_t* words : {across, down}) {
            SourceBlock line{words, 0, 0, int32_t(words[1] & 0xFFFF), int32_t(words[1] >> 16), skip, 100, 100, 200, 200, 1};
            uint32_t fetched = 0;
            EXPECT_EQ(sw_draw_source_block(&line, &fetched), 1);
        }
        for (int at : {99, 100, 101, 199, 200, 201}) {
            const bool inside = at >= 100 && at <= 200;
            EXPECT_EQ(px(at, 150) != 0, inside) << "across " << at << " skip " << skip;
            EXPECT_EQ(px(150, at) != 0, inside && !(skip && (at & 1))) << "down " << at << " skip " << skip;
        }
    }

    // A flat triangle takes its core vertex's colour alone.
    SetUp();
    const int32_t fx[3] = {10, 40, 10}, fy[3] = {400, 400, 430};
    const uint32_t rgb[3] = {0x0000F8, 0x00F800, 0xF80000};
    uint32_t flat_fetched = 0;
    EXPECT_EQ(sw_draw_source_triangle(fx, fy, rgb, 0, 0, 0, 0, nullptr, &flat_fetched), 1);
    for (auto [x, y] : {std::pair{11, 401}, std::pair{30, 405}, std::pair{12, 425}}) EXPECT_EQ(px(x, y), 0x001F) << x << "," << y;

    SourcePixelContext ctx{0, 0, nullptr, 0};
    std::fill(gpu_get_vram(), gpu_get_vram() + 1024 * 512, uint16_t(0));
    EXPECT_EQ(source_put_pixel(&ctx, -1, 0, 0, 255, 255, 255, 0, 0), 0);
    EXPECT_EQ(source_put_pixel(&ctx, 1024, 511, 0, 255, 255, 255, 0, 0), 0);
    EXPECT_EQ(differences(std::vector<uint16_t>(1024 * 512, 0)), "");
    EXPECT_EQ(source_put_pixel(&ctx, 0, 0, 0, 255, 255, 255, 0, 0), 1);
    EXPECT_EQ(source_put_pixel(&ctx, 1023, 511, 0, 255, 255, 255, 0, 0), 1);
    EXPECT_EQ(source_put_pixel(&ctx, 5, 512, 0, 255, 255, 255, 0, 0), 1);
    EXPECT_EQ(px(0, 0), 0x7FFF);
    EXPECT_EQ(px(1023, 511), 0x7FFF);
    EXPECT_EQ(px(5, 0), 0x7FFF);
}

}  // namespace

namespace {

// Under the reference model the GPU takes its ready and request bits from the
// model, tells it of each read-back word, and resets the texture cache on
// GP1(00h).
TEST_F(SourcePath, ReferenceModelAnswersReadinessCountsReadsAndResetsTheCache)
{
    constexpr uint32_t kModelBits = 0xFu << 25;  // DMA request, ready for a command, a read, a block
    gp0(area_all() + texture_setup());
    const uint32_t idle = psx_read_word(io::GPU_GP1) & kModelBits;
    EXPECT_EQ(idle, source_gpu_runtime_status_bits() & kModelBits);
    EXPECT_NE(idle & (1u << 26), 0u);

    gp0_packet({0xC0000000, xy(0, 480), xy(4, 1)});
    SourceCommandState st;
    source_gpu_runtime_copy(nullptr, &st);
    ASSERT_EQ(st.transfer_remaining, 2u);
    EXPECT_EQ(psx_read_word(io::GPU_GP1) & kModelBits, source_gpu_runtime_status_bits() & kModelBits);
    for (uint32_t left : {1u, 0u}) {
        psx_read_word(io::GPU_GP0);
        source_gpu_runtime_copy(nullptr, &st);
        EXPECT_EQ(st.transfer_remaining, left);
    }
    EXPECT_EQ(st.phase, 0u);

    gp0_packet(palette_sprite_at(0));
    ASSERT_GT(valid_lines(), 0);
    gp1(0x00000000);
    uint8_t wire[kSourceTextureWireBytes];
    sw_source_texture_snapshot_write(wire);
    EXPECT_EQ(valid_lines(), 0);
    EXPECT_EQ(wire[4616], 0);  // the palette no longer held
    EXPECT_EQ(wire[4620] | wire[4621] << 8, 0);
}

}  // namespace
