// GL_BACKEND: the OpenGL instance of the renderer table. The GPU's state maps
// onto GL state here; every setter also keeps the software rasteriser's twin,
// which draws the CPU copy of VRAM whenever that copy must be exact.
#include <algorithm>

#include "runtime/gpu/gpu_services.h"
#include "runtime/gpu/gpu_sw.h"
#include "runtime/gpu/gpu_precision.h"
#include "runtime/render/opengl/gl_internal.h"

namespace glr {

namespace {

// Folds the two semi-transparency fields into the one argument the GL draw calls take: 0 to 3
// picks a blend mode and -1 means opaque. Mode 0 is a real mode, so zero cannot stand for off.
int32_t effective_semi() { return gs.semi_enabled ? gs.semi_mode : -1; }

// The CPU copy is drawn too when GL cannot draw or the CPU copy is the authority.
bool software_copy_needed()
{
    // Runs before the flags are read, on every call, so this function is more than a query. The
    // textured draws call it once and keep the answer for both places where they may draw in
    // software.
    depth24_upload_policy();
    // pass_active() and fg_drawing() suppress only the authority case. When GL is unusable or
    // depth24_skip_up is set, the CPU copy is drawn regardless of them.
    return !rs.usable || coh.depth24_skip_up ||
           ((coh.hd_native_authority || settings.cpu_auth_dual) && !pass_active() && !fg_drawing());
}

// These inputs describe a single triangle. The triangle functions call this last, so the next
// triangle cannot pick up old values when its caller supplies none.
void clear_precision() { gs.pc_valid = gs.pq_valid = gs.pz_valid = gs.projected_uv_valid = 0; }

// Runs a software draw with the rasteriser's faithful authority raised to 1 while
// hd_native_authority is set, and plainly otherwise. The earlier value is put back rather than 0,
// so a setting already in force survives the draw.
template <typename Sw>
void software_faithful(Sw draw)
{
    if (!coh.hd_native_authority) {
        draw();
        return;
    }
    const int32_t was = sw_faithful_authority();
    sw_set_faithful_authority(1);
    draw();
    sw_set_faithful_authority(was);
}

// Common path of both textured triangle calls. colours holds three RGB triples, one per vertex,
// scaled so that 255 becomes 1.0.
void textured_triangle(const int32_t xs[3], const int32_t ys[3], const int32_t us[3], const int32_t vs[3],
                       const float colours[9], int32_t clut_x, int32_t clut_y, int32_t texpage, int32_t raw)
{
    if (rs.out_scale > 1) {
        int32_t u1[3], v1[3], x2[3], y2[3], u2[3], v2[3];
        float c1[9], c2[9];
        // Tried only when the output is scaled up. On success one triangle becomes two: the first
        // keeps the caller's xs and ys with new texture coordinates and colours, the second is new
        // throughout. The plain draw below must then be skipped, or the triangle would be drawn
        // again, which shows when it blends.
        if (psx_thin_tri_strip(xs, ys, us, vs, colours, u1, v1, c1, x2, y2, u2, v2, c2)) {
            gpu_textured_triangle(xs, ys, u1, v1, c1, uint16_t(texpage), uint16_t(clut_x), uint16_t(clut_y), raw,
                                  effective_semi(), nullptr);
            gpu_textured_triangle(x2, y2, u2, v2, c2, uint16_t(texpage), uint16_t(clut_x), uint16_t(clut_y), raw,
                                  effective_semi(), nullptr);
            return;
        }
    }
    gpu_textured_triangle(xs, ys, us, vs, colours, uint16_t(texpage), uint16_t(clut_x), uint16_t(clut_y), raw,
                          effective_semi(), nullptr);
}

// Segments of a wrapped rectangle: up to four pieces inside VRAM.
int32_t wrap_segments(int32_t x, int32_t y, int32_t w, int32_t h, int32_t out[4][4])
{
    // Needs x and y inside VRAM and w and h no larger than it, which glb_fill_rect arranges first.
    // In a 1024 by 512 VRAM, x 1000, y 500, w 100, h 20 gives w0 24 and h0 12, so the pieces are
    // 24x12 at (1000,500), 76x12 at (0,500), 24x8 at (1000,0) and 76x8 at (0,0).
    const int32_t w0 = std::min(w, kVramW - x), h0 = std::min(h, kVramH - y);
    int32_t n = 0;
    out[n][0] = x, out[n][1] = y, out[n][2] = w0, out[n][3] = h0, ++n;
    if (w > w0) out[n][0] = 0, out[n][1] = y, out[n][2] = w - w0, out[n][3] = h0, ++n;
    if (h > h0) out[n][0] = x, out[n][1] = 0, out[n][2] = w0, out[n][3] = h - h0, ++n;
    if (w > w0 && h > h0) out[n][0] = 0, out[n][1] = 0, out[n][2] = w - w0, out[n][3] = h - h0, ++n;
    return n;
}

// The two passes of a copy into the bound target: texels without, then with, bit 15.
void copy_passes(const BlitProgram& p, int32_t dx, int32_t dy, int32_t w, int32_t h)
{
    // Both passes draw the same quad and differ in the texels let through and the stencil set-up.
    // Bit 15 is the mask bit, so texels without it follow the current mask_set, while texels that
    // carry it are handled as if mask_set were 1.
    gl.Uniform1i(p.u_stp_pass, 1);
    stencil_for_mask(gs.mask_set, gs.mask_check);
    draw_quad_native(dx, dy, dx + w, dy + h);
    gl.Uniform1i(p.u_stp_pass, 2);
    stencil_for_mask(1, gs.mask_check);
    if (gs.mask_check) gl.StencilOp(GL_KEEP, GL_KEEP, GL_INVERT);
    draw_quad_native(dx, dy, dx + w, dy + h);
}

// Redoes a copy in the hi-res window tiles: the source columns at the output
// scale (from tiles where they exist, else the 1x surface) go through the
// window scratch, in column chunks the device can hold.
void copy_in_tiles(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h)
{
    // Queued tile drawing has to land first, since the tiles are read as the source below.
    hiw_flush_queue();
    const int32_t O = rs.out_scale;
    int32_t lo = kVramW, hi = 0;
    // Finds the span of destination columns the tiles may cover. It is only an outer bound, as
    // there can be gaps between tiles, so each tile is clipped again further down. With no tiles
    // lo stays above hi and the function returns.
    for (int32_t i = 0; i < rs.tile_n; ++i) {
        lo = std::min(lo, std::max(dx, rs.tiles[i].x0));
        hi = std::max(hi, std::min(dx + w, rs.tiles[i].x1));
    }
    if (lo >= hi) return;
    // Keeps the scaled width of a chunk within max_dim. With max_dim 4096 and O 8 a chunk is 512
    // columns, so a span of 1000 takes (1000 + 511) / 512 = 2 chunks. An unknown max_dim of 0
    // means one chunk for the whole span.
    const int32_t chunk = rs.max_dim > 0 ? std::max(1, rs.max_dim / O) : hi - lo;
    // Chunks run in the order memmove would use. Copying from 0 to 100 in chunks of 512, the first
    // chunk writes columns 100 to 611 and the second reads from 512 on, so the right one must be
    // done first or it would read columns already overwritten.
    const bool right_to_left = sx < dx;
    const int32_t chunks = (hi - lo + chunk - 1) / chunk;
    for (int32_t c = 0; c < chunks; ++c) {
        const int32_t k = right_to_left ? chunks - 1 - c : c;
        const int32_t d0 = lo + k * chunk, d1 = std::min(d0 + chunk, hi);
        const int32_t cw = d1 - d0, s0 = sx + (d0 - dx);
        // If the scratch cannot grow, only this chunk is skipped; the others still run, and so
        // does the clean-up at the end.
        if (!stage_tex_grow(rs.wscratch_tex, &rs.wscratch_w, &rs.wscratch_h, cw * O, h * O,
                            "high-resolution copy scratch", &rs.wscratch_logged))
            continue;
        // A blit is clipped by the scissor test, and the tile loop of the previous chunk leaves
        // that test on, so it is turned off for each chunk.
        gl.Disable(GL_SCISSOR_TEST);
        gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, rs.wscratch_fbo);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, rs.hr_fbo);
        // Lays down the whole chunk enlarged from the 1x surface first. Tiles then overwrite the
        // columns they hold, so columns outside every tile still have content.
        gl.BlitFramebuffer(s0, sy, s0 + cw, sy + h, 0, 0, cw * O, h * O, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        for (int32_t i = 0; i < rs.tile_n; ++i) {
            const Tile& t = rs.tiles[i];
            const int32_t a = std::max(s0, t.x0), b = std::min(s0 + cw, t.x1);
            if (a >= b) continue;
            gl.BindFramebuffer(GL_READ_FRAMEBUFFER, t.fbo);
            // Tile framebuffers start at the tile's own left edge and are O times larger, hence a
            // - t.x0 on the source side and a - s0 on the scratch side. Rows need no such shift,
            // as a tile spans the full VRAM height.
            gl.BlitFramebuffer((a - t.x0) * O, sy * O, (b - t.x0) * O, (sy + h) * O, (a - s0) * O, 0, (b - s0) * O,
                               h * O, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        }
        gl.UseProgram(rs.wblit.id);
        gl.ActiveTexture(GL_TEXTURE0);
        gl.BindTexture(GL_TEXTURE_2D, rs.wscratch_tex);
        gl.Uniform1i(rs.wblit.u_src, 0);
        gl.Uniform1i(rs.wblit.u_maskset, gs.mask_set);
        gl.Uniform1i(rs.wblit.u_src_div, 1);
        gl.Uniform1f(rs.wblit.u_shift, rs.out_shift);
        for (int32_t i = 0; i < rs.tile_n; ++i) {
            const Tile& t = rs.tiles[i];
            const int32_t a = std::max(d0, t.x0), b = std::min(d1, t.x1);
            if (a >= b) continue;
            gl.BindFramebuffer(GL_FRAMEBUFFER, t.fbo);
            gl.Viewport(0, 0, (t.x1 - t.x0) * O, kVramH * O);
            gl.Enable(GL_SCISSOR_TEST);
            gl.Scissor((a - t.x0) * O, dy * O, (b - a) * O, h * O);
            gl.Uniform1f(rs.wblit.u_xoff, float(-t.x0));
            gl.Uniform1f(rs.wblit.u_xhalf, float(t.x1 - t.x0) / 2.0f);
            // The offset counts from the chunk start d0, not from the clipped edge a, so every
            // tile reads its own part of the scratch. With O 4, d0 256 and a tile starting at 320
            // it is 256, which is where column 320 sits in the scratch: (320 - 256) * 4.
            gl.Uniform2i(rs.wblit.u_src_off, -O * (d0 - t.x0), -O * dy);
            copy_passes(rs.wblit, a, dy, b - a, h);
        }
    }
    leave_gl_clean();
}

}  // namespace

}  // namespace glr

