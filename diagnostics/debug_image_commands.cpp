// Picture commands: the display at native or internal scale, a raw VRAM band,
// frames kept by the display ring, and the capture mark that freezes the
// picture and GPU rings at a moment worth studying.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "diagnostics/debug_commands.h"
#include "diagnostics/debug_reply.h"
#include "diagnostics/debug_server.h"
#include "diagnostics/frame_history.h"
#include "diagnostics/gpu_timeline.h"
#include "platform/png_write.h"
#include "diagnostics/present_image_ring.h"
#include "platform/atomic_write.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/render/opengl/gl_renderer.h"

namespace debug_cmd {

// Pictures are taken from the live display, the wide compositor, raw VRAM or the display ring,
// converted to packed RGB and saved as PNG files; the ring can also be written out as raw words.
// Renderer work is brought up to date or waited for before shared pixels are read, except that a
// 24-bit display is read directly. A capture mark notes the frame, saves a wide picture and then
// freezes the rings, and they stay frozen until a release request.
constexpr int kMaxShotWidth = 640;
constexpr int kMaxShotHeight = 512;
constexpr size_t kPathMax = 512;

// These four describe the latest mark. A release does not clear them, so the status reply can
// still name its frame and picture afterwards.
uint64_t s_capture_mark_frame = 0;
uint64_t s_capture_mark_count = 0;
char s_capture_wide_path[kPathMax];
bool s_capture_wide_ok = false;

// A display that is on but has no area counts as not shown, so the picture code gets positive
// sizes.
bool display_shown(const GpuDisplayInfo& d) { return !d.disabled && d.width > 0 && d.height > 0; }

// Reads w x h display pixels through the given reader into packed RGB.
template <typename Pixel>
bool display_rgb(std::vector<uint8_t>& rgb, int w, int h, Pixel pixel)
{
    // A failed allocation is turned into false, so the handler can answer with an error instead of
    // letting the exception leave the command.
    try {
        rgb.assign(size_t(w) * size_t(h) * 3, 0);
    } catch (...) {
        return false;
    }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Rows are packed without padding, three bytes to a pixel. In a picture 320 wide,
            // pixel (2, 1) starts at byte (320 + 2) * 3 = 966.
            uint8_t* p = &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3];
            pixel(x, y, p, p + 1, p + 2);
        }
    return true;
}

bool argb_to_rgb(std::vector<uint8_t>& rgb, const uint32_t* argb, size_t n)
{
    try {
        rgb.resize(n * 3);
    } catch (...) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        // Red is taken from bits 16 to 23, green from 8 to 15 and blue from 0 to 7, and the top
        // byte is dropped: 0x00FF8040 becomes FF, 80, 40.
        rgb[i * 3] = uint8_t(argb[i] >> 16);
        rgb[i * 3 + 1] = uint8_t(argb[i] >> 8);
        rgb[i * 3 + 2] = uint8_t(argb[i]);
    }
    return true;
}

void reply_picture(int id, const char* path, int w, int h)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":%s,\"width\":%d,\"height\":%d}", id,
                          json_quoted(path).c_str(), w, h);
}

void handle_screenshot_file(int id, const char* request)
{
    char path[kPathMax];
    // debug_output_path has already answered when it fails, so a second reply must not be sent
    // here.
    if (!debug_output_path(id, request, "psx_screenshot.png", path, sizeof path)) return;
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    if (!display_shown(d)) return debug_reply_error(id, "display disabled");
    // The display settings are read and tested again after the sync, since the picture must be
    // taken with the settings that hold once it is done.
    if (!d.depth24) {
        gl_renderer_sync_cpu();
        gpu_get_display_info(&d);
        if (!display_shown(d)) return debug_reply_error(id, "display disabled");
    }
    // A larger display is cropped to its top left part, not scaled down.
    const int w = d.width < kMaxShotWidth ? d.width : kMaxShotWidth;
    const int h = d.height < kMaxShotHeight ? d.height : kMaxShotHeight;
    std::vector<uint8_t> rgb;
    if (!display_rgb(rgb, w, h, [&](int x, int y, uint8_t* r, uint8_t* g, uint8_t* b) {
            gpu_display_pixel_rgb(&d, x, y, r, g, b);
        }))
        return debug_reply_error(id, "alloc failed");
    if (!png_save_rgb(path, rgb.data(), w, h)) return debug_reply_error(id, "cannot open file");
    reply_picture(id, path, w, h);
}

