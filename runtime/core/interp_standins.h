#pragma once
// Temporary stand-ins for the multiply/divide and GTE stall timing and the
// GTE until those components land.
#include <cstdint>

#include "runtime/core/clock.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/load_timing.h"
#include "runtime/core/video_timing.h"

extern "C" {

uint32_t psx_mult_latency_s(int32_t operand);
uint32_t psx_mult_latency_u(uint32_t operand);
void psx_muldiv_set(CPUState* cpu, uint32_t latency);
void psx_muldiv_stall(CPUState* cpu);
void psx_gte_stall(CPUState* cpu);
void psx_gte_read(CPUState* cpu, uint32_t dest);

uint32_t gte_read_data(CPUState* cpu, uint32_t reg);
uint32_t gte_read_ctrl(CPUState* cpu, uint32_t reg);
void gte_write_data(CPUState* cpu, uint32_t reg, uint32_t value);
void gte_write_ctrl(CPUState* cpu, uint32_t reg, uint32_t value);
void gte_execute(CPUState* cpu, uint32_t command);
void gte_precision_store_word(uint32_t address, uint32_t reg);

}  // extern "C"
