#pragma once
// Monotonic clock, interruption-proof sleeps, the precise deadline wait and the
// full-screen game-mode decision.
#include <cstdint>

extern "C" {

struct PsxGameModeEnv {
    const char* psx_game_mode;              // PSX_GAME_MODE or null
    const char* xdg_current_desktop;        // XDG_CURRENT_DESKTOP or null
    const char* gamescope_wayland_display;  // GAMESCOPE_WAYLAND_DISPLAY or null
    const char* steam_gamepad_ui;           // SteamGamepadUI or null
    int32_t cli;  // -1 no choice, 1 "--game-mode", 0 "--no-game-mode"
};

uint64_t psx_host_mono_ms(void);
void psx_host_sleep_micros(uint32_t us);
void psx_host_sleep_ms(uint32_t ms);
int psx_game_mode_detect(const PsxGameModeEnv* env, const char** out_source);

// Waits until the performance counter reaches target (capped at now +
// max_ticks): sleeps while more than 300 us remain, then spins. Returns the
// ticks waited.
uint64_t psx_host_wait_until(uint64_t target, uint64_t freq, uint64_t max_ticks);

}  // extern "C"
