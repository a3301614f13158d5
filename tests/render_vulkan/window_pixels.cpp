/*
 * Looks a window up by title once, at construction, then copies its pixels into a client-side
 * image that at() reads until the next grab().
 */
#include "window_pixels.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <string>

struct WindowPixels::Impl {
    Display* dpy = nullptr;
    Window win = 0;
    XImage* img = nullptr;
    std::string title;

    // Depth-first search from w: the window itself is tested before its children, the title must
    // match exactly, and 0 means no match.
    Window find(Window w)
    {
        char* name = nullptr;
        if (XFetchName(dpy, w, &name) && name) {
            const bool hit = title == name;
            XFree(name);
            if (hit) return w;
        }
        Window root, parent, *kids = nullptr;
        unsigned n = 0;
        Window found = 0;
        if (XQueryTree(dpy, w, &root, &parent, &kids, &n)) {
            for (unsigned i = 0; i < n && !found; ++i) found = find(kids[i]);
            if (kids) XFree(kids);
        }
        return found;
    }
};

WindowPixels::WindowPixels(const char* title) : impl_(std::make_unique<Impl>())
{
    impl_->title = title;
    impl_->dpy = XOpenDisplay(nullptr);
    if (impl_->dpy) impl_->win = impl_->find(DefaultRootWindow(impl_->dpy));
}

WindowPixels::~WindowPixels()
{
    if (impl_->img) XDestroyImage(impl_->img);
    if (impl_->dpy) XCloseDisplay(impl_->dpy);
}

bool WindowPixels::ok() const { return impl_->win != 0; }

void WindowPixels::grab(int w, int h)
{
    if (impl_->img) XDestroyImage(impl_->img);
    impl_->img = nullptr;
    if (!impl_->win) return;
    XSync(impl_->dpy, False);
    // The w x h area must lie inside a viewable window, or the server answers BadMatch, which
    // Xlib's default handler turns into process exit.
    impl_->img = XGetImage(impl_->dpy, impl_->win, 0, 0, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
}

uint32_t WindowPixels::at(int x, int y) const
{
    // Masked pixels stay at or below 0xFFFFFF, so 0xDEADBEEF can't be mistaken for a colour.
    return impl_->img ? uint32_t(XGetPixel(impl_->img, x, y)) & 0xFFFFFFu : 0xDEADBEEFu;
}
