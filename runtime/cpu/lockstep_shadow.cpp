/*
 * Checks compiled guest code against the interpreter: the memory accesses of a native stretch are
 * recorded, then the stretch is run again from a saved CPU context with the trace answering its
 * reads. Two checks share the one recorder. The block check goes from leader to leader, where
 * ls_at_leader replays the last recording and starts the next. The function check is armed by
 * ls_func_enter, starts recording at a leader, and is ended by ls_func_exit, which compares
 * registers as well; while it is active, leaders serve it alone. Either check stops at its first
 * divergence, kept for the JSON getters until ls_shadow_reset.
 */
#include "runtime/cpu/lockstep_shadow.h"

#include <cstdio>
#include <cstring>

#include "runtime/bus/frame_counter.h"
#include "runtime/bus/lockstep.h"
#include "runtime/bus/memory.h"
#include "runtime/cpu/interpreter.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/hw/clock.h"

namespace {

using namespace lockstep;

constexpr uint32_t kBlockStepCap = 512;
// Bounds a replay that strays into a loop the native run did not take.
constexpr uint32_t kFuncStepCap = 250000;
constexpr int kTraceKept = 48;

// Divergence kinds.
namespace block_kind {
// Each value is an index into kBlockNames, so the two must change together: 5 prints as read-addr.
// The reg, hi and lo names have no kind here, since blocks are compared by memory accesses only.
constexpr uint32_t NONE = 0, WRITE_VAL = 4, READ_ADDR = 5, WRITE_ADDR = 6, TRACE_EXHAUSTED = 7;
}
namespace func_kind {
constexpr uint32_t NONE = 0, GPR = 1, HI = 2, LO = 3, PC = 4, WRITE_VAL = 5, READ_ADDR = 6, WRITE_ADDR = 7,
                   TRACE_EXHAUSTED = 8, TRACE_LEFTOVER = 9, PATH_CAP = 10, UNSUPPORTED = 11;
}
const char* const kBlockNames[] = {"none", "reg", "hi", "lo", "write-val", "read-addr", "write-addr",
                                   "trace-exhausted", "compiled-extra-ops", "path-cap"};
const char* const kFuncNames[] = {"none", "gpr", "hi", "lo", "pc", "write-val", "read-addr", "write-addr",
                                  "trace-exhausted", "trace-leftover", "path-cap", "unsupported"};

struct TraceRec {
    uint32_t write, width, address, value;
};

// Once found is set its check starts no more recordings, so the first mismatch is never
// overwritten. trace_ops is the length of the recorded trace, replay_ops how far the replay had
// read in it when it stopped.
struct Divergence {
    int32_t found = 0;
    uint32_t kind = 0, frame = 0, block = 0, pc = 0, addr = 0, expected = 0, actual = 0;
    int32_t reg = 0;
    uint32_t trace_ops = 0, replay_ops = 0, steps = 0;
    int32_t div_idx = 0;
    int ntrace = 0;
    TraceRec trace[kTraceKept] = {};
};

struct Block {
    uint32_t lo = 0, hi = 0;
    int32_t record_only = 0;
    CPUState saved{};
    uint32_t saved_pc = 0;
    bool prev_valid = false;
    bool recording = false;
    uint64_t checked = 0;
    Divergence div;
};

// An active check becomes a recording one at a leader. segments counts the checks carried through,
// and the skipped counters say why others were dropped.
struct Func {
    uint32_t lo = 0, hi = 0;
    int32_t record_only = 0;
    bool active = false, recording = false, saw_irq = false;
    uint32_t entry = 0, frame = 0;
    CPUState saved{};
    uint64_t segments = 0, skipped_irq = 0, skipped_overflow = 0, skipped_unhandled = 0, skipped_conflict = 0,
             skipped_disabled = 0;
    Divergence div;
};

Block b;
Func f;

uint32_t phys(uint32_t a) { return a & 0x1FFFFFFF; }
uint32_t frame_now() { return uint32_t(s_frame_count); }
// Both ends are inclusive, so lo = hi = 100 checks frame 100 alone. A zero hi means closed,
// whatever lo is.
bool in_window(uint32_t lo, uint32_t hi, uint32_t frame) { return hi != 0 && frame >= lo && frame <= hi; }
// The first 64 KiB are left out: 0x8000FFFC fails and 0x80010000 passes. Physical addresses make
// the KSEG0 and KSEG1 views of a location equal.
bool in_ram(uint32_t pc) { return phys(pc) > 0xFFFF && phys(pc) < g_psx_ram_size; }

void update_hooks() { g_ls_hooks_on = (b.hi != 0 || f.hi != 0) ? 1 : 0; }

bool record_native()
{
    if (!ls_shadow_record_begin()) return false;
    g_ls_native_recording = 1;
    return true;
}

void end_native_recording()
{
    ls_shadow_record_end(nullptr, nullptr);
    g_ls_native_recording = 0;
}

void keep_trace(Divergence& d, uint32_t position)
{
    LsTraceStatus st{};
    ls_trace_status(&st);
    d.ntrace = 0;
    // The records leading up to the divergence, the one it stopped at included.
    const uint32_t end = position < st.n ? position + 1 : st.n;
    // With 200 records and a stop at position 100, end is 101 and first is 53, which keeps records
    // 53 to 100, 48 in all.
    const uint32_t first = end > uint32_t(kTraceKept) ? end - uint32_t(kTraceKept) : 0;
    for (uint32_t i = first; i < end; ++i) {
        TraceRec& r = d.trace[d.ntrace];
        if (!ls_trace_record(i, &r.write, &r.width, &r.address, &r.value)) break;
        ++d.ntrace;
    }
    d.div_idx = int32_t(position);
}

// Interpreter replay from a saved context with the trace answering reads; the
// replay charges no guest time and leaves the GTE's side tables alone.
struct Replay {
    uint32_t saved_unsupported_seen, saved_unsupported_pc, saved_unsupported_insn;
    const char* saved_reason;
    uint32_t saved_store_pc;
    bool sandbox = false, started = false;

