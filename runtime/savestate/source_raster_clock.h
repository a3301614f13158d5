#pragma once
// The reference timing mode's NTSC raster clock: the GPU clock runs at
// 103896/65536 of the CPU clock, lines alternate between 3412 and 3413 GPU
// clocks (a body of 3212 or 3213 and a tail of 200), fields of 263 or 262
// lines. The layout is the wire layout (80 bytes, little-endian).
#include <cstdint>

namespace source_clock {
constexpr uint64_t GPU_PER_CPU_Q16 = 103896;
constexpr uint32_t LINE_BODY = 3212;
constexpr uint32_t LINE_TAIL = 200;
constexpr uint32_t FIELD_LINES = 263;
constexpr uint32_t MODE_480 = 1u << 2;
constexpr uint32_t MODE_INTERLACE = 1u << 5;
}  // namespace source_clock

extern "C" {

struct SourceRasterClock {
    uint64_t raster_cycle;
    uint64_t vblank_cycle;
    uint32_t fraction;
    uint32_t remaining;
    uint32_t line_phase;
    uint32_t line_parity;
    uint32_t scanline;
    uint32_t lines;
    uint32_t field;
    uint32_t mode;
    uint32_t start;
    uint32_t end;
    uint32_t blank;
    uint32_t vblank_count;
    uint32_t y_start;
    uint32_t y_offset;
    uint32_t readout_y;
    uint32_t readout_field;
};
static_assert(sizeof(SourceRasterClock) == 80, "the raster clock's wire layout is 80 bytes");

// The power-on clock: remaining 3212, 263 lines, display 16..256, in blank.
SourceRasterClock source_raster_clock_power_on(void);
// Advances the clock by n CPU cycles (n below 2^32).
void source_raster_clock_step(SourceRasterClock* clock, uint32_t n);
// CPU cycles (rounded up) that g GPU clocks take with a carried fraction.
uint64_t source_gpu_clocks_to_cycles(uint64_t g, uint32_t fraction);

}  // extern "C"
