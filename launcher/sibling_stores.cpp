// The N64, shared, NES, Genesis and Game Boy binding stores. Each keeps its
// table for the process and rewrites its file through the atomic helper, so
// a failed write leaves the old file whole.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/sibling_binds.h"
#include "platform/atomic_write.h"
#include "platform/file_read.h"
#include "platform/platform_input.h"

namespace {

// Returns a trimmed copy; text that is all blanks gives an empty string, because a then runs up to
// b. The ini loaders rely on this to treat a line of spaces as empty.
std::string trim(const std::string& s)
{
    // The cast to unsigned char matters: isspace is undefined for negative values, which bytes of
    // non-ASCII text have where char is signed.
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

std::string lower(std::string s)
{
    // tolower needs the same cast as isspace, for the same reason.
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Lines of at most `limit` characters; longer ones are cut as a fixed buffer would.
bool read_lines(const char* path, std::vector<std::string>* lines, size_t limit)
{
    // A null path is opened as an empty one. False means the stream could not be opened, which the
    // callers take as "keep the defaults" and, in the shared and NES stores, as the cue to write a
    // new file.
    std::istringstream in = psx::bounded_stream(path ? path : "");
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        // getline has already consumed the whole line, so the cut tail is dropped and does not
        // turn up as a line of its own.
        if (line.size() > limit) line.resize(limit);
        lines->push_back(line);
    }
    return true;
}

bool write_text(const char* path, const std::string& text) { return psx::atomic_write_file(path, text, nullptr); }

// The text form of a scancode in the ini stores. Zero, negative codes and codes the platform has
// no name for all become "None", so the file has a value for each key.
std::string key_name(int code)
{
    const char* n = code > 0 ? platform::scancode_name(code) : nullptr;
    return n && *n ? n : "None";
}

// Key names with the few short aliases the stores' files have always taken.
int key_from_name(const std::string& value)
{
    // Zero stands for unbound in these stores, so an empty value unbinds the key.
    if (value.empty()) return 0;
    // The platform's own names win; the aliases are tried only when it does not know the name. For
    // example, "lshift" falls through to 225 if the platform has no such name.
    const int known = platform::scancode_from_name(value.c_str());
    if (known > 0) return known;
    static const struct {
        const char* name;
        int code;
    } kAliases[] = {{"enter", 40}, {"return", 40}, {"tab", 43},      {"space", 44},     {"lshift", 225},   {"rshift", 229},
                    {"lctrl", 224}, {"rctrl", 228}, {"backslash", 49}, {"esc", 41},       {"escape", 41},    {"backspace", 42}};
    // The aliases are lower case, so the value is lowered before the comparison and "LShift"
    // matches too.
    const std::string l = lower(value.substr(0, 31));
    for (const auto& a : kAliases)
        if (l == a.name) return a.code;
    // An unknown name is not reported: it ends as 0, the same as an unbound key.
    return 0;
}

// Accepts only text that is a decimal number to its end: "27" gives 27, while "27x" and the empty
// string fail. On failure *out is left alone.
bool parse_int(const std::string& s, long* out)
{
    if (s.empty()) return false;
    char* end = nullptr;
    // strtol sets errno on overflow but never clears it, so a stale value from an earlier call
    // would reject a good number.
    errno = 0;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (errno || *end) return false;
    *out = v;
    return true;
}

// ---------------- N64 ----------------
constexpr int kN64Inputs = 18;
// These names are the middle part of a line in the file, and their order fixes the input index for
// both default tables and s_binds. A new input has to be added at the same place in all of them.
const char* const kN64InputKey[kN64Inputs] = {"A",       "B",         "Z",         "START",      "DPAD_UP",  "DPAD_DOWN",
                                              "DPAD_LEFT", "DPAD_RIGHT", "L",         "R",          "C_UP",     "C_DOWN",
                                              "C_LEFT",  "C_RIGHT",   "STICK_UP",  "STICK_DOWN", "STICK_LEFT", "STICK_RIGHT"};
// The position in this table is the slot's kind: 1 is a key, 2 a button, 3 and 4 the two halves of
// an axis, 5 to 7 the joystick forms. The empty first entry is the unbound kind, which the
// loader's search skips by starting at 1.
const char* const kN64Field[8] = {"", "key", "button", "axis+", "axis-", "joybtn", "joyaxis+", "joyaxis-"};
// One binding: kind picks the entry of kN64Field, and code is the scancode, button or axis number
// it applies to. An unbound slot is {0, -1}.
struct N64Slot {
    int kind;
    int32_t code;
};
// One row per input in the order of kN64InputKey, with two slots each. Z, the third row, has both:
// scancodes 225 and 44, which the alias table above calls lshift and space.
const N64Slot kN64DefaultsKb[kN64Inputs][2] = {
    {{1, 27}, {0, -1}}, {{1, 29}, {0, -1}}, {{1, 225}, {1, 44}}, {{1, 40}, {1, 88}}, {{1, 82}, {0, -1}},
    {{1, 81}, {0, -1}}, {{1, 80}, {0, -1}}, {{1, 79}, {0, -1}}, {{1, 20}, {0, -1}}, {{1, 8}, {0, -1}},
    {{1, 12}, {0, -1}}, {{1, 14}, {0, -1}}, {{1, 13}, {0, -1}}, {{1, 15}, {0, -1}}, {{1, 26}, {0, -1}},
    {{1, 22}, {0, -1}}, {{1, 4}, {0, -1}},  {{1, 7}, {0, -1}}};
// Same layout for the controller. Z is the positive half of axes 4 and 5, labelled LT and RT
// below, and C_UP is {4, 3}, the negative half of axis 3, labelled R-Stick Up.
const N64Slot kN64DefaultsPad[kN64Inputs][2] = {
    {{2, 0}, {0, -1}},  {{2, 1}, {0, -1}},  {{3, 4}, {3, 5}},   {{2, 6}, {0, -1}},  {{2, 11}, {0, -1}},
    {{2, 12}, {0, -1}}, {{2, 13}, {0, -1}}, {{2, 14}, {0, -1}}, {{2, 9}, {0, -1}},  {{2, 10}, {0, -1}},
    {{4, 3}, {0, -1}},  {{3, 3}, {0, -1}},  {{4, 2}, {0, -1}},  {{3, 2}, {0, -1}},  {{4, 1}, {0, -1}},
    {{3, 1}, {0, -1}},  {{4, 0}, {0, -1}},  {{3, 0}, {0, -1}}};
// Indexed by device, input and slot; device 0 is the keyboard and 1 the controller. The table
// belongs to the process, not to a path, and is filled by the first n64_load.
N64Slot s_binds[2][kN64Inputs][2];
bool s_n64_init = false;
std::string s_n64_path;

const char* n64_path(const char* path) { return path && *path ? path : "input.cfg"; }

void n64_defaults(int device)
{
    // Copies the whole block of one device, both slots of each input, so no earlier binding of
    // that device survives. The other device is not touched.
    std::memcpy(s_binds[device], device == 0 ? kN64DefaultsKb : kN64DefaultsPad, sizeof s_binds[device]);
}

// Lays the file over the defaults. A missing file, or a line that cannot be understood, leaves the
// bindings set before it, so a damaged line costs only its own slot.
void n64_load(const char* path)
{
    n64_defaults(0);
    n64_defaults(1);
    std::vector<std::string> lines;
    if (!read_lines(path, &lines, 255)) return;
    // The loop takes a copy because it strips line ends: getline removes the newline but leaves
    // the carriage return of a CRLF file, and "none" followed by one would not match below.
    for (std::string line : lines) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // Unlike the ini loaders, this one does not trim around the equals sign. With "kb.A.0 =
        // key:4" the slot text would be "0 " and the line would be skipped.
        const std::string key = line.substr(0, eq), field = line.substr(eq + 1);
        // The first and last dots frame the input name. In "kb.DPAD_UP.0" they are at 2 and 10,
        // which leaves the seven characters of DPAD_UP; a key with a single dot has d1 equal to d2
        // and is skipped.
        const size_t d1 = key.find('.'), d2 = key.rfind('.');
        if (d1 == std::string::npos || d1 == d2) continue;
        const std::string dev = key.substr(0, d1), name = key.substr(d1 + 1, d2 - d1 - 1), slot_text = key.substr(d2 + 1);
        const int device = dev == "kb" ? 0 : dev == "pad" ? 1 : -1;
        int input = -1;
        for (int i = 0; i < kN64Inputs; ++i)
            if (name == kN64InputKey[i]) input = i;
        const int slot = slot_text == "0" ? 0 : slot_text == "1" ? 1 : -1;
        if (device < 0 || input < 0 || slot < 0) continue;
        // Starts out unbound, which is the result for the field "none"; other fields must supply
        // both a kind and a number.
        N64Slot v{0, -1};
        if (field != "none") {
            const size_t colon = field.find(':');
            long code = 0;
            if (colon == std::string::npos || !parse_int(field.substr(colon + 1), &code)) continue;
            const std::string kind = field.substr(0, colon);
            // Minus one marks a kind that kN64Field does not list, so a field such as "mouse:3" is
            // passed over rather than stored as unbound.
            v.kind = -1;
            for (int k = 1; k < 8; ++k)
                if (kind == kN64Field[k]) v.kind = k;
            if (v.kind < 0) continue;
            v.code = int32_t(code);
        }
        s_binds[device][input][slot] = v;
        // A slot 0 line clears slot 1, so that a default second binding does not linger beside a
        // first one from the file: "kb.Z.0=key:29" alone leaves Z without its default 44. A slot 1
        // line must therefore follow its slot 0 line, the order n64_save uses.
        if (slot == 0) s_binds[device][input][1] = {0, -1};
    }
}

void n64_save(const char* path)
{
    std::string text = "# Ferrowind input bindings - managed by the launcher's\n"
                       "# per-controller rebinding menu. Format: <dev>.<input>.<idx>=<field>\n"
                       "#   dev:   kb (keyboard) | pad (controller, shared by all gamepads)\n"
                       "#   field: key:<scancode> | button:<n> | axis+:<n> | axis-:<n> | none\n";
    char line[96];
    for (int d = 0; d < 2; ++d)
        for (int i = 0; i < kN64Inputs; ++i)
            for (int s = 0; s < 2; ++s) {
                const N64Slot& v = s_binds[d][i][s];
                if (v.kind == 0) continue;
                if (v.kind < 0 || v.kind > 7)
                    std::snprintf(line, sizeof line, "%s.%s.%d=none\n", d ? "pad" : "kb", kN64InputKey[i], s);
                else
                    std::snprintf(line, sizeof line, "%s.%s.%d=%s:%d\n", d ? "pad" : "kb", kN64InputKey[i], s,
                                  kN64Field[v.kind], int(v.code));
                text += line;
            }
    write_text(path, text);
}

// Loads on first use only. Once the table is in memory, the path given to later getters does not
// cause another load; only a direct call of tui_n64_binds_init does.
void n64_ensure(const char* path)
{
    if (!s_n64_init) tui_n64_binds_init(path);
}

}  // namespace

