// Closing a window the way a window manager does, through Xlib (kept apart:
// Xlib's macros clash with the test framework's names).
#include "tests/session/window_close.h"

#include <X11/Xlib.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The window named title, searched from the root down.
Window find_window(Display* dpy, Window w, const char* title)
{
    char* name = nullptr;
    if (XFetchName(dpy, w, &name) && name) {
        const bool match = std::string(name) == title;
        XFree(name);
        if (match) return w;
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < n && !found; ++i) found = find_window(dpy, children[i], title);
    if (children) XFree(children);
    return found;
}

}  // namespace

bool send_window_close(const char* title)
{
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return false;
    Window w = 0;
    for (int i = 0; i < 200 && !w; ++i) {
        w = find_window(dpy, DefaultRootWindow(dpy), title);
        if (!w) std::this_thread::sleep_for(50ms);
    }
    if (w) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
        e.xclient.format = 32;
        e.xclient.data.l[0] = long(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        XSendEvent(dpy, w, False, NoEventMask, &e);
        XFlush(dpy);
    }
    XCloseDisplay(dpy);
    return w != 0;
}

