// Once per frame: what port 1 sees, in a fixed precedence (a replay that owns
// player 1, then an override word, then the live devices; then mouse and GunCon).
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/platform_video.h"
#include "platform/platform_window.h"
#include "runtime/bus/render_pass_services.h"
#include "runtime/devices/input/input.h"
#include "runtime/devices/input/keybinds.h"
#include "runtime/devices/input/local_mouse.h"
#include "runtime/devices/input/pad_ext.h"
#include "runtime/devices/input/pad_host.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/gpu/gpu.h"
#include "runtime/hw/video_timing.h"

// Scales relative mouse motion before it is cut to whole counts; the lost fraction is carried in
// s_mouse_frac.
double g_mouse_sensitivity = 1.0;
uint8_t g_mouse_captured = 0;
// Player 1's pad while a replay owns it. It starts with every active-low button up and the sticks
// centred.
uint16_t g_replay_p1_buttons = 0xFFFF;
uint8_t g_replay_p1_sticks[4] = {0x80, 0x80, 0x80, 0x80};
int32_t g_video_aspect_num = 4, g_video_aspect_den = 3;

namespace {

namespace pad_bit {
// Masks into the active-low button word: a button is held when its bit is 0.
constexpr uint16_t kUp = 0x0010, kRight = 0x0020, kDown = 0x0040, kLeft = 0x0080, kL1 = 0x0400, kCross = 0x4000,
                   kSquare = 0x8000;
}

platform::Window* s_window = nullptr;
int32_t (*s_replay_owns_p1)(void) = nullptr;
uint64_t (*s_ticks_ms)(void) = nullptr;
// Fractions of a count left over from the last frame, horizontal then vertical, each with the sign
// of its motion.
double s_mouse_frac[2] = {0, 0};
uint64_t s_last_retry_ms = 0;
// The crosshair state last sent to the platform, kept so that the cursor is touched only when it
// changes.
bool s_crosshair_on = false;

// An installed tick source replaces the platform clock, which is cut from nanoseconds to
// milliseconds.
uint64_t now_ms() { return s_ticks_ms ? s_ticks_ms() : platform::ticks_ns() / 1000000ull; }

void set_neutral(PsxNetPad* p)
{
    *p = PsxNetPad{0xFFFF, {0x80, 0x80, 0x80, 0x80}, 0, 0};
}

// Port 2 is set to rest as well, so local input left there cannot mix with the replayed frame.
void replay_to_ports()
{
    sio_set_pad_state_slot(1, 0xFFFF);
    sio_set_pad_sticks(1, 0x80, 0x80, 0x80, 0x80);
    sio_set_pad_state_slot(0, g_replay_p1_buttons);
    sio_set_pad_sticks(0, g_replay_p1_sticks[0], g_replay_p1_sticks[1], g_replay_p1_sticks[2], g_replay_p1_sticks[3]);
}

// Feeds a negCon on port 1 straight from player 1's device. This path bypasses pad_ext_resolve, so
// mod sources and pad transforms take no part in it.
void sample_negcon()
{
    // The guard has to be applied here because the shared resolve step, which normally does it, is
    // not run.
    if (savestate_input_guard_active()) {
        sio_set_negcon_state(0, 0xFFFF, 0x80, 0, 0, 0);
        return;
    }
    const PlayerInput& p = g_players[0];
    uint16_t buttons = 0xFFFF;
    if (p.kind == input::KIND_GAMEPAD)
        buttons = controller_pad_buttons(controller_map_for(&p), p.gamepad, true, p.stick_deadzone, g_p1_claimed_buttons);
    else if (p.kind == input::KIND_KEYBOARD)
        buttons = pad_from_keyboard(1);
    // The first stick byte becomes the twist; the other three are not used.
    uint8_t sticks[4];
    pad_sticks_for(&p, 1, sticks, true);
    uint8_t l = 0, r = 0;
    if (p.kind == input::KIND_GAMEPAD && p.gamepad) {
        l = input::trigger_byte(platform::gamepad_axis(p.gamepad, 4));
        r = input::trigger_byte(platform::gamepad_axis(p.gamepad, 5));
    }
    // The analog buttons take a trigger's value unless the matching digital button is held, which
    // forces 255. A half-pulled right trigger gives 128 with Cross up and 255 with Cross down; a
    // keyboard player gets 0 or 255. L1 has no analog source and is always one of the two.
    sio_set_negcon_state(0, buttons, sticks[0], (buttons & pad_bit::kCross) ? r : 255,
                         (buttons & pad_bit::kSquare) ? l : 255, (buttons & pad_bit::kL1) ? 0 : 255);
}

// The frame's override word: the caller's, else the self-check's mash word
// (taken as an override word too), else none.
int32_t override_or_mash(int32_t override_word)
{
    // Zero is a real override, with every button held, so the test is for a negative value and not
    // for zero.
    if (override_word >= 0) return override_word;
    const PadHostServices& host = input::pad_host();
    uint16_t mash = 0xFFFF;
    // The 16-bit word widens to 0..65535, which can never be mistaken for the -1 that means none.
    if (host.selfcheck_mash && host.selfcheck_mash(&mash)) return mash;
    return -1;
}

void sample_mouse()
{
    float dx = 0, dy = 0;
    const uint32_t mask = platform::relative_mouse_state(&dx, &dy);
    input::mouse_frame(dx, dy, mask);
}

}  // namespace

