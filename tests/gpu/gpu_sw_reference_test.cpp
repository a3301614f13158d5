// The software rasteriser against an independent per-pixel model of its rules:
// random primitives with random draw state, drawn by both into the same random
// VRAM (and internal-resolution and wide copies), compared pixel for pixel.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "gpu_test_util.h"
#include "runtime/gpu/gpu_sw.h"
#include "runtime/gpu/gpu_sw_state.h"
#include "runtime/gpu/widescreen.h"

namespace {

// One destination of the model: its own pixels, scale, skipped-row parity and
// inclusive clip rectangle (in its own pixels).
struct Dest {
    // Row-major, w pixels to a row. An empty vector marks a destination that the current
    // configuration does not use: expect_same passes over it, and the tests ask px.empty() before
    // drawing into it.
    std::vector<uint16_t> px;
    // s is the number of destination pixels along each side of one native pixel. skip is the
    // parity (0 or 1) of the native rows that are left undrawn, or -1 when all rows are drawn.
    int w = 0, h = 0, s = 1, skip = -1;
    int cx1 = 0, cy1 = 0, cx2 = 0, cy2 = 0;
    // Unchecked, so callers must bring x and y into range first: put rejects what lies outside,
    // while transfers, fills and copies mask with 1023 and 511.
    uint16_t& at(int x, int y) { return px[size_t(y) * w + x]; }
};

// The draw state the model keeps for itself, set by the test in both.
struct Model {
    // semi turns blending on and mode picks one of the four blend formulas. mset forces bit 15 on
    // in written pixels, and mcheck protects pixels that already have bit 15 set.
    int semi = 0, mode = 0, mset = 0, mcheck = 0;
    // Texture window masks and offsets, each 0 to 31 and counted in steps of 8 texels.
    int twmx = 0, twmy = 0, twox = 0, twoy = 0;
    // Modulation factors in 5 bits, where 16 is neutral because modulate shifts right by 4: 31 *
    // 16 >> 4 is 31 again. raw skips the modulation.
    int mr = 16, mg = 16, mb = 16, raw = 0;
    // setup points this at native.px, so texel reads see pixels the model has already drawn. The
    // scaled destinations of a triangle are modelled after the native one and therefore read what
    // that pass left behind.
    const std::vector<uint16_t>* vram = nullptr;  // where texels come from

