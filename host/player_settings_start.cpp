/*
 * Turns the settings file beside the executable into start values, globals and the session
 * configuration. One load yields a record in which many values carry a has-flag, and an unset flag
 * keeps the earlier value or a default. A BIOS or disc given on the command line wins over the
 * file. The session configuration is layered in a fixed order, player first, then environment,
 * then the finishing step, and the multitap hook is called after the last of them. A file that
 * failed to parse is renamed out of the way where possible and reported, and the start goes on.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>

#include "config/config_paths.h"
#include "config/environment.h"
#include "config/session_settings.h"
#include "config/user_settings.h"
#include "diagnostics/crash_trace.h"
#include "host/host_globals.h"
#include "host/player_options.h"
#include "launcher/disc_launch.h"
#include "launcher/disc_roster.h"
#include "launcher/player_message.h"
#include "launcher/runtime_paths.h"
#include "present/osd.h"
#include "present/video_settings.h"
#include "runtime/devices/input/input.h"
#include "platform/atomic_write.h"

namespace fs = std::filesystem;

namespace host {

namespace {

// Passed to the crash trace beside the number found in the file. The notice about dropped boot
// keys spells out the same 2 in its text, so the two have to change together.
constexpr int kSettingsFormat = 2;
// Bounds the search for a free name, so it ends even in a folder full of old copies.
constexpr int kMaxBadCopies = 100;

// Keeps an earlier broken copy under the first free numbered name, so that
// setting a new broken file aside never destroys the previous one.
fs::path keep_older_bad(const fs::path& bad)
{
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link still counts as a taken name. A
    // check that followed it would call the name free, and a rename could then replace the link.
    if (!fs::exists(fs::symlink_status(bad, ec))) return {};
    // With .bad.1 and .bad.2 present the copy becomes .bad.3. When all 100 names are taken the
    // .bad file stays where it is and the result is empty.
    for (int n = 1; n <= kMaxBadCopies; ++n) {
        const fs::path older = bad.string() + "." + std::to_string(n);
        if (fs::exists(fs::symlink_status(older, ec))) continue;
        fs::rename(bad, older, ec);
        // Empty stands for nothing moved, whether no copy existed, no name was free or the rename
        // failed. The caller therefore tests the .bad name again itself.
        return ec ? fs::path{} : older;
    }
    return {};
}

void report_broken_settings(const fs::path& settings_path, const LumivaneV4::UserSettings& s)
{
    if (s.not_a_file) {
        // Not the player's file but something in its place: moving it is not ours to do.
        launcher::launcher_warning(
            "Settings file ignored",
            "settings.toml could not be used, so ALL settings were ignored this run:\n" + s.load_error +
                "\n\nIt was left where it is. Remove or rename it so that a fresh settings.toml can be written.");
        return;
    }
    std::fprintf(stderr, "lumivane: %s\n", s.load_error.c_str());
    const fs::path bad = settings_path.string() + ".bad";
    const fs::path older = keep_older_bad(bad);
    std::error_code ec;
    bool moved = false;
    // The name can still be taken when the older copy could not be moved. Renaming onto it would
    // destroy that copy, so the broken file then stays in place and the message says so.
    if (!fs::exists(fs::symlink_status(bad, ec))) {
        fs::rename(settings_path, bad, ec);
        moved = !ec;
    }
    std::string text =
        s.unreadable ? "settings.toml could not be read (" + s.load_error +
                           "), so ALL settings in it were ignored this run (renderer, BIOS/disc paths, everything).\n\n"
                     : "settings.toml has a TOML syntax error, so ALL settings in it were ignored this run (renderer, "
                       "BIOS/disc paths, everything).\n\n";
    text += moved ? "The broken file was preserved as:\n" + bad.string()
                  : "The broken file was left at:\n" + settings_path.string();
    if (!older.empty()) text += "\n\nAn earlier broken file was kept as:\n" + older.string();
    text += s.unreadable ? "\n\nMake the file readable and restore it, or set your options again from the launcher (a "
                           "fresh settings.toml will be written)."
                         : "\n\nFix the syntax error and restore the file, or set your options again from the launcher "
                           "(a fresh settings.toml will be written).";
    launcher::launcher_warning("Settings file ignored", text);
}

}  // namespace

void apply_player_settings_at_start(const char* argv0, HostCommandLine& cl, const GameDescriptionValues& game,
                                    PlayerStartValues& out, LumivaneV4::SessionConfig& settings)
{
    out.settings_path = launcher::exe_dir_from_argv(argv0) / "settings.toml";
    g_lnch_settings_path = g_overlay_settings_path = out.settings_path.string();
    g_video.overlay_settings_path = out.settings_path;
    // Temporaries left by a run killed mid-write sit beside the files we rewrite.
    psx::atomic_write_clean_stale(out.settings_path.parent_path());
    LumivaneV4::UserSettings s = LumivaneV4::load_user_settings(out.settings_path);
    // The report may rename the file, but the loaded record is already in memory, so the steps
    // below do not depend on where the file went.
    if (s.parse_failed) report_broken_settings(out.settings_path, s);

    out.skip_launcher = s.has_skip_launcher && s.skip_launcher;
    if (s.has_volume) host_volume_set(s.volume);
    // Headless overrules everything. Next, either launcher flag or a hidden window decides without
    // the settings: a request makes the start interactive unless the window is hidden, and it wins
    // if both flags are given. With none of these, the saved skip choice or PSX_NO_LAUNCHER is
    // enough to suppress it.
    if (g_headless)
        s_start_interactive = 0;
    else if (cl.launcher_requested || cl.no_launcher || g_hidden_window)
        s_start_interactive = cl.launcher_requested && !g_hidden_window;
    else
        s_start_interactive = !out.skip_launcher && !LumivaneV4::env_is_set("PSX_NO_LAUNCHER");

    // A broken file holds only defaults: nothing of it is applied.
    // The player's force-feedback switch starts from the game's default.
    g_jogcon_ffb = settings.jogcon_force_feedback ? 1 : 0;
    LumivaneV4::session_config_apply_player(s, game.offer_vulkan, settings);
    // Must follow the player layer: before it, the configuration still holds the game's default
    // for this switch.
    pad_hooks().jogcon_set_player_enabled(settings.jogcon_force_feedback);
    if (s.has_player_name && !s.player_name.empty()) {
        out.player_name = s.player_name;
        out.player_name_set = true;
    }
    if (s.has_lobby_url && !s.lobby_url.empty()) g_lnch_lobby_url = s.lobby_url;
    if (s.has_turbo_loads && s.turbo_loads)
        std::puts("lumivane: settings.toml [video] turbo_loads = true is DEPRECATED and ignored; enable the \"Fast "
                  "Loading (host pacing)\" mod instead. The stale key is dropped on the next settings save.");
    if (s.legacy_boot_keys_dropped)
        std::puts("lumivane: settings.toml has fast_boot or bios_hle lines but no settings_format = 2 line. The two "
                  "lines are ignored and the game's own values are used. To choose a value yourself, save the "
                  "settings once in the launcher and add the line again.");
    psx_crash_trace_note_settings(s.settings_format, kSettingsFormat, s.legacy_boot_keys_dropped);
    out.fast_boot_from_settings = s.has_fast_boot;
    out.bios_hle_from_settings = s.has_bios_hle;

    // Setting bios_given makes the path from the settings count as a given one from here on, just
    // like one from the command line.
    if (s.has_bios_path && !cl.bios_given && !s.bios_path.empty()) {
        cl.bios_path = launcher::anchor_on_exe_dir(argv0, s.bios_path).string();
        cl.bios_given = true;
    }
    const std::vector<std::string>& roster = g_disc_metadata_roster;
    const size_t discs = roster.size();
    // An empty path in the file is passed on as empty and skips resolving against the executable's
    // folder.
    if (s.has_disc_path && !cl.disc_path)
        out.settings_disc_path =
            s.disc_path.empty()
                ? std::string()
                : launcher::normalize_disc_path_for_launch(
                      LumivaneV4::host_resolve(launcher::exe_dir_from_argv(argv0), s.disc_path.string()))
                      .string();
    // Disc numbers start at 1: in a set of three, a saved 0 becomes 1 and a saved 7 becomes 3. An
    // empty roster has to be excluded, because std::clamp is undefined when the upper bound is
    // below the lower.
    if (discs >= 1 && s.has_disc_selected) out.selected_disc = std::clamp(s.disc_selected, 1, int(discs));
    // In a set of several discs the number and the path should name the same disc. A saved number
    // decides and may replace the path. Without one the number follows from the path's place in
    // the roster, so index 1 gives disc 2, and a path that is not found leaves the number as it
    // was.
    if (!cl.disc_path && discs >= 2) {
        if (s.has_disc_selected) {
            // The player's own copy of the chosen disc stays; another disc gives way to the roster's.
            const fs::path chosen = launcher::resolve_selected_disc(roster, out.selected_disc, out.settings_disc_path);
            if (!chosen.empty()) out.settings_disc_path = launcher::normalize_disc_path_for_launch(chosen).string();
        } else if (const int32_t i = launcher::roster_index_for_disc(roster, out.settings_disc_path); i >= 0) {
            out.selected_disc = i + 1;
        }
    }
    if (s.has_memcard_dir) out.memcard_dir = launcher::anchor_card_path(argv0, s.memcard_dir).string();
    if (s.has_card1_path) out.card1_path = launcher::anchor_card_path(argv0, s.card1_path).string();
    if (s.has_card2_path) out.card2_path = launcher::anchor_card_path(argv0, s.card2_path).string();
    out.card1_enabled = s.has_card1_enabled ? s.card1_enabled : true;
    out.card2_enabled = s.has_card2_enabled ? s.card2_enabled : true;
    g_offline_pad_count = 1;

    // The command line's renderer is applied at session set-up, after the
    // launcher: what the launcher shows and saves stays the player's own.
    LumivaneV4::session_config_apply_environment([](const char* name) -> const char* { return std::getenv(name); },
                                                settings);
    LumivaneV4::session_config_finish(settings);

    // The pads see the settled switches.
    pad_hooks().sio_set_multitap_analog(settings.multitap_analog);
}

}  // namespace host
