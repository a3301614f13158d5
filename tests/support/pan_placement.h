#pragma once
// Where a picture of the demo's camera pan (the field it projects through the
// GTE while Triangle is held) shows its triangles, against where they lie at a
// phase between two real frames. A generated frame at phase p between real
// frames n - 1 and n should show every triangle where the camera that far
// along puts it.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <vector>

extern "C" {
#include "bios/demo_scene.h"
#include "bios/demo_text.h"
}

namespace pan {

using Tri = std::array<std::array<double, 2>, 3>;

// The depth classes reported: near (z below 467), middle (below 633), far.
constexpr int kClasses = 3;
inline int depth_class(int i) { return PAN_Z(i) < 467 ? 0 : PAN_Z(i) < 633 ? 1 : 2; }
inline const char* class_name(int c) { return c == 0 ? "near" : c == 1 ? "middle" : "far"; }

// A field triangle's screen vertices with the camera at x (identity rotation,
// the camera's x as translation, bios/demo_pan.c): the exact perspective
// division, or, with `gte` set, the whole pixels the GTE writes (its result
// shifted down, so rounded toward minus infinity).
inline Tri vertices(int i, double cam, bool gte = false)
{
    Tri out{};
    for (int k = 0; k < 3; ++k) {
        const double z = PAN_Z(i);
        out[size_t(k)] = {SCREEN_W / 2 + PAN_H * (PAN_X(i, k) - cam) / z, SCREEN_H / 2 + PAN_H * PAN_Y(i, k) / z};
        if (gte) out[size_t(k)] = {std::floor(out[size_t(k)][0]), std::floor(out[size_t(k)][1])};
    }
    return out;
}

// The 15-bit colour a field triangle is drawn in.
inline uint32_t colour15(int i)
{
    const uint32_t c = PAN_RGB(i);
    return (c & 0xFF) >> 3 | ((c >> 8) & 0xFF) >> 3 << 5 | ((c >> 16) & 0xFF) >> 3 << 10;
}

struct Box {
    double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
    void add(const Tri& t)
    {
        for (const auto& p : t)
            x0 = std::min(x0, p[0]), x1 = std::max(x1, p[0]), y0 = std::min(y0, p[1]), y1 = std::max(y1, p[1]);
    }
    bool meets(const Box& o, double margin) const
    {
        return x0 - margin < o.x1 && o.x0 - margin < x1 && y0 - margin < o.y1 && o.y0 - margin < y1;
    }
};

// What a triangle covers on a picture of s pixels per guest pixel: the count
// of pixel centres inside it and their mean x in guest pixels. Pictures are
// compared with this, not with the vertices' mean, so that edge rules and the
// picture's scale weigh alike on both sides.
inline std::array<double, 2> coverage(const Tri& v, double s)
{
    Box b;
    b.add(v);
    auto edge = [](const std::array<double, 2>& a, const std::array<double, 2>& c, double x, double y) {
        return (c[0] - a[0]) * (y - a[1]) - (c[1] - a[1]) * (x - a[0]);
    };
    const double area = edge(v[0], v[1], v[2][0], v[2][1]);
    double n = 0, sum = 0;
    for (int py = int(std::floor(b.y0 * s)); py <= int(std::ceil(b.y1 * s)); ++py)
        for (int px = int(std::floor(b.x0 * s)); px <= int(std::ceil(b.x1 * s)); ++px) {
            const double x = (px + 0.5) / s, y = (py + 0.5) / s;
            const double e0 = edge(v[1], v[2], x, y), e1 = edge(v[2], v[0], x, y), e2 = edge(v[0], v[1], x, y);
            const bool in = area > 0 ? e0 >= 0 && e1 >= 0 && e2 >= 0 : e0 <= 0 && e1 <= 0 && e2 <= 0;
            if (in) n += 1, sum += x;
        }
    return {n, n > 0 ? sum / n : 0};
}

// Where a picture shows the field's triangles: per triangle whose colour is
// its own, the count of its pixels and their mean x in guest pixels. rgb: w x
// h pixels, top row first, the 320 x 240 picture scaled whole.
struct Seen {
    double scale = 0;
    int frame = -1;  // the frame number in the mark cells
    std::map<int, std::array<double, 2>> at;
};

// The frame number the demo draws in its top cells, on a picture of s pixels per guest pixel.
inline int mark(const unsigned char* rgb, int w, double s)
{
    int frame = 0;
    for (int i = 0; i < MARK_BITS; ++i)
        frame = (frame << 1) |
                (rgb[(size_t(MARK_CELL / 2 * s) * size_t(w) + size_t((i * MARK_CELL + MARK_CELL / 2) * s)) * 3] > 128);
    return frame;
}

inline Seen seen(const unsigned char* rgb, int w, int h)
{
    Seen out;
    if (w < SCREEN_W || w * SCREEN_H != h * SCREEN_W) return out;
    out.scale = double(w) / SCREEN_W;
    out.frame = mark(rgb, w, out.scale);
    std::map<uint32_t, std::array<double, 2>> found;  // colour: pixels, sum of x
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const unsigned char* p = &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3];
            auto& f = found[uint32_t(p[0] >> 3) | uint32_t(p[1] >> 3) << 5 | uint32_t(p[2] >> 3) << 10];
            f[0] += 1, f[1] += (x + 0.5) / out.scale;
        }
    std::map<uint32_t, int> uses;
    for (int i = 0; i < PAN_TRIS; ++i) ++uses[colour15(i)];
    for (int i = 0; i < PAN_TRIS; ++i) {
        const auto it = found.find(colour15(i));
        if (uses[colour15(i)] == 1 && it != found.end()) out.at[i] = {it->second[0], it->second[1] / it->second[0]};
    }
    return out;
}

