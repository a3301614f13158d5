#pragma once
// What the per-frame pad sampling asks of the layers above the devices: the
// host's menus, the rollback self-check, netplay, and the mods' controller
// source, pad transform and mode policy. The host installs the table at
// start; an entry left null answers "no" (or "none").
#include <cstdint>

#include "runtime/devices/input/pad_ext.h"

struct PadHostServices {
    int (*ui_capture_active)(void);
    int (*savestate_menu_open)(void);
    int (*rewind_open)(void);
    int (*netplay_active)(void);
    int (*netplay_resimulating)(void);
    int (*selfcheck_input_locked)(void);
    int (*selfcheck_resim_active)(void);
    // The mods' controller source and pad transform for a port.
    int (*mod_source_present)(int port);
    int (*mod_source_connected)(int port);
    int (*mod_source_sample)(int port, PSXModControllerState* out, int* released);
    int (*mod_pad_transform)(int port, const PSXModPadFrame* frame, const PSXModPadOutput* def, PSXModPadOutput* out);
    int (*mod_pad_transform_initial_type)(int port);
    // The mods' mode policy for port 1: installed, asked (the answer as given),
    // its current mode and its configuration capability; and the mode
    // override (negative: none).
    int (*mod_policy_installed)(void);
    uint32_t (*mod_policy_ask)(const PSXModControllerQuery* query);
    int (*mod_policy_mode)(void);
    int (*mod_policy_config_capable)(void);
    int32_t (*mod_mode_override)(void);
    // The replay session's state (0 idle, 1 armed, 2 recording, 3 waiting for
    // its load, 4 playing) and the input route's hold on the ports.
    int (*replay_state)(void);
    int (*route_preserves_ports_on_refresh)(void);
    int (*route_recording)(void);
    // The rollback self-check's mash word, when it drives the pad (1 and the word).
    int32_t (*selfcheck_mash)(uint16_t* out);
    // The Start traces: the number of a live sample (0 while they are off),
    // and the pad a live sample gave port 1.
    uint32_t (*start_trace_frame)(void);
    void (*start_trace_pad)(uint32_t frame, uint16_t buttons);
};

namespace input {
void set_pad_host(const PadHostServices& services);
const PadHostServices& pad_host(void);
// Each entry asked safely: null counts as "no".
bool host_says(int (*query)(void));
}  // namespace input
