#pragma once
// Timed guest loads: region wait states, DMA read penalty and the R3000A load
// interlock, charged to the guest clock around the bus read.
#include <cstdint>

#include "runtime/bus/cpu_state.h"

extern "C" {

uint32_t psx_cyc_load_word_slow(CPUState* ctx, uint32_t address, uint32_t dest, uint32_t srcmask);
uint16_t psx_cyc_load_half_slow(CPUState* ctx, uint32_t address, uint32_t dest, uint32_t srcmask);
uint8_t psx_cyc_load_byte(CPUState* ctx, uint32_t address, uint32_t dest, uint32_t srcmask);
uint32_t psx_cyc_lwc2_read(CPUState* ctx, uint32_t address);
uint32_t psx_cyc_load_word(CPUState* ctx, uint32_t address, uint32_t dest, uint32_t srcmask);
uint16_t psx_cyc_load_half(CPUState* ctx, uint32_t address, uint32_t dest, uint32_t srcmask);
void psx_cyc_load_word_timing_only(CPUState* ctx, uint32_t address, uint32_t dest, uint32_t srcmask);
int psx_load_delay_enabled(void);
// 1 when a RAM load costs what native code charges in line: the load delay
// on, no poll-proof cycles, no DMA hold or penalty hooks, no read watch.
int32_t psx_load_timing_plain_ram(void);
uint32_t psx_cyc_readmem(CPUState* ctx, uint32_t phys, uint32_t width, uint32_t base, uint32_t dest, int defer);
void psx_cyc_base(CPUState* ctx);
uint32_t source_bus_load(CPUState* ctx, uint32_t address, uint32_t dest, uint32_t srcmask, uint32_t width,
                         int timing_only, int lwc2);
uint32_t t172_memory_before(CPUState* ctx, uint32_t address, uint32_t width, uint32_t dest, uint32_t srcmask,
                            int lwc2, int read);

// What the timed loads ask of the DMA controller. Until installed: no read
// penalty and the CPU is never held.
struct PsxLoadTimingHooks {
    uint32_t (*dma_cpu_read_penalty)(void);
    uint32_t (*dma_cpu_read_wait)(void);
};
void load_timing_hooks_install(const PsxLoadTimingHooks* hooks);
void load_timing_hooks_reset_defaults(void);
// Forgets the cached environment switches (tests).
void psx_load_timing_reset_switches(void);

}  // extern "C"
