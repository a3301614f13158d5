#include "present/vblank.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "diagnostics/crash_trace.h"
#include "diagnostics/frame_history.h"
#include "diagnostics/host_profiler.h"
#include "diagnostics/latency_ring.h"
#include "diagnostics/rings.h"
#include "present/dynres.h"
#include "present/host_interface.h"
#include "present/netplay_gates.h"
#include "present/osd.h"
#include "present/pacing.h"
#include "present/post_load_probe.h"
#include "present/runtime_perf.h"
#include "present/present_config.h"
#include "present/present_dispatch.h"
#include "present/video_state.h"
#include "runtime/cpu/exec_state.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/gpu/gpu.h"
#include "runtime/hw/host_frame.h"
#include "runtime/hw/video_timing.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "runtime/savestate/rewind.h"
#include "runtime/savestate/rollback_selfcheck.h"

HostFrameHooks g_host_frame_hooks{};
bool s_presentation_fast_forward = false;

namespace {

bool s_render_thread_tried = false;
uint32_t s_last_timing_generation = 0;

constexpr double kPalFramePeriodMs = 20.0;
constexpr int kDiscUnavailableMs = 5000;

// Ends the process from inside the frame; the crash trace records the origin.
[[noreturn]] void exit_from_frame(const char* origin, int status)
{
    psx_crash_trace_set_exit_origin(origin);
    std::fflush(stdout);
    std::exit(status);
}

void render_thread_boundary()
{
    const LumivaneV4::SessionConfig& c = present::config();
    if (!c.render_thread) return;
    if (!s_render_thread_tried) {
        s_render_thread_tried = true;
        if (g_gl_active) gl_renderer_set_present_thread(c.present_thread ? 1 : 0, c.present_thread_slots);
        if (g_gl_active && gl_renderer_render_thread_start(c.render_thread_frames)) {
            std::printf("lumivane: render thread on (%d frames in flight)\n",
                        std::clamp(c.render_thread_frames, 1, 8));
            if (c.frame_generation) {
                gl_renderer_set_frame_generation_method(c.frame_generation_method);
                gl_renderer_set_frame_generation(1);
                std::printf("lumivane: Smooth motion (frame generation) on (render thread, from surplus only)\n");
            }
        } else {
            std::printf("lumivane: render thread requested but not started (needs the OpenGL backend "
                        "without netplay, frame interpolation or a 24-bit display)\n");
            if (c.frame_generation)
                std::printf("lumivane: Smooth motion (frame generation) needs the render thread; off\n");
        }
        std::fflush(stdout);
    }
    if (gl_renderer_frame_generation())
        gl_renderer_frame_gen_configure(g_host_refresh_hz, g_guest_frame_period_ms > 0 ? 1000.0 / g_guest_frame_period_ms : 0);
    gl_renderer_render_thread_frame_boundary();
}

}  // namespace

