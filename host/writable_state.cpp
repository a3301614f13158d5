/*
 * Settles where a run keeps its files and what must be ready before the launcher: the memory card
 * folder, the saved game options and the mod runtime. A folder from the command line wins over one
 * already in the player's values, and the program's own folder is the last resort. The options are
 * armed after that choice because their value file lives in the chosen folder. A command-line
 * folder that cannot be created refuses the start, while a bad options file or a failed mod
 * runtime is logged and the run goes on.
 */
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "config/game_options.h"
#include "host/host_globals.h"
#include "mods/mod_launcher_provider.h"
#include "mods/mod_netplay.h"
#include "mods/mod_runtime.h"
#include "host/player_options.h"
#include "host/start_refusal.h"
#include "launcher/disc_digest.h"
#include "launcher/disc_roster.h"
#include "launcher/player_message.h"
#include "launcher/runtime_paths.h"
#include "runtime/bus/memory.h"
#include "runtime/cpu/store_value_sites.h"
#include "runtime/native/fntrace.h"

namespace fs = std::filesystem;

namespace host {

namespace {

// Handed to the options code as its byte reader, so values are read through the emulated bus.
uint32_t guest_ram_byte(uint32_t address)
{
    return psx_read_byte(address);
}

// Values are only worth keeping once the game's own code has run (from its
// entry, or from a state that had passed it); a run that ended before that
// would otherwise overwrite the saved values with empty RAM.
void save_game_options_at_exit()
{
    if (fntrace_is_game_started()) game_options_save_now();
}

// The caller has checked that g_active_config_path is set. Standard exceptions from reading the
// file or filling the arrays end as a log line and do not stop the start.
void arm_game_options(const GameDescriptionValues& game, const std::string& card_folder)
{
    try {
        const fs::path options_file = fs::path(g_active_config_path).parent_path() / "game_options.toml";
        const LumivaneV4::GameOptions opts = LumivaneV4::load_game_options(options_file);
        if (opts.options.empty()) return;
        // The arrays are parallel: index i means the same option in each, so every option must
        // push to all of them. The exception is init_stores, which holds just the options with a
        // store address. Three options of which the second has one give hooked 0, 1, 0 and a
        // single entry in init_stores.
        std::vector<uint32_t> addrs;
        std::vector<uint8_t> sizes;
        std::vector<const char*> names;
        std::vector<int32_t> mins, maxs;
        std::vector<uint32_t> init_stores;
        std::vector<uint8_t> hooked;
        for (const LumivaneV4::GameOption& o : opts.options) {
            if (o.init_store_pc) init_stores.push_back(o.init_store_pc);
            hooked.push_back(o.init_store_pc ? 1 : 0);
            addrs.push_back(o.addr);
            sizes.push_back(uint8_t(o.size));
            // Borrows the string inside opts, which lives until the end of the try block.
            names.push_back(o.name.c_str());
            // The casts keep the low 32 bits, so an unsigned bound survives as the same bit
            // pattern: 4294967295 becomes -1. Without a range the limits are the whole int32_t
            // span.
            mins.push_back(o.has_range ? int32_t(uint32_t(uint64_t(o.min))) : INT32_MIN);
            maxs.push_back(o.has_range ? int32_t(uint32_t(uint64_t(o.max))) : INT32_MAX);
        }
        const fs::path value_file = game_options_value_file(card_folder, game.id);
        game_options::set_byte_reader(guest_ram_byte);
        game_options_configure(value_file.c_str(), addrs.data(), sizes.data(), names.data(), mins.data(),
                               maxs.data(), int(addrs.size()));
        game_options_expect_first_store(hooked.data(), int(hooked.size()));
        // Compiled code asks the hook at these stores; interpreted code must
        // too, or it stores the game's first value and the exit saves that.
        psx_interp_set_store_value_sites(init_stores.data(), int32_t(init_stores.size()), psx_game_option_store);
        static bool registered = false;
        // atexit runs a function once per registration, so the flag prevents a second save; a
        // failed registration leaves it false and is tried again on the next call.
        if (!registered) registered = std::atexit(save_game_options_at_exit) == 0;
        std::printf("lumivane: game options persistence armed (%d field(s)) -> %s\n", int(addrs.size()),
                    value_file.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lumivane: game_options.toml ignored: %s\n", e.what());
    }
}

}  // namespace

fs::path game_options_value_file(const fs::path& card_folder, const std::string& game_id)
{
    // The id names a file inside the card folder: separators become '_' and the
    // two dot names, which would leave the folder, fall back to "game".
    std::string name = game_id;
    // "a/b" becomes "a_b.options". A zero character is replaced too, because the path is later
    // passed on as a C string and would end there.
    for (char& c : name)
        if (c == '/' || c == '\\' || c == '\0') c = '_';
    if (name.empty() || name == "." || name == "..") name = "game";
    return card_folder / (name + ".options");
}

WritableStateOutcome prepare_writable_state(const char* argv0, const HostCommandLine& cl,
                                            const GameDescriptionValues& game, PlayerStartValues& values)
{
    if (cl.memcard_dir) {
        fs::path folder(*cl.memcard_dir);
        // A relative folder is placed under the program's folder, not the current directory.
        // Testing for a root directory also leaves a Windows path such as \saves, which names no
        // drive, as it was given.
        if (!folder.has_root_directory()) folder = launcher::exe_dir_from_argv(argv0) / folder;
        folder = folder.lexically_normal();
        values.memcard_dir = folder.string();
        // Card files named by earlier settings are dropped, so the folder from the command line
        // decides.
        values.card1_path.clear();
        values.card2_path.clear();
        std::error_code ec;
        fs::create_directories(folder, ec);
        // Success from the call above is not taken as proof of a folder; a path that is something
        // else joins the same refusal.
        if (!ec && !fs::is_directory(folder, ec)) ec = std::make_error_code(std::errc::not_a_directory);
        if (ec) {
            std::fprintf(stderr, "lumivane: cannot create --memcard-dir %s: %s\n", folder.c_str(),
                         ec.message().c_str());
            const std::string message = "The folder for memory cards could not be created, so the game cannot "
                                        "start.\n\n" +
                                        folder.string() + "\n\n" + ec.message();
            // The message count is read at this point, so no earlier message can pass for one
            // about this failure.
            refuse_start("memcard_dir", "Save folder could not be created", message.c_str(), s_player_message_seq);
            return WritableStateOutcome::kRefused;
        }
        std::printf("lumivane: CLI writable-state directory = %s\n", folder.c_str());
    }
    if (values.memcard_dir.empty()) values.memcard_dir = launcher::exe_dir_from_argv(argv0).string();
    if (g_active_config_path) arm_game_options(game, values.memcard_dir);

    // The services are handed over before the runtime is initialised, so they are in place when it
    // starts up.
    LumivaneV4::ModHostDiscServices disc_services;
    disc_services.content_sha256 = [](const std::string& path, std::string& digest, std::string* error) {
        return LumivaneV4::disc_content_sha256(path, digest, error);
    };
    disc_services.required_disc_matches = [](const std::string& path, std::string* error) {
        return LumivaneV4::required_original_disc_matches(path, error);
    };
    disc_services.requires_disc_digest = [] { return !LumivaneV4::required_disc_sha256().empty(); };
    LumivaneV4::mod_runtime_set_host_disc_services(disc_services);
    std::string error;
    if (!LumivaneV4::mod_runtime_initialize(launcher::exe_dir_from_argv(argv0) / "mods", game.id, game.entry_pc,
                                            game.exe_path, &error))
        std::fprintf(stderr, "lumivane: mods unavailable: %s\n", error.c_str());
    // These two settings are applied even when the initialisation failed.
    LumivaneV4::mod_runtime_set_hide_hidden_features(game.hide_hidden_mod_features);
    LumivaneV4::mod_runtime_set_netplay_content_negotiation(game.netplay_content_negotiation);
    return WritableStateOutcome::kReady;
}

}  // namespace host
