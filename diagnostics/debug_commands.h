/*
 * Declares the handlers that a command table can point at, plus one C function that stands outside
 * the table's pattern. The handlers share a single shape: they take an integer id and the request
 * text, and they return nothing. One function pointer type therefore fits them all, and a
 * dispatcher can call any of them without knowing which command it has picked. Since there is no
 * return value, a result or an error has to leave a handler by some other route than the call
 * itself. Blank lines split the list into families.
 */
#pragma once
// The command handlers behind the command table, one family per file.
#include "diagnostics/debug_server.h"

// Declared outside the namespace and with C linkage, so the symbol is not mangled and C code can
// define or call it. The definition must see this declaration or repeat the extern "C", otherwise
// the linker looks for two different names. It takes neither id nor request, so it cannot be a
// table entry itself.
extern "C" void debug_server_capture_mark(void);

namespace debug_cmd {

// The request is a pointer to const, so a handler reads the text without writing to it, and no
// length is passed alongside. The signature promises nothing about how long the text lives, so a
// handler that needs it after returning should keep its own copy.
void handle_screenshot_file(int id, const char* request);
void handle_present_screenshot(int id, const char* request);
void handle_screenshot_hires(int id, const char* request);
void handle_wide_shot(int id, const char* request);
void handle_dump_buffer(int id, const char* request);
void handle_display_ring_get(int id, const char* request);
void handle_display_ring_aux(int id, const char* request);
void handle_display_ring_stats(int id, const char* request);
void handle_capture_mark(int id, const char* request);
// Easy to confuse with handle_present_shot and handle_present_screenshot. The three have the same
// type, so a table row that names the wrong one still compiles and simply runs another command.
void handle_present_shot_seq(int id, const char* request);
void handle_host_osd_shot(int id, const char* request);
void handle_wide_full(int id, const char* request);
void handle_screenshot_wide_hires(int id, const char* request);

// These declarations only bind if the definition matches exactly. Defining handle_turbo(int id)
// inside the namespace, for example, creates a separate overload: the file compiles, and the link
// fails once something refers to the two-parameter version. Writing the definition as
// debug_cmd::handle_turbo turns that mistake into a compile error.
void handle_set_input(int id, const char* request);
void handle_press(int id, const char* request);
void handle_pad_status(int id, const char* request);
void handle_clear_input(int id, const char* request);
// The route commands are five separate entry points that receive only an id and a request.
// Anything one call leaves for a later one must be kept outside the parameters, so it has to
// outlive the single call.
void handle_input_route_clear(int id, const char* request);
void handle_input_route_append(int id, const char* request);
void handle_input_route_start(int id, const char* request);
void handle_input_route_stop(int id, const char* request);
void handle_input_route_status(int id, const char* request);
void handle_turbo(int id, const char* request);
void handle_turbo_state(int id, const char* request);

// The families share one namespace, so a handler name has to be unique across the whole list and
// not just within its group. Two source files that define the same name with this signature
// collide at link time.
void handle_host_key(int id, const char* request);
void handle_host_button(int id, const char* request);
void handle_menu_host(int id, const char* request);
void handle_present_shot(int id, const char* request);
void handle_mod_cmd(int id, const char* request);
void handle_mod_counters(int id, const char* request);
void handle_host_mouse(int id, const char* request);
void handle_host_pause(int id, const char* request);
void handle_window_size(int id, const char* request);
void handle_display_aspect(int id, const char* request);
void handle_scanline(int id, const char* request);
void handle_debug_key(int id, const char* request);
void handle_resident_status(int id, const char* request);
void handle_resident_events(int id, const char* request);
void handle_netplay_status(int id, const char* request);

// Removing a command means removing its table entry along with the declaration and the body. If
// only the body goes, the remaining reference still compiles and fails at link time.
void handle_phase_profile(int id, const char* request);
void handle_phase_hot(int id, const char* request);
void handle_gcp_ring(int id, const char* request);
void handle_vk_perf(int id, const char* request);
void handle_stack_profile(int id, const char* request);
void handle_starv_ring(int id, const char* request);
void handle_ce_profile(int id, const char* request);
void handle_host_profile(int id, const char* request);
void handle_host_span_ring(int id, const char* request);
void handle_frame_wall_ring(int id, const char* request);
void handle_host_launch_timings(int id, const char* request);
void handle_perf(int id, const char* request);

void handle_post_aa(int id, const char* request);
void handle_fmv_chroma(int id, const char* request);
void handle_accurate_blending(int id, const char* request);
void handle_texture_filter(int id, const char* request);
void handle_dithering(int id, const char* request);
void handle_gl_ws_ablate(int id, const char* request);
void handle_gl_wide_fast(int id, const char* request);
void handle_gl_texwin_batch(int id, const char* request);
void handle_texture_lod(int id, const char* request);
void handle_bloom(int id, const char* request);
void handle_post_shader(int id, const char* request);
void handle_gl_interp(int id, const char* request);
void handle_video_info(int id, const char* request);
void handle_video_set(int id, const char* request);
void handle_display_timing(int id, const char* request);
void handle_dynres(int id, const char* request);
void handle_dynres_force(int id, const char* request);
void handle_dynres_check(int id, const char* request);
void handle_mem_words(int id, const char* request);
void handle_vram_peek(int id, const char* request);
void handle_gl_fbo_peek(int id, const char* request);
void handle_gl_vram_diff(int id, const char* request);
void handle_func_override(int id, const char* request);
void handle_kernel_bless(int id, const char* request);
void handle_synth_recurse(int id, const char* request);
// The ring handlers here have close names: handle_present_image_ring_get, handle_present_ring and
// handle_gl_present_ring are distinct functions, so check the full name when wiring one up.
void handle_present_image_ring_stats(int id, const char* request);
void handle_present_image_ring_get(int id, const char* request);
void handle_render_thread(int id, const char* request);
void handle_frame_gen(int id, const char* request);
void handle_gl_coh_ring(int id, const char* request);
void handle_gl_present_ring(int id, const char* request);
void handle_present_ring(int id, const char* request);
void handle_gpu_timeline(int id, const char* request);
void handle_frame_perf(int id, const char* request);
void handle_batch_sites(int id, const char* request);
void handle_data_shards(int id, const char* request);
void handle_vsync_query_hle(int id, const char* request);
void handle_warm_cd_route(int id, const char* request);
void handle_idle_skip(int id, const char* request);
void handle_xlate(int id, const char* request);
void handle_game_options(int id, const char* request);
void handle_xprobe(int id, const char* request);
void handle_xprobe_arm(int id, const char* request);
void handle_xprobe_watch(int id, const char* request);
void handle_parity_ctl(int id, const char* request);
void handle_devtrace_ctl(int id, const char* request);
void handle_parity_dump(int id, const char* request);
void handle_devtrace_dump(int id, const char* request);
void handle_ws_hud_mode(int id, const char* request);
void handle_ws_aspect(int id, const char* request);
void handle_ws_nw(int id, const char* request);
void handle_ws_backdrop_margin(int id, const char* request);
void handle_ws_backdrop_stretch(int id, const char* request);
void handle_ws_dbg_stretch(int id, const char* request);
void handle_ws_far_threshold(int id, const char* request);
void handle_ws_dome(int id, const char* request);
void handle_ws_dome_probe(int id, const char* request);
void handle_openxr_views(int id, const char* request);
void handle_openxr_input(int id, const char* request);
void handle_openxr_hands(int id, const char* request);
void handle_pgxp(int id, const char* request);
void handle_pgxp_shadow(int id, const char* request);
void handle_geom_correction(int id, const char* request);
void handle_pgxp_tri_ring(int id, const char* request);
void handle_pgxp_store_ring(int id, const char* request);
void handle_pgxp_miss_ring(int id, const char* request);
void handle_nclip_stats(int id, const char* request);
void handle_gpu_state(int id, const char* request);

// Order within the header carries no meaning to the compiler, so a declaration can move between
// groups without affecting callers.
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

// Changing the shared signature for one handler alone would stop it from fitting the common
// pointer type. A new parameter has to be added to every handler and to the dispatcher together,
// or be carried in the request text.
void handle_frame_trace(int id, const char* request);
void handle_render_pass_refuse(int id, const char* request);
void handle_render_pass_stats(int id, const char* request);
void handle_lockstep(int id, const char* request);
void handle_lockstep_func(int id, const char* request);
void handle_stereo_dump(int id, const char* request);
void handle_render_pass_dump(int id, const char* request);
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
// The on and off forms are separate functions, not one function with a flag. Their types are
// identical, so swapping the two in a table reverses the commands with no diagnostic.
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
