/*
 * Holds the storage for the diagnostic logs, watches and snapshots, plus the marker, which
 * overwrites one instruction record per call until a freeze holds it.
 */
#include "runtime/native/dirty_ram_logs.h"

#include "runtime/bus/frame_counter.h"
#include "runtime/native/dirty_ram_dispatch.h"

extern "C" {

DirtyInsnLogRecord g_dirty_insn_log = {};
uint64_t g_dirty_ram_insn_log_seq = 0;
DirtyBlockLogRecord g_dirty_block_log = {};
uint64_t g_dirty_block_log_seq = 0;
DirtyFlowLogRecord g_dirty_flow_log = {};
uint64_t g_dirty_flow_log_seq = 0;
uint32_t g_insn_log_frozen = 0;
uint32_t g_insn_freeze_addr = 0;
uint32_t g_insn_freeze_nth = 1;
uint32_t g_insn_freeze_count = 0;
uint32_t g_insn_freeze_on_target = 0;
uint32_t g_freeze_snap_valid = 0, g_freeze_snap_pc = 0, g_freeze_snap_insn = 0, g_freeze_snap_tcb = 0;
uint32_t g_freeze_snap_gpr[32] = {};
uint32_t g_s3_smear_lo = 0, g_s3_smear_hi = 0, g_s3_smear_excl = 0;
uint32_t g_s3_smear_pc = 0, g_s3_smear_insn = 0, g_s3_smear_old = 0, g_s3_smear_new = 0, g_s3_smear_tgt = 0,
         g_s3_smear_frame = 0;
uint32_t g_s3_smear_valid = 0;
uint32_t g_ra_load_watch = 0;
uint32_t g_ra_load_snap_valid = 0, g_ra_load_snap_pc = 0, g_ra_load_snap_insn = 0, g_ra_load_snap_before_ra = 0,
         g_ra_load_snap_srcaddr = 0;
uint32_t g_ra_load_snap_gpr[32] = {};
uint32_t g_insn_gate_lo = 0, g_insn_gate_hi = 0;
uint32_t g_psx_recent_fn[PSX_RECENT_FN_SLOTS] = {};
uint64_t g_psx_recent_fn_i = 0;
uint32_t g_psx_recursion_func = 0;

void dirty_ram_log_marker(uint32_t pc, uint32_t target, uint32_t value)
{
    // fntrace_record also sets this flag, on entry below physical address 0x40; while it is set,
    // neither the sequence nor the freeze count moves.
    if (g_insn_log_frozen) return;
    // Zeroes the fields the marker does not fill, so no registers of an earlier record remain.
    g_dirty_insn_log = DirtyInsnLogRecord{};
    g_dirty_insn_log.seq = g_dirty_ram_insn_log_seq++;
    g_dirty_insn_log.pc = pc;
    g_dirty_insn_log.target = target;
    g_dirty_insn_log.frame = uint32_t(s_frame_count);
    g_dirty_insn_log.transferred = value;
    // Tested after the write, so the matching record is kept: with nth 3, two matches pass and the
    // third stays. The count is not reset here, so clearing only the frozen flag freezes again at
    // the next match.
    if (g_insn_freeze_addr && (pc & 0x1FFFFFFF) == g_insn_freeze_addr && ++g_insn_freeze_count >= g_insn_freeze_nth)
        g_insn_log_frozen = 1;
}

}  // extern "C"
