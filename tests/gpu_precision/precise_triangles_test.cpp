// Triangle set-up with precise vertices: the GTE projects, SWC2 stores the
// screen words into a GP0 packet in RAM, and the GPU reading that packet hands
// the backend the unrounded positions, depths and perspective weights.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>
#include <sys/resource.h>
#include <unistd.h>

#include "runtime/gte/gte.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/mod_services.h"
#include "runtime/bus/render_pass_services.h"
#include "runtime/gte/pgxp_shadow.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_precision.h"
#include "runtime/gpu/gpu_regs.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/mod_memory.h"
#include "runtime/gpu/gpu_services.h"
#include "runtime/gpu/widescreen.h"

namespace {

struct Call {
    std::string what;
    int32_t valid;
    double v[6];
};
std::vector<Call> g_calls;
uint16_t g_vram[1024 * 512];

void rec(const char* what, int32_t valid, std::initializer_list<double> v)
{
    Call c{what, valid, {}};
    int i = 0;
    for (double d : v) c.v[i++] = d;
    g_calls.push_back(c);
}

// A hardware-renderer stand-in that records the set-up calls triangle set-up makes.
GpuBackend make_recorder()
{
    GpuBackend b{};
    b.name = "precision-recorder";
    b.init = [](uint16_t*) {};
    b.set_scale = [](int32_t s) { return s; };
    b.scale = [] { return 1; };
    b.set_texture_filter = [](int32_t on) { return on; };
    b.texture_filter = [] { return 0; };
    b.set_semi_transparency = [](int32_t on, int32_t mode) { rec("semi", on, {double(mode)}); };
    b.set_mask_bits = [](int32_t, int32_t) {};
    b.set_texture_window = [](uint32_t) {};
    b.set_color_modulation = [](int32_t, int32_t, int32_t, int32_t) {};
    b.set_precise_triangle = [](int32_t valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2,
                                int32_t y2) { rec("precise", valid, {double(x0), double(y0), double(x1), double(y1), double(x2), double(y2)}); };
    b.set_perspective_triangle = [](int32_t valid, float q0, float q1, float q2) { rec("perspective", valid, {q0, q1, q2}); };
    b.fill_rect = [](int32_t, int32_t, int32_t, int32_t, uint16_t) {};
    b.copy_rect = [](int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {};
    b.draw_flat_triangle = [](int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, uint16_t) { rec("flat", 1, {}); };
    b.draw_gouraud_triangle = [](int32_t, int32_t, uint16_t, int32_t, int32_t, uint16_t, int32_t, int32_t, uint16_t) {
        rec("gouraud", 1, {});
    };
    b.draw_textured_triangle = [](int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                  int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) { rec("textured", 1, {}); };
    b.draw_shaded_textured_triangle = [](int32_t x0, int32_t y0, int32_t, int32_t, uint32_t, int32_t x1, int32_t y1,
                                         int32_t, int32_t, uint32_t, int32_t x2, int32_t y2, int32_t, int32_t,
                                         uint32_t, int32_t, int32_t, int32_t, int32_t) {
        rec("shaded textured", 1, {double(x0), double(y0), double(x1), double(y1), double(x2), double(y2)});
    };
    b.draw_flat_rect = [](int32_t, int32_t, int32_t, int32_t, uint16_t) {};
    b.draw_textured_rect = [](int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {
        rec("sprite", 1, {});
    };
    b.draw_textured_rect_scaled = [](int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t,
                                     int32_t, int32_t, int32_t) { rec("sprite", 1, {}); };
    b.draw_line = [](int32_t, int32_t, int32_t, int32_t, uint16_t) {};
    b.draw_shaded_line = [](int32_t, int32_t, uint16_t, int32_t, int32_t, uint16_t) {};
    b.render_display = [](uint32_t*, int32_t, int32_t, int32_t, int32_t w, int32_t h) { return w * h; };
    b.render_display_hires = b.render_display;
    b.vram_write = [](int32_t x, int32_t y, uint16_t p) { g_vram[(y & 511) * 1024 + (x & 1023)] = p; };
    b.vram_read = [](int32_t x, int32_t y) { return g_vram[(y & 511) * 1024 + (x & 1023)]; };
    b.vram_transfer_in = [](int32_t, int32_t, int32_t, int32_t, const uint16_t*) {};
    b.vram_transfer_out = [](int32_t, int32_t, int32_t, int32_t, uint16_t*) {};
    b.set_draw_area = [](int32_t, int32_t, int32_t, int32_t) {};
    b.get_draw_area = [](int32_t* l, int32_t* t, int32_t* r, int32_t* btm) { *l = *t = 0, *r = 1023, *btm = 511; };
    b.set_draw_offset = [](int32_t, int32_t) {};
    b.set_depth_triangle = [](int32_t valid, float w0, float w1, float w2) { rec("depth", valid, {w0, w1, w2}); };
    return b;
}

const GpuBackend s_recorder = make_recorder();
int32_t depth_wanted() { return 1; }

constexpr uint32_t PACKET = 0x80120000;

class PreciseTriangles : public ::testing::Test {
protected:
    void SetUp() override
    {
        gpu_services_reset_defaults();
        GpuServices s{};
        s.gl_backend_get = [] { return &s_recorder; };
        s.vk_backend_get = [] { return &s_recorder; };
        gpu_services_install(&s);
        std::fflush(stdout);
        gr_set_backend(1);
        gpu_init();
        gpu_write_gp0(0xE3000000);
        gpu_write_gp0(0xE4000000 | (511u << 10) | 1023u);
        gpu_write_gp0(0xE5000000 | (5u << 11) | 10u);  // draw offset (10, 5)
        gpu_precision_services_reset_defaults();
        g_calls.clear();
    }
    void TearDown() override
    {
        gte_geometry_correction_set(0);
        gpu_texture_correction_set(0);
        pgxp_set_enabled(0);
        gr_set_backend(0);
        gpu_services_reset_defaults();
        gpu_precision_services_reset_defaults();
    }

    // Projects three vertices at depths z (identity rotation, H 341) and stores
    // each screen word as SWC2 would into the packet's vertex words (1, 1 +
    // stride, 1 + 2 stride) behind the command word; other words stay 0.
    void project_into_packet(uint32_t command, const uint32_t z[3], int stride = 1)
    {
        const int16_t vx[3] = {101, -57, 33}, vy[3] = {-37, 12, 80};
        gte_write_ctrl(&cpu, 0, 0x1000);
        gte_write_ctrl(&cpu, 2, 0x1000);
        gte_write_ctrl(&cpu, 4, 0x1000);
        gte_write_ctrl(&cpu, 24, 160 << 16);
        gte_write_ctrl(&cpu, 25, 120 << 16);
        gte_write_ctrl(&cpu, 26, 341);
        for (int i = 0; i < 1 + 3 * stride; ++i) psx_write_word(PACKET + 4 * uint32_t(i), 0);
        psx_write_word(PACKET, command);
        for (int k = 0; k < 3; ++k) {
            gte_write_ctrl(&cpu, 7, z[k]);
            gte_write_data(&cpu, 0, (uint32_t(uint16_t(vy[k])) << 16) | uint16_t(vx[k]));
            gte_write_data(&cpu, 1, 0);
            gte_execute(&cpu, Lumivane::GTE::OP_RTPS | (1u << 19));
            uint32_t flags = 0;
            int64_t q = Lumivane::GTE::gte_divide(341, z[k], &flags);
            precise_x[k] = q * vx[k] + (160 << 16);
            precise_y[k] = q * vy[k] + (120 << 16);
            // SWC2 $14: the word goes to RAM, its shadow with it.
            const uint32_t addr = PACKET + 4 * uint32_t(1 + k * stride);
            const uint32_t sxy = gte_read_data(&cpu, 14);
            psx_write_word(addr, sxy);
            gte_precision_store_word(addr, 14);
            words[k] = sxy;
        }
    }

    void send_packet(uint32_t source, int n)
    {
        gpu_set_gp0_source(source);
        for (int i = 0; i < n; ++i) gpu_write_gp0(psx_read_word(PACKET + 4 * uint32_t(i)));
    }

    const Call* last(const char* what)
    {
        for (auto it = g_calls.rbegin(); it != g_calls.rend(); ++it)
            if (it->what == what) return &*it;
        return nullptr;
    }

    CPUState cpu{};
    int64_t precise_x[3] = {}, precise_y[3] = {};
    uint32_t words[3] = {};
};

TEST_F(PreciseTriangles, WithoutCorrectionEveryTriangleIsPlain)
{
    const uint32_t z[3] = {512, 600, 700};
    project_into_packet(0x20FFFFFF, z);
    send_packet(PACKET, 4);
    ASSERT_NE(last("flat"), nullptr);
    ASSERT_NE(last("precise"), nullptr);
    EXPECT_EQ(last("precise")->valid, 0);
}

TEST_F(PreciseTriangles, ProjectedVertexReadFromItsPacketIsDrawnPrecisely)
{
    gte_geometry_correction_set(1);
    ASSERT_EQ(pgxp_active(), 1);
    const uint32_t z[3] = {512, 600, 700};
    project_into_packet(0x20FFFFFF, z);
    // The GTE side on its own: the word at its address gives the precise value.
    int32_t x, y;
    uint16_t d;
    ASSERT_EQ(pgxp_get_precise_vertex(PACKET + 4, words[0], int16_t(words[0]), int16_t(words[0] >> 16), &x, &y, &d), 2);
    EXPECT_EQ(x, precise_x[0]);

    // At the default tolerance (0.5) a vertex whose fraction exceeds half a
    // pixel on either axis keeps its native position; at 1.0 all are precise.
    for (float tolerance : {0.5f, 1.0f}) {
        pgxp_set_tolerance(tolerance);
        g_calls.clear();
        send_packet(PACKET, 4);
        const Call* p = last("precise");
        ASSERT_NE(p, nullptr);
        ASSERT_EQ(p->valid, 1);
        for (int k = 0; k < 3; ++k) {
            const bool kept = (precise_x[k] & 0xFFFF) <= 0x8000 * tolerance * 2 &&
                              (precise_y[k] & 0xFFFF) <= 0x8000 * tolerance * 2;
            const int64_t want_x = kept ? precise_x[k] : (precise_x[k] >> 16) << 16;
            const int64_t want_y = kept ? precise_y[k] : (precise_y[k] >> 16) << 16;
            // The draw offset (10, 5) moves the precise vertex as it moved the integer one.
            EXPECT_EQ(int64_t(p->v[2 * k]), want_x + (10 << 16)) << k << " at " << tolerance;
            EXPECT_EQ(int64_t(p->v[2 * k + 1]), want_y + (5 << 16)) << k << " at " << tolerance;
        }
    }
    pgxp_set_tolerance(0.5f);
}

// Each triangle kind finds the precise records of its own vertex words: a
// textured or a shaded kind has its vertices 2 words apart, both kinds 3.
TEST_F(PreciseTriangles, EveryTriangleKindFindsItsVertexWords)
{
    gte_geometry_correction_set(1);
    pgxp_set_tolerance(1.0f);
    const uint32_t z[3] = {512, 600, 700};
    const struct {
        uint32_t command;
        int stride;
        const char* draw;
    } kinds[] = {{0x20FFFFFF, 1, "flat"}, {0x24808080, 2, "textured"}, {0x30FFFFFF, 2, "gouraud"},
                 {0x34808080, 3, "shaded textured"}};
    for (const auto& k : kinds) {
        project_into_packet(k.command, z, k.stride);
        g_calls.clear();
        send_packet(PACKET, 1 + 3 * k.stride);
        ASSERT_NE(last(k.draw), nullptr) << k.draw;
        const Call* p = last("precise");
        ASSERT_NE(p, nullptr) << k.draw;
        EXPECT_EQ(p->valid, 1) << k.draw;
        for (int v = 0; v < 3; ++v) EXPECT_EQ(int64_t(p->v[2 * v]), precise_x[v] + (10 << 16)) << k.draw << v;
    }

    // A shaded textured triangle drawn from a mod's texture bank, with no
    // positions of the mod's own, finds its vertex words the same way.
    GpuPrecisionServices services = g_gpu_precision_services;
    services.gl_renderer_select_texture_bank = [](uint32_t) { return 1; };
    gpu_precision_services_install(&services);
    PsxModServices mods = g_mod_services;
    mods.mod_texture_packet_bank = [](uint32_t, const uint32_t*, uint32_t) { return 3u; };
    mods.mod_texture_packet_precision = [](uint32_t, float*, float*) { return 0; };
    mod_services_install(&mods);
    project_into_packet(0x34808080, z, 3);
    g_calls.clear();
    send_packet(PACKET, 10);
    ASSERT_NE(last("shaded textured"), nullptr);
    const Call* p = last("precise");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->valid, 1);
    for (int v = 0; v < 3; ++v) EXPECT_EQ(int64_t(p->v[2 * v]), precise_x[v] + (10 << 16)) << "bank " << v;
    mod_services_reset_defaults();
    pgxp_set_tolerance(0.5f);
}

TEST_F(PreciseTriangles, DepthsGiveDepthsAndPerspectiveWeights)
{
    gte_geometry_correction_set(1);
    gpu_texture_correction_set(1);
    pgxp_set_tolerance(-1.0f);  // every precise vertex accepted, so each carries its depth
    GpuPrecisionServices s{};
    s.gl_renderer_pgxp_render_wanted = depth_wanted;
    gpu_precision_services_install(&s);
    const uint32_t z[3] = {100, 200, 400};
    uint64_t calls_before = 0, set_before = 0;  // the counters run for the process: compare what this packet adds
    gpu_texture_correction_stats(&calls_before, &set_before, nullptr, nullptr, nullptr);
    project_into_packet(0x24808080, z, 2);  // textured: vertex words 1, 3, 5
    send_packet(PACKET, 7);
    ASSERT_NE(last("textured"), nullptr);
    const Call* q = last("perspective");
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(q->valid, 1);
    EXPECT_FLOAT_EQ(q->v[0], 1.0f);
    EXPECT_FLOAT_EQ(q->v[1], 0.5f);
    EXPECT_FLOAT_EQ(q->v[2], 0.25f);
    const Call* d = last("depth");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->valid, 1);
    EXPECT_FLOAT_EQ(d->v[0], 100.0f);
    EXPECT_FLOAT_EQ(d->v[1], 200.0f);
    EXPECT_FLOAT_EQ(d->v[2], 400.0f);
    uint64_t calls, set, off, unknown, missing;
    gpu_texture_correction_stats(&calls, &set, &off, &unknown, &missing);
    EXPECT_EQ(set, set_before + 1);
    EXPECT_EQ(calls, calls_before + 1);

    // The same packet from an unknown address: no weights, counted as such.
    g_calls.clear();
    send_packet(0xFFFFFFFF, 7);
    EXPECT_EQ(last("perspective")->valid, 0);
    uint64_t unknown_after;
    gpu_texture_correction_stats(nullptr, nullptr, nullptr, &unknown_after, nullptr);
    EXPECT_EQ(unknown_after, unknown + 1);

    // A renderer that does not want depth never hears of it, even with depths known.
    s.gl_renderer_pgxp_render_wanted = [] { return 0; };
    gpu_precision_services_install(&s);
    g_calls.clear();
    send_packet(PACKET, 7);
    EXPECT_EQ(last("depth"), nullptr);
    ASSERT_NE(last("precise"), nullptr);
    EXPECT_EQ(last("precise")->valid, 1);
    pgxp_set_tolerance(0.5f);
}

int32_t native_wide() { return 2; }
int32_t eight_columns() { return 8; }

TEST_F(PreciseTriangles, ClampedNativeWideXTakesTheRecordBeyondTheClamp)
{
    psx_mod_set_native_wide_projection_correction(1);
    GpuPrecisionServices s{};
    s.ws_mode = native_wide;
    s.ws_nw_configured_offset = eight_columns;
    gpu_precision_services_install(&s);
    const uint32_t clamped = (40u << 16) | 0x3FF;  // x = 1023, y = 40
    const uint32_t pkt[4] = {0x20FFFFFF, clamped, (60u << 16) | 500, (90u << 16) | 700};
    for (int32_t record_x : {(1100 << 16) + 0x8000, 1000 << 16}) {
        for (int i = 0; i < 4; ++i) psx_write_word(PACKET + 4 * uint32_t(i), pkt[i]);
        pgxp_test_seed_gte_sxy(2, clamped, record_x, 40 << 16, 300, 1);
        gte_precision_store_word(PACKET + 4, 14);
        g_calls.clear();
        send_packet(PACKET, 4);
        const Call* p = last("precise");
        ASSERT_NE(p, nullptr);
        if (record_x > (1023 << 16)) {
            ASSERT_EQ(p->valid, 1);
            EXPECT_EQ(int64_t(p->v[0]), int64_t(record_x) + (10 << 16));
            EXPECT_EQ(int64_t(p->v[2]), int64_t(500 + 10) << 16);
        } else {
            EXPECT_EQ(p->valid, 0);
        }
    }
    uint32_t vertices = 0;
    gpu_ws_native_wide_projection_correction(&vertices);
    EXPECT_EQ(vertices, 1u);
    psx_mod_set_native_wide_projection_correction(0);
}

// A triangle wider than the console draws (its first vertex clamped by the
// GTE to x 1023 or -1024) is drawn in native-wide mode on OpenGL when the
// precision record of every vertex word in its packet confirms the decoded
// position; anything else keeps the console's rule.
TEST_F(PreciseTriangles, OverWideTriangleIsRescuedOnlyWhenEveryVertexIsConfirmed)
{
    struct Vertex {
        int32_t x, y, true_x;
        bool record = true;
        int32_t record_dy = 0;  // the record's row against the decoded one
    };
    struct Case {
        const char* what;
        uint32_t command;
        Vertex v[3];
        bool drawn;
        int32_t backend = 1;
        bool correction = true, source_known = true;
        int32_t offset = 8, mode = 2;
        bool geometry = false;  // keeps the records readable whatever the native-wide switch says
    };
    const Vertex right = {1023, 40, 1100}, left = {-1024, 40, -1100};
    const Vertex mid = {-200, 60, -200}, low = {100, 200, 100}, origin = {0, 0, 0}, behind = {-100, 200, -100};
    const Case cases[] = {
        {"flat", 0x20FFFFFF, {right, mid, low}, true},
        {"textured", 0x24808080, {right, mid, low}, true},
        {"shaded", 0x30FFFFFF, {right, mid, low}, true},
        {"shaded textured", 0x34808080, {right, mid, low}, true},
        {"clamped on the left", 0x20FFFFFF, {left, {900, 60, 900}, {500, 200, 500}}, true},
        {"at the origin, recorded", 0x30FFFFFF, {right, origin, behind}, true},
        {"at the origin without a record", 0x30FFFFFF, {right, {0, 0, 0, false}, behind}, false},
        {"the middle vertex without a record", 0x34808080, {right, {-200, 60, -200, false}, low}, false},
        {"the last vertex without a record", 0x24808080, {right, mid, {100, 200, 100, false}}, false},
        {"the true x at the clamp itself", 0x20FFFFFF, {{1023, 40, 1023}, mid, low}, true},
        {"the true x at the left clamp itself", 0x20FFFFFF, {{-1024, 40, -1024}, {900, 60, 900}, low}, true},
        {"the true x 4095 pixels out", 0x20FFFFFF, {{1023, 40, 4095}, mid, low}, true},
        {"the true x 4096 pixels out", 0x20FFFFFF, {{1023, 40, 4096}, mid, low}, false},
        {"the true x inside the clamp", 0x20FFFFFF, {{1023, 40, 1022}, mid, low}, false},
        {"the true x inside the left clamp", 0x20FFFFFF, {{-1024, 40, -1023}, {900, 60, 900}, low}, false},
        {"the true x a pixel off", 0x20FFFFFF, {right, {-200, 60, -199}, low}, false},
        {"a clamped y", 0x20FFFFFF, {right, mid, {100, 1023, 100}}, false},
        {"a y clamped at the top", 0x20FFFFFF, {right, mid, {100, -1024, 100}}, false},
        {"a record on another row", 0x20FFFFFF, {right, {-200, 60, -200, true, 1}, low}, false},
        {"Vulkan", 0x20FFFFFF, {right, mid, low}, false, 2},
        {"correction off", 0x20FFFFFF, {right, mid, low}, false, 1, false},
        {"correction off, geometry correction on", 0x20FFFFFF, {right, mid, low}, false, 1, false, true, 8, 2, true},
        {"geometry correction on", 0x20FFFFFF, {right, mid, low}, true, 1, true, true, 8, 2, true},
        {"not native wide", 0x20FFFFFF, {right, mid, low}, false, 1, true, true, 8, 0, true},
        {"packet address unknown", 0x20FFFFFF, {right, mid, low}, false, 1, true, false},
        {"no configured wide offset", 0x20FFFFFF, {right, mid, low}, false, 1, true, true, 0},
        {"a one-column wide offset", 0x20FFFFFF, {right, mid, low}, true, 1, true, true, 1},
    };
    static int32_t s_offset, s_mode;
    GpuPrecisionServices services{};
    services.ws_mode = [] { return s_mode; };
    services.ws_nw_configured_offset = [] { return s_offset; };
    gpu_precision_services_install(&services);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s_offset = c.offset;
        s_mode = c.mode;
        gr_set_backend(c.backend);
        gte_geometry_correction_set(c.geometry);
        psx_mod_set_native_wide_projection_correction(c.correction);
        pgxp_invalidate_all();
        const uint32_t op = c.command >> 24;
        const int stride = 1 + ((op >> 2) & 1) + ((op >> 4) & 1);
        const int words = 1 + 3 * stride - ((op >> 4) & 1);
        for (int i = 0; i < words; ++i) psx_write_word(PACKET + 4 * uint32_t(i), 0x00808080);
        psx_write_word(PACKET, c.command);
        for (int k = 0; k < 3; ++k) {
            const Vertex& v = c.v[k];
            const uint32_t addr = PACKET + 4 * uint32_t(1 + k * stride);
            const uint32_t word = (uint32_t(uint16_t(v.y)) << 16) | (uint32_t(v.x) & 0xFFFF);
            psx_write_word(addr, word);
            if (!v.record) continue;
            pgxp_test_seed_gte_sxy(2, word, v.true_x << 16, (v.y + v.record_dy) << 16, 300, 1);
            gte_precision_store_word(addr, 14);
        }
        g_calls.clear();
        send_packet(c.source_known ? PACKET : 0xFFFFFFFFu, words);
        const char* kind = op == 0x20 ? "flat" : op == 0x24 ? "textured" : op == 0x30 ? "gouraud" : "shaded textured";
        EXPECT_EQ(last(kind) != nullptr, c.drawn);
    }
    psx_mod_set_native_wide_projection_correction(0);
}

