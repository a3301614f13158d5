// Software rasteriser state, setters, internal scale and the SW_BACKEND table.
#include <cstdlib>
#include <new>

#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_sw.h"
#include "runtime/gpu/gpu_sw_state.h"
#include "runtime/gpu/widescreen.h"

namespace sw {

// Holds the one rasteriser state that setters write and drawing code reads, and publishes the
// software renderer as a table of functions. sw_renderer_init must supply VRAM before anything is
// drawn; it resets drawing attributes but leaves scale, surfaces and the faithful setting alone.
// That setting overrides texture filtering and the precise and perspective data, and the setters
// for these check it. Changing the scale discards the enlarged and wide surfaces, after which
// build_targets leaves them out.
State g;

int32_t scale_precise(int32_t s, int32_t p16) {
    const int64_t v = int64_t(s) * p16;
    // The negative case is mirrored because a plain shift would round -0.5 up to 0. With s = 2,
    // p16 of 0x4000 gives 1 and -0x4000 gives -1. The product is 64-bit, so it cannot overflow.
    return v >= 0 ? int32_t((v + 0x8000) >> 16) : -int32_t((0x8000 - v) >> 16);
}

// With centre 160 and factor 1.25, 0 maps to -40 and 320 maps to 360. The cast truncates, hence
// the signed half.
int32_t Stretch::x(int32_t v) const {
    const float r = (float(v) - centre) * factor + centre;
    return int32_t(r + (r < 0.0f ? -0.5f : 0.5f));
}

bool backdrop_stretch(Stretch& out) {
    // The cheap tests stand first, so the widescreen layer is asked only when a stretch is
    // possible. out is left untouched on false.
    if (!g_ws_bd_stretch_on || g.wide_w <= 0 || psx_ws_prim_in_backdrop() != 1) return false;
    const int32_t visible = g.wide_w - 2 * g.wide_off;
    if (visible <= 0 || g.precise_valid) return false;
    // A positive percentage wins, 125 meaning 1.25. Otherwise the visible part is widened to the
    // full surface: 426 wide with margins of 53 leaves 320, a factor of 1.33125.
    out.factor = g_ws_bd_stretch_pct > 0 ? float(g_ws_bd_stretch_pct) / 100.0f : float(g.wide_w) / float(visible);
    out.centre = float(g.wide_cur_base) + 0.5f * float(visible);
    return true;
}

int build_targets(RasterTarget out[3]) {
    // Read once, so that all targets of one operation skip the same rows.
    const int32_t skip = gpu_raster_skipped_row();
    int n = 0;
    out[n++] = {g.vram, kVramW, kVramH, 1, skip, g.clip_x1, g.clip_y1, g.clip_x2, g.clip_y2};
    const int32_t s = g.scale;
    if (g.hr) {
        // Clip limits are inclusive, so the upper ones must reach the last subpixel: at scale 2 an
        // x limit of 319 becomes 639.
        out[n++] = {g.hr,          g.hr_w,          g.hr_h,          s,
                    skip,          s * g.clip_x1,   s * g.clip_y1,   s * g.clip_x2 + s - 1,
                    s * g.clip_y2 + s - 1};
    }
    if (g.wide_cur) {
        // Horizontal limits come from the view padding and not from the draw area, so drawing can
        // reach the margins; the vertical limits still follow the draw area.
        out[n++] = {g.wide_cur,
                    s * g.wide_w,
                    s * kVramH,
                    s,
                    skip,
                    s * g.view_pad_left,
                    s * g.clip_y1,
                    s * (g.wide_w - g.view_pad_right) - 1,
                    s * g.clip_y2 + s - 1};
    }
    return n;
}

void free_wide_surfaces() {
    for (int i = 0; i < 4; ++i) {
        std::free(g.wide_surf[i]);
        g.wide_surf[i] = nullptr;
        g.wide_base[i] = -1;
    }
    // This pointer has to go too, or build_targets would hand out freed memory.
    g.wide_cur = nullptr;
}

}  // namespace sw

using sw::g;

