/*
 * Spots a loading stretch from a 60-VBlank history of disc reads: 40 reads arm the gate, activity
 * then renews a hold, and quiet frames use it up until a full reset demands 40 new reads.
 */
#include "present/turbo_loads_gate.h"

#include <bit>

namespace {

constexpr int kWindowFrames = 60;
constexpr int kArmReads = 40;
constexpr uint64_t kWindowMask = (uint64_t(1) << kWindowFrames) - 1;

}  // namespace

void turbo_loads_gate_reset(TurboLoadsGate* gate)
{
    *gate = TurboLoadsGate{};
}

int turbo_loads_gate_allowed(int wanted, int netplay_active, int selfcheck_resim, int route_recording)
{
    return wanted && !netplay_active && !selfcheck_resim && !route_recording ? 1 : 0;
}

int turbo_loads_gate_window_reads(const TurboLoadsGate* gate)
{
    return std::popcount(gate->read_history & kWindowMask);
}

int turbo_loads_gate_step(TurboLoadsGate* gate, int read_this_frame, int load_activity, int release_frames)
{
    gate->read_history = ((gate->read_history << 1) & kWindowMask) | (read_this_frame ? 1 : 0);
    if (!gate->armed) {
        if (turbo_loads_gate_window_reads(gate) < kArmReads) return 0;
        gate->armed = 1;
    }
    if (read_this_frame || load_activity) {
        gate->hold_frames = release_frames;
        return 1;
    }
    // With release_frames 2, two quiet frames still return 1 (old is 2, then 1) and the third
    // returns 0.
    const int32_t old = gate->hold_frames--;
    if (old <= 0) {
        turbo_loads_gate_reset(gate);
        return 0;
    }
    return 1;
}
