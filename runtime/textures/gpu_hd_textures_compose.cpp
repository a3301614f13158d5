// Replacement composition: a draw covered by several DuckStation-layout parts
// (or by one that misses part of its box) gets one image of its texel box at
// the parts' resolution, native texels underneath, cached by a signature of
// everything that shapes it.
#include <algorithm>
#include <cmath>
#include <new>

#include "runtime/textures/gpu_hd_textures_internal.h"

namespace hd_session {

namespace {

// Largest width or height of a composed image; compose gives up on the draw instead of shrinking
// an image that would pass it.
constexpr uint32_t kMaxSide = 8192;
// The parts mask is a uint64_t with one bit per part, so this can't go above 64 without widening
// it.
constexpr uint32_t kMaxParts = 64;

// Scales five bits to eight with rounding: 1 gives 270 / 31 = 8, 16 gives 132 and 31 gives 255.
// The mask lets callers pass a shifted colour without trimming it.
uint8_t expand5(uint32_t c) { return uint8_t(((c & 31u) * 255u + 15u) / 31u); }

// Lists everything the finished pixels depend on, and fills palette on the way so that fill_native
// draws with the same entries that were hashed. An input that changes the image but is left out
// here would let a stale composition be reused.
std::vector<uint64_t> composition_signature(const HdTextureDrawQuery& q, const DuckTextureMatch* m, uint32_t count,
                                            const DuckTexturePack* duck, std::vector<uint16_t>& palette)
{
    // Texels per VRAM word: 4 at depth 0, 2 at depth 1 and 1 at depth 2.
    const uint32_t t = 4u >> q.depth;
    palette.clear();
    // Depth 2 has no palette, so the list stays empty. Entries that run past column 1023 wrap to
    // the start of the same row.
    const uint32_t entries = q.depth == 0 ? 16 : q.depth == 1 ? 256 : 0;
    for (uint32_t i = 0; i < entries; ++i)
        palette.push_back(q.vram[size_t(q.clut_y & 511u) * 1024 + ((q.clut_x + i) & 1023u)]);
    std::vector<uint64_t> sig;
    sig.reserve(5 + 10 * size_t(count));
    sig.push_back(q.page_x + (uint64_t(q.page_y) << 16) + (uint64_t(q.depth) << 32));
    sig.push_back(q.u_min + (uint64_t(q.v_min) << 8) + (uint64_t(q.u_max) << 16) + (uint64_t(q.v_max) << 24));
    // The hash covers whole words. At depth 0 a box of u 5 to 10 takes words 1 and 2, so a change
    // in texel 4 or 11 also gives a new signature.
    const uint32_t x0 = q.page_x + q.u_min / t, x1 = q.page_x + q.u_max / t;
    sig.push_back(duck_texture_hash_rect(q.vram, q.vram_words, x0, q.page_y + q.v_min, x1 - x0 + 1,
                                         uint32_t(q.v_max - q.v_min + 1)));
    // The palette counts by its contents, not its position, so the same colours at another CLUT
    // address still hit.
    sig.push_back(duck_texture_hash_words_le(palette.data(), palette.size()));
    sig.push_back(uint64_t(duck_texture_pack_linear_filter(duck) != 0));
    for (uint32_t i = 0; i < count; ++i) {
        // The parts go in by list order, which matters because a later part paints over an earlier
        // one.
        const DuckTextureMatch& p = m[i];
        for (uint64_t v : {p.id, uint64_t(uint32_t(p.origin_u)), uint64_t(uint32_t(p.origin_v)), uint64_t(p.width),
                           uint64_t(p.height), uint64_t(uint32_t(p.x)), uint64_t(uint32_t(p.y)), uint64_t(p.w),
                           uint64_t(p.h), uint64_t(p.key.semi_transparent)})
            sig.push_back(v);
    }
    return sig;
}

// Compares the full signature and the exact set of decoded parts; a hit also refreshes last_use,
// which make_room evicts by.
std::shared_ptr<const Composition> find_composition(Session& s, const std::vector<uint64_t>& sig, uint64_t mask)
{
    for (const auto& c : s.compositions) {
        if (c->parts_mask != mask || c->signature != sig) continue;
        ++s.stats.composition_hits;
        c->last_use = ++s.composition_clock;
        return c;
    }
    return nullptr;
}

// Drops the least recently used compositions until one more entry and its bytes fit. Only the
// cache's reference goes: a lease still holding the composition keeps its pixels alive.
void make_room(Session& s, uint64_t bytes)
{
    while (!s.compositions.empty() &&
           (s.compositions.size() > kMaxCompositions - 1 || s.composition_bytes + bytes > kMaxCompositionBytes)) {
        auto oldest = std::min_element(s.compositions.begin(), s.compositions.end(),
                                       [](const auto& a, const auto& b) { return a->last_use < b->last_use; });
        s.composition_bytes -= (*oldest)->pixels.size();
        s.compositions.erase(oldest);
    }
}

enum TexelClass { kTransparent, kSemi, kOpaque };

// Sorts a replacement pixel into the three kinds the composition can show. Without st, alpha 128
// and up is opaque. With st, only four zeros or black at alpha 243 and up are transparent, and
// anything else below 243 is semi, even at alpha 0 if a colour is set.
TexelClass class_of(const uint8_t* px, bool st)
{
    if (!st) return px[3] >= 128 ? kOpaque : kTransparent;
    if (px[0] == 0 && px[1] == 0 && px[2] == 0 && px[3] == 0) return kTransparent;
    if (px[3] < 243) return kSemi;
    return (px[0] | px[1] | px[2]) != 0 ? kOpaque : kTransparent;
}

void fill_native(Composition& c, const HdTextureDrawQuery& q, const std::vector<uint16_t>& palette)
{
    const uint32_t t = 4u >> q.depth;
    const uint32_t W = q.u_max - q.u_min + 1u, H = q.v_max - q.v_min + 1u;
    for (uint32_t py = 0; py < c.height; ++py) {
        // Takes the texel under the pixel's centre, in integers. With H = 4 and a height of 8, row
        // 3 gives 7 * 4 / 16 = 1. The result stays below H because 2 * py + 1 is below twice the
        // height.
        const uint32_t v = q.v_min + uint32_t((uint64_t(2 * py + 1) * H) / (2 * uint64_t(c.height)));
        const uint16_t* row = q.vram + size_t(q.page_y + v) * 1024;
        for (uint32_t px = 0; px < c.width; ++px) {
            const uint32_t u = q.u_min + uint32_t((uint64_t(2 * px + 1) * W) / (2 * uint64_t(c.width)));
            const uint16_t word = row[q.page_x + u / t];
            uint16_t colour = word;
            // The leftmost texel sits in the lowest bits: at depth 0, u = 6 reads word 1 shifted
            // right by 8.
            if (q.depth == 0) colour = palette[(word >> (4 * (u % 4))) & 15u];
            if (q.depth == 1) colour = palette[(word >> (8 * (u % 2))) & 255u];
            uint8_t* out = &c.pixels[(size_t(py) * c.width + px) * 4];
            out[0] = expand5(colour);
            out[1] = expand5(colour >> 5);
            out[2] = expand5(colour >> 10);
            // A zero colour is transparent and bit 15 gives 128, the same alpha values paint_part
            // writes for its classes.
            out[3] = colour == 0 ? 0 : (colour & 0x8000u) ? 128 : 255;
        }
    }
}

void paint_part(Composition& c, const HdTextureDrawQuery& q, const DuckTextureMatch& m, const DuckTexturePixels& img,
                bool linear)
{
    const double W = q.u_max - q.u_min + 1, H = q.v_max - q.v_min + 1;
    const double ow = c.width, oh = c.height;
    const int32_t dw = int32_t(img.width), dh = int32_t(img.height);
    const bool st = m.key.semi_transparent != 0;
    auto clampi = [](double v, int32_t hi) { return int32_t(std::clamp(v, 0.0, double(hi))); };
    // Floor and ceil make this pixel range slightly generous, and clamping cuts off what lies
    // outside the box. The centre tests in the loops then decide exactly, and their half-open
    // bounds keep two adjoining parts from both claiming a pixel.
    const int32_t px0 = clampi(std::floor((m.x - q.u_min) * ow / W), c.width);
    const int32_t py0 = clampi(std::floor((m.y - q.v_min) * oh / H), c.height);
    const int32_t px1 = clampi(std::ceil((m.x - q.u_min + m.w) * ow / W), c.width);
    const int32_t py1 = clampi(std::ceil((m.y - q.v_min + m.h) * oh / H), c.height);
    auto texel = [&](int32_t x, int32_t y) { return img.pixels + size_t(y) * img.stride + size_t(x) * 4; };
    for (int32_t py = py0; py < py1; ++py) {
        const double sv = q.v_min + (py + 0.5) * H / oh;
        if (sv < m.y || sv >= m.y + m.h) continue;
        for (int32_t px = px0; px < px1; ++px) {
            const double su = q.u_min + (px + 0.5) * W / ow;
            if (su < m.x || su >= m.x + m.w) continue;
            // Measured from the origin of the whole texture, not from m.x, since the matched part
            // may start inside it. With origin 0, width 64 and a 256 pixel image, su = 10.5 lands
            // at fx = 42.
            const double fx = (su - m.origin_u) * dw / m.width, fy = (sv - m.origin_v) * dh / m.height;
            const int32_t nx = std::clamp(int32_t(std::floor(fx)), 0, dw - 1);
            const int32_t ny = std::clamp(int32_t(std::floor(fy)), 0, dh - 1);
            const uint8_t* near = texel(nx, ny);
            const TexelClass cls = class_of(near, st);
            uint8_t* out = &c.pixels[(size_t(py) * c.width + px) * 4];
            // A transparent replacement pixel erases the native texel or earlier part beneath it
            // instead of letting it show through.
            if (cls == kTransparent) {
                out[0] = out[1] = out[2] = out[3] = 0;
                continue;
            }
            out[3] = cls == kSemi ? 128 : 255;
            if (!linear) {
                out[0] = near[0], out[1] = near[1], out[2] = near[2];
                continue;
            }
            // Pixel centres lie at halves, hence the shift: fx = 42.25 gives bx = 41.75, so pixel
            // 41 weighs 0.25 and pixel 42 weighs 0.75.
            const double bx = fx - 0.5, by = fy - 0.5;
            const double x0f = std::floor(bx), y0f = std::floor(by);
            const double ax = bx - x0f, ay = by - y0f;
            double sum[3] = {0, 0, 0}, total = 0;
            for (int32_t j = 0; j < 2; ++j) {
                for (int32_t i = 0; i < 2; ++i) {
                    const int32_t tx = std::clamp(int32_t(x0f) + i, 0, dw - 1);
                    const int32_t ty = std::clamp(int32_t(y0f) + j, 0, dh - 1);
                    const uint8_t* p = texel(tx, ty);
                    // Neighbours of another class are left out and the sum is divided by the
                    // weight that remains, so colours hidden in transparent pixels don't bleed
                    // into the edges.
                    if (class_of(p, st) != cls) continue;
                    const double w = (i ? ax : 1 - ax) * (j ? ay : 1 - ay);
                    for (int k = 0; k < 3; ++k) sum[k] += p[k] * w;
                    total += w;
                }
            }
            for (int k = 0; k < 3; ++k)
                out[k] = total > 0 ? uint8_t(std::clamp(int32_t(sum[k] / total + 0.5), 0, 255)) : near[k];
        }
    }
}

std::shared_ptr<const Composition> compose(Session& s, const HdTextureDrawQuery& q, const DuckTextureMatch* m,
                                           const DuckTexturePixels* parts, uint32_t count, std::vector<uint64_t> sig,
                                           const std::vector<uint16_t>& palette)
{
    const uint32_t t = 4u >> q.depth;
    // fill_native reads VRAM without wrapping, so a box that crosses the right or bottom edge gets
    // no composition.
    if (q.page_x + q.u_max / t >= 1024u || q.page_y + q.v_max >= 512u) return nullptr;
    uint64_t mask = 0;
    // The scale is the finest among the decoded parts and never below native: a 256 pixel image
    // for 64 texels gives 4.
    double sx = 1, sy = 1;
    for (uint32_t i = 0; i < count; ++i) {
        if (!parts[i].pixels) continue;
        mask |= uint64_t(1) << i;
        sx = std::max(sx, double(parts[i].width) / m[i].width);
        sy = std::max(sy, double(parts[i].height) / m[i].height);
    }
    // composition_for has only looked for the complete set. This finds the image built earlier
    // from the same partial set, so waiting for the rest doesn't rebuild it on each draw.
    if (auto hit = find_composition(s, sig, mask)) return hit;
    const uint32_t W = q.u_max - q.u_min + 1u, H = q.v_max - q.v_min + 1u;
    const double owf = std::ceil(W * sx), ohf = std::ceil(H * sy);
    // Checked in double before the casts, so a huge scale can't overflow. The byte limit also
    // ensures that make_room can free enough for the image.
    if (owf > kMaxSide || ohf > kMaxSide || owf * ohf * 4 > double(kMaxCompositionBytes)) return nullptr;
    const uint32_t ow = uint32_t(owf), oh = uint32_t(ohf);
    const uint64_t bytes = uint64_t(ow) * oh * 4;
    make_room(s, bytes);
    auto c = std::make_shared<Composition>();
    c->signature = std::move(sig);
    c->width = ow;
    c->height = oh;
    c->parts_mask = mask;
    c->pixels.assign(bytes, 0);
    ++s.stats.composition_builds;
    s.stats.composition_pixels += uint64_t(ow) * oh;
    fill_native(*c, q, palette);
    const bool linear = duck_texture_pack_linear_filter(s.duck) != 0;
    for (uint32_t i = 0; i < count; ++i)
        if (parts[i].pixels && parts[i].width && parts[i].height) paint_part(*c, q, m[i], parts[i], linear);
    // Each build takes a new serial, so an image rebuilt after eviction has a new key. Bit 63 is
    // set on every composition key.
    c->key = ++module().composition_serial | (uint64_t(1) << 63);
    c->last_use = ++s.composition_clock;
    s.compositions.push_back(c);
    s.composition_bytes += bytes;
    return c;
}

// Holds the decoded handles while compose reads them and releases them on every way out, including
// an exception.
struct DecodedParts {
    DuckTexturePixels handles[kMaxParts] = {};
    ~DecodedParts()
    {
        for (DuckTexturePixels& h : handles) duck_texture_pixels_release(&h);
    }
};

}  // namespace

// Returns the image for the draw, or null when no part is decoded yet. As more parts arrive the
// mask changes and a fuller image is built; the partial one stays cached until it is evicted.
std::shared_ptr<const Composition> composition_for(Session& s, const HdTextureDrawQuery& q,
                                                   const DuckTextureMatch* matches, uint32_t count)
{
    count = std::min(count, kMaxParts);
    std::vector<uint16_t> palette;
    std::vector<uint64_t> sig = composition_signature(q, matches, count, s.duck, palette);
    // A shift by 64 would be undefined, so a full list is handled apart; three parts give 7.
    const uint64_t all = count >= 64 ? ~uint64_t(0) : (uint64_t(1) << count) - 1;
    // A complete composition is returned before any decode is requested, so the parts' images
    // aren't needed again while it stays cached.
    if (auto hit = find_composition(s, sig, all)) return hit;
    DecodedParts parts;
    uint32_t ready = 0;
    for (uint32_t i = 0; i < count; ++i) {
        duck_texture_pack_request_decode(s.duck, matches[i].id);
        if (duck_texture_pack_acquire_decoded(s.duck, matches[i].id, &parts.handles[i]) == 1) ++ready;
    }
    if (ready == 0) return nullptr;
    return compose(s, q, matches, parts.handles, count, std::move(sig), palette);
}

}  // namespace hd_session
