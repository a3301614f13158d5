// The audio trace. Taps 0, 1, 3 and every event are written on the emulation
// thread, tap 2 by whichever thread feeds the device; readers on other
// threads see whole values through relaxed atomics, and the head, the tap
// totals and the noted frame are published with release stores.
#include "runtime/devices/spu/audio_trace.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/atomic_write.h"

namespace {

using namespace audio_trace;

// `frames` is both the running total and the write position of the tap's PCM ring: frame number f
// sits in slot f modulo PCM_SLOTS. The total itself doesn't wrap to the ring size, so readers can
// work out which frames are still kept.
struct Tap {
    std::atomic<uint64_t> frames{0}, nonzero{0}, audible{0};
    std::atomic<int32_t> peak{0};
    std::atomic<int32_t> rate{44100};
};

Tap s_taps[AUDIO_TAP_COUNT];
// The newest PCM_SLOTS frames of each tap, left in the low half of each word.
std::atomic<uint32_t> s_pcm[AUDIO_TAP_COUNT][PCM_SLOTS];
// Plain structs, not atomics: an entry is filled in first and then made visible by the release
// store to `s_head`.
AudioTraceEvent s_events[EVENT_SLOTS];
std::atomic<uint64_t> s_head{0};
std::atomic<uint32_t> s_frame{0};
std::atomic<uint64_t> s_pump_calls{0}, s_pump_skips{0}, s_underruns{0}, s_mutes{0}, s_unmutes{0};
// The low-water mark starts at the largest value so that the first render event replaces it
// through std::min.
std::atomic<uint32_t> s_hiwater{0}, s_lowater{0xFFFFFFFFu};

constexpr auto relaxed = std::memory_order_relaxed;

// A separate load and store, not an atomic increment, so each counter must have a single writing
// thread.
void bump(std::atomic<uint64_t>& c) { c.store(c.load(relaxed) + 1, relaxed); }

}  // namespace

extern "C" {

// Zeroes totals and statistics but leaves the sample ring, the event ring and the tap rates alone.
// With the totals at zero, the dump and event readers find nothing to return, so old ring contents
// stay out of reach.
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
    // Starts from the stored peak, so the result is the maximum since init and not just of this
    // block.
    int32_t peak = t.peak.load(relaxed);
    int32_t i = 0;
#if defined(__SSE2__)
    // Four frames at a time: each frame's larger magnitude, as an unsigned
    // 16-bit value (so that -32768 counts 32768), in a 32-bit lane.
    const __m128i flip = _mm_set1_epi16(int16_t(0x8000)), low = _mm_set1_epi32(0xFFFF);
    const __m128i audible_floor = _mm_set1_epi32(AUDIBLE_ABOVE), zero = _mm_setzero_si128();
    __m128i nonzero4 = zero, audible4 = zero, peak4 = _mm_set1_epi32(peak);
    for (; i + 4 <= count; i += 4) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frames + 2 * i));
        // The sign mask is 0 or -1, and (x ^ sign) - sign negates only the negative samples.
        // -32768 stays 0x8000, which is right once read as unsigned.
        const __m128i sign = _mm_srai_epi16(x, 15);
        const __m128i flipped = _mm_xor_si128(_mm_sub_epi16(_mm_xor_si128(x, sign), sign), flip);
        // SSE2 has only a signed 16-bit maximum, so flipping the top bit maps unsigned order onto
        // signed order. For the frame (-32768, 5) the magnitudes 0x8000 and 0x0005 become 0x0000
        // and 0x8005; the signed maximum is 0x0000, which flips back to 32768.
        const __m128i larger = _mm_xor_si128(_mm_max_epi16(flipped, _mm_srli_epi32(flipped, 16)), flip);
        const __m128i m = _mm_and_si128(larger, low);
        // Comparisons yield -1 per matching lane, so subtracting the mask adds one. The zero test
        // is inverted first to count the nonzero frames.
        nonzero4 = _mm_sub_epi32(nonzero4, _mm_xor_si128(_mm_cmpeq_epi32(m, zero), _mm_set1_epi32(-1)));
        audible4 = _mm_sub_epi32(audible4, _mm_cmpgt_epi32(m, audible_floor));
        const __m128i above = _mm_cmpgt_epi32(m, peak4);
        peak4 = _mm_or_si128(_mm_and_si128(above, m), _mm_andnot_si128(above, peak4));
    }
    alignas(16) int32_t lanes[3][4];
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes[0]), nonzero4);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes[1]), audible4);
    _mm_store_si128(reinterpret_cast<__m128i*>(lanes[2]), peak4);
    for (int l = 0; l < 4; ++l) {
        nonzero += uint32_t(lanes[0][l]);
        audible += uint32_t(lanes[1][l]);
        peak = std::max(peak, lanes[2][l]);
    }
