/*
 * Answers the netplay calls with fixed values and keeps no state, so they may come in any order
 * and any number of times. The notifications and requests have empty bodies, and most queries
 * return zero. The exceptions a caller can notice are the frame mapping, which hands its argument
 * back, the delay query and the remote-miss handler, which return 1, and the stall tag, which is
 * an empty string. Only the digest helper and the remote-miss handler write to memory the caller
 * passes in.
 */
#include "runtime/savestate/netplay_rollback.h"

#include "runtime/bus/cpu_state.h"

extern "C" {

void psx_netplay_rb_flush_resume(void) {}
int32_t psx_netplay_rb_tip_holding(void) { return 0; }
int32_t psx_netplay_rb_fmv_media_active(void) { return 0; }
int32_t psx_netplay_rb_media_kf_busy(void) { return 0; }
int32_t psx_netplay_rb_active(void) { return 0; }
int32_t psx_netplay_rb_is_resimulating(void) { return 0; }
int32_t psx_netplay_rb_boot_dig0_mismatch_since_ms(void) { return 0; }
int32_t psx_netplay_rb_episode_target(void) { return 0; }
int32_t psx_netplay_rb_confirmed_remaining(void) { return 0; }
uint64_t psx_netplay_rb_take_replay_ticks(void) { return 0; }
uint32_t psx_netplay_rb_sticky_bb_pc(void) { return 0; }
// Returns 0 and leaves the PC the caller passed as it was, so after the call that variable still
// holds the old value.
int psx_netplay_rb_recover_null_pc(CPUState*, uint32_t*) { return 0; }
void psx_netplay_rb_bind(void) {}
void psx_netplay_rb_start(void) {}
void psx_netplay_rb_shutdown(void) {}
void psx_netplay_rb_cold_reset(void) {}
void psx_netplay_rb_poll(void) {}
void psx_netplay_rb_request_snap(void) {}
void psx_netplay_rb_clear_fmv_desync_hold(void) {}
void psx_netplay_rb_request_post_fmv_heal_kf(void) {}
void psx_netplay_rb_poll_replay_stall(void) {}
void psx_netplay_rb_pump(void) {}
void psx_netplay_rb_boot_dig0_note_local(void) {}
void psx_netplay_rb_boot_dig0_note_peer(void) {}
void psx_netplay_rb_tip_hold_block_quiet(void) {}
void psx_netplay_rb_finish_frame(void) {}
void psx_netplay_rb_ownership_step(void) {}
int32_t psx_netplay_rb_top_level_resume_active(void) { return 0; }
int32_t psx_netplay_rb_begin_rewind(void) { return 0; }
int32_t psx_netplay_rb_tip_extend(void) { return 0; }
int32_t psx_netplay_rb_rewind_suppressed(void) { return 0; }
int32_t psx_netplay_rb_fmv_defer_rewind(void) { return 0; }
int32_t psx_netplay_rb_lockstep_no_invent(void) { return 0; }
int32_t psx_netplay_rb_fmv_settle_active(void) { return 0; }
int32_t psx_netplay_rb_fmv_desync_hold(void) { return 0; }
int32_t psx_netplay_rb_post_fmv_heal_eligible(void) { return 0; }
int32_t psx_netplay_rb_fmv_episode_unsafe(void) { return 0; }
int32_t psx_netplay_rb_media_kf_probe_match(void) { return 0; }
int32_t psx_netplay_rb_media_kf_on_ready(void) { return 0; }
int32_t psx_netplay_rb_take_promote_sweep(void) { return 0; }
int32_t psx_netplay_rb_fmv_unlock_grace_active(void) { return 0; }
int32_t psx_netplay_rb_boot_dig0_gate(void) { return 0; }
int32_t psx_netplay_rb_tip_hold_invent_slack(void) { return 0; }
int32_t psx_netplay_rb_tip_hold_rereplay_pending(void) { return 0; }
int32_t psx_netplay_rb_tip_hold_rereplay_from(void) { return 0; }
int32_t psx_netplay_rb_tip_runway(void) { return 0; }
int32_t psx_netplay_rb_ignore_peer_frame_commit(void) { return 0; }
int32_t psx_netplay_rb_abort_resim_core_mismatch(void) { return 0; }
int32_t psx_netplay_rb_load_pending(void) { return 0; }
int32_t psx_netplay_rb_baseline_fork_cap(void) { return 0; }
int32_t psx_netplay_rb_try_admit(void) { return 0; }
int32_t psx_netplay_rb_confirmed_frontier(void) { return 0; }
int32_t psx_netplay_rb_episode_count(void) { return 0; }
uint64_t psx_netplay_rb_replay_ticks_total(void) { return 0; }
int32_t psx_netplay_rb_phase(void) { return 0; }
int32_t psx_netplay_rb_snap_count(void) { return 0; }
int32_t psx_netplay_rb_rtt_estimate_ms(void) { return 0; }
void psx_netplay_rb_cpu_for_present_digest(CPUState* destination, const CPUState* source)
{
    // With either pointer null nothing is written, so the destination keeps its former contents.
    if (!destination || !source) return;
    *destination = *source;
    // This has to follow the copy, which would otherwise bring the source's PC back. Two contexts
    // that differ only in their PC come out equal. The two pointers should name different objects,
    // or the running context loses its own PC.
    destination->pc = 0;
}
void np_sched_bind(void) {}
void np_sched_reset_session(void) {}
void np_sched_sync_delay_from_session(void) {}
void np_sched_note_remote_hit(void) {}
void np_sched_post_admit(void) {}
void np_sched_set_admit_stall(void) {}
void np_sched_clear_admit_stall(void) {}
void np_sched_note_mispredict(void) {}
void np_sched_note_episode_boundary(void) {}
void psx_netplay_timesync_on_episode_boundary(void) {}
void np_sched_arm_absurd_invent_catchup(void) {}
int32_t np_sched_pre_admit(void) { return 0; }
// Simulation and wire frames share one numbering, so frame 120 maps to 120, with no delay added.
uint32_t np_sched_wire_for_sim(uint32_t frame) { return frame; }
int32_t np_sched_real_delay_enabled(void) { return 1; }
int32_t np_sched_on_remote_miss(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, const char** reason)
{
    // The text is a literal with static lifetime, so the caller may keep the pointer but must not
    // free it. The five numbers have no influence on the result.
    if (reason) *reason = "stub";
    return 1;
}
// The result is empty but not null, so it can be printed or compared without a check.
const char* np_sched_admit_stall_tag(void) { return ""; }

}  // extern "C"
