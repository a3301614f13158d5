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

// Maps a console, a player and an editor row to the file holding that binding, and writes readable
// text into the model's label arrays. launcher_binds_load comes first: it stores the paths the
// file names are derived from, opens the store that store_of picks and fills the labels. After
// that the row setters check player and row, write to the store and redraw the labels from what it
// returns. Calls share the two path pointers, the static path buffers and s_loaded. The pointers
// are kept without copying the text, so the caller's strings must stay alive.
const char* s_config_path = nullptr;
const char* s_keybinds_path = nullptr;
// Rewritten by each pad_path() call. launcher_binds_psx_pad_path hands out a pointer into it, so
// the text behind that pointer follows the keybinds path.
char s_psx_pad_path[1024];

// Each console reaches only its own store.
enum class Store { Psx, Shared, N64, Nes, Genesis, GameBoy };

// The console of the last load: the light-gun switches arrive without a model.
Store s_loaded = Store::Shared;

bool psx(const LauncherModel* m) { return m && m->profile && m->profile->is_psx(); }
bool snes(const LauncherModel* m) { return launcher_model_platform_is(m, "snes"); }

// A console that matches no test, SNES and GBA included, falls to Shared, so a new platform uses
// the shared store until it gets a line here. gb and gbc share one store.
Store store_of(const LauncherModel* m)
{
    if (psx(m)) return Store::Psx;
    if (launcher_model_platform_is(m, "n64")) return Store::N64;
    if (launcher_model_platform_is(m, "nes")) return Store::Nes;
    if (launcher_model_platform_is(m, "genesis")) return Store::Genesis;
    if (launcher_model_platform_is(m, "gb") || launcher_model_platform_is(m, "gbc")) return Store::GameBoy;
    return Store::Shared;
}

// A null and an empty path both give the default name, which is relative to the working directory.
const char* keybinds() { return s_keybinds_path && *s_keybinds_path ? s_keybinds_path : "keybinds.ini"; }

const char* pad_path()
{
    // With no keybinds path the helper gets an empty string, not the default name from keybinds().
    tui_pad_binds_sibling_path(s_keybinds_path ? s_keybinds_path : "", "input.ini", s_psx_pad_path, sizeof s_psx_pad_path);
    return s_psx_pad_path;
}

// A file the console's runtime keeps beside the keybinds file.
const char* sibling(const char* name)
{
    // One buffer serves each name, so a second call overwrites the first result. Do not hold
    // n64_cfg(), genesis_file() or gb_file() across another of these calls.
    static char path[1024];
    tui_pad_binds_sibling_path(s_keybinds_path ? s_keybinds_path : "", name, path, sizeof path);
    return path;
}

const char* n64_cfg() { return sibling("input.cfg"); }
const char* n64_pads()
{
    // Has its own buffer, so this result survives a later call to sibling().
    static char path[1024];
    tui_n64_pad_binds_path(s_keybinds_path ? s_keybinds_path : "", path, sizeof path);
    return path;
}
const char* genesis_file() { return sibling("settings.ini"); }
const char* gb_file() { return sibling("runtime_prefs.ini"); }

// Highest player number that valid_player accepts. refresh_all asks for players 1 to 8 and pad_id
// knows no more, so a limit above 8 would need changes there too.
int player_limit(const LauncherModel* m)
{
    switch (store_of(m)) {
    case Store::Psx:
    case Store::N64:
    case Store::Nes:
        return 8;
    case Store::GameBoy:
        return 1;
    default:
        return 2;
    }
}

// Rows of the console's binding editor.
int row_count(const LauncherModel* m)
{
    // The Shared counts 10 and 12 are the table lengths in shared_button; raising one alone would
    // make it read past the table. refresh_psx_player and launcher_binds_set_field repeat 24 and
    // 18 as literals.
    switch (store_of(m)) {
    case Store::Psx:
        return 24;
    case Store::N64:
        return 18;
    case Store::Nes:
    case Store::GameBoy:
        return 8;
    case Store::Genesis:
        return 12;
    case Store::Shared:
        return launcher_model_platform_is(m, "gba") ? 10 : 12;
    }
    return 0;
}

