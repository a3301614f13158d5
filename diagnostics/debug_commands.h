#pragma once
// The command handlers behind the command table, one family per file.
#include "diagnostics/debug_server.h"

extern "C" void debug_server_capture_mark(void);

namespace debug_cmd {

void handle_screenshot_file(int id, const char* request);
void handle_present_screenshot(int id, const char* request);
void handle_screenshot_hires(int id, const char* request);
void handle_wide_shot(int id, const char* request);
void handle_dump_buffer(int id, const char* request);
void handle_display_ring_get(int id, const char* request);
void handle_display_ring_aux(int id, const char* request);
void handle_display_ring_stats(int id, const char* request);
void handle_capture_mark(int id, const char* request);

void handle_host_key(int id, const char* request);
void handle_host_button(int id, const char* request);
void handle_menu_host(int id, const char* request);
void handle_present_shot(int id, const char* request);
void handle_mod_cmd(int id, const char* request);
void handle_mod_counters(int id, const char* request);
void handle_resident_status(int id, const char* request);
void handle_resident_events(int id, const char* request);

void handle_history(int id, const char* request);
void handle_get_frame(int id, const char* request);
void handle_frame_range(int id, const char* request);
void handle_frame_timeseries(int id, const char* request);
void handle_first_failure(int id, const char* request);
void handle_read_frame_ram(int id, const char* request);
void handle_set_snapshot(int id, const char* request);
void handle_get_snapshots(int id, const char* request);

void handle_event_ring_dump(int id, const char* request);
void handle_event_ring_tail(int id, const char* request);
void handle_event_ring_clear(int id, const char* request);
void handle_latency(int id, const char* request);
void handle_ws_ui_groups(int id, const char* request);
void handle_ws_backdrop_ring(int id, const char* request);
void handle_ws_census(int id, const char* request);
void handle_ws_margin(int id, const char* request);
void handle_ws_tag_stats(int id, const char* request);
void handle_ws_aspect_cone_site(int id, const char* request);
void handle_ostrel_freshfix(int id, const char* request);

void handle_frame_trace(int id, const char* request);
void handle_render_pass_refuse(int id, const char* request);
void handle_render_pass_stats(int id, const char* request);
void handle_stereo_dump(int id, const char* request);
void handle_stereo_stats(int id, const char* request);
void handle_openxr_stats(int id, const char* request);
void handle_openxr_control(int id, const char* request);

void handle_hd_textures(int id, const char* request);
void handle_hd_uploads(int id, const char* request);
void handle_fmv_hd(int id, const char* request);

void handle_overlay_loader_status(int id, const char* request);
void handle_overlay_candidates(int id, const char* request);
void handle_overlay_native_ring(int id, const char* request);
void handle_overlay_shadow_dump(int id, const char* request);
void handle_overlay_shadow_detail(int id, const char* request);
void handle_overlay_fp_dump(int id, const char* request);
void handle_overlay_cps_probe(int id, const char* request);
void handle_overlay_capture_dump(int id, const char* request);
void handle_overlay_native_on(int id, const char* request);
void handle_overlay_native_off(int id, const char* request);
void handle_overlay_diff_on(int id, const char* request);
void handle_overlay_diff_off(int id, const char* request);
void handle_overlay_irq_suppress_on(int id, const char* request);
void handle_overlay_irq_suppress_off(int id, const char* request);
void handle_overlay_irq_ratelimit(int id, const char* request);
void handle_overlay_native_block(int id, const char* request);
void handle_overlay_rescan(int id, const char* request);
void handle_autocompile_status(int id, const char* request);
void handle_autocompile_run(int id, const char* request);

}  // namespace debug_cmd
