#pragma once
// The frame's loading acceleration, movie skip and sound: whether the disc is
// loading and the frame runs fast, the game-configured movie skip, the audio
// hand-off (pump, turbo sink, catch-up sink, movie fade-out and mute) and
// which presents a fast frame drops.
#include <cstdint>

#include "present/vblank.h"

// Where the game keeps its movie lengths; from the game description.
struct FmvSkipConfig {
    uint32_t total_table = 0;  // guest address of 16-bit movie lengths, 0 none
    uint32_t movie_id = 0;     // guest address of the current movie's index byte
    uint16_t end_total = 0;    // written to end a movie
    bool no_xa = false;        // also skip movies without XA audio
    int32_t no_xa_hold = 4;
};
void frame_loading_configure(const FmvSkipConfig& fmv);
const FmvSkipConfig& frame_loading_fmv_config(void);

// Held (or latched) by the input phase; read by the frame's pacing.
extern bool g_fast_forward_held;
extern uint64_t g_turbo_loads_frames;
extern int32_t g_turbo_audio_sink_active;

// The frame steps installed on the per-VBlank host.
void frame_loading_and_audio(HostFrameLoad* load);
bool frame_drop_present(const HostFrameLoad* load, bool* already_paced);

// A new session: counters, skips and the audio gate from scratch.
void frame_loading_reset(void);
// Leaving a pause: the present drops and the fade-in start again, so the first
// frames after it are shown.
void frame_loading_resume_reset(void);

// The sound processor's output gate: 1 while what it renders must not be heard.
int spu_output_suppressed(void);
