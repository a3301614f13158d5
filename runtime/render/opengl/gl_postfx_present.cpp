// Runs the post-effect stages over the window region that holds the picture:
// pass programs, intermediate targets, the primitive mask and depth map taken
// from the source surface, and the last pass drawn or screened into the window.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/gte/gte_projection.h"
#include "runtime/render/opengl/gl_internal.h"
#include "runtime/render/opengl/gl_postfx.h"
#include "runtime/render/opengl/gl_shaders.h"

namespace glr {

namespace {

// One full-screen triangle from the vertex index; v_uv runs over u_uv_rect with y upwards.
const char* const kPassVs = R"(#version 330
uniform vec4 u_uv_rect;
out vec2 v_uv;
void main() {
    vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
    v_uv = vec2(mix(u_uv_rect.x, u_uv_rect.z, p.x), mix(u_uv_rect.y, u_uv_rect.w, 1.0 - p.y));
    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
)";

// Paints one constant value; build_mask lets the stencil test choose which pixels receive it, so
// the shader never has to read stencil itself.
const char* const kMaskFs = R"(#version 330
uniform float u_v;
out vec4 o;
void main() { o = vec4(u_v); }
)";

// Window pixel f fetches the surface texel of the noted rectangle, rows running downwards.
const char* const kMaskMapFs = R"(#version 330
uniform sampler2D u_src_tex;
uniform vec4 u_src;
uniform vec4 u_dst;
out vec4 o;
void main() {
    vec2 f = gl_FragCoord.xy;
    ivec2 t = ivec2(u_src.x + floor((f.x - u_dst.x) * (u_src.z - u_src.x) / u_dst.y),
                    u_src.y + floor((u_dst.z - f.y) * (u_src.w - u_src.y) / u_dst.z));
    o = vec4(texelFetch(u_src_tex, t, 0).r);
}
)";

// Inverts the renderer's depth encoding to the GTE screen depth; 0 where nothing 3D was drawn.
const char* const kDepthMapFs = R"(#version 330
uniform sampler2D u_src_tex;
uniform vec4 u_src;
uniform vec4 u_dst;
out vec4 o;
void main() {
    vec2 f = gl_FragCoord.xy;
    ivec2 t = ivec2(u_src.x + floor((f.x - u_dst.x) * (u_src.z - u_src.x) / u_dst.y),
                    u_src.y + floor((u_dst.z - f.y) * (u_src.w - u_src.y) / u_dst.z));
    float d = texelFetch(u_src_tex, t, 0).r;
    float sz = (d >= 0.999999 || abs(d - 0.5) < 1e-6) ? 0.0 : 256.0 / max(1.0 - d, 1e-6) - 256.0;
    o = vec4(sz);
}
)";

// Per-surface working copy, rebuilt when the source renderbuffer (key) or the size changes. For
// the mask, tex is a colour target whose fbo borrows the surface's own depth-stencil renderbuffer;
// for depth, tex is itself a depth-stencil texture that receives a blit.
struct SurfaceCopy {
    GLuint key = 0, tex = 0, fbo = 0;
    int32_t w = 0, h = 0;
};

// Where one present took its picture from. tw and th are the texture's real size, x0 to y1 the
// rectangle in its texels, and span0 to span1 the horizontal share of the output region, which
// only the centre note uses.
struct Note {
    int32_t valid = 0;
    GLuint fbo = 0, rb = 0;
    int32_t tw = 0, th = 0;
    int32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    float span0 = 0.0f, span1 = 1.0f;
};

// One struct serves programs with different uniforms. A name the shader lacks gets location -1,
// which glUniform calls ignore, so shared code may set it regardless.
struct MapProgram {
    GLuint id = 0;
    GLint u_src_tex = -1, u_src = -1, u_dst = -1, u_uv_rect = -1, u_v = -1;
};

// State shared by the stages. copy_tex holds the window picture that a stage reads. mask_ok and
// depth_ok say that the region-sized map holds a finished build, so a later present may use it
// without rebuilding; they fall to 0 when the map is reallocated.
struct Shared {
    GLuint copy_tex = 0;
    int32_t copy_w = 0, copy_h = 0;
    GLuint mask_tex = 0, mask_fbo = 0;
    int32_t mask_w = 0, mask_h = 0, mask_ok = 0;
    GLuint depth_tex = 0, depth_fbo = 0;
    int32_t depth_w = 0, depth_h = 0, depth_ok = 0;
    SurfaceCopy smask[2], sdepth[2];
    MapProgram mask_prog, mask_map_prog, depth_map_prog;
    Note src, ctr;
} ps;

