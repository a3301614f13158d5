// The gr_* layer: forwards to the current backend table, sends the skipped
// interlace field before draws and keeps replacement textures informed.
#include <algorithm>
#include <cstdio>

#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_source.h"
#include "runtime/gpu/gpu_vram_dirty.h"
#include "runtime/gpu/gpu_services.h"
#include "runtime/gpu/renderer_kind.h"

namespace {

// The table that gr_* calls go through. It starts as software and is replaced only by a non-null
// table, so it can be used without a null test; optional entries inside it still need one.
const GpuBackend* g_b = &SW_BACKEND;
// The backend in use: 0 software, 1 OpenGL, 2 Vulkan. It changes together with g_b.
int32_t g_effective = 0;
// Last skipped row sent to the backend; -2 marks that nothing has been sent since the backend was
// set or initialised, so the next draw sends it afresh.
int32_t g_skip_field_sent = -2;
// This and the two values below copy state already passed to the backend, because the texture
// observer needs it when a draw is reported.
uint32_t g_hd_texture_window = 0;
int32_t g_hd_semi = 0;
int32_t g_hd_perspective = 0;

// Codes passed to a backend's hd_texture_note, so their values are shared with the backends.
enum HdNote : int32_t {
    kHdInvalidate = 0,
    kHdUploadDone = 1,
    kHdUploadBegin = 2,
    kHdCopyBegin = 3,
    kHdCopyDone = 4,
};

bool hd_active() { return g_gpu_services.gpu_hd_textures_active() != 0; }

// A backend that has its own note entry is told in place of the texture service; the two are not
// both informed.
void hd_note_or_invalidate(int32_t x, int32_t y, int32_t w, int32_t h) {
    if (g_b->hd_texture_note)
        g_b->hd_texture_note(kHdInvalidate, x, y, w, h, 0, 0);
    else
        g_gpu_services.gpu_hd_textures_invalidate(x, y, w, h);
}

void send_skip_field() {
    if (!g_b->set_skip_field) return;
    const int32_t r = gpu_raster_skipped_row();
    // Sent only on change, which spares the backend a call per draw while the same row is skipped.
    if (r != g_skip_field_sent) {
        g_skip_field_sent = r;
        g_b->set_skip_field(r);
    }
}

// A draw changed VRAM inside this box (clipped to the drawing area): the
// dirty rows and the replacement textures learn of it.
void hd_invalidate_draw(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    // With neither replacement textures nor dirty tracking in use, a draw skips the clipping work.
    if (!hd_active() && !g_psx_vram_dirty_tracking) return;
    int32_t l, t, r, b;
    g_b->get_draw_area(&l, &t, &r, &b);
    x0 = std::max(x0, l);
    x1 = std::min(x1, r);
    y0 = std::max(y0, t);
    y1 = std::min(y1, b);
    // A box wholly outside the drawing area changed nothing. The edges are inclusive, hence the +
    // 1 in the sizes below.
    if (x1 < x0 || y1 < y0) return;
    // The whole bounding box is marked, even where a triangle or line leaves pixels untouched:
    // marking too much costs time, marking too little would leave stale data.
    gpu_vram_dirty_mark_rect(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
    if (hd_active()) hd_note_or_invalidate(x0, y0, x1 - x0 + 1, y1 - y0 + 1);
}

void hd_invalidate_rect(int32_t x, int32_t y, int32_t w, int32_t h) {
    // Turns a size into inclusive edges: x 10 with width 4 covers 10 to 13. An empty rectangle is
    // dropped, as its right edge would fall left of x.
    if (w >= 1 && h >= 1) hd_invalidate_draw(x, y, x + w - 1, y + h - 1);
}

void hd_invalidate_tri(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    hd_invalidate_draw(std::min({x0, x1, x2}), std::min({y0, y1, y2}), std::max({x0, x1, x2}),
                       std::max({y0, y1, y2}));
}

bool hd_dump_wanted() {
    // Draws are not observed on OpenGL; software and Vulkan report them when dumping is enabled.
    return g_effective != 1 && g_gpu_services.gpu_hd_textures_dump_enabled() != 0;
}

// Narrows a sampled texel range to what the draw reads: drops the exclusive end
// on the side the coordinate grows towards, and takes the whole page when the
// range crosses a 256-texel boundary.
void hd_axis(int32_t& lo, int32_t& hi, int64_t d) {
    // A range from 16 to 32 that grows becomes 16 to 31. If d is 0 the direction is unknown and
    // both ends stay.
    if (d > 0 && hi > lo) hi -= 1;
    if (d < 0 && hi > lo) lo += 1;
    // The two ends differ in a bit above the low eight: 250 and 260 lie on either side of 256, so
    // the whole 0 to 255 is taken. 256 to 271 does not cross and becomes 0 to 15.
    if ((lo ^ hi) >= 256) {
        lo = 0;
        hi = 255;
    } else {
        lo &= 255;
        hi &= 255;
    }
}

void hd_report(int32_t texpage, int32_t clut_x, int32_t clut_y, const int32_t rect[4]) {
    g_gpu_services.gpu_hd_textures_observe_draw(texpage, clut_x, clut_y, rect,
                                                g_hd_texture_window, g_hd_semi);
}

void hd_observe_rect(int32_t u0, int32_t v0, int32_t u1, int32_t v1, int32_t clut_x,
                     int32_t clut_y, int32_t texpage) {
    if (!hd_dump_wanted()) return;
    // The pixel returned is unused; the read is made for its effect on the Vulkan backend before
    // the draw is reported. The other places that read 0, 0 do the same.
    if (g_effective == 2) g_b->vram_read(0, 0);
    int32_t rect[4] = {std::min(u0, u1), std::min(v0, v1), std::max(u0, u1), std::max(v0, v1)};
    // The signed difference carries the direction, which the sorted rectangle has lost. A mirrored
    // draw from 32 to 16 thus drops its low end and gives 17 to 32.
    hd_axis(rect[0], rect[2], u1 - u0);
    hd_axis(rect[1], rect[3], v1 - v0);
    hd_report(texpage, clut_x, clut_y, rect);
}

// Tells whether a texture coordinate grows or falls along the one screen axis it follows. Only the
// sign of the result is used. Products are formed in 64 bits so that large coordinates do not
// overflow.
int64_t hd_gradient_sign(const int32_t x[3], const int32_t y[3], const int32_t t[3]) {
    const int64_t k = int64_t(x[1] - x[0]) * (y[2] - y[0]);
    const int64_t l = int64_t(y[1] - y[0]) * (x[2] - x[0]);
    // k - l is twice the signed area; at zero the triangle is a line and has no gradient.
    if (k == l) return 0;
    // gx and gy are the horizontal and vertical gradients times that area. For corners (0,0),
    // (16,0), (0,16) with u 0, 16, 0, gx is 256 and gy is 0, so u grows to the right.
    const int64_t gx = int64_t(t[0]) * (y[1] - y[2]) + int64_t(t[1]) * (y[2] - y[0]) +
                       int64_t(t[2]) * (y[0] - y[1]);
    const int64_t gy = int64_t(t[0]) * (x[2] - x[1]) + int64_t(t[1]) * (x[0] - x[2]) +
                       int64_t(t[2]) * (x[1] - x[0]);
    int64_t d = 0;
    // A coordinate that changes along both axes leaves d at 0, so neither end of its range is
    // dropped.
    if (gx == 0)
        d = gy;
    else if (gy == 0)
        d = gx;
    // With the opposite winding the area is negative and flips the sign of both gradients, which
    // is undone here.
    return k < l ? -d : d;
}

void hd_observe_triangle(const int32_t x[3], const int32_t y[3], const int32_t u[3],
                         const int32_t v[3], int32_t clut_x, int32_t clut_y, int32_t texpage) {
    if (!hd_dump_wanted()) return;
    if (g_effective == 2) g_b->vram_read(0, 0);
    int32_t rect[4] = {std::min({u[0], u[1], u[2]}), std::min({v[0], v[1], v[2]}),
                       std::max({u[0], u[1], u[2]}), std::max({v[0], v[1], v[2]})};
    // Under perspective the coordinate does not change evenly across the screen, so no direction
    // is claimed and both ends of the range are kept.
    const int64_t du = g_hd_perspective ? 0 : hd_gradient_sign(x, y, u);
    const int64_t dv = g_hd_perspective ? 0 : hd_gradient_sign(x, y, v);
    hd_axis(rect[0], rect[2], du);
    hd_axis(rect[1], rect[3], dv);
    hd_report(texpage, clut_x, clut_y, rect);
}

void take_software() {
    g_b = &SW_BACKEND;
    g_effective = 0;
}

}  // namespace

extern "C" {

// Only chooses the table; initialising the chosen backend is left to gr_init. A value other than 1
// or 2 selects software without a message.
void gr_set_backend(int32_t which) {
    g_skip_field_sent = -2;
    if (which == 1 || which == 2) {
        const char* kind = renderer_kind_name(renderer_kind_of(which));
        const GpuBackend* table =
            which == 2 ? g_gpu_services.vk_backend_get() : g_gpu_services.gl_backend_get();
        // A null table means the backend is unavailable. The request then falls through to
        // software, so g_effective does not keep the number that was asked for.
        if (table) {
            g_b = table;
            g_effective = which;
            std::printf("lumivane: renderer = %s (%s)\n", kind, table->name);
            return;
        }
        std::printf("lumivane: renderer = %s requested but unavailable \xE2\x80\x94 falling back to "
                    "software\n",
                    kind);
    }
    take_software();
}

// The backend really in use, which after a failed request is 0 and not the number requested.
int32_t gr_backend(void) { return g_effective; }

void gr_refresh_backend(void) {
    g_skip_field_sent = -2;
    if (g_effective == 1) {
        // Fetches the OpenGL table again, in case it has changed; if none is returned the present
        // one stays in use.
        if (const GpuBackend* table = g_gpu_services.gl_backend_get()) g_b = table;
    }
}

void gr_init(uint16_t* vram) {
    g_skip_field_sent = -2;
    // The texture service and the backend get the same VRAM array, and the copied draw state
    // restarts at zero.
    g_gpu_services.gpu_hd_textures_set_vram(vram);
    g_b->init(vram);
    g_hd_texture_window = 0;
    g_hd_perspective = 0;
    g_hd_semi = 0;
}

int32_t gr_set_scale(int32_t scale) { return g_b->set_scale(scale); }
int32_t gr_scale(void) { return g_b->scale(); }
int32_t gr_set_texture_filter(int32_t on) { return g_b->set_texture_filter(on); }
int32_t gr_texture_filter(void) { return g_b->texture_filter(); }

void gr_set_semi_transparency(int32_t enabled, int32_t mode) {
    g_b->set_semi_transparency(enabled, mode);
    // Only whether blending is on is kept for the observer; the mode goes to the backend alone.
    g_hd_semi = enabled;
}

void gr_set_mask_bits(int32_t set_bit, int32_t check_bit) { g_b->set_mask_bits(set_bit, check_bit); }

void gr_set_texture_window(uint32_t word) {
    g_b->set_texture_window(word);
    g_hd_texture_window = word;
}

void gr_set_color_modulation(int32_t r, int32_t g, int32_t b, int32_t raw) {
    g_b->set_color_modulation(r, g, b, raw);
}

void gr_set_precise_triangle(int32_t valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                             int32_t x2, int32_t y2) {
    // Entries tested like this are optional: a backend without one ignores the setting and draws
    // without it.
    if (g_b->set_precise_triangle) g_b->set_precise_triangle(valid, x0, y0, x1, y1, x2, y2);
}

void gr_set_perspective_triangle(int32_t valid, float q0, float q1, float q2) {
    // Three positive weights are needed before the observer treats a draw as perspective. The
    // backend gets the arguments unchanged. The note lasts until the next triangle draw, so the
    // weights have to be set before that draw.
    g_hd_perspective = (valid != 0 && q0 > 0.0f && q1 > 0.0f && q2 > 0.0f) ? 1 : 0;
    if (g_b->set_perspective_triangle) g_b->set_perspective_triangle(valid, q0, q1, q2);
}

void gr_set_depth_triangle(int32_t valid, float w0, float w1, float w2) {
    if (g_b->set_depth_triangle) g_b->set_depth_triangle(valid, w0, w1, w2);
}

void gr_set_dither(int32_t on) {
    if (g_b->set_dither) g_b->set_dither(on);
}

void gr_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c15) {
    const int32_t r = gpu_raster_skipped_row();
    if (r < 0) {
        g_b->fill_rect(x, y, w, h, c15);
    } else {
        // Fills row by row and leaves out the skipped field. With y 10 and row parity 0 skipped it
        // starts at i = 1 and fills 11, 13, 15 and so on; the mask wraps rows past 511 to the top
        // of VRAM.
        for (int32_t i = ((y & 1) == r) ? 1 : 0; i < h; i += 2)
            g_b->fill_rect(x, (y + i) & 0x1FF, w, 1, c15);
    }
    // Marks the full rectangle, including the rows left out above.
    gpu_vram_dirty_mark_rect(x, y, w, h);
    if (hd_active()) hd_note_or_invalidate(x, y, w, h);
}

void gr_copy_rect(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h) {
    gpu_vram_dirty_mark_rect(dx, dy, w, h);
    if (!hd_active()) {
        g_b->copy_rect(sx, sy, dx, dy, w, h);
    } else if (g_b->hd_texture_note) {
        // The notes bracket the copy, so the backend hears of it both before the destination
        // changes and after. The destination comes first in the arguments and the source last.
        g_b->hd_texture_note(kHdCopyBegin, dx, dy, w, h, sx, sy);
        g_b->copy_rect(sx, sy, dx, dy, w, h);
        g_b->hd_texture_note(kHdCopyDone, 0, 0, 0, 0, 0, 0);
    } else {
        if (g_effective == 2) g_b->vram_read(0, 0);
        // The service likewise begins while the destination still holds its old pixels and ends
        // when the new ones are in place. On Vulkan a read comes before each of the two steps.
        g_gpu_services.gpu_hd_textures_begin_copy(sx, sy, dx, dy, w, h);
        g_b->copy_rect(sx, sy, dx, dy, w, h);
        if (g_effective == 2) g_b->vram_read(0, 0);
        g_gpu_services.gpu_hd_textures_end_copy();
    }
}

void gr_draw_flat_triangle(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                           uint16_t c15) {
    // The draw entries follow one order: the skipped row goes out first because it affects the
    // draw, and the touched area is marked once the draw is done.
    send_skip_field();
    g_b->draw_flat_triangle(x0, y0, x1, y1, x2, y2, c15);
    hd_invalidate_tri(x0, y0, x1, y1, x2, y2);
    // Weights belong to one triangle. Resetting them after untextured draws too keeps them from
    // being applied to a later textured triangle.
    g_hd_perspective = 0;
}

void gr_draw_gouraud_triangle(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1,
                              uint16_t c1, int32_t x2, int32_t y2, uint16_t c2) {
    send_skip_field();
    g_b->draw_gouraud_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
    hd_invalidate_tri(x0, y0, x1, y1, x2, y2);
    g_hd_perspective = 0;
}

void gr_draw_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1,
                               int32_t y1, int32_t u1, int32_t v1, int32_t x2, int32_t y2,
                               int32_t u2, int32_t v2, int32_t clut_x, int32_t clut_y,
                               int32_t texpage) {
    const int32_t xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
    const int32_t us[3] = {u0, u1, u2}, vs[3] = {v0, v1, v2};
    // Reported before the draw, while VRAM still holds the texels and palette it will sample; the
    // draw may overwrite them.
    hd_observe_triangle(xs, ys, us, vs, clut_x, clut_y, texpage);
    send_skip_field();
    g_b->draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y,
                                texpage);
    hd_invalidate_tri(x0, y0, x1, y1, x2, y2);
    g_hd_perspective = 0;
}

