/*
 * Keeps the session's fast-loading settings and passes each frame through one shared gate. A
 * session reset must come before the frames of a new session, since the gate and the frame count
 * otherwise carry over from the last one.
 */
#include "present/fast_loading.h"

int32_t g_turbo_loads_enabled = 0;
int32_t g_turbo_load_wall_multiplier = 0;
int32_t g_turbo_load_release_frames = 6;
int32_t g_turbo_audio_sink_enabled = 0;
int32_t g_turbo_audio_sink_config_enabled = 0;

namespace {
TurboLoadsGate s_gate{};
uint64_t s_fast_frames = 0;
}  // namespace

void fast_loading_session_reset(void)
{
    g_turbo_audio_sink_enabled = g_turbo_audio_sink_config_enabled;
    g_turbo_load_wall_multiplier = 0;
    g_turbo_load_release_frames = 6;
    g_turbo_loads_enabled = 0;
    turbo_loads_gate_reset(&s_gate);
    s_fast_frames = 0;
}

bool fast_loading_frame_step(int read_this_frame, int load_activity, int netplay_active, int selfcheck_resim,
                             int route_recording)
{
    if (!turbo_loads_gate_allowed(g_turbo_loads_enabled, netplay_active, selfcheck_resim, route_recording)) {
        // A refused frame also clears the gate, so once the condition is lifted the gate starts
        // afresh instead of resuming an earlier load.
        turbo_loads_gate_reset(&s_gate);
        return false;
    }
    const bool fast = turbo_loads_gate_step(&s_gate, read_this_frame, load_activity, g_turbo_load_release_frames);
    if (fast) ++s_fast_frames;
    return fast;
}

const TurboLoadsGate* fast_loading_gate(void) { return &s_gate; }
uint64_t fast_loading_fast_frames(void) { return s_fast_frames; }
