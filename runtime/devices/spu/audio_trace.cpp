// The audio trace. Taps 0, 1, 3 and every event are written on the emulation
// thread, tap 2 by whichever thread feeds the device; readers on other
// threads see whole values through relaxed atomics, and the head, the tap
// totals and the noted frame are published with release stores.
#include "runtime/devices/spu/audio_trace.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>

namespace {

using namespace audio_trace;

struct Tap {
    std::atomic<uint64_t> frames{0}, nonzero{0}, audible{0};
    std::atomic<int32_t> peak{0};
    std::atomic<int32_t> rate{44100};
};

Tap s_taps[AUDIO_TAP_COUNT];
AudioTraceEvent s_events[EVENT_SLOTS];
std::atomic<uint64_t> s_head{0};
std::atomic<uint32_t> s_frame{0};
std::atomic<uint64_t> s_pump_calls{0}, s_pump_skips{0}, s_underruns{0}, s_mutes{0}, s_unmutes{0};
std::atomic<uint32_t> s_hiwater{0}, s_lowater{0xFFFFFFFFu};

constexpr auto relaxed = std::memory_order_relaxed;

void bump(std::atomic<uint64_t>& c) { c.store(c.load(relaxed) + 1, relaxed); }

}  // namespace

extern "C" {

void audio_trace_init(void)
{
    for (Tap& t : s_taps) {
        t.frames.exchange(0);
        t.nonzero.store(0, relaxed);
        t.audible.store(0, relaxed);
        t.peak.store(0, relaxed);
    }
    s_head.exchange(0);
    s_frame.exchange(0);
    for (auto* c : {&s_pump_calls, &s_pump_skips, &s_underruns, &s_mutes, &s_unmutes}) c->store(0, relaxed);
    s_hiwater.store(0, relaxed);
    s_lowater.store(0xFFFFFFFFu, relaxed);
}

void audio_trace_note_frame(uint32_t frame) { s_frame.store(frame, std::memory_order_release); }

void audio_trace_pcm(uint32_t tap, const int16_t* frames, int32_t count)
{
    if (tap >= AUDIO_TAP_COUNT || !frames || count <= 0) return;
    Tap& t = s_taps[tap];
    uint64_t nonzero = 0, audible = 0;
    int32_t peak = t.peak.load(relaxed);
    for (int32_t i = 0; i < count; ++i) {
        const int32_t m = std::max(std::abs(int32_t(frames[2 * i])), std::abs(int32_t(frames[2 * i + 1])));
        nonzero += m != 0;
        audible += m > AUDIBLE_ABOVE;
        peak = std::max(peak, m);
    }
    t.nonzero.store(t.nonzero.load(relaxed) + nonzero, relaxed);
    t.audible.store(t.audible.load(relaxed) + audible, relaxed);
    t.peak.store(peak, relaxed);
    t.frames.store(t.frames.load(relaxed) + uint64_t(count), std::memory_order_release);
}

void audio_trace_event(uint32_t kind, int32_t a, uint32_t b)
{
    const uint64_t head = s_head.load(relaxed);
    AudioTraceEvent& e = s_events[head & (EVENT_SLOTS - 1)];
    e = AudioTraceEvent{head, s_taps[0].frames.load(relaxed), s_frame.load(relaxed), uint16_t(kind), 0, uint32_t(a), b};
    s_head.store(head + 1, std::memory_order_release);
    switch (kind) {
    case AUDIO_TRACE_RENDER:
        bump(s_pump_calls);
        s_hiwater.store(std::max(s_hiwater.load(relaxed), b), relaxed);
        s_lowater.store(std::min(s_lowater.load(relaxed), b), relaxed);
        break;
    case AUDIO_TRACE_SKIP: bump(s_pump_skips); break;
    case AUDIO_TRACE_UNDERRUN: bump(s_underruns); break;
    case AUDIO_TRACE_MUTE: bump(s_mutes); break;
    case AUDIO_TRACE_UNMUTE: bump(s_unmutes); break;
    default: break;
    }
}

void audio_trace_get_stats(AudioTraceStats* out)
{
    if (!out) return;
    *out = AudioTraceStats{};
    for (uint32_t i = 0; i < AUDIO_TAP_COUNT; ++i) {
        out->frames[i] = s_taps[i].frames.load(std::memory_order_acquire);
        out->nonzero[i] = s_taps[i].nonzero.load(relaxed);
        out->audible[i] = s_taps[i].audible.load(relaxed);
        out->peak[i] = s_taps[i].peak.load(relaxed);
    }
    out->pump_calls = s_pump_calls.load(relaxed);
    out->pump_skips = s_pump_skips.load(relaxed);
    out->underruns = s_underruns.load(relaxed);
    out->queue_hiwater = s_hiwater.load(relaxed);
    out->queue_lowater = out->pump_calls ? s_lowater.load(relaxed) : 0;
    out->mutes = s_mutes.load(relaxed);
    out->unmutes = s_unmutes.load(relaxed);
    out->events_total = s_head.load(std::memory_order_acquire);
}

uint64_t audio_trace_tap_total(uint32_t tap)
{
    return tap < AUDIO_TAP_COUNT ? s_taps[tap].frames.load(std::memory_order_acquire) : 0;
}

void audio_trace_set_tap_rate(uint32_t tap, int32_t rate)
{
    if (tap < AUDIO_TAP_COUNT && rate != 0) s_taps[tap].rate.store(rate, relaxed);
}

int32_t audio_trace_tap_rate(uint32_t tap) { return tap < AUDIO_TAP_COUNT ? s_taps[tap].rate.load(relaxed) : 44100; }

uint64_t audio_trace_events_total(void) { return s_head.load(std::memory_order_acquire); }

uint32_t audio_trace_events_get(AudioTraceEvent* out, uint32_t n)
{
    if (!out || n == 0) return 0;
    const uint64_t head = s_head.load(std::memory_order_acquire);
    const uint32_t k = uint32_t(std::min<uint64_t>({n, head, EVENT_SLOTS}));
    for (uint32_t i = 0; i < k; ++i) out[i] = s_events[(head - k + i) & (EVENT_SLOTS - 1)];
    return k;
}

int32_t audio_trace_dump_wav(uint32_t, const char*, uint64_t, uint64_t) { return -1; }

}  // extern "C"
