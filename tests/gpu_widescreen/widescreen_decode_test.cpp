// The GP0 decode around the widescreen layer: the size rule on the packet's
// own coordinates, the split screen's centre divider, shared split-screen UI
// items, the view each command hands the renderer with the margins it
// reveals, and the host background tiles (mirrored, live-palette, and drawn
// into the wide surface by the tile emitter).
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "runtime/gpu/gpu_precision.h"
#include "runtime/gpu/gpu_sw.h"
#include "runtime/gpu/ws_state.h"
#include "tests/gpu_widescreen/ws_fixture.h"

namespace {

using ws_test::kRam;
using ws_test::Widescreen;

uint32_t vtx(int32_t x, int32_t y) { return (uint32_t(y & 0xFFFF) << 16) | uint32_t(x & 0xFFFF); }

// The software renderer with its draws and wide-target changes recorded in order.
struct Call {
    char kind;  // L line, F flat rect, f flat triangle (x and w its span), T textured rect, s stretched
                // textured rect, D wide target off,
                // S wide target set, C wide surface configured (x the width, w the offset)
    int32_t x, w;
};
std::vector<Call> g_calls;
// Renderer views {on, shift, left pad, right pad}, margin clears {base, y, h, flags}
// and wide-surface clears {base, y, h, colour}.
std::vector<std::array<int32_t, 4>> g_views, g_margin_clears, g_wide_clears;
GpuBackend recording_backend() {
    GpuBackend b = SW_BACKEND;
    b.name = "decode-recorder";
    b.draw_line = [](int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t c) {
        g_calls.push_back({'L', x0, 0});
        SW_BACKEND.draw_line(x0, y0, x1, y1, c);
    };
    b.draw_flat_rect = [](int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c) {
        g_calls.push_back({'F', x, w});
        SW_BACKEND.draw_flat_rect(x, y, w, h, c);
    };
    b.draw_textured_rect = [](int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v, int32_t cx,
                              int32_t cy, int32_t page) {
        g_calls.push_back({'T', x, w});
        SW_BACKEND.draw_textured_rect(x, y, w, h, u, v, cx, cy, page);
    };
    b.draw_textured_rect_scaled = [](int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0, int32_t u1,
                                     int32_t v1, int32_t cx, int32_t cy, int32_t page) {
        g_calls.push_back({'s', x, w});
        SW_BACKEND.draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, cx, cy, page);
    };
    b.draw_flat_triangle = [](int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint16_t c) {
        g_calls.push_back({'f', std::min({x0, x1, x2}), std::max({x0, x1, x2}) - std::min({x0, x1, x2})});
        SW_BACKEND.draw_flat_triangle(x0, y0, x1, y1, x2, y2, c);
    };
    b.wide_disable_target = [] {
        g_calls.push_back({'D', 0, 0});
        SW_BACKEND.wide_disable_target();
    };
    b.wide_set_target = [](int32_t base) {
        g_calls.push_back({'S', base, 0});
        SW_BACKEND.wide_set_target(base);
    };
    b.wide_configure = [](int32_t width, int32_t offset) {
        g_calls.push_back({'C', width, offset});
        SW_BACKEND.wide_configure(width, offset);
    };
    b.wide_set_view = [](int32_t on, int32_t shift, int32_t pad_left, int32_t pad_right) {
        g_views.push_back({on, shift, pad_left, pad_right});
        SW_BACKEND.wide_set_view(on, shift, pad_left, pad_right);
    };
    b.wide_clear = [](int32_t base, int32_t y, int32_t h, uint16_t c) {
        g_wide_clears.push_back({base, y, h, c});
        SW_BACKEND.wide_clear(base, y, h, c);
    };
    b.wide_clear_margins = [](int32_t base, int32_t y, int32_t h, uint16_t c, int32_t flags) {
        g_margin_clears.push_back({base, y, h, flags});
        SW_BACKEND.wide_clear_margins(base, y, h, c, flags);
    };
    return b;
}
const GpuBackend s_recorder = recording_backend();

std::string kinds() {
    std::string s;
    for (const Call& c : g_calls)
        if (c.kind != 'C') s += c.kind;
    return s;
}

class Decode : public Widescreen {
protected:
    void SetUp() override {
        GpuServices s{};
        s.gl_backend_get = [] { return &s_recorder; };
        Widescreen::SetUp();
        gpu_services_install(&s);
        gr_set_backend(1);
        g_calls.clear();
    }
    void TearDown() override {
        gpu_ws_set_netplay_local_viewport(0, 0);
        gpu_ws_bg2d_set_host_arena(0, 0);
        gpu_ws_configure(4, 3, 0, 0, 0);
        gr_set_backend(0);
        gpu_services_reset_defaults();
    }
    static void area(int32_t left, int32_t right) {
        gp0(0xE3000000 | uint32_t(left));
        gp0(0xE4000000 | (239u << 10) | uint32_t(right));
    }
    // Two frames drawn as left and right halves: a vertical split screen.
    static void split_frames() {
        for (int f = 0; f < 2; ++f) {
            area(0, 159);
            area(160, 319);
            gpu_vblank_tick();
        }
        area(0, 319);
    }
};

}  // namespace

TEST_F(Decode, SizeRuleJudgesThePacketsOwnCoordinates) {
    // Anamorphic 16:9 with the triangle tagged as a HUD part anchored at the
    // centre: its x are compressed by 3/4 about 160 before drawing, but the
    // console's rule applies to the span the packet holds.
    gpu_ws_configure(16, 9, 0, 0, 1);
    struct Case {
        int32_t left, right;
        bool drawn;
    } cases[] = {{-100, 900, true}, {-200, 1000, false}};  // spans 1000 and 1200
    const uint32_t node = kRam + 0x400;
    for (const Case& c : cases) {
        gp0(0x02000000);
        gp0(0);
        gp0((240u << 16) | 1008u);
        const std::initializer_list<uint32_t> tri = {0x200000FF, vtx(c.left, 10), vtx(c.right, 10), vtx(400, 100)};
        store(node, {0x04000000});
        store(node + 4, tri);
        gpu_ws_tag_hud_prim(node, 0);
        run_packet(node, tri);
        EXPECT_EQ(gpu_vram_peek(300, 20) != 0, c.drawn) << c.left << ".." << c.right;
    }
}

// A textured quad tagged as a HUD part anchored at the centre is compressed
// by 3/4 about it: x 100..140 becomes 115..145.
TEST_F(Decode, TaggedTexturedQuadIsCompressedAboutItsAnchor) {
    gpu_ws_configure(16, 9, 0, 0, 1);
    const uint32_t node = kRam + 0x400;
    const std::initializer_list<uint32_t> quad = {0x2C808080, vtx(100, 10), 0, vtx(140, 10), 15,
                                                  vtx(100, 30), 15u << 8, vtx(140, 30), (15u << 8) | 15};
    store(node, {0x09000000});
    store(node + 4, quad);
    gpu_ws_tag_hud_prim(node, 0);
    g_calls.clear();
    run_packet(node, quad);
    ASSERT_EQ(g_calls.size(), 1u) << kinds();
    EXPECT_EQ(g_calls[0].x, 115);
    EXPECT_EQ(g_calls[0].w, 30);
}

TEST_F(Decode, SplitScreenDividerGoesStraightIntoVram) {
    gpu_ws_configure(16, 9, 0, 0, 2);
    gpu_ws_set_netplay_local_viewport(1, 0);
    split_frames();
    ASSERT_EQ(ws_local_viewport_layout(nullptr, nullptr, nullptr, nullptr), 1);
    int32_t offset = 0;
    ws_local_viewport_layout(nullptr, nullptr, nullptr, &offset);
    // The divider's column, 160, lies at 160 + offset in the local view's wide surface.
    struct Case {
        const char* what;
        std::vector<uint32_t> words;
        std::string calls;
    } cases[] = {
        {"line", {0x40000000, vtx(160, 0), vtx(160, 239)}, "DLS"},
        {"rectangle", {0x60000000, vtx(159, 0), vtx(2, 240)}, "DFS"},
        {"quad", {0x28000000, vtx(159, 0), vtx(161, 0), vtx(159, 240), vtx(161, 240)}, "DFS"},
        {"quad from above the top", {0x28000000, vtx(159, -4), vtx(161, -4), vtx(159, 240), vtx(161, 240)}, "DFS"},
        {"not black", {0x40000001, vtx(160, 0), vtx(160, 239)}, "L"},
        {"half height", {0x60000000, vtx(159, 0), vtx(2, 120)}, "F"},
        {"off centre", {0x28000000, vtx(100, 0), vtx(102, 0), vtx(100, 240), vtx(102, 240)}, "ff"},
    };
    std::vector<uint32_t> row(1024);
    for (const Case& c : cases) {
        for (uint32_t w : {0x02FFFFFFu, 0u, (240u << 16) | 320u}) gp0(w);
        gr_wide_clear(0, 0, 240, 0x7FFF);
        // A semi-transparent dot first: the divider is still drawn opaque.
        for (uint32_t w : {0x6A000000u, vtx(300, 200)}) gp0(w);
        g_calls.clear();
        for (uint32_t w : c.words) gp0(w);
        EXPECT_EQ(kinds(), c.calls) << c.what;
        const bool divider = c.calls[0] == 'D';
        ASSERT_GT(gr_render_wide_display(row.data(), 1024 * 4, 0, 100, 1), 0);
        EXPECT_EQ(row[size_t(160 + offset)] == 0xFFFFFFFFu, divider || c.words[1] == vtx(100, 0)) << c.what;
        if (divider) {
            EXPECT_EQ(gpu_vram_peek(160, 100), 0) << c.what;
            EXPECT_EQ(gpu_vram_peek(160, 239), 0) << c.what;  // down to the display's last row
        }
    }
    // Black quads of the divider's shape that are shaded or textured are ordinary
    // polygons: the wide target stays on.
    const std::vector<uint32_t> others[] = {
        {0x38000000, vtx(159, 0), 0, vtx(161, 0), 0, vtx(159, 240), 0, vtx(161, 240)},
        {0x2C000000, vtx(159, 0), 0, vtx(161, 0), 0, vtx(159, 240), 0, vtx(161, 240), 0},
    };
    for (const std::vector<uint32_t>& words : others) {
        g_calls.clear();
        for (uint32_t w : words) gp0(w);
        EXPECT_EQ(kinds().find('D'), std::string::npos) << std::hex << words[0] << " " << kinds();
    }
}

