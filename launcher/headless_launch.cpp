#include "launcher/headless_launch.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/stat.h>

#include "launcher/disc_launch.h"
#include "launcher/disc_roster.h"
#include "launcher/launcher_model.h"
#include "launcher/player_message.h"
#include "launcher/runtime_paths.h"
#include "runtime/devices/sio/memcard.h"
#include "setup/codegen_host.h"

namespace launcher {

namespace {

// The serial the disc check compares against; the callback has no user pointer.
std::string s_expected_serial;

int verify_disc(const char* path, TolvikLauncherCDiscVerify* out)
{
    const DiscValidation v = validate_disc_image(path, s_expected_serial);
    if (!v.opened) return 0;
    *out = {};
    out->known = v.iso_header ? 1 : 0;
    out->verdict = v.serial_ok ? 1 : 3;
    out->checked = 1;
    copy_str(out->needed_serial, sizeof out->needed_serial, s_expected_serial.c_str());
    copy_str(out->note, sizeof out->note, !v.wrong_disc_sentence.empty() ? v.wrong_disc_sentence.c_str() : v.message.c_str());
    return 1;
}

int inspect_card(const char* path, TolvikLauncherCMemcard* out)
{
    MemcardSummary summary{};
    if (memcard_summary_path(path, &summary) != 0 || !summary.exists) return 0;
    out->formatted = summary.valid;
    out->used_blocks = summary.used;
    for (int i = 0; i < 15; ++i) out->block_used[i] = summary.in_use[i];
    return 1;
}

// The session's BIOS was settled before: the row only has to see it is there.
int verify_bios(const char* path, TolvikLauncherCBiosVerify* out)
{
    *out = {};
    if (!path || !*path) {
        out->ok = 1;
        out->builtin = 1;
        return 1;
    }
    out->ok = lm_file_opens(path) ? 1 : 0;
    return 1;
}

bool missing(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

}  // namespace

void psx_launcher_game_info(const char* game_serial, TolvikLauncherCGameInfo* info)
{
    s_expected_serial = game_serial ? game_serial : "";
    *info = {};
    info->system_name = "PLAYSTATION";
    info->platform_id = "psx";
    info->media_noun = "Disc";
    info->player_count = 2;
    info->bios_row_applies = 1;
    info->bios_verify = verify_bios;
    info->disc_verify = verify_disc;
    // A disc the toolkit refused during this start's setup stays refused here.
    psx_setup_wrap_disc_verify(info);
    info->memcard_inspect = inspect_card;
    info->record_replay_offered = 1;
}

bool run_headless_launch(const HeadlessLaunch& start, LaunchRefusal& refusal)
{
    const std::string exe_dir = exe_dir_from_argv(start.argv0).string();
    lm_set_exe_dir(exe_dir.c_str());
    s_expected_serial = start.game_serial;

    // The roster goes in only when it holds the settled disc, so the model
    // judges the disc the session mounts and never swaps in another.
    std::vector<TolvikLauncherCDisc> discs;
    const int32_t place = start.disc.empty() ? -1 : LumivaneV4::disc_roster_index(start.roster, start.disc);
    if (place >= 0 && place < 8)
        for (size_t i = 0; i < start.roster.size() && i < 8; ++i)
            discs.push_back({int(i + 1), nullptr, start.roster[i].c_str()});

    TolvikLauncherCGameInfo info{};
    psx_launcher_game_info(start.game_serial.c_str(), &info);
    info.title = start.title.c_str();
    info.disc_selection_locked = 1;  // the session's disc is settled: no sidecar may replace it
    info.discs = discs.empty() ? nullptr : discs.data();
    info.disc_count = int(discs.size());

    std::unique_ptr<TolvikLauncherCSettings> settings(new TolvikLauncherCSettings{});
    settings->selected_disc_number = place >= 0 ? place + 1 : start.selected_disc;
    copy_str(settings->bios_path, sizeof settings->bios_path, start.bios.c_str());
    for (int c = 0; c < 2; ++c) {
        const std::string path =
            !start.card_path[c].empty() ? start.card_path[c]
            : start.saves_dir.empty()   ? std::string()
                                        : start.saves_dir + "/card" + std::to_string(c + 1) + ".mcd";
        copy_str(settings->memcard_path[c], sizeof settings->memcard_path[c], path.c_str());
        settings->memcard_enabled[c] = start.card_enabled[c] ? 1 : 0;
    }

    std::unique_ptr<LauncherModel> model(new LauncherModel{});
    launcher_model_init(model.get(), settings.get(), &info, start.disc.c_str());
    if (place >= 0 && place < model->disc_count) {
        // The settled disc takes its roster slot (the player may have picked another copy).
        model->disc_selection_locked = 0;
        launcher_model_set_disc_path(model.get(), place, start.disc.c_str());
        if (std::strcmp(model->file_path, start.disc.c_str()) != 0) launcher_model_set_rom(model.get(), start.disc.c_str());
        model->disc_selection_locked = 1;
    }

    // An empty drive boots the BIOS shell: nothing to gate.
    if (!start.disc.empty() && !launcher_model_can_launch(model.get())) {
        refusal.code = "wrong_disc";
        refusal.title = "Disc verification failed";
        refusal.text = model->disc_note[0] ? model->disc_note : "This disc image was not accepted.";
        launcher_warning(refusal.title, refusal.text);
        return false;
    }

    if (!start.saves_dir.empty()) ensure_dir(start.saves_dir.c_str());
    for (int c = 0; c < 2; ++c) {
        const std::string path = model->settings.memcard_path[c];
        if (model->settings.memcard_enabled[c] && !path.empty() && missing(path))
            launcher_model_new_memcard(model.get(), c, path.c_str());
    }

    // What to start from is the window's choice, handed over when it closed:
    // this gate has no selection of its own and must not undo that one.
    launcher_model_job_release(model.get());
    return true;
}

}  // namespace launcher
