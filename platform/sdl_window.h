#pragma once
// The window handle's SDL side, shared by the files of this folder only.
#include <SDL.h>

namespace platform {

struct Window {
    SDL_Window* sdl;
};

// Frees the cursors this folder made: SDL frees its cursors when its video
// stops, and one kept past that would never show again.
void cursor_release();

}  // namespace platform
