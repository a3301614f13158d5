/*
 * Answers hotkey questions through replaceable function pointers, with fallbacks for null ones: a
 * match gives 0 and a label the empty string, even without a buffer.
 */
#include "host/menu/menu_keys.h"

#include "platform/platform_input.h"

MenuHotkeys g_menu_hotkeys = {nullptr, nullptr, nullptr};

int menu_hotkey_matches(int action, const platform::InputEvent& e)
{
    return g_menu_hotkeys.match_event && g_menu_hotkeys.match_event(action, e.key, e.scancode, e.mods) ? 1 : 0;
}

const char* menu_hotkey_label(int action, char* buffer, size_t size)
{
    if (g_menu_hotkeys.label) return g_menu_hotkeys.label(action, buffer, size);
    if (buffer && size) buffer[0] = 0;
    return buffer ? buffer : "";
}