// The shared store numbers its buttons its own way.
int shared_button(const LauncherModel* m, int row)
{
    // The row is not checked here, so callers must pass one below row_count. Row 6 gives button 4
    // on the GBA but button 2 elsewhere, because the GBA table skips 2 and 3.
    static const int kGba[10] = {8, 9, 10, 11, 0, 1, 4, 5, 6, 7};
    static const int kOther[12] = {8, 9, 10, 11, 0, 1, 2, 3, 4, 5, 6, 7};
    return launcher_model_platform_is(m, "gba") ? kGba[row] : kOther[row];
}

// Players count from 1 and become player - 1 for the arrays. Success also proves that the model
// and its profile are not null, which the code behind this test relies on.
bool valid_player(const LauncherModel* m, int player) { return m && m->profile && player >= 1 && player <= player_limit(m); }
bool valid_row(const LauncherModel* m, int row) { return row >= 0 && row < row_count(m); }

// The NES files stay untouched while the game keeps those choices in its settings.
bool nes_files(const LauncherModel* m) { return store_of(m) == Store::Nes && !m->settings_bindings; }

const char* pad_id(const LauncherModel* m, int player)
{
    // An empty id stands for no pad. Stores that file bindings by pad id are not written in that
    // case.
    return player >= 1 && player <= 8 ? m->settings.gamepad_id[player - 1] : "";
}

void refresh_psx_player(LauncherModel* m, int player)
{
    // Key slots belong to the player, but pad labels belong to the gamepad id, so two players with
    // the same id show the same pad labels.
    const int p = player - 1;
    for (int r = 0; r < 24; ++r) {
        launcher_binds_scancode_label(int(tui_psx_binds_get_slot(keybinds(), p, r, 0)), m->key_texts[p][r], 32);
        launcher_binds_scancode_label(int(tui_psx_binds_get_slot(keybinds(), p, r, 1)), m->alt_key_texts[p][r], 32);
        tui_psx_pad_binds_label(pad_path(), m->settings.gamepad_id[p], r, m->pad_texts[p][r], 32);
    }
}

void refresh_other_player(LauncherModel* m, int player)
{
    const int p = player - 1;
    for (int r = 0; r < row_count(m); ++r) {
        char* key = m->key_texts[p][r];
        switch (store_of(m)) {
        case Store::Shared:
            // This store takes the player counted from 1, while the other stores here that take a
            // player get p, counted from 0.
            launcher_binds_scancode_label(tolvikui_keybinds_get_button(player, shared_button(m, r)), key, 32);
            break;
        case Store::Nes:
            // When the settings hold the bindings, the label is left as it was instead of being
            // overwritten from the file.
            if (nes_files(m)) launcher_binds_scancode_label(tui_nes_binds_get(keybinds(), p, r), key, 32);
            break;
        case Store::Genesis: {
            launcher_binds_scancode_label(tui_genesis_binds_get_key(genesis_file(), p, r), key, 32);
            int kind = 0, index = 0, direction = 0;
            tui_genesis_binds_get_pad(genesis_file(), p, r, &kind, &index, &direction);
            launcher_binds_pad_input_label(kind, index, direction, m->pad_texts[p][r], 32);
            break;
        }
        case Store::GameBoy:
            // The Game Boy allows one player, so its store takes no player number and p is 0 here.
            launcher_binds_scancode_label(tui_gb_binds_get_slot(gb_file(), r, 0), key, 32);
            launcher_binds_scancode_label(tui_gb_binds_get_slot(gb_file(), r, 1), m->alt_key_texts[p][r], 32);
            break;
        case Store::N64: {
            int kind = 0;
            int32_t code = -1;
            // Table 0 is read without a player number, so each N64 player shows the same key
            // labels. Only kind 1 is a key; for another kind the label gets code 0 and reads as
            // unbound.
            tui_n64_binds_get(n64_cfg(), 0, r, 0, &kind, &code);
            launcher_binds_scancode_label(kind == 1 ? int(code) : 0, key, 32);
            tui_pad_binds_label(&kN64PadSpec, n64_pads(), pad_id(m, player), r, m->pad_texts[p][r], 32);
            break;
        }
        case Store::Psx:
            break;
        }
    }
    if (snes(m)) launcher_binds_reload_snes_pad_labels(m, player);
}

