/*
 * Turns a TOML settings file into a UserSettings value and back. Loading walks the parsed document
 * through Section lookups that skip a value they cannot use, so one bad key costs only itself; a
 * has_ flag beside a field records that the file supplied it. Saving hands the same struct to
 * SettingsWriter, which emits lines for flagged fields and collects the keys it had to leave out.
 * Settings described by the kExtraPlayerSettings table travel both ways as text in
 * player_setting_values.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include <toml.hpp>

#include "config/config_values.h"
#include "config/player_settings_table.h"
#include "config/runtime_config.h"
#include "config/settings_paths.h"
#include "config/toml_guard.h"
#include "config/user_settings.h"
#include "platform/atomic_write.h"
#include "platform/utf8.h"

namespace fs = std::filesystem;

namespace LumivaneV4 {

namespace {

// Stamped on each save. It has to stay above 1, because read_settings discards fast_boot and
// bios_hle from files whose format is 1 or lower.
constexpr int32_t kWrittenFormat = 2;
// A settings file is a few kilobytes; anything near this is not one.
constexpr uint64_t kSettingsMaxBytes = 1u << 20;
constexpr int64_t kMaxPadCode = 2098151;  // 1000 + 2^21 - 1
// These key tables are indexed by player number minus one, so entry 0 is p1. Each needs at least
// UserSettings::kPlayers entries, because the player loops run to that bound.
const char* const kDevKeys[] = {"p1_device", "p2_device", "p3_device", "p4_device", "p5_device"};
const char* const kAnalogKeys[] = {"p1_analog", "p2_analog", "p3_analog", "p4_analog", "p5_analog"};
const char* const kModeKeys[] = {"p1_mode", "p2_mode", "p3_mode", "p4_mode", "p5_mode"};
const char* const kDzKeys[] = {"p1_deadzone", "p2_deadzone", "p3_deadzone", "p4_deadzone", "p5_deadzone"};

// Lenient lookups: a value of another type is ignored.
struct Section {
    // Null stands for a section that is absent or not a table, and every lookup then finds
    // nothing. Otherwise it points into the parsed document, which must outlive this Section and
    // the pointers that get, text and integer return.
    const toml::value* v = nullptr;

    const toml::value* get(const char* key) const
    {
        if (!v || !v->contains(key)) return nullptr;
        return &v->as_table().at(key);
    }
    // Touches flag and out only on success, so a missing or mistyped key leaves earlier values in
    // place. ranged and nonempty keep the same rule.
    bool boolean(const char* key, bool& flag, bool& out) const
    {
        const toml::value* x = get(key);
        if (!x || !x->is_boolean()) return false;
        out = x->as_boolean();
        flag = true;
        return true;
    }
    const std::string* text(const char* key) const
    {
        const toml::value* x = get(key);
        return x && x->is_string() ? &x->as_string().str : nullptr;
    }
    const int64_t* integer(const char* key) const
    {
        const toml::value* x = get(key);
        return x && x->is_integer() ? &x->as_integer() : nullptr;
    }
    // Takes integers as well as floats, so 2 and 2.0 mean the same. Range tests are left to the
    // caller.
    bool number(const char* key, double& out) const
    {
        const toml::value* x = get(key);
        if (!x) return false;
        if (x->is_integer()) out = double(x->as_integer());
        else if (x->is_floating()) out = x->as_floating();
        else return false;
        return true;
    }
    // Both bounds are inclusive and a value outside them is ignored, not clamped: a volume of 101
    // leaves flag and out as they were. The test is made on the 64-bit value, so the narrowing to
    // int32_t cannot wrap as long as lo and hi fit in 32 bits.
    bool ranged(const char* key, int64_t lo, int64_t hi, bool& flag, int32_t& out) const
    {
        const int64_t* i = integer(key);
        if (!i || *i < lo || *i > hi) return false;
        out = int32_t(*i);
        flag = true;
        return true;
    }
    // An empty string counts as absent, so a blank key cannot overwrite an earlier value.
    bool nonempty(const char* key, bool& flag, std::string& out) const
    {
        const std::string* s = text(key);
        if (!s || s->empty()) return false;
        out = *s;
        flag = true;
        return true;
    }
    bool nonempty_path(const char* key, bool& flag, fs::path& out) const
    {
        std::string s;
        if (!nonempty(key, flag, s)) return false;
        out = s;
        return true;
    }
};

// A key of this name that holds something other than a table is treated like a missing one.
// Section::get relies on that, since toml11 throws on table access to another kind of value.
Section section(const toml::value& root, const char* name)
{
    if (!root.contains(name)) return {};
    const toml::value& v = root.as_table().at(name);
    return v.is_table() ? Section{&v} : Section{};
}

// Integers are formatted straight from their 64-bit value, so a large one does not lose digits on
// a detour through double.
std::string number_text(const toml::value& v)
{
    if (v.is_integer()) return std::to_string(v.as_integer());
    return player_setting_text(v.as_floating());
}

// Converts each listed setting to text, whatever its TOML type, and keeps it only if
// player_setting_valid accepts it. A wrong type or invalid text skips that one row and the loop
// goes on.
void read_extra_settings(const toml::value& root, UserSettings& s)
{
    for (const PlayerSettingSpec& row : kExtraPlayerSettings) {
        const Section sec = section(root, row.section);
        const toml::value* v = sec.get(row.key);
        if (!v) continue;
        std::string text;
        if (row.type == Bool) {
            if (!v->is_boolean()) continue;
            // These exact words are also TOML literals, which lets write_extra_section emit a
            // stored boolean without quotes.
            text = v->as_boolean() ? "true" : "false";
        } else if (row.type == Text || row.type == Choice) {
            if (!v->is_string()) continue;
            text = v->as_string().str;
        } else if (row.type == Resolution && v->is_string()) {
            // A Resolution may be a string or a number; a numeric one falls through to the last
            // branch. Saving quotes it in both cases, so this branch is the one that reads a saved
            // file back.
            text = v->as_string().str;
        } else {
            if (!v->is_integer() && !v->is_floating()) continue;
            text = number_text(*v);
        }
        if (player_setting_valid(row, text)) s.player_setting_values[player_setting_id(row)] = text;
    }
}

// Fills s one section at a time. Order matters in places: the format number comes before the boot
// keys that depend on it, the analog key before the mode key that overrides it, and the per-player
// deadzones before the shared one.
void read_settings(const toml::value& root, UserSettings& s)
{
    if (root.contains("settings_format")) {
        const toml::value& f = root.as_table().at("settings_format");
        // A format outside 1 to 999 is ignored and the field keeps its initial value.
        if (f.is_integer() && f.as_integer() >= 1 && f.as_integer() <= 999) s.settings_format = int32_t(f.as_integer());
    }
    const Section video = section(root, "video");
    if (const std::string* r = video.text("renderer")) s.has_renderer = renderer_kind_from_name(*r, &s.renderer);
    video.ranged("window_width", 640, 7680, s.has_window_width, s.window_width);
    if (video.number("fov_scale", s.fov_scale)) s.has_fov_scale = true;
    video.boolean("auto_skip_fmv", s.has_auto_skip_fmv, s.auto_skip_fmv);
    video.boolean("turbo_loads", s.has_turbo_loads, s.turbo_loads);
    video.boolean("fast_boot", s.has_fast_boot, s.fast_boot);
    video.boolean("bios_hle", s.has_bios_hle, s.bios_hle);
    // Boot keys from a format 1 file are not honoured. Clearing the flags is enough to keep them
    // out of the next save, since the writer tests the flags, and legacy_boot_keys_dropped records
    // that it happened. That save stamps format 2, so boot keys set afterwards survive the next
    // load.
    if (s.settings_format <= 1 && (s.has_fast_boot || s.has_bios_hle)) {
        s.legacy_boot_keys_dropped = true;
        s.has_fast_boot = s.has_bios_hle = false;
    }
    // Unlike the ranged keys, an integer outside 0 to 2 is taken as 0 and still sets the flag, so
    // 5 has the same effect as 0. A boolean maps to 1 or 0.
    if (const toml::value* fs_value = video.get("fullscreen")) {
        if (fs_value->is_integer()) {
            const int32_t v = int32_t(uint32_t(uint64_t(fs_value->as_integer())));
            s.fullscreen = v >= 0 && v <= 2 ? v : 0;
            s.has_fullscreen = true;
        } else if (fs_value->is_boolean()) {
            s.fullscreen = fs_value->as_boolean() ? 1 : 0;
            s.has_fullscreen = true;
        }
    }
    video.boolean("low_latency_input", s.has_low_latency_input, s.low_latency_input);
    video.boolean("render_thread", s.has_render_thread, s.render_thread);
    video.boolean("present_thread", s.has_present_thread, s.present_thread);
    video.boolean("frame_generation", s.has_frame_generation, s.frame_generation);
    if (const std::string* v = video.text("vsync")) {
        // 99 marks an unrecognised word; -1 could not serve because it is the code for adaptive.
        // Codes 1 and 0 each have two spellings and the writer emits one of them, so "off" comes
        // back from a save as "immediate".
        int code = 99;
        if (*v == "on" || *v == "vsync") code = 1;
        if (*v == "off" || *v == "immediate") code = 0;
        if (*v == "adaptive") code = -1;
        if (*v == "vrr") code = 2;
        if (code != 99) {
            s.vsync = code;
            s.has_vsync = true;
        }
    }
    video.boolean("frame_interpolation", s.has_frame_interpolation, s.frame_interpolation);
    if (const int64_t* fps = video.integer("frame_interpolation_fps")) {
        const int32_t v = int32_t(uint32_t(uint64_t(*fps)));
        // Accepts zero or at least 90. Anything else, such as 60 or a negative number, is ignored
        // and the flag is left alone.
        if (v == 0 || v >= 90) {
            s.frame_interpolation_fps = v;
            s.has_frame_interpolation_fps = true;
        }
    }
    if (const std::string* ar = video.text("aspect_ratio"))
        if (parse_aspect_ratio(*ar, s.aspect_num, s.aspect_den)) s.has_aspect_ratio = true;
    video.boolean("adaptive_view", s.has_adaptive_view, s.adaptive_view);

    const Section hotkeys = section(root, "hotkeys");
    hotkeys.ranged("rewind_pad", 0, kMaxPadCode, s.has_rewind_pad, s.rewind_pad);
    hotkeys.ranged("save_state_menu_pad", 0, kMaxPadCode, s.has_save_state_menu_pad, s.save_state_menu_pad);
    double speed = 0;
    if (hotkeys.number("fast_forward_speed", speed) && std::isfinite(speed) && speed >= 1.0 && speed <= 5.0) {
        // Rounds to the nearest tenth: 2.34 becomes 23.4, then 23.9 with the half added, and floor
        // gives 23, so 2.3 is stored. The range was checked first and both its ends are whole
        // tenths, so rounding cannot leave it.
        s.fast_forward_speed = std::floor(speed * 10 + 0.5) / 10;
        s.has_fast_forward_speed = true;
    }
    if (const std::string* mode = hotkeys.text("fast_forward_mode")) {
        // Only these two words count, which is why a single boolean can hold the choice. Another
        // word changes neither the boolean nor its flag.
        if (*mode == "hold" || *mode == "toggle") {
            s.fast_forward_toggle = *mode == "toggle";
            s.has_fast_forward_mode = true;
        }
    }
    hotkeys.ranged("fast_forward_pad", 0, kMaxPadCode, s.has_fast_forward_pad, s.fast_forward_pad);
    hotkeys.ranged("fast_forward_toggle_pad", 0, kMaxPadCode, s.has_fast_forward_toggle_pad, s.fast_forward_toggle_pad);

    section(root, "launcher").boolean("skip_launcher", s.has_skip_launcher, s.skip_launcher);
    section(root, "audio").ranged("volume", 0, 100, s.has_volume, s.volume);
    const Section netplay = section(root, "netplay");
    netplay.nonempty("player_name", s.has_player_name, s.player_name);
    netplay.nonempty("lobby_url", s.has_lobby_url, s.lobby_url);
    section(root, "bios").nonempty_path("path", s.has_bios_path, s.bios_path);
    const Section disc = section(root, "disc");
    disc.nonempty_path("path", s.has_disc_path, s.disc_path);
    if (const int64_t* sel = disc.integer("selected")) {
        const int32_t v = int32_t(uint32_t(uint64_t(*sel)));
        // Numbers below 1 are raised to 1 rather than dropped, so 0 or -3 still marks the key as
        // present. No upper limit is applied here.
        s.disc_selected = v < 1 ? 1 : v;
        s.has_disc_selected = true;
    }
    const Section memcard = section(root, "memcard");
    memcard.nonempty_path("dir", s.has_memcard_dir, s.memcard_dir);
    memcard.nonempty_path("card1", s.has_card1_path, s.card1_path);
    memcard.nonempty_path("card2", s.has_card2_path, s.card2_path);
    memcard.boolean("enable1", s.has_card1_enabled, s.card1_enabled);
    memcard.boolean("enable2", s.has_card2_enabled, s.card2_enabled);
    section(root, "localization").nonempty("language", s.has_language, s.language);
    const Section timing = section(root, "velotta_timing");
    if (const std::string* mode = timing.text("mode")) {
        // Lowercasing first makes the match ignore ASCII case, and the lowered text is what gets
        // stored, so "Easy" is saved as "easy".
        const std::string m = lower_ascii(*mode);
        for (const char* known : {"off", "easy", "stock", "medium", "custom", "permissive"})
            if (m == known) {
                s.timing_mode = m;
                s.has_timing_mode = true;
            }
    }
    timing.ranged("extra_early", 0, 60, s.has_timing_extra_early, s.timing_extra_early);
    timing.ranged("extra_late", 0, 60, s.has_timing_extra_late, s.timing_extra_late);

    const Section controller = section(root, "controller");
    for (int p = 0; p < UserSettings::kPlayers; ++p) {
        bool device_flag = false;
        if (controller.nonempty(kDevKeys[p], device_flag, s.player_device[p])) s.has_player_device[p] = true;
        if (const toml::value* a = controller.get(kAnalogKeys[p]); a && a->is_boolean()) {
            // The boolean form becomes mode 1 for true and 2 for false. The writer emits only the
            // mode key, so a file that uses the analog key moves over to the mode key on its next
            // save.
            s.player_mode[p] = a->as_boolean() ? 1 : 2;
            s.has_player_mode[p] = true;
        }
        // Read after the analog key, so a file holding both ends up with the value of the mode
        // string.
        if (const std::string* m = controller.text(kModeKeys[p])) {
            s.player_mode[p] = pad_mode_from_settings_string(*m, 1);
            s.has_player_mode[p] = true;
        }
        bool dz_flag = false;
        if (controller.ranged(kDzKeys[p], 0, 32767, dz_flag, s.player_deadzone[p])) s.has_player_deadzone[p] = true;
    }
    controller.boolean("multitap", s.has_multitap, s.multitap);
    controller.boolean("multitap_analog", s.has_multitap_analog, s.multitap_analog);
    controller.boolean("jogcon_force_feedback", s.has_jogcon_force_feedback, s.jogcon_force_feedback);
    double sensitivity = 0;
    // A NaN fails these comparisons and an infinity fails one of them, so neither is stored.
    if (controller.number("mouse_sensitivity", sensitivity) && sensitivity >= 0.05 && sensitivity <= 10.0) {
        s.mouse_sensitivity = sensitivity;
        s.has_mouse_sensitivity = true;
    }
    controller.boolean("mouse_capture", s.has_mouse_capture, s.mouse_capture);
    // Must follow the player loop, because the shared value goes only to players without a
    // deadzone of their own. With deadzone = 8000 and p2_deadzone = 3000, player 2 keeps 3000 and
    // the others get 8000. The fill also sets the player flags, so the next save writes a deadzone
    // line for every player.
    if (controller.ranged("deadzone", 0, 32767, s.has_global_deadzone, s.global_deadzone)) {
        for (int p = 0; p < UserSettings::kPlayers; ++p)
            if (!s.has_player_deadzone[p]) {
                s.player_deadzone[p] = s.global_deadzone;
                s.has_player_deadzone[p] = true;
            }
    }
    read_extra_settings(root, s);
}

// A TOML basic string; control characters are escaped so the file stays valid.
std::string quoted(const std::string& text)
{
    std::string out = "\"";
    // The unsigned type matters: as signed char, UTF-8 bytes of 0x80 and above would be negative,
    // fall under the 0x20 test and be escaped one by one. As it is, they are copied through
    // unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04X", c);
                out += buf;
            } else {
                out += char(c);
            }
        }
    }
    return out + "\"";
}

// The stream's default real form: %g with 6 significant digits.
std::string real_text(double v)
{
    char buf[64];
    // 1.2345678 becomes 1.23457, and 2.0 becomes a plain 2, which TOML reads as an integer.
    // Section::number takes both kinds, so the value still loads.
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

const char* bool_text(bool b)
{
    return b ? "true" : "false";
}

// Builds the file text for one UserSettings value. It holds a reference to the settings, so they
// must outlive the writer, and its own copy of the folder. text() appends to a member buffer and
// is meant to run once per writer, since a second call would add the whole file again; refused()
// is complete only after that call.
class SettingsWriter {
public:
    SettingsWriter(const UserSettings& s, const fs::path& folder) : s_(s), folder_(folder) {}

    // TOML dictates the layout: a key belongs to the nearest header above it, so settings_format
    // has to come before [video]. A table may be opened only once, so a section that mixes fixed
    // keys with kExtraPlayerSettings rows is emitted under a single header.
    std::string text()
    {
        line("# lumivane user settings - written by the launcher. Safe to hand-edit.");
        line("# Overrides the bundled game.toml; the command line overrides this file.");
        line("");
        // Writes the current format whatever number was loaded, because the lines below follow the
        // current layout.
        line("settings_format = " + std::to_string(kWrittenFormat));
        line("");
        // Set by hand instead of through header(), which would add a second blank line. Until here
        // section_ is empty, so a refused top-level line would be listed without a section prefix.
        section_ = "video";
        line("[video]");
        write_video();
        write_extra_section("video", false);
        write_extra_section("runtime", true);
        // [audio] holds both extra rows and the volume, so the header is opened when either exists
        // and write_extra_section is told not to open another.
        if (section_has_values("audio") || s_.has_volume) {
            header("audio");
            write_extra_section("audio", false);
            if (s_.has_volume) line("volume = " + std::to_string(s_.volume));
        }
        // The texture-pack choices are player settings too: without this a save drops them.
        write_extra_section("textures", true);
        write_hotkeys();
        if (s_.has_skip_launcher) {
            header("launcher");
            line(std::string("skip_launcher = ") + bool_text(s_.skip_launcher));
        }
        // An empty name or URL is left out even when its flag is set, which matches the reader,
        // where an empty string counts as absent.
        const bool name = s_.has_player_name && !s_.player_name.empty();
        const bool lobby = s_.has_lobby_url && !s_.lobby_url.empty();
        if (name || lobby) {
            header("netplay");
            if (name) line("player_name = " + quoted(s_.player_name));
            if (lobby) line("lobby_url = " + quoted(s_.lobby_url));
        }
        if (s_.has_bios_path) {
            header("bios");
            line("path = " + quoted(relative_to_folder(s_.bios_path, folder_, {}).string()));
        }
        if (s_.has_disc_path || s_.has_disc_selected) {
            header("disc");
            if (s_.has_disc_path) line("path = " + quoted(relative_to_folder(s_.disc_path, folder_, {}).string()));
            if (s_.has_disc_selected) line("selected = " + std::to_string(s_.disc_selected));
        }
        write_memcard();
        write_controller();
        if (s_.has_language) {
            header("localization");
            line("language = " + quoted(s_.language));
        }
        if (s_.has_timing_mode || s_.has_timing_extra_early || s_.has_timing_extra_late) {
            header("velotta_timing");
            if (s_.has_timing_mode) line("mode = " + quoted(s_.timing_mode));
            if (s_.has_timing_extra_early) line("extra_early = " + std::to_string(s_.timing_extra_early));
            if (s_.has_timing_extra_late) line("extra_late = " + std::to_string(s_.timing_extra_late));
        }
        return out_;
    }

    // The "[section] key" of every value left out because TOML cannot hold it.
    const std::vector<std::string>& refused() const { return refused_; }

private:
    // TOML text must be UTF-8: a value that is not (a path in a legacy
    // encoding) is left out rather than making the whole file unreadable.
    void line(const std::string& l)
    {
        if (!psx::utf8_valid(l)) {
            // Recovers the key from the finished line for the error message. The trim is needed
            // because some keys are padded to align their equals signs: a refused "dir     = ..."
            // is reported as "[memcard] dir".
            std::string key = l.substr(0, l.find('='));
            while (!key.empty() && key.back() == ' ') key.pop_back();
            refused_.push_back((section_.empty() ? "" : "[" + section_ + "] ") + key);
            return;
        }
        out_ += l + "\n";
    }
    void header(const char* name)
    {
        line("");
        // Updated before any key of the section is written, so that a refused key is reported
        // under the right name.
        section_ = name;
        line(std::string("[") + name + "]");
    }
    // Card paths also hand the install root to relative_to_folder, which the BIOS and disc paths
    // do not. The result is already quoted, so callers add only the key.
    std::string card_path(const fs::path& p) const
    {
        return quoted(relative_to_folder(p, folder_, g_user_settings_install_root).string());
    }

    void write_video()
    {
        if (s_.has_renderer)
            line(std::string("renderer          = ") + quoted(renderer_kind_name(s_.renderer)));
        if (s_.has_window_width) line("window_width      = " + std::to_string(s_.window_width));
        if (s_.has_fov_scale) line("fov_scale         = " + real_text(s_.fov_scale));
        if (s_.has_auto_skip_fmv) line(std::string("auto_skip_fmv     = ") + bool_text(s_.auto_skip_fmv));
        if (s_.has_fast_boot) line(std::string("fast_boot         = ") + bool_text(s_.fast_boot));
        if (s_.has_bios_hle) line(std::string("bios_hle          = ") + bool_text(s_.bios_hle));
        if (s_.has_fullscreen) line("fullscreen        = " + std::to_string(s_.fullscreen));
        if (s_.has_low_latency_input) line(std::string("low_latency_input = ") + bool_text(s_.low_latency_input));
        if (s_.has_render_thread) line(std::string("render_thread = ") + bool_text(s_.render_thread));
        if (s_.has_present_thread) line(std::string("present_thread = ") + bool_text(s_.present_thread));
        if (s_.has_frame_generation) line(std::string("frame_generation = ") + bool_text(s_.frame_generation));
        if (s_.has_vsync) {
            // Reverses the codes from read_settings. Any value without a word of its own, not just
            // 1, is written as "on", so the result is one the reader knows.
            const char* v = s_.vsync == 0 ? "immediate" : s_.vsync < 0 ? "adaptive" : s_.vsync == 2 ? "vrr" : "on";
            line(std::string("vsync             = ") + quoted(v));
        }
        if (s_.has_frame_interpolation)
            line(std::string("frame_interpolation = ") + bool_text(s_.frame_interpolation));
        if (s_.has_frame_interpolation_fps)
            line("frame_interpolation_fps = " + std::to_string(s_.frame_interpolation_fps));
        if (s_.has_aspect_ratio)
            line("aspect_ratio      = " +
                 quoted(std::to_string(s_.aspect_num) + ":" + std::to_string(s_.aspect_den)));
        if (s_.has_adaptive_view) line(std::string("adaptive_view     = ") + bool_text(s_.adaptive_view));
    }

    void write_hotkeys()
    {
        // The header is written only if a key will follow it, so an unused section leaves no trace
        // in the file. write_memcard and write_controller test their flags for the same reason.
        if (!(s_.has_rewind_pad || s_.has_save_state_menu_pad || s_.has_fast_forward_pad ||
              s_.has_fast_forward_toggle_pad || s_.has_fast_forward_speed || s_.has_fast_forward_mode))
            return;
        header("hotkeys");
        if (s_.has_rewind_pad) line("rewind_pad = " + std::to_string(s_.rewind_pad));
        if (s_.has_save_state_menu_pad) line("save_state_menu_pad = " + std::to_string(s_.save_state_menu_pad));
        if (s_.has_fast_forward_speed) {
            double v = s_.fast_forward_speed;
            // Applies the reader's limits again, because the settings may have changed since
            // loading: 7 is clamped to 5 and 2.34 is rounded to 2.3. The finite test comes first
            // because std::clamp does not handle a NaN; that case and the infinities become 4.0.
            v = std::isfinite(v) ? std::floor(std::clamp(v, 1.0, 5.0) * 10 + 0.5) / 10 : 4.0;
            line("fast_forward_speed = " + real_text(v));
        }
        if (s_.has_fast_forward_mode)
            line("fast_forward_mode = " + quoted(s_.fast_forward_toggle ? "toggle" : "hold"));
        if (s_.has_fast_forward_pad) line("fast_forward_pad = " + std::to_string(s_.fast_forward_pad));
        if (s_.has_fast_forward_toggle_pad)
            line("fast_forward_toggle_pad = " + std::to_string(s_.fast_forward_toggle_pad));
    }

    void write_memcard()
    {
        if (!(s_.has_memcard_dir || s_.has_card1_path || s_.has_card2_path || s_.has_card1_enabled ||
              s_.has_card2_enabled))
            return;
        header("memcard");
        if (s_.has_memcard_dir) line("dir     = " + card_path(s_.memcard_dir));
        if (s_.has_card1_path) line("card1   = " + card_path(s_.card1_path));
        if (s_.has_card2_path) line("card2   = " + card_path(s_.card2_path));
        if (s_.has_card1_enabled) line(std::string("enable1 = ") + bool_text(s_.card1_enabled));
        if (s_.has_card2_enabled) line(std::string("enable2 = ") + bool_text(s_.card2_enabled));
    }

    void write_controller()
    {
        // Gathers every reason to open the section, including the player arrays below, so that one
        // header covers the extra rows, the player keys and the shared keys.
        bool any = section_has_values("controller") || s_.has_global_deadzone || s_.has_multitap ||
                   s_.has_multitap_analog || s_.has_jogcon_force_feedback || s_.has_mouse_sensitivity ||
                   s_.has_mouse_capture;
        for (int p = 0; p < UserSettings::kPlayers; ++p)
            any = any || s_.has_player_device[p] || s_.has_player_mode[p] || s_.has_player_deadzone[p];
        if (!any) return;
        header("controller");
        write_extra_section("controller", false);
        for (int p = 0; p < UserSettings::kPlayers; ++p) {
            if (s_.has_player_device[p]) line(std::string(kDevKeys[p]) + " = " + quoted(s_.player_device[p]));
            if (s_.has_player_mode[p])
                line(std::string(kModeKeys[p]) + "   = " + quoted(pad_mode_to_string(s_.player_mode[p])));
            if (s_.has_player_deadzone[p])
                line(std::string(kDzKeys[p]) + " = " + std::to_string(s_.player_deadzone[p]));
        }
        if (s_.has_multitap) line(std::string("multitap  = ") + bool_text(s_.multitap));
        if (s_.has_multitap_analog) line(std::string("multitap_analog = ") + bool_text(s_.multitap_analog));
        if (s_.has_jogcon_force_feedback)
            line(std::string("jogcon_force_feedback = ") + bool_text(s_.jogcon_force_feedback));
        if (s_.has_mouse_sensitivity) {
            char buf[64];
            // Three decimals are enough for the smallest value the reader accepts, 0.05, which is
            // written as 0.050.
            std::snprintf(buf, sizeof buf, "%.3f", s_.mouse_sensitivity);
            line(std::string("mouse_sensitivity = ") + buf);
        }
        if (s_.has_mouse_capture) line(std::string("mouse_capture = ") + bool_text(s_.mouse_capture));
        // The shared deadzone carries only its own value: writing player 1's
        // here would hand player 1's deadzone to every other player on reload.
        if (s_.has_global_deadzone) line("deadzone  = " + std::to_string(s_.global_deadzone));
    }

    // Looks only for a stored entry, whereas write_extra_section also skips invalid ones. A header
    // may therefore end up with no keys under it, which is still valid TOML.
    bool section_has_values(const char* name) const
    {
        for (const PlayerSettingSpec& row : kExtraPlayerSettings)
            if (std::string(row.section) == name && s_.player_setting_values.count(player_setting_id(row))) return true;
        return false;
    }

    void write_extra_section(const char* name, bool with_header)
    {
        if (!section_has_values(name)) return;
        if (with_header) header(name);
        for (const PlayerSettingSpec& row : kExtraPlayerSettings) {
            if (std::string(row.section) != name) continue;
            const auto it = s_.player_setting_values.find(player_setting_id(row));
            // Checked again because a value may have been set by code other than the loader, and
            // unquoted text goes into the file as it stands.
            if (it == s_.player_setting_values.end() || !player_setting_valid(row, it->second)) continue;
            // These types need TOML quotes. The others are stored as true, false or number text,
            // which is already a literal.
            const bool text_like = row.type == Text || row.type == Choice || row.type == Resolution;
            line(std::string(row.key) + " = " + (text_like ? quoted(it->second) : it->second));
        }
    }

    const UserSettings& s_;
    const fs::path folder_;
    std::string out_;
    std::string section_;
    std::vector<std::string> refused_;
};

}  // namespace

// Every outcome is returned inside UserSettings. An empty path or a missing file gives plain
// defaults with no error, while any other read failure sets parse_failed and load_error.
UserSettings load_user_settings(const fs::path& path)
{
    UserSettings s;
    if (path.empty()) return s;
    TomlDocument doc = read_toml_file(path, kSettingsMaxBytes);
    if (doc.status == TomlReadStatus::Missing) return s;
    if (!doc.ok()) {
        s.parse_failed = true;
        s.load_error = std::move(doc.error);
        // These two let the caller tell an unreadable file, or a path that is not a file, from
        // other failures; parse_failed is set in each case.
        s.unreadable = doc.status == TomlReadStatus::Unreadable;
        s.not_a_file = doc.status == TomlReadStatus::NotAFile;
        return s;
    }
    try {
        read_settings(doc.value, s);
    } catch (...) {
        // A value shape the lenient reader did not expect: keep what was read.
    }
    return s;
}

// Returns true only when the write succeeded and no line was refused. False therefore covers two
// cases: nothing was saved, or the file was saved without the values that are not UTF-8. The error
// text tells them apart, and error may be null.
bool save_user_settings(const fs::path& path, const UserSettings& settings, std::string* error)
{
    std::error_code ec;
    // A failure to create the folder is not reported here; the write below decides whether the
    // save succeeds.
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    // A bare file name has no parent, so the current directory stands in for it. The folder is
    // made absolute before the writer relates stored paths to it.
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    SettingsWriter writer(settings, fs::absolute(folder, ec));
    const std::string text = writer.text();
    std::string write_error;
    if (!psx::atomic_write_file(path, text, &write_error)) {
        if (error) *error = path.string() + " could not be saved: " + write_error;
        return false;
    }
    if (writer.refused().empty()) return true;
    if (error) {
        std::string names;
        // Joins the keys into a list such as "[disc] path, [memcard] dir".
        for (const std::string& r : writer.refused()) names += (names.empty() ? "" : ", ") + r;
        *error = path.string() + ": " + names + " not saved: the text is not UTF-8, which settings files must be. "
                 "Every other setting was saved.";
    }
    return false;
}

}  // namespace LumivaneV4
