#pragma once
// The game window's shape: display bounds and modes, full screen, border,
// position, cursor and icon. Thin calls over the window system, no policy.
#include <cstdint>
#include <string>

#include "platform/platform_video.h"

namespace platform {

bool display_usable_bounds(int display, Rect* out);
bool display_bounds(int display, Rect* out);
bool display_desktop_mode(int display, DisplayMode* out);
// The full-screen mode closest to the wanted size and refresh rate.
bool display_closest_mode(int display, const DisplayMode& want, DisplayMode* out);

struct WindowState {
    bool maximized, bordered, resizable, fullscreen;
};
WindowState window_state(Window* window);
void window_restore(Window* window);
void window_maximize(Window* window);
void window_set_bordered(Window* window, bool on);
void window_set_resizable(Window* window, bool on);
void window_position(Window* window, int* x, int* y);
void window_set_position(Window* window, int x, int y);
void window_set_size(Window* window, int w, int h);
std::string window_title(Window* window);
void window_set_title(Window* window, const char* title);
// Drawable size in pixels (the size in points on displays without high density).
void window_pixel_size(Window* window, int* w, int* h);

enum class FullscreenKind { Off, Desktop, Exclusive };
bool window_set_fullscreen(Window* window, FullscreenKind kind);
// The mode exclusive full screen uses; null lets the window system pick the desktop's.
bool window_set_fullscreen_mode(Window* window, const DisplayMode* mode);

bool cursor_visible();
void cursor_show(bool on);
// The system's crosshair pointer (made once and kept), or the default pointer;
// false when the crosshair could not be made (the pointer stays as it was).
bool cursor_crosshair(bool on);

// RGBA bytes, row-major, w * 4 bytes a row.
bool window_set_icon_rgba(Window* window, const uint8_t* rgba, int w, int h);

}  // namespace platform
