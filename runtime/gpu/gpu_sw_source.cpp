// The console-faithful rasterisers: the GPU's own rasterisation order, 12-bit
// fixed-point interpolation with wrapping, the 4x4 dither, and the texture and
// palette caches, counting the VRAM words that texturing fetched.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "runtime/gpu/gpu_source.h"
#include "runtime/gpu/gpu_sw_state.h"
#include "runtime/gpu/gpu_vram_dirty.h"
#include "runtime/state/state_fields.h"

namespace {

using sw::g;

// Draws triangles, rectangles, lines, fills and copies straight into native VRAM while modelling
// the texture and palette caches. The drawers work out which pixels are covered and pass them to
// source_put_pixel, which reads texels through these lines and applies modulation, dither, mask
// and blending. Cached texels are not refreshed when VRAM changes; they stay until
// sw_source_texture_control flushes them or another tag takes the line, so control operations must
// arrive in order with the draws. A drawer returns 0 when the enhanced modes are active, before it
// touches VRAM.
struct CacheLine {
    int32_t tag;  // VRAM word index of the first of four words, 4-word aligned
    uint16_t data[4];
    int32_t valid;
};

// The whole cache state, and also the unit of a snapshot. Zero-initialised, it has no valid line
// and no valid palette.
struct TextureCache {
    CacheLine t172_texture_lines[256];
    uint16_t t172_palette[256];
    // Low 15 bits of the palette attribute that was loaded: column in bits 0-5, row in bits 6-14.
    int32_t t172_palette_key;
    int32_t t172_palette_size;
    int32_t t172_palette_valid;
    // Page bits last accepted by the control call, compared there to decide whether the lines must
    // be flushed.
    int32_t t172_control_page;
};

// Lists the fields once, in wire order, for sizing, writing and reading alike. Reordering them
// changes the snapshot layout, and the three uses stay in step only because they share this list.
template <class V>
constexpr void fields(V& v, TextureCache& c)
{
    for (CacheLine& l : c.t172_texture_lines) {
        v.i32(l.tag);
        for (uint16_t& d : l.data) v.u16(d);
        v.i32(l.valid);
    }
    for (uint16_t& p : c.t172_palette) v.u16(p);
    v.i32(c.t172_palette_key);
    v.i32(c.t172_palette_size);
    v.i32(c.t172_palette_valid);
    v.i32(c.t172_control_page);
}

constexpr uint32_t wire_bytes()
{
    return state_fields::section_bytes<TextureCache>([](auto& v, TextureCache& c) { fields(v, c); });
}
// 256 lines of 16 bytes, 512 bytes of palette and four 32-bit fields: 4096 + 512 + 16 = 4624.
static_assert(wire_bytes() == kSourceTextureWireBytes, "source texture wire is 4624 bytes");

TextureCache s{};

// Bits 5 and 6 are left out, so a page operation that differs only there does not flush the lines.
constexpr uint32_t kPageBits = 0x19F;    // x base 0-3, y base 4, depth 7-8
constexpr uint32_t kPageBase = 0x1F;
constexpr uint32_t kPageDepth = 0x180;
constexpr uint32_t kVramWords = 0x80000;
constexpr uint32_t kModeDither = 1u << 9;
constexpr uint32_t kModeFlipX = 1u << 12;
constexpr uint32_t kModeFlipY = 1u << 13;
constexpr uint32_t kCmdTextured = 1u << 26;
constexpr uint32_t kCmdShaded = 1u << 28;
constexpr uint32_t kCmdRaw = 1u << 24;

// Indexed by (row & 3) * 4 + (x & 3) and added to an 8-bit channel before its low three bits are
// dropped. A channel of 101 gives 97 >> 3 = 12 with -4, but 104 >> 3 = 13 with 3.
constexpr int8_t kDither[16] = {-4, 0, -3, 1, 2, -2, 3, -1, -3, 1, -4, 0, 3, -1, 2, -2};

// Keeps the low 11 bits as a signed value in -1024..1023, so 1024 becomes -1024 and 2047 becomes
// -1.
int32_t sext11(int32_t v) { return int32_t(uint32_t(v) << 21) >> 21; }

void flush_lines()
{
    // Only the valid flags change; tags, texels and the palette stay as they were.
    for (CacheLine& l : s.t172_texture_lines) l.valid = 0;
}

// The path draws only into native VRAM with no enhancement pending.
bool refused() { return g.hr != nullptr || g.wide_cur != nullptr || g.precise_valid || g.perspective_valid; }

uint32_t depth_of(uint32_t page)
{
    const uint32_t d = (page >> 7) & 3;
    // Depth 3 behaves as direct 15-bit colour. Folding it into 2 also keeps the shift by 2 - depth
    // in fetch_texel from going negative.
    return d == 3 ? 2 : d;
}

// Loads the palette unless the cache already holds it; returns the words read.
uint32_t load_palette(const SourceTexture& t, uint32_t depth)
{
    if (!t.load_palette || depth >= 2) return 0;
    const int32_t n = depth == 0 ? 16 : 256;
    const int32_t key = int32_t(t.palette & 0x7FFF);
    // A hit compares only key and size, not VRAM. Palette words that were overwritten in VRAM are
    // picked up after a load with another key or size, or after a control operation that clears
    // the valid flag.
    if (s.t172_palette_valid && s.t172_palette_key == key && s.t172_palette_size == n) return 0;
    const uint32_t row = (t.palette >> 6) & 511;
    // The column wraps inside the row: with column field 63 the palette starts at 1008, and entry
    // 16 comes from column 0 of the same row.
    for (int32_t i = 0; i < n; ++i) s.t172_palette[i] = g.vram[row * 1024 + ((uint32_t(t.palette & 63) * 16 + i) & 1023)];
    s.t172_palette_key = key;
    s.t172_palette_size = n;
    s.t172_palette_valid = 1;
    return uint32_t(n);
}

uint16_t fetch_texel(SourcePixelContext* ctx, uint32_t u, uint32_t v)
{
    const SourceTexture& t = *ctx->texture;
    const uint32_t w = t.window, page = t.page, depth = ctx->depth;
    u &= 255, v &= 255;
    // Window bits selected by the mask are replaced by the offset bits, in steps of 8 texels. With
    // mask 1 and offset 1 in x, u = 5 becomes 13.
    u ^= (u ^ (w >> 7)) & (w << 3) & 0xF8;
    v ^= (v ^ (w >> 12)) & (w >> 2) & 0xF8;
    uint32_t line;
    // The line number depends on the depth. At depth 0 the 256 lines cover 64x64 texels, at depth
    // 1 they cover 64x32 and at depth 2 they cover 32x32; texels further apart than that compete
    // for the same line.
    if (depth == 0) line = ((v << 2) & 255) | ((u >> 4) & 3);
    else if (depth == 1) line = ((v << 3) & 255) | ((u >> 3) & 7);
    else line = ((v << 3) & 255) | ((u >> 2) & 7);
    // Word column inside the page: four texels share a word at depth 0, two at depth 1, one at
    // depth 2.
    const uint32_t c = u >> (2 - depth);
    const int32_t tag = int32_t((((page & 15) * 64 + c) & 0x3FC) | ((((page & 16) * 16 + v) << 10) & 0x7FC00));
    CacheLine& l = s.t172_texture_lines[line];
    if (!l.valid || l.tag != tag) {
        std::memcpy(l.data, g.vram + tag, sizeof l.data);
        l.valid = 1;
        l.tag = tag;
        // A miss costs four words however many of them are used later; a hit costs nothing.
        ctx->fetch_count += 4;
    }
    const uint16_t word = l.data[c & 3];
    if (depth == 2) return word;
    const uint32_t index = depth == 0 ? (word >> ((u & 3) * 4)) & 15 : (word >> ((u & 1) * 8)) & 255;
    return s.t172_palette[index];
}

// The clamp comes before the shift because dither can push a channel below 0 and modulation can
// push it above 255.
int32_t channel(int32_t c) { return std::clamp(c, 0, 255) >> 3; }

void mark(int32_t row, bool written)
{
    if (written) gpu_vram_dirty_mark_row(uint32_t(row));
}

// Exact ceiling of n / d for any signs.
int64_t ceil_div(int64_t n, int64_t d)
{
    // Integer division truncates toward zero, which is already the ceiling for a negative
    // quotient: 7 / 2 gives 4 and -7 / 2 gives -3. d must not be zero; draw_row ensures that by
    // skipping horizontal edges.
    if (d < 0) n = -n, d = -d;
    return n >= 0 ? (n + d - 1) / d : -((-n) / d);
}

}  // namespace

