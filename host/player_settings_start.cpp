#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>

#include "config/config_paths.h"
#include "config/environment.h"
#include "config/host_options.h"
#include "config/player_settings_values.h"
#include "config/user_settings.h"
#include "diagnostics/crash_trace.h"
#include "host/host_globals.h"
#include "host/player_options.h"
#include "launcher/disc_roster.h"
#include "launcher/player_message.h"
#include "launcher/runtime_paths.h"
#include "present/pacing_env.h"
#include "present/title_options.h"

namespace fs = std::filesystem;

namespace host {

namespace {

constexpr int kSettingsFormat = 2;
constexpr int32_t kPadChordBase = 1000;
constexpr int kMaxBadCopies = 100;

bool in_projection_range(double v)
{
    return std::isfinite(v) && v > 0 && v <= 8;
}

// Keeps an earlier broken copy under the first free numbered name, so that
// setting a new broken file aside never destroys the previous one.
fs::path keep_older_bad(const fs::path& bad)
{
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(bad, ec))) return {};
    for (int n = 1; n <= kMaxBadCopies; ++n) {
        const fs::path older = bad.string() + "." + std::to_string(n);
        if (fs::exists(fs::symlink_status(older, ec))) continue;
        fs::rename(bad, older, ec);
        return ec ? fs::path{} : older;
    }
    return {};
}

void report_broken_settings(const fs::path& settings_path)
{
    const fs::path bad = settings_path.string() + ".bad";
    const fs::path older = keep_older_bad(bad);
    std::error_code ec;
    bool moved = false;
    if (!fs::exists(fs::symlink_status(bad, ec))) {
        fs::rename(settings_path, bad, ec);
        moved = !ec;
    }
    std::string text =
        "settings.toml has a TOML syntax error, so ALL settings in it were ignored this run (renderer, BIOS/disc "
        "paths, everything).\n\n";
    text += moved ? "The broken file was preserved as:\n" + bad.string()
                  : "The broken file was left at:\n" + settings_path.string();
    if (!older.empty()) text += "\n\nAn earlier broken file was kept as:\n" + older.string();
    text += "\n\nFix the syntax error and restore the file, or set your options again from the launcher (a fresh "
            "settings.toml will be written).";
    launcher::launcher_warning("Settings file ignored", text);
}

int32_t checked_pad_code(int32_t code, int32_t fallback)
{
    if (code == 0) return 0;
    if ((code >= 1 && code <= 26) || (code >= 100 && code <= 111) || code > kPadChordBase) return code;
    return fallback;
}

int32_t pad_fallback(int action, int32_t default_code)
{
    if (g_title_direct_shortcut == action) return kPadChordBase + (1 << g_title_direct_button);
    return g_title_select_shortcuts ? default_code : 0;
}

std::string normalize_disc_path_for_launch(const std::string& p)
{
    return p.empty() ? p : fs::path(p).lexically_normal().string();
}

int roster_index_for_disc(const std::vector<std::string>& roster, const std::string& disc)
{
    const std::string want = normalize_disc_path_for_launch(disc);
    for (size_t i = 0; i < roster.size(); ++i)
        if (normalize_disc_path_for_launch(roster[i]) == want) return int(i);
    return -1;
}

}  // namespace

int psx_projection_scale_parse(const char* text, double* out)
{
    if (!text) return 0;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (end == text || errno == ERANGE) return 0;
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r' || *end == '\f' || *end == '\v') ++end;
    if (*end != '\0' || !in_projection_range(v)) return 0;
    *out = v;
    return 1;
}