using namespace glr;

extern "C" {

static void glb_init(uint16_t* vram)
{
    // Resets all GPU state, so vram has to be stored after it. The caller keeps ownership of that
    // memory, and the software rasteriser works on the same words.
    gs = GpuState{};
    gs.vram = vram;
    sw_renderer_init(vram);
    if (rs.usable) {
        // Drops primitives queued under the old state, then marks all of VRAM for upload so that
        // GL starts from the CPU copy's content.
        flat.n = 0;
        texb.n = 0;
        up_add(0, 0, kVramW - 1, kVramH - 1);
    }
}

static int32_t glb_set_scale(int32_t scale)
{
    // Only records the request, with 1 as the lowest value. The scale in force is rs.out_scale,
    // which glb_scale reports, so the two can differ after this call. The software twin is held at
    // 1x.
    settings.requested_scale = std::max(scale, 1);
    sw_renderer_set_scale(1);
    return settings.requested_scale;
}

static int32_t glb_scale(void) { return rs.out_scale; }

static int32_t glb_set_texture_filter(int32_t mode)
{
    // Modes outside 0 to 3 fall back to 0. The software twin only learns whether filtering is on,
    // not which mode was chosen.
    settings.tex_filter = (mode >= 0 && mode < 4) ? mode : 0;
    sw_set_texture_filter(settings.tex_filter != 0);
    return settings.tex_filter;
}

static int32_t glb_texture_filter(void) { return settings.tex_filter; }

static void glb_set_semi_transparency(int32_t enabled, int32_t mode)
{
    gs.semi_enabled = enabled ? 1 : 0;
    // No flush is needed for the argument itself: the mode travels with each primitive through
    // effective_semi, so it affects later draws only.
    gs.semi_mode = mode & 3;
    sw_set_semi_transparency(enabled, uint32_t(mode));
}

static void glb_set_mask_bits(int32_t set_bit, int32_t check_bit)
{
    set_bit = set_bit ? 1 : 0;
    check_bit = check_bit ? 1 : 0;
    // Queued primitives were meant for the old check setting, so they are drawn before it changes.
    // When the check is switched on, pending CPU words go up before the stencils are rebuilt, so
    // the rebuild covers them too.
    if (check_bit != gs.mask_check) {
        flush_flat(SITE_MASK_BITS);
        flush_tex(SITE_MASK_BITS);
        if (check_bit) {
            flush_cpu_upload();
            rebuild_mask_stencils();
        }
    }
    gs.mask_set = set_bit;
    gs.mask_check = check_bit;
    sw_set_mask_bits(set_bit, check_bit);
}

static void glb_set_texture_window(uint32_t word)
{
    // The word packs four 5-bit fields, lowest first: mask x, mask y, offset x, offset y. For
    // example 34851 is 3 + 1 * 32 + 2 * 1024 + 1 * 32768, which gives 3, 1, 2 and 1.
    gs.tw_mask_x = int32_t(word & 31);
    gs.tw_mask_y = int32_t((word >> 5) & 31);
    gs.tw_off_x = int32_t((word >> 10) & 31);
    gs.tw_off_y = int32_t((word >> 15) & 31);
    sw_set_texture_window(word);
}

static void glb_set_color_modulation(int32_t r, int32_t g, int32_t b, int32_t raw)
{
    gs.mod_r = r, gs.mod_g = g, gs.mod_b = b, gs.mod_raw = raw ? 1 : 0;
    sw_set_color_modulation(r, g, b, raw);
}

static void glb_set_precise_triangle(int32_t valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2,
                                     int32_t y2)
{
    gs.pc_valid = valid ? 1 : 0;
    if (valid) {
        const int32_t xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
        for (int k = 0; k < 3; ++k) {
            // Coordinates arrive as 16.16 fixed point, so 98304 becomes 1.5. When valid is 0 the
            // old values stay in place, and pc_valid alone says whether they count.
            gs.pc_x[k] = float(xs[k]) / 65536.0f;
            gs.pc_y[k] = float(ys[k]) / 65536.0f;
        }
    }
    sw_set_precise_triangle(valid, x0, y0, x1, y1, x2, y2);
}

static void glb_set_perspective_triangle(int32_t valid, float q0, float q1, float q2)
{
    // All three values must be above zero, or perspective is off for the whole triangle. A NaN
    // fails the comparison and is turned away as well.
    gs.pq_valid = (valid && q0 > 0.0f && q1 > 0.0f && q2 > 0.0f) ? 1 : 0;
    if (gs.pq_valid) gs.pq[0] = q0, gs.pq[1] = q1, gs.pq[2] = q2;
    sw_set_perspective_triangle(valid, q0, q1, q2);
}

static void glb_set_dither(int32_t on) { gs.dither_bit = on ? 1 : 0; }

static void glb_set_skip_field(int32_t field)
{
    // Any negative value means no field is skipped and is stored as -1; otherwise only the lowest
    // bit counts, so 3 becomes 1. Repeating the current value returns early and leaves the batches
    // unbroken.
    field = field < 0 ? -1 : (field & 1);
    if (field == gs.skip_field) return;
    // Without a context no GL call may be made, so the value is only stored.
    if (!have_context()) {
        gs.skip_field = field;
        return;
    }
    // All three queues are drawn while the old field is still in gs; only then do the field and
    // its uniforms change.
    flush_flat(SITE_SKIP_FIELD);
    flush_tex(SITE_SKIP_FIELD);
    hiw_flush_queue();
    gs.skip_field = field;
    skip_field_apply_uniforms();
}

static void glb_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c15)
{
    depth_note(2);
    // A refused write touches neither the CPU copy nor the GL one, so the two stay in step.
    if (pass_refuse_write("fill", x, y, w, h)) return;
    if (software_copy_needed()) sw_fill_rect(uint32_t(x), uint32_t(y), w, h, c15);
    if (!rs.usable || w < 1 || h < 1) return;
    // Earlier draws and uploads must reach the surface before the fill; flushed later, they would
    // paint over it.
    flush_flat(SITE_FILL);
    flush_tex(SITE_FILL);
    flush_cpu_upload();
    float r, g, b;
    // Both ways unpack five bits per channel with red lowest. A full channel of 31 gives 248 /
    // 255, about 0.973, in accurate mode, the 8-bit value with its low three bits clear, and
    // exactly 1.0 otherwise.
    if (settings.accurate) {
        r = float(c15 & 31) * 8.0f / 255.0f;
        g = float((c15 >> 2) & 248) / 255.0f;
        b = float((c15 >> 7) & 248) / 255.0f;
    } else {
        r = float(c15 & 31) / 31.0f;
        g = float((c15 >> 5) & 31) / 31.0f;
        b = float((c15 >> 10) & 31) / 31.0f;
    }
    // Masking works as a wrap because the VRAM sizes are powers of two: in a VRAM 1024 wide, x
    // 1030 becomes 6. It also sets up the range wrap_segments relies on.
    x &= kVramW - 1;
    y &= kVramH - 1;
    w = std::min(w, kVramW);
    h = std::min(h, kVramH);
    int32_t seg[4][4];
    const int32_t n = wrap_segments(x, y, w, h, seg);
    hr_begin(0);
    for (int32_t i = 0; i < n; ++i) fill_segment(seg[i][0], seg[i][1], seg[i][2], seg[i][3], r, g, b);
    for (int32_t i = 0; i < n; ++i) hiw_clear_rect(seg[i][0], seg[i][1], seg[i][2], seg[i][3], r, g, b);
    gl.Disable(GL_SCISSOR_TEST);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    if (!cpu_authoritative()) coh.gpu_dirty = 1;
    coh_write(GL_COH_FILL, x, y, x + w - 1, y + h - 1);
    for (int32_t i = 0; i < n; ++i)
        present_mark(seg[i][0], seg[i][1], seg[i][0] + seg[i][2] - 1, seg[i][1] + seg[i][3] - 1);
    ++coh.probe_dirty_marks;
}

