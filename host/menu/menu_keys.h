#pragma once
// How the menus ask whether a key event is one of the host's hotkeys. The host
// keymap installs its matcher here; until it does, the built-in chords below
// answer (F1 and F10 / Ctrl+L menu, F7 save-state menu, F8 rewind, F5 / Shift+F5
// quick slot, F11 fullscreen, keypad + and - volume).
#include <cstddef>
#include <cstdint>

namespace platform {
struct InputEvent;
}

namespace host_action {
constexpr int FULLSCREEN = 0, VOLUME_UP = 2, VOLUME_DOWN = 3, REWIND = 5, SAVE_STATE_MENU = 6, OPEN_LAUNCHER = 10,
              RUNTIME_MENU = 13, QUICK_SAVE = 16, QUICK_LOAD = 17, COUNT = 18;
}

struct MenuHotkeys {
    int (*match_event)(int action, int32_t key, int scancode, uint16_t modifiers);
    // The text of the action's first binding ("" when none).
    const char* (*label)(int action, char* buffer, size_t size);
};
extern MenuHotkeys g_menu_hotkeys;

int menu_hotkey_matches(int action, const platform::InputEvent& event);
const char* menu_hotkey_label(int action, char* buffer, size_t size);
int menu_default_hotkey_match(int action, int32_t key, int scancode, uint16_t modifiers);
