/*
 * Carries one frame's host input from the devices to the guest. host_input_phase settles which pad
 * buttons the shortcuts claim, runs the input step, drains window events into the hotkeys, then
 * polls the pad shortcuts. Hotkeys arrive as key-down events, while pad shortcuts are read as
 * levels and compared with the previous frame's level to find a press. Whatever those steps opened
 * is then served by the pause loops, which run before the phase returns. A false result passes
 * from key_down through the drain to the caller and ends the frame. Rumble runs the other way,
 * from the SIO pad state to the gamepad.
 */
#include "host/input_phase.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "diagnostics/crash_trace.h"
#include "diagnostics/freeze_dump.h"
#include "host/hotkeys.h"
#include "host/menu/menu_pause.h"
#include "host/replay_session.h"
#include "host/session_shutdown.h"
#include "netplay/netplay.h"
#include "platform/platform.h"
#include "platform/platform_input.h"
#include "platform/platform_video.h"
#include "present/disc_tray.h"
#include "present/frame_loading.h"
#include "present/host_clock.h"
#include "present/host_interface.h"
#include "present/mod_hooks.h"
#include "present/netplay_gates.h"
#include "present/osd.h"
#include "present/pacing.h"
#include "present/present_dispatch.h"
#include "present/quit.h"
#include "present/video_state.h"
#include "present/window.h"
#include "runtime/devices/input/input.h"
#include "runtime/devices/input/keybinds.h"
#include "runtime/devices/input/local_mouse.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "runtime/render/vulkan/vk_renderer.h"
#include "runtime/savestate/rewind.h"
#include "runtime/savestate/savestate_requests.h"

HostMenuHooks g_host_menu_hooks{};
uint32_t g_p1_claim_latched = 0;
uint8_t g_mouse_capture_wanted = 1;
bool g_fast_forward_toggle_mode = false;

int32_t g_fullscreen_preferred = 0;

