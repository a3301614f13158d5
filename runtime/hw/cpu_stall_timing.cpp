/*
 * Keeps one ready cycle for multiply/divide and one for the GTE, and turns the distance still left
 * into charged cycles when guest code needs the unit. The set functions store the committed
 * counter plus a scaled latency; the stall and read functions compare that value with the counter
 * and advance the clock by the gap. Each of them flushes the batch first, because psx_cycle_count
 * does not include cycles still batched.
 */
#include "runtime/hw/cpu_stall_timing.h"

#include <bit>

extern "C" {

// Indexed by the leading zeros of (operand | 0x400): 7 cycles for 11-bit
// magnitudes, 10 up to 20 bits, 14 beyond.
const uint8_t PSX_MULT_TAB24[24] = {
    14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14, 14,
    10, 10, 10, 10, 10, 10, 10, 10, 10,
    7, 7, 7,
};

const uint8_t PSX_GTE_LAT_M1[64] = {
    /*00*/ 14, 14, 0, 0, 0, 0, 7, 0, 0, 0, 0, 0, 5, 0, 0, 0,
    /*10*/ 7, 7, 7, 18, 12, 0, 43, 0, 0, 0, 7, 16, 10, 0, 13, 0,
    /*20*/ 29, 0, 0, 0, 0, 0, 0, 0, 4, 7, 16, 0, 0, 4, 4, 0,
    /*30*/ 22, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 4, 38,
};

}  // extern "C"

namespace {

// Guest cycle scale applied to a latency (the fraction carries between calls).
uint64_t scaled(uint32_t latency)
{
    return g_psx_gcs_recip_q16 == cycle_scale::ONE_Q16 ? latency : cycle_scale::apply(latency);
}

void charge(uint64_t s)
{
    // psx_advance_cycles takes 32 bits, so a longer wait is paid in parts.
    while (s > 0) {
        uint32_t part = s > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(s);
        psx_advance_cycles(part);
        s -= part;
    }
}

}  // namespace

extern "C" {

uint32_t psx_mult_latency_s(int32_t operand)
{
    // Negative operands are complemented, not negated: -2048 becomes 2047 and costs 7 cycles,
    // while +2048 costs 10.
    uint32_t mag = uint32_t(operand ^ (operand >> 31));
    // The 0x400 bit caps the index at 21, so operand 0 stays inside the table.
    return PSX_MULT_TAB24[std::countl_zero(mag | 0x400u)];
}

uint32_t psx_mult_latency_u(uint32_t operand) { return PSX_MULT_TAB24[std::countl_zero(operand | 0x400u)]; }

uint32_t psx_gte_cmd_latency(uint32_t command) { return PSX_GTE_LAT_M1[command & 0x3F]; }

void psx_muldiv_set(CPUState* cpu, uint32_t latency)
{
    psx_cyc_batch_flush();
    cpu->muldiv_ready_cycle = psx_cycle_count + scaled(latency);
}

void psx_muldiv_stall(CPUState* cpu)
{
    psx_cyc_batch_flush();
    uint64_t now = psx_cycle_count;
    if (cpu->muldiv_ready_cycle <= now) return;
    uint64_t s = cpu->muldiv_ready_cycle - now;
    if (s == 1) {
        // The reading instruction's own cycle covers the last one.
        cpu->muldiv_ready_cycle = now;
        return;
    }
    // The wait also runs down the pending load interlock: with 5 left, a wait of 3 leaves 2 and a
    // wait of 9 leaves 0.
    uint8_t& pending = cpu->load_stall[cpu->load_stall_reg % 33];
    pending = s >= pending ? 0 : uint8_t(pending - s);
    charge(s);
}

void psx_gte_set(CPUState* cpu, uint32_t latency)
{
    psx_cyc_batch_flush();
    // A busy GTE is waited out first, so the new latency counts from the counter after that wait.
    if (cpu->gte_ready_cycle > psx_cycle_count) charge(cpu->gte_ready_cycle - psx_cycle_count);
    cpu->gte_ready_cycle = psx_cycle_count + scaled(latency);
}

void psx_gte_stall(CPUState* cpu)
{
    psx_cyc_batch_flush();
    if (cpu->gte_ready_cycle > psx_cycle_count) charge(cpu->gte_ready_cycle - psx_cycle_count);
}

void psx_gte_read(CPUState* cpu, uint32_t dest)
{
    psx_cyc_batch_flush();
    if (cpu->gte_ready_cycle > psx_cycle_count) {
        uint64_t s = cpu->gte_ready_cycle - psx_cycle_count;
        cpu->load_stall_arm = uint32_t(s);
        charge(s);
    } else {
        // Cleared so that no wait from an earlier read stays armed.
        cpu->load_stall_arm = 0;
    }
    cpu->load_last_dest = uint8_t(dest);
}

}  // extern "C"
