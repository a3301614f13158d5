// Temporal frame blending: each guest frame's picture is captured, and during
// the next guest frame period the window is presented several times, each a
// cross-fade from the previous capture to the current one by the share of the
// period that has passed. While on, it owns the present cadence.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/platform.h"
#include "runtime/render/opengl/gl_internal.h"
#include "runtime/render/opengl/frame_interpolation_schedule.h"
#include "runtime/render/opengl/gl_postfx.h"

using namespace glr;

namespace glr {
namespace {

// Upper limit in Hz for the guest rate and the present rate; gl_renderer_set_interpolation turns
// blending off above it instead of clamping.
constexpr double kMaxRate = 1000.0;
constexpr double kDiagPeriodS = 5.0;

// One instance holds all blending state: interp_capture fills it, the present functions read it,
// and interp_reset drops what belongs to the running picture sequence while keeping settings and
// counters.
struct Interp {
    bool enabled = false, adaptive = false, hold = false, suspended = false, diag = false, xr = false;
    double host_hz = 0, target_hz = 0, guest_hz = 0;
    int32_t source = 0;  // 0 every VBlank, 1 guest frame flips
    GLuint fbo = 0;
    // cap is the stored picture's size, src the scaled guest area it was read from; they differ
    // when the capture was shrunk to fit the window.
    int32_t cap_w = 0, cap_h = 0, src_w = 0, src_h = 0;
    int32_t path = -1, force_4_3 = 0, smooth = 0;
    // cur and prev index rs.interp_tex; valid is how many captures can be shown: 0, 1, or 2 when a
    // real pair exists.
    int32_t cur = 0, prev = 0, valid = 0;
    int32_t origin_x = -1, origin_y = -1;
    FrameFlipTracker flips{0, 1, 0};
    // The part of the previous-to-current fade that the next interval covers; 0 to 1 is the whole
    // fade.
    double blend_lo = 0, blend_hi = 1;
    FrameInterpolationSchedule sched{};
    uint64_t captures = 0, duplicates = 0, blended_swaps = 0, intervals = 0;
    // Both are performance-counter ticks, as is cost_avg below.
    uint64_t present_ticks = 0, idle_ticks = 0;
    double cost_avg = 0;
    uint64_t diag_start = 0, diag_captures = 0, diag_swaps = 0;
};

Interp ip;

uint64_t now_ticks() { return platform::performance_counter(); }

// Waits until the counter reaches t; sleeps most of the way, then spins.
void wait_until(uint64_t t)
{
    const uint64_t start = now_ticks();
    if (t <= start) return;
    const uint64_t freq = platform::performance_frequency();
    for (;;) {
        const uint64_t now = now_ticks();
        if (now >= t) break;
        const double left_us = double(t - now) * 1e6 / double(freq);
        // A sleep may wake late, so it aims 1 ms early: with 5000 us left it sleeps 4000 and spins
        // the rest. At 1500 us or less it only spins.
        if (left_us > 1500) std::this_thread::sleep_for(std::chrono::microseconds(int64_t(left_us - 1000)));
    }
    // Measures the real wait, overshoot included, so idle time is not counted as presenting work.
    const uint64_t waited = now_ticks() - start;
    ip.idle_ticks += waited;
    if (rs.dyn_ceiling) dyn_ledger().idle_ticks += waited;
}

bool xr_session_active() { return false; }

void check_xr_gate()
{
    const bool xr = xr_session_active();
    // Resets only when the state changes, so pictures from before the switch are not blended with
    // later ones.
    if (xr != ip.xr) {
        ip.xr = xr;
        interp_reset();
    }
}

// Gives every capture texture storage of the new size, which discards its pixels. The caller must
// therefore have set ip.valid to 0.
void ensure_textures(int32_t w, int32_t h)
{
    for (GLuint& t : rs.interp_tex) {
        // Names are made once and reused; a later resize only replaces their storage.
        if (!t) t = make_tex(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
        gl.BindTexture(GL_TEXTURE_2D, t);
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    }
    gl.BindTexture(GL_TEXTURE_2D, 0);
}

}  // namespace

void interp_reset()
{
    ip.valid = 0;
    // With the source size at zero, the next accepted capture counts as a resize and allocates the
    // textures again.
    ip.cap_w = ip.cap_h = ip.src_w = ip.src_h = 0;
    ip.path = -1;
    frame_interpolation_schedule_reset(&ip.sched);
    frame_flip_tracker_reset(&ip.flips);
    ip.origin_x = ip.origin_y = -1;
    ip.blend_lo = 0, ip.blend_hi = 1;
}

// The context is ending: its names go with it, so the next context makes its own
// capture framebuffer.
void interp_forget_gl()
{
    if (ip.fbo) gl.DeleteFramebuffers(1, &ip.fbo);
    ip.fbo = 0;
}

void interp_pass_state(InterpPassState* out)
{
    out->enabled = ip.enabled ? 1 : 0;
    out->suspended = ip.suspended ? 1 : 0;
    out->source = ip.source;
    out->source_rate = ip.guest_hz;
    out->valid = ip.valid;
    out->capture_w = ip.cap_w;
    out->capture_h = ip.cap_h;
    // An unset path (-1) is reported as 0, so a reader must look at valid to tell whether a
    // capture stands behind it.
    out->source_path = ip.path < 0 ? 0 : ip.path;
    out->hold = ip.hold ? 1 : 0;
    out->blend_mode = ip.adaptive ? 1 : 0;
}

void interp_schedule(InterpSchedule* out)
{
    const FrameInterpolationSchedule& s = ip.sched;
    *out = InterpSchedule{s.phase_start, s.phase_end,   s.next_present,  s.present_period, ip.guest_hz,
                          ip.cost_avg,   ip.idle_ticks, ip.present_ticks, ip.intervals};
}

bool interp_slot_due(double now, double limit, double* t)
{
    // t is written only when a slot is due. Ticks cross this interface as doubles, which hold
    // whole numbers exactly up to 2^53.
    uint64_t at = 0;
    if (!frame_interpolation_schedule_due(&ip.sched, uint64_t(now), &at, limit)) return false;
    *t = double(at);
    return true;
}

void interp_slot_consume() { frame_interpolation_schedule_consume(&ip.sched); }

void interp_current(GLuint* tex, int32_t* w, int32_t* h)
{
    *tex = ip.valid ? rs.interp_tex[ip.cur] : 0;
    *w = ip.cap_w, *h = ip.cap_h;
}

int32_t interp_capture(GLuint fbo, int32_t x, int32_t y, int32_t width, int32_t height, int32_t cols, int32_t smooth,
                       int32_t force_4_3, int32_t source_path, int32_t origin_x, int32_t origin_y, int32_t dirty)
{
    // Returns 0 when nothing was taken, 1 for a repeat of the frame already held, and 2 when a new
    // picture was stored.
    if (!ip.enabled) return 0;
    check_xr_gate();
    if (width <= 0 || height <= 0 || !fbo || ip.xr || ip.suspended) return 0;
    const int32_t S = std::max(1, rs.out_scale);
    const int32_t src_w = width * S, src_h = height * S;
    int32_t cap_w = src_w, cap_h = src_h, W = 0, H = 0;
    if (rs.hiw && window_size(&W, &H)) {
        const GlViewport v = window_fit(W, H, force_4_3);
        // Stores no more pixels than the window shows: a 1280x960 source (1228800 pixels) with a
        // 960x720 fit (691200) is captured at 960x720. The 64-bit product keeps large areas from
        // overflowing.
        if (int64_t(v.w) * v.h < int64_t(src_w) * src_h) cap_w = v.w, cap_h = v.h;
    }
    // A changed path or aspect also counts, even at equal size, because the held picture would be
    // laid out differently on screen and could not be blended with the new one.
    const bool resize = cap_w != ip.cap_w || cap_h != ip.cap_h || src_w != ip.src_w || src_h != ip.src_h ||
                        source_path != ip.path || force_4_3 != ip.force_4_3;
    if (ip.source == 1) {
        const bool fresh = frame_flip_is_new_frame(resize, ip.valid == 0, dirty, origin_x, origin_y, ip.origin_x,
                                                   ip.origin_y) != 0;
        ip.origin_x = origin_x, ip.origin_y = origin_y;
        // The tracker is told about repeats as well as new frames, and returns the blend range for
        // this period. It must run before the early return below, or a repeat would replay the
        // range of the period before.
        frame_flip_tracker_vblank(&ip.flips, fresh ? 1 : 0, &ip.blend_lo, &ip.blend_hi);
        if (!fresh) {
            ++ip.duplicates;
            return 1;
        }
    } else {
        ip.blend_lo = 0, ip.blend_hi = 1;
    }
    if (resize) {
        // Old captures are declared gone before their storage is replaced; the new picture then
        // counts as the first.
        ip.valid = 0;
        ip.cap_w = cap_w, ip.cap_h = cap_h, ip.src_w = src_w, ip.src_h = src_h;
        ip.cur = ip.prev = 0;
        ensure_textures(cap_w, cap_h);
    }
    // Picks the texture whose picture is no longer needed. The first capture goes to 0, the second
    // to 1, and the third overwrites prev, which is 0 again, so the newest picture always survives
    // as the other half of the pair.
    const int32_t target = ip.valid == 0 ? 0 : ip.valid == 1 ? 1 - ip.cur : ip.prev;
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    // The direct copy does not scale, and pixels read from outside the framebuffer are undefined,
    // so it needs equal sizes and an area wholly inside; anything else goes through the blit.
    const bool inside = x >= 0 && y >= 0 && x + width <= cols && y + height <= kVramH;
    if (cap_w == src_w && cap_h == src_h && inside) {
        gl.BindTexture(GL_TEXTURE_2D, rs.interp_tex[target]);
        gl.CopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, x * S, y * S, cap_w, cap_h);
        gl.BindTexture(GL_TEXTURE_2D, 0);
    } else {
        // Made on first need, since captures that take the direct copy never use it.
        if (!ip.fbo) gl.GenFramebuffers(1, &ip.fbo);
        gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, ip.fbo);
        gl.FramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, rs.interp_tex[target], 0);
        blit_area_inside(x, y, width, height, cols, S, cap_w, cap_h, smooth ? GL_LINEAR : GL_NEAREST);
    }
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    if (ip.valid >= 1) {
        // prev must take the old cur before cur moves to the target below.
        ip.prev = ip.cur;
        ip.valid = 2;
    } else {
        ip.valid = 1;
    }
    ip.cur = target;
    ip.smooth = smooth, ip.force_4_3 = force_4_3, ip.path = source_path;
    ++ip.captures;
    // Generations remember the displayed origin, not where the capture read from.
    if (ip.source == 1) pass_gen_new_frame(origin_x, origin_y, source_path, cap_w, cap_h);
    return 2;
}

