// Software wide surfaces: up to four widened copies of frame buffers, keyed by
// their VRAM x, that every primitive is also drawn into for native widescreen.
#include <algorithm>
#include <cstdlib>

#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_sw.h"
#include "runtime/gpu/gpu_sw_state.h"

namespace {

using sw::g;

// The cast comes first so the whole product is computed in size_t. Scale counts twice, for columns
// and for rows, so a surface allocated for one width or scale does not fit another.
size_t surface_pixels() { return size_t(g.scale) * g.wide_w * g.scale * sw::kVramH; }

uint16_t* find_surface(int32_t key) {
    if (g.wide_w <= 0) return nullptr;
    for (int i = 0; i < 4; ++i)
        if (g.wide_surf[i] && g.wide_base[i] == key) return g.wide_surf[i];
    return nullptr;
}

// An existing surface wins, so a key never takes two slots. A new one goes in the first empty slot
// and starts zeroed, which the feedback copy treats as transparent. With four other keys held, or
// when allocation fails, the result is null and nothing is evicted.
uint16_t* surface_for(int32_t key) {
    if (g.wide_w <= 0) return nullptr;
    if (uint16_t* found = find_surface(key)) return found;
    for (int i = 0; i < 4; ++i) {
        if (g.wide_surf[i]) continue;
        auto* buf = static_cast<uint16_t*>(std::calloc(surface_pixels(), sizeof(uint16_t)));
        if (!buf) return nullptr;
        g.wide_surf[i] = buf;
        g.wide_base[i] = key;
        return buf;
    }
    return nullptr;
}

// Rows are unscaled and clamped to VRAM; columns are already scaled, end-exclusive and not
// clamped, so callers must keep them within the width. At scale 2, y -3 and h 10 fill rows 0 to
// 13.
void fill_rows(uint16_t* surf, int32_t y, int32_t h, int32_t c0, int32_t c1, uint16_t color) {
    const int32_t s = g.scale, width = s * g.wide_w;
    const int32_t r0 = std::max(0, s * y), r1 = std::min(s * (y + h), s * sw::kVramH);
    for (int32_t r = r0; r < r1; ++r) std::fill(surf + size_t(r) * width + c0, surf + size_t(r) * width + c1, color);
}

// Clip edges are inclusive: at scale 2 a clip_y2 of 239 becomes 479, the second of its two scaled
// rows. Left and right come from the view pads, not from the drawing area.
sw::RasterTarget wide_target() {
    const int32_t s = g.scale;
    return {g.wide_cur,
            s * g.wide_w,
            s * sw::kVramH,
            s,
            gpu_raster_skipped_row(),
            s * g.view_pad_left,
            s * g.clip_y1,
            s * (g.wide_w - g.view_pad_right) - 1,
            s * g.clip_y2 + s - 1};
}

}  // namespace

