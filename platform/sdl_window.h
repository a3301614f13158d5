#pragma once
// The window handle's SDL side, shared by the files of this folder only.
#include <SDL.h>

namespace platform {

struct Window {
    SDL_Window* sdl;
};

}  // namespace platform