    // Works on the three 5-bit channels separately and returns bit 15 clear; put decides that bit
    // afterwards. With 20 in the background and 15 in front, the modes give 17 (average), 31 (sum,
    // capped), 5 (difference) and 23 (background plus a quarter of the front, 15 / 4 being 3).
    static uint16_t blend(uint16_t b, uint16_t f, int mode) {
        uint16_t out = 0;
        for (int sh = 0; sh <= 10; sh += 5) {
            const int bc = (b >> sh) & 31, fc = (f >> sh) & 31;
            int c = 0;
            if (mode == 0) c = (bc + fc) / 2;
            if (mode == 1) c = std::min(bc + fc, 31);
            if (mode == 2) c = std::max(bc - fc, 0);
            if (mode == 3) c = std::min(bc + fc / 4, 31);
            out = uint16_t(out | (c << sh));
        }
        return out;
    }
    // The pixel write rule; texel 0 means an untextured primitive.
    void put(Dest& d, int x, int y, uint16_t color, bool textured, uint16_t texel) const {
        if (x < 0) return;
        // The parity is taken from the native row, so a scaled row block is kept or dropped as a
        // whole: at scale 3, rows 3 to 5 all belong to native row 1. A negative y may divide to
        // row 0 here, but the next check rejects it anyway.
        if (d.skip >= 0 && ((y / d.s) & 1) == d.skip) return;
        if (x >= d.w || y >= d.h || y < 0) return;
        if (x < d.cx1 || x > d.cx2 || y < d.cy1 || y > d.cy2) return;
        // Transparency depends on the texel as fetched, not on the final colour. A texel of 0x8000
        // is black but drawn, and a texel that modulation darkens to 0 is drawn too.
        if (textured && texel == 0) return;
        uint16_t& p = d.at(x, y);
        // The mask test looks at the destination before anything is blended or written, so a
        // protected pixel keeps its colour as well as its bit 15.
        if (mcheck && (p & 0x8000)) return;
        // Untextured primitives blend at each pixel when blending is on. Textured ones blend just
        // where the texel has bit 15 set, so one sprite can mix opaque and translucent pixels.
        const bool blended = semi && (!textured || (texel & 0x8000));
        uint16_t out = blended ? blend(p, color, mode) : color;
        // Bit 15 of the result has three sources. Mask setting wins; otherwise a textured pixel
        // copies the bit from its texel; otherwise an untextured pixel keeps what it has, which is
        // the colour's own bit when opaque and 0 after a blend.
        if (mset) {
            out |= 0x8000;
        } else if (textured) {
            out = uint16_t((out & 0x7FFF) | (texel & 0x8000));
        }
        p = out;
    }
    // Fetches one texel as a 16-bit pixel. Coordinates wrap at 256 first, then the window replaces
    // the masked bits: with twmx 1 and twox 1, bit 3 is forced on, so u 3 becomes 11 and u 20
    // becomes 28. Offset bits outside the mask have no effect.
    uint16_t texel(int u, int v, int page, int cx, int cy) const {
        u &= 255, v &= 255;
        u = (u & ~(twmx * 8)) | ((twox & twmx) * 8);
        v = (v & ~(twmy * 8)) | ((twoy & twmy) * 8);
        // The page word holds the x base in bits 0 to 3 (steps of 64 pixels), the y base in bit 4
        // (0 or 256) and the depth in bits 7 and 8. Depths 2 and 3 both fall through to the direct
        // 16-bit read at the end.
        const int x0 = (page & 15) * 64, y0 = (page & 16) ? 256 : 0, depth = (page >> 7) & 3;
        const std::vector<uint16_t>& m = *vram;
        const int row = ((y0 + v) & 511) * 1024;
        const int crow = (cy & 511) * 1024;
        if (depth == 0) {
            // Four texels share one VRAM word, lowest bits first: u 6 is in word 1, shifted down
            // by 8. The word column wraps at 1024, and so does the palette column below.
            const int idx = (m[row + ((x0 + u / 4) & 1023)] >> (4 * (u % 4))) & 15;
            return m[crow + ((cx + idx) & 1023)];
        }
        if (depth == 1) {
            // Two texels to a word here, the even one in the low byte. The 8-bit index can run
            // past the right edge of VRAM, so the palette read wraps to column 0 of the same row.
            const int idx = (m[row + ((x0 + u / 2) & 1023)] >> (8 * (u % 2))) & 255;
            return m[crow + ((cx + idx) & 1023)];
        }
        return m[row + ((x0 + u) & 1023)];
    }
    int lim[4] = {0, 0, 255, 255};  // the filter's texel range: u, v minimum, u, v maximum
    // Blends the texel under (u, v) with its neighbours on the nearer side of each axis. The
    // result is again a 16-bit texel with its own bit 15, so it can go through modulate and put
    // like a fetched one.
    uint16_t bilinear(int page, int cx, int cy, float u, float v) const {
        int base[2], near[2], dist[2];
        const float c[2] = {u, v};
        for (int a = 0; a < 2; ++a) {
            const float i = std::floor(c[a]);
            const int f = int((c[a] - i) * 256.0f);
            base[a] = int(i) & 255;
            // The fraction in 256ths tells which neighbour is nearer, 128 being the texel centre.
            // For u 10.25 the fraction is 64, giving neighbour 9 at distance 64; for 10.75 it is
            // 192, giving neighbour 11, also at distance 64. At 10.5 the distance is 0 and the
            // neighbour has no weight.
            near[a] = (f < 128 ? int(i) - 1 : int(i) + 1) & 255;
            dist[a] = std::min(std::abs(f - 128), 128);
            // The limits hold the samples inside the primitive's own part of the texture, so
            // neighbouring artwork does not bleed in. With a texture window on either axis they
            // are left out on both, and the window's wrapping in texel decides instead.
            if (twmx == 0 && twmy == 0) {
                base[a] = std::clamp(base[a], lim[a], lim[a + 2]);
                near[a] = std::clamp(near[a], lim[a], lim[a + 2]);
            }
        }
        const uint16_t t0 = texel(base[0], base[1], page, cx, cy);
        // The texel under the sample alone decides whether the pixel is transparent, so filtering
        // does not make a shape's outline grow.
        if (t0 == 0) return 0;
        const uint16_t t[4] = {t0, texel(near[0], base[1], page, cx, cy), texel(base[0], near[1], page, cx, cy),
                               texel(near[0], near[1], page, cx, cy)};
        const int du = dist[0], dv = dist[1];
        // The four weights add up to 256 * 256 = 65536. With du 64 and dv 0 they are 49152, 16384,
        // 0 and 0, so the nearer column gets three quarters.
        const int64_t w[4] = {(256 - du) * (256 - dv), du * (256 - dv), (256 - du) * dv, du * dv};
        int64_t total = 0, masked = 0, sum[3] = {};
        for (int k = 0; k < 4; ++k) {
            // A transparent neighbour leaves both the sum and the total, so edges are not darkened
            // towards black. The total cannot be 0, because t0 is not transparent and its weight
            // is at least 128 * 128.
            if (t[k] == 0) continue;
            total += w[k];
            if (t[k] & 0x8000) masked += w[k];
            for (int ch = 0; ch < 3; ++ch) sum[ch] += w[k] * ((t[k] >> (5 * ch)) & 31);
        }
        uint16_t out = 0;
        for (int ch = 0; ch < 3; ++ch) out = uint16_t(out | (sum[ch] / total) << (5 * ch));
        // Bit 15 is set when texels carrying it make up at least half of the counted weight. The
        // average can still come out as 0, for example colour 1 at three quarters beside 0x8000 at
        // one quarter, and the callers then treat the sample as transparent.
        return uint16_t(out | (2 * masked >= total ? 0x8000 : 0));
    }
    // Each channel is multiplied by its factor, divided by 16 and capped: 20 with factor 24 gives
    // 30, and 31 with factor 31 gives 60, stored as 31. Bit 15 is dropped here, since put takes it
    // from the texel.
    static uint16_t modulate(uint16_t t, int r, int g, int b) {
        const int c[3] = {r, g, b};
        uint16_t out = 0;
        for (int k = 0; k < 3; ++k)
            out = uint16_t(out | (std::min((((t >> (5 * k)) & 31) * c[k]) >> 4, 31) << (5 * k)));
        return out;
    }
};

// The texel range a primitive maps: the exclusive end dropped on the side the
// coordinate grows towards, the whole page across a 256 boundary.
void model_limit(int lo, int hi, int64_t dir, int& out_lo, int& out_hi) {
    // A span from 10 to 26 covers 16 texels, so it becomes 10 to 25 when the coordinate grows
    // along the screen and 11 to 26 when it falls. A direction of 0 keeps both ends.
    if (hi > lo && dir > 0) --hi;
    if (hi > lo && dir < 0) ++lo;
    // The ends are on one page when they differ in the low eight bits alone. From 250 to 260,
    // growing, the ends become 250 and 259, whose exclusive or is 505, so the range opens to 0 to
    // 255.
    const bool one_page = (lo ^ hi) < 256;
    out_lo = one_page ? lo & 255 : 0;
    out_hi = one_page ? hi & 255 : 255;
}

// Gives the sign of a texture coordinate's growth along the screen, or 0 if it changes along both
// axes or neither. nx and ny are the x and y gradients multiplied by the doubled area. For (0,0),
// (10,0), (0,10) with t 0, 10, 0, nx is 100 and ny is 0, so the answer is positive.
int64_t model_direction(const int x[3], const int y[3], const int t[3]) {
    const int64_t nx = int64_t(t[0]) * (y[1] - y[2]) + int64_t(t[1]) * (y[2] - y[0]) + int64_t(t[2]) * (y[0] - y[1]);
    const int64_t ny = int64_t(t[0]) * (x[2] - x[1]) + int64_t(t[1]) * (x[0] - x[2]) + int64_t(t[2]) * (x[1] - x[0]);
    const int64_t area = int64_t(x[1] - x[0]) * (y[2] - y[0]) - int64_t(x[2] - x[0]) * (y[1] - y[0]);
    if (area == 0) return 0;
    const int64_t h = nx == 0 ? ny : (ny == 0 ? nx : 0);
    // The gradients carry the sign of the area, so it is taken out again. Listing the same
    // triangle in the opposite winding then gives the same direction.
    return area < 0 ? -h : h;
}

// The order matters: the triangle test builds the kind from n % 4 and picks special cases by n. n
// % 16 == 6 has to be Textured, and n % 20 of 16 and 17 has to be Flat and Gouraud.
enum class Kind { Flat, Gouraud, Textured, ShadedTextured };

// Colours are on the 0 to 31 scale. For a perspective triangle u and v already hold the products
// with q, which model_triangle divides out again per pixel; otherwise q stays 1.
struct RefVertex {
    int x, y;
    float r, g, b, u, v, q;
};

// The console's edge: 32 fraction bits, a start just below the next whole x,
// a slope rounded away from zero when the division leaves a remainder.
struct RefEdge {
    const RefVertex *a, *b;
    int64_t start, slope;
    int height;
    RefEdge(const RefVertex* from, const RefVertex* to) : a(from), b(to) {
        // With this start the whole part behaves like the exact edge rounded up. From x 0 with 1
        // column over 3 rows, the first row gives 0 and the second already carries into 1. The
        // shift goes through an unsigned type because x may be negative.
        start = int64_t(uint64_t(int64_t(from->x)) << 32) | int64_t(0xFFFFF800u);
        const int dy = to->y - from->y;
        // At least 1, so a horizontal edge does not divide by zero in t.
        height = std::max(dy, 1);
        slope = 0;
        if (dy > 0) {
            const int64_t num = int64_t(uint64_t(int64_t(to->x - from->x)) << 32);
            // Integer division truncates towards zero, so the extra unit goes in the direction of
            // travel: 1 / 3 becomes 0x55555556 and -1 / 3 becomes -0x55555556. Without it a long
            // edge would fall short of the whole columns it should reach.
            slope = num / dy + (num % dy != 0 ? (num >= 0 ? 1 : -1) : 0);
        }
    }
    // The product is formed from the row distance instead of being summed row by row. The
    // arithmetic shift rounds down, which also holds for columns left of 0.
    int x(int y) const { return int(int64_t(start + slope * (y - a->y)) >> 32); }
    // 0 on the edge's first row and below 1 on the rows where the edge is used, because an edge's
    // bottom row belongs to the next edge or is not drawn.
    float t(int y) const { return float(y - a->y) / float(height); }
};

// What the model needs to know beside the vertices. v holds the native positions the rasteriser is
// called with; model_triangle reads its vertices from a separate argument instead, so one Tri
// serves the native, scaled and wide passes.
struct Tri {
    Kind kind;
    RefVertex v[3];
    uint16_t flat = 0;
    int page = 0, cx = 0, cy = 0, raw = 0;
    bool persp = false;
    bool filtered = false;  // bilinear samples inside the model's limits
};

// One triangle into one destination, written from the rules alone.
void model_triangle(const Model& m, Dest& d, const Tri& tri, const RefVertex in[3]) {
    RefVertex v[3] = {in[0], in[1], in[2]};
    // Top to bottom, so that one long edge spans all rows and the two others meet at the middle
    // vertex. Vertices on the same row keep the order they were given in.
    std::stable_sort(v, v + 3, [](const RefVertex& p, const RefVertex& q) { return p.y < q.y; });
    if (v[2].y == v[0].y) return;
    const RefEdge longe(&v[0], &v[2]), upper(&v[0], &v[1]), lower(&v[1], &v[2]);
    const bool gouraud = tri.kind == Kind::Gouraud;
    const bool shaded_tex = tri.kind == Kind::ShadedTextured;
    const bool textured = tri.kind == Kind::Textured || shaded_tex;
    struct Vals {
        float r, g, b, u, v, q;
    };
    // Values where an edge crosses row y. For Gouraud the change since the edge's top is cut to a
    // whole number: halfway from 31 down to 0 is 31 - 15 = 16. Shaded textured triangles keep the
    // fraction, 15.5 in the same place.
    auto at_edge = [&](const RefEdge& e, int y) {
        const float t = e.t(y);
        Vals o{};
        const RefVertex &a = *e.a, &b = *e.b;
        if (gouraud) {
            o.r = a.r + float(int(t * (b.r - a.r)));
            o.g = a.g + float(int(t * (b.g - a.g)));
            o.b = a.b + float(int(t * (b.b - a.b)));
        } else {
            o.r = a.r + t * (b.r - a.r);
            o.g = a.g + t * (b.g - a.g);
            o.b = a.b + t * (b.b - a.b);
        }
        o.u = a.u + t * (b.u - a.u);
        o.v = a.v + t * (b.v - a.v);
        o.q = a.q + t * (b.q - a.q);
        return o;
    };
    // The bottom row is left out, so two triangles that meet on a horizontal edge do not both draw
    // it.
    for (int y = v[0].y; y < v[2].y; ++y) {
        // Saves work without changing the picture, since put rejects these rows as well.
        if (y < 0 || y < d.cy1 || y > d.cy2) continue;
        // On a flat top the middle vertex is on the first row, so the upper edge with its zero
        // height is not consulted.
        const RefEdge& shorte = y < v[1].y ? upper : lower;
        const int xa = longe.x(y), xb = shorte.x(y);
        // Which edge lies on the left depends on the triangle, so the columns are ordered on each
        // row, and the values L and R below are swapped along with them.
        const int xl = std::min(xa, xb), xr = std::max(xa, xb);
        const Vals ea = at_edge(longe, y), eb = at_edge(shorte, y);
        const Vals& L = xa < xb ? ea : eb;
        const Vals& R = xa < xb ? eb : ea;
        // The left column is drawn and the right one is not. The loop begins at the clip edge, but
        // s is still measured from xl, so clipping does not shift the colours or texture. When the
        // edges meet the span is empty and the division by xr - xl is not reached.
        for (int x = std::max(d.cx1, xl); x < std::min(xr, d.cx2 + 1); ++x) {
            const float s = float(x - xl) / float(xr - xl);
            auto chan = [&](float l, float r) {
                // The two shaded kinds round differently. From 10 to 5 at the middle, Gouraud
                // gives 10 + int(-2.5) = 8, while the textured kind gives int(7.5) = 7.
                const int c = gouraud ? int(l) + int(s * (r - l)) : int(l + s * (r - l));
                return std::clamp(c, 0, 31);
            };
            if (tri.kind == Kind::Flat) {
                m.put(d, x, y, tri.flat, false, 0);
                continue;
            }
            if (gouraud) {
                const uint16_t c =
                    uint16_t(chan(L.r, R.r) | (chan(L.g, R.g) << 5) | (chan(L.b, R.b) << 10));
                m.put(d, x, y, c, false, 0);
                continue;
            }
            float u = L.u + s * (R.u - L.u), vv = L.v + s * (R.v - L.v);
            // u and v were interpolated as products with q, which is linear on the screen, and
            // dividing by the interpolated q gives the texture coordinate back. The small
            // threshold keeps a vanishing q out of the divisor.
            if (tri.persp) {
                const float q = L.q + s * (R.q - L.q);
                if (q > 1e-12f) u /= q, vv /= q;
            }
            uint16_t t;
            if (tri.filtered) {
                // Moves the sample from the pixel's corner to just short of its centre, measured
                // in texels: 0.484375 at scale 1 and 0.234375 at scale 2. A whole coordinate at
                // scale 1 then has fraction 124 of 256, a distance of 4, and stays almost the pure
                // texel.
                const float off = 0.5f / float(d.s) - 0.015625f;
                t = m.bilinear(tri.page, tri.cx, tri.cy, u + off, vv + off);
            } else {
                // The rasteriser keeps coordinates that single precision lands
                // a hair below a whole texel on that texel.
                u += 1.0f / 4096.0f, vv += 1.0f / 4096.0f;
                t = m.texel(int(u), int(vv), tri.page, tri.cx, tri.cy);
            }
            if (t == 0) continue;
            uint16_t c;
            // Bit 15 is removed from the colour here because put receives the texel separately and
            // reads both the blend choice and the mask bit from it.
            if (tri.raw) {
                c = t & 0x7FFF;
            } else if (shaded_tex) {
                c = Model::modulate(t, chan(L.r, R.r), chan(L.g, R.g), chan(L.b, R.b));
            } else {
                c = Model::modulate(t, m.mr, m.mg, m.mb);
            }
            m.put(d, x, y, c, true, t);
        }
    }
    (void)textured;
}

// The sign gives the winding, and 0 means that the three points lie on a line. The triangle test
// uses it to leave textured triangles without area out of the model.
int64_t doubled_area(const RefVertex v[3]) {
    return int64_t(v[1].x - v[0].x) * (v[2].y - v[0].y) -
           int64_t(v[2].x - v[0].x) * (v[1].y - v[0].y);
}

// Scales a position with 16 fraction bits and rounds to the nearest whole pixel, halves away from
// zero. Position 1.25 at scale 2 is 2.5 and gives 3, and -1.25 gives -3. The product is 64 bits
// wide because scale times position can pass the int range.
int round_precise(int s, int p16) {
    const int64_t v = int64_t(s) * p16;
    return v >= 0 ? int((v + 0x8000) >> 16) : -int((0x8000 - v) >> 16);
}

// A configuration of the destinations every case runs in.
struct Config {
    const char* name;
    int scale;
    bool wide;
    bool interlaced;
    // In this mode the model ignores precise positions and perspective weights, although the tests
    // still hand them to the rasteriser.
    bool faithful;
    bool filter;  // requested: faithful mode keeps it off
};

// Shared fixture for the tests below: it holds the model, its three destinations and the random
// source. The usual cycle is setup, random_state, one primitive drawn by both sides, then
// expect_same. A mismatch ends the test, since the buffers carry over from one primitive to the
// next.
class SwReference : public GpuTest {
protected:
    // The rasteriser keeps its state in globals, so whatever a test may have changed goes back to
    // its default before the base class cleans up. Tests also call this themselves, followed by
    // SetUp, to move between configurations.
    void TearDown() override {
        sw_set_faithful_authority(0);
        sw_set_texture_filter(0);
        sw_wide_set_view(0, 0, 0, 0);
        sw_wide_configure(0, 0);
        sw_set_semi_transparency(0, 0);
        sw_set_mask_bits(0, 0);
        sw_set_texture_window(0);
        sw_set_color_modulation(128, 128, 128, 0);
        GpuTest::TearDown();
    }

