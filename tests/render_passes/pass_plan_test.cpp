/*
 * Checks the pass planner, image selection, cost record, generation slots and stereo shed policy
 * in two ways. Small tests pin results worked out by hand, and seeded random tests run each
 * function beside a plain second implementation (namespace ref, ShedModel or inline code) and
 * demand equal results. The stateful parts, RenderPassCost and StereoShedPolicy, get the same call
 * sequence on both sides and are compared after each step, so one wrong transition shows where it
 * happens. Doubles are mostly compared exactly, so a reference must keep the same arithmetic and
 * the same treatment of NaN as the code it mirrors.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "runtime/render/opengl/gl_pass_plan.h"
#include "runtime/render/passes/stereo_shed.h"

namespace {

// The arguments follow the field order of RenderPassPlan, since the aggregate is filled by
// position. In the plans below a cost of 0 means unknown and a negative budget means no limit.
RenderPassPlan plan_of(double first, double period, double base, double span, double cost, double budget,
                       uint32_t max)
{
    return RenderPassPlan{first, period, base, span, cost, budget, max};
}

TEST(PassPlan, PhasesOfTheSourceInterval)
{
    // The array holds 64 entries because that is the most present slots the planner collects for
    // one interval.
    uint32_t out[64], wanted = 0;
    // 120 Hz presents over a 30 frames-per-second interval: phases 1/4, 1/2, 3/4 (the slot at base is the real frame).
    RenderPassPlan p = plan_of(0, 1, 0, 4, 0, -1, 16);
    ASSERT_EQ(render_pass_plan_phases(&p, out, &wanted), 3u);
    EXPECT_EQ(wanted, 3u);
    EXPECT_EQ(out[0], 16384u);
    EXPECT_EQ(out[1], 32768u);
    EXPECT_EQ(out[2], 49152u);
    // Unknown cost with a positive budget: exactly one.
    p = plan_of(0, 1, 0, 4, 0, 0.5, 16);
    // The single phase is the middle one: with 3 wanted and 1 kept, the index is floor(0.5 * 3 /
    // 1) = 1, which is phase 1/2.
    EXPECT_EQ(render_pass_plan_phases(&p, out, &wanted), 1u);
    // A budget of 0 gives none though phases were wanted.
    p = plan_of(0, 1, 0, 4, 0, 0, 16);
    EXPECT_EQ(render_pass_plan_phases(&p, out, &wanted), 0u);
    EXPECT_EQ(wanted, 3u);
    // Five wanted, two affordable: indices 1 and 3.
    p = plan_of(0.5, 1, 0, 5.5, 1, 2, 16);
    // Slots at 0.5, 1.5, 2.5, 3.5 and 4.5 fit in the span of 5.5. Keeping 2 of 5 takes floor(0.5 *
    // 5 / 2) = 1 and floor(1.5 * 5 / 2) = 3, so the passes sit evenly instead of bunching at the
    // start.
    ASSERT_EQ(render_pass_plan_phases(&p, out, &wanted), 2u);
    EXPECT_EQ(wanted, 5u);
    EXPECT_EQ(out[0], uint32_t(std::floor(1.5 / 5.5 * 65536 + 0.5)));
    EXPECT_EQ(out[1], uint32_t(std::floor(3.5 / 5.5 * 65536 + 0.5)));
    // A phase below 1/64 is not planned.
    p = plan_of(0.01, 10, 0, 100, 0, -1, 16);
    // The slot at 0.01 has phase 0.0001 and is dropped without counting as wanted, which leaves
    // 10.01 to 90.01.
    ASSERT_EQ(render_pass_plan_phases(&p, out, &wanted), 9u);
    EXPECT_EQ(out[0], uint32_t(std::floor(10.01 / 100 * 65536 + 0.5)));
    // Far more present slots than are collected: 64 are wanted, the cap plans 16 spread over them.
    p = plan_of(0, 1, 0, 1000, 0, -1, 64);
    ASSERT_EQ(render_pass_plan_phases(&p, out, &wanted), 16u);
    // The wanted count stops at 64 although nearly a thousand slots fit, and the plan stops at 16
    // even though max_passes allows 64.
    EXPECT_EQ(wanted, 64u);
}

TEST(PassPlan, ImageCapsAndBudget)
{
    // An image takes 12 bytes a pixel out of 2^28 bytes. 2048 x 2048 needs 50331648 bytes, so 5
    // fit; 640 x 480 would fit 72 times but is held to 17; 8192 x 4096 does not fit once.
    const struct {
        int32_t w, h;
        uint32_t cap;
    } caps[] = {{640, 480, 17}, {2048, 2048, 5}, {4096, 4096, 1}, {8192, 4096, 0}, {0, 10, 0}};
    for (const auto& c : caps) EXPECT_EQ(render_pass_image_cap(c.w, c.h), c.cap) << c.w << "x" << c.h;
    // The budget is (spare + prior) * fraction, held to the span: (3 + 2) * 0.8 = 4. The next
    // lines show 300 cut to the span of 100, a negative spare counted as 0, and an empty span
    // giving nothing.
    EXPECT_EQ(render_pass_budget(3, 2, 100, 0.8), 4.0);
    EXPECT_EQ(render_pass_budget(300, 0, 100, 2), 100.0);
    EXPECT_EQ(render_pass_budget(-3, 2, 100, 1), 2.0);
    EXPECT_EQ(render_pass_budget(3, 2, 0, 1), 0.0);
    // The average keeps three quarters of the old value: 0.75 * 4 + 0.25 * 8 = 5. An average of 0
    // is replaced by the sample, and a negative sample is ignored.
    EXPECT_EQ(render_pass_ema(4, 8), 5.0);
    EXPECT_EQ(render_pass_ema(0, 8), 8.0);
    EXPECT_EQ(render_pass_ema(4, -1), 4.0);
}

TEST(PassPlan, CostTakesAMedianAfterWarmUpAndRewarms)
{
    RenderPassCost c{};
    render_pass_cost_add(&c, 1, 1000);  // an allocation: skipped
    EXPECT_EQ(c.warmup_skips, 1u);
    for (double t : {30.0, 10.0, 20.0}) render_pass_cost_add(&c, 0, t);
    // The estimate is the median of the first three accepted samples, so one outlier during
    // warm-up cannot set it.
    EXPECT_EQ(render_pass_cost_estimate(&c), 20.0);
    render_pass_cost_add(&c, 0, 40);
    // After warm-up each sample moves the estimate by a quarter: 0.75 * 20 + 0.25 * 40 = 25.
    EXPECT_EQ(render_pass_cost_estimate(&c), 25.0);
    for (int i = 0; i < 29; ++i) EXPECT_EQ(render_pass_cost_note_plan(&c), 0);
    // The 30th plan without a pass triggers the re-warm. The estimate then reads 0, meaning
    // unknown, until three new samples arrive, and the old 25 is kept as the reference.
    EXPECT_EQ(render_pass_cost_note_plan(&c), 1);
    EXPECT_EQ(render_pass_cost_estimate(&c), 0.0);
    for (double t : {30.0, 30.0, 30.0}) render_pass_cost_add(&c, 0, t);
    // The new median of 30 is above 0.75 * 25 = 18.75, so the interval doubles from the default 30
    // to 60.
    EXPECT_EQ(c.rewarm_interval, 60u);  // still costly: measured again less often
    // Each re-warm that finds the cost as high doubles the interval, up to 960 plans.
    uint32_t interval = 60;
    for (const uint32_t want : {120u, 240u, 480u, 960u, 960u}) {
        // The count starts at 1 because the call that finally returns nonzero ends the loop
        // without being counted in its body.
        uint32_t plans = 1;
        while (!render_pass_cost_note_plan(&c)) ++plans;
        EXPECT_EQ(plans, interval);
        for (double t : {30.0, 30.0, 30.0}) render_pass_cost_add(&c, 0, t);
        EXPECT_EQ(c.rewarm_interval, want);
        interval = want;
    }
    // One that finds it cheaper (3/4 of before is cheaper) goes back to every 30 plans.
    for (int i = 0; i < 960; ++i) render_pass_cost_note_plan(&c);
    for (double t : {10.0, 40.0, 22.5}) render_pass_cost_add(&c, 0, t);
    // The median 22.5 equals 0.75 * 30 exactly and the comparison is strict, so it counts as
    // cheaper. An interval of 0 stands for the default of 30.
    EXPECT_EQ(c.rewarm_interval, 0u);
}

TEST(PassPlan, GenerationSlotsAndSelection)
{
    const uint64_t orders[3] = {5, 3, 9};
    // A free slot other than the current one is taken first. When all are in use, the one with the
    // lowest order is reused, but not the current one: with current 1, slot 0 (order 5) wins over
    // slot 2 (order 9) although slot 1 has the lowest order.
    EXPECT_EQ(render_pass_generation_write(0, 0b001, orders, 3), 1);
    EXPECT_EQ(render_pass_generation_write(0, 0b111, orders, 3), 1);
    EXPECT_EQ(render_pass_generation_write(1, 0b111, orders, 3), 0);
    EXPECT_EQ(render_pass_generation_write(0, 0, orders, 0), -1);
    EXPECT_EQ(render_pass_generation_oldest(0b101, orders, 3), 0);
    EXPECT_EQ(render_pass_generation_oldest(0, orders, 3), -1);
    // The first argument says whether a flip is expected. If it is set, the two positions must
    // differ; if it is clear, they must be equal. The flag and both sizes must agree in either
    // case.
    EXPECT_EQ(render_pass_gen_flip_matches(1, 0, 0, 0, 320, 240, 0, 240, 0, 320, 240), 1);
    EXPECT_EQ(render_pass_gen_flip_matches(0, 0, 0, 0, 320, 240, 0, 0, 0, 320, 240), 1);
    EXPECT_EQ(render_pass_gen_flip_matches(1, 0, 0, 0, 320, 240, 0, 0, 0, 320, 240), 0);
    EXPECT_EQ(render_pass_gen_flip_matches(0, 0, 0, 0, 320, 240, 0, 0, 1, 320, 240), 0);
    EXPECT_EQ(render_pass_gen_flip_matches(0, 0, 0, 0, 320, 240, 0, 0, 0, 256, 240), 0);
    EXPECT_EQ(render_pass_gen_flip_matches(0, 0, 0, 0, 320, 240, 0, 0, 0, 320, 480), 0);

    const uint32_t alpha[3] = {0, 16384, 49152};
    const struct {
        double phase;
        int hold;
        int32_t ok;
        uint32_t lo, hi;
        double weight;
    } cases[] = {{0.5, 0, 1, 1, 2, 0.5}, {0.5, 1, 1, 1, 1, 0}, {0, 0, 1, 0, 0, 0},
                 {0.9, 0, 1, 2, 2, 0},   {0.25, 0, 1, 1, 1, 0}, {4.5, 0, 0, 0, 0, 0}};
    for (const auto& c : cases) {
        uint32_t lo = 99, hi = 99;
        double w = -1;
        ASSERT_EQ(render_pass_gen_select_mode(alpha, 3, c.hold, &lo, &hi, &w, c.phase), c.ok) << c.phase;
        if (!c.ok) continue;
        EXPECT_EQ(lo, c.lo) << c.phase;
        EXPECT_EQ(hi, c.hi) << c.phase;
        EXPECT_DOUBLE_EQ(w, c.weight) << c.phase;
    }
    uint32_t lo, hi;
    double w;
    // This form has no upper limit on the phase, so 4.5 gives the last image where the other form
    // refuses.
    EXPECT_EQ(render_pass_select(alpha, 3, &lo, &hi, &w, 4.5), 1);
    EXPECT_EQ(render_pass_gen_select(alpha, 0, &lo, &hi, &w, 0.5), 0);
}

// References written from the planner's, selection's and cost record's rules,
// run beside them over random inputs.
namespace ref {

// Rounds a phase to 16 bits and keeps it in 1 to 65535, so a planned phase can't become 0 or
// 65536, which would name the real frames at the ends of the interval.
uint32_t word(double p) { return uint32_t(std::clamp(std::floor(p * 65536.0 + 0.5), 1.0, 65535.0)); }

bool positive(double v) { return std::isfinite(v) && v > 0; }

// Builds the plan in three steps: collect the usable slots, work out how many may be run, then
// thin them evenly. The wanted count is set before the budget applies, so it can be above 0 when
// the result is empty.
std::vector<uint32_t> plan(const RenderPassPlan& p, uint32_t* wanted)
{
    *wanted = 0;
    if (p.max_passes == 0 || !positive(p.span) || !positive(p.present_period) || !std::isfinite(p.first_present) ||
        !std::isfinite(p.base))
        return {};
    double t = p.first_present;
    // Moves to the first slot strictly after base, as a slot at base shows the real frame. With
    // first -2.5, period 1 and base 0 this adds floor(2.5) + 1 = 3 periods and gives 0.5.
    if (t <= p.base) t += (std::floor((p.base - t) / p.present_period) + 1) * p.present_period;
    if (t >= p.base + p.span) return {};
    std::vector<double> kept;
    for (; t < p.base + p.span && kept.size() < 64; t += p.present_period) {
        const double ph = (t - p.base) / p.span;
        if (ph < 1.0 / 64) continue;
        // Rounding can bring the quotient up to 1 even though t is still below base + span.
        if (ph >= 1) break;
        kept.push_back(ph);
    }
    const uint32_t n = uint32_t(kept.size());
    if (n == 0) return {};
    *wanted = n;
    double k = std::min<double>({double(n), double(p.max_passes), 16.0});
    if (!(p.budget < 0)) {  // a budget that is not a number is not negative either
        const double affordable = p.cost > 0 ? std::floor(p.budget / p.cost) : p.budget > 0 ? 1 : 0;
        // The order of arguments matters for NaN: std::max and std::min return their first
        // argument when the comparison fails. A NaN budget with a positive cost therefore leaves k
        // as it was, while with an unknown cost it affords nothing.
        k = std::min(k, std::max(affordable, 0.0));
    }
    std::vector<uint32_t> out;
    if (k == n) {
        for (double ph : kept) out.push_back(word(ph));
        return out;
    }
    long previous = -1;
    for (uint32_t j = 0; j < uint32_t(k); ++j) {
        // Takes the middle of each of k equal parts of the list. If k is 0 the loop does not run,
        // so the division by k is not reached.
        const long index = std::min<long>(long(std::floor((j + 0.5) * n / uint32_t(k))), long(n) - 1);
        if (index == previous) continue;
        previous = index;
        out.push_back(word(kept[size_t(index)]));
    }
    return out;
}

// One selection answer: the lower and upper image, and the weight of the upper one. Equal indices
// go with weight 0, meaning a single image.
struct Pick {
    int32_t ok;
    uint32_t lo, hi;
    double weight;
};

Pick select(const std::vector<uint32_t>& a, bool hold, bool limit, double phase)
{
    // A refusal returns 99, 99 and -1, the values the tests put in their output variables
    // beforehand. Comparing them proves that a refused call leaves the outputs untouched.
    if ((limit && (phase > 4 || std::isnan(phase))) || a.empty()) return {0, 99, 99, -1};
    Pick r{1, 0, 0, 0};
    const double x = phase * 65536.0;
    // Written as a negated comparison so that a NaN phase enters the search. No alpha is above
    // NaN, so without the limit it ends on the last image.
    if (!(x <= a[0])) {
        size_t i = 0;
        while (i + 1 < a.size() && !(a[i + 1] > x)) ++i;  // the first alpha above x; none above a NaN
        if (i + 1 == a.size()) {
            r.lo = r.hi = uint32_t(i);
        } else {
            // The weight is the distance into the gap. Within 1/256 of either end the nearer image
            // is used alone: between 16384 and 49152 that margin is 128, so 16512 still shows only
            // the lower image.
            const double f = a[i + 1] == a[i] ? 0 : (x - a[i]) / (double(a[i + 1]) - double(a[i]));
            if (f <= 1.0 / 256)
                r.lo = r.hi = uint32_t(i);
            else if (f >= 255.0 / 256)
                r.lo = r.hi = uint32_t(i + 1);
            else
                r.lo = uint32_t(i), r.hi = uint32_t(i + 1), r.weight = f;
        }
    }
    // Hold applies after the snapping, so a phase within 1/256 of the upper image holds the upper
    // one.
    if (hold) r.hi = r.lo, r.weight = 0;
    return r;
}

// Adds one measured pass. It warms up with three samples, then averages, and settles the next
// re-warm interval when a warm-up that follows a re-warm completes.
void cost_add(RenderPassCost& c, bool allocated, double ticks)
{
    // The negated test also rejects NaN. A rejected sample changes nothing, not even the skip
    // count.
    if (!(ticks >= 0) || std::isinf(ticks)) return;
    // Passes that allocated are left out as unusually slow, but at most 8 in a row. The ninth is
    // accepted, so constant allocation cannot keep the estimate unknown for good.
    if (allocated && c.warmup_skips < 8) {
        ++c.warmup_skips;
        return;
    }
    c.warmup_skips = 0;
    // Any accepted sample restarts the plan count, so a re-warm needs an unbroken run of plans
    // without one. A skipped sample does not restart it.
    c.plans_since_rewarm = 0;
    if (c.count < 3) {
        c.samples[c.count++] = ticks;
        if (c.count == 3) {
            const double a = c.samples[0], b = c.samples[1], d = c.samples[2];
            // Median of three without sorting. For 30, 10, 20 it is max(10, min(30, 20)) = 20.
            c.estimate = std::max(std::min(a, b), std::min(std::max(a, b), d));
            // The reference is above 0 only after a re-warm that had a positive estimate, so the
            // very first warm-up leaves the interval alone.
            if (c.rewarm_reference > 0) {
                const uint32_t interval = c.rewarm_interval ? c.rewarm_interval : 30;
                c.rewarm_interval = c.estimate > 0.75 * c.rewarm_reference ? std::min(2 * interval, 960u) : 0;
                c.rewarm_reference = 0;
            }
        }
        return;
    }
    c.estimate = c.estimate > 0 ? 0.75 * c.estimate + 0.25 * ticks : ticks;
}

// Counts a plan and returns 1 when it starts a re-warm. Plans made during warm-up are not counted,
// because there is no finished estimate to doubt yet.
int note_plan(RenderPassCost& c)
{
    if (c.count < 3) return 0;
    ++c.plans_since_rewarm;
    if (c.plans_since_rewarm < (c.rewarm_interval ? c.rewarm_interval : 30)) return 0;
    // The old estimate has to be saved before the new samples overwrite it, as the next median is
    // judged against it.
    c.rewarm_reference = c.estimate;
    c.count = c.warmup_skips = c.plans_since_rewarm = 0;
    return 1;
}

bool same(const RenderPassCost& a, const RenderPassCost& b)
{
    return a.estimate == b.estimate && a.count == b.count && a.warmup_skips == b.warmup_skips &&
           a.plans_since_rewarm == b.plans_since_rewarm && a.rewarm_interval == b.rewarm_interval &&
           a.rewarm_reference == b.rewarm_reference && std::equal(a.samples, a.samples + a.count, b.samples);
}

}  // namespace ref

TEST(PassPlan, RandomPlansAgreeWithTheRules)
{
    // The fixed seed makes a failing round repeatable. The standard fixes the output of mt19937,
    // but not that of uniform_real_distribution, so values can differ between standard libraries.
    std::mt19937 rng(104);
    const auto real = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };
    const auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    // Replaces about one value in eight with NaN, an infinity, zero or the negated value, so the
    // planner's input checks are exercised in combination.
    const auto odd = [&](double v) {
        switch (pick(40)) {
        case 0: return nan;
        case 1: return inf;
        case 2: return -inf;
        case 3: return 0.0;
        case 4: return -v;
        default: return v;
        }
    };
    for (int round = 0; round < 20000; ++round) {
        RenderPassPlan p{};
        // Present slots on a grid of the period now and then, so that a slot falls exactly on base or on 1/64.
        p.present_period = odd(pick(4) == 0 ? 0.25 * (1 + pick(8)) : real(0.05, 3));
        p.base = odd(pick(3) == 0 ? double(int(pick(21)) - 10) : real(-10, 10));
        p.span = odd(pick(4) == 0 ? double(1 + pick(16)) : real(0.05, 40));
        p.first_present =
            odd(pick(3) == 0 && std::isfinite(p.base) ? p.base + (pick(2) ? p.span / 64 : 0) : real(-20, 20));
        p.cost = pick(3) == 0 ? 0 : odd(real(0.01, 5));
        p.budget = pick(4) == 0 ? -1 : pick(5) == 0 ? 0 : odd(real(0, 20));
        p.max_passes = pick(4) == 0 ? 64 : pick(20);
        // The array has one entry more than the 64 collected slots, which makes a write just past
        // them visible. The fill value is above 65535 and so cannot be mistaken for a phase.
        uint32_t out[65], wanted = 77, want_wanted = 0;
        std::fill(std::begin(out), std::end(out), 0xDEADBEEFu);
        const std::vector<uint32_t> want = ref::plan(p, &want_wanted);
        const uint32_t n = render_pass_plan_phases(&p, out, &wanted);
        // Nothing is written past the phases returned.
        ASSERT_EQ(std::count(out + std::min(n, 64u), std::end(out), 0xDEADBEEFu), 65 - std::min(n, 64u)) << round;
        ASSERT_EQ(std::vector<uint32_t>(out, out + std::min(n, 64u)), want)
            << round << ": first " << p.first_present << " period " << p.present_period << " base " << p.base
            << " span " << p.span << " cost " << p.cost << " budget " << p.budget << " max " << p.max_passes;
        ASSERT_EQ(wanted, want_wanted) << round;
        // The wanted output is optional, and leaving it out must not change the number of phases.
        EXPECT_EQ(render_pass_plan_phases(&p, out, nullptr), n) << round;
    }
    uint32_t out[64], wanted = 5;
    const RenderPassPlan p = plan_of(0, 1, 0, 4, 0, -1, 16);
    // A missing plan or output array gives no phases and must still set wanted to 0, so a caller
    // does not read a stale count.
    EXPECT_EQ(render_pass_plan_phases(nullptr, out, &wanted), 0u);
    EXPECT_EQ(wanted, 0u);
    wanted = 5;
    EXPECT_EQ(render_pass_plan_phases(&p, nullptr, &wanted), 0u);
    EXPECT_EQ(wanted, 0u);
}

TEST(PassPlan, RandomSelectionsAgreeWithTheRules)
{
    std::mt19937 rng(105);
    const auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    for (int round = 0; round < 20000; ++round) {
        // Covers 0 to 17 images, including the empty list.
        std::vector<uint32_t> a(pick(18));
        uint32_t v = pick(3) ? 0 : pick(2000);
        // Gaps of every size, down to none and to a single step.
        for (uint32_t& x : a) x = v, v += pick(3) == 0 ? pick(3) : pick(20000);
        double phase;
        switch (pick(6)) {
        case 0: phase = a.empty() ? 0 : a[pick(uint32_t(a.size()))] / 65536.0; break;
        case 1: phase = std::numeric_limits<double>::quiet_NaN(); break;
        // Exactly 4 is still accepted and the smallest step above it is refused.
        case 2: phase = 4 + (pick(2) ? 0 : 1e-9); break;
        case 3:
            // Just inside or outside 1/256 and 255/256 of a gap.
            if (a.size() >= 2) {
                const size_t i = pick(uint32_t(a.size() - 1));
                const double f = (pick(2) ? 1.0 / 256 : 255.0 / 256) + (int(pick(3)) - 1) * 1e-7;
                phase = (a[i] + f * (double(a[i + 1]) - a[i])) / 65536.0;
                break;
            }
            [[fallthrough]];
        default: phase = std::uniform_real_distribution<double>(-0.5, 4.5)(rng);
        }
        // An empty list is passed both as null and as whatever data() returns for an empty vector.
        const uint32_t* alphas = a.empty() && pick(2) ? nullptr : a.data();
        for (int form = 0; form < 4; ++form) {
            // Forms 0 and 1 are the mode call without and with hold, form 2 is the call without a
            // hold argument, and form 3 is the one without the phase limit.
            const bool hold = form == 1, limit = form != 3;
            const ref::Pick want = ref::select(a, hold, limit, phase);
            uint32_t lo = 99, hi = 99;
            double w = -1;
            const uint32_t n = uint32_t(a.size());
            const int32_t ok = form == 3   ? render_pass_select(alphas, n, &lo, &hi, &w, phase)
                               : form == 2 ? render_pass_gen_select(alphas, n, &lo, &hi, &w, phase)
                                           : render_pass_gen_select_mode(alphas, n, hold, &lo, &hi, &w, phase);
            ASSERT_EQ(ok, want.ok) << round << " form " << form << " phase " << phase;
            EXPECT_EQ(lo, want.lo) << round << " form " << form << " phase " << phase;
            EXPECT_EQ(hi, want.hi) << round << " form " << form << " phase " << phase;
            EXPECT_EQ(w, want.weight) << round << " form " << form << " phase " << phase;
        }
    }
    // The outputs are each optional; no images is no answer.
    const uint32_t a[2] = {0, 32768};
    // With all outputs null the call must still report that an image was found.
    EXPECT_EQ(render_pass_gen_select_mode(a, 2, 0, nullptr, nullptr, nullptr, 0.25), 1);
    uint32_t lo = 0, hi = 0;
    double w = 0;
    EXPECT_EQ(render_pass_select(nullptr, 2, &lo, &hi, &w, 0.25), 0);
    EXPECT_EQ(render_pass_gen_select(nullptr, 2, &lo, &hi, &w, 0.25), 0);
}

TEST(PassPlan, RandomCostSamplesAgreeWithTheRules)
{
    std::mt19937 rng(106);
    const auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    uint32_t rewarms_seen = 0, doubled_seen = 0;
    for (int run = 0; run < 200; ++run) {
        RenderPassCost c{}, want{};
        // Bursts of plans without passes (long enough to reach a re-warm) between bursts of passes.
        uint32_t plans_left = 0, passes_left = 0;
        uint32_t rewarms = 0;
        for (int step = 0; step < 1500; ++step) {
            // Bursts last up to 70 steps, so one burst of plans can pass the default interval of
            // 30. Longer intervals need several bursts of plans in a row.
            if (!plans_left && !passes_left) (pick(2) ? plans_left : passes_left) = 1 + pick(pick(2) ? 70 : 6);
            if (plans_left) {
                --plans_left;
                const int answer = ref::note_plan(want);
                rewarms += uint32_t(answer);
                ASSERT_EQ(render_pass_cost_note_plan(&c), answer) << run << "/" << step;
            } else {
                --passes_left;
                double t = std::uniform_real_distribution<double>(0, 100)(rng);
                // Each run drifts upwards or downwards so that re-warms find higher and lower costs.
                t *= run & 1 ? 1 + step / 40.0 : 1 / (1 + step / 40.0);
                switch (pick(30)) {
                case 0: t = -1; break;
                case 1: t = std::numeric_limits<double>::quiet_NaN(); break;
                case 2: t = std::numeric_limits<double>::infinity(); break;
                case 3: t = 0; break;
                }
                // Every third run allocates half the time, which makes eight skips in a row likely
                // enough to reach the limit.
                const bool allocated = pick(run % 3 == 0 ? 2 : 8) == 0;
                render_pass_cost_add(&c, allocated, t);
                ref::cost_add(want, allocated, t);
            }
            ASSERT_TRUE(ref::same(c, want)) << run << "/" << step << ": estimate " << c.estimate << " vs "
                                            << want.estimate << ", count " << c.count << " vs " << want.count
                                            << ", interval " << c.rewarm_interval << " vs " << want.rewarm_interval;
            ASSERT_EQ(render_pass_cost_estimate(&c), want.count >= 3 ? want.estimate : 0) << run << "/" << step;
            // Counts steps spent with a doubled interval, not the doublings themselves.
            doubled_seen += want.rewarm_interval > 30;
        }
        rewarms_seen += rewarms;
    }
    // Guards the test itself: if the random sequences stopped reaching re-warms and doubled
    // intervals, the comparisons above would pass without testing them.
    EXPECT_GT(rewarms_seen, 100u);
    EXPECT_GT(doubled_seen, 10u);
    render_pass_cost_add(nullptr, 0, 5);
    EXPECT_EQ(render_pass_cost_estimate(nullptr), 0.0);
    EXPECT_EQ(render_pass_cost_note_plan(nullptr), 0);
}

TEST(PassPlan, RandomBudgetsCapsAndSlotsAgreeWithTheRules)
{
    std::mt19937 rng(107);
    const auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto value = [&] {
        switch (pick(12)) {
        case 0: return nan;
        case 1: return -std::uniform_real_distribution<double>(0, 10)(rng);
        case 2: return 0.0;
        default: return std::uniform_real_distribution<double>(0, 10)(rng);
        }
    };
    for (int round = 0; round < 20000; ++round) {
        const double spare = value(), prior = value(), span = value(), fraction = pick(4) == 0 ? 1 + value() : value();
        // A NaN in spare or prior yields the whole span, because std::min returns its first
        // argument when the comparison with NaN fails. A NaN span or fraction fails the test for
        // being positive and yields 0.
        const double want = span > 0 && fraction > 0
                                ? std::min(span, (std::max(spare, 0.0) + std::max(prior, 0.0)) * std::min(fraction, 1.0))
                                : 0;
        const double got = render_pass_budget(spare, prior, span, fraction);
        ASSERT_TRUE(got == want || (std::isnan(got) && std::isnan(want))) << round;
        const double avg = value(), sample = pick(10) == 0 ? std::numeric_limits<double>::infinity() : value();
        const double ema = sample >= 0 && std::isfinite(sample) ? (avg > 0 ? 0.75 * avg + 0.25 * sample : sample) : avg;
        const double e = render_pass_ema(avg, sample);
        // A rejected sample returns the average as it was, which may be NaN, and NaN does not
        // equal itself.
        ASSERT_TRUE(e == ema || (std::isnan(e) && std::isnan(ema))) << round;

        // Sizes around the ones where 2^28 bytes hold exactly 16 or 17 images of 12 bytes a pixel.
        const int32_t w = pick(3) == 0 ? int32_t(pick(9000)) - 10 : int32_t(1 + pick(2)) << pick(13),
                      h = pick(2) ? int32_t(1398101 / std::max(w, 1)) + int32_t(pick(5)) - 2 : int32_t(pick(5000)) - 5;
        uint32_t cap = 0;
        if (w > 0 && h > 0) {
            const double fit = std::floor(268435456.0 / (double(w) * double(h) * 12));
            cap = fit <= 16 ? uint32_t(fit) : 17;
        }
        ASSERT_EQ(render_pass_image_cap(w, h), cap) << w << "x" << h;

        // The current slot may be -1 or lie past the last one, and the mask may name slots beyond
        // n. Neither may affect the answer.
        const int32_t n = int32_t(pick(4)), current = int32_t(pick(5)) - 1;
        const uint32_t mask = pick(8);
        // Orders from 0 to 3 make ties common, and a tie goes to the lower index. Without orders
        // the first eligible slot wins.
        uint64_t orders[3] = {pick(4), pick(4), pick(4)};
        const uint64_t* ord = pick(6) == 0 ? nullptr : orders;
        int32_t write = -1, oldest = -1;
        for (int32_t i = 0; i < n && write < 0; ++i)
            if (i != current && !(mask & (1u << i))) write = i;
        for (int32_t i = 0; i < n && n > 0; ++i) {
            if (!(mask & (1u << i))) continue;
            if (oldest < 0 || (ord && ord[i] < ord[oldest])) oldest = i;
        }
        // Only when no slot is free is a used one replaced. With a single slot that is also the
        // current one, the answer stays -1.
        if (write < 0 && n > 0) {
            for (int32_t i = 0; i < n; ++i)
                if (i != current && (mask & (1u << i)) && (write < 0 || (ord && ord[i] < ord[write]))) write = i;
        }
        ASSERT_EQ(render_pass_generation_write(current, mask, ord, n), write) << round;
        ASSERT_EQ(render_pass_generation_oldest(mask, ord, n), oldest) << round;

        const int32_t f[11] = {int32_t(pick(2)), int32_t(pick(2)), int32_t(pick(2)), int32_t(pick(3)),
                               int32_t(pick(2)), int32_t(pick(2)), int32_t(pick(2)), int32_t(pick(2)),
                               int32_t(pick(3)), int32_t(pick(2)), int32_t(pick(2))};
        // The two flags at 3 and 8 are compared as true or false, so 1 and 2 match. The outer
        // inequality demands equal positions without a flip and different ones with it.
        const bool flip = (f[3] != 0) == (f[8] != 0) && f[4] == f[9] && f[5] == f[10] &&
                          ((f[0] != 0) != (f[1] == f[6] && f[2] == f[7]));
        ASSERT_EQ(render_pass_gen_flip_matches(f[0] * (1 + int32_t(pick(3))), f[1], f[2], f[3], f[4], f[5], f[6], f[7],
                                               f[8], f[9], f[10]),
                  flip ? 1 : 0)
            << round;

        std::vector<uint32_t> alphas(1 + pick(17));
        uint32_t v = 0;
        // About a third or more of the neighbours are equal, to test that a new pass goes behind
        // all images of its own phase.
        for (size_t i = 1; i < alphas.size(); ++i) alphas[i] = v += pick(3) == 0 ? 0 : pick(9000);
        const uint32_t alpha = pick(3) == 0 ? alphas[pick(uint32_t(alphas.size()))] + pick(2) : pick(80000);
        uint32_t index = uint32_t(alphas.size());
        while (index >= 2 && alphas[index - 1] > alpha) --index;
        // The result is at least 1 because the image at index 0 keeps its place even when the new
        // phase is lower.
        ASSERT_EQ(render_pass_generation_insert_index(alphas.data(), uint32_t(alphas.size()), alpha),
                  std::max(index, 1u))
            << round;
    }
}

TEST(StereoShed, ShedsWhileOverBudgetWithProbes)
{
    unsetenv("PSX_STEREO_SHED");
    StereoShedPolicy p;
    stereo_shed_policy_init(&p);
    stereo_shed_policy_set_budget(&p, 10);
    // The first cost after a start is taken whole, so the average is 20 at once and already above
    // the budget of 10.
    stereo_shed_policy_note_pair(&p, 0, 1, 20);  // over budget
    int shed = 0;
    for (int i = 0; i < 8; ++i) shed += stereo_shed_policy_should_shed(&p, 100 + uint64_t(i));
    EXPECT_EQ(shed, 8);
    EXPECT_EQ(stereo_shed_policy_should_shed(&p, 110), 0);  // the ninth is a probe
    EXPECT_EQ(p.probe_pending, 1);
    // The cost of a probe replaces the average. Mixed in as usual it would give 0.9 * 20 + 0.1 * 5
    // = 18.5, still over budget, and shedding would go on long after the load had dropped.
    stereo_shed_policy_note_pair(&p, 111, 1, 5);  // the probe is within budget
    EXPECT_EQ(p.shedding, 0);
    EXPECT_EQ(stereo_shed_policy_should_shed(&p, 112), 0);

    // A reset forgets the costs and the streak but keeps the budget, so the same cost of 20 is
    // over budget again.
    stereo_shed_policy_reset(&p);
    stereo_shed_policy_note_pair(&p, 0, 1, 20);
    EXPECT_EQ(stereo_shed_policy_should_shed(&p, 1000), 1);
    EXPECT_EQ(stereo_shed_policy_should_shed(&p, 1300), 0);  // 250 ms passed: probe
    // Between budget x hysteresis and budget shedding continues; below it ends.
    p.avg_ms = 9.5;
    p.probe_pending = 0;
    // The band runs from 10 * 0.9 = 9 to 10. At 9.5 the earlier state holds, which stops the
    // policy from switching back and forth around the budget.
    EXPECT_EQ(stereo_shed_policy_should_shed(&p, 1301), 1);
    p.avg_ms = 8.9;
    EXPECT_EQ(stereo_shed_policy_should_shed(&p, 1302), 0);
    EXPECT_EQ(p.shedding, 0);
}

// The shed rules written out again, to run beside the policy.
struct ShedModel {
    StereoShedPolicy p{};
    // A clock that went backwards counts as no time passed, where plain unsigned subtraction would
    // give a huge age.
    static uint64_t since(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }
    // Decides one pair: 1 sheds it, 0 lets it be drawn. Shedding starts strictly above the budget
    // and ends strictly below budget times hysteresis.
    int should(uint64_t now)
    {
        if (!p.enabled) return 0;
        const bool over = p.avg_ms > p.budget_ms;
        if (over && !p.shedding) p.shedding = 1, p.streak = 0, p.streak_start_ms = now;
        if (!over && p.avg_ms < p.budget_ms * p.hysteresis) {
            p.shedding = p.streak = 0;
            return 0;
        }
        if (!over && !p.shedding) return 0;
        // A streak ends by count or by age, whichever comes first. Without that no pair would be
        // drawn and no new cost could ever end the shedding.
        if (p.streak < p.max_streak && double(since(now, p.streak_start_ms)) < p.probe_ms) {
            ++p.streak, ++p.total_sheds;
            return 1;
        }
        // The probe begins a new streak and leaves shedding on, so the following calls shed again
        // until the cost of the probe is noted.
        p.probe_pending = 1, p.streak = 0, p.streak_start_ms = now;
        return 0;
    }
    void note(uint64_t now, int published, double ms)
    {
        ms = ms < 0 ? 0 : ms;
        if (p.probe_pending) {
            p.probe_pending = 0;
            p.avg_ms = ms;
            // A probe exactly at the budget ends shedding, in line with the strict test that
            // starts it.
            if (ms <= p.budget_ms) p.shedding = p.streak = 0;
        } else {
            // An ordinary cost counts for a tenth: an average of 10 followed by 20 becomes 11.
            p.avg_ms = p.samples ? 0.9 * p.avg_ms + 0.1 * ms : ms;
        }
        ++p.samples;
        // The cost counts whether or not the pair was published, but only a published pair renews
        // the age.
        if (published) p.last_pair_ms = now, p.has_last_pair = 1;
    }
};

// Compares each field on its own with non-fatal checks, so one failing step reports every field
// that differs.
void expect_same(const StereoShedPolicy& a, const StereoShedPolicy& b, int step)
{
    EXPECT_EQ(a.enabled, b.enabled) << step;
    EXPECT_EQ(a.budget_ms, b.budget_ms) << step;
    EXPECT_EQ(a.probe_ms, b.probe_ms) << step;
    EXPECT_EQ(a.max_streak, b.max_streak) << step;
    EXPECT_EQ(a.hysteresis, b.hysteresis) << step;
    EXPECT_EQ(a.avg_ms, b.avg_ms) << step;
    EXPECT_EQ(a.shedding, b.shedding) << step;
    EXPECT_EQ(a.probe_pending, b.probe_pending) << step;
    EXPECT_EQ(a.streak, b.streak) << step;
    EXPECT_EQ(a.streak_start_ms, b.streak_start_ms) << step;
    EXPECT_EQ(a.last_pair_ms, b.last_pair_ms) << step;
    EXPECT_EQ(a.has_last_pair, b.has_last_pair) << step;
    EXPECT_EQ(a.samples, b.samples) << step;
    EXPECT_EQ(a.total_sheds, b.total_sheds) << step;
}

TEST(StereoShed, RandomPairCostsAgreeWithTheRules)
{
    for (const char* v : {"PSX_STEREO_SHED", "PSX_STEREO_SHED_PROBE_MS", "PSX_STEREO_SHED_MAX_STREAK",
                          "PSX_STEREO_SHED_HYSTERESIS"})
        unsetenv(v);
    std::mt19937 rng(77);
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    for (int run = 0; run < 40; ++run) {
        StereoShedPolicy p;
        // Fills the policy with garbage first, so a field that the init call left unset would
        // differ from the zeroed model.
        std::memset(&p, 0x7f, sizeof p);
        stereo_shed_policy_init(&p);
        ShedModel m;
        m.p.enabled = 1, m.p.probe_ms = 250, m.p.max_streak = 8, m.p.hysteresis = 0.9;
        // Some runs change the streak limit, the probe time and hysteresis, or switch the policy
        // off, always on both sides.
        if (run % 4 == 1) p.max_streak = m.p.max_streak = 1 + int32_t(pick(4));
        if (run % 4 == 2) p.probe_ms = m.p.probe_ms = 10 + pick(60), p.hysteresis = m.p.hysteresis = 0.5 + pick(6) / 10.0;
        if (run % 8 == 3) p.enabled = m.p.enabled = 0;
        expect_same(p, m.p, -1);
        uint64_t now = pick(2) ? 0 : 1000 + pick(1000);
        for (int step = 0; step < 400; ++step) {
            // Time sometimes steps back by up to 19 ms. The check for more than 20 keeps the
            // unsigned subtraction from wrapping.
            now = pick(10) == 0 && now > 20 ? now - pick(20) : now + pick(pick(3) ? 8 : 120);
            const double budget = 4 + pick(8);
            switch (pick(9)) {
            case 0: {
                const double ms = pick(6) == 0 ? -double(pick(5)) : budget;
                stereo_shed_policy_set_budget(&p, ms);
                m.p.budget_ms = ms < 0 ? 0 : ms;
                break;
            }
            case 1: case 2: case 3: case 4:
                ASSERT_EQ(stereo_shed_policy_should_shed(&p, now), m.should(now)) << run << " " << step;
                break;
            case 5: case 6: case 7: {
                // Costs around the budget and its hysteresis band, exact edges included.
                const double edges[] = {m.p.budget_ms, m.p.budget_ms * m.p.hysteresis, m.p.budget_ms + 0.5,
                                        m.p.budget_ms * m.p.hysteresis - 0.5, -1, 2 * m.p.budget_ms + 3, 0};
                const double ms = pick(2) ? edges[pick(7)] : pick(300) / 10.0;
                // Gives values from -1 to 2, as any nonzero value counts as published.
                const int published = int(pick(3)) - (pick(4) == 0 ? 1 : 0);
                stereo_shed_policy_note_pair(&p, now, published, ms);
                m.note(now, published, ms);
                break;
            }
            default:
                if (pick(6) == 0) {
                    stereo_shed_policy_reset(&p);
                    // The model clears just these fields. The settings, the budget, the last
                    // pair's time and the total of sheds survive a reset.
                    m.p.avg_ms = 0, m.p.shedding = m.p.probe_pending = m.p.streak = 0, m.p.streak_start_ms = 0;
                    m.p.samples = 0;
                }
                break;
            }
            expect_same(p, m.p, step);
            EXPECT_EQ(stereo_shed_policy_streak_sheds(&p), uint32_t(m.p.streak));
            EXPECT_EQ(stereo_shed_policy_streak_ms(&p, now),
                      m.p.shedding ? uint32_t(ShedModel::since(now, m.p.streak_start_ms)) : 0u);
            EXPECT_EQ(stereo_shed_policy_avg_ms(&p), m.p.avg_ms);
            EXPECT_EQ(stereo_shed_policy_pair_age_ms(&p, now),
                      m.p.has_last_pair ? ShedModel::since(now, m.p.last_pair_ms) : 0u);
            // Stops at the first difference, since all later steps would differ too and bury the
            // useful message.
            if (::testing::Test::HasFailure()) return;
        }
    }
}

TEST(StereoShed, SwitchesAreClampedAndNullPoliciesIgnored)
{
    // One row of switch texts and the settings they must lead to. An unset switch keeps its
    // default, and numbers are held to 10 to 5000 ms, 1 to 240 sheds and 0.5 to 1. Text that is no
    // number ends at the lower bound, not the default: "abc" gives 10 ms. Hexadecimal is read, so
    // "0x10" is a streak of 16.
    struct Case {
        const char* shed;
        const char* probe;
        const char* streak;
        const char* hysteresis;
        int enabled;
        double probe_ms;
        int max_streak;
        double hyst;
    } cases[] = {
        {nullptr, nullptr, nullptr, nullptr, 1, 250, 8, 0.9},
        {"0", "", "", "", 0, 250, 8, 0.9},
        {"", "10", "2", "0.5", 0, 10, 2, 0.5},
        {"1", "9", "1", "0.4", 1, 10, 1, 0.5},
        {"yes", "5000", "240", "1", 1, 5000, 240, 1},
        {"0x", "5001", "241", "1.1", 0, 5000, 240, 1},
        {"2", "abc", "0", "x", 1, 10, 1, 0.5},
        {nullptr, "nan", "-7", "nan", 1, 10, 1, 0.5},
        {nullptr, "11.5", "0x10", "0.75", 1, 11.5, 16, 0.75},
        {nullptr, "4999", "239", "0.99", 1, 4999, 239, 0.99},
    };
    auto set = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
    for (const Case& c : cases) {
        set("PSX_STEREO_SHED", c.shed);
        set("PSX_STEREO_SHED_PROBE_MS", c.probe);
        set("PSX_STEREO_SHED_MAX_STREAK", c.streak);
        set("PSX_STEREO_SHED_HYSTERESIS", c.hysteresis);
        StereoShedPolicy p;
        stereo_shed_policy_init(&p);
        // The switches are applied on top of the defaults, so the policy has to be initialised
        // first.
        stereo_shed_policy_configure_from_env(&p);
        EXPECT_EQ(p.enabled, c.enabled) << (c.shed ? c.shed : "(none)");
        EXPECT_EQ(p.probe_ms, c.probe_ms) << (c.probe ? c.probe : "(none)");
        EXPECT_EQ(p.max_streak, c.max_streak) << (c.streak ? c.streak : "(none)");
        EXPECT_EQ(p.hysteresis, c.hyst) << (c.hysteresis ? c.hysteresis : "(none)");
    }
    for (const char* v : {"PSX_STEREO_SHED", "PSX_STEREO_SHED_PROBE_MS", "PSX_STEREO_SHED_MAX_STREAK",
                          "PSX_STEREO_SHED_HYSTERESIS"})
        unsetenv(v);

    // The calls without a result only have to return; those with one must give zero.
    stereo_shed_policy_init(nullptr);
    stereo_shed_policy_configure_from_env(nullptr);
    stereo_shed_policy_set_budget(nullptr, 1);
    stereo_shed_policy_reset(nullptr);
    stereo_shed_policy_note_pair(nullptr, 1, 1, 1);
    EXPECT_EQ(stereo_shed_policy_should_shed(nullptr, 1), 0);
    EXPECT_EQ(stereo_shed_policy_streak_sheds(nullptr), 0u);
    EXPECT_EQ(stereo_shed_policy_streak_ms(nullptr, 1), 0u);
    EXPECT_EQ(stereo_shed_policy_avg_ms(nullptr), 0.0);
    EXPECT_EQ(stereo_shed_policy_pair_age_ms(nullptr, 1), 0u);

    // A streak older than 32 bits of milliseconds reads as the largest.
    StereoShedPolicy p;
    stereo_shed_policy_init(&p);
    stereo_shed_policy_set_budget(&p, 1);
    // The pair was not published, yet its cost of 5 still puts the policy over the budget of 1.
    stereo_shed_policy_note_pair(&p, 0, 0, 5);
    ASSERT_EQ(stereo_shed_policy_should_shed(&p, 10), 1);
    EXPECT_EQ(stereo_shed_policy_streak_ms(&p, 10 + (uint64_t(1) << 33)), 0xFFFFFFFFu);
    // Time 5 lies before the start of the streak at 10 and reads as an age of 0.
    EXPECT_EQ(stereo_shed_policy_streak_ms(&p, 5), 0u);
    // A budget raised during a streak ends it at the next question, streak and all.
    ASSERT_EQ(stereo_shed_policy_should_shed(&p, 11), 1);
    EXPECT_EQ(stereo_shed_policy_streak_sheds(&p), 2u);
    stereo_shed_policy_set_budget(&p, 100);
    EXPECT_EQ(stereo_shed_policy_should_shed(&p, 12), 0);
    EXPECT_EQ(stereo_shed_policy_streak_sheds(&p), 0u);
    EXPECT_EQ(stereo_shed_policy_streak_ms(&p, 12), 0u);
}

TEST(StereoShed, PairFreshness)
{
    const uint64_t v = 564480;
    // A pair stays fresh for 24 times v, the limit included, and one more unit makes it stale. A
    // pair dated after the current time is not fresh either.
    EXPECT_EQ(render_pass_stereo_pair_fresh(1000, 1000 + 24 * v, v), 1);
    EXPECT_EQ(render_pass_stereo_pair_fresh(1000, 1000 + 24 * v + 1, v), 0);
    EXPECT_EQ(render_pass_stereo_pair_fresh(1001, 1000, v), 0);
}

TEST(PassPlan, APassGoesAfterEveryImageOfAnEqualOrLowerPhase)
{
    const uint32_t alphas[] = {0, 16384, 49152};
    struct Case {
        // An equal phase goes behind: 16384 gives index 2, not 1. The last row passes a count of
        // 1, so only the first alpha is looked at.
        uint32_t count, alpha, index;
    } cases[] = {{3, 40000, 2}, {3, 16384, 2}, {3, 60000, 3}, {3, 100, 1}, {1, 5, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(render_pass_generation_insert_index(alphas, c.count, c.alpha), c.index) << c.alpha;
}

}  // namespace
