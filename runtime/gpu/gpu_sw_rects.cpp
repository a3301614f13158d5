// Software rasteriser: rectangles, sprites, lines, VRAM fill and copy.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/gpu/gpu_sw.h"
#include "runtime/gpu/gpu_sw_state.h"
#include "runtime/gpu/widescreen.h"

namespace {

using sw::g;
using sw::RasterTarget;

// The wide surface is recognised by its pixel pointer alone, so no target counts as wide while
// wide_cur is null.
bool is_wide(const RasterTarget& t) { return g.wide_cur && t.pixels == g.wide_cur; }

// Places a native rectangle in one target: scaled, and shifted into the wide
// surface there; a rectangle covering the whole native display width spans the
// whole wide surface when widen_full is set, and a backdrop rectangle is
// stretched there (returns true then).
bool place_rect(const RasterTarget& t, int32_t x, int32_t y, int32_t w, int32_t h, bool widen_full,
                int32_t& X, int32_t& Y, int32_t& W, int32_t& H) {
    const int32_t s = t.scale;
    Y = y * s;
    H = h * s;
    X = x * s;
    W = w * s;
    if (!is_wide(t)) return false;
    // The native display width is what remains between the two margins. With wide_w 426 and
    // wide_off 53 it is 320, so a 320-wide rectangle starting at wide_cur_base becomes 426 wide at
    // X 0. This test comes before the backdrop stretch and takes precedence over it.
    const int32_t visible = g.wide_w - 2 * g.wide_off;
    sw::Stretch st{};
    if (widen_full && visible > 0 && x <= g.wide_cur_base && x + w - g.wide_cur_base >= visible) {
        X = 0;
        W = s * g.wide_w;
    } else if (sw::backdrop_stretch(st)) {
        // Both edges are mapped and the width is their difference, so two rectangles sharing a
        // native edge still meet after stretching, whatever the rounding.
        const int32_t a0 = st.x(x), a1 = st.x(x + w);
        X = s * (a0 + sw::wide_shift());
        W = s * (a1 - a0);
        return true;
    } else {
        X = s * (x + sw::wide_shift());
    }
    return false;
}

void flat_rect_on(const RasterTarget& t, int32_t X, int32_t Y, int32_t W, int32_t H,
                  uint16_t color) {
    // Columns are clamped once to the clip range and the surface, both ends inclusive; rows are
    // tested one by one with row_visible before their pointer is used.
    const int32_t xs = std::max({t.clip_x1, X, 0});
    const int32_t xe = std::min({t.clip_x2, X + W - 1, t.width - 1});
    if (xs > xe) return;
    // With neither blending nor the mask test, the result does not depend on the pixel already
    // there, so a row can be filled with one value. That value must then carry the forced mask bit
    // itself.
    const bool plain = !g.semi_trans_enabled && !g.mask_check_bit;
    const uint16_t value = uint16_t(color | (g.mask_set_bit ? sw::kMaskBit : 0));
    for (int32_t y = Y; y < Y + H; ++y) {
        if (!sw::row_visible(t, y)) continue;
        uint16_t* row = t.pixels + size_t(y) * t.width;
        if (plain) {
            std::fill(row + xs, row + xe + 1, value);
        } else {
            for (int32_t x = xs; x <= xe; ++x) sw::put_plain(row + x, color);
        }
    }
}

// Texture coordinate of column j (or row i) of a sprite drawn over n target
// pixels: one texel per scale-sized block, or the span a..b stretched over n.
struct SpriteAxis {
    bool stretched;
    int32_t start, end, n, scale;
    // The result wraps within a 256-texel page: at scale 2 with start 250, column 13 gives 250 + 6
    // = 256, hence texel 0. In the stretched case the product is taken in 64 bits before dividing.
    // n is not checked for zero, so this may be called only for columns or rows inside a non-empty
    // span.
    uint32_t texel(int32_t j) const {
        if (!stretched) return uint32_t(start + j / scale) & 255;
        return uint32_t(start + int32_t(int64_t(j) * (end - start) / n)) & 255;
    }
    float coord(int32_t j, float offset) const {
        if (!stretched) return float(j) / float(scale) + float(start) + offset;
        return float(j) * float(end - start) / float(n) + float(start) + offset;
    }
};

void textured_rect_on(const RasterTarget& t, int32_t X, int32_t Y, int32_t W, int32_t H,
                      const SpriteAxis& au, const SpriteAxis& av, uint32_t clut_x,
                      uint32_t clut_y, uint32_t texpage) {
    const sw::TexSampler sampler{texpage, clut_x, clut_y};
    // A factor of 16 in each channel leaves the texel unchanged, so the multiplication is skipped
    // as it is for raw textures.
    const bool plain_mod = g.raw_texture || (g.mod_r == 16 && g.mod_g == 16 && g.mod_b == 16);
    const bool filtered = g.texture_filter != 0;
    // Moves the bilinear sample to the middle of the target pixel, less 1/64 texel: 0.484375 at
    // scale 1 and 0.234375 at scale 2.
    const float offset = 0.5f / float(t.scale) - 0.015625f;
    const int32_t xs = std::max({t.clip_x1, X, 0});
    const int32_t xe = std::min({t.clip_x2, X + W - 1, t.width - 1});
    if (xs > xe) return;
    // The texel column of every pixel column is the same on each row.
    thread_local std::vector<uint8_t> columns;
    // The buffer keeps its storage between calls on a thread. A byte per column is enough because
    // texel() returns 0-255.
    columns.resize(size_t(xe - xs + 1));
    for (int32_t x = xs; x <= xe; ++x) columns[size_t(x - xs)] = uint8_t(au.texel(x - X));
    for (int32_t i = 0; i < H; ++i) {
        const int32_t y = Y + i;
        if (!sw::row_visible(t, y)) continue;
        uint16_t* row = t.pixels + size_t(y) * t.width;
        const uint32_t v = av.texel(i);
        const float vf = filtered ? av.coord(i, offset) : 0.0f;
        for (int32_t x = xs; x <= xe; ++x) {
            const uint16_t texel =
                filtered ? texel_fetch_bilinear(texpage, clut_x, clut_y, au.coord(x - X, offset), vf)
                         : sampler.fetch(columns[size_t(x - xs)], v);
            // Transparency is decided on the raw texel before modulation, so a texel darkened to
            // black is still drawn. The full texel is handed on with the colour because its bit 15
            // has been dropped from the unmodulated colour.
            if (texel == 0) continue;
            const uint16_t color =
                plain_mod ? uint16_t(texel & 0x7FFF) : sw::modulate(texel, g.mod_r, g.mod_g, g.mod_b);
            sw::put_textured(row + x, texel, color);
        }
    }
}

// A sprite over every target: one texel per pixel block, or the texture span
// ua..ub, va..vb stretched over the rectangle.
void draw_sprite(int32_t x, int32_t y, int32_t w, int32_t h, bool stretched, int32_t ua,
                 int32_t va, int32_t ub, int32_t vb, int32_t clut_x, int32_t clut_y,
                 int32_t texpage) {
    // The limits hold for the whole sprite, so they are set once, before any target is sampled
    // with the filter.
    if (g.texture_filter) sw::set_rect_uv_limits(ua, ub, va, vb);
    RasterTarget targets[3];
    const int n = sw::build_targets(targets);
    for (int i = 0; i < n; ++i) {
        const RasterTarget& t = targets[i];
        int32_t X, Y, W, H;
        // A stretched backdrop sprite spreads its texture area over the new width.
        const bool spread = place_rect(t, x, y, w, h, false, X, Y, W, H) || stretched;
        const SpriteAxis au{spread, ua, ub, W, t.scale}, av{spread, va, vb, H, t.scale};
        textured_rect_on(t, X, Y, W, H, au, av, uint32_t(clut_x), uint32_t(clut_y),
                         uint32_t(texpage));
    }
}

// One line point on one target: the scale-sized block at (X, Y).
void line_block(const RasterTarget& t, int32_t X, int32_t Y, uint16_t color) {
    // Every pixel of the block is clipped separately, so a block lying across the clip edge is
    // drawn in part.
    for (int32_t r = Y; r < Y + t.scale; ++r) {
        if (!sw::row_visible(t, r)) continue;
        uint16_t* row = t.pixels + size_t(r) * t.width;
        for (int32_t c = X; c < X + t.scale; ++c) {
            if (c < 0 || c >= t.width || c < t.clip_x1 || c > t.clip_x2) continue;
            sw::put_plain(row + c, color);
        }
    }
}

// Steps from one end to the other with an integer error term, calling color_at once per point with
// its index k. From (0,0) to (3,1) it visits (0,0), (1,0), (2,1) and (3,1). k ends at the larger
// of the two distances, which the shaded line relies on.
template <typename ColorAt>
void walk_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, ColorAt color_at) {
    RasterTarget targets[3];
    const int n = sw::build_targets(targets);
    const int32_t dx = std::abs(x1 - x0), dy = std::abs(y1 - y0);
    const int32_t sx = x0 < x1 ? 1 : -1, sy = y0 < y1 ? 1 : -1;
    int32_t err = dx - dy;
    int32_t x = x0, y = y0;
    for (int32_t k = 0;; ++k) {
        const uint16_t c = color_at(k);
        for (int i = 0; i < n; ++i) {
            const RasterTarget& t = targets[i];
            // The wide shift is in native pixels, so it is added before scaling.
            const int32_t d = is_wide(t) ? sw::wide_shift() : 0;
            line_block(t, t.scale * (x + d), t.scale * y, c);
        }
        // Tested after drawing, so the last point is included and a zero-length line ends after
        // one point.
        if (x == x1 && y == y1) break;
        // Both tests use this one value, taken before err changes, which lets a single step move
        // diagonally.
        const int32_t e2 = 2 * err;
        if (e2 >= -dy) err -= dy, x += sx;
        if (e2 <= dx) err += dx, y += sy;
    }
}

}  // namespace

