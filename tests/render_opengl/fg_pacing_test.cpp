#include <gtest/gtest.h>

#include <cmath>

#include "runtime/render/opengl/thread/fg_pacing.h"

namespace {

TEST(FgPacing, SlotsPerGuestFrame)
{
    struct Case {
        double frame_s, hz;
        int32_t slots;
    } cases[] = {
        {1 / 59.94, 144, 3}, {1 / 60.0, 120, 2}, {1 / 60.0, 121, 2},  {1 / 60.0, 121.9, 3},
        {1 / 59.94, 59.94, 1}, {1.0, 64, 64},   {1.0, 500, 64},       {0, 144, 0},
        {1 / 60.0, 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(fg_slots(c.frame_s, c.hz), c.slots) << c.frame_s << " " << c.hz;
    EXPECT_DOUBLE_EQ(fg_plan_hz(1 / 59.94, 144), 3 * 59.94);
    EXPECT_DOUBLE_EQ(fg_plan_hz(0, 144), 144);
}

TEST(FgPacing, PlanStepDueAndPhase)
{
    const double f = 1 / 60.0;
    EXPECT_EQ(fg_plan(4, f, 61, 0.001, 0.001, 0.85), 0);        // one slot only
    EXPECT_EQ(fg_plan(4, f, 180, f * 0.6, 0, 0.85), 0);         // no cost, less than a third free
    EXPECT_EQ(fg_plan(4, f, 180, 0.001, 0, 0.85), 1);           // no cost, room
    EXPECT_EQ(fg_plan(4, f, 180, 0.001, 0.001, 0.85), 2);       // limited by slots - 1
    EXPECT_EQ(fg_plan(1, f, 180, 0.001, 0.001, 0.85), 1);       // limited by the ceiling
    EXPECT_EQ(fg_plan(4, f, 300, 0.004, 0.004, 0.85), 2);       // limited by room
    EXPECT_DOUBLE_EQ(fg_step_s(2, f, 144), 1 / 144.0);
    EXPECT_DOUBLE_EQ(fg_step_s(2, 0.03, 0), 0.01);
    EXPECT_EQ(fg_next_due(0, 1000, 100), 1100u);
    EXPECT_EQ(fg_next_due(1000, 1049, 100), 1100u);  // under half a step late keeps the cadence
    EXPECT_EQ(fg_next_due(1000, 1050, 100), 1150u);  // half a step late restarts
    EXPECT_EQ(fg_next_due(2000, 1000, 100), 1100u);  // due in the future restarts
    EXPECT_EQ(fg_clock_phase(0, 985, 1000), 0.0);
    EXPECT_DOUBLE_EQ(fg_clock_phase(0, 500, 1000), 0.5);
    EXPECT_EQ(fg_clock_phase(5, 5, 0), 0.0);
}

TEST(FgPacing, BreakerDoublesWithinTheWindow)
{
    FgBreaker b;
    fg_breaker_init(&b, 0.5, 8, 2);
    EXPECT_TRUE(fg_breaker_open(&b, 0));
    double now = 0;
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
    EXPECT_EQ(b.trips, 12);
    EXPECT_STREQ(b.last_reason, "queue backed up");
    fg_breaker_trip(&b, "guest late", now + 10);  // long after: back to the base
    EXPECT_DOUBLE_EQ(b.cooldown, 0.5);
}

TEST(FgPacing, CeilingAndPace)
{
    FgCeiling c;
    fg_ceiling_init(&c, 15, 2);
    fg_ceiling_trip(&c, 3, 10);
    EXPECT_EQ(fg_ceiling_get(&c, 10), 2);
    fg_ceiling_trip(&c, 1, 10);
    EXPECT_EQ(fg_ceiling_get(&c, 10), 1);
    fg_ceiling_trip(&c, 2, 10);
    EXPECT_EQ(fg_ceiling_get(&c, 11.9), 1);
    EXPECT_EQ(fg_ceiling_get(&c, 12), 2);
    EXPECT_EQ(fg_ceiling_get(&c, 100), 15);
    fg_ceiling_trip(&c, 0, 100);
    EXPECT_EQ(fg_ceiling_get(&c, 100), 15);

    FgPace p{};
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
    fg_cost_cold(&c, 1);
    fg_cost_add(&c, 0.01, 0.005);
    fg_cost_add(&c, 0.01, 0.005);
    EXPECT_EQ(c.discarded, 2);
    EXPECT_EQ(fg_cost_estimate(&c, 0, 0.005), 0.0);
    fg_cost_add(&c, 0.01, 0.005);
    EXPECT_DOUBLE_EQ(fg_cost_estimate(&c, 0, 0.005), 0.01);  // over budget from now
    EXPECT_DOUBLE_EQ(fg_cost_estimate(&c, 1.9, 0.005), 0.01);
    EXPECT_EQ(fg_cost_estimate(&c, 2, 0.005), 0.0);  // the probe
    EXPECT_EQ(c.probes, 1);
    EXPECT_DOUBLE_EQ(fg_cost_estimate(&c, 2.5, 0.005), 0.01);  // old estimate while it runs
    fg_cost_add(&c, 0.02, 0.005);                                // probe sample replaces it
    EXPECT_DOUBLE_EQ(c.estimate, 0.02);
    EXPECT_DOUBLE_EQ(c.probe_interval, 4);
    c.clamp = 1;
    fg_cost_add(&c, 1.0, 0);
    EXPECT_DOUBLE_EQ(c.estimate, 0.8 * 0.02 + 0.2 * 0.08);
    fg_cost_add(&c, -1, 0);
    EXPECT_EQ(c.accepted, 3);
}

}  // namespace
