// Commands that drive the emulated pads: held and pulsed button words, stick,
// trigger, type and connection overrides, the host-layer pad, a scripted input
// route, the pads as the serial port sees them, and the turbo flag.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diagnostics/debug_commands.h"
#include "diagnostics/debug_input.h"
#include "diagnostics/debug_reply.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/devices/sio/sio.h"

namespace debug_cmd {

namespace {

// Turns debug requests into fields of the shared DebugInputState, which keeps the overrides of
// both ports, the host-layer pad, the route and the turbo flag between commands. The set and press
// handlers check a request and then store its words, and the clear handler puts neutral values
// back. A route is built in order: steps are appended while it is stopped, then it is started for
// one port, which drops that port's manual override. The status handlers read the same state, and
// the pad status adds what the serial port code reports.
constexpr int kAbsent = INT_MIN;

// Reads an integer whose absence must be told apart from real values such as -1; as kAbsent is
// negative, a plain "below zero" test also catches a missing member.
int member(const char* request, const char* key) { return json_get_int(request, key, kAbsent); }

void reply_ok(int id) { debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id); }

// Maps a requested stick value to a byte: negative, which includes the -1 used for a missing
// member, gives the centre 0x80, and large values stop at 255. So -1 becomes 128, 0 stays 0 and
// 300 becomes 255.
uint8_t stick_byte(int v) { return v < 0 ? 0x80 : uint8_t(std::min(v, 255)); }

// The checks "set_input" and "press" share; false after answering the error.
bool read_type_and_connection(int id, const char* request, int* pad_type, int* connected, bool check_type)
{
    *pad_type = json_get_int(request, "pad_type", -1);
    *connected = json_get_int(request, "connected", -1);
    if (*connected < -1 || *connected > 1) {
        debug_reply_error(id, "connected must be -1 (automatic), 0, or 1");
        return false;
    }
    if (check_type && (*pad_type < -1 || *pad_type > 2)) {
        debug_reply_error(id, "pad_type must be -1 (automatic), 0, 1, or 2");
        return false;
    }
    return true;
}

// Port 2 takes only its word and connection; port 1 also its type and sticks.
void set_port_word(const char* request, int port, int32_t buttons, int32_t frames, int pad_type, int connected)
{
    DebugInputState& d = debug_input_state();
    // Any port other than 2 is treated as port 1, so a request with port 3 drives the first pad.
    if (port == 2) {
        d.connected[1] = connected;
        // The mask keeps the stored word between 0 and 0xFFFF, so it can never equal the -1 that
        // stands for no override.
        d.override_p2 = buttons & 0xFFFF;
        d.frames_p2 = frames;
        return;
    }
    d.pad_type = pad_type;
    d.connected[0] = connected;
    d.override_p1 = buttons;
    d.frames_p1 = frames;
    static const char* const kSticks[] = {"lx", "ly", "rx", "ry"};
    bool any = false;
    for (int i = 0; i < 4; ++i) {
        const int v = json_get_int(request, kSticks[i], -1);
        // One given stick axis is enough to turn the override on, and the missing ones are then
        // centred: lx 200 alone stores 200, 128, 128, 128. A request with no axis turns off a
        // stick override set earlier.
        any |= v >= 0;
        d.axes[i] = stick_byte(v);
    }
    d.axis_override = any;
}

}  // namespace

// Holds a state until another command changes it. With "layer" set to "host" the values go to the
// host-layer pad and "port" is not read; otherwise they override a port, and the triggers are
// taken too unless that is port 2.
void handle_set_input(int id, const char* request)
{
    int pad_type = -1, connected = -1;
    if (!read_type_and_connection(id, request, &pad_type, &connected, false)) return;
    DebugInputState& d = debug_input_state();
    std::string text(std::strlen(request) + 1, '\0');  // whole: a word cut to fit would be read as another
    const bool has_buttons = json_get_str(request, "buttons", text.data(), int(text.size())) != nullptr;
    // The text is parsed as hexadecimal, so "FFFE" gives 0xFFFE. Without it the word is 0xFFFF,
    // the same neutral word handle_clear_input stores; the host layer accepts that default, the
    // port path below refuses it.
    const long buttons = has_buttons ? std::strtol(text.c_str(), nullptr, 16) : 0xFFFF;
    char layer[16] = "";
    json_get_str(request, "layer", layer, sizeof layer);
    if (std::strcmp(layer, "host") == 0) {
        d.host_buttons = uint16_t(buttons & 0xFFFF);
        static const char* const kSticks[] = {"lx", "ly", "rx", "ry"};
        for (int i = 0; i < 4; ++i) d.host_axes[i] = stick_byte(json_get_int(request, kSticks[i], -1));
        const int lt = json_get_int(request, "lt", 0), rt = json_get_int(request, "rt", 0);
        d.host_lt = uint8_t(std::clamp(lt, 0, 255));
        d.host_rt = uint8_t(std::clamp(rt, 0, 255));
        d.host_layer = true;
        return reply_ok(id);
    }
    if (!has_buttons) return debug_reply_error(id, "missing buttons");
    // The type is checked only after the host branch has returned, so a host-layer request is not
    // refused for its pad_type.
    if (pad_type < -1 || pad_type > 2) return debug_reply_error(id, "pad_type must be -1 (automatic), 0, 1, or 2");
    const int port = json_get_int(request, "port", 1);
    // Zero frames marks a held word, in contrast to the frame count that handle_press passes.
    set_port_word(request, port, int32_t(buttons), 0, pad_type, connected);
    if (port != 2) {
        const int lt = json_get_int(request, "lt", -1), rt = json_get_int(request, "rt", -1);
        // Either trigger turns the override on and a missing one then counts as released: lt 300
        // without rt stores 255 and 0. With neither, the override is switched off.
        d.trigger_override = lt >= 0 || rt >= 0;
        d.trigger_lt = lt <= 0 ? 0 : std::min(lt, 255);
        d.trigger_rt = rt <= 0 ? 0 : std::min(rt, 255);
    }
    reply_ok(id);
}

