/*
 * Keeps the launcher's current player-setting texts and serves them through a provider table that
 * adds three panels after the features of the wrapped provider. player_settings_configure fills
 * the value map from a baseline and then the settings file, and player_settings_wrap_provider
 * installs the callbacks; both should run before the launcher uses the table. Calls for another
 * package are forwarded to the original provider. A change is validated, written to a freshly
 * loaded copy of the file, and only then put in the map. The path, map, error text and provider
 * pointers are file-level state shared by all of these functions.
 */
#include "config/player_settings_values.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/config_paths.h"
#include "config/player_settings_table.h"
#include "config/session_settings.h"

namespace fs = std::filesystem;

namespace LumivaneV4 {

namespace {

// Set by player_settings_configure; both player_settings_set and player_settings_merge load the
// file from here.
std::string s_player_settings_path;
// Keyed by setting id. It holds what the options page shows, which can include baseline values
// that are not in the file.
PlayerSettingValues s_player_setting_values;
// Empty means the last player_settings_set call raised no error of its own, and
// player_settings_error then asks the original provider.
std::string s_player_settings_error;
// Stays null until a provider is wrapped, so each callback tests it before forwarding. The table
// is not copied through this pointer, so it must outlive the callbacks.
const TolvikLauncherCModProvider* s_player_settings_original = nullptr;
TolvikLauncherCModProvider s_player_settings_provider{};

const char* bool_text(bool b)
{
    return b ? "true" : "false";
}

// Inverse of bool_text. Any text other than "true" reads as false, so validation has to come
// first.
bool is_true(const std::string& t)
{
    return t == "true";
}

// The typed members behind the seven built-in rows (Settings is UserSettings, const or not).
template <typename Settings, typename Flag>
auto typed_bool(Settings& s, const std::string& id, Flag*& flag) -> decltype(&s.fast_boot)
{
    // The comma expression points flag at the matching presence member and returns the value
    // member's address. For other ids flag is left untouched, so callers may read it only after a
    // non-null result. The decltype return type keeps constness, which lets one body serve both
    // the getter and the setter.
    if (id == "video.fast_boot") return flag = &s.has_fast_boot, &s.fast_boot;
    if (id == "video.bios_hle") return flag = &s.has_bios_hle, &s.bios_hle;
    if (id == "video.low_latency_input") return flag = &s.has_low_latency_input, &s.low_latency_input;
    if (id == "controller.mouse_capture") return flag = &s.has_mouse_capture, &s.mouse_capture;
    return nullptr;
}

template <typename Settings, typename Flag>
auto typed_real(Settings& s, const std::string& id, Flag*& flag) -> decltype(&s.fov_scale)
{
    // Same contract as typed_bool, for the two members held as double.
    if (id == "video.fov_scale") return flag = &s.has_fov_scale, &s.fov_scale;
    if (id == "controller.mouse_sensitivity") return flag = &s.has_mouse_sensitivity, &s.mouse_sensitivity;
    return nullptr;
}

// Fixes the row order used everywhere here, built-in rows before extra ones. fn cannot stop the
// walk early, so a search has to ignore the rows after its match.
template <typename Fn>
void for_each_row(Fn fn)
{
    for (const PlayerSettingSpec& row : kExistingPlayerSettings) fn(row);
    for (const PlayerSettingSpec& row : kExtraPlayerSettings) fn(row);
}

// The panels in feature order: id, name, panel.
struct Panel {
    const char* id;
    const char* name;
    const char* panel;
};
// The ids must match those in panel_of_feature and the last column must match the rows' panel
// texts, or a page would list no options.
constexpr Panel kPanels[3] = {{"general", "Startup and input preferences", "General"},
                              {"display", "Advanced graphics", "Display"},
                              {"advanced", "Advanced", "Advanced"}};

// The index-th row of a panel: the built-in rows of that panel first, then the extra rows.
const PlayerSettingSpec* panel_row(const char* panel, int index)
{
    // Counts only rows of this panel. In General, indexes 0 to 5 are the built-in rows and index 6
    // is runtime.bios_hle_keep_intro. A negative or too large index never equals n, so the result
    // stays null.
    const PlayerSettingSpec* found = nullptr;
    int n = 0;
    for_each_row([&](const PlayerSettingSpec& row) {
        if (found || std::strcmp(row.panel, panel) != 0) return;
        if (n++ == index) found = &row;
    });
    return found;
}

// Uses the same panel test as panel_row, so indexes 0 to count - 1 each yield a row.
int panel_row_count(const char* panel)
{
    int n = 0;
    for_each_row([&](const PlayerSettingSpec& row) { n += std::strcmp(row.panel, panel) == 0 ? 1 : 0; });
    return n;
}

// snprintf cuts a text that is too long and still writes the terminator, so size must be the full
// size of dst.
void put(char* dst, size_t size, const std::string& text) { std::snprintf(dst, size, "%s", text.c_str()); }

// Each sentence begins with a blank because it is appended directly after the closing full stop of
// the description. Rows without an extra sentence give an empty text.
const char* extra_sentence(const std::string& id, const PlayerSettingSpec& row)
{
    if (id == "video.fast_boot") return " Skips the boot animation only; kernel initialization and executable loading still run.";
    if (id == "video.bios_hle")
        return " Computes supported BIOS kernel services in the host; this is separate from skipping the animation.";
    if (id == "memcard.dir") return " Explicit per-card paths still take precedence.";
    if (row.type == Resolution) return " Use native,720p,1080p,4k,display,1x-32x or a fixed height.";
    return "";
}

// The items of a row's comma-separated choice list.
std::vector<std::string> choice_items(const char* list)
{
    // "off,mipmap" gives two items. An empty or null list gives one empty item, not zero, because
    // the tail is pushed before the loop ends.
    std::vector<std::string> items;
    const std::string text = list ? list : "";
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        items.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return items;
}

// An unknown or null id gives an empty text, which equals no row's panel. The option callback then
// finds no row and the setter refuses the value.
const char* panel_of_feature(const char* feature_id)
{
    if (!feature_id) return "";
    if (!std::strcmp(feature_id, "general")) return "General";
    if (!std::strcmp(feature_id, "display")) return "Display";
    if (!std::strcmp(feature_id, "advanced")) return "Advanced";
    return "";
}

// A folder named in the settings file, anchored on the file's own folder.
std::string shown_folder(const fs::path& settings_path, const std::string& text)
{
    // The error_code overload avoids an exception; if the absolute path cannot be formed, the text
    // is shown as it stands.
    std::error_code ec;
    const fs::path file = fs::absolute(settings_path, ec);
    if (ec) return text;
    fs::path p = host_resolve(file.parent_path(), text).lexically_normal();
    // A trailing separator survives lexically_normal as an empty file name, so /cfg/cards/ is
    // reduced to /cfg/cards. The has_relative_path test leaves a bare root alone.
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p.string();
}

}  // namespace

// Looks in the typed members first, then in the map of remaining values. Returns false and leaves
// out untouched when the settings do not hold the id, so callers can tell an unset value from an
// empty one.
bool player_setting_typed_get(const UserSettings& s, const std::string& id, std::string& out)
{
    const bool* flag = nullptr;
    // The pointer is tested before flag is read, because flag is still null when the id is not a
    // bool member.
    if (const bool* b = typed_bool(s, id, flag); b && *flag) {
        out = bool_text(*b);
        return true;
    }
    if (const double* r = typed_real(s, id, flag); r && *flag) {
        out = player_setting_text(*r);
        return true;
    }
    if (id == "memcard.dir" && s.has_memcard_dir) {
        out = s.memcard_dir.native();
        return true;
    }
    const auto it = s.player_setting_values.find(id);
    if (it == s.player_setting_values.end()) return false;
    out = it->second;
    return true;
}

// Stores without checking: an unreadable number would become 0. Here the text comes either from
// player_setting_valid or from player_setting_typed_get, whose 17-digit form restores the same
// double. Setting the presence flag matters as much as the value, since the getter ignores a
// member whose flag is false.
void player_setting_typed_set(UserSettings& s, const std::string& id, const std::string& value)
{
    bool* flag = nullptr;
    if (bool* b = typed_bool(s, id, flag)) {
        *b = is_true(value);
        *flag = true;
    } else if (double* r = typed_real(s, id, flag)) {
        *r = std::strtod(value.c_str(), nullptr);
        *flag = true;
    } else if (id == "memcard.dir") {
        s.memcard_dir = fs::path(value);
        s.has_memcard_dir = true;
    } else {
        s.player_setting_values[id] = value;
    }
}

// A reference to the live map, so later successful changes show through it.
const PlayerSettingValues& player_setting_values()
{
    return s_player_setting_values;
}

const std::string& player_settings_last_error()
{
    return s_player_settings_error;
}

// The memory-card folder comes from the argument, not from config. A row with no session setting
// under its id gets no entry.
PlayerSettingValues player_settings_baseline(const SessionConfig& config, const fs::path& memcard_dir)
{
    PlayerSettingValues b;
    for_each_row([&](const PlayerSettingSpec& row) {
        const std::string id = player_setting_id(row);
        if (id == "memcard.dir")
            b[id] = memcard_dir.native();
        else if (const SessionSetting* setting = session_setting_named(id.c_str()))
            b[id] = session_setting_text(*setting, config);
    });
    return b;
}

void player_settings_configure(const fs::path& settings_path, const PlayerSettingValues& baseline)
{
    s_player_settings_path = settings_path.string();
    // Replaces the whole map, so nothing from an earlier call remains. Values found in the file
    // are then laid over the baseline.
    s_player_setting_values = baseline;
    const UserSettings file = load_user_settings(settings_path);
    for_each_row([&](const PlayerSettingSpec& row) {
        const std::string id = player_setting_id(row);
        std::string value;
        // A setting missing from the file keeps its baseline text.
        if (!player_setting_typed_get(file, id, value)) return;
        // The file keeps the folder relative to itself; the row shows where it is.
        if (id == "memcard.dir") value = shown_folder(settings_path, value);
        s_player_setting_values[id] = value;
    });
    s_player_settings_error.clear();
}

// Brings a UserSettings loaded earlier up to date with what the callbacks have since written to
// the file. The view and timing members are copied together with their presence flags, so an unset
// value in the file also becomes unset in target. Table rows are copied only when the file holds
// them; other rows in target stay as they are.
void player_settings_merge(UserSettings& target)
{
    const UserSettings fresh = load_user_settings(s_player_settings_path);
    target.has_adaptive_view = fresh.has_adaptive_view;
    target.adaptive_view = fresh.adaptive_view;
    target.has_timing_mode = fresh.has_timing_mode;
    target.timing_mode = fresh.timing_mode;
    target.has_timing_extra_early = fresh.has_timing_extra_early;
    target.timing_extra_early = fresh.timing_extra_early;
    target.has_timing_extra_late = fresh.has_timing_extra_late;
    target.timing_extra_late = fresh.timing_extra_late;
    for_each_row([&](const PlayerSettingSpec& row) {
        const std::string id = player_setting_id(row);
        std::string value;
        if (player_setting_typed_get(fresh, id, value)) player_setting_typed_set(target, id, value);
    });
}

// Returns the original table unchanged if it is null or lacks one of the five tested slots.
// Otherwise the result points to static storage, which a later call overwrites. The table returned
// here must not be passed back in, or the callbacks would forward to themselves.
const TolvikLauncherCModProvider* player_settings_wrap_provider(const TolvikLauncherCModProvider* original)
{
    if (!original || !original->feature_count || !original->feature_get || !original->feature_option_get ||
        !original->feature_set_option || !original->feature_enable)
        return original;
    s_player_settings_original = original;
    // Copying the whole table first keeps the slots that are not replaced below.
    s_player_settings_provider = *original;
    s_player_settings_provider.error = player_settings_error;
    s_player_settings_provider.feature_count = player_settings_count;
    s_player_settings_provider.feature_get = player_settings_feature;
    s_player_settings_provider.feature_option_get = player_settings_option;
    s_player_settings_provider.feature_choice_get = player_settings_choice;
    s_player_settings_provider.feature_enable = player_settings_enable;
    s_player_settings_provider.feature_set_option = player_settings_set;
    return &s_player_settings_provider;
}

int player_settings_count(void* user)
{
    const auto* p = s_player_settings_original;
    return (p && p->feature_count ? p->feature_count(user) : 0) + 3;
}

int player_settings_feature(void* user, int index, TolvikLauncherCModFeature* out)
{
    const auto* p = s_player_settings_original;
    // Original features keep indexes 0 to n - 1 and the panels take the next three. With n = 5,
    // index 6 is kPanels[1], the Display panel.
    const int n = p && p->feature_count ? p->feature_count(user) : 0;
    if (index >= 0 && index < n) return p->feature_get ? p->feature_get(user, index, out) : 0;
    if (index < 0 || index >= n + 3 || !out) return 0;
    const Panel& panel = kPanels[index - n];
    *out = TolvikLauncherCModFeature{};
    put(out->id, sizeof out->id, panel.id);
    put(out->package_id, sizeof out->package_id, kPlayerSettingsPackage);
    put(out->name, sizeof out->name, panel.name);
    put(out->group, sizeof out->group, panel.panel);
    put(out->note, sizeof out->note,
        "Saved immediately. Applies on the next game launch; command-line and environment overrides still win.");
    out->has_note = 1;
    out->enabled = 1;
    out->option_count = panel_row_count(panel.panel);
    return 1;
}

int player_settings_option(void* user, const char* package_id, const char* feature_id, int index,
                           TolvikLauncherCModOption* out)
{
    // A null package id also goes to the original provider, since it cannot name this one.
    if (!package_id || std::strcmp(package_id, kPlayerSettingsPackage) != 0) {
        const auto* p = s_player_settings_original;
        return p && p->feature_option_get ? p->feature_option_get(user, package_id, feature_id, index, out) : 0;
    }
    const char* panel = panel_of_feature(feature_id);
    // The index counts within the panel, in the order set by for_each_row.
    const PlayerSettingSpec* row = *panel ? panel_row(panel, index) : nullptr;
    if (!row || !out) return 0;
    const std::string id = player_setting_id(*row);
    *out = TolvikLauncherCModOption{};
    put(out->id, sizeof out->id, id);
    put(out->label, sizeof out->label, row->label);
    put(out->group, sizeof out->group, row->panel);
    // operator[] adds an empty text for a row that has no value yet, so the option shows blank.
    put(out->value, sizeof out->value, s_player_setting_values[id]);
    char text[512];
    std::snprintf(text, sizeof text,
                  "Saved to [%s] %s. Applies next launch. Explicit command-line/environment overrides win.%s",
                  row->section, row->key, extra_sentence(id, *row));
    put(out->description, sizeof out->description, text);
    // The kind tells the launcher which form of value to expect: 0 for on/off, 1 for a list, 2 for
    // a whole number. Real, Text and Resolution all use 3 and pass no bounds, so their limits are
    // enforced only when player_settings_set validates the text.
    switch (row->type) {
    case Bool:
        out->kind = 0;
        break;
    case Choice:
        out->kind = 1;
        out->choice_count = int(choice_items(row->choices).size());
        break;
    case Integer:
        out->kind = 2;
        out->min = int64_t(row->min);
        out->max = int64_t(row->max);
        out->step = 1;
        break;
    default:
        out->kind = 3;
        break;
    }
    return 1;
}

int player_settings_choice(void* user, const char* package_id, const char* feature_id, const char* option_id,
                           int index, TolvikLauncherCModChoice* out)
{
    if (!package_id || std::strcmp(package_id, kPlayerSettingsPackage) != 0) {
        const auto* p = s_player_settings_original;
        return p && p->feature_choice_get ? p->feature_choice_get(user, package_id, feature_id, option_id, index, out)
                                          : 0;
    }
    // The row is found by option id alone; feature_id is used only when forwarding.
    const PlayerSettingSpec* row = option_id ? player_setting_named(option_id) : nullptr;
    if (!row || !out || index < 0 || row->type != Choice) return 0;
    const std::vector<std::string> items = choice_items(row->choices);
    if (size_t(index) >= items.size()) return 0;
    *out = TolvikLauncherCModChoice{};
    put(out->value, sizeof out->value, items[size_t(index)]);
    // Choices have no separate display names, so the stored text is also the label.
    put(out->label, sizeof out->label, items[size_t(index)]);
    return 1;
}

int player_settings_set(void* user, const char* package_id, const char* feature_id, const char* option_id,
                        const char* value)
{
    // Cleared even for calls that are forwarded; otherwise an old message from here would hide the
    // original provider's error.
    s_player_settings_error.clear();
    if (!package_id || std::strcmp(package_id, kPlayerSettingsPackage) != 0) {
        const auto* p = s_player_settings_original;
        return p && p->feature_set_option ? p->feature_set_option(user, package_id, feature_id, option_id, value) : 0;
    }
    const PlayerSettingSpec* row = player_setting_named(option_id);
    // The row must also belong to the panel named by feature_id, so video.bloom sent under
    // "general" is refused. player_setting_named accepts a null option_id and gives null.
    if (!row || !value || std::strcmp(row->panel, panel_of_feature(feature_id)) != 0 ||
        !player_setting_valid(*row, value)) {
        s_player_settings_error = "That setting value is not valid.";
        return 0;
    }
    // Loaded anew on each change, so edits made to the file since the last one are kept when it is
    // written back.
    UserSettings file = load_user_settings(s_player_settings_path);
    // Saving after a failed parse would replace the user's file with whatever little was read, so
    // the change is refused instead.
    if (file.parse_failed) {
        s_player_settings_error = "Settings file changed and is invalid. Fix it before saving.";
        return 0;
    }
    player_setting_typed_set(file, option_id, value);
    std::string error;
    if (!save_user_settings(s_player_settings_path, file, &error)) {
        s_player_settings_error = "Could not save settings.toml. " + error;
        return 0;
    }
    // Done last, so after a failed save the map still shows the old value.
    s_player_setting_values[option_id] = value;
    return 1;
}

int player_settings_enable(void* user, const char* package_id, const char* feature_id, int enabled)
{
    // The panels cannot be switched off: nothing is stored, the result only echoes the request as
    // 1 or 0, and player_settings_feature goes on reporting them enabled.
    if (package_id && std::strcmp(package_id, kPlayerSettingsPackage) == 0) return enabled != 0 ? 1 : 0;
    const auto* p = s_player_settings_original;
    return p && p->feature_enable ? p->feature_enable(user, package_id, feature_id, enabled) : 0;
}

const char* player_settings_error(void* user)
{
    // The pointer is into the stored string and is good only until the next player_settings_set or
    // player_settings_configure call.
    if (!s_player_settings_error.empty()) return s_player_settings_error.c_str();
    const auto* p = s_player_settings_original;
    if (p && p->error) return p->error(user);
    return "";
}

}  // namespace LumivaneV4