static void glb_copy_rect(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h)
{
    if (pass_refuse_write("copy", dx, dy, w, h)) return;
    if (software_copy_needed()) sw_copy_rect(uint32_t(sx), uint32_t(sy), uint32_t(dx), uint32_t(dy), w, h);
    if (!rs.usable || w < 1 || h < 1) return;
    flush_flat(SITE_COPY);
    flush_tex(SITE_COPY);
    flush_cpu_upload();
    // Unlike a fill, the GL copy is clamped at the VRAM edges and does not wrap. In a VRAM 1024
    // wide, a copy of 100 columns to dx 1000 keeps 24.
    sx = std::max(sx, 0), sy = std::max(sy, 0), dx = std::max(dx, 0), dy = std::max(dy, 0);
    w = std::min({w, kVramW - sx, kVramW - dx});
    h = std::min({h, kVramH - sy, kVramH - dy});
    if (w < 1 || h < 1) return;
    const int32_t S = rs.hr_scale;
    // Without room in the scratch the GL copy is given up before any GL surface or dirty mark has
    // changed.
    if (!stage_tex_grow(rs.scratch_tex, &rs.scratch_w, &rs.scratch_h, w * S, h * S, "copy/stencil scratch",
                        &rs.scratch_logged))
        return;
    // Through the scratch, so an overlapping copy reads the source as it was.
    gl.Disable(GL_SCISSOR_TEST);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, rs.hr_fbo);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, rs.scratch_fbo);
    gl.BlitFramebuffer(sx * S, sy * S, (sx + w) * S, (sy + h) * S, 0, 0, w * S, h * S, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    // The blit above needed the scissor test off; from here the copy is confined to the
    // destination rectangle by the scissor box that follows.
    hr_begin(0);
    gl.Scissor(dx * S, dy * S, w * S, h * S);
    gl.Disable(GL_BLEND);
    gl.UseProgram(rs.blit.id);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, rs.scratch_tex);
    gl.Uniform1i(rs.blit.u_src, 0);
    gl.Uniform1i(rs.blit.u_maskset, gs.mask_set);
    gl.Uniform1i(rs.blit.u_src_div, 1);
    // The negative offset takes the destination corner back to the scratch origin: pixel S * dx
    // plus the offset is column 0.
    gl.Uniform2i(rs.blit.u_src_off, -S * dx, -S * dy);
    copy_passes(rs.blit, dx, dy, w, h);
    leave_gl_clean();
    if (hiw_active()) copy_in_tiles(sx, sy, dx, dy, w, h);
    rect_add(&coh.pack_dirty, dx, dy, dx + w - 1, dy + h - 1);
    // With the CPU copy as authority, GL's result must not mark it as out of date, so both marks
    // are left alone.
    if (!cpu_authoritative()) {
        rect_add(&coh.cpu_dirty, dx, dy, dx + w - 1, dy + h - 1);
        coh.gpu_dirty = 1;
    }
    coh_write(GL_COH_COPY_SRC, sx, sy, sx + w - 1, sy + h - 1);
    coh_write(GL_COH_COPY, dx, dy, dx + w - 1, dy + h - 1);
    present_mark(dx, dy, dx + w - 1, dy + h - 1);
    ++coh.probe_dirty_marks;
}

