// What the renderer asks of subsystems that are not in this build yet:
// netplay. Each answers as that subsystem does while switched off.
#include <cstdio>

#include "runtime/render/opengl/gl_internal.h"

namespace glr {

int32_t netplay_active() { return 0; }
int32_t netplay_banks_required() { return 0; }

}  // namespace glr
