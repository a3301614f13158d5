// Host stick axes to the pad's stick bytes, and a wheel's force feedback for a JogCon.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "runtime/devices/input/input.h"
#include "runtime/devices/input/keybinds.h"
#include "runtime/devices/sio/sio.h"

// jogcon_ffb_frame tests this for exactly 1; psx_jogcon_ffb_set_player_enabled stores 0 or 1 here.
uint8_t g_jogcon_ffb = 0;
uint8_t g_jogcon_ffb_invert = 0;

namespace {

// Longer than a 50 or 60 Hz frame (20 or 16.7 ms), so a command renewed each frame leaves no gap
// between effects.
constexpr uint32_t kEffectMs = 120;

// Clamps before taking the high byte, because 40000 would otherwise wrap to 28 instead of giving
// 255. Zero gives 0x80, 16384 gives 192 and 32767 gives 255; the shift rounds down, so -1 already
// gives 0x7F.
uint8_t to_byte(double v)
{
    long r = std::lround(v);  // halves away from zero
    if (r < -32767) r = -32768;
    if (r > 32767) r = 32767;
    return uint8_t(((r >> 8) + 0x80) & 0xFF);
}

// A player value of 0 or less means "use the global setting", so a player cannot ask for a zero
// dead zone while the global one is larger.
int32_t effective_deadzone(const PlayerInput* p)
{
    return p && p->stick_deadzone > 0 ? p->stick_deadzone : controller_deadzone;
}

// A second source on the row makes this false, even when one of the two is the expected axis.
bool row_is(const PsxButtonMap& row, int kind, int axis)
{
    return row.sources.size() == 1 && row.sources[0] == ControllerSource{kind, axis};
}

// One active source is enough. Any kind other than a button or a positive axis is read as a
// negative axis, and an axis resting exactly on the threshold does not count.
bool row_active(platform::Gamepad* pad, const PsxButtonMap& row, int32_t threshold)
{
    for (const ControllerSource& s : row.sources) {
        if (s.kind == input::SOURCE_BUTTON ? platform::gamepad_button(pad, s.index)
            : s.kind == input::SOURCE_AXIS_POSITIVE ? platform::gamepad_axis(pad, s.index) > threshold
                                                    : platform::gamepad_axis(pad, s.index) < -threshold)
            return true;
    }
    return false;
}

// Plays both parts of a command on the effects the device has; a negative effect id means that
// part is absent. A zero level stops its effect, so switching from constant to spring silences the
// constant force.
void ffb_play(PsxJogconHaptic* c, const PsxJogconFfb* cmd, uint32_t length_ms)
{
    if (!c || !c->device || !cmd) return;
    if (c->constant_effect >= 0) {
        // The command carries the signed force in an unsigned field; the cast brings the sign
        // back.
        const int16_t level = int16_t(cmd->constant);
        platform::haptic_update_constant(c->device, c->constant_effect, length_ms, level);
        level ? platform::haptic_run(c->device, c->constant_effect) : platform::haptic_stop(c->device, c->constant_effect);
    }
    if (c->spring_effect >= 0) {
        platform::haptic_update_spring(c->device, c->spring_effect, length_ms, cmd->spring);
        cmd->spring ? platform::haptic_run(c->device, c->spring_effect)
                    : platform::haptic_stop(c->device, c->spring_effect);
    }
}

void ffb_stop(PsxJogconHaptic* c)
{
    if (c && c->device) platform::haptic_stop_all(c->device);
}

}  // namespace

// Scales the stick as a vector, so its direction survives the dead zone. With a dead zone of 8000
// and no anti dead zone, (20000, 0) gives t = 12000 / 24767 = 0.4845, a length of 15876 and the
// bytes 190 and 128.
void psx_stick_to_dualshock(int x, int y, int deadzone, int anti_deadzone, uint8_t* out_x, uint8_t* out_y)
{
    const int dz = std::clamp(deadzone, 0, 32767);
    const int anti = std::clamp(anti_deadzone, 0, 32767);
    const double m = std::sqrt(double(x) * x + double(y) * y);
    uint8_t bx = 0x80, by = 0x80;
    // A dead zone of 32767 would divide by zero below, and so would a centred stick when the dead
    // zone is 0; both stay at 0x80.
    if (dz != 32767 && m > dz && m > 0) {
        // Diagonals can be longer than 32767, so the length is capped: (32767, 32767) has length
        // 46340 and comes out as 218 on both axes.
        const double t = std::clamp((std::min(m, 32767.0) - dz) / (32767.0 - dz), 0.0, 1.0);
        // Just outside the dead zone the output length starts at the anti dead zone, then rises
        // linearly to 32767.
        const double s = ((32767.0 - anti) * t + anti) / m;
        bx = to_byte(x * s);
        by = to_byte(y * s);
    }
    if (out_x) *out_x = bx;
    if (out_y) *out_y = by;
}