    // The interpreter's unsupported-instruction report and last store pc are globals that outlive
    // the replay, so they are saved here and put back by the destructor. g_unsupported_seen is
    // cleared because a flag left from earlier would end the replay at its first instruction.
    Replay()
        : saved_unsupported_seen(uint32_t(g_unsupported_seen)), saved_unsupported_pc(g_unsupported_pc),
          saved_unsupported_insn(g_unsupported_insn), saved_reason(g_unsupported_reason),
          saved_store_pc(g_debug_last_store_pc)
    {
        started = ls_shadow_replay_begin() != 0;
        if (!started) return;
        g_ls_replay_active = 1;
        sandbox = gte_replay_side_effects_begin() != 0;
        g_unsupported_seen = 0;
    }
    // Also runs after a refused start, when it just writes the saved values back. Callers take the
    // mismatch status before this scope closes.
    ~Replay()
    {
        if (sandbox) gte_replay_side_effects_end();
        g_ls_replay_active = 0;
        if (g_ls_mode == MODE_REPLAY) g_ls_mode = MODE_OFF;
        g_unsupported_seen = int32_t(saved_unsupported_seen);
        g_unsupported_pc = saved_unsupported_pc;
        g_unsupported_insn = saved_unsupported_insn;
        g_unsupported_reason = saved_reason;
        g_debug_last_store_pc = saved_store_pc;
    }
    Replay(const Replay&) = delete;
    Replay& operator=(const Replay&) = delete;
};

bool trace_stopped()
{
    LsTraceStatus st{};
    ls_trace_status(&st);
    return st.mismatch != MISMATCH_NONE;
}

// A store into the block's own code page after it started (code loaded
// between two leaders) means a replay would run other instructions.
bool code_page_written(uint32_t block_pc)
{
    LsTraceStatus st{};
    ls_trace_status(&st);
    for (uint32_t i = 0; i < st.n; ++i) {
        uint32_t write = 0, width = 0, address = 0, value = 0;
        if (!ls_trace_record(i, &write, &width, &address, &value)) break;
        // Only the 4 KiB page of the block's first instruction is compared: for a block at
        // 0x80012340, stores to 0x80012000 through 0x80012FFF count.
        if (write && (phys(address) >> 12) == (phys(block_pc) >> 12)) return true;
    }
    return false;
}

// Runs the block from its saved context until control transfers, the next leader is reached or the
// trace disagrees. A block whose code page was stored to, or whose replay can't start, is not
// counted in checked.
void replay_block(uint32_t leader)
{
    if (code_page_written(b.saved_pc)) return;
    CPUState ctx = b.saved;
    uint32_t pc = b.saved_pc, replayed_pc = 0;
    LsTraceStatus st{};
    {
        Replay replay;
        if (!replay.started) return;
        for (uint32_t steps = 0; steps < kBlockStepCap; ++steps) {
            uint32_t next = 0;
            const int32_t r = exec_one(&ctx, pc, &next);
            const uint32_t after = r ? ctx.pc : next;
            if (trace_stopped() || g_unsupported_seen) {
                replayed_pc = pc;
                break;
            }
            if (r || after != pc + 4 || phys(after) == phys(leader)) break;
            pc = after;
        }
        ls_trace_status(&st);
    }
    ++b.checked;
    // MISMATCH_SHORT is accepted as no divergence for blocks, and so is a replay that ended on an
    // unsupported instruction without a mismatch.
    if (st.mismatch == MISMATCH_NONE || st.mismatch == MISMATCH_SHORT) return;
    Divergence& d = b.div;
    d.found = 1;
    if (st.mismatch == MISMATCH_VALUE) d.kind = block_kind::WRITE_VAL;
    else if (st.mismatch == MISMATCH_ACCESS) d.kind = st.mismatch_write ? block_kind::WRITE_ADDR : block_kind::READ_ADDR;
    else d.kind = block_kind::TRACE_EXHAUSTED;
    d.frame = frame_now();
    d.block = b.saved_pc;
    d.pc = replayed_pc;
    d.addr = st.address;
    d.expected = st.actual;   // the interpreter's side
    d.actual = st.expected;   // the recorded, compiled side
    d.trace_ops = st.n;
    d.replay_ops = st.pos;
    keep_trace(d, st.pos);
}

// Saves the context the next replay will start from. prev_valid is cleared first, so it stays
// false on every path that starts no recording.
void start_block(uint32_t block_pc, CPUState* cpu)
{
    b.prev_valid = false;
    if (phys(block_pc) < 0x10000 || phys(block_pc) >= g_psx_ram_size || g_ls_dirty_observe) return;
    if (!record_native()) return;
    b.saved = *cpu;
    b.saved_pc = block_pc;
    b.prev_valid = true;
    b.recording = true;
}

// Drops the recording without a replay. The recorder is aborted only if it is still in record mode
// for this check; otherwise it is left alone.
void stop_block_recording()
{
    if (b.recording && g_ls_mode == MODE_RECORD) ls_shadow_abort();
    g_ls_native_recording = 0;
    b.recording = false;
    b.prev_valid = false;
}

int write_trace(char* buf, int size, int at, const Divergence& d)
{
    for (int i = 0; i < d.ntrace; ++i) {
        // A record takes at most 32 characters, even with a ten-digit width, so with 48 bytes left
        // none is cut short and room remains for the closing bracket and brace.
        if (size - at < 48) break;
        const TraceRec& r = d.trace[i];
        at += std::snprintf(buf + at, size_t(size - at), "%s\"%c%u:%08X=%08X\"", i ? "," : "", r.write ? 'W' : 'R',
                            r.width, r.address, r.value);
    }
    if (size - at > 2) at += std::snprintf(buf + at, size_t(size - at), "]}");
    return at;
}

void func_divergence(uint32_t kind, const CPUState& ctx, const LsTraceStatus& st, uint32_t steps)
{
    Divergence& d = f.div;
    d.found = 1;
    d.kind = kind;
    d.frame = f.frame;
    d.block = f.entry;
    d.pc = ctx.pc;
    d.trace_ops = st.n;
    d.replay_ops = st.pos;
    d.steps = steps;
    keep_trace(d, st.pos);
}

}  // namespace

