/*
 * Decides whether a guest block might run past the next device event or meet a due interrupt, and
 * if so interprets it one instruction at a time, so the interrupt is taken between the right two
 * instructions. psx_slice_block_impl sets an estimate of the block's cycles against the nearest
 * deadline. It returns 0 when the block can run as usual and 1 when psx_run_precise has already
 * advanced the guest. The estimators decode the block's words straight from RAM.
 * psx_precise_slice_init_from_env has to run first, since slicing is off until it reads the
 * switches.
 */
#include "runtime/cpu/precise_exec.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/atomic_write.h"
#include "runtime/bus/code_pages.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/lockstep.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/mips_isa.h"
#include "runtime/bus/state_services.h"
#include "runtime/cpu/exec_modes.h"
#include "runtime/cpu/exec_state.h"
#include "runtime/cpu/icache.h"
#include "runtime/cpu/interpreter.h"
#include "runtime/cpu/interpreter_calls.h"
#include "runtime/cpu/interpreter_checkpoint.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/cpu_stall_timing.h"
#include "runtime/hw/dma.h"
#include "runtime/hw/interrupts.h"

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;
constexpr uint32_t kEstimateWindow = 0x200000;  // the first 2 MiB of RAM
constexpr uint32_t kMaxCount = 0x80000;
constexpr uint32_t kLoadLatencyHalted = 240, kLoadLatency = 40;
constexpr uint32_t kCyclesPerInsn = 8, kFastPathPerInsn = 88, kMulDivLatency = 37, kFetchMiss = 7;
constexpr uint32_t kMaxScan = 256;  // instructions a block may run before its branch
constexpr uint32_t SR_CU2 = 1u << 30;

enum BoundMode : uint32_t { BOUND_DEFAULT = 0, BOUND_NOSTEAL = 1, BOUND_ICACHE = 2, BOUND_NONE = 3 };

struct Switches {
    bool read = false;
    bool always = false;
    uint32_t margin = 0;
    bool gpu_phase = false;
    uint32_t bound = BOUND_DEFAULT;
};
Switches sw;

// The gate fields describe the last block weighed, even one that was let through; slice changes
// only when a slice has run.
struct Diag {
    uint32_t gate_pc = 0, gate_deadline = 0, gate_bound = 0;
    uint64_t gate_cycle = 0;
    PreciseRunDiag run{};
    uint32_t check_pc = 0, check_stat = 0, check_mask = 0, check_sr = 0;
    int32_t entry_deliverable = 0;
    PsxSliceLast slice{};
};
Diag diag;
SourceCpuBlockFacts s_facts{};

bool starts_with_one(const char* v) { return v && v[0] == '1'; }

// Clamps instead of wrapping: a bound of 0xFFFFFFFF plus a margin of 16 has to stay the largest
// value, not become 15 and pass for a short block.
uint32_t sat_add(uint64_t a, uint64_t b) { return uint32_t(std::min<uint64_t>(a + b, kNone)); }

uint32_t phys(uint32_t a) { return mips::physical(a); }

// Whether the block [pc, pc + 4 * count) lies in the first 2 MiB of RAM.
bool estimable(uint32_t pc, uint32_t count)
{
    if (count > kMaxCount) return false;
    const uint64_t start = phys(pc), end = start + uint64_t(count) * 4;
    return pc < 0xC0000000u && end <= kEstimateWindow && end <= g_psx_ram_size;
}

uint32_t word_at(uint32_t pc) { return interp_ram_word(pc); }

bool is_load(uint32_t w)
{
    const uint32_t op = mips::op(w);
    return (op >= mips::LB && op <= mips::LWR) || op == mips::LWC2;
}
bool is_gte_command(uint32_t w) { return mips::op(w) == mips::COP2 && (w & (1u << 25)); }
bool is_muldiv(uint32_t w)
{
    if (mips::op(w) != mips::SPECIAL) return false;
    const uint32_t f = mips::funct(w);
    return f == mips::MULT || f == mips::MULTU || f == mips::DIV || f == mips::DIVU;
}
bool is_gte_read(uint32_t w)
{
    return mips::op(w) == mips::COP2 && !(w & (1u << 25)) &&
           (mips::rs(w) == mips::MF || mips::rs(w) == mips::CF) && mips::rt(w) != 0;
}
bool is_control(uint32_t w)
{
    switch (mips::op(w)) {
    case mips::SPECIAL: {
        const uint32_t f = mips::funct(w);
        return f == mips::JR || f == mips::JALR || f == mips::SYSCALL || f == mips::BREAK;
    }
    case mips::REGIMM:
    case mips::J:
    case mips::JAL:
    case mips::BEQ:
    case mips::BNE:
    case mips::BLEZ:
    case mips::BGTZ: return true;
    default: return false;
    }
}