// The divider's exact shape: a black opaque untextured line or rectangle of
// non-zero width, within one column of the display's centre (160) after the
// draw offset, from above row 1 to the display's bottom (240). It is drawn at
// its offset position straight into VRAM.
TEST_F(Decode, SplitScreenDividerNeedsItsExactShape) {
    gpu_ws_configure(16, 9, 0, 0, 2);
    gpu_ws_set_netplay_local_viewport(1, 0);
    split_frames();
    ASSERT_EQ(ws_local_viewport_layout(nullptr, nullptr, nullptr, nullptr), 1);
    auto offset = [](int32_t x, int32_t y) { return 0xE5000000u | (uint32_t(y & 0x7FF) << 11) | uint32_t(x & 0x7FF); };
    struct Case {
        const char* what;
        std::vector<uint32_t> words;
        std::string calls;
        int32_t ox, oy, x, y0, y1;  // the offset, and for a divider the column and rows it covers in VRAM
    } cases[] = {
        {"line at 159", {0x40000000, vtx(159, 0), vtx(159, 239)}, "DLS", 0, 0, 159, 0, 239},
        {"line at 158", {0x40000000, vtx(158, 0), vtx(158, 239)}, "L", 0, 0, 0, 0, 0},
        {"line at 161", {0x40000000, vtx(161, 0), vtx(161, 239)}, "L", 0, 0, 0, 0, 0},
        {"line upwards, offset", {0x40000000, vtx(170, 239), vtx(170, 0)}, "DLS", -10, 4, 160, 4, 243},
        {"line offset past the centre", {0x40000000, vtx(160, 0), vtx(160, 239)}, "L", 2, 0, 0, 0, 0},
        {"line from row 1", {0x40000000, vtx(160, 1), vtx(160, 239)}, "L", 0, 0, 0, 0, 0},
        {"line to row 238", {0x40000000, vtx(160, 0), vtx(160, 238)}, "L", 0, 0, 0, 0, 0},
        {"line from row -5 to 250", {0x40000000, vtx(160, -5), vtx(160, 250)}, "DLS", 0, 0, 160, 0, 250},
        {"sloped line", {0x40000000, vtx(160, 0), vtx(161, 239)}, "L", 0, 0, 0, 0, 0},
        {"semi-transparent line", {0x42000000, vtx(160, 0), vtx(160, 239)}, "L", 0, 0, 0, 0, 0},
        {"shaded line", {0x50000000, vtx(160, 0), 0, vtx(160, 239)}, "", 0, 0, 0, 0, 0},
        {"rectangle from 158", {0x60000000, vtx(158, 0), vtx(3, 240)}, "F", 0, 0, 0, 0, 0},
        {"rectangle to 162", {0x60000000, vtx(159, 0), vtx(3, 240)}, "F", 0, 0, 0, 0, 0},
        {"rectangle at 160, one wide", {0x60000000, vtx(160, 0), vtx(1, 240)}, "DFS", 0, 0, 160, 0, 239},
        {"rectangle from row 1", {0x60000000, vtx(159, 1), vtx(2, 239)}, "F", 0, 0, 0, 0, 0},
        {"rectangle to row 239", {0x60000000, vtx(159, 0), vtx(2, 239)}, "F", 0, 0, 0, 0, 0},
        {"rectangle, offset", {0x60000000, vtx(169, -2), vtx(2, 245)}, "DFS", -10, 3, 159, 1, 245},
        {"rectangle of width 0", {0x60000000, vtx(160, 0), vtx(0, 240)}, "", 0, 0, 0, 0, 0},
        {"textured rectangle", {0x64000000, vtx(159, 0), 1, vtx(2, 240)}, "T", 0, 0, 0, 0, 0},
        {"line, offset right", {0x40000000, vtx(150, 0), vtx(150, 239)}, "DLS", 10, 0, 160, 0, 239},
        {"rectangle, offset right", {0x60000000, vtx(149, 0), vtx(2, 240)}, "DFS", 10, 0, 159, 0, 239},
        {"semi-transparent rectangle", {0x62000000, vtx(159, 0), vtx(2, 240)}, "F", 0, 0, 0, 0, 0},
        {"quad, offset", {0x28000000, vtx(169, -2), vtx(171, -2), vtx(169, 245), vtx(171, 245)}, "DFS", -10, 3, 159, 1, 248},
        {"quad, offset right", {0x28000000, vtx(149, 0), vtx(151, 0), vtx(149, 240), vtx(151, 240)}, "DFS", 10, 0, 159, 0, 239},
        {"quad, not black", {0x28000001, vtx(159, 0), vtx(161, 0), vtx(159, 240), vtx(161, 240)}, "ff", 0, 0, 0, 0, 0},
        {"quad, x0 off x2", {0x28000000, vtx(159, 0), vtx(161, 0), vtx(160, 240), vtx(161, 240)}, "ff", 0, 0, 0, 0, 0},
        {"quad, x1 off x3", {0x28000000, vtx(159, 0), vtx(161, 0), vtx(159, 240), vtx(160, 240)}, "ff", 0, 0, 0, 0, 0},
        {"quad, y0 off y1", {0x28000000, vtx(159, 0), vtx(161, 1), vtx(159, 240), vtx(161, 240)}, "ff", 0, 0, 0, 0, 0},
        {"quad, y2 off y3", {0x28000000, vtx(159, 0), vtx(161, 0), vtx(159, 240), vtx(161, 239)}, "ff", 0, 0, 0, 0, 0},
        {"quad from 158", {0x28000000, vtx(158, 0), vtx(160, 0), vtx(158, 240), vtx(160, 240)}, "ff", 0, 0, 0, 0, 0},
        {"quad to 162", {0x28000000, vtx(159, 0), vtx(162, 0), vtx(159, 240), vtx(162, 240)}, "ff", 0, 0, 0, 0, 0},
        {"quad of width 0", {0x28000000, vtx(160, 0), vtx(160, 0), vtx(160, 240), vtx(160, 240)}, "ff", 0, 0, 0, 0, 0},
        {"quad, reversed", {0x28000000, vtx(161, 0), vtx(159, 0), vtx(161, 240), vtx(159, 240)}, "ff", 0, 0, 0, 0, 0},
        {"quad to row 239", {0x28000000, vtx(159, 0), vtx(161, 0), vtx(159, 239), vtx(161, 239)}, "ff", 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        for (uint32_t w : {0x02FFFFFFu, 0u, (256u << 16) | 320u, offset(c.ox, c.oy)}) gp0(w);
        g_calls.clear();
        for (uint32_t w : c.words) gp0(w);
        EXPECT_EQ(kinds(), c.calls) << c.what;
        if (c.calls[0] == 'D') {
            EXPECT_EQ(g_calls[1].x, c.x) << c.what;
            EXPECT_EQ(gpu_vram_peek(c.x, c.y0), 0) << c.what;
            EXPECT_EQ(gpu_vram_peek(c.x, std::min(c.y1, 239)), 0) << c.what;  // the draw area ends at 239
            EXPECT_NE(gpu_vram_peek(162, 100), 0) << c.what;                     // no divider reaches column 162
            if (c.y0 > 0) {
                EXPECT_NE(gpu_vram_peek(c.x, c.y0 - 1), 0) << c.what;
            }
        }
    }
    gp0(offset(0, 0));
}

// A textured variable-size sprite tagged as a black reveal clears the wide
// margins behind its rows (after the draw offset, clipped to the draw area) of
// the frame buffer the draw area shows; only that kind, only in native wide,
// only with rows.
TEST_F(Decode, RevealTaggedSpritesClearTheMarginsBehindTheirRows) {
    gpu_ws_configure(16, 9, 0, 0, 2);
    display(320);
    area(0, 319);
    struct Case {
        const char* what;
        uint32_t op;
        int32_t y, h, oy;
        bool tagged;
        std::vector<std::array<int32_t, 4>> clears;
    } cases[] = {
        {"rows 20-35", 0x64, 20, 16, 0, true, {{0, 20, 16, 3}}},
        {"moved by the offset", 0x64, 20, 16, 5, true, {{0, 25, 16, 3}}},
        {"cut at the top", 0x64, -5, 16, 0, true, {{0, 0, 11, 3}}},
        {"cut at the bottom", 0x64, 230, 16, 0, true, {{0, 230, 10, 3}}},
        {"one row", 0x64, 239, 1, 0, true, {{0, 239, 1, 3}}},
        {"below the area", 0x64, 240, 16, 0, true, {}},
        {"no rows", 0x64, 20, 0, 0, true, {}},
        {"not tagged", 0x64, 20, 16, 0, false, {}},
        {"fixed size", 0x7C, 20, 16, 0, true, {}},
        {"flat", 0x60, 20, 16, 0, true, {}},
    };
    uint32_t node = kRam + 0x2000;
    for (const Case& c : cases) {
        gp0(0xE5000000u | (uint32_t(c.oy & 0x7FF) << 11));
        const bool textured = c.op & 4, variable = ((c.op >> 3) & 3) == 0;
        std::vector<uint32_t> words = {c.op << 24 | 0x808080, vtx(10, c.y)};
        if (textured) words.push_back(0);
        if (variable) words.push_back(uint32_t(c.h) << 16 | 16u);
        store(node, {0x04000000});
        for (size_t i = 0; i < words.size(); ++i) store(node + 4 + 4 * uint32_t(i), {words[i]});
        if (c.tagged) gpu_ws_tag_black_reveal_rect(node);
        g_margin_clears.clear();
        uint32_t a = node + 4;
        for (uint32_t w : words) {
            gpu_set_gp0_source(a);
            gpu_write_gp0(w);
            a += 4;
        }
        EXPECT_EQ(g_margin_clears, c.clears) << c.what;
        node += 0x40;
    }
    gp0(0xE5000000u);
    // The rows are cleared to black over what the margins held.
    const std::initializer_list<uint32_t> reveal = {0x64808080, vtx(10, 20), 0, (16u << 16) | 16u};
    gr_wide_clear_margins(0, 20, 16, 0x7FFF, 3);
    store(node, {0x04000000});
    store(node + 4, reveal);
    gpu_ws_tag_black_reveal_rect(node);
    run_packet(node, reveal);
    std::vector<uint32_t> row(426);
    ASSERT_EQ(gr_render_wide_display(row.data(), 426 * 4, 0, 25, 1), 426);
    EXPECT_EQ(row[3], 0xFF000000u);
    EXPECT_EQ(row[400], 0xFF000000u);
    // A drawing area that shows no frame buffer has no margins to clear.
    for (int32_t x : {911, 913, 401, 803}) gpu_ws_note_frame_buffer(x);
    gp0(0xE3000000 | 640u);
    gp0(0xE4000000 | (239u << 10) | 959u);
    const std::initializer_list<uint32_t> away = {0x64808080, vtx(650, 20), 0, (16u << 16) | 16u};
    node += 0x40;
    store(node, {0x04000000});
    store(node + 4, away);
    gpu_ws_tag_black_reveal_rect(node);
    g_margin_clears.clear();
    run_packet(node, away);
    EXPECT_TRUE(g_margin_clears.empty());
    area(0, 319);
    node += 0x40;
    gpu_ws_configure(16, 9, 0, 0, 1);  // anamorphic: no margins to clear
    g_margin_clears.clear();
    const std::initializer_list<uint32_t> sprite = {0x64808080, vtx(10, 20), 0, (16u << 16) | 16u};
    store(node + 4, sprite);
    gpu_ws_tag_black_reveal_rect(node);
    run_packet(node, sprite);
    EXPECT_TRUE(g_margin_clears.empty());
}

// Only a textured variable-size sprite tagged as a tiled strip is repeated
// across the squashed view; other kinds with the same tag are drawn once.
TEST_F(Decode, OnlyTexturedVariableSpritesAreTiledStrips) {
    gpu_ws_configure(16, 9, 0, 0, 1);
    struct Case {
        const char* what;
        std::vector<uint32_t> words;
        bool tagged;
        std::string calls;
    } cases[] = {
        {"sprite", {0x64808080, vtx(0, 50), 8, (16u << 16) | 16u}, true, std::string(13, 's')},
        {"untagged sprite", {0x64808080, vtx(0, 50), 8, (16u << 16) | 16u}, false, "T"},
        {"flat rectangle", {0x60808080, vtx(0, 50), (16u << 16) | 16u}, true, "F"},
        {"16 x 16 sprite", {0x7C808080, vtx(0, 50), 8}, true, "s"},
    };
    uint32_t node = kRam + 0x3000;
    for (const Case& c : cases) {
        store(node, {0x04000000});
        for (size_t i = 0; i < c.words.size(); ++i) store(node + 4 + 4 * uint32_t(i), {c.words[i]});
        if (c.tagged) gpu_ws_tag_tiled_strip(node, 160, 32, 16);
        g_calls.clear();
        uint32_t a = node + 4;
        for (uint32_t w : c.words) {
            gpu_set_gp0_source(a);
            gpu_write_gp0(w);
            a += 4;
        }
        EXPECT_EQ(kinds(), c.calls) << c.what;
        node += 0x40;
    }
}

// A render pass's restore hands the renderer the wide target of the restored
// draw area, as a sync at save time did.
TEST_F(Decode, PassRestoreAndStateLoadSyncTheWideTarget) {
    gpu_ws_configure(16, 9, 0, 0, 2);
    display(320);
    for (uint32_t x : {320u, 0u}) gp1(0x05000000 | x);  // two frame buffers shown
    area(0, 319);
    g_calls.clear();
    ws_nw_sync_target();
    std::vector<std::pair<char, int32_t>> want;
    for (const Call& c : g_calls) want.push_back({c.kind, c.x});
    ASSERT_FALSE(want.empty());
    ASSERT_EQ(gpu_pass_checkpoint_save(), 1);
    area(320, 639);  // the pass draws into the other buffer
    g_calls.clear();
    gpu_pass_checkpoint_restore();
    std::vector<std::pair<char, int32_t>> got;
    for (const Call& c : g_calls) got.push_back({c.kind, c.x});
    EXPECT_EQ(got, want);
    // A state load ends the same way: the loaded registers' wide target.
    std::vector<uint8_t> image(gpu_snapshot_bytes());
    gpu_snapshot_write(image.data());
    area(320, 639);
    g_calls.clear();
    ASSERT_EQ(gpu_snapshot_read(image.data(), uint32_t(image.size())), 1);
    got.clear();
    for (const Call& c : g_calls) got.push_back({c.kind, c.x});
    ASSERT_GE(got.size(), want.size());
    got.erase(got.begin(), got.end() - std::ptrdiff_t(want.size()));
    EXPECT_EQ(got, want);
}

// Native wide with HUD corners: a line at a screen edge moves out with its
// corner, one in the middle stays.
TEST_F(Decode, LinesAtTheEdgesFollowTheHudCorners) {
    gpu_ws_configure(16, 9, 0, 0, 2);
    gpu_ws_set_nw_hud_corners(1);
    const struct { int32_t x0, x1, drawn_at; } cases[] = {{10, 40, -43}, {290, 310, 343}, {150, 180, 150}};
    for (const auto& c : cases) {
        g_calls.clear();
        for (uint32_t w : {0x40FFFFFFu, vtx(c.x0, 10), vtx(c.x1, 12)}) gp0(w);
        ASSERT_EQ(kinds(), "L") << c.x0;
        EXPECT_EQ(g_calls[0].x, c.drawn_at) << c.x0;
    }
    gpu_ws_set_nw_hud_corners(0);
}

// In native wide a draw-area command retargets the wide surface: the frame
// buffer the area's left edge names, or none; other modes leave it alone.
TEST_F(Decode, DrawAreaCommandsRetargetTheWideSurface) {
    struct Case { int32_t mode, left; std::vector<std::pair<char, int32_t>> calls; };
    const Case cases[] = {
        {2, 320, {{'S', 320}}}, {2, 0, {{'S', 0}}}, {2, 640, {{'D', 0}}}, {1, 320, {}}, {0, 320, {}},
    };
    for (const Case& c : cases) {
        gpu_ws_configure(16, 9, 0, 0, 2);
        display(320);
        for (uint32_t x : {320u, 0u}) gp1(0x05000000 | x);  // two frame buffers shown
        // The list of recent frame buffers outlives a test: four fresh entries
        // push out what earlier tests left, then the two shown.
        for (int32_t x : {911, 913, 401, 803, 320, 0}) gpu_ws_note_frame_buffer(x);
        gpu_ws_configure(c.mode ? 16 : 4, c.mode ? 9 : 3, 0, 0, c.mode);
        g_calls.clear();
        gp0(0xE3000000u | uint32_t(c.left));
        std::vector<std::pair<char, int32_t>> got;
        for (const Call& k : g_calls) {
            if (k.kind != 'C') got.push_back({k.kind, k.kind == 'S' ? k.x : 0});
        }
        EXPECT_EQ(got, c.calls) << "mode " << c.mode << " left " << c.left;
    }
}

// The draw area is drawn into the display's wide surface while it overlaps the
// display by at least one column and one row, and into the local half's while
// it overlaps that half; one column or row further off it is not.
TEST_F(Decode, TheWideTargetFollowsADrawAreaUpToTheDisplaysEdges) {
    struct Case {
        int32_t lv_slot;  // -1: no local viewport, -2: nor that, and a display one line tall
        int32_t left, top, right, bottom;
        char kind;
        int32_t base;
    } cases[] = {
        // The display at (64, 16), 320 x 240.
        {-1, 0, 0, 64, 511, 'S', 64},    {-1, 0, 0, 63, 511, 'D', 0},     {-1, 383, 0, 1023, 511, 'S', 64},
        {-1, 384, 0, 1023, 511, 'D', 0}, {-1, 0, 0, 1023, 16, 'S', 64},   {-1, 0, 0, 1023, 15, 'D', 0},
        {-1, 0, 255, 1023, 511, 'S', 64}, {-1, 0, 256, 1023, 511, 'D', 0},
        // The local viewport: the left half from 64, the right half from 224.
        {0, 0, 0, 64, 20, 'S', 64},      {0, 0, 0, 63, 20, 'D', 0},       {0, 223, 0, 1023, 20, 'S', 64},
        {0, 224, 0, 1023, 20, 'D', 0},   {0, 100, 20, 200, 20, 'S', 64},  {0, 100, 21, 200, 20, 'D', 0},
        {1, 0, 0, 224, 20, 'S', 224},    {1, 0, 0, 223, 20, 'D', 0},      {1, 383, 0, 1023, 20, 'S', 224},
        {1, 384, 0, 1023, 20, 'D', 0},
        // A display of one line (row 16) still takes the area that crosses it.
        {-2, 0, 16, 1023, 16, 'S', 64},  {-2, 0, 17, 1023, 511, 'D', 0},
    };
    for (const Case& c : cases) {
        gpu_ws_configure(16, 9, 0, 0, 2);
        display(320);
        for (int32_t x : {911, 913, 401, 803}) gpu_ws_note_frame_buffer(x);  // none of the lefts below
        gp1(0x05000000 | (16u << 10) | 64u);
        if (c.lv_slot == -2) gp1(0x07000000 | (17u << 10) | 16u);
        gpu_ws_set_netplay_local_viewport(c.lv_slot >= 0, c.lv_slot);
        if (c.lv_slot >= 0) {
            for (int f = 0; f < 2; ++f) {
                area(64, 223);
                area(224, 383);
                gpu_vblank_tick();
            }
            ASSERT_EQ(ws_local_viewport_layout(nullptr, nullptr, nullptr, nullptr), 1);
        }
        g_calls.clear();
        gp0(0xE3000000u | (uint32_t(c.top) << 10) | uint32_t(c.left));
        gp0(0xE4000000u | (uint32_t(c.bottom) << 10) | uint32_t(c.right));
        char kind = 0;
        int32_t base = 0;
        for (const Call& k : g_calls)
            if (k.kind == 'S' || k.kind == 'D') kind = k.kind, base = k.kind == 'S' ? k.x : 0;
        EXPECT_EQ(kind, c.kind) << "slot " << c.lv_slot << " area " << c.left << "," << c.top << " .. " << c.right
                                << "," << c.bottom;
        EXPECT_EQ(base, c.base) << "slot " << c.lv_slot << " area " << c.left << "," << c.top << " .. " << c.right
                                << "," << c.bottom;
    }
}

// A native-wide fill clears the wide surface of the frame buffer it lands on:
// one of the last four the display showed, or the local view's base while the
// draw area is in it. Elsewhere, or with the picture shown at 4:3, it clears
// nothing, and a sync that finds native wide off hands the renderer a reset view.
TEST_F(Decode, NativeWideFillClearsTheSurfaceOfAKnownFrameBufferOrTheLocalView) {
    gpu_ws_configure(16, 9, 0, 0, 2);
    for (uint32_t x : {960u, 256u, 512u, 768u, 0u}) gp1(0x05000000 | x);  // 960 drops out of the four
    struct Case {
        const char* what;
        bool local_view;
        int32_t left, right, fill_x;
        bool cleared;
    } cases[] = {
        {"first of the four", false, 0, 1023, 256, true},
        {"last of the four", false, 0, 1023, 0, true},
        {"dropped from the four", false, 0, 1023, 960, false},
        {"never shown", false, 0, 1023, 640, false},
        {"local view base", true, 160, 319, 160, true},
        {"inside the local view, not its base", true, 160, 319, 176, false},
        {"local view base, draw area in the other half", true, 0, 159, 160, false},
        {"local view base with no local view", false, 160, 319, 160, false},
    };
    for (const Case& c : cases) {
        gpu_ws_set_netplay_local_viewport(c.local_view, 1);
        split_frames();
        ASSERT_EQ(ws_local_viewport_layout(nullptr, nullptr, nullptr, nullptr), c.local_view ? 1 : 0) << c.what;
        area(c.left, c.right);
        g_wide_clears.clear();
        for (uint32_t w : {0x020000FFu, (8u << 16) | uint32_t(c.fill_x), (4u << 16) | 16u}) gp0(w);
        const std::vector<std::array<int32_t, 4>> want = {{c.fill_x, 8, 4, 0x001F}};
        EXPECT_EQ(g_wide_clears, c.cleared ? want : decltype(want){}) << c.what;
    }

    // The same fill at a known frame buffer while the picture is shown at 4:3.
    gpu_ws_set_netplay_local_viewport(0, 0);
    gpu_ws_set_native_scene_predicate([] { return 1; });
    ASSERT_EQ(ws_native_wide_active(), 0);
    g_wide_clears.clear();
    for (uint32_t w : {0x020000FFu, 8u << 16, (4u << 16) | 16u}) gp0(w);
    EXPECT_TRUE(g_wide_clears.empty());
    gpu_ws_set_native_scene_predicate(nullptr);

    // Switching to anamorphic with the view moved turns the wide target off and
    // resets the view, which would otherwise shift the next wide drawing.
    gpu_ws_set_manual_view_anchor(1, 20);
    ASSERT_EQ(g_views.back(), (std::array<int32_t, 4>{1, 20, 0, 0}));
    g_calls.clear();
    gpu_ws_configure(16, 9, 0, 0, 1);
    EXPECT_EQ(kinds(), "D");
    EXPECT_EQ(g_views.back(), (std::array<int32_t, 4>{0, 0, 0, 0}));
    gpu_ws_set_manual_view_anchor(0, 0);
}

// Before four frame buffers have been shown the list is partly empty: a fill
// at column 0 that no shown frame buffer starts at clears nothing. The list
// outlives a test, so this runs in a fresh process.
TEST_F(Decode, AFillOutsideAShortFrameBufferListClearsNothing) {
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto child = [] {
        gpu_ws_configure(16, 9, 0, 0, 2);
        gp1(0x05000000 | 320u);
        area(0, 1023);
        int code = 0;
        for (uint32_t fill_x : {0u, 320u}) {
            g_wide_clears.clear();
            for (uint32_t w : {0x020000FFu, (8u << 16) | fill_x, (4u << 16) | 16u}) gp0(w);
            code = code * 4 + int(g_wide_clears.size());
        }
        std::_Exit(code);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0 * 4 + 1), "");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST_F(Decode, SharedSplitScreenItemIsDrawnOnEachHalf) {
    // Anamorphic 16:9: a HUD box across the centre line of a split screen is
    // drawn twice, a quarter display either side of the centre.
    gpu_ws_configure(16, 9, 0, 0, 1);
    gpu_ws_set_auto_ui_squash(1);
    gpu_ws_set_netplay_local_viewport(1, 0);
    const uint32_t A = kRam, D = kRam + 0x300;
    const std::initializer_list<uint32_t> box = {0x600000FF, vtx(150, 200), vtx(20, 10)};
    store(A, {D & 0xFFFFFF});
    store(D, {0x03FFFFFF});
    store(D + 4, box);
    struct Case {
        bool split;
        std::vector<int32_t> xs;
    } cases[] = {{true, {72, 232}}, {false, {152}}};
    for (const Case& c : cases) {
        if (c.split)
            split_frames();
        else
            for (int f = 0; f < 9; ++f) gpu_vblank_tick();
        gpu_ws_begin_linked_list();
        gpu_ws_prepass_linked_list(A);
        g_calls.clear();
        run_packet(D, box);
        gpu_ws_end_linked_list();
        ASSERT_EQ(g_calls.size(), c.xs.size()) << "split " << c.split;
        for (size_t i = 0; i < c.xs.size(); ++i) {
            EXPECT_EQ(g_calls[i].x, c.xs[i]) << "split " << c.split;
            EXPECT_EQ(g_calls[i].w, 15);
        }
    }
    // A sprite the game tagged itself is placed by its tag, once.
    const uint32_t anchor = kRam + 0x800;
    gpu_ws_configure(16, 9, anchor, 0, 1);
    psx_write_word(anchor, 160);
    split_frames();
    gpu_ws_begin_linked_list();
    gpu_ws_prepass_linked_list(A);
    psx_ws_sprite_tag(D, psx_read_word);
    g_calls.clear();
    run_packet(D, box);
    gpu_ws_end_linked_list();
    EXPECT_EQ(g_calls.size(), 1u);
    // A GPU reset (as at power-on and on a state load) forgets the tag: the
    // same packet is a shared item again, drawn on each half.
    gpu_reset_state(1);
    display(320);
    split_frames();
    gpu_ws_begin_linked_list();
    gpu_ws_prepass_linked_list(A);
    g_calls.clear();
    run_packet(D, box);
    gpu_ws_end_linked_list();
    EXPECT_EQ(g_calls.size(), 2u) << "the tag outlived the reset";
}

TEST_F(Decode, HudQuadsAtTheScreenEdgesAreSquashedTowardTheirAnchor) {
    gpu_ws_configure(16, 9, 0, 0, 1);
    gpu_ws_set_auto_ui_squash(1);
    // A box, one on the bottom row, and a strip the full height: none covers the screen.
    for (const auto& [y0, y1] : {std::pair{200, 210}, std::pair{230, 240}, std::pair{0, 240}}) {
        const uint32_t A = kRam, D = kRam + 0x300;
        const std::initializer_list<uint32_t> quad = {0x280000FF, vtx(0, y0), vtx(20, y0), vtx(0, y1), vtx(20, y1)};
        store(A, {D & 0xFFFFFF});
        store(D, {0x05FFFFFF});
        store(D + 4, quad);
        for (int f = 0; f < 9; ++f) gpu_vblank_tick();
        gpu_ws_begin_linked_list();
        gpu_ws_prepass_linked_list(A);
        g_calls.clear();
        run_packet(D, quad);
        gpu_ws_end_linked_list();
        ASSERT_EQ(g_calls.size(), 2u) << y0;
        for (const Call& c : g_calls) {
            EXPECT_EQ(c.x, 0) << y0;
            EXPECT_EQ(c.w, 15) << y0 << ": the right edge moves toward the left anchor";
        }
    }
    // A triangle of the scene, too large for an interface item, keeps its place.
    const uint32_t A = kRam, D = kRam + 0x300;
    const std::initializer_list<uint32_t> tri = {0x200000FF, vtx(20, 10), vtx(300, 10), vtx(20, 200)};
    store(A, {D & 0xFFFFFF});
    store(D, {0x04FFFFFF});
    store(D + 4, tri);
    for (int f = 0; f < 9; ++f) gpu_vblank_tick();
    gpu_ws_begin_linked_list();
    gpu_ws_prepass_linked_list(A);
    g_calls.clear();
    run_packet(D, tri);
    gpu_ws_end_linked_list();
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0].x, 20);
    EXPECT_EQ(g_calls[0].w, 280);
}

