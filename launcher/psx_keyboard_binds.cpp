// The launcher's copy of the PlayStation keyboard bindings: a primary and an
// alternate key for each of the 24 inputs of eight keyboard players, mirrored
// in "keybinds.ini". The runtime reads the same file; sections other than the
// player sections (its [guncon] among them) are carried over unchanged.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "launcher/bindings.h"
#include "platform/atomic_write.h"
#include "platform/ini_sections.h"
#include "platform/platform_input.h"
#include "runtime/devices/input/input.h"
#include "runtime/devices/input/keybinds.h"

namespace {

constexpr int P = TUI_PSX_KB_PLAYERS, N = TUI_PSX_KB_INPUTS;

// The position in this table is the input index used throughout: it selects the column in the bind
// tables and in kPsxDefaults, and counted() tests it by number, so a new order must be carried
// into all of them.
const char* const kPsxKbKeyName[N] = {"up",     "down",    "left",  "right",  "triangle", "circle",
                                      "cross",  "square",  "l1",    "l2",     "r1",       "r2",
                                      "l3",     "r3",      "start", "select", "ls_up",    "ls_down",
                                      "ls_left", "ls_right", "rs_up", "rs_down", "rs_left", "rs_right"};
// The d-pad and the left stick share the same four codes, and the right stick starts unbound,
// since 0 means no key.
constexpr uint32_t kPsxDefaults[N] = {82, 81, 80, 79, 4, 22, 27, 29, 20, 8, 26, 21,
                                      23, 28, 40, 229, 82, 81, 80, 79, 0, 0, 0, 0};

uint32_t s_psx_binds[P][N];
uint32_t s_psx_binds_alt[P][N];
// Bit p is set when the last load met a section for player p, counting from 0. Each load starts it
// afresh, so it is read right after the load.
uint32_t s_psx_kb_seen_players = 0;
bool s_psx_binds_init = false;

void defaults()
{
    for (int p = 0; p < P; ++p) {
        std::copy(std::begin(kPsxDefaults), std::end(kPsxDefaults), s_psx_binds[p]);
        std::fill(std::begin(s_psx_binds_alt[p]), std::end(s_psx_binds_alt[p]), 0u);
    }
}

std::string lower(std::string s)
{
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Counted inputs: the face buttons, L1, R1 and the stick directions.
bool counted(int input) { return (input >= 4 && input <= 8) || input == 10 || input >= 16; }

// Loads on first use only: a later call with another path does not reread, although the setters
// write to the path they are given.
void ensure(const char* path)
{
    if (!s_psx_binds_init) tui_psx_binds_init(path);
}

bool valid(int player, int input) { return player >= 0 && player < P && input >= 0 && input < N; }

}  // namespace

// The game's own reader decides what a key name means, so both sides agree.
uint32_t psx_kb_name_to_scancode(const char* name) { return input::keybind_code_from_name(name); }

const char* psx_kb_scancode_to_name(uint32_t code, char* buffer, size_t size)
{
    // Codes 513 to 517 become Mouse1 to Mouse5, so 514 gives "Mouse2"; a code without a name comes
    // out as "None".
    if (code >= 513 && code <= 517) {
        std::snprintf(buffer, size, "Mouse%u", code - 512);
        return buffer;
    }
    const char* n = code ? platform::scancode_name(int(code)) : nullptr;
    copy_str(buffer, size, n && *n ? n : "None");
    return buffer;
}

// Lays the file over the tables: an input it does not name keeps its current value, so callers run
// defaults() first. Returns the number of counted binding lines over all players, which can be 0
// although bindings were taken, as with a file that sets only start and select.
int psx_kb_load_ini(const char* path)
{
    s_psx_kb_seen_players = 0;
    std::string text;
    if (!path || psx::ini_read(path, text) != psx::IniSource::Read) return 0;
    int count = 0, player = -1;
    for (std::string line : psx::ini_lines(text)) {
        if (line.size() > 255) line.resize(255);
        line = trim_copy(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (std::string name; psx::ini_section_name(line, &name)) {
            // Cleared at each heading, so lines below [guncon] or [player9] are not taken for the
            // previous player. [player3] gives player 2 and sets the mask bit of value 4.
            player = -1;
            if (name.rfind("player", 0) == 0 && name.size() > 6 && std::isdigit(static_cast<unsigned char>(name[6]))) {
                const int n = std::atoi(name.c_str() + 6);
                if (n >= 1 && n <= P) {
                    player = n - 1;
                    s_psx_kb_seen_players |= 1u << player;
                }
            }
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos || player < 0) continue;
        const std::string key = lower(trim_copy(line.substr(0, eq)));
        const std::string value = trim_copy(line.substr(eq + 1));
        const size_t comma = value.find(',');
        const std::string primary = trim_copy(value.substr(0, comma));
        const std::string alt = comma == std::string::npos ? std::string() : trim_copy(value.substr(comma + 1));
        for (int i = 0; i < N; ++i) {
            if (key != kPsxKbKeyName[i]) continue;
            s_psx_binds[player][i] = psx_kb_name_to_scancode(primary.c_str());
            // A line without a comma clears the alternate instead of leaving the old one.
            s_psx_binds_alt[player][i] = comma == std::string::npos ? 0 : psx_kb_name_to_scancode(alt.c_str());
            if (counted(i)) ++count;
        }
    }
    return count;
}

// Rewrites the player sections from the tables, so these must be loaded before it runs; the public
// functions see to that through ensure().
bool psx_kb_write_ini(const char* path)
{
    if (!path || !*path) return false;
    std::string old;
    const psx::IniSource source = psx::ini_read(path, old);
    // Unreadable but present: rewriting would lose the sections other components own.
    if (source == psx::IniSource::Unreadable) return false;
    // The [playerN] sections are this store's; the preamble is rewritten below.
    const std::string kept = psx::ini_other_sections(old, false, [](const std::string& name) {
        return name.rfind("player", 0) == 0;
    });
    std::string out =
        "# Lumivane Keyboard Keybinds (keyboard -> DualShock).\n"
        "# Written by tolvik-ui's launcher (psx_keybinds-compatible format);\n"
        "# also read/regenerated by the game's own runtime. Edit values and\n"
        "# restart, or rebind live in the launcher's Controls page.\n"
        "# Use SDL key names, or \"None\" to leave an input unbound.\n"
        "\n";
    char line[256], a[64], b[64];
    for (int p = 0; p < P; ++p) {
        std::snprintf(line, sizeof line, "[player%d]\n", p + 1);
        out += line;
        for (int i = 0; i < N; ++i) {
            // An unbound primary is still written as "None", which holds its place before the
            // comma when only the alternate is set.
            psx_kb_scancode_to_name(s_psx_binds[p][i], a, sizeof a);
            if (s_psx_binds_alt[p][i])
                std::snprintf(line, sizeof line, "%-9s = %s, %s\n", kPsxKbKeyName[i], a,
                              psx_kb_scancode_to_name(s_psx_binds_alt[p][i], b, sizeof b));
            else
                std::snprintf(line, sizeof line, "%-9s = %s\n", kPsxKbKeyName[i], a);
            out += line;
        }
        out += "\n";
    }
    out += kept;
    return psx::atomic_write_file(path, out, nullptr);
}

void tui_psx_binds_init(const char* path)
{
    defaults();
    s_psx_binds_init = true;
    // A file that binds only some inputs is kept as it is: what it names is
    // taken, everything else keeps its default. Only a missing file or one
    // without any player binding is (re)written with the defaults.
    const int lines = psx_kb_load_ini(path);
    // A [playerN] heading alone is enough to keep the file, even with no counted line. A player
    // whose primaries are all 0 after the load gets the default row in memory; the alternates stay
    // as read and the file is not rewritten.
    if (lines > 0 || s_psx_kb_seen_players != 0) {
        for (int p = 0; p < P; ++p)
            if (std::all_of(std::begin(s_psx_binds[p]), std::end(s_psx_binds[p]), [](uint32_t c) { return c == 0; }))
                std::copy(std::begin(kPsxDefaults), std::end(kPsxDefaults), s_psx_binds[p]);
        return;
    }
    defaults();
    // If the file is there but cannot be read, the write declines and the defaults hold in memory
    // only.
    psx_kb_write_ini(path);
}

uint32_t tui_psx_binds_get(const char* path, int player, int input)
{
    ensure(path);
    return valid(player, input) ? s_psx_binds[player][input] : 0;
}

uint32_t tui_psx_binds_get_slot(const char* path, int player, int input, int slot)
{
    ensure(path);
    if (!valid(player, input)) return 0;
    return slot == 1 ? s_psx_binds_alt[player][input] : s_psx_binds[player][input];
}

void tui_psx_binds_set(const char* path, int player, int input, uint32_t key)
{
    if (!valid(player, input)) return;
    ensure(path);
    s_psx_binds[player][input] = key;
    // One input does not hold the same key twice: setting the primary to 4 while the alternate is
    // 4 clears the alternate. Other inputs and players are not checked, as the defaults already
    // share keys.
    if (key != 0 && s_psx_binds_alt[player][input] == key) s_psx_binds_alt[player][input] = 0;
    psx_kb_write_ini(path);
}

void tui_psx_binds_set_slot(const char* path, int player, int input, int slot, uint32_t key)
{
    if (slot != 1) {
        tui_psx_binds_set(path, player, input, key);
        return;
    }
    if (!valid(player, input)) return;
    ensure(path);
    s_psx_binds_alt[player][input] = key;
    // The slot set last wins, so here the primary becomes 0 and the key stays as the alternate.
    if (key != 0 && s_psx_binds[player][input] == key) s_psx_binds[player][input] = 0;
    psx_kb_write_ini(path);
}

void tui_psx_binds_save(const char* path)
{
    ensure(path);
    psx_kb_write_ini(path);
}

void tui_psx_binds_reset(const char* path, int player)
{
    if (player < 0 || player >= P) return;
    ensure(path);
    std::copy(std::begin(kPsxDefaults), std::end(kPsxDefaults), s_psx_binds[player]);
    std::fill(std::begin(s_psx_binds_alt[player]), std::end(s_psx_binds_alt[player]), 0u);
    psx_kb_write_ini(path);
}

// The loader can fill only the shared tables, so they are saved, loaded from the other file over
// the defaults, and put back before one row is replaced. Returns 1 when the player's row was taken
// over, 0 when the bindings stay as they were.
int tui_psx_binds_load_profile(const char* path, int player, const char* other_path)
{
    if (!other_path || !*other_path || player < 0 || player >= P) return 0;
    ensure(path);
    uint32_t saved[P][N], saved_alt[P][N];
    std::memcpy(saved, s_psx_binds, sizeof saved);
    std::memcpy(saved_alt, s_psx_binds_alt, sizeof saved_alt);
    defaults();
    const int lines = psx_kb_load_ini(other_path);
    int source = -1;
    // The player's own section is preferred, then the first player's. With player 2, a file
    // holding only [player1] gives row 0, while one holding only [player2] gives no row and the
    // result is 0.
    if (s_psx_kb_seen_players & (1u << player)) source = player;
    else if (s_psx_kb_seen_players & 1u) source = 0;
    uint32_t row[N] = {}, row_alt[N] = {};
    if (source >= 0) {
        std::memcpy(row, s_psx_binds[source], sizeof row);
        std::memcpy(row_alt, s_psx_binds_alt[source], sizeof row_alt);
    }
    std::memcpy(s_psx_binds, saved, sizeof saved);
    std::memcpy(s_psx_binds_alt, saved_alt, sizeof saved_alt);
    // Comes after the restore, so a refusal leaves the tables intact; a file with no counted line
    // is refused too.
    if (source < 0 || lines == 0) return 0;
    std::memcpy(s_psx_binds[player], row, sizeof row);
    std::memcpy(s_psx_binds_alt[player], row_alt, sizeof row_alt);
    psx_kb_write_ini(path);
    return 1;
}