    // A fixed seed makes a failure repeatable with the same standard library. All cases draw from
    // this one sequence, so adding or removing a random call changes the cases that follow it.
    // Calling TearDown and SetUp inside a test does not restart it.
    std::mt19937 rng{20261218};
    int rnd(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); }
    bool chance(int percent) { return rnd(0, 99) < percent; }

    // Random pixels with many transparent (0) and black-with-mask (0x8000) ones.
    void scramble(uint16_t* p, size_t n) {
        // About one pixel in twenty is 0 and another one in twenty is 0x8000. Purely random words
        // would almost never hit either value, leaving the transparency rules nearly untested.
        for (size_t i = 0; i < n; ++i) {
            const int k = rnd(0, 19);
            p[i] = k == 0 ? 0 : (k == 1 ? 0x8000 : uint16_t(rnd(0, 0xFFFF)));
        }
    }

    Model m;
    Dest native, hr, wide;  // the model's VRAM is native.px
    // Added to a native x to get its column in the wide surface, before scaling. setup computes
    // view shift plus margin minus key: 5 + 40 - 64 = -19 at scale 1, and -6 + 40 - 0 = 34
    // otherwise.
    int wide_shift = 0;
    // The wide surface: frame buffer key, view shift and paddings. At scale 1
    // it belongs to a frame buffer at x 64 and the view has no padding.
    int wide_key = 0, view_shift = -6, pad_left = 12, pad_right = 20;

    void setup(const Config& c) {
        // The scale comes first: setting it drops the wide surfaces and replaces the scaled
        // buffer, so a target chosen earlier would be lost.
        gr_set_scale(c.scale);
        ASSERT_EQ(sw_renderer_scale(), c.scale);
        if (c.interlaced) {
            gp1(0x08000000u | 0x04u | 0x20u);  // 480 lines, interlaced
            gp0({0xE1000000u});                 // drawing to the shown field off
        }
        // Read after the display commands above, since they decide whether a row parity is
        // skipped. The same value goes into all the model's destinations.
        const int skip = gpu_raster_skipped_row();
        ASSERT_EQ(skip >= 0, c.interlaced);
        native = Dest{};
        // The random picture goes into the real buffer and is then copied, so both sides start
        // from identical pixels. The scaled and wide buffers get pictures of their own, so a pixel
        // copied wrongly between buffers shows up.
        scramble(sw::g.vram, 1024 * 512);
        native.px.assign(sw::g.vram, sw::g.vram + 1024 * 512);
        m.vram = &native.px;
        native.w = 1024, native.h = 512, native.s = 1, native.skip = skip;
        // At scale 1 hr stays empty with s equal to 1, which lets later code use hr.s without a
        // special case.
        hr = Dest{};
        if (c.scale > 1) {
            const int s = c.scale;
            scramble(sw::g.hr, size_t(1024) * s * 512 * s);
            hr.px.assign(sw::g.hr, sw::g.hr + size_t(1024) * s * 512 * s);
            hr.w = 1024 * s, hr.h = 512 * s, hr.s = s, hr.skip = skip;
        }
        wide = Dest{};
        if (c.wide) {
            // A 400-pixel surface for the frame buffer at x 0 with 40-pixel
            // margins, the view shifted and padded.
            const int s = c.scale;
            sw_wide_configure(400, 40);
            wide_key = s == 1 ? 64 : 0, view_shift = s == 1 ? 5 : -6;
            pad_left = s == 1 ? 0 : 12, pad_right = s == 1 ? 0 : 20;
            sw_wide_set_view(1, view_shift, pad_left, pad_right);
            uint16_t* surf = sw_wide_set_target(wide_key);
            ASSERT_NE(surf, nullptr);
            scramble(surf, size_t(400) * s * 512 * s);
            wide.px.assign(surf, surf + size_t(400) * s * 512 * s);
            wide.w = 400 * s, wide.h = 512 * s, wide.s = s, wide.skip = skip;
            wide_shift = view_shift + 40 - wide_key;
        }
        sw_set_faithful_authority(c.faithful ? 1 : 0);
        sw_set_texture_filter(c.filter ? 1 : 0);
        // Faithful mode overrides the request, and the model has to follow the effective setting
        // to choose between texel and bilinear.
        filtered = c.filter && !c.faithful;
        EXPECT_EQ(sw_texture_filter(), filtered ? 1 : 0);
    }
    bool filtered = false;

    // Random draw state, set in the rasteriser and in the model.
    void random_state() {
        // The limits straddle the range of the random vertices, so many primitives are cut at each
        // side. Negative values also put the clamp to VRAM to use.
        int x1 = rnd(-5, 30), y1 = rnd(-5, 20), x2 = rnd(90, 135), y2 = rnd(60, 95);
        if (chance(10)) x1 = -40, y1 = -40, x2 = 2000, y2 = 900;  // clamped to VRAM
        sw_set_draw_area(x1, y1, x2, y2);
        const int cx1 = std::clamp(x1, 0, 1023), cy1 = std::clamp(y1, 0, 511);
        const int cx2 = std::clamp(x2, 0, 1023), cy2 = std::clamp(y2, 0, 511);
        native.cx1 = cx1, native.cy1 = cy1, native.cx2 = cx2, native.cy2 = cy2;
        const int s = hr.s;
        // The draw area includes its last column and row, so a scaled one must cover the whole
        // block of that last pixel: at scale 3, native column 100 ends at 302.
        hr.cx1 = s * cx1, hr.cy1 = s * cy1, hr.cx2 = s * cx2 + s - 1, hr.cy2 = s * cy2 + s - 1;
        const int ws = wide.s;
        // Horizontally the wide surface is limited by its paddings and not by the draw area, while
        // rows follow the draw area. With paddings 12 and 20 at scale 2, columns 24 to 759 are
        // open.
        wide.cx1 = ws * pad_left, wide.cy1 = ws * cy1, wide.cx2 = ws * (400 - pad_right) - 1;
        wide.cy2 = ws * cy2 + ws - 1;
        m.semi = chance(40), m.mode = rnd(0, 3);
        // The mode is in the low two bits. The bits above it are random noise that the model
        // leaves out, so the rasteriser has to ignore them too.
        sw_set_semi_transparency(m.semi, uint32_t(m.mode | (rnd(0, 7) << 2)));
        m.mset = chance(25), m.mcheck = chance(25);
        sw_set_mask_bits(m.mset, m.mcheck);
        uint32_t win = 0;
        if (chance(30)) win = uint32_t(rnd(0, 0xFFFFF));
        // Four 5-bit fields make up the window, decoded below into the model. Bits 20 to 23 are
        // noise that must have no effect.
        sw_set_texture_window(win | (uint32_t(rnd(0, 15)) << 20));
        m.twmx = win & 31, m.twmy = (win >> 5) & 31, m.twox = (win >> 10) & 31,
        m.twoy = (win >> 15) & 31;
        int r = 128, g = 128, b = 128;
        if (chance(70)) r = rnd(0, 255), g = rnd(0, 255), b = rnd(0, 255);
        if (chance(15)) (rnd(0, 2) == 0 ? r : rnd(0, 1) ? g : b) = rnd(0, 255);  // one channel off neutral
        m.raw = chance(20);
        sw_set_color_modulation(r, g, b, m.raw);
        // The rasteriser takes 8-bit factors and the model 5-bit ones, so 128 to 135 all become
        // the neutral 16.
        m.mr = r >> 3, m.mg = g >> 3, m.mb = b >> 3;
    }

    // Compares the rasteriser's buffers with the model's; names the first
    // pixel that differs.
    void expect_same(const std::string& what) {
        // The quick memcmp settles the normal case. The search for the first differing pixel
        // starts just after it has reported a difference, so the loop is sure to stop inside the
        // buffer.
        auto check = [&](const char* name, const uint16_t* got, const Dest& d) {
            if (d.px.empty()) return;
            if (std::memcmp(got, d.px.data(), d.px.size() * 2) == 0) return;
            size_t i = 0;
            while (got[i] == d.px[i]) ++i;
            ADD_FAILURE() << what << ": " << name << " pixel (" << i % d.w << ", " << i / d.w
                          << ") is " << std::hex << got[i] << ", the model has " << d.px[i];
        };
        check("vram", sw::g.vram, native);
        if (!hr.px.empty()) {
            ASSERT_NE(sw::g.hr, nullptr);
            check("internal resolution", sw::g.hr, hr);
        }
        if (!wide.px.empty()) {
            ASSERT_NE(sw::g.wide_cur, nullptr);
            check("wide", sw::g.wide_cur, wide);
        }
    }
};

// Each triangle and rectangle test runs through all of these. The faithful entry also requests the
// filter, so it checks that faithful mode overrules it.
const Config kConfigs[] = {
    {"native", 1, false, false, false, false},
    {"scale 2 with a wide surface", 2, true, false, false, false},
    {"scale 3, interlaced", 3, false, true, false, false},
    {"scale 2, wide, faithful", 2, true, false, true, true},
    {"filtered", 1, false, false, false, true},
    {"filtered, scale 2 with a wide surface", 2, true, false, false, true},
    {"a wide surface at scale 1, interlaced", 1, true, true, false, false},
};