namespace {

// Native wide at 16:9 over a 320-wide display (53 extra columns a side) with
// the frame buffer at column 0, drawn by the recording software renderer.
class CommandView : public Decode {
protected:
    static constexpr uint32_t kCamera = kRam + 0x100;
    void SetUp() override {
        Decode::SetUp();
        gp1(0x05000000);
        gpu_ws_configure(16, 9, 0, 0, 2);
        area(0, 319);
        g_views.clear();
        g_margin_clears.clear();
    }
    void TearDown() override {
        gpu_ws_set_view_anchor(0, 0, 0, 0);
        gpu_ws_set_manual_view_anchor(0, 0);
        gpu_ws_set_nw_left_hud_packet_range(0, 0);
        Decode::TearDown();
        sw_wide_configure(0, 0);
    }
    // The game's camera at x, its level spanning [min, max]: sampled as the
    // background hooks do once a frame.
    static void camera(int16_t x, int16_t min, int16_t max) {
        psx_write_half(kCamera, uint16_t(x));
        psx_write_half(kCamera + 4, uint16_t(min));
        psx_write_half(kCamera + 8, uint16_t(max));
        psx_write_byte(kCamera + 12, 1);
        gpu_ws_set_view_anchor(kCamera, kCamera + 4, kCamera + 8, kCamera + 12);
        ws_view_sample();
    }
    static void square(int32_t x, int32_t y) {
        gp0(0x600000FF);
        gp0(vtx(x, y));
        gp0(vtx(16, 16));
    }
    static void fill_rows(int32_t y, int32_t h) {
        gp0(0x02FF0000);
        gp0(vtx(0, y));
        gp0(vtx(320, h));
    }
    // Columns of wide-surface row y that hold anything.
    static std::vector<int32_t> drawn_columns(int32_t y) {
        std::vector<uint32_t> row(426);
        EXPECT_EQ(gr_render_wide_display(row.data(), 426 * 4, 0, y, 1), 426);
        std::vector<int32_t> cols;
        for (int32_t x = 0; x < 426; ++x)
            if ((row[size_t(x)] & 0xFFFFFF) != 0) cols.push_back(x);
        return cols;
    }
};

}  // namespace

