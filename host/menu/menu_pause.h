#pragma once
// What every host pause loop shares: the present of the frozen frame with its
// overlays, the guard that keeps the closing button from the game, the
// bookkeeping of a paused host, and the loops of the game menu and the host pause.
#include <cstdint>

namespace platform {
struct InputEvent;
struct Gamepad;
}

// Back + left stick were held when a menu loop ended: the chord detector of the
// frame's input waits for them to be let go, so the chord that closed the menu
// does not reopen it.
extern int32_t g_runtime_menu_chord_was;
// What the host resets on leaving a pause beyond the present layer (the frame-rate readout).
extern void (*g_host_resume_reset)(void);

// The player's gamepad, when player 1 plays with one.
platform::Gamepad* menu_player_pad(void);

// One present of the frozen frame with the menus and the rewind panel over it;
// every host pause loop uses it.
void rewind_pause_present(void);
// Resets the local mouse and starts the pad input guard: min now + 90 ms, max now + 700 ms.
void savestate_input_guard_arm(void);
bool input_guard_active(void);
// Starts and ends a pause: the local mouse reset, audio paused when asked.
void host_menu_pause_begin(bool pause_audio);
void host_menu_pause_end(bool pause_audio);
// One pass of waiting: the debug server is served, then a sleep of 8 ms (1 ms headless).
void host_menu_pause_idle(void);
// Takes the quit request of a paused host, or the end of the run's time limit:
// the guest run ends and this does not return.
void host_menu_quit_check(void);
void runtime_menu_host_loop(void);
void host_pause_loop(void);
// A gamepad added or the player's removed: the player's devices are looked up again.
void host_menu_gamepad_hotplug(const platform::InputEvent& event);
// Milliseconds of the platform clock.
uint32_t host_menu_now_ms(void);
