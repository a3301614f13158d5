#pragma once
// Dynamic resolution for the session: set-up of both controllers, the level
// handed to the OpenGL renderer, forcing, the status report, the decision log
// and the once-per-VBlank feed that measures each frame.
#include <cstdint>
#include <cstdio>

#include "present/dynres_controller.h"

struct DynresState {
    uint8_t on;
    DynresController main;
    // Feed bookkeeping of the main mode.
    uint64_t wait_ticks;  // pacer waits since the last sample
    uint64_t step_ticks;  // renderer steps since the last sample
    uint8_t game_started;
    double pending_hold_s;
    const char* hold_reason;
    int32_t step_from, step_to;
    double step_ms, step_interval_ms;
    uint8_t step_logged;
    FILE* trace;
    double trace_t0;
    uint64_t prev_now;
    uint64_t prev_ledger[6];
    int32_t win_px_w, win_px_h;
    uint64_t last_windows;
    // Render-thread mode.
    uint8_t rt_mode;
    DynrtController rt;
    double rt_cpu_ms, rt_gpu_ms;
    // Render-thread feed baselines: its cost counters, the producer's waits,
    // generated-frame cost, and the decision-log window sums.
    uint64_t rt_prev_costs[6];
    uint64_t rt_prev_wait_ns, rt_prev_fg_ns;
    double rt_fixed_acc_s;
    double rt_log_cpu_ms, rt_log_gpu_ms;
    uint64_t rt_log_frames, rt_log_gpu_frames, rt_last_windows;
    uint8_t rt_log_header;
};
extern DynresState g_dynres;

void dynres_setup(void);
void dynres_apply_level(int level);
// Once per VBlank while on and OpenGL presents.
void dynres_frame_feed(void);
// The floor scale of a resolution code against reference lines and a display height.
int dynres_floor_scale(int code, int ref_lines, int display_px_h);

extern "C" {
int psx_dynres_force(int level);
void psx_dynres_summary(int* on, int* level, int* floor, int* ceiling);
void psx_dynres_status_json(char* buf, int size);
}
