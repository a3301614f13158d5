#include "runtime/render/opengl/frame_interpolation_schedule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr uint64_t kFreq = 60000;  // ticks per second: one 60 Hz frame is 1000 ticks

struct Range {
    double lo, hi;
};

// The blend ranges a tracker hands out for a guest that shows each picture
// for `cadence` VBlanks, over `vblanks` VBlanks from a reset.
std::vector<Range> ranges_for(uint32_t cadence, int vblanks, FrameFlipTracker& t)
{
    frame_flip_tracker_reset(&t);
    std::vector<Range> out;
    for (int v = 0; v < vblanks; ++v) {
        Range r{};
        frame_flip_tracker_vblank(&t, v % int(cadence) == 0, &r.lo, &r.hi);
        out.push_back(r);
    }
    return out;
}

TEST(FrameFlipTracker, LearnsOneTwoAndThreeVblankCadences)
{
    struct Case {
        uint32_t cadence;
        std::vector<Range> steady;  // one guest frame once learnt
    };
    const Case cases[] = {
        {1, {{0.0, 1.0}}},
        {2, {{0.0, 0.5}, {0.5, 1.0}}},
        {3, {{0.0, 1.0 / 3}, {1.0 / 3, 2.0 / 3}, {2.0 / 3, 1.0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cadence);
        FrameFlipTracker t{};
        const std::vector<Range> got = ranges_for(c.cadence, int(c.cadence) * 4, t);
        EXPECT_EQ(t.cadence, c.cadence);
        EXPECT_EQ(t.flips, 4u);
        // From the second picture on, every VBlank blends its own share, the last one ending on the picture.
        for (size_t v = c.cadence; v < got.size(); ++v) {
            const Range& want = c.steady[v % c.cadence];
            EXPECT_DOUBLE_EQ(got[v].lo, want.lo) << "vblank " << v;
            EXPECT_DOUBLE_EQ(got[v].hi, want.hi) << "vblank " << v;
        }
    }
}

TEST(FrameFlipTracker, FirstFlipOnlyStartsCountingAndLongGapsCapAtFour)
{
    FrameFlipTracker t{};
    frame_flip_tracker_reset(&t);
    double lo = -1, hi = -1;
    for (int i = 0; i < 3; ++i) frame_flip_tracker_vblank(&t, 0, &lo, &hi);
    EXPECT_EQ(frame_flip_tracker_vblank(&t, 1, &lo, &hi), 0u);
    EXPECT_EQ(t.cadence, 1u) << "the first new frame measures nothing";
    for (int i = 0; i < 5; ++i) frame_flip_tracker_vblank(&t, 0, &lo, &hi);
    frame_flip_tracker_vblank(&t, 1, &lo, &hi);
    EXPECT_EQ(t.cadence, 4u) << "a new frame after 6 VBlanks";
    // Past the learnt cadence a held picture stays fully blended.
    for (int i = 0; i < 6; ++i) frame_flip_tracker_vblank(&t, 0, &lo, &hi);
    EXPECT_DOUBLE_EQ(lo, 1.0);
    EXPECT_DOUBLE_EQ(hi, 1.0);
    lo = hi = -1;
    EXPECT_EQ(frame_flip_tracker_vblank(nullptr, 1, &lo, &hi), 0u);
    EXPECT_DOUBLE_EQ(lo, 0.0);
    EXPECT_DOUBLE_EQ(hi, 1.0);
}

TEST(FrameFlipTracker, NewFrameTest)
{
    EXPECT_FALSE(frame_flip_is_new_frame(0, 0, 0, 10, 20, 10, 20));
    EXPECT_TRUE(frame_flip_is_new_frame(1, 0, 0, 10, 20, 10, 20));
    EXPECT_TRUE(frame_flip_is_new_frame(0, 1, 0, 10, 20, 10, 20));
    EXPECT_TRUE(frame_flip_is_new_frame(0, 0, 1, 10, 20, 10, 20));
    EXPECT_TRUE(frame_flip_is_new_frame(0, 0, 0, 10, 260, 10, 20)) << "a flip of the display origin";
    EXPECT_TRUE(frame_flip_is_new_frame(0, 0, 0, 330, 20, 10, 20)) << "a side-by-side flip";
}

TEST(FrameFlipTracker, CountsFromResetAndSaturates)
{
    FrameFlipTracker t{};
    double lo = -1, hi = -1;
    // Zeroed, never reset: it counts as a reset tracker.
    EXPECT_EQ(frame_flip_tracker_vblank(&t, 0, &lo, &hi), 0u);
    EXPECT_EQ(t.cadence, 1u);
    EXPECT_DOUBLE_EQ(lo, 0.0);
    EXPECT_DOUBLE_EQ(hi, 1.0);
    EXPECT_EQ(frame_flip_tracker_vblank(&t, 0, &lo, &hi), 1u) << "VBlanks before any flip are counted too";
    EXPECT_EQ(frame_flip_tracker_vblank(&t, 0, &lo, &hi), 2u);

    // A used tracker forgets its cadence and flips.
    for (int v = 0; v < 6; ++v) frame_flip_tracker_vblank(&t, v % 3 == 0, &lo, &hi);
    ASSERT_EQ(t.cadence, 3u);
    frame_flip_tracker_reset(&t);
    EXPECT_EQ(t.vblanks_since_flip, 0u);
    EXPECT_EQ(t.cadence, 1u);
    EXPECT_EQ(t.flips, 0u);

    uint32_t p = 0;
    for (int v = 0; v < 70000; ++v) p = frame_flip_tracker_vblank(&t, 0, &lo, &hi);
    EXPECT_EQ(p, 65535u);
    EXPECT_EQ(t.vblanks_since_flip, 65535u);
    t.flips = 0xFFFFFFFFu;
    EXPECT_EQ(frame_flip_tracker_vblank(&t, 1, &lo, &hi), 0u);
    EXPECT_EQ(t.flips, 0xFFFFFFFFu);
    EXPECT_EQ(t.cadence, 4u);
}

// Presents of one phase: times and weights until the phase has none left
// (at most 64, so that a phase that never ends fails instead of hanging).
std::vector<std::pair<uint64_t, float>> presents(FrameInterpolationSchedule& s, uint64_t now)
{
    std::vector<std::pair<uint64_t, float>> out;
    uint64_t t = 0;
    float w = 0;
    for (int r = frame_interpolation_schedule_next(&s, now, &t, &w); r && out.size() < 64;
         r = frame_interpolation_schedule_next(&s, now, &t, &w)) {
        EXPECT_EQ(r, 1);
        out.emplace_back(t, w);
    }
    return out;
}

TEST(FrameInterpolationSchedule, PhasesOfTwoVblankCadenceBlendHalfEach)
{
    // A 30 Hz game on a 60 Hz source shown at 240 presents a second.
    FrameInterpolationSchedule s{};
    ASSERT_EQ(frame_interpolation_schedule_begin_phase(&s, 1000, kFreq, 60.0, 240.0, 0.0, 0.5), 1);
    auto first = presents(s, 1000);
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first[0].first, 1250u);
    EXPECT_FLOAT_EQ(first[0].second, 0.125f);
    EXPECT_EQ(first[3].first, 2000u);
    EXPECT_FLOAT_EQ(first[3].second, 0.5f);
    uint64_t t = 0;
    float w = 0;
    EXPECT_EQ(frame_interpolation_schedule_next(&s, 2000, &t, &w), 0) << "used up until the next phase";
    EXPECT_EQ(frame_interpolation_schedule_end(&s), 2000u);

    // On time: the next phase follows at the anchor, with the slots keeping their spacing.
    ASSERT_EQ(frame_interpolation_schedule_begin_phase(&s, 2000, kFreq, 60.0, 240.0, 0.5, 1.0), 1);
    EXPECT_DOUBLE_EQ(s.phase_start, 2000.0);
    EXPECT_DOUBLE_EQ(s.next_present, 2250.0);
    auto second = presents(s, 2000);
    ASSERT_EQ(second.size(), 4u);
    EXPECT_FLOAT_EQ(second[0].second, 0.625f);
    EXPECT_FLOAT_EQ(second[3].second, 1.0f);

    // Five periods late: the schedule restarts at now.
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, 8000, kFreq, 60.0, 240.0), 1);
    EXPECT_DOUBLE_EQ(s.phase_start, 8000.0);
    EXPECT_DOUBLE_EQ(s.next_present, 8250.0);
}

