#pragma once
// Temporary stand-ins for the guest cycle clock, the load and multiply/divide
// timing and the GTE, until those components land.
#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

// Guest cycle clock.
extern uint64_t psx_cycle_count;
uint64_t psx_get_cycle_count(void);
void psx_advance_cycles(uint32_t n);
void psx_cpu_charge(uint32_t n);
void psx_cyc_batch_flush(void);
// Called with the new count whenever cycles are committed (tests drive devices).
extern void (*g_standin_device_service)(uint64_t now);

// Timed loads.
uint32_t psx_cyc_load_word(CPUState* cpu, uint32_t address, uint32_t dest, uint32_t srcmask);
uint32_t psx_cyc_load_half(CPUState* cpu, uint32_t address, uint32_t dest, uint32_t srcmask);
uint32_t psx_cyc_load_byte(CPUState* cpu, uint32_t address, uint32_t dest, uint32_t srcmask);
uint32_t psx_cyc_lwc2_read(CPUState* cpu, uint32_t address);

// Multiply/divide and GTE stalls.
uint32_t psx_mult_latency_s(int32_t operand);
uint32_t psx_mult_latency_u(uint32_t operand);
void psx_muldiv_set(CPUState* cpu, uint32_t latency);
void psx_muldiv_stall(CPUState* cpu);
void psx_gte_stall(CPUState* cpu);
void psx_gte_read(CPUState* cpu, uint32_t dest);

// GTE.
uint32_t gte_read_data(CPUState* cpu, uint32_t reg);
uint32_t gte_read_ctrl(CPUState* cpu, uint32_t reg);
void gte_write_data(CPUState* cpu, uint32_t reg, uint32_t value);
void gte_write_ctrl(CPUState* cpu, uint32_t reg, uint32_t value);
void gte_execute(CPUState* cpu, uint32_t command);
void gte_precision_store_word(uint32_t address, uint32_t reg);

}  // extern "C"

extern "C" {
// Video timing's scheduled events (VBlank edge) run from the interrupt check.
void interrupts_service_scheduled_events(void);
// Cycles to the next device event that could end a guest wait loop.
extern uint32_t g_standin_cycles_to_next_event;
}
