/*
 * Runs a mod's callback as a transaction on the guest machine and puts the machine back
 * afterwards. render_transaction checks arguments and status, begins the GL side, saves the
 * checkpoint, freezes the guest clock, runs the callback, ends the GL side with commit or discard,
 * restores the checkpoint and, when asked, verifies the restore. A watchdog overrun or a refused
 * device read jumps out of the callback into run_guarded, after which the same teardown follows.
 * Planning prepares the generation that the next pass opens. The state is shared through
 * g_session, and a transaction cannot start inside another.
 */
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/bus/cpu_state.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/mod_memory.h"
#include "runtime/bus/render_pass_services.h"
#include "runtime/bus/setup_services.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/gpu/gpu_precision.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/gte/gte_projection.h"
#include "runtime/gte/host_services.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/cycle_freeze.h"
#include "runtime/hw/dma.h"
#include "runtime/bus/lockstep.h"
#include "runtime/native/dirty_ram_dispatch.h"
#include "runtime/render/passes/frame_trace.h"
#include "runtime/render/passes/pass_checkpoint.h"
#include "runtime/render/passes/pass_switches.h"
#include "runtime/render/passes/render_pass.h"
#include "runtime/render/passes/render_pass_state.h"
#include "runtime/savestate/rewind.h"
#include "runtime/savestate/rollback_selfcheck.h"

