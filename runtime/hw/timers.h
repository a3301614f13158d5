/*
 * Declares register access, time keeping, interrupt forecasts and state snapshots for the
 * counters, with the mode bits and register offsets they share. timers_cycles_to_irq says how far
 * off the next interrupt is, and timers_advance does the counting and fires what falls due.
 * Advance the counters to the present before reading or writing a register, because the access
 * works on the stored value.
 */
#pragma once
// The three root counters (timers 0-2): 16-bit counters with mode and target,
// advanced lazily by the clock's service loop; interrupts 4, 5 and 6.
#include <cstdint>

#include "runtime/bus/io_regs.h"

extern "C" {

extern uint64_t g_timer_irq_fired[3];

void timers_init(void);
uint32_t timers_read(uint32_t address);
void timers_write(uint32_t address, uint32_t value);
void timers_advance(uint32_t cycles);
uint32_t timers_cycles_to_irq(uint32_t mask);
void timer_fire_irq(int counter);
void timers_tick(uint32_t cycles);
void timers_get_snapshot(uint16_t values[3], uint32_t modes[3], uint16_t targets[3], uint32_t toggles[3],
                         uint32_t fracs[3]);
void timers_set_snapshot(const uint16_t values[3], const uint32_t modes[3], const uint16_t targets[3],
                         const uint32_t toggles[3], const uint32_t fracs[3]);
void timers_get_debug(int index, uint16_t* value, uint16_t* target, uint32_t* mode, uint64_t* irq_count);

}  // extern "C"

// Mode register of a root counter.
namespace timer_mode {
constexpr uint32_t SYNC_ENABLE = 1u << 0;
constexpr uint32_t SYNC_MODE_SHIFT = 1;
constexpr uint32_t SYNC_MODE_MASK = 3u << SYNC_MODE_SHIFT;
constexpr uint32_t RESET_AT_TARGET = 1u << 3;
// Fires when the count arrives at the target; a target equal to the current value is 65536 ticks
// away.
constexpr uint32_t IRQ_ON_TARGET = 1u << 4;
constexpr uint32_t IRQ_ON_WRAP = 1u << 5;
constexpr uint32_t IRQ_ANY = IRQ_ON_TARGET | IRQ_ON_WRAP;
// When clear, the first event disarms both interrupt sources.
constexpr uint32_t IRQ_REPEAT = 1u << 6;
constexpr uint32_t IRQ_TOGGLE = 1u << 7;
constexpr uint32_t CLOCK_SOURCE_A = 1u << 8;  // timer 0: dot clock, timer 1: horizontal blank
constexpr uint32_t CLOCK_SOURCE_B = 1u << 9;  // timer 2: system clock / 8
constexpr uint32_t IRQ_LINE_IDLE = 1u << 10;  // 1 = not requesting
// This flag and REACHED_WRAP are set even with interrupts disabled, and stay set until the mode is
// read or written.
constexpr uint32_t REACHED_TARGET = 1u << 11;
constexpr uint32_t REACHED_WRAP = 1u << 12;
// Bits 0 to 9; the three status bits above them are not taken from a written value.
constexpr uint32_t WRITABLE = 0x3FF;
}  // namespace timer_mode

namespace timer_regs {
constexpr uint32_t BASE = io::TIMERS_BASE;
constexpr uint32_t END = io::TIMERS_LAST + 1;
constexpr uint32_t VALUE = 0x0;
constexpr uint32_t MODE = 0x4;
constexpr uint32_t TARGET = 0x8;
constexpr uint32_t DOTCLOCK_DIVIDER = 5;
constexpr uint32_t SYSCLOCK_DIVIDER = 8;
constexpr uint32_t STATE_SECTION = 5;
// Three counters of 2 + 4 + 2 + 4 + 4 bytes; a section of another length is refused.
constexpr uint32_t SECTION_BYTES = 48;
}  // namespace timer_regs

extern "C" {
// Source-profile clocks.
int timers_source_active(void);
uint32_t timers_source_raster_enabled(void);
void timers_source_raster_event(void* ctx, uint64_t cycle, int kind, int level);
void timers_source_raster_finish(uint64_t cycle);
int timers_source_hblank_counter_read(uint32_t address);
uint32_t timers_source_wire_bytes(void);
uint8_t* timers_source_wire_write(uint8_t* out);
int timers_source_wire_read(const uint8_t* data, int length);
int timers_source_perturb(const char* name);
}

namespace timers_source {
constexpr uint32_t WIRE_BYTES = 60;
constexpr uint32_t STATE_SECTION = 29;
constexpr int RASTER_HBLANK = 1;
constexpr int RASTER_VBLANK_LEVEL = 2;
}  // namespace timers_source
