#include "runtime/gpu/widescreen.h"
#include "present/present_dispatch.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "diagnostics/latency_ring.h"
#include "diagnostics/rings.h"
#include "platform/platform.h"
#include "platform/platform_video.h"
#include "present/dynres.h"
#include "present/host_interface.h"
#include "present/netplay_gates.h"
#include "present/osd.h"
#include "present/pacing.h"
#include "present/shots.h"
#include "present/smooth_60.h"
#include "present/software_present.h"
#include "present/vblank.h"
#include "present/video_state.h"
#include "present/video_telemetry.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/devices/mdec/mdec.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_sw.h"
#include "runtime/hw/clock.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "runtime/render/vulkan/vk_renderer.h"
#include "netplay/netplay.h"
#include "present/window.h"
#include "runtime/savestate/netplay_rollback.h"
#include "runtime/savestate/rollback_selfcheck.h"

uint32_t g_present_slow_count = 0;

namespace {

bool s_disabled_frame_presented = false;
bool s_force_present_after_load = false;
platform::Rect s_sw_hold_src{}, s_sw_hold_dst{};
bool s_sw_hold_valid = false;
int32_t s_sw_scale_nearest = -1;
int32_t s_blend_cfg = -1;
std::vector<uint32_t> s_prev_buf;
uint64_t s_prev_px = 0;
std::vector<uint32_t> s_black_pad;
uint32_t s_netplay_present_sim_watermark = 0;

constexpr uint32_t kOpaqueBlack = 0xFF000000u;
constexpr uint64_t kBlendMaxPixels = 327680;
constexpr uint64_t kSlowPresentMs = 250;
constexpr uint32_t kSlowPresentsBeforeVsyncOff = 3;
constexpr int kMaxScale = 4;

bool frame_blend_enabled()
{
    if (s_blend_cfg < 0) {
        const char* v = std::getenv("PSX_FRAME_BLEND");
        s_blend_cfg = (v && v[0] == '1') ? 1 : 0;
    }
    return s_blend_cfg == 1;
}

// Averages with the previous picture; a size change restarts without blending.
void frame_blend(uint32_t* px, uint64_t n)
{
    if (n > kBlendMaxPixels) return;
    if (n != s_prev_px) {
        s_prev_buf.assign(px, px + n);
        s_prev_px = n;
        return;
    }
    for (uint64_t i = 0; i < n; ++i) {
        uint32_t cur = px[i];
        px[i] = 0xFF000000u | (((cur >> 1) & 0x7F7F7Fu) + ((s_prev_buf[i] >> 1) & 0x7F7F7Fu));
        s_prev_buf[i] = cur;
    }
}

void present_black()
{
    if (g_gl_active) {
        gl_renderer_present_blank();
        return;
    }
    if (g_vk_active) {
        vk_renderer_present_blank();
        return;
    }
    if (!sdl_renderer && ensure_sw_sdl_present() != 0) return;
    platform::renderer_clear(sdl_renderer, kOpaqueBlack);
    host_osd_draw_sdl(sdl_renderer);
    software_present_with_telemetry(sdl_renderer);
}

void slow_present_guard(uint64_t start_ticks)
{
    uint64_t freq = platform::performance_frequency();
    uint64_t ms = (platform::performance_counter() - start_ticks) * 1000u / freq;
    if (ms <= kSlowPresentMs || g_present_vsync_disabled) return;
    if (++g_present_slow_count >= kSlowPresentsBeforeVsyncOff &&
        platform::renderer_set_vsync(sdl_renderer, false))
        g_present_vsync_disabled = 1;
}

void software_picture(const GpuDisplayInfo& info, int tw, int th, int hp, bool narrow_present)
{
    if (!sdl_renderer && ensure_sw_sdl_present() != 0) return;
    if (ensure_sdl_present_texture(std::max(tw, 1), std::max(th, 1)) != 0) return;
    platform::Rect up{0, 0, tw, th};
    platform::texture_update(sdl_texture, &up, sdl_pixel_buf, tw * 4);
    int v = present::config().scale;
    if (th < v * 576) {
        // A black row under the picture keeps linear filtering from reading stale texels.
        if (s_black_pad.size() < size_t(tw)) s_black_pad.assign(size_t(tw), kOpaqueBlack);
        platform::Rect pad{0, th, tw, 1};
        platform::texture_update(sdl_texture, &pad, s_black_pad.data(), tw * 4);
    }
    int lw = narrow_present ? v * 640 : g_logical_w;
    platform::Rect dst{(g_logical_w - lw) / 2, 0, lw, v * 480};
    if (narrow_present && hp >= 1 && hp <= 239) {
        dst.h = std::max(1, hp * v * 480 / 240);
        dst.y = (v * 480 - dst.h) / 2;
    }
    int32_t nearest = (present::config().antialiasing && !info.depth24) ? 0 : 1;
    if (nearest != s_sw_scale_nearest) {
        platform::texture_set_scale_mode(sdl_texture, nearest ? 0 : 1);
        s_sw_scale_nearest = nearest;
    }
    platform::renderer_clear(sdl_renderer, kOpaqueBlack);
    platform::Rect src{0, 0, tw, th};
    psx_sdl_render_copy(sdl_renderer, sdl_texture, &src, &dst);
    host_osd_draw_sdl(sdl_renderer);
    s_sw_hold_src = src;
    s_sw_hold_dst = dst;
    s_sw_hold_valid = true;
    g_diag_services.gpu_timeline_note(timeline_kind::PRESENT, 3, uint32_t(th) * 65536u + uint32_t(tw));
    uint64_t start = platform::performance_counter();
    latency_ring_mark(latency_point::SWAP_BEGIN);
    software_present_with_telemetry(sdl_renderer);
    latency_ring_mark(latency_point::SWAP_END);
    slow_present_guard(start);
}

// Stages the software renderer's wide surface of the displayed frame buffer
// of a native-wide frame, when the surface is as wide as the picture it
// widens (a surface of another width would not fit the rows).
bool software_wide_picture(const GpuDisplayInfo& info)
{
    const int32_t w = info.width + ws_nw_extra(), gs = std::max(1, gr_scale());
    if (sw_wide_width() != w) return false;
    if (!ensure_sdl_pixel_buf_capacity(uint64_t(w) * uint64_t(gs) * uint64_t(info.height) * uint64_t(gs)))
        return false;
    return gr_render_wide_display(sdl_pixel_buf, w * gs * 4, info.display_x, info.display_y, info.height) > 0;
}

// Digests and exit pictures read the CPU copy between VBlanks. A render
// thread keeps drawing instead: those readers (and state images, through the
// renderer's VRAM read) take the context when they need the copy.
void sync_cpu_unless_threaded()
{
    if (!gl_renderer_render_thread_active()) gl_renderer_sync_cpu();
}

}  // namespace

