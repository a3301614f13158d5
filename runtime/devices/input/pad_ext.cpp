#include "runtime/devices/input/pad_ext.h"

#include <algorithm>

#include "platform/platform_input.h"
#include "runtime/devices/input/input.h"
#include "runtime/devices/input/local_mouse.h"

uint32_t g_savestate_input_guard_min_until = 0;
uint32_t g_savestate_input_guard_max_until = 0;

namespace input {

uint8_t trigger_byte(int v)
{
    if (v <= 0) return 0;
    if (v >= 32767) return 255;
    return uint8_t((v * 255 + 16383) / 32767);
}

}  // namespace input

namespace {

void neutral_sticks(PsxNetPad* p) { std::fill(p->sticks, p->sticks + 4, uint8_t(0x80)); }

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

int savestate_input_guard_active(void)
{
    if (g_savestate_input_guard_max_until == 0) return 0;
    const uint32_t now = uint32_t(platform::ticks_ns() / 1000000ull);
    if (int32_t(now - g_savestate_input_guard_max_until) >= 0) {
        g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
        return 0;
    }
    if (int32_t(now - g_savestate_input_guard_min_until) < 0) return 1;
    if (anything_held()) return 1;
    g_savestate_input_guard_min_until = g_savestate_input_guard_max_until = 0;
    return 0;
}

int pad_ext_resolve(const PadExtHooks* h, int port, PsxNetPad* out)
{
    const int guard = h->guard_active ? h->guard_active(h->user) : 0;
    int result = 0;
    bool released = false, local_case = false, source_case = false;
    PSXModControllerState state{};
    int rel = 0;
    if (h->source_sample && h->source_sample(h->user, port, &state, &rel)) {
        if (rel) {
            h->source_release(h->user, port, out);
            result = 1;
            released = true;
        } else {
            source_case = true;
            PsxNetPad local;
            const int got = h->capture_local(h->user, port, &local, guard);
            out->buttons = uint16_t(state.buttons & (got ? local.buttons : 0xFFFF));
            h->source_resolve(h->user, port, &state, guard, out);
        }
    } else {
        local_case = true;
        result = h->capture_local(h->user, port, out, guard);
    }
    if (!released && (source_case || result) && h->pad_transform) {
        result = 1;
        PSXModPadOutput def{40, out->buttons, out->mode, out->sticks[0], out->sticks[1], out->sticks[2], out->sticks[3],
                            {0, 0, 0}};
        PSXModPadFrame frame{44, uint32_t(port), out->buttons, out->sticks[0], out->sticks[1], out->sticks[2],
                             out->sticks[3], out->mode, 0, 0, 0};
        uint16_t hb = 0;
        uint8_t hs[4];
        if (local_case && !guard && out->mode == 0 && h->host_pad && h->host_pad(h->user, port, &hb, hs)) {
            frame.buttons = hb;
            frame.lx = hs[0], frame.ly = hs[1], frame.rx = hs[2], frame.ry = hs[3];
        }
        if (h->host_extras) h->host_extras(h->user, port, &frame.host_flags, &frame.l2, &frame.r2);
        if (source_case) frame.host_flags |= 0x8;
        if (guard) frame.l2 = frame.r2 = 0;
        PSXModPadOutput r{};
        if (h->pad_transform(h->user, port, &frame, &def, &r)) {
            if (guard) {
                r.buttons = 0xFFFF;
                r.lx = r.ly = r.rx = r.ry = 0x80;
                r.negcon[0] = r.negcon[1] = r.negcon[2] = 0;
            }
            out->buttons = uint16_t(r.buttons);
            out->mode = uint8_t(r.pad_type);
            if (r.pad_type == 0) {
                neutral_sticks(out);
            } else if (r.pad_type == 3) {
                out->sticks[0] = uint8_t(r.lx);
                out->sticks[1] = uint8_t(r.negcon[2]);
                out->sticks[2] = uint8_t(r.negcon[0]);
                out->sticks[3] = uint8_t(r.negcon[1]);
            } else {
                out->sticks[0] = uint8_t(r.lx), out->sticks[1] = uint8_t(r.ly);
                out->sticks[2] = uint8_t(r.rx), out->sticks[3] = uint8_t(r.ry);
            }
        }
    } else if (source_case) {
        result = 1;
    }
    if (port == 0) {
        if (guard || !result || released || out->mode == 3)
            h->mouse_reset(h->user);
        else
            h->mouse_fold(h->user, out->valid, out->mode, out->buttons, &out->sticks[2], &out->sticks[3]);
    }
    return result;
}

PadExtHooks pad_ext_host_hooks(void)
{
    PadExtHooks h{};
    h.guard_active = [](void*) { return savestate_input_guard_active(); };
    h.capture_local = [](void*, int port, PsxNetPad* out, int guard) {
        return capture_pad_slot_view(port, out, guard, 0);
    };
    h.source_release = [](void*, int port, PsxNetPad* out) {
        const int mode = assert_sio_pad_profile(port, port == 0 && dev_any_input_enabled());
        *out = PsxNetPad{0xFFFF, {0x80, 0x80, 0x80, 0x80}, uint8_t(mode == 1 ? 1 : 0), 1};
    };
    h.source_resolve = [](void*, int, const PSXModControllerState*, int, PsxNetPad*) {};
    h.mouse_reset = [](void*) { psx_local_mouse_reset(); };
    h.mouse_fold = [](void*, int local, int analog, uint16_t buttons, uint8_t* rx, uint8_t* ry) {
        psx_local_mouse_pad(local != 0, analog != 0, buttons, rx, ry);
    };
    h.host_extras = [](void*, int port, uint32_t* flags, uint32_t* l2, uint32_t* r2) {
        *flags = *l2 = *r2 = 0;
        const PlayerInput& p = g_players[0];
        if (port != 0 || p.kind != input::KIND_GAMEPAD || !p.gamepad) return;
        *flags = 1;
        if (platform::gamepad_has_axis(p.gamepad, 4)) *flags |= 2, *l2 = input::trigger_byte(platform::gamepad_axis(p.gamepad, 4));
        if (platform::gamepad_has_axis(p.gamepad, 5)) *flags |= 4, *r2 = input::trigger_byte(platform::gamepad_axis(p.gamepad, 5));
    };
    h.host_pad = [](void*, int port, uint16_t* buttons, uint8_t sticks[4]) {
        PsxNetPad tmp;
        if (port != 0 || !capture_pad_slot_view(0, &tmp, 0, 1)) return 0;
        *buttons = tmp.buttons;
        std::copy(tmp.sticks, tmp.sticks + 4, sticks);
        return 1;
    };
    return h;
}

}  // extern "C"