// Renders the native-wide display at the renderer's scale into a PNG; null on
// success, else the reason.
const char* write_wide_png(const char* path, uint32_t* out_width, uint32_t* out_height)
{
    // The sync precedes the display query below, so the settings and the surface are read after
    // pending work is done.
    gl_renderer_sync_cpu();
    if (!gr_wide_supported()) return "active backend has no wide compositor";
    const int32_t extra = ws_nw_extra();
    if (extra < 1) return "native-wide not engaged (extra=0; need a wide game frame)";
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    if (!display_shown(d)) return "display disabled";
    const int s = gr_scale() > 1 ? gr_scale() : 1;
    // When a local netplay viewport is set, the picture covers just that width from its own left
    // edge. Otherwise it covers the display plus the extra columns: a width of 320 with extra 106
    // at scale 2 gives 852 pixels.
    const int32_t local = gpu_ws_netplay_local_viewport_width();
    const int32_t source_x = local >= 1 ? gpu_ws_netplay_local_viewport_base_x() : d.display_x;
    const int w = s * (local >= 1 ? local : d.width + extra);
    const int h = s * d.height;
    // The trailing parentheses zero the buffer, so pixels the renderer does not write come out
    // black. The nothrow form returns null on failure, which is what the next line tests.
    std::unique_ptr<uint32_t[]> px(new (std::nothrow) uint32_t[size_t(w) * size_t(h)]());
    if (!px) return "alloc failed";
    // The second argument is the row length in bytes, four to a pixel. The position and height are
    // given in unscaled display units, while w already includes the scale.
    if (gr_render_wide_display(px.get(), w * 4, source_x, d.display_y, d.height) < 1)
        return "no wide surface for displayed buffer";
    std::vector<uint8_t> rgb;
    if (!argb_to_rgb(rgb, px.get(), size_t(w) * size_t(h))) return "alloc failed";
    if (!png_save_rgb(path, rgb.data(), w, h)) return "cannot open file";
    // The size is stored only after the file has been written, and either pointer may be null.
    if (out_width) *out_width = uint32_t(w);
    if (out_height) *out_height = uint32_t(h);
    return nullptr;
}

void handle_wide_shot(int id, const char* request)
{
    char path[kPathMax];
    if (!debug_output_path(id, request, "psx_wide.png", path, sizeof path)) return;
    uint32_t w = 0, h = 0;
    // The error is a string literal, so it can go straight into the reply and nothing has to be
    // freed.
    if (const char* error = write_wide_png(path, &w, &h)) return debug_reply_error(id, error);
    reply_picture(id, path, int(w), int(h));
}

void handle_present_screenshot(int id, const char* request)
{
    // With native-wide columns in use the wide picture is the one shown.
    if (gr_wide_supported() && ws_nw_extra() > 0) return handle_wide_shot(id, request);
    handle_screenshot_file(id, request);
}

void handle_screenshot_hires(int id, const char* request)
{
    char path[kPathMax];
    if (!debug_output_path(id, request, "psx_screenshot_hires.png", path, sizeof path)) return;
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    if (!display_shown(d)) return debug_reply_error(id, "display disabled");
    if (d.depth24) return debug_reply_error(id, "24bpp scanout (unsupported)");
    gl_renderer_sync_cpu();
    const int s = gr_scale() > 1 ? gr_scale() : 1;
    // The limits apply before scaling, so the file can be larger: 640 by 480 at scale 4 becomes
    // 2560 by 1920.
    const int w = d.width < kMaxShotWidth ? d.width : kMaxShotWidth;
    const int h = d.height < kMaxShotHeight ? d.height : kMaxShotHeight;
    // Sized for the scaled picture, which leaves room enough for the unscaled one that may replace
    // it below.
    std::unique_ptr<uint32_t[]> px(new (std::nothrow) uint32_t[size_t(w) * s * size_t(h) * s]());
    if (!px) return debug_reply_error(id, "alloc failed");
    int scale = s;
    const int32_t got = gr_render_display_hires(px.get(), w * s * 4, d.display_x, d.display_y, w, h);
    // Fewer pixels than the full scaled picture means it is incomplete, so the display is drawn
    // again at native size over the same buffer. The row length drops to w * 4 with it, and scale
    // becomes 1 so that the conversion, the file and the reply use the smaller size.
    if (got < w * s * h * s) {
        scale = 1;
        if (gr_render_display(px.get(), w * 4, d.display_x, d.display_y, w, h) < w * h)
            return debug_reply_error(id, "no display surface");
    }
    std::vector<uint8_t> rgb;
    const int ow = w * scale, oh = h * scale;
    if (!argb_to_rgb(rgb, px.get(), size_t(ow) * size_t(oh))) return debug_reply_error(id, "alloc failed");
    if (!png_save_rgb(path, rgb.data(), ow, oh)) return debug_reply_error(id, "cannot open file");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":%s,\"width\":%d,\"height\":%d,\"scale\":%d}", id,
                          json_quoted(path).c_str(), ow, oh, scale);
}

