#include "runtime/cpu/wait_loop_skip.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "runtime/bus/cpu_state.h"
#include "runtime/bus/data_shard.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/io_map.h"
#include "runtime/bus/lockstep.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/mmio.h"
#include "runtime/bus/render_pass_services.h"
#include "runtime/bus/state_services.h"
#include "runtime/cpu/decoded_code.h"
#include "runtime/cpu/exec_modes.h"
#include "runtime/cpu/exec_state.h"
#include "runtime/cpu/icache.h"
#include "runtime/cpu/idle_skip.h"
#include "runtime/cpu/interpreter_calls.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/cycle_scale.h"
#include "runtime/hw/video_timing.h"

extern "C" {
uint64_t g_wait_loop_skips = 0;
uint64_t g_wait_loop_skipped_passes = 0;
uint64_t g_wait_loop_skipped_cycles = 0;
}

namespace {

using interp::Decoded;

constexpr uint32_t MAX_BODY = 16;  // instructions, delay slot included
constexpr uint32_t DEBUG_POLL_EVERY = 4096;
constexpr uint32_t UNCACHED_FETCH = 0xA0000000u;
// After this many failed attempts at one loop, it is watched less often.
constexpr uint32_t MAX_BACKOFF_SHIFT = 10;

// The CPU fields a pass may read or write: registers, coprocessor 0, the
// multiply and GTE busy-until cycles, the load interlock and the load in flight.
constexpr size_t REGS_BYTES = offsetof(CPUState, gte_data);
constexpr size_t TIMING_FROM = offsetof(CPUState, muldiv_ready_cycle);
constexpr size_t TIMING_TO = offsetof(CPUState, pending_load_active) + sizeof(uint32_t);

constexpr size_t GPR_BYTES = sizeof(CPUState::gpr);

struct Snapshot {
    uint8_t regs[REGS_BYTES];
    uint8_t timing[TIMING_TO - TIMING_FROM];
};

// What one pass through the loop did, apart from leaving the CPU as it was
// (but for its counting register, moved by step).
struct Pass {
    uint64_t cycles;
    uint64_t insns;     // g_dirty_ram_insns_run, delay slot included
    uint64_t accesses;  // register accesses (all of them reads)
    uint64_t checks;    // quiet interrupt checks, which pace the maintenance polls
    uint32_t executed;  // instructions the interpreter loop counts
    uint32_t counter;   // the counting register, 0 none
    uint32_t step;      // what a pass adds to it: 1 or -1
    uint32_t reads;
    PsxIoPollRead read[PSX_IO_POLL_READS];
};

struct Observation {
    uint32_t head = 0, branch = 0;
    int stage = 0;  // 0 nothing taken, 1 a snapshot at the head, 2 also one pass recorded
    Snapshot at_head;
    uint64_t cycle = 0, stores = 0, accesses = 0, insns = 0, checks = 0;
    uint64_t synced = 0;  // the devices' synced cycle when the pass began
    uint32_t executed = 0;
    Pass pass{};
    uint32_t misses = 0, wait = 0;
};

Observation s_obs;
int32_t s_enabled = -1;

// Back branches already found not to close a wait loop, so ordinary loops
// cost one look-up per pass (a stale entry only forgoes a skip).
constexpr uint32_t NOT_WAIT_LOOPS = 256;
struct NotWaitLoop {
    uint32_t branch, head;
};
NotWaitLoop s_not_wait_loops[NOT_WAIT_LOOPS];
NotWaitLoop& not_wait_loop_slot(uint32_t branch) { return s_not_wait_loops[(branch >> 2) % NOT_WAIT_LOOPS]; }

void snapshot(const CPUState* cpu, Snapshot& out)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(cpu);
    std::memcpy(out.regs, bytes, REGS_BYTES);
    std::memcpy(out.timing, bytes + TIMING_FROM, sizeof out.timing);
}

