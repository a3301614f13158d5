#pragma once
// Names of DuckStation-layout replacement images: each encodes what VRAM content
// it replaces. Parsing, formatting (upper-case hex, no extension) and the two
// content hashes (XXH3-64, seed 0, over little-endian 16-bit words).
#include <cstddef>
#include <cstdint>
#include <string_view>

struct DuckTextureKey {
    uint64_t hash;
    uint64_t palette_hash;
    uint16_t source_width;
    uint16_t source_height;
    uint16_t offset_x;
    uint16_t offset_y;
    uint16_t width;
    uint16_t height;
    uint8_t kind;  // 0 texupload, 1 texpage
    uint8_t mode;  // 0 P4, 1 P8, 2 C16
    uint8_t semi_transparent;
    uint8_t palette_min;
    uint8_t palette_max;
};

namespace duck_names {
enum Kind : uint8_t { kTexUpload = 0, kTexPage = 1 };
enum Mode : uint8_t { kP4 = 0, kP8 = 1, kC16 = 2 };
constexpr size_t kMaxNameLength = 192;
constexpr uint64_t kVramWords = 1024 * 512;
// Texels per VRAM word for a mode, and its base-2 logarithm.
constexpr uint32_t texels_per_word(uint32_t mode) { return 4u >> mode; }
// ".png", ".jpg", ".jpeg" or ".webp" in any letter case (the extension with its dot).
bool is_image_extension(std::string_view extension);
bool key_valid(const DuckTextureKey& key);
}  // namespace duck_names

extern "C" {
int duck_texture_parse_name(const char* name, DuckTextureKey* key);
int duck_texture_format_name(const DuckTextureKey* key, char* out, size_t size);
uint64_t duck_texture_hash_words_le(const uint16_t* words, uint64_t count);
uint64_t duck_texture_hash_rect(const uint16_t* vram, uint64_t vram_words, uint32_t x, uint32_t y, uint32_t w,
                                uint32_t h);
}
