#pragma once
// The PNG writer of every picture the program saves: 8-bit RGB, no filter,
// stored (uncompressed) deflate blocks, so a picture costs little frame time.
#include <cstdint>
#include <cstdio>

// Writes one PNG chunk: length, type, data and the CRC of type and data.
bool png_chunk(std::FILE* f, const char type[4], const uint8_t* data, uint64_t len);
// Writes a W x H tightly packed RGB picture to an open file.
bool png_write_rgb(std::FILE* f, const uint8_t* rgb, int w, int h);
// The same picture saved to a file through a temporary sibling, so a full disk
// never replaces a good picture with a cut one.
bool png_save_rgb(const char* path, const uint8_t* rgb, int w, int h);
