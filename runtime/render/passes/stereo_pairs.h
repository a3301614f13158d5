/*
 * Declares the entry points that draw one guest moment twice, once per eye, either to publish the
 * pair or to read it back, along with the host's control over the time budget that decides when
 * stereo pairs are skipped.
 */
#pragma once
// Host hooks of stereo pairs, local pairs and the RGBA pair capture.
#include <cstdint>

#include "runtime/render/passes/render_pass.h"

extern "C" {

typedef int (*PsxRenderEyeFn)(CPUState* ctx, void* user, uint32_t eye);

int psx_mod_render_stereo(CPUState* ctx, const PsxRenderRect* rect, PsxRenderEyeFn fn, void* user);
int psx_mod_render_local_pair(CPUState* ctx, const PsxRenderRect* rect, PsxRenderEyeFn fn, void* user);
int psx_mod_render_capture_rgba_pair(CPUState* ctx, const PsxRenderRect* rect, PsxRenderPassFn fn, void* user_left,
                                     void* user_right, uint8_t* out, uint32_t out_len);
int psx_mod_stereo_set_budget_ms(double ms);
int psx_mod_stereo_reset_budget(void);

}  // extern "C"

namespace render_pass {
void stereo_session_reset();
}
