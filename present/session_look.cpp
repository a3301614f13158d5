/*
 * Builds the picture settings by laying the plugins' requests over the title's own values.
 * session_host_look saves the title's values in s_title before it overwrites the configuration
 * with the result. host_look_apply_live starts again from that saved copy, so a withdrawn request
 * falls back to the title's value, and it also hands the result to the renderers.
 */
#include "present/session_look.h"

#include <cstdio>

#include "mods/mod_host_requests.h"
#include "present/mod_hooks.h"
#include "present/present_config.h"
#include "present/video_state.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/render/opengl/gl_renderer.h"

namespace {

TitleLook s_title;

struct Look {
    int32_t screen, scanlines, strength_pct, smoothing, texture_filter, fmv_filter;
};

Look combined(const HostEnhancementRequests& r)
{
    // Starts from the title's values; a -1 inside a requested group leaves the title's value in
    // place.
    Look l{s_title.screen_kind, s_title.scanlines,     s_title.scanline_strength_pct,
           s_title.smoothing,   s_title.texture_filter, s_title.fmv_filter};
    if (r.screen.requested) {
        if (r.screen.screen_kind != -1) l.screen = r.screen.screen_kind;
        if (r.screen.scanlines != -1) {
            l.scanlines = r.screen.scanlines != 0;
            // A request that turns scanlines off does not touch the strength.
            if (l.scanlines) l.strength_pct = r.screen.strength_percent;
        }
    }
    if (r.image.requested) {
        if (r.image.smoothing != -1) l.smoothing = r.image.smoothing != 0;
        if (r.image.texture_filter != -1) l.texture_filter = r.image.texture_filter;
        if (r.image.fmv_filter != -1) l.fmv_filter = r.image.fmv_filter;
    }
    return l;
}

}  // namespace

bool session_host_look(LumivaneV4::SessionConfig& c, bool title_enhanced_audio)
{
    // Adding 0.5 rounds the strength to whole percent: 0.29 * 100 can come out just below 29 and
    // would otherwise be cut to 28.
    s_title = TitleLook{c.screen_kind,       c.scanlines ? 1 : 0, int32_t(c.scanline_strength * 100.0 + 0.5),
                        c.antialiasing ? 1 : 0, c.texture_filter,  c.fmv_filter,
                        title_enhanced_audio ? 1 : 0};
    HostEnhancementRequests r{};
    psx_host_enh_requests(&r);
    const Look l = combined(r);
    c.scanlines = l.scanlines != 0;
    c.antialiasing = l.smoothing != 0;
    c.screen_kind = l.screen;
    c.scanline_strength = l.strength_pct / 100.0;
    c.texture_filter = l.texture_filter;
    c.fmv_filter = l.fmv_filter;
    if (r.screen.requested || r.image.requested || r.audio.requested || r.rewind.requested)
        std::printf("lumivane: host enhancements:%s%s%s%s\n", r.screen.requested ? " CRT Filter" : "",
                    r.image.requested ? " Image Filtering" : "", r.audio.requested ? " Enhanced Audio" : "",
                    r.rewind.requested ? " Rewind" : "");
    return title_enhanced_audio || r.audio.requested;
}

int host_look_apply_live(int32_t, int32_t, int32_t)
{
    HostEnhancementRequests r{};
    psx_host_enh_requests(&r);
    const Look l = combined(r);
    // Edits a copy, so settings outside the look survive when the whole configuration is put back
    // below.
    LumivaneV4::SessionConfig c = present::config();
    c.scanlines = l.scanlines != 0;
    const double strength = l.strength_pct / 100.0;
    // A strength outside 0 to 1 is ignored, and the renderer gets the one already configured.
    if (strength >= 0.0 && strength <= 1.0) c.scanline_strength = strength;
    gl_renderer_set_scanlines(c.scanlines ? 1 : 0, float(c.scanline_strength));
    c.screen_kind = l.screen;
    gpu_set_screen_kind(uint32_t(l.screen));
    c.antialiasing = l.smoothing != 0;
    c.texture_filter = l.texture_filter;
    // A filter of 0 or more in g_mod_host takes precedence in the renderer, though the
    // configuration still records the look's value.
    if (g_mod_host.texfilter < 0) gr_set_texture_filter(l.texture_filter);
    c.fmv_filter = l.fmv_filter;
    if (g_gl_active) gl_renderer_set_fmv_filter(uint32_t(l.fmv_filter));
    present::configure(c);
    return 1;
}