extern "C" {

int present_should_wall_pace(void)
{
    // An OpenGL renderer that blends frames waits between its own presents.
    if (g_gl_active && gl_renderer_interpolation_owns_cadence()) return 0;
    return g_frame_period_ms > 0.0 ? 1 : 0;
}

void sync_guest_cadence_to_video_standard(void)
{
    uint32_t gen = psx_video_timing_generation();
    if (gen == s_last_timing_generation) return;
    s_last_timing_generation = gen;
    if (g_mod_native_vblank_rate) return;
    bool pal = psx_video_timing_is_pal() != 0;
    double period = pal ? kPalFramePeriodMs : kNtscFramePeriodMs;
    if (period == g_guest_frame_period_ms) return;
    g_guest_frame_period_ms = period;
    g_frame_period_ms = period;
    if (g_gl_active) present_gl_interpolation_apply();
    std::printf("lumivane: guest video standard %s: pacing %.2f Hz\n", pal ? "PAL" : "NTSC",
                1000.0 / period);
    std::fflush(stdout);
    if (sdl_window) {
        refresh_host_display_cadence(1, 1);
        log_present_cadence();
    }
}

HostFrameResult sdl_vblank_present_body(void)
{
    const HostFrameHooks& h = g_host_frame_hooks;
    HostFrameResult result{0, 0, -1};
    PostLoadProbeScope probe;
    RuntimePerfFrameScope perf;
    // The debug server's frame history records the frame that just ended and
    // advances the counter itself, so the counter moves once per VBlank either way.
    if (!debug_server_record_frame()) ++s_frame_count;
    host_frame_stamp(uint32_t(s_frame_count), uint32_t(g_dirty_ram_insns_run), 0);
    mod_controller_source_begin_frame();

    if (h.input_route_boundary) {
        int status = h.input_route_boundary();
        if (status >= 0) exit_from_frame("input_route_markers_complete", status);
    }
    int pad_word = h.input_route_release_override ? h.input_route_release_override() : -1;
    result.pad_override = pad_word;
    if (h.reports) h.reports(s_frame_count);
    stack_profile_mark(uint32_t(s_frame_count));
    if (h.background_services) h.background_services();
    if (h.disc_request_poll && h.disc_request_poll() > 0)
        host_osd_push("Disc unavailable. Open game menu to choose another.", kDiscUnavailableMs);
    if (g_headless && h.headless_menu) h.headless_menu();
    if (h.host_input && !h.host_input()) return HostFrameResult{0, 0, -1};
    if (!g_headless) psx_rewind_note_frame();
    if (h.frame_state_saves) h.frame_state_saves(s_frame_count);

    // No netplay session exists in this build, so the local pads are sampled
    // unless the self-check replays its own recorded input.
    latency_ring_frame_begin();
    if (h.pad_sample && !psx_selfcheck_replay_input()) pad_word = h.pad_sample(pad_word, g_headless);
    psx_selfcheck_finish_frame(0);
    if ((!g_headless || std::getenv("PSX_RUMBLE_TRACE")) && h.controller_feedback)
        h.controller_feedback();

    // No netplay or self-check re-simulation runs in this build, so the boost always counts down.
    cdrom_savestate_boost_vblank();
    HostFrameLoad load{};
    if (h.loading_and_audio) h.loading_and_audio(&load);
    if (g_manual_turbo_latched) load.fast_forward = true;
    probe.turbo = load.turbo ? 1 : 0;
    s_presentation_fast_forward = load.fmv_skip || load.turbo || load.fast_forward;
    if (h.mod_frame_hooks) h.mod_frame_hooks();
    if (h.display_aspect) h.display_aspect();

    if (g_headless) {
        result.present_skipped = 1;
        return result;
    }
    refresh_host_display_cadence(0, 0);
    bool already_paced = false;
    if (h.drop_present && h.drop_present(&load, &already_paced)) {
        result.present_skipped = 1;
        return result;
    }
    probe.reached = present_dispatch(load.fast_forward, already_paced, pad_word) ? 1 : 0;
    return result;
}

void sdl_vblank_present(void)
{
    sync_guest_cadence_to_video_standard();
    HostFrameResult result = sdl_vblank_present_body();
    // A headless frame ends where the present would be; the self-check's
    // reload waits for that point either way.
    psx_selfcheck_flush_load();
    if (g_dynres.on == 1 && g_gl_active) dynres_frame_feed();
    render_thread_boundary();
    // Each frame waits for the match's admission; without a session this returns at once.
    netplay_barrier_admit(result.pad_override);
}

void host_vblank_install(void)
{
    gpu_set_vblank_callback(sdl_vblank_present);
    // Until the GPU ticks on the VBlank edge, the core calls the host frame itself.
    psx_host_set_vblank_present(sdl_vblank_present);
}

void host_vblank_reset(void)
{
    s_frame_count = 0;
    s_render_thread_tried = false;
    s_last_timing_generation = psx_video_timing_generation();
    stack_profile_reset();
    s_presentation_fast_forward = false;
}

}  // extern "C"
