/*
 * Models the display side of a GPU for presentation. GP1 words are decoded into file-level
 * registers, and the read-out derives a picture rectangle and ARGB pixels from them and from a
 * 1024 by 512 VRAM that starts zeroed and is filled through the pointer from gpu_get_vram. A
 * caller takes a GpuDisplayInfo snapshot and hands it to the pixel and scan-out functions, which
 * use its position, size and depth instead of the current registers.
 */
#include "host/present_standins.h"

#include <algorithm>
#include <vector>

namespace {

std::vector<uint16_t> s_vram(1024 * 512, 0);
int32_t s_display_disabled = 1;
int32_t s_area_x = 0, s_area_y = 0;
// The horizontal pair counts video clocks, the vertical pair scan lines. At divisor 10 these
// defaults give 256 pixels by 240 lines.
uint32_t s_hx1 = 512, s_hx2 = 3072, s_vy1 = 16, s_vy2 = 256;
uint32_t s_hres1 = 0, s_hres2 = 0, s_vres = 0, s_pal = 0, s_depth24 = 0;
void (*s_vblank_callback)(void) = nullptr;

// Widens 5 bits to 8 by repeating the top bits at the bottom, so 0 stays 0, 16 becomes 132 and 31
// reaches the full 255.
uint32_t expand5(uint32_t c) { return (c << 3) | (c >> 2); }

}  // namespace

