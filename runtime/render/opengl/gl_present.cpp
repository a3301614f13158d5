// Presents of a picture the host composed in memory, and of a blank window:
// the image is fitted to the window at the display aspect and swapped.
#include <algorithm>

#include "runtime/render/opengl/gl_internal.h"

using namespace glr;

extern "C" {

void gl_renderer_present(const uint32_t* pixels, int32_t width, int32_t height, int32_t smooth, int32_t force_4_3,
                         int32_t crop_width)
{
    gl_renderer_render_thread_sync("present");
    int32_t W = 0, H = 0;
    if (!pixels || width <= 0 || height <= 0 || !window_size(&W, &H)) return;
    flush_batches(SITE_PRESENT);
    GlViewport v = window_fit(W, H, force_4_3);
    present_begin(W, H, v, true);
    if (height >= 1 && height <= 191) {
        const int32_t ph = std::max(1, v.h * height / 240);
        v.y += (v.h - ph) / 2;
        v.h = ph;
    }
    int32_t shown_w = width;
    if (crop_width > 0 && crop_width < width) {
        v.w = std::max(1, v.w * crop_width / width);
        shown_w = crop_width;
    }
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, rs.present_tex);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
    if (width != rs.present_w || height != rs.present_h) {
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, width, height, 0, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
        rs.present_w = width;
        rs.present_h = height;
    } else {
        gl.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_BGRA, GL_UNSIGNED_BYTE, pixels);
    }
    gl.BindTexture(GL_TEXTURE_2D, 0);
    present_bezel(W, H, v);
    present_target_quad(rs.present_tex, 0, 0, shown_w, height, smooth, float(width), float(height), v, 1, 0, 1);
    pres_record(2, 0, 0, width, height, v);
    gl_swap_with_osd();
    present_done(2, 0, 0, width, height);
}

void gl_renderer_present_blank(void)
{
    gl_renderer_render_thread_sync("present_blank");
    int32_t W = 0, H = 0;
    if (!window_size(&W, &H)) return;
    const GlViewport v = window_fit(W, H, 0);
    present_begin(W, H, v, true);
    pres_record(3, 0, 0, 0, 0, v);
    gl_swap_with_osd();
    present_done(3, 0, 0, 0, 0);
}

void gl_renderer_set_display_aspect(int32_t numerator, int32_t denominator)
{
    gl_renderer_render_thread_sync("set_display_aspect");
    if (numerator > 0 && denominator > 0) settings.aspect_num = numerator, settings.aspect_den = denominator;
}

}  // extern "C"
