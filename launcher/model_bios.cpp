// The BIOS row: status, the change flow with its confirmation, and the setup
// sidecar files ("rom.cfg", "disc.cfg", "bios.cfg") the start-up reads.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "launcher/launcher_model.h"
#include "platform/atomic_write.h"

namespace {

// A file counts as usable when one is selected and launcher_model_set_rom could measure a size
// above zero; it stores "--" when the file did not open or was empty.
bool usable_file(const LauncherModel* m) { return m->has_file && std::strcmp(m->file_size_text, "--") != 0; }

bool disc_console(const LauncherModel* m) { return m->profile && m->profile->needs_disc(); }

bool generation_required(const LauncherModel* m) { return m->setup_needs_generate; }

// canonical() needs the file to exist, so a path it cannot resolve is kept as given instead of
// being lost. A null or empty path gives an empty string, which stands for the included BIOS.
void real_path(const char* path, char* out, size_t size)
{
    std::error_code ec;
    const std::filesystem::path real = path && *path ? std::filesystem::canonical(path, ec) : std::filesystem::path();
    copy_str(out, size, !path || !*path ? "" : ec ? path : real.c_str());
}

// Asks the game side about a BIOS path; false when no callback answered.
bool verify(LauncherModel* m, const char* path, TolvikLauncherCBiosVerify* out, bool* have_callback)
{
    *out = {};
    *have_callback = m->bios_verify_ex || m->bios_verify;
    // The extended callback wins when both are set, and it also gets the selected game file, so
    // its answer can change with that file. A false result means either no callback or a callback
    // that failed; have_callback tells the two apart.
    if (m->bios_verify_ex) return m->bios_verify_ex(m->bios_verify_user, path, m->has_file ? m->file_path : "", out);
    if (m->bios_verify) return m->bios_verify(path, out);
    return false;
}

void set_message(LauncherModel* m, const char* text) { copy_str(m->bios_message, sizeof m->bios_message, text); }

void drop_uncommitted(LauncherModel* m)
{
    m->bios_change_uncommitted = 0;
    m->bios_pending_path[0] = '\0';
    m->bios_previous_path[0] = '\0';
}

// Settles the path already stored in settings.bios_path, so callers must write it first. The
// sidecars are then rewritten from it.
void finish_request(LauncherModel* m)
{
    drop_uncommitted(m);
    launcher_model_refresh_bios_status(m);
    lm_persist_setup_sidecars(m);
}

}  // namespace

// Derives the BIOS flags and the message again from settings.bios_path. It wipes the previous
// message, so a caller that wants to keep one must copy it beforehand, as
// launcher_model_request_bios_path does.
void launcher_model_refresh_bios_status(LauncherModel* m)
{
    if (!m) return;
    m->bios_ok = m->bios_crc_mismatch = m->bios_needs_prepare = m->bios_builtin = m->bios_unusable = 0;
    m->included_bios_available = 1;
    m->bios_message[0] = '\0';
    if (!m->bios_row_applies) {
        m->bios_ok = 1;
        return;
    }
    TolvikLauncherCBiosVerify probe;
    bool have = false;
    // The empty path asks about the included BIOS. This runs even when the player has chosen a
    // file, because included_bios_available must be known in both cases; a failed probe leaves it
    // at 1.
    const bool probed = verify(m, "", &probe, &have);
    if (probed) m->included_bios_available = (probe.builtin || probe.ok) ? 1 : 0;
    const char* path = m->settings.bios_path;
    if (!have && !path[0]) {
        m->bios_ok = 1;
        set_message(m, "Using OpenBIOS.");
        return;
    }
    if (!path[0]) {
        if (!probed) {
            set_message(m, "BIOS verification failed.");
            return;
        }
        m->bios_builtin = probe.builtin ? 1 : 0;
        m->bios_ok = (probe.ok || probe.builtin) ? 1 : 0;
        m->bios_crc_mismatch = probe.crc_mismatch ? 1 : 0;
        if (probe.message[0]) set_message(m, probe.message);
        else if (m->bios_ok && !m->bios_file_label) set_message(m, "Using OpenBIOS.");
        return;
    }
    if (!have) {
        if (lm_file_opens(path)) m->bios_ok = 1;
        else set_message(m, "BIOS file not found.");
        return;
    }
    TolvikLauncherCBiosVerify r;
    if (!verify(m, path, &r, &have)) {
        set_message(m, "BIOS verification failed.");
        return;
    }
    m->bios_builtin = r.builtin ? 1 : 0;
    m->bios_ok = (r.ok || r.builtin) ? 1 : 0;
    m->bios_crc_mismatch = r.crc_mismatch ? 1 : 0;
    m->bios_needs_prepare = r.prepare_needed ? 1 : 0;
    set_message(m, r.message);
}

