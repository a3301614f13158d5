#pragma once
// The player's own choices, "settings.toml": every fixed setting is a presence
// flag and a value; the extra player settings are texts keyed by their id.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "runtime/gpu/renderer_kind.h"

namespace LumivaneV4 {

struct UserSettings {
    static constexpr int kPlayers = 5;

    std::map<std::string, std::string> player_setting_values;
    int32_t settings_format = 0;
    bool legacy_boot_keys_dropped = false;
    bool parse_failed = false;
    // With parse_failed: what was wrong, naming the file. A file that could
    // not be read at all is `unreadable`; a folder or FIFO in its place is
    // `not_a_file`; otherwise its text was not valid TOML.
    std::string load_error;
    bool unreadable = false;
    bool not_a_file = false;
    bool has_renderer = false;
    RendererKind renderer = RendererKind::OpenGL;
    bool has_window_width = false;
    int32_t window_width = 1280;
    bool has_fov_scale = false;
    double fov_scale = 1.0;
    bool has_auto_skip_fmv = false, auto_skip_fmv = false;
    bool has_turbo_loads = false, turbo_loads = false;
    bool has_fast_boot = false, fast_boot = false;
    bool has_bios_hle = false, bios_hle = false;
    bool has_fullscreen = false;
    int32_t fullscreen = 0;
    bool has_low_latency_input = false, low_latency_input = true;
    bool has_render_thread = false, render_thread = false;
    bool has_present_thread = false, present_thread = false;
    bool has_frame_generation = false, frame_generation = false;
    bool has_vsync = false;
    int32_t vsync = 1;
    bool has_frame_interpolation = false, frame_interpolation = false;
    bool has_frame_interpolation_fps = false;
    int32_t frame_interpolation_fps = 0;
    bool has_skip_launcher = false, skip_launcher = false;
    bool has_volume = false;
    int32_t volume = 100;  // [audio] volume: the output volume in percent
    bool has_player_name = false;
    std::string player_name;
    bool has_lobby_url = false;
    std::string lobby_url;
    bool has_aspect_ratio = false;
    int32_t aspect_num = 4, aspect_den = 3;
    bool has_adaptive_view = false, adaptive_view = false;
    bool has_rewind_pad = false;
    int32_t rewind_pad = 1272;
    bool has_save_state_menu_pad = false;
    int32_t save_state_menu_pad = 2040;
    bool has_fast_forward_pad = false;
    int32_t fast_forward_pad = 1528;
    bool has_fast_forward_speed = false;
    double fast_forward_speed = 4.0;
    bool has_fast_forward_mode = false, fast_forward_toggle = false;
    bool has_fast_forward_toggle_pad = false;
    int32_t fast_forward_toggle_pad = 0;
    bool has_bios_path = false;
    std::filesystem::path bios_path;
    bool has_disc_path = false;
    std::filesystem::path disc_path;
    bool has_disc_selected = false;
    int32_t disc_selected = 1;
    bool has_memcard_dir = false;
    std::filesystem::path memcard_dir;
    bool has_card1_path = false;
    std::filesystem::path card1_path;
    bool has_card2_path = false;
    std::filesystem::path card2_path;
    bool has_card1_enabled = false, card1_enabled = true;
    bool has_card2_enabled = false, card2_enabled = true;
    std::array<bool, kPlayers> has_player_device{};
    std::array<std::string, kPlayers> player_device{"keyboard", "none", "none", "none", "none"};
    std::array<bool, kPlayers> has_player_mode{};
    std::array<int32_t, kPlayers> player_mode{1, 1, 1, 1, 1};
    std::array<bool, kPlayers> has_player_deadzone{};
    std::array<int32_t, kPlayers> player_deadzone{3277, 3277, 3277, 3277, 3277};
    bool has_global_deadzone = false;
    int32_t global_deadzone = 3277;
    bool has_multitap = false, multitap = true;
    bool has_multitap_analog = false, multitap_analog = true;
    bool has_jogcon_force_feedback = false, jogcon_force_feedback = false;
    bool has_mouse_sensitivity = false;
    double mouse_sensitivity = 1.0;
    bool has_mouse_capture = false, mouse_capture = true;
    bool has_language = false;
    std::string language = "en";
    bool has_timing_mode = false;
    std::string timing_mode = "stock";
    bool has_timing_extra_early = false;
    int32_t timing_extra_early = 0;
    bool has_timing_extra_late = false;
    int32_t timing_extra_late = 0;
};

// Defaults for a missing file; defaults with parse_failed for one that cannot
// be read or parsed; a bad value keeps its default. Prints nothing.
UserSettings load_user_settings(const std::filesystem::path& path);

// Writes the settings that are set. The old file stays byte-identical unless
// the new one was written completely. A text value that is not UTF-8 cannot
// be TOML: it is left out and every other value is written. False when the
// file could not be written or a value was left out; *error (when given) says
// which.
bool save_user_settings(const std::filesystem::path& path, const UserSettings& settings,
                        std::string* error = nullptr);

}  // namespace LumivaneV4
