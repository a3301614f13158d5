/*
 * Works out multiply latency from operand size and advances the clock until a pending result is
 * due. GTE registers are plain array slots here, and GTE commands and stalls do nothing.
 */
#include "runtime/core/interp_standins.h"

extern "C" {

namespace {
uint32_t mult_table(uint32_t lz) { return lz <= 11 ? 14 : (lz <= 20 ? 10 : 7); }
}
uint32_t psx_mult_latency_s(int32_t operand)
{
    // The XOR folds negatives onto small positives (-1 becomes 0). Setting bit 10 avoids the
    // undefined clz of zero and caps the count at 21: 0x7FF costs 7, 0x800 costs 10, 0x100000
    // costs 14.
    return mult_table(__builtin_clz((uint32_t)(operand ^ (operand >> 31)) | 0x400));
}
uint32_t psx_mult_latency_u(uint32_t operand) { return mult_table(__builtin_clz(operand | 0x400)); }
void psx_muldiv_set(CPUState* cpu, uint32_t latency) { cpu->muldiv_ready_cycle = psx_get_cycle_count() + latency; }
void psx_muldiv_stall(CPUState* cpu)
{
    // At cycle 100, a result due at 101 costs nothing, while one due at 102 advances the clock by
    // 2.
    if (cpu->muldiv_ready_cycle > psx_get_cycle_count() + 1) psx_advance_cycles((uint32_t)(cpu->muldiv_ready_cycle - psx_get_cycle_count()));
}
void psx_gte_stall(CPUState*) {}
void psx_gte_read(CPUState* cpu, uint32_t dest) { cpu->load_last_dest = (uint8_t)dest; cpu->load_stall_arm = 0; }

uint32_t gte_read_data(CPUState* cpu, uint32_t reg) { return cpu->gte_data[reg & 31]; }
uint32_t gte_read_ctrl(CPUState* cpu, uint32_t reg) { return cpu->gte_ctrl[reg & 31]; }
void gte_write_data(CPUState* cpu, uint32_t reg, uint32_t value) { cpu->gte_data[reg & 31] = value; }
void gte_write_ctrl(CPUState* cpu, uint32_t reg, uint32_t value) { cpu->gte_ctrl[reg & 31] = value; }
void gte_execute(CPUState*, uint32_t) {}
void gte_precision_store_word(uint32_t, uint32_t) {}

}  // extern "C"

