#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "runtime/render/opengl/gl_pass_plan.h"
#include "runtime/render/passes/stereo_shed.h"

namespace {

RenderPassPlan plan_of(double first, double period, double base, double span, double cost, double budget,
                       uint32_t max)
{
    return RenderPassPlan{first, period, base, span, cost, budget, max};
}

TEST(PassPlan, PhasesOfTheSourceInterval)
{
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
    EXPECT_EQ(render_pass_plan_phases(&p, out, &wanted), 1u);
    // A budget of 0 gives none though phases were wanted.
    p = plan_of(0, 1, 0, 4, 0, 0, 16);
    EXPECT_EQ(render_pass_plan_phases(&p, out, &wanted), 0u);
    EXPECT_EQ(wanted, 3u);
    // Five wanted, two affordable: indices 1 and 3.
    p = plan_of(0.5, 1, 0, 5.5, 1, 2, 16);
    ASSERT_EQ(render_pass_plan_phases(&p, out, &wanted), 2u);
    EXPECT_EQ(wanted, 5u);
    EXPECT_EQ(out[0], uint32_t(std::floor(1.5 / 5.5 * 65536 + 0.5)));
    EXPECT_EQ(out[1], uint32_t(std::floor(3.5 / 5.5 * 65536 + 0.5)));
    // A phase below 1/64 is not planned.
    p = plan_of(0.01, 10, 0, 100, 0, -1, 16);
    ASSERT_EQ(render_pass_plan_phases(&p, out, &wanted), 9u);
    EXPECT_EQ(out[0], uint32_t(std::floor(10.01 / 100 * 65536 + 0.5)));
    // Far more present slots than are collected: 64 are wanted, the cap plans 16 spread over them.
    p = plan_of(0, 1, 0, 1000, 0, -1, 64);
    ASSERT_EQ(render_pass_plan_phases(&p, out, &wanted), 16u);
    EXPECT_EQ(wanted, 64u);
}

TEST(PassPlan, ImageCapsAndBudget)
{
    const struct {
        int32_t w, h;
        uint32_t cap;
    } caps[] = {{640, 480, 17}, {2048, 2048, 5}, {4096, 4096, 1}, {8192, 4096, 0}, {0, 10, 0}};
    for (const auto& c : caps) EXPECT_EQ(render_pass_image_cap(c.w, c.h), c.cap) << c.w << "x" << c.h;
    EXPECT_EQ(render_pass_budget(3, 2, 100, 0.8), 4.0);
    EXPECT_EQ(render_pass_budget(300, 0, 100, 2), 100.0);
    EXPECT_EQ(render_pass_budget(-3, 2, 100, 1), 2.0);
    EXPECT_EQ(render_pass_budget(3, 2, 0, 1), 0.0);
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
    EXPECT_EQ(render_pass_cost_estimate(&c), 20.0);
    render_pass_cost_add(&c, 0, 40);
    EXPECT_EQ(render_pass_cost_estimate(&c), 25.0);
    for (int i = 0; i < 29; ++i) EXPECT_EQ(render_pass_cost_note_plan(&c), 0);
    EXPECT_EQ(render_pass_cost_note_plan(&c), 1);
    EXPECT_EQ(render_pass_cost_estimate(&c), 0.0);
    for (double t : {30.0, 30.0, 30.0}) render_pass_cost_add(&c, 0, t);
    EXPECT_EQ(c.rewarm_interval, 60u);  // still costly: measured again less often
}

TEST(PassPlan, GenerationSlotsAndSelection)
{
    const uint64_t orders[3] = {5, 3, 9};
    EXPECT_EQ(render_pass_generation_write(0, 0b001, orders, 3), 1);
    EXPECT_EQ(render_pass_generation_write(0, 0b111, orders, 3), 1);
    EXPECT_EQ(render_pass_generation_write(1, 0b111, orders, 3), 0);
    EXPECT_EQ(render_pass_generation_write(0, 0, orders, 0), -1);
    EXPECT_EQ(render_pass_generation_oldest(0b101, orders, 3), 0);
    EXPECT_EQ(render_pass_generation_oldest(0, orders, 3), -1);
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
    EXPECT_EQ(render_pass_select(alpha, 3, &lo, &hi, &w, 4.5), 1);
    EXPECT_EQ(render_pass_gen_select(alpha, 0, &lo, &hi, &w, 0.5), 0);
}

TEST(StereoShed, ShedsWhileOverBudgetWithProbes)
{
    unsetenv("PSX_STEREO_SHED");
    StereoShedPolicy p;
    stereo_shed_policy_init(&p);
    stereo_shed_policy_set_budget(&p, 10);
    stereo_shed_policy_note_pair(&p, 0, 1, 20);  // over budget
    int shed = 0;
    for (int i = 0; i < 8; ++i) shed += stereo_shed_policy_should_shed(&p, 100 + uint64_t(i));
    EXPECT_EQ(shed, 8);
    EXPECT_EQ(stereo_shed_policy_should_shed(&p, 110), 0);  // the ninth is a probe
    EXPECT_EQ(p.probe_pending, 1);
    stereo_shed_policy_note_pair(&p, 111, 1, 5);  // the probe is within budget
    EXPECT_EQ(p.shedding, 0);
    EXPECT_EQ(stereo_shed_policy_should_shed(&p, 112), 0);

    stereo_shed_policy_reset(&p);
    stereo_shed_policy_note_pair(&p, 0, 1, 20);
    EXPECT_EQ(stereo_shed_policy_should_shed(&p, 1000), 1);
    EXPECT_EQ(stereo_shed_policy_should_shed(&p, 1300), 0);  // 250 ms passed: probe
    // Between budget x hysteresis and budget shedding continues; below it ends.
    p.avg_ms = 9.5;
    p.probe_pending = 0;
    EXPECT_EQ(stereo_shed_policy_should_shed(&p, 1301), 1);
    p.avg_ms = 8.9;
    EXPECT_EQ(stereo_shed_policy_should_shed(&p, 1302), 0);
    EXPECT_EQ(p.shedding, 0);
}

TEST(StereoShed, PairFreshness)
{
    const uint64_t v = 564480;
    EXPECT_EQ(render_pass_stereo_pair_fresh(1000, 1000 + 24 * v, v), 1);
    EXPECT_EQ(render_pass_stereo_pair_fresh(1000, 1000 + 24 * v + 1, v), 0);
    EXPECT_EQ(render_pass_stereo_pair_fresh(1001, 1000, v), 0);
}

TEST(PassPlan, APassGoesAfterEveryImageOfAnEqualOrLowerPhase)
{
    const uint32_t alphas[] = {0, 16384, 49152};
    struct Case {
        uint32_t count, alpha, index;
    } cases[] = {{3, 40000, 2}, {3, 16384, 2}, {3, 60000, 3}, {3, 100, 1}, {1, 5, 1}};
    for (const Case& c : cases)
        EXPECT_EQ(render_pass_generation_insert_index(alphas, c.count, c.alpha), c.index) << c.alpha;
}

}  // namespace
