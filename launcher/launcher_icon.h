#pragma once
// A desktop icon for the game made from a picture (the cover, or the icon of
// the game's save on a memory card): fitted into a square and written as a
// four-size Windows icon and as a PNG. Pixels are 8-bit RGBA, top row first.
#include <cstddef>
#include <cstdint>

void launcher_icon_square(const uint8_t* src, int width, int height, int side, int pixel_art, uint8_t* out);
int launcher_icon_write_ico(const char* path, const uint8_t* pixels, int width, int height, int pixel_art);
int launcher_icon_write_png(const char* path, const uint8_t* pixels, int width, int height, int side, int pixel_art);
int icon_save(const char* path, const uint8_t* bytes, size_t length);
int launcher_icon_from_memcard(const char* card_path, const char* const* serials, int count, uint8_t out[1024],
                               int* block);
int icon_plain_code(const char* text, int n, char out[16]);
int icon_code_listed(const char* code, const char* const* serials, int count);
void icon_decode_frame(const uint8_t* block, uint8_t out[1024]);
