/*
 * Owns the software path's renderer, texture and staging buffer, and the short blackout at the
 * start of 24-bit movies. ensure_sw_sdl_present creates what is missing and has to succeed before
 * a frame uses them; software_present_with_telemetry then shows the frame, and sw_present_release
 * frees all three. For 24-bit pictures, depth24_cutover_tick arms a count of black pictures that
 * depth24_stage_scanout uses up.
 */
#include "present/software_present.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/platform_video.h"
#include "present/pacing.h"
#include "present/shots.h"
#include "present/video_state.h"
#include "present/video_telemetry.h"
#include "present/window.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/hw/media_services.h"

platform::Renderer* sdl_renderer = nullptr;
platform::Texture* sdl_texture = nullptr;
int32_t sdl_texture_width = 0;
int32_t sdl_texture_height = 0;
uint32_t* sdl_pixel_buf = nullptr;
uint64_t sdl_pixel_buf_capacity = 0;
int32_t g_logical_w = 640;

namespace {

int32_t s_d24_prev_mdec = 0;
int32_t s_d24_cutover_blank = 0;
bool s_d24_saw_gap = false;

// The staging buffer and texture cover the largest picture: 640 x 576 per scale step.
constexpr uint64_t kMaxPicturePixels = 640ull * 576ull;
constexpr int kMaxStagingScale = 4;
constexpr uint32_t kOpaqueBlack = 0xFF000000u;

bool serve_present_shot(platform::Renderer* renderer)
{
    char path[512];
    // This empties the mailbox, so present_shot_done has to follow on failure too, or the
    // requester would wait for a number that does not change.
    if (!present_shot_take(path, sizeof path)) return false;
    std::vector<uint8_t> rgb;
    int w = 0, h = 0;
    bool ok = platform::renderer_read_rgb(renderer, &rgb, &w, &h) && w > 0 && h > 0;
    if (ok) ok = png_save_rgb(path, rgb.data(), w, h);
    present_shot_done(ok ? 1 : 0);
    return true;
}

}  // namespace

platform::Renderer* psx_sdl_create_renderer(platform::Window* window, int flags, unsigned)
{
    platform::Renderer* r = platform::renderer_create(window);
    if (r && (flags & 2)) platform::renderer_set_vsync(r, true);
    return r;
}

bool ensure_sdl_pixel_buf_capacity(uint64_t pixels)
{
    if (sdl_pixel_buf && sdl_pixel_buf_capacity >= pixels) return true;
    // The result goes into a separate pointer because a failed realloc leaves the old block
    // allocated, and sdl_pixel_buf still has to own it.
    void* grown = std::realloc(sdl_pixel_buf, size_t(pixels) * sizeof(uint32_t));
    if (!grown) {
        std::fprintf(stderr, "lumivane: failed to allocate %zu present pixels\n", size_t(pixels));
        return false;
    }
    sdl_pixel_buf = static_cast<uint32_t*>(grown);
    sdl_pixel_buf_capacity = pixels;
    return true;
}

int ensure_sdl_present_texture(int w, int h)
{
    if (sdl_texture && sdl_texture_width >= w && sdl_texture_height >= h) return 0;
    // Each side grows on its own and does not shrink: a 640x576 texture asked for 800x480 becomes
    // 800x576.
    int nw = std::max(w, sdl_texture_width), nh = std::max(h, sdl_texture_height);
    platform::Texture* t = platform::texture_create_argb(sdl_renderer, nw, nh);
    if (!t) {
        std::fprintf(stderr, "lumivane: SDL_CreateTexture %dx%d failed: %s\n", nw, nh,
                     platform::last_error());
        return -1;
    }
    platform::texture_set_scale_mode(t, present::config().antialiasing);
    // The old texture goes only once the new one exists, so a failed creation leaves the old one
    // and its size in use.
    platform::texture_destroy(sdl_texture);
    sdl_texture = t;
    sdl_texture_width = nw;
    sdl_texture_height = nh;
    return 0;
}

int ensure_sw_sdl_present()
{
    if (!sdl_window) return -1;
    // Netplay's forced software GPU would work at scale 1; this build has no session.
    if (!sdl_renderer) {
        bool vsync = present_effective_swap_interval() != 0;
        sdl_renderer = platform::renderer_create(sdl_window);
        if (!sdl_renderer) sdl_renderer = platform::renderer_create(sdl_window);
        if (!sdl_renderer) {
            std::fprintf(stderr, "lumivane: netplay SW present: SDL_CreateRenderer failed: %s\n",
                         platform::last_error());
            return -1;
        }
        if (vsync) platform::renderer_set_vsync(sdl_renderer, true);
        int H = 480 * present::config().scale;
        // The width follows from the height: 4:3 at scale 2 gives H = 960 and W = 1280. An
        // unusable ratio ends up as 640.
        int W = g_video_aspect_den > 0 ? g_video_aspect_num * H / g_video_aspect_den : 0;
        if (W <= 0) W = 640;
        g_logical_w = W;
        platform::renderer_set_logical_size(sdl_renderer, W, H);
    }
    const int scale = present::config().scale;
    if (!sdl_texture && ensure_sdl_present_texture(640 * scale, 576 * scale) != 0) {
        std::fprintf(stderr, "lumivane: netplay SW present: SDL_CreateTexture failed: %s\n",
                     platform::last_error());
        return -1;
    }
    if (sdl_pixel_buf) return 0;
    // The need grows with the square of the scale: scale 2 takes 4 * 368640 = 1474560 pixels.
    // Above scale 4 the amount stays that of scale 4.
    uint64_t s = uint64_t(std::min(scale, kMaxStagingScale));
    uint64_t needed = s * s * kMaxPicturePixels;
    if (sdl_pixel_buf_capacity >= needed) return 0;
    sdl_pixel_buf_capacity = 0;
    if (!ensure_sdl_pixel_buf_capacity(needed)) {
        std::fprintf(stderr, "lumivane: netplay SW present: staging alloc failed\n");
        return -1;
    }
    return 0;
}

