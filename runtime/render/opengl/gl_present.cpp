// Presents of a picture the host composed in memory, and of a blank window:
// the image is fitted to the window at the display aspect and swapped.
#include <algorithm>

#include "platform/platform_gl.h"
#include "runtime/render/opengl/gl_internal.h"

using namespace glr;

namespace {

struct Viewport {
    int32_t x, y, w, h;
};

Viewport fit(int32_t W, int32_t H, int32_t num, int32_t den)
{
    if (num <= 0 || den <= 0) num = 4, den = 3;
    int32_t w = W, h = int32_t(int64_t(W) * den / num);
    if (h > H) {
        h = H;
        w = int32_t(int64_t(H) * num / den);
    }
    w = std::max(w, 1);
    h = std::max(h, 1);
    return {(W - w) / 2, (H - h) / 2, w, h};
}

bool window_target(int32_t* W, int32_t* H)
{
    if (!rs.ctx || !platform::gl_context_has_window(rs.ctx)) return false;
    platform::gl_drawable_size(rs.ctx, W, H);
    return *W > 0 && *H > 0;
}

void clear_window()
{
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.Disable(GL_SCISSOR_TEST);
    gl.ClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    gl.Clear(GL_COLOR_BUFFER_BIT);
}

void finish_swap()
{
    platform::gl_swap(rs.ctx);
    ++coh.probe_swap;
    if (coh.force_present_remaining > 0) --coh.force_present_remaining;
}

}  // namespace

extern "C" {

void gl_renderer_present(const uint32_t* pixels, int32_t width, int32_t height, int32_t smooth, int32_t force_4_3,
                         int32_t crop_width)
{
    gl_renderer_render_thread_sync("present");
    int32_t W = 0, H = 0;
    if (!pixels || width <= 0 || height <= 0 || !window_target(&W, &H)) return;
    flush_batches(SITE_PRESENT);
    clear_window();
    Viewport v = force_4_3 ? fit(W, H, 4, 3) : fit(W, H, settings.aspect_num, settings.aspect_den);
    if (height >= 1 && height <= 191) {
        const int32_t ph = std::max(1, v.h * height / 240);
        v.y += (v.h - ph) / 2;
        v.h = ph;
    }
    float u1 = 1.0f - 0.5f / float(width);
    if (crop_width > 0 && crop_width < width) {
        v.w = std::max(1, v.w * crop_width / width);
        u1 = float(crop_width) / float(width) - 0.5f / float(width);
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
    const GLint filter = smooth ? GL_LINEAR : GL_NEAREST;
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    gl.Viewport(v.x, H - v.y - v.h, v.w, v.h);
    const PresentProgram& p = rs.present;
    gl.UseProgram(p.id);
    gl.Uniform1i(p.u_tex, 0);
    gl.Uniform4f(p.u_uv_rect, 0.5f / float(width), 0.5f / float(height), u1, 1.0f - 0.5f / float(height));
    gl.Uniform1i(p.u_sharp, 0);
    gl.Uniform1i(p.u_chroma, 0);
    gl.Uniform1i(p.u_scanline, 0);
    gl.Uniform1f(p.u_gamma, 1.0f);
    gl.BindVertexArray(rs.vao_present);
    gl.DrawArrays(GL_TRIANGLES, 0, 3);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    leave_gl_clean();
    finish_swap();
}

void gl_renderer_present_blank(void)
{
    gl_renderer_render_thread_sync("present_blank");
    int32_t W = 0, H = 0;
    if (!window_target(&W, &H)) return;
    clear_window();
    finish_swap();
}

void gl_renderer_set_display_aspect(int32_t numerator, int32_t denominator)
{
    gl_renderer_render_thread_sync("set_display_aspect");
    if (numerator > 0 && denominator > 0) settings.aspect_num = numerator, settings.aspect_den = denominator;
}

int32_t gl_renderer_set_swap_interval(int32_t interval)
{
    gl_renderer_render_thread_sync("set_swap_interval");
    settings.swap_interval = interval;
    if (rs.ctx) platform::gl_set_swap_interval(rs.ctx, interval);
    return settings.swap_interval;
}

}  // extern "C"
