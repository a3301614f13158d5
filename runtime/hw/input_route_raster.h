#pragma once
// The raster comparison clock: when input routes are compared against the
// reference core, its line-by-line NTSC scan-out times the VBlank edges, drives
// the root counters' reference clock and may supply GPUSTAT bits 31 and 13.
// Chosen at start-up by PSX_INPUT_ROUTE_FIELD_MODEL (and PSX_GPU_STATUS_MODEL);
// anything it does not model ends the run with status 4.
#include <cstdint>

#include "runtime/hw/source_raster_clock.h"

extern "C" {

// The raster clock (`input_route_raster`); its wire form is the raster wire.
typedef SourceRasterClock RasterClockState;

// For the input-route observer: cycles since the VBlank, cycles from the last
// edge to the next (all ones: none), the field (all ones: not modelled).
struct InterruptsFieldState {
    uint32_t cycles_since_vblank;
    uint32_t period;
    uint32_t field;
};

int32_t interrupts_raster_comparison_active(void);
// Every GP1 word the GPU takes (mirrors 00h, 05h, 07h and 08h).
void interrupts_raster_gp1(uint32_t word);
// 1 with *out holding GPUSTAT bits 31 and 13 when the status model supplies them.
int32_t interrupts_raster_gpu_status(uint32_t* out);
void input_route_raster_recompute(void);

// The 80-byte raster wire of the live clock.
uint32_t interrupts_raster_wire_bytes(void);
void interrupts_raster_wire_write(uint8_t* out);
// 1 when accepted and applied; 0 (nothing changed) otherwise.
int32_t interrupts_raster_wire_read(const uint8_t* data, uint32_t length);

// The "ISR1" block the GPU's state section ends with: 92 bytes while the
// raster clock runs, else 0.
uint32_t interrupts_source_snapshot_bytes(void);
void interrupts_source_snapshot_write(uint8_t* out);
// Validates; with apply, also installs. 1 when accepted.
int32_t interrupts_source_snapshot_read(const uint8_t* data, uint32_t length, int32_t apply);

// Undelivered VBlank rises (0 or 1), carried by the interrupt timing wire.
uint32_t interrupts_raster_pending(void);
void interrupts_raster_set_pending(uint32_t pending);

// A state image was loaded; raster_present says whether it carried the raster section.
void interrupts_note_state_load(int32_t raster_present);
void interrupts_observer_field_state(InterruptsFieldState* out);
// Negative controls of the state tools: bends one raster field by 1; 0 for an unknown name.
int32_t interrupts_raster_perturb(const char* name);

}  // extern "C"

// The video timing's side of the clock (internal to the machine core).
namespace input_route_raster {
constexpr uint64_t NO_DEADLINE = ~0ull;
constexpr uint32_t ISR1_BYTES = 12 + source_clock::WIRE_BYTES;
// Starts the clock (selection at start-up) and, with gpu_status, the GPUSTAT model.
void start(bool gpu_status);
void stop();
bool active();
// Runs the clock n cycles on (the scheduler's advance).
void advance(uint32_t n);
uint32_t cycles_to_vblank();
bool rise_pending();
// Cycles from the last rise to the next (all ones: none), the period a deferred edge uses.
uint64_t period();
// Delivers one pending rise; returns the cycles since it.
uint32_t deliver_rise();
uint64_t deadline();
uint32_t field();
// The loaded state carried the raster section.
bool state_load_raster_present();
}  // namespace input_route_raster
