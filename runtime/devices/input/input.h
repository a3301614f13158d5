#pragma once
// The host side of controller port 1: the player's device (keyboard, gamepad,
// mouse or GunCon), the gamepad maps of "input.ini", stick conversion, JogCon
// force feedback and the per-frame sampling into the serial port.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/platform_input.h"
#include "runtime/devices/input/pad_view.h"

namespace platform {
struct Window;
}

struct PsxJogconHaptic {
    platform::Haptic* device = nullptr;
    int32_t constant_effect = -1;
    int32_t spring_effect = -1;
};

struct PsxJogconFfb {
    uint16_t constant;  // signed level
    uint16_t spring;
};

struct PsxJogconFfbBackend {
    PsxJogconHaptic* context;
    void (*play)(PsxJogconHaptic* context, const PsxJogconFfb* command, uint32_t length_ms);
    void (*stop)(PsxJogconHaptic* context);
};

struct PlayerInput {
    int32_t kind = 0;  // 0 none, 1 keyboard, 2 gamepad, 3 mouse, 4 GunCon
    char guid[40] = {};
    int32_t pad_mode = 1;  // 1 analog, 2 digital, 3 negCon
    int32_t stick_deadzone = 3277;
    platform::Gamepad* gamepad = nullptr;
    int32_t instance_id = -1;
    int32_t preferred_instance_id = -1;
    uint8_t rumble_small = 0, rumble_large = 0, rumble_valid = 0, rumble_error_reported = 0;
    uint8_t is_wheel = 0;
    PsxJogconHaptic haptic;
    uint32_t ffb_last = 0;
    int32_t ffb_playing = 0;
    uint8_t haptic_tried = 0;
};

namespace input {
enum Kind : int32_t { KIND_NONE = 0, KIND_KEYBOARD = 1, KIND_GAMEPAD = 2, KIND_MOUSE = 3, KIND_GUNCON = 4 };
enum SourceKind : int32_t { SOURCE_BUTTON = 1, SOURCE_AXIS_POSITIVE = 2, SOURCE_AXIS_NEGATIVE = 3 };
constexpr int kMapRows = 24;
}  // namespace input

struct ControllerSource {
    int32_t kind;
    int32_t index;
    bool operator==(const ControllerSource&) const = default;
};

struct PsxButtonMap {
    uint16_t mask;
    const char* name;
    std::vector<ControllerSource> sources;
    uint16_t stick_dpad_mask;
};
using ControllerMap = PsxButtonMap[input::kMapRows];


extern PlayerInput g_players[1];
extern int32_t controller_deadzone;
extern int32_t controller_anti_deadzone;
extern uint8_t g_controller_mode_locked;
extern uint8_t g_controller_route_input;
extern uint8_t g_controller_ports_swapped;
extern uint32_t g_p1_claimed_buttons;
extern uint8_t g_jogcon_ffb;
extern uint8_t g_jogcon_ffb_invert;
extern double g_mouse_sensitivity;
extern uint8_t g_mouse_captured;
extern uint16_t g_replay_p1_buttons;
extern uint8_t g_replay_p1_sticks[4];
extern int32_t g_video_aspect_num, g_video_aspect_den;

// input.ini and its maps
std::vector<ControllerSource> parse_source_list(const std::string& text);
std::string trim_copy(const std::string& s);
void apply_sources_to_map(const char* row, const char* text);
const PsxButtonMap* controller_map_for(const PlayerInput* player);
// Folder of "input.ini" and "keybinds.ini" (the executable's).
void load_input_config(const char* exe_dir);
void load_host_keymap(const char* exe_dir, void (*host_keymap_load)(const char* path));

// Devices
void set_player_device(PlayerInput* player, const char* name, int32_t pad_mode);
void refresh_player_devices(void);
void close_player(PlayerInput* player);
int psx_controller_name_is_wheel(const char* name);
int live_pad_mode(int port);
int assert_sio_pad_profile(int port, int force_connected);
uint16_t controller_pad_buttons(const PsxButtonMap* map, platform::Gamepad* pad, bool sticks_separate,
                                int32_t deadzone, uint32_t claimed);
