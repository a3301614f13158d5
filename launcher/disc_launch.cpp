/*
 * Chooses the disc image a session boots and decides whether it may launch.
 * resolve_disc_for_runtime tries its sources in order, turns each path into the file to mount and
 * passes it to validate_disc_for_launch. That check applies the required digests and layouts
 * first, then the identity and serial verdict from validate_disc_image. A wrong-disc refusal
 * leaves its sentence in the shared launch state as well as on stderr.
 */
#include "launcher/disc_launch.h"

#include <cctype>
#include <cstdio>

#include "config/config_paths.h"
#include "launcher/bios_paths.h"
#include "launcher/disc_digest.h"
#include "launcher/disc_roster.h"
#include "launcher/launch_state.h"
#include "mods/mod_runtime.h"
#include "launcher/player_message.h"
#include "launcher/runtime_paths.h"
#include "present/run_mode.h"
#include "runtime/disc/cue_sheet.h"
#include "runtime/disc/disc_files.h"
#include "runtime/disc/disc_path_resolution.h"

namespace fs = std::filesystem;

namespace launcher {

namespace {

// The error_code overload does not throw, and a failed status query counts as a missing file.
bool exists_quietly(const fs::path& p)
{
    std::error_code ec;
    return fs::exists(fs::status(p, ec));
}

}  // namespace

fs::path normalize_disc_path_for_launch(const fs::path& disc)
{
    const LumivaneV4::DiscPathResolution r = LumivaneV4::resolve_disc_path(disc);
    // Playing on without the audio tracks a broken sheet names must not go unsaid.
    if (r.fell_back_to_binary) {
        std::string missing;
        // The first missing name brings the introduction and later ones a comma, giving: Missing
        // next to it: "a.bin", "b.bin".
        for (const LumivaneV4::CueFileRef& f : LumivaneV4::parse_cue_sheet(r.requested).files)
            if (!f.exists) missing += (missing.empty() ? " Missing next to it: \"" : ", \"") + f.name + "\"";
        std::fprintf(stderr, "lumivane: %s%s\n", r.note.c_str(), missing.empty() ? "" : (missing + ".").c_str());
    }
    return r.mount_path;
}

// Folder and extension are ignored, so "/x/game.chd" finds the entry "discs/GAME.cue". With equal
// stems the first entry wins, whereas disc_roster_index refuses an ambiguous stem.
int32_t roster_index_for_disc(const std::vector<std::string>& roster, const fs::path& disc)
{
    if (disc.empty()) return -1;
    const std::string stem = PS1::ascii_upper(disc.stem().string());
    for (size_t i = 0; i < roster.size(); ++i)
        if (PS1::ascii_upper(fs::path(roster[i]).stem().string()) == stem) return int32_t(i);
    return -1;
}

fs::path resolve_selected_disc(const std::vector<std::string>& roster, int32_t number, const fs::path& disc)
{
    // A roster of fewer than two discs or a number outside 1 to its size leaves the given disc as
    // it is.
    if (roster.size() < 2 || number < 1 || size_t(number) > roster.size()) return disc;
    const std::string& entry = roster[size_t(number) - 1];
    if (disc.empty()) return entry;
    // A matching stem keeps the player's own path, which may be another folder or format of the
    // same disc. With number 2 and the roster {q1.cue, q2.cue}, "/x/q2.chd" stays while
    // "/x/q1.cue" becomes "q2.cue".
    return PS1::ascii_upper(disc.stem().string()) == PS1::ascii_upper(fs::path(entry).stem().string())
               ? disc
               : fs::path(entry);
}

fs::path resolve_disc_for_runtime(const std::string& configured, const char* cli, const std::string& expected_serial,
                                  const char* argv0)
{
    // A command-line path is final: a refusal returns an empty path and does not fall through to
    // the settings. Existence is not tested here, so a mistyped path reaches validation and gets
    // reported.
    if (cli && cli[0]) {
        const fs::path disc = normalize_disc_path_for_launch(cli);
        return validate_disc_for_launch(disc.string(), expected_serial) ? disc : fs::path{};
    }
    if (!configured.empty()) {
        fs::path disc = configured;
        // A relative path is looked up with the help of argv0 first and stays as written when
        // nothing is found.
        if (disc.is_relative())
            if (const fs::path found = resolve_existing_runtime_path(configured, argv0); !found.empty()) disc = found;
        disc = normalize_disc_path_for_launch(disc);
        // The existence test comes first, so a configured path that has gone stale is passed over
        // without a warning. An existing disc that is refused does report, and the search still
        // goes on to the cached path.
        if (exists_quietly(disc) && validate_disc_for_launch(disc.string(), expected_serial)) return disc;
    }
    if (const fs::path cached = read_cached_path(argv0, "disc.cfg"); !cached.empty()) {
        const fs::path disc = normalize_disc_path_for_launch(cached);
        if (exists_quietly(disc) && validate_disc_for_launch(disc.string(), expected_serial)) return disc;
    }
    const std::string prompt = "Select " + s_picker_game_name + " disc image (.cue / .bin / .img / .iso / .car / .chd)";
    // Both branches only print how to supply the path, and the caller then receives an empty one.
    if (g_headless || g_hidden_window) {
        std::fprintf(stderr,
                     "lumivane: headless — cannot prompt for '%s'.\n  Supply it on the command line:  %s <path>   "
                     "(or set it in game.toml).\n",
                     prompt.c_str(), "--disc");
    } else {
        std::fprintf(stderr,
                     "lumivane: no graphical file picker on this platform — '%s'\n  must be supplied on the command "
                     "line:  %s <path>\n  Example:  ./<game-exe> --game game.toml --bios /path/to/SCPH1001.BIN "
                     "--disc /path/to/game.cue\n  (or set the path in game.toml). See the game's README, "
                     "\"Building From Source\".\n",
                     prompt.c_str(), "--disc");
    }
    return {};
}

fs::path session_disc_path(const fs::path& disc)
{
    const std::string mod = LumivaneV4::mod_runtime_effective_disc_path();
    if (mod.empty()) return disc;
    std::printf("lumivane: stock disc remains %s; mounting private mod cache %s\n", disc.c_str(), mod.c_str());
    return mod;
}

// With an expected serial the identity's own match decides. Without one the disc is judged against
// the whole serial list, where only verdict 2 refuses and 0, no judgement, passes.
DiscValidation validate_disc_image(const std::string& disc, const std::string& game_serial)
{
    const std::string expected = LumivaneV4::disc_roster_expected_serial(g_disc_metadata_roster, g_route_disc_serials,
                                                                         g_program_discs, disc, game_serial);
    const LumivaneV4::DiscIdentity id = LumivaneV4::identify_disc(disc, expected, 0, false, false, nullptr);
    const std::string list_serial = serial_for_list_judgement(disc, id);
    int verdict = 0;
    // Only a readable disc with no place in the roster is judged by the list. A roster disc whose
    // serial is unknown keeps verdict 0 and passes.
    if (expected.empty() && id.image_opened && id.has_iso_header &&
        LumivaneV4::disc_roster_index(g_disc_metadata_roster, disc) == -1)
        verdict =
            LumivaneV4::disc_roster_judge_serial(g_route_disc_serials, g_disc_metadata_roster.size(), list_serial);
    DiscValidation v;
    v.opened = id.image_opened;
    v.iso_header = id.has_iso_header;
    v.serial_ok = expected.empty() ? verdict != 2 : id.serial_match;
    v.message = id.error;
    if (v.opened && v.iso_header && !v.serial_ok) {
        if (v.message.empty() && !expected.empty())
            v.message = "The disc header is readable, but it does not contain the expected game ID " +
                        PS1::ascii_upper(expected) + " in the early disc metadata.";
        // The needed text cannot be empty here: either one serial was expected, or verdict 2 came
        // from a list without blanks. The sentence is therefore filled for each serial refusal,
        // and validate_disc_for_launch uses it as the sign of one.
        const std::string needed = expected.empty() ? LumivaneV4::disc_roster_serial_list(g_route_disc_serials)
                                                    : LumivaneV4::disc_roster_serial_list({PS1::ascii_upper(expected)});
        v.wrong_disc_sentence = LumivaneV4::disc_roster_wrong_disc_sentence(id.boot_serial, needed);
    }
    return v;
}

bool validate_disc_for_launch(const std::string& disc, const std::string& game_serial)
{
    // Cleared before the first check, so an accepted disc does not keep the sentence of one
    // refused earlier.
    s_wrong_disc_sentence.clear();
    std::string error;
    // Runs ahead of the identity checks, and its refusal is reported on stderr only, without
    // setting the wrong-disc sentence.
    if (!LumivaneV4::required_original_disc_matches(disc, &error)) {
        std::fprintf(stderr, "lumivane: %s\n", error.c_str());
        return false;
    }
    const DiscValidation v = validate_disc_image(disc, game_serial);
    if (!v.opened) {
        launcher_warning("Disc Image Not Found", v.message + "\n\nSelected path:\n" + disc);
        return false;
    }
    if (!v.wrong_disc_sentence.empty()) {
        s_wrong_disc_sentence = v.wrong_disc_sentence;
        ++s_player_message_seq;
        s_player_message_title = "Disc verification failed";
        s_player_message_text = v.wrong_disc_sentence;
        std::fprintf(stderr, "Disc verification failed: %s\n", v.wrong_disc_sentence.c_str());
        // The box needs an interactive start and a visible session; the stored message and the
        // stderr line are produced in either case.
        if (s_start_interactive && !g_headless)
            show_player_box(PlayerBoxKind::Warning, s_player_message_title, s_player_message_text);
        return false;
    }
    // A missing ISO header warns but does not refuse, so the disc still launches.
    if (!v.iso_header)
        launcher_warning(
            "Disc Image Warning",
            v.message + "\n\nThis may be the wrong game or a corrupt image. The runtime will try to run it anyway.");
    return true;
}

}  // namespace launcher
