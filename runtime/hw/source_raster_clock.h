#pragma once
// The reference core's NTSC raster clock, shared by the interrupt controller's
// comparison clock and the reference GPU model: the GPU clock runs at
// 103896/65536 of the CPU clock, lines alternate between 3412 and 3413 GPU
// clocks (a body of 3212 or 3213 and a tail of 200), fields of 263 or 262
// lines. The layout is the wire layout (80 bytes, little-endian).
#include <cstdint>

namespace source_clock {
constexpr uint64_t GPU_PER_CPU_Q16 = 103896;
// 103896 mod 65536: a clock started at cycle 0 keeps fraction = cycle x this, mod 65536.
constexpr uint32_t FRACTION_PER_CYCLE = 38360;
constexpr uint32_t LINE_BODY = 3212;
constexpr uint32_t LINE_TAIL = 200;
constexpr uint32_t FIELD_LINES = 263;
constexpr uint32_t MODE_480 = 1u << 2;
constexpr uint32_t MODE_PAL = 1u << 3;
constexpr uint32_t MODE_INTERLACE = 1u << 5;
constexpr uint32_t MODE_MASK = 0xF7;  // GP1(08h) bits kept: everything but PAL
constexpr uint32_t WIRE_BYTES = 80;
// Events a stepping clock reports: the end of a line's body, and the VBlank level.
constexpr int EVENT_HBLANK = 1;
constexpr int EVENT_VBLANK_LEVEL = 2;
}  // namespace source_clock

extern "C" {

struct SourceRasterClock {
    uint64_t raster_cycle;  // CPU cycle up to which the clock has run
    uint64_t vblank_cycle;  // CPU cycle of the last VBlank rise
    uint32_t fraction;      // Q16 GPU-clock fraction
    uint32_t remaining;     // GPU clocks left in the current line phase
    uint32_t line_phase;    // 0 body, 1 the 200-clock tail
    uint32_t line_parity;
    uint32_t scanline;
    uint32_t lines;  // 263 or 262
    uint32_t field;
    uint32_t mode;   // GP1(08h) & 0xF7
    uint32_t start;  // GP1(07h) vertical display range
    uint32_t end;
    uint32_t blank;  // in vertical blank
    uint32_t vblank_count;
    uint32_t y_start;   // GP1(05h) display area top
    uint32_t y_offset;  // lines scanned since the rise
    uint32_t readout_y; // VRAM line being scanned
    uint32_t readout_field;
};
static_assert(sizeof(SourceRasterClock) == 80, "the raster clock's wire layout is 80 bytes");

// Receives a stepping clock's events at the CPU cycle of their line boundary:
// kind EVENT_HBLANK with the blank flag, or EVENT_VBLANK_LEVEL with the new level.
typedef void (*SourceRasterEventSink)(void* ctx, uint64_t cycle, int kind, int level);

// The power-on clock: remaining 3212, 263 lines, display 16..256, in blank.
SourceRasterClock source_raster_clock_power_on(void);
// Advances the clock by n CPU cycles (n below 2^32).
void source_raster_clock_step(SourceRasterClock* clock, uint32_t n);
// The same, reporting each line event to sink (may be null).
void source_raster_clock_step_events(SourceRasterClock* clock, uint32_t n, SourceRasterEventSink sink, void* ctx);
// CPU cycles (rounded up) that g GPU clocks take with a carried fraction.
uint64_t source_gpu_clocks_to_cycles(uint64_t g, uint32_t fraction);
// CPU cycles from the clock's raster cycle to its next VBlank rise, found by
// running a copy for at most 1056 line phases; all ones when there is none.
uint64_t source_raster_clock_cycles_to_rise(const SourceRasterClock* clock);

// The record's consistency rules; 1 when they hold. An inconsistent fraction
// is named on standard error, the other refusals are silent.
int source_raster_clock_check(const SourceRasterClock* clock);
// The 80-byte wire form, field by field; writes nothing to a null destination.
void source_raster_clock_wire_write(const SourceRasterClock* clock, uint8_t* out);
// Decodes and checks a record; 1 and *clock filled when accepted, else *clock untouched.
int source_raster_clock_wire_read(const uint8_t* data, uint32_t length, SourceRasterClock* clock);

}  // extern "C"
