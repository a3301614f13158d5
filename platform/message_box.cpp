/*
 * Shows an SDL warning box and turns SDL's zero for success into true.
 */
#include "platform/message_box.h"

#include <SDL.h>

namespace platform {

bool show_warning_box(const char* title, const char* text)
{
    return SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_WARNING, title, text, nullptr) == 0;
}

}  // namespace platform
