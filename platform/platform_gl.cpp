/*
 * Creates, switches and destroys OpenGL contexts through two back ends, SDL for contexts on a
 * window and EGL for surfaceless ones, behind one handle type. Each call picks its back end from
 * what the handle holds. The surfaceless display is opened once and shared by the whole process,
 * while the current context is recorded per thread. Sharing, releasing and destroying rely on that
 * record, so it has to follow each switch.
 */
#include "platform/platform_gl.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>

#include <mutex>

#include "platform/sdl_window.h"

namespace platform {

// Once created, a handle has exactly one of sdl and egl set, and a non-null sdl selects the SDL
// path. The window is borrowed and has to outlive the context, since switching and swapping read
// its SDL handle.
struct GlContext {
    Window* window = nullptr;  // null: an EGL context without a surface
    SDL_GLContext sdl = nullptr;
    EGLContext egl = EGL_NO_CONTEXT;
};

namespace {

// Mirrors what is current on this thread, because a release has to know which API to go through.
thread_local GlContext* t_current = nullptr;

// One surfaceless display for the process: terminating it would pull the
// ground from under every other context made on it.
EGLDisplay s_egl_display = EGL_NO_DISPLAY;
// Runs the display setup a single time even when threads race. A failure is not retried: later
// creations report the same s_egl_error.
std::once_flag s_egl_once;
std::string s_egl_error;

const char* egl_error_text(EGLint e)
{
    switch (e) {
        case EGL_NOT_INITIALIZED:
            return "EGL_NOT_INITIALIZED";
        case EGL_BAD_ACCESS:
            return "EGL_BAD_ACCESS";
        case EGL_BAD_ALLOC:
            return "EGL_BAD_ALLOC";
        case EGL_BAD_ATTRIBUTE:
            return "EGL_BAD_ATTRIBUTE";
        case EGL_BAD_CONFIG:
            return "EGL_BAD_CONFIG";
        case EGL_BAD_CONTEXT:
            return "EGL_BAD_CONTEXT";
        case EGL_BAD_DISPLAY:
            return "EGL_BAD_DISPLAY";
        case EGL_BAD_MATCH:
            return "EGL_BAD_MATCH";
        case EGL_BAD_PARAMETER:
            return "EGL_BAD_PARAMETER";
        default:
            return "EGL error";
    }
}

void egl_open_display()
{
    auto get_platform_display =
        reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
    EGLDisplay d = EGL_NO_DISPLAY;
    if (get_platform_display) d = get_platform_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    if (d == EGL_NO_DISPLAY) {
        s_egl_error = "no surfaceless EGL display";
        return;
    }
    EGLint major = 0, minor = 0;
    if (!eglInitialize(d, &major, &minor)) {
        s_egl_error = std::string("eglInitialize: ") + egl_error_text(eglGetError());
        return;
    }
    // Stored only after eglInitialize succeeds, so any value but EGL_NO_DISPLAY means the display
    // is ready.
    s_egl_display = d;
}

GlContext* egl_context_create(std::string* error, EGLContext share = EGL_NO_CONTEXT)
{
    std::call_once(s_egl_once, egl_open_display);
    if (s_egl_display == EGL_NO_DISPLAY) {
        if (error) *error = s_egl_error;
        return nullptr;
    }
    // The bound API is per-thread state in EGL and starts as OpenGL ES, so it is set at each
    // creation and not in the one-time setup.
    if (!eglBindAPI(EGL_OPENGL_API)) {
        if (error) *error = std::string("eglBindAPI: ") + egl_error_text(eglGetError());
        return nullptr;
    }
    const EGLint config_attribs[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
    EGLConfig config = nullptr;
    EGLint count = 0;
    // A failed or empty match leaves config null, and creation goes on without a config, which
    // works only on drivers that allow config-less contexts.
    if (!eglChooseConfig(s_egl_display, config_attribs, &config, 1, &count) || count < 1) config = nullptr;
    const EGLint context_attribs[] = {
        EGL_CONTEXT_MAJOR_VERSION,           3,       EGL_CONTEXT_MINOR_VERSION, 3, EGL_CONTEXT_OPENGL_PROFILE_MASK,
        EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
    EGLContext c = eglCreateContext(s_egl_display, config, share, context_attribs);
    if (c == EGL_NO_CONTEXT) {
        if (error) *error = std::string("eglCreateContext: ") + egl_error_text(eglGetError());
        return nullptr;
    }
    GlContext* out = new GlContext;
    out->egl = c;
    return out;
}

}  // namespace

GlContext* gl_context_create(Window* window, std::string* error)
{
    if (!window) return egl_context_create(error);
    SDL_GLContext c = SDL_GL_CreateContext(window->sdl);
    if (!c) {
        if (error) *error = SDL_GetError();
        return nullptr;
    }
    GlContext* out = new GlContext;
    out->window = window;
    out->sdl = c;
    // SDL leaves a new context current; callers make it current themselves.
    t_current = out;
    return out;
}

GlContext* gl_context_create_shared(Window* window, std::string* error)
{
    if (!window) {
        // With no context current on this thread, the new one shares nothing.
        GlContext* c = egl_context_create(error, t_current ? t_current->egl : EGL_NO_CONTEXT);
        if (c && !gl_make_current(c, error)) {
            gl_context_destroy(c);
            return nullptr;
        }
        return c;
    }
    // The attribute is SDL-wide state, so it is put back whether or not creation succeeds; left at
    // 1, later contexts would share too.
    SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 1);
    GlContext* c = gl_context_create(window, error);
    SDL_GL_SetAttribute(SDL_GL_SHARE_WITH_CURRENT_CONTEXT, 0);
    return c;
}

void gl_hint_async_dispatch() { SDL_SetHint("SDL_MAC_OPENGL_ASYNC_DISPATCH", "1"); }

void gl_context_destroy(GlContext* context)
{
    if (!context) return;
    // Released first so that t_current does not point at a deleted handle. This covers the calling
    // thread only; a context current elsewhere has to be released there beforehand.
    if (t_current == context) gl_make_current(nullptr, nullptr);
    if (context->sdl) SDL_GL_DeleteContext(context->sdl);
    if (context->egl != EGL_NO_CONTEXT) eglDestroyContext(s_egl_display, context->egl);
    delete context;
}

bool gl_make_current(GlContext* context, std::string* error)
{
    // For a null context the thread's record supplies the handle to release; with nothing recorded
    // the call succeeds without touching either API.
    GlContext* release = context ? nullptr : t_current;
    if (!context && !release) return true;
    GlContext* c = context ? context : release;
    bool ok;
    if (c->sdl) {
        ok = SDL_GL_MakeCurrent(c->window->sdl, context ? c->sdl : nullptr) == 0;
        if (!ok && error) *error = SDL_GetError();
    } else {
        ok = eglMakeCurrent(s_egl_display, EGL_NO_SURFACE, EGL_NO_SURFACE, context ? c->egl : EGL_NO_CONTEXT);
        if (!ok && error) *error = egl_error_text(eglGetError());
    }
    if (ok) t_current = context;
    return ok;
}

void* gl_proc_address(GlContext* context, const char* name)
{
    if (!context || !name) return nullptr;
    if (context->sdl) return SDL_GL_GetProcAddress(name);
    return reinterpret_cast<void*>(eglGetProcAddress(name));
}

bool gl_swap(GlContext* context)
{
    if (!context || !context->sdl) return false;
    SDL_GL_SwapWindow(context->window->sdl);
    return true;
}

bool gl_set_swap_interval(GlContext* context, int interval)
{
    if (!context || !context->sdl) return false;
    // SDL applies the interval to the context current on the thread; the argument only rules out
    // windowless handles.
    return SDL_GL_SetSwapInterval(interval) == 0;
}

bool gl_get_swap_interval(GlContext* context, int* interval)
{
    if (!context || !context->sdl) return false;
    *interval = SDL_GL_GetSwapInterval();
    return true;
}

void gl_drawable_size(GlContext* context, int* w, int* h)
{
    int ww = 0, hh = 0;
    if (context && context->sdl) SDL_GL_GetDrawableSize(context->window->sdl, &ww, &hh);
    if (w) *w = ww;
    if (h) *h = hh;
}

bool gl_context_has_window(const GlContext* context) { return context && context->sdl; }

}  // namespace platform
