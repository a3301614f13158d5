#pragma once
// Where guest execution stands, shared by the CPU and the dispatchers above
// it: whether the interpreter is running and its counters, the forced span of
// interpreted code, and the interrupt pump between interpreted instructions.
#include <cstdint>

struct CPUState;

extern "C" {

extern int32_t g_dirty_interp_active;
extern int32_t g_exec_phase;
extern uint32_t g_dirty_interp_chain_target;

extern uint64_t g_dirty_ram_blocks_run;
extern uint64_t g_dirty_ram_insns_run;
extern uint64_t g_dirty_window_dispatches;
extern uint64_t g_dirty_ram_aborts;
extern uint64_t g_dirty_ram_guard_yields;
extern uint64_t g_dirty_ram_native_handoffs;
extern uint64_t g_dirty_pump_count;
extern uint64_t g_dirty_pump_max_gap_insns;
extern uint64_t g_async_rfe_fire_count;
extern uint64_t g_sentinel_reach_dirty;
extern uint64_t g_sentinel_reach_traps;
extern uint64_t g_sentinel_reach_async;
extern uint64_t g_dirty_ram_unsupported_midblock;
extern uint64_t g_pczero_count;
// The first dispatch that ended with a next PC of 0: the dispatched address,
// ra, the in-exception flag and the two resume PCs at that moment.
struct PsxPczeroLatch {
    uint32_t latched, addr, ra, in_exc, async_rfe, dirty_safe;
};
extern PsxPczeroLatch g_pczero_latch;
// A forced span [lo, hi) of physical addresses runs interpreted; 0, 0 when none.
extern uint32_t g_dirty_span_lo;
extern uint32_t g_dirty_span_hi;
extern uint32_t g_dirty_interp_entry_poll;
// Instructions run when the interrupts were last pumped.
extern uint64_t g_dirty_last_pump_insns;

void dirty_ram_span_get(uint32_t* lo, uint32_t* hi);
void dirty_ram_span_set(uint32_t lo, uint32_t hi);
// Restarts the interrupt-pump gap accounting (after a state restore).
void dirty_ram_note_pump_resync(void);
// Runs the interrupt check at an interpreter pump site.
void dirty_ram_pump_at(CPUState* cpu, uint32_t pc, uint32_t site);

}  // extern "C"

namespace dirty_dispatch {
enum PumpSite : uint32_t {
    SITE_CONTROL_TRANSFER = 1,
    SITE_RETURN_ADDRESS = 2,
    SITE_STATIC_CODE = 3,
    SITE_GUARD = 4,
    SITE_NESTED_RETURN = 5,
    SITE_EXIT = 6,
};
constexpr uint64_t INSN_GUARD = 1000000;
constexpr uint64_t PUMP_GAP = 4096;
constexpr uint32_t KERNEL_END = 0x10000;
}  // namespace dirty_dispatch
