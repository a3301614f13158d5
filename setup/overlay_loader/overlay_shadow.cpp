// The native-versus-interpreter shadow comparison and the function-pointer
// log. A comparison runs the interpreter for real while recording its memory
// trace, then runs the native function on a copy of the starting context
// against that trace, and compares the two contexts; the interpreter's result
// is always the one kept, so a wrong native function cannot harm the game.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/atomic_write.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/hash.h"
#include "runtime/bus/lockstep.h"
#include "runtime/bus/mmio.h"
#include "runtime/bus/setup_services.h"
#include "runtime/cpu/exec_state.h"
#include "runtime/cpu/guest_dispatch.h"
#include "runtime/cpu/icache.h"
#include "runtime/cpu/interpreter_calls.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/hw/clock.h"
#include "runtime/native/dirty_ram_dispatch.h"
#include "setup/overlay_loader/overlay_loader_state.h"

using namespace overlay;
using namespace overlay::detail;

namespace {

// Kind 0 is left free to mean "no difference". compare_contexts yields the register, timing and
// stall kinds, while shadow_compare itself assigns KIND_REPLAY and KIND_THREAD_SWITCH. The numbers
// go unchanged into the stored records.
constexpr int KIND_PC = 1, KIND_GPR = 2, KIND_HI = 3, KIND_LO = 4, KIND_COP0 = 5, KIND_GTE_DATA = 6,
              KIND_GTE_CTRL = 7, KIND_MULDIV_READY = 8, KIND_GTE_READY = 9, KIND_LOAD_STALL = 10,
              KIND_STALL_REG = 11, KIND_PREV_DEST = 12, KIND_LAST_DEST = 13, KIND_STALL_ARM = 14, KIND_CYCLES = 15,
              KIND_REPLAY = 16, KIND_THREAD_SWITCH = 18;
// Bounds the native half's dispatch loop, so a function that keeps asking to continue elsewhere
// cannot hang the comparison.
constexpr int NATIVE_STEP_LIMIT = 8192;

// Ranges are half-open, and the subtraction runs only once phys is known not to be below the
// start, so it cannot wrap. With start 0x10000 and length 0x100, 0x100FF is inside and 0x10100 is
// not.
bool ranges_contain(const Candidate& c, uint32_t phys)
{
    for (int r = 0; r < c.range_count; ++r)
        if (phys >= c.starts[r] && phys - c.starts[r] < c.lengths[r]) return true;
    return false;
}

// Ranges that merely touch do not overlap: 0x1000 with length 0x100 ends where a range starting at
// 0x1100 begins, and 0x1100 < 0x1100 fails.
bool ranges_overlap(const Candidate& a, const Candidate& b)
{
    for (int i = 0; i < a.range_count; ++i)
        for (int k = 0; k < b.range_count; ++k)
            if (a.starts[i] < b.starts[k] + b.lengths[k] && b.starts[k] < a.starts[i] + a.lengths[i]) return true;
    return false;
}

// An address of 0 selects every candidate. Otherwise a candidate is selected when it starts at the
// address, covers it, or shares bytes with another candidate registered at that entry.
bool selected_for_diff(const Candidate& c)
{
    const uint32_t d = g->diff_addr & PHYS_MASK;
    if (!d) return true;
    if (c.entry == d || ranges_contain(c, d)) return true;
    for (int32_t o = entry_index_first(d); o >= 0; o = g->cand[o].next)
        if (&g->cand[o] != &c && ranges_overlap(c, g->cand[o])) return true;
    return false;
}

// Holds the first mismatch found; kind 0 means there was none. The two values are kept for
// reporting only.
struct Difference {
    int kind = 0;
    int index = 0;
    uint32_t native = 0, interp = 0;
};

// The comparison uses the operands' full width, but the stored values are cut to 32 bits. Cycle
// counts 0x100000005 and 0x5 therefore count as different although both are recorded as 5.
template <typename T>
bool differ(const T& a, const T& b, int kind, int index, Difference& d)
{
    if (a == b) return false;
    d = {kind, index, uint32_t(a), uint32_t(b)};
    return true;
}

// Stops at the first mismatch, so the order decides which kind is reported when several fields
// differ: pc first, cycle count last. Memory is not compared here, because the trace replay covers
// it.
Difference compare_contexts(const CPUState& n, const CPUState& i, uint64_t cycles_native, uint64_t cycles_interp)
{
    Difference d;
    if (differ(n.pc, i.pc, KIND_PC, 0, d)) return d;
    for (int r = 0; r < 32; ++r)
        if (differ(n.gpr[r], i.gpr[r], KIND_GPR, r, d)) return d;
    if (differ(n.hi, i.hi, KIND_HI, 0, d) || differ(n.lo, i.lo, KIND_LO, 0, d)) return d;
    for (int r = 0; r < 32; ++r)
        if (differ(n.cop0[r], i.cop0[r], KIND_COP0, r, d)) return d;
    for (int r = 0; r < 32; ++r)
        if (differ(n.gte_data[r], i.gte_data[r], KIND_GTE_DATA, r, d)) return d;
    for (int r = 0; r < 32; ++r)
        if (differ(n.gte_ctrl[r], i.gte_ctrl[r], KIND_GTE_CTRL, r, d)) return d;
    if (differ(n.muldiv_ready_cycle, i.muldiv_ready_cycle, KIND_MULDIV_READY, 0, d) ||
        differ(n.gte_ready_cycle, i.gte_ready_cycle, KIND_GTE_READY, 0, d))
        return d;
    // The byte size serves as the element count, which relies on load_stall having one-byte
    // elements.
    for (int b = 0; b < int(sizeof n.load_stall); ++b)
        if (differ(n.load_stall[b], i.load_stall[b], KIND_LOAD_STALL, b, d)) return d;
    if (differ(n.load_stall_reg, i.load_stall_reg, KIND_STALL_REG, 0, d) ||
        differ(n.load_prev_dest, i.load_prev_dest, KIND_PREV_DEST, 0, d) ||
        differ(n.load_last_dest, i.load_last_dest, KIND_LAST_DEST, 0, d) ||
        differ(n.load_stall_arm, i.load_stall_arm, KIND_STALL_ARM, 0, d) ||
        differ(cycles_native, cycles_interp, KIND_CYCLES, 0, d))
        return d;
    return {};
}

// What a comparison saves before it forces native execution off and
// interrupt checks suppressed.
void save_switches()
{
    // The saved values live in the shared state rather than in locals, so
    // shadow_cleanup_after_escape can restore them when shadow_compare never returns. One set is
    // enough because shadow_applies refuses a comparison while another is open.
    g->shadow_saved_native_exec = g->native_exec;
    g->shadow_saved_suppress = g->suppress_irq;
    g->shadow_saved_mmio_watch = uint32_t(g_shadow_mmio_watch);
    g->shadow_saved_phase = g_exec_phase;
    g->shadow_saved_call_bail = g_psx_call_bail;
    g->shadow_saved_func = g_debug_current_func_addr;
    g->shadow_saved_irq_suppressed = g->irq_suppressed;
    g->shadow_saved_ratelimit_count = g->irq_ratelimit_count;
    g->suppress_irq = 1;
    g->native_exec = 0;
}

// Takes back what the two halves did to the counters and the bail flag, so a bail raised only to
// stop the native half does not reach the caller. The execution phase is not included; callers
// restore it themselves.
void restore_call_state()
{
    g_debug_current_func_addr = g->shadow_saved_func;
    g->irq_suppressed = g->shadow_saved_irq_suppressed;
    g->irq_ratelimit_count = g->shadow_saved_ratelimit_count;
    g_psx_call_bail = g->shadow_saved_call_bail;
}

void restore_switches()
{
    g->native_exec = g->shadow_saved_native_exec;
    g->suppress_irq = g->shadow_saved_suppress;
}

// Each way out of a comparison must end here: with in_shadow left set, shadow_applies would refuse
// all later comparisons.
void finish()
{
    restore_switches();
    g->in_shadow = false;
    g->shadow_cand = -1;
}

// Filled in by ls_shadow_replay_end; stays all zero when no replay was started.
struct ReplayResult {
    uint32_t trace_ops = 0, replay_ops = 0, kind = 0, pc = 0, addr = 0, expected = 0, actual = 0;
};

// Two limits apply: 512 records in total and 16 per entry address, so one function that keeps
// diverging cannot fill the table. Once a limit is reached new records are dropped and the
// earliest ones stay.
void add_record(const Candidate& c, const Difference& d, uint64_t cyc_native, uint64_t cyc_interp,
                const ReplayResult& rr)
{
    if (g->sdiv_n >= SHADOW_RECORD_CAP) return;
    int same = 0;
    for (int i = 0; i < g->sdiv_n; ++i) same += g->sdiv[i].addr == c.entry;
    if (same >= SHADOW_RECORDS_PER_ENTRY) return;
    LoaderState::ShadowRecord& r = g->sdiv[g->sdiv_n++];
    r = {};
    r.seq = g->shadow_calls;
    r.addr = c.entry;
    r.kind = d.kind;
    r.index = d.index;
    r.cycle_native = cyc_native;
    r.cycle_interp = cyc_interp;
    r.trace_ops = rr.trace_ops;
    r.replay_ops = rr.replay_ops;
    r.trace_kind = rr.kind;
    r.trace_pc = rr.pc;
    r.trace_addr = rr.addr;
    r.trace_expected = rr.expected;
    r.trace_actual = rr.actual;
    // Copied for every kind, so it is a register number only when kind says so.
    r.reg = d.index;
    r.reg_native = d.native;
    r.reg_interp = d.interp;
    r.hi = d.kind == KIND_HI;
    r.lo = d.kind == KIND_LO;
    // No RAM offset is determined here, and -1 keeps that distinct from offset 0.
    r.ram_off = -1;
}

// The function-pointer log: allocated on first use, only when switched on.
struct FpRecord {
    uint64_t seq, cycle;
    uint32_t addr, in_crc, out_crc;
    int32_t native;
    // 34 words are the 32 general registers, then hi and lo. They are copied straight from
    // OverlayRegsSnapshot, so its layout has to match.
    uint32_t in_regs[34], out_regs[34];
};
FpRecord* s_fp = nullptr;
// Counts every record ever logged, not the slots in use; the slot is derived from it.
uint64_t s_fp_seq = 0;

// Skips register 0 and hashes 33 words: registers 1 to 31, then hi and lo. This depends on hi and
// lo directly following gpr in the snapshot.
uint32_t snapshot_crc(const OverlayRegsSnapshot& s) { return crc32_compute(&s.gpr[1], 33 * sizeof(uint32_t)); }

}  // namespace

