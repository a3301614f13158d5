#pragma once
// The small picture of the displayed frame kept beside a saved state: 128 x 96
// pixels 0xAARRGGBB, nearest pixel from the display, and its file form.
#include <cstddef>
#include <cstdint>

namespace state_thumbnail {
constexpr int32_t WIDTH = 128;
constexpr int32_t HEIGHT = 96;
constexpr size_t PIXELS = size_t(WIDTH) * HEIGHT;
constexpr uint32_t MAGIC = 0x48545350;  // "PSTH"
constexpr size_t FILE_BYTES = 12 + PIXELS * 4;
constexpr uint32_t OPAQUE_BLACK = 0xFF000000;
}  // namespace state_thumbnail

// Renders the display; every pixel is off_pixel while the display is off.
void state_thumbnail_render(uint32_t* pixels, uint32_t off_pixel);
// The file: magic, width, height, then the pixels, little-endian.
void state_thumbnail_encode(const uint32_t* pixels, uint8_t* file);
// False unless the header is the magic with 128 x 96.
bool state_thumbnail_decode(const uint8_t* file, uint32_t* pixels);
