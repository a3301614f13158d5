// The SNES build keeps its gamepad order, gamepad profiles and launcher
// settings in its runtime's "config.ini"; the N64 build keeps gamepad profiles
// in an "input.ini" store. Every operation here acts only for its console.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "launcher/sibling_binds.h"
#include "platform/file_read.h"

namespace {

// Position is the meaning here: entry i of a stored Controls list binds the same input as entry i
// of this table. A list that is too short is filled up from these entries, so reordering the table
// would change what existing files bind.
const char* const kDefaultOrder[12] = {"DpadUp", "DpadDown", "DpadLeft", "DpadRight", "Back", "Start",
                                       "B",      "A",        "Y",        "X",         "Lb",   "Rb"};

// Accepts players 1 and 2. Callers index per-player arrays with player - 1, so this test has to
// pass before they touch the model's arrays.
bool snes_player(const LauncherModel* m, int player) { return launcher_model_platform_is(m, "snes") && (player == 1 || player == 2); }
// Same guard for the N64 store, which has eight players instead of two.
bool n64_player(const LauncherModel* m, int player) { return launcher_model_platform_is(m, "n64") && player >= 1 && player <= 8; }

// Strips whitespace at both ends. This also removes the '\r' that getline leaves on lines ending
// in CRLF, so such files parse the same way.
std::string trim(const std::string& s)
{
    // a and b bound a half-open range. For a blank string they meet, and the result is empty
    // rather than an underflowed length.
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

// ASCII-style case-insensitive equality, used for section names, keys and words in the ini. The
// sizes are compared first because std::equal with three iterators would otherwise read past a
// shorter b.
bool ieq(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The cast keeps characters above 127 from reaching tolower as negative values,
               // which is undefined behaviour.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Splits the file into lines without their '\n'. A null path is treated as an empty one, and a
// stream that can't be read gives an empty list, so readers then keep their defaults.
std::vector<std::string> lines_of(const char* path)
{
    std::vector<std::string> out;
    std::istringstream in = psx::bounded_stream(path ? path : "");
    std::string l;
    while (in && std::getline(in, l)) out.push_back(l);
    return out;
}

const char* config() { return launcher_binds_config_path(); }
// Both players share the [GamepadMap] section and differ in the key alone.
const char* order_key(int player) { return player == 2 ? "ControlsP2" : "Controls"; }

// Builds the comma-separated form that snes_gamepad_read_config_order splits again, for example
// "DpadUp, DpadDown, ...". An empty slot stays as nothing between two commas, which keeps the
// later entries in position.
std::string join_order(char order[12][48])
{
    std::string v;
    for (int i = 0; i < 12; ++i) v += (i ? ", " : "") + std::string(order[i]);
    return v;
}

// Writes all twelve positions at once, so the caller must pass a completely filled array, normally
// one that was just read from the config.
void write_order(int player, char order[12][48]) { launcher_ini_kv_write(config(), "GamepadMap", order_key(player), join_order(order).c_str()); }

// Each pad has its own section, named by its id. The dot keeps these apart from the plain
// [Controller] section that holds the launcher's source settings.
std::string section_of(const char* id) { return std::string("Controller.") + id; }

}  // namespace

// Rebuilds the twelve texts from the file, not from the model, so any change to the order must be
// written before this is called.
void launcher_binds_reload_snes_pad_labels(LauncherModel* m, int player)
{
    if (!snes_player(m, player)) return;
    char order[12][48];
    snes_gamepad_read_config_order(config(), player, order);
    // The screen lists the inputs in a different order from the file. The index function turns a
    // screen row into a file position, while pad_texts stays indexed by row.
    for (int row = 0; row < 12; ++row)
        snes_gamepad_label(order[tui_snes_pad_binds_index_from_ui(row)], m->pad_texts[player - 1][row], 32);
}

namespace {

// Doesn't check the range of player, so it belongs after snes_player or n64_player in the same &&
// chain.
bool has_pad_id(const LauncherModel* m, int player) { return m->settings.gamepad_id[player - 1][0] != 0; }

// Derives the N64 store's path from the keybinds path. The buffer is static, so the returned
// pointer stays usable after the call, but each call fills the same buffer again.
const char* n64_pad_path()
{
    static char path[1024];
    tui_n64_pad_binds_path(launcher_binds_keybinds_path(), path, sizeof path);
    return path;
}

}  // namespace

// Reads one player's order into out, which is completely filled whatever the file holds. Scanning
// goes on after a match, so if the key occurs twice the later line overwrites the positions it
// names.
void snes_gamepad_read_config_order(const char* config_path, int player, char out[12][48])
{
    // Defaults go in first, so a missing file, section or key needs no further handling.
    for (int i = 0; i < 12; ++i) std::snprintf(out[i], 48, "%s", kDefaultOrder[i]);
    bool in_map = false;
    for (const std::string& raw : lines_of(config_path)) {
        const std::string line = trim(raw);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            // Any other section header switches this off again, so a Controls key in a pad's own
            // profile section is not taken for the active order.
            in_map = ieq(line, "[GamepadMap]");
            continue;
        }
        const size_t eq = line.find('=');
        if (!in_map || eq == std::string::npos || !ieq(trim(line.substr(0, eq)), order_key(player))) continue;
        std::string value = line.substr(eq + 1);
        // Drops a trailing comment. If there is no '#', find gives npos and substr keeps the whole
        // value.
        value = value.substr(0, value.find('#'));
        size_t pos = 0;
        // With "A, B" position 0 becomes "A", position 1 becomes "B" and the other ten keep their
        // defaults. With "A,,B" position 1 becomes empty, which means unbound. The test allows pos
        // to equal the size so that a trailing comma still yields one empty item; items after the
        // twelfth are ignored.
        for (int i = 0; i < 12 && pos <= value.size(); ++i) {
            const size_t comma = value.find(',', pos);
            const std::string item = trim(value.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
            std::snprintf(out[i], 48, "%s", item.substr(0, 47).c_str());
            if (comma == std::string::npos) break;
            pos = comma + 1;
        }
    }
}

// Looks up one key in a pad's profile section and returns 1 if a non-empty value was stored in
// out. The first matching line decides, unlike in the order reader, where later lines win. A value
// longer than the buffer is cut to size - 1 characters.
int snes_profile_get(const char* config_path, const char* id, const char* key, char* out, size_t size)
{
    // Cleared before the argument checks, so out is an empty string on each failing path that has
    // a buffer.
    if (out && size) out[0] = 0;
    if (!id || !key || !out || !size) return 0;
    bool in_section = false;
    for (const std::string& raw : lines_of(config_path)) {
        const std::string line = trim(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            // Requires the closing bracket as the last character, then compares the text between
            // the brackets with the section name.
            in_section = line.back() == ']' && ieq(line.substr(1, line.size() - 2), section_of(id));
            continue;
        }
        const size_t eq = line.find('=');
        if (!in_section || eq == std::string::npos || !ieq(trim(line.substr(0, eq)), key)) continue;
        std::snprintf(out, size, "%s", trim(line.substr(eq + 1)).c_str());
        // A key with an empty value counts as absent. Deleting a profile relies on this, as it
        // blanks the values.
        return out[0] ? 1 : 0;
    }
    return 0;
}

// Turns a config token into the text shown on screen. Lb and L1 share a label, as do Rb and R1, so
// either spelling in the file looks the same.
void snes_gamepad_label(const char* token, char* out, size_t size)
{
    if (!out || !size) return;
    const std::string t = token ? token : "";
    static const struct {
        const char* token;
        const char* label;
    } kLabels[] = {{"DpadUp", "D-Pad Up"}, {"DpadDown", "D-Pad Down"}, {"DpadLeft", "D-Pad Left"},
                   {"DpadRight", "D-Pad Right"}, {"Lb", "L1"}, {"L1", "L1"}, {"Rb", "R1"}, {"R1", "R1"}};
    if (t.empty()) {
        std::snprintf(out, size, "(unbound)");
        return;
    }
    for (const auto& l : kLabels)
        if (ieq(t, l.token)) {
            std::snprintf(out, size, "%s", l.label);
            return;
        }
    // Tokens without an entry, such as "A" or "Start", are shown as they stand, limited to 31
    // characters plus the terminator.
    std::snprintf(out, size, "%.31s", t.c_str());
}

// Binds one screen row to an input and saves the result. Kind 0 clears the row, kind 1 takes a
// button index and kind 2 an axis; other kinds, and indices outside the tables, return before
// anything is written.
void launcher_binds_set_snes_pad_input(LauncherModel* m, int player, int row, int kind, int index, int direction)
{
    if (!snes_player(m, player) || row < 0 || row > 11) return;
    // Indexed directly by the incoming button number, so the order of the names must match the
    // numbering the caller uses.
    static const char* const kButtons[15] = {"A",  "B",  "X",  "Y",  "Back", "Guide", "Start", "L3",
                                             "R3", "Lb", "Rb", "DpadUp", "DpadDown", "DpadLeft", "DpadRight"};
    std::string token;
    if (kind == 1) {
        if (index < 0 || index > 14) return;
        token = kButtons[index];
    } else if (kind == 2) {
        // Just axes 4 and 5 pushed in the positive direction can be bound, as L2 and R2. Other
        // axis movement is ignored and leaves the old binding in place.
        if (direction <= 0 || (index != 4 && index != 5)) return;
        token = index == 4 ? "L2" : "R2";
    } else if (kind != 0) {
        return;
    }
    char order[12][48];
    // The current order is read back first because the file stores the twelve bindings as one
    // value; writing a single slot would lose the other eleven.
    snes_gamepad_read_config_order(config(), player, order);
    std::snprintf(order[tui_snes_pad_binds_index_from_ui(row)], 48, "%s", token.c_str());
    write_order(player, order);
    snes_gamepad_label(token.c_str(), m->pad_texts[player - 1][row], 32);
}

// Restores the default order of this player in the file, then refreshes the labels from it. The
// pad's saved profile section is not touched.
void launcher_binds_reset_snes_pad(LauncherModel* m, int player)
{
    if (!snes_player(m, player)) return;
    char order[12][48];
    for (int i = 0; i < 12; ++i) std::snprintf(order[i], 48, "%s", kDefaultOrder[i]);
    write_order(player, order);
    launcher_binds_reload_snes_pad_labels(m, player);
}

// Makes the profile of the player's current pad the active one. Controls goes into [GamepadMap],
// while deadzone and name go into the model. Parts missing from the profile leave the order and
// name as they were, but the deadzone goes back to 10.
void launcher_binds_apply_snes_pad_profile(LauncherModel* m, int player)
{
    if (!snes_player(m, player) || !has_pad_id(m, player)) return;
    const char* id = m->settings.gamepad_id[player - 1];
    char value[512];
    if (snes_profile_get(config(), id, "Controls", value, sizeof value))
        launcher_ini_kv_write(config(), "GamepadMap", order_key(player), value);
    int deadzone = 10;
    if (snes_profile_get(config(), id, "Deadzone", value, sizeof value)) {
        errno = 0;
        char* end = nullptr;
        // A value that doesn't start with a number, or overflows long, keeps the default of 10.
        // Numbers are clamped, so "150" gives 100 and "-5" gives 0.
        const long v = std::strtol(value, &end, 10);
        if (!errno && end != value) deadzone = int(std::clamp<long>(v, 0, 100));
    }
    m->settings.deadzone[player - 1] = deadzone;
    if (snes_profile_get(config(), id, "Name", value, sizeof value)) copy_str(m->gamepad_name[player - 1], 64, value);
    // Has to follow the write of the order above, since the labels are read from the file.
    launcher_binds_reload_snes_pad_labels(m, player);
}

// The counterpart of applying a profile: copies the active order from the config, and deadzone and
// name from the model, into the pad's own section.
void launcher_binds_save_snes_gamepad(LauncherModel* m, int player)
{
    if (!snes_player(m, player) || !has_pad_id(m, player)) return;
    const std::string section = section_of(m->settings.gamepad_id[player - 1]);
    char order[12][48];
    snes_gamepad_read_config_order(config(), player, order);
    launcher_ini_kv_write(config(), section.c_str(), "Controls", join_order(order).c_str());
    launcher_ini_kv_write(config(), section.c_str(), "Deadzone",
                          std::to_string(std::clamp(m->settings.deadzone[player - 1], 0, 100)).c_str());
    // An empty name is not written, so a name stored earlier survives.
    if (m->gamepad_name[player - 1][0]) launcher_ini_kv_write(config(), section.c_str(), "Name", m->gamepad_name[player - 1]);
}

// Stores the new name together with NameCustom set to "1", then updates the model. A null or empty
// name is refused, because an empty Name would read as missing.
void launcher_binds_rename_snes_gamepad(LauncherModel* m, int player, const char* name)
{
    if (!snes_player(m, player) || !has_pad_id(m, player) || !name || !*name) return;
    const std::string section = section_of(m->settings.gamepad_id[player - 1]);
    launcher_ini_kv_write(config(), section.c_str(), "Name", name);
    launcher_ini_kv_write(config(), section.c_str(), "NameCustom", "1");
    copy_str(m->gamepad_name[player - 1], 64, name);
}

// Blanks the values instead of removing the section. snes_profile_get reports blank values as
// missing, so the profile no longer counts as existing. The model and the active order stay as
// they are.
void launcher_binds_delete_snes_gamepad(LauncherModel* m, int player)
{
    if (!snes_player(m, player) || !has_pad_id(m, player)) return;
    const std::string section = section_of(m->settings.gamepad_id[player - 1]);
    for (const char* key : {"Controls", "Name", "Deadzone"}) launcher_ini_kv_write(config(), section.c_str(), key, "");
    launcher_ini_kv_write(config(), section.c_str(), "NameCustom", "0");
}

// A profile exists if it has a non-empty Controls or Name. A Deadzone on its own is not enough.
int launcher_binds_snes_profile_exists(LauncherModel* m, int player)
{
    if (!snes_player(m, player) || !has_pad_id(m, player)) return 0;
    char v[512];
    const char* id = m->settings.gamepad_id[player - 1];
    return snes_profile_get(config(), id, "Controls", v, sizeof v) || snes_profile_get(config(), id, "Name", v, sizeof v);
}

// Runs in two passes: first it gives a connected pad to players who want one but have no id, then
// it fills in the names. A null pads skips the first pass, but names stored in the config are
// still loaded.
void launcher_binds_hydrate_snes_pad_names(LauncherModel* m, const LauncherPadInfo* pads, int count)
{
    if (!launcher_model_platform_is(m, "snes")) return;
    // Takes a zero-based player, like the loops below. Source kind 2 is the gamepad.
    auto uses_pad = [&](int p) { return m->settings.source_kind[p] == 2; };
    for (int p = 0; p < 2 && pads; ++p) {
        if (!uses_pad(p) || m->settings.gamepad_id[p][0]) continue;
        const int other = 1 - p;
        for (int i = 0; i < count; ++i) {
            if (!pads[i].guid[0]) continue;
            // A guid held by the other player is passed over, if that player uses a pad. Player 1
            // goes first, so with two different pads connected and no ids stored, player 1 gets
            // the first and player 2 the second.
            if (uses_pad(other) && std::strcmp(pads[i].guid, m->settings.gamepad_id[other]) == 0) continue;
            copy_str(m->settings.gamepad_id[p], 40, pads[i].guid);
            // The profile functions count players from 1, hence p + 1. The id must already be in
            // the model, since it selects the profile section.
            launcher_binds_apply_snes_pad_profile(m, p + 1);
            break;
        }
    }
    for (int p = 0; p < 2; ++p) {
        if (!uses_pad(p) || !m->settings.gamepad_id[p][0]) continue;
        char name[256];
        if (snes_profile_get(config(), m->settings.gamepad_id[p], "Name", name, sizeof name)) {
            copy_str(m->gamepad_name[p], 64, name);
            continue;
        }
        for (int i = 0; pads && i < count; ++i)
            if (std::strcmp(pads[i].guid, m->settings.gamepad_id[p]) == 0) {
                copy_str(m->gamepad_name[p], 64, pads[i].name);
                m->gamepad_index[p] = int(pads[i].id);
            }
    }
}

// Saves the N64 pad's profile under its current name, or under a fallback name made from the id if
// there is none. The model then takes over the name that was saved, and the binds are refreshed.
void launcher_binds_save_n64_gamepad(LauncherModel* m, int player)
{
    if (!n64_player(m, player) || !has_pad_id(m, player)) return;
    const int p = player - 1;
    const char* id = m->settings.gamepad_id[p];
    char name[64];
    if (m->gamepad_name[p][0]) copy_str(name, sizeof name, m->gamepad_name[p]);
    else launcher_pad_fallback_name(id, name, sizeof name);
    // The custom-name flag is read from the store and passed back in, so saving doesn't change
    // whether the name counts as chosen by the user.
    tui_n64_pad_binds_save_profile(n64_pad_path(), id, name, tui_pad_binds_name_is_custom(&kN64PadSpec, n64_pad_path(), id),
                                   std::clamp(m->settings.deadzone[p], 0, 100));
    copy_str(m->gamepad_name[p], 64, name);
    launcher_binds_refresh(m);
}

void launcher_binds_rename_n64_gamepad(LauncherModel* m, int player, const char* name)
{
    if (!n64_player(m, player) || !has_pad_id(m, player) || !name || !*name) return;
    tui_n64_pad_binds_rename(n64_pad_path(), m->settings.gamepad_id[player - 1], name);
    copy_str(m->gamepad_name[player - 1], 64, name);
}

// Deletes the stored profile and moves each of the eight players who used that pad over to source
// 1.
void launcher_binds_delete_n64_gamepad(LauncherModel* m, int player)
{
    if (!n64_player(m, player) || !has_pad_id(m, player)) return;
    char id[40];
    // A local copy, because the loop below changes player sources in the model while it still
    // compares against this id.
    copy_str(id, sizeof id, m->settings.gamepad_id[player - 1]);
    tui_n64_pad_binds_delete(n64_pad_path(), id);
    for (int q = 0; q < 8; ++q)
        if (m->settings.source_kind[q] == 2 && std::strcmp(m->settings.gamepad_id[q], id) == 0)
            launcher_model_set_source(m, q, 1, 0, nullptr, nullptr);
    launcher_binds_refresh(m);
}

// ---------------- Launcher settings of the SNES build ----------------
namespace {

// Selects how a row is parsed and written. The kinds other than Text refer to int fields, which
// are copied as raw bytes.
enum class Kind { Integer, Switch, Text, Output, Vsync, Aspect };
// Ties one ini key to one settings field by byte offset. size is the capacity of a Text field,
// offered points to the game-info flag that enables the row (null means no condition), and min and
// max bound the numeric kinds.
struct SettingRow {
    const char* section;
    const char* key;
    size_t offset;
    size_t size;
    int TolvikLauncherCGameInfo::*offered;
    Kind kind;
    int min, max;
};
#define FIELD(f) offsetof(TolvikLauncherCSettings, f), sizeof(TolvikLauncherCSettings::f)
// Load and save both walk this table, so a row added here is handled in both directions. A field
// of a kind other than Text must be an int.
const SettingRow kSettings[26] = {
    {"Graphics", "WindowScale", FIELD(window_scale), nullptr, Kind::Integer, 1, 8},
    {"Graphics", "Fullscreen", FIELD(fullscreen), nullptr, Kind::Integer, 0, 2},
    {"Graphics", "IgnoreAspectRatio", FIELD(ignore_aspect), nullptr, Kind::Switch, 0, 1},
    {"Graphics", "LinearFiltering", FIELD(linear_filter), nullptr, Kind::Switch, 0, 1},
    {"Graphics", "OutputMethod", FIELD(present_mode), nullptr, Kind::Output, 0, 2},
    {"Graphics", "Shader", FIELD(shader_path), &TolvikLauncherCGameInfo::shader_offered, Kind::Text, 0, 0},
    {"Graphics", "DisplayAspect", FIELD(aspect), &TolvikLauncherCGameInfo::aspect_mask, Kind::Aspect, 0, 2},
    {"Graphics", "FrameBlend", FIELD(frame_blend), &TolvikLauncherCGameInfo::frame_blend_offered, Kind::Switch, 0, 1},
    {"Graphics", "VSync", FIELD(vsync), &TolvikLauncherCGameInfo::vsync_offered, Kind::Vsync, 1, 3},
    {"Graphics", "Renderer", FIELD(renderer_id), &TolvikLauncherCGameInfo::renderer_offered, Kind::Text, 0, 0},
    {"Sound", "EnableAudio", FIELD(audio_on), nullptr, Kind::Switch, 0, 1},
    {"Sound", "AudioFreq", FIELD(audio_rate), nullptr, Kind::Integer, 8000, 96000},
    {"Sound", "Volume", FIELD(volume), nullptr, Kind::Integer, 0, 100},
    {"Sound", "Msu1Enabled", FIELD(msu1_enabled), &TolvikLauncherCGameInfo::msu1_offered, Kind::Switch, 0, 1},
    {"Sound", "Msu1Dir", FIELD(msu1_dir), &TolvikLauncherCGameInfo::msu1_offered, Kind::Text, 0, 0},
    {"General", "SkipLauncher", FIELD(skip_launcher), nullptr, Kind::Switch, 0, 1},
    {"General", "RunAhead", FIELD(run_ahead), &TolvikLauncherCGameInfo::run_ahead_offered, Kind::Integer, 0, 4},
    {"Rewind", "Enabled", FIELD(rewind_enabled), &TolvikLauncherCGameInfo::rewind_offered, Kind::Switch, 0, 1},
    {"Rewind", "Depth", FIELD(rewind_depth), &TolvikLauncherCGameInfo::rewind_offered, Kind::Integer, 1, 600},
    {"Rewind", "Interval", FIELD(rewind_interval), &TolvikLauncherCGameInfo::rewind_offered, Kind::Integer, 1, 60},
    {"Controller", "SourceP1", FIELD(source_kind[0]), nullptr, Kind::Integer, 0, 2},
    {"Controller", "SourceP2", FIELD(source_kind[1]), nullptr, Kind::Integer, 0, 2},
    {"GamepadMap", "Deadzone", FIELD(deadzone[0]), nullptr, Kind::Integer, 0, 100},
    {"GamepadMap", "DeadzoneP2", FIELD(deadzone[1]), nullptr, Kind::Integer, 0, 100},
    {"Controller", "GuidP1", FIELD(gamepad_id[0]), nullptr, Kind::Text, 0, 0},
    {"Controller", "GuidP2", FIELD(gamepad_id[1]), nullptr, Kind::Text, 0, 0},
};
#undef FIELD

// Falls back to "config.ini" in the working directory. info must not be null; the callers check
// that through launcher_settings_supported.
const char* settings_file(const TolvikLauncherCGameInfo* info)
{
    return info->config_ini_path && *info->config_ini_path ? info->config_ini_path : "config.ini";
}

bool offered(const SettingRow& r, const TolvikLauncherCGameInfo* info) { return !r.offered || info->*r.offered != 0; }

// Parses a value by the row's kind. On false, out is left alone and the caller keeps the field's
// present value.
bool read_word(const SettingRow& r, const std::string& v, int* out)
{
    switch (r.kind) {
    case Kind::Output:
        if (ieq(v, "SDL")) *out = 0;
        else if (ieq(v, "SDL-Software")) *out = 1;
        else if (ieq(v, "OpenGL")) *out = 2;
        else return false;
        return true;
    case Kind::Vsync:
        // The numbers differ from the words: "1" or "true" is stored as 1, "0" or "false" as 2,
        // and "adaptive" as 3. written_word maps them back the same way.
        if (ieq(v, "adaptive")) *out = 3;
        else if (v == "0" || ieq(v, "false")) *out = 2;
        else if (v == "1" || ieq(v, "true")) *out = 1;
        else return false;
        return true;
    case Kind::Aspect:
        if (v == "4:3" || ieq(v, "CRT") || v == "0") *out = 0;
        else if (v == "8:7" || ieq(v, "SquarePixels") || v == "1") *out = 1;
        else if (v == "1:1" || ieq(v, "SquareFrame") || v == "2") *out = 2;
        else return false;
        return true;
    case Kind::Switch:
        if (ieq(v, "true")) {
            *out = 1;
            return true;
        }
        if (ieq(v, "false")) {
            *out = 0;
            return true;
        }
        // A switch that is not a word is read as a number, and its range of 0 to 1 rejects the
        // rest.
        [[fallthrough]];
    default: {
        if (v.empty()) return false;
        errno = 0;
        char* end = nullptr;
        const long n = std::strtol(v.c_str(), &end, 10);
        // Trailing text and out-of-range numbers are rejected, not clamped. WindowScale "9" is
        // above its maximum of 8, so the field keeps its old value.
        if (errno || *end || n < r.min || n > r.max) return false;
        *out = int(n);
        return true;
    }
    }
}

// The inverse of read_word: each in-range value is written as a word that reads back as the same
// value.
std::string written_word(const SettingRow& r, int v)
{
    switch (r.kind) {
    case Kind::Output:
        return v == 0 ? "SDL" : v == 1 ? "SDL-Software" : "OpenGL";
    case Kind::Vsync:
        return v == 2 ? "0" : v == 3 ? "adaptive" : "1";
    case Kind::Aspect:
        return v == 0 ? "4:3" : v == 1 ? "8:7" : "1:1";
    default:
        return std::to_string(v);
    }
}

}  // namespace

// Also the null check for info and its system name, on which load and save rely.
int launcher_settings_supported(const TolvikLauncherCGameInfo* info)
{
    return info && info->system_name && ieq(info->system_name, "SUPER NINTENDO") ? 1 : 0;
}

// Overlays the file's values on settings the caller has already filled. Missing keys, rejected
// values and rows the game doesn't offer leave their fields unchanged; with duplicate keys, the
// last acceptable value wins.
void launcher_settings_load(TolvikLauncherCSettings* s, const TolvikLauncherCGameInfo* info)
{
    if (!s || !launcher_settings_supported(info)) return;
    std::istringstream in = psx::bounded_stream(settings_file(info));
    if (!in) return;
    std::string section, raw;
    while (std::getline(in, raw)) {
        if (raw.size() > 2047) continue;
        const std::string line = trim(raw);
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            const size_t close = line.find(']');
            // A header without its ']' gives an empty section name. No row has one, so the keys
            // below it are ignored until the next header.
            section = close == std::string::npos ? "" : trim(line.substr(1, close - 1)).substr(0, 63);
            continue;
        }
        const size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        for (const SettingRow& r : kSettings) {
            if (!ieq(r.section, section) || !ieq(r.key, key) || !offered(r, info)) continue;
            char* field = reinterpret_cast<char*>(s) + r.offset;
            if (r.kind == Kind::Text) {
                // Text must fit with its terminator. A longer value is skipped whole, since a cut
                // path or id would name something else.
                if (value.size() < r.size) std::memcpy(field, value.c_str(), value.size() + 1);
            } else {
                int v = 0;
                // Trailing comments are cut from the non-text kinds alone. Text keeps '#' and ';',
                // which may be part of a path.
                if (read_word(r, trim(value.substr(0, value.find_first_of("#;"))), &v)) std::memcpy(field, &v, sizeof v);
            }
            break;
        }
    }
}

// Writes just the settings that differ from the snapshot taken at start, so untouched keys in the
// file keep their value and spelling.
void launcher_settings_save(const TolvikLauncherCSettings* s, const TolvikLauncherCSettings* at_start,
                            const TolvikLauncherCGameInfo* info)
{
    if (!s || !at_start || !launcher_settings_supported(info)) return;
    const char* path = settings_file(info);
    for (const SettingRow& r : kSettings) {
        if (!offered(r, info)) continue;
        const char* now = reinterpret_cast<const char*>(s) + r.offset;
        const char* before = reinterpret_cast<const char*>(at_start) + r.offset;
        if (r.kind == Kind::Text) {
            // The memchr checks prove that both strings end inside their fields before strcmp
            // reads them. A name with a line break is not written, as it would split into extra
            // ini lines.
            if (!std::memchr(now, 0, r.size) || !std::memchr(before, 0, r.size) || std::strcmp(now, before) == 0 ||
                std::strpbrk(now, "\r\n"))
                continue;
            launcher_ini_kv_write(path, r.section, r.key, now);
        } else {
            int v, v0;
            std::memcpy(&v, now, sizeof v);
            std::memcpy(&v0, before, sizeof v0);
            // An out-of-range value is left unwritten, so the file keeps the entry it had.
            if (v == v0 || v < r.min || v > r.max) continue;
            launcher_ini_kv_write(path, r.section, r.key, written_word(r, v).c_str());
        }
    }
    // A changed source is also stored as an on/off switch in [GamepadMap], which is true for
    // source 2 and false for the others.
    for (int p = 0; p < 2; ++p)
        if (s->source_kind[p] != at_start->source_kind[p])
            launcher_ini_kv_write(path, "GamepadMap", p ? "EnableGamepad2" : "EnableGamepad1",
                                  s->source_kind[p] == 2 ? "true" : "false");
}
