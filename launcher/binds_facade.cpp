// The one door through which the launcher window reads and changes bindings:
// it remembers the binding file paths the game handed over, loads the
// console's stores and refreshes the labels the controller pages draw.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "launcher/bindings.h"
#include "launcher/sibling_binds.h"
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

// The stores of the other consoles, each reached only for the console that owns it.
enum class Store { Psx, Shared, N64, Nes, Genesis, GameBoy };

Store store_of(const LauncherModel* m)
{
    const char* id = m && m->profile && m->profile->platform_id ? m->profile->platform_id : "";
    if (psx(m)) return Store::Psx;
    if (std::strcmp(id, "n64") == 0) return Store::N64;
    if (std::strcmp(id, "nes") == 0) return Store::Nes;
    if (std::strcmp(id, "genesis") == 0) return Store::Genesis;
    if (std::strcmp(id, "gb") == 0 || std::strcmp(id, "gbc") == 0) return Store::GameBoy;
    return Store::Shared;
}

bool snes(const LauncherModel* m)
{
    return m && m->profile && m->profile->platform_id && std::strcmp(m->profile->platform_id, "snes") == 0;
}

// A file the console's runtime keeps beside the keybinds file.
const char* sibling(const char* name)
{
    static char path[1024];
    tui_pad_binds_sibling_path(s_keybinds_path ? s_keybinds_path : "", name, path, sizeof path);
    return path;
}

void refresh_sibling_player(LauncherModel* m, int player)
{
    const int p = player - 1;
    for (int r = 0; r < 24; ++r) {
        int code = 0;
        switch (store_of(m)) {
        case Store::Shared:
            code = p < 2 && r < 16 ? tolvikui_keybinds_get_button(player, r) : 0;
            break;
        case Store::Nes:
            code = r < 8 ? tui_nes_binds_get(keybinds(), p, r) : 0;
            break;
        case Store::Genesis:
            code = r < 12 ? tui_genesis_binds_get_key(sibling("settings.ini"), p, r) : 0;
            break;
        case Store::GameBoy:
            code = p == 0 && r < 8 ? tui_gb_binds_get(sibling("runtime_prefs.ini"), r) : 0;
            break;
        case Store::N64: {
            int kind = 0;
            int32_t c = -1;
            if (p == 0 && r < 18) tui_n64_binds_get(sibling("input.cfg"), 0, r, 0, &kind, &c);
            code = kind == 1 ? int(c) : 0;
            break;
        }
        case Store::Psx:
            return;
        }
        launcher_binds_scancode_label(code, m->key_texts[p][r], 32);
    }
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
    } else if (m && m->profile) {
        switch (store_of(m)) {
        case Store::N64:
            tui_n64_binds_init(sibling("input.cfg"));
            tui_n64_pad_binds_init(sibling("input.ini"));
            break;
        case Store::Nes:
            tui_nes_binds_init(keybinds());
            break;
        case Store::Genesis:
            tui_genesis_binds_init(sibling("settings.ini"));
            break;
        case Store::GameBoy:
            tui_gb_binds_init(sibling("runtime_prefs.ini"));
            break;
        default:
            tolvikui_keybinds_init(keybinds());
        }
        if (snes(m)) launcher_binds_hydrate_snes_pad_names(m, nullptr, 0);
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
    else refresh_sibling_player(m, player);
}

void launcher_binds_set_button(LauncherModel* m, int player, int row, int code)
{
    launcher_binds_set_button_slot(m, player, row, 0, code);
}

void launcher_binds_set_button_slot(LauncherModel* m, int player, int row, int slot, int code)
{
    if (!valid_player(m, player) || row < 0 || row >= 24) return;
    if (!psx(m)) {
        const int key = std::max(code, 0), p = player - 1;
        switch (store_of(m)) {
        case Store::Shared:
            tolvikui_keybinds_set_button(player, row, key);
            tolvikui_keybinds_save();
            break;
        case Store::Nes:
            tui_nes_binds_set(keybinds(), p, row, key);
            break;
        case Store::Genesis:
            tui_genesis_binds_set_key(sibling("settings.ini"), p, row, key);
            break;
        case Store::GameBoy:
            tui_gb_binds_set_slot(sibling("runtime_prefs.ini"), row, slot == 1 ? 1 : 0, key);
            break;
        case Store::N64:
            tui_n64_binds_set(sibling("input.cfg"), 0, row, slot == 1 ? 1 : 0, key ? 1 : 0, key ? key : -1);
            break;
        case Store::Psx:
            break;
        }
        refresh_sibling_player(m, player);
        return;
    }
    tui_psx_binds_set_slot(keybinds(), player - 1, row, slot == 1 ? 1 : 0, uint32_t(std::max(code, 0)));
    refresh_psx_player(m, player);
}

void launcher_binds_set_pad_button(LauncherModel* m, int player, int row, int kind, int index, int direction)
{
    if (snes(m)) {
        launcher_binds_set_snes_pad_input(m, player, row, kind, index, direction);
        return;
    }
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
    if (!psx(m) && valid_player(m, player)) {
        if (store_of(m) == Store::Shared) {
            tolvikui_keybinds_reset_player(player);
            tolvikui_keybinds_save();
        } else if (store_of(m) == Store::Nes) {
            tui_nes_binds_reset(keybinds(), player - 1);
        } else if (store_of(m) == Store::Genesis) {
            tui_genesis_binds_reset(sibling("settings.ini"), player - 1);
        } else if (store_of(m) == Store::GameBoy) {
            tui_gb_binds_reset(sibling("runtime_prefs.ini"));
        } else if (store_of(m) == Store::N64) {
            tui_n64_binds_reset_device(sibling("input.cfg"), 0);
        }
        if (snes(m)) launcher_binds_reset_snes_pad(m, player);
        refresh_sibling_player(m, player);
        return;
    }
    if (!psx(m) || !valid_player(m, player)) return;
    const int p = player - 1;
    if (m->settings.gamepad_id[p][0]) tui_psx_pad_binds_reset(pad_path(), m->settings.gamepad_id[p]);
    else tui_psx_binds_reset(keybinds(), p);
    refresh_psx_player(m, player);
}
