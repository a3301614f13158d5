/*
 * Declares option variables shared across the runtime, together with a table of function pointers
 * for switches that must reach a renderer immediately. The variables are plain globals: writing
 * one notifies nobody, so a change counts only when some reader next looks at it. The hooks, by
 * contrast, are calls and take effect through whichever function is installed.
 */
#pragma once
// The runtime's option variables that the game description and the player
// settings set before a session, and that the session set-up reads.
#include <cstdint>
#include <string>

extern int32_t g_video_post_aa;
extern float g_video_bloom;
extern std::string g_video_post_shader;
extern int32_t g_video_ss_milli;
extern int32_t g_title_ss_milli;
extern float g_video_pgxp_tolerance;
extern int32_t g_video_pgxp_tolerance_set;
extern int32_t g_video_pgxp_position_fallback;
extern int32_t g_video_pgxp_position_fallback_set;
extern int32_t g_video_pgxp_preserve_projection;
extern int32_t g_video_pgxp_depth_buffer;
extern int32_t g_video_fmv_chroma;
extern int32_t g_video_fmv_crop;
extern int32_t g_video_texture_lod;
extern int32_t g_video_aniso;
extern int32_t g_video_accurate_blending;
extern int32_t g_video_dithering;
extern int32_t g_video_pgxp_color_correction;
extern int32_t g_video_pgxp_seam;
extern float g_video_pgxp_depth_threshold;
extern int32_t g_player_texture_window_batching;
extern int32_t g_frame_generation_method;
extern int32_t g_video_dynres_min;
extern int32_t g_video_match_max_lines;
extern int32_t g_video_ss_disable_at_lines;
extern int32_t g_video_geometry_correction;
extern uint8_t g_player_geometry_set;
extern int32_t g_video_perspective_texturing;
extern uint8_t g_player_texture_set;
extern int32_t controller_anti_deadzone;
extern uint8_t g_jogcon_ffb_invert;
extern int32_t g_title_select_shortcuts;
extern int32_t g_player_title_select_allowed;
extern double g_fov_scale;
extern int32_t g_low_latency_input;
extern double g_mouse_sensitivity;
extern uint8_t g_mouse_capture_wanted;

// Renderer switches that act at once; the renderers install their setters.
struct PlayerSettingRenderHooks {
    // The default setters return the state they stored, 0 or 1.
    int (*gl_renderer_set_texture_window_batching)(int on);
    int (*gpu_set_draw_timing)(int on);
    int (*gpu_draw_timing)(void);
};
// Returns the one table by reference, so assigning a member installs a function for all callers.
// No slot starts out null.
PlayerSettingRenderHooks& player_setting_render_hooks();
