// Presentation of the displayed VRAM rectangle straight out of the hi-res
// surface: window fit, the skip rule for an unchanged display, the present
// quad and the presentation ring the debug server reads.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_gl.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/gpu/gpu.h"
#include "runtime/render/opengl/gl_internal.h"
#include "runtime/render/opengl/gl_postfx.h"
#include "runtime/render/opengl/thread/render_ring.h"

using namespace glr;

namespace glr {

// Holds the path and rectangle of the last present, which present_skip compares, along with the
// record ring and the crop relative to the display origin.
Presentation pres;

namespace {

// How many presents in a row may not be skipped after an invalidate; present_done counts them
// down.
constexpr int32_t kForcedAfterInvalidate = 8;
// Surface pixels per window pixel, on either axis, above which present_target_quad changes to the
// u_sharp mode kSharpArea.
constexpr float kSharpMinify = 1.25f;
constexpr int32_t kSharpArea = 3;

bool probe_switch()
{
    // The environment is read once, on the first call; later changes to the variable have no
    // effect.
    static const bool on = [] {
        const char* v = std::getenv("PSX_GL_PRESENT_PROBE");
        return v && v[0] == '1';
    }();
    return on;
}

uint64_t column_mask(int32_t x0, int32_t x1)  // x1 exclusive, both inside VRAM
{
    // One bit stands for 16 columns. x0 = 320 and x1 = 640 give c0 = 20 and c1 = 39, so bits 20 to
    // 39 are set.
    const int32_t c0 = x0 >> 4, c1 = (x1 - 1) >> 4;
    // A span of all 64 cells is handled apart because shifting a 64-bit value by 64 is undefined.
    return (c1 - c0 == 63) ? ~0ull : (((1ull << (c1 - c0 + 1)) - 1) << c0);
}

}  // namespace

GlViewport window_fit(int32_t W, int32_t H, int32_t force_4_3)
{
    return force_4_3 ? window_fit_aspect(W, H, 4, 3) : window_fit_aspect(W, H, settings.aspect_num, settings.aspect_den);
}

// Gives the largest centred rectangle of shape num:den. It tries the full width first and falls
// back to the full height if that is too tall. At 4:3, a 1280x1024 window gives 1280x960 with y =
// 32.
GlViewport window_fit_aspect(int32_t W, int32_t H, int32_t num, int32_t den)
{
    // An unusable ratio becomes 4:3, which also prevents a division by zero.
    if (num <= 0 || den <= 0) num = 4, den = 3;
    int32_t w = W, h = int32_t(int64_t(W) * den / num);
    if (H < h) {
        w = int32_t(int64_t(H) * num / den);
        h = H;
    }
    return {(W - w) / 2, (H - h) / 2, w, h};
}

bool window_size(int32_t* W, int32_t* H)
{
    *W = *H = 0;
    // Both sizes stay 0 when there is no context or no window. A drawable with a zero side also
    // returns false, so callers that go on can divide by the size.
    if (!rs.ctx || !platform::gl_context_has_window(rs.ctx)) return false;
    platform::gl_drawable_size(rs.ctx, W, H);
    return *W > 0 && *H > 0;
}

void present_begin(int32_t W, int32_t H, const GlViewport& v, bool clear)
{
    // Every present that starts here forgets the replacement frame; a present that shows one must
    // set fmv_shown again afterwards.
    rs.fmv_shown = FmvHdFrame{};
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    // The scissor test limits glClear too, so leaving it on could keep old pixels in the bars.
    gl.Disable(GL_SCISSOR_TEST);
    gl.Viewport(0, 0, W, H);
    if (!clear) return;
    gl.ClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    gl.Clear(GL_COLOR_BUFFER_BIT);
    (void)v;
}

// Tests 16x16 cells, so a write near the rectangle can count as a change. whole_bands ignores the
// columns and reports a write anywhere in the touched rows. A rectangle fully outside VRAM is
// never dirty.
bool present_rect_dirty(int32_t x, int32_t y, int32_t w, int32_t h, bool whole_bands)
{
    const int32_t x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int32_t x1 = std::min(x + w, kVramW), y1 = std::min(y + h, kVramH);
    if (x0 >= x1 || y0 >= y1) return false;
    const uint64_t cols = whole_bands ? ~0ull : column_mask(x0, x1);
    // The last row is taken from y1 - 1 because y1 is exclusive: y = 240 with h = 240 covers rows
    // 15 to 29.
    for (int32_t row = y0 >> 4; row <= ((y1 - 1) >> 4); ++row)
        if (coh.present_dirty[row] & cols) return true;
    return false;
}

void present_clear_dirty(int32_t x, int32_t y, int32_t w, int32_t h)
{
    const int32_t x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int32_t x1 = std::min(x + w, kVramW), y1 = std::min(y + h, kVramH);
    if (x0 >= x1 || y0 >= y1) return;
    const uint64_t cols = column_mask(x0, x1);
    // Cells the rectangle only partly covers are cleared whole, the same cells that
    // present_rect_dirty tests.
    for (int32_t row = y0 >> 4; row <= ((y1 - 1) >> 4); ++row) coh.present_dirty[row] &= ~cols;
}

// The GPU timeline takes notes on the emulation thread only; a present the
// render thread replays was noted when it was recorded.
void note_present(uint32_t kind, uint32_t path, int32_t high, int32_t low)
{
    // Packs two 16-bit halves into one word: y = 240 and x = 320 give 240 * 65536 + 320 =
    // 15728960.
    if (!rt_on_render_thread())
        g_diag_services.gpu_timeline_note(kind, path, uint32_t(high) * 65536u + uint32_t(low & 0xFFFF));
}

// True only if the window already shows this picture: same path, same rectangle, no dirty cell, no
// forced present left, and neither the overlay nor a cadence owner needs a swap.
bool present_skip(int32_t path, int32_t x, int32_t y, int32_t w, int32_t h)
{
    if (coh.force_present_remaining > 0 || pres.last_path != path) return false;
    if (pres.last_x != x || pres.last_y != y || pres.last_w != w || pres.last_h != h) return false;
    if (present_rect_dirty(x, y, w, h, path == 1)) return false;
    // With an overlay snapshot the answer comes from it, and the host hooks are not called.
    if (const RthOverlaySnapshot* ov = rth_overlay_snapshot()) {
        if (ov->osd_needs_present || rth_vsync_owns_cadence()) return false;
    } else {
        const GlHostHooks& hooks = gl_host_hooks();
        if (hooks.osd_needs_present && hooks.osd_needs_present()) return false;
        if (hooks.vsync_owns_cadence && hooks.vsync_owns_cadence()) return false;
    }
    if (gl_renderer_interpolation_owns_cadence()) return false;
    return true;
}

// Runs for skipped presents as well as drawn ones, so the count in bdg_prims restarts either way.
void gl_perf_present_enter()
{
    coh.bdg_prims = 0;
    depth_note(4);
}

// Call this after each completed present. It uses up one forced present and stores what
// present_skip will compare next time.
void present_done(int32_t path, int32_t x, int32_t y, int32_t w, int32_t h)
{
    if (coh.force_present_remaining > 0) --coh.force_present_remaining;
    pres.last_path = path;
    pres.last_x = x, pres.last_y = y, pres.last_w = w, pres.last_h = h;
}

// The rectangle and tex_w, tex_h are in native units, and scale is the number of texels per unit.
// top_down = 0 flips the picture vertically and turns scanlines off.
void present_target_quad(GLuint tex, int32_t x, int32_t y, int32_t width, int32_t height, int32_t smooth,
                         float tex_w, float tex_h, const GlViewport& v, int32_t top_down, int32_t apply_gamma,
                         int32_t scale)
{
    if (!tex || v.w <= 0 || v.h <= 0 || width <= 0 || height <= 0 || tex_w <= 0.0f || tex_h <= 0.0f) return;
    const float sx = float(scale) * float(width) / float(v.w);
    const float sy = float(scale) * float(height) / float(v.h);
    // Shrinking a scaled surface needs more than one nearest sample. 320 columns at scale 4 in 960
    // pixels give sx = 1.33, above 1.25; at scale 1 this mode is never used.
    const bool sharp = scale >= 2 && (sx > kSharpMinify || sy > kSharpMinify);
    const PresentProgram& p = rs.present;
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, tex);
    const GLint filter = (smooth || sharp) ? GL_LINEAR : GL_NEAREST;
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    gl.Viewport(v.x, v.y, v.w, v.h);
    gl.UseProgram(p.id);
    gl.Uniform1i(p.u_tex, 0);
    gl.Uniform1f(p.u_gamma, apply_gamma ? settings.gamma : 1.0f);
    gl.Uniform1i(p.u_chroma, 0);
    if (sharp) {
        gl.Uniform1i(p.u_sharp, kSharpArea);
        // The size is given in real texels here, and the scale below is window pixels per texel,
        // the inverse of sx and sy.
        gl.Uniform2f(p.u_tex_size, float(scale) * tex_w, float(scale) * tex_h);
        gl.Uniform2f(p.u_sharp_scale, 1.0f / sx, 1.0f / sy);
    } else {
        gl.Uniform1i(p.u_sharp, 0);
    }
    // The line count covers the whole texture height, because the texture coordinates do, while
    // the pixel scale uses only the rows shown: 240 rows in 960 pixels give 4.
    const int32_t lines = top_down ? int32_t(tex_h) : 0, rows = top_down ? height : 0;
    const bool scan = settings.scanlines && lines > 0 && v.h > 0 && rows > 0;
    gl.Uniform1i(p.u_scanline, scan ? 1 : 0);
    if (scan) {
        gl.Uniform1f(p.u_scanline_strength, settings.scanline_strength);
        gl.Uniform1f(p.u_scanline_lines, float(lines));
        gl.Uniform1f(p.u_scanline_scale, float(v.h) / float(rows));
    }
    // Half a texel in native units, to keep samples inside the rectangle: 0.125 at scale 4, 0.5 at
    // scale 1.
    const float half = scale >= 2 ? 0.5f / float(scale) : 0.5f;
    const float u0 = (float(x) + half) / tex_w, u1 = (float(x + width) - half) / tex_w;
    float v0 = (float(y) + half) / tex_h, v1 = (float(y + height) - half) / tex_h;
    if (!top_down) std::swap(v0, v1);
    gl.Uniform4f(p.u_uv_rect, u0, v0, u1, v1);
    gl.BindVertexArray(rs.vao_present);
    gl.DrawArrays(GL_TRIANGLES, 0, 3);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    leave_gl_clean();
}