void gr_draw_shaded_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0,
                                      int32_t x1, int32_t y1, int32_t u1, int32_t v1, uint32_t c1,
                                      int32_t x2, int32_t y2, int32_t u2, int32_t v2, uint32_t c2,
                                      int32_t clut_x, int32_t clut_y, int32_t texpage,
                                      int32_t raw) {
    const int32_t xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
    const int32_t us[3] = {u0, u1, u2}, vs[3] = {v0, v1, v2};
    hd_observe_triangle(xs, ys, us, vs, clut_x, clut_y, texpage);
    send_skip_field();
    g_b->draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2,
                                       clut_x, clut_y, texpage, raw);
    hd_invalidate_tri(x0, y0, x1, y1, x2, y2);
    g_hd_perspective = 0;
}

void gr_draw_flat_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c15) {
    send_skip_field();
    g_b->draw_flat_rect(x, y, w, h, c15);
    hd_invalidate_rect(x, y, w, h);
}

void gr_draw_textured_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v,
                           int32_t clut_x, int32_t clut_y, int32_t texpage) {
    // u + w and v + h are exclusive ends: u 0 with width 256 arrives as 0 to 256 and is narrowed
    // to 0 to 255.
    hd_observe_rect(u, v, u + w, v + h, clut_x, clut_y, texpage);
    send_skip_field();
    g_b->draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, texpage);
    hd_invalidate_rect(x, y, w, h);
}

