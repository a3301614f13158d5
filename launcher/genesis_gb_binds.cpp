// The Genesis store edits the "[input.p%d]" sections of the Genesis runtime's
// "settings.ini"; the Game Boy store edits the flat keyboard.* lines of its
// "runtime_prefs.ini". Both keep every other line of the file.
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

namespace {

// Lines lose their line ends, and whatever exceeds the limit is dropped instead of starting a new
// line. A null path is read as an empty one.
std::vector<std::string> file_lines(const char* path, size_t limit)
{
    std::vector<std::string> lines;
    std::istringstream in = psx::bounded_stream(path ? path : "");
    std::string line;
    while (in && std::getline(in, line)) {
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        if (line.size() > limit) line.resize(limit);
        lines.push_back(line);
    }
    return lines;
}

// Each line gets a plain line feed, so a file with CRLF line ends is rewritten with LF.
bool write_lines(const char* path, const std::vector<std::string>& lines)
{
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    return psx::atomic_write_file(path, text, nullptr);
}

std::string ltrim(const std::string& s)
{
    size_t a = 0;
    while (a < s.size() && (s[a] == ' ' || s[a] == '\t')) ++a;
    return s.substr(a);
}

std::string trim_all(const std::string& s)
{
    // isspace needs an unsigned char value, since a negative char would be undefined behaviour.
    std::string t = ltrim(s);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.pop_back();
    return t;
}

// The line sets `key`: the key, optional blanks, then '='.
bool sets_key(const std::string& line, const std::string& key)
{
    const std::string t = ltrim(line);
    // A matching prefix is not enough: for "key.A", the line "key.A = 4" counts but "key.Alt = 4"
    // does not, because an '=' must follow the blanks.
    if (t.compare(0, key.size(), key) != 0) return false;
    size_t i = key.size();
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t')) ++i;
    return i < t.size() && t[i] == '=';
}

// Parsing stops at the first character that is not a digit, so "1:-" gives 1, which the axis form
// relies on. Text without leading digits gives 0.
long number_or_zero(const std::string& s)
{
    char* end = nullptr;
    const long v = std::strtol(s.c_str(), &end, 10);
    return end == s.c_str() ? 0 : v;
}

// ---------------- Genesis ----------------
const char* const kGenKeyName[12] = {"Up", "Down", "Left", "Right", "A", "B", "C", "Start", "X", "Y", "Z", "Mode"};
// The columns of the three default tables follow kGenKeyName, so Up takes 82 for the first player
// and 12 for the second. Reordering the names means reordering the tables.
const int kGenDefaultKeyP1[12] = {82, 81, 80, 79, 29, 27, 6, 40, 4, 22, 7, 42};
const int kGenDefaultKeyP2[12] = {12, 14, 13, 15, 17, 16, 54, 229, 24, 18, 19, 56};
const int kGenDefaultPad[12] = {11, 12, 13, 14, 1, 0, 2, 6, 3, 9, 10, 4};
// Kind 1 is a button and kind 2 an axis, whose direction is -1 or 1; other kinds are written as
// "none".
struct GenPad {
    int kind, index, direction;
};
int s_key[4][12];
GenPad s_pad[4][12];
bool s_gen_init = false;

void gen_defaults_keys(int p)
{
    // Only the first two players have default keys; the other two start with 0 for each button.
    for (int b = 0; b < 12; ++b) s_key[p][b] = p == 0 ? kGenDefaultKeyP1[b] : p == 1 ? kGenDefaultKeyP2[b] : 0;
}
void gen_defaults_pads()
{
    for (auto& player : s_pad)
        for (int b = 0; b < 12; ++b) player[b] = {1, kGenDefaultPad[b], 0};
}

// Loads the file once. Later calls do not compare the path, so the bindings in memory stay those
// of the first file until tui_genesis_binds_init is called again.
void gen_ensure(const char* path)
{
    if (!s_gen_init) tui_genesis_binds_init(path);
}

// Writes the forms tui_genesis_binds_init reads back, such as "button:11" and "axis:1:-".
std::string pad_field(const GenPad& p)
{
    char buf[32];
    if (p.kind == 1) std::snprintf(buf, sizeof buf, "button:%d", p.index);
    else if (p.kind == 2) std::snprintf(buf, sizeof buf, "axis:%d:%c", p.index, p.direction < 0 ? '-' : '+');
    else std::snprintf(buf, sizeof buf, "none");
    return buf;
}

// Rewrites one player's section from memory: it reads the file, puts the 24 binding lines in place
// and writes everything back. A null or empty path skips saving, so the change lives in memory
// only.
void gen_write_player(const char* path, int player)
{
    if (!path || !*path || player < 0 || player > 3) return;
    std::vector<std::string> lines = file_lines(path, 511);
    std::vector<std::pair<std::string, std::string>> mine;  // key, line
    char buf[96];
    for (int b = 0; b < 12; ++b) {
        std::snprintf(buf, sizeof buf, "key.%s = %d", kGenKeyName[b], s_key[player][b]);
        mine.emplace_back(std::string("key.") + kGenKeyName[b], buf);
    }
    for (int b = 0; b < 12; ++b)
        mine.emplace_back(std::string("pad.") + kGenKeyName[b],
                          std::string("pad.") + kGenKeyName[b] + " = " + pad_field(s_pad[player][b]));
    const std::string header = "[input.p" + std::to_string(player + 1) + "]";
    // begin equal to lines.size() means the section has not been found. The closing bracket is
    // part of the compared text, so "[input.p1]" does not match "[input.p10]".
    size_t begin = lines.size();
    for (size_t i = 0; i < lines.size() && begin == lines.size(); ++i)
        if (ltrim(lines[i]).compare(0, header.size(), header) == 0) begin = i;
    if (begin == lines.size()) {
        // Keeps one blank line between the previous content and the new section.
        if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
        lines.push_back(header);
        for (const auto& m : mine) lines.push_back(m.second);
        write_lines(path, lines);
        return;
    }
    // The section runs to the next line that opens with '[' or to the end of the file.
    size_t end = begin + 1;
    while (end < lines.size() && ltrim(lines[end]).rfind('[', 0) != 0) ++end;
    for (const auto& [key, line] : mine) {
        bool done = false;
        for (size_t i = begin + 1; i < end && !done; ++i)
            if (sets_key(lines[i], key)) {
                lines[i] = line;
                done = true;
            }
        if (done) continue;
        // A missing binding goes after the section's last non-blank line, so the blank lines
        // before the next header stay there. With the header at 4, text at 5 and 6 and a blank at
        // 7, it is inserted at 7.
        size_t at = begin + 1;
        for (size_t i = begin + 1; i < end; ++i)
            if (!trim_all(lines[i]).empty()) at = i + 1;
        lines.insert(lines.begin() + long(at), line);
        // The section has grown by one line; without this step its last line would fall outside
        // the searches for the remaining keys.
        ++end;
    }
    write_lines(path, lines);
}

}  // namespace

