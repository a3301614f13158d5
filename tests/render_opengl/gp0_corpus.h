#pragma once
// GP0 streams that exercise every drawing path of the renderers: fills,
// copies, uploads, rectangles and sprites (4/8/15-bit texels, CLUT
// transparency, texture windows, semi-transparency modes 0-3, mask bits),
// triangles and lines. The builder remembers the outline of every triangle
// and line, so a comparison can tell edge pixels from interiors.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/gp0_scene.h"

struct Pt {
    int x, y;
};

class Gp0Stream {
public:
    // What the corpus background fill leaves (5-bit channels).
    static constexpr int kBackground[3] = {5, 10, 15};

    enum Category { kExact, kEdges };  // kExact: fills, copies, uploads, rectangles

    std::vector<uint32_t> words;
    std::vector<std::vector<Pt>> outlines;  // triangles (3 points) and lines (2 points), VRAM positions
    struct Shaded {
        Pt p[3];
        int c[3][3];  // 5-bit r, g, b per vertex
        int semi;     // blend mode over the corpus background, -1 opaque
    };
    std::vector<Shaded> shaded;  // Gouraud triangles

    static uint32_t xy(int x, int y) { return gp0_scene::xy(x, y); }
    static uint32_t rgb(int r, int g, int b) { return uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16; }
    // A 15-bit colour as the 24-bit command colour whose top 5 bits it keeps.
    static uint32_t c24(uint16_t c15) { return rgb((c15 & 31) << 3, ((c15 >> 5) & 31) << 3, ((c15 >> 10) & 31) << 3); }
    static uint32_t page(int x64, int y256, int depth, int semi_mode)
    {
        return uint32_t(x64) | uint32_t(y256) << 4 | uint32_t(semi_mode) << 5 | uint32_t(depth) << 7;
    }
    static uint32_t clut(int x, int y) { return uint32_t(x / 16) | uint32_t(y) << 6; }

    void put(std::initializer_list<uint32_t> w) { words.insert(words.end(), w); }
    void draw_mode(uint32_t page_word)
    {
        semi_mode_ = (page_word >> 5) & 3;
        put({0xE1000000 | page_word});
    }
    void texture_window(int mask_x, int mask_y, int off_x, int off_y)
    {
        put({0xE2000000 | uint32_t(mask_x) | uint32_t(mask_y) << 5 | uint32_t(off_x) << 10 | uint32_t(off_y) << 15});
    }
    void mask(bool set, bool check) { put({0xE6000000 | (set ? 1u : 0u) | (check ? 2u : 0u)}); }
    void offset(int x, int y)
    {
        ox_ = x, oy_ = y;
        put({0xE5000000 | (uint32_t(x) & 0x7FF) | (uint32_t(y) & 0x7FF) << 11});
    }
    void fill(uint32_t color, int x, int y, int w, int h) { put({0x02000000 | color, xy(x, y), xy(w, h)}); }
    void copy(int sx, int sy, int dx, int dy, int w, int h) { put({0x80000000, xy(sx, sy), xy(dx, dy), xy(w, h)}); }
    void upload(int x, int y, int w, int h, const std::vector<uint16_t>& px)
    {
        gp0_scene::upload(words, x, y, w, h, px.data());
    }

