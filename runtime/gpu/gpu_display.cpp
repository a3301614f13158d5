// Display geometry, displayed-pixel read-out (15-bit through the colour model,
// 24-bit from packed bytes) and the 24-bit movie staging.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "runtime/hw/media_services.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_color_lut.h"
#include "runtime/gpu/gpu_regs.h"
#include "runtime/gpu/gpu_services.h"

namespace {

using gpu::r;

// Turns the display registers in the shared state r into a GpuDisplayInfo and uses it to convert
// VRAM into RGB pixels. Callers get the geometry first, then read single pixels or stage a whole
// 24-bit picture, which goes through gpu_depth24_present_row row by row. While a movie plays, the
// upload and copy hooks mark the VRAM rows that hold its picture, and unmarked rows are shown
// black. The colour table for 15-bit pixels is built when the first such pixel is read.
uint32_t s_screen_kind_cfg = SCREEN_RAW;
ColorLut* s_screen_lut = nullptr;
// Stays set even when no table is needed, so the environment is not read again for each pixel.
uint8_t s_screen_lut_init = 0;
uint32_t s_d24_crop = 0;

constexpr uint32_t kOpaqueBlack = 0xFF000000u;
constexpr int32_t kRowBytes = 2048;

void rebuild_lut() {
    // On the first build the pointer is still null, so color_lut_destroy has to accept null.
    color_lut_destroy(s_screen_lut);
    s_screen_lut = nullptr;
    int32_t kind = int32_t(s_screen_kind_cfg);
    // The variable is read after the configured kind and can replace it.
    if (const char* env = std::getenv("PSX_SCREEN")) screen_kind_from_name(env, &kind);
    if (kind != SCREEN_RAW) {
        const ColorLutParams params = {kind, -1.0, 0};
        s_screen_lut = color_lut_create(&params);
        // A table that changes nothing is dropped, which sends pixels down the plain bit-expansion
        // path. A failed creation ends on that path too.
        if (s_screen_lut && color_lut_is_passthrough(s_screen_lut)) {
            color_lut_destroy(s_screen_lut);
            s_screen_lut = nullptr;
        }
    }
    s_screen_lut_init = 1;
}

uint8_t vram_byte(const uint16_t* vram, int32_t row, int32_t offset) {
    // Even offsets take the low byte and odd ones the high byte: offset 5 is the high byte of
    // halfword 2. The caller keeps the offset inside the row, otherwise it runs into the next one.
    const uint16_t half = vram[row * gpu::kVramW + (offset >> 1)];
    return uint8_t((offset & 1) ? half >> 8 : half);
}

bool movie_streaming_check() {
    const uint32_t active = g_media_services.mdec_recently_active(10);
    // Marks are cleared only when streaming starts, so rows left from an earlier movie do not
    // count as part of this one.
    if (active && !r.d24_streaming) std::memset(r.d24_rows, 0, sizeof r.d24_rows);
    r.d24_streaming = active ? 1 : 0;
    return active != 0;
}

}  // namespace

namespace gpu {

void depth24_note_upload(int32_t x, int32_t y, int32_t w, int32_t h) {
    if (!(r.display_depth & 1)) return;
    const uint32_t active = g_media_services.mdec_recently_active(10);
    if (!active) {
        r.d24_streaming = 0;
    } else {
        if (!r.d24_streaming) std::memset(r.d24_rows, 0, sizeof r.d24_rows);
        r.d24_streaming = 1;
        // Rows wrap at 512: y = 510 with h = 4 marks 510, 511, 0 and 1.
        for (int32_t i = 0; i < h; ++i) r.d24_rows[(y + i) & 0x1FF] = 1;
    }
    // Remembers the rightmost halfword column uploaded, at most 1024. It only grows until
    // gpu_depth24_upload_span_reset clears it, and it is frozen while a present hold is running.
    if (w > 0 && r.d24_present_hold <= 0)
        r.d24_upload_x1 = std::max<uint32_t>(r.d24_upload_x1, uint32_t(std::min(x + w, 1024)));
}

void depth24_note_copy(int32_t sy, int32_t dy, int32_t h) {
    if (!(r.display_depth & 1)) return;
    const uint32_t n = g_media_services.mdec_recently_active(10);
    if (n == 0) {
        r.d24_streaming = 0;
        return;
    }
    if (!r.d24_streaming) std::memset(r.d24_rows, 0, sizeof r.d24_rows);
    r.d24_streaming = int32_t(n);
    // The source marks are copied out before any are set, because the two ranges may overlap.
    // Copying rows 0 to 2 down by one with only row 0 marked must mark row 1 alone, not spread the
    // mark to 2 and 3.
    uint8_t source[512];
    for (int32_t i = 0; i < h; ++i) source[i & 511] = r.d24_rows[(sy + i) & 0x1FF];
    for (int32_t i = 0; i < h; ++i)
        if (source[i & 511]) r.d24_rows[(dy + i) & 0x1FF] = 1;
}

}  // namespace gpu

