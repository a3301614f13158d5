/*
 * Declares the calls between the launcher's views and its binding files, in layers told apart by
 * what they take. The store calls name their file by path, and the general gamepad store also
 * takes a layout spec, which the tui_psx_ wrappers leave out. The launcher_binds_ and
 * launcher_model_ calls mostly take the LauncherModel and speak of players, rows and slots.
 * launcher_binds_load receives the config and keybinds paths, and later facade calls take none, so
 * it has to come before them.
 */
#pragma once
// The launcher's binding stores and the one door the views use to reach them:
// the gamepad profiles of "input.ini", the keyboard bindings of "keybinds.ini",
// the hotkey lists of the [KeyMap] section of "config.ini", and the facade that
// keeps the model's labels in step with those files. The running game reads
// the same files, so every store rewrites only its own sections.
#include <cstddef>
#include <cstdint>

#include "launcher/launcher_model.h"
#include "platform/launcher_pads.h"

// --- INI editing ---
// Sets one key of one section and keeps every other line; the file is replaced
// atomically. False when the file could not be written.
bool launcher_ini_kv_write(const char* path, const char* section, const char* key, const char* value);

// --- Gamepad mapping profiles ---
constexpr int TUI_PAD_MAX_STORES = 4;
constexpr int TUI_PAD_MAX_PROFILES = 16;
// The PlayStation tables and TUI_PSX_KB_INPUTS below are also 24, but written as separate
// literals, so changing this constant does not resize them.
constexpr int TUI_PAD_MAX_BUTTONS = 24;
// A source may be a list ("a, x"); the whole list is kept.
constexpr int TUI_PAD_SOURCE_CHARS = 128;

// Describes one console's pad layout to the general store. The struct owns nothing: its pointers
// refer to constant text that must live as long as the spec is used.
struct TuiPadSpec {
    const char* const* keys;
    const char* const* defaults;
    int count;
    int cardinal_count;
    // Unsigned here, while the store's calls pass a deadzone as int. Convert before comparing, as
    // an int of -1 would turn into the largest unsigned value.
    unsigned default_deadzone;
    int key_width;
    const char* header;
    const char* const* markers;
    int cardinal_first;
};
extern const TuiPadSpec kPsxPadSpec;

// The store hands out no handle: each call names its file again, and there is nothing to close.
void tui_pad_binds_init(const TuiPadSpec* spec, const char* path);
// Nothing is returned, so the caller cannot learn from the call whether the text was cut to fit.
void tui_pad_binds_label(const TuiPadSpec* spec, const char* path, const char* id, int button, char* out, size_t size);
void tui_pad_binds_set(const TuiPadSpec* spec, const char* path, const char* id, int button, int kind, int index,
                       int direction);
void tui_pad_binds_reset(const TuiPadSpec* spec, const char* path, const char* id);
// Unlike the save call below, this one has no custom argument, so a caller with a name the player
// chose needs the other.
void tui_pad_binds_remember(const TuiPadSpec* spec, const char* path, const char* id, const char* name, int deadzone);
void tui_pad_binds_save_profile(const TuiPadSpec* spec, const char* path, const char* id, const char* name, int custom,
                                int deadzone);
void tui_pad_binds_rename(const TuiPadSpec* spec, const char* path, const char* id, const char* name);
void tui_pad_binds_delete(const TuiPadSpec* spec, const char* path, const char* id);
int tui_pad_binds_known_count(const TuiPadSpec* spec, const char* path);
// An index is a position in the list, not an identity. Keep the id when a profile has to be found
// again after a delete. Each of the two buffers has its own size.
int tui_pad_binds_known_at(const TuiPadSpec* spec, const char* path, int index, char* id, size_t id_size, char* name,
                           size_t name_size);
void tui_pad_binds_name(const TuiPadSpec* spec, const char* path, const char* id, char* out, size_t size);
int tui_pad_binds_name_is_custom(const TuiPadSpec* spec, const char* path, const char* id);
int tui_pad_binds_deadzone(const TuiPadSpec* spec, const char* path, const char* id);
void tui_pad_binds_sibling_path(const char* path, const char* file_name, char* out, size_t size);

