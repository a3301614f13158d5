// PGXP depth: opaque triangles with precise positions and depths are
// depth-tested, and the depth buffer is cleared when a new 3D scene starts
// (depth switched, drawing area moved, a fill, a present, or a jump in depth).
#include <algorithm>
#include <cstdlib>

#include "runtime/render/opengl/gl_internal.h"

using namespace glr;

namespace glr {

namespace {

constexpr float kNearDefault = 1024.0f;
constexpr float kTolDefault = 0.02f;
constexpr float kMaxDepth = 65535.0f;
constexpr float kClearCode = -1.0f;
constexpr int32_t kClearMargin = 1024;

struct Depth {
    int32_t on = 0, cpersp = 0, seam = 0, wanted = 0;
    float threshold = 4096.0f;
    bool cleared = false;  // false while a clear is pending
    int32_t reason = 0;
    bool used = false;
    float prev_mean = 0.0f;
    uint64_t tris = 0, clears = 0, seams = 0, reasons[5] = {};
    float near = -1.0f, tol = -1.0f;
};

Depth dp;

float env_float(const char* name, float fallback)
{
    const char* v = std::getenv(name);
    return v && *v ? float(std::atof(v)) : fallback;
}

float near_limit()
{
    if (dp.near < 0) dp.near = env_float("PSX_PGXP_DEPTH_NEAR", kNearDefault);
    return dp.near;
}

float tolerance()
{
    if (dp.tol < 0) dp.tol = std::clamp(env_float("PSX_PGXP_DEPTH_TOL", kTolDefault), 0.0f, 0.5f);
    return dp.tol;
}

void update_wanted() { dp.wanted = (dp.on || dp.cpersp || dp.seam || bloom_classifying()) ? 1 : 0; }

void mark_pending(int32_t reason)
{
    dp.cleared = false;
    dp.reason = reason;
}

// Two triangles of depth-clear vertices over the drawing area, wide enough for a wide surface beside it.
void clear_depth()
{
    flush_flat(SITE_DEPTH);
    flush_tex(SITE_DEPTH);
    flat.lines = false;
    flat.semi = -1;
    flat.mask_set = gs.mask_set;
    flat.gate = 0;
    flat.depth = 2;
    flat.b3d = 0;
    const float x0 = float(gs.area_x1 - kClearMargin), y0 = float(gs.area_y1);
    const float x1 = float(gs.area_x2 + kClearMargin + 1), y1 = float(gs.area_y2 + 1);
    const float corners[6][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y0}, {x0, y1}, {x1, y1}};
    float* v = flat.v.data();
    for (const auto& c : corners) {
        v[0] = c[0], v[1] = c[1], v[2] = v[3] = v[4] = 0.0f, v[5] = kClearCode;
        v += kGeomFloats;
    }
    flat.n = 6;
    flush_flat(SITE_DEPTH);
    ++dp.clears;
    ++dp.reasons[std::clamp(dp.reason, 0, 4)];
}

}  // namespace

bool depth_tested(int32_t semi)
{
    if (semi >= 0 || !dp.on || !gs.pc_valid || !gs.pz_valid) return false;
    return std::min({gs.pz[0], gs.pz[1], gs.pz[2]}) >= near_limit();
}

void depth_before_tri()
{
    const float mean = (gs.pz[0] + gs.pz[1] + gs.pz[2]) * (1.0f / 3.0f);
    if (dp.used && dp.threshold > 0 && mean - dp.prev_mean >= dp.threshold) {
        mark_pending(3);
    } else if (dp.cleared) {
        dp.prev_mean = mean;
        dp.used = true;
        ++dp.tris;
        return;
    }
    dp.prev_mean = mean;
    dp.cleared = true;
    clear_depth();
    dp.used = true;
    ++dp.tris;
}

void depth_note(int32_t reason)
{
    if (dp.used) mark_pending(reason);
}

float depth_code(float no_depth, int32_t k)
{
    if (!gs.pz_valid) return no_depth;
    const float z = std::min(gs.pz[k], kMaxDepth);
    if (z <= 0) return no_depth;
    return no_depth + 2.0f * (z + 65536.0f * float(dp.cpersp));
}