// Instructions from pc through the first control transfer and its delay slot.
uint32_t block_count(uint32_t pc)
{
    if (!estimable(pc, 1)) return kMaxScan;
    for (uint32_t n = 0; n < kMaxScan; ++n) {
        // The window must hold this word and its delay slot. A branch at n = 2 gives 4: two
        // instructions before it, the branch and its slot.
        if (!estimable(pc, n + 2)) return n + 1;
        if (is_control(word_at(pc + 4 * n))) return n + 2;
    }
    return kMaxScan;
}

// Ready cycles are absolute, so one in the past must give 0; the plain unsigned difference would
// wrap to a huge wait.
uint64_t busy_left(uint64_t ready)
{
    return ready > psx_cycle_count ? ready - psx_cycle_count : 0;
}

uint32_t cycles_to_reference_event()
{
    if (!psx_reference_timing_active()) return kNone;
    return sw.gpu_phase ? g_state_services.source_gpu_runtime_cycles_to_slice_deadline()
                        : g_state_services.source_gpu_runtime_cycles_to_event();
}

}  // namespace

extern "C" {

int32_t g_psx_precise_slice = 0;
int32_t g_psx_slice_irq_handoff = 0;
int32_t g_psx_slice_slot_take = 0;
uint64_t g_slice_fired = 0;
uint64_t g_source_cpu_facts_uncached = 0;

void psx_precise_slice_init_from_env(void)
{
    if (sw.read) return;
    sw.read = true;
    g_psx_run_precise = psx_run_precise;
    g_psx_precise_slice = starts_with_one(std::getenv("PSX_PRECISE_SLICE")) ? 1 : 0;
    sw.always = starts_with_one(std::getenv("PSX_PRECISE_ALWAYS"));
    if (const char* m = std::getenv("PSX_PRECISE_MARGIN")) {
        const long long v = std::strtoll(m, nullptr, 10);
        sw.margin = v <= 0 ? 0 : uint32_t(std::min<long long>(v, kNone));
    }
    const char* deadline = std::getenv("PSX_SLICE_GPU_DEADLINE");
    sw.gpu_phase = deadline && std::strcmp(deadline, "phase") == 0;
    if (const char* b = std::getenv("PSX_SLICE_BOUND")) {
        if (std::strcmp(b, "nosteal") == 0) sw.bound = BOUND_NOSTEAL;
        else if (std::strcmp(b, "icache") == 0) sw.bound = BOUND_ICACHE;
        else if (std::strcmp(b, "none") == 0) sw.bound = BOUND_NONE;
    }
    const char* handoff = std::getenv("PSX_SLICE_IRQ_HANDOFF");
    // When unset, this follows the GPU deadline choice, so sw.gpu_phase has to be parsed before
    // it; a set variable wins either way.
    g_psx_slice_irq_handoff = handoff ? (starts_with_one(handoff) ? 1 : 0) : (sw.gpu_phase ? 1 : 0);
    g_psx_slice_slot_take = starts_with_one(std::getenv("PSX_SLICE_SLOT_TAKE")) ? 1 : 0;
}

// Fills one shared record that each call overwrites, so source_cpu_block_bound_facts has to follow
// with the same pc and count before another block is examined.
void source_cpu_block_facts(uint32_t pc, uint32_t count)
{
    ++g_source_cpu_facts_uncached;
    s_facts = {};
    if (!estimable(pc, count)) {
        s_facts.gte_read = 1;
        return;
    }
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t w = word_at(pc + 4 * i);
        if (is_load(w)) ++s_facts.loads;
        if (is_gte_command(w)) s_facts.latency += psx_gte_cmd_latency(w);
        if (is_muldiv(w)) s_facts.latency += kMulDivLatency;
        if (is_gte_read(w)) s_facts.gte_read = 1;
    }
}

