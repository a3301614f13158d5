// Real key and button edges sent to a window through its X server, so that SDL
// keeps them in its own keyboard and button state as it does for a user's.
#pragma once

struct SDL_Window;

namespace input_test {

bool x_send_key(SDL_Window* window, const char* keysym, bool down);
bool x_send_button(SDL_Window* window, unsigned button, bool down);

}  // namespace input_test