    void flat_tri(uint32_t color, bool semi, Pt a, Pt b, Pt c)
    {
        put({(semi ? 0x22000000u : 0x20000000u) | color, xy(a.x, a.y), xy(b.x, b.y), xy(c.x, c.y)});
        outline({a, b, c});
    }
    void flat_quad(uint32_t color, bool semi, Pt a, Pt b, Pt c, Pt d)
    {
        put({(semi ? 0x2A000000u : 0x28000000u) | color, xy(a.x, a.y), xy(b.x, b.y), xy(c.x, c.y), xy(d.x, d.y)});
        outline({a, b, c});
        outline({c, b, d});
    }
    void gouraud_tri(bool semi, uint32_t ca, Pt a, uint32_t cb, Pt b, uint32_t cc, Pt c)
    {
        const int mode = semi ? int(semi_mode_) : -1;
        put({(semi ? 0x32000000u : 0x30000000u) | ca, xy(a.x, a.y), cb, xy(b.x, b.y), cc, xy(c.x, c.y)});
        outline({a, b, c});
        Shaded t{};
        t.semi = mode;
        const uint32_t cs[3] = {ca, cb, cc};
        for (int k = 0; k < 3; ++k) {
            t.p[k] = outlines.back()[k];
            for (int ch = 0; ch < 3; ++ch) t.c[k][ch] = int((cs[k] >> (8 * ch)) & 0xFF) >> 3;
        }
        shaded.push_back(t);
    }
    struct TexVertex {
        Pt p;
        int u, v;
    };
    // Flat-textured triangle; modulation colour (0x808080 neutral), raw leaves texels unmodulated.
    void tex_tri(uint32_t color, bool semi, bool raw, TexVertex a, TexVertex b, TexVertex c, uint32_t clut_word,
                 uint32_t page_word)
    {
        const uint32_t op = 0x24000000u | (semi ? 0x02000000u : 0) | (raw ? 0x01000000u : 0);
        put({op | color, xy(a.p.x, a.p.y), clut_word << 16 | uv(a), xy(b.p.x, b.p.y), page_word << 16 | uv(b),
             xy(c.p.x, c.p.y), uv(c)});
        outline({a.p, b.p, c.p});
    }
    void shaded_tex_tri(bool semi, uint32_t ca, TexVertex a, uint32_t cb, TexVertex b, uint32_t cc, TexVertex c,
                        uint32_t clut_word, uint32_t page_word)
    {
        put({(semi ? 0x36000000u : 0x34000000u) | ca, xy(a.p.x, a.p.y), clut_word << 16 | uv(a), cb, xy(b.p.x, b.p.y),
             page_word << 16 | uv(b), cc, xy(c.p.x, c.p.y), uv(c)});
        outline({a.p, b.p, c.p});
    }
    void rect(uint32_t color, bool semi, int x, int y, int w, int h)
    {
        put({(semi ? 0x62000000u : 0x60000000u) | color, xy(x, y), xy(w, h)});
    }
    // Sprite of w x h texels from (u, v); size_kind 0 variable, 1 1x1, 2 8x8, 3 16x16.
    void sprite(uint32_t color, bool semi, bool raw, int x, int y, int u, int v, uint32_t clut_word, int w, int h,
                int size_kind = 0)
    {
        const uint32_t op =
            0x64000000u | uint32_t(size_kind) << 27 | (semi ? 0x02000000u : 0) | (raw ? 0x01000000u : 0);
        put({op | color, xy(x, y), clut_word << 16 | uint32_t(u) | uint32_t(v) << 8});
        if (size_kind == 0) put({xy(w, h)});
    }
    void line(uint32_t color, bool semi, Pt a, Pt b)
    {
        put({(semi ? 0x42000000u : 0x40000000u) | color, xy(a.x, a.y), xy(b.x, b.y)});
        outline({a, b});
    }
    void shaded_line(bool semi, uint32_t ca, Pt a, uint32_t cb, Pt b)
    {
        put({(semi ? 0x52000000u : 0x50000000u) | ca, xy(a.x, a.y), cb, xy(b.x, b.y)});
        outline({a, b});
    }
    void polyline(uint32_t color, const std::vector<Pt>& pts)
    {
        put({0x48000000u | color});
        for (const Pt& p : pts) put({xy(p.x, p.y)});
        put({0x55555555});
        for (size_t i = 1; i < pts.size(); ++i) outline({pts[i - 1], pts[i]});
    }

    // A pixel whose centre lies within one pixel (diagonals included) of a
    // recorded triangle edge or line.
    bool near_edge(int x, int y) const
    {
        for (const auto& o : outlines) {
            const size_t n = o.size();
            for (size_t i = 0; i < (n == 2 ? 1 : n); ++i)
                if (segment_distance(x, y, o[i], o[(i + 1) % n]) <= 1.5) return true;
        }
        return false;
    }