// Draws one blend of the two textures into the window and swaps. It returns false, with no swap,
// when blending is off, suspended or has no capture yet.
bool interp_present_pair(GLuint prev, GLuint curr, int32_t blend_mode, float alpha)
{
    if (!have_context() || !ip.enabled) return false;
    check_xr_gate();
    if (ip.xr || ip.suspended || ip.valid == 0) return false;
    int32_t W = 0, H = 0;
    if (!window_size(&W, &H)) return false;
    const uint64_t start = now_ticks();
    // A wide frame keeps its own aspect, as its direct present does.
    const GlViewport v =
        ip.path == 1 ? window_fit_aspect(W, H, ip.src_w, ip.src_h) : window_fit(W, H, ip.force_4_3);
    present_begin(W, H, v, !(v.w == W && v.h == H));
    present_bezel(W, H, v);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.Viewport(v.x, v.y, v.w, v.h);
    const GLint filter = ip.smooth ? GL_LINEAR : GL_NEAREST;
    const GLuint texs[2] = {prev, curr};
    for (int32_t unit = 0; unit < 2; ++unit) {
        gl.ActiveTexture(GL_TEXTURE0 + GLenum(unit));
        // Filters belong to the texture object, so they are set on whichever pair was passed in.
        gl.BindTexture(GL_TEXTURE_2D, texs[unit]);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    }
    const InterpolationProgram& p = rs.interp;
    gl.UseProgram(p.id);
    gl.Uniform1i(p.u_prev, 0);
    gl.Uniform1i(p.u_curr, 1);
    gl.Uniform1f(p.u_alpha, alpha);
    gl.Uniform1i(p.u_blend_mode, blend_mode);
    gl.Uniform1f(p.u_gamma, settings.gamma);
    gl.Uniform4f(p.u_uv_rect, 0.0f, 0.0f, 1.0f, 1.0f);
    // The src_h test also guards the division below. Lines are counted from the source height, so
    // a capture shrunk to the window keeps its line count; 240 lines in a 1080-high view give a
    // scale of 4.5.
    const bool scan = settings.scanlines && ip.src_h > 0 && v.h > 0;
    gl.Uniform1i(p.u_scanline, scan ? 1 : 0);
    if (scan) {
        gl.Uniform1f(p.u_scanline_strength, settings.scanline_strength);
        gl.Uniform1f(p.u_scanline_lines, float(ip.src_h));
        gl.Uniform1f(p.u_scanline_scale, float(v.h) / float(ip.src_h));
    }
    gl.BindVertexArray(rs.vao_present);
    gl.DrawArrays(GL_TRIANGLES, 0, 3);
    // Unit 1 is cleared first so that unit 0 is the active one afterwards.
    gl.ActiveTexture(GL_TEXTURE1);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    leave_gl_clean();
    // The mask and depth of the last real frame stand for this in-between one.
    if (postfx_active()) postfx_present(0, 1, v.x, v.y, v.w, v.h);
    pres_record(4, 0, 0, ip.cap_w, ip.cap_h, v);
    // Cleared before the swap so the ledger sum below cannot subtract a value left by an earlier
    // one.
    swp.last_swap_ticks = 0;
    gl_swap_with_osd(false);
    ++ip.blended_swaps;
    ++ip.diag_swaps;
    const uint64_t elapsed = now_ticks() - start;
    ip.present_ticks += elapsed;
    // Running average with a tenth of the weight on the newest sample: 100 followed by 200 gives
    // 110. Zero means no sample yet, so the first is taken whole.
    ip.cost_avg = ip.cost_avg == 0 ? double(elapsed) : 0.1 * double(elapsed) + 0.9 * ip.cost_avg;
    if (rs.dyn_ceiling) {
        DynLedger& l = dyn_ledger();
        // Charges the ledger for the drawing without the swap; the comparison keeps the unsigned
        // subtraction from wrapping.
        if (elapsed >= swp.last_swap_ticks) l.blend_present_ticks += elapsed - swp.last_swap_ticks;
        ++l.blend_presents;
    }
    return true;
}

