/*
 * Defines the record that carries a game's description from its TOML file to the code that uses
 * it. One of the two loaders fills a GameConfig, by exception or by a false result with a message,
 * and the hash function then takes the loaded record to derive a cache tag. The record is plain
 * data that owns its strings, paths and lists, so a copy is independent of the source. It checks
 * nothing itself: code that builds or edits one by hand gets no validation.
 */
#pragma once
// The game description "game.toml" as one record.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "config/runtime_config.h"
#include "config/widescreen_sites.h"

namespace LumivaneV4 {

// Three neighbouring fields share the type uint32_t, so brace initialisation depends on their
// order: id, address, expected, replacement, note. Swapping two of the numbers in the struct would
// still compile and would silently change what such an initialiser means.
struct RecompilerPatch {
    std::string id;
    uint32_t address = 0;
    uint32_t expected = 0;
    uint32_t replacement = 0;
    std::string note;
};

// Scalars carry an initialiser so that a default-constructed record has defined values; a new
// scalar without one would be indeterminate. A new field that alters generated code also belongs
// among the inputs of overlay_codegen_config_hash, otherwise differing configurations would share
// one cache folder tag.
struct GameConfig {
    std::string config_path;
    std::filesystem::path project_root;
    std::string name, id, region;
    uint32_t players = 1;
    std::filesystem::path exe_path;
    // An initialiser covers just its own declarator, so each name in such a combined line needs
    // its own "= 0".
    uint32_t load_address = 0, entry_pc = 0, text_size = 0, stack_base = 0;
    std::vector<std::filesystem::path> disc_paths;
    std::vector<std::string> disc_serials;
    std::vector<int32_t> program_discs;

    // The flag is separate because 0 is itself a possible CRC, so disc_crc alone cannot show that
    // no checksum was given.
    bool has_disc_crc = false;
    uint32_t disc_crc = 0;
    std::string disc_sha1;
    std::vector<std::string> required_disc_sha256;
    std::vector<std::string> required_disc_fps;

    bool netplay_require_cue = false;
    int32_t netplay_required_tracks = 0;
    // Same pattern as has_disc_crc: read the address below only when this is true.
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
    // Kept as text rather than an enumeration, so the compiler will not catch a misspelt mode in
    // code that compares it.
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
    // Independent of the list below: the record can hold true with an empty list, or false with a
    // filled one.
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
    // Starts true, as do strict and ws_offer, while the other flags declared directly in this
    // record start false; a loader has to store false explicitly to turn it off.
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

    // [widescreen.cull] site lists and scalars.
    std::vector<uint32_t> ws_cull_bias_sites, ws_cull_bias_lower_sites, ws_cull_range_sites, ws_cull_a1_sites,
        ws_cull_screen_x_sites, ws_cull_slti_sites, ws_cull_slti_lower_sites, ws_cull_bltz_sites,
        ws_cull_negsub_sites, ws_cull_vxrange_sites, ws_cull_depth_sites, ws_cull_plane_nx_sites,
        ws_cull_xclip_load_sites, ws_cull_nclip_keep_sites, ws_cull_nclip_exact_sites, ws_cull_branch_keep_sites;
    int32_t ws_cull_guard_pixels = 0;
    int32_t ws_cull_activation_guard_pixels = 0;
    // This list and the next start non-empty. Assigning a new list replaces the defaults, whereas
    // appending 400 would leave 320, 321 and 400.
    std::vector<uint32_t> ws_cull_screen_w_imms{320, 321};
    std::vector<uint32_t> ws_cull_screen_h_imms{224, 241};
    std::vector<WidescreenCullKeepSite> ws_cull_keep_sites;
    std::vector<WidescreenSxyCullSite> ws_sxy_cull_sites;
    std::vector<WidescreenCullScaleSite> ws_cull_scale_sites;
    std::vector<WidescreenAngleSite> ws_angle_sites;
    std::vector<WidescreenAspectConeSite> ws_aspect_cone_sites;
    uint32_t ws_aspect_cone_forward_addr = 0;
    std::array<uint32_t, 3> ws_aspect_cone_forward_offsets{0, 2, 4};
    uint32_t ws_aspect_cone_object_type_offset = 0;
    uint32_t ws_aspect_cone_object_reg = 0, ws_aspect_cone_x_reg = 0, ws_aspect_cone_z_reg = 0,
             ws_aspect_cone_y_reg = 0;
    uint32_t ws_aspect_cone_hysteresis_pixels = 0;
    uint32_t ws_aspect_cone_queue_reserve = 0;
    // The empty braces matter in these three arrays: a std::array of integers without an
    // initialiser would hold indeterminate values in a default-constructed record.
    std::array<uint32_t, 3> ws_aspect_cone_queue_count_addrs{};
    std::array<uint32_t, 3> ws_aspect_cone_queue_capacities{};
    std::array<uint32_t, 3> ws_aspect_cone_queue_type_masks{};
    std::vector<uint32_t> ws_backdrop_x_sites;
    std::vector<uint32_t> ws_backdrop_unsquash_funcs;
    std::vector<uint32_t> ws_dome_call_sites;
    bool ws_cull_auto_screen_x = false;
    bool ws_cull_auto_backdrop = false;

    std::vector<WidescreenSignedBoundSite> ws_signed_x_bound_sites;
    bool ws_offer = true;
    bool offer_vulkan = false;
    bool ws_adaptive_view = false;
    bool ws_offer_ultrawide = false;

    uint32_t ws_bg2d_count_site = 0, ws_bg2d_startcol_site = 0, ws_bg2d_startx_site = 0,
             ws_bg2d_stream_left_site = 0, ws_bg2d_stream_right_site = 0, ws_bg2d_bufbase_site = 0,
             ws_bg2d_cap_site = 0;
    // From here the addresses and sizes have non-zero defaults, unlike the sites above, which
    // start at 0. Comparing one of them with 0 therefore does not tell whether the description
    // supplied it. The exception in this run is ws_bg2d_init_func, which starts at 0.
    uint32_t ws_bg2d_layer_base = 0x800971F8;
    uint32_t ws_bg2d_ring_base = 0x800A21B8;
    uint32_t ws_bg2d_map_size_addr = 0x800CD338;
    uint32_t ws_bg2d_layer_stride_addr = 0x8008EC10;
    uint32_t ws_bg2d_ring_cols = 64;
    uint32_t ws_bg2d_layer_count = 3;
    uint32_t ws_bg2d_layer_struct_stride = 84;
    uint32_t ws_bg2d_init_func = 0;
    uint32_t ws_bg2d_packet_cap = 1000;
    std::vector<uint32_t> ws_cull_bgez_sites;
    std::vector<uint32_t> ws_cull_clip_edge_x_load_sites;
    int32_t ws_cull_clip_edge_width = 0;
    std::vector<WidescreenMaskedRejectSite> ws_masked_reject_sites;
    std::vector<WidescreenPackedXSite> ws_packed_x_sites;
    std::vector<DrawDistanceClampSite> draw_distance_clamp_sites;
    std::vector<ModImmediateSite> mod_immediate_sites;
};

// Reads and checks "game.toml"; throws std::runtime_error (or the TOML
// library's error for a missing key or a wrong type) with the complete message.
GameConfig load_game_config(const std::filesystem::path& path);

// The same, for callers that must not see an exception: false with the message.
bool try_load_game_config(const std::filesystem::path& path, GameConfig& out, std::string& error) noexcept;

// 32-bit FNV-1a over the inputs of code generation; the tag of the native
// overlay cache folder.
uint32_t overlay_codegen_config_hash(const GameConfig& config);

}  // namespace LumivaneV4
