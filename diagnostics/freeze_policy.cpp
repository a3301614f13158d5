/*
 * Turns a window of heartbeat samples into a wedge kind and decides whether that kind deserves a
 * dump. A caller passes each kind to the observe step; when it answers 1, the caller tries to
 * write a dump and must report the outcome through the record step. Until a result is recorded the
 * class stays open, and further wedged observations can ask again. All state lives in the caller's
 * structures and nothing here locks them.
 */
#include "diagnostics/freeze_policy.h"

#include <algorithm>

namespace {

constexpr uint64_t kSpinRatio = 20000;
constexpr uint64_t kCrawlProgress = 10;
constexpr uint32_t kDiverseFunctions = 9;
constexpr uint32_t kHealthyToRearm = 600;
constexpr uint32_t kQuietToClose = 20;
constexpr uint32_t kFailuresToGiveUp = 3;

// Two classes with separate budgets: a dump already spent on a slow or stuck wedge does not use up
// the one for a complete stop.
uint32_t dump_class(uint32_t kind) { return kind == freeze_wedge::NO_PROGRESS ? 1 : 0; }

bool same_place(const FreezeHeartbeatSample& a, const FreezeHeartbeatSample& b)
{
    return a.position == b.position && a.position_a == b.position_a && a.position_b == b.position_b;
}

void close_episode(FreezeDumpPolicy& p)
{
    p.quiet_observations = 0;
    p.episode_kind = 0;
    p.episode_open = 0;
}

}  // namespace

extern "C" {

// The tests run from the most to the least certain sign, and the first match wins. Only the two
// end samples matter for progress and work, while every sample matters for the position.
uint32_t freeze_wedge_classify(const FreezeHeartbeatSample* samples, int count, int distinct_functions,
                               FreezeWedgeVeto veto)
{
    if (!samples || count < 2) return freeze_wedge::HEALTHY;
    const FreezeHeartbeatSample& first = samples[0];
    const FreezeHeartbeatSample& last = samples[count - 1];
    // Also catches a counter that went backwards, and guarantees a nonzero divisor for the ratio
    // below.
    if (last.progress <= first.progress) return freeze_wedge::NO_PROGRESS;
    const uint64_t progress = last.progress - first.progress;
    const uint64_t work = last.work > first.work ? last.work - first.work : 0;
    // Integer division, strictly greater: 200000 work over 10 progress is exactly 20000 and
    // passes, while 200010 gives 20001 and counts as spinning.
    if (work / progress > kSpinRatio) return freeze_wedge::SPINNING;
    if (progress < kCrawlProgress) return freeze_wedge::CRAWLING;
    for (int i = 1; i < count; ++i)
        if (!same_place(samples[i], first)) return freeze_wedge::HEALTHY;
    if (distinct_functions >= int(kDiverseFunctions)) return freeze_wedge::HEALTHY;
    // The cap keeps the plus one from wrapping: progress 12 is passed as 13, and anything from
    // 0xFFFFFFFE up as 0xFFFFFFFF.
    const uint32_t made = uint32_t(std::min<uint64_t>(progress, 0xFFFFFFFEull)) + 1;
    if (veto && veto(made, first.position_a)) return freeze_wedge::HEALTHY;
    return freeze_wedge::STUCK_IN_PLACE;
}

int freeze_dump_policy_observe(FreezeDumpPolicy* policy, uint32_t kind, int suppressed)
{
    if (!policy || suppressed) return 0;
    FreezeDumpPolicy& p = *policy;
    if (kind == freeze_wedge::HEALTHY) {
        if (p.healthy_observations < kHealthyToRearm) ++p.healthy_observations;
        // A long healthy stretch earns each class one more dump, once per process.
        if (p.healthy_observations >= kHealthyToRearm)
            for (uint32_t c = 0; c < 2; ++c)
                if (p.class_done[c] && !p.class_rearmed[c]) {
                    p.class_done[c] = 0;
                    p.class_failures[c] = 0;
                    p.class_rearmed[c] = 1;
                }
        // Only an unbroken run of 20 healthy observations ends an episode, since each wedged one
        // sets the quiet count back to 0.
        if (p.episode_open && ++p.quiet_observations >= kQuietToClose) close_episode(p);
        return 0;
    }
    // FATAL and unknown kinds are ignored without touching the counters.
    if (kind != freeze_wedge::NO_PROGRESS && kind != freeze_wedge::SPINNING && kind != freeze_wedge::CRAWLING &&
        kind != freeze_wedge::STUCK_IN_PLACE)
        return 0;
    p.quiet_observations = 0;
    p.healthy_observations = 0;
    // An episode keeps its first kind, except that it can move up to NO_PROGRESS. It does not move
    // back, so a stop that turns into a crawl is still judged as a stop.
    if (!p.episode_open) {
        p.episode_open = 1;
        p.episode_kind = kind;
    } else if (kind == freeze_wedge::NO_PROGRESS && p.episode_kind != freeze_wedge::NO_PROGRESS) {
        p.episode_kind = kind;
    }
    if (!p.class_done[dump_class(p.episode_kind)]) {
        p.pending_kind = kind;
        return 1;
    }
    ++p.repeats_suppressed;
    return 0;
}

void freeze_dump_policy_record_result(FreezeDumpPolicy* policy, int written)
{
    if (!policy || !policy->pending_kind) return;
    FreezeDumpPolicy& p = *policy;
    const uint32_t c = dump_class(p.pending_kind);
    if (written) {
        p.class_done[c] = 1;
        ++p.dumps_written;
    } else {
        ++p.dumps_failed;
        // Failed writes leave the class open for another try; the third failure marks it done so a
        // broken disk path is not retried at every wedge.
        if (++p.class_failures[c] >= kFailuresToGiveUp) p.class_done[c] = 1;
        close_episode(p);
    }
    p.pending_kind = 0;
}

int freeze_distinct_add(FreezeDistinctSet* set, uint32_t value)
{
    if (!set) return 0;
    // Clamped to the array size, so a count beyond nine cannot send the search past values.
    const uint32_t n = std::min<uint32_t>(set->count, kDiverseFunctions);
    if (n < kDiverseFunctions && std::find(set->values, set->values + n, value) == set->values + n)
        set->values[set->count++] = value;
    return set->count >= kDiverseFunctions ? 1 : 0;
}

int freeze_window_fn_diversity(uint64_t first, uint64_t end, uint64_t floor, FreezeSampleReader reader,
                               void* context)
{
    if (!reader) return -1;
    FreezeDistinctSet set{};
    bool any = false;
    // Samples below floor are skipped: first 5, floor 8 and end 12 read 8 to 11. The loop stops
    // early once nine distinct values are found.
    for (uint64_t i = std::max(first, floor); i < end; ++i) {
        uint32_t value = 0;
        if (!reader(i, &value, context)) continue;
        any = true;
        if (freeze_distinct_add(&set, value)) break;
    }
    return any ? int(set.count) : -1;
}

}  // extern "C"
