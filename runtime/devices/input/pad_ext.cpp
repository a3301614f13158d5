/*
 * Turns the local devices, a mod's controller source, a mod's transform and the mouse policy into
 * one pad record per port. pad_ext_resolve holds the order of these steps and reaches every
 * outside layer through a hook table, which pad_ext_host_hooks fills with the real host calls.
 * Button words are active low here, so two inputs merge with AND and 0xFFFF means nothing held.
 * The installed host table and the save-state guard times are shared state; while the guard runs,
 * buttons and sticks are forced to rest but the pad type is still worked out.
 */
#include "runtime/devices/input/pad_ext.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/platform_input.h"
#include "runtime/devices/input/input.h"
#include "runtime/devices/input/keybinds.h"
#include "runtime/devices/input/local_mouse.h"
#include "runtime/devices/input/pad_host.h"
#include "runtime/devices/sio/sio.h"

// Both times are compared as wrapping 32-bit milliseconds; a zero maximum alone means the guard is
// off, whatever the minimum holds.
uint32_t g_savestate_input_guard_min_until = 0;
uint32_t g_savestate_input_guard_max_until = 0;

namespace input {

namespace {
// Zero-initialised, so every entry is null and counts as absent until set_pad_host copies a table
// in.
PadHostServices s_pad_host{};
}  // namespace

void set_pad_host(const PadHostServices& services) { s_pad_host = services; }
const PadHostServices& pad_host(void) { return s_pad_host; }
bool host_says(int (*query)(void)) { return query && query() != 0; }

// Scales 0..32767 to 0..255, rounding to nearest by adding half the divisor first: 16384 gives
// (4177920 + 16383) / 32767 = 128. Negative input becomes 0.
uint8_t trigger_byte(int v)
{
    if (v <= 0) return 0;
    if (v >= 32767) return 255;
    return uint8_t((v * 255 + 16383) / 32767);
}

}  // namespace input

namespace {

void neutral_sticks(PsxNetPad* p) { std::fill(p->sticks, p->sticks + 4, uint8_t(0x80)); }

bool multitap_without_analog() { return sio_get_multitap() && !sio_get_multitap_analog(); }

// Having no window counts as focused, so the keyboard binds can still be asked without one.
bool window_focus_ok()
{
    platform::Window* w = input::main_window();
    return !w || platform::window_has_input_focus(w);
}

// Straight-line deflection, truncated to an integer: axes 3000 and 4000 give 5000. A full diagonal
// is about 46340, past the single-axis limit, hence the 32-bit result.
int32_t left_stick_length(platform::Gamepad* pad)
{
    const double x = platform::gamepad_axis(pad, 0), y = platform::gamepad_axis(pad, 1);
    return int32_t(std::sqrt(x * x + y * y));
}

// Every connected gamepad in turn (opened for the call), until f answers true.
template <typename F>
bool any_gamepad(F f)
{
    for (const platform::JoystickInfo& j : platform::joysticks()) {
        if (!j.is_gamepad) continue;
        platform::Gamepad* pad = platform::gamepad_open(j.instance);
        // The temporary player carries the kind and GUID of this device, so f can look at the pad
        // as if a player owned it.
        PlayerInput tmp;
        tmp.kind = input::KIND_GAMEPAD;
        std::snprintf(tmp.guid, sizeof tmp.guid, "%s", j.guid.c_str());
        const bool hit = pad && f(tmp, pad);
        // Closed before the hit is acted on, so the early return does not leave the pad open.
        platform::gamepad_close(pad);
        if (hit) return true;
    }
    return false;
}

// A mod controller source on the port: its buttons already in `io`; the
// sticks, mode and type as the source and the mode policy give them.
void source_resolve(int port, const PSXModControllerState* state, int guard, PsxNetPad* io)
{
    const PadHostServices& host = input::pad_host();
    const PlayerInput& p = g_players[0];
    // A source that is present but not connected passes its raw state through, replacing the
    // merged buttons in io, and marks the pad invalid with the port unplugged.
    if (!(host.mod_source_connected && host.mod_source_connected(port))) {
        io->buttons = uint16_t(state->buttons);
        io->sticks[0] = uint8_t(state->lx), io->sticks[1] = uint8_t(state->ly);
        io->sticks[2] = uint8_t(state->rx), io->sticks[3] = uint8_t(state->ry);
        io->mode = state->analog ? 1 : 0;
        io->valid = 0;
        sio_set_pad_connected(port, 0);
        return;
    }
    io->sticks[0] = uint8_t(state->lx), io->sticks[1] = uint8_t(state->ly);
    io->sticks[2] = uint8_t(state->rx), io->sticks[3] = uint8_t(state->ry);
    io->valid = 1;
    const bool tap = multitap_without_analog();
    // A multitap without analog support pins the mode to 2 (digital), and a mod's mode override
    // cannot lift it.
    int base = tap ? 2 : p.pad_mode;
    const int32_t forced = host.mod_mode_override ? host.mod_mode_override() : -1;
    if (forced >= 0 && !tap) base = forced;
    // A digital source starts from mode 2 even when the player's pad mode or the override says 1.
    const int def = state->analog ? base : 2;
    const bool dev = dev_any_input_enabled() && port == 0;
    const PadSources sources{uint8_t(p.kind != input::KIND_NONE), 1, uint8_t(dev)};
    const int mode = controller_policy_resolve_mode(port, port + 1, def, sources, &p, io->buttons, io->sticks);
    // The policy was asked above, but its answer cannot make a digital source or a plain multitap
    // analog: the type is 0 and the sticks are centred.
    if (!state->analog || tap) {
        io->mode = 0;
        neutral_sticks(io);
    } else {
        io->mode = mode == 1 ? 1 : 0;
        if (mode != 1) neutral_sticks(io);
    }
    // Applied after the type is settled, so the guard hides input without changing which pad the
    // game sees.
    if (guard) {
        io->buttons = 0xFFFF;
        neutral_sticks(io);
    }
    sio_set_pad_connected(port, 1);
    // An installed policy decides alone whether the pad can be configured; otherwise any default
    // mode but digital allows it.
    const bool policy = input::host_says(host.mod_policy_installed);
    sio_set_pad_config_capable(port, policy ? (input::host_says(host.mod_policy_config_capable) ? 1 : 0)
                                            : (def != 2 ? 1 : 0));
}

// Tells the guard whether input is still down: four fixed keys and player 1's binds while the
// window has focus, and any button on any gamepad regardless of focus.
bool anything_held()
{
    platform::Window* w = input::main_window();
    if (!w || platform::window_has_input_focus(w)) {
        const uint8_t* k = platform::keyboard_state();
        if (k[40] || k[88] || k[44] || k[15] || pad_from_keyboard(1) != 0xFFFF) return true;
    }
    for (const platform::JoystickInfo& j : platform::joysticks()) {
        if (!j.is_gamepad) continue;
        platform::Gamepad* pad = platform::gamepad_open(j.instance);
        bool held = false;
        for (int b = 0; b < platform::kGamepadButtonCount && !held; ++b) held = platform::gamepad_button(pad, b);
        platform::gamepad_close(pad);
        if (held) return true;
    }
    return false;
}

}  // namespace

