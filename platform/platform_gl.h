#pragma once
// OpenGL 3.3 core contexts: on a game window (SDL) or without any window
// (EGL surfaceless, for headless runs and tests). Callers hold an opaque handle.
#include <string>

namespace platform {

struct Window;
struct GlContext;

// A double-buffered 3.3 core context with an 8-bit stencil on a window made
// with window_create(..., opengl = true), or an off-screen one when window is
// null. Not made current. Null with a message on failure.
GlContext* gl_context_create(Window* window, std::string* error);
// As above, sharing objects with the context current on the calling thread;
// the new context is left current.
GlContext* gl_context_create_shared(Window* window, std::string* error);
void gl_context_destroy(GlContext* context);
// Lets the window layer run GL calls of a context owned by another thread
// without waiting on the main thread where it would.
void gl_hint_async_dispatch();
// Makes the context current on the calling thread; null releases the thread's context.
bool gl_make_current(GlContext* context, std::string* error);
// Entry point by name, or null when the driver does not offer it.
void* gl_proc_address(GlContext* context, const char* name);
// Shows the back buffer; false without a window.
bool gl_swap(GlContext* context);
bool gl_set_swap_interval(GlContext* context, int interval);
bool gl_get_swap_interval(GlContext* context, int* interval);
// Size of the window's drawable in pixels; 0 x 0 without a window.
void gl_drawable_size(GlContext* context, int* w, int* h);
bool gl_context_has_window(const GlContext* context);

}  // namespace platform
