// Gamepad mapping profiles kept in an INI file: a default mapping and up to
// sixteen profiles keyed by device GUID. The game reads the same file at
// start, so only the store's own sections are rewritten.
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

namespace {

// Both sizes include the closing null, so an id keeps at most 39 characters. The loader cuts ids
// to the same length before it looks them up.
constexpr size_t kIdChars = 40, kNameChars = 64;

// One device's mapping, in a fixed slot. A value-initialised Profile is a free slot, which is why
// deleting and clearing are plain assignments of Profile{}.
struct Profile {
    char id[kIdChars];
    char name[kNameChars];
    // Marks a name the player chose; tui_pad_binds_remember then leaves it alone unless it is
    // empty.
    bool custom;
    int deadzone;
    // For each button the source list as text, in the form normalise_sources produces when read
    // from a file; an empty string means no source and is written as "none".
    char map[TUI_PAD_MAX_BUTTONS][TUI_PAD_SOURCE_CHARS];
    bool used;
};

// The in-memory copy of one mapping file. A slot belongs to the spec whose address it holds, and a
// null spec marks it as free.
struct Store {
    const TuiPadSpec* spec;
    // The file's [mapping] section, used to seed new profiles and as the fallback for labels.
    char def[TUI_PAD_MAX_BUTTONS][TUI_PAD_SOURCE_CHARS];
    Profile profiles[TUI_PAD_MAX_PROFILES];
    char path[1024];
    // Set at the end of a load; together with an equal path it lets later calls skip the file.
    bool loaded;
};

Store s_stores[TUI_PAD_MAX_STORES];

// The arrays hold TUI_PAD_MAX_BUTTONS rows, so a larger count in a spec is capped here. Loops over
// buttons use this and not spec->count.
int buttons(const TuiPadSpec* spec) { return std::min(spec->count, TUI_PAD_MAX_BUTTONS); }

// Accepts a spec without a defaults table, or with null in it, and never returns null, so callers
// can compare and copy the result directly.
const char* spec_default(const TuiPadSpec* spec, int b) { return spec->defaults && spec->defaults[b] ? spec->defaults[b] : ""; }

std::string lower(std::string s)
{
    // The cast matters for bytes above 127: tolower is undefined for negative values other than
    // EOF, and char may be signed.
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A source list as stored: items trimmed and lower-cased, "none"/"disabled"
// dropped, joined by ", ". Every item is kept so that lists survive a rewrite.
std::string normalise_sources(const std::string& value)
{
    // "A, none,,DPUp" becomes "a, dpup". A plain "none" gives an empty string, which write_file
    // turns back into "none", so an unbound button survives the round trip.
    std::string out;
    size_t start = 0;
    for (;;) {
        const size_t comma = value.find(',', start);
        const std::string item = lower(trim_copy(value.substr(start, comma == std::string::npos ? std::string::npos : comma - start)));
        if (!item.empty() && item != "none" && item != "disabled") {
            if (!out.empty()) out += ", ";
            out += item;
        }
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// Compares the id exactly. The loader lower-cases the ids it reads, so callers need to pass theirs
// in lower case to find them again.
Profile* find(Store& s, const char* id)
{
    if (!id) return nullptr;
    for (Profile& p : s.profiles)
        if (p.used && std::strcmp(p.id, id) == 0) return &p;
    return nullptr;
}

// Returns the existing profile or fills a free slot, and null for an empty id or a full store. The
// pointer leads into the store, so a reload that clears the profiles changes what it shows.
Profile* create(Store& s, const char* id)
{
    if (!id || !*id) return nullptr;
    if (Profile* p = find(s, id)) return p;
    for (Profile& p : s.profiles) {
        if (p.used) continue;
        p = Profile{};
        p.used = true;
        copy_str(p.id, sizeof p.id, id);
        p.deadzone = int(s.spec->default_deadzone);
        // Starts from the default mapping as it stands now, and from the spec where that is empty.
        // Later changes to s.def do not reach a profile that already exists.
        for (int b = 0; b < buttons(s.spec); ++b)
            copy_str(p.map[b], TUI_PAD_SOURCE_CHARS, *s.def[b] ? s.def[b] : spec_default(s.spec, b));
        return &p;
    }
    return nullptr;
}

// Names the sections write_file produces itself. A new section written there has to be added here,
// or its old copy would be kept and a second one appended at each save. A bare "mapping." is not
// ours, matching the test in load.
bool own_section(const std::string& header)
{
    const std::string name = lower(header);
    return name == "gamepads" || name == "mapping" || (name.size() > 8 && name.rfind("mapping.", 0) == 0);
}

void write_file(Store& s)
{
    const TuiPadSpec* spec = s.spec;
    std::string text;
    // A file that is there but cannot be read is left alone: rewriting it
    // would drop the profiles and the sections other components own.
    const psx::IniSource source = psx::ini_read(s.path, text);
    if (source == psx::IniSource::Unreadable) return;
    const std::string kept = source == psx::IniSource::Read ? psx::ini_other_sections(text, true, own_section) : "";
    // The spec's header is for a file with nothing to keep. Once written, its sections that are
    // not ours come back through the kept text, so it is not added twice.
    std::string out = kept.empty() ? std::string(spec->header ? spec->header : "") : kept;
    int width = spec->key_width;
    if (width <= 0) {
        // 11 is the length of "name_custom", the longest of the fixed keys; a longer button name
        // widens the column so that the equals signs line up.
        width = 11;
        for (int b = 0; b < buttons(spec); ++b) width = std::max(width, int(std::strlen(spec->keys[b])));
    }
    char line[512];
    bool any_named = false;
    // Looks for a name first so that no empty [gamepads] heading is written.
    for (const Profile& p : s.profiles) any_named |= p.used && p.name[0];
    if (any_named) {
        out += "[gamepads]\n";
        for (const Profile& p : s.profiles)
            if (p.used && p.name[0]) {
                std::snprintf(line, sizeof line, "%s = %s\n", p.id, p.name);
                out += line;
            }
        out += "\n";
    }
    const auto rows = [&](const char (*map)[TUI_PAD_SOURCE_CHARS]) {
        for (int b = 0; b < buttons(spec); ++b) {
            // Rows are written for unbound buttons too. On loading, a profile starts out with
            // default sources, so a missing row would bring a cleared binding back.
            std::snprintf(line, sizeof line, "%-*s = %s\n", width, spec->keys[b], *map[b] ? map[b] : "none");
            out += line;
        }
        out += "\n";
    };
    // Comes before the device sections because load seeds a device from the default mapping read
    // so far. With this order a device section that lists just a few keys takes the rest from
    // here.
    out += "[mapping]\n";
    rows(s.def);
    for (const Profile& p : s.profiles) {
        if (!p.used) continue;
        std::snprintf(line, sizeof line, "[mapping.%s]\n%-*s = %d\n%-*s = %d\n", p.id, width, "deadzone",
                      std::clamp(p.deadzone, 0, 100), width, "name_custom", p.custom ? 1 : 0);
        out += line;
        rows(p.map);
    }
    psx::atomic_write_file(s.path, out, nullptr);  // an unwritable file keeps the store in memory only
}

// Undoes a half-made swap within the spec's cardinal range: button j holds the default of button k
// while k still has it as well, so one source would drive both. Then j gets its own default back.
// With defaults "u" and "d", the map "d", "d" becomes "u", "d", but a full swap "d", "u" is left
// as chosen. Returns whether something changed, which makes load rewrite the file.
bool cardinal_repair(const TuiPadSpec* spec, char (*map)[TUI_PAD_SOURCE_CHARS])
{
    bool repaired = false;
    const int first = spec->cardinal_first;
    // Bounded by the button count as well, so a spec whose cardinal range runs past its buttons
    // does not read beyond the map.
    const int last = std::min({first + spec->cardinal_count, buttons(spec), TUI_PAD_MAX_BUTTONS});
    for (int j = first; j < last; ++j) {
        // An unbound button or one on its own default cannot be half of a duplicate.
        if (!*map[j] || std::strcmp(map[j], spec_default(spec, j)) == 0) continue;
        for (int k = first; k < last; ++k) {
            if (k == j || std::strcmp(map[k], spec_default(spec, k)) != 0) continue;
            if (std::strcmp(map[j], spec_default(spec, k)) != 0) continue;
            copy_str(map[j], TUI_PAD_SOURCE_CHARS, spec_default(spec, j));
            repaired = true;
            break;
        }
    }
    return repaired;
}

void button_line(const TuiPadSpec* spec, char (*map)[TUI_PAD_SOURCE_CHARS], const std::string& key,
                 const std::string& value)
{
    // Just the file's key is lower-cased, so the names in spec->keys must be lower case to match.
    // A key that matches no button is ignored.
    const std::string k = lower(key.substr(0, 31));
    for (int b = 0; b < buttons(spec); ++b)
        if (k == spec->keys[b]) copy_str(map[b], TUI_PAD_SOURCE_CHARS, normalise_sources(value).c_str());
}

// Every public call except the sibling path helper goes through here. It finds or claims the
// spec's store, returns it as it is when the path is unchanged, and otherwise reads the file
// afresh. It returns null for a null spec or when all stores are taken, so callers test the result
// before they use it.
Store* load(const TuiPadSpec* spec, const char* path, bool force)
{
    if (!spec) return nullptr;
    if (!path || !*path) path = "input.ini";
    Store* s = nullptr;
    // Stores are matched by the spec's address, so a spec has to be one lasting object; a copy
    // with equal contents would claim a second store.
    for (Store& st : s_stores)
        if (st.spec == spec) s = &st;
    if (!s)
        for (Store& st : s_stores)
            if (!st.spec) {
                st = Store{};
                st.spec = spec;
                s = &st;
                break;
            }
    if (!s) {
        std::fprintf(stderr, "[pad_binds] no free store for spec %p \xE2\x80\x94 raise TUI_PAD_MAX_STORES\n",
                     static_cast<const void*>(spec));
        return nullptr;
    }
    // Edits made to the file elsewhere go unnoticed here until force is set or the path changes. A
    // new path reuses the store and replaces its contents.
    if (!force && s->loaded && std::strcmp(s->path, path) == 0) return s;
    copy_str(s->path, sizeof s->path, path);
    // Resets to the spec's defaults before reading, so a key absent from the file has its default
    // and nothing from an earlier path remains. Rows past the button count are emptied.
    for (int b = 0; b < TUI_PAD_MAX_BUTTONS; ++b)
        copy_str(s->def[b], TUI_PAD_SOURCE_CHARS, b < buttons(spec) ? spec_default(spec, b) : "");
    for (Profile& p : s->profiles) p = Profile{};

    std::string text;
    const bool exists = psx::ini_read(path, text) == psx::IniSource::Read;
    enum { None, List, Default, Device } section = None;
    Profile* device = nullptr;
    bool markers_seen = false;
    size_t start = 0;
    while (exists && start < text.size()) {
        const size_t nl = text.find('\n', start);
        std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        start = nl == std::string::npos ? text.size() : nl + 1;
        line = trim_copy(line);
        // Tested before comments are skipped, in any section. rfind with position 0 is a prefix
        // test, so "ls_up = lefty-" counts for the marker "ls_".
        for (const char* const* mk = spec->markers; mk && *mk; ++mk)
            if (line.rfind(*mk, 0) == 0) markers_seen = true;
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            std::string name;
            psx::ini_section_name(line, &name);
            name = lower(name.substr(0, 95));
            // Clear both before the name is examined, so lines under another component's section
            // are not taken for the last device's.
            section = None;
            device = nullptr;
            if (name.size() > 8 && name.rfind("mapping.", 0) == 0) {
                // Cutting 8 characters removes "mapping.", and the length check above ensures that
                // an id is left.
                device = create(*s, name.substr(8, kIdChars - 1).c_str());
                // With the store full, create returns null and the section's lines are skipped,
                // which also keeps device from being used as null below.
                section = device ? Device : None;
            } else if (name == "mapping") {
                section = Default;
            } else if (name == "gamepads") {
                section = List;
            }
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim_copy(line.substr(0, eq));
        const std::string value = trim_copy(line.substr(eq + 1));
        if (section == List) {
            // A device that is merely listed gets a profile too, with default sources; its own
            // section, if there is one, then overwrites them.
            if (Profile* p = create(*s, lower(key).substr(0, kIdChars - 1).c_str()))
                copy_str(p->name, sizeof p->name, value.c_str());
        } else if (section == Device) {
            const std::string k = lower(key.substr(0, 31));
            // A value that does not start with a number reads as 0 through atoi, and one outside
            // the range is clamped, so "250" becomes 100.
            if (k == "deadzone")
                device->deadzone = std::clamp(std::atoi(value.c_str()), 0, 100);
            else if (k == "name_custom")
                device->custom = std::atoi(value.c_str()) != 0;
            else if (k == "name") {
                // A name inside a device section is a fallback: it fills an empty name, whereas a
                // [gamepads] entry overwrites. The list therefore decides whichever section comes
                // first.
                if (!device->name[0]) copy_str(device->name, sizeof device->name, value.c_str());
            } else
                button_line(spec, device->map, key, value);
        } else if (section == Default) {
            button_line(spec, s->def, key, value);
        }
    }
    bool repaired = cardinal_repair(spec, s->def);
    for (Profile& p : s->profiles)
        if (p.used) repaired |= cardinal_repair(spec, p.map);
    // Writes the file when there is none to read, when a repair changed something, or when no line
    // has one of the spec's markers, in which case the rows it lacks are added with their
    // defaults. An unreadable file gets here too, but write_file checks again and leaves it alone.
    if (!exists || repaired || (spec->markers && *spec->markers && !markers_seen)) write_file(*s);
    s->loaded = true;
    return s;
}

}  // namespace

// Forces a fresh read even if the path is already loaded, dropping what was held in memory.
void tui_pad_binds_init(const TuiPadSpec* spec, const char* path) { load(spec, path, true); }

// The first text found wins: the device's mapping, the default mapping, the spec's default, then
// "(unbound)". An id without a profile shows the defaults, and no profile is created for it.
void tui_pad_binds_label(const TuiPadSpec* spec, const char* path, const char* id, int button, char* out, size_t size)
{
    if (!out || size == 0) return;
    Store* s = load(spec, path, false);
    const char* text = "(unbound)";
    // Testing s first also covers a null spec, for which load returns null, before buttons() reads
    // it.
    if (s && button >= 0 && button < buttons(spec)) {
        const Profile* p = find(*s, id);
        if (p && p->map[button][0]) text = p->map[button];
        else if (s->def[button][0]) text = s->def[button];
        else if (*spec_default(spec, button)) text = spec_default(spec, button);
    }
    copy_str(out, size, text);
}

void tui_pad_binds_set(const TuiPadSpec* spec, const char* path, const char* id, int button, int kind, int index,
                       int direction)
{
    Store* s = load(spec, path, false);
    if (!s || button < 0 || button >= buttons(spec)) return;
    // Binding a button on a device not seen before creates its profile, so its other buttons start
    // from the default mapping.
    Profile* p = create(*s, id);
    if (!p) return;
    // Stays empty for a kind other than 1 or 2, and for a button without a name, which unbinds the
    // button.
    std::string source;
    if (kind == 1) {
        const char* n = platform::gamepad_button_string(index);
        source = n ? n : "";
    } else if (kind == 2) {
        const char* n = platform::gamepad_axis_string(index);
        // The sign is part of the source name: axis "leftx" with direction -1 gives "leftx-", and
        // 0 counts as positive.
        source = std::string(n ? n : "axis") + (direction < 0 ? "-" : "+");
    }
    // Replaces the whole list, so several sources set by hand for this button give way to the one
    // just pressed.
    copy_str(p->map[button], TUI_PAD_SOURCE_CHARS, source.c_str());
    write_file(*s);
}

void tui_pad_binds_reset(const TuiPadSpec* spec, const char* path, const char* id)
{
    Store* s = load(spec, path, false);
    Profile* p = s ? create(*s, id) : nullptr;
    if (!p) return;
    // Goes back to the spec's defaults, not to the file's [mapping] section. The name and the
    // deadzone stay as they are.
    for (int b = 0; b < buttons(spec); ++b) copy_str(p->map[b], TUI_PAD_SOURCE_CHARS, spec_default(spec, b));
    write_file(*s);
}

void tui_pad_binds_remember(const TuiPadSpec* spec, const char* path, const char* id, const char* name, int deadzone)
{
    Store* s = load(spec, path, false);
    Profile* p = s ? create(*s, id) : nullptr;
    if (!p) return;
    // The generic "Gamepad" says nothing about the device, so it never replaces a stored name. A
    // name the player chose is kept as well, unless it is empty.
    if (name && *name && std::strcmp(name, "Gamepad") != 0 && (!p->custom || !p->name[0]))
        copy_str(p->name, sizeof p->name, name);
    // A negative value means no news and keeps the stored deadzone, unlike in
    // tui_pad_binds_save_profile, where it restores the spec's default.
    if (deadzone >= 0) p->deadzone = std::min(deadzone, 100);
    write_file(*s);
}

// Stores what an edit page holds. An empty name keeps the old one, while the custom flag and the
// deadzone are overwritten on each call.
void tui_pad_binds_save_profile(const TuiPadSpec* spec, const char* path, const char* id, const char* name, int custom,
                                int deadzone)
{
    Store* s = load(spec, path, false);
    Profile* p = s ? create(*s, id) : nullptr;
    if (!p) return;
    if (name && *name) copy_str(p->name, sizeof p->name, name);
    p->custom = custom != 0;
    p->deadzone = deadzone < 0 ? int(spec->default_deadzone) : std::clamp(deadzone, 0, 100);
    write_file(*s);
}

void tui_pad_binds_rename(const TuiPadSpec* spec, const char* path, const char* id, const char* name)
{
    // Checked before the load, because loading may itself create or rewrite the file.
    if (!id || !*id || !name || !*name) return;
    Store* s = load(spec, path, false);
    Profile* p = s ? create(*s, id) : nullptr;
    if (!p) return;
    copy_str(p->name, sizeof p->name, name);
    // Without this flag the next tui_pad_binds_remember would put the device's reported name back.
    p->custom = true;
    write_file(*s);
}

void tui_pad_binds_delete(const TuiPadSpec* spec, const char* path, const char* id)
{
    Store* s = load(spec, path, false);
    // Uses find and not create, so deleting an unknown id neither makes a profile nor writes the
    // file.
    Profile* p = s ? find(*s, id) : nullptr;
    if (!p) return;
    *p = Profile{};
    write_file(*s);
}

int tui_pad_binds_known_count(const TuiPadSpec* spec, const char* path)
{
    Store* s = load(spec, path, false);
    if (!s) return 0;
    int n = 0;
    for (const Profile& p : s->profiles) n += p.used ? 1 : 0;
    return n;
}

// Indices count the used slots, from 0 to one below tui_pad_binds_known_count. Deleting a profile
// moves the later ones down by one, and a new one may appear in the middle, so an index should not
// be kept across changes.
int tui_pad_binds_known_at(const TuiPadSpec* spec, const char* path, int index, char* id, size_t id_size, char* name,
                           size_t name_size)
{
    Store* s = load(spec, path, false);
    if (!s || index < 0) return 0;
    for (const Profile& p : s->profiles) {
        // A free slot is skipped before index-- runs, so it does not use up a step. For index 1
        // the first used profile lowers it to 0 and the second is returned.
        if (!p.used || index-- > 0) continue;
        if (id) copy_str(id, id_size, p.id);
        if (name) {
            // Without a telling name the end of the id distinguishes the devices: "aabbccddeeff"
            // shows as "Controller" with an ellipsis and "ccddeeff". An id shorter than 8
            // characters has no such tail and gives plain "Controller".
            if (p.name[0] && std::strcmp(p.name, "Gamepad") != 0) copy_str(name, name_size, p.name);
            else if (std::strlen(p.id) > 7) std::snprintf(name, name_size, "Controller \xE2\x80\xA6%s", p.id + std::strlen(p.id) - 8);
            else copy_str(name, name_size, "Controller");
        }
        return 1;
    }
    return 0;
}

void tui_pad_binds_name(const TuiPadSpec* spec, const char* path, const char* id, char* out, size_t size)
{
    Store* s = load(spec, path, false);
    const Profile* p = s ? find(*s, id) : nullptr;
    copy_str(out, size, p ? p->name : "");
}

int tui_pad_binds_name_is_custom(const TuiPadSpec* spec, const char* path, const char* id)
{
    Store* s = load(spec, path, false);
    const Profile* p = s ? find(*s, id) : nullptr;
    return p && p->custom ? 1 : 0;
}

int tui_pad_binds_deadzone(const TuiPadSpec* spec, const char* path, const char* id)
{
    Store* s = load(spec, path, false);
    const Profile* p = s ? find(*s, id) : nullptr;
    // The spec is tested again because a null spec is one of the reasons for having no profile;
    // the answer is then 0.
    return p ? std::clamp(p->deadzone, 0, 100) : int(spec ? spec->default_deadzone : 0);
}

// Puts file_name in the folder of path: "/a/b/input.ini" and "x.ini" give "/a/b/x.ini". A path
// that is null or has no slash gives the bare file name.
void tui_pad_binds_sibling_path(const char* path, const char* file_name, char* out, size_t size)
{
    if (!out || size == 0) return;
    if (!file_name || !*file_name) {
        out[0] = '\0';
        return;
    }
    const char* slash = path ? std::strrchr(path, '/') : nullptr;
    if (!slash) {
        copy_str(out, size, file_name);
        return;
    }
    // The length is slash - path + 1 so that the slash itself is copied: 5 characters of
    // "/a/b/input.ini".
    std::snprintf(out, size, "%.*s%s", int(slash - path + 1), path, file_name);
}

// --- The PlayStation layout ---

namespace {
// The position is the button number callers pass, and the text is the key in the file. Renaming an
// entry orphans the rows players already have, and they must stay lower case for button_line to
// match them.
const char* const kPsxPadKeyName[24] = {"up",      "down",     "left",     "right",  "triangle", "circle",
                                        "cross",   "square",   "l1",       "l2",     "r1",       "r2",
                                        "l3",      "r3",       "start",    "select", "ls_up",    "ls_down",
                                        "ls_left", "ls_right", "rs_up",    "rs_down", "rs_left", "rs_right"};
// Runs parallel to the names above, so both must change together: position 4 pairs "triangle" with
// "y", and position 16 pairs "ls_up" with "lefty-".
const char* const kPsxPadDefaults[24] = {"dpup",         "dpdown",        "dpleft",       "dpright",
                                         "y",            "b",             "a",            "x",
                                         "leftshoulder", "lefttrigger",   "rightshoulder", "righttrigger",
                                         "leftstick",    "rightstick",    "start",        "back",
                                         "lefty-",       "lefty+",        "leftx-",       "leftx+",
                                         "righty-",      "righty+",       "rightx-",      "rightx+"};
// A file with no line starting with one of these is rewritten by load, which adds the stick rows.
// The null ends the loop there.
const char* const kPsxPadMarkers[] = {"ls_", "rs_", nullptr};
}  // namespace

// Its address is the key of its store, so the functions below all pass this one object. The
// [controller] section in the header is not one own_section claims, so later saves carry it over
// and leave its values alone.
const TuiPadSpec kPsxPadSpec = {
    kPsxPadKeyName, kPsxPadDefaults, 24, 4, 10, 9,
    "; Lumivane input mapping. PSX buttons are active when any listed\n; source is pressed. Per-device overrides live in "
    "[mapping.<guid>].\n; [gamepads] lists previously used pads (guid = display name).\n\n[controller]\nenabled = "
    "true\ndevice = 0\ndeadzone = 3277\n\n",
    kPsxPadMarkers, 0};

// The functions from here on add nothing but the spec. They share one store, so switching between
// two paths rereads the file at each switch; callers do best to stay with a single path.
void tui_psx_pad_binds_init(const char* path) { tui_pad_binds_init(&kPsxPadSpec, path); }
void tui_psx_pad_binds_label(const char* path, const char* id, int button, char* out, size_t size)
{
    tui_pad_binds_label(&kPsxPadSpec, path, id, button, out, size);
}
void tui_psx_pad_binds_set(const char* path, const char* id, int button, int kind, int index, int direction)
{
    tui_pad_binds_set(&kPsxPadSpec, path, id, button, kind, index, direction);
}
void tui_psx_pad_binds_reset(const char* path, const char* id) { tui_pad_binds_reset(&kPsxPadSpec, path, id); }
void tui_psx_pad_binds_remember(const char* path, const char* id, const char* name, int deadzone)
{
    tui_pad_binds_remember(&kPsxPadSpec, path, id, name, deadzone);
}
void tui_psx_pad_binds_save_profile(const char* path, const char* id, const char* name, int custom, int deadzone)
{
    tui_pad_binds_save_profile(&kPsxPadSpec, path, id, name, custom, deadzone);
}
void tui_psx_pad_binds_rename(const char* path, const char* id, const char* name)
{
    tui_pad_binds_rename(&kPsxPadSpec, path, id, name);
}
void tui_psx_pad_binds_delete(const char* path, const char* id) { tui_pad_binds_delete(&kPsxPadSpec, path, id); }
int tui_psx_pad_binds_known_count(const char* path) { return tui_pad_binds_known_count(&kPsxPadSpec, path); }
int tui_psx_pad_binds_known_at(const char* path, int index, char* id, size_t id_size, char* name, size_t name_size)
{
    return tui_pad_binds_known_at(&kPsxPadSpec, path, index, id, id_size, name, name_size);
}
void tui_psx_pad_binds_name(const char* path, const char* id, char* out, size_t size)
{
    tui_pad_binds_name(&kPsxPadSpec, path, id, out, size);
}
int tui_psx_pad_binds_name_is_custom(const char* path, const char* id)
{
    return tui_pad_binds_name_is_custom(&kPsxPadSpec, path, id);
}
int tui_psx_pad_binds_deadzone(const char* path, const char* id) { return tui_pad_binds_deadzone(&kPsxPadSpec, path, id); }
