/*
 * Decides whether the launcher window opens, opens it with the settings this start would use, and
 * folds the player's choices back into the session. The effective configuration becomes a
 * UserSettings, which fills the launcher's C record; the window edits the record, and copy_back
 * turns it into UserSettings again, to be saved and, on Play, applied over the command line,
 * player values and session configuration. The bridge globals must be set before a disc or BIOS
 * check, because those checks read them. run_launcher_window returns -1 when the start should go
 * on, and 0 or 1 when it should not.
 */
#include "host/launcher_start.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "config/environment.h"
#include "config/session_settings.h"
#include "config/settings_paths.h"
#include "config/user_settings.h"
#include "diagnostics/boot_timing.h"
#include "diagnostics/crash_trace.h"
#include "host/host_globals.h"
#include "host/launcher_bridge.h"
#include "host/session.h"
#include "launcher/bios_paths.h"
#include "launcher/disc_launch.h"
#include "launcher/launcher_devices.h"
#include "launcher/launcher_model.h"
#include "launcher/regional_startup.h"
#include "launcher/runtime_paths.h"
#include "launcher/shell/launcher_shell.h"
#include "platform/platform_video.h"
#include "present/host_clock.h"
#include "present/mod_hooks.h"
#include "present/netplay_gates.h"
#include "present/osd.h"
#include "present/run_mode.h"
#include "runtime/native/code_modules.h"
#include "setup/codegen_host.h"

// Declared here: its header's copy of the launcher's mod table differs from the
// launcher's own records, which this file uses.
namespace LumivaneV4 {
// Kept in step with the definitions by hand: a changed parameter list shows up only when linking.
void player_settings_merge(UserSettings& target);
std::map<std::string, std::string> player_settings_baseline(const SessionConfig& config,
                                                            const std::filesystem::path& memcard_dir);
void player_settings_configure(const std::filesystem::path& settings_path,
                               const std::map<std::string, std::string>& baseline);
}

