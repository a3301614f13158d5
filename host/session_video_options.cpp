// The session's video options: the settled configuration (the environment's
// overrides already in it) handed to the GPU, the renderers and presentation.
#include <cstdio>

#include "host/session.h"
#include "mods/mod_host_requests.h"
#include "present/mod_hooks.h"
#include "present/present_config.h"
#include "present/session_look.h"
#include "present/video_settings.h"
#include "present/window.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_fifo.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "runtime/render/vulkan/vk_renderer.h"

namespace host {

// c refers to the session's own settings, so the scale written back here is what later readers
// get. present::configure comes last for that reason: it sees the final values.
void session_video_options(Session& s)
{
    LumivaneV4::SessionConfig& c = s.settings;
    SessionVideo& v = s.video;

    // Without a window the supersampling applies to the internal target as asked.
    if (c.ss_disable_at_lines == 0 && c.supersample_milli != 1000)
        std::printf("lumivane: supersample %.3gx on the internal-resolution target\n", c.supersample_milli / 1000.0);

    // The internal resolution: the title's default, a mod's request or the environment's override.
    video_settings_configure(c, int32_t(v.renderer_request));
    session_internal_resolution();
    apply_internal_resolution(match_display_px_h(nullptr));
    psx_host_enh_set_resolution_applier(host_resolution_apply_live);
    v.enhanced_audio = session_host_look(c, s.game && s.game->spu_hq);
    psx_host_enh_set_live_applier(host_look_apply_live);
    // The scale now comes from g_video, after the resolution and look steps above have run, and
    // replaces the configured one. Anything below 1 becomes 1.
    c.scale = g_video.scale;
    if (c.scale < 1) c.scale = 1;

    // The limit follows the requested renderer, not the effective one: 40 becomes 32 for OpenGL,
    // and 8 becomes 4 for any other. A headless run that asked for OpenGL therefore keeps the
    // limit of 32.
    const int32_t max_scale = v.renderer_request == RendererKind::OpenGL ? 32 : 4;
    if (c.scale > max_scale) {
        std::printf("lumivane: supersampling %dx clamped to %dx (%s maximum)\n", c.scale, max_scale,
                    renderer_kind_name(v.renderer_request));
        c.scale = max_scale;
    }
    // Holds the clamped wish before netplay or the backend can alter it. The value read back from
    // gr_scale below is the one in force, so the two may differ.
    v.requested_scale = c.scale;
    v.scale_applies = true;
    gr_set_scale(s.netplay && s.netplay->enabled ? netplay_gpu_scale(s, c.scale) : c.scale);
    c.scale = gr_scale();
    g_video.requested_scale = v.requested_scale;
    g_video.scale = c.scale;
    g_video.scale_applies = v.scale_applies;

    // Zero is a valid choice for a mod; only a negative value leaves the filter to the
    // configuration.
    gr_set_texture_filter(g_mod_host.texfilter >= 0 ? g_mod_host.texfilter : c.texture_filter);
    gpu_set_depth24_crop_to_picture(c.fmv_crop_to_picture ? 1 : 0);
    // A negative value leaves the GPU's current draw timing untouched.
    if (c.gpu_draw_timing >= 0) gpu_set_draw_timing(c.gpu_draw_timing);
    // A mod's fixed aspect wins over the configured one.
    if (!g_mod_host.aspect_chosen) {
        g_video_aspect_num = c.aspect_num;
        g_video_aspect_den = c.aspect_den;
    }
    // Both renderers read the shared aspect pair, so these calls must follow the choice between
    // mod and configuration above.
    vk_renderer_set_display_aspect(g_video_aspect_num, g_video_aspect_den);
    // The OpenGL renderer keeps these until its context exists.
    gl_renderer_set_texture_lod(c.texture_lod, c.anisotropic_filtering);
    gl_renderer_set_accurate_blending(c.accurate_blending ? 1 : 0);
    gl_renderer_set_dithering(c.dithering);
    if (c.texture_window_batching >= 0) gl_renderer_set_texture_window_batching(c.texture_window_batching);
    gl_renderer_set_display_aspect(g_video_aspect_num, g_video_aspect_den);
    gl_renderer_set_scanlines(c.scanlines ? 1 : 0, float(c.scanline_strength));
    gl_renderer_set_fmv_filter(uint32_t(c.fmv_filter));
    gl_renderer_set_fmv_chroma_smoothing(c.fmv_chroma_smoothing ? 1 : 0);
    // The environment wins whenever its value is not negative: 0 forces dynamic resolution off
    // even if the settings turn it on, 1 forces it on, and -1 leaves the setting in charge.
    const bool dynres = c.dynamic_resolution_env >= 0 ? c.dynamic_resolution_env != 0 : c.dynamic_resolution;
    gl_renderer_set_dynamic_resolution(dynres ? 1 : 0);
    gl_renderer_set_pgxp_depth(c.pgxp_depth_buffer ? 1 : 0);
    gl_renderer_set_pgxp_color_perspective(c.pgxp_color_correction ? 1 : 0);
    gl_renderer_set_pgxp_seam(c.pgxp_seam);
    gl_renderer_set_pgxp_depth_threshold(c.pgxp_depth_threshold);
    gl_renderer_set_bloom(c.bloom);
    // An empty name is passed as null, meaning no shader was named.
    gl_renderer_set_post_shader(c.post_shader.empty() ? nullptr : c.post_shader.c_str());
    gpu_set_screen_kind(uint32_t(c.screen_kind));
    present::configure(c);
}

}  // namespace host
