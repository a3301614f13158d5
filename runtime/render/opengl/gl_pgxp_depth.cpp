// PGXP depth: opaque triangles with precise positions and depths are
// depth-tested, and the depth buffer is cleared when a new 3D scene starts
// (depth switched, drawing area moved, a fill, a present, or a jump in depth).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unistd.h>
#include <cstdlib>

#include "runtime/render/opengl/gl_internal.h"

using namespace glr;

namespace glr {

namespace {

// Decides which triangles are depth-tested, when the depth buffer is cleared, and how triangles
// are widened to close seams. The shared state dp holds the settings, the pending clear and the
// counters. A clear is only requested at first; depth_before_tri carries it out ahead of the next
// triangle it is called for. Around a draw, depth_apply_ex sets the GL state and depth_restore_ex
// undoes it, writing the depths of tested triangles in between. The exported setters call the
// render thread sync before they touch dp.
constexpr float kNearDefault = 1024.0f;
constexpr float kTolDefault = 0.02f;
constexpr float kMaxDepth = 65535.0f;
constexpr float kClearCode = -1.0f;
constexpr int32_t kClearMargin = 1024;

// near and tol stay negative until the environment is read. used turns true at the first triangle
// through depth_before_tri and is never reset, so prev_mean is compared only once it holds a real
// mean.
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

float seam_fine_px()
{
    static float px = -1.0f;
    if (px < 0) px = std::max(env_float("PSX_PGXP_SEAM_PX", 1.0f), 0.0f);
    return px;
}

// Width of the seam repair in native pixels: nothing below an output scale of 2.
float seam_width()
{
    const int32_t scale = rs.out_scale;
    if (scale < 2) return 0.0f;
    // Level 2 is half a native pixel at any scale from 2 up. Level 1 is given in output pixels, so
    // 1 pixel at scale 4 becomes 0.25 native.
    if (dp.seam == 2) return 0.5f;
    if (dp.seam == 1) return seam_fine_px() / float(scale);
    return 0.0f;
}

// The triangle log: open while "<path>.on" exists, so it is switched at run time.
struct TriLog {
    bool read = false;
    char path[400] = {};
    FILE* file = nullptr;
} tlog;

// Must run again whenever one of the four inputs changes, because readers see only the cached
// result.
void update_wanted() { dp.wanted = (dp.on || dp.cpersp || dp.seam || bloom_classifying()) ? 1 : 0; }

// Several requests before the next triangle cost one clear, counted under the last reason given.
void mark_pending(int32_t reason)
{
    dp.cleared = false;
    dp.reason = reason;
}

// Two triangles of depth-clear vertices over the drawing area, wide enough for a wide surface beside it.
void clear_depth()
{
    // Batched geometry belongs to the old depths, so both batches are drawn before the flat batch
    // is reused for the clear.
    flush_flat(SITE_DEPTH);
    flush_tex(SITE_DEPTH);
    flat.lines = false;
    flat.semi = -1;
    flat.mask_set = gs.mask_set;
    flat.gate = 0;
    flat.depth = 2;
    flat.b3d = 0;
    // The area's far edges are inclusive, hence the + 1: an area of 0..319 by 0..239 gives x from
    // -1024 to 1344 and y from 0 to 240.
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

// Only opaque triangles (semi below 0) qualify, and the nearest of the three vertices decides:
// with the default limit, depths 900, 3000, 3000 are not tested.
bool depth_tested(int32_t semi)
{
    if (semi >= 0 || !dp.on || !gs.pc_valid || !gs.pz_valid) return false;
    return std::min({gs.pz[0], gs.pz[1], gs.pz[2]}) >= near_limit();
}

void depth_before_tri()
{
    const float mean = (gs.pz[0] + gs.pz[1] + gs.pz[2]) * (1.0f / 3.0f);
    // Only a jump away from the viewer counts, measured against the previous triangle. With a
    // threshold of 4096, means of 2000 then 6096 clear, while 6096 then 2000 do not. A threshold
    // of 0 or less turns this test off.
    if (dp.used && dp.threshold > 0 && mean - dp.prev_mean >= dp.threshold) {
        mark_pending(3);
    } else if (dp.cleared) {
        dp.prev_mean = mean;
        dp.used = true;
        ++dp.tris;
        return;
    }
    dp.prev_mean = mean;
    // Reached with a clear pending, from before or from the jump just found. The flag is set here
    // so that the next triangle takes the short path above.
    dp.cleared = true;
    clear_depth();
    if (FILE* log = pgxp_tri_log()) std::fputs("C\n", log);
    dp.used = true;
    ++dp.tris;
}

FILE* pgxp_tri_log()
{
    // The path is read from the environment once, but the switch file is looked up at each call.
    if (!tlog.read) {
        tlog.read = true;
        if (const char* p = std::getenv("PSX_PGXP_TRI_LOG")) std::snprintf(tlog.path, sizeof tlog.path, "%s", p);
    }
    if (!tlog.path[0]) return nullptr;
    char on[410];
    std::snprintf(on, sizeof on, "%s.on", tlog.path);
    if (::access(on, F_OK) == 0) {
        // Append mode keeps the earlier text when the log is switched off and on again. If the
        // open fails, null is returned and the next call tries again.
        if (!tlog.file) tlog.file = std::fopen(tlog.path, "a");
        return tlog.file;
    }
    if (tlog.file) {
        std::fclose(tlog.file);
        tlog.file = nullptr;
    }
    return nullptr;
}

void pgxp_tri_log_tri(char tag, int32_t depth, int32_t semi, const float* vertices, int32_t stride)
{
    FILE* log = pgxp_tri_log();
    if (!log) return;
    std::fprintf(log, "%c %d %d %d", tag, depth, semi, gs.pz_valid);
    for (int32_t k = 0; k < 3; ++k)
        std::fprintf(log, " %.3f %.3f %.1f", double(vertices[k * stride]), double(vertices[k * stride + 1]),
                     gs.pz_valid ? double(gs.pz[k]) : 0.0);
    std::fprintf(log, " area %d %d %d %d\n", gs.area_x1, gs.area_y1, gs.area_x2, gs.area_y2);
}

// Moves each edge outward by width and returns the new corners in xs and ys, with nine weights
// that express them in the old ones. Returns 0 for a triangle with almost no area or a very short
// edge, leaving xs and ys untouched.
int32_t seam_expand(float* xs, float* ys, float* weights, float width)
{
    const float x0 = xs[0], y0 = ys[0], x1 = xs[1], y1 = ys[1], x2 = xs[2], y2 = ys[2];
    const float A = (y2 - y0) * (x1 - x0) - (x2 - x0) * (y1 - y0);
    if (std::fabs(A) < 0.0001f) return 0;
    float nx[3], ny[3];  // outward normal of edge i -> i+1
    // The sign of A gives the winding; flipping by it keeps the normals pointing outward for both
    // windings.
    const float s = A > 0 ? 1.0f : -1.0f;
    for (int32_t i = 0; i < 3; ++i) {
        const int32_t j = (i + 1) % 3;
        const float dx = xs[j] - xs[i], dy = ys[j] - ys[i];
        const float L = std::sqrt(dx * dx + dy * dy);
        if (L < 0.00001f) return 0;
        nx[i] = s * dy / L;
        ny[i] = -s * dx / L;
    }
    float px[3], py[3];
    for (int32_t i = 0; i < 3; ++i) {
        // The two edges meeting at vertex i: the one arriving (i-1 -> i) and the one leaving (i -> i+1).
        const int32_t a = (i + 2) % 3, b = i;
        const float dot = nx[a] * nx[b] + ny[a] * ny[b];
        float mx = nx[a] + nx[b], my = ny[a] + ny[b];
        // Dividing by 1 + dot puts the corner exactly width away from both edges: normals (0,-1)
        // and (-1,0) give (-1,-1). For corners sharper than about 41 degrees this point runs far
        // out, so the move is capped at twice the width.
        if (1.0f + dot >= 0.25f) {
            mx /= 1.0f + dot;
            my /= 1.0f + dot;
        } else {
            const float len = std::sqrt(mx * mx + my * my);
            if (len > 0.000001f) {
                mx = mx * 2.0f / len;
                my = my * 2.0f / len;
            }
        }
        px[i] = xs[i] + mx * width;
        py[i] = ys[i] + my * width;
    }
    for (int32_t i = 0; i < 3; ++i) {
        // Barycentric weights of the new vertex against the input triangle.
        const float w0 = ((x1 - px[i]) * (y2 - py[i]) - (x2 - px[i]) * (y1 - py[i])) / A;
        const float w1 = ((x2 - px[i]) * (y0 - py[i]) - (x0 - px[i]) * (y2 - py[i])) / A;
        weights[3 * i + 0] = w0;
        weights[3 * i + 1] = w1;
        weights[3 * i + 2] = 1.0f - w0 - w1;
    }
    for (int32_t i = 0; i < 3; ++i) {
        xs[i] = px[i];
        ys[i] = py[i];
    }
    ++dp.seams;
    return 1;
}

void seam_attr(const float* weights, float* attrs, int32_t stride, int32_t count, const float* q)
{
    // Results are collected here first, since each new vertex reads the old attributes of all
    // three. The size limits count to 8.
    float out[3][8];
    for (int32_t i = 0; i < 3; ++i) {
        float D = 0.0f;
        if (q)
            for (int32_t k = 0; k < 3; ++k) D += weights[3 * i + k] * q[k];
        for (int32_t c = 0; c < count && c < 8; ++c) {
            float plain = 0.0f, weighted = 0.0f;
            for (int32_t k = 0; k < 3; ++k) {
                const float v = attrs[stride * k + c];
                plain += weights[3 * i + k] * v;
                if (q) weighted += weights[3 * i + k] * q[k] * v;
            }
            // With q, the values are weighted by it and divided by the weighted q, which is
            // perspective-correct; without q, or with a sum near zero, the plain weights apply.
            out[i][c] = q && D > 1e-12f ? weighted / D : plain;
        }
    }
    for (int32_t i = 0; i < 3; ++i)
        for (int32_t c = 0; c < count && c < 8; ++c) attrs[stride * i + c] = out[i][c];
}

bool seam_repair(float* uv, float* colours)
{
    const float width = seam_width();
    if (width <= 0.0f || !gs.pc_valid || !gs.pz_valid) return false;
    float w[9];
    if (!seam_expand(gs.pc_x, gs.pc_y, w, width)) return false;
    float inv_z[3];
    for (int32_t k = 0; k < 3; ++k) inv_z[k] = gs.pz[k] > 0 ? 1.0f / gs.pz[k] : 0.0f;
    const float* q = gs.pq_valid ? gs.pq : nullptr;
    // Attributes come before the q update below, because they need the q of the old corners.
    if (uv) seam_attr(w, uv, 2, 2, q);
    if (colours && dp.cpersp) seam_attr(w, colours, 3, 3, q ? q : inv_z);
    if (gs.pq_valid) {
        float nq[3];
        for (int32_t i = 0; i < 3; ++i) {
            float sum = 0.0f;
            for (int32_t k = 0; k < 3; ++k) sum += w[3 * i + k] * gs.pq[k];
            nq[i] = sum > 1e-9f ? sum : gs.pq[i];
        }
        std::copy(nq, nq + 3, gs.pq);
    }
    // Extrapolation must not push a depth past the usual limit, unless a corner was already beyond
    // it.
    const bool far = std::max({gs.pz[0], gs.pz[1], gs.pz[2]}) > kMaxDepth;
    float nz[3];
    for (int32_t i = 0; i < 3; ++i) {
        float sum = 0.0f;
        for (int32_t k = 0; k < 3; ++k) sum += w[3 * i + k] * inv_z[k];
        // Reciprocal depth is what is linear on screen, so it is extrapolated and inverted: 1000,
        // 2000, 2000 with weights 1.1, -0.05, -0.05 give about 952.
        float z = sum > 1e-9f ? 1.0f / sum : gs.pz[i];
        z = std::max(z, 1.0f);
        nz[i] = std::min(z, far ? 2147483648.0f : kMaxDepth);
    }
    std::copy(nz, nz + 3, gs.pz);
    return true;
}

void depth_note(int32_t reason)
{
    // Before the first triangle a clear is pending anyway, so nothing needs recording.
    if (dp.used) mark_pending(reason);
}

float depth_code(float no_depth, int32_t k)
{
    if (!gs.pz_valid) return no_depth;
    const float z = std::min(gs.pz[k], kMaxDepth);
    if (z <= 0) return no_depth;
    // The capped depth stays below 65536, so the colour-perspective flag fits above it: z 1000
    // adds 2000 with the flag off and 133072 with it on.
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
    // The test runs with a tolerance and without writing, so triangles of one batch do not hide
    // each other. depth_restore_ex writes the depths afterwards.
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
        // Stencil and blend are remembered before being switched off, so the depth-only redraw
        // does not disturb the caller's state. The redraw uses the same n vertices, which must
        // still be bound.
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
    // Depths left from before the switch are useless, so a clear is requested and the current
    // vertex depths are dropped.
    mark_pending(0);
    gs.pz_valid = 0;
    update_wanted();
    // This is the combined flag, so switching depth off still returns 1 while colour perspective,
    // seams or the bloom mask need the data.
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
