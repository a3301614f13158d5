#pragma once
// The player-visible video settings as one record for the in-game menu and
// the debug server, the internal-resolution rules that turn a requested
// resolution into the renderer's integer scale, and the settings that can
// change while the game runs (full screen, resolution, supersampling, frame
// generation) with the bits that tell which other changes need a restart.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>

#include "config/ir_presets.h"
#include "config/session_config.h"
#include "present/video_state.h"

struct PsxHostVideoSettings {
    int32_t fullscreen;   // 0 windowed, 1 borderless desktop, 2 exclusive
    int32_t frame_generation;
    int32_t renderer;     // 0 software, 1 OpenGL, 2 Vulkan
    int32_t internal_resolution;  // code; -2 whenever dynamic resolution is on
    int32_t scale;        // the boot-time scale once the boot settings are recorded
    int32_t render_thread;
    int32_t present_thread;
    int32_t supersample;  // thousandths, 1000..4000
};

// Restart bits of psx_video_apply_live.
namespace video_restart {
constexpr int RENDERER = 1;
constexpr int SCALE = 2;     // the scale, or a resolution the renderer could not take live
constexpr int THREADS = 4;
constexpr int NETPLAY_REFUSED = 8;
}  // namespace video_restart

// Live-change bits of psx_host_video_live_changes.
namespace video_live {
constexpr int FULLSCREEN = 1 << 0;
constexpr int FRAME_GENERATION = 1 << 6;
constexpr int RESOLUTION = 1 << 7;
}  // namespace video_live

// The session's video state. The session fills it at start; the live changes
// and the dynamic resolution set-up change it on the emulation thread.
struct VideoSettingsState {
    int32_t internal_res = 0;
    int32_t dynres = 0;
    int32_t internal_res_env = 0;
    int32_t dynres_env = -1;
    int32_t dynres_min = 720;
    int32_t dynres_min_env = 0;
    int32_t scale = 1;
    int32_t requested_scale = 1;
    int32_t ss_milli = 1000;
    int32_t ss_disable_at_lines = 0;
    int32_t match_max_lines = 0;
    int32_t ref_lines = 240;
    bool scale_applies = true;
    int32_t title_scale = 1, title_ss_milli = 1000;
    int32_t title_code = 0, title_dynamic = 0;
    int32_t renderer = 1;
    int32_t render_thread = 0, present_thread = 0, frame_generation = 0;
    bool hidpi_window = false;
    PsxHostVideoSettings boot{};
    bool boot_valid = false;
    std::filesystem::path overlay_settings_path;
};
extern VideoSettingsState g_video;

extern std::mutex g_video_res_applied_mutex;
extern int32_t g_video_res_applied_ir, g_video_res_applied_ss;
extern std::atomic<bool> g_video_res_live_capable, g_video_res_live_failed;


int match_display_px_h(platform::Window* window);
int display_supersample(platform::Window* window);
// Pixel height of a display (0 when there is none), with its pixel density.
int display_pixel_height(int display);

int psx_resolve_internal_scale_ss_cap(int code, int ref_lines, int display_px_h, int max_scale, int ss_milli,
                                      int match_max_lines);
// The requested code: the environment's, a mod's, else the session's.
int video_requested_code(void);
void apply_internal_resolution(int display_px_h);

// Start-up: the state from the session's configuration, then the internal resolution.
void video_settings_configure(const LumivaneV4::SessionConfig& config, int32_t renderer);
void session_internal_resolution(void);

int host_resolution_apply_live(int32_t code);
int video_resolution_apply_live(int code, int dynamic, int ss_milli);

extern "C" {
void psx_video_current(PsxHostVideoSettings* out);
int psx_video_apply_live(const PsxHostVideoSettings* wanted);
void psx_video_resolution_applied(int* ir, int* ss, int* live_capable, int* live_failed);
int psx_host_video_live_changes(const PsxHostVideoSettings* a, const PsxHostVideoSettings* b);
int psx_host_video_restart_bits(const PsxHostVideoSettings* a, const PsxHostVideoSettings* b);
int psx_host_video_restart_bits_backend(const PsxHostVideoSettings* a, const PsxHostVideoSettings* b,
                                        int live_allowed);
void psx_video_resolution_info(uint32_t* requested, uint32_t* ref_lines, uint32_t* requested_scale, uint32_t* hidpi,
                               uint32_t* win_w, uint32_t* win_h, uint32_t* px_w, uint32_t* px_h);
struct PsxVideoConfigTelemetry {
    int32_t renderer_kind, requested_resolution, aspect_num, aspect_den, widescreen;
};
void psx_video_config_telemetry(PsxVideoConfigTelemetry* out);
}

// The next session starts from scratch (tests, rematches).
void video_settings_reset(void);