TEST_F(SwReference, TrianglesMatchThePixelRules) {
    for (const Config& c : kConfigs) {
        SCOPED_TRACE(c.name);
        setup(c);
        // The triangles pile up on the same VRAM without a reset, so later ones blend with, and
        // are masked by, what earlier ones left.
        for (int n = 0; n < 160; ++n) {
            random_state();
            Tri tri{};
            tri.kind = Kind(n % 4);
            for (RefVertex& v : tri.v) {
                v = RefVertex{rnd(-20, 140), rnd(-20, 100), 0, 0, 0, 0, 0, 1};
            }
            if (chance(10)) tri.v[1].y = tri.v[0].y;  // a flat top or bottom
            if (chance(5)) tri.v[2] = tri.v[1];        // no area
            if (chance(5)) {                           // no area, three points on a line
                // Places the third vertex as far beyond the second as the second is from the
                // first, which keeps the three exactly on a line in whole numbers.
                tri.v[2].x = 2 * tri.v[1].x - tri.v[0].x;
                tri.v[2].y = 2 * tri.v[1].y - tri.v[0].y;
            }
            uint32_t col24[3];
            for (int k = 0; k < 3; ++k) {
                col24[k] = uint32_t(rnd(0, 0xFFFFFF));
                const uint16_t c15 = uint16_t(rnd(0, 0x7FFF));
                // The plain shaded call takes 15-bit colours, the textured one 24-bit colours. The
                // model holds 0 to 31 in both cases, taken from the top five bits of each byte for
                // the 24-bit form: shifts 3, 11 and 19.
                if (tri.kind == Kind::Gouraud) {
                    tri.v[k].r = float(c15 & 31), tri.v[k].g = float((c15 >> 5) & 31),
                    tri.v[k].b = float((c15 >> 10) & 31);
                    col24[k] = c15;
                } else {
                    tri.v[k].r = float((col24[k] >> 3) & 31);
                    tri.v[k].g = float((col24[k] >> 11) & 31);
                    tri.v[k].b = float((col24[k] >> 19) & 31);
                }
                tri.v[k].u = float(rnd(0, 255)), tri.v[k].v = float(rnd(0, 255));
            }
            if (chance(15)) {
                // A sprite-like mapping: texture axes along the screen axes,
                // where the filter's range drops the exclusive ends.
                const int w = rnd(-40, 40), h = rnd(-40, 40);
                tri.v[1].x = tri.v[0].x + w, tri.v[1].y = tri.v[0].y;
                tri.v[2].x = tri.v[0].x, tri.v[2].y = tri.v[0].y + h;
                tri.v[1].u = tri.v[0].u + float(w), tri.v[1].v = tri.v[0].v;
                tri.v[2].u = tri.v[0].u, tri.v[2].v = tri.v[0].v + float(h);
                if (chance(50)) {  // the corner vertex elsewhere (positions and texture coordinates only)
                    const RefVertex was[3] = {tri.v[0], tri.v[1], tri.v[2]};
                    // Turning the vertices by one or two places keeps the winding and moves the
                    // right-angled corner to another index. The filter's limits must not depend on
                    // which vertex is listed first.
                    const int by = rnd(1, 2);
                    for (int k = 0; k < 3; ++k) {
                        const RefVertex& from = was[(k + by) % 3];
                        tri.v[k].x = from.x, tri.v[k].y = from.y, tri.v[k].u = from.u, tri.v[k].v = from.v;
                    }
                }
            }
            tri.flat = uint16_t(rnd(0, 0xFFFF));
            // Pages right of x 256 and palettes below row 300: never under
            // the triangles, so the order of reads and writes cannot matter.
            tri.page = rnd(4, 15) | (rnd(0, 1) << 4) | (rnd(0, 3) << 5) | (rnd(0, 3) << 7);
            tri.cx = 16 * rnd(0, 63), tri.cy = rnd(300, 511);
            if (chance(20)) {
                // A palette on the triangle's own rows: pixels drawn early
                // change the palette entries later pixels read.
                const int lo = std::min({tri.v[0].y, tri.v[1].y, tri.v[2].y});
                const int hi = std::max({tri.v[0].y, tri.v[1].y, tri.v[2].y});
                // Vertices may lie above VRAM, so the row is clamped before it is used as a
                // palette row.
                tri.cx = 16 * rnd(0, 6), tri.cy = std::clamp(rnd(lo, hi), 0, 511);
                if (chance(50)) {
                    // A flat top drawn over the palette, left to right.
                    const int top = rnd(0, 60);
                    tri.v[0].x = rnd(-5, 5), tri.v[0].y = top;
                    tri.v[1].x = rnd(60, 120), tri.v[1].y = top;
                    tri.v[2].y = top + rnd(1, 30);
                    tri.cx = 16 * rnd(0, 2), tri.cy = top;
                }
            }
            if (tri.kind == Kind::Textured && n % 16 == 6) {
                // A thin, wide 4-bit triangle whose apex (any vertex) is alone on its top or
                // bottom row, its palette on a row between, drawn over inside the draw area.
                const int top = rnd(20, 55), apex = rnd(0, 2);
                const bool apex_top = chance(50);
                // Either way the triangle fills the three rows from top to top + 2. The palette
                // chosen below is on top + 2 or top + 1, so rows drawn before it still read the
                // old entries, and later pixels can read changed ones.
                const int base_y = apex_top ? top + 3 : top;
                tri.v[apex].x = rnd(40, 80), tri.v[apex].y = apex_top ? top : top + 3;
                tri.v[(apex + 1) % 3].x = rnd(-320, -280), tri.v[(apex + 1) % 3].y = base_y;
                tri.v[(apex + 2) % 3].x = rnd(380, 420), tri.v[(apex + 2) % 3].y = base_y;
                // Clears the two depth bits, which selects the 4-bit format.
                tri.page &= ~(3 << 7);
                tri.cx = 16 * rnd(2, 4), tri.cy = apex_top ? top + 2 : top + 1;
            }
            const bool tall = tri.kind == Kind::Flat && n < 24;
            if (tall) {
                // Edges 511 rows tall whose x steps k/7 a row: every seventh row falls on a
                // whole x, where a slope off by more than a unit (scaled over 1500 rows)
                // would cross into the next column.
                const int k = (const int[]){1, 2, 3, -1, -2, -3}[n / 4];
                tri.v[0].x = 300, tri.v[0].y = 0;
                // 511 is 7 * 73, so 73 * k columns over 511 rows is exactly k / 7 of a column a
                // row.
                tri.v[1].x = 300 + 73 * k, tri.v[1].y = 511;
                tri.v[2].x = 306 + 73 * k, tri.v[2].y = 511;
                // Replaces the random draw area, which would cut off most of the rows. The model's
                // clip rectangles must be changed with it; the wide one keeps its horizontal
                // limits, as these come from the paddings.
                sw_set_draw_area(0, 0, 1023, 511);
                native.cx1 = 0, native.cy1 = 0, native.cx2 = 1023, native.cy2 = 511;
                hr.cx1 = 0, hr.cy1 = 0, hr.cx2 = hr.s * 1024 - 1, hr.cy2 = hr.s * 512 - 1;
                wide.cy1 = 0, wide.cy2 = wide.s * 512 - 1;
            }
            if (!tall && (n % 20 == 16 || n % 20 == 17)) {
                // Untextured triangles crossing the bottom of VRAM, drawn to its last row.
                for (RefVertex& v : tri.v) v.y += 450;
                sw_set_draw_area(0, 0, 1023, 511);
                native.cx1 = 0, native.cy1 = 0, native.cx2 = 1023, native.cy2 = 511;
                hr.cx1 = 0, hr.cy1 = 0, hr.cx2 = hr.s * 1024 - 1, hr.cy2 = hr.s * 512 - 1;
                wide.cy1 = 0, wide.cy2 = wide.s * 512 - 1;
            }
            // The plain textured call takes raw from the modulation state, while the shaded
            // textured call has an argument for it. So the first must agree with m.raw and the
            // second can be random.
            tri.raw = tri.kind == Kind::Textured ? m.raw : chance(30);
            const bool textured = tri.kind == Kind::Textured || tri.kind == Kind::ShadedTextured;
            // Precise positions for the scaled targets, perspective weights.
            int p16[3][2] = {};
            // Tall triangles are left out because shifted vertices would spoil their exact k / 7
            // slopes.
            const bool precise = chance(30) && !tall;
            for (int k = 0; k < 3; ++k) {
                // A whole position with 16 fraction bits, moved by up to about three quarters of a
                // pixel, so the scaled vertices often round to a place other than the plain
                // multiple.
                p16[k][0] = tri.v[k].x * 65536 + rnd(-50000, 50000);
                p16[k][1] = tri.v[k].y * 65536 + rnd(-50000, 50000);
            }
            // Set before the draw call, which uses it up. The flag is passed for each triangle, so
            // 0 also states that no precise positions apply.
            sw_set_precise_triangle(precise, p16[0][0], p16[0][1], p16[1][0], p16[1][1],
                                    p16[2][0], p16[2][1]);
            float q[3] = {1, 1, 1};
            const bool persp_on = textured && chance(40);
            for (float& w : q) w = float(rnd(200, 1000)) / 1000.0f;
            if (persp_on && chance(25)) q[rnd(0, 2)] = float(rnd(-2, 0)) / 4.0f;  // unusable
            const int counted = sw_perspective_triangle_count();
            sw_set_perspective_triangle(persp_on, q[0], q[1], q[2]);
            // One weight that is zero or negative makes all three unusable, and the triangle falls
            // back to plain interpolation. The counter must move for usable weights alone, in
            // faithful mode too, where the weights are then ignored.
            const bool usable = persp_on && q[0] > 0 && q[1] > 0 && q[2] > 0;
            EXPECT_EQ(sw_perspective_triangle_count(), counted + (usable ? 1 : 0));
            tri.persp = usable && !c.faithful;
            tri.filtered = filtered;
            const bool use_precise = precise && !c.faithful;

            const RefVertex* in = tri.v;
            const auto& v = tri.v;
            switch (tri.kind) {
                case Kind::Flat:
                    sw_draw_flat_triangle(v[0].x, v[0].y, v[1].x, v[1].y, v[2].x, v[2].y,
                                          tri.flat);
                    break;
                case Kind::Gouraud:
                    sw_draw_gouraud_triangle(v[0].x, v[0].y, uint16_t(col24[0]), v[1].x, v[1].y,
                                             uint16_t(col24[1]), v[2].x, v[2].y,
                                             uint16_t(col24[2]));
                    break;
                case Kind::Textured:
                    sw_draw_textured_triangle(v[0].x, v[0].y, int(v[0].u), int(v[0].v), v[1].x,
                                              v[1].y, int(v[1].u), int(v[1].v), v[2].x, v[2].y,
                                              int(v[2].u), int(v[2].v), tri.cx, tri.cy, tri.page);
                    break;
                case Kind::ShadedTextured:
                    sw_draw_shaded_textured_triangle(
                        v[0].x, v[0].y, int(v[0].u), int(v[0].v), col24[0], v[1].x, v[1].y,
                        int(v[1].u), int(v[1].v), col24[1], v[2].x, v[2].y, int(v[2].u),
                        int(v[2].v), col24[2], tri.cx, tri.cy, tri.page, tri.raw);
                    break;
            }
            // Precise and perspective data hold for one triangle. If either flag stayed set, the
            // next triangle would be drawn with positions or weights that belong to this one.
            EXPECT_EQ(sw::g.precise_valid, 0);
            EXPECT_EQ(sw::g.perspective_valid, 0);

            // The model: a textured triangle of no area draws nothing.
            if (textured && doubled_area(in) != 0 && filtered) {
                int xs[3], ys[3], us[3], vs[3];
                for (int k = 0; k < 3; ++k)
                    xs[k] = v[k].x, ys[k] = v[k].y, us[k] = int(v[k].u), vs[k] = int(v[k].v);
                const bool p = usable && !c.faithful;
                model_limit(*std::min_element(us, us + 3), *std::max_element(us, us + 3),
                            p ? 0 : model_direction(xs, ys, us), m.lim[0], m.lim[2]);
                model_limit(*std::min_element(vs, vs + 3), *std::max_element(vs, vs + 3),
                            p ? 0 : model_direction(xs, ys, vs), m.lim[1], m.lim[3]);
            }
            // Textured triangles without area are left out of the model, so the comparison demands
            // an unchanged picture. Untextured ones still go through the edge walk.
            if (!(textured && doubled_area(in) == 0)) {
                RefVertex wv[3];
                for (int k = 0; k < 3; ++k) {
                    wv[k] = tri.v[k];
                    if (tri.persp) {
                        // The products u * q and v * q are what can be interpolated linearly;
                        // model_triangle divides by q at each pixel.
                        wv[k].q = q[k];
                        wv[k].u *= q[k], wv[k].v *= q[k];
                    }
                }
                model_triangle(m, native, tri, wv);
                auto scaled = [&](Dest& d, int shift) {
                    RefVertex sv[3];
                    for (int k = 0; k < 3; ++k) {
                        sv[k] = wv[k];
                        // Precise positions are rounded at the target's own scale and the whole
                        // shift is added afterwards: 10.3 at scale 2 lands on 21, while the whole
                        // position 10 lands on 20. The native pass keeps whole positions even when
                        // precise ones are set.
                        sv[k].x = use_precise ? round_precise(d.s, p16[k][0]) + d.s * shift
                                              : d.s * (wv[k].x + shift);
                        sv[k].y = use_precise ? round_precise(d.s, p16[k][1]) : d.s * wv[k].y;
                    }
                    model_triangle(m, d, tri, sv);
                };
                if (!hr.px.empty()) scaled(hr, 0);
                if (!wide.px.empty()) scaled(wide, wide_shift);
            }
            expect_same("triangle " + std::to_string(n));
            // After one mismatch the two pictures differ for good, so later comparisons would just
            // repeat the failure.
            if (HasFailure()) return;
        }
        TearDown();
        SetUp();
    }
}

