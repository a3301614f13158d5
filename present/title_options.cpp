/*
 * Defines the session's video, presentation, audio and hotkey globals with the values they hold
 * until other code writes them. g_idle_skip_enabled and g_idle_skip_ext stay out because the
 * machine core defines them, and a second definition would fail to link.
 */
#include "present/title_options.h"

int32_t g_video_scale = 1, g_title_scale = 1;
int32_t g_video_depth24_trailing_margin = 8, g_video_depth24_trailing_margin_set = 0;
int32_t g_video_internal_res = 0, g_video_dynres = 0, g_video_ref_lines = 240, g_video_win_w = 0, g_video_aa = 1;
int32_t g_video_texfilter = 0, g_video_fmv_filter = 0, g_video_pgxp_cpu_mode = 0, g_video_pgxp_mod_only = 0;
// The 4:3 pair counts as not widescreen in psx_video_config_telemetry, which compares 4 * 3 with 3
// * 4.
int32_t g_video_renderer = 1, g_video_screen = 0, g_video_scanlines = 0, g_video_aspect_num = 4, g_video_aspect_den = 3;
float g_video_scanline_strength = 0.5f;
int32_t g_video_vsync = 1, g_present_thread = 0, g_render_thread = 0, g_frame_generation = 0, g_frame_interpolation = 0;
int32_t g_frame_interpolation_fps = 0, g_offer_render_pipeline = 1, g_offer_frame_interpolation = 1;
int32_t g_launcher_quick_controls = 0, g_auto_skip_fmv = 0, g_audio_spu_hq = 0;
int32_t g_fmv_skip_total_table = 0, g_fmv_skip_movie_id = 0, g_fmv_skip_end_total = 0, g_fmv_skip_no_xa = 0;
int32_t g_fmv_skip_no_xa_hold = 4;
uint8_t g_jogcon_ffb = 0;
int32_t g_turbo_audio_sink_config_enabled = 0, g_turbo_audio_sink_enabled = 0;
uint8_t g_gl_fbo_present = 0;
int32_t g_netplay_content_negotiation = 0;
int32_t g_netplay_local_viewport = 0, g_netplay_local_viewport_aspect = 0, g_netplay_local_viewport_projection = 0;
int32_t g_title_direct_shortcut = -1, g_title_direct_button = -1;
int32_t g_hotkey_pad_rewind = 1272, g_hotkey_pad_save_state_menu = 2040, g_hotkey_pad_fast_forward = 1528,
        g_hotkey_pad_fast_forward_toggle = 0;
// Every field starts at 0, including antialiasing, although g_video_aa starts at 1.
TitleLook g_title_look{};
int32_t g_title_resolution[2] = {0, 0};
double g_fast_forward_preference = 4.0;
uint8_t g_fast_forward_toggle_mode = 0;
int32_t g_smooth_60fps = 0;