namespace input {

void set_main_window(platform::Window* window) { s_window = window; }
platform::Window* main_window(void) { return s_window; }
void set_replay_owner(int32_t (*owns_p1)(void)) { s_replay_owns_p1 = owns_p1; }
// Without an installed owner test, no replay holds player 1 and live input is used.
int32_t replay_owns_p1(void) { return s_replay_owns_p1 ? s_replay_owns_p1() : 0; }
void set_ticks_ms(uint64_t (*ticks)(void)) { s_ticks_ms = ticks; }

// Turns float motion into whole counts without losing slow movement. At sensitivity 0.4, a motion
// of 2 gives 0.8, so 0 counts with 0.8 carried; the next motion of 2 gives 1.6, so 1 count with
// 0.6 carried.
MouseCounts mouse_frame(float dx, float dy, uint32_t buttons)
{
    // Without capture, the carry is dropped along with pending motion and buttons, so old movement
    // does not leak into the next capture.
    if (!g_mouse_captured) {
        s_mouse_frac[0] = s_mouse_frac[1] = 0;
        sio_mouse_clear_motion(0);
        sio_set_mouse_buttons(0, 0, 0);
        return {0, 0};
    }
    const double fx = dx * g_mouse_sensitivity + s_mouse_frac[0];
    const double fy = dy * g_mouse_sensitivity + s_mouse_frac[1];
    // Truncation goes toward zero, so left and right behave alike: -1.5 sends -1 and carries -0.5.
    s_mouse_frac[0] = fx - std::trunc(fx);
    s_mouse_frac[1] = fy - std::trunc(fy);
    const MouseCounts counts{int32_t(std::trunc(fx)), int32_t(std::trunc(fy))};
    sio_mouse_add_motion(0, counts.dx, counts.dy);
    // Bits 0 and 2 of the mask are the left and right buttons; the middle one in bit 1 is not
    // passed on.
    sio_set_mouse_buttons(0, buttons & 1, (buttons >> 2) & 1);
    return counts;
}

GunShot guncon_position(float mx, float my, int w, int h, int aspect_num, int aspect_den, bool off, bool pal,
                        int x1, int x2, int y1, int y2)
{
    if (aspect_num <= 0 || aspect_den <= 0) aspect_num = 4, aspect_den = 3;
    // The picture is first fitted to the window's width; if that makes it too tall, it is fitted
    // to the height instead, leaving bars at the sides.
    const int hfit = w * aspect_den / aspect_num;
    int pw = w, ph = hfit;
    if (h < hfit) pw = h * aspect_num / aspect_den, ph = h;
    const int left = (w - pw) / 2, top = (h - ph) / 2;
    // Rejecting an empty picture here also keeps the divisions below from dividing by zero.
    if (pw < 1 || ph < 1 || off) return {1, 10};
    const double nx = (mx - left) / pw, ny = (my - top) / ph;
    if (nx < 0 || nx > 1 || ny < 0 || ny > 1) return {1, 10};
    // An empty or reversed horizontal range falls back to a standard 2560-wide span for the video
    // system.
    if (x2 <= x1) x1 = pal ? 624 : 600, x2 = pal ? 3184 : 3160;
    const double c = pal ? 53.203425 : 53.693175;
    const long q = std::lround((x1 + nx * (x2 - x1)) * 8 / c);
    // The clamp keeps a hit between 2 and 65535, so it can never carry the column 1 that marks a
    // miss.
    const int32_t x = int32_t(std::min<long>(std::max<long>(q, 13), 65546) - 11);
    const int vdef = pal ? 20 : 16, vmax = pal ? 308 : 256;
    int origin = vdef, lines = pal ? 288 : 240;
    if (y2 > y1) {
        // The game's vertical range is cut to the lines the video system can show. If nothing
        // remains, the default origin and line count stay in use.
        const int start = std::max(y1, vdef), end = std::min(std::max(y2, vdef), vmax);
        const int n = std::max(end - start, 0);
        if (n != 0 && start < end) origin = y1, lines = n;
    }
    // The bottom edge, where ny is exactly 1, would land one line past the picture, so it is held
    // to the last line.
    return {x, origin + std::min(int(ny * lines), lines - 1)};
}

}  // namespace input

