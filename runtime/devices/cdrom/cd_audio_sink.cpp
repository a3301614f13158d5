/*
 * Forwards the drive's audio calls through s_sink, a table of function pointers that starts out
 * with functions that do nothing. Installing replaces entries but stores no null, so push, reset
 * and trace_event call through it without a check.
 */
#include "runtime/devices/cdrom/cd_audio_sink.h"

namespace {

void drop_push(const int16_t*, int32_t) {}
void drop_reset() {}
void drop_trace(uint32_t, int32_t, uint32_t) {}

constexpr CdAudioSink kNowhere = {drop_push, drop_reset, drop_trace};
CdAudioSink s_sink = kNowhere;

}  // namespace

extern "C" {

void cdrom_audio_sink_install(const CdAudioSink* sink)
{
    if (!sink) {
        s_sink = kNowhere;
        return;
    }
    // Members are taken singly, so installing one function keeps the others as they were.
    if (sink->spu_cd_audio_push) s_sink.spu_cd_audio_push = sink->spu_cd_audio_push;
    if (sink->spu_cd_audio_reset) s_sink.spu_cd_audio_reset = sink->spu_cd_audio_reset;
    if (sink->audio_trace_event) s_sink.audio_trace_event = sink->audio_trace_event;
}

}  // extern "C"

namespace cdrom::audio {
void push(const int16_t* frames, int32_t count) { s_sink.spu_cd_audio_push(frames, count); }
void reset() { s_sink.spu_cd_audio_reset(); }
void trace_event(uint32_t kind, int32_t a, uint32_t b) { s_sink.audio_trace_event(kind, a, b); }
}  // namespace cdrom::audio
