#pragma once
// A test double in the drive's audio sink: it records what the drive sends to
// the sound processor (counts, and the frames since its last clear).
#include <cstdint>

struct CdAudioRecording {
    uint64_t frames_pushed;  // since the last ring reset
    uint64_t pushes;
    uint64_t resets;
    uint64_t trace_events;
    uint32_t last_trace_kind;
    int32_t last_trace_a;
    uint32_t last_trace_b;
};
const CdAudioRecording* cd_audio_recording();
// The frames kept since the last clear (interleaved left, right), at most
// CD_AUDIO_KEPT_FRAMES; *count gets the number of frames.
const int16_t* cd_audio_recorded_frames(uint32_t* count);
// Empties the recording and puts the recorder in the sink.
void cd_audio_recording_clear();

constexpr uint32_t CD_AUDIO_KEPT_FRAMES = 352800;
