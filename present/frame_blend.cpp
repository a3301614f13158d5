/*
 * Filters 32-bit frames in place, each filter keeping one earlier frame in a tightly packed buffer
 * of its own. The blender averages the new frame with the stored input, while the guard pulls the
 * new frame towards the last one it let out when the mean brightness jumps too far. Both check the
 * arguments and fit the buffer first, and a change of size discards the history. The apply
 * functions answer 1 when earlier pixels were mixed in and 0 otherwise.
 */
#include "present/frame_blend.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

// The count is set and lowered within the same call, so a reversal keeps the hold active for 44
// frames, its own included.
constexpr int32_t kFlickerHoldFrames = 45;
// Without flicker, a lasting change such as a scene cut is limited for two frames, and the third
// passes unchanged.
constexpr int32_t kScenePassRun = 2;

// The per-byte average of two pixels, fractions dropped.
inline uint32_t avg(uint32_t a, uint32_t b) { return (a & b) + (((a ^ b) >> 1) & 0x7F7F7F7Fu); }

inline uint32_t* row(uint32_t* pixels, uint64_t stride, int y)
{
    return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(pixels) + stride * uint64_t(y));
}

// The stride is in bytes and may include padding after each row. Width is tested for being
// positive before it is cast to unsigned, so a negative one cannot wrap.
bool valid(const void* object, const uint32_t* pixels, int width, int height, uint64_t stride)
{
    return object && pixels && width > 0 && height > 0 && stride >= 4ull * uint64_t(width);
}

// Grows the stored frame for a new size; false (nothing changed) when out of memory.
template <typename T>
bool fit(T* o, int width, int height, bool* resized)
{
    *resized = false;
    if (o->prev && o->width == uint32_t(width) && o->height == uint32_t(height)) return true;
    const uint64_t need = uint64_t(width) * uint64_t(height);
    if (o->capacity < need) {
        void* grown = std::realloc(o->prev, size_t(need) * sizeof(uint32_t));
        // A failed realloc leaves the old block valid, so the stored frame, its size and its
        // capacity still agree.
        if (!grown) return false;
        o->prev = static_cast<uint32_t*>(grown);
        o->capacity = need;
    }
    // Rows are packed by width, so old contents no longer line up after a resize, even when the
    // block did not grow; callers must drop their history.
    o->width = uint32_t(width);
    o->height = uint32_t(height);
    *resized = true;
    return true;
}

int blend_frame(TolvikFrameBlend* b, uint32_t* pixels, int width, int height, uint64_t stride, bool holding)
{
    if (!valid(b, pixels, width, height, stride)) return 0;
    bool resized = false;
    if (!fit(b, width, height, &resized)) return 0;
    if (resized) b->has_prev = 0;
    const uint32_t had = b->has_prev;
    // Holding mode never stores a frame, so with nothing stored there is nothing to mix and the
    // picture stays as it is.
    if (holding && !had) return 0;
    for (int y = 0; y < height; ++y) {
        uint32_t* px = row(pixels, stride, y);
        uint32_t* st = b->prev + uint64_t(y) * uint64_t(width);
        if (holding) {
            for (int x = 0; x < width; ++x) px[x] = avg(px[x], st[x]);
        } else if (had) {
            for (int x = 0; x < width; ++x) {
                const uint32_t c = px[x];
                px[x] = avg(c, st[x]);
                // The unblended input is stored, so an output depends on two frames only and no
                // trail builds up: a byte of 100, 200, 200 comes out as 100, 150, 200.
                st[x] = c;
            }
        } else {
            std::memcpy(st, px, size_t(width) * sizeof(uint32_t));
        }
    }
    if (!holding) b->has_prev = 1;
    return had ? 1 : 0;
}