// In native-wide frames the draw area's columns widen by the margins beside
// the view, moved by the view's shift: a triangle whose box ends on the
// widened left edge is drawn, one a column further out is culled, and the
// same on the right; rectangles use the same bounds, half-open.
TEST_F(CommandView, CullingWidensByTheMarginsMovedByTheViewShift) {
    const int32_t m = draw_area_wide_x_margin(), w = ws_disp_w();
    ASSERT_GT(m, 1);
    ASSERT_EQ(w, 320);
    for (const int32_t shift : {0, 12, -12}) {
        gpu_ws_set_manual_view_anchor(1, shift);
        int32_t v[5];
        ws_view_packet(v);
        ASSERT_EQ(v[2], shift);
        const int32_t left = -m - std::max(shift, 0), right = w + m - 1 - std::min(shift, 0);
        const struct {
            int32_t x0;  // a flat triangle spanning x0..x0+10
            bool drawn;
        } triangles[] = {{left - 10, true}, {left - 11, false}, {right, true}, {right + 1, false}};
        for (const auto& c : triangles) {
            g_calls.clear();
            gp0(0x200000FF);
            gp0(vtx(c.x0, 100));
            gp0(vtx(c.x0 + 10, 100));
            gp0(vtx(c.x0, 110));
            EXPECT_EQ(kinds().find('f') != std::string::npos, c.drawn) << "shift " << shift << " at " << c.x0;
        }
    }
    gpu_ws_set_manual_view_anchor(0, 0);

    // A picture barely wider than 4:3 has a margin of one column, which widens too.
    gpu_ws_configure(134, 100, 0, 0, 2);
    area(0, 319);
    ASSERT_EQ(draw_area_wide_x_margin(), 1);
    for (const auto& c : {std::pair{-11, true}, {-12, false}, {320, true}, {321, false}}) {
        g_calls.clear();
        gp0(0x200000FF);
        gp0(vtx(c.first, 100));
        gp0(vtx(c.first + 10, 100));
        gp0(vtx(c.first, 110));
        EXPECT_EQ(kinds().find('f') != std::string::npos, c.second) << "one-column margin at " << c.first;
    }
}