extern "C" {

// Runs in two stages. With a minimum of 1200 and a maximum of 3000, the guard is on at 1100
// whatever is held, on at 1500 while something is still held, and off from 3000 even if a button
// is stuck.
int savestate_input_guard_active(void)
{
    if (g_savestate_input_guard_max_until == 0) return 0;
    const uint32_t now = uint32_t(platform::ticks_ns() / 1000000ull);
    // The signed difference survives the tick counter wrapping: a maximum of 0xFFFFFFF0 and a now
    // of 5 differ by 21, so the time has passed.
    if (int32_t(now - g_savestate_input_guard_max_until) >= 0) {
        g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
        return 0;
    }
    if (int32_t(now - g_savestate_input_guard_min_until) < 0) return 1;
    if (anything_held()) return 1;
    // Cleared at the first moment of release, so a new press before the maximum does not bring the
    // guard back.
    g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
    return 0;
}

// A null gate answers 0, so the mouse stays off when nothing is known about the frame.
int pad_ext_live(const PadExtGate* gate)
{
    if (!gate) return 0;
    const uint32_t any = gate->override_present | gate->headless | gate->netplay_active | gate->netplay_resimulating |
                         gate->selfcheck_input_lock | gate->selfcheck_resim | gate->render_pass_active |
                         gate->savestate_menu_open | gate->rewind_open | gate->savestate_input_guard |
                         gate->ui_capture;
    return any == 0 ? 1 : 0;
}

// Returns 1 when out holds a pad to use. h and out must not be null, and capture_local,
// source_release, source_resolve and the two mouse hooks are called without a check; the other
// hooks may be null.
int pad_ext_resolve(const PadExtHooks* h, int port, PsxNetPad* out)
{
    const int guard = h->guard_active ? h->guard_active(h->user) : 0;
    int result = 0;
    bool released = false, local_case = false, source_case = false;
    PSXModControllerState state{};
    int rel = 0;
    if (h->source_sample && h->source_sample(h->user, port, &state, &rel)) {
        if (rel) {
            // A source that has just let go supplies a resting pad for this frame, which skips the
            // transform and resets the mouse.
            h->source_release(h->user, port, out);
            result = 1;
            released = true;
        } else {
            source_case = true;
            PsxNetPad local;
            const int got = h->capture_local(h->user, port, &local, guard);
            // Active-low AND lets either side press a button: 0xBFFF from the source and 0xFFF7
            // locally give 0xBFF7. With no local pad, 0xFFFF leaves the source's word unchanged.
            out->buttons = uint16_t(state.buttons & (got ? local.buttons : 0xFFFF));
            h->source_resolve(h->user, port, &state, guard, out);
        }
    } else {
        local_case = true;
        result = h->capture_local(h->user, port, out, guard);
    }
    if (!released && (source_case || result) && h->pad_transform) {
        result = 1;
        // The default answer is the pad as it stands, handed over beside the frame so that a
        // transform can start from it.
        PSXModPadOutput def{40, out->buttons, out->mode, out->sticks[0], out->sticks[1], out->sticks[2], out->sticks[3],
                            {0, 0, 0}};
        PSXModPadFrame frame{44, uint32_t(port), out->buttons, out->sticks[0], out->sticks[1], out->sticks[2],
                             out->sticks[3], out->mode, 0, 0, 0};
        uint16_t hb = 0;
        uint8_t hs[4];
        // A digital pad has centred sticks in out, so the transform is shown a second reading that
        // includes the real ones. The default answer keeps the digital view.
        if (local_case && !guard && out->mode == 0 && h->host_pad && h->host_pad(h->user, port, &hb, hs)) {
            frame.buttons = hb;
            frame.lx = hs[0], frame.ly = hs[1], frame.rx = hs[2], frame.ry = hs[3];
        }
        if (h->host_extras) h->host_extras(h->user, port, &frame.host_flags, &frame.l2, &frame.r2);
        // Bit 8 tells the transform that the frame came from a mod source and not from local
        // devices.
        if (source_case) frame.host_flags |= 0x8;
        // host_extras reads the triggers without regard to the guard, so they are blanked here.
        if (guard) frame.l2 = frame.r2 = 0;
        PSXModPadOutput r{};
        if (h->pad_transform(h->user, port, &frame, &def, &r)) {
            // The transform's pad type stands under the guard, but whatever it pressed or moved is
            // put back to rest.
            if (guard) {
                r.buttons = 0xFFFF;
                r.lx = r.ly = r.rx = r.ry = 0x80;
                r.negcon[0] = r.negcon[1] = r.negcon[2] = 0;
            }
            pad_ext_apply_transform(&r, out);
        }
    } else if (source_case) {
        result = 1;
    }
    if (port == 0) {
        // Type 3 keeps negCon values in stick bytes 2 and 3, the ones mouse_fold is given to
        // change, so that type resets the mouse instead.
        if (guard || !result || released || out->mode == 3)
            h->mouse_reset(h->user);
        else
            h->mouse_fold(h->user, out->valid, out->mode, out->buttons, &out->sticks[2], &out->sticks[3]);
    }
    return result;
}

// Leaves valid untouched, so a pad from an unconnected source stays invalid after a transform.
void pad_ext_apply_transform(const PSXModPadOutput* r, PsxNetPad* out)
{
    if (!r || !out) return;
    out->buttons = uint16_t(r->buttons);
    out->mode = uint8_t(r->pad_type);
    if (r->pad_type == 0) {
        neutral_sticks(out);
    } else if (r->pad_type == 3) {
        // The byte order here must match psx_pad_update_input, which reads negcon[0], [1] and [2]
        // back from stick bytes 2, 3 and 1.
        out->sticks[0] = uint8_t(r->lx);
        out->sticks[1] = uint8_t(r->negcon[2]);
        out->sticks[2] = uint8_t(r->negcon[0]);
        out->sticks[3] = uint8_t(r->negcon[1]);
    } else {
        out->sticks[0] = uint8_t(r->lx), out->sticks[1] = uint8_t(r->ly);
        out->sticks[2] = uint8_t(r->rx), out->sticks[3] = uint8_t(r->ry);
    }
}

void pad_ext_host_extras(int port, uint32_t* flags, uint32_t* l2, uint32_t* r2)
{
    *flags = *l2 = *r2 = 0;
    const PlayerInput& p = g_players[0];
    if (port != 0 || p.kind != input::KIND_GAMEPAD || !p.gamepad) return;
    *flags = 1;
    // The flag separates a trigger at rest from a gamepad that has no such axis; both give a zero
    // byte.
    if (platform::gamepad_has_axis(p.gamepad, 4)) *flags |= 2, *l2 = input::trigger_byte(platform::gamepad_axis(p.gamepad, 4));
    if (platform::gamepad_has_axis(p.gamepad, 5)) *flags |= 4, *r2 = input::trigger_byte(platform::gamepad_axis(p.gamepad, 5));
}

PadExtHooks pad_ext_host_hooks(void)
{
    // The lambdas capture nothing, so they convert to plain function pointers; user stays null
    // because the host state is global.
    PadExtHooks h{};
    h.guard_active = [](void*) { return savestate_input_guard_active(); };
    h.capture_local = [](void*, int port, PsxNetPad* out, int guard) {
        return capture_pad_slot_view(port, out, guard, 0);
    };
    h.source_release = [](void*, int port, PsxNetPad* out) {
        // The port's profile is asserted again as the source leaves, and the resting pad takes its
        // type from the resulting mode.
        const int mode = assert_sio_pad_profile(port, port == 0 && dev_any_input_enabled());
        *out = PsxNetPad{0xFFFF, {0x80, 0x80, 0x80, 0x80}, uint8_t(mode == 1 ? 1 : 0), 1};
    };
    h.source_sample = [](void*, int port, PSXModControllerState* out, int* released) {
        const PadHostServices& host = input::pad_host();
        return host.mod_source_sample ? host.mod_source_sample(port, out, released) : 0;
    };
    h.source_resolve = [](void*, int port, const PSXModControllerState* state, int guard, PsxNetPad* io) {
        source_resolve(port, state, guard, io);
    };
    h.pad_transform = [](void*, int port, const PSXModPadFrame* frame, const PSXModPadOutput* def,
                         PSXModPadOutput* out) {
        const PadHostServices& host = input::pad_host();
        return host.mod_pad_transform ? host.mod_pad_transform(port, frame, def, out) : 0;
    };
    h.mouse_reset = [](void*) { psx_local_mouse_reset(); };
    h.mouse_fold = [](void*, int local, int analog, uint16_t buttons, uint8_t* rx, uint8_t* ry) {
        psx_local_mouse_pad(local != 0, analog != 0, buttons, rx, ry);
    };
    h.host_extras = [](void*, int port, uint32_t* flags, uint32_t* l2, uint32_t* r2) {
        pad_ext_host_extras(port, flags, l2, r2);
    };
    h.host_pad = [](void*, int port, uint16_t* buttons, uint8_t sticks[4]) {
        PsxNetPad tmp;
        // Asks for sticks whatever the mode and passes no guard; the outputs are written only when
        // the capture succeeds.
        if (port != 0 || !capture_pad_slot_view(0, &tmp, 0, 1)) return 0;
        *buttons = tmp.buttons;
        std::copy(tmp.sticks, tmp.sticks + 4, sticks);
        return 1;
    };
    return h;
}

}  // extern "C"