namespace overlay::detail {

// Without a chosen address a candidate is compared until it has 32 clean passes in a row. With one
// set, selected candidates are compared every time. Entries below 0x10000 are left out.
bool shadow_applies(const Candidate& c, uint32_t phys)
{
    return g->diff_mode && !g->in_shadow && phys >= KERNEL_END && selected_for_diff(c) &&
           (g->diff_addr || c.diff_passes < CLEAN_COMPARISONS);
}

// Returns 1 on every path, because the interpreter has already run the function and cpu holds its
// result. If control escapes from either half, the code below the call never runs and
// shadow_cleanup_after_escape has to undo the setup.
int shadow_compare(CPUState* cpu, int ci, uint32_t pc)
{
    Candidate& c = g->cand[ci];
    g->in_shadow = true;
    g->shadow_epoch = g_exc_setjmp_epoch;
    save_switches();
    g->shadow_scheduler_bail = false;
    // Must be taken before the interpreter changes cpu: it is the native half's starting context
    // and the source of its return address.
    const CPUState snapshot = *cpu;
    const uint64_t cycle0 = psx_get_cycle_count();
    const uint64_t exceptions0 = irq_delivery::exception_entries();

    // Interpreter half: the run that stands.
    const bool recording = ls_shadow_record_begin();
    const bool icache = recording && psx_icache_shadow_record_begin();
    // Runs even when recording could not start, since this is the game's real execution; only the
    // comparison is then dropped.
    dirty_ram_dispatch(cpu, pc, cpu->gpr[31]);
    uint32_t trace_ops = 0;
    int32_t exception_seen = 0;
    const bool replayable = recording && ls_shadow_record_end(&trace_ops, &exception_seen);
    ++g->shadow_calls;
    const CPUState interp = *cpu;
    const uint64_t cycles_interp = psx_get_cycle_count() - cycle0;
    // An exception or an unusable trace leaves nothing the native half could be held to. The run
    // counts as skipped, and the candidate's pass count stays as it was.
    if (!replayable || exception_seen || irq_delivery::exception_entries() != exceptions0) {
        ++g->shadow_skipped_dev;
        if (icache) psx_icache_shadow_abort();
        restore_call_state();
        g_exec_phase = g->shadow_saved_phase;
        finish();
        return 1;
    }

    // Native half, on a copy, against the recorded trace.
    CPUState native = snapshot;
    // Each setup step below keeps its own flag, so the teardown ends just those that began.
    const uint32_t saved_replay_active = g_ls_replay_active;
    const bool replay = ls_shadow_replay_begin();
    if (replay) g_ls_replay_active = 1;
    const bool icache_replay = replay && icache && psx_icache_shadow_replay_begin();
    const bool cycle_replay = replay && psx_cycle_replay_begin(cycle0);
    const bool sandbox = gte_replay_side_effects_begin();
    bool ran = false;
    if (replay && cycle_replay && sandbox && !tier_hold_active()) {
        // Marks the native half as running. The thread-switch bail and the escape cleanup use it
        // to tell the two halves apart.
        g->shadow_cand = ci;
        // The native half repeats what the interpreter just did: the GTE's
        // precision tables stay as the interpreter left them.
        gte_precision_speculative_begin();
        native.pc = pc;
        call_candidate(&native, c);
        const uint32_t ret = snapshot.gpr[31];
        // Native code can come back with pc set to where execution should continue. The loop
        // follows such requests until pc is 0 or the caller's return address, a bail is raised, or
        // the step limit is reached.
        for (int steps = 0; native.pc && !g_psx_call_bail && steps < NATIVE_STEP_LIMIT && native.pc != ret; ++steps) {
            const uint32_t target = native.pc;
            // Cleared first, so a non-zero pc after the call is a new request and not the old
            // target.
            native.pc = 0;
            g_exec_phase = 3;
            psx_dispatch_call(&native, target, ret);
        }
        g_exec_phase = g->shadow_saved_phase;
        gte_precision_speculative_end();
        g->shadow_cand = -1;
        ran = true;
    }
    if (sandbox) gte_replay_side_effects_end();
    // Both halves are measured from cycle0, so elapsed counts are compared: a start at 1000 and an
    // end at 1250 give 250 on either side.
    const uint64_t cycles_native = cycle_replay ? psx_cycle_replay_end() - cycle0 : 0;
    // A recorded instruction-cache trace is closed exactly once, by ending its replay or, if none
    // began, by aborting it.
    if (icache_replay)
        psx_icache_shadow_replay_end();
    else if (icache)
        psx_icache_shadow_abort();
    ReplayResult rr;
    bool replay_ok = false;
    if (replay)
        replay_ok = ls_shadow_replay_end(&rr.trace_ops, &rr.replay_ops, &rr.kind, &rr.pc, &rr.addr, &rr.expected,
                                         &rr.actual);
    else
        ls_shadow_abort();
    g_ls_replay_active = saved_replay_active;
    restore_call_state();

    Difference d;
    // Without a completed, matching replay the native context proves nothing, so the registers are
    // not compared.
    if (!ran || !replay_ok)
        d.kind = KIND_REPLAY;
    else
        d = compare_contexts(native, interp, cycles_native, cycles_interp);
    // Reported only when everything else agrees, so a register mismatch takes precedence over the
    // thread switch.
    if (!d.kind && g->shadow_scheduler_bail) d.kind = KIND_THREAD_SWITCH;
    if (!d.kind) {
        if (c.diff_passes < CLEAN_COMPARISONS) ++c.diff_passes;
        finish();
        return 1;
    }
    // A divergence throws away earlier clean passes; the count towards 32 starts again.
    c.device_touch = 1;
    c.diff_passes = 0;
    ++g->shadow_divs;
    if (d.kind == KIND_THREAD_SWITCH && c.state != BLACKLISTED) {
        // valid_count covers candidates in the VALID state only, so the old state must be checked
        // before it is overwritten. A STALE one is no longer in the count.
        if (c.state == VALID) --g->stats.valid_count;
        c.state = BLACKLISTED;
        record("blacklist shadow scheduler divergence 0x%08X", c.entry);
    }
    // Only the first divergence keeps both full register sets; later ones get just a summary
    // record.
    if (!g->detail.captured) {
        LoaderState::ShadowDetail& det = g->detail;
        det.captured = true;
        det.addr = c.entry;
        std::memcpy(det.native_gpr, native.gpr, sizeof det.native_gpr);
        std::memcpy(det.interp_gpr, interp.gpr, sizeof det.interp_gpr);
        det.native_hi = native.hi;
        det.interp_hi = interp.hi;
        det.native_lo = native.lo;
        det.interp_lo = interp.lo;
    }
    add_record(c, d, cycles_native, cycles_interp, rr);
    finish();
    return 1;
}

// Stands in for the teardown that shadow_compare could not reach. The flags showing which steps
// had begun are lost with its locals, so the replay and trace steps are closed unconditionally.
void shadow_cleanup_after_escape(void)
{
    // Read before finish() resets shadow_cand. An escape from the interpreter half leaves it at
    // -1, and the candidate is then not marked.
    const bool native_half = g->shadow_cand >= 0;
    if (native_half) g->cand[g->shadow_cand].device_touch = 1;
    gte_replay_side_effects_end();
    psx_cycle_replay_end();
    psx_icache_shadow_abort();
    ls_shadow_abort();
    ++g->shadow_escapes;
    if (native_half) {
        ++g->shadow_escapes_native;
        gte_precision_speculative_end();
    }
    g_shadow_mmio_watch = int32_t(g->shadow_saved_mmio_watch);
    g_exec_phase = g->shadow_saved_phase;
    restore_call_state();
    finish();
}

}  // namespace overlay::detail