TEST_F(CommandView, TheCamerasViewMovesTheWidePicture) {
    // Ten units from the level's left end: 10 columns on the left, 96 on the
    // right, the picture moved 43 columns left of centre.
    camera(1000, 990, 5000);
    square(100, 20);
    ASSERT_FALSE(g_views.empty());
    EXPECT_EQ(g_views.back(), (std::array<int32_t, 4>{1, -43, 0, 0}));
    const std::vector<int32_t> moved = drawn_columns(25);
    ASSERT_EQ(moved.size(), 16u);
    EXPECT_EQ(moved.front(), 53 + 100 - 43);
    // A view two frames old is not used: the picture is centred again.
    s_frame_count += 2;
    square(100, 60);
    EXPECT_EQ(g_views.back(), (std::array<int32_t, 4>{1, 0, 0, 0}));
    const std::vector<int32_t> centred = drawn_columns(65);
    ASSERT_EQ(centred.size(), 16u);
    EXPECT_EQ(centred.front(), 53 + 100);
}

TEST_F(CommandView, ANarrowLevelPadsBothSidesAndAnInactiveCameraCentres) {
    // Ten units to the left end, twenty to the right: 76 columns of padding, split evenly.
    camera(1000, 990, 1020);
    square(100, 20);
    EXPECT_EQ(g_views.back(), (std::array<int32_t, 4>{1, -5, 38, 38}));
    // The game says the camera is not in use: the view is centred.
    psx_write_byte(kCamera + 12, 0);
    ws_view_sample();
    square(100, 20);
    EXPECT_EQ(g_views.back(), (std::array<int32_t, 4>{1, 0, 0, 0}));
    // The camera's halfword may sit in the upper half of its word.
    psx_write_byte(kCamera + 12, 1);
    psx_write_half(kCamera + 2, 1000);
    psx_write_half(kCamera, 0);
    psx_write_half(kCamera + 8, 5000);
    gpu_ws_set_view_anchor(kCamera + 2, kCamera + 4, kCamera + 8, kCamera + 12);
    ws_view_sample();
    square(100, 20);
    EXPECT_EQ(g_views.back(), (std::array<int32_t, 4>{1, -43, 0, 0}));
}

TEST_F(CommandView, MarginsAreClearedOncePerDrawAreaTopEachFrame) {
    camera(1000, 990, 5000);
    // The fill widens into the margins; the frame's first draw blacks them.
    fill_rows(0, 240);
    square(100, 20);
    EXPECT_EQ(drawn_columns(100).front(), 53);
    fill_rows(0, 240);
    square(140, 20);
    EXPECT_EQ(drawn_columns(100).front(), 0) << "cleared a second time in the same frame";
    gp0(0xE3000000 | (240u << 10));
    gp0(0xE4000000 | (479u << 10) | 319u);
    square(100, 260);
    gp0(0xE3000000 | (240u << 10) | 320u);  // not a frame buffer
    gp0(0xE4000000 | (479u << 10) | 639u);
    square(340, 260);
    ++s_frame_count;
    ws_view_sample();
    area(0, 319);
    square(100, 20);
    square(120, 20);
    const std::vector<std::array<int32_t, 4>> want = {{0, 0, 240, 3}, {0, 240, 240, 3}, {0, 0, 240, 3}};
    EXPECT_EQ(g_margin_clears, want);
    // A centred view moves nothing and reveals nothing: no clear.
    g_margin_clears.clear();
    ++s_frame_count;
    camera(1000, 0, 5000);
    square(100, 20);
    EXPECT_TRUE(g_margin_clears.empty());
    // A reset or a loaded state forgets the clears: the same frame clears again.
    camera(1000, 990, 5000);
    square(100, 20);
    square(120, 20);
    ASSERT_EQ(g_margin_clears.size(), 1u);
    gpu_ws_reset_detection();
    square(100, 20);
    EXPECT_EQ(g_margin_clears.size(), 2u);
}

TEST_F(CommandView, LeftHudPacketsAndAnchoredHudKeepTheCentredView) {
    gpu_ws_set_manual_view_anchor(1, 20);
    const uint32_t hud = kRam + 0x9000, anchored = kRam + 0x9100, world = kRam + 0x9200;
    gpu_ws_set_nw_left_hud_packet_range(hud, hud + 0x100);
    const std::initializer_list<uint32_t> box = {0x600000FF, vtx(10, 10), vtx(16, 16)};
    for (uint32_t node : {hud, anchored, world}) {
        store(node, {0x03FFFFFF});
        store(node + 4, box);
    }
    gpu_ws_tag_hud_prim(anchored, 1);
    for (const auto& [node, shift] : {std::pair{hud, 0}, std::pair{anchored, 0}, std::pair{world, 20}}) {
        run_packet(node, box);
        ASSERT_FALSE(g_views.empty());
        EXPECT_EQ(g_views.back(), (std::array<int32_t, 4>{1, shift, 0, 0})) << std::hex << node;
    }
}

namespace {

class HostTiles : public Widescreen {
protected:
    static constexpr uint32_t kArena = kRam + 0x8000;
    void SetUp() override {
        Widescreen::SetUp();
        gpu_ws_bg2d_set_host_arena(kArena, 256);
        // A 15-bit page at x 64: texel u, v holds u + 1.
        gp0(0xE1000000 | 1u | (2u << 7));
        gp0(0xA0000000);
        gp0(vtx(64, 0));
        gp0(vtx(16, 16));
        for (int v = 0; v < 16; ++v)
            for (int u = 0; u < 16; u += 2) gp0(uint32_t(u + 1) | uint32_t(u + 2) << 16);
    }
    void TearDown() override {
        gpu_ws_set_view_anchor(0, 0, 0, 0);
        gpu_ws_bg2d_set_host_arena(0, 0);
        gpu_ws_configure(4, 3, 0, 0, 0);
        sw_wide_configure(0, 0);
    }
    // A raw 16 x 16 sprite at (x, y) in the arena's slot k with the given slot
    // marker and slot word 3, drawn as the DMA hands it over.
    static void tile(int k, int32_t x, int32_t y, uint32_t marker, uint32_t word3 = 0, uint32_t pad = 0,
                     uint32_t op = 0x7D808080) {
        const uint32_t node = kArena + 32u * uint32_t(k);
        const std::initializer_list<uint32_t> textured = {op, vtx(x, y), 0}, flat = {op, vtx(x, y)};
        const std::initializer_list<uint32_t> sprite = (op >> 26 & 1) ? textured : flat;
        store(node + 4, sprite);
        store(node + 16, {word3, pad, pad, marker});
        run_packet(node, sprite);
    }
};

}  // namespace

TEST_F(HostTiles, MirroredAndLivePaletteTilesKeepTheirPlace) {
    // Anamorphic with the HUD-sprite rule: an ordinary 16 x 16 sprite would be
    // compressed; a host tile stays where its drawer put it.
    gpu_ws_configure(16, 9, 0, 1, 1);
    tile(0, 10, 20, WS_BG2D_SLOT_MARKER);
    tile(1, 10, 40, 0x80000000u | WS_BG2D_SLOT_MARKER);
    tile(2, 10, 60, WS_BG2D_SLOT_MARKER + 1, 5u << 16);  // a bank: OpenGL only
    tile(3, 10, 80, WS_BG2D_SLOT_MARKER + 1, 0xFFF0u);    // no bank in the high half
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(gpu_vram_peek(uint32_t(10 + i), 20), i + 1) << i;
        EXPECT_EQ(gpu_vram_peek(uint32_t(10 + i), 40), 16 - i) << "mirrored " << i;
        EXPECT_EQ(gpu_vram_peek(uint32_t(10 + i), 60), 0) << "live palette " << i;
        EXPECT_EQ(gpu_vram_peek(uint32_t(10 + i), 80), i + 1) << "second marker " << i;
    }
    // The same words outside the arena are an ordinary sprite, compressed.
    const std::initializer_list<uint32_t> sprite = {0x7D808080, vtx(10, 100), 0};
    store(kRam + 0x9004, sprite);
    run_packet(kRam + 0x9000, sprite);
    EXPECT_EQ(gpu_vram_peek(25, 100), 0);
    // So are an 8 x 8 textured and a 16 x 16 flat sprite in a slot with its marker.
    tile(4, 10, 120, WS_BG2D_SLOT_MARKER, 0, 0, 0x75808080);
    EXPECT_EQ(gpu_vram_peek(17, 120), 0);
    tile(5, 10, 140, WS_BG2D_SLOT_MARKER, 0, 0, 0x79808080);
    EXPECT_EQ(gpu_vram_peek(25, 140), 0);
    EXPECT_NE(gpu_vram_peek(11, 140), 0);
}

