/*
 * Turns per-frame timings into the internal scale the OpenGL renderer draws at. dynres_setup works
 * out a floor and a ceiling and starts two controllers; it has to run before dynres_frame_feed,
 * which builds a sample from the growth of running counters, collects holds and skips, and asks
 * one controller for a level. Which one is asked depends on whether the render thread is active.
 * The answer goes through dynres_apply_level to the renderer. Everything is kept in g_dynres,
 * which the forcing and report functions at the end also read.
 */
#include "present/dynres.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mods/mod_host_requests.h"
#include "netplay/netplay.h"
#include "platform/platform.h"
#include "platform/platform_window.h"
#include "present/pacing.h"
#include "present/vblank.h"
#include "present/video_settings.h"
#include "runtime/devices/mdec/mdec.h"
#include "runtime/gpu/gpu.h"
#include "runtime/native/fntrace.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "runtime/render/opengl/thread/render_ring.h"

DynresState g_dynres{};

namespace {

// Render-thread costs and producer waits read as baselines for the next sample.
void rt_baselines(DynresState& d)
{
    // Reading the running totals here means the next rt_sample sees only the growth since this
    // point, not costs gathered while the other controller was in charge.
    gl_renderer_render_thread_costs(d.rt_prev_costs);
    RtStats st{};
    rt_get_stats(&st);
    d.rt_prev_wait_ns = st.frame_wait_ns + st.space_wait_ns;
    uint64_t measured = 0;
    gl_renderer_frame_gen_costs(&d.rt_prev_fg_ns, &measured);
}

// The render thread started or stopped: the incoming controller starts from
// the renderer's current scale with the same floor and ceiling.
void switch_controllers(DynresState& d, int active)
{
    d.rt_mode = uint8_t(active ? 1 : 0);
    gl_renderer_render_thread_measure(active);
    GlDynresStats st{};
    gl_renderer_dynres_stats(&st);
    // Bounds and a forced level come from the outgoing controller, because the init below clears
    // the incoming one completely, including its learned share, blocks and window count.
    const int floor = active ? d.main.floor : d.rt.floor, ceiling = active ? d.main.ceiling : d.rt.ceiling;
    const int forced = active ? d.main.forced : d.rt.forced;
    if (active) {
        dynrt_init(&d.rt, nullptr, floor, ceiling, st.current_scale);
        if (forced) dynrt_force(&d.rt, forced);
        rt_baselines(d);
        d.rt_fixed_acc_s = 0;
        d.rt_last_windows = d.rt.windows;
    } else {
        dynres_init(&d.main, nullptr, floor, ceiling, st.current_scale);
        if (forced) dynres_force(&d.main, forced);
        d.last_windows = d.main.windows;
    }
}

// One sample for the render-thread controller; the level it decides.
int rt_sample(DynresState& d, double t, double period_s, double interval_s, bool skip)
{
    uint64_t costs[6] = {};
    gl_renderer_render_thread_costs(costs);
    RtStats st{};
    rt_get_stats(&st);
    uint64_t fg_ns = 0, measured = 0;
    gl_renderer_frame_gen_costs(&fg_ns, &measured);
    const uint64_t frames = costs[0] - d.rt_prev_costs[0];
    const double cost_s = double(costs[1] - d.rt_prev_costs[1]) * 1e-9;
    d.rt_log_cpu_ms += double(costs[2] - d.rt_prev_costs[2]) * 1e-6;
    d.rt_log_gpu_ms += double(costs[3] - d.rt_prev_costs[3]) * 1e-6;
    d.rt_log_frames += frames;
    d.rt_log_gpu_frames += costs[4] - d.rt_prev_costs[4];
    const uint64_t wait_ns = st.frame_wait_ns + st.space_wait_ns;
    const double backpressure_s = double(wait_ns - d.rt_prev_wait_ns) * 1e-9;
    // Generated-frame cost is saved up until a sample has at least one measured frame, since the
    // controller ignores the cost of a sample without one. Two such samples of 1 ms each, followed
    // by a measured one with 1 ms, give fixed_s = 3 ms.
    d.rt_fixed_acc_s += double(fg_ns - d.rt_prev_fg_ns) * 1e-9;
    std::memcpy(d.rt_prev_costs, costs, sizeof costs);
    d.rt_prev_wait_ns = wait_ns;
    d.rt_prev_fg_ns = fg_ns;
    double fixed_s = 0;
    if (skip)
        d.rt_fixed_acc_s = 0;
    else if (frames >= 1)
        fixed_s = d.rt_fixed_acc_s, d.rt_fixed_acc_s = 0;
    const DynrtSample sample{period_s,       interval_s, int32_t(frames), cost_s + fixed_s,
                             backpressure_s, skip ? 1 : 0, fixed_s};
    const int level = dynrt_sample(&d.rt, &sample, t);
    // A changed window count means this sample closed a window, so the log sums are averaged and
    // restarted. CPU and GPU time have separate frame counts, and a zero count yields 0 instead of
    // a division by zero.
    if (d.rt.windows != d.rt_last_windows) {
        d.rt_last_windows = d.rt.windows;
        d.rt_cpu_ms = d.rt_log_frames ? d.rt_log_cpu_ms / double(d.rt_log_frames) : 0.0;
        d.rt_gpu_ms = d.rt_log_gpu_frames ? d.rt_log_gpu_ms / double(d.rt_log_gpu_frames) : 0.0;
        d.rt_log_cpu_ms = d.rt_log_gpu_ms = 0;
        d.rt_log_frames = d.rt_log_gpu_frames = 0;
        if (d.trace) {
            if (!d.rt_log_header) {
                d.rt_log_header = 1;
                std::fputs("# render thread: t_s,level,load,bp_share,guest_hz,cpu_ms,gpu_ms,guest_bound,decision\n",
                           d.trace);
            }
            // The decision column is filled only when a reason was stamped with this very t; the
            // exact comparison works because the controller stores the value it was given. A
            // message set without a stamp does not fill the column by itself.
            std::fprintf(d.trace, "%.3f,%d,%.3f,%.3f,%.2f,%.2f,%.2f,%d,%s\n", t - d.trace_t0, level, d.rt.load,
                         d.rt.bp_share, d.rt.guest_hz, d.rt_cpu_ms, d.rt_gpu_ms, d.rt.guest_bound,
                         d.rt.reason_time == t && d.rt.last_reason ? d.rt.last_reason : "");
            std::fflush(d.trace);
        }
    }
    return level;
}

double now_s()
{
    return double(platform::performance_counter()) / double(platform::performance_frequency());
}

bool dynres_wanted()
{
    return g_video.dynres_env >= 0 ? g_video.dynres_env != 0 : g_video.dynres != 0;
}

// Blocked levels of the active controller as "\"level\":seconds" entries.
template <typename C, typename F>
void blocked_list(char (&list)[256], const C& c, double now, F blocked_s)
{
    list[0] = '\0';
    if (!g_dynres.on) return;
    size_t used = 0;
    for (int level = c.floor; level <= c.ceiling && used < 232; ++level) {
        const double s = blocked_s(&c, level, now);
        if (s > 0) {
            const int n = std::snprintf(list + used, sizeof list - used, "%s\"%d\":%.1f", used ? "," : "", level, s);
            // snprintf reports the length it wanted, not what it wrote, so the position is capped
            // at 255, the terminator's place.
            if (n > 0) used = std::min(sizeof list - 1, used + size_t(n));
        }
    }
}

}  // namespace

