/*
 * Gathers the tunable values of a run into one plain struct with built-in defaults and declares
 * the functions that read it from TOML. parse_runtime_block returns the struct by value. The text
 * parsers turn words from the document into the small integer codes stored in it. Several values
 * carry a has_ flag, because the default alone cannot show whether a source gave that value. A
 * later merge can use the flag to tell an explicit setting from an untouched default.
 */
#pragma once
// Player-tunable runtime tables shared by the game description and the player
// settings.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <toml.hpp>

#include "runtime/gpu/renderer_kind.h"

namespace LumivaneV4 {

// A default-constructed object is fully defined: scalars have initializers, and strings and
// vectors without one start empty. A new scalar needs its own initializer, or a plain local
// RuntimeConfig would hold an indeterminate value there.
struct RuntimeConfig {
    struct LanguageOption {
        std::string code;
        std::string label;
    };
    struct WarmCdRoute {
        int32_t arm_lba = 0;
        std::vector<int32_t> lbas;
        // Unlike the outer field of the same name, this has no has_ flag, so an explicit 32 and an
        // omitted value look alike.
        int32_t instant_max_per_frame = 32;
    };
    struct GuestCycleScaleGatePred {
        uint32_t addr = 0;
        uint32_t size = 4;
        // The defaults cover a whole 32-bit word: size 4 and a mask keeping all 32 bits. A mask of
        // 0x000000FF would keep only the low eight.
        uint32_t mask = 0xFFFFFFFF;
        uint32_t value = 0;
    };