int controller_policy_resolve_mode(int port, int player_number, int default_mode, PadSources sources,
                                   const PlayerInput* player, uint16_t buttons, const uint8_t sticks[4])
{
    const PadHostServices& host = input::pad_host();
    if (!input::host_says(host.mod_policy_installed) || !host.mod_policy_ask) return default_mode;
    // The policy sees just 1 or 2, so a default of 0 is asked as 1, yet 0 itself is returned if
    // the answer is unusable.
    const uint32_t mode = default_mode == 2 ? 2 : 1;
    PSXModControllerQuery q{48, uint32_t(player_number), uint32_t(port), mode, mode, 0, 0, buttons,
                            sticks[0], sticks[1], sticks[2], sticks[3]};
    platform::Gamepad* own = player && player->kind == input::KIND_GAMEPAD ? player->gamepad : nullptr;
    // The player's open gamepad takes precedence over scanning all of them. Its deadzone applies
    // from 1 upwards, and a smaller value falls back to the shared one.
    if (sources.own_device && own) {
        const int32_t dz = player->stick_deadzone < 1 ? controller_deadzone : player->stick_deadzone;
        q.stick_active = left_stick_length(own) > dz;
    } else if (sources.any_gamepad) {
        q.stick_active = any_gamepad([](const PlayerInput&, platform::Gamepad* pad) {
            return left_stick_length(pad) > controller_deadzone;
        });
    }
    // The keyboard is consulted last, and so also for a gamepad player whose pad is not open when
    // developer input is off.
    if (sources.own_device && own) {
        q.dpad_active = controller_mapped_dpad_active(player, own, player->stick_deadzone) != 0;
    } else if (sources.any_gamepad) {
        q.dpad_active = any_gamepad([](const PlayerInput& tmp, platform::Gamepad* pad) {
            return controller_mapped_dpad_active(&tmp, pad, controller_deadzone) != 0;
        });
    } else if (sources.keyboard && window_focus_ok()) {
        q.dpad_active = psx_keybinds_dpad_active(platform::keyboard_state(), player_number) != 0;
    }
    const uint32_t answer = host.mod_policy_ask(&q);
    if (answer == 1 || answer == 2) return int(answer);
    std::fprintf(stderr, "lumivane: mod controller policy returned invalid mode %u (player %u)\n", answer,
                 unsigned(player_number));
    return default_mode;
}