// The CPU as the snapshot found it, but for at most one register that moved
// by one (its number and move in counter and step; 0 none).
bool unchanged_but_counter(const CPUState* cpu, const Snapshot& s, uint32_t& counter, uint32_t& step)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(cpu);
    if (std::memcmp(s.regs + GPR_BYTES, bytes + GPR_BYTES, REGS_BYTES - GPR_BYTES) != 0 ||
        std::memcmp(s.timing, bytes + TIMING_FROM, sizeof s.timing) != 0)
        return false;
    counter = step = 0;
    for (uint32_t r = 1; r < 32; ++r) {
        uint32_t was;
        std::memcpy(&was, s.regs + 4 * r, 4);
        if (cpu->gpr[r] == was) continue;
        const uint32_t moved = cpu->gpr[r] - was;
        if (counter || (moved != 1 && moved != ~0u)) return false;
        counter = r;
        step = moved;
    }
    return true;
}

void take(const CPUState* cpu, uint32_t executed)
{
    snapshot(cpu, s_obs.at_head);
    s_obs.cycle = psx_get_cycle_count();
    s_obs.synced = psx_devices_synced_cycle();
    s_obs.stores = g_guest_store_count;
    s_obs.accesses = g_mmio_access_count;
    s_obs.insns = g_dirty_ram_insns_run;
    s_obs.checks = psx_interrupt_fast_maintenance();
    s_obs.executed = executed;
    psx_io_poll_log_arm();
}

// Where skipping passes would not run exactly what running them runs: the
// gates idle skip keeps, and whatever would watch the skipped passes one by one.
bool gates_open()
{
    if (!psx_wait_loop_skip_enabled()) return false;
    if (g_idle_note_suppress || exec_lockstep_replay_active() || g_ls_mode || g_ds_recording) return false;
    if (psx_get_in_exception() || g_psx_call_bail || exec_precise_mode()) return false;
    if (g_psx_guest_time_frozen || g_psx_render_pass_active || g_psx_savestate_pending) return false;
    if (g_diag_register_reads_traced || g_diag_services.debug_server_trace_ram_read_watch) return false;
    return g_psx_gcs_recip_q16 == cycle_scale::ONE_Q16 && !g_event_step_conservative;
}

bool conditional_branch(const Decoded& d)
{
    return (d.flags & interp::flag::PLAIN_BRANCH) && d.branch != interp::BR_J && d.branch != interp::BR_JR;
}

// A conditional branch that leaves the loop [head, branch] (with its delay slot).
bool exit_branch(const Decoded& d, uint32_t pc, uint32_t head, uint32_t branch)
{
    const uint32_t target = pc + 4 + d.imm;
    return conditional_branch(d) && (target < head || target > branch + 4);
}

// A loop of reads and arithmetic closed by one plain backward branch whose
// delay slot is the same, all on one page, which it may leave only by
// conditional branches out of it: nothing in it stores, calls or reaches code
// outside the interpreter, and a pass that takes none of its exits runs it
// from head to the branch's delay slot.
bool body_is_wait_loop(uint32_t head, uint32_t branch)
{
    if (head > branch || (head >> interp::PAGE_SHIFT) != ((branch + 4) >> interp::PAGE_SHIFT)) return false;
    if ((branch - head) / 4 + 2 > MAX_BODY) return false;
    for (uint32_t pc = head; pc <= branch + 4; pc += 4) {
        const Decoded& d = interp::decoded_at(pc);
        const uint16_t f = d.flags;
        if (pc == branch) {
            if (!(f & interp::flag::PLAIN_BRANCH) || d.branch == interp::BR_JR) return false;
            continue;
        }
        // An exit's delay slot is the next instruction of the body, and not
        // the loop's branch.
        if (pc + 4 < branch && exit_branch(d, pc, head, branch)) continue;
        const bool load = (f & interp::flag::CHARGES_IN_LOAD) &&
                          !(f & (interp::flag::CONTROL | interp::flag::HOST_CODE | interp::flag::RUN_STOP));
        if (!interp::simple(f) && !load) return false;
    }
    return true;
}

