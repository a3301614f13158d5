/*
 * Fills g_debug_present_hooks with the functions through which debug commands reach pausing, the
 * window, timing, dynamic resolution and video settings. Most entries are presentation functions
 * passed straight through; video_set is an adapter that changes part of the current video
 * settings.
 */
#include "host/debug_present_hooks.h"

#include <filesystem>
#include <string>

#include "diagnostics/debug_present_hooks.h"
#include "launcher/runtime_paths.h"
#include "present/dynres.h"
#include "present/host_interface.h"
#include "present/mod_hooks.h"
#include "present/pacing.h"
#include "present/video_settings.h"
#include "present/video_telemetry.h"
#include "present/window.h"

namespace {

// Marks an argument of video_set as "leave this setting alone"; 0 and small negative numbers are
// passed on as real values.
constexpr int kKeep = -1000000;

// Starts from the current settings so that fields not named here are handed back as they were. The
// two wanted values are reported before the apply call and show what was requested, whatever that
// call returns.
int video_set(int internal_resolution, int supersample, int* wanted_resolution, int* wanted_supersample)
{
    PsxHostVideoSettings wanted{};
    psx_video_current(&wanted);
    if (internal_resolution != kKeep) wanted.internal_resolution = internal_resolution;
    if (supersample != kKeep) wanted.supersample = supersample;
    *wanted_resolution = wanted.internal_resolution;
    *wanted_supersample = wanted.supersample;
    return psx_video_apply_live(&wanted);
}

}  // namespace

void debug_present_hooks_install(const char* argv0)
{
    // Static because the hook table keeps a pointer to its characters after this function returns.
    // A repeated install may move the text, and the table is then filled again with the new
    // pointer.
    static std::string config_dir;
    config_dir = std::filesystem::absolute(launcher::exe_dir_from_argv(argv0 ? argv0 : "")).lexically_normal().string();
    // The entries are matched to the fields by position, so their order must follow the
    // declaration of DebugPresentHooks.
    g_debug_present_hooks = DebugPresentHooks{psx_video_telemetry_cadence_json,
                                              psx_host_pause_push,
                                              psx_host_pause_pop,
                                              psx_host_pause_depth,
                                              psx_debug_window_size,
                                              psx_debug_display_aspect,
                                              psx_video_get_scanlines,
                                              psx_video_set_scanlines,
                                              psx_debug_toggle_key,
                                              psx_display_timing_json,
                                              psx_dynres_summary,
                                              psx_dynres_status_json,
                                              psx_dynres_force,
                                              video_set,
                                              psx_video_resolution_applied,
                                              psx_video_resolution_info,
                                              psx_ws_set_native_wide,
                                              mod_controller_source_present,
                                              config_dir.c_str()};
}
