#pragma once
// Sends WM_DELETE_WINDOW, what a window manager sends when the user clicks the
// close button, to the top-level window titled title on $DISPLAY; waits up to
// ten seconds for it to appear. False when there was no such window.
bool send_window_close(const char* title);