#endif
    // Handles the last up to three frames, or the whole block without SSE2. Widening to 32 bits
    // before abs makes -32768 count as 32768, as in the vector path.
    for (; i < count; ++i) {
        const int32_t m = std::max(std::abs(int32_t(frames[2 * i])), std::abs(int32_t(frames[2 * i + 1])));
        nonzero += m != 0;
        audible += m > AUDIBLE_ABOVE;
        peak = std::max(peak, m);
    }
    t.nonzero.store(t.nonzero.load(relaxed) + nonzero, relaxed);
    t.audible.store(t.audible.load(relaxed) + audible, relaxed);
    t.peak.store(peak, relaxed);
    const uint64_t at = t.frames.load(relaxed);
    for (int32_t k = 0; k < count; ++k)
        s_pcm[tap][(at + uint64_t(k)) & (PCM_SLOTS - 1)].store(
            uint32_t(uint16_t(frames[2 * k])) | uint32_t(uint16_t(frames[2 * k + 1])) << 16, relaxed);
    // Stored last, with release, so a reader that acquires this total also sees the samples and
    // counts written before it.
    t.frames.store(t.frames.load(relaxed) + uint64_t(count), std::memory_order_release);
}

void audio_trace_event(uint32_t kind, int32_t a, uint32_t b)
{
    const uint64_t head = s_head.load(relaxed);
    AudioTraceEvent& e = s_events[head & (EVENT_SLOTS - 1)];
    // `seq` is the event's absolute number, and `smp` places it on the time line of tap 0.
    e = AudioTraceEvent{head, s_taps[0].frames.load(relaxed), s_frame.load(relaxed), uint16_t(kind), 0, uint32_t(a), b};
    s_head.store(head + 1, std::memory_order_release);
    switch (kind) {
    case AUDIO_TRACE_RENDER:
        bump(s_pump_calls);
        // For render events `b` is taken as the queue level and feeds both water marks.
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
        // Acquired before the tap's other counts, which may therefore already include a newer
        // block than `frames` does.
        out->frames[i] = s_taps[i].frames.load(std::memory_order_acquire);
        out->nonzero[i] = s_taps[i].nonzero.load(relaxed);
        out->audible[i] = s_taps[i].audible.load(relaxed);
        out->peak[i] = s_taps[i].peak.load(relaxed);
    }
    out->pump_calls = s_pump_calls.load(relaxed);
    out->pump_skips = s_pump_skips.load(relaxed);
    out->underruns = s_underruns.load(relaxed);
    out->queue_hiwater = s_hiwater.load(relaxed);
    // Reports 0 until a render event has been logged, hiding the 0xFFFFFFFF start value.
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
    // A rate of 0 is ignored and keeps the previous one.
    if (tap < AUDIO_TAP_COUNT && rate != 0) s_taps[tap].rate.store(rate, relaxed);
}

int32_t audio_trace_tap_rate(uint32_t tap) { return tap < AUDIO_TAP_COUNT ? s_taps[tap].rate.load(relaxed) : 44100; }

uint64_t audio_trace_events_total(void) { return s_head.load(std::memory_order_acquire); }

