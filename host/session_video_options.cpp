// The session's video options: settled from the description and settings
// already copied in, then overridden for this run by PSX_* variables.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/ir_presets.h"
#include "host/vulkan_standin.h"
#include "host/host_video_globals.h"
#include "host/session.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"

namespace host {

namespace {

const char* env(const char* name) { return std::getenv(name); }

bool env_bool(const char* name, bool current)
{
    const char* v = env(name);
    if (!v) return current;
    return v[0] != '\0' && v[0] != '0';
}

int32_t env_int(const char* name, int32_t current)
{
    const char* v = env(name);
    if (!v) return current;
    return int32_t(std::strtol(v, nullptr, 10));
}

float env_float(const char* name, float current)
{
    const char* v = env(name);
    if (!v) return current;
    return std::strtof(v, nullptr);
}

// Resolution text: a preset key or a number of lines (at least 240).
bool parse_resolution(const char* text, int32_t* code)
{
    if (!text || !*text) return false;
    if (const PsxIrPreset* p = psx_ir_preset_find(text)) {
        *code = p->code;
        return true;
    }
    char* end = nullptr;
    const long lines = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || lines < 240 || lines > 8640) return false;
    *code = int32_t(lines);
    return true;
}

// A resolution variable: its code when understood, else the "not understood" line.
void env_resolution(const char* name, int32_t* code)
{
    const char* t = env(name);
    if (!t) return;
    if (!parse_resolution(t, code))
        std::printf("lumivane: %s=%s not understood (native, 720p, 1080p, 1440p, 4k, 5k, 8k, display, or lines)\n",
                    name, t);
}

// Supersampling factor 1.0..4.0 in thousandths; 0 when not understood.
int32_t parse_supersample_milli(const char* text)
{
    if (!text || !*text) return 0;
    char* end = nullptr;
    const double f = std::strtod(text, &end);
    if (end == text || (*end != '\0' && *end != 'x' && *end != 'X')) return 0;
    if (!(f >= 1.0 && f <= 4.0)) return 0;
    return int32_t(std::lround(f * 1000.0));
}

// Renderer scale for a resolution code without a window: explicit factors as
// given, a line count by the 240-line native picture, "display" as native.
int32_t scale_for_resolution(int32_t code)
{
    if (code <= -101) return -code - 100;
    if (code >= 240) return int32_t((code + 239) / 240);
    return 1;
}

const char* renderer_name(int32_t r) { return r == 1 ? "opengl" : r == 2 ? "vulkan" : "software"; }

}  // namespace

