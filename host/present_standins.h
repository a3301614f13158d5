/*
 * Declares the C interface between the display registers and presentation: register writes and
 * VRAM contents go in, a GpuDisplayInfo snapshot comes out, and the pixel and scan-out calls take
 * that snapshot back.
 */
#pragma once
// Temporary stand-ins for the GPU display read-out that presentation needs;
// removed once the GPU is in the tree.
#include <cstdint>

#include "runtime/core/video_timing.h"

extern "C" {

struct GpuDisplayInfo {
    int32_t display_x;
    int32_t display_y;
    int32_t width;
    int32_t height;
    // Lines of the whole output; the picture covers height of them, starting at screen_origin_y.
    int32_t screen_height;
    int32_t screen_origin_y;
    // Picture lines that lie above the visible area; scan-out starts reading this many rows down.
    int32_t cut_top;
    int32_t screen_offset_y;
    int32_t depth24;
    int32_t disabled;
};

void gpu_get_display_info(GpuDisplayInfo* out);
uint32_t gpu_display_pixel_argb(const GpuDisplayInfo* info, int32_t x, int32_t y);
int32_t gpu_display_is_depth24(void);
uint32_t gpu_depth24_present_hold_tick(void);
uint32_t gpu_depth24_stage_scanout(const GpuDisplayInfo* info, uint32_t* out, uint32_t stride,
                                   uint32_t right_blank);
void gpu_write_gp1(uint32_t word);
uint16_t* gpu_get_vram(void);
void gpu_set_vblank_callback(void (*fn)(void));
void gpu_vblank_tick(void);
void gpu_vblank_clear_deferred_present(void);

int32_t gr_backend(void);
int32_t gr_scale(void);
int32_t gr_render_display_hires(uint32_t* dst, uint32_t pitch, uint32_t x, uint32_t y, int32_t w,
                                int32_t h);

uint32_t mdec_recently_active(uint32_t frames);

}  // extern "C"