TEST_F(HostTiles, WideSurfaceTakesHostTilesPastTheViewPadding) {
    // Native wide at 320 (53 columns a side) with a camera in a level only 26
    // units wide, whose view pads 40 columns off each edge of the wide
    // surface (the host tile carries the same view): a host tile in the left
    // margin still reaches it, an ordinary sprite there does not.
    gpu_ws_configure(16, 9, 0, 0, 2);
    gp0(0xE3000000);
    gp0(0xE4000000 | (239u << 10) | 319u);
    const uint32_t cam = kRam + 0x100;
    store(cam, {1000, 987, 1013, 1});
    gpu_ws_set_view_anchor(cam, cam + 4, cam + 8, cam + 12);
    ws_view_sample();
    tile(0, -50, 20, WS_BG2D_SLOT_MARKER, 0, 40);
    const std::initializer_list<uint32_t> sprite = {0x7D808080, vtx(-50, 60), 0};
    store(kRam + 0x9004, sprite);
    run_packet(kRam + 0x9000, sprite);
    std::vector<uint32_t> row(426);
    for (const auto& [y, drawn] : {std::pair{20, true}, std::pair{60, false}}) {
        ASSERT_EQ(gr_render_wide_display(row.data(), 426 * 4, 0, y, 1), 426);
        EXPECT_EQ(row[3] != 0xFF000000u, drawn) << y;
        EXPECT_EQ(row[18] != 0xFF000000u, drawn) << y;
    }
}

namespace {

// Host tiles on a recording OpenGL table, with the precision services' bank
// selection recorded: each tile's draw with the modulation and blending held
// at the time, and the bank selections around it.
std::vector<std::string> g_tile_log;
int32_t g_bank_accepted = 1;
std::array<int32_t, 4> g_tile_mod;
std::array<int32_t, 2> g_tile_blend;
template <typename... A>
std::string joined(const char* what, A... args) {
    std::string s = what;
    ((s += " " + std::to_string(args)), ...);
    return s;
}
std::string held() {
    return joined(" /", g_tile_mod[0], g_tile_mod[1], g_tile_mod[2], g_tile_mod[3], g_tile_blend[0], g_tile_blend[1]);
}
GpuBackend tile_recorder() {
    GpuBackend b = SW_BACKEND;
    b.name = "tile-recorder";
    b.set_color_modulation = [](int32_t r, int32_t g, int32_t bl, int32_t raw) { g_tile_mod = {r, g, bl, raw}; };
    b.set_semi_transparency = [](int32_t on, int32_t mode) { g_tile_blend = {on, mode}; };
    b.draw_textured_rect = [](int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v, int32_t, int32_t,
                              int32_t) { g_tile_log.push_back(joined("T", x, y, w, h, u, v) + held()); };
    b.draw_textured_rect_scaled = [](int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0, int32_t u1,
                                     int32_t v1, int32_t, int32_t, int32_t) {
        g_tile_log.push_back(joined("s", x, y, w, h, u0, v0, u1, v1) + held());
    };
    return b;
}
const GpuBackend s_tile_recorder = tile_recorder();

class HostTilesOnOpenGl : public HostTiles {
protected:
    void SetUp() override {
        HostTiles::SetUp();
        GpuServices s{};
        s.gl_backend_get = [] { return &s_tile_recorder; };
        gpu_services_install(&s);
        GpuPrecisionServices p = g_gpu_precision_services;
        p.gl_renderer_select_texture_bank_live_clut = [](int32_t bank) {
            g_tile_log.push_back(joined("live", bank));
            return g_bank_accepted;
        };
        p.gl_renderer_select_texture_bank = [](uint32_t bank) {
            g_tile_log.push_back(joined("bank", bank));
            return int32_t(1);
        };
        gpu_precision_services_install(&p);
        gr_set_backend(1);
        gpu_ws_configure(16, 9, 0, 1, 1);
        g_bank_accepted = 1;
    }
    void TearDown() override {
        gp0(0xE3000000);
        gp0(0xE4000000 | (511u << 10) | 1023u);
        gp0(0xE5000000);
        gr_set_backend(0);
        gpu_precision_services_reset_defaults();
        gpu_services_reset_defaults();
        HostTiles::TearDown();
    }
    // The calls one tile makes, after the renderer was left holding other values.
    static std::vector<std::string> drawn(int k, int32_t x, int32_t y, uint32_t marker, uint32_t word3,
                                          uint32_t op = 0x7C808080) {
        gr_set_color_modulation(1, 2, 3, 1);
        gr_set_semi_transparency(0, 3);
        g_tile_log.clear();
        tile(k, x, y, marker, word3, 0, op);
        return g_tile_log;
    }
};

}  // namespace

// A host tile is moved by the drawing offset only, kept while it touches the
// drawing area, drawn with its own colour and blending, and mirrored over
// the same 16 texel rows; a live-palette tile selects its bank (the high half
// of slot word 3) before the draw and deselects it after, and is dropped when
// the bank is refused or the renderer is not OpenGL.
TEST_F(HostTilesOnOpenGl, OffsetEdgeColourMirrorAndBankSelection) {
    using V = std::vector<std::string>;
    const uint32_t M = WS_BG2D_SLOT_MARKER;
    gp0(0xE5000000 | 7u << 11 | 5u);
    EXPECT_EQ(drawn(0, 10, 20, M, 0, 0x7E102030), V{"T 15 27 16 16 0 0 / 48 32 16 0 1 0"});
    gp0(0xE5000000);
    EXPECT_EQ(drawn(1, 10, 40, 0x80000000u | M, 0), V{"s 10 40 16 16 15 0 -1 16 / 128 128 128 0 0 0"});
    // A drawing area from (100, 100): tiles ending just before it are dropped, one reaching it is drawn.
    gp0(0xE3000000 | 100u << 10 | 100u);
    EXPECT_EQ(drawn(2, 84, 120, M, 0), V{});
    EXPECT_EQ(drawn(3, 120, 84, M, 0), V{});
    EXPECT_EQ(drawn(4, 85, 85, M, 0).size(), 1u);
    gp0(0xE3000000);
    const std::string plain = "T 10 60 16 16 0 0 / 128 128 128 0 0 0";
    EXPECT_EQ(drawn(5, 10, 60, M + 1, 5u << 16), (V{"live 5", plain, "bank 0"}));
    EXPECT_EQ(drawn(6, 10, 60, M + 1, 0x10000u), (V{"live 1", plain, "bank 0"}));
    EXPECT_EQ(drawn(7, 10, 60, M + 1, 0xFFFFu), V{plain});
    EXPECT_EQ(drawn(0, 10, 60, M, 5u << 16), V{plain});
    g_bank_accepted = 0;
    EXPECT_EQ(drawn(1, 10, 60, M + 1, 5u << 16), V{"live 5"});
    // In software the bank is never asked for, even by a renderer that would take it.
    g_bank_accepted = 1;
    gr_set_backend(0);
    EXPECT_EQ(drawn(2, 10, 200, M + 1, 5u << 16), V{});
    EXPECT_EQ(gpu_vram_peek(10, 200), 0);
}