// Microseconds on a monotonic clock, so effect time cannot jump when the wall clock is changed.
// Only differences between two readings are meaningful.
uint64_t now_ticks()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

// Allocates or resizes in place: an existing texture keeps its name, so framebuffers that have it
// attached stay attached. The new contents are undefined until something draws or copies into
// them, and the texture stays bound to the active unit.
void pfx_tex_alloc(GLuint* tex, int32_t w, int32_t h, int32_t kind, bool nearest)
{
    if (!*tex) gl.GenTextures(1, tex);
    gl.BindTexture(GL_TEXTURE_2D, *tex);
    switch (kind) {
    case -2: gl.TexImage2D(GL_TEXTURE_2D, 0, GL_R32F, w, h, 0, GL_RED, GL_FLOAT, nullptr); break;
    case -1: gl.TexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, nullptr); break;
    case 1: gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA16F, w, h, 0, GL_RGBA, GL_HALF_FLOAT, nullptr); break;
    default: gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr); break;
    }
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    const GLint f = nearest ? GL_NEAREST : GL_LINEAR;
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, f);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, f);
}

// Leaves the framebuffer bound for both reading and drawing, which the history clear in
// postfx_present relies on. A zero renderbuffer leaves the depth-stencil attachment as it was
// rather than detaching it.
void attach(GLuint* fbo, GLuint tex, GLuint depth_stencil_rb = 0)
{
    if (!*fbo) gl.GenFramebuffers(1, fbo);
    gl.BindFramebuffer(GL_FRAMEBUFFER, *fbo);
    gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    if (depth_stencil_rb)
        gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, depth_stencil_rb);
}

void delete_pair(GLuint* tex, GLuint* fbo)
{
    if (*tex) gl.DeleteTextures(1, tex);
    if (*fbo) gl.DeleteFramebuffers(1, fbo);
    *tex = *fbo = 0;
}

// The depth-stencil renderbuffer of a framebuffer the picture may come from.
GLuint renderbuffer_of(GLuint fbo)
{
    // The search goes through the high-resolution target, then the tiles in use, then the four
    // wide targets. A result of 0 means the framebuffer is none of these, and note() then refuses
    // the surface.
    if (fbo == rs.hr_fbo) return rs.hr_rb;
    for (int32_t i = 0; i < rs.tile_n; ++i)
        if (rs.tiles[i].fbo == fbo) return rs.tiles[i].rb;
    for (int32_t i = 0; i < 4; ++i)
        if (wide.fbo[i] == fbo) return wide.rb[i];
    return 0;
}

// Builds on first use and returns at once afterwards. A failed build leaves id at 0, so the next
// present that needs the program tries again.
bool build_map(MapProgram& p, const char* fs)
{
    if (p.id) return true;
    p.id = build_program_ex(kPassVs, fs, 0);
    if (!p.id) return false;
    p.u_src_tex = gl.GetUniformLocation(p.id, "u_src_tex");
    p.u_src = gl.GetUniformLocation(p.id, "u_src");
    p.u_dst = gl.GetUniformLocation(p.id, "u_dst");
    p.u_uv_rect = gl.GetUniformLocation(p.id, "u_uv_rect");
    p.u_v = gl.GetUniformLocation(p.id, "u_v");
    return true;
}

void draw_triangle()
{
    // A vertex array must be bound for the draw even though kPassVs reads no attributes and
    // derives its corners from gl_VertexID alone.
    gl.BindVertexArray(rs.vao_present);
    gl.DrawArrays(GL_TRIANGLES, 0, 3);
}