TEST(FrameInterpolationSchedule, RefusesBadRatesAndClampsWeights)
{
    FrameInterpolationSchedule s{};
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, 1000, kFreq, 60.0, 240.0), 1);
    EXPECT_EQ(frame_interpolation_schedule_begin(&s, 1000, kFreq, 60.0, 50.0), 0) << "source above target";
    EXPECT_DOUBLE_EQ(s.present_period, 0.0) << "reset";
    EXPECT_EQ(frame_interpolation_schedule_begin(&s, 1000, 0, 60.0, 240.0), 0);
    EXPECT_EQ(frame_interpolation_schedule_begin(&s, 1000, kFreq, 60.0, 2000.0), 0);
    EXPECT_EQ(frame_interpolation_schedule_begin(&s, 1000, 100, 60.0, 240.0), 0) << "a period below one tick";
    ASSERT_EQ(frame_interpolation_schedule_begin_phase(&s, 1000, kFreq, 60.0, 120.0, 0.8, 0.3), 1);
    EXPECT_DOUBLE_EQ(s.blend_start, 0.8);
    EXPECT_DOUBLE_EQ(s.blend_end, 0.8) << "never below the start";
    ASSERT_EQ(frame_interpolation_schedule_begin_phase(&s, 9000, kFreq, 60.0, 120.0, -1.0, 7.0), 1);
    EXPECT_DOUBLE_EQ(s.blend_start, 0.0);
    EXPECT_DOUBLE_EQ(s.blend_end, 1.0);
}

