#pragma once
// Replacement images (PNG, JPEG, WebP) are checked by their header against fixed
// limits before a single pixel is allocated, then decoded to packed RGBA8.
// Stateless and safe to call from any thread; refusals are a false result and
// one English message.
#include <cstdint>
#include <string>
#include <vector>

struct TextureImageProbe {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t format = 0;  // 0 PNG, 1 JPEG, 2 WebP
};

struct DecodedTextureImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;  // width x height x 4, rows top to bottom, R G B A
};

namespace texture_image {
constexpr uint64_t kMaxEncodedBytes = 67108864;
constexpr uint32_t kMaxSide = 8192;
constexpr uint64_t kMaxPixels = 16777216;
enum Format : uint32_t { kPng = 0, kJpeg = 1, kWebp = 2 };
}  // namespace texture_image

bool texture_image_probe(const uint8_t* data, uint64_t size, uint64_t max_rgba_bytes, TextureImageProbe& probe,
                         std::string& error);
bool texture_image_decode(const uint8_t* data, uint64_t size, uint64_t max_rgba_bytes, DecodedTextureImage& image,
                          std::string& error);
