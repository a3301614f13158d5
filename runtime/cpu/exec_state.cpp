/*
 * Stores the interpreter's shared state and counters and runs the interrupt check at pump sites.
 * The gap between pumps is measured from a mark, g_dirty_last_pump_insns, which takes the running
 * instruction count at each pump and after a state restore.
 */
#include "runtime/cpu/exec_state.h"

#include "runtime/cpu/interrupt_delivery.h"

extern "C" {

int32_t g_dirty_interp_active = 0;
int32_t g_exec_phase = 0;
uint32_t g_dirty_interp_chain_target = 0;
uint64_t g_dirty_ram_blocks_run = 0;
uint64_t g_dirty_ram_insns_run = 0;
uint64_t g_dirty_window_dispatches = 0;
uint64_t g_dirty_ram_aborts = 0;
uint64_t g_dirty_ram_guard_yields = 0;
uint64_t g_dirty_ram_native_handoffs = 0;
uint64_t g_dirty_pump_count = 0;
uint64_t g_dirty_pump_max_gap_insns = 0;
uint64_t g_async_rfe_fire_count = 0;
uint64_t g_sentinel_reach_dirty = 0;
uint64_t g_sentinel_reach_traps = 0;
uint64_t g_sentinel_reach_async = 0;
uint64_t g_dirty_ram_unsupported_midblock = 0;
uint64_t g_pczero_count = 0;
PsxPczeroLatch g_pczero_latch{};
uint32_t g_dirty_span_lo;
uint32_t g_dirty_span_hi;
uint32_t g_dirty_interp_entry_poll;
uint64_t g_dirty_last_pump_insns;

void dirty_ram_note_pump_resync(void)
{
    g_dirty_last_pump_insns = g_dirty_ram_insns_run;
    g_dirty_interp_entry_poll = 0;
}

void dirty_ram_pump_at(CPUState* cpu, uint32_t pc, uint32_t site)
{
    // When the check has already been made for this pc at the current cycle it is not repeated,
    // but the mark below still moves.
    if (!psx_interrupts_checked_at_current_cycle(pc)) {
        // Saved so that a nested pump hands the outer one its values back. A check that escapes by
        // longjmp skips the restore; the scheduler then zeroes both.
        const uint32_t saved_pc = g_dirty_safe_resume_pc, saved_site = g_cosim_dirty_pump_site;
        g_dirty_safe_resume_pc = pc;
        g_cosim_dirty_pump_site = site;
        psx_check_interrupts(cpu);
        g_dirty_safe_resume_pc = saved_pc;
        g_cosim_dirty_pump_site = saved_site;
    }
    g_dirty_last_pump_insns = g_dirty_ram_insns_run;
}

void dirty_ram_span_get(uint32_t* lo, uint32_t* hi)
{
    if (lo) *lo = g_dirty_span_lo;
    if (hi) *hi = g_dirty_span_hi;
}

void dirty_ram_span_set(uint32_t lo, uint32_t hi)
{
    g_dirty_span_lo = lo;
    g_dirty_span_hi = hi;
}

}  // extern "C"