void tui_n64_binds_init(const char* path)
{
    s_n64_path = n64_path(path);
    n64_load(s_n64_path.c_str());
    s_n64_init = true;
}

void tui_n64_binds_get(const char* path, int device, int input, int slot, int* kind, int32_t* code)
{
    // The outputs are set to unbound before the range check, so a caller with a bad device, input
    // or slot still gets defined values. Either pointer may be null.
    if (kind) *kind = 0;
    if (code) *code = -1;
    if (device < 0 || device > 1 || slot < 0 || slot > 1 || input < 0 || input >= kN64Inputs) return;
    n64_ensure(path);
    if (kind) *kind = s_binds[device][input][slot].kind;
    if (code) *code = s_binds[device][input][slot].code;
}

void tui_n64_binds_set(const char* path, int device, int input, int slot, int kind, int32_t code)
{
    if (device < 0 || device > 1 || slot < 0 || slot > 1 || input < 0 || input >= kN64Inputs) return;
    n64_ensure(path);
    s_binds[device][input][slot] = {kind, code};
    // Each change rewrites the whole file from the table, both devices included, so text added to
    // the file by hand is lost.
    n64_save(n64_path(path));
}

void tui_n64_binds_reset_device(const char* path, int device)
{
    if (device < 0 || device > 1) return;
    n64_ensure(path);
    n64_defaults(device);
    n64_save(n64_path(path));
}