extern "C" {

void sw_fill_rect(uint32_t x, uint32_t y, int32_t w, int32_t h, uint16_t color) {
    if (w <= 0 || h <= 0) return;
    // Rows that do not wrap round the right edge are filled as one run.
    const uint32_t x1 = x & 1023;
    // For x 1000 and w 32 the sum is 1032, so the row wraps: 24 columns go to 1000-1023 and 8 to
    // 0-7.
    const bool flat = x1 + uint32_t(w) <= uint32_t(sw::kVramW);
    for (int32_t k = 0; k < h; ++k) {
        uint16_t* row = g.vram + size_t((y + uint32_t(k)) & 511) * sw::kVramW;
        if (flat) {
            std::fill_n(row + x1, w, color);
            continue;
        }
        for (int32_t i = 0; i < w; ++i) row[(x + uint32_t(i)) & 1023] = color;
    }
    // Without a high-resolution copy the work is done; otherwise the same area is filled there in
    // scaled coordinates, so that the two surfaces keep matching.
    if (!g.hr) return;
    const int32_t s = g.scale;
    const int32_t x0 = int32_t(x1) * s, y0 = int32_t(y & 511) * s;
    const bool hr_flat = x0 + w * s <= g.hr_w;
    for (int32_t k = 0; k < h * s; ++k) {
        uint16_t* row = g.hr + size_t((y0 + k) % g.hr_h) * g.hr_w;
        if (hr_flat) {
            std::fill_n(row + x0, w * s, color);
            continue;
        }
        for (int32_t i = 0; i < w * s; ++i) row[(x0 + i) % g.hr_w] = color;
    }
}

// Each source row is read in full before its destination row is written, so horizontal overlap
// does not disturb the data. Rows go from top to bottom, so when the destination lies fewer than h
// rows below the source, later rows read pixels this copy has already written.
void sw_copy_rect(uint32_t sx, uint32_t sy, uint32_t dx, uint32_t dy, int32_t w, int32_t h) {
    if (w < 1 || h < 1) return;
    // The line buffer holds one VRAM row, so a larger width would overrun it.
    w = std::min(w, sw::kVramW);
    const int32_t s = g.scale;
    std::vector<uint16_t> scratch;
    // Holds the s high-resolution rows belonging to one native row. Its being empty is what later
    // tells the loops that there is no high-resolution surface.
    if (g.hr) scratch.resize(size_t(s) * w * s);
    uint16_t line[sw::kVramW];
    const uint16_t force = g.mask_set_bit ? sw::kMaskBit : 0;
    for (int32_t k = 0; k < h; ++k) {
        const uint32_t srow = (sy + uint32_t(k)) & 511, drow = (dy + uint32_t(k)) & 511;
        const uint16_t* src = g.vram + size_t(srow) * sw::kVramW;
        for (int32_t i = 0; i < w; ++i) line[i] = src[(sx + uint32_t(i)) & 1023];
        if (!scratch.empty()) {
            for (int32_t r = 0; r < s; ++r) {
                const uint16_t* hsrc = g.hr + size_t((int32_t(srow) * s + r) % g.hr_h) * g.hr_w;
                for (int32_t c = 0; c < w * s; ++c) {
                    // The native column wraps before it is scaled, which keeps each block whole:
                    // at scale 2 with sx 1023, c = 2 gives native column 0 and so column 0 here.
                    const int32_t col = (int32_t((sx + uint32_t(c / s)) & 1023) * s + c % s) % g.hr_w;
                    scratch[size_t(r) * w * s + c] = hsrc[col];
                }
            }
        }
        uint16_t* dst = g.vram + size_t(drow) * sw::kVramW;
        for (int32_t i = 0; i < w; ++i) {
            uint16_t& p = dst[(dx + uint32_t(i)) & 1023];
            // The native pixel's mask bit decides for its whole high-resolution block as well, so
            // both copies keep or replace the pixel together. The test must precede the write,
            // which may set that bit.
            if (g.mask_check_bit && (p & sw::kMaskBit)) continue;
            p = uint16_t(line[i] | force);
            if (scratch.empty()) continue;
            const int32_t hx = int32_t((dx + uint32_t(i)) & 1023) * s;
            for (int32_t r = 0; r < s; ++r) {
                uint16_t* hdst = g.hr + size_t((int32_t(drow) * s + r) % g.hr_h) * g.hr_w;
                for (int32_t c = 0; c < s; ++c)
                    hdst[(hx + c) % g.hr_w] = uint16_t(scratch[size_t(r) * w * s + i * s + c] | force);
            }
        }
    }
}

void sw_draw_flat_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t color) {
    RasterTarget targets[3];
    const int n = sw::build_targets(targets);
    for (int i = 0; i < n; ++i) {
        int32_t X, Y, W, H;
        // The return value is not needed, since a flat rectangle has no texture span to spread.
        place_rect(targets[i], x, y, w, h, true, X, Y, W, H);
        flat_rect_on(targets[i], X, Y, W, H, color);
    }
}