// Adds one record to the ring. It must run before the swap, because the probe reads the picture
// from the back buffer.
void pres_record(int32_t type, int32_t sx, int32_t sy, int32_t sw, int32_t sh, const GlViewport& drawn)
{
    GlViewport v = drawn;
    // A published pair (type 5) already fills the layout.
    if (type != 5) local_pair_present_shared(&v.x, &v.y, &v.w, &v.h);
    xr_native_note_present(type, v.x, v.y, v.w, v.h);
    GlPresentRecord r{};
    r.frame = uint32_t(s_frame_count);
    r.ms = uint32_t(platform::ticks_ms());
    r.type = uint8_t(type);
    r.src_x = int16_t(sx), r.src_y = int16_t(sy), r.src_w = int16_t(sw), r.src_h = int16_t(sh);
    r.vp_x = int16_t(v.x), r.vp_y = int16_t(v.y), r.vp_w = int16_t(v.w), r.vp_h = int16_t(v.h);
    // The readbacks make the CPU wait for the GPU, so they run only when the switch is on.
    if (probe_switch()) {
        // Taken before the reads below, so an error they raise is not stored in this record.
        r.gl_error = uint16_t(gl.GetError());
        uint8_t px[3] = {};
        gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        gl.ReadPixels(v.x + v.w / 2, v.y + v.h / 2, 1, 1, GL_RGB, GL_UNSIGNED_BYTE, px);
        std::copy(px, px + 3, r.window_rgb);
        // Only type 0 is drawn straight from VRAM, so only it has a source pixel to compare with
        // the window's centre pixel.
        if (type == 0 && sw > 0 && sh > 0 && rs.hr_fbo) {
            gl.BindFramebuffer(GL_READ_FRAMEBUFFER, rs.hr_fbo);
            gl.ReadPixels((sx + sw / 2) * rs.hr_scale, (sy + sh / 2) * rs.hr_scale, 1, 1, GL_RGB, GL_UNSIGNED_BYTE,
                          px);
            std::copy(px, px + 3, r.source_rgb);
            r.source_probed = 1;
            gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        }
    }
    // seq counts all records ever made, and the slot is seq modulo the ring size, so the oldest
    // record is overwritten.
    pres.ring[pres.seq % kPresentRing] = r;
    ++pres.seq;
}

}  // namespace glr