void apply_player_settings_at_start(const char* argv0, HostCommandLine& cl, const GameDescriptionValues& game,
                                    PlayerStartValues& out)
{
    out.settings_path = launcher::exe_dir_from_argv(argv0) / "settings.toml";
    g_lnch_settings_path = g_overlay_settings_path = out.settings_path.string();
    LumivaneV4::UserSettings s = LumivaneV4::load_user_settings(out.settings_path);
    out.renderer_chosen = s.has_renderer;
    g_player_title_select_allowed = g_title_select_shortcuts;
    out.keep_intro = game.keep_intro;
    out.audio_buffer_ms = game.buffer_ms;
    LumivaneV4::apply_extra_player_settings(s, out.keep_intro, out.audio_buffer_ms);
    if (s.parse_failed) report_broken_settings(out.settings_path);

    out.skip_launcher = s.has_skip_launcher && s.skip_launcher;
    if (g_headless)
        s_start_interactive = 0;
    else if (cl.launcher_requested || cl.no_launcher || g_hidden_window)
        s_start_interactive = cl.launcher_requested && !g_hidden_window;
    else
        s_start_interactive = !out.skip_launcher && !LumivaneV4::env_is_set("PSX_NO_LAUNCHER");

    if (s.has_renderer) {
        if (s.renderer == 2 && !game.offer_vulkan) {
            g_video_renderer = 1;
            std::puts("lumivane: settings requested Vulkan, but this game does not offer Vulkan in the launcher; "
                      "using OpenGL.");
        } else {
            g_video_renderer = s.renderer;
        }
    }
    if (s.has_player_name && !s.player_name.empty()) {
        out.player_name = s.player_name;
        out.player_name_set = true;
    }
    if (s.has_lobby_url && !s.lobby_url.empty()) g_lnch_lobby_url = s.lobby_url;
    if (s.has_window_width) g_video_win_w = s.window_width;
    if (s.has_fov_scale) {
        if (in_projection_range(s.fov_scale))
            g_fov_scale = s.fov_scale;
        else
            std::fprintf(stderr, "lumivane: settings.toml [video] fov_scale %g ignored (must be > 0 and <= 8)\n",
                         s.fov_scale);
    }
    if (const char* env = std::getenv("PSX_GTE_FOV_SCALE")) {
        double v = 0;
        if (psx_projection_scale_parse(env, &v))
            g_fov_scale = v;
        else
            std::fprintf(stderr, "lumivane: PSX_GTE_FOV_SCALE=\"%s\" ignored (must be a number > 0 and <= 8)\n", env);
    }
    if (s.has_auto_skip_fmv) g_auto_skip_fmv = s.auto_skip_fmv;
    if (s.has_turbo_loads && s.turbo_loads)
        std::puts("lumivane: settings.toml [video] turbo_loads = true is DEPRECATED and ignored; enable the \"Fast "
                  "Loading (host pacing)\" mod instead. The stale key is dropped on the next settings save.");
    if (s.legacy_boot_keys_dropped)
        std::puts("lumivane: settings.toml has fast_boot or bios_hle lines but no settings_format = 2 line. The two "
                  "lines are ignored and the game's own values are used. To choose a value yourself, save the "
                  "settings once in the launcher and add the line again.");
    psx_crash_trace_note_settings(s.settings_format, kSettingsFormat, s.legacy_boot_keys_dropped);

    out.fast_boot = s.has_fast_boot ? s.fast_boot : game.fast_boot;
    out.bios_hle = s.has_bios_hle ? s.bios_hle : game.bios_hle;
    out.fast_boot_from_settings = s.has_fast_boot;
    out.bios_hle_from_settings = s.has_bios_hle;
    if (s.has_fullscreen) g_fullscreen = s.fullscreen;
    if (s.has_aspect_ratio) {
        g_video_aspect_num = s.aspect_num;
        g_video_aspect_den = s.aspect_den;
    }
    if (s.has_rewind_pad) g_hotkey_pad_rewind = checked_pad_code(s.rewind_pad, pad_fallback(0, 1272));
    if (s.has_save_state_menu_pad)
        g_hotkey_pad_save_state_menu = checked_pad_code(s.save_state_menu_pad, pad_fallback(1, 2040));
    if (s.has_fast_forward_pad)
        g_hotkey_pad_fast_forward = checked_pad_code(s.fast_forward_pad, pad_fallback(2, 1528));
    if (s.has_fast_forward_toggle_pad)
        g_hotkey_pad_fast_forward_toggle = checked_pad_code(s.fast_forward_toggle_pad, 0);
    if (s.has_fast_forward_speed) {
        const double v = s.fast_forward_speed;
        g_fast_forward_preference = std::isfinite(v) ? std::floor(std::clamp(v, 1.0, 5.0) * 10 + 0.5) / 10 : 4.0;
    }
    if (s.has_fast_forward_mode) g_fast_forward_toggle_mode = s.fast_forward_toggle;

    if (s.has_bios_path && !cl.bios_given && !s.bios_path.empty()) {
        cl.bios_path = launcher::anchor_on_exe_dir(argv0, s.bios_path).string();
        cl.bios_given = true;
    }
    const std::vector<std::string>& roster = g_disc_metadata_roster;
    const size_t discs = roster.size();
    if (s.has_disc_path && !cl.disc_path)
        out.settings_disc_path = s.disc_path.empty() ? std::string()
                                                     : normalize_disc_path_for_launch(
                                                           LumivaneV4::host_resolve(launcher::exe_dir_from_argv(argv0),
                                                                                    s.disc_path.string())
                                                               .string());
    if (discs >= 1 && s.has_disc_selected) out.selected_disc = std::clamp(s.disc_selected, 1, int(discs));
    if (!cl.disc_path && discs >= 2) {
        if (s.has_disc_selected) {
            const std::string chosen = roster[size_t(out.selected_disc) - 1];
            if (!chosen.empty()) out.settings_disc_path = normalize_disc_path_for_launch(chosen);
        } else if (const int i = roster_index_for_disc(roster, out.settings_disc_path); i >= 0) {
            out.selected_disc = i + 1;
        }
    }
    if (s.has_memcard_dir) out.memcard_dir = launcher::anchor_card_path(argv0, s.memcard_dir).string();
    if (s.has_card1_path) out.card1_path = launcher::anchor_card_path(argv0, s.card1_path).string();
    if (s.has_card2_path) out.card2_path = launcher::anchor_card_path(argv0, s.card2_path).string();
    out.card1_enabled = s.has_card1_enabled ? s.card1_enabled : true;
    out.card2_enabled = s.has_card2_enabled ? s.card2_enabled : true;
    out.multitap = s.has_multitap ? s.multitap : game.multitap;

    if (s.has_jogcon_force_feedback && uint8_t(s.jogcon_force_feedback) != g_jogcon_ffb) {
        if (g_jogcon_ffb && !s.jogcon_force_feedback) pad_hooks().jogcon_quieten();
        g_jogcon_ffb = s.jogcon_force_feedback;
        std::printf("lumivane: EXPERIMENTAL JogCon wheel force feedback %s (player setting)\n",
                    g_jogcon_ffb ? "on" : "off");
    }
    out.multitap_analog = game.multitap_analog;
    if (s.has_multitap_analog) {
        out.multitap_analog = s.multitap_analog;
        pad_hooks().sio_set_multitap_analog(s.multitap_analog);
    }
    out.language = game.language;
    if (s.has_language) out.language = s.language;
    out.p1_device = game.p1_device;
    out.p1_mode = game.p1_mode;
    out.p1_deadzone = game.p1_deadzone;
    out.global_deadzone = game.global_deadzone;
    if (s.has_player_device[0]) out.p1_device = s.player_device[0];
    if (s.has_player_mode[0]) out.p1_mode = s.player_mode[0];
    if (s.has_player_deadzone[0]) out.p1_deadzone = s.player_deadzone[0];
    if (s.has_global_deadzone) out.global_deadzone = s.global_deadzone;
    if (s.has_mouse_sensitivity) {
        g_mouse_sensitivity = s.mouse_sensitivity;
        g_mouse_sensitivity_set = 1;
    }
    if (s.has_mouse_capture) {
        g_mouse_capture_wanted = s.mouse_capture;
        g_mouse_capture_set = 1;
    }
    g_offline_pad_count = 1;
    if (s.has_low_latency_input) g_low_latency_input = s.low_latency_input;
    if (s.has_render_thread) g_render_thread = s.render_thread;
    if (s.has_present_thread) g_present_thread = s.present_thread;
    if (s.has_frame_generation) g_frame_generation = s.frame_generation;
    if (s.has_vsync) g_video_vsync = s.vsync;
    if (s.has_frame_interpolation) g_frame_interpolation = s.frame_interpolation;
    if (s.has_frame_interpolation_fps) g_frame_interpolation_fps = s.frame_interpolation_fps;

    g_controller_mode_locked = game.lock_mode;
    out.analog_allowed = true;
    out.mode_locked_digital = false;
    if (game.lock_mode) {
        out.p1_mode = game.p1_mode;
        if (game.p1_mode == 2) {
            out.analog_allowed = false;
            out.mode_locked_digital = true;
            out.multitap_analog = false;
            pad_hooks().sio_set_multitap_analog(0);
        }
    }
    if (g_auto_skip_fmv) {
        std::puts("lumivane: Skip FMVs is mod-owned on PSX; ignoring the legacy Settings value");
        g_auto_skip_fmv = 0;
    }
    if (g_turbo_loads_enabled) {
        std::puts("lumivane: Turbo loads is mod-owned on PSX; ignoring the legacy value");
        g_turbo_loads_enabled = 0;
    }
    present::apply_pacing_env_overrides();
}

}  // namespace host