static void glb_draw_flat_triangle(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint16_t c15)
{
    if (software_copy_needed()) sw_draw_flat_triangle(x0, y0, x1, y1, x2, y2, c15);
    if (rs.usable) {
        const int32_t xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
        const uint16_t cs[3] = {c15, c15, c15};
        gpu_geometry(4, xs, ys, cs, 3, effective_semi());
    }
    clear_precision();
}

static void glb_draw_gouraud_triangle(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1,
                                      int32_t x2, int32_t y2, uint16_t c2)
{
    if (software_copy_needed()) sw_draw_gouraud_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
    if (rs.usable) {
        const int32_t xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
        const uint16_t cs[3] = {c0, c1, c2};
        // Raised just for this call; left at 1, it would make later flat primitives count as
        // shaded.
        gs.prim_shaded = 1;
        gpu_geometry(4, xs, ys, cs, 3, effective_semi());
        gs.prim_shaded = 0;
    }
    clear_precision();
}

static void glb_draw_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1, int32_t y1,
                                       int32_t u1, int32_t v1, int32_t x2, int32_t y2, int32_t u2, int32_t v2,
                                       int32_t clut_x, int32_t clut_y, int32_t texpage)
{
    // Asked once, so the two tests below agree whatever happens during the GL draw. Exactly one of
    // them can run the software draw.
    const bool sw = software_copy_needed();
    auto software = [&] {
        software_faithful([&] {
            sw_draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y, texpage);
        });
    };
    if (sw && !coh.hd_native_authority) software();
    if (rs.usable) {
        const int32_t xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2}, us[3] = {u0, u1, u2}, vs[3] = {v0, v1, v2};
        const float r = float(gs.mod_r) / 255.0f, g = float(gs.mod_g) / 255.0f, b = float(gs.mod_b) / 255.0f;
        const float colours[9] = {r, g, b, r, g, b, r, g, b};
        textured_triangle(xs, ys, us, vs, colours, clut_x, clut_y, texpage, gs.mod_raw);
    }
    // Under hd_native_authority the software draw comes second, so GL draws while the CPU copy
    // does not yet hold this triangle. Otherwise the CPU copy is drawn first. The other textured
    // draws keep the same order.
    if (sw && coh.hd_native_authority) software();
    clear_precision();
}