constexpr uint16_t LOADS_RT = interp::flag::DELAYED_LOAD | interp::flag::DELAYED_IF_CU2;

// Whether an instruction of a wait loop reads or writes register r: its
// register roles, its destination and a load's target.
bool names(const Decoded& d, uint32_t r)
{
    return ((d.roles >> r) & 1) || d.dest == r || ((d.flags & LOADS_RT) && d.rt == r);
}

// Whether it may write register r.
bool writes(const Decoded& d, uint32_t r)
{
    return d.dest == r || (d.flags & interp::flag::DYNAMIC_DEST) || ((d.flags & LOADS_RT) && d.rt == r);
}

// A cyclic range [lo, hi] of 32-bit values: how many values a, a + step,
// a + 2 * step, ... lie in it before the first that does not (0 when a does not).
uint64_t run_in_range(uint32_t a, uint32_t step, uint32_t lo, uint32_t hi)
{
    if (a - lo > hi - lo) return 0;
    return uint64_t(step == 1 ? hi - a : a - lo) + 1;
}

// How many more passes the counting register lets run as the last one ran:
// it is moved only by one ADDIU of step and read only by conditional
// branches, each against zero or a register the loop leaves alone, which
// must keep the way the passes went (exits not taken, the back branch taken).
// 0 when the loop uses its counter in any other way.
uint64_t passes_before_counter_turns(const CPUState* cpu, uint32_t head, uint32_t branch, uint32_t counter,
                                     uint32_t step)
{
    uint32_t adder = 0;
    for (uint32_t pc = head; pc <= branch + 4; pc += 4) {
        const Decoded& d = interp::decoded_at(pc);
        if (d.alu == interp::ALU_ADDIU && d.rs == counter && d.rt == counter) {
            if (adder || d.imm != step) return 0;
            adder = pc;
        }
    }
    if (!adder) return 0;
    uint64_t n = UINT64_MAX;
    for (uint32_t pc = head; pc <= branch + 4; pc += 4) {
        if (pc == adder) continue;
        const Decoded& d = interp::decoded_at(pc);
        if (!names(d, counter)) continue;
        if (!conditional_branch(d)) return 0;
        // The counter as this branch compares it in the next pass.
        const uint32_t value = cpu->gpr[counter] + (adder < pc ? step : 0);
        const bool taken = pc == branch;
        uint32_t lo, hi;
        switch (d.branch) {
        case interp::BR_BEQ:
        case interp::BR_BNE: {
            const uint32_t other = d.rs == counter ? d.rt : d.rs;
            if (other == counter) return 0;
            for (uint32_t q = head; q <= branch + 4 && other; q += 4)
                if (writes(interp::decoded_at(q), other)) return 0;
            const uint32_t o = cpu->gpr[other];
            // BEQ goes its way while the two differ when not taken, BNE when taken.
            if ((d.branch == interp::BR_BEQ) != taken) lo = o + 1, hi = o - 1;
            else lo = hi = o;
            break;
        }
        case interp::BR_BLEZ:  // taken at <= 0
        case interp::BR_BGTZ:  // taken at > 0
            if ((d.branch == interp::BR_BGTZ) == taken) lo = 1, hi = 0x7FFFFFFFu;
            else lo = 0x80000000u, hi = 0;
            break;
        default:  // BLTZ taken at < 0, BGEZ taken at >= 0
            if ((d.branch == interp::BR_BGEZ) == taken) lo = 0, hi = 0x7FFFFFFFu;
            else lo = 0x80000000u, hi = 0xFFFFFFFFu;
            break;
        }
        n = std::min(n, run_in_range(value, step, lo, hi));
    }
    return n;
}

// Every pass fetches the same way: cached words stay cached, uncached ones
// always cost the bus fetch.
bool fetches_steady(uint32_t head, uint32_t branch)
{
    if (g_psx_icache_active <= 0) return true;
    for (uint32_t pc = head; pc <= branch + 4; pc += 4)
        if (pc < UNCACHED_FETCH && g_psx_icache_tv[(pc >> 2) & 0x3FF] != pc) return false;
    return true;
}

