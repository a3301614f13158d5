// The dynamic-resolution controllers fed with made-up frame times: busy and
// late windows step down, headroom steps up, failed steps are undone and
// blocked, gaps hold, and the render-thread controller's budget, backpressure,
// thin windows, strikes and fast descent.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "present/dynres.h"
#include "present/dynres_controller.h"
#include "present/vblank.h"
#include "present/video_settings.h"
#include "present/video_state.h"
#include "platform/platform.h"
#include "runtime/devices/mdec/mdec.h"
#include "runtime/native/fntrace.h"
#include "tests/render_opengl/gl_fixture.h"

namespace {

constexpr double kPeriod = 1.0 / 60.0;

struct Main {
    DynresController c{};
    double now = 100.0;
    explicit Main(int level, int floor = 1, int ceiling = 8) { dynres_init(&c, nullptr, floor, ceiling, level); }
    // One window (0.5 s: 30 frames) of this load; the first `late` frames late.
    void window(double load, int late = 0)
    {
        for (int i = 0; i < 30; ++i) {
            now += kPeriod;
            const DynresSample s{kPeriod, i < late ? kPeriod * 1.2 : kPeriod, load * kPeriod, 0};
            dynres_sample(&c, &s, now);
        }
    }
};

TEST(DynresMain, BusyWindowsStepDown)
{
    Main two(4);
    two.window(0.93);
    EXPECT_EQ(two.c.level, 4);
    two.window(0.93);
    EXPECT_STREQ(two.c.last_reason, "busy for two windows");
    EXPECT_LT(two.c.level, 4);

    Main late(4);
    late.window(0.91, 2);
    EXPECT_STREQ(late.c.last_reason, "busy with late frames");
    EXPECT_LT(late.c.level, 4);

    Main calm(4);
    calm.window(0.90);
    calm.window(0.91, 1);
    EXPECT_EQ(calm.c.level, 4);
    EXPECT_EQ(calm.c.downs, 0u);
}

TEST(DynresMain, DownStepTargetsTheLevelThatFits)
{
    DynresController c{};
    dynres_init(&c, nullptr, 1, 8, 4);
    EXPECT_NEAR(dynres_predict(&c, 4, 3, 1.2), 0.885, 1e-9);
    EXPECT_NEAR(dynres_predict(&c, 4, 2, 1.2), 0.66, 1e-9);
    Main m(4);
    m.window(1.2, 2);
    EXPECT_EQ(m.c.level, 2);
    // Level 2 at load 0.5 predicts 0.875 one level up: no headroom accrues.
    EXPECT_NEAR(dynres_predict(&m.c, 2, 3, 0.5), 0.875, 1e-9);
}

TEST(DynresMain, GapHoldsAndDropsTheWindow)
{
    Main m(4);
    for (int i = 0; i < 10; ++i) {
        m.now += kPeriod;
        const DynresSample s{kPeriod, kPeriod, 0.5 * kPeriod, 0};
        dynres_sample(&m.c, &s, m.now);
    }
    EXPECT_EQ(m.c.window_frames, 10);
    m.now += 0.1;
    const DynresSample gap{kPeriod, 5 * kPeriod, 0.5 * kPeriod, 0};
    dynres_sample(&m.c, &gap, m.now);
    EXPECT_STREQ(m.c.last_reason, "gap");
    EXPECT_EQ(m.c.window_frames, 0);
    EXPECT_NEAR(m.c.hold_until, m.now + 1.0, 1e-9);
}

TEST(DynresMain, LearnsTheShareAndUndoesFailedDownSteps)
{
    // An up step whose load stayed the same: x clamps to 0.1, the share moves 0.6 -> 0.45.
    Main up(2);
    up.c.up_armed = 1;
    up.c.load = 0.5;
    up.now += kPeriod;
    const DynresSample s{kPeriod, kPeriod, 0.5 * kPeriod, 0};
    dynres_sample(&up.c, &s, up.now);
    ASSERT_EQ(up.c.level, 3);
    EXPECT_STREQ(up.c.last_reason, "headroom");
    up.window(0.5);
    up.window(0.5);
    EXPECT_NEAR(up.c.area_share, 0.45, 1e-9);

    // A down step that did not lower the load blocks down steps for 30 s and is undone.
    Main down(4);
    down.window(1.2, 2);
    ASSERT_EQ(down.c.level, 2);
    down.window(1.2);
    down.window(1.2);
    EXPECT_STREQ(down.c.last_reason, "down step did not lower the load (not resolution-bound)");
    EXPECT_NEAR(down.c.down_blocked_until - down.now, 30.0, 1e-9);
    for (int i = 0; i < 3 && down.c.level != 4; ++i) down.window(0.5);
    EXPECT_EQ(down.c.level, 4);
    EXPECT_STREQ(down.c.last_reason, "undo");
    EXPECT_EQ(down.c.undos, 1u);
}

TEST(DynresMain, RelapseBlocksUpSteps)
{
    Main m(3);
    m.c.last_up_time[3] = m.now - 5;  // stepped up into 3 five seconds ago
    m.window(1.2, 2);
    EXPECT_EQ(m.c.relapses, 1u);
    EXPECT_NEAR(dynres_up_blocked_s(&m.c, 3, m.now), 10.0, 1e-9);
    EXPECT_NEAR(m.c.up_block_s[3], 20.0, 1e-9);
    EXPECT_EQ(dynres_up_blocked_s(&m.c, 33, m.now), 0.0);
    EXPECT_EQ(dynres_up_blocked_s(&m.c, -1, m.now), 0.0);
}

TEST(DynresMain, ForceAndRelease)
{
    Main m(4, 1, 6);
    EXPECT_EQ(dynres_force(&m.c, 9), 6);
    m.window(1.5, 10);
    EXPECT_EQ(m.c.level, 6);
    EXPECT_EQ(dynres_force(&m.c, 0), 6);
    EXPECT_STREQ(m.c.last_reason, "force released");
}

struct Rt {
    DynrtController c{};
    double now = 100.0;
    Rt(int level, bool descent)
    {
        DynrtParams p;
        dynrt_default_params(&p);
        if (!descent) p.descent_window_s = 0;
        dynrt_init(&c, &p, 1, 8, level);
    }
    // One window (0.25 s: 15 frames); `fixed` is the part of the load that does not scale with area.
    void window(double load, double bp_share = 0, int gpu_frames = 1, double interval = kPeriod, double fixed = 0)
    {
        for (int i = 0; i < 15; ++i) {
            now += interval;
            const DynrtSample s{kPeriod, interval,  gpu_frames, gpu_frames * load * kPeriod, bp_share * interval,
                                0,       gpu_frames * fixed * kPeriod};
            dynrt_sample(&c, &s, now);
        }
    }
};

TEST(DynresRenderThread, BudgetBackpressureAndDescent)
{
    Rt budget(5, false);
    budget.window(0.9);
    EXPECT_EQ(budget.c.level, 5);
    budget.window(0.9);
    EXPECT_EQ(budget.c.level, 4);
    EXPECT_STREQ(budget.c.last_reason, "render cost over budget");

    Rt hard(5, false);
    hard.window(1.05);
    EXPECT_EQ(hard.c.level, 4);
    EXPECT_STREQ(hard.c.last_reason, "render cost over the interval");

    Rt queue(5, false);
    queue.window(0.5, 0.06);
    EXPECT_EQ(queue.c.level, 4);
    EXPECT_STREQ(queue.c.last_reason, "queue full (render thread behind)");

    Rt fast(8, true);
    EXPECT_EQ(dynrt_descent_target(&fast.c, 8, 1.2), 6);
    fast.window(1.2);
    EXPECT_EQ(fast.c.level, 6);
    EXPECT_EQ(fast.c.fast_downs, 1u);
    EXPECT_STREQ(fast.c.last_reason, "fast descent (predicted from area)");

    Rt slow(8, false);
    slow.window(1.2);
    EXPECT_EQ(slow.c.level, 7);
    EXPECT_EQ(dynrt_descent_target(&slow.c, 2, 5.0), 1);
}

TEST(DynresRenderThread, ThinAndGuestBoundWindowsTakeNoStep)
{
    Rt thin(5, false);
    for (int i = 0; i < 16; ++i) {
        thin.now += kPeriod;
        const DynrtSample s{kPeriod, kPeriod, i < 7 ? 1 : 0, i < 7 ? 2 * kPeriod : 0, 0, 0, 0};
        dynrt_sample(&thin.c, &s, thin.now);
    }
    EXPECT_EQ(thin.c.thin_windows, 1u);
    EXPECT_EQ(thin.c.level, 5);

    Rt guest(5, false);
    guest.window(0.55, 0, 1, kPeriod * 1.1);
    EXPECT_EQ(guest.c.guest_bound, 1);
    EXPECT_EQ(guest.c.level, 5);
    EXPECT_STREQ(guest.c.last_reason, "guest-bound (no step)");
}

TEST(DynresRenderThread, TwoIneffectiveDownStepsAreUndone)
{
    Rt r(5, false);
    r.window(1.05);
    ASSERT_EQ(r.c.level, 4);
    r.window(1.05);  // first window after the step: not judged, but over again
    ASSERT_EQ(r.c.level, 4);
    r.window(1.05);  // judged: a first strike, and still over, so one more level down
    EXPECT_EQ(r.c.strike, 1);
    EXPECT_EQ(r.c.strike_level, 5);
    ASSERT_EQ(r.c.level, 3);
    r.window(1.05);
    r.window(1.05);
    EXPECT_STREQ(r.c.last_reason, "two down steps did not lower the cost: undone, down steps blocked");
    EXPECT_EQ(r.c.level, 5);
    EXPECT_NEAR(r.c.down_blocked_until - r.now, 20.0, 1e-9);

    // A step that drained a full queue is no strike.
    Rt drained(5, false);
    drained.window(0.5, 0.08);
    ASSERT_EQ(drained.c.level, 4);
    drained.window(0.5, 0.005);
    drained.window(0.5, 0.005);
    EXPECT_EQ(drained.c.strike, 0);
}

// Headroom steps up one level after 3 s of windows that predict at most 0.7
// one level up without backpressure, at least 2 s after the last step and
// not while the level above is blocked; short of any of these it waits.
TEST(DynresRenderThread, HeadroomStepsUpOnlyWhenEveryRuleAllows)
{
    struct Case {
        const char* what;
        int level;
        double load, bp_share;
        double last_step_at, blocked_until;  // seconds after the start; 0: none
        int steps_after;                     // windows before the step up; 0: none within 16
    } cases[] = {
        // Load 0.3 at level 4 predicts 0.3 x (25/16 x 0.8 + 0.2) = 0.435 at level 5.
        {"plain headroom", 4, 0.3, 0, 0, 0, 12},
        {"0.696 predicted", 4, 0.48, 0, 0, 0, 12},
        {"0.7105 predicted", 4, 0.49, 0, 0, 0, 0},
        {"some backpressure", 4, 0.3, 0.012, 0, 0, 0},
        {"a step 1.4 s after the start", 4, 0.3, 0, 1.4, 0, 14},
        {"level 5 blocked for 3.6 s", 4, 0.3, 0, 0, 3.6, 15},
        {"at the ceiling", 8, 0.1, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        Rt r(c.level, false);
        const double start = r.now;
        if (c.last_step_at > 0) r.c.last_step_time = start + c.last_step_at;
        if (c.blocked_until > 0) r.c.up_blocked_until[c.level + 1] = start + c.blocked_until;
        int stepped_after = 0;
        for (int w = 1; w <= 16 && stepped_after == 0; ++w) {
            r.window(c.load, c.bp_share);
            if (r.c.level != c.level) stepped_after = w;
        }
        EXPECT_EQ(stepped_after, c.steps_after) << c.what;
        if (c.steps_after == 0) continue;
        EXPECT_EQ(r.c.level, c.level + 1) << c.what;
        EXPECT_STREQ(r.c.last_reason, "headroom") << c.what;
        EXPECT_EQ(r.c.ups, 1u) << c.what;
        EXPECT_EQ(r.c.last_up_time[c.level + 1], r.now) << c.what;
    }
}

// A frame is a gap when the time it took, less the time the producer waited
// on the render thread, exceeds four frame periods: the controller holds for
// a second and drops the window; any other frame counts.
TEST(DynresRenderThread, OnlyTimeNotSpentWaitingOnTheRenderThreadMakesAGap)
{
    struct Case {
        double interval, backpressure;  // in frame periods
        bool gap;
    } cases[] = {
        {5, 0, true}, {6, 1.5, true}, {5, 2, false}, {4, 0, false}, {3, -10, false},
    };
    for (const Case& c : cases) {
        Rt r(5, false);
        for (int i = 0; i < 5; ++i) {
            r.now += kPeriod;
            const DynrtSample s{kPeriod, kPeriod, 1, 0.5 * kPeriod, 0, 0, 0};
            dynrt_sample(&r.c, &s, r.now);
        }
        r.now += c.interval * kPeriod;
        const DynrtSample s{kPeriod, c.interval * kPeriod, 1, 0.5 * kPeriod, c.backpressure * kPeriod, 0, 0};
        dynrt_sample(&r.c, &s, r.now);
        EXPECT_EQ(r.c.window_frames, c.gap ? 0 : 6) << c.interval << " less " << c.backpressure;
        if (c.gap) {
            EXPECT_STREQ(r.c.last_reason, "gap");
            EXPECT_DOUBLE_EQ(r.c.hold_until, r.now + 1.0);
        } else {
            EXPECT_STREQ(r.c.last_reason, "start") << c.interval << " less " << c.backpressure;
            EXPECT_EQ(r.c.hold_until, 0.0);
        }
    }
}

// The fast descent is allowed from arming until 6 s after the first measured
// window: an over-budget window within that time drops two levels at once,
// one after it drops one.
TEST(DynresRenderThread, FastDescentEndsSixSecondsAfterTheFirstMeasuredWindow)
{
    struct Case {
        int calm_windows;  // 0.25 s each, the first closing the measured window that starts the clock
        int armed, level;
        uint64_t fast_downs;
    } cases[] = {{1, 1, 6, 1}, {20, 1, 6, 1}, {26, 0, 7, 0}};
    for (const Case& c : cases) {
        Rt r(8, true);
        for (int i = 0; i < c.calm_windows; ++i) r.window(0.5);
        EXPECT_EQ(r.c.descent_armed, c.armed) << c.calm_windows;
        r.window(1.2);
        EXPECT_EQ(r.c.level, c.level) << c.calm_windows;
        EXPECT_EQ(r.c.fast_downs, c.fast_downs) << c.calm_windows;
    }
    // Arming again opens a new window at the next measured one.
    Rt late(8, true);
    for (int i = 0; i < 26; ++i) late.window(0.5);
    dynrt_arm_descent(&late.c);
    late.window(1.2);
    EXPECT_EQ(late.c.level, 6);
}

// The area load is the render cost less the cost that does not scale with the
// rendered area (generated frames), per render-thread frame and period; a
// fixed cost is never counted above the frame's cost nor below zero, and not
// at all for frames without render-thread frames.
TEST(DynresRenderThread, AreaLoadLeavesOutTheFixedCost)
{
    struct Case {
        double load, fixed, area;
    } cases[] = {{0.9, 0.3, 0.6}, {0.9, 0, 0.9}, {0.5, 0.8, 0.0}, {0.9, -0.2, 0.9}};
    for (const Case& c : cases) {
        Rt r(5, false);
        r.window(c.load, 0, 1, kPeriod, c.fixed);
        EXPECT_NEAR(r.c.load, c.load, 1e-9) << c.fixed;
        EXPECT_NEAR(r.c.area_load, c.area, 1e-9) << c.fixed;
    }
    // Every third frame brings no render-thread frame but reports costs: they are left out.
    Rt r(5, false);
    for (int i = 0; i < 15; ++i) {
        r.now += kPeriod;
        const bool drawn = i % 3 != 2;
        const DynrtSample s{kPeriod, kPeriod, drawn ? 1 : 0, 0.9 * kPeriod, 0, 0, (drawn ? 0.3 : 0.5) * kPeriod};
        dynrt_sample(&r.c, &s, r.now);
    }
    EXPECT_EQ(r.c.windows, 1u);
    EXPECT_NEAR(r.c.load, 0.9, 1e-9);
    EXPECT_NEAR(r.c.area_load, 0.6, 1e-9);
}

// The second window after a step judges it and, unless it was an ineffective
// down step, teaches the area share: x = (load / load before - 1) / (to^2 /
// from^2 - 1), clamped to 0.1..0.95, moved towards at the rate 0.3. A step
// taken below a load of 0.05 teaches nothing. The area model predicts with
// the share and leaves a load alone for levels that are not positive.
TEST(DynresRenderThread, JudgedStepsTeachTheAreaShare)
{
    struct Case {
        const char* what;
        int level;
        double before, after;  // window loads at and after the step
        double share;
    } cases[] = {
        // Down 5 -> 4 from 1.05: x = (0.75 / 1.05 - 1) / (16 / 25 - 1) = 0.7937.
        {"down, as the model says", 5, 1.05, 0.75, 0.8 + (0.79365079 - 0.8) * 0.3},
        {"down, more than all of the area", 5, 1.05, 0.5, 0.8 + (0.95 - 0.8) * 0.3},
        // Up 4 -> 5 from 0.3: x = (0.33 / 0.3 - 1) / (25 / 16 - 1) = 0.1778; cheaper than before: 0.1.
        {"up", 4, 0.3, 0.33, 0.8 + (0.17777778 - 0.8) * 0.3},
        {"up, and cheaper", 4, 0.3, 0.28, 0.8 + (0.1 - 0.8) * 0.3},
        {"up from almost nothing", 4, 0.04, 0.06, 0.8},
    };
    for (const Case& c : cases) {
        Rt r(c.level, false);
        for (int w = 0; w < 16 && r.c.level == c.level; ++w) r.window(c.before);
        ASSERT_NE(r.c.level, c.level) << c.what;
        EXPECT_NEAR(r.c.load_before, c.before, 1e-9) << c.what;
        r.window(c.after);
        EXPECT_EQ(r.c.pending, 1) << c.what << ": the first window after a step is not judged";
        EXPECT_NEAR(r.c.area_share, 0.8, 1e-12) << c.what;
        r.window(c.after);
        EXPECT_EQ(r.c.pending, 0) << c.what;
        EXPECT_NEAR(r.c.area_share, c.share, 1e-6) << c.what;
    }
    Rt r(5, false);
    EXPECT_NEAR(dynrt_predict(&r.c, 5, 4, 1.0), 16.0 / 25.0 * 0.8 + 0.2, 1e-12);
    EXPECT_NEAR(dynrt_predict(&r.c, 4, 6, 0.5), 0.5 * (36.0 / 16.0 * 0.8 + 0.2), 1e-12);
    for (const auto& [from, to] : {std::pair{0, 4}, std::pair{4, 0}, std::pair{-2, 3}})
        EXPECT_EQ(dynrt_predict(&r.c, from, to, 0.7), 0.7) << from << " -> " << to;
}

// Forcing pins the level (clamped to floor..ceiling) and drops the window;
// samples change nothing until the force is released. A skipped frame and a
// hold drop the window too; over budget at the floor only names the reason.
TEST(DynresRenderThread, ForceSkipHoldAndTheFloorTakeNoStep)
{
    Rt r(5, false);
    r.window(0.9);  // one over window counted
    ASSERT_EQ(r.c.over_count, 1);
    EXPECT_EQ(dynrt_force(&r.c, 12), 8);
    EXPECT_EQ(r.c.forced, 8);
    EXPECT_STREQ(r.c.last_reason, "forced");
    EXPECT_EQ(r.c.over_count, 0);
    EXPECT_EQ(r.c.held_windows, 0u) << "an empty window is not counted as held";
    r.window(1.5, 0.2);
    EXPECT_EQ(r.c.level, 8);
    EXPECT_EQ(r.c.windows, 1u) << "no window closes while forced";
    for (int i = 0; i < 3; ++i) r.window(0.5);  // a partial window...
    r.now += kPeriod;
    const DynrtSample half{kPeriod, kPeriod, 1, 0.5 * kPeriod, 0, 0, 0};
    dynrt_sample(&r.c, &half, r.now);
    EXPECT_EQ(dynrt_force(&r.c, 0), 8);
    EXPECT_EQ(r.c.forced, 0);
    EXPECT_STREQ(r.c.last_reason, "force released");
    EXPECT_EQ(dynrt_force(&r.c, -3), 8);
    EXPECT_EQ(dynrt_force(&r.c, 0), 8);

    // A skipped frame drops the window gathered so far.
    Rt skip(5, false);
    for (int i = 0; i < 14; ++i) {
        skip.now += kPeriod;
        const DynrtSample s{kPeriod, kPeriod, 1, 1.5 * kPeriod, 0, 0, 0};
        dynrt_sample(&skip.c, &s, skip.now);
    }
    ASSERT_EQ(skip.c.window_frames, 14);
    skip.now += kPeriod;
    const DynrtSample skipped{kPeriod, kPeriod, 1, 1.5 * kPeriod, 0, 1, 0};
    EXPECT_EQ(dynrt_sample(&skip.c, &skipped, skip.now), 5);
    EXPECT_EQ(skip.c.window_frames, 0);
    EXPECT_EQ(skip.c.held_windows, 1u);
    EXPECT_EQ(skip.c.windows, 0u);

    // A hold drops the window and lets none gather until it ends.
    Rt hold(5, false);
    hold.window(0.5);
    dynrt_hold(&hold.c, hold.now, 0.5);
    EXPECT_DOUBLE_EQ(hold.c.hold_until, hold.now + 0.5);
    dynrt_hold(&hold.c, hold.now, -4);
    EXPECT_DOUBLE_EQ(hold.c.hold_until, hold.now + 0.5) << "a hold never shortens";
    hold.window(1.5);  // 0.25 s: inside the hold
    EXPECT_EQ(hold.c.windows, 1u);
    EXPECT_EQ(hold.c.level, 5);
    hold.window(1.5);
    hold.window(1.5);
    EXPECT_EQ(hold.c.level, 4) << "after the hold";

    Rt floor(1, false);
    floor.window(1.5);
    EXPECT_EQ(floor.c.level, 1);
    EXPECT_EQ(floor.c.over, 1);
    EXPECT_STREQ(floor.c.last_reason, "over budget at the floor");
    EXPECT_EQ(floor.c.downs, 0u);
}

TEST(DynresSession, FloorFromTheMinimumCodeAndForcingWhileOff)
{
    EXPECT_EQ(dynres_floor_scale(720, 240, 0), 3);
    EXPECT_EQ(dynres_floor_scale(1080, 240, 0), 5);
    EXPECT_EQ(dynres_floor_scale(-103, 240, 0), 3);
    EXPECT_EQ(dynres_floor_scale(-1, 240, 2160), 9);
    EXPECT_EQ(dynres_floor_scale(1, 240, 2160), 1);
    g_dynres.on = 0;
    EXPECT_EQ(psx_dynres_force(2), -1);
    char small[16];
    psx_dynres_status_json(small, sizeof small);
    EXPECT_EQ(std::strlen(small), sizeof small - 1);
    EXPECT_EQ(std::string(small), std::string("\"enabled\":0,\"re"));
}

}  // namespace

namespace {

class DynresFeed : public GlTest {
protected:
    void TearDown() override
    {
        gl_renderer_render_thread_stop();
        gl_renderer_render_thread_measure(0);
        g_dynres = DynresState{};
        GlTest::TearDown();
    }
};

// Set-up with OpenGL presenting at 4x: the floor comes from the minimum code
// (its environment override first; -1 takes the requested resolution, or the
// display height, none here); a floor at the ceiling leaves
// dynamic resolution inert; a forced level is applied at once.
TEST_F(DynresFeed, SetUpTakesTheFloorFromTheMinimumAndTheRequest)
{
    start(4, false);
    ASSERT_EQ(gl_renderer_set_dynamic_resolution(1), 4);
    const VideoSettingsState saved = g_video;
    const int gl_active = g_gl_active;
    struct Case {
        int min, min_env, requested;
        int floor, on;
    } cases[] = {
        {720, 0, 0, 3, 1},  {1080, 0, 0, 4, 0}, {720, 480, 0, 2, 1}, {-1, 0, 720, 3, 1},
        {-1, 0, 0, 1, 1},   {-1, 0, -2, 1, 1},  {-103, 0, 0, 3, 1}, {-1, 0, 2160, 4, 0},
    };
    g_gl_active = 1;
    for (const Case& c : cases) {
        g_video.dynres_min = c.min, g_video.dynres_min_env = c.min_env;
        g_video.internal_res = c.requested, g_video.internal_res_env = 0;
        g_video.ref_lines = 240;
        dynres_setup();
        EXPECT_EQ(g_dynres.main.floor, c.floor) << c.min << " " << c.min_env << " " << c.requested;
        EXPECT_EQ(g_dynres.rt.floor, c.floor);
        EXPECT_EQ((std::vector<int>{g_dynres.main.ceiling, g_dynres.main.level, g_dynres.rt.ceiling, g_dynres.rt.level}),
                  (std::vector<int>{4, 4, 4, 4}));
        EXPECT_EQ(g_dynres.on, c.on) << c.min;
    }
    // A forced level turns it on even when inert, within floor..ceiling, in
    // both controllers, and steps the renderer.
    setenv("PSX_DYNRES_FORCE", "2", 1);
    g_video.dynres_min = 1080;
    dynres_setup();
    EXPECT_EQ(g_dynres.on, 1);
    EXPECT_EQ((std::vector<int>{g_dynres.main.forced, g_dynres.rt.forced}), (std::vector<int>{4, 4}));
    g_video.dynres_min = 240;
    dynres_setup();
    unsetenv("PSX_DYNRES_FORCE");
    EXPECT_EQ((std::vector<int>{g_dynres.main.forced, g_dynres.rt.forced}), (std::vector<int>{2, 2}));
    GlDynresStats st{};
    gl_renderer_dynres_stats(&st);
    EXPECT_EQ(st.current_scale, 2);
    // Without OpenGL presenting nothing is set up.
    g_gl_active = 0;
    dynres_setup();
    EXPECT_EQ(g_dynres.on, 0);
    EXPECT_EQ(g_dynres.main.ceiling, 0);
    g_gl_active = gl_active;
    g_video = saved;
}

// Each VBlank's reason and hold: boot frames do not count, the first frame of
// the game holds 5 s, fast-forward and a hidden display hold 1 s and do not
// count, a pending save-state hold wins, and the reason stays named while the
// hold lasts. Starting the render thread re-initialises its controller at the
// current scale with the forced level and a hold of at least 1 s (0.5 s after
// the game's entry); a forced level is applied to the renderer.
TEST_F(DynresFeed, ReasonsAndHoldsOfEachFrame)
{
    start(2, false);
    ASSERT_EQ(gl_renderer_set_dynamic_resolution(1), 2);
    mdec_init();  // a decoder that has decoded nothing
    // A shown 15-bit display of 320 x 240: a frame that may count.
    for (uint32_t w : {0x05000000u, 0x06000000u | (3168u << 12) | 608u, 0x07000000u | (256u << 10) | 16u, 0x08000001u,
                       0x03000000u})
        gp1(w);
    g_dynres = DynresState{};
    g_dynres.on = 1;
    g_dynres.hold_reason = "";
    dynres_init(&g_dynres.main, nullptr, 1, 2, 2);
    dynrt_init(&g_dynres.rt, nullptr, 1, 2, 2);
    const int32_t was_started = fntrace_is_game_started();
    fntrace_restore_game_started(0);
    // The hold the feed set, measured from the moment of the call.
    double before = 0, after = 0;
    const auto feed = [&] {
        before = double(platform::performance_counter()) / double(platform::performance_frequency());
        dynres_frame_feed();
        after = double(platform::performance_counter()) / double(platform::performance_frequency());
    };
    const auto held_for = [&](double until, double seconds) { return until >= before + seconds && until <= after + seconds; };
    dynres_frame_feed();  // baselines only
    EXPECT_STREQ(g_dynres.hold_reason, "");
    feed();
    EXPECT_STREQ(g_dynres.hold_reason, "boot");
    EXPECT_EQ(g_dynres.main.hold_until, 0.0) << "boot frames do not count but hold nothing";
    fntrace_restore_game_started(1);
    feed();
    EXPECT_STREQ(g_dynres.hold_reason, "game entry");
    EXPECT_TRUE(held_for(g_dynres.main.hold_until, 5.0));
    feed();
    EXPECT_STREQ(g_dynres.hold_reason, "game entry") << "named while the hold lasts";
    g_dynres.main.hold_until = 0;
    feed();
    EXPECT_STREQ(g_dynres.hold_reason, "") << "no reason once the hold is over";

    s_presentation_fast_forward = true;
    feed();
    s_presentation_fast_forward = false;
    EXPECT_STREQ(g_dynres.hold_reason, "fast-forward");
    EXPECT_TRUE(held_for(g_dynres.main.hold_until, 1.0));
    g_dynres.main.hold_until = 0;
    gp1(0x03000001);  // display off
    feed();
    EXPECT_STREQ(g_dynres.hold_reason, "FMV or no display");
    EXPECT_TRUE(held_for(g_dynres.main.hold_until, 1.0));
    gp1(0x03000000);
    g_dynres.main.hold_until = 0;
    g_dynres.pending_hold_s = 2.0;
    s_presentation_fast_forward = true;
    feed();
    s_presentation_fast_forward = false;
    EXPECT_STREQ(g_dynres.hold_reason, "savestate load") << "a pending hold wins";
    EXPECT_TRUE(held_for(g_dynres.main.hold_until, 2.0));
    EXPECT_EQ(g_dynres.pending_hold_s, 0.0);

    // The render thread starts with level 1 forced: its controller begins at
    // the renderer's scale, forced, held.
    g_dynres.main.forced = 1;
    ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
    feed();
    EXPECT_EQ(g_dynres.rt_mode, 1);
    EXPECT_STREQ(g_dynres.hold_reason, "render thread started");
    EXPECT_EQ(g_dynres.rt.forced, 1);
    EXPECT_EQ(g_dynres.rt.level, 1);
    EXPECT_EQ(g_dynres.rt.ceiling, 2);
    EXPECT_TRUE(held_for(g_dynres.rt.hold_until, 1.0));
    GlDynresStats st{};
    gl_renderer_dynres_stats(&st);
    EXPECT_EQ(st.current_scale, 1) << "the forced level is applied";
    EXPECT_EQ(g_dynres.step_from, 2);
    EXPECT_EQ(g_dynres.step_to, 1);
    EXPECT_EQ(g_dynres.step_logged, 1);
    feed();
    EXPECT_EQ(g_dynres.step_logged, 0) << "the next VBlank logs the step";
    EXPECT_GT(g_dynres.step_interval_ms, 0.0);
    // The game's entry while the render thread runs holds it for 0.5 s and arms the fast descent.
    g_dynres.game_started = 0;
    g_dynres.rt.hold_until = 0;
    g_dynres.rt.descent_armed = 0;
    feed();
    EXPECT_STREQ(g_dynres.hold_reason, "game entry");
    EXPECT_TRUE(held_for(g_dynres.rt.hold_until, 0.5));
    EXPECT_EQ(g_dynres.rt.descent_armed, 1);
    // Released, the level a force names goes to the renderer through the active controller.
    EXPECT_EQ(psx_dynres_force(2), 2);
    gl_renderer_dynres_stats(&st);
    EXPECT_EQ(st.current_scale, 2);
    fntrace_restore_game_started(was_started);
}

// The feed hands its samples to the render-thread controller while the render
// thread runs, with the thread's frame cost measured, and back when it stops.
TEST_F(DynresFeed, TheRenderThreadControllerTakesOverWhileTheThreadRuns)
{
    start(2, false);
    ASSERT_EQ(gl_renderer_set_dynamic_resolution(1), 2);
    g_dynres = DynresState{};
    g_dynres.on = 1;
    dynres_init(&g_dynres.main, nullptr, 1, 2, 2);
    dynrt_init(&g_dynres.rt, nullptr, 1, 2, 2);
    dynres_frame_feed();  // baselines only
    ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
    dynres_frame_feed();
    EXPECT_EQ(g_dynres.rt_mode, 1);
    EXPECT_STREQ(g_dynres.hold_reason, "FMV or no display") << "the frame's own reason comes first";
    EXPECT_EQ(gl_renderer_render_thread_measure(1), 1) << "measuring was switched on";
    char status[2048];
    psx_dynres_status_json(status, sizeof status);
    EXPECT_EQ(std::string(status).rfind("\"mode\":\"render_thread\",\"enabled\":1", 0), 0u) << status;
    gl_renderer_render_thread_stop();
    dynres_frame_feed();
    EXPECT_EQ(g_dynres.rt_mode, 0);
    EXPECT_EQ(gl_renderer_render_thread_measure(0), 0) << "measuring was switched off";
    psx_dynres_status_json(status, sizeof status);
    EXPECT_EQ(std::string(status).rfind("\"enabled\":1", 0), 0u) << status;
}

}  // namespace
