// The synchronisation every GL-touching entry of the renderer makes first.
#include "runtime/render/opengl/gl_renderer.h"
#include "runtime/render/opengl/thread/render_ring.h"

extern "C" {

void gl_renderer_render_thread_sync(const char* name)
{
    if (rt_running() && !rt_on_render_thread()) rt_acquire(name);
}

}  // extern "C"