// Each half of an over-wide quad is rescued by its own three vertices: the
// first by 0, 1 and 2, the second by 2, 1 and 3, so a vertex of the other half
// without a record rejects only the half it belongs to.
TEST_F(PreciseTriangles, EachHalfOfAnOverWideQuadIsRescuedByItsOwnVertices)
{
    static int32_t s_mode = 2;
    GpuPrecisionServices services{};
    services.ws_mode = [] { return s_mode; };
    services.ws_nw_configured_offset = [] { return 8; };
    gpu_precision_services_install(&services);
    gr_set_backend(1);
    psx_mod_set_native_wide_projection_correction(1);
    struct Vertex {
        int32_t x, y, true_x;
    };
    const Vertex quad[4] = {{100, 200, 100}, {1023, 40, 1100}, {-200, 60, -200}, {-100, 220, -100}};
    for (int unrecorded : {0, 3}) {
        pgxp_invalidate_all();
        psx_write_word(PACKET, 0x28FFFFFF);
        for (int k = 0; k < 4; ++k) {
            const uint32_t addr = PACKET + 4 * uint32_t(1 + k);
            const uint32_t word = (uint32_t(uint16_t(quad[k].y)) << 16) | (uint32_t(quad[k].x) & 0xFFFF);
            psx_write_word(addr, word);
            if (k == unrecorded) continue;
            pgxp_test_seed_gte_sxy(2, word, quad[k].true_x << 16, quad[k].y << 16, 300, 1);
            gte_precision_store_word(addr, 14);
        }
        g_calls.clear();
        send_packet(PACKET, 5);
        int flats = 0;
        for (const Call& c : g_calls) flats += c.what == "flat";
        EXPECT_EQ(flats, 1) << "vertex " << unrecorded << " without a record";
    }
    psx_mod_set_native_wide_projection_correction(0);
}