namespace {

namespace pad_button {
constexpr int SOUTH = 0;
constexpr int EAST = 1;
constexpr int BACK = 4;
constexpr int LEFT_STICK = 7;
constexpr int MISC1 = 15;
}  // namespace pad_button

namespace scancode {
constexpr int RETURN = 40;
constexpr int ESCAPE = 41;
constexpr int BACKSPACE = 42;
constexpr int SPACE = 44;
constexpr int RIGHT = 79;
constexpr int LEFT = 80;
}  // namespace scancode

constexpr int32_t kKeyEscape = 27;
constexpr int32_t kKeyC = 99;
// Stick travel must go beyond this in rewind_poll_nav; exactly 16000 either way still counts as
// centred.
constexpr int kStickThreshold = 16000;

// Console pad bits (active low) read by the rewind panel's navigation.
namespace psx_pad {
constexpr uint16_t SELECT = 1u << 0;
constexpr uint16_t R3 = 1u << 2;
constexpr uint16_t RIGHT = 1u << 5;
constexpr uint16_t LEFT = 1u << 7;
constexpr uint16_t CIRCLE = 1u << 13;
constexpr uint16_t CROSS = 1u << 14;
}  // namespace psx_pad

// Levels seen on the previous frame. An action fires when its level is set and its entry here is
// zero, so a held button acts once.
int32_t s_savestate_toggle_was = 0;
int32_t s_rewind_toggle_was = 0;
int32_t s_ff_toggle_was = 0;
int32_t s_ff_primary_was = 0;
// Keeps a pad that rejects every request from filling stderr; input_phase_reset does not clear it.
bool s_rumble_error_reported = false;

void osd(const char* text, int ms) { host_osd_push(text, ms); }

// Without a window this reports focus, so a run that has none still gets through the focus tests
// that use it.
bool window_focused() { return !sdl_window || platform::window_has_input_focus(sdl_window); }

bool pad_button_down(int b)
{
    platform::Gamepad* pad = g_players[0].gamepad;
    return pad && platform::gamepad_button(pad, b);
}

// Bit i stands for platform button i, so buttons 0 and 4 held together give 0x11.
// claim_shortcut_buttons masks this with the shortcut codes, so both must use the same numbering.
uint32_t held_pad_buttons()
{
    platform::Gamepad* pad = g_players[0].gamepad;
    if (!pad) return 0;
    uint32_t held = 0;
    for (int i = 0; i < platform::kGamepadButtonCount; ++i)
        if (platform::gamepad_button(pad, i)) held |= 1u << i;
    return held;
}

// A hook that is not installed reads as a closed menu.
bool menu_hook_open(int (*probe)(void)) { return probe && probe(); }
bool savestate_menu_is_open() { return menu_hook_open(g_host_menu_hooks.savestate_menu_open); }
bool runtime_menu_is_open() { return menu_hook_open(g_host_menu_hooks.runtime_menu_is_open); }


bool open_runtime_menu() { return g_host_menu_hooks.runtime_menu_open && g_host_menu_hooks.runtime_menu_open(); }

void host_keys(uint8_t out[512]) { psx_keybinds_host_keys(platform::keyboard_state(), out); }

// A single-button pad shortcut (1000 + one bit) names the button it claims.
uint32_t single_button(int32_t value)
{
    // 1000 itself would carry no button bits, so it claims nothing, like the values below it.
    if (value <= 1000) return 0;
    const uint32_t m = uint32_t(value - 1000);
    // Clearing the lowest set bit leaves zero for one button only: 1016 gives 16 and is claimed,
    // while 1017 gives 17, and 17 & 16 is not zero, so a two-button chord stays with the game.
    return (m & (m - 1)) == 0 ? m : 0;
}

void quick_slot(bool save)
{
    // With the hook installed the menu side takes over the whole request, and the guard below is
    // not armed from here.
    if (g_host_menu_hooks.savestate_submit_slot) {
        g_host_menu_hooks.savestate_submit_slot(kQuickSaveSlot, save ? 1 : 0);
        return;
    }
    // Without the save-state menu the request goes to the state layer directly.
    savestate_input_guard_arm();
    if (save)
        savestate_request_save(kQuickSaveSlot);
    else
        savestate_request_load(kQuickSaveSlot);
}

void flip_fullscreen()
{
    // Any full-screen mode goes back to 0, windowed. From windowed, a preference of 2 selects mode
    // 2, while a preference of 0 becomes 1, because a target of 0 would leave the window as it is.
    const int target = s_window_fullscreen.mode != 0 ? 0 : (g_fullscreen_preferred != 0 ? g_fullscreen_preferred : 1);
    if (sdl_window && psx_window_fullscreen_set(sdl_window, &s_window_fullscreen, target) == 0) {
        apply_present_cadence();
        log_present_cadence();
        osd(target ? "Fullscreen" : "Windowed", 1500);
    } else {
        osd("Fullscreen change failed", 1500);
    }
}

// The keyboard hotkeys of one key-down event; false ends the frame.
bool key_down(int32_t key, int32_t sc, int32_t mods, bool repeat)
{
    auto matches = [&](int action) { return host_keymap_match_event(action, key, sc, mods) != 0; };
    // Tested before the menu and conflict checks, so this action wins over others bound to the
    // same key. A repeat skips the toggle and falls through.
    if (!repeat && window_focused() && matches(HOST_ACTION_ANALOG_MODE)) {
        toggle_live_pad_mode();
        return true;
    }
    if (!repeat && matches(HOST_ACTION_MOUSE_CAPTURE)) {
        // The key is used up even when player one has no mouse, so nothing further down that
        // shares the binding runs.
        if (g_players[0].kind != input::KIND_MOUSE) return true;
        g_mouse_capture_wanted = !g_mouse_capture_wanted;
        // Applied at once rather than waiting for the sync later in the phase.
        mouse_capture_sync();
        char label[32], text[80];
        host_keymap_label(HOST_ACTION_MOUSE_CAPTURE, label, sizeof label);
        std::snprintf(text, sizeof text, g_mouse_capture_wanted ? "Mouse captured (%s releases)" : "Mouse released (%s captures)",
                      label);
        osd(text, 1500);
        return true;
    }
    const bool menu_key = matches(HOST_ACTION_OPEN_LAUNCHER) || matches(HOST_ACTION_RUNTIME_MENU);
    const bool quick_save = matches(HOST_ACTION_QUICK_SAVE), quick_load = matches(HOST_ACTION_QUICK_LOAD);
    // One key bound to both a menu and a quick-state action does neither. The repeat test keeps a
    // held key from pushing the message over and over.
    if (menu_key && (quick_save || quick_load)) {
        if (!repeat) osd("Hotkey conflict: change the menu or quick-state binding in Settings", 2500);
        return true;
    }
    // If another panel is open or the hook declines to open, control goes on down the list, so a
    // second action on the same key can still run.
    if (!repeat && menu_key && !savestate_menu_is_open() && !psx_rewind_is_open() && open_runtime_menu()) return true;
    // In netplay Escape leaves the session. It comes after the menu test, so where Escape is also
    // the menu key, a menu that opens takes the press first.
    if (key == kKeyEscape && psx_netplay_active()) {
        netplay_soft_exit("netplay_escape");
        return false;
    }
    const bool ctrl_c = key == kKeyC && (mods & keymod::CTRL);
    const bool volume = matches(HOST_ACTION_VOLUME_UP) || matches(HOST_ACTION_VOLUME_DOWN);
    // Auto-repeat gets past this point only for Ctrl+C and the volume keys, so holding a volume
    // key keeps adjusting by 5 while the toggles below act once per press.
    if (repeat && !ctrl_c && !volume) return true;
    // From here the first match wins, so the order of the tests decides between two actions that
    // share a key.
    if (matches(HOST_ACTION_REPLAY_RECORD)) {
        if (!savestate_menu_is_open() && !psx_rewind_is_open() && !runtime_menu_is_open())
            replay_session_toggle_record();
        else
            osd("Close the menu to record a replay", 1500);
    } else if (matches(HOST_ACTION_REWIND)) {
        psx_local_mouse_reset();
        if (replay_session_state() == replay_state::IDLE)
            psx_rewind_toggle();
        else
            osd("Rewind is off while a replay records or plays", 1500);
    } else if (matches(HOST_ACTION_SAVE_STATE_MENU)) {
        psx_local_mouse_reset();
        if (g_host_menu_hooks.savestate_menu_toggle) g_host_menu_hooks.savestate_menu_toggle(key);
    } else if (matches(HOST_ACTION_SWAP_CONTROLLER_PORTS)) {
        controller_port_swap_toggle();
    } else if (ctrl_c) {
        const int r = psx_disc_tray_cycle(0, DISC_TRAY_ORIGIN_HOTKEY_REINSERT);
        osd(r == 0 ? "CD reinsert" : "Disc changes are unavailable in this game mode.", 1500);
    } else if (quick_save || quick_load) {
        // Both being true means a single key carries both bindings. Save and load cannot be told
        // apart then, so neither runs.
        if (quick_save && quick_load)
            osd("Quick save/load bindings conflict", 2000);
        else
            quick_slot(quick_save);
    } else if (matches(HOST_ACTION_TURBO_TOGGLE)) {
        fast_forward_toggle_flip();
    } else if (matches(HOST_ACTION_CAPTURE_MARK)) {
        osd("Capture mark needs a debug-tools build", 2000);
    } else if (matches(HOST_ACTION_DISPLAY_PERF)) {
        fps_telemetry_toggle();
    } else if (matches(HOST_ACTION_SCANLINES)) {
        // Only the OpenGL presenter draws scanlines: elsewhere the key would report a change that never shows.
        if (!g_gl_active) {
            osd("Scanlines need the OpenGL renderer", 1200);
        } else {
            // The strength read back goes in again with the flipped switch, so toggling keeps it;
            // 0.5 applies only if the getter writes nothing.
            float strength = 0.5f;
            const int on = !psx_video_get_scanlines(&strength);
            psx_video_set_scanlines(on, strength);
            osd(on ? "Scanlines on" : "Scanlines off", 1200);
        }
    } else if (matches(HOST_ACTION_VOLUME_UP)) {
        host_volume_adjust(5);
    } else if (matches(HOST_ACTION_VOLUME_DOWN)) {
        host_volume_adjust(-5);
    } else if (!repeat && matches(HOST_ACTION_FULLSCREEN)) {
        flip_fullscreen();
    }
    return true;
}

// Turns the two held pad shortcuts into single presses. The levels are stored even when nothing
// fired, so a button that opened a panel and is still down after it closes does not open it again
// until it has been released.
void pad_hotkey_edges()
{
    const int ss = hotkey_shortcut_down(SHORTCUT_SAVE_STATE_MENU, g_hotkey_pad_save_state_menu);
    if (ss && !s_savestate_toggle_was && !psx_rewind_is_open() && g_host_menu_hooks.savestate_menu_toggle)
        g_host_menu_hooks.savestate_menu_toggle(0);
    const int rw = hotkey_shortcut_down(SHORTCUT_REWIND, g_hotkey_pad_rewind);
    if (rw && !s_rewind_toggle_was && !psx_rewind_is_open()) {
        psx_local_mouse_reset();
        psx_rewind_toggle();
    }
    s_savestate_toggle_was = ss;
    s_rewind_toggle_was = rw;
}

// Flips fast-forward from the dedicated toggle shortcut or, in toggle mode, from the fast-forward
// control itself.
void fast_forward_toggle_step()
{
    const int toggle = hotkey_shortcut_down(SHORTCUT_FAST_FORWARD_TOGGLE, g_hotkey_pad_fast_forward_toggle);
    uint8_t keys[512];
    host_keys(keys);
    int primary = 0;
    // Without focus the keyboard is left out, as its keys belong to another window, but the pad
    // shortcut still counts.
    if (!window_focused())
        primary = hotkey_shortcut_down(SHORTCUT_FAST_FORWARD, g_hotkey_pad_fast_forward);
    else
        primary = host_keymap_down(HOST_ACTION_TURBO, keys, platform::modifier_state()) ||
                  hotkey_shortcut_down(SHORTCUT_FAST_FORWARD, g_hotkey_pad_fast_forward);
    // While the toggle shortcut is down, a press of the primary control is ignored. If the toggle
    // is a chord containing the primary button and both rise in one frame, only the branch below
    // flips, and it flips once.
    if (g_fast_forward_toggle_mode && primary && !s_ff_primary_was && !toggle) {
        fast_forward_toggle_flip();
    } else if (toggle && !s_ff_toggle_was) {
        fast_forward_toggle_flip();
    }
    // Stored in both modes, so switching toggle mode on while the control is held does not count
    // as a new press.
    s_ff_primary_was = primary;
    s_ff_toggle_was = toggle;
}

// Opens the game menu when the left stick is clicked while Back is held. Releasing Back clears the
// latch and readies the chord again.
void menu_chord()
{
    if (!pad_button_down(pad_button::BACK)) {
        g_runtime_menu_chord_was = 0;
        return;
    }
    const int stick = pad_button_down(pad_button::LEFT_STICK) ? 1 : 0;
    if (stick && !g_runtime_menu_chord_was) {
        const bool unfocused = sdl_window && !platform::window_has_input_focus(sdl_window);
        if (!unfocused && !savestate_menu_is_open() && !psx_rewind_is_open()) open_runtime_menu();
        // Latched even when the menu was not opened. Otherwise a chord held while the window was
        // unfocused would open the menu the moment focus came back.
        g_runtime_menu_chord_was = 1;
        return;
    }
    // Letting go of the stick alone clears the latch, so with Back still held a second click opens
    // the menu again.
    g_runtime_menu_chord_was = stick;
}

// Each state is tested only after the loop before it has returned. A save-state menu opened from
// within the game menu's loop is therefore served in the same call, while the reverse waits for
// the next one.
void run_pause_loops()
{
    const HostMenuHooks& m = g_host_menu_hooks;
    if (runtime_menu_is_open() && m.runtime_menu_host_loop) m.runtime_menu_host_loop();
    if (savestate_menu_is_open() && m.savestate_menu_host_pause_loop) m.savestate_menu_host_pause_loop();
    if (psx_rewind_is_open()) rewind_host_pause_loop();
    if (psx_host_pause_depth() > 0 && m.host_pause_loop) m.host_pause_loop();
}

uint16_t rewind_pad_word()
{
    const PlayerInput& p = g_players[0];
    if (p.kind == input::KIND_GAMEPAD) return pad_buttons_for(&p, 0, false);
    if (p.kind == input::KIND_KEYBOARD && window_focused()) return pad_from_keyboard(1);
    // The word is active low, so all ones means that nothing is pressed.
    return 0xFFFF;
}

void jogcon_trace(bool trace)
{
    PlayerInput& p = g_players[0];
    const uint32_t before = p.ffb_last;
    // The force-feedback step runs whether or not tracing is on; the trace only adds a line when
    // the step changed ffb_last.
    jogcon_ffb_frame();
    if (!trace || p.ffb_last == before) return;
    int32_t command = 0, strength = 0;
    sio_get_pad_jogcon_motor(0, &command, &strength);
    // ffb_last packs a signed constant force in the low half and the spring in the high half:
    // 0x0010FFFF prints constant=-1 spring=16.
    std::printf("lumivane ffb: slot=%d jogcon cmd=%u strength=%u constant=%d spring=%u host=%s\n", 1, unsigned(command),
                unsigned(strength), int(int16_t(p.ffb_last & 0xFFFF)), unsigned(p.ffb_last >> 16),
                p.haptic.device ? "wheel" : "none");
}

}  // namespace