// The pass that just ended, when it stored nothing, wrote no register, read
// only what it logged, left the CPU as the last snapshot found it and ran no
// device catch-up (which may have changed what it read after it read it).
bool completed_pass(const CPUState* cpu, uint32_t executed, Pass& p)
{
    const PsxIoPollLog& log = g_io_poll_log;
    if (log.spoilt || g_guest_store_count != s_obs.stores || psx_devices_synced_cycle() != s_obs.synced ||
        !unchanged_but_counter(cpu, s_obs.at_head, p.counter, p.step))
        return false;
    p.cycles = psx_get_cycle_count() - s_obs.cycle;
    p.insns = g_dirty_ram_insns_run - s_obs.insns;
    p.accesses = g_mmio_access_count - s_obs.accesses;
    p.checks = psx_interrupt_fast_maintenance() - s_obs.checks;
    p.executed = executed - s_obs.executed;
    p.reads = log.count;
    std::copy(log.reads, log.reads + log.count, p.read);
    return p.cycles != 0 && p.accesses == p.reads;
}

bool same_pass(const Pass& a, const Pass& b)
{
    if (a.cycles != b.cycles || a.insns != b.insns || a.accesses != b.accesses || a.checks != b.checks ||
        a.executed != b.executed || a.counter != b.counter || a.step != b.step || a.reads != b.reads)
        return false;
    for (uint32_t i = 0; i < a.reads; ++i) {
        const PsxIoPollRead &x = a.read[i], &y = b.read[i];
        if (x.device != y.device || x.address != y.address || x.width != y.width || x.value != y.value) return false;
    }
    return true;
}

// Passes that may be skipped: each of them, its reads and the interrupt check
// after it, must end before anything it reads can change, no maintenance poll
// may come round among the checks, and the interpreter loop's own count must
// reach neither its limit nor a debug poll.
uint64_t passes_to_skip(const CPUState* cpu, uint32_t head, uint32_t branch, const wait_loop::RunBounds& b,
                        const Pass& p)
{
    if (!body_is_wait_loop(head, branch) || !fetches_steady(head, branch)) return 0;
    // The interpreter counts every instruction it runs: a pass that took an
    // exit and came back ran something else than the body.
    if (p.insns && p.insns != (branch + 8 - head) / 4) return 0;
    if (g_state_services.psx_selfcheck_enabled()) return 0;
    // With an event due, catching up now would change what the pass read
    // after it read it: the next pass reads through the catch-up instead.
    if (!psx_devices_quiet()) return 0;
    uint64_t horizon = psx_devices_next_event_cycle();
    for (uint32_t i = 0; i < p.reads; ++i) {
        const PsxIoPollRead& r = p.read[i];
        if (!r.device->poll_until) return 0;
        horizon = std::min(horizon, r.device->poll_until(r.address, r.width));
    }
    const uint64_t now = psx_get_cycle_count();
    if (horizon <= now + p.cycles) return 0;
    uint64_t n = (horizon - 1 - now) / p.cycles;
    if (p.checks) n = std::min<uint64_t>(n, psx_quiet_checks_ahead() / p.checks);
    if (p.counter) n = std::min(n, passes_before_counter_turns(cpu, head, branch, p.counter, p.step));
    n = std::min<uint64_t>(n, 0xFFFFFFFFu / p.cycles);
    if (b.polls && p.executed) {
        const uint64_t room = b.limit > b.executed ? b.limit - b.executed - 1 : 0;
        n = std::min<uint64_t>(n, room / p.executed);
        for (uint64_t k = 1; k <= n && k <= DEBUG_POLL_EVERY; ++k) {
            if ((b.counted + b.executed + k * p.executed) % DEBUG_POLL_EVERY == 0) {
                n = k - 1;
                break;
            }
        }
    }
    return n;
}

