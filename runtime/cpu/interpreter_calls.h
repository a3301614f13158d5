#pragma once
// Calls from interpreted code: callees with native code run as nested calls
// and interpretation resumes at the return address when they come back with
// the MIPS call contract intact.
#include <cstdint>

struct CPUState;

extern "C" {

// Handles a JAL (jalr = 0) or JALR rd=31 after its delay slot ran.
int32_t interp_call(CPUState* cpu, uint32_t pc, uint32_t target, uint32_t* next, int32_t jalr);
// Whether calls from the interpreter at pc follow the native-call rules.
int32_t exec_calls_follow_native(uint32_t pc);
int32_t psx_call_contract(CPUState* cpu, uint32_t return_pc, uint32_t sp);
int32_t dirty_ram_finish_call_return(CPUState* cpu, uint32_t return_pc, uint32_t* next);
int32_t is_local_dirty_target(uint32_t addr);
int32_t dispatch_nonlocal_call(CPUState* cpu, uint32_t target, uint32_t return_pc, uint32_t* next);

int32_t callret_begin(CPUState* cpu, uint32_t pc, uint32_t target);
void callret_end(int32_t index, CPUState* cpu, uint32_t outcome);
int32_t callret_armed(void);

struct CallRetRecord {
    uint64_t cycle;
    uint32_t frame, call_pc, target, r29, r31, r16, r19;
    uint32_t outcome, end_pc, end_r31, end_r29, end_r16, end_r19, end_r2;
    uint32_t call_bail, rfe_pending, escape_reason, in_exception;
    uint64_t static_hits_delta, blocks_run_delta;
    uint64_t freeze_delta;
    uint32_t current_func;
};

extern uint32_t g_nl_exit_code;
extern uint32_t g_psx_call_bail;
extern uint32_t g_psx_bail_first;
extern uint32_t g_psx_bail_resolved;
// Bails still raised when an interrupt handler was entered.
extern uint32_t g_psx_bail_anomaly;
extern uint32_t g_callret_lo;
extern uint32_t g_callret_hi;
extern uint64_t g_callret_seq;
extern CallRetRecord g_callret_ring[64];

void dirty_ram_xprobe_arm(int32_t frame_trip, int32_t stk_kb, int32_t warmup);
void dirty_ram_xprobe_watch_set(const char* text);
int32_t dirty_ram_xprobe_watch_get(int32_t index, uint32_t* out);
int32_t dirty_ram_xprobe_watch_count(void);
int32_t dirty_ram_xprobe_call_note(CPUState* cpu, uint32_t target, uint32_t source, int32_t kind);
int32_t dirty_ram_xprobe_json(char* buf, int32_t size);

}  // extern "C"
