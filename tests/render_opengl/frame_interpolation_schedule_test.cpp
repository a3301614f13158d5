#include "runtime/render/opengl/frame_interpolation_schedule.h"

#include <gtest/gtest.h>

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
}

// Presents of one phase: times and weights until the phase has none left.
std::vector<std::pair<uint64_t, float>> presents(FrameInterpolationSchedule& s, uint64_t now)
{
    std::vector<std::pair<uint64_t, float>> out;
    uint64_t t = 0;
    float w = 0;
    while (frame_interpolation_schedule_next(&s, now, &t, &w)) out.emplace_back(t, w);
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

}  // namespace
