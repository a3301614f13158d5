/*
 * Times nested launch steps and hands out the most recent results. A scope takes an id and its
 * parent from thread-local state when built, then writes its finished record to the ring when
 * destroyed, so children appear before their parents. The ring's mutex guards ids, slots and
 * counts, which lets scopes on several threads share one ring.
 */
#include "diagnostics/launch_timing.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>

namespace {

// The scope open on this thread, so nested scopes find their parent.
thread_local HostLaunchTimingRing* t_current_ring = nullptr;
thread_local uint64_t t_current_id = 0;

// Indexed by HostLaunchStage, so the order must follow the enum.
const char* const kStageNames[] = {
    "provider_commit", "runtime_commit",  "commit",      "disc_hash",         "prepare_resources", "media_provider",
    "resolve",         "overlay_verify",  "derived_disc", "save_state",       "build_disc_index",  "overlay_worker",
    "overlay_join",    "plugin_activation", "plugin_callback", "provider_netplay_commit"};

uint64_t now_us()
{
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    return uint64_t(ns.count()) / 1000;
}

// Copies at most 63 characters; true when the label was longer.
bool copy_label(char (&dest)[kHostLaunchLabelBytes], const char* label)
{
    // The caller's record is zeroed, so a null label stays an empty string.
    if (!label) return false;
    const size_t len = std::strlen(label);
    const size_t n = std::min(len, kHostLaunchLabelBytes - 1);
    std::memcpy(dest, label, n);
    dest[n] = '\0';
    return len > n;
}

}  // namespace

namespace LumivaneV4 {

HostLaunchTimingRing& host_launch_timing_ring()
{
    // The empty parentheses zero the counts and slots; without them the counts would start
    // undefined.
    static const std::unique_ptr<HostLaunchTimingRing> ring(new HostLaunchTimingRing());
    return *ring;
}

}  // namespace LumivaneV4

HostLaunchTimingScope::HostLaunchTimingScope(HostLaunchStage stage, const char* package, const char* feature,
                                             HostLaunchTimingRing& ring)
    : ring_(ring), record_{}, prev_ring_(t_current_ring), prev_id_(t_current_id)
{
    {
        std::lock_guard<std::mutex> lock(ring_.mutex);
        record_.scope_id = ++ring_.last_scope_id;
    }
    // A parent id means something only within its own ring; an outer scope on another ring makes
    // this one a root with parent 0.
    record_.parent_id = prev_ring_ == &ring_ ? prev_id_ : 0;
    record_.stage = stage;
    // Two named results, because a direct || would skip the second copy after the first was cut.
    const bool cut_package = copy_label(record_.package, package);
    const bool cut_feature = copy_label(record_.feature, feature);
    record_.labels_truncated = cut_package || cut_feature ? 1 : 0;
    record_.start_us = now_us();
    t_current_ring = &ring_;
    t_current_id = record_.scope_id;
}

HostLaunchTimingScope::~HostLaunchTimingScope()
{
    // Read before taking the lock, so waiting for other threads is not counted.
    record_.duration_us = now_us() - record_.start_us;
    // Restoring the outer scope is right only if scopes end on their own thread in reverse order.
    t_current_ring = prev_ring_;
    t_current_id = prev_id_;
    std::lock_guard<std::mutex> lock(ring_.mutex);
    const uint64_t n = ring_.committed++;
    HostLaunchTimingSlot& slot = ring_.slots[n % kHostLaunchRingSlots];
    slot.sequence = n + 1;
    slot.record = record_;
}

extern "C" {

uint32_t host_launch_timing_snapshot(HostLaunchTimingSlot* out, uint32_t max_count, uint64_t* total,
                                     uint64_t* overwritten)
{
    HostLaunchTimingRing& ring = LumivaneV4::host_launch_timing_ring();
    std::lock_guard<std::mutex> lock(ring.mutex);
    const uint64_t committed = ring.committed;
    if (total) *total = committed;
    if (overwritten) *overwritten = committed > kHostLaunchRingSlots ? committed - kHostLaunchRingSlots : 0;
    if (!out) return 0;
    const uint64_t n = std::min<uint64_t>({uint64_t(max_count), uint64_t(kHostLaunchRingSlots), committed});
    // Copies oldest first: with 300 committed and room for 100, it reads slots 200 to 255, then 0
    // to 43, and reports 44 overwritten.
    for (uint64_t i = 0; i < n; ++i) out[i] = ring.slots[(committed - n + i) % kHostLaunchRingSlots];
    return uint32_t(n);
}

const char* host_launch_timing_stage_name(uint32_t stage)
{
    return stage < std::size(kStageNames) ? kStageNames[stage] : "unknown";
}

}  // extern "C"