// Makes the text shown for a binding; kinds are those of kN64Field. Codes outside the name tables
// get a general word, and snprintf cuts the text to the size of the buffer.
void tui_n64_binds_label(int kind, int32_t code, char* out, size_t size)
{
    if (!out || size == 0) return;
    static const char* const kButtons[15] = {"A",  "B",  "X",  "Y",  "Back", "Guide", "Start", "L3",
                                             "R3", "LB", "RB", "D-Pad Up", "D-Pad Down", "D-Pad Left", "D-Pad Right"};
    // Indexed by axis number. Axes 4 and 5 are the triggers, which have one direction of travel,
    // so the plus and minus tables give them the same name. For kind 4, code 3 the label is
    // "R-Stick Up".
    static const char* const kPlus[6] = {"L-Stick Right", "L-Stick Down", "R-Stick Right", "R-Stick Down", "LT", "RT"};
    static const char* const kMinus[6] = {"L-Stick Left", "L-Stick Up", "R-Stick Left", "R-Stick Up", "LT", "RT"};
    switch (kind) {
    case 1: {
        const char* n = platform::scancode_name(code);
        if (n && *n) std::snprintf(out, size, "%s", n);
        else std::snprintf(out, size, "Key %d", int(code));
        break;
    }
    case 2:
        std::snprintf(out, size, "%s", code >= 0 && code < 15 ? kButtons[code] : "Button");
        break;
    case 3:
        std::snprintf(out, size, "%s", code >= 0 && code < 6 ? kPlus[code] : "Axis+");
        break;
    case 4:
        std::snprintf(out, size, "%s", code >= 0 && code < 6 ? kMinus[code] : "Axis-");
        break;
    case 5:
        std::snprintf(out, size, "Btn %d", int(code));
        break;
    case 6:
        std::snprintf(out, size, "Axis %d+", int(code));
        break;
    case 7:
        std::snprintf(out, size, "Axis %d-", int(code));
        break;
    default:
        std::snprintf(out, size, "\xE2\x80\x94");
    }
}

