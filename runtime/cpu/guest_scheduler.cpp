// Guest kernel scheduler: dispatches the current guest thread and takes the
// escapes (thread switch, resume at a PC, end, lobby, fatal) back into its loop.
#include "runtime/cpu/guest_scheduler.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/native/code_modules.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/halt.h"
#include "runtime/cpu/cpu_traps.h"
#include "runtime/cpu/exec_modes.h"
#include "runtime/bus/diag_services.h"
#include "runtime/native/dirty_ram_dispatch.h"
#include "runtime/cpu/exec_modes.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/mod_services.h"
#include "runtime/bus/setup_services.h"
#include "runtime/bus/state_services.h"
#include "runtime/state/state_fields.h"
#include "runtime/bus/frame_counter.h"
#include "platform/fibers.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/cpu_stall_timing.h"
#include "runtime/gte/gte.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/hw/load_timing.h"
#include "runtime/hw/video_timing.h"
#include "runtime/cpu/interpreter_calls.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/hw/interrupts.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/mod_services.h"
#include "runtime/bus/setup_services.h"

using namespace guest_kernel;

namespace {

// The scheduler's state-image section: the thread to return to, then three
// words that are always 0.
struct SchedulerSection {
    uint32_t return_tcb;
    uint32_t reserved[3];
};

// The size check, the reader and the writer all walk the fields through this one function, so
// their layouts cannot drift apart. The order here is the saved format.
template <typename V>
constexpr void section_fields(V& v, SchedulerSection& x)
{
    v.u32(x.return_tcb);
    for (uint32_t& w : x.reserved) v.u32(w);
}
static_assert(state_fields::section_bytes<SchedulerSection>([](auto& v, SchedulerSection& x) {
                  section_fields(v, x);
              }) == PSX_SCHEDULER_SNAPSHOT_BYTES);

uint32_t le32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((uint32_t)p[3] << 24); }

// The subtraction is unsigned, so an address below the table wraps and fails the size test: base
// 0x1000 and tcb 0x0FFC give 0xFFFFFFFC. The remainder test then refuses addresses inside an
// entry.
bool tcb_valid_against(uint32_t tcb, uint32_t base, uint32_t size)
{
    return base && size && (tcb - base) < size && (tcb - base) % TCB_STRIDE == 0;
}

bool parse_section(const uint8_t* data, uint32_t size, SchedulerSection& x)
{
    if (!data || size != PSX_SCHEDULER_SNAPSHOT_BYTES) return false;
    state_fields::Reader r{data};
    section_fields(r, x);
    // Nonzero reserved words make the section invalid, so they cannot be given a meaning without
    // changing this test too.
    return (x.reserved[0] | x.reserved[1] | x.reserved[2]) == 0;
}

uint32_t section_bytes() { return PSX_SCHEDULER_SNAPSHOT_BYTES; }

void section_write(StateWriter* writer)
{
    SchedulerSection x{g_sched_return_tcb, {}};
    state_fields::Writer w{writer};
    section_fields(w, x);
}

// Checks the form only. Whether the thread exists depends on the guest's TCB table, which
// psx_scheduler_snapshot_validate and psx_scheduler_snapshot_read consult.
int section_validate(const uint8_t* data, uint32_t size)
{
    SchedulerSection x{};
    return parse_section(data, size, x);
}

}  // namespace

extern "C" {
// The request an escape leaves for the run loop. It is global so that it outlives the longjmp that
// drops the requester's stack.
SchedulerEscape g_sched_escape = {0, 0, 0};
// Valid only while psx_scheduler_run is on the stack, since that call fills it.
std::jmp_buf g_scheduler_jmpbuf;
// The thread to switch to when a dispatch returns normally; 0 for none. The run loop clears it
// once used.
uint32_t g_sched_return_tcb = 0;
int32_t g_psx_call_unit_depth = 0;
ChangeThreadHandlerStats g_changethread_handler_stats = {};
}