namespace render_pass {

Session g_session;

namespace {

constexpr uint64_t kWatchdogCycles = 8000000;
constexpr uint64_t kFaultLimit = 8;
constexpr uint64_t kSpanBudget = 1000000;

// The abort point of the callback under way. The frames between the jump and
// this point (guest code, the memory bus, the clock's service) own nothing that
// needs releasing; everything they leave behind is restored from the checkpoint.
sigjmp_buf s_abort_point;
// Nonzero only while the callback runs. Outside that time the jump has no live frame to land in,
// so the fault handlers just count and return.
volatile int s_abort_armed = 0;
int (*s_fast_forward)(void) = nullptr;

double s_ms_per_tick = 0.0;

// Transaction kinds map to the status type of their request.
int status_type(int kind)
{
    if (kind == -1) return 0;
    if (kind == -2) return 2;
    return kind >= 2 ? 3 : 1;
}

double ms_of(uint64_t ticks)
{
    // A frequency of 0 is not kept as final: the factor stays 0 and the next call asks again. At
    // 10,000,000 ticks per second, 25,000 ticks give 2.5 ms.
    if (s_ms_per_tick == 0.0) {
        const uint64_t f = gl_renderer_perf_frequency();
        s_ms_per_tick = f ? 1000.0 / double(f) : 0.0;
    }
    return double(ticks) * s_ms_per_tick;
}

void average(double& avg, double sample) { avg = avg > 0 ? 0.9 * avg + 0.1 * sample : sample; }

void record_failure()
{
    g_session.stats.last_failure = g_session.attempt;
}

uint64_t watchdog_cycles()
{
    static bool read = false;
    static uint64_t limit = kWatchdogCycles;
    if (!read) {
        read = true;
        if (const char* v = std::getenv("PSX_RENDER_PASS_WATCHDOG"); v && *v) {
            char* end = nullptr;
            const unsigned long long n = std::strtoull(v, &end, 10);
            // Accepts 1000 to 7999999, so the watchdog can be shortened but not lengthened; with
            // 500 or 9000000 the default stays. The variable is read once per process, at the
            // first clock freeze.
            if (end != v && n >= 1000 && n < kWatchdogCycles) {
                limit = n;
                std::fprintf(stderr,
                             "lumivane: render pass watchdog lowered to %llu guest cycles (PSX_RENDER_PASS_WATCHDOG)\n",
                             n);
            }
        }
    }
    return limit;
}

void log_context(const char* what)
{
    const CPUState* c = g_session.pass_cpu;
    if (!c) return;
    std::fprintf(stderr, "%s pc=0x%08X function=0x%08X ra=0x%08X last_store=0x%08X\n", what, c->pc,
                 g_debug_current_func_addr, c->gpr[31], g_debug_last_store_pc);
}

[[noreturn]] void leave_callback() { siglongjmp(s_abort_point, 1); }

void watchdog_overrun()
{
    RenderPassStats& st = g_session.stats;
    ++st.watchdog;
    st.watchdog_fired = 1;
    if (st.watchdog <= 4) log_context("lumivane: render pass watchdog");
    // Disarmed before the jump, so that a later fault in the same transaction cannot jump into a
    // frame that has already returned.
    if (s_abort_armed) {
        s_abort_armed = 0;
        leave_callback();
    }
}

void note_fault(const char* reason)
{
    RenderPassStats& st = g_session.stats;
    ++st.aborted;
    if (st.aborted <= 4) {
        const char* detail = pass_checkpoint::abort_detail();
        std::fprintf(stderr, "lumivane: render pass rolled back (%s%s%s)\n", reason,
                     detail[0] ? "; restored skipped exits: " : "", detail);
    }
    pass_checkpoint::clear_abort_detail();
    // The three counters are summed, and vram_leaks counts leaks rather than passes: one pass with
    // 8 of them is enough to disable the engine until the session is reset.
    if (st.vram_leaks + st.watchdog + st.device_reads >= kFaultLimit && !st.disabled) {
        st.disabled = 1;
        std::fprintf(stderr, "lumivane: render passes disabled for this session after %u faults\n",
                     unsigned(kFaultLimit));
    }
}

bool verify_on()
{
    static int on = -1;
    if (on < 0) on = pass_switch_on(std::getenv("PSX_RENDER_PASS_VERIFY")) ? 1 : 0;
    return on == 1;
}

bool baseline_reuse_enabled()
{
    if (g_session.baseline_enabled < 0) {
        // Reuse is on unless the value starts with 0, so unset and empty mean on, unlike with
        // pass_switch_on. The answer is kept in the session, where a verify mismatch can overwrite
        // it with 0.
        const char* v = std::getenv("PSX_STEREO_BASELINE");
        g_session.baseline_enabled = (v && v[0] == '0') ? 0 : 1;
    }
    return g_session.baseline_enabled == 1;
}

// Runs the callback with the abort armed. Kept apart so that the jump lands in
// a frame whose only live values are the arguments and the result slot.
__attribute__((noinline)) int run_guarded(PsxRenderPassFn fn, CPUState* ctx, void* user, uint32_t phase,
                                          int* ok_out)
{
    // The direct call yields 0 and goes on; a jump lands here with 1, and the function returns 0
    // for "aborted" with *ok_out left as the caller set it. Arming has to come after this line,
    // once the jump has somewhere to land.
    if (sigsetjmp(s_abort_point, 0) != 0) return 0;
    s_abort_armed = 1;
    *ok_out = fn(ctx, user, phase) != 0;
    s_abort_armed = 0;
    return 1;
}

}  // namespace

void device_read_refused(uint32_t address, int width)
{
    RenderPassStats& st = g_session.stats;
    // Flag, count and record are written before the jump, which does not return. If the jump is
    // not armed, the flag still keeps the transaction from committing.
    g_session.device_read_fault = 1;
    ++st.device_reads;
    st.last_device_read = address;
    st.last_device_read_width = uint32_t(width);
    if (st.device_reads <= 4 && g_session.pass_cpu) {
        char what[64];
        std::snprintf(what, sizeof what, "lumivane: render pass device read=0x%08X", address);
        log_context(what);
    }
    g_session.attempt.reason = "device_read";
    record_failure();
    if (s_abort_armed) {
        s_abort_armed = 0;
        leave_callback();
    }
}

// 0 means a transaction may start; otherwise the first failing test decides the code: 3 disabled
// by faults, 4 wrong mode, 5 fast-forwarding, then whatever the GL side answers, and 6 for busy.
int transaction_status(int type)
{
    const Session& s = g_session;
    if (s.stats.disabled) return 3;
    const bool netplay = g_host_services.psx_netplay_active() != 0;
    // A lone local view is offered under netplay alone, a local pair only without it. Passes and
    // stereo run under netplay once permission was given.
    if (type == 2 && !netplay) return 4;
    if (type == 3 && netplay) return 4;
    if ((type == 0 || type == 1) && netplay && !s.netplay_allowed) return 4;
    if (psx_rewind_is_open() || psx_selfcheck_resim_active() || g_ls_mode || g_ls_replay_active) return 4;
    if (s_fast_forward && s_fast_forward()) return 5;
    if (const int gl = s.gl.unavailable(type)) return gl;
    // The nesting flag gives a callback that asks for another transaction a 6; there is one abort
    // point and one freeze record, which an inner run would overwrite.
    if (s.nesting || g_psx_guest_time_frozen || psx_get_in_exception() || dma_gpu_linked_list_active()) return 6;
    return 0;
}

// Whatever has succeeded must be undone on the way out: gl.begin by gl.end, the save by a restore,
// the projective begin by its end. An early return added between these steps has to do the same
// for the steps before it.
int render_transaction(CPUState* ctx, const PsxRenderRect* rect, PsxRenderPassFn fn, void* user, int kind)
{
    Session& s = g_session;
    RenderPassStats& st = s.stats;
    RenderStereoStats& so = s.stereo;
    const int type = status_type(kind);
    const int eye = kind & 1;
    const bool eye_kind = kind >= 0;

    s.attempt = RenderPassAttempt{};
    ++st.pass_attempts;
    s.attempt.attempt = st.pass_attempts;
    s.attempt.plan = s.plan_serial;
    s.attempt.guest_cycle = psx_cycle_count;
    psx_frame_trace_set_eye(-1);
    psx_frame_trace_clear_open_stages();

    if (rect) {
        s.attempt.struct_size = rect->struct_size;
        // The rectangle is read only when the caller's size covers it: 4 + 4 + 4 * 2 = 16 bytes.
        if (rect->struct_size >= 16) {
            s.attempt.alpha_q16 = rect->phase;
            s.attempt.x = rect->x, s.attempt.y = rect->y, s.attempt.w = rect->w, s.attempt.h = rect->h;
        }
    }
    // A pass needs a phase strictly between 0 and 65536, where 32768 is halfway. The other kinds
    // accept any phase.
    if (!rect || !ctx || !fn || rect->struct_size < 16 || rect->w == 0 || rect->h == 0 ||
        (kind == -1 && (rect->phase < 1 || rect->phase > 65535))) {
        ++st.argument_refused;
        s.attempt.reason = "arguments";
        s.attempt.status = uint32_t(transaction_status(type));
        record_failure();
        return 0;
    }
    const int status = transaction_status(type);
    if (status) {
        ++st.status_refused;
        s.attempt.reason = "status";
        s.attempt.status = uint32_t(status);
        record_failure();
        return 0;
    }
    // Pending cycles are flushed before psx_cycle_count is compared for reuse and taken as c0.
    if (g_overlay_flush_pending_cycles) g_overlay_flush_pending_cycles();
    const uint64_t t0 = gl_renderer_perf_ticks();
    // The first pass after a plan opens its generation. open_generation is cleared once gl.begin
    // has succeeded, so if the first phase is refused there, the next one opens it instead.
    const int opens = kind == -1 && s.open_generation;

    const bool traced = eye_kind && !s.capture_only && psx_frame_trace_enabled();
    uint64_t prims0 = 0, tex0 = 0, texels0 = 0;
    if (traced) {
        s.gl.scene_prims(&prims0, &tex0);
        texels0 = s.gl.uploaded_texels();
        psx_frame_trace_set_eye(eye);
    }
    // Tells the GL side that the guest has not moved since the last restore: same plan, same cycle
    // count, same number of stores. Local views and the pass that opens a generation never claim
    // this.
    const int reusable = kind != -2 && !opens && s.restored_valid && s.restored_plan == s.plan_serial &&
                         s.restored_cycle == psx_cycle_count && s.restored_stores == g_guest_store_count;

    auto gl_diag = [&] { s.gl.begin_diag(&s.attempt.gl); };
    if (!s.gl.begin(kind, rect, opens, s.plan_period, reusable)) {
        gl_diag();
        ++st.begin_refused;
        s.attempt.reason = s.attempt.gl.reason ? s.attempt.gl.reason : "gl_begin";
        s.attempt.status = s.attempt.gl.status;
        record_failure();
        return 0;
    }
    s.open_generation = 0;
    const uint32_t leaks_before = s.gl.leaks();
    // An eye can share the checkpoint of the eye before it: baseline_ready is left set when an eye
    // commits. A capture-only eye takes part just when capture_pair is set as well.
    const bool baseline = eye_kind && s.baseline_ready && baseline_reuse_enabled() && (!s.capture_only || s.capture_pair);

    // With the save failed there is no checkpoint to restore, only the GL side to close.
    // Diagnostics and status are taken before gl.end does that.
    if (!pass_checkpoint::save(ctx, baseline)) {
        gl_diag();
        ++st.checkpoint_refused;
        s.attempt.status = uint32_t(transaction_status(type));
        s.gl.end(kind, 0, 0);
        s.attempt.reason = pass_checkpoint::failure() ? pass_checkpoint::failure() : "checkpoint";
        record_failure();
        return 0;
    }
    const bool projective = eye_kind && !s.capture_only;
    if (projective && !gpu_render_projective_begin()) {
        gl_diag();
        s.attempt.status = uint32_t(transaction_status(type));
        s.gl.end(kind, 0, 0);
        pass_checkpoint::restore(ctx);
        s.attempt.reason = "projective_pgxp";
        record_failure();
        return 0;
    }
    if (baseline) {
        ++so.checkpoint_reuses;
    } else {
        ++so.checkpoint_saves;
        so.checkpoint_ram_bytes += pass_checkpoint::ram_bytes_saved();
    }
    const bool verify = verify_on();
    const uint64_t pre = verify ? pass_checkpoint::state_hash(ctx) : 0;

    const uint64_t t1 = gl_renderer_perf_ticks();
    const uint64_t c0 = psx_cycle_count;
    s.nesting = 1;
    s.device_read_fault = 0;
    if (eye_kind) {
        so.eye_cycles[eye] = c0;
        so.eye_hashes[eye] = pre;
    }
    psx_cycle_freeze_begin(&s.freeze, watchdog_cycles(), watchdog_overrun);
    // A plain pass counts as local while netplay runs with permission; local views and the views
    // of a local pair always do.
    const bool local_scope = kind == -2 || kind == 2 || kind == 3 ||
                             (kind == -1 && g_host_services.psx_netplay_active() && s.netplay_allowed);
    if (local_scope) s.local_scope = 1;
    // A view restricted to local renders gets its wide margins only inside one.
    gpu_ws_set_local_view_scope(1);

    s.pass_cpu = ctx;
    int ok = 0;
    if (run_guarded(fn, ctx, user, rect->phase, &ok)) {
        if (!ok) ++st.discarded;
        // A callback that returned normally must leave the host nesting as it found it. An
        // imbalance costs an eye its commit, while an ordinary pass is just counted and reported.
        if (verify && !pass_checkpoint::nesting_balanced()) {
            ++st.verify_mismatch;
            if (eye_kind) ok = 0;
            std::fprintf(stderr, "lumivane: RENDER PASS VERIFY mismatch (host nesting not balanced after the pass)\n");
        }
    } else {
        if (g_overlay_flush_pending_cycles) g_overlay_flush_pending_cycles();
        // The differences from the checkpoint must be described here, before the restore removes
        // them.
        if (pass_checkpoint::nesting_describe(s.freeze.bb_defer) > 0) ++st.nesting_repairs;
        std::snprintf(st.last_abort_detail, sizeof st.last_abort_detail, "%s", pass_checkpoint::abort_detail());
        ok = 0;
    }
    st.guest_cycles_last = psx_cycle_count - c0;
    psx_frame_trace_clear_open_stages();
    if (eye_kind) gte_render_view_get(so.eye_view[eye]);

    const uint64_t t2 = gl_renderer_perf_ticks();
    s.pass_cpu = nullptr;
    const uint32_t new_leaks = s.gl.leaks() - leaks_before;
    st.vram_leaks += new_leaks;
    const bool commit = ok && new_leaks == 0 && !s.device_read_fault;
    const int end_ok = s.gl.end(kind, commit ? rect->phase : 0, commit ? 1 : 0);
    int result = commit && end_ok;
    if (eye_kind && !end_ok) {
        so.last_failure = "eye_capture";
        result = 0;
    }

    const uint64_t t3 = gl_renderer_perf_ticks();
    s.local_scope = 0;
    gpu_ws_set_local_view_scope(0);
    if (projective) gpu_render_projective_end();
    pass_checkpoint::restore(ctx);
    psx_cycle_freeze_end(&s.freeze);
    s.nesting = 0;
    // Only a committed local view clears this. The cycle and store counts are read after the
    // restore, because the next call's reuse test compares the guest's counts with them.
    s.restored_valid = !result || kind != -2;
    s.restored_plan = s.plan_serial;
    s.restored_cycle = psx_cycle_count;
    s.restored_stores = g_guest_store_count;

    const uint64_t t4 = gl_renderer_perf_ticks();
    average(st.avg_begin_ms, ms_of(t1 - t0));
    average(st.avg_guest_ms, ms_of(t2 - t1));
    average(st.avg_end_ms, ms_of(t3 - t2));
    average(st.avg_restore_ms, ms_of(t4 - t3));
    if (traced) {
        const int base = eye ? frame_trace::STAGE_EYE_BEGIN_R : frame_trace::STAGE_EYE_BEGIN_L;
        psx_frame_trace_add(base + 0, uint32_t(trace_ticks_to_us(t1 - t0)));
        psx_frame_trace_add(base + 1, uint32_t(trace_ticks_to_us(t2 - t1)));
        psx_frame_trace_add(base + 2, uint32_t(trace_ticks_to_us(t3 - t2)));
        psx_frame_trace_add(base + 3, uint32_t(trace_ticks_to_us(t4 - t3)));
        uint64_t prims1 = 0, tex1 = 0;
        s.gl.scene_prims(&prims1, &tex1);
        psx_frame_trace_draw(eye, uint32_t(prims1 - prims0), uint32_t(tex1 - tex0));
        psx_frame_trace_eye_cycles(eye, uint32_t(st.guest_cycles_last));
        psx_frame_trace_gpu(2 * (s.gl.uploaded_texels() - texels0), new_leaks);
        psx_frame_trace_set_eye(-1);
        psx_frame_trace_clear_open_stages();
        if (baseline) psx_frame_trace_flag(frame_trace::FLAG_BASELINE_REUSED);
    }

    bool verified_ok = true;
    if (verify) {
        const uint64_t post = pass_checkpoint::state_hash(ctx);
        ++st.verify_checks;
        // The VRAM check runs only when the hashes agree, since a hash mismatch already settles
        // the matter. A mismatch withdraws an eye, whereas a pass keeps its result and is counted.
        if (post != pre || !s.gl.verify_vram()) {
            verified_ok = false;
            ++st.verify_mismatch;
            if (eye_kind) {
                so.last_failure = "restore_verify";
                result = 0;
            }
            // After a mismatch on a shared checkpoint, later eyes make a save of their own for the
            // rest of the session.
            if (baseline && baseline_reuse_enabled()) {
                s.baseline_enabled = 0;
                std::fprintf(stderr, "lumivane: pair baseline reuse disabled after a restore-verify mismatch\n");
            }
            if (st.verify_mismatch <= 8)
                std::fprintf(stderr, "lumivane: RENDER PASS VERIFY mismatch (state %016llx -> %016llx)\n",
                             (unsigned long long)pre, (unsigned long long)post);
            s.baseline_ready = 0;
        }
    }
    // Set by a committed eye and cleared by other transactions that get this far, so an eye that
    // follows a pass saves afresh.
    if (verified_ok) s.baseline_ready = eye_kind && result && (!s.capture_only || s.capture_pair);

    st.last_pass_ms = ms_of(gl_renderer_perf_ticks() - t0);
    average(st.avg_pass_ms, st.last_pass_ms);
    if (kind == -1) s.gl.note_cost(gl_renderer_perf_ticks() - t0);
    // A committed local view has its own counter and leaves here; a failed one goes on to the
    // fault tests below.
    if (kind == -2 && result) {
        ++st.local_views;
        st.watchdog_fired = 0;
        return 1;
    }
    // The first cause found is the one reported, leaks ahead of the watchdog and device reads. A
    // plain discard by the callback matches none of them and is not a fault.
    if (result) {
        ++st.passes;
    } else if (new_leaks) {
        note_fault("VRAM write outside the pass rect");
    } else if (st.watchdog_fired) {
        note_fault("guest-cycle watchdog");
    } else if (s.device_read_fault) {
        note_fault("read from an uncheckpointed device");
    }
    st.watchdog_fired = 0;
    if (kind == -1) s.gl.service_presents();
    return result;
}

}  // namespace render_pass

