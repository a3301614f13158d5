/*
 * Answers the host's pad queries from one of two sources: a preloaded route file, or the state
 * that debug commands write. Both kinds of route share the cursor in s_input (route_index,
 * route_remaining, route_consumed), so they can't play side by side. In file mode the port-1 query
 * advances the route and leaves the port-2 word, sticks and mode button in s_file, so it has to
 * run before the port-2 query and the DualShock write of the same poll. What the serial port then
 * delivered is reported to the observer at the next port-1 poll.
 */
#include "diagnostics/debug_input.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostics/frame_history.h"
#include "diagnostics/input_histogram.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/savestate/input_route_observer.h"

namespace {

DebugInputState s_input;
DebugRouteFile s_file;
// Read when a route file starts.
bool s_port2_dualshock_neutral = false;
bool s_axis_bytes_unchanged = false;

bool dualshock_file() { return s_file.file_mode && s_file.dualshock_mode == 1; }

// Looks a step up in the array that the shared cursor refers to now. The index isn't checked, so
// callers keep it below route_count.
int32_t step_frames(uint32_t i)
{
    if (!s_file.file_mode) return s_input.route[i].frames;
    return dualshock_file() ? s_file.dualshock[i].frames : s_file.steps[i].frames;
}

// After a step's word is taken: its polls count down, then the next step. A
// DualShock route counts down even from 0.
void route_count_down()
{
    DebugInputState& d = s_input;
    // A plain step of 0 frames doesn't count down, so its word holds until the route is stopped,
    // restarted or repositioned.
    if (d.route_remaining == 0 && !dualshock_file()) return;
    // A step of 3 frames goes 3, 2, 1, 0 and so covers exactly three polls.
    if (--d.route_remaining != 0) return;
    if (++d.route_index >= d.route_count) {
        d.route_active = false;
        return;
    }
    d.route_remaining = step_frames(d.route_index);
}

bool sticks_centred(const uint8_t s[4]) { return s[0] == 0x80 && s[1] == 0x80 && s[2] == 0x80 && s[3] == 0x80; }

// Whether port 2 counts as neutral beside a DualShock route on port 1.
int32_t port2_neutral()
{
    if (sio_pad_on_multitap(0) || sio_pad_on_multitap(1)) return 0;
    const int32_t connected = sio_get_pad_connected(0) ? 1 : 0;
    if (!s_port2_dualshock_neutral || !connected) return connected;
    uint8_t sticks[4];
    sio_get_pad_sticks(1, sticks);
    // Each reading has to be at rest. 0xFFFF means no button is held, since a pressed button
    // clears its bit.
    return sio_get_pad_config_capable(1) && sio_get_pad_buttons_slot(1) == 0xFFFF && !sio_get_pad_mode_button(1) &&
           sticks_centred(sticks);
}

// Tells the observer what the serial port delivered for the last word handed out.
void report_delivery()
{
    if (s_file.two_port)
        input_route_observer_port2_applied(uint16_t(sio_get_pad_buttons_slot(1)), sio_get_pad_connected(1),
                                           sio_get_pad_analog(1));
    const uint16_t buttons = uint16_t(sio_get_pad_buttons_slot(0));
    if (s_file.dualshock_mode == 1) {
        uint8_t sticks[4];
        sio_get_pad_sticks(0, sticks);
        input_route_observer_dualshock_applied(buttons, sticks, port2_neutral(), sio_get_pad_config_capable(0),
                                               sio_get_pad_analog(0));
    } else {
        input_route_observer_applied(buttons, sio_get_pad_connected(0), sio_get_pad_analog(0));
    }
    // Cleared so that one word is reported once, even if the next poll hands out none.
    s_file.delivery_pending = false;
}

// The route file's port-1 word for this poll.
int32_t route_file_word()
{
    DebugInputState& d = s_input;
    DebugRouteFile& f = s_file;
    // Has to come before anything new is handed out, while the port still holds the previous
    // poll's word.
    if (f.delivery_pending) report_delivery();
    const InputUpdateReplay& u = input_update_state();
    // Passing either deadline is enough, but only strictly: with a deadline of 600, frame 600
    // still passes and 601 fails.
    if (f.update_replay && u.accepted < u.total &&
        (s_frame_count > f.update_deadline[0] || s_frame_count > f.update_deadline[1]) && f.update_fail)
        f.update_fail("accepted-update watchdog");
    input_instruction_histogram_boundary(int32_t(s_frame_count));
    input_route_observer_boundary(d.route_consumed, s_frame_count);
    // On a terminal frame the port's present buttons are repeated; nothing is consumed and no
    // delivery becomes pending.
    if (input_route_observer_terminal_frame()) return sio_get_pad_buttons_slot(0);
    f.delivery_pending = true;
    const bool playing = d.route_active && d.route_index < d.route_count;
    uint16_t word = 0xFFFF;
    if (f.dualshock_mode == 1) {
        // Reset at each poll, so the pad goes back to centred sticks and a released mode button
        // once the route has run out.
        std::memset(f.axes, 0x80, sizeof f.axes);
        f.mode_button = 0;
        if (playing) {
            const DebugRouteFile::DualShockStep& step = f.dualshock[d.route_index];
            word = step.buttons;
            std::memcpy(f.axes, step.sticks, sizeof f.axes);
            f.mode_button = step.mode_button;
            route_count_down();
        }
        // route_consumed goes up only at the end, so the first poll is source frame 1.
        input_route_observer_source_frame(d.route_consumed + 1);
        input_route_observer_dualshock_input(word, f.axes, f.mode_button);
    } else if (f.update_replay) {
        // An update replay leaves the steps alone and hands out the neutral word here.
        input_route_observer_input(word);
    } else {
        if (playing) {
            word = f.steps[d.route_index].buttons;
            // Port 2 shares the cursor with port 1, so its word must be taken before
            // route_count_down can move on.
            if (f.two_port) f.port2_word = f.port2[d.route_index];
            input_route_observer_input(word);
            if (f.two_port) input_route_observer_port2_input(f.port2_word);
            route_count_down();
        } else {
            input_route_observer_input(word);
            if (f.two_port) {
                // Otherwise the last step's port-2 word would stay held after the route ends.
                f.port2_word = 0xFFFF;
                input_route_observer_port2_input(f.port2_word);
            }
        }
    }
    ++d.route_consumed;
    return word;
}

// The scaling leaves 0 to 128 unchanged and lowers 129 to 255 by one: 255 gives 16679167 / 65535 =
// 254, while the centre 0x80 stays 0x80.
uint8_t stick_byte(uint8_t b) { return s_axis_bytes_unchanged ? b : uint8_t((b * 65280u + 32767u) / 65535u); }

// The command route's word for this port's poll, or -1 when it does not drive it now.
int32_t route_word(int32_t port)
{
    DebugInputState& d = s_input;
    // These cases return before counting, so a waiting route loses no steps and the caller falls
    // back to the held word.
    if (d.route_port != port || !d.route_active || d.route_index >= d.route_count || d.route_wait_load ||
        s_frame_count < d.route_start_frame)
        return -1;
    const int32_t word = d.route[d.route_index].buttons;
    ++d.route_consumed;
    route_count_down();
    return word;
}

// A frame count of 0 holds the word indefinitely. With 2, the word goes out twice and is then set
// to -1, which ends the hold.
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

DebugRouteFile& debug_route_file(void) { return s_file; }

// The step arrays and dualshock_mode have to be filled in first, because step_frames(0) picks its
// array by that mode.
void debug_route_file_start(uint32_t count)
{
    const char* port2 = std::getenv("PSX_INPUT_ROUTE_PORT2");
    const char* axis = std::getenv("PSX_INPUT_ROUTE_AXIS_MODEL");
    s_port2_dualshock_neutral = port2 && std::strcmp(port2, "dualshock-neutral") == 0;
    s_axis_bytes_unchanged = axis && std::strcmp(axis, "calderine-byte") == 0;
    DebugInputState& d = s_input;
    s_file.file_mode = true;
    s_file.delivery_pending = false;
    s_file.port2_word = 0xFFFF;
    d.route_count = count < kDebugRouteFileMax ? count : kDebugRouteFileMax;
    d.route_index = 0;
    d.route_consumed = 0;
    // An empty file still leaves file mode on, so port 1 gets neutral words instead of being left
    // alone.
    d.route_active = d.route_count > 0;
    d.route_remaining = d.route_active ? step_frames(0) : 0;
}

int debug_server_apply_dualshock_input(uint16_t buttons)
{
    if (s_file.dualshock_mode != 1) return 0;
    const uint8_t* a = s_file.axes;
    sio_set_pad_state_slot(0, buttons);
    // The bytes of each pair change places: {1, 2, 3, 4} is passed on as 2, 1, 4, 3.
    sio_set_pad_sticks(0, stick_byte(a[1]), stick_byte(a[0]), stick_byte(a[3]), stick_byte(a[2]));
    sio_set_pad_mode_button(0, s_file.mode_button);
    return 1;
}

int debug_server_route_port2(uint16_t* out)
{
    if (!s_file.two_port || !out) return 0;
    *out = s_file.port2_word;
    return 1;
}

int32_t debug_server_get_input_override(void)
{
    // File mode shuts out command routes and held words, whose counters stand still meanwhile.
    if (s_file.file_mode) return route_file_word();
    const int32_t routed = route_word(1);
    if (routed >= 0) return routed;
    // Held frames count down only at polls that the route doesn't drive.
    return held_word(s_input.override_p1, s_input.frames_p1);
}

int32_t debug_server_get_input_override_port2(void)
{
    if (s_file.file_mode) return s_file.two_port ? s_file.port2_word : -1;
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
    // Ports count from 0 here, whereas route_port counts from 1.
    return port_index < 2 ? s_input.connected[port_index] : -1;
}

int debug_server_turbo_enabled(void) { return s_input.turbo ? 1 : 0; }

uint32_t debug_server_input_route_consumed(void) { return s_input.route_consumed; }

int debug_server_seek_input_route(uint32_t consumed)
{
    DebugInputState& d = s_input;
    if (!d.route_active || s_file.two_port) return 0;
    uint32_t rest = consumed;
    // Takes off whole steps: with steps of 10, 5 and 8 frames, consumed 12 leaves rest 2 in step
    // 1, so 5 - 2 = 3 polls remain.
    uint32_t i = 0;
    while (i < d.route_count && rest >= uint32_t(step_frames(i))) rest -= uint32_t(step_frames(i++));
    if (i < d.route_count) {
        d.route_index = i;
        d.route_remaining = step_frames(i) - int32_t(rest);
    } else {
        d.route_index = d.route_count;
        d.route_remaining = 0;
        d.route_active = false;
    }
    d.route_consumed = consumed;
    // After a restore the port no longer shows the last word handed out, so its pending report is
    // dropped.
    s_file.delivery_pending = false;
    input_route_observer_resume(consumed);
    return 1;
}

void debug_server_note_savestate_loaded(void)
{
    DebugInputState& d = s_input;
    if (d.route_active && d.route_wait_load && d.route_count > 0) {
        d.route_wait_load = false;
        d.route_index = 0;
        d.route_remaining = d.route[0].frames;
        // With 0 the start-frame test in route_word passes, whatever the frame counter says after
        // the load.
        d.route_start_frame = 0;
    }
    debug_server_fingerprint_note_load();
}

void debug_input_arm_from_env(void)
{
    const char* text = std::getenv("PSX_DEBUG_INITIAL_PAD_TYPE");
    if (!text || !*text) return;
    char* end = nullptr;
    const long type = std::strtol(text, &end, 0);
    // Trailing characters are refused, and so is blank text, where strtol stops at the start. Base
    // 0 lets 0x2 through as well.
    if (*end != '\0' || type < 0 || type > 2) {
        std::fprintf(stderr, "lumivane: invalid PSX_DEBUG_INITIAL_PAD_TYPE='%s' (expected 0, 1, or 2)\n", text);
        return;
    }
    // With frames_p1 at 0 this neutral word doesn't expire, so it stays until something else
    // replaces it.
    s_input.override_p1 = 0xFFFF;
    s_input.frames_p1 = 0;
    s_input.axis_override = true;
    for (uint8_t& a : s_input.axes) a = 0x80;
    s_input.pad_type = int32_t(type);
    std::printf("lumivane: debug cold-boot pad type=%ld\n", type);
    std::fflush(stdout);
}
