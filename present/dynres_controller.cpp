/*
 * Chooses a scale between a floor and a ceiling from timed samples, with one controller for the
 * main mode and one for the render thread. Samples add up to a window; closing it yields a load,
 * checks whether the previous step did what area_model foretold, and may then decide a new step.
 * Failed or short-lived steps lead to blocks that grow when they recur. Nothing here reads a clock
 * or changes the renderer: the caller passes the time and applies the returned level. Init has to
 * come first, as the other functions rely on its clamped bounds.
 */
#include "present/dynres_controller.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr double kNever = -1e9;
// Absorbs rounding in summed periods: ten additions of 0.1 give slightly less than 1, yet must
// close a window of 1 s.
constexpr double kEps = 1e-9;

int clamp_level(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

// Only the given share of the load grows with the square of the scale, the rest stays fixed. With
// share 0.6, going from 4 to 2 turns a load of 1.0 into 0.25 * 0.6 + 0.4 = 0.55.
double area_model(double share, int from, int to, double load)
{
    if (from <= 0 || to <= 0) return load;
    return load * (double(to) * to / (double(from) * from) * share + 1.0 - share);
}

// The share of the cost that scales with area, learned from a judged step.
double learned_share(double share, double rate, double load, double load_before, int from, int to)
{
    if (!(load_before > 0.05) || from == to) return share;
    // This is area_model solved for the share. From 4 to 2 with the load falling from 1.0 to 0.7
    // gives -0.3 / -0.75 = 0.4; at rate 0.3 a share of 0.6 then moves to 0.54.
    double x = (load / load_before - 1.0) / (double(to) * to / (double(from) * from) - 1.0);
    x = std::clamp(x, 0.1, 0.95);
    return share + (x - share) * rate;
}

// The ceiling is fixed before the floor so that 1 <= floor <= ceiling <= kDynresMaxLevel holds
// whatever comes in. Levels index the per-level arrays, so code that changes a level must keep to
// these bounds.
template <typename C>
void init_levels(C* c, int floor, int ceiling, int start, double up_block_base)
{
    if (ceiling < 1) ceiling = 1;
    if (ceiling > kDynresMaxLevel) ceiling = kDynresMaxLevel;
    if (floor < 1) floor = 1;
    if (floor > ceiling) floor = ceiling;
    c->floor = floor;
    c->ceiling = ceiling;
    c->level = clamp_level(start, floor, ceiling);
    c->last_step_time = c->last_down_time = kNever;
    for (int i = 0; i <= kDynresMaxLevel; ++i) {
        c->last_up_time[i] = kNever;
        c->up_blocked_until[i] = 0;
        c->up_block_s[i] = up_block_base;
    }
    c->down_blocked_until = 0;
    c->last_down_block_time = kNever;
    c->last_reason = "start";
}

// Length of the next down-step block; grows to the maximum, restarts when the last is old.
template <typename C>
void block_down_steps(C* c, double now)
{
    const auto& p = c->params;
    // With a base of 10 s and a maximum of 160 s, failures in quick succession block for 10, 20,
    // 40, 80 and then 160 s.
    const double b = now - c->last_down_block_time > p.down_block_reset_s ? p.down_block_base_s : c->down_block_s;
    c->down_blocked_until = now + b;
    c->down_block_s = std::min(2 * b, p.down_block_max_s);
    c->last_down_block_time = now;
}

// Called when a level is left downwards. If an up step entered it shortly before, that level is
// closed to up steps for a while and its next block is twice as long, up to the maximum. Clearing
// the up time makes one up step count at most once.
template <typename C>
void note_relapse(C* c, int level, double now)
{
    const auto& p = c->params;
    if (now - c->last_up_time[level] < p.relapse_window_s) {
        c->up_blocked_until[level] = now + c->up_block_s[level];
        c->up_block_s[level] = std::min(2 * c->up_block_s[level], p.up_block_max_s);
        ++c->relapses;
    }
    c->last_up_time[level] = kNever;
}

// A level that has held long enough since its up step gets its base block length back. So does one
// with no recorded up step, because kNever lies so far back.
template <typename C>
void forgive(C* c, double now)
{
    if (now - c->last_up_time[c->level] >= c->params.up_block_forgive_s) {
        c->up_block_s[c->level] = c->params.up_block_base_s;
        c->last_up_time[c->level] = kNever;
    }
}

template <typename C>
double up_blocked(const C* c, int level, double now)
{
    if (level < 0 || level > kDynresMaxLevel) return 0.0;
    return std::max(0.0, c->up_blocked_until[level] - now);
}

// ---- main controller ----

void window_reset(DynresController* c)
{
    // Drops what was measured before an interruption. Clearing pending leaves the last step
    // unjudged, since loads on both sides of the break do not compare; prev_load = -1 stops the
    // two-window test from spanning it.
    if (c->window_frames > 0) ++c->held_windows;
    c->window_period_s = c->window_work_s = c->window_interval_s = 0;
    c->window_frames = c->window_late = 0;
    c->prev_load = -1;
    c->headroom_s = 0;
    c->up_armed = 0;
    c->pending = 0;
}

void set_reason(DynresController* c, const char* reason, double now)
{
    c->last_reason = reason;
    c->reason_time = now;
}

// Goes straight to the highest lower level predicted to reach the target load, or to the floor if
// none does. At level 6 with load 1.1, share 0.6 and target 0.75, level 5 predicts 0.90 and level
// 4 predicts 0.73, so 4 is taken.
void step_down(DynresController* c, const char* reason, double now, double load)
{
    const int from = c->level;
    int target = c->floor;
    for (int t = from - 1; t >= c->floor; --t)
        if (dynres_predict(c, from, t, load) <= c->params.down_target_load) {
            target = t;
            break;
        }
    note_relapse(c, from, now);
    c->pending = 1;
    c->from = from;
    c->to = target;
    c->windows_since = 0;
    c->was_down = 1;
    c->load_before = load;
    c->predicted = dynres_predict(c, from, target, load);
    c->level = target;
    c->last_down_time = c->last_step_time = now;
    c->last_step_up = 0;
    c->headroom_s = 0;
    c->up_armed = 0;
    c->prev_load = -1;
    ++c->downs;
    set_reason(c, reason, now);
}

void step_up(DynresController* c, double now, double load)
{
    const int from = c->level;
    c->pending = 1;
    c->from = from;
    c->to = from + 1;
    c->windows_since = 0;
    c->was_down = 0;
    c->load_before = load;
    c->predicted = dynres_predict(c, from, from + 1, load);
    c->level = from + 1;
    c->last_up_time[from + 1] = now;
    c->last_step_time = now;
    c->last_step_up = 1;
    c->headroom_s = 0;
    c->up_armed = 0;
    c->prev_load = -1;
    ++c->ups;
    set_reason(c, "headroom", now);
}

void close_window(DynresController* c, double now)
{
    const DynresParams& p = c->params;
    const double period = c->window_period_s;
    c->load = c->window_work_s / c->window_period_s;
    c->vblank_hz = c->window_interval_s > 0 ? c->window_frames / c->window_interval_s : 0.0;
    c->late = c->window_late;
    c->measured = 1;
    ++c->windows;
    // Only the sums restart here, not through window_reset, because headroom, a pending step and
    // prev_load must carry over to the next window.
    c->window_period_s = c->window_work_s = c->window_interval_s = 0;
    c->window_frames = c->window_late = 0;
    const double load = c->load;

    bool decide = true;
    if (c->pending) {
        ++c->windows_since;
        if (c->windows_since < 2) {
            decide = false;
        } else {
            c->pending = 0;
            const double d = c->load_before - c->predicted;
            // A down step must deliver a minimum part of the predicted gain. With a prediction
            // from 1.0 to 0.55 and a minimum of 0.3, the load has to drop by 0.135; ending at 0.9
            // counts as failed, blocks further down steps and schedules the return to the old
            // level.
            if (c->was_down && d > 0 && c->load_before - load < p.down_effect_min * d) {
                block_down_steps(c, now);
                c->undo_level = c->from;
                c->undo_at = now + p.undo_delay_s;
                set_reason(c, "down step did not lower the load (not resolution-bound)", now);
            } else {
                c->area_share = learned_share(c->area_share, p.area_share_rate, load, c->load_before, c->from, c->to);
            }
        }
    }
    if (c->undo_level != 0) {
        // Until the undo falls due no other decision is made. The return bypasses step_up, so it
        // is not judged and leaves no up time for note_relapse.
        if (now >= c->undo_at) {
            const int t = clamp_level(c->undo_level, c->floor, c->ceiling);
            c->undo_level = 0;
            if (t != c->level) {
                ++c->undos;
                c->level = t;
                c->last_step_time = now;
                c->last_step_up = 1;
                c->prev_load = -1;
                c->headroom_s = 0;
                c->up_armed = 0;
                set_reason(c, "undo", now);
                return;
            }
        } else {
            decide = false;
        }
    }
    forgive(c, now);
    const double previous = c->prev_load;
    c->prev_load = load;
    if (!decide) return;

    const bool busy = (load >= p.busy_load && c->late >= p.busy_late_frames) ||
                      (load > p.sustained_load && previous > p.sustained_load);
    if (busy) {
        c->headroom_s = 0;
        c->up_armed = 0;
        // Enough late frames waive the minimum gap between down steps, but not a block.
        if (c->level > c->floor && now >= c->down_blocked_until &&
            (now - c->last_down_time >= p.down_min_gap_s || c->late >= p.down_late_frames))
            step_down(c, c->late < p.busy_late_frames ? "busy for two windows" : "busy with late frames", now, load);
        return;
    }
    if (c->level >= c->ceiling) {
        c->headroom_s = 0;
        c->up_armed = 0;
        return;
    }
    if (c->late == 0 && dynres_predict(c, c->level, c->level + 1, load) <= p.up_headroom_load)
        c->headroom_s += period;
    else
        c->headroom_s = 0;
    const double gap = c->last_step_up ? p.up_after_up_s : p.up_after_down_s;
    // Arming is no step yet: dynres_sample raises the level on a later frame with room for the
    // step itself. The ceiling test above keeps level + 1 inside the array.
    c->up_armed = c->headroom_s >= p.up_headroom_s - kEps && now - c->last_step_time >= gap &&
                  now >= c->up_blocked_until[c->level + 1];
}

// ---- render-thread controller ----

void window_reset(DynrtController* c)
{
    if (c->window_frames > 0) ++c->held_windows;
    c->window_period_s = c->window_interval_s = c->window_cost_s = c->window_backpressure_s = c->window_fixed_s = 0;
    c->window_frames = c->window_gpu_frames = 0;
    c->over_count = 0;
    c->headroom_s = 0;
    c->pending = 0;
}

void set_reason(DynrtController* c, const char* reason, double now)
{
    c->last_reason = reason;
    c->reason_time = now;
}

// Reads c->load and c->bp_share, so it must run after rt_close_window has stored the window's
// values. bp_before lets the later judgement see whether a full queue has drained.
void rt_step(DynrtController* c, int target, bool down, const char* reason, double now)
{
    const int from = c->level;
    c->pending = 1;
    c->from = from;
    c->to = target;
    c->windows_since = 0;
    c->was_down = down;
    c->load_before = c->load;
    c->bp_before = c->bp_share;
    c->predicted = dynrt_predict(c, from, target, c->load);
    if (down) {
        note_relapse(c, from, now);
        c->last_down_time = now;
        ++c->downs;
    } else {
        c->last_up_time[target] = now;
        ++c->ups;
    }
    c->level = target;
    c->last_step_time = now;
    c->over_count = 0;
    c->headroom_s = 0;
    set_reason(c, reason, now);
}

void rt_close_window(DynrtController* c, double now)
{
    const DynrtParams& p = c->params;
    const double period = c->window_period_s, interval = c->window_interval_s, cost = c->window_cost_s;
    const double backpressure = c->window_backpressure_s, fixed = c->window_fixed_s;
    const int frames = c->window_frames, gpu_frames = c->window_gpu_frames;
    c->window_period_s = c->window_interval_s = c->window_cost_s = c->window_backpressure_s = c->window_fixed_s = 0;
    c->window_frames = c->window_gpu_frames = 0;
    ++c->windows;

    // Too few measured frames make the cost unreliable, and none would divide by zero. With a
    // fraction of 0.5, 30 samples need at least 15 measured frames. The old load stays and a
    // pending step goes unjudged.
    if (gpu_frames <= 0 || p.thin_fraction * frames > gpu_frames) {
        ++c->thin_windows;
        c->over_count = 0;
        c->headroom_s = 0;
        c->pending = 0;
        return;
    }
    const double avg_period = period / frames;
    // Cost is averaged over measured frames, the period over samples: 0.15 s in 15 frames across
    // 30 samples of 16.7 ms is 10 ms each and a load of 0.6, although half the samples had no
    // frame.
    const double per_frame = cost / gpu_frames;
    c->load = per_frame / avg_period;
    c->area_load = ((cost - fixed) / gpu_frames) / avg_period;
    c->bp_share = interval > 0 ? backpressure / interval : 0.0;
    c->guest_hz = interval > 0 ? frames / interval : 0.0;
    c->measured = 1;
    const double load = c->load;

    if (c->descent_armed) {
        // The deadline runs from the first usable window after arming, so a hold or thin windows
        // before it do not shorten it.
        if (c->descent_deadline == 0)
            c->descent_deadline = now + p.descent_window_s;
        else if (now > c->descent_deadline)
            c->descent_armed = 0;
    }
    bool descent = c->descent_armed != 0;

    const double avg_interval = interval / frames;
    // An almost empty queue, late samples and a render cost small against the interval together
    // mean that rendering is not what slows the frames. Such a window is not treated as over
    // budget.
    c->guest_bound = c->bp_share < p.bp_idle && avg_interval > p.guest_late_factor * avg_period &&
                     per_frame < p.guest_cost_factor * avg_interval;
    if (c->guest_bound) ++c->guest_bound_windows;

    bool decide = true;
    if (c->pending) {
        ++c->windows_since;
        if (c->windows_since < 2) {
            decide = false;
        } else {
            c->pending = 0;
            const double d = c->load_before - c->predicted;
            // A queue that was full and is now idle makes the step a success even if the cost per
            // frame barely fell.
            const bool drained = c->bp_before >= p.bp_over && c->bp_share < p.bp_idle;
            // The first failure is only a strike, the second undoes both steps and blocks further
            // ones. After 6 to 5 and 5 to 4 both fail, the maximum of strike_level 6 and from 5
            // returns to 6.
            if (c->was_down && d > 0 && c->load_before - load < p.down_effect_min * d && !drained) {
                c->descent_armed = 0;
                if (c->strike) {
                    c->strike = 0;
                    block_down_steps(c, now);
                    const int target = clamp_level(std::max(c->strike_level, c->from), c->floor, c->ceiling);
                    if (target != c->level) {
                        ++c->undos;
                        c->level = target;
                        c->last_step_time = now;
                    }
                    c->over_count = 0;
                    c->headroom_s = 0;
                    set_reason(c, "two down steps did not lower the cost: undone, down steps blocked", now);
                    return;
                }
                c->strike = 1;
                c->strike_level = c->from;
                c->strike_time = now;
                set_reason(c, "down step removed less than predicted (one strike)", now);
                // descent was read before the step was judged, so it has to be switched off here
                // for this window as well.
                descent = false;
            } else {
                if (c->was_down) c->strike = 0;
                c->area_share = learned_share(c->area_share, p.area_share_rate, load, c->load_before, c->from, c->to);
            }
        }
    }
    if (decide && c->strike && now - c->strike_time > p.strike_expiry_s) c->strike = 0;
    forgive(c, now);
    if (!decide) return;

    c->over = c->guest_bound ? 0 : (c->bp_share >= p.bp_over || load >= 1.0 - p.budget_margin);
    if (c->over) {
        ++c->over_count;
        c->headroom_s = 0;
        const bool hard = c->bp_share >= p.bp_over || load >= p.hard_load;
        if (c->level <= c->floor) {
            c->last_reason = "over budget at the floor";
            return;
        }
        if (now < c->down_blocked_until) return;
        // Mild overload has to last several windows in a row, while a full queue or a load at
        // hard_load acts at once.
        if (!hard && c->over_count < p.over_windows) return;
        const char* reason = c->bp_share >= p.bp_over ? "queue full (render thread behind)"
                             : hard                   ? "render cost over the interval"
                                                      : "render cost over budget";
        int target = c->level - 1;
        if (descent) {
            if (load >= p.hard_load || c->over_count >= p.over_windows) {
                const int fast = dynrt_descent_target(c, c->level, load);
                if (fast < c->level - 1) {
                    ++c->fast_downs;
                    reason = "fast descent (predicted from area)";
                    target = fast;
                }
            }
            c->descent_used = 1;
        }
        rt_step(c, target, true, reason, now);
        return;
    }
    c->over_count = 0;
    // The first window not over budget after a descent step ends the descent, leaving single steps
    // from then on.
    if (c->descent_used) c->descent_armed = 0;
    if (c->guest_bound) c->last_reason = "guest-bound (no step)";
    if (c->level >= c->ceiling) {
        c->headroom_s = 0;
        return;
    }
    if (c->bp_share < p.bp_idle && dynrt_predict(c, c->level, c->level + 1, load) <= p.up_headroom_load)
        c->headroom_s += period;
    else
        c->headroom_s = 0;
    if (c->headroom_s >= p.up_headroom_s - kEps && now - c->last_step_time >= p.up_min_gap_s &&
        now >= c->up_blocked_until[c->level + 1]) {
        c->descent_armed = 0;
        rt_step(c, c->level + 1, false, "headroom", now);
    }
}

}  // namespace

