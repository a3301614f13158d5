// The displayed picture read back at the internal resolution, and the 24-bit
// display policy: movies are shown from the CPU copy, so their uploads into
// the displayed band skip GL, and the band is cleared there when they end.
#include <algorithm>
#include <cstring>

#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_sw.h"
#include "runtime/render/opengl/gl_internal.h"
#include "runtime/render/opengl/gl_renderer.h"

namespace glr {

namespace {

// The floor of 1 keeps sizes and pitches from becoming zero when no scale has been set.
int32_t out_scale() { return std::max(rs.out_scale, 1); }

// Leaving 24-bit display: GL holds stale pixels in the band, so it becomes black everywhere.
void clear_band()
{
    // Both corners are inclusive, hence the + 1 in every width and height below: x0 = 0 and x1 =
    // 319 span 320 columns.
    const VramDirtyRect b = coh.d24_skip_fb;
    const int32_t S = out_scale();
    // Draws still queued belong to the time before the clear; issued later, they would paint over
    // the black band.
    flush_batches(SITE_ENSURE);
    hiw_flush_queue();
    gl.Disable(GL_BLEND);
    gl.Disable(GL_STENCIL_TEST);
    // A clear writes only the stencil bits this mask allows, so all of them are enabled.
    gl.StencilMask(0xFF);
    gl.Enable(GL_SCISSOR_TEST);
    gl.ClearColor(0, 0, 0, 0);
    gl.ClearStencil(0);
    if (rs.hr_fbo) {
        gl.BindFramebuffer(GL_FRAMEBUFFER, rs.hr_fbo);
        gl.Viewport(0, 0, kVramW * S, kVramH * S);
        gl.Scissor(b.x0 * S, b.y0 * S, (b.x1 - b.x0 + 1) * S, (b.y1 - b.y0 + 1) * S);
        gl.Clear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    }
    gl.Disable(GL_SCISSOR_TEST);
    hiw_clear_rect(b.x0, b.y0, b.x1 - b.x0 + 1, b.y1 - b.y0 + 1, 0.0f, 0.0f, 0.0f);
    if (rs.raw_fbo) {
        gl.Enable(GL_SCISSOR_TEST);
        gl.BindFramebuffer(GL_FRAMEBUFFER, rs.raw_fbo);
        gl.Viewport(0, 0, kVramW, kVramH);
        // The raw surface has native VRAM size whatever the internal scale is, so the band is used
        // here unscaled.
        gl.Scissor(b.x0, b.y0, b.x1 - b.x0 + 1, b.y1 - b.y0 + 1);
        gl.Clear(GL_COLOR_BUFFER_BIT);
        gl.Disable(GL_SCISSOR_TEST);
    }
    leave_gl_clean();
    // The dirty rectangles must stay inside VRAM, so the corners are limited before they are
    // recorded.
    const int32_t x0 = std::clamp(b.x0, 0, kVramW - 1), x1 = std::clamp(b.x1, 0, kVramW - 1);
    const int32_t y0 = std::clamp(b.y0, 0, kVramH - 1), y1 = std::clamp(b.y1, 0, kVramH - 1);
    rect_add(&coh.pack_dirty, x0, y0, x1, y1);
    // In dual-raster mode the software raster at 1x is the authority and framebuffers are not read
    // back, so the clear is not recorded in cpu_dirty.
    if (!coh.hd_native_authority && !settings.cpu_auth_dual) {
        rect_add(&coh.cpu_dirty, x0, y0, x1, y1);
        coh.gpu_dirty = 1;
    }
    present_mark(x0, y0, x1, y1);
    ++coh.probe_dirty_marks;
}

}  // namespace

// Acts only when the display enters or leaves 24-bit mode; repeated calls in the same mode change
// nothing, so it can be called before any use of depth24_skip_up.
void depth24_upload_policy()
{
    if (!rs.usable) return;
    const int32_t d = gpu_display_is_depth24() ? 1 : 0;
    if (d && !coh.depth24_skip_up) {
        ensure_cpu();
        // Rectangles queued before the switch reach GL now; afterwards the band is the CPU copy's.
        flush_cpu_upload();
        coh.up_n = 0;
        // Starts the new 24-bit period with an empty band, so the clear at its end covers only
        // what was skipped during it.
        coh.d24_skip_fb.valid = 0;
        coh.depth24_skip_up = 1;
    } else if (!d && coh.depth24_skip_up) {
        coh.depth24_skip_up = 0;
        // The band is valid only if an upload was skipped or the scanout band was marked. The
        // clear comes before the flush, so that queued uploads land on top of the black instead of
        // being wiped by it.
        if (coh.d24_skip_fb.valid) clear_band();
        coh.d24_skip_fb.valid = 0;
        flush_cpu_upload();
        gpu_depth24_upload_span_reset();
        gl_renderer_invalidate_present();
    } else {
        coh.depth24_skip_up = d;
    }
}

// Adds to the band already recorded, so a display that moves during a movie leaves every area it
// used marked for clearing. The corners are inclusive: x = 0 with w = 640 ends at 639.
void depth24_mark_scanout_band()
{
    if (!gpu_display_is_depth24()) return;
    const GpuScanoutBand b = gpu_depth24_scanout_band();
    rect_add(&coh.d24_skip_fb, b.x, b.y, std::min(b.x + b.w, kVramW) - 1, std::min(b.y + b.h, kVramH) - 1);
}

// True tells the caller to leave GL out of this upload. It then records the whole scanout band,
// not just this rectangle, so the later clear covers the full picture.
bool depth24_skips_upload(int32_t x, int32_t y, int32_t w, int32_t h)
{
    // A whole-VRAM transfer (a state load) always reaches GL.
    if (!coh.depth24_skip_up || !gpu_depth24_is_frame_upload(x, y, w, h) || (w >= kVramW && h >= kVramH)) return false;
    depth24_mark_scanout_band();
    return true;
}

}  // namespace glr

