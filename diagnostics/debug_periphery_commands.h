/*
 * Declares the entry points of a family of debug commands, together with the hooks that the
 * running program calls to feed or trigger them. Every handler takes the request's id and its JSON
 * text and returns nothing, so a result or an error can reach the client only through a reply the
 * handler sends itself. The functions outside the namespace are the other side: some run at server
 * start and set up filters, ranges and watches, others run while the program executes and record
 * or test against that state. A handler can therefore meet state that no earlier request created.
 */
#pragma once
// Handlers of the disc and loading, function-trace, dispatch, save-state,
// memory-card, dirty-RAM, instruction-watch, ring-query and
// watch/trace-store families.
#include <cstdint>
#include <cstdio>

#include "diagnostics/debug_server.h"

// A forward declaration is enough because the dispatch hook takes only a pointer to the state.
// Code that reads its members needs the full definition. The pointer is to const, so the hook
// looks at the registers without changing them through it.
struct CPUState;
// The dispatch hook of the dirty-code break and the cycle watch; 1 when the break fires.
extern "C" int debug_server_dirty_break_maybe_pause(uint32_t target, const CPUState* cpu);
// The function entry/exit filter as the server start sets it up.
void debug_fn_filter_set(uint32_t lo, uint32_t hi, bool active);
// The RAM read hook of the recorded frame (word and half-word reads while a range is watched).
extern "C" void debug_server_trace_ram_read_watch(uint32_t offset, uint32_t value);
// Writes the recorded frame's accesses as JSON lines; non-zero (nothing written)
// for a null file or addresses, or more than 32 addresses.
extern "C" int debug_server_dump_watched_writes(FILE* file, const uint32_t* addresses, uint32_t count);
// Server start: the recorded frame, read watch and cycle watch from the environment.
void debug_watch_arm_from_env(void);
// Server start: the default trace ranges, the function trace and filter, the
// extra boot write-trace ranges from the environment; watchpoints and RAM
// snapshot slots cleared.
void debug_trace_stores_setup(void);