namespace {

// The crosshair shows while the light gun can aim: not over a menu or the
// rewind panel, with the window focused and the mouse not captured.
bool crosshair_wanted(platform::Window* w)
{
    const PadHostServices& host = input::pad_host();
    return !input::host_says(host.savestate_menu_open) && !input::host_says(host.ui_capture_active) &&
           !input::host_says(host.rewind_open) && platform::window_has_input_focus(w) && !g_mouse_captured;
}

void sample_guncon()
{
    platform::Window* w = s_window;
    // With no window there is nothing to aim against, and the gun state already in the SIO is left
    // alone.
    if (!w) return;
    const bool shown = crosshair_wanted(w);
    if (shown != s_crosshair_on) {
        platform::cursor_crosshair(shown);
        s_crosshair_on = shown;
    }
    if (!shown) {
        // A hidden crosshair also means a resting gun: all buttons up and the off-screen position,
        // so clicks in a menu do not fire.
        sio_set_guncon_state(0, 0xFFFF, 1, 10);
        return;
    }
    float mx = 0, my = 0;
    platform::mouse_state(&mx, &my);
    const uint8_t* keys = platform::keyboard_state();
    uint16_t buttons = 0xFFFF;
    // Bind 4 does the work of binds 0 and 3 together: it clears the same button bit and, below,
    // puts the aim off screen.
    if (psx_keybinds_guncon_held(keys, 0) || psx_keybinds_guncon_held(keys, 4)) buttons &= ~0x2000;
    if (psx_keybinds_guncon_held(keys, 1)) buttons &= ~0x0008;
    if (psx_keybinds_guncon_held(keys, 2)) buttons &= ~0x4000;
    const bool off = psx_keybinds_guncon_held(keys, 3) || psx_keybinds_guncon_held(keys, 4);
    int ww = 0, wh = 0;
    platform::window_size(w, &ww, &wh);
    // The GPU's display range places the shot inside the picture the game shows.
    uint32_t x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    gpu_get_crtc_debug(&x1, &x2, &y1, &y2, nullptr, nullptr);
    const input::GunShot shot =
        input::guncon_position(mx, my, ww, wh, g_video_aspect_num, g_video_aspect_den, off,
                               psx_video_timing_is_pal() != 0, int(x1), int(x2), int(y1), int(y2));
    sio_set_guncon_state(0, buttons, shot.x, shot.y);
}

// The candidate word a mode policy is shown: the player's own device.
uint16_t candidate_buttons(const PlayerInput& p, int port)
{
    // The analog flag is passed as true because the mode is still undecided; capture_pad_slot_view
    // reads the buttons again with the real flag once the policy has answered.
    if (p.kind == input::KIND_GAMEPAD)
        return controller_pad_buttons(controller_map_for(&p), p.gamepad, true, p.stick_deadzone,
                                      port == 0 ? g_p1_claimed_buttons : 0);
    if (p.kind == input::KIND_KEYBOARD) return pad_from_keyboard(port + 1);
    return 0xFFFF;
}

bool mod_source_on(int port)
{
    const PadHostServices& host = input::pad_host();
    return host.mod_source_present && host.mod_source_present(port) != 0;
}

}  // namespace

