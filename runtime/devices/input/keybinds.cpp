/*
 * Holds the keyboard and mouse-button binds of eight players and the GunCon, and turns a key state
 * array into pad words, stick bytes and held tests. psx_keybinds_init sets the path and loads
 * "keybinds.ini", or writes it if missing; after that the setters change memory only, until
 * psx_keybinds_save. A button test runs from held through code_held to code_pressed, where a
 * session record can replace the player's binds and a suppressed code is masked until it is
 * released. Everything but the mouse reader sits in the one Binds object.
 */
#include "runtime/devices/input/keybinds.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/atomic_write.h"
#include "platform/ini_sections.h"
#include "platform/platform_input.h"

namespace {

constexpr int kPlayers = 8;
constexpr int kRows = 24;
constexpr int kGuncon = 5;
// Lies between the key codes, 1 to 511, and Mouse1 at 513, so a row can hold a code that isn't 0
// and still read as up.
constexpr uint32_t kNeverPressed = 512;

// The row index is shared by the default binds, the session records, the stick tables and the
// d-pad test, so rows can't be reordered on their own. Rows 0 to 15 have a pad bit; the stick rows
// after them have 0.
struct Row {
    const char* name;
    const char* label;
    uint16_t mask;
};

constexpr Row s_buttons[kRows] = {
    {"up", "Up", 0x0010},          {"down", "Down", 0x0040},        {"left", "Left", 0x0080},
    {"right", "Right", 0x0020},    {"cross", "Cross (X)", 0x4000},  {"circle", "Circle (O)", 0x2000},
    {"square", "Square", 0x8000},  {"triangle", "Triangle", 0x1000}, {"l1", "L1", 0x0400},
    {"r1", "R1", 0x0800},          {"l2", "L2", 0x0100},            {"r2", "R2", 0x0200},
    {"l3", "L3 (stick)", 0x0002},  {"r3", "R3 (stick)", 0x0004},    {"start", "Start", 0x0008},
    {"select", "Select", 0x0001},  {"ls_up", "L-Stick Up", 0},      {"ls_down", "L-Stick Down", 0},
    {"ls_left", "L-Stick Left", 0}, {"ls_right", "L-Stick Right", 0}, {"rs_up", "R-Stick Up", 0},
    {"rs_down", "R-Stick Down", 0}, {"rs_left", "R-Stick Left", 0}, {"rs_right", "R-Stick Right", 0},
};

// Rows 16 to 19 repeat the codes of rows 0 to 3, so one key drives both the d-pad and the left
// stick. The right stick starts unbound.
constexpr uint32_t s_default_binds[kRows] = {82, 81, 80, 79, 27, 22, 29, 4,  20, 26, 8, 21,
                                             23, 28, 40, 229, 82, 81, 80, 79, 0, 0, 0, 0};
constexpr const char* s_guncon_names[kGuncon] = {"trigger", "a", "b", "no_light", "offscreen_shot"};
// Primary and alternate code for each control, with 0 for none. The trigger's 513 is Mouse1.
constexpr uint32_t s_guncon_defaults[kGuncon][2] = {{513, 0}, {515, 4}, {514, 7}, {516, 0}, {26, 0}};

// Players are numbered from 1 outside and stored from 0 here. Code 0 means unbound in all the
// tables. session and suppressed are runtime state and aren't written to the file.
struct Binds {
    uint32_t primary[kPlayers][kRows];
    uint32_t alt[kPlayers][kRows] = {};
    uint32_t guncon[kGuncon][2];
    uint32_t session[kPlayers][kRows] = {};
    bool session_active[kPlayers] = {};
    bool suppressed[kPlayers][KEYBIND_CODES] = {};
    std::string ini_path;
    Binds()
    {
        for (auto& p : primary) std::copy(std::begin(s_default_binds), std::end(s_default_binds), p);
        std::memcpy(guncon, s_guncon_defaults, sizeof guncon);
    }
};

Binds& binds()
{
    static Binds b;
    return b;
}

// Returns a mask with Mouse1 in bit 0; it can be swapped through keybinds_set_mouse_reader.
uint32_t (*s_mouse_reader)(void) = [] { return platform::mouse_state(nullptr, nullptr); };

bool valid_player(int p) { return p >= 1 && p <= kPlayers; }
bool valid_row(int r) { return r >= 0 && r < kRows; }

// keys must have 512 entries. A mouse code becomes a bit number, so Mouse3, code 515, tests bit 2.
bool code_pressed(const uint8_t* keys, uint32_t code)
{
    if (code >= 1 && code <= 511) return keys[code] != 0;
    if (code >= KEYBIND_MOUSE1 && code < KEYBIND_CODES) return (s_mouse_reader() >> (code - KEYBIND_MOUSE1)) & 1;
    return false;
}

// One code of a held test: a suppressed code never counts, and clears once seen up.
bool code_held(const uint8_t* keys, int player, uint32_t code)
{
    if (code == 0 || code == kNeverPressed) return false;
    const bool down = code_pressed(keys, code);
    // The range check protects the table, since the setters and session records store codes
    // unchecked.
    if (code < KEYBIND_CODES && binds().suppressed[player - 1][code]) {
        if (!down) binds().suppressed[player - 1][code] = false;
        return false;
    }
    return down;
}

bool held(const uint8_t* keys, int player, int row)
{
    Binds& b = binds();
    const int i = player - 1;
    // A session record stands in for both binds, so the player's alternate is not consulted
    // either.
    if (b.session_active[i]) return code_held(keys, player, b.session[i][row]);
    // The alternate is tested only while the primary reads as up. A suppressed alternate can
    // therefore stay suppressed until the primary is let go.
    return code_held(keys, player, b.primary[i][row]) || code_held(keys, player, b.alt[i][row]);
}

std::string trim(std::string s)
{
    size_t a = 0, e = s.size();
    while (a < e && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (e > a && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(a, e - a);
}

std::string lower(std::string s)
{
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A code the platform has no name for is written as "None" and comes back from the file as
// unbound.
std::string code_name(uint32_t code)
{
    if (code == 0) return "None";
    if (code >= KEYBIND_MOUSE1 && code < KEYBIND_CODES) return "Mouse" + std::to_string(code - 512);
    const char* n = platform::scancode_name(int(code));
    return n && *n ? n : "None";
}

// Rewrites the whole file from memory: the players, the GunCon, then the other sections carried
// over from the old text.
void write_ini()
{
    Binds& b = binds();
    std::string old;
    // A file that is there but cannot be read is left alone: rewriting it
    // would lose the sections other components keep in it.
    if (psx::ini_read(b.ini_path, old) == psx::IniSource::Unreadable) return;
    std::string text =
        "# Lumivane Keyboard Keybinds (keyboard -> DualShock).\n"
        "# Edit values and restart, or rebind live in the launcher's Controls page.\n"
        "# Use SDL key names. Common: A B C ... Z, 0-9, F1-F12, Up Down Left Right,\n"
        "# Return, Tab, Space, Left Shift, Right Shift, Left Ctrl, Right Ctrl,\n"
        "# Backspace, Escape, Backslash. Use \"None\" to leave an input unbound.\n"
        "# Mouse buttons also bind: Mouse1 (left), Mouse2 (middle), Mouse3 (right),\n"
        "# Mouse4/Mouse5 (side); aliases LMB, MMB, RMB.\n"
        "# Each input accepts an optional SECOND binding after a comma - both\n"
        "# assert the input:  cross = X, Mouse1\n"
        "#\n"
        "# Buttons: up/down/left/right, cross/circle/square/triangle, l1/r1/l2/r2,\n"
        "# l3/r3 (stick clicks), start/select. ls_* / rs_* are the left/right\n"
        "# analog-stick DIRECTIONS driven from the keyboard (analog pad modes).\n"
        "#\n"
        "# Every player slot defaults to the same keyboard map. Rebind per slot\n"
        "# for simultaneous multi-keyboard play (route a port to \"Keyboard\").\n"
        "\n";
    char line[512];
    for (int p = 0; p < kPlayers; ++p) {
        std::snprintf(line, sizeof line, "[player%d]\n", p + 1);
        text += line;
        for (int r = 0; r < kRows; ++r) {
            // The alternate is written only if there is one. With an unbound primary the line
            // reads "None, Mouse1", which load_ini takes back as the same pair.
            if (b.alt[p][r])
                std::snprintf(line, sizeof line, "%-9s = %s, %s\n", s_buttons[r].name, code_name(b.primary[p][r]).c_str(),
                              code_name(b.alt[p][r]).c_str());
            else
                std::snprintf(line, sizeof line, "%-9s = %s\n", s_buttons[r].name, code_name(b.primary[p][r]).c_str());
            text += line;
        }
        text += "\n";
    }
    text +=
        "[guncon]\n"
        "# GunCon light gun (a player whose device is \"guncon\"). The pointer\n"
        "# aims. a / b are the gun's side buttons (A left side, B right side).\n"
        "# no_light: held, the gun sees no light (aim off-screen, e.g. reload).\n"
        "# offscreen_shot: held, no light AND trigger.\n";
    for (int c = 0; c < kGuncon; ++c) {
        if (b.guncon[c][1])
            std::snprintf(line, sizeof line, "%-14s = %s, %s\n", s_guncon_names[c], code_name(b.guncon[c][0]).c_str(),
                          code_name(b.guncon[c][1]).c_str());
        else
            std::snprintf(line, sizeof line, "%-14s = %s\n", s_guncon_names[c], code_name(b.guncon[c][0]).c_str());
        text += line;
    }
    text += "\n";
    // The players and the GunCon are written above; every other section stays.
    text += psx::ini_other_sections(old, false, [](const std::string& name) {
        // The test is on the prefix, so a section such as [player9] also counts as one of the
        // players'.
        return name.rfind("player", 0) == 0 || name == "guncon";
    });
    // A file that cannot be written is skipped; the binds stay in memory.
    if (!psx::atomic_write_file(b.ini_path, text, nullptr)) return;
    std::printf("[Keybinds] Wrote %s\n", b.ini_path.c_str());
    std::fflush(stdout);
}

void load_ini()
{
    Binds& b = binds();
    std::string text;
    const psx::IniSource source = psx::ini_read(b.ini_path, text);
    // The binds in memory are what the new file records, so nothing has to be read back.
    if (source == psx::IniSource::Missing) {
        write_ini();
        return;
    }
    // GunCon controls the file doesn't name go back to their defaults on each load, while player
    // rows it doesn't name keep what memory holds.
    std::memcpy(b.guncon, s_guncon_defaults, sizeof b.guncon);
    enum { None, Guncon, Player } section = None;
    int player = 0;
    for (std::string raw : psx::ini_lines(text)) {
        if (raw.size() > 255) raw.resize(255);
        const std::string line = trim(raw);
        // Comments are recognised only at the start of a line; a later '#' stays part of the
        // value.
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (std::string name; psx::ini_section_name(line, &name)) {
            // Cleared first, so that the keys under an unknown header are skipped instead of
            // landing in the previous section.
            section = None;
            if (name == "guncon") {
                section = Guncon;
            } else if (name.rfind("player", 0) == 0) {
                const int n = std::atoi(name.c_str() + 6);
                // The digit test turns away names such as "player+2", which atoi would accept.
                if (n >= 1 && n <= kPlayers && name.size() > 6 && std::isdigit(static_cast<unsigned char>(name[6]))) {
                    section = Player;
                    player = n;
                }
            }
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos || section == None) continue;
        const std::string key = lower(trim(line.substr(0, eq)));
        const std::string value = trim(line.substr(eq + 1));
        const size_t comma = value.find(',');
        // "X, Mouse1" gives the code of X as primary and 513 as alternate. A value without a comma
        // sets the alternate to 0, so it also removes an earlier one.
        const uint32_t primary = input::keybind_code_from_name(trim(value.substr(0, comma)).c_str());
        const uint32_t alt = comma == std::string::npos ? 0 : input::keybind_code_from_name(trim(value.substr(comma + 1)).c_str());
        if (section == Player) {
            for (int r = 0; r < kRows; ++r) {
                if (key != s_buttons[r].name) continue;
                b.primary[player - 1][r] = primary;
                b.alt[player - 1][r] = alt;
            }
        } else {
            for (int c = 0; c < kGuncon; ++c) {
                if (key != s_guncon_names[c]) continue;
                b.guncon[c][0] = primary;
                b.guncon[c][1] = alt;
            }
        }
    }
    // A player with no primary left gets the default set back, so a fully unbound player doesn't
    // survive a reload. The alternates aren't looked at or changed.
    for (auto& p : b.primary)
        if (std::all_of(std::begin(p), std::end(p), [](uint32_t c) { return c == 0; }))
            std::copy(std::begin(s_default_binds), std::end(s_default_binds), p);
    std::printf("[Keybinds] Loaded %s\n", b.ini_path.c_str());
    std::fflush(stdout);
}

}  // namespace

namespace input {

void keybinds_set_mouse_reader(uint32_t (*read_buttons)(void))
{
    if (read_buttons) s_mouse_reader = read_buttons;
}

// The platform's own key names come before the aliases. An unknown name returns 0, the same as
// "none", so a misspelt key leaves its input unbound.
uint32_t keybind_code_from_name(const char* name)
{
    if (!name || !*name) return 0;
    if (const int sc = platform::scancode_from_name(name); sc > 0) return uint32_t(sc);
    std::string n(name, strnlen(name, 31));
    n = lower(n);
    static const struct {
        const char* name;
        uint32_t code;
    } aliases[] = {{"enter", 40},  {"return", 40},     {"tab", 43},        {"space", 44},       {"lshift", 225},
                   {"rshift", 229}, {"lctrl", 224},    {"rctrl", 228},     {"lalt", 226},       {"ralt", 230},
                   {"backslash", 49}, {"esc", 41},     {"escape", 41},     {"backspace", 42},   {"none", 0},
                   {"lmb", 513},   {"mouse left", 513}, {"mmb", 514},      {"mouse middle", 514}, {"rmb", 515},
                   {"mouse right", 515}, {"mouse x1", 516}, {"mouse x2", 517}};
    for (const auto& a : aliases)
        if (n == a.name) return a.code;
    // Exactly "mouse" and one digit: "Mouse4" gives 516.
    if (n.size() == 6 && n.rfind("mouse", 0) == 0 && n[5] >= '1' && n[5] <= '5') return 512 + uint32_t(n[5] - '0');
    return 0;
}

}  // namespace input

extern "C" {

// Accepts a folder, with or without its final slash, or a file path, whose folder is used:
// "/opt/app/input.ini" leads to "/opt/app/keybinds.ini". Null, or a bare name that isn't a
// directory, means the working directory.
void psx_keybinds_init(const char* path)
{
    std::string folder;
    if (path && *path) {
        const std::string p(path);
        struct stat st {};
        if (p.back() == '/' || p.back() == '\\')
            folder = p;
        else if (::stat(path, &st) == 0 && S_ISDIR(st.st_mode))
            folder = p + "/";
        else if (const size_t cut = p.find_last_of("/\\"); cut != std::string::npos)
            folder = p.substr(0, std::min<size_t>(cut + 1, 1023));
    }
    binds().ini_path = folder + "keybinds.ini";
    load_ini();
}

void psx_keybinds_save(void)
{
    // Lets a save work before psx_keybinds_init has set a path.
    if (binds().ini_path.empty()) binds().ini_path = "keybinds.ini";
    write_ini();
}

// The pointer belongs to the stored path and may go stale when psx_keybinds_init sets another.
const char* psx_keybinds_path(void) { return binds().ini_path.c_str(); }

// A held row clears its bit: up and cross together give 0xBFEF. Bad arguments read as nothing
// pressed. Each call also polls the binds, which is what lifts a suppression once the key is up.
uint16_t psx_keybinds_pad_word(const uint8_t* keys, int player)
{
    if (!keys || !valid_player(player)) return 0xFFFF;
    uint16_t word = 0xFFFF;
    for (int r = 0; r < 16; ++r)
        if (held(keys, player, r)) word &= uint16_t(~s_buttons[r].mask);
    return word;
}

// Writes only the bytes whose keys are held, so the caller must fill out with the resting position
// first.
void psx_keybinds_sticks(const uint8_t* keys, int player, uint8_t out[4])
{
    if (!keys || !out || !valid_player(player)) return;
    // Rows ls_up.. in pairs (negative, positive) per output byte: Y from up/down, X from left/right.
    static constexpr int kNeg[4] = {18, 16, 22, 20};
    // The output order is left X, left Y, right X, right Y. The positive side is tested last, so
    // left and right held together give 255.
    static constexpr int kPos[4] = {19, 17, 23, 21};
    for (int i = 0; i < 4; ++i) {
        if (held(keys, player, kNeg[i])) out[i] = 0;
        if (held(keys, player, kPos[i])) out[i] = 255;
    }
}

int psx_keybinds_dpad_active(const uint8_t* keys, int player)
{
    if (!keys || !valid_player(player)) return 0;
    for (int r = 0; r < 4; ++r)
        if (held(keys, player, r)) return 1;
    return 0;
}

// Tested as player 1, so codes suppressed for player 1 are masked for the gun as well.
int psx_keybinds_guncon_held(const uint8_t* keys, int control)
{
    if (!keys || control < 0 || control >= kGuncon) return 0;
    return code_held(keys, 1, binds().guncon[control][0]) || code_held(keys, 1, binds().guncon[control][1]);
}

uint32_t psx_keybinds_guncon_get(int control, int alternate)
{
    if (control < 0 || control >= kGuncon) return 0;
    return binds().guncon[control][alternate ? 1 : 0];
}

const char* psx_keybinds_guncon_name(int control)
{
    return control >= 0 && control < kGuncon ? s_guncon_names[control] : "?";
}

// Hands the host a copy of the 512 key states without the keys suppressed for player 1. It leaves
// the suppressions themselves in place, and mouse codes aren't part of the array.
void psx_keybinds_host_keys(const uint8_t* src, uint8_t* dst)
{
    if (!dst) return;
    if (!src) {
        std::memset(dst, 0, 512);
        return;
    }
    std::memcpy(dst, src, 512);
    for (int k = 1; k < 512; ++k)
        if (binds().suppressed[0][k]) dst[k] = 0;
}

// The code then reads as up until a held test sees it released or psx_keybinds_release_control is
// called. A code that no bind of this player tests stays suppressed until that call.
void psx_keybinds_suppress_control(int player, uint32_t code)
{
    if (valid_player(player) && code >= 1 && code < KEYBIND_CODES) binds().suppressed[player - 1][code] = true;
}

void psx_keybinds_release_control(int player, uint32_t code)
{
    if (valid_player(player) && code >= 1 && code < KEYBIND_CODES) binds().suppressed[player - 1][code] = false;
}

int psx_keybinds_control_suppressed(int player, uint32_t code)
{
    if (!valid_player(player) || code < 1 || code >= KEYBIND_CODES) return 0;
    return binds().suppressed[player - 1][code] ? 1 : 0;
}

int psx_keybinds_button_count(void) { return kRows; }
const char* psx_keybinds_button_name(int row) { return valid_row(row) ? s_buttons[row].name : "?"; }
const char* psx_keybinds_button_label(int row) { return valid_row(row) ? s_buttons[row].label : "?"; }

// Returns the player's own bind even while a session record is active; 0 stands for unbound and
// for bad arguments alike.
uint32_t psx_keybinds_get_button(int player, int row)
{
    return valid_player(player) && valid_row(row) ? binds().primary[player - 1][row] : 0;
}

// Takes the code away from the player's other rows and from every alternate, this row's included,
// so that one key doesn't press two inputs. Giving 82 to up therefore unbinds ls_up, which shares
// it by default. Code 0 just unbinds the row.
void psx_keybinds_set_button(int player, int row, uint32_t code)
{
    if (!valid_player(player) || !valid_row(row)) return;
    Binds& b = binds();
    const int i = player - 1;
    if (code != 0) {
        for (int r = 0; r < kRows; ++r) {
            if (r != row && b.primary[i][r] == code) b.primary[i][r] = 0;
            if (b.alt[i][r] == code) b.alt[i][r] = 0;
        }
    }
    b.primary[i][row] = code;
}

uint32_t psx_keybinds_get_button_alt(int player, int row)
{
    if (!valid_row(row)) return 0;
    // An invalid player number means player 1 here, unlike in the primary getter.
    return binds().alt[valid_player(player) ? player - 1 : 0][row];
}

void psx_keybinds_set_button_alt(int player, int row, uint32_t code)
{
    if (!valid_row(row)) return;
    Binds& b = binds();
    // This path stores the code for player 1 as it is, without removing it from other rows.
    if (!valid_player(player)) {
        b.alt[0][row] = code;
        return;
    }
    const int i = player - 1;
    if (code != 0) {
        // The mirror of psx_keybinds_set_button: here the row's own primary gives the code up too.
        for (int r = 0; r < kRows; ++r) {
            if (b.primary[i][r] == code) b.primary[i][r] = 0;
            if (r != row && b.alt[i][r] == code) b.alt[i][r] = 0;
        }
    }
    b.alt[i][row] = code;
}

// Restores the primaries and empties the alternates in memory; a session record, suppressions and
// the GunCon binds stay.
void psx_keybinds_reset_player(int player)
{
    if (!valid_player(player)) return;
    std::copy(std::begin(s_default_binds), std::end(s_default_binds), binds().primary[player - 1]);
    std::fill(std::begin(binds().alt[player - 1]), std::end(binds().alt[player - 1]), 0u);
}

// Points at the live table, player after player with kRows codes each, so cross of player 2 is
// entry 24 + 4 = 28. Later changes show through it.
const uint32_t* psx_keybinds_get(void) { return &binds().primary[0][0]; }

// record must hold kRows codes in row order. They are copied, so the caller may reuse its buffer
// at once.
int psx_keybinds_set_session_player(int player, const uint32_t* record)
{
    if (!valid_player(player) || !record) return 0;
    std::copy(record, record + kRows, binds().session[player - 1]);
    binds().session_active[player - 1] = true;
    return 1;
}

void psx_keybinds_clear_session_players(void)
{
    // Dropping the flags is enough: held ignores the old codes, and a new record overwrites them
    // before its flag is set.
    for (bool& f : binds().session_active) f = false;
}

}  // extern "C"