extern "C" {

void sw_wide_configure(int32_t width, int32_t offset) {
    if (width <= 0) {
        sw::free_wide_surfaces();
        g.wide_w = g.wide_off = 0;
        return;
    }
    // With the width unchanged the surfaces keep their pixels and only the offset moves.
    if (width == g.wide_w) {
        g.wide_off = offset;
        return;
    }
    sw::free_wide_surfaces();
    g.wide_w = width;
    g.wide_off = offset;
}

// Zeroing the values when the view is off lets wide_target use them without testing the switch.
void sw_wide_set_view(int32_t enabled, int32_t shift, int32_t pad_left, int32_t pad_right) {
    g.view_enabled = enabled;
    g.view_shift = enabled ? shift : 0;
    g.view_pad_left = enabled ? pad_left : 0;
    g.view_pad_right = enabled ? pad_right : 0;
}

uint16_t* sw_wide_set_target(int32_t key) {
    // This may be null; the tile and feedback calls then return early, although the key is
    // recorded all the same.
    g.wide_cur = surface_for(key);
    g.wide_cur_base = key;
    return g.wide_cur;
}

void sw_wide_disable_target(void) { g.wide_cur = nullptr; }

uint16_t* sw_wide_clear(int32_t key, int32_t y, int32_t h, uint16_t color) {
    uint16_t* surf = surface_for(key);
    if (surf) fill_rows(surf, y, h, 0, g.scale * g.wide_w, color);
    return surf;
}

uint16_t* sw_wide_clear_margins(int32_t key, int32_t y, int32_t h, uint16_t color,
                                int32_t flags) {
    uint16_t* surf = surface_for(key);
    if (!surf) return surf;
    const int32_t m = g.scale * g.wide_off, width = g.scale * g.wide_w;
    // The two margins must leave columns between them. With scale 2, wide_off 53 and wide_w 426, m
    // is 106 and width 852, so flag 1 fills columns 0 to 105 and flag 2 fills 746 to 851.
    if (m <= 0 || 2 * m >= width) return surf;
    if (flags & 1) fill_rows(surf, y, h, 0, m, color);
    if (flags & 2) fill_rows(surf, y, h, width - m, width, color);
    return surf;
}

void sw_wide_feedback_rect(int32_t src_key, int32_t src_x, int32_t src_y, int32_t dst_x,
                           int32_t dst_y, int32_t w, int32_t h, int32_t r, int32_t gg, int32_t b,
                           int32_t raw, int32_t blend_mode) {
    if (g.wide_w <= 0 || !g.wide_cur || w <= 0 || h <= 0) return;
    const uint16_t* src = find_surface(src_key);
    // Copying a surface onto itself is refused, since the loop could read pixels it had already
    // written.
    if (!src || src == g.wide_cur) return;
    const sw::RasterTarget t = wide_target();
    // Both globals are overwritten for this copy and put back after the loops, so an early return
    // below this point would leak the blend state into later drawing.
    const int32_t saved_on = g.semi_trans_enabled, saved_mode = g.semi_trans_mode;
    g.semi_trans_enabled = blend_mode >= 0;
    if (blend_mode >= 0) g.semi_trans_mode = blend_mode & 3;
    const int32_t s = g.scale;
    const int32_t mr = r >> 3, mg = gg >> 3, mb = b >> 3;
    // src_x is a VRAM column: subtracting the key makes it relative to its buffer, and wide_off
    // skips the left margin. With scale 1, src_x 340, key 320, wide_off 53 and no shift, this is
    // column 73.
    const int32_t src_col0 = s * (src_x + g.wide_off + g.view_shift - src_key);
    const int32_t dst_col0 = s * (dst_x + sw::wide_shift());
    for (int32_t i = 0; i < h * s; ++i) {
        const int32_t sr = s * src_y + i, dr = s * dst_y + i;
        if (sr < 0 || sr >= s * sw::kVramH || !sw::row_visible(t, dr)) continue;
        for (int32_t k = 0; k < w * s; ++k) {
            const int32_t sc = src_col0 + k, dc = dst_col0 + k;
            if (sc < 0 || sc >= t.width || dc < 0 || dc >= t.width || dc < t.clip_x1 ||
                dc > t.clip_x2)
                continue;
            const uint16_t p = src[size_t(sr) * t.width + sc];
            if (p == 0) continue;
            const uint16_t texel = uint16_t(p | sw::kMaskBit);
            const uint16_t color = raw ? uint16_t(texel & 0x7FFF) : sw::modulate(texel, mr, mg, mb);
            sw::put_textured(g.wide_cur + size_t(dr) * t.width + dc, texel, color);
        }
    }
    g.semi_trans_enabled = saved_on;
    g.semi_trans_mode = saved_mode;
}

void sw_wide_emit_tile(int32_t top, int32_t x, int32_t y, int32_t u, int32_t v, int32_t clut_x,
                       int32_t clut_y, int32_t texpage, uint32_t color, int32_t blend_on,
                       int32_t blend_mode, int32_t raw) {
    if (!g.wide_cur) return;
    g.mod_r = uint8_t((color >> 3) & 31);
    g.mod_g = uint8_t((color >> 11) & 31);
    g.mod_b = uint8_t((color >> 19) & 31);
    g.raw_texture = raw != 0;
    g.semi_trans_enabled = blend_on != 0;
    g.semi_trans_mode = blend_mode & 3;
    const int32_t s = g.scale;
    sw::RasterTarget t = wide_target();
    // Tiles ignore the view pads and the drawing area: they may use the full width and 240 rows
    // from top. At scale 2 a top of 256 gives rows 512 to 991.
    t.clip_x1 = 0;
    t.clip_x2 = s * g.wide_w - 1;
    t.clip_y1 = s * top;
    t.clip_y2 = s * (top + 240) - 1;
    sw::textured_rect_into(t, s * (x + sw::wide_shift()), s * y, 16, 16, u, v, uint32_t(clut_x),
                           uint32_t(clut_y), uint32_t(texpage));
}

int32_t sw_render_wide_display(uint32_t* out, int32_t pitch_bytes, int32_t key, int32_t y,
                               int32_t h) {
    const uint16_t* surf = find_surface(key);
    const int32_t s = g.scale;
    if (!surf || g.wide_w <= 0 || h * s <= 0 || !out) return 0;
    const int32_t width = s * g.wide_w;
    for (int32_t i = 0; i < h * s; ++i) {
        // Rows outside VRAM repeat its first or last row, so the output has h * s rows whatever y
        // is.
        const int32_t r = std::clamp(s * y + i, 0, s * sw::kVramH - 1);
        auto* dst = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(out) + size_t(i) * pitch_bytes);
        const uint16_t* row = surf + size_t(r) * width;
        for (int32_t c = 0; c < width; ++c) dst[c] = sw::expand555(row[c]);
    }
    return width * s * h;
}

int32_t sw_wide_dump_full(uint32_t* out, int32_t capacity_pixels, int32_t* out_w, int32_t* out_h,
                          int32_t key) {
    const uint16_t* surf = find_surface(key);
    const int32_t W = g.scale * g.wide_w, H = g.scale * sw::kVramH;
    // A buffer too small for the whole surface gets nothing written, and out_w and out_h stay
    // untouched.
    if (!surf || g.wide_w <= 0 || !out || int64_t(capacity_pixels) < int64_t(W) * H) return 0;
    for (size_t i = 0; i < size_t(W) * H; ++i) out[i] = sw::expand555(surf[i]);
    if (out_w) *out_w = W;
    if (out_h) *out_h = H;
    return W * H;
}

int32_t sw_wide_width(void) { return g.wide_w; }

}  // extern "C"
