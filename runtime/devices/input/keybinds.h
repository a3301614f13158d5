#pragma once
// Keyboard and mouse binds of players 1-8 and the GunCon keys, kept in
// "keybinds.ini" (the launcher edits the same player sections). Codes: 0 none, 1-511 scancodes, 513-517 mouse buttons 1-5.
#include <cstdint>

extern "C" {

constexpr uint32_t KEYBIND_MOUSE1 = 513;
constexpr uint32_t KEYBIND_CODES = 518;

void psx_keybinds_init(const char* path);
void psx_keybinds_save(void);
const char* psx_keybinds_path(void);

uint16_t psx_keybinds_pad_word(const uint8_t* keys, int player);
void psx_keybinds_sticks(const uint8_t* keys, int player, uint8_t out[4]);
int psx_keybinds_dpad_active(const uint8_t* keys, int player);
int psx_keybinds_guncon_held(const uint8_t* keys, int control);
uint32_t psx_keybinds_guncon_get(int control, int alternate);
const char* psx_keybinds_guncon_name(int control);
void psx_keybinds_host_keys(const uint8_t* src, uint8_t* dst);

void psx_keybinds_suppress_control(int player, uint32_t code);
void psx_keybinds_release_control(int player, uint32_t code);
int psx_keybinds_control_suppressed(int player, uint32_t code);

int psx_keybinds_button_count(void);
const char* psx_keybinds_button_name(int row);
const char* psx_keybinds_button_label(int row);
uint32_t psx_keybinds_get_button(int player, int row);
void psx_keybinds_set_button(int player, int row, uint32_t code);
uint32_t psx_keybinds_get_button_alt(int player, int row);
void psx_keybinds_set_button_alt(int player, int row, uint32_t code);
void psx_keybinds_reset_player(int player);
const uint32_t* psx_keybinds_get(void);
int psx_keybinds_set_session_player(int player, const uint32_t* record);
void psx_keybinds_clear_session_players(void);

}  // extern "C"

namespace input {
// Mouse buttons for the held tests; the sampling installs the platform's reader.
void keybinds_set_mouse_reader(uint32_t (*read_buttons)(void));
uint32_t keybind_code_from_name(const char* name);
}  // namespace input
