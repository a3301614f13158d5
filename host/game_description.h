#pragma once
// Finding and loading the game description at start.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/game_config.h"
#include "config/session_config.h"

namespace host {

// The description a run uses: `--game` (relative paths looked for beside the
// executable and above it), else "<program name>.game.toml" beside the
// executable, else "game.toml" found beside it or above it. Empty when none.
std::filesystem::path find_game_description(const std::optional<std::string>& game_option, const char* argv0);

// What later start-up phases keep of the description (defaults: no description).
struct GameDescriptionValues {
    std::string name, id, region;
    uint32_t players = 1;
    std::filesystem::path exe_path;
    uint32_t load_address = 0, entry_pc = 0;
    bool has_disc_crc = false;
    uint32_t disc_crc = 0;
    std::vector<std::string> session_discs;
    std::string first_disc;
    std::string window_title = "Brinefall 2";
    uint16_t debug_port = 0;  // 0: no debug server
    std::optional<std::string> title_memcard_dir;
    std::vector<LumivaneV4::RuntimeConfig::LanguageOption> languages;
    std::optional<std::string> disc_speed;
    int32_t instant_max_per_frame = 0;
    std::vector<LumivaneV4::RuntimeConfig::WarmCdRoute> warm_cd_routes;
    bool offer_vulkan = false;
    bool lock_device = false;
    // The title's own boot switches, which a netplay match uses on both sides.
    bool bios_hle = false, bios_hle_keep_intro = false, fast_boot = false;
    // What the game offers and fixes, for the subsystems that read it.
    bool offer_render_pipeline = true, offer_frame_interpolation = true, quick_controls = false;
    bool spu_hq = false;
    bool turbo_audio_sink = false;
    bool gl_force_cpu_present = false;
    int32_t fmv_skip_total_table = 0, fmv_skip_movie_id = 0, fmv_skip_end_total = 0;
    bool fmv_skip_no_xa = false;
    int32_t fmv_skip_no_xa_hold = 4;
    int32_t netplay_local_viewport = 0, netplay_local_viewport_aspect = 0;
    bool netplay_local_viewport_projection = false, netplay_content_negotiation = false;
    bool hide_hidden_mod_features = false;
    bool overlay_cache = false;
    std::filesystem::path project_root;
    // Code-generation inputs, kept only with the overlay cache on.
    uint32_t codegen_config_hash = 0;
    std::vector<uint32_t> overlay_native_block;
    std::string overlay_backend;
    std::optional<std::string> overlay_autocompile_cmd, overlay_autocompile_cmd_tcc;
    bool overlay_capture_history = false;
    std::string overlay_capture_persist_dir;
};

// Copies the loaded description into the runtime and the kept values, and lays
// its settings over the defaults of the session configuration.
void apply_game_description(const LumivaneV4::GameConfig& c, GameDescriptionValues& kept,
                            LumivaneV4::SessionConfig& settings);

// Result of the game-description phase.
enum class GameDescriptionOutcome { kNone, kLoaded, kRefused, kMissingRegionalBackend };

// Finds and loads the description; an unreadable one is reported and refused
// with "config_unreadable".
GameDescriptionOutcome load_game_description(const std::optional<std::string>& game_option, const char* argv0,
                                             GameDescriptionValues& kept, LumivaneV4::SessionConfig& settings);

}  // namespace host