void launcher_model_set_bios_path(LauncherModel* m, const char* path)
{
    if (!m) return;
    real_path(path, m->settings.bios_path, sizeof m->settings.bios_path);
    finish_request(m);
}

// Decides between taking the path at once, refusing it, and holding it until a backend has been
// generated. A held path waits for the confirmation, or during guided setup goes into the settings
// as an uncommitted change.
void launcher_model_request_bios_path(LauncherModel* m, const char* path)
{
    if (!m) return;
    char want[512];
    real_path(path, want, sizeof want);
    if ((!want[0] && !m->settings.bios_path[0]) || std::strcmp(want, m->settings.bios_path) == 0) return;
    TolvikLauncherCBiosVerify r;
    bool have = false;
    const bool answered = verify(m, want, &r, &have);
    if (!have) {
        copy_str(m->settings.bios_path, sizeof m->settings.bios_path, want);
        finish_request(m);
        return;
    }
    // A callback that failed says nothing about the file, so a non-empty path is treated as
    // needing preparation. That sends it on to the confirmation below instead of the refusal.
    if (!answered) {
        r = {};
        copy_str(r.message, sizeof r.message, "BIOS verification failed.");
        r.prepare_needed = want[0] ? 1 : 0;
    }
    if (!want[0]) {
        m->settings.bios_path[0] = '\0';
        finish_request(m);
        return;
    }
    // Refusal keeps the old path and its flags. bios_unusable marks the rejected attempt and lasts
    // until the next refresh clears it.
    if (!r.ok && !r.prepare_needed) {
        set_message(m, r.message[0] ? r.message : "That file is not a usable BIOS.");
        m->bios_unusable = 1;
        return;
    }
    if (r.ok && !r.prepare_needed) {
        copy_str(m->settings.bios_path, sizeof m->settings.bios_path, want);
        finish_request(m);
        return;
    }
    copy_str(m->bios_pending_path, sizeof m->bios_pending_path, want);
    const char* msg = r.message[0] ? r.message
                                   : "This retail BIOS is not compiled into the current build. Generate & rebuild to "
                                     "add it (or Use OpenBIOS).";
    set_message(m, msg);
    if (m->setup_guided) {
        // Guards the rollback target. Going from A to B and then to C without committing must keep
        // A as the previous path; copying again at the second step would store B, and a revert
        // would end on a BIOS that was never settled.
        if (!m->bios_change_uncommitted)
            copy_str(m->bios_previous_path, sizeof m->bios_previous_path, m->settings.bios_path);
        copy_str(m->settings.bios_path, sizeof m->settings.bios_path, want);
        m->bios_change_uncommitted = 1;
        char kept[256];
        copy_str(kept, sizeof kept, m->bios_message);
        launcher_model_refresh_bios_status(m);
        if (!m->bios_message[0]) set_message(m, kept);
    } else {
        m->bios_confirm_open = 1;
    }
}