const SourceCpuBlockFacts* source_cpu_block_last_facts(void) { return &s_facts; }

// Charges one cycle per instruction on top of the waits still running, the load and latency totals
// and the fetch misses. Six instructions with two loads at latency 40, nothing busy and two
// missing lines give 6 + 80 + 14 = 100.
uint32_t source_cpu_block_bound_facts(CPUState* cpu, uint32_t pc, uint32_t count, uint32_t load_latency)
{
    const uint64_t gte = busy_left(cpu->gte_ready_cycle);
    uint64_t total = (gte ? gte + count : count) + busy_left(cpu->muldiv_ready_cycle);
    total += uint64_t(load_latency) * s_facts.loads + s_facts.latency;
    if (count > 1024 || pc >= 0xA0000000u || g_psx_icache_active < 0) {
        total += uint64_t(kFetchMiss) * count;
    } else if (psx_icache_enabled()) {
        // One miss is charged per 16-byte line whose tag differs. From 0x80010008, six
        // instructions end before 0x80010020 and touch two lines, so at most 14 cycles are added.
        for (uint32_t line = pc & ~0xFu; line < pc + 4 * count; line += 16)
            if (g_psx_icache_tv[(line >> 2) & (PSX_ICACHE_WORDS - 1)] != line) total += kFetchMiss;
    }
    return uint32_t(std::min<uint64_t>(total, kNone));
}

uint32_t source_cpu_block_bound_ex(CPUState* cpu, uint32_t pc, uint32_t count, uint32_t deadline,
                                   uint32_t load_latency)
{
    const uint64_t base = busy_left(cpu->gte_ready_cycle) + busy_left(cpu->muldiv_ready_cycle);
    // A coarse figure that needs no code words. With nothing busy, ten instructions at latency 40
    // give 10 * 128 = 1280, which answers for a deadline of 2000. For a deadline of 1000 the words
    // are decoded; two loads and one multiply then give 80 + 80 + 37 = 197.
    const uint64_t quick = base + uint64_t(count) * (load_latency + kFastPathPerInsn);
    if (quick < deadline) return uint32_t(quick);
    if (!estimable(pc, count)) return kNone;
    uint64_t total = base;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t w = word_at(pc + 4 * i);
        total += kCyclesPerInsn;
        if (is_load(w)) total += load_latency;
        if (is_gte_command(w)) total += psx_gte_cmd_latency(w);
        if (is_muldiv(w)) total += kMulDivLatency;
    }
    return uint32_t(std::min<uint64_t>(total, kNone));
}

int32_t source_cpu_block_gte_value_delay(uint32_t pc, uint32_t count)
{
    if (!estimable(pc, count)) return 1;
    for (uint32_t i = 0; i < count; ++i)
        if (is_gte_read(word_at(pc + 4 * i))) return 1;
    return 0;
}

int32_t psx_precise_irq_before_public(CPUState* cpu, uint32_t pc)
{
    if (!precise_irq_deliverable(cpu) || !psx_irq_opcode_eligible(pc)) return 0;
    // The mask picks out the 512 KiB of BIOS ROM at physical 0x1FC00000, so 0xBFC01234 matches.
    // There the pc must also be dispatchable; elsewhere the tests above decide.
    return ((pc & 0x1FF80000u) != 0x1FC00000u || psx_is_dispatchable(pc)) ? 1 : 0;
}