// Reads player 1's devices into a pad for the port and returns 0 when they give no pad. The steps
// run in order: default mode, sticks, policy, then buttons. request_sticks keeps the real sticks
// even for a digital pad, while the guard or a capturing menu leaves input at rest but still
// reports type and validity.
int capture_pad_slot_view(int port, PsxNetPad* out, int guard, int request_sticks)
{
    if (!out) return 0;
    set_neutral(out);
    const PadHostServices& host = input::pad_host();
    bool ui = input::host_says(host.ui_capture_active);
    const PlayerInput& p = g_players[0];
    const bool dev = dev_any_input_enabled() && port == 0;
    // Mouse and light gun players are sampled elsewhere, and a player without a device counts only
    // when developer input is on. The caller is left with a neutral, invalid pad.
    if (p.kind == input::KIND_MOUSE || p.kind == input::KIND_GUNCON || (p.kind == input::KIND_NONE && !dev)) return 0;
    const PadSources sources{uint8_t(p.kind != input::KIND_NONE), 1, uint8_t(dev)};
    int mode;
    // In live mode, the mode follows what the emulated pad is doing now: analog on or
    // configuration mode gives 1, anything else 2. Otherwise the player's setting decides, unless
    // a multitap without analog forces 2.
    if (live_pad_mode(port))
        mode = sio_get_pad_analog(0) == 1 || sio_get_pad_config_mode(0) ? 1 : 2;
    else
        mode = sio_get_multitap() && !sio_get_multitap_analog() ? 2 : p.pad_mode;
    uint8_t sticks[4] = {0x80, 0x80, 0x80, 0x80};
    // An installed policy needs the stick values for its query, so they are read even if the pad
    // may turn out digital.
    if (mode == 1 || p.is_wheel || request_sticks || input::host_says(host.mod_policy_installed))
        pad_sticks_for(&p, port + 1, sticks, false);
    // From here on the guard acts like a menu holding the input.
    ui = ui || guard;
    mode = controller_policy_resolve_mode(port, port + 1, mode, sources, &p, candidate_buttons(p, port), sticks);
    // The mode (1 analog, 2 digital) is not the pad type (0 digital, 1 analog, 2 wheel). A wheel
    // keeps its type whatever the policy says.
    const uint8_t type = p.is_wheel ? 2 : mode == 1 ? 1 : 0;
    if (!ui) {
        const bool analog = p.is_wheel || request_sticks || mode == 1;
        uint16_t own = 0xFFFF;
        if (p.kind == input::KIND_GAMEPAD)
            own = controller_pad_buttons(controller_map_for(&p), p.gamepad, analog, p.stick_deadzone,
                                         port == 0 ? g_p1_claimed_buttons : 0);
        else if (p.kind == input::KIND_KEYBOARD)
            own = pad_from_keyboard(port + 1);
        // Keyboard binds count for a gamepad player too. For a keyboard player this ANDs the same
        // binds in again, which changes nothing.
        uint16_t buttons = own & pad_from_keyboard(port + 1);
        if (dev) {
            // Developer input lets any connected gamepad press buttons on port 1. These pads use
            // the shared deadzone, and no claimed buttons are held back from them.
            for (const platform::JoystickInfo& j : platform::joysticks()) {
                if (!j.is_gamepad) continue;
                platform::Gamepad* pad = platform::gamepad_open(j.instance);
                PlayerInput tmp;
                tmp.kind = input::KIND_GAMEPAD;
                std::snprintf(tmp.guid, sizeof tmp.guid, "%s", j.guid.c_str());
                buttons &= controller_pad_buttons(controller_map_for(&tmp), pad, analog, controller_deadzone, 0);
                platform::gamepad_close(pad);
            }
        }
        // Keyboard stick binds are laid over the device's sticks, but just while the window has
        // focus, or when there is none.
        if (mode == 1 || request_sticks) {
            if (!s_window || platform::window_has_input_focus(s_window))
                psx_keybinds_sticks(platform::keyboard_state(), port + 1, sticks);
            if (dev) dev_any_controller_sticks(sticks);
        }
        // Sticks that were read for the policy alone must not show through on a digital pad.
        if (!(mode == 1 || request_sticks || p.is_wheel)) std::fill(sticks, sticks + 4, uint8_t(0x80));
        out->buttons = buttons;
        std::copy(sticks, sticks + 4, out->sticks);
        // A menu that took the input while the devices were read leaves the pad idle.
        if (input::host_says(host.ui_capture_active)) set_neutral(out);
    }
    // Set after the neutral fills, which clear both fields, so an idle pad still counts as
    // connected and keeps its type.
    out->mode = type;
    out->valid = 1;
    return 1;
}

