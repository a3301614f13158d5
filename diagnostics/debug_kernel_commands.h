/*
 * Declares debug command handlers of one common shape: an id that ties the reply to its request,
 * and the request text from which a handler reads its own optional members. Nothing is returned to
 * the caller; the kernel handlers send their result or error through the debug server themselves.
 * Because the signatures match, a handler that needs no members still takes the text and ignores
 * it.
 */
#pragma once
// Handlers of the guest kernel family (TTY, BIOS image, HLE calls, EvCBs)
// and of the overlay region dump.
#include "diagnostics/debug_server.h"

namespace debug_cmd {

// Without a positive tail this also rebuilds the shared table of distinct misses.
void handle_unknown_dispatch_log(int id, const char* request);
void handle_bioscall_dump(int id, const char* request);
void handle_guest_tty_dump(int id, const char* request);
void handle_bios_info(int id, const char* request);
// Entries require a positive tail, even when since sets the start.
void handle_hle_dump(int id, const char* request);
void handle_thread_ctx_ring(int id, const char* request);
// Fails with an error when no CPU state is attached.
void handle_evcb_snapshot(int id, const char* request);
void handle_evcb_walk_dump(int id, const char* request);
void handle_evcb_walk_stats(int id, const char* request);

// Overlay regions and event stepping.
void handle_overlay_dump(int id, const char* request);
void handle_overlay_static_entries(int id, const char* request);
void handle_overlay_native_event_granularity(int id, const char* request);

// Traces this build does not record: fixed empty replies.
void handle_chain_trace(int id, const char* request);
void handle_sio_pc_trace(int id, const char* request);
void handle_sio_pc_window(int id, const char* request);
void handle_sio_ctrl_reg_trace(int id, const char* request);
void handle_sio_ctrl_reg_window(int id, const char* request);
void handle_sio_ctrl_reg_clear(int id, const char* request);
void handle_restore_trace(int id, const char* request);
void handle_restore_trace_window(int id, const char* request);
void handle_restore_trace_clear(int id, const char* request);
void handle_thread_trace(int id, const char* request);
void handle_thread_trace_clear(int id, const char* request);
void handle_sreg_trace_dump(int id, const char* request);
void handle_sreg_trace_find(int id, const char* request);
void handle_sreg_trace_stats(int id, const char* request);
void handle_sreg_trace_clear(int id, const char* request);
void handle_probe_trace(int id, const char* request);
void handle_probe_clear(int id, const char* request);
void handle_card_trace_dump(int id, const char* request);

}  // namespace debug_cmd