TEST(FrameInterpolationSchedule, DueSkipsMissedSlotsToTheLatest)
{
    FrameInterpolationSchedule s{};
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, 1000, kFreq, 60.0, 240.0), 1);
    uint64_t t = 0;
    EXPECT_EQ(frame_interpolation_schedule_due(&s, 1100, &t, 3000.0), 0) << "the first slot is at 1250";
    // Three periods past the first slot: the latest reached slot, not the oldest.
    ASSERT_EQ(frame_interpolation_schedule_due(&s, 2000, &t, 3000.0), 1);
    EXPECT_EQ(t, 2000u);
    ASSERT_EQ(frame_interpolation_schedule_due(&s, 2000, &t, 3000.0), 1) << "not consumed";
    frame_interpolation_schedule_consume(&s);
    EXPECT_EQ(frame_interpolation_schedule_due(&s, 2100, &t, 3000.0), 0);
    EXPECT_EQ(frame_interpolation_schedule_due(&s, 9000, &t, 2000.0), 0) << "past the limit";
}

TEST(FrameInterpolationSchedule, NullAndInactiveSchedulesDoNothing)
{
    uint64_t t = 7;
    float w = 7;
    frame_interpolation_schedule_reset(nullptr);
    frame_interpolation_schedule_consume(nullptr);
    frame_flip_tracker_reset(nullptr);
    EXPECT_EQ(frame_interpolation_schedule_begin(nullptr, 1000, kFreq, 60.0, 240.0), 0);
    EXPECT_EQ(frame_interpolation_schedule_begin_phase(nullptr, 1000, kFreq, 60.0, 240.0, 0.0, 1.0), 0);
    EXPECT_EQ(frame_interpolation_schedule_next(nullptr, 1000, &t, &w), 0);
    EXPECT_EQ(frame_interpolation_schedule_due(nullptr, 1000, &t, 3000.0), 0);
    EXPECT_EQ(frame_interpolation_schedule_end(nullptr), 0u);

    // A used schedule, reset: no presents, nothing due, no end.
    FrameInterpolationSchedule s{};
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, 1000, kFreq, 60.0, 240.0), 1);
    frame_interpolation_schedule_reset(&s);
    EXPECT_DOUBLE_EQ(s.phase_anchor, 0.0);
    EXPECT_DOUBLE_EQ(s.next_present, 0.0);
    EXPECT_DOUBLE_EQ(s.present_period, 0.0);
    EXPECT_EQ(frame_interpolation_schedule_next(&s, 1000, &t, &w), 0);
    EXPECT_EQ(frame_interpolation_schedule_due(&s, 1000, &t, 3000.0), 0);
    frame_interpolation_schedule_consume(&s);
    EXPECT_EQ(frame_interpolation_schedule_due(&s, 1000, &t, 3000.0), 0);
    EXPECT_EQ(frame_interpolation_schedule_end(&s), 0u);
    EXPECT_EQ(t, 7u) << "nothing written";
}

