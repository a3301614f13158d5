// Players, input sources, pad modes and the capture state the controller views
// drive: the views read raw key and button events and hand the captured code
// to these operations.
#include <algorithm>
#include <cstring>

#include "launcher/bindings.h"

// Keeps each player's input source, pad mode and bindings in the model, and runs the captures that
// fill those bindings. A begin call records which button is wanted and from which device, a
// set_captured call stores the code the view read, and a cancel or map-all advance moves on.
// Players are indexed 0 to 7, but pad modes exist for two ports, with players above 0 sharing the
// second. Button, hotkey and camera captures share the model's flags, so starting one switches the
// others off.
const char* const kPsxPadButtons[24] = {"Up",         "Down",          "Left",         "Right",         "Triangle",
                                        "Circle",     "Cross",         "Square",       "L1",            "L2",
                                        "R1",         "R2",            "L3",           "R3",            "Start",
                                        "Select",     "L-Stick Up",    "L-Stick Down", "L-Stick Left",  "L-Stick Right",
                                        "R-Stick Up", "R-Stick Down",  "R-Stick Left", "R-Stick Right"};
// The order in which map-all asks for buttons, as indices into kPsxPadButtons: directions, left
// stick, face buttons starting with Cross, right stick, shoulders, Start, Select and the stick
// clicks. Each index from 0 to 23 must appear once, or a button would be skipped or asked twice.
const int kPsxGamepadBindOrder[24] = {0, 1, 2, 3, 16, 17, 18, 19, 6, 5, 7, 4, 20, 21, 22, 23, 8, 9, 10, 11, 14, 15, 12, 13};

namespace {

const char* const kButtonNames[12] = {"Up", "Down", "Left", "Right", "A", "B", "X", "Y", "L", "R", "Start", "Select"};
const char* const kSrcNames[5] = {"None", "Keyboard", "Gamepad", "PS1 Mouse", "GunCon"};

bool psx(const LauncherModel* m) { return m && m->profile && m->profile->is_psx(); }
int clamp_player(int p) { return std::clamp(p, 0, 7); }
bool ossarift(const LauncherModel* m) { return psx(m) && m->title && std::strcmp(m->title, "Ossarift") == 0; }

// The bound for starting a capture. It is the profile's full count, capped at 24, and not the
// count of the current pad mode, which is checked when the code is stored.
int profile_buttons(const LauncherModel* m)
{
    return m && m->profile ? std::min(m->profile->pad_button_count, 24) : 12;
}

int port_of(int player) { return player == 0 ? 0 : 1; }

// Slot 0 means no gamepad, because set_source stores device + 1. The index alone cannot say this,
// since 0 is also the first device.
void clear_gamepad(LauncherModel* m, int p)
{
    m->gamepad_index[p] = 0;
    m->settings.gamepad_slot[p] = 0;
    m->gamepad_name[p][0] = '\0';
    m->settings.gamepad_id[p][0] = '\0';
}

// Call after source_kind has been updated, since the mode follows from it: a gamepad gives mode 1,
// a keyboard mode 2, and other sources leave the mode alone.
void apply_default_pad_mode_for_source(LauncherModel* m, int p)
{
    if (!m->per_player_pad_mode) return;
    int& mode = m->settings.pad_mode[port_of(p)];
    // Modes defined by the profile and the special mode 3 are explicit choices, so a change of
    // source leaves them in place.
    if ((m->profile && m->profile->pad_modes && m->profile->pad_mode_count > 0) || mode == 3) return;
    if (ossarift(m)) {
        // This title keeps either ordinary mode whatever the source is, and falls back to 2 from
        // anything else.
        if (mode != 1 && mode != 2) mode = 2;
        return;
    }
    if (m->settings.source_kind[p] == 2) mode = 1;
    else if (m->settings.source_kind[p] == 1) mode = 2;
}

// Exchanges the devices of the first two ports with their mode and deadzone. Index, slot, id and
// name describe one gamepad and have to move together. The key and pad bindings stay with their
// port.
void swap_ports(LauncherModel* m)
{
    TolvikLauncherCSettings& s = m->settings;
    std::swap(s.source_kind[0], s.source_kind[1]);
    std::swap(s.pad_mode[0], s.pad_mode[1]);
    std::swap(s.deadzone[0], s.deadzone[1]);
    std::swap(s.gamepad_id[0], s.gamepad_id[1]);
    std::swap(m->gamepad_name[0], m->gamepad_name[1]);
    std::swap(m->gamepad_index[0], m->gamepad_index[1]);
    std::swap(s.gamepad_slot[0], s.gamepad_slot[1]);
}

// Sets up a plain button capture and clears the assist, hotkey and camera flags, so that a code
// has one destination. It also resets the alternate slot; a caller that wants that slot must set
// it afterwards.
void start_capture(LauncherModel* m, int button, bool from_pad)
{
    m->capturing = 1;
    m->capture_button = button;
    m->capture_alt_slot = 0;
    m->capture_armed = 1;
    m->camera_capture = 0;
    m->capture_from_pad = from_pad;
    m->capture_assist = 0;
    m->hotkey_capture = 0;
}

// One map-all step for a player: from the pad when it has a gamepad with an id.
void map_all_capture(LauncherModel* m, int button)
{
    const int p = clamp_player(m->config_player);
    const bool pad = m->settings.source_kind[p] == 2 && m->settings.gamepad_id[p][0];
    if (button >= launcher_model_active_button_count(m, p)) {
        m->capturing = 0;
        return;
    }
    start_capture(m, button, pad);
    // With a pad, the button just mapped may still be held when the next step begins, and this
    // flag tells the view to wait for its release.
    m->capture_wait_release = pad;
}

}  // namespace

