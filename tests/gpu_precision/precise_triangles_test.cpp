// Triangle set-up with precise vertices: the GTE projects, SWC2 stores the
// screen words into a GP0 packet in RAM, and the GPU reading that packet hands
// the backend the unrounded positions, depths and perspective weights.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/gte/gte.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/mod_services.h"
#include "runtime/bus/render_pass_services.h"
#include "runtime/gte/pgxp_shadow.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_precision.h"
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