void dynres_default_params(DynresParams* out)
{
    // Values are assigned by position, so they must follow the order in which DynresParams
    // declares its fields.
    if (!out) return;
    *out = DynresParams{0.5, 1.1, 4.0, 1.0, 0.9, 2, 0.92, 0.8, 2.0, 6, 0.3, 1.0, 30, 480, 300,
                        0.75, 3.0, 3.0, 5.0, 10, 10, 160, 60, 0.6, 0.3, 0.004};
}

void dynres_init(DynresController* c, const DynresParams* params, int floor, int ceiling, int start)
{
    if (!c) return;
    std::memset(static_cast<void*>(c), 0, sizeof *c);
    if (params)
        c->params = *params;
    else
        dynres_default_params(&c->params);
    init_levels(c, floor, ceiling, start, c->params.up_block_base_s);
    c->area_share = c->params.area_share_initial;
    c->prev_load = -1;
    c->down_block_s = c->params.down_block_base_s;
    c->step_cost_s = c->params.step_cost_initial_s;
}

int dynres_sample(DynresController* c, const DynresSample* s, double now)
{
    if (!c) return 0;
    if (c->forced || !s || s->period_s <= 0) return c->level;
    const DynresParams& p = c->params;
    if (s->skip) {
        window_reset(c);
        return c->level;
    }
    if (now < c->hold_until) {
        if (c->window_frames > 0) window_reset(c);
        return c->level;
    }
    // A single very long interval says little about steady load, so it starts a hold instead of
    // entering the window.
    if (s->interval_s > p.gap_factor * s->period_s) {
        dynres_hold(c, now, p.gap_hold_s);
        set_reason(c, "gap", now);
        return c->level;
    }
    const double work = std::max(0.0, s->work_s);
    // An armed step waits for a frame whose spare time covers the average step cost: 16.7 ms less
    // 14 ms of work leaves 2.7 ms, too little for a cost of 4 ms. The sample that triggers it is
    // not counted.
    if (c->up_armed && s->period_s - work >= c->step_cost_s && c->level < c->ceiling) {
        step_up(c, now, c->load);
        return c->level;
    }
    c->window_period_s += s->period_s;
    c->window_work_s += work;
    c->window_interval_s += s->interval_s;
    ++c->window_frames;
    if (s->interval_s > p.late_factor * s->period_s) ++c->window_late;
    if (c->window_period_s >= p.window_s - kEps) close_window(c, now);
    return c->level;
}

