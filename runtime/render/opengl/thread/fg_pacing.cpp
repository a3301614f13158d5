/*
 * Turns frame times and measured costs into a number of generated frames and the moments they are
 * due. fg_plan_hz settles a rate that cuts the frame into whole slots, fg_plan fits generated
 * frames into the time the real one leaves, and fg_next_due and fg_clock_phase time them. The
 * breaker, cost, ceiling and pace functions keep their state in a record the caller owns and are
 * handed the current time instead of reading a clock.
 */
#include "runtime/render/opengl/thread/fg_pacing.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

constexpr double kSlotFill = 0.985;
constexpr double kNever = -1e30;

// Smallest n whose slots fill at least 98.5 % of the frame, so a slight overrun costs no extra
// slot: a frame 2.02 slots long gives 2 (2 / 2.02 = 0.990), one of 2.04 gives 3 (0.980).
int32_t slots_for(double frame_s, double refresh_hz)
{
    const double r = 1.0 / (frame_s * refresh_hz);
    for (int32_t n = 1; n <= 63; ++n)
        if (n * r >= kSlotFill) return n;
    return 64;
}

}  // namespace

extern "C" {

int32_t fg_slots(double frame_s, double refresh_hz)
{
    if (!(frame_s > 0) || !(refresh_hz > 0)) return 0;
    return slots_for(frame_s, refresh_hz);
}

double fg_plan_hz(double frame_s, double refresh_hz)
{
    if (!(frame_s > 0) || !(refresh_hz > 0)) return refresh_hz;
    // A 1/30 s frame at 59 Hz covers 1.97 slots, counted as 2, so the plan rate is 60 Hz and the
    // rounding in fg_plan finds the same 2.
    return slots_for(frame_s, refresh_hz) / frame_s;
}

int32_t fg_plan(int32_t max_n, double frame_s, double plan_hz, double real_s, double gen_s, double share)
{
    if (max_n <= 0 || !(frame_s > 0) || !(plan_hz > 0)) return 0;
    const int32_t slots = int32_t(std::floor(frame_s * plan_hz + 0.5));
    if (slots < 2) return 0;
    // One slot belongs to the real frame: with 4 slots, 20 ms of room and 5 ms per generated
    // frame, 4 would fit but 3 is the limit.
    const int32_t limit = std::min(slots - 1, max_n);
    const double room = frame_s * share - std::max(real_s, 0.0);
    if (!(room > 0)) return 0;
    // Without a known cost a single frame is tried, if a third of the budget is left.
    if (!(gen_s > 0)) return room >= frame_s * share / 3 ? 1 : 0;
    const double k = std::floor(room / gen_s);
    return std::min(limit, int32_t(std::clamp(k, 0.0, double(limit))));
}

double fg_step_s(int32_t n, double frame_s, double refresh_hz)
{
    if (refresh_hz > 0) return 1.0 / refresh_hz;
    if (n > 0 && frame_s > 0) return frame_s / (n + 1);
    return std::max(frame_s, 0.0);
}

uint64_t fg_next_due(uint64_t prev_due, uint64_t now, uint64_t step)
{
    // Less than half a step late keeps the old grid, so small delays do not add up. Step 16, due
    // at 100: at 105 the next is 116, at 110 the grid restarts and gives 126.
    if (prev_due != 0 && prev_due <= now && now - prev_due < step / 2) return prev_due + step;
    return now + step;
}

double fg_clock_phase(uint64_t elapsed, uint64_t step, uint64_t flip)
{
    if (flip == 0) return 0;
    const double p = (double(elapsed) + double(step)) / double(flip);
    return p >= kSlotFill ? 0 : p;
}

void fg_breaker_init(FgBreaker* b, double base_s, double max_s, double window_s)
{
    *b = FgBreaker{};
    b->base = base_s, b->max = max_s, b->window = window_s;
    b->open_until = b->last_end = kNever;
    b->last_reason = "";
}

void fg_breaker_trip(FgBreaker* b, const char* reason, double now)
{
    ++b->trips;
    b->last_reason = reason;
    if (b->open_until > now) return;
    // Tripping again within the window after the last cooldown doubles it: base 2 and max 8 give
    // 2, 4, 8, 8.
    if (b->cooldown > 0 && now - b->last_end <= b->window)
        b->cooldown = std::min(b->cooldown * 2, b->max);
    else
        b->cooldown = b->base;
    b->open_until = b->last_end = now + b->cooldown;
}

// 1 means that no cooldown is running, as is the case right after init.
int32_t fg_breaker_open(const FgBreaker* b, double now) { return now >= b->open_until ? 1 : 0; }

void fg_cost_init(FgCost* c, double base_interval, double max_interval)
{
    *c = FgCost{};
    c->probe_interval = c->base_interval = base_interval;
    c->max_interval = max_interval;
    c->over_since = -1;
}

void fg_cost_cold(FgCost* c, int32_t n) { c->cold = std::max(c->cold, n); }

void fg_cost_add(FgCost* c, double sample, double budget)
{
    if (!(sample > 0)) return;
    if (c->cold > 0) {
        --c->cold;
        ++c->discarded;
        return;
    }
    ++c->accepted;
    // The first sample after a probe replaces the average, which would otherwise hold on to the
    // old high cost; a probe still over budget doubles the wait for the next.
    if (c->probing) {
        c->estimate = sample;
        c->probing = 0;
        c->probe_interval = budget > 0 && sample > budget ? std::min(c->probe_interval * 2, c->max_interval)
                                                          : c->base_interval;
    } else if (c->estimate > 0) {
        // One outlier can raise the estimate at most 1.6 times (0.8 + 0.2 * 4).
        if (c->clamp) sample = std::min(sample, c->estimate * 4);
        c->estimate = 0.8 * c->estimate + 0.2 * sample;
    } else {
        c->estimate = sample;
    }
    if (!(budget > 0) || budget >= c->estimate) c->over_since = -1;
}

// Returns 0, cost unknown, once the estimate has been over budget for a whole probe interval;
// fg_plan answers a 0 with at most one frame, whose sample can correct the estimate.
double fg_cost_estimate(FgCost* c, double now, double budget)
{
    if (!(c->estimate > 0)) return 0;
    if (c->probing) {
        if (now - c->probe_start < c->probe_interval) return c->estimate;
        c->probing = 0;
        c->over_since = now;
    }
    if (budget > 0 && c->estimate > budget) {
        if (c->over_since < 0) {
            c->over_since = now;
            return c->estimate;
        }
        if (now - c->over_since >= c->probe_interval) {
            c->probing = 1;
            c->probe_start = c->over_since = now;
            ++c->probes;
            return 0;
        }
        return c->estimate;
    }
    c->over_since = -1;
    return c->estimate;
}

void fg_ceiling_init(FgCeiling* c, int32_t max, double recovery_s)
{
    c->level = c->max = max;
    c->last_step = kNever;
    c->recovery = recovery_s;
}

void fg_ceiling_trip(FgCeiling* c, int32_t n, double now)
{
    if (n <= 0) return;
    // A failure at 1 counts like one at 2, so a trip does not push the level below 1.
    const int32_t m = std::max(n, 2);
    if (c->level >= m) c->level = m - 1;
    c->last_step = now;
}

int32_t fg_ceiling_get(FgCeiling* c, double now)
{
    while (c->level < c->max && now - c->last_step >= c->recovery) {
        ++c->level;
        // Stepping by whole recovery times lets a late call regain each level due: level 1 of 3,
        // last step 0, recovery 10, now 25 gives 3.
        c->last_step = c->last_step < -1e29 ? now : c->last_step + c->recovery;
    }
    return c->level;
}

int32_t fg_pace_note(FgPace* p, double t, double period, double tolerance)
{
    if (!(period > 0)) return 0;
    if (!p->anchored) {
        p->anchored = 1;
        p->expected = t + period;
        return 0;
    }
    if (t > p->expected + tolerance) {
        p->expected = t + period;
        return 1;
    }
    // More than a period early means the rhythm changed: the expectation is set anew, but no late
    // frame is reported.
    if (t < p->expected - period) {
        p->expected = t + period;
        return 0;
    }
    p->expected += period;
    return 0;
}

}  // extern "C"