extern "C" {

uint32_t g_ls_hooks_on = 0;
uint32_t g_ls_native_recording = 0;
uint32_t g_ls_dirty_observe = 0;

void ls_set_window(uint32_t lo, uint32_t hi)
{
    b.lo = lo, b.hi = hi;
    // A closed window ends the block being recorded: nothing would ever replay it.
    if (hi == 0) stop_block_recording();
    update_hooks();
}

void ls_set_record_only(int32_t on) { b.record_only = on ? 1 : 0; }

// A leader is both the end of one recording and the start of the next, so the old one is ended and
// replayed before the new one begins. After a divergence no new recording follows.
void ls_at_leader(uint32_t block_pc, CPUState* cpu)
{
    if (!cpu) return;
    if (f.active) {
        // The function check starts recording here because ls_func_enter gets no CPU state to
        // save. If the recorder refuses, a later leader tries again; should that leave entry at
        // another address, ls_func_exit counts a conflict.
        if (!f.recording && !f.div.found && g_ls_mode == MODE_OFF && record_native()) {
            f.saved = *cpu;
            f.entry = block_pc | 0x80000000u;
            f.recording = true;
        }
        return;
    }
    if (b.hi == 0 || g_ls_replay_active || b.div.found) return;
    if (!in_window(b.lo, b.hi, frame_now())) {
        stop_block_recording();
        return;
    }
    if (b.recording && b.prev_valid && g_ls_mode == MODE_RECORD) {
        end_native_recording();
        b.recording = false;
        if (b.record_only) {
            ++b.checked;
        } else {
            replay_block(block_pc);
            if (b.div.found) return;
        }
    } else if (b.recording) {
        // The recorder left record mode before this leader, so there is no finished trace to
        // replay.
        stop_block_recording();
    }
    if (g_ls_mode == MODE_OFF) start_block(block_pc, cpu);
}

int32_t ls_get_diverge_json(char* buf, int32_t size)
{
    if (!buf || size <= 0) return 0;
    const Divergence& d = b.div;
    const char* kind = d.kind < sizeof kBlockNames / sizeof *kBlockNames ? kBlockNames[d.kind] : kBlockNames[0];
    int at = std::snprintf(buf, size_t(size),
                           "{\"found\":%d,\"kind\":\"%s\",\"frame\":%u,\"block\":\"0x%08X\",\"pc\":\"0x%08X\","
                           "\"addr\":\"0x%08X\",\"interp_expected\":\"0x%08X\",\"compiled_actual\":\"0x%08X\","
                           "\"reg\":%d,\"blocks_checked\":%llu,\"window\":[%u,%u],\"div_idx\":%d,\"trace\":[",
                           d.found, kind, d.frame, d.block, d.pc, d.addr, d.expected, d.actual, 0,
                           (unsigned long long)b.checked, b.lo, b.hi, d.div_idx);
    if (at >= size) return size - 1;
    return write_trace(buf, size, at, d);
}

void ls_func_set_window(uint32_t lo, uint32_t hi)
{
    f.lo = lo, f.hi = hi;
    // A closed window ends the function check under way and its recording.
    if (hi == 0 && f.active) {
        if (f.recording && g_ls_mode == MODE_RECORD) ls_shadow_abort();
        g_ls_native_recording = 0;
        f.active = f.recording = false;
    }
    update_hooks();
}

void ls_func_set_record_only(int32_t on) { f.record_only = on ? 1 : 0; }

// Only arms the check. Calls that are disabled, made with the window closed or a divergence held,
// or for a pc outside the checked RAM leave no mark in the counters.
void ls_func_enter(uint32_t pc, int32_t enabled)
{
    if (!enabled || f.hi == 0 || f.div.found) return;
    // The recorder holds one trace, so a call made during an active function check, a block
    // recording or a replay is counted and passed over.
    if (g_ls_replay_active || g_ls_mode != MODE_OFF || f.active) {
        ++f.skipped_conflict;
        return;
    }
    if (psx_get_in_exception()) {
        ++f.skipped_irq;
        return;
    }
    const uint32_t frame = frame_now();
    if (!in_window(f.lo, f.hi, frame)) {
        ++f.skipped_disabled;
        return;
    }
    if (!in_ram(pc)) return;
    f.entry = pc;
    f.frame = frame;
    f.saw_irq = false;
    f.active = true;
    f.recording = false;
}

// A recording still running is ended first, whatever the outcome; then the reasons to skip are
// tried in order and the first that fits is counted. An exit reported for a different entry also
// ends the check, as a conflict.
void ls_func_exit(uint32_t pc, CPUState* cpu, int32_t ok)
{
    if (!f.active) return;
    LsTraceStatus st{};
    if (f.recording && g_ls_mode == MODE_RECORD) end_native_recording();
    ls_trace_status(&st);
    const bool recorded = f.recording;
    f.active = f.recording = false;
    if (phys(pc) != phys(f.entry)) {
        ++f.skipped_conflict;
    } else if (!recorded || !ok || !cpu) {
        ++f.skipped_unhandled;
    } else if (f.saw_irq) {
        // The replay delivers no interrupts, so a trace holding a handler's accesses would not
        // line up with it.
        ++f.skipped_irq;
    } else if (st.overflow) {
        ++f.skipped_overflow;
    } else if (f.record_only) {
        ++f.segments;
    } else {
        lsf_replay_and_compare(cpu, f.frame, f.entry);
    }
}

// Replays from f.saved, then reports only the first difference found. Memory mismatches are tested
// before the path, and the path before gpr, hi and lo, because a wrong read or a wrong path
// usually leaves wrong registers behind it.
void lsf_replay_and_compare(const CPUState* final_state, uint32_t frame, uint32_t entry)
{
    CPUState ctx = f.saved;
    uint32_t pc = entry, steps = 0;
    bool unsupported = false, reached = false;
    LsTraceStatus st{};
    {
        Replay replay;
        if (!replay.started) {
            ++f.skipped_unhandled;
            return;
        }
        while (steps < kFuncStepCap) {
            ls_trace_status(&st);
            // Both conditions are needed: a function can pass its exit address before it is done,
            // for example in recursion, with records still to be consumed.
            if (phys(pc) == phys(final_state->pc) && st.pos == st.n) {
                reached = true;
                break;
            }
            if (st.mismatch != MISMATCH_NONE) break;
            uint32_t next = 0;
            const int32_t r = exec_one(&ctx, pc, &next);
            ++steps;
            if (g_unsupported_seen) {
                unsupported = true;
                break;
            }
            if (trace_stopped()) break;
            pc = r ? ctx.pc : next;
        }
        ctx.pc = pc;
        ls_trace_status(&st);
    }
    ++f.segments;
    (void)frame;
    f.div.addr = st.address;
    if (unsupported) return func_divergence(func_kind::UNSUPPORTED, ctx, st, steps);
    if (st.mismatch == MISMATCH_VALUE || st.mismatch == MISMATCH_ACCESS) {
        f.div.expected = st.actual, f.div.actual = st.expected;
        const uint32_t kind = st.mismatch == MISMATCH_VALUE ? func_kind::WRITE_VAL
                              : st.mismatch_write              ? func_kind::WRITE_ADDR
                                                               : func_kind::READ_ADDR;
        return func_divergence(kind, ctx, st, steps);
    }
    if (st.mismatch == MISMATCH_EXTRA) return func_divergence(func_kind::TRACE_EXHAUSTED, ctx, st, steps);
    // If step 250000 lands exactly on the exit pc, the loop ends without setting reached; the pc
    // test still lets that run go on to the comparison.
    if (!reached && phys(pc) != phys(final_state->pc)) return func_divergence(func_kind::PATH_CAP, ctx, st, steps);
    if (st.pos < st.n) return func_divergence(func_kind::TRACE_LEFTOVER, ctx, st, steps);
    if (phys(pc) != phys(final_state->pc)) {
        f.div.expected = pc, f.div.actual = final_state->pc;
        return func_divergence(func_kind::PC, ctx, st, steps);
    }
    for (int32_t r = 0; r < 32; ++r) {
        if (ctx.gpr[r] == final_state->gpr[r]) continue;
        f.div.reg = r;
        f.div.expected = ctx.gpr[r], f.div.actual = final_state->gpr[r];
        return func_divergence(func_kind::GPR, ctx, st, steps);
    }
    if (ctx.hi != final_state->hi) {
        f.div.expected = ctx.hi, f.div.actual = final_state->hi;
        return func_divergence(func_kind::HI, ctx, st, steps);
    }
    if (ctx.lo != final_state->lo) {
        f.div.expected = ctx.lo, f.div.actual = final_state->lo;
        return func_divergence(func_kind::LO, ctx, st, steps);
    }
}

int32_t ls_get_func_json(char* buf, int32_t size)
{
    if (!buf || size <= 0) return 0;
    const Divergence& d = f.div;
    const char* kind = d.kind < sizeof kFuncNames / sizeof *kFuncNames ? kFuncNames[d.kind] : kFuncNames[0];
    int at = std::snprintf(
        buf, size_t(size),
        "{\"found\":%d,\"kind\":\"%s\",\"frame\":%u,\"entry\":\"0x%08X\",\"pc\":\"0x%08X\",\"addr\":\"0x%08X\","
        "\"interp_expected\":\"0x%08X\",\"compiled_actual\":\"0x%08X\",\"reg\":%d,\"segments_checked\":%llu,"
        "\"skipped_irq\":%llu,\"skipped_overflow\":%llu,\"skipped_unhandled\":%llu,\"skipped_conflict\":%llu,"
        "\"skipped_disabled\":%llu,\"window\":[%u,%u],\"trace_ops\":%u,\"replay_ops\":%u,\"steps\":%u,\"div_idx\":%d,"
        "\"trace\":[",
        d.found, kind, d.frame, d.block, d.pc, d.addr, d.expected, d.actual, d.reg, (unsigned long long)f.segments,
        (unsigned long long)f.skipped_irq, (unsigned long long)f.skipped_overflow,
        (unsigned long long)f.skipped_unhandled, (unsigned long long)f.skipped_conflict,
        (unsigned long long)f.skipped_disabled, f.lo, f.hi, d.trace_ops, d.replay_ops, d.steps, d.div_idx);
    if (at >= size) return size - 1;
    return write_trace(buf, size, at, d);
}

// Only marks the check, which goes on recording until ls_func_exit drops it.
void ls_note_exception_entry(void)
{
    if (f.active) f.saw_irq = true;
}

// The recorder is stopped before the state is cleared, whichever mode it is in: with the recording
// flags gone, no later hook here would end it.
void ls_shadow_reset(void)
{
    if (g_ls_mode != MODE_OFF) ls_shadow_abort();
    g_ls_native_recording = 0;
    b = Block{};
    f = Func{};
    update_hooks();
}

}  // extern "C"
