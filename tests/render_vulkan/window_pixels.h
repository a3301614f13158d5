#pragma once
// The pixels of a window on the X server, found by its title; kept apart from
// the tests because Xlib's macros clash with GoogleTest's names.
#include <cstdint>
#include <memory>

class WindowPixels {
public:
    explicit WindowPixels(const char* title);
    ~WindowPixels();
    WindowPixels(const WindowPixels&) = delete;
    WindowPixels& operator=(const WindowPixels&) = delete;
    // False when there is no X server or no window of that title.
    bool ok() const;
    // Reads the window's w x h pixels from the server.
    void grab(int w, int h);
    // 0xRRGGBB of a grabbed pixel.
    uint32_t at(int x, int y) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
