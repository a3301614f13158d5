// Interrupt delivery at safe points: native code, the interpreter and the
// scheduler call the check; a deliverable interrupt performs the R3000A
// exception entry and runs the guest handler as a nested dispatch.
#include "runtime/cpu/lockstep_shadow.h"
#include "runtime/cpu/interrupt_delivery.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/native/code_modules.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/data_shard.h"
#include "runtime/bus/mips_isa.h"
#include "runtime/native/dirty_ram_dispatch.h"
#include "runtime/cpu/exec_modes.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/mod_services.h"
#include "runtime/bus/setup_services.h"
#include "runtime/bus/state_services.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/hw/dma.h"
#include "runtime/cpu/guest_scheduler.h"
#include "platform/fibers.h"
#include "runtime/cpu/icache.h"
#include "runtime/cpu/idle_skip.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/cpu_stall_timing.h"
#include "runtime/gte/gte.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/hw/load_timing.h"
#include "runtime/hw/input_route_raster.h"
#include "runtime/hw/video_timing.h"
#include "runtime/cpu/interpreter_calls.h"
#include "runtime/cpu/interpreter_checkpoint.h"
#include "runtime/hw/interrupts.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/mod_services.h"
#include "runtime/state/state_fields.h"

using namespace irq_delivery;

extern "C" {
// Decides at safe points whether a pending interrupt reaches the guest, runs the guest handler on
// the host stack and then chooses what resumes. Quick tests in psx_check_interrupts sort out the
// quiet and masked cases; evaluate refuses or calls deliver, which saves registers and latches,
// enters the handler and judges its exit by escape reason, pc, EPC and current thread. Escapes
// jump to exception_jmpbuf and so must run on the fiber that owns it. Nesting, cooldown, resume
// addresses, delay slot and deferred thread switch are shared in s, part of which travels in the
// timing section.
uint32_t g_dirty_safe_resume_pc = 0;
uint32_t g_cosim_dirty_pump_site = 0;
int32_t g_rfe_escape_pending = 0;
// How the current handler was left. deliver sets a starting value at entry, the RFE paths change
// it, and deliver reads it back to decide whether the interrupted code resumes.
int32_t g_exc_escape_reason = 0;
uint32_t g_exception_real_epc = 0;
// Code of an escape asked for on a fiber other than the handler's owner, parked until the owner
// takes it; 0 means none.
int32_t g_pending_exception_longjmp = 0;
PsxFiber* g_exception_owner_fiber = nullptr;
uint64_t g_exc_setjmp_epoch = 0;
uint64_t g_irq_deliver_count = 0;
uint64_t g_vblank_deliver_count = 0;
uint64_t g_cdrom_deliver_count = 0;
uint32_t g_async_rfe_resume_pc = 0;
uint32_t g_irq_last_outcome = 0;
uint64_t g_irq_path_fast_sr = 0;
uint64_t g_irq_path_fast_none = 0;
uint64_t g_irq_path_eval = 0;
int32_t g_psx_irq_delivering = 0;
PsxIrqCtx g_irqctx_ring[PSX_IRQCTX_ENTRIES];
uint64_t g_irqctx_seq = 0;
uint64_t g_exc_cycles_total = 0, g_exc_exits_total = 0;
uint64_t g_exc_src_deliveries[PSX_IRQ_SOURCES], g_exc_src_cycles[PSX_IRQ_SOURCES];
uint64_t g_nestgate_depth = 0, g_nestgate_rfepend = 0, g_nestgate_escreason = 0, g_nestgate_iec = 0;
}
static_assert(sizeof(PsxIrqCtx) == 120);


