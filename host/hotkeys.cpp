/*
 * Decides whether a key event, a held key or a gamepad code triggers a host action, and carries
 * out a few of those actions. Loading the keymap fills one shared table from the file and then
 * from the defaults; matching and labelling only read it, so loading has to come first. Gamepad
 * shortcuts bypass that table and test a numeric code against the current pad view. The shared
 * actions at the end flip a state and report it on screen.
 */
#include "host/hotkeys.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/frame_reports.h"
#include "host/input_phase.h"
#include "host/replay_session.h"
#include "config/session_config.h"
#include "netplay/netplay.h"
#include "platform/file_read.h"
#include "platform/platform.h"
#include "platform/platform_input.h"
#include "platform/platform_video.h"
#include "present/frame_loading.h"
#include "present/host_interface.h"
#include "present/mod_hooks.h"
#include "present/osd.h"
#include "present/pacing.h"
#include "present/video_state.h"
#include "runtime/devices/input/input.h"
#include "runtime/devices/input/local_mouse.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/savestate/rewind.h"
#include "runtime/savestate/rollback_selfcheck.h"

// Codes above 1000 are 1000 plus a button mask. 1272 gives 272, which is bits 8 and 4; 2040 gives
// bits 10 and 4; 1528 gives bits 9 and 4. Bit 4 is the Back button.
int32_t g_hotkey_pad_rewind = 1272;
int32_t g_hotkey_pad_save_state_menu = 2040;
int32_t g_hotkey_pad_fast_forward = 1528;
int32_t g_hotkey_pad_fast_forward_toggle = 0;

namespace {

// Further usable chords for the same action are dropped without a message.
constexpr int kMaxBindings = 4;
constexpr int kGamepadBack = 4;
constexpr int kAxisThreshold = 16000;

struct Binding {
    int32_t key, scancode, mods;
};
struct ActionBindings {
    Binding bindings[kMaxBindings];
    int32_t count;
    // Set when the file names the action but yields no usable chord. It keeps the defaults from
    // filling the action again.
    int32_t none;
};

ActionBindings s_actions[HOST_ACTION_COUNT];

// Indexed by HostAction, as are the defaults below, so the order of both tables must follow the
// enum.
const char* const kNames[HOST_ACTION_COUNT] = {
    "Fullscreen",  "Turbo",        "VolumeUp",     "VolumeDown",   "DisplayPerf",         "Rewind",
    "SaveStateMenu", "Scanlines",  "TurboToggle",  "CaptureMark",  "OpenLauncher",        "MouseCapture",
    "ReplayRecord", "RuntimeMenu", "SwapControllerPorts", "AnalogMode", "QuickSave",      "QuickLoad",
};

// Default chords as the keymap file would write them.
const char* const kDefaults[HOST_ACTION_COUNT] = {
    "F11, Alt+Return, Ctrl+F", "Tab", "Keypad +", "Keypad -", "F", "F8", "F7", "F6", "F9",
    "Ctrl+M", "Ctrl+L, F10", "Ctrl+F10", "F12", "F1", "Ctrl+F6", "F3", "F5", "Shift+F5",
};

// -1 until the first toggle, while the environment decides; then 0 or 1.
int32_t s_fps_telemetry_enabled = -1;

bool default_pad_present() { return g_players[0].gamepad != nullptr; }
bool default_pad_button(int b) { return platform::gamepad_button(g_players[0].gamepad, b); }
int default_pad_axis(int a) { return platform::gamepad_axis(g_players[0].gamepad, a); }
const HotkeyPadView kDefaultPad{default_pad_present, default_pad_button, default_pad_axis};
// Never null, so the shortcut test can call through it unchecked.
const HotkeyPadView* s_pad = &kDefaultPad;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Cuts trailing blanks in place and returns a pointer into the same buffer, so the text must be
// writable.
char* trim(char* s)
{
    while (is_blank(*s)) ++s;
    size_t n = std::strlen(s);
    while (n > 0 && is_blank(s[n - 1])) s[--n] = 0;
    return s;
}

// Ignores case, and moves the pointer only on a match.
bool strip_prefix(char*& s, const char* prefix)
{
    const size_t n = std::strlen(prefix);
    if (strncasecmp(s, prefix, n) != 0) return false;
    s += n;
    return true;
}

// Parses one comma-separated value into the action; quiet for the built-in defaults.
void parse_value(ActionBindings& a, const char* value, bool report)
{
    char buffer[256];
    // Works on a copy because splitting writes terminators into the text. Anything past 255
    // characters is cut off.
    std::snprintf(buffer, sizeof buffer, "%s", value);
    for (char* entry = buffer; entry;) {
        char* comma = std::strchr(entry, ',');
        if (comma) *comma = 0;
        char* e = trim(entry);
        // Advances before the checks below, since their continue would otherwise repeat the same
        // entry forever.
        entry = comma ? comma + 1 : nullptr;
        if (!*e || strcasecmp(e, "(unbound)") == 0 || strcasecmp(e, "None") == 0) continue;
        int32_t mods = 0;
        // Repeats until a pass strips nothing, so modifiers may come in any order. "Alt+Shift+F5"
        // loses Alt in the first pass and Shift in the second. Only leading prefixes are taken, so
        // the plus in "Keypad +" survives.
        for (bool more = true; more;) {
            more = false;
            if (strip_prefix(e, "Shift+")) mods |= keymod::SHIFT, more = true;
            if (strip_prefix(e, "Ctrl+")) mods |= keymod::CTRL, more = true;
            if (strip_prefix(e, "Alt+")) mods |= keymod::ALT, more = true;
        }
        e = trim(e);
        const int32_t key = platform::key_from_name(e);
        if (key == 0) {
            if (report) std::fprintf(stderr, "host_keymap: unknown key '%s'\n", e);
            continue;
        }
        if (a.count < kMaxBindings) a.bindings[a.count++] = Binding{key, platform::scancode_from_name(e), mods};
    }
}

// Fills only actions with no chord that were not deliberately left unbound.
void apply_defaults()
{
    for (int i = 0; i < HOST_ACTION_COUNT; ++i)
        if (s_actions[i].count == 0 && !s_actions[i].none) parse_value(s_actions[i], kDefaults[i], false);
}

int find_action(const char* name)
{
    for (int i = 0; i < HOST_ACTION_COUNT; ++i)
        if (strcasecmp(name, kNames[i]) == 0) return i;
    return -1;
}

// Spells out punctuation for labels, with some characters sharing a word; null means the character
// is shown as it is.
const char* label_word(char c)
{
    switch (c) {
    case '"': case '\'': return "APOS";
    case '+': return "PLUS";
    case ',': case '<': return "COMMA";
    case '-': case '_': return "MINUS";
    case '.': case '>': return "DOT";
    case '/': case '?': return "SLASH";
    case ':': case ';': return "SEMI";
    case '=': return "EQUAL";
    case '[': case '{': return "LBRK";
    case '\\': case '|': return "BSLH";
    case ']': case '}': return "RBRK";
    case '`': case '~': return "GRAVE";
    default: return nullptr;
    }
}

void osd(const char* text, int ms) { host_osd_push(text, ms); }


}  // namespace

