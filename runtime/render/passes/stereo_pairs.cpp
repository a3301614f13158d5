// Stereo and local pairs: two eye transactions of one guest moment from one
// checkpoint, published together, and skipped while they cost too much.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/setup_services.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/video_timing.h"
#include "runtime/render/passes/frame_trace.h"
#include "runtime/render/passes/render_pass.h"
#include "runtime/render/passes/render_pass_state.h"
#include "runtime/render/passes/stereo_pairs.h"
#include "runtime/render/passes/stereo_shed.h"

namespace {

using render_pass::g_session;

// Guest CPU cycles in one millisecond, at 33.8688 MHz.
constexpr double kCyclesPerMs = 33868.8;
constexpr double kBudgetShare = 0.8;

// State that outlives a single pair; period, w and h are the key under which the average cost in
// shed was gathered.
struct PairEngine {
    StereoShedPolicy shed{};
    bool geometry_valid = false;
    uint32_t period = 0, w = 0, h = 0;
    double xr_budget_ms = 0;
    bool have_last_open = false;
    uint64_t last_open_ms = 0;
};

PairEngine s_pairs;

struct EyeContext {
    PsxRenderEyeFn fn;
    void* user;
    uint32_t eye;
};

// Adapts the eye callback to the transaction's callback signature, with the eye index taken from a
// context on render_pair's stack.
int stereo_eye_draw(CPUState* ctx, void* user, uint32_t)
{
    const auto* e = static_cast<const EyeContext*>(user);
    return e->fn(ctx, e->user, e->eye);
}

double ms_since(uint64_t t0)
{
    const uint64_t f = gl_renderer_perf_frequency();
    return f ? double(gl_renderer_perf_ticks() - t0) * 1000.0 / double(f) : 0.0;
}

// Picks the first budget that is set: environment, then host, then a share of the guest frame.
// With 564480 cycles per VBlank and period 1 the last gives 564480 / 33868.8 * 0.8, about 13.3 ms.
double shed_budget_ms(uint32_t period)
{
    static int read = 0;
    static double env_budget = 0;
    // The environment is read once per process; text that is not a number, or a value not strictly
    // between 0 and 1000, leaves 0 and falls through to the next source.
    if (!read) {
        read = 1;
        if (const char* v = std::getenv("PSX_STEREO_SHED_BUDGET_MS"); v && *v) {
            const double d = std::strtod(v, nullptr);
            if (d > 0 && d < 1000) env_budget = d;
        }
    }
    RenderStereoStats& so = g_session.stereo;
    if (env_budget > 0) {
        so.budget_source = 2;
        return env_budget;
    }
    if (s_pairs.xr_budget_ms > 0) {
        so.budget_source = 1;
        return s_pairs.xr_budget_ms;
    }
    so.budget_source = 0;
    return double(g_psx_vblank_cycles) * double(period) / kCyclesPerMs * kBudgetShare;
}

// Returns 1 only when both eyes drew from the same guest state and the pair was published; a
// refused, shed or failed attempt returns 0.
int render_pair(CPUState* ctx, const PsxRenderRect* rect, PsxRenderEyeFn fn, void* user, bool local)
{
    // A call from inside an eye callback leaves here before it can touch the outer pair's
    // counters.
    if (g_session.pair_under_way) return 0;
    RenderStereoStats& so = g_session.stereo;
    const RenderPassStats& st = g_session.stats;
    ++so.attempts;
    so.last_eye = -1;
    // phase serves as the frame period in VBlanks and later scales the budget.
    if (!ctx || !rect || !fn || rect->struct_size < 16 || rect->w == 0 || rect->h == 0 || rect->phase < 1 ||
        rect->phase > 8 || rect->x + rect->w > 1024 || rect->y + rect->h > 512) {
        ++so.refused;
        so.last_failure = "arguments";
        return 0;
    }
    // Refusals stop before the policy, so they add neither cost nor a stale frame.
    if (render_pass::transaction_status(local ? 3 : 1)) {
        ++so.refused;
        so.last_failure = "status";
        return 0;
    }
    const uint64_t now = platform::ticks_ms();
    const bool traced = psx_frame_trace_enabled() && psx_frame_trace_open();
    if (psx_frame_trace_enabled()) {
        if (s_pairs.have_last_open) psx_frame_trace_add(0, uint32_t((now - s_pairs.last_open_ms) * 1000));
        s_pairs.have_last_open = true;
        s_pairs.last_open_ms = now;
        psx_frame_trace_attempt(so.attempts, 0, 0);
    }
    so.budget_ms = shed_budget_ms(rect->phase);
    // An average measured at another size or period says nothing about this one, so it is dropped.
    // The first geometry is not counted as a budget reset.
    if (!s_pairs.geometry_valid || s_pairs.period != rect->phase || s_pairs.w != rect->w || s_pairs.h != rect->h) {
        if (s_pairs.geometry_valid) ++so.budget_resets;
        s_pairs.geometry_valid = true;
        s_pairs.period = rect->phase, s_pairs.w = rect->w, s_pairs.h = rect->h;
        stereo_shed_policy_reset(&s_pairs.shed);
    }
    stereo_shed_policy_set_budget(&s_pairs.shed, so.budget_ms);
    const bool was_shedding = s_pairs.shed.shedding;
    // Local pairs are never skipped, yet their cost still enters the average through
    // stereo_shed_policy_note_pair.
    if (!local && stereo_shed_policy_should_shed(&s_pairs.shed, now)) {
        ++so.shed;
        ++so.stale_frames;
        so.shed_streak = uint64_t(s_pairs.shed.streak);
        if (so.shed_streak > so.shed_streak_max) so.shed_streak_max = so.shed_streak;
        so.shed_streak_ms = stereo_shed_policy_streak_ms(&s_pairs.shed, now);
        so.shedding = 1;
        psx_frame_trace_attempt(so.attempts, uint32_t(so.shed_streak), so.shed_streak_ms);
        psx_frame_trace_flag(frame_trace::FLAG_STALE | frame_trace::FLAG_SHED);
        if (traced) psx_frame_trace_commit();
        return 0;
    }
    // Also reached when a probe is let through, in which case shedding itself goes on.
    if (was_shedding)
        std::printf("lumivane: stereo shed streak ended after %llu skipped, %u ms\n",
                    (unsigned long long)so.shed_streak, so.shed_streak_ms);
    so.shedding = s_pairs.shed.shedding;

    // Pending cycles must land before the checkpoint is read; added later they could move
    // psx_cycle_count and fail the pair as checkpoint_changed.
    if (g_overlay_flush_pending_cycles) g_overlay_flush_pending_cycles();
    const uint64_t c0 = psx_cycle_count, s0 = g_guest_store_count;
    const uint64_t mismatches0 = st.verify_mismatch, aborted0 = st.aborted;
    so.last_failure = nullptr;
    so.eye_cycles[0] = so.eye_cycles[1] = 0;
    so.eye_hashes[0] = so.eye_hashes[1] = 0;
    gl_renderer_stereo_stage_reset();
    g_session.pair_under_way = 1;
    ++g_session.plan_serial;
    g_session.baseline_ready = 0;
    const uint64_t t0 = gl_renderer_perf_ticks();

    bool ok = true;
    const PsxRenderRect eye_rect{16, 0, rect->x, rect->y, rect->w, rect->h};
    for (uint32_t eye = 0; eye < 2 && ok; ++eye) {
        so.last_eye = int32_t(eye);
        // Both eyes must start from the same cycle and store count. For eye 1 this catches a first
        // eye that moved either one; last_eye then names the eye that never ran.
        if (psx_cycle_count != c0 || g_guest_store_count != s0) {
            so.last_failure = "checkpoint_changed";
            ok = false;
            break;
        }
        EyeContext e{fn, user, eye};
        if (!render_pass::render_transaction(ctx, &eye_rect, stereo_eye_draw, &e, local ? int(2 + eye) : int(eye))) {
            // A reason set during the transaction wins; otherwise a moved abort counter tells an
            // abort from a refusal.
            if (!so.last_failure)
                so.last_failure = st.aborted == aborted0 ? "eye_refused_or_discarded" : "eye_abort";
            ok = false;
        }
    }
    // Two eyes that both succeeded can still disagree; unequal hashes count only with verification
    // enabled, unequal cycles in either case.
    if (ok && (so.last_failure || st.verify_mismatch != mismatches0 || so.eye_cycles[0] != so.eye_cycles[1] ||
               (render_pass_verification_enabled() && so.eye_hashes[0] != so.eye_hashes[1]))) {
        if (!so.last_failure) so.last_failure = "eye_checkpoint_mismatch";
        ok = false;
    }
    // Taken before publishing, so the cost given to the policy covers the eye work alone.
    so.last_pair_ms = ms_since(t0);
    int result = 0;
    if (ok) {
        // The attempt number becomes the pair id, so ids skip values after refused, shed or failed
        // attempts.
        if (gl_renderer_stereo_publish(so.attempts, c0, so.eye_view)) {
            ++so.pairs;
            so.last_pair_id = so.attempts;
            so.last_guest_cycle = c0;
            result = 1;
        } else {
            so.last_failure = "pair_publish";
        }
    }
    // Empties the stage so that one finished eye cannot linger, and records which published pair
    // is still the latest.
    if (!result) {
        ++so.failed;
        so.last_failed_attempt = so.attempts;
        so.last_failed_eye = so.last_eye;
        so.retained_pair_id = so.last_pair_id;
        so.last_failed_reason = so.last_failure;
        gl_renderer_stereo_stage_reset();
    }
    // Failed pairs count as cost too. now is the start of the attempt, so the age is 0 right after
    // a publish.
    stereo_shed_policy_note_pair(&s_pairs.shed, now, result, so.last_pair_ms);
    so.avg_pair_ms = stereo_shed_policy_avg_ms(&s_pairs.shed);
    so.last_pair_age_ms = stereo_shed_policy_pair_age_ms(&s_pairs.shed, now);
    so.shedding = s_pairs.shed.shedding;
    if (!result) ++so.stale_frames;
    psx_frame_trace_add(1, uint32_t(so.last_pair_ms * 1000));
    psx_frame_trace_result(result, result ? so.last_pair_id : 0, result ? -1 : so.last_failed_eye,
                           result ? nullptr : so.last_failure);
    if (traced) psx_frame_trace_commit();
    g_session.pair_under_way = 0;
    return result;
}

}  // namespace

