#pragma once
// The GPU layer's widescreen configuration as the host sets it every frame:
// display aspect, projection mode, HUD anchor and sprite mode. The layer that
// tags and widens primitives reads it from here.
#include <cstdint>

extern "C" {

struct GpuWsConfig {
    int32_t num, den;          // display aspect, 4:3 by default
    uint32_t anchor_addr;      // HUD anchor address, 0 none
    int32_t hud_sprite_mode;
    int32_t projection_mode;   // 0 none, 1 anamorphic, 2 native wide
    int32_t ratio_num, ratio_den;  // horizontal ratio: (4 den):(3 num) reduced in mode 1, else 1:1
};

void gpu_ws_configure(int32_t num, int32_t den, uint32_t anchor_addr, int32_t hud_sprite_mode,
                      int32_t projection_mode);
void gpu_ws_config(GpuWsConfig* out);
int32_t gpu_ws_local_view_only(void);
void gpu_ws_set_local_view_only(int32_t on);
// The width the picture is laid out in: the display's, 320 when it reports none.
int32_t gpu_ws_display_width(void);
void gpu_ws_set_auto_ui_proportional(int32_t on);
int32_t gpu_ws_auto_ui_proportional(void);
// Both halves of a vertical split screen seen lately; never without the split-screen tracker.
int32_t gpu_last_frame_vertical_split_screen(void);

}  // extern "C"