void tui_n64_pad_binds_path(const char* keybinds_path, char* out, size_t size)
{
    tui_pad_binds_sibling_path(keybinds_path ? keybinds_path : "", "input.ini", out, size);
}

// Maps a short button token to the name used in the pad stores, so "LB" and "l1" both give
// "leftshoulder". Null means the token is not in the short form: "dpup", already a store name,
// also returns null, and the caller has to handle that.
const char* tui_snes_pad_binds_legacy_token(const char* token)
{
    static const char* const kLegacyToken[19][2] = {
        {"dpadup", "dpup"}, {"dpaddown", "dpdown"}, {"dpadleft", "dpleft"}, {"dpadright", "dpright"},
        {"a", "a"},         {"b", "b"},             {"x", "x"},             {"y", "y"},
        {"back", "back"},   {"start", "start"},     {"guide", "guide"},     {"l1", "leftshoulder"},
        {"lb", "leftshoulder"}, {"r1", "rightshoulder"}, {"rb", "rightshoulder"}, {"l2", "lefttrigger"},
        {"r2", "righttrigger"}, {"l3", "leftstick"},     {"r3", "rightstick"}};
    if (!token || std::strlen(token) > 23) return nullptr;
    const std::string l = lower(token);
    for (const auto& p : kLegacyToken)
        if (l == p[0]) return p[1];
    return nullptr;
}

// Converts a row of the on-screen list to an index in kSnesPadKeys. The list puts a, b, x, y, l
// and r before start and select: row 4 gives 6, which is a, and row 11 gives 4, which is select.
// Rows outside 0 to 11 give -1.
int tui_snes_pad_binds_index_from_ui(int row)
{
    static const int kUiToStore[12] = {0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 5, 4};
    return row >= 0 && row < 12 ? kUiToStore[row] : -1;
}

namespace {
const char* const kSnesPadKeys[12] = {"up", "down", "left", "right", "select", "start", "a", "b", "x", "y", "l", "r"};
// Runs parallel to kSnesPadKeys. The face buttons are crossed because the names are positional:
// the SNES has A on the right, where an Xbox pad has B.
const char* const kSnesPadDefaults[12] = {"dpup", "dpdown", "dpleft", "dpright", "back", "start",
                                          "b",    "a",      "y",      "x",       "leftshoulder", "rightshoulder"};
// Same input order as kN64InputKey, but with the lower-case key names of the pad profile file.
const char* const kN64PadKeys[kN64Inputs] = {"a",       "b",        "z",        "start",     "dpad_up",   "dpad_down",
                                             "dpad_left", "dpad_right", "l",      "r",         "c_up",      "c_down",
                                             "c_left",  "c_right",  "stick_up", "stick_down", "stick_left", "stick_right"};
// Runs parallel to kN64PadKeys. A value may hold several tokens separated by commas, as z does,
// and a sign picks one half of an axis: "-righty" for c_up is the right stick pushed up.
const char* const kN64PadDefaults[kN64Inputs] = {"a",      "b",        "lefttrigger, righttrigger", "start", "dpup",
                                                 "dpdown", "dpleft",   "dpright",  "leftshoulder", "rightshoulder",
                                                 "-righty", "+righty", "-rightx",  "+rightx",   "-lefty",
                                                 "+lefty", "-leftx",   "+leftx"};
}  // namespace

