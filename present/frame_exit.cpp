#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/widescreen.h"
#include "present/frame_exit.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "diagnostics/crash_trace.h"
#include "platform/platform.h"
#include "present/frame_digest.h"
#include "present/quit.h"
#include "present/shots.h"
#include "runtime/cpu/guest_scheduler.h"
#include "runtime/gpu/gpu.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "runtime/render/vulkan/vk_renderer.h"

namespace {

bool s_read = false;
bool s_time_read = false;
int64_t s_exit_after_ms = -1;
uint64_t s_first_ticks = 0;
int64_t s_exit_after_frames = -1;
uint64_t s_first_frame = 0;
uint64_t s_frames_run = 0;
std::string s_shot_path;

// The time limit runs from the first time it is looked at: the first frame's
// reports, or a menu opened before them.
void arm_time_limit()
{
    if (s_time_read) return;
    s_time_read = true;
    const char* ms = std::getenv("PSX_EXIT_AFTER_MS");
    s_exit_after_ms = (ms && *ms) ? std::atoll(ms) : -1;
    if (s_exit_after_ms < 1) s_exit_after_ms = -1;
    s_first_ticks = platform::ticks_ms();
    if (s_exit_after_ms > 0)
        std::printf("lumivane: will exit after %lld ms (PSX_EXIT_AFTER_MS)\n", (long long)s_exit_after_ms);
}

void read_env()
{
    s_read = true;
    arm_time_limit();
    const char* frames = std::getenv("PSX_EXIT_AFTER_FRAMES");
    s_exit_after_frames = (frames && *frames) ? std::atoll(frames) : -1;
    if (s_exit_after_frames < 1) s_exit_after_frames = -1;
}

void end_after_frames(uint64_t frames)
{
    s_frames_run = frames;
    // The escape below leaves by a long jump: nothing of this frame may still own memory then.
    {
        const char* shot = std::getenv("PSX_EXIT_SHOT");
        const std::string path = (shot && *shot) ? shot : "psx_present_shot.png";
        std::error_code ec;
        const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
        if (present::write_display_shot(path)) s_shot_path = ec ? path : absolute.string();
        else std::fprintf(stderr, "lumivane: could not write the last frame to %s\n", path.c_str());
    }
    std::printf("lumivane: PSX_EXIT_AFTER_FRAMES reached after %llu frames, exiting\n", (unsigned long long)frames);
    std::fflush(stdout);
    psx_crash_trace_set_exit_origin("exit_after_frames");
    // Ends the guest run the way the game ending would, so the session closes in order.
    psx_scheduler_escape(SCHED_ESCAPE_END, 0, 0);
}

}  // namespace

extern "C" {

void exit_after_reset(void)
{
    present::frame_digest_reset();
    s_read = false;
    s_time_read = false;
    s_frames_run = 0;
    s_shot_path.clear();
}

void exit_after_time_check(void)
{
    arm_time_limit();
    if (s_exit_after_ms > 0 && platform::ticks_ms() - s_first_ticks >= uint64_t(s_exit_after_ms)) {
        std::fputs("lumivane: PSX_EXIT_AFTER_MS reached, exiting\n", stdout);
        std::fflush(stdout);
        host_end_run("exit_after_ms");
        // Outside the guest run there is no session to close.
        std::exit(0);
    }
}

void exit_after_tick(uint64_t frame)
{
    if (!s_read) {
        read_env();
        s_first_frame = frame;
    }
    exit_after_time_check();
    present::frame_digest_tick(frame);
    const uint64_t run = frame - s_first_frame + 1;
    if (s_exit_after_frames > 0 && psx_scheduler_in_run() && run >= uint64_t(s_exit_after_frames))
        end_after_frames(run);
}

}  // extern "C"

namespace present {

uint64_t frame_exit_frames_run() { return s_frames_run; }
const std::string& frame_exit_shot_path() { return s_shot_path; }

bool write_display_shot(const std::string& path)
{
    gl_renderer_sync_cpu();  // what the OpenGL renderer drew, when it draws
    vk_renderer_sync_cpu();  // likewise the Vulkan renderer
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    if (info.width <= 0 || info.height <= 0) return false;
    // A native-wide frame is written whole: the 4:3 frame with its extra columns.
    if (ws_nw_extra() > 0) {
        // The OpenGL read-back answers the width and writes native rows; the
        // Vulkan one answers the pixels it wrote, rows at the internal scale:
        // room for the larger, and every scale-th pixel of the latter.
        const int32_t W = info.width + ws_nw_extra(), s = std::max(1, gr_scale());
        std::vector<uint32_t> argb(size_t(W) * size_t(s) * size_t(info.height) * size_t(s));
        const int32_t n =
            gr_render_wide_display(argb.data(), W * s * 4, info.display_x, info.display_y, info.height);
        if (n > 0) {
            const int32_t step = n == W ? 1 : s;
            std::vector<uint8_t> rgb(size_t(W) * size_t(info.height) * 3);
            for (int32_t y = 0; y < info.height; ++y)
                for (int32_t x = 0; x < W; ++x) {
                    const uint32_t p = argb[size_t(y) * step * size_t(W) * s + size_t(x) * step];
                    uint8_t* out = &rgb[(size_t(y) * W + size_t(x)) * 3];
                    out[0] = uint8_t(p >> 16), out[1] = uint8_t(p >> 8), out[2] = uint8_t(p);
                }
            return png_save_rgb(path.c_str(), rgb.data(), W, info.height);
        }
    }
    std::vector<uint8_t> rgb(size_t(info.width) * size_t(info.height) * 3);
    // A movie frame replaced by its high-resolution image is shot as shown, at the display's size.
    const uint8_t* hd = nullptr;
    int32_t hd_w = 0, hd_h = 0;
    if (info.depth24 && gl_renderer_fmv_hd_shown(&hd, &hd_w, &hd_h)) {
        size_t o = 0;
        for (int y = 0; y < info.height; ++y)
            for (int x = 0; x < info.width; ++x) {
                const uint8_t* p = hd + (size_t(y) * size_t(hd_h) / size_t(info.height) * size_t(hd_w) +
                                         size_t(x) * size_t(hd_w) / size_t(info.width)) * 4;
                rgb[o++] = p[0];
                rgb[o++] = p[1];
                rgb[o++] = p[2];
            }
        return png_save_rgb(path.c_str(), rgb.data(), info.width, info.height);
    }
    // Replacement textures exist only in the OpenGL surface: while they are in
    // use the shot is taken from there, as the player sees it.
    if (gl_renderer_hd_texture_mode() && !info.depth24 &&
        gl_renderer_read_display_rgb(info.display_x, info.display_y, info.width, info.height, rgb.data()))
        return png_save_rgb(path.c_str(), rgb.data(), info.width, info.height);
    size_t o = 0;
    for (int y = 0; y < info.height; ++y)
        for (int x = 0; x < info.width; ++x) {
            const uint32_t argb = gpu_display_pixel_argb(&info, x, y);
            rgb[o++] = uint8_t(argb >> 16);
            rgb[o++] = uint8_t(argb >> 8);
            rgb[o++] = uint8_t(argb);
        }
    return png_save_rgb(path.c_str(), rgb.data(), info.width, info.height);
}

}  // namespace present