namespace {

// The native-wide geometry, the netplay local viewport and the wide target the
// renderer is given, against a reference of their rules over long runs of
// mixed events: aspects and modes, displays of every width, moved, 24-bit or
// off, draw areas anywhere (empty ones too), frame buffers, split frames and
// the local viewport's switches and gate.
TEST_F(Decode, WideGeometryAndTargetFollowTheRules) {
    struct Ref {
        int mode = 0, num = 4, den = 3, xnum = 1, xden = 1;
        bool lv_cfg = false, lv_slot = false;
        uint32_t lv_addr = 0;
        std::vector<uint32_t> lv_gate;
        std::vector<int32_t> fbs;
        uint32_t fmv_frame = uint32_t(-1);
        int fmv = 0;
        static GpuDisplayInfo info() {
            GpuDisplayInfo i{};
            gpu_get_display_info(&i);
            return i;
        }
        bool wider() const { return int64_t(num) * 3 > int64_t(den) * 4; }
        bool gate() const {
            if (!lv_addr || lv_gate.empty()) return true;
            return std::count(lv_gate.begin(), lv_gate.end(), psx_read_word(lv_addr)) > 0;
        }
        // Every scene is gameplay shown wide unless the picture is 24-bit.
        bool wide_active() {
            if (mode != 2) return false;
            if (fmv_frame != uint32_t(s_frame_count)) fmv_frame = uint32_t(s_frame_count), fmv = info().depth24;
            return !fmv;
        }
        bool layout(int32_t* base, int32_t* half_out, int32_t* pw, int32_t* off) const {
            const GpuDisplayInfo i = info();
            if (!lv_cfg || mode != 2 || !wider() || !ws::split_ages_recent() || !gate()) return false;
            const int32_t W = i.width;
            if (i.depth24 || i.disabled || W < 2 || (W & 1) || i.height == 0) return false;
            const int32_t half = W / 2;
            const int32_t target = int32_t((int64_t(W) * num * 3 + int64_t(den) * 2) / (int64_t(den) * 4));
            const int32_t extra = std::max(target, half) - half;
            if (extra < 2) return false;
            *base = i.display_x + (lv_slot ? half : 0), *half_out = half, *pw = half + 2 * (extra / 2),
            *off = extra / 2;
            return true;
        }
        int32_t offset() const {
            if (mode != 2 || !wider()) return 0;
            int32_t b, h, pw, off;
            if (layout(&b, &h, &pw, &off)) return off;
            const int64_t w = info().width;
            return int32_t(((int64_t(num) * 3 - int64_t(den) * 4) * w + int64_t(den) * 4) / (int64_t(den) * 8));
        }
        int32_t present_width() {
            int32_t b, h, pw, off;
            if (layout(&b, &h, &pw, &off)) return pw;
            return wide_active() ? info().width + 2 * offset() : info().width;
        }
        // View sources and the view record.
        bool manual = false, bounds = false;
        uint32_t cam_a = 0, min_a = 0, max_a = 0, act_a = 0;
        int32_t bmin = 0, bmax = 0;
        std::array<int32_t, 5> v{};
        uint32_t v_frame = uint32_t(-1);
        static int32_t half_at(uint32_t a) { return int16_t(psx_read_word(a & ~3u) >> ((a & 2) * 8)); }
        bool view_enabled() {
            return (manual || (cam_a && min_a && max_a && act_a)) && mode == 2 && wide_active() && info().width <= 384;
        }
        void sample() {
            if (manual || !view_enabled()) return;
            const int32_t o = wide_active() ? offset() : 0;
            const int32_t cam = half_at(cam_a), mn = bounds ? bmin : half_at(min_a), mx = bounds ? bmax : half_at(max_a);
            if (mx < cam || cam < mn || o <= 0 || mn > mx) {
                v = {o, o, 0, 0, 0};
            } else {
                const int32_t dl = cam - mn, dr = mx - cam;
                const int32_t right = std::min(2 * o - std::min(dl, o), dr), left = std::min(dl, 2 * o - right);
                const int32_t rest = 2 * o - right - left, p1 = rest / 2;
                v = {left, right, left - o + p1, p1, rest - p1};
            }
            if (((psx_read_word(act_a & ~3u) >> ((act_a & 3) * 8)) & 0xFF) == 0) v = {o, o, 0, 0, 0};
            v_frame = uint32_t(s_frame_count);
        }
        // The renderer calls of a wide-target sync: C width offset, S base or D.
        std::vector<Call> sync() {
            if (!wide_active()) return {{'D', 0, 0}};
            std::vector<Call> out{{'C', present_width(), offset()}};
            GpuDrawArea a{};
            gpu_get_draw_area(&a);
            const GpuDisplayInfo d = info();
            int32_t b, h, pw, off;
            if (layout(&b, &h, &pw, &off) && h > 0 && d.height > 0 && a.right >= b && a.left < b + h &&
                a.bottom >= a.top)
                out.push_back({'S', b, 0});
            else if (lv_cfg)
                out.push_back({'D', 0, 0});
            else if (!d.depth24 && !d.disabled && d.width > 0 && d.height > 0 && a.right >= d.display_x &&
                     a.left < d.display_x + d.width && a.bottom >= d.display_y && a.top < d.display_y + d.height)
                out.push_back({'S', d.display_x, 0});
            else if (std::count(fbs.begin(), fbs.end(), a.left))
                out.push_back({'S', a.left, 0});
            else
                out.push_back({'D', 0, 0});
            return out;
        }
    } m;
    const auto text = [](const std::vector<Call>& calls) {
        std::string t;
        for (const Call& c : calls) t += std::string(1, c.kind) + std::to_string(c.x) + "," + std::to_string(c.w) + " ";
        return t;
    };
    gpu_ws_set_full_2d(1);
    ws::view.fb_n = 0;
    std::mt19937 rng(1402);
    auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
    const int aspects[][2] = {{16, 9}, {4, 3}, {21, 9}, {5, 4}, {3, 2}, {13, 9}, {7, 5}, {9, 5}, {11, 8}};
    const uint32_t gate_values[] = {7, 11};
    store(kRam, {7});
    std::string what;
    for (int step = 0; step < 30000; ++step) {
        g_calls.clear();
        std::vector<Call> expected;
        bool synced = true;
        switch (pick(11)) {
        case 0: {
            const auto& a = aspects[pick(9)];
            const int mode = pick(3);
            gpu_ws_configure(a[0], a[1], 0, 0, mode);
            m.num = a[0], m.den = a[1], m.mode = mode, m.xnum = m.xden = 1;
            if (mode == 1) {
                const int g = std::gcd(4 * m.den, 3 * m.num);
                m.xnum = 4 * m.den / g, m.xden = 3 * m.num / g;
            }
            what = "configure " + std::to_string(a[0]) + ":" + std::to_string(a[1]) + " mode " + std::to_string(mode);
            break;
        }
        case 1: {
            const int k = pick(7);
            if (k == 6) gp1(0x06000000 | (uint32_t(0x200 + 3064 + pick(2) * 32) << 12) | 0x200u);  // 384 or 388 columns at 320
            if (k == 0) gp1(0x08000000 | uint32_t(pick(4)) | (pick(5) == 0 ? 0x10u : 0u) | (pick(6) == 0 ? 0x40u : 0u));
            if (k == 1) gp1(0x06000000 | (uint32_t(0x200 + 24 + pick(40) * (pick(2) ? 8 : 220)) << 12) | 0x200u);
            if (k == 2) gp1(0x06000000);
            if (k == 3) gp1(0x07000000 | (uint32_t(16 + pick(3) * 112) << 10) | 16u);
            if (k == 4) gp1(0x03000000 | uint32_t(pick(5) == 0));  // now and then off
            const uint32_t xs[] = {0, 256, 320, 512, 640, 960};
            if (k == 5) gp1(0x05000000 | (uint32_t(pick(3) * 16) << 10) | xs[pick(6)]);
            if (k == 5) {
                const int32_t x = int32_t(Ref::info().display_x);
                if (!std::count(m.fbs.begin(), m.fbs.end(), x)) {
                    if (m.fbs.size() == 4) m.fbs.erase(m.fbs.begin());
                    m.fbs.push_back(x);
                }
            }
            ++s_frame_count;  // the display is judged afresh in the next frame
            ws_nw_sync_target();
            what = "display " + std::to_string(k);
            break;
        }
        case 2: case 3: {
            // A draw area: the display's, one of its halves, another frame buffer's, or an empty one.
            const GpuDisplayInfo i = Ref::info();
            const int32_t x = i.display_x, w = std::max(2, i.width);
            const int32_t lefts[] = {x, x + w / 2, x + w / 2 - 1, 640, x + w, 0, x - 1, 256, 960};
            const int32_t left = std::clamp(lefts[pick(9)], 0, 1023);
            const int32_t right = std::clamp(left + (pick(4) == 0 ? -1 : pick(2) ? w / 2 - 1 : w - 1), 0, 1023);
            const int32_t top = pick(4) == 0 ? 300 : 0, bottom = pick(5) == 0 ? top - 1 : top + 239;
            gp0(0xE3000000 | uint32_t(std::max(0, top)) << 10 | uint32_t(left));
            g_calls.clear();
            gp0(0xE4000000 | uint32_t(std::max(0, bottom)) << 10 | uint32_t(right));
            if (m.mode != 2) synced = false;
            what = "draw area " + std::to_string(left) + ".." + std::to_string(right) + " " + std::to_string(top) +
                   ".." + std::to_string(bottom);
            break;
        }
        case 4:
            m.lv_cfg = pick(2), m.lv_slot = pick(2);
            gpu_ws_set_netplay_local_viewport(m.lv_cfg, m.lv_slot ? 1 : pick(2) * 2);
            what = "local viewport";
            break;
        case 5: {
            const int count = pick(3) ? 0 : 2;
            gpu_ws_set_local_viewport_state_gate(kRam, gate_values, count);
            m.lv_addr = count ? kRam : 0, m.lv_gate.assign(gate_values, gate_values + count);
            store(kRam, {pick(2) ? 7u : 9u});
            synced = false;
            what = "gate";
            break;
        }
        case 6: case 7: {
            // One frame of drawing: the halves of the shown display, or all of it.
            const GpuDisplayInfo i = Ref::info();
            const uint32_t x = uint32_t(i.display_x), half = uint32_t(i.width / 2), end = x + uint32_t(i.width) - 1;
            const bool split = pick(3) != 0;
            if (split) area(int32_t(x), int32_t(x + half - 1)), area(int32_t(x + half), int32_t(end & 0x3FF));
            else area(int32_t(x), int32_t(end & 0x3FF));
            gpu_vblank_tick();
            ++s_frame_count;
            g_calls.clear();
            ws_nw_sync_target();
            what = split ? "split frame" : "full frame";
            break;
        }
        case 8: {
            const int k = pick(6);
            g_views.clear();
            std::array<int32_t, 4> view_call{-9, -9, -9, -9};
            if (k == 0) {
                const uint32_t c = pick(5) ? kRam + 0x40 + 2 * uint32_t(pick(2)) : 0, mn = pick(6) ? kRam + 0x44 : 0,
                               mx = pick(6) ? kRam + 0x48 + 2 * uint32_t(pick(2)) : 0,
                               act = pick(6) ? kRam + 0x4C + uint32_t(pick(4)) : 0;
                gpu_ws_set_view_anchor(c, mn, mx, act);
                m.manual = false, m.bounds = false, m.cam_a = c, m.min_a = mn, m.max_a = mx, m.act_a = act;
                m.v = {}, m.v_frame = uint32_t(-1), view_call = {0, 0, 0, 0};
                what = "view anchor";
            } else if (k == 1) {
                const int32_t lo = pick(80) - 20, hi = lo + (pick(3) ? pick(300) - 20 : -pick(2));
                const bool on = pick(2);
                gpu_ws_set_view_bounds_override(on, lo, hi);
                m.bounds = on && hi >= lo, m.bmin = lo, m.bmax = hi;
                what = "bounds";
            } else if (k == 2) {
                const bool on = pick(2);
                const int32_t anchor = pick(241) - 120;
                gpu_ws_set_manual_view_anchor(on, anchor);
                if (on) {
                    const int32_t o = m.offset(), a = std::clamp(anchor, -o, o);
                    m.manual = true, m.v = {o + a, o - a, a, 0, 0}, m.v_frame = uint32_t(s_frame_count);
                    view_call = {m.view_enabled(), a, 0, 0};
                } else {
                    if (m.manual && !m.cam_a) m.v_frame = uint32_t(-1), view_call = {0, 0, 0, 0};
                    m.manual = false;
                }
                what = "manual anchor";
            } else if (k == 3) {
                // The camera and the level's bounds move; the view is sampled.
                const uint32_t cam = uint32_t(pick(420) - 10) & 0xFFFF, cam2 = uint32_t(pick(420) - 10) & 0xFFFF;
                store(kRam + 0x40, {cam | cam2 << 16, uint32_t(pick(3) * 25) | uint32_t(pick(3) * 25) << 16,
                                    uint32_t(40 + pick(4) * 100) | uint32_t(40 + pick(4) * 100) << 16,
                                    uint32_t(pick(3) ? 0x01010101u : 0) ^ (pick(2) ? 0xFFu << (8 * pick(4)) : 0)});
                what = "camera moves";
            } else {
                ws_view_sample();
                m.sample();
                what = "sample";
            }
            ASSERT_EQ((std::vector<int32_t>(ws::view.v, ws::view.v + 5)), std::vector<int32_t>(m.v.begin(), m.v.end()))
                << "view, step " << step << " after " << what;
            ASSERT_EQ(ws::view.frame, m.v_frame) << "view frame, step " << step << " after " << what;
            ASSERT_EQ(ws_view_enabled(), m.view_enabled() ? 1 : 0) << "step " << step << " after " << what;
            if (view_call[0] != -9) {
                ASSERT_FALSE(g_views.empty()) << "step " << step << " after " << what;
                ASSERT_EQ(g_views.back(), view_call) << "step " << step << " after " << what;
            } else {
                ASSERT_TRUE(g_views.empty()) << "step " << step << " after " << what;
            }
            synced = false;
            break;
        }
        default:
            g_calls.clear();
            ws_nw_sync_target();
            what = "sync";
            break;
        }
        if (synced) {
            expected = m.sync();
            // What the renderer was last told, in order (a sync disables with its view reset first).
            std::vector<Call> got;
            for (const Call& c : g_calls)
                if (c.kind == 'C' || c.kind == 'S' || c.kind == 'D') got.push_back(c);
            if (got.size() > expected.size()) got.erase(got.begin(), got.end() - long(expected.size()));
            ASSERT_EQ(text(got), text(expected)) << "step " << step << " after " << what;
        }
        int32_t b = -1, h = -1, pw = -1, off = -1, eb = 0, eh = 0, epw = 0, eoff = 0;
        const bool on = m.layout(&eb, &eh, &epw, &eoff);
        ASSERT_EQ(ws_local_viewport_layout(&b, &h, &pw, &off), on ? 1 : 0) << "step " << step << " after " << what;
        if (on) {
            ASSERT_EQ((std::vector<int32_t>{b, h, pw, off}), (std::vector<int32_t>{eb, eh, epw, eoff})) << step;
        }
        const GpuDisplayInfo i = Ref::info();
        const int32_t o = m.offset();
        const bool wide = m.wide_active();
        ASSERT_EQ((std::vector<int32_t>{ws_nw_configured_offset(), gpu_ws_configured_x_reveal(), ws_nw_extra(),
                                        ws_nw_present_width(), gpu_ws_netplay_local_viewport_base_x(),
                                        gpu_ws_netplay_local_viewport_width(), ws_disp_w(), ws_disp_x(),
                                        gpu_ws_display_width(), ws_vertical_split_active()}),
                  (std::vector<int32_t>{o, o, wide ? 2 * o : 0, m.present_width(), on ? eb : 0, on ? epw : 0,
                                        on ? eh : i.width, on ? eb : 0, on ? eh : i.width,
                                        ws::split_ages_recent() && m.gate()}))
            << "step " << step << " after " << what;
        for (const int32_t v : {i.width / 2, i.width / 2 + 1, 0, -2}) {
            const bool widen = m.lv_cfg && m.mode == 1 && ws::split_ages_recent() && m.gate() && v > 0 && 2 * v == i.width;
            ASSERT_EQ(psx_ws_local_viewport_width(v), widen ? (v * m.xden + m.xnum - 1) / m.xnum : v)
                << v << " step " << step << " after " << what;
        }
    }
    ws::view.fb_n = 0;
    gpu_ws_set_local_viewport_state_gate(0, nullptr, 0);
    gpu_ws_set_view_anchor(0, 0, 0, 0);
}

}  // namespace

