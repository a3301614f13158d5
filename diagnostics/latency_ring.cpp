/*
 * Keeps four clock stamps per frame in a fixed ring and turns them into JSON statistics or a raw
 * listing. latency_ring_frame_begin opens a frame with its input stamp, and marks and restamps
 * land on that newest frame until the next begins. The readers walk frame numbers, skip those
 * whose slot was reused and convert tick differences to microseconds. The state is file-wide and
 * has no lock, so calls must not overlap.
 */
#include "diagnostics/latency_ring.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace {

struct LatencyFrame {
    uint64_t stamp[4];
    uint64_t frame;
};

LatencyFrame s_ring[kLatencyRingSize];
// Number of the next frame to begin: the newest is s_head - 1, and zero means none has begun.
uint64_t s_head = 0;
char s_backend[16] = "software";
int32_t s_present_mode = 0;
double s_samples[kLatencyRingSize];
uint64_t (*s_counter)(void) = nullptr;
uint64_t s_frequency = 0;

uint64_t now() { return s_counter ? s_counter() : platform::performance_counter(); }

uint64_t frequency()
{
    const uint64_t f = s_counter ? s_frequency : platform::performance_frequency();
    // Avoids a division by zero in to_us; ticks then count as microseconds.
    return f ? f : 1000000;
}

double to_us(uint64_t ticks) { return double(ticks) * 1e6 / double(frequency()); }

// Frame 4096 reuses the slot of frame 0, so the stored number must match. The s_head test rejects
// frame 0 in a zeroed ring.
bool holds(uint64_t frame) { return s_ring[frame % kLatencyRingSize].frame == frame && frame < s_head; }

// One statistic over the window: later - earlier of each held frame.
int statistic(char* out, size_t size, const char* name, uint64_t first, int earlier, int later, bool period)
{
    int n = 0;
    for (uint64_t f = first; f < s_head && n < int(kLatencyRingSize); ++f) {
        if (!holds(f)) continue;
        const LatencyFrame& r = s_ring[f % kLatencyRingSize];
        uint64_t a, b;
        if (period) {
            // A period needs the previous frame too, so the oldest held frame yields none; frame 0
            // is tested first because f - 1 would wrap.
            if (f == 0 || !holds(f - 1)) continue;
            a = s_ring[(f - 1) % kLatencyRingSize].stamp[latency_point::INPUT];
            b = r.stamp[latency_point::INPUT];
        } else {
            a = r.stamp[earlier];
            b = r.stamp[later];
        }
        // Zero means the point was not marked. A restamped input can be later than PACED, and the
        // unsigned difference would wrap.
        if (a == 0 || b == 0 || b < a) continue;
        s_samples[n++] = to_us(b - a);
    }
    std::sort(s_samples, s_samples + n);
    double sum = 0;
    for (int i = 0; i < n; ++i) sum += s_samples[i];
    const double mean = n ? sum / n : 0.0;
    const double lo = n ? s_samples[0] : 0.0, hi = n ? s_samples[n - 1] : 0.0;
    // The truncated index stays below n: 240 samples pick entries 120 and 228, one sample picks
    // entry 0.
    const double p50 = n ? s_samples[int(n * 0.5)] : 0.0, p95 = n ? s_samples[int(n * 0.95)] : 0.0;
    return std::snprintf(out, size,
                         "\"%s\":{\"mean_us\":%.1f,\"min_us\":%.1f,\"max_us\":%.1f,\"p50_us\":%.1f,\"p95_us\":%.1f,"
                         "\"n\":%d}",
                         name, mean, lo, hi, p50, p95, n);
}

}  // namespace