void claim_shortcut_buttons(uint32_t held)
{
    const uint32_t allowed = g_mod_host.direct_shortcut_allowed;
    // The index is both the shortcut kind and the bit tested in the allowed mask, so this order
    // must follow the SHORTCUT_ values.
    const int32_t codes[4] = {g_hotkey_pad_rewind, g_hotkey_pad_save_state_menu, g_hotkey_pad_fast_forward,
                              g_hotkey_pad_fast_forward_toggle};
    uint32_t claim = 0;
    for (int kind = 0; kind < 4; ++kind) {
        if (!(allowed >> kind & 1u)) continue;
        // While rewind cannot be used its button is not claimed and stays with the game.
        if (kind == SHORTCUT_REWIND && (!psx_rewind_enabled() || psx_rewind_title_blocked())) continue;
        claim |= single_button(codes[kind]);
    }
    // A button claimed while held stays claimed until released, even if its shortcut is switched
    // off meanwhile. With claim 16 and held 16 the latch is 16; when claim drops to 0 it is 16 &
    // (0 | 16), still 16; on release it becomes 0. Without the latch the game would see a press
    // begin in the middle of a hold.
    g_p1_claim_latched = held & (claim | g_p1_claim_latched);
    g_p1_claimed_buttons = g_p1_claim_latched | claim;
}

