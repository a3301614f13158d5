#pragma once
// The last-record logs of guest code that runs outside the native modules:
// one record each with a 64-bit count of records written. Native code fills
// the instruction log through dirty_ram_log_marker; the block and flow logs
// are exported for loaded native code and stay empty without it.
#include <cstdint>

extern "C" {

struct DirtyInsnLogRecord {
    uint64_t seq;
    uint32_t pc, insn, next_pc, target, before_s0, after_s0, sp, ra, v0, v1, a0, a1, a2, a3, t0, t1, t2, at, k0, k1;
    uint32_t current_tcb, task_ptr, task_mode, task_submode, frame, transferred;
};
struct DirtyBlockLogRecord {
    uint64_t seq;
    uint32_t target, ra, a0, a1, a2, a3, sp, t0, t1, t2, frame;
};
struct DirtyFlowLogRecord {
    uint64_t seq;
    uint32_t pc, target, ra, a0, a1, a2, a3, sp, frame;
};

extern DirtyInsnLogRecord g_dirty_insn_log;
extern uint64_t g_dirty_ram_insn_log_seq;
extern DirtyBlockLogRecord g_dirty_block_log;
extern uint64_t g_dirty_block_log_seq;
extern DirtyFlowLogRecord g_dirty_flow_log;
extern uint64_t g_dirty_flow_log_seq;
// While set, the instruction log keeps its record. The marker freezes it at
// the nth marker of the freeze address (29-bit; 0: no freeze).
extern uint32_t g_insn_log_frozen;
extern uint32_t g_insn_freeze_addr;
extern uint32_t g_insn_freeze_nth;
extern uint32_t g_insn_freeze_count;

// Watches that loaded native code modules evaluate; without such a module the
// snapshots stay invalid.
extern uint32_t g_insn_freeze_on_target;
extern uint32_t g_freeze_snap_valid, g_freeze_snap_pc, g_freeze_snap_insn, g_freeze_snap_tcb;
extern uint32_t g_freeze_snap_gpr[32];
extern uint32_t g_s3_smear_lo, g_s3_smear_hi, g_s3_smear_excl;
extern uint32_t g_s3_smear_pc, g_s3_smear_insn, g_s3_smear_old, g_s3_smear_new, g_s3_smear_tgt, g_s3_smear_frame;
extern uint32_t g_s3_smear_valid;
extern uint32_t g_ra_load_watch;
extern uint32_t g_ra_load_snap_valid, g_ra_load_snap_pc, g_ra_load_snap_insn, g_ra_load_snap_before_ra,
    g_ra_load_snap_srcaddr;
extern uint32_t g_ra_load_snap_gpr[32];
extern uint32_t g_insn_gate_lo, g_insn_gate_hi;

// The functions loaded native code last entered (slot = count mod 64) and the
// one it found recursing; the last-run report shows them.
constexpr uint32_t PSX_RECENT_FN_SLOTS = 64;
extern uint32_t g_psx_recent_fn[PSX_RECENT_FN_SLOTS];
extern uint64_t g_psx_recent_fn_i;
extern uint32_t g_psx_recursion_func;

}  // extern "C"