uint32_t audio_trace_events_get(AudioTraceEvent* out, uint32_t n)
{
    if (!out || n == 0) return 0;
    const uint64_t head = s_head.load(std::memory_order_acquire);
    // Limited by the request, by what was logged and by the ring size. With head 10 and n 3,
    // events 7, 8 and 9 are copied in that order.
    const uint32_t k = uint32_t(std::min<uint64_t>({n, head, EVENT_SLOTS}));
    for (uint32_t i = 0; i < k; ++i) out[i] = s_events[(head - k + i) & (EVENT_SLOTS - 1)];
    return k;
}

int32_t audio_trace_dump_wav(uint32_t tap, const char* path, uint64_t start, uint64_t count)
{
    if (tap >= AUDIO_TAP_COUNT || !path || !*path) return -1;
    const uint64_t total = s_taps[tap].frames.load(std::memory_order_acquire);
    // After 600,000 frames the ring holds frames 75,712 to 599,999.
    const uint64_t oldest = total > PCM_SLOTS ? total - PCM_SLOTS : 0;
    uint64_t from = start;
    // With that total, a count of 1,000 starts at 599,000; a count of 0, or one reaching past the
    // kept range, starts at the oldest frame.
    if (start == WAV_NEWEST) from = count && count < total - oldest ? total - count : oldest;
    if (from < oldest || from >= total) return -1;
    uint64_t n = count && count < total - from ? count : total - from;
    n = std::min<uint64_t>(n, 0x7FFFFFFF / 4);
    std::vector<uint32_t> words;
    try {
        words.resize(size_t(n));
    } catch (...) {
        return -1;
    }
    for (uint64_t i = 0; i < n; ++i) words[size_t(i)] = s_pcm[tap][(from + i) & (PCM_SLOTS - 1)].load(relaxed);
    // Frames the writer overtook while they were copied are not part of the dump.
    const uint64_t now = s_taps[tap].frames.load(std::memory_order_acquire);
    // If the total went from 600,000 to 600,100 during a copy from frame 75,712, the first 100
    // copied frames are dropped from the front.
    const uint64_t lost = now > PCM_SLOTS && now - PCM_SLOTS > from ? std::min(n, now - PCM_SLOTS - from) : 0;
    if (lost == n) return -1;
    const uint32_t frames = uint32_t(n - lost);
    // The setter refuses only 0, so a negative rate can be stored; the header then gets 44,100.
    const uint32_t rate = uint32_t(audio_trace_tap_rate(tap) > 0 ? audio_trace_tap_rate(tap) : 44100);
    const uint32_t data_bytes = frames * 4;
    uint8_t header[44];
    // Writes byte by byte, low byte first, as WAV requires, whatever the host's byte order.
    auto put32 = [&](int at, uint32_t v) {
        for (int i = 0; i < 4; ++i) header[at + i] = uint8_t(v >> (8 * i));
    };
    auto put16 = [&](int at, uint16_t v) {
        header[at] = uint8_t(v);
        header[at + 1] = uint8_t(v >> 8);
    };
    std::memcpy(header, "RIFF", 4);
    // The RIFF size excludes its own first 8 bytes: 100 frames give 400 data bytes and a size of
    // 436.
    put32(4, 36 + data_bytes);
    std::memcpy(header + 8, "WAVEfmt ", 8);
    put32(16, 16);
    put16(20, 1);  // PCM
    put16(22, 2);  // stereo
    put32(24, rate);
    put32(28, rate * 4);
    put16(32, 4);
    put16(34, 16);
    std::memcpy(header + 36, "data", 4);
    put32(40, data_bytes);
    std::string body(size_t(data_bytes), '\0');
    for (uint32_t i = 0; i < frames; ++i) {
        const uint32_t w = words[size_t(lost + i)];
        // The left sample is in the word's low half, so low byte first yields left then right,
        // each little-endian.
        for (int b = 0; b < 4; ++b) body[size_t(i) * 4 + size_t(b)] = char(uint8_t(w >> (8 * b)));
    }
    const std::string_view pieces[] = {std::string_view(reinterpret_cast<const char*>(header), sizeof header), body};
    if (!psx::atomic_write_file(path, pieces, psx::AtomicWriteOptions{}, nullptr)) return -1;
    return int32_t(frames);
}

}  // extern "C"
