/*
 * Turns host mouse events into a captured mouse for one registered mod and lets the mod's sample
 * replace the right stick. The policy class is a state machine: a fresh left press captures, while
 * a closed gate, lost focus, a moved native stick or a badly timed event ends or suspends the
 * capture, and the mod hears of it through numbered events. The glue below it owns the one policy
 * object and its window, and refreshes the host view before it passes on events or asks for a
 * sample. Without an installed policy, events only go through the suppression check.
 */
#include "runtime/devices/input/local_mouse.h"

#include <cmath>
#include <cstdio>

#include "platform/platform_input.h"
#include "runtime/devices/input/input.h"
#include "runtime/devices/input/keybinds.h"

namespace psx {

bool LocalMousePolicy::install(const PSXModMousePolicy* r)
{
    if (!r || installed() || r->struct_size != sizeof(PSXModMousePolicy) || r->hold_mode > 2 || !r->gate ||
        !r->event || !r->sample)
        return false;
    // The policy is copied before release(), so the new mod's first event is a kind 0 and it
    // starts from a known idle state.
    policy_ = *r;
    release();
    return true;
}

void LocalMousePolicy::clear()
{
    // Release first, while the mod's callbacks and the capture hook are still in place. The copy
    // below then keeps only the four host hooks and drops everything else, including both capture
    // modes.
    release();
    LocalMousePolicy fresh_state;
    fresh_state.user = user;
    fresh_state.capture = capture;
    fresh_state.suppress = suppress;
    fresh_state.notice = notice;
    *this = fresh_state;
}

bool LocalMousePolicy::persistent_capture(bool on)
{
    if (!installed()) return false;
    release();
    persistent_ = on;
    return true;
}

bool LocalMousePolicy::capture_across_transitions(bool on)
{
    if (!installed()) return false;
    release();
    across_ = on;
    return true;
}

MouseControl LocalMousePolicy::hold_control() const
{
    return policy_.hold_mode == 1 ? kMouseRight : policy_.hold_mode == 2 ? kControlLeftAlt : 0;
}

bool LocalMousePolicy::base() const
{
    return installed() && host_.live && host_.focused && host_.local && host_.analog && !host_.stick_moved &&
           !host_.start_held;
}

bool LocalMousePolicy::allowed() const { return base() && policy_.gate(host_.buttons) != 0; }

// Weaker than allowed(): a closed gate or a held Start still lets the capture be kept. Lost focus
// or a moved stick does not.
bool LocalMousePolicy::keepable() const
{
    return across_ && persistent_ && installed() && host_.live && host_.focused && host_.local && host_.analog &&
           !host_.stick_moved;
}

// t <= n is tested first because the unsigned n - t would wrap for a time in the future. With n =
// 1,000,000,000, t = 740,000,000 is 260 ms old and fails the 250 ms limit.
bool LocalMousePolicy::fresh(uint64_t t, uint64_t n) const
{
    return t <= n && n - t <= kFreshNs && t >= earliest_ && (!has_last_event_ || t >= last_event_);
}

void LocalMousePolicy::dispatch(uint32_t kind, uint64_t time, double x, double y)
{
    if (!installed()) return;
    const PSXModMouseEvent e{32, kind, time, x, y};
    policy_.event(&e);
}

// Ends the capture and tells the mod with a kind 0 event, even if nothing was captured. A hold
// control that is still down becomes latched, so it must be let go before it can start a new hold.
void LocalMousePolicy::release()
{
    if (captured_ && capture) capture(user, false);
    suspended_ = false;
    earliest_ = last_update_;
    has_last_event_ = false;
    captured_ = false;
    hold_latched_ = hold_down_;
    hold_active_ = false;
    dispatch(0, 0, 0, 0);
}

// Stops the mod's input but leaves the host mouse captured. The suspended_ flag limits this to one
// kind 0 event per suspension, however often it is called.
void LocalMousePolicy::suspend()
{
    earliest_ = last_update_;
    has_last_event_ = false;
    hold_latched_ = hold_down_;
    hold_active_ = false;
    if (!suspended_) dispatch(0, 0, 0, 0);
    suspended_ = true;
}

// Not a plain test: success records t as the newest event, and failure drops the capture. Call it
// last, once the event is otherwise acceptable.
bool LocalMousePolicy::valid_time(uint64_t t, uint64_t n)
{
    if (fresh(t, n)) {
        last_event_ = t;
        has_last_event_ = true;
        return true;
    }
    release();
    return false;
}

void LocalMousePolicy::update(uint64_t n, const LocalMouseHost& view)
{
    // A clock that ran backwards or a pause above 250 ms counts as a gap, since input from before
    // it can no longer be relied on.
    const bool gap = updated_ && (n < last_update_ || n - last_update_ > kFreshNs);
    last_update_ = n;
    updated_ = true;
    host_ = view;
    // With both capture modes on, a gap, a held Start or a closed gate only suspends. In the other
    // modes the same conditions release the mouse.
    if (across_ && persistent_ && captured_ && keepable()) {
        if (!gap && !host_.start_held && policy_.gate(host_.buttons)) {
            earliest_ = n;
            has_last_event_ = false;
            suspended_ = false;
        } else {
            suspend();
            earliest_ = n;
        }
    } else if (gap || !allowed()) {
        release();
    }
    if (!host_.conflict) {
        conflict_noticed_ = false;
        return;
    }
    if (!conflict_noticed_) {
        conflict_noticed_ = true;
        if (notice) notice(user, "Mouse hold disabled: control is bound to P1");
    }
    // A bind conflict ends a running hold but not the capture. The latch stops the hold from
    // starting again until its control is let go or the state is released.
    if (captured_ && !hold_latched_) {
        hold_latched_ = true;
        if (hold_active_) {
            hold_active_ = false;
            dispatch(4, 0, 0, 0);
            last_event_ = has_last_event_ ? std::max(last_event_, n) : n;
            has_last_event_ = true;
        }
    }
}

bool LocalMousePolicy::control(uint64_t t, uint64_t n, MouseControl c, bool down, bool repeat)
{
    if (c == 0) return false;
    if (c == kMouseLeft && down) {
        // The button state is recorded before any test, so a press refused now cannot capture
        // later through a repeated down event.
        const bool was_down = left_down_;
        left_down_ = true;
        if (repeat || was_down || captured_ || !allowed()) return false;
        if (!fresh(t, n)) {
            release();
            return false;
        }
        last_event_ = t;
        has_last_event_ = true;
        if (suppress) suppress(user, kMouseLeft);
        press_consumed_ = true;
        if (capture && capture(user, true)) {
            captured_ = true;
            hold_latched_ = hold_down_;
            dispatch(1, t, 0, 0);
            return true;
        }
        // captured_ is still false here, so release() would not call the hook; the failed capture
        // is undone by hand. The press stays consumed, and so will its button-up.
        if (capture) capture(user, false);
        reset();
        if (!capture_fail_noticed_) {
            capture_fail_noticed_ = true;
            if (notice) notice(user, "Mouse capture failed; native controls remain active");
        }
        return true;
    }
    if (c == kMouseLeft) {
        left_down_ = false;
        const bool consumed = press_consumed_;
        // In persistent mode letting go of the left button keeps the capture. A time of 0 comes
        // from sync_left() and skips valid_time(), which would otherwise release.
        if (persistent_ && captured_ && (allowed() || keepable())) {
            press_consumed_ = false;
            if (t != 0 && !(across_ && t < earliest_)) valid_time(t, n);
            return consumed;
        }
        const bool fresh_release = captured_ && base() && policy_.gate(host_.buttons) && fresh(t, n) &&
                                   (!updated_ || (n >= last_update_ && n - last_update_ <= kFreshNs));
        press_consumed_ = false;
        if (consumed || captured_) release();
        if (fresh_release) earliest_ = t;
        return consumed;
    }
    const MouseControl hold = hold_control();
    if (hold != 0 && c == hold && down) {
        const bool was_down = hold_down_;
        hold_down_ = true;
        // valid_time() stands last in the chain because it can release the capture; a repeat, a
        // latched hold or a conflict must not get that far.
        if (captured_ && allowed() && !was_down && !repeat && !host_.conflict && !hold_latched_ && valid_time(t, n)) {
            hold_active_ = true;
            dispatch(3, t, 0, 0);
        }
        return false;
    }
    if (hold != 0 && c == hold) {
        hold_down_ = false;
        hold_latched_ = false;
        if (captured_ && hold_active_) {
            hold_active_ = false;
            dispatch(4, 0, 0, 0);
            // A late button-up must still end the hold, so valid_time() is not used. A stale t is
            // replaced by the last update time, and max keeps last_event_ from moving back.
            const uint64_t at = t <= n && n - t <= kFreshNs ? t : last_update_;
            last_event_ = has_last_event_ ? std::max(last_event_, at) : at;
            has_last_event_ = true;
        }
        return false;
    }
    if (c == kControlEscape && down && captured_) {
        if (suppress) suppress(user, kControlEscape);
        release();
        return true;
    }
    return false;
}

// Makes up for a button-up that never arrived as an event, by comparing the real button state with
// left_down_.
void LocalMousePolicy::sync_left(uint64_t n, bool left_held)
{
    if (!left_held && left_down_) control(0, n, kMouseLeft, false, false);
}

void LocalMousePolicy::motion(uint64_t t, uint64_t n, double dx, double dy)
{
    if (!captured_) return;
    if (!allowed()) {
        keepable() ? suspend() : release();
        return;
    }
    if (across_ && t < earliest_) return;
    // Unusable deltas end the capture here, whereas wheel() merely ignores its own bad values.
    if (!std::isfinite(dx) || !std::isfinite(dy) || std::fabs(dx) > 1e9 || std::fabs(dy) > 1e9) {
        release();
        return;
    }
    if (!valid_time(t, n)) return;
    if (dx == 0 && dy == 0) return;
    dispatch(2, t, dx, dy);
}

bool LocalMousePolicy::wheel(uint64_t t, uint64_t n, double x, double y)
{
    if (!captured_ || !allowed()) return false;
    if (!std::isfinite(x) || !std::isfinite(y) || std::fabs(x) > 1e6 || std::fabs(y) > 1e6) return false;
    if (x == 0 && y == 0) return false;
    if (!valid_time(t, n)) return false;
    dispatch(5, t, x, y);
    return true;
}

void LocalMousePolicy::sample(uint64_t n, uint8_t* rx, uint8_t* ry)
{
    if (!captured_) return;
    if (!allowed()) {
        keepable() ? suspend() : release();
        return;
    }
    // The sample starts inactive and centred, so a callback that writes nothing leaves the native
    // stick untouched.
    PSXModMouseSample s{16, 0, 0x80, 0x80};
    policy_.sample(n, &s);
    // Checked before narrowing: an x of 300 would become 44 as a uint8_t, so it releases the
    // capture instead.
    if (s.size != 16 || s.active > 1 || s.x > 255 || s.y > 255) {
        release();
        return;
    }
    if (s.active) {
        *rx = uint8_t(s.x);
        *ry = uint8_t(s.y);
    }
}

}  // namespace psx

