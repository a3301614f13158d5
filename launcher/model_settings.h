/*
 * Declares free functions that take the LauncherModel as their first argument, so a settings page
 * passes the same model to each of them and keeps no setting of its own. Calls that change a
 * setting are paired with a label call that supplies the text to draw afterwards. Options picked
 * from a list add a count, a label by index and a setter by index. Some cycles and toggles return
 * an int and others nothing, which decides whether they fit the callback type that
 * launcher_model_each_cycle_label takes. Since number labels share one buffer, the page should
 * draw or copy a text before it asks for the next.
 */
#pragma once
// The settings pages' operations: each toggles, cycles, clamps or labels one
// setting of the model's working copy, and does nothing where the game does
// not offer the option. Labels that format a number share a static buffer.
#include "launcher/launcher_model.h"

void launcher_model_cycle_scale(LauncherModel* m);
void launcher_model_set_scale(LauncherModel* m, int scale);
// If the label is one that formats a number, the pointer leads into the shared buffer: holding two
// such results and drawing them later shows the second text twice.
const char* launcher_model_scale_label(LauncherModel* m);
// Because it returns an int, its address does not convert to the void (*)(LauncherModel*) that
// launcher_model_each_cycle_label takes. A captureless lambda that calls it and drops the result
// does fit; the same goes for the other cycles that return an int.
int launcher_model_cycle_window_size(LauncherModel* m);
const char* launcher_model_window_size_label(LauncherModel* m);
// Takes the wanted mode as a number, for a page that knows its target; the cycle and the toggle
// below are given no target.
void launcher_model_set_fullscreen(LauncherModel* m, int mode);
int launcher_model_cycle_fullscreen(LauncherModel* m);
int launcher_model_toggle_fullscreen(LauncherModel* m);
const char* launcher_model_fullscreen_label(LauncherModel* m);
void launcher_model_toggle_filter(LauncherModel* m);
// This cycle and the label below have exactly the types launcher_model_each_cycle_label asks for,
// so the pair can be passed as it is to list the choices without touching the model the page
// shows.
void launcher_model_cycle_scaling_filter(LauncherModel* m);
const char* launcher_model_scaling_filter_label(LauncherModel* m);
void launcher_model_toggle_integer_scale(LauncherModel* m);
void launcher_model_toggle_affine_filter(LauncherModel* m);
void launcher_model_toggle_frame_blend(LauncherModel* m);

void launcher_model_toggle_widescreen(LauncherModel* m);
void launcher_model_toggle_adaptive_view(LauncherModel* m);
void launcher_model_cycle_view_mode(LauncherModel* m);
const char* launcher_model_view_mode_label(LauncherModel* m);
const char* launcher_model_aspect_label(LauncherModel* m);
// The kind is an argument, so a page can ask about an aspect other than the selected one, for
// instance to leave a choice out of a list.
int launcher_model_aspect_offered(LauncherModel* m, int kind);
void launcher_model_cycle_aspect(LauncherModel* m);
void launcher_model_cycle_display_layout(LauncherModel* m);
const char* launcher_model_display_layout_label(LauncherModel* m);
// Takes a signed step, not a target, so a caller that wants a fixed count has to work out the
// difference from the present one.
void launcher_model_ws_cells_delta(LauncherModel* m, int delta);
const char* launcher_model_ws_cells_label(LauncherModel* m);

void launcher_model_apply_renderer_settings(LauncherModel* m);
void launcher_model_toggle_renderer(LauncherModel* m);
int launcher_model_renderer_count(LauncherModel* m);
int launcher_model_renderer_offered(LauncherModel* m);
const char* launcher_model_renderer_id(LauncherModel* m);
// An id is text while launcher_model_set_renderer takes a list index. Mind the literal 0: it
// compiles here as a null pointer, not as the first renderer.
void launcher_model_set_renderer_id(LauncherModel* m, const char* id);
void launcher_model_set_renderer(LauncherModel* m, int index);
// Has an index parameter, so it does not fit the label callback of
// launcher_model_each_cycle_label; launcher_model_renderer_label, which takes the model alone,
// does.
const char* launcher_model_renderer_label_at(LauncherModel* m, int i);
const char* launcher_model_renderer_label(LauncherModel* m);
const char* launcher_model_renderer_note(LauncherModel* m);
int launcher_model_render_pipeline_offered(LauncherModel* m);
int launcher_model_render_pipeline_children_enabled(LauncherModel* m);
void launcher_model_set_vsync(LauncherModel* m, int mode);
void launcher_model_cycle_vsync(LauncherModel* m);
void launcher_model_toggle_vsync(LauncherModel* m);
const char* launcher_model_vsync_label(LauncherModel* m);
const char* launcher_model_vsync_forced_off_by(LauncherModel* m);
int launcher_model_cycle_supersampling(LauncherModel* m);
const char* launcher_model_supersampling_label(LauncherModel* m);
int launcher_model_cycle_aa(LauncherModel* m);
const char* launcher_model_aa_label(LauncherModel* m);
int launcher_model_toggle_texture_filter(LauncherModel* m);
const char* launcher_model_texture_filter_label(LauncherModel* m);
// The value comes in as a copy and the answer goes out as the result, so a caller that drops the
// result has changed nothing in its own variable.
int launcher_model_normalize_texture_filter(LauncherModel* m, int value);
void launcher_model_cycle_fmv_filter(LauncherModel* m);
const char* launcher_model_fmv_filter_label(LauncherModel* m);
void launcher_model_set_shader_path(LauncherModel* m, const char* path);
void launcher_model_clear_shader_path(LauncherModel* m);
int launcher_model_cycle_screen_kind(LauncherModel* m);
int launcher_model_screen_kind_count(LauncherModel* m);
const char* launcher_model_screen_kind_name(LauncherModel* m, int i);
const char* launcher_model_screen_kind_label(LauncherModel* m);
void launcher_model_set_screen_kind(LauncherModel* m, int kind);
void launcher_model_toggle_scanlines(LauncherModel* m);
// The percentage is a whole number: a slider at 49.9 passed straight in arrives as 49, because the
// conversion to int cuts towards zero.
void launcher_model_set_scanline_strength_pct(LauncherModel* m, int pct);
int launcher_model_scanline_strength_pct(LauncherModel* m);
void launcher_model_toggle_frame_interp(LauncherModel* m);
int launcher_model_cycle_interp_fps(LauncherModel* m);
const char* launcher_model_interp_fps_label(LauncherModel* m);
int launcher_model_internal_resolution_offered(LauncherModel* m);
int launcher_model_internal_resolution_count(LauncherModel* m);
const char* launcher_model_internal_resolution_label_at(LauncherModel* m, int i);
// Ties the picker together: rows are labelled by index, this index marks the chosen row, and the
// setter takes an index from the same list.
int launcher_model_internal_resolution_index(LauncherModel* m);
const char* launcher_model_internal_resolution_label(LauncherModel* m);
void launcher_model_set_internal_resolution(LauncherModel* m, int i);
const char* launcher_model_internal_resolution_note(LauncherModel* m);
void launcher_model_apply_internal_resolution_settings(LauncherModel* m);

