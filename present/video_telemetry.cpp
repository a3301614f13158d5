/*
 * Collects present counts, present-to-present intervals and the figures of the latest composition,
 * and hands them to readers without a lock. Two version counters guard the two groups: a writer
 * makes its counter odd, changes the data and makes it even again, and a reader discards what it
 * copied if the counter was odd or has moved. This scheme needs one composing and one presenting
 * thread at a time. A reader that asks for a cadence reset only raises a flag; the next successful
 * present does the clearing.
 */
#include "present/video_telemetry.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

// Zero means nothing has been composed yet, odd means a write is in progress.
std::atomic<uint32_t> generation{0};
std::atomic<uint32_t> fields[8];
std::atomic<uint64_t> presents{0};
std::atomic<uint64_t> errors{0};
std::atomic<int32_t> status_available{0};
std::atomic<uint64_t> cadence_version{0};
std::atomic<bool> cadence_reset{false};
// Plain variables, because only psx_video_telemetry_present_at touches them; readers must stay
// with the atomics.
bool have_last_present = false;
uint64_t last_present_us = 0;
// Counts intervals since the last reset and is not wrapped; the slot is the count modulo
// kCadenceRing, so interval number 4096 overwrites slot 0.
std::atomic<uint64_t> cadence_count{0};
std::atomic<uint32_t> intervals[kCadenceRing];

constexpr int kReadAttempts = 3;

uint64_t steady_us()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count()) /
           1000u;
}

}  // namespace

extern "C" {

void psx_video_telemetry_compose(uint32_t path, uint32_t scale, uint32_t a, uint32_t b, uint32_t c,
                                 uint32_t d, uint32_t e, uint32_t f)
{
    const uint32_t v[8] = {path, scale, a, b, c, d, e, f};
    generation.fetch_add(1);
    for (int i = 0; i < 8; ++i) fields[i].exchange(v[i]);
    generation.fetch_add(1);
}

void psx_video_telemetry_present(int ok) { psx_video_telemetry_present_at(ok, steady_us()); }

void psx_video_telemetry_present_at(int ok, uint64_t t)
{
    status_available.store(1);
    // A failed present leaves the last timestamp alone, so the next good interval spans the
    // failure.
    if (!ok) {
        errors.fetch_add(1);
        return;
    }
    presents.fetch_add(1);
    cadence_version.fetch_add(1);
    // The present that carries out a reset records no interval, but its time still starts the next
    // one.
    if (cadence_reset.exchange(false)) {
        cadence_count.store(0);
    } else if (have_last_present && last_present_us < t) {
        // An equal or earlier time adds no interval, and a gap too long for 32 bits is stored as
        // the maximum.
        uint64_t d = std::min<uint64_t>(t - last_present_us, 0xFFFFFFFFu);
        uint64_t n = cadence_count.load();
        intervals[n % kCadenceRing].store(uint32_t(d));
        cadence_count.store(n + 1);
    }
    last_present_us = t;
    have_last_present = true;
    cadence_version.fetch_add(1);
}

void psx_video_telemetry_cadence(int window_ms, int reset, VideoCadenceSummary* out)
{
    if (!out) return;
    std::vector<uint32_t> samples;
    bool ok = false;
    for (int attempt = 0; attempt < kReadAttempts && !ok; ++attempt) {
        samples.clear();
        uint64_t v = cadence_version.load();
        if (v & 1) continue;
        if (!cadence_reset.load()) {
            uint64_t n = cadence_count.load();
            uint64_t take = std::min<uint64_t>(n, kCadenceRing);
            uint64_t sum = 0, limit = window_ms > 0 ? uint64_t(window_ms) * 1000u : 0;
            // Walks from the newest interval back. With a 50 ms window and intervals of 16667 us,
            // two fit (33334) and the third would reach 50001, over the limit of 50000. A window
            // of zero or less takes the whole ring.
            for (uint64_t i = 0; i < take; ++i) {
                uint32_t x = intervals[(n - 1 - i) % kCadenceRing].load();
                if (window_ms > 0 && sum + x > limit) break;
                sum += x;
                samples.push_back(x);
            }
        }
        ok = cadence_version.load() == v;
    }
    // Raised after the copy, so this summary still covers the intervals being dropped.
    if (reset) cadence_reset.store(true);
    *out = VideoCadenceSummary{};
    // An all-zero summary means no consistent copy was had; valid with zero swaps means there are
    // no intervals to report.
    if (!ok) return;
    out->valid = 1;
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    uint64_t n = samples.size(), sum = 0;
    for (uint32_t x : samples) sum += x;
    out->swaps = uint32_t(n);
    out->mean_us = uint32_t(sum / n);
    out->p50_us = samples[n / 2];
    // For 100 samples the indexes are 50 for p50, 94 for p95 and 98 for p99.
    out->p95_us = samples[95 * (n - 1) / 100];
    out->p99_us = samples[99 * (n - 1) / 100];
    out->max_us = samples[n - 1];
    // A hitch is longer than one and a half medians: with a median of 16667 us, 25001 counts and
    // 25000 does not.
    for (uint32_t x : samples)
        if (2ull * x > 3ull * out->p50_us) ++out->hitches;
    out->span_ms = double(sum) / 1000.0;
    out->fps = sum ? double(n) * 1000000.0 / double(sum) : 0.0;
}

// Writes the members without enclosing braces, which the caller adds. The result is the length the
// full text needs, so a value of size or more means it was cut. A reset is requested even when
// there is no buffer.
int psx_video_telemetry_cadence_json(int window_ms, int reset, char* buf, int size)
{
    VideoCadenceSummary s{};
    psx_video_telemetry_cadence(window_ms, reset, &s);
    if (!buf || size <= 0) return 0;
    return std::snprintf(buf, size_t(size),
                         "\"valid\":%s,\"measurement\":\"host_api_completion\",\"swaps\":%u,"
                         "\"span_ms\":%.1f,\"fps\":%.2f,\"mean_us\":%u,\"p50_us\":%u,\"p95_us\":%u,"
                         "\"p99_us\":%u,\"max_us\":%u,\"hitches\":%u",
                         s.valid ? "true" : "false", s.swaps, s.span_ms, s.fps, s.mean_us, s.p50_us,
                         s.p95_us, s.p99_us, s.max_us, s.hitches);
}

void psx_video_telemetry_snapshot(VideoTelemetrySnapshot* out)
{
    if (!out) return;
    *out = VideoTelemetrySnapshot{};
    out->presents = presents.load();
    out->errors = errors.load();
    out->status_available = status_available.load();
    // The counters above stand alone; only the composition fields must match each other, and
    // composition_valid stays 0 if no try succeeds.
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        uint32_t g = generation.load();
        if (g == 0 || (g & 1)) continue;
        uint32_t v[8];
        for (int i = 0; i < 8; ++i) v[i] = fields[i].load();
        if (generation.load() != g) continue;
        out->composition_valid = 1;
        out->path = v[0];
        out->scale = v[1];
        for (int i = 0; i < 6; ++i) out->sizes[i] = v[2 + i];
        return;
    }
}

}  // extern "C"
