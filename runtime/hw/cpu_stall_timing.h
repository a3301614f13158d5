#pragma once
// Multiply/divide and GTE run beside the instruction stream; an instruction
// that needs their result (or the busy GTE) waits. One ready cycle per unit
// lives in the CPU context and the wait is charged when the result is used.
#include <cstdint>

#include "runtime/hw/clock.h"
#include "runtime/hw/cycle_scale.h"

extern "C" {
constexpr uint32_t PSX_DIV_LATENCY = 37;

extern const uint8_t PSX_MULT_TAB24[24];
extern const uint8_t PSX_GTE_LAT_M1[64];

uint32_t psx_mult_latency_s(int32_t operand);
uint32_t psx_mult_latency_u(uint32_t operand);
uint32_t psx_gte_cmd_latency(uint32_t command);
// After MULT, MULTU, DIV, DIVU.
void psx_muldiv_set(CPUState* cpu, uint32_t latency);
// Before MFHI / MFLO.
void psx_muldiv_stall(CPUState* cpu);
// When a GTE command starts.
void psx_gte_set(CPUState* cpu, uint32_t latency);
// Before MTC2, CTC2, LWC2.
void psx_gte_stall(CPUState* cpu);
// Before MFC2, CFC2 into general register `dest`.
void psx_gte_read(CPUState* cpu, uint32_t dest);
}
