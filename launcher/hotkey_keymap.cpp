// The hotkey lists of the [KeyMap] section of "config.ini", and the INI editor
// every launcher store uses to change one key while keeping the rest of a file.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/bindings.h"
#include "platform/atomic_write.h"
#include "platform/ini_sections.h"
#include "platform/platform_input.h"
#include "runtime/devices/input/input.h"

namespace {


// One rebindable action: the label shown to the player, the key in the [KeyMap] section, and its
// default chords as a comma-separated list. An empty default means the action starts without a
// chord.
struct HotkeyRow {
    const char* name;
    const char* key;
    const char* def;
    const char* psx_def;  // null: the default column
};

// The row position is the action's index throughout: in hotkey_texts, in the index arguments and
// as the bit number in the reset mask. Moving a row therefore changes what those indexes refer to,
// whereas the key column is what ties a row to saved settings.
constexpr HotkeyRow kHotkeys[LAUNCHER_HOTKEY_COUNT] = {
    {"Fullscreen", "Fullscreen", "Alt+Return", "F11,Alt+Return,Ctrl+F"},
    {"Reset", "Reset", "Ctrl+R", nullptr},
    {"Pause", "Pause", "Shift+P", nullptr},
    {"Pause (dimmed)", "PauseDimmed", "P", nullptr},
    {"Fast-forward", "Turbo", "Tab", nullptr},
    {"Window bigger", "WindowBigger", "", nullptr},
    {"Window smaller", "WindowSmaller", "", nullptr},
    {"Volume up", "VolumeUp", "Keypad +", nullptr},
    {"Volume down", "VolumeDown", "Keypad -", nullptr},
    {"FPS readout", "DisplayPerf", "F", nullptr},
    {"Toggle renderer", "ToggleRenderer", "R", nullptr},
    {"Solar level up", "SolarBrighter", "", nullptr},
    {"Solar level down", "SolarDimmer", "", nullptr},
    {"Resume live solar", "SolarLive", "", nullptr},
    {"Rewind", "Rewind", "F8", nullptr},
    {"Save states menu", "SaveStateMenu", "F7", nullptr},
    {"Open launcher", "OpenLauncher", "Ctrl+L", "Ctrl+L,F10"},
    {"Fast-forward toggle", "TurboToggle", "F9", nullptr},
    {"Quick save", "QuickSave", "F5", nullptr},
    {"Quick load", "QuickLoad", "Shift+F5", nullptr},
    {"Toggle scanlines", "Scanlines", "F6", nullptr},
    {"Record replay", "ReplayRecord", "F12", nullptr},
    {"Analog button", "AnalogMode", "F3", nullptr},
    {"Runtime menu", "RuntimeMenu", "F1", nullptr},
    {"Swap controller ports", "SwapControllerPorts", "Ctrl+F6", nullptr},
    {"Capture mouse", "MouseCapture", "Ctrl+F10", nullptr},
    {"Diagnostic capture mark", "CaptureMark", "Ctrl+M", nullptr},
};

bool blank(char c) { return c == ' ' || c == '\t'; }

bool ieq(const std::string& a, const char* b)
{
    const size_t n = std::strlen(b);
    if (a.size() != n) return false;
    // The casts matter because tolower is undefined for negative values, which a plain char can
    // hold for non-ASCII bytes.
    for (size_t i = 0; i < n; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// Whether a body line sets the key: optional blanks, the key, optional blanks, '='.
bool line_sets_key(const std::string& line, const char* key, bool commented)
{
    size_t i = 0;
    while (i < line.size() && blank(line[i])) ++i;
    // With commented set, only a line that starts with '#' can match; without it, such a line
    // never does. This lets the caller look for live settings and disabled ones separately.
    if (commented) {
        if (i >= line.size() || line[i] != '#') return false;
        ++i;
        while (i < line.size() && blank(line[i])) ++i;
    } else if (i < line.size() && line[i] == '#') {
        return false;
    }
    const size_t n = std::strlen(key);
    if (line.size() - i < n || !ieq(line.substr(i, n), key)) return false;
    i += n;
    while (i < line.size() && blank(line[i])) ++i;
    // Requiring '=' next keeps a key from matching a longer one that begins the same way: "Turbo"
    // fits the first five letters of "TurboToggle = F9", but the next character is 'T'.
    return i < line.size() && line[i] == '=';
}

bool line_blank(const std::string& s)
{
    for (char c : s)
        if (!blank(c)) return false;
    return true;
}

const char* config_path() { return launcher_binds_config_path(); }

bool is_psx(const LauncherModel* m) { return m && m->profile && m->profile->is_psx(); }

// An empty list is shown as "(unbound)", a text that launcher_binds_hotkey_slots skips when it
// reads the list back.
void set_text(LauncherModel* m, int i, const std::string& list)
{
    copy_str(m->hotkey_texts[i], sizeof m->hotkey_texts[i], list.empty() ? "(unbound)" : list.c_str());
}

// Parses a chord into a key code and modifier groups; false for an unknown key.
bool parse_chord(const char* text, int32_t* key, int* mods)
{
    std::string s = text ? text : "";
    size_t i = 0;
    while (i < s.size() && blank(s[i])) ++i;
    s = s.substr(i);
    *mods = 0;
    // Strips prefixes until a whole pass finds none, so modifiers may come in any order and letter
    // case. "Ctrl+Shift+F5" loses both prefixes, gives mods 0x00C3 and leaves "F5" for the key
    // lookup.
    for (bool again = true; again;) {
        again = false;
        static const struct {
            const char* prefix;
            int mask;
        } kPrefixes[] = {{"ctrl+", 0x00C0}, {"alt+", 0x0300}, {"shift+", 0x0003}};
        for (const auto& p : kPrefixes) {
            const size_t n = std::strlen(p.prefix);
            // The size must exceed the prefix, so a bare "Ctrl+" is not stripped down to nothing
            // but goes to the key lookup as it is.
            if (s.size() > n && ieq(s.substr(0, n), p.prefix)) {
                *mods |= p.mask;
                s = s.substr(n);
                again = true;
            }
        }
    }
    s = trim_copy(s);
    *key = s.empty() ? 0 : platform::key_from_name(s.c_str());
    return *key != 0;
}

}  // namespace

// Sets one key in one section, creating either if needed, and writes the whole file back through
// atomic_write_file. Returns false for a missing path, section or key name, for an unreadable
// file, or when the write fails. A null value is written as an empty one.
bool launcher_ini_kv_write(const char* path, const char* section, const char* key, const char* value)
{
    if (!path || !*path || !section || !key) return false;
    std::string old;
    // A file that is there but cannot be read (too large, no permission) is
    // left alone: rewriting it from nothing would lose every other section.
    const psx::IniSource source = psx::ini_read(path, old);
    if (source == psx::IniSource::Unreadable) return false;
    std::vector<std::string> lines = psx::ini_lines(old);
    // The finished line holds at most 767 characters; snprintf cuts off anything longer.
    char made[768];
    std::snprintf(made, sizeof made, "%s = %s", key, value ? value : "");
    const std::string line = made;

    // Both start at lines.size(), which in begin stands for "section not found". The section then
    // runs from its header to the next header of whatever name, or to the end of the file. Only
    // the first section with a matching name is edited.
    size_t begin = lines.size(), end = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string name;
        if (!psx::ini_section_name(lines[i], &name)) continue;
        if (begin != lines.size()) {
            end = i;
            break;
        }
        if (ieq(name, section)) begin = i;
    }
    if (begin == lines.size()) {
        // Puts an empty line between the existing text and the new section, unless the file is
        // empty or already ends with one.
        if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
        lines.push_back("[" + std::string(section) + "]");
        lines.push_back(line);
    } else {
        bool done = false;
        // The first pass looks for a live setting, the second for a commented-out one. With "#
        // Turbo = Tab" above "Turbo = F4", the live line is replaced and the comment stays; if
        // only the comment exists, it is turned into the live setting in its place.
        for (int pass = 0; pass < 2 && !done; ++pass)
            for (size_t i = begin + 1; i < end && !done; ++i)
                if (line_sets_key(lines[i], key, pass == 1)) {
                    lines[i] = line;
                    done = true;
                }
        if (!done) {
            // A new key goes after the section's last non-blank line, so blank lines before the
            // next header stay there. With the header at index 3, keys at 4 and 5 and a blank at
            // 6, at becomes 6 and the blank moves down.
            size_t at = begin + 1;
            for (size_t i = begin + 1; i < end; ++i)
                if (!line_blank(lines[i])) at = i + 1;
            lines.insert(lines.begin() + long(at), line);
        }
    }
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    return psx::atomic_write_file(path, text, nullptr);
}

const char* launcher_hotkey_key(int i) { return i >= 0 && i < LAUNCHER_HOTKEY_COUNT ? kHotkeys[i].key : nullptr; }

const char* launcher_hotkey_name(int i) { return i >= 0 && i < LAUNCHER_HOTKEY_COUNT ? kHotkeys[i].name : "?"; }

// A null psx_def falls back to the common column. A null model counts as not PSX, and an index out
// of range gives an empty string.
const char* launcher_hotkey_default(const LauncherModel* m, int i)
{
    if (i < 0 || i >= LAUNCHER_HOTKEY_COUNT) return "";
    return is_psx(m) && kHotkeys[i].psx_def ? kHotkeys[i].psx_def : kHotkeys[i].def;
}

void reload_hotkey_display(LauncherModel* m)
{
    if (!m) return;
    // Defaults go in first, so an action the file doesn't mention keeps its default, while one set
    // to nothing or "None" is shown as unbound.
    for (int i = 0; i < LAUNCHER_HOTKEY_COUNT; ++i)
        copy_str(m->hotkey_texts[i], sizeof m->hotkey_texts[i], launcher_hotkey_default(m, i));
    std::string text;
    psx::ini_read(config_path(), text);
    bool in_keymap = false;
    for (const std::string& raw : psx::ini_lines(text)) {
        const std::string line = trim_copy(raw);
        if (line.empty() || line[0] == '#') continue;
        std::string name;
        if (psx::ini_section_name(line, &name)) {
            in_keymap = ieq(name, "KeyMap");
            continue;
        }
        const size_t eq = line.find('=');
        if (!in_keymap || eq == std::string::npos) continue;
        const std::string key = trim_copy(line.substr(0, eq));
        std::string value = line.substr(eq + 1);
        // Everything from the first '#' in a value is dropped as a trailing comment, so a chord
        // can't contain that character.
        if (const size_t hash = value.find('#'); hash != std::string::npos) value.resize(hash);
        value = trim_copy(value);
        for (int i = 0; i < LAUNCHER_HOTKEY_COUNT; ++i) {
            if (!ieq(key, kHotkeys[i].key)) continue;
            if (value.empty() || ieq(value, "None") || ieq(value, "(unbound)"))
                copy_str(m->hotkey_texts[i], sizeof m->hotkey_texts[i], "(unbound)");
            else
                copy_str(m->hotkey_texts[i], sizeof m->hotkey_texts[i], value.c_str());
        }
    }
}

// Splits the action's text at commas into at most four chords and returns how many there are.
// Empty pieces and the unbound markers don't count, so the filled slots are contiguous from 0. out
// may be null when only the count is wanted; otherwise it needs room for four entries.
int launcher_binds_hotkey_slots(const LauncherModel* m, int i, char (*out)[64])
{
    if (!m || i < 0 || i >= LAUNCHER_HOTKEY_COUNT) return 0;
    const std::string text = m->hotkey_texts[i];
    int count = 0;
    size_t start = 0;
    while (count < 4) {
        const size_t comma = text.find(',', start);
        const std::string piece = trim_copy(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!piece.empty() && !ieq(piece, "(unbound)") && !ieq(piece, "None")) {
            if (out) copy_str(out[count], 64, piece.c_str());
            ++count;
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return count;
}

// The inverse of parse_chord: one bit of a modifier group is enough for its prefix, and the order
// is fixed as Ctrl, Alt, Shift. Mods 0x0041 gives "Ctrl+Shift+" before the key name. Key 0 or a
// key without a name gives an empty string, which launcher_binds_set_hotkey_slot takes as clearing
// the slot.
void launcher_hotkey_chord(int32_t key, int mods, char* out, size_t size)
{
    if (!out || size == 0) return;
    const char* name = key ? platform::key_name(key) : "";
    if (!name || !*name) {
        out[0] = '\0';
        return;
    }
    std::snprintf(out, size, "%s%s%s%s", (mods & 0x00C0) ? "Ctrl+" : "", (mods & 0x0300) ? "Alt+" : "",
                  (mods & 0x0003) ? "Shift+" : "", name);
}

void launcher_binds_set_hotkey_slot(LauncherModel* m, int i, int s, int32_t key, int mods)
{
    char chords[4][64] = {};
    const int count = launcher_binds_hotkey_slots(m, i, chords);
    // Slot s may be at most count, which appends a chord; a higher one would leave a gap that the
    // comma list can't express. The slot call above returns 0 for a null model or bad index, so
    // checking them here is early enough.
    if (!m || i < 0 || i >= LAUNCHER_HOTKEY_COUNT || s < 0 || s > 3 || s > count) return;
    char made[64];
    launcher_hotkey_chord(key, mods, made, sizeof made);
    std::string list;
    // Rebuilds the list with slot s replaced and empty chords left out, so later ones move up.
    // Clearing slot 1 of "F11,Alt+Return,Ctrl+F" leaves "F11,Ctrl+F"; setting slot 3 appends a
    // fourth chord.
    for (int k = 0; k <= std::max(count - 1, s); ++k) {
        const char* c = k == s ? made : chords[k];
        if (!*c) continue;
        if (!list.empty()) list += ",";
        list += c;
    }
    // "None" is stored explicitly because without a line for this key the next reload would bring
    // back the default.
    launcher_ini_kv_write(config_path(), "KeyMap", kHotkeys[i].key, list.empty() ? "None" : list.c_str());
    set_text(m, i, list);
}

// Bit i of mask selects action i, so the 32-bit mask can address no more than 32 actions. A
// running hotkey capture is cancelled first, and the display is reloaded from the file once all
// selected defaults are written.
void launcher_binds_reset_hotkeys(LauncherModel* m, uint32_t mask)
{
    if (!m) return;
    launcher_model_cancel_hk_capture(m);
    for (int i = 0; i < LAUNCHER_HOTKEY_COUNT; ++i) {
        if (!((mask >> i) & 1)) continue;
        const char* def = launcher_hotkey_default(m, i);
        launcher_ini_kv_write(config_path(), "KeyMap", kHotkeys[i].key, *def ? def : "None");
    }
    reload_hotkey_display(m);
}

// Compares parsed chords instead of text, so letter case and modifier order don't matter:
// "Shift+Ctrl+F5" equals "ctrl+shift+f5" if the key lookup ignores case. Text that doesn't parse
// equals nothing, not even itself. Each argument is a single chord, not a comma list.
int launcher_binds_hotkeys_equal(const char* a, const char* b)
{
    int32_t ka = 0, kb = 0;
    int ma = 0, mb = 0;
    if (!parse_chord(a, &ka, &ma) || !parse_chord(b, &kb, &mb)) return 0;
    return ka == kb && ma == mb ? 1 : 0;
}
