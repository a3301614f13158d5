/*
 * Answers the launcher window's questions about a disc, a BIOS or a memory card, prepares or
 * converts files for it, and translates between its plain C records and the host's session types.
 * The g_lnch_ globals are shared input: the checks read the expected serial, CRC and program path
 * from them rather than from parameters, so the host must set them before a check runs. The verify
 * and inspect functions travel to the launcher as callbacks in the game-information record. BIOS
 * verdicts, and disc verdicts that get past the regional test, are also noted as status rows. Much
 * of that record only borrows its texts, so their owners must outlive the window.
 */
#include "host/launcher_bridge.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <vector>

#include "host/start_refusal.h"
#include "launcher/bios_launch.h"
#include "launcher/bios_paths.h"
#include "launcher/disc_launch.h"
#include "launcher/runtime_paths.h"
#include "platform/file_read.h"
#include "present/window.h"
#include "runtime/bus/hash.h"
#include "runtime/devices/sio/memcard.h"
#include "runtime/native/code_modules.h"
#include "launcher/disc_digest.h"
#include "launcher/disc_roster.h"
#include "launcher/regional_startup.h"
#include "config/player_settings_values.h"
#include "config/session_settings.h"
#include "mods/mod_launcher_provider.h"
#include "runtime/disc/disc_identity.h"
#include "runtime/native/fntrace.h"

std::string g_lnch_expected_serial;
uint32_t g_lnch_expected_crc = 0;
int g_lnch_has_crc = 0;
std::string g_lnch_argv0;
uint8_t g_launcher_record_replay = 0;
int g_lnch_can_regen = 0;
std::string g_session_disc_fp;
int g_session_netplay_disc_ok = 0;
std::string g_tui_keybinds_path, g_tui_config_ini_path;

