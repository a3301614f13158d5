#pragma once
// The binding stores of the other consoles the launcher library serves, each
// in the file format its own runtime reads: the N64 "input.cfg", the shared
// "keybinds.ini" of consoles without a store of their own, the NES
// "keybinds.ini", the Genesis "settings.ini", the Game Boy "runtime_prefs.ini",
// the SNES gamepad sections of "config.ini", and the SNES launcher settings.
// The facade reaches a store only for the console that owns it.
#include <cstddef>
#include <cstdint>

#include "launcher/bindings.h"

// --- N64 "input.cfg" ---
void tui_n64_binds_init(const char* path);
void tui_n64_binds_get(const char* path, int device, int input, int slot, int* kind, int32_t* code);
void tui_n64_binds_set(const char* path, int device, int input, int slot, int kind, int32_t code);
void tui_n64_binds_reset_device(const char* path, int device);
void tui_n64_binds_label(int kind, int32_t code, char* out, size_t size);
void tui_n64_pad_binds_path(const char* keybinds_path, char* out, size_t size);
const char* tui_snes_pad_binds_legacy_token(const char* token);
int tui_snes_pad_binds_index_from_ui(int row);
extern const TuiPadSpec kSnesPadSpec, kN64PadSpec;
void tui_n64_pad_binds_init(const char* path);
void tui_n64_pad_binds_save_profile(const char* path, const char* id, const char* name, int custom, int deadzone);
void tui_n64_pad_binds_rename(const char* path, const char* id, const char* name);
void tui_n64_pad_binds_delete(const char* path, const char* id);

// --- Shared controller keybinds (two players, 16 buttons) ---
void tolvikui_keybinds_init(const char* path);
const int (*tolvikui_keybinds_get())[16];
int tolvikui_keybinds_button_count();
const char* tolvikui_keybinds_button_name(int button);
int tolvikui_keybinds_get_button(int player, int button);
void tolvikui_keybinds_set_button(int player, int button, int key);
void tolvikui_keybinds_reset_player(int player);
void tolvikui_keybinds_save();
uint32_t tolvikui_keybinds_read_player(const uint8_t* keys, int player);

// --- NES keyboard, Zapper and camera keys ---
void tui_nes_binds_init(const char* path);
int tui_nes_binds_get(const char* path, int player, int input);
void tui_nes_binds_set(const char* path, int player, int input, int key);
void tui_nes_binds_reset(const char* path, int player);
void tui_nes_zapper_get(const char* path, int* mouse, int* crosshair);
void tui_nes_zapper_set(const char* path, int mouse, int crosshair);
int tui_nes_camera_bind_get(const char* path, int index);
void tui_nes_camera_bind_set(const char* path, int index, int key);
void tui_nes_camera_bind_reset(const char* path);
int nes_kb_name_to_scancode(const char* name);

// --- Genesis "settings.ini" and Game Boy "runtime_prefs.ini" ---
void tui_genesis_binds_init(const char* path);
int tui_genesis_binds_get_key(const char* path, int player, int button);
void tui_genesis_binds_get_pad(const char* path, int player, int button, int* kind, int* index, int* direction);
void tui_genesis_binds_set_key(const char* path, int player, int button, int key);
void tui_genesis_binds_set_pad(const char* path, int player, int button, int kind, int index, int direction);
void tui_genesis_binds_reset(const char* path, int player);
int gen_button_by_name(const char* name);
void tui_gb_binds_init(const char* path);
int tui_gb_binds_get_slot(const char* path, int action, int slot);
int tui_gb_binds_get(const char* path, int action);
void tui_gb_binds_set_slot(const char* path, int action, int slot, int key);
void tui_gb_binds_set(const char* path, int action, int key);
void tui_gb_binds_reset(const char* path);

// --- SNES gamepad order and profiles in "config.ini" ---
void snes_gamepad_read_config_order(const char* config_path, int player, char out[12][48]);
int snes_profile_get(const char* config_path, const char* id, const char* key, char* out, size_t size);
void snes_gamepad_label(const char* token, char* out, size_t size);
void launcher_binds_hydrate_snes_pad_names(LauncherModel* model, const LauncherPadInfo* pads, int count);
void launcher_binds_apply_snes_pad_profile(LauncherModel* model, int player);
void launcher_binds_save_snes_gamepad(LauncherModel* model, int player);
void launcher_binds_rename_snes_gamepad(LauncherModel* model, int player, const char* name);
void launcher_binds_delete_snes_gamepad(LauncherModel* model, int player);
int launcher_binds_snes_profile_exists(LauncherModel* model, int player);
// Sets one SNES row from a captured input (kind 0 none, 1 button, 2 axis).
void launcher_binds_set_snes_pad_input(LauncherModel* model, int player, int row, int kind, int index, int direction);
void launcher_binds_reset_snes_pad(LauncherModel* model, int player);
void launcher_binds_reload_snes_pad_labels(LauncherModel* model, int player);
void launcher_binds_save_n64_gamepad(LauncherModel* model, int player);
void launcher_binds_rename_n64_gamepad(LauncherModel* model, int player, const char* name);
void launcher_binds_delete_n64_gamepad(LauncherModel* model, int player);

// --- The SNES build's launcher settings in "config.ini" ---
int launcher_settings_supported(const TolvikLauncherCGameInfo* info);
void launcher_settings_load(TolvikLauncherCSettings* settings, const TolvikLauncherCGameInfo* info);
void launcher_settings_save(const TolvikLauncherCSettings* settings, const TolvikLauncherCSettings* at_start,
                            const TolvikLauncherCGameInfo* info);