void depth_apply_ex(int32_t mode, int32_t textured)
{
    if (mode == 0) return;
    gl.Enable(GL_DEPTH_TEST);
    if (mode == 2) {
        gl.DepthMask(GL_TRUE);
        gl.DepthFunc(GL_ALWAYS);
        gl.Disable(GL_STENCIL_TEST);
        gl.ColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
        return;
    }
    gl.DepthMask(GL_FALSE);
    gl.DepthFunc(GL_LEQUAL);
    const GLuint program = textured ? rs.tex.id : rs.geo.id;
    program_uniform_f(program, textured ? rs.tex.u_zbias : rs.geo.u_zbias, tolerance());
}

void depth_restore_ex(int32_t mode, int32_t textured, int32_t n)
{
    if (mode == 0) return;
    if (mode == 1) {
        const GLuint program = textured ? rs.tex.id : rs.geo.id;
        program_uniform_f(program, textured ? rs.tex.u_zbias : rs.geo.u_zbias, 0.0f);
        const bool stencil = gl.IsEnabled(GL_STENCIL_TEST), blend = gl.IsEnabled(GL_BLEND);
        gl.Disable(GL_STENCIL_TEST);
        gl.Disable(GL_BLEND);
        gl.ColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
        gl.DepthMask(GL_TRUE);
        // The true depths are written once the colour has passed against the earlier ones.
        if (textured) program_uniform_i(rs.tex.id, rs.tex.u_semipass, 0);
        gl.UseProgram(program);
        gl.DrawArrays(GL_TRIANGLES, 0, n);
        gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        if (stencil) gl.Enable(GL_STENCIL_TEST);
        if (blend) gl.Enable(GL_BLEND);
    }
    gl.DepthMask(GL_TRUE);
    gl.Disable(GL_DEPTH_TEST);
    if (mode == 2) gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}

void pgxp_render_wanted_update() { update_wanted(); }

}  // namespace glr

extern "C" {

int32_t gl_renderer_set_pgxp_depth(int32_t on)
{
    gl_renderer_render_thread_sync("set_pgxp_depth");
    dp.on = on ? 1 : 0;
    mark_pending(0);
    gs.pz_valid = 0;
    update_wanted();
    return dp.wanted;
}

int32_t gl_renderer_get_pgxp_depth(void) { return dp.on; }

int32_t gl_renderer_set_pgxp_color_perspective(int32_t on)
{
    gl_renderer_render_thread_sync("set_pgxp_color_perspective");
    dp.cpersp = on ? 1 : 0;
    update_wanted();
    return dp.cpersp;
}

int32_t gl_renderer_get_pgxp_color_perspective(void) { return dp.cpersp; }

int32_t gl_renderer_set_pgxp_seam(int32_t level)
{
    gl_renderer_render_thread_sync("set_pgxp_seam");
    dp.seam = std::clamp(level, 0, 2);
    update_wanted();
    return dp.seam;
}

int32_t gl_renderer_get_pgxp_seam(void) { return dp.seam; }

void gl_renderer_set_pgxp_depth_threshold(float threshold)
{
    gl_renderer_render_thread_sync("set_pgxp_depth_threshold");
    dp.threshold = threshold;
}

int32_t gl_renderer_pgxp_render_wanted(void) { return dp.wanted; }

void gl_renderer_pgxp_depth_clear_reasons(uint64_t out[5])
{
    gl_renderer_render_thread_sync("pgxp_depth_clear_reasons");
    std::copy(std::begin(dp.reasons), std::end(dp.reasons), out);
}

void gl_renderer_pgxp_render_stats(uint64_t* tris, uint64_t* clears, uint64_t* seams)
{
    gl_renderer_render_thread_sync("pgxp_render_stats");
    if (tris) *tris = dp.tris;
    if (clears) *clears = dp.clears;
    if (seams) *seams = dp.seams;
}

}  // extern "C"