void refresh_all(LauncherModel* m)
{
    // Asks for eight players whatever the console is; valid_player drops those past its limit, and
    // also a null model.
    for (int p = 1; p <= 8; ++p) launcher_binds_refresh_player(m, p);
}

}  // namespace

const char* launcher_binds_config_path() { return s_config_path && *s_config_path ? s_config_path : "config.ini"; }
const char* launcher_binds_keybinds_path() { return keybinds(); }
const char* launcher_binds_psx_pad_path() { return pad_path(); }

void launcher_binds_scancode_label(int code, char* out, size_t size)
{
    // Codes 513 to 517 are mouse buttons and are caught before the key name lookup: 514 gives 514
    // - 512, so "Mouse2".
    if (code >= 513 && code <= 517) {
        std::snprintf(out, size, "Mouse%d", code - 512);
        return;
    }
    const char* n = code > 0 ? platform::scancode_name(code) : nullptr;
    // Zero, negative and nameless codes all read as unbound. The copy is held to 32 bytes even
    // when the buffer is larger.
    copy_str(out, std::min<size_t>(size, 32), n && *n ? n : "(unbound)");
}

void launcher_binds_pad_input_label(int kind, int index, int direction, char* out, size_t size)
{
    const char* n = nullptr;
    char text[32] = "(unbound)";
    // Kind 2 is an axis and kind 1 a button; other kinds, and a button without a name, stay
    // unbound. Only a negative direction gives a minus, so a nameless axis with direction 0 reads
    // "axis+".
    if (kind == 2) {
        n = platform::gamepad_axis_string(index);
        std::snprintf(text, sizeof text, "%s%s", n ? n : "axis", direction < 0 ? "-" : "+");
    } else if (kind == 1 && (n = platform::gamepad_button_string(index)) != nullptr) {
        copy_str(text, sizeof text, n);
    }
    copy_str(out, std::min<size_t>(size, 32), text);
}

void launcher_binds_load(LauncherModel* m, const char* config_path, const char* keybinds_path)
{
    // Stored before the stores are opened, because the path helpers used below read these two
    // pointers.
    s_config_path = config_path;
    s_keybinds_path = keybinds_path;
    s_loaded = store_of(m);
    if (psx(m)) {
        tui_psx_binds_init(keybinds());
        tui_psx_pad_binds_init(pad_path());
        launcher_binds_hydrate_psx_pad_names(m);
    } else if (m && m->profile) {
        switch (store_of(m)) {
        case Store::N64:
            tui_n64_binds_init(n64_cfg());
            tui_n64_pad_binds_init(n64_pads());
            break;
        case Store::Nes:
            if (m->settings_bindings) {
                m->zapper_mouse = m->settings.zapper_mouse_override >= 0;
                m->zapper_crosshair = m->settings.zapper_crosshair_override >= 0;
            } else {
                tui_nes_binds_init(keybinds());
                // Both switches start at 1, so they count as on if the getter leaves them alone.
                int mouse = 1, crosshair = 1;
                tui_nes_zapper_get(keybinds(), &mouse, &crosshair);
                m->zapper_mouse = mouse != 0;
                m->zapper_crosshair = crosshair != 0;
            }
            break;
        case Store::Genesis:
            tui_genesis_binds_init(genesis_file());
            break;
        case Store::GameBoy:
            tui_gb_binds_init(gb_file());
            break;
        // Only Shared arrives here, since the PSX was taken by the first branch.
        default:
            tolvikui_keybinds_init(keybinds());
        }
        if (snes(m)) launcher_binds_hydrate_snes_pad_names(m, nullptr, 0);
    } else {
        // Without a model or a profile the shared store is still opened, while refresh_all draws
        // nothing.
        tolvikui_keybinds_init(keybinds());
    }
    // Labels are read back from the stores, so this has to follow the init calls.
    refresh_all(m);
    launcher_binds_refresh_camera(m);
    reload_hotkey_display(m);
}

