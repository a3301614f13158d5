#include "config/player_settings_values.h"

#include <cstdlib>
#include <cstring>

#include "config/host_options.h"
#include "config/ir_presets.h"
#include "config/player_settings_table.h"
#include "config/runtime_config.h"

namespace fs = std::filesystem;

namespace LumivaneV4 {

namespace {

std::string s_player_settings_path;
PlayerSettingValues s_player_setting_values;
std::string s_player_settings_error;
const TolvikLauncherCModProvider* s_player_settings_original = nullptr;
TolvikLauncherCModProvider s_player_settings_provider{};

const char* bool_text(bool b)
{
    return b ? "true" : "false";
}

bool is_true(const std::string& t)
{
    return t == "true";
}

// The typed members behind the seven built-in rows (Settings is UserSettings, const or not).
template <typename Settings, typename Flag>
auto typed_bool(Settings& s, const std::string& id, Flag*& flag) -> decltype(&s.fast_boot)
{
    if (id == "video.fast_boot") return flag = &s.has_fast_boot, &s.fast_boot;
    if (id == "video.bios_hle") return flag = &s.has_bios_hle, &s.bios_hle;
    if (id == "video.low_latency_input") return flag = &s.has_low_latency_input, &s.low_latency_input;
    if (id == "controller.mouse_capture") return flag = &s.has_mouse_capture, &s.mouse_capture;
    return nullptr;
}

template <typename Settings, typename Flag>
auto typed_real(Settings& s, const std::string& id, Flag*& flag) -> decltype(&s.fov_scale)
{
    if (id == "video.fov_scale") return flag = &s.has_fov_scale, &s.fov_scale;
    if (id == "controller.mouse_sensitivity") return flag = &s.has_mouse_sensitivity, &s.mouse_sensitivity;
    return nullptr;
}

template <typename Fn>
void for_each_row(Fn fn)
{
    for (const PlayerSettingSpec& row : kExistingPlayerSettings) fn(row);
    for (const PlayerSettingSpec& row : kExtraPlayerSettings) fn(row);
}

const char* panel_of_feature(const char* feature_id)
{
    if (!feature_id) return "";
    if (!std::strcmp(feature_id, "general")) return "General";
    if (!std::strcmp(feature_id, "display")) return "Display";
    if (!std::strcmp(feature_id, "advanced")) return "Advanced";
    return "";
}

}  // namespace

bool player_setting_typed_get(const UserSettings& s, const std::string& id, std::string& out)
{
    const bool* flag = nullptr;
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

const PlayerSettingValues& player_setting_values()
{
    return s_player_setting_values;
}

const std::string& player_settings_last_error()
{
    return s_player_settings_error;
}

PlayerSettingValues player_settings_baseline(bool fast_boot, bool bios_hle, bool keep_intro, int audio_buffer_ms,
                                             const fs::path& memcard_dir)
{
    auto choice = [](int v, std::initializer_list<const char*> names) {
        const int i = v < 0 || v >= int(names.size()) ? int(names.size()) - 1 : v;
        return std::string(names.begin()[i]);
    };
    std::string dynres = player_setting_text(int(g_video_dynres_min));
    for (const PsxIrPreset& p : k_psx_ir_presets)
        if (p.code == g_video_dynres_min) {
            dynres = p.key;
            break;
        }
    PlayerSettingValues b;
    b["video.antialiasing_mode"] = choice(g_video_post_aa, {"off", "fxaa", "fxaa_hq"});
    b["video.bloom"] = player_setting_text(g_video_bloom);
    b["video.post_shader"] = g_video_post_shader;
    b["video.supersample"] = player_setting_text(double(g_video_ss_milli) / 1000.0);
    b["video.pgxp_tolerance"] = player_setting_text(g_video_pgxp_tolerance);
    b["video.pgxp_position_fallback"] = bool_text(g_video_pgxp_position_fallback);
    b["video.pgxp_preserve_projection"] = bool_text(g_video_pgxp_preserve_projection);
    b["video.pgxp_depth_buffer"] = bool_text(g_video_pgxp_depth_buffer);
    b["video.fmv_chroma_smoothing"] = bool_text(g_video_fmv_chroma);
    b["video.fmv_crop_to_picture"] = bool_text(g_video_fmv_crop);
    b["video.texture_lod"] = g_video_texture_lod ? "mipmap" : "off";
    b["video.anisotropic_filtering"] = player_setting_text(int(g_video_aniso));
    b["video.accurate_blending"] = bool_text(g_video_accurate_blending);
    b["video.dithering"] = choice(g_video_dithering, {"off", "on", "fine"});
    b["video.pgxp_color_correction"] = bool_text(g_video_pgxp_color_correction);
    b["video.pgxp_seam"] = choice(g_video_pgxp_seam, {"off", "fine", "wide"});
    b["video.pgxp_depth_threshold"] = player_setting_text(g_video_pgxp_depth_threshold);
    b["video.texture_window_batching"] = bool_text(g_player_texture_window_batching);
    b["video.frame_generation_method"] = g_frame_generation_method ? "reprojection" : "redraw";
    b["video.dynamic_resolution_min"] = dynres;
    b["video.match_display_max_lines"] = player_setting_text(int(g_video_match_max_lines));
    b["video.supersample_disable_at_lines"] = player_setting_text(int(g_video_ss_disable_at_lines));
    b["video.geometry_correction"] = bool_text(g_video_geometry_correction);
    b["video.perspective_texturing"] = bool_text(g_video_perspective_texturing);
    b["runtime.bios_hle_keep_intro"] = bool_text(keep_intro);
    b["audio.buffer_ms"] = player_setting_text(audio_buffer_ms);
    b["controller.anti_deadzone"] = player_setting_text(int(controller_anti_deadzone));
    b["controller.experimental_jogcon_force_feedback_invert"] = bool_text(g_jogcon_ffb_invert);
    b["controller.select_shortcuts"] = bool_text(g_title_select_shortcuts);
    b["runtime.gpu_draw_timing"] = bool_text(player_setting_render_hooks().gpu_draw_timing() != 0);
    b["video.fast_boot"] = bool_text(fast_boot);
    b["video.bios_hle"] = bool_text(bios_hle);
    b["video.fov_scale"] = player_setting_text(g_fov_scale);
    b["video.low_latency_input"] = bool_text(g_low_latency_input);
    b["memcard.dir"] = memcard_dir.native();
    b["controller.mouse_sensitivity"] = player_setting_text(g_mouse_sensitivity);
    b["controller.mouse_capture"] = bool_text(g_mouse_capture_wanted);
    return b;
}

void player_settings_configure(const fs::path& settings_path, const PlayerSettingValues& baseline)
{
    s_player_settings_path = settings_path.string();
    s_player_setting_values = baseline;
    const UserSettings file = load_user_settings(settings_path);
    for_each_row([&](const PlayerSettingSpec& row) {
        const std::string id = player_setting_id(row);
        std::string value;
        if (player_setting_typed_get(file, id, value)) s_player_setting_values[id] = value;
    });
    s_player_settings_error.clear();
}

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

void apply_extra_player_settings(const UserSettings& settings, bool& keep_intro, int& audio_buffer_ms)
{
    for (const PlayerSettingSpec& row : kExtraPlayerSettings) {
        const std::string id = player_setting_id(row);
        const auto it = settings.player_setting_values.find(id);
        if (it == settings.player_setting_values.end() || !player_setting_valid(row, it->second)) continue;
        const std::string& t = it->second;
        const double real = std::strtod(t.c_str(), nullptr);
        const int integer = std::atoi(t.c_str());
        const int on = is_true(t) ? 1 : 0;
        if (id == "video.antialiasing_mode") g_video_post_aa = t == "off" ? 0 : t == "fxaa" ? 1 : 2;
        else if (id == "video.bloom") g_video_bloom = float(real);
        else if (id == "video.post_shader") g_video_post_shader = t;
        else if (id == "video.supersample") g_video_ss_milli = g_title_ss_milli = int32_t(real * 1000.0 + 0.5);
        else if (id == "video.pgxp_tolerance") {
            g_video_pgxp_tolerance = float(real);
            g_video_pgxp_tolerance_set = 1;
        } else if (id == "video.pgxp_position_fallback") {
            g_video_pgxp_position_fallback = on;
            g_video_pgxp_position_fallback_set = 1;
        } else if (id == "video.pgxp_preserve_projection") g_video_pgxp_preserve_projection = on;
        else if (id == "video.pgxp_depth_buffer") g_video_pgxp_depth_buffer = on;
        else if (id == "video.fmv_chroma_smoothing") g_video_fmv_chroma = on;
        else if (id == "video.fmv_crop_to_picture") g_video_fmv_crop = on;
        else if (id == "video.texture_lod") g_video_texture_lod = t == "off" ? 0 : 1;
        else if (id == "video.anisotropic_filtering") g_video_aniso = integer;
        else if (id == "video.accurate_blending") g_video_accurate_blending = on;
        else if (id == "video.dithering") g_video_dithering = t == "off" ? 0 : t == "on" ? 1 : 2;
        else if (id == "video.pgxp_color_correction") g_video_pgxp_color_correction = on;
        else if (id == "video.pgxp_seam") g_video_pgxp_seam = t == "off" ? 0 : t == "fine" ? 1 : 2;
        else if (id == "video.pgxp_depth_threshold") g_video_pgxp_depth_threshold = float(real);
        else if (id == "video.texture_window_batching") {
            g_player_texture_window_batching = on;
            player_setting_render_hooks().gl_renderer_set_texture_window_batching(on);
        } else if (id == "video.frame_generation_method") g_frame_generation_method = t == "redraw" ? 0 : 1;
        else if (id == "video.dynamic_resolution_min") {
            int32_t code = 0;
            if (parse_resolution_text(t, code)) g_video_dynres_min = code;
        } else if (id == "video.match_display_max_lines") g_video_match_max_lines = integer;
        else if (id == "video.supersample_disable_at_lines") g_video_ss_disable_at_lines = integer;
        else if (id == "video.geometry_correction") {
            g_video_geometry_correction = on;
            g_player_geometry_set = 1;
        } else if (id == "video.perspective_texturing") {
            g_video_perspective_texturing = on;
            g_player_texture_set = 1;
        } else if (id == "runtime.bios_hle_keep_intro") keep_intro = on != 0;
        else if (id == "audio.buffer_ms") audio_buffer_ms = integer;
        else if (id == "controller.anti_deadzone") controller_anti_deadzone = integer;
        else if (id == "controller.experimental_jogcon_force_feedback_invert") g_jogcon_ffb_invert = uint8_t(on);
        else if (id == "controller.select_shortcuts") g_title_select_shortcuts = g_player_title_select_allowed ? on : 0;
        else if (id == "runtime.gpu_draw_timing") player_setting_render_hooks().gpu_set_draw_timing(on);
    }
}

const TolvikLauncherCModProvider* player_settings_wrap_provider(const TolvikLauncherCModProvider* original)
{
    if (!original || !original->feature_count || !original->feature_get || !original->feature_option_get ||
        !original->feature_set_option || !original->feature_enable)
        return original;
    s_player_settings_original = original;
    s_player_settings_provider = *original;
    s_player_settings_provider.error = player_settings_error;
    s_player_settings_provider.feature_count = player_settings_count;
    s_player_settings_provider.feature_enable = player_settings_enable;
    s_player_settings_provider.feature_set_option = player_settings_set;
    return &s_player_settings_provider;
}

int player_settings_count(void* user)
{
    const auto* p = s_player_settings_original;
    return (p && p->feature_count ? p->feature_count(user) : 0) + 3;
}

int player_settings_set(void* user, const char* package_id, const char* feature_id, const char* option_id,
                        const char* value)
{
    s_player_settings_error.clear();
    if (!package_id || std::strcmp(package_id, kPlayerSettingsPackage) != 0) {
        const auto* p = s_player_settings_original;
        return p && p->feature_set_option ? p->feature_set_option(user, package_id, feature_id, option_id, value) : 0;
    }
    const PlayerSettingSpec* row = player_setting_named(option_id);
    if (!row || !value || std::strcmp(row->panel, panel_of_feature(feature_id)) != 0 ||
        !player_setting_valid(*row, value)) {
        s_player_settings_error = "That setting value is not valid.";
        return 0;
    }
    UserSettings file = load_user_settings(s_player_settings_path);
    if (file.parse_failed) {
        s_player_settings_error = "Settings file changed and is invalid. Fix it before saving.";
        return 0;
    }
    player_setting_typed_set(file, option_id, value);
    if (!save_user_settings(s_player_settings_path, file)) {
        s_player_settings_error = "Could not save settings.toml.";
        return 0;
    }
    s_player_setting_values[option_id] = value;
    return 1;
}

int player_settings_enable(void* user, const char* package_id, const char* feature_id, int enabled)
{
    if (package_id && std::strcmp(package_id, kPlayerSettingsPackage) == 0) return enabled != 0 ? 1 : 0;
    const auto* p = s_player_settings_original;
    return p && p->feature_enable ? p->feature_enable(user, package_id, feature_id, enabled) : 0;
}

const char* player_settings_error(void* user)
{
    if (!s_player_settings_error.empty()) return s_player_settings_error.c_str();
    const auto* p = s_player_settings_original;
    if (p && p->error) return p->error(user);
    return "";
}

}  // namespace LumivaneV4