// The key and default tables must stay the same length as the count after them, 12 here, with each
// default at the index of its key.
const TuiPadSpec kSnesPadSpec = {kSnesPadKeys, kSnesPadDefaults, 12, 4, 10, 6,
                                 "; SNES input mapping. Per-device overrides live in [mapping.<guid>].\n\n",
                                 nullptr, 0};
const TuiPadSpec kN64PadSpec = {kN64PadKeys, kN64PadDefaults, kN64Inputs, 4, 10, 11,
                                "; N64 input mapping. Per-device overrides live in [mapping.<guid>].\n\n",
                                nullptr, 4};

// This and the three wrappers below tie the general pad store to kN64PadSpec, so callers pass only
// a path and cannot combine an N64 file with another console's keys.
void tui_n64_pad_binds_init(const char* path) { tui_pad_binds_init(&kN64PadSpec, path); }
void tui_n64_pad_binds_save_profile(const char* path, const char* id, const char* name, int custom, int deadzone)
{
    tui_pad_binds_save_profile(&kN64PadSpec, path, id, name, custom, deadzone);
}
void tui_n64_pad_binds_rename(const char* path, const char* id, const char* name)
{
    tui_pad_binds_rename(&kN64PadSpec, path, id, name);
}
void tui_n64_pad_binds_delete(const char* path, const char* id) { tui_pad_binds_delete(&kN64PadSpec, path, id); }

// ---------------- Shared keybinds ----------------
namespace {
const char* const s_buttons[16] = {"a",    "b",  "x",    "y",     "l",  "r",  "start", "select",
                                   "up",   "down", "left", "right", "l2", "r2", "l3",    "r3"};
// Runs parallel to s_buttons. The two zeros at the end leave l3 and r3 unbound, and they are
// written to the file as "None".
const int s_default_binds[16] = {27, 29, 22, 4, 6, 25, 40, 229, 82, 81, 80, 79, 20, 8, 0, 0};
struct SharedBinds {
    int keys[2][16];
    // Fills both players at program start, so the getters return usable keys even before
    // tolvikui_keybinds_init has run.
    SharedBinds()
    {
        for (auto& p : keys) std::memcpy(p, s_default_binds, sizeof p);
    }
};
SharedBinds s_shared;
std::string s_ini_path = "keybinds.ini";

// Players count from 1 here, unlike in the N64 and NES stores. Only 2 selects the second row;
// other values, 0 included, fall back to the first player.
int player_index(int player) { return player == 2 ? 1 : 0; }

bool shared_write()
{
    std::string text =
        "# Controller Keybinds\n# Edit values to customize. Restart the game to apply.\n"
        "# Use SDL key names. Common: A B C ... Z, 0-9, F1-F12, Up Down Left Right,\n"
        "# Return, Tab, Space, Left Shift, Right Shift, Left Ctrl, Right Ctrl,\n"
        "# Backspace, Escape, Backslash. Use \"None\" to leave a button unbound.\n#\n"
        "# l2/r2/l3/r3 are only used by systems with a deeper button set than\n"
        "# SNES (e.g. PSX L2/R2 shoulders, L3/R3 stick clicks); harmless if unused.\n#\n"
        "# Both players default to the same keys. Only a player whose Input\n"
        "# source is Keyboard reads them, so this is not a conflict unless you\n"
        "# put BOTH players on the keyboard -- rebind one if you do.\n\n";
    char line[96];
    for (int p = 0; p < 2; ++p) {
        text += p ? "[player2]\n" : "[player1]\n";
        for (int b = 0; b < 16; ++b) {
            // The name is padded to seven columns only to line up the equals signs; the loader
            // trims the padding away.
            std::snprintf(line, sizeof line, "%-7s = %s\n", s_buttons[b], key_name(s_shared.keys[p][b]).c_str());
            text += line;
        }
        text += "\n";
    }
    if (!write_text(s_ini_path.c_str(), text)) return false;
    std::printf("[Keybinds] Wrote %s\n", s_ini_path.c_str());
    return true;
}
}  // namespace

