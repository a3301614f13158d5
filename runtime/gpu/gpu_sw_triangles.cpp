// Software rasteriser: flat, Gouraud and textured triangles with the console's
// edge walk (top-left inclusive, bottom row and right edge excluded).
#include <algorithm>
#include <cstdint>

#include "runtime/gpu/gpu_sw.h"
#include "runtime/gpu/gpu_sw_state.h"

namespace {

using sw::g;
using sw::RasterTarget;

enum class Kind { Flat, Gouraud, Textured, ShadedTextured };

struct Vertex {
    int32_t x, y;
    float r, g, b;  // 5-bit channels
    float u, v, q;  // q: perspective weight (1 when affine)
};

struct Shading {
    uint16_t flat_color = 0;
    const sw::TexSampler* sampler = nullptr;
    uint32_t texpage = 0, clut_x = 0, clut_y = 0;
    bool raw = false;
    bool perspective = false;
    bool filtered = false;
};

struct Edge {
    int64_t start = 0, slope = 0;
    int32_t ys = 0, height = 1;
    const Vertex* a = nullptr;
    const Vertex* b = nullptr;

    void set(const Vertex* from, const Vertex* to) {
        a = from;
        b = to;
        ys = from->y;
        start = (int64_t(from->x) * (int64_t(1) << 32)) | int64_t(0xFFFFF800u);
        const int32_t dy = to->y - from->y;
        height = dy < 1 ? 1 : dy;
        slope = 0;
        if (dy > 0) {
            const int64_t num = int64_t(to->x - from->x) * (int64_t(1) << 32);
            slope = num / dy;
            if (num % dy) slope += num >= 0 ? 1 : -1;
        }
    }
    int32_t x_at(int32_t y) const { return int32_t((start + slope * (y - ys)) >> 32); }
    float t_at(int32_t y) const { return float(y - ys) / float(height); }
};

// Attribute values where one edge crosses a row.
struct EdgeValues {
    float r, g, b, u, v, q;
};

template <Kind K>
EdgeValues edge_values(const Edge& e, int32_t y) {
    EdgeValues ev{};
    const float t = e.t_at(y);
    const Vertex& a = *e.a;
    const Vertex& b = *e.b;
    if constexpr (K == Kind::Gouraud) {
        ev.r = a.r + float(int32_t(t * (b.r - a.r)));
        ev.g = a.g + float(int32_t(t * (b.g - a.g)));
        ev.b = a.b + float(int32_t(t * (b.b - a.b)));
    }
    if constexpr (K == Kind::ShadedTextured) {
        ev.r = a.r + t * (b.r - a.r);
        ev.g = a.g + t * (b.g - a.g);
        ev.b = a.b + t * (b.b - a.b);
    }
    if constexpr (K == Kind::Textured || K == Kind::ShadedTextured) {
        ev.u = a.u + t * (b.u - a.u);
        ev.v = a.v + t * (b.v - a.v);
        ev.q = a.q + t * (b.q - a.q);
    }
    return ev;
}

inline int32_t clamp31(int32_t c) { return c < 0 ? 0 : (c > 31 ? 31 : c); }

template <Kind K, bool Persp, bool Filtered>
void draw_span(uint16_t* row, int32_t xs, int32_t xe, int32_t xl, int32_t xr,
               const EdgeValues& L, const EdgeValues& R, const Shading& sh, float tex_offset) {
    const float span = float(xr - xl);
    if constexpr (K == Kind::Flat) {
        (void)L, (void)R, (void)span, (void)xl, (void)tex_offset;
        if (!g.semi_trans_enabled && !g.mask_check_bit) {
            const uint16_t value = uint16_t(sh.flat_color | (g.mask_set_bit ? sw::kMaskBit : 0));
            std::fill(row + xs, row + xe, value);
            return;
        }
        for (int32_t x = xs; x < xe; ++x) sw::put_plain(row + x, sh.flat_color);
    } else if constexpr (K == Kind::Gouraud) {
        (void)tex_offset;
        const int32_t dr = int32_t(R.r) - int32_t(L.r), dg = int32_t(R.g) - int32_t(L.g),
                      db = int32_t(R.b) - int32_t(L.b);
        const int32_t lr = int32_t(L.r), lg = int32_t(L.g), lb = int32_t(L.b);
        for (int32_t x = xs; x < xe; ++x) {
            const float s = float(x - xl) / span;
            const int32_t r = clamp31(lr + int32_t(s * float(dr)));
            const int32_t gg = clamp31(lg + int32_t(s * float(dg)));
            const int32_t b = clamp31(lb + int32_t(s * float(db)));
            sw::put_plain(row + x, uint16_t(r | (gg << 5) | (b << 10)));
        }
    } else {
        const bool plain_mod = sh.raw || (K == Kind::Textured && g.mod_r == 16 && g.mod_g == 16 &&
                                          g.mod_b == 16);
        for (int32_t x = xs; x < xe; ++x) {
            const float s = float(x - xl) / span;
            float u = L.u + s * (R.u - L.u);
            float v = L.v + s * (R.v - L.v);
            if constexpr (Persp) {
                const float q = L.q + s * (R.q - L.q);
                if (q > 1e-12f) u /= q, v /= q;
            }
            uint16_t texel;
            if constexpr (Filtered) {
                texel = texel_fetch_bilinear(sh.texpage, sh.clut_x, sh.clut_y, u + tex_offset,
                                             v + tex_offset);
            } else {
                texel = sh.sampler->fetch(uint32_t(int32_t(u)) & 255, uint32_t(int32_t(v)) & 255);
            }
            if (texel == 0) continue;
            uint16_t color;
            if (plain_mod) {
                color = texel & 0x7FFF;
            } else if constexpr (K == Kind::Textured) {
                color = sw::modulate(texel, g.mod_r, g.mod_g, g.mod_b);
            } else {
                const int32_t mr = clamp31(int32_t(L.r + s * (R.r - L.r)));
                const int32_t mg = clamp31(int32_t(L.g + s * (R.g - L.g)));
                const int32_t mb = clamp31(int32_t(L.b + s * (R.b - L.b)));
                color = sw::modulate(texel, mr, mg, mb);
            }
            sw::put_textured(row + x, texel, color);
        }
    }
}

template <Kind K, bool Persp, bool Filtered>
void rasterise(const RasterTarget& t, const Vertex in[3], const Shading& sh) {
    const Vertex* v[3] = {&in[0], &in[1], &in[2]};
    std::stable_sort(v, v + 3, [](const Vertex* a, const Vertex* b) { return a->y < b->y; });
    const Vertex* top = v[0];
    const Vertex* mid = v[1];
    const Vertex* bot = v[2];
    if (bot->y == top->y) return;

    Edge long_edge, upper, lower;
    long_edge.set(top, bot);
    upper.set(top, mid);
    lower.set(mid, bot);

    const float tex_offset = 0.5f / float(t.scale) - 0.015625f;
    const int32_t y_first = std::max({top->y, t.clip_y1, 0});
    const int32_t y_last = std::min({bot->y - 1, t.clip_y2, t.height - 1});
    const int32_t x_min = std::max(t.clip_x1, 0);
    const int32_t x_lim = std::min(t.clip_x2 + 1, t.width);
    for (int32_t y = y_first; y <= y_last; ++y) {
        if (t.skip_parity >= 0 && ((y / t.scale) & 1) == t.skip_parity) continue;
        const Edge& short_edge = y < mid->y ? upper : lower;
        const int32_t xa = long_edge.x_at(y);
        const int32_t xb = short_edge.x_at(y);
        if (xa == xb) continue;
        const bool long_left = xa < xb;
        const int32_t xl = long_left ? xa : xb;
        const int32_t xr = long_left ? xb : xa;
        const int32_t xs = std::max(x_min, xl);
        const int32_t xe = std::min(xr, x_lim);
        if (xs >= xe) continue;
        EdgeValues ea{}, eb{};
        if constexpr (K != Kind::Flat) {
            ea = edge_values<K>(long_edge, y);
            eb = edge_values<K>(short_edge, y);
        }
        draw_span<K, Persp, Filtered>(t.pixels + size_t(y) * t.width, xs, xe, xl, xr,
                                      long_left ? ea : eb, long_left ? eb : ea, sh, tex_offset);
    }
}

template <Kind K>
void rasterise_any(const RasterTarget& t, const Vertex in[3], const Shading& sh) {
    if constexpr (K == Kind::Flat || K == Kind::Gouraud) {
        rasterise<K, false, false>(t, in, sh);
    } else {
        if (sh.filtered)
            sh.perspective ? rasterise<K, true, true>(t, in, sh)
                           : rasterise<K, false, true>(t, in, sh);
        else
            sh.perspective ? rasterise<K, true, false>(t, in, sh)
                           : rasterise<K, false, false>(t, in, sh);
    }
}

// Runs one triangle over every target with the coordinates each one takes.
template <Kind K>
void fan_out(Vertex verts[3], const Shading& sh) {
    RasterTarget targets[3];
    const int n = sw::build_targets(targets);
    const int32_t nx[3] = {verts[0].x, verts[1].x, verts[2].x};
    const int32_t ny[3] = {verts[0].y, verts[1].y, verts[2].y};
    for (int i = 0; i < n; ++i) {
        const RasterTarget& t = targets[i];
        const bool wide = t.pixels == g.wide_cur && i > 0 && g.wide_cur;
        const int32_t s = t.scale;
        const int32_t d = wide ? sw::wide_shift() : 0;
        for (int k = 0; k < 3; ++k) {
            if (i == 0) {
                verts[k].x = nx[k], verts[k].y = ny[k];
            } else if (g.precise_valid) {
                verts[k].x = sw::scale_precise(s, g.precise_x16[k]) + s * d;
                verts[k].y = sw::scale_precise(s, g.precise_y16[k]);
            } else {
                verts[k].x = s * (nx[k] + d);
                verts[k].y = s * ny[k];
            }
        }
        rasterise_any<K>(t, verts, sh);
    }
    g.precise_valid = 0;
    g.perspective_valid = 0;
}

void set_channels(Vertex& v, uint32_t c15) {
    v.r = float(c15 & 31);
    v.g = float((c15 >> 5) & 31);
    v.b = float((c15 >> 10) & 31);
}

void set_channels24(Vertex& v, uint32_t c24) {
    v.r = float((c24 >> 3) & 31);
    v.g = float((c24 >> 11) & 31);
    v.b = float((c24 >> 19) & 31);
}

template <Kind K>
void textured(Vertex verts[3], const int32_t uv[6], int32_t clut_x, int32_t clut_y,
              int32_t texpage, bool raw) {
    const int64_t area = int64_t(verts[1].x - verts[0].x) * (verts[2].y - verts[0].y) -
                         int64_t(verts[2].x - verts[0].x) * (verts[1].y - verts[0].y);
    if (area == 0) {
        g.precise_valid = 0;
        g.perspective_valid = 0;
        return;
    }
    const bool persp = g.perspective_valid != 0;
    if (g.texture_filter) {
        const int32_t xs[3] = {verts[0].x, verts[1].x, verts[2].x};
        const int32_t ys[3] = {verts[0].y, verts[1].y, verts[2].y};
        const int32_t us[3] = {uv[0], uv[2], uv[4]};
        const int32_t vs[3] = {uv[1], uv[3], uv[5]};
        sw_tri_uv_limits(xs, ys, us, vs);
    }
    for (int k = 0; k < 3; ++k) {
        const float q = persp ? g.perspective_q[k] : 1.0f;
        verts[k].q = q;
        verts[k].u = float(uv[2 * k]) * q;
        verts[k].v = float(uv[2 * k + 1]) * q;
    }
    const sw::TexSampler sampler{uint32_t(texpage), uint32_t(clut_x), uint32_t(clut_y)};
    Shading sh;
    sh.sampler = &sampler;
    sh.texpage = uint32_t(texpage);
    sh.clut_x = uint32_t(clut_x);
    sh.clut_y = uint32_t(clut_y);
    sh.raw = raw;
    sh.perspective = persp;
    sh.filtered = g.texture_filter != 0;
    fan_out<K>(verts, sh);
}

}  // namespace

