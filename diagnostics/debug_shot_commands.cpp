// Pictures the display ring and the image commands do not cover: the next
// presented window image, the on-screen message, and the native-wide surface
// whole or as the displayed band at the renderer's scale.
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "diagnostics/debug_commands.h"
#include "diagnostics/debug_host_hooks.h"
#include "diagnostics/debug_reply.h"
#include "platform/png_write.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/render/opengl/gl_renderer.h"

namespace debug_cmd {

namespace {

// Answers the debug commands that end in a picture file. The on-screen message and wide-surface
// handlers do the whole job at once: get a path, fetch 32-bit pixels, pack them with words_to_rgb,
// save a PNG and reply, with an error reply when fetching, packing or saving fails. The present
// shot only stages a path with the host, and handle_present_shot_seq then reads the host's counter
// and write flag. When debug_output_path returns false, a handler stops without sending anything
// of its own.
constexpr size_t kPathMax = 512;
// Counted in pixels, not bytes: at four bytes each this is a 16777216-byte buffer.
constexpr size_t kWideFullPixels = 4194304;
constexpr uint64_t kWideBandMinPixels = 67108864;
// Four bytes times this count is 1073741820, which still fits the signed 32-bit byte capacity the
// dump takes.
constexpr uint64_t kWideBandMaxPixels = 268435455;

// Packs rows of 0x00RRGGBB words, or the alpha byte as grey, into RGB bytes.
bool words_to_rgb(std::vector<uint8_t>& rgb, const uint32_t* words, size_t count, bool alpha_as_grey)
{
    // A failed resize becomes a false result, so the handler can still answer the command instead
    // of letting an exception escape.
    try {
        rgb.resize(count * 3);
    } catch (...) {
        return false;
    }
    for (size_t i = 0; i < count; ++i) {
        const uint32_t v = words[i];
        uint8_t* p = &rgb[i * 3];
        if (alpha_as_grey) {
            p[0] = p[1] = p[2] = uint8_t(v >> 24);
        } else {
            // Red comes first in the output: 0x00112233 becomes the bytes 11, 22, 33.
            p[0] = uint8_t(v >> 16);
            p[1] = uint8_t(v >> 8);
            p[2] = uint8_t(v);
        }
    }
    return true;
}

}  // namespace

void handle_present_shot(int id, const char* request)
{
    char path[kPathMax];
    if (!debug_output_path(id, request, "psx_present_shot.png", path, sizeof path)) return;
    const DebugHostHooks& h = g_debug_host_hooks;
    // A missing hook counts as 0 and so ends in the "unavailable" reply below; only a result of 1
    // means the shot was staged.
    const int staged = h.present_shot ? h.present_shot(path) : 0;
    if (staged == -2) return debug_reply_error(id, "path too long");
    if (staged != 1)
        return debug_reply_error(
            id, "present_shot unavailable (headless, or the Vulkan backend which has no present readback)");
    // The seq sent here comes from the same hook that handle_present_shot_seq reads, so a client
    // can compare the two replies.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":%s,\"staged\":true,\"seq\":%u}", id,
                          json_quoted(path).c_str(), h.present_shot_seq ? h.present_shot_seq() : 0u);
}

void handle_present_shot_seq(int id, const char*)
{
    const DebugHostHooks& h = g_debug_host_hooks;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"seq\":%u,\"wrote\":%d}", id,
                          h.present_shot_seq ? h.present_shot_seq() : 0u, h.present_shot_ok ? h.present_shot_ok() : 0);
}

void handle_host_osd_shot(int id, const char* request)
{
    char path[kPathMax];
    if (!debug_output_path(id, request, nullptr, path, sizeof path)) return;
    uint32_t* px = nullptr;
    int w = 0, h = 0;
    // The hook is tested before it is called, and both sizes must be positive before they are cast
    // to size_t, where a negative one would turn huge.
    if (!g_debug_host_hooks.osd_image || !g_debug_host_hooks.osd_image(&px, &w, &h) || !px || w <= 0 || h <= 0)
        return debug_reply_error(id, "no host OSD text image");
    std::vector<uint8_t> rgb;
    if (!words_to_rgb(rgb, px, size_t(w) * size_t(h), false)) return debug_reply_error(id, "alloc failed");
    if (!png_save_rgb(path, rgb.data(), w, h)) return debug_reply_error(id, "png write failed");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"width\":%d,\"height\":%d}", id, w, h);
}

