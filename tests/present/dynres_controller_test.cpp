// The dynamic-resolution controllers fed with made-up frame times: busy and
// late windows step down, headroom steps up, failed steps are undone and
// blocked, gaps hold, and the render-thread controller's budget, backpressure,
// thin windows, strikes and fast descent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "present/dynres.h"
#include "present/dynres_controller.h"
#include "present/pacing.h"
#include "present/vblank.h"
#include "present/video_settings.h"
#include "present/video_state.h"
#include "platform/platform.h"
#include "platform/platform_video.h"
#include "platform/platform_window.h"
#include "runtime/bus/memory.h"
#include "runtime/devices/mdec/mdec.h"
#include "runtime/hw/clock.h"
#include "runtime/native/fntrace.h"
#include "runtime/render/opengl/gl_internal.h"
#include "runtime/render/opengl/thread/render_ring.h"
#include "runtime/render/opengl/thread/render_thread.h"
#include "tests/config/temp_tree.h"
#include "tests/present/test_display.h"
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
    // A window without a single render-thread frame is thin whatever the fraction asked for.
    DynrtParams none;
    dynrt_default_params(&none);
    none.thin_fraction = 0;
    none.descent_window_s = 0;
    Rt empty(5, false);
    dynrt_init(&empty.c, &none, 1, 8, 5);
    empty.window(0, 0, 0);
    empty.window(0, 0, 0);
    EXPECT_EQ(empty.c.thin_windows, 2u);
    EXPECT_EQ(empty.c.measured, 0);
    EXPECT_EQ(empty.c.level, 5);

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

    // The same from a queue share of exactly the over share (1/64 s frames keep the share exact).
    DynrtParams exact;
    dynrt_default_params(&exact);
    exact.bp_over = 0.0625;
    exact.descent_window_s = 0;
    DynrtController edge{};
    dynrt_init(&edge, &exact, 1, 8, 5);
    double now = 100.0;
    for (double bp : {0.0625, 0.0, 0.0}) {
        for (int i = 0; i < 16; ++i) {
            now += 1.0 / 64;
            const DynrtSample s{1.0 / 64, 1.0 / 64, 1, 0.5 / 64, bp / 64, 0, 0};
            dynrt_sample(&edge, &s, now);
        }
    }
    ASSERT_EQ(edge.downs, 1u);
    ASSERT_DOUBLE_EQ(edge.bp_before, 0.0625);
    EXPECT_EQ(edge.strike, 0);
    EXPECT_EQ(edge.level, 4);

    // A strike still standing when a down step is taken counts when that step is judged, even if it
    // would have expired while the step waited.
    DynrtParams slow;
    dynrt_default_params(&slow);
    slow.down_effect_min = 0.9;  // a strike without a step: the judged window is within budget
    slow.strike_expiry_s = 1.9;
    slow.descent_window_s = 0;
    Rt late(5, false);
    dynrt_init(&late.c, &slow, 1, 8, 5);
    late.window(1.05);
    late.window(0.8);
    late.window(0.8);
    ASSERT_EQ(late.c.strike, 1);
    ASSERT_EQ(late.c.level, 4);
    for (int i = 0; i < 6; ++i) late.window(0.8);
    late.window(1.05);  // 1.75 s after the strike
    ASSERT_EQ(late.c.level, 3);
    late.window(1.05);  // waiting: 2 s after it
    late.window(1.05);
    EXPECT_STREQ(late.c.last_reason, "two down steps did not lower the cost: undone, down steps blocked");
    EXPECT_EQ(late.c.level, 5);
    EXPECT_EQ(late.c.undos, 1u);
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