void sw_draw_textured_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v,
                           int32_t clut_x, int32_t clut_y, int32_t texpage) {
    // A host-drawn background tile reaches the wide surface through the tile
    // emitter: the drawer placed it for the whole wide frame, so neither the
    // view's padding nor the drawing area's columns cut it there.
    if (g.wide_cur && w == 16 && h == 16 && ws_bg2d_host_packet()) {
        uint16_t* const wide = g.wide_cur;
        // Hides the wide surface during the native pass, so that the tile reaches it only through
        // the emitter; the pointer is put back before the emitter is called.
        g.wide_cur = nullptr;
        draw_sprite(x, y, w, h, false, u, v, u + w, v + h, clut_x, clut_y, texpage);
        g.wide_cur = wide;
        // Turns the 5-bit-scale factors into 8-bit channels: 16 becomes 0x80, so neutral
        // modulation gives 0x808080.
        const uint32_t colour = uint32_t(g.mod_r) << 3 | uint32_t(g.mod_g) << 11 | uint32_t(g.mod_b) << 19;
        sw_wide_emit_tile(g.clip_y1, x, y, u, v, clut_x, clut_y, texpage, colour, g.semi_trans_enabled,
                          g.semi_trans_mode, g.raw_texture);
        return;
    }
    draw_sprite(x, y, w, h, false, u, v, u + w, v + h, clut_x, clut_y, texpage);
}