void gr_draw_textured_rect_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0,
                                  int32_t v0, int32_t u1, int32_t v1, int32_t clut_x,
                                  int32_t clut_y, int32_t texpage) {
    // Here the ends are given directly and may run backwards for a mirrored picture, which the
    // observer sorts out.
    hd_observe_rect(u0, v0, u1, v1, clut_x, clut_y, texpage);
    send_skip_field();
    g_b->draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage);
    hd_invalidate_rect(x, y, w, h);
}

void gr_draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t c15) {
    send_skip_field();
    g_b->draw_line(x0, y0, x1, y1, c15);
    // Both end points belong to the line, so the box needs no adjustment. Rectangles and lines
    // leave the perspective note alone.
    hd_invalidate_draw(std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1));
}

void gr_draw_shaded_line(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1,
                         uint16_t c1) {
    send_skip_field();
    g_b->draw_shaded_line(x0, y0, c0, x1, y1, c1);
    hd_invalidate_draw(std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1));
}

int32_t gr_render_display(uint32_t* dst, int32_t pitch_bytes, int32_t x, int32_t y, int32_t w,
                          int32_t h) {
    return g_b->render_display(dst, pitch_bytes, x, y, w, h);
}

int32_t gr_render_display_hires(uint32_t* dst, int32_t pitch_bytes, int32_t x, int32_t y,
                                int32_t w, int32_t h) {
    return g_b->render_display_hires(dst, pitch_bytes, x, y, w, h);
}