static void glb_draw_shaded_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0, int32_t x1,
                                              int32_t y1, int32_t u1, int32_t v1, uint32_t c1, int32_t x2, int32_t y2,
                                              int32_t u2, int32_t v2, uint32_t c2, int32_t clut_x, int32_t clut_y,
                                              int32_t texpage, int32_t raw)
{
    const bool sw = software_copy_needed();
    auto software = [&] {
        software_faithful([&] {
            sw_draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2, clut_x, clut_y,
                                             texpage, raw);
        });
    };
    if (sw && !coh.hd_native_authority) software();
    if (rs.usable) {
        const int32_t xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2}, us[3] = {u0, u1, u2}, vs[3] = {v0, v1, v2};
        float colours[9];
        const uint32_t cs[3] = {c0, c1, c2};
        for (int k = 0; k < 3; ++k) {
            // Red sits in the low byte. A colour of 0x804020 gives red 32 / 255, green 64 / 255
            // and blue 128 / 255, about 0.125, 0.251 and 0.502.
            colours[3 * k] = float(cs[k] & 0xFF) / 255.0f;
            colours[3 * k + 1] = float((cs[k] >> 8) & 0xFF) / 255.0f;
            colours[3 * k + 2] = float((cs[k] >> 16) & 0xFF) / 255.0f;
        }
        textured_triangle(xs, ys, us, vs, colours, clut_x, clut_y, texpage, raw ? 1 : 0);
    }
    if (sw && coh.hd_native_authority) software();
    clear_precision();
}

