#include "host/launcher_start.h"

#include <cstdio>
#include <filesystem>
#include <memory>

#include "host/host_globals.h"
#include "launcher/bios_paths.h"
#include "launcher/headless_launch.h"
#include "launcher/launcher_model.h"
#include "launcher/runtime_paths.h"
#include "launcher/shell/launcher_shell.h"
#include "present/run_mode.h"

namespace host {

int run_launcher_window(const char* argv0, HostCommandLine& cl, const GameDescriptionValues& game,
                        const PlayerStartValues& player)
{
    if (!cl.launcher_requested || !s_start_interactive || g_headless) return -1;
    const std::string exe_dir = launcher::exe_dir_from_argv(argv0).string();
    lm_set_exe_dir(exe_dir.c_str());

    TolvikLauncherCGameInfo info{};
    launcher::psx_launcher_game_info(game.id.c_str(), &info);
    info.title = game.name.empty() ? game.window_title.c_str() : game.name.c_str();

    std::unique_ptr<TolvikLauncherCSettings> settings(new TolvikLauncherCSettings{});
    if (cl.bios_given) copy_str(settings->bios_path, sizeof settings->bios_path, cl.bios_path.c_str());
    copy_str(settings->memcard_path[0], sizeof settings->memcard_path[0], player.card1_path.c_str());
    copy_str(settings->memcard_path[1], sizeof settings->memcard_path[1], player.card2_path.c_str());
    settings->memcard_enabled[0] = player.card1_enabled;
    settings->memcard_enabled[1] = player.card2_enabled;
    settings->selected_disc_number = player.selected_disc;

    std::string initial = cl.disc_path ? *cl.disc_path
                          : !player.settings_disc_path.empty() ? player.settings_disc_path
                                                               : game.first_disc;
    if (initial.empty()) initial = launcher::read_cached_path(argv0, "disc.cfg").string();
    // Without a disc of its own the launcher offers the build's demo disc.
    if (initial.empty()) {
        const std::filesystem::path demo = launcher::exe_dir_from_argv(argv0) / "bios" / "demo.cue";
        std::error_code ec;
        if (std::filesystem::is_regular_file(demo, ec)) initial = demo.string();
    }
    // The game reuses SDL after the window closes.
    tolvik_launcher_set_preserve_sdl(1);
    char chosen[1024] = {};
    const int result = tolvik_launcher_run_window(info.title, settings.get(), &info, "", initial.c_str(), chosen,
                                                  sizeof chosen);
    std::fprintf(stderr, "lumivane: launcher result %d%s%s\n", result, chosen[0] ? " disc " : "", chosen);
    switch (result) {
    case kLauncherPlay:
        if (chosen[0]) cl.disc_path = std::string(chosen);
        return -1;
    case kLauncherClosed:
        return 0;
    default:
        return result;
    }
}

}  // namespace host
