// The freeze heartbeat's wedge classifier and dump policy on the cases that
// decide a kind: progress, work per step of progress, and samples stuck at one
// place; a second dump of a class held back, re-armed once after a healthy
// stretch, given up after three failed writes.
#include <gtest/gtest.h>

#include <vector>

#include "diagnostics/freeze_policy.h"

namespace {

FreezeHeartbeatSample at(uint64_t progress, uint64_t work, uint32_t place = 0)
{
    return FreezeHeartbeatSample{progress, work, place, place, place};
}

int s_veto_calls = 0;
uint32_t s_veto_made = 0, s_veto_position = 0;
int veto_all(uint32_t made, uint32_t position)
{
    ++s_veto_calls;
    s_veto_made = made;
    s_veto_position = position;
    return 1;
}

}  // namespace

TEST(FreezeWedge, ClassifiesByProgressWorkAndPlace)
{
    struct Case {
        const char* name;
        std::vector<FreezeHeartbeatSample> samples;
        int distinct;
        uint32_t kind;
    } cases[] = {
        {"equal progress", {at(100, 0, 1), at(100, 5, 2)}, -1, freeze_wedge::NO_PROGRESS},
        {"progress going back", {at(100, 0, 1), at(50, 5, 2)}, -1, freeze_wedge::NO_PROGRESS},
        {"work 20,001 a step", {at(0, 0, 1), at(100, 2000100, 2)}, -1, freeze_wedge::SPINNING},
        {"work 20,000 a step", {at(0, 0, 1), at(100, 2000099, 2)}, -1, freeze_wedge::HEALTHY},
        {"progress 9", {at(0, 0, 1), at(9, 9, 2)}, -1, freeze_wedge::CRAWLING},
        {"progress 10", {at(0, 0, 1), at(10, 10, 2)}, -1, freeze_wedge::HEALTHY},
        {"progress 9 from 100", {at(100, 0, 1), at(109, 9, 2)}, -1, freeze_wedge::CRAWLING},
        {"work 10,000 a step from 1,000,000", {at(0, 1000000, 1), at(100, 2000000, 2)}, -1, freeze_wedge::HEALTHY},
        {"one place, 8 functions", {at(0, 0, 7), at(50, 0, 7), at(100, 0, 7)}, 8, freeze_wedge::STUCK_IN_PLACE},
        {"one place, 9 functions", {at(0, 0, 7), at(50, 0, 7), at(100, 0, 7)}, 9, freeze_wedge::HEALTHY},
        {"one place, no count", {at(0, 0, 7), at(100, 0, 7)}, -1, freeze_wedge::STUCK_IN_PLACE},
        {"moving", {at(0, 0, 7), at(50, 0, 7), at(100, 0, 8)}, 0, freeze_wedge::HEALTHY},
        {"first position moving", {at(0, 0, 7), FreezeHeartbeatSample{100, 0, 8, 7, 7}}, 0, freeze_wedge::HEALTHY},
        {"second position moving", {at(0, 0, 7), FreezeHeartbeatSample{100, 0, 7, 8, 7}}, 0, freeze_wedge::HEALTHY},
        {"third position moving", {at(0, 0, 7), FreezeHeartbeatSample{100, 0, 7, 7, 8}}, 0, freeze_wedge::HEALTHY},
        {"one sample", {at(0, 0, 7)}, 0, freeze_wedge::HEALTHY},
    };
    for (const Case& c : cases)
        EXPECT_EQ(freeze_wedge_classify(c.samples.data(), int(c.samples.size()), c.distinct, nullptr), c.kind)
            << c.name;
    EXPECT_EQ(freeze_wedge_classify(nullptr, 0, 0, nullptr), freeze_wedge::HEALTHY);
    EXPECT_EQ(freeze_wedge_classify(nullptr, 2, 0, nullptr), freeze_wedge::HEALTHY) << "no list, a count";

    // A veto turns a stuck place into a legitimate wait; it hears the progress plus one.
    FreezeHeartbeatSample stuck[2] = {{0, 0, 1, 0x1234, 3}, {100, 0, 1, 0x1234, 3}};
    EXPECT_EQ(freeze_wedge_classify(stuck, 2, 8, veto_all), freeze_wedge::HEALTHY);
    EXPECT_EQ(s_veto_calls, 1);
    EXPECT_EQ(s_veto_made, 101u);
    EXPECT_EQ(s_veto_position, 0x1234u);
    FreezeHeartbeatSample huge[2] = {{0, 0, 1, 2, 3}, {0xFFFFFFFFFFull, 0, 1, 2, 3}};
    EXPECT_EQ(freeze_wedge_classify(huge, 2, 8, veto_all), freeze_wedge::HEALTHY);
    EXPECT_EQ(s_veto_made, 0xFFFFFFFFu);
}