TEST(FrameInterpolationSchedule, RateLimits)
{
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        uint64_t ticks;
        double source, target;
        int ok;
    };
    const Case cases[] = {
        {kFreq, 1.0, 1.0, 1},     {kFreq, 0.5, 60.0, 0},   {kFreq, 60.0, 60.0, 1}, {kFreq, 60.0, 1000.0, 1},
        {kFreq, 60.0, 1001.0, 0}, {kFreq, 60.0, 50.0, 0},  {kFreq, nan, 240.0, 0}, {kFreq, 60.0, nan, 0},
        {kFreq, 60.0, inf, 0},    {kFreq, inf, inf, 0},    {0, 60.0, 240.0, 0},    {60, 60.0, 60.0, 1},
        {59, 60.0, 60.0, 0},      {100, 60.0, 240.0, 0},   {100, 60.0, 100.0, 1},  {1, 1.0, 1.0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.ticks << " ticks/s, " << c.source << " -> " << c.target);
        FrameInterpolationSchedule s{};
        ASSERT_EQ(frame_interpolation_schedule_begin(&s, 1000, kFreq, 60.0, 240.0), 1);
        // Long after the first phase, so that an accepted one starts over at now.
        EXPECT_EQ(frame_interpolation_schedule_begin(&s, 1000000, c.ticks, c.source, c.target), c.ok);
        if (c.ok) {
            EXPECT_DOUBLE_EQ(s.present_period, double(c.ticks) / c.target);
            EXPECT_DOUBLE_EQ(s.phase_end, 1000000.0 + double(c.ticks) / c.source);
        } else {
            EXPECT_DOUBLE_EQ(s.present_period, 0.0) << "refused rates reset the schedule";
            EXPECT_DOUBLE_EQ(s.phase_anchor, 0.0);
        }
    }
}

// A phase begun a little early or late follows the last one; begun more than
// one guest period early or more than four late, it starts over at now.
TEST(FrameInterpolationSchedule, WhenAPhaseFollowsTheLastOne)
{
    struct Case {
        uint64_t now;
        double start, next_present;
    };
    // The first phase runs 1000..2000, its presents every 250 ticks used up (next slot 2250).
    const Case cases[] = {
        {1000, 2000, 2250},  // one whole guest period early
        {1900, 2000, 2250},
        {2000, 2000, 2250},
        {2500, 2000, 2500},  // late: the slots it missed are skipped to the latest reached
        {2499, 2000, 2250},
        {6000, 2000, 6000},  // four periods late
        {6001, 6001, 6251},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now);
        FrameInterpolationSchedule s{};
        ASSERT_EQ(frame_interpolation_schedule_begin(&s, 1000, kFreq, 60.0, 240.0), 1);
        ASSERT_EQ(presents(s, 1000).size(), 4u);
        ASSERT_EQ(frame_interpolation_schedule_begin(&s, c.now, kFreq, 60.0, 240.0), 1);
        EXPECT_DOUBLE_EQ(s.phase_start, c.start);
        EXPECT_DOUBLE_EQ(s.phase_end, c.start + 1000);
        EXPECT_DOUBLE_EQ(s.phase_anchor, c.start + 1000);
        EXPECT_DOUBLE_EQ(s.next_present, c.next_present);
    }

    // Late by half a guest period: the phase's remaining presents, each weighted by its time.
    FrameInterpolationSchedule s{};
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, 1000, kFreq, 60.0, 240.0), 1);
    presents(s, 1000);
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, 2500, kFreq, 60.0, 240.0), 1);
    const auto late = presents(s, 2500);
    ASSERT_EQ(late.size(), 3u);
    EXPECT_EQ(late[0].first, 2500u);
    EXPECT_FLOAT_EQ(late[0].second, 0.5f);
    EXPECT_EQ(late[2].first, 3000u);
    EXPECT_FLOAT_EQ(late[2].second, 1.0f);

    // Guest frames in a burst (fast forward): the anchor runs at most one period ahead of now.
    frame_interpolation_schedule_reset(&s);
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, 1000, kFreq, 60.0, 240.0), 1);
    presents(s, 1000);
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, 1000, kFreq, 60.0, 240.0), 1);
    EXPECT_DOUBLE_EQ(s.phase_start, 2000.0);
    presents(s, 1000);
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, 1000, kFreq, 60.0, 240.0), 1);
    EXPECT_DOUBLE_EQ(s.phase_start, 1000.0);
    EXPECT_DOUBLE_EQ(s.next_present, 1250.0);
}