// Takes the folder from the path and ignores its file name: "/games/a/rom.cfg" leads to
// "/games/a/keybinds.ini". The table is not reset first, so buttons the file does not name keep
// the keys they had, normally the defaults.
void tolvikui_keybinds_init(const char* path)
{
    s_ini_path = "keybinds.ini";
    if (path && *path) {
        const std::string p = path;
        const size_t sep = p.find_last_of("/\\");
        // Without a separator, or with a folder part longer than 498 characters, the file in the
        // working directory is used.
        if (sep != std::string::npos && sep <= 497) s_ini_path = p.substr(0, sep + 1) + "keybinds.ini";
    }
    std::vector<std::string> lines;
    if (!read_lines(s_ini_path.c_str(), &lines, 255)) {
        // With no readable file, the current table is written out so that the player has a
        // complete file to edit.
        shared_write();
        return;
    }
    int section = -1;
    for (const std::string& raw : lines) {
        const std::string line = trim(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            const std::string name = line.substr(1, line.find(']') == std::string::npos ? std::string::npos : line.find(']') - 1);
            // An unknown section sets -1, which makes the loader skip its keys until the next
            // known header.
            section = name == "player1" ? 0 : name == "player2" ? 1 : -1;
            continue;
        }
        const size_t eq = line.find('=');
        if (section < 0 || eq == std::string::npos) continue;
        const std::string key = lower(trim(line.substr(0, eq))), value = trim(line.substr(eq + 1));
        // A value that names no known key stores 0, so a misspelt name unbinds the button instead
        // of keeping its default.
        for (int b = 0; b < 16; ++b)
            if (key == s_buttons[b]) s_shared.keys[section][b] = key_from_name(value);
    }
    std::printf("[Keybinds] Loaded %s\n", s_ini_path.c_str());
}

// Returns the live table, not a copy: row 0 is player 1, the columns follow s_buttons, and later
// changes show through the pointer.
const int (*tolvikui_keybinds_get())[16] { return s_shared.keys; }
int tolvikui_keybinds_button_count() { return 16; }
const char* tolvikui_keybinds_button_name(int b) { return b >= 0 && b < 16 ? s_buttons[b] : "?"; }
int tolvikui_keybinds_get_button(int player, int b) { return b >= 0 && b < 16 ? s_shared.keys[player_index(player)][b] : 0; }
// Changes memory only; nothing reaches the file until tolvikui_keybinds_save is called. Resetting
// a player works the same way.
void tolvikui_keybinds_set_button(int player, int b, int key)
{
    if (b >= 0 && b < 16) s_shared.keys[player_index(player)][b] = key;
}
void tolvikui_keybinds_reset_player(int player)
{
    std::memcpy(s_shared.keys[player_index(player)], s_default_binds, sizeof s_default_binds);
}
void tolvikui_keybinds_save() { shared_write(); }

// Turns a keyboard state array into a 12-bit pad mask. The array must have 512 entries, since
// codes below 512 are looked up. With the defaults, holding scancode 40 presses start, which is
// bit 8, so the result is 0x100. The buttons l2, r2, l3 and r3 have no bit.
uint32_t tolvikui_keybinds_read_player(const uint8_t* keys, int player)
{
    if (!keys) return 0;
    // Mask bit -> button: r, l, x, a, right, left, down, up, start, select, y, b.
    static const int kBitButton[12] = {5, 4, 2, 0, 11, 10, 9, 8, 6, 7, 3, 1};
    uint32_t mask = 0;
    for (int bit = 0; bit < 12; ++bit) {
        const int key = s_shared.keys[player_index(player)][kBitButton[bit]];
        if (key > 0 && key < 512 && keys[key]) mask |= 1u << bit;
    }
    return mask;
}