// Fast descent is taken on a hard load (from exactly the hard load up) or once
// the over windows are used up, and ends with a calm window after it was used
// or with a step up. Periods of 1/64 s make the loads exact.
TEST(DynresRenderThread, FastDescentRulesAtTheirEdges)
{
    constexpr double kExact = 1.0 / 64.0;
    const auto make = [](int level, double target_load = 0.5) {
        DynrtParams p;
        dynrt_default_params(&p);
        p.descent_target_load = target_load;  // 0.5: fast targets well below the next level
        DynrtController c{};
        dynrt_init(&c, &p, 1, 8, level);
        return c;
    };
    double now = 100.0;
    const auto window = [&](DynrtController* c, double load) {
        for (int i = 0; i < 16; ++i) {
            now += kExact;
            const DynrtSample s{kExact, kExact, 1, load * kExact, 0, 0, 0};
            dynrt_sample(c, &s, now);
        }
    };
    struct Case {
        double load;
        int windows, level;
    } cases[] = {{1.0, 1, 5}, {0.9375, 1, 8}, {0.9375, 2, 5}};
    for (const Case& k : cases) {
        DynrtController c = make(8);
        for (int i = 0; i < k.windows; ++i) window(&c, k.load);
        EXPECT_EQ(c.level, k.level) << k.load << " x" << k.windows;
        EXPECT_EQ(c.fast_downs, k.level < 7 ? 1u : 0u) << k.load << " x" << k.windows;
    }
    // When the next level down already fits the target, the step is an ordinary one.
    DynrtController near = make(8, 0.875);
    window(&near, 1.0);
    EXPECT_EQ(near.level, 7);
    EXPECT_EQ(near.fast_downs, 0u);
    EXPECT_STREQ(near.last_reason, "render cost over the interval");
    // Used, then a calm window: disarmed, so the next overload steps by one.
    DynrtController used = make(8);
    window(&used, 1.25);
    ASSERT_EQ(used.level, 5);
    window(&used, 0.25);
    window(&used, 0.25);
    EXPECT_EQ(used.descent_armed, 0);
    window(&used, 1.25);
    EXPECT_EQ(used.level, 4);
    // A step up disarms it too.
    DynrtController up = make(5);
    for (int i = 0; i < 16 && up.ups == 0; ++i) window(&up, 0.25);
    ASSERT_EQ(up.ups, 1u);
    EXPECT_EQ(up.descent_armed, 0);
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

// The render-thread controller against a reference written from its rules:
// long runs of frames whose render cost follows the level (with a share of it
// scaling with the area that changes from scene to scene), backpressure,
// late and thin frames, gaps, skips, holds, re-arming and forcing. After
// every sample the whole controller must equal the reference's.
namespace rt_reference {

constexpr double kNeverTime = -1e9;

struct Ref {
    DynrtController c;

    const DynrtParams& p() const { return c.params; }
    static int clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }
    double model(int from, int to, double load) const
    {
        if (from <= 0 || to <= 0) return load;
        const double r = double(to) * to / (double(from) * from);
        return load * (r * c.area_share + 1.0 - c.area_share);
    }
    int descent_target(int level, double load) const
    {
        for (int i = level - 1; i >= c.floor + 1; --i)
            if (p().descent_target_load >= double(i) * i * load / (double(level) * level)) return i;
        return std::min(c.floor, level);
    }
    void reason(const char* r, double now) { c.last_reason = r, c.reason_time = now; }
    void reset_window()
    {
        if (c.window_frames > 0) ++c.held_windows;
        c.window_period_s = c.window_interval_s = c.window_cost_s = c.window_backpressure_s = c.window_fixed_s = 0;
        c.window_frames = c.window_gpu_frames = 0;
        c.over_count = 0;
        c.headroom_s = 0;
        c.pending = 0;
    }
    void hold(double now, double seconds)
    {
        c.hold_until = std::max(c.hold_until, now + std::max(0.0, seconds));
        reset_window();
    }
    void step(int target, bool down, const char* why, double now)
    {
        c.pending = 1, c.from = c.level, c.to = target, c.windows_since = 0, c.was_down = down ? 1 : 0;
        c.load_before = c.load, c.bp_before = c.bp_share;
        c.predicted = model(c.level, target, c.load);
        if (down) {
            const int f = c.level;
            if (now - c.last_up_time[f] < p().relapse_window_s) {
                c.up_blocked_until[f] = now + c.up_block_s[f];
                c.up_block_s[f] = std::min(2 * c.up_block_s[f], p().up_block_max_s);
                ++c.relapses;
            }
            c.last_up_time[f] = kNeverTime;
            c.last_down_time = now;
            ++c.downs;
        } else {
            c.last_up_time[target] = now;
            ++c.ups;
        }
        c.level = target, c.last_step_time = now, c.over_count = 0, c.headroom_s = 0;
        reason(why, now);
    }
    void close(double now)
    {
        const double period = c.window_period_s, interval = c.window_interval_s, cost = c.window_cost_s;
        const double bp = c.window_backpressure_s, fixed = c.window_fixed_s;
        const int frames = c.window_frames, gpu = c.window_gpu_frames;
        c.window_period_s = c.window_interval_s = c.window_cost_s = c.window_backpressure_s = c.window_fixed_s = 0;
        c.window_frames = c.window_gpu_frames = 0;
        ++c.windows;
        if (gpu <= 0 || p().thin_fraction * frames > gpu) {
            ++c.thin_windows;
            c.over_count = 0, c.headroom_s = 0, c.pending = 0;
            return;
        }
        const double avg_period = period / frames, per_frame = cost / gpu;
        c.load = per_frame / avg_period;
        c.area_load = ((cost - fixed) / gpu) / avg_period;
        c.bp_share = interval > 0 ? bp / interval : 0.0;
        c.guest_hz = interval > 0 ? frames / interval : 0.0;
        c.measured = 1;
        if (c.descent_armed) {
            if (c.descent_deadline == 0)
                c.descent_deadline = now + p().descent_window_s;
            else if (now > c.descent_deadline)
                c.descent_armed = 0;
        }
        bool descent = c.descent_armed != 0;
        const double avg_interval = interval / frames;
        c.guest_bound = c.bp_share < p().bp_idle && avg_interval > p().guest_late_factor * avg_period &&
                        per_frame < p().guest_cost_factor * avg_interval;
        if (c.guest_bound) ++c.guest_bound_windows;
        if (c.pending) {
            ++c.windows_since;
            if (c.windows_since < 2) {
                forgive(now);
                return;
            }
            c.pending = 0;
            const double d = c.load_before - c.predicted;
            const bool drained = c.bp_before >= p().bp_over && c.bp_share < p().bp_idle;
            if (c.was_down && d > 0 && c.load_before - c.load < p().down_effect_min * d && !drained) {
                c.descent_armed = 0;
                if (c.strike) {
                    c.strike = 0;
                    const double b =
                        now - c.last_down_block_time > p().down_block_reset_s ? p().down_block_base_s : c.down_block_s;
                    c.down_blocked_until = now + b;
                    c.down_block_s = std::min(2 * b, p().down_block_max_s);
                    c.last_down_block_time = now;
                    const int target = clamp(std::max(c.strike_level, c.from), c.floor, c.ceiling);
                    if (target != c.level) ++c.undos, c.level = target, c.last_step_time = now;
                    c.over_count = 0, c.headroom_s = 0;
                    reason("two down steps did not lower the cost: undone, down steps blocked", now);
                    return;
                }
                c.strike = 1, c.strike_level = c.from, c.strike_time = now;
                reason("down step removed less than predicted (one strike)", now);
                descent = false;
            } else {
                if (c.was_down) c.strike = 0;
                if (c.load_before > 0.05 && c.from != c.to) {
                    double x = (c.load / c.load_before - 1.0) / (double(c.to) * c.to / (double(c.from) * c.from) - 1.0);
                    x = std::clamp(x, 0.1, 0.95);
                    c.area_share += (x - c.area_share) * p().area_share_rate;
                }
            }
        }
        if (c.strike && now - c.strike_time > p().strike_expiry_s) c.strike = 0;
        forgive(now);
        c.over = c.guest_bound ? 0 : (c.bp_share >= p().bp_over || c.load >= 1.0 - p().budget_margin);
        if (c.over) {
            ++c.over_count;
            c.headroom_s = 0;
            const bool hard = c.bp_share >= p().bp_over || c.load >= p().hard_load;
            if (c.level <= c.floor) {
                c.last_reason = "over budget at the floor";
                return;
            }
            if (now < c.down_blocked_until) return;
            if (!hard && c.over_count < p().over_windows) return;
            const char* why = c.bp_share >= p().bp_over ? "queue full (render thread behind)"
                              : hard                    ? "render cost over the interval"
                                                        : "render cost over budget";
            int target = c.level - 1;
            if (descent) {
                if (c.load >= p().hard_load || c.over_count >= p().over_windows) {
                    const int fast = descent_target(c.level, c.load);
                    if (fast < c.level - 1) ++c.fast_downs, why = "fast descent (predicted from area)", target = fast;
                }
                c.descent_used = 1;
            }
            step(target, true, why, now);
            return;
        }
        c.over_count = 0;
        if (c.descent_used) c.descent_armed = 0;
        if (c.guest_bound) c.last_reason = "guest-bound (no step)";
        if (c.level >= c.ceiling) {
            c.headroom_s = 0;
            return;
        }
        if (c.bp_share < p().bp_idle && model(c.level, c.level + 1, c.load) <= p().up_headroom_load)
            c.headroom_s += period;
        else
            c.headroom_s = 0;
        if (c.headroom_s >= p().up_headroom_s - 1e-9 && now - c.last_step_time >= p().up_min_gap_s &&
            now >= c.up_blocked_until[c.level + 1]) {
            c.descent_armed = 0;
            step(c.level + 1, false, "headroom", now);
        }
    }
    void forgive(double now)
    {
        if (now - c.last_up_time[c.level] >= p().up_block_forgive_s) {
            c.up_block_s[c.level] = p().up_block_base_s;
            c.last_up_time[c.level] = kNeverTime;
        }
    }
    void sample(const DynrtSample& s, double now)
    {
        if (c.forced || s.period_s <= 0) return;
        if (s.skip) return reset_window();
        if (now < c.hold_until) {
            if (c.window_frames > 0) reset_window();
            return;
        }
        if (s.interval_s - std::max(0.0, s.backpressure_s) > p().gap_factor * s.period_s) {
            hold(now, p().gap_hold_s);
            reason("gap", now);
            return;
        }
        c.window_period_s += s.period_s;
        c.window_interval_s += s.interval_s;
        ++c.window_frames;
        if (s.gpu_frames > 0 && s.cost_s >= 0) {
            c.window_gpu_frames += s.gpu_frames;
            c.window_cost_s += s.cost_s;
            c.window_fixed_s += std::min(s.cost_s, std::max(0.0, s.fixed_cost_s));
        }
        if (s.backpressure_s > 0) c.window_backpressure_s += s.backpressure_s;
        if (c.window_period_s >= p().window_s - 1e-9) close(now);
    }
    void force(int level)
    {
        if (level <= 0) {
            c.forced = 0;
            c.last_reason = "force released";
        } else {
            c.forced = c.level = clamp(level, c.floor, c.ceiling);
            c.last_reason = "forced";
        }
        reset_window();
    }
    void arm()
    {
        if (p().descent_window_s > 0) c.descent_armed = 1, c.descent_deadline = 0;
    }
};

// The first field in which the two controllers differ, or an empty text.
std::string first_difference(const DynrtController& a, const DynrtController& b)
{
    const auto same = [](double x, double y) { return std::fabs(x - y) <= 1e-9 * std::max(1.0, std::fabs(y)); };
#define INT_FIELD(f) \
    if (a.f != b.f) return #f " " + std::to_string(a.f) + " vs " + std::to_string(b.f);
#define REAL_FIELD(f) \
    if (!same(a.f, b.f)) return #f " " + std::to_string(a.f) + " vs " + std::to_string(b.f);
    INT_FIELD(level) INT_FIELD(forced) INT_FIELD(floor) INT_FIELD(ceiling) INT_FIELD(window_frames)
    INT_FIELD(window_gpu_frames) INT_FIELD(measured) INT_FIELD(guest_bound) INT_FIELD(over) INT_FIELD(over_count)
    INT_FIELD(pending) INT_FIELD(from) INT_FIELD(to) INT_FIELD(windows_since) INT_FIELD(was_down) INT_FIELD(strike)
    INT_FIELD(strike_level) INT_FIELD(descent_armed) INT_FIELD(descent_used) INT_FIELD(downs) INT_FIELD(ups)
    INT_FIELD(undos) INT_FIELD(relapses) INT_FIELD(windows) INT_FIELD(held_windows) INT_FIELD(guest_bound_windows)
    INT_FIELD(thin_windows) INT_FIELD(fast_downs)
    REAL_FIELD(area_share) REAL_FIELD(window_period_s) REAL_FIELD(window_interval_s) REAL_FIELD(window_cost_s)
    REAL_FIELD(window_backpressure_s) REAL_FIELD(window_fixed_s) REAL_FIELD(load) REAL_FIELD(bp_share)
    REAL_FIELD(guest_hz) REAL_FIELD(area_load) REAL_FIELD(hold_until) REAL_FIELD(headroom_s)
    REAL_FIELD(last_step_time) REAL_FIELD(last_down_time) REAL_FIELD(down_blocked_until) REAL_FIELD(down_block_s)
    REAL_FIELD(last_down_block_time) REAL_FIELD(load_before) REAL_FIELD(predicted) REAL_FIELD(bp_before)
    REAL_FIELD(strike_time) REAL_FIELD(descent_deadline) REAL_FIELD(reason_time)
    for (int i = 0; i <= kDynresMaxLevel; ++i) {
        REAL_FIELD(last_up_time[i]) REAL_FIELD(up_blocked_until[i]) REAL_FIELD(up_block_s[i])
    }
#undef INT_FIELD
#undef REAL_FIELD
    if (std::string(a.last_reason ? a.last_reason : "") != (b.last_reason ? b.last_reason : ""))
        return std::string("last_reason ") + a.last_reason + " vs " + b.last_reason;
    return {};
}

}  // namespace rt_reference

