#pragma once
// The game description "game.toml" as one record.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "config/runtime_config.h"

namespace LumivaneV4 {

struct RecompilerPatch {
    std::string id;
    uint32_t address = 0;
    uint32_t expected = 0;
    uint32_t replacement = 0;
    std::string note;
};

struct GameConfig {
    std::string config_path;
    std::filesystem::path project_root;
    std::string name, id, region;
    uint32_t players = 1;
    std::filesystem::path exe_path;
    uint32_t load_address = 0, entry_pc = 0, text_size = 0, stack_base = 0;
    std::vector<std::filesystem::path> disc_paths;
    std::vector<std::string> disc_serials;
    std::vector<int32_t> program_discs;

    bool has_disc_crc = false;
    uint32_t disc_crc = 0;
    std::string disc_sha1;
    std::vector<std::string> required_disc_sha256;
    std::vector<std::string> required_disc_fps;

    bool netplay_require_cue = false;
    int32_t netplay_required_tracks = 0;
    bool netplay_has_required_leadout_lba = false;
    uint32_t netplay_required_leadout_lba = 0;
    std::string netplay_required_disc_fp;
    std::vector<std::string> netplay_required_disc_fps;
    std::string netplay_local_viewport;
    std::string netplay_local_viewport_aspect;
    std::string netplay_local_viewport_renderer;
    std::vector<uint32_t> netplay_local_viewport_width_sites;
    uint32_t netplay_local_viewport_state_addr = 0;
    std::vector<uint32_t> netplay_local_viewport_state_values;
    bool netplay_content_negotiation = false;

    std::filesystem::path seeds_path, bios_thunks_path, bios_config_path, out_dir;
    bool strict = true;
    std::string discovery = "whole-image";
    std::string out_stem;
    std::vector<RecompilerPatch> patches;

    RuntimeConfig runtime;

    std::vector<uint32_t> ws_sprite_tag_funcs;
    uint32_t ws_sprite_anchor_addr = 0;
    bool ws_hud_sprt_squash = false;
    bool ws_auto_ui_squash = false;
    uint8_t ws_auto_ui_anchor = 0;  // 0 edges, 1 in_place
    uint8_t ws_auto_ui_size = 0;    // 0 original, 1 proportional

    std::vector<uint32_t> data_shard_funcs;
    std::vector<uint32_t> mod_function_entry_funcs;
    std::vector<uint32_t> mod_instruction_sites;
    std::vector<uint32_t> hot_funcs;
    bool load_charge_batch = false;
    std::vector<uint32_t> load_charge_batch_funcs;

    uint32_t vsync_query_func = 0;
    uint32_t vsync_query_counter_addr = 0;
    uint32_t vsync_query_gpustat_ptr_addr = 0;
    uint32_t vsync_query_timer1_ptr_addr = 0;
    uint32_t vsync_query_timer1_cache_addr = 0;
    std::vector<uint32_t> vsync_query_event_horizon_sites;
    std::vector<uint32_t> vsync_query_event_horizon_extra_sites;
    bool vsync_query_event_horizon_any = false;

    bool ws_full_2d = false;
    bool ws_gte_game_mode = false;
    bool ws_precise_nclip = false;
    uint32_t ws_gameplay_state_addr = 0;
    std::vector<uint32_t> ws_gameplay_state_values;
    bool ws_native_wide = true;
    bool ws_nw_hud_corners = false;
    uint32_t ws_nw_left_hud_packet_lo = 0;
    uint32_t ws_nw_left_hud_packet_hi = 0;
    bool ws_nw_backdrop = false;
    bool ws_clear_reveal = false;
    bool ws_nw_flat_backdrop = false;
    bool ws_nw_phase_backdrop = false;
    bool ws_nw_textured_edges = false;
    int32_t ws_nw_textured_edge_scale = 0;
    bool ws_nw_full_mirror = false;

    bool offer_vulkan = false;
};

// Reads and checks "game.toml"; throws std::runtime_error (or the TOML
// library's error for a missing key or a wrong type) with the complete message.
GameConfig load_game_config(const std::filesystem::path& path);

// The same, for callers that must not see an exception: false with the message.
bool try_load_game_config(const std::filesystem::path& path, GameConfig& out, std::string& error) noexcept;

}  // namespace LumivaneV4