int gen_button_by_name(const char* name)
{
    // The name must match in case, and a null name ends the loop at once and gives -1.
    for (int b = 0; name && b < 12; ++b)
        if (std::strcmp(name, kGenKeyName[b]) == 0) return b;
    return -1;
}

// Starts from the defaults, so bindings the file does not name keep them and earlier changes in
// memory are dropped. A missing file leaves pure defaults and still counts as loaded.
void tui_genesis_binds_init(const char* path)
{
    for (int p = 0; p < 4; ++p) gen_defaults_keys(p);
    gen_defaults_pads();
    // -1 means the current lines belong to no player and are skipped.
    int player = -1;
    for (const std::string& raw : file_lines(path, 511)) {
        const std::string line = trim_all(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            const size_t close = line.find(']');
            if (close == std::string::npos) continue;
            const std::string name = line.substr(1, close - 1);
            player = -1;
            // Only "input.p1" to "input.p4" select a player, so the lines below "[input.p5]" or a
            // foreign section are ignored.
            if (name.size() == 8 && name.compare(0, 7, "input.p") == 0 && name[7] >= '1' && name[7] <= '4')
                player = name[7] - '1';
            continue;
        }
        const size_t eq = line.find('=');
        if (player < 0 || eq == std::string::npos) continue;
        const std::string key = trim_all(line.substr(0, eq)), value = trim_all(line.substr(eq + 1));
        // Four characters of prefix and at least one of name, which also keeps substr(4) within
        // the string.
        if (key.size() < 5) continue;
        const int b = gen_button_by_name(key.substr(4).c_str());
        if (b < 0) continue;
        if (key.compare(0, 4, "key.") == 0) {
            s_key[player][b] = int(number_or_zero(value));
        } else if (key.compare(0, 4, "pad.") == 0) {
            // "axis:1:-" gives index 1, and the character after the last colon gives direction -1;
            // without a '-' there the direction is 1. Values of neither form unbind the button.
            if (value.rfind("button:", 0) == 0) s_pad[player][b] = {1, int(number_or_zero(value.substr(7))), 0};
            else if (value.rfind("axis:", 0) == 0)
                s_pad[player][b] = {2, int(number_or_zero(value.substr(5))),
                                    value[value.rfind(':') + 1] == '-' ? -1 : 1};
            else s_pad[player][b] = {0, 0, 0};
        }
    }
    s_gen_init = true;
}

