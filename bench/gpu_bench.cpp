// Software rasteriser fill rates: pixels per second for each primitive kind.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"

namespace {

// Page numbers step in units of 64 halfwords, so 5 * 64 = 320, the column where power_on writes
// the texture.
constexpr int32_t kPage4Bit = 5;  // page x 320, 4-bit
constexpr int32_t kClutY = 480;

// Call it before drawing: it resets the GPU, sets the scale from the benchmark's argument and
// opens the whole 1024 x 512 VRAM to drawing. Shapes stay within x 319 and y 239, so they
// overwrite neither the texture at x 320 nor the palette on row 480.
void power_on(int32_t scale) {
    gr_set_backend(0);
    gpu_init();
    gr_set_scale(scale);
    gr_set_draw_area(0, 0, 1023, 511);
    uint16_t* vram = gpu_get_vram();
    // Each halfword packs four 4-bit texels, so 64 halfwords by 256 rows make one full 256 x 256
    // page.
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 64; ++x) vram[y * 1024 + 320 + x] = uint16_t(0x1234 + x * 7 + y * 13);
    // A grey ramp: entry 0 is 0x0421 (1 in each 5-bit channel) and entry 15 is 0x4210. No entry is
    // zero, the value the console treats as transparent, so each texel gets drawn.
    for (int i = 0; i < 16; ++i) vram[kClutY * 1024 + i] = uint16_t(0x0421 * (i + 1));
}

// Triangles with 20-pixel legs: 200 pixels each, spread over a 320 x 240 screen.
template <typename Draw>
void run_triangles(benchmark::State& state, Draw draw) {
    power_on(int32_t(state.range(0)));
    // Counted in unscaled pixels, 20 * 20 / 2, so the figures at scales 1 and 4 refer to the same
    // guest work.
    const int64_t per_triangle = 200;
    int64_t pixels = 0;
    int k = 0;
    for (auto _ : state) {
        const int32_t x = (k * 37) % 300, y = (k * 53) % 220;
        draw(x, y);
        ++k;
        pixels += per_triangle;
    }
    state.counters["Mpixels/s"] = benchmark::Counter(double(pixels) / 1e6, benchmark::Counter::kIsRate);
    gr_set_scale(1);
}

void BM_FlatTriangle(benchmark::State& state) {
    run_triangles(state, [](int32_t x, int32_t y) {
        gr_draw_flat_triangle(x, y, x + 20, y, x, y + 20, 0x1234);
    });
}

void BM_GouraudTriangle(benchmark::State& state) {
    run_triangles(state, [](int32_t x, int32_t y) {
        gr_draw_gouraud_triangle(x, y, 0x001F, x + 20, y, 0x03E0, x, y + 20, 0x7C00);
    });
}

void BM_TexturedTriangle4Bit(benchmark::State& state) {
    gr_set_color_modulation(128, 128, 128, 0);
    run_triangles(state, [](int32_t x, int32_t y) {
        // Texture coordinates span 40 texels over 20 pixels, two texels per pixel.
        gr_draw_textured_triangle(x, y, 0, 0, x + 20, y, 40, 0, x, y + 20, 0, 40, 0, kClutY,
                                  kPage4Bit);
    });
}

void BM_Sprite16(benchmark::State& state) {
    power_on(int32_t(state.range(0)));
    int64_t pixels = 0;
    int k = 0;
    for (auto _ : state) {
        const int32_t x = (k * 37) % 300, y = (k * 53) % 220;
        gr_draw_textured_rect(x, y, 16, 16, 0, 0, 0, kClutY, kPage4Bit);
        ++k;
        pixels += 256;
    }
    state.counters["Mpixels/s"] = benchmark::Counter(double(pixels) / 1e6, benchmark::Counter::kIsRate);
    gr_set_scale(1);
}

// A typical frame: 2000 modulated 4-bit textured triangles of about 200 pixels.
void BM_TypicalFrame(benchmark::State& state) {
    power_on(1);
    gr_set_color_modulation(160, 128, 96, 0);
    for (auto _ : state) {
        // k restarts for each frame, so all frames draw the same 2000 triangles: about 400,000
        // pixels, or five times a 320 x 240 screen.
        for (int k = 0; k < 2000; ++k) {
            const int32_t x = (k * 37) % 300, y = (k * 53) % 220;
            gr_draw_textured_triangle(x, y, 0, 0, x + 20, y, 40, 0, x, y + 20, 0, 40, 0, kClutY,
                                      kPage4Bit);
        }
    }
    state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_FlatTriangle)->Arg(1)->Arg(4);
BENCHMARK(BM_GouraudTriangle)->Arg(1)->Arg(4);
BENCHMARK(BM_TexturedTriangle4Bit)->Arg(1)->Arg(4);
BENCHMARK(BM_Sprite16)->Arg(1)->Arg(4);
BENCHMARK(BM_TypicalFrame)->Unit(benchmark::kMillisecond);
