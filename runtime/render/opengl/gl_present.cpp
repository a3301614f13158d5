// Presents whose picture does not come straight from the displayed VRAM
// rectangle: an image the host composed (24-bit movie frames, or their
// replacement frames), a blank window while the display is off, and the
// stereo or local pair that render passes made.
#include <algorithm>

#include "runtime/bus/diag_services.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/video_timing.h"
#include "runtime/render/opengl/gl_internal.h"
#include "runtime/render/opengl/gl_passes.h"
#include "runtime/render/opengl/gl_postfx.h"
#include "runtime/render/opengl/gl_xr.h"

using namespace glr;

namespace glr {

// The published eye pair. stereo_present shows pair[current & 1] while valid is set and mode is
// non-zero; gl_renderer_invalidate_present clears valid so that an older pair is not shown again.
Stereo stereo;

namespace {

constexpr int32_t kShortDisplayLines = 191;  // from 192 lines on the picture fills the fitted height
// The line count that the full fitted height stands for when a short picture is scaled.
constexpr int32_t kNativeLines = 240;
// Age limit in vblank periods; a pair exactly this old still counts as fresh.
constexpr uint64_t kStereoFreshVblanks = 24;

// Values compared with settings.fmv_filter. FMV_BILINEAR is never tested by name: a value other
// than nearest, sharp or bicubic ends up as plain linear filtering.
enum FmvFilter : int32_t { FMV_NEAREST = 0, FMV_BILINEAR = 1, FMV_SHARP = 2, FMV_BICUBIC = 3 };

// Everything draw_image needs for one textured draw to the window. The uv default covers the whole
// texture as left, top, right, bottom.
struct ImageDraw {
    GLuint tex = 0;
    GlViewport v{};
    bool linear = false;
    int32_t sharp = 0;  // the present program's u_sharp
    // Must be non-zero whenever tex is set and the viewport is not empty, because draw_image
    // divides by both.
    float tex_w = 0, tex_h = 0;
    int32_t chroma = 0;
    int32_t scan_lines = 0;  // source lines under the scanline pattern; 0 = none
    float uv[4] = {0, 0, 1, 1};
};

// have_w and have_h belong to the caller and hold the size the texture was last allocated with;
// they must stay paired with the same texture. px holds four bytes a pixel in tightly packed rows.
void upload_rgba(GLuint tex, int32_t* have_w, int32_t* have_h, int32_t w, int32_t h, GLenum format, const void* px)
{
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, tex);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
    // Storage is allocated again only when the size changes; an equal size overwrites the pixels
    // in place.
    if (w != *have_w || h != *have_h) {
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, format, GL_UNSIGNED_BYTE, px);
        *have_w = w, *have_h = h;
    } else {
        gl.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, format, GL_UNSIGNED_BYTE, px);
    }
    gl.BindTexture(GL_TEXTURE_2D, 0);
}

void draw_image(const ImageDraw& d)
{
    // An empty texture name or viewport draws nothing, and d.v.h is above zero for the divisions
    // below.
    if (!d.tex || d.v.w <= 0 || d.v.h <= 0) return;
    const PresentProgram& p = rs.present;
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, d.tex);
    // Filter state is kept by the texture object, so it is set on each draw in case the last one
    // used the other mode.
    const GLint filter = d.linear ? GL_LINEAR : GL_NEAREST;
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    gl.Viewport(d.v.x, d.v.y, d.v.w, d.v.h);
    gl.UseProgram(p.id);
    gl.Uniform1i(p.u_tex, 0);
    gl.Uniform1f(p.u_gamma, settings.gamma);
    gl.Uniform1i(p.u_sharp, d.sharp);
    gl.Uniform1i(p.u_chroma, d.chroma);
    gl.Uniform2f(p.u_tex_size, d.tex_w, d.tex_h);
    // Window pixels per texel: a 320 texel wide image in a 960 pixel wide viewport gives 3.
    gl.Uniform2f(p.u_sharp_scale, float(d.v.w) / d.tex_w, float(d.v.h) / d.tex_h);
    const bool scan = settings.scanlines && d.scan_lines > 0 && d.v.h > 0;
    gl.Uniform1i(p.u_scanline, scan ? 1 : 0);
    if (scan) {
        gl.Uniform1f(p.u_scanline_strength, settings.scanline_strength);
        gl.Uniform1f(p.u_scanline_lines, float(d.scan_lines));
        gl.Uniform1f(p.u_scanline_scale, float(d.v.h) / float(d.scan_lines));
    }
    gl.Uniform4f(p.u_uv_rect, d.uv[0], d.uv[1], d.uv[2], d.uv[3]);
    gl.BindVertexArray(rs.vao_present);
    gl.DrawArrays(GL_TRIANGLES, 0, 3);
    // Uniforms keep their values in the program, so chroma goes back to 0 for the next user. This
    // has to come before leave_gl_clean, which unbinds the program.
    gl.Uniform1i(p.u_chroma, 0);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    leave_gl_clean();
}