// The number of players the views should show. A PlayStation game for 5 players shows 2 with the
// multitap off and 5 with it on; a null model counts as 1.
int launcher_model_visible_player_count(const LauncherModel* m)
{
    if (!m) return 1;
    const int n = std::clamp(m->player_count, 1, 8);
    if (psx(m) && n > 2 && !m->settings.multitap) return 2;
    return n;
}

int launcher_model_multitap_available(const LauncherModel* m) { return psx(m) && m->player_count > 2; }
int launcher_model_multitap_enabled(const LauncherModel* m)
{
    return launcher_model_multitap_available(m) && m->settings.multitap;
}

void launcher_model_toggle_multitap(LauncherModel* m)
{
    if (!psx(m) || m->player_count < 3) return;
    m->settings.multitap = !m->settings.multitap;
    const int visible = launcher_model_visible_player_count(m);
    // Turning the multitap off can hide the player being configured. With 2 players left visible,
    // a config_player of 4 becomes 1.
    if (m->config_player >= visible) m->config_player = visible - 1;
}

// Offered for games with more than two players, except where the pad mode is fixed at 2 and
// players cannot change it.
int launcher_model_multitap_analog_available(const LauncherModel* m)
{
    return psx(m) && m->player_count > 2 && !(m->fixed_pad_mode == 2 && !m->per_player_pad_mode);
}
int launcher_model_multitap_analog_enabled(const LauncherModel* m)
{
    return launcher_model_multitap_analog_available(m) && m->settings.multitap_analog;
}
void launcher_model_toggle_multitap_analog(LauncherModel* m)
{
    if (launcher_model_multitap_analog_available(m)) m->settings.multitap_analog = !m->settings.multitap_analog;
}
int launcher_model_negcon_mode_available(const LauncherModel* m) { return psx(m); }

// Returns 0 for no tabs, which includes the case of a single visible player, and otherwise the
// number of visible players.
int launcher_model_player_tabs(const LauncherModel* m)
{
    if (!m || m->single_controller_page || !m->profile || !m->profile->dashboard_tabbed) return 0;
    const int n = launcher_model_visible_player_count(m);
    return n < 2 ? 0 : n;
}

// The stored tab is clamped on reading and left unchanged. With tab 4 stored and the multitap off
// this returns 1, and once the multitap is on again it can return 4.
int launcher_model_player_tab(const LauncherModel* m)
{
    const int tabs = launcher_model_player_tabs(m);
    if (tabs == 0) return 0;
    const int n = launcher_model_visible_player_count(m);
    if (n > 2) return std::clamp(m->player_tab, 0, n - 1);
    if (n == 2) return std::clamp(m->player_tab, 0, 1);
    return 0;
}

void launcher_model_set_player_tab(LauncherModel* m, int tab)
{
    if (m) m->player_tab = std::clamp(tab, 0, 7);
}

