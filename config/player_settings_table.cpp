/*
 * Holds the rows that describe the player settings and the rules a value text must pass before it
 * is accepted. The two arrays are constant: player_setting_named finds a row by its id, and
 * player_setting_valid judges a text against that row's type, bounds or choice list. Values travel
 * as text, so the player_setting_text overloads turn numbers into texts the validator can read
 * back. No current value is kept here, so the calls need no particular order.
 */
#include "config/player_settings_table.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/runtime_config.h"

namespace LumivaneV4 {

namespace {

// Counted in bytes, so a UTF-8 text with multi-byte characters reaches the limit with fewer
// characters.
constexpr size_t kMaxValueBytes = 255;
// For rows with only a lower bound; a finite maximum lets the same v > row.max test serve each
// numeric row.
constexpr double kNoUpperBound = 1e12;

// Compares value with each comma-separated item exactly, case included. An empty value is refused
// first, because the split can yield empty items that would otherwise match it. With "off,fxaa"
// the items start at 0 and 4; the search from 4 finds no comma, so "fxaa" is the last item tested.
bool in_choices(const char* choices, const std::string& value)
{
    if (value.empty()) return false;
    const std::string list = choices;
    size_t start = 0;
    while (start <= list.size()) {
        const size_t comma = list.find(',', start);
        const std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (item == value) return true;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return false;
}

}  // namespace

// The number of rows must equal the declared count: a missing row would be zero-filled, and
// player_setting_id would then build a string from a null section. The validator reads min and max
// for Integer and Real rows only. The bound 1e-6 on fov_scale keeps the value above zero, so the
// text "0" is refused.
const PlayerSettingSpec kExistingPlayerSettings[kExistingPlayerSettingCount] = {
    {"video", "fov_scale", "Projection scale (0-8)", "Display", Real, 1e-6, 8, ""},
    {"video", "fast_boot", "Skip BIOS boot animation", "General", Bool, 0, 1, ""},
    {"video", "bios_hle", "Use BIOS kernel HLE", "General", Bool, 0, 1, ""},
    {"video", "low_latency_input", "Resample input before present", "General", Bool, 0, 1, ""},
    {"memcard", "dir", "Default memory-card folder", "General", Text, 0, 0, ""},
    {"controller", "mouse_sensitivity", "PS1 Mouse sensitivity (0.05-10)", "General", Real, 0.05, 10, ""},
    {"controller", "mouse_capture", "Capture PS1 Mouse pointer", "General", Bool, 0, 1, ""},
};

// Ids must be unique across both arrays, since lookup stops at the first match. Choice lists have
// no blanks after the commas because a blank would become part of the item. Row order also decides
// each option's index within its panel.
const PlayerSettingSpec kExtraPlayerSettings[kExtraPlayerSettingCount] = {
    {"video", "antialiasing_mode", "Post-process antialiasing", "Display", Choice, 0, 0, "off,fxaa,fxaa_hq"},
    {"video", "bloom", "Bloom strength (0-2)", "Display", Real, 0, 2, ""},
    {"video", "post_shader", "Post-effect chain (.pfx)", "Display", Text, 0, 0, ""},
    {"video", "supersample", "Supersample multiplier (1-4)", "Display", Real, 1, 4, ""},
    {"video", "pgxp_tolerance", "PGXP tolerance (-1 disables clamp)", "Display", Real, -1, kNoUpperBound, ""},
    {"video", "pgxp_position_fallback", "PGXP position fallback", "Display", Bool, 0, 1, ""},
    {"video", "pgxp_preserve_projection", "Preserve PGXP projection", "Display", Bool, 0, 1, ""},
    {"video", "pgxp_depth_buffer", "PGXP depth buffer", "Display", Bool, 0, 1, ""},
    {"video", "fmv_chroma_smoothing", "FMV chroma smoothing", "Display", Bool, 0, 1, ""},
    {"video", "fmv_crop_to_picture", "Crop movies to the picture", "Display", Bool, 0, 1, ""},
    {"video", "texture_lod", "Texture mipmaps", "Display", Choice, 0, 0, "off,mipmap"},
    {"video", "anisotropic_filtering", "Anisotropic filtering (1-16)", "Display", Integer, 1, 16, ""},
    {"video", "accurate_blending", "Accurate blending", "Display", Bool, 0, 1, ""},
    {"video", "dithering", "Dithering", "Display", Choice, 0, 0, "off,on,fine"},
    {"video", "pgxp_color_correction", "PGXP color correction", "Display", Bool, 0, 1, ""},
    {"video", "pgxp_seam", "PGXP seam correction", "Display", Choice, 0, 0, "off,fine,wide"},
    {"video", "pgxp_depth_threshold", "PGXP depth threshold", "Display", Real, 0, kNoUpperBound, ""},
    {"video", "texture_window_batching", "Texture-window batching", "Display", Bool, 0, 1, ""},
    {"video", "frame_generation_method", "Smooth-motion method", "Display", Choice, 0, 0, "redraw,reprojection"},
    {"video", "dynamic_resolution_min", "Automatic-resolution floor", "Display", Resolution, 0, 0, ""},
    {"video", "match_display_max_lines", "Display-match ceiling (0=none)", "Display", Integer, 0, 8640, ""},
    {"video", "supersample_disable_at_lines", "Disable supersampling at height (0=never)", "Display", Integer, 0,
     8640, ""},
    {"video", "geometry_correction", "PGXP vertex correction", "Display", Bool, 0, 1, ""},
    {"video", "perspective_texturing", "Perspective-correct textures", "Display", Bool, 0, 1, ""},
    {"runtime", "bios_hle_keep_intro", "Keep BIOS intro with kernel HLE", "General", Bool, 0, 1, ""},
    {"audio", "buffer_ms", "Audio buffer (milliseconds)", "General", Integer, 30, 500, ""},
    {"controller", "anti_deadzone", "Analog anti-deadzone (0-32767)", "General", Integer, 0, 32767, ""},
    {"controller", "experimental_jogcon_force_feedback_invert", "Invert JogCon force feedback", "General", Bool, 0, 1,
     ""},
    {"controller", "select_shortcuts", "Enable fallback Select shortcuts", "General", Bool, 0, 1, ""},
    {"runtime", "gpu_draw_timing", "GPU drawing time (some games need it to load)", "Advanced", Bool, 0, 1, ""},
    {"textures", "pack", "Texture-pack folder", "Display", Text, 0, 0, ""},
    {"textures", "replace", "Show replacement textures", "Display", Bool, 0, 1, ""},
    {"textures", "dump", "Dump the game's textures into the pack", "Display", Bool, 0, 1, ""},
};

std::string player_setting_id(const PlayerSettingSpec& row)
{
    return std::string(row.section) + "." + row.key;
}

// Matches the whole id, case included, so "video.bloom" is found and "bloom" is not. The pointer
// refers to a constant array and stays valid for the whole run.
const PlayerSettingSpec* player_setting_named(const char* id)
{
    if (!id) return nullptr;
    for (const PlayerSettingSpec& row : kExistingPlayerSettings)
        if (player_setting_id(row) == id) return &row;
    for (const PlayerSettingSpec& row : kExtraPlayerSettings)
        if (player_setting_id(row) == id) return &row;
    return nullptr;
}

// Applies the length and line-break rules to all types first, then the rule of the row's type.
// Integer and Real leave the switch and share the numeric test below it.
bool player_setting_valid(const PlayerSettingSpec& row, const std::string& value)
{
    if (value.size() > kMaxValueBytes) return false;
    if (value.find_first_of("\n\r") != std::string::npos) return false;
    switch (row.type) {
    case Bool:
        return value == "true" || value == "false";
    case Text:
        return true;
    case Choice:
        return in_choices(row.choices, value);
    case Resolution: {
        int32_t code = 0;
        // Code -2 is the automatic resolution, which cannot serve as its own floor.
        return parse_resolution_text(value, code) && code != -2;
    }
    default:
        break;
    }
    const char* begin = value.c_str();
    char* end = nullptr;
    // strtod reports overflow only through errno and does not clear it on success, so an old error
    // would make a good number fail.
    errno = 0;
    const double v = std::strtod(begin, &end);
    // Requires at least one parsed character and nothing left over, so "12ms" fails. The isfinite
    // test is needed because strtod also accepts "nan", which would slip past both range
    // comparisons.
    if (errno != 0 || end == begin || *end != '\0' || !std::isfinite(v) || v < row.min || v > row.max) return false;
    // Tests the value, not the spelling: "30.0" passes for an Integer row and "30.5" does not.
    if (row.type == Integer && v != std::floor(v)) return false;
    const std::string key = row.key;
    // The row's range is continuous from 0 to 8640, but these two keys allow only 0 or 240 and up,
    // so 100 is refused here. read_video applies the same rule.
    if ((key == "match_display_max_lines" || key == "supersample_disable_at_lines") && v != 0 && v < 240) return false;
    return true;
}

std::string player_setting_text(double v)
{
    // Seventeen significant digits let strtod recover the same double; the longest result, about
    // 24 characters, fits easily.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

std::string player_setting_text(float v)
{
    // Widening is exact, so the text shows the float's real value: 0.1f becomes
    // 0.10000000149011612.
    return player_setting_text(double(v));
}

std::string player_setting_text(int v)
{
    return std::to_string(v);
}

}  // namespace LumivaneV4
