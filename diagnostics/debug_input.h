#pragma once
// Pad input that debug clients inject: held or pulsed button words for either
// port, stick, trigger, pad-type and connection overrides, a host-layer pad,
// a scripted route of {frames, buttons} steps and the turbo flag. The host's
// pad sampling asks these queries once per poll, before the serial port
// samples the pads.
#include <cstdint>

constexpr uint32_t kDebugRouteAppendMax = 4096;

// The port-1 word to deliver at this poll, or -1 to leave the pad alone;
// counts a held word's frames and a command route's steps down.
int32_t debug_server_get_input_override(void);
int32_t debug_server_get_input_override_port2(void);
int debug_server_get_axis_override(uint8_t out[4]);
int debug_server_get_host_pad(uint16_t* buttons, uint8_t sticks[4], uint8_t* lt, uint8_t* rt);
int debug_server_get_trigger_override(int* lt, int* rt);
int32_t debug_server_get_pad_type_override(void);
int32_t debug_server_get_pad_connected_override(uint32_t port_index);
int debug_server_turbo_enabled(void);
uint32_t debug_server_input_route_consumed(void);
// Repositions a playing route after a state restore; 0 when no route plays.
int debug_server_seek_input_route(uint32_t consumed);
// A save state has just been loaded: a route waiting for it starts.
void debug_server_note_savestate_loaded(void);
// Start-up arming from PSX_DEBUG_INITIAL_PAD_TYPE.
void debug_input_arm_from_env(void);

// The override state the pad commands write; one instance.
struct DebugInputState {
    int32_t override_p1 = -1, frames_p1 = 0;
    int32_t override_p2 = -1, frames_p2 = 0;
    bool axis_override = false;
    uint8_t axes[4] = {0x80, 0x80, 0x80, 0x80};
    int32_t pad_type = -1;
    int32_t connected[2] = {-1, -1};
    bool host_layer = false;
    uint16_t host_buttons = 0xFFFF;
    uint8_t host_axes[4] = {0x80, 0x80, 0x80, 0x80};
    uint8_t host_lt = 0, host_rt = 0;
    bool trigger_override = false;
    int32_t trigger_lt = 0, trigger_rt = 0;
    bool turbo = false;

    struct Step {
        int32_t frames;
        uint16_t buttons;
    };
    Step route[kDebugRouteAppendMax] = {};
    uint32_t route_count = 0, route_index = 0;
    int32_t route_remaining = 0;
    bool route_active = false;
    int32_t route_port = 1;
    uint64_t route_start_frame = 0;
    bool route_wait_load = false;
    uint32_t route_consumed = 0;
};
DebugInputState& debug_input_state(void);

// A route file as the route preload hands it over: run-length steps of port-1
// words (with port-2 words in two-pad mode), or DualShock steps with sticks
// and the mode button. Played one step word per port-1 poll, every word
// reported to the input route observer.
constexpr uint32_t kDebugRouteFileMax = 131072;
struct DebugRouteFile {
    struct Step {
        int32_t frames;
        uint16_t buttons;
    };
    struct DualShockStep {
        int32_t frames;
        uint16_t buttons;
        uint8_t sticks[4];
        uint8_t mode_button;
    };
    Step steps[kDebugRouteFileMax] = {};
    uint16_t port2[kDebugRouteFileMax] = {};
    DualShockStep dualshock[kDebugRouteFileMax] = {};
    bool file_mode = false;
    bool two_port = false;
    int32_t dualshock_mode = 0;  // 1: a DualShock route
    bool delivery_pending = false;
    uint16_t port2_word = 0xFFFF;
    uint8_t axes[4] = {0x80, 0x80, 0x80, 0x80};
    uint8_t mode_button = 0;
    // The accepted-update replay's watchdog: on while updates remain, failing past either frame.
    bool update_replay = false;
    uint64_t update_deadline[2] = {};
    void (*update_fail)(const char* reason) = nullptr;
};
DebugRouteFile& debug_route_file(void);
// Starts the loaded route file (count steps of the file's kind) from its first step.
void debug_route_file_start(uint32_t count);
// Writes the current DualShock sample into port 1 while a DualShock route file plays; 1 then, else 0.
int debug_server_apply_dualshock_input(uint16_t buttons);
// The current port-2 word in two-pad route mode; 1 then, else 0.
int debug_server_route_port2(uint16_t* out);
// Stops a command route; its steps stay stored.
void debug_input_route_stop(void);
