// The rasteriser's quality settings: texture level of detail with its
// anisotropy, accurate blending (the colour basis) and dithering.
#include <algorithm>

#include "runtime/render/opengl/gl_internal.h"

using namespace glr;

namespace {

// Each setter synchronises with the render thread, flushes the queued primitives so they keep the
// old value, stores the new one and then applies the uniforms. Flushing after the store would draw
// earlier primitives with the wrong setting. Without a context the value is just stored.
void flush_for_setting()
{
    flush_flat(SITE_QUALITY);
    flush_tex(SITE_QUALITY);
    hiw_flush_queue();
}

}  // namespace

extern "C" {

void gl_renderer_set_texture_lod(int32_t on, int32_t anisotropy)
{
    gl_renderer_render_thread_sync("texture_lod");
    // Out-of-range requests are pulled in, so 0 is stored as 1 and 32 as 16.
    anisotropy = std::clamp(anisotropy, 1, 16);
    if (have_context()) flush_for_setting();
    settings.tex_lod = on ? 1 : 0;
    settings.anisotropy = anisotropy;
    if (have_context()) aniso_apply_uniform();
}

int32_t gl_renderer_texture_lod(void) { return settings.tex_lod; }
int32_t gl_renderer_anisotropy(void) { return settings.anisotropy; }

void gl_renderer_set_accurate_blending(int32_t on)
{
    gl_renderer_render_thread_sync("accurate_blending");
    if (have_context()) flush_for_setting();
    settings.accurate = on ? 1 : 0;
    if (have_context()) accurate_apply_uniforms();
}

int32_t gl_renderer_accurate_blending(void) { return settings.accurate; }

void gl_renderer_set_dithering(int32_t mode)
{
    gl_renderer_render_thread_sync("dithering");
    // Unknown modes become 0 before the comparison, so mode 5 while dithering is 0 returns without
    // a flush.
    if (mode != 1 && mode != 2) mode = 0;
    if (mode == settings.dither_mode) return;
    if (have_context()) flush_for_setting();
    settings.dither_mode = mode;
    if (have_context()) dither_apply_uniforms();
}

int32_t gl_renderer_dithering(void) { return settings.dither_mode; }

}  // extern "C"