// A generated picture measured against the two real pictures it lies
// between (real frames n - 1 and n), per depth class, over the triangles that
// stand alone (no other triangle within 2 pixels in either frame) and clear of
// the screen's edges, the mark cells and the title. Distances are in guest
// pixels along x, from where a picture shows a triangle (the mean x of its
// pixels):
// - error: to its place at the phase between where the two real pictures show
//   it, so that the GTE's whole-pixel rounding and the rasteriser's edge rules
//   weigh alike on all three pictures;
// - exact: to where it lies at that phase without the GTE's rounding (the
//   real pictures themselves are up to a pixel off that);
// - repeat: the newer real picture's distance to the place at the phase (what
//   repeating the newer frame would show);
// - phase: where between the two real pictures it is shown (0 the older, 1
//   the newer);
// - extra: pixels of its colour beyond the newer picture's count, as a share
//   (a ghost of another frame's picture left beside it).
struct Placement {
    int frame = -1;  // the newer real frame
    int triangles[kClasses] = {};
    double error[kClasses] = {}, exact[kClasses] = {}, repeat[kClasses] = {}, phase[kClasses] = {},
           extra[kClasses] = {};
    bool measured() const { return frame > 0 && triangles[0] + triangles[1] + triangles[2] > 0; }
};

inline Placement measure(const Seen& generated, const Seen& older, const Seen& newer, double at_phase)
{
    Placement m;
    m.frame = newer.frame;
    if (m.frame < 1 || older.frame != m.frame - 1 || generated.scale <= 0) return m;
    const double cam_a = PAN_CAM_X(m.frame - 1), cam_b = PAN_CAM_X(m.frame);
    const double cam_t = cam_a + (cam_b - cam_a) * at_phase;
    std::vector<Box> boxes(PAN_TRIS);
    for (int i = 0; i < PAN_TRIS; ++i) {
        boxes[size_t(i)].add(vertices(i, cam_a));
        boxes[size_t(i)].add(vertices(i, cam_b));
    }
    for (int i = 0; i < PAN_TRIS; ++i) {
        const Box& b = boxes[size_t(i)];
        if (b.x0 < 2 || b.x1 > SCREEN_W - 2 || b.y0 < MARK_CELL + 2 || b.y1 > TEXT_Y - 2) continue;
        bool alone = true;
        for (int j = 0; j < PAN_TRIS && alone; ++j) alone = j == i || !b.meets(boxes[size_t(j)], 2);
        const auto g = generated.at.find(i), a = older.at.find(i), n = newer.at.find(i);
        if (!alone || g == generated.at.end() || a == older.at.end() || n == newer.at.end()) continue;
        const double ax = a->second[1], nx = n->second[1], gx = g->second[1];
        const double want = ax + (nx - ax) * at_phase;
        const int c = depth_class(i);
        m.error[c] += std::fabs(gx - want);
        m.exact[c] += std::fabs(gx - coverage(vertices(i, cam_t), generated.scale)[1]);
        m.repeat[c] += std::fabs(nx - want);
        m.phase[c] += nx != ax ? (gx - ax) / (nx - ax) : 1;
        m.extra[c] += (g->second[0] - n->second[0]) / n->second[0];
        ++m.triangles[c];
    }
    for (int c = 0; c < kClasses; ++c)
        if (const int k = m.triangles[c])
            m.error[c] /= k, m.exact[c] /= k, m.repeat[c] /= k, m.phase[c] /= k, m.extra[c] /= k;
    return m;
}

}  // namespace pan