// Single pixels and blocks in and out, at scale 1 and 3: each block's pixels
// go to (x + i) & 1023, (y + k) & 511 and their scaled blocks; reads return
// them in the same order; empty sizes, a missing buffer and unbound VRAM do
// nothing.
TEST_F(SwReference, TransfersMatchTheBlockRules) {
    for (int scale : {1, 3}) {
        SCOPED_TRACE(scale);
        setup(Config{"transfers", scale, false, false, false, false});
        // Wraps at both edges of VRAM and repeats the value over the whole scaled block, which is
        // how a native write has to appear in the internal-resolution copy.
        auto model_write = [&](uint32_t x, uint32_t y, uint16_t value) {
            const int col = int(x & 1023), row = int(y & 511);
            native.at(col, row) = value;
            for (int r = 0; r < hr.s && !hr.px.empty(); ++r)
                for (int c = 0; c < hr.s; ++c) hr.at(col * hr.s + c, row * hr.s + r) = value;
        };
        struct Block {
            uint32_t x, y;
            int w, h;
        };
        // The first five surround the whole-VRAM transfer: exact, moved by one column or row, and
        // one column or row short. Then come wrapping, empty and negative sizes; the block at
        // 2047, 1023 begins on the last pixel and spills over to column 0 and row 0.
        std::vector<Block> blocks = {
            {0, 0, 1024, 512},   {1, 0, 1024, 512},    {0, 1, 1024, 512}, {0, 0, 1023, 512},
            {0, 0, 1024, 511},   {1000, 500, 40, 20},  {5, 7, 0, 4},      {5, 7, 4, 0},
            {5, 7, -2, 3},       {5, 7, 3, -1},        {2047, 1023, 2, 2}, {1023, 3, 1, 1},
            {0, 0, 1024, 1},     {900, 0, 124, 512},
        };
        for (int n = 0; n < 40; ++n)
            blocks.push_back({uint32_t(rnd(0, 2100)), uint32_t(rnd(0, 1100)), rnd(1, 90), rnd(1, 60)});
        for (size_t b = 0; b < blocks.size(); ++b) {
            const Block& k = blocks[b];
            // One element more than the block needs, so an empty or negative size still has a
            // valid pointer to pass and the call is judged by its size alone.
            std::vector<uint16_t> src(size_t(std::max(k.w, 0)) * std::max(k.h, 0) + 1);
            scramble(src.data(), src.size());
            sw_vram_transfer_in(k.x, k.y, k.w, k.h, src.data());
            for (int r = 0; r < k.h; ++r)
                for (int i = 0; i < k.w; ++i) model_write(k.x + i, k.y + r, src[size_t(r) * k.w + i]);
            expect_same("transfer in " + std::to_string(b));
            // Filled with a marker that must survive beyond the block's end, and throughout when
            // the size is empty.
            std::vector<uint16_t> out(src.size() + 8, 0x1234), want(out);
            sw_vram_transfer_out(k.x, k.y, k.w, k.h, out.data());
            for (int r = 0; r < k.h; ++r)
                for (int i = 0; i < k.w; ++i)
                    want[size_t(r) * k.w + i] = native.at(int((k.x + i) & 1023), int((k.y + r) & 511));
            EXPECT_EQ(out, want) << "transfer out " << b;
            if (HasFailure()) return;
        }
        for (int n = 0; n < 200; ++n) {
            const uint32_t x = uint32_t(rnd(0, 4000)), y = uint32_t(rnd(0, 4000));
            const uint16_t value = uint16_t(rnd(0, 0xFFFF));
            sw_vram_write(x, y, value);
            model_write(x, y, value);
            // Adding whole multiples of 1024 and 512 must reach the same pixel, which checks the
            // wrap on reading as well as on writing.
            EXPECT_EQ(sw_vram_read(x + 1024 * rnd(0, 3), y + 512 * rnd(0, 3)), value);
        }
        expect_same("single pixels");
        // Nothing to copy from or to, or no VRAM: nothing happens.
        uint16_t word = 0x4321;
        sw_vram_transfer_in(0, 0, 1, 1, nullptr);
        sw_vram_transfer_out(0, 0, 1, 1, nullptr);
        uint16_t* bound = sw::g.vram;
        sw_renderer_rebind_vram(nullptr);
        sw_vram_transfer_in(0, 0, 1, 1, &word);
        // A whole-VRAM size is given a single word as its buffer, so with VRAM unbound the call
        // has to return before it touches that memory.
        sw_vram_transfer_in(0, 0, 1024, 512, &word);
        sw_vram_transfer_out(0, 0, 1, 1, &word);
        sw_vram_transfer_out(0, 0, 1024, 512, &word);
        // Bound again before the comparison, which reads sw::g.vram.
        sw_renderer_rebind_vram(bound);
        EXPECT_EQ(word, 0x4321);
        expect_same("no source, no VRAM");
        TearDown();
        SetUp();
    }
}