void handle_press(int id, const char* request)
{
    int pad_type = -1, connected = -1;
    if (!read_type_and_connection(id, request, &pad_type, &connected, false)) return;
    // The word is read as an integer here, not as hexadecimal text as in handle_set_input, so
    // 0xFFFE is sent as 65534. A negative value is answered like a missing one.
    const int buttons = json_get_int(request, "buttons", -1);
    if (buttons < 0) return debug_reply_error(id, "missing buttons");
    if (pad_type < -1 || pad_type > 2) return debug_reply_error(id, "pad_type must be -1 (automatic), 0, 1, or 2");
    // Without "frames" the press lasts 2 frames. Since this shares set_port_word, a press on port
    // 1 also replaces the type, connection and stick overrides there.
    set_port_word(request, json_get_int(request, "port", 1), buttons, json_get_int(request, "frames", 2), pad_type,
                  connected);
    reply_ok(id);
}

// Without a port, or with port 0, both ports are cleared. Port 2 ends after its own fields, and
// port 1 leaves port 2 alone; the host layer is cleared together with port 1.
void handle_clear_input(int id, const char* request)
{
    DebugInputState& d = debug_input_state();
    const int port = json_get_int(request, "port", 0);
    // A route is stopped only if its own port is being cleared. The index goes back to the start
    // but route_count is not changed here.
    if (port == 0 || port == d.route_port) {
        debug_input_route_stop();
        d.route_index = 0;
    }
    if (port == 0 || port == 2) {
        d.connected[1] = -1;
        d.override_p2 = -1;
        d.frames_p2 = 0;
        if (port == 2) return reply_ok(id);
    }
    d.override_p1 = -1;
    d.frames_p1 = 0;
    d.axis_override = false;
    std::fill(d.axes, d.axes + 4, uint8_t(0x80));
    d.pad_type = -1;
    d.connected[0] = -1;
    d.host_layer = false;
    d.host_buttons = 0xFFFF;
    std::fill(d.host_axes, d.host_axes + 4, uint8_t(0x80));
    d.host_lt = d.host_rt = 0;
    reply_ok(id);
}

void handle_pad_status(int id, const char*)
{
    const DebugInputState& d = debug_input_state();
    // Neutral values are set before the calls, so the reply has defined numbers for anything they
    // leave unfilled.
    uint8_t sticks[4] = {0x80, 0x80, 0x80, 0x80}, negcon[3] = {};
    sio_get_pad_sticks(0, sticks);
    sio_get_pad_negcon(0, negcon);
    const uint16_t pad = uint16_t(sio_get_pad_buttons_slot(0));
    std::string r;
    json_append(r, "{\"id\":%d,\"ok\":true,\"pad\":\"0x%04X\",", id, pad);
    json_append(r,
                "\"slot0\":{\"buttons\":\"0x%04X\",\"connected\":%s,\"analog\":%s,\"type\":%d,\"sticks\":[%u,%u,%u,%u],"
                "\"negcon\":[%u,%u,%u],\"mode_locked\":%s},",
                pad, sio_get_pad_connected(0) ? "true" : "false", sio_get_pad_analog(0) ? "true" : "false",
                sio_get_pad_analog(0), sticks[0], sticks[1], sticks[2], sticks[3], negcon[0], negcon[1], negcon[2],
                sio_get_pad_mode_locked(0) ? "true" : "false");
    // The second slot is fixed text and is not read from the serial port; an override for port 2
    // shows up as "override_p2" further down.
    json_append(r, "\"slot1\":{\"buttons\":\"0xFFFF\",\"connected\":false,\"analog\":false,\"type\":0,"
                   "\"sticks\":[128,128,128,128],\"negcon\":[0,0,0],\"mode_locked\":false},");
    // An override of -1 means that none is set. These words are printed in decimal, unlike the
    // hexadecimal pad and host words.
    json_append(r,
                "\"override\":%d,\"override_frames\":%d,\"override_pad_type\":%d,\"override_p2\":%d,"
                "\"override_p2_frames\":%d,\"override_axes\":[%u,%u,%u,%u],\"override_axes_valid\":%s,",
                d.override_p1, d.frames_p1, d.pad_type, d.override_p2, d.frames_p2, d.axes[0], d.axes[1], d.axes[2],
                d.axes[3], d.axis_override ? "true" : "false");
    json_append(r, "\"host_layer\":%s,\"host_buttons\":\"0x%04X\",\"host_axes\":[%u,%u,%u,%u],\"host_lt\":%u,"
                   "\"host_rt\":%u}\n",
                d.host_layer ? "true" : "false", d.host_buttons, d.host_axes[0], d.host_axes[1], d.host_axes[2],
                d.host_axes[3], d.host_lt, d.host_rt);
    debug_server_send_line(r.c_str());
}

