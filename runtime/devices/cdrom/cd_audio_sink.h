#pragma once
// Where the drive's audio goes: the sound processor's CD audio input (stereo
// 16-bit frames at 44,100 Hz) and the audio trace. The session installs the
// sound processor's functions; until then a recording stand-in takes the audio,
// keeping counts and the frames since its last clear for inspection.
#include <cstdint>

extern "C" {

struct CdAudioSink {
    void (*spu_cd_audio_push)(const int16_t* frames, int32_t count);
    void (*spu_cd_audio_reset)(void);
    void (*audio_trace_event)(uint32_t kind, int32_t a, uint32_t b);
};
// Non-null members replace the current ones; null puts the stand-in back.
void cdrom_audio_sink_install(const CdAudioSink* sink);

// What the stand-in has seen.
struct CdAudioRecording {
    uint64_t frames_pushed;  // since the last ring reset
    uint64_t pushes;
    uint64_t resets;
    uint64_t trace_events;
    uint32_t last_trace_kind;
    int32_t last_trace_a;
    uint32_t last_trace_b;
};
const CdAudioRecording* cd_audio_recording(void);
// The frames kept since the last clear (interleaved left, right), at most
// CD_AUDIO_KEPT_FRAMES; *count gets the number of frames.
const int16_t* cd_audio_recorded_frames(uint32_t* count);
void cd_audio_recording_clear(void);

enum { CD_AUDIO_KEPT_FRAMES = 352800 };

}  // extern "C"

namespace cdrom::audio {
void push(const int16_t* frames, int32_t count);
void reset();
void trace_event(uint32_t kind, int32_t a, uint32_t b);
}  // namespace cdrom::audio