// Blocks the calling thread for one source period while it presents at the scheduled times. If the
// schedule cannot begin a phase, it returns at once without presenting or waiting.
void interp_present_source_interval()
{
    const uint64_t freq = platform::performance_frequency();
    if (!frame_interpolation_schedule_begin_phase(&ip.sched, now_ticks(), freq, ip.guest_hz, ip.target_hz, ip.blend_lo,
                                                  ip.blend_hi))
        return;
    ++ip.intervals;
    pass_gen_promote(ip.sched.phase_start, ip.sched.phase_end);
    uint64_t t = 0;
    float w = 0;
    // The clock is read afresh each round, so the schedule sees how long the last present took. A
    // 240 Hz target with a 60 Hz guest has room for about four presents per period.
    while (frame_interpolation_schedule_next(&ip.sched, now_ticks(), &t, &w)) {
        wait_until(t);
        // In-between frames from render passes take the slot when they have one for it.
        if (pass_gen_present(double(t))) continue;
        // With a single capture both sides are the same texture, so the blend shows that picture
        // unchanged.
        const GLuint prev = rs.interp_tex[ip.valid == 2 ? ip.prev : ip.cur], curr = rs.interp_tex[ip.cur];
        // Hold passes a full weight for the current capture, so these presents show no mixture.
        interp_present_pair(prev, curr, ip.adaptive ? 1 : 0, ip.hold ? 1.0f : w);
    }
    // Waits out what remains after the last present, so the caller starts the next guest frame at
    // the period's end.
    wait_until(frame_interpolation_schedule_end(&ip.sched));
    if (ip.diag) {
        const uint64_t n = now_ticks();
        // Zero marks a measurement not yet started. Captures here are counted once per source
        // interval, repeats included.
        if (ip.diag_start == 0) ip.diag_start = n;
        ++ip.diag_captures;
        const double s = double(n - ip.diag_start) / double(freq);
        if (s >= kDiagPeriodS) {
            std::printf("lumivane: GL temporal-blend cadence: %.2f captures/s, %.2f presents/s (single context)\n",
                        double(ip.diag_captures) / s, double(ip.diag_swaps) / s);
            std::fflush(stdout);
            ip.diag_start = n, ip.diag_captures = ip.diag_swaps = 0;
        }
    }
}

}  // namespace glr