std::vector<std::vector<double>> g_projected;
int32_t projective_yes() { return 1; }
void record_projected(const double* rec, uint32_t, uint32_t, uint32_t, int32_t, int32_t, int32_t)
{
    g_projected.emplace_back(rec, rec + 24);
}

TEST_F(PreciseTriangles, NativeWideDrawsNearTexturedTrianglesFromTheirProjection)
{
    gpu_ws_set_full_2d(1);
    gpu_ws_configure(16, 9, 0, 0, 2);
    psx_mod_set_native_wide_projection_correction(1);
    GpuPrecisionServices s{};
    s.gl_renderer_projective_supported = projective_yes;
    s.gl_renderer_draw_projected_triangle = record_projected;
    gpu_precision_services_install(&s);
    // Half the projection-plane distance is 170.5: a vertex at depth 100 lies
    // nearer, where the rounded screen word is not to be trusted.
    const uint32_t far[3] = {512, 600, 700}, near[3] = {100, 600, 700};
    for (const uint32_t* z : {far, near}) {
        g_calls.clear();
        g_projected.clear();
        project_into_packet(0x24808080, z, 2);
        send_packet(PACKET, 7);
        if (z == far) {
            EXPECT_TRUE(g_projected.empty());
            EXPECT_NE(last("textured"), nullptr) << "drawn the usual way";
            continue;
        }
        ASSERT_EQ(g_projected.size(), 1u);
        EXPECT_EQ(last("textured"), nullptr);
        // Vertex 0 (x 101 at depth 100) is placed by the true projection,
        // 101 * 341 / 100 from the centre 160, plus the drawing offset 10,
        // where the GTE's saturated division put it near 362.
        const std::vector<double>& r = g_projected[0];
        EXPECT_NEAR(r[0] / r[2], 101.0 * 341.0 / 100.0 + 160.0 + 10.0, 0.01);
        EXPECT_LT(double(precise_x[0]) / 65536.0, 400.0);
        EXPECT_NEAR(r[2], 100.0, 0.5);
    }
    psx_mod_set_native_wide_projection_correction(0);
    gpu_ws_configure(4, 3, 0, 0, 0);
}

struct ProjectedCall {
    std::vector<double> rec;
    uint32_t texpage, clut_x, clut_y;
    int32_t raw, semi;
};
std::vector<ProjectedCall> g_projected_calls;
void record_projected_call(const double* rec, uint32_t texpage, uint32_t clut_x, uint32_t clut_y, int32_t raw,
                           int32_t semi, int32_t)
{
    g_projected_calls.push_back({std::vector<double>(rec, rec + 24), texpage, clut_x, clut_y, raw, semi});
}