TEST(FreezeDumpPolicy, SecondWedgeOfAClassIsHeldBackUntilAHealthyStretch)
{
    FreezeDumpPolicy p{};
    EXPECT_EQ(freeze_dump_policy_observe(&p, freeze_wedge::SPINNING, 1), 0) << "suppressed";
    EXPECT_EQ(freeze_dump_policy_observe(nullptr, freeze_wedge::SPINNING, 0), 0);
    EXPECT_EQ(freeze_dump_policy_observe(&p, freeze_wedge::SPINNING, 0), 1);
    EXPECT_EQ(p.pending_kind, freeze_wedge::SPINNING);
    freeze_dump_policy_record_result(&p, 1);
    EXPECT_EQ(p.dumps_written, 1u);
    EXPECT_EQ(p.pending_kind, 0u);
    // The same class again, in the same episode or a new one: held back.
    EXPECT_EQ(freeze_dump_policy_observe(&p, freeze_wedge::CRAWLING, 0), 0);
    EXPECT_EQ(p.repeats_suppressed, 1u);
    EXPECT_EQ(p.episode_kind, freeze_wedge::SPINNING) << "a kind other than 1 keeps the episode's";
    // The other class still gets its dump; kind 1 takes the episode over.
    EXPECT_EQ(freeze_dump_policy_observe(&p, freeze_wedge::NO_PROGRESS, 0), 1);
    EXPECT_EQ(p.episode_kind, freeze_wedge::NO_PROGRESS);
    freeze_dump_policy_record_result(&p, 1);
    // A later wedge of the other class stays in the open episode: kind 1 keeps it.
    EXPECT_EQ(freeze_dump_policy_observe(&p, freeze_wedge::SPINNING, 0), 0);
    EXPECT_EQ(p.episode_kind, freeze_wedge::NO_PROGRESS);

    // Twenty quiet observations close the episode; a wedge among them starts
    // the count again. 600 healthy ones in a row re-arm both classes once.
    for (int i = 0; i < 19; ++i) freeze_dump_policy_observe(&p, freeze_wedge::HEALTHY, 0);
    EXPECT_EQ(freeze_dump_policy_observe(&p, freeze_wedge::SPINNING, 0), 0);
    for (int i = 0; i < 19; ++i) freeze_dump_policy_observe(&p, freeze_wedge::HEALTHY, 0);
    EXPECT_EQ(p.episode_open, 1u) << "19 quiet observations";
    EXPECT_EQ(p.quiet_observations, 19u);
    EXPECT_EQ(freeze_dump_policy_observe(&p, freeze_wedge::HEALTHY, 0), 0);
    EXPECT_EQ(p.episode_open, 0u) << "the 20th closes it";
    EXPECT_EQ(p.quiet_observations, 0u);
    EXPECT_EQ(p.episode_kind, 0u);
    for (int i = 0; i < 579; ++i) freeze_dump_policy_observe(&p, freeze_wedge::HEALTHY, 0);
    EXPECT_EQ(p.quiet_observations, 0u) << "no episode, no quiet count";
    EXPECT_EQ(p.class_done[0], 1u) << "599 healthy observations";
    EXPECT_EQ(freeze_dump_policy_observe(&p, freeze_wedge::SPINNING, 0), 0);
    EXPECT_EQ(p.healthy_observations, 0u) << "a wedge ends the healthy stretch";
    for (int i = 0; i < 20; ++i) freeze_dump_policy_observe(&p, freeze_wedge::HEALTHY, 0);
    EXPECT_EQ(p.class_done[0], 1u);
    for (int i = 0; i < 579; ++i) freeze_dump_policy_observe(&p, freeze_wedge::HEALTHY, 0);
    EXPECT_EQ(p.episode_open, 0u);
    EXPECT_EQ(p.class_done[0], 1u);
    freeze_dump_policy_observe(&p, freeze_wedge::HEALTHY, 0);
    EXPECT_EQ(p.class_done[0], 0u);
    EXPECT_EQ(p.class_done[1], 0u);
    EXPECT_EQ(freeze_dump_policy_observe(&p, freeze_wedge::STUCK_IN_PLACE, 0), 1);
    freeze_dump_policy_record_result(&p, 1);
    for (int i = 0; i < 700; ++i) freeze_dump_policy_observe(&p, freeze_wedge::HEALTHY, 0);
    EXPECT_EQ(p.healthy_observations, 600u) << "the count stops at 600";
    EXPECT_EQ(freeze_dump_policy_observe(&p, freeze_wedge::SPINNING, 0), 0) << "re-armed only once";
    // Kinds that are no wedge change nothing.
    const FreezeDumpPolicy before = p;
    EXPECT_EQ(freeze_dump_policy_observe(&p, freeze_wedge::FATAL, 0), 0);
    EXPECT_EQ(freeze_dump_policy_observe(&p, 9, 0), 0);
    EXPECT_EQ(p.repeats_suppressed, before.repeats_suppressed);
    EXPECT_EQ(p.episode_kind, before.episode_kind);
}