extern "C" {

void sw_draw_flat_triangle(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                           uint16_t color) {
    Vertex v[3] = {{x0, y0, 0, 0, 0, 0, 0, 1}, {x1, y1, 0, 0, 0, 0, 0, 1},
                   {x2, y2, 0, 0, 0, 0, 0, 1}};
    Shading sh;
    sh.flat_color = color;
    fan_out<Kind::Flat>(v, sh);
}

void sw_draw_gouraud_triangle(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1,
                              uint16_t c1, int32_t x2, int32_t y2, uint16_t c2) {
    Vertex v[3] = {{x0, y0, 0, 0, 0, 0, 0, 1}, {x1, y1, 0, 0, 0, 0, 0, 1},
                   {x2, y2, 0, 0, 0, 0, 0, 1}};
    set_channels(v[0], c0);
    set_channels(v[1], c1);
    set_channels(v[2], c2);
    fan_out<Kind::Gouraud>(v, Shading{});
}

void sw_draw_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1,
                               int32_t y1, int32_t u1, int32_t v1, int32_t x2, int32_t y2,
                               int32_t u2, int32_t v2, int32_t clut_x, int32_t clut_y,
                               int32_t texpage) {
    Vertex v[3] = {{x0, y0, 0, 0, 0, 0, 0, 1}, {x1, y1, 0, 0, 0, 0, 0, 1},
                   {x2, y2, 0, 0, 0, 0, 0, 1}};
    const int32_t uv[6] = {u0, v0, u1, v1, u2, v2};
    textured<Kind::Textured>(v, uv, clut_x, clut_y, texpage, g.raw_texture != 0);
}

void sw_draw_shaded_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0,
                                      int32_t x1, int32_t y1, int32_t u1, int32_t v1, uint32_t c1,
                                      int32_t x2, int32_t y2, int32_t u2, int32_t v2, uint32_t c2,
                                      int32_t clut_x, int32_t clut_y, int32_t texpage,
                                      int32_t raw) {
    Vertex v[3] = {{x0, y0, 0, 0, 0, 0, 0, 1}, {x1, y1, 0, 0, 0, 0, 0, 1},
                   {x2, y2, 0, 0, 0, 0, 0, 1}};
    set_channels24(v[0], c0);
    set_channels24(v[1], c1);
    set_channels24(v[2], c2);
    const int32_t uv[6] = {u0, v0, u1, v1, u2, v2};
    textured<Kind::ShadedTextured>(v, uv, clut_x, clut_y, texpage, raw != 0);
}

}  // extern "C"
