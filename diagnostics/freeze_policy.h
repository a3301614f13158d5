#pragma once
// How a freeze heartbeat would judge the emulation's progress: the wedge
// classifier over a window of samples and the policy that decides which
// wedges get a dump. No sampler runs in this runtime; the fatal dump is
// always of kind 4, "fatal".
#include <cstdint>

namespace freeze_wedge {
// Progress did not grow; host work per step of progress was huge; progress
// barely moved; (reserved for the fatal dump); every sample at one place.
enum : uint32_t { HEALTHY = 0, NO_PROGRESS = 1, SPINNING = 2, CRAWLING = 3, FATAL = 4, STUCK_IN_PLACE = 5 };
}  // namespace freeze_wedge

extern "C" {

struct FreezeHeartbeatSample {
    uint64_t progress;  // must grow while the guest runs
    uint64_t work;      // host work done meanwhile
    uint64_t position;
    uint32_t position_a, position_b;
};

// Per dump class (1: wedge kind 1, 0: every other kind), written, failures,
// suppressions and the episode a run of wedged observations forms.
struct FreezeDumpPolicy {
    uint32_t dumps_written;
    uint32_t dumps_failed;
    uint32_t repeats_suppressed;
    uint32_t quiet_observations;
    uint32_t episode_kind;
    uint32_t pending_kind;
    uint32_t class_failures[2];
    uint32_t class_done[2];
    uint32_t episode_open;
    uint32_t healthy_observations;
    uint32_t class_rearmed[2];
};

struct FreezeDistinctSet {
    uint32_t values[9];
    uint32_t count;
};

// Nonzero when a place that looks stuck is a legitimate wait (argument: the
// progress made, capped and plus one; the first sample's first 32-bit position).
typedef int (*FreezeWedgeVeto)(uint32_t progress_plus_one, uint32_t position);
// Reads sample index into *value; 0 rejects the sample.
typedef int (*FreezeSampleReader)(uint64_t index, uint32_t* value, void* context);

uint32_t freeze_wedge_classify(const FreezeHeartbeatSample* samples, int count, int distinct_functions,
                               FreezeWedgeVeto veto);
// 1 when a dump of this kind should be written now.
int freeze_dump_policy_observe(FreezeDumpPolicy* policy, uint32_t kind, int suppressed);
void freeze_dump_policy_record_result(FreezeDumpPolicy* policy, int written);
// 1 once the set holds nine values.
int freeze_distinct_add(FreezeDistinctSet* set, uint32_t value);
// Distinct values among samples [max(first, floor), end), at most nine; -1
// when the reader accepted none.
int freeze_window_fn_diversity(uint64_t first, uint64_t end, uint64_t floor, FreezeSampleReader reader,
                               void* context);

}  // extern "C"
