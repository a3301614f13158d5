#pragma once
// Where the drive's audio goes: the sound processor's CD audio input (stereo
// 16-bit frames at 44,100 Hz) and the audio trace. The sound processor, which
// sits above the drive, installs its functions when it powers on; until then
// the audio goes nowhere.
#include <cstdint>

extern "C" {

struct CdAudioSink {
    void (*spu_cd_audio_push)(const int16_t* frames, int32_t count);
    void (*spu_cd_audio_reset)(void);
    void (*audio_trace_event)(uint32_t kind, int32_t a, uint32_t b);
};
// Non-null members replace the current ones; null sends the audio nowhere again.
void cdrom_audio_sink_install(const CdAudioSink* sink);

}  // extern "C"

namespace cdrom::audio {
void push(const int16_t* frames, int32_t count);
void reset();
void trace_event(uint32_t kind, int32_t a, uint32_t b);
}  // namespace cdrom::audio