// Codes -101 to -132 name a scale directly, so -104 gives 4. Codes -1 and -2 aim at the display
// height and codes from 2 up are line counts, both rounded up to whole multiples of the reference:
// 1080 lines over 240 give (1080 + 239) / 240 = 5. Other codes give 1.
int dynres_floor_scale(int code, int ref_lines, int display_px_h)
{
    const int lines_ref = ref_lines > 0 ? ref_lines : 240;
    if (code <= -101 && code >= -132) return -100 - code;
    int lines = 0;
    if (code == -1 || code == -2)
        lines = display_px_h;
    else if (code >= 2)
        lines = code;
    return lines > lines_ref ? (lines + lines_ref - 1) / lines_ref : 1;
}

void dynres_setup(void)
{
    // An earlier trace must be closed before the memset wipes its pointer. The memset also zeroes
    // prev_now, which makes the next feed start from new baselines.
    if (g_dynres.trace) std::fclose(g_dynres.trace);
    std::memset(static_cast<void*>(&g_dynres), 0, sizeof g_dynres);
    g_dynres.hold_reason = "";
    const int max_level = g_gl_active ? gl_renderer_dynamic_resolution_ceiling() : 0;
    if (max_level > 1) {
        const int min_code = g_video.dynres_min_env ? g_video.dynres_min_env : g_video.dynres_min;
        const int requested = video_requested_code();
        // A floor code of -1 follows the requested resolution if there is one. A requested -2 is
        // turned into -1, which dynres_floor_scale treats the same way.
        const int floor_code = min_code == -1 && requested != 0 ? (requested == -2 ? -1 : requested) : min_code;
        int display_h = display_pixel_height(0);
        if (g_video.match_max_lines > 0 && display_h > g_video.match_max_lines) display_h = g_video.match_max_lines;
        // The floor may not pass the ceiling: a wish for 8x under a ceiling of 4x becomes 4x,
        // which leaves nothing to adjust, so on becomes 0 below.
        const int floor = std::max(1, std::min(dynres_floor_scale(floor_code, g_video.ref_lines, display_h), max_level));
        dynres_init(&g_dynres.main, nullptr, floor, max_level, max_level);
        dynrt_init(&g_dynres.rt, nullptr, floor, max_level, max_level);
        g_dynres.on = floor < max_level;
        // Forcing also switches the feature on when floor and ceiling are equal. Text that atoi
        // reads as 0 or less is ignored, and the renderer gets the clamped level, not the raw
        // number.
        if (const char* force = std::getenv("PSX_DYNRES_FORCE"); force && std::atoi(force) > 0) {
            g_dynres.on = 1;
            const int level = dynres_force(&g_dynres.main, std::atoi(force));
            dynrt_force(&g_dynres.rt, std::atoi(force));
            gl_renderer_step_internal_scale_now(level);
        }
        if (const char* path = std::getenv("PSX_DYNRES_TRACE"); path && *path) {
            g_dynres.trace = std::fopen(path, "w");
            if (g_dynres.trace) std::fputs("t_s,level,load,late,vblank_hz,decision\n", g_dynres.trace);
        }
        g_dynres.trace_t0 = now_s();
        std::printf("lumivane: dynamic resolution %s: %dx..%dx (%d..%d lines)\n",
                    g_dynres.on ? "on" : "inert (floor = ceiling)", floor, max_level, floor * g_video.ref_lines,
                    max_level * g_video.ref_lines);
    } else if (dynres_wanted() && g_gl_active) {
        std::printf("lumivane: dynamic resolution off: the internal scale is fixed here (1x, the high-resolution "
                    "window, or dual raster)\n");
    }
}