    // Zero fits in debug_port's type, so the number alone cannot mean absent.
    bool has_debug_port = false;
    uint16_t debug_port = 0;
    std::string language = "en";
    // Starts empty although language starts as "en", so a lookup of the current code must cope
    // with finding no entry.
    std::vector<LanguageOption> languages;
    bool has_window_title = false;
    std::string window_title;
    bool has_controller = false;
    std::string controller;
    bool has_memcard_dir = false;
    std::string memcard_dir;
    bool has_disc_speed = false;
    std::string disc_speed;
    bool has_instant_max_per_frame = false;
    int32_t instant_max_per_frame = 0;
    std::vector<WarmCdRoute> warm_cd_routes;
    bool fast_boot = false;
    bool openbios = true;
    bool bios_hle = true;
    bool bios_hle_keep_intro = false;
    bool hide_hidden_mod_features = false;
    bool hle_scheduler = true;
    bool overlay_cache = false;
    bool overlay_capture_history = false;
    std::string overlay_capture_persist_dir;
    bool turbo_loads = false;
    bool has_turbo_loads = false;
    bool offer_turbo_loads = false;
    bool has_offer_turbo_loads = false;
    bool turbo_audio_sink = false;
    bool idle_skip = false;
    bool idle_skip_store_counters = false;
    std::vector<uint32_t> idle_skip_store_counter_sites;
    // Separates a missing command from one given as an empty string.
    bool has_overlay_autocompile_cmd = false;
    std::string overlay_autocompile_cmd;
    bool has_overlay_autocompile_cmd_tcc = false;
    std::string overlay_autocompile_cmd_tcc;
    std::string overlay_backend;
    bool has_overlay_region_floor = false;
    uint32_t overlay_region_floor = 0;
    std::vector<uint32_t> overlay_native_block;
    bool velotta_timing_present = false;
    std::string velotta_timing_mode = "stock";
    int32_t velotta_timing_extra_early = 0;
    int32_t velotta_timing_extra_late = 0;
    int32_t supersampling = 1;
    int32_t depth24_trailing_margin = 8;
    bool has_depth24_trailing_margin = false;
    bool fmv_crop_to_picture = false;
    int32_t internal_resolution = 0;
    bool dynamic_resolution = false;
    int32_t dynamic_resolution_min = 720;
    int32_t resolution_reference_lines = 240;
    int32_t match_display_max_lines = 0;
    int32_t supersample_disable_at_lines = 0;
    int32_t window_width = 0;
    bool antialiasing = true;
    int32_t antialiasing_mode = 0;
    float bloom = 0.0f;
    std::string post_shader;
    int32_t supersample = 1000;
    int32_t texture_filtering = 0;
    // Codes follow video_fmv_filter_parse, so 0 is "nearest" and "sharp" gives 2.
    int32_t fmv_filter = 0;
    RendererKind renderer = RendererKind::OpenGL;
    bool geometry_correction = false;
    bool perspective_texturing = false;
    bool pgxp_cpu_mode = false;
    double pgxp_tolerance = 0.5;
    bool has_pgxp_tolerance = false;
    bool pgxp_position_fallback = true;
    bool has_pgxp_position_fallback = false;
    bool pgxp_preserve_projection = false;
    bool pgxp_depth_buffer = false;
    bool fmv_chroma_smoothing = false;
    int32_t texture_lod = 0;
    int32_t anisotropic_filtering = 1;
    bool accurate_blending = true;
    int32_t dithering = 1;
    bool pgxp_color_correction = false;
    int32_t pgxp_seam = 0;
    // SessionConfig keeps this and pgxp_tolerance as float. The defaults 4096.0 and 0.5 convert
    // exactly, but a value such as 0.1 is rounded.
    double pgxp_depth_threshold = 4096.0;
    bool pgxp_mod_only = false;
    bool offer_vulkan = false;
    bool offer_render_pipeline = true;
    bool quick_controls = false;
    // SessionConfig uses -1 for "left to the renderer". This bool has no third state, so false
    // cannot tell unset from off.
    bool texture_window_batching = false;
    bool render_thread = false;
    bool frame_generation = false;
    int32_t frame_generation_method = 0;
    int32_t guest_cycle_scale = 1;
    bool guest_cycle_scale_gated = false;
    bool guest_cycle_scale_batch = false;
    std::vector<GuestCycleScaleGatePred> guest_cycle_scale_gate;
    bool present_thread = false;
    bool low_latency_input = true;
    // An integer because SessionConfig lists four modes, from -1 to 2; testing it as a bool would
    // merge adaptive with on.
    int32_t vsync = 1;
    bool frame_interpolation = false;
    int32_t frame_interpolation_fps = 0;
    bool offer_frame_interpolation = true;
    int32_t crt_filter = 0;
    bool scanlines = false;
    double scanline_strength = 0.5;
    bool auto_skip_fmv = false;
    bool offer_skip_fmv = true;
    int32_t fmv_skip_total_table = 0;
    int32_t fmv_skip_movie_id = 0;
    int32_t fmv_skip_end_total = 0;
    bool fmv_skip_no_xa = false;
    int32_t fmv_skip_no_xa_hold = 4;
    // The default 4:3 is also the narrowest ratio parse_aspect_ratio accepts. "16:9" stores 16 and
    // 9; "5:4" (1.25) is refused and leaves both fields alone, as is "100:75", whose first term
    // exceeds 99.
    int32_t aspect_ratio_w = 4;
    int32_t aspect_ratio_h = 3;
    int32_t buffer_ms = 180;
    bool spu_hq = false;
    // One flag serves both ports, so it cannot tell which mode was given; the device names have a
    // flag each.
    bool has_pad_modes = false;
    int32_t p1_mode = 1;
    int32_t p2_mode = 1;
    bool has_p1_device = false;
    bool has_p2_device = false;
    std::string p1_device;
    std::string p2_device;
    bool lock_mode = false;
    bool lock_device = false;
    // Zero is a usable deadzone, so check this before copying the value. SessionConfig marks an
    // unset global deadzone with -1 instead.
    bool has_deadzone = false;
    int32_t deadzone = 0;
    bool has_multitap_port = false;
    int32_t multitap_port = 1;
    std::string direct_shortcut;
    std::string direct_shortcut_button;
    bool select_shortcuts = true;
    bool experimental_jogcon_force_feedback = false;
    bool experimental_jogcon_force_feedback_invert = false;
    bool has_multitap_analog = false;
    bool multitap_analog = true;
    bool has_multitap = false;
    bool multitap = true;
    bool legacy_pad_config = false;
    bool has_anti_deadzone = false;
    int32_t anti_deadzone = 0;
};

// Pad modes.
constexpr int32_t kPadModeAnalog = 1;
// These codes match SessionConfig::p1_mode, which also uses 3 for negCon, so 3 is taken for any
// mode added here.
constexpr int32_t kPadModeDigital = 2;

// Reads the runtime tables from the document's root table; throws
// std::runtime_error with the rejected key's message.
RuntimeConfig parse_runtime_block(const toml::value& root, const std::filesystem::path& project_root);

// "W:H" between 4:3 and 32:9 with terms 1..99; false leaves the outputs untouched.
bool parse_aspect_ratio(const std::string& text, int32_t& w, int32_t& h);

// "nearest", "bilinear", "sharp", "bicubic" to 0..3.
bool video_fmv_filter_parse(const std::string& text, int32_t& code);

// A TOML float, or an integer converted.
double toml_number(const toml::value& table, const char* key);

// "analog" 1, "digital" 2 (any letter case), "hybrid" refused, else the fallback.
int32_t pad_mode_from_string(const std::string& text, int32_t fallback);

// The resolution grammar of the video keys: a preset key (letter case ignored)
// or a number of lines 2..8640. False when the text is neither.
bool parse_resolution_text(const std::string& text, int32_t& code);

}  // namespace LumivaneV4
