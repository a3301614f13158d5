#pragma once
// Two picture filters the UI library offers games over their own 32-bit pixel
// buffers: a frame blender that averages each frame with the one before, and
// a flash guard that limits sudden changes of average brightness and holds
// the limit while the brightness keeps flickering.
#include <cstdint>

struct TolvikFrameBlend {
    uint32_t* prev;
    uint64_t capacity;
    uint32_t width, height;
    uint32_t has_prev;
};

struct TolvikFlashGuard {
    uint32_t* prev;
    uint64_t capacity;
    uint32_t width, height;
    int32_t has_prev;
    int32_t limit;
    int32_t out_mean[3];
    int32_t in_mean[3];
    int32_t limited_run;
    int32_t direction;
    int32_t flicker_hold;
    uint64_t frames;
    uint64_t limited_frames;
    uint64_t flicker_events;
    int32_t max_delta;
};

struct TolvikFlashGuardStats {
    uint64_t frames;
    uint64_t limited_frames;
    uint64_t flicker_events;
    int32_t max_delta;
    int32_t flicker_active;
};

extern "C" {
TolvikFrameBlend* tolvik_frame_blend_create(void);
void tolvik_frame_blend_destroy(TolvikFrameBlend* blend);
void tolvik_frame_blend_reset(TolvikFrameBlend* blend);
int tolvik_frame_blend_apply(TolvikFrameBlend* blend, uint32_t* pixels, int width, int height, uint64_t stride_bytes);
int tolvik_frame_blend_apply_holding(TolvikFrameBlend* blend, uint32_t* pixels, int width, int height,
                                     uint64_t stride_bytes);

TolvikFlashGuard* tolvik_flash_guard_create(void);
void tolvik_flash_guard_destroy(TolvikFlashGuard* guard);
void tolvik_flash_guard_set_limit(TolvikFlashGuard* guard, int limit);
int tolvik_flash_guard_get_limit(const TolvikFlashGuard* guard);
void tolvik_flash_guard_reset(TolvikFlashGuard* guard);
int tolvik_flash_guard_apply(TolvikFlashGuard* guard, uint32_t* pixels, int width, int height, uint64_t stride_bytes);
void tolvik_flash_guard_get_stats(const TolvikFlashGuard* guard, TolvikFlashGuardStats* out);
}
