#pragma once
// A small scene as one GP0 word stream: a fill, flat and Gouraud triangles, a
// 4-bit CLUT sprite, a blended rectangle and masked rectangles. The software
// rasteriser's picture test and the OpenGL renderer's comparison both draw it.
#include <cstdint>
#include <vector>

namespace gp0_scene {

constexpr uint16_t kClut[16] = {0x0000, 0x001F, 0x03E0, 0x7C00, 0x7FFF, 0x0010, 0x0200, 0x4000,
                                0x0210, 0x4010, 0x4200, 0x1084, 0x2108, 0x318C, 0x4210, 0x5294};

inline uint32_t xy(int x, int y) { return (uint32_t(y & 0xFFFF) << 16) | uint32_t(x & 0xFFFF); }

// GP0(A0h) with its pixel words.
inline void upload(std::vector<uint32_t>& w, int x, int y, int width, int height, const uint16_t* pixels)
{
    w.insert(w.end(), {0xA0000000, xy(x, y), xy(width, height)});
    const int n = width * height;
    for (int i = 0; i < n; i += 2) w.push_back(uint32_t(pixels[i]) | (i + 1 < n ? uint32_t(pixels[i + 1]) << 16 : 0));
}

inline std::vector<uint32_t> words()
{
    std::vector<uint32_t> w;
    // Background fill: (16, 32, 64) is (2, 4, 8) in 5-bit channels.
    w.insert(w.end(), {0x02402010, xy(0, 0), xy(320, 240)});
    // Flat triangle.
    w.insert(w.end(), {0x200000FF, xy(10, 10), xy(60, 10), xy(10, 60)});
    // Gouraud triangle: red 0 at the left, 16 at x = 132.
    w.insert(w.end(), {0x30000000, xy(100, 10), 0x00000080, xy(132, 10), 0x00000000, xy(100, 42)});
    // 4-bit texture at page x 320: texel (u, v) = (u + v) & 15; CLUT at (0, 480).
    std::vector<uint16_t> tex(4 * 16);
    for (int v = 0; v < 16; ++v)
        for (int u = 0; u < 16; ++u) tex[v * 4 + u / 4] |= uint16_t(((u + v) & 15) << ((u & 3) * 4));
    upload(w, 320, 0, 4, 16, tex.data());
    upload(w, 0, 480, 16, 1, kClut);
    w.push_back(0xE1000005);                                               // page x 320, 4-bit
    w.insert(w.end(), {0x64808080, xy(200, 10), (480u << 22), xy(16, 16)});  // sprite, neutral colour
    // Semi-transparent white rectangle, average blend.
    w.insert(w.end(), {0x62FFFFFF, xy(10, 100), xy(40, 20)});
    // Masked: blue sets the mask bit, then green checks it.
    w.insert(w.end(), {0xE6000001, 0x60FF0000, xy(100, 100), xy(20, 20)});
    w.insert(w.end(), {0xE6000002, 0x6000FF00, xy(110, 110), xy(20, 20), 0xE6000000});
    return w;
}

}  // namespace gp0_scene