// Offers the event to the local mouse first, then to the input sink, and only then to the hotkeys.
// An event taken by either of the first two returns true, so it ends there without ending the
// frame.
bool host_event_handle(const platform::InputEvent& e)
{
    if (psx_local_mouse_event(e)) return true;
    if (psx_host_input_sink_dispatch(&e)) return true;
    const PlayerInput& p = g_players[0];
    switch (e.type) {
    case platform::event_type::kGamepadButtonDown:
        // The instance test limits the button to player one's own pad; the same button on another
        // connected pad does nothing.
        if (e.button == pad_button::MISC1 && p.kind == input::KIND_GAMEPAD && p.gamepad && e.which == p.instance_id &&
            window_focused())
            toggle_live_pad_mode();
        return true;
    case platform::event_type::kGamepadAdded:
    case platform::event_type::kGamepadRemoved:
        host_menu_gamepad_hotplug(e);
        return true;
    case platform::event_type::kKeyDown:
        return key_down(e.key, e.scancode, e.mods, e.repeat);
    default:
        return true;
    }
}

bool drain_host_events(void)
{
    bool go_on = true;
    platform::pump_input_events([&](const platform::InputEvent& e) {
        // After one event has ended the frame, the callback ignores those that follow, so no later
        // hotkey acts or turns the result back to true.
        if (go_on) go_on = host_event_handle(e);
    });
    return go_on;
}

