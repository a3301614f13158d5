// Closing a window the way a window manager does, through Xlib (kept apart:
// Xlib's macros clash with the test framework's names).
#include "tests/session/window_close.h"

#include <X11/Xlib.h>

#include <chrono>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The window named title (or whose name begins with it), searched from the root down.
Window find_window(Display* dpy, Window w, const char* title, bool prefix = false)
{
    char* name = nullptr;
    // A window's own title is tested before its children, so an outer window wins over a nested
    // one with the same title. Xlib allocates name, so it is freed before either outcome.
    if (XFetchName(dpy, w, &name) && name) {
        // rfind with position 0 can match only at the start: "Game - paused" gives 0 for "Game",
        // while "My Game" gives npos.
        const bool match = prefix ? std::string(name).rfind(title, 0) == 0 : std::string(name) == title;
        XFree(name);
        if (match) return w;
    }
    Window root, parent, *children = nullptr;
    unsigned n = 0;
    // The query also fails for a window destroyed since its parent listed it; returning 0 lets the
    // caller's loop go on to the next sibling.
    if (!XQueryTree(dpy, w, &root, &parent, &children, &n)) return 0;
    Window found = 0;
    // Depth first, stopping at the first hit. Xlib lists children from the bottom of the stack to
    // the top, so among matching siblings the lowest one is taken.
    for (unsigned i = 0; i < n && !found; ++i) found = find_window(dpy, children[i], title, prefix);
    if (children) XFree(children);
    return found;
}

// Windows come and go while the tree is walked; a vanished one is skipped,
// not a reason for Xlib to end the test program.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

Display* open_display()
{
    // The handler holds for the whole process, not just this connection, and stays installed after
    // the display is closed.
    XSetErrorHandler(ignore_x_errors);
    return XOpenDisplay(nullptr);
}

}  // namespace

bool send_window_close(const char* title)
{
    Display* dpy = open_display();
    if (!dpy) return false;
    Window w = 0;
    // 200 tries with 50 ms between them make the ten seconds, plus the time the searches take.
    // Each try walks the tree afresh from the root.
    for (int i = 0; i < 200 && !w; ++i) {
        w = find_window(dpy, DefaultRootWindow(dpy), title);
        if (!w) std::this_thread::sleep_for(50ms);
    }
    if (w) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w;
        e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
        // Format 32 means the payload is read as the longs in data.l, which are filled below.
        e.xclient.format = 32;
        e.xclient.data.l[0] = long(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
        e.xclient.data.l[1] = CurrentTime;
        // With an empty event mask the server sends the event to the client that created the
        // window, whatever events it selected.
        XSendEvent(dpy, w, False, NoEventMask, &e);
        XFlush(dpy);
    }
    XCloseDisplay(dpy);
    // True means the window was found and the request sent, not that it has closed.
    return w != 0;
}


bool send_window_key(const char* title_prefix, const char* keysym, unsigned state)
{
    Display* dpy = open_display();
    if (!dpy) return false;
    Window w = 0;
    for (int i = 0; i < 200 && !w; ++i) {
        w = find_window(dpy, DefaultRootWindow(dpy), title_prefix, true);
        if (!w) std::this_thread::sleep_for(50ms);
    }
    if (w) {
        XEvent e{};
        e.xkey.display = dpy;
        e.xkey.window = w;
        e.xkey.root = DefaultRootWindow(dpy);
        e.xkey.time = CurrentTime;
        e.xkey.same_screen = True;
        e.xkey.state = state;
        // A keycode names a physical key, so "a" and "A" usually give the same one; Shift has to
        // come from state.
        e.xkey.keycode = XKeysymToKeycode(dpy, XStringToKeysym(keysym));
        e.xkey.type = KeyPress;
        XSendEvent(dpy, w, True, KeyPressMask, &e);
        // Flushed before the pause, otherwise the press could wait in Xlib's buffer and arrive
        // together with the release.
        XFlush(dpy);
        std::this_thread::sleep_for(100ms);
        e.xkey.type = KeyRelease;
        XSendEvent(dpy, w, True, KeyReleaseMask, &e);
        XFlush(dpy);
    }
    XCloseDisplay(dpy);
    return w != 0;
}

bool send_window_key_edge(const char* title_prefix, const char* keysym, bool down)
{
    Display* dpy = open_display();
    if (!dpy) return false;
    // Searched once without waiting, so the window must already be there.
    const Window w = find_window(dpy, DefaultRootWindow(dpy), title_prefix, true);
    if (w) {
        XEvent e{};
        e.xkey.display = dpy;
        e.xkey.window = w;
        e.xkey.root = DefaultRootWindow(dpy);
        e.xkey.time = CurrentTime;
        e.xkey.same_screen = True;
        e.xkey.keycode = XKeysymToKeycode(dpy, XStringToKeysym(keysym));
        // The type and the mask passed to XSendEvent must change together, as the mask selects
        // which clients receive the event.
        e.xkey.type = down ? KeyPress : KeyRelease;
        XSendEvent(dpy, w, True, down ? KeyPressMask : KeyReleaseMask, &e);
        XFlush(dpy);
    }
    XCloseDisplay(dpy);
    return w != 0;
}

std::string window_title(const char* title_prefix)
{
    Display* dpy = open_display();
    if (!dpy) return "";
    std::string title;
    if (Window w = find_window(dpy, DefaultRootWindow(dpy), title_prefix, true)) {
        char* name = nullptr;
        if (XFetchName(dpy, w, &name) && name) {
            title = name;
            XFree(name);
        }
    }
    XCloseDisplay(dpy);
    return title;
}

// look is written only when the window is found; on false it keeps what the caller had.
bool window_look(const char* title_prefix, WindowLook& look)
{
    Display* dpy = open_display();
    if (!dpy) return false;
    const Window w = find_window(dpy, DefaultRootWindow(dpy), title_prefix, true);
    XWindowAttributes a{};
    const bool found = w && XGetWindowAttributes(dpy, w, &a);
    if (found) {
        // The icon size starts at 0 x 0 and stays so unless the property below yields both
        // numbers.
        look = {a.width, a.height, 0, 0, a.map_state == IsViewable};
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        // Xlib hands 32-bit properties back as longs: width, height, then the pixels.
        if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_ICON", False), 0, 2, False, AnyPropertyType, &type,
                               &format, &items, &after, &data) == Success &&
            data && format == 32 && items == 2) {
            // Only two items were asked for, so the pixels stay on the server: a 64 x 64 icon
            // gives v[0] = 64 and v[1] = 64.
            const long* v = reinterpret_cast<const long*>(data);
            look.icon_width = int(v[0]), look.icon_height = int(v[1]);
        }
        if (data) XFree(data);
    }
    XCloseDisplay(dpy);
    return found;
}