// Slots past the pass's own counts, and names the GLSL compiler dropped as unused, end up as -1;
// postfx_present tests for that before setting them. On failure program stays 0.
bool build_pass(PfxPass& pass, PfxPassGl& g)
{
    const std::string src = pfx_pass_source(pass);
    g.program = build_program_ex(kPassVs, src.c_str(), 0);
    if (!g.program) return false;
    g.u_rcp = gl.GetUniformLocation(g.program, "u_rcp");
    g.u_size = gl.GetUniformLocation(g.program, "u_size");
    g.u_org = gl.GetUniformLocation(g.program, "u_org");
    g.u_uv_rect = gl.GetUniformLocation(g.program, "u_uv_rect");
    g.u_time = gl.GetUniformLocation(g.program, "u_time");
    g.u_proj = gl.GetUniformLocation(g.program, "u_proj");
    for (int32_t i = 0; i < kPfxMaxInputs; ++i)
        g.samplers[i] = i < pass.input_count ? gl.GetUniformLocation(g.program, pass.inputs[i].sampler) : -1;
    for (int32_t i = 0; i < kPfxMaxUniforms; ++i)
        g.uniforms[i] = i < pass.uniform_count ? gl.GetUniformLocation(g.program, pass.uniforms[i].name) : -1;
    return true;
}

// Draws the noted surfaces' copies into a region-sized target: the source over
// the whole region, the centre of a widescreen present over its span.
void map_surfaces(GLuint fbo, const MapProgram& prog, const SurfaceCopy* copies, int32_t W, int32_t H)
{
    // The order matters: the centre is drawn second and overwrites the source inside its span.
    // Blending has to be off, and nothing is cleared first, so the source note is what covers the
    // full region.
    const Note* notes[2] = {&ps.src, &ps.ctr};
    gl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
    gl.UseProgram(prog.id);
    gl.Uniform4f(prog.u_uv_rect, 0, 1, 1, 0);
    gl.Uniform1i(prog.u_src_tex, 0);
    gl.ActiveTexture(GL_TEXTURE0);
    for (int32_t k = 0; k < 2; ++k) {
        const Note& n = *notes[k];
        if (!n.valid) continue;
        int32_t left = 0, width = W;
        if (k == 1) {
            // Both edges are rounded and the width is their difference, so the strip ends exactly
            // on the rounded right edge. With W = 1280 and a span of 0.125 to 0.875, left is 160
            // and width is 1120 - 160 = 960.
            left = int32_t(std::lrint(n.span0 * float(W)));
            width = int32_t(std::lrint(n.span1 * float(W))) - left;
            if (width <= 0) continue;
        }
        gl.Viewport(left, 0, width, H);
        gl.BindTexture(GL_TEXTURE_2D, copies[k].tex);
        gl.Uniform4f(prog.u_src, float(n.x0), float(n.y0), float(n.x1), float(n.y1));
        // gl_FragCoord counts from the framebuffer's corner and not the viewport's, so the shader
        // needs left in order to subtract it. The order is left, width, height, unused.
        gl.Uniform4f(prog.u_dst, float(left), float(width), float(H), 0.0f);
        draw_triangle();
    }
}

// The surface's stencil marks (bit value 2) become a region-sized 0/1 mask.
void build_mask(int32_t W, int32_t H)
{
    Note* notes[2] = {&ps.src, &ps.ctr};
    gl.Disable(GL_BLEND);
    for (int32_t k = 0; k < 2; ++k) {
        Note& n = *notes[k];
        if (!n.valid) continue;
        SurfaceCopy& s = ps.smask[k];
        // GL may hand out the same renderbuffer name again after a resize, so the size is compared
        // as well as the name.
        if (s.key != n.rb || s.w != n.tw || s.h != n.th) {
            pfx_tex_alloc(&s.tex, n.tw, n.th, -1, true);
            // Attaching the surface's own renderbuffer lets the stencil test below read the marks
            // in place, without copying them. Depth testing must be off here, as postfx_present
            // arranges, because the surface's depth is attached too.
            attach(&s.fbo, s.tex, n.rb);
            s.key = n.rb, s.w = n.tw, s.h = n.th;
        }
        gl.BindFramebuffer(GL_FRAMEBUFFER, s.fbo);
        // The viewport limits both draws to the noted rectangle, the only part that map_surfaces
        // fetches. Texels outside it keep old values.
        gl.Viewport(n.x0, n.y0, n.x1 - n.x0, n.y1 - n.y0);
        gl.UseProgram(ps.mask_prog.id);
        gl.Uniform4f(ps.mask_prog.u_uv_rect, 0, 1, 1, 0);
        // Two draws make the mask: the first writes 0 to the whole rectangle with the stencil test
        // off, the second writes 1 where the mark is set. Without the first, marks from an earlier
        // frame would remain.
        gl.Disable(GL_STENCIL_TEST);
        gl.Uniform1f(ps.mask_prog.u_v, 0.0f);
        draw_triangle();
        gl.Enable(GL_STENCIL_TEST);
        // The stencil buffer still belongs to the renderer, so writes to it are masked off while
        // it is being tested.
        gl.StencilMask(0);
        // Both sides are ANDed with 2 before comparing, so other stencil bits do not matter: a
        // stored 3 passes (3 & 2 = 2), a stored 1 fails.
        gl.StencilFunc(GL_EQUAL, 2, 2);
        gl.StencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
        gl.Uniform1f(ps.mask_prog.u_v, 1.0f);
        draw_triangle();
        gl.Disable(GL_STENCIL_TEST);
        // Stencil writes are opened again, since a write mask left at 0 would also block later
        // stencil clears.
        gl.StencilMask(0xFF);
    }
    map_surfaces(ps.mask_fbo, ps.mask_map_prog, ps.smask, W, H);
}

