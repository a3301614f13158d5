// GP0 decode as a backend sees it: a recording backend stands in for a
// hardware renderer and logs every call it receives.
#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "gpu_test_util.h"
#include "runtime/gpu/gpu_fifo.h"
#include "runtime/gpu/gpu_regs.h"
#include "runtime/hw/video_timing.h"

namespace {

std::vector<std::string> g_log;

template <typename... A>
void note(const char* format, A... args) {
    char line[256];
    std::snprintf(line, sizeof line, format, args...);
    g_log.emplace_back(line);
}

uint16_t g_vram_copy[1024 * 512];

GpuBackend make_recorder() {
    GpuBackend b{};
    b.name = "recorder";
    b.init = [](uint16_t*) { note("init"); };
    b.set_scale = [](int32_t s) { return s; };
    b.scale = [] { return 1; };
    b.set_texture_filter = [](int32_t on) { return on; };
    b.texture_filter = [] { return 0; };
    b.set_semi_transparency = [](int32_t on, int32_t mode) { note("semi %d %d", on, mode); };
    b.set_mask_bits = [](int32_t s, int32_t c) { note("mask %d %d", s, c); };
    b.set_texture_window = [](uint32_t w) { note("window %x", w); };
    b.set_dither = [](int32_t on) { note("dither %d", on); };
    b.set_color_modulation = [](int32_t r, int32_t g, int32_t bb, int32_t raw) {
        note("modulation %d %d %d %d", r, g, bb, raw);
    };
    b.fill_rect = [](int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c) {
        note("fill %d %d %d %d %04x", x, y, w, h, c);
    };
    b.copy_rect = [](int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h) {
        note("copy %d %d %d %d %d %d", sx, sy, dx, dy, w, h);
    };
    b.draw_flat_triangle = [](int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                              uint16_t c) { note("flat_tri %d,%d %d,%d %d,%d %04x", x0, y0, x1, y1, x2, y2, c); };
    b.draw_gouraud_triangle = [](int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1,
                                 int32_t x2, int32_t y2, uint16_t c2) {
        note("gouraud_tri %d,%d %04x %d,%d %04x %d,%d %04x", x0, y0, c0, x1, y1, c1, x2, y2, c2);
    };
    b.draw_textured_triangle = [](int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1, int32_t y1,
                                  int32_t u1, int32_t v1, int32_t x2, int32_t y2, int32_t u2, int32_t v2,
                                  int32_t cx, int32_t cy, int32_t page) {
        note("tex_tri %d,%d uv %d,%d %d,%d uv %d,%d %d,%d uv %d,%d clut %d %d page %x", x0, y0, u0, v0, x1, y1,
             u1, v1, x2, y2, u2, v2, cx, cy, page);
    };
    b.draw_shaded_textured_triangle = [](int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0, int32_t x1,
                                         int32_t y1, int32_t u1, int32_t v1, uint32_t c1, int32_t x2, int32_t y2,
                                         int32_t u2, int32_t v2, uint32_t c2, int32_t cx, int32_t cy,
                                         int32_t page, int32_t raw) {
        note("shaded_tex_tri %d,%d uv %d,%d %06x %d,%d uv %d,%d %06x %d,%d uv %d,%d %06x clut %d %d page %x raw %d",
             x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, cx, cy, page, raw);
    };
    b.draw_flat_rect = [](int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c) {
        note("flat_rect %d %d %d %d %04x", x, y, w, h, c);
    };
    b.draw_textured_rect = [](int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v,
                              int32_t cx, int32_t cy, int32_t page) {
        note("tex_rect %d %d %d %d uv %d %d clut %d %d page %x", x, y, w, h, u, v, cx, cy, page);
    };
    b.draw_textured_rect_scaled = [](int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0,
                                     int32_t v0, int32_t u1, int32_t v1, int32_t cx, int32_t cy,
                                     int32_t page) {
        note("tex_rect_scaled %d %d %d %d u %d..%d v %d..%d", x, y, w, h, u0, u1, v0, v1);
        note("scaled_texture clut %d %d page %x", cx, cy, page);
    };
    b.draw_line = [](int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t c) {
        note("line %d,%d %d,%d", x0, y0, x1, y1);
        note("line_colour %04x", c);
    };
    b.draw_shaded_line = [](int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1) {
        note("shaded_line %d,%d %d,%d", x0, y0, x1, y1);
        note("line_colour %04x %04x", c0, c1);
    };
    b.render_display = [](uint32_t*, int32_t, int32_t, int32_t, int32_t w, int32_t h) { return w * h; };
    b.render_display_hires = b.render_display;
    b.vram_write = [](int32_t x, int32_t y, uint16_t p) { g_vram_copy[(y & 511) * 1024 + (x & 1023)] = p; };
    b.vram_read = [](int32_t x, int32_t y) { return g_vram_copy[(y & 511) * 1024 + (x & 1023)]; };
    b.vram_transfer_in = [](int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t*) {
        note("transfer_in %d %d %d %d", x, y, w, h);
    };
    b.vram_transfer_out = [](int32_t, int32_t, int32_t, int32_t, uint16_t*) {};
    b.set_draw_area = [](int32_t l, int32_t t, int32_t r, int32_t bb) { note("area %d %d %d %d", l, t, r, bb); };
    b.get_draw_area = [](int32_t* l, int32_t* t, int32_t* r, int32_t* bb) { *l = *t = 0, *r = 1023, *bb = 511; };
    b.set_draw_offset = [](int32_t x, int32_t y) { note("offset %d %d", x, y); };
    b.set_skip_field = [](int32_t parity) { note("skip_field %d", parity); };
    return b;
}

const GpuBackend kRecorder = make_recorder();

class DecodeTest : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        GpuServices services{};
        services.gl_backend_get = [] { return &kRecorder; };
        gpu_services_install(&services);
        gr_set_backend(1);
        gpu_reset_state(1);
        gp0({0xE3000000, 0xE4000000 | (511u << 10) | 1023u});
        g_log.clear();
    }
    void TearDown() override {
        gpu_services_reset_defaults();
        gr_set_backend(0);
        gpu_reset_state(1);
        GpuTest::TearDown();
    }
    // The log without the per-primitive state calls.
    static std::vector<std::string> draws() {
        std::vector<std::string> out;
        for (const std::string& s : g_log)
            if (s.rfind("semi", 0) && s.rfind("modulation", 0) && s.rfind("skip_field", 0) && s.rfind("dither", 0) &&
                s.rfind("line_colour", 0) && s.rfind("scaled_texture", 0))
                out.push_back(s);
        return out;
    }
};

using Log = std::vector<std::string>;

TEST_F(DecodeTest, RectangleShapedTexturedQuadBecomesASprite) {
    // 16 x 16 on screen with u, v 0..16: one plain sprite.
    gp0({0x2C808080, xy(10, 10), 0x00000000, xy(26, 10), 0x00000010, xy(10, 26), 0x00001000,
         xy(26, 26), 0x00001010});
    EXPECT_EQ(g_log, (Log{"modulation 128 128 128 0", "semi 0 0", "skip_field -1",
                          "tex_rect 10 10 16 16 uv 0 0 clut 0 0 page 0"}));
    // 32 x 16 on screen with the same texture span: a stretched sprite.
    gp0({0x2C808080, xy(10, 10), 0x00000000, xy(42, 10), 0x00000010, xy(10, 26), 0x00001000,
         xy(42, 26), 0x00001010});
    EXPECT_EQ(draws(), (Log{"tex_rect 10 10 16 16 uv 0 0 clut 0 0 page 0",
                            "tex_rect_scaled 10 10 32 16 u 0..16 v 0..16"}));
}