// The PlayStation layout of the same store.
void tui_psx_pad_binds_init(const char* path);
// These wrappers mirror the general calls parameter for parameter without the spec, so a changed
// signature above has to be repeated here.
void tui_psx_pad_binds_label(const char* path, const char* id, int button, char* out, size_t size);
void tui_psx_pad_binds_set(const char* path, const char* id, int button, int kind, int index, int direction);
void tui_psx_pad_binds_reset(const char* path, const char* id);
void tui_psx_pad_binds_remember(const char* path, const char* id, const char* name, int deadzone);
void tui_psx_pad_binds_save_profile(const char* path, const char* id, const char* name, int custom, int deadzone);
void tui_psx_pad_binds_rename(const char* path, const char* id, const char* name);
void tui_psx_pad_binds_delete(const char* path, const char* id);
int tui_psx_pad_binds_known_count(const char* path);
int tui_psx_pad_binds_known_at(const char* path, int index, char* id, size_t id_size, char* name, size_t name_size);
void tui_psx_pad_binds_name(const char* path, const char* id, char* out, size_t size);
int tui_psx_pad_binds_name_is_custom(const char* path, const char* id);
int tui_psx_pad_binds_deadzone(const char* path, const char* id);

// --- PlayStation keyboard bindings ("keybinds.ini", players 1..8) ---
constexpr int TUI_PSX_KB_PLAYERS = 8;
constexpr int TUI_PSX_KB_INPUTS = 24;
void tui_psx_binds_init(const char* path);
// The code may stand for a mouse button as well as a key, as the names of psx_kb_scancode_to_name
// show, so do not use it unchecked as an index into a table of key states.
uint32_t tui_psx_binds_get(const char* path, int player, int input);
uint32_t tui_psx_binds_get_slot(const char* path, int player, int input, int slot);
void tui_psx_binds_set(const char* path, int player, int input, uint32_t key);
void tui_psx_binds_set_slot(const char* path, int player, int input, int slot, uint32_t key);
// Returns nothing, so a caller that must know whether the file was written needs psx_kb_write_ini,
// which returns bool.
void tui_psx_binds_save(const char* path);
void tui_psx_binds_reset(const char* path, int player);
// path and player name the set being filled, and other_path the file to read from.
int tui_psx_binds_load_profile(const char* path, int player, const char* other_path);
int psx_kb_load_ini(const char* path);
bool psx_kb_write_ini(const char* path);
uint32_t psx_kb_name_to_scancode(const char* name);
// "None", "Mouse1".."Mouse5" or the key's name.
const char* psx_kb_scancode_to_name(uint32_t code, char* buffer, size_t size);

// --- Hotkeys ---
constexpr int LAUNCHER_HOTKEY_COUNT = 27;
// Valid indexes run from 0 to LAUNCHER_HOTKEY_COUNT - 1, which is 26. The default below also takes
// the model, so it may differ from one model to another.
const char* launcher_hotkey_key(int i);
const char* launcher_hotkey_default(const LauncherModel* model, int i);
// The type fixes a row at 64 characters but says nothing of how many rows there are, so the caller
// must provide enough for all the slots of a hotkey.
int launcher_binds_hotkey_slots(const LauncherModel* model, int i, char (*out)[64]);
// A hotkey is a signed key with its modifiers held separately, whereas the keyboard store takes
// one unsigned code without modifiers; do not pass one where the other is expected.
void launcher_binds_set_hotkey_slot(LauncherModel* model, int i, int slot, int32_t key, int mods);
// The mask has 32 bits, enough for one per hotkey as long as LAUNCHER_HOTKEY_COUNT stays at 27;
// more than 32 hotkeys would need a wider type.
void launcher_binds_reset_hotkeys(LauncherModel* model, uint32_t mask);
int launcher_binds_hotkeys_equal(const char* a, const char* b);
void reload_hotkey_display(LauncherModel* model);
// The chord text of a key and modifiers ("" when the key has no name).
void launcher_hotkey_chord(int32_t key, int mods, char* out, size_t size);

