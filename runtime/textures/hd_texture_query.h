#pragma once
// What a textured draw samples, as both texture-pack layouts match it.
#include <cstdint>

struct HdTextureDrawQuery {
    uint16_t page_x;  // texture page origin column in VRAM words
    uint16_t page_y;  // texture page origin row
    uint8_t depth;    // 0 4-bit indexed, 1 8-bit indexed, 2 15-bit direct
    uint8_t u_min, u_max, v_min, v_max;  // inclusive texel box within the page, after the texture window
    uint16_t clut_x;
    uint16_t clut_y;
    const uint16_t* vram;  // 1024 x 512 words, row stride 1024
    uint64_t vram_words;
};

namespace hd_query {
constexpr uint64_t kVramWords = 1024 * 512;
// Draw mode word fields (GP0 texpage attribute).
constexpr uint32_t page_x_of(uint32_t mode) { return (mode & 15u) * 64u; }
constexpr uint32_t page_y_of(uint32_t mode) { return ((mode >> 4) & 1u) * 256u; }
constexpr uint32_t depth_of(uint32_t mode) { return (mode >> 7) & 3u; }
}  // namespace hd_query
