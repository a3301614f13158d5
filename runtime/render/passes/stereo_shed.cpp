/*
 * Decides whether the next pair is drawn or skipped, from a running average of pair cost held in a
 * caller-owned struct. A caller sets the budget, asks should_shed, and reports the cost of each
 * drawn pair to note_pair, which feeds the next decision. Skipping pauses now and then for a probe
 * pair, whose cost replaces the average; skipped pairs yield no new cost, so without probes
 * shedding could not end by itself.
 */
#include "runtime/render/passes/stereo_shed.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace {


uint64_t since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

// A decimal value clamped to [lo, hi]; text that is not a number gives lo.
double env_clamped(const char* name, double lo, double hi, double current)
{
    const char* v = std::getenv(name);
    if (!v || !*v) return current;
    char* end = nullptr;
    const double d = std::strtod(v, &end);
    if (end == v || std::isnan(d)) return lo;
    return std::clamp(d, lo, hi);
}

}  // namespace

extern "C" {

void stereo_shed_policy_init(StereoShedPolicy* p)
{
    if (!p) return;
    *p = StereoShedPolicy{};
    p->enabled = 1;
    p->probe_ms = 250;
    p->max_streak = 8;
    p->hysteresis = 0.9;
}

void stereo_shed_policy_configure_from_env(StereoShedPolicy* p)
{
    if (!p) return;
    // Set but empty, or starting with 0, turns shedding off.
    if (const char* v = std::getenv("PSX_STEREO_SHED")) p->enabled = (v[0] && v[0] != '0') ? 1 : 0;
    p->probe_ms = env_clamped("PSX_STEREO_SHED_PROBE_MS", 10, 5000, p->probe_ms);
    if (const char* v = std::getenv("PSX_STEREO_SHED_MAX_STREAK"); v && *v) {
        const long n = std::strtol(v, nullptr, 0);
        p->max_streak = n > 240 ? 240 : n < 2 ? 1 : int32_t(n);
    }
    p->hysteresis = env_clamped("PSX_STEREO_SHED_HYSTERESIS", 0.5, 1, p->hysteresis);
}

void stereo_shed_policy_set_budget(StereoShedPolicy* p, double ms)
{
    if (p) p->budget_ms = std::max(ms, 0.0);
}

// Keeps the settings, the budget and the last published pair; with an average of 0 the next pair
// is drawn.
void stereo_shed_policy_reset(StereoShedPolicy* p)
{
    if (!p) return;
    p->avg_ms = 0;
    p->shedding = p->probe_pending = p->streak = 0;
    p->streak_start_ms = 0;
    p->samples = 0;
}

int stereo_shed_policy_should_shed(StereoShedPolicy* p, uint64_t now_ms)
{
    if (!p || !p->enabled) return 0;
    if (p->avg_ms > p->budget_ms) {
        if (!p->shedding) {
            p->shedding = 1;
            p->streak = 0;
            p->streak_start_ms = now_ms;
        }
    } else {
        // Between budget * hysteresis and the budget the present state holds: at 10 ms and 0.9,
        // shedding starts above 10 and ends below 9.
        if (p->avg_ms < p->budget_ms * p->hysteresis) {
            p->shedding = 0;
            p->streak = 0;
            return 0;
        }
        if (!p->shedding) return 0;
    }
    if (p->streak < p->max_streak && double(since(now_ms, p->streak_start_ms)) < p->probe_ms) {
        ++p->streak;
        ++p->total_sheds;
        return 1;
    }
    // The skip limit or the time limit is reached, so one pair goes through as a probe while
    // shedding stays set.
    p->probe_pending = 1;
    p->streak = 0;
    p->streak_start_ms = now_ms;
    return 0;
}

void stereo_shed_policy_note_pair(StereoShedPolicy* p, uint64_t now_ms, int published, double pair_ms)
{
    if (!p) return;
    const double ms = std::max(pair_ms, 0.0);
    if (p->probe_pending) {
        p->probe_pending = 0;
        // Blending would be slow to notice a recovery: an average of 30 ms and a 10 ms probe would
        // give 28, not 10.
        p->avg_ms = ms;
        if (ms <= p->budget_ms) p->shedding = p->streak = 0;
    } else {
        p->avg_ms = p->samples == 0 ? ms : 0.9 * p->avg_ms + 0.1 * ms;
    }
    ++p->samples;
    if (published) {
        p->last_pair_ms = now_ms;
        p->has_last_pair = 1;
    }
}

uint32_t stereo_shed_policy_streak_sheds(const StereoShedPolicy* p) { return p ? uint32_t(p->streak) : 0; }

uint32_t stereo_shed_policy_streak_ms(const StereoShedPolicy* p, uint64_t now_ms)
{
    if (!p || !p->shedding) return 0;
    return uint32_t(std::min<uint64_t>(since(now_ms, p->streak_start_ms), 0xFFFFFFFFu));
}

double stereo_shed_policy_avg_ms(const StereoShedPolicy* p) { return p ? p->avg_ms : 0; }

uint64_t stereo_shed_policy_pair_age_ms(const StereoShedPolicy* p, uint64_t now_ms)
{
    return p && p->has_last_pair ? since(now_ms, p->last_pair_ms) : 0;
}

}  // extern "C"