namespace {

// Marks that no check has been made, so comparisons with the current cycle do not take the next
// check for a duplicate.
constexpr uint64_t NO_CYCLE = ~0ull;
constexpr uint32_t KERNEL_PCB_PTR = 0x108;
constexpr uint32_t TCB_SAVED_PC = 0x88;
constexpr uint32_t TCB_IN_USE = 0x4000;
constexpr uint32_t REG_K0 = 26;  // the kernel's scratch registers
constexpr uint32_t REG_K1 = 27;

// Delivery into a branch delay slot: the slot's PC (0 = none), the branch
// target and the CAUSE bits to add.
struct SourceIrqSlot {
    uint32_t pc;
    uint32_t target;
    uint32_t cause_bits;
};

// A reset clears all of this at once, so a value that must outlive a reset belongs outside.
// Pointers to in_exception and defer_pending are handed out, which means the object has to stay
// where it is.
struct State {
    uint8_t in_exception;  // a runtime-entered handler runs
    int32_t nest_depth;
    int32_t dispatch_count;  // full checks outside a handler since the last VBlank edge
    uint64_t total_checks;
    uint64_t fast_maintenance;  // fast-path checks, which pace the maintenance polls
    uint64_t cooldown_until;    // no delivery before this cycle (0 = none)
    uint64_t entries_total, reentry_blocks;
    uint32_t compiled_resume_pc;  // where native code resumes after the check
    uint32_t last_check_pc;
    uint64_t last_check_cycle = NO_CYCLE;
    uint32_t idle_prev_pc;  // the quiet check before, for idle skip
    // A thread switch a handler made, deferred to a later safe point.
    uint32_t defer_pending, defer_target, defer_from;
    uint8_t handler_switched_thread;  // the guest kernel switched threads inside the handler
    SourceIrqSlot slot;
};
State s;

// The interrupt timing wire.
struct TimingWire {
    uint32_t field_clock[4] = {};
    uint32_t raster_pending = 0;
    uint32_t sio_seq = 0;
    uint64_t sio_progress_cycle = 0;
    uint64_t cooldown_until = 0;
    SourceIrqSlot slot{};
    uint32_t defer_from = 0, defer_target = 0, defer_pending = 0;
};

// The order here is the stored layout: 16 bytes of field clock, 24 for raster, serial progress and
// cooldown, then 12 each for the delay slot and the deferred switch, 64 in all.
template <typename V>
constexpr void timing_wire_fields(V& v, TimingWire& t)
{
    for (uint32_t& w : t.field_clock) v.u32(w);
    v.u32(t.raster_pending), v.u32(t.sio_seq), v.u64(t.sio_progress_cycle), v.u64(t.cooldown_until);
    v.u32(t.slot.pc), v.u32(t.slot.target), v.u32(t.slot.cause_bits);
    v.u32(t.defer_from), v.u32(t.defer_target), v.u32(t.defer_pending);
}
static_assert(state_fields::section_bytes<TimingWire>([](auto& v, TimingWire& t) { timing_wire_fields(v, t); }) ==
              TIMING_WIRE_BYTES);

// Kept across a reset: the host call they count is still running, and the
// diagnostics compare against what they saw last.
uint32_t s_snapshot_host_call_depth = 0;
uint32_t s_prev_full_check_istat = 0;
uint32_t s_last_refusal = 0;

// Counters of the delivery-needed question and of the check's entries.
struct NeedCounters {
    uint64_t defer, irq, none, sr, cooldown, nested;
};
NeedCounters s_need{};
uint64_t s_irq_path_entry = 0;

constexpr uint32_t WATCHED_WORD = 0x80079D44;
// Sources 0 to 10 have their own tally. Index 11 of the per-source arrays collects deliveries with
// no enabled controller source, such as software interrupts.
constexpr int SOURCE_BITS = 11;

void reset_dispatch_count() { s.dispatch_count = 0; }

void timing_wire_section_write(StateWriter* writer)
{
    TimingWire t;
    interrupts_field_clock_get(t.field_clock);
    t.raster_pending = interrupts_raster_pending();
    interrupts_sio_progress_get(&t.sio_seq, &t.sio_progress_cycle);
    t.cooldown_until = s.cooldown_until;
    t.slot = s.slot;
    t.defer_from = s.defer_from, t.defer_target = s.defer_target, t.defer_pending = s.defer_pending;
    state_fields::Writer w{writer};
    timing_wire_fields(w, t);
}

bool timing_wire_parse(const uint8_t* data, uint32_t length, TimingWire& t)
{
    if (!data || length != TIMING_WIRE_BYTES) return false;
    state_fields::Reader r{data};
    timing_wire_fields(r, t);
    return t.defer_pending <= 1;
}

int timing_wire_section_validate(const uint8_t* data, uint32_t length)
{
    TimingWire t;
    return timing_wire_parse(data, length, t) ? 1 : 0;
}

int timing_wire_section_read(const uint8_t* data, uint32_t length) { return interrupts_timing_wire_read(data, length); }

std::jmp_buf exception_jmpbuf;

int s_clear_resume_latch = -1;
// Starts at -2 for "not read yet", because -1 is a legal setting that means "choose by itself".
int s_same_thread_mode = -2;
int s_defer_switch_env = -1;

uint32_t resume_pc()
{
    // The safe resume address wins over the one native code armed; 0 means neither is known.
    return g_dirty_safe_resume_pc ? g_dirty_safe_resume_pc : s.compiled_resume_pc;
}

bool clear_resume_latch_on()
{
    if (s_clear_resume_latch < 0) {
        const char* v = std::getenv("PSX_EXC_CLEAR_RESUME_LATCH");
        // On when the variable is unset or empty. Text that atoi reads as 0 turns it off.
        s_clear_resume_latch = (v && *v) ? (std::atoi(v) != 0) : 1;
    }
    return s_clear_resume_latch;
}

int same_thread_mode()
{
    if (s_same_thread_mode == -2) {
        const char* v = std::getenv("PSX_SAME_THREAD_RESTORE");
        int m = -1;
        if (v && *v) {
            char* end = nullptr;
            const long l = std::strtol(v, &end, 10);
            // The whole text must be a number from -1 to 3: "2" is taken, while "2x" and "4" fall
            // back to the automatic choice.
            if (end != v && *end == 0 && l >= -1 && l <= 3) m = (int)l;
        }
        s_same_thread_mode = m;
    }
    if (s_same_thread_mode != -1) return s_same_thread_mode;
    // The self-check re-simulates frames and compares them, so a handler is
    // taken back into the same thread only by its own RFE or system call.
    return g_state_services.psx_selfcheck_enabled() ? 3 : 1;
}

bool defer_switch_allowed()
{
    if (s_defer_switch_env < 0) {
        const char* v = std::getenv("PSX_DEFER_SWITCH");
        // A value that starts with '0' turns deferral off; unset or anything else leaves it on.
        s_defer_switch_env = !(v && v[0] == '0');
    }
    return s_defer_switch_env;
}

inline uint32_t phys29(uint32_t a) { return a & 0x1FFFFFFF; }

bool in_ram_or_dispatchable_bios(uint32_t pc)
{
    if (pc & 3) return false;
    const uint32_t p = phys29(pc);
    if (p < memory_get_ram_bytes()) return true;
    // Accepts the 512 KB BIOS window in any segment: 0xBFC00180 becomes 0x1FC00180, and the mask
    // leaves 0x1FC00000. Being dispatchable is asked of BIOS addresses but not of RAM.
    return (p & 0x1FF80000) == 0x1FC00000 && psx_is_dispatchable(pc);
}

uint32_t current_tcb_peek(CPUState* cpu)
{
    (void)cpu;
    const uint32_t pcb = psx_peek_word_untraced(KERNEL_PCB_PTR);
    // Two steps lead to the current thread block, and a null first pointer ends the walk instead
    // of reading address 0.
    return pcb ? psx_peek_word_untraced(pcb) : 0;
}

void maintenance_polls(CPUState* cpu, uint32_t pc)
{
    g_state_services.savestate_poll(cpu, pc);
    g_state_services.psx_selfcheck_poll(cpu, pc);
    g_state_services.psx_rewind_poll(cpu, pc);
    g_diag_services.debug_server_poll();
}

void refuse(uint32_t outcome)
{
    // A run of equal refusals enters the event ring once; a different outcome in between lets the
    // next refusal be recorded again.
    if (g_irq_last_outcome != outcome) g_diag_services.event_ring_record(event_kind::IRQ_REFUSED, int32_t(outcome & 0xFF));
    g_irq_last_outcome = outcome;
    s_last_refusal = outcome;
}

void deliver(CPUState* cpu);
void complete_deferred_switch(CPUState* cpu);

// Evaluation of a pending interrupt: refuse or deliver.
void evaluate(CPUState* cpu)
{
    // The gates are tried in a fixed order: nothing pending, nested, cooldown, interrupts
    // disabled, source masked. The outcome therefore names the first gate that stopped the
    // interrupt, not all of them.
    ++g_irq_path_eval;
    const uint32_t sr = cpu->cop0[cop0::SR];
    // Software requests sit in CAUSE with their own mask bits in SR and bypass the interrupt
    // controller, so they are tracked apart from enabled_pending.
    const uint32_t sw = sr & cpu->cop0[cop0::CAUSE] & cop0::CAUSE_SW;
    const bool enabled_pending = (interrupts_get_stat() & interrupts_get_mask()) != 0;
    if (!enabled_pending && !sw) {
        g_irq_last_outcome = OUTCOME_NONE;
        return;
    }
    if (s.in_exception) {
        // A handler that enabled interrupts again can itself be interrupted, but a second nested
        // level blocks a third. Delivery is also blocked once the handler is on its way out. The
        // first cause that holds gets the tally.
        uint64_t* cause = s.nest_depth >= 2       ? &g_nestgate_depth
                          : g_rfe_escape_pending   ? &g_nestgate_rfepend
                          : g_exc_escape_reason    ? &g_nestgate_escreason
                          : !(sr & cop0::SR_IEC)   ? &g_nestgate_iec
                                                   : nullptr;
        if (cause) {
            ++*cause;
            ++s.reentry_blocks;
            refuse(OUTCOME_REFUSED_NESTED);
            return;
        }
    }
    if (s.cooldown_until) {
        if (psx_get_cycle_count() < s.cooldown_until) {
            refuse(OUTCOME_REFUSED_COOLDOWN);
            return;
        }
        // The cooldown is dropped by the first evaluation at or past its end; no timer clears it.
        s.cooldown_until = 0;
    }
    if (!(sr & cop0::SR_IEC)) {
        refuse(OUTCOME_REFUSED_DISABLED);
        return;
    }
    // Controller interrupts also need IM2, while sw has already been tested against its own mask
    // bits.
    if ((enabled_pending && (sr & cop0::SR_IM2)) || sw) {
        deliver(cpu);
        return;
    }
    refuse(OUTCOME_REFUSED_MASKED);
}

// A wait loop comes back to one place: idle skip is shown the quiet checks
// made where the one before was. It measures what ran between the checks it
// sees, so one it is not shown cannot make it skip wrongly.
inline bool idle_watches_again(uint32_t pc)
{
    if (!psx_idle_skip_on()) return false;
    // One previous address is kept, so checks that alternate between two places do not count as a
    // wait loop.
    const bool again = pc == s.idle_prev_pc;
    s.idle_prev_pc = pc;
    return again && !psx_idle_resting(pc);
}

void full_check(CPUState* cpu)
{
    const uint32_t rpc = resume_pc();
    s.last_check_pc = rpc;
    s.last_check_cycle = psx_get_cycle_count();
    if (++s.total_checks % MAINTENANCE_PERIOD == 0) g_diag_services.debug_server_poll();
    // Events are serviced before the interrupt state is read, so an interrupt they raise is
    // evaluated by this same check.
    interrupts_service_scheduled_events();
    if (!(interrupts_get_stat() & interrupts_get_mask())) psx_idle_note_check(cpu, s.last_check_pc);
    // Polls and the deferred switch are held back while a handler runs.
    if (!s.in_exception) {
        g_state_services.savestate_poll(cpu, s.last_check_pc);
        g_state_services.psx_selfcheck_poll(cpu, s.last_check_pc);
        g_state_services.psx_rewind_poll(cpu, s.last_check_pc);
        if (s.defer_pending)
            complete_deferred_switch(cpu);
        else
            ++s.dispatch_count;
    }
    if (interrupts_get_stat() != s_prev_full_check_istat) g_diag_services.event_ring_record(event_kind::ISTAT_CHANGED, int32_t(interrupts_get_stat()));
    s_prev_full_check_istat = interrupts_get_stat();
    evaluate(cpu);
}

void complete_deferred_switch(CPUState* cpu)
{
    if (!psx_hle_scheduler_enabled()) return;
    // The switch is dropped when the thread it was to leave is no longer current.
    if (!s.defer_from || !s.defer_target ||
        psx_sched_current_tcb(cpu) != s.defer_from) {
        s.defer_pending = 0;
        return;
    }
    const uint32_t pc = s.last_check_pc;
    // At a place where the thread could not be resumed the switch stays pending, and a later full
    // check tries again.
    if (g_cosim_dirty_pump_site || !pc || (pc & 3) || !psx_is_dispatchable(pc)) return;
    if (g_setup_services.overlay_loader_shadow_native_thread_switch_bail()) return;
    const uint32_t target = s.defer_target;
    s.defer_pending = 0;
    // The outgoing thread is saved with the address just checked before the current thread
    // changes, so that it later continues from here.
    psx_sched_save_context(cpu, s.defer_from, pc);
    psx_sched_set_current_tcb(cpu, target);
    // These latches describe the thread being left and would mislead checks made by the next one.
    g_dirty_interp_active = 0;
    s.compiled_resume_pc = 0;
    psx_scheduler_escape(SCHED_ESCAPE_SWITCH, target, 0);
}

// Finds the handler without running the vector's first two instructions: the boot vector when BEV
// is set, otherwise the address those words build.
uint32_t handler_address(CPUState* cpu)
{
    if (cpu->cop0[cop0::SR] & cop0::SR_BEV) return PSX_VECTOR_BEV;
    const uint32_t w0 = cpu->read_word(PSX_VECTOR_RAM);
    const uint32_t w1 = cpu->read_word(PSX_VECTOR_RAM + 4);
    // The vector's first two words load the handler address: LUI reg, hi; ADDIU reg, reg, lo.
    const uint32_t addr = (mips::imm16(w0) << 16) + mips::simm16(w1);
    // The low half is signed: LUI with 0x8001 and ADDIU with 0x9000 give 0x80010000 - 0x7000 =
    // 0x80009000. The register they would have loaded gets the address too, since the handler may
    // rely on it.
    const uint32_t reg = mips::rt(w1);
    if (reg) cpu->gpr[reg] = addr;
    return addr;
}

// The handler runs under its own jump target so escapes out of it land here.
__attribute__((noinline)) void run_handler(CPUState* cpu, uint32_t handler, uint32_t saved_host_calls,
                                           uint32_t* redirects)
{
    ModFunctionEntryContext mod_context;
    g_mod_services.mod_runtime_function_entry_context_save(&mod_context);
    // Volatile because an ordinary local changed after setjmp has no defined value after longjmp.
    // With setjmp in a function of its own, the saved values in deliver are not subject to that
    // rule.
    volatile int first = 1;
    for (;;) {
        // Code 0 is the armed pass, 1 ends the handler, and 2 dispatches again at cpu->pc after a
        // state restore. The target is armed anew on each pass.
        const int v = setjmp(exception_jmpbuf);
        if (v == 0) {
            psx_dispatch(cpu, first ? handler : cpu->pc);
            return;
        }
        // A longjmp skips the code that would have unwound the nested calls, so the mod context,
        // host-call count and dispatch depth are put back by hand.
        g_mod_services.mod_runtime_function_entry_context_restore(&mod_context);
        s_snapshot_host_call_depth = saved_host_calls;
        g_psx_dispatch_depth = 0;
        if (v != 2) return;
        ++*redirects;
        first = 0;
    }
}

// The delivery's record; the ring slot may be reused by a nested delivery
// only after 4096 more, so the reference stays valid through the handler.
PsxIrqCtx& irqctx_open(CPUState* cpu, uint32_t take_pc, uint32_t pending)
{
    PsxIrqCtx& c = g_irqctx_ring[g_irqctx_seq % PSX_IRQCTX_ENTRIES];
    c = PsxIrqCtx{};
    c.seq = g_irqctx_seq++;
    c.cycle = psx_get_cycle_count();
    c.frame = uint32_t(s_frame_count);
    c.istat = interrupts_get_stat();
    c.imask = interrupts_get_mask();
    c.sr = cpu->cop0[cop0::SR];
    // Peeked, not read through the CPU: the record must not move guest time.
    c.d44 = psx_peek_word_untraced(WATCHED_WORD);
    c.cdrom_dma_active = dma_cdrom_transfer_active() ? 1 : 0;
    c.vblank = pending & io::irq_bit(io::IRQ_VBLANK);
    c.dma_depth = g_dma_exec_depth;
    c.take_pc = take_pc;
    c.entry_sp = cpu->gpr[29];
    c.pump_site = g_cosim_dirty_pump_site;
    return c;
}

void irqctx_close(PsxIrqCtx& c, uint32_t pending)
{
    c.exit_cycle = psx_get_cycle_count();
    const uint64_t spent = c.exit_cycle - c.cycle;
    ++g_exc_exits_total;
    g_exc_cycles_total += spent;
    bool any = false;
    // Each pending source is charged the whole time: 5000 cycles with VBlank and CD-ROM both
    // pending add 5000 to either one, so the per-source sums can exceed the total.
    for (int bit = 0; bit < SOURCE_BITS; ++bit) {
        if (!(pending & (1u << bit))) continue;
        any = true;
        ++g_exc_src_deliveries[bit];
        g_exc_src_cycles[bit] += spent;
    }
    if (!any) {
        ++g_exc_src_deliveries[SOURCE_BITS];
        g_exc_src_cycles[SOURCE_BITS] += spent;
    }
}

// Performs the exception entry, runs the handler to its end and picks one of four outcomes: resume
// the interrupted code, continue the same thread elsewhere, switch threads now, or switch later.
// It may leave through the scheduler instead of finishing normally.
void deliver(CPUState* cpu)
{
    // In a delay slot the instruction hit by the interrupt is the slot, although EPC will name the
    // branch before it.
    uint32_t target = s.slot.pc ? s.slot.pc : resume_pc();
    if (!target && psx_scheduler_top_level_resume_active()) target = cpu->pc;
    // Leaves before any state has changed, so the interrupt stays pending for a later check.
    if (target && !psx_irq_opcode_eligible(target)) return;

    uint32_t ce_bits = 0;
    // Reference timing accounts for the fetch of the interrupted instruction and one more cycle
    // before the exception is entered.
    if (exec_reference_timing_active() && target && !(target & 3) &&
        (phys29(target) < memory_get_ram_bytes() || (phys29(target) & 0x1FF80000) == 0x1FC00000)) {
        // The low two opcode bits are the coprocessor number. A delay slot skips this because its
        // cause_bits already hold them.
        if (!s.slot.pc) ce_bits = (mips::op(psx_peek_word_untraced(target)) & 3) << cop0::CAUSE_CE_SHIFT;
        g_psx_irq_delivering = 1;
        // The checkpoint surrounds the fetch so that a state image written during it knows which
        // instruction, and which branch, was under way.
        dirty_ram_checkpoint_enter(target, s.slot.pc != 0, s.slot.target,
                                   (s.slot.cause_bits & cop0::CAUSE_BT) != 0);
        psx_icache_fetch(cpu, target);
        dirty_ram_checkpoint_leave();
        g_psx_irq_delivering = 0;
        psx_advance_cycles(1);
        psx_cyc_batch_flush();
    }

    g_irq_last_outcome = OUTCOME_DELIVERED;
    g_diag_services.event_ring_record(event_kind::IRQ_DELIVERED, int32_t(resume_pc()));
    // Taken once before the handler acknowledges anything, because the same value attributes the
    // cycles when the record is closed.
    const uint32_t pending = interrupts_get_stat() & interrupts_get_mask();
    ++g_irq_deliver_count;
    if (pending & io::irq_bit(io::IRQ_VBLANK)) ++g_vblank_deliver_count;
    if (pending & io::irq_bit(io::IRQ_CDROM)) ++g_cdrom_deliver_count;
    PsxIrqCtx& ctx = irqctx_open(cpu, target, pending);

    ++s.nest_depth;
    // Saved, not assumed to be 0: a nested delivery returns into an outer handler, for which the
    // flag must stay set.
    const uint8_t prev_in_exception = s.in_exception;
    ++s.entries_total;
    ls_note_exception_entry();
    s.in_exception = 1;
    const uint32_t entry_istat = interrupts_get_stat();

    uint32_t& cause = cpu->cop0[cop0::CAUSE];
    // Keeping just the pending bits leaves exception code 0, which is the interrupt code on the
    // R3000A.
    cause &= cop0::CAUSE_IP;
    if (s.slot.pc) {
        cause |= s.slot.cause_bits;
        cpu->cop0[cop0::JUMPDEST] = s.slot.target;
        // Used up here, before the handler runs, so a nested delivery does not mistake this slot
        // for its own.
        s.slot = {};
    } else {
        cause |= ce_bits;
    }
    psx_irq_refresh_cause_ip2();
    uint32_t& sr = cpu->cop0[cop0::SR];
    // Kept from before the push, because a deferred switch undoes the whole entry and needs the
    // original SR.
    const uint32_t sr_before = sr;
    sr = cop0::sr_push(sr);

    g_rfe_escape_pending = 0;
    uint32_t epc = 0;
    // For a delay slot this is the branch address, as the R3000A reports it, since the caller sets
    // the safe resume address to the branch.
    const uint32_t rpc = resume_pc();
    if (rpc && in_ram_or_dispatchable_bios(rpc)) {
        epc = rpc;
    } else if (!rpc && psx_scheduler_top_level_resume_active() && in_ram_or_dispatchable_bios(cpu->pc)) {
        epc = cpu->pc;
    }
    if (epc) {
        g_exc_escape_reason = ESCAPE_RETURNED;
    } else {
        // With no address to go back to, EPC gets the sentinel. ESCAPE_NO_RESUME then rules out
        // the ordinary address tests below and makes deliver restore the registers itself.
        psx_host_write_word(SENTINEL, 0);
        epc = SENTINEL;
        g_exc_escape_reason = ESCAPE_NO_RESUME;
    }
    cpu->cop0[cop0::EPC] = epc;
    g_exception_real_epc = epc;
    ctx.real_epc = epc;

    // A load still in its delay must land before the copy; otherwise restoring the copy would
    // bring back the old register value and lose the load.
    psx_load_value_commit(cpu);
    uint32_t saved_gpr[32];
    std::memcpy(saved_gpr, cpu->gpr, sizeof saved_gpr);
    const uint32_t saved_hi = cpu->hi, saved_lo = cpu->lo;
    const uint32_t tcb_before = psx_sched_current_tcb(cpu);
    // Called after the copy because it may write the vector's register, which belongs to the
    // handler and not to the interrupted code.
    const uint32_t handler = handler_address(cpu);

    // Run the handler as a nested dispatch on this stack.
    const int32_t saved_pending_longjmp = g_pending_exception_longjmp;
    PsxFiber* const saved_owner = g_exception_owner_fiber;
    // Escapes may be requested on another fiber, and this tells them which stack holds the jump
    // target.
    g_exception_owner_fiber = psx_fiber_current();
    g_pending_exception_longjmp = 0;
    // A bail still raised when an interrupt is taken was never resolved by its caller.
    if (g_psx_call_bail) {
        ++g_psx_bail_anomaly;
        g_psx_call_bail = 0;
    }
    const int32_t saved_interp_active = g_dirty_interp_active;
    g_dirty_interp_active = 0;
    const uint32_t saved_safe_resume = g_dirty_safe_resume_pc;
    const bool cleared_safe_resume = clear_resume_latch_on();
    // Otherwise checks made inside the handler would take the interrupted address for their own
    // resume point.
    if (cleared_safe_resume) g_dirty_safe_resume_pc = 0;
    const int32_t saved_phase = g_exec_phase;
    g_exec_phase = 3;
    const int32_t saved_depth = g_psx_dispatch_depth;
    g_psx_dispatch_depth = 0;
    std::jmp_buf saved_jmp;
    // A delivery inside a handler reuses the one jump buffer, so the outer handler's target is set
    // aside and put back afterwards.
    std::memcpy(&saved_jmp, &exception_jmpbuf, sizeof saved_jmp);
    const uint32_t saved_host_calls = s_snapshot_host_call_depth;
    ++g_exc_setjmp_epoch;

    run_handler(cpu, handler, saved_host_calls, &ctx.redirects);

    // run_handler returns here for a plain return and for an escape alike, so one restore sequence
    // covers both.
    g_pending_exception_longjmp = saved_pending_longjmp;
    g_exception_owner_fiber = saved_owner;
    g_dirty_interp_active = saved_interp_active;
    std::memcpy(&exception_jmpbuf, &saved_jmp, sizeof saved_jmp);
    if (cleared_safe_resume) g_dirty_safe_resume_pc = saved_safe_resume;
    g_exec_phase = saved_phase;
    g_psx_dispatch_depth = saved_depth;
    // A nested delivery inside the handler wrote its own EPC there.
    g_exception_real_epc = epc;

    // Leaving the handler: decide whether the interrupted context resumes.
    const int mode = same_thread_mode();
    const uint32_t tcb_after = psx_sched_current_tcb(cpu);
    const int reason = g_exc_escape_reason;
    const bool escaped = reason == ESCAPE_RFE || reason == ESCAPE_SYSCALL;
    const uint32_t real_epc = g_exception_real_epc;
    bool verdict = false;
    const bool pc_is_epc = phys29(cpu->pc) == phys29(real_epc);
    // Mode 1 goes by address, mode 2 by address and thread, mode 3 by kind of exit and thread, and
    // mode 0 gives no verdict of its own. A handler that returns to EPC 0x80012340 with pc
    // 0x80012340 resumes under mode 1 even if it did not leave by RFE.
    switch (mode) {
    case 1: verdict = reason != ESCAPE_NO_RESUME && real_epc && pc_is_epc; break;
    case 2:
        verdict = reason != ESCAPE_NO_RESUME && real_epc && pc_is_epc && tcb_before && tcb_before == tcb_after;
        break;
    case 3: verdict = escaped && tcb_before && tcb_before == tcb_after; break;
    default: break;
    }
    // An escape back to the sentinel in the same thread still resumes. At the scheduler's top
    // level pc takes the last known address; elsewhere it becomes 0, the sign of a plain return to
    // the nested caller.
    if (tcb_before && tcb_before == tcb_after && real_epc == SENTINEL && escaped) {
        verdict = true;
        if (psx_scheduler_top_level_resume_active()) {
            if (s.compiled_resume_pc) cpu->pc = s.compiled_resume_pc;
            else if (s.last_check_pc) cpu->pc = s.last_check_pc;
        } else {
            cpu->pc = 0;
        }
    }

    bool rfe_resume = false;
    // The handler left to the same thread, but at an address other than EPC that the thread block
    // also holds as its saved PC. The kernel has chosen another place to continue, so the
    // interrupted registers are not restored and the scheduler resumes the thread there.
    if (!prev_in_exception && !saved_safe_resume && tcb_before && escaped && cpu->cop0[cop0::EPC] != SENTINEL && tcb_before == tcb_after &&
        cpu->pc && phys29(cpu->pc) != phys29(cpu->cop0[cop0::EPC]) && psx_scheduler_can_resume_at(cpu->pc) &&
        phys29(psx_peek_word_untraced(tcb_after + TCB_SAVED_PC)) == phys29(cpu->pc)) {
        const uint32_t e = cpu->cop0[cop0::EPC];
        const uint32_t w = psx_peek_word_untraced(e);
        // Stepping from EPC to EPC + 4 over a GTE command, such as 0x80010000 to 0x80010004, is
        // not such a change of place, and the verdict stands.
        const bool steps_over_gte = phys29(cpu->pc) == phys29(e + 4) && w >= 0x4A000000u && w <= 0x4BFFFFFFu;
        if (!steps_over_gte) {
            verdict = false;
            rfe_resume = true;
        }
    }

    ctx.exit_pc = cpu->pc;
    ctx.exit_reason = uint32_t(reason);
    ctx.same_thread = verdict;
    ctx.restored = verdict || reason == ESCAPE_NO_RESUME;
    ctx.v0_exit = cpu->gpr[2], ctx.v0_saved = saved_gpr[2];
    ctx.v1_exit = cpu->gpr[3], ctx.v1_saved = saved_gpr[3];
    ctx.ra_exit = cpu->gpr[31], ctx.ra_saved = saved_gpr[31];
    irqctx_close(ctx, pending);
    // pc is not part of the restore: it stays as the handler or the cases above left it.
    if (verdict || reason == ESCAPE_NO_RESUME) {
        const uint32_t k0 = cpu->gpr[REG_K0], k1 = cpu->gpr[REG_K1];
        std::memcpy(cpu->gpr, saved_gpr, sizeof saved_gpr);
        cpu->hi = saved_hi;
        cpu->lo = saved_lo;
        // k0 keeps the handler's value just for an outermost RFE in mode 1 that returned to a real
        // EPC in the same thread; otherwise the saved value stands unless the raster comparison
        // below applies.
        const uint32_t e = cpu->cop0[cop0::EPC];
        if (mode == 1 && reason == ESCAPE_RFE && !prev_in_exception && tcb_before && tcb_before == tcb_after &&
            pc_is_epc && e && e != SENTINEL)
            cpu->gpr[REG_K0] = k0;
        // The reference core's handler leaves its scratch registers as it set them.
        if (interrupts_raster_comparison_active()) cpu->gpr[REG_K0] = k0, cpu->gpr[REG_K1] = k1;
    }
    const bool handler_switched = s.handler_switched_thread;
    s.handler_switched_thread = 0;
    g_rfe_escape_pending = 0;
    g_exc_escape_reason = ESCAPE_RETURNED;
    // An RFE in the handler has already popped the enable bits. If interrupts are still disabled
    // the push from entry is undone here, and testing first avoids popping twice.
    if (!(sr & cop0::SR_IEC)) sr = cop0::sr_unwind(sr);
    s.in_exception = prev_in_exception;
    if (--s.nest_depth < 0) s.nest_depth = 0;

    const uint32_t now_pending = interrupts_get_stat() & interrupts_get_mask();
    // An unchanged status with something pending means nothing was acknowledged, and without a
    // wait the next check would enter the handler again at once. Serial activity gets no wait, and
    // the rest gets the acknowledged wait: status 0x5 at entry and 0x4 at exit differ and involve
    // no serial bit, so they take the last branch.
    if (now_pending && interrupts_get_stat() == entry_istat)
        s.cooldown_until = psx_get_cycle_count() + COOLDOWN_UNACKED;
    else if ((now_pending & SIO_BIT) || ((entry_istat & SIO_BIT) && !(interrupts_get_stat() & SIO_BIT)))
        s.cooldown_until = 0;
    else
        s.cooldown_until = psx_get_cycle_count() + COOLDOWN_ACKED;

    // The latches are cleared first because the native code that armed them is not what continues.
    if (rfe_resume && !g_setup_services.overlay_loader_shadow_native_thread_switch_bail()) {
        psx_cyc_batch_flush();
        s.compiled_resume_pc = 0;
        g_dirty_interp_active = 0;
        psx_scheduler_rfe_resume(cpu, cpu->pc, cpu->cop0[cop0::EPC]);
    }
    // Thread switches are left to the outermost delivery; an inner one just returns to the handler
    // it interrupted.
    if (prev_in_exception) return;
    if (tcb_before == tcb_after || !tcb_before || !tcb_after || !psx_hle_scheduler_enabled()) return;

    // The handler switched guest threads.
    if (psx_tcb_state(cpu, tcb_after) == TCB_IN_USE || handler_switched) {
        if (g_setup_services.overlay_loader_shadow_native_thread_switch_bail()) return;
        const bool inside_call = g_psx_call_unit_depth || g_psx_dispatch_depth;
        // Inside nested host calls an immediate switch would abandon their frames. The entry is
        // undone instead, with registers, SR, pc and thread as before, and the switch is noted for
        // a later check. EPC must be aligned, dispatchable and above the first 64 KB: 0x80008000
        // fails the mask test, 0x80010000 passes.
        if (defer_switch_allowed() && !handler_switched && inside_call && real_epc && real_epc != SENTINEL &&
            (real_epc & 0x1FFF0000) && !(real_epc & 3) && psx_is_dispatchable(real_epc)) {
            std::memcpy(cpu->gpr, saved_gpr, sizeof saved_gpr);
            cpu->hi = saved_hi;
            cpu->lo = saved_lo;
            sr = sr_before;
            cpu->pc = real_epc;
            psx_sched_set_current_tcb(cpu, tcb_before);
            s.defer_from = tcb_before;
            s.defer_target = tcb_after;
            s.defer_pending = 1;
            s.compiled_resume_pc = 0;
            return;
        }
        s.compiled_resume_pc = 0;
        g_dirty_interp_active = 0;
        psx_scheduler_escape(SCHED_ESCAPE_SWITCH, tcb_after, 0);
    }
}

}  // namespace

