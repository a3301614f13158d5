#pragma once
// What the host-control, timing and video debug commands need from the
// presentation layer above diagnostics; the host installs them at session
// start. A command whose hook is missing answers as if the feature were off.
#include <cstddef>
#include <cstdint>

struct DebugPresentHooks {
    int (*cadence_json)(int window_ms, int reset, char* buf, int size);
    int (*pause_push)(const char* reason);
    void (*pause_pop)(void);
    int (*pause_depth)(void);
    int (*window_size)(int w, int h);
    int (*display_aspect)(int num, int den, int adaptive);
    int (*get_scanlines)(float* strength);
    int (*set_scanlines)(int on, float strength);
    int (*toggle_key)(int key, char* state, int size);
    int (*display_timing_json)(char* buf, int size);
    void (*dynres_summary)(int* on, int* level, int* floor, int* ceiling);
    void (*dynres_status_json)(char* buf, int size);
    int (*dynres_force)(int level);
    // Applies the internal resolution and/or supersample (-1000000: keep);
    // returns the restart bits and the two values as requested.
    int (*video_set)(int internal_resolution, int supersample, int* wanted_resolution, int* wanted_supersample);
    void (*video_applied)(int* ir, int* ss, int* live_capable, int* restart_pending);
    void (*video_resolution_info)(uint32_t* requested, uint32_t* ref_lines, uint32_t* requested_scale,
                                  uint32_t* hidpi, uint32_t* win_w, uint32_t* win_h, uint32_t* px_w, uint32_t* px_h);
    void (*set_native_wide)(int on);
    int (*controller_source_present)(int player);
    // The player's config folder (holding settings.toml); post-effect chains may load from it.
    const char* config_dir;
};
extern DebugPresentHooks g_debug_present_hooks;
