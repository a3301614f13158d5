/*
 * Does the arithmetic behind the render pass generations, with no state of its own and no GL
 * calls. Spare time becomes a budget, the cost model gives the price of one pass, and the phase
 * planner turns both into Q16 phases, where 65536 is a whole span. Other functions choose slots by
 * order number and keep images in ascending phase, which the pair selection needs. The cost record
 * carries over from call to call, so samples and plans must be reported as they happen.
 */
#include "runtime/render/opengl/gl_pass_plan.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr uint32_t kMaxCollected = 64;
constexpr uint32_t kMaxPasses = 16;
constexpr uint32_t kMaxImages = 17;
constexpr double kImageBytesBudget = 268435456.0;  // 2^28
constexpr uint32_t kBytesPerPixel = 12;
constexpr uint32_t kMaxWarmupSkips = 8;
constexpr uint32_t kRewarmDefault = 30;
constexpr uint32_t kRewarmMax = 960;

bool positive_finite(double v) { return std::isfinite(v) && v > 0; }

// Stays within 1 to 65535, as 0 belongs to the real frame and 65536 would be the end of the span.
uint32_t phase_word(double p)
{
    return uint32_t(std::clamp(std::floor(p * 65536.0 + 0.5), 1.0, 65535.0));
}

// Finds the images on either side of phase and the weight of the upper one. With alphas 0 and
// 32768, phase 0.25 gives both with weight 0.5. Within 1/256 of the gap next to an image, or
// beyond the last one, a single image is used; hold takes the lower of the two.
int32_t select(const uint32_t* alphas, uint32_t n, bool hold, bool limit, uint32_t* lo, uint32_t* hi, double* weight,
               double phase)
{
    if ((limit && (phase > 4 || std::isnan(phase))) || !alphas || n == 0) return 0;
    uint32_t l = 0, h = 0;
    double w = 0;
    const double x = phase * 65536.0;
    if (!(x <= alphas[0])) {
        uint32_t i = 0;
        while (i + 1 < n && !(alphas[i + 1] > x)) ++i;
        if (i + 1 >= n) {
            l = h = n - 1;
        } else {
            const double span = double(alphas[i + 1]) - double(alphas[i]);
            const double f = span == 0 ? 0 : (x - alphas[i]) / span;
            if (f <= 1.0 / 256) l = h = i;
            else if (f >= 255.0 / 256) l = h = i + 1;
            else l = i, h = i + 1, w = f;
        }
    }
    if (hold) h = l, w = 0;
    if (lo) *lo = l;
    if (hi) *hi = h;
    if (weight) *weight = w;
    return 1;
}

}  // namespace