// Leaves out the claims, the input step and the pad shortcut polling, so those levels advance once
// per frame however often this runs. A panel opened by a hotkey here still gets its loop before
// the return.
bool host_input_resample(void)
{
    if (!drain_host_events()) return false;
    if (g_host_menu_hooks.host_pause_service) g_host_menu_hooks.host_pause_service();
    run_pause_loops();
    return true;
}

bool host_input_phase(void)
{
    // Settled before host_input_step, so the claimed set already covers this frame's held buttons
    // when that step runs.
    claim_shortcut_buttons(held_pad_buttons());
    if (!host_input_step()) return false;
    if (!g_headless) {
        if (!drain_host_events()) return false;
        if (g_host_menu_hooks.host_pause_service) g_host_menu_hooks.host_pause_service();
        menu_chord();
        pad_hotkey_edges();
        fast_forward_toggle_step();
        // Comes after the events and chords and before the pause loops, so a menu opened this
        // frame gets the pointer released before its loop starts.
        mouse_capture_sync();
        psx_rewind_present_tick(uint32_t(platform::ticks_ms()));
        run_pause_loops();
    } else {
        // Headless runs still open the game menu and host pauses from the debug server.
        const HostMenuHooks& m = g_host_menu_hooks;
        if (runtime_menu_is_open() && m.runtime_menu_host_loop) m.runtime_menu_host_loop();
        if (psx_host_pause_depth() > 0 && m.host_pause_loop) m.host_pause_loop();
    }
    // Read last, so a toggle made this frame, or a key let go during a pause loop, already shows
    // in the result.
    g_fast_forward_held = fast_forward_held();
    return true;
}

