#pragma once
// A private X server for window tests: starts Xvfb on a free display and points
// DISPLAY at it, or falls back to SDL's off-screen driver when Xvfb is missing.
#include <sys/types.h>

#include <string>

class TestDisplay {
public:
    // screen: Xvfb's screen geometry ("WxHxDEPTH"), large enough for the windows of the test.
    // fbdir: a folder where Xvfb keeps its screen as an XWD file ("Xvfb_screen0"), on a
    // black root, so a test can look at what a window shows.
    explicit TestDisplay(const char* screen = "1024x768x24", const char* fbdir = nullptr);
    ~TestDisplay();
    TestDisplay(const TestDisplay&) = delete;
    TestDisplay& operator=(const TestDisplay&) = delete;

    bool real_x_server() const { return pid_ > 0; }
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};