namespace {

platform::Window* s_window = nullptr;
void (*s_notice)(const char*, int) = nullptr;

// Maps a policy control to a keybind code: the right button, 3, gives 0x200 + 3 = 515. Controls
// without a code give 0.
uint32_t control_code(psx::MouseControl c)
{
    if (c == psx::kControlEscape) return 41;
    if (c == psx::kControlLeftAlt) return 226;
    if (c >= 1 && c <= 5) return 0x200 + c;
    return 0;
}

// Built on first use. The hooks read s_window and s_notice when called, so either can be set or
// changed later.
psx::LocalMousePolicy& policy()
{
    static psx::LocalMousePolicy p = [] {
        psx::LocalMousePolicy q;
        q.capture = [](void*, bool on) { return platform::window_relative_mouse(s_window, on); };
        q.suppress = [](void*, psx::MouseControl c) { psx_keybinds_suppress_control(1, control_code(c)); };
        q.notice = [](void*, const char* text) {
            if (s_notice) s_notice(text, 2000);
        };
        return q;
    }();
    return p;
}

void refresh_view()
{
    psx::LocalMousePolicy& p = policy();
    psx::LocalMouseHost view = p.host();
    view.focused = platform::window_is_focused(s_window);
    const uint32_t code = control_code(p.hold_control());
    view.conflict = 0;
    // A code of 0 skips the loop; otherwise an unbound row, also 0, would count as a conflict with
    // a policy that has no hold control.
    for (int r = 0; code && r < 24; ++r)
        if (psx_keybinds_get_button(1, r) == code || psx_keybinds_get_button_alt(1, r) == code) view.conflict = 1;
    p.update(platform::ticks_ns(), view);
}

bool glue_control(uint64_t t, uint64_t n, psx::MouseControl c, bool down, bool repeat)
{
    const uint32_t code = control_code(c);
    // Read the suppression before a button-up lifts it, so the release of a swallowed press is
    // swallowed too.
    const bool s = psx_keybinds_control_suppressed(1, code) != 0;
    if (!down) psx_keybinds_release_control(1, code);
    const bool consumed = policy().control(t, n, c, down, repeat);
    return s || consumed;
}

}  // namespace