// Tabs exist in card_tab_mode 2 alone. A card_tab_count other than 1 or 2 is read as 2.
int launcher_model_card_tabs(const LauncherModel* m)
{
    if (!m || !m->profile || !m->profile->dashboard_tabbed || m->profile->card_tab_mode != 2) return 0;
    const int c = m->profile->card_tab_count;
    return c == 1 || c == 2 ? c : 2;
}

int launcher_model_card_tab(const LauncherModel* m)
{
    const int tabs = launcher_model_card_tabs(m);
    return tabs == 0 ? 0 : std::clamp(m->card_tab, 0, tabs - 1);
}

void launcher_model_set_card_tab(LauncherModel* m, int tab)
{
    if (m) m->card_tab = tab > 0 ? 1 : 0;
}

void launcher_model_open_config(LauncherModel* m, int player)
{
    if (!m) return;
    m->config_player = clamp_player(player);
    m->view = 2;
}

// Assigns a source and its device details together. Pointer kinds 3 and 4 fall back to 0 on
// systems other than PlayStation. For a gamepad, device 0 is stored as index 0 and slot 1; other
// kinds wipe the gamepad fields so that no old device stays attached.
void launcher_model_set_source(LauncherModel* m, int player, int kind, int device, const char* name, const char* id)
{
    if (!m) return;
    const int p = clamp_player(player);
    if (kind < 0 || ((kind == 3 || kind == 4) && !psx(m))) kind = 0;
    kind = std::min(kind, 4);
    m->settings.source_kind[p] = kind;
    if (kind == 2) {
        m->gamepad_index[p] = device;
        m->settings.gamepad_slot[p] = device + 1;
        copy_str(m->gamepad_name[p], 64, name ? name : "Gamepad");
        copy_str(m->settings.gamepad_id[p], 40, id ? id : "");
    } else {
        clear_gamepad(m, p);
    }
    // Comes last because the default mode is chosen from the source kind just stored.
    apply_default_pad_mode_for_source(m, p);
}

// Steps through 5 kinds on PlayStation and 3 elsewhere, wrapping to 0 after the last. The gamepad
// fields are not touched, so cycling back to the gamepad shows the earlier name again.
void launcher_model_cycle_player_src(LauncherModel* m, int player)
{
    if (!m) return;
    const int p = clamp_player(player);
    const int kinds = psx(m) ? 5 : 3;
    int& kind = m->settings.source_kind[p];
    // The second modulo keeps a negative stored value in range: with 5 kinds, -5 becomes -4, then
    // 1.
    kind = ((kind + 1) % kinds + kinds) % kinds;
    apply_default_pad_mode_for_source(m, p);
}

// The text may be a constant or point into the model's name and id buffers, so it must not be kept
// across a change of source.
const char* launcher_model_player_src_label(const LauncherModel* m, int player)
{
    if (!m) return kSrcNames[0];
    const int p = clamp_player(player);
    switch (m->settings.source_kind[p]) {
    case 1:
        if (p == 0 && m->mouse_offered) return m->settings.keyboard_mouse ? "Keyboard + Mouse" : "Keyboard";
        return kSrcNames[1];
    case 2:
        // "Gamepad" is what set_source stores when it is given no name, so the id is preferred
        // over it as more specific.
        if (m->gamepad_name[p][0] && std::strcmp(m->gamepad_name[p], "Gamepad") != 0) return m->gamepad_name[p];
        if (m->settings.gamepad_id[p][0]) return m->settings.gamepad_id[p];
        return kSrcNames[2];
    case 3:
    case 4:
        return psx(m) ? kSrcNames[m->settings.source_kind[p]] : kSrcNames[0];
    default:
        return kSrcNames[0];
    }
}

int launcher_model_source_is_pointer(int kind) { return kind == 3 || kind == 4; }
int launcher_model_mouse_source_available(const LauncherModel* m) { return psx(m); }
int launcher_model_guncon_source_available(const LauncherModel* m) { return psx(m); }

// Does nothing unless players may set their own mode. If the profile lists modes, an id missing
// from that list is ignored and the current mode stays.
void launcher_model_set_pad_mode(LauncherModel* m, int player, int mode)
{
    if (!m || !m->per_player_pad_mode) return;
    const int port = port_of(player);
    const LauncherSystemProfile* prof = m->profile;
    if (prof && prof->pad_modes && prof->pad_mode_count > 0) {
        for (int i = 0; i < prof->pad_mode_count; ++i)
            if (prof->pad_modes[i].id == mode) m->settings.pad_mode[port] = mode;
        return;
    }
    if (mode == 3) {
        if (psx(m)) m->settings.pad_mode[port] = 3;
        return;
    }
    // A keyboard on this port accepts mode 2 alone. For other sources, values below 2 become 1 and
    // the rest become 2.
    if (m->settings.source_kind[port] == 1 && mode != 2) return;
    m->settings.pad_mode[port] = mode < 2 ? 1 : 2;
}