extern "C" {

int32_t gl_renderer_set_interpolation(int32_t enable, int32_t blend_type, double host_hz, double target_hz,
                                      double guest_hz)
{
    gl_renderer_render_thread_sync("set_interpolation");
    // Without a requested target the host rate is used, and the result is raised to at least the
    // guest rate: target 0, host 60 and guest 50 give 60, while target 30 and guest 60 also give
    // 60.
    double target = target_hz > 0 ? target_hz : host_hz;
    if (guest_hz > target) target = guest_hz;
    const bool on = enable != 0 && target <= kMaxRate && guest_hz >= 1 && guest_hz <= kMaxRate && guest_hz <= target;
    const double g = on ? guest_hz : 0, tg = on ? target : 0;
    // Compared before the new values are stored. Rates count as 0 while off, so changing them then
    // resets nothing, and a change of blend type alone keeps the captures.
    if (on != ip.enabled || g != ip.guest_hz || tg != ip.target_hz) interp_reset();
    ip.enabled = on;
    ip.host_hz = host_hz;
    ip.target_hz = tg, ip.guest_hz = g;
    ip.adaptive = blend_type == 1;
    ip.hold = blend_type == 2;
    const char* d = std::getenv("PSX_GL_INTERP_DIAG");
    // Unset, empty or starting with the character 0 means off; any other value turns the cadence
    // printout on.
    ip.diag = d && d[0] && d[0] != '0';
    if (on) {
        const char* kind = blend_type == 2   ? "hold, in-between frames from render passes"
                           : blend_type == 1 ? "change-adaptive blend"
                                             : "linear blend";
        return std::printf(
            "lumivane: GL temporal frame blending enabled: %.1f presents/s from %.3f guest frames/s on the render "
            "thread (%s; no motion vectors)\n",
            tg, g, kind);
    }
    return std::printf("lumivane: GL temporal frame blending disabled (host %.1f Hz)\n", host_hz);
}

int32_t gl_renderer_set_interpolation_blend(int32_t type)
{
    gl_renderer_render_thread_sync("set_interpolation_blend");
    // 1 is adaptive and 2 is hold; any other value clears both and gives the linear blend.
    // Captures are kept, so the next present simply uses the new mode.
    ip.adaptive = type == 1;
    ip.hold = type == 2;
    return ip.hold ? 1 : 0;
}

void gl_renderer_set_interpolation_suspended(int32_t suspended)
{
    // In record mode the request is recorded as one integer and ip is left alone here.
    if (rth_record_mode()) {
        const int32_t word = suspended ? 1 : 0;
        rth_rec_ints(RTH_INTERP_SUSPEND, 0, 1, &word);
        return;
    }
    const bool s = suspended != 0;
    // Both suspending and resuming drop the captures, so the first picture after a pause is not
    // blended with one from before it.
    if (s != ip.suspended) interp_reset();
    ip.suspended = s;
}

void gl_renderer_set_interpolation_source(int32_t source)
{
    gl_renderer_render_thread_sync("set_interpolation_source");
    const int32_t v = source == 1 ? 1 : 0;
    // The blend range and flip history belong to the old source, so they are dropped with the
    // captures.
    if (v != ip.source) interp_reset();
    ip.source = v;
    if (v == 1 && ip.enabled)
        std::printf("lumivane: GL temporal blending follows guest frame flips (flip-aware source)\n");
}

int32_t gl_renderer_interpolation_owns_cadence(void)
{
    if (!rs.ctx || !ip.enabled) return 0;
    check_xr_gate();
    // Does not look at ip.valid, so it is already 1 before the first capture exists.
    return !ip.xr && !ip.suspended ? 1 : 0;
}

void gl_renderer_interpolation_diag(int32_t* enabled, int32_t* suspended, int32_t* valid, double* host_hz,
                                    double* target_hz, uint64_t* blended_swaps)
{
    gl_renderer_render_thread_sync("interpolation_diag");
    // Each output pointer may be null, and is then skipped.
    if (enabled) *enabled = ip.enabled;
    if (suspended) *suspended = ip.suspended;
    if (valid) *valid = ip.valid;
    if (host_hz) *host_hz = ip.host_hz;
    if (target_hz) *target_hz = ip.target_hz;
    if (blended_swaps) *blended_swaps = ip.blended_swaps;
}

void gl_renderer_interpolation_source_diag(int32_t* source, int32_t* cadence, uint64_t* captures,
                                           uint64_t* duplicates)
{
    gl_renderer_render_thread_sync("interpolation_source_diag");
    if (source) *source = ip.source;
    if (cadence) *cadence = int32_t(ip.flips.cadence);
    // These two totals survive interp_reset; duplicates grows only with the flip source.
    if (captures) *captures = ip.captures;
    if (duplicates) *duplicates = ip.duplicates;
}

}  // extern "C"