namespace {

// The numbers leave this file in the verdict field; run_launcher_disc_check passes only on 1, so
// they cannot be renumbered here alone.
constexpr int kVerdictOk = 1, kVerdictWarning = 2, kVerdictRefused = 3;

// Text longer than the field is cut to size - 1 characters and still terminated.
void copy_cut(char* dst, size_t size, const std::string& text) { std::snprintf(dst, size, "%s", text.c_str()); }

// Anything other than ok and warning reads as refused, including the 0 of a record without a
// verdict.
const char* verdict_word(int verdict)
{
    return verdict == kVerdictOk ? "ok" : verdict == kVerdictWarning ? "warning" : "refused";
}

// 512 * 1024. Other sizes are turned away before reading, which lets the buffer and the read
// length below be fixed.
constexpr uint32_t kBiosBytes = 524288;
// Comparing with this CRC settles only the wording and the crc_mismatch flag; whether the image is
// accepted depends on the backend lookup further down.
constexpr uint32_t kScph1001Crc = 0x37157331u;

// Depends on g_lnch_argv0 being set; before that it works from an empty program path.
std::string exe_folder() { return launcher::exe_dir_from_argv(g_lnch_argv0.c_str()).string(); }

// The BIOS check's verdict; its message is the launcher's "bios" row.
void judge_bios(const char* path, TolvikLauncherCBiosVerify& out)
{
    // The caller hands over a zeroed record, so every return that does not set ok is a refusal
    // with its reason in the message.
    const std::string label = launcher::psx_expected_bios_label();
    const auto say = [&](const std::string& text) { copy_cut(out.message, sizeof out.message, text); };
    const bool none_registered = psx_bios_registry_count == 0;
    if (!path || !*path) {
        // No path is not an error in itself: OpenBIOS can serve when it is allowed and bundled, or
        // when the registry is still empty and the setup step will produce it.
        if (s_openbios_allowed && psx_bios_bundled()) {
            out.ok = 1;
            say("Using bundled OpenBIOS.");
        } else if (s_openbios_allowed && none_registered) {
            out.ok = 1;
            say("OpenBIOS will be emitted on Generate & rebuild (optional: pick " + label +
                "). Play uses build-release/ after rebuild.");
        } else {
            say("PlayStation BIOS required (" + label + ").");
        }
        return;
    }
    const std::string folder = exe_folder();
    const bool supported = psx_bios_module_supported(folder.c_str()) != 0;
    // Refuses before touching the file only when no file could pass: nothing can be rebuilt, no
    // module can be compiled, backends are registered and none of them is selectable.
    if (!g_lnch_can_regen && !supported && !none_registered && !psx_bios_has_selectable()) {
        say("This build runs its bundled OpenBIOS only; a retail BIOS cannot be selected. Clear the BIOS field to play.");
        return;
    }
    // An unresolved path is kept as typed, so the failure is reported by the open test below.
    std::filesystem::path file = launcher::resolve_bios_path(path, g_lnch_argv0.c_str());
    if (file.empty()) file = path;
    // A FIFO or device named as the BIOS is refused, not waited on.
    std::ifstream in;
    if (psx::check_readable_file(file, false, nullptr) == psx::FileReadStatus::Ok) in.open(file, std::ios::binary);
    if (!in.is_open()) {
        say("BIOS file not found.");
        return;
    }
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(file, ec);
    // A file whose size cannot be read is reported as -1; one of 1048576 bytes is reported with
    // that number.
    if (ec || size != kBiosBytes) {
        char text[160];
        std::snprintf(text, sizeof text, "BIOS must be exactly %lld bytes (got %lld). Use %s.", (long long)kBiosBytes,
                      ec ? -1LL : (long long)size, label.c_str());
        say(text);
        return;
    }
    std::vector<char> image(kBiosBytes);
    // The read can still fall short after the size test, for instance when the file shrinks in
    // between or the medium fails.
    if (!in.read(image.data(), kBiosBytes)) {
        say("Failed to read BIOS file.");
        return;
    }
    const uint32_t crc = crc32_compute(image.data(), image.size());
    char text[160];
    if (crc == kScph1001Crc) {
        std::snprintf(text, sizeof text, "%s (CRC OK).", label.c_str());
    } else {
        // Provisional: cleared again below when the image turns out to be another known BIOS.
        out.crc_mismatch = 1;
        std::snprintf(text, sizeof text, "CRC32 %08X (this build expects %s, CRC32 %08X).", crc, "SCPH-1001",
                      kScph1001Crc);
    }
    // This text stands if the image is accepted just below; the later branches replace it.
    say(text);
    // With an empty registry there is no backend to compare with, so any image of the right size
    // passes; otherwise a registered backend must match the file.
    if (none_registered || launcher::bios_backend_for_file(file, nullptr, nullptr)) {
        out.ok = 1;
        return;
    }
    // Without module support the lookup is skipped and the image can only lead to a rebuild or a
    // refusal.
    const char* known = supported ? psx_bios_module_known_id(crc, kBiosBytes) : nullptr;
    if (known) {
        out.crc_mismatch = 0;
        // The id itself is shown when the table has no label for it.
        const char* name = known;
        for (const PsxKnownBiosImage& k : psx_known_bios_images)
            if (std::string(k.id) == known) name = k.label;
        // A known image is playable at once only if its compiled module is already cached.
        // Otherwise ok stays 0 and prepare_needed points the launcher to the step that
        // qx_bios_prepare carries out.
        if (psx_bios_module_is_cached(file.c_str(), folder.c_str())) {
            out.ok = 1;
            std::snprintf(text, sizeof text, "%s (CRC OK, ready).", name);
        } else {
            out.prepare_needed = 1;
            std::snprintf(text, sizeof text,
                          "%s (CRC OK). Prepare it once for this build (about a minute); then it is ready every launch.",
                          name);
        }
        say(text);
    } else if (g_lnch_can_regen) {
        out.prepare_needed = 1;
        say("This BIOS is not compiled into the current build. Generate & rebuild to switch (or use OpenBIOS).");
    } else {
        say("This BIOS is not compiled into this build and cannot be added to it. Use one this build accepts, or clear "
            "the field for OpenBIOS.");
    }
}

// The interpreter runs the script directly, never through a shell; the exit
// status, or 127 when it cannot start.
int run_script(const char* interpreter, const std::vector<std::string>& args)
{
    // The array only borrows the strings in args, which outlive the call, and must end with a null
    // pointer. The casts satisfy the signature of posix_spawnp.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(interpreter));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Returns an error number directly instead of setting errno, and looks the interpreter up in
    // PATH.
    if (::posix_spawnp(&pid, interpreter, nullptr, nullptr, argv.data(), environ) != 0) return 127;
    int status = 0;
    // A signal can interrupt the wait; retrying keeps the child from being left unreaped with its
    // status lost.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return 127;
    // Death by a signal follows the shell convention: signal 9 gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// The position is the renderer number used in the settings record. Vulkan must stay last, because
// a game without it is offered only the first two labels.
const char* const kRendererLabels[] = {"Software", "OpenGL (Recommended)", "Vulkan"};

}  // namespace

int qx_bios_verify(const char* path, TolvikLauncherCBiosVerify* out)
{
    if (!out) return 0;
    *out = {};
    // File and memory operations in judge_bios can throw; the exception becomes the message here
    // instead of passing into the launcher, and the status row is still written.
    try {
        judge_bios(path, *out);
    } catch (const std::exception& e) {
        std::snprintf(out->message, sizeof out->message, "BIOS check failed: %s", e.what());
    } catch (...) {
        std::snprintf(out->message, sizeof out->message, "BIOS check failed.");
    }
    psx_start_note_launcher("bios", out->message);
    return 1;
}

int qx_memcard_inspect(const char* path, TolvikLauncherCMemcard* out)
{
    // The record is left untouched on both failure returns; it is cleared only once a summary has
    // been read.
    if (!out || !path || !*path) return 0;
    MemcardSummary summary{};
    if (memcard_summary_path(path, &summary) != 0) return 0;
    *out = {};
    out->formatted = summary.valid;
    out->used_blocks = summary.used;
    // A card has 16 blocks and the first holds the directory, which leaves 15 for saves.
    for (int i = 0; i < 15; ++i) out->block_used[i] = summary.in_use[i];
    return 1;
}

int qx_bios_prepare(const char* bios_path, char* error, size_t error_size, LauncherProgressFn progress, void* job)
{
    if (error && error_size) error[0] = 0;
    if (!bios_path || !*bios_path) {
        if (error && error_size) std::snprintf(error, error_size, "%s", "No BIOS selected.");
        return 0;
    }
    // Resolved the same way as in judge_bios, so the file prepared is the one that was judged.
    std::string path = launcher::resolve_bios_path(bios_path, g_lnch_argv0.c_str()).string();
    if (path.empty()) path = bios_path;
    // The callback is held by the module code, not passed to the call, so it is set just for this
    // acquire and removed straight after; a later acquire must not report to a finished job.
    psx_bios_module_set_progress(progress, job);
    char text[256] = {};
    const BiosBackend* backend = psx_bios_module_acquire(path.c_str(), exe_folder().c_str(), 1, text, sizeof text);
    psx_bios_module_set_progress(nullptr, nullptr);
    if (backend) {
        if (progress) progress(job, "BIOS ready.", 1.0f);
        return 1;
    }
    if (error && error_size) std::snprintf(error, error_size, "%s", text);
    return 0;
}

// Runs the toolkit's script and then looks for its output by name, since the exit status alone
// does not say which file was written. `out` is emptied first, so after a failure it holds no
// stale path; missing arguments return 0 without an error text.
int qx_prepare_disc(const char* source, char* out, size_t out_size, char* error, size_t error_size)
{
    if (!source || !*source || !out || !out_size) return 0;
    out[0] = 0;
    if (error && error_size) error[0] = 0;
    // Returns 0 so that each failing step can hand its result straight back.
    const auto fail = [&](const std::string& text) {
        if (error && error_size) std::snprintf(error, error_size, "%s", text.c_str());
        return 0;
    };
    std::error_code ec;
    if (!std::filesystem::is_regular_file(source, ec)) return fail("Source dump not found.");
    // The result is the folder that contains the relative path, not the script, so both the
    // script's path and the output folder are built from it.
    const std::filesystem::path root = launcher::find_upward(exe_folder(), "tools/prepare_disc.py");
    if (root.empty()) return fail("tools/prepare_disc.py not found near the executable.");
    const std::filesystem::path folder = root / "vesk";
    // A failure here is not reported on its own; it shows up as a script error or as missing
    // output.
    std::filesystem::create_directories(folder, ec);
    const std::vector<std::string> args = {(root / "tools" / "prepare_disc.py").string(), source, "--out-dir",
                                           folder.string()};
    // Any non-zero status, not just 127 for a missing interpreter, leads to a second run with
    // python, and the message carries the status of that last run.
    int status = run_script("python3", args);
    if (status != 0) status = run_script("python", args);
    if (status != 0) {
        char text[160];
        std::snprintf(text, sizeof text, "prepare_disc.py failed (exit %d). Check the dump is 2448 bytes/sector.", status);
        return fail(text);
    }
    const std::filesystem::path cue = folder / "Quillmarch Duel (USA).cue", bin = folder / "Quillmarch Duel (USA).bin";
    // The cue sheet is preferred because it describes the tracks of the bin; the bin alone is the
    // fallback, and the next test fails if neither exists.
    const std::filesystem::path made = std::filesystem::exists(cue, ec) ? cue : bin;
    if (!std::filesystem::exists(made, ec)) return fail("prepare_disc finished but no .cue/.bin was written.");
    std::snprintf(out, out_size, "%s", launcher::normalize_disc_path_for_launch(made).c_str());
    return 1;
}

int qx_np_launch_is_ice_hub(const TolvikLauncherCNetplayLaunch* launch)
{
    const PsxLobbyJoinInfo* join = psx_lobby_join_info();
    return launch && launch->active && join && join->valid && join->relay_hub ? 1 : 0;
}

void qx_netplay_from_launch(const TolvikLauncherCNetplayLaunch& l, PsxNetplayConfig& n)
{
    // Launcher flags may hold any non-zero value; the session gets exactly 0 or 1.
    const auto flag = [](int v) { return v ? 1 : 0; };
    n.enabled = 1;
    n.slot = l.slot;
    n.input_player = l.input_player;
    // The precision stops reading at the end of the launcher's field even if the text fills it
    // without a terminator.
    std::snprintf(n.bind_address, sizeof n.bind_address, "%.*s", int(sizeof l.bind), l.bind);
    std::snprintf(n.peer_address, sizeof n.peer_address, "%.*s", int(sizeof l.peer), l.peer);
    n.session_id = l.session_id;
    n.delay = l.delay;
    n.prediction = l.prediction;
    n.force_turn = flag(l.force_turn);
    n.mode = flag(l.rollback);
    n.guest_memcard = flag(l.guest_memcard);
    n.host_spectates = flag(l.host_spectates);
    // Must precede the seat count, which falls back to it: a spectating host with no seat count
    // given yields 2 seats.
    n.slot_count = n.host_spectates ? 2 : 1;
    n.seat_count = l.seat_count > 0 ? l.seat_count : n.slot_count;
    n.slot_mask = l.slot_mask;
    n.match_flag_a = flag(l.match_flag_a);
    n.match_flag_b = flag(l.match_flag_b);
    n.match_word_b = l.match_word_b;
    n.seat_map_valid = flag(l.seat_map_valid);
    // Without a valid map all eight entries become -1, so leftover numbers in the launcher's map
    // are not taken for seats.
    for (int i = 0; i < 8; ++i) n.seat_of_player[i] = n.seat_map_valid ? l.seat_map[i] : -1;
    n.seat_map_word = n.seat_map_valid ? l.seat_map_word : -1;
    n.relay_hub = qx_np_launch_is_ice_hub(&l);
}

void qx_tui_set_sidecar_paths(const char* argv0)
{
    // Call this before qx_fill_psx_launcher_game_info, which hands out pointers to the two strings
    // set here, or null while they are empty.
    const std::filesystem::path folder = launcher::exe_dir_from_argv(argv0 ? argv0 : "");
    g_tui_keybinds_path = (folder / "keybinds.ini").string();
    g_tui_config_ini_path = (folder / "config.ini").string();
}

void qx_fill_psx_launcher_game_info(TolvikLauncherCGameInfo* gi, const char* title, const char* region_label,
                                    int player_count, bool vulkan_available, bool pad_mode_fixed,
                                    bool single_player_page, int fixed_pad_mode, const char* const* language_labels,
                                    int language_count)
{
    if (!gi) return;
    gi->platform_id = "psx";
    gi->system_name = "PLAYSTATION";
    gi->media_noun = "Disc";
    gi->pad_modes_offered = 1;
    gi->window_size_offered = 1;
    gi->renderer_offered = 1;
    gi->deadzone_offered = 1;
    gi->vsync_offered = 1;
    // Static because the record keeps a bare pointer to the text; the next call rewrites it, which
    // ends the use of an earlier record's pointer.
    static std::string artwork;
    artwork = LumivaneV4::regional::root.empty() ? std::string() : (LumivaneV4::regional::root / "artwork").string();
    gi->artwork_dir = artwork.empty() ? nullptr : artwork.c_str();
    gi->disc_selection_locked = LumivaneV4::regional::disc_selection_locked ? 1 : 0;
    gi->record_replay_offered = 1;
    gi->title = title;
    gi->region_label = region_label;
    gi->keybinds_path = g_tui_keybinds_path.empty() ? nullptr : g_tui_keybinds_path.c_str();
    gi->config_ini_path = g_tui_config_ini_path.empty() ? nullptr : g_tui_config_ini_path.c_str();
    gi->player_count = player_count;
    gi->bios_row_applies = psx_bios_has_selectable();
    gi->per_player_pad_mode = pad_mode_fixed ? 0 : 1;
    gi->fixed_pad_mode = fixed_pad_mode;
    gi->single_controller_page = single_player_page ? 1 : 0;
    gi->aspect_mask = 7;
    gi->frame_interp_offered = 1;
    gi->adaptive_view_offered = 0;
    gi->renderer_labels = kRendererLabels;
    gi->renderer_label_count = vulkan_available ? 3 : 2;
    // Speeds are whole tenths: 10 to 50 with scale 10 means 1.0x to 5.0x, the range
    // clamped_fast_forward enforces on the way back.
    gi->fast_forward_min = 10;
    gi->fast_forward_max = 50;
    gi->fast_forward_scale = 10;
    gi->render_pipeline_offered = 1;
    // Labels and count are given together or not at all, so the launcher does not get a count
    // without an array.
    const bool languages = language_count > 0 && language_labels;
    gi->languages = languages ? language_labels : nullptr;
    gi->language_count = languages ? language_count : 0;
    gi->disc_verify = qx_disc_verify;
    gi->memcard_inspect = qx_memcard_inspect;
    gi->bios_verify = qx_bios_verify;
    gi->netplay_enabled = 0;
    gi->netplay = nullptr;
    gi->mod_provider = LumivaneV4::player_settings_wrap_provider(LumivaneV4::mod_runtime_launcher_provider());
}

int qx_disc_verify(const char* path, TolvikLauncherCDiscVerify* out)
{
    if (!path || !*path || !out) return 0;
    *out = {};

    // Before the game runs, a disc of another regional build closes the launcher for a switch.
    if (!fntrace_is_game_started()) {
        // 1 means the disc belongs to another regional build and asks for a switch, -1 refuses it,
        // and any other answer goes on to the ordinary check. Both early answers leave before the
        // fingerprint reset and the status row.
        const int regional = LumivaneV4::regional::picked(path);
        if (regional == 1) {
            out->verdict = kVerdictOk;
            out->regional_switch = 1;
            return 1;
        }
        if (regional == -1) {
            out->verdict = kVerdictRefused;
            return 1;
        }
    }

    // An empty result means no single serial is demanded; the disc may then be judged against the
    // whole list below.
    const std::string expected = LumivaneV4::disc_roster_expected_serial(
        g_disc_metadata_roster, g_route_disc_serials, g_program_discs, path,
        g_lnch_expected_serial);
    // Without an expected CRC no CRC comparison is made, and the warning verdict cannot arise.
    const bool with_crc = g_lnch_has_crc != 0;
    const LumivaneV4::DiscIdentity id =
        LumivaneV4::identify_disc(path, expected, g_lnch_expected_crc, with_crc, with_crc, nullptr);

    // Starts from the expected serial when the disc shows none; on a mismatch this is overwritten
    // below, so an expected serial is not displayed as if it had been read.
    copy_cut(out->serial, sizeof out->serial, id.boot_serial.empty() ? expected : id.boot_serial);
    copy_cut(out->region, sizeof out->region, id.region);
    out->known = id.has_iso_header ? 1 : 0;

    const std::string listed = launcher::serial_for_list_judgement(path, id);
    // 0 not judged, 1 on the list, 2 not on it. The list is consulted only for a readable ISO
    // image with no single expected serial and whose path is not in the metadata roster.
    int judged = 0;
    if (expected.empty() && id.image_opened && id.has_iso_header &&
        LumivaneV4::disc_roster_index(g_disc_metadata_roster, path) == -1)
        judged = LumivaneV4::disc_roster_judge_serial(g_route_disc_serials,
                                                      g_disc_metadata_roster.size(), listed);
    if (judged == 1 && id.boot_serial.empty()) copy_cut(out->serial, sizeof out->serial, listed);

    const bool expected_missing = !expected.empty() && !id.serial_match;
    if (!expected.empty()) {
        if (!id.serial_match) copy_cut(out->serial, sizeof out->serial, id.boot_serial);
        if (id.image_opened && id.has_iso_header) {
            // 1 matches and 2 differs; 0 remains when the image could not be read well enough to
            // compare.
            out->serial_check = id.serial_match ? 1 : 2;
            copy_cut(out->needed_serial, sizeof out->needed_serial, expected);
        }
    } else if (judged != 0) {
        out->serial_check = judged == 1 ? 1 : 2;
        copy_cut(out->needed_serial, sizeof out->needed_serial,
                 LumivaneV4::disc_roster_serial_list(g_route_disc_serials));
    }

    out->checked = 1;
    g_session_disc_fp.clear();
    // The verdict is then chosen in order of weight: an unreadable image or wrong serial refuses,
    // and only after that can a differing CRC lower the result to a warning.
    g_session_netplay_disc_ok = 0;

    if (!id.image_opened || !id.has_iso_header || expected_missing || judged == 2)
        out->verdict = kVerdictRefused;
    else if (with_crc && id.crc_computed && id.crc32 != g_lnch_expected_crc)
        out->verdict = kVerdictWarning;
    else
        out->verdict = kVerdictOk;

    std::string dump_error;
    // Runs last so that it can overrule even an accepted disc; it also withdraws `checked` and
    // explains itself in the note.
    if (!LumivaneV4::required_original_disc_matches(path, &dump_error)) {
        out->verdict = kVerdictRefused;
        out->checked = 0;
        g_session_netplay_disc_ok = 0;
        copy_cut(out->note, sizeof out->note, dump_error);
    }

    const std::string shown_expected = !expected.empty() ? expected
                                       : judged != 0
                                           ? LumivaneV4::disc_roster_serial_list(g_route_disc_serials)
                                           : std::string();
    // The most specific cause wins: the dump check's text, then the identification error, then the
    // general serial sentence.
    std::string reason = !dump_error.empty() ? dump_error : id.error;
    if (reason.empty() && (expected_missing || judged == 2)) reason = "the disc does not carry the expected serial";
    char row[320];
    // The reason is joined with "; " only when there is one, so an accepted disc's row normally
    // ends after its track count.
    std::snprintf(row, sizeof row, "verdict=%s serial=%s expected=%s tracks=%d%s%s", verdict_word(out->verdict),
                  id.boot_serial.c_str(), shown_expected.c_str(), int(id.track_count), reason.empty() ? "" : "; ",
                  reason.c_str());
    psx_start_note_launcher("disc", row);
    return 1;
}

namespace {

// The order is an index shared with shortcut_code, the code list in qx_launcher_shortcut_pads_out
// and the session's shortcut functions; change them together.
const char* const kPsxHostShortcutLabels[] = {"Rewind", "Save states", "Fast-forward", "Fast-forward toggle"};
constexpr int kShortcuts = 4;

// Gives a pointer into `c` for writing. `i` must be 0 to 3, as it is not checked.
int32_t* shortcut_code(LumivaneV4::SessionConfig& c, int i)
{
    int32_t* const codes[kShortcuts] = {&c.hotkey_rewind, &c.hotkey_save_state_menu, &c.hotkey_fast_forward,
                                        &c.hotkey_fast_forward_toggle};
    return codes[i];
}

}  // namespace

void qx_fill_psx_launcher_shortcuts(TolvikLauncherCGameInfo* gi, const LumivaneV4::SessionConfig& config)
{
    if (!gi) return;
    gi->assist_names = kPsxHostShortcutLabels;
    gi->assist_count = kShortcuts;
    // Rewritten on every call; the launcher reads them while it runs.
    static int pad_defaults[8];
    static const int key_defaults[8] = {};
    // Cleared first so that the early return below offers no defaults instead of leaving old
    // pointers.
    gi->assist_default_pads = nullptr;
    gi->assist_default_keys = nullptr;
    gi->assist_default_index = 0;
    const int direct = config.direct_shortcut;
    if (direct < 0 && config.select_shortcuts) return;
    // The table has eight entries but only four shortcuts exist; the rest are 0.
    for (int i = 0; i < 8; ++i) pad_defaults[i] = i < kShortcuts ? LumivaneV4::session_shortcut_pad_default(config, i) : 0;
    gi->assist_default_pads = pad_defaults;
    gi->assist_default_keys = key_defaults;
    // Shifted by one because 0 stands for no direct shortcut: a direct value of 2 is passed as 3.
    if (direct >= 0) gi->assist_default_index = direct + 1;
}

void qx_launcher_shortcut_pads_out(const LumivaneV4::SessionConfig& config, TolvikLauncherCSettings& record)
{
    const int32_t codes[kShortcuts] = {config.hotkey_rewind, config.hotkey_save_state_menu, config.hotkey_fast_forward,
                                       config.hotkey_fast_forward_toggle};
    for (int i = 0; i < kShortcuts; ++i) record.assist_pads[i] = LumivaneV4::session_shortcut_pad_code(config, i, codes[i]);
}

void qx_launcher_shortcut_pads_in(const TolvikLauncherCSettings& record, LumivaneV4::SessionConfig& config)
{
    for (int i = 0; i < kShortcuts; ++i)
        *shortcut_code(config, i) = LumivaneV4::session_shortcut_pad_code(config, i, record.assist_pads[i]);
}