int tui_genesis_binds_get_key(const char* path, int player, int button)
{
    gen_ensure(path);
    return player >= 0 && player < 4 && button >= 0 && button < 12 ? s_key[player][button] : 0;
}

// Each output pointer may be null, and a player or button out of range yields zeros.
void tui_genesis_binds_get_pad(const char* path, int player, int button, int* kind, int* index, int* direction)
{
    gen_ensure(path);
    GenPad p{0, 0, 0};
    if (player >= 0 && player < 4 && button >= 0 && button < 12) p = s_pad[player][button];
    if (kind) *kind = p.kind;
    if (index) *index = p.index;
    if (direction) *direction = p.direction;
}

void tui_genesis_binds_set_key(const char* path, int player, int button, int key)
{
    // Loading has to come before the change, because a first load afterwards would overwrite it.
    gen_ensure(path);
    if (player < 0 || player > 3 || button < 0 || button > 11) return;
    s_key[player][button] = key;
    gen_write_player(path, player);
}

void tui_genesis_binds_set_pad(const char* path, int player, int button, int kind, int index, int direction)
{
    gen_ensure(path);
    if (player < 0 || player > 3 || button < 0 || button > 11) return;
    // The direction is reduced to -1 or 1 for an axis and to 0 for the rest, so a later read
    // returns one of these whatever the caller passed.
    s_pad[player][button] = {kind, index, kind == 2 ? (direction < 0 ? -1 : 1) : 0};
    gen_write_player(path, player);
}

void tui_genesis_binds_reset(const char* path, int player)
{
    gen_ensure(path);
    if (player < 0 || player > 3) return;
    for (int p = 0; p < 4; ++p) gen_defaults_keys(p);
    gen_defaults_pads();
    gen_write_player(path, player);
}

// ---------------- Game Boy ----------------
namespace {
const char* const kGbActionName[8] = {"up", "down", "left", "right", "a", "b", "start", "select"};
// Each action has two slots, and 0 marks an empty one, as in the second slot of start. No other
// value occurs twice, so the defaults already give each key a single slot.
const int kGbDefaults[8][2] = {{82, 26}, {81, 22}, {80, 4}, {79, 7}, {29, 13}, {27, 14}, {40, 0}, {42, 229}};
int s_gb_binds[8][2];
bool s_gb_init = false;

// Action 4 with slot 1 gives "keyboard.a.1".
std::string gb_key(int action, int slot) { return "keyboard." + std::string(kGbActionName[action]) + "." + std::to_string(slot); }

// Empties the other slots that hold the key. Key 0 is left out because many slots may be empty at
// once.
void gb_take_key(int key, int action, int slot)
{
    if (key == 0) return;
    for (int a = 0; a < 8; ++a)
        for (int s = 0; s < 2; ++s)
            if ((a != action || s != slot) && s_gb_binds[a][s] == key) s_gb_binds[a][s] = 0;
}

// Puts all 16 bindings into the file, replacing lines that are there and appending the others. The
// text is split by hand here, so long lines are not cut as file_lines would cut them.
void gb_write_prefs(const char* path)
{
    if (!path || !*path) return;
    std::vector<std::string> lines;
    {
        std::istringstream in = psx::bounded_stream(path);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t pos = 0;
        while (pos < all.size()) {
            size_t nl = all.find('\n', pos);
            std::string l = all.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
            if (!l.empty() && l.back() == '\r') l.pop_back();
            lines.push_back(l);
            // A last line without a line feed is kept, while a file that ends in one does not gain
            // an empty line.
            if (nl == std::string::npos) break;
            pos = nl + 1;
        }
    }
    for (int a = 0; a < 8; ++a)
        for (int s = 0; s < 2; ++s) {
            const std::string key = gb_key(a, s);
            // A bound slot reads like "keyboard.up.0=key:82", an empty one like
            // "keyboard.up.1=none".
            const std::string line = s_gb_binds[a][s] ? key + "=key:" + std::to_string(s_gb_binds[a][s]) : key + "=none";
            bool done = false;
            for (std::string& l : lines)
                if (!done && sets_key(l, key)) {
                    l = line;
                    done = true;
                }
            if (!done) lines.push_back(line);
        }
    write_lines(path, lines);
}

// As with the Genesis store, the file is loaded once and a different path later does not reload
// it.
void gb_ensure(const char* path)
{
    if (!s_gb_init) tui_gb_binds_init(path);
}
}  // namespace

