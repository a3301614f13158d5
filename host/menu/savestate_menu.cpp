/*
 * Runs the paused menu in which keys, typed text and pad presses pick one of twelve slots and act
 * on it. Two views share the slot number: in the replays view the load and save commands mean play
 * and export. Events enter through savestate_menu_event, while pad_pass polls held buttons and
 * does the stepping for arrow keys and pad alike. After the slot, view or open flag changes,
 * savestate_menu_sync_overlay must run, or the panel keeps showing the old state. Opening only
 * sets flags; savestate_menu_host_pause_loop then holds the game until s_open is cleared.
 */
#include "host/menu/savestate_menu.h"

#include <cstdio>
#include <cstring>

#include "host/menu/menu_keys.h"
#include "host/menu/menu_pause.h"
#include "host/menu/savestate_menu_image.h"
#include "netplay/netplay.h"
#include "platform/platform_input.h"
#include "present/osd.h"
#include "present/run_mode.h"
#include "present/video_state.h"
#include "runtime/devices/input/input.h"
#include "runtime/devices/input/local_mouse.h"
#include "runtime/savestate/rewind.h"
#include "runtime/savestate/savestate_requests.h"
#include "runtime/savestate/savestate_slots.h"

// The hooks are null until installed, so callers here test each pointer first and take a missing
// one as a failure, or as no replay running.
SavestateMenuReplayOps g_savestate_menu_replay_ops = {nullptr, nullptr, nullptr, nullptr, nullptr};

