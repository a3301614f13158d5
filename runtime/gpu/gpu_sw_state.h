#pragma once
// Rasteriser state shared by the software renderer's files, the destinations
// of one drawing operation and the per-pixel write rule.
#include <cstdint>

namespace sw {

constexpr int32_t kVramW = 1024;
constexpr int32_t kVramH = 512;
constexpr uint16_t kMaskBit = 0x8000;

struct RasterTarget {
    uint16_t* pixels;
    int32_t width;  // also the row stride in pixels
    int32_t height;
    int32_t scale;
    int32_t skip_parity;  // -1: no rows skipped
    int32_t clip_x1, clip_y1, clip_x2, clip_y2;  // inclusive, target pixels
};

struct State {
    uint16_t* vram = nullptr;
    int32_t scale = 1;
    uint16_t* hr = nullptr;
    int32_t hr_w = kVramW, hr_h = kVramH;
    int32_t clip_x1 = 0, clip_y1 = 0, clip_x2 = kVramW - 1, clip_y2 = kVramH - 1;
    int32_t semi_trans_enabled = 0, semi_trans_mode = 0;
    int32_t mask_set_bit = 0, mask_check_bit = 0;
    uint8_t tw_mask_x = 0, tw_mask_y = 0, tw_off_x = 0, tw_off_y = 0;
    uint8_t mod_r = 16, mod_g = 16, mod_b = 16;
    int32_t raw_texture = 0;
    int32_t texture_filter_req = 0, texture_filter = 0;
    int32_t faithful_authority = 0;
    int32_t precise_valid = 0;
    int32_t precise_x16[3] = {}, precise_y16[3] = {};
    int32_t perspective_valid = 0;
    float perspective_q[3] = {};
    int32_t perspective_triangles = 0;
    int32_t uv_lim[4] = {0, 0, 255, 255};
    // Wide surfaces.
    int32_t wide_w = 0, wide_off = 0;
    uint16_t* wide_surf[4] = {};
    int32_t wide_base[4] = {-1, -1, -1, -1};
    uint16_t* wide_cur = nullptr;
    int32_t wide_cur_base = 0;
    int32_t view_enabled = 0, view_shift = 0, view_pad_left = 0, view_pad_right = 0;
};

extern State g;

// The destinations of one drawing operation: native VRAM, then the
// internal-resolution copy, then the current wide surface. Returns the count.
int build_targets(RasterTarget out[3]);
// Offset of VRAM x inside the current wide surface, in native pixels.
inline int32_t wide_shift() { return g.view_shift + g.wide_off - g.wide_cur_base; }
// The backdrop stretch of the primitive being drawn into the wide surface:
// backdrop primitives are widened about the native picture's centre so that
// they also cover the margins. False when the primitive is drawn as it is.
// Asks the widescreen layer about the primitive, so call it once per primitive.
struct Stretch {
    float factor, centre;
    int32_t x(int32_t v) const;  // v stretched, rounded half away from zero
};
bool backdrop_stretch(Stretch& out);
// Round half away from zero of s * p16 / 65536 (16.16 fixed point).
int32_t scale_precise(int32_t s, int32_t p16);
void free_wide_surfaces();
// Filter limits of a rectangle whose texture runs u0..u1, v0..v1.
// 15-bit pixel to 0xFFRRGGBB, each channel expanded as (c << 3) | (c >> 2).
uint32_t expand555(uint16_t p);
void set_rect_uv_limits(int32_t u0, int32_t u1, int32_t v0, int32_t v1);
// Draws a sprite of texels_w x texels_h texels at target pixel (X, Y).
void textured_rect_into(const RasterTarget& t, int32_t X, int32_t Y, int32_t texels_w,
                        int32_t texels_h, int32_t u, int32_t v, uint32_t clut_x, uint32_t clut_y,
                        uint32_t texpage);

inline bool row_visible(const RasterTarget& t, int32_t y) {
    return y >= 0 && y < t.height && y >= t.clip_y1 && y <= t.clip_y2 &&
           (t.skip_parity < 0 || ((y / t.scale) & 1) != t.skip_parity);
}

inline uint16_t blend(uint16_t b, uint16_t f, int32_t mode) {
    int32_t br = b & 31, bg = (b >> 5) & 31, bb = (b >> 10) & 31;
    int32_t fr = f & 31, fg = (f >> 5) & 31, fb = (f >> 10) & 31;
    switch (mode) {
        case 0:
            br = (br + fr) >> 1, bg = (bg + fg) >> 1, bb = (bb + fb) >> 1;
            break;
        case 1:
            br += fr, bg += fg, bb += fb;
            br = br > 31 ? 31 : br, bg = bg > 31 ? 31 : bg, bb = bb > 31 ? 31 : bb;
            break;
        case 2:
            br -= fr, bg -= fg, bb -= fb;
            br = br < 0 ? 0 : br, bg = bg < 0 ? 0 : bg, bb = bb < 0 ? 0 : bb;
            break;
        default:
            br += fr >> 2, bg += fg >> 2, bb += fb >> 2;
            br = br > 31 ? 31 : br, bg = bg > 31 ? 31 : bg, bb = bb > 31 ? 31 : bb;
            break;
    }
    return uint16_t(br | (bg << 5) | (bb << 10));
}

// Untextured pixel: mask test, blending, mask set.
inline void put_plain(uint16_t* p, uint16_t color) {
    const uint16_t present = *p;
    if (g.mask_check_bit && (present & kMaskBit)) return;
    uint16_t out = g.semi_trans_enabled ? blend(present, color, g.semi_trans_mode) : color;
    if (g.mask_set_bit) out |= kMaskBit;
    *p = out;
}

// Textured pixel (texel already known to be non-zero): color is the modulated
// 15-bit colour; blending only for texels with bit 15.
inline void put_textured(uint16_t* p, uint16_t texel, uint16_t color) {
    const uint16_t present = *p;
    if (g.mask_check_bit && (present & kMaskBit)) return;
    uint16_t out = (g.semi_trans_enabled && (texel & kMaskBit))
                       ? blend(present, color, g.semi_trans_mode)
                       : color;
    out |= g.mask_set_bit ? kMaskBit : uint16_t(texel & kMaskBit);
    *p = out;
}

inline uint16_t modulate(uint16_t texel, int32_t mr, int32_t mg, int32_t mb) {
    int32_t r = ((texel & 31) * mr) >> 4, gg = (((texel >> 5) & 31) * mg) >> 4,
            b = (((texel >> 10) & 31) * mb) >> 4;
    r = r > 31 ? 31 : r, gg = gg > 31 ? 31 : gg, b = b > 31 ? 31 : b;
    return uint16_t(r | (gg << 5) | (b << 10));
}

// Reads texels of one texture page through the window and the palette.
struct TexSampler {
    const uint16_t* vram;
    int32_t x0, ybase, depth;
    int32_t clut_x, clut_y;
    uint32_t and_u, or_u, and_v, or_v;

