#pragma once
// The public-domain 8x8 basic Latin font: one byte per row from the top, bit 0
// the leftmost pixel, for the printable characters 0x20 to 0x7E.
#include <cstdint>

extern const uint8_t FONT8X8[95][8];

// Glyph rows for a byte; anything outside 0x20..0x7E draws as '?'.
const uint8_t* font8x8_glyph(unsigned char c);