extern "C" {

int32_t sw_source_texture_control(int32_t op, uint32_t value)
{
    const int32_t page = int32_t(value & kPageBits);
    if (op == SOURCE_TEX_POLYGON_PAGE) {
        const int32_t cur = s.t172_control_page;
        // True when neither page has depth 0. The other depths map a VRAM block to the same line
        // number, so a polygon that switches between them on the same base can keep its lines.
        const bool both_palette_free = (page & kPageDepth) && (cur & kPageDepth);
        if ((page & kPageBase) != (cur & kPageBase) || (page != cur && !both_palette_free)) {
            // Falls through to the page operation below, which does the flush and records the new
            // page.
            op = SOURCE_TEX_PAGE;
        } else {
            s.t172_control_page = page;
            return page;
        }
    }
    if (op == SOURCE_TEX_PAGE) {
        // Selecting the current page again keeps the lines, so the fetch count of later draws
        // depends on this test.
        if (page != s.t172_control_page) {
            flush_lines();
            s.t172_control_page = page;
        }
        return page;
    }
    // The remaining operations flush without looking at the page. Three of them also drop the
    // palette; power-on resets the recorded page to 0, a GPU reset takes it from value, and the
    // others leave it alone.
    flush_lines();
    if (op == SOURCE_TEX_POWER_ON || op == SOURCE_TEX_CLEAR_CACHE || op == SOURCE_TEX_GPU_RESET)
        s.t172_palette_valid = 0;
    if (op == SOURCE_TEX_POWER_ON) {
        std::memset(s.t172_palette, 0, sizeof s.t172_palette);
        s.t172_control_page = 0;
        return 0;
    }
    if (op == SOURCE_TEX_GPU_RESET) s.t172_control_page = page;
    return page;
}

int32_t source_put_pixel(SourcePixelContext* ctx, int32_t x, int32_t y, int32_t dither_row, int32_t r,
                         int32_t gg, int32_t b, int32_t u, int32_t v)
{
    // Only y wraps. The caller's clipping has to keep x in 0..1023, because a larger x would
    // address the next row.
    const int64_t index = int64_t(y & 511) * 1024 + x;
    if (index < 0 || index >= kVramWords) return 0;
    const int32_t d = ctx->dither ? kDither[(dither_row & 3) * 4 + (x & 3)] : 0;
    uint16_t colour;
    uint16_t texel = 0;
    if (ctx->texture) {
        // The fetch comes before the mask test, so pixels that end up unwritten still fill cache
        // lines and count words.
        texel = fetch_texel(ctx, uint32_t(u), uint32_t(v));
        // A texel of 0 is transparent, whatever the blending and mask settings.
        if (texel == 0) return 0;
        if (ctx->texture->raw) {
            colour = texel;
        } else {
            // A 5-bit texel times an 8-bit colour, shifted by 4, is back on an 8-bit scale. Colour
            // 128 is neutral: 31 * 128 >> 4 = 248, which channel turns back into 31. Colour 255
            // gives 493 or more and is clamped.
            colour = uint16_t(channel((((texel & 31) * r) >> 4) + d) | (channel(((((texel >> 5) & 31) * gg) >> 4) + d) << 5) |
                              (channel(((((texel >> 10) & 31) * b) >> 4) + d) << 10) | (texel & sw::kMaskBit));
        }
    } else {
        colour = uint16_t(channel(r + d) | (channel(gg + d) << 5) | (channel(b + d) << 10));
    }
    uint16_t& px = g.vram[index];
    if (g.mask_check_bit && (px & sw::kMaskBit)) return 0;
    // Untextured pixels blend whenever blending is on, textured ones only if the texel has bit 15.
    // blend returns 15 bits, so the texel's bit 15 has to be put back afterwards.
    if (g.semi_trans_enabled && (!ctx->texture || (texel & sw::kMaskBit)))
        colour = uint16_t(sw::blend(px, colour, g.semi_trans_mode) | (ctx->texture ? texel & sw::kMaskBit : 0));
    if (g.mask_set_bit) colour |= sw::kMaskBit;
    px = colour;
    return 1;
}

int32_t sw_draw_source_triangle(const int32_t x[3], const int32_t y[3], const uint32_t colours[3],
                                int32_t gouraud, int32_t dither, int32_t skip_rows, int32_t skip_parity,
                                const SourceTexture* texture, uint32_t* fetch_count)
{
    *fetch_count = 0;
    if (refused()) return 0;
    SourcePixelContext ctx{0, texture ? depth_of(texture->page) : 0, texture, 0};
    // Done before the size and area tests, so a triangle that draws nothing still reports the
    // palette words it loaded.
    if (texture) ctx.fetch_count = load_palette(*texture, ctx.depth);
    ctx.dither = (dither && (gouraud || texture)) ? 1 : 0;

    // The core vertex is the leftmost one. On ties 2 wins over 1, 1 over 0, and 0 over 2. The
    // choice affects the result, because interpolation starts from this vertex and the row order
    // splits at its y.
    int L;
    if (x[2] < std::min(x[0], x[1])) L = 2;
    else if (x[0] < x[1]) L = 0;
    else L = x[2] == x[1] ? 2 : 1;

    const int32_t xmin = std::min({x[0], x[1], x[2]}), xmax = std::max({x[0], x[1], x[2]});
    const int32_t ymin = std::min({y[0], y[1], y[2]}), ymax = std::max({y[0], y[1], y[2]});
    const int64_t area = int64_t(x[1] - x[0]) * (y[2] - y[0]) - int64_t(x[2] - x[0]) * (y[1] - y[0]);
    // Oversized and zero-area triangles count as handled. This test also protects the divisions by
    // area below.
    if (xmax - xmin > 1023 || ymax - ymin > 511 || area == 0) {
        *fetch_count = ctx.fetch_count;
        return 1;
    }

    // Channels r, g, b, u, v: value at the core vertex and the two gradients.
    int32_t cv[5][3];
    for (int k = 0; k < 3; ++k) {
        cv[0][k] = int32_t(colours[k] & 255), cv[1][k] = int32_t((colours[k] >> 8) & 255),
        cv[2][k] = int32_t((colours[k] >> 16) & 255);
        cv[3][k] = texture ? int32_t(texture->uv[k] & 255) : 0;
        cv[4][k] = texture ? int32_t((texture->uv[k] >> 8) & 255) : 0;
    }
    int32_t base[5], ddx[5], ddy[5];
    for (int c = 0; c < 5; ++c) {
        // 12 fractional bits plus one half, so that the later shift rounds to nearest at the
        // vertex.
        base[c] = (cv[c][L] << 12) | 0x800;
        const bool varies = c >= 3 ? texture != nullptr : gouraud != 0;
        if (!varies) {
            ddx[c] = ddy[c] = 0;
            continue;
        }
        const int64_t d1 = cv[c][1] - cv[c][0], d2 = cv[c][2] - cv[c][0];
        // The divisions truncate toward zero. For vertices (0,0), (16,0), (0,16) with red 0, 255,
        // 0 the area is 256 and ddx is 65280; at x = 8 the value is (2048 + 522240) >> 12 = 128.
        ddx[c] = int32_t((((int64_t(y[2] - y[0]) * d1) - int64_t(y[1] - y[0]) * d2) * 4096) / area);
        ddy[c] = int32_t((((int64_t(x[1] - x[0]) * d2) - d1 * int64_t(x[2] - x[0])) * 4096) / area);
    }

    bool failed = false;
    auto draw_row = [&](int32_t row, int32_t vram_row) {
        int64_t cross[3];
        int n = 0;
        for (int e = 0; e < 3; ++e) {
            const int a = e, b = (e + 1) % 3;
            // An edge covers its top row but not its bottom row. Horizontal edges therefore drop
            // out, and a row inside the triangle meets exactly two edges.
            if (row < std::min(y[a], y[b]) || row >= std::max(y[a], y[b])) continue;
            const int64_t dy = y[b] - y[a];
            // Both ends of a span are rounded up and the right one is excluded, so two triangles
            // that share an edge neither overlap nor leave a gap along it.
            const int64_t xc = ceil_div(int64_t(x[a]) * dy + int64_t(x[b] - x[a]) * (row - y[a]), dy);
            if (n < 3) cross[n] = xc;
            ++n;
        }
        if (n != 2) {
            failed = true;
            return;
        }
        // Only the left end is wrapped to 11 bits; the right end is derived from the unwrapped
        // width, so a wrapped span keeps its length.
        const int32_t xs = sext11(int32_t(std::min(cross[0], cross[1])));
        const int64_t width = std::llabs(cross[0] - cross[1]);
        const int32_t lo = std::max(xs, g.clip_x1);
        const int32_t hi = int32_t(std::min<int64_t>(xs + width, int64_t(g.clip_x2) + 1));
        bool written = false;
        for (int32_t px = lo; px < hi; ++px) {
            int32_t ch[5];
            for (int c = 0; c < 5; ++c)
                ch[c] = int32_t(((int64_t(base[c]) + int64_t(ddx[c]) * (px - x[L]) + int64_t(ddy[c]) * (row - y[L])) >> 12) & 255);
            written |= source_put_pixel(&ctx, px, vram_row, vram_row, ch[0], ch[1], ch[2], ch[3], ch[4]) != 0;
        }
        mark(vram_row, written);
    };
    auto skipped = [&](int32_t r) { return skip_rows && (r & 1) == skip_parity; };
    // Rows run downward from the core vertex, then upward from the row above it. The order decides
    // which texels are still cached, and so the fetch count.
    for (int32_t row = y[L]; row < ymax && !failed; ++row) {
        const int32_t rs = sext11(row);
        if (rs > g.clip_y2) break;
        if (rs < g.clip_y1 || skipped(rs)) continue;
        draw_row(row, rs);
    }
    for (int32_t row = y[L] - 1; row >= ymin && !failed; --row) {
        const int32_t rs = sext11(row);
        if (rs < g.clip_y1) break;
        if (rs > g.clip_y2 || skipped(rs)) continue;
        draw_row(row, rs);
    }
    if (failed) return 0;
    *fetch_count = ctx.fetch_count;
    return 1;
}

int32_t sw_draw_source_block(const SourceBlock* blk, uint32_t* fetch_count)
{
    *fetch_count = 0;
    if (refused()) return 0;
    const uint32_t* w = blk->words;
    const uint32_t op = w[0] >> 24;
    auto skipped = [&](int32_t row) { return blk->skip_rows && uint32_t(row & 1) == blk->skip_parity; };

    if (op == 0x02) {
        const uint16_t c15 = uint16_t(((w[0] >> 3) & 31) | (((w[0] >> 11) & 31) << 5) | (((w[0] >> 19) & 31) << 10));
        const int32_t x0 = int32_t(w[1] & 0x3F0), y0 = int32_t((w[1] >> 16) & 0x1FF);
        // Width is rounded up to a multiple of 16, so 1 becomes 16 and 1009 becomes 1024; a width
        // or height of 0 fills nothing.
        const int32_t width = int32_t(((w[2] & 0x3FF) + 15) & ~15u), height = int32_t((w[2] >> 16) & 0x1FF);
        for (int32_t k = 0; k < height; ++k) {
            const int32_t row = (y0 + k) & 511;
            if (skipped(row)) continue;
            // Fills ignore the mask bits and the clip area, and wrap at the right edge of VRAM.
            for (int32_t i = 0; i < width; ++i) g.vram[row * 1024 + ((x0 + i) & 1023)] = c15;
            mark(row, width > 0);
        }
        return 1;
    }
    if (op == 0x80) {
        const int32_t sx = int32_t(w[1] & 0x3FF), sy = int32_t((w[1] >> 16) & 0x1FF);
        const int32_t dx = int32_t(w[2] & 0x3FF), dy = int32_t((w[2] >> 16) & 0x1FF);
        int32_t width = int32_t(w[3] & 0x3FF), height = int32_t((w[3] >> 16) & 0x1FF);
        // Unlike in the fill, a size of 0 means the full 1024 or 512.
        if (!width) width = 1024;
        if (!height) height = 512;
        uint16_t chunk[128];
        for (int32_t k = 0; k < height; ++k) {
            const int32_t srow = (sy + k) & 511, drow = (dy + k) & 511;
            for (int32_t at = 0; at < width; at += 128) {
                const int32_t n = std::min(128, width - at);
                // A chunk is read completely before it is written, which shows when source and
                // destination overlap. Copying 256 pixels from column 0 to column 1 shifts the
                // first 128 correctly, but the second chunk starts with column 128, which already
                // holds the old pixel 127.
                for (int32_t i = 0; i < n; ++i) chunk[i] = g.vram[srow * 1024 + ((sx + at + i) & 1023)];
                for (int32_t i = 0; i < n; ++i) {
                    uint16_t& px = g.vram[drow * 1024 + ((dx + at + i) & 1023)];
                    if (g.mask_check_bit && (px & sw::kMaskBit)) continue;
                    px = g.mask_set_bit ? uint16_t(chunk[i] | sw::kMaskBit) : chunk[i];
                }
            }
            mark(drow, true);
        }
        return 1;
    }
    const int32_t r = int32_t(w[0] & 255), gg = int32_t((w[0] >> 8) & 255), b = int32_t((w[0] >> 16) & 255);
    if (op >= 0x60 && op <= 0x7F) {
        const bool textured = w[0] & kCmdTextured;
        int32_t width, height;
        switch ((op >> 3) & 3) {
            case 0: {
                // A textured rectangle carries its coordinates and palette in word 2, which moves
                // the size to word 3.
                const uint32_t size = w[textured ? 3 : 2];
                width = int32_t(size & 0x3FF), height = int32_t((size >> 16) & 0x1FF);
                break;
            }
            case 1: width = height = 1; break;
            case 2: width = height = 8; break;
            default: width = height = 16; break;
        }
        SourceTexture tex{};
        SourcePixelContext ctx{0, 0, nullptr, 0};
        int32_t ua = 0, va = 0;
        if (textured) {
            tex.window = blk->window;
            tex.page = uint16_t(blk->mode & 0x1FF);
            tex.palette = uint16_t(w[2] >> 16);
            tex.raw = (w[0] & kCmdRaw) ? 1 : 0;
            tex.load_palette = 1;
            ctx.texture = &tex;
            ctx.depth = depth_of(tex.page);
            ctx.fetch_count = load_palette(tex, ctx.depth);
            ua = int32_t(w[2] & 255), va = int32_t((w[2] >> 8) & 255);
        }
        const bool flip_x = blk->mode & kModeFlipX, flip_y = blk->mode & kModeFlipY;
        // Position and clip limits come from the block and not from g. An empty intersection
        // simply gives loops that do not run, after the palette load has been counted.
        const int32_t row_hi = std::min(blk->clip_y2, blk->y + height - 1);
        const int32_t col_lo = std::max(blk->clip_x1, blk->x), col_hi = std::min(blk->clip_x2, blk->x + width - 1);
        for (int32_t row = std::max(blk->clip_y1, blk->y); row <= row_hi; ++row) {
            if (skipped(row)) continue;
            const int32_t dyr = row - blk->y;
            const int32_t v = (flip_y ? va - dyr : va + dyr) & 255;
            bool written = false;
            for (int32_t col = col_lo; col <= col_hi; ++col) {
                const int32_t dxc = col - blk->x;
                // A horizontal flip starts at the odd texel of the pair: ua = 0 yields 1, 0, 255,
                // 254. The vertical flip starts at va itself.
                const int32_t u = (flip_x ? (ua | 1) - dxc : ua + dxc) & 255;
                written |= source_put_pixel(&ctx, col, row, row, r, gg, b, u, v) != 0;
            }
            mark(row, written);
        }
        *fetch_count = ctx.fetch_count;
        return 1;
    }
    if (op >= 0x40 && op <= 0x5F) {
        const bool shaded = w[0] & kCmdShaded;
        const uint32_t end = w[shaded ? 3 : 2];
        const uint32_t c_end = shaded ? w[2] & 0xFFFFFF : w[0] & 0xFFFFFF;
        // The offset already applied to the first vertex is recovered here and given to the end
        // point: raw start 10 drawn at 110 means an offset of 100, so a raw end of 50 becomes 150.
        const int32_t off_x = blk->x - sext11(int32_t(w[1] & 0xFFFF)), off_y = blk->y - sext11(int32_t(w[1] >> 16));
        int32_t x0 = blk->x, y0 = blk->y;
        int32_t x1 = sext11(int32_t(end & 0xFFFF)) + off_x, y1 = sext11(int32_t(end >> 16)) + off_y;
        int32_t dx = x1 - x0, dy = y1 - y0;
        if (std::abs(dx) > 1023 || std::abs(dy) > 511) return 1;
        const int32_t k = std::max(std::abs(dx), std::abs(dy));
        uint32_t c0 = w[0] & 0xFFFFFF, c1 = c_end;
        // Lines are walked left to right, and vertical ones from their second end. The swap
        // matters because the rounding below is not symmetric; a single point is left alone.
        if (dx <= 0 && k > 0) {
            std::swap(x0, x1), std::swap(y0, y1), std::swap(c0, c1);
            dx = -dx, dy = -dy;
        }
        SourcePixelContext ctx{0, 0, nullptr, (blk->mode & kModeDither) ? 1u : 0u};
        int32_t start[3], step[3];
        for (int c = 0; c < 3; ++c) {
            const int32_t a = int32_t((c0 >> (8 * c)) & 255), z = int32_t((c1 >> (8 * c)) & 255);
            start[c] = (a << 12) + 0x800;
            step[c] = k ? ((z - a) * 4096) / k : 0;
        }
        const int64_t adx = std::abs(dx), ady = std::abs(dy), twice_k = 2 * int64_t(k);
        for (int32_t i = 0; i <= k; ++i) {
            // Exact halves round down in x but up in y. With k = 4 and a minor length of 2, step 1
            // gives 7 / 8 = 0 in x and 8 / 8 = 1 in y. On the major axis both formulas give i.
            const int32_t ox = k ? int32_t((2 * adx * i + k - 1) / twice_k) : 0;
            const int32_t oy = k ? int32_t((2 * ady * i + k) / twice_k) : 0;
            // Wrapping to 0..2047 turns -1 into 2047, which the clip test then judges as a large
            // coordinate.
            const int32_t px = (x0 + ox) & 0x7FF, py = (y0 + (dy < 0 ? -oy : oy)) & 0x7FF;
            if (px < blk->clip_x1 || px > blk->clip_x2 || py < blk->clip_y1 || py > blk->clip_y2 || skipped(py)) continue;
            int32_t ch[3];
            for (int c = 0; c < 3; ++c) ch[c] = ((start[c] + i * step[c]) >> 12) & 255;
            mark(py, source_put_pixel(&ctx, px, py, py, ch[0], ch[1], ch[2], 0, 0) != 0);
        }
        return 1;
    }
    return 1;
}

int32_t sw_source_texture_snapshot_bytes(void) { return int32_t(kSourceTextureWireBytes); }

int32_t sw_source_texture_snapshot_write(uint8_t* out)
{
    StateWriter w;
    state_writer_init(&w, out, kSourceTextureWireBytes);
    state_fields::Writer wr{&w};
    fields(wr, s);
    return 1;
}

int32_t sw_source_texture_snapshot_read(const uint8_t* data, uint32_t length, int32_t apply)
{
    if (!data || length != kSourceTextureWireBytes) return 0;
    TextureCache in{};
    state_fields::Reader rd{data};
    // Decoded into a local copy and checked before the assignment, so rejected data leaves the
    // live cache as it was. With apply 0 the call is only a check.
    fields(rd, in);
    for (const CacheLine& l : in.t172_texture_lines)
        if (l.tag < 0 || l.tag > 0x7FFFF || uint32_t(l.valid) > 1) return 0;
    if (in.t172_palette_key < 0 || in.t172_palette_key > 0xFFFF) return 0;
    if (in.t172_palette_size != 0 && in.t172_palette_size != 16 && in.t172_palette_size != 256) return 0;
    if (uint32_t(in.t172_palette_valid) > 1 || (in.t172_control_page & ~int32_t(kPageBits))) return 0;
    if (apply) s = in;
    return 1;
}

}  // extern "C"
