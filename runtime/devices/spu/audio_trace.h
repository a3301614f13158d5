#pragma once
// Always-on recorder of the sound path: four PCM taps that count (and keep the
// newest frames of) the SPU output, the CD audio input, the host output and
// the dry voice sum, and a ring of small timestamped events.
#include <cstdint>

extern "C" {

enum AudioTraceKind : uint32_t {
    AUDIO_TRACE_REG = 1,
    AUDIO_TRACE_RENDER = 2,
    AUDIO_TRACE_SKIP = 3,
    AUDIO_TRACE_UNDERRUN = 4,
    AUDIO_TRACE_MUTE = 5,
    AUDIO_TRACE_UNMUTE = 6,
    AUDIO_TRACE_CD_PUSH = 7,
    AUDIO_TRACE_DMA = 8,
    AUDIO_TRACE_XA_ZERO = 9,
    AUDIO_TRACE_SINK_DROP = 10,
    AUDIO_TRACE_DMA_READ = 11,
};

enum AudioTraceTap : uint32_t {
    AUDIO_TAP_SPU_OUT = 0,
    AUDIO_TAP_CD_IN = 1,
    AUDIO_TAP_HOST = 2,
    AUDIO_TAP_VOICE_SUM = 3,
    AUDIO_TAP_COUNT = 4,
};

struct AudioTraceEvent {
    uint64_t seq;
    uint64_t smp;    // frames of tap 0 when logged
    uint32_t frame;  // the last noted frame number
    uint16_t kind;
    uint16_t zero;
    uint32_t a;
    uint32_t b;
};
static_assert(sizeof(AudioTraceEvent) == 32);

struct AudioTraceStats {
    uint64_t frames[4];
    uint64_t nonzero[4];
    uint64_t audible[4];
    int32_t peak[4];
    uint64_t pump_calls;
    uint64_t pump_skips;
    uint64_t underruns;
    uint32_t queue_hiwater;
    uint32_t queue_lowater;
    uint64_t mutes;
    uint64_t unmutes;
    uint64_t events_total;
};

void audio_trace_init(void);
void audio_trace_note_frame(uint32_t frame);
// Stereo s16 frames passing a tap.
void audio_trace_pcm(uint32_t tap, const int16_t* frames, int32_t count);
void audio_trace_event(uint32_t kind, int32_t a, uint32_t b);
void audio_trace_get_stats(AudioTraceStats* out);
uint64_t audio_trace_tap_total(uint32_t tap);
void audio_trace_set_tap_rate(uint32_t tap, int32_t rate);
int32_t audio_trace_tap_rate(uint32_t tap);
uint64_t audio_trace_events_total(void);
// The most recent events, oldest first; returns how many were copied.
uint32_t audio_trace_events_get(AudioTraceEvent* out, uint32_t n);
// Writes frames [start, start+count) of a tap as a 16-bit stereo WAV file
// (through the atomic writer). start audio_trace::WAV_NEWEST takes the newest
// count frames; count 0 takes all kept frames from start. Returns the frames
// written, or -1 for a bad tap or path, a range no longer (or not yet) kept,
// or a file that could not be written.
int32_t audio_trace_dump_wav(uint32_t tap, const char* path, uint64_t start, uint64_t count);

}  // extern "C"

namespace audio_trace {
constexpr uint32_t EVENT_SLOTS = 0x80000;
// About twelve seconds at 44.1 kHz.
constexpr uint64_t PCM_SLOTS = uint64_t(1) << 19;
constexpr uint64_t WAV_NEWEST = ~uint64_t(0);
constexpr int32_t AUDIBLE_ABOVE = 256;
}
