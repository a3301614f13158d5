// Host devices of port 1 and the gamepad maps of "input.ini".
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/atomic_write.h"
#include "platform/file_read.h"
#include "runtime/devices/input/input.h"
#include "runtime/devices/input/keybinds.h"
#include "runtime/devices/input/local_mouse.h"
#include "runtime/devices/input/pad_host.h"
#include "runtime/devices/sio/sio.h"

// Turns the player's chosen host device into what port 1 sees. load_input_config fills the source
// maps, set_player_device records the choice, and refresh_player_devices opens or closes the
// gamepad and sets the port's profile to match. pad_buttons_for then reads the gamepad map or the
// keyboard into a 16-bit word in which a clear bit is a pressed button. State is kept in
// g_players[0], in the maps behind maps() and in s_memo. The maps start without sources, so
// load_input_config has to run before the first read.
PlayerInput g_players[1];
// About a tenth of the full axis travel of 32767; the "deadzone" key replaces it.
int32_t controller_deadzone = 3277;
int32_t controller_anti_deadzone = 0;
uint8_t g_controller_mode_locked = 0;
uint8_t g_controller_route_input = 0;
uint8_t g_controller_ports_swapped = 0;
uint32_t g_p1_claimed_buttons = 0;

namespace {

// One row of the built-in map. mask is the pad bit the row presses; stick_dpad_mask is the d-pad
// bit it presses when the stick stands in for the d-pad.
struct RowDefault {
    const char* name;
    uint16_t mask;
    uint16_t stick_dpad_mask;
    const char* sources;
};

// The ls_ rows carry the d-pad bit of their own direction, so ls_up has 0x0010 just as up does.
// The rs_ rows have no bit at all and leave the button word alone.
constexpr RowDefault kRowDefaults[input::kMapRows] = {
    {"up", 0x0010, 0, "dpup"},          {"down", 0x0040, 0, "dpdown"},
    {"left", 0x0080, 0, "dpleft"},      {"right", 0x0020, 0, "dpright"},
    {"cross", 0x4000, 0, "a"},          {"circle", 0x2000, 0, "b"},
    {"square", 0x8000, 0, "x"},         {"triangle", 0x1000, 0, "y"},
    {"l1", 0x0400, 0, "leftshoulder"},  {"r1", 0x0800, 0, "rightshoulder"},
    {"l2", 0x0100, 0, "lefttrigger"},   {"r2", 0x0200, 0, "righttrigger"},
    {"l3", 0x0002, 0, "leftstick"},     {"r3", 0x0004, 0, "rightstick"},
    {"start", 0x0008, 0, "start"},      {"select", 0x0001, 0, "back"},
    {"ls_up", 0, 0x0010, "lefty-"},     {"ls_down", 0, 0x0040, "lefty+"},
    {"ls_left", 0, 0x0080, "leftx-"},   {"ls_right", 0, 0x0020, "leftx+"},
    {"rs_up", 0, 0, "righty-"},         {"rs_down", 0, 0, "righty+"},
    {"rs_left", 0, 0, "rightx-"},       {"rs_right", 0, 0, "rightx+"},
};

// Each by_guid entry is a full copy of kMapRows rows, so code that walks a map can treat it and
// def alike.
struct Maps {
    ControllerMap def;
    std::unordered_map<std::string, std::vector<PsxButtonMap>> by_guid;
    Maps()
    {
        for (int r = 0; r < input::kMapRows; ++r)
            def[r] = PsxButtonMap{kRowDefaults[r].mask, kRowDefaults[r].name, {}, kRowDefaults[r].stick_dpad_mask};
    }
};

// Built on first use, so a caller that runs during static initialisation still finds the rows
// named.
Maps& maps()
{
    static Maps m;
    return m;
}

// The profile last pushed to the serial port, kept so that refresh_player_devices can tell a
// repeat from a change.
struct ProfileMemo {
    bool valid = false;
    int32_t kind = 0, type = 0, instance = 0;
    bool live = false;
} s_memo;

std::string lower(std::string s)
{
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Replaces the row's whole list, so the last of two lines for one row wins. The compare is exact
// and the row names are lower-case, so callers must lower the key first; an unknown key changes
// nothing.
void store_sources(PsxButtonMap* map, const char* row, const std::string& text)
{
    for (int r = 0; r < input::kMapRows; ++r)
        if (std::strcmp(map[r].name, row) == 0) map[r].sources = parse_source_list(text);
}

constexpr const char* kDefaultHeader =
    "; Lumivane input mapping. PSX buttons are active when any listed source is pressed.\n"
    "; Sources use SDL/Xbox names: a,b,x,y,back,start,leftshoulder,rightshoulder,\n"
    "; lefttrigger[/+],righttrigger[/+],leftstick,rightstick (stick clicks -> L3/R3),\n"
    "; dpup,dpdown,dpleft,dpright,leftx-/leftx+/lefty-/lefty+.\n"
    "; Axis capture may append +/\u2212; both forms are accepted. PSX slots are digital.\n"
    "; Optional per-device overrides: [mapping.<sdl-guid>].\n"
    "\n"
    "[controller]\n"
    "enabled = true\n"
    "device = 0\n"
    "deadzone = 3277\n"
    "\n"
    "[mapping]\n";

void write_default_input_ini(const std::string& path)
{
    std::string text = kDefaultHeader;
    for (const RowDefault& r : kRowDefaults) text += std::string(r.name) + " = " + r.sources + "\n";
    psx::atomic_write_file(path, text, nullptr);  // a failure to create it is silent
}

// Axis tests are strict: with a threshold of 3277 a value of 3278 is active and 3277 is not, and
// the negative side starts at -3278.
bool source_active(platform::Gamepad* pad, const ControllerSource& s, int32_t threshold)
{
    if (s.kind == input::SOURCE_BUTTON) return platform::gamepad_button(pad, s.index);
    const int v = platform::gamepad_axis(pad, s.index);
    return s.kind == input::SOURCE_AXIS_POSITIVE ? v > threshold : v < -threshold;
}

bool netplay_active() { return input::host_says(input::pad_host().netplay_active); }
bool is_multitap() { return sio_get_multitap() != 0; }
bool multitap_without_analog() { return is_multitap() && !sio_get_multitap_analog(); }

}  // namespace

std::string trim_copy(const std::string& s)
{
    size_t a = 0, e = s.size();
    while (a < e && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (e > a && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(a, e - a);
}

// Splits at commas and keeps the order of the tokens. "lefttrigger, leftx-" gives axis 4 positive,
// then axis 0 negative.
std::vector<ControllerSource> parse_source_list(const std::string& text)
{
    using namespace input;
    std::vector<ControllerSource> out;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        std::string tok = lower(trim_copy(text.substr(start, comma == std::string::npos ? std::string::npos
                                                                                          : comma - start)));
        // On the last token comma is npos and this wraps to 0, which does no harm because the loop
        // ends below before start is read again.
        start = comma + 1;
        int dir = 0;
        // Takes a direction sign off the end, so "lefty-" becomes "lefty" with dir -1. The
        // character before it must be a letter, digit or underscore, otherwise the sign stays part
        // of the name.
        if (tok.size() >= 2 && (tok.back() == '+' || tok.back() == '-')) {
            const char before = tok[tok.size() - 2];
            if (std::isalnum(static_cast<unsigned char>(before)) || before == '_') {
                dir = tok.back() == '+' ? 1 : -1;
                tok.pop_back();
            }
        }
        static const struct {
            const char* name;
            int button;
        } kButtons[] = {{"a", 0},           {"b", 1},          {"x", 2},           {"y", 3},
                        {"back", 4},        {"view", 4},       {"select", 4},      {"guide", 5},
                        {"start", 6},       {"menu", 6},       {"leftstick", 7},   {"rightstick", 8},
                        {"leftshoulder", 9}, {"lb", 9},        {"l1", 9},          {"rightshoulder", 10},
                        {"rb", 10},         {"r1", 10},        {"dpup", 11},       {"dpadup", 11},
                        {"dpdown", 12},     {"dpaddown", 12},  {"dpleft", 13},     {"dpadleft", 13},
                        {"dpright", 14},    {"dpadright", 14}};
        static const struct {
            const char* name;
            int axis;
            int sign;  // 0: the token's direction decides
        } kAxes[] = {{"lefttrigger", 4, 0}, {"lt", 4, 0},     {"l2", 4, 0},      {"righttrigger", 5, 0},
                     {"rt", 5, 0},          {"r2", 5, 0},     {"leftx", 0, 0},   {"lefty", 1, 0},
                     {"rightx", 2, 0},      {"righty", 3, 0}, {"lsright", 0, 1}, {"lsleft", 0, -1},
                     {"lsdown", 1, 1},      {"lsup", 1, -1},  {"rsright", 2, 1}, {"rsleft", 2, -1},
                     {"rsdown", 3, 1},      {"rsup", 3, -1}};
        // These words count as matched but add no source. That is how a row is left unbound on
        // purpose, and it keeps them away from the platform's name lookup.
        bool matched = tok.empty() || tok == "none" || tok == "disabled";
        for (const auto& b : kButtons)
            if (!matched && tok == b.name) {
                out.push_back({SOURCE_BUTTON, b.button});
                matched = true;
            }
        for (const auto& a : kAxes) {
            if (matched || tok != a.name) continue;
            matched = true;
            int sign = a.sign;
            if (sign == 0) {
                // Triggers may be written without a sign and then count as positive. A bare
                // "leftx" keeps sign 0 and adds nothing, but it is still matched, so the fallback
                // below can't turn it into leftx+.
                if (a.axis >= 4)
                    sign = dir < 0 ? -1 : 1;
                else
                    sign = dir;  // a stick axis needs a direction
            }
            if (sign != 0) out.push_back({sign > 0 ? SOURCE_AXIS_POSITIVE : SOURCE_AXIS_NEGATIVE, a.axis});
        }
        // Names outside both tables go to the platform, buttons before axes. An axis found here is
        // positive unless the token ended in a minus.
        if (!matched) {
            if (const int b = platform::gamepad_button_from_string(tok.c_str()); b >= 0)
                out.push_back({SOURCE_BUTTON, b});
            else if (const int a = platform::gamepad_axis_from_string(tok.c_str()); a >= 0)
                out.push_back({dir < 0 ? SOURCE_AXIS_NEGATIVE : SOURCE_AXIS_POSITIVE, a});
        }
        if (comma == std::string::npos) break;
    }
    return out;
}

// Changes the default map alone; device maps already copied from it keep their own lists.
void apply_sources_to_map(const char* row, const char* text)
{
    if (row && text) store_sources(maps().def, row, text);
}

// Falls back to the default map when the player has no GUID or no section of its own. The result
// points at kMapRows rows; one from a device map dangles once load_input_config clears by_guid, so
// fetch it again after a reload.
const PsxButtonMap* controller_map_for(const PlayerInput* player)
{
    if (!player || !player->guid[0]) return maps().def;
    auto it = maps().by_guid.find(player->guid);
    return it == maps().by_guid.end() ? maps().def : it->second.data();
}

// Puts the built-in defaults in place first and lets the file override them row by row, so rows
// the file leaves out keep their default. The keybinds are loaded on both ways out.
void load_input_config(const char* exe_dir)
{
    Maps& m = maps();
    for (auto& row : m.def) row.sources.clear();
    for (const RowDefault& r : kRowDefaults) apply_sources_to_map(r.name, r.sources);
    m.by_guid.clear();

    const std::string folder = exe_dir && *exe_dir ? std::string(exe_dir) + "/" : std::string();
    const std::string path = folder + "input.ini";
    struct stat st {};
    // The defaults are already in the map at this point, so the new file only records them and
    // need not be read back.
    if (::stat(path.c_str(), &st) != 0) {
        write_default_input_ini(path);
        psx_keybinds_init(exe_dir && *exe_dir ? folder.c_str() : nullptr);
        return;
    }
    std::istringstream in = psx::bounded_stream(path);
    bool enabled = true;
    if (in) {
        std::string section;
        PsxButtonMap* device_map = nullptr;
        std::string line;
        while (std::getline(in, line)) {
            // A comment may start anywhere in the line, so no key or value can contain '#' or ';'.
            const size_t cut = line.find_first_of("#;");
            if (cut != std::string::npos) line.resize(cut);
            line = trim_copy(line);
            if (line.empty()) continue;
            if (line.front() == '[' && line.back() == ']') {
                section = lower(trim_copy(line.substr(1, line.size() - 2)));
                device_map = nullptr;
                // More than 8 characters means that something follows "mapping."; without a GUID
                // the section's lines are ignored.
                if (section.rfind("mapping.", 0) == 0 && section.size() > 8) {
                    const std::string guid = section.substr(8);
                    auto it = m.by_guid.find(guid);
                    // A device map starts as a copy of the default map as it stands here.
                    // [mapping] lines above this header are inherited, those below it are not. A
                    // second header for the same GUID goes on with the existing copy.
                    if (it == m.by_guid.end())
                        it = m.by_guid.emplace(guid, std::vector<PsxButtonMap>(std::begin(m.def), std::end(m.def))).first;
                    device_map = it->second.data();
                }
                continue;
            }
            const size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            const std::string key = lower(trim_copy(line.substr(0, eq)));
            const std::string value = trim_copy(line.substr(eq + 1));
            if (section == "controller") {
                if (key == "enabled") {
                    const std::string v = lower(value);
                    // Any other word leaves the setting as it was.
                    if (v == "1" || v == "true" || v == "yes" || v == "on") enabled = true;
                    if (v == "0" || v == "false" || v == "no" || v == "off") enabled = false;
                } else if (key == "deadzone") {
                    // Text without a leading number reads as 0, and 40000 is cut to 32767.
                    controller_deadzone = std::clamp(std::atoi(value.c_str()), 0, 32767);
                }
            } else if (section == "mapping") {
                store_sources(m.def, key.c_str(), value);
            } else if (device_map) {
                store_sources(device_map, key.c_str(), value);
            }
        }
    }
    // Waits until the whole file is read, since "enabled" may come before or after the mappings.
    // Only the sources are emptied: the rows stay, so lookups still get a full map and the gamepad
    // word comes out as 0xFFFF.
    if (!enabled) {
        for (auto& row : m.def) row.sources.clear();
        for (auto& [guid, map] : m.by_guid)
            for (auto& row : map) row.sources.clear();
    }
    psx_keybinds_init(exe_dir && *exe_dir ? folder.c_str() : nullptr);
}

// Prefers "config.ini" in exe_dir, then the one in the working directory, and passes null when
// neither is a regular file. A directory of that name is passed over.
void load_host_keymap(const char* exe_dir, void (*host_keymap_load)(const char* path))
{
    if (!host_keymap_load) return;
    struct stat st {};
    const std::string beside = (exe_dir && *exe_dir ? std::string(exe_dir) + "/" : std::string()) + "config.ini";
    if (::stat(beside.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        host_keymap_load(beside.c_str());
    else if (::stat("config.ini", &st) == 0 && S_ISREG(st.st_mode))
        host_keymap_load("config.ini");
    else
        host_keymap_load(nullptr);
}

// Records the choice without touching an open gamepad; refresh_player_devices has to follow for it
// to take effect.
void set_player_device(PlayerInput* player, const char* name, int32_t pad_mode)
{
    if (!player) return;
    player->pad_mode = pad_mode;
    player->guid[0] = 0;
    const std::string trimmed = trim_copy(name ? name : "");
    const std::string n = lower(trimmed);
    if (n.empty() || n == "none")
        player->kind = input::KIND_NONE;
    else if (n == "keyboard")
        player->kind = input::KIND_KEYBOARD;
    else if (n == "mouse")
        player->kind = input::KIND_MOUSE;
    else if (n == "guncon")
        player->kind = input::KIND_GUNCON;
    else {
        player->kind = input::KIND_GAMEPAD;
        // Any other name is taken as a device GUID and kept in its own letter case, cut to 39
        // characters. The three generic words leave the GUID empty, so any gamepad will do.
        if (n != "auto" && n != "gamepad" && n != "controller")
            std::snprintf(player->guid, sizeof player->guid, "%s", trimmed.c_str());
    }
}

// Looks for each word anywhere in the lowered name, so the words in the table must be lower-case
// to match.
int psx_controller_name_is_wheel(const char* name)
{
    if (!name || !*name) return 0;
    static const char* const kWords[] = {"wheel", "g29",  "g920", "g923", "g27",        "g25",          "driving force", "t150",
                                         "t300",  "t500", "t248", "tx racing", "thrustmaster", "fanatec", "moza"};
    const std::string n = lower(name);
    for (const char* w : kWords)
        if (n.find(w) != std::string::npos) return 1;
    return 0;
}

// Releases what the player holds, effects before the devices that play them. kind, guid and
// preferred_instance_id survive, which lets refresh_player_devices look for the same gamepad
// again.
void close_player(PlayerInput* player)
{
    if (!player) return;
    if (player->ffb_playing) psx_jogcon_haptic_backend(&player->haptic).stop(&player->haptic);
    player->ffb_last = 0;
    player->ffb_playing = 0;
    psx_jogcon_haptic_close(&player->haptic);
    player->haptic_tried = 0;
    if (player->gamepad) {
        // The motors are stopped while the handle is still open; after gamepad_close it can't be
        // used.
        if (player->rumble_small || player->rumble_large) platform::gamepad_rumble(player->gamepad, 0, 0, 0);
        platform::gamepad_close(player->gamepad);
        player->gamepad = nullptr;
        player->instance_id = -1;
    }
    player->is_wheel = 0;
    player->rumble_small = player->rumble_large = player->rumble_valid = player->rumble_error_reported = 0;
}

// Answers 1 when nothing else fixes the pad's mode, so that the port can start digital and be
// switched from there. The player's own state is read from g_players[0] whatever the port; port
// only reaches the mod hooks.
int live_pad_mode(int port)
{
    const PlayerInput& p = g_players[0];
    // A mod that decides the mode or feeds the pad, and the self-check's own input, take the mode from the pad.
    const PadHostServices& host = input::pad_host();
    const bool mods = input::host_says(host.mod_policy_installed) ||
                      (host.mod_mode_override && host.mod_mode_override() >= 0) ||
                      (host.mod_source_present && host.mod_source_present(port)) ||
                      (host.mod_pad_transform_initial_type && host.mod_pad_transform_initial_type(port) >= 0);
    // Just states 3 and 4 rule out live mode here, while refresh_player_devices leaves the profile
    // alone in any state but 0.
    const int replay = host.replay_state ? host.replay_state() : 0;
    return !g_controller_mode_locked && !p.is_wheel && p.pad_mode != 3 && p.kind != input::KIND_MOUSE &&
           p.kind != input::KIND_GUNCON && !mods && !is_multitap() && !netplay_active() && replay != 3 && replay != 4 &&
           !input::host_says(host.selfcheck_input_locked) && !g_controller_route_input &&
           !input::host_says(host.route_recording);
}

// Pushes device, connection and config capability to the port and returns the mode to use. The pad
// type is left to the caller.
int assert_sio_pad_profile(int port, int force_connected)
{
    const PlayerInput& p = g_players[0];
    const int mode = multitap_without_analog() ? 2 : p.pad_mode;
    const bool live = live_pad_mode(port) != 0;
    const PadHostServices& host = input::pad_host();
    const bool policy = input::host_says(host.mod_policy_installed);
    // Live mode comes first and starts as 2, digital; then a mod policy's mode; then the player's
    // own, which a multitap without analog has already forced to 2.
    const int result = live ? 2 : policy && host.mod_policy_mode ? host.mod_policy_mode() : mode;
    int device = sio::DEVICE_PAD;
    if (p.kind == input::KIND_KEYBOARD || p.kind == input::KIND_GAMEPAD)
        device = p.pad_mode == 3 ? sio::DEVICE_NEGCON : sio::DEVICE_PAD;
    else if (p.kind == input::KIND_MOUSE)
        device = sio::DEVICE_MOUSE;
    else if (p.kind == input::KIND_GUNCON)
        device = sio::DEVICE_GUNCON;
    sio_set_port_device(port, device);
    sio_set_pad_connected(port, force_connected || p.kind != input::KIND_NONE ? 1 : 0);
    // A policy decides alone. Without one, live ports and wheels can be configured, and others
    // only when the mode isn't digital: a locked pad_mode of 2 gives 0, a pad_mode of 1 gives 1.
    sio_set_pad_config_capable(port, policy ? (input::host_says(host.mod_policy_config_capable) ? 1 : 0)
                                     : live || p.is_wheel ? 1
                                                          : (mode != 2 ? 1 : 0));
    return result;
}

// Works in two halves: first it settles which gamepad is open, then it pushes the matching
// profile. It can be called again at any time, as a gamepad that is still connected and still
// wanted stays open.
void refresh_player_devices(void)
{
    psx_local_mouse_reset();
    PlayerInput& p = g_players[0];
    bool connected = false;
    std::string open_guid;
    if (p.gamepad) {
        connected = platform::gamepad_connected(p.gamepad);
        open_guid = platform::gamepad_guid(p.gamepad);
    }
    // A connected gamepad is closed only if a GUID is set and differs from its own. The other
    // branch closes a lost gamepad, or whatever is left over when the kind is no longer gamepad. A
    // gamepad player with nothing open goes straight to the search.
    if (p.kind == input::KIND_GAMEPAD && p.gamepad && connected) {
        if (p.guid[0] && !open_guid.empty() && open_guid != p.guid) close_player(&p);
    } else if (p.kind != input::KIND_GAMEPAD || p.gamepad) {
        close_player(&p);
    }
    if (p.kind == input::KIND_GAMEPAD && !p.gamepad) {
        const std::vector<platform::JoystickInfo> list = platform::joysticks();
        const platform::JoystickInfo* pick = nullptr;
        // The search goes from the instance used last, if its GUID still fits, to the first
        // gamepad with the GUID, to the first gamepad of any sort. A stored GUID is thus a
        // preference and not a condition.
        for (const auto& j : list)
            if (j.is_gamepad && j.instance == p.preferred_instance_id && (!p.guid[0] || j.guid == p.guid)) {
                pick = &j;
                break;
            }
        if (!pick && p.guid[0])
            for (const auto& j : list)
                if (j.is_gamepad && j.guid == p.guid) {
                    pick = &j;
                    break;
                }
        if (!pick)
            for (const auto& j : list)
                if (j.is_gamepad) {
                    pick = &j;
                    break;
                }
        if (pick) {
            if (platform::Gamepad* pad = platform::gamepad_open(pick->instance)) {
                p.gamepad = pad;
                p.instance_id = p.preferred_instance_id = platform::gamepad_instance(pad);
                // Stored for "auto" too: it selects the device's own map in controller_map_for and
                // makes the next search prefer the same model.
                std::snprintf(p.guid, sizeof p.guid, "%s", platform::gamepad_guid(pad).c_str());
                const char* name = platform::gamepad_name(pad);
                p.is_wheel = uint8_t(psx_controller_name_is_wheel(name));
                std::printf("lumivane runtime: opened controller for slot %d (instance %d): %s\n", 1, p.instance_id,
                            name && *name ? name : "(unnamed)");
                if (p.is_wheel)
                    std::printf("lumivane runtime: steering wheel detected for slot %d; using JogCon SIO input\n", 1);
                std::fflush(stdout);
                p.rumble_valid = p.rumble_error_reported = 0;
            }
        }
    }
    // A netplay match, an input route that keeps its ports, or any replay
    // state but idle holds the pad profile it set.
    const PadHostServices& services = input::pad_host();
    if (netplay_active() || input::host_says(services.route_preserves_ports_on_refresh) ||
        (services.replay_state && services.replay_state() != 0))
        return;
    const bool live = live_pad_mode(0) != 0;
    const int32_t type = p.is_wheel ? 2 : p.pad_mode == 3 ? 3 : 1;
    // Pushing the profile again would reset the pad through sio_reset_dualshock, so a refresh that
    // finds the same live device stops here. When the mode isn't live the profile is pushed each
    // time.
    if (live && s_memo.valid && s_memo.live && s_memo.kind == p.kind && s_memo.type == type &&
        s_memo.instance == p.instance_id)
        return;
    s_memo = {true, p.kind, type, p.instance_id, live};
    const int mode = assert_sio_pad_profile(0, 0);
    if (live) {
        sio_reset_dualshock(0);
        return;
    }
    const int initial =
        services.mod_pad_transform_initial_type ? services.mod_pad_transform_initial_type(0) : -1;
    // A type from the mod transform wins, then 2 for a wheel, then 1 for analog mode; digital and
    // negCon give 0.
    const int pad_type = initial >= 0 ? initial : p.is_wheel ? 2 : mode == 1 ? 1 : 0;
    // Has to come after assert_sio_pad_profile, which may just have set the capability to 0. The
    // sticks then start centred at 0x80.
    if (pad_type == 1 || pad_type == 2) sio_set_pad_config_capable(0, 1);
    sio_set_pad_type(0, pad_type, 0x80, 0x80, 0x80, 0x80);
}

// Starts from 0xFFFF, nothing pressed, and clears the bits of each row with an active source:
// cross alone gives 0xBFFF. A missing gamepad or map reads as nothing pressed.
uint16_t controller_pad_buttons(const PsxButtonMap* map, platform::Gamepad* pad, bool sticks_separate,
                                int32_t deadzone, uint32_t claimed)
{
    if (!pad || !map) return 0xFFFF;
    const int32_t threshold = deadzone > 0 ? deadzone : controller_deadzone;
    uint16_t word = 0xFFFF;
    for (int r = 0; r < input::kMapRows; ++r) {
        for (const ControllerSource& s : map[r].sources) {
            // Axes 0 to 3 are the sticks. They are skipped when the caller reads the sticks on
            // their own; the triggers, axes 4 and 5, still count as buttons.
            if (sticks_separate && s.kind != input::SOURCE_BUTTON && s.index <= 3) continue;
            // Bit n of claimed hides button n, so 0x10 hides button 4. The bound on the index
            // keeps the shift within 32 bits.
            if (s.kind == input::SOURCE_BUTTON && s.index < 32 && ((claimed >> s.index) & 1)) continue;
            if (!source_active(pad, s, threshold)) continue;
            word &= uint16_t(~map[r].mask);
            if (!sticks_separate) word &= uint16_t(~map[r].stick_dpad_mask);
            // One active source is enough for the row.
            break;
        }
    }
    return word;
}

// Sticks are left out and claims ignored. With left held the d-pad bits read 0x70 instead of 0xF0,
// so the answer is 1.
int controller_mapped_dpad_active(const PlayerInput* player, platform::Gamepad* pad, int32_t deadzone)
{
    return (controller_pad_buttons(controller_map_for(player), pad, true, deadzone, 0) & 0x00F0) != 0x00F0;
}

namespace {
// With no main window set there is no focus to lose, and the keyboard counts.
bool keyboard_focus_ok()
{
    platform::Window* w = input::main_window();
    return !w || platform::window_has_input_focus(w);
}
}  // namespace

uint16_t pad_from_keyboard(int keyboard_player)
{
    if (!keyboard_focus_ok()) return 0xFFFF;
    return psx_keybinds_pad_word(platform::keyboard_state(), keyboard_player);
}

// Claimed buttons are hidden from keyboard_player 1 only. Mouse, GunCon and no device have no word
// here and read as nothing pressed.
uint16_t pad_buttons_for(const PlayerInput* player, int keyboard_player, bool sticks_separate)
{
    if (!player) return 0xFFFF;
    if (player->kind == input::KIND_GAMEPAD)
        return controller_pad_buttons(controller_map_for(player), player->gamepad, sticks_separate,
                                      player->stick_deadzone, keyboard_player == 1 ? g_p1_claimed_buttons : 0);
    if (player->kind == input::KIND_KEYBOARD) return pad_from_keyboard(keyboard_player);
    return 0xFFFF;
}

// The variable is read once; a change to it while the program runs has no effect.
int dev_any_input_enabled(void)
{
    static int cached = -1;
    if (cached < 0) {
        const char* v = std::getenv("PSX_DEV_INPUT");
        const std::string s = lower(trim_copy(v ? v : ""));
        cached = s == "1" || s == "true" || s == "yes" || s == "on";
    }
    return cached;
}