namespace debug_cmd {

// All handlers in this namespace share the signature void(int, const char*), so they can sit
// together in one table of function pointers. Changing the parameters of a single handler would
// break that.
void handle_cd_read_log(int id, const char* request);
void handle_disc_tray_log(int id, const char* request);
void handle_disc_select(int id, const char* request);
void handle_cd_reinsert(int id, const char* request);
void handle_cd_overwrite(int id, const char* request);
void handle_turbo_loads(int id, const char* request);
void handle_turbo_audio_sink(int id, const char* request);
void handle_load_transitions(int id, const char* request);

// Server start already sets up the function trace through debug_trace_stores_setup, so these
// commands adjust or read a trace that may be set up before the first request arrives.
void handle_fntrace_arm(int id, const char* request);
void handle_fntrace_arm_clear(int id, const char* request);
void handle_fntrace_armed(int id, const char* request);
void handle_fntrace_clear(int id, const char* request);
void handle_fntrace_dump(int id, const char* request);
// The same filter can be set without a request by debug_fn_filter_set, which takes the bounds and
// the active flag together. Keep both routes in step when the meaning of a bound changes.
void handle_fn_filter(int id, const char* request);
void handle_fn_disable(int id, const char* request);
void handle_fn_stats(int id, const char* request);
void handle_fn_entry_dump(int id, const char* request);
void handle_fn_entry_tail(int id, const char* request);
void handle_card_mgr_trace(int id, const char* request);
// {"id":N,"ok":true}
void handle_ok_only(int id, const char* request);

void handle_quit(int id, const char* request);
void handle_runtime_menu(int id, const char* request);
void handle_gte_frame_stats(int id, const char* request);
void handle_gte_latch_dump(int id, const char* request);
void handle_dispatch_stats(int id, const char* request);
void handle_segment_misses(int id, const char* request);
void handle_dispatch_check(int id, const char* request);
void handle_dispatch_tail(int id, const char* request);

void handle_savestate(int id, const char* request);
void handle_savestate_status(int id, const char* request);
void handle_snapshot_status(int id, const char* request);
void handle_rewind_status(int id, const char* request);
void handle_overlay_status(int id, const char* request);
void handle_overlay_image(int id, const char* request);
void handle_pause(int id, const char* request);
void handle_continue(int id, const char* request);
void handle_step(int id, const char* request);
void handle_run_to_frame(int id, const char* request);

void handle_mc_status(int id, const char* request);
void handle_card_buffer_dump(int id, const char* request);
void handle_card_txn_dump(int id, const char* request);
void handle_card_handoff(int id, const char* request);
void handle_card_read_summary(int id, const char* request);
void handle_card_data_writes(int id, const char* request);
void handle_card_read_summary_reset(int id, const char* request);
void handle_card_data_writes_reset(int id, const char* request);
void handle_dirty_ram_stats(int id, const char* request);
void handle_dirty_ram_unsupported(int id, const char* request);
void handle_dirty_block_log(int id, const char* request);
void handle_dirty_flow_log(int id, const char* request);
void handle_dirty_insn_log(int id, const char* request);
void handle_dirty_insn_dump_file(int id, const char* request);
void handle_dirty_block_dump_file(int id, const char* request);

void handle_insn_freeze(int id, const char* request);
void handle_insn_freeze_status(int id, const char* request);
void handle_insn_freeze_target(int id, const char* request);
void handle_insn_freeze_snapshot(int id, const char* request);
void handle_s3_smear_watch(int id, const char* request);
void handle_ra_load_watch(int id, const char* request);
void handle_callret_watch(int id, const char* request);
void handle_dirty_insn_gate(int id, const char* request);

void handle_d44_ring(int id, const char* request);
void handle_irqctx_ring(int id, const char* request);
void handle_irq_exc_stats(int id, const char* request);
void handle_dma_hold_stats(int id, const char* request);
void handle_dma_hold_ring(int id, const char* request);
void handle_sp_ring(int id, const char* request);
void handle_disp_ring(int id, const char* request);
void handle_cdrom_timing_dump(int id, const char* request);
void handle_capture_freeze(int id, const char* request);
void handle_freeze_check(int id, const char* request);


// Recording can also be armed at server start by debug_watch_arm_from_env, so a recorded frame may
// exist although this command was never sent.
void handle_record_frame(int id, const char* request);
void handle_record_frame_dump(int id, const char* request);
// The RAM read hook is the source for reads of the recorded frame. It covers word and half-word
// reads while a range is watched, so an access of another width does not appear there.
void handle_record_reads_dump(int id, const char* request);
// debug_trace_stores_setup clears the watchpoints at server start, so this list begins empty, in
// contrast to the write-trace ranges below.
void handle_watch(int id, const char* request);
void handle_unwatch(int id, const char* request);
// Default ranges are put in place at server start, so an added range joins those. A client that
// wants only its own range has to remove the defaults first.
void handle_wtrace_add(int id, const char* request);
void handle_wtrace_del(int id, const char* request);
void handle_wtrace_disarm_all(int id, const char* request);
void handle_wtrace_ranges(int id, const char* request);
void handle_wtrace_range(int id, const char* request);
void handle_wtrace_dump(int id, const char* request);
void handle_wtrace_stats(int id, const char* request);
// The boot write trace takes extra ranges from the environment at server start. They have to be
// given that way because boot writes may happen before a client can send a command.
void handle_wtrace_boot_dump(int id, const char* request);
void handle_wtrace_boot_summary(int id, const char* request);
void handle_wtrace_boot_stats(int id, const char* request);
void handle_empty_trace_dump(int id, const char* request);
void handle_wtrace_all_stats(int id, const char* request);
void handle_wtrace_trans_stats(int id, const char* request);
void handle_call_focus_dump(int id, const char* request);
void handle_call_focus_stats(int id, const char* request);
void handle_rtrace_arm(int id, const char* request);
void handle_rtrace_ranges(int id, const char* request);
void handle_rtrace_stats(int id, const char* request);
// The break is tested in the dispatch hook debug_server_dirty_break_maybe_pause, which returns 1
// when it fires. The test is made per dispatch target, not per instruction.
void handle_dirty_break_range(int id, const char* request);
void handle_dirty_break_clear(int id, const char* request);
void handle_dirty_break_state(int id, const char* request);
// The cycle watch shares the dispatch hook with the break above and can be armed from the
// environment too. A change to that hook affects both features.
void handle_cyc_watch(int id, const char* request);
void handle_cyc_watch_dump(int id, const char* request);
void handle_cyc_watch_clear(int id, const char* request);
void handle_pc_probe_arm(int id, const char* request);
void handle_pc_probe_dump(int id, const char* request);
void handle_pc_probe_clear(int id, const char* request);

// {"id":N,"ok":true} and an empty line.

}  // namespace debug_cmd