    TexSampler(uint32_t texpage, uint32_t cx, uint32_t cy) {
        vram = g.vram;
        x0 = int32_t(texpage & 15) * 64;
        ybase = int32_t(texpage & 16) * 16;
        depth = int32_t(texpage >> 7) & 3;
        clut_x = int32_t(cx);
        clut_y = int32_t(cy & 511);
        and_u = ~(uint32_t(g.tw_mask_x) * 8u);
        or_u = uint32_t(g.tw_off_x & g.tw_mask_x) * 8u;
        and_v = ~(uint32_t(g.tw_mask_y) * 8u);
        or_v = uint32_t(g.tw_off_y & g.tw_mask_y) * 8u;
    }

    uint16_t fetch(uint32_t u, uint32_t v) const {
        u = (u & and_u) | or_u;
        v = (v & and_v) | or_v;
        const uint16_t* row = vram + ((ybase + int32_t(v)) & 511) * kVramW;
        switch (depth) {
            case 0: {
                const uint32_t idx = (row[(x0 + int32_t(u >> 2)) & 1023] >> ((u & 3) * 4)) & 15;
                return vram[clut_y * kVramW + ((clut_x + int32_t(idx)) & 1023)];
            }
            case 1: {
                const uint32_t idx = (row[(x0 + int32_t(u >> 1)) & 1023] >> ((u & 1) * 8)) & 255;
                return vram[clut_y * kVramW + ((clut_x + int32_t(idx)) & 1023)];
            }
            default:
                return row[(x0 + int32_t(u)) & 1023];
        }
    }
};

}  // namespace sw
