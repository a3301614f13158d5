// Preloaded into the program: notes each vsync request the program makes of
// SDL's 2D renderer (one line, 0 or 1, in the file TEST_VSYNC_LOG names) and
// passes it on, so a test reads what the software window asked for.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

extern "C" int SDL_RenderSetVSync(void* renderer, int vsync)
{
    using Real = int (*)(void*, int);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "SDL_RenderSetVSync"));
    if (const char* path = std::getenv("TEST_VSYNC_LOG")) {
        if (FILE* f = std::fopen(path, "a")) {
            std::fprintf(f, "%d\n", vsync);
            std::fclose(f);
        }
    }
    return real ? real(renderer, vsync) : -1;
}