// Every polygon command against a reference decode written from the word
// layout table: vertex, colour and texture words by index, the draw offset,
// 15-bit colours, CLUT and page fields, the quad split (0, 1, 2), (2, 1, 3),
// colour modulation of flat textured kinds and the semi-transparency call.
TEST_F(DecodeTest, PolygonWordsReachTheBackendAsTheLayoutTableSays) {
    struct Layout {
        uint32_t op;
        int vertex[4], colour[4], texture[4];
    };
    const Layout layouts[] = {
        {0x20, {1, 2, 3}, {0, 0, 0}, {}},
        {0x24, {1, 3, 5}, {0, 0, 0}, {2, 4, 6}},
        {0x28, {1, 2, 3, 4}, {0, 0, 0, 0}, {}},
        {0x2C, {1, 3, 5, 7}, {0, 0, 0, 0}, {2, 4, 6, 8}},
        {0x30, {1, 3, 5}, {0, 2, 4}, {}},
        {0x34, {1, 4, 7}, {0, 3, 6}, {2, 5, 8}},
        {0x38, {1, 3, 5, 7}, {0, 2, 4, 6}, {}},
        {0x3C, {1, 4, 7, 10}, {0, 3, 6, 9}, {2, 5, 8, 11}},
    };
    const int vx[4] = {-40, 300, 17, 260}, vy[4] = {-9, 12, 200, 230};  // no rectangle
    const uint32_t colours[4] = {0x0A1B2C, 0xF8F0E8, 0x37C1D5, 0x808080};
    const int tu[4] = {3, 250, 40, 129}, tv[4] = {7, 19, 201, 255};
    const uint32_t clut = (5u << 16) | (300u << 22);  // x 80, y 300
    const uint32_t page = 0x1B5u << 16;               // page 1b5: blend mode 1
    auto c15 = [](uint32_t c) {
        return ((c & 0xFF) >> 3) | (((c >> 8) & 0xFF) >> 3) << 5 | (((c >> 16) & 0xFF) >> 3) << 10;
    };
    char line[256];
    for (const Layout& l : layouts)
        for (const uint32_t flags : {0u, 0x01000000u, 0x02000000u}) {
            const uint32_t op = l.op | (flags >> 24);
            const bool quad = l.op & 8, textured = l.op & 4, gouraud = l.op & 0x10;
            const int n = quad ? 4 : 3;
            std::vector<uint32_t> w(1 + (quad ? 4 : 3) * (1 + textured + gouraud));
            for (int k = 0; k < n; ++k) {
                w[l.vertex[k]] = xy(vx[k], vy[k]);
                if (gouraud) w[l.colour[k]] = colours[k];
                if (textured) w[l.texture[k]] = uint32_t(tu[k]) | uint32_t(tv[k]) << 8;
            }
            if (textured) w[l.texture[0]] |= clut, w[l.texture[1]] |= page;
            w[0] = (op << 24) | colours[0];
            SCOPED_TRACE(op);
            gp0({0xE1000040, 0xE5000000 | (uint32_t(-3 & 0x7FF) << 11) | 5u});  // blend mode 2; offset (5, -3)
            g_log.clear();
            for (uint32_t word : w) psx_write_word(io::GPU_GP0, word);

            std::vector<std::string> want;
            if (textured && !gouraud) {
                std::snprintf(line, sizeof line, "modulation %d %d %d %d", int(colours[0] & 0xFF),
                              int((colours[0] >> 8) & 0xFF), int(colours[0] >> 16), flags == 0x01000000u);
                want.push_back(line);
            }
            std::snprintf(line, sizeof line, "semi %d %d", flags == 0x02000000u, textured ? 1 : 2);
            want.push_back(line);
            const int halves[2][3] = {{0, 1, 2}, {2, 1, 3}};
            for (int h = 0; h < (quad ? 2 : 1); ++h) {
                const int* t = halves[h];
                auto X = [&](int i) { return vx[t[i]] + 5; };
                auto Y = [&](int i) { return vy[t[i]] - 3; };
                auto C = [&](int i) { return gouraud ? colours[t[i]] : colours[0]; };
                if (textured && gouraud)
                    std::snprintf(line, sizeof line,
                                  "shaded_tex_tri %d,%d uv %d,%d %06x %d,%d uv %d,%d %06x %d,%d uv %d,%d %06x clut 80 300 "
                                  "page 1b5 raw %d",
                                  X(0), Y(0), tu[t[0]], tv[t[0]], C(0), X(1), Y(1), tu[t[1]], tv[t[1]], C(1), X(2), Y(2),
                                  tu[t[2]], tv[t[2]], C(2), flags == 0x01000000u);
                else if (textured)
                    std::snprintf(line, sizeof line, "tex_tri %d,%d uv %d,%d %d,%d uv %d,%d %d,%d uv %d,%d clut 80 300 page 1b5",
                                  X(0), Y(0), tu[t[0]], tv[t[0]], X(1), Y(1), tu[t[1]], tv[t[1]], X(2), Y(2), tu[t[2]],
                                  tv[t[2]]);
                else if (gouraud)
                    std::snprintf(line, sizeof line, "gouraud_tri %d,%d %04x %d,%d %04x %d,%d %04x", X(0), Y(0),
                                  c15(C(0)), X(1), Y(1), c15(C(1)), X(2), Y(2), c15(C(2)));
                else
                    std::snprintf(line, sizeof line, "flat_tri %d,%d %d,%d %d,%d %04x", X(0), Y(0), X(1), Y(1), X(2),
                                  Y(2), c15(colours[0]));
                want.push_back(line);
            }
            std::vector<std::string> got;
            for (const std::string& e : g_log)
                if (e.rfind("skip_field", 0)) got.push_back(e);
            EXPECT_EQ(got, want);
            if (textured) {
                EXPECT_EQ(gpustat() & 0x1FF, 0x1B5u);
            }
        }
}

// Every line and rectangle command byte, with and without the raw and
// semi-transparency bits, against a decode written from the word layouts:
// vertex and colour words, sign-extended positions with the draw offset,
// 15-bit colours, the saturated or masked sizes, the fixed sizes, the texture
// word and the draw mode's page.
TEST_F(DecodeTest, LinesAndRectanglesReachTheBackendAsTheLayoutTableSays) {
    const uint32_t colour = 0x37C1D5, colour2 = 0x0A1B2C;
    const int lx = -40, ly = 12, x1 = 300, y1 = 200;  // a line
    const int rx = 37, ry = 21;                      // a rectangle
    const uint32_t tex = 43u | (201u << 8) | ((5u | (300u << 6)) << 16);  // clut 80, 300
    auto c15 = [](uint32_t c) {
        return ((c & 0xFF) >> 3) | (((c >> 8) & 0xFF) >> 3) << 5 | (((c >> 16) & 0xFF) >> 3) << 10;
    };
    char line[256];
    for (uint32_t base = 0x40; base <= 0x7C; base += 4) {
        if ((base & 0xE8) == 0x48) continue;  // polylines
        for (uint32_t flags = 0; flags < 4; ++flags) {
            for (const uint32_t size : {0x00C80141u, 0x02C80541u, 0x0FFF0800u}) {
                const uint32_t op = base | flags;
                const bool is_line = op < 0x60, shaded = op & 0x10, textured = !is_line && (op & 4);
                const uint32_t kind = (op >> 3) & 3;
                if (is_line || kind != 0) {
                    if (size != 0x00C80141u) continue;  // no size word
                }
                std::vector<uint32_t> w = {(op << 24) | colour};
                if (is_line) {
                    w.push_back(xy(lx, ly));
                    if (shaded) w.push_back(colour2);
                    w.push_back(xy(x1, y1));
                } else {
                    w.push_back(xy(rx, ry));
                    if (textured) w.push_back(tex);
                    if (kind == 0) w.push_back(size);
                }
                SCOPED_TRACE(op);
                SCOPED_TRACE(size);
                // Draw mode page 0d6: x 6, y 1, blend mode 2, 8-bit; offset (5, -3).
                gp0({0xE10000D6, 0xE5000000 | (uint32_t(-3 & 0x7FF) << 11) | 5u});
                g_log.clear();
                for (uint32_t word : w) psx_write_word(io::GPU_GP0, word);

                std::vector<std::string> want;
                const int X = (is_line ? lx : rx) + 5, Y = (is_line ? ly : ry) - 3;
                int rw = 0, rh = 0;
                if (kind == 0) {
                    rw = textured ? int(size & 0x3FF) : std::min(int(size & 0xFFFF), 1023);
                    rh = textured ? int((size >> 16) & 0x1FF) : std::min(int(size >> 16), 511);
                } else {
                    rw = rh = kind == 1 ? 1 : (kind == 2 ? 8 : 16);
                }
                const bool drawn = is_line || (rw >= 1 && rh >= 1);
                if (drawn && textured) {
                    std::snprintf(line, sizeof line, "modulation %d %d %d %d", int(colour & 0xFF),
                                  int((colour >> 8) & 0xFF), int(colour >> 16), int(flags & 1));
                    want.push_back(line);
                }
                if (drawn) {
                    std::snprintf(line, sizeof line, "semi %d 2", int((flags >> 1) & 1));
                    want.push_back(line);
                }
                if (is_line && shaded) {
                    std::snprintf(line, sizeof line, "shaded_line %d,%d %d,%d", X, Y, x1 + 5, y1 - 3);
                    want.push_back(line);
                    std::snprintf(line, sizeof line, "line_colour %04x %04x", c15(colour), c15(colour2));
                    want.push_back(line);
                } else if (is_line) {
                    std::snprintf(line, sizeof line, "line %d,%d %d,%d", X, Y, x1 + 5, y1 - 3);
                    want.push_back(line);
                    std::snprintf(line, sizeof line, "line_colour %04x", c15(colour));
                    want.push_back(line);
                } else if (drawn && textured) {
                    std::snprintf(line, sizeof line, "tex_rect %d %d %d %d uv 43 201 clut 80 300 page d6", X, Y,
                                  rw, rh);
                    want.push_back(line);
                } else if (drawn) {
                    std::snprintf(line, sizeof line, "flat_rect %d %d %d %d %04x", X, Y, rw, rh, c15(colour));
                    want.push_back(line);
                }
                std::vector<std::string> got;
                for (const std::string& e : g_log)
                    if (e.rfind("skip_field", 0)) got.push_back(e);
                EXPECT_EQ(got, want);
                // A rectangle has no page of its own: the draw mode stays.
                EXPECT_EQ(gpustat() & 0x1FF, 0xD6u);
            }
        }
    }
}