// A shaded, textured, semi-transparent quad with one vertex nearer than half the
// projection-plane distance is drawn as two projected triangles (0, 1, 2 and
// 1, 2, 3) with each vertex's colour, texture coordinates, page and CLUT; a
// vertex the GTE clamped to x 1023 is redrawn the same way.
TEST_F(PreciseTriangles, NativeWideProjectedQuadsCarryTheirVertexAttributes)
{
    gpu_ws_set_full_2d(1);
    gpu_ws_configure(16, 9, 0, 0, 2);
    psx_mod_set_native_wide_projection_correction(1);
    GpuPrecisionServices s{};
    s.gl_renderer_projective_supported = projective_yes;
    s.gl_renderer_draw_projected_triangle = record_projected_call;
    gpu_precision_services_install(&s);
    const int16_t vx[4] = {101, -57, 33, 20}, vy[4] = {-37, 12, 80, 40};
    const uint32_t z[4] = {100, 600, 700, 650};
    gte_write_ctrl(&cpu, 0, 0x1000);
    gte_write_ctrl(&cpu, 2, 0x1000);
    gte_write_ctrl(&cpu, 4, 0x1000);
    gte_write_ctrl(&cpu, 24, 160 << 16);
    gte_write_ctrl(&cpu, 25, 120 << 16);
    gte_write_ctrl(&cpu, 26, 341);
    // 3Eh: shaded textured quad, semi-transparent; colour, vertex, texcoord per vertex.
    const uint32_t colours[4] = {0x3E102030, 0x00405060, 0x00708090, 0x00A0B0C0};
    const uint32_t uvs[4] = {(0x7FC5u << 16) | 0x0201u, (0x0095u << 16) | 0x0403u, 0x0605u, 0x0807u};
    for (int k = 0; k < 4; ++k) {
        psx_write_word(PACKET + 12 * uint32_t(k), colours[k]);
        gte_write_ctrl(&cpu, 7, z[k]);
        gte_write_data(&cpu, 0, (uint32_t(uint16_t(vy[k])) << 16) | uint16_t(vx[k]));
        gte_write_data(&cpu, 1, 0);
        gte_execute(&cpu, Lumivane::GTE::OP_RTPS | (1u << 19));
        const uint32_t addr = PACKET + 12 * uint32_t(k) + 4;
        psx_write_word(addr, gte_read_data(&cpu, 14));
        gte_precision_store_word(addr, 14);
        psx_write_word(addr + 4, uvs[k]);
    }
    g_calls.clear();
    g_projected_calls.clear();
    send_packet(PACKET, 12);
    ASSERT_EQ(g_projected_calls.size(), 2u);
    EXPECT_EQ(last("textured"), nullptr);
    const ProjectedCall& a = g_projected_calls[0];
    const ProjectedCall& b = g_projected_calls[1];
    EXPECT_EQ(a.texpage, 0x095u) << "from the second vertex's texture word";
    EXPECT_EQ(a.clut_x, (0x7FC5u & 63) * 16);
    EXPECT_EQ(a.clut_y, (0x7FC5u >> 6) & 0x1FF);
    EXPECT_EQ(a.raw, 0);
    EXPECT_EQ(a.semi, 0) << "the page's mode, the command being semi-transparent";
    // Record: x*w, y*w, w, u, v, r, g, b; vertex 0 of the first triangle is the packet's vertex 0.
    EXPECT_NEAR(a.rec[0] / a.rec[2], 101.0 * 341.0 / 100.0 + 160.0 + 10.0, 0.01);
    EXPECT_DOUBLE_EQ(a.rec[3], 0x01);
    EXPECT_DOUBLE_EQ(a.rec[4], 0x02);
    EXPECT_DOUBLE_EQ(a.rec[5], 0x30 / 255.0);
    EXPECT_DOUBLE_EQ(a.rec[7], 0x10 / 255.0);
    // The second triangle is vertices 1, 2, 3: its last vertex is the packet's vertex 3.
    EXPECT_DOUBLE_EQ(b.rec[0], a.rec[8]);
    EXPECT_DOUBLE_EQ(b.rec[8], a.rec[16]);
    EXPECT_DOUBLE_EQ(b.rec[16 + 3], 0x07);
    EXPECT_DOUBLE_EQ(b.rec[16 + 5], 0xC0 / 255.0);

    // All far, but the first vertex beyond the right edge, where the GTE clamps its
    // x to 1023: drawn projectively too; with the correction off, the usual way.
    const int16_t tx[3] = {2000, -57, 33}, ty[3] = {-37, 12, 80};
    const uint32_t far[3] = {512, 600, 700};
    psx_write_word(PACKET, 0x24808080);
    for (int k = 0; k < 3; ++k) {
        gte_write_ctrl(&cpu, 7, far[k]);
        gte_write_data(&cpu, 0, (uint32_t(uint16_t(ty[k])) << 16) | uint16_t(tx[k]));
        gte_write_data(&cpu, 1, 0);
        gte_execute(&cpu, Lumivane::GTE::OP_RTPS | (1u << 19));
        const uint32_t addr = PACKET + 4 + 8 * uint32_t(k);
        psx_write_word(addr, gte_read_data(&cpu, 14));
        gte_precision_store_word(addr, 14);
        psx_write_word(addr + 4, uvs[k]);
    }
    ASSERT_EQ(psx_read_word(PACKET + 4) & 0x7FF, 0x3FFu) << "x clamped to 1023";
    for (const int32_t on : {1, 0}) {
        psx_mod_set_native_wide_projection_correction(on);
        g_calls.clear();
        g_projected_calls.clear();
        send_packet(PACKET, 7);
        EXPECT_EQ(g_projected_calls.size(), on ? 1u : 0u) << on;
        EXPECT_EQ(last("textured") != nullptr, on == 0) << on;
    }
    gpu_ws_configure(4, 3, 0, 0, 0);
}

// What the projected draws were given besides the record: raw texture, semi-transparency and the flags.
struct DrawFlags {
    int32_t raw, semi, flags;
};
std::vector<DrawFlags> g_draw_flags;
std::map<std::string, uint32_t> g_counters;
void record_projected_flags(const double* rec, uint32_t, uint32_t, uint32_t, int32_t raw, int32_t semi, int32_t flags)
{
    g_projected.emplace_back(rec, rec + 24);
    g_draw_flags.push_back({raw, semi, flags});
}

// Inside a render pass with projective rendering every textured polygon is
// drawn from its projection, near or not, with the texture flag set, and the
// mod counters count the packets, the draws and each vertex without a
// projection (which leaves the polygon to the usual draw).
TEST_F(PreciseTriangles, ARenderPassDrawsEveryTexturedPolygonFromItsProjection)
{
    GpuPrecisionServices s{};
    s.gl_renderer_projective_supported = projective_yes;
    s.gl_renderer_draw_projected_triangle = record_projected_flags;
    gpu_precision_services_install(&s);
    PsxModServices mods = g_mod_services;
    mods.psx_mod_counter_add = [](const char* name, uint32_t amount) { g_counters[name] += amount; };
    mod_services_install(&mods);
    g_psx_render_pass_active = 1;
    psx_mod_set_render_projective(1);
    ASSERT_EQ(gpu_render_projective_begin(), 1);
    const uint32_t far[3] = {512, 600, 700};
    struct Case {
        uint32_t command;
        int32_t raw, semi;
    } cases[] = {{0x24102030, 0, -1}, {0x25102030, 1, -1}, {0x26102030, 0, 0}};
    for (const Case& c : cases) {
        g_projected.clear();
        g_draw_flags.clear();
        g_counters.clear();
        project_into_packet(c.command, far, 2);
        send_packet(PACKET, 7);
        ASSERT_EQ(g_projected.size(), 1u) << std::hex << c.command;
        EXPECT_EQ(g_draw_flags[0].raw, c.raw) << std::hex << c.command;
        EXPECT_EQ(g_draw_flags[0].semi, c.semi) << std::hex << c.command;
        EXPECT_EQ(g_draw_flags[0].flags, 1);
        // A flat polygon's colour is its command word's: red 0x30, green 0x20, blue 0x10.
        EXPECT_DOUBLE_EQ(g_projected[0][5], 0x30 / 255.0);
        EXPECT_DOUBLE_EQ(g_projected[0][6], 0x20 / 255.0);
        EXPECT_DOUBLE_EQ(g_projected[0][7], 0x10 / 255.0);
        // y placed by the true projection plus the drawing offset 5.
        EXPECT_NEAR(g_projected[0][1] / g_projected[0][2], -37.0 * 341.0 / 512.0 + 120.0 + 5.0, 0.01);
        EXPECT_NEAR(g_projected[0][16 + 2], 700.0, 0.5) << "the third vertex is the packet's third";
        EXPECT_EQ(g_counters, (std::map<std::string, uint32_t>{{"vr.projective.draw", 1}, {"vr.projective.packet", 1}}));
    }
    // A vertex whose word has no projection behind it: counted, and drawn the usual way.
    for (int missing = 0; missing < 3; ++missing) {
        g_projected.clear();
        g_counters.clear();
        project_into_packet(0x24808080, far, 2);
        // A plain store of another screen word there: the projection kept is not this word's.
        const uint32_t addr = PACKET + 4 * uint32_t(1 + 2 * missing);
        psx_write_word(addr, psx_read_word(addr) + 1);
        g_calls.clear();
        send_packet(PACKET, 7);
        EXPECT_TRUE(g_projected.empty()) << missing;
        EXPECT_NE(last("textured"), nullptr) << missing;
        const std::string miss = "vr.projective.miss" + std::to_string(missing);
        EXPECT_EQ(g_counters, (std::map<std::string, uint32_t>{{miss, 1}, {"vr.projective.packet", 1}})) << missing;
    }
    // The drawn polygon's page becomes the GPU's texture page, as for any textured polygon:
    // x 9, y 1, semi-transparency 2, colours 1 from the second vertex's texture word.
    project_into_packet(0x26102030, far, 2);
    psx_write_word(PACKET + 16, 0xD9u << 16);
    g_draw_flags.clear();
    send_packet(PACKET, 7);
    ASSERT_EQ(g_draw_flags.size(), 1u);
    EXPECT_EQ(g_draw_flags[0].semi, 2);
    EXPECT_EQ((std::vector<int32_t>{gpu::r.texpage_x, gpu::r.texpage_y, gpu::r.semi_transparency, gpu::r.texpage_colors}),
              (std::vector<int32_t>{9, 1, 2, 1}));
    // A packet the CPU wrote to the port (no guest address) has no projections to look for.
    g_projected.clear();
    g_counters.clear();
    project_into_packet(0x24102030, far, 2);
    send_packet(gpu::kNoSource, 7);
    EXPECT_TRUE(g_projected.empty());
    EXPECT_TRUE(g_counters.empty());
    // An untextured polygon, and another renderer (Vulkan), draw the usual way.
    g_projected.clear();
    g_counters.clear();
    project_into_packet(0x20102030, far);
    send_packet(PACKET, 4);
    gr_set_backend(2);
    project_into_packet(0x24102030, far, 2);
    send_packet(PACKET, 7);
    gr_set_backend(1);
    EXPECT_TRUE(g_projected.empty());
    EXPECT_TRUE(g_counters.empty());
    gpu_render_projective_end();
    psx_mod_set_render_projective(0);
    g_psx_render_pass_active = 0;
    mod_services_reset_defaults();
}

