// The operations through which the host side sets the emulated pad's inputs,
// type and connection, plugs other devices into the port, and reads back the
// motors and modes the game set. Only port 0 has a pad: setters ignore other
// ports and getters answer neutral values for them.
#include <algorithm>
#include <cstring>

#include "runtime/devices/sio/sio_state.h"

extern "C" {
// When nonzero, command_byte answers configuration commands from legacy_reply, and reply_byte
// skips config_parameter.
int32_t g_pad_legacy_cfg = 0;
}

namespace sio {
namespace {

// These bits are forced to 1, which reads as released, whatever the host passes.
constexpr uint16_t NEGCON_IDLE_BITS = 0xC707;
constexpr uint16_t GUNCON_IDLE_BITS = 0x9FF7;

Pad& pad() { return s.pad; }

// Anything out of range becomes a digital pad, not the nearest valid type: -1 and PAD_NEGCON + 1
// both do.
uint8_t clamp_type(int32_t type) { return type >= 0 && type <= PAD_NEGCON ? uint8_t(type) : uint8_t(PAD_DIGITAL); }

// Only the low eight bits are kept, so callers must pass 0 to 255: 256 would become 0.
void set_sticks(int32_t lx, int32_t ly, int32_t rx, int32_t ry)
{
    uint8_t* st = pad().stick;
    st[0] = uint8_t(lx), st[1] = uint8_t(ly), st[2] = uint8_t(rx), st[3] = uint8_t(ry);
}

// Stops the motors but keeps the game's motor map, unlike pad_reset_rumble.
void motors_off() { pad().rumble_small = pad().rumble_large = 0; }

// Leaving the DualShock's configuration: config mode off, unlocked, rumble reset.
void reset_dualshock_config()
{
    pad_leave_config();
    pad().mode_locked = 0;
    pad_reset_rumble();
}

// Changes the type at once, without looking at the lock or at configuration mode as a queued
// request does. The old type is needed by both tests, so it is overwritten last.
void change_type(uint8_t t)
{
    Pad& p = pad();
    if (t != p.type) pad_reset_jogcon();
    if ((p.type == PAD_NEGCON) != (t == PAD_NEGCON)) reset_dualshock_config();
    p.type = t;
}

// True while the game holds the select line with slot 0 chosen.
bool port1_selected() { return (s.regs.ctrl & ctrl::SELECT) && ctrl::slot(s.regs.ctrl) == 0; }

}  // namespace
}  // namespace sio

using namespace sio;