void dynres_apply_level(int level)
{
    GlDynresStats st{};
    gl_renderer_dynres_stats(&st);
    // The comparison is with the renderer's own scale, not the level last asked for, so a step it
    // refuses is tried again on the next feed.
    if (level == st.current_scale) return;
    const uint64_t t0 = platform::performance_counter();
    if (!gl_renderer_step_internal_scale_now(level)) return;
    if (level < st.current_scale) gl_renderer_frame_gen_hold(0, 0.25);
    const uint64_t ticks = platform::performance_counter() - t0;
    const double seconds = double(ticks) / double(platform::performance_frequency());
    // The main controller averages this cost and waits with an up step until a frame has that much
    // slack. The ticks also go into step_ticks, so the feed can take the step out of the frame's
    // work.
    dynres_note_step_cost(&g_dynres.main, seconds);
    g_dynres.step_ticks += ticks;
    g_dynres.step_from = st.current_scale;
    g_dynres.step_to = level;
    g_dynres.step_ms = seconds * 1000.0;
    g_dynres.step_logged = 1;
}

// Runs in a fixed order: measure the interval, collect reasons for a hold or skip, switch
// controllers if the render thread came or went, then sample and apply. The render-thread mode
// returns early with its own sample.
void dynres_frame_feed(void)
{
    DynresState& d = g_dynres;
    const uint64_t now = platform::performance_counter();
    const double freq = double(platform::performance_frequency());
    uint64_t ledger[6] = {};
    gl_renderer_host_ledger(ledger);
    // Differences need an earlier reading, so the first call only stores one and decides nothing.
    if (d.prev_now == 0) {
        d.prev_now = now;
        std::memcpy(d.prev_ledger, ledger, sizeof ledger);
        d.wait_ticks = 0;
        return;
    }
    const double t = double(now) / freq;
    const double period_s = g_frame_period_ms / 1000.0;
    const double interval_s = double(now - d.prev_now) / freq;
    const double pacer_s = double(d.wait_ticks) / freq;
    const double apply_s = double(d.step_ticks) / freq;
    d.wait_ticks = d.step_ticks = 0;
    const double pass_s = double(ledger[1] - d.prev_ledger[1]) / freq;
    double swap_s = double(ledger[3] - d.prev_ledger[3]) / freq;
    if (pass_s <= 0 && interval_s > d.main.params.late_factor * period_s) swap_s = 0;
    const uint64_t pairs = ledger[4] - d.prev_ledger[4];
    // Of n pairs, n - 1 count as extra and their average cost is removed: 4 pairs taking 8 ms
    // remove 6 ms and leave 2 ms in the work. With fewer than two pairs nothing is removed.
    const double interp_s =
        pairs >= 2 ? double(pairs - 1) * (double(ledger[2] - d.prev_ledger[2]) / freq) / double(pairs) : 0.0;
    const double idle_s = double(ledger[0] - d.prev_ledger[0]) / freq;
    d.prev_now = now;
    std::memcpy(d.prev_ledger, ledger, sizeof ledger);
    if (d.step_logged) {
        d.step_logged = 0;
        d.step_interval_ms = 1000.0 * interval_s;
        if (d.trace)
            std::fprintf(d.trace, "%.3f,%d,,,,step %d->%d %.2f ms interval %.2f ms\n", t - d.trace_t0, d.step_to,
                         d.step_from, d.step_to, d.step_ms, 1000.0 * interval_s);
    }

    // The checks below build on each other: the last one to match names the reason, hold keeps the
    // longest time asked for, and skip, once set, stays set.
    const char* reason = nullptr;
    double hold = 0;
    bool skip = false;
    if (!fntrace_is_game_started()) {
        reason = "boot";
        skip = true;
    } else if (!d.game_started) {
        d.game_started = 1;
        reason = "game entry";
        hold = 5;
    }
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    if (info.depth24 || info.disabled || mdec_recently_active(2)) {
        reason = "FMV or no display";
        hold = std::max(hold, 1.0);
        skip = true;
    } else if (s_presentation_fast_forward) {
        reason = "fast-forward";
        hold = std::max(hold, 1.0);
        skip = true;
    }
    if (psx_netplay_is_resimulating()) {
        reason = "resim";
        hold = std::max(hold, 1.0);
        skip = true;
    }
    int pw = 0, ph = 0;
    platform::window_pixel_size(sdl_window, &pw, &ph);
    if (pw != d.win_px_w || ph != d.win_px_h) {
        // The first size seen is no resize, as the stored size is 0 by 0 until then.
        const bool had = d.win_px_w || d.win_px_h;
        d.win_px_w = pw;
        d.win_px_h = ph;
        if (had) {
            reason = "window resize";
            hold = std::max(hold, 1.0);
        }
    }
    if (d.pending_hold_s > 0) {
        hold = std::max(d.pending_hold_s, hold);
        reason = "savestate load";
        d.pending_hold_s = 0;
    }
    // This test and the one before dynrt_arm_descent compare the reason text, so a reworded
    // message must be changed there too. If a later check has replaced the reason, the longer game
    // entry hold stays as it is.
    const bool game_entry_hold = !skip && reason && std::strcmp(reason, "game entry") == 0 && hold > 0;
    const int active = gl_renderer_render_thread_active() ? 1 : 0;
    // The incoming controller has measured nothing yet; the hold keeps the first frames after the
    // change out of its first window.
    if (active != d.rt_mode) {
        switch_controllers(d, active);
        if (!reason) reason = active ? "render thread started" : "render thread stopped";
        hold = std::max(1.0, hold);
    }
    int level = 0;
    if (d.rt_mode) {
        if (game_entry_hold) hold = std::min(hold, 0.5);
        // Arming comes before the hold, but its deadline starts only when a window closes, so the
        // time on hold does not use it up.
        if (reason && (std::strcmp(reason, "savestate load") == 0 || std::strcmp(reason, "game entry") == 0 ||
                       std::strcmp(reason, "window resize") == 0))
            dynrt_arm_descent(&d.rt);
        if (hold > 0) dynrt_hold(&d.rt, t, hold);
        if (reason)
            d.hold_reason = reason;
        else if (t >= d.rt.hold_until)
            d.hold_reason = "";
        level = rt_sample(d, t, period_s, interval_s, skip);
        dynres_apply_level(level);
        return;
    }
    if (hold > 0) dynres_hold(&d.main, t, hold);
    if (reason)
        d.hold_reason = reason;
    else if (t >= d.main.hold_until)
        d.hold_reason = "";
    // Work is what remains of the interval after known waits and separately booked costs: 16.7 ms
    // less 6 ms pacer, 1 ms swap and 2 ms pass leaves 7.7 ms. A negative remainder is raised to 0
    // by dynres_sample.
    const DynresSample sample{period_s, interval_s,
                              interval_s - pacer_s - idle_s - swap_s - pass_s - interp_s - apply_s, skip ? 1 : 0};
    level = dynres_sample(&d.main, &sample, t);
    if (d.main.windows != d.last_windows) {
        d.last_windows = d.main.windows;
        if (d.trace) {
            std::fprintf(d.trace, "%.3f,%d,%.3f,%d,%.2f,%s\n", t - d.trace_t0, level, d.main.load, d.main.late,
                         d.main.vblank_hz, d.main.reason_time == t ? d.main.last_reason : "");
            std::fflush(d.trace);
        }
    }
    dynres_apply_level(level);
}