void gr_vram_write(int32_t x, int32_t y, uint16_t pixel) {
    g_b->vram_write(x, y, pixel);
    gpu_vram_dirty_mark_row(uint32_t(y));
    if (hd_active()) hd_note_or_invalidate(x, y, 1, 1);
}

uint16_t gr_vram_read(int32_t x, int32_t y) { return g_b->vram_read(x, y); }

void gr_vram_upload_begin(int32_t x, int32_t y, int32_t w, int32_t h) {
    // Opens the upload before its pixels arrive. It stays open until gr_vram_upload_commit or
    // gr_vram_upload_set_open(0) closes it.
    if (g_b->vram_upload_open) g_b->vram_upload_open(1);
    if (!hd_active()) return;
    if (g_b->hd_texture_note)
        g_b->hd_texture_note(kHdUploadBegin, x, y, w, h, 0, 0);
    else
        g_gpu_services.gpu_hd_textures_begin_upload(x, y, w, h);
}

void gr_vram_transfer_in(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* pixels) {
    // The pixels go in before the area is reported, so whoever hears of the upload finds the new
    // contents. This does not close an open upload.
    g_b->vram_transfer_in(x, y, w, h, pixels);
    gpu_vram_dirty_mark_rect(x, y, w, h);
    if (!hd_active()) return;
    if (g_b->hd_texture_note)
        g_b->hd_texture_note(kHdUploadDone, x, y, w, h, 0, 0);
    else
        g_gpu_services.gpu_hd_textures_track_upload(x, y, w, h, pixels);
}