// The sprite form needs every one of its equalities: rows, columns and the
// texture coordinates following them. Breaking any one gives two triangles.
TEST_F(DecodeTest, ATexturedQuadOffTheRectangleInAnyWordIsTwoTriangles) {
    // x, y, u, v of the four vertices of a 16 x 16 sprite.
    const int base[4][4] = {{10, 10, 0, 0}, {26, 10, 16, 0}, {10, 26, 0, 16}, {26, 26, 16, 16}};
    for (int vertex = -1; vertex < 4; ++vertex)
        for (int field = 0; field < 4; ++field) {
            if (vertex < 0 && field > 0) break;
            int q[4][4];
            std::copy(&base[0][0], &base[0][0] + 16, &q[0][0]);
            if (vertex >= 0) q[vertex][field] += 3;
            g_log.clear();
            gp0({0x2C808080, xy(q[0][0], q[0][1]), uint32_t(q[0][2] | q[0][3] << 8), xy(q[1][0], q[1][1]),
                 uint32_t(q[1][2] | q[1][3] << 8), xy(q[2][0], q[2][1]), uint32_t(q[2][2] | q[2][3] << 8),
                 xy(q[3][0], q[3][1]), uint32_t(q[3][2] | q[3][3] << 8)});
            const Log d = draws();
            ASSERT_EQ(d.size(), vertex < 0 ? 1u : 2u) << vertex << " " << field;
            EXPECT_EQ(d[0].rfind(vertex < 0 ? "tex_rect" : "tex_tri", 0), 0u) << vertex << field;
        }
}

// The sprite form in each orientation: the rectangle starts at the smaller
// corner, and the texture runs from the coordinate found there; a texture that
// runs against the screen is drawn scaled. No width or no height: triangles.
TEST_F(DecodeTest, SpriteShapedQuadsInEveryOrientation) {
    const struct {
        int v[4][4];  // x, y, u, v of each vertex
        const char* want;
    } cases[] = {
        {{{26, 10, 16, 0}, {10, 10, 0, 0}, {26, 26, 16, 16}, {10, 26, 0, 16}},
         "tex_rect 10 10 16 16 uv 0 0 clut 0 0 page 0"},
        {{{10, 26, 0, 16}, {26, 26, 16, 16}, {10, 10, 0, 0}, {26, 10, 16, 0}},
         "tex_rect 10 10 16 16 uv 0 0 clut 0 0 page 0"},
        {{{10, 10, 16, 0}, {26, 10, 0, 0}, {10, 26, 16, 16}, {26, 26, 0, 16}},
         "tex_rect_scaled 10 10 16 16 u 16..0 v 0..16"},
        {{{10, 10, 0, 16}, {26, 10, 16, 16}, {10, 26, 0, 0}, {26, 26, 16, 0}},
         "tex_rect_scaled 10 10 16 16 u 0..16 v 16..0"},
        {{{10, 10, 4, 8}, {26, 10, 20, 8}, {10, 40, 4, 38}, {26, 40, 20, 38}},
         "tex_rect 10 10 16 30 uv 4 8 clut 0 0 page 0"},
        {{{10, 10, 4, 8}, {26, 10, 20, 8}, {10, 40, 4, 30}, {26, 40, 20, 30}},
         "tex_rect_scaled 10 10 16 30 u 4..20 v 8..30"},
        {{{10, 10, 0, 0}, {10, 10, 0, 0}, {10, 26, 0, 16}, {10, 26, 0, 16}}, "tex_tri"},
        {{{10, 10, 0, 0}, {26, 10, 16, 0}, {10, 10, 0, 0}, {26, 10, 16, 0}}, "tex_tri"},
    };
    for (const auto& c : cases) {
        g_log.clear();
        const auto& q = c.v;
        gp0({0x2C808080, xy(q[0][0], q[0][1]), uint32_t(q[0][2] | q[0][3] << 8), xy(q[1][0], q[1][1]),
             uint32_t(q[1][2] | q[1][3] << 8), xy(q[2][0], q[2][1]), uint32_t(q[2][2] | q[2][3] << 8),
             xy(q[3][0], q[3][1]), uint32_t(q[3][2] | q[3][3] << 8)});
        const Log d = draws();
        ASSERT_FALSE(d.empty()) << c.want;
        if (std::string(c.want) == "tex_tri") {
            EXPECT_EQ(d.size(), 2u);
            EXPECT_EQ(d[0].rfind("tex_tri", 0), 0u) << d[0];
        } else {
            EXPECT_EQ(d, (Log{c.want}));
        }
    }
}

// Command bytes with no handling change nothing: no backend call, the same
// GPUSTAT (E0h does not start a VRAM read).
TEST_F(DecodeTest, CommandsWithoutHandlingChangeNothing) {
    const uint32_t stat = gpustat();
    for (const uint32_t op : {0x00u, 0x01u, 0x03u, 0x1Eu, 0xE0u, 0xE7u, 0xEFu, 0xFFu}) {
        g_log.clear();
        gp0({op << 24 | 0x123456});
        for (const std::string& line : g_log) EXPECT_EQ(line.rfind("skip_field", 0), 0u) << std::hex << op << line;
        EXPECT_EQ(gpustat(), stat) << std::hex << op;
    }
}

TEST_F(DecodeTest, PolygonSpanLimits) {
    // A span of 1024 is rejected, 1023 is drawn.
    gp0({0x200000FF, xy(-512, 0), xy(512, 0), xy(0, 10)});
    EXPECT_TRUE(draws().empty());
    gp0({0x200000FF, xy(-512, 0), xy(511, 0), xy(0, 10)});
    EXPECT_EQ(draws(), (Log{"flat_tri -512,0 511,0 0,10 001f"}));
    // A quad whose first half spans 1024 draws only its second half (2, 1, 3).
    g_log.clear();
    gp0({0x280000FF, xy(-600, 0), xy(10, 0), xy(424, 10), xy(20, 10)});
    EXPECT_EQ(draws(), (Log{"flat_tri 424,10 10,0 20,10 001f"}));
    // Vertically a span of 512 is rejected, 511 is drawn, for either half of a quad.
    g_log.clear();
    gp0({0x200000FF, xy(0, 0), xy(0, 512), xy(10, 0)});
    gp0({0x200000FF, xy(0, 300), xy(0, -212), xy(10, 300)});
    gp0({0x200000FF, xy(0, 0), xy(0, 511), xy(10, 0)});
    EXPECT_EQ(draws(), (Log{"flat_tri 0,0 0,511 10,0 001f"}));
    g_log.clear();
    gp0({0x280000FF, xy(0, -300), xy(0, 10), xy(10, 212), xy(10, 20)});
    EXPECT_EQ(draws(), (Log{"flat_tri 10,212 0,10 10,20 001f"}));
    g_log.clear();
    gp0({0x280000FF, xy(0, 10), xy(0, 20), xy(10, 20), xy(10, 532)});
    EXPECT_EQ(draws(), (Log{"flat_tri 0,10 0,20 10,20 001f"}));
    // The second half is (2, 1, 3): here only vertex 2 makes it too wide.
    g_log.clear();
    gp0({0x280000FF, xy(0, 0), xy(500, 0), xy(-500, 10), xy(600, 10)});
    EXPECT_EQ(draws(), (Log{"flat_tri 0,0 500,0 -500,10 001f"}));
    // Both halves rejected: the command ends before any call.
    g_log.clear();
    gp0({0x2A0000FF, xy(-600, 0), xy(600, 0), xy(-600, 10), xy(600, 10)});
    EXPECT_TRUE(g_log.empty());
}