// --- Facade ---
void launcher_binds_load(LauncherModel* model, const char* config_path, const char* keybinds_path);
void launcher_binds_refresh(LauncherModel* model);
// The narrower form of the refresh above, for when a single player's bindings have changed.
void launcher_binds_refresh_player(LauncherModel* model, int player);
void launcher_binds_set_button(LauncherModel* model, int player, int row, int code);
void launcher_binds_set_button_slot(LauncherModel* model, int player, int row, int slot, int code);
// A pad input is a triple, with the kinds listed at launcher_binds_pad_input_label: axis 1 pushed
// to its negative side is kind 2, index 1 and a negative direction.
void launcher_binds_set_pad_button(LauncherModel* model, int player, int row, int kind, int index, int direction);
void launcher_binds_reset_player(LauncherModel* model, int player);
// N64: one slot of a row in the keyboard or, for a gamepad player's pad input, the pad entry.
void launcher_binds_set_field(LauncherModel* model, int player, int row, int slot, int kind, int code);
// The NES camera-look keys (12 rows).
void launcher_binds_refresh_camera(LauncherModel* model);
void launcher_binds_set_camera(LauncherModel* model, int row, int code);
void launcher_binds_reset_camera(LauncherModel* model);
// The NES light-gun switches, stored in the NES file when that console is loaded.
void launcher_binds_set_zapper(int mouse, int crosshair);
// The returned text is borrowed, so callers neither change nor free it.
const char* launcher_binds_config_path();
const char* launcher_binds_keybinds_path();
// "input.ini" beside the keybinds file.
const char* launcher_binds_psx_pad_path();
void launcher_binds_scancode_label(int code, char* out, size_t size);
// A gamepad input (kind 1 button, 2 axis with the direction's sign) as SDL names it.
void launcher_binds_pad_input_label(int kind, int index, int direction, char* out, size_t size);

// --- PlayStation gamepad assignment ---
void launcher_binds_sync_psx_pad_sources(LauncherModel* model, const LauncherPadInfo* pads, int count);
// pads must hold at least count entries, so take both from the same enumeration of devices.
void launcher_binds_prepare_psx_launch(LauncherModel* model, const LauncherPadInfo* pads, int count);
void launcher_binds_hydrate_psx_pad_names(LauncherModel* model);
void launcher_binds_apply_psx_pad_profile(LauncherModel* model, int player);
// Save, rename and delete here name a player, not a profile id, so the id has to come from the
// model: set the player's source first.
void launcher_binds_save_psx_gamepad(LauncherModel* model, int player);
void launcher_binds_rename_psx_gamepad(LauncherModel* model, int player, const char* name);
void launcher_binds_delete_psx_gamepad(LauncherModel* model, int player);
void launcher_binds_save_psx_keyboard(LauncherModel* model, int player);
int launcher_binds_load_psx_keyboard(LauncherModel* model, int player, const char* other_path);
// These lookups take neither a model nor a path, so they need the paths from launcher_binds_load.
int launcher_binds_psx_known_count();
int launcher_binds_psx_known_at(int index, char* id, size_t id_size, char* name, size_t name_size);
int launcher_binds_psx_name_is_custom(const char* id);
void launcher_pad_fallback_name(const char* id, char* out, size_t size);

// --- Players, sources, pad modes and capture ---
extern const char* const kPsxPadButtons[24];
// Has as many entries as kPsxPadButtons, and the two must keep the same length.
extern const int kPsxGamepadBindOrder[24];
// Queries take a const model and cannot change it through that pointer, so a view may call them
// while drawing; the calls that change something take it without const.
int launcher_model_visible_player_count(const LauncherModel* model);
int launcher_model_multitap_available(const LauncherModel* model);
int launcher_model_multitap_enabled(const LauncherModel* model);
// Returns nothing, so read launcher_model_multitap_enabled afterwards for the new state. Whether
// to offer the switch at all is the separate question answered by the available call.
void launcher_model_toggle_multitap(LauncherModel* model);
int launcher_model_multitap_analog_available(const LauncherModel* model);
int launcher_model_multitap_analog_enabled(const LauncherModel* model);
void launcher_model_toggle_multitap_analog(LauncherModel* model);
int launcher_model_negcon_mode_available(const LauncherModel* model);
int launcher_model_player_tabs(const LauncherModel* model);
int launcher_model_player_tab(const LauncherModel* model);
void launcher_model_set_player_tab(LauncherModel* model, int tab);
int launcher_model_card_tabs(const LauncherModel* model);
int launcher_model_card_tab(const LauncherModel* model);
void launcher_model_set_card_tab(LauncherModel* model, int tab);
void launcher_model_open_config(LauncherModel* model, int player);
// The id is what the pad store files a profile under; the device number and the name do not take
// its place there.
void launcher_model_set_source(LauncherModel* model, int player, int kind, int device, const char* name,
                               const char* id);