void launcher_binds_refresh(LauncherModel* m) { refresh_all(m); }

void launcher_binds_refresh_player(LauncherModel* m, int player)
{
    if (!valid_player(m, player)) return;
    if (psx(m)) refresh_psx_player(m, player);
    else refresh_other_player(m, player);
}

void launcher_binds_set_button(LauncherModel* m, int player, int row, int code)
{
    if (!valid_player(m, player) || !valid_row(m, row)) return;
    // A negative code is stored as 0, the value that the labels show as unbound.
    const int key = std::max(code, 0), p = player - 1;
    switch (store_of(m)) {
    case Store::Psx:
    case Store::GameBoy:
        // These two stores have two key slots and this call means the first. The slot function
        // refreshes the labels itself, hence the return.
        launcher_binds_set_button_slot(m, player, row, 0, code);
        return;
    case Store::N64:
        // An N64 entry is a kind with a code: key 4 is written as kind 1 and code 4, key 0 as kind
        // 0 and code -1.
        tui_n64_binds_set(n64_cfg(), 0, row, 0, key ? 1 : 0, key ? key : -1);
        break;
    case Store::Nes:
        if (!nes_files(m)) return;
        tui_nes_binds_set(keybinds(), p, row, key);
        break;
    case Store::Genesis:
        tui_genesis_binds_set_key(genesis_file(), p, row, key);
        break;
    case Store::Shared:
        // Unlike the other stores, whose calls name a file, this one is changed first and then
        // saved by a call of its own.
        tolvikui_keybinds_set_button(player, shared_button(m, row), key);
        tolvikui_keybinds_save();
        break;
    }
    launcher_binds_refresh_player(m, player);
}

void launcher_binds_set_button_slot(LauncherModel* m, int player, int row, int slot, int code)
{
    if (!valid_player(m, player) || !valid_row(m, row)) return;
    const uint32_t key = uint32_t(std::max(code, 0));
    // A slot other than 1 counts as slot 0. Consoles apart from the PSX and Game Boy have one slot
    // here and are left unchanged.
    if (psx(m)) tui_psx_binds_set_slot(keybinds(), player - 1, row, slot == 1 ? 1 : 0, key);
    else if (store_of(m) == Store::GameBoy) tui_gb_binds_set_slot(gb_file(), row, slot == 1 ? 1 : 0, int(key));
    else return;
    launcher_binds_refresh_player(m, player);
}

void launcher_binds_set_field(LauncherModel* m, int player, int row, int slot, int kind, int code)
{
    if (store_of(m) != Store::N64 || !valid_player(m, player) || row < 0 || row >= 18) return;
    // Kind 1 is a key and goes to table 0 even for a player on a pad. Other kinds, clearing with
    // kind 0 included, go to table 1 when source_kind is 2 and to table 0 otherwise.
    const bool pad = kind != 1 && m->settings.source_kind[player - 1] == 2;
    tui_n64_binds_set(n64_cfg(), pad ? 1 : 0, row, slot == 1 ? 1 : 0, kind, kind == 0 ? -1 : code);
    // Table 0 supplies the key labels of each N64 player, so one change can alter them all.
    refresh_all(m);
}