// Either side of a modifier sets its whole group: 0x0040 alone becomes 0x00C0. Left and right keys
// therefore compare equal.
int32_t host_keymap_normalize_mods(int32_t m)
{
    int32_t out = 0;
    if (m & keymod::SHIFT) out |= keymod::SHIFT;
    if (m & keymod::CTRL) out |= keymod::CTRL;
    if (m & keymod::ALT) out |= keymod::ALT;
    return out;
}

void hotkeys_session_start(const LumivaneV4::SessionConfig& c)
{
    g_hotkey_pad_rewind = c.hotkey_rewind;
    g_hotkey_pad_save_state_menu = c.hotkey_save_state_menu;
    g_hotkey_pad_fast_forward = c.hotkey_fast_forward;
    g_hotkey_pad_fast_forward_toggle = c.hotkey_fast_forward_toggle;
    // A game that names a direct shortcut lets its single button act without Back.
    if (c.direct_shortcut >= 0 && c.direct_shortcut < 4) g_mod_host.direct_shortcut_allowed |= 1u << c.direct_shortcut;
    g_fast_forward_toggle_mode = c.fast_forward_toggle;
    g_fullscreen_preferred = c.fullscreen;
    // Without an explicit choice in the session, the current capture wish stays.
    if (c.mouse_capture_chosen) g_mouse_capture_wanted = c.mouse_capture ? 1 : 0;
    input_phase_reset();
}

// Keeps the pointer, not a copy, so the view must outlive its use.
void hotkey_set_pad_view(const HotkeyPadView* view) { s_pad = view ? view : &kDefaultPad; }

bool fps_telemetry_enabled(void)
{
    if (s_fps_telemetry_enabled < 0) {
        const char* v = std::getenv("PSX_FPS_TELEMETRY");
        return v && *v && *v != '0';
    }
    return s_fps_telemetry_enabled != 0;
}

