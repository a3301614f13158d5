// Projected triangles: homogeneous triangles (native widescreen, render
// passes, frame-generation replay) clipped in doubles and drawn with
// perspective-correct texturing through the textured path.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "runtime/render/opengl/gl_internal.h"

namespace glr {

namespace {

// Turns one record of three homogeneous vertices into textured triangles. The clipping runs on X,
// Y and W before any division, first against W and then against the four sides, so the divide by W
// comes after near and negative W are gone. The draw entry either records the call for the render
// thread or clips it at once, then fans the polygon out, passing exact positions, 1/W and texture
// coordinates through shared gs fields whose valid flags are raised just around each call.
constexpr int32_t kComponents = 8;  // X, Y, W, u, v, r, g, b
using Vertex = std::array<double, kComponents>;

// Sutherland-Hodgman against one plane: keeps the side where d(v) >= 0.
template <typename Distance>
std::vector<Vertex> clip(const std::vector<Vertex>& in, Distance d)
{
    std::vector<Vertex> out;
    for (size_t i = 0; i < in.size(); ++i) {
        const Vertex& a = in[i];
        // The modulo closes the polygon by pairing the last vertex with the first; empty input
        // never enters the loop, so it is not a division by zero.
        const Vertex& b = in[(i + 1) % in.size()];
        const double da = d(a), db = d(b);
        if (da >= 0) out.push_back(a);
        if ((da >= 0) != (db >= 0)) {
            // The ends lie on opposite sides, so da - db cannot be zero: da = 3 and db = -1 give t
            // = 0.75. Texture and colour are interpolated with X, Y and W.
            const double t = da / (da - db);
            Vertex m;
            for (int32_t c = 0; c < kComponents; ++c) m[c] = a[c] + (b[c] - a[c]) * t;
            out.push_back(m);
        }
    }
    return out;
}

}  // namespace

std::vector<std::array<double, 8>> projected_clip(const double record[24], int32_t L, int32_t R, int32_t T, int32_t B)
{
    std::vector<Vertex> poly(3);
    for (int32_t k = 0; k < 3; ++k)
        for (int32_t c = 0; c < kComponents; ++c) poly[size_t(k)][size_t(c)] = record[k * kComponents + c];
    poly = clip(poly, [](const Vertex& v) { return v[2] - 1.0; });
    // Screen x >= L - 1 multiplied through by W, which the first clip made positive. With L = 0, X
    // = -3 and W = 2 the distance is -1, so x = -1.5 falls outside the one-pixel margin.
    poly = clip(poly, [L](const Vertex& v) { return v[0] - double(L - 1) * v[2]; });
    poly = clip(poly, [R](const Vertex& v) { return double(R + 1) * v[2] - v[0]; });
    poly = clip(poly, [T](const Vertex& v) { return v[1] - double(T - 1) * v[2]; });
    poly = clip(poly, [B](const Vertex& v) { return double(B + 1) * v[2] - v[1]; });
    return poly;
}

}  // namespace glr

using namespace glr;

extern "C" {

int32_t gl_renderer_projective_supported(void)
{
    if (!rs.usable) return 0;
    if (pass_active()) return 1;
    return wide_current() && !coh.hd_native_authority && !settings.cpu_auth_dual && !coh.depth24_skip_up ? 1 : 0;
}

void gl_renderer_draw_projected_triangle(const double* record, uint32_t texpage, uint32_t clut_x, uint32_t clut_y,
                                         int32_t raw, int32_t semi, int32_t perspective)
{
    if (!record) return;
    if (rth_record_mode()) {
        // 216 bytes are 24 doubles (192) plus six 32-bit integers (24). When no space is returned,
        // control falls through and the triangle is drawn here after the acquire.
        if (auto* p = static_cast<uint8_t*>(rt_cmd_begin(RTH_PROJECTED_TRI, rth_prim_flags(), 216))) {
            const int32_t tail[6] = {int32_t(texpage & 0xFFFF), int32_t(clut_x & 0xFFFF), int32_t(clut_y & 0xFFFF),
                                     raw, semi, perspective};
            std::memcpy(p, record, 192);
            std::memcpy(p + 192, tail, sizeof tail);
            rt_cmd_commit();
            return;
        }
        gl_rth_acquire("projected_oversize");
    }
    const int32_t shift = wide_projected_shift();
    const int32_t L = std::min(gs.area_x1, -shift), R = std::max(gs.area_x2 + 1, wide_width() - shift);
    const std::vector<std::array<double, 8>> poly = projected_clip(record, L, R, gs.area_y1, gs.area_y2);
    if (poly.size() < 3) return;
    // Order is min u, min v, max u, max v, taken from the unclipped record so that every piece of
    // the fan shares the same texture range.
    int32_t limits[4];
    for (int32_t axis = 0; axis < 2; ++axis) {
        double lo = record[3 + axis], hi = lo;
        for (int32_t k = 1; k < 3; ++k) {
            lo = std::min(lo, record[k * 8 + 3 + axis]);
            hi = std::max(hi, record[k * 8 + 3 + axis]);
        }
        limits[axis] = int32_t(lo);
        limits[axis + 2] = int32_t(hi);
    }
    // Five vertices give the triangles 0-1-2, 0-2-3 and 0-3-4.
    for (size_t k = 1; k + 1 < poly.size(); ++k) {
        const std::array<double, 8>* tri[3] = {&poly[0], &poly[k], &poly[k + 1]};
        int32_t xs[3], ys[3], us[3], vs[3];
        float colours[9];
        for (int32_t i = 0; i < 3; ++i) {
            const std::array<double, 8>& v = *tri[i];
            const double x = v[0] / v[2], y = v[1] / v[2];
            gs.pc_x[i] = float(x);
            gs.pc_y[i] = float(y);
            // Floor, not a cast: -0.5 must become -1, where truncation would give 0.
            xs[i] = int32_t(std::floor(x));
            ys[i] = int32_t(std::floor(y));
            gs.pq[i] = float(1.0 / v[2]);
            gs.projected_u[i] = float(v[3]);
            gs.projected_v[i] = float(v[4]);
            us[i] = int32_t(v[3]);
            vs[i] = int32_t(v[4]);
            for (int32_t c = 0; c < 3; ++c) colours[3 * i + c] = float(v[5 + c]);
        }
        gs.pc_valid = gs.projected_uv_valid = 1;
        gs.pq_valid = perspective ? 1 : 0;
        gpu_textured_triangle(xs, ys, us, vs, colours, uint16_t(texpage), uint16_t(clut_x), uint16_t(clut_y), raw, semi,
                              limits);
        gs.pc_valid = gs.pq_valid = gs.projected_uv_valid = 0;
        gs.pz_valid = 0;
    }
}

}  // extern "C"
