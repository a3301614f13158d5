#pragma once
#include <string>
// Sends WM_DELETE_WINDOW, what a window manager sends when the user clicks the
// close button, to the top-level window titled title on $DISPLAY; waits up to
// ten seconds for it to appear. False when there was no such window.
bool send_window_close(const char* title);

// Sends a key press and release (X keysym name, X modifier state) to the
// top-level window whose title begins with title_prefix, as the X server
// delivers typed keys. False when there was no such window.
bool send_window_key(const char* title_prefix, const char* keysym, unsigned state = 0);
// Only the press (down) or only the release of a key, for keys read as held.
bool send_window_key_edge(const char* title_prefix, const char* keysym, bool down);
// The title of the top-level window whose title begins with title_prefix, "" when none.
std::string window_title(const char* title_prefix);

// What a top-level window shows of itself: its size, and the size of the first
// image of its _NET_WM_ICON property (0 x 0 when it has none).
struct WindowLook {
    int width = 0, height = 0, icon_width = 0, icon_height = 0;
    bool viewable = false;  // mapped and shown, not a hidden window
};
// False when no top-level window's title begins with title_prefix.
bool window_look(const char* title_prefix, WindowLook& look);