// Whether the player's own device holds Start: the keyboard word (read only
// with the window focused) or the gamepad's Start button.
int host_start_held(void)
{
    const PlayerInput& p = g_players[0];
    // The keyboard word is active low, so a clear Start bit means held; the gamepad query answers
    // directly.
    if (p.kind == input::KIND_KEYBOARD) return (pad_from_keyboard(1) & 0x0008) == 0;
    if (p.kind == input::KIND_GAMEPAD && p.gamepad) return platform::gamepad_button(p.gamepad, 6) ? 1 : 0;
    return 0;
}

// Writes values without asking for a pad type, which suits a live pad whose mode the game may have
// switched. Ports other than the first are ignored.
void psx_pad_update_input(int port, const PsxNetPad* pad)
{
    if (port != 0 || !pad) return;
    sio_set_pad_state_slot(0, pad->buttons);
    if (pad->mode == sio::PAD_NEGCON) {
        // A negCon has one real axis, the twist, so the other stick bytes are centred and their
        // contents go to the analog buttons, in the order pad_ext_apply_transform packed them.
        sio_set_pad_sticks(0, pad->sticks[0], 0x80, 0x80, 0x80);
        sio_set_pad_negcon(0, pad->sticks[2], pad->sticks[3], pad->sticks[1]);
    } else {
        sio_set_pad_sticks(0, pad->sticks[0], pad->sticks[1], pad->sticks[2], pad->sticks[3]);
        // Zeroed so that analog button values from an earlier negCon do not linger under another
        // type.
        sio_set_pad_negcon(0, 0, 0, 0);
    }
}

void psx_pad_apply_to_sio(int port, const PsxNetPad* pad)
{
    if (port != 0 || !pad) return;
    // A pad behind a multitap without analog support must stay digital, so its configuration
    // ability is withdrawn before the type is requested.
    if (sio_pad_on_multitap(0) && !sio_get_multitap_analog()) sio_set_pad_config_capable(0, 0);
    psx_pad_update_input(0, pad);
    // A type above 3 is requested as 0, a plain digital pad.
    sio_request_pad_type(0, pad->mode > 3 ? 0 : pad->mode);
}