void psx_sdl_render_copy(platform::Renderer* renderer, platform::Texture* texture,
                         const platform::Rect* src, const platform::Rect* dst)
{
    platform::renderer_copy(renderer, texture, src, dst);
}

void software_present_with_telemetry(platform::Renderer* renderer)
{
    // The shot reads the renderer's picture back, so it comes before the present, after which the
    // drawn contents can no longer be relied on.
    serve_present_shot(renderer);
    int ow = 0, oh = 0;
    platform::renderer_output_size(renderer, &ow, &oh);
    psx_video_telemetry_compose(1, uint32_t(gr_scale()), 0, 0, uint32_t(ow), uint32_t(oh), 0, 0);
    psx_video_telemetry_present(platform::renderer_present(renderer) ? 1 : 0);
}

void depth24_cutover_tick(int depth24_now)
{
    // Leaving 24-bit mode counts as a gap and drops black pictures still owed, so the next movie
    // gets its own blackout even if it follows at once.
    if (!depth24_now) {
        s_d24_prev_mdec = 0;
        s_d24_cutover_blank = 0;
        s_d24_saw_gap = true;
        return;
    }
    // The short window detects a start, while only silence over the long one counts as a gap. A
    // brief stall inside a movie therefore does not black it out again.
    int32_t recent = g_media_services.mdec_recently_active(3) ? 1 : 0;
    bool long_window = g_media_services.mdec_recently_active(30) != 0;
    if (!long_window) s_d24_saw_gap = true;
    // Needs a change from idle to active and uses up the gap, so one start arms two black pictures
    // and no more until another gap.
    if (recent && s_d24_saw_gap && !s_d24_prev_mdec) {
        s_d24_cutover_blank = 2;
        s_d24_saw_gap = false;
    }
    s_d24_prev_mdec = recent;
}

void depth24_stage_scanout(const GpuDisplayInfo* info, uint32_t* dst, uint32_t row_pixels)
{
    if (!info || !dst || row_pixels == 0) return;
    const LumivaneV4::SessionConfig& c = present::config();
    const bool cropped = !c.depth24_trailing_margin_set && c.fmv_crop_to_picture;
    // Cropping removes the margin only if none was set explicitly; a set margin wins.
    uint32_t margin = cropped ? 0 : uint32_t(c.depth24_trailing_margin);
    uint32_t rows = gpu_depth24_stage_scanout(info, dst, row_pixels, margin);
    // The count drops only when rows were staged at a width of 8 or more, so an empty picture does
    // not use up a black one. The fill covers the full screen height, not just the staged rows.
    if (s_d24_cutover_blank > 0 && row_pixels >= 8 && rows > 0) {
        --s_d24_cutover_blank;
        std::fill(dst, dst + size_t(row_pixels) * size_t(info->screen_height), kOpaqueBlack);
    }
}

platform::Renderer* sw_present_renderer() { return sdl_renderer; }

void sw_present_release()
{
    // The texture belongs to the renderer, so it is destroyed first.
    platform::texture_destroy(sdl_texture);
    sdl_texture = nullptr;
    sdl_texture_width = sdl_texture_height = 0;
    platform::renderer_destroy(sdl_renderer);
    sdl_renderer = nullptr;
    std::free(sdl_pixel_buf);
    sdl_pixel_buf = nullptr;
    // With pointers and sizes cleared, ensure_sw_sdl_present builds everything anew next time.
    sdl_pixel_buf_capacity = 0;
    g_logical_w = 640;
}

void depth24_cutover_reset()
{
    s_d24_prev_mdec = 0;
    s_d24_cutover_blank = 0;
    s_d24_saw_gap = false;
}

void depth24_cutover_restart(int32_t prev_mdec)
{
    depth24_cutover_reset();
    // A nonzero value marks decoding as already running, so a movie in progress is not taken for a
    // new start.
    s_d24_prev_mdec = prev_mdec;
}

void depth24_cutover_clear_blank() { s_d24_cutover_blank = 0; }