// Rectangles, sprites (one texel per pixel block, or a texture span stretched
// over the rectangle), lines, fills and copies in every configuration.
TEST_F(SwReference, RectanglesLinesFillsAndCopiesMatchTheirRules) {
    for (const Config& c : kConfigs) {
        SCOPED_TRACE(c.name);
        setup(c);
        // Native comes first in the list, and texels are read from it. The random pages and
        // palettes lie away from the drawn area, so the order of the targets does not show in the
        // texture.
        std::vector<Dest*> targets = {&native};
        if (!hr.px.empty()) targets.push_back(&hr);
        if (!wide.px.empty()) targets.push_back(&wide);
        // Where a native rectangle lands in a target: scaled, and shifted into
        // the wide surface; a one-colour rectangle over the whole native
        // display width spans the whole wide surface.
        auto place = [&](const Dest* d, int x, int y, int w, int h, bool widen, int& X, int& Y,
                         int& W, int& H) {
            const int s = d->s;
            X = s * x, Y = s * y, W = s * w, H = s * h;
            if (d != &wide) return;
            // The test looks at where the rectangle starts and ends, not at its width: with key 0,
            // x -10 and w 330 reaches column 320 and spans the surface, while x -10 and w 320
            // stops at 310 and is placed normally.
            if (widen && x <= wide_key && x + w - wide_key >= 400 - 2 * 40) {
                X = 0, W = s * 400;
            } else {
                X = s * (x + wide_shift);
            }
        };
        for (int n = 0; n < 210; ++n) {
            random_state();
            // 210 rounds give each of the seven kinds 30 turns per configuration.
            const int kind = n % 7;
            int x = rnd(-20, 140);
            const int y = rnd(-20, 100);
            int w = rnd(-2, 70), h = rnd(-2, 50);
            if (chance(5)) w = 300;  // wider than a texture page
            if (chance(8)) {
                // About the whole native display width of the wide surface.
                const int key = wide.px.empty() ? 0 : wide_key;
                // Start and end fall just on, inside or outside the two limits that place tests,
                // so both outcomes occur close to the boundary.
                x = rnd(key - 20, key + 1);
                w = key + 320 - x + (chance(50) ? rnd(-1, 1) : -rnd(2, 100));
            }
            if (kind == 2 && chance(25)) (chance(50) ? w : h) = 1;  // one column or one row stretched
            const uint16_t color = uint16_t(rnd(0, 0xFFFF));
            const int page = rnd(4, 15) | (rnd(0, 1) << 4) | (rnd(0, 3) << 5) | (rnd(0, 3) << 7);
            const int cx = 16 * rnd(0, 63), cy = rnd(300, 511);
            const int u = rnd(0, 255), v = rnd(0, 255);
            const int ub = rnd(0, 255), vb = rnd(0, 255);
            const int lx = rnd(-30, 150), ly = rnd(-30, 110);
            uint16_t c1 = uint16_t(rnd(0, 0x7FFF));
            auto sprite = [&](Dest* d, bool stretched) {
                int X, Y, W, H;
                place(d, x, y, w, h, false, X, Y, W, H);
                if (filtered) {
                    // The span's end is exclusive in both forms: given by the caller when
                    // stretched, otherwise the start plus the size. At native size each texel step
                    // matches one native pixel.
                    const int u1 = stretched ? ub : u + w, v1 = stretched ? vb : v + h;
                    model_limit(std::min(u, u1), std::max(u, u1), u1 - u, m.lim[0], m.lim[2]);
                    model_limit(std::min(v, v1), std::max(v, v1), v1 - v, m.lim[1], m.lim[3]);
                }
                const float off = 0.5f / float(d->s) - 0.015625f;
                // The sample position for the filter: the span divided evenly over n pixels, or
                // one texel per native pixel, in both cases moved by the same offset as in
                // model_triangle.
                auto coord = [&](int j, int start, int end, int n) {
                    return stretched ? float(j) * float(end - start) / float(n) + float(start) + off
                                     : float(j) / float(d->s) + float(start) + off;
                };
                for (int i = 0; i < H; ++i) {
                    for (int j = 0; j < W; ++j) {
                        // Stretching multiplies before dividing, in 64 bits, and truncates towards
                        // the start: from 10 down to 5 over 10 pixels, pixel 1 still shows texel
                        // 10 and pixel 2 shows 9. Unstretched, each texel repeats over s pixels.
                        const int tu = stretched ? int(u + int64_t(j) * (ub - u) / W) : u + j / d->s;
                        const int tv = stretched ? int(v + int64_t(i) * (vb - v) / H) : v + i / d->s;
                        const uint16_t t = filtered ? m.bilinear(page, cx, cy, coord(j, u, ub, W), coord(i, v, vb, H))
                                                    : m.texel(tu, tv, page, cx, cy);
                        const uint16_t col = m.raw ? uint16_t(t & 0x7FFF) : Model::modulate(t, m.mr, m.mg, m.mb);
                        m.put(*d, X + j, Y + i, col, true, t);
                    }
                }
            };
            auto line = [&](uint16_t c0, bool shaded) {
                const int dx = std::abs(lx - x), dy = std::abs(ly - y);
                // Never 0, so the shading of a line that is a single point does not divide by
                // zero.
                const int steps = std::max({dx, dy, 1});
                int px = x, py = y, err = dx - dy;
                for (int k = 0;; ++k) {
                    uint16_t col = c0;
                    if (shaded) {
                        col = 0;
                        for (int sh = 0; sh <= 10; sh += 5) {
                            const int a = (c0 >> sh) & 31, b = (c1 >> sh) & 31;
                            // Each channel is computed from both end colours and the step number,
                            // not from the previous pixel, so rounding does not build up. From 0
                            // to 31 in 10 steps, step 5 gives 15.
                            col = uint16_t(col | ((a + k * (b - a) / steps) << sh));
                        }
                    }
                    for (Dest* d : targets) {
                        const int base = d == &wide ? wide_shift : 0;
                        // One native line pixel becomes a full s by s block, so a scaled line
                        // keeps the native staircase and is not traced again at the finer
                        // resolution.
                        for (int r = 0; r < d->s; ++r)
                            for (int cc = 0; cc < d->s; ++cc)
                                m.put(*d, d->s * (px + base) + cc, d->s * py + r, col, false, 0);
                    }
                    // Checked after the pixel is drawn, so both end points belong to the line.
                    if (px == lx && py == ly) break;
                    // Both tests use the same saved value, so one step can move along x and y
                    // together, as a diagonal line needs.
                    const int e2 = 2 * err;
                    if (e2 >= -dy) err -= dy, px += lx > x ? 1 : -1;
                    if (e2 <= dx) err += dx, py += ly > y ? 1 : -1;
                }
            };
            switch (kind) {
                case 0: {
                    // Of the primitives here, the flat rectangle alone passes widen as true to
                    // place. Sprites keep their position even when they cover the whole display
                    // width.
                    sw_draw_flat_rect(x, y, w, h, color);
                    for (Dest* d : targets) {
                        int X, Y, W, H;
                        place(d, x, y, w, h, true, X, Y, W, H);
                        for (int i = 0; i < H; ++i)
                            for (int j = 0; j < W; ++j) m.put(*d, X + j, Y + i, color, false, 0);
                    }
                    break;
                }
                case 1:
                    sw_draw_textured_rect(x, y, w, h, u, v, cx, cy, page);
                    for (Dest* d : targets) sprite(d, false);
                    break;
                case 2:
                    sw_draw_textured_rect_scaled(x, y, w, h, u, v, ub, vb, cx, cy, page);
                    if (w >= 1 && h >= 1)
                        for (Dest* d : targets) sprite(d, true);
                    break;
                case 3:
                    sw_draw_line(x, y, lx, ly, color);
                    line(color, false);
                    break;
                case 4:
                    c1 = uint16_t(rnd(0, 0x7FFF));
                    sw_draw_shaded_line(x, y, uint16_t(color & 0x7FFF), lx, ly, c1);
                    // Shaded lines are drawn with bit 15 of the colours clear, so a written pixel
                    // has that bit set just when mask setting is on.
                    line(uint16_t(color & 0x7FFF), true);
                    break;
                case 5: {
                    // Anywhere in VRAM, wrapping at both edges; no clip, mask or blend.
                    const uint32_t fx = uint32_t(rnd(0, 2100)), fy = uint32_t(rnd(0, 1100));
                    // The model leaves the wide surface out, so the comparison also demands that a
                    // fill does not touch it. The colour is written as given, bit 15 included.
                    sw_fill_rect(fx, fy, w, h, color);
                    for (int k = 0; k < h; ++k) {
                        for (int i = 0; i < w; ++i) {
                            const int col = int((fx + i) & 1023), row = int((fy + k) & 511);
                            native.at(col, row) = color;
                            if (hr.px.empty()) continue;
                            for (int r = 0; r < hr.s; ++r)
                                for (int cc = 0; cc < hr.s; ++cc)
                                    hr.at(col * hr.s + cc, row * hr.s + r) = color;
                        }
                    }
                    break;
                }
                case 6: {
                    // Source and destination often overlapping, some wrapping.
                    const uint32_t sx = uint32_t(rnd(0, 1100)), sy = uint32_t(rnd(0, 560));
                    // Half of the copies move by at most three pixels, so source and destination
                    // overlap. A start of 0 minus 3 becomes a huge unsigned number, which the mask
                    // turns into column 1021.
                    const uint32_t dx = chance(50) ? sx + uint32_t(rnd(-3, 3)) : uint32_t(rnd(0, 1100));
                    const uint32_t dy = chance(50) ? sy + uint32_t(rnd(-3, 3)) : uint32_t(rnd(0, 560));
                    const int cw = chance(5) ? 1024 : std::max(w, 1), ch = std::max(h, 1);
                    sw_copy_rect(sx, sy, dx, dy, cw, ch);
                    const int s = hr.s;
                    for (int k = 0; k < ch; ++k) {
                        const int srow = int((sy + k) & 511), drow = int((dy + k) & 511);
                        // A row is read in full before any of it is written, so overlap within a
                        // row is harmless. Rows go from top to bottom one at a time: copying one
                        // row down reads rows that the copy itself has already changed.
                        std::vector<uint16_t> line_px(static_cast<size_t>(cw)), block(static_cast<size_t>(cw) * s * s);
                        for (int i = 0; i < cw; ++i) {
                            const int scol = int((sx + i) & 1023);
                            line_px[size_t(i)] = native.at(scol, srow);
                            for (int r = 0; r < s && !hr.px.empty(); ++r)
                                for (int cc = 0; cc < s; ++cc)
                                    block[(size_t(i) * s + r) * s + cc] = hr.at(scol * s + cc, srow * s + r);
                        }
                        for (int i = 0; i < cw; ++i) {
                            const int dcol = int((dx + i) & 1023);
                            uint16_t& p = native.at(dcol, drow);
                            // The native pixel decides for its whole scaled block. The block's own
                            // mask bits are not looked at, so the two copies stay in step.
                            if (m.mcheck && (p & 0x8000)) continue;
                            p = uint16_t(line_px[size_t(i)] | (m.mset ? 0x8000 : 0));
                            for (int r = 0; r < s && !hr.px.empty(); ++r)
                                for (int cc = 0; cc < s; ++cc)
                                    hr.at(dcol * s + cc, drow * s + r) =
                                        uint16_t(block[(size_t(i) * s + r) * s + cc] | (m.mset ? 0x8000 : 0));
                        }
                    }
                    break;
                }
            }
            expect_same("primitive " + std::to_string(n) + " of kind " + std::to_string(kind));
            if (HasFailure()) return;
        }
        TearDown();
        SetUp();
    }
}