// Channel means (bytes 0..2) over every fourth pixel of every second row.
void sample_means(const uint32_t* pixels, int width, int height, uint64_t stride, int32_t mean[3])
{
    uint64_t sum[3] = {};
    int rows = 0;
    for (int y = 0; y < height; y += 2, ++rows) {
        const uint32_t* px = row(const_cast<uint32_t*>(pixels), stride, y);
        for (int x = 0; x < width; x += 4) {
            const uint32_t p = px[x];
            sum[0] += p & 0xFF;
            sum[1] += p >> 8 & 0xFF;
            sum[2] += p >> 16 & 0xFF;
        }
    }
    // Counts the columns visited, rounding up: a width of 5 samples x = 0 and 4, and (5 - 1) / 4 +
    // 1 gives 2.
    uint64_t n = uint64_t(rows) * uint64_t((width - 1) / 4 + 1);
    if (n == 0) n = 1;
    for (int c = 0; c < 3; ++c) mean[c] = int32_t(sum[c] / n);
}

void store_frame(TolvikFlashGuard* g, const uint32_t* pixels, int width, int height, uint64_t stride)
{
    for (int y = 0; y < height; ++y)
        std::memcpy(g->prev + uint64_t(y) * uint64_t(width), row(const_cast<uint32_t*>(pixels), stride, y),
                    size_t(width) * sizeof(uint32_t));
}

int max_abs(const int32_t d[3]) { return std::max({std::abs(d[0]), std::abs(d[1]), std::abs(d[2])}); }

// Floor division of a signed product by 256.
inline int32_t step_toward(int32_t p, int32_t c, int32_t t)
{
    // Rounding goes downwards for both signs: with t = 1, going from 10 to 9 gives 9, while going
    // from 9 to 10 stays at 9.
    const int32_t v = (c - p) * t;
    return p + (v >= 0 ? v / 256 : -((-v + 255) / 256));
}

}  // namespace

