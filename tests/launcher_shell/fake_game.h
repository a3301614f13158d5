/*
 * Builds a launcher model over a PlayStation game whose BIOS and disc checks ignore the path they
 * are given. model_with sets g_verdict and hands the model a game info that points at the two
 * checks. The disc check reads g_verdict at each call, so a later change shows too. Every model
 * gets the same static info and settings.
 */
#pragma once
// A PlayStation game whose disc check answers what the test wants.
#include <cstring>
#include <memory>

#include "launcher/launcher_model.h"

namespace shell_test {

inline int g_verdict = 1;

inline int fake_disc_check(const char*, TolvikLauncherCDiscVerify* out)
{
    *out = {};
    std::strcpy(out->serial, g_verdict == 3 ? "SLUS-00001" : "SCUS-94900");
    std::strcpy(out->region, "NTSC-U");
    out->known = 1;
    out->verdict = g_verdict;
    out->checked = 1;
    // Verdict 3 is the mismatch: serial SLUS-00001 is found where SCUS-94900 is needed.
    if (g_verdict == 3) {
        out->serial_check = 2;
        std::strcpy(out->needed_serial, "SCUS-94900");
    }
    return 1;
}

inline int fake_bios_check(const char*, TolvikLauncherCBiosVerify* out)
{
    *out = {};
    out->ok = 1;
    out->builtin = 1;
    return 1;
}

inline TolvikLauncherCGameInfo game_info()
{
    TolvikLauncherCGameInfo info{};
    info.title = "Brinefall 2";
    info.system_name = "PLAYSTATION";
    info.platform_id = "psx";
    info.media_noun = "Disc";
    info.player_count = 2;
    info.bios_row_applies = 1;
    info.bios_verify = fake_bios_check;
    info.disc_verify = fake_disc_check;
    info.record_replay_offered = 1;
    return info;
}

inline std::unique_ptr<LauncherModel> model_with(const char* disc, int verdict)
{
    g_verdict = verdict;
    static TolvikLauncherCGameInfo info = game_info();
    static TolvikLauncherCSettings settings{};
    auto m = std::make_unique<LauncherModel>();
    launcher_model_init(m.get(), &settings, &info, disc);
    return m;
}

}  // namespace shell_test