void inset_uv(ImageDraw& d, int32_t w, int32_t h)
{
    if (w < 1 || h < 1) return;
    d.uv[0] = 0.5f / float(w), d.uv[1] = 0.5f / float(h);
    d.uv[2] = 1.0f - 0.5f / float(w), d.uv[3] = 1.0f - 0.5f / float(h);
}

// The end shared by the CPU-image, blank and stereo presents.
void finish(int32_t type, int32_t sx, int32_t sy, int32_t sw, int32_t sh, const GlViewport& v)
{
    // Recorded before the swap because the probe in pres_record reads the back buffer, whose
    // contents are undefined afterwards. The type also becomes pres.last_path, so a VRAM present
    // that follows is not skipped as unchanged.
    pres_record(type, sx, sy, sw, sh, v);
    gl_swap_with_osd();
    present_done(type, sx, sy, sw, sh);
}

bool present_fmv_hd(const FmvHdFrame& f, int32_t W, int32_t H)
{
    // Rejected before any GL call, so the caller can still draw the original picture.
    if (!f.rgba || f.width <= 0 || f.height <= 0) return false;
    interp_reset();
    const GlViewport fit = window_fit(W, H, 0);
    present_begin(W, H, fit, true);
    // The fit follows the frame's own shape, not the aspect setting. A 1440x1080 frame in a
    // 1920x1080 window first gives h = 1440, which is too tall, so w becomes 1440, h 1080 and x
    // 240. The products are 64-bit to avoid overflow.
    int32_t w = W, h = int32_t(int64_t(W) * f.height / f.width);
    if (H < h) w = int32_t(int64_t(H) * f.width / f.height), h = H;
    const GlViewport v{(W - w) / 2, (H - h) / 2, w, h};
    if (!rs.fmv_tex) rs.fmv_tex = make_tex(GL_RGBA8, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE);
    // The same frame may be presented repeatedly; pixels are uploaded only for a new size or
    // serial.
    if (f.width != rs.fmv_w || f.height != rs.fmv_h || f.serial != rs.fmv_serial) {
        upload_rgba(rs.fmv_tex, &rs.fmv_w, &rs.fmv_h, f.width, f.height, GL_RGBA, f.rgba);
        rs.fmv_serial = f.serial;
    }
    ImageDraw d;
    d.tex = rs.fmv_tex, d.v = v, d.linear = true;
    d.tex_w = float(f.width), d.tex_h = float(f.height);
    d.scan_lines = f.height;
    inset_uv(d, f.width, f.height);
    draw_image(d);
    finish(2, 0, 0, f.width, f.height, v);
    return true;
}

}  // namespace

extern "C" int render_pass_stereo_pair_fresh(uint64_t pair_cycle, uint64_t now_cycle, uint64_t cycles_per_vblank)
{
    // The first test rejects a pair stamped later than now and also keeps the unsigned subtraction
    // from wrapping.
    return now_cycle >= pair_cycle && now_cycle - pair_cycle <= kStereoFreshVblanks * cycles_per_vblank ? 1 : 0;
}

// Returns false before anything is drawn if the pair cannot be used, and the caller then presents
// the VRAM rectangle instead. True means the window has been swapped.
bool stereo_present(int32_t x, int32_t y, int32_t width, int32_t height)
{
    if (!stereo.valid || stereo.mode == 0 || pass_active()) return false;
    const StereoPair& p = stereo.pair[stereo.current & 1];
    const uint64_t now = psx_cycle_count;
    const uint64_t period = uint64_t(g_psx_vblank_cycles);
    if (!render_pass_stereo_pair_fresh(p.stamp, now, period)) return false;
    // The pair must have been made for this display size at the current scale: width 320 with
    // hr_scale 4 needs left_w 1280.
    if (p.src_w != width || p.src_h != height || p.left_w != width * rs.hr_scale) return false;
    const bool available = stereo.mode == 2 ? !gl_renderer_local_pair_unavailable() : !gl_renderer_stereo_unavailable();
    if (!available || !p.left_tex || !p.right_tex) return false;
    int32_t W = 0, H = 0;
    if (!window_size(&W, &H)) return false;
    gl_perf_present_enter();
    const int32_t mirror = stereo.mode != 2 && xr_mirror_active() ? xr_mirror_mode() : 0;
    const bool one_eye = mirror == 1 || mirror == 3;
    const bool right = mirror == 3;
    // Two eyes side by side need twice the width of one picture. Mode 2 is fixed at 8:3, two 4:3
    // halves; the others double the aspect setting, so 16:9 becomes 32:9.
    int32_t num = stereo.mode == 2 ? 8 : 2 * settings.aspect_num, den = stereo.mode == 2 ? 3 : settings.aspect_den;
    // A single mirrored eye is fitted by the shape of its own texture.
    if (one_eye) num = right ? p.right_w : p.left_w, den = right ? p.right_h : p.left_h;
    const GlViewport v = window_fit_aspect(W, H, num, den);
    present_begin(W, H, v, true);
    auto eye = [&](GLuint tex, int32_t tw, int32_t th, const GlViewport& to) {
        present_target_quad(tex, 0, 0, tw, th, 0, float(tw), float(th), to, 1, 1, 1);
    };
    if (one_eye) {
        eye(right ? p.right_tex : p.left_tex, right ? p.right_w : p.left_w, right ? p.right_h : p.left_h, v);
    } else {
        const int32_t half = v.w / 2;
        eye(p.left_tex, p.left_w, p.left_h, {v.x, v.y, half, v.h});
        // The right eye takes the remainder, so an odd width leaves no gap: 1281 splits into 640
        // and 641.
        eye(p.right_tex, p.right_w, p.right_h, {v.x + half, v.y, v.w - half, v.h});
    }
    ++stereo.presents;
    pres_record(5, p.src_x, p.src_y, width, height, v);
    gl_swap_with_osd();
    present_clear_dirty(p.src_x, p.src_y, p.src_w, p.src_h);
    present_done(5, x, y, width, height);
    return true;
}

}  // namespace glr