// Odd while writing. The acquire of the opening increment keeps the data
// stores after it; the data are stored with release, so a reader that sees a
// new value also sees the odd count when it checks again, and retries.
void FgCostCounters::add(uint64_t cost_ns)
{
    const uint64_t s = seq_.fetch_add(1, std::memory_order_acq_rel);
    // Separate load and store, not one atomic addition: add and reset need a single writer at a
    // time.
    sum_ns_.store(sum_ns_.load(std::memory_order_relaxed) + cost_ns, std::memory_order_release);
    measured_.store(measured_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
    seq_.store(s + 2, std::memory_order_release);
}

void FgCostCounters::read(uint64_t* sum_ns, uint64_t* measured) const
{
    for (;;) {
        const uint64_t s0 = seq_.load(std::memory_order_acquire);
        if (s0 & 1) continue;
        const uint64_t a = sum_ns_.load(std::memory_order_acquire);
        const uint64_t b = measured_.load(std::memory_order_acquire);
        if (seq_.load(std::memory_order_relaxed) != s0) continue;
        if (sum_ns) *sum_ns = a;
        if (measured) *measured = b;
        return;
    }
}

void FgCostCounters::reset()
{
    // The sequence counts on through a reset, so a reader caught in the middle sees it change and
    // retries.
    const uint64_t s = seq_.fetch_add(1, std::memory_order_acq_rel);
    sum_ns_.store(0, std::memory_order_release);
    measured_.store(0, std::memory_order_release);
    seq_.store(s + 2, std::memory_order_release);
}