void sw_draw_textured_rect_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t ua,
                                  int32_t va, int32_t ub, int32_t vb, int32_t clut_x,
                                  int32_t clut_y, int32_t texpage) {
    if (w < 1 || h < 1) return;
    draw_sprite(x, y, w, h, true, ua, va, ub, vb, clut_x, clut_y, texpage);
}

void sw_draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t color) {
    walk_line(x0, y0, x1, y1, [color](int32_t) { return color; });
}

void sw_draw_shaded_line(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1,
                         uint16_t c1) {
    // This equals the last k that walk_line passes, so the line ends exactly on c1. The minimum of
    // 1 avoids dividing by zero when both ends coincide.
    const int32_t n = std::max({std::abs(x1 - x0), std::abs(y1 - y0), 1});
    const int32_t r0 = c0 & 31, g0 = (c0 >> 5) & 31, b0 = (c0 >> 10) & 31;
    const int32_t dr = (c1 & 31) - r0, dg = ((c1 >> 5) & 31) - g0, db = ((c1 >> 10) & 31) - b0;
    walk_line(x0, y0, x1, y1, [=](int32_t k) {
        // Multiplying before dividing keeps the fraction: from 0 to 31 over 4 steps, k = 2 gives
        // 62 / 4 = 15. Each channel stays between its two end values, so it cannot spill into its
        // neighbour when packed.
        const int32_t r = r0 + (k * dr) / n, gg = g0 + (k * dg) / n, b = b0 + (k * db) / n;
        return uint16_t(r | (gg << 5) | (b << 10));
    });
}

}  // extern "C"

namespace sw {

// The wide-surface tile emitter draws through the same sprite path, clipped to
// its own rectangle instead of the draw area.
void textured_rect_into(const RasterTarget& t, int32_t X, int32_t Y, int32_t texels_w,
                        int32_t texels_h, int32_t u, int32_t v, uint32_t clut_x, uint32_t clut_y,
                        uint32_t texpage) {
    // The end of 0 is never read, because an unstretched axis uses only start and scale. Clipping
    // comes from t, so the caller sets the tile's limits there.
    const SpriteAxis au{false, u, 0, texels_w * t.scale, t.scale};
    const SpriteAxis av{false, v, 0, texels_h * t.scale, t.scale};
    textured_rect_on(t, X, Y, texels_w * t.scale, texels_h * t.scale, au, av, clut_x, clut_y,
                     texpage);
}

}  // namespace sw
