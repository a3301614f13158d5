#pragma once
// What a private X server's screen shows: the XWD file Xvfb keeps in its
// -fbdir folder (TestDisplay), read into RGB pixels.
#include <cstdint>
#include <string>

#include "tests/session/picture_compare.h"

// The screen as an RGB picture; an empty picture (w 0) when the file is not a
// 24- or 32-bit XWD image.
inline Picture read_xwd_screen(const std::string& path)
{
    Picture p;
    const std::string xwd = TempTree::read(path);
    if (xwd.size() < 100) return p;
    const auto word = [&](size_t i) {
        const auto* b = reinterpret_cast<const uint8_t*>(xwd.data()) + 4 * i;
        return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
    };
    const uint32_t w = word(4), h = word(5), lsb_first = word(7) == 0, bits = word(11), row = word(12);
    const uint32_t masks[3] = {word(14), word(15), word(16)};
    const size_t pixels = size_t(word(0)) + size_t(word(19)) * 12;
    if (bits != 32 || xwd.size() < pixels + size_t(row) * h) return p;
    p.w = int(w), p.h = int(h);
    p.rgb.resize(size_t(w) * h * 3);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const auto* b = reinterpret_cast<const uint8_t*>(xwd.data()) + pixels + size_t(y) * row + size_t(x) * 4;
            const uint32_t v = lsb_first ? uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 |
                                               uint32_t(b[3]) << 24
                                         : uint32_t(b[3]) | uint32_t(b[2]) << 8 | uint32_t(b[1]) << 16 |
                                               uint32_t(b[0]) << 24;
            for (int c = 0; c < 3; ++c) {
                uint32_t m = masks[c], shift = 0;
                while (m && !(m & 1)) m >>= 1, ++shift;
                p.rgb[(size_t(y) * w + x) * 3 + size_t(c)] = uint8_t((v & masks[c]) >> shift);
            }
        }
    return p;
}
