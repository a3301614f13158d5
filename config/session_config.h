#pragma once
// The one configuration of a session: every setting merged from its sources
// in the order game description < player settings < command line <
// environment (config/session_settings.h declares them). The start-up builds
// it once and the session hands it to the subsystems; what changes during
// play changes through the owning subsystem's setters.
#include <cstdint>
#include <string>

#include "runtime/gpu/renderer_kind.h"

namespace LumivaneV4 {

struct SessionConfig {
    // Renderer and projection.
    RendererKind renderer;
    bool renderer_chosen;  // "settings.toml" named a renderer (the launcher hand-off reads it)
    double fov_scale;

    // Resolution and supersampling.
    int32_t scale;                 // renderer scale factor
    int32_t internal_resolution;   // resolution code, 0 = none
    int32_t internal_resolution_env;
    bool dynamic_resolution;
    int32_t dynamic_resolution_env;  // -1 none
    int32_t dynres_min;
    int32_t dynres_min_env;          // 0 none
    int32_t reference_lines;
    int32_t match_max_lines;
    int32_t ss_disable_at_lines;
    int32_t supersample_milli;
    int32_t window_width;

    // Look.
    bool antialiasing;
    int32_t aa_mode;  // 0 off, 1 FXAA, 2 FXAA high quality
    float bloom;
    std::string post_shader;
    int32_t texture_filter;
    int32_t fmv_filter;
    int32_t screen_kind;  // 0 none, 1 crt, 2 composite, 3 trinitron
    bool scanlines;
    double scanline_strength;
    int32_t aspect_num, aspect_den;
    int32_t depth24_trailing_margin;
    bool depth24_trailing_margin_set;

    // Geometry correction and texturing.
    bool geometry_correction;
    bool geometry_correction_chosen;  // set by the player, not the game
    bool perspective_texturing;
    bool perspective_texturing_chosen;
    bool pgxp_cpu_mode;
    float pgxp_tolerance;
    bool pgxp_tolerance_set;  // the game or the player gave it
    bool pgxp_position_fallback;
    bool pgxp_position_fallback_set;
    bool pgxp_preserve_projection;
    bool pgxp_mod_only;
    bool pgxp_depth_buffer;
    bool pgxp_color_correction;
    int32_t pgxp_seam;
    float pgxp_depth_threshold;
    bool fmv_chroma_smoothing;
    bool fmv_crop_to_picture;
    int32_t texture_lod;
    int32_t anisotropic_filtering;
    bool accurate_blending;
    int32_t dithering;
    int32_t texture_window_batching;  // -1 left to the renderer
    int32_t gpu_draw_timing;          // -1 left to the GPU

    // Presentation and pacing.
    int32_t vsync;  // -1 adaptive, 0 immediate, 1 on, 2 variable refresh
    bool low_latency_input;
    bool render_thread;

    // Replacement textures: the pack folder ("" none) and its two switches.
    std::string texture_pack;
    bool texture_replace;
    bool texture_dump;
    int32_t render_thread_frames;
    bool present_thread;
    int32_t present_thread_slots;
    bool frame_generation;
    int32_t frame_generation_method;  // 0 redraw, 1 reprojection
    bool frame_interpolation;
    int32_t frame_interpolation_fps;
    bool smooth_60fps;
    int32_t fullscreen;  // 0 windowed, 1 borderless, 2 exclusive
    double fast_forward_speed;
    bool fast_forward_toggle;

    // Pad hotkeys (codes as "settings.toml" holds them; 0 none).
    bool select_shortcuts;
    int32_t direct_shortcut;  // -1 none; 0 rewind, 1 save-state menu, 2 fast forward, 3 toggle
    int32_t direct_button;
    int32_t hotkey_rewind, hotkey_save_state_menu, hotkey_fast_forward, hotkey_fast_forward_toggle;

    // Boot and audio.
    bool fast_boot;
    bool bios_hle;
    bool keep_intro;
    int32_t audio_buffer_ms;

    // Controllers.
    bool multitap;
    bool multitap_analog;
    std::string language;
    std::string p1_device;
    int32_t p1_mode;  // 1 analog, 2 digital, 3 negCon
    int32_t p1_deadzone;
    int32_t global_deadzone;  // -1 unset
    int32_t anti_deadzone;
    bool lock_mode;           // the game locks the pad mode
    int32_t locked_p1_mode;   // the game's own pad mode, which a lock keeps
    bool analog_allowed;
    bool jogcon_force_feedback;
    bool jogcon_force_feedback_invert;
    double mouse_sensitivity;
    bool mouse_sensitivity_chosen;
    bool mouse_capture;
    bool mouse_capture_chosen;

    // Settings that mods own now; forced off at the end of the merge.
    bool auto_skip_fmv;
    bool turbo_loads;
};

}  // namespace LumivaneV4
