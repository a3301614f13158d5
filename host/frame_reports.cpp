/*
 * Produces the periodic text reports a frame can ask for, on standard output, standard error, the
 * window title and the on-screen status line. frame_reports_tick runs the reports in a fixed
 * order, and each report decides for itself whether it is switched on and whether its interval has
 * passed. Most sources are running totals, so a report keeps the totals of its previous turn in
 * file-scope state and prints differences or rates against them. The first turn of such a report
 * therefore only records a baseline. frame_reports_reset drops these baselines together with the
 * settings read from the environment.
 */
#include "host/frame_reports.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/hotkeys.h"
#include "netplay/netplay.h"
#include "platform/platform.h"
#include "platform/platform_window.h"
#include "present/dynres.h"
#include "present/frame_exit.h"
#include "present/netplay_gates.h"
#include "present/osd.h"
#include "present/pacing.h"
#include "present/runtime_perf.h"
#include "runtime/cpu/exec_state.h"
#include "runtime/savestate/netplay_rollback.h"
#include "runtime/devices/audio_out/audio_output.h"
#include "runtime/devices/audio_out/resampling_ring.h"
#include "runtime/devices/spu/audio_trace.h"
#include "platform/platform_audio.h"
#include "setup/overlay_capture/overlay_capture.h"
#include "setup/overlay_loader/overlay_loader.h"
#include "runtime/render/opengl/gl_xr.h"
#include "runtime/render/passes/render_pass.h"
#include "present/present_config.h"
#include "present/video_state.h"
#include "present/video_telemetry.h"
#include "runtime/hw/video_timing.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "runtime/render/opengl/thread/render_ring.h"

