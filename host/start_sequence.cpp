/*
 * Takes one run from process entry to its exit code: handlers and early modes first, then the
 * command line, the game description, the player's settings, the writable folders, the launcher
 * steps and last the session. The command line, game, player, settings and netplay values are
 * locals that later phases build on, so the order of the calls decides what each phase sees.
 * Several phases return an exit code, where zero or more ends the run at once and a negative value
 * means carry on. The description and writable-state phases report an outcome instead, and a
 * refusal there becomes exit code 1.
 */
#include "host/start_sequence.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "config/game_config.h"
#include "config/session_settings.h"
#include "diagnostics/boot_timing.h"
#include "diagnostics/card_watch.h"
#include "diagnostics/crash_trace.h"
#include "diagnostics/parity_trace.h"
#include "host/command_line.h"
#include "host/disc_relocation_start.h"
#include "host/game_description.h"
#include "host/host_globals.h"
#include "host/launcher_start.h"
#include "host/mod_plugins.h"
#include "host/player_options.h"
#include "host/overlay_start.h"
#include "host/session.h"
#include "host/setup_start.h"
#include "host/start_refusal.h"
#include "host/usage.h"
#include "launcher/launch_preparation.h"
#include "launcher/regional_startup.h"
#include "launcher/runtime_paths.h"
#include "mods/mod_netplay.h"
#include "netplay/netplay.h"
#include "present/pause.h"
#include "runtime/bus/hash.h"
#include "runtime/text/text_xlate.h"
#include "setup/codegen_host.h"