TEST_F(DecodeTest, TexturePageOfARejectedTriangleStillApplies) {
    gp0({0x24808080, xy(-600, 0), 0, xy(600, 0), (0x1B5u << 16), xy(0, 10), 0});
    EXPECT_TRUE(draws().empty());
    // page x 5, y 1, blend 1, depth 3 (0x1B5 = 1 1011 0101)
    const uint32_t s = gpustat();
    EXPECT_EQ(s & 0xF, 5u);
    EXPECT_EQ((s >> 4) & 1, 1u);
    EXPECT_EQ((s >> 5) & 3, 1u);
    EXPECT_EQ((s >> 7) & 3, 3u);
    // A rectangle, which has no page of its own, samples from that page.
    gp0({0x64808080, xy(0, 0), 0, xy(16, 16)});
    EXPECT_EQ(draws(), (Log{"tex_rect 0 0 16 16 uv 0 0 clut 0 0 page 1b5"}));
}

TEST_F(DecodeTest, FillAlignsToSixteenPixels) {
    gp0({0x02FF0000, xy(5, 7), xy(1, 3)});
    // Fill word 0x000003F9: width 1024, height 0.
    gp0({0x02000000, xy(0, 0), 0x000003F9});
    // The draw offset does not move a fill.
    gp0({0xE5000000 | 100u, 0x02000000, xy(0, 0), xy(16, 1)});
    EXPECT_EQ(draws(), (Log{"fill 0 7 16 3 7c00", "fill 0 0 1024 0 0000", "offset 100 0",
                            "fill 0 0 16 1 0000"}));
}

TEST_F(DecodeTest, EnvironmentCommands) {
    gp0({0xE5000000 | 0x003FFFFF, 0xE3000000 | 0x000FFC00, 0xE6000003, 0xE2012345});
    EXPECT_EQ(draws(), (Log{"offset -1 -1", "area 0 1023 1023 511", "mask 1 1", "window 12345"}));
    GpuDrawArea area;
    gpu_get_draw_area(&area);
    EXPECT_EQ(area.top, 1023);
    // E1h never sets texture_disable, whatever bit 11 holds; bit 9 reaches the backend as dithering.
    gp0({0xE1000800});
    EXPECT_EQ(gpustat() & (1u << 15), 0u);
    g_log.clear();
    gp0({0xE1000200, 0xE1000000});
    EXPECT_EQ(g_log, (Log{"dither 1", "dither 0"}));

    // The frame's draw-offset rows: the least and greatest y and the count,
    // handed over at the VBlank.
    gp0({0xE5000000 | (uint32_t(-5 & 0x7FF) << 11), 0xE5000000 | (7u << 11), 0xE5000000 | (3u << 11) | 9u});
    gpu_vblank_tick();
    int32_t lo = 0, hi = 0, n = 0;
    gpu_get_vblank_stats(nullptr, &lo, &hi, &n);
    EXPECT_EQ(lo, -5);
    EXPECT_EQ(hi, 7);
    EXPECT_EQ(n, 4);  // the -1 above counts too
}

TEST_F(DecodeTest, RectangleSizesAndCulling) {
    gp0({0x600000FF, xy(0, 0), 0x0FFF0800});  // saturated to 1023 x 511
    gp0({0x640000FF, xy(0, 0), 0, 0x0FFF0800});  // textured: width & 0x3FF = 0, not drawn
    gp0({0xE3000000 | (100u << 10) | 100u, 0xE4000000 | (200u << 10) | 200u});
    g_log.clear();
    gp0({0x780000FF, xy(0, 0)});  // 16 x 16 flat outside the area still reaches the backend
    gp0({0x700000FF, xy(0, 0)});  // 8 x 8 flat outside does not
    gp0({0x680000FF, xy(200, 200)});  // 1 x 1 at the bottom-right corner is drawn
    gp0({0x680000FF, xy(100, 100)});  // so is 1 x 1 at the top-left corner
    gp0({0x680000FF, xy(99, 150)});  // but not one pixel left of the area
    gp0({0x700000FF, xy(201, 150)});  // 8 x 8 right of the area is not
    gp0({0x700000FF, xy(150, 201)});  // nor below it
    gp0({0x700000FF, xy(120, 120)});
    EXPECT_EQ(draws(), (Log{"flat_rect 0 0 16 16 001f", "flat_rect 200 200 1 1 001f", "flat_rect 100 100 1 1 001f",
                            "flat_rect 120 120 8 8 001f"}));
}

// A polygon whose box only touches the draw area's edge is drawn; one a pixel
// further out on any side is culled before the backend sees it.
TEST_F(DecodeTest, PolygonCullingIsInclusiveOnEverySide) {
    gp0({0xE3000000 | (100u << 10) | 100u, 0xE4000000 | (200u << 10) | 200u});
    g_log.clear();
    struct Case {
        int x0, y0;  // the triangle spans x0..x0+10, y0..y0+10
        bool drawn;
    } const cases[] = {{90, 150, true},  {89, 150, false}, {200, 150, true}, {201, 150, false},
                       {150, 90, true},  {150, 89, false}, {150, 200, true}, {150, 201, false}};
    for (const Case& c : cases) {
        g_log.clear();
        gp0({0x200000FF, xy(c.x0, c.y0), xy(c.x0 + 10, c.y0), xy(c.x0, c.y0 + 10)});
        EXPECT_EQ(draws().size(), c.drawn ? 1u : 0u) << c.x0 << "," << c.y0;
        // A quad over the same box, its last vertex at the far corner.
        g_log.clear();
        gp0({0x380000FF, xy(c.x0, c.y0), 0, xy(c.x0 + 10, c.y0), 0, xy(c.x0, c.y0 + 10), 0,
             xy(c.x0 + 10, c.y0 + 10)});
        EXPECT_EQ(draws().size(), c.drawn ? 2u : 0u) << "quad " << c.x0 << "," << c.y0;
    }
}

// A rectangle is kept while any of its half-open span overlaps the draw
// area: one ending on the area's first column or row is culled, one
// starting on its last is drawn.
TEST_F(DecodeTest, RectangleCullingIsHalfOpen) {
    gp0({0xE3000000 | (100u << 10) | 100u, 0xE4000000 | (200u << 10) | 200u});
    struct Case {
        int x, y;  // an 8 x 8 flat rectangle
        bool drawn;
    } const cases[] = {{92, 150, false}, {93, 150, true}, {200, 150, true}, {201, 150, false},
                       {150, 92, false}, {150, 93, true}, {150, 200, true}, {150, 201, false}};
    for (const Case& c : cases) {
        g_log.clear();
        gp0({0x700000FF, xy(c.x, c.y)});
        EXPECT_EQ(draws().size(), c.drawn ? 1u : 0u) << c.x << "," << c.y;
    }
}

// Each primitive sends its own semi-transparency bit with the current blend mode.
TEST_F(DecodeTest, SemiTransparencyFollowsEachPrimitive) {
    gp0({0xE1000040});  // blend mode 2
    g_log.clear();
    gp0({0x220000FF, xy(0, 0), xy(10, 0), xy(0, 10)});
    gp0({0x200000FF, xy(0, 0), xy(10, 0), xy(0, 10)});
    gp0({0x2A0000FF, xy(0, 0), xy(10, 0), xy(0, 10), xy(10, 10)});
    std::vector<std::string> semi;
    for (const std::string& line : g_log)
        if (line.rfind("semi", 0) == 0) semi.push_back(line);
    EXPECT_EQ(semi, (Log{"semi 1 2", "semi 0 2", "semi 1 2"}));
}