// Works in three steps: the defaults, the file's values over them, then the removal of keys held
// twice. The last step is needed because a key set in the file may still be another action's
// default.
void tui_gb_binds_init(const char* path)
{
    std::memcpy(s_gb_binds, kGbDefaults, sizeof s_gb_binds);
    if (path && *path) {
        for (const std::string& raw : file_lines(path, 255)) {
            const std::string line = ltrim(raw);
            if (line.empty() || line[0] == '#' || line[0] == ';') continue;
            const size_t eq = line.find('=');
            if (eq == std::string::npos) continue;
            std::string key = line.substr(0, eq);
            while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
            const std::string value = trim_all(line.substr(eq + 1));
            for (int a = 0; a < 8; ++a)
                for (int s = 0; s < 2; ++s) {
                    if (key != gb_key(a, s)) continue;
                    // A value that is neither "none" nor "key:" leaves the slot as it was.
                    if (value == "none") s_gb_binds[a][s] = 0;
                    else if (value.rfind("key:", 0) == 0) s_gb_binds[a][s] = int(number_or_zero(value.substr(4)));
                }
        }
    }
    // Each key belongs to one slot: one that is not its default wins, then the earlier one.
    for (int s = 0; s < 2; ++s)
        for (int a = 0; a < 8; ++a) {
            const int k = s_gb_binds[a][s];
            if (k == 0) continue;
            // If the file gives 82 to a.0, up.0 still holds its default 82. The scan meets up.0
            // first, then a.0 replaces it as the owner because 82 is not its default, and up.0 is
            // emptied.
            int owner_a = -1, owner_s = -1;
            bool owner_custom = false;
            // Slot 0 of all actions is scanned before slot 1, so that is what earlier means here.
            for (int os = 0; os < 2; ++os)
                for (int oa = 0; oa < 8; ++oa) {
                    if (s_gb_binds[oa][os] != k) continue;
                    const bool custom = kGbDefaults[oa][os] != k;
                    if (owner_a < 0 || (custom && !owner_custom)) {
                        owner_a = oa;
                        owner_s = os;
                        owner_custom = custom;
                    }
                }
            // The slot being examined holds the key itself, so an owner has been found by now.
            gb_take_key(k, owner_a, owner_s);
        }
    s_gb_init = true;
}

// An action or slot out of range gives 0, the same as an empty slot.
int tui_gb_binds_get_slot(const char* path, int action, int slot)
{
    gb_ensure(path);
    return action >= 0 && action < 8 && slot >= 0 && slot < 2 ? s_gb_binds[action][slot] : 0;
}
int tui_gb_binds_get(const char* path, int action) { return tui_gb_binds_get_slot(path, action, 0); }

void tui_gb_binds_set_slot(const char* path, int action, int slot, int key)
{
    gb_ensure(path);
    // Key 0 is allowed and empties the slot.
    if (slot < 0 || slot > 1 || action < 0 || action > 7 || key < 0 || key >= 512) return;
    // Keeps the rule of one slot per key that loading sets up: giving 29 to b.0 empties a.0 if it
    // held 29.
    gb_take_key(key, action, slot);
    s_gb_binds[action][slot] = key;
    gb_write_prefs(path);
}
void tui_gb_binds_set(const char* path, int action, int key) { tui_gb_binds_set_slot(path, action, 0, key); }

void tui_gb_binds_reset(const char* path)
{
    // Marks the store as loaded, so a later read does not load the file over the defaults set
    // here.
    gb_ensure(path);
    std::memcpy(s_gb_binds, kGbDefaults, sizeof s_gb_binds);
    gb_write_prefs(path);
}
