// Rebuilding the mask-bit stencil (bit 0) from the colour alpha, where draws
// that set mask bits through texels left the stencil behind.
#include <algorithm>

#include "runtime/render/opengl/gl_internal.h"

namespace glr {

namespace {
// Longest tile side in target pixels. It bounds the scratch size requested per step: a span 5000
// wide is handled as 2048, 2048 and 904.
constexpr int32_t kStencilTile = 2048;
}

// Rebuilds bit 0 inside the given rectangle, in target pixels. Each tile's colour is first copied
// to the scratch texture, because sampling a texture that is attached to the framebuffer being
// drawn is undefined in OpenGL. A false return means the scratch could not be provided; tiles
// before that point are already rebuilt and the rest are untouched.
bool rebuild_target_stencil_tiled(GLuint fbo, int32_t target_w, int32_t target_h, int32_t x, int32_t y, int32_t w,
                                  int32_t h)
{
    const int32_t x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int32_t x1 = std::min(x + w, target_w), y1 = std::min(y + h, target_h);
    // A rectangle that is empty after clipping counts as success, with no GL state touched.
    if (x0 >= x1 || y0 >= y1) return true;
    for (int32_t ty = y0; ty < y1; ty += kStencilTile) {
        for (int32_t tx = x0; tx < x1; tx += kStencilTile) {
            const int32_t tw = std::min(kStencilTile, x1 - tx), th = std::min(kStencilTile, y1 - ty);
            if (!stage_tex_grow(rs.scratch_tex, &rs.scratch_w, &rs.scratch_h, tw, th, "copy/stencil scratch",
                                &rs.scratch_logged)) {
                leave_gl_clean();
                return false;
            }
            gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
            gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, rs.scratch_fbo);
            // The scissor also clips blits, so a rectangle left from the previous tile would cut
            // into the copy at the scratch's origin.
            gl.Disable(GL_SCISSOR_TEST);
            gl.BlitFramebuffer(tx, ty, tx + tw, ty + th, 0, 0, tw, th, GL_COLOR_BUFFER_BIT, GL_NEAREST);
            gl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
            gl.Viewport(0, 0, target_w, target_h);
            gl.Enable(GL_SCISSOR_TEST);
            // Must come before the clear: the scissor confines both the clear and the oversized
            // triangle to this tile, which keeps the neighbours' finished stencil intact.
            gl.Scissor(tx, ty, tw, th);
            // Limits the clear and the later replace to bit 0, so the other stencil bits keep
            // their values.
            gl.StencilMask(1);
            gl.ClearStencil(0);
            gl.Clear(GL_STENCIL_BUFFER_BIT);
            gl.Enable(GL_STENCIL_TEST);
            gl.StencilFunc(GL_ALWAYS, 1, 1);
            // Surviving fragments write the reference 1; pixels the shader discards keep the 0
            // from the clear.
            gl.StencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
            // Without this the shader's zero output would overwrite the very colour and alpha the
            // stencil is derived from.
            gl.ColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
            gl.Disable(GL_BLEND);
            gl.UseProgram(rs.stencil.id);
            gl.ActiveTexture(GL_TEXTURE0);
            gl.BindTexture(GL_TEXTURE_2D, rs.scratch_tex);
            gl.Uniform1i(rs.stencil.u_src, 0);
            gl.Uniform2i(rs.stencil.u_off, tx, ty);
            // A core profile rejects a draw with no vertex array bound, even if the vertices have
            // no attributes.
            gl.BindVertexArray(rs.vao_empty);
            gl.DrawArrays(GL_TRIANGLES, 0, 3);
            // The next tile's blit writes into this same texture, so it is not left bound for
            // sampling.
            gl.BindTexture(GL_TEXTURE_2D, 0);
        }
    }
    leave_gl_clean();
    return true;
}

// Covers the whole target by passing its full size as the rectangle.
bool rebuild_target_stencil(GLuint fbo, int32_t width, int32_t height)
{
    return rebuild_target_stencil_tiled(fbo, width, height, 0, 0, width, height);
}

void rebuild_mask_stencils()
{
    // Once a rebuild is done, further calls return here until something clears coh.stencil_valid.
    if (coh.stencil_valid || !rs.usable) return;
    // Comes before any alpha is read, so whatever this call draws is part of the rebuild.
    hiw_flush_queue();
    const int32_t S = rs.hr_scale;
    // This target holds all of VRAM at S target pixels per native pixel, so its size is also the
    // rectangle.
    rebuild_target_stencil_tiled(rs.hr_fbo, kVramW * S, kVramH * S, 0, 0, kVramW * S, kVramH * S);
    const int32_t O = rs.out_scale;
    for (int32_t i = 0; i < rs.tile_n; ++i) {
        const Tile& t = rs.tiles[i];
        // Each tile spans native columns x0 to x1 at the full VRAM height, scaled by O: columns
        // 320 to 640 at scale 4 make a target 1280 pixels wide.
        rebuild_target_stencil_tiled(t.fbo, (t.x1 - t.x0) * O, kVramH * O, 0, 0, (t.x1 - t.x0) * O, kVramH * O);
    }
    wide_rebuild_stencils(O > 1);
    coh.stencil_valid = 1;
}

}  // namespace glr