namespace {

// Every draw the decode hands the renderer, by kind (f flat, g shaded, t
// textured, u shaded textured triangle; F flat, T textured, s stretched
// rectangle) with the columns it spans.
std::string g_placed;
int32_t g_lo = 0, g_hi = 0;
void placed(char kind, std::initializer_list<int32_t> xs) {
    g_placed += kind;
    g_lo = std::min(g_lo, std::min(xs));
    g_hi = std::max(g_hi, std::max(xs));
}
GpuBackend placement_recorder() {
    GpuBackend b = SW_BACKEND;
    b.name = "placement-recorder";
    b.draw_flat_triangle = [](int32_t x0, int32_t, int32_t x1, int32_t, int32_t x2, int32_t, uint16_t) {
        placed('f', {x0, x1, x2});
    };
    b.draw_gouraud_triangle = [](int32_t x0, int32_t, uint16_t, int32_t x1, int32_t, uint16_t, int32_t x2, int32_t,
                                 uint16_t) { placed('g', {x0, x1, x2}); };
    b.draw_textured_triangle = [](int32_t x0, int32_t, int32_t, int32_t, int32_t x1, int32_t, int32_t, int32_t,
                                  int32_t x2, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {
        placed('t', {x0, x1, x2});
    };
    b.draw_shaded_textured_triangle = [](int32_t x0, int32_t, int32_t, int32_t, uint32_t, int32_t x1, int32_t, int32_t,
                                         int32_t, uint32_t, int32_t x2, int32_t, int32_t, int32_t, uint32_t, int32_t,
                                         int32_t, int32_t, int32_t) { placed('u', {x0, x1, x2}); };
    b.draw_flat_rect = [](int32_t x, int32_t, int32_t w, int32_t, uint16_t) { placed('F', {x, x + w}); };
    b.draw_textured_rect = [](int32_t x, int32_t, int32_t w, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {
        placed('T', {x, x + w});
    };
    b.draw_textured_rect_scaled = [](int32_t x, int32_t, int32_t w, int32_t, int32_t, int32_t, int32_t, int32_t,
                                     int32_t, int32_t, int32_t) { placed('s', {x, x + w}); };
    return b;
}
const GpuBackend s_placement_recorder = placement_recorder();

class Placement : public Widescreen {
protected:
    void SetUp() override {
        Widescreen::SetUp();
        GpuServices s{};
        s.gl_backend_get = [] { return &s_placement_recorder; };
        gpu_services_install(&s);
        gr_set_backend(1);
        gp0(0xE3000000);
        gp0(0xE4000000 | (239u << 10) | 319u);
    }
    void TearDown() override {
        gpu_ws_set_nw_hud_corners(0);
        gpu_ws_configure(4, 3, 0, 0, 0);
        gr_set_backend(0);
        gpu_services_reset_defaults();
    }
    // Polygon packets over columns x0..x1 and rows y0..y1.
    static std::vector<uint32_t> quad(uint32_t op, int32_t x0, int32_t x1, int32_t y0, int32_t y1) {
        const bool textured = op & 4, shaded = op & 0x10;
        const int32_t xs[4] = {x0, x1, x0, x1}, ys[4] = {y0, y0, y1, y1};
        std::vector<uint32_t> w;
        for (int k = 0; k < 4; ++k) {
            if (k == 0 || shaded) w.push_back(op << 24 | 0x808080);
            w.push_back(vtx(xs[k], ys[k]));
            if (textured) w.push_back(uint32_t(xs[k] - x0) | uint32_t(ys[k] - y0) << 8);
        }
        return w;
    }
    // The draws of one packet at a fresh node, tagged first by tag(node).
    template <typename Tag>
    std::string placed_by(const std::vector<uint32_t>& words, Tag tag) {
        node_ += 0x80;
        store(node_, {uint32_t(words.size()) << 24});
        for (size_t i = 0; i < words.size(); ++i) store(node_ + 4 + 4 * uint32_t(i), {words[i]});
        tag(node_);
        g_placed.clear();
        g_lo = INT32_MAX, g_hi = INT32_MIN;
        uint32_t a = node_ + 4;
        for (uint32_t w : words) {
            gpu_set_gp0_source(a);
            gpu_write_gp0(w);
            a += 4;
        }
        return g_placed.empty() ? "" : g_placed + " " + std::to_string(g_lo) + ".." + std::to_string(g_hi);
    }
    uint32_t node_ = kRam + 0x6000;
};

}  // namespace

// Each polygon and rectangle kind takes the placements its tag asks for:
// a HUD part anchored at the left edge and a screen part anchored there are
// compressed by 3/4 towards it; a stretched screen part maps its columns onto
// the stretch, except a textured quad, which its anchor compresses; the
// HUD-sprite rule takes textured sprites only, and a tagged sprite once; a
// radial mask is scaled about the view's centre in native wide and moved no
// further, which shaded textured quads do not take; a full-screen flat quad
// starting left of the screen is widened over both margins.
TEST_F(Placement, EachKindTakesThePlacementsOfItsTag) {
    const auto hud = [](uint32_t n) { gpu_ws_tag_hud_prim(n, -1); };
    const auto screen = [](uint32_t n) { gpu_ws_tag_screen_prim(n, 0); };
    const auto stretched = [](uint32_t n) { gpu_ws_tag_stretched_prim(n, 100, 140, 0, 320); };
    const auto radial = [](uint32_t n) { gpu_ws_tag_radial_screen_mask_quad(n, 2.0f); };
    const auto none = [](uint32_t) {};
    const std::vector<uint32_t> tri = {0x20808080, vtx(100, 10), vtx(140, 10), vtx(100, 30)};
    const std::vector<uint32_t> rect = {0x60808080, vtx(100, 10), (20u << 16) | 40u};
    const std::vector<uint32_t> sprite = {0x64808080, vtx(100, 10), 0, (20u << 16) | 40u};
    const std::vector<uint32_t> left_rect = {0x60808080, vtx(20, 10), (16u << 16) | 16u};
    struct Row {
        const char* what;
        int32_t mode, hud_sprite;
        std::vector<uint32_t> words;
        std::function<void(uint32_t)> tag;
        std::string want;
    } rows[] = {
        {"HUD triangle", 1, 0, tri, hud, "f 75..105"},
        {"HUD flat quad", 1, 0, quad(0x28, 100, 140, 10, 30), hud, "ff 75..105"},
        {"HUD textured quad", 1, 0, quad(0x2C, 100, 140, 10, 30), hud, "s 75..105"},
        {"HUD shaded quad", 1, 0, quad(0x38, 100, 140, 10, 30), hud, "gg 75..105"},
        {"screen flat quad", 1, 0, quad(0x28, 100, 140, 10, 30), screen, "ff 75..105"},
        {"screen shaded quad", 1, 0, quad(0x38, 100, 140, 10, 30), screen, "gg 75..105"},
        {"screen textured quad", 1, 0, quad(0x2C, 100, 140, 10, 30), screen, "s 75..105"},
        {"screen rectangle", 1, 0, rect, screen, "F 75..105"},
        {"stretched textured quad", 1, 0, quad(0x2C, 100, 140, 10, 30), stretched, "s 75..105"},
        {"stretched shaded quad", 1, 0, quad(0x38, 100, 140, 10, 30), stretched, "gg 75..185"},
        {"stretched shaded textured quad", 1, 0, quad(0x3C, 100, 140, 10, 30), stretched, "uu 75..185"},
        {"flat rectangle, HUD-sprite rule", 1, 1, left_rect, none, "F 20..36"},
        {"HUD sprite, HUD-sprite rule", 1, 1, sprite, hud, "s 75..105"},
        {"radial flat quad", 2, 0, quad(0x28, 100, 120, 100, 120), radial, "ff 40..80"},
        {"radial shaded quad", 2, 0, quad(0x38, 100, 120, 100, 120), radial, "gg 40..80"},
        {"radial shaded textured quad", 2, 0, quad(0x3C, 100, 120, 100, 120), radial, "uu 100..120"},
        {"full-screen quad from -10", 2, 0, quad(0x28, -10, 330, 0, 240), none, "ff -63..383"},
    };
    for (const Row& r : rows) {
        gpu_ws_configure(16, 9, 0, r.hud_sprite, r.mode);
        gpu_ws_set_nw_hud_corners(r.mode == 2);
        EXPECT_EQ(placed_by(r.words, r.tag), r.want) << r.what;
    }
}