void launcher_binds_set_pad_button(LauncherModel* m, int player, int row, int kind, int index, int direction)
{
    if (!valid_player(m, player) || !valid_row(m, row)) return;
    const int p = player - 1;
    const char* id = pad_id(m, player);
    switch (store_of(m)) {
    case Store::Psx:
        // PSX pad bindings are filed under the pad's id, so without one there is nowhere to write.
        if (!id[0]) return;
        tui_psx_pad_binds_set(pad_path(), id, row, kind, index, direction);
        tui_psx_pad_binds_remember(pad_path(), id, m->gamepad_name[p], -1);
        tui_psx_pad_binds_label(pad_path(), id, row, m->pad_texts[p][row], 32);
        return;
    case Store::N64: {
        if (!id[0]) return;
        tui_pad_binds_set(&kN64PadSpec, n64_pads(), id, row, kind, index, direction);
        tui_pad_binds_remember(&kN64PadSpec, n64_pads(), id, m->gamepad_name[p], -1);
        // Translates to the kinds of input.cfg: a button becomes 2, an axis 3 or, with negative
        // direction, 4. Kind 2, index 1, direction -1 is therefore stored as field 4 with code 1;
        // an unknown kind clears the entry with -1.
        const int field = kind == 1 ? 2 : kind == 2 ? (direction < 0 ? 4 : 3) : 0;
        tui_n64_binds_set(n64_cfg(), 1, row, 0, field, field ? index : -1);
        tui_pad_binds_label(&kN64PadSpec, n64_pads(), id, row, m->pad_texts[p][row], 32);
        return;
    }
    case Store::Genesis: {
        tui_genesis_binds_set_pad(genesis_file(), p, row, kind, index, direction);
        int k = 0, i = 0, d = 0;
        // Read back so that the label shows what the store holds, not what was asked for.
        tui_genesis_binds_get_pad(genesis_file(), p, row, &k, &i, &d);
        launcher_binds_pad_input_label(k, i, d, m->pad_texts[p][row], 32);
        return;
    }
    case Store::Shared:
        if (snes(m)) launcher_binds_set_snes_pad_input(m, player, row, kind, index, direction);
        return;
    default:
        return;
    }
}

void launcher_binds_reset_player(LauncherModel* m, int player)
{
    if (!valid_player(m, player)) return;
    const int p = player - 1;
    const char* id = pad_id(m, player);
    switch (store_of(m)) {
    case Store::Psx:
        // With a pad chosen only that pad's bindings are reset and the player's keys stay; without
        // one the keys are reset.
        if (id[0]) tui_psx_pad_binds_reset(pad_path(), id);
        else tui_psx_binds_reset(keybinds(), p);
        break;
    case Store::N64:
        // Resets either the pad side, in both the per-pad file and table 1, or the keys in table
        // 0, but not both.
        if (m->settings.source_kind[p] == 2 && id[0]) {
            tui_pad_binds_reset(&kN64PadSpec, n64_pads(), id);
            tui_n64_binds_reset_device(n64_cfg(), 1);
        } else {
            tui_n64_binds_reset_device(n64_cfg(), 0);
        }
        refresh_all(m);
        return;
    case Store::Nes:
        if (!nes_files(m)) return;
        tui_nes_binds_reset(keybinds(), p);
        break;
    case Store::Genesis:
        tui_genesis_binds_reset(genesis_file(), p);
        break;
    case Store::GameBoy:
        tui_gb_binds_reset(gb_file());
        break;
    case Store::Shared:
        tolvikui_keybinds_reset_player(player);
        tolvikui_keybinds_save();
        if (snes(m)) launcher_binds_reset_snes_pad(m, player);
        break;
    }
    launcher_binds_refresh_player(m, player);
}

void launcher_binds_refresh_camera(LauncherModel* m)
{
    if (!m || !nes_files(m)) return;
    for (int i = 0; i < 12; ++i) launcher_binds_scancode_label(tui_nes_camera_bind_get(keybinds(), i), m->camera_texts[i], 32);
}

void launcher_binds_set_camera(LauncherModel* m, int row, int code)
{
    if (!m || !nes_files(m) || row < 0 || row >= 12) return;
    tui_nes_camera_bind_set(keybinds(), row, std::max(code, 0));
    launcher_binds_scancode_label(tui_nes_camera_bind_get(keybinds(), row), m->camera_texts[row], 32);
}

void launcher_binds_reset_camera(LauncherModel* m)
{
    if (!m || !nes_files(m)) return;
    tui_nes_camera_bind_reset(keybinds());
    launcher_binds_refresh_camera(m);
}

void launcher_binds_set_zapper(int mouse, int crosshair)
{
    // Relies on s_loaded, so nothing is written until launcher_binds_load has seen a NES model, or
    // after it has loaded another console.
    if (s_loaded == Store::Nes) tui_nes_zapper_set(keybinds(), mouse ? 1 : 0, crosshair ? 1 : 0);
}
