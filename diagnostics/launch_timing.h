/*
 * Declares the scope object that times a launch step and the ring that receives its record. The
 * constructor links the scope to the one already open on the thread, set_ok marks success, and the
 * destructor stores the result. Readers take copies through host_launch_timing_snapshot, so they
 * need no access to the lock.
 */
#pragma once
// Where start-up time goes: each step opens a scope, and each ended scope leaves
// one record in a ring of the last 256.
#include <cstdint>
#include <mutex>

// The values index the stage name table, so a new stage needs a name at the same position.
enum HostLaunchStage : int32_t {
    HOST_LAUNCH_PROVIDER_COMMIT = 0,
    HOST_LAUNCH_RUNTIME_COMMIT,
    HOST_LAUNCH_COMMIT,
    HOST_LAUNCH_DISC_HASH,
    HOST_LAUNCH_PREPARE_RESOURCES,
    HOST_LAUNCH_MEDIA_PROVIDER,
    HOST_LAUNCH_RESOLVE,
    HOST_LAUNCH_OVERLAY_VERIFY,
    HOST_LAUNCH_DERIVED_DISC,
    HOST_LAUNCH_SAVE_STATE,
    HOST_LAUNCH_BUILD_DISC_INDEX,
    HOST_LAUNCH_OVERLAY_WORKER,
    HOST_LAUNCH_OVERLAY_JOIN,
    HOST_LAUNCH_PLUGIN_ACTIVATION,
    HOST_LAUNCH_PLUGIN_CALLBACK,
    HOST_LAUNCH_PROVIDER_NETPLAY_COMMIT,
};

constexpr size_t kHostLaunchLabelBytes = 64;
constexpr size_t kHostLaunchRingSlots = 256;

struct HostLaunchTimingRecord {
    uint64_t scope_id;
    // Zero for a scope with no enclosing scope on the same ring.
    uint64_t parent_id;
    uint64_t start_us;
    uint64_t duration_us;
    HostLaunchStage stage;
    // Stays 0 unless set_ok was called, so a step left early by a return or exception counts as
    // not succeeded.
    uint32_t ok;
    uint32_t labels_truncated;
    char package[kHostLaunchLabelBytes];
    char feature[kHostLaunchLabelBytes];
};

struct HostLaunchTimingSlot {
    // Commit number starting at 1; zero marks a slot not yet written.
    uint64_t sequence;
    HostLaunchTimingRecord record;
};

struct HostLaunchTimingRing {
    std::mutex mutex;
    HostLaunchTimingSlot slots[kHostLaunchRingSlots];
    uint64_t last_scope_id;
    // Total ever committed, not capped at the ring size; its remainder picks the next slot.
    uint64_t committed;
};

namespace LumivaneV4 {
HostLaunchTimingRing& host_launch_timing_ring();
}  // namespace LumivaneV4

class HostLaunchTimingScope {
public:
    HostLaunchTimingScope(HostLaunchStage stage, const char* package, const char* feature,
                          HostLaunchTimingRing& ring = LumivaneV4::host_launch_timing_ring());
    ~HostLaunchTimingScope();
    HostLaunchTimingScope(const HostLaunchTimingScope&) = delete;
    HostLaunchTimingScope& operator=(const HostLaunchTimingScope&) = delete;

    // The step succeeded; recorded when the scope ends.
    void set_ok() { record_.ok = 1; }

private:
    HostLaunchTimingRing& ring_;
    HostLaunchTimingRecord record_;
    HostLaunchTimingRing* prev_ring_;
    uint64_t prev_id_;
};

extern "C" {
uint32_t host_launch_timing_snapshot(HostLaunchTimingSlot* out, uint32_t max_count, uint64_t* total,
                                     uint64_t* overwritten);
const char* host_launch_timing_stage_name(uint32_t stage);
}
