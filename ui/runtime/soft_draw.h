#pragma once
// Drawing primitives of the software menu renderer; every call clips to the
// surface and writes opaque pixels (0xAARRGGBB).
#include <cstdint>

struct TolvikRuntimeUi;

namespace tolvik_ui {

struct Surface {
    uint32_t* pixels;
    int width, height, stride;  // stride in bytes
};

// alpha 255 writes the colour; otherwise blends it over what is there.
void rect(const Surface& s, int x, int y, int w, int h, uint32_t rgb, int alpha);
void outline(const Surface& s, int x, int y, int w, int h, int thickness, uint32_t rgb);
// 5x7 glyphs, advance 6 x scale; stops before a glyph whose cell passes `right`.
void draw_text(const Surface& s, int x, int y, int scale, uint32_t rgb, const char* text, int right);
void render_toast_argb(const TolvikRuntimeUi* ui, const Surface& s, int unit);

}  // namespace tolvik_ui