namespace {

constexpr uint32_t SENTINEL = PSX_EXCEPTION_SENTINEL;
// The two rings are indexed with the mask 0xFF, so this size and those masks must change together.
constexpr int RING = 256;

CPUState* s_cpu = nullptr;
int s_in_run = 0;
int s_top_level_resume = 0;
// One-shot: set by a state restore, taken by the first resume after it.
int s_restore_edge_check = 0;
int s_return_to_lobby = 0;
int s_hle_default = 1;
// -1 until the first query, then the cached answer.
int s_hle_decided = -1;

struct EscapeRecord {
    uint32_t seq, frame, kind, a, b, c, pc, ra, sp;
};
EscapeRecord g_sched_escape_ring[RING];
uint64_t s_escape_seq = 0;

using ThreadCtxRecord = GuestThreadCtxRecord;
static_assert(RING == kGuestThreadCtxRing);
ThreadCtxRecord g_thread_ctx_ring[RING];
uint64_t s_ctx_seq = 0;

struct BailLedgerEntry {
    uint32_t site_ra, stray_pc, site_sp, guest_sp;
    uint64_t count;
    uint32_t first_frame;
    uint8_t used;
};
constexpr uint32_t BAIL_SLOTS = 1024;
BailLedgerEntry s_bail_ledger[BAIL_SLOTS];
uint32_t s_bail_distinct = 0;
struct FirstBail {
    uint32_t latched, site_ra, stray_pc, site_sp, guest_sp, frame, in_exception;
};
FirstBail s_first_bail{};
struct RaTripwire {
    uint32_t latched, site, pc, previous_ra, frame, in_exception, sp;
};
RaTripwire s_ra_tripwire{};

// The sequence number keeps counting while its low eight bits pick the slot, so record 300
// overwrites slot 44. Before the first run there is no CPU, and its registers are logged as 0.
void log_escape(uint32_t kind, uint32_t a, uint32_t b, uint32_t c)
{
    EscapeRecord& e = g_sched_escape_ring[s_escape_seq & 0xFF];
    e = {(uint32_t)s_escape_seq, (uint32_t)s_frame_count, kind, a, b, c,
         s_cpu ? s_cpu->pc : 0, s_cpu ? s_cpu->gpr[31] : 0, s_cpu ? s_cpu->gpr[29] : 0};
    ++s_escape_seq;
}

// Kind 0 is a save and 1 a restore. The registers come from the CPU, not the TCB, so a save shows
// SR before its mode bits are shifted.
void log_ctx(CPUState* cpu, uint8_t kind, uint32_t tcb, uint32_t resume_pc)
{
    ThreadCtxRecord& r = g_thread_ctx_ring[s_ctx_seq & 0xFF];
    r = {(uint32_t)s_ctx_seq, (uint32_t)s_frame_count, kind, tcb, resume_pc, cpu->gpr[29], cpu->gpr[31],
         cpu->cop0[cop0::SR], cpu->cop0[cop0::EPC]};
    ++s_ctx_seq;
}

[[noreturn]] void sentinel_fatal(uint32_t tcb, const char* where)
{
    char msg[160];
    std::snprintf(msg, sizeof msg, "fatal: exception sentinel 0x%08X persisted in TCB 0x%08X resume PC (%s)",
                  SENTINEL, tcb, where);
    trap_crash(msg);
}

// Clears what an escape leaves behind in the runtime's nesting state.
void reset_after_escape()
{
    psx_snapshot_host_call_reset();
    const ModFunctionEntryContext none{};
    g_mod_services.mod_runtime_function_entry_context_restore(&none);
    g_setup_services.overlay_loader_shadow_scheduler_escape_fixup();
    g_psx_dispatch_depth = 0;
    g_psx_call_bail = 0;
    g_precise_mode = 0;
    g_psx_call_unit_depth = 0;
    // A pump puts these back when it returns; an escape (a state load among
    // them) leaves the pump without returning, and none is active up here.
    g_dirty_safe_resume_pc = 0;
    g_cosim_dirty_pump_site = 0;
}

}  // namespace

