// What the renderer asks of subsystems that are not in this build yet: render
// passes, frame generation, bloom classification, PGXP depth, native-wide
// surfaces, netplay and the 24-bit upload policy. Each answers as that
// subsystem does while switched off.
#include "runtime/render/opengl/gl_internal.h"

namespace glr {

int32_t pass_refuse_write(const char*, int32_t, int32_t, int32_t, int32_t) { return 0; }
int32_t pass_active() { return 0; }
int32_t fg_drawing() { return 0; }
int32_t bloom_classifying() { return 0; }
int32_t pgxp_depth_on() { return 0; }
int32_t wide_current() { return 0; }
int32_t netplay_active() { return 0; }
void depth24_upload_policy() {}

}  // namespace glr