// Interprets from cpu->pc until native code can take over, an instruction is unsupported, a call
// bail is raised or the iteration cap is hit. Once one interrupt has been taken, the run checks
// for no other.
void psx_run_precise(CPUState* cpu)
{
    using namespace precise;
    // Restored on the way out. While g_precise_mode is set psx_slice_block_impl refuses, so a
    // slice can't start inside another.
    const int32_t saved_mode = g_precise_mode, saved_interp = g_dirty_interp_active, saved_phase = g_exec_phase;
    g_precise_mode = g_dirty_interp_active = g_exec_phase = 1;
    PreciseRunDiag& run = diag.run;
    run = {};
    run.first_pc = cpu->pc;
    run.first_word = fetch_word(cpu->pc);

    dirty_ram_checkpoint_take_resume(cpu);
    uint32_t pc = cpu->pc;
    bool irq_taken = false;
    uint32_t reason = 0, i = 0;
    // A delivery is recognised by its counter moving across the pump call. cpu->pc must hold the
    // address being checked before the pump runs, and is put back to it if the pump leaves zero.
    auto check_at = [&](uint32_t at) {
        const uint64_t before = g_irq_deliver_count;
        cpu->pc = at;
        diag.check_pc = at;
        diag.check_stat = interrupts_get_stat();
        diag.check_mask = interrupts_get_mask();
        diag.check_sr = cpu->cop0[cop0::SR];
        dirty_ram_pump_at(cpu, at, PUMP_SITE);
        if (cpu->pc == 0) cpu->pc = at;
        const bool taken = g_irq_deliver_count != before;
        if (taken) ++g_slice_irq_taken;
        return taken;
    };
    for (;;) {
        if (i >= MAX_ITERATIONS) {
            reason = EXIT_ITERATIONS;
            break;
        }
        // Catches an interrupt already due on entry, before the first instruction runs ahead of
        // the handler.
        if (!irq_taken && precise_irq_deliverable(cpu) && check_at(pc)) {
            pc = cpu->pc;
            // A load whose value has not yet reached its register keeps the run in the
            // interpreter, even at an address native code could take.
            if (!cpu->pending_load_reg && psx_is_dispatchable(pc)) {
                reason = EXIT_DISPATCHABLE;
                break;
            }
            irq_taken = true;
            ++i;
            continue;
        }
        uint32_t next = pc + 4;
        const bool transferred = exec_one(cpu, pc, &next) == 1;
        ++g_dirty_ram_insns_run;
        ++i;
        uint32_t npc = transferred ? cpu->pc : next;
        // Leaves before pc moves on, so the run ends at the unsupported instruction itself.
        if (g_unsupported_seen) {
            g_unsupported_seen = 0;
            reason = EXIT_UNSUPPORTED;
            break;
        }
        // Until an interrupt is taken, this tests after each instruction with npc as the resume
        // address, which is what places the delivery exactly.
        if (!irq_taken && precise_irq_deliverable(cpu) && check_at(npc)) {
            npc = cpu->pc;
            irq_taken = true;
        }
        pc = npc;
        if (g_psx_call_bail) {
            reason = EXIT_CALL_BAIL;
            break;
        }
        // Falling through onto a dispatchable address is not an exit: only a transfer or a taken
        // interrupt ends the run there.
        if ((irq_taken || transferred) && !cpu->pending_load_reg && psx_is_dispatchable(pc)) {
            reason = EXIT_DISPATCHABLE;
            break;
        }
    }
    cpu->pc = pc;
    run.exit_pc = pc;
    run.reason = reason;
    run.iterations = i;
    run.dispatchable = (!cpu->pending_load_reg && psx_is_dispatchable(pc)) ? 1 : 0;
    run.dirty = dirty_ram_is_dirty(phys(pc)) ? 1 : 0;
    run.native_wanted = run.dispatchable;
    g_diag_services.psx_publish_note(9, pc, run.first_pc);
    g_precise_mode = saved_mode;
    g_dirty_interp_active = saved_interp;
    g_exec_phase = saved_phase;
}

