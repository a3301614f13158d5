/*
 * Fills g_debug_session_hooks so that debug commands can work the disc tray, turbo loading, the
 * runtime menu and the save-state menu. Functions that already fit are entered directly. The local
 * adapters convert tray log entries, wrap global variables as get-and-set calls and gather the
 * movie-skip settings from two sources.
 */
#include "host/debug_session_hooks.h"

#include <algorithm>

#include "diagnostics/debug_session_hooks.h"
#include "host/host_globals.h"
#include "host/menu/runtime_menu.h"
#include "host/menu/savestate_menu_image.h"
#include "present/disc_tray.h"
#include "present/fast_loading.h"
#include "present/frame_loading.h"
#include "present/mod_hooks.h"

namespace {

// Copies the newest tray events, oldest of them first, and returns how many were asked for and
// available. total receives the count of all events ever logged, so a caller can tell how many it
// did not get.
int tray_events(DebugTrayEvent* out, int max, uint64_t* total)
{
    const DiscTrayLogEntry* log = nullptr;
    const uint64_t logged = psx_disc_tray_log(&log);
    if (total) *total = logged;
    // Limited by what was logged, what the ring still holds and what the caller has room for; a
    // negative max counts as 0.
    const int n = int(std::min<uint64_t>({logged, uint64_t(kDiscTrayLogSize), uint64_t(std::max(max, 0))}));
    for (int i = 0; i < n && log; ++i) {
        // The log is a ring indexed by event count. With 10 events logged and n = 3, the loop
        // reads events 7, 8 and 9, each modulo the ring size.
        const DiscTrayLogEntry& e = log[(logged - uint64_t(n - i)) % kDiscTrayLogSize];
        out[i] = DebugTrayEvent{e.sequence,       e.cycle,          uint32_t(e.origin), uint32_t(e.disc),
                                uint32_t(e.before), uint32_t(e.after), uint32_t(e.result),
                                uint32_t(e.rewind_dropped)};
    }
    return n;
}

int turbo_loads(int set)
{
    // Values other than 0 and 1 change nothing, which lets a caller pass, say, -1 to read the
    // current setting.
    if (set == 0 || set == 1) g_turbo_loads_enabled = set;
    return g_turbo_loads_enabled;
}

uint64_t turbo_frames() { return g_turbo_loads_frames; }

// Follows the same rule for set as turbo_loads. The enabled switch can be changed here, while the
// active state is just reported through the optional pointer.
int turbo_audio_sink(int set, int* active)
{
    if (set == 0 || set == 1) g_turbo_audio_sink_enabled = set;
    if (active) *active = g_turbo_audio_sink_active;
    return g_turbo_audio_sink_enabled;
}

// The skip switch comes from the mod host and the table details from the frame-loading
// configuration.
void fmv_config(DebugFmvConfig* out)
{
    const FmvSkipConfig& fmv = frame_loading_fmv_config();
    *out = DebugFmvConfig{g_mod_host.auto_skip_fmv ? 1 : 0, fmv.total_table, fmv.movie_id, fmv.no_xa_hold,
                          g_active_config_path};
}

}  // namespace

void debug_session_hooks_install()
{
    // Matched to the fields of DebugSessionHooks by position; a new hook must be inserted at the
    // same place in both.
    g_debug_session_hooks = DebugSessionHooks{psx_disc_tray_cycle,
                                              psx_disc_tray_disc_count,
                                              psx_disc_tray_mounted_disc,
                                              psx_disc_tray_disc_path,
                                              tray_events,
                                              psx_disc_tray_origin_name,
                                              psx_disc_tray_result_name,
                                              turbo_loads,
                                              turbo_frames,
                                              turbo_audio_sink,
                                              psx_runtime_menu_open,
                                              psx_runtime_menu_close,
                                              psx_runtime_menu_is_open,
                                              psx_runtime_menu_input,
                                              psx_runtime_menu_select_disc,
                                              psx_runtime_menu_selected_disc,
                                              psx_runtime_menu_insert,
                                              psx_savestate_menu_get_state,
                                              psx_savestate_menu_overlay_image,
                                              fmv_config};
}
