/*
 * Blends a new picture with the one before it, in the caller's pixels, if the older one was seen
 * repeated. A repeat only sets repeat_seen, a change without a repeat just replaces prev, and a
 * change after a repeat is blended unless it looks like a scene cut. prev keeps the unblended
 * picture, so the next comparison is with what was passed in.
 */
#include "present/smooth_60.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "present/mod_hooks.h"
#include "present/present_config.h"

Smooth60State g_smooth_60_state;

namespace {

constexpr uint64_t kFnvOffset = 0x14650FB0739D0383ull;
constexpr uint64_t kFnvPrime = 0x100000001B3ull;
constexpr int kCutSampleDelta = 320;   // a sample that changed this much is "different"
constexpr int kCutMeanDelta = 360;     // mean change per sample of a scene cut

void clear(Smooth60State& s)
{
    const bool announced = s.announced;
    s = Smooth60State{};
    s.announced = announced;
}

int channel_delta(uint32_t a, uint32_t b)
{
    return std::abs(int((a >> 16) & 0xFF) - int((b >> 16) & 0xFF)) +
           std::abs(int((a >> 8) & 0xFF) - int((b >> 8) & 0xFF)) + std::abs(int(a & 0xFF) - int(b & 0xFF));
}

}  // namespace

void smooth_60_present(uint32_t* pixels, uint32_t width, uint32_t height, bool eligible)
{
    Smooth60State& s = g_smooth_60_state;
    const bool on = g_mod_host.smooth_60fps || present::config().smooth_60fps;
    if (!eligible || !pixels || !on) {
        if (s.valid) clear(s);
        return;
    }
    const size_t n = size_t(width) * height;
    if (n == 0) {
        clear(s);
        return;
    }
    // Large pictures are sampled: 640x480 has 307200 pixels, which gives a step of 75 and 4096
    // samples.
    const size_t step = n / 4096 > 1 ? n / 4096 : 1;
    uint64_t h = kFnvOffset;
    for (size_t i = 0; i < n; i += step) h = (h ^ pixels[i]) * kFnvPrime;
    h = (h ^ uint64_t(n)) * kFnvPrime;

    if (!s.valid || s.width != width || s.height != height) {
        s.prev.assign(pixels, pixels + n);
        s.hash = h;
        s.width = width;
        s.height = height;
        s.valid = true;
        s.repeat_seen = false;
        return;
    }
    // The hash skips the pixels between samples, so equal hashes still need the full compare.
    if (h == s.hash && std::memcmp(s.prev.data(), pixels, n * 4) == 0) {
        s.repeat_seen = true;
        return;
    }
    if (!s.repeat_seen) {
        s.hash = h;
        s.prev.assign(pixels, pixels + n);
        return;
    }
    uint64_t samples = 0, big = 0, sum = 0;
    for (size_t i = 0; i < n; i += step) {
        const int d = channel_delta(pixels[i], s.prev[i]);
        ++samples;
        big += d > kCutSampleDelta;
        sum += uint64_t(d);
    }
    s.repeat_seen = false;
    s.hash = h;
    // A cut needs both conditions: with 4096 samples, more than 3072 must be "different" and the
    // mean must exceed 360.
    if (4 * big > 3 * samples && sum > uint64_t(kCutMeanDelta) * samples) {
        s.prev.assign(pixels, pixels + n);
        return;
    }
    if (!s.announced) {
        s.announced = true;
        std::printf("lumivane: 60 FPS smoothing active (guest timing preserved)\n");
    }
    for (size_t i = 0; i < n; ++i) {
        const uint32_t old = s.prev[i], cur = pixels[i];
        s.prev[i] = cur;
        // Halving first and masking each channel's top bit stops carries between channels: 0xFF
        // and 0x01 give 127 + 0.
        pixels[i] = ((cur >> 1) & 0x7F7F7Fu) + ((old >> 1) & 0x7F7F7Fu) + 0xFF000000u;
    }
}