namespace {

// Totals seen at the previous frame report. Subtracting them from the current totals gives the
// figures of one interval, so fields that are compared have to be refreshed together at the end of
// a report.
struct FrameReport {
    int32_t interval_ms = -1;  // -1 until read, 0 off
    uint64_t first_ticks = 0, last_ticks = 0, last_frames = 0, last_pc = 0, last_wait = 0;
    uint64_t last_q_ns = 0, last_busy_ns = 0, last_gen = 0, last_real = 0;
};
FrameReport s_report;

uint64_t s_fps_last_time = 0;  // performance counter, 0: measuring starts again
uint64_t s_fps_last_frame = 0;
std::string s_fps_base_title;

bool headless() { return g_headless || !sdl_window; }

// Gathers the cumulative counters at one moment, so that two snapshots can be subtracted to
// describe the span between them. It is not a pure read: the hot-owner figures are taken from the
// loader and start again from nothing afterwards.
RuntimePerfSnapshot perf_snapshot(uint64_t frame)
{
    const RuntimePerf& p = g_runtime_perf;
    RuntimePerfSnapshot s{};
    s.counter = platform::performance_counter();
    s.frame = frame;
    s.guest_work = p.guest_work;
    s.pacer = p.pacer;
    s.autocapture = p.autocapture;
    s.provider_poll = p.provider_poll;
    s.dirty_insns = g_dirty_ram_insns_run;
    s.dirty_dispatches = g_dirty_window_dispatches;
    uint64_t loads = 0, invalidations = 0, unregistered = 0, revalidations = 0;
    overlay_loader_get_counters(&loads, &invalidations, &unregistered, &s.overlay_native, &s.overlay_interp,
                                &s.overlay_stale, nullptr, nullptr, nullptr, nullptr, &revalidations);
    // These counters are narrowed to 32 bits. The reports subtract them as unsigned values, so a
    // difference stays right even when the narrowed counter wrapped in between, as long as the
    // true increase fits in 32 bits.
    s.overlay_loads = uint32_t(loads);
    s.overlay_invalidations = uint32_t(invalidations);
    s.overlay_unregistered = uint32_t(unregistered);
    s.overlay_revalidations = uint32_t(revalidations);
    // Taking the hottest owner clears the loader's table, so each report names the owner of its own interval.
    uint32_t activations = 0;
    overlay_loader_take_hot_native(&s.hot_native_owner, &activations);
    s.hot_native_activations = activations;
    overlay_loader_get_shadow_summary(&s.shadow_calls, &s.shadow_divergences, &s.first_divergence);
    int enabled = 0;
    overlay_autocapture_get_status(&enabled, &s.capture_triggers, &s.capture_last_delta);
    s.capture_count = int32_t(overlay_capture_count());
    return s;
}

struct AudioFigures {
    double fill_ms = 0, correction = 0;
    uint64_t underruns = 0, overflows = 0;
};

// Picks the audio path in use: the queue of the audio device in legacy mode or until the
// resampling ring is ready, the ring's own statistics otherwise. The legacy path has no figures
// for correction and overflows, which stay 0 there.
AudioFigures audio_figures()
{
    AudioFigures a;
    if (audio_legacy_mode() || !s_drc_ready.load()) {
        // 176400 queued bytes count as one second of sound, so 17640 bytes give 17640 / 176400 *
        // 1000 = 100 ms. Without an open device the fill is reported as 0.
        a.fill_ms = sdl_audio_device ? double(psx_sdl_audio_queued_size(sdl_audio_device)) / 176400.0 * 1000.0 : 0.0;
        a.underruns = g_legacy_underruns;
        return a;
    }
    RabStats r{};
    rab_get_stats(&s_drc, &r);
    a.fill_ms = r.fill_ms;
    a.correction = r.correction;
    a.underruns = r.underruns;
    a.overflows = r.overflow_drops;
    return a;
}

// Baseline of the cadence report. Until have is set there is nothing to subtract from, and no line
// is printed.
struct PerfReport {
    bool have = false;
    RuntimePerfSnapshot last{};
    uint64_t last_spu = 0, last_underruns = 0, last_overflows = 0, last_overlay_load_us = 0;
    uint64_t last_up[6] = {};
};
PerfReport s_perf;

// Converts performance-counter ticks to milliseconds: at 10,000,000 ticks per second, 25,000 ticks
// are 2.5 ms. The frequency must already be filled in, which is why runtime_perf_tick calls the
// setup before anything else.
double ms_of(uint64_t ticks) { return double(ticks) * 1000.0 / double(g_runtime_perf.freq); }

// Serves two independent reports from the same counters: one benchmark line for a chosen window of
// frames, and a cadence line repeated at an interval. The benchmark part comes before the interval
// test, because its edges may fall on a frame where no cadence line is due.
void runtime_perf_tick(uint64_t frame)
{
    runtime_perf_setup();
    RuntimePerf& p = g_runtime_perf;
    if (!p.enabled) return;
    const uint64_t now = platform::performance_counter();
    // The time from the recorded end of the last frame until now is booked as guest work. A zero
    // mark means no frame end was recorded, and a mark later than now would make the unsigned
    // subtraction wrap to a huge value, so both are left out.
    if (p.frame_end && p.frame_end <= now) p.guest_work += now - p.frame_end;
    // The window opens and closes on exact frame numbers. With a window of 600 to 1200, the
    // snapshot is kept at frame 600 and the line printed at frame 1200 covers 600 frames. If the
    // start frame was never seen, bench_started stays false and the end frame prints nothing;
    // bench_done keeps the line from being printed twice.
    if (p.bench_valid && !p.bench_done) {
        if (frame == p.bench_start) {
            p.bench_snapshot = perf_snapshot(frame);
            p.bench_started = true;
        } else if (p.bench_started && frame == p.bench_end) {
            const RuntimePerfSnapshot e = perf_snapshot(frame), &b = p.bench_snapshot;
            using ull = unsigned long long;
            std::printf("[BENCH] window=%llu:%llu frames=%llu wall_ms=%.3f guest_work_ms=%.3f pacer_ms=%.3f "
                        "autocapture_main_ms=%.3f provider_poll_ms=%.3f dirty_insns=+%llu dirty_dispatches=+%llu "
                        "overlay_native=+%llu overlay_interp=+%llu overlay_loads=+%u overlay_invalidations=+%u "
                        "overlay_unregistered=+%u overlay_stale=+%llu overlay_revalidations=+%u capture_triggers=+%u "
                        "capture_overlays=+%d capture_last_dispatch_delta=%llu\n",
                        ull(b.frame), ull(e.frame), ull(e.frame - b.frame), ms_of(e.counter - b.counter),
                        ms_of(e.guest_work - b.guest_work), ms_of(e.pacer - b.pacer), ms_of(e.autocapture - b.autocapture),
                        ms_of(e.provider_poll - b.provider_poll), ull(e.dirty_insns - b.dirty_insns),
                        ull(e.dirty_dispatches - b.dirty_dispatches), ull(e.overlay_native - b.overlay_native),
                        ull(e.overlay_interp - b.overlay_interp), e.overlay_loads - b.overlay_loads,
                        e.overlay_invalidations - b.overlay_invalidations,
                        e.overlay_unregistered - b.overlay_unregistered, ull(e.overlay_stale - b.overlay_stale),
                        e.overlay_revalidations - b.overlay_revalidations,
                        e.capture_triggers - b.capture_triggers, e.capture_count - b.capture_count,
                        ull(e.capture_last_delta));
            std::fflush(stdout);
            p.bench_done = true;
        }
    }
    // The interval is turned into ticks before comparing: 1000 ms at 10,000,000 ticks per second
    // waits for 10,000,000 ticks. The first call passes regardless of time, because the baseline
    // still has to be recorded.
    if (s_perf.have && now - s_perf.last.counter < uint64_t(p.interval_ms) * p.freq / 1000) return;
    const RuntimePerfSnapshot snap = perf_snapshot(frame);
    AudioTraceStats trace{};
    audio_trace_get_stats(&trace);
    const AudioFigures audio = audio_figures();
    uint64_t load_total = 0, load_max = 0, load_last = 0;
    overlay_loader_get_load_timing(&load_total, &load_max, &load_last);
    uint64_t up[6] = {};
    gl_renderer_runtime_diag(up);
    if (s_perf.have) {
        const RuntimePerfSnapshot& l = s_perf.last;
        const double dt = double(snap.counter - l.counter) / double(p.freq);
        // Gives a per-second rate, or 0 when no time passed, which avoids dividing by zero.
        auto rate = [&](double v) { return dt > 0 ? v / dt : 0.0; };
        using ull = unsigned long long;
        // Entries 0 to 2 are used as plain counts (calls, rectangles, pixels), entries 3 to 5 as
        // performance-counter ticks, which pass through ms_of before they become a rate. A growth
        // of 3,000,000 in entry 2 over two seconds prints as 1.50 Mpix/s.
        auto up_delta = [&](int i) { return up[i] - s_perf.last_up[i]; };
        std::printf("lumivane: runtime cadence: guest=%.2f Hz, spu=%.1f Hz, audio_fill=%.1f ms, underruns=+%llu, "
                    "overflows=+%llu, corr=%+.5f; GL upload=%.1f calls/s %.1f rect/s %.2f Mpix/s, cpu=%.1f tex=%.1f "
                    "draw=%.1f ms/s; work guest=%.1f pacer=%.1f autocapture=%.1f provider_poll=%.1f ms/s, dirty=%.0f "
                    "insn/s %.0f dispatch/s; overlay native=+%llu interp=+%llu hot_native_owner=0x%08X/activations>=+%llu "
                    "shadow=+%llu div=+%llu first_div=0x%08X loads=+%u revalidations=+%u load_wall=%.1f ms max=%.1f "
                    "last=%.1f ms; capture triggers=+%u overlays=+%d last_dispatch_delta=%llu\n",
                    rate(double(snap.frame - l.frame)), rate(double(trace.frames[0] - s_perf.last_spu)), audio.fill_ms,
                    ull(audio.underruns - s_perf.last_underruns), ull(audio.overflows - s_perf.last_overflows),
                    audio.correction, rate(double(up_delta(0))), rate(double(up_delta(1))), rate(double(up_delta(2))) / 1e6,
                    rate(ms_of(up_delta(3))), rate(ms_of(up_delta(4))), rate(ms_of(up_delta(5))),
                    rate(ms_of(snap.guest_work - l.guest_work)),
                    rate(ms_of(snap.pacer - l.pacer)), rate(ms_of(snap.autocapture - l.autocapture)),
                    rate(ms_of(snap.provider_poll - l.provider_poll)), rate(double(snap.dirty_insns - l.dirty_insns)),
                    rate(double(snap.dirty_dispatches - l.dirty_dispatches)), ull(snap.overlay_native - l.overlay_native),
                    ull(snap.overlay_interp - l.overlay_interp), snap.hot_native_owner, ull(snap.hot_native_activations),
                    ull(snap.shadow_calls - l.shadow_calls), ull(snap.shadow_divergences - l.shadow_divergences),
                    snap.first_divergence, snap.overlay_loads - l.overlay_loads,
                    snap.overlay_revalidations - l.overlay_revalidations,
                    double(load_total - s_perf.last_overlay_load_us) / 1000.0, double(load_max) / 1000.0,
                    double(load_last) / 1000.0, snap.capture_triggers - l.capture_triggers, snap.capture_count - l.capture_count,
                    ull(snap.capture_last_delta));
        std::fflush(stdout);
        // The VR line is added only while OpenXR is enabled, and it prints totals as they stand,
        // not the growth since the last line as the cadence figures do.
        PsxOpenXrStats xr{};
        psx_openxr_stats(&xr);
        if (xr.enabled) {
            RenderStereoStats stereo{};
            render_stereo_get_stats(&stereo);
            RenderPassStats passes{};
            render_pass_get_stats(&passes);
            std::printf("lumivane: VR pairs=%llu shed=%llu empty=%llu failures=%llu avg_pair_ms=%.3f last_pair_ms=%.3f "
                        "verify=%llu mismatch=%llu\n",
                        ull(stereo.pairs), ull(stereo.shed), ull(xr.empty), ull(xr.failures), stereo.avg_pair_ms,
                        stereo.last_pair_ms, ull(passes.verify_checks), ull(passes.verify_mismatch));
            std::fflush(stdout);
        }
    }
    // Reached on the first pass too, where it is the only effect: the values stored here are what
    // the next report subtracts. A new difference in the report needs its baseline stored here as
    // well.
    s_perf.last_overlay_load_us = load_total;
    s_perf.have = true;
    s_perf.last = snap;
    s_perf.last_spu = trace.frames[0];
    s_perf.last_underruns = audio.underruns;
    s_perf.last_overflows = audio.overflows;
    std::copy(up, up + 6, s_perf.last_up);
}

}  // namespace