// Initialisation sets every draw setting to its default over the new VRAM and
// leaves the scale, the wide surfaces and faithful mode alone; the scale is
// clamped to 1..4 and its buffer starts black.
TEST_F(SwReference, InitAndScaleSetTheirDefaults) {
    // Everything is first set to something other than its default, so a setting that
    // initialisation forgets would show up in the comparisons below.
    gr_set_scale(2);
    sw_wide_configure(400, 40);
    uint16_t* surf = sw_wide_set_target(0);
    ASSERT_NE(surf, nullptr);
    sw_set_faithful_authority(1);
    sw_set_draw_area(10, 20, 30, 40);
    sw_set_semi_transparency(1, 3);
    sw_set_mask_bits(1, 1);
    sw_set_texture_window(0xFFFFF);
    sw_set_color_modulation(40, 80, 120, 1);
    sw_set_texture_filter(1);
    uint16_t* const vram = sw::g.vram;
    // Static because a megabyte of pixels is too much for some stacks.
    static uint16_t other[1024 * 512];
    sw_renderer_init(other);
    EXPECT_EQ(sw::g.vram, other);
    int32_t a[4];
    sw_get_draw_area(&a[0], &a[1], &a[2], &a[3]);
    EXPECT_EQ(std::vector<int32_t>(a, a + 4), (std::vector<int32_t>{0, 0, 1023, 511}));
    const sw::State& g = sw::g;
    EXPECT_EQ(std::vector<int>({g.semi_trans_enabled, g.semi_trans_mode, g.mask_set_bit, g.mask_check_bit,
                                g.tw_mask_x, g.tw_mask_y, g.tw_off_x, g.tw_off_y, g.mod_r, g.mod_g, g.mod_b,
                                g.raw_texture, g.texture_filter}),
              (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 0, 16, 16, 16, 0, 0}));
    EXPECT_EQ(sw_set_faithful_authority(0), 0);  // nothing requested any more
    sw_set_faithful_authority(1);
    EXPECT_EQ(sw_renderer_scale(), 2);
    EXPECT_EQ(sw_faithful_authority(), 1);
    EXPECT_EQ(sw::g.wide_cur, surf);
    // The draw area is clamped into VRAM on each side.
    sw_set_draw_area(-40, -1, 2000, 900);
    sw_get_draw_area(&a[0], &a[1], &a[2], &a[3]);
    EXPECT_EQ(std::vector<int32_t>(a, a + 4), (std::vector<int32_t>{0, 0, 1023, 511}));
    // Each side is clamped on its own and the sides are not put in order, so a left edge beyond
    // the right one is stored as it is.
    sw_set_draw_area(1024, 512, -5, 7);
    sw_get_draw_area(&a[0], &a[1], &a[2], &a[3]);
    EXPECT_EQ(std::vector<int32_t>(a, a + 4), (std::vector<int32_t>{1023, 511, 0, 7}));
    // Null pointers are allowed for values the caller does not want.
    sw_get_draw_area(nullptr, nullptr, nullptr, nullptr);
    sw_renderer_rebind_vram(vram);
    EXPECT_EQ(sw::g.vram, vram);
    EXPECT_EQ(sw::g.clip_y2, 7);  // a rebind changes nothing else

    // The effective filter is the request outside faithful mode; switching
    // faithful mode on drops pending precise and perspective data, off keeps it.
    sw_set_faithful_authority(0);
    EXPECT_EQ(sw_set_texture_filter(0), 0);
    EXPECT_EQ(sw_texture_filter(), 0);
    // Both setters return the effective filter and not the request. That is why the same request
    // gives 1 here, 0 once faithful mode is on, and 1 again when it is switched off.
    EXPECT_EQ(sw_set_texture_filter(1), 1);
    EXPECT_EQ(sw_texture_filter(), 1);
    EXPECT_EQ(sw_set_faithful_authority(1), 0);
    EXPECT_EQ(sw_texture_filter(), 0);
    EXPECT_EQ(sw_set_faithful_authority(0), 1);
    EXPECT_EQ(sw_set_texture_filter(0), 0);
    EXPECT_EQ(sw_set_faithful_authority(0), 0);
    // Left pending on purpose with no triangle drawn, so the flags below show what the mode switch
    // alone does to them.
    sw_set_precise_triangle(1, 1, 2, 3, 4, 5, 6);
    sw_set_perspective_triangle(1, 0.5f, 0.5f, 0.5f);
    sw_set_faithful_authority(0);
    EXPECT_EQ(sw::g.precise_valid, 1);
    EXPECT_EQ(sw::g.perspective_valid, 1);
    sw_set_faithful_authority(1);
    EXPECT_EQ(sw::g.precise_valid, 0);
    EXPECT_EQ(sw::g.perspective_valid, 0);
    sw_set_faithful_authority(0);

    // 4 appears twice in a row, as the clamped 5 and as itself, so setting the scale already in
    // use must also give a black buffer and drop the wide surfaces.
    struct Case {
        int asked, scale;
    } const cases[] = {{5, 4}, {4, 4}, {3, 3}, {2, 2}, {1, 1}, {0, 1}, {-3, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(sw_renderer_set_scale(c.asked), c.scale) << c.asked;
        EXPECT_EQ(sw_renderer_scale(), c.scale) << c.asked;
        EXPECT_EQ(sw::g.hr_w, 1024 * c.scale) << c.asked;
        EXPECT_EQ(sw::g.hr_h, 512 * c.scale) << c.asked;
        EXPECT_EQ(sw::g.hr != nullptr, c.scale > 1) << c.asked;
        EXPECT_EQ(sw::g.wide_cur, nullptr) << c.asked;
        // All four cached wide surfaces must go with the old scale, since their size depends on
        // it. A base of -1 marks a free entry.
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(sw::g.wide_surf[i], nullptr);
            EXPECT_EQ(sw::g.wide_base[i], -1);
        }
        if (sw::g.hr) {
            const size_t n = size_t(sw::g.hr_w) * sw::g.hr_h;
            EXPECT_EQ(std::count(sw::g.hr, sw::g.hr + n, uint16_t(0)), std::ptrdiff_t(n)) << c.asked;
            sw::g.hr[n - 1] = 0x7FFF;  // the next buffer starts black again
        }
    }
}

// Scan-out: every pixel of a display rectangle (wrapping at both edges) of VRAM
// or of the internal-resolution copy expanded to 8-bit channels, rows a pitch
// apart; empty rectangles and a missing buffer write nothing.
TEST_F(SwReference, ScanOutExpandsEveryPixel) {
    // Five bits become eight by repeating the top three: 16 gives 132 and 31 gives exactly 255.
    // The lowest VRAM channel goes to bits 16 to 23, the highest to bits 0 to 7, and the top byte
    // is set to 255.
    auto expand = [](uint16_t p) {
        uint32_t out = 0xFF000000u;
        for (int k = 0; k < 3; ++k) {
            const uint32_t c = (p >> (5 * k)) & 31;
            out |= ((c << 3) | (c >> 2)) << (16 - 8 * k);
        }
        return out;
    };
    EXPECT_EQ(expand(0x7FFF), 0xFFFFFFFFu);
    EXPECT_EQ(expand(0x001F), 0xFFFF0000u);
    for (int scale : {1, 2, 3}) {
        SCOPED_TRACE(scale);
        setup(Config{"scan-out", scale, false, false, false, false});
        const Dest& src = scale > 1 ? hr : native;
        struct Rect {
            uint32_t x, y;
            int w, h;
        };
        std::vector<Rect> rects = {{1000, 500, 40, 20}, {0, 0, 1, 1}, {5, 5, 0, 3}, {5, 5, 3, 0}, {5, 5, -1, 2}, {5, 5, 2, -1}};
        for (int n = 0; n < 12; ++n) rects.push_back({uint32_t(rnd(0, 1023)), uint32_t(rnd(0, 511)), rnd(1, 50), rnd(1, 30)});
        for (const Rect& r : rects) {
            const int s = scale, ow = std::max(r.w, 0) * s, oh = std::max(r.h, 0) * s;
            const int pitch = ow + 3;  // pixels; the last three of each row stay untouched
            // The marker also fills the three spare pixels of each row and one after the end, so a
            // row written too long is noticed.
            std::vector<uint32_t> out(size_t(pitch) * std::max(oh, 1) + 1, 0x12345678u), want(out);
            for (int k = 0; k < oh; ++k)
                for (int i = 0; i < ow; ++i)
                    want[size_t(k) * pitch + i] = expand(
                        scale > 1 ? src.px[size_t((r.y * s + k) % (512 * s)) * src.w + (r.x * s + i) % (1024 * s)]
                                  : src.px[size_t((r.y + k) & 511) * 1024 + ((r.x + i) & 1023)]);
            // The pitch is passed in bytes, four to a pixel, while the return value counts the
            // pixels written: 0 for an empty rectangle.
            const int32_t got = sw_render_display_hires(out.data(), pitch * 4, r.x, r.y, r.w, r.h);
            EXPECT_EQ(got, ow * oh) << r.x << "," << r.y << " " << r.w << "x" << r.h;
            EXPECT_EQ(out, want) << r.x << "," << r.y << " " << r.w << "x" << r.h;
            if (scale == 1) continue;
            // The native read-out beside the scaled one.
            std::vector<uint32_t> plain(size_t(r.w > 0 ? r.w : 1) * (r.h > 0 ? r.h : 1) + 1, 0x12345678u), pwant(plain);
            for (int k = 0; k < r.h; ++k)
                for (int i = 0; i < r.w; ++i)
                    pwant[size_t(k) * r.w + i] = expand(native.px[size_t((r.y + k) & 511) * 1024 + ((r.x + i) & 1023)]);
            // The start is moved by a full VRAM width and height, which must not change the
            // result. The final factor makes the expected count 0 for empty or negative sizes.
            EXPECT_EQ(sw_render_display(plain.data(), r.w * 4, r.x + 1024, r.y + 512, r.w, r.h),
                      std::max(r.w, 0) * std::max(r.h, 0) * (r.w > 0 && r.h > 0));
            EXPECT_EQ(plain, pwant);
        }
        EXPECT_EQ(sw_render_display(nullptr, 4, 0, 0, 1, 1), 0);
        EXPECT_EQ(sw_render_display_hires(nullptr, 4, 0, 0, 1, 1), 0);
        if (HasFailure()) return;
        TearDown();
        SetUp();
    }
}

// Texel fetches of every depth through random windows, the filter limits of
// random triangles and rectangles, and bilinear samples inside them, against
// a model of the sampling rules.
TEST_F(SwReference, TextureSamplingFollowsTheRules) {
    // The filter stays off because this test calls the sampling functions directly instead of
    // drawing primitives.
    setup(Config{"sampling", 1, false, false, false, false});
    for (int n = 0; n < 400; ++n) {
        SCOPED_TRACE(n);
        random_state();
        // All nine page bits the model can see are random here, and the palette row goes up to
        // 1023, so it has to wrap at 512.
        const int page = rnd(0, 511), cx = 16 * rnd(0, 63), cy = rnd(0, 1023);
        for (int k = 0; k < 8; ++k) {
            const int u = rnd(0, 600), v = rnd(0, 600);
            ASSERT_EQ(texel_fetch(uint32_t(u), uint32_t(v), uint32_t(page), uint32_t(cx), uint32_t(cy)),
                      m.texel(u, v, page, cx, cy))
                << u << "," << v << " page " << page;
        }
        // Limits from a triangle (its area's sign and the gradients decide)
        // or from a rectangle's texture span.
        int x[3], y[3], us[3], vs[3];
        for (int k = 0; k < 3; ++k) x[k] = rnd(0, 40), y[k] = rnd(0, 40), us[k] = rnd(0, 300), vs[k] = rnd(0, 300);
        if (n % 3 == 0) {
            // A sprite-like mapping: three corners of a rectangle in any
            // order, u along x and v along y, either way round.
            const int ox = rnd(-30, 30), oy = rnd(-30, 30), w = rnd(1, 20), h = rnd(1, 20);
            const int su = rnd(0, 1) ? 1 : -1, sv = rnd(0, 1) ? 1 : -1, ub = rnd(20, 230), vb = rnd(20, 230);
            int corners[4] = {0, 1, 2, 3};
            std::shuffle(corners, corners + 4, rng);
            // The corner number holds the side in bit 0 and the top or bottom in bit 1. Three of
            // the four shuffled corners give all the right-angled triangles of the rectangle, in
            // both windings.
            for (int k = 0; k < 3; ++k) {
                x[k] = ox + (corners[k] & 1) * w, y[k] = oy + (corners[k] >> 1) * h;
                us[k] = ub + su * (x[k] - ox), vs[k] = vb + sv * (y[k] - oy);
            }
        }
        if (n % 7 == 1) {  // no area: three points on a line
            x[2] = 2 * x[1] - x[0], y[2] = 2 * y[1] - y[0];
        }
        const bool persp = n % 5 == 0;
        // The limit calculation reads the pending perspective flag, under which neither end is
        // dropped. The flag is cleared again below because no triangle is drawn here that would
        // use it up.
        sw_set_perspective_triangle(persp, 1.0f, 1.0f, 1.0f);
        if (n % 8 == 5) {
            // Spans of a whole page and one texel more, either way round: after the
            // exclusive end is dropped the ends are 256 or 257 apart, on one page or not.
            for (int* t : {us, vs}) {
                const int lo = rnd(0, 40), hi = lo + rnd(256, 258);
                t[0] = rnd(0, 1) ? lo : hi, t[1] = t[0] == lo ? hi : lo;
            }
        }
        if (n % 4 == 1) {
            sw::set_rect_uv_limits(us[0], us[1], vs[0], vs[1]);
            model_limit(std::min(us[0], us[1]), std::max(us[0], us[1]), us[1] - us[0], m.lim[0], m.lim[2]);
            model_limit(std::min(vs[0], vs[1]), std::max(vs[0], vs[1]), vs[1] - vs[0], m.lim[1], m.lim[3]);
        } else {
            sw_tri_uv_limits(x, y, us, vs);
            model_limit(*std::min_element(us, us + 3), *std::max_element(us, us + 3), persp ? 0 : model_direction(x, y, us),
                  m.lim[0], m.lim[2]);
            model_limit(*std::min_element(vs, vs + 3), *std::max_element(vs, vs + 3), persp ? 0 : model_direction(x, y, vs),
                  m.lim[1], m.lim[3]);
        }
        sw_set_perspective_triangle(0, 1, 1, 1);
        ASSERT_EQ(std::vector<int>(sw::g.uv_lim, sw::g.uv_lim + 4), std::vector<int>(m.lim, m.lim + 4));
        for (int k = 0; k < 8; ++k) {
            // From about -3 to 258, so samples also fall a little outside the page on both sides
            // and have to wrap before the limits apply.
            float u = float(rnd(-800, 66000)) / 256.0f, v = float(rnd(-800, 66000)) / 256.0f;
            // At a centre the fraction is exactly 128, both distances are 0 and the result must be
            // the plain texel.
            if (k == 0) u = float(rnd(0, 255)) + 0.5f, v = float(rnd(0, 255)) + 0.5f;  // texel centres
            ASSERT_EQ(texel_fetch_bilinear(uint32_t(page), uint32_t(cx), uint32_t(cy), u, v),
                      m.bilinear(page, cx, cy, u, v))
                << u << "," << v << " page " << page;
        }
    }
}