// In native wide the near polygon is drawn from its projection only while
// every condition holds: projection tracking, the correction, native wide
// with a reveal of at least one pixel, OpenGL, and a renderer that can. A
// vertex clamped at any edge counts as near; the texture flag follows
// texture correction.
TEST_F(PreciseTriangles, NativeWideProjectiveDrawsNeedEachCondition)
{
    GpuPrecisionServices s{};
    s.gl_renderer_projective_supported = projective_yes;
    s.gl_renderer_draw_projected_triangle = record_projected_flags;
    gpu_precision_services_install(&s);
    gpu_ws_set_full_2d(1);
    const uint32_t near[3] = {100, 600, 700};
    struct Case {
        const char* what;
        int32_t num, den, correction, backend, supported;
        bool drawn;
    } cases[] = {
        {"all", 16, 9, 1, 1, 1, true},
        {"no correction", 16, 9, 0, 1, 1, false},
        {"4:3", 4, 3, 1, 1, 1, false},
        {"a reveal of one pixel", 402, 300, 1, 1, 1, true},
        {"no reveal", 401, 300, 1, 1, 1, false},
        {"Vulkan", 16, 9, 1, 2, 1, false},
        {"projective rendering asked for, no correction", 16, 9, 2, 1, 1, false},
        {"a native 4:3 scene", 16, 9, 3, 1, 1, false},
        {"a renderer that cannot", 16, 9, 1, 1, 0, false},
    };
    for (const Case& c : cases) {
        gpu_ws_configure(c.num, c.den, 0, 0, 2);
        psx_mod_set_native_wide_projection_correction(c.correction == 1 || c.correction == 3);
        psx_mod_set_render_projective(c.correction == 2);
        gpu_ws_set_native_scene_predicate(c.correction == 3 ? WsScenePredicate([] { return 1; }) : nullptr);
        s.gl_renderer_projective_supported = c.supported ? projective_yes : [] { return int32_t(0); };
        gpu_precision_services_install(&s);
        gr_set_backend(c.backend);
        g_projected.clear();
        project_into_packet(0x24808080, near, 2);
        send_packet(PACKET, 7);
        EXPECT_EQ(g_projected.size(), c.drawn ? 1u : 0u) << c.what;
    }
    psx_mod_set_render_projective(0);
    gpu_ws_set_native_scene_predicate(nullptr);

    gr_set_backend(1);
    gpu_ws_configure(16, 9, 0, 0, 2);
    psx_mod_set_native_wide_projection_correction(1);
    s.gl_renderer_projective_supported = projective_yes;
    gpu_precision_services_install(&s);
    // Far, but a vertex the GTE clamped at the left, top or bottom edge.
    const uint32_t far[3] = {512, 600, 700};
    const int16_t edges[3][2] = {{-2000, -37}, {101, -2000}, {101, 2000}};
    for (const auto& e : edges) {
        gte_write_ctrl(&cpu, 7, far[0]);
        psx_write_word(PACKET, 0x24808080);
        for (int k = 0; k < 3; ++k) {
            const int16_t x = k == 0 ? e[0] : int16_t(-57 + 90 * k), y = k == 0 ? e[1] : int16_t(12 + 30 * k);
            gte_write_ctrl(&cpu, 7, far[k]);
            gte_write_data(&cpu, 0, (uint32_t(uint16_t(y)) << 16) | uint16_t(x));
            gte_write_data(&cpu, 1, 0);
            gte_execute(&cpu, Lumivane::GTE::OP_RTPS | (1u << 19));
            const uint32_t addr = PACKET + 4 + 8 * uint32_t(k);
            psx_write_word(addr, gte_read_data(&cpu, 14));
            gte_precision_store_word(addr, 14);
            psx_write_word(addr + 4, 0);
        }
        for (const int32_t texture : {0, 1}) {
            gpu_texture_correction_set(texture);
            g_projected.clear();
            g_draw_flags.clear();
            send_packet(PACKET, 7);
            ASSERT_EQ(g_projected.size(), 1u) << e[0] << "," << e[1];
            EXPECT_EQ(g_draw_flags[0].flags, texture) << e[0] << "," << e[1];
        }
        gpu_texture_correction_set(0);
    }
    psx_mod_set_native_wide_projection_correction(0);
    gpu_ws_configure(4, 3, 0, 0, 0);
}

// A textured quad that rounds to a screen rectangle is a sprite, unless the
// game projected all four corners: then it is a 3D quad drawn as triangles at
// their precise positions. Corners without precise data keep the sprite.
TEST_F(PreciseTriangles, RectangleShapedQuadWithFourPreciseCornersIsDrawnAsTriangles)
{
    const uint32_t corner[4] = {(30u << 16) | 20u, (30u << 16) | 60u, (70u << 16) | 20u, (70u << 16) | 60u};
    const uint32_t uv[4] = {0x0000, 0x0028, 0x2800, 0x2828};
    psx_write_word(PACKET, 0x2C808080);
    for (int k = 0; k < 4; ++k) {
        psx_write_word(PACKET + 4 * uint32_t(1 + 2 * k), corner[k]);
        psx_write_word(PACKET + 4 * uint32_t(2 + 2 * k), uv[k]);
    }
    struct Case {
        int correction;  // 0 off, 1 geometry correction, 2 texture correction
        int precise;     // corners given a precise position, first to last
        bool triangles;
    };
    for (const Case c : {Case{0, 4, false}, Case{1, 4, true}, Case{1, 3, false}, Case{1, 0, false}, Case{2, 4, true}}) {
        gte_geometry_correction_set(c.correction == 1 ? 1 : 0);
        gpu_texture_correction_set(c.correction == 2 ? 1 : 0);
        pgxp_set_enabled(1);
        pgxp_invalidate_all();
        for (int k = 0; k < c.precise; ++k) {
            // A quarter pixel right of the corner, as the GTE left it before rounding.
            pgxp_test_seed_gte_sxy(2, corner[k], int32_t(int16_t(corner[k])) * 65536 + 0x4000,
                                   int32_t(corner[k] >> 16) * 65536, 500, 1);
            pgxp_store_gte_reg(PACKET + 4 * uint32_t(1 + 2 * k), 14);
        }
        g_calls.clear();
        send_packet(PACKET, 9);
        const std::string at = std::to_string(c.precise) + " correction " + std::to_string(c.correction);
        EXPECT_EQ(last("sprite") == nullptr, c.triangles) << at;
        EXPECT_EQ(last("textured") != nullptr, c.triangles) << at;
    }
}

// Triangle set-up against its rules written out here: which record each vertex
// takes (precise lookup, native-wide recovery beyond a clamp), the draw offset
// carried over, depths (a saturated one replaced by its unclamped value), the
// diagnostic ring record, the wide-triangle note and the frame-generation
// sources on OpenGL, and the perspective weights of texture correction.
namespace model {

struct FgCall {
    uint32_t hash[3], distance[3];
    int32_t view[9];
    float x[3], y[3];
};
std::vector<FgCall> g_fg;
std::vector<int32_t> g_wide_notes;
int32_t s_frame_generation, s_mode, s_offset, s_depth;

}  // namespace model

