/*
 * Works out, just before a triangle is drawn, which sub-pixel positions, depths and perspective
 * weights the renderer should use in place of the rounded packet coordinates. The command words
 * and their source address in the GPU registers lead to precision records, and what is found goes
 * out through the gr_set_* calls, which hold for the coming triangle. The size check keeps
 * over-wide triangles that such records confirm. Position set-up clears the perspective weights
 * that texture set-up fills in, so for one triangle texture set-up has to run second.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "runtime/bus/frame_counter.h"
#include "runtime/gte/gte_hooks.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/bus/mod_memory.h"
#include "runtime/gte/pgxp_shadow.h"
#include "runtime/bus/render_pass_services.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_precision.h"
#include "runtime/gpu/gpu_regs.h"

namespace {

using gpu::r;

constexpr int32_t NATIVE_WIDE = 2;
constexpr int32_t OPENGL = 1;
constexpr uint16_t DEPTH_SATURATED = 0xFFFF;

// The mask keeps the index inside the 16-word command buffer; an index of 16 or more wraps round
// instead of reading past it.
uint32_t cmd_word(int32_t i) { return r.gp0_cmd_buf[i & 15]; }

// A packet word is 4 bytes, so word 3 of a packet at address A is at A + 12. An unknown source
// stays kNoSource rather than becoming a plausible address through the addition.
uint32_t vertex_address(int32_t i)
{
    return r.gp0_cmd_source_addr == gpu::kNoSource ? gpu::kNoSource : r.gp0_cmd_source_addr + 4u * uint32_t(i);
}

bool native_wide_shown()
{
    return gpu_ws_native_wide_projection_correction(nullptr) && g_gpu_precision_services.ws_mode() == NATIVE_WIDE &&
           !gte_neighbour_hooks().ws_present_native_43();
}

// Frame-generation records of the triangle's vertices: a single match is
// taken as is; of two, the one sharing the call site of a single-match vertex,
// else the one nearest in depth to the first single-match vertex.
void note_frame_generation_sources(const uint32_t words[3], const int32_t x[3], const int32_t y[3])
{
    GteFgSourceRecord cand[3][2] = {};
    // Number of candidate records per vertex. Only counts of 1 and 2 are resolved below; with
    // other counts the chosen record stays all zero.
    int32_t n[3];
    for (int k = 0; k < 3; ++k) n[k] = gte_fg_source_lookup(words[k], cand[k]);
    GteFgSourceRecord chosen[3] = {};
    for (int k = 0; k < 3; ++k) {
        if (n[k] == 1) {
            chosen[k] = cand[k][0];
            continue;
        }
        // Two candidates are settled with the help of the other vertices that have exactly one. If
        // no vertex has a single match there is nothing to compare with, and the zero record is
        // kept.
        if (n[k] != 2) continue;
        const GteFgSourceRecord* first_single = nullptr;
        bool picked = false;
        for (int o = 0; o < 3 && !picked; ++o) {
            if (o == k || n[o] != 1) continue;
            if (!first_single) first_single = &cand[o][0];
            // Vertices are tried in order 0 to 2, so the first single-match vertex with an equal
            // call site decides, and of two equal candidates the first one wins.
            for (const GteFgSourceRecord& c : cand[k])
                if (!picked && c.source == cand[o][0].source) {
                    chosen[k] = c;
                    picked = true;
                }
        }
        if (!picked && first_single) {
            // Widening to 64 bits before subtracting keeps the difference of two 32-bit depths
            // from overflowing. On equal distances the first candidate is taken.
            int64_t d0 = std::llabs(int64_t(cand[k][0].view_z) - first_single->view_z);
            int64_t d1 = std::llabs(int64_t(cand[k][1].view_z) - first_single->view_z);
            chosen[k] = d1 < d0 ? cand[k][1] : cand[k][0];
        }
    }
    uint32_t hash[3], distance[3];
    int32_t view[9];
    float fx[3], fy[3];
    for (int k = 0; k < 3; ++k) {
        hash[k] = chosen[k].hash;
        distance[k] = chosen[k].h;
        view[k * 3] = chosen[k].view_x;
        view[k * 3 + 1] = chosen[k].view_y;
        view[k * 3 + 2] = chosen[k].view_z;
        fx[k] = float(x[k]);
        fy[k] = float(y[k]);
    }
    g_render_pass_services.gl_renderer_fg_source(hash, distance, view, fx, fy);
}

// Spans are measured on the raw packet coordinates, before offset and widescreen transform. The
// flag is sent for 0 as well, so a wide triangle's 1 does not carry over to the next one.
void note_wide_recovery(const uint32_t words[3])
{
    int32_t flag = 0;
    if (native_wide_shown()) {
        int32_t vx[3], vy[3];
        for (int k = 0; k < 3; ++k) gpu::parse_vertex(words[k], &vx[k], &vy[k]);
        int32_t xspan = std::max({vx[0], vx[1], vx[2]}) - std::min({vx[0], vx[1], vx[2]});
        int32_t yspan = std::max({vy[0], vy[1], vy[2]}) - std::min({vy[0], vy[1], vy[2]});
        // The same limits as gpu_triangle_rejected: a width of 1024 or a height of 512 is already
        // too large. For example, x from -600 to 500 spans 1100 and sets the flag.
        flag = xspan > 1023 || yspan >= 512;
    }
    g_gpu_precision_services.gl_renderer_note_wide_triangle_recovery(flag);
}

// A clamped x (-1024 or 1023) whose precision record says the true x lies far beyond the clamp.
bool recover_wide_x(uint32_t addr, uint32_t w, int32_t xr, int32_t yr, int64_t* px)
{
    if (!native_wide_shown() || g_gpu_precision_services.ws_nw_configured_offset() <= 0 || addr == gpu::kNoSource ||
        (xr != -1024 && xr != 1023))
        return false;
    int32_t X = 0, Y = 0;
    uint16_t d = 0;
    if (!gte_precision_load_word(addr, w, &X, &Y, &d)) return false;
    // X and Y are 16.16 fixed point. The whole part of Y has to equal the decoded y, which ties
    // the record to this vertex, and an X of 4096 pixels or more in either direction is refused.
    if ((Y >> 16) != yr || std::llabs(int64_t(X)) >= 0x10000000) return false;
    // 0x4000000 is 1024 pixels. With xr at 1023, a recorded 1280.0 (0x5000000) is accepted, while
    // 1023.75 still belongs to pixel 1023 and is refused. At the low end X has to lie below
    // -1024.0.
    if (xr == -1024 ? X >= -0x4000000 : X < 0x4000000) return false;
    *px = X;
    return true;
}

// A vertex of an over-wide triangle is trusted when its precision record has
// the same y (not a clamped one) and an x that the decoded x stands for: the
// same pixel, or beyond the clamp the GTE applied.
bool vertex_confirms_wide(uint32_t addr, uint32_t w, int32_t x, int32_t y)
{
    // A y at either limit may itself be clamped, so it cannot serve to match the record.
    if (y == -1024 || y == 1023) return false;
    int32_t X = 0, Y = 0;
    uint16_t d = 0;
    if (!gte_precision_load_word(addr, w, &X, &Y, &d)) return false;
    if ((Y >> 16) != y || std::llabs(int64_t(X)) >= 0x10000000) return false;
    // The arithmetic shift rounds down, so -3.25 becomes pixel -4. An x of 1023 is then confirmed
    // by any pixel from 1023 upwards, an x of 300 only by pixel 300.
    const int32_t px = X >> 16;
    if (x == 1023) return px >= 1023;
    if (x == -1024) return px <= -1024;
    return px == x;
}

// One vertex of the triangle ring's record, as the packet gave it and as drawn.
void note_vertex_detail(uint8_t* v, int32_t index, uint32_t word, int32_t nx, int32_t ny, int64_t px, int64_t py,
                        int32_t lookup, uint16_t depth)
{
    // The record stores packet coordinates in 16 bits, ample for 11-bit values, and drawn
    // positions as 32-bit 16.16. The fields are copied bytewise because their offsets need not be
    // aligned.
    const int16_t x16 = int16_t(nx), y16 = int16_t(ny);
    const int32_t x = int32_t(px), y = int32_t(py);
    v[pgxp_tri::V_INDEX] = uint8_t(index);
    std::memcpy(v + pgxp_tri::V_WORD, &word, 4);
    std::memcpy(v + pgxp_tri::V_NX, &x16, 2);
    std::memcpy(v + pgxp_tri::V_NY, &y16, 2);
    std::memcpy(v + pgxp_tri::V_PX, &x, 4);
    std::memcpy(v + pgxp_tri::V_PY, &y, 4);
    v[pgxp_tri::V_LOOKUP] = uint8_t(lookup);
    std::memcpy(v + pgxp_tri::V_DEPTH, &depth, 2);
}

}  // namespace

extern "C" {

int32_t gpu_triangle_rejected(const int32_t x[], const int32_t y[], int32_t a, int32_t b)
{
    const int32_t v[3] = {a, 1, b};
    const int32_t xmin = std::min({x[a], x[1], x[b]}), xmax = std::max({x[a], x[1], x[b]});
    const int32_t ymin = std::min({y[a], y[1], y[b]}), ymax = std::max({y[a], y[1], y[b]});
    // Ordinary triangles leave here, so precision records are looked up only for those over the
    // limit.
    if (xmax - xmin <= 1023 && ymax - ymin <= 511) return 0;
    if (!native_wide_shown() || g_gpu_precision_services.ws_nw_configured_offset() <= 0 || gr_backend() != OPENGL ||
        r.gp0_cmd_source_addr == gpu::kNoSource)
        return 1;
    const uint32_t op = cmd_word(0) >> 24;
    // Words per vertex: the position, one more for texture (bit 2) and one for a colour per vertex
    // (bit 4). Opcode 0x34 has both, giving a stride of 3, so vertex 2 is in word 7.
    const int32_t stride = 1 + ((op >> 2) & 1) + ((op >> 4) & 1);
    for (int32_t k : v) {
        const int32_t i = k * stride + 1;
        // One unconfirmed vertex is enough to reject the whole triangle.
        if (!vertex_confirms_wide(vertex_address(i), cmd_word(i), x[k], y[k])) return 1;
    }
    return 0;
}

void prepare_precise_triangle(int32_t i0, int32_t i1, int32_t i2, const int32_t x[3], const int32_t y[3])
{
    const int32_t idx[3] = {i0, i1, i2};
    const uint32_t words[3] = {cmd_word(i0), cmd_word(i1), cmd_word(i2)};
    if (gr_backend() == OPENGL) {
        note_wide_recovery(words);
        const int32_t fg = g_render_pass_services.gl_renderer_frame_generation() != 0;
        // The GTE's recording follows the renderer's setting and is switched only when the two
        // differ.
        if (fg != gte_fg_source_enabled()) gte_fg_source_set(fg);
        if (gte_fg_source_enabled()) note_frame_generation_sources(words, x, y);
    }

    // Old weights are cleared first, so an untextured triangle does not inherit those of the
    // textured one before it.
    gr_set_perspective_triangle(0, 0, 0, 0);
    const bool depth_wanted = g_gpu_precision_services.gl_renderer_pgxp_render_wanted() != 0;
    // Cleared before the early return below, so a depth set for an earlier triangle cannot reach
    // this one.
    if (depth_wanted) gr_set_depth_triangle(0, 0, 0, 0);
    const bool geometry = gte_geometry_correction_enabled() != 0;
    if (!geometry && !gpu_ws_native_wide_projection_correction(nullptr)) {
        gr_set_precise_triangle(0, 0, 0, 0, 0, 0, 0);
        return;
    }

    int64_t px[3], py[3];
    float z[3];
    int32_t found = 0;
    bool any_precise = false;
    uint8_t detail[80] = {};
    for (int k = 0; k < 3; ++k) {
        const uint32_t w = words[k];
        const uint32_t addr = vertex_address(idx[k]);
        int32_t xr, yr;
        gpu::parse_vertex(w, &xr, &yr);
        int32_t qx = xr * 65536, qy = yr * 65536;
        uint16_t d = 0;
        // With geometry correction off the packet position stands and d stays 0. Native-wide
        // recovery further down can still replace x, but the zero depth rules out a depth
        // triangle.
        const int32_t lookup = geometry ? pgxp_get_precise_vertex(addr, w, xr, yr, &qx, &qy, &d) : 0;
        if (lookup) {
            ++found;
            any_precise = true;
        }
        px[k] = qx;
        py[k] = qy;
        z[k] = float(d);
        if (d == DEPTH_SATURATED) {
            float unclamped = pgxp_get_unclamped_depth(addr, w);
            // A depth of 0xFFFF has hit the 16-bit ceiling. It is replaced only by a positive
            // unclamped depth; otherwise 65535 is used.
            if (unclamped > 0) z[k] = unclamped;
        }
        // Replaces x alone; y keeps the value found above. This also works with geometry
        // correction off.
        if (recover_wide_x(addr, w, xr, yr, &px[k])) {
            gpu::note_native_wide_vertex();
            any_precise = true;
        }
        // Keep the widescreen transform and draw offset the integer vertex received.
        px[k] += int64_t(x[k] - xr) * 65536;
        // If the packet says 100, the final vertex 260 and the precise position is 100.25, the
        // result is 260.25: the shift is added whole and the fraction survives.
        py[k] += int64_t(y[k] - yr) * 65536;
        note_vertex_detail(detail + pgxp_tri::VERTS + k * pgxp_tri::VERT_BYTES, idx[k], w, xr, yr, px[k], py[k],
                           lookup, lookup ? d : DEPTH_SATURATED);
    }
    if (geometry) {
        pgxp_note_triangle(found);
        const uint32_t source = r.gp0_cmd_source_addr, frame = uint32_t(s_frame_count);
        std::memcpy(detail + pgxp_tri::FRAME, &frame, 4);
        std::memcpy(detail + pgxp_tri::SOURCE, &source, 4);
        detail[pgxp_tri::OP] = uint8_t(cmd_word(0) >> 24);
        pgxp_note_triangle_detail(detail);
    }
    // One vertex without depth drops the depth of the whole triangle, since the three values are
    // used together.
    const bool depth_ok = depth_wanted && z[0] != 0 && z[1] != 0 && z[2] != 0;
    // Valid depths alone also send positions, even if these are just the packet's pixels times
    // 65536. A triangle may mix precise and whole-pixel vertices.
    if (any_precise || depth_ok) {
        gr_set_precise_triangle(1, int32_t(px[0]), int32_t(py[0]), int32_t(px[1]), int32_t(py[1]), int32_t(px[2]),
                                int32_t(py[2]));
        if (depth_ok) gr_set_depth_triangle(1, z[0], z[1], z[2]);
    } else {
        gr_set_precise_triangle(0, 0, 0, 0, 0, 0, 0);
    }
}

void prepare_texture_triangle(int32_t i0, int32_t i1, int32_t i2)
{
    // Indices into the five texture-correction counters, in the order gpu_texture_correction_stats
    // returns them. A call here adds one to CALLS and one to exactly one of the others.
    enum { CALLS, WEIGHTS_SET, CORRECTION_OFF, ADDRESS_UNKNOWN, DATA_MISSING };
    // Clearing first means that each early return below leaves the triangle without perspective
    // weights.
    gr_set_perspective_triangle(0, 0, 0, 0);
    gpu::note_texcorr(CALLS);
    if (!gpu_texture_correction_enabled()) {
        gpu::note_texcorr(CORRECTION_OFF);
        return;
    }
    if (r.gp0_cmd_source_addr == gpu::kNoSource) {
        gpu::note_texcorr(ADDRESS_UNKNOWN);
        return;
    }
    const int32_t idx[3] = {i0, i1, i2};
    float q[3];
    for (int k = 0; k < 3; ++k) {
        const uint32_t w = cmd_word(idx[k]);
        const uint32_t key = psx_gpu_packet_key(r.gp0_cmd_source_addr + 4u * uint32_t(idx[k]));
        uint16_t d = 0;
        // Only the depth is wanted, so the position pointers are null. A depth of 0 counts as
        // missing, as its reciprocal would be infinite.
        if (!gte_precision_load_word(key, w, nullptr, nullptr, &d) || d == 0) {
            gpu::note_texcorr(DATA_MISSING);
            return;
        }
        float zk = float(d);
        if (d == DEPTH_SATURATED) {
            float unclamped = pgxp_get_unclamped_depth(key, w);
            if (unclamped > 0) zk = unclamped;
        }
        q[k] = 1.0f / zk;
    }
    const float m = std::max({q[0], q[1], q[2]});
    // Infinite depths have reciprocals of 0; without this test the division below could be 0 by 0.
    if (!(m > 0)) {
        gpu::note_texcorr(DATA_MISSING);
        return;
    }
    gpu::note_texcorr(WEIGHTS_SET);
    // Only the ratios matter, so the nearest vertex is scaled to 1. Depths 1000, 2000 and 4000
    // give weights 1, 0.5 and 0.25.
    gr_set_perspective_triangle(1, q[0] / m, q[1] / m, q[2] / m);
}

}  // extern "C"