extern "C" {

void sio_set_pad_state_slot(int32_t port, int32_t buttons)
{
    if (port == 0) pad().buttons = uint16_t(buttons);
}

// Active low: 0xFFFF is nothing pressed.
void sio_set_pad_state(int32_t buttons) { pad().buttons = uint16_t(buttons); }

void sio_set_pad_sticks(int32_t port, int32_t lx, int32_t ly, int32_t rx, int32_t ry)
{
    if (port == 0) set_sticks(lx, ly, rx, ry);
}

// Takes effect immediately and drops any queued change, which would otherwise undo it at the next
// address byte.
void sio_set_pad_analog(int32_t port, int32_t analog, int32_t lx, int32_t ly, int32_t rx, int32_t ry)
{
    if (port != 0) return;
    change_type(analog ? PAD_ANALOG : PAD_DIGITAL);
    // Going digital leaves analog_device alone, so the game can still switch back to the analog
    // type it had.
    if (analog) pad().analog_device = PAD_ANALOG;
    pad().type_req = TYPE_REQ_NONE;
    set_sticks(lx, ly, rx, ry);
}

void sio_set_pad_type(int32_t port, int32_t type, int32_t lx, int32_t ly, int32_t rx, int32_t ry)
{
    if (port != 0) return;
    const uint8_t t = clamp_type(type);
    // Without configuration support command_byte would refuse the JogCon's configuration commands.
    // Other types leave the setting as it was.
    if (t == PAD_JOGCON) pad().supports_config = 1;
    change_type(t);
    if (t == PAD_ANALOG || t == PAD_JOGCON) pad().analog_device = t;
    pad().type_req = TYPE_REQ_NONE;
    set_sticks(lx, ly, rx, ry);
}

// Queues the change for the next address byte, where apply_type_request carries it out. Asking for
// the type already in use cancels what was queued, and a later request replaces an earlier one.
void sio_request_pad_type(int32_t port, int32_t type)
{
    if (port != 0) return;
    const uint8_t t = clamp_type(type);
    if (t == PAD_JOGCON) pad().supports_config = 1;
    pad().type_req = t == pad().type ? TYPE_REQ_NONE : t;
}

// Works like a press of the pad's mode button, refused with 0 when the pad is absent, locked, not
// configurable, or of a type other than digital and analog.
int32_t sio_toggle_pad_mode(int32_t port)
{
    const Pad& p = pad();
    if (port != 0 || !(p.connected & 1) || !p.supports_config || p.mode_locked || p.analog_device != PAD_ANALOG ||
        (p.type != PAD_DIGITAL && p.type != PAD_ANALOG))
        return 0;
    // A second press before the next address byte cancels the first. Both return 1.
    pad().type_req = p.type_req == TYPE_REQ_TOGGLE ? TYPE_REQ_NONE : TYPE_REQ_TOGGLE;
    return 1;
}

void sio_set_pad_config_capable(int32_t port, int32_t on)
{
    if (port != 0) return;
    pad().supports_config = on != 0;
    // Configuration mode must end here, because command_byte no longer accepts the command that
    // would leave it.
    if (!on) {
        pad_leave_config();
        motors_off();
    }
}

// Only bit 0 stands for this pad; the other bits are kept. Unplugging also stops the motors, so
// they do not resume when the pad comes back.
void sio_set_pad_connected(int32_t port, int32_t on)
{
    if (port != 0) return;
    if (on) {
        pad().connected |= 1;
        return;
    }
    pad().connected &= uint8_t(~1u);
    motors_off();
    pad_reset_jogcon();
}

void sio_connect_pad(int32_t port) { sio_set_pad_connected(port, 1); }

// Feeds the pad while its type is PAD_NEGCON. The negCon plugged in as a separate device takes its
// data from sio_set_negcon_state.
void sio_set_pad_negcon(int32_t port, int32_t i, int32_t ii, int32_t l)
{
    if (port != 0) return;
    uint8_t* n = pad().negcon_analog;
    n[0] = uint8_t(i), n[1] = uint8_t(ii), n[2] = uint8_t(l);
}

void sio_set_pad_mode_button(int32_t port, int32_t pressed)
{
    if (port != 0 || !s.models.pad_mode_model) return;
    Pad& p = pad();
    p.mode_button = pressed != 0;
    // While the game has the port selected, the previous level is not updated. A button pressed
    // then and still held at the first call after deselection counts as a new press; one released
    // before that is missed.
    if (!s.models.pad_mode_on_input || port1_selected()) return;
    // Acts on the press, not on the hold. A press while locked is used up without effect.
    if (p.mode_button && !p.mode_previous && !p.mode_locked) p.type ^= 1;
    p.mode_previous = p.mode_button;
}

// Restores the digital pad's starting settings. Connection, plugged device and the transaction in
// progress stay as they are.
void sio_reset_dualshock(int32_t port)
{
    if (port != 0) return;
    Pad& p = pad();
    p.analog_device = PAD_ANALOG;
    reset_dualshock_config();
    p.mode_button = p.mode_previous = 0;
    std::memset(p.negcon_analog, 0, sizeof p.negcon_analog);
    pad_reset_jogcon();
    p.buttons = 0xFFFF;
    p.supports_config = 1;
    p.type = PAD_DIGITAL;
    p.type_req = TYPE_REQ_NONE;
    set_sticks(0x80, 0x80, 0x80, 0x80);
}

void sio_set_port_device(int32_t port, int32_t kind)
{
    if (port != 0) return;
    // Unknown kinds fall back to the ordinary pad.
    const uint8_t k = kind >= DEVICE_MOUSE && kind <= DEVICE_GUNCON ? uint8_t(kind) : uint8_t(DEVICE_PAD);
    // Plugging in the same device again must not wipe the motion or button data it has gathered.
    if (k == s.carried.device_kind) return;
    s.carried.device_kind = k;
    pad_reset_port_device_data();
    pad().type_req = TYPE_REQ_NONE;
    reset_dualshock_config();
}

// Motion adds up between polls, and mouse_reply takes out at most one signed byte per axis each
// time. The limit bounds how much can pile up if the game does not poll.
void sio_mouse_add_motion(int32_t port, int32_t dx, int32_t dy)
{
    if (port != 0 || s.carried.device_kind != DEVICE_MOUSE) return;
    int16_t* m = pad().mouse_motion;
    m[0] = int16_t(std::clamp(m[0] + dx, -MOUSE_MOTION_LIMIT, MOUSE_MOTION_LIMIT));
    m[1] = int16_t(std::clamp(m[1] + dy, -MOUSE_MOTION_LIMIT, MOUSE_MOTION_LIMIT));
}

void sio_set_mouse_buttons(int32_t port, int32_t left, int32_t right)
{
    if (port != 0 || s.carried.device_kind != DEVICE_MOUSE) return;
    // Stored active high, left in bit 0 and right in bit 1; mouse_reply inverts them.
    pad().mouse_buttons = uint8_t((left ? 1 : 0) | (right ? 2 : 0));
}

void sio_mouse_clear_motion(int32_t port)
{
    if (port == 0) pad().mouse_motion[0] = pad().mouse_motion[1] = 0;
}

void sio_set_negcon_state(int32_t port, int32_t buttons, int32_t twist, int32_t i, int32_t ii, int32_t l)
{
    if (port != 0 || s.carried.device_kind != DEVICE_NEGCON) return;
    // Passing 0 gives 0xC707, sent as 07 C7.
    const uint16_t b = uint16_t(buttons) | NEGCON_IDLE_BITS;
    const uint8_t data[6] = {uint8_t(b), uint8_t(b >> 8), uint8_t(twist), uint8_t(i), uint8_t(ii), uint8_t(l)};
    std::memcpy(pad().negcon_data, data, sizeof data);
}

void sio_set_guncon_state(int32_t port, int32_t buttons, int32_t x, int32_t y)
{
    if (port != 0 || s.carried.device_kind != DEVICE_GUNCON) return;
    const uint16_t b = uint16_t(buttons) | GUNCON_IDLE_BITS;
    // Coordinates go out as 16 bits, low byte first: x = 300 is sent as 2C 01.
    const uint8_t data[6] = {uint8_t(b), uint8_t(b >> 8), uint8_t(x), uint8_t(x >> 8), uint8_t(y), uint8_t(y >> 8)};
    std::memcpy(pad().guncon_data, data, sizeof data);
}

void sio_set_pads_swapped(int32_t on) { s.carried.pads_swapped = on != 0; }

void sio_set_legacy_cfg(int32_t on)
{
    g_pad_legacy_cfg = on != 0;
    // Legacy mode skips config_parameter, the code that ends configuration mode, so a pad left in
    // it would go on answering polls with the configuration ID.
    pad_leave_config();
}

// Multitap switches are accepted and ignored, and the matching getters report 0.
void sio_set_multitap(int32_t) {}
void sio_set_multitap_port(int32_t) {}

int32_t sio_set_multitap_analog(int32_t analog)
{
    s.carried.multitap_analog = analog != 0;
    return s.carried.multitap_analog;
}

// Brings the pad to one fixed state whatever it was before: a connected, centred, unlocked digital
// pad with nothing pressed and no transaction open. The argument is not used.
void sio_netplay_canonicalize_session_pads(int32_t)
{
    Pad& p = pad();
    s.carried.pads_swapped = 0;
    pad_reset_protocol();
    // pad_reset_protocol leaves old reply bytes in the buffer, and they would still differ between
    // pads with different pasts.
    std::memset(p.response, 0, sizeof p.response);
    s.carried.selected_slot = 0;
    p.active_logical = 0;
    if (pad_active()) s.active_device = DEV_NONE;
    if (s.carried.device_kind != DEVICE_PAD) {
        s.carried.device_kind = DEVICE_PAD;
        pad_reset_port_device_data();
        pad_leave_config();
        p.type_req = TYPE_REQ_NONE;
    }
    p.connected |= 1;
    if (p.type != PAD_DIGITAL) pad_reset_jogcon();
    p.type = PAD_DIGITAL;
    set_sticks(0x80, 0x80, 0x80, 0x80);
    p.buttons = 0xFFFF;
    p.supports_config = 1;
    reset_dualshock_config();
    p.analog_device = PAD_ANALOG;
    p.type_req = TYPE_REQ_NONE;
}

int32_t sio_get_pad_buttons(void) { return pad().buttons; }
int32_t sio_get_pad_buttons_slot(int32_t port) { return port == 0 ? pad().buttons : 0xFFFF; }

// A null pointer is ignored. Otherwise four bytes are written, all centred for other ports.
void sio_get_pad_sticks(int32_t port, uint8_t* out4)
{
    if (!out4) return;
    if (port == 0) std::memcpy(out4, pad().stick, 4);
    else std::memset(out4, 0x80, 4);
}

int32_t sio_get_pad_connected(int32_t port) { return port == 0 ? pad().connected & 1 : 0; }
// Returns the type number, not a yes or no.
int32_t sio_get_pad_analog(int32_t port) { return port == 0 ? pad().type : 0; }
int32_t sio_get_port_device(int32_t port) { return port == 0 ? s.carried.device_kind : 0; }
int32_t sio_get_pad_config_capable(int32_t port) { return port == 0 ? pad().supports_config : 0; }
int32_t sio_get_pad_config_mode(int32_t port) { return port == 0 ? pad().in_config : 0; }
int32_t sio_get_pad_mode_locked(int32_t port) { return port == 0 ? pad().mode_locked : 0; }
int32_t sio_get_pad_mode_button(int32_t port) { return port == 0 ? pad().mode_button : 0; }

void sio_get_pad_negcon(int32_t port, uint8_t* out3)
{
    if (!out3) return;
    if (port == 0) std::memcpy(out3, pad().negcon_analog, 3);
    else std::memset(out3, 0, 3);
}

// An unplugged pad reports still motors. Either pointer may be null, and the small motor's value
// is also the return value.
int32_t sio_get_pad_rumble(int32_t port, int32_t* small_motor, int32_t* large_motor)
{
    const bool live = port == 0 && (pad().connected & 1);
    const int32_t sm = live ? pad().rumble_small : 0, lg = live ? pad().rumble_large : 0;
    if (small_motor) *small_motor = sm;
    if (large_motor) *large_motor = lg;
    return sm;
}

int32_t sio_get_pad_jogcon_motor(int32_t port, int32_t* command, int32_t* strength)
{
    // Zero unless a connected JogCon is the current type, so values left from another type do not
    // show.
    const bool live = port == 0 && (pad().connected & 1) && pad().type == PAD_JOGCON;
    const int32_t c = live ? pad().jogcon_motor_command : 0, st = live ? pad().jogcon_motor_strength : 0;
    if (command) *command = c;
    if (strength) *strength = st;
    return c;
}

int32_t sio_get_pads_swapped(void) { return s.carried.pads_swapped; }
int32_t sio_get_legacy_cfg(void) { return g_pad_legacy_cfg; }
int32_t sio_get_multitap_analog(void) { return s.carried.multitap_analog; }
int32_t sio_get_multitap(void) { return 0; }
int32_t sio_get_multitap_port(void) { return 0; }
int32_t sio_pad_on_multitap(int32_t) { return 0; }

}  // extern "C"
