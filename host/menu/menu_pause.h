#pragma once
// What every host pause loop shares: the present of the frozen frame with its
// overlays, the guard that keeps the closing button from the game, the
// bookkeeping of a paused host, and the frame's input step that runs the loops.
#include <cstdint>

namespace platform {
struct InputEvent;
}

// One present of the last frame with the menus drawn over it.
void host_menu_pause_present(void);
// Arms the pad input guard: now + 90 ms to now + 700 ms.
void host_menu_input_guard_arm(void);
// Starts and ends a pause: the local mouse reset, audio paused when asked.
void host_menu_pause_begin(bool pause_audio);
void host_menu_pause_end(bool pause_audio);
// One pass of waiting: the debug server is served, then a sleep of 8 ms (1 ms headless).
void host_menu_pause_idle(void);
// Takes the quit request of a paused host: the guest run ends and this does not return.
void host_menu_quit_check(void);
// The per-frame event drain with the hotkeys: false when the frame must end.
bool drain_host_events(void);
void runtime_menu_host_loop(void);
void host_pause_loop(void);
// The frame's host-input step: quit check, events and hotkeys, menus and pause loops.
bool menu_host_frame_input(void);
// A gamepad added or the player's removed: the player's devices are looked up again.
void host_menu_gamepad_hotplug(const platform::InputEvent& event);
// Milliseconds of the platform clock.
uint32_t host_menu_now_ms(void);