// Applies the same curve to one axis alone, with the absolute value as the length, so the other
// axis has no influence.
uint8_t psx_stick_axis_to_byte(int value, int deadzone, int anti_deadzone)
{
    const int dz = std::max(deadzone, 0);
    const int anti = std::clamp(anti_deadzone, 0, 32767);
    const double m = std::fabs(double(value));
    if (dz >= 32767 || value == 0 || m <= dz) return 0x80;
    const double t = std::clamp((std::min(m, 32767.0) - dz) / (32767.0 - dz), 0.0, 1.0);
    return to_byte(value * (((32767.0 - anti) * t + anti) / m));
}

// Fills left x, left y, right x, right y. Everything starts centred, and stays so for a null
// player or a gamepad player whose pad is not open.
void pad_sticks_for(const PlayerInput* player, int keyboard_player, uint8_t out[4], bool twist)
{
    out[0] = out[1] = out[2] = out[3] = 0x80;
    if (!player) return;
    if (player->kind == input::KIND_GAMEPAD && player->gamepad) {
        const PsxButtonMap* map = controller_map_for(player);
        const int32_t dz = effective_deadzone(player);
        for (int stick = 0; stick < 2; ++stick) {
            const int row = 16 + stick * 4;  // up, down, left, right
            const int ax = stick * 2, ay = ax + 1;
            // The analog path needs all four directions on their standard axis; rebinding a single
            // one makes the whole stick digital, with the dead zone as its threshold.
            const bool canonical = row_is(map[row], input::SOURCE_AXIS_NEGATIVE, ay) &&
                                   row_is(map[row + 1], input::SOURCE_AXIS_POSITIVE, ay) &&
                                   row_is(map[row + 2], input::SOURCE_AXIS_NEGATIVE, ax) &&
                                   row_is(map[row + 3], input::SOURCE_AXIS_POSITIVE, ax);
            uint8_t* xy = out + stick * 2;
            if (canonical) {
                const int x = platform::gamepad_axis(player->gamepad, ax);
                psx_stick_to_dualshock(x, platform::gamepad_axis(player->gamepad, ay), dz, controller_anti_deadzone,
                                       &xy[0], &xy[1]);
                // For a twist, vertical movement must not leak into x. With a dead zone of 8000,
                // (3000, 20000) would move x in the vector version, but here x stays at 0x80.
                if (twist && stick == 0) xy[0] = psx_stick_axis_to_byte(x, dz, controller_anti_deadzone);
            } else {
                // Later tests win: right beats left and down beats up when both are held.
                if (row_active(player->gamepad, map[row + 2], dz)) xy[0] = 0;
                if (row_active(player->gamepad, map[row + 3], dz)) xy[0] = 255;
                if (row_active(player->gamepad, map[row], dz)) xy[1] = 0;
                if (row_active(player->gamepad, map[row + 1], dz)) xy[1] = 255;
            }
        }
    } else if (player->kind == input::KIND_KEYBOARD) {
        platform::Window* w = input::main_window();
        // Keys are ignored while another window has the focus; without a main window they are read
        // regardless.
        if (!w || platform::window_has_input_focus(w)) psx_keybinds_sticks(platform::keyboard_state(), keyboard_player, out);
    }
}

// Merges all connected gamepads into bytes the caller has already filled. A centred stick leaves
// them alone, so the last pad in the list with a moved stick wins, separately for left and right.
void dev_any_controller_sticks(uint8_t sticks[4])
{
    for (const platform::JoystickInfo& j : platform::joysticks()) {
        if (!j.is_gamepad) continue;
        platform::Gamepad* pad = platform::gamepad_open(j.instance);
        if (!pad) continue;
        uint8_t l[2], r[2];
        psx_stick_to_dualshock(platform::gamepad_axis(pad, 0), platform::gamepad_axis(pad, 1), controller_deadzone,
                               controller_anti_deadzone, &l[0], &l[1]);
        psx_stick_to_dualshock(platform::gamepad_axis(pad, 2), platform::gamepad_axis(pad, 3), controller_deadzone,
                               controller_anti_deadzone, &r[0], &r[1]);
        if (!(l[0] == 0x80 && l[1] == 0x80)) sticks[0] = l[0], sticks[1] = l[1];
        if (!(r[0] == 0x80 && r[1] == 0x80)) sticks[2] = r[0], sticks[3] = r[1];
        platform::gamepad_close(pad);
    }
}

// Returns 1 when an input source was consulted, even if its sticks are centred. Except for a null
// out, the bytes are centred before any return of 0.
extern "C" int psx_mod_read_local_pad_sticks(int port, uint8_t out[4])
{
    if (!out) return 0;
    out[0] = out[1] = out[2] = out[3] = 0x80;
    if (port != 0) return 0;
    const PlayerInput& p = g_players[0];
    // A gamepad player without an open pad falls through to the shared development input below.
    if (p.kind == input::KIND_KEYBOARD || (p.kind == input::KIND_GAMEPAD && p.gamepad)) {
        pad_sticks_for(&p, 1, out, false);
        return 1;
    }
    if (!dev_any_input_enabled()) return 0;
    platform::Window* w = input::main_window();
    if (!w || platform::window_has_input_focus(w)) psx_keybinds_sticks(platform::keyboard_state(), 1, out);
    // Runs after the keyboard, so a moved controller stick replaces the keyboard's values.
    dev_any_controller_sticks(out);
    return 1;
}