TEST(FreezeDumpPolicy, ThreeFailedWritesGiveTheClassUp)
{
    FreezeDumpPolicy p{};
    freeze_dump_policy_record_result(&p, 0);
    EXPECT_EQ(p.dumps_failed, 0u) << "nothing pending";
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_EQ(freeze_dump_policy_observe(&p, freeze_wedge::CRAWLING, 0), 1) << attempt;
        freeze_dump_policy_record_result(&p, 0);
        EXPECT_EQ(p.episode_open, 0u) << "a failure closes the episode";
    }
    EXPECT_EQ(p.dumps_failed, 3u);
    EXPECT_EQ(p.class_failures[0], 3u);
    EXPECT_EQ(freeze_dump_policy_observe(&p, freeze_wedge::CRAWLING, 0), 0);
    EXPECT_EQ(p.dumps_written, 0u);
    // A new episode of kind 1 is of the other class, which still dumps.
    for (int i = 0; i < 20; ++i) freeze_dump_policy_observe(&p, freeze_wedge::HEALTHY, 0);
    EXPECT_EQ(freeze_dump_policy_observe(&p, freeze_wedge::NO_PROGRESS, 0), 1);
    EXPECT_EQ(p.episode_kind, freeze_wedge::NO_PROGRESS);
    freeze_dump_policy_record_result(nullptr, 1);  // no policy: nothing to book
}

TEST(FreezeDumpPolicy, AHealthyStretchReArmsOnlyADoneClassWithItsFailuresCleared)
{
    FreezeDumpPolicy p{};
    auto healthy = [&p](int n) {
        for (int i = 0; i < n; ++i) freeze_dump_policy_observe(&p, freeze_wedge::HEALTHY, 0);
    };
    // Class 0 fails twice, then is written; class 1 has had no dump.
    for (int written : {0, 0, 1}) {
        ASSERT_EQ(freeze_dump_policy_observe(&p, freeze_wedge::CRAWLING, 0), 1);
        freeze_dump_policy_record_result(&p, written);
    }
    healthy(600);
    EXPECT_EQ(p.class_done[0], 0u);
    EXPECT_EQ(p.class_failures[0], 0u) << "the re-armed class starts its failures afresh";
    EXPECT_EQ(p.class_rearmed[1], 0u) << "a class never done keeps its re-arm";
    // So the re-armed class takes three more failures to be given up.
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_EQ(freeze_dump_policy_observe(&p, freeze_wedge::CRAWLING, 0), 1) << attempt;
        freeze_dump_policy_record_result(&p, 0);
    }
    EXPECT_EQ(freeze_dump_policy_observe(&p, freeze_wedge::CRAWLING, 0), 0);
    // Class 1's first dump, and after a healthy stretch its one more.
    ASSERT_EQ(freeze_dump_policy_observe(&p, freeze_wedge::NO_PROGRESS, 0), 1);
    freeze_dump_policy_record_result(&p, 1);
    healthy(600);
    EXPECT_EQ(freeze_dump_policy_observe(&p, freeze_wedge::NO_PROGRESS, 0), 1);
}

TEST(FreezeDistinct, CountsUpToNineValuesOverTheAcceptedSamples)
{
    EXPECT_EQ(freeze_distinct_add(nullptr, 1), 0);
    FreezeDistinctSet set{};
    for (uint32_t v = 1; v <= 8; ++v) EXPECT_EQ(freeze_distinct_add(&set, v), 0);
    EXPECT_EQ(freeze_distinct_add(&set, 8), 0) << "already present";
    EXPECT_EQ(set.count, 8u);
    EXPECT_EQ(freeze_distinct_add(&set, 9), 1);
    EXPECT_EQ(freeze_distinct_add(&set, 10), 1) << "full";
    EXPECT_EQ(set.count, 9u);

    // Samples 0..99 hold index % 4, odd indices rejected: {0, 2} from index 10 on.
    auto reader = [](uint64_t index, uint32_t* value, void*) {
        *value = uint32_t(index % 4);
        return int(index % 2 == 0);
    };
    EXPECT_EQ(freeze_window_fn_diversity(0, 100, 10, reader, nullptr), 2);
    EXPECT_EQ(freeze_window_fn_diversity(21, 22, 0, reader, nullptr), -1) << "only a rejected sample";
    EXPECT_EQ(freeze_window_fn_diversity(50, 40, 0, reader, nullptr), -1) << "empty window";
    EXPECT_EQ(freeze_window_fn_diversity(0, 100, 0, nullptr, nullptr), -1) << "no reader";
    // Many distinct values: the count stops at nine.
    int reads = 0;
    auto counting = [](uint64_t index, uint32_t* value, void* context) {
        ++*static_cast<int*>(context);
        *value = uint32_t(index);
        return 1;
    };
    EXPECT_EQ(freeze_window_fn_diversity(0, 1000, 0, counting, &reads), 9);
    EXPECT_EQ(reads, 9);
}