int launcher_model_cycle_freq(LauncherModel* m);
const char* launcher_model_freq_label(LauncherModel* m);
void launcher_model_volume_delta(LauncherModel* m, int delta);
void launcher_model_set_audio_device(LauncherModel* m, const char* name);
const char* launcher_model_audio_device_label(LauncherModel* m);
void launcher_model_toggle_spu_hq(LauncherModel* m);

void launcher_model_toggle_skip_fmv(LauncherModel* m);
int launcher_model_toggle_turbo_loads(LauncherModel* m);
void launcher_model_toggle_rewind_enabled(LauncherModel* m);
void launcher_model_cycle_rewind_depth(LauncherModel* m);
const char* launcher_model_rewind_depth_label(LauncherModel* m);
void launcher_model_cycle_rewind_interval(LauncherModel* m);
const char* launcher_model_rewind_interval_label(LauncherModel* m);
void launcher_model_set_run_ahead(LauncherModel* m, int frames);
void launcher_model_toggle_record_replay(LauncherModel* m);
void launcher_model_cycle_language(LauncherModel* m);
const char* launcher_model_language_label(LauncherModel* m);
void launcher_model_cycle_deadzone_pct(LauncherModel* m);
const char* launcher_model_deadzone_pct_label(LauncherModel* m);
// Asking and answering are separate calls, so the dialog can stay open over several frames. The
// page follows this call with the confirm or the cancel below, according to the player's choice.
void launcher_model_request_skip_toggle(LauncherModel* m);
void launcher_model_skip_confirm(LauncherModel* m);
void launcher_model_skip_cancel(LauncherModel* m);
void launcher_model_toggle_msu1(LauncherModel* m);
void launcher_model_set_msu1_dir(LauncherModel* m, const char* dir);
void launcher_model_set_hdpack_dir(LauncherModel* m, const char* dir);
void launcher_model_toggle_hdpack(LauncherModel* m);
// Passed as text, so a code such as 01234 keeps the leading zero that an int would lose.
void launcher_model_set_solar_zip(LauncherModel* m, const char* text);
void launcher_model_set_solar_country(LauncherModel* m, const char* text);
void launcher_model_set_solar_source(LauncherModel* m, int source);
void launcher_model_set_solar_manual_step(LauncherModel* m, int step);
void launcher_model_set_solar_full_sun(LauncherModel* m, int value);
int launcher_model_virtual_stylus_available(LauncherModel* m);
int launcher_model_virtual_stylus_enabled(LauncherModel* m);
void launcher_model_toggle_virtual_stylus(LauncherModel* m);
void launcher_model_toggle_zapper_mouse(LauncherModel* m);
void launcher_model_toggle_zapper_crosshair(LauncherModel* m);

int launcher_model_can_restore_defaults(LauncherModel* m);
// The request and the restore are separate steps: a page opens its question with this call and
// goes on to the cancel or the restore once the player has answered.
void launcher_model_request_restore_defaults(LauncherModel* m);
void launcher_model_cancel_restore_defaults(LauncherModel* m);
void launcher_model_restore_defaults(LauncherModel* m);

// Emits each label a cycle visits on a scratch copy of the model; the number emitted.
int launcher_model_each_cycle_label(LauncherModel* m, void (*cycle)(LauncherModel*),
                                    const char* (*label)(LauncherModel*), void (*emit)(const char*, void*),
                                    void* user);