extern "C" {

uint64_t psx_sched_thread_ctx_ring(const GuestThreadCtxRecord** ring)
{
    if (ring) *ring = g_thread_ctx_ring;
    return s_ctx_seq;
}


// The table's base and size are read from guest memory at each call, so the answer follows
// whatever the guest kernel has set up by then.
int32_t psx_sched_tcb_valid(CPUState* cpu, uint32_t tcb)
{
    const uint32_t base = cpu->read_word(TCB_TABLE);
    const uint32_t size = cpu->read_word(TCB_TABLE_SIZE);
    if (!base || !size) return 0;
    const uint32_t off = tcb - base;
    return off < size && off % TCB_STRIDE == 0;
}

// The first word of the process block points to the running thread's TCB; 0 when there is no
// process block.
uint32_t psx_sched_current_tcb(CPUState* cpu)
{
    const uint32_t pcb = cpu->read_word(PCB_PTR);
    return pcb ? cpu->read_word(pcb) : 0;
}

void psx_sched_set_current_tcb(CPUState* cpu, uint32_t tcb)
{
    const uint32_t pcb = cpu->read_word(PCB_PTR);
    if (pcb) cpu->write_word(pcb, tcb);
}

// An invalid TCB also gives 0, so a caller cannot tell it from a stored status of 0.
uint32_t psx_tcb_state(CPUState* cpu, uint32_t tcb)
{
    return psx_sched_tcb_valid(cpu, tcb) ? cpu->read_word(tcb + TCB_STATUS) : 0;
}

void psx_sched_save_context(CPUState* cpu, uint32_t tcb, uint32_t resume_pc)
{
    // Tested before anything is written, so the TCB keeps its old contents for diagnosis.
    if (resume_pc == SENTINEL) sentinel_fatal(tcb, "save_context_to_tcb");
    if (!psx_sched_tcb_valid(cpu, tcb)) return;
    // Register 0 is constant, and 26 is left out because a restore loads it with the resume PC.
    for (uint32_t r = 1; r < 32; ++r)
        if (r != 26) cpu->write_word(tcb + TCB_REGS + 4 * r, cpu->gpr[r]);
    cpu->write_word(tcb + TCB_PC, resume_pc);
    cpu->write_word(tcb + TCB_HI, cpu->hi);
    cpu->write_word(tcb + TCB_LO, cpu->lo);
    const uint32_t sr = cpu->cop0[cop0::SR];
    // Stores SR as if an exception had just been entered: the low two mode pairs move up one
    // place, so low bits 0x05 become 0x14. The restore shifts them down again to 0x05. The oldest
    // pair is lost on the way and comes back as 0.
    cpu->write_word(tcb + TCB_SR, (sr & ~0x3Fu) | ((sr & 0xFu) << 2));
    cpu->write_word(tcb + TCB_CAUSE, cpu->cop0[cop0::CAUSE]);
    log_ctx(cpu, 0, tcb, resume_pc);
}

// Loads the thread's registers into the CPU and returns its resume PC. An invalid TCB returns 0
// and leaves the CPU untouched; cpu->pc is left to the caller in either case.
uint32_t psx_restore_context_from_tcb(CPUState* cpu, uint32_t tcb)
{
    if (!psx_sched_tcb_valid(cpu, tcb)) return 0;
    for (uint32_t r = 1; r < 32; ++r)
        if (r != 26) cpu->gpr[r] = cpu->read_word(tcb + TCB_REGS + 4 * r);
    cpu->hi = cpu->read_word(tcb + TCB_HI);
    cpu->lo = cpu->read_word(tcb + TCB_LO);
    const uint32_t saved_sr = cpu->read_word(tcb + TCB_SR);
    cpu->cop0[cop0::SR] = (saved_sr & ~0x3Fu) | ((saved_sr >> 2) & 0xFu);
    cpu->cop0[cop0::CAUSE] = cpu->read_word(tcb + TCB_CAUSE);
    // The saved CAUSE carries the hardware interrupt bit as it stood at the save, so it is brought
    // up to date after the load.
    psx_irq_refresh_cause_ip2();
    const uint32_t pc = cpu->read_word(tcb + TCB_PC);
    if (pc == SENTINEL) sentinel_fatal(tcb, "restore_context_from_tcb");
    cpu->gpr[26] = pc;
    cpu->gpr[0] = 0;
    log_ctx(cpu, 1, tcb, pc);
    return pc;
}

// Does not return. The jump drops every frame up to psx_scheduler_run without running destructors,
// so callers must not rely on cleanup in between. The request is stored first because the loop
// reads it right after landing.
void psx_scheduler_escape(uint32_t code, uint32_t target_tcb, uint32_t resume_pc)
{
    g_sched_escape = {code, target_tcb, resume_pc};
    std::longjmp(g_scheduler_jmpbuf, 1);
}

// Runs guest threads until one ends, the lobby is requested or the machine halts. Each pass turns
// the pending escape into a PC and dispatches it. A dispatch that returns by itself goes on below
// the call; an escape out of it lands at the setjmp and starts the loop again. The catcher pushed
// here has to be popped on each path that returns.
void psx_scheduler_run(CPUState* cpu)
{
    s_cpu = cpu;
    s_in_run = 1;
    g_sched_escape.code = SCHED_ESCAPE_NONE;
    volatile int skip_reset = 0;
    // A halt anywhere in guest code ends the run; the caller reads its status.
    psx_halt_push_catcher(&g_scheduler_jmpbuf);
    if (const int jump = setjmp(g_scheduler_jmpbuf); jump == PSX_HALT_JUMP) {
        psx_halt_pop_catcher();
        s_in_run = 0;
        return;
    } else if (jump != 0) {
        // Guest and host frames vanished without unwinding, so their depth counters and saved
        // contexts are cleared before the next dispatch.
        if (!skip_reset) reset_after_escape();
        skip_reset = 0;
    }
    for (;;) {
        const uint32_t code = g_sched_escape.code;
        // The code stays in g_sched_escape, so it can still be read after the return.
        if (code == SCHED_ESCAPE_END || code == SCHED_ESCAPE_LOBBY) {
            psx_halt_pop_catcher();
            s_in_run = 0;
            return;
        }
        if (code == SCHED_ESCAPE_FATAL) {
            s_in_run = 0;
            trap_crash("scheduler: structured FATAL escape");
        }
        uint32_t pc;
        // A resume continues with the registers now in the CPU and only sets the PC; nothing is
        // loaded from a TCB. A resume PC of 0 falls to the other branch, which reloads the current
        // thread.
        if (code == SCHED_ESCAPE_RESUME && g_sched_escape.resume_pc) {
            pc = g_sched_escape.resume_pc;
            cpu->pc = pc;
            g_sched_escape.code = SCHED_ESCAPE_NONE;
            psx_irq_arm_compiled_resume_pc(pc);
            if (s_restore_edge_check) {
                // Cleared before the check, because the check may escape and land in this loop
                // again.
                s_restore_edge_check = 0;
                psx_check_interrupts_dispatch_entry(cpu, pc);
            }
        } else {
            // First run or thread switch: the current thread's saved context replaces the CPU's
            // registers. Without a valid current thread, execution starts at cpu->pc with the
            // registers as they are.
            const uint32_t tcb = psx_sched_current_tcb(cpu);
            pc = cpu->pc;
            if (tcb && psx_sched_tcb_valid(cpu, tcb)) {
                pc = psx_restore_context_from_tcb(cpu, tcb);
                if (!psx_is_dispatchable(pc)) {
                    char msg[128];
                    std::snprintf(msg, sizeof msg, "scheduler: TCB 0x%08X has non-dispatchable resume PC 0x%08X",
                                  tcb, pc);
                    trap_crash(msg);
                }
            }
            cpu->pc = pc;
            g_sched_escape.code = SCHED_ESCAPE_NONE;
        }
        psx_dispatch(cpu, pc);

        // The dispatch ran out while another thread was waiting to be returned to. That thread
        // becomes current, and the switch code sends the next pass to the branch that loads its
        // TCB.
        const uint32_t ret = g_sched_return_tcb;
        if (ret && psx_sched_tcb_valid(cpu, ret) && ret != psx_sched_current_tcb(cpu)) {
            psx_sched_set_current_tcb(cpu, ret);
            g_sched_return_tcb = 0;
            g_sched_escape = {SCHED_ESCAPE_SWITCH, ret, 0};
            log_escape(1, ret, ret, 0);
            continue;
        }
        // The rollback interface may name a PC to recover at once the dispatch ran out.
        uint32_t recover_pc = 0;
        // The PC must be nonzero as well, since a resume at 0 would reload the current thread
        // instead.
        if (g_state_services.psx_netplay_rb_recover_null_pc(cpu, &recover_pc) && recover_pc) {
            g_sched_escape = {SCHED_ESCAPE_RESUME, 0, recover_pc};
            continue;
        }
        g_sched_escape.code = SCHED_ESCAPE_END;
        psx_halt_pop_catcher();
        s_in_run = 0;
        return;
    }
}

// Does not return on success. The PC is tested before any flag is set, and a PC that cannot be
// dispatched is fatal. The registers must already hold the restored state, because the resume
// branch does not load them.
void psx_scheduler_resume_at(uint32_t pc)
{
    if (!psx_is_dispatchable(pc)) {
        char msg[96];
        std::snprintf(msg, sizeof msg, "savestate restore: non-dispatchable resume PC 0x%08X", pc);
        trap_crash(msg);
    }
    s_top_level_resume = 1;
    s_restore_edge_check = 1;
    psx_irq_arm_compiled_resume_pc(pc);
    psx_scheduler_escape(SCHED_ESCAPE_RESUME, 0, pc);
}

void psx_scheduler_rfe_resume(CPUState* cpu, uint32_t pc, uint32_t value)
{
    const uint32_t tcb = s_in_run ? psx_sched_current_tcb(cpu) : 0;
    g_diag_services.psx_publish_note(7, pc, value);  // "rfe"
    // The TCB goes into the log and the request for information only; the run loop acts on the
    // code and the PC.
    log_escape(2, tcb, 0, pc);
    psx_scheduler_escape(SCHED_ESCAPE_RESUME, tcb, pc);
}

// Needs a run in progress, because a resume jumps into that run's frame.
int32_t psx_scheduler_can_resume_at(uint32_t pc)
{
    return s_in_run && psx_hle_scheduler_enabled() && psx_is_dispatchable(pc);
}

int32_t psx_scheduler_top_level_resume_active(void) { return s_top_level_resume; }
void psx_scheduler_top_level_resume_clear(void) { s_top_level_resume = 0; }
int32_t psx_scheduler_in_run(void) { return s_in_run; }

void psx_request_return_to_lobby(void)
{
    // Set before the escape, which does not return. Outside a run the flag is all that happens,
    // and the caller has to poll it.
    s_return_to_lobby = 1;
    if (s_in_run) psx_scheduler_escape(SCHED_ESCAPE_LOBBY, 0, 0);
}
int32_t psx_return_to_lobby_requested(void) { return s_return_to_lobby; }
void psx_clear_return_to_lobby(void) { s_return_to_lobby = 0; }

int32_t psx_hle_scheduler_enabled(void)
{
    if (s_hle_decided < 0) {
        const char* v = std::getenv("PSX_HLE_SCHEDULER");
        // A value starting with '0' turns the scheduler off and any other text turns it on; unset
        // or empty takes the default. The answer is kept, so psx_hle_scheduler_set_default has an
        // effect only before the first query.
        s_hle_decided = (v && *v) ? (v[0] != '0') : s_hle_default;
    }
    return s_hle_decided;
}

void psx_hle_scheduler_set_default(int32_t flag) { s_hle_default = flag ? 1 : 0; }

namespace {
// A fixed array, so the slot pointer handed to a fiber stays valid for as long as the fiber lives.
HostThreadSlot s_slots[HOST_THREAD_SLOTS];
int32_t s_fiber_stack_kb = -1;

// Body of a guest thread's fiber: makes the thread current, loads its context and dispatches it.
// When the dispatch returns, the thread is over, and control passes to the return fiber. The
// function must not run off its end, hence the crash at the bottom.
void thread_fiber_entry(void* arg)
{
    HostThreadSlot* slot = static_cast<HostThreadSlot*>(arg);
    CPUState* cpu = slot->context;
    psx_sched_set_current_tcb(cpu, slot->tcb);
    if (psx_sched_tcb_valid(cpu, slot->tcb) && cpu->read_word(slot->tcb + TCB_PC) == SENTINEL)
        sentinel_fatal(slot->tcb, "thread_fiber_entry dispatch");
    const uint32_t pc = psx_restore_context_from_tcb(cpu, slot->tcb);
    g_pc0_reason = 0;
    // 0 comes from an invalid TCB or a saved PC of 0; the thread then counts as finished without
    // running.
    if (pc) {
        cpu->pc = pc;
        psx_dispatch(cpu, pc);
    }
    // Set before the switch, since nothing after the switch runs unless this fiber is entered
    // again.
    slot->finished = 1;
    if (slot->return_fiber) {
        // Fibers have their own host stacks but share one CPUState, so the return thread's
        // registers must be loaded before its fiber continues.
        if (psx_sched_tcb_valid(cpu, slot->return_tcb)) {
            psx_sched_set_current_tcb(cpu, slot->return_tcb);
            psx_restore_context_from_tcb(cpu, slot->return_tcb);
        }
        psx_fiber_switch(slot->return_fiber);
    }
    trap_crash("BIOS thread fiber returned with no scheduler target");
}
}  // namespace

uint32_t psx_fiber_stack_kb(void)
{
    if (s_fiber_stack_kb < 0) {
        const char* v = std::getenv("PSX_FIBER_STACK_KB");
        long kb = (v && *v) ? std::strtol(v, nullptr, 10) : 1024;
        // 256 KiB is the floor: "64" gives 256, and so does text that is not a number, which
        // strtol reads as 0. Unset or empty gives 1024.
        if (kb < 257) kb = 256;
        s_fiber_stack_kb = (int32_t)kb;
    }
    return (uint32_t)s_fiber_stack_kb;
}

PsxFiber* psx_sched_main_fiber(void)
{
    PsxFiber* main = psx_fiber_convert_thread();
    if (!main) trap_crash("psx_fiber_convert_thread failed");
    return main;
}

HostThreadSlot* psx_sched_slot_find(uint32_t tcb)
{
    for (HostThreadSlot& s : s_slots)
        if (s.in_use && s.tcb == tcb) return &s;
    return nullptr;
}

// Returns the slot the thread already has, so one TCB never holds two, or else clears and claims a
// free one. Only in_use and tcb are filled in. A full table is fatal.
HostThreadSlot* psx_sched_slot_take(uint32_t tcb)
{
    if (HostThreadSlot* s = psx_sched_slot_find(tcb)) return s;
    for (HostThreadSlot& s : s_slots)
        if (!s.in_use) {
            s = HostThreadSlot{};
            s.in_use = 1;
            s.tcb = tcb;
            return &s;
        }
    trap_crash("BIOS thread fiber table full");
}

// The fiber reads the slot when it first runs, so the caller must have set context, and the return
// fiber and TCB if wanted, before switching to it.
PsxFiber* psx_sched_slot_start_fiber(HostThreadSlot* slot)
{
    slot->fiber = psx_fiber_create(size_t(psx_fiber_stack_kb()) * 1024, thread_fiber_entry, slot);
    if (!slot->fiber) trap_crash("psx_fiber_create failed for BIOS thread");
    return slot->fiber;
}

// Drops the cached environment answers too, so the next queries read the variables again.
void psx_sched_reset_for_tests(void)
{
    s_hle_decided = -1;
    s_fiber_stack_kb = -1;
    for (HostThreadSlot& s : s_slots) s = HostThreadSlot{};
}

int32_t psx_scheduler_snapshot_write(uint8_t* out, uint32_t size)
{
    if (!out || size != PSX_SCHEDULER_SNAPSHOT_BYTES) return 0;
    state_fields::write_block(out, size, section_write);
    return 1;
}

// Checks the thread against the TCB table in the saved RAM image rather than live memory, which
// may still belong to the session being replaced. No return thread needs no RAM at all.
int32_t psx_scheduler_snapshot_validate(const uint8_t* data, uint32_t size, const uint8_t* saved_ram,
                                        uint32_t ram_size)
{
    SchedulerSection x{};
    if (!parse_section(data, size, x)) return 0;
    if (!x.return_tcb) return 1;
    if (!saved_ram || ram_size < TCB_TABLE_SIZE + 4) return 0;
    return tcb_valid_against(x.return_tcb, le32(saved_ram + TCB_TABLE), le32(saved_ram + TCB_TABLE_SIZE));
}

// Checks against live guest memory, so RAM must be restored before this section. All tests come
// before the first assignment, and a refused section leaves the scheduler as it was.
int32_t psx_scheduler_snapshot_read(const uint8_t* data, uint32_t size)
{
    SchedulerSection x{};
    if (!parse_section(data, size, x)) return 0;
    const uint32_t tcb = x.return_tcb;
    if (tcb && !tcb_valid_against(tcb, psx_read_word(TCB_TABLE), psx_read_word(TCB_TABLE_SIZE))) return 0;
    g_sched_return_tcb = tcb;
    g_sched_escape = {0, 0, 0};
    s_top_level_resume = 0;
    return 1;
}

void psx_scheduler_register_section(void)
{
    // Static, so the pointer given to the registry stays valid after this function returns.
    static const PsxStateSection section = {PSX_SCHEDULER_STATE_SECTION, "guest scheduler", section_bytes,
                                            section_write, section_validate, psx_scheduler_snapshot_read};
    psx_state_register_section(&section);
}

void psx_changethread_in_handler_stats(uint32_t out[6])
{
    if (!out) return;
    const ChangeThreadHandlerStats& s = g_changethread_handler_stats;
    out[0] = s.switches;
    out[1] = s.same_thread;
    out[2] = s.not_taken;
    out[3] = s.first_epc;
    out[4] = s.first_target;
    out[5] = s.first_frame;
}

// Counts bails per pair of return address and stray PC in an open-addressed table. Slots are never
// freed, so the first unused one proves the pair is new. The stack pointers and frame kept are
// those of the pair's first bail.
void psx_bail_record(uint32_t site_ra, uint32_t site_sp, uint32_t stray_pc, uint32_t guest_sp)
{
    if (!s_first_bail.latched)
        s_first_bail = {1, site_ra, stray_pc, site_sp, guest_sp, (uint32_t)s_frame_count,
                        (uint32_t)psx_get_in_exception()};
    // Picks the home slot: site_ra 2 and stray_pc 1 give 866 ^ 567 = 341, and slots 341 to 356 are
    // tried.
    const uint32_t h = site_ra * 433u ^ stray_pc * 567u;
    for (uint32_t k = 0; k < 16; ++k) {
        BailLedgerEntry& e = s_bail_ledger[(h + k) % BAIL_SLOTS];
        if (!e.used) {
            e = {site_ra, stray_pc, site_sp, guest_sp, 1, (uint32_t)s_frame_count, 1};
            ++s_bail_distinct;
            return;
        }
        if (e.site_ra == site_ra && e.stray_pc == stray_pc) {
            ++e.count;
            return;
        }
    }
    // All 16 slots belong to other pairs, so the home slot takes the hit. The counts still add up
    // to the number of calls, but that entry's count then covers more than its own pair.
    ++s_bail_ledger[h % BAIL_SLOTS].count;
}

void psx_bail_ledger_top(uint32_t* site_ra, uint32_t* stray_pc, uint32_t* site_sp, uint32_t* guest_sp,
                         uint64_t* count, uint32_t* distinct)
{
    const BailLedgerEntry* best = nullptr;
    // The strict comparison lets the lowest slot win a tie. With an empty ledger best stays null
    // and the outputs are 0.
    for (const BailLedgerEntry& e : s_bail_ledger)
        if (e.used && (!best || e.count > best->count)) best = &e;
    if (site_ra) *site_ra = best ? best->site_ra : 0;
    if (stray_pc) *stray_pc = best ? best->stray_pc : 0;
    if (site_sp) *site_sp = best ? best->site_sp : 0;
    if (guest_sp) *guest_sp = best ? best->guest_sp : 0;
    if (count) *count = best ? best->count : 0;
    if (distinct) *distinct = s_bail_distinct;
}

void psx_ra_tripwire(CPUState* cpu, uint32_t previous_ra, uint32_t pc, uint32_t site)
{
    // Latches only the first change of r31 from another value to 1; a value that was 1 already is
    // not the moment of the change.
    if (s_ra_tripwire.latched || previous_ra == 1 || cpu->gpr[31] != 1) return;
    s_ra_tripwire = {1, site, pc, previous_ra, (uint32_t)s_frame_count, (uint32_t)psx_get_in_exception(),
                     cpu->gpr[29]};
}

}  // extern "C"