extern "C" {

uint32_t render_pass_plan_phases(const RenderPassPlan* plan, uint32_t* out, uint32_t* wanted_out)
{
    if (wanted_out) *wanted_out = 0;
    if (!plan || !out || plan->max_passes == 0 || !positive_finite(plan->span) ||
        !positive_finite(plan->present_period) || !std::isfinite(plan->first_present) || !std::isfinite(plan->base))
        return 0;
    double t = plan->first_present;
    // Steps to the first present strictly after base: with a period of 40, base 1000 and t 900,
    // three steps lead to 1020.
    if (!(t > plan->base)) t += (std::floor((plan->base - t) / plan->present_period) + 1) * plan->present_period;
    if (t >= plan->base + plan->span) return 0;
    double phases[kMaxCollected];
    uint32_t n = 0;
    for (; t < plan->base + plan->span && n < kMaxCollected; t += plan->present_period) {
        const double p = (t - plan->base) / plan->span;
        if (p < 1.0 / 64) continue;
        if (p >= 1) break;
        phases[n++] = p;
    }
    if (n == 0) return 0;
    if (wanted_out) *wanted_out = n;
    uint32_t k = std::min({n, plan->max_passes, kMaxPasses});
    // A negative budget means no limit. Otherwise budget 8 and cost 3 allow 2 passes, and an
    // unknown cost of 0 allows one, which can then be measured.
    if (!(plan->budget < 0)) {
        double affordable = plan->cost > 0 ? std::floor(plan->budget / plan->cost) : (plan->budget > 0 ? 1 : 0);
        k = uint32_t(std::min<double>(k, std::max(affordable, 0.0)));
    }
    if (k == 0) return 0;
    if (k == n) {
        for (uint32_t i = 0; i < n; ++i) out[i] = phase_word(phases[i]);
        return n;
    }
    uint32_t written = 0;
    int64_t previous = -1;
    for (uint32_t j = 0; j < k; ++j) {
        // Takes the middle of k equal parts: 2 passes for 5 phases pick indexes 1 and 3.
        const uint32_t index = std::min(uint32_t(std::floor((j + 0.5) * n / k)), n - 1);
        if (int64_t(index) == previous) continue;
        previous = index;
        out[written++] = phase_word(phases[index]);
    }
    return written;
}

// The first three samples set the estimate by their median, so one outlier does not decide it;
// later ones move it by a quarter. Up to 8 allocating passes in a row are skipped, and the ninth
// counts.
void render_pass_cost_add(RenderPassCost* c, int32_t allocated, double ticks)
{
    if (!c || !std::isfinite(ticks) || ticks < 0) return;
    // The first passes after new GL objects pay for the allocation, not for drawing.
    if (allocated && c->warmup_skips < kMaxWarmupSkips) {
        ++c->warmup_skips;
        return;
    }
    c->warmup_skips = 0;
    c->plans_since_rewarm = 0;
    if (c->count < 3) {
        c->samples[c->count++] = ticks;
        if (c->count == 3) {
            double s[3] = {c->samples[0], c->samples[1], c->samples[2]};
            std::sort(s, s + 3);
            c->estimate = s[1];
            if (c->rewarm_reference > 0) {
                const uint32_t interval = c->rewarm_interval ? c->rewarm_interval : kRewarmDefault;
                // A new estimate above three quarters of the old one means that measuring again
                // gained little, so the next attempt waits twice as long: 60 plans after 30, up to
                // 960. A clear drop returns to 30.
                c->rewarm_interval = c->estimate > 0.75 * c->rewarm_reference ? std::min(2 * interval, kRewarmMax) : 0;
                c->rewarm_reference = 0;
            }
        }
        return;
    }
    c->estimate = c->estimate > 0 ? 0.75 * c->estimate + 0.25 * ticks : ticks;
}

double render_pass_cost_estimate(const RenderPassCost* c) { return c && c->count >= 3 ? c->estimate : 0; }

// Counts plans since the last accepted sample and returns 1 when it discards the estimate; three
// new samples are then needed before there is a cost again.
int32_t render_pass_cost_note_plan(RenderPassCost* c)
{
    if (!c || c->count < 3) return 0;
    if (++c->plans_since_rewarm < (c->rewarm_interval ? c->rewarm_interval : kRewarmDefault)) return 0;
    c->rewarm_reference = c->estimate;
    c->count = c->warmup_skips = c->plans_since_rewarm = 0;
    return 1;
}

double render_pass_budget(double spare, double prior, double span, double fraction)
{
    if (!(span > 0) || !(fraction > 0)) return 0;
    return std::min(span, (std::max(spare, 0.0) + std::max(prior, 0.0)) * std::min(fraction, 1.0));
}

double render_pass_ema(double avg, double sample)
{
    if (!std::isfinite(sample) || sample < 0) return avg;
    return avg > 0 ? 0.75 * avg + 0.25 * sample : sample;
}

// An image of 1920 by 1080 counts as 24,883,200 bytes, so 10 fit; small sizes stop at 17.
uint32_t render_pass_image_cap(int32_t w, int32_t h)
{
    if (w <= 0 || h <= 0) return 0;
    const double per_image = double(w) * double(h) * kBytesPerPixel;
    const double fit = std::floor(kImageBytesBudget / per_image);
    return fit <= kMaxImages - 1 ? uint32_t(fit) : kMaxImages;
}

int32_t render_pass_generation_write(int32_t current, uint32_t valid_mask, const uint64_t* orders, int32_t n)
{
    if (n <= 0) return -1;
    for (int32_t i = 0; i < n; ++i)
        if (i != current && !(valid_mask & (1u << i))) return i;
    int32_t best = -1;
    for (int32_t i = 0; i < n; ++i)
        if (i != current && (valid_mask & (1u << i)) && (best < 0 || (orders && orders[i] < orders[best]))) best = i;
    return best;
}

// Index 0 is kept for the real frame, and an equal phase goes behind the one already there.
uint32_t render_pass_generation_insert_index(const uint32_t* alphas, uint32_t count, uint32_t alpha_q16)
{
    for (uint32_t j = count; j >= 2; --j)
        if (alphas[j - 1] <= alpha_q16) return j;
    return 1;
}

int32_t render_pass_generation_oldest(uint32_t mask, const uint64_t* orders, int32_t n)
{
    int32_t best = -1;
    for (int32_t i = 0; i < n; ++i)
        if ((mask & (1u << i)) && (best < 0 || (orders && orders[i] < orders[best]))) best = i;
    return best;
}

// With a flip expected, the frame must come from another position than the generation; without
// one, from the same position. Size and wide path must agree in both cases.
int32_t render_pass_gen_flip_matches(int32_t flip_expected, int32_t gen_x, int32_t gen_y, int32_t gen_wide,
                                     int32_t gen_w, int32_t gen_h, int32_t frame_x, int32_t frame_y,
                                     int32_t frame_wide, int32_t frame_w, int32_t frame_h)
{
    if ((gen_wide != 0) != (frame_wide != 0) || gen_w != frame_w || gen_h != frame_h) return 0;
    const bool same_source = gen_x == frame_x && gen_y == frame_y;
    return (flip_expected != 0) != same_source ? 1 : 0;
}

int32_t render_pass_gen_select_mode(const uint32_t* alphas, uint32_t n, int32_t hold, uint32_t* lo, uint32_t* hi,
                                    double* weight, double phase)
{
    return select(alphas, n, hold != 0, true, lo, hi, weight, phase);
}

int32_t render_pass_gen_select(const uint32_t* alphas, uint32_t n, uint32_t* lo, uint32_t* hi, double* weight,
                               double phase)
{
    return select(alphas, n, false, true, lo, hi, weight, phase);
}

int32_t render_pass_select(const uint32_t* alphas, uint32_t n, uint32_t* lo, uint32_t* hi, double* weight,
                           double phase)
{
    return select(alphas, n, false, false, lo, hi, weight, phase);
}

}  // extern "C"
