#pragma once
// Pictures saved as 8-bit truecolour PNG with stored (uncompressed) deflate
// blocks, so a screenshot costs a copy and two checksums, not a compressor.
#include <cstdint>
#include <cstdio>

// Writes one PNG chunk: length, type, data and the CRC of type and data.
bool png_chunk(std::FILE* f, const char type[4], const uint8_t* data, uint64_t len);
// Writes a W x H tightly packed RGB picture, top row first.
bool png_write_rgb(std::FILE* f, const uint8_t* rgb, int w, int h);
// The same with an alpha channel (W x H x 4 bytes).
bool png_write_rgba(std::FILE* f, const uint8_t* rgba, int w, int h);
// The same picture saved to a file through a temporary sibling, so a full disk
// never replaces a good picture with a cut one.
bool png_save_rgb(const char* path, const uint8_t* rgb, int w, int h);
// The same, refusing (false) when the file already exists.
bool png_save_rgb_new(const char* path, const uint8_t* rgb, int w, int h);
