#include "diagnostics/debug_input.h"

#include <cstdio>
#include <cstdlib>

#include "runtime/bus/frame_counter.h"

namespace {

DebugInputState s_input;

// After a step's word is taken: its polls count down, then the next step.
void route_count_down()
{
    DebugInputState& d = s_input;
    if (d.route_remaining == 0) return;
    if (--d.route_remaining > 0) return;
    if (++d.route_index >= d.route_count) {
        d.route_active = false;
        return;
    }
    d.route_remaining = d.route[d.route_index].frames;
}

// The command route's word for this port's poll, or -1 when it does not drive it now.
int32_t route_word(int32_t port)
{
    DebugInputState& d = s_input;
    if (d.route_port != port || !d.route_active || d.route_index >= d.route_count || d.route_wait_load ||
        s_frame_count < d.route_start_frame)
        return -1;
    const int32_t word = d.route[d.route_index].buttons;
    ++d.route_consumed;
    route_count_down();
    return word;
}

int32_t held_word(int32_t& word, int32_t& frames)
{
    const int32_t out = word;
    if (out != -1 && frames > 0 && --frames == 0) word = -1;
    return out;
}

}  // namespace

DebugInputState& debug_input_state(void) { return s_input; }

void debug_input_route_stop(void)
{
    s_input.route_active = false;
    s_input.route_wait_load = false;
    s_input.route_remaining = 0;
}

int32_t debug_server_get_input_override(void)
{
    const int32_t routed = route_word(1);
    if (routed >= 0) return routed;
    return held_word(s_input.override_p1, s_input.frames_p1);
}

int32_t debug_server_get_input_override_port2(void)
{
    const int32_t routed = route_word(2);
    if (routed >= 0) return routed;
    return held_word(s_input.override_p2, s_input.frames_p2);
}

int debug_server_get_axis_override(uint8_t out[4])
{
    if (!s_input.axis_override) return 0;
    if (out)
        for (int i = 0; i < 4; ++i) out[i] = s_input.axes[i];
    return 1;
}

int debug_server_get_host_pad(uint16_t* buttons, uint8_t sticks[4], uint8_t* lt, uint8_t* rt)
{
    if (!s_input.host_layer) return 0;
    if (buttons) *buttons = s_input.host_buttons;
    if (sticks)
        for (int i = 0; i < 4; ++i) sticks[i] = s_input.host_axes[i];
    if (lt) *lt = s_input.host_lt;
    if (rt) *rt = s_input.host_rt;
    return 1;
}

int debug_server_get_trigger_override(int* lt, int* rt)
{
    if (!s_input.trigger_override) return 0;
    if (lt) *lt = s_input.trigger_lt;
    if (rt) *rt = s_input.trigger_rt;
    return 1;
}

int32_t debug_server_get_pad_type_override(void) { return s_input.pad_type; }

int32_t debug_server_get_pad_connected_override(uint32_t port_index)
{
    return port_index < 2 ? s_input.connected[port_index] : -1;
}

int debug_server_turbo_enabled(void) { return s_input.turbo ? 1 : 0; }

uint32_t debug_server_input_route_consumed(void) { return s_input.route_consumed; }

int debug_server_seek_input_route(uint32_t consumed)
{
    DebugInputState& d = s_input;
    if (!d.route_active) return 0;
    uint32_t rest = consumed;
    uint32_t i = 0;
    while (i < d.route_count && rest >= uint32_t(d.route[i].frames)) rest -= uint32_t(d.route[i++].frames);
    if (i < d.route_count) {
        d.route_index = i;
        d.route_remaining = d.route[i].frames - int32_t(rest);
    } else {
        d.route_index = d.route_count;
        d.route_remaining = 0;
        d.route_active = false;
    }
    d.route_consumed = consumed;
    return 1;
}

void debug_server_note_savestate_loaded(void)
{
    DebugInputState& d = s_input;
    if (d.route_active && d.route_wait_load && d.route_count > 0) {
        d.route_wait_load = false;
        d.route_index = 0;
        d.route_remaining = d.route[0].frames;
        d.route_start_frame = 0;
    }
}

void debug_input_arm_from_env(void)
{
    const char* text = std::getenv("PSX_DEBUG_INITIAL_PAD_TYPE");
    if (!text || !*text) return;
    char* end = nullptr;
    const long type = std::strtol(text, &end, 0);
    if (*end != '\0' || type < 0 || type > 2) {
        std::fprintf(stderr, "lumivane: invalid PSX_DEBUG_INITIAL_PAD_TYPE='%s' (expected 0, 1, or 2)\n", text);
        return;
    }
    s_input.override_p1 = 0xFFFF;
    s_input.frames_p1 = 0;
    s_input.axis_override = true;
    for (uint8_t& a : s_input.axes) a = 0x80;
    s_input.pad_type = int32_t(type);
    std::printf("lumivane: debug cold-boot pad type=%ld\n", type);
    std::fflush(stdout);
}