namespace {

constexpr int kSlots = 12;
constexpr uint32_t kStepRepeatMs = 160;
constexpr int kStick = 16000;

namespace sc = platform::scancode;
namespace pad = platform::pad_button;
constexpr uint16_t kShift = 0x0003;

bool s_open = false;
// Set on opening, so that the pad chord that opened the menu and is still held does not count as a
// request to close it.
bool s_ignore_toggle_release = false;
// The key that opened the menu, ignored until its key-up arrives; 0 when there is none.
int32_t s_open_key = 0;
uint32_t s_slot = 0;
int32_t s_replays = 0;
// An arrow press noted by handle_key and used up by the next pad_pass, so a tap shorter than one
// polling round still moves the slot.
int32_t s_key_direction = 0;
// The slot whose deletion waits for a second press, or -1.
int32_t s_delete_confirm = -1;
// A replay's new name while it is being typed.
constexpr size_t kNameMax = 96;
constexpr int kF2 = 59;
bool s_renaming = false;
char s_name[kNameMax + 1] = "";
// Pad edges of the menu's own polling.
bool s_prev_load = false, s_prev_save = false, s_prev_cancel = false, s_prev_toggle = false, s_prev_delete = false,
     s_prev_page = false;
int32_t s_held_dir = 0;
uint32_t s_last_step_ms = 0;

bool replay_busy() { return g_savestate_menu_replay_ops.state && g_savestate_menu_replay_ops.state(); }

// Stops text input only if a rename had started it, so any path that leaves the rename can call
// this without checking.
void end_renaming()
{
    if (s_renaming) platform::text_input_stop();
    s_renaming = false;
}

// The slot and the view are kept for the next opening, but a half-confirmed delete is dropped, so
// it needs two presses again.
void close_menu()
{
    end_renaming();
    s_delete_confirm = -1;
    s_open = false;
    s_key_direction = 0;
    savestate_menu_sync_overlay();
    host_osd_push("Save states closed", 800);
}

bool states_blocked() { return savestate_title_blocked() != 0; }

bool replay_in_slot(int slot)
{
    return g_savestate_menu_replays.slot_exists && g_savestate_menu_replays.slot_exists(slot);
}

void switch_view()
{
    s_replays = !s_replays;
    s_delete_confirm = -1;
    end_renaming();
    psx_savestate_menu_set_notice(nullptr);
    savestate_menu_sync_overlay();
}

// The first press arms the slot and the second deletes it. The armed slot is compared with the
// current one, so after moving from slot 3 to slot 4 a press only arms slot 4.
void delete_step()
{
    if (!replay_in_slot(int(s_slot))) return;
    if (s_delete_confirm == int(s_slot)) {
        const bool ok = g_savestate_menu_replay_ops.delete_slot && g_savestate_menu_replay_ops.delete_slot(int(s_slot));
        s_delete_confirm = -1;
        psx_savestate_menu_note_slots_changed();
        psx_savestate_menu_set_notice(ok ? "Replay deleted" : "Could not delete replay");
    } else {
        s_delete_confirm = int(s_slot);
        psx_savestate_menu_set_notice("Press Delete / Triangle again to delete this replay");
    }
}

void select_slot(int slot)
{
    s_slot = uint32_t(slot);
    savestate_menu_sync_overlay();
}

// A missing pad reads as nothing pressed, which lets pad_pass run with the keyboard alone.
bool pad_down(platform::Gamepad* p, int b) { return p && platform::gamepad_button(p, b); }

void rename_key(const platform::InputEvent& e)
{
    if (e.scancode == sc::kReturn) {
        const bool ok =
            g_savestate_menu_replay_ops.rename_slot && g_savestate_menu_replay_ops.rename_slot(int(s_slot), s_name);
        end_renaming();
        psx_savestate_menu_note_slots_changed();
        psx_savestate_menu_set_notice(ok ? "Replay renamed" : "Could not rename replay");
    } else if (e.scancode == sc::kEscape) {
        end_renaming();
        psx_savestate_menu_set_notice(nullptr);
    } else if (e.scancode == sc::kBackspace) {
        // A whole UTF-8 character: its continuation bytes and the byte before them.
        size_t n = std::strlen(s_name);
        while (n > 0 && (uint8_t(s_name[n - 1]) & 0xC0) == 0x80) --n;
        // For a name ending in the bytes C3 A9, the loop has stepped over A9 and this removes C3.
        // On an empty name n stays 0.
        if (n > 0) --n;
        s_name[n] = '\0';
        psx_savestate_menu_set_notice(s_name);
    }
}

void start_renaming()
{
    if (!s_replays || !replay_in_slot(int(s_slot)) || !g_savestate_menu_replays.slot_info) return;
    // Cleared first so that the edit starts from an empty name if slot_info writes none; the null
    // argument asks for no picture.
    s_name[0] = '\0';
    g_savestate_menu_replays.slot_info(int(s_slot), s_name, sizeof s_name, nullptr);
    s_renaming = true;
    platform::text_input_start();
    psx_savestate_menu_set_notice(s_name);
}

void handle_key(const platform::InputEvent& e)
{
    // Tested before the rename, so Tab leaves a name being typed without storing it. Below that,
    // the rename takes every key, which keeps digits and letters from acting as menu commands.
    if (e.scancode == sc::kTab) return switch_view();
    if (s_renaming) return rename_key(e);
    if (e.scancode == kF2) return start_renaming();
    if (e.scancode == sc::kDelete && s_replays) return delete_step();
    if (e.scancode == sc::kE && s_replays) return savestate_menu_submit(1);
    // Reached by keys other than the ones above, which disarms a pending delete; the Delete key
    // returns earlier, so its second press still finds the slot armed.
    s_delete_confirm = -1;
    if (s_open_key && e.key == s_open_key) return;
    // The number row maps to slots from the left: 1 gives index 0, 9 gives 8, 0 gives 9, and minus
    // and equals give 10 and 11.
    if (e.scancode >= sc::k1 && e.scancode < sc::k0) return select_slot(e.scancode - sc::k1);
    if (e.scancode == sc::k0) return select_slot(9);
    if (e.scancode == sc::kMinus) return select_slot(10);
    if (e.scancode == sc::kEquals) return select_slot(11);
    if (menu_hotkey_matches(HOST_ACTION_SAVE_STATE_MENU, e) || e.scancode == sc::kEscape ||
        e.scancode == sc::kBackspace)
        return close_menu();
    if (e.scancode == sc::kLeft || e.scancode == sc::kUp) s_key_direction = -1;
    else if (e.scancode == sc::kRight || e.scancode == sc::kDown) s_key_direction = 1;
    else if (e.scancode == sc::kReturn || e.scancode == sc::kSpace) savestate_menu_submit(e.mods & kShift ? 1 : 0);
    else if (e.scancode == sc::kL) savestate_menu_submit(0);
    else if (e.scancode == sc::kS) savestate_menu_submit(1);
}

// Buttons act on the press edge, by comparison with the previous pass, while directions repeat as
// long as they are held.
void pad_pass()
{
    if (s_renaming) return;
    const uint32_t now = host_menu_now_ms();
    platform::Gamepad* p = menu_player_pad();
    const bool page = pad_down(p, pad::kL1) || pad_down(p, pad::kR1);
    if (page && !s_prev_page) switch_view();
    s_prev_page = page;
    const bool del = pad_down(p, pad::kNorth);
    if (del && !s_prev_delete && s_replays) delete_step();
    s_prev_delete = del;

    // Held keys count only while the window has the focus; with no window they count too.
    const bool focus = !sdl_window || platform::window_has_input_focus(sdl_window);
    const uint8_t* keys = platform::keyboard_state();
    auto key_held = [&](int s) { return focus && keys[s]; };
    const int stick = p ? platform::gamepad_axis(p, 0) : 0;
    int dir = 0;
    if (s_key_direction > 0 || key_held(sc::kRight) || key_held(sc::kDown) || pad_down(p, pad::kRight) ||
        pad_down(p, pad::kDown) || stick > kStick)
        dir = 1;
    else if (s_key_direction < 0 || key_held(sc::kLeft) || key_held(sc::kUp) || pad_down(p, pad::kUp) ||
             pad_down(p, pad::kLeft) || stick < -kStick)
        dir = -1;
    s_key_direction = 0;

    // The pad shortcut Back + R1.
    const bool toggle = pad_down(p, pad::kBack) && pad_down(p, pad::kR1);
    const bool circle = pad_down(p, pad::kEast);
    bool cancel = circle;
    // Until the opening chord has been let go once, only Circle can cancel. After that a fresh
    // press of the chord closes the menu.
    if (s_ignore_toggle_release) {
        if (!toggle) s_ignore_toggle_release = false;
    } else {
        cancel = cancel || (toggle && !s_prev_toggle);
    }
    s_prev_toggle = toggle;
    const bool load = pad_down(p, pad::kSouth), save = pad_down(p, pad::kWest);
    if (load && !s_prev_load) savestate_menu_submit(0);
    if (save && !s_prev_save) savestate_menu_submit(1);
    // A load or save just above may already have closed the menu, and the s_open test then avoids
    // a second close with its message.
    if (cancel && !s_prev_cancel && s_open) close_menu();
    s_prev_load = load;
    s_prev_save = save;
    s_prev_cancel = cancel;
    if (!s_open) return;
    if (dir == 0) {
        s_held_dir = 0;
    } else if (dir != s_held_dir || now - s_last_step_ms >= kStepRepeatMs) {
        // Adding kSlots keeps the sum from going negative: from 0 a step back gives (0 - 1 + 12) %
        // 12 = 11, and from 11 a step on gives 0. A new direction steps at once, a held one every
        // 160 ms; the unsigned time difference survives a wrap of the clock.
        s_slot = uint32_t((int(s_slot) + dir + kSlots) % kSlots);
        savestate_menu_sync_overlay();
        s_held_dir = dir;
        s_last_step_ms = now;
    }
}

}  // namespace

