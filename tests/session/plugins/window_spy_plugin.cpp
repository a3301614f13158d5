// Preloaded into the program: notes, one line each in the file TEST_WINDOW_LOG
// names, the fullscreen requests the program makes of SDL (with the flags asked
// for) and each surface it lets go (textures, 2D renderer, OpenGL context,
// window, subsystems), and passes every call on. A window system without a
// window manager takes a fullscreen request without changing the window, and
// nothing on screen shows what an ending process let go, so a test reads it here.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void note(const char* what, unsigned value, bool with_value)
{
    if (const char* path = std::getenv("TEST_WINDOW_LOG")) {
        if (FILE* f = std::fopen(path, "a")) {
            if (with_value)
                std::fprintf(f, "%s 0x%x\n", what, value);
            else
                std::fprintf(f, "%s\n", what);
            std::fclose(f);
        }
    }
}

template <typename Fn>
Fn real(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int SDL_SetWindowFullscreen(void* window, uint32_t flags)
{
    static const auto next = real<int (*)(void*, uint32_t)>("SDL_SetWindowFullscreen");
    note("fullscreen", flags, true);
    return next ? next(window, flags) : -1;
}

extern "C" void SDL_DestroyTexture(void* texture)
{
    static const auto next = real<void (*)(void*)>("SDL_DestroyTexture");
    note("destroy_texture", 0, false);
    if (next) next(texture);
}

extern "C" void SDL_DestroyRenderer(void* renderer)
{
    static const auto next = real<void (*)(void*)>("SDL_DestroyRenderer");
    note("destroy_renderer", 0, false);
    if (next) next(renderer);
}

extern "C" void SDL_GL_DeleteContext(void* context)
{
    static const auto next = real<void (*)(void*)>("SDL_GL_DeleteContext");
    note("delete_gl_context", 0, false);
    if (next) next(context);
}

extern "C" void SDL_DestroyWindow(void* window)
{
    static const auto next = real<void (*)(void*)>("SDL_DestroyWindow");
    note("destroy_window", 0, false);
    if (next) next(window);
}

extern "C" void SDL_QuitSubSystem(uint32_t flags)
{
    static const auto next = real<void (*)(uint32_t)>("SDL_QuitSubSystem");
    note("quit", flags, true);
    if (next) next(flags);
}
