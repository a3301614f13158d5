/*
 * Plans when blended pictures are presented within a guest frame and how strongly each is blended.
 * Beginning a phase fixes its start, end and weights; slots are then taken either with next, which
 * consumes them, or with due followed by consume. The slot position carries over between phases
 * that follow on time, which keeps the presents evenly spaced. The flip tracker works separately,
 * turning VBlanks and flips into a blend range that suits a phase's two weights.
 */
#include "runtime/render/opengl/frame_interpolation_schedule.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kMaxRate = 1000.0;
constexpr double kContinuePeriods = 4.0;  // a phase begun this late still follows the last one
constexpr uint32_t kMaxCadence = 4;
constexpr uint32_t kMaxSinceFlip = 65535;

// Weights above 1 count as 1; nothing positive (not-a-number too) as 0.
double weight(double x) { return x > 1.0 ? 1.0 : x > 0.0 ? x : 0.0; }

// Adding a half before cutting off the fraction rounds to the nearest tick: 10.6 becomes 11 and
// 10.4 becomes 10.
uint64_t nearest_tick(double t) { return uint64_t(t + 0.5); }

}  // namespace

extern "C" {

void frame_interpolation_schedule_reset(FrameInterpolationSchedule* s)
{
    if (s) *s = FrameInterpolationSchedule{};
}

int frame_interpolation_schedule_begin(FrameInterpolationSchedule* s, uint64_t now, uint64_t ticks_per_second,
                                       double source_hz, double target_hz)
{
    return frame_interpolation_schedule_begin_phase(s, now, ticks_per_second, source_hz, target_hz, 0.0, 1.0);
}

int frame_interpolation_schedule_begin_phase(FrameInterpolationSchedule* s, uint64_t now, uint64_t ticks_per_second,
                                             double source_hz, double target_hz, double blend_lo, double blend_hi)
{
    if (!s) return 0;
    const double freq = double(ticks_per_second);
    const bool rates_ok = std::isfinite(source_hz) && std::isfinite(target_hz) && source_hz >= 1.0 &&
                          source_hz <= target_hz && target_hz <= kMaxRate;
    // A period shorter than one tick cannot be timed. On bad input the schedule is reset, so later
    // calls to next and due report nothing.
    if (ticks_per_second == 0 || !rates_ok || freq / source_hz < 1.0 || freq / target_hz < 1.0) {
        frame_interpolation_schedule_reset(s);
        return 0;
    }
    const double guest_period = freq / source_hz, present_period = freq / target_hz, t = double(now);
    const double a = s->phase_anchor;
    // With a guest period of 20000 ticks and an anchor of 100000, a call at 105000 continues the
    // phase as 100000..120000. A call at 190000 is past 180000, so the phase restarts there.
    if (a > 0 && a <= t + guest_period && t <= a + kContinuePeriods * guest_period) {
        // On time: the new phase follows the old one without a seam.
        s->phase_start = a;
        s->phase_anchor = a + guest_period;
    } else {
        s->phase_start = t;
        s->phase_anchor = t + guest_period;
        s->next_present = t + present_period;
    }
    s->phase_end = s->phase_anchor;
    s->present_period = present_period;
    s->blend_start = weight(blend_lo);
    // The end weight is raised to the start weight if needed, so blending never runs backwards
    // within a phase.
    s->blend_end = std::max(weight(blend_lo), weight(blend_hi));
    while (t >= s->next_present + present_period) s->next_present += present_period;
    return 1;
}

int frame_interpolation_schedule_next(FrameInterpolationSchedule* s, uint64_t now, uint64_t* out_time,
                                      float* out_weight)
{
    // The half tick allows for rounding in the repeated additions: a slot meant to fall on the
    // phase end still belongs to this phase.
    if (!s || s->present_period <= 0 || s->next_present > s->phase_end + 0.5) return 0;
    const double slot = s->next_present;
    s->next_present += s->present_period;
    // A late slot moves up to now but not past the phase end, and its weight follows the moved
    // time. In a phase 100000..120000, slot 110000 asked for at 115000 gets 0.75 of the way from
    // blend_start to blend_end.
    const double t = std::min(s->phase_end, std::max(double(now), slot));
    const double span = s->phase_end - s->phase_start;
    const double w = span > 0 ? std::clamp((t - s->phase_start) / span, 0.0, 1.0) : 1.0;
    if (out_time) *out_time = nearest_tick(t);
    if (out_weight) *out_weight = float(s->blend_start + (s->blend_end - s->blend_start) * w);
    return 1;
}

// Leaves the slot in place, so the same one is reported again until consume is called. With slot
// 100, period 10 and now 135, a limit of 1000 skips to 130, but a limit of 115 stops at 110.
int frame_interpolation_schedule_due(FrameInterpolationSchedule* s, uint64_t now, uint64_t* out_time, double limit)
{
    if (!s || s->present_period <= 0 || s->next_present <= 0) return 0;
    const double t = double(now), p = s->present_period;
    // Missed slots are skipped, never presented late in a burst.
    while (t >= s->next_present + p && limit >= s->next_present + p) s->next_present += p;
    if (s->next_present > t || s->next_present > limit) return 0;
    if (out_time) *out_time = nearest_tick(s->next_present);
    return 1;
}

void frame_interpolation_schedule_consume(FrameInterpolationSchedule* s)
{
    if (s) s->next_present += s->present_period;
}

uint64_t frame_interpolation_schedule_end(const FrameInterpolationSchedule* s)
{
    return s && s->phase_end > 0 ? nearest_tick(s->phase_end) : 0;
}

void frame_flip_tracker_reset(FrameFlipTracker* t)
{
    if (t) *t = FrameFlipTracker{0, 1, 0};
}

int frame_flip_is_new_frame(int size_changed, int no_valid_capture, int forced, int origin_x, int origin_y,
                            int prev_origin_x, int prev_origin_y)
{
    return size_changed || no_valid_capture || forced || origin_x != prev_origin_x || origin_y != prev_origin_y;
}

uint32_t frame_flip_tracker_vblank(FrameFlipTracker* t, int new_frame, double* out_pos, double* out_next)
{
    if (!t) {
        if (out_pos) *out_pos = 0.0;
        if (out_next) *out_next = 1.0;
        return 0;
    }
    // A zero-filled tracker is accepted too; the cadence is a divisor below.
    if (t->cadence == 0) t->cadence = 1;
    // With a flip every second VBlank the cadence settles at 2, and the ranges alternate between
    // 0..0.5 and 0.5..1.
    uint32_t p = t->vblanks_since_flip;
    if (new_frame) {
        // The first flip only starts the count; later ones measure the frame that just ended.
        if (t->flips) t->cadence = std::clamp<uint32_t>(t->vblanks_since_flip, 1, kMaxCadence);
        // Stops at the maximum, since wrapping to 0 would make the next flip look like the first.
        if (t->flips != 0xFFFFFFFFu) ++t->flips;
        p = 0;
        t->vblanks_since_flip = 0;
    }
    // If a frame outlasts the cadence, both weights stay at 1 and the current picture is held.
    if (out_pos) *out_pos = weight(double(p) / t->cadence);
    if (out_next) *out_next = weight(double(p + 1) / t->cadence);
    if (p < kMaxSinceFlip) t->vblanks_since_flip = p + 1;
    return p;
}

}  // extern "C"
