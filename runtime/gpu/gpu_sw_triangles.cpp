// Software rasteriser: flat, Gouraud and textured triangles with the console's
// edge walk (top-left inclusive, bottom row and right edge excluded).
#include <algorithm>
#include <cstdint>

#include "runtime/gpu/gpu_sw.h"
#include "runtime/gpu/gpu_sw_state.h"

namespace {

using sw::g;
using sw::RasterTarget;

// Passed as a template argument, so each kind gets its own span loop without per-pixel tests of
// the kind.
enum class Kind { Flat, Gouraud, Textured, ShadedTextured };

// Position is in pixels of the target being drawn and is rewritten by fan_out for each target. In
// textured triangles u and v are already multiplied by q.
struct Vertex {
    int32_t x, y;
    float r, g, b;  // 5-bit channels
    float u, v, q;  // q: perspective weight (1 when affine)
};

// Modulation by a constant colour, as three per-channel tables.
struct ModTables {
    uint16_t r[32], g[32], b[32];
    // A factor of 16 is neutral. Texel channel 20 with factor 24 gives 480 >> 4 = 30; with factor
    // 31 it gives 38, held at 31. The entries are stored already shifted into place, so apply only
    // has to OR three of them.
    void build(int32_t mr, int32_t mg, int32_t mb) {
        for (int32_t t = 0; t < 32; ++t) {
            r[t] = uint16_t(std::min((t * mr) >> 4, 31));
            g[t] = uint16_t(std::min((t * mg) >> 4, 31) << 5);
            b[t] = uint16_t(std::min((t * mb) >> 4, 31) << 10);
        }
    }
    // The result has bit 15 clear; the texel's own mask bit is added when the pixel is written.
    uint16_t apply(uint16_t texel) const {
        return uint16_t(r[texel & 31] | g[(texel >> 5) & 31] | b[(texel >> 10) & 31]);
    }
};

// Everything about one triangle that stays the same across its spans and targets. It owns nothing:
// sampler and mod point at locals of textured(), which outlive the fan_out call that uses them.
struct Shading {
    uint16_t flat_color = 0;
    const sw::TexSampler* sampler = nullptr;
    uint32_t texpage = 0, clut_x = 0, clut_y = 0;
    bool raw = false;
    bool perspective = false;
    bool filtered = false;
    const ModTables* mod = nullptr;  // null: texels unmodulated
    // 4-bit pages: the 16 CLUT entries and their modulated colours, read once
    // per triangle when the triangle cannot overwrite its own CLUT.
    bool use_palette = false;
    uint16_t palette[16] = {};
    uint16_t palette_color[16] = {};
    // The texel loop for this triangle's depth and write rule, chosen once.
    void (*chunk)(uint16_t* row, int32_t x0, int32_t n, const int32_t* cuv, const int32_t* cr,
                  const int32_t* cg, const int32_t* cb, const Shading& sh,
                  const ModTables* mod) = nullptr;
};

// One side of the triangle, walked by row. x is 32.32 fixed point, while attributes use the
// fraction t of the height; both count from the upper vertex a.
struct Edge {
    int64_t start = 0, slope = 0;
    int32_t ys = 0, height = 1;
    const Vertex* a = nullptr;
    const Vertex* b = nullptr;