int controller_mapped_dpad_active(const PlayerInput* player, platform::Gamepad* pad, int32_t deadzone);
uint16_t pad_buttons_for(const PlayerInput* player, int keyboard_player, bool sticks_separate);
uint16_t pad_from_keyboard(int keyboard_player);
int dev_any_input_enabled(void);

// Sticks and force feedback
void psx_stick_to_dualshock(int x, int y, int deadzone, int anti_deadzone, uint8_t* out_x, uint8_t* out_y);
uint8_t psx_stick_axis_to_byte(int value, int deadzone, int anti_deadzone);
void pad_sticks_for(const PlayerInput* player, int keyboard_player, uint8_t out[4], bool twist);
void dev_any_controller_sticks(uint8_t sticks[4]);
extern "C" int psx_mod_read_local_pad_sticks(int port, uint8_t out[4]);
int psx_jogcon_haptic_open(PsxJogconHaptic* record, platform::Gamepad* pad);
void psx_jogcon_haptic_close(PsxJogconHaptic* record);
PsxJogconFfbBackend psx_jogcon_haptic_backend(PsxJogconHaptic* context);
// The command a JogCon's motor and strength bytes ask of the wheel; false for none.
bool jogcon_ffb_command(int command, int strength, bool invert, PsxJogconFfb* out);
void psx_jogcon_ffb_set_player_enabled(int on);
uint8_t psx_jogcon_ffb_player_enabled(void);
// Once per frame: the JogCon's force feedback on the player's wheel.
void jogcon_ffb_frame(void);

// Per-frame sampling
int capture_pad_slot_view(int port, PsxNetPad* out, int guard, int request_sticks);
void psx_pad_update_input(int port, const PsxNetPad* pad);
void psx_pad_apply_to_sio(int port, const PsxNetPad* pad);
void sample_pad_into_sio(int32_t override_word);
void sample_headless_pad_into_sio(int32_t override_word);
void apply_input_override_to_sio(int32_t word);
// Port 1's pad for an override word: player 1's mode (a mod policy may choose
// it), the d-pad mirrored on the left stick of an analog pad.
void override_pad_view(uint16_t word, PsxNetPad* out);
// 1 when player 1's own device holds Start (the keyboard only with the window focused).
int host_start_held(void);
// Drains the queued input events: hot-plug, and the local mouse glue.
void input_pump_events(void);

// Seams
namespace input {
void set_main_window(platform::Window* window);
platform::Window* main_window(void);
// Player 1 is owned by a replay while this answers 1 (no replays yet: null).
void set_replay_owner(int32_t (*owns_p1)(void));
int32_t replay_owns_p1(void);
// The tests' clock for the retry pacing, in milliseconds.
void set_ticks_ms(uint64_t (*ticks)(void));
// One frame of a captured PS1 mouse: host motion scaled by the sensitivity,
// with the fractions carried to the next frame; the counts sent.
struct MouseCounts {
    int32_t dx, dy;
};
MouseCounts mouse_frame(float dx, float dy, uint32_t buttons);
// A gamepad trigger axis (0..32767) as the pad's byte.
uint8_t trigger_byte(int value);
// The GunCon's answer for a pointer at (mx, my) in a w x h window; the display
// range x1..x2, y1..y2 falls back to the standard's default when empty.
struct GunShot {
    int32_t x, y;
};
GunShot guncon_position(float mx, float my, int w, int h, int aspect_num, int aspect_den, bool off, bool pal,
                        int x1, int x2, int y1, int y2);
}  // namespace input

// Synthetic events for the debug server
extern "C" int psx_debug_push_host_key(const char* name, int down, uint16_t modifiers);
extern "C" int psx_debug_push_host_button(const char* name, int down);
extern "C" int psx_debug_push_host_mouse(float wheel, float x, float y);
