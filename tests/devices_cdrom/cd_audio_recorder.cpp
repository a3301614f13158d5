/*
 * Keeps one file-level recording that the three sink callbacks fill and the accessors expose;
 * nothing is recorded until cd_audio_recording_clear has installed them.
 */
#include "tests/devices_cdrom/cd_audio_recorder.h"

#include <algorithm>
#include <vector>

#include "runtime/devices/cdrom/cd_audio_sink.h"

namespace {

CdAudioRecording s_recording;
std::vector<int16_t> s_frames;  // interleaved, grows up to the kept maximum

void record_push(const int16_t* frames, int32_t count)
{
    if (!frames || count <= 0) return;
    s_recording.frames_pushed += uint64_t(count);
    ++s_recording.pushes;
    const size_t kept = s_frames.size() / 2;
    // Counters take the whole push, storage only what fits: with 352,000 frames kept, a push of
    // 4,704 stores 800.
    const size_t take = std::min<size_t>(size_t(count), CD_AUDIO_KEPT_FRAMES - kept);
    s_frames.insert(s_frames.end(), frames, frames + take * 2);
}

void record_reset()
{
    // Kept frames and `pushes` survive a ring reset.
    s_recording.frames_pushed = 0;
    ++s_recording.resets;
}

void record_trace(uint32_t kind, int32_t a, uint32_t b)
{
    ++s_recording.trace_events;
    s_recording.last_trace_kind = kind;
    s_recording.last_trace_a = a;
    s_recording.last_trace_b = b;
}

}  // namespace

const CdAudioRecording* cd_audio_recording() { return &s_recording; }

const int16_t* cd_audio_recorded_frames(uint32_t* count)
{
    if (count) *count = uint32_t(s_frames.size() / 2);
    // The pointer holds only until the next push or clear, which may reallocate or empty the
    // vector.
    return s_frames.data();
}

void cd_audio_recording_clear()
{
    // Static because the sink is handed its address.
    static const CdAudioSink recorder = {record_push, record_reset, record_trace};
    cdrom_audio_sink_install(&recorder);
    s_recording = CdAudioRecording{};
    s_frames.clear();
}
