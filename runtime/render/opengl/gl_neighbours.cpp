// What the renderer asks of subsystems that are not in this build yet: frame
// generation, netplay and movie-frame replacement. Each answers as that
// subsystem does while switched off.
#include <cstdio>

#include "runtime/render/opengl/gl_internal.h"

namespace glr {

int32_t fg_drawing() { return 0; }
int32_t netplay_active() { return 0; }
int32_t netplay_banks_required() { return 0; }
bool fmv_hd_lookup(const uint32_t*, int32_t, int32_t, int32_t, const GlFmvHdKey*, FmvHdFrame*) { return false; }
void fmv_hd_reset_tracking() {}
int32_t fmv_hd_debug_json(char* buffer, int32_t size)
{
    return buffer && size > 0 ? std::snprintf(buffer, size_t(size), "{\"enabled\":0}") : 0;
}

}  // namespace glr