void dynres_hold(DynresController* c, double now, double seconds)
{
    if (!c) return;
    c->hold_until = std::max(c->hold_until, now + std::max(0.0, seconds));
    window_reset(c);
}

int dynres_force(DynresController* c, int level)
{
    if (!c) return 0;
    if (level <= 0) {
        c->forced = 0;
        c->last_reason = "force released";
        window_reset(c);
        return c->level;
    }
    const int t = clamp_level(level, c->floor, c->ceiling);
    c->forced = c->level = t;
    // Otherwise an undo scheduled earlier would move the level after release.
    c->undo_level = 0;
    c->last_reason = "forced";
    window_reset(c);
    return t;
}

double dynres_predict(const DynresController* c, int from, int to, double load)
{
    return area_model(c ? c->area_share : 0.0, from, to, load);
}

double dynres_up_blocked_s(const DynresController* c, int level, double now)
{
    return c ? up_blocked(c, level, now) : 0.0;
}

void dynres_note_step_cost(DynresController* c, double seconds)
{
    // A moving average: a stored 4 ms and a new 10 ms give 4 + 6 * 0.3 = 5.8 ms.
    if (c && seconds > 0) c->step_cost_s += (seconds - c->step_cost_s) * 0.3;
}

void dynrt_default_params(DynrtParams* out)
{
    if (!out) return;
    *out = DynrtParams{0.25, 0.15, 2, 1.0, 0.05, 0.01, 1.03, 0.9, 0.7, 3.0, 2.0, 0.3, 20, 320, 300,
                       2.0, 10, 10, 160, 60, 0.8, 0.3, 4.0, 1.0, 0.5, 6.0, 0.78};
}

