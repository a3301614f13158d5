#pragma once
// Decides per VBlank whether the frame belongs to a disc-loading stretch that
// may run without wall-clock pacing.
#include <cstdint>

struct TurboLoadsGate {
    uint64_t read_history;  // one bit per VBlank, newest in bit 0; 60 bits count
    uint32_t armed;
    int32_t hold_frames;
};

void turbo_loads_gate_reset(TurboLoadsGate* gate);
int turbo_loads_gate_allowed(int wanted, int netplay_active, int selfcheck_resim, int route_recording);
int turbo_loads_gate_window_reads(const TurboLoadsGate* gate);
int turbo_loads_gate_step(TurboLoadsGate* gate, int read_this_frame, int load_activity, int release_frames);
