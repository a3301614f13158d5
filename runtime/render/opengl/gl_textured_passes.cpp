// The GL passes that draw one textured batch for its blend class, with the
// mask-bit stencil rule: opaque, the dual-source mixed class, or one fixed
// semi-transparency mode drawn as opaque texels then blended ones.
#include "runtime/render/opengl/gl_internal.h"

namespace glr {

namespace {

void stencil_opaque(int32_t mask_set, int32_t mask_check) { stencil_for_mask(mask_set, mask_check); }

// Semi-transparent texels always carry their own mask bit (STP), so the written bit is 1.
void stencil_blended(int32_t mask_check)
{
    gl.Enable(GL_STENCIL_TEST);
    gl.StencilMask(1);
    if (mask_check) {
        gl.StencilFunc(GL_EQUAL, 0, 1);
        gl.StencilOp(GL_KEEP, GL_KEEP, GL_INVERT);
    } else {
        gl.StencilFunc(GL_ALWAYS, 1, 1);
        gl.StencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    }
}

void dual_source_state(int32_t mask_set)
{
    gl.Enable(GL_BLEND);
    gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    gl.BlendFuncSeparate(GL_ONE, GL_SRC1_ALPHA, GL_ONE, GL_ZERO);
    if (mask_set) {
        gl.Enable(GL_STENCIL_TEST);
        gl.StencilMask(1);
        gl.StencilFunc(GL_ALWAYS, 1, 1);
        gl.StencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    } else {
        gl.Disable(GL_STENCIL_TEST);
    }
}

}  // namespace

void tex_draw_passes_ex(int32_t n, int32_t mode, int32_t mask_set, int32_t mask_check, int32_t track_stencil,
                        int32_t b3d)
{
    gl.Uniform1i(rs.tex.u_semimode, mode < 0 ? 0 : mode);
    if (mode < 0) {
        gl.Disable(GL_BLEND);
        stencil_opaque(mask_set, mask_check);
        gl.Uniform1i(rs.tex.u_semipass, 0);
        gl.DrawArrays(GL_TRIANGLES, 0, n);
        if (mask_check) {
            // Texels with STP set the mask bit the first pass could not.
            gl.ColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
            gl.StencilFunc(GL_EQUAL, 0, 1);
            gl.StencilOp(GL_KEEP, GL_KEEP, GL_INVERT);
            gl.Uniform1i(rs.tex.u_semipass, 2);
            gl.DrawArrays(GL_TRIANGLES, 0, n);
            gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
        } else if (!mask_set && track_stencil) {
            coh.stencil_valid = 0;
        }
    } else if (mode == 4 && !mask_check) {
        dual_source_state(mask_set);
        gl.Uniform1i(rs.tex.u_semipass, 0);
        gl.DrawArrays(GL_TRIANGLES, 0, n);
        if (!mask_set && track_stencil) coh.stencil_valid = 0;
    } else {
        gl.Disable(GL_BLEND);
        stencil_opaque(mask_set, mask_check);
        gl.Uniform1i(rs.tex.u_semipass, 1);
        gl.DrawArrays(GL_TRIANGLES, 0, n);
        blend_for_mode(mode == 4 ? 0 : mode);
        stencil_blended(mask_check);
        gl.Uniform1i(rs.tex.u_semipass, 2);
        gl.DrawArrays(GL_TRIANGLES, 0, n);
    }
    if (!bloom_classifying() || fg_drawing()) return;
    gl.ColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
    gl.Disable(GL_BLEND);
    gl.Enable(GL_STENCIL_TEST);
    gl.StencilMask(2);
    gl.StencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    // Opaque textured primitives usually share the mixed class with
    // semi-transparent ones, so the clear pass runs for every class: the
    // program keeps the mark only under see-through texels.
    if (b3d != 1) {
        gl.StencilFunc(GL_ALWAYS, 0, 0xFF);
        gl.Uniform1i(rs.tex.u_bcls, 2);
        gl.DrawArrays(GL_TRIANGLES, 0, n);
    }
    if (!(mode < 0 && b3d == 0)) {
        gl.StencilFunc(GL_ALWAYS, 2, 0xFF);
        gl.Uniform1i(rs.tex.u_bcls, 1);
        gl.DrawArrays(GL_TRIANGLES, 0, n);
    }
    gl.Uniform1i(rs.tex.u_bcls, 0);
    gl.ColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
    if (mode < 0) {
        gl.Disable(GL_BLEND);
        stencil_opaque(mask_set, mask_check);
        gl.Uniform1i(rs.tex.u_semipass, mask_check ? 2 : 0);
    } else if (mode == 4 && !mask_check) {
        dual_source_state(mask_set);
        gl.Uniform1i(rs.tex.u_semipass, 0);
    } else {
        blend_for_mode(mode == 4 ? 0 : mode);
        stencil_blended(mask_check);
        gl.Uniform1i(rs.tex.u_semipass, 2);
    }
}

}  // namespace glr