// The button count for the player's current pad mode, taken from the matching profile mode or else
// the profile's general count. The clamp to 24 keeps it within the binding tables that the
// set_captured calls index with it.
int launcher_model_active_button_count(const LauncherModel* m, int player)
{
    if (!m || !m->profile) return 12;
    int count = m->profile->pad_button_count;
    const int mode = m->settings.pad_mode[port_of(clamp_player(player))];
    for (int i = 0; m->profile->pad_modes && i < m->profile->pad_mode_count; ++i)
        if (m->profile->pad_modes[i].id == mode) count = m->profile->pad_modes[i].button_count;
    return std::clamp(count, 0, 24);
}

const char* launcher_model_analog_note(const LauncherModel* m)
{
    if (!m || !m->per_player_pad_mode || !ossarift(m)) return nullptr;
    return "this game does not use the analog stick";
}

void launcher_model_set_deadzone(LauncherModel* m, int player, int value)
{
    if (m) m->settings.deadzone[clamp_player(player)] = std::clamp(value, 0, 100);
}

// The sum is made in 64 bits because a large delta would overflow an int. A deadzone of 90 plus 20
// gives 110, stored as 100.
void launcher_model_deadzone_delta(LauncherModel* m, int player, int delta)
{
    if (!m) return;
    const long long value = (long long)m->settings.deadzone[clamp_player(player)] + delta;
    launcher_model_set_deadzone(m, player, int(std::clamp(value, 0LL, 100LL)));
}

int launcher_model_mouse_pair_available(const LauncherModel* m)
{
    return psx(m) && launcher_model_visible_player_count(m) == 1;
}

// Returns the mouse's port counted from 1, or 0 if there is no mouse or the game has more than one
// player. The first port wins if both hold one.
int launcher_model_mouse_pair_port(const LauncherModel* m)
{
    if (!psx(m) || m->player_count > 1) return 0;
    if (m->settings.source_kind[0] == 3) return 1;
    if (m->settings.source_kind[1] == 3) return 2;
    return 0;
}

// The other seat, counted from 0: a mouse in port 1 leaves seat 1 for the pad, a mouse in port 2
// leaves seat 0, and -1 means there is no pair.
int launcher_model_mouse_pair_pad_seat(const LauncherModel* m)
{
    const int port = launcher_model_mouse_pair_port(m);
    return port == 1 ? 1 : port == 2 ? 0 : -1;
}

// Because the pair fills exactly two ports, moving the mouse is a swap. Without a mouse, or with
// it already in place, nothing changes.
void launcher_model_set_mouse_pair_port(LauncherModel* m, int port)
{
    const int current = launcher_model_mouse_pair_port(m);
    if (current == 0 || (port != 1 && port != 2) || port == current) return;
    swap_ports(m);
}

// Sets the main device. A PlayStation game for one player can use both ports, so a mouse may sit
// beside a pad or keyboard; in all other cases this is an ordinary set_source on player 0.
void launcher_model_set_primary_source(LauncherModel* m, int kind, int device, const char* name, const char* id)
{
    if (!m) return;
    if (!psx(m) || m->player_count >= 2) {
        launcher_model_set_source(m, 0, kind, device, name, id);
        return;
    }
    TolvikLauncherCSettings& s = m->settings;
    if (kind == 3) {
        if (s.source_kind[0] == 3 || s.source_kind[1] == 3) return;
        // Moves the present device to the free second port before the mouse takes the first. A pad
        // in port 1 with port 2 empty ends as a mouse in port 1 and the pad in port 2. If port 2
        // is in use, the first port's device is replaced instead.
        if (s.source_kind[1] == 0 && s.source_kind[0] != 0) swap_ports(m);
        s.source_kind[0] = 3;
        clear_gamepad(m, 0);
        apply_default_pad_mode_for_source(m, 0);
        return;
    }
    // Choosing another main device ends the pairing, so a mouse in the second port is removed.
    if (s.source_kind[1] == 3) {
        s.source_kind[1] = 0;
        clear_gamepad(m, 1);
    }
    launcher_model_set_source(m, 0, kind, device, name, id);
    // The chosen pad may still be in the second port from an earlier pairing. It is cleared there,
    // or one device would drive both ports. An empty id cannot identify a pad and is not compared.
    if (kind == 2 && s.gamepad_id[0][0] && std::strcmp(s.gamepad_id[0], s.gamepad_id[1]) == 0) {
        s.source_kind[1] = 0;
        clear_gamepad(m, 1);
    }
}