// A renderbuffer cannot be sampled by a shader, so its depth is first blitted into a texture of
// the same size and then mapped to the region by kDepthMapFs.
void build_depth(int32_t W, int32_t H)
{
    Note* notes[2] = {&ps.src, &ps.ctr};
    for (int32_t k = 0; k < 2; ++k) {
        Note& n = *notes[k];
        if (!n.valid) continue;
        SurfaceCopy& s = ps.sdepth[k];
        if (s.key != n.rb || s.w != n.tw || s.h != n.th) {
            if (!s.tex) gl.GenTextures(1, &s.tex);
            gl.BindTexture(GL_TEXTURE_2D, s.tex);
            // A depth blit needs the same depth-stencil format on both sides, so this format has
            // to follow that of the surfaces' renderbuffers.
            gl.TexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH24_STENCIL8, n.tw, n.th, 0, GL_DEPTH_STENCIL,
                          GL_UNSIGNED_INT_24_8, nullptr);
            gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
            gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
            if (!s.fbo) gl.GenFramebuffers(1, &s.fbo);
            gl.BindFramebuffer(GL_FRAMEBUFFER, s.fbo);
            gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, s.tex, 0);
            s.key = n.rb, s.w = n.tw, s.h = n.th;
        }
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, n.fbo);
        gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, s.fbo);
        // Depth can only be blitted with GL_NEAREST. The blit also obeys the scissor test, which
        // postfx_present has turned off by now.
        gl.BlitFramebuffer(0, 0, n.tw, n.th, 0, 0, n.tw, n.th, GL_DEPTH_BUFFER_BIT, GL_NEAREST);
    }
    map_surfaces(ps.depth_fbo, ps.depth_map_prog, ps.sdepth, W, H);
}

// Packs the projection for shaders as focal scale, centre x, centre y and aspect, in units of the
// region with y upwards. For ofx = 200 on a 4:3 region, 40 / (240 * 1.3333) + 0.5 gives a centre x
// of 0.625.
void set_projection(GLint loc, int32_t W, int32_t H)
{
    if (loc < 0) return;
    // Used when no projection can be read: h of 256 and a centre of (160, 120) in 16.16 fixed
    // point, which come out as 240 / 256 = 0.9375 and 0.5, 0.5.
    int32_t proj[3] = {256, 160 << 16, 120 << 16};
    int32_t read[3];
    if (gte_postfx_projection_read(read)) std::memcpy(proj, read, sizeof proj);
    const float h = float(proj[0]), ofx = float(proj[1]) / 65536.0f, ofy = float(proj[2]) / 65536.0f;
    const float aspect = float(W) / float(H);
    gl.Uniform4f(loc, h > 0.0f ? 240.0f / h : 0.9375f, (ofx - 160.0f) / (240.0f * aspect) + 0.5f,
                 ofy > 0.0f ? 1.0f - ofy / 240.0f : 0.5f, aspect);
}