void handle_input_route_clear(int id, const char*)
{
    DebugInputState& d = debug_input_state();
    // Stopping comes before emptying, so a route is not left running with no steps behind it.
    debug_input_route_stop();
    d.route_count = d.route_index = 0;
    reply_ok(id);
}

void handle_input_route_append(int id, const char* request)
{
    DebugInputState& d = debug_input_state();
    // Steps can be added only while no route is running, so the list does not change under one
    // that is being played.
    if (d.route_active) return debug_reply_error(id, "input route is active");
    const int frames = json_get_int(request, "frames", 0);
    if (frames < 1) return debug_reply_error(id, "frames must be positive");
    const int buttons = member(request, "buttons");
    // A missing word arrives as the negative kAbsent and is refused by the same range check.
    if (buttons < 0 || buttons > 0xFFFF) return debug_reply_error(id, "buttons must be a 16-bit pad word");
    // Checked before the write, so the index used below stays under kDebugRouteAppendMax.
    if (d.route_count >= kDebugRouteAppendMax) return debug_reply_error(id, "input route is full");
    d.route[d.route_count++] = {frames, uint16_t(buttons)};
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"steps\":%u}\n", id, d.route_count);
}

// Starts the stored route at once, at a later frame or after a load. Every check comes before the
// first assignment, so a refused request leaves the current route and overrides as they were.
void handle_input_route_start(int id, const char* request)
{
    DebugInputState& d = debug_input_state();
    if (d.route_count == 0) return debug_reply_error(id, "input route is empty");
    int port = member(request, "port");
    if (port == kAbsent) port = 1;
    if (port != 1 && port != 2) return debug_reply_error(id, "port must be 1 or 2");
    const int at_frame = json_get_int(request, "at_frame", 0);
    int after_load = member(request, "after_load");
    if (after_load == kAbsent) after_load = 0;
    if (after_load < 0 || after_load > 1 || (after_load == 1 && at_frame > 0))
        return debug_reply_error(id, "after_load must be 0 or 1 and cannot combine with at_frame");
    d.route_port = port;
    // Drops the manual override of the chosen port so that a word held earlier does not compete
    // with the route; the other port keeps its own. Port 2 has no type or stick fields to reset.
    if (port == 2) {
        d.override_p2 = -1;
        d.frames_p2 = 0;
    } else {
        d.override_p1 = -1;
        d.frames_p1 = 0;
        d.axis_override = false;
        d.pad_type = -1;
    }
    d.connected[port - 1] = -1;
    d.route_index = 0;
    // The first step can be read without a further check because an empty route was refused at the
    // top.
    d.route_remaining = d.route[0].frames;
    // Only a frame still to come delays the start: at frame 300, at_frame 500 stores 500, while at
    // frame 600 it stores 0 and the reply gives 600 as the start. When waiting for a load the
    // reply gives 0, as the frame is not known yet.
    const bool ahead = at_frame > 0 && s_frame_count < uint64_t(at_frame);
    d.route_start_frame = ahead ? uint64_t(at_frame) : 0;
    d.route_wait_load = after_load == 1;
    d.route_active = true;
    const unsigned long long start = d.route_wait_load ? 0ull : ahead ? uint64_t(at_frame) : s_frame_count;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"steps\":%u,\"port\":%d,\"waiting_for_load\":%s,"
                          "\"start_frame\":%llu}\n",
                          id, d.route_count, port, d.route_wait_load ? "true" : "false", start);
}

void handle_input_route_stop(int id, const char*)
{
    debug_input_route_stop();
    reply_ok(id);
}

void handle_input_route_status(int id, const char*)
{
    const DebugInputState& d = debug_input_state();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":%s,\"steps\":%u,\"port\":%d,\"waiting_for_load\":%s,"
                          "\"index\":%u,\"remaining\":%d}\n",
                          id, d.route_active ? "true" : "false", d.route_count, d.route_port,
                          d.route_wait_load ? "true" : "false", d.route_index, d.route_remaining);
}

void handle_turbo(int id, const char* request)
{
    int on = member(request, "enabled");
    // "on" is accepted as a second name and is consulted when "enabled" is missing or negative.
    if (on < 0) on = member(request, "on");
    if (on < 0) return debug_reply_error(id, "missing enabled");
    debug_input_state().turbo = on != 0;
    // The reply asks for the resulting state instead of repeating the requested value, just as
    // handle_turbo_state does.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d}", id, debug_server_turbo_enabled());
}

void handle_turbo_state(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d}", id, debug_server_turbo_enabled());
}

}  // namespace debug_cmd