// Both settings select the keyboard as player 0's source; the flag decides whether the mouse is
// used with it.
void launcher_model_set_mouse_source(LauncherModel* m, bool on)
{
    if (!m || !m->mouse_offered) return;
    m->settings.source_kind[0] = 1;
    clear_gamepad(m, 0);
    apply_default_pad_mode_for_source(m, 0);
    m->settings.keyboard_mouse = on;
}

void launcher_model_set_mouse_sensitivity(LauncherModel* m, float v)
{
    if (m) m->settings.mouse_sensitivity = std::clamp(v, 0.01f, 0.5f);
}
int launcher_model_toggle_mouse_invert_x(LauncherModel* m)
{
    return m ? (m->settings.mouse_invert_x = !m->settings.mouse_invert_x) : 0;
}
int launcher_model_toggle_mouse_invert_y(LauncherModel* m)
{
    return m ? (m->settings.mouse_invert_y = !m->settings.mouse_invert_y) : 0;
}
// There are three bindings, 0 to 2, and any negative code is stored as -1.
void launcher_model_set_mouse_bind(LauncherModel* m, int i, int code)
{
    if (m && i >= 0 && i <= 2) m->settings.mouse_binds[i] = code < 0 ? -1 : code;
}
void launcher_model_set_gyro_sensitivity(LauncherModel* m, float v)
{
    if (m && m->gyro_offered) m->settings.gyro_sensitivity = std::clamp(v, 0.25f, 4.0f);
}

void launcher_model_begin_capture(LauncherModel* m, int button)
{
    if (!m || button < 0 || button >= profile_buttons(m)) return;
    start_capture(m, button, false);
}

// The slot is set after start_capture because that call resets it. A value other than 1 selects
// the main slot.
void launcher_model_begin_capture_slot(LauncherModel* m, int button, int slot)
{
    if (!m || button < 0 || button >= profile_buttons(m)) return;
    start_capture(m, button, false);
    m->capture_alt_slot = slot == 1;
}

// With a valid button this starts a pad capture. With one out of range it turns a capture already
// running over to the pad and keeps its button.
void launcher_model_begin_pad_capture(LauncherModel* m, int button)
{
    if (!m) return;
    if (button >= 0 && button < profile_buttons(m)) start_capture(m, button, true);
    else if (m->capturing) m->capture_from_pad = 1;
}

void launcher_model_begin_assist_capture(LauncherModel* m, int index, bool from_pad)
{
    if (!m || index < 0 || index >= m->assist_count) return;
    m->capturing = 1;
    m->capture_assist = 1;
    m->capture_from_pad = from_pad;
    m->capture_button = index;
    m->capture_alt_slot = 0;
    m->capture_armed = 1;
    m->hotkey_capture = 0;
    m->camera_capture = 0;
}

// Stores the code but leaves the capture running; the caller ends it with cancel_capture or moves
// on with map_all_advance. Keys are ignored while the capture waits for a pad.
void launcher_model_set_captured_key(LauncherModel* m, int code)
{
    if (!m || !m->capturing || m->capture_from_pad) return;
    if (m->capture_assist) {
        if (m->capture_button >= 0 && m->capture_button < std::min(m->assist_count, 8))
            m->settings.assist_keys[m->capture_button] = code;
        return;
    }
    const int p = clamp_player(m->config_player);
    // Checked again because the capture was started against the profile's full count, while the
    // current mode may have fewer buttons. A button beyond that count stores nothing.
    if (m->capture_button >= 0 && m->capture_button < launcher_model_active_button_count(m, p))
        m->settings.key_binds[p][m->capture_button] = code;
}

