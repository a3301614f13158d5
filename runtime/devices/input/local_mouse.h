/*
 * Declares the contract between a mod, the mouse policy and the host. A mod registers its
 * callbacks first, since the two capture setters fail without a policy; the host then supplies the
 * window, events and pad state. Event times and the policy clock share one nanosecond scale, on
 * which the policy judges freshness and order.
 */
#pragma once
// A mod's use of the host mouse beside the pad (typically camera look on the
// right stick): when the mouse is captured, which events count, and what the
// mod's callbacks receive.
#include <cstdint>

namespace platform {
struct Window;
struct InputEvent;
}  // namespace platform

extern "C" {

struct PSXModMouseEvent {
    uint32_t size;  // 32
    // Kinds 0 and 4 carry time 0, so do not use it as a timestamp. Only kinds 2 and 5 fill x and
    // y.
    uint32_t kind;  // 0 release, 1 capture began, 2 motion, 3 hold began, 4 hold ended, 5 wheel
    uint64_t time;
    double x, y;
};

struct PSXModMouseSample {
    uint32_t size;  // 16
    // 1 replaces the right stick with x and y, each 0 to 255 with 0x80 as centre; 0 leaves the
    // stick alone. Other values release the capture.
    uint32_t active;
    uint32_t x, y;
};

// All three callbacks are required and are kept by pointer, so they must stay callable until the
// policy is cleared. The gate is asked only while the host conditions hold, and nonzero lets the
// mouse act.
struct PSXModMousePolicy {
    uint32_t struct_size;  // 32
    uint32_t hold_mode;    // 0 none, 1 right button, 2 Left Alt
    int (*gate)(uint32_t pad_buttons);
    void (*event)(const PSXModMouseEvent* event);
    void (*sample)(uint64_t time, PSXModMouseSample* sample);
};

int psx_mod_set_local_mouse_policy(const PSXModMousePolicy* policy);
int psx_mod_set_local_mouse_persistent_capture(uint32_t on);
int psx_mod_set_local_mouse_capture_across_transitions(uint32_t on);
}

namespace psx {

using MouseControl = uint32_t;  // 0 none, 1..5 mouse buttons, 6 Escape, 7 Left Alt
constexpr MouseControl kMouseLeft = 1, kMouseRight = 3, kControlEscape = 6, kControlLeftAlt = 7;

struct LocalMouseHost {
    uint16_t buttons = 0xFFFF;
    uint8_t live = 0, focused = 0, local = 0, analog = 0, stick_moved = 0, start_held = 0, conflict = 0;
};

class LocalMousePolicy {
public:
    void* user = nullptr;
    bool (*capture)(void* user, bool on) = nullptr;
    void (*suppress)(void* user, MouseControl control) = nullptr;
    void (*notice)(void* user, const char* text) = nullptr;

    bool install(const PSXModMousePolicy* registration);
    // The event pointer doubles as the installed flag, which works because install() refuses a
    // null one.
    bool installed() const { return policy_.event != nullptr; }
    void reset() { release(); }
    void clear();
    bool persistent_capture(bool on);
    bool capture_across_transitions(bool on);
    void update(uint64_t now, const LocalMouseHost& view);
    bool control(uint64_t t, uint64_t now, MouseControl c, bool down, bool repeat);
    void sync_left(uint64_t now, bool left_held);
    void motion(uint64_t t, uint64_t now, double dx, double dy);
    bool wheel(uint64_t t, uint64_t now, double x, double y);
    void sample(uint64_t now, uint8_t* right_x, uint8_t* right_y);
    bool valid_time(uint64_t t, uint64_t now);
    void suspend();
    void dispatch(uint32_t kind, uint64_t time, double x, double y);
    MouseControl hold_control() const;
    bool allowed() const;
    bool capture_allowed() const { return allowed(); }
    bool captured() const { return captured_; }
    LocalMouseHost& host() { return host_; }

    static constexpr uint64_t kFreshNs = 250000000ull;

private:
    bool base() const;
    bool keepable() const;
    bool fresh(uint64_t t, uint64_t now) const;
    void release();

    PSXModMousePolicy policy_{};
    LocalMouseHost host_{};
    uint64_t last_update_ = 0, last_event_ = 0, earliest_ = 0;
    // hold_down_ follows the physical control, hold_latched_ bars a new hold, and hold_active_
    // means a kind 3 was sent and not yet ended. press_consumed_ remembers that the left press was
    // taken, so its release is taken as well.
    bool updated_ = false, has_last_event_ = false, captured_ = false, hold_down_ = false, hold_latched_ = false,
         left_down_ = false, press_consumed_ = false, hold_active_ = false, conflict_noticed_ = false,
         capture_fail_noticed_ = false, persistent_ = false, across_ = false, suspended_ = false;
};

}  // namespace psx

bool psx_local_mouse_installed(void);
void psx_local_mouse_reset(void);
void psx_local_mouse_clear(void);
bool psx_local_mouse_begin(platform::Window* window, bool live);
bool psx_local_mouse_event(const platform::InputEvent& event);
void psx_local_mouse_pad(bool local, bool analog, uint16_t buttons, uint8_t* right_x, uint8_t* right_y);
namespace input {
// On-screen notices of the mouse policy (the host's message line).
void set_notice_sink(void (*notice)(const char* text, int ms));
}
