// Preloaded into the program: notes each vsync request the program makes of
// SDL's 2D renderer (one line, 0 or 1, in the file TEST_VSYNC_LOG names) and
// each swap interval it asks of an OpenGL context (in TEST_GL_SWAP_LOG), and
// passes them on, so a test reads what the window asked for even where the
// driver cannot give it.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace {

void note(const char* variable, int value)
{
    if (const char* path = std::getenv(variable)) {
        if (FILE* f = std::fopen(path, "a")) {
            std::fprintf(f, "%d\n", value);
            std::fclose(f);
        }
    }
}

}  // namespace

extern "C" int SDL_RenderSetVSync(void* renderer, int vsync)
{
    using Real = int (*)(void*, int);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "SDL_RenderSetVSync"));
    note("TEST_VSYNC_LOG", vsync);
    return real ? real(renderer, vsync) : -1;
}

extern "C" int SDL_GL_SetSwapInterval(int interval)
{
    using Real = int (*)(int);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "SDL_GL_SetSwapInterval"));
    note("TEST_GL_SWAP_LOG", interval);
    return real ? real(interval) : -1;
}
