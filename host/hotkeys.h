#pragma once
// The host's keyboard hotkeys: eighteen named actions, each bound to up to
// four key chords read from the "KeyMap" section of "config.ini", with
// built-in defaults; the gamepad shortcut codes of the player settings; and
// the small actions several hotkeys share.
#include <cstddef>
#include <cstdint>

// Actions in their table order; the numbers are the keymap's own.
enum HostAction : int32_t {
    HOST_ACTION_FULLSCREEN = 0,
    HOST_ACTION_TURBO = 1,
    HOST_ACTION_VOLUME_UP = 2,
    HOST_ACTION_VOLUME_DOWN = 3,
    HOST_ACTION_DISPLAY_PERF = 4,
    HOST_ACTION_REWIND = 5,
    HOST_ACTION_SAVE_STATE_MENU = 6,
    HOST_ACTION_SCANLINES = 7,
    HOST_ACTION_TURBO_TOGGLE = 8,
    HOST_ACTION_CAPTURE_MARK = 9,
    HOST_ACTION_OPEN_LAUNCHER = 10,
    HOST_ACTION_MOUSE_CAPTURE = 11,
    HOST_ACTION_REPLAY_RECORD = 12,
    HOST_ACTION_RUNTIME_MENU = 13,
    HOST_ACTION_SWAP_CONTROLLER_PORTS = 14,
    HOST_ACTION_ANALOG_MODE = 15,
    HOST_ACTION_QUICK_SAVE = 16,
    HOST_ACTION_QUICK_LOAD = 17,
    HOST_ACTION_COUNT = 18,
};

// Key modifier groups (both sides of each).
namespace keymod {
constexpr int32_t SHIFT = 0x0003;
constexpr int32_t CTRL = 0x00C0;
constexpr int32_t ALT = 0x0300;
}  // namespace keymod

// Gamepad shortcut kinds (bit numbers of the mods' direct-use permission).
enum HotkeyShortcutKind : int32_t {
    SHORTCUT_REWIND = 0,
    SHORTCUT_SAVE_STATE_MENU = 1,
    SHORTCUT_FAST_FORWARD = 2,
    SHORTCUT_FAST_FORWARD_TOGGLE = 3,
};

// The gamepad shortcut codes (0 none; see hotkey_shortcut_down).
extern int32_t g_hotkey_pad_rewind;
extern int32_t g_hotkey_pad_save_state_menu;
extern int32_t g_hotkey_pad_fast_forward;
extern int32_t g_hotkey_pad_fast_forward_toggle;

extern "C" {
void host_keymap_load(const char* path);
int host_keymap_match_event(int32_t action, int32_t key, int32_t scancode, int32_t modifiers);
int host_keymap_match(int32_t action, int32_t key, int32_t modifiers);
int host_keymap_down(int32_t action, const uint8_t* key_state, int32_t modifiers);
const char* host_keymap_label(int32_t action, char* buffer, size_t size);
int hotkey_shortcut_down(int32_t kind, int32_t value);

void toggle_live_pad_mode(void);
void controller_port_swap_toggle(void);
void fast_forward_toggle_flip(void);
void fps_telemetry_toggle(void);
}

// Modifiers folded to the three groups; other bits dropped.
int32_t host_keymap_normalize_mods(int32_t modifiers);

// What the gamepad shortcuts read; the platform's gamepad by default.
struct HotkeyPadView {
    bool (*present)(void);
    bool (*button)(int button);
    int (*axis)(int axis);
};
void hotkey_set_pad_view(const HotkeyPadView* view);  // null: the player's gamepad

namespace LumivaneV4 {
struct SessionConfig;
}
// Takes the session's pad shortcut codes, fast-forward mode and full-screen choice.
void hotkeys_session_start(const LumivaneV4::SessionConfig& config);

// The FPS readout switch (PSX_FPS_TELEMETRY until first toggled).
bool fps_telemetry_enabled(void);