namespace host {

namespace fs = std::filesystem;

namespace {

constexpr int kDiscPathBuffer = 1024;

// An empty path, a folder and a path that cannot be examined all count as missing; the error_code
// overload keeps the test from throwing.
bool existing_file(const std::string& path)
{
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(path, ec);
}

// weakly_canonical also accepts a path whose last parts do not exist; if it fails, a plain
// absolute path is used instead.
std::string canonical_or_absolute(const fs::path& p)
{
    std::error_code ec;
    const fs::path c = fs::weakly_canonical(p, ec);
    if (!ec) return c.string();
    return LumivaneV4::host_absolute(p, ec).string();
}

// Feeds the checks in the bridge, which take no game description of their own. A null argv0
// becomes an empty string because std::string cannot be built from null.
void set_bridge_globals(const char* argv0, const GameDescriptionValues& game)
{
    g_lnch_expected_serial = game.id;
    g_lnch_expected_crc = game.disc_crc;
    g_lnch_has_crc = game.has_disc_crc ? 1 : 0;
    g_lnch_argv0 = argv0 ? argv0 : "";
}

// The launcher's vsync choice: 1 on, 2 immediate, 3 adaptive, 4 variable refresh.
int vsync_choice(int32_t vsync)
{
    // Translates the session's swap value into the launcher's menu number: 0 gives 2 and -1 gives
    // 3, while 1 and any unknown value give 1.
    switch (vsync) {
    case 0: return 2;
    case -1: return 3;
    case 2: return 4;
    default: return 1;
    }
}

// The inverse of vsync_choice: choice 3 reads entry 2 and gives -1. An unknown choice returns
// false and leaves the output alone, so copy_back keeps the earlier setting.
bool vsync_from_choice(int choice, int32_t* vsync)
{
    static constexpr int32_t kFromChoice[] = {1, 0, -1, 2};
    if (choice < 1 || choice > 4) return false;
    *vsync = kFromChoice[choice - 1];
    return true;
}

double clamped_fast_forward(double speed)
{
    // Tested first because a NaN would pass through the clamp unchanged.
    if (!std::isfinite(speed)) return 4.0;
    // Limits to 1.0 to 5.0 and rounds to tenths, the launcher's step: 2.34 becomes 2.3 and 7
    // becomes 5.0.
    return std::round(std::clamp(speed, 1.0, 5.0) * 10.0) / 10.0;
}

// What the launcher shows: the file's settings under the effective ones.
LumivaneV4::UserSettings launcher_user_settings(const char* argv0, const HostCommandLine& cl,
                                                const PlayerStartValues& player,
                                                const LumivaneV4::SessionConfig& c)
{
    LumivaneV4::UserSettings u;
    // Merged first so that the assignments below win; the window then shows what this start would
    // run with, not merely what the file says.
    LumivaneV4::player_settings_merge(u);
    u.has_vsync = true, u.vsync = c.vsync;
    u.has_renderer = true, u.renderer = c.renderer;
    u.render_thread = c.render_thread;
    u.present_thread = c.present_thread;
    u.frame_generation = c.frame_generation;
    // The value is carried for display, but its has_ flag stays off so that it does not count as a
    // stored choice.
    u.auto_skip_fmv = c.auto_skip_fmv, u.has_auto_skip_fmv = false;
    u.turbo_loads = c.turbo_loads, u.has_turbo_loads = false;
    // Marked as present only if it came from the settings; a value from another source is shown
    // without becoming the player's own.
    u.fast_boot = c.fast_boot, u.has_fast_boot = player.fast_boot_from_settings;
    u.bios_hle = c.bios_hle, u.has_bios_hle = player.bios_hle_from_settings;
    u.has_fullscreen = true, u.fullscreen = c.fullscreen;
    u.has_frame_interpolation = true, u.frame_interpolation = c.frame_interpolation;
    u.has_frame_interpolation_fps = true, u.frame_interpolation_fps = c.frame_interpolation_fps;
    u.has_aspect_ratio = true, u.aspect_num = c.aspect_num, u.aspect_den = c.aspect_den;
    u.has_rewind_pad = true, u.rewind_pad = c.hotkey_rewind;
    u.has_save_state_menu_pad = true, u.save_state_menu_pad = c.hotkey_save_state_menu;
    u.has_fast_forward_pad = true, u.fast_forward_pad = c.hotkey_fast_forward;
    u.has_fast_forward_toggle_pad = true, u.fast_forward_toggle_pad = c.hotkey_fast_forward_toggle;
    u.has_fast_forward_speed = true, u.fast_forward_speed = c.fast_forward_speed;
    u.has_fast_forward_mode = true, u.fast_forward_toggle = c.fast_forward_toggle;
    u.has_skip_launcher = true, u.skip_launcher = player.skip_launcher;
    if (player.player_name_set) u.has_player_name = true, u.player_name = player.player_name;
    if (!g_lnch_lobby_url.empty()) u.has_lobby_url = true, u.lobby_url = g_lnch_lobby_url;

    // A BIOS shows only when it resolves to a file; a first run adopts a retail image found nearby.
    std::string candidate = cl.bios_given && !cl.bios_path.empty() ? cl.bios_path
                                                                   : launcher::read_cached_path(argv0, "bios.cfg").string();
    // Drops any BIOS path the merge brought in: only the command line or bios.cfg decides here.
    u.bios_path.clear();
    u.has_bios_path = false;
    if (!candidate.empty()) {
        const fs::path resolved = launcher::resolve_bios_path(candidate.c_str(), argv0);
        if (existing_file(resolved.string())) u.bios_path = canonical_or_absolute(resolved), u.has_bios_path = true;
    }
    std::error_code ec;
    // Searches only while bios.cfg does not exist. An image found is written there at once, so
    // later starts read the file instead of searching again.
    if (!u.has_bios_path && !fs::exists(launcher::sidecar_cfg_path(argv0, "bios.cfg"), ec)) {
        const fs::path found = launcher::discover_retail_bios_near(argv0);
        if (!found.empty()) {
            u.bios_path = found, u.has_bios_path = true;
            launcher::write_cached_path(argv0, "bios.cfg", found);
            std::fprintf(stderr, "lumivane: setup adopted retail BIOS %s\n", found.c_str());
        }
    }

    if (!player.settings_disc_path.empty()) u.has_disc_path = true, u.disc_path = player.settings_disc_path;
    if (!player.memcard_dir.empty()) u.has_memcard_dir = true, u.memcard_dir = player.memcard_dir;
    u.has_card1_enabled = true, u.card1_enabled = player.card1_enabled;
    u.has_card2_enabled = true, u.card2_enabled = player.card2_enabled;
    u.has_multitap = true, u.multitap = c.multitap;
    u.has_multitap_analog = true, u.multitap_analog = c.multitap_analog;
    u.mouse_sensitivity = c.mouse_sensitivity, u.has_mouse_sensitivity = c.mouse_sensitivity_chosen;
    u.mouse_capture = c.mouse_capture, u.has_mouse_capture = c.mouse_capture_chosen;
    if (!player.card1_path.empty()) u.has_card1_path = true, u.card1_path = player.card1_path;
    if (!player.card2_path.empty()) u.has_card2_path = true, u.card2_path = player.card2_path;
    u.has_language = true, u.language = c.language;
    // Only the first player's entries are filled; the global dead zone takes the same value as
    // that player's.
    u.has_player_device[0] = true, u.player_device[0] = c.p1_device;
    u.has_player_mode[0] = true, u.player_mode[0] = c.p1_mode;
    u.has_player_deadzone[0] = true, u.player_deadzone[0] = c.p1_deadzone;
    u.has_global_deadzone = true, u.global_deadzone = c.p1_deadzone;
    u.has_window_width = true, u.window_width = c.window_width;
    return u;
}

void fill_launcher_settings(TolvikLauncherCSettings& r, const LumivaneV4::UserSettings& u,
                            const GameDescriptionValues& game, const PlayerStartValues& player,
                            const LumivaneV4::SessionConfig& c)
{
    r = {};
    // Steps of 320 pixels: 960 gives 3, anything from 1280 up gives 4, and a width under 320 is
    // raised from 0 to 1.
    r.window_scale = u.window_width >= 1280 ? 4 : std::max(1, int(u.window_width / 320));
    r.fullscreen = u.fullscreen;
    // Cross-multiplied to stay in whole numbers and accept unreduced ratios: 16:9 compares 144
    // with 144, and 32:18 compares 288 with 288.
    const bool wide = u.aspect_num * 9 == u.aspect_den * 16;
    r.widescreen = wide ? 1 : 0;
    r.audio_on = 1;
    r.audio_rate = 44100;
    r.volume = host_volume_get();
    const int source = LumivaneV4::launcher_source_from_device(u.player_device[0], true, true);
    r.source_kind[0] = source;
    // Turns the raw range 0 to 32767 into a percentage rounded to nearest: 8000 gives 816383 /
    // 32767 = 24. copy_back turns 24 into 7864, which again reads as 24, so repeated visits do not
    // make the value drift.
    r.deadzone[0] = (u.player_deadzone[0] * 100 + 16383) / 32767;
    r.pad_mode[0] = u.player_mode[0];
    const std::string word = LumivaneV4::trim_launcher_device(u.player_device[0]);
    // Only a word naming one particular pad is passed on as an id. The general words leave the id
    // empty, and copy_back then keeps the general device word.
    if (source == LumivaneV4::kLauncherSourceGamepad && !word.empty() && word != "auto" && word != "gamepad" &&
        word != "controller")
        copy_str(r.gamepad_id[0], sizeof r.gamepad_id[0], word.c_str());
    r.skip_launcher = u.skip_launcher ? 1 : 0;
    if (player.player_name_set) copy_str(r.player_name, sizeof r.player_name, player.player_name.c_str());
    // Any ratio other than 16:9 and 21:9 is shown as choice 0, which copy_back writes as 4:3.
    r.aspect = wide ? 1 : u.aspect_num * 9 == u.aspect_den * 21 ? 2 : 0;
    r.window_width = u.window_width;
    int renderer = int(u.renderer);
    // The highest valid number is 1 without Vulkan and 2 with it, so a stored 2 falls back to 1 in
    // a game that does not offer Vulkan.
    if (renderer < 0 || renderer > 1 + (game.offer_vulkan ? 1 : 0)) renderer = 1;
    // Software is shown only when it was really chosen; a mere default of 0 is presented as
    // OpenGL.
    if (renderer == 0 && !c.renderer_chosen) renderer = 1;
    r.renderer = renderer;
    r.render_thread = u.render_thread ? 1 : 0;
    r.present_thread = u.present_thread ? 1 : 0;
    r.frame_generation = u.frame_generation ? 1 : 0;
    r.vsync = vsync_choice(u.vsync);
    r.frame_interp = u.frame_interpolation ? 1 : 0;
    r.interp_fps = u.frame_interpolation_fps;
    // Tenths as a whole number: 2.5 becomes 25. Rounding keeps a product that lands just under a
    // whole number from losing a step.
    r.fast_forward_speed = int(std::lround(u.fast_forward_speed * 10.0));
    r.fast_forward_toggle = u.fast_forward_toggle ? 1 : 0;
    r.skip_fmv = u.auto_skip_fmv ? 1 : 0;
    r.turbo_loads = u.turbo_loads ? 1 : 0;
    // A language code the game does not list leaves the index at 0, the first entry.
    for (size_t i = 0; i < game.languages.size(); ++i)
        if (game.languages[i].code == u.language) r.language = int(i);
    copy_str(r.bios_path, sizeof r.bios_path, u.bios_path.c_str());
    // The record gets a path for each card even if none was chosen. copy_back treats a non-empty
    // path as chosen, so these defaults become explicit settings after the launcher has run.
    const fs::path cards = player.memcard_dir;
    copy_str(r.memcard_path[0], sizeof r.memcard_path[0],
             (u.has_card1_path ? u.card1_path : cards / "card1.mcd").c_str());
    copy_str(r.memcard_path[1], sizeof r.memcard_path[1],
             (u.has_card2_path ? u.card2_path : cards / "card2.mcd").c_str());
    // Off is written as -1, not 0; copy_back accepts only values above 0 as on.
    r.memcard_enabled[0] = u.card1_enabled ? 1 : -1;
    r.memcard_enabled[1] = u.card2_enabled ? 1 : -1;
    r.selected_disc_number = player.selected_disc;
    r.multitap = u.multitap ? 1 : 0;
    r.multitap_analog = u.multitap_analog ? 1 : 0;
    r.record_replay = g_launcher_record_replay;
    qx_launcher_shortcut_pads_out(c, r);
}

// The player's choices from the record into the launcher user settings.
void copy_back(const TolvikLauncherCSettings& r, bool started, const char* chosen_disc, const char* argv0,
               const GameDescriptionValues& game, LumivaneV4::UserSettings& u, LumivaneV4::SessionConfig& c)
{
    u.has_player_name = true, u.player_name = r.player_name;
    // A window closed without starting still saves the other choices, but its disc and disc number
    // are not taken over.
    if (started) {
        if (chosen_disc && *chosen_disc) u.has_disc_path = true, u.disc_path = chosen_disc;
        if (game.session_discs.size() >= 2 && r.selected_disc_number > 0)
            u.has_disc_selected = true, u.disc_selected = r.selected_disc_number;
    }
    u.has_fullscreen = true, u.fullscreen = r.fullscreen;
    u.has_skip_launcher = true, u.skip_launcher = r.skip_launcher != 0;
    u.has_aspect_ratio = true;
    // The reverse of the aspect choice in fill_launcher_settings: 2 is 21:9, 1 is 16:9 and
    // everything else 4:3.
    u.aspect_num = r.aspect == 2 ? 21 : r.aspect == 1 ? 16 : 4;
    u.aspect_den = r.aspect == 2 ? 9 : r.aspect == 1 ? 9 : 3;

    // The record holds only a source kind and a pad id, so the device word is rebuilt from them
    // and the earlier word. A pad without an id replaces the earlier word only if that did not
    // name a pad already; a word such as "auto" can therefore survive.
    const int source = r.source_kind[0];
    std::string& device = u.player_device[0];
    if (source == LumivaneV4::kLauncherSourceNone || source == LumivaneV4::kLauncherSourceMouse ||
        source == LumivaneV4::kLauncherSourceGuncon)
        device = LumivaneV4::launcher_device_from_source(source, device, true, true);
    else if (source == LumivaneV4::kLauncherSourceKeyboard)
        device = "keyboard";
    else if (r.gamepad_id[0][0])
        device = r.gamepad_id[0];
    else if (LumivaneV4::launcher_source_from_device(device, false, false) <= LumivaneV4::kLauncherSourceKeyboard)
        device = "gamepad";
    u.has_player_device[0] = true;

    // A game that locks the pad mode ignores the launcher's value. Otherwise locked_p1_mode simply
    // carries the current choice, and a mod's override, when it is not negative, goes over both.
    if (!c.lock_mode) c.locked_p1_mode = r.pad_mode[0];
    u.has_player_mode[0] = true;
    u.player_mode[0] = g_mod_host.controller_mode_override >= 0 ? g_mod_host.controller_mode_override : c.locked_p1_mode;
    // Whole-number division cuts the fraction: 24 gives 7864 and 100 gives the full 32767.
    const int deadzone = r.deadzone[0] * 32767 / 100;
    u.has_player_deadzone[0] = true, u.player_deadzone[0] = deadzone;
    u.has_global_deadzone = true, u.global_deadzone = deadzone;

    u.has_window_width = true, u.window_width = r.window_width;
    u.has_renderer = true, u.renderer = RendererKind(r.renderer);
    u.has_render_thread = true, u.render_thread = r.render_thread != 0;
    u.has_present_thread = true, u.present_thread = r.present_thread != 0;
    u.has_frame_generation = true, u.frame_generation = r.frame_generation != 0;
    if (int32_t vsync = 0; vsync_from_choice(r.vsync, &vsync)) u.has_vsync = true, u.vsync = vsync;
    u.has_frame_interpolation = true, u.frame_interpolation = r.frame_interp != 0;
    u.has_frame_interpolation_fps = true, u.frame_interpolation_fps = r.interp_fps;
    // The record counts tenths, so 25 becomes 2.5; an out-of-range number is limited here instead
    // of being saved.
    u.has_fast_forward_speed = true, u.fast_forward_speed = clamped_fast_forward(r.fast_forward_speed / 10.0);
    u.has_fast_forward_mode = true, u.fast_forward_toggle = r.fast_forward_toggle != 0;
    // Must come before the four copies below: it writes the normalised codes into the session
    // configuration, and the user settings take them from there.
    qx_launcher_shortcut_pads_in(r, c);
    u.has_rewind_pad = true, u.rewind_pad = c.hotkey_rewind;
    u.has_save_state_menu_pad = true, u.save_state_menu_pad = c.hotkey_save_state_menu;
    u.has_fast_forward_pad = true, u.fast_forward_pad = c.hotkey_fast_forward;
    u.has_fast_forward_toggle_pad = true, u.fast_forward_toggle_pad = c.hotkey_fast_forward_toggle;
    // The two legacy switches are mods now: never saved.
    u.auto_skip_fmv = r.skip_fmv != 0, u.has_auto_skip_fmv = false;
    u.turbo_loads = r.turbo_loads != 0, u.has_turbo_loads = false;
    // Takes effect at once, even when the window was closed without starting.
    host_volume_set(r.volume);
    // The launcher's volume is the player's: kept for the next start.
    u.has_volume = true, u.volume = std::clamp(r.volume, 0, 100);

    // A path that does not lead to a file is kept as typed, so the player's entry is not lost. An
    // empty field clears the choice, which later selects OpenBIOS.
    if (r.bios_path[0]) {
        const fs::path resolved = launcher::resolve_bios_path(r.bios_path, argv0);
        u.bios_path = existing_file(resolved.string()) ? fs::path(canonical_or_absolute(resolved)) : fs::path(r.bios_path);
        u.has_bios_path = true;
    } else {
        u.bios_path.clear();
        u.has_bios_path = false;
    }
    u.has_card1_enabled = true, u.card1_enabled = r.memcard_enabled[0] > 0;
    u.has_card2_enabled = true, u.card2_enabled = r.memcard_enabled[1] > 0;
    u.has_multitap = true, u.multitap = r.multitap != 0;
    g_offline_pad_count = 1;
    // The player's wish counts only where the game allows analog; the result goes to the
    // controller port code straight away.
    u.has_multitap_analog = true, u.multitap_analog = r.multitap_analog != 0 && c.analog_allowed;
    pad_hooks().sio_set_multitap_analog(u.multitap_analog);
    // The choice is also kept in the active game configuration file, if there is one, except when
    // the game locks the pad to mode 2.
    if (g_active_config_path && *g_active_config_path && !(c.lock_mode && c.locked_p1_mode == 2))
        LumivaneV4::upsert_game_toml_controller_bool(g_active_config_path, "multitap_analog", r.multitap_analog != 0);
    if (r.memcard_path[0][0]) u.has_card1_path = true, u.card1_path = r.memcard_path[0];
    if (r.memcard_path[1][0]) u.has_card2_path = true, u.card2_path = r.memcard_path[1];
    // The index comes from the launcher and is tested against the list before use; an index
    // outside it keeps the previous language.
    if (!game.languages.empty() && r.language >= 0 && size_t(r.language) < game.languages.size())
        u.has_language = true, u.language = game.languages[size_t(r.language)].code;
}

// Takes the settings by value because the merge writes into them; the caller's copy stays as it
// was.
void save_settings(const char* argv0, LumivaneV4::UserSettings u)
{
    LumivaneV4::player_settings_merge(u);
    LumivaneV4::save_user_settings(launcher::exe_dir_from_argv(argv0) / "settings.toml", u);
}

// The launcher's choices go over every other source of this session.
void start_with_choices(const char* argv0, HostCommandLine& cl, const GameDescriptionValues& game,
                        PlayerStartValues& player, LumivaneV4::UserSettings& u, LumivaneV4::SessionConfig& c)
{
    // The order matters: merge, apply to the session, set the forced values, finish, then save. A
    // forced value set before the apply step could be overwritten by it.
    LumivaneV4::player_settings_merge(u);
    LumivaneV4::session_config_apply_player(u, game.offer_vulkan, c);
    // Reads the value the apply step has just put into the configuration, so it cannot move above
    // it.
    pad_hooks().jogcon_set_player_enabled(c.jogcon_force_feedback);
    c.auto_skip_fmv = false;
    c.turbo_loads = false;
    // A memory-card folder given on the command line outranks the stored one.
    if (u.has_memcard_dir && !cl.memcard_dir) player.memcard_dir = launcher::anchor_card_path(argv0, u.memcard_dir).string();
    // The choice is passed on as if it had been given on the command line, and remembered in
    // bios.cfg, which launcher_user_settings reads at the next start.
    if (u.has_bios_path) {
        cl.bios_path = u.bios_path.string();
        cl.bios_given = true;
        launcher::write_cached_path(argv0, "bios.cfg", u.bios_path);
    } else {
        // Without a choice the bundled path is used but marked as not given, and an empty path is
        // stored so that the former BIOS does not return at the next start.
        cl.bios_path = "bios/openbios.bin";
        cl.bios_given = false;
        launcher::write_cached_path(argv0, "bios.cfg", fs::path());
    }
    if (u.has_disc_path && !u.disc_path.empty()) {
        u.disc_path = launcher::normalize_disc_path_for_launch(u.disc_path);
        player.settings_disc_path = u.disc_path.string();
        // Placed in the command-line slot too, because a command-line disc is the only one tried
        // when the disc is resolved.
        cl.disc_path = player.settings_disc_path;
        launcher::write_cached_path(argv0, "disc.cfg", u.disc_path);
    }
    if (u.has_disc_selected) player.selected_disc = u.disc_selected;
    player.card1_enabled = u.card1_enabled;
    player.card2_enabled = u.card2_enabled;
    if (u.has_card1_path) player.card1_path = launcher::anchor_card_path(argv0, u.card1_path).string();
    if (u.has_card2_path) player.card2_path = launcher::anchor_card_path(argv0, u.card2_path).string();
    player.player_name = u.player_name;
    player.player_name_set = true;
    // Called after the last change this function makes to the configuration, so that it sees the
    // final values.
    LumivaneV4::session_config_finish(c);
    save_settings(argv0, u);
}

}  // namespace

int run_launcher_disc_check(const char* argv0, const HostCommandLine& cl, const GameDescriptionValues& game,
                            const PlayerStartValues& player)
{
    // -1 tells the caller that no check was asked for and the start should carry on.
    if (!cl.launcher_disc_check) return -1;
    set_bridge_globals(argv0, game);
    const std::string disc = cl.disc_path ? launcher::normalize_disc_path_for_launch(*cl.disc_path).string()
                                          : player.settings_disc_path;
    // Zeroed so that the printed line is well defined even if the path is empty and the check
    // gives no answer: verdict and iso then read 0.
    TolvikLauncherCDiscVerify v{};
    const int answered = qx_disc_verify(disc.c_str(), &v);
    std::printf("launcher-disc-check expected=%s serial=%s verdict=%d iso=%d handoff=%d crc_required=%d config=%s\n",
                game.id.c_str(), v.serial, v.verdict, v.known, v.regional_switch, g_lnch_has_crc,
                g_active_config_path ? g_active_config_path : "");
    std::fflush(stdout);
    // Strict on purpose of a scripted check: 0 needs an accepted verdict, a readable ISO header
    // and no regional switch, so a CRC warning also yields 1.
    return answered && v.verdict == 1 && v.known && !v.regional_switch ? 0 : 1;
}

// Besides answering, it may turn on fullscreen in `settings`, so it is not a pure query and should
// run once per start.
bool launcher_wanted(const HostCommandLine& cl, const PlayerStartValues& player, LumivaneV4::SessionConfig& settings)
{
    bool no_launcher = cl.no_launcher;
    const PsxGameModeEnv env{std::getenv("PSX_GAME_MODE"), std::getenv("XDG_CURRENT_DESKTOP"),
                             std::getenv("GAMESCOPE_WAYLAND_DISPLAY"), std::getenv("SteamGamepadUI"),
                             cl.game_mode_request};
    const char* source = "";
    if (psx_game_mode_detect(&env, &source) && !g_headless && !g_hidden_window) {
        // A disc named on the command line counts without a look at the file, while the stored
        // path must lead to an existing one.
        const bool disc_known = (cl.disc_path && !cl.disc_path->empty()) || existing_file(player.settings_disc_path);
        // Game mode skips the window only if there is a disc to play; otherwise the player still
        // needs the launcher to pick one. An explicit request for the launcher wins.
        if (disc_known && !cl.launcher_requested) no_launcher = true;
        if (no_launcher) settings.fullscreen = 1;
        std::printf("lumivane: game mode (%s): fullscreen, %s\n", source ? source : "",
                    no_launcher ? "no launcher" : "launcher first (no disc set up yet)");
    }
    // Outranks everything below, including PSX_NO_LAUNCHER and the saved skip setting.
    if (cl.launcher_requested) return true;
    // The variable works by being present; even an empty value suppresses the launcher.
    return !(std::getenv("PSX_NO_LAUNCHER") || no_launcher || player.skip_launcher);
}

int run_launcher_window(const char* argv0, HostCommandLine& cl, const GameDescriptionValues& game,
                        PlayerStartValues& player, LumivaneV4::SessionConfig& settings, PsxNetplayConfig& netplay)
{
    if (!launcher_wanted(cl, player, settings)) return -1;
    // Without a display the launcher's window would wait unseen for ever. One
    // asked for on the command line ends the run saying so; otherwise the start
    // goes on without it, as when the video system cannot start.
    launcher_boot_timing_mark("host:before_sdl_init");
    if (std::string why; !platform::display_available(&why)) {
        // The same test separates a wish from a default: only an explicit request turns a missing
        // display into an error exit.
        if (!cl.launcher_requested) return -1;
        std::fprintf(stderr, "lumivane: the launcher needs a display: %s; start without it (--no-launcher or "
                             "--headless)\n", why.c_str());
        return 1;
    }
    launcher_boot_timing_mark("host:after_sdl_init");
    // The game reuses SDL after the window closes.
    tolvik_launcher_set_preserve_sdl(1);
    const std::string exe_dir = launcher::exe_dir_from_argv(argv0).string();
    lm_set_exe_dir(exe_dir.c_str());
    // The product judges a BIOS against the backends its session runs; the
    // setup host that must still generate the product has none registered
    // yet. A product inside its project offers a rebuild too, but is built.
    TolvikLauncherCGameInfo probe{};
    // A throwaway record is used because the answer is needed early: the backend must be
    // registered before the BIOS checks below, long before the real record is ready.
    psx_game_codegen_setup_apply(&probe);
    if (!probe.prepare_generate || !probe.force_setup) register_included_backend(argv0);
    // The settings pages show what this start would run with and write the file beside the program.
    LumivaneV4::player_settings_configure(fs::path(exe_dir) / "settings.toml",
                                          LumivaneV4::player_settings_baseline(settings, player.memcard_dir));

    LumivaneV4::UserSettings u = launcher_user_settings(argv0, cl, player, settings);
    // Replaces the stored disc only if the file exists, so a mistyped argument leaves the stored
    // one in place.
    if (cl.disc_path && !cl.disc_path->empty()) {
        const std::string given = launcher::normalize_disc_path_for_launch(*cl.disc_path).string();
        if (existing_file(given)) player.settings_disc_path = given;
    }
    // Candidates in order: the stored or given disc, the game's first disc, disc.cfg, then the
    // demo. Only an empty path moves on to the next; a named but missing file stops the search and
    // is dropped by the disc check further down.
    std::string current = player.settings_disc_path;
    if (current.empty()) current = game.first_disc;
    if (current.empty()) current = launcher::read_cached_path(argv0, "disc.cfg").string();
    // Without a disc of its own the launcher offers the build's demo disc.
    if (current.empty()) {
        const fs::path demo = fs::path(exe_dir) / "bios" / "demo.cue";
        if (existing_file(demo.string())) current = demo.string();
    }
    const std::string title = (game.name.empty() ? std::string("PSX") : game.name) + " - Launcher";

    std::unique_ptr<TolvikLauncherCSettings> record(new TolvikLauncherCSettings{});
    fill_launcher_settings(*record, u, game, player, settings);

    // Holds pointers into the game's own language strings, so both this vector and `game` must
    // stay unchanged until the window has closed.
    std::vector<const char*> labels;
    for (const auto& language : game.languages) labels.push_back(language.label.c_str());
    // Has to come before the BIOS check below and before the window opens, since the bridge
    // callbacks read these globals.
    set_bridge_globals(argv0, game);

    std::vector<std::string> roster_paths;
    std::vector<TolvikLauncherCDisc> roster;
    if (game.session_discs.size() >= 2) {
        // All paths are stored before the first pointer is taken. Filling both lists in one loop
        // would let roster_paths grow and move its strings, leaving earlier pointers dangling.
        for (const std::string& d : game.session_discs)
            roster_paths.push_back(launcher::normalize_disc_path_for_launch(d).string());
        // Disc numbers start at 1, so 0 in the record can mean that no disc was selected.
        for (size_t i = 0; i < roster_paths.size(); ++i) roster.push_back({int(i + 1), nullptr, roster_paths[i].c_str()});
    }
    const std::string region = !game.region.empty() ? game.region : region_label_from_serial(game.id);

    qx_tui_set_sidecar_paths(argv0);
    const std::string title_text = game.name.empty() ? game.window_title : game.name;
    TolvikLauncherCGameInfo info{};
    // A description with no player count still gets one player page.
    qx_fill_psx_launcher_game_info(&info, title_text.c_str(), region.c_str(), std::max(1, int(game.players)),
                                   game.offer_vulkan, settings.lock_mode, false, settings.locked_p1_mode,
                                   labels.empty() ? nullptr : labels.data(), int(labels.size()));
    qx_fill_psx_launcher_shortcuts(&info, settings);
    // These fields are set after the general fill, which does not know the game's CRC or disc
    // list.
    info.expected_crc32 = game.disc_crc;
    info.has_crc32 = game.has_disc_crc ? 1 : 0;
    // The setup host judges the disc first when it refused one during this start.
    psx_setup_wrap_disc_verify(&info);
    info.discs = roster.empty() ? nullptr : roster.data();
    info.disc_count = int(roster.size());
    // START FROM lists what the game saved: its slots and replays live in the memory-card folder.
    const std::string saves = memcard_folder(argv0, cl, &player, game).string();
    // Borrowed from the local string above, which lives until this function returns and so
    // outlasts the window.
    info.saves_dir = saves.c_str();
    // The conversion is offered only if the script can be found, so the button does not lead
    // straight to the "not found" error of qx_prepare_disc.
    if (!launcher::find_upward(exe_dir, "tools/prepare_disc.py").empty()) {
        info.prepare_disc = qx_prepare_disc;
        info.generate_label = "Convert 2448-byte dump\u2026";
        info.generate_note = "If you have a 2448-byte/sector Vesk ISO dump, convert it to a MODE2/2352 .bin/.cue under "
                             "vesk/ (same as tools/prepare_disc.py).";
    }

    // The BIOS row shows only a BIOS that passes its check.
    bool bios_ok = false;
    // A BIOS that passes is stored under its full path; one that fails is removed from the record,
    // which sends control into the empty-path check below.
    if (record->bios_path[0]) {
        TolvikLauncherCBiosVerify bios{};
        if (qx_bios_verify(record->bios_path, &bios) && bios.ok) {
            const fs::path resolved = launcher::resolve_bios_path(record->bios_path, argv0);
            if (existing_file(resolved.string()))
                copy_str(record->bios_path, sizeof record->bios_path, canonical_or_absolute(resolved).c_str());
            bios_ok = true;
        } else {
            record->bios_path[0] = 0;
        }
    }
    // Asks whether the game can run without a chosen BIOS, that is with OpenBIOS. The answer also
    // replaces the status row left by a refused file.
    if (!record->bios_path[0]) {
        TolvikLauncherCBiosVerify bios{};
        bios_ok = qx_bios_verify("", &bios) && bios.ok;
    }

    // A missing or refused disc is not offered as the current one.
    bool disc_ok = false;
    if (existing_file(current)) {
        const launcher::DiscValidation v = launcher::validate_disc_image(current, game.id);
        // Opening the image is not enough; its serial must also fit the game.
        disc_ok = v.opened && v.serial_ok;
    }
    if (!disc_ok) current.clear();
    // The setup pages are forced open as long as either the BIOS or the disc is not usable.
    info.force_setup = !(bios_ok && disc_ok);
    // Applied after force_setup has been worked out, and before the lines below, which read
    // prepare_generate from the record.
    psx_game_codegen_setup_apply(&info);
    // An empty registry counts as well, since such a build has to generate before it can play.
    // judge_bios reads this when the window asks about another BIOS.
    g_lnch_can_regen = info.prepare_generate != nullptr || psx_bios_registry_count == 0 ? 1 : 0;
    // Replaces the narrower answer from the general fill: the row also makes sense where a BIOS
    // can be compiled or built in.
    info.bios_row_applies = psx_bios_has_selectable() || psx_bios_module_supported(exe_dir.c_str()) || g_lnch_can_regen;
    // Offered only where no full generate step exists, so the player does not see two ways to the
    // same goal.
    if (psx_bios_module_supported(exe_dir.c_str()) && !info.prepare_generate) {
        info.bios_prepare = qx_bios_prepare;
        info.bios_prepare_title = "Prepare this BIOS";
        info.bios_prepare_note = "This BIOS is not part of the build yet. Preparing it compiles a backend from your own "
                                 "image on this machine, once (about a minute); no disc or rebuild is needed. Or use "
                                 "OpenBIOS to play now.";
        info.bios_prepare_button = "Prepare BIOS";
        info.bios_prepare_progress_text = "Compiling your BIOS for this build\u2026";
        info.bios_ready_text = "BIOS ready \u2014 continue to the launcher.";
    }

    launcher_boot_timing_mark("host:setup_checks_done");
    // Starts empty, and an empty text afterwards is read as no disc chosen.
    char chosen[kDiscPathBuffer] = {};
    launcher_boot_timing_mark("host:before_run_window");
    // The record is edited in place while this runs, and everything `info` points to must stay
    // alive until it returns.
    const int result = tolvik_launcher_run_window(title.c_str(), record.get(), &info, exe_dir.c_str(), current.c_str(),
                                                  chosen, sizeof chosen);
    launcher_boot_timing_mark("host:after_run_window");
    std::fprintf(stderr, "lumivane: launcher result %d%s%s\n", result, chosen[0] ? " disc " : "", chosen);

    switch (result) {
    case kLauncherRegionalSwitch:
        return 1;
    case kLauncherClosed:
        // The choices are saved for the next start, but nothing is applied to this session and the
        // picked disc is not recorded.
        copy_back(*record, false, chosen, argv0, game, u, settings);
        save_settings(argv0, u);
        std::fputs("lumivane: launcher closed; exiting.\n", stdout);
        std::fflush(stdout);
        psx_crash_trace_set_exit_origin("launcher_closed");
        return 0;
    case kLauncherRelaunch: {
        // Without a new pick, the disc that was offered goes along to the relaunched program.
        const std::string disc = chosen[0] ? std::string(chosen) : current;
        std::fputs("lumivane: relaunch after generate/rebuild\n", stdout);
        std::fflush(stdout);
        psx_crash_trace_set_exit_origin("setup_relaunch");
        // No break follows: the case relies on this call not returning, or control would run into
        // the Play case.
        psx_game_codegen_relaunch_or_exit(disc.c_str());
    }
    case kLauncherPlay:
        g_launcher_record_replay = record->record_replay > 0 ? 1 : 0;
        copy_back(*record, true, chosen, argv0, game, u, settings);
        // A slot below 0 is treated as the first one, and sources other than a gamepad also get 0.
        player.gamepad_number = record->source_kind[0] == LumivaneV4::kLauncherSourceGamepad
                                    ? std::max(0, record->gamepad_slot[0])
                                    : 0;
        // Connection settings are taken over only for a negotiated match; otherwise `netplay`
        // keeps whatever the start had given it.
        if (record->netplay_launch.active) {
            qx_netplay_from_launch(record->netplay_launch, netplay);
            g_netplay_from_lobby = psx_lobby_handoff_active() == 0;
            std::printf("lumivane: launcher netplay slot=%d slots=%d mask=0x%x bind=%s peer=%s session=%u\n",
                        netplay.slot, netplay.slot_count, unsigned(netplay.slot_mask), netplay.bind_address,
                        netplay.peer_address, netplay.session_id);
            std::fflush(stdout);
        } else {
            g_netplay_from_lobby = false;
        }
        // Last, because it needs the settings copy_back has just filled, and it is the step that
        // changes the command line, the session and the files on disk.
        start_with_choices(argv0, cl, game, player, u, settings);
        return -1;
    default:
        // The window could not run: the start goes on as without a launcher.
        return -1;
    }
}

}  // namespace host