static void glb_draw_flat_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c15)
{
    if (software_copy_needed()) sw_draw_flat_rect(x, y, w, h, c15);
    if (!rs.usable || w < 1 || h < 1) return;
    const uint16_t cs[3] = {c15, c15, c15};
    // Splits the rectangle along the diagonal from top right to bottom left. For x 10, y 20, w 4,
    // h 2 the triangles are (10,20) (14,20) (10,22) and (14,20) (10,22) (14,22); the right and
    // bottom edges are one past the last pixel.
    const int32_t xa[3] = {x, x + w, x}, ya[3] = {y, y, y + h};
    const int32_t xb[3] = {x + w, x, x + w}, yb[3] = {y, y + h, y + h};
    const int32_t pc = gs.pc_valid;
    gs.pc_valid = 0;  // precise inputs belong to the next triangle, not to rectangles
    gpu_geometry(4, xa, ya, cs, 3, effective_semi());
    gpu_geometry(4, xb, yb, cs, 3, effective_semi());
    gs.pc_valid = pc;
}

static void glb_draw_textured_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v, int32_t clut_x,
                                   int32_t clut_y, int32_t texpage)
{
    const bool sw = software_copy_needed();
    auto software = [&] {
        software_faithful([&] { sw_draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, texpage); });
    };
    if (sw && !coh.hd_native_authority) software();
    if (rs.usable) {
        // The whole state is saved, but only the four validity flags are put back, so anything
        // else the draw changes in gs persists. Restoring the flags keeps values already supplied
        // for the next triangle.
        const GpuState saved = gs;
        gs.prim_rect = 1;
        gs.pc_valid = gs.pq_valid = gs.pz_valid = gs.projected_uv_valid = 0;
        // Texture end coordinates are one past the last texel, giving one texel per pixel: u 16
        // with w 32 ends at 48.
        gpu_textured_rect(x, y, w, h, u, v, u + w, v + h, clut_x, clut_y, texpage, effective_semi());
        gs.prim_rect = 0;
        gs.pc_valid = saved.pc_valid, gs.pq_valid = saved.pq_valid, gs.pz_valid = saved.pz_valid;
        gs.projected_uv_valid = saved.projected_uv_valid;
    }
    if (sw && coh.hd_native_authority) software();
}

