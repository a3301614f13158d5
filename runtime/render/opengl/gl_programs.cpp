// Program building, uniform locations and the GL state every draw path sets
// the same way: semi-transparency blending and mask-bit stencil.
#include <cstdio>
#include <utility>

#include "runtime/render/opengl/gl_internal.h"
#include "runtime/render/opengl/gl_shaders.h"

namespace glr {

namespace {

// Returns the shader object even if it fails to compile, so the caller can always delete it. ok is
// only ever set to false, which lets one flag cover both shaders.
GLuint compile(GLenum kind, const char* source, bool* ok)
{
    GLuint s = gl.CreateShader(kind);
    gl.ShaderSource(s, 1, &source, nullptr);
    gl.CompileShader(s);
    GLint status = 0;
    gl.GetShaderiv(s, GL_COMPILE_STATUS, &status);
    if (!status) {
        char log[1024] = {};
        gl.GetShaderInfoLog(s, sizeof log, nullptr, log);
        log_line("lumivane: GL shader compile failed: %s\n", log);
        *ok = false;
    }
    return s;
}

// Gives -1 for a uniform the linked program does not use; glUniform calls ignore that location.
GLint loc(GLuint program, const char* name) { return gl.GetUniformLocation(program, name); }

// The geometry and textured programs must agree on these settings, so both are written together,
// each at its own location.
void set_uniform_pair(GLint geo_loc, GLint tex_loc, int32_t v)
{
    program_uniform_i(rs.geo.id, geo_loc, v);
    program_uniform_i(rs.tex.id, tex_loc, v);
}

}  // namespace

// Returns a linked program that the caller owns, or 0 after logging the failure. dual_source is
// for fragment shaders with a second output, blend_factor, that feeds the blend stage.
GLuint build_program_ex(const char* vs, const char* fs, int32_t dual_source)
{
    bool ok = true;
    const GLuint v = compile(GL_VERTEX_SHADER, vs, &ok);
    const GLuint f = compile(GL_FRAGMENT_SHADER, fs, &ok);
    GLuint program = 0;
    if (ok) {
        program = gl.CreateProgram();
        gl.AttachShader(program, v);
        gl.AttachShader(program, f);
        // Output bindings take effect at link time, so they must come before LinkProgram. Both use
        // colour 0; index 1 makes blend_factor the second blend source.
        if (dual_source) {
            gl.BindFragDataLocationIndexed(program, 0, 0, "frag");
            gl.BindFragDataLocationIndexed(program, 0, 1, "blend_factor");
        }
        gl.LinkProgram(program);
        GLint status = 0;
        gl.GetProgramiv(program, GL_LINK_STATUS, &status);
        if (!status) {
            char log[1024] = {};
            gl.GetProgramInfoLog(program, sizeof log, nullptr, log);
            log_line("lumivane: GL program link failed: %s\n", log);
            if (gl.DeleteProgram) gl.DeleteProgram(program);
            program = 0;
        }
    }
    // Shaders attached to a program are only marked here and go away with the program; unattached
    // ones are deleted at once.
    gl.DeleteShader(v);
    gl.DeleteShader(f);
    return program;
}

bool build_programs_core()
{
    rs.present.id = build_program_ex(shaders::kFullscreenVs, shaders::kPresentFs, 0);
    rs.interp.id = build_program_ex(shaders::kFullscreenVs, shaders::kInterpolationFs, 0);
    // Returns before the lookups if either program failed, so the locations are left as they were.
    if (!rs.present.id || !rs.interp.id) return false;
    PresentProgram& p = rs.present;
    p.u_tex = loc(p.id, "u_tex");
    p.u_uv_rect = loc(p.id, "u_uv_rect");
    p.u_tex_size = loc(p.id, "u_tex_size");
    p.u_sharp_scale = loc(p.id, "u_sharp_scale");
    p.u_sharp = loc(p.id, "u_sharp");
    p.u_gamma = loc(p.id, "u_gamma");
    p.u_chroma = loc(p.id, "u_chroma");
    p.u_scanline = loc(p.id, "u_scanline");
    p.u_scanline_strength = loc(p.id, "u_scanline_strength");
    p.u_scanline_lines = loc(p.id, "u_scanline_lines");
    p.u_scanline_scale = loc(p.id, "u_scanline_scale");
    InterpolationProgram& i = rs.interp;
    i.u_prev = loc(i.id, "u_prev");
    i.u_curr = loc(i.id, "u_curr");
    i.u_alpha = loc(i.id, "u_alpha");
    i.u_uv_rect = loc(i.id, "u_uv_rect");
    i.u_blend_mode = loc(i.id, "u_blend_mode");
    i.u_gamma = loc(i.id, "u_gamma");
    i.u_scanline = loc(i.id, "u_scanline");
    i.u_scanline_strength = loc(i.id, "u_scanline_strength");
    i.u_scanline_lines = loc(i.id, "u_scanline_lines");
    i.u_scanline_scale = loc(i.id, "u_scanline_scale");
    return true;
}

// All six are built before the result is tested, so one run logs every failure. The uniform
// locations are still to be filled by lookup_uniforms.
bool build_programs_draw()
{
    rs.geo.id = build_program_ex(shaders::kGeometryVs, shaders::kGeometryFs, 0);
    rs.tex.id = build_program_ex(shaders::kTexturedVs, shaders::kTexturedFs, 1);
    rs.blit.id = build_program_ex(shaders::kBlitVs, shaders::kBlitFs, 0);
    rs.wblit.id = build_program_ex(shaders::kWindowBlitVs, shaders::kBlitFs, 0);
    rs.pack.id = build_program_ex(shaders::kFullscreenVs, shaders::kPackFs, 0);
    rs.stencil.id = build_program_ex(shaders::kFullscreenVs, shaders::kStencilFs, 0);
    return rs.geo.id && rs.tex.id && rs.blit.id && rs.wblit.id && rs.pack.id && rs.stencil.id;
}

// Run this after the draw programs are linked, and again if they are rebuilt, because locations
// belong to one linked program.
void lookup_uniforms()
{
    GeometryProgram& g = rs.geo;
    // Only the first entry names std::pair: the list's type is deduced from it, and the other
    // entries convert to it.
    for (auto [name, slot] : {std::pair{"u_shift", &g.u_shift},
                              {"u_xoff", &g.u_xoff},
                              {"u_xhalf", &g.u_xhalf},
                              {"u_xscale", &g.u_xscale},
                              {"u_xcenter", &g.u_xcenter},
                              {"u_zbias", &g.u_zbias},
                              {"u_dither", &g.u_dither},
                              {"u_accurate", &g.u_accurate},
                              {"u_skip_field", &g.u_skip_field},
                              {"u_bcls", &g.u_bcls},
                              {"u_badd", &g.u_badd}})
        *slot = loc(g.id, name);
    TexturedProgram& t = rs.tex;
    for (auto [name, slot] : {std::pair{"u_vram", &t.u_vram},
                              {"u_palette", &t.u_palette},
                              {"u_hd_texture", &t.u_hd_texture},
                              {"u_semipass", &t.u_semipass},
                              {"u_semimode", &t.u_semimode},
                              {"u_maskset", &t.u_maskset},
                              {"u_aniso", &t.u_aniso},
                              {"u_accurate", &t.u_accurate},
                              {"u_dither", &t.u_dither},
                              {"u_skip_field", &t.u_skip_field},
                              {"u_bcls", &t.u_bcls},
                              {"u_shift", &t.u_shift},
                              {"u_xoff", &t.u_xoff},
                              {"u_xhalf", &t.u_xhalf},
                              {"u_xscale", &t.u_xscale},
                              {"u_xcenter", &t.u_xcenter},
                              {"u_zbias", &t.u_zbias}})
        *slot = loc(t.id, name);
    // Both programs share the blit fragment shader but are linked separately, so their locations
    // can differ and are looked up for each.
    for (BlitProgram* b : {&rs.blit, &rs.wblit}) {
        b->u_src = loc(b->id, "u_src");
        b->u_stp_pass = loc(b->id, "u_stp_pass");
        b->u_maskset = loc(b->id, "u_maskset");
        b->u_src_div = loc(b->id, "u_src_div");
        b->u_src_off = loc(b->id, "u_src_off");
        b->u_shift = loc(b->id, "u_shift");
        b->u_xoff = loc(b->id, "u_xoff");
        b->u_xhalf = loc(b->id, "u_xhalf");
    }
    rs.pack.u_hr = loc(rs.pack.id, "u_hr");
    rs.pack.u_scale = loc(rs.pack.id, "u_scale");
    rs.stencil.u_src = loc(rs.stencil.id, "u_src");
    rs.stencil.u_off = loc(rs.stencil.id, "u_off");
}

// Sets a uniform on a program that need not be current, then makes the previous program current
// again, so it can be called between draws. An unbuilt program or an unused uniform is ignored.
void program_uniform_i(GLuint program, GLint location, int32_t v)
{
    if (!program || location < 0) return;
    GLint previous = 0;
    gl.GetIntegerv(GL_CURRENT_PROGRAM, &previous);
    gl.UseProgram(program);
    gl.Uniform1i(location, v);
    gl.UseProgram(GLuint(previous));
}

void program_uniform_f(GLuint program, GLint location, float v)
{
    if (!program || location < 0) return;
    GLint previous = 0;
    gl.GetIntegerv(GL_CURRENT_PROGRAM, &previous);
    gl.UseProgram(program);
    gl.Uniform1f(location, v);
    gl.UseProgram(GLuint(previous));
}

// Uniforms stay in the program, so these four functions need to run only when a setting changes or
// the programs are built again.
void accurate_apply_uniforms() { set_uniform_pair(rs.geo.u_accurate, rs.tex.u_accurate, settings.accurate); }
void dither_apply_uniforms() { set_uniform_pair(rs.geo.u_dither, rs.tex.u_dither, settings.dither_mode); }
void skip_field_apply_uniforms() { set_uniform_pair(rs.geo.u_skip_field, rs.tex.u_skip_field, gs.skip_field); }
void aniso_apply_uniform() { program_uniform_i(rs.tex.id, rs.tex.u_aniso, settings.anisotropy); }

// The size of one 5-bit colour step: 8/255, about 0.0314, when accurate is set, otherwise 1/31,
// about 0.0323.
float unit5() { return settings.accurate ? 8.0f / 255.0f : 1.0f / 31.0f; }

// Sets blending for a semi-transparency mode; a negative mode means opaque. In every blended mode
// the alpha factors are ONE and ZERO, so the source alpha replaces the stored one instead of being
// mixed.
void blend_for_mode(int32_t mode)
{
    if (mode < 0) {
        gl.Disable(GL_BLEND);
        return;
    }
    gl.Enable(GL_BLEND);
    switch (mode) {
        // Averages the two colours: half the source plus half the destination. The accurate
        // constant is 128/255, about 0.502.
        case 0:
            gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
            gl.BlendFuncSeparate(GL_CONSTANT_ALPHA, GL_CONSTANT_ALPHA, GL_ONE, GL_ZERO);
            gl.BlendColor(0, 0, 0, settings.accurate ? 128.0f / 255.0f : 0.5f);
            break;
        // Adds source to destination; the result is clamped at full brightness in a normalized
        // target.
        case 1:
            gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
            gl.BlendFuncSeparate(GL_ONE, GL_ONE, GL_ONE, GL_ZERO);
            break;
        // Reverse subtract computes destination minus source: 0.75 under a source of 0.25 becomes
        // 0.5. Alpha keeps the add equation, so it is not subtracted.
        case 2:
            gl.BlendEquationSeparate(GL_FUNC_REVERSE_SUBTRACT, GL_FUNC_ADD);
            gl.BlendFuncSeparate(GL_ONE, GL_ONE, GL_ONE, GL_ZERO);
            break;
        // Mode 3, and any higher value, adds a quarter of the source to the whole destination: a
        // source of 0.8 adds about 0.2.
        default:
            gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
            gl.BlendFuncSeparate(GL_CONSTANT_ALPHA, GL_ONE, GL_ONE, GL_ZERO);
            gl.BlendColor(0, 0, 0, settings.accurate ? 64.0f / 255.0f : 0.25f);
            break;
    }
}

// Stencil bit 0 mirrors VRAM bit 15: with check-mask only pixels whose bit is
// clear pass (and get it set under set-mask); without it the bit is written.
void stencil_for_mask(int32_t mask_set, int32_t mask_check)
{
    gl.Enable(GL_STENCIL_TEST);
    // Limits stencil writes to bit 0; the other bits are left alone.
    gl.StencilMask(1);
    if (mask_check) {
        gl.StencilFunc(GL_EQUAL, 0, 1);
        // Passing pixels have the bit clear, so inverting sets it. GL_REPLACE would write the
        // reference value, which has to be 0 here for the test.
        gl.StencilOp(GL_KEEP, GL_KEEP, mask_set ? GL_INVERT : GL_KEEP);
    } else {
        // The reference doubles as the value written, so each drawn pixel stores mask_set in the
        // bit.
        gl.StencilFunc(GL_ALWAYS, mask_set ? 1 : 0, 1);
        gl.StencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    }
}

// Returns the shared state to what the next path expects. Framebuffer 0 is bound at the end, so a
// caller still drawing elsewhere must bind its target again. Blend factors and the blend colour
// are not reset; blend_for_mode sets the ones it uses.
void leave_gl_clean()
{
    gl.Disable(GL_BLEND);
    gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    gl.Disable(GL_STENCIL_TEST);
    gl.Disable(GL_SCISSOR_TEST);
    gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    gl.BindVertexArray(0);
    gl.UseProgram(0);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Two triangles over a native VRAM rectangle, through the blit vertex array.
void draw_quad_native(int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    // Six vertices of two floats each; x1 and y1 are exclusive edges. The two triangles wind in
    // opposite directions, so face culling would drop one of them.
    const float v[12] = {float(x0), float(y0), float(x1), float(y0), float(x0), float(y1),
                         float(x1), float(y0), float(x0), float(y1), float(x1), float(y1)};
    gl.BindVertexArray(rs.vao_blit);
    upload_stream(rs.vbo_blit, v, 12);
    gl.DrawArrays(GL_TRIANGLES, 0, 6);
}

// Gives 1 if any one of the three flags is set, otherwise 0.
int32_t cpu_authoritative() { return coh.hd_native_authority || settings.cpu_auth_dual || coh.depth24_skip_up ? 1 : 0; }

}  // namespace glr