TEST_F(PreciseTriangles, SetUpFollowsItsRulesOverRandomTriangles)
{
    using namespace model;
    GpuPrecisionServices services{};
    services.ws_mode = [] { return s_mode; };
    services.ws_nw_configured_offset = [] { return s_offset; };
    services.gl_renderer_pgxp_render_wanted = [] { return s_depth; };
    services.gl_renderer_note_wide_triangle_recovery = [](int32_t flag) { g_wide_notes.push_back(flag); };
    gpu_precision_services_install(&services);
    PsxRenderPassServices pass = g_render_pass_services;
    pass.gl_renderer_frame_generation = [] { return s_frame_generation; };
    pass.gl_renderer_fg_source = [](const void* a, const void* b, const void* c, const float* x, const float* y) {
        FgCall f{};
        std::memcpy(f.hash, a, sizeof f.hash);
        std::memcpy(f.distance, b, sizeof f.distance);
        std::memcpy(f.view, c, sizeof f.view);
        std::memcpy(f.x, x, sizeof f.x);
        std::memcpy(f.y, y, sizeof f.y);
        g_fg.push_back(f);
    };
    render_pass_services_install(&pass);
    ASSERT_EQ(gpu_ws_present_native_43(), 0);

    uint32_t seed = 0x2468ACE1u;
    auto rnd = [&seed](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    const uint32_t fg_sources[3] = {0x00011000, 0x00012000, 0x00013000};
    int seen_fg_match = 0, seen_fg_nearest = 0, seen_fg_lone = 0, seen_fg_tie = 0, seen_recovered = 0, seen_unclamped = 0,
        seen_depth = 0, seen_weights = 0;
    for (int round = 0; round < 3000; ++round) {
        SCOPED_TRACE(round);
        const int32_t backend = rnd(4) ? 1 : 2;
        const bool geometry = rnd(2), nw = rnd(2), texcorr = rnd(3) == 0;
        s_mode = rnd(4) ? 2 : 0;
        const int32_t offsets[4] = {8, 1, 0, -1};
        s_offset = offsets[rnd(6) % 4];
        s_depth = rnd(2);
        s_frame_generation = backend == 1 ? int32_t(rnd(2)) : 0;
        const bool known = rnd(8) != 0;
        s_frame_count = 1000 + rnd(1000);
        const float tolerances[3] = {-1.0f, 0.5f, 1.0f};
        if (gr_backend() != backend) gr_set_backend(backend);
        gte_geometry_correction_set(geometry);
        psx_mod_set_native_wide_projection_correction(nw);
        gpu_texture_correction_set(texcorr);
        pgxp_set_tolerance(tolerances[rnd(3)]);
        pgxp_set_preserve_projection(rnd(2));
        pgxp_invalidate_all();

        // Three distinct vertex word indices of a packet with vertices `stride` words apart, in any order.
        const int stride = 1 + int(rnd(3));
        int idx[3];
        {
            int pool[4] = {1, 1 + stride, 1 + 2 * stride, 1 + 3 * stride};
            for (int i = 3; i > 0; --i) std::swap(pool[i], pool[rnd(i + 1)]);
            std::copy_n(pool, 3, idx);
        }
        const uint32_t source = known ? PACKET : gpu::kNoSource;
        gpu::r.gp0_cmd_source_addr = source;
        gpu::r.gp0_cmd_buf[0] = (0x20u + rnd(32)) << 24 | rnd(0x1000000);
        uint32_t w[3];
        int32_t xr[3], yr[3], x[3], y[3];
        for (int k = 0; k < 3; ++k) {
            // The clamps, and 0 and 511 / -1 for spans of exactly 1023 and 512.
            const int32_t xs[5] = {1023, -1024, 0, int32_t(rnd(2047)) - 1023, int32_t(rnd(200)) - 100};
            const int32_t ys[6] = {1023, -1024, 511, -1, int32_t(rnd(2048)) - 1024, int32_t(rnd(200)) - 100};
            xr[k] = xs[rnd(5)];
            yr[k] = ys[rnd(3) == 0 ? rnd(4) : 4 + rnd(2)];
            // Bits above the 11 of each coordinate are not part of it.
            const uint32_t junk = rnd(4) == 0 ? (rnd(32) << 11) | (rnd(32) << 27) : 0;
            w[k] = (uint32_t(yr[k] & 0x7FF) << 16 | uint32_t(xr[k] & 0x7FF)) | junk;
            if (junk == 0 && xr[k] < 0) w[k] |= 0xF800;  // as the GTE stores it, sign-extended
            if (junk == 0 && yr[k] < 0) w[k] |= 0xF8000000u;
            gpu::r.gp0_cmd_buf[idx[k]] = w[k];
            x[k] = xr[k] + int32_t(rnd(101)) - 50;
            y[k] = yr[k] + int32_t(rnd(101)) - 50;
        }

        // Frame-generation records: 0 to 3 projections onto each vertex's cell
        // from a few call sites (one view twice keeps one record). A translation
        // off the axis gives views with an x and a y; the screen offset that
        // brings each projection back onto its cell is found by projecting it
        // once before the records are kept.
        if (s_frame_generation) {
            struct Projection {
                uint32_t tx, ty, tz, h, v01, v2, site;
                int32_t ox, oy;
                uint32_t cell;
            };
            CPUState cpu{};
            auto project = [&cpu](const Projection& p) {
                for (uint32_t c = 0; c < 8; ++c) gte_write_ctrl(&cpu, c, 0);
                gte_write_ctrl(&cpu, 5, p.tx);
                gte_write_ctrl(&cpu, 6, p.ty);
                gte_write_ctrl(&cpu, 7, p.tz);
                gte_write_ctrl(&cpu, 24, uint32_t(p.ox) << 16);
                gte_write_ctrl(&cpu, 25, uint32_t(p.oy) << 16);
                gte_write_ctrl(&cpu, 26, p.h);
                gte_write_data(&cpu, 0, p.v01);
                gte_write_data(&cpu, 1, p.v2);
                cpu.gpr[31] = 0x80000000u | p.site;
                gte_execute(&cpu, Lumivane::GTE::OP_RTPS | (1u << 19));
                return gte_read_data(&cpu, 14);
            };
            const int32_t shifts[3] = {0, 6, -11};
            std::vector<Projection> projections;
            gte_fg_source_set(0);
            for (int k = 0; k < 3; ++k) {
                const int32_t sx = int16_t(w[k]), sy = int16_t(w[k] >> 16);
                if (sx < -1024 || sx > 1023 || sy < -1024 || sy > 1023) continue;
                const int n = int(rnd(4));
                for (int j = 0; j < n; ++j) {
                    // Depths 30 apart, so ties in distance happen.
                    Projection p{uint32_t(shifts[rnd(3)]), uint32_t(shifts[rnd(3)]), 300 + 30 * rnd(5),
                                 100 + rnd(400), rnd(0x10000) << 16 | rnd(0x10000), rnd(0x10000), fg_sources[rnd(3)],
                                 0, 0, uint32_t(sy) << 16 | uint16_t(sx)};
                    const uint32_t at = project(p);
                    p.ox = sx - int16_t(at);
                    p.oy = sy - int16_t(at >> 16);
                    projections.push_back(p);
                }
            }
            gte_fg_source_set(1);
            for (const Projection& p : projections) ASSERT_EQ(project(p), p.cell);
        }
        // Precision records of the vertex words: none, near the decoded
        // position, beyond either clamp, too far to trust, on another row or
        // for another word; depths of 0, 1, some and saturated.
        if (known) {
            const bool all_recorded = rnd(3) == 0;
            for (int k = 0; k < 3; ++k) {
                const uint32_t kind = all_recorded ? 1 + rnd(3) : rnd(6);
                if (kind == 0) continue;
                // Mostly within the decoded pixel, now and then half a pixel before it.
                int32_t X = xr[k] * 65536 + int32_t(rnd(0x10000)) - (rnd(4) == 0 ? 0x8000 : 0);
                int32_t Y = yr[k] * 65536 + int32_t(rnd(0x10000)) - (rnd(4) == 0 ? 0x8000 : 0);
                if (kind == 2 || kind == 3) {
                    const int32_t beyond[6] = {0x4000000, 0x4000000 - 1, 0x10000000 - 1, 0x10000000, 0x5000000,
                                               0x3000000};
                    X = beyond[rnd(6)];
                    if (rnd(2)) X = -X;
                    if (X == -0x4000000 + 1) X = -0x4000000;
                    Y = yr[k] * 65536 + int32_t(rnd(0x10000));
                }
                if (kind == 4) Y += 65536;
                const uint32_t value = kind == 5 ? w[k] ^ 1 : w[k];
                const uint16_t depths[5] = {0, 1, 500, 0xFFFF, uint16_t(2 + rnd(60000))};
                const uint16_t depth = depths[rnd(5)];
                pgxp_test_seed_gte_sxy(2, value, X, Y, depth, 1);
                // A saturated depth with the true one beside it (half a unit counts; 0 or below does not).
                const float unclamped[4] = {float(70000 + rnd(100000)), 0.5f, 0.0f, -3.0f};
                if (depth == 0xFFFF && rnd(3) != 0) pgxp_gte_mark_unclamped(unclamped[rnd(6) % 4]);
                gte_precision_store_word(source + 4 * uint32_t(idx[k]), 14);
            }
        }

        // The rules.
        std::vector<Call> want;
        auto push = [&want](const char* what, int32_t valid, std::initializer_list<double> v) {
            Call c{what, valid, {}};
            int i = 0;
            for (double d : v) c.v[i++] = d;
            want.push_back(c);
        };
        const bool shown = nw && s_mode == 2;
        int32_t want_wide = -1;
        bool want_fg = false;
        FgCall fg_want{};
        if (backend == 1) {
            const int32_t xspan = std::max({xr[0], xr[1], xr[2]}) - std::min({xr[0], xr[1], xr[2]});
            const int32_t yspan = std::max({yr[0], yr[1], yr[2]}) - std::min({yr[0], yr[1], yr[2]});
            want_wide = shown && (xspan >= 1024 || yspan > 511);
            if (s_frame_generation) {
                want_fg = true;
                GteFgSourceRecord cand[3][2] = {};
                int n[3];
                for (int k = 0; k < 3; ++k) n[k] = gte_fg_source_lookup(w[k], cand[k]);
                for (int k = 0; k < 3; ++k) {
                    GteFgSourceRecord pick{};
                    if (n[k] == 1) {
                        pick = cand[k][0];
                        ++seen_fg_lone;
                    } else if (n[k] == 2) {
                        // The call site of a single-match vertex, the first such vertex
                        // first, the first record first; else the depth nearest the first
                        // single-match vertex's, the first record on a tie.
                        std::vector<int> singles;
                        for (int o = 0; o < 3; ++o) {
                            if (o != k && n[o] == 1) singles.push_back(o);
                        }
                        bool done = false;
                        for (int o : singles) {
                            for (int c = 0; c < 2 && !done; ++c) {
                                if (cand[k][c].source == cand[o][0].source) {
                                    pick = cand[k][c];
                                    done = true;
                                    ++seen_fg_match;
                                }
                            }
                            if (done) break;
                        }
                        if (!done && !singles.empty()) {
                            const int64_t z0 = cand[singles[0]][0].view_z;
                            const int64_t d0 = std::llabs(cand[k][0].view_z - z0), d1 = std::llabs(cand[k][1].view_z - z0);
                            pick = d1 < d0 ? cand[k][1] : cand[k][0];
                            ++seen_fg_nearest;
                            seen_fg_tie += d0 == d1;
                        }
                    }
                    fg_want.hash[k] = pick.hash;
                    fg_want.distance[k] = pick.h;
                    fg_want.view[3 * k] = pick.view_x;
                    fg_want.view[3 * k + 1] = pick.view_y;
                    fg_want.view[3 * k + 2] = pick.view_z;
                    fg_want.x[k] = float(x[k]);
                    fg_want.y[k] = float(y[k]);
                }
            }
        }
        push("perspective", 0, {0, 0, 0});
        if (s_depth) push("depth", 0, {0, 0, 0});
        uint8_t ring_want[80] = {};
        int32_t found = 0;
        if (!geometry && !nw) {
            push("precise", 0, {0, 0, 0, 0, 0, 0});
        } else {
            int64_t px[3], py[3];
            double z[3];
            bool any = false;
            for (int k = 0; k < 3; ++k) {
                const uint32_t addr = known ? source + 4 * uint32_t(idx[k]) : gpu::kNoSource;
                int32_t qx = xr[k] * 65536, qy = yr[k] * 65536;
                uint16_t d = 0;
                const int32_t lookup = geometry ? pgxp_get_precise_vertex(addr, w[k], xr[k], yr[k], &qx, &qy, &d) : 0;
                found += lookup != 0;
                any = any || lookup != 0;
                px[k] = qx;
                py[k] = qy;
                z[k] = d;
                if (d == 0xFFFF && pgxp_get_unclamped_depth(addr, w[k]) > 0) {
                    z[k] = pgxp_get_unclamped_depth(addr, w[k]);
                    ++seen_unclamped;
                }
                // Native-wide recovery of an x the GTE clamped.
                int32_t X, Y;
                uint16_t rd;
                if (shown && s_offset > 0 && known && (xr[k] == 1023 || xr[k] == -1024) &&
                    gte_precision_load_word(addr, w[k], &X, &Y, &rd) && (Y >> 16) == yr[k] &&
                    std::llabs(int64_t(X)) < (int64_t(1) << 28) &&
                    (xr[k] == 1023 ? X >= (1 << 26) : X < -(1 << 26))) {
                    px[k] = X;
                    any = true;
                    ++seen_recovered;
                }
                px[k] += int64_t(x[k] - xr[k]) << 16;
                py[k] += int64_t(y[k] - yr[k]) << 16;
                uint8_t* v = ring_want + 18 + 20 * k;
                const int16_t nx = int16_t(xr[k]), ny = int16_t(yr[k]);
                const int32_t ox = int32_t(px[k]), oy = int32_t(py[k]);
                const uint16_t depth = lookup ? d : 0xFFFF;
                v[0] = uint8_t(idx[k]);
                std::memcpy(v + 1, &w[k], 4);
                std::memcpy(v + 5, &nx, 2);
                std::memcpy(v + 7, &ny, 2);
                std::memcpy(v + 9, &ox, 4);
                std::memcpy(v + 13, &oy, 4);
                v[17] = uint8_t(lookup);
                std::memcpy(v + 18, &depth, 2);
            }
            const bool depth_ok = s_depth && z[0] != 0 && z[1] != 0 && z[2] != 0;
            if (any || depth_ok) {
                push("precise", 1,
                     {double(int32_t(px[0])), double(int32_t(py[0])), double(int32_t(px[1])), double(int32_t(py[1])),
                      double(int32_t(px[2])), double(int32_t(py[2]))});
                if (depth_ok) {
                    push("depth", 1, {float(z[0]), float(z[1]), float(z[2])});
                    ++seen_depth;
                }
            } else {
                push("precise", 0, {0, 0, 0, 0, 0, 0});
            }
            const uint32_t frame = uint32_t(s_frame_count);
            std::memcpy(ring_want + 8, &frame, 4);
            std::memcpy(ring_want + 12, &source, 4);
            ring_want[16] = uint8_t(gpu::r.gp0_cmd_buf[0] >> 24);
        }
        // Texture correction: weights 1/z over their largest, or none when any
        // vertex lacks a depth.
        std::vector<Call> want_tex = {{"perspective", 0, {}}};
        uint64_t tex_want[5] = {1, 0, 0, 0, 0};  // calls, set, off, address unknown, data missing
        if (!texcorr) {
            tex_want[2] = 1;
        } else if (!known) {
            tex_want[3] = 1;
        } else {
            double q[3];
            bool missing = false;
            for (int k = 0; k < 3 && !missing; ++k) {
                const uint32_t key = psx_gpu_packet_key(source + 4 * uint32_t(idx[k]));
                uint16_t d = 0;
                missing = !gte_precision_load_word(key, w[k], nullptr, nullptr, &d) || d == 0;
                float zk = d;
                if (d == 0xFFFF && pgxp_get_unclamped_depth(key, w[k]) > 0) {
                    zk = pgxp_get_unclamped_depth(key, w[k]);
                    ++seen_unclamped;
                }
                q[k] = 1.0f / zk;
            }
            if (missing) {
                tex_want[4] = 1;
            } else {
                const float m = float(std::max({q[0], q[1], q[2]}));
                tex_want[1] = 1;
                want_tex.push_back({"perspective", 1, {float(q[0]) / m, float(q[1]) / m, float(q[2]) / m}});
                ++seen_weights;
            }
        }

        // The set-up itself.
        PgxpStats before{}, after{};
        pgxp_get_stats(reinterpret_cast<uint8_t*>(&before));
        uint64_t tex_before[5], tex_after[5];
        gpu_texture_correction_stats(&tex_before[0], &tex_before[1], &tex_before[2], &tex_before[3], &tex_before[4]);
        const uint64_t ring_before = pgxp_tri_ring(nullptr, nullptr);
        g_calls.clear();
        g_fg.clear();
        g_wide_notes.clear();
        prepare_precise_triangle(idx[0], idx[1], idx[2], x, y);
        const std::vector<Call> got = g_calls;
        g_calls.clear();
        prepare_texture_triangle(idx[0], idx[1], idx[2]);
        const std::vector<Call> got_tex = g_calls;
        pgxp_get_stats(reinterpret_cast<uint8_t*>(&after));
        gpu_texture_correction_stats(&tex_after[0], &tex_after[1], &tex_after[2], &tex_after[3], &tex_after[4]);

        auto same = [](const std::vector<Call>& a, const std::vector<Call>& b) {
            if (a.size() != b.size()) return ::testing::AssertionFailure() << a.size() << " calls, not " << b.size();
            for (size_t i = 0; i < a.size(); ++i) {
                if (a[i].what != b[i].what || a[i].valid != b[i].valid)
                    return ::testing::AssertionFailure() << "call " << i << ": " << a[i].what << " " << a[i].valid;
                for (int j = 0; j < 6; ++j) {
                    if (a[i].v[j] != b[i].v[j])
                        return ::testing::AssertionFailure() << "call " << i << " " << a[i].what << " value " << j
                                                             << ": " << a[i].v[j] << " not " << b[i].v[j];
                }
            }
            return ::testing::AssertionSuccess();
        };
        EXPECT_TRUE(same(got, want));
        EXPECT_TRUE(same(got_tex, want_tex));
        for (int i = 0; i < 5; ++i) EXPECT_EQ(tex_after[i] - tex_before[i], tex_want[i]) << "texture counter " << i;
        if (want_wide < 0) {
            EXPECT_TRUE(g_wide_notes.empty());
        } else {
            EXPECT_EQ(g_wide_notes, std::vector<int32_t>{want_wide});
        }
        EXPECT_EQ(gte_fg_source_enabled(), s_frame_generation || (backend != 1 && gte_fg_source_enabled()));
        ASSERT_EQ(g_fg.size(), want_fg ? 1u : 0u);
        if (want_fg) {
            EXPECT_EQ(std::memcmp(&g_fg[0], &fg_want, sizeof fg_want), 0)
                << "hash " << g_fg[0].hash[0] << " " << g_fg[0].hash[1] << " " << g_fg[0].hash[2] << " want "
                << fg_want.hash[0] << " " << fg_want.hash[1] << " " << fg_want.hash[2];
        }
        const uint64_t ring_after = pgxp_tri_ring(nullptr, nullptr);
        EXPECT_EQ(ring_after - ring_before, geometry ? 1u : 0u);
        const uint64_t tri_all = after.tri_precise - before.tri_precise, tri_some = after.tri_mixed - before.tri_mixed,
                       tri_none = after.tri_native - before.tri_native;
        if (geometry) {
            const uint8_t* base;
            uint32_t capacity;
            pgxp_tri_ring(&base, &capacity);
            const uint8_t* rec = base + 80 * ((ring_after - 1) % capacity);
            EXPECT_EQ(std::memcmp(rec + 8, ring_want + 8, 9), 0) << "frame, source, opcode";
            EXPECT_EQ(std::memcmp(rec + 18, ring_want + 18, 60), 0) << "vertices";
            EXPECT_EQ(tri_all, found == 3 ? 1u : 0u);
            EXPECT_EQ(tri_some, found == 1 || found == 2 ? 1u : 0u);
            EXPECT_EQ(tri_none, found == 0 ? 1u : 0u);
        } else {
            EXPECT_EQ(tri_all + tri_some + tri_none, 0u);
        }
        if (HasFailure()) break;
    }
    // The random rounds reached every rule.
    EXPECT_GT(seen_fg_match, 0);
    EXPECT_GT(seen_fg_nearest, 0);
    EXPECT_GT(seen_fg_tie, 0);
    EXPECT_GT(seen_fg_lone, 0);
    EXPECT_GT(seen_recovered, 0);
    EXPECT_GT(seen_depth, 0);
    EXPECT_GT(seen_weights, 0);
    EXPECT_GT(seen_unclamped, 0);
    gte_fg_source_set(0);
    pgxp_set_preserve_projection(0);
    s_frame_count = 0;
    render_pass_services_reset_defaults();
    psx_mod_set_native_wide_projection_correction(0);
    pgxp_set_tolerance(0.5f);
}

class ProjectionSwitches : public ::testing::Test {
protected:
    void SetUp() override
    {
        gpu::precision_install_gte_hooks();
        gpu_ws_configure(16, 9, 0, 0, 2);  // precise NCLIP acts only where there are wide margins
        ASSERT_GT(psx_ws_x_margin(), 0);
    }
    void TearDown() override
    {
        for (const Switch& s : kSwitches) s.set(0);
        gpu_ws_configure(4, 3, 0, 0, 0);
    }
    struct Switch {
        const char* name;
        void (*set)(int32_t);
    };
    static constexpr Switch kSwitches[] = {
        {"texture correction", [](int32_t on) { gpu_texture_correction_set(on); }},
        {"geometry correction", [](int32_t on) { gte_geometry_correction_set(on); }},
        {"precise NCLIP", [](int32_t on) { gpu_ws_set_precise_nclip(on); }},
        {"native-wide projection correction", [](int32_t on) { psx_mod_set_native_wide_projection_correction(on); }},
    };
};

// The precision shadow runs while any one of the four switches wants it,
// whichever setter ran last.
TEST_F(ProjectionSwitches, PgxpFollowsTheSwitches)
{
    EXPECT_EQ(pgxp_enabled(), 0);
    for (const Switch& wanted : kSwitches) {
        SCOPED_TRACE(wanted.name);
        wanted.set(1);
        EXPECT_EQ(pgxp_enabled(), 1);
        for (const Switch& other : kSwitches) {
            if (&other == &wanted) continue;
            other.set(1);
            other.set(0);
            EXPECT_EQ(pgxp_enabled(), 1) << "after " << other.name << " went off";
        }
        wanted.set(0);
        EXPECT_EQ(pgxp_enabled(), 0);
    }
    psx_mod_set_native_wide_projection_correction(1);
    uint32_t n = 7;
    gpu_ws_native_wide_projection_correction(&n);
    EXPECT_EQ(n, 0u);
    psx_mod_set_native_wide_projection_correction(0);
    n = 7;
    EXPECT_EQ(gpu_ws_native_wide_projection_correction(&n), 0);
    EXPECT_EQ(n, 0u);
}

// Mod texture banks are drawn only by the OpenGL backend, and only when its
// renderer says it can.
TEST_F(PreciseTriangles, TextureBanksNeedOpenGlThatCanDrawThem)
{
    static int32_t s_drawable;
    GpuPrecisionServices services = g_gpu_precision_services;
    services.gl_renderer_texture_banks_drawable = [] { return s_drawable; };
    gpu_precision_services_install(&services);
    const struct {
        int32_t backend, drawable, supported;
    } cases[] = {{1, 1, 1}, {1, 0, 0}, {2, 1, 0}, {0, 1, 0}};
    for (const auto& c : cases) {
        gr_set_backend(c.backend);
        s_drawable = c.drawable;
        EXPECT_EQ(psx_mod_texture_banks_supported(), c.supported) << c.backend << " " << c.drawable;
    }
    gr_set_backend(0);
    gpu_precision_services_reset_defaults();
}

// A shaded textured triangle whose packet a mod placed in a texture bank draws
// only on OpenGL with the bank selected, from the mod's precise positions
// (moved by the draw offset) and weights; elsewhere it is dropped.
TEST_F(PreciseTriangles, ATriangleInAModTextureBankDrawsOnlyOnOpenGlWithTheBank)
{
    static std::vector<uint32_t> s_selected;
    static int32_t s_accept;
    static int s_precision;
    GpuPrecisionServices services = g_gpu_precision_services;
    services.gl_renderer_select_texture_bank = [](uint32_t bank) {
        s_selected.push_back(bank);
        return bank == 0 ? 1 : s_accept;
    };
    gpu_precision_services_install(&services);
    PsxModServices mods = g_mod_services;
    mods.mod_texture_packet_bank = [](uint32_t address, const uint32_t*, uint32_t n) {
        return address == PACKET && n == 9 ? 3u : 0u;
    };
    mods.mod_texture_packet_precision = [](uint32_t, float* q, float* xy) {
        if (!s_precision) return 0;
        const float qs[3] = {1.0f, 0.5f, 0.25f}, p[6] = {1.5f, 2.25f, 100.75f, -3.5f, 40.0f, 60.125f};
        for (int i = 0; i < 3; ++i) q[i] = qs[i];
        for (int i = 0; i < 6; ++i) xy[i] = p[i];
        return 1;
    };
    mod_services_install(&mods);
    const uint32_t packet[9] = {0x34808080, 0x00000000, 0, 0x00808080, 0x00000064, 0, 0x00808080, 0x00640000, 0};
    for (uint32_t i = 0; i < 9; ++i) psx_write_word(PACKET + 4 * i, packet[i]);
    const struct {
        int32_t backend, accept, precision;
        bool drawn;
    } cases[] = {{1, 1, 1, true}, {1, 1, 0, true}, {1, 0, 1, false}, {2, 1, 1, false}};
    for (const auto& c : cases) {
        gr_set_backend(c.backend);
        s_accept = c.accept, s_precision = c.precision;
        s_selected.clear();
        g_calls.clear();
        send_packet(PACKET, 9);
        SCOPED_TRACE(c.backend * 100 + c.accept * 10 + c.precision);
        EXPECT_EQ(last("shaded textured") != nullptr, c.drawn);
        EXPECT_EQ(s_selected, c.backend == 1 ? (c.accept ? std::vector<uint32_t>{3, 0} : std::vector<uint32_t>{3})
                                             : std::vector<uint32_t>{});
        const Call* p = last("precise");
        const Call* w = last("perspective");
        if (c.drawn && c.precision) {
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(p->valid, 1);
            const double want[6] = {(1.5 + 10) * 65536, (2.25 + 5) * 65536, (100.75 + 10) * 65536,
                                    (-3.5 + 5) * 65536, (40.0 + 10) * 65536, (60.125 + 5) * 65536};
            for (int i = 0; i < 6; ++i) EXPECT_EQ(p->v[i], want[i]) << i;
            ASSERT_NE(w, nullptr);
            EXPECT_EQ(w->valid, 1);
            EXPECT_EQ(w->v[0], 1.0);
            EXPECT_EQ(w->v[1], 0.5);
            EXPECT_EQ(w->v[2], 0.25);
        } else if (c.drawn) {
            EXPECT_TRUE(p == nullptr || p->valid == 0);
        }
    }
    // Drawn from the bank: the packet's vertices in order (moved by the draw
    // offset), and the command's own semi-transparency bit.
    gr_set_backend(1);
    s_accept = 1, s_precision = 0;
    for (const uint32_t command : {0x34808080u, 0x36808080u}) {
        psx_write_word(PACKET, command);
        g_calls.clear();
        send_packet(PACKET, 9);
        const Call* d = last("shaded textured");
        ASSERT_NE(d, nullptr);
        const double at[6] = {10, 5, 110, 5, 10, 105};
        for (int i = 0; i < 6; ++i) EXPECT_EQ(d->v[i], at[i]) << i;
        ASSERT_NE(last("semi"), nullptr);
        EXPECT_EQ(last("semi")->valid, command == 0x36808080u ? 1 : 0);
    }
    // Only shaded textured triangles look for a bank: a textured or a gouraud
    // one draws as ever.
    s_selected.clear();
    g_calls.clear();
    const uint32_t textured[7] = {0x24808080, 0x00000000, 0, 0x00000064, 0, 0x00640000, 0};
    for (uint32_t i = 0; i < 7; ++i) psx_write_word(PACKET + 4 * i, textured[i]);
    send_packet(PACKET, 7);
    EXPECT_NE(last("textured"), nullptr);
    const uint32_t gouraud[6] = {0x30808080, 0x00000000, 0x00808080, 0x00000064, 0x00808080, 0x00640000};
    for (uint32_t i = 0; i < 6; ++i) psx_write_word(PACKET + 4 * i, gouraud[i]);
    send_packet(PACKET, 6);
    EXPECT_NE(last("gouraud"), nullptr);
    EXPECT_TRUE(s_selected.empty());
    mod_services_reset_defaults();
    gpu_precision_services_reset_defaults();
}

TEST_F(ProjectionSwitches, ProjectiveScopeOpensOnce)
{
    gpu_render_projective_end();  // no scope: nothing happens
    EXPECT_EQ(pgxp_enabled(), 0);
    EXPECT_EQ(gpu_render_projective_begin(), 1);  // not requested: no scope either
    EXPECT_EQ(pgxp_enabled(), 0);
    EXPECT_EQ(psx_mod_set_render_projective(1), 1);
    EXPECT_EQ(pgxp_projection_tracking(), 1);
    EXPECT_EQ(gpu_render_projective_begin(), 1);
    EXPECT_EQ(pgxp_cpu_mode(), 1);
    pgxp_set_cpu_mode(0);
    EXPECT_EQ(gpu_render_projective_begin(), 1);  // already open: the scope is not reopened
    EXPECT_EQ(pgxp_cpu_mode(), 0);
    EXPECT_EQ(gpu_render_projective_enabled(), 0);  // no render pass active
    gpu_render_projective_end();
    EXPECT_EQ(pgxp_enabled(), 0);
    EXPECT_EQ(gpu_render_projective_begin(), 1);  // the next pass opens a fresh scope
    EXPECT_EQ(pgxp_cpu_mode(), 1);
    gpu_render_projective_end();
    psx_mod_set_render_projective(0);
    EXPECT_EQ(pgxp_projection_tracking(), 0);
}

// When the precision shadow cannot be allocated the scope stays closed, the
// pass is told so, and projective rendering stays off. Run in a fresh process,
// where no earlier test has allocated the shadow, under an address-space limit
// that leaves room for small allocations only.
TEST_F(ProjectionSwitches, AScopeWhoseShadowCannotBeAllocatedStaysClosed)
{
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto child = [] {
        psx_mod_set_render_projective(1);
        size_t pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (16u << 20);
        const rlimit lim{limit, limit};
        if (setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(2);
        const int32_t opened = gpu_render_projective_begin();
        g_psx_render_pass_active = 1;
        const int32_t projective = gpu_render_projective_enabled();
        std::_Exit(opened == 0 && projective == 0 && pgxp_enabled() == 0 && pgxp_cpu_mode() == 0 ? 0 : 1);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "");
    GTEST_FLAG_SET(death_test_style, style);
}

// Projective rendering applies inside an active render pass with the request
// on and the scope open; projection tracking runs while either projective
// rendering or native-wide correction wants it.
TEST_F(ProjectionSwitches, ProjectiveRenderingNeedsThePassTheRequestAndTheScope)
{
    g_psx_render_pass_active = 1;
    psx_mod_set_render_projective(1);
    EXPECT_EQ(gpu_render_projective_enabled(), 0) << "no scope yet";
    ASSERT_EQ(gpu_render_projective_begin(), 1);
    EXPECT_EQ(gpu_render_projective_enabled(), 1);
    psx_mod_set_render_projective(0);
    EXPECT_EQ(gpu_render_projective_enabled(), 0) << "the request withdrawn";
    psx_mod_set_render_projective(1);
    g_psx_render_pass_active = 0;
    EXPECT_EQ(gpu_render_projective_enabled(), 0) << "outside the pass";
    g_psx_render_pass_active = 1;
    gpu_render_projective_end();
    EXPECT_EQ(gpu_render_projective_enabled(), 0) << "the scope closed";
    g_psx_render_pass_active = 0;

    psx_mod_set_native_wide_projection_correction(1);
    psx_mod_set_render_projective(0);
    EXPECT_EQ(pgxp_projection_tracking(), 1) << "native-wide correction still wants it";
    psx_mod_set_render_projective(1);
    psx_mod_set_native_wide_projection_correction(0);
    EXPECT_EQ(pgxp_projection_tracking(), 1) << "projective rendering still wants it";
    psx_mod_set_render_projective(0);
    EXPECT_EQ(pgxp_projection_tracking(), 0);
}

}  // namespace