// Builds a full pad from a button word alone. The mode comes from the player's setting, or is
// analog when developer input stands in for no device, and an installed policy may change it.
void override_pad_view(uint16_t word, PsxNetPad* out)
{
    if (!out) return;
    const PlayerInput& p = g_players[0];
    int mode = p.kind == input::KIND_NONE && dev_any_input_enabled() ? 1 : p.pad_mode;
    const PadHostServices& host = input::pad_host();
    if (input::host_says(host.mod_policy_installed) && host.mod_policy_ask) {
        const uint32_t asked = mode == 2 ? 2 : 1;
        // With no device to look at, d-pad activity comes from the word itself: 0xFFDF has a
        // direction bit clear, so it counts as active. The stick is reported as idle.
        const PSXModControllerQuery q{48, 1, 0, asked, asked, 0, (word & 0x00F0) != 0x00F0 ? 1u : 0u, word,
                                      0x80, 0x80, 0x80, 0x80};
        const uint32_t answer = host.mod_policy_ask(&q);
        if (answer == 1 || answer == 2)
            mode = int(answer);
        else
            std::fprintf(stderr, "lumivane: mod controller policy returned invalid mode %u (player %u)\n", answer, 1u);
    }
    set_neutral(out);
    out->buttons = word;
    // An analog pad driven by a word alone: the d-pad steers the left stick too.
    if (mode == 1) {
        // Right wins over Left and Down over Up when both are held. For 0xFFDF, where just Right
        // is down, the left stick reads 255 across and 0x80 vertically.
        out->sticks[0] = !(word & pad_bit::kRight) ? 255 : !(word & pad_bit::kLeft) ? 0 : 0x80;
        out->sticks[1] = !(word & pad_bit::kDown) ? 255 : !(word & pad_bit::kUp) ? 0 : 0x80;
    }
    out->mode = p.is_wheel ? 2 : mode == 1 ? 1 : 0;
    out->valid = 1;
}

// Checks the replay again itself, so a replay that owns player 1 wins even when this is called
// directly.
void apply_input_override_to_sio(int32_t word)
{
    if (input::replay_owns_p1()) {
        replay_to_ports();
        return;
    }
    PsxNetPad pad;
    override_pad_view(uint16_t(word & 0xFFFF), &pad);
    sio_set_pad_state_slot(0, pad.buttons);
    sio_set_pad_sticks(0, pad.sticks[0], pad.sticks[1], pad.sticks[2], pad.sticks[3]);
    sio_request_pad_type(0, pad.mode);
}

void sample_headless_pad_into_sio(int32_t override_word)
{
    if (input::replay_owns_p1()) {
        replay_to_ports();
        return;
    }
    override_word = override_or_mash(override_word);
    if (override_word >= 0) {
        apply_input_override_to_sio(override_word);
        return;
    }
    // Without a replay or an override, both ports are released; no local device is read on this
    // path.
    sio_set_pad_state_slot(0, 0xFFFF);
    sio_set_pad_state_slot(1, 0xFFFF);
}

int local_mouse_live(int32_t override_word)
{
    const PadHostServices& host = input::pad_host();
    // The headless flag keeps its zero, since the headless sampler never asks for the local mouse.
    PadExtGate gate{};
    gate.override_present = override_word >= 0;
    gate.netplay_active = input::host_says(host.netplay_active);
    gate.netplay_resimulating = input::host_says(host.netplay_resimulating);
    gate.selfcheck_input_lock = input::host_says(host.selfcheck_input_locked);
    gate.selfcheck_resim = input::host_says(host.selfcheck_resim_active);
    gate.render_pass_active = g_psx_render_pass_active != 0;
    gate.savestate_menu_open = input::host_says(host.savestate_menu_open);
    gate.rewind_open = input::host_says(host.rewind_open);
    gate.savestate_input_guard = savestate_input_guard_active() != 0;
    gate.ui_capture = input::host_says(host.ui_capture_active);
    return pad_ext_live(&gate);
}

