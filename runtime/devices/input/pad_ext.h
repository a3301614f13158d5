#pragma once
// Port 1's pad view for a frame, assembled in a fixed order from the local
// devices, a mod's controller source, a mod's pad transform and the mouse policy.
#include <cstdint>

#include "runtime/devices/input/pad_view.h"

extern "C" {

struct PSXModControllerState {
    uint32_t struct_size;  // 28
    uint32_t buttons;
    uint32_t lx, ly, rx, ry;
    uint32_t analog;
};

struct PSXModPadFrame {
    uint32_t struct_size;  // 44
    uint32_t port, buttons, lx, ly, rx, ry, pad_type, host_flags, l2, r2;
};

struct PSXModPadOutput {
    uint32_t struct_size;  // 40
    uint32_t buttons, pad_type, lx, ly, rx, ry;
    uint32_t negcon[3];
};

// Built for a mod controller policy: it answers the pad mode, 1 analog or 2 digital.
struct PSXModControllerQuery {
    uint32_t struct_size;  // 48
    uint32_t player;       // 1-based
    uint32_t port;         // 0-based
    uint32_t default_mode, current_mode;
    uint32_t stick_active, dpad_active;
    uint32_t buttons;
    uint32_t lx, ly, rx, ry;
};
static_assert(sizeof(PSXModControllerState) == 28 && sizeof(PSXModPadFrame) == 44 &&
              sizeof(PSXModPadOutput) == 40 && sizeof(PSXModControllerQuery) == 48);

// Which devices may count for a player's pad.
struct PadSources {
    uint8_t own_device;   // the player has a device
    uint8_t keyboard;     // the keyboard binds may count
    uint8_t any_gamepad;  // every connected gamepad counts (developer input on port 0)
};

// Whether the local mouse may act this frame: every flag must be 0.
struct PadExtGate {
    uint32_t override_present, headless, netplay_active, netplay_resimulating, selfcheck_input_lock,
        selfcheck_resim, render_pass_active, savestate_menu_open, rewind_open, savestate_input_guard, ui_capture;
};

struct PadExtHooks {
    void* user;
    int (*guard_active)(void* user);
    int (*capture_local)(void* user, int port, PsxNetPad* out, int guard);
    int (*source_sample)(void* user, int port, PSXModControllerState* out, int* released);
    void (*source_release)(void* user, int port, PsxNetPad* out);
    void (*source_resolve)(void* user, int port, const PSXModControllerState* state, int guard, PsxNetPad* io);
    void (*mouse_reset)(void* user);
    void (*mouse_fold)(void* user, int local, int analog, uint16_t buttons, uint8_t* right_x, uint8_t* right_y);
    void (*host_extras)(void* user, int port, uint32_t* flags, uint32_t* l2, uint32_t* r2);
    int (*pad_transform)(void* user, int port, const PSXModPadFrame* frame, const PSXModPadOutput* def,
                         PSXModPadOutput* out);
    int (*host_pad)(void* user, int port, uint16_t* buttons, uint8_t sticks[4]);
};

int pad_ext_resolve(const PadExtHooks* hooks, int port, PsxNetPad* out);
// The host's own table: local devices, the mods' source and transform, the mouse policy.
PadExtHooks pad_ext_host_hooks(void);
// What the host adds to a pad transform's frame for a port: flags (1 a
// gamepad, 2 and 4 its analog L2 and R2) and the two trigger bytes.
void pad_ext_host_extras(int port, uint32_t* flags, uint32_t* l2, uint32_t* r2);
// A pad transform's answer laid over the pad: buttons, type and the sticks
// the type has (a negCon's twist and I, II, L values in the stick bytes).
void pad_ext_apply_transform(const PSXModPadOutput* r, PsxNetPad* out);
int pad_ext_live(const PadExtGate* gate);

// Set by the save-state hotkeys: SDL tick values in ms, 0 when off.
extern uint32_t g_savestate_input_guard_min_until;
extern uint32_t g_savestate_input_guard_max_until;
int savestate_input_guard_active(void);
}

struct PlayerInput;
// The pad mode (1 analog, 2 digital) a mod controller policy decides for the
// player's candidate buttons and sticks; the default mode without a policy or
// when its answer is neither.
int controller_policy_resolve_mode(int port, int player_number, int default_mode, PadSources sources,
                                   const PlayerInput* player, uint16_t buttons, const uint8_t sticks[4]);
// The gate of the local mouse for this frame's override word (negative: none).
int local_mouse_live(int32_t override_word);