TEST(FrameInterpolationSchedule, PresentsAskedLateAndOnFractionalTicks)
{
    FrameInterpolationSchedule s{};
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, 1000, kFreq, 60.0, 240.0), 1);
    uint64_t t = 0;
    float w = 0;
    ASSERT_EQ(frame_interpolation_schedule_next(&s, 1600, &t, &w), 1);
    EXPECT_EQ(t, 1600u) << "a slot taken late is shown at now";
    EXPECT_FLOAT_EQ(w, 0.6f);
    ASSERT_EQ(frame_interpolation_schedule_next(&s, 5000, &t, &w), 1);
    EXPECT_EQ(t, 2000u) << "never past the phase's end";
    EXPECT_FLOAT_EQ(w, 1.0f);

    // 1000 ticks a second: 16.67-tick guest frames, 5.56-tick presents, rounded to the nearest tick.
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, 100000, 1000, 60.0, 180.0), 1);
    const auto got = presents(s, 100000);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].first, 100006u);
    EXPECT_EQ(got[1].first, 100011u);
    EXPECT_EQ(got[2].first, 100017u);
    EXPECT_FLOAT_EQ(got[1].second, 2.0f / 3);
    EXPECT_EQ(frame_interpolation_schedule_end(&s), 100017u);
}

TEST(FrameInterpolationSchedule, DueSlotsAgainstNowAndTheLimit)
{
    struct Case {
        uint64_t now;
        double limit;
        int due;
        uint64_t at;
    };
    // Slots at 1250, 1500, 1750, ...
    const Case cases[] = {
        {1249, 3000, 0, 0},    {1250, 3000, 1, 1250}, {1499, 3000, 1, 1250}, {1500, 3000, 1, 1500},
        {2000, 1750, 1, 1750}, {2000, 1749, 1, 1500}, {2000, 1249, 0, 0},    {9000, 3000, 1, 3000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.now << " limit " << c.limit);
        FrameInterpolationSchedule s{};
        ASSERT_EQ(frame_interpolation_schedule_begin(&s, 1000, kFreq, 60.0, 240.0), 1);
        uint64_t t = 0;
        EXPECT_EQ(frame_interpolation_schedule_due(&s, c.now, &t, c.limit), c.due);
        if (c.due) {
            EXPECT_EQ(t, c.at);
        }
    }
}

// A clock that starts at 0 with guest frames and presents one tick long.
TEST(FrameInterpolationSchedule, OneTickFramesFromTheClocksStart)
{
    FrameInterpolationSchedule s{};
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, 0, 60, 60.0, 60.0), 1);
    EXPECT_EQ(frame_interpolation_schedule_end(&s), 1u);
    uint64_t t = 0;
    ASSERT_EQ(frame_interpolation_schedule_due(&s, 1, &t, 10.0), 1);
    EXPECT_EQ(t, 1u);
    // The next guest frame comes before that present was taken: it follows on, the slot still to come.
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, 1, 60, 60.0, 60.0), 1);
    EXPECT_DOUBLE_EQ(s.phase_start, 1.0);
    const auto got = presents(s, 1);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, 1u);
    EXPECT_FLOAT_EQ(got[0].second, 0.0f) << "at the phase's start";
    EXPECT_EQ(got[1].first, 2u);
    EXPECT_FLOAT_EQ(got[1].second, 1.0f);
}

// A slot up to half a tick past the phase's end is still shown, at the end.
TEST(FrameInterpolationSchedule, ASlotHalfATickPastTheEndIsShownAtTheEnd)
{
    FrameInterpolationSchedule s{};
    ASSERT_EQ(frame_interpolation_schedule_begin(&s, 1000, 120, 60.0, 96.0), 1);  // 2-tick frames, 1.25-tick slots
    const auto got = presents(s, 1000);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].first, 1001u);
    EXPECT_FLOAT_EQ(got[0].second, 0.625f);
    EXPECT_EQ(got[1].first, 1002u);
    EXPECT_FLOAT_EQ(got[1].second, 1.0f);
}

}  // namespace