void handle_dump_buffer(int id, const char* request)
{
    char path[kPathMax];
    if (!debug_output_path(id, request, "psx_buffer.png", path, sizeof path)) return;
    gl_renderer_sync_cpu();
    const int y0 = json_get_int(request, "y", 0);
    // A made-up display description aims the normal pixel reader at a fixed band of 512 by 240
    // from the left edge of VRAM. The other fields stay zero, so the band is read as 15-bit colour
    // whatever the real display uses.
    GpuDisplayInfo d{};
    d.display_x = 0;
    d.display_y = y0;
    d.width = 512;
    d.height = 240;
    std::vector<uint8_t> rgb;
    if (!display_rgb(rgb, 512, 240, [&](int x, int y, uint8_t* r, uint8_t* g, uint8_t* b) {
            gpu_display_pixel_rgb(&d, x, y, r, g, b);
        }))
        return debug_reply_error(id, "alloc failed");
    if (!png_save_rgb(path, rgb.data(), 512, 240)) return debug_reply_error(id, "cannot open file");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":%s,\"y\":%d}", id, json_quoted(path).c_str(), y0);
}

// The frame and path of a display-ring request, and its entry; null after answering the error.
const DisplayRingEntry* ring_entry(int id, const char* request, int* frame, char* path)
{
    // Waits for the render thread before the ring is looked at, since both callers go on to read
    // the entry's pixels.
    gl_renderer_render_thread_sync("display_ring");
    *frame = json_get_int(request, "frame", -1);
    if (*frame < 0) {
        debug_reply_error(id, "missing frame");
        return nullptr;
    }
    // No default file name is offered here. path arrives as a bare pointer, so the caller's array
    // must hold at least kPathMax characters.
    if (!debug_output_path(id, request, nullptr, path, kPathMax)) return nullptr;
    const DisplayRingEntry* e = debug_server_display_ring_entry(uint64_t(*frame));
    if (!e) {
        debug_reply_error(id, "display ring not started");
        return nullptr;
    }
    // A slot can be empty or hold another frame, so the entry counts only if it is valid and
    // carries the number asked for.
    if (!e->valid || e->frame != uint32_t(*frame)) {
        debug_reply_error(id, "frame not in display ring");
        return nullptr;
    }
    return e;
}

void handle_display_ring_get(int id, const char* request)
{
    int frame = 0;
    char path[kPathMax];
    const DisplayRingEntry* e = ring_entry(id, request, &frame, path);
    if (!e) return;
    const int w = e->info.width < kMaxShotWidth ? e->info.width : kMaxShotWidth;
    const int h = e->info.height < kMaxShotHeight ? e->info.height : kMaxShotHeight;
    std::vector<uint8_t> rgb;
    // Pixels and display settings both come from the entry, so the picture shows the frame as it
    // was kept, whatever is on screen now.
    if (!display_rgb(rgb, w, h, [&](int x, int y, uint8_t* r, uint8_t* g, uint8_t* b) {
            gpu_display_pixel_rgb_in(e->pixels, &e->info, x, y, r, g, b);
        }))
        return debug_reply_error(id, "alloc failed");
    if (!png_save_rgb(path, rgb.data(), w, h)) return debug_reply_error(id, "cannot open file");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%d,\"path\":%s,\"width\":%d,\"height\":%d,\"depth24\":%d}",
                          id, frame, json_quoted(path).c_str(), w, h, e->info.depth24 ? 1 : 0);
}