void handle_wide_full(int id, const char* request)
{
    char path[kPathMax];
    if (!debug_output_path(id, request, "psx_wide_full.png", path, sizeof path)) return;
    gl_renderer_sync_cpu();
    std::unique_ptr<uint32_t[]> px(new (std::nothrow) uint32_t[kWideFullPixels]);
    if (!px) return debug_reply_error(id, "alloc failed");
    int32_t w = 0, h = 0;
    const int32_t base = json_get_int(request, "base_x", 0);
    // The area is recomputed in 64 bits and held against the buffer size, because words_to_rgb
    // reads w * h words without any bound of its own.
    if (gr_wide_dump_full(px.get(), int32_t(kWideFullPixels * 4), &w, &h, base) < 1 || w < 1 || h < 1 ||
        uint64_t(w) * uint64_t(h) > kWideFullPixels)
        return debug_reply_error(id, "no wide surface (SW backend? native-wide engaged?)");
    std::vector<uint8_t> rgb;
    if (!words_to_rgb(rgb, px.get(), size_t(w) * size_t(h), json_get_int(request, "alpha", 0) != 0))
        return debug_reply_error(id, "alloc failed");
    if (!png_save_rgb(path, rgb.data(), w, h)) return debug_reply_error(id, "cannot open file");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":%s,\"width\":%d,\"height\":%d}", id,
                          json_quoted(path).c_str(), w, h);
}

void handle_screenshot_wide_hires(int id, const char* request)
{
    char path[kPathMax];
    if (!debug_output_path(id, request, "psx_screenshot_wide_hires.png", path, sizeof path)) return;
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    if (d.disabled || d.height <= 0) return debug_reply_error(id, "display disabled");
    const int s = gr_scale() > 1 ? gr_scale() : 1;
    // Widened before multiplying so the product cannot overflow an int. Scale 16, width 640 and a
    // bottom row of 480 need 78643200 pixels, above the minimum, so exactly that many are
    // allocated; a need outside the two limits gets the minimum.
    const uint64_t need = uint64_t(s) * uint64_t(s) * uint64_t(ws_nw_present_width() > 0 ? ws_nw_present_width() : 0) *
                          uint64_t(d.display_y + d.height);
    const uint64_t capacity = need > kWideBandMinPixels && need <= kWideBandMaxPixels ? need : kWideBandMinPixels;
    std::unique_ptr<uint32_t[]> px(new (std::nothrow) uint32_t[capacity]);
    if (!px) return debug_reply_error(id, "alloc failed");
    int32_t sw = 0, sh = 0;
    const int32_t base = json_get_int(request, "base_x", d.display_x);
    // The backend takes its capacity in bytes as a 32-bit count.
    const int32_t capacity_bytes = capacity * 4 > 0x7FFFFFFFu ? 0x7FFFFFFF : int32_t(capacity * 4);
    if (gr_wide_dump_full(px.get(), capacity_bytes, &sw, &sh, base) < 1 || sw < 1 || sh < 1 ||
        uint64_t(sw) * uint64_t(sh) > capacity)
        return debug_reply_error(id, "no wide surface (native-wide not engaged?)");
    // The surface is in scaled rows: at scale 4, display_y 16 and height 240 give top 64 and band
    // 960.
    const int top = s * d.display_y > 0 ? s * d.display_y : 0;
    int band = s * d.height;
    // With 1000 surface rows, that band is cut to 936. A top at or past the last row leaves less
    // than 1 and is refused.
    if (top + band > sh) band = sh - top;
    if (band < 1) return debug_reply_error(id, "display band outside the surface");
    std::vector<uint8_t> rgb;
    // Skipping top * sw words starts the copy at the band's first row, so only the band is packed.
    if (!words_to_rgb(rgb, px.get() + size_t(top) * size_t(sw), size_t(sw) * size_t(band), false))
        return debug_reply_error(id, "alloc failed");
    if (!png_save_rgb(path, rgb.data(), sw, band)) return debug_reply_error(id, "cannot open file");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":%s,\"width\":%d,\"height\":%d,\"scale\":%d}", id,
                          json_quoted(path).c_str(), sw, band, s);
}

}  // namespace debug_cmd