extern "C" {

void gpu_write_gp1(uint32_t word)
{
    uint32_t cmd = word >> 24;
    switch (cmd) {
    case 0x00:
        s_display_disabled = 1;
        s_area_x = s_area_y = 0;
        s_hx1 = 512, s_hx2 = 3072, s_vy1 = 16, s_vy2 = 256;
        s_hres1 = s_hres2 = s_vres = s_depth24 = 0;
        break;
    case 0x03: s_display_disabled = int32_t(word & 1); break;
    case 0x05:
        // The mask drops bit 0, so the display starts on an even VRAM column.
        s_area_x = int32_t(word & 0x3FE);
        s_area_y = int32_t((word >> 10) & 0x1FF);
        break;
    case 0x06:
        s_hx1 = word & 0xFFF;
        s_hx2 = (word >> 12) & 0xFFF;
        break;
    case 0x07:
        s_vy1 = word & 0x3FF;
        s_vy2 = (word >> 10) & 0x3FF;
        break;
    case 0x08:
        // Bit 6 is kept apart because it overrides this two-bit width choice when the width is
        // derived.
        s_hres1 = word & 3;
        s_vres = (word >> 2) & 1;
        s_pal = (word >> 3) & 1;
        s_depth24 = (word >> 4) & 1;
        s_hres2 = (word >> 6) & 1;
        psx_video_timing_set_pal(int32_t(s_pal));
        break;
    default: break;
    }
}

uint16_t* gpu_get_vram(void) { return s_vram.data(); }

void gpu_get_display_info(GpuDisplayInfo* out)
{
    if (!out) return;
    GpuDisplayInfo i{};
    i.display_x = s_area_x;
    i.display_y = s_area_y;
    i.depth24 = int32_t(s_depth24);
    i.disabled = s_display_disabled;
    static const int32_t divisors[4] = {10, 8, 5, 4}, defaults[4] = {256, 320, 512, 640};
    int32_t div = s_hres2 ? 7 : divisors[s_hres1], def = s_hres2 ? 368 : defaults[s_hres1];
    int32_t w = def;
    if (s_hx2 > s_hx1) {
        // Clocks divided by clocks per pixel, rounded to a multiple of 4: (3072 - 512) / 8 is 320,
        // plus 2 is 322, masked back to 320. A tiny range that rounds to 0 becomes 4, and an empty
        // or reversed range keeps the mode's default width.
        w = ((int32_t(s_hx2 - s_hx1) / div + 2) & ~3);
        if (w == 0) w = 4;
    }
    i.width = std::min(w, 640);
    int32_t first = s_pal ? 20 : 16, last = s_pal ? 308 : 256, screen = s_pal ? 288 : 240;
    if (s_vy2 <= s_vy1) {
        i.height = 240, i.screen_height = 240;
    } else {
        // The range is clipped to the visible lines. On NTSC, 10 to 200 gives top 16, height 184,
        // origin 0 and cut_top 6; 26 to 240 gives height 214 at origin 10. A range wholly outside
        // leaves height 0 but keeps the screen height.
        int32_t top = std::max(int32_t(s_vy1), first);
        int32_t end = std::min(std::max(int32_t(s_vy2), first), last);
        i.screen_height = screen;
        if (end > top) {
            i.height = end - top;
            i.screen_origin_y = top - first;
            i.cut_top = std::max(first - int32_t(s_vy1), 0);
        }
    }
    if (s_vres) {
        i.height *= 2, i.screen_height *= 2, i.screen_origin_y *= 2, i.cut_top *= 2;
    }
    // In 15-bit mode the picture is the whole output, so the offsets are cleared and both heights
    // agree. In 24-bit mode the placement is kept, and the clamps ensure that origin plus height
    // does not pass screen_height.
    if (!s_depth24) {
        i.height = i.screen_height = std::min(i.height, 512);
        i.screen_origin_y = i.cut_top = 0;
    } else {
        i.screen_origin_y = std::min(i.screen_origin_y, i.screen_height);
        i.height = i.screen_origin_y >= i.screen_height
                       ? 0
                       : std::min(i.screen_height - i.screen_origin_y, i.height);
    }
    *out = i;
}

uint32_t gpu_display_pixel_argb(const GpuDisplayInfo* info, int32_t x, int32_t y)
{
    if (!info) return 0xFF000000u;
    const uint16_t* row = &s_vram[size_t((y + info->display_y) & 0x1FF) * 1024];
    if (info->depth24) {
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(row);
        // Pixels are three packed bytes while display_x counts halfwords: x 10 at display_x 4
        // starts at byte 38. Offset 2045 is the last whose three bytes fit the 2048-byte row;
        // beyond it the pixel is black.
        int32_t d = 3 * x + 2 * (info->display_x & 0x3FF);
        if (d >= 2046) return 0xFF000000u;
        return 0xFF000000u | uint32_t(bytes[d]) << 16 | uint32_t(bytes[d + 1]) << 8 | bytes[d + 2];
    }
    uint16_t p = row[(x + info->display_x) & 0x3FF];
    return 0xFF000000u | expand5(p & 31) << 16 | expand5((p >> 5) & 31) << 8 |
           expand5((p >> 10) & 31);
}

int32_t gpu_display_is_depth24(void) { return int32_t(s_depth24 & 1); }

uint32_t gpu_depth24_present_hold_tick(void) { return 0; }

uint32_t gpu_depth24_stage_scanout(const GpuDisplayInfo* info, uint32_t* out, uint32_t stride,
                                   uint32_t right_blank)
{
    if (!info || !out || stride == 0 || info->screen_height <= 0) return 0;
    // out must hold stride times screen_height pixels. All are blacked first, so the areas above,
    // below and beside the picture need no further pass.
    std::fill(out, out + size_t(stride) * size_t(info->screen_height), 0xFF000000u);
    if (info->screen_origin_y >= info->screen_height) return 0;
    uint32_t rows = uint32_t(std::min(info->height, info->screen_height - info->screen_origin_y));
    for (uint32_t r = 0; r < rows; ++r) {
        uint32_t* dst = out + size_t(info->screen_origin_y + int32_t(r)) * stride;
        uint32_t cols = std::min<uint32_t>(stride, uint32_t(info->width));
        for (uint32_t c = 0; c < cols; ++c)
            dst[c] = gpu_display_pixel_argb(info, int32_t(c), info->cut_top + int32_t(r));
        if (right_blank > 0 && right_blank < stride && stride > 7)
            std::fill(dst + (stride - right_blank), dst + stride, 0xFF000000u);
    }
    return rows;
}

void gpu_set_vblank_callback(void (*fn)(void)) { s_vblank_callback = fn; }

void gpu_vblank_tick(void)
{
    if (s_vblank_callback) s_vblank_callback();
}

void gpu_vblank_clear_deferred_present(void) {}

int32_t gr_backend(void) { return 0; }
int32_t gr_scale(void) { return 1; }

int32_t gr_render_display_hires(uint32_t* dst, uint32_t pitch, uint32_t x, uint32_t y, int32_t w,
                                int32_t h)
{
    if (!dst || w < 1 || h < 1) return 0;
    for (int32_t k = 0; k < h; ++k) {
        // pitch counts bytes here, whereas the stride of gpu_depth24_stage_scanout counts pixels.
        uint32_t* row = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(dst) + size_t(k) * pitch);
        for (int32_t i = 0; i < w; ++i) {
            uint16_t p = s_vram[size_t((y + uint32_t(k)) & 511) * 1024 + ((x + uint32_t(i)) & 1023)];
            row[i] = 0xFF000000u | expand5(p & 31) << 16 | expand5((p >> 5) & 31) << 8 |
                     expand5((p >> 10) & 31);
        }
    }
    return w * h;
}

uint32_t mdec_recently_active(uint32_t) { return 0; }


}  // extern "C"