void launcher_model_set_captured_pad(LauncherModel* m, int code)
{
    if (!m || !m->capturing || !m->capture_from_pad) return;
    if (m->capture_assist) {
        if (m->capture_button >= 0 && m->capture_button < std::min(m->assist_count, 8))
            m->settings.assist_pads[m->capture_button] = code;
        return;
    }
    const int p = clamp_player(m->config_player);
    if (m->capture_button >= 0 && m->capture_button < launcher_model_active_button_count(m, p))
        m->settings.pad_binds[p][m->capture_button] = code;
}

// Encodes a pad button for an assist binding. Button 3 becomes 4 normally, but for the default
// assist index it becomes 1000 plus the bit 1 << 3, which is 1008. Buttons outside 0 to 31 give 0.
int launcher_model_assist_pad_button_capture_binding(const LauncherModel* m, int index, int button)
{
    if (button < 0 || button >= 32) return 0;
    if (m && m->assist_default_index >= 0 && index == m->assist_default_index) return 1000 + (1 << button);
    return button + 1;
}

// Ends button, assist and map-all captures together. Hotkey and camera captures have cancel
// functions of their own.
void launcher_model_cancel_capture(LauncherModel* m)
{
    if (!m) return;
    m->capturing = 0;
    m->capture_from_pad = 0;
    m->capture_assist = 0;
    m->map_all_active = 0;
    m->capture_wait_release = 0;
    m->map_all_step = 0;
}

// Starts at step 0 for the configured player; each later call to map_all_advance moves one button
// on.
void launcher_model_begin_map_all(LauncherModel* m)
{
    if (!psx(m)) return;
    m->map_all_active = 1;
    m->capture_wait_release = 0;
    m->map_all_step = 0;
    m->config_player = clamp_player(m->config_player);
    if (launcher_model_active_button_count(m, m->config_player) <= 0) {
        launcher_model_cancel_capture(m);
        return;
    }
    map_all_capture(m, kPsxGamepadBindOrder[0]);
    // map_all_capture asks for a release when a pad is used, but before the first button there is
    // no earlier press to wait for.
    m->capture_wait_release = 0;
}

void launcher_model_map_all_advance(LauncherModel* m)
{
    if (!m || !m->map_all_active) return;
    // The step is raised first, and the old value decides. Old step 22 captures entry 23, the last
    // one; old step 23 has nothing left and ends the run.
    const int previous = m->map_all_step++;
    if (previous < 23) {
        map_all_capture(m, kPsxGamepadBindOrder[m->map_all_step]);
        return;
    }
    launcher_model_cancel_capture(m);
}

void launcher_model_begin_hk_capture(LauncherModel* m, int slot)
{
    if (!m || slot < 0 || slot >= LAUNCHER_HOTKEY_COUNT) return;
    m->capturing = 0;
    m->camera_capture = 0;
    m->hotkey_capture = 1;
    m->hotkey_capture_slot = slot;
    m->hotkey_chord_slot = 0;
}

void launcher_model_cancel_hk_capture(LauncherModel* m)
{
    if (m) m->hotkey_capture = 0;
}

// Camera slots run from 0 to 11. The other capture flags are dropped so that the next input goes
// to the camera binding.
void launcher_model_begin_camera_capture(LauncherModel* m, int slot)
{
    if (!m || slot < 0 || slot > 11) return;
    m->capturing = 0;
    m->capture_from_pad = 0;
    m->hotkey_capture = 0;
    m->camera_capture = 1;
    m->camera_capture_slot = slot;
}

void launcher_model_cancel_camera_capture(LauncherModel* m)
{
    if (m) m->camera_capture = 0;
}

void launcher_model_reset_player_bindings(LauncherModel* m, int player)
{
    // Without valid defaults the copy would replace the player's bindings with unset data.
    if (!m || !m->settings_bindings || !m->defaults_valid) return;
    const int p = clamp_player(player);
    std::memcpy(m->settings.key_binds[p], m->defaults.key_binds[p], sizeof m->settings.key_binds[p]);
    std::memcpy(m->settings.pad_binds[p], m->defaults.pad_binds[p], sizeof m->settings.pad_binds[p]);
}

void launcher_model_reset_assist_bindings(LauncherModel* m)
{
    if (!m) return;
    std::memcpy(m->settings.assist_keys, m->assist_default_keys, sizeof m->settings.assist_keys);
    std::memcpy(m->settings.assist_pads, m->assist_default_pads, sizeof m->settings.assist_pads);
}

const char* launcher_button_name(int i) { return i >= 0 && i < 12 ? kButtonNames[i] : "?"; }