// The record is reset without closing what it held, so an open one must go through
// psx_jogcon_haptic_close first. The device is stored only on success, which needs at least one
// usable effect.
int psx_jogcon_haptic_open(PsxJogconHaptic* record, platform::Gamepad* pad)
{
    if (!record) return 0;
    *record = PsxJogconHaptic{};
    if (!pad) return 0;
    platform::Haptic* h = platform::haptic_open(pad);
    if (!h) return 0;
    const uint32_t features = platform::haptic_features(h);
    if (features & platform::kHapticConstant) record->constant_effect = platform::haptic_new_constant(h, kEffectMs, 0);
    if (features & platform::kHapticSpring) record->spring_effect = platform::haptic_new_spring(h, kEffectMs, 0);
    if (record->constant_effect < 0 && record->spring_effect < 0) {
        platform::haptic_close(h);
        return 0;
    }
    record->device = h;
    return 1;
}

void psx_jogcon_haptic_close(PsxJogconHaptic* record)
{
    if (!record) return;
    if (record->device) {
        platform::haptic_stop_all(record->device);
        platform::haptic_close(record->device);
    }
    *record = PsxJogconHaptic{};
}

// The backend keeps the record's address, so the record must outlive it.
PsxJogconFfbBackend psx_jogcon_haptic_backend(PsxJogconHaptic* context) { return {context, ffb_play, ffb_stop}; }

// Only the low four bits of each value count. Command 1 pushes one way, 2 the other, and 3 to 15
// select the spring; invert affects just the constant force. Command 2 at strength 8 gives 8 *
// 32767 / 15 = 17475, stored negated as 48061. On false, out is left untouched.
bool jogcon_ffb_command(int command, int strength, bool invert, PsxJogconFfb* out)
{
    const int c = command & 0x0F, n = strength & 0x0F;
    if (c == 0 || n == 0) return false;
    const int level = n * 32767 / 15;
    int constant = 0, spring = 0;
    if (c >= 3)
        spring = level;
    else
        constant = (c == 1 ? level : -level) * (invert ? -1 : 1);
    *out = PsxJogconFfb{uint16_t(int16_t(constant)), uint16_t(spring)};
    return true;
}

// Drives the first player's wheel from the motor command on port 0. With the setting off, another
// pad type or no active command, it stops whatever was playing.
void jogcon_ffb_frame(void)
{
    PlayerInput& p = g_players[0];
    const PsxJogconFfbBackend backend = psx_jogcon_haptic_backend(&p.haptic);
    int32_t command = 0, strength = 0;
    const bool jogcon = g_jogcon_ffb == 1 && sio_get_pad_analog(0) == sio::PAD_JOGCON;
    if (jogcon) sio_get_pad_jogcon_motor(0, &command, &strength);
    if (jogcon && p.gamepad && !p.haptic_tried) {
        // Set before the attempt, so a device that fails to open is not tried again on every
        // frame.
        p.haptic_tried = 1;
        if (psx_jogcon_haptic_open(&p.haptic, p.gamepad)) {
            std::printf("lumivane runtime: EXPERIMENTAL JogCon force feedback on slot %d (constant %s, spring %s)\n", 1,
                        p.haptic.constant_effect >= 0 ? "yes" : "no", p.haptic.spring_effect >= 0 ? "yes" : "no");
            std::fflush(stdout);
        }
    }
    PsxJogconFfb cmd{};
    if (jogcon && jogcon_ffb_command(command, strength, g_jogcon_ffb_invert != 0, &cmd)) {
        backend.play(backend.context, &cmd, kEffectMs);
        p.ffb_playing = 1;
        // Constant force in the low half, spring in the high half.
        p.ffb_last = uint32_t(cmd.constant) | uint32_t(cmd.spring) << 16;
        return;
    }
    // Only the first idle frame after playing sends a stop.
    if (p.ffb_playing) backend.stop(backend.context);
    p.ffb_playing = 0;
    p.ffb_last = 0;
}

// Switching off stops a running effect at once instead of waiting for the next frame, but leaves
// the haptic device open. The message is printed only when the setting changes.
void psx_jogcon_ffb_set_player_enabled(int on)
{
    const uint8_t v = on ? 1 : 0;
    const uint8_t old = g_jogcon_ffb;
    g_jogcon_ffb = v;
    PlayerInput& p = g_players[0];
    if (old == 1 && v == 0) {
        if (p.ffb_playing) ffb_stop(&p.haptic);
        p.ffb_last = 0;
        p.ffb_playing = 0;
    }
    if (old != v) {
        std::printf("lumivane: EXPERIMENTAL JogCon wheel force feedback %s (player setting)\n", v ? "on" : "off");
        std::fflush(stdout);
    }
}

uint8_t psx_jogcon_ffb_player_enabled(void) { return g_jogcon_ffb; }