// A semi-transparent flat quad is one rectangle when its four vertices are the
// four corners of one, in any order; any other shape is two triangles.
TEST_F(DecodeTest, SemiTransparentFlatQuadIsARectangleOnlyWhenItHasEveryCorner) {
    // In every vertex order; the second rectangle lies right of its own rows.
    for (const int left : {10, 110}) {
        const int cx[4] = {left, left + 40, left, left + 40}, cy[4] = {20, 20, 70, 70};
        int order[4] = {0, 1, 2, 3};
        do {
            g_log.clear();
            gp0({0x2A0000FF, xy(cx[order[0]], cy[order[0]]), xy(cx[order[1]], cy[order[1]]),
                 xy(cx[order[2]], cy[order[2]]), xy(cx[order[3]], cy[order[3]])});
            EXPECT_EQ(draws(), (Log{"flat_rect " + std::to_string(left) + " 20 40 50 001f"}))
                << order[0] << order[1] << order[2] << order[3];
        } while (std::next_permutation(order, order + 4));
    }
    // One column wide, one row tall, and across the origin.
    const struct {
        int x0, x1, y0, y1;
    } boxes[] = {{5, 6, 20, 60}, {5, 45, 20, 21}, {-10, 10, -10, 10}};
    for (const auto& b : boxes) {
        g_log.clear();
        gp0({0x2A0000FF, xy(b.x0, b.y0), xy(b.x1, b.y0), xy(b.x0, b.y1), xy(b.x1, b.y1)});
        EXPECT_EQ(draws(), (Log{"flat_rect " + std::to_string(b.x0) + " " + std::to_string(b.y0) + " " +
                                std::to_string(b.x1 - b.x0) + " " + std::to_string(b.y1 - b.y0) + " 001f"}))
            << b.x0 << " " << b.y0;
    }
    const struct {
        int x[4], y[4];
    } shapes[] = {
        {{10, 50, 10, 30}, {20, 20, 70, 70}},  // one vertex off its corner
        {{10, 50, 10, 10}, {20, 20, 70, 70}},  // a corner twice, (50, 70) missing
        {{10, 50, 10, 50}, {20, 20, 70, 45}},  // a third row
        {{10, 50, 30, 50}, {20, 20, 70, 70}},  // a third column, standing in for (10, 70)
        {{10, 50, 10, 50}, {45, 20, 70, 70}},  // a third row, standing in for (10, 20)
        {{10, 10, 50, 50}, {20, 20, 70, 70}},  // a corner twice, each
        {{50, 10, 50, 50}, {20, 70, 70, 20}},  // (10, 20) missing
        {{10, 10, 50, 10}, {20, 70, 70, 70}},  // (50, 20) missing
        {{10, 50, 50, 50}, {20, 20, 70, 70}},  // (10, 70) missing
    };
    // A semi-transparent gouraud quad on the same corners stays two triangles.
    g_log.clear();
    gp0({0x3A0000FF, xy(10, 20), 0xFF, xy(50, 20), 0xFF, xy(10, 70), 0xFF, xy(50, 70)});
    EXPECT_EQ(draws().size(), 2u);
    EXPECT_EQ(draws()[0].rfind("gouraud_tri", 0), 0u);
    for (const auto& q : shapes) {
        g_log.clear();
        gp0({0x2A0000FF, xy(q.x[0], q.y[0]), xy(q.x[1], q.y[1]), xy(q.x[2], q.y[2]), xy(q.x[3], q.y[3])});
        const Log d = draws();
        ASSERT_FALSE(d.empty());
        for (const std::string& line : d) EXPECT_EQ(line.rfind("flat_tri", 0), 0u) << line;
    }
}

// The draw offset moves every vertex; a quad is its two halves (0, 1, 2) and
// (2, 1, 3), except an axis-aligned flat semi-transparent one, which is a rectangle.
TEST_F(DecodeTest, QuadsAndLinesTakeTheDrawOffset) {
    gp0({0xE5000000 | (7u << 11) | 5u});
    g_log.clear();
    gp0({0x280000FF, xy(0, 0), xy(10, 0), xy(0, 10), xy(12, 12)});
    gp0({0x2A0000FF, xy(2, 1), xy(12, 1), xy(2, 11), xy(12, 11)});
    gp0({0x400000FF, xy(0, 1), xy(10, 20)});
    gp0({0x400000FF, xy(0, 0), xy(0, 512)});  // too tall
    gp0({0x400000FF, xy(0, 300), xy(0, -212)});  // too tall, drawn upwards
    EXPECT_EQ(draws(), (Log{"flat_tri 5,7 15,7 5,17 001f", "flat_tri 5,17 15,7 17,19 001f",
                            "flat_rect 7 8 10 10 001f", "line 5,8 15,27"}));
}

TEST_F(DecodeTest, LinesAndPolylines) {
    gp0({0x400000FF, xy(-512, 0), xy(511, 0)});
    gp0({0x400000FF, xy(-512, 0), xy(512, 0)});  // too long
    // A terminator right after the command is taken as vertex (0, 0); after two
    // vertices it ends the polyline.
    gp0({0x480000FF, 0x50005000, xy(10, 10), 0x55555555, 0xE5000000 | 3u});
    EXPECT_EQ(draws(), (Log{"line -512,0 511,0", "line 0,0 10,10", "offset 3 0"}));
    g_log.clear();
    gp0({0x580000FF, xy(0, 0), 0x0000FF00, xy(5, 5), 0x00FF0000, xy(9, 0), 0x50005000});
    EXPECT_EQ(draws(), (Log{"shaded_line 3,0 8,5", "shaded_line 8,5 12,0"}));
}

// Random polylines of both kinds against a model of the collector: every
// vertex with the draw offset, segments of 1024 or more across or 512 down
// skipped (the vertex still taken), each segment's colours, the end marker
// only where it may end the line, and the next word a command again.
TEST_F(DecodeTest, PolylinesDrawEverySegmentInRange) {
    std::mt19937 rng(3);
    auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    auto c15 = [](uint32_t c) {
        return ((c & 0xFF) >> 3) | (((c >> 8) & 0xFF) >> 3) << 5 | (((c >> 16) & 0xFF) >> 3) << 10;
    };
    char line[128];
    for (int n = 0; n < 60; ++n) {
        SCOPED_TRACE(n);
        const bool shaded = n % 2, semi = rnd(0, 1);
        const int ox = rnd(-20, 20), oy = rnd(-20, 20);
        gp0({0xE1000000u | uint32_t(rnd(0, 3)) << 5, 0xE5000000u | (uint32_t(oy) & 0x7FF) << 11 | (uint32_t(ox) & 0x7FF)});
        const uint32_t mode = (gpustat() >> 5) & 3;
        g_log.clear();
        const uint32_t c0 = uint32_t(rnd(0, 0xFFFFFF));
        const uint32_t op = (shaded ? 0x58u : 0x48u) | (semi ? 2u : 0u) | uint32_t(rnd(0, 1));
        std::vector<uint32_t> words = {op << 24 | c0};
        std::vector<std::string> want;
        std::snprintf(line, sizeof line, "semi %d %u", int(semi), mode);
        want.push_back(line);
        uint32_t colour = c15(c0), prev_colour = colour;
        int px = 0, py = 0;
        const int count = rnd(1, 7);
        for (int k = 0; k < count; ++k) {
            if (shaded && k > 0) {
                const uint32_t c = uint32_t(rnd(0, 0xFFFFFF));
                words.push_back(c);
                colour = c15(c);
            }
            int x = rnd(0, 9) == 0 ? rnd(-1024, 1023) : rnd(-100, 400);
            int y = rnd(0, 9) == 0 ? rnd(-1024, 1023) : rnd(-100, 300);
            if (k > 0 && rnd(0, 2) == 0) {  // at or just inside a limit, on one axis
                const int d = rnd(0, 1);
                if (rnd(0, 1)) {
                    x = px >= 0 ? px - 1023 - d : px + 1023 + d, y = py;
                } else {
                    x = px, y = py >= 0 ? py - 511 - d : py + 511 + d;
                }
            }
            words.push_back(xy(x, y));
            if (k > 0 && std::abs(x - px) < 1024 && std::abs(y - py) < 512) {
                if (shaded) {
                    std::snprintf(line, sizeof line, "shaded_line %d,%d %d,%d", px + ox, py + oy, x + ox, y + oy);
                    want.push_back(line);
                    std::snprintf(line, sizeof line, "line_colour %04x %04x", prev_colour, colour);
                } else {
                    std::snprintf(line, sizeof line, "line %d,%d %d,%d", px + ox, py + oy, x + ox, y + oy);
                    want.push_back(line);
                    std::snprintf(line, sizeof line, "line_colour %04x", colour);
                }
                want.push_back(line);
            }
            px = x, py = y, prev_colour = colour;
        }
        // A marker too early is a vertex (mono, (0, 0)) or a colour (shaded);
        // where the line may end it ends it.
        const uint32_t marker = 0x50005000u | uint32_t(rnd(0, 0xFFF)) | uint32_t(rnd(0, 0xFFF)) << 16;
        if (count == 1 && !shaded) {
            words.push_back(marker);
            const int x = int(int16_t(uint16_t((marker & 0x7FF) << 5)) >> 5);
            const int y = int(int16_t(uint16_t(((marker >> 16) & 0x7FF) << 5)) >> 5);
            if (std::abs(x - px) < 1024 && std::abs(y - py) < 512) {
                std::snprintf(line, sizeof line, "line %d,%d %d,%d", px + ox, py + oy, x + ox, y + oy);
                want.push_back(line);
                std::snprintf(line, sizeof line, "line_colour %04x", colour);
                want.push_back(line);
            }
        } else if (count == 1) {
            words.push_back(marker);  // taken as the next colour: nothing drawn
            words.push_back(xy(px, py));
            std::snprintf(line, sizeof line, "shaded_line %d,%d %d,%d", px + ox, py + oy, px + ox, py + oy);
            want.push_back(line);
            std::snprintf(line, sizeof line, "line_colour %04x %04x", colour, c15(marker));
            want.push_back(line);
        }
        words.push_back(marker);
        words.push_back(0xE1000000u | uint32_t(n & 15));  // a command again
        for (uint32_t w : words) psx_write_word(io::GPU_GP0, w);
        std::vector<std::string> got;
        for (const std::string& e : g_log)
            if (e.rfind("skip_field", 0) && e.rfind("dither", 0)) got.push_back(e);
        EXPECT_EQ(got, want);
        EXPECT_EQ(gpustat() & 15, uint32_t(n & 15));
        if (HasFailure()) return;
    }
}