bool savestate_menu_is_open(void) { return s_open; }

// A recording or playing replay refuses the call, and an open rewind ignores it. Otherwise the
// call closes an open menu or opens a closed one.
void savestate_menu_toggle(int32_t open_key)
{
    if (replay_busy()) {
        host_osd_push("Save states are off while a replay records or plays", 1500);
        return;
    }
    psx_local_mouse_reset();
    if (psx_rewind_is_open()) return;
    if (s_open) return close_menu();
    s_open = true;
    s_ignore_toggle_release = true;
    s_open_key = open_key;
    savestate_menu_sync_overlay();
}

// Copies the menu's state to the image module. A game mode without save states outranks the
// netplay reason when both apply.
void savestate_menu_sync_overlay(void)
{
    const char* unavailable = nullptr;
    if (states_blocked()) unavailable = "SAVE STATES ARE UNAVAILABLE IN THIS GAME MODE";
    else if (psx_netplay_active() && !psx_netplay_is_host()) unavailable = "ONLY THE NETPLAY HOST CAN SAVE OR LOAD";
    psx_savestate_menu_set_unavailable(unavailable);
    psx_savestate_menu_set_state(s_open ? 1 : 0, int(s_slot));
    psx_savestate_menu_set_replays(s_replays);
}

// Returns 0 when the request is refused, after telling the player why; otherwise the result of the
// request. Under netplay only the host gets through, and the quick slot is refused even there.
// Emptiness matters only for a load, since a save may fill an empty slot.
int savestate_submit_slot(int slot, int save)
{
    if (states_blocked()) {
        host_osd_push("Save states are unavailable in this game mode", 1800);
        return 0;
    }
    const bool net = psx_netplay_active() != 0;
    if (slot == savestate_slots::QUICK_SLOT && net) {
        host_osd_push("Use the Save states menu during netplay", 1800);
        return 0;
    }
    if (net && !psx_netplay_is_host()) {
        host_osd_push("Save states are host-only in netplay", 1500);
        return 0;
    }
    if (save) return net ? psx_netplay_request_save(slot) : savestate_request_save(slot);
    if (!savestate_slot_exists(slot)) {
        char text[32];
        if (slot == savestate_slots::QUICK_SLOT)
            std::snprintf(text, sizeof text, "No quick save exists");
        else
            std::snprintf(text, sizeof text, "Slot %d is empty", slot + 1);
        host_osd_push(text, 1200);
        return 0;
    }
    savestate_input_guard_arm();
    return net ? psx_netplay_request_load(slot) : savestate_request_load(slot);
}

