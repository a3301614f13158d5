/*
 * Checks the pacing functions in two ways: worked cases with fixed numbers, then a second
 * statement of the same rules, in namespace model, run beside the product on pseudo-random input.
 * Functions without state are compared by their results. The breaker, cost, ceiling and pace
 * records each get the same calls as their model, and after every step their fields must be equal
 * to the last bit, so the model has to keep the product's order of arithmetic as well as its
 * rules. Fixed seeds make a failing run and step repeatable.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "runtime/render/opengl/thread/fg_pacing.h"

namespace {

// The expected count is the smallest n whose display intervals fill at least 0.985 of the frame,
// capped at 64. At 60 frames a second, 121 Hz gives 2 / 2.0167 = 0.992, so two slots do, while
// 121.9 Hz gives 2 / 2.0317 = 0.984 and needs a third.
TEST(FgPacing, SlotsPerGuestFrame)
{
    struct Case {
        double frame_s, hz;
        int32_t slots;
    } cases[] = {
        {1 / 59.94, 144, 3}, {1 / 60.0, 120, 2}, {1 / 60.0, 121, 2},  {1 / 60.0, 121.9, 3},
        {1 / 59.94, 59.94, 1}, {1.0, 64, 64},   {1.0, 500, 64},       {0, 144, 0},
        {1 / 60.0, 0, 0},
        {1.0, 63.5, 63},   // the last slot count the search tries
        {1.0, 62.9, 62},
        {1.0, 7.106598984771574, 7},  // seven slots fill exactly 0.985 of the frame
    };
    for (const Case& c : cases) EXPECT_EQ(fg_slots(c.frame_s, c.hz), c.slots) << c.frame_s << " " << c.hz;
    EXPECT_DOUBLE_EQ(fg_plan_hz(1 / 59.94, 144), 3 * 59.94);
    // Without a usable frame time the display rate comes back unchanged.
    EXPECT_DOUBLE_EQ(fg_plan_hz(0, 144), 144);
}

TEST(FgPacing, PlanStepDueAndPhase)
{
    const double f = 1 / 60.0;
    EXPECT_EQ(fg_plan(4, f, 61, 0.001, 0.001, 0.85), 0);        // one slot only
    // The budget is 0.85 f and the real frame takes 0.6 f. The 0.25 f left is less than a third of
    // the budget, 0.283 f.
    EXPECT_EQ(fg_plan(4, f, 180, f * 0.6, 0, 0.85), 0);         // no cost, less than a third free
    EXPECT_EQ(fg_plan(4, f, 180, 0.001, 0, 0.85), 1);           // no cost, room
    EXPECT_EQ(fg_plan(4, f, 180, 0.001, 0.001, 0.85), 2);       // limited by slots - 1
    EXPECT_EQ(fg_plan(1, f, 180, 0.001, 0.001, 0.85), 1);       // limited by the ceiling
    // Five slots leave four to fill, but the room is 14.17 - 4 = 10.17 ms, and 10.17 / 4 rounds
    // down to 2.
    EXPECT_EQ(fg_plan(4, f, 300, 0.004, 0.004, 0.85), 2);       // limited by room
    EXPECT_EQ(fg_plan(4, 2.0, 1.0, 0.001, 0.001, 0.85), 1);     // a rate of one slot a second
    EXPECT_EQ(fg_plan(4, 4.0, 0.75, 0.001, 0.001, 0.85), 2);
    EXPECT_EQ(fg_plan(4, f, 180, 0, 0, 0), 0);            // no share of the frame: no room, even without a cost
    EXPECT_EQ(fg_plan(4, 0.75, 4, 0.5, 0, 1.0), 1);       // no cost, exactly a third free
    EXPECT_DOUBLE_EQ(fg_step_s(2, f, 144), 1 / 144.0);
    // With no display rate the frame is split evenly among the real frame and n generated ones:
    // 0.03 / 3.
    EXPECT_DOUBLE_EQ(fg_step_s(2, 0.03, 0), 0.01);
    // A previous due time of 0 means there is none, so the step counts from now.
    EXPECT_EQ(fg_next_due(0, 1000, 100), 1100u);
    EXPECT_EQ(fg_next_due(1000, 1049, 100), 1100u);  // under half a step late keeps the cadence
    EXPECT_EQ(fg_next_due(1000, 1050, 100), 1150u);  // half a step late restarts
    EXPECT_EQ(fg_next_due(2000, 1000, 100), 1100u);  // due in the future restarts
    // Also when the step is as long as the clock's range, where the difference would wrap into it.
    EXPECT_EQ(fg_next_due((uint64_t(1) << 63) + 10, 1, ~uint64_t(0) - 1), ~uint64_t(0));
    // The phase is (elapsed + step) / flip, and from 0.985 upwards it wraps to 0.
    EXPECT_EQ(fg_clock_phase(0, 985, 1000), 0.0);
    EXPECT_DOUBLE_EQ(fg_clock_phase(0, 500, 1000), 0.5);
    EXPECT_EQ(fg_clock_phase(5, 5, 0), 0.0);
}

TEST(FgPacing, BreakerDoublesWithinTheWindow)
{
    FgBreaker b;
    fg_breaker_init(&b, 0.5, 8, 2);
    // A true result means that no cool-down is running; it turns false after a trip.
    EXPECT_TRUE(fg_breaker_open(&b, 0));
    double now = 0;
    // Each trip doubles the cool-down from the base of 0.5 until the maximum of 8 holds it.
    const double expected[] = {0.5, 1, 2, 4, 8, 8};
    for (double cd : expected) {
        fg_breaker_trip(&b, "guest late", now);
        EXPECT_DOUBLE_EQ(b.cooldown, cd);
        EXPECT_FALSE(fg_breaker_open(&b, now));
        fg_breaker_trip(&b, "queue backed up", now + cd / 2);  // while open: only counted
        EXPECT_DOUBLE_EQ(b.cooldown, cd);
        now += cd + 1;  // within the window after the cool-down
        EXPECT_TRUE(fg_breaker_open(&b, now));
    }
    // Six rounds of two trips: the ones made during a cool-down count too, and their reason
    // replaces the earlier one.
    EXPECT_EQ(b.trips, 12);
    EXPECT_STREQ(b.last_reason, "queue backed up");
    fg_breaker_trip(&b, "guest late", now + 10);  // long after: back to the base
    EXPECT_DOUBLE_EQ(b.cooldown, 0.5);
    // A first trip takes the base cool-down, however long the window.
    fg_breaker_init(&b, 0.5, 8, INFINITY);
    // An infinite window accepts any distance from the last end, so only the check for an earlier
    // cool-down keeps this first trip from doubling.
    fg_breaker_trip(&b, "guest late", 0);
    EXPECT_DOUBLE_EQ(b.cooldown, 0.5);
    fg_breaker_trip(&b, "guest late", 1);
    EXPECT_DOUBLE_EQ(b.cooldown, 1);
}

TEST(FgPacing, CeilingAndPace)
{
    FgCeiling c;
    fg_ceiling_init(&c, 15, 2);
    fg_ceiling_trip(&c, 3, 10);
    EXPECT_EQ(fg_ceiling_get(&c, 10), 2);
    // A trip at n lowers the level to n - 1 but not below 1, so n = 1 acts like n = 2.
    fg_ceiling_trip(&c, 1, 10);
    EXPECT_EQ(fg_ceiling_get(&c, 10), 1);
    // The level is already below 2 and stays, yet such a trip still restarts the wait for
    // recovery.
    fg_ceiling_trip(&c, 2, 10);
    EXPECT_EQ(fg_ceiling_get(&c, 11.9), 1);
    EXPECT_EQ(fg_ceiling_get(&c, 12), 2);
    // One level returns for every 2 seconds passed, and a single call catches up on all of them,
    // stopping at the top.
    EXPECT_EQ(fg_ceiling_get(&c, 100), 15);
    // A count of zero is ignored and leaves the level alone.
    fg_ceiling_trip(&c, 0, 100);
    EXPECT_EQ(fg_ceiling_get(&c, 100), 15);

    FgPace p{};
    // The first note only sets the anchor: the next frame is expected at 0 + 0.1.
    EXPECT_EQ(fg_pace_note(&p, 0, 0.1, 0.2), 0);
    EXPECT_EQ(fg_pace_note(&p, 0.1, 0.1, 0.2), 0);
    EXPECT_EQ(fg_pace_note(&p, 0.45, 0.1, 0.2), 1);  // expected 0.2, beyond tolerance
    EXPECT_DOUBLE_EQ(p.expected, 0.55);
    EXPECT_EQ(fg_pace_note(&p, 0.3, 0.1, 0.2), 0);  // more than a period early: re-anchor
    EXPECT_DOUBLE_EQ(p.expected, 0.4);
    EXPECT_EQ(fg_pace_note(&p, 1, 0, 0.2), 0);
}

TEST(FgPacing, CostProbeGivesOneFreePlan)
{
    FgCost c;
    fg_cost_init(&c, 2, 16);
    fg_cost_cold(&c, 2);
    // A smaller cold count does not shorten the larger one, so exactly two samples are thrown
    // away.
    fg_cost_cold(&c, 1);
    fg_cost_add(&c, 0.01, 0.005);
    fg_cost_add(&c, 0.01, 0.005);
    EXPECT_EQ(c.discarded, 2);
    EXPECT_EQ(fg_cost_estimate(&c, 0, 0.005), 0.0);
    fg_cost_add(&c, 0.01, 0.005);
    EXPECT_DOUBLE_EQ(fg_cost_estimate(&c, 0, 0.005), 0.01);  // over budget from now
    EXPECT_DOUBLE_EQ(fg_cost_estimate(&c, 1.9, 0.005), 0.01);
    // After a whole interval over budget the estimate reads 0 once. The planner treats 0 as an
    // unknown cost and may allow one frame, which yields a fresh sample.
    EXPECT_EQ(fg_cost_estimate(&c, 2, 0.005), 0.0);  // the probe
    EXPECT_EQ(c.probes, 1);
    EXPECT_DOUBLE_EQ(fg_cost_estimate(&c, 2.5, 0.005), 0.01);  // old estimate while it runs
    fg_cost_add(&c, 0.02, 0.005);                                // probe sample replaces it
    EXPECT_DOUBLE_EQ(c.estimate, 0.02);
    EXPECT_DOUBLE_EQ(c.probe_interval, 4);
    // A probe sample exactly at the budget is within it: the interval goes back to the base.
    fg_cost_estimate(&c, 2.5, 0.01);
    // The wait counts from the start of the previous probe at 2, so with an interval of 4 the next
    // is due at 6.
    EXPECT_EQ(fg_cost_estimate(&c, 6.5, 0.01), 0.0);  // the next probe, after the doubled interval
    fg_cost_add(&c, 0.01, 0.01);
    EXPECT_DOUBLE_EQ(c.probe_interval, 2);
    // An estimate exactly at the budget is not over it.
    c.over_since = 7;
    // The test plants a start time by hand so that the reset to -1, which means not over budget,
    // can be seen.
    fg_cost_add(&c, 0.01, 0.01);
    EXPECT_EQ(c.over_since, -1);
    c.estimate = 0.02;
    c.clamp = 1;
    // With the clamp on, a sample counts for at most four times the estimate: 1.0 becomes 0.08,
    // and the average 0.016 + 0.016 = 0.032.
    fg_cost_add(&c, 1.0, 0);
    EXPECT_DOUBLE_EQ(c.estimate, 0.8 * 0.02 + 0.2 * 0.08);
    fg_cost_add(&c, -1, 0);
    // Neither the two cold samples nor the negative one are counted as accepted.
    EXPECT_EQ(c.accepted, 5);
}

// The pacing rules written out again, apart from the product, and compared with it over random inputs and random
// sequences of calls on each record. Times lie on a grid of quarter seconds so that the equal-time edges of every
// comparison come up often; the inputs include zero, negative and NaN values.
namespace model {

// Lies far before any time used here, so a new breaker is not cooling down. The product's fields
// are compared with it directly, so it must equal what the init functions store.
constexpr double kNever = -1e30;

int32_t slots(double f, double hz)
{
    // The negated comparisons also turn away NaN, which a plain f <= 0 would let through.
    if (!(f > 0) || !(hz > 0)) return 0;
    // Dividing first and then multiplying by n fixes the rounding at the threshold; n / (f * hz)
    // could differ in the last bit and change the count.
    const double r = 1.0 / (f * hz);
    for (int32_t n = 1; n <= 63; ++n)
        if (n * r >= 0.985) return n;
    return 64;
}

double plan_hz(double f, double hz)
{
    if (!(f > 0) || !(hz > 0)) return hz;
    return slots(f, hz) / f;
}

int32_t plan(int32_t max_n, double f, double hz, double real, double gen, double share)
{
    if (!(max_n > 0) || !(f > 0) || !(hz > 0)) return 0;
    // Rounds to the nearest whole number because a rate from plan_hz times f may land just below
    // one, such as 2.9999999 for three slots.
    const int32_t s = int32_t(std::floor(f * hz + 0.5));
    if (s < 2) return 0;
    const int32_t limit = s - 1 < max_n ? s - 1 : max_n;
    // A zero, negative or NaN real cost takes nothing from the budget.
    const double room = f * share - (real > 0 ? real : 0.0);
    if (!(room > 0)) return 0;
    if (!(gen > 0)) return room >= f * share / 3 ? 1 : 0;
    const double k = std::floor(room / gen);
    if (!(k > 0)) return 0;
    // The quotient is compared while still a double: a tiny cost can push it beyond int32_t, where
    // the cast would be undefined.
    return k >= limit ? limit : int32_t(k);
}

struct Breaker {
    double open_until = kNever, cooldown = 0, last_end = kNever, base, max, window;
    int32_t trips = 0;
    const char* reason = "";
};

void trip(Breaker& b, const char* reason, double now)
{
    b.trips++;
    b.reason = reason;
    // Leaves before the cool-down is touched, so repeated trips cannot lengthen one that is
    // running.
    if (b.open_until > now) return;
    if (b.cooldown > 0 && now - b.last_end <= b.window)
        b.cooldown = 2 * b.cooldown > b.max ? b.max : 2 * b.cooldown;
    else
        b.cooldown = b.base;
    b.open_until = b.last_end = now + b.cooldown;
}

// The clock fields hold seconds. A negative over_since means that the estimate is not known to be
// over budget.
struct Cost {
    double estimate = 0;
    int32_t accepted = 0, discarded = 0, probes = 0, cold = 0, probing = 0;
    double over_since = -1, probe_start = 0, interval, base, max;
    int32_t clamp = 0;
};

void add(Cost& c, double s, double budget)
{
    if (!(s > 0)) return;
    // Cold samples go before anything else looks at them, so they can neither seed the estimate
    // nor answer a probe.
    if (c.cold > 0) {
        c.cold--;
        c.discarded++;
        return;
    }
    c.accepted++;
    // A probe's sample replaces the average outright, unclamped, so an old high estimate cannot
    // linger. The sample alone decides whether the interval doubles or returns to the base.
    if (c.probing) {
        c.estimate = s;
        c.probing = 0;
        if (budget > 0 && s > budget)
            c.interval = 2 * c.interval > c.max ? c.max : 2 * c.interval;
        else
            c.interval = c.base;
    } else if (c.estimate > 0) {
        if (c.clamp && s > 4 * c.estimate) s = 4 * c.estimate;
        c.estimate = 0.8 * c.estimate + 0.2 * s;
    } else {
        c.estimate = s;
    }
    if (!(budget > 0) || budget >= c.estimate) c.over_since = -1;
}

double estimate(Cost& c, double now, double budget)
{
    if (!(c.estimate > 0)) return 0;
    if (c.probing) {
        // A probe that gets no sample within one interval is dropped and the wait starts over.
        // With an interval of 2, a probe at 2 ends at 4, and if still over budget the next comes
        // at 6.
        if (now - c.probe_start < c.interval) return c.estimate;
        c.probing = 0;
        c.over_since = now;
    }
    if (budget > 0 && c.estimate > budget) {
        if (c.over_since < 0) {
            c.over_since = now;
            return c.estimate;
        }
        if (now - c.over_since < c.interval) return c.estimate;
        c.probing = 1;
        // Moving over_since along makes the next wait count from this probe.
        c.probe_start = c.over_since = now;
        c.probes++;
        return 0;
    }
    c.over_since = -1;
    return c.estimate;
}

}  // namespace model

struct Rng {
    uint64_t s;
    uint32_t next()
    {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        // Returns the upper 31 bits, since the low bits of a generator modulo a power of two
        // repeat after short periods.
        return uint32_t(s >> 33);
    }
    int32_t below(int32_t n) { return int32_t(next() % uint32_t(n)); }
    // Mostly quarter seconds, now and then a value off the grid, zero, negative or NaN.
    double quarters(int32_t n, bool nan = true)
    {
        switch (below(16)) {
        case 0: return 0;
        case 1: return -0.25 * (1 + below(8));
        case 2: return nan ? std::nan("") : 0.0;
        case 3: return below(1000) / 997.0 * n / 4;
        // Gives multiples of 1/16 from 0 to n / 4, which a double holds exactly, so equal values
        // really compare equal.
        default: return 0.25 * below(4 * n + 1) / 4;
        }
    }
};

TEST(FgPacing, PureRulesAgreeWithTheirModelOverRandomInputs)
{
    Rng r{7};
    const double frames[] = {1 / 59.94, 1 / 60.0, 1 / 50.0, 2 / 59.94, 4 / 60.0, 1.0, 0.25, 0, -1 / 60.0, std::nan("")};
    const double rates[] = {144, 120, 121, 121.9, 59.94, 60, 64, 240, 500, 0, -60, std::nan(""), 61, 180, 300, 1e4};
    for (int i = 0; i < 20000; ++i) {
        const double f = i % 3 ? frames[r.below(10)] : r.below(2000) / 20000.0;
        const double hz = i % 3 ? rates[r.below(16)] : r.below(40000) / 100.0;
        ASSERT_EQ(fg_slots(f, hz), model::slots(f, hz)) << f << " " << hz;
        const double ph = fg_plan_hz(f, hz), mh = model::plan_hz(f, hz);
        // NaN never equals itself, so a rate passed through as NaN needs its own check.
        ASSERT_TRUE(ph == mh || (std::isnan(ph) && std::isnan(mh))) << f << " " << hz;
        const int32_t max_n = r.below(18) - 2;
        const double share = r.below(4) ? 0.85 : r.below(120) / 100.0;
        const double real = r.below(5) ? f * r.below(130) / 100.0 : r.quarters(1, false) / 10;
        const double gen = r.below(4) ? f * r.below(60) / 100.0 : r.quarters(1) / 100;
        // Half the plans use the slot rate, as a whole number of slots per frame, and half the raw
        // display rate.
        const double plan_rate = r.below(2) ? mh : hz;
        ASSERT_EQ(fg_plan(max_n, f, plan_rate, real, gen, share), model::plan(max_n, f, plan_rate, real, gen, share))
            << max_n << " " << f << " " << plan_rate << " " << real << " " << gen << " " << share;
        const int32_t n = r.below(6) - 1;
        if (std::isnan(f)) continue;  // max(NaN, 0) is no rule of its own
        const double step = fg_step_s(n, f, hz);
        // The display rate wins if there is one; then the frame split among n + 1, then the whole
        // frame, then 0.
        const double want = hz > 0 ? 1 / hz : n > 0 && f > 0 ? f / (n + 1) : f > 0 ? f : 0.0;
        ASSERT_EQ(step, want) << n << " " << f << " " << hz;
    }
    // Due times and phases over small integers, where every edge is met exactly.
    for (uint64_t step = 0; step <= 9; ++step)
        for (uint64_t prev = 0; prev <= 24; ++prev)
            for (uint64_t now = 0; now <= 24; ++now) {
                // The order prev <= now must be tested before subtracting, as the unsigned
                // difference would wrap. Half the step is an integer division: for 9 it is 4, so
                // being 4 late already restarts.
                const bool keep = prev != 0 && prev <= now && now - prev < step / 2;
                ASSERT_EQ(fg_next_due(prev, now, step), keep ? prev + step : now + step) << prev << " " << now;
            }
    EXPECT_EQ(fg_next_due(uint64_t(1) << 40, (uint64_t(1) << 40) + 3, 8), (uint64_t(1) << 40) + 8);
    for (uint64_t flip = 0; flip <= 2000; flip += 200)
        for (uint64_t e = 0; e <= 2000; e += 185)
            for (uint64_t step : {0, 15, 100, 1000}) {
                const double p = flip ? (double(e) + double(step)) / double(flip) : 0;
                ASSERT_EQ(fg_clock_phase(e, step, flip), p >= 0.985 ? 0 : p) << e << " " << step << " " << flip;
            }
    EXPECT_EQ(fg_clock_phase(0, 197, 200), 0.0);  // exactly 0.985
    EXPECT_DOUBLE_EQ(fg_clock_phase(0, 196, 200), 0.98);
}

TEST(FgPacing, GuardRecordsFollowTheirModelThroughRandomCalls)
{
    Rng r{11};
    const char* reasons[] = {"guest late", "queue backed up"};
    for (int run = 0; run < 300; ++run) {
        // Quarter seconds add up without rounding, so edges such as a trip exactly at the window's
        // end are truly met.
        const double base = 0.25 * (1 + r.below(4)), max = base * (1 + r.below(9)), window = 0.25 * r.below(12);
        FgBreaker b;
        std::memset(&b, 0x5A, sizeof b);  // init sets every field
        fg_breaker_init(&b, base, max, window);
        model::Breaker mb;
        mb.base = base, mb.max = max, mb.window = window;
        FgCost c;
        std::memset(&c, 0x5A, sizeof c);
        const double bi = 0.25 * (1 + r.below(8)), mi = bi * (1 + r.below(9));
        fg_cost_init(&c, bi, mi);
        model::Cost mc;
        mc.interval = mc.base = bi, mc.max = mi;
        FgCeiling g;
        const int32_t top = 1 + r.below(16);
        const double recovery = 0.25 * r.below(9);
        fg_ceiling_init(&g, top, recovery);
        int32_t level = top;
        double last_step = model::kNever;
        FgPace p{};
        double expected = 0;
        bool anchored = false;
        double now = r.below(3) ? 0 : -0.25 * r.below(20);
        for (int i = 0; i < 120; ++i) {
            if (r.below(3)) now += 0.25 * r.below(16);
            switch (r.below(8)) {
            case 0: {
                const char* why = reasons[r.below(2)];
                fg_breaker_trip(&b, why, now);
                model::trip(mb, why, now);
                break;
            }
            case 1: {
                const int32_t n = r.below(4) - 1;
                fg_cost_cold(&c, n);
                // The cold count can only be raised by this call, never lowered.
                if (n > mc.cold) mc.cold = n;
                break;
            }
            case 2:
            case 3: {
                const double s = r.below(6) ? 0.001 * r.below(40) : r.quarters(1), budget = r.quarters(1) / 10;
                c.clamp = mc.clamp = r.below(2);
                fg_cost_add(&c, s, budget);
                model::add(mc, s, budget);
                break;
            }
            case 4: {
                const double budget = r.below(5) ? 0.001 * r.below(30) : r.quarters(1) / 10;
                ASSERT_EQ(fg_cost_estimate(&c, now, budget), model::estimate(mc, now, budget)) << run << " " << i;
                break;
            }
            case 5: {
                const int32_t n = r.below(20) - 2;
                fg_ceiling_trip(&g, n, now);
                if (n > 0) {
                    const int32_t m = n > 2 ? n : 2;
                    // Recovery that no read has collected is lost here. At level 1 since 10 with a
                    // recovery of 2, a trip with n = 5 at 20 leaves level 1 and starts the wait
                    // again from 20.
                    if (level >= m) level = m - 1;
                    last_step = now;
                }
                break;
            }
            case 6: {
                ASSERT_EQ(fg_ceiling_get(&g, now), [&] {
                    // Stepping the time by the recovery, not to now, keeps the remainder: from 10
                    // with a recovery of 2, a read at 13 adds one level and the next is due at 14.
                    // A recovery of 0 climbs to the top at once.
                    while (level < top && now - last_step >= recovery) {
                        ++level;
                        last_step = last_step < -1e29 ? now : last_step + recovery;
                    }
                    return level;
                }()) << run << " " << i;
                break;
            }
            default: {
                const double period = r.below(8) ? 0.25 * (1 + r.below(4)) : r.quarters(1);
                const double tol = 0.25 * r.below(5), t = now + 0.25 * (r.below(13) - 6);
                int32_t late = 0;
                if (!(period > 0)) {
                } else if (!anchored) {
                    anchored = true;
                    expected = t + period;
                } else if (t > expected + tol) {
                    // Starting again from the late time reports one delay once, instead of marking
                    // every later frame late too.
                    expected = t + period;
                    late = 1;
                } else if (t < expected - period) {
                    expected = t + period;
                } else {
                    // A frame within limits moves the expectation by one period from the old one,
                    // not from t, so small lateness adds up until it passes the tolerance.
                    expected += period;
                }
                ASSERT_EQ(fg_pace_note(&p, t, period, tol), late) << run << " " << i;
                ASSERT_EQ(p.anchored, anchored ? 1 : 0);
                ASSERT_EQ(p.expected, expected) << run << " " << i;
            }
            }
            ASSERT_EQ(fg_breaker_open(&b, now), now >= mb.open_until ? 1 : 0) << run << " " << i;
            ASSERT_EQ(b.open_until, mb.open_until) << run << " " << i;
            ASSERT_EQ(b.cooldown, mb.cooldown) << run << " " << i;
            ASSERT_EQ(b.last_end, mb.last_end) << run << " " << i;
            ASSERT_EQ(b.base, base);
            ASSERT_EQ(b.max, max);
            ASSERT_EQ(b.window, window);
            ASSERT_EQ(b.trips, mb.trips);
            ASSERT_STREQ(b.last_reason, mb.reason);
            ASSERT_EQ(c.estimate, mc.estimate) << run << " " << i;
            ASSERT_EQ(c.accepted, mc.accepted);
            ASSERT_EQ(c.discarded, mc.discarded);
            ASSERT_EQ(c.probes, mc.probes);
            ASSERT_EQ(c.cold, mc.cold) << run << " " << i;
            ASSERT_EQ(c.probing, mc.probing);
            ASSERT_EQ(c.over_since, mc.over_since) << run << " " << i;
            ASSERT_EQ(c.probe_start, mc.probe_start);
            ASSERT_EQ(c.probe_interval, mc.interval) << run << " " << i;
            ASSERT_EQ(c.base_interval, mc.base);
            ASSERT_EQ(c.max_interval, mc.max);
            // Compared without a read first, so the product must not apply recovery inside a trip
            // either.
            ASSERT_EQ(g.level, level);
            ASSERT_EQ(g.max, top);
            ASSERT_EQ(g.last_step, last_step);
            ASSERT_EQ(g.recovery, recovery);
        }
    }
}

TEST(FgPacing, CostCountersSumAndReset)
{
    FgCostCounters k;
    // Starting from 1 shows that read writes both zeros.
    uint64_t sum = 1, n = 1;
    k.read(&sum, &n);
    EXPECT_EQ(sum, 0u);
    EXPECT_EQ(n, 0u);
    k.add(1500);
    k.add(2500000);
    // Either output may be null, and reading clears nothing: the next line still finds both
    // samples.
    k.read(&sum, nullptr);
    k.read(nullptr, &n);
    EXPECT_EQ(sum, 2501500u);
    EXPECT_EQ(n, 2u);
    k.reset();
    k.add(7);
    k.read(&sum, &n);
    EXPECT_EQ(sum, 7u);
    EXPECT_EQ(n, 1u);
}

}  // namespace