// Half the runs use natural figures; the other half use figures that binary
// fractions represent exactly (a 1/64 s period, parameters and loads such as
// 7/8 and 1/64), so that loads, shares, times and gaps land exactly on the
// thresholds and the rules' edges are taken.
TEST(DynresRenderThread, EveryDecisionFollowsTheReference)
{
    uint64_t state = 0x9E3779B97F4A7C15ull;
    const auto next = [&](uint32_t n) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t((state >> 33) % n);
    };
    const std::vector<double> natural_loads = {0.2, 0.45, 0.6, 0.8, 0.84, 0.86, 0.95, 1.0, 1.05, 1.3, 2.0, 3.0};
    const std::vector<double> exact_loads = {0.25, 0.5, 0.75, 0.875, 0.9375, 1.0, 1.09375, 1.25, 2.0};
    const std::vector<double> natural_bps = {0, 0, 0, 0.005, 0.01, 0.03, 0.05, 0.08};
    const std::vector<double> exact_bps = {0, 0, 0.015625, 0.03125, 0.0625, 0.125};
    const std::vector<double> natural_lates = {1.0, 1.0, 1.0, 1.02, 1.05, 1.1};
    const std::vector<double> exact_lates = {1.0, 1.0, 1.125, 1.25};
    const std::vector<double> natural_shares = {0.02, 0.3, 0.8, 1.0}, exact_shares = {0, 0.5, 1.0};
    uint64_t steps = 0, fast = 0, undos = 0, relapses = 0, thin = 0, guest = 0;
    for (int run = 0; run < 8; ++run) {
        const bool exact = run >= 4;
        DynrtParams params;
        dynrt_default_params(&params);
        if (run % 2) params.descent_window_s = 0;
        if (exact) {
            params.budget_margin = 0.125, params.bp_over = 0.0625, params.bp_idle = 0.015625;
            params.guest_late_factor = 1.125, params.guest_cost_factor = 0.875, params.up_headroom_load = 0.75;
            params.down_effect_min = 0.25, params.descent_target_load = 0.75, params.area_share_initial = 0.75;
            params.area_share_rate = 0.25;
        }
        const auto pick = [&](const std::vector<double>& a, const std::vector<double>& b) {
            const std::vector<double>& v = exact ? b : a;
            return v[next(uint32_t(v.size()))];
        };
        DynrtController real{};
        dynrt_init(&real, &params, 1 + run % 3, 8, 8);
        rt_reference::Ref ref{real};
        double now = 1000.0 * (run + 1);
        const double period = exact ? 1.0 / 64.0 : 1.0 / 60.0;
        for (int phase = 0; phase < 300; ++phase) {
            // A scene: its cost at level 4, the share of it that scales with area, its pressure and lateness.
            const double scene = pick(natural_loads, exact_loads), share = pick(natural_shares, exact_shares);
            const double bp = pick(natural_bps, exact_bps);
            // Now and then a scene whose frames come with no time between them.
            const double late = next(40) == 0 ? 0.0 : pick(natural_lates, exact_lates);
            const int frames_kind = int(next(10));  // 0: none drawn, 1: every other, 2: two, else one
            const double fixed_share = next(3) == 0 ? 0.25 : 0.0;
            const int length = 20 + int(next(400));
            switch (next(16)) {
            case 0: dynrt_hold(&real, now, 0.5), ref.hold(now, 0.5); break;
            case 1:
            case 3: dynrt_arm_descent(&real), ref.arm(); break;
            case 2: {
                const int level = next(3) == 0 ? int(next(10)) : 0;
                dynrt_force(&real, level), ref.force(level);
                break;
            }
            default: break;
            }
            for (int i = 0; i < length; ++i) {
                const int gpu_frames = frames_kind == 0 ? 0 : frames_kind == 1 ? i % 2 : frames_kind == 2 ? 2 : 1;
                const double area = double(real.level) * real.level / 16.0;
                const double jitter = exact ? 1.0 : 0.97 + 0.06 * next(100) / 100.0;
                const double load = scene * (share * area + 1.0 - share) * jitter;
                DynrtSample s{period, period * late, gpu_frames, gpu_frames * load * period,
                              bp * period * late, 0, gpu_frames * fixed_share * load * period};
                if (next(200) == 0) s.interval_s = period * (4 + next(3)), s.backpressure_s = period * next(3);
                if (next(300) == 0) s.skip = 1;
                if (next(500) == 0) s.cost_s = -1;
                if (next(500) == 0) s.cost_s = 0;
                if (next(300) == 0) s.backpressure_s = -period;
                if (next(300) == 0) s.period_s = 0;
                // A frame as long as a window closes it alone when it comes first.
                if (next(150) == 0) s.period_s = params.window_s * (1 + next(2));
                now += s.interval_s;
                const int level = dynrt_sample(&real, &s, now);
                ref.sample(s, now);
                ASSERT_EQ(level, real.level);
                const std::string diff = rt_reference::first_difference(real, ref.c);
                ASSERT_EQ(diff, "") << "run " << run << " phase " << phase << " frame " << i << " at " << now;
            }
        }
        steps += real.downs + real.ups, fast += real.fast_downs, undos += real.undos, relapses += real.relapses;
        thin += real.thin_windows, guest += real.guest_bound_windows;
    }
    // Missing controller or sample.
    const DynrtSample any{kPeriod, kPeriod, 1, kPeriod, 0, 0, 0};
    EXPECT_EQ(dynrt_sample(nullptr, &any, 0), 0);
    DynrtController idle{};
    dynrt_init(&idle, nullptr, 1, 8, 5);
    EXPECT_EQ(dynrt_sample(&idle, nullptr, 0), 5);
    EXPECT_EQ(idle.window_frames, 0);
    // The runs reach every kind of decision.
    EXPECT_GT(steps, 100u);
    EXPECT_GT(fast, 0u);
    EXPECT_GT(undos, 0u);
    EXPECT_GT(relapses, 0u);
    EXPECT_GT(thin, 0u);
    EXPECT_GT(guest, 0u);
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
    // No fast-forward an earlier test's frames left behind.
    void SetUp() override
    {
        GlTest::SetUp();
        s_presentation_fast_forward = false;
    }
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
    EXPECT_STREQ(g_dynres.hold_reason, "");
    // A forced level turns it on even when inert, within floor..ceiling, in
    // both controllers, and steps the renderer.
    setenv("PSX_DYNRES_FORCE", "2", 1);
    g_video.dynres_min = 1080;
    dynres_setup();
    EXPECT_EQ(g_dynres.on, 1);
    EXPECT_EQ((std::vector<int>{g_dynres.main.forced, g_dynres.rt.forced}), (std::vector<int>{4, 4}));
    g_video.dynres_min = 240;
    dynres_setup();
    EXPECT_EQ((std::vector<int>{g_dynres.main.forced, g_dynres.rt.forced}), (std::vector<int>{2, 2}));
    GlDynresStats st{};
    gl_renderer_dynres_stats(&st);
    EXPECT_EQ(st.current_scale, 2);
    // Level 1 is a level; 0, nothing or no number forces nothing and leaves an inert one off.
    setenv("PSX_DYNRES_FORCE", "1", 1);
    dynres_setup();
    EXPECT_EQ((std::vector<int>{g_dynres.main.forced, g_dynres.rt.forced}), (std::vector<int>{1, 1}));
    g_video.dynres_min = 1080;
    for (const char* none : {"0", "", "x"}) {
        setenv("PSX_DYNRES_FORCE", none, 1);
        dynres_setup();
        EXPECT_EQ((std::vector<int>{g_dynres.on, g_dynres.main.forced, g_dynres.rt.forced}), (std::vector<int>{0, 0, 0}))
            << '"' << none << '"';
    }
    unsetenv("PSX_DYNRES_FORCE");
    // The trace file starts with its header.
    TempTree files;
    setenv("PSX_DYNRES_TRACE", files.path("dynres.csv").c_str(), 1);
    dynres_setup();
    unsetenv("PSX_DYNRES_TRACE");
    ASSERT_NE(g_dynres.trace, nullptr);
    std::fflush(g_dynres.trace);
    EXPECT_EQ(TempTree::read(files.path("dynres.csv")), "t_s,level,load,late,vblank_hz,decision\n");
    std::fputs("1.000,2,0.500,0,59.94,\n", g_dynres.trace);  // a row still in the buffer
    dynres_setup();  // closes it, the row written out
    EXPECT_EQ(g_dynres.trace, nullptr);
    EXPECT_EQ(TempTree::read(files.path("dynres.csv")), "t_s,level,load,late,vblank_hz,decision\n1.000,2,0.500,0,59.94,\n");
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
    EXPECT_EQ(g_dynres.main.window_frames, 0);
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
    gp1(0x08000011);  // a 24-bit display
    feed();
    EXPECT_STREQ(g_dynres.hold_reason, "FMV or no display");
    EXPECT_TRUE(held_for(g_dynres.main.hold_until, 1.0));
    gp1(0x08000001);
    // A colour picture the decoder made within two hundredths of a second
    // (counted to the nearest) is a movie frame; one just over two and a half
    // hundredths old is not.
    const auto decode_colour = [] {
        psx_write_word(0x1F801820, 1u << 29 | 2u << 27 | 6u);  // a 24-bit macroblock of 6 words
        for (int block = 0; block < 6; ++block) psx_write_word(0x1F801820, 0xFE000000u);  // DC 0, end of block
        ASSERT_TRUE(mdec_recently_active(0));
    };
    decode_colour();
    psx_advance_cycles(338688 * 5 / 2 + 1);  // the limit is inclusive
    g_dynres.main.hold_until = 0;
    feed();
    EXPECT_STREQ(g_dynres.hold_reason, "") << "over 2.5 hundredths old";
    decode_colour();
    feed();
    EXPECT_STREQ(g_dynres.hold_reason, "FMV or no display") << "just decoded";
    mdec_init();
    g_dynres.main.hold_until = 0;
    g_dynres.pending_hold_s = 2.0;
    s_presentation_fast_forward = true;
    feed();
    s_presentation_fast_forward = false;
    EXPECT_STREQ(g_dynres.hold_reason, "savestate load") << "a pending hold wins";
    EXPECT_TRUE(held_for(g_dynres.main.hold_until, 2.0));
    EXPECT_EQ(g_dynres.pending_hold_s, 0.0);
    g_dynres.main.hold_until = 0;
    g_dynres.pending_hold_s = 0.5;
    feed();
    EXPECT_STREQ(g_dynres.hold_reason, "savestate load") << "half a second";
    EXPECT_TRUE(held_for(g_dynres.main.hold_until, 0.5));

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
    // Only the game's entry is shortened: a state load holds for its whole time, and arms it too.
    g_dynres.rt.hold_until = 0;
    g_dynres.rt.descent_armed = 0;
    g_dynres.pending_hold_s = 2.0;
    feed();
    EXPECT_STREQ(g_dynres.hold_reason, "savestate load");
    EXPECT_TRUE(held_for(g_dynres.rt.hold_until, 2.0));
    EXPECT_EQ(g_dynres.rt.descent_armed, 1);
    // Released, the level a force names goes to the renderer through the active controller; the
    // step's time is kept for the next frame and the main controller's step cost.
    g_dynres.step_ticks = 0;
    const double cost_before = g_dynres.main.step_cost_s;
    EXPECT_EQ(psx_dynres_force(2), 2);
    gl_renderer_dynres_stats(&st);
    EXPECT_EQ(st.current_scale, 2);
    EXPECT_EQ((std::vector<int>{g_dynres.step_from, g_dynres.step_to, g_dynres.step_logged}),
              (std::vector<int>{1, 2, 1}));
    EXPECT_GT(g_dynres.step_ticks, 0u);
    const double step_s = double(g_dynres.step_ticks) / double(platform::performance_frequency());
    EXPECT_LT(step_s, 3600.0);
    EXPECT_NEAR(g_dynres.step_ms, step_s * 1000.0, 1e-6);
    EXPECT_NEAR(g_dynres.main.step_cost_s, cost_before + (step_s - cost_before) * 0.3, 1e-12);
    fntrace_restore_game_started(was_started);
}

