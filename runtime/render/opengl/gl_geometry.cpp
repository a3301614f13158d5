// Untextured triangles and lines: vertices for the untextured batch, lines as
// GL lines at 1x and as one-pixel quads above it, and fill segments.
#include <algorithm>
#include <cmath>

#include "runtime/gpu/widescreen.h"
#include "runtime/render/opengl/gl_internal.h"

namespace glr {

namespace {

// 2^18, added to a mask bit of 0 or 1. A float holds whole numbers exactly up to 2^24, so 262145
// still carries both parts.
constexpr float kDitherCode = 262144.0f;
// Compared before a primitive is added: a batch at 8188 takes one more line of two vertices, and
// one at 8184 one more quad of six, so both end at 8190 at most.
constexpr int32_t kLineLimit = 8188;
constexpr int32_t kQuadLimit = 8184;

// A 15-bit colour as the program reads it.
void colour_floats(uint16_t c, float* out)
{
    // Five bits a channel, red lowest, each scaled by 8: full intensity is 248/255, about 0.973,
    // and not 1. Bit 15 is ignored.
    out[0] = float(c & 31) * 8.0f / 255.0f;
    out[1] = float((c >> 5) & 31) * 8.0f / 255.0f;
    out[2] = float((c >> 10) & 31) * 8.0f / 255.0f;
}

// Fixes the float order of the untextured stream: position, three colour floats, then the code.
// gpu_geometry relies on the colour starting at index 2 when it replaces it.
void put_vertex(float* v, float x, float y, uint16_t c, float code)
{
    v[0] = x;
    v[1] = y;
    colour_floats(c, v + 2);
    v[5] = code;
}

// The vertex colours as the program reads them, three floats a vertex.
float* col_floats(const uint16_t* colours, float* out)
{
    for (int32_t k = 0; k < 3; ++k) colour_floats(colours[k], out + 3 * k);
    return out;
}

float vertex_code()
{
    const bool dither = gs.prim_shaded && gs.dither_bit && settings.dither_mode != 0;
    return float(gs.mask_set ? 1 : 0) + (dither ? kDitherCode : 0.0f);
}

// Starts a new untextured batch when the key differs or it is full.
void flat_key(bool lines, int32_t semi, int32_t gate, int32_t depth, int32_t b3d, int32_t limit)
{
    // The key is compared only while vertices wait; an empty batch simply takes the new one.
    // Callers must work out their write position after this call, as a flush changes flat.n, and
    // must advance flat.n themselves.
    if (flat.n > 0 && (flat.lines != lines || flat.semi != semi || flat.mask_set != gs.mask_set || flat.gate != gate ||
                       flat.depth != depth || flat.b3d != b3d || flat.n > limit))
        flush_flat(SITE_FLAT_KEY);
    if (flat.n == 0) {
        flat.lines = lines;
        flat.semi = semi;
        flat.mask_set = gs.mask_set;
        flat.gate = gate;
        flat.depth = depth;
        flat.b3d = b3d;
    }
}

// Draws one line at once, for the cases below 2x that the line batch does not take. The waiting
// batch is flushed first so that drawing order holds, and the width is set to the scale to keep
// the line one VRAM pixel wide.
void line_now(const int32_t* xs, const int32_t* ys, const uint16_t* colours, int32_t semi)
{
    flush_flat(SITE_LINE_NOW);
    float v[2 * kGeomFloats];
    const float code = vertex_code();
    put_vertex(v, float(xs[0]), float(ys[0]), colours[0], code);
    put_vertex(v + kGeomFloats, float(xs[1]), float(ys[1]), colours[1], code);
    hiw_flush_queue();
    hr_begin(1);
    blend_for_mode(semi);
    stencil_for_mask(gs.mask_set, gs.mask_check);
    gl.LineWidth(float(rs.hr_scale));
    gl.UseProgram(rs.geo.id);
    gl.BindVertexArray(rs.vao_geo);
    upload_stream(rs.vbo_geo, v, 2 * kGeomFloats);
    gl.DrawArrays(GL_LINES, 0, 2);
    geo_bloom_passes({semi, gs.mask_set, gs.mask_check, 0, 0, 2, 0, true, true});
    leave_gl_clean();
}

}  // namespace

BackdropStretch backdrop_stretch()
{
    int32_t v[kRthWsValues];
    rth_ws_values(v);
    return {v[2] != 0 && v[3] != 0, v[4], v[5], v[6], v[7], v[0]};
}

namespace {

// Counted over the running frame and moved to s_bd_last at its end, so the debug call reports a
// finished frame.
struct BackdropCounts {
    uint64_t prims = 0, applied = 0;
};
BackdropCounts s_bd_now, s_bd_last;

// Decides whether a primitive gets the backdrop stretch, first match wins: stretch inactive,
// untextured with the flat option, phase mode, no centre left, tagged, and last the horizontal
// extent.
int32_t bd_prim_decide(const int32_t* xs, int32_t count, int32_t textured)
{
    const BackdropStretch s = backdrop_stretch();
    if (!s.active) return 0;
    if (!textured && s.flat) return 1;
    // On the render thread the live tag and phase may belong to a later primitive, so the recorded
    // snapshot is used. In phase mode a missing record means no stretch.
    const bool replay = rt_on_render_thread();
    int32_t tagged = 0, phase = 0;
    const int32_t recorded = replay ? rth_prim_snapshot(&tagged, &phase) : 0;
    if (s.phase_mode) return replay ? (recorded ? phase : 0) : psx_ws_prim_in_backdrop();
    if (2 * wide.off >= wide.w) return 0;
    if (replay ? (recorded && tagged) : psx_ws_prim_is_tagged() != 0) return 0;
    const int32_t lo = *std::min_element(xs, xs + count), hi = *std::max_element(xs, xs + count);
    const int32_t B = wide.cur_base, t = s.thresh;
    // The primitive must lie within the centre's width, give or take the threshold. With a width
    // of 400, an offset of 40, base 0 and a threshold of 8, x has to stay within -8 to 328.
    return hi <= wide.w + B + t - 2 * wide.off && lo >= B - t ? 1 : 0;
}

}  // namespace

int32_t bd_prim_gate(const int32_t* xs, int32_t count, int32_t textured)
{
    // Untextured primitives with two vertices are lines; they are never stretched and do not enter
    // the counts.
    if (wide.w <= 0 || !(textured || count != 2)) return 0;
    ++s_bd_now.prims;
    const int32_t gate = bd_prim_decide(xs, count, textured);
    if (gate) ++s_bd_now.applied;
    return gate;
}

void backdrop_frame_end()
{
    s_bd_last = s_bd_now;
    s_bd_now = BackdropCounts{};
}

void gpu_geometry(int32_t mode, const int32_t* xs, const int32_t* ys, const uint16_t* colours, int32_t count,
                  int32_t semi)
{
    // Textured batches and CPU uploads that came earlier must reach VRAM first, or this primitive
    // would end up beneath them.
    flush_tex(SITE_GEOMETRY);
    flush_cpu_upload();
    mark_prim_dirty(xs, ys, uint32_t(count));
    const float code = vertex_code();
    if (mode == 1 && count == 2) {
        if (rs.hr_scale == 1 && !rs.hiw && wide_current() && bd_prim_gate(xs, 2, 0) == 0) {
            flat_key(true, semi, 0, 0, 0, kLineLimit);
            float* v = flat.v.data() + size_t(flat.n) * kGeomFloats;
            put_vertex(v, float(xs[0]), float(ys[0]), colours[0], code);
            put_vertex(v + kGeomFloats, float(xs[1]), float(ys[1]), colours[1], code);
            flat.n += 2;
            return;
        }
        if (rs.out_scale < 2) {
            line_now(xs, ys, colours, semi);
            return;
        }
        // A one-pixel-wide quad keeps the console's line coverage at any scale.
        const float p0x = float(xs[0]) + 0.5f, p0y = float(ys[0]) + 0.5f;
        const float p1x = float(xs[1]) + 0.5f, p1y = float(ys[1]) + 0.5f;
        const float dx = p1x - p0x, dy = p1y - p0y;
        float sx, sy, ox, oy;
        // The line is extended by half a pixel at both ends along its longer axis and widened by
        // half a pixel to each side across it. From (10, 5) to (14, 7), the centre line runs from
        // (10, 5.25) to (15, 7.75), and the quad reaches 0.5 above and below. A line of zero
        // length becomes a one-pixel square; the dx test avoids its division by zero.
        if (std::fabs(dx) >= std::fabs(dy)) {
            const float s = dx >= 0 ? 0.5f : -0.5f;
            sx = s;
            sy = dx != 0 ? dy * s / dx : 0.0f;
            ox = 0.0f, oy = 0.5f;
        } else {
            const float s = dy >= 0 ? 0.5f : -0.5f;
            sx = dx * s / dy;
            sy = s;
            ox = 0.5f, oy = 0.0f;
        }
        const float ax = p0x - sx, ay = p0y - sy, bx = p1x + sx, by = p1y + sy;
        flat_key(false, semi, 0, 0, 0, kQuadLimit);
        // The plain line is stored beside the quad, with the index of the quad's first vertex, so
        // flat_batch_draw_hr_lines can swap one for the other. Once the list is full, further
        // lines stay quads.
        if (rs.hiw && flat.hr_line_n < kHiresLineCap) {
            float* l = flat.hr_lines.data() + size_t(flat.hr_line_n) * 2 * kGeomFloats;
            put_vertex(l, float(xs[0]), float(ys[0]), colours[0], code);
            put_vertex(l + kGeomFloats, float(xs[1]), float(ys[1]), colours[1], code);
            flat.hr_line_at[flat.hr_line_n++] = flat.n;
        }
        float* v = flat.v.data() + size_t(flat.n) * kGeomFloats;
        put_vertex(v + 0 * kGeomFloats, ax - ox, ay - oy, colours[0], code);
        put_vertex(v + 1 * kGeomFloats, bx - ox, by - oy, colours[1], code);
        put_vertex(v + 2 * kGeomFloats, ax + ox, ay + oy, colours[0], code);
        put_vertex(v + 3 * kGeomFloats, bx - ox, by - oy, colours[1], code);
        put_vertex(v + 4 * kGeomFloats, ax + ox, ay + oy, colours[0], code);
        put_vertex(v + 5 * kGeomFloats, bx + ox, by + oy, colours[1], code);
        flat.n += 6;
        return;
    }
    const int32_t gate = bd_prim_gate(xs, 3, 0);
    const int32_t depth = depth_tested(semi) ? 1 : 0;
    if (depth) depth_before_tri();
    const int32_t b3d = bloom_classifying() && gs.pc_valid && gs.pz_valid ? 1 : 0;
    flat_key(false, semi, gate, depth, b3d, kBatchTriangleLimit);
    float* v = flat.v.data() + size_t(flat.n) * kGeomFloats;
    float col[9];
    // seam_repair runs only for depth-tested triangles. Without it, col is never filled, so it is
    // read only when seamed is true.
    const bool seamed = depth && seam_repair(nullptr, col_floats(colours, col));
    for (int32_t k = 0; k < 3; ++k) {
        const float x = gs.pc_valid ? gs.pc_x[k] : float(xs[k]);
        const float y = gs.pc_valid ? gs.pc_y[k] : float(ys[k]);
        put_vertex(v + k * kGeomFloats, x, y, colours[k], depth_code(code, k));
        if (seamed) std::copy(col + 3 * k, col + 3 * k + 3, v + k * kGeomFloats + 2);
    }
    pgxp_tri_log_tri('G', depth, semi, v, kGeomFloats);
    flat.n += 3;
}

// Draws a batch with its quads replaced by GL lines, in the original order. The buffer must hold
// the n batch vertices followed by two for each line. With n = 24 and quads at 6 and 12, it draws
// triangles 0 to 5, four line vertices from 24, then triangles 18 to 23.
void flat_batch_draw_hr_lines(int32_t n, int32_t lines)
{
    gl.LineWidth(float(rs.hr_scale));
    int32_t done = 0;
    int32_t i = 0;
    while (i < lines) {
        int32_t j = i;
        while (j + 1 < lines && flat.hr_line_at[j + 1] == flat.hr_line_at[j] + 6) ++j;
        const int32_t first_quad = flat.hr_line_at[i];
        if (first_quad > done) gl.DrawArrays(GL_TRIANGLES, done, first_quad - done);
        gl.DrawArrays(GL_LINES, n + 2 * i, 2 * (j - i + 1));
        done = flat.hr_line_at[j] + 6;
        i = j + 1;
    }
    if (n > done) gl.DrawArrays(GL_TRIANGLES, done, n - done);
}

// For an opaque draw that is not 3D and has no mask check, one stencil write can do two jobs: bit
// 0 takes the mask bit and bit 1 becomes 0. On true, the separate clear in geo_bloom_passes is not
// needed and is skipped through cleared.
bool geo_bloom_fold_clear(const GeoBloomDraw& d)
{
    if (!bloom_classifying() || d.depth == 2 || fg_drawing() || d.semi >= 0 || d.b3d == 1 || d.mask_check) return false;
    gl.StencilMask(3);
    gl.StencilFunc(GL_ALWAYS, d.mask_set ? 1 : 0, 3);
    return true;
}

// Draws the same vertices again with colour writes off, to set or clear stencil bit 1. The
// geometry program and its vertex array must still be bound from the visible draw.
void geo_bloom_passes(const GeoBloomDraw& d)
{
    if (!bloom_classifying() || d.depth == 2 || fg_drawing()) return;
    const int32_t semi = d.semi, n = d.n, hr_lines = d.hr_lines;
    const bool clear = semi < 0 && d.b3d != 1 && !d.cleared;
    const bool mark = d.always_mark || d.b3d == 1 || hr_lines > 0 || semi >= 0;
    if (!clear && !mark) return;
    const auto draw = [&] {
        if (hr_lines > 0)
            flat_batch_draw_hr_lines(n, hr_lines);
        else
            gl.DrawArrays(d.native_lines ? GL_LINES : GL_TRIANGLES, 0, n);
    };
    gl.ColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    gl.Disable(GL_BLEND);
    gl.Enable(GL_STENCIL_TEST);
    // Limits the writes to bit 1, so the mask bit in bit 0 survives both passes.
    gl.StencilMask(2);
    gl.StencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    gl.Uniform1i(rs.geo.u_badd, semi == 1 || semi == 3 ? 1 : 0);
    // An opaque flat draw covers whatever glowed there before.
    if (clear) {
        gl.StencilFunc(GL_ALWAYS, 0, 0xFF);
        gl.Uniform1i(rs.geo.u_bcls, 2);
        draw();
    }
    // The program keeps only 3D fragments or additive ones.
    if (mark) {
        gl.StencilFunc(GL_ALWAYS, 2, 0xFF);
        gl.Uniform1i(rs.geo.u_bcls, 1);
        draw();
    }
    bcls_end_geo(semi, d.mask_set, d.mask_check);
}

// Puts back what the stencil passes changed. A u_bcls left nonzero would make the following
// ordinary draws classify fragments too.
void bcls_end_geo(int32_t semi, int32_t mask_set, int32_t mask_check)
{
    gl.Uniform1i(rs.geo.u_bcls, 0);
    gl.Uniform1i(rs.geo.u_badd, 0);
    gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    blend_for_mode(semi);
    stencil_for_mask(mask_set, mask_check);
}

void flush_line_batch()
{
    if (flat.n > 0 && flat.lines) flush_flat(SITE_LINE_BATCH);
}

void fill_segment(int32_t x, int32_t y, int32_t w, int32_t h, float r, float g, float b)
{
    if (w <= 0 || h <= 0) return;
    const int32_t S = rs.hr_scale;
    // glClear obeys the scissor only while that test is enabled, which is left to the caller. It
    // also obeys the stencil mask, so that is opened fully to reset the mask and bloom bits
    // together.
    gl.Scissor(x * S, y * S, w * S, h * S);
    gl.ClearColor(r, g, b, 0.0f);
    gl.StencilMask(0xFF);
    gl.ClearStencil(0);
    gl.Clear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    // The dirty rectangle has inclusive corners and is cut to VRAM. A fill wholly outside ends
    // with x1 below x0 or y1 below y0 and marks nothing.
    const int32_t x0 = std::max(x, 0), x1 = std::min(x + w, kVramW) - 1;
    const int32_t y0 = std::max(y, 0), y1 = std::min(y + h, kVramH) - 1;
    if (x1 < x0 || y1 < y0) return;
    rect_add(&coh.pack_dirty, x0, y0, x1, y1);
    if (!cpu_authoritative()) rect_add(&coh.cpu_dirty, x0, y0, x1, y1);
}

}  // namespace glr

using namespace glr;

extern "C" {
int32_t g_ws_bd_phase_mode = 0, g_ws_bd_phase_thresh = 0;

void gl_renderer_backdrop_debug(GlBackdropDebug* out)
{
    gl_renderer_render_thread_sync("backdrop_debug");
    *out = GlBackdropDebug{s_bd_last.applied, s_bd_last.prims, wide.cur != 0, wide.cur_base, wide.w, wide.off};
}
}

extern "C" {

int32_t gl_renderer_set_wide_fast(int32_t on)
{
    gl_renderer_render_thread_sync("set_wide_fast");
    settings.wide_fast = on ? 1 : 0;
    return settings.wide_fast;
}

int32_t gl_renderer_get_wide_fast(void) { return settings.wide_fast; }

}  // extern "C"