void savestate_menu_submit(int save)
{
    const int slot = int(s_slot);
    if (s_replays) {
        if (!save) {
            if (!g_savestate_menu_replay_ops.play_slot || !g_savestate_menu_replay_ops.play_slot(slot))
                psx_savestate_menu_set_notice("Replay could not start; see its reported error");
            else
                close_menu();
            return;
        }
        char path[1024] = "";
        const bool ok = g_savestate_menu_replay_ops.export_slot &&
                        g_savestate_menu_replay_ops.export_slot(slot, path, sizeof path);
        psx_savestate_menu_set_notice(ok ? "Replay exported to the saves/replays folder" : "Could not export replay");
        return;
    }
    // A refused request leaves the menu open, so another slot can be tried.
    if (savestate_submit_slot(slot, save) && s_open) {
        // The save-state layer reports the result itself.
        s_open = false;
        savestate_menu_sync_overlay();
    }
}

void savestate_menu_host_pause_loop(void)
{
    host_menu_pause_begin(false);
    while (s_open) {
        host_menu_quit_check();
        platform::pump_input_events([](const platform::InputEvent& e) {
            psx_local_mouse_event(e);
            host_menu_gamepad_hotplug(e);
            savestate_menu_event(e);
        });
        // Polled after the events, so an arrow press from this round is used now, and skipped if
        // an event has just closed the menu.
        if (s_open) pad_pass();
        rewind_pause_present();
        host_menu_pause_idle();
    }
    host_menu_pause_end(false);
    savestate_input_guard_arm();
}

void savestate_menu_event(const platform::InputEvent& e)
{
    namespace et = platform::event_type;
    if (e.type == et::kKeyUp && s_open_key && e.key == s_open_key) {
        s_open_key = 0;
    } else if (e.type == et::kKeyDown && !e.repeat && s_open) {
        handle_key(e);
    } else if (e.type == et::kTextInput && s_renaming) {
        // Text that would pass the limit is dropped whole.
        const size_t have = std::strlen(s_name), add = std::strlen(e.text);
        // The extra byte copied is the terminator. With 95 bytes present, one more fits the limit
        // of 96, while a two-byte character is dropped.
        if (have + add <= kNameMax) std::memcpy(s_name + have, e.text, add + 1);
        psx_savestate_menu_set_notice(s_name);
    }
}

void savestate_menu_reset(void)
{
    end_renaming();
    s_open = s_ignore_toggle_release = false;
    s_open_key = 0;
    s_slot = 0;
    s_replays = 0;
    s_key_direction = 0;
    s_delete_confirm = -1;
    s_prev_load = s_prev_save = s_prev_cancel = s_prev_toggle = s_prev_delete = s_prev_page = false;
    // With no held direction the next one steps at once, so the time of the last step needs no
    // reset.
    s_held_dir = 0;
    savestate_menu_sync_overlay();
}