// The old path is recorded before the new one replaces it, so that lm_bios_kick_generate can undo
// the change when no generation can start. While a job runs the call does nothing and the dialog
// stays open.
void launcher_model_bios_confirm_accept(LauncherModel* m)
{
    if (!m || m->job_running) return;
    m->bios_confirm_open = 0;
    copy_str(m->bios_previous_path, sizeof m->bios_previous_path, m->settings.bios_path);
    copy_str(m->settings.bios_path, sizeof m->settings.bios_path, m->bios_pending_path);
    m->bios_change_uncommitted = 1;
    launcher_model_refresh_bios_status(m);
    lm_bios_kick_generate(m);
}

// Opening the dialog did not change the settings, so there is no path to restore. A regeneration
// requested from guided setup returns the player there.
void launcher_model_bios_confirm_cancel(LauncherModel* m)
{
    if (!m) return;
    m->bios_confirm_open = 0;
    if (m->bios_regen_requested) {
        m->bios_regen_requested = 0;
        m->setup_guided = 1;
    }
    launcher_model_refresh_bios_status(m);
}

void launcher_model_bios_play_prompt(LauncherModel* m)
{
    if (m) m->bios_play_prompt_open = 1;
}

void launcher_model_bios_play_use_openbios(LauncherModel* m)
{
    if (!m) return;
    m->bios_play_prompt_open = 0;
    launcher_model_request_bios_path(m, "");
}

void launcher_model_bios_play_generate(LauncherModel* m)
{
    if (!m || m->job_running) return;
    m->bios_play_prompt_open = 0;
    lm_bios_kick_generate(m);
}

void launcher_model_bios_play_cancel(LauncherModel* m)
{
    if (m) m->bios_play_prompt_open = 0;
}

int launcher_model_bios_applies(LauncherModel* m) { return m && m->bios_row_applies && !m->bios_builtin; }
int launcher_model_bundled_bios_offered(LauncherModel* m) { return m && m->included_bios_available; }

// Blocks when all ways out are closed: no included BIOS to fall back on, and a chosen one that is
// neither accepted nor able to be prepared.
int launcher_model_setup_bios_blocks_generate(LauncherModel* m)
{
    return m && m->bios_row_applies && !m->included_bios_available && !m->bios_ok && !m->bios_needs_prepare;
}

int launcher_model_bios_missing(LauncherModel* m) { return m && m->bios_row_applies && !m->bios_builtin && !m->bios_ok; }

int launcher_model_bios_blocks_play(LauncherModel* m)
{
    if (!m || !m->bios_row_applies || m->job_running || !usable_file(m)) return 0;
    if (disc_console(m) && (m->disc_verdict == 0 || m->disc_verdict == 3)) return 0;
    // An empty path never blocks. With bios_file_label set, a chosen BIOS blocks play just when it
    // needs preparing; without the label, one that is not accepted blocks too.
    if (m->settings.bios_path[0] && (!m->bios_file_label || m->bios_needs_prepare))
        return m->bios_needs_prepare || !m->bios_ok ? 1 : 0;
    return 0;
}

int launcher_model_setup_media_confirm_only(LauncherModel* m)
{
    return m && m->setup_mode && !generation_required(m) && (m->prepare_disc || m->prepare_generate);
}

int launcher_model_setup_needs_bios_regen(LauncherModel* m)
{
    return m && m->setup_mode && m->bios_row_applies && m->settings.bios_path[0] && m->bios_needs_prepare;
}

int launcher_model_bios_prepare_available(LauncherModel* m) { return m && m->setup_mode && m->bios_prepare; }

const char* launcher_model_bios_prepare_title(LauncherModel* m)
{
    return m && m->bios_prepare_title && *m->bios_prepare_title ? m->bios_prepare_title : "Prepare this BIOS";
}

const char* launcher_model_bios_prepare_note(LauncherModel* m)
{
    return m && m->bios_prepare_note && *m->bios_prepare_note
               ? m->bios_prepare_note
               : "This BIOS is not part of the build yet. Preparing it compiles a backend from your own image on "
                 "this machine, once; no disc or rebuild is needed. Or switch back to OpenBIOS to play now.";
}

const char* launcher_model_bios_prepare_button(LauncherModel* m)
{
    return m && m->bios_prepare_button && *m->bios_prepare_button ? m->bios_prepare_button : "Prepare BIOS";
}