// The latch wins over everything else. Without it, the keyboard or pad control counts as a plain
// hold.
bool fast_forward_held(void)
{
    if (g_manual_turbo_latched) return true;
    uint8_t keys[512];
    host_keys(keys);
    const bool keyboard = window_focused() && host_keymap_down(HOST_ACTION_TURBO, keys, platform::modifier_state());
    // In toggle mode this is false whether or not the key is down, because there a press flips the
    // state in fast_forward_toggle_step instead. Outside that mode a held key gives true.
    if (keyboard || g_fast_forward_toggle_mode) return !g_fast_forward_toggle_mode;
    return hotkey_shortcut_down(SHORTCUT_FAST_FORWARD, g_hotkey_pad_fast_forward) != 0;
}

bool rumble_request(uint8_t small, uint8_t large, bool valid, uint8_t last_small, uint8_t last_large,
                    RumbleRequest* out)
{
    const bool changed = !valid || small != last_small || large != last_large;
    // The large motor's byte is spread over 16 bits, so 128 becomes 32896 and 255 becomes 65535.
    // The small motor is either off or full. A request with either motor on lasts 100 ms.
    const bool any = small || large;
    *out = RumbleRequest{uint16_t(large * 257), uint16_t(small ? 0xFFFF : 0), any ? 100u : 0u};
    // A running motor is requested again on every call, since each request expires. Silence is
    // sent once: after large 128, the first 0 returns true and the next returns false. With no
    // earlier level on record, silence sends nothing.
    return any || (valid && changed);
}

