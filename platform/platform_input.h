#pragma once
// Gamepads, keyboard, mouse, haptics and input events. Callers see opaque
// handles and SDL3's numbering for buttons, axes, scancodes and event types, so
// nothing above this folder depends on the SDL version underneath.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

struct Window;
struct Gamepad;
struct Haptic;

// Starts the joystick, gamepad and event subsystems (idempotent).
bool input_init(std::string* error);

struct JoystickInfo {
    int32_t instance;
    bool is_gamepad;
    std::string guid;
};
std::vector<JoystickInfo> joysticks();

Gamepad* gamepad_open(int32_t instance);
void gamepad_close(Gamepad* pad);
bool gamepad_connected(Gamepad* pad);
std::string gamepad_guid(Gamepad* pad);
// Null when the device has no name.
const char* gamepad_name(Gamepad* pad);
// -1 when the gamepad has no joystick.
int32_t gamepad_instance(Gamepad* pad);
bool gamepad_button(Gamepad* pad, int button);
int gamepad_axis(Gamepad* pad, int axis);
bool gamepad_has_axis(Gamepad* pad, int axis);
bool gamepad_rumble(Gamepad* pad, uint16_t low, uint16_t high, uint32_t ms);
// -1 for names the gamepad layer does not know.
int gamepad_button_from_string(const char* name);
int gamepad_axis_from_string(const char* name);
// The gamepad layer's names for a button or axis ("a", "leftx"); null when it has none.
const char* gamepad_button_string(int button);
const char* gamepad_axis_string(int axis);
constexpr int kGamepadButtonCount = 26;

// 512 entries, one per scancode, non-zero while down (never null).
const uint8_t* keyboard_state();
int scancode_from_name(const char* name);
// Empty for an unnamed scancode.
const char* scancode_name(int scancode);
int32_t key_from_scancode(int scancode);
// Key codes by their layout names ("F7", "Return", "Keypad +"); 0 when unknown.
int32_t key_from_name(const char* name);
// The name of a key code, "" when it has none.
const char* key_name(int32_t key);
// The keyboard's modifier state (shift 0x0003, ctrl 0x00C0, alt 0x0300, ...).
uint16_t modifier_state();

// Button mask: bit (n - 1) for mouse button n.
uint32_t mouse_state(float* x, float* y);
uint32_t relative_mouse_state(float* dx, float* dy);
bool window_relative_mouse(Window* window, bool on);
uint32_t window_id(Window* window);
bool window_has_input_focus(Window* window);
// Typed text arrives as kTextInput events while text input is on.
void text_input_start(void);
void text_input_stop(void);
// The keyboard focus window, and neither hidden nor minimised.
bool window_is_focused(Window* window);
uint64_t ticks_ns();

// Force feedback on a gamepad's joystick.
Haptic* haptic_open(Gamepad* pad);
void haptic_close(Haptic* haptic);
uint32_t haptic_features(Haptic* haptic);
constexpr uint32_t kHapticConstant = 0x01;
constexpr uint32_t kHapticSpring = 0x80;
// Effect ids, -1 on failure.
int haptic_new_constant(Haptic* haptic, uint32_t length_ms, int16_t level);
int haptic_new_spring(Haptic* haptic, uint32_t length_ms, uint16_t coefficient);
bool haptic_update_constant(Haptic* haptic, int effect, uint32_t length_ms, int16_t level);
bool haptic_update_spring(Haptic* haptic, int effect, uint32_t length_ms, uint16_t coefficient);
bool haptic_run(Haptic* haptic, int effect);
bool haptic_stop(Haptic* haptic, int effect);
bool haptic_stop_all(Haptic* haptic);

// Input events, in SDL3's type numbers.
namespace event_type {
constexpr uint32_t kWindowHidden = 0x203;
constexpr uint32_t kWindowMinimized = 0x209;
constexpr uint32_t kWindowFocusLost = 0x20F;
constexpr uint32_t kKeyDown = 0x300;
constexpr uint32_t kKeyUp = 0x301;
constexpr uint32_t kTextInput = 0x303;  // while text input is on: typed text, UTF-8
constexpr uint32_t kMouseMotion = 0x400;
constexpr uint32_t kMouseButtonDown = 0x401;
constexpr uint32_t kMouseButtonUp = 0x402;
constexpr uint32_t kMouseWheel = 0x403;
constexpr uint32_t kMouseRemoved = 0x405;
constexpr uint32_t kGamepadButtonDown = 0x651;
constexpr uint32_t kGamepadButtonUp = 0x652;
constexpr uint32_t kGamepadAdded = 0x653;
constexpr uint32_t kGamepadRemoved = 0x654;
}  // namespace event_type

// Key scancodes and gamepad buttons as events carry them (USB usage ids; SDL3 gamepad order).
namespace scancode {
constexpr int kE = 8, kL = 15, kS = 22, k1 = 30, k0 = 39, kReturn = 40, kEscape = 41, kBackspace = 42, kTab = 43,
              kSpace = 44, kMinus = 45, kEquals = 46, kDelete = 76, kRight = 79, kLeft = 80, kDown = 81, kUp = 82;
}
namespace pad_button {
constexpr int kSouth = 0, kEast = 1, kWest = 2, kNorth = 3, kBack = 4, kLeftStick = 7, kL1 = 9, kR1 = 10, kUp = 11,
              kDown = 12, kLeft = 13, kRight = 14;
}

struct InputEvent {
    uint32_t type;
    uint64_t timestamp_ns;
    uint32_t window_id;
    int32_t which;  // joystick instance, or mouse id (0xFFFFFFFF touch)
    int scancode;
    int32_t key;     // key code in the current layout
    uint16_t mods;   // modifier state of a key event
    bool repeat;
    int button;
    float x, y, dx, dy;
    bool wheel_flipped;
    char text[32];
};

// Takes the queued keyboard, mouse, gamepad and focus events; everything else
// (quit, window close) stays queued for the session's own event loop.
void pump_input_events(const std::function<void(const InputEvent&)>& handle);
// Brings the keyboard and gamepad state up to date and leaves every event queued.
void update_input_state();

bool push_key_event(Window* window, int scancode, bool down, uint16_t modifiers);
bool push_gamepad_button_event(int32_t instance, int button, bool down);
bool push_mouse_motion_event(Window* window, float x, float y);
bool push_mouse_button_event(Window* window, int button, bool down, float x, float y);
bool push_mouse_wheel_event(Window* window, float amount, float x, float y);

// A software gamepad for automation and tests; the instance, or -1.
int32_t virtual_gamepad_attach(const char* name);
bool virtual_gamepad_detach(int32_t instance);
bool virtual_gamepad_set_button(int32_t instance, int button, bool down);
bool virtual_gamepad_set_axis(int32_t instance, int axis, int16_t value);
// The motor levels last sent to a software gamepad (0/0 before any); false when unknown.
bool virtual_gamepad_rumble(int32_t instance, uint16_t* low, uint16_t* high);

}  // namespace platform