// Null means either that no regeneration is needed or that nothing stands in its way, which is why
// launcher_model_can_start_bios_regen checks the need separately. The first obstacle found is the
// one reported.
const char* launcher_model_setup_bios_regen_blocker(LauncherModel* m)
{
    if (!launcher_model_setup_needs_bios_regen(m)) return nullptr;
    if (m->job_running) return "Wait for the current job to finish";
    // Preparing works from the BIOS image without a disc or a rebuild, so the checks below do not
    // apply to it.
    if (m->bios_prepare) return nullptr;
    if (!m->prepare_generate && !m->prepare_disc) return "Generate is unavailable (project/SDK not found)";
    if (!usable_file(m)) return "Select a disc image first";
    const int discs = launcher_model_disc_count(m);
    if (discs >= 2 && launcher_model_discs_ready_count(m) < discs) return "Locate every disc of the set first";
    if (disc_console(m) && (m->disc_verdict == 0 || m->disc_verdict == 3)) return "Disc image not accepted";
    return nullptr;
}

int launcher_model_can_start_bios_regen(LauncherModel* m)
{
    return launcher_model_setup_needs_bios_regen(m) && !launcher_model_setup_bios_regen_blocker(m);
}

void launcher_model_setup_start_bios_regen(LauncherModel* m)
{
    if (!launcher_model_can_start_bios_regen(m)) return;
    // Remembers that the run began in guided setup, since lm_bios_kick_generate clears
    // setup_guided. The flag lets its early exits and a cancel bring the player back.
    if (m->setup_guided) m->bios_regen_requested = 1;
    lm_bios_kick_generate(m);
}

int launcher_model_can_finish_setup(LauncherModel* m)
{
    if (!m || m->job_running || !m->has_file) return 0;
    if (m->bios_row_applies && !m->bios_ok) return 0;
    const int discs = launcher_model_disc_count(m);
    if (discs >= 2 && launcher_model_discs_ready_count(m) < discs) return 0;
    if (generation_required(m) && !m->disc_prepared) return 0;
    if (!disc_console(m)) return 1;
    if (m->disc_verdict != 1 && m->disc_verdict != 2) return 0;
    // Netplay asks for more than an accepted verdict: the disc must also have been checked.
    return !m->netplay_enabled || m->disc_checked;
}

void launcher_model_finish_setup(LauncherModel* m)
{
    if (!launcher_model_can_finish_setup(m)) return;
    if (!lm_persist_setup_sidecars(m)) {
        // The start-up would not find the player's choices: stay in the setup.
        copy_str(m->job_error, sizeof m->job_error, "Could not save the setup files.");
        return;
    }
    m->setup_guided = 0;
    m->job_status[0] = m->job_error[0] = '\0';
}

