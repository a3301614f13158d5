/*
 * Settles which BIOS a session runs and activates its backend before the path is handed back.
 * resolve_bios_for_runtime drives this: it takes a candidate from this run's choice or from
 * bios.cfg, lets validate_bios_for_launch match the contents, and turns to the bundled image where
 * that is permitted. An empty path means the start cannot go on. The functions share
 * s_bios_exe_dir, which resolve_bios_for_runtime sets and which decides whether a backend that is
 * not linked in can be built on this machine.
 */
#include "launcher/bios_launch.h"

#include <cstdio>

#include "launcher/bios_paths.h"
#include "launcher/launch_state.h"
#include "launcher/player_message.h"
#include "launcher/runtime_paths.h"
#include "platform/file_read.h"
#include "present/run_mode.h"
#include "runtime/native/code_modules.h"

namespace fs = std::filesystem;

// Read afresh at each resolve_bios_for_runtime call, so it must be set before that call to have an
// effect.
uint8_t s_openbios_allowed = 1;

namespace launcher {

namespace {

constexpr size_t kModuleErrorBytes = 256;
// A longer text is cut by snprintf, so a long list of accepted images shortens the end of the
// mismatch message.
constexpr size_t kMismatchBytes = 512;

bool exists_quietly(const fs::path& p)
{
    // The error code overload keeps an unreadable folder from throwing; such a path counts as
    // absent.
    std::error_code ec;
    return !p.empty() && fs::exists(p, ec);
}

bool module_builds_here()
{
    // False while s_bios_exe_dir is empty, so the answer depends on that folder having been set
    // first.
    return !s_bios_exe_dir.empty() && psx_bios_module_supported(s_bios_exe_dir.c_str());
}

// An information box for the player that does not count as a player message.
void inform(const std::string& title, const std::string& text)
{
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    // Headless and hidden-window runs get only the stderr line, since nobody could close a box
    // there.
    if (!g_headless && !g_hidden_window) show_player_box(PlayerBoxKind::Info, title, text);
}

fs::path included_bios(const char* argv0, const BiosBackend* bundled)
{
    const fs::path p = resolve_bios_path(s_bundled_bios_rel.c_str(), argv0);
    // A file with the right name is not enough: its contents must match the bundled backend
    // itself, and activation must succeed. Callers pass a bundled backend that is not null,
    // because they come here only when the fallback is allowed.
    if (exists_quietly(p) && bios_backend_for_file(p, nullptr, nullptr) == bundled && psx_bios_activate(bundled))
        return p;
    const char* id = bundled && bundled->image && bundled->image->image_id ? bundled->image->image_id : "";
    launcher_warning(
        "Bundled BIOS Missing",
        std::string("This build ships its own BIOS (") + id +
            "), but the bundled image is missing or does not match.\n\nExpected next to the executable:\n" +
            (s_bundled_bios_rel.empty() ? std::string("(default path)") : s_bundled_bios_rel) +
            "\n\nReinstall or rebuild.");
    return {};
}

// Tells the player what is needed and how to pass it on the command line. It returns no choice, so
// the caller ends with an empty path.
void prompt_for_bios()
{
    const std::string accepted = bios_accepted_images();
    const std::string& game = s_picker_game_name;
    const std::string title = game + " — PlayStation BIOS needed";
    const std::string text =
        game +
        " requires a PlayStation BIOS.\n\nStep 1 of 2 — PlayStation BIOS\n\nIn the next window, select your "
        "PlayStation BIOS dump. This build requires the exact image it was compiled from: " +
        accepted + ". Usually named " + psx_expected_bios_label() +
        " and exactly 512 KB. Dump from your own console or otherwise legally obtain it.\n\n(This is NOT the game "
        "disc — that is asked for next.)";
    inform(title, text);
    const std::string picker = game + " — Step 1 of 2: select PlayStation BIOS (" + accepted + ")";
    if (g_headless || g_hidden_window)
        std::fprintf(stderr,
                     "lumivane: headless — cannot prompt for '%s'.\n  Supply it on the command line:  %s <path>   "
                     "(or set it in game.toml).\n",
                     picker.c_str(), "--bios");
    else
        std::fprintf(stderr,
                     "lumivane: no graphical file picker on this platform — '%s'\n  must be supplied on the command "
                     "line:  %s <path>\n  Example:  ./<game-exe> --game game.toml --bios /path/to/SCPH1001.BIN "
                     "--disc /path/to/game.cue\n  (or set the path in game.toml). See the game's README, "
                     "\"Building From Source\".\n",
                     picker.c_str(), "--bios");
}

}  // namespace

std::string bios_accepted_images()
{
    std::string text;
    const BiosBackend* bundled = psx_bios_bundled();
    // The second bound keeps the loop inside the registry array even if the count were larger.
    for (int32_t i = 0; i < psx_bios_registry_count && i < PSX_BIOS_REGISTRY_MAX; ++i) {
        const BiosBackend* b = psx_bios_registry[i];
        // The bundled image is left out because the list names what the player may supply.
        if (!b || !b->image || b == bundled) continue;
        if (!text.empty()) text += ", ";
        text += std::string(b->image->image_id ? b->image->image_id : "") + " (" +
                std::to_string(b->image->size / 1024) + " KB)";
    }
    if (module_builds_here()) {
        for (const PsxKnownBiosImage& known : psx_known_bios_images) {
            // An image already listed from the registry is not repeated as one to build. The test
            // looks for the label anywhere in the text, so it works when the registered id
            // contains the label.
            if (text.find(known.label) != std::string::npos) continue;
            if (!text.empty()) text += ", ";
            text += std::string(known.label) + " (" + std::to_string(known.size / 1024) + " KB, built on first use)";
        }
    }
    // With nothing to supply, the caller gets a sentence fragment that still reads well inside its
    // message.
    return text.empty() ? "(this build ships its own BIOS)" : text;
}

const char* psx_expected_bios_label()
{
    static const std::string label = "SCPH1001.BIN";
    return label.c_str();
}

// Tries three answers in order: a registered backend, a module built from the player's image, then
// a refusal with a message. With `image` given the lookup uses those bytes, but the module is
// still built from `path`, so both must describe the same file.
bool validate_bios_for_launch(const fs::path& path, const std::vector<uint8_t>* image)
{
    uint32_t crc = 0;
    uint64_t size = image ? image->size() : 0;
    const BiosBackend* known = image ? bios_backend_for_bytes(image->data(), size, &crc)
                                     : bios_backend_for_file(path, &crc, &size);
    // A match settles the matter; if activation fails the result is false and no module is tried.
    if (known) return psx_bios_activate(known) != 0;
    // Uses the CRC and size that the failed registry lookup still filled in.
    const char* label = module_builds_here() ? psx_bios_module_known_id(crc, uint32_t(size)) : nullptr;
    if (label) {
        // The notice appears only before a real build; a cached module loads without it.
        if (!psx_bios_module_is_cached(path.c_str(), s_bios_exe_dir.c_str()))
            inform("Preparing your BIOS",
                   std::string(label) +
                       " is not part of this build, so it will be compiled from your own image now. This happens once "
                       "and can take a minute; the game starts when it finishes.");
        char error[kModuleErrorBytes] = {};
        // The acquired module is activated like a linked backend. On null, the text in `error`
        // goes into the warning.
        if (const BiosBackend* b =
                psx_bios_module_acquire(path.c_str(), s_bios_exe_dir.c_str(), 1, error, sizeof error))
            return psx_bios_activate(b) != 0;
        launcher_warning(
            "BIOS Not Prepared",
            std::string("Could not build a backend for this BIOS: ") + error +
                "\n\nSee the log beside the executable. Clear the BIOS field to play on the bundled OpenBIOS.");
        return false;
    }
    char text[kMismatchBytes];
    std::snprintf(text, sizeof text,
                  "That BIOS (%llu bytes, CRC32 %08X) is not an image this build was compiled from.\n\nThis build "
                  "accepts: %s\n\nThe compiled-in code would execute against mismatched data and crash.",
                  static_cast<unsigned long long>(size), crc, bios_accepted_images().c_str());
    launcher_warning("BIOS Mismatch", text);
    return false;
}

const char* bios_boot_skip_unavailable(const char* bios_path)
{
    // A named BIOS is not opened here, so null in this case means that no answer is known.
    if (bios_path && *bios_path) return nullptr;
    const BiosBackend* bundled = psx_bios_bundled();
    // A nonzero shell entry gives the start something to skip to, so there is no reason to report.
    if (!bundled || !bundled->image || bundled->image->shell_entry_phys) return nullptr;
    return "Not with the bundled OpenBIOS: it has no shell entry to skip to, so its own intro always plays.";
}

fs::path resolve_bios_for_runtime(const char* bios_arg, const char* argv0, bool chosen_now)
{
    const bool openbios_allowed = s_openbios_allowed != 0;
    const BiosBackend* bundled = psx_bios_bundled();
    // Must precede module_builds_here() on the next line, which reads this folder.
    s_bios_exe_dir = exe_dir_from_argv(argv0);
    const bool selectable = psx_bios_has_selectable() || module_builds_here();
    // No backend is linked in at all, so neither a chosen file nor the fallback could run.
    if (psx_bios_registry_count == 0) {
        launcher_warning("Setup host — finish Generate & rebuild",
                         "This executable is the first-run setup host (no game/BIOS code linked).\n\nUse Generate & "
                         "rebuild in the launcher. After that succeeds, open this same shortcut again — it starts the "
                         "game from build-release/ (where bios/, mods/, and settings live).\n\nOr run "
                         "build-release/<game>.exe directly.");
        return {};
    }
    const bool fallback = openbios_allowed && bundled != nullptr;
    // An argument that does not come from this run's choice is ignored below in favour of
    // bios.cfg.
    const bool asked = chosen_now && bios_arg && bios_arg[0];
    const std::string bundled_id =
        bundled && bundled->image && bundled->image->image_id ? bundled->image->image_id : "bundled";
    // The player named a BIOS: when another one runs, say which and why.
    auto instead = [&](const std::string& why) {
        // Printing bios_arg is sound because each call to this lambda stands behind `asked`, which
        // requires a non-empty argument.
        std::fprintf(stderr, "lumivane: --bios %s %s; running the bundled BIOS (%s) instead\n", bios_arg, why.c_str(),
                     bundled_id.c_str());
    };
    // The search is skipped only when the bundled BIOS may run and no other could. Without the
    // fallback it is made even if nothing is selectable.
    if (!fallback || selectable) {
        fs::path candidate;
        if (asked) {
            // The cached path is not consulted once the player has named a file, so a mistyped
            // name does not quietly start the remembered one.
            candidate = resolve_bios_path(bios_arg, argv0);
        } else if (const fs::path cached = read_cached_path(argv0, "bios.cfg"); exists_quietly(cached)) {
            candidate = cached;
        }
        std::string unusable;
        // Checked before the contents, so the player learns why the file cannot be read instead of
        // seeing a mismatch message.
        if (exists_quietly(candidate) &&
            psx::check_readable_file(candidate, false, &unusable) != psx::FileReadStatus::Ok) {
            launcher_warning("BIOS Not Usable", unusable + ".");
            if (!fallback) return {};
            if (asked) instead("cannot be used (" + unusable + ")");
            return included_bios(argv0, bundled);
        }
        if (exists_quietly(candidate)) {
            if (validate_bios_for_launch(candidate)) return candidate;
            if (!fallback) return {};
            if (asked) instead("is not an image this build accepts");
            return included_bios(argv0, bundled);
        }
        // A missing file takes two ways: with the fallback this note is printed and the bundled
        // BIOS runs; without it the prompt follows and the path is empty.
        if (asked && fallback) instead("does not exist");
    } else if (asked) {
        instead("is not used: this build runs only the BIOS it ships with");
    }
    if (fallback) return included_bios(argv0, bundled);
    prompt_for_bios();
    return {};
}

}  // namespace launcher