// The feed hands its samples to the render-thread controller while the render
// thread runs, with the thread's frame cost measured, and back when it stops.
// The display's height (capped by the match's line limit) is what the match
// codes (-1 for the minimum, -2 for the request) take, on a 1024 x 600 display;
// a ceiling of 2 is enough to set it up.
TEST_F(DynresFeed, TheMatchCodesTakeTheDisplayHeight)
{
    TestDisplay screen("1024x600x24");
    std::string err;
    ASSERT_TRUE(platform::video_init(&err)) << err;
    ASSERT_EQ(display_pixel_height(0), 600);
    start(4, false);
    ASSERT_EQ(gl_renderer_set_dynamic_resolution(1), 4);
    const VideoSettingsState saved = g_video;
    const int gl_active = g_gl_active;
    g_gl_active = 1;
    struct Case {
        int min, requested, max_lines, floor;
    } cases[] = {
        {-1, 0, 0, 3},     // the display: 600 lines
        {-1, -2, 0, 3},    // the request matches the display too
        {-1, 480, 0, 2},   // a requested line count
        {-1, 0, 480, 2},   // capped by the match's limit
        {-1, 0, 1, 1},     // a limit of one line
        {-1, 0, 800, 3},   // a limit above the display leaves it
        {-2, 0, 0, 3},     // the match code as the minimum itself
        {720, -2, 0, 3},   // a minimum of its own ignores the request
    };
    for (const Case& c : cases) {
        g_video.dynres_min = c.min, g_video.dynres_min_env = 0;
        g_video.internal_res = c.requested, g_video.internal_res_env = 0;
        g_video.match_max_lines = c.max_lines;
        g_video.ref_lines = 240;
        dynres_setup();
        EXPECT_EQ(g_dynres.main.floor, c.floor) << c.min << " " << c.requested << " " << c.max_lines;
        EXPECT_EQ(g_dynres.on, 1);
    }
    g_video = saved;
    g_gl_active = gl_active;
    GlTest::TearDown();
    platform::video_quit();
    start(2, false);
    ASSERT_EQ(gl_renderer_set_dynamic_resolution(1), 2);
    g_gl_active = 1;
    g_video.dynres_min = 240;
    dynres_setup();
    EXPECT_EQ(g_dynres.main.ceiling, 2);
    EXPECT_EQ(g_dynres.on, 1);
    g_video = saved;
    g_gl_active = gl_active;
}