extern "C" {

int psx_overlay_shadow_diff_active(void) { return g->in_shadow ? 1 : 0; }

// In the native half the switch is refused: the bail flag stops the dispatch loop and the outcome
// is noted for the comparison. In the interpreter half, or outside a comparison, it returns 0 and
// changes nothing.
int32_t overlay_loader_shadow_native_thread_switch_bail(void)
{
    if (!g->in_shadow || g->shadow_cand < 0) return 0;
    g->shadow_scheduler_bail = true;
    g_psx_call_bail = 1;
    return 1;
}

int32_t overlay_fp_enabled(void)
{
    // Read once per process, so later changes to the variable have no effect. Unset, empty, or any
    // value beginning with 0 means off.
    static const int32_t enabled = [] {
        const char* v = std::getenv("PSX_OVERLAY_FP_LOG");
        return (v && *v && *v != '0') ? 1 : 0;
    }();
    return enabled;
}

void overlay_regs_snap(OverlayRegsSnapshot* snap, const CPUState* cpu)
{
    if (!snap || !cpu) return;
    std::memcpy(snap->gpr, cpu->gpr, sizeof snap->gpr);
    snap->hi = cpu->hi;
    snap->lo = cpu->lo;
}

uint32_t overlay_regs_crc(const CPUState* cpu)
{
    OverlayRegsSnapshot s;
    overlay_regs_snap(&s, cpu);
    return snapshot_crc(s);
}

// Always returns the hash of the registers after the call, even when nothing is logged because
// before is null or the allocation failed.
uint32_t overlay_fp_log(uint32_t pc, const OverlayRegsSnapshot* before, const CPUState* cpu, int32_t native)
{
    OverlayRegsSnapshot after;
    overlay_regs_snap(&after, cpu);
    const uint32_t out_crc = snapshot_crc(after);
    if (!before) return out_crc;
    // 65536 records of 304 bytes take 19 MiB, hence the allocation on first use.
    if (!s_fp) s_fp = static_cast<FpRecord*>(std::calloc(FP_LOG_CAP, sizeof(FpRecord)));
    if (!s_fp) return out_crc;
    const uint64_t seq = s_fp_seq++;
    // The mask works because the capacity is a power of two: record 65536 lands in slot 0 and
    // replaces the oldest.
    FpRecord& r = s_fp[seq & (FP_LOG_CAP - 1)];
    r.seq = seq;
    r.cycle = psx_get_cycle_count();
    r.addr = pc & PHYS_MASK;
    r.in_crc = snapshot_crc(*before);
    r.out_crc = out_crc;
    r.native = native;
    std::memcpy(r.in_regs, before, sizeof r.in_regs);
    std::memcpy(r.out_regs, &after, sizeof r.out_regs);
    return out_crc;
}

// Returns the number of records written, or -1 for an empty path or a failed write. With nothing
// logged it writes an empty array and returns 0.
int overlay_loader_write_fp_file(const char* path)
{
    if (!path || !*path) return -1;
    const uint64_t total = s_fp_seq;
    const uint64_t n = total < FP_LOG_CAP ? total : FP_LOG_CAP;
    std::string text = "[";
    char buf[512];
    auto regs = [&](const uint32_t* words) {
        text += '[';
        for (int i = 0; i < 34; ++i) {
            std::snprintf(buf, sizeof buf, "%s\"0x%08X\"", i ? "," : "", words[i]);
            text += buf;
        }
        text += ']';
    };
    for (uint64_t k = 0; k < n; ++k) {
        // Walks from oldest to newest. After 65600 records the first one written is number 64,
        // since 0 to 63 have been overwritten.
        const FpRecord& r = s_fp[(total - n + k) & (FP_LOG_CAP - 1)];
        std::snprintf(buf, sizeof buf,
                      "%s{\"seq\":%llu,\"cycle\":%llu,\"addr\":\"0x%08X\",\"in\":\"0x%08X\",\"out\":\"0x%08X\","
                      "\"native\":%d,\"in_regs\":",
                      k ? ",\n" : "", (unsigned long long)r.seq, (unsigned long long)r.cycle, r.addr, r.in_crc,
                      r.out_crc, r.native);
        text += buf;
        regs(r.in_regs);
        text += ",\"out_regs\":";
        regs(r.out_regs);
        text += '}';
    }
    text += "]\n";
    std::string error;
    if (!psx::atomic_write_file(path, text, &error)) return -1;
    return int(n);
}

}  // extern "C"
