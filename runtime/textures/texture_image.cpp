#include "runtime/textures/texture_image.h"

#include <cstring>
#include <new>

#include <stb_image.h>
#include <webp/decode.h>

namespace {

constexpr uint8_t png_magic[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

bool fail(std::string& error, const char* message) {
    try {
        error = message;
    } catch (...) {
    }
    return false;
}

// The header check both entry points share; fills the probe only on success.
bool check_header(const uint8_t* data, uint64_t size, uint64_t max_rgba_bytes, TextureImageProbe& out,
                  std::string& error) {
    using namespace texture_image;
    if (!data || size == 0) return fail(error, "texture image is empty");
    if (size > kMaxEncodedBytes) return fail(error, "texture image exceeds 64 MiB encoded limit");
    uint32_t format = 0;
    uint64_t width = 0, height = 0;
    if (size >= 8 && std::memcmp(data, png_magic, 8) == 0) {
        int w = 0, h = 0, n = 0;
        if (!stbi_info_from_memory(data, int(size), &w, &h, &n)) return fail(error, "malformed PNG texture image header");
        format = kPng;
        width = uint64_t(w > 0 ? w : 0);
        height = uint64_t(h > 0 ? h : 0);
    } else if (size < 2) {
        return fail(error, "texture image must be PNG, JPEG, or WebP");
    } else if (data[0] == 0xFF && data[1] == 0xD8) {
        int w = 0, h = 0, n = 0;
        if (!stbi_info_from_memory(data, int(size), &w, &h, &n)) return fail(error, "malformed JPEG texture image header");
        format = kJpeg;
        width = uint64_t(w > 0 ? w : 0);
        height = uint64_t(h > 0 ? h : 0);
    } else if (size >= 12 && std::memcmp(data, "RIFF", 4) == 0 && std::memcmp(data + 8, "WEBP", 4) == 0) {
        WebPBitstreamFeatures features;
        if (WebPGetFeatures(data, size_t(size), &features) != VP8_STATUS_OK)
            return fail(error, "malformed WebP texture image header");
        if (features.has_animation) return fail(error, "animated WebP texture images are unsupported");
        format = kWebp;
        width = uint64_t(features.width > 0 ? features.width : 0);
        height = uint64_t(features.height > 0 ? features.height : 0);
    } else {
        return fail(error, "texture image must be PNG, JPEG, or WebP");
    }
    if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide)
        return fail(error, "texture image dimensions exceed 8192 pixels per side");
    if (width * height > kMaxPixels || width * height * 4 > max_rgba_bytes)
        return fail(error, "texture image exceeds decoded RGBA budget (maximum 64 MiB)");
    out.width = uint32_t(width);
    out.height = uint32_t(height);
    out.format = format;
    return true;
}

}  // namespace

bool texture_image_probe(const uint8_t* data, uint64_t size, uint64_t max_rgba_bytes, TextureImageProbe& probe,
                         std::string& error) {
    probe = TextureImageProbe{};
    error.clear();
    return check_header(data, size, max_rgba_bytes, probe, error);
}

bool texture_image_decode(const uint8_t* data, uint64_t size, uint64_t max_rgba_bytes, DecodedTextureImage& image,
                          std::string& error) {
    image.width = 0;
    image.height = 0;
    std::vector<uint8_t>().swap(image.pixels);
    error.clear();
    TextureImageProbe probe;
    if (!check_header(data, size, max_rgba_bytes, probe, error)) return false;
    const size_t bytes = size_t(probe.width) * probe.height * 4;
    std::vector<uint8_t> pixels;
    try {
        if (probe.format == texture_image::kWebp) {
            pixels.assign(bytes, 0);
            if (!WebPDecodeRGBAInto(data, size_t(size), pixels.data(), bytes, int(probe.width * 4)))
                return fail(error, "malformed WebP texture image payload");
        } else {
            int w = 0, h = 0, n = 0;
            stbi_uc* decoded = stbi_load_from_memory(data, int(size), &w, &h, &n, 4);
            if (!decoded) return fail(error, "malformed PNG/JPEG texture image payload");
            if (uint32_t(w) != probe.width || uint32_t(h) != probe.height) {
                stbi_image_free(decoded);
                return fail(error, "texture dimensions changed during decode");
            }
            try {
                pixels.assign(decoded, decoded + bytes);
            } catch (...) {
                stbi_image_free(decoded);
                throw;
            }
            stbi_image_free(decoded);
        }
    } catch (...) {
        return fail(error, "texture image allocation failed");
    }
    image.width = probe.width;
    image.height = probe.height;
    image.pixels = std::move(pixels);
    return true;
}
