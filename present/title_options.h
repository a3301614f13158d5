#pragma once
// Values the game description sets for the session: the title's video,
// presentation and pad-hotkey defaults, which the per-VBlank frame reads.
#include <cstdint>

extern int32_t g_video_scale, g_title_scale;
extern int32_t g_video_depth24_trailing_margin, g_video_depth24_trailing_margin_set;
extern int32_t g_video_internal_res, g_video_dynres, g_video_ref_lines, g_video_win_w, g_video_aa;
extern int32_t g_video_texfilter, g_video_fmv_filter, g_video_pgxp_cpu_mode, g_video_pgxp_mod_only;
extern int32_t g_video_renderer, g_video_screen, g_video_scanlines, g_video_aspect_num, g_video_aspect_den;
extern float g_video_scanline_strength;
extern int32_t g_video_vsync, g_present_thread, g_render_thread, g_frame_generation, g_frame_interpolation;
extern int32_t g_frame_interpolation_fps, g_offer_render_pipeline, g_offer_frame_interpolation;
extern int32_t g_launcher_quick_controls, g_auto_skip_fmv, g_audio_spu_hq;
extern int32_t g_fmv_skip_total_table, g_fmv_skip_movie_id, g_fmv_skip_end_total, g_fmv_skip_no_xa;
extern int32_t g_fmv_skip_no_xa_hold;
extern uint8_t g_jogcon_ffb;
extern int32_t g_turbo_audio_sink_config_enabled, g_turbo_audio_sink_enabled;
extern uint8_t g_gl_fbo_present;
extern int32_t g_netplay_content_negotiation;
extern int32_t g_netplay_local_viewport, g_netplay_local_viewport_aspect, g_netplay_local_viewport_projection;
// Defined by the machine core's idle skip, which reads them (-1 = not yet decided).
extern int32_t g_idle_skip_enabled, g_idle_skip_ext;
extern int32_t g_title_direct_shortcut, g_title_direct_button;
extern int32_t g_hotkey_pad_rewind, g_hotkey_pad_save_state_menu, g_hotkey_pad_fast_forward,
    g_hotkey_pad_fast_forward_toggle;

struct TitleLook {
    int32_t screen;
    int32_t scanlines;
    int32_t scanline_percent;
    int32_t antialiasing;
    int32_t texture_filter;
    int32_t fmv_filter;
    int32_t spu_hq;
};
extern TitleLook g_title_look;
extern int32_t g_title_resolution[2];

// Presentation choices of the player that the frame reads.
extern double g_fast_forward_preference;
extern uint8_t g_fast_forward_toggle_mode;
extern int32_t g_smooth_60fps;
