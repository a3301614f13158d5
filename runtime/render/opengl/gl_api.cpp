/*
 * Fills the global table of OpenGL function pointers through a caller's lookup function, or
 * empties it when a needed one is absent.
 */
#include "runtime/render/opengl/gl_api.h"

GlApi gl;

const char* gl_api_load(GlProcLoader loader, void* user)
{
    // Filled aside, so gl is replaced whole or cleared, never half loaded.
    GlApi loaded;
    const char* missing = nullptr;
#define GL_API_NEED(type, name)                                     \
    loaded.name = reinterpret_cast<type>(loader(user, "gl" #name)); \
    if (!loaded.name && !missing) missing = "gl" #name;
#define GL_API_WANT(type, name) loaded.name = reinterpret_cast<type>(loader(user, "gl" #name));
    GL_REQUIRED_ENTRY_POINTS(GL_API_NEED)
    GL_BASE_ENTRY_POINTS(GL_API_NEED)
    GL_OPTIONAL_ENTRY_POINTS(GL_API_WANT)
#undef GL_API_NEED
#undef GL_API_WANT
    if (missing) {
        gl = GlApi{};
        return missing;
    }
    gl = loaded;
    return nullptr;
}

void gl_api_clear() { gl = GlApi{}; }