TEST_F(DecodeTest, TransfersReachTheBackend) {
    gp0({0x80000000, xy(1, 2), xy(3, 4), 0});  // size 0 means 1024 x 512
    // 3 x 1 pixels take two data words; the high half of the second is dropped.
    gp0({0xA0000000, xy(8, 9), xy(3, 1)});
    EXPECT_EQ(gpu_dma_vram_upload_words(), 2u);
    gp0({0x00020001, 0xFFFF0003});
    EXPECT_EQ(draws(), (Log{"copy 1 2 3 4 1024 512", "transfer_in 8 9 3 1"}));
    EXPECT_EQ(gpu_get_vram()[9 * 1024 + 10], 3);
    EXPECT_EQ(gpu_get_vram()[9 * 1024 + 11], 0);
    // Data after the rectangle begins a new command.
    gp0({0xE6000001});
    EXPECT_EQ(gpustat() & (1u << 11), 1u << 11);
}

// Every VRAM change reaches the replacement textures in order around the
// backend's own call: through the backend's note slot when it has one, else
// through the replacement-texture services directly.
TEST_F(DecodeTest, ReplacementTexturesHearOfEveryVramChange) {
    static GpuBackend with_note;
    with_note = kRecorder;
    with_note.name = "note recorder";
    with_note.hd_texture_note = [](int32_t kind, int32_t a, int32_t b, int32_t c, int32_t d,
                                   int32_t e, int32_t f) {
        note("note %d %d %d %d %d %d %d", kind, a, b, c, d, e, f);
    };
    with_note.vram_upload_open = [](int32_t open) { note("open %d", open); };
    // Vulkan has no note slot: its CPU-side VRAM is brought up to date around a copy.
    static GpuBackend vulkan;
    vulkan = kRecorder;
    vulkan.name = "vulkan recorder";
    vulkan.vram_read = [](int32_t x, int32_t y) {
        note("read %d %d", x, y);
        return uint16_t(0);
    };
    struct Case {
        int which;
        const GpuBackend* backend;
        int hd_active;
        Log expected;
    };
    const Case cases[] = {
        {1, &with_note, 1,
         {"fill 16 0 16 2 0003", "note 0 16 0 16 2 0 0", "note 3 1 2 3 4 5 6", "copy 5 6 1 2 3 4",
          "note 4 0 0 0 0 0 0", "open 1", "note 2 8 9 2 1 0 0", "transfer_in 8 9 2 1",
          "note 1 8 9 2 1 0 0", "open 0", "flat_rect 4 5 6 7 001f", "note 0 4 5 6 7 0 0",
          "note 0 7 8 1 1 0 0"}},
        {1, &kRecorder, 1,
         {"fill 16 0 16 2 0003", "invalidate 16 0 16 2", "begin_copy 5 6 1 2 3 4", "copy 5 6 1 2 3 4",
          "end_copy", "begin_upload 8 9 2 1", "transfer_in 8 9 2 1", "track_upload 8 9 2 1",
          "flat_rect 4 5 6 7 001f", "invalidate 4 5 6 7", "invalidate 7 8 1 1"}},
        {2, &vulkan, 1,
         {"fill 16 0 16 2 0003", "invalidate 16 0 16 2", "read 0 0", "begin_copy 5 6 1 2 3 4",
          "copy 5 6 1 2 3 4", "read 0 0", "end_copy", "begin_upload 8 9 2 1", "transfer_in 8 9 2 1",
          "track_upload 8 9 2 1", "flat_rect 4 5 6 7 001f", "invalidate 4 5 6 7",
          "invalidate 7 8 1 1"}},
        // Inactive replacement textures hear nothing, even through the slot.
        {1, &with_note, 0,
         {"fill 16 0 16 2 0003", "copy 5 6 1 2 3 4", "open 1", "transfer_in 8 9 2 1", "open 0",
          "flat_rect 4 5 6 7 001f"}},
    };
    static const GpuBackend* current;
    static int active;
    for (const Case& c : cases) {
        current = c.backend;
        active = c.hd_active;
        GpuServices s{};
        s.gl_backend_get = [] { return current; };
        s.vk_backend_get = [] { return current; };
        s.gpu_hd_textures_active = [] { return active; };
        s.gpu_hd_textures_invalidate = [](int32_t x, int32_t y, int32_t w, int32_t h) {
            note("invalidate %d %d %d %d", x, y, w, h);
        };
        s.gpu_hd_textures_begin_copy = [](int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w,
                                          int32_t h) {
            note("begin_copy %d %d %d %d %d %d", sx, sy, dx, dy, w, h);
        };
        s.gpu_hd_textures_end_copy = [] { note("end_copy"); };
        s.gpu_hd_textures_begin_upload = [](int32_t x, int32_t y, int32_t w, int32_t h) {
            note("begin_upload %d %d %d %d", x, y, w, h);
        };
        s.gpu_hd_textures_track_upload = [](int32_t x, int32_t y, int32_t w, int32_t h,
                                            const uint16_t*) {
            note("track_upload %d %d %d %d", x, y, w, h);
        };
        gpu_services_install(&s);
        gr_set_backend(c.which);
        gpu_reset_state(1);
        gp0({0xE3000000, 0xE4000000 | (511u << 10) | 1023u});
        g_log.clear();
        gp0({0x0200001F, xy(16, 0), xy(16, 2)});
        gp0({0x80000000, xy(5, 6), xy(1, 2), xy(3, 4)});
        gp0({0xA0000000, xy(8, 9), xy(2, 1), 0x00020001});
        gp0({0x600000FF, xy(4, 5), xy(6, 7)});
        gr_vram_write(7, 8, 0x1234);  // a single pixel written by the text layer
        EXPECT_EQ(draws(), c.expected) << "backend " << c.which << " " << c.backend->name << " active " << c.hd_active;
    }
}

TEST_F(DecodeTest, SkipFieldIsSentOncePerChange) {
    gp1(0x08000024);  // 480-line interlaced
    gp0({0x680000FF, xy(1, 1), 0x680000FF, xy(2, 2)});
    auto sent = [] {
        int n = 0;
        for (const std::string& s : g_log) n += s.rfind("skip_field", 0) == 0;
        return n;
    };
    EXPECT_EQ(sent(), 1);
    // After the backend is re-initialised the next draw sends the field again.
    gr_init(gpu_get_vram());
    gp0({0x680000FF, xy(3, 3)});
    EXPECT_EQ(sent(), 2);
}

TEST_F(DecodeTest, UnavailableRendererFallsBackToSoftware) {
    gpu_services_reset_defaults();
    testing::internal::CaptureStdout();
    gr_set_backend(2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "lumivane: renderer = vulkan requested but unavailable \xE2\x80\x94 falling back to "
              "software\n");
    EXPECT_EQ(gr_backend(), 0);
}

}  // namespace

