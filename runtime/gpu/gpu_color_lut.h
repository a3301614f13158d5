#pragma once
// Display colour model: 15-bit console colours as a chosen kind of television
// would show them, precomputed into a 32768-entry RGB table.
#include <cstdint>

extern "C" {

enum ScreenKind : int32_t { SCREEN_RAW = 0, SCREEN_CRT = 1, SCREEN_COMPOSITE = 2, SCREEN_TRINITRON = 3 };

struct ColorLutParams {
    int32_t kind;
    double strength;  // negative: the kind's default
    int32_t gamut;    // 1: Display P3 output, otherwise sRGB
};

struct ColorLut;

int32_t screen_kind_from_name(const char* name, int32_t* kind);
ColorLut* color_lut_create(const ColorLutParams* params);
void color_lut_destroy(ColorLut* table);
int32_t color_lut_is_passthrough(const ColorLut* table);
void color_lut_map555(const ColorLut* table, uint32_t color, uint8_t* r, uint8_t* g, uint8_t* b);

}  // extern "C"