// Prints one line per interval about frame rate and how busy the emulation and render sides were.
// The interval is read from the environment on the first call only, and the same call sets the
// starting marks.
void frame_report_tick(uint64_t frame)
{
    FrameReport& r = s_report;
    if (r.interval_ms < 0) {
        const char* v = std::getenv("PSX_FRAME_REPORT_MS");
        // Unset, empty, non-numeric, zero and negative settings all end as 0, which means off.
        // Since 0 differs from the unread state of -1, the environment is not consulted again on
        // later frames.
        const int ms = v && *v ? std::atoi(v) : 0;
        r.interval_ms = ms < 1 ? 0 : ms;
        r.first_ticks = r.last_ticks = platform::ticks_ms();
        r.last_frames = frame;
        r.last_pc = platform::performance_counter();
        r.last_wait = g_frame_report_wait_ticks;
        if (r.interval_ms) {
            std::printf("lumivane: frame report every %d ms\n", r.interval_ms);
            std::fflush(stdout);
        }
    }
    if (!r.interval_ms) return;
    const uint64_t now = platform::ticks_ms();
    if (now - r.last_ticks < uint64_t(r.interval_ms)) return;

    const uint64_t pc = platform::performance_counter();
    // A frequency of 0 is replaced by 1 so that the divisions below stay defined.
    const double freq = double(platform::performance_frequency() ? platform::performance_frequency() : 1);
    const double dt = double(pc - r.last_pc) / freq;
    RtStats rt{};
    rt_get_stats(&rt);
    // The time spent waiting on the render ring is the sum of its three waits, in nanoseconds,
    // while g_frame_report_wait_ticks counts performance-counter ticks. The two need different
    // conversions before they can be added.
    const uint64_t q_ns = rt.frame_wait_ns + rt.space_wait_ns + rt.acquire_wait_ns;
    double emu_busy = 0, render_busy = 0;
    if (dt > 0) {
        // Busy is whatever part of the interval was not spent waiting. Over 1.0 s with 200,000,000
        // ns of ring waits and 0.3 s of counted wait ticks, this gives (1 - 0.5) * 100 = 50%.
        emu_busy = (1.0 - (double(q_ns - r.last_q_ns) * 1e-9 + double(g_frame_report_wait_ticks - r.last_wait) / freq) / dt) * 100.0;
        // Stays 0 when the render ring is not running, as there is no busy time to measure then.
        if (rt.running) render_busy = double(rt.render_busy_ns - r.last_busy_ns) * 100.0 * 1e-9 / dt;
    }
    const double span = double(now - r.last_ticks) / 1000.0;
    const double total = double(now - r.first_ticks) / 1000.0;
    const double fps = span > 0 ? double(frame - r.last_frames) / span : 0.0;
    const double avg = total > 0 ? double(frame) / total : 0.0;
    GlDynresStats dyn{};
    gl_renderer_dynres_stats(&dyn);
    uint64_t generated = 0, real = 0;
    gl_renderer_frame_gen_counts(&generated, &real);
    const double gen_fps = dt > 0 ? double(generated - r.last_gen) / dt : 0.0;
    const double real_fps = dt > 0 ? double(real - r.last_real) / dt : 0.0;
    std::printf("lumivane: frames=%llu elapsed_ms=%llu fps=%.1f avg_fps=%.1f emu_busy=%.1f%% render_busy=%.1f%% "
                "dynres=%d load=%.2f gen_fps=%.1f real_fps=%.1f\n",
                (unsigned long long)frame, (unsigned long long)(now - r.first_ticks), fps, avg, emu_busy, render_busy,
                dyn.current_scale, g_dynres.main.load, gen_fps, real_fps);
    std::fflush(stdout);
    // The next interval is counted from this report, not from when it was due, so a late report
    // moves the following ones instead of causing several in a row.
    r.last_ticks = now;
    r.last_frames = frame;
    r.last_pc = pc;
    r.last_wait = g_frame_report_wait_ticks;
    r.last_q_ns = q_ns;
    r.last_busy_ns = rt.render_busy_ns;
    r.last_gen = generated;
    r.last_real = real;
}