// Notes what a present drew from; shared by the source and centre notes.
bool note(Note& n, GLuint fbo, GLuint tex, int32_t x, int32_t y, int32_t w, int32_t h, float ref_w, float ref_h)
{
    // Cleared first, so each early return leaves the note unusable instead of describing an older
    // present.
    n.valid = 0;
    // The negated comparison also rejects NaN reference sizes. When neither the mask nor the depth
    // switch is on, the size queries below are skipped.
    if (!(ref_w > 0.0f && ref_h > 0.0f) || !tex || !fbo || !(s_bcls_on || s_pfx_depth_on)) return false;
    n.rb = renderbuffer_of(fbo);
    n.fbo = fbo;
    if (!n.rb) return false;
    GLint tw = 0, th = 0;
    gl.BindTexture(GL_TEXTURE_2D, tex);
    gl.GetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &tw);
    gl.GetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &th);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    n.tw = tw, n.th = th;
    // The rectangle arrives in reference units and is scaled to the texture's real size. With
    // ref_w = 320 and tw = 1280, x = 8 and w = 304 give x0 = 32 and x1 = 1248. Scaling the edges
    // rather than the width keeps adjoining rectangles flush after rounding.
    n.x0 = int32_t(std::lrint(float(x) * float(tw) / ref_w));
    n.y0 = int32_t(std::lrint(float(y) * float(th) / ref_h));
    n.x1 = int32_t(std::lrint(float(x + w) * float(tw) / ref_w));
    n.y1 = int32_t(std::lrint(float(y + h) * float(th) / ref_h));
    n.valid = 1;
    return true;
}

}  // namespace

// Puts a common header before the pass's own text. GLSL wants #version ahead of all other code, so
// the pass text must not bring its own.
std::string pfx_pass_source(const PfxPass& pass)
{
    static const char* const kTypes[] = {"float", "vec2", "vec3", "vec4"};
    std::string src =
        "#version 330\nin vec2 v_uv; out vec4 o;\nuniform vec2 u_rcp; uniform vec2 u_size; uniform ivec2 u_org;\n"
        "uniform float u_time; uniform vec4 u_proj;\n";
    for (int32_t i = 0; i < pass.input_count; ++i) src += "uniform sampler2D " + std::string(pass.inputs[i].sampler) + ";\n";
    for (int32_t i = 0; i < pass.uniform_count; ++i) {
        const PfxUniform& u = pass.uniforms[i];
        // A count outside 1 to 4 is declared as vec4, matching the default case that uploads four
        // floats in postfx_present.
        const int32_t c = u.count >= 1 && u.count <= 4 ? u.count : 4;
        const std::string decl = std::string(kTypes[c - 1]) + " " + u.name + ";";
        // A shader that already declares the uniform itself, such as "uniform float u_thr;",
        // contains "float u_thr;" and is left alone. The match is on exact text, with one space
        // between type and name.
        if (std::strstr(pass.shader, decl.c_str())) continue;
        src += "uniform " + decl + "\n";
    }
    return src + pass.shader;
}

void pfx_stage_release_gl(PfxStage& stage)
{
    // GL names can only be deleted while a context exists; without one they are merely dropped.
    // Zeroed entries make the next present rebuild programs and targets, since both are created on
    // demand.
    if (have_context()) {
        for (PfxPassGl& g : stage.gl) {
            if (g.program && gl.DeleteProgram) gl.DeleteProgram(g.program);
            delete_pair(&g.tex, &g.fbo);
            delete_pair(&g.down_tex, &g.down_fbo);
            delete_pair(&g.hist_tex, &g.hist_fbo);
        }
    }
    std::memset(stage.gl, 0, sizeof stage.gl);
}

void postfx_forget_gl(void)
{
    // Drops the names without deleting anything, for a context that is already gone. The copy keys
    // have to go as well, because a new context can hand out the same renderbuffer names for
    // different surfaces.
    for (PfxStage& s : s_pfx_stage) std::memset(s.gl, 0, sizeof s.gl);
    ps = Shared{};
}

}  // namespace glr

using namespace glr;

