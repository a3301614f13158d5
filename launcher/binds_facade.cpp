// The one door through which the launcher window reads and changes bindings:
// it remembers the binding file paths the game handed over, loads the
// console's stores and refreshes the labels the controller pages draw.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "launcher/bindings.h"
#include "platform/platform_input.h"

namespace {

const char* s_config_path = nullptr;
const char* s_keybinds_path = nullptr;
char s_psx_pad_path[1024];

bool psx(const LauncherModel* m) { return m && m->profile && m->profile->is_psx(); }

const char* keybinds() { return s_keybinds_path && *s_keybinds_path ? s_keybinds_path : "keybinds.ini"; }

const char* pad_path()
{
    tui_pad_binds_sibling_path(s_keybinds_path ? s_keybinds_path : "", "input.ini", s_psx_pad_path, sizeof s_psx_pad_path);
    return s_psx_pad_path;
}

bool valid_player(const LauncherModel* m, int player)
{
    return m && m->profile && player >= 1 && player <= (psx(m) ? 8 : 2);
}

void refresh_psx_player(LauncherModel* m, int player)
{
    const int p = player - 1;
    for (int r = 0; r < 24; ++r) {
        launcher_binds_scancode_label(int(tui_psx_binds_get_slot(keybinds(), p, r, 0)), m->key_texts[p][r], 32);
        launcher_binds_scancode_label(int(tui_psx_binds_get_slot(keybinds(), p, r, 1)), m->alt_key_texts[p][r], 32);
        tui_psx_pad_binds_label(pad_path(), m->settings.gamepad_id[p], r, m->pad_texts[p][r], 32);
    }
}

}  // namespace

const char* launcher_binds_config_path() { return s_config_path && *s_config_path ? s_config_path : "config.ini"; }
const char* launcher_binds_keybinds_path() { return keybinds(); }
const char* launcher_binds_psx_pad_path() { return pad_path(); }

void launcher_binds_scancode_label(int code, char* out, size_t size)
{
    if (code >= 513 && code <= 517) {
        std::snprintf(out, size, "Mouse%d", code - 512);
        return;
    }
    const char* n = code > 0 ? platform::scancode_name(code) : nullptr;
    copy_str(out, std::min<size_t>(size, 32), n && *n ? n : "(unbound)");
}

void launcher_binds_load(LauncherModel* m, const char* config_path, const char* keybinds_path)
{
    s_config_path = config_path;
    s_keybinds_path = keybinds_path;
    if (psx(m)) {
        tui_psx_binds_init(keybinds());
        tui_psx_pad_binds_init(pad_path());
        launcher_binds_hydrate_psx_pad_names(m);
    }
    launcher_binds_refresh(m);
    reload_hotkey_display(m);
}

void launcher_binds_refresh(LauncherModel* m)
{
    for (int p = 1; p <= 8; ++p) launcher_binds_refresh_player(m, p);
}

void launcher_binds_refresh_player(LauncherModel* m, int player)
{
    if (!valid_player(m, player)) return;
    if (psx(m)) refresh_psx_player(m, player);
}

void launcher_binds_set_button(LauncherModel* m, int player, int row, int code)
{
    launcher_binds_set_button_slot(m, player, row, 0, code);
}

void launcher_binds_set_button_slot(LauncherModel* m, int player, int row, int slot, int code)
{
    if (!psx(m) || !valid_player(m, player) || row < 0 || row >= 24) return;
    tui_psx_binds_set_slot(keybinds(), player - 1, row, slot == 1 ? 1 : 0, uint32_t(std::max(code, 0)));
    refresh_psx_player(m, player);
}

void launcher_binds_set_pad_button(LauncherModel* m, int player, int row, int kind, int index, int direction)
{
    if (!psx(m) || !valid_player(m, player) || row < 0 || row >= 24) return;
    const int p = player - 1;
    const char* id = m->settings.gamepad_id[p];
    if (!id[0]) return;
    tui_psx_pad_binds_set(pad_path(), id, row, kind, index, direction);
    tui_psx_pad_binds_remember(pad_path(), id, m->gamepad_name[p], -1);
    tui_psx_pad_binds_label(pad_path(), id, row, m->pad_texts[p][row], 32);
}

void launcher_binds_reset_player(LauncherModel* m, int player)
{
    if (!psx(m) || !valid_player(m, player)) return;
    const int p = player - 1;
    if (m->settings.gamepad_id[p][0]) tui_psx_pad_binds_reset(pad_path(), m->settings.gamepad_id[p]);
    else tui_psx_binds_reset(keybinds(), p);
    refresh_psx_player(m, player);
}