extern "C" {

bool present_dispatch(bool fast_forward, bool already_paced, int pad_word)
{
    // A netplay match and a self-check re-simulation set their own pace, and their input is not the player's now.
    if (!psx_netplay_active() && !psx_selfcheck_resim_active()) {
        if (!fast_forward && !already_paced && present_should_wall_pace())
            g_dynres.wait_ticks += frame_pacer_wait(&s_frame_pacer, g_frame_period_ms);
        latency_ring_mark(latency_point::PACED);
        const HostFrameHooks& h = g_host_frame_hooks;
        if (present::config().low_latency_input && !psx_selfcheck_input_locked() && h.resample_input &&
            !h.resample_input(pad_word))
            return false;
    }

    if (gpu_depth24_present_hold_tick()) return false;
    // A resimulated netplay frame already shown, or one of a movie, repeats the last picture instead.
    const uint32_t sim_tick = psx_netplay_sim_tick();
    const bool new_tick = sim_tick != 0 && sim_tick != 0xFFFFFFFFu && sim_tick > s_netplay_present_sim_watermark;
    if (psx_netplay_is_resimulating() &&
        (psx_netplay_rb_fmv_media_active() ||
         (!new_tick && !netplay_replay_catchup_should_live_present(uint32_t(psx_netplay_rb_confirmed_remaining()))))) {
        netplay_hold_last_present_tick();
        return false;
    }
    if (new_tick) s_netplay_present_sim_watermark = sim_tick;

    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    depth24_cutover_tick(info.depth24);

    if (info.disabled || info.width == 0 || info.height == 0) {
        smooth_60_present(nullptr, 0, 0, false);
        present_ring_commit(PRESENT_PATH_BLANK, uint16_t(info.width), uint16_t(info.height), 0);
        if (!s_disabled_frame_presented || s_force_present_after_load) {
            s_disabled_frame_presented = true;
            s_force_present_after_load = false;
            present_black();
        }
        return true;
    }
    s_disabled_frame_presented = false;
    s_force_present_after_load = false;

    const bool depth24 = info.depth24 != 0;
    // Anamorphic frames are stretched to the chosen aspect; the others stay 4:3.
    int32_t xnum = 1, xden = 1;
    gpu_ws_squash(&xnum, &xden);
    const bool narrow = xnum == xden || gpu_ws_present_native_43();
    // Blending two pictures of a 4:3 frame shown in a wide window, or of a movie, only smears it.
    if (g_gl_active)
        gl_renderer_set_interpolation_suspended(depth24 || g_ws_engaged || gpu_ws_present_native_43() ||
                                                mdec_recently_active(2));
    const int aa = present::config().antialiasing ? 1 : 0;
    // A netplay player sees their own view, or their half of a split screen.
    uint32_t lx = 0, ly = 0, lw = 0, lh = 0;
    const bool local_view = netplay_game_local_view(info, &lx, &ly, &lw, &lh);
    const int slot = netplay_local_viewport_slot();
    const bool whole = local_view || slot < 0;
    if (g_gl_active && local_view) {
        present_ring_commit(PRESENT_PATH_NATIVE43, uint16_t(info.width), uint16_t(info.height), uint16_t(lw));
        gl_renderer_present_vram(info.display_x + int(lx), info.display_y + int(ly), int(lw), int(lh), aa, 1);
        netplay_note_present();
        sync_cpu_unless_threaded();
        return true;
    }
    if (g_gl_active && !depth24 && !whole) {
        const int half = info.width / 2;
        present_ring_commit(PRESENT_PATH_CANONICAL, uint16_t(info.width), uint16_t(info.height), uint16_t(half));
        gl_renderer_present_vram(info.display_x + (slot == 1 ? info.width - half : 0), info.display_y, half,
                                 info.height, aa, 0);
        netplay_note_present();
        sync_cpu_unless_threaded();
        return true;
    }
    // A native-wide frame shows its wide surface, which holds the 4:3 frame in its centre.
    if (g_gl_active && !depth24 && !local_view && ws_nw_extra() > 0 &&
        gl_renderer_present_wide_fbo(info.display_x, info.display_y, info.height, aa)) {
        present_ring_commit(PRESENT_PATH_CANONICAL, uint16_t(info.width), uint16_t(info.height),
                            uint16_t(gl_renderer_wide_width()));
        netplay_note_present();
        sync_cpu_unless_threaded();
        return true;
    }
    // The OpenGL picture is shown straight from its hi-res surface; 24-bit
    // pictures and the host's own frame blending still go through a CPU image.
    if (g_gl_active && !depth24 && !frame_blend_enabled()) {
        gl_renderer_note_present_depth24(0);
        present_ring_commit(PRESENT_PATH_NATIVE43, uint16_t(info.width), uint16_t(info.height),
                            uint16_t(info.width));
        gl_renderer_present_vram(info.display_x, info.display_y, info.width, info.height, aa, narrow ? 1 : 0);
        netplay_note_present();
        sync_cpu_unless_threaded();
        return true;
    }
    const int hp = (depth24 && info.screen_height != 0) ? info.screen_height : info.height;
    int aw = info.width;

    int scale = std::min(std::max(gr_scale(), present::config().scale), kMaxScale);
    if (scale < 2) scale = 1;
    uint64_t need = uint64_t(aw) * uint64_t(std::max(hp, info.height)) * uint64_t(scale * scale);
    if (!ensure_sdl_pixel_buf_capacity(need)) return true;
    // A native-wide frame is recorded once, as wide, before its picture is
    // tried: Vulkan shows it straight from its wide surface, the software
    // renderer stages its whole wide surface at its own scale (the 4:3 frame
    // in its centre). One that cannot be shown has its record turned into the
    // plain picture's, marked as the fall-back.
    const bool vk_whole = g_vk_active && whole && !local_view;
    const bool wide = !g_gl_active && !depth24 && whole && !local_view && ws_nw_extra() > 0 && gr_wide_supported();
    bool wide_staged = false;
    if (wide) {
        present_ring_commit(PRESENT_PATH_CANONICAL, uint16_t(info.width), uint16_t(info.height),
                            uint16_t(info.width + ws_nw_extra()));
        if (g_vk_active && vk_renderer_present_wide(info.display_x, info.display_y, info.height, aa)) {
            netplay_note_present();
            return true;
        }
        wide_staged = !g_vk_active && software_wide_picture(info);
        if (wide_staged) aw = info.width + ws_nw_extra();
        else present_ring_amend_canonical(uint16_t(info.width));
    } else {
        present_ring_commit(narrow ? PRESENT_PATH_NATIVE43 : PRESENT_PATH_CANONICAL, uint16_t(info.width),
                            uint16_t(hp), uint16_t(aw));
    }
    // The Vulkan renderer shows its display area straight from its VRAM image;
    // 24-bit pictures are converted on the CPU like the software renderer's.
    if (vk_whole && !depth24) {
        vk_renderer_present_vram(info.display_x, info.display_y, aw, info.height, aa, narrow ? 1 : 0);
        netplay_note_present();
        return true;
    }
    if (g_vk_active) vk_renderer_sync_cpu();
    // CPU picture: the software renderer's display area staged into 32-bit pixels. The
    // OpenGL renderer's picture is read back into VRAM first and staged the same way.
    if (g_gl_active) gl_renderer_sync_cpu();
    int s = (depth24 || present::config().scale < 2 || g_gl_active || g_vk_active) ? 1
                                                                                  : std::min(present::config().scale, kMaxScale);
    if (wide_staged) s = std::max(1, gr_scale());
    uint32_t* staging = sdl_pixel_buf;
    if (!wide_staged && s < 2) {
        if (depth24) {
            depth24_stage_scanout(&info, staging, uint32_t(aw));
        } else {
            for (int y = 0; y < info.height; ++y)
                for (int x = 0; x < aw; ++x)
                    staging[size_t(y) * size_t(aw) + size_t(x)] = gpu_display_pixel_argb(&info, x, y);
        }
    } else if (!wide_staged) {
        gr_render_display_hires(staging, s * aw * 4, info.display_x, info.display_y, aw, info.height);
    }
    // A netplay player's own view, or their half of a split screen, cut out of the staged picture.
    int pw = aw, ph = hp;  // the picture's columns and rows before the staging scale
    bool narrow_present = !wide_staged && (narrow || depth24);
    if (local_view) {
        const size_t row = size_t(aw) * size_t(s), out_row = size_t(lw) * size_t(s);
        for (size_t y = 0; y < size_t(lh) * size_t(s); ++y)
            std::memmove(staging + y * out_row, staging + (size_t(ly) * size_t(s) + y) * row + size_t(lx) * size_t(s),
                         out_row * 4);
        pw = int(lw), ph = int(lh);
        narrow_present = true;
    } else if (int row = aw * s; crop_present_to_netplay_local_viewport(staging, &row, hp * s)) {
        pw = row / s;
        narrow_present = false;
    }
    if (!depth24 && !wide_staged && s == 1 && !present::config().smooth_60fps && frame_blend_enabled())
        frame_blend(staging, uint64_t(pw) * uint64_t(ph));
    smooth_60_present(staging, uint32_t(pw * s), uint32_t(ph * s), !g_gl_active && !g_vk_active);

    if (g_gl_active) {
        // Movie pictures take the player's movie filter; other pictures are smoothed or not.
        gl_renderer_note_present_depth24(depth24 ? 1 : 0);
        gl_renderer_set_fmv_filter(uint32_t(depth24 ? present::config().fmv_filter : (aa ? 1 : 0)));
        // Where the movie stream is, so an HD replacement can follow it.
        GlFmvHdKey key{psx_cycle_count,           s_frame_count,           0, cdrom_get_stream_generation(),
                       cdrom_get_stream_start_lba(), cdrom_get_delivered_lba(), mdec_get_decode_count()};
        gl_renderer_present(staging, pw, ph, depth24 || aa ? 1 : 0, narrow_present ? 1 : 0, 0, &key);
        netplay_note_present();
        return true;
    }
    if (g_vk_active) {
        vk_renderer_present_cpu(staging, pw, ph, 0, 1);
        netplay_note_present();
        return true;
    }
    software_picture(info, pw * s, ph * s, hp, narrow_present);
    netplay_note_present();
    return true;
}

void present_gl_hooks_install(void)
{
    GlHostHooks hooks{};
    hooks.osd_needs_present = host_osd_needs_present;
    hooks.vsync_owns_cadence = psx_present_vsync_owns_cadence;
    hooks.osd_image = host_osd_image;
    hooks.volume_image = host_osd_volume_image;
    hooks.rec_image = host_osd_rec_image;
    hooks.menu_image = host_osd_menu_image;
    hooks.rewind_image = host_osd_rewind_image;
    hooks.osd_present_done = host_osd_present_done;
    hooks.shot_take = present_shot_take;
    hooks.shot_done = present_shot_done;
    hooks.layers_draw = psx_host_layers_draw;
    hooks.latency_mark = [](int point) { latency_ring_mark(point); };
    hooks.telemetry_present = psx_video_telemetry_present;
    gl_renderer_set_host_hooks(&hooks);
}

void present_force_after_load(void)
{
    if (g_gl_active) gl_renderer_invalidate_present();
    s_disabled_frame_presented = false;
    s_force_present_after_load = true;
}

bool present_software_hold_last(void)
{
    if (!sdl_renderer || !sdl_texture || !s_sw_hold_valid) return false;
    platform::renderer_clear(sdl_renderer, kOpaqueBlack);
    psx_sdl_render_copy(sdl_renderer, sdl_texture, &s_sw_hold_src, &s_sw_hold_dst);
    host_osd_draw_sdl(sdl_renderer);
    software_present_with_telemetry(sdl_renderer);
    return true;
}

void present_session_reset(void)
{
    s_disabled_frame_presented = false;
    s_force_present_after_load = false;
    s_sw_hold_valid = false;
    s_frame_pacer = FramePacer{};
    depth24_cutover_reset();
    gpu_vblank_clear_deferred_present();
}

void present_forget_env(void)
{
    s_blend_cfg = -1;
    s_prev_px = 0;
}

}  // extern "C"
