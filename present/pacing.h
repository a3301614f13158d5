#pragma once
// How presented frames are timed against the host display: panel probe, driver
// vsync trust and ownership, the swap interval, the cadence line and the
// wall-clock pacer.
#include <cstdint>

#include "present/video_state.h"

extern "C" {

extern double g_guest_frame_period_ms;
extern double g_frame_period_ms;
extern double g_host_refresh_hz;
extern double g_host_refresh_max_hz;
extern int32_t g_host_refresh_display_idx;
extern uint64_t g_host_refresh_last_probe_ms;
extern int32_t g_present_vsync_disabled;
extern bool g_netplay_vsync_forced_off;

struct FramePacer {
    uint64_t next_deadline;  // performance-counter ticks; 0 before the first wait
};
extern FramePacer s_frame_pacer;

// 1000/59.94 ms, the NTSC field period.
constexpr double kNtscFramePeriodMs = 1000.0 / 59.94;

int host_driver_vsync_unreliable(void);
int present_effective_swap_interval(void);
int psx_present_vsync_owns_cadence(void);
void apply_present_cadence(void);
void log_present_cadence(void);
void refresh_host_display_cadence(int force_apply, int force_probe);
// Returns the ticks spent waiting; every wait also adds to the frame report's sum.
extern uint64_t g_frame_report_wait_ticks;
uint64_t frame_pacer_wait(FramePacer* pacer, double period_ms);
uint32_t frame_pacing_sleep_ms(uint64_t now, uint64_t deadline, uint64_t freq, uint64_t max_ticks);
double manual_fast_forward_multiplier(void);
int psx_display_timing_json(char* buf, int size);
// Tells the OpenGL renderer the frame blending asked for and the guest rate in
// force: once its context is up, and again when the video standard changes.
void present_gl_interpolation_apply(void);

void psx_audio_sync_set_enabled(int on);
int psx_audio_sync_enabled(void);
uint32_t psx_audio_sync_target(uint32_t ms);

// Forgets the cached environment answers so that they are read again (tests).
void host_pacing_forget_env(void);

}  // extern "C"