namespace host {

namespace {

constexpr size_t kStdioBuffer = 1024;
// The buffers are static because the C library keeps using them after run_main has returned, until
// the streams are closed.
char s_stdout_buffer[kStdioBuffer];
char s_stderr_buffer[kStdioBuffer];

// A fixed identity of this build: the digest of its build stamp.
const char* build_identity()
{
    // Holds 64 hex digits and a terminator. An empty first character means the digest has not been
    // computed yet, so later calls reuse the text.
    static char text[65];
    if (!text[0]) {
        // The date and time are those of compiling this source, so the identity changes when it is
        // recompiled, not when some other source is.
        static const char stamp[] = "brinefall_2 " __DATE__ " " __TIME__;
        uint8_t digest[32];
        psx_sha256_compute(stamp, sizeof stamp - 1, digest);
        // Byte i writes two digits at 2 * i and a terminator that the next byte overwrites; byte
        // 31 starts at 62 and leaves the final terminator at 64.
        for (int i = 0; i < 32; ++i) std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    }
    return text;
}

int find_audit_option(int argc, char** argv)
{
    // Index 0 is the program name, so a hit is at least 1 and the caller can test for a value
    // above zero.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--audit-mod-plugins") == 0) return i;
    return -1;
}

}  // namespace

int run_main(int argc, char** argv)
{
    psx_disc_warning_set("");
    g_main_argc = argc;
    g_main_argv = argv;

    const int regional = LumivaneV4::regional::startup(argc, argv);
    if (regional >= 0) return regional;

    std::setvbuf(stdout, s_stdout_buffer, _IOLBF, kStdioBuffer);
    std::setvbuf(stderr, s_stderr_buffer, _IOLBF, kStdioBuffer);

    std::fputs("lumivane: main() entered\n", stderr);
    std::fprintf(stderr, "lumivane: execution=%s identity=%s\n", "ENHANCED", build_identity());
    std::fflush(stderr);
    launcher_boot_timing_mark("host:main_enter");

    psx_host_pause_set_refuse_probe(host_pause_refuse_netplay);

    // Tested before the command line is parsed, so an audit needs no game description and opens no
    // session.
    if (const int audit = find_audit_option(argc, argv); audit > 0) return run_mod_plugin_audit(argc, argv, audit);

    psx_game_codegen_forward_if_built(argc, argv);
    setup_start_install_services();

    // Installed before parsing and loading, so a crash or refusal in those phases already finds
    // its handlers and reports in place.
    psx_crash_trace_install_handlers();
    psx_start_reports_install();
    bios_phase_report_install();
    diagnostic_traces_arm_from_env();
    card_watch_install();
    launcher_boot_timing_mark("host:crash_handlers");

    PsxNetplayConfig netplay;
    psx_netplay_config_defaults(&netplay);
    // A title whose netplay profile forbids rollback keeps the delay mode.
    psx_netplay_set_rollback_probe(psx_mod_netplay_rollback_supported);
    psx_netplay_apply_env(&netplay);
    HostCommandLine cl = parse_host_command_line(argc, argv, netplay);
    if (cl.help) {
        print_usage(stdout, argc > 0 ? argv[0] : nullptr);
        return 0;
    }

    // The session's settings: the defaults, then each source in its phase.
    LumivaneV4::SessionConfig settings = LumivaneV4::session_config_defaults();
    GameDescriptionValues game;
    const GameDescriptionOutcome described =
        load_game_description(cl.game_path, argc > 0 ? argv[0] : nullptr, game, settings);
    // Having no description is not a refusal: the run goes on, and session.described later tells
    // the two accepted outcomes apart.
    switch (described) {
    case GameDescriptionOutcome::kMissingRegionalBackend:
    case GameDescriptionOutcome::kRefused:
        return 1;
    case GameDescriptionOutcome::kNone:
    case GameDescriptionOutcome::kLoaded:
        break;
    }
    launcher_boot_timing_mark("host:game_config_done");
    if (const int relocated = apply_disc_relocation(cl, game); relocated >= 0) return relocated;

    PlayerStartValues player;
    apply_player_settings_at_start(argc > 0 ? argv[0] : nullptr, cl, game, player, settings);
    if (prepare_writable_state(argc > 0 ? argv[0] : nullptr, cl, game, player) ==
        WritableStateOutcome::kRefused)
        return 1;

    // Translation tables sit in the game's folder ("translations" beside game.toml), else beside the program.
    {
        std::error_code ec;
        // The base is the folder that holds "translations", not that folder itself. Passing an
        // error code makes a failed check count as "not there" instead of throwing.
        const std::filesystem::path base =
            !game.project_root.empty() && std::filesystem::is_directory(game.project_root / "translations", ec)
                ? game.project_root
                : launcher::exe_dir_from_argv(argc > 0 ? argv[0] : nullptr);
        text_xlate_init(base.string().c_str(), settings.language.c_str());
    }

    // The overlay worker prepares the compiled-code cache while the launcher runs.
    launcher_boot_timing_mark("host:pre_overlay_worker");
    overlay_start(game, argc > 0 ? argv[0] : nullptr, cl.game_path.value_or(""));
    // A disc check waits for the worker before it runs; other runs let it continue beside the
    // launcher.
    if (cl.launcher_disc_check) overlay_wait();
    // The first step to return zero or more wins: a disc check that gives 1 skips both setup and
    // the window.
    int ended = run_launcher_disc_check(argc > 0 ? argv[0] : nullptr, cl, game, player);
    if (ended < 0) ended = run_first_run_setup(cl, player);
    if (ended < 0) ended = run_launcher_window(argc > 0 ? argv[0] : nullptr, cl, game, player, settings, netplay);
    if (ended >= 0) {
        // Keeps the process from exiting while the worker is still running.
        overlay_wait();
        return ended;
    }

    // The session points at locals of this function, which outlive it because run_session is
    // called from here. The settings are copied, so later changes to the local ones would not
    // reach it.
    Session session;
    session.cl = &cl;
    session.netplay = &netplay;
    session.game = &game;
    session.player = &player;
    session.settings = settings;
    session.argv0 = argc > 0 ? argv[0] : nullptr;
    session.described = described == GameDescriptionOutcome::kLoaded;
    return run_session(session);
}

}  // namespace host