void dynrt_init(DynrtController* c, const DynrtParams* params, int floor, int ceiling, int start)
{
    if (!c) return;
    std::memset(static_cast<void*>(c), 0, sizeof *c);
    if (params)
        c->params = *params;
    else
        dynrt_default_params(&c->params);
    init_levels(c, floor, ceiling, start, c->params.up_block_base_s);
    c->area_share = c->params.area_share_initial;
    c->down_block_s = c->params.down_block_base_s;
    // Starts armed, with a deadline of 0 from the memset, so the first overload may already drop
    // several levels at once.
    c->descent_armed = c->params.descent_window_s > 0 ? 1 : 0;
}

int dynrt_sample(DynrtController* c, const DynrtSample* s, double now)
{
    if (!c) return 0;
    if (c->forced || !s || s->period_s <= 0) return c->level;
    const DynrtParams& p = c->params;
    if (s->skip) {
        window_reset(c);
        return c->level;
    }
    if (now < c->hold_until) {
        if (c->window_frames > 0) window_reset(c);
        return c->level;
    }
    // Time spent waiting on a full queue is taken off first, as it is a sign of load and not a
    // gap.
    if (s->interval_s - std::max(0.0, s->backpressure_s) > p.gap_factor * s->period_s) {
        dynrt_hold(c, now, p.gap_hold_s);
        set_reason(c, "gap", now);
        return c->level;
    }
    c->window_period_s += s->period_s;
    c->window_interval_s += s->interval_s;
    ++c->window_frames;
    if (s->gpu_frames > 0 && s->cost_s >= 0) {
        c->window_gpu_frames += s->gpu_frames;
        c->window_cost_s += s->cost_s;
        // Capped at the cost so that cost minus fixed cannot turn negative.
        c->window_fixed_s += std::min(s->cost_s, std::max(0.0, s->fixed_cost_s));
    }
    if (s->backpressure_s > 0) c->window_backpressure_s += s->backpressure_s;
    if (c->window_period_s >= p.window_s - kEps) rt_close_window(c, now);
    return c->level;
}