extern "C" {

// Makes one check at a safe point. Masked and quiet states leave early; a deferred switch or a
// software request takes the full check, and a pending controller interrupt goes straight to
// evaluation.
void psx_check_interrupts(CPUState* cpu)
{
    ++s_irq_path_entry;
    // Batched cycles are booked first, so that the decisions below see the current time.
    psx_cyc_batch_flush();
    if (!s.in_exception && g_psx_savestate_pending) g_state_services.savestate_poll(cpu, resume_pc());

    const uint32_t sr = cpu->cop0[cop0::SR];
    const uint32_t enabled = interrupts_get_stat() & interrupts_get_mask();
    // Something is pending but SR forbids it, so evaluation would just refuse. A deferred switch
    // is excluded because it needs the full check whatever SR says.
    if (!s.in_exception && !s.defer_pending && enabled &&
        (!(sr & cop0::SR_IEC) || !(sr & cop0::SR_IM2)) && !(sr & cpu->cop0[cop0::CAUSE] & cop0::CAUSE_SW)) {
        ++g_irq_path_fast_sr;
        if (++s.fast_maintenance % MAINTENANCE_PERIOD == 0 || g_psx_poll_wanted)
            maintenance_polls(cpu, s.compiled_resume_pc);
        return;
    }
    uint32_t sw = sr & cpu->cop0[cop0::CAUSE] & cop0::CAUSE_SW;
    if (s.in_exception) {
        // A handler running with interrupts disabled cannot be interrupted, so the check ends
        // there.
        if (sr & cop0::SR_IEC) full_check(cpu);
        return;
    }
    if (!enabled && !sw && !s.defer_pending) {
        if (idle_watches_again(resume_pc())) {
            s.last_check_pc = resume_pc();
            s.last_check_cycle = psx_get_cycle_count();
            psx_idle_note_check(cpu, s.last_check_pc);
        }
        // Idle skip may have moved time forward and raised an interrupt, so the state is read
        // again; enabled and sw from above may be stale.
        sw = cpu->cop0[cop0::SR] & cpu->cop0[cop0::CAUSE] & cop0::CAUSE_SW;
        if (!(interrupts_get_stat() & interrupts_get_mask()) && !sw) {
            ++g_irq_path_fast_none;
            if (++s.fast_maintenance % MAINTENANCE_PERIOD == 0 || g_psx_poll_wanted)
                maintenance_polls(cpu, s.compiled_resume_pc);
            return;
        }
    }
    // With no controller interrupt pending, what brings control here is a deferred switch or a
    // software request.
    if (s.defer_pending || !(interrupts_get_stat() & interrupts_get_mask())) {
        full_check(cpu);
        return;
    }
    s.last_check_pc = resume_pc();
    s.last_check_cycle = psx_get_cycle_count();
    if (++s.total_checks % MAINTENANCE_PERIOD == 0 || g_psx_poll_wanted)
        maintenance_polls(cpu, resume_pc());
    evaluate(cpu);
}

// Answers 1 when a check at pc would find nothing to do, and counts it as made. On 0 the caller
// has to make the real check.
int32_t psx_check_interrupts_quiet_at(CPUState* cpu, uint32_t pc)
{
    // Adds the cycles not yet booked, so a repeated check at the same moment is recognised without
    // a flush.
    const uint64_t now = psx_cycle_count + g_psx_cyc_batch + (g_psx_cyc_local_acc ? *g_psx_cyc_local_acc : 0);
    if (s.last_check_cycle == now && phys29(s.last_check_pc) == phys29(pc)) return 1;
    if (s.in_exception || s.defer_pending || g_psx_poll_wanted) return 0;
    if ((interrupts_get_stat() & interrupts_get_mask()) || (cpu->cop0[cop0::SR] & cpu->cop0[cop0::CAUSE] & cop0::CAUSE_SW))
        return 0;
    // The check on which maintenance falls due is left to the full path, because this one does not
    // poll.
    if ((s.fast_maintenance + 1) % MAINTENANCE_PERIOD == 0) return 0;
    if (g_psx_cyc_batch || (g_psx_cyc_local_acc && *g_psx_cyc_local_acc)) psx_cyc_batch_flush();
    if (idle_watches_again(pc)) {
        // The quiet check is one idle skip watches, as the full one would be;
        // cycles it skips may bring an interrupt, which the full check takes.
        s.last_check_pc = pc;
        s.last_check_cycle = psx_get_cycle_count();
        psx_idle_note_check(cpu, pc);
        if ((interrupts_get_stat() & interrupts_get_mask()) ||
            (cpu->cop0[cop0::SR] & cpu->cop0[cop0::CAUSE] & cop0::CAUSE_SW))
            return 0;
    }
    ++g_irq_path_fast_none;
    ++s.fast_maintenance;
    return 1;
}

// How many quiet checks may be counted in bulk before one has to poll. Were the period 8 and the
// count 5, 8 - 1 - 5 gives 2: checks six and seven pass, and the eighth polls.
uint64_t psx_quiet_checks_ahead(void)
{
    return MAINTENANCE_PERIOD - 1 - s.fast_maintenance % MAINTENANCE_PERIOD;
}

// Pass no more than psx_quiet_checks_ahead allows, or the count steps over a maintenance poll.
void psx_quiet_checks_account(uint64_t checks)
{
    g_irq_path_fast_none += checks;
    s.fast_maintenance += checks;
}

void psx_check_interrupts_at(CPUState* cpu, uint32_t pc)
{
    // deliver may clear the latch during the check; the caller's earlier address comes back
    // regardless.
    const uint32_t saved = s.compiled_resume_pc;
    s.compiled_resume_pc = pc;
    psx_check_interrupts(cpu);
    s.compiled_resume_pc = saved;
}

int32_t psx_interrupts_checked_at_current_cycle(uint32_t pc)
{
    const uint64_t now = psx_get_cycle_count();
    return s.last_check_cycle == now && phys29(s.last_check_pc) == phys29(pc);
}

void psx_check_interrupts_dispatch_entry(CPUState* cpu, uint32_t pc)
{
    // Avoids a second count and a second evaluation when the same place was already checked at
    // this cycle.
    if (psx_interrupts_checked_at_current_cycle(pc)) return;
    psx_check_interrupts_at(cpu, pc);
}

int32_t psx_check_interrupts_delay_slot(CPUState* cpu, uint32_t slot_pc, uint32_t branch_target,
                                        int32_t branch_taken, uint32_t insn)
{
    // Under reference timing a slot that holds a coprocessor 2 instruction is not interrupted, so
    // no check is made.
    if (exec_reference_timing_active() && (insn & 0xFC000000u) == 0x48000000u) return 0;
    const uint32_t saved_safe = g_dirty_safe_resume_pc;
    const uint64_t before = g_irq_deliver_count;
    // The slot's coprocessor number goes to CAUSE.CE, as the exception would report it.
    s.slot = {slot_pc, branch_target,
              cop0::CAUSE_BD | (branch_taken ? cop0::CAUSE_BT : 0) |
                  ((mips::op(insn) & 3) << cop0::CAUSE_CE_SHIFT)};
    // The branch is what must run again after the handler: a slot at 0x80010004 resumes at
    // 0x80010000, which repeats the branch and then the slot.
    const uint32_t branch = slot_pc - 4;
    g_dirty_safe_resume_pc = branch;
    cpu->pc = branch;
    g_diag_services.psx_publish_note(3, branch, slot_pc);  // "epc_delay_slot"
    psx_check_interrupts_at(cpu, branch);
    g_dirty_safe_resume_pc = saved_safe;
    // Cleared even when nothing was delivered; a slot left behind would be applied to the next,
    // unrelated interrupt.
    s.slot = {};
    const bool delivered = g_irq_deliver_count != before;
    // A pc of 0 after delivery means resume in place, which for a delay slot is the branch.
    if (delivered && cpu->pc == 0) cpu->pc = branch;
    return delivered ? 1 : 0;
}

// A cheap forecast of the check that changes nothing but its tallies. A deferred switch answers 1
// before anything else, as it needs a check even with no interrupt pending.
int32_t psx_interrupt_delivery_needed(CPUState* cpu)
{
    auto outcome = [](uint64_t& counter, int32_t answer) {
        ++counter;
        return answer;
    };
    if (s.defer_pending) return outcome(s_need.defer, 1);
    const uint32_t sr = cpu->cop0[cop0::SR];
    if (!(interrupts_get_stat() & interrupts_get_mask())) return outcome(s_need.none, 0);
    if (!(sr & cop0::SR_IEC) || !(sr & cop0::SR_IM2)) return outcome(s_need.sr, 0);
    if (psx_interrupt_cooldown_active()) return outcome(s_need.cooldown, 0);
    if (s.in_exception && (s.nest_depth >= 2 || g_rfe_escape_pending || g_exc_escape_reason))
        return outcome(s_need.nested, 0);
    return outcome(s_need.irq, 1);
}

int32_t psx_irq_opcode_eligible(uint32_t pc)
{
    if (!exec_reference_timing_active()) return 1;
    const uint32_t w = psx_peek_word_untraced(pc);
    // The range covers the whole of coprocessor 2, register moves as well as commands. deliver
    // then returns and leaves the interrupt for a later check.
    return !(w >= 0x48000000u && w <= 0x4BFFFFFFu);
}

void psx_irq_arm_compiled_resume_pc(uint32_t pc)
{
    // A zero or unaligned address is ignored, and the one armed before stays in force.
    if (!pc || (pc & 3)) return;
    s.compiled_resume_pc = pc;
    s.last_check_pc = pc;
}

void psx_irq_clear_resume_latches(void)
{
    s.compiled_resume_pc = 0;
    s.last_check_pc = 0;
    // Without this, a check at the same cycle could still pass for one already made.
    s.last_check_cycle = NO_CYCLE;
}

int32_t psx_rfe_mark_escape(void)
{
    g_rfe_escape_pending = 1;
    // ESCAPE_NO_RESUME is kept for now; psx_rfe_escape_check replaces it once pc turns out to be
    // something other than the sentinel.
    if (s.in_exception && g_exc_escape_reason != ESCAPE_NO_RESUME) g_exc_escape_reason = ESCAPE_RFE;
    return s.in_exception;
}

// Acts on an RFE once pc is settled. Inside a handler it jumps back to run_handler and does not
// return; outside one it lets the scheduler resume a thread whose context the guest restored
// beneath nested calls.
void psx_rfe_escape_check(CPUState* cpu)
{
    if (s.in_exception) {
        if (!g_rfe_escape_pending || cpu->pc == SENTINEL) return;
        g_rfe_escape_pending = 0;
        if (g_exc_escape_reason == ESCAPE_NO_RESUME) g_exc_escape_reason = ESCAPE_RFE;
        g_setup_services.overlay_loader_shadow_escape_fixup(g_exc_setjmp_epoch);
        std::longjmp(exception_jmpbuf, 1);
    }
    g_rfe_escape_pending = 0;
    const bool inside_call = g_psx_dispatch_depth > 1 || g_psx_call_unit_depth;
    if (!inside_call || !psx_scheduler_can_resume_at(cpu->pc)) return;
    const uint32_t tcb = current_tcb_peek(cpu);
    // The pc must equal the one saved in the current thread block, which shows that the RFE
    // restored that thread and did not merely return locally.
    if (!tcb || psx_peek_word_untraced(tcb + TCB_SAVED_PC) != cpu->pc) return;
    if (g_setup_services.overlay_loader_shadow_native_thread_switch_bail()) return;
    psx_cyc_batch_flush();
    s.compiled_resume_pc = 0;
    g_dirty_interp_active = 0;
    psx_scheduler_rfe_resume(cpu, cpu->pc, 0);
}

namespace {
// An escape must unwind on the stack the handler was entered on: from another
// fiber it is carried there first.
[[noreturn]] void escape_to_handler_frame(int code)
{
    g_setup_services.overlay_loader_shadow_escape_fixup(g_exc_setjmp_epoch);
    PsxFiber* here = psx_fiber_current();
    // A longjmp cannot cross stacks, so the code is parked and the owner fiber is switched in to
    // make the jump itself.
    if (g_exception_owner_fiber && here && here != g_exception_owner_fiber) {
        g_pending_exception_longjmp = code;
        psx_fiber_switch(g_exception_owner_fiber);
    }
    std::longjmp(exception_jmpbuf, code);
}
}  // namespace

void psx_exception_longjmp(void) { escape_to_handler_frame(1); }

void psx_restore_state_escape(void)
{
    // Outside a handler there is no frame to unwind to, so the call returns.
    if (!s.in_exception) return;
    escape_to_handler_frame(2);
}

void psx_exception_take_pending_escape(void)
{
    const int code = g_pending_exception_longjmp;
    // Returns when nothing is waiting or when it runs on a fiber other than the owner.
    if (!code || psx_fiber_current() != g_exception_owner_fiber) return;
    // Cleared before the jump so that the escape is taken once.
    g_pending_exception_longjmp = 0;
    g_setup_services.overlay_loader_shadow_escape_fixup(g_exc_setjmp_epoch);
    std::longjmp(exception_jmpbuf, code);
}

int32_t psx_get_in_exception(void) { return s.in_exception; }
// The pointer stays valid across a reset, which assigns to the same object.
const uint8_t* psx_in_exception_flag(void) { return &s.in_exception; }
const uint32_t* psx_defer_switch_flag(void) { return &s.defer_pending; }
int32_t psx_exception_nest_depth(void) { return s.nest_depth; }
int32_t psx_defer_switch_pending(void) { return (int32_t)s.defer_pending; }
int32_t psx_interrupt_cooldown_active(void)
{
    return s.cooldown_until && psx_get_cycle_count() < s.cooldown_until;
}
void psx_note_changethread_in_handler_switch(void) { s.handler_switched_thread = 1; }

void psx_snapshot_host_call_begin(void) { ++s_snapshot_host_call_depth; }
void psx_snapshot_host_call_end(void)
{
    // The count may have been reset during the call, so an end without a matching begin must not
    // wrap it around.
    if (s_snapshot_host_call_depth) --s_snapshot_host_call_depth;
}
void psx_snapshot_host_call_reset(void) { s_snapshot_host_call_depth = 0; }
uint32_t psx_snapshot_host_call_depth(void) { return s_snapshot_host_call_depth; }
void psx_snapshot_host_call_restore(uint32_t depth) { s_snapshot_host_call_depth = depth; }

// Tells whether a snapshot may name pc as the place to resume. A running host call forbids it, and
// outside a dirty pump it is allowed; at a pump site pc must be the safe resume address and the
// table decides by site, where 5 refuses.
int32_t psx_irq_resume_context_snapshot_safe_at(uint32_t pc)
{
    if (s_snapshot_host_call_depth) return 0;
    if (!g_cosim_dirty_pump_site) return 1;
    if (s.in_exception || g_psx_call_unit_depth || g_psx_dispatch_depth > 1 || !pc || (pc & 3)) return 0;
    static const int32_t kSiteSafe[7] = {0, 1, 1, 1, 1, 0, 1};
    if (phys29(pc) == phys29(g_dirty_safe_resume_pc) && g_cosim_dirty_pump_site < 7)
        return kSiteSafe[g_cosim_dirty_pump_site];
    return 0;
}
int32_t psx_irq_resume_context_snapshot_safe(void)
{
    return psx_irq_resume_context_snapshot_safe_at(g_dirty_safe_resume_pc);
}
uint32_t psx_irq_resume_context_snapshot_pc(void) { return g_dirty_safe_resume_pc; }
uint32_t psx_irq_resume_context_snapshot_site(void) { return g_cosim_dirty_pump_site; }

void interrupt_delivery_reset(void)
{
    // Resets delivery state without unwinding a running handler. The host-call depth and the
    // running totals outside s keep their values.
    s = State{};
    g_ds_exception_flag = &s.in_exception;
    g_pending_exception_longjmp = 0;
    g_rfe_escape_pending = 0;
    g_exc_escape_reason = ESCAPE_RETURNED;
    g_exception_real_epc = 0;
    g_dirty_safe_resume_pc = 0;
    g_cosim_dirty_pump_site = 0;
    PsxVideoTimingHooks timing{};
    timing.irq_dispatch_count_reset = reset_dispatch_count;
    video_timing_hooks_install(&timing);
}

void interrupts_resync_after_restore(void)
{
    // The reset comes first, and the serial baseline is taken against the cleared state.
    interrupt_delivery_reset();
    interrupts_vblank_sio_baseline();
}

uint32_t psx_compiled_irq_resume_pc(void) { return s.compiled_resume_pc; }
uint32_t psx_last_irq_check_pc(void) { return s.last_check_pc; }
uint64_t psx_last_irq_check_cycle(void) { return s.last_check_cycle; }
uint64_t psx_interrupt_total_checks(void) { return s.total_checks; }
uint64_t psx_interrupt_fast_maintenance(void) { return s.fast_maintenance; }

uint64_t psx_exception_setjmp_epoch(void) { return g_exc_setjmp_epoch; }

void psx_interrupt_delivery_diag(uint64_t* need_defer, uint64_t* need_irq, uint64_t* skip_none, uint64_t* skip_sr,
                                 uint64_t* skip_cooldown, uint64_t* skip_nested)
{
    if (need_defer) *need_defer = s_need.defer;
    if (need_irq) *need_irq = s_need.irq;
    if (skip_none) *skip_none = s_need.none;
    if (skip_sr) *skip_sr = s_need.sr;
    if (skip_cooldown) *skip_cooldown = s_need.cooldown;
    if (skip_nested) *skip_nested = s_need.nested;
}

void psx_interrupt_check_path_diag(uint64_t* entries, uint64_t* fast_sr, uint64_t* fast_none, uint64_t* total_checks,
                                   uint64_t* evaluations, uint64_t* deliveries)
{
    if (entries) *entries = s_irq_path_entry;
    if (fast_sr) *fast_sr = g_irq_path_fast_sr;
    if (fast_none) *fast_none = g_irq_path_fast_none;
    if (total_checks) *total_checks = s.total_checks;
    if (evaluations) *evaluations = g_irq_path_eval;
    if (deliveries) *deliveries = g_irq_deliver_count;
}

void psx_get_freeze_diag(uint64_t* total_checks, uint32_t* dispatch_count, uint32_t* in_exception,
                         uint32_t* cooldown_left, uint64_t* exception_entries, uint64_t* reentry_blocks)
{
    const uint64_t now = psx_get_cycle_count();
    if (total_checks) *total_checks = s.total_checks;
    if (dispatch_count) *dispatch_count = uint32_t(s.dispatch_count);
    if (in_exception) *in_exception = s.in_exception;
    // Clamped at 0 once the cooldown is over, so an expired one does not wrap to a huge number.
    if (cooldown_left) *cooldown_left = s.cooldown_until > now ? uint32_t(s.cooldown_until - now) : 0;
    if (exception_entries) *exception_entries = s.entries_total;
    if (reentry_blocks) *reentry_blocks = s.reentry_blocks;
}

void interrupts_log_last_vblank_irqctx(const char* tag)
{
    // Searches back from the newest record and stops at the ring size or the number written: after
    // three deliveries it looks at 2, 1 and 0, not at unused slots.
    const uint64_t look = std::min<uint64_t>(g_irqctx_seq, PSX_IRQCTX_ENTRIES);
    for (uint64_t k = 1; k <= look; ++k) {
        const PsxIrqCtx& c = g_irqctx_ring[(g_irqctx_seq - k) % PSX_IRQCTX_ENTRIES];
        if (!c.vblank) continue;
        std::fprintf(stderr,
                     "lumivane: rb irqctx %s vb seq=%llu cyc=%llu restored=%u same_thr=%u reason=%u exit_pc=%08x "
                     "epc=%08x v0_exit=%08x v0_saved=%08x v1_exit=%08x v1_saved=%08x\n",
                     tag ? tag : "?", (unsigned long long)c.seq, (unsigned long long)c.cycle, c.restored,
                     c.same_thread, c.exit_reason, c.exit_pc, c.real_epc, c.v0_exit, c.v0_saved, c.v1_exit,
                     c.v1_saved);
        std::fflush(stderr);
        return;
    }
}

uint64_t interrupts_cosim_hash(uint64_t h)
{
    auto bytes = [&h](uint64_t v, int n) {
        // A 64-bit FNV-1a step per byte, lowest byte first, so the result does not depend on host
        // byte order. Thirteen bytes go in; the serial sequence number is fetched but left out.
        for (int i = 0; i < n; ++i) h = (h ^ ((v >> (8 * i)) & 0xFF)) * 0x100000001B3ull;
    };
    uint32_t seq = 0;
    uint64_t progress = 0;
    interrupts_sio_progress_get(&seq, &progress);
    bytes(interrupts_get_cycles_since_vblank(), 4);
    bytes(progress, 8);
    bytes(s.in_exception, 1);
    return h;
}

void interrupts_cosim_dump(uint32_t* cycles_since_vblank, uint32_t* in_exception)
{
    if (cycles_since_vblank) *cycles_since_vblank = interrupts_get_cycles_since_vblank();
    if (in_exception) *in_exception = s.in_exception;
}

uint32_t interrupts_timing_wire_bytes(void) { return TIMING_WIRE_BYTES; }

void interrupts_timing_wire_write(uint8_t* out)
{
    state_fields::write_block(out, TIMING_WIRE_BYTES, timing_wire_section_write);
}

int32_t interrupts_timing_wire_read(const uint8_t* data, uint32_t length)
{
    TimingWire t;
    // Parsed into a temporary first, so a refused block changes nothing. interrupt_delivery_reset
    // clears the cooldown, slot and deferred switch set below, so a reset has to come before this
    // read and not after it.
    if (!timing_wire_parse(data, length, t)) return 0;
    s.cooldown_until = t.cooldown_until;
    s.slot = t.slot;
    s.defer_from = t.defer_from;
    s.defer_target = t.defer_target;
    s.defer_pending = t.defer_pending;
    interrupts_field_clock_set(t.field_clock);
    interrupts_raster_set_pending(t.raster_pending);
    interrupts_sio_progress_set(t.sio_seq, t.sio_progress_cycle);
    return 1;
}

int32_t interrupts_source_irq_slot_live(void) { return (s.slot.pc | s.slot.target | s.slot.cause_bits) != 0; }

int32_t interrupts_timing_perturb(const char* name)
{
    if (!name || std::strcmp(name, "irq_cooldown") != 0) return 0;
    // Holds deliveries back for a million cycles, which shifts interrupt timing on purpose; other
    // names are refused with 0.
    s.cooldown_until = psx_cycle_count + 1000000;
    return 1;
}

void interrupts_timing_wire_register(void)
{
    static const PsxStateSection section = {TIMING_WIRE_SECTION, "interrupt timing", interrupts_timing_wire_bytes,
                                            timing_wire_section_write, timing_wire_section_validate,
                                            timing_wire_section_read};
    psx_state_register_section(&section);
}

}  // extern "C"

// Counts since the last reset, unlike g_irq_deliver_count, which interrupt_delivery_reset leaves
// alone.
uint64_t irq_delivery::exception_entries() { return s.entries_total; }