extern "C" {

void gl_renderer_present(const uint32_t* pixels, int32_t width, int32_t height, int32_t smooth, int32_t force_4_3,
                         int32_t crop_width, const GlFmvHdKey* key)
{
    gl_renderer_render_thread_sync("present");
    int32_t W = 0, H = 0;
    if (!have_context() || !pixels || width <= 0 || height <= 0 || !window_size(&W, &H)) return;
    flush_batches(SITE_PRESENT);
    FmvHdFrame frame;
    if (settings.present_d24) {
        // A failed lookup or an unusable frame falls through to the host's own pixels.
        if (fmv_hd_lookup(pixels, width, height, crop_width, key, &frame) && present_fmv_hd(frame, W, H)) {
            // Stored after the present, since present_begin empties fmv_shown.
            rs.fmv_shown = frame;
            return;
        }
    } else {
        fmv_hd_reset_tracking();
    }
    interp_reset();
    note_present(timeline_kind::PRESENT, 2, 0, 0);
    GlViewport v = window_fit(W, H, force_4_3);
    present_begin(W, H, v, true);
    // Short pictures keep their line height and sit centred between black bars. With v.h = 960,
    // 160 lines get 960 * 160 / 240 = 640 pixels and y moves down by 160.
    if (height >= 1 && height <= kShortDisplayLines) {
        const int32_t ph = std::max(1, int32_t(int64_t(v.h) * height / kNativeLines));
        v.y += (v.h - ph) / 2;
        v.h = ph;
    }
    ImageDraw d;
    d.tex = rs.present_tex;
    d.tex_w = float(width), d.tex_h = float(height);
    inset_uv(d, width, height);
    // Hides the columns right of crop_width and narrows the viewport to match; the left edge stays
    // put. Showing 300 of 320 columns in 1280 pixels gives a width of 1200 and a right edge of
    // 299.5 / 320.
    if (crop_width > 0 && crop_width < width) {
        v.w = std::max(1, int32_t(int64_t(v.w) * crop_width / width));
        d.uv[2] = float(crop_width) / float(width) - 0.5f / float(width);
    }
    d.v = v;
    if (smooth) {
        d.linear = settings.fmv_filter != FMV_NEAREST;
        d.sharp = settings.fmv_filter == FMV_SHARP ? 1 : settings.fmv_filter == FMV_BICUBIC ? 2 : 0;
    }
    // GL_BGRA with byte components matches 0xAARRGGBB words in little-endian memory.
    upload_rgba(rs.present_tex, &rs.present_w, &rs.present_h, width, height, GL_BGRA, pixels);
    d.scan_lines = height;
    if (settings.fmv_chroma && settings.present_d24) {
        d.chroma = 1;
        ++settings.fmv_chroma_frames;
    }
    // The bezel goes first so that the picture is drawn over it.
    present_bezel(W, H, v);
    draw_image(d);
    // A picture from memory has no surface behind it: chains that need the mask keep the last one.
    if (postfx_active()) postfx_present(1, 1, v.x, v.y, v.w, v.h);
    finish(2, 0, 0, width, height, v);
}

// Hands out the frame's own pixel pointer without a copy. Each output may be null, and none is
// written when the result is 0.
int32_t gl_renderer_fmv_hd_shown(const uint8_t** rgba, int32_t* width, int32_t* height)
{
    gl_renderer_render_thread_sync("fmv_hd_shown");
    const FmvHdFrame& f = rs.fmv_shown;
    if (!f.rgba || f.width <= 0 || f.height <= 0) return 0;
    if (rgba) *rgba = f.rgba;
    if (width) *width = f.width;
    if (height) *height = f.height;
    return 1;
}

void gl_renderer_present_blank(void)
{
    gl_renderer_render_thread_sync("present_blank");
    int32_t W = 0, H = 0;
    if (!have_context() || !window_size(&W, &H)) return;
    interp_reset();
    const GlViewport v{0, 0, W, H};
    // The clear is the whole picture here: the window turns black and no quad is drawn.
    present_begin(W, H, v, true);
    finish(3, 0, 0, 0, 0, v);
}

}  // extern "C"