void launcher_model_cycle_player_src(LauncherModel* model, int player);
const char* launcher_model_player_src_label(const LauncherModel* model, int player);
// Takes no model, so the answer depends on the kind alone. Whether such a source can be offered is
// asked with the two calls that follow.
int launcher_model_source_is_pointer(int kind);
int launcher_model_mouse_source_available(const LauncherModel* model);
int launcher_model_guncon_source_available(const LauncherModel* model);
void launcher_model_set_pad_mode(LauncherModel* model, int player, int mode);
int launcher_model_active_button_count(const LauncherModel* model, int player);
const char* launcher_model_analog_note(const LauncherModel* model);
void launcher_model_set_deadzone(LauncherModel* model, int player, int value);
// Takes a change relative to the current value, where the call above takes the value itself.
void launcher_model_deadzone_delta(LauncherModel* model, int player, int delta);
int launcher_model_mouse_pair_available(const LauncherModel* model);
int launcher_model_mouse_pair_port(const LauncherModel* model);
int launcher_model_mouse_pair_pad_seat(const LauncherModel* model);
void launcher_model_set_mouse_pair_port(LauncherModel* model, int port);
void launcher_model_set_primary_source(LauncherModel* model, int kind, int device, const char* name, const char* id);
void launcher_model_set_mouse_source(LauncherModel* model, bool on);
void launcher_model_set_mouse_sensitivity(LauncherModel* model, float value);
int launcher_model_toggle_mouse_invert_x(LauncherModel* model);
int launcher_model_toggle_mouse_invert_y(LauncherModel* model);
void launcher_model_set_mouse_bind(LauncherModel* model, int i, int code);
void launcher_model_set_gyro_sensitivity(LauncherModel* model, float value);
// Starts a capture. The set_captured calls receive a code but no button, so the model has to carry
// the target from here until a code arrives or the capture is cancelled.
void launcher_model_begin_capture(LauncherModel* model, int button);
void launcher_model_begin_capture_slot(LauncherModel* model, int button, int slot);
void launcher_model_begin_pad_capture(LauncherModel* model, int button);
void launcher_model_begin_assist_capture(LauncherModel* model, int index, bool from_pad);
void launcher_model_set_captured_key(LauncherModel* model, int code);
// The input arrives as one code here, not as the kind, index and direction that the pad store
// takes.
void launcher_model_set_captured_pad(LauncherModel* model, int code);
int launcher_model_assist_pad_button_capture_binding(const LauncherModel* model, int index, int button);
void launcher_model_cancel_capture(LauncherModel* model);
// Starts a run through the buttons. The advance call names no button, so the position in that run
// is also kept in the model.
void launcher_model_begin_map_all(LauncherModel* model);
void launcher_model_map_all_advance(LauncherModel* model);
// Hotkey and camera captures have their own cancel calls, so end each with the one that belongs to
// it, not with launcher_model_cancel_capture.
void launcher_model_begin_hk_capture(LauncherModel* model, int slot);
void launcher_model_cancel_hk_capture(LauncherModel* model);
void launcher_model_begin_camera_capture(LauncherModel* model, int slot);
void launcher_model_cancel_camera_capture(LauncherModel* model);
void launcher_model_reset_player_bindings(LauncherModel* model, int player);
void launcher_model_reset_assist_bindings(LauncherModel* model);
const char* launcher_button_name(int i);
// Looks up by index alone, with the same range of 0 to 26 as launcher_hotkey_key.
const char* launcher_hotkey_name(int i);
