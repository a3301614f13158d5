// Software texture sampling: 4/8/15-bit texels through the window and the
// palette, the bilinear filter and the texel range it may reach.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "runtime/gpu/gpu_sw.h"
#include "runtime/gpu/gpu_sw_state.h"

namespace {

using sw::g;

// One axis of a bilinear lookup: the texel under the coordinate, the one beside it, and the
// neighbour's weight in 256ths, from 0 to 128.
struct AxisSample {
    int32_t base, neighbour, dist;
};

// Texel centres lie at .5, so the half of the texel that c falls in picks the neighbour. For c =
// 10.25, f is 64: neighbour 9, weight 64. At c = 10.5 the weight is 0; at c = 10.0 it is 128, an
// even mix of 9 and 10.
AxisSample split_axis(float c) {
    const float i = std::floor(c);
    const int32_t f = int32_t((c - i) * 256.0f);
    const int32_t ii = int32_t(i);
    AxisSample a;
    a.neighbour = (f < 128 ? ii - 1 : ii + 1) & 255;
    a.base = ii & 255;
    a.dist = std::min(std::abs(f - 128), 128);
    return a;
}

// Keeps the filter inside the texels a primitive maps: drops the exclusive end
// on the side the coordinate grows towards, whole page across a 256 boundary.
void limit_axis(int32_t lo, int32_t hi, int64_t dir, int32_t& out_lo, int32_t& out_hi) {
    if (hi > lo && dir > 0) hi -= 1;
    if (hi > lo && dir < 0) lo += 1;
    // True for 0 and 255, which differ only in the low eight bits; 250 and 260 fail and open the
    // whole page.
    if ((lo ^ hi) < 256) {
        out_lo = lo & 255;
        out_hi = hi & 255;
    } else {
        out_lo = 0;
        out_hi = 255;
    }
}

// Signed direction of t on screen when it varies along one axis; a slope on both axes gives 0, so
// limit_axis keeps both ends. The sign of a - b cancels the winding. With x = 0,10,0, y = 0,0,10
// and t = 0,16,0, nx is 160 and ny is 0, so 0..16 shrinks to 0..15.
int64_t gradient_direction(const int32_t x[3], const int32_t y[3], const int32_t t[3]) {
    const int64_t nx = int64_t(t[0]) * (y[1] - y[2]) + int64_t(t[1]) * (y[2] - y[0]) +
                       int64_t(t[2]) * (y[0] - y[1]);
    const int64_t ny = int64_t(t[0]) * (x[2] - x[1]) + int64_t(t[1]) * (x[0] - x[2]) +
                       int64_t(t[2]) * (x[1] - x[0]);
    const int64_t a = int64_t(y[2] - y[0]) * (x[1] - x[0]);
    const int64_t b = int64_t(x[2] - x[0]) * (y[1] - y[0]);
    if (a == b) return 0;
    int64_t h = 0;
    if (nx == 0)
        h = ny;
    else if (ny == 0)
        h = nx;
    return a < b ? -h : h;
}

}  // namespace

extern "C" {

uint16_t texel_fetch(uint32_t u, uint32_t v, uint32_t texpage, uint32_t clut_x, uint32_t clut_y) {
    return sw::TexSampler(texpage, clut_x, clut_y).fetch(u & 255, v & 255);
}

uint16_t texel_fetch_bilinear(uint32_t texpage, uint32_t clut_x, uint32_t clut_y, float u,
                              float v) {
    AxisSample au = split_axis(u), av = split_axis(v);
    // uv_lim holds the u bounds at 0 and 2 and the v bounds at 1 and 3; either window mask
    // switches the clamp off.
    if (g.tw_mask_x == 0 && g.tw_mask_y == 0) {
        au.base = std::clamp(au.base, g.uv_lim[0], g.uv_lim[2]);
        au.neighbour = std::clamp(au.neighbour, g.uv_lim[0], g.uv_lim[2]);
        av.base = std::clamp(av.base, g.uv_lim[1], g.uv_lim[3]);
        av.neighbour = std::clamp(av.neighbour, g.uv_lim[1], g.uv_lim[3]);
    }
    const sw::TexSampler sampler{texpage, clut_x, clut_y};
    const uint16_t t[4] = {
        sampler.fetch(uint32_t(au.base), uint32_t(av.base)),
        0, 0, 0,
    };
    // A transparent nearest texel leaves the pixel transparent whatever its neighbours hold.
    if (t[0] == 0) return 0;
    const uint16_t texels[4] = {
        t[0],
        sampler.fetch(uint32_t(au.neighbour), uint32_t(av.base)),
        sampler.fetch(uint32_t(au.base), uint32_t(av.neighbour)),
        sampler.fetch(uint32_t(au.neighbour), uint32_t(av.neighbour)),
    };
    const int32_t du = au.dist, dv = av.dist;
    // The weights add up to 65536: du = 64, dv = 0 gives 49152, 16384, 0, 0.
    int32_t w[4] = {(256 - du) * (256 - dv), du * (256 - dv), (256 - du) * dv, du * dv};
    int64_t total = 0, masked = 0, r = 0, gg = 0, b = 0;
    for (int i = 0; i < 4; ++i) {
        // Transparent texels lose their weight, and dividing by the remaining total keeps their
        // black from darkening the edges.
        if (texels[i] == 0) w[i] = 0;
        total += w[i];
        r += int64_t(w[i]) * (texels[i] & 31);
        gg += int64_t(w[i]) * ((texels[i] >> 5) & 31);
        b += int64_t(w[i]) * ((texels[i] >> 10) & 31);
        if (texels[i] & sw::kMaskBit) masked += w[i];
    }
    if (total == 0) return t[0];
    uint16_t out = uint16_t((r / total) | ((gg / total) << 5) | ((b / total) << 10));
    // The mask bit cannot be averaged, so it follows the larger share of the weight; a tie sets
    // it.
    if (2 * masked >= total) out |= sw::kMaskBit;
    return out;
}

void sw_tri_uv_limits(const int32_t x[3], const int32_t y[3], const int32_t u[3],
                      const int32_t v[3]) {
    // Under perspective the direction is passed as 0, which keeps both ends of the range.
    const int64_t du = g.perspective_valid ? 0 : gradient_direction(x, y, u);
    const int64_t dv = g.perspective_valid ? 0 : gradient_direction(x, y, v);
    limit_axis(std::min({u[0], u[1], u[2]}), std::max({u[0], u[1], u[2]}), du, g.uv_lim[0],
               g.uv_lim[2]);
    limit_axis(std::min({v[0], v[1], v[2]}), std::max({v[0], v[1], v[2]}), dv, g.uv_lim[1],
               g.uv_lim[3]);
}

}  // extern "C"

namespace sw {

// u1 and v1 are the exclusive ends: 32 to 48 gives 32..47, and the mirrored 48 to 32 gives 33..48.
void set_rect_uv_limits(int32_t u0, int32_t u1, int32_t v0, int32_t v1) {
    limit_axis(std::min(u0, u1), std::max(u0, u1), int64_t(u1) - u0, g.uv_lim[0], g.uv_lim[2]);
    limit_axis(std::min(v0, v1), std::max(v0, v1), int64_t(v1) - v0, g.uv_lim[1], g.uv_lim[3]);
}

}  // namespace sw