using namespace glr;

extern "C" {

// Returns the number of pixels written, or 0 if nothing was read. It does not synchronise with the
// render thread itself; both wrappers below do so first. For 320 by 240 at 4x it writes 1280 by
// 960, 1228800 pixels, and needs a pitch of at least 5120 bytes.
int32_t gl_read_display_argb(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t* out, int32_t pitch,
                             int32_t max_pixels, uint32_t* out_w, uint32_t* out_h)
{
    if (x < 0 || y < 0 || w <= 0 || h <= 0 || !out || !rs.usable || !have_context() || x + w > kVramW ||
        y + h > kVramH)
        return 0;
    const int32_t S = out_scale();
    const int64_t W = int64_t(w) * S, H = int64_t(h) * S;
    // The pitch is in bytes, but GL_PACK_ROW_LENGTH counts pixels, so it has to be a multiple of
    // 4.
    if (W * H > max_pixels || pitch < W * 4 || pitch % 4) return 0;
    flush_batches(SITE_ENSURE);
    flush_cpu_upload();
    GLuint fbo = rs.hr_fbo;
    int32_t sx = x;
    // In windowed mode hr_fbo holds only 1x pixels, so the picture must come from a tile that
    // covers its full width. Tiles are not stitched together: a span crossing two of them leaves
    // fbo at 0 and the call returns 0.
    if (rs.hiw) {
        hiw_flush_queue();
        fbo = 0;
        sx = 0;
        for (int32_t i = 0; i < rs.tile_n; ++i) {
            const Tile& t = rs.tiles[i];
            if (t.fbo && t.x0 <= x && x + w <= t.x1) {
                fbo = t.fbo;
                // Tiles are offset only horizontally, so y needs no change. With x = 320 and a
                // tile starting at 256, reading starts at column 64 before scaling.
                sx = x - t.x0;
                break;
            }
        }
    }
    if (!fbo) return 0;
    GLint read_fbo = 0, pack_buffer = 0, row_length = 0, alignment = 4;
    gl.GetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_fbo);
    gl.GetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &pack_buffer);
    gl.GetIntegerv(GL_PACK_ROW_LENGTH, &row_length);
    gl.GetIntegerv(GL_PACK_ALIGNMENT, &alignment);
    // While a pixel pack buffer is bound, GL would treat out as an offset into that buffer instead
    // of an address.
    gl.BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    gl.PixelStorei(GL_PACK_ROW_LENGTH, pitch / 4);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    // Bytes in B, G, R, A order form 0xAARRGGBB words on a little-endian machine.
    gl.ReadPixels(sx * S, y * S, GLsizei(W), GLsizei(H), GL_BGRA, GL_UNSIGNED_BYTE, out);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(read_fbo));
    gl.BindBuffer(GL_PIXEL_PACK_BUFFER, GLuint(pack_buffer));
    gl.PixelStorei(GL_PACK_ROW_LENGTH, row_length);
    gl.PixelStorei(GL_PACK_ALIGNMENT, alignment);
    // The surface's alpha holds the mask bit; a picture is opaque.
    for (int64_t row = 0; row < H; ++row) {
        // Steps by the pitch, so any padding at the end of a row keeps its contents.
        uint32_t* p = out + row * (pitch / 4);
        for (int64_t i = 0; i < W; ++i) p[i] |= 0xFF000000u;
    }
    if (out_w) *out_w = uint32_t(W);
    if (out_h) *out_h = uint32_t(H);
    return int32_t(W * H);
}

// Rows are packed without padding, so out needs room for the scaled width times the scaled height,
// and max_pixels guards that size.
int32_t gl_renderer_read_display_hires(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t* out, int32_t max_pixels,
                                       uint32_t* out_w, uint32_t* out_h)
{
    gl_renderer_render_thread_sync("read_display_hires");
    return gl_read_display_argb(x, y, w, h, out, w * out_scale() * 4, max_pixels, out_w, out_h);
}

// Tries GL first and falls back to the software renderer, so a picture can be had without a usable
// pipeline. No pixel limit is passed on, so out must hold pitch times h times the output scale
// bytes.
int32_t gl_renderer_capture_display_hires(uint32_t* out, int32_t pitch, int32_t x, int32_t y, int32_t w, int32_t h)
{
    gl_renderer_render_thread_sync("capture_display_hires");
    if (w <= 0 || h <= 0 || !out || pitch < w * out_scale() * 4) return 0;
    // Brings the 24-bit flag up to date before it is tested: during a movie the band in GL is
    // stale and must not be read.
    depth24_upload_policy();
    if (pitch > 0 && pitch % 4 == 0 && rs.usable && !coh.depth24_skip_up) {
        const int32_t n = gl_read_display_argb(x, y, w, h, out, pitch, INT32_MAX, nullptr, nullptr);
        if (n > 0) return n;
    }
    // The software path draws from the CPU copy, which may lack what GL has drawn since.
    ensure_cpu();
    return sw_render_display_hires(out, pitch, uint32_t(x), uint32_t(y), w, h);
}

}  // extern "C"