namespace input {
void set_notice_sink(void (*notice)(const char* text, int ms)) { s_notice = notice; }
}  // namespace input

extern "C" int psx_mod_set_local_mouse_policy(const PSXModMousePolicy* r)
{
    if (policy().install(r)) return 1;
    std::fprintf(stderr,
                 "lumivane: local mouse policy rejected (null/invalid, struct_size %u expected %u, or one is already "
                 "registered)\n",
                 r ? r->struct_size : 0u, unsigned(sizeof(PSXModMousePolicy)));
    return 0;
}

extern "C" int psx_mod_set_local_mouse_persistent_capture(uint32_t on)
{
    return on <= 1 && policy().persistent_capture(on != 0) ? 1 : 0;
}

extern "C" int psx_mod_set_local_mouse_capture_across_transitions(uint32_t on)
{
    return on <= 1 && policy().capture_across_transitions(on != 0) ? 1 : 0;
}

bool psx_local_mouse_installed(void) { return policy().installed(); }

void psx_local_mouse_reset(void)
{
    policy().reset();
    policy().host().stick_moved = 0;
    policy().host().start_held = 0;
}

void psx_local_mouse_clear(void)
{
    // Clear before forgetting the window, because the capture hook needs s_window to give the
    // mouse back.
    policy().clear();
    s_window = nullptr;
}

