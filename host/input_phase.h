#pragma once
// The frame's host input: which gamepad buttons the direct shortcuts take from
// the game, the event drain with the keyboard hotkeys, the gamepad chords and
// shortcuts, the fast-forward latch and hold, the loops that freeze the guest
// while a menu, the rewind panel or a host pause is open, and the rumble sent
// back to the player's controller.
#include <cstdint>

#include "host/menu/menu_pause.h"

namespace platform {
struct InputEvent;
}

// The in-game menus the input phase opens and runs. The menus install their
// functions; a null member is a menu that is not there (its keys do nothing).
struct HostMenuHooks {
    // Opens the game menu; nonzero when it opened. Bound to the RuntimeMenu and
    // OpenLauncher hotkeys and to the Back + left-stick chord.
    int (*runtime_menu_open)(void);
    int (*runtime_menu_is_open)(void);
    void (*runtime_menu_host_loop)(void);
    // The save-state menu: toggled by its hotkey with the key code (0 for the pad).
    void (*savestate_menu_toggle)(int32_t key);
    int (*savestate_menu_open)(void);
    void (*savestate_menu_host_pause_loop)(void);
    // A quick save (save 1) or load (save 0) of a slot.
    void (*savestate_submit_slot)(int32_t slot, int32_t save);
    // The menu provider's posted requests, once per frame.
    void (*host_pause_service)(void);
    // Runs while the host pause stack is not empty.
    void (*host_pause_loop)(void);
};
extern HostMenuHooks g_host_menu_hooks;

constexpr int32_t kQuickSaveSlot = 12;

extern uint32_t g_p1_claim_latched;
extern uint8_t g_mouse_capture_wanted;
extern bool g_fast_forward_toggle_mode;
// The full-screen mode the Fullscreen hotkey turns on (0: borderless desktop).
extern int32_t g_fullscreen_preferred;

// The save-state menu or the game menu is open.
bool host_menus_open(void);

// The frame's host-input step (false: the run is ending).
bool host_input_phase(void);
// Whether fast-forward is held this frame (every frame, after the input phase).
bool fast_forward_held(void);
// The guest's rumble and JogCon requests to the player's controller.
void update_controller_rumble(void);

// Buttons withheld from the game this frame for the direct shortcuts.
void claim_shortcut_buttons(uint32_t held);
// Handles one pending input event; false when the frame must end.
bool host_event_handle(const platform::InputEvent& e);
// Drains every pending input event; false when the frame must end.
bool drain_host_events(void);
// The events again just before the present (low-latency input with a local
// mouse): drained, the menus' requests served and their loops run; false when
// the frame must end.
bool host_input_resample(void);

void mouse_capture_sync(void);

// The rewind panel's pause loop (its present is rewind_pause_present).
void rewind_host_pause_loop(void);
void rewind_poll_nav(uint32_t now_ms);

// What the rumble step sends: nonzero when a request goes to the gamepad.
struct RumbleRequest {
    uint16_t low, high;
    uint32_t ms;
};
bool rumble_request(uint8_t small, uint8_t large, bool valid, uint8_t last_small, uint8_t last_large,
                    RumbleRequest* out);

// Forgets edges, latches and the recovery clock (tests, session start).
void input_phase_reset(void);
