// Preloaded into the program: notes each fullscreen request the program makes
// of SDL (one line, the flags asked for, in the file TEST_FULLSCREEN_LOG names)
// and passes it on. A window system without a window manager takes the request
// without changing the window, so a test reads what was asked for here.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int SDL_SetWindowFullscreen(void* window, uint32_t flags)
{
    using Real = int (*)(void*, uint32_t);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "SDL_SetWindowFullscreen"));
    if (const char* path = std::getenv("TEST_FULLSCREEN_LOG")) {
        if (FILE* f = std::fopen(path, "a")) {
            std::fprintf(f, "0x%x\n", unsigned(flags));
            std::fclose(f);
        }
    }
    return real ? real(window, flags) : -1;
}