void dynrt_hold(DynrtController* c, double now, double seconds)
{
    if (!c) return;
    c->hold_until = std::max(c->hold_until, now + std::max(0.0, seconds));
    window_reset(c);
}

int dynrt_force(DynrtController* c, int level)
{
    if (!c) return 0;
    if (level <= 0) {
        c->forced = 0;
        c->last_reason = "force released";
        window_reset(c);
        return c->level;
    }
    c->forced = c->level = clamp_level(level, c->floor, c->ceiling);
    c->last_reason = "forced";
    window_reset(c);
    return c->level;
}

void dynrt_arm_descent(DynrtController* c)
{
    if (!c || !(c->params.descent_window_s > 0)) return;
    c->descent_armed = 1;
    c->descent_deadline = 0;
}

// Treats the whole load as growing with area. At level 8 with load 1.5 and target 0.78, level 6
// gives 0.84 and level 5 gives 0.59, so 5 is returned. If no level above the floor fits, the floor
// is taken untested.
int dynrt_descent_target(const DynrtController* c, int level, double load)
{
    if (!c || level <= 0) return c ? std::min(c->floor, level) : level;
    for (int i = level - 1; i >= c->floor + 1; --i)
        if (c->params.descent_target_load >= double(i) * i * load / (double(level) * level)) return i;
    return std::min(c->floor, level);
}

double dynrt_predict(const DynrtController* c, int from, int to, double load)
{
    return area_model(c ? c->area_share : 0.0, from, to, load);
}

double dynrt_up_blocked_s(const DynrtController* c, int level, double now)
{
    return c ? up_blocked(c, level, now) : 0.0;
}