// ---------------- NES ----------------
namespace {
// Gives the input index for s_nes_binds and both default tables; the names are also the keys in
// the file.
const char* const kNesKbKeyName[8] = {"up", "down", "left", "right", "a", "b", "start", "select"};
const char* const kNesCameraKeyName[12] = {"look_up",  "look_down", "look_left",      "look_right",    "roll_left", "roll_right",
                                           "zoom_in",  "zoom_out",  "sprite_smaller", "sprite_larger", "reset",     "toggle"};
const int kNesDefaultsP1[8] = {82, 81, 80, 79, 29, 27, 40, 49};
const int kNesDefaultsP2[8] = {26, 22, 4, 7, 14, 15, 49, 229};
const int kNesCameraDefaults[12] = {96, 90, 92, 94, 95, 97, 87, 86, 89, 91, 93, 98};
int s_nes_binds[4][8];
int s_nes_camera_binds[12];
// Marks the camera keys that the file named while it was read, so that init can add the others to
// it.
bool s_nes_camera_seen[12];
int s_nes_zapper_mouse = 1, s_nes_zapper_crosshair = 1;
bool s_nes_binds_init = false;

// Only the first two players have default keys; players 3 and 4 start unbound.
void nes_player_defaults(int p)
{
    for (int i = 0; i < 8; ++i) s_nes_binds[p][i] = p == 0 ? kNesDefaultsP1[i] : p == 1 ? kNesDefaultsP2[i] : 0;
}

void nes_ensure(const char* path)
{
    if (!s_nes_binds_init) tui_nes_binds_init(path);
}

void nes_write_key(const char* path, const char* section, const char* key, int code)
{
    launcher_ini_kv_write(path, section, key, key_name(code).c_str());
}

// Writes a complete starter file from the tables, which init has just set to their defaults. It is
// used only when no file could be read; later changes go through nes_write_key one key at a time.
void nes_write_new(const char* path)
{
    std::string t = "# NES Controller Keybinds\n# Edit key names to customize. Use SDL key names.\n"
                    "# Common keys: Z, X, Tab, Return, Up, Down, Left, Right\n"
                    "# A, B, C, ..., W, S, D, K, L, Space, Left Shift, Right Shift\n\n";
    // Changes only the order of the lines in the file; each entry is still an index into
    // kNesKbKeyName, so 4 writes a first.
    static const int kOrder[8] = {4, 5, 7, 6, 0, 1, 2, 3};  // a, b, select, start, up, down, left, right
    for (int p = 0; p < 2; ++p) {
        t += "[player" + std::to_string(p + 1) + "]\n";
        for (int i : kOrder) t += std::string(kNesKbKeyName[i]) + " = " + key_name(s_nes_binds[p][i]) + "\n";
        t += "\n";
    }
    t += "[zapper]\n# Mouse as the Zapper light gun (default on for Zapper games):\n"
         "# left click = trigger, mouse position = aim.  Set false to disable.\n";
    t += std::string("mouse = ") + (s_nes_zapper_mouse ? "true" : "false") + "\n";
    t += "# Show a crosshair at the aim point (and hide the OS cursor).\n";
    t += std::string("crosshair = ") + (s_nes_zapper_crosshair ? "true" : "false") + "\n\n";
    t += "[camera]\n# Optional Rivuv/3D camera keys. Gamepad look defaults to the right stick.\n";
    for (int i = 0; i < 12; ++i) t += std::string(kNesCameraKeyName[i]) + " = " + key_name(s_nes_camera_binds[i]) + "\n";
    t += "\n# Gamepad bindings (SDL game-controller button names).\n"
         "# Values may list multiple buttons separated by commas, e.g. \"a, b\".\n"
         "# Valid names: a b x y back start guide leftshoulder rightshoulder\n"
         "#   leftstick rightstick dpup dpdown dpleft dpright (use \"none\" to unbind).\n"
         "# deadzone: left-stick threshold 0-32767.  analog: stick also moves the d-pad.\n"
         "# Names are positional (a=bottom, b=right, x=left, y=top on an Xbox pad).\n\n";
    // These gamepad sections are fixed text with no table behind them here. Init skips them when
    // it reads the file, because their names match none of its sections.
    for (int p = 1; p <= 2; ++p)
        t += "[gamepad" + std::to_string(p) +
             "]\na = a,b\nb = x,y\nselect = back\nstart = start\nup = dpup\ndown = dpdown\nleft = dpleft\nright = "
             "dpright\ndeadzone = 16000\nanalog = true\n\n";
    write_text(path, t);
}
}  // namespace

int nes_kb_name_to_scancode(const char* name) { return key_from_name(name ? name : ""); }

