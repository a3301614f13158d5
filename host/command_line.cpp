/*
 * Turns the program arguments into a HostCommandLine, the netplay settings and the process-wide
 * run flags. One pass over argv handles the options, with read_path_argument joining paths that
 * were split at spaces. The environment switches are applied after that pass, and the decision
 * about an interactive start comes after both because it reads the flags they set.
 */
#include "host/command_line.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "config/environment.h"
#include "host/host_globals.h"
#include "launcher/regional_startup.h"

namespace host {

namespace {

bool entry_exists(const std::string& p)
{
    // symlink_status looks at the link itself, so a link with a missing target still counts as an
    // entry. The error code keeps a failed lookup from throwing; it then counts as not existing.
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
}

}  // namespace

std::string read_path_argument(int argc, char** argv, int& index)
{
    const int first = index + 1;
    std::string candidate = argv[first];
    int best = entry_exists(candidate) ? first : -1;
    std::string best_text = candidate;
    // The search goes on after a hit so that the longest match wins. For "--game My Game.cue
    // --netplay", "My" is tried first, then "My Game.cue"; if the second exists, index ends on
    // "Game.cue".
    for (int i = first + 1; i < argc && std::strncmp(argv[i], "--", 2) != 0; ++i) {
        candidate += ' ';
        candidate += argv[i];
        if (entry_exists(candidate)) {
            best = i;
            best_text = candidate;
        }
    }
    // When no candidate exists, just the first argument is consumed and returned unchanged,
    // leaving the caller to deal with the bad path.
    if (best < 0) {
        index = first;
        return argv[first];
    }
    index = best;
    return best_text;
}

// Headless mode overrides everything else, and a hidden window also rules the launcher out. An
// explicit launcher request beats no_launcher and PSX_NO_LAUNCHER; that variable matters when
// neither option was given.
bool compute_start_interactive(bool launcher_requested, bool no_launcher)
{
    if (g_headless) return false;
    if (!launcher_requested && !no_launcher && !g_hidden_window) return !LumivaneV4::env_is_set("PSX_NO_LAUNCHER");
    return launcher_requested && !g_hidden_window;
}

HostCommandLine parse_host_command_line(int argc, char** argv, PsxNetplayConfig& np)
{
    HostCommandLine cl;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const bool has_value = i + 1 < argc;
        auto is = [&](const char* name) { return std::strcmp(a, name) == 0; };
        // An option that needs a value does not match as the last argument. It then falls through
        // the whole chain and is ignored, since it begins with a dash.
        auto value_opt = [&](const char* name) { return has_value && is(name); };

        if (value_opt("--replay")) {
            g_replay_cli_path = argv[++i];
        } else if (value_opt("--replay-verdict")) {
            g_replay_cli_verdict = argv[++i];
        } else if (is("--replay-fast")) {
            g_replay_cli_fast = 1;
        } else if (value_opt("--bios")) {
            // Takes i by reference and leaves it on the last word of the path, so the loop
            // continues with the next option.
            cl.bios_path = read_path_argument(argc, argv, i);
            cl.bios_given = true;
        } else if (value_opt("--game")) {
            cl.game_path = read_path_argument(argc, argv, i);
        } else if (value_opt("--disc")) {
            cl.disc_path = read_path_argument(argc, argv, i);
        } else if (value_opt("--debug-port")) {
            ++i;  // this build starts no debug server from the command line
        } else if (value_opt("--memcard-dir")) {
            cl.memcard_dir = read_path_argument(argc, argv, i);
        } else if (value_opt("--renderer")) {
            RendererKind kind;
            // The name is consumed even if it is not recognised; the renderer setting then keeps
            // its previous state.
            if (renderer_kind_from_name(argv[++i], &kind)) cl.settings.renderer = kind;
        } else if (value_opt("--window-title")) {
            cl.window_title = argv[++i];
        } else if (value_opt("--netplay-query")) {
            // The value is skipped here; the option's effect in this parser is to request the
            // launcher.
            ++i;
            cl.launcher_requested = true;
        } else if (is("--launcher-disc-check")) {
            cl.launcher_disc_check = true;
        } else if (is("--launcher")) {
            cl.launcher_requested = true;
            setenv("TOLVIK_LAUNCHER_PREGAME", "1", 1);
        } else if (is("--no-launcher")) {
            cl.no_launcher = true;
        } else if (is("--game-mode")) {
            cl.game_mode_request = 1;
        } else if (is("--no-game-mode")) {
            cl.game_mode_request = 0;
        } else if (is("--headless-opengl")) {
            g_headless = 1;
            g_headless_opengl = 1;
            cl.no_launcher = true;
        } else if (is("--headless")) {
            g_headless = 1;
            cl.no_launcher = true;
        } else if (is("--hidden-window")) {
            g_hidden_window = 1;
            cl.no_launcher = true;
        } else if (is("--netplay")) {
            np.enabled = 1;
        } else if (value_opt("--net-slot")) {
            // Each --net option that carries a value also turns netplay on, so --netplay need not
            // be given as well.
            np.enabled = 1;
            np.slot = std::atoi(argv[++i]);
        } else if (value_opt("--net-input-player")) {
            np.enabled = 1;
            np.input_player = std::atoi(argv[++i]);
        } else if (value_opt("--net-bind")) {
            np.enabled = 1;
            netplay::netplay_copy_address(np.bind_address, argv[++i]);
        } else if (value_opt("--net-peer")) {
            np.enabled = 1;
            netplay::netplay_copy_address(np.peer_address, argv[++i]);
        } else if (value_opt("--net-delay")) {
            np.enabled = 1;
            np.delay = std::atoi(argv[++i]);
        } else if (value_opt("--net-session-id")) {
            np.enabled = 1;
            np.session_id = uint32_t(std::strtoull(argv[++i], nullptr, 10));
        } else if (is("--help") || is("-h")) {
            cl.help = true;
        } else if (a[0] != '-') {
            // The first bare argument is the BIOS path unless one was already given. A later
            // --bios still replaces it, whereas a further bare argument is reported and dropped.
            if (!cl.bios_given) {
                cl.bios_path = a;
                cl.bios_given = true;
            } else {
                std::fprintf(stderr, "lumivane: ignoring unexpected positional argument after BIOS selection: %s\n",
                             a);
            }
        }
    }
    // The environment can switch these modes on but cannot undo an option from the command line.
    if (LumivaneV4::env_switch_on("PSX_HEADLESS")) {
        g_headless = 1;
        cl.no_launcher = true;
    }
    if (LumivaneV4::env_switch_on("PSX_HIDDEN_WINDOW")) g_hidden_window = 1;
    // Must come after the options and the environment switches, because compute_start_interactive
    // reads g_headless and g_hidden_window.
    s_start_interactive = compute_start_interactive(cl.launcher_requested, cl.no_launcher) ? 1 : 0;
    // A disc named with --disc takes precedence over the regional selection.
    if (!cl.disc_path && !LumivaneV4::regional::selected_disc.empty())
        cl.disc_path = LumivaneV4::regional::selected_disc;
    return cl;
}

}  // namespace host