// The guest cycle profile sees the skipped passes as one sample carrying
// their whole weight.
void skip(CPUState* cpu, uint64_t n, const Pass& p)
{
    if (p.counter) cpu->gpr[p.counter] += uint32_t(n) * p.step;
    g_dirty_ram_insns_run += n * p.insns;
    g_dirty_last_pump_insns = g_dirty_ram_insns_run;
    g_mmio_access_count += n * p.accesses;
    g_shadow_mmio_hits += n * p.accesses * uint64_t(int64_t(g_shadow_mmio_watch));
    for (uint32_t i = 0; i < p.reads; ++i) {
        const PsxIoPollRead& r = p.read[i];
        if (r.device->poll_repeat) r.device->poll_repeat(r.address, r.width, n);
    }
    if (p.checks) psx_quiet_checks_account(n * p.checks);
    ++g_wait_loop_skips;
    g_wait_loop_skipped_passes += n;
    g_wait_loop_skipped_cycles += n * p.cycles;
    psx_advance_cycles(uint32_t(n * p.cycles));
}

void give_up_for_now()
{
    s_obs.stage = 0;
    g_io_poll_log.armed = 0;
    s_obs.misses = std::min(s_obs.misses + 1, MAX_BACKOFF_SHIFT);
    s_obs.wait = (1u << s_obs.misses) - 1;
}

}  // namespace

extern "C" {

int32_t psx_wait_loop_skip_enabled(void)
{
    if (s_enabled < 0) {
        const char* v = std::getenv("PSX_WAIT_LOOP_SKIP");
        s_enabled = !(v && v[0] == '0');
    }
    return s_enabled;
}

void psx_wait_loop_skip_set_enabled(int32_t on)
{
    s_enabled = on ? 1 : 0;
    wait_loop::forget();
}

}  // extern "C"

namespace wait_loop {

uint64_t at_head(CPUState* cpu, uint32_t head, uint32_t branch, const RunBounds& bounds)
{
    NotWaitLoop& known = not_wait_loop_slot(branch);
    if (known.branch == branch && known.head == head) return 0;
    if (!gates_open()) {
        forget();
        return 0;
    }
    if (head != s_obs.head || branch != s_obs.branch) {
        forget();
        s_obs.head = head;
        s_obs.branch = branch;
        s_obs.misses = 0;
        s_obs.wait = 0;
    }
    if (s_obs.wait) {
        --s_obs.wait;
        return 0;
    }
    if (s_obs.stage == 0) {
        if (!body_is_wait_loop(head, branch)) {
            known = {branch, head};
            forget();
            return 0;
        }
        take(cpu, bounds.executed);
        s_obs.stage = 1;
        return 0;
    }
    Pass p;
    if (!completed_pass(cpu, bounds.executed, p)) {
        give_up_for_now();
        return 0;
    }
    if (s_obs.stage == 1 || !same_pass(p, s_obs.pass)) {
        s_obs.pass = p;
        s_obs.stage = 2;
        take(cpu, bounds.executed);
        return 0;
    }
    const uint64_t n = passes_to_skip(cpu, head, branch, bounds, p);
    if (n) {
        skip(cpu, n, p);
        s_obs.misses = 0;
    }
    // The interpreter loop counts the skipped instructions where it keeps a limit.
    take(cpu, bounds.executed + (bounds.polls ? uint32_t(n * p.executed) : 0));
    return n * p.executed;
}

bool known_ordinary(uint32_t head, uint32_t branch)
{
    const NotWaitLoop& known = not_wait_loop_slot(branch);
    return known.branch == branch && known.head == head;
}

void forget()
{
    s_obs.stage = 0;
    s_obs.head = s_obs.branch = 0;
    g_io_poll_log.armed = 0;
}

}  // namespace wait_loop

extern "C" void lv_wait_loop(CPUState* cpu, uint32_t head, uint32_t branch)
{
    if (wait_loop::known_ordinary(head, branch)) return;
    wait_loop::at_head(cpu, head, branch, wait_loop::RunBounds{0, 0, 0, false});
}
