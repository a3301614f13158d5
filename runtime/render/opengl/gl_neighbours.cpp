// What the renderer asks of subsystems that are not in this build yet: render
// passes, frame generation, bloom classification, native-wide
// surfaces, netplay, the XR mirror and the 24-bit
// upload policy. Each answers as that subsystem does while switched off.
#include <cstdio>

#include "runtime/render/opengl/gl_internal.h"

namespace glr {

int32_t pass_refuse_write(const char*, int32_t, int32_t, int32_t, int32_t) { return 0; }
int32_t pass_active() { return 0; }
int32_t fg_drawing() { return 0; }
int32_t bloom_classifying() { return 0; }
int32_t wide_current() { return 0; }
int32_t netplay_active() { return 0; }
void depth24_upload_policy() {}
int32_t netplay_banks_required() { return 0; }
int32_t render_pass_refused() { return 0; }
int32_t xr_mirror_mode() { return 0; }

}  // namespace glr