void sample_pad_into_sio(int32_t override_word)
{
    // The swap never takes a port from a netplay peer, a multitap, the
    // self-check's own input or a mod's controller source.
    const PadHostServices& host = input::pad_host();
    // Worked out and written before any early return, so a frame run from a replay or an override
    // word also gets the current swap state.
    const bool swap = g_controller_ports_swapped == 1 && !input::host_says(host.netplay_active) &&
                      !sio_get_multitap() && !input::host_says(host.selfcheck_input_locked) && !mod_source_on(0) &&
                      !mod_source_on(1);
    sio_set_pads_swapped(swap ? 1 : 0);
    if (input::replay_owns_p1()) {
        replay_to_ports();
        return;
    }
    override_word = override_or_mash(override_word);
    // Comes after the mash word is folded in, because any override word, including that one, must
    // keep the local mouse out.
    psx_local_mouse_begin(s_window, local_mouse_live(override_word) != 0);
    if (override_word >= 0) {
        // Local mouse state is dropped while a word drives the pad, so it does not resume from old
        // motion afterwards.
        psx_local_mouse_reset();
        apply_input_override_to_sio(override_word);
        return;
    }
    // Taken before the devices are read, so the number handed to the trace belongs to this sample;
    // it is 0 while the traces are off.
    const uint32_t trace_frame = host.start_trace_frame ? host.start_trace_frame() : 0;
    if (sio_get_port_device(0) == sio::DEVICE_NEGCON) {
        sample_negcon();
    } else {
        PsxNetPad pad;
        const PadExtHooks hooks = pad_ext_host_hooks();
        const int captured = pad_ext_resolve(&hooks, 0, &pad);
        // When nothing was captured, the SIO keeps the pad values it already had.
        if (captured) {
            // A live pad gets new values only; requesting a type each frame would put the mode the
            // game chose up for change.
            if (live_pad_mode(0))
                psx_pad_update_input(0, &pad);
            else
                psx_pad_apply_to_sio(0, &pad);
            if (host.start_trace_pad) host.start_trace_pad(trace_frame, pad.buttons);
        }
    }
    // These run after the pad step, which captures nothing from a mouse or light gun player's own
    // device.
    if (g_players[0].kind == input::KIND_MOUSE) sample_mouse();
    if (g_players[0].kind == input::KIND_GUNCON) sample_guncon();
}

// Drains the platform's events and then refreshes the player's devices at most once, however many
// gamepads came or went.
void input_pump_events(void)
{
    PlayerInput& p = g_players[0];
    bool refresh = false;
    platform::pump_input_events([&](const platform::InputEvent& e) {
        if (e.type == platform::event_type::kGamepadAdded) refresh = true;
        if (e.type == platform::event_type::kGamepadRemoved && p.gamepad && e.which == p.instance_id) {
            // Closed while the event is being handled, so the code below sees no gamepad and does
            // not query the removed one.
            close_player(&p);
            refresh = true;
        }
        psx_local_mouse_event(e);
    });
    // Catches a gamepad that has gone without a matching removal event.
    if (p.gamepad && !platform::gamepad_connected(p.gamepad)) {
        std::fprintf(stderr, "lumivane input: detached controller slot=%d instance=%d; recovering\n", 0, p.instance_id);
        refresh = true;
    }
    if (!refresh && p.kind == input::KIND_GAMEPAD && !p.gamepad) {
        const uint64_t now = now_ms();
        // A gamepad player with no open pad retries at most every 500 ms: after a try at 1000,
        // 1499 is too early and 1500 goes ahead. A refresh already due from an event leaves this
        // timer alone.
        if (now - s_last_retry_ms > 499) {
            s_last_retry_ms = now;
            refresh = true;
        }
    }
    if (refresh) refresh_player_devices();
}

extern "C" int psx_debug_push_host_key(const char* name, int down, uint16_t modifiers)
{
    // A null name is looked up as an empty one; scancode 0 means the key is unknown, and nothing
    // is pushed.
    const int sc = platform::scancode_from_name(name ? name : "");
    if (sc == 0) return 0;
    return platform::push_key_event(s_window, sc, down != 0, modifiers) ? 1 : 0;
}

extern "C" int psx_debug_push_host_button(const char* name, int down)
{
    const int b = platform::gamepad_button_from_string(name ? name : "");
    if (b < 0) return 0;
    // The event carries player 1's device instance, so it appears to come from that gamepad.
    return platform::push_gamepad_button_event(g_players[0].instance_id, b, down != 0) ? 1 : 0;
}

extern "C" int psx_debug_push_host_mouse(float wheel, float x, float y)
{
    // Motion goes first so that the pointer is in place. A nonzero wheel then sends a wheel event
    // instead of a click; otherwise button 1 is pressed and released at the same spot. The first
    // failed push ends the sequence with 0.
    if (!platform::push_mouse_motion_event(s_window, x, y)) return 0;
    if (wheel != 0) return platform::push_mouse_wheel_event(s_window, wheel, x, y) ? 1 : 0;
    if (!platform::push_mouse_button_event(s_window, 1, true, x, y)) return 0;
    return platform::push_mouse_button_event(s_window, 1, false, x, y) ? 1 : 0;
}
