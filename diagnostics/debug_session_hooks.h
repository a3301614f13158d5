#pragma once
// What the disc, loading, menu and save-state debug commands need from the
// host layers above diagnostics; the host installs them at session start. A
// command whose hook is missing answers as if the feature were absent.
#include <cstdint>

struct DebugTrayEvent {
    uint64_t seq, cycle;
    uint32_t origin, requested, from, to, result, rewind_dropped;
};
constexpr int kDebugTrayEvents = 32;

// The movie-skip setup as the session runs it.
struct DebugFmvConfig {
    int auto_skip;
    uint32_t total_table, movie_id;
    int32_t no_xa_hold;
    const char* config_path;  // the game description in use, null when none
};

struct DebugSessionHooks {
    // Disc tray: disc >= 1 mounts that roster disc, 0 re-inserts; returns the result code (0 ok).
    int (*disc_tray_cycle)(int disc, int origin);
    int (*disc_count)(void);
    int (*mounted_disc)(void);
    const char* (*disc_path)(int disc);  // 1-based
    // The newest events, oldest first, at most max; the count copied. *total: events ever logged.
    int (*disc_tray_events)(DebugTrayEvent* out, int max, uint64_t* total);
    const char* (*tray_origin_name)(uint32_t origin);
    const char* (*tray_result_name)(uint32_t result);

    // Fast loading: set is 0/1 to switch, -1 to keep; returns the switch.
    int (*turbo_loads)(int set);
    uint64_t (*turbo_frames)(void);
    int (*turbo_audio_sink)(int set, int* active);

    // The runtime (disc change) menu.
    int (*menu_open)(void);
    void (*menu_close)(void);
    int (*menu_is_open)(void);
    int (*menu_input)(int code, int repeat);
    int (*menu_select_disc)(int n);
    int (*menu_selected_disc)(void);
    int (*menu_insert)(void);

    // The in-game save-state menu.
    void (*savestate_menu_state)(int* open, int* selected, int* unavailable);
    int (*savestate_menu_image)(uint32_t** pixels, int* width, int* height);

    void (*fmv_config)(DebugFmvConfig* out);
};
extern DebugSessionHooks g_debug_session_hooks;

// Set by the "quit" command; the host's quit check ends the run with the
// origin "tcp_quit" after the reply has gone out.
extern "C" int debug_server_quit_requested(void);