extern "C" {

uint64_t latency_ring_frame_begin(void)
{
    LatencyFrame& r = s_ring[s_head % kLatencyRingSize];
    // Clears the stamps left by the slot's previous frame, which would otherwise pass for marks of
    // this one.
    r = LatencyFrame{};
    r.frame = s_head;
    r.stamp[latency_point::INPUT] = now();
    ++s_head;
    return r.stamp[latency_point::INPUT];
}

uint64_t latency_ring_mark(int point)
{
    if (point < latency_point::PACED || point > latency_point::SWAP_END || s_head == 0) return s_head;
    const uint64_t t = now();
    s_ring[(s_head - 1) % kLatencyRingSize].stamp[point] = t;
    return t;
}

void latency_ring_restamp_input(void)
{
    if (s_head) s_ring[(s_head - 1) % kLatencyRingSize].stamp[latency_point::INPUT] = now();
}

void latency_ring_set_backend(const char* name)
{
    if (name) std::snprintf(s_backend, sizeof s_backend, "%s", name);
}

void latency_ring_set_present_mode(int32_t mode) { s_present_mode = mode; }

int latency_ring_summary_json(char* buffer, size_t size, int window)
{
    if (!buffer || size == 0) return 0;
    const uint64_t w = window <= 0 ? 240 : uint64_t(window);
    // With 1000 frames begun and the default window, this covers frames 760 to 999.
    const uint64_t first = s_head > w ? s_head - w : 0;
    size_t at = 0;
    auto put = [&](int n) {
        // snprintf returns the length it wanted, not what fitted. The clamp keeps size - at at 1
        // or more, so a full buffer stays terminated.
        if (n > 0) at = std::min(size - 1, at + size_t(n));
    };
    put(std::snprintf(buffer, size, "{\"backend\":\"%s\",\"present_mode\":%d,\"frames\":%llu,", s_backend,
                      s_present_mode, (unsigned long long)s_head));
    put(statistic(buffer + at, size - at, "frame_period", first, 0, 0, true));
    put(std::snprintf(buffer + at, size - at, ","));
    put(statistic(buffer + at, size - at, "input_to_swap", first, latency_point::INPUT, latency_point::SWAP_BEGIN,
                  false));
    put(std::snprintf(buffer + at, size - at, ","));
    put(statistic(buffer + at, size - at, "swap_block", first, latency_point::SWAP_BEGIN, latency_point::SWAP_END,
                  false));
    put(std::snprintf(buffer + at, size - at, ","));
    put(statistic(buffer + at, size - at, "input_to_paced", first, latency_point::INPUT, latency_point::PACED, false));
    put(std::snprintf(buffer + at, size - at, "}"));
    return int(at);
}

int latency_ring_dump_json(char* buffer, size_t size, int count)
{
    if (!buffer || size < 3) return 0;
    const uint64_t n = count <= 0 ? 120 : uint64_t(count);
    const uint64_t first = s_head > n ? s_head - n : 0;
    size_t at = size_t(std::snprintf(buffer, size, "["));
    uint64_t base = 0;
    bool any = false;
    // With fewer than 128 bytes left the loop stops, so a small buffer loses the newest frames.
    for (uint64_t f = first; f < s_head && size - at >= 128; ++f) {
        if (!holds(f)) continue;
        const LatencyFrame& r = s_ring[f % kLatencyRingSize];
        if (!any) base = r.stamp[latency_point::INPUT];
        double t[4];
        // Times count from the first listed frame's input, and an unmarked point gives -1.0.
        // Earlier stamps go negative: at 1 MHz, 4000 against base 5000 gives -1000.0.
        for (int p = 0; p < 4; ++p)
            t[p] = r.stamp[p] ? (r.stamp[p] >= base ? to_us(r.stamp[p] - base) : -to_us(base - r.stamp[p])) : -1.0;
        at += size_t(std::snprintf(buffer + at, size - at,
                                   "%s{\"f\":%llu,\"input\":%.1f,\"paced\":%.1f,\"swap_begin\":%.1f,\"swap_end\":%.1f}",
                                   any ? "," : "", (unsigned long long)f, t[0], t[1], t[2], t[3]));
        any = true;
    }
    at += size_t(std::snprintf(buffer + at, size - at, "]"));
    return int(at);
}

void latency_ring_reset(void)
{
    std::memset(s_ring, 0, sizeof s_ring);
    s_head = 0;
}

void latency_ring_set_clock(uint64_t (*counter)(void), uint64_t frequency_hz)
{
    // Stored stamps keep the old clock's ticks but convert with the new frequency, so switch
    // clocks only while the ring is empty.
    s_counter = counter;
    s_frequency = frequency_hz;
}

}  // extern "C"