void update_controller_rumble(void)
{
    // The variable is read once, on the first call; unset, empty or starting with 0 means no
    // trace.
    static const bool trace = [] {
        const char* v = std::getenv("PSX_RUMBLE_TRACE");
        return v && *v && *v != '0';
    }();
    ++g_rumble_vblank;
    jogcon_trace(trace);
    int32_t small_motor = 0, large_motor = 0;
    sio_get_pad_rumble(0, &small_motor, &large_motor);
    uint8_t small = uint8_t(small_motor), large = uint8_t(large_motor);
    const ModRumble& mod = g_mod_host.rumble;
    // A mod's rumble lapses unless it is stamped again: stamp 100 still counts at 107 and is
    // dropped at 108. It can only raise the guest's levels, never lower them.
    if (mod.active && g_rumble_vblank - mod.stamp <= 7) {
        if (!small && mod.small_on) small = 255;
        if (large < mod.large_level) large = mod.large_level;
    }
    PlayerInput& p = g_players[0];
    const bool changed = !p.rumble_valid || small != p.rumble_small || large != p.rumble_large;
    if (p.gamepad) {
        RumbleRequest r{};
        // The order of these tests matters. The reported flag comes last, so rumble is still sent
        // after a rejection and only the message is held back.
        if (rumble_request(small, large, p.rumble_valid, p.rumble_small, p.rumble_large, &r) &&
            !platform::gamepad_rumble(p.gamepad, r.low, r.high, r.ms) && !s_rumble_error_reported) {
            s_rumble_error_reported = true;
            std::fprintf(stderr, "lumivane runtime: controller for slot %d rejected rumble: %s\n", 1,
                         platform::last_error());
        }
        if (trace && changed) std::printf("lumivane rumble: slot=%d small=%u large=%u\n", 1, small, large);
    } else if (trace && changed) {
        std::printf("lumivane rumble: slot=%d small=%u large=%u host=none\n", 1, small, large);
    }
    // Recorded with or without a gamepad, so the next call compares against the level last asked
    // for.
    p.rumble_small = small;
    p.rumble_large = large;
    p.rumble_valid = 1;
}

// Brings the pointer in line with the present state, so it can be called at any time. Capture
// needs player one on the mouse, the user's wish, a focused window and no open panel.
void mouse_capture_sync(void)
{
    if (g_headless || g_players[0].kind != input::KIND_MOUSE) {
        if (sdl_window && g_mouse_captured) platform::window_relative_mouse(sdl_window, false);
        g_mouse_captured = 0;
        return;
    }
    bool want = !savestate_menu_is_open() && !psx_host_ui_capture_active() && !psx_rewind_is_open();
    if (g_mouse_capture_wanted) want = want && sdl_window && platform::window_has_input_focus(sdl_window);
    else want = false;
    // The window call is made only on a change, with g_mouse_captured holding the mode last set.
    if (sdl_window && want != (g_mouse_captured != 0)) {
        platform::window_relative_mouse(sdl_window, want);
        g_mouse_captured = want ? 1 : 0;
    }
}