using namespace render_pass;

extern "C" {

int psx_mod_render_pass(CPUState* ctx, const PsxRenderRect* rect, PsxRenderPassFn fn, void* user)
{
    return render_transaction(ctx, rect, fn, user, -1);
}

int psx_mod_render_local_view(CPUState* ctx, const PsxRenderRect* rect, PsxRenderPassFn fn, void* user)
{
    Session& s = g_session;
    ++s.stats.local_attempts;
    // The sums are computed as int, so the 16-bit fields cannot wrap: x 1000 with width 24 reaches
    // 1024 and passes, width 25 does not.
    if (!rect || rect->struct_size <= 15 || rect->x + rect->w > 1024 || rect->y + rect->h > 512) {
        ++s.stats.argument_refused;
        s.attempt = RenderPassAttempt{};
        s.attempt.reason = "arguments";
        s.attempt.status = uint32_t(transaction_status(2));
        s.stats.last_failure = s.attempt;
        return 0;
    }
    // The copy gives the callback a phase of 0 whatever the caller wrote there, and leaves the
    // caller's rectangle unchanged.
    PsxRenderRect local = *rect;
    local.struct_size = 16;
    local.phase = 0;
    return render_transaction(ctx, &local, fn, user, -2);
}

int psx_mod_render_pass_plan(uint32_t period, uint32_t offset, uint32_t* out, uint32_t max)
{
    Session& s = g_session;
    // Cleared ahead of the checks: a refused plan must not leave an older generation waiting to be
    // opened.
    s.open_generation = 0;
    if (offset > 8 || period < 1 || period > 8 || !out || max == 0 || transaction_status(0) != 0 || !s.gl.plan)
        return 0;
    uint32_t wanted = 0;
    const uint32_t n = s.gl.plan(period, offset, out, max, &wanted);
    s.stats.wanted += wanted;
    if (n == 0) {
        if (wanted > 0) ++s.stats.refused;
        return 0;
    }
    ++s.stats.plans;
    s.stats.planned += n;
    ++s.plan_serial;
    s.open_generation = 1;
    s.plan_period = period;
    return int(n);
}

int psx_mod_render_pass_frame(CPUState* ctx, const PsxRenderPassFrameRequest* request, PsxRenderPassFn fn,
                              void* user)
{
    Session& s = g_session;
    // Refused by mode or setting, or disabled: the presentation blends real frames instead.
    const int status = transaction_status(0);
    // Status 2 or 3 selects blending (1); other codes, such as 5 while fast-forwarding, keep
    // holding for passes (2). The presentation is told only on a change, and the -1 of a new
    // session makes the first call count as one.
    const int blend = status == 2 || status == 3 ? 1 : 2;
    if (blend != s.crossfade && s.gl.interpolation_blend) s.gl.interpolation_blend(blend);
    s.crossfade = blend;
    if (!ctx || !request || !fn || request->size < 20 || request->period == 0 || request->w == 0 ||
        request->h == 0)
        return 0;
    uint32_t phases[16];
    const int n = psx_mod_render_pass_plan(request->period, request->offset, phases, 16);
    int committed = 0;
    for (int i = 0; i < n; ++i) {
        const PsxRenderRect r{16, phases[i], request->x, request->y, request->w, request->h};
        // A failed phase does not stop the rest: with 3 planned and the second discarded, the
        // result is 2.
        if (psx_mod_render_pass(ctx, &r, fn, user) == 1) ++committed;
    }
    return committed;
}

int psx_mod_render_pass_status(void) { return transaction_status(0); }
int psx_mod_render_local_view_status(void) { return transaction_status(2); }
int psx_mod_render_stereo_status(void) { return g_session.pair_under_way ? 6 : transaction_status(1); }

int psx_mod_render_view_offset(int32_t x, int32_t y, int32_t z)
{
    if (!g_psx_render_pass_active) return 0;
    const int32_t v[3] = {x, y, z};
    gte_render_view_set(v);
    return 1;
}

int psx_mod_render_view(const PsxRenderView* view)
{
    if (!g_psx_render_pass_active || !view || view->size < sizeof(PsxRenderView)) return 0;
    for (int32_t r : view->rotation)
        if (r < -4096 || r > 4096) return 0;
    for (int32_t t : view->translation)
        if (t < -65536 || t > 65536) return 0;
    if (view->projection > 1 || view->projection_distance > 65535 || view->float_pose > 1) return 0;
    if (view->projection && (view->scale_h <= 0 || view->scale_v <= 0)) return 0;
    if (view->float_pose) {
        // Written as a negated range so that NaN, which fails both comparisons, is refused.
        for (double r : view->rotation_f)
            if (!(r >= -1.001 && r <= 1.001)) return 0;
        for (double t : view->translation_f)
            if (!(t >= -65536.0 && t <= 65536.0)) return 0;
    }
    // The pose record and the coprocessor's share one layout.
    RenderPose pose;
    static_assert(sizeof pose == sizeof *view);
    std::memcpy(&pose, view, sizeof pose);
    gte_render_pose_set(&pose);
    return 1;
}

int psx_mod_run_guest_span(CPUState* ctx, uint32_t start, uint32_t stop)
{
    if (!g_psx_render_pass_active || !ctx) return 0;
    const int done = dirty_ram_run_span(ctx, start, stop, kSpanBudget) != 0;
    ++(done ? g_session.stats.spans : g_session.stats.span_failures);
    return done ? 1 : 0;
}

int psx_mod_set_render_pass_netplay(int allow)
{
    g_session.netplay_allowed = allow != 0;
    gl_renderer_pass_set_netplay_allowed(g_session.netplay_allowed);
    return 1;
}

int psx_mod_set_render_pass_flip(unsigned flip)
{
    if (flip > 1) return 0;
    gl_renderer_pass_set_flip_shown(flip == 1 ? 1 : 0);
    return 1;
}

int psx_mod_set_stereo_presentation(unsigned mode)
{
    if (mode > 1) return 0;
    return gl_renderer_stereo_set_presentation(int32_t(mode));
}

int psx_mod_set_local_pair_presentation(int on) { return gl_renderer_local_pair_set_presentation(on); }

// The presentation holds for passes (blend 2) until a frame of passes finds them refused.
void render_pass_crossfade_off(void) { g_session.crossfade = 2; }

int render_pass_netplay_enabled(void) { return g_session.netplay_allowed ? 1 : 0; }
int psx_mod_local_view_scope(void) { return g_session.local_scope; }

void render_pass_get_stats(RenderPassStats* out)
{
    if (!out) return;
    *out = g_session.stats;
    // Dropped writes are counted in a global array outside the session's stats, so they are filled
    // in on each query.
    std::memcpy(out->dropped, g_render_pass_dropped_writes, sizeof out->dropped);
}

RenderStereoStats* render_stereo_get_stats(RenderStereoStats* out)
{
    if (!out) return nullptr;
    *out = g_session.stereo;
    return out;
}

int render_pass_verification_enabled(void) { return verify_on() ? 1 : 0; }

void render_pass_set_fast_forward_query(int (*query)(void)) { s_fast_forward = query; }

}  // extern "C"
