#pragma once
// Fast loading for the session: whether it is wanted, its release frames and
// sound sink, and the one gate the per-VBlank host feeds.
#include <cstdint>

#include "present/turbo_loads_gate.h"

// Chosen at session start (a mod may turn fast loading on).
extern int32_t g_turbo_loads_enabled;
extern int32_t g_turbo_load_wall_multiplier;
extern int32_t g_turbo_load_release_frames;
extern int32_t g_turbo_audio_sink_enabled;
extern int32_t g_turbo_audio_sink_config_enabled;  // the player's choice

// Session start: fast loading off, six release frames, the player's sink choice.
void fast_loading_session_reset(void);

// Once per VBlank: feeds the gate with this frame's disc reads and answers
// whether the frame runs without wall-clock pacing.
bool fast_loading_frame_step(int read_this_frame, int load_activity, int netplay_active, int selfcheck_resim,
                             int route_recording);

// What the debug server shows: the gate and the frames run fast so far.
const TurboLoadsGate* fast_loading_gate(void);
uint64_t fast_loading_fast_frames(void);
