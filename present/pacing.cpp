/*
 * Chooses whether the driver's vsync or a wall-clock wait times presented frames, and performs
 * that wait. refresh_host_display_cadence measures the panel, derives g_frame_period_ms from it
 * and pushes the resulting swap interval on. The two vsync queries recompute their answer from
 * those shared globals on each call, and both answer 0 while the refresh rate is unknown.
 * frame_pacer_wait spaces frames by absolute deadlines held in the caller's pacer.
 */
#include "present/pacing.h"

#include "present/runtime_perf.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostics/latency_ring.h"
#include "netplay/netplay.h"
#include "platform/platform.h"
#include "platform/platform_video.h"
#include "present/host_clock.h"
#include "present/present_config.h"
#include "present/software_present.h"
#include "present/vblank.h"
#include "present/video_state.h"
#include "runtime/devices/spu/spu_shadow.h"
#include "runtime/hw/video_timing.h"
#include "runtime/render/opengl/gl_renderer.h"

double g_guest_frame_period_ms = kNtscFramePeriodMs;
// The period the pacer uses: the guest's own, or the panel's when the two nearly match.
double g_frame_period_ms = kNtscFramePeriodMs;
double g_host_refresh_hz = 0.0;
double g_host_refresh_max_hz = 0.0;
int32_t g_host_refresh_display_idx = 0;
uint64_t g_host_refresh_last_probe_ms = 0;
int32_t g_present_vsync_disabled = 0;
bool g_netplay_vsync_forced_off = false;
FramePacer s_frame_pacer{};

namespace {

// -1 until first asked, then the cached 0 or 1.
int s_vsync_unreliable_cached = -1;
int s_audio_sync_enabled = 0;
// Pacing may run up to this many periods behind before it drops the backlog.
constexpr uint64_t kCatchUpPeriods = 12;

bool text_contains_wsl(const char* t)
{
    return std::strstr(t, "Microsoft") || std::strstr(t, "microsoft") || std::strstr(t, "WSL") ||
           std::strstr(t, "wsl");
}

// Returns 0.0 for unset, empty, non-numeric, non-finite and non-positive values alike, so callers
// need only test for > 0. Trailing text is accepted: "60Hz" gives 60.
double env_positive(const char* name)
{
    const char* v = std::getenv(name);
    if (!v || !*v) return 0.0;
    char* end = nullptr;
    double d = std::strtod(v, &end);
    return (end != v && std::isfinite(d) && d > 0.0) ? d : 0.0;
}

double pacer_hz() { return g_frame_period_ms > 0.0 ? 1000.0 / g_frame_period_ms : 0.0; }

// Rounds halves up for positive values: 2.25 becomes floor(23.0) / 10 = 2.3.
double one_decimal(double v) { return std::floor(v * 10.0 + 0.5) / 10.0; }

}  // namespace