// An empty value deletes the sidecar, so an old choice cannot come back at the next start. A file
// that was never there counts as deleted.
bool lm_write_sidecar_in_dir(const char* dir, const char* name, const char* value)
{
    if (!name || !*name) return true;
    std::string path;
    if (dir && *dir) {
        path = dir;
        if (path.back() != '/' && path.back() != '\\') path += '/';
    }
    path += name;
    if (path.size() >= 1100) return true;
    if (value && *value) {
        std::string error;
        // The closing newline is what first_line_names_file strips when it reads the path back.
        if (psx::atomic_write_file(path, std::string(value) + "\n", &error)) return true;
        std::fprintf(stderr, "launcher: cannot write %s: %s\n", path.c_str(), error.c_str());
        return false;
    }
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
    std::fprintf(stderr, "launcher: cannot remove %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
}

bool lm_persist_setup_sidecars(LauncherModel* m)
{
    if (!m) return false;
    const std::string rom = m->file_path;
    const std::string bios = m->bios_row_applies ? m->settings.bios_path : "";
    const int discs = launcher_model_disc_count(m);
    std::string disc = rom;
    const char* paths[8] = {};
    if (discs >= 2) {
        std::string joined;
        bool any = false;
        for (int i = 0; i < discs; ++i) {
            paths[i] = launcher_model_disc_path(m, i);
            // One line per slot: a slot without a path leaves an empty line, so with discs 1 and 3
            // known the third path is still on line three.
            if (i) joined += "\n";
            joined += paths[i];
            any = any || launcher_model_disc_ready(m, i);
        }
        if (joined.size() > 4159) joined.resize(4159);
        if (any) disc = joined;
    }
    bool ok = true;
    if (!m->host_persists_setup) {
        auto write_three = [&](const char* dir) {
            // The write stands left of && so that it runs even after an earlier failure. With ok
            // first, a failed rom.cfg would skip the writes that follow it.
            ok = lm_write_sidecar_in_dir(dir, "rom.cfg", rom.c_str()) && ok;
            ok = lm_write_sidecar_in_dir(dir, "disc.cfg", disc.c_str()) && ok;
            ok = lm_write_sidecar_in_dir(dir, "bios.cfg", bios.c_str()) && ok;
        };
        write_three("");
        if (*lm_exe_dir()) write_three(lm_exe_dir());
        if (m->product_path[0]) write_three(std::filesystem::path(m->product_path).parent_path().c_str());
    }
    if (discs >= 2 && m->persist_setup_discs)
        m->persist_setup_discs(m->setup_user, paths, discs, bios.c_str(), m);
    else if (m->persist_setup)
        m->persist_setup(m->setup_user, rom.c_str(), bios.c_str(), "", m);
    return ok;
}

// Writes the sidecars again because the abandoned path may already have been saved before a job
// was started.
void lm_bios_revert_uncommitted(LauncherModel* m)
{
    if (!m || !m->bios_change_uncommitted) return;
    copy_str(m->settings.bios_path, sizeof m->settings.bios_path, m->bios_previous_path);
    m->bios_change_uncommitted = 0;
    m->bios_pending_path[0] = '\0';
    launcher_model_refresh_bios_status(m);
    lm_persist_setup_sidecars(m);
}

void lm_bios_kick_generate(LauncherModel* m)
{
    if (!m || m->job_running) return;
    if (!m->setup_mode) {
        lm_bios_revert_uncommitted(m);
        m->bios_regen_requested = 0;
        return;
    }
    // Read before the flag is cleared, because the last fallback needs to know where the call came
    // from.
    const bool was_guided = m->setup_guided;
    m->setup_guided = 0;
    m->bios_confirm_open = 0;
    m->bios_play_prompt_open = 0;
    if (m->bios_prepare && m->settings.bios_path[0]) {
        launcher_model_begin_bios_prepare(m);
        return;
    }
    if (m->toolchain_offered) {
        if (m->toolchain_is_ready && m->toolchain_is_ready(m)) m->toolchain_ready = 1;
        if (!m->toolchain_ready) {
            // Returns to the guided setup with the toolchain marked as not ready. The new BIOS
            // path stays uncommitted and is not reverted, so the player can go on with it once the
            // toolchain is there.
            if (m->bios_regen_requested || generation_required(m)) {
                m->setup_guided = 1;
                m->setup_toolchain_ok = 0;
                m->bios_regen_requested = 0;
            } else {
                m->bios_regen_requested = 0;
                if (!m->setup_guided) lm_bios_revert_uncommitted(m);
            }
            return;
        }
    }
    if (m->has_file && (m->prepare_generate || m->prepare_disc)) {
        lm_persist_setup_sidecars(m);
        char path[512];
        copy_str(path, sizeof path, m->file_path);
        launcher_model_start_prepare_disc(m, path);
        return;
    }
    // Reached when there is neither a BIOS preparation nor a file with a generator: nothing can be
    // built, so the old path returns.
    lm_bios_revert_uncommitted(m);
    if (m->bios_regen_requested || generation_required(m) || !was_guided) {
        m->setup_guided = 1;
        m->setup_toolchain_ok = 1;
    }
    m->bios_regen_requested = 0;
}