    // The colour of a Gouraud triangle's plane at a pixel inside it, each
    // channel truncated to 5 bits; false outside every Gouraud triangle.
    bool shaded_plane(int x, int y, int rgb[3]) const
    {
        for (const Shaded& t : shaded) {
            const Pt a = t.p[0], b = t.p[1], c = t.p[2];
            const double d = double(b.y - c.y) * (a.x - c.x) + double(c.x - b.x) * (a.y - c.y);
            if (d == 0) continue;
            const double w0 = (double(b.y - c.y) * (x - c.x) + double(c.x - b.x) * (y - c.y)) / d;
            const double w1 = (double(c.y - a.y) * (x - c.x) + double(a.x - c.x) * (y - c.y)) / d;
            const double w2 = 1 - w0 - w1;
            if (w0 < 0 || w1 < 0 || w2 < 0) continue;
            for (int ch = 0; ch < 3; ++ch) {
                const int f = int(std::floor(w0 * t.c[0][ch] + w1 * t.c[1][ch] + w2 * t.c[2][ch] + 1e-6));
                const int b = kBackground[ch];
                switch (t.semi) {
                    case 0:
                        rgb[ch] = (b + f) >> 1;
                        break;
                    case 1:
                        rgb[ch] = std::min(b + f, 31);
                        break;
                    case 2:
                        rgb[ch] = std::max(b - f, 0);
                        break;
                    case 3:
                        rgb[ch] = std::min(b + (f >> 2), 31);
                        break;
                    default:
                        rgb[ch] = f;
                        break;
                }
            }
            return true;
        }
        return false;
    }

private:
    int ox_ = 0, oy_ = 0;
    uint32_t semi_mode_ = 0;

    static uint32_t uv(const TexVertex& t) { return uint32_t(t.u & 255) | uint32_t(t.v & 255) << 8; }
    void outline(std::vector<Pt> pts)
    {
        for (Pt& p : pts) p.x += ox_, p.y += oy_;
        outlines.push_back(std::move(pts));
    }
    static double segment_distance(int px, int py, Pt a, Pt b)
    {
        const double dx = b.x - a.x, dy = b.y - a.y, len2 = dx * dx + dy * dy;
        double t = len2 > 0 ? ((px - a.x) * dx + (py - a.y) * dy) / len2 : 0.0;
        t = t < 0 ? 0 : (t > 1 ? 1 : t);
        const double ex = a.x + t * dx - px, ey = a.y + t * dy - py;
        return std::sqrt(ex * ex + ey * ey);
    }
};

struct CorpusCase {
    const char* name;
    Gp0Stream::Category category;
    void (*build)(Gp0Stream&);
};

// Textures every case may sample: a 4-bit page at (320, 0) with its CLUT at
// (0, 480), an 8-bit page at (448, 0) with its CLUT at (0, 481), and 15-bit
// texels at (512, 0). Some texels carry bit 15 (semi-transparent), and CLUT
// entry 0 differs between the transparent 0x0000 and black-with-STP 0x8000.
inline void corpus_textures(Gp0Stream& s)
{
    std::vector<uint16_t> clut4(16), clut8(256);
    for (int i = 0; i < 16; ++i) clut4[i] = uint16_t((i * 2) | (31 - i * 2) << 5 | (i & 3) << 12);
    clut4[0] = 0x0000;   // transparent
    clut4[5] = 0x8000;   // black, drawn, semi-transparent
    clut4[9] |= 0x8000;  // a semi-transparent colour
    for (int i = 0; i < 256; ++i) clut8[i] = uint16_t(((i * 7) & 31) | ((i * 3) & 31) << 5 | (i & 31) << 10);
    clut8[0] = 0x0000;
    for (int i = 1; i < 256; i += 5) clut8[i] |= 0x8000;
    s.upload(0, 480, 16, 1, clut4);
    s.upload(0, 481, 256, 1, clut8);
    std::vector<uint16_t> t4(64 * 256), t8(128 * 256), t15(256 * 64);
    for (int v = 0; v < 256; ++v)
        for (int u = 0; u < 256; ++u) {
            t4[v * 64 + u / 4] |= uint16_t(((u / 3 + v / 2) & 15) << ((u & 3) * 4));
            t8[v * 128 + u / 2] |= uint16_t(((u * 5 + v * 3) & 255) << ((u & 1) * 8));
            if (v < 64)
                t15[v * 256 + u] =
                    uint16_t(((u + v) % 7 == 0)
                                 ? 0
                                 : ((u & 31) | (v & 31) << 5 | ((u ^ v) & 31) << 10 | ((u + v) % 5 == 0 ? 0x8000 : 0)));
        }
    s.upload(320, 0, 64, 256, t4);
    s.upload(448, 0, 128, 256, t8);
    s.upload(576, 0, 256, 64, t15);
    // Two halves: a fill width field of 1024 reads as 0.
    const uint32_t bg =
        Gp0Stream::rgb(Gp0Stream::kBackground[0] << 3, Gp0Stream::kBackground[1] << 3, Gp0Stream::kBackground[2] << 3);
    s.fill(bg, 0, 256, 512, 224);
    s.fill(bg, 512, 256, 512, 224);
}