    void set(const Vertex* from, const Vertex* to) {
        a = from;
        b = to;
        ys = from->y;
        // The fraction starts just below one, so x_at rounds a crossing up to the next whole pixel
        // while a whole crossing stays where it is. The gap of 2048 units absorbs the slope's
        // rounding, less than one unit per row, over 2048 rows.
        start = (int64_t(from->x) * (int64_t(1) << 32)) | int64_t(0xFFFFF800u);
        const int32_t dy = to->y - from->y;
        // A horizontal edge gets height 1 and slope 0, so neither the division here nor the one in
        // t_at can meet a zero.
        height = dy < 1 ? 1 : dy;
        slope = 0;
        if (dy > 0) {
            const int64_t num = int64_t(to->x - from->x) * (int64_t(1) << 32);
            slope = num / dy;
            // Rounds the slope away from zero. From (0,0) to (1,3) it becomes 1431655766, and row
            // 1 yields x = 1, the crossing at 1/3 rounded up.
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

template <Kind K, bool Persp>
EdgeValues edge_values(const Edge& e, int32_t y) {
    EdgeValues ev{};
    const float t = e.t_at(y);
    const Vertex& a = *e.a;
    const Vertex& b = *e.b;
    // Gouraud edges add the share truncated towards zero, so their values stay whole: from 10 to 5
    // at t = 0.5 the share -2.5 becomes -2, giving 8. span_channels<true> relies on these whole
    // values.
    if constexpr (K == Kind::Gouraud) {
        ev.r = a.r + float(int32_t(t * (b.r - a.r)));
        ev.g = a.g + float(int32_t(t * (b.g - a.g)));
        ev.b = a.b + float(int32_t(t * (b.b - a.b)));
    }
    // Shaded textures keep the fraction here and truncate once per pixel instead.
    if constexpr (K == Kind::ShadedTextured) {
        ev.r = a.r + t * (b.r - a.r);
        ev.g = a.g + t * (b.g - a.g);
        ev.b = a.b + t * (b.b - a.b);
    }
    if constexpr (K == Kind::Textured || K == Kind::ShadedTextured) {
        ev.u = a.u + t * (b.u - a.u);
        ev.v = a.v + t * (b.v - a.v);
        // Without perspective q stays 0 from the initialiser, so code built with Persp false must
        // not divide by it.
        if constexpr (Persp) ev.q = a.q + t * (b.q - a.q);
    }
    return ev;
}

inline int32_t clamp31(int32_t c) { return c < 0 ? 0 : (c > 31 ? 31 : c); }

// Spans are worked in chunks: the per-pixel interpolation (one division per
// pixel, as the single-precision rule asks) runs four lanes at a time into small
// arrays, then a scalar pass fetches texels and writes pixels.
constexpr int kChunk = 64;
// Compiler vector types of four 32-bit lanes; arithmetic, comparisons and ?: on them work lane by
// lane, and a scalar operand is spread over all four.
typedef float v4f __attribute__((vector_size(16)));
typedef int32_t v4i __attribute__((vector_size(16)));

// first, first + 1, first + 2, first + 3 as floats (exact: spans are far below 2^24).
inline v4f lane_offsets(int32_t first) {
    const float f = float(first);
    return v4f{f, f, f, f} + v4f{0.0f, 1.0f, 2.0f, 3.0f};
}

inline v4f splat(float f) { return v4f{f, f, f, f}; }

// Where each pixel's texel lives: the texel coordinates are wrapped to the page,
// put through the texture window and turned into the VRAM word index (bits
// 0-18) and the bit offset of the texel inside that word (bits 24-27).
// Depth 0 is 4-bit, 1 is 8-bit, 2 is 15-bit.
constexpr uint32_t kTexelWordMask = 0x7FFFF;
constexpr uint32_t kTexelShiftPos = 24;

template <bool Persp, int Depth>
void span_texcoords(int32_t x0, int32_t n, int32_t xl, float span, const EdgeValues& L,
                    const EdgeValues& R, const sw::TexSampler& ts, int32_t* cuv) {
    // Adding a scalar to a zero vector copies it into every lane.
    const v4i page_x = v4i{} + ts.x0, page_y = v4i{} + ts.ybase;
    // The & 255 wraps the coordinate to the 256-texel page in the same step that applies the
    // window mask.
    const v4i and_u = v4i{} + int32_t(ts.and_u & 255), or_u = v4i{} + int32_t(ts.or_u);
    const v4i and_v = v4i{} + int32_t(ts.and_v & 255), or_v = v4i{} + int32_t(ts.or_v);
    const v4f vspan = splat(span), lu = splat(L.u), du = splat(R.u - L.u), lv = splat(L.v),
              dv = splat(R.v - L.v), lq = splat(L.q), dq = splat(R.q - L.q);
    // Single-precision interpolation lands a hair below whole texel numbers
    // (2/61 * 61 is 1.9999999); the bias keeps those on their texel and is far
    // below the 1/1024 that separates any other coordinate from the next texel.
    const v4f bias = splat(1.0f / 4096.0f);
    // Four pixels per step, so the last group can write up to three entries beyond n. The caller's
    // arrays have room for that.
    for (int32_t i = 0; i < n; i += 4) {
        // Positions are measured from the unclipped left edge xl, so clipping a span does not
        // slide its texture.
        const v4f s = lane_offsets(x0 + i - xl) / vspan;
        v4f u = lu + s * du;
        v4f v = lv + s * dv;
        // u and v arrive multiplied by q, so dividing by the interpolated q recovers the true
        // coordinate at each pixel. Lanes whose q is not above 1e-12 skip the division.
        if constexpr (Persp) {
            const v4f q = lq + s * dq;
            const auto use = q > splat(1e-12f);
            u = use ? u / q : u;
            v = use ? v / q : v;
        }
        u += bias;
        v += bias;
        const v4i iu = (__builtin_convertvector(u, v4i) & and_u) | or_u;
        const v4i iv = (__builtin_convertvector(v, v4i) & and_v) | or_v;
        // Rows wrap at 512, and the shift by 10 multiplies by the 1024 words of a row.
        const v4i row = ((page_y + iv) & 511) << 10;
        // Four texels share a word at 4 bits, two at 8. At 4 bits, page_x = 320 and iu = 7 give
        // column 321 and bit offset 3 * 4 = 12. At 8 bits, iu = 5 gives column 322 and offset 8.
        // At 15 bits the offset stays 0.
        v4i packed;
        if constexpr (Depth == 0)
            packed = (row + ((page_x + (iu >> 2)) & 1023)) | ((iu & 3) << (kTexelShiftPos + 2));
        else if constexpr (Depth == 1)
            packed = (row + ((page_x + (iu >> 1)) & 1023)) | ((iu & 1) << (kTexelShiftPos + 3));
        else
            packed = row + ((page_x + iu) & 1023);
        __builtin_memcpy(cuv + i, &packed, sizeof packed);
    }
}

// Per-pixel channels: edge value plus the truncated share of the difference
// (Gouraud), or the interpolated float truncated (shaded textures), clamped.
template <bool EdgesTruncated>
void span_channels(int32_t x0, int32_t n, int32_t xl, float span, const EdgeValues& L,
                   const EdgeValues& R, int32_t* cr, int32_t* cg, int32_t* cb) {
    const v4f vspan = splat(span);
    const v4i lo = {0, 0, 0, 0}, hi = {31, 31, 31, 31};
    // Clamping to 0..31 keeps a channel from spilling into its neighbour's bits when the three are
    // packed.
    auto clamp = [&](v4i c) {
        c = c < lo ? lo : c;
        return c > hi ? hi : c;
    };
    const float lr = L.r, lg = L.g, lb = L.b;
    const float dr = R.r - L.r, dg = R.g - L.g, db = R.b - L.b;
    for (int32_t i = 0; i < n; i += 4) {
        const v4f s = lane_offsets(x0 + i - xl) / vspan;
        v4i r, g8, b;
        // Truncating the share or the sum gives different results when a channel falls: 10 with a
        // difference of -5 at s = 0.5 yields 10 - 2 = 8 in the first branch, but 7.5 cut to 7 in
        // the second.
        if constexpr (EdgesTruncated) {
            r = int32_t(lr) + __builtin_convertvector(s * splat(dr), v4i);
            g8 = int32_t(lg) + __builtin_convertvector(s * splat(dg), v4i);
            b = int32_t(lb) + __builtin_convertvector(s * splat(db), v4i);
        } else {
            r = __builtin_convertvector(splat(lr) + s * splat(dr), v4i);
            g8 = __builtin_convertvector(splat(lg) + s * splat(dg), v4i);
            b = __builtin_convertvector(splat(lb) + s * splat(db), v4i);
        }
        r = clamp(r), g8 = clamp(g8), b = clamp(b);
        __builtin_memcpy(cr + i, &r, sizeof r);
        __builtin_memcpy(cg + i, &g8, sizeof g8);
        __builtin_memcpy(cb + i, &b, sizeof b);
    }
}

// The write rule specialised on whether blending and mask bits are in play.
template <bool Plain>
inline void write_plain(uint16_t* p, uint16_t color) {
    if constexpr (Plain)
        *p = color;
    else
        sw::put_plain(p, color);
}

// The colour comes without bit 15; the plain store takes that bit from the texel. Anything
// involving blending or mask settings goes through put_textured.
template <bool Plain>
inline void write_textured(uint16_t* p, uint16_t texel, uint16_t color) {
    if constexpr (Plain)
        *p = uint16_t(color | (texel & sw::kMaskBit));
    else
        sw::put_textured(p, texel, color);
}

// Draws n pixels from the packed positions in cuv. Depth 3 is not a page depth: it marks a 4-bit
// page whose palette was copied into Shading beforehand.
template <int Depth, bool Plain, Kind K>
void textured_chunk(uint16_t* row, int32_t x0, int32_t n, const int32_t* cuv,
                    const int32_t* cr, const int32_t* cg, const int32_t* cb, const Shading& sh,
                    const ModTables* mod) {
    // Locals, so that pixel stores (which may alias VRAM) do not force reloads.
    const sw::TexSampler& ts = *sh.sampler;
    const uint16_t* const vram = ts.vram;
    const uint16_t* const clut = vram + ts.clut_y * sw::kVramW;
    const int32_t clut_x = ts.clut_x;
    const bool raw = sh.raw;
    uint16_t* const out = row + x0;
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t where = uint32_t(cuv[i]);
        // The shift moves the wanted texel to the low bits. Neighbouring texels may still sit
        // above it, so the indexed depths mask the result.
        const uint32_t word = vram[where & kTexelWordMask] >> (where >> kTexelShiftPos);
        if constexpr (Depth == 3) {
            const uint32_t idx = word & 15;
            const uint16_t texel = sh.palette[idx];
            // Only an all-zero texel is transparent; black with the mask bit set, 0x8000, is still
            // drawn.
            if (texel == 0) continue;
            write_textured<Plain>(out + i, texel, sh.palette_color[idx]);
            continue;
        }
        uint16_t texel;
        // A palette that runs past column 1023 continues at column 0 of the same row.
        if constexpr (Depth == 0)
            texel = clut[(clut_x + int32_t(word & 15)) & 1023];
        else if constexpr (Depth == 1)
            texel = clut[(clut_x + int32_t(word & 255)) & 1023];
        else
            texel = uint16_t(word);
        if (texel == 0) continue;
        uint16_t color;
        // cr, cg and cb hold values only when the triangle is shaded and not raw, because
        // draw_span skips filling them otherwise; they must not be read on the other paths.
        if constexpr (K == Kind::ShadedTextured) {
            color = raw ? uint16_t(texel & 0x7FFF) : sw::modulate(texel, cr[i], cg[i], cb[i]);
        } else {
            color = mod ? mod->apply(texel) : uint16_t(texel & 0x7FFF);
        }
        write_textured<Plain>(out + i, texel, color);
    }
}

// Turns the run-time depth and write rule into a template instance. The key is depth * 2 plus 1
// for plain: depth 1 with plain writes gives 3. The default takes key 7, the copied palette with
// plain writes.
template <Kind K>
auto pick_chunk(int depth, bool plain) -> decltype(Shading::chunk) {
    switch (depth * 2 + (plain ? 1 : 0)) {
        case 0: return textured_chunk<0, false, K>;
        case 1: return textured_chunk<0, true, K>;
        case 2: return textured_chunk<1, false, K>;
        case 3: return textured_chunk<1, true, K>;
        case 4: return textured_chunk<2, false, K>;
        case 5: return textured_chunk<2, true, K>;
        case 6: return textured_chunk<3, false, K>;
        default: return textured_chunk<3, true, K>;
    }
}

// Draws the pixels xs up to but not including xe. xl and xr are the same span before clipping and
// serve only for interpolation, with L and R the attribute values at those two ends.
template <Kind K, bool Persp, bool Filtered>
void draw_span(uint16_t* row, int32_t xs, int32_t xe, int32_t xl, int32_t xr,
               const EdgeValues& L, const EdgeValues& R, const Shading& sh, float tex_offset) {
    // Not zero, because rasterise skips rows where both edges meet at the same x.
    const float span = float(xr - xl);
    const bool plain = !g.semi_trans_enabled && !g.mask_check_bit && !g.mask_set_bit;
    if constexpr (K == Kind::Flat) {
        (void)L, (void)R, (void)span, (void)xl, (void)tex_offset;
        // Without blending or a mask test the old pixel does not matter, so the row can be filled
        // with one value, including the forced mask bit if that is on.
        if (!g.semi_trans_enabled && !g.mask_check_bit) {
            const uint16_t value = uint16_t(sh.flat_color | (g.mask_set_bit ? sw::kMaskBit : 0));
            std::fill(row + xs, row + xe, value);
            return;
        }
        for (int32_t x = xs; x < xe; ++x) sw::put_plain(row + x, sh.flat_color);
    } else if constexpr (K == Kind::Gouraud) {
        (void)tex_offset;
        alignas(16) int32_t cr[kChunk + 4], cg[kChunk + 4], cb[kChunk + 4];
        for (int32_t x0 = xs; x0 < xe; x0 += kChunk) {
            // The last chunk is shorter: a span of 150 pixels runs as 64, 64 and 22.
            const int32_t n = std::min(kChunk, xe - x0);
            span_channels<true>(x0, n, xl, span, L, R, cr, cg, cb);
            for (int32_t i = 0; i < n; ++i) {
                const uint16_t c = uint16_t(cr[i] | (cg[i] << 5) | (cb[i] << 10));
                plain ? write_plain<true>(row + x0 + i, c) : write_plain<false>(row + x0 + i, c);
            }
        }
    } else if constexpr (Filtered) {
        // A factor of 16 in all three channels leaves texels unchanged, so it shares the
        // unmodulated path with raw textures.
        const bool plain_mod = sh.raw || (K == Kind::Textured && g.mod_r == 16 && g.mod_g == 16 &&
                                          g.mod_b == 16);
        // The filtered path works pixel by pixel, since each one may need four texels, and repeats
        // the interpolation of span_texcoords without its bias; tex_offset takes that place.
        for (int32_t x = xs; x < xe; ++x) {
            const float s = float(x - xl) / span;
            float u = L.u + s * (R.u - L.u);
            float v = L.v + s * (R.v - L.v);
            if constexpr (Persp) {
                const float q = L.q + s * (R.q - L.q);
                if (q > 1e-12f) u /= q, v /= q;
            }
            const uint16_t texel = texel_fetch_bilinear(sh.texpage, sh.clut_x, sh.clut_y,
                                                        u + tex_offset, v + tex_offset);
            if (texel == 0) continue;
            uint16_t color;
            if (plain_mod) {
                color = texel & 0x7FFF;
            } else if constexpr (K == Kind::Textured) {
                color = sw::modulate(texel, g.mod_r, g.mod_g, g.mod_b);
            } else {
                // Interpolated in floating point and then truncated, the same order as
                // span_channels<false>, so filtering does not change the shading.
                const int32_t mr = clamp31(int32_t(L.r + s * (R.r - L.r)));
                const int32_t mg = clamp31(int32_t(L.g + s * (R.g - L.g)));
                const int32_t mb = clamp31(int32_t(L.b + s * (R.b - L.b)));
                color = sw::modulate(texel, mr, mg, mb);
            }
            sw::put_textured(row + x, texel, color);
        }
    } else {
        (void)tex_offset;
        const ModTables* mod = sh.mod;
        alignas(16) int32_t cuv[kChunk + 4];
        alignas(16) int32_t cr[kChunk + 4], cg[kChunk + 4], cb[kChunk + 4];
        for (int32_t x0 = xs; x0 < xe; x0 += kChunk) {
            const int32_t n = std::min(kChunk, xe - x0);
            // Any depth above 1 is read as 15-bit, matching the std::min(depth, 2) used when the
            // chunk function is picked.
            switch (sh.sampler->depth) {
                case 0: span_texcoords<Persp, 0>(x0, n, xl, span, L, R, *sh.sampler, cuv); break;
                case 1: span_texcoords<Persp, 1>(x0, n, xl, span, L, R, *sh.sampler, cuv); break;
                default: span_texcoords<Persp, 2>(x0, n, xl, span, L, R, *sh.sampler, cuv); break;
            }
            // Must run before the chunk call whenever modulation by vertex colours is due, since
            // these arrays start uninitialised.
            if (K == Kind::ShadedTextured && !sh.raw)
                span_channels<false>(x0, n, xl, span, L, R, cr, cg, cb);
            sh.chunk(row, x0, n, cuv, cr, cg, cb, sh, mod);
        }
    }
}

// Walks the rows of one triangle on one target. The edge from top to bottom vertex spans every
// row, while the other side changes from the upper to the lower edge at the middle vertex.
template <Kind K, bool Persp, bool Filtered>
void rasterise(const RasterTarget& t, const Vertex in[3], const Shading& sh) {
    // Stable order by y (three compare-swaps keep equal rows in packet order).
    const Vertex* v[3] = {&in[0], &in[1], &in[2]};
    if (v[1]->y < v[0]->y) std::swap(v[0], v[1]);
    if (v[2]->y < v[1]->y) std::swap(v[1], v[2]);
    if (v[1]->y < v[0]->y) std::swap(v[0], v[1]);
    const Vertex* top = v[0];
    const Vertex* mid = v[1];
    const Vertex* bot = v[2];
    // All three vertices on one row cover nothing, because the bottom row is excluded.
    if (bot->y == top->y) return;

    Edge long_edge, upper, lower;
    long_edge.set(top, bot);
    upper.set(top, mid);
    lower.set(mid, bot);

    // Moves the sample towards the texel centre for the bilinear filter. At scale 1 it is
    // 0.484375, so u = 10 becomes 10.484 and split_axis gives the neighbour a weight of just 4 in
    // 256. At scale 2 it is 0.234375, half a pixel less the same 1/64.
    const float tex_offset = 0.5f / float(t.scale) - 0.015625f;
    // A triangle from y 10 to 20 covers rows 10 to 19. The clip bounds are inclusive, and the
    // target's own size is applied too, so a clip area larger than the target cannot lead outside
    // its pixels.
    const int32_t y_first = std::max({top->y, t.clip_y1, 0});
    const int32_t y_last = std::min({bot->y - 1, t.clip_y2, t.height - 1});
    const int32_t x_min = std::max(t.clip_x1, 0);
    // Turns the inclusive right clip bound into an exclusive limit, in line with xr.
    const int32_t x_lim = std::min(t.clip_x2 + 1, t.width);
    for (int32_t y = y_first; y <= y_last; ++y) {
        // Parity is judged on native rows, so whole groups of scale rows drop out together: at
        // scale 2 with parity 1, rows 2 and 3 are skipped, then 6 and 7. A negative skip_parity
        // draws every row.
        if (t.skip_parity >= 0 && ((y / t.scale) & 1) == t.skip_parity) continue;
        // The middle vertex's row belongs to the lower edge. With a flat top the upper edge is
        // therefore never used, and with a flat bottom the lower one is not.
        const Edge& short_edge = y < mid->y ? upper : lower;
        const int32_t xa = long_edge.x_at(y);
        const int32_t xb = short_edge.x_at(y);
        if (xa == xb) continue;
        // Which side is left is decided from the crossings, so vertices may come in either
        // winding.
        const bool long_left = xa < xb;
        const int32_t xl = long_left ? xa : xb;
        const int32_t xr = long_left ? xb : xa;
        const int32_t xs = std::max(x_min, xl);
        const int32_t xe = std::min(xr, x_lim);
        if (xs >= xe) continue;
        EdgeValues ea{}, eb{};
        if constexpr (K != Kind::Flat) {
            ea = edge_values<K, Persp>(long_edge, y);
            eb = edge_values<K, Persp>(short_edge, y);
        }
        // The attribute values swap along with the edges, so L always belongs to xl. xl and xr go
        // along unclipped, as the interpolation needs them.
        draw_span<K, Persp, Filtered>(t.pixels + size_t(y) * t.width, xs, xe, xl, xr,
                                      long_left ? ea : eb, long_left ? eb : ea, sh, tex_offset);
    }
}

// Turns the run-time filter and perspective flags into template arguments. Flat and Gouraud
// triangles ignore both and use a single instance each.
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
    // The native coordinates are kept aside because verts is overwritten for each target; scaling
    // from the previous target's values would compound the factors.
    const int32_t nx[3] = {verts[0].x, verts[1].x, verts[2].x};
    const int32_t ny[3] = {verts[0].y, verts[1].y, verts[2].y};
    for (int i = 0; i < n; ++i) {
        const RasterTarget& t = targets[i];
        // The first target never counts as wide, and a null wide_cur cannot match.
        const bool wide = t.pixels == g.wide_cur && i > 0 && g.wide_cur;
        const int32_t s = t.scale;
        const int32_t d = wide ? sw::wide_shift() : 0;
        sw::Stretch st{};
        const bool stretched = wide && sw::backdrop_stretch(st);
        for (int k = 0; k < 3; ++k) {
            // Target 0 takes the coordinates exactly as received, without scale or shift.
            if (i == 0) {
                verts[k].x = nx[k], verts[k].y = ny[k];
            } else if (g.precise_valid) {
                verts[k].x = sw::scale_precise(s, g.precise_x16[k]) + s * d;
                verts[k].y = sw::scale_precise(s, g.precise_y16[k]);
            } else {
                // Stretch and shift act in native pixels, before scaling: x = 100 with a shift of
                // 10 at scale 2 lands on 220.
                verts[k].x = s * ((stretched ? st.x(nx[k]) : nx[k]) + d);
                verts[k].y = s * ny[k];
            }
        }
        rasterise_any<K>(t, verts, sh);
    }
    // Both flags describe this one triangle. They are cleared after the last target, since the
    // loop reads precise_valid each time, and a triangle that arrives without fresh data then
    // falls back to integer, affine drawing.
    g.precise_valid = 0;
    g.perspective_valid = 0;
}

void set_channels(Vertex& v, uint32_t c15) {
    v.r = float(c15 & 31);
    v.g = float((c15 >> 5) & 31);
    v.b = float((c15 >> 10) & 31);
}

// Keeps the top five bits of each byte, so 0x80 becomes 16, the neutral modulation factor.
void set_channels24(Vertex& v, uint32_t c24) {
    v.r = float((c24 >> 3) & 31);
    v.g = float((c24 >> 11) & 31);
    v.b = float((c24 >> 19) & 31);
}

// Prepares the state shared by all spans of a textured triangle, then hands over to fan_out. The
// order matters: the filter limits and the perspective weights are read from g, and fan_out clears
// their flags.
template <Kind K>
void textured(Vertex verts[3], const int32_t uv[6], int32_t clut_x, int32_t clut_y,
              int32_t texpage, bool raw) {
    const int64_t area = int64_t(verts[1].x - verts[0].x) * (verts[2].y - verts[0].y) -
                         int64_t(verts[2].x - verts[0].x) * (verts[1].y - verts[0].y);
    // Zero area draws nothing. fan_out is not reached, so the one-shot flags have to be cleared
    // here, or the next triangle would pick them up.
    if (area == 0) {
        g.precise_valid = 0;
        g.perspective_valid = 0;
        return;
    }
    const bool persp = g.perspective_valid != 0;
    // The limits are taken once from the native coordinates and serve every target.
    if (g.texture_filter) {
        const int32_t xs[3] = {verts[0].x, verts[1].x, verts[2].x};
        const int32_t ys[3] = {verts[0].y, verts[1].y, verts[2].y};
        const int32_t us[3] = {uv[0], uv[2], uv[4]};
        const int32_t vs[3] = {uv[1], uv[3], uv[5]};
        sw_tri_uv_limits(xs, ys, us, vs);
    }
    for (int k = 0; k < 3; ++k) {
        // Multiplying by q makes u and v linear on screen: u = 64 with q = 0.5 is stored as 32,
        // and 32 / 0.5 restores 64 at the pixel. In the affine case q is 1 and changes nothing.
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
    ModTables tables;
    // Neutral factors leave mod null, with the same result since (t * 16) >> 4 is t. Shaded
    // textures need no tables because their factors vary by pixel.
    if (K == Kind::Textured && !raw && !(g.mod_r == 16 && g.mod_g == 16 && g.mod_b == 16)) {
        tables.build(g.mod_r, g.mod_g, g.mod_b);
        sh.mod = &tables;
    }
    const int32_t row_lo = std::min({verts[0].y, verts[1].y, verts[2].y});
    const int32_t row_hi = std::max({verts[0].y, verts[1].y, verts[2].y});
    // The palette is copied only when its row lies outside the triangle's rows, both ends
    // included. Otherwise the drawing might change the palette midway, and the texel loop has to
    // read it live from VRAM.
    if (K == Kind::Textured && sampler.depth == 0 && !(sampler.clut_y >= row_lo && sampler.clut_y <= row_hi)) {
        sh.use_palette = true;
        for (int32_t i = 0; i < 16; ++i) {
            const uint16_t t = g.vram[sampler.clut_y * sw::kVramW + ((sampler.clut_x + i) & 1023)];
            sh.palette[i] = t;
            // Modulates 16 entries once instead of every pixel. This has to follow the setting of
            // sh.mod above.
            sh.palette_color[i] = sh.mod ? sh.mod->apply(t) : uint16_t(t & 0x7FFF);
        }
    }
    // The same three flags decide plain writes here and in draw_span. They are read once, so they
    // must not change until the triangle is done.
    sh.chunk = pick_chunk<K>(sh.use_palette ? 3 : std::min(sampler.depth, 2),
                             !g.semi_trans_enabled && !g.mask_check_bit && !g.mask_set_bit);
    fan_out<K>(verts, sh);
}

}  // namespace

extern "C" {

void sw_draw_flat_triangle(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                           uint16_t color) {
    // The final 1 in each vertex is q, the affine weight; the zeros before it are the colour and
    // texture coordinates.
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
    // A default Shading is enough: the Gouraud path takes its colours from the vertices and uses
    // neither sampler nor chunk.
    fan_out<Kind::Gouraud>(v, Shading{});
}

void sw_draw_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1,
                               int32_t y1, int32_t u1, int32_t v1, int32_t x2, int32_t y2,
                               int32_t u2, int32_t v2, int32_t clut_x, int32_t clut_y,
                               int32_t texpage) {
    Vertex v[3] = {{x0, y0, 0, 0, 0, 0, 0, 1}, {x1, y1, 0, 0, 0, 0, 0, 1},
                   {x2, y2, 0, 0, 0, 0, 0, 1}};
    const int32_t uv[6] = {u0, v0, u1, v1, u2, v2};
    // The raw flag and the constant modulation colour come from g here, unlike the shaded variant,
    // which gets its raw flag as an argument and its colours per vertex.
    textured<Kind::Textured>(v, uv, clut_x, clut_y, texpage, g.raw_texture != 0);
}

void sw_draw_shaded_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0,
                                      int32_t x1, int32_t y1, int32_t u1, int32_t v1, uint32_t c1,
                                      int32_t x2, int32_t y2, int32_t u2, int32_t v2, uint32_t c2,
                                      int32_t clut_x, int32_t clut_y, int32_t texpage,
                                      int32_t raw) {
    Vertex v[3] = {{x0, y0, 0, 0, 0, 0, 0, 1}, {x1, y1, 0, 0, 0, 0, 0, 1},
                   {x2, y2, 0, 0, 0, 0, 0, 1}};
    // The vertex colours arrive as 24-bit values and are cut to five bits per channel to serve as
    // modulation factors.
    set_channels24(v[0], c0);
    set_channels24(v[1], c1);
    set_channels24(v[2], c2);
    const int32_t uv[6] = {u0, v0, u1, v1, u2, v2};
    textured<Kind::ShadedTextured>(v, uv, clut_x, clut_y, texpage, raw != 0);
}

}  // extern "C"
