#include "host/menu/menu_keys.h"

#include <cstdio>

#include "platform/platform_input.h"

namespace {

constexpr uint16_t kShift = 0x0003, kCtrl = 0x00C0, kAlt = 0x0300;

uint16_t normalise(uint16_t m)
{
    return uint16_t((m & kShift ? kShift : 0) | (m & kCtrl ? kCtrl : 0) | (m & kAlt ? kAlt : 0));
}

struct Chord {
    int action;
    int scancode;
    uint16_t modifiers;
    const char* label;
};

// Scancodes: F1 58, F5 62, F7 64, F8 65, F10 67, F11 68, L 15, keypad - 86, keypad + 87.
constexpr Chord kDefaults[] = {
    {host_action::RUNTIME_MENU, 58, 0, "F1"},       {host_action::OPEN_LAUNCHER, 15, kCtrl, "Ctrl+L"},
    {host_action::OPEN_LAUNCHER, 67, 0, "F10"},     {host_action::SAVE_STATE_MENU, 64, 0, "F7"},
    {host_action::REWIND, 65, 0, "F8"},             {host_action::QUICK_SAVE, 62, 0, "F5"},
    {host_action::QUICK_LOAD, 62, kShift, "Shift+F5"}, {host_action::FULLSCREEN, 68, 0, "F11"},
    {host_action::VOLUME_UP, 87, 0, "Keypad +"},    {host_action::VOLUME_DOWN, 86, 0, "Keypad -"},
};

const char* default_label(int action, char* buffer, size_t size)
{
    if (!buffer || !size) return "";
    buffer[0] = 0;
    for (const Chord& c : kDefaults)
        if (c.action == action) {
            std::snprintf(buffer, size, "%s", c.label);
            break;
        }
    return buffer;
}

}  // namespace

int menu_default_hotkey_match(int action, int32_t, int scancode, uint16_t modifiers)
{
    for (const Chord& c : kDefaults)
        if (c.action == action && c.scancode == scancode && normalise(modifiers) == c.modifiers) return 1;
    return 0;
}

MenuHotkeys g_menu_hotkeys = {menu_default_hotkey_match, default_label};

int menu_hotkey_matches(int action, const platform::InputEvent& e)
{
    return g_menu_hotkeys.match_event && g_menu_hotkeys.match_event(action, e.key, e.scancode, e.modifiers) ? 1 : 0;
}

const char* menu_hotkey_label(int action, char* buffer, size_t size)
{
    if (g_menu_hotkeys.label) return g_menu_hotkeys.label(action, buffer, size);
    return default_label(action, buffer, size);
}