// A w x 8 block whose every word differs, on a base colour.
inline std::vector<uint16_t> edge_pattern(int w, uint16_t base)
{
    std::vector<uint16_t> px(size_t(w) * 8);
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint16_t(base ^ (i * 37 & 0x3FF));
    return px;
}

inline const uint32_t kPage4 = Gp0Stream::page(5, 0, 0, 0);
inline const uint32_t kPage8 = Gp0Stream::page(7, 0, 1, 0);
inline const uint32_t kPage15 = Gp0Stream::page(9, 0, 2, 0);
inline const uint32_t kClut4 = Gp0Stream::clut(0, 480);
inline const uint32_t kClut8 = Gp0Stream::clut(0, 481);

inline std::vector<CorpusCase> gp0_corpus()
{
    using S = Gp0Stream;
    return {
        {"fills", S::kExact,
         [](S& s) {
             s.fill(S::rgb(255, 0, 0), 0, 256, 64, 32);
             s.fill(S::rgb(8, 16, 248), 17, 300, 33, 7);
             s.fill(S::rgb(128, 128, 128), 1000, 400, 100, 30);  // wraps to column 0
             s.fill(S::rgb(0, 255, 0), 900, 500, 50, 30);        // wraps to row 0
             s.mask(true, true);
             s.fill(S::rgb(255, 255, 0), 40, 260, 20, 20);  // fills ignore the mask settings
             s.mask(false, false);
         }},
        {"uploads", S::kExact,
         [](S& s) {
             std::vector<uint16_t> a(37 * 11), b(48 * 20);
             for (size_t i = 0; i < a.size(); ++i) a[i] = uint16_t(i * 2654435761u >> 13);
             for (size_t i = 0; i < b.size(); ++i) b[i] = uint16_t(i * 40503u);
             s.upload(3, 300, 37, 11, a);
             s.upload(1000, 500, 48, 20, b);  // wraps at both edges
             for (int i = 0; i < 20; ++i) s.upload(100 + i, 320, 1, 1, {uint16_t(0x8000 | i * 1000)});
         }},
        {"copies", S::kExact,
         [](S& s) {
             s.copy(576, 0, 100, 300, 64, 40);
             s.copy(100, 300, 101, 300, 64, 40);  // onto itself, one pixel right
             s.mask(true, false);
             s.copy(576, 0, 300, 300, 32, 32);
             s.mask(true, true);
             s.copy(600, 10, 310, 310, 32, 32);  // only pixels whose bit 15 is clear change
             s.mask(false, false);
             // A source running past the VRAM edge: the software rasteriser
             // wraps to columns 0.. of the source rows. The columns past the
             // edge and the destination beside it hold patterns of their own,
             // so a renderer that cuts the copy there shows up.
             s.upload(1000, 256, 24, 8, edge_pattern(24, 0x0421));
             s.upload(0, 256, 76, 8, edge_pattern(76, 0x7C00));
             s.upload(200, 400, 100, 8, edge_pattern(100, 0x03E0));
             s.copy(1000, 256, 200, 400, 100, 8);
             // A copy into a texture page, then a sprite sampling it: the
             // texture the sprite reads must hold the copied texels.
             s.copy(320, 0, 576, 100, 32, 32);
             s.draw_mode(kPage15);
             s.sprite(0x808080, false, false, 400, 300, 0, 100, 0, 32, 32);
         }},
        {"rectangles", S::kExact,
         [](S& s) {
             s.rect(S::rgb(200, 100, 50), false, 10, 260, 40, 30);
             for (int mode = 0; mode < 4; ++mode) {
                 s.draw_mode(S::page(0, 0, 0, mode));
                 s.rect(S::rgb(160, 96, 248), true, 60 + mode * 50, 260, 40, 30);
             }
             s.mask(true, false);
             s.rect(S::rgb(0, 0, 248), false, 10, 300, 30, 30);
             s.mask(false, true);
             s.rect(S::rgb(0, 248, 0), false, 20, 310, 30, 30);
             s.mask(false, false);
             // One pixel wide, one pixel high.
             s.rect(S::rgb(248, 248, 248), false, 880, 260, 1, 20);
             s.rect(S::rgb(248, 0, 248), false, 890, 260, 20, 1);
             // Sprites of each depth, neutral, modulated and raw.
             s.draw_mode(kPage4);
             s.sprite(0x808080, false, false, 300, 260, 0, 0, kClut4, 64, 48);
             s.sprite(S::rgb(200, 64, 136), false, false, 370, 260, 8, 16, kClut4, 40, 40);
             s.sprite(S::rgb(40, 40, 40), false, true, 420, 260, 3, 5, kClut4, 30, 30);
             s.draw_mode(kPage8);
             s.sprite(0x808080, false, false, 460, 260, 0, 0, kClut8, 64, 48);
             s.draw_mode(kPage15);
             s.sprite(0x808080, false, false, 530, 260, 0, 0, 0, 64, 48);
             s.sprite(S::rgb(248, 200, 80), false, false, 600, 260, 20, 10, 0, 50, 40);
             // Fixed sizes.
             s.sprite(0x808080, false, false, 660, 260, 30, 30, 0, 0, 0, 1);
             s.sprite(0x808080, false, false, 670, 260, 30, 30, 0, 0, 0, 2);
             s.sprite(0x808080, false, false, 690, 260, 30, 30, 0, 0, 0, 3);
             // Semi-transparent sprites in every mode: only STP texels blend.
             for (int mode = 0; mode < 4; ++mode) {
                 s.draw_mode(S::page(5, 0, 0, mode));
                 s.sprite(0x808080, true, false, 300 + mode * 70, 330, 0, 0, kClut4, 64, 40);
                 s.draw_mode(S::page(9, 0, 2, mode));
                 s.sprite(0x808080, true, false, 300 + mode * 70, 380, 0, 0, 0, 64, 40);
             }
             // Texture windows.
             s.draw_mode(kPage15);
             s.texture_window(2, 3, 3, 1);
             s.sprite(0x808080, false, false, 600, 330, 0, 0, 0, 64, 64);
             s.draw_mode(kPage4);
             s.texture_window(1, 1, 0, 5);
             s.sprite(0x808080, false, false, 680, 330, 0, 0, kClut4, 64, 64);
             s.texture_window(0, 0, 0, 0);
             // Mask bits with textures: STP texels set the mask, then a checked sprite skips them.
             s.mask(false, false);
             s.draw_mode(kPage15);
             s.sprite(0x808080, false, false, 760, 260, 0, 0, 0, 64, 64);
             s.mask(true, true);
             s.draw_mode(kPage4);
             s.sprite(0x808080, false, false, 780, 280, 0, 0, kClut4, 64, 64);
             s.draw_mode(S::page(5, 0, 0, 1));
             s.sprite(0x808080, true, false, 790, 290, 0, 0, kClut4, 64, 64);
             s.mask(false, false);
         }},
        {"triangles", S::kEdges,
         [](S& s) {
             s.flat_tri(S::rgb(255, 0, 0), false, {10, 260}, {60, 260}, {10, 310});
             s.flat_tri(S::rgb(0, 200, 0), false, {80, 300}, {130, 265}, {120, 330});
             s.flat_quad(S::rgb(50, 50, 200), false, {150, 260}, {200, 262}, {148, 300}, {205, 310});
             s.gouraud_tri(false, S::rgb(0, 0, 0), {220, 260}, S::rgb(128, 0, 0), {252, 260}, S::rgb(0, 0, 0),
                           {220, 292});
             s.gouraud_tri(false, S::rgb(248, 0, 0), {260, 260}, S::rgb(0, 248, 0), {320, 270}, S::rgb(0, 0, 248),
                           {280, 320});
             for (int mode = 0; mode < 4; ++mode) {
                 s.draw_mode(S::page(0, 0, 0, mode));
                 s.flat_tri(S::rgb(120, 200, 248), true, {10 + mode * 60, 340}, {60 + mode * 60, 340},
                            {10 + mode * 60, 390});
                 s.gouraud_tri(true, S::rgb(248, 0, 0), {30 + mode * 60, 400}, S::rgb(0, 248, 0), {80 + mode * 60, 400},
                               S::rgb(0, 0, 248), {30 + mode * 60, 450});
             }
             // Textured: texel per pixel (u, v follow x, y), each depth, and mirrored.
             s.tex_tri(0x808080, false, false, {{300, 260}, 0, 0}, {{364, 260}, 64, 0}, {{300, 324}, 0, 64}, kClut4,
                       kPage4);
             s.tex_tri(0x808080, false, false, {{380, 260}, 0, 0}, {{444, 260}, 64, 0}, {{380, 324}, 0, 64}, kClut8,
                       kPage8);
             s.tex_tri(0x808080, false, false, {{460, 260}, 0, 0}, {{524, 260}, 64, 0}, {{460, 324}, 0, 64}, 0,
                       kPage15);
             s.tex_tri(0x808080, false, false, {{540, 260}, 64, 0}, {{604, 260}, 0, 0}, {{540, 324}, 64, 64}, 0,
                       kPage15);
             s.tex_tri(S::rgb(200, 64, 136), false, false, {{620, 260}, 0, 0}, {{684, 260}, 64, 0}, {{620, 324}, 0, 64},
                       kClut4, kPage4);
             s.shaded_tex_tri(false, S::rgb(128, 128, 128), {{700, 260}, 0, 0}, S::rgb(128, 128, 128),
                              {{764, 260}, 64, 0}, S::rgb(128, 128, 128), {{700, 324}, 0, 64}, kClut8, kPage8);
             for (int mode = 0; mode < 4; ++mode) {
                 const uint32_t page = S::page(9, 0, 2, mode);
                 s.tex_tri(0x808080, true, false, {{300 + mode * 70, 340}, 0, 0}, {{364 + mode * 70, 340}, 64, 0},
                           {{300 + mode * 70, 404}, 0, 64}, 0, page);
             }
             s.texture_window(2, 2, 1, 3);
             s.tex_tri(0x808080, false, false, {{600, 340}, 0, 0}, {{664, 340}, 64, 0}, {{600, 404}, 0, 64}, 0,
                       kPage15);
             s.texture_window(0, 0, 0, 0);
             s.mask(true, false);
             s.flat_tri(S::rgb(248, 248, 0), false, {700, 340}, {760, 340}, {700, 400});
             s.mask(false, true);
             s.flat_tri(S::rgb(0, 248, 248), false, {690, 350}, {770, 350}, {730, 410});
             s.mask(false, false);
             s.offset(40, 20);
             s.flat_tri(S::rgb(99, 33, 200), false, {760, 400}, {800, 420}, {770, 440});
             s.offset(0, 0);
         }},
        {"lines", S::kEdges,
         [](S& s) {
             s.line(S::rgb(255, 255, 255), false, {10, 260}, {100, 260});
             s.line(S::rgb(255, 0, 0), false, {10, 270}, {100, 300});
             s.line(S::rgb(0, 255, 0), false, {110, 260}, {120, 330});
             s.line(S::rgb(0, 0, 255), false, {200, 300}, {130, 270});
             s.line(S::rgb(255, 255, 0), false, {210, 265}, {210, 265});
             s.shaded_line(false, S::rgb(248, 0, 0), {220, 260}, S::rgb(0, 0, 248), {300, 290});
             s.polyline(S::rgb(200, 100, 0), {{310, 260}, {350, 300}, {390, 262}, {420, 320}});
             for (int mode = 0; mode < 4; ++mode) {
                 s.draw_mode(S::page(0, 0, 0, mode));
                 s.line(S::rgb(96, 160, 224), true, {10 + mode * 40, 340}, {45 + mode * 40, 380});
             }
         }},
        {"software scene", S::kEdges,
         [](S& s) {
             std::vector<uint32_t> w = gp0_scene::words();
             s.words.insert(s.words.end(), w.begin(), w.end());
             s.outlines.push_back({{10, 10}, {60, 10}, {10, 60}});
             s.outlines.push_back({{100, 10}, {132, 10}, {100, 42}});
         }},
    };
}