int32_t psx_slice_block_impl(CPUState* cpu, uint32_t pc, uint32_t block_cycles, int32_t force)
{
    // The lockstep shadow's trace belongs to the stretch it records.
    if (!g_psx_precise_slice || !cpu || g_precise_mode || psx_get_in_exception() || g_ls_mode) return 0;
    uint32_t deadline, estimate = block_cycles;
    bool dma_halt = false, gte_delay = false;
    if (psx_reference_timing_active()) {
        // Batched cycles and device work are brought up to date first, since the deadlines below
        // are counted from the current cycle.
        psx_cyc_batch_flush();
        psx_devices_service_to_now();
        deadline = std::min(cycles_to_next_event(), cycles_to_reference_event());
        dma_halt = dma_cpu_source_halted() != 0;
        if (!force && phys(pc) < kEstimateWindow) {
            const uint32_t count = block_count(pc);
            // The default bound assumes the slow load latency at all times; the other modes do so
            // only while DMA halts the CPU or a transfer is active.
            const bool slow = sw.bound == BOUND_DEFAULT || dma_halt || dma_source_transfer_active();
            const uint32_t latency = slow ? kLoadLatencyHalted : kLoadLatency;
            const bool cop2 = (cpu->cop0[cop0::SR] & SR_CU2) != 0;
            if (sw.bound == BOUND_ICACHE) {
                source_cpu_block_facts(pc, count);
                estimate = source_cpu_block_bound_facts(cpu, pc, count, latency);
                // A GTE read matters only when SR enables coprocessor 2; with CU2 clear the
                // instruction raises an exception instead.
                gte_delay = cop2 && s_facts.gte_read;
            } else {
                estimate = sw.bound == BOUND_NONE ? 0 : source_cpu_block_bound_ex(cpu, pc, count, deadline, latency);
                gte_delay = cop2 && source_cpu_block_gte_value_delay(pc, count);
            }
        }
    } else {
        deadline = cycles_to_next_event();
    }
    const uint32_t bound = sat_add(estimate, sw.margin);
    diag.gate_pc = pc;
    diag.gate_deadline = deadline;
    diag.gate_bound = bound;
    diag.gate_cycle = psx_cycle_count;
    const int32_t deliverable = precise_irq_deliverable(cpu);
    // Every condition must hold for the block to be let through, and the comparison is strict:
    // with a deadline of 500, an estimate of 480 passes with margin 10, while margin 20 reaches
    // 500 and slices.
    if (!force && !sw.always && !dma_halt && !deliverable && bound < deadline && !gte_delay) return 0;
    ++g_slice_fired;
    diag.entry_deliverable = deliverable;
    PsxSliceLast entry{pc, 0, 0, 0, interrupts_get_stat(), interrupts_get_mask(), cpu->cop0[cop0::SR],
                       uint32_t(deliverable)};
    cpu->pc = pc;
    psx_run_precise(cpu);
    entry.first_pc = diag.run.first_pc;
    entry.first_insn = diag.run.first_word;
    entry.committed = diag.run.exit_pc;
    diag.slice = entry;
    return 1;
}

const PreciseRunDiag* psx_precise_last_run(void) { return &diag.run; }

PsxSliceLast psx_slice_last(void) { return diag.slice; }

void psx_slice_diag_write(const char* dir)
{
    if (!dir || std::strlen(dir) + sizeof "/slice-diag.json" > 4096) return;
    char text[1024];
    const int n = std::snprintf(
        text, sizeof text,
        "{\n  \"schema\": \"psx-slice-diag-v2\",\n  \"scope\": \"composed counters; legacy phase/deadline "
        "histograms not collected\",\n  \"precise_slice_enabled\": %d,\n  \"slices_fired\": %llu,\n  "
        "\"slice_irqs\": %llu,\n  \"interpreted_instructions\": %llu,\n"
        "  \"last_gate\": {\"pc\": %u, \"deadline\": %u, \"bound\": %u, \"cycle\": %llu},\n"
        "  \"last_exit\": {\"pc\": %u, \"reason\": %u, \"iterations\": %u},\n"
        "  \"block_facts_cache\": {\"hits\": %llu, \"fills\": %llu, \"uncached\": %llu}\n}\n",
        g_psx_precise_slice, (unsigned long long)g_slice_fired, (unsigned long long)g_slice_irq_taken,
        (unsigned long long)g_dirty_ram_insns_run, diag.gate_pc, diag.gate_deadline, diag.gate_bound,
        (unsigned long long)diag.gate_cycle, diag.run.exit_pc, diag.run.reason, diag.run.iterations, 0ull, 0ull,
        (unsigned long long)g_source_cpu_facts_uncached);
    // A report that did not fit is dropped, so a JSON text cut off by the buffer is never written.
    if (n <= 0 || size_t(n) >= sizeof text) return;
    psx::atomic_write_file(std::string(dir) + "/slice-diag.json", std::string_view(text, size_t(n)), nullptr);
}

}  // extern "C"