extern "C" {

void gl_renderer_present_vram(int32_t x, int32_t y, int32_t width, int32_t height, int32_t smooth,
                              int32_t force_4_3)
{
    // The display registers belong to the emulation thread; a replayed present keeps the record it left.
    if (!rt_on_render_thread()) {
        GpuDisplayInfo info{};
        gpu_get_display_info(&info);
        pres.crop_x = x - info.display_x, pres.crop_y = y - info.display_y;
        pres.crop_w = width, pres.crop_h = height;
    }
    if (rth_record_mode() && rs.usable) {
        const int32_t args[6] = {x, y, width, height, smooth, force_4_3};
        // A recorded present is finished as far as this call goes, since the render thread replays
        // it. If recording fails, this thread acquires the context and draws the present itself.
        if (rth_record_present(RTH_PRESENT_VRAM, 6, args)) {
            note_present(timeline_kind::PRESENT, 2, y, x);
            return;
        }
        gl_rth_acquire("present_oversize");
    }
    gl_renderer_render_thread_sync("present_vram");
    int32_t W = 0, H = 0;
    if (!have_context() || !rs.usable) return;
    fmv_hd_reset_tracking();
    // Queued draws and CPU uploads must reach the surface before it is shown or captured.
    flush_batches(SITE_PRESENT);
    gl_renderer_flush_cpu_uploads();
    // A usable pair replaces the plain picture. From here on, each way out calls
    // dyn_apply_pending.
    if (stereo_present(x, y, width, height)) {
        dyn_apply_pending();
        return;
    }
    if (present_skip(0, x, y, width, height)) {
        note_present(timeline_kind::PRESENT_SKIP, 2, y, x);
        ++coh.probe_skip;
        gl_perf_present_enter();
        dyn_apply_pending();
        return;
    }
    if (!window_size(&W, &H)) {
        dyn_apply_pending();
        return;
    }
    gl_perf_present_enter();
    note_present(timeline_kind::PRESENT, 2, y, x);
    const GlViewport v = window_fit(W, H, force_4_3);

    GLuint tex = rs.hr_tex;
    int32_t sx = x, scale = rs.out_scale;
    float tex_w = float(kVramW), tex_h = float(kVramH);
    GLuint src_fbo = rs.hr_fbo;
    int32_t src_cols = kVramW;  // the source's columns at 1x
    if (rs.hiw) {
        // The displayed columns get a tile at the output scale (made on the
        // first present that shows them); without one the 1x surface shows.
        scale = rs.hr_scale;
        src_fbo = 0;
        if (const Tile* t = hiw_ensure(x, x + width); t && t->tex) {
            // The tile starts at its own column 0, so the source x is taken relative to t->x0:
            // column 330 in a tile from 320 becomes 10.
            tex = t->tex, sx = x - t->x0, tex_w = float(t->x1 - t->x0), scale = rs.out_scale;
            src_fbo = t->fbo, src_cols = t->x1 - t->x0;
            rs.hiw_last_x0 = t->x0, rs.hiw_last_x1 = t->x1;
        }
    } else if (rs.alloc_scale > rs.hr_scale && rs.hr_scale >= 1) {
        // A surface kept at a larger scale is only partly in use.
        tex_w = float(kVramW) * float(rs.alloc_scale) / float(rs.hr_scale);
        tex_h = float(kVramH) * float(rs.alloc_scale) / float(rs.hr_scale);
    }
    // The clear is needed only when the picture leaves bars around it.
    present_begin(W, H, v, !(v.w == W && v.h == H));
    // Read before present_clear_dirty below removes the bits, so that interp_capture learns
    // whether the picture changed.
    const bool dirty = present_rect_dirty(x, y, width, height, false);
    // A non-zero result hands the present to interpolation, and the direct quad, its record and
    // its swap are left out.
    const int32_t taken = interp_capture(src_fbo, sx, y, width, height, src_cols, smooth, force_4_3, 0, x, y,
                                         dirty ? 1 : 0);
    if (taken) {
        hold_publish_interpolated(taken, src_fbo, sx, y, width, height, src_cols, force_4_3, smooth);
        interp_present_source_interval();
    } else {
        present_bezel(W, H, v);
        present_target_quad(tex, sx, y, width, height, smooth, tex_w, tex_h, v, 1, 1, scale);
        if (postfx_active()) {
            postfx_note_source(src_fbo, tex, sx, y, width, height, tex_w, tex_h);
            postfx_present(1, 1, v.x, v.y, v.w, v.h);
        }
        pres_record(0, x, y, width, height, v);
        gl_swap_with_osd();
    }
    present_clear_dirty(x, y, width, height);
    present_done(0, x, y, width, height);
    // The end coordinates are inclusive: x = 0 with width 320 passes 319. The rectangle is clipped
    // to VRAM first.
    if (!taken)
        coh_write(GL_COH_PRESENT, std::max(x, 0), std::max(y, 0), std::min(x + width, kVramW) - 1,
                  std::min(y + height, kVramH) - 1);
    dyn_apply_pending();
}

void gl_renderer_invalidate_present(void)
{
    gl_renderer_render_thread_sync("invalidate_present");
    // Marks every cell as changed, so the next comparison cannot find a clean rectangle.
    std::fill(std::begin(coh.present_dirty), std::end(coh.present_dirty), ~0ull);
    // No present uses path -1, so the stored rectangle cannot match.
    pres.last_path = -1;
    coh.force_present_remaining = kForcedAfterInvalidate;
    stereo.valid = 0;
    hold_forget();
    interp_reset();
}

uint64_t gl_renderer_pres_total(void)
{
    gl_renderer_render_thread_sync("pres_total");
    return pres.seq;
}

int32_t gl_renderer_pres_get(uint64_t n, GlPresentRecord* out)
{
    gl_renderer_render_thread_sync("pres_get");
    // n is the absolute sequence number. Checking it against seq first keeps the subtraction from
    // wrapping; a record older than the ring size has been overwritten and gives 0.
    if (!out || n >= pres.seq || pres.seq - n > uint64_t(kPresentRing)) return 0;
    *out = pres.ring[n % kPresentRing];
    return 1;
}

void gl_renderer_window_fit(int32_t window_w, int32_t window_h, int32_t force_4_3, int32_t out[4])
{
    const GlViewport v = window_fit(window_w, window_h, force_4_3);
    out[0] = v.x, out[1] = v.y, out[2] = v.w, out[3] = v.h;
}

// Copies a native-size picture from the hi-res surface, taking the first pixel of each scaled
// block with no filtering. rgb must hold width * height * 3 bytes; row y comes first.
int32_t gl_renderer_read_display_rgb(int32_t x, int32_t y, int32_t width, int32_t height, uint8_t* rgb)
{
    gl_renderer_render_thread_sync("read_display_hires");
    if (!rgb || width <= 0 || height <= 0 || !rs.usable || !rs.hr_fbo) return 0;
    flush_batches(SITE_PRESENT);
    const int32_t s = std::max(1, rs.hr_scale);
    std::vector<uint8_t> row(size_t(width) * s * 3);
    // Rows of three-byte pixels need not be a multiple of four long, so padding is turned off; the
    // GL default of 4 is put back at the end.
    gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, rs.hr_fbo);
    for (int32_t r = 0; r < height; ++r) {
        gl.ReadPixels(x * s, (y + r) * s, width * s, 1, GL_RGB, GL_UNSIGNED_BYTE, row.data());
        for (int32_t c = 0; c < width; ++c) std::copy_n(&row[size_t(c) * s * 3], 3, &rgb[(size_t(r) * width + c) * 3]);
    }
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    return 1;
}

}  // extern "C"
