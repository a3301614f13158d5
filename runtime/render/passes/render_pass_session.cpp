// Session start of render passes and the OpenGL side they drive.
#include <cstring>

#include "platform/platform.h"
#include "runtime/bus/mod_memory.h"
#include "runtime/gpu/gpu_precision.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "runtime/render/passes/frame_trace.h"
#include "runtime/render/passes/render_pass.h"
#include "runtime/render/passes/render_pass_state.h"
#include "runtime/render/passes/stereo_pairs.h"

namespace {

using render_pass::g_session;

int32_t gl_unavailable(int32_t type)
{
    switch (type) {
    case 1: return gl_renderer_stereo_unavailable();
    case 2: return gl_renderer_local_view_unavailable();
    case 3: return gl_renderer_local_pair_unavailable();
    default: return gl_renderer_pass_unavailable();
    }
}

int32_t gl_begin(int32_t kind, const PsxRenderRect* r, int32_t opens, uint32_t period, int32_t reusable)
{
    // Kinds 2 and 3 are the views of a local pair; what is left, 0 and 1, is a stereo eye. Neither
    // begin call is told which side is drawn.
    if (kind == -1) return gl_renderer_pass_begin(r->x, r->y, r->w, r->h, opens, period, reusable);
    if (kind == -2) return gl_renderer_local_view_begin(r->x, r->y, r->w, r->h);
    if (kind >= 2) return gl_renderer_local_pair_begin(r->x, r->y, r->w, r->h, reusable);
    return gl_renderer_stereo_begin(r->x, r->y, r->w, r->h, reusable);
}

int32_t gl_end(int32_t kind, uint32_t alpha_q16, int32_t commit)
{
    if (kind == -1) {
        gl_renderer_pass_end(alpha_q16, commit);
        return 1;
    }
    if (kind == -2) return gl_renderer_local_view_end(commit);
    // Both pair kinds finish through the stereo end, where the low bit picks the side: kinds 0 and
    // 2 give 0, kinds 1 and 3 give 1.
    return gl_renderer_stereo_end(kind & 1, commit);
}

void gl_interpolation_blend(int32_t type) { gl_renderer_set_interpolation_blend(type); }

// Entries are positional and must follow the member order of RenderPassGlSide. Being constexpr,
// the table is ready before g_session, whose initialiser in another file copies it through
// opengl_side().
constexpr RenderPassGlSide kOpenGl = {gl_unavailable,
                                      gl_begin,
                                      gl_end,
                                      gl_renderer_pass_leaks,
                                      gl_renderer_pass_verify_vram,
                                      gl_renderer_pass_begin_diag,
                                      gl_renderer_pass_note_cost,
                                      gl_renderer_pass_service_presents,
                                      gl_renderer_scene_prim_counts,
                                      gl_renderer_uploaded_texels,
                                      gl_renderer_pass_plan,
                                      gl_interpolation_blend};

}  // namespace

const RenderPassGlSide& render_pass::opengl_side() { return kOpenGl; }

extern "C" {

void render_pass_gl_side_install(const RenderPassGlSide* side) { g_session.gl = side ? *side : kOpenGl; }

void render_pass_reset_session(void)
{
    // The installed GL side outlives the reset; a fresh Session would fall back to OpenGL and lose
    // a replacement.
    const RenderPassGlSide gl = g_session.gl;
    psx_mod_set_render_projective(0);
    // This also clears the fault counters and the disabled flag, so passes switched off by faults
    // can run again. The netplay permission drops too, hence the matching call to the renderer
    // below.
    g_session = render_pass::Session{};
    g_session.gl = gl;
    gl_renderer_pass_set_netplay_allowed(0);
    std::memset(g_render_pass_dropped_writes, 0, sizeof g_render_pass_dropped_writes);
    // Zero would read as eye 0, so "no eye yet" has to be -1.
    g_session.stereo.last_eye = -1;
    render_pass::install_bus_gates();
    render_pass::stereo_session_reset();
    psx_frame_trace_configure_from_env();
    psx_frame_trace_set_clock(platform::ticks_ms);
    psx_frame_trace_reset();
    gl_renderer_stereo_reset();
}

}  // extern "C"