extern "C" {

void sw_renderer_init(uint16_t* vram) {
    g.vram = vram;
    g.clip_x1 = 0, g.clip_y1 = 0, g.clip_x2 = sw::kVramW - 1, g.clip_y2 = sw::kVramH - 1;
    g.semi_trans_enabled = 0, g.semi_trans_mode = 0;
    g.mask_set_bit = 0, g.mask_check_bit = 0;
    g.tw_mask_x = g.tw_mask_y = g.tw_off_x = g.tw_off_y = 0;
    // 16 is neutral in modulate: 31 * 16 >> 4 = 31.
    g.mod_r = g.mod_g = g.mod_b = 16;
    g.raw_texture = 0;
    g.texture_filter_req = 0, g.texture_filter = 0;
}

void sw_renderer_rebind_vram(uint16_t* vram) { g.vram = vram; }

int32_t sw_renderer_set_scale(int32_t scale) {
    std::free(g.hr);
    g.hr = nullptr;
    // Wide surfaces are addressed in scaled pixels, so those made for the old scale cannot be
    // kept.
    sw::free_wide_surfaces();
    int32_t s = scale < 2 ? 1 : (scale > 4 ? 4 : scale);
    // Native values are set first and stay in force if the allocation fails; callers must use the
    // returned scale and not the requested one. The new copy starts zeroed, without the contents
    // of VRAM.
    g.scale = 1;
    g.hr_w = sw::kVramW;
    g.hr_h = sw::kVramH;
    if (s >= 2) {
        const size_t count = size_t(sw::kVramW) * s * sw::kVramH * s;
        if (auto* buf = static_cast<uint16_t*>(std::calloc(count, sizeof(uint16_t)))) {
            g.hr = buf;
            g.scale = s;
            g.hr_w = sw::kVramW * s;
            g.hr_h = sw::kVramH * s;
        }
    }
    return g.scale;
}

int32_t sw_renderer_scale(void) { return g.scale; }

int32_t sw_set_texture_filter(int32_t on) {
    // The request is remembered separately so that sw_set_faithful_authority can restore it when
    // switched off. The return value is the request, not the effective setting.
    g.texture_filter_req = on != 0;
    g.texture_filter = g.texture_filter_req && !g.faithful_authority;
    return on != 0;
}

int32_t sw_texture_filter(void) { return g.texture_filter; }

int32_t sw_set_faithful_authority(int32_t on) {
    g.faithful_authority = on != 0;
    g.texture_filter = on ? 0 : g.texture_filter_req;
    // Drops data already set for a coming triangle. Switching off does not bring it back; the next
    // setter call has to supply it.
    if (on) g.precise_valid = g.perspective_valid = 0;
    return g.texture_filter;
}

int32_t sw_faithful_authority(void) { return g.faithful_authority; }

void sw_set_semi_transparency(int32_t on, uint32_t mode) {
    g.semi_trans_enabled = on;
    g.semi_trans_mode = int32_t(mode & 3);
}

void sw_set_mask_bits(int32_t set_bit, int32_t check_bit) {
    g.mask_set_bit = set_bit;
    g.mask_check_bit = check_bit;
}

void sw_set_texture_window(uint32_t w) {
    // Mask and offset are 5-bit fields in units of 8 texels; TexSampler multiplies them out.
    g.tw_mask_x = uint8_t(w & 31);
    g.tw_mask_y = uint8_t((w >> 5) & 31);
    g.tw_off_x = uint8_t((w >> 10) & 31);
    g.tw_off_y = uint8_t((w >> 15) & 31);
}

void sw_set_color_modulation(int32_t r, int32_t gg, int32_t b, int32_t raw) {
    // 8-bit colour is reduced to the scale on which 16 is neutral: 128 >> 3 = 16.
    g.mod_r = uint8_t(r >> 3);
    g.mod_g = uint8_t(gg >> 3);
    g.mod_b = uint8_t(b >> 3);
    g.raw_texture = raw;
}

void sw_set_precise_triangle(int32_t on, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                             int32_t x2, int32_t y2) {
    g.precise_x16[0] = x0, g.precise_y16[0] = y0;
    g.precise_x16[1] = x1, g.precise_y16[1] = y1;
    g.precise_x16[2] = x2, g.precise_y16[2] = y2;
    // Coordinates are stored in any case; readers must go by this flag.
    g.precise_valid = on && !g.faithful_authority;
}

void sw_set_perspective_triangle(int32_t on, float q0, float q1, float q2) {
    g.perspective_q[0] = q0, g.perspective_q[1] = q1, g.perspective_q[2] = q2;
    // All three values must be positive; a NaN fails the comparison as well. The counter below
    // counts usable triangles even while the faithful setting keeps them inactive.
    const bool usable = on && q0 > 0.0f && q1 > 0.0f && q2 > 0.0f;
    g.perspective_valid = usable && !g.faithful_authority;
    if (usable) ++g.perspective_triangles;
}

int32_t sw_perspective_triangle_count(void) { return g.perspective_triangles; }

void sw_set_draw_area(int32_t x1, int32_t y1, int32_t x2, int32_t y2) {
    // Limits are clamped one by one but not ordered. An area with x2 below x1 is kept as it is,
    // and no pixel passes its tests.
    auto clamp = [](int32_t v, int32_t hi) { return v < 0 ? 0 : (v > hi ? hi : v); };
    g.clip_x1 = clamp(x1, 1023);
    g.clip_y1 = clamp(y1, 511);
    g.clip_x2 = clamp(x2, 1023);
    g.clip_y2 = clamp(y2, 511);
}

void sw_get_draw_area(int32_t* x1, int32_t* y1, int32_t* x2, int32_t* y2) {
    if (x1) *x1 = g.clip_x1;
    if (y1) *y1 = g.clip_y1;
    if (x2) *x2 = g.clip_x2;
    if (y2) *y2 = g.clip_y2;
}

// Fills its slot in the table; the offset is not stored, so nothing that reads g can apply it.
void sw_set_draw_offset(int32_t, int32_t) {}

}  // extern "C"