void session_video_options(Session& s)
{
    SessionVideo& v = s.video;

    env_resolution("PSX_INTERNAL_RESOLUTION", &v.internal_resolution_env);
    if (const char* t = env("PSX_SUPERSAMPLE")) {
        if (const int32_t milli = parse_supersample_milli(t)) v.supersample_milli = milli;
        else std::printf("lumivane: PSX_SUPERSAMPLE=%s not understood (1.0..4.0)\n", t);
    }
    if (const char* t = env("PSX_AA_MODE")) {
        if (std::strcmp(t, "off") == 0) v.aa_mode = 0;
        else if (std::strcmp(t, "fxaa") == 0) v.aa_mode = 1;
        else if (std::strcmp(t, "fxaa_hq") == 0) v.aa_mode = 2;
        else std::printf("lumivane: PSX_AA_MODE=%s not understood (off, fxaa, fxaa_hq)\n", t);
    }

    // Without a window the supersampling applies to the internal target as asked.
    if (v.supersample_off_at_lines == 0 && v.supersample_milli != 1000)
        std::printf("lumivane: supersample %.3gx on the internal-resolution target\n", v.supersample_milli / 1000.0);

    const int32_t resolution = v.internal_resolution_env ? v.internal_resolution_env : v.internal_resolution;
    if (resolution) v.scale = scale_for_resolution(resolution);
    if (v.scale < 1) v.scale = 1;

    v.dynres_env = env("PSX_DYNRES") ? (env_bool("PSX_DYNRES", false) ? 1 : 0) : v.dynres_env;
    env_resolution("PSX_DYNRES_MIN", &v.dynres_min_env);

    const int32_t max_scale = v.renderer_request == 1 ? 32 : 4;
    if (v.scale > max_scale) {
        std::printf("lumivane: supersampling %dx clamped to %dx (%s maximum)\n", v.scale, max_scale,
                    renderer_name(v.renderer_request));
        v.scale = max_scale;
    }
    gr_set_scale(v.scale);
    v.requested_scale = v.scale;
    v.scale_applies = true;
    v.scale = gr_scale();
    g_video_scale = v.scale;

    v.texture_filter = env_int("PSX_TEXTURE_FILTER", v.texture_filter);
    gr_set_texture_filter(v.mod_texture_filter >= 0 ? v.mod_texture_filter : v.texture_filter);

    v.pgxp_depth = env_bool("PSX_PGXP_DEPTH", v.pgxp_depth);
    v.pgxp_color = env_bool("PSX_PGXP_COLOR", v.pgxp_color);
    v.pgxp_seam = env_int("PSX_PGXP_SEAM", v.pgxp_seam);
    v.fmv_chroma = env_bool("PSX_FMV_CHROMA", v.fmv_chroma);
    v.fmv_crop = env_bool("PSX_FMV_CROP", v.fmv_crop);
    gpu_set_depth24_crop_to_picture(v.fmv_crop ? 1 : 0);
    if (env("PSX_GPU_DRAW_TIMING")) v.draw_timing = env_bool("PSX_GPU_DRAW_TIMING", false) ? 1 : 0;
    v.texture_lod = env_int("PSX_TEXTURE_LOD", v.texture_lod);
    v.anisotropy = env_int("PSX_ANISO", v.anisotropy);
    v.accurate_blending = env_bool("PSX_ACCURATE_BLENDING", v.accurate_blending);
    v.dithering = env_int("PSX_DITHERING", v.dithering);
    v.pgxp_depth_threshold = env_float("PSX_PGXP_DEPTH_THRESHOLD", v.pgxp_depth_threshold);
    if (env("PSX_GL_TEXWIN_BATCH")) v.texwin_batch = env_bool("PSX_GL_TEXWIN_BATCH", false) ? 1 : 0;
    v.render_thread = env_bool("PSX_RENDER_THREAD", v.render_thread);
    v.present_thread = env_bool("PSX_PRESENT_THREAD", v.present_thread);
    v.present_thread_slots = env_int("PSX_PRESENT_THREAD_SLOTS", v.present_thread_slots);
    if (v.present_thread_slots < 1) v.present_thread_slots = 3;
    v.frame_gen = env_bool("PSX_FRAME_GEN", v.frame_gen);
    if (const char* t = env("PSX_FRAME_GEN_METHOD"); t && *t) {
        if (std::strcmp(t, "redraw") == 0) v.frame_gen_method = 0;
        else if (std::strcmp(t, "reprojection") == 0) v.frame_gen_method = 1;
        else std::fprintf(stderr, "lumivane: PSX_FRAME_GEN_METHOD=%s ignored (redraw|reprojection)\n", t);
    }
    v.render_thread_frames = env_int("PSX_RENDER_THREAD_FRAMES", v.render_thread_frames);
    if (v.render_thread_frames < 1) v.render_thread_frames = 2;
    v.scanlines = env_bool("PSX_SCANLINES", v.scanlines);
    if (env("PSX_SCANLINE_STRENGTH")) {
        const float f = env_float("PSX_SCANLINE_STRENGTH", v.scanline_strength);
        if (f >= 0.0f && f <= 1.0f) v.scanline_strength = f;
    }

    g_render_thread = v.render_thread;
    g_render_thread_frames = v.render_thread_frames;
    g_present_thread = v.present_thread;
    g_present_thread_slots = v.present_thread_slots;
    g_frame_generation = v.frame_gen;
    g_video_aspect_num = v.aspect_num;
    g_video_aspect_den = v.aspect_den;
    vk_renderer_set_display_aspect(v.aspect_num, v.aspect_den);
    gpu_set_screen_kind(uint32_t(v.screen_kind));
}

}  // namespace host
