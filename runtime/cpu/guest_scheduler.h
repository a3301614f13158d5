#pragma once
// The guest kernel scheduler: runs guest threads on the emulation thread and
// takes the escapes native code and runtime services use to leave it.
#include <csetjmp>
#include <cstdint>

struct CPUState;

extern "C" {

enum SchedEscapeCode : uint32_t {
    SCHED_ESCAPE_NONE = 0,
    SCHED_ESCAPE_SWITCH = 1,
    SCHED_ESCAPE_RESUME = 2,
    SCHED_ESCAPE_END = 3,
    SCHED_ESCAPE_LOBBY = 4,
    SCHED_ESCAPE_FATAL = 5,
};

struct SchedulerEscape {
    uint32_t code;
    uint32_t target_tcb;
    uint32_t resume_pc;
};

// A thread-context record: a guest thread's context saved (kind 0) or restored (kind 1).
struct GuestThreadCtxRecord {
    uint32_t seq, frame;
    uint8_t kind;
    uint32_t tcb, resume_pc, sp, ra, sr, epc;
};
constexpr uint32_t kGuestThreadCtxRing = 256;
// The ring of the newest records (record n in slot n mod 256); returns how many were ever written.
uint64_t psx_sched_thread_ctx_ring(const GuestThreadCtxRecord** ring);

extern SchedulerEscape g_sched_escape;
extern std::jmp_buf g_scheduler_jmpbuf;
extern uint32_t g_sched_return_tcb;
// Native calls that must complete before a thread switch may happen.
extern int32_t g_psx_call_unit_depth;

// Returns when the run ends (code 3) or the player returns to the lobby (4).
void psx_scheduler_run(CPUState* cpu);
// Stores an escape request and jumps to the scheduler loop.
[[noreturn]] void psx_scheduler_escape(uint32_t code, uint32_t target_tcb, uint32_t resume_pc);

uint32_t psx_sched_current_tcb(CPUState* cpu);
void psx_sched_set_current_tcb(CPUState* cpu, uint32_t tcb);
int32_t psx_sched_tcb_valid(CPUState* cpu, uint32_t tcb);
void psx_sched_save_context(CPUState* cpu, uint32_t tcb, uint32_t resume_pc);
uint32_t psx_restore_context_from_tcb(CPUState* cpu, uint32_t tcb);
uint32_t psx_tcb_state(CPUState* cpu, uint32_t tcb);

void psx_scheduler_resume_at(uint32_t pc);
[[noreturn]] void psx_scheduler_rfe_resume(CPUState* cpu, uint32_t pc, uint32_t value);
int32_t psx_scheduler_can_resume_at(uint32_t pc);
int32_t psx_scheduler_top_level_resume_active(void);
void psx_scheduler_top_level_resume_clear(void);
int32_t psx_scheduler_in_run(void);

void psx_request_return_to_lobby(void);
int32_t psx_return_to_lobby_requested(void);
void psx_clear_return_to_lobby(void);

int32_t psx_hle_scheduler_enabled(void);
void psx_hle_scheduler_set_default(int32_t flag);

constexpr uint32_t PSX_SCHEDULER_SNAPSHOT_BYTES = 16;
int32_t psx_scheduler_snapshot_write(uint8_t* out, uint32_t size);
int32_t psx_scheduler_snapshot_validate(const uint8_t* data, uint32_t size, const uint8_t* saved_ram,
                                        uint32_t ram_size);
int32_t psx_scheduler_snapshot_read(const uint8_t* data, uint32_t size);
// Registers the section with the state image. There its check has no saved RAM:
// the return thread is checked against the restored RAM when it is read.
void psx_scheduler_register_section(void);
constexpr uint32_t PSX_SCHEDULER_STATE_SECTION = 24;

void psx_changethread_in_handler_stats(uint32_t out[6]);
void psx_bail_record(uint32_t site_ra, uint32_t site_sp, uint32_t stray_pc, uint32_t guest_sp);
void psx_bail_ledger_top(uint32_t* site_ra, uint32_t* stray_pc, uint32_t* site_sp, uint32_t* guest_sp,
                         uint64_t* count, uint32_t* distinct);
void psx_ra_tripwire(CPUState* cpu, uint32_t previous_ra, uint32_t pc, uint32_t site);

// Host threads for guest threads (HLE scheduler off).
struct PsxFiber;
struct HostThreadSlot {
    uint32_t tcb;
    PsxFiber* fiber;
    PsxFiber* return_fiber;
    uint32_t return_tcb;
    CPUState* context;
    uint32_t in_use;
    uint32_t owned;
    uint32_t finished;
};
constexpr int HOST_THREAD_SLOTS = 32;
// The main fiber (the calling thread converted on first use).
PsxFiber* psx_sched_main_fiber(void);
HostThreadSlot* psx_sched_slot_find(uint32_t tcb);
// Finds the slot of tcb or claims the next free one (fatal when all are taken).
HostThreadSlot* psx_sched_slot_take(uint32_t tcb);
// Starts a fiber that runs the slot's thread (fatal when it cannot be created).
PsxFiber* psx_sched_slot_start_fiber(HostThreadSlot* slot);
uint32_t psx_fiber_stack_kb(void);
// Forgets the HLE-scheduler decision and the thread slots (tests).
void psx_sched_reset_for_tests(void);

// ChangeThread counters kept for the handler path of the system-call layer.
struct ChangeThreadHandlerStats {
    uint32_t switches;
    uint32_t same_thread;
    uint32_t not_taken;
    uint32_t first_epc;
    uint32_t first_target;
    uint32_t first_frame;
};
extern ChangeThreadHandlerStats g_changethread_handler_stats;

}  // extern "C"

namespace guest_kernel {
constexpr uint32_t PCB_PTR = 0x108;
constexpr uint32_t TCB_TABLE = 0x110;
constexpr uint32_t TCB_TABLE_SIZE = 0x114;
constexpr uint32_t TCB_STRIDE = 192;
constexpr uint32_t TCB_STATUS = 0;
constexpr uint32_t TCB_REGS = 8;
constexpr uint32_t TCB_PC = 136;
constexpr uint32_t TCB_HI = 140;
constexpr uint32_t TCB_LO = 144;
constexpr uint32_t TCB_SR = 148;
constexpr uint32_t TCB_CAUSE = 152;
constexpr uint32_t STATUS_IN_USE = 0x4000;
constexpr uint32_t STATUS_FREE = 0x1000;
}  // namespace guest_kernel
