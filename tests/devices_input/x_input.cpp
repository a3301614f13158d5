// Kept apart from the tests: Xlib's macros clash with the test framework's names.
#include "tests/devices_input/x_input.h"

#include <SDL.h>
#include <SDL_syswm.h>
#include <X11/Xlib.h>

namespace input_test {

namespace {

// Sends one key or button event, as the server would deliver it, to the
// window's own client; the caller sets its kind and code.
template <typename Fill>
bool x_send(SDL_Window* window, long mask, Fill fill)
{
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (!window || !SDL_GetWindowWMInfo(window, &info) || info.subsystem != SDL_SYSWM_X11) return false;
    Display* dpy = info.info.x11.display;
    XEvent e{};
    const auto common = [&](auto& ev) {
        ev.display = dpy;
        ev.window = info.info.x11.window;
        ev.root = DefaultRootWindow(dpy);
        ev.time = CurrentTime;
        ev.same_screen = True;
    };
    fill(e, common, dpy);
    const bool sent = XSendEvent(dpy, info.info.x11.window, True, mask, &e) != 0;
    XFlush(dpy);
    return sent;
}

}  // namespace

bool x_send_key(SDL_Window* window, const char* keysym, bool down)
{
    return x_send(window, down ? KeyPressMask : KeyReleaseMask, [&](XEvent& e, auto common, Display* dpy) {
        common(e.xkey);
        e.xkey.type = down ? KeyPress : KeyRelease;
        e.xkey.keycode = XKeysymToKeycode(dpy, XStringToKeysym(keysym));
    });
}

bool x_send_button(SDL_Window* window, unsigned button, bool down)
{
    return x_send(window, down ? ButtonPressMask : ButtonReleaseMask, [&](XEvent& e, auto common, Display*) {
        common(e.xbutton);
        e.xbutton.type = down ? ButtonPress : ButtonRelease;
        e.xbutton.x = e.xbutton.y = 10;
        e.xbutton.button = button;
    });
}

}  // namespace input_test
