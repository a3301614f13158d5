#pragma once
// Shared between the OpenGL pass files: the open transaction and its restore.
#include <cstdint>

#include "runtime/render/opengl/gl_internal.h"
#include "runtime/render/opengl/gl_passes.h"

namespace glr {

struct PassTransaction {
    int32_t active = 0, local = 0;
    int32_t x = 0, y = 0, w = 0, h = 0;
    int32_t kind = 0;  // 0 pass, 1 stereo eye, 2 local view, 3 local-pair view
};
extern PassTransaction g_pass;
extern RenderPassBeginDiag g_pass_diag;
extern uint32_t g_pass_allocs;

// Puts every surface back from the backups and the journal; keep leaves the
// picture on the high-resolution colour surface.
void transaction_restore_ex(int32_t keep);
// A colour texture (and optionally depth-stencil) framebuffer of w x h, rebuilt
// only when the size changes; 1 when complete.
int32_t pass_make_color_fbo(GLuint* tex, GLuint* rb, GLuint* fbo, int32_t* out_w, int32_t* out_h, int32_t w,
                            int32_t h, GLint internal, GLenum format, GLenum type);
// The staging pair's rectangle, set by the stereo and local-pair begins.
void stereo_stage_rect(int32_t x, int32_t y, int32_t w, int32_t h);
// What a pass captures as its picture: the source rectangle (the presented
// part of the pass rectangle), whether it reads a wide surface, and the
// scaled size that must match the interpolation's images.
struct PassCapture {
    int32_t x, y, w, h;
    int32_t wide;
    int32_t requested_w, requested_h;
};
// Generations: the begin of a pass (null, or the refusal's reason), the
// capture of a generation's source rectangle and the reservation of images.
const char* pass_gen_begin(int32_t opens, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t period,
                           const PassCapture& capture, const InterpPassState& ip);
int32_t pass_gen_reserve(int32_t slot, uint32_t n, int32_t w, int32_t h);
void pass_blit(GLuint from, GLuint to, int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h,
               GLbitfield mask);

}  // namespace glr