namespace {

// The slot functions adapt signed arguments to the unsigned ones of the renderer. A negative
// coordinate becomes a large value, which the display code masks: y = -1 reads row 511.
void slot_fill(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c) {
    sw_fill_rect(uint32_t(x), uint32_t(y), w, h, c);
}
void slot_copy(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h) {
    sw_copy_rect(uint32_t(sx), uint32_t(sy), uint32_t(dx), uint32_t(dy), w, h);
}
void slot_semi(int32_t on, int32_t mode) { sw_set_semi_transparency(on, uint32_t(mode)); }
int32_t slot_render(uint32_t* dst, int32_t pitch, int32_t x, int32_t y, int32_t w, int32_t h) {
    return sw_render_display(dst, pitch, uint32_t(x), uint32_t(y), w, h);
}
int32_t slot_render_hires(uint32_t* dst, int32_t pitch, int32_t x, int32_t y, int32_t w,
                          int32_t h) {
    return sw_render_display_hires(dst, pitch, uint32_t(x), uint32_t(y), w, h);
}
void slot_vram_write(int32_t x, int32_t y, uint16_t p) { sw_vram_write(uint32_t(x), uint32_t(y), p); }
uint16_t slot_vram_read(int32_t x, int32_t y) { return sw_vram_read(uint32_t(x), uint32_t(y)); }
void slot_transfer_in(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* src) {
    sw_vram_transfer_in(uint32_t(x), uint32_t(y), w, h, src);
}
void slot_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* dst) {
    sw_vram_transfer_out(uint32_t(x), uint32_t(y), w, h, dst);
}
void slot_wide_set_target(int32_t key) { sw_wide_set_target(key); }
void slot_wide_clear(int32_t key, int32_t y, int32_t h, uint16_t c) { sw_wide_clear(key, y, h, c); }
void slot_wide_clear_margins(int32_t key, int32_t y, int32_t h, uint16_t c, int32_t flags) {
    sw_wide_clear_margins(key, y, h, c, flags);
}
int32_t slot_wide_dump(uint32_t* dst, int32_t capacity_bytes, int32_t* w, int32_t* h,
                       int32_t key) {
    // Capacity changes from bytes to 32-bit pixels; a remainder below four bytes is dropped.
    return sw_wide_dump_full(dst, capacity_bytes / 4, w, h, key);
}
void slot_wide_feedback(const int32_t a[12]) {
    sw_wide_feedback_rect(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9], a[10],
                          a[11]);
}

}  // namespace

// Entries are matched by position. Neighbours such as slot_render and slot_render_hires have the
// same type, so swapping them would still compile.
extern "C" const GpuBackend SW_BACKEND = {
    "software",
    sw_renderer_init,
    sw_renderer_set_scale,
    sw_renderer_scale,
    sw_set_texture_filter,
    sw_texture_filter,
    slot_semi,
    sw_set_mask_bits,
    sw_set_texture_window,
    sw_set_color_modulation,
    sw_set_precise_triangle,
    sw_set_perspective_triangle,
    nullptr,  // set_dither: the software rasteriser does not dither
    nullptr,  // set_skip_field: read from the GPU core per draw
    slot_fill,
    slot_copy,
    sw_draw_flat_triangle,
    sw_draw_gouraud_triangle,
    sw_draw_textured_triangle,
    sw_draw_shaded_textured_triangle,
    sw_draw_flat_rect,
    sw_draw_textured_rect,
    sw_draw_textured_rect_scaled,
    sw_draw_line,
    sw_draw_shaded_line,
    slot_render,
    slot_render_hires,
    slot_vram_write,
    slot_vram_read,
    slot_transfer_in,
    slot_transfer_out,
    sw_set_draw_area,
    sw_get_draw_area,
    sw_set_draw_offset,
    sw_wide_configure,
    sw_wide_set_view,
    slot_wide_set_target,
    sw_wide_disable_target,
    slot_wide_clear,
    slot_wide_clear_margins,
    sw_render_wide_display,
    slot_wide_dump,
    nullptr,  // set_depth_triangle
    nullptr,  // hd_texture_note
    nullptr,  // vram_upload_open
    slot_wide_feedback,
    nullptr,  // display_mode_changed
};

// Catches a member added to or removed from GpuBackend, but not a change of order.
static_assert(sizeof(GpuBackend) == 47 * sizeof(void*), "a name and 46 operations");