void gr_vram_upload_commit(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* pixels) {
    // The transfer has to finish before the upload is closed.
    gr_vram_transfer_in(x, y, w, h, pixels);
    if (g_b->vram_upload_open) g_b->vram_upload_open(0);
}

void gr_vram_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* pixels) {
    g_b->vram_transfer_out(x, y, w, h, pixels);
}

void gr_vram_upload_set_open(int32_t open) {
    if (g_b->vram_upload_open) g_b->vram_upload_open(open ? 1 : 0);
}

void gr_set_draw_area(int32_t left, int32_t top, int32_t right, int32_t bottom) {
    g_b->set_draw_area(left, top, right, bottom);
}

void gr_get_draw_area(int32_t* left, int32_t* top, int32_t* right, int32_t* bottom) {
    g_b->get_draw_area(left, top, right, bottom);
}

void gr_set_draw_offset(int32_t x, int32_t y) { g_b->set_draw_offset(x, y); }

void gr_wide_configure(int32_t width, int32_t offset) {
    // The gr_wide_* calls do nothing on a backend without the matching entry; those that return a
    // value then give 0.
    if (g_b->wide_configure) g_b->wide_configure(width, offset);
}

void gr_wide_set_view(int32_t enabled, int32_t shift, int32_t pad_left, int32_t pad_right) {
    if (g_b->wide_set_view) g_b->wide_set_view(enabled, shift, pad_left, pad_right);
}