void handle_display_ring_aux(int id, const char* request)
{
    int frame = 0;
    char path[kPathMax];
    const DisplayRingEntry* e = ring_entry(id, request, &frame, path);
    if (!e) return;
    // A view over the entry's own words, two bytes each in the host's byte order, without a copy.
    // The whole of VRAM is written, not just the displayed part.
    const std::string_view bytes(reinterpret_cast<const char*>(e->pixels), size_t(kVramWords) * 2);
    if (!psx::atomic_write_file(path, bytes, nullptr)) return debug_reply_error(id, "cannot open file");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%d,\"path\":%s,\"vram_words\":%u}", id, frame,
                          json_quoted(path).c_str(), kVramWords);
}

namespace {

// The valid entries of the display ring and their lowest and highest frames.
int display_ring_span(uint32_t* oldest, uint32_t* newest)
{
    gl_renderer_render_thread_sync("display_ring");
    int valid = 0;
    *oldest = *newest = 0;
    // Entries are used without a null test in the loop, so the ring must be known to have started
    // first.
    if (debug_server_display_ring_started())
        for (int i = 0; i < kDisplayRingSize; ++i) {
            const DisplayRingEntry* e = debug_server_display_ring_entry(uint64_t(i));
            if (!e->valid) continue;
            // The first valid entry sets both ends, because the initial zeros would otherwise
            // always win as the oldest.
            if (valid == 0 || e->frame < *oldest) *oldest = e->frame;
            if (valid == 0 || e->frame > *newest) *newest = e->frame;
            ++valid;
        }
    return valid;
}

}  // namespace

void handle_display_ring_stats(int id, const char*)
{
    uint32_t oldest = 0, newest = 0;
    const int valid = display_ring_span(&oldest, &newest);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"capacity\":%d,\"valid\":%d,\"oldest_frame\":%u,\"newest_frame\":%u}",
                          id, kDisplayRingSize, valid, oldest, newest);
}

// Used for both freezing and releasing. The wait for the render thread sits between the capture
// flag and the two other rings, so keep this order when adding a ring.
void set_rings_frozen(int frozen)
{
    debug_server_set_capture_frozen(frozen);
    gl_renderer_render_thread_sync("capture_mark");
    present_image_ring_set_frozen(frozen);
    gpu_timeline_set_frozen(frozen);
}

void handle_capture_mark(int id, const char* request)
{
    // Starts as status, the operation that changes nothing.
    char op[16] = "status";
    json_get_str(request, "op", op, sizeof op);
    // An unknown op is refused before anything is changed. The reply is built after the operation,
    // so a mark or release already shows in its members.
    if (std::strcmp(op, "mark") == 0) debug_server_capture_mark();
    else if (std::strcmp(op, "release") == 0) set_rings_frozen(0);
    else if (std::strcmp(op, "status") != 0) return debug_reply_error(id, "op must be status|mark|release");
    uint32_t oldest = 0, newest = 0;
    display_ring_span(&oldest, &newest);
    // The GP0 ring records nothing in this build, so its span is always empty.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frozen\":%d,\"mark_frame\":%llu,\"count\":%llu,"
                          "\"wide_path\":%s,\"wide_ok\":%d,\"display_ring\":[%u,%u],\"gp0_ring\":[0,0],"
                          "\"frame\":%llu}",
                          id, debug_server_capture_frozen() ? 1 : 0, (unsigned long long)s_capture_mark_frame,
                          (unsigned long long)s_capture_mark_count, json_quoted(s_capture_wide_path).c_str(),
                          s_capture_wide_ok ? 1 : 0, oldest, newest, (unsigned long long)s_frame_count);
}

}  // namespace debug_cmd

extern "C" void debug_server_capture_mark(void)
{
    using namespace debug_cmd;
    // A second mark while the rings are frozen is ignored, so the frame, count and picture of the
    // first one stand until a release.
    if (debug_server_capture_frozen()) return;
    s_capture_mark_frame = s_frame_count;
    ++s_capture_mark_count;
    std::snprintf(s_capture_wide_path, sizeof s_capture_wide_path, "capture_mark_%llu_wide.png",
                  (unsigned long long)s_capture_mark_frame);
    // A failed wide picture does not stop the mark; it only shows as wide_ok 0. The picture is
    // made before the rings are frozen, and its size is not needed, hence the null pointers.
    s_capture_wide_ok = write_wide_png(s_capture_wide_path, nullptr, nullptr) == nullptr;
    set_rings_frozen(1);
}