static void glb_draw_textured_rect_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0,
                                          int32_t u1, int32_t v1, int32_t clut_x, int32_t clut_y, int32_t texpage)
{
    const bool sw = software_copy_needed();
    auto software = [&] {
        software_faithful([&] { sw_draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage); });
    };
    if (sw && !coh.hd_native_authority) software();
    if (rs.usable) {
        const GpuState saved = gs;
        gs.prim_rect = 1;
        gs.pc_valid = gs.pq_valid = gs.pz_valid = gs.projected_uv_valid = 0;
        // Here the caller gives both texture corners, so the image can stretch: w 64 across u 0 to
        // 32 shows each texel two pixels wide.
        gpu_textured_rect(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage, effective_semi());
        gs.prim_rect = 0;
        gs.pc_valid = saved.pc_valid, gs.pq_valid = saved.pq_valid, gs.pz_valid = saved.pz_valid;
        gs.projected_uv_valid = saved.projected_uv_valid;
    }
    if (sw && coh.hd_native_authority) software();
}

static void glb_draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t c15)
{
    if (software_copy_needed()) sw_draw_line(x0, y0, x1, y1, c15);
    if (!rs.usable) return;
    const int32_t xs[2] = {x0, x1}, ys[2] = {y0, y1};
    const uint16_t cs[2] = {c15, c15};
    gpu_geometry(1, xs, ys, cs, 2, effective_semi());
}

static void glb_draw_shaded_line(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1)
{
    if (software_copy_needed()) sw_draw_shaded_line(x0, y0, c0, x1, y1, c1);
    if (!rs.usable) return;
    const int32_t xs[2] = {x0, x1}, ys[2] = {y0, y1};
    const uint16_t cs[2] = {c0, c1};
    gs.prim_shaded = 1;
    gpu_geometry(1, xs, ys, cs, 2, effective_semi());
    gs.prim_shaded = 0;
}

static int32_t glb_render_display(uint32_t* dst, int32_t pitch, int32_t x, int32_t y, int32_t w, int32_t h)
{
    // The software renderer reads the CPU copy, so the sync, the upload policy and ensure_cpu all
    // come before it. Reads of single words and blocks follow the same order.
    gl_renderer_render_thread_sync("render_display");
    depth24_upload_policy();
    ensure_cpu();
    return sw_render_display(dst, pitch, uint32_t(x), uint32_t(y), w, h);
}

static int32_t glb_render_display_hires(uint32_t* dst, int32_t pitch, int32_t x, int32_t y, int32_t w, int32_t h)
{
    return gl_renderer_capture_display_hires(dst, pitch, x, y, w, h);
}

static void glb_vram_write(int32_t x, int32_t y, uint16_t word)
{
    // Wraps into VRAM, negative values included: with a width of 1024, -1 becomes 1023.
    x &= kVramW - 1;
    y &= kVramH - 1;
    if (pass_refuse_write("poke", x, y, 1, 1)) return;
    depth24_upload_policy();
    sw_vram_write(uint32_t(x), uint32_t(y), word);
    // Corners are inclusive, so one word is a rectangle with equal corners. The word goes into the
    // CPU copy first, and GL gets it when pending uploads are flushed.
    up_add(x, y, x, y);
}

static uint16_t glb_vram_read(int32_t x, int32_t y)
{
    gl_renderer_render_thread_sync("vram_read");
    depth24_upload_policy();
    ensure_cpu();
    return sw_vram_read(uint32_t(x), uint32_t(y));
}

static void glb_vram_transfer_in(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* words)
{
    if (pass_refuse_write("upload", x, y, w, h)) return;
    depth24_upload_policy();
    sw_vram_transfer_in(uint32_t(x), uint32_t(y), w, h, words);
    // The CPU copy has the words in either case; only the upload to GL can be left out. The write
    // is still reported to coh_write.
    if (!depth24_skips_upload(x, y, w, h)) up_add_transfer(uint32_t(x), uint32_t(y), w, h);
    coh_write(GL_COH_UPLOAD, x, y, x + w - 1, y + h - 1);
}

static void glb_vram_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* dst)
{
    gl_renderer_render_thread_sync("vram_transfer_out");
    depth24_upload_policy();
    ensure_cpu();
    sw_vram_transfer_out(uint32_t(x), uint32_t(y), w, h, dst);
}