extern "C" {

TolvikFrameBlend* tolvik_frame_blend_create(void)
{
    return static_cast<TolvikFrameBlend*>(std::calloc(1, sizeof(TolvikFrameBlend)));
}

void tolvik_frame_blend_destroy(TolvikFrameBlend* b)
{
    if (!b) return;
    std::free(b->prev);
    std::free(b);
}

void tolvik_frame_blend_reset(TolvikFrameBlend* b)
{
    if (b) b->has_prev = 0;
}

int tolvik_frame_blend_apply(TolvikFrameBlend* b, uint32_t* pixels, int width, int height, uint64_t stride)
{
    return blend_frame(b, pixels, width, height, stride, false);
}

int tolvik_frame_blend_apply_holding(TolvikFrameBlend* b, uint32_t* pixels, int width, int height, uint64_t stride)
{
    return blend_frame(b, pixels, width, height, stride, true);
}

TolvikFlashGuard* tolvik_flash_guard_create(void)
{
    auto* g = static_cast<TolvikFlashGuard*>(std::calloc(1, sizeof(TolvikFlashGuard)));
    // The zeroed block would otherwise start with limit 0, which turns the guard off.
    if (g) g->limit = 12;
    return g;
}

void tolvik_flash_guard_destroy(TolvikFlashGuard* g)
{
    if (!g) return;
    std::free(g->prev);
    std::free(g);
}

void tolvik_flash_guard_set_limit(TolvikFlashGuard* g, int limit)
{
    if (g) g->limit = std::clamp(limit, 0, 255);
}

int tolvik_flash_guard_get_limit(const TolvikFlashGuard* g) { return g ? g->limit : 0; }

// Forgets the picture history and the flicker state but keeps the limit, the buffer and the
// running statistics.
void tolvik_flash_guard_reset(TolvikFlashGuard* g)
{
    if (!g) return;
    g->has_prev = 0;
    g->limited_run = 0;
    g->direction = 0;
    g->flicker_hold = 0;
}

int tolvik_flash_guard_apply(TolvikFlashGuard* g, uint32_t* pixels, int width, int height, uint64_t stride)
{
    if (!valid(g, pixels, width, height, stride) || g->limit <= 0) return 0;
    bool resized = false;
    if (!fit(g, width, height, &resized)) return 0;
    if (resized) tolvik_flash_guard_reset(g);
    ++g->frames;
    int32_t mean[3];
    sample_means(pixels, width, height, stride, mean);
    if (g->has_prev) {
        // Flicker is judged between incoming frames, not against the limited output, which would
        // hide the size of the swings.
        const int32_t d[3] = {mean[0] - g->in_mean[0], mean[1] - g->in_mean[1], mean[2] - g->in_mean[2]};
        const int delta = max_abs(d);
        g->max_delta = std::max(g->max_delta, delta);
        const int sum = d[0] + d[1] + d[2];
        if (delta >= g->limit && sum != 0) {
            const int sign = sum > 0 ? 1 : -1;
            // With limit 12, grey means of 40, 100, 40 give +60 and then -60, and the change of
            // sign is the reversal. Smaller changes leave the direction alone.
            if (g->direction != 0 && g->direction != sign) {
                // Counted only when no hold is running; further reversals renew the hold but
                // belong to the same event.
                if (g->flicker_hold == 0) ++g->flicker_events;
                g->flicker_hold = kFlickerHoldFrames;
            }
            g->direction = sign;
        }
    }
    if (g->flicker_hold > 0) --g->flicker_hold;
    std::memcpy(g->in_mean, mean, sizeof mean);
    if (!g->has_prev) {
        store_frame(g, pixels, width, height, stride);
        std::memcpy(g->out_mean, mean, sizeof mean);
        g->has_prev = 1;
        g->limited_run = 0;
        return 0;
    }
    const int32_t o[3] = {mean[0] - g->out_mean[0], mean[1] - g->out_mean[1], mean[2] - g->out_mean[2]};
    const int odelta = max_abs(o);
    // This test uses the last frame let out, so the gap left by limiting counts again on the next
    // frame.
    if (odelta <= g->limit || (g->limited_run >= kScenePassRun && g->flicker_hold == 0)) {
        g->limited_run = 0;
        store_frame(g, pixels, width, height, stride);
        std::memcpy(g->out_mean, mean, sizeof mean);
        return 0;
    }
    // The share of the change to let through, in 256ths: limit 12 and a change of 60 give 3072 /
    // 60 = 51, so the mean moves by about 12. The change exceeds a positive limit here, so the
    // divisor is not zero.
    const int32_t t = std::clamp(g->limit * 256 / odelta, 1, 255);
    for (int y = 0; y < height; ++y) {
        uint32_t* px = row(pixels, stride, y);
        uint32_t* st = g->prev + uint64_t(y) * uint64_t(width);
        for (int x = 0; x < width; ++x) {
            const uint32_t c = px[x], p = st[x];
            uint32_t out = c & 0xFF000000u;
            for (int b = 0; b < 3; ++b) {
                const int32_t pb = int32_t(p >> (8 * b) & 0xFF), cb = int32_t(c >> (8 * b) & 0xFF);
                out |= uint32_t(step_toward(pb, cb, t) & 0xFF) << (8 * b);
            }
            px[x] = out;
            // The limited pixel is stored, not the input, so the next frame continues from what
            // was let out.
            st[x] = out;
        }
    }
    // Measured again because rounding in each pixel makes the real mean differ from the computed
    // one.
    sample_means(pixels, width, height, stride, g->out_mean);
    ++g->limited_run;
    ++g->limited_frames;
    return 1;
}

void tolvik_flash_guard_get_stats(const TolvikFlashGuard* g, TolvikFlashGuardStats* out)
{
    if (!out) return;
    *out = TolvikFlashGuardStats{};
    // Without a guard the caller still gets zeroed figures.
    if (!g) return;
    out->frames = g->frames;
    out->limited_frames = g->limited_frames;
    out->flicker_events = g->flicker_events;
    out->max_delta = g->max_delta;
    out->flicker_active = g->flicker_hold > 0 ? 1 : 0;
}

}  // extern "C"