// Measures the game's frame rate about once a second and shows it in the window title, the status
// line and on standard error. It works in two stages: a call with no start mark only sets one, and
// later calls return until a full second of ticks has passed.
void fps_telemetry_tick(uint64_t frame)
{
    if (!fps_telemetry_enabled() || psx_netplay_in_load_barrier()) return;
    const uint64_t now = platform::performance_counter();
    if (s_fps_last_time == 0) {
        s_fps_last_time = now;
        s_fps_last_frame = frame;
        // The title is saved only while none is held. After a restart of the measurement the
        // window may still carry the readout's own text, and saving that would append the figures
        // to themselves.
        if (sdl_window && s_fps_base_title.empty()) s_fps_base_title = platform::window_title(sdl_window);
        return;
    }
    const uint64_t freq = platform::performance_frequency() ? platform::performance_frequency() : 1;
    if (now - s_fps_last_time < freq) return;
    const double secs = double(now - s_fps_last_time) / double(freq);
    const double fps = double(frame - s_fps_last_frame) / secs;
    // Speed relative to the video standard's field rate: 29.97 fps on NTSC timing is 0.50x, 50 fps
    // on PAL timing is 1.00x.
    const double speed = fps / (psx_video_timing_is_pal() ? 50.0 : 59.94);
    // 0 means that no display rate is shown. With interpolation on under GL, a positive configured
    // rate is used, and otherwise the refresh rate of the host display.
    double display = 0;
    if (g_gl_active && present::config().frame_interpolation)
        display = present::config().frame_interpolation_fps > 0 ? double(present::config().frame_interpolation_fps)
                                                                 : g_host_refresh_hz;
    // Title and status line need a window, so a headless run skips them and still gets the line on
    // standard error below.
    if (!headless()) {
        char title[256];
        if (display > 0)
            std::snprintf(title, sizeof title, "%s  [Game %.0f fps %.2fx | Display %.0f fps]", s_fps_base_title.c_str(),
                          fps, speed, display);
        else
            std::snprintf(title, sizeof title, "%s  [Game %.0f fps %.2fx]", s_fps_base_title.c_str(), fps, speed);
        VideoCadenceSummary c{};
        psx_video_telemetry_cadence(1000, 0, &c);
        std::string full = title;
        char present[80];
        std::snprintf(present, sizeof present, " [Present %.1f fps, %u hitch, max %u ms]", c.fps, c.hitches,
                      c.max_us / 1000);
        full += present;
        platform::window_set_title(sdl_window, full.c_str());
        char status[96];
        if (display > 0)
            std::snprintf(status, sizeof status, "Game %.0f FPS  %.2fx | Display %.0f FPS", fps, speed, display);
        else
            std::snprintf(status, sizeof status, "Game %.0f FPS  %.2fx", fps, speed);
        host_osd_set_status(status);
    }
    NetplayTimingFigures np{};
    if (netplay_timing_take(&np)) {
        // One factor turns a tick total into milliseconds per frame. At 10,000,000 ticks per
        // second and 60 frames, 6,000,000 guest ticks are 600 ms in all, or 10 ms per frame.
        const double per_frame = 1000.0 / double(freq) / double(np.frames);
        std::fprintf(stderr,
                     "[FPS] game: %.1f fps (%.2fx) | frames: %llu | guest=%.2f ms/f admit=%.2f ms/f replay=%.0f%% "
                     "present_gap_p95=%u ms max=%u ms (n=%llu)\n",
                     fps, speed, (unsigned long long)frame, double(np.guest_ticks) * per_frame,
                     double(np.admit_ticks) * per_frame,
                     double(psx_netplay_rb_take_replay_ticks()) * 100.0 / double(np.frames), np.gap_p95_ms,
                     np.gap_max_ms, (unsigned long long)np.frames);
    } else {
        std::fprintf(stderr, "[FPS] game: %.1f fps (%.2fx) | frames: %llu\n", fps, speed, (unsigned long long)frame);
    }
    std::fflush(stderr);
    s_fps_last_time = now;
    s_fps_last_frame = frame;
}

void frame_reports_tick(uint64_t frame)
{
    frame_report_tick(frame);
    exit_after_tick(frame);
    runtime_perf_tick(frame);
    fps_telemetry_tick(frame);
}

// A zero time is the mark for starting again, so the span before the reset does not enter the next
// figure. The saved title is kept.
void fps_readout_reset(void)
{
    s_fps_last_time = 0;
    s_fps_last_frame = 0;
}

// The saved title is not dropped here, so the readout can go on building on it afterwards.
void fps_readout_restore_title(void)
{
    if (sdl_window && !s_fps_base_title.empty()) platform::window_set_title(sdl_window, s_fps_base_title.c_str());
}

// A new title is saved only when a measurement starts, so this takes full effect together with
// fps_readout_reset; until then the readout would build on an empty title.
void fps_readout_forget_title(void) { s_fps_base_title.clear(); }

void frame_reports_reset(void)
{
    // A fresh FrameReport has interval_ms at -1, which is what makes the next tick read the
    // environment again.
    s_report = FrameReport{};
    s_perf = PerfReport{};
    runtime_perf_reset();
    fps_readout_reset();
    s_fps_base_title.clear();
}