extern "C" {

// Returns the controller's clamped level, or -1 while the feature is off. Zero or less releases a
// forced level and returns the one the controller stands at.
int psx_dynres_force(int level)
{
    if (g_dynres.on != 1) return -1;
    const int applied = g_dynres.rt_mode ? dynrt_force(&g_dynres.rt, level) : dynres_force(&g_dynres.main, level);
    dynres_apply_level(applied);
    return applied;
}

// Any output pointer may be null. The level comes from the renderer, so it can differ from one the
// controller asked for but did not get. The floor can be read from main in both modes because
// switch_controllers carries it across.
void psx_dynres_summary(int* on, int* level, int* floor, int* ceiling)
{
    GlDynresStats st{};
    gl_renderer_dynres_stats(&st);
    if (on) *on = g_dynres.on;
    if (level) *level = st.current_scale;
    if (floor) *floor = g_dynres.on ? g_dynres.main.floor : 0;
    if (ceiling) *ceiling = st.ceiling;
}

// Writes the members of a JSON object without the enclosing braces, and cuts the text off at size.
// Reasons go in unescaped, so their texts must not contain quotes or backslashes.
void psx_dynres_status_json(char* buf, int size)
{
    if (!buf || size <= 0) return;
    const double now = now_s();
    GlDynresStats st{};
    gl_renderer_dynres_stats(&st);
    // When set-up found no usable range the controllers are still zeroed and last_reason is null,
    // which %s must not be given.
    const auto text = [](const char* s) { return s ? s : ""; };
    using ull = unsigned long long;
    char list[256];
    if (g_dynres.rt_mode) {
        const DynrtController& r = g_dynres.rt;
        blocked_list(list, r, now, dynrt_up_blocked_s);
        uint64_t costs[6] = {};
        gl_renderer_render_thread_costs(costs);
        std::snprintf(
            buf, size_t(size),
            "\"mode\":\"render_thread\",\"enabled\":%d,\"requested\":%d,\"ceiling\":%d,\"floor\":%d,\"level\":%d,"
            "\"internal_lines\":%d,\"forced\":%d,\"load\":%.3f,\"budget\":%.3f,\"bp_share\":%.3f,\"guest_hz\":%.2f,"
            "\"cpu_ms\":%.3f,\"gpu_ms\":%.3f,\"guest_bound\":%d,\"over\":%d,\"scaled_share\":%.3f,\"hold\":\"%s\","
            "\"hold_s\":%.2f,\"last_reason\":\"%s\",\"downs\":%llu,\"ups\":%llu,\"undos\":%llu,\"relapses\":%llu,"
            "\"windows\":%llu,\"held_windows\":%llu,\"guest_bound_windows\":%llu,\"thin_windows\":%llu,"
            "\"steps\":%llu,\"last_from\":%d,\"last_to\":%d,\"last_ms\":%.3f,\"frames_measured\":%llu,"
            "\"gpu_frames\":%llu,\"frames_dropped\":%llu,\"down_blocked_s\":%.1f,\"up_blocked\":{%s},"
            "\"fast_downs\":%llu,\"descent_armed\":%d",
            g_dynres.on, dynres_wanted() ? 1 : 0, st.ceiling, g_dynres.on ? r.floor : 0, st.current_scale,
            st.current_scale * g_video.ref_lines, r.forced, r.load, 1.0 - r.params.budget_margin, r.bp_share,
            r.guest_hz, g_dynres.rt_cpu_ms, g_dynres.rt_gpu_ms, r.guest_bound, r.over, r.area_share,
            text(g_dynres.hold_reason), std::max(0.0, r.hold_until - now), text(r.last_reason), ull(r.downs),
            ull(r.ups), ull(r.undos), ull(r.relapses), ull(r.windows), ull(r.held_windows),
            ull(r.guest_bound_windows), ull(r.thin_windows), ull(st.applied), st.last_from, st.last_to, st.total_ms,
            ull(costs[0]), ull(costs[4]), ull(costs[5]), std::max(0.0, r.down_blocked_until - now), list,
            ull(r.fast_downs), r.descent_armed);
        return;
    }
    const DynresController& c = g_dynres.main;
    blocked_list(list, c, now, dynres_up_blocked_s);
    std::snprintf(
        buf, size_t(size),
        "\"enabled\":%d,\"requested\":%d,\"ceiling\":%d,\"floor\":%d,\"level\":%d,\"internal_lines\":%d,"
        "\"forced\":%d,\"load\":%.3f,\"late\":%d,\"vblank_hz\":%.2f,\"scaled_share\":%.3f,\"hold\":\"%s\","
        "\"hold_s\":%.2f,\"last_reason\":\"%s\",\"downs\":%llu,\"ups\":%llu,\"undos\":%llu,\"relapses\":%llu,"
        "\"windows\":%llu,\"held_windows\":%llu,\"steps\":%llu,\"deferred\":%llu,\"last_from\":%d,\"last_to\":%d,"
        "\"last_ms\":%.3f,\"last_interval_ms\":%.3f,\"last_prep_ms\":%.3f,\"last_seed_ms\":%.3f,"
        "\"last_rects_ms\":%.3f,\"last_wide_ms\":%.3f,\"hr_reallocs\":%llu,\"wide_reallocs\":%llu,"
        "\"step_cost_ms\":%.3f,\"down_blocked_s\":%.1f,\"up_blocked\":{%s}",
        g_dynres.on, dynres_wanted() ? 1 : 0, st.ceiling, g_dynres.on ? c.floor : 0, st.current_scale,
        st.current_scale * g_video.ref_lines, c.forced, c.load, c.late, c.vblank_hz, c.area_share,
        text(g_dynres.hold_reason), std::max(0.0, c.hold_until - now), text(c.last_reason),
        (unsigned long long)c.downs, (unsigned long long)c.ups, (unsigned long long)c.undos,
        (unsigned long long)c.relapses, (unsigned long long)c.windows, (unsigned long long)c.held_windows,
        (unsigned long long)st.applied, (unsigned long long)st.deferred, st.last_from, st.last_to, st.total_ms,
        g_dynres.step_interval_ms, st.drain_ms, st.copy_ms, st.rects_back_ms, st.wide_ms,
        (unsigned long long)st.surface_reallocs, (unsigned long long)st.wide_reallocs, c.step_cost_s * 1000.0,
        std::max(0.0, c.down_blocked_until - now), list);
}

}  // extern "C"
