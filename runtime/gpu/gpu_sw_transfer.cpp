// Software VRAM transfers: single pixels and blocks in and out, keeping the
// internal-resolution copy in step.
#include <cstring>

#include "runtime/gpu/gpu_sw.h"
#include "runtime/gpu/gpu_sw_state.h"

namespace {

using sw::g;

// Repeats one VRAM pixel over its scale by scale block: at scale 2, column 5 fills columns 10 and
// 11. The modulo wraps the block inside the copy.
void hr_block(int32_t col, int32_t row, uint16_t value) {
    const int32_t s = g.scale;
    for (int32_t r = 0; r < s; ++r) {
        uint16_t* dst = g.hr + size_t((row * s + r) % g.hr_h) * g.hr_w;
        for (int32_t c = 0; c < s; ++c) dst[(col * s + c) % g.hr_w] = value;
    }
}

}  // namespace

extern "C" {

// Coordinates wrap at 1024 by 512. Both copies are written together, since later drawing into the
// larger one must start from the same picture.
void sw_vram_write(uint32_t x, uint32_t y, uint16_t value) {
    g.vram[size_t(y & 511) * sw::kVramW + (x & 1023)] = value;
    if (g.hr) hr_block(int32_t(x & 1023), int32_t(y & 511), value);
}

// Reads the native copy, so the result does not depend on the internal scale.
uint16_t sw_vram_read(uint32_t x, uint32_t y) {
    return g.vram[size_t(y & 511) * sw::kVramW + (x & 1023)];
}

void sw_vram_transfer_in(uint32_t x, uint32_t y, int32_t w, int32_t h, const uint16_t* src) {
    if (w <= 0 || h <= 0 || !src || !g.vram) return;
    // Whole-VRAM upload: nothing can wrap, so one copy replaces the pixel loop.
    if (x == 0 && y == 0 && w == sw::kVramW && h == sw::kVramH) {
        std::memcpy(g.vram, src, size_t(sw::kVramW) * sw::kVramH * sizeof(uint16_t));
        if (g.hr) {
            // Each VRAM row widened once, then repeated over its scale rows.
            const int32_t s = g.scale;
            for (int32_t row = 0; row < sw::kVramH; ++row) {
                uint16_t* first = g.hr + size_t(row) * s * g.hr_w;
                // This src hides the parameter and reads back the VRAM just filled, so the copy
                // above has to come first.
                const uint16_t* src = g.vram + size_t(row) * sw::kVramW;
                for (int32_t col = 0; col < sw::kVramW; ++col)
                    for (int32_t c = 0; c < s; ++c) first[col * s + c] = src[col];
                for (int32_t r = 1; r < s; ++r)
                    std::memcpy(first + size_t(r) * g.hr_w, first, size_t(g.hr_w) * sizeof(uint16_t));
            }
        }
        return;
    }
    // Column 1000 with width 40 ends at 1040, past the edge, so a straight row copy would spill
    // into the next row.
    const bool wraps = int32_t(x & 1023) + w > sw::kVramW || int32_t(y & 511) + h > sw::kVramH;
    if (!wraps && !g.hr) {
        for (int32_t k = 0; k < h; ++k)
            std::memcpy(g.vram + size_t((y & 511) + k) * sw::kVramW + (x & 1023),
                        src + size_t(k) * w, size_t(w) * sizeof(uint16_t));
        return;
    }
    // General path: each pixel wraps on its own and updates the larger copy if there is one. src
    // is tightly packed, w pixels to a row.
    for (int32_t k = 0; k < h; ++k) {
        const int32_t row = int32_t((y + uint32_t(k)) & 511);
        for (int32_t i = 0; i < w; ++i) {
            const int32_t col = int32_t((x + uint32_t(i)) & 1023);
            const uint16_t value = src[size_t(k) * w + i];
            g.vram[size_t(row) * sw::kVramW + col] = value;
            if (g.hr) hr_block(col, row, value);
        }
    }
}

// Mirror of the upload, taken from native VRAM alone. Rows and columns wrap by masking, and dst
// receives w pixels per row without padding.
void sw_vram_transfer_out(uint32_t x, uint32_t y, int32_t w, int32_t h, uint16_t* dst) {
    if (w <= 0 || h <= 0 || !dst || !g.vram) return;
    if (x == 0 && y == 0 && w == sw::kVramW && h == sw::kVramH) {
        std::memcpy(dst, g.vram, size_t(sw::kVramW) * sw::kVramH * sizeof(uint16_t));
        return;
    }
    for (int32_t k = 0; k < h; ++k) {
        const uint16_t* row = g.vram + size_t((y + uint32_t(k)) & 511) * sw::kVramW;
        for (int32_t i = 0; i < w; ++i) dst[size_t(k) * w + i] = row[(x + uint32_t(i)) & 1023];
    }
}

}  // extern "C"
