/*
 * Stores the host's widescreen settings and hands them back. Configuring builds a whole new
 * record, replacing an unusable aspect with 4:3, before it overwrites the stored one. The display
 * width is not stored but asked of the GPU on each call.
 */
#include "runtime/gpu/gpu_widescreen.h"

#include <numeric>

#include "runtime/gpu/gpu.h"

namespace {

GpuWsConfig s_config{4, 3, 0, 0, 0, 1, 1};
int32_t s_local_view_only = 0;
int32_t s_auto_ui_proportional = 0;

}  // namespace

extern "C" {

void gpu_ws_configure(int32_t num, int32_t den, uint32_t anchor_addr, int32_t hud_sprite_mode,
                      int32_t projection_mode)
{
    if (num <= 0 || den <= 0) {
        num = 4;
        den = 3;
    }
    GpuWsConfig c{num, den, anchor_addr, hud_sprite_mode, projection_mode, 1, 1};
    if (projection_mode == 1) {
        // For 16:9, a is 36 and b is 48; divided by their common 12 they give 3:4. The products
        // are 64-bit so that a large num or den cannot overflow them.
        const int64_t a = int64_t(4) * den, b = int64_t(3) * num;
        const int64_t g = std::gcd(a, b);
        c.ratio_num = int32_t(a / g);
        c.ratio_den = int32_t(b / g);
    }
    s_config = c;
}

void gpu_ws_config(GpuWsConfig* out)
{
    if (out) *out = s_config;
}

int32_t gpu_ws_local_view_only(void) { return s_local_view_only; }
void gpu_ws_set_local_view_only(int32_t on) { s_local_view_only = on ? 1 : 0; }

int32_t gpu_ws_display_width(void)
{
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    return info.width > 0 ? info.width : 320;
}

void gpu_ws_set_auto_ui_proportional(int32_t on) { s_auto_ui_proportional = on ? 1 : 0; }
int32_t gpu_ws_auto_ui_proportional(void) { return s_auto_ui_proportional; }

int32_t gpu_last_frame_vertical_split_screen(void) { return 0; }

}  // extern "C"