extern "C" {

void postfx_note_source(GLuint fbo, GLuint tex, int32_t x, int32_t y, int32_t w, int32_t h, float ref_w, float ref_h)
{
    // A new source ends the old centre, so postfx_note_center has to be called after this and
    // before the present.
    ps.ctr.valid = 0;
    note(ps.src, fbo, tex, x, y, w, h, ref_w, ref_h);
}

void postfx_note_center(GLuint fbo, GLuint tex, int32_t x, int32_t y, int32_t w, int32_t h, float ref_w, float ref_h,
                        int32_t left, int32_t total)
{
    ps.ctr.valid = 0;
    if (total <= 0) return;
    if (!note(ps.ctr, fbo, tex, x, y, w, h, ref_w, ref_h)) return;
    // The picture's place within the full width, as fractions. With left = 40, w = 320 and total =
    // 400 the span is 0.1 to 0.9.
    ps.ctr.span0 = float(left) / float(total);
    ps.ctr.span1 = float(left + w) / float(total);
}

// Runs the enabled stages one after another on the window's back buffer, each reading what the one
// before left there. fresh allows the mask and depth maps to be rebuilt from the noted surfaces;
// real lets the two post_aa stages run, forces generated passes to be redrawn and updates
// histories.
void postfx_present(int32_t fresh, int32_t real, int32_t x, int32_t y, int32_t w, int32_t h)
{
    int32_t win_w = 0, win_h = 0;
    if (!have_context() || !window_size(&win_w, &win_h)) {
        ps.src.valid = 0;
        return;
    }
    // Clips the region to the window. For x = -20 and w = 1000, ox is 0 and W becomes 980, then
    // 800 in a window 800 wide. Regions under 8 pixels either way are not processed.
    const int32_t ox = std::max(x, 0), oy = std::max(y, 0);
    int32_t W = w - (ox - x), H = h - (oy - y);
    W = std::min(W, win_w - ox);
    H = std::min(H, win_h - oy);
    if (W < 8 || H < 8) {
        ps.src.valid = 0;
        return;
    }
    // The caller's switches and viewport are saved because the passes need them off or changed;
    // blits and clears would otherwise be cut by a leftover scissor.
    const GLboolean had_blend = gl.IsEnabled(GL_BLEND), had_depth = gl.IsEnabled(GL_DEPTH_TEST),
                    had_scissor = gl.IsEnabled(GL_SCISSOR_TEST), had_stencil = gl.IsEnabled(GL_STENCIL_TEST);
    GLint viewport[4];
    gl.GetIntegerv(GL_VIEWPORT, viewport);
    gl.Disable(GL_BLEND);
    gl.Disable(GL_DEPTH_TEST);
    gl.Disable(GL_SCISSOR_TEST);
    gl.Disable(GL_STENCIL_TEST);

    // settled makes sure each map is prepared at most once per present, however many stages ask
    // for it; available tells whether the outcome can be used.
    bool mask_settled = false, mask_available = false, depth_settled = false, depth_available = false;
    const bool stage_on[kPfxStages] = {s_bloom > 0.0f, s_pfx_user_path[0] != 0, s_post_aa == 1 && real != 0,
                                       s_post_aa == 2 && real != 0};
    for (int32_t si = 0; si < kPfxStages; ++si) {
        if (!stage_on[si] || !pfx_stage_load(si)) continue;
        PfxStage& stage = s_pfx_stage[si];
        PfxChain& chain = stage.chain;
        if (chain.wants_mask && !mask_settled) {
            mask_settled = true;
            bool programs = build_map(ps.mask_prog, kMaskFs) && build_map(ps.mask_map_prog, kMaskMapFs);
            if (programs) {
                if (ps.mask_w != W || ps.mask_h != H) {
                    pfx_tex_alloc(&ps.mask_tex, W, H, -1, true);
                    attach(&ps.mask_fbo, ps.mask_tex);
                    // The reallocated texture holds no picture yet, so the earlier build no longer
                    // counts and stages that want the mask are skipped until a fresh present fills
                    // it.
                    ps.mask_w = W, ps.mask_h = H, ps.mask_ok = 0;
                }
                // Without a fresh, noted source the map from an earlier present is kept and used
                // again.
                if (fresh && ps.src.valid) {
                    build_mask(W, H);
                    ps.mask_ok = 1;
                }
                mask_available = ps.mask_ok != 0;
            }
        }
        if (chain.wants_mask && !mask_available) continue;
        if (chain.wants_depth && !depth_settled) {
            depth_settled = true;
            if (build_map(ps.depth_map_prog, kDepthMapFs)) {
                if (ps.depth_w != W || ps.depth_h != H) {
                    pfx_tex_alloc(&ps.depth_tex, W, H, -2, true);
                    attach(&ps.depth_fbo, ps.depth_tex);
                    ps.depth_w = W, ps.depth_h = H, ps.depth_ok = 0;
                }
                if (fresh && ps.src.valid) {
                    build_depth(W, H);
                    ps.depth_ok = 1;
                }
                depth_available = ps.depth_ok != 0;
            }
        }
        if (chain.wants_depth && !depth_available) continue;
        if (si == 0) {
            pfx_chain_set_uniform(&chain, "u_strength", 1, &s_bloom);
            pfx_chain_set_uniform(&chain, "u_thr", 1, &s_bloom_thr);
        }
        if (!stage.first_use) stage.first_use = now_ticks();
        // Reset for each stage, not each present: the previous stage has changed the window, so
        // the next one needs its own copy. Passes within one stage share it.
        bool copied = false;
        const int32_t n = chain.pass_count;
        for (int32_t i = 0; i < n; ++i) {
            PfxPass& pass = chain.passes[i];
            PfxPassGl& g = stage.gl[i];
            // Programs are compiled when a pass first runs. If one fails, the loop stops before
            // the last pass, the only one that draws to the window, so the picture stays as it
            // was.
            if (!g.program && !build_pass(pass, g)) {
                std::printf("lumivane: post effect '%s' pass '%s' did not compile; effect off\n", chain.name, pass.name);
                std::fflush(stdout);
                if (si == 1)
                    std::snprintf(s_pfx_user_status, sizeof s_pfx_user_status, "pass '%s' did not compile", pass.name);
                stage.failed = 1;
                break;
            }
            const bool last = i == n - 1;
            // The last pass fills the region whatever its scale says. Others truncate, so 0.5 of
            // 1281 gives 640, and never go below 1 pixel.
            const int32_t tw = last ? W : std::max(1, int32_t(pass.scale * float(W)));
            const int32_t th = last ? H : std::max(1, int32_t(pass.scale * float(H)));
            if (!last) {
                // On a present that is not real, a generated pass keeps the texture it drew
                // earlier, provided the size still fits.
                if (!real && pass.generated && g.tex && g.w == tw && g.h == th) {
                    ++s_pfx_reused;
                    continue;
                }
                if (g.w != tw || g.h != th) {
                    pfx_tex_alloc(&g.tex, tw, th, pass.format == 1 ? 1 : 0, pass.filter == 1);
                    attach(&g.fbo, g.tex);
                    g.w = tw, g.h = th;
                }
            }
            for (int32_t k = 0; k < pass.input_count; ++k) {
                const int32_t src = pass.inputs[k].source;
                if (src == kPfxSource && !copied) {
                    if (ps.copy_w != W || ps.copy_h != H) {
                        pfx_tex_alloc(&ps.copy_tex, W, H, 0, false);
                        ps.copy_w = W, ps.copy_h = H;
                    }
                    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
                    gl.BindTexture(GL_TEXTURE_2D, ps.copy_tex);
                    // A shader cannot sample the window's own framebuffer, so the region is copied
                    // to a texture at full size.
                    gl.CopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, ox, oy, W, H);
                    copied = true;
                } else if (src == kPfxSourceDown) {
                    // Each pass that asks for the shrunken window gets its own copy at its own
                    // target size, filtered by the linear blit.
                    if (g.down_w != tw || g.down_h != th) {
                        pfx_tex_alloc(&g.down_tex, tw, th, 0, false);
                        attach(&g.down_fbo, g.down_tex);
                        g.down_w = tw, g.down_h = th;
                    }
                    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
                    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, g.down_fbo);
                    gl.BlitFramebuffer(ox, oy, ox + W, oy + H, 0, 0, tw, th, GL_COLOR_BUFFER_BIT, GL_LINEAR);
                }
            }
            // A new history is cleared to zero so the first frame does not blend with undefined
            // memory. This clear hits the history because attach left its framebuffer bound.
            if (stage.keeps_history[i] && (g.hist_w != tw || g.hist_h != th)) {
                pfx_tex_alloc(&g.hist_tex, tw, th, pass.format == 1 ? 1 : 0, pass.filter == 1);
                attach(&g.hist_fbo, g.hist_tex);
                g.hist_w = tw, g.hist_h = th;
                gl.ClearColor(0, 0, 0, 0);
                gl.Clear(GL_COLOR_BUFFER_BIT);
            }
            // Bound only after the copies and allocations above, which change the framebuffer
            // binding.
            gl.BindFramebuffer(GL_FRAMEBUFFER, last ? 0 : g.fbo);
            if (last) gl.Viewport(ox, oy, W, H);
            else gl.Viewport(0, 0, tw, th);
            gl.UseProgram(g.program);
            for (int32_t k = 0; k < pass.input_count; ++k) {
                const int32_t src = pass.inputs[k].source;
                GLuint tex = 0;
                // Any other value is the index of a pass in this stage; one outside 0 to n - 1
                // binds no texture.
                switch (src) {
                case kPfxSource: tex = ps.copy_tex; break;
                case kPfxMask: tex = ps.mask_tex; break;
                case kPfxDepth: tex = ps.depth_tex; break;
                case kPfxSourceDown: tex = g.down_tex; break;
                case kPfxHistory: tex = g.hist_tex; break;
                default: tex = src >= 0 && src < n ? stage.gl[src].tex : 0; break;
                }
                gl.ActiveTexture(GLenum(GL_TEXTURE0 + k));
                gl.BindTexture(GL_TEXTURE_2D, tex);
                if (g.samplers[k] >= 0) gl.Uniform1i(g.samplers[k], k);
            }
            if (g.u_rcp >= 0) gl.Uniform2f(g.u_rcp, 1.0f / float(tw), 1.0f / float(th));
            if (g.u_size >= 0) gl.Uniform2f(g.u_size, float(tw), float(th));
            // Lets a shader turn gl_FragCoord into region coordinates: only the last pass is drawn
            // at an offset, the others start at 0.
            if (g.u_org >= 0) gl.Uniform2i(g.u_org, last ? ox : 0, last ? oy : 0);
            set_projection(g.u_proj, W, H);
            if (g.u_time >= 0) gl.Uniform1f(g.u_time, float(double(now_ticks() - stage.first_use) / 1e6));
            for (int32_t u = 0; u < pass.uniform_count; ++u) {
                if (g.uniforms[u] < 0) continue;
                const PfxUniform& uni = pass.uniforms[u];
                float v[4];
                // Works on a local copy, so a live value applies to this draw without altering the
                // one stored in the chain.
                std::memcpy(v, uni.values, sizeof v);
                pfx_live_lookup(uni.name, v);
                switch (uni.count) {
                case 1: gl.Uniform1f(g.uniforms[u], v[0]); break;
                case 2: gl.Uniform2f(g.uniforms[u], v[0], v[1]); break;
                case 3: gl.Uniform3f(g.uniforms[u], v[0], v[1], v[2]); break;
                default: gl.Uniform4f(g.uniforms[u], v[0], v[1], v[2], v[3]); break;
                }
            }
            if (pass.blend) {
                gl.Enable(GL_BLEND);
                gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
                // Screen blending: colour becomes src + dst * (1 - src), so 0.5 over 0.5 gives
                // 0.75 and the result does not pass 1 for inputs from 0 to 1. The target's alpha
                // is kept.
                gl.BlendFuncSeparate(GL_ONE, GL_ONE_MINUS_SRC_COLOR, GL_ZERO, GL_ONE);
            }
            if (g.u_uv_rect >= 0) gl.Uniform4f(g.u_uv_rect, 0, 1, 1, 0);
            draw_triangle();
            if (pass.blend) gl.Disable(GL_BLEND);
            // Taken after the draw, so the pass saw the previous output while drawing. Presents
            // that are not real leave the history alone and do not advance it.
            if (real && stage.keeps_history[i]) {
                gl.BindFramebuffer(GL_READ_FRAMEBUFFER, last ? 0 : g.fbo);
                gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, g.hist_fbo);
                const int32_t sx = last ? ox : 0, sy = last ? oy : 0;
                gl.BlitFramebuffer(sx, sy, sx + tw, sy + th, 0, 0, tw, th, GL_COLOR_BUFFER_BIT, GL_NEAREST);
            }
        }
        // Counting down leaves unit 0 active for the next stage.
        for (int32_t k = 3; k >= 0; --k) {
            gl.ActiveTexture(GLenum(GL_TEXTURE0 + k));
            gl.BindTexture(GL_TEXTURE_2D, 0);
        }
        gl.BindVertexArray(0);
        gl.UseProgram(0);
        if (si == 0) ++s_bloom_passes;
        if (si >= 2) ++s_paa_passes;
    }
    // A note serves a single present; clearing it keeps a later present from reading surfaces that
    // have since changed.
    ps.src.valid = ps.ctr.valid = 0;
    if (had_blend) gl.Enable(GL_BLEND);
    if (had_depth) gl.Enable(GL_DEPTH_TEST);
    if (had_scissor) gl.Enable(GL_SCISSOR_TEST);
    if (had_stencil) gl.Enable(GL_STENCIL_TEST);
    gl.Viewport(viewport[0], viewport[1], viewport[2], viewport[3]);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.ActiveTexture(GL_TEXTURE0);
}

}  // extern "C"