void tui_nes_binds_init(const char* path)
{
    // Defaults go in before the file is read, so whatever it leaves out has a defined value.
    // Calling init again therefore drops the state in memory and reads the file afresh.
    for (int p = 0; p < 4; ++p) nes_player_defaults(p);
    std::memcpy(s_nes_camera_binds, kNesCameraDefaults, sizeof s_nes_camera_binds);
    std::fill(std::begin(s_nes_camera_seen), std::end(s_nes_camera_seen), false);
    s_nes_zapper_mouse = s_nes_zapper_crosshair = 1;
    // Set before the early return, so a missing file or null path counts as loaded and nes_ensure
    // does not try again on each call.
    s_nes_binds_init = true;
    std::vector<std::string> lines;
    if (!path || !read_lines(path, &lines, 255)) {
        if (path && *path) nes_write_new(path);
        return;
    }
    enum { None, Player, Zapper, Camera } section = None;
    int player = 0;
    for (const std::string& raw : lines) {
        const std::string line = trim(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            const size_t close = line.find(']');
            const std::string name = line.substr(1, close == std::string::npos ? std::string::npos : close - 1);
            section = None;
            // Accepts player1 to player4 exactly; the last digit becomes a row from 0, so
            // "player3" fills row 2.
            if (name.size() == 7 && name.compare(0, 6, "player") == 0 && name[6] >= '1' && name[6] <= '4') {
                section = Player;
                player = name[6] - '1';
            } else if (name == "zapper") {
                section = Zapper;
            } else if (name == "camera") {
                section = Camera;
            }
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos || section == None) continue;
        const std::string key = lower(trim(line.substr(0, eq))), value = trim(line.substr(eq + 1));
        if (section == Player) {
            for (int i = 0; i < 8; ++i)
                if (key == kNesKbKeyName[i]) s_nes_binds[player][i] = key_from_name(value);
        } else if (section == Camera) {
            for (int i = 0; i < 12; ++i)
                if (key == kNesCameraKeyName[i]) {
                    s_nes_camera_binds[i] = key_from_name(value);
                    s_nes_camera_seen[i] = true;
                }
        } else {
            // Only "true", "1" and "yes" switch the option on, in any case; any other text, such
            // as "on", switches it off.
            const std::string v = lower(value.substr(0, 15));
            const int on = v == "true" || v == "1" || v == "yes";
            if (key == "mouse") s_nes_zapper_mouse = on;
            if (key == "crosshair") s_nes_zapper_crosshair = on;
        }
    }
    // Adds camera keys that the file lacks, with their default names, so the player can find and
    // edit them. A key present as "None" counts as seen and stays unbound.
    for (int i = 0; i < 12; ++i)
        if (!s_nes_camera_seen[i]) nes_write_key(path, "camera", kNesCameraKeyName[i], s_nes_camera_binds[i]);
}

int tui_nes_binds_get(const char* path, int player, int input)
{
    // The first getter call can do more than read: it runs init, which creates or completes the
    // file.
    nes_ensure(path);
    return player >= 0 && player < 4 && input >= 0 && input < 8 ? s_nes_binds[player][input] : 0;
}

void tui_nes_binds_set(const char* path, int player, int input, int key)
{
    nes_ensure(path);
    if (player < 0 || player > 3 || input < 0 || input > 7) return;
    s_nes_binds[player][input] = key;
    // Players count from 0 in the table but from 1 in the file, so row 0 is written to "player1".
    // A key of 0 is written as "None".
    nes_write_key(path, ("player" + std::to_string(player + 1)).c_str(), kNesKbKeyName[input], key);
}

void tui_nes_binds_reset(const char* path, int player)
{
    nes_ensure(path);
    if (player < 0 || player > 3) return;
    // Memory is reset first because the loop then writes the keys from the table. For players 3
    // and 4 this means eight "None" entries.
    nes_player_defaults(player);
    for (int i = 0; i < 8; ++i)
        nes_write_key(path, ("player" + std::to_string(player + 1)).c_str(), kNesKbKeyName[i], s_nes_binds[player][i]);
}

void tui_nes_zapper_get(const char* path, int* mouse, int* crosshair)
{
    nes_ensure(path);
    if (mouse) *mouse = s_nes_zapper_mouse;
    if (crosshair) *crosshair = s_nes_zapper_crosshair;
}

void tui_nes_zapper_set(const char* path, int mouse, int crosshair)
{
    s_nes_zapper_mouse = mouse != 0;
    s_nes_zapper_crosshair = crosshair != 0;
    launcher_ini_kv_write(path, "zapper", "mouse", s_nes_zapper_mouse ? "true" : "false");
    launcher_ini_kv_write(path, "zapper", "crosshair", s_nes_zapper_crosshair ? "true" : "false");
}

int tui_nes_camera_bind_get(const char* path, int index)
{
    nes_ensure(path);
    return index >= 0 && index < 12 ? s_nes_camera_binds[index] : 0;
}

void tui_nes_camera_bind_set(const char* path, int index, int key)
{
    nes_ensure(path);
    // The range check protects both the table and kNesCameraKeyName, which is indexed for the
    // write below.
    if (index < 0 || index >= 12) return;
    s_nes_camera_binds[index] = key;
    nes_write_key(path, "camera", kNesCameraKeyName[index], key);
}

void tui_nes_camera_bind_reset(const char* path)
{
    nes_ensure(path);
    std::memcpy(s_nes_camera_binds, kNesCameraDefaults, sizeof s_nes_camera_binds);
    for (int i = 0; i < 12; ++i) nes_write_key(path, "camera", kNesCameraKeyName[i], s_nes_camera_binds[i]);
}