bool psx_local_mouse_begin(platform::Window* window, bool live)
{
    psx::LocalMousePolicy& p = policy();
    if (!p.installed()) return false;
    // The reset runs while s_window is still the old window, so the capture is released there and
    // not on the new one.
    if (s_window && window != s_window) p.reset();
    s_window = window;
    p.host().live = live;
    refresh_view();
    const uint64_t now = platform::ticks_ns();
    if (platform::window_is_focused(window)) p.sync_left(now, platform::mouse_state(nullptr, nullptr) & 1);
    const psx::MouseControl hold = p.hold_control();
    if (hold == psx::kControlLeftAlt && platform::keyboard_state()[226]) return true;
    if (hold == psx::kMouseRight && (platform::mouse_state(nullptr, nullptr) & 4)) return true;
    if (hold == 0) return false;
    // The hold control reads as up, so a synthetic release ends a hold whose own event was missed.
    // The function returns true only while that control is down.
    return p.control(0, now, hold, false, false);
}

bool psx_local_mouse_event(const platform::InputEvent& e)
{
    namespace et = platform::event_type;
    psx::LocalMousePolicy& p = policy();
    // Suppression is kept by the keybinds and can outlast the policy, so a swallowed press still
    // gets its release handled.
    if (!p.installed()) {
        uint32_t code = 0;
        if (e.type == et::kKeyDown || e.type == et::kKeyUp)
            code = uint32_t(e.scancode);
        else if (e.type == et::kMouseButtonDown || e.type == et::kMouseButtonUp)
            code = e.button >= 1 && e.button <= 5 ? 0x200u + uint32_t(e.button) : 0;
        const bool s = psx_keybinds_control_suppressed(1, code) != 0;
        if (e.type != et::kKeyDown && e.type != et::kMouseButtonDown) psx_keybinds_release_control(1, code);
        return s;
    }
    const uint64_t t = e.timestamp_ns, n = platform::ticks_ns();
    refresh_view();
    const uint32_t own = platform::window_id(s_window);
    if (((e.type == et::kWindowHidden || e.type == et::kWindowMinimized || e.type == et::kWindowFocusLost) &&
         e.window_id == own) ||
        e.type == et::kMouseRemoved)
        p.reset();
    const bool real_mouse = uint32_t(e.which) < 0xFFFFFFFEu;
    switch (e.type) {
    case et::kKeyDown:
    case et::kKeyUp:
        if (e.window_id != own) return false;
        if (e.scancode == 41) return glue_control(t, n, psx::kControlEscape, e.type == et::kKeyDown, e.repeat);
        if (e.scancode == 226) return glue_control(t, n, psx::kControlLeftAlt, e.type == et::kKeyDown, e.repeat);
        return false;
    case et::kMouseMotion:
        if (e.window_id == own && real_mouse) p.motion(t, n, e.dx, e.dy);
        return false;
    case et::kMouseButtonDown:
    case et::kMouseButtonUp:
        if (!real_mouse || e.button < 1 || e.button > 5) return false;
        // A press must come from our window, but a release is taken from any, or a button let go
        // outside would stay down.
        if (e.type == et::kMouseButtonDown && e.window_id != own) return false;
        return glue_control(t, n, psx::MouseControl(e.button), e.type == et::kMouseButtonDown, false);
    case et::kMouseWheel:
        if (e.window_id != own) return false;
        return p.wheel(t, n, e.wheel_flipped ? -e.x : e.x, e.wheel_flipped ? -e.y : e.y);
    default:
        return false;
    }
}

void psx_local_mouse_pad(bool local, bool analog, uint16_t buttons, uint8_t* right_x, uint8_t* right_y)
{
    psx::LocalMousePolicy& p = policy();
    if (!p.installed()) return;
    psx::LocalMouseHost& v = p.host();
    // Must be read before sample() overwrites the axes. Callers pass the native stick position, as
    // any value other than 0x80 blocks the mouse.
    v.stick_moved = *right_x != 0x80 || *right_y != 0x80;
    v.local = local;
    v.analog = analog;
    // Pad bits are low when pressed: 0xFFF7 has bit 0x0008 clear, so Start is held.
    v.start_held = (buttons & 0x0008) == 0;
    v.buttons = buttons;
    refresh_view();
    p.sample(platform::ticks_ns(), right_x, right_y);
}
