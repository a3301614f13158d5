/*
 * Lists the calls with C linkage and plain integer or pointer types, so C and C++ callers link to
 * the same names. Nearly all take no arguments: notifications return nothing, and queries return a
 * number. The few calls with parameters either map a frame number or work on memory the caller
 * owns, so nothing has to be created or released around them.
 */
#pragma once
// The rollback netplay engine and the netplay input scheduler exist here only
// as an interface: every operation answers that no rollback session runs, so
// the host frame, the guest scheduler and the save-state code can ask freely.
#include <cstdint>

// A forward declaration is enough because the context is only passed by pointer; a caller that
// looks inside it needs the full definition.
struct CPUState;

extern "C" {

void psx_netplay_rb_flush_resume(void);
int32_t psx_netplay_rb_tip_holding(void);
int32_t psx_netplay_rb_fmv_media_active(void);
int32_t psx_netplay_rb_media_kf_busy(void);
int32_t psx_netplay_rb_active(void);
int32_t psx_netplay_rb_is_resimulating(void);
int32_t psx_netplay_rb_boot_dig0_mismatch_since_ms(void);
int32_t psx_netplay_rb_episode_target(void);
int32_t psx_netplay_rb_confirmed_remaining(void);
// Gives 0, as the running total further down does, so a caller may add the result to its own tick
// count without changing it.
uint64_t psx_netplay_rb_take_replay_ticks(void);
// A guest PC hint; 0, which is never a resume PC.
uint32_t psx_netplay_rb_sticky_bb_pc(void);
// Returns 0 for "not recovered" and does not touch either argument; the caller has to go on with
// its own handling of a null PC.
int psx_netplay_rb_recover_null_pc(CPUState* cpu, uint32_t* pc);

// This group has no result to check, and calling a start without a bind, or a shutdown twice, has
// no effect.
void psx_netplay_rb_bind(void);
void psx_netplay_rb_start(void);
void psx_netplay_rb_shutdown(void);
void psx_netplay_rb_cold_reset(void);
void psx_netplay_rb_poll(void);
void psx_netplay_rb_request_snap(void);
void psx_netplay_rb_clear_fmv_desync_hold(void);
void psx_netplay_rb_request_post_fmv_heal_kf(void);
void psx_netplay_rb_poll_replay_stall(void);
void psx_netplay_rb_pump(void);
void psx_netplay_rb_boot_dig0_note_local(void);
void psx_netplay_rb_boot_dig0_note_peer(void);
void psx_netplay_rb_tip_hold_block_quiet(void);
void psx_netplay_rb_finish_frame(void);
void psx_netplay_rb_ownership_step(void);

// Some names in this group are actions rather than questions. Their 0 is a plain answer too:
// nothing was begun, extended or admitted, and no state has changed.
int32_t psx_netplay_rb_top_level_resume_active(void);
int32_t psx_netplay_rb_begin_rewind(void);
int32_t psx_netplay_rb_tip_extend(void);
int32_t psx_netplay_rb_rewind_suppressed(void);
int32_t psx_netplay_rb_fmv_defer_rewind(void);
int32_t psx_netplay_rb_lockstep_no_invent(void);
int32_t psx_netplay_rb_fmv_settle_active(void);
int32_t psx_netplay_rb_fmv_desync_hold(void);
int32_t psx_netplay_rb_post_fmv_heal_eligible(void);
int32_t psx_netplay_rb_fmv_episode_unsafe(void);
int32_t psx_netplay_rb_media_kf_probe_match(void);
int32_t psx_netplay_rb_media_kf_on_ready(void);
int32_t psx_netplay_rb_take_promote_sweep(void);
int32_t psx_netplay_rb_fmv_unlock_grace_active(void);
int32_t psx_netplay_rb_boot_dig0_gate(void);
int32_t psx_netplay_rb_tip_hold_invent_slack(void);
int32_t psx_netplay_rb_tip_hold_rereplay_pending(void);
int32_t psx_netplay_rb_tip_hold_rereplay_from(void);
int32_t psx_netplay_rb_tip_runway(void);
int32_t psx_netplay_rb_ignore_peer_frame_commit(void);
int32_t psx_netplay_rb_abort_resim_core_mismatch(void);
int32_t psx_netplay_rb_load_pending(void);
int32_t psx_netplay_rb_baseline_fork_cap(void);
int32_t psx_netplay_rb_try_admit(void);
int32_t psx_netplay_rb_confirmed_frontier(void);
int32_t psx_netplay_rb_episode_count(void);
uint64_t psx_netplay_rb_replay_ticks_total(void);
int32_t psx_netplay_rb_phase(void);
int32_t psx_netplay_rb_snap_count(void);
int32_t psx_netplay_rb_rtt_estimate_ms(void);
// Copies the context and clears the copy's program counter.
void psx_netplay_rb_cpu_for_present_digest(CPUState* destination, const CPUState* source);

void np_sched_bind(void);
void np_sched_reset_session(void);
void np_sched_sync_delay_from_session(void);
void np_sched_note_remote_hit(void);
void np_sched_post_admit(void);
void np_sched_set_admit_stall(void);
void np_sched_clear_admit_stall(void);
void np_sched_note_mispredict(void);
void np_sched_note_episode_boundary(void);
void psx_netplay_timesync_on_episode_boundary(void);
void np_sched_arm_absurd_invent_catchup(void);
int32_t np_sched_pre_admit(void);
// Returns the frame it was given, so a caller can use the result as an index wherever it used the
// simulation frame.
uint32_t np_sched_wire_for_sim(uint32_t frame);
int32_t np_sched_real_delay_enabled(void);
// Writes "stub" to the reason when one is given; returns 1.
int32_t np_sched_on_remote_miss(uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, const char** reason);
// The string belongs to the program and must not be freed.
const char* np_sched_admit_stall_tag(void);

}  // extern "C"