// Backdrop primitives (here every primitive, through the widescreen layer's
// debug gate) are widened over the wide surface's margins about the native
// picture's centre: each must leave the wide surface as the same primitive,
// drawn unstretched at the stretched columns, does. Lines, precise triangles,
// rectangles over the whole display width and a switched-off stretch are not
// stretched.
TEST_F(SwReference, BackdropPrimitivesAreStretchedOverTheWideMargins) {
    for (const int s : {1, 2}) {
        SCOPED_TRACE("scale " + std::to_string(s));
        gr_set_scale(s);
        ASSERT_EQ(sw_renderer_scale(), s);
        sw_wide_configure(400, 40);             // 320 native columns between 40-pixel margins
        sw_wide_set_view(1, 0, 0, 0);
        uint16_t* surf = sw_wide_set_target(64);  // the frame buffer at x 64
        ASSERT_NE(surf, nullptr);
        const size_t n = size_t(400) * s * 512 * s;
        scramble(sw::g.vram, 1024 * 512);
        scramble(surf, n);
        const std::vector<uint16_t> vram(sw::g.vram, sw::g.vram + 1024 * 512), wide0(surf, surf + n);
        // Puts the saved pictures back, draws with the given gate and returns the wide surface.
        // Two results can then be compared directly, however many draws came before.
        auto wide_after = [&](int gate, const std::function<void()>& draw) {
            std::copy(vram.begin(), vram.end(), sw::g.vram);
            std::copy(wide0.begin(), wide0.end(), sw::g.wide_cur);
            g_ws_bd_gate.mode = gate;
            draw();
            g_ws_bd_gate.mode = 0;
            return std::vector<uint16_t>(sw::g.wide_cur, sw::g.wide_cur + n);
        };
        // Centre 64 + 320 / 2, factor 400 / 320 unless a percentage is set;
        // rounded half away from zero.
        float factor = 1.25f;
        // Captures factor by reference, so the later changes to it move the expected columns too.
        // With 1.25, x 100 goes to 69 and 140 to 119; x 42 gives -3.5, which rounds to -4 and so
        // starts left of the surface.
        auto at = [&](int x) { return int(std::lround((float(x) - 224.0f) * factor + 224.0f)); };
        const int32_t page = 12 | (1 << 4) | (2 << 7);  // 15-bit texels at 768, 256
        struct Case {
            const char* what;
            // stretched is drawn with the gate open; plain is the same picture written out with
            // the stretched columns and drawn with the gate closed.
            std::function<void()> stretched, plain;
        };
        // Rectangles stretch both ends and take the difference: 42 to 102 becomes -4 to 72, which
        // is 76 columns, where stretching the width of 60 would give 75. The sprite's plain form
        // spells out its texture span, 3 + 40 = 43 and 5 + 16 = 21.
        const std::vector<Case> cases = {
            {"flat triangle", [&] { sw_draw_flat_triangle(100, 20, 140, 20, 100, 40, 0x1234); },
             [&] { sw_draw_flat_triangle(at(100), 20, at(140), 20, at(100), 40, 0x1234); }},
            {"shaded triangle reaching left of the surface",
             [&] { sw_draw_gouraud_triangle(42, 50, 0x001F, 66, 90, 0x03E0, 300, 70, 0x7C00); },
             [&] { sw_draw_gouraud_triangle(at(42), 50, 0x001F, at(66), 90, 0x03E0, at(300), 70, 0x7C00); }},
            {"flat rectangle", [&] { sw_draw_flat_rect(42, 100, 60, 8, 0x2345); },
             [&] { sw_draw_flat_rect(at(42), 100, at(102) - at(42), 8, 0x2345); }},
            {"sprite", [&] { sw_draw_textured_rect(100, 120, 40, 16, 3, 5, 0, 0, page); },
             [&] { sw_draw_textured_rect_scaled(at(100), 120, at(140) - at(100), 16, 3, 5, 43, 21, 0, 0, page); }},
            {"stretched sprite", [&] { sw_draw_textured_rect_scaled(230, 140, 41, 9, 10, 2, 30, 20, 0, 0, page); },
             [&] { sw_draw_textured_rect_scaled(at(230), 140, at(271) - at(230), 9, 10, 2, 30, 20, 0, 0, page); }},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            const std::vector<uint16_t> stretched = wide_after(7, c.stretched);
            EXPECT_EQ(stretched, wide_after(0, c.plain));
            // Guards against a test that proves nothing: if the gate had no effect, the stretched
            // and plain forms might agree for the wrong reason.
            EXPECT_NE(stretched, wide_after(0, c.stretched)) << "the stretch changes the picture";
        }
        // A percentage sets the factor.
        g_ws_bd_stretch_pct = 200;
        // At 200 per cent, x 150 goes to 76 and 180 to 136, so 30 columns become 60.
        factor = 2.0f;
        EXPECT_EQ(wide_after(7, [] { sw_draw_flat_rect(150, 100, 30, 8, 0x2345); }),
                  wide_after(0, [&] { sw_draw_flat_rect(at(150), 100, at(180) - at(150), 8, 0x2345); }));
        g_ws_bd_stretch_pct = 1;
        // At 1 per cent nearly everything falls onto the centre: 150 goes to 223 and 180 to 224,
        // leaving a single column.
        factor = 0.01f;
        EXPECT_EQ(wide_after(7, [] { sw_draw_flat_rect(150, 100, 30, 8, 0x2345); }),
                  wide_after(0, [&] { sw_draw_flat_rect(at(150), 100, at(180) - at(150), 8, 0x2345); }));
        g_ws_bd_stretch_pct = 0;
        factor = 1.25f;
        // Only the wide surface is stretched: VRAM and its scaled copy keep the primitive as it is.
        auto copies_after = [&](int gate, const std::function<void()>& draw) {
            wide_after(gate, draw);
            std::vector<uint16_t> out(sw::g.vram, sw::g.vram + 1024 * 512);
            if (sw::g.hr) out.insert(out.end(), sw::g.hr, sw::g.hr + size_t(sw::g.hr_w) * sw::g.hr_h);
            return out;
        };
        for (const auto& draw : std::vector<std::function<void()>>{
                 [] { sw_draw_gouraud_triangle(42, 50, 0x001F, 66, 90, 0x03E0, 300, 70, 0x7C00); },
                 [] { sw_draw_flat_rect(42, 100, 60, 8, 0x2345); }}) {
            EXPECT_EQ(copies_after(7, draw), copies_after(0, draw));
        }
        // A one-colour rectangle over the whole native width spans the whole wide
        // surface, stretched or not; one a column short is placed as it is.
        for (const int gate : {0, 7}) {
            // x 64 and width 320 are exactly the native picture of this surface. Bit 15 is masked
            // off in the check below, so just the colour is compared.
            const std::vector<uint16_t> full = wide_after(gate, [] { sw_draw_flat_rect(64, 230, 320, 2, 0x4567); });
            const std::vector<uint16_t> short_one = wide_after(0, [] { sw_draw_flat_rect(65, 230, 320, 2, 0x4567); });
            for (int r = 230 * s; r < 232 * s; ++r) {
                for (int c = 0; c < 400 * s; ++c) {
                    ASSERT_EQ(full[size_t(r) * 400 * s + c] & 0x7FFF, 0x4567) << "gate " << gate << " at " << c << "," << r;
                }
                // Starting one column later, the rectangle begins at native column 41 of the
                // surface, so the first column must still hold the old picture.
                EXPECT_EQ(short_one[size_t(r) * 400 * s], wide0[size_t(r) * 400 * s]);
            }
        }
        // Drawn as they are.
        const std::vector<Case> unstretched = {
            {"line", [] { sw_draw_line(100, 200, 180, 230, 0x3456); }, nullptr},
            {"rectangle over the whole display", [] { sw_draw_flat_rect(60, 210, 330, 4, 0x4567); }, nullptr},
            {"precise triangle",
             [] {
                 // Set inside the lambda because the draw uses the positions up, and the lambda
                 // runs once for each gate.
                 sw_set_precise_triangle(1, 100 << 16, 20 << 16, 140 << 16, 20 << 16, 100 << 16, 40 << 16);
                 sw_draw_flat_triangle(100, 20, 140, 20, 100, 40, 0x1234);
             },
             nullptr},
            {"stretch switched off",
             [] {
                 // Turned off for this draw and on again straight after, so both runs start alike
                 // and the primitives that follow are not affected.
                 g_ws_bd_stretch_on = 0;
                 sw_draw_flat_rect(42, 100, 60, 8, 0x2345);
                 g_ws_bd_stretch_on = 1;
             },
             nullptr},
        };
        for (const Case& c : unstretched) {
            SCOPED_TRACE(c.what);
            EXPECT_EQ(wide_after(7, c.stretched), wide_after(0, c.stretched));
        }
        // A primitive the layer does not call backdrop (a gate over a source
        // window the primitive does not come from) is drawn as it is.
        g_ws_bd_gate.lo = 0x100, g_ws_bd_gate.hi = 0x200;
        EXPECT_EQ(wide_after(1, [&] { sw_draw_textured_rect(100, 120, 40, 16, 3, 5, 0, 0, page); }),
                  wide_after(0, [&] { sw_draw_textured_rect(100, 120, 40, 16, 3, 5, 0, 0, page); }));
        // Clears the mode and the source window together, so nothing of the gate is left for the
        // next scale.
        g_ws_bd_gate = {};
    }
}

}  // namespace