namespace render_pass {

// Environment overrides must follow init, which would overwrite them with defaults. The host
// budget in xr_budget_ms survives.
void stereo_session_reset()
{
    stereo_shed_policy_init(&s_pairs.shed);
    stereo_shed_policy_configure_from_env(&s_pairs.shed);
    stereo_shed_policy_reset(&s_pairs.shed);
    s_pairs.geometry_valid = false;
    s_pairs.have_last_open = false;
}

}  // namespace render_pass

extern "C" {

int psx_mod_render_stereo(CPUState* ctx, const PsxRenderRect* rect, PsxRenderEyeFn fn, void* user)
{
    return render_pair(ctx, rect, fn, user, false);
}

int psx_mod_render_local_pair(CPUState* ctx, const PsxRenderRect* rect, PsxRenderEyeFn fn, void* user)
{
    return render_pair(ctx, rect, fn, user, true);
}

// Draws both eyes into the stage and reads them back to out instead of publishing them, without
// touching the shed policy. out needs 8 bytes per pixel of the area for the two eyes together: 320
// by 240 takes 614400.
int psx_mod_render_capture_rgba_pair(CPUState* ctx, const PsxRenderRect* rect, PsxRenderPassFn fn, void* user_left,
                                     void* user_right, uint8_t* out, uint32_t out_len)
{
    if (!ctx || !rect || !fn || !user_left || !user_right || !out || g_session.pair_under_way ||
        rect->struct_size < 16 || rect->w == 0 || rect->h == 0 || rect->x + rect->w > 1024 ||
        rect->y + rect->h > 512 || uint64_t(out_len) < uint64_t(rect->w) * rect->h * 8)
        return 0;
    if (render_pass::transaction_status(1)) return 0;
    if (g_overlay_flush_pending_cycles) g_overlay_flush_pending_cycles();
    const uint64_t t0 = gl_renderer_perf_ticks();
    g_session.pair_under_way = 1;
    ++g_session.plan_serial;
    gl_renderer_stereo_stage_reset();
    const PsxRenderRect copy{16, 0, rect->x, rect->y, rect->w, rect->h};
    g_session.capture_only = g_session.capture_pair = 1;
    g_session.baseline_ready = 0;
    const uint64_t c0 = psx_cycle_count, s0 = g_guest_store_count;
    const int left = render_pass::render_transaction(ctx, &copy, fn, user_left, 0);
    // A baseline left by the first eye holds for the second only while cycles and stores are
    // unmoved; a change does not fail the capture.
    if (psx_cycle_count != c0 || g_guest_store_count != s0) g_session.baseline_ready = 0;
    const int right = left && render_pass::render_transaction(ctx, &copy, fn, user_right, 1);
    g_session.capture_only = g_session.capture_pair = 0;
    g_session.baseline_ready = 0;
    const uint64_t t_draw = gl_renderer_perf_ticks();
    // Slot 19 takes the drawing time, 20 the readback and 18 the whole call.
    psx_frame_trace_add(19, uint32_t(trace_ticks_to_us(t_draw - t0)));
    int result = 0;
    if (left && right) {
        result = gl_renderer_stereo_stage_readback_pair(rect->w, rect->h, out);
        psx_frame_trace_add(20, uint32_t(trace_ticks_to_us(gl_renderer_perf_ticks() - t_draw)));
    }
    // Runs on success and failure alike, so no captured eye is left staged for a later pair.
    gl_renderer_stereo_stage_reset();
    g_session.pair_under_way = 0;
    psx_frame_trace_add(18, uint32_t(trace_ticks_to_us(gl_renderer_perf_ticks() - t0)));
    return result;
}

// A value not strictly between 0 and 1000, NaN included, clears the host budget and still returns
// 1.
int psx_mod_stereo_set_budget_ms(double ms)
{
    s_pairs.xr_budget_ms = (ms > 0 && ms < 1000) ? ms : 0;
    return 1;
}

// Invalidating the geometry keeps the next pair from counting a second reset.
int psx_mod_stereo_reset_budget(void)
{
    stereo_shed_policy_reset(&s_pairs.shed);
    s_pairs.geometry_valid = false;
    s_pairs.xr_budget_ms = 0;
    ++g_session.stereo.budget_resets;
    return 1;
}

}  // extern "C"