extern "C" {

void gpu_get_display_info(GpuDisplayInfo* info) {
    if (!info) return;
    GpuDisplayInfo d{};
    d.display_x = r.display_area_x;
    d.display_y = r.display_area_y;
    d.depth24 = r.display_depth & 1;
    d.disabled = r.display_disabled;

    static constexpr int32_t kDivisor[4] = {10, 8, 5, 4};
    static constexpr int32_t kDefault[4] = {256, 320, 512, 640};
    const int32_t divisor = r.hres2 ? 7 : kDivisor[r.hres1 & 3];
    const int32_t fallback = r.hres2 ? 368 : kDefault[r.hres1 & 3];
    if (uint32_t(r.h_display_x2) > uint32_t(r.h_display_x1)) {
        // Converts clock ticks to pixels and rounds to a multiple of four: a span of 2560 with
        // divisor 8 is 320, and (320 + 2) & ~3 stays 320.
        int32_t w = ((r.h_display_x2 - r.h_display_x1) / divisor + 2) & ~3;
        d.width = w == 0 ? 4 : w;
    } else {
        d.width = fallback;
    }
    d.width = std::min(d.width, 640);

    const bool pal = r.video_mode & 1;
    const int32_t first = pal ? 20 : 16, last = pal ? 308 : 256, screen = pal ? 288 : 240;
    const int32_t y1 = r.v_display_y1, y2 = r.v_display_y2;
    if (y2 <= y1) {
        d.height = 240, d.screen_height = 240;
    } else {
        // Clips the vertical range to the visible lines. For NTSC, y1 = 10 and y2 = 250 give top
        // 16, height 234, cut_top 6 and an offset of (16 + 250 - 272) / 2 = -3.
        const int32_t top = std::max(y1, first);
        const int32_t end = std::min(std::max(y2, first), last);
        d.screen_height = screen;
        // If nothing is visible the height stays 0, while screen_height still holds the full
        // screen.
        if (end > top) {
            d.height = end - top;
            d.screen_origin_y = top - first;
            d.cut_top = std::max(first - y1, 0);
            d.screen_offset_y = int16_t(top + end - (pal ? 326 : 272)) / 2;
        }
    }
    if (r.vres & 1) {
        d.cut_top *= 2, d.screen_height *= 2, d.height *= 2, d.screen_origin_y *= 2;
        d.screen_offset_y *= 2;
    }
    // A 15-bit picture is reported without borders, so its screen height equals its own height. A
    // 24-bit one keeps its place on the screen, which the staging function uses to leave black
    // bars.
    if (!d.depth24) {
        d.height = d.screen_height = std::min(d.height, 512);
        d.screen_origin_y = 0;
        d.cut_top = 0;
    } else {
        d.screen_origin_y = std::min(d.screen_origin_y, d.screen_height);
        d.height = d.screen_origin_y >= d.screen_height
                       ? 0
                       : std::min(d.screen_height - d.screen_origin_y, d.height);
        if (s_d24_crop && d.height != 0) {
            d.screen_height = d.height;
            d.screen_origin_y = 0;
        }
    }
    *info = d;
}

void gpu_display_pixel_rgb_in(const uint16_t* vram, const GpuDisplayInfo* info, int32_t x,
                              int32_t y, uint8_t* r8, uint8_t* g8, uint8_t* b8) {
    const int32_t row = (y + info->display_y) & 0x1FF;
    if (info->depth24) {
        // A pixel takes three bytes but display_x counts halfwords: display_x = 4 and x = 10 give
        // byte 38. The last offset with a whole pixel in the row is 2045; beyond it the result is
        // black, without wrapping.
        const int32_t d = 3 * x + 2 * (info->display_x & 0x3FF);
        if (d >= kRowBytes - 2 || d < 0) {
            *r8 = *g8 = *b8 = 0;
            return;
        }
        *r8 = vram_byte(vram, row, d);
        *g8 = vram_byte(vram, row, d + 1);
        *b8 = vram_byte(vram, row, d + 2);
        return;
    }
    const uint16_t p = vram[row * gpu::kVramW + ((x + info->display_x) & 0x3FF)];
    if (!s_screen_lut_init) rebuild_lut();
    if (s_screen_lut) {
        color_lut_map555(s_screen_lut, p, r8, g8, b8);
        return;
    }
    // Repeats the top three bits at the bottom so the full range is reached: 31 becomes 255 and 16
    // becomes 132.
    const uint32_t c[3] = {uint32_t(p & 31), uint32_t((p >> 5) & 31), uint32_t((p >> 10) & 31)};
    *r8 = uint8_t((c[0] << 3) | (c[0] >> 2));
    *g8 = uint8_t((c[1] << 3) | (c[1] >> 2));
    *b8 = uint8_t((c[2] << 3) | (c[2] >> 2));
}

void gpu_display_pixel_rgb(const GpuDisplayInfo* info, int32_t x, int32_t y, uint8_t* r8,
                           uint8_t* g8, uint8_t* b8) {
    gpu_display_pixel_rgb_in(gpu::vram, info, x, y, r8, g8, b8);
}

uint32_t gpu_display_pixel_argb(const GpuDisplayInfo* info, int32_t x, int32_t y) {
    uint8_t r8, g8, b8;
    gpu_display_pixel_rgb(info, x, y, &r8, &g8, &b8);
    return 0xFF000000u | (uint32_t(r8) << 16) | (uint32_t(g8) << 8) | b8;
}

uint32_t gpu_set_screen_kind(uint32_t kind) {
    if (kind > 3) kind = SCREEN_RAW;
    // Only marks the table as stale; the next 15-bit pixel rebuilds it. PSX_SCREEN can still
    // override the kind returned here.
    if (kind != s_screen_kind_cfg) s_screen_lut_init = 0;
    s_screen_kind_cfg = kind;
    return kind;
}

int32_t gpu_display_is_depth24(void) { return r.display_depth & 1; }

void gpu_set_depth24_crop_to_picture(int32_t on) { s_d24_crop = on != 0; }
int32_t gpu_depth24_crop_to_picture(void) { return int32_t(s_d24_crop); }

uint32_t gpu_depth24_rgb_limit(uint32_t x, uint32_t w) {
    if (w == 0 || !(r.display_depth & 1)) return w;
    if (r.d24_upload_x1 == 0) return 0;
    const uint32_t xs = x & 0x3FF;
    if (xs >= r.d24_upload_x1) return 0;
    // Converts the uploaded halfwords right of x into whole pixels: an upload edge at 480 and x =
    // 0 give 960 bytes, or 320 pixels.
    const uint32_t bytes = 2 * (r.d24_upload_x1 - xs);
    return bytes > 3 ? std::min(bytes / 3, w) : 0;
}

void gpu_depth24_upload_span_reset(void) { r.d24_upload_x1 = 0; }

GpuScanoutBand gpu_depth24_scanout_band(void) {
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    // The width is in halfwords, so 320 pixels become 480.
    return {info.display_x & 1023, info.display_y & 511, std::max(8, (3 * info.width + 1) / 2),
            std::max(1, info.height)};
}

int32_t gpu_depth24_is_frame_upload(int32_t x, int32_t y, int32_t w, int32_t h) {
    if (w <= 0 || h <= 0 || (w <= 256 && h <= 256)) return 0;
    const GpuScanoutBand b = gpu_depth24_scanout_band();
    const int32_t tx = x & 1023, ty = y & 511;
    const bool overlaps = tx < b.x + b.w && tx + w > b.x && ty < b.y + b.h && ty + h > b.y;
    // Accepts a near full-height upload at least three quarters as wide as the band, or one
    // covering half its area. For a 480 by 240 band that means 360 wide and 232 to 256 high, or
    // 57600 halfwords.
    return overlaps && ((h >= b.h - 8 && h <= b.h + 16 && w >= 3 * b.w / 4) ||
                        int64_t(w) * h >= int64_t(b.w) * b.h / 2);
}
uint32_t gpu_depth24_present_hold_tick(void) { return uint32_t(r.d24_present_skip); }

void gpu_depth24_on_savestate_loaded(void) {
    // The row marks describe VRAM as it was before the load, so streaming starts again without
    // them.
    r.d24_present_hold = 0;
    r.d24_present_skip = 0;
    std::memset(r.d24_rows, 0, sizeof r.d24_rows);
    r.d24_streaming = 0;
}

void gpu_depth24_present_row(const GpuDisplayInfo* info, uint32_t row, uint32_t* out,
                             uint32_t count) {
    const int32_t vr = int32_t((uint32_t(info->display_y) + row) & 0x1FF);
    const bool streaming = movie_streaming_check();
    if (streaming && !r.d24_rows[vr]) {
        std::fill(out, out + count, kOpaqueBlack);
        return;
    }
    const int32_t d = (2 * info->display_x) & 0x7FE;
    // Counts the whole pixels left in the row: 682 from byte 0. At byte 2046 the division would
    // truncate -1 / 3 to 0 and report one pixel, hence the separate case.
    const uint32_t fit = d == kRowBytes - 2 ? 0 : uint32_t((kRowBytes - 3 - d) / 3 + 1);
    const uint32_t n = std::min(fit, count);
    for (uint32_t i = 0; i < n; ++i) {
        const int32_t o = d + 3 * int32_t(i);
        out[i] = kOpaqueBlack | (uint32_t(vram_byte(gpu::vram, vr, o)) << 16) |
                 (uint32_t(vram_byte(gpu::vram, vr, o + 1)) << 8) | vram_byte(gpu::vram, vr, o + 2);
    }
    std::fill(out + n, out + count, kOpaqueBlack);
}

uint32_t gpu_depth24_stage_scanout(const GpuDisplayInfo* info, uint32_t* out, uint32_t stride,
                                   uint32_t right_blank) {
    if (!info || !out || stride == 0 || info->screen_height <= 0) return 0;
    const uint32_t sh = uint32_t(info->screen_height);
    // Blackens the whole surface first, which leaves the bars above and below the picture. out
    // must hold stride times screen_height pixels.
    std::fill(out, out + size_t(stride) * sh, kOpaqueBlack);
    if (info->screen_origin_y >= info->screen_height) return 0;
    const uint32_t n = uint32_t(std::min(info->height, info->screen_height - info->screen_origin_y));
    for (uint32_t i = 0; i < n; ++i)
        gpu_depth24_present_row(info, uint32_t(info->cut_top) + i,
                                out + size_t(info->screen_origin_y + int32_t(i)) * stride, stride);
    if (!(right_blank >= stride || stride <= 7 || (right_blank == 0 && s_d24_crop == 0))) {
        const uint32_t limit = gpu_depth24_rgb_limit(uint32_t(info->display_x), stride);
        // Blanks from the end of the uploaded data if that comes before the requested margin. With
        // stride 320, right_blank 8 and a limit of 304, columns 304 to 319 go black; a limit of 0
        // falls back to column 312.
        const uint32_t k = (limit != 0 && limit < stride && limit < stride - right_blank)
                               ? limit
                               : stride - right_blank;
        for (uint32_t i = 0; i < n; ++i) {
            uint32_t* row = out + size_t(info->screen_origin_y + int32_t(i)) * stride;
            std::fill(row + k, row + stride, kOpaqueBlack);
        }
    }
    return n;
}

int32_t gpu_raster_skipped_row(void) {
    // Returns the parity of the rows left undrawn in interlaced mode when drawing to the displayed
    // field is off, and -1 when no row is skipped.
    if ((r.vres & 1) && (r.vertical_interlace & 1) && !(r.draw_to_display & 1))
        return int32_t((r.lcf + uint32_t(r.display_area_y)) & 1);
    return -1;
}

void gpu_get_crtc_debug(uint32_t* x1, uint32_t* x2, uint32_t* y1, uint32_t* y2, int32_t* hres1,
                        int32_t* hres2) {
    if (x1) *x1 = uint32_t(r.h_display_x1);
    if (x2) *x2 = uint32_t(r.h_display_x2);
    if (y1) *y1 = uint32_t(r.v_display_y1);
    if (y2) *y2 = uint32_t(r.v_display_y2);
    if (hres1) *hres1 = r.hres1;
    if (hres2) *hres2 = r.hres2;
}

}  // extern "C"