extern "C" {

void host_keymap_load(const char* path)
{
    // Starting from an empty table means a reload keeps nothing from the previous keymap.
    std::memset(s_actions, 0, sizeof s_actions);
    // With no path or no readable file, the table stays empty and the defaults supply every
    // action.
    std::FILE* f = path && *path ? psx::fopen_file_for_reading(path, false, nullptr) : nullptr;
    if (f) {
        char line[512];
        bool in_section = false;
        while (std::fgets(line, sizeof line, f)) {
            char* s = line;
            while (*s == ' ' || *s == '\t') ++s;
            if (!*s || *s == '\n' || *s == '\r' || *s == '#' || *s == ';') continue;
            if (*s == '[') {
                char* close = std::strchr(s + 1, ']');
                if (close) *close = 0;
                in_section = strcasecmp(s + 1, "KeyMap") == 0;
                continue;
            }
            if (!in_section) continue;
            char* eq = std::strchr(s, '=');
            if (!eq) continue;
            *eq = 0;
            const int action = find_action(trim(s));
            if (action < 0) continue;
            ActionBindings& a = s_actions[action];
            // A later line for the same action replaces the earlier one instead of adding to it.
            a.count = 0;
            a.none = 0;
            parse_value(a, trim(eq + 1), true);
            // An empty value, "None" or only unknown keys leaves the action unbound rather than
            // restoring its default.
            if (a.count == 0) a.none = 1;
        }
        std::fclose(f);
    }
    apply_defaults();
}

// Modifiers must match exactly, which keeps F5 and Shift+F5 apart as two actions.
int host_keymap_match_event(int32_t action, int32_t key, int32_t scancode, int32_t modifiers)
{
    if (action < 0 || action >= HOST_ACTION_COUNT) return 0;
    const ActionBindings& a = s_actions[action];
    const int32_t mods = host_keymap_normalize_mods(modifiers);
    for (int i = 0; i < a.count; ++i) {
        const Binding& b = a.bindings[i];
        if (host_keymap_normalize_mods(b.mods) != mods) continue;
        // Either the key or the scancode is enough. A scancode of 0 means none was given, so
        // host_keymap_match compares keys alone.
        if (b.key == key || (scancode > 0 && b.scancode == scancode)) return 1;
    }
    return 0;
}

int host_keymap_match(int32_t action, int32_t key, int32_t modifiers)
{
    return host_keymap_match_event(action, key, 0, modifiers);
}

// Tests held keys instead of an event. key_state is indexed by scancode and must cover 512
// entries; a binding without a scancode in 1 to 511 is skipped.
int host_keymap_down(int32_t action, const uint8_t* key_state, int32_t modifiers)
{
    if (action < 0 || action >= HOST_ACTION_COUNT || !key_state) return 0;
    const ActionBindings& a = s_actions[action];
    const int32_t mods = host_keymap_normalize_mods(modifiers);
    for (int i = 0; i < a.count; ++i) {
        const Binding& b = a.bindings[i];
        if (b.scancode < 1 || b.scancode > 511 || !key_state[b.scancode]) continue;
        if (host_keymap_normalize_mods(b.mods) == mods) return 1;
    }
    return 0;
}

// Shows only the first chord, with modifiers in a fixed order. The result is the caller's buffer,
// or a constant empty string when there is no room to write.
const char* host_keymap_label(int32_t action, char* buffer, size_t size)
{
    if (!buffer || size == 0) return "";
    buffer[0] = 0;
    if (action < 0 || action >= HOST_ACTION_COUNT) return buffer;
    const ActionBindings& a = s_actions[action];
    // An action the user unbound gets an empty label. One that is merely empty, as before loading,
    // still shows its usual key for three actions.
    if (a.count == 0) {
        const char* text = "";
        if (!a.none) {
            if (action == HOST_ACTION_MOUSE_CAPTURE) text = "Ctrl+F10";
            else if (action == HOST_ACTION_SAVE_STATE_MENU) text = "F7";
            else if (action == HOST_ACTION_REWIND) text = "F8";
        }
        std::snprintf(buffer, size, "%s", text);
        return buffer;
    }
    const Binding& b = a.bindings[0];
    char out[96] = {};
    size_t n = 0;
    auto put = [&](const char* t) {
        // Stopping one short keeps the last zero byte of the cleared array as the terminator.
        for (; *t && n + 1 < sizeof out; ++t) out[n++] = *t;
    };
    if (b.mods & keymod::CTRL) put("Ctrl+");
    if (b.mods & keymod::ALT) put("Alt+");
    if (b.mods & keymod::SHIFT) put("Shift+");
    const char* name = platform::key_name(b.key);
    if (!name || !*name) name = "?";
    if (name[0] && !name[1])
        if (const char* word = label_word(name[0])) name = word;
    for (const char* p = name; *p && n + 1 < sizeof out; ++p) {
        int c = std::toupper(static_cast<unsigned char>(*p));
        // Only codes 32 to 90 remain after upper-casing; others, such as bytes of accented
        // letters, become question marks.
        out[n++] = char(c >= 32 && c <= 90 ? c : '?');
    }
    std::snprintf(buffer, size, "%s", out);
    return buffer;
}

// Codes 1 to 26 mean button code minus 1, 100 to 111 mean an axis direction, and both need Back
// held. Codes above 1000 carry a button mask, whose buttons must all be held.
int hotkey_shortcut_down(int32_t kind, int32_t value)
{
    if (value == 0 || !s_pad->present()) return 0;
    bool direct = kind >= 0 && kind < 32 && (g_mod_host.direct_shortcut_allowed >> kind & 1u);
    // Rewind acts without Back only while it is enabled and not blocked for the title; otherwise
    // it falls back to needing Back.
    if (direct && kind == SHORTCUT_REWIND) direct = psx_rewind_enabled() && !psx_rewind_title_blocked();
    if (value <= 0) return 0;
    if (value < 1000) {
        if (!s_pad->button(kGamepadBack)) return 0;
        if (value >= 1 && value <= 26) return s_pad->button(value - 1) ? 1 : 0;
        if (value >= 100 && value <= 111) {
            // Two codes share an axis: 102 is axis 1 below the negative threshold, and 103 is axis
            // 1 above the positive one.
            const int v = s_pad->axis((value - 100) / 2);
            return (value & 1) ? v > kAxisThreshold : v < -kAxisThreshold;
        }
        return 0;
    }
    // An empty mask would pass the loop below with nothing pressed.
    if (value == 1000) return 0;
    const uint32_t m = uint32_t(value - 1000);
    // Clearing the lowest set bit leaves zero for a single button. 1256 gives 256, so it needs
    // Back unless direct use is allowed; 1272 gives 272, which keeps bit 8 and counts as a
    // combination.
    const bool single = (m & (m - 1)) == 0;
    if (!direct && single && !s_pad->button(kGamepadBack)) return 0;
    for (int i = 0; i < 32; ++i) {
        if (!(m >> i & 1u)) continue;
        // A bit beyond the pad's button count can never be held, so such a code never fires.
        if (i >= platform::kGamepadButtonCount || !s_pad->button(i)) return 0;
    }
    return 1;
}

// Acts on the first pad only, and does nothing during a replay, in an open menu or while input is
// guarded.
void toggle_live_pad_mode(void)
{
    if (!live_pad_mode(0) || replay_session_state() != replay_state::IDLE || !sio_get_pad_connected(0)) return;
    if (psx_rewind_is_open() || host_menus_open()) return;
    if (input_guard_active()) return;
    // The message names the opposite of the mode still reported after the request, so it relies on
    // the change taking effect later.
    if (sio_toggle_pad_mode(0))
        osd(sio_get_pad_analog(0) ? "Digital mode requested" : "Analog mode requested", 1500);
    else
        osd("Controller mode is locked by the game", 1500);
}

void controller_port_swap_toggle(void)
{
    const bool netplay = psx_netplay_active() != 0;
    // Refused when another feature depends on the port layout or supplies the input; the flag then
    // stays unchanged.
    if (netplay || sio_get_multitap() || psx_selfcheck_input_locked() || mod_controller_source_present(0) ||
        mod_controller_source_present(1)) {
        osd(netplay ? "Port swap is unavailable during netplay" : "Port swap is unavailable with this input setup",
            1800);
        return;
    }
    // Flipped first, so the serial port code and the message both use the new state.
    g_controller_ports_swapped = !g_controller_ports_swapped;
    sio_set_pads_swapped(g_controller_ports_swapped);
    savestate_input_guard_arm();
    osd(g_controller_ports_swapped ? "Controller 1 is in console port 2" : "Controller 1 is in console port 1", 1800);
}

void fast_forward_toggle_flip(void)
{
    const bool was = g_manual_turbo_latched;
    g_manual_turbo_latched = !was;
    char text[40];
    // A negative multiplier stands for unlimited speed; 2.0 would show as "Fast forward: 2.0x
    // (locked)".
    const double m = manual_fast_forward_multiplier();
    if (was)
        std::snprintf(text, sizeof text, "Fast forward: off");
    else if (m < 0)
        std::snprintf(text, sizeof text, "Fast forward: max (locked)");
    else
        std::snprintf(text, sizeof text, "Fast forward: %.1fx (locked)", m);
    osd(text, 900);
}

void fps_telemetry_toggle(void)
{
    // The first toggle starts from the environment: with PSX_FPS_TELEMETRY set to 1 it turns the
    // readout off, and the variable is ignored from then on.
    const bool on = !fps_telemetry_enabled();
    s_fps_telemetry_enabled = on ? 1 : 0;
    fps_readout_reset();
    if (!on) {
        fps_readout_restore_title();
        host_osd_set_status(nullptr);
    }
    fps_readout_forget_title();
    osd(on ? "FPS readout on" : "FPS readout off", 1500);
}

}  // extern "C"