static void glb_set_draw_area(int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    // Queued primitives belong to the old area, so they are drawn before it changes. The flush
    // happens even for an unchanged area, while depth_note is called only for a real change.
    flush_flat(SITE_DRAW_AREA);
    flush_tex(SITE_DRAW_AREA);
    if (x1 != gs.area_x1 || y1 != gs.area_y1 || x2 != gs.area_x2 || y2 != gs.area_y2) depth_note(1);
    gs.area_x1 = x1, gs.area_y1 = y1, gs.area_x2 = x2, gs.area_y2 = y2;
    sw_set_draw_area(x1, y1, x2, y2);
}

// The answer comes from the software twin, not from gs, so glb_set_draw_area has to keep passing
// its values on.
static void glb_get_draw_area(int32_t* x1, int32_t* y1, int32_t* x2, int32_t* y2) { sw_get_draw_area(x1, y1, x2, y2); }

static void glb_set_draw_offset(int32_t x, int32_t y)
{
    flush_flat(SITE_DRAW_OFFSET);
    flush_tex(SITE_DRAW_OFFSET);
    gs.off_x = x, gs.off_y = y;
    sw_set_draw_offset(x, y);
}



static void glb_set_depth_triangle(int32_t valid, float z0, float z1, float z2)
{
    // Works like the perspective values: a depth of zero or less, or a NaN, on one vertex drops
    // all three. gs.pz then keeps older numbers, so pz_valid must be checked before it is read.
    gs.pz_valid = (valid && z0 > 0.0f && z1 > 0.0f && z2 > 0.0f) ? 1 : 0;
    if (gs.pz_valid) gs.pz[0] = z0, gs.pz[1] = z1, gs.pz[2] = z2;
}

static void glb_display_mode_changed(void) { depth24_upload_policy(); }

// Entries are matched to the fields of GpuBackend by position. Several share a signature, such as
// glb_set_scale and glb_set_texture_filter, so swapping them would still compile and quietly call
// the wrong one.
const GpuBackend GL_BACKEND = {
    "opengl",
    glb_init,
    glb_set_scale,
    glb_scale,
    glb_set_texture_filter,
    glb_texture_filter,
    glb_set_semi_transparency,
    glb_set_mask_bits,
    glb_set_texture_window,
    glb_set_color_modulation,
    glb_set_precise_triangle,
    glb_set_perspective_triangle,
    glb_set_dither,
    glb_set_skip_field,
    glb_fill_rect,
    glb_copy_rect,
    glb_draw_flat_triangle,
    glb_draw_gouraud_triangle,
    glb_draw_textured_triangle,
    glb_draw_shaded_textured_triangle,
    glb_draw_flat_rect,
    glb_draw_textured_rect,
    glb_draw_textured_rect_scaled,
    glb_draw_line,
    glb_draw_shaded_line,
    glb_render_display,
    glb_render_display_hires,
    glb_vram_write,
    glb_vram_read,
    glb_vram_transfer_in,
    glb_vram_transfer_out,
    glb_set_draw_area,
    glb_get_draw_area,
    glb_set_draw_offset,
    glb_wide_configure,
    glb_wide_set_view,
    glb_wide_set_target,
    glb_wide_disable_target,
    glb_wide_clear,
    glb_wide_clear_margins,
    glb_render_wide_display,
    glb_wide_dump_full,
    glb_set_depth_triangle,
    nullptr,  // hd_texture_note: the GPU layer tracks replacements itself
    nullptr,  // vram_upload_open
    glb_wide_feedback_rect,
    glb_display_mode_changed,
};

void gl_renderer_install(void)
{
    // Both service tables start zeroed, so a service not assigned here is null, not garbage.
    GpuServices services{};
    services.gl_backend_get = gl_backend_get;
    gpu_services_install(&services);
    glr::hd_textures_install();
    GpuPrecisionServices precision{};
    precision.gl_renderer_pgxp_render_wanted = gl_renderer_pgxp_render_wanted;
    // The field and function names differ here: the drawable query is answered by the supported
    // check.
    precision.gl_renderer_texture_banks_drawable = gl_renderer_texture_banks_supported;
    precision.gl_renderer_select_texture_bank = gl_renderer_select_texture_bank;
    precision.gl_renderer_select_texture_bank_live_clut = gl_renderer_select_texture_bank_live_clut;
    precision.gl_renderer_note_wide_triangle_recovery = gl_renderer_note_wide_triangle_recovery;
    precision.gl_renderer_projective_supported = gl_renderer_projective_supported;
    precision.gl_renderer_draw_projected_triangle = gl_renderer_draw_projected_triangle;
    gpu_precision_services_install(&precision);
}

}  // extern "C"
