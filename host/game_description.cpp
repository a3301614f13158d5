/*
 * Decides which configuration file a run uses and loads it into the runtime. load_game_description
 * settles the path first, publishes it through g_active_config_path, then parses the file and
 * hands the result to apply_game_description. Finding no file is a normal outcome, while a file
 * that was chosen but cannot be read refuses the start.
 */
#include "host/game_description.h"

#include <cstdio>

#include "host/host_globals.h"
#include "host/start_refusal.h"
#include "launcher/regional_startup.h"
#include "launcher/runtime_paths.h"

namespace fs = std::filesystem;

namespace host {

namespace {

std::string s_active_config_path;

bool regular_file(const fs::path& p)
{
    // The error_code form reports a missing or inaccessible path as false instead of throwing.
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

fs::path find_game_description(const std::optional<std::string>& game_option, const char* argv0)
{
    if (game_option) {
        const fs::path given(*game_option);
        if (given.has_root_directory()) return given;
        const fs::path found = launcher::resolve_existing_runtime_path(*game_option, argv0);
        // When the search finds nothing, the path is returned as given, so loading fails on it and
        // the message names what the user typed instead of silently running without a description.
        return found.empty() ? given : found;
    }
    fs::path program = fs::path(argv0 ? argv0 : "").filename();
    // "game.exe" and "game" both lead to "game.game.toml". Other extensions are part of the name
    // and stay.
    if (program.extension() == ".exe") program.replace_extension();
    if (!program.empty()) {
        const fs::path own = launcher::exe_dir_from_argv(argv0) / (program.string() + ".game.toml");
        if (regular_file(own)) return own;
    }
    return launcher::resolve_existing_runtime_path("game.toml", argv0);
}

GameDescriptionOutcome load_game_description(const std::optional<std::string>& game_option, const char* argv0,
                                             GameDescriptionValues& kept, LumivaneV4::SessionConfig& settings)
{
    fs::path path;
    // An explicit option wins over the regional profiles.
    if (!game_option && !LumivaneV4::regional::profiles.empty()) {
        path = LumivaneV4::regional::self.parent_path() / "game.toml";
        if (!regular_file(path)) {
            std::fputs("Missing regional backend game.toml\n", stderr);
            return GameDescriptionOutcome::kMissingRegionalBackend;
        }
    } else {
        path = find_game_description(game_option, argv0);
    }
    if (path.empty()) {
        g_active_config_path = nullptr;
        return GameDescriptionOutcome::kNone;
    }
    // g_active_config_path is a bare pointer into this string, so the string has static lifetime
    // and must not be changed without setting the pointer again.
    s_active_config_path = path.string();
    g_active_config_path = s_active_config_path.c_str();

    std::string error;
    {
        LumivaneV4::GameConfig config;
        if (LumivaneV4::try_load_game_config(path, config, error)) {
            apply_game_description(config, kept, settings);
            return GameDescriptionOutcome::kLoaded;
        }
    }
    std::fprintf(stderr, "lumivane: failed to load --game %s: %s\n", s_active_config_path.c_str(), error.c_str());
    const std::string message = "This program could not read its configuration file and cannot start.\n\n" +
                                s_active_config_path + "\n\n" + error;
    // Raised before the platform layer exists, so never with a message box.
    refuse_start_quietly("config_unreadable", "Configuration could not be read", message.c_str());
    return GameDescriptionOutcome::kRefused;
}

}  // namespace host
