/*
 * Reads and changes the shape of an SDL window and looks up display modes, converting between
 * SDL's structures and this folder's own. Setters ignore a null window or report false, and
 * getters fall back to zeros or an empty value. Display queries write their output only on
 * success. The one piece of state kept here is the crosshair cursor, which is made on first use
 * and lives until cursor_release.
 */
#include "platform/platform_window.h"

#include <SDL.h>

#include "platform/sdl_window.h"

namespace platform {

namespace {

Rect from_sdl(const SDL_Rect& r) { return Rect{r.x, r.y, r.w, r.h}; }

}  // namespace

bool display_usable_bounds(int display, Rect* out)
{
    SDL_Rect r{};
    if (SDL_GetDisplayUsableBounds(display, &r) != 0) return false;
    if (out) *out = from_sdl(r);
    return true;
}

bool display_bounds(int display, Rect* out)
{
    SDL_Rect r{};
    if (SDL_GetDisplayBounds(display, &r) != 0) return false;
    if (out) *out = from_sdl(r);
    return true;
}

bool display_desktop_mode(int display, DisplayMode* out)
{
    SDL_DisplayMode m{};
    if (SDL_GetDesktopDisplayMode(display, &m) != 0) return false;
    if (out) *out = DisplayMode{m.w, m.h, m.refresh_rate};
    return true;
}

bool display_closest_mode(int display, const DisplayMode& want, DisplayMode* out)
{
    SDL_DisplayMode w{};
    w.w = want.width;
    w.h = want.height;
    // A refresh rate of 0 tells SDL that the caller has no preference.
    w.refresh_rate = want.refresh_hz;
    SDL_DisplayMode m{};
    // SDL returns null when no mode of the display is large enough for the wanted size.
    if (!SDL_GetClosestDisplayMode(display, &w, &m)) return false;
    if (out) *out = DisplayMode{m.w, m.h, m.refresh_rate};
    return true;
}

WindowState window_state(Window* window)
{
    if (!window) return {};
    const Uint32 f = SDL_GetWindowFlags(window->sdl);
    // SDL flags the absence of a border, hence the inverted test. The desktop full-screen flag
    // contains the SDL_WINDOW_FULLSCREEN bit, so both kinds of full screen are reported.
    return WindowState{(f & SDL_WINDOW_MAXIMIZED) != 0, (f & SDL_WINDOW_BORDERLESS) == 0,
                       (f & SDL_WINDOW_RESIZABLE) != 0, (f & SDL_WINDOW_FULLSCREEN) != 0};
}

void window_restore(Window* window)
{
    if (window) SDL_RestoreWindow(window->sdl);
}

void window_maximize(Window* window)
{
    if (window) SDL_MaximizeWindow(window->sdl);
}

void window_set_bordered(Window* window, bool on)
{
    if (window) SDL_SetWindowBordered(window->sdl, on ? SDL_TRUE : SDL_FALSE);
}

void window_set_resizable(Window* window, bool on)
{
    if (window) SDL_SetWindowResizable(window->sdl, on ? SDL_TRUE : SDL_FALSE);
}

void window_position(Window* window, int* x, int* y)
{
    int xx = 0, yy = 0;
    if (window) SDL_GetWindowPosition(window->sdl, &xx, &yy);
    if (x) *x = xx;
    if (y) *y = yy;
}

void window_set_position(Window* window, int x, int y)
{
    if (window) SDL_SetWindowPosition(window->sdl, x, y);
}

std::string window_title(Window* window)
{
    const char* t = window ? SDL_GetWindowTitle(window->sdl) : nullptr;
    // Copies the text, because SDL owns the returned string and a later title change may free it.
    return t ? std::string(t) : std::string();
}

void window_set_title(Window* window, const char* title)
{
    if (window) SDL_SetWindowTitle(window->sdl, title ? title : "");
}

void window_set_size(Window* window, int w, int h)
{
    if (window) SDL_SetWindowSize(window->sdl, w, h);
}

void window_pixel_size(Window* window, int* w, int* h)
{
    int ww = 0, hh = 0;
    if (window) {
        // An OpenGL window's drawable is measured by the GL call; the rest use the window's own
        // pixel size. On a high density display either can exceed window_size: at a scale of 2,
        // 800 x 600 becomes 1600 x 1200.
        if (SDL_GetWindowFlags(window->sdl) & SDL_WINDOW_OPENGL)
            SDL_GL_GetDrawableSize(window->sdl, &ww, &hh);
        else
            SDL_GetWindowSizeInPixels(window->sdl, &ww, &hh);
    }
    if (w) *w = ww;
    if (h) *h = hh;
}

bool window_set_fullscreen(Window* window, FullscreenKind kind)
{
    if (!window) return false;
    // Off keeps the flags at 0, which SDL takes as a return to windowed mode.
    Uint32 flags = 0;
    if (kind == FullscreenKind::Desktop) flags = SDL_WINDOW_FULLSCREEN_DESKTOP;
    if (kind == FullscreenKind::Exclusive) flags = SDL_WINDOW_FULLSCREEN;
    return SDL_SetWindowFullscreen(window->sdl, flags) == 0;
}

bool window_set_fullscreen_mode(Window* window, const DisplayMode* mode)
{
    if (!window) return false;
    if (!mode) return SDL_SetWindowDisplayMode(window->sdl, nullptr) == 0;
    SDL_DisplayMode m{};
    m.w = mode->width;
    m.h = mode->height;
    m.refresh_rate = mode->refresh_hz;
    // The pixel format stays 0, leaving SDL to pick one. This mode matters only for exclusive full
    // screen; desktop full screen keeps the desktop's.
    return SDL_SetWindowDisplayMode(window->sdl, &m) == 0;
}

bool cursor_visible() { return SDL_ShowCursor(SDL_QUERY) == SDL_ENABLE; }

void cursor_show(bool on) { SDL_ShowCursor(on ? SDL_ENABLE : SDL_DISABLE); }

namespace {
SDL_Cursor* s_crosshair = nullptr;
}  // namespace

bool cursor_crosshair(bool on)
{
    if (!on) {
        // Switching back leaves the crosshair allocated, so toggling it does not create a cursor
        // each time.
        if (SDL_Cursor* standard = SDL_GetDefaultCursor()) SDL_SetCursor(standard);
        return true;
    }
    if (!s_crosshair) s_crosshair = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_CROSSHAIR);
    if (!s_crosshair) return false;
    SDL_SetCursor(s_crosshair);
    return true;
}

void cursor_release()
{
    if (s_crosshair) SDL_FreeCursor(s_crosshair);
    // Without this reset a second release would free the cursor twice, and cursor_crosshair would
    // set a freed one.
    s_crosshair = nullptr;
}

bool window_set_icon_rgba(Window* window, const uint8_t* rgba, int w, int h)
{
    if (!window || !rgba || w <= 0 || h <= 0) return false;
    // The surface borrows the caller's pixels instead of copying them; they are only read, which
    // is why the const can be cast away. ABGR8888 names the channels from the top bits of a 32-bit
    // value, so on a little-endian machine the bytes in memory run R, G, B, A.
    SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(const_cast<uint8_t*>(rgba), w, h, 32, w * 4,
                                                        SDL_PIXELFORMAT_ABGR8888);
    if (!s) return false;
    SDL_SetWindowIcon(window->sdl, s);
    // SDL keeps its own copy of the icon, so the surface can go at once. The pixels stay with the
    // caller.
    SDL_FreeSurface(s);
    return true;
}

}  // namespace platform
