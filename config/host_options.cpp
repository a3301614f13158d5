/*
 * Gives the shared option variables their storage and start values, and owns the single table of
 * renderer hooks. Code that sets or reads an option touches the variable directly, so a value left
 * unset stays at the default given here. The hook table starts with local functions that just
 * remember a switch.
 */
#include "config/host_options.h"

int32_t g_video_post_aa = 0;
float g_video_bloom = 0.0f;
std::string g_video_post_shader;
int32_t g_video_ss_milli = 1000;
int32_t g_title_ss_milli = 1000;
float g_video_pgxp_tolerance = 0.5f;
int32_t g_video_pgxp_tolerance_set = 0;
int32_t g_video_pgxp_position_fallback = 1;
int32_t g_video_pgxp_position_fallback_set = 0;
int32_t g_video_pgxp_preserve_projection = 0;
int32_t g_video_pgxp_depth_buffer = 0;
int32_t g_video_fmv_chroma = 0;
int32_t g_video_fmv_crop = 0;
int32_t g_video_texture_lod = 0;
int32_t g_video_aniso = 1;
int32_t g_video_accurate_blending = 1;
int32_t g_video_dithering = 1;
int32_t g_video_pgxp_color_correction = 0;
int32_t g_video_pgxp_seam = 0;
float g_video_pgxp_depth_threshold = 4096.0f;
int32_t g_player_texture_window_batching = 0;
int32_t g_frame_generation_method = 0;
int32_t g_video_dynres_min = 720;
int32_t g_video_match_max_lines = 0;
int32_t g_video_ss_disable_at_lines = 0;
int32_t g_video_geometry_correction = 0;
uint8_t g_player_geometry_set = 0;
int32_t g_video_perspective_texturing = 0;
uint8_t g_player_texture_set = 0;
int32_t controller_anti_deadzone = 0;
uint8_t g_jogcon_ffb_invert = 0;
int32_t g_title_select_shortcuts = 1;
int32_t g_player_title_select_allowed = 1;
double g_fov_scale = 1.0;
int32_t g_low_latency_input = 1;
double g_mouse_sensitivity = 1.0;
uint8_t g_mouse_capture_wanted = 1;

namespace {
// Until the renderers exist their switches are only remembered.
int s_texture_window_batching = 0;
int s_draw_timing = 0;
// Any non-zero argument becomes 1, and the stored state is also the result.
int store_batching(int on)
{
    return s_texture_window_batching = on != 0;
}
int store_draw_timing(int on)
{
    return s_draw_timing = on != 0;
}
int read_draw_timing()
{
    return s_draw_timing;
}
}  // namespace

PlayerSettingRenderHooks& player_setting_render_hooks()
{
    // Built on the first call, so it is ready even for callers running during static
    // initialisation. Replacing a hook does not pass on a value remembered earlier.
    static PlayerSettingRenderHooks hooks{store_batching, store_draw_timing, read_draw_timing};
    return hooks;
}