namespace {

struct HdRecord {
    std::vector<std::string> calls;
};
HdRecord g_hd;

GpuServices hd_services() {
    GpuServices s{};
    s.gpu_hd_textures_active = [] { return 1; };
    s.gpu_hd_textures_dump_enabled = [] { return 1; };
    s.gpu_hd_textures_invalidate = [](int32_t x, int32_t y, int32_t w, int32_t h) {
        char line[96];
        std::snprintf(line, sizeof line, "invalidate %d %d %d %d", x, y, w, h);
        g_hd.calls.emplace_back(line);
    };
    s.gpu_hd_textures_observe_draw = [](int32_t, int32_t, int32_t, const int32_t rect[4], uint32_t,
                                        int32_t) {
        char line[96];
        std::snprintf(line, sizeof line, "observe u %d..%d v %d..%d", rect[0], rect[2], rect[1], rect[3]);
        g_hd.calls.emplace_back(line);
    };
    return s;
}

class ReplacementTextureTest : public GpuTest {
protected:
    void SetUp() override {
        GpuTest::SetUp();
        const GpuServices s = hd_services();
        gpu_services_install(&s);
        g_hd.calls.clear();
    }
    void TearDown() override {
        gpu_services_reset_defaults();
        GpuTest::TearDown();
    }
};

TEST_F(ReplacementTextureTest, ObservedTexelRangesDropTheExclusiveEnd) {
    // u 0..16 growing to the right over 16 pixels reads texels 0..15.
    gp0({0x24808080, xy(0, 0), 0x0000, xy(16, 0), 0x0010, xy(0, 16), 0x1000});
    // A sprite at u 250, 10 wide crosses the page edge: the whole row of the page.
    gp0({0x64808080, xy(40, 0), 250u, xy(10, 4)});
    ASSERT_EQ(g_hd.calls.size(), 4u);
    EXPECT_EQ(g_hd.calls[0], "observe u 0..15 v 0..15");
    EXPECT_EQ(g_hd.calls[1], "invalidate 0 0 17 17");
    EXPECT_EQ(g_hd.calls[2], "observe u 0..255 v 0..3");
    EXPECT_EQ(g_hd.calls[3], "invalidate 40 0 10 4");
}

TEST_F(ReplacementTextureTest, InterlacedFillSkipsTheShownFieldButReportsTheWholeRectangle) {
    gp1(0x08000024);  // 480 lines interlaced; drawing to the displayed field is off
    if (gpu_raster_skipped_row() != 1) gpu_vblank_tick();
    ASSERT_EQ(gpu_raster_skipped_row(), 1);
    for (int y = 0; y < 5; ++y) set_px(0, 1 + y, 0x1111);
    gp0({0x020000FF, xy(0, 1), xy(16, 4)});  // rows 1..4, odd ones are skipped
    EXPECT_EQ(px(0, 1), 0x1111);
    EXPECT_EQ(px(0, 2), 0x001F);
    EXPECT_EQ(px(0, 3), 0x1111);
    EXPECT_EQ(px(0, 4), 0x001F);
    EXPECT_EQ(g_hd.calls, (std::vector<std::string>{"invalidate 0 1 16 4"}));
    gpu_vblank_tick();  // the other field: even rows are skipped
    ASSERT_EQ(gpu_raster_skipped_row(), 0);
    gp0({0x0200FF00, xy(0, 1), xy(16, 4)});
    EXPECT_EQ(px(0, 1), 0x03E0);
    EXPECT_EQ(px(0, 2), 0x001F);
    EXPECT_EQ(px(0, 3), 0x03E0);
    EXPECT_EQ(px(0, 5), 0x1111);  // the row below the rectangle stays untouched
}

}  // namespace

namespace {

// The recorder as the OpenGL backend, also noting whether a CPU-to-VRAM upload is open.
void use_recorder_noting_open_uploads()
{
    static GpuBackend with_open;
    with_open = kRecorder;
    with_open.vram_upload_open = [](int32_t open) { note("open %d", open); };
    GpuServices s{};
    s.gl_backend_get = [] { return static_cast<const GpuBackend*>(&with_open); };
    gpu_services_install(&s);
    gr_set_backend(1);
}

// A render pass's checkpoint gives back every register of the GPU section and the
// poll count, tells the backend the drawing state it keeps (in a fixed order) and
// whether a CPU-to-VRAM data phase is open, and is used only once; the pass hash
// is an FNV-1a of the section from its own start value, then of the poll count.
// A process that never saved has nothing to put back: a restore changes no
// register (its own process, since any earlier save would fill the slot).
TEST_F(DecodeTest, PassRestoreBeforeAnySaveDoesNothing) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto restore_unsaved = [this] {
        gp0({0xE5000000u | (7u << 11) | 9u, 0xE1000000u | 0x21Fu});
        const uint32_t status = gpustat();
        std::vector<uint8_t> before(gpu_snapshot_bytes()), after(gpu_snapshot_bytes());
        gpu_snapshot_write(before.data());
        gpu_pass_checkpoint_restore();
        gpu_snapshot_write(after.data());
        std::_Exit(before == after && gpustat() == status ? 0 : 3);
    };
    EXPECT_EXIT(restore_unsaved(), testing::ExitedWithCode(0), "");
}

TEST_F(DecodeTest, PassCheckpointPutsBackTheRegistersAndResendsTheDrawingState) {
    use_recorder_noting_open_uploads();
    std::mt19937 rng(31);
    auto scramble = [&] {
        auto r = [&](uint32_t mask) { return uint32_t(rng()) & mask; };
        gp0({0xE1000000u | r(0x7FF), 0xE2000000u | r(0xFFFFF), 0xE3000000u | r(0x7FFFF),
             0xE4000000u | r(0x7FFFF), 0xE5000000u | r(0x3FFFFF), 0xE6000000u | r(3)});
        gp1(0x03000000u | (rng() & 1));
        gp1(0x05000000u | (rng() & 0x7FFFF));
        gp1(0x06000000u | (rng() & 0xFFFFFF));
        gp1(0x07000000u | (rng() & 0xFFFFF));
        gp1(0x08000000u | (rng() & 0x3F));
        for (uint32_t i = rng() % 7; i > 0; --i) gpustat();
    };
    auto section = [] {
        std::vector<uint8_t> b(gpu_snapshot_bytes());
        gpu_snapshot_write(b.data());
        return b;
    };
    auto hash = [](const std::vector<uint8_t>& b, uint32_t polls) {
        uint64_t h = 0x14650FB0739D0383ull;
        for (uint8_t v : b) h = (h ^ v) * 0x100000001B3ull;
        return (h ^ polls) * 0x100000001B3ull;
    };
    for (int round = 0; round < 20; ++round) {
        scramble();
        const bool open = round & 1;
        if (open) gp0({0xA0000000, xy(8 + 4 * round, 9), xy(4, 2), 0x00020001});  // three words still to come
        ASSERT_LE(gpu_snapshot_bytes(), 512u);
        ASSERT_EQ(gpu_pass_checkpoint_save(), 1);
        const std::vector<uint8_t> saved = section();
        const uint32_t polls = gpu::r.gpustat_poll_count;
        const uint64_t saved_hash = gpu_pass_state_hash();
        ASSERT_EQ(saved_hash, hash(saved, polls)) << round;
        char line[64];
        Log want;
        std::snprintf(line, sizeof line, "window %x", gpu::r.texture_window_value);
        want.push_back(line);
        std::snprintf(line, sizeof line, "area %d %d %d %d", gpu::r.draw_area_left, gpu::r.draw_area_top,
                      gpu::r.draw_area_right, gpu::r.draw_area_bottom);
        want.push_back(line);
        std::snprintf(line, sizeof line, "offset %d %d", gpu::r.draw_offset_x, gpu::r.draw_offset_y);
        want.push_back(line);
        std::snprintf(line, sizeof line, "mask %d %d", gpu::r.set_mask_bit, gpu::r.check_mask_bit);
        want.push_back(line);
        std::snprintf(line, sizeof line, "dither %d", gpu::r.dither_enabled);
        want.push_back(line);
        want.push_back(open ? "open 1" : "open 0");

        // The pass: other state, the upload finished or never begun, a command half collected.
        scramble();
        gpustat();
        gp0({0x00000000, 0x00000000, 0x00000000, 0x38000000, 0});
        ASSERT_NE(gpu_pass_state_hash(), saved_hash) << round;
        g_log.clear();
        gpu_pass_checkpoint_restore();
        EXPECT_EQ(g_log, want) << round;
        EXPECT_EQ(section(), saved) << round;
        EXPECT_EQ(gpu::r.gpustat_poll_count, polls) << round;
        EXPECT_EQ(gpu_pass_state_hash(), saved_hash) << round;
        g_log.clear();
        gpu_pass_checkpoint_restore();  // the slot is empty now
        EXPECT_TRUE(g_log.empty()) << round;
        if (open) {  // the data phase goes on where it stood
            gp0({0x00040003, 0x00060005, 0x00080007});
            EXPECT_EQ(gpu_get_vram()[10 * 1024 + 11 + 4 * round] & 0x7FFF, 8) << round;
        }
        gp0({0x01000000});
    }
    // With the queue model on the section does not fit the slot: no checkpoint, no hash.
    source_gpu_queue_enabled = 1;
    EXPECT_GT(gpu_snapshot_bytes(), 512u);
    EXPECT_EQ(gpu_pass_checkpoint_save(), 0);
    EXPECT_EQ(gpu_pass_state_hash(), 0u);
    source_gpu_queue_enabled = 0;
}

}  // namespace

