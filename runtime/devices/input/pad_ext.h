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
// The host's own table (no mod source or transform is installed in this build).
PadExtHooks pad_ext_host_hooks(void);

// Set by the save-state hotkeys: SDL tick values in ms, 0 when off.
extern uint32_t g_savestate_input_guard_min_until;
extern uint32_t g_savestate_input_guard_max_until;
int savestate_input_guard_active(void);
}
