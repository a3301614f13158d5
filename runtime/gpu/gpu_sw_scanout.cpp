// Software display scan-out: 15-bit VRAM (or its scaled copy) to 32-bit pixels.
#include <cstddef>

#include "runtime/gpu/gpu_sw.h"
#include "runtime/gpu/gpu_sw_state.h"

namespace sw {

// Converts a rectangle of 15-bit VRAM into opaque 32-bit pixels, copying the top bits of a channel
// into its low bits so that 31 becomes 255 and not 248. Source coordinates wrap at the edges of
// the surface. The scaled renderer reads the enlarged copy and hands over to the native one when
// there is no such copy, so the size of the output follows the current scale.
uint32_t expand555(uint16_t p) {
    const uint32_t r = p & 31, gg = (p >> 5) & 31, b = (p >> 10) & 31;
    return 0xFF000000u | ((r << 3 | r >> 2) << 16) | ((gg << 3 | gg >> 2) << 8) | (b << 3 | b >> 2);
}

}  // namespace sw

namespace {

using sw::g;

uint32_t* out_row(uint32_t* out, int32_t pitch_bytes, int32_t k) {
    return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(out) + size_t(k) * pitch_bytes);
}

}  // namespace

extern "C" {

int32_t sw_render_display(uint32_t* out, int32_t pitch_bytes, uint32_t x, uint32_t y, int32_t w,
                          int32_t h) {
    if (w < 1 || h < 1 || !out) return 0;
    for (int32_t k = 0; k < h; ++k) {
        const uint16_t* row = g.vram + size_t((y + uint32_t(k)) & 511) * sw::kVramW;
        uint32_t* dst = out_row(out, pitch_bytes, k);
        for (int32_t i = 0; i < w; ++i) dst[i] = sw::expand555(row[(x + uint32_t(i)) & 1023]);
    }
    return w * h;
}

int32_t sw_render_display_hires(uint32_t* out, int32_t pitch_bytes, uint32_t x, uint32_t y,
                                int32_t w, int32_t h) {
    if (!g.hr || g.scale < 2) return sw_render_display(out, pitch_bytes, x, y, w, h);
    if (w < 1 || h < 1 || !out) return 0;
    const int32_t s = g.scale;
    // The output grows with the scale: at scale 2 a 320x240 request writes 640x480 pixels and
    // returns 307200, so out and pitch_bytes must allow for that.
    for (int32_t k = 0; k < h * s; ++k) {
        const uint16_t* row = g.hr + size_t((int32_t(y) * s + k) % g.hr_h) * g.hr_w;
        uint32_t* dst = out_row(out, pitch_bytes, k);
        for (int32_t i = 0; i < w * s; ++i) dst[i] = sw::expand555(row[(int32_t(x) * s + i) % g.hr_w]);
    }
    return w * h * s * s;
}

}  // extern "C"