// Without the render thread a frame's work is its interval less the host's own
// time in it: the pacer's wait, idle waits, swaps (not counted for a late frame
// without passes), passes, all but one of the blended presents' share, and a
// resolution step.
TEST_F(DynresFeed, TheMainSampleIsTheIntervalLessTheHostsOwnTime)
{
    start(2, false);
    ASSERT_EQ(gl_renderer_set_dynamic_resolution(1), 2);
    mdec_init();
    for (uint32_t w : {0x05000000u, 0x06000000u | (3168u << 12) | 608u, 0x07000000u | (256u << 10) | 16u, 0x08000001u,
                       0x03000000u})
        gp1(w);
    const int32_t was_started = fntrace_is_game_started();
    fntrace_restore_game_started(1);
    const double was_period = g_frame_period_ms;
    g_dynres = DynresState{};
    g_dynres.on = 1;
    g_dynres.game_started = 1;
    g_dynres.hold_reason = "";
    dynres_init(&g_dynres.main, nullptr, 1, 2, 2);
    dynrt_init(&g_dynres.rt, nullptr, 1, 2, 2);
    g_dynres.main.params.gap_factor = 1e9;  // however long a frame takes here
    g_dynres.wait_ticks = 123456789;         // the pacer's wait before the first frame
    uint64_t last_feed = platform::performance_counter();
    dynres_frame_feed();  // baselines only
    EXPECT_EQ(g_dynres.wait_ticks, 0u);
    const double freq = double(platform::performance_frequency());
    struct Case {
        const char* what;
        double period_ms;
        uint64_t idle, pass, blend, swap, pairs, pacer, step;
    } cases[] = {
        {"every part", 100, 1000, 2000, 3000, 4000, 3, 5000, 6000},
        {"a late frame without passes: swaps not counted", 1, 1000, 0, 0, 4000, 0, 0, 0},
        {"a frame in time without passes keeps its swaps", 100, 0, 0, 0, 4000, 0, 0, 0},
        {"one blended present costs nothing extra", 100, 0, 0, 3000, 0, 1, 0, 0},
        {"two blended presents: half their time", 100, 0, 0, 3000, 0, 2, 0, 0},
        {"a late frame with passes keeps its swaps", 1, 0, 2000, 0, 4000, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        g_frame_period_ms = c.period_ms;
        glr::DynLedger& l = glr::dyn_ledger();
        l.idle_ticks += c.idle, l.pass_ticks += c.pass, l.blend_present_ticks += c.blend;
        l.swap_ticks += c.swap, l.blend_presents += c.pairs;
        g_dynres.wait_ticks = c.pacer;
        g_dynres.step_ticks = c.step;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        const DynresController before = g_dynres.main;
        const uint64_t from = last_feed;
        last_feed = platform::performance_counter();
        dynres_frame_feed();
        const double span = double(platform::performance_counter() - from) / freq;
        const DynresController& m = g_dynres.main;
        ASSERT_EQ(m.window_frames, before.window_frames + 1);
        const double interval = m.window_interval_s - before.window_interval_s;
        EXPECT_GE(interval, 0.003);
        EXPECT_LE(interval, span) << "from the last frame, not the first";
        EXPECT_LT(interval, 3600.0);
        EXPECT_DOUBLE_EQ(m.window_period_s - before.window_period_s, c.period_ms / 1000.0);
        const bool late = interval > m.params.late_factor * c.period_ms / 1000.0;
        const double swap = c.pass == 0 && late ? 0.0 : double(c.swap) / freq;
        const double interp = c.pairs >= 2 ? double(c.pairs - 1) * (double(c.blend) / freq) / double(c.pairs) : 0.0;
        const double work = interval - double(c.pacer) / freq - double(c.idle) / freq - swap - double(c.pass) / freq -
                            interp - double(c.step) / freq;
        EXPECT_NEAR(m.window_work_s - before.window_work_s, work, 1e-12);
        EXPECT_EQ(m.window_late, before.window_late + (late ? 1 : 0));
        EXPECT_EQ(g_dynres.wait_ticks, 0u);
        EXPECT_EQ(g_dynres.step_ticks, 0u);
    }
    // The level the controller decides reaches the renderer.
    dynres_force(&g_dynres.main, 1);
    dynres_frame_feed();
    GlDynresStats st{};
    gl_renderer_dynres_stats(&st);
    EXPECT_EQ(st.current_scale, 1);
    g_frame_period_ms = was_period;
    fntrace_restore_game_started(was_started);
}

// A change of the window's pixel size (either side) holds the controller for a
// second; the first size seen is only recorded.
TEST_F(DynresFeed, AWindowResizeHoldsForASecond)
{
    TestDisplay screen("1024x768x24");
    std::string err;
    ASSERT_TRUE(platform::video_init(&err)) << err;
    sdl_window = platform::window_create("dynres test", 640, 480, true, &err);
    ASSERT_NE(sdl_window, nullptr) << err;
    start(2, false);
    ASSERT_EQ(gl_renderer_set_dynamic_resolution(1), 2);
    mdec_init();
    for (uint32_t w : {0x05000000u, 0x06000000u | (3168u << 12) | 608u, 0x07000000u | (256u << 10) | 16u, 0x08000001u,
                       0x03000000u})
        gp1(w);
    const int32_t was_started = fntrace_is_game_started();
    fntrace_restore_game_started(1);
    g_dynres = DynresState{};
    g_dynres.on = 1;
    g_dynres.game_started = 1;
    g_dynres.hold_reason = "";
    dynres_init(&g_dynres.main, nullptr, 1, 2, 2);
    dynrt_init(&g_dynres.rt, nullptr, 1, 2, 2);
    dynres_frame_feed();  // baselines only
    dynres_frame_feed();
    EXPECT_EQ((std::vector<int>{g_dynres.win_px_w, g_dynres.win_px_h}), (std::vector<int>{640, 480}));
    EXPECT_STREQ(g_dynres.hold_reason, "") << "the first size is only recorded";
    EXPECT_EQ(g_dynres.main.hold_until, 0.0);
    for (const auto& size : {std::pair{800, 480}, std::pair{800, 600}, std::pair{800, 600}}) {
        const bool changed = size.first != g_dynres.win_px_w || size.second != g_dynres.win_px_h;
        platform::window_set_size(sdl_window, size.first, size.second);
        g_dynres.main.hold_until = 0;
        g_dynres.hold_reason = "";
        const double before = double(platform::performance_counter()) / double(platform::performance_frequency());
        dynres_frame_feed();
        EXPECT_EQ((std::vector<int>{g_dynres.win_px_w, g_dynres.win_px_h}), (std::vector<int>{size.first, size.second}));
        EXPECT_STREQ(g_dynres.hold_reason, changed ? "window resize" : "") << size.first << " x " << size.second;
        if (changed) {
            EXPECT_GE(g_dynres.main.hold_until, before + 1.0);
            EXPECT_LT(g_dynres.main.hold_until, before + 2.0);
        } else {
            EXPECT_EQ(g_dynres.main.hold_until, 0.0);
        }
    }
    // With the render thread a resize also arms the fast descent; a frame held for another reason does not.
    ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
    dynres_frame_feed();
    ASSERT_EQ(g_dynres.rt_mode, 1);
    g_dynres.rt.descent_armed = 0;
    s_presentation_fast_forward = true;
    dynres_frame_feed();
    s_presentation_fast_forward = false;
    EXPECT_STREQ(g_dynres.hold_reason, "fast-forward");
    EXPECT_EQ(g_dynres.rt.descent_armed, 0);
    platform::window_set_size(sdl_window, 900, 600);
    dynres_frame_feed();
    EXPECT_STREQ(g_dynres.hold_reason, "window resize");
    EXPECT_EQ(g_dynres.rt.descent_armed, 1);
    gl_renderer_render_thread_stop();
    fntrace_restore_game_started(was_started);
    GlTest::TearDown();
    platform::window_destroy(sdl_window);
    sdl_window = nullptr;
    platform::video_quit();
}

// Each switch starts the incoming controller at the renderer's scale with the
// outgoing one's floor, ceiling and forced level, whatever it held before; the
// render-thread controller also starts from fresh cost baselines and no window.
TEST_F(DynresFeed, TheIncomingControllerTakesTheOutgoingLimitsAndTheCurrentScale)
{
    start(4, false);
    ASSERT_EQ(gl_renderer_set_dynamic_resolution(1), 4);
    ASSERT_TRUE(gl_renderer_step_internal_scale_now(3));
    // A shown display and a started game: the switch's frame is one that counts.
    mdec_init();
    for (uint32_t w : {0x05000000u, 0x06000000u | (3168u << 12) | 608u, 0x07000000u | (256u << 10) | 16u, 0x08000001u,
                       0x03000000u})
        gp1(w);
    const int32_t was_started = fntrace_is_game_started();
    fntrace_restore_game_started(1);
    g_dynres = DynresState{};
    g_dynres.on = 1;
    g_dynres.game_started = 1;
    g_dynres.hold_reason = "";
    dynres_init(&g_dynres.main, nullptr, 2, 4, 4);
    dynrt_init(&g_dynres.rt, nullptr, 1, 1, 1);  // stale
    dynrt_force(&g_dynres.rt, 1);
    dynres_frame_feed();  // baselines only
    for (uint64_t& c : g_dynres.rt_prev_costs) c = 1000000;  // stale baselines
    g_dynres.rt_fixed_acc_s = 5;
    g_dynres.rt_last_windows = 99;
    g_dynres.rt_cpu_ms = 7;
    ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
    dynres_frame_feed();
    ASSERT_EQ(g_dynres.rt_mode, 1);
    EXPECT_EQ((std::vector<int>{g_dynres.rt.floor, g_dynres.rt.ceiling, g_dynres.rt.forced, g_dynres.rt.level}),
              (std::vector<int>{2, 4, 0, 3}));
    EXPECT_LT(g_dynres.rt_log_frames, 1000u) << "frames counted from the switch";
    EXPECT_LT(g_dynres.rt_fixed_acc_s, 1.0);
    EXPECT_EQ(g_dynres.rt_cpu_ms, 7.0) << "no window closed at the switch";
    EXPECT_STREQ(g_dynres.hold_reason, "render thread started");

    dynrt_init(&g_dynres.rt, nullptr, 1, 3, 3);
    dynrt_force(&g_dynres.rt, 2);
    dynres_init(&g_dynres.main, nullptr, 4, 4, 4);  // stale
    gl_renderer_render_thread_stop();
    dynres_frame_feed();
    ASSERT_EQ(g_dynres.rt_mode, 0);
    EXPECT_EQ(
        (std::vector<int>{g_dynres.main.floor, g_dynres.main.ceiling, g_dynres.main.forced, g_dynres.main.level}),
        (std::vector<int>{1, 3, 2, 2}));
    GlDynresStats st{};
    gl_renderer_dynres_stats(&st);
    EXPECT_EQ(st.current_scale, 2) << "the forced level is applied";
    EXPECT_STREQ(g_dynres.hold_reason, "render thread stopped");
    fntrace_restore_game_started(was_started);
}

// While the render thread runs, each frame's sample carries what its counters
// moved since the last frame: frames, cost, waits for the thread as
// backpressure, and the per-window log of CPU and GPU time.
TEST_F(DynresFeed, TheRenderThreadSampleCarriesTheCountersSinceTheLastFrame)
{
    start(2, false);
    ASSERT_EQ(gl_renderer_set_dynamic_resolution(1), 2);
    mdec_init();
    for (uint32_t w : {0x05000000u, 0x06000000u | (3168u << 12) | 608u, 0x07000000u | (256u << 10) | 16u, 0x08000001u,
                       0x03000000u})
        gp1(w);
    const int32_t was_started = fntrace_is_game_started();
    fntrace_restore_game_started(1);
    const double was_period = g_frame_period_ms;
    g_frame_period_ms = 100;  // three frames to a window
    g_dynres = DynresState{};
    g_dynres.on = 1;
    g_dynres.game_started = 1;
    g_dynres.hold_reason = "";
    dynres_init(&g_dynres.main, nullptr, 1, 2, 2);
    dynrt_init(&g_dynres.rt, nullptr, 1, 2, 2);
    dynres_frame_feed();  // baselines only
    ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
    dynres_frame_feed();  // the switch
    ASSERT_EQ(g_dynres.rt_mode, 1);
    g_dynres.rt.hold_until = 1e300;  // the switch's hold outlasts the bursts below, however slow the machine
    const auto counters = [](uint64_t c[6], uint64_t* wait, uint64_t* fg) {
        gl_renderer_render_thread_costs(c);
        RtStats st{};
        rt_get_stats(&st);
        *wait = st.frame_wait_ns + st.space_wait_ns;
        uint64_t measured = 0;
        gl_renderer_frame_gen_costs(fg, &measured);
    };
    // Bursts of frames, more than may be in flight (the producer waits), until frames are measured
    // and GPU times have come back for some (they come frames late), ideally with a frame whose GPU
    // time exceeds its CPU time, so that its cost is not its CPU time.
    // Taking the context back would leave them unmeasured: the ring is only drained.
    constexpr uint64_t kFgCost = 3000000;  // 3 ms
    const auto bursts = [&](const uint64_t c0[6], uint64_t w0, uint64_t c1[6], uint64_t* w1, uint64_t* fg1) {
        for (int burst = 0; burst < 100 && (c1[0] == c0[0] || *w1 == w0 || c1[4] == c0[4] ||
                                            c1[1] - c0[1] == c1[2] - c0[2]);
             ++burst) {
            // Time queries finish only once their work is flushed, which handing the context over
            // and back does (off screen no swap does it).
            gl_renderer_render_thread_sync("test");
            gl_renderer_render_thread_frame_boundary();
            for (int f = 0; f < 8; ++f) {
                gp0({0x02FF0000, xy(0, 0), xy(1023, 511)});
                gl_renderer_render_thread_frame_boundary();
            }
            fg_stage_note_cost(kFgCost);  // as a generated frame's cost would come
            rt_drain();
            counters(c1, w1, fg1);
        }
    };
    uint64_t c0[6] = {}, c1[6] = {}, w0 = 0, w1 = 0, fg0 = 0, fg1 = 0;
    // Frames while the switch's hold lasts: counted into the baselines only, so that they are not 0.
    counters(c0, &w0, &fg0);
    std::copy(c0, c0 + 6, c1);
    w1 = w0;
    bursts(c0, w0, c1, &w1, &fg1);
    dynres_frame_feed();
    ASSERT_EQ(g_dynres.rt.window_frames, 0);
    g_dynres.rt.hold_until = 0;
    g_dynres.rt.params.gap_factor = 1e9;  // however long the frames below take
    counters(c0, &w0, &fg0);
    ASSERT_GT(c0[0], 0u);
    ASSERT_GT(c0[1], 0u);
    std::copy(c0, c0 + 6, c1);
    w1 = w0;
    bursts(c0, w0, c1, &w1, &fg1);
    ASSERT_GT(c1[0] - c0[0], 0u) << "frames measured";
    ASSERT_GT(c1[4] - c0[4], 0u) << "GPU times measured";
    ASSERT_GT(w1 - w0, 0u) << "waits for the render thread";
    ASSERT_GT(fg1 - fg0, 0u) << "generated frames' cost";
    const DynresState before = g_dynres;
    dynres_frame_feed();
    const DynresState& d = g_dynres;
    EXPECT_STREQ(d.hold_reason, "");
    EXPECT_EQ(d.rt.window_frames, 1);
    EXPECT_EQ(d.rt.window_gpu_frames, int(c1[0] - c0[0]));
    const double fixed = double(fg1 - fg0) * 1e-9;
    EXPECT_NEAR(d.rt.window_cost_s, double(c1[1] - c0[1]) * 1e-9 + fixed, 1e-12);
    EXPECT_NEAR(d.rt.window_fixed_s, fixed, 1e-12);
    EXPECT_NEAR(d.rt.window_backpressure_s, double(w1 - w0) * 1e-9, 1e-12);
    EXPECT_NEAR(d.rt.window_period_s, 0.1, 1e-12);
    EXPECT_EQ(d.rt_log_frames - before.rt_log_frames, c1[0] - c0[0]);
    EXPECT_EQ(d.rt_log_gpu_frames - before.rt_log_gpu_frames, c1[4] - c0[4]);
    EXPECT_NEAR(d.rt_log_cpu_ms - before.rt_log_cpu_ms, double(c1[2] - c0[2]) * 1e-6, 1e-9);
    EXPECT_NEAR(d.rt_log_gpu_ms - before.rt_log_gpu_ms, double(c1[3] - c0[3]) * 1e-6, 1e-9);
    EXPECT_EQ(std::vector<uint64_t>(d.rt_prev_costs, d.rt_prev_costs + 6), std::vector<uint64_t>(c1, c1 + 6));
    EXPECT_EQ(d.rt_prev_wait_ns, w1);
    EXPECT_EQ(d.rt_prev_fg_ns, fg1);
    EXPECT_EQ(d.rt_fixed_acc_s, 0.0) << "handed to the sample with its frames";
    // A frame with nothing drawn adds nothing but its period.
    const DynresState first = g_dynres;
    dynres_frame_feed();
    EXPECT_EQ(g_dynres.rt.window_frames, 2);
    EXPECT_EQ(g_dynres.rt.window_gpu_frames, first.rt.window_gpu_frames);
    EXPECT_EQ(g_dynres.rt.window_cost_s, first.rt.window_cost_s);
    EXPECT_EQ(g_dynres.rt.window_backpressure_s, first.rt.window_backpressure_s);
    EXPECT_EQ(g_dynres.rt_log_frames, first.rt_log_frames);
    EXPECT_EQ(g_dynres.rt_log_gpu_ms, first.rt_log_gpu_ms);
    // The third closes the window: the logs give the per-frame times.
    dynres_frame_feed();
    EXPECT_EQ(g_dynres.rt.windows, before.rt.windows + 1);
    const double frames = double(c1[0] - c0[0] + before.rt_log_frames);
    EXPECT_NEAR(g_dynres.rt_cpu_ms, (before.rt_log_cpu_ms + double(c1[2] - c0[2]) * 1e-6) / frames, 1e-9);
    EXPECT_EQ(g_dynres.rt_log_frames, 0u);
    // Generated frames' cost waits for a frame that is measured; a frame the
    // controller skips (fast-forward, no display) drops it.
    fg_stage_note_cost(kFgCost);
    dynres_frame_feed();
    EXPECT_NEAR(g_dynres.rt_fixed_acc_s, kFgCost * 1e-9, 1e-12) << "no frame measured: carried";
    for (const int skip : {0, 1}) {
        SCOPED_TRACE(skip);
        fg_stage_note_cost(kFgCost);
        if (skip == 0) s_presentation_fast_forward = true;
        else gp1(0x03000001);
        dynres_frame_feed();
        s_presentation_fast_forward = false;
        gp1(0x03000000);
        EXPECT_EQ(g_dynres.rt_fixed_acc_s, 0.0) << "dropped with the skipped frame";
    }
    // One frame measured alone takes the cost carried to it.
    bool alone = false;
    for (int i = 0; i < 200 && !alone; ++i) {
        gp0({0x02FF0000, xy(0, 0), xy(1023, 511)});
        gl_renderer_render_thread_frame_boundary();
        fg_stage_note_cost(kFgCost);
        rt_drain();
        counters(c1, &w1, &fg1);
        alone = c1[0] - g_dynres.rt_prev_costs[0] == 1;
        dynres_frame_feed();
    }
    ASSERT_TRUE(alone) << "no frame measured alone in 200";
    EXPECT_EQ(g_dynres.rt_fixed_acc_s, 0.0) << "handed to the sample with its one frame";
    g_frame_period_ms = was_period;
    fntrace_restore_game_started(was_started);
}

// A step down holds frame generation back for a moment (its quick method
// for at most 50 ms); a step up does not.
TEST_F(DynresFeed, AStepDownHoldsFrameGenerationBack)
{
    start(2, false);
    ASSERT_EQ(gl_renderer_set_dynamic_resolution(1), 2);
    g_dynres = DynresState{};
    ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
    const int32_t method = gl_renderer_frame_generation_method();
    gl_renderer_set_frame_generation_method(1);
    gl_renderer_set_frame_generation(1);
    ASSERT_NE(gl_renderer_frame_generation(), 0);
    const auto held_s = [] {
        char json[8192];
        gl_renderer_frame_gen_json(json, int32_t(sizeof json));
        const char* at = std::strstr(json, "\"held_s\":");
        return at ? std::strtod(at + 9, nullptr) : -1.0;
    };
    ASSERT_EQ(held_s(), 0.0);
    dynres_apply_level(1);
    const double down = held_s();
    for (int i = 0; i < 500 && held_s() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    dynres_apply_level(2);
    const double up = held_s();
    gl_renderer_set_frame_generation(0);
    gl_renderer_set_frame_generation_method(method);
    EXPECT_GT(down, 0.0);
    EXPECT_LE(down, 0.05);
    EXPECT_EQ(up, 0.0);
}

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