namespace {

// Lines by their bounding box, rectangles half-open in their size, 1 x 1 flat
// sprites by their point; 16 x 16 flat and 1 x 1 textured sprites always reach
// the backend. Positions are after the draw offset; the draw area is
// (100, 50)-(199, 149).
TEST_F(DecodeTest, PrimitivesOutsideTheDrawAreaAreNotSent) {
    const int ox = 5, oy = -3;
    gp0({0xE3000000u | (50u << 10) | 100u, 0xE4000000u | (149u << 10) | 199u,
         0xE5000000u | (uint32_t(oy & 0x7FF) << 11) | uint32_t(ox)});
    struct Case {
        uint32_t op;
        int x0, y0, x1, y1;  // line ends, or a rectangle's position and size
        bool sent;
    };
    const Case cases[] = {
        {0x40, 50, 60, 99, 60, false},   {0x40, 50, 60, 100, 60, true},   {0x40, 200, 60, 250, 60, false},
        {0x40, 199, 60, 250, 60, true},  {0x40, 120, 10, 120, 49, false}, {0x40, 120, 10, 120, 50, true},
        {0x40, 120, 150, 120, 300, false}, {0x40, 120, 149, 120, 300, true}, {0x50, 100, 49, 60, 10, false},
        {0x50, 100, 50, 60, 10, true},    {0x50, 300, 149, 199, 140, true}, {0x50, 300, 140, 200, 140, false},
        {0x60, 90, 60, 10, 5, false},    {0x60, 90, 60, 11, 5, true},     {0x60, 199, 60, 5, 5, true},
        {0x60, 200, 60, 5, 5, false},    {0x60, 120, 40, 5, 10, false},   {0x60, 120, 40, 5, 11, true},
        {0x60, 120, 149, 5, 5, true},    {0x60, 120, 150, 5, 5, false},   {0x64, 90, 60, 10, 5, false},
        {0x60, 120, 60, 5, 0, false},    {0x60, 120, 60, 0, 5, false},    {0x64, 120, 60, 5, 0, false},
        {0x64, 90, 60, 11, 5, true},     {0x64, 120, 150, 5, 5, false},   {0x70, 92, 60, 8, 8, false},
        {0x70, 93, 60, 8, 8, true},      {0x70, 120, 142, 8, 8, true},    {0x70, 120, 150, 8, 8, false},
        {0x74, 92, 60, 8, 8, false},     {0x74, 120, 42, 8, 8, false},    {0x74, 120, 43, 8, 8, true},
        {0x68, 199, 149, 1, 1, true},    {0x68, 200, 149, 1, 1, false},   {0x68, 99, 50, 1, 1, false},
        {0x68, 100, 49, 1, 1, false},    {0x68, 100, 150, 1, 1, false},   {0x68, 100, 50, 1, 1, true},
        {0x78, 0, 0, 16, 16, true},      {0x6C, 0, 0, 1, 1, true},        {0x7C, 300, 0, 16, 16, false},
        {0x7C, 190, 140, 16, 16, true},
    };
    for (const Case& c : cases) {
        const bool line = c.op < 0x60, shaded = c.op & 0x10, textured = c.op >= 0x60 && (c.op & 4);
        std::vector<uint32_t> w = {c.op << 24 | 0x102030u, xy(c.x0 - ox, c.y0 - oy)};
        if (line) {
            if (shaded) w.push_back(0x405060);
            w.push_back(xy(c.x1 - ox, c.y1 - oy));
        } else {
            if (textured) w.push_back(0);
            if (((c.op >> 3) & 3) == 0) w.push_back(xy(c.x1, c.y1));
        }
        g_log.clear();
        for (uint32_t word : w) psx_write_word(io::GPU_GP0, word);
        EXPECT_EQ(!draws().empty(), c.sent) << std::hex << c.op << std::dec << " " << c.x0 << "," << c.y0 << " "
                                            << c.x1 << "," << c.y1;
    }
}

}  // namespace

namespace {

// A state load gives the backend the loaded drawing state and whether an upload
// is open, sets the video standard, and restores the 24-bit upload edge and the
// previous display height; masking the 24-bit helpers zeroes exactly their 12
// bytes, and nothing for a short block or none.
TEST_F(DecodeTest, StateLoadResendsTheDrawingState) {
    use_recorder_noting_open_uploads();
    gp0({0xE1000000u | 0x2A7u, 0xE2000000u | 0x54321u, 0xE3000000u | 7u << 10 | 9u, 0xE4000000u | 200u << 10 | 300u,
         0xE5000000u | (uint32_t(-6 & 0x7FF) << 11) | 11u, 0xE6000003u});
    gp1(0x08000018);  // PAL, 24-bit
    gp1(0x07000000u | 20u | 260u << 10);
    const uint16_t px[4] = {1, 2, 3, 4};
    upload(100, 0, 4, 1, px);  // the upload edge at 104
    gp0({0xA0000000, xy(0, 10), xy(4, 4), 0});  // an upload left open
    std::vector<uint8_t> image(gpu_snapshot_bytes());
    gpu_snapshot_write(image.data());
    gp0({0, 0, 0, 0, 0, 0, 0});  // finish the upload
    gp0({0xE1000000u, 0xE2000000u, 0xE3000000u, 0xE4000000u | 511u << 10 | 1023u, 0xE5000000u, 0xE6000000u});
    gp1(0x08000000);
    gpu_depth24_upload_span_reset();
    gp1(0x07000000u | 20u | 300u << 10);  // another height seen since the save
    g_log.clear();
    ASSERT_EQ(gpu_snapshot_read(image.data(), uint32_t(image.size())), 1);
    EXPECT_EQ(g_log, (Log{"area 9 7 300 200", "dither 1", "mask 1 1", "window 54321", "offset 11 -6", "semi 0 1",
                          "open 1"}));
    EXPECT_EQ(psx_video_timing_is_pal(), 1);
    EXPECT_EQ(gpu_depth24_rgb_limit(100, 320), 2u);  // 8 bytes: two 24-bit pixels
    EXPECT_EQ(gpu_depth24_present_hold_tick(), 0u);  // saved without a skip
    gpu_vblank_tick();
    EXPECT_EQ(gpu_depth24_present_hold_tick(), 0u);  // and without a hold
    gp1(0x07000000u | 20u | 300u << 10);  // a height other than the loaded one holds the presents
    gpu_vblank_tick();
    EXPECT_EQ(gpu_depth24_present_hold_tick(), 1u);
    gp0({0, 0, 0, 0, 0, 0, 0});
    // A skip flag set at saving time comes back; a word without the marker bit
    // takes its skip from any low bit.
    gp1(0x07000000u | 20u | 262u << 10);
    gpu_vblank_tick();
    ASSERT_EQ(gpu_depth24_present_hold_tick(), 1u);
    gpu_snapshot_write(image.data());
    gpu_depth24_on_savestate_loaded();
    ASSERT_EQ(gpu_snapshot_read(image.data(), uint32_t(image.size())), 1);
    EXPECT_EQ(gpu_depth24_present_hold_tick(), 1u);
    for (const auto& [low, skip] : {std::pair{0x02, 1u}, std::pair{0x00, 0u}}) {
        image[280] = uint8_t(low), image[281] = 0;
        ASSERT_EQ(gpu_snapshot_read(image.data(), uint32_t(image.size())), 1);
        EXPECT_EQ(gpu_depth24_present_hold_tick(), skip) << low;
    }
    // Lengths, and no image at all.
    EXPECT_EQ(gpu_snapshot_length_accepted(gpu_snapshot_bytes()), 1);
    EXPECT_EQ(gpu_snapshot_length_accepted(gpu_snapshot_bytes() + 1), 0);
    EXPECT_EQ(gpu_snapshot_length_accepted(gpu_snapshot_bytes() - 1), 0);
    EXPECT_EQ(gpu_snapshot_read(nullptr, uint32_t(image.size())), 0);
    gpu_snapshot_write(nullptr);
    // The 24-bit helpers of a block.
    std::vector<uint8_t> block(296, 0xAB);
    gpu_snapshot_mask_present_helpers(block.data(), 295);
    EXPECT_EQ(block, std::vector<uint8_t>(296, 0xAB));
    gpu_snapshot_mask_present_helpers(nullptr, 296);
    gpu_snapshot_mask_present_helpers(block.data(), 296);
    for (size_t i = 0; i < block.size(); ++i) {
        EXPECT_EQ(block[i], i >= 276 && i < 288 ? 0 : 0xAB) << i;
    }
    gr_set_backend(0);
    gpu_services_reset_defaults();
}

}  // namespace
