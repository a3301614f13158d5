// The emulated controller on the serial port: digital pad, DualShock analog
// pad with its configuration commands and motors, JogCon, negCon, and the
// mouse, negCon device and GunCon that plug in its place.
#include <algorithm>
#include <cstring>
#include <initializer_list>

#include "runtime/devices/sio/sio_state.h"

namespace sio {

namespace {

// Pad IDs: the first reply byte.
constexpr uint8_t ID_DIGITAL = 0x41;
constexpr uint8_t ID_ANALOG = 0x73;
constexpr uint8_t ID_JOGCON = 0xE3;
constexpr uint8_t ID_NEGCON = 0x23;
constexpr uint8_t ID_CONFIG = 0xF3;
constexpr uint8_t ID_MOUSE = 0x12;
constexpr uint8_t ID_GUNCON = 0x63;
constexpr uint8_t REPLY_READY = 0x5A;

// Commands.
constexpr uint8_t CMD_POLL = 0x42;
constexpr uint8_t CMD_CONFIG = 0x43;
constexpr uint8_t CMD_SET_MODE = 0x44;
constexpr uint8_t CMD_STATUS = 0x45;
constexpr uint8_t CMD_CONST_46 = 0x46;
constexpr uint8_t CMD_CONST_47 = 0x47;
constexpr uint8_t CMD_CONST_4C = 0x4C;
constexpr uint8_t CMD_RUMBLE_MAP = 0x4D;
constexpr uint8_t CMD_4F = 0x4F;

// Mouse buttons byte: bit 3 left not pressed, bit 2 right not pressed.
constexpr uint8_t MOUSE_IDLE = 0xF0;
constexpr uint8_t MOUSE_LEFT_UP = 1u << 3;
constexpr uint8_t MOUSE_RIGHT_UP = 1u << 2;

// JogCon direction nibble of the poll.
constexpr uint8_t JOG_RIGHT = 1, JOG_LEFT = 2;

Pad& pad() { return s.pad; }

// The whole buffer is cleared before the copy, so bytes past the new length read as zero and
// nothing of an earlier reply remains. This only loads the answer. start_reply must follow to send
// it, or reset_idle drops it by setting the length back to 0.
void reply(std::initializer_list<uint8_t> bytes)
{
    Pad& p = pad();
    std::memset(p.response, 0, sizeof p.response);
    std::copy(bytes.begin(), bytes.end(), p.response);
    p.response_len = uint8_t(bytes.size());
}

// Ends the transaction with a chosen byte in RX and no ACK. RX is set here because
// pad_reset_protocol leaves it alone.
void reset_idle(uint8_t rx = 0xFF)
{
    pad_reset_protocol();
    s.regs.rx_data = rx;
}

bool is_negcon(uint8_t type) { return type == PAD_NEGCON; }

// Crossing into or out of the negCon leaves the DualShock's configuration.
void leave_dualshock_state()
{
    pad_leave_config();
    pad().mode_locked = 0;
    pad_reset_rumble();
}

// Runs at each address byte, so a type the host asked for takes effect between transactions and
// cannot change the length or ID of a reply already under way.
void apply_type_request()
{
    Pad& p = pad();
    if (p.type_req == TYPE_REQ_TOGGLE) {
        // A toggle is used up even when the pad is locked, unlike a request for a named type,
        // which stays pending.
        if (!p.mode_locked) {
            pad_reset_jogcon();
            if (p.type == PAD_JOGCON || p.type == PAD_NEGCON) leave_dualshock_state();
            p.type ^= 1;
            if (p.type == PAD_ANALOG || p.type == PAD_JOGCON) p.analog_device = p.type;
        }
        p.type_req = TYPE_REQ_NONE;
        return;
    }
    // Values above PAD_NEGCON name no type to switch to.
    if (p.type_req > PAD_NEGCON) return;
    const uint8_t t = p.type_req;
    const bool one_negcon = is_negcon(p.type) != is_negcon(t);
    // Configuration mode holds back any change. The lock holds back only changes that do not cross
    // the negCon boundary. The request is kept, and the next address byte tries it again.
    if (p.in_config || (p.mode_locked && !one_negcon)) return;
    // This comparison and the negCon one above need the old type, so they come before the
    // assignment.
    if (t != p.type) pad_reset_jogcon();
    if (one_negcon) leave_dualshock_state();
    p.type = t;
    // Remembers which analog type the game gets back when it sends set-mode with parameter 1.
    if (t == PAD_ANALOG || t == PAD_JOGCON) p.analog_device = t;
    p.type_req = TYPE_REQ_NONE;
}

// Answers only if the address, the selected slot and the connected bit all agree. Otherwise the
// pad stays idle and RX reads 0xFF without an ACK. A pending type request is applied first, even
// when the byte is not meant for the pad.
void address_byte(uint8_t byte)
{
    apply_type_request();
    Pad& p = pad();
    if (byte == ADDR_PAD && s.carried.selected_slot == pad_slot() && (p.connected & 1)) {
        p.active_logical = 0;
        p.state = PAD_COMMAND;
        s.regs.rx_data = 0xFF;
        // The first address byte answered while this flag is set gets 0x00 in place of 0xFF, once.
        if (p.power_on_first) {
            s.regs.rx_data = 0x00;
            p.power_on_first = 0;
        }
        ack();
    } else {
        s.regs.rx_data = 0xFF;
    }
}

// The debug hook's return value, not the stored buttons, is what the game sees.
uint16_t poll_buttons()
{
    return uint16_t(host_hooks().debug_server_update_poll(0, pad().buttons, pad().type));
}

// Steering is the left stick's X measured from centre, sent as a signed 16-bit value, low byte
// first: stick 0x70 gives -16, sent as F0 FF. The direction nibble compares it with the last reply
// built here, so the stored value is updated only after the reply is made. Motor command 3 while
// turning right gives 0x31.
void jogcon_poll(uint8_t id)
{
    Pad& p = pad();
    const uint16_t b = poll_buttons();
    const int16_t steer = int16_t(int(p.stick[0]) - 0x80);
    const int8_t now = int8_t(steer), last = p.jogcon_last_steering;
    const uint8_t dir = now > last ? JOG_RIGHT : now < last ? JOG_LEFT : 0;
    reply({id, REPLY_READY, uint8_t(b), uint8_t(b >> 8), uint8_t(steer), uint8_t(uint16_t(steer) >> 8),
           uint8_t((p.jogcon_motor_command << 4) | dir), 0});
    p.jogcon_last_steering = now;
}

// Also serves the config command outside configuration mode. A digital pad sends four bytes, but
// in configuration mode it sends eight like an analog one. The right stick goes out before the
// left.
void poll_reply(uint8_t id)
{
    Pad& p = pad();
    if (p.type == PAD_JOGCON) {
        jogcon_poll(id);
        return;
    }
    const uint16_t b = poll_buttons();
    if (p.type == PAD_DIGITAL && !p.in_config) {
        reply({id, REPLY_READY, uint8_t(b), uint8_t(b >> 8)});
        return;
    }
    reply({id, REPLY_READY, uint8_t(b), uint8_t(b >> 8), p.stick[2], p.stick[3], p.stick[0], p.stick[1]});
}

// Sends the reply's first byte and waits for the next.
void start_reply()
{
    Pad& p = pad();
    p.state = PAD_REPLY;
    // Byte 0 leaves now, so reply_byte continues at 1. The host byte that arrives at index 2 is
    // therefore the first parameter of the command.
    p.response_idx = 1;
    s.regs.rx_data = p.response[0];
    ack();
}

// The fifth byte tells whether the pad is out of digital mode. The JogCon differs from an analog
// pad only in the sixth byte.
void status_reply()
{
    if (pad().type == PAD_JOGCON) reply({ID_CONFIG, REPLY_READY, 0x01, 0x02, 0x01, 0x01, 0x01, 0x00});
    else reply({ID_CONFIG, REPLY_READY, 0x01, 0x02, uint8_t(pad().type != PAD_DIGITAL), 0x02, 0x01, 0x00});
}

// Commands of configuration mode (legacy off); false for one it does not answer.
bool config_reply(uint8_t cmd)
{
    const bool jog = pad().type == PAD_JOGCON;
    switch (cmd) {
    case CMD_SET_MODE:
    case CMD_4F: reply({ID_CONFIG, REPLY_READY, 0, 0, 0, 0, 0, 0}); return true;
    case CMD_STATUS: status_reply(); return true;
    // The parameter that selects the answer has not arrived yet. A default is loaded here, and
    // jogcon_parameter or config_parameter rewrites the later bytes at index 2, before they are
    // sent.
    case CMD_CONST_46:
        if (jog) reply({ID_CONFIG, REPLY_READY, 0, 0, 0, 0, 0, 0});
        else reply({ID_CONFIG, REPLY_READY, 0x00, 0x00, 0x01, 0x02, 0x00, 0x0A});
        return true;
    case CMD_CONST_47: reply({ID_CONFIG, REPLY_READY, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00}); return true;
    case CMD_CONST_4C:
        if (jog) reply({ID_CONFIG, REPLY_READY, 0, 0, 0, 0, 0, 0});
        else reply({ID_CONFIG, REPLY_READY, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00});
        return true;
    case CMD_RUMBLE_MAP: {
        // The reply is a copy, so the game reads back the old map while motor_parameter stores the
        // new one byte by byte.
        const uint8_t* m = pad().rumble_map;
        reply({ID_CONFIG, REPLY_READY, m[0], m[1], m[2], m[3], m[4], m[5]});
        return true;
    }
    default: return false;
    }
}

// Answers without regard to configuration mode and with the same bytes for all pad types, apart
// from the digital flag in the status. Set-mode is not answered.
bool legacy_reply(uint8_t cmd)
{
    switch (cmd) {
    case CMD_CONFIG:
    case CMD_RUMBLE_MAP: reply({ID_CONFIG, REPLY_READY, 0, 0, 0, 0, 0, 0}); return true;
    case CMD_STATUS:
        reply({ID_CONFIG, REPLY_READY, 0x01, 0x02, uint8_t(pad().type != PAD_DIGITAL), 0x02, 0x01, 0x00});
        return true;
    case CMD_CONST_46: reply({ID_CONFIG, REPLY_READY, 0x00, 0x00, 0x01, 0x02, 0x00, 0x0A}); return true;
    case CMD_CONST_47: reply({ID_CONFIG, REPLY_READY, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00}); return true;
    case CMD_CONST_4C: reply({ID_CONFIG, REPLY_READY, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00}); return true;
    default: return false;
    }
}

// Motion that does not fit a signed byte is carried to the next poll: 200 sends 127 and keeps 73.
// Buttons are active low, so left alone pressed gives 0xF4 and none pressed gives 0xFC.
void mouse_reply()
{
    Pad& p = pad();
    uint8_t buttons = MOUSE_IDLE;
    if (!(p.mouse_buttons & 1)) buttons |= MOUSE_LEFT_UP;
    if (!(p.mouse_buttons & 2)) buttons |= MOUSE_RIGHT_UP;
    int8_t sent[2];
    for (int i = 0; i < 2; ++i) {
        sent[i] = int8_t(std::clamp<int>(p.mouse_motion[i], -128, 127));
        p.mouse_motion[i] = int16_t(p.mouse_motion[i] - sent[i]);
    }
    reply({ID_MOUSE, REPLY_READY, 0xFF, buttons, uint8_t(sent[0]), uint8_t(sent[1])});
}

// The data must hold at least six bytes.
void device_reply(uint8_t id, const uint8_t* data)
{
    reply({id, REPLY_READY, data[0], data[1], data[2], data[3], data[4], data[5]});
}

void command_byte(uint8_t cmd)
{
    Pad& p = pad();
    p.response_idx = 1;
    p.current_cmd = cmd;
    // The pad may have been unplugged since its address byte was answered.
    if (p.active_logical != 0 || !(p.connected & 1)) {
        reset_idle();
        return;
    }
    switch (s.carried.device_kind) {
    case DEVICE_GUNCON:
    case DEVICE_NEGCON:
    case DEVICE_MOUSE:
        // Plugged devices know only the poll; anything else ends the transaction with 0xFF.
        if (cmd != CMD_POLL) {
            reset_idle();
            return;
        }
        if (s.carried.device_kind == DEVICE_GUNCON) device_reply(ID_GUNCON, p.guncon_data);
        else if (s.carried.device_kind == DEVICE_NEGCON) device_reply(ID_NEGCON, p.negcon_data);
        else mouse_reply();
        start_reply();
        return;
    default: break;
    }

    if (p.type == PAD_NEGCON) {
        // Only a real poll goes through the debug hook.
        const uint16_t b = cmd == CMD_POLL ? poll_buttons() : p.buttons;
        reply({ID_NEGCON, REPLY_READY, uint8_t(b), uint8_t(b >> 8), p.stick[0], p.negcon_analog[0],
               p.negcon_analog[1], p.negcon_analog[2]});
        // Other commands show the negCon ID in RX but end there, without an ACK.
        if (cmd == CMD_POLL) start_reply();
        else reset_idle(ID_NEGCON);
        return;
    }

    // Configuration mode hides the real type behind its own ID, so it is tested first.
    const uint8_t id = p.in_config               ? ID_CONFIG
                       : p.type == PAD_DIGITAL   ? ID_DIGITAL
                       : p.type == PAD_ANALOG    ? ID_ANALOG
                                                 : ID_JOGCON;
    bool answered = false;
    if (cmd == CMD_POLL) {
        poll_reply(id);
        answered = true;
    } else if (!p.supports_config) {
        // A digital pad without configuration support leaves its ID in RX for an unknown command,
        // unless one of the two model flags is set.
        const bool plain_digital = p.type == PAD_DIGITAL && !s.models.pin_f_commands && !s.models.source_pad_ack;
        reset_idle(plain_digital ? id : 0xFF);
        return;
    } else if (g_pad_legacy_cfg) {
        answered = legacy_reply(cmd);
    } else if (cmd == CMD_CONFIG) {
        // Entering configuration mode is answered like a poll, with the current ID. The mode
        // itself changes later, when config_parameter sees the parameter.
        if (p.in_config) reply({ID_CONFIG, REPLY_READY, 0, 0, 0, 0, 0, 0});
        else poll_reply(id);
        answered = true;
    } else if (p.in_config) {
        answered = config_reply(cmd);
    } else if ((cmd >= CMD_SET_MODE && cmd <= CMD_CONST_47) || cmd == CMD_CONST_4C || cmd == CMD_RUMBLE_MAP) {
        // These configuration commands, sent outside configuration mode, return the ID and then
        // stop.
        reset_idle(id);
        return;
    }
    if (answered) start_reply();
    else reset_idle();
}

// Called at index 2, while bytes 3 to 7 are still unsent. Parameters not listed leave the loaded
// reply as it is.
void jogcon_parameter(uint8_t byte)
{
    Pad& p = pad();
    if (p.type != PAD_JOGCON) return;
    uint8_t* r = p.response;
    switch (p.current_cmd) {
    case CMD_CONST_46:
        if (byte == 1) r[4] = 0x01, r[5] = 0x01, r[6] = 0x01, r[7] = 0x14;
        else if (byte == 0) r[4] = 0x01, r[5] = 0x02, r[6] = 0x00, r[7] = 0x0A;
        break;
    case CMD_CONST_47:
        if (byte) std::memset(r + 4, 0, 4);
        break;
    case CMD_CONST_4C:
        if (byte == 1) r[4] = 0x03;
        else if (byte == 0) r[5] = 0x04;
        break;
    default: break;
    }
}

// Index 2 to 7 matches map entries 0 to 5. Entry value 0 drives the small motor and 1 the large
// one; others drive nothing. With a map starting 00 01, the poll byte at index 2 sets the small
// motor and the one at index 3 the large. On a JogCon, value 0 splits the byte instead: 0x35 is
// command 3, strength 5.
void motor_parameter(uint8_t index, uint8_t byte)
{
    Pad& p = pad();
    if (index < 2 || index > 7) return;
    if (p.current_cmd == CMD_POLL && p.type != PAD_NEGCON) {
        const uint8_t m = p.rumble_map[index - 2];
        if (p.type == PAD_JOGCON && m == 0) {
            p.jogcon_motor_command = byte >> 4;
            p.jogcon_motor_strength = byte & 0x0F;
        } else if (m == 0) {
            p.rumble_small = byte;
        } else if (m == 1) {
            p.rumble_large = byte;
        }
    } else if (p.current_cmd == CMD_RUMBLE_MAP) {
        p.rumble_map[index - 2] = byte;
    }
}

void config_parameter(uint8_t index, uint8_t byte)
{
    Pad& p = pad();
    uint8_t* r = p.response;
    // Any value other than 1 leaves configuration mode.
    if (p.current_cmd == CMD_CONFIG && index == 2) p.in_config = byte == 1;
    if (p.current_cmd == CMD_SET_MODE && index == 2) {
        p.type = byte == 1 ? p.analog_device : uint8_t(PAD_DIGITAL);
        // The game's own choice of mode cancels a change the host still had pending.
        p.type_req = TYPE_REQ_NONE;
    }
    // Values other than 2 and 3 leave the lock unchanged.
    if (p.current_cmd == CMD_SET_MODE && index == 3) {
        if (byte == 2) p.mode_locked = 0;
        else if (byte == 3) p.mode_locked = 1;
    }
    // Parameter 0 keeps the answer config_reply loaded. The JogCon has its own handler.
    if (index != 2 || byte == 0 || (p.type != PAD_DIGITAL && p.type != PAD_ANALOG)) return;
    if (p.current_cmd == CMD_CONST_46) {
        if (byte == 1) r[3] = 0x00, r[4] = 0x01, r[5] = 0x01, r[6] = 0x01, r[7] = 0x14;
        else std::memset(r + 3, 0, 5);
    } else if (p.current_cmd == CMD_CONST_47) {
        std::memset(r + 3, 0, 5);
    } else if (p.current_cmd == CMD_CONST_4C) {
        if (byte == 1) r[3] = 0x00, r[4] = 0x00, r[5] = 0x07, r[6] = 0x00, r[7] = 0x00;
        else std::memset(r + 3, 0, 5);
    }
}

// The incoming byte is handled before the outgoing one is fetched, so a parameter can still change
// what follows. For a four-byte digital reply, indexes 1 and 2 are acknowledged and index 3 ends
// the transaction.
void reply_byte(uint8_t byte)
{
    Pad& p = pad();
    const uint8_t index = p.response_idx;
    if (p.active_logical == 0) {
        if (index == 2) jogcon_parameter(byte);
        motor_parameter(index, byte);
        if (!g_pad_legacy_cfg) config_parameter(index, byte);
    }
    if (index >= p.response_len) {
        reset_idle();
        return;
    }
    s.regs.rx_data = p.response[index];
    p.response_idx = uint8_t(index + 1);
    if (p.response_idx >= p.response_len) {
        pad_reset_protocol();  // keeps RX: the last byte has no ACK
        return;
    }
    ack();
}

}  // namespace

// Leaves RX and the response bytes untouched; with the length at 0 they are no longer sent.
void pad_reset_protocol()
{
    Pad& p = pad();
    p.state = PAD_IDLE;
    p.response_len = p.response_idx = 0;
    p.current_cmd = 0;
}

void pad_reset_rumble()
{
    // 0xFF assigns no motor, so poll bytes move nothing until the game writes a map.
    std::memset(pad().rumble_map, 0xFF, sizeof pad().rumble_map);
    pad().rumble_small = pad().rumble_large = 0;
}

void pad_reset_jogcon()
{
    pad().jogcon_last_steering = 0;
    pad().jogcon_motor_command = 0;
    pad().jogcon_motor_strength = 0;
}

void pad_leave_config() { pad().in_config = 0; }

void pad_reset_port_device_data()
{
    // A default-constructed Pad supplies the idle values, so they are defined only in the type.
    // Fields of the pad itself are not touched.
    const Pad idle;
    Pad& p = pad();
    std::memcpy(p.mouse_motion, idle.mouse_motion, sizeof p.mouse_motion);
    p.mouse_buttons = idle.mouse_buttons;
    std::memcpy(p.negcon_data, idle.negcon_data, sizeof p.negcon_data);
    std::memcpy(p.guncon_data, idle.guncon_data, sizeof p.guncon_data);
}

// Takes one byte from the console and leaves the answer in RX. ANSWERED is set in every state,
// even when the pad ignored the byte.
void pad_process_byte(uint8_t byte)
{
    switch (pad().state) {
    case PAD_IDLE: address_byte(byte); break;
    case PAD_COMMAND: command_byte(byte); break;
    case PAD_REPLY: reply_byte(byte); break;
    default: reset_idle(); break;
    }
    s.regs.stat |= stat::ANSWERED;
}

}  // namespace sio
