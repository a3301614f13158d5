#pragma once
// Lockstep shadow: compiled blocks and whole compiled functions re-run in the
// interpreter against the memory trace their native run recorded; the first
// divergence is kept for the debug server. Instrumented native code calls the
// leader and function hooks while `g_ls_hooks_on` is set.
#include <cstdint>

#include "runtime/bus/cpu_state.h"

extern "C" {

// Nonzero while either window is open, so instrumented code can skip the calls.
extern uint32_t g_ls_hooks_on;
// Nonzero while the trace records native code for a block or function check,
// so native code keeps running (other recordings take the interpreter).
extern uint32_t g_ls_native_recording;
// Dirty-page observation: block recording stands aside while it runs.
extern uint32_t g_ls_dirty_observe;

void ls_set_window(uint32_t lo, uint32_t hi);
void ls_set_record_only(int32_t on);
void ls_at_leader(uint32_t block_pc, CPUState* cpu);
int32_t ls_get_diverge_json(char* buf, int32_t size);

void ls_func_set_window(uint32_t lo, uint32_t hi);
void ls_func_set_record_only(int32_t on);
void ls_func_enter(uint32_t pc, int32_t enabled);
void ls_func_exit(uint32_t pc, CPUState* cpu, int32_t ok);
void lsf_replay_and_compare(const CPUState* final_state, uint32_t frame, uint32_t entry);
int32_t ls_get_func_json(char* buf, int32_t size);

// Exception entry: a function check saw an interrupt.
void ls_note_exception_entry(void);
// Back to power-on: windows off, counters and divergences cleared.
void ls_shadow_reset(void);

}  // extern "C"
