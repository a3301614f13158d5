/*
 * Defines the settings, state and inputs of two controllers that share one calling pattern: a
 * defaults function fills the parameters, init takes them with a floor, a ceiling and a starting
 * level, and samples then follow one by one. The state sits in a plain struct that the caller
 * provides and passes to each call. The current time comes in as an argument, so samples, holds
 * and blocked-time queries for one controller must all use the same counter.
 */
#pragma once
// Dynamic-resolution controllers: choose the OpenGL internal scale level
// (1..32) from measured frame costs. The main controller measures the
// emulation thread's busy time; the render-thread controller measures the
// render thread's cost and the producer's backpressure. Both learn how much
// of the cost scales with the rendered area, verify every step and block
// levels that keep failing. Times are seconds on the host's counter.
#include <cstdint>

// Tables indexed by level have one entry more than this, so levels 1 to 32 serve directly as
// indices and entry 0 belongs to no level.
constexpr int kDynresMaxLevel = 32;

struct DynresParams {
    double window_s, late_factor, gap_factor, gap_hold_s, busy_load;
    int32_t busy_late_frames;
    double sustained_load, down_target_load, down_min_gap_s;
    int32_t down_late_frames;
    double down_effect_min, undo_delay_s, down_block_base_s, down_block_max_s, down_block_reset_s;
    double up_headroom_load, up_headroom_s, up_after_up_s, up_after_down_s, relapse_window_s;
    double up_block_base_s, up_block_max_s, up_block_forgive_s, area_share_initial, area_share_rate;
    double step_cost_initial_s;
};

struct DynresController {
    // Held by value, so later edits to the caller's own parameter struct do not reach a running
    // controller.
    DynresParams params;
    int32_t floor, ceiling, level, forced;
    double area_share;
    double window_period_s, window_work_s, window_interval_s;
    int32_t window_frames, window_late;
    double load, vblank_hz;
    int32_t late, measured;
    double prev_load;
    double hold_until;
    double headroom_s;
    int32_t up_armed;
    double last_step_time, last_down_time;
    int32_t last_step_up;
    double last_up_time[kDynresMaxLevel + 1];
    // Upward blocks are kept for each level separately, while the downward block further on is one
    // value for the whole controller.
    double up_blocked_until[kDynresMaxLevel + 1];
    double up_block_s[kDynresMaxLevel + 1];
    double down_blocked_until, down_block_s, last_down_block_time;
    // There is room for one step under verification, not a queue: a second step would overwrite
    // the levels and loads noted for the first.
    int32_t pending, from, to, windows_since, was_down;
    double load_before, predicted;
    int32_t undo_level;
    double undo_at;
    double step_cost_s;
    uint64_t downs, ups, undos, relapses, windows, held_windows;
    // The text is pointed at, not stored here, so it has to outlive its use through this field, as
    // a string literal does.
    const char* last_reason;
    double reason_time;
};

struct DynresSample {
    double period_s, interval_s, work_s;
    int32_t skip;
};

void dynres_default_params(DynresParams* out);
void dynres_init(DynresController* c, const DynresParams* params, int floor, int ceiling, int start);
int dynres_sample(DynresController* c, const DynresSample* s, double now);
void dynres_hold(DynresController* c, double now, double seconds);
int dynres_force(DynresController* c, int level);
// The controller is const and both levels and the load are arguments, so a step can be estimated
// without taking it.
double dynres_predict(const DynresController* c, int from, int to, double load);
double dynres_up_blocked_s(const DynresController* c, int level, double now);
void dynres_note_step_cost(DynresController* c, double seconds);

// Shares many field names with DynresParams but is a separate type with its own defaults function,
// so tuning one controller leaves the other as it is.
struct DynrtParams {
    double window_s, budget_margin;
    int32_t over_windows;
    double hard_load, bp_over, bp_idle, guest_late_factor, guest_cost_factor, up_headroom_load, up_headroom_s;
    double up_min_gap_s, down_effect_min, down_block_base_s, down_block_max_s, down_block_reset_s;
    double strike_expiry_s, relapse_window_s, up_block_base_s, up_block_max_s, up_block_forgive_s;
    double area_share_initial, area_share_rate, gap_factor, gap_hold_s, thin_fraction, descent_window_s;
    double descent_target_load;
};

struct DynrtController {
    DynrtParams params;
    int32_t floor, ceiling, level, forced;
    double area_share;
    double window_period_s, window_interval_s, window_cost_s, window_backpressure_s, window_fixed_s;
    int32_t window_frames, window_gpu_frames;
    double load, bp_share, guest_hz, area_load;
    int32_t measured, guest_bound, over, over_count;
    double hold_until, headroom_s;
    double last_step_time, last_down_time;
    double last_up_time[kDynresMaxLevel + 1];
    double up_blocked_until[kDynresMaxLevel + 1];
    double up_block_s[kDynresMaxLevel + 1];
    double down_blocked_until, down_block_s, last_down_block_time;
    int32_t pending, from, to, windows_since, was_down;
    double load_before, predicted, bp_before;
    int32_t strike, strike_level;
    double strike_time;
    // The descent state exists only in this controller; DynresController has no counterpart.
    int32_t descent_armed, descent_used;
    double descent_deadline;
    uint64_t downs, ups, undos, relapses, windows, held_windows, guest_bound_windows, thin_windows, fast_downs;
    const char* last_reason;
    double reason_time;
};

// The last field follows skip, so a braced initialiser that stops at skip leaves fixed_cost_s at
// zero.
struct DynrtSample {
    double period_s, interval_s;
    int32_t gpu_frames;
    double cost_s, backpressure_s;
    int32_t skip;
    double fixed_cost_s;
};

void dynrt_default_params(DynrtParams* out);
void dynrt_init(DynrtController* c, const DynrtParams* params, int floor, int ceiling, int start);
int dynrt_sample(DynrtController* c, const DynrtSample* s, double now);
void dynrt_hold(DynrtController* c, double now, double seconds);
int dynrt_force(DynrtController* c, int level);
void dynrt_arm_descent(DynrtController* c);
int dynrt_descent_target(const DynrtController* c, int level, double load);
double dynrt_predict(const DynrtController* c, int from, int to, double load);
double dynrt_up_blocked_s(const DynrtController* c, int level, double now);
