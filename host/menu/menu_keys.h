#pragma once
// How the menus ask whether a key event is one of the host's hotkeys: the host
// keymap installs its matcher and labels here; until it does, no key matches.
#include <cstddef>
#include <cstdint>

#include "host/hotkeys.h"

namespace platform {
struct InputEvent;
}

struct MenuHotkeys {
    int (*match_event)(int32_t action, int32_t key, int32_t scancode, int32_t modifiers);
    // The text of the action's first binding ("" when none).
    const char* (*label)(int32_t action, char* buffer, size_t size);
    // Reads the hotkey file again (null path: the defaults).
    void (*load)(const char* path);
};
extern MenuHotkeys g_menu_hotkeys;

int menu_hotkey_matches(int action, const platform::InputEvent& event);
const char* menu_hotkey_label(int action, char* buffer, size_t size);