extern "C" {

int host_driver_vsync_unreliable(void)
{
    if (s_vsync_unreliable_cached >= 0) return s_vsync_unreliable_cached;
    int answer = 0;
    const char* trust = std::getenv("PSX_TRUST_DRIVER_VSYNC");
    // A value that does not start with '0' settles the answer as reliable before the WSL checks;
    // an empty one falls through to them.
    if (trust && *trust && trust[0] != '0') {
        answer = 0;
    } else if (std::getenv("WSL_INTEROP") || std::getenv("WSL_DISTRO_NAME")) {
        answer = 1;
    } else if (std::FILE* f = std::fopen("/proc/version", "rb")) {
        // One byte is held back for the terminator that strstr needs. If the file cannot be
        // opened, the driver counts as reliable.
        char text[512] = {};
        size_t n = std::fread(text, 1, sizeof text - 1, f);
        text[n] = 0;
        std::fclose(f);
        answer = text_contains_wsl(text) ? 1 : 0;
    }
    s_vsync_unreliable_cached = answer;
    return answer;
}

// Returns the configured 1 or -1 unchanged when synchronized swaps are usable, otherwise 0. A
// nonzero result does not mean vsync sets the pace; psx_present_vsync_owns_cadence decides that.
int present_effective_swap_interval(void)
{
    if (g_netplay_vsync_forced_off || psx_netplay_active() || present::config().frame_interpolation ||
        g_present_vsync_disabled || host_driver_vsync_unreliable())
        return 0;
    double hz = pacer_hz();
    const int32_t vsync = present::config().vsync;
    // A panel slower than the pacer would hold frames back, so it must reach 98% of the pacer's
    // rate. At 59.94 Hz the limit is about 58.74: a 144 Hz panel passes, a 50 Hz one does not.
    if ((vsync == 1 || vsync == -1) && g_host_refresh_hz > 0.0 && hz > 0.0 && g_host_refresh_hz >= 0.98 * hz)
        return vsync;
    return 0;
}

// Stricter than the swap interval: the panel must lie within 2% of the guest rate, so that one
// swap per refresh is also one guest frame. At 59.94 Hz a 60 Hz panel qualifies, while a 144 Hz
// one still needs the pacer.
int psx_present_vsync_owns_cadence(void)
{
    const int32_t vsync = present::config().vsync;
    if (vsync == 0 || vsync == 2) return 0;
    if (g_present_vsync_disabled || host_driver_vsync_unreliable()) return 0;
    // Written as a negated comparison so that a NaN period is rejected too.
    if (!(g_frame_period_ms > 0.0) || present::config().frame_interpolation || g_netplay_vsync_forced_off ||
        psx_netplay_active())
        return 0;
    if (!(g_host_refresh_hz > 0.0) || !(g_guest_frame_period_ms > 0.0)) return 0;
    double guest_hz = 1000.0 / g_guest_frame_period_ms;
    return std::fabs(g_host_refresh_hz - guest_hz) <= 0.02 * guest_hz ? 1 : 0;
}

void apply_present_cadence(void)
{
    int mode = present_effective_swap_interval();
    // The OpenGL and Vulkan presenters take the interval once they exist.
    if (platform::Renderer* r = sw_present_renderer()) platform::renderer_set_vsync(r, mode != 0);
    latency_ring_set_present_mode(mode);
}

// The first matching branch names the reason, so order matters: the uncapped case must come before
// the lines that print a pacer period.
void log_present_cadence(void)
{
    if (psx_present_vsync_owns_cadence()) {
        std::printf("lumivane: present cadence: driver vsync (%.1f Hz panel; wall-clock cap %.4f ms/frame)\n",
                    g_host_refresh_hz, g_frame_period_ms);
    } else if (g_frame_period_ms <= 0.0) {
        std::printf("lumivane: present cadence: uncapped (no pacer, no vsync)\n");
    } else if (present::config().vsync == 0 || present::config().frame_interpolation || g_netplay_vsync_forced_off) {
        std::printf("lumivane: present cadence: wall-clock pacer (%.4f ms/frame)\n", g_frame_period_ms);
    } else if (host_driver_vsync_unreliable()) {
        std::printf("lumivane: present cadence: wall-clock pacer (%.4f ms/frame); driver vsync off (%s)\n",
                    g_frame_period_ms, "under WSL");
    } else if (present_effective_swap_interval() != 0) {
        std::printf("lumivane: present cadence: wall-clock pacer (%.4f ms/frame); synchronized swaps on %.0f Hz panel\n",
                    g_frame_period_ms, g_host_refresh_hz);
    } else if (g_host_refresh_hz > 0.0) {
        std::printf("lumivane: present cadence: wall-clock pacer (%.4f ms/frame); driver vsync off on %.0f Hz panel\n",
                    g_frame_period_ms, g_host_refresh_hz);
    } else {
        std::printf("lumivane: present cadence: wall-clock pacer (%.4f ms/frame); driver vsync off (host refresh unknown)\n",
                    g_frame_period_ms);
    }
    std::fflush(stdout);
}

// force_probe skips the once-a-second limit and force_apply skips the unchanged check. With
// force_apply alone, a call on the same display within a second of the last probe still returns
// early.
void refresh_host_display_cadence(int force_apply, int force_probe)
{
    if (!sdl_window) return;
    uint64_t now = platform::ticks_ms();
    int display = platform::window_display(sdl_window);
    // Moving to another display probes at once. The now >= last test keeps the unsigned
    // subtraction from wrapping if the clock reads lower.
    if (!force_probe && display == g_host_refresh_display_idx && g_host_refresh_last_probe_ms != 0 &&
        now >= g_host_refresh_last_probe_ms && now - g_host_refresh_last_probe_ms < 1000)
        return;
    // 0 is reserved for "never probed", so a clock reading of 0 is stored as 1.
    g_host_refresh_last_probe_ms = now ? now : 1;

    double refresh = 0.0, max_hz = 0.0;
    if (display >= 0) {
        platform::DisplayMode cur{};
        if (platform::display_current_mode(display, &cur)) {
            if (cur.refresh_hz > 0) refresh = cur.refresh_hz;
            max_hz = cur.refresh_hz;
            // Only modes of the current resolution count towards the maximum.
            for (const platform::DisplayMode& m : platform::display_modes(display))
                if (m.width == cur.width && m.height == cur.height && m.refresh_hz > max_hz)
                    max_hz = m.refresh_hz;
        }
    }
    // Overrides come after the probe, so they also work when the display reports nothing.
    if (double v = env_positive("PSX_HOST_REFRESH_HZ"); v > 0.0) refresh = v;
    if (double v = env_positive("PSX_HOST_REFRESH_MAX_HZ"); v > 0.0) max_hz = v;
    // Keeps the maximum from falling below the current rate when just one of them is overridden.
    g_host_refresh_max_hz = std::fmax(refresh, max_hz);

    // The pacing period is only derived again below this return, so after a change of guest period
    // on the same panel a caller has to force the apply.
    if (!force_apply && display == g_host_refresh_display_idx &&
        std::fabs(refresh - g_host_refresh_hz) <= 0.05)
        return;
    g_host_refresh_display_idx = display;
    g_host_refresh_hz = refresh;
    // Start again from the guest period, or a period matched to the previous panel would survive a
    // move to one that does not match.
    g_frame_period_ms = g_guest_frame_period_ms;

    double guest_hz = g_guest_frame_period_ms > 0.0 ? 1000.0 / g_guest_frame_period_ms : 0.0;
    // For a 59.94 Hz guest the tolerance is about 1.2 Hz: a 60 Hz panel changes the period from
    // 16.6834 to 16.6667 ms, while a 75 Hz panel leaves it alone.
    if (refresh > 0.0 && g_guest_frame_period_ms > 0.0 &&
        std::fabs(refresh - guest_hz) <= 0.02 * guest_hz) {
        g_frame_period_ms = 1000.0 / refresh;
        std::printf("lumivane: sync-to-host-refresh: pacing to %.1f Hz panel (%.4f ms/frame)\n",
                    refresh, 1000.0 / refresh);
    } else if (refresh > 0.0) {
        std::printf("lumivane: host panel %.1f Hz does not match guest cadence; keeping %.2f Hz pacing\n",
                    refresh, guest_hz);
    } else {
        std::printf("lumivane: host refresh unknown; keeping %.2f Hz pacing\n", guest_hz);
    }
    std::fflush(stdout);
    // Has to follow the assignments above, since the swap interval is computed from them.
    apply_present_cadence();
}

uint64_t g_frame_report_wait_ticks = 0;

uint64_t frame_pacer_wait(FramePacer* pacer, double period_ms)
{
    if (!pacer) return 0;
    uint64_t freq = platform::performance_frequency();
    uint64_t period = uint64_t((period_ms / 1000.0) * double(freq));
    uint64_t now = platform::performance_counter();
    uint64_t base = now, waited = 0;
    // The first call, or one at least 12 periods late (about 200 ms at 59.94 Hz), does not wait
    // and restarts the schedule from now.
    if (pacer->next_deadline != 0 && now < pacer->next_deadline + kCatchUpPeriods * period) {
        // On time: sleep to the deadline; a little late: present at once and let
        // the following deadlines catch up without drift.
        if (now < pacer->next_deadline)
            waited = psx_host_wait_until(pacer->next_deadline, freq, period);
        base = pacer->next_deadline;
    }
    // Counting from the old deadline keeps lateness from adding up: with deadline 1000, period 100
    // and now 1030, the next deadline is 1100, not 1130.
    pacer->next_deadline = base + period;
    g_frame_report_wait_ticks += waited;
    if (g_runtime_perf.enabled) g_runtime_perf.pacer += waited;
    return waited;
}

// Whole milliseconds to sleep, less one so that a late wake-up does not overrun the deadline. With
// 5.4 ms left it returns 4; below 2 ms it returns 0 and the caller must cover the rest another
// way.
uint32_t frame_pacing_sleep_ms(uint64_t now, uint64_t deadline, uint64_t freq, uint64_t max_ticks)
{
    if (deadline <= now || freq == 0) return 0;
    uint64_t left = deadline - now;
    // Capping before the multiplication also bounds left * 1000.
    if (left > max_ticks) left = max_ticks;
    uint64_t ms = left * 1000u / freq;
    return ms >= 2 ? uint32_t(ms - 1) : 0;
}

// -1.0 is the marker for "max". An environment value must be a complete number from 1 to 16; "20"
// or "4x" is not clamped but falls back to the configuration, which is clamped to 1 to 5.
double manual_fast_forward_multiplier(void)
{
    const char* v = std::getenv("PSX_FAST_FORWARD_SPEED");
    if (v && *v) {
        if (!std::strcmp(v, "max") || !std::strcmp(v, "MAX") || !std::strcmp(v, "0")) return -1.0;
        char* end = nullptr;
        double d = std::strtod(v, &end);
        if (end != v && *end == 0 && std::isfinite(d) && d >= 1.0 && d <= 16.0) return one_decimal(d);
    }
    double p = present::config().fast_forward_speed;
    if (!std::isfinite(p)) return 4.0;
    return one_decimal(std::fmin(std::fmax(p, 1.0), 5.0));
}

// Writes bare members without enclosing braces, for the caller to wrap. The result is snprintf's:
// the full length wanted, so a value of size or more means the text was cut.
int psx_display_timing_json(char* buf, int size)
{
    if (!buf || size <= 0) return 0;
    int pal = psx_video_timing_is_pal();
    // The OpenGL swap timing joins with its component; until then an empty object.
    SpuShadowInfo hq;
    spu_shadow_get_info(&hq);
    return std::snprintf(
        buf, size_t(size),
        "\"pal\":%d,\"guest_hz\":%.6f,\"pacer_hz\":%.6f,\"host_hz\":%.3f,\"vsync_requested\":%d,"
        "\"swap_requested\":%d,\"vsync_owns_clock\":%d,\"fast_forward\":%d,\"spu_hq_enabled\":%d,"
        "\"spu_hq_proven\":%d,\"spu_hq_reverts\":%llu,\"spu_hq_correlation\":%.6f,"
        "\"spu_hq_level_ratio\":%.6f,\"spu_hq_gain\":%.6f,\"fast_forward_target\":%.1f,"
        "\"fast_forward_toggle_mode\":%d,\"swaps\":{%s}",
        pal, pal ? 50.0 : 59.94, pacer_hz(), g_host_refresh_hz, present::config().vsync,
        present_effective_swap_interval(), psx_present_vsync_owns_cadence(),
        s_presentation_fast_forward ? 1 : 0, int(hq.enabled), int(hq.proven), (unsigned long long)hq.reverts,
        double(hq.correlation), double(hq.level_ratio), double(hq.gain),
        manual_fast_forward_multiplier(), int(present::config().fast_forward_toggle), "");
}

void present_gl_interpolation_apply(void)
{
    const double guest_hz = g_guest_frame_period_ms > 0.0 ? 1000.0 / g_guest_frame_period_ms : 59.94;
    gl_renderer_set_interpolation(present::config().frame_interpolation ? 1 : 0, g_frame_interpolation_blend,
                                  g_host_refresh_hz, double(present::config().frame_interpolation_fps), guest_hz);
}

void psx_audio_sync_set_enabled(int on) { s_audio_sync_enabled = on != 0; }
int psx_audio_sync_enabled(void) { return s_audio_sync_enabled; }
// While sync is on the caller's value is ignored.
uint32_t psx_audio_sync_target(uint32_t ms) { return s_audio_sync_enabled ? 80u : ms; }

void host_pacing_forget_env(void) { s_vsync_unreliable_cached = -1; }

}  // extern "C"