// Merges the keyboard, the pad word and the left stick into four held levels, passed on with the
// time. They are levels and not presses, so this has to be called on each turn of the pause loop.
void rewind_poll_nav(uint32_t now_ms)
{
    int left = 0, right = 0, accept = 0, cancel = 0;
    if (window_focused()) {
        const uint8_t* k = platform::keyboard_state();
        left = k[scancode::LEFT];
        right = k[scancode::RIGHT];
        accept = k[scancode::RETURN] || k[scancode::SPACE];
        cancel = k[scancode::ESCAPE] || k[scancode::BACKSPACE];
    }
    const uint16_t word = rewind_pad_word();
    // Active low: 0xFFDF has only bit 5 clear and reads as Right.
    auto pressed = [&](uint16_t bit) { return (word & bit) == 0; };
    left = left || pressed(psx_pad::LEFT);
    right = right || pressed(psx_pad::RIGHT);
    // The stick is read whatever kind of player is set, as long as a pad is attached to the first
    // slot.
    if (platform::Gamepad* pad = g_players[0].gamepad) {
        const int x = platform::gamepad_axis(pad, 0);
        left = left || x < -kStickThreshold;
        right = right || x > kStickThreshold;
    }
    accept = accept || pressed(psx_pad::CROSS);
    cancel = cancel || pressed(psx_pad::SELECT) || pressed(psx_pad::R3) || pressed(psx_pad::CIRCLE);
    psx_rewind_nav_held(left ? 1 : 0, right ? 1 : 0, accept ? 1 : 0, cancel ? 1 : 0, now_ms);
}

void rewind_host_pause_loop(void)
{
    PlayerInput& p = g_players[0];
    // The per-frame force-feedback step does not run while this loop holds the frame, so an effect
    // left playing would go on pushing for the whole pause.
    if (p.ffb_playing) {
        const PsxJogconFfbBackend b = psx_jogcon_haptic_backend(&p.haptic);
        b.stop(b.context);
        p.ffb_playing = 0;
    }
    psx_local_mouse_begin(sdl_window, false);
    psx_local_mouse_reset();
    // No guest frames pass in here, which the freeze watch could take for a hang. It must be
    // switched back on after the loop.
    freeze_heartbeat_set_paused(1);
    while (psx_rewind_is_open()) {
        // A quit signal, the window closed or a debug-server quit ends the run from here too.
        host_menu_quit_check();
        // Headless runs neither pump events nor present, but navigation is still polled, so the
        // panel can be driven and closed.
        if (g_headless) {
            rewind_poll_nav(uint32_t(platform::ticks_ms()));
            host_menu_pause_idle();
            continue;
        }
        // Only the rewind hotkey and pad hotplug act here. The other hotkeys stay silent, and the
        // panel's own keys are read as levels by rewind_poll_nav.
        platform::pump_input_events([](const platform::InputEvent& e) {
            psx_local_mouse_event(e);
            if (e.type == platform::event_type::kKeyDown && !e.repeat &&
                host_keymap_match_event(HOST_ACTION_REWIND, e.key, e.scancode, e.mods))
                psx_rewind_toggle();
            else
                host_menu_gamepad_hotplug(e);
        });
        rewind_poll_nav(uint32_t(platform::ticks_ms()));
        rewind_pause_present();
        host_menu_pause_idle();
    }
    freeze_heartbeat_set_paused(0);
    psx_local_mouse_reset();
    // Armed after the loop, so its 90 and 700 ms limits count from the closing of the panel, when
    // the button that closed it may still be down.
    savestate_input_guard_arm();
}

// Clears the held-button state only; the installed hooks and the user's settings, such as toggle
// mode and the wanted capture, stay as they are.
void input_phase_reset(void)
{
    g_p1_claim_latched = 0;
    g_p1_claimed_buttons = 0;
    g_runtime_menu_chord_was = s_savestate_toggle_was = s_rewind_toggle_was = 0;
    s_ff_toggle_was = s_ff_primary_was = 0;
}

// The rewind panel is not counted, so callers that care about it must ask psx_rewind_is_open as
// well.
bool host_menus_open(void) { return savestate_menu_is_open() || runtime_menu_is_open(); }