void gr_wide_set_target(int32_t base) {
    if (g_b->wide_set_target) g_b->wide_set_target(base);
}

void gr_wide_disable_target(void) {
    if (g_b->wide_disable_target) g_b->wide_disable_target();
}

void gr_wide_clear(int32_t base, int32_t y, int32_t h, uint32_t color) {
    // The colour is cut to its low 16 bits, the pixel size of VRAM.
    if (g_b->wide_clear) g_b->wide_clear(base, y, h, uint16_t(color));
}

void gr_wide_clear_margins(int32_t base, int32_t y, int32_t h, uint32_t color, int32_t flags) {
    if (g_b->wide_clear_margins) g_b->wide_clear_margins(base, y, h, uint16_t(color), flags);
}

void gr_wide_feedback_rect(const int32_t args[12]) {
    if (g_b->wide_feedback_rect) g_b->wide_feedback_rect(args);
}

int32_t gr_render_wide_display(uint32_t* dst, int32_t pitch_bytes, int32_t base, int32_t y,
                               int32_t h) {
    return g_b->render_wide_display ? g_b->render_wide_display(dst, pitch_bytes, base, y, h) : 0;
}

int32_t gr_wide_dump_full(uint32_t* dst, int32_t capacity_bytes, int32_t* out_w, int32_t* out_h,
                          int32_t base) {
    return g_b->wide_dump_full ? g_b->wide_dump_full(dst, capacity_bytes, out_w, out_h, base) : 0;
}

// Support is judged by the display entry alone, so the other wide entries are still tested one by
// one when called.
int32_t gr_wide_supported(void) { return g_b->render_wide_display ? 1 : 0; }

void gr_display_mode_changed(void) {
    if (g_b->display_mode_changed) g_b->display_mode_changed();
}

// The source-faithful entries draw straight into native VRAM, so only the
// software backend at scale 1 serves them.
int32_t gr_draw_source_triangle(const int32_t x[3], const int32_t y[3], const uint32_t colours[3],
                                int32_t gouraud, int32_t dither, int32_t skip_rows, int32_t skip_parity,
                                const SourceTexture* texture, uint32_t* fetch_count) {
    *fetch_count = 0;
    // A result of 0 means nothing was drawn, and the fetch count is already cleared by then. The
    // skipped rows come as arguments here, so the row sent to the backend plays no part.
    if (g_effective != 0 || g_b->scale() != 1) return 0;
    return sw_draw_source_triangle(x, y, colours, gouraud, dither, skip_rows, skip_parity, texture,
                                   fetch_count);
}

int32_t gr_draw_source_block(const SourceBlock* block, uint32_t* fetch_count) {
    *fetch_count = 0;
    // The same condition as for triangles; this path marks no dirty rows and does not inform the
    // replacement textures.
    if (g_effective != 0 || g_b->scale() != 1) return 0;
    return sw_draw_source_block(block, fetch_count);
}

int32_t gr_source_texture_control(int32_t op, uint32_t value) {
    // Goes to the software code whatever backend is in use, unlike the two draws above.
    return sw_source_texture_control(op, value);
}

}  // extern "C"
