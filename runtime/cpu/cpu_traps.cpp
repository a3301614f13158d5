// System calls and CPU traps: just enough of the R3000A exception mechanism
// and the guest kernel to keep the game's own kernel running.
#include "runtime/bus/data_shard.h"
#include "runtime/cpu/cpu_traps.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "runtime/native/code_modules.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/halt.h"
#include "runtime/bus/diag_services.h"
#include "runtime/cpu/exec_modes.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/mod_services.h"
#include "runtime/bus/setup_services.h"
#include "runtime/bus/state_services.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/cpu/guest_scheduler.h"
#include "platform/atomic_write.h"
#include "platform/fibers.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/cpu_stall_timing.h"
#include "runtime/gte/gte.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/hw/load_timing.h"
#include "runtime/hw/video_timing.h"
#include "runtime/cpu/interpreter.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/bus/memory.h"

using namespace traps;
using namespace guest_kernel;

extern "C" {
uint32_t g_pc0_reason = 0;
uint64_t g_sentinel_dispatch_traps = 0;
uint64_t g_sentinel_async_resumes = 0;
}

namespace {

constexpr uint32_t SENTINEL = PSX_EXCEPTION_SENTINEL;

// Each setting is -1 until first asked for, then caches 0 or 1, so the environment is not read
// again until psx_traps_reset_settings puts -1 back.
int s_syscall_guest_exception = -1;
int s_critical_exception = -1;
int s_fail_fast = -1;

struct BreakVectorStats {
    uint32_t count, first_pc, first_code;
};
BreakVectorStats s_break_stats{};

bool env_equals(const char* name, const char* value)
{
    const char* v = std::getenv(name);
    return v && std::strcmp(v, value) == 0;
}

bool syscall_guest_exception()
{
    if (s_syscall_guest_exception < 0) s_syscall_guest_exception = env_equals("PSX_SYSCALL_MODEL", "guest-exception");
    return s_syscall_guest_exception;
}

bool critical_section_exception()
{
    if (s_critical_exception < 0) s_critical_exception = env_equals("PSX_CRITICAL_SECTION_MODEL", "exception");
    return s_critical_exception;
}

bool fail_fast_unknown_dispatch()
{
    if (s_fail_fast < 0) {
        const char* v = std::getenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH");
        s_fail_fast = !(v && v[0] == '0');
    }
    return s_fail_fast;
}

// The mask picks the Cause bits that survive an exception entry: reference timing keeps just bits
// 8 to 15, the default clears bits 2 to 6 and bit 31.
uint32_t default_cause_mask()
{
    return exec_reference_timing_active() ? CAUSE_MASK_REFERENCE : CAUSE_MASK_DEFAULT;
}

// Exception entry as the runtime performs it; returns the vector.
uint32_t exception_entry(CPUState* cpu, uint32_t pc, uint32_t code, uint32_t mask)
{
    const bool bev = cpu->cop0[cop0::SR] & cop0::SR_BEV;
    cpu->cop0[cop0::EPC] = pc;
    // The old exception code must be masked out before the new one is or-ed in. With the default
    // mask a Cause of 0x24 becomes 0 and then 0x20 for a SYSCALL; without it the two codes would
    // mix.
    cpu->cop0[cop0::CAUSE] = (cpu->cop0[cop0::CAUSE] & mask) | code;
    uint32_t& sr = cpu->cop0[cop0::SR];
    sr = cop0::sr_push(sr);
    return bev ? PSX_VECTOR_BEV : PSX_VECTOR_RAM;
}

// Formats into a fixed buffer, so a message longer than 1023 characters is cut, then ends in
// trap_crash, which does not return.
[[noreturn]] void fatalf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void fatalf(const char* fmt, ...)
{
    char msg[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    trap_crash(msg);
}

// ChangeThread that does not switch threads: resume the current TCB (or EPC).
int32_t changethread_return(CPUState* cpu)
{
    const uint32_t tcb = psx_sched_current_tcb(cpu);
    if (tcb) {
        for (uint32_t r = 1; r < 32; ++r) cpu->gpr[r] = cpu->read_word(tcb + TCB_REGS + 4 * r);
        cpu->hi = cpu->read_word(tcb + TCB_HI);
        cpu->lo = cpu->read_word(tcb + TCB_LO);
        const uint32_t saved = cpu->read_word(tcb + TCB_SR);
        cpu->cop0[cop0::SR] = cop0::sr_unwind(saved);
        cpu->pc = cpu->read_word(tcb + TCB_PC);
        // Outside an exception the caller simply goes on at pc. Inside one the host stack still
        // holds the handler's frames, so the reason is recorded and a longjmp leaves them.
        if (!psx_get_in_exception()) return 1;
        g_exc_escape_reason = irq_delivery::ESCAPE_SYSCALL;
        g_rfe_escape_pending = 0;
        psx_exception_longjmp();
    }
    // With no current TCB the call acts as a return from exception: SR is popped and execution
    // goes on at EPC.
    uint32_t& sr = cpu->cop0[cop0::SR];
    sr = cop0::sr_rfe(sr);
    cpu->pc = cpu->cop0[cop0::EPC];
    return 1;
}

// The parity trace sees every system call that hands control to another thread.
void note_yield(CPUState* cpu, uint32_t pc, uint32_t target)
{
    if (!g_diag_services.parity_trace_is_armed()) return;
    const GuestWordReader reader = [](uint32_t address, void* context) {
        return traps_parity_rw(static_cast<CPUState*>(context), address);
    };
    g_diag_services.parity_trace_record(3, pc, cpu->gpr[31], cpu->gpr[29], target, reader, cpu);
}

// Serves SYSCALL 3 with the target TCB in a1, on one of three paths: inside an exception handler,
// under the HLE scheduler, or on host fibers. A TCB that fails its validity check makes each path
// fall back to changethread_return, which resumes the current thread.
int32_t changethread(CPUState* cpu, uint32_t pc)
{
    ds_note_thread_switch();  // a memoised call cannot reproduce a thread switch
    const uint32_t target = cpu->gpr[5];
    const uint32_t current = psx_sched_current_tcb(cpu);
    ChangeThreadHandlerStats& st = g_changethread_handler_stats;
    // The counters stop at their maximum, since a wrap to 0 would make a later switch look like
    // the first one again.
    auto bump = [](uint32_t& c) {
        if (c != 0xFFFFFFFFu) ++c;
    };
    if (psx_get_in_exception()) {
        if (current == target) {
            bump(st.same_thread);
            return changethread_return(cpu);
        }
        // A switch from inside a handler is made only at nesting depth 1, with the HLE scheduler
        // on and both TCBs valid.
        if (!psx_sched_tcb_valid(cpu, current) || !psx_sched_tcb_valid(cpu, target) ||
            !psx_hle_scheduler_enabled() || psx_exception_nest_depth() != 1) {
            bump(st.not_taken);
            return changethread_return(cpu);
        }
        // A nonzero answer ends the call before this function has written a TCB or a register or
        // moved the current thread pointer.
        if (g_setup_services.overlay_loader_shadow_native_thread_switch_bail()) return 1;
        if (st.switches == 0) {
            st.first_epc = cpu->cop0[cop0::EPC];
            st.first_target = target;
            st.first_frame = (uint32_t)s_frame_count;
        }
        bump(st.switches);
        note_yield(cpu, pc, target);
        // The saved PC is pc + 4, so that the thread resumes after its SYSCALL instead of
        // repeating it.
        psx_sched_save_context(cpu, current, pc + 4);
        // This write and the next follow the context save so that it cannot overwrite them. The
        // TCB gets the Cause of a SYSCALL, and its v0 slot holds 1, which the thread sees as the
        // result once it resumes.
        cpu->write_word(current + TCB_CAUSE, (cpu->cop0[cop0::CAUSE] & 0xFFFFFF83u) | CAUSE_SYSCALL);
        cpu->write_word(current + TCB_REGS + 4 * 2, 1);
        psx_sched_set_current_tcb(cpu, target);
        psx_note_changethread_in_handler_switch();
        // The current TCB is the target by now, so this loads the target's registers and leaves
        // the handler.
        return changethread_return(cpu);
    }
    if (psx_hle_scheduler_enabled()) {
        if (!psx_sched_tcb_valid(cpu, current) || !psx_sched_tcb_valid(cpu, target))
            return changethread_return(cpu);
        if (current == target) {
            cpu->pc = 0;
            return 0;
        }
        if (cpu->read_word(target + TCB_STATUS) != STATUS_IN_USE) return changethread_return(cpu);
        if (g_setup_services.overlay_loader_shadow_native_thread_switch_bail()) return 1;
        const uint32_t status = cpu->read_word(current + TCB_STATUS);
        // Here the saved PC is ra, so the thread comes back at its return address, unlike the pc +
        // 4 of the handler path. With another status the TCB is left as it was.
        if (status == STATUS_IN_USE || status == STATUS_FREE) psx_sched_save_context(cpu, current, cpu->gpr[31]);
        note_yield(cpu, pc, target);
        psx_sched_set_current_tcb(cpu, target);
        g_sched_return_tcb = current;
        psx_scheduler_escape(SCHED_ESCAPE_SWITCH, target, 0);
    }
    // Fiber model: every guest thread runs on a host fiber of this thread.
    if (!psx_sched_tcb_valid(cpu, current) || !psx_sched_tcb_valid(cpu, target)) return changethread_return(cpu);
    if (current == target) {
        g_pc0_reason = PC0_SAME_THREAD;
        cpu->pc = 0;
        return 0;
    }
    if (g_setup_services.overlay_loader_shadow_native_thread_switch_bail()) return 1;
    PsxFiber* main = psx_sched_main_fiber();
    PsxFiber* running = psx_fiber_current();
    HostThreadSlot* cur = psx_sched_slot_take(current);
    cur->fiber = running;
    cur->context = cpu;
    // The main fiber is marked as not owned, which keeps the slot reuse below from destroying it.
    cur->owned = running != main;
    cur->finished = 0;
    bool restore_after = false;
    const uint32_t status = cpu->read_word(current + TCB_STATUS);
    if (status == STATUS_IN_USE || status == STATUS_FREE) {
        psx_sched_save_context(cpu, current, cpu->gpr[31]);
        restore_after = true;
        // A thread whose TCB is already free is over. It is marked finished, so a later switch to
        // that TCB starts a new fiber, and its registers are not restored if this fiber runs
        // again.
        if (status == STATUS_FREE) {
            cur->finished = 1;
            restore_after = false;
        }
    }
    if (cpu->read_word(target + TCB_STATUS) != STATUS_IN_USE) return changethread_return(cpu);
    note_yield(cpu, pc, target);
    HostThreadSlot* next = psx_sched_slot_find(target);
    // A live slot keeps its fiber, while an empty or finished one gets a new one. The old fiber is
    // destroyed first, except when this code is running on it, as that would free the stack in
    // use.
    if (!(next && next->fiber && !next->finished)) {
        if (next && next->finished && next->owned && next->fiber && next->fiber != running)
            psx_fiber_destroy(next->fiber);
        next = psx_sched_slot_take(target);
        next->context = cpu;
        next->return_fiber = nullptr;
        next->return_tcb = 0;
        next->owned = 1;
        next->finished = 0;
        psx_sched_slot_start_fiber(next);
    }
    next->return_fiber = running;
    next->return_tcb = current;
    psx_sched_set_current_tcb(cpu, target);
    // The fiber switch changes host stacks, not guest registers, so the target's registers must be
    // loaded from its TCB first.
    psx_restore_context_from_tcb(cpu, target);
    psx_fiber_switch(next->fiber);
    // Control comes back here when some fiber switches to this one. The guest registers then hold
    // another thread's values, so the saved ones are loaded again; the TCB is checked anew because
    // the guest may have changed it meanwhile.
    if (restore_after && psx_sched_tcb_valid(cpu, current)) {
        psx_sched_set_current_tcb(cpu, current);
        psx_restore_context_from_tcb(cpu, current);
    }
    psx_exception_take_pending_escape();
    g_pc0_reason = PC0_FIBER_RETURNED;
    cpu->pc = 0;
    return 0;
}

}  // namespace

extern "C" {

void psx_traps_reset_settings(void)
{
    s_syscall_guest_exception = -1;
    s_critical_exception = -1;
    s_fail_fast = -1;
}

int32_t psx_guest_syscalls_active(void) { return syscall_guest_exception() ? 1 : 0; }

void trap_crash(const char* message)
{
    // On the stack: the halt does not return, so nothing here is ever freed.
    char text[4096];
    const int n = std::snprintf(text, sizeof text, "%s\n", message ? message : "");
    // snprintf returns the length it wanted, not what fitted. A 5000-character message gives 5001,
    // and the write is held to the 4095 characters in the buffer; a negative result becomes length
    // 0.
    psx::crash_write_file("psx_crash.txt", text, n < 0 ? 0 : std::min<size_t>(size_t(n), sizeof text - 1));
    psx_fatal_halt(message);
}

uint32_t traps_parity_rw(CPUState* cpu, uint32_t address) { return cpu->read_word(address); }

// Commits the pending load first, so that a0 and the registers a thread switch saves are final.
// Functions 1 and 2 turn interrupts off and on, 3 switches threads, and the rest go to the guest's
// own exception vector. The environment settings can send all calls, or just 1 and 2, through an
// exception entry instead.
int32_t psx_syscall(CPUState* cpu, uint32_t code)
{
    (void)code;
    psx_load_value_commit(cpu);
    const uint32_t f = cpu->gpr[4];
    const uint32_t pc = cpu->pc;
    if (syscall_guest_exception() || ((f == 1 || f == 2) && critical_section_exception())) {
        // Another entry would overwrite the EPC and Cause of the exception in progress, so the run
        // ends instead.
        if (psx_get_in_exception()) {
            std::fprintf(stderr, "Guest syscall exception model: nested synchronous IRQ entry unsupported at %08X\n",
                         pc);
            psx_halt_silent(1, "nested synchronous exception entry");
        }
        cpu->pc = exception_entry(cpu, pc, CAUSE_SYSCALL, default_cause_mask());
        return 1;
    }
    switch (f) {
    case 1:
        // v0 returns the old enable bit, 1 if interrupts were on, so it must be read before the
        // bit is cleared.
        cpu->gpr[2] = cpu->cop0[cop0::SR] & cop0::SR_IEC;
        cpu->cop0[cop0::SR] &= ~cop0::SR_IEC;
        g_pc0_reason = PC0_CRITICAL_SECTION;
        cpu->pc = 0;
        return 0;
    case 2:
        // An R3000A interrupt needs both the global enable and its own mask bit, so IM2 is set
        // along with it.
        cpu->cop0[cop0::SR] |= cop0::SR_IEC | cop0::SR_IM2;
        g_pc0_reason = PC0_CRITICAL_SECTION;
        cpu->pc = 0;
        return 0;
    case 3:
        return changethread(cpu, pc);
    default:
        break;
    }
    if (cpu->read_word(PSX_VECTOR_RAM) == 0) fatalf("SYSCALL %u with no handler @ PC=0x%08X", f, pc);
    const uint32_t vector = exception_entry(cpu, pc, CAUSE_SYSCALL, CAUSE_MASK_KEEP_BD);
    cpu->pc = vector;
    // The exception model above leaves the vector in pc for the caller; this path dispatches the
    // handler itself and returns 1 with the pc that dispatch left.
    psx_dispatch(cpu, vector);
    return 1;
}

// Tries the guest's own handler first and ends the run only if no_vector is set or the vector
// cannot be entered.
void psx_game_break(CPUState* cpu, uint32_t code, uint32_t pc, int32_t no_vector)
{
    psx_cyc_batch_flush();
    if (!no_vector && psx_break_enter_guest_vector(cpu, pc)) return;
    psx_load_value_commit(cpu);
    fatalf("BREAK @ PC=0x%08X, code=0x%05X", pc, code);
}

// Enters the guest's BREAK handler only if the RAM vector holds a stub of the form LUI k; ORI or
// ADDIU k, k; JR k. Returns 1 with pc at the vector, or 0 with EPC, Cause and SR untouched, so the
// caller can choose another way.
int32_t psx_break_enter_guest_vector(CPUState* cpu, uint32_t pc)
{
    psx_load_value_commit(cpu);
    if (psx_get_in_exception() || (cpu->cop0[cop0::SR] & cop0::SR_BEV)) return 0;
    const uint32_t i0 = cpu->read_word(PSX_VECTOR_RAM);
    const uint32_t i1 = cpu->read_word(PSX_VECTOR_RAM + 4);
    const uint32_t i2 = cpu->read_word(PSX_VECTOR_RAM + 8);
    if (mips::op(i0) != mips::LUI) return 0;
    const uint32_t k = mips::rt(i0);
    const uint32_t op1 = mips::op(i1);
    if ((op1 != mips::ORI && op1 != mips::ADDIU) || mips::rs(i1) != k || mips::rt(i1) != k) return 0;
    if (mips::op(i2) != mips::SPECIAL || mips::funct(i2) != mips::JR || mips::rs(i2) != k) return 0;
    uint32_t handler = mips::imm16(i0) << 16;
    // ORI is left out because the low half cannot change the page, but a signed ADDIU can borrow:
    // LUI 0x8001 with ADDIU -4 gives 0x8000FFFC, which is page 0.
    if (op1 == mips::ADDIU) handler += mips::simm16(i1);
    // Dropping the segment bits makes 0x80051234 and 0x00051234 both page 5. Pages 1 to 0x1F are
    // the 2 MB of RAM without its first 64 KB.
    const uint32_t page = (handler >> 16) & 0x1FFF;
    if (page < 0x0001 || page > 0x001F) return 0;
    exception_entry(cpu, pc, CAUSE_BREAK, default_cause_mask());
    cpu->pc = PSX_VECTOR_RAM;
    if (s_break_stats.count == 0) {
        s_break_stats.first_pc = pc;
        // Bits 6 to 25 of a BREAK hold its code, so the word 0x0000004D gives 1.
        s_break_stats.first_code = (cpu->read_word(pc) >> 6) & 0xFFFFF;
    }
    if (s_break_stats.count != 0xFFFFFFFFu) ++s_break_stats.count;
    return 1;
}

void psx_break_guest_vector_stats(uint32_t out[3])
{
    if (!out) return;
    out[0] = s_break_stats.count;
    out[1] = s_break_stats.first_pc;
    out[2] = s_break_stats.first_code;
}

void psx_break(CPUState* cpu, uint32_t code, uint32_t pc)
{
    psx_load_value_commit(cpu);
    fatalf("BREAK @ PC=0x%08X, code=0x%05X", pc, code);
}

void psx_arith_overflow(CPUState* cpu) { fatalf("OVERFLOW @ PC=0x%08X", cpu->pc); }

void psx_unaligned_access(CPUState* cpu, uint32_t address, uint32_t pc)
{
    char report[1024];
    int n = std::snprintf(report, sizeof report,
                          "ADEL: addr=0x%08X PC=0x%08X ra=0x%08X v0=0x%08X a0=0x%08X t9=0x%08X (hit #%d)\n"
                          "  Callback table at 0x800DFEE0:",
                          address, pc, cpu->gpr[31], cpu->gpr[2], cpu->gpr[4], cpu->gpr[25], 1);
    // n adds up the wanted lengths, so once it reaches the buffer size the remaining parts are
    // skipped instead of written past the end.
    for (int i = 0; i <= 10 && n < (int)sizeof report; ++i)
        n += std::snprintf(report + n, sizeof report - n, " [%d]=0x%08X", i, cpu->read_word(0x800DFEE0u + 4 * i));
    if (n < (int)sizeof report)
        std::snprintf(report + n, sizeof report - n, "\n  Mask=0x%08X s0=0x%08X s1=0x%08X s2=0x%08X",
                      cpu->read_word(0x800DFF0Cu), cpu->gpr[16], cpu->gpr[17], cpu->gpr[18]);
    trap_crash(report);
}

// Decides where a jump without native code leads. Special targets come first, then small jump
// stubs recognised by their instruction words, whose effect is worked out here. What is left is
// recorded and, depending on the fail-fast setting, ends the run or goes on with pc 0.
void psx_unknown_dispatch(CPUState* cpu, uint32_t target, uint32_t physical)
{
    using namespace mips;
    if (target == 0) {
        g_pc0_reason = PC0_DISPATCH_NOTHING;
        cpu->pc = 0;
        return;
    }
    // Inside an exception the sentinel ends the handler by longjmp. Outside one it is counted, and
    // execution resumes at g_async_rfe_resume_pc if that is set; if not, the checks below still
    // apply.
    if (target == SENTINEL) {
        if (psx_get_in_exception()) {
            cpu->pc = 0;
            psx_exception_longjmp();
        }
        ++g_sentinel_dispatch_traps;
        if (g_async_rfe_resume_pc) {
            cpu->pc = g_async_rfe_resume_pc;
            ++g_sentinel_async_resumes;
            return;
        }
    }
    if (physical == 0xE10) {
        cpu->pc = 0;
        return;
    }
    // MIPS instructions are word aligned, so such a target cannot be code. The report searches RAM
    // for the value and for its aligned form, to show where the pointer may have come from.
    if (target & 3) {
        char buf[16384];
        int n = std::snprintf(buf, sizeof buf,
                              "DISPATCH FATAL: misaligned target 0x%08X\n  aligned form: 0x%08X\n"
                              "  physical:     0x%08X\n  cpu->pc:      0x%08X\n  $ra:          0x%08X\n"
                              "  $t9:          0x%08X\n  $v0:          0x%08X\n  $a0:          0x%08X\n"
                              "  $a1:          0x%08X\n  $a2:          0x%08X\n  $a3:          0x%08X\n"
                              "  COP0_EPC:     0x%08X\n  COP0_SR:      0x%08X\n  COP0_Cause:   0x%08X\n",
                              target, target & ~3u, physical, cpu->pc, cpu->gpr[31], cpu->gpr[25], cpu->gpr[2],
                              cpu->gpr[4], cpu->gpr[5], cpu->gpr[6], cpu->gpr[7], cpu->cop0[cop0::EPC],
                              cpu->cop0[cop0::SR], cpu->cop0[cop0::CAUSE]);
        // The dispatch ring of the debug server is empty in this build.
        n += std::snprintf(buf + n, sizeof buf - n, "\n  dispatch_tail (last %d of %llu):\n", 0, 0ull);
        const uint8_t* ram = memory_get_ram_ptr();
        const uint32_t ram_bytes = memory_get_ram_bytes();
        const uint32_t needles[2] = {target, target & ~3u};
        for (int k = 0; k < 2; ++k) {
            if (k == 1 && needles[1] == needles[0]) break;
            n += std::snprintf(buf + n, sizeof buf - n, "\n  RAM scan for 0x%08X:\n", needles[k]);
            int found = 0;
            // A hit line takes 33 characters, so one started at 16319 still ends inside the
            // 16384-byte buffer.
            for (uint32_t off = 0; ram && off + 4 <= ram_bytes && found < 16 && n < 16320; off += 4) {
                uint32_t w;
                std::memcpy(&w, ram + off, 4);
                if (w != needles[k]) continue;
                n += std::snprintf(buf + n, sizeof buf - n, "    RAM[0x%08X] = 0x%08X\n", 0x80000000u + off, w);
                ++found;
            }
            if (!found) n += std::snprintf(buf + n, sizeof buf - n, "    (not found in live PSX RAM)\n");
        }
        std::fputs(buf, stderr);
        trap_crash(buf);
    }

    const uint32_t i0 = cpu->read_word(target), i1 = cpu->read_word(target + 4), i2 = cpu->read_word(target + 8);
    if (op(i0) == J) {
        // J replaces the low 28 bits only: from 0x80010000, index 0x8000 leads to 0x80020000.
        cpu->pc = (target & 0xF0000000u) + index26(i0) * 4;
        return;
    }
    if ((i0 & 0xFC00003Fu) == JR) {
        cpu->pc = cpu->gpr[rs(i0)];
        return;
    }
    if (op(i0) == LUI) {
        const uint32_t r = rt(i0);
        const uint32_t o1 = op(i1);
        if ((o1 == ORI || o1 == ADDIU) && rs(i1) == r && rt(i1) == r) {
            // ORI joins the halves unsigned, while ADDIU adds a signed low half: LUI 0x8002 with
            // 0x8000 gives 0x80028000 for ORI but 0x80018000 for ADDIU.
            const uint32_t value = o1 == ORI ? ((imm16(i0) << 16) | imm16(i1)) : ((imm16(i0) << 16) + simm16(i1));
            auto is_jr = [](uint32_t w, uint32_t reg) { return (w & 0xFC1FFFFFu) == JR && rs(w) == reg; };
            if (is_jr(i2, r)) {
                cpu->pc = value;
                return;
            }
            const uint32_t i3 = cpu->read_word(target + 12), i4 = cpu->read_word(target + 16);
            const uint32_t i5 = cpu->read_word(target + 20), i6 = cpu->read_word(target + 24);
            // The mask matches SLL d, s, 2, the start of a jump through a table: scale the index,
            // add the table address, load, then JR, with an optional NOP before it. With the table
            // at 0x80050000 and s = 3, pc comes from the word at 0x8005000C.
            if ((i2 & 0xFC0007FFu) == 0x80) {
                const uint32_t d = rd(i2), s = rt(i2);
                const bool add = op(i3) == SPECIAL && (funct(i3) == ADD || funct(i3) == ADDU) && rd(i3) == r &&
                                 ((rs(i3) == r && rt(i3) == d) || (rs(i3) == d && rt(i3) == r));
                const bool lw = op(i4) == LW && rs(i4) == r && rt(i4) == r;
                const bool jr = is_jr(i5, r) || (i5 == 0 && is_jr(i6, r));
                if (add && lw && jr) {
                    cpu->pc = cpu->read_word(value + 4 * cpu->gpr[s]);
                    return;
                }
            }
        }
    }
    // This is the form of a BIOS call stub, such as ADDIU t2, 0, 0xA0; JR t2; ADDIU t1, 0, 0x3F.
    // The last instruction sits in the delay slot and takes effect before the target runs, so its
    // register is set here too: pc becomes 0xA0 and t1 becomes 0x3F.
    if (op(i0) == ADDIU && rs(i0) == 0 && (i1 & 0xFC1FFFFFu) == JR && rs(i1) == rt(i0)) {
        cpu->pc = simm16(i0);
        if (op(i2) == ADDIU && rs(i2) == 0 && rt(i2) != 0) cpu->gpr[rt(i2)] = simm16(i2);
        return;
    }
    g_diag_services.psx_unknown_dispatch_record(target, physical, cpu->gpr[31], cpu->gpr[4], cpu->gpr[5]);
    if (!fail_fast_unknown_dispatch()) {
        g_pc0_reason = PC0_DISPATCH_NOTHING;
        cpu->pc = 0;
        return;
    }
    g_diag_services.psx_crash_trace_dump("fail_fast_unknown_dispatch");
    fatalf("FAIL-FAST unknown dispatch: addr=0x%08X phys=0x%08X ra=0x%08X a0=0x%08X a1=0x%08X \xE2\x80\x94 see "
           "psx_last_run_report.json\n(recompiler discovery gap: if addr is BIOS ROM, seed it \xE2\x80\x94 "
           "recompiler/seeds/ \xE2\x80\x94 and regen; PSX_FAIL_FAST_UNKNOWN_DISPATCH=0 to survive-and-log "
           "instead)\n",
           target, physical, cpu->gpr[31], cpu->gpr[4], cpu->gpr[5]);
}

}  // extern "C"
