#pragma once
// Interrupt delivery into running guest code: the checks native code, the
// interpreter and the scheduler make at safe points, the exception entry and
// the return from the guest's handler.
#include <cstdint>

#include "runtime/bus/cpu_state.h"
#include "runtime/bus/io_regs.h"

extern "C" {

void psx_check_interrupts(CPUState* cpu);
// The interrupt pump's check at pc (skipped when already made at this cycle
// and pc) when it can only count itself: no interrupt enabled and pending, no
// software interrupt, no exception running, no deferred thread switch,
// save-state request, idle-skip observation or maintenance poll due. Returns 1
// after doing exactly what the pump's check does then; 0, doing nothing, when
// the full check is needed.
int32_t psx_check_interrupts_quiet_at(CPUState* cpu, uint32_t pc);
// How many more pump checks in a row would be quiet if nothing changes
// (maintenance polls come round on a count), and taking `checks` of them
// without running them, as a skipped wait loop does.
uint64_t psx_quiet_checks_ahead(void);
void psx_quiet_checks_account(uint64_t checks);
void psx_check_interrupts_at(CPUState* cpu, uint32_t resume_pc);
void psx_check_interrupts_dispatch_entry(CPUState* cpu, uint32_t pc);
int32_t psx_interrupts_checked_at_current_cycle(uint32_t pc);
int32_t psx_check_interrupts_delay_slot(CPUState* cpu, uint32_t slot_pc, uint32_t branch_target,
                                        int32_t branch_taken, uint32_t insn);
int32_t psx_interrupt_delivery_needed(CPUState* cpu);
int32_t psx_irq_opcode_eligible(uint32_t pc);
void psx_irq_arm_compiled_resume_pc(uint32_t pc);
void psx_irq_clear_resume_latches(void);

int32_t psx_rfe_mark_escape(void);
void psx_rfe_escape_check(CPUState* cpu);
[[noreturn]] void psx_exception_longjmp(void);
void psx_restore_state_escape(void);
// On the fiber that owns the running handler: carries out an escape that was
// raised on another fiber (does not return then).
void psx_exception_take_pending_escape(void);

int32_t psx_get_in_exception(void);
// Where the two flags live, so native code can test them without a call.
const uint8_t* psx_in_exception_flag(void);
const uint32_t* psx_defer_switch_flag(void);
int32_t psx_exception_nest_depth(void);
int32_t psx_defer_switch_pending(void);
int32_t psx_interrupt_cooldown_active(void);
void psx_note_changethread_in_handler_switch(void);

void psx_snapshot_host_call_begin(void);
void psx_snapshot_host_call_end(void);
void psx_snapshot_host_call_reset(void);
uint32_t psx_snapshot_host_call_depth(void);
void psx_snapshot_host_call_restore(uint32_t depth);
int32_t psx_irq_resume_context_snapshot_safe_at(uint32_t pc);
int32_t psx_irq_resume_context_snapshot_safe(void);
uint32_t psx_irq_resume_context_snapshot_pc(void);
uint32_t psx_irq_resume_context_snapshot_site(void);

void interrupts_resync_after_restore(void);

// Where the interrupt checks stand, for the save-state resume and diagnostics.
uint32_t psx_compiled_irq_resume_pc(void);
uint32_t psx_last_irq_check_pc(void);
uint64_t psx_last_irq_check_cycle(void);
uint64_t psx_interrupt_total_checks(void);
uint64_t psx_interrupt_fast_maintenance(void);

// The interrupt timing wire: the delivery timing a state image carries (field
// clock, raster pending, serial-port progress, cool-down, the delay-slot
// delivery record and the deferred thread switch), 64 bytes.
uint32_t interrupts_timing_wire_bytes(void);
void interrupts_timing_wire_write(uint8_t* out);
// 1 when restored; 0 (nothing changed) for another length or a record out of range.
int32_t interrupts_timing_wire_read(const uint8_t* data, uint32_t length);
// 1 while the delay-slot delivery record holds anything.
int32_t interrupts_source_irq_slot_live(void);
// Negative control of the state tools: "irq_cooldown" pushes the cool-down a
// million cycles on; 0 for any other name.
int32_t interrupts_timing_perturb(const char* name);
// Registers the wire as its state-image section (device start).
void interrupts_timing_wire_register(void);
// Resets the delivery state (called by the interrupt controller's init).
void interrupt_delivery_reset(void);

extern uint32_t g_dirty_safe_resume_pc;
extern uint32_t g_cosim_dirty_pump_site;
extern int32_t g_rfe_escape_pending;
extern int32_t g_exc_escape_reason;
extern uint32_t g_exception_real_epc;
extern int32_t g_pending_exception_longjmp;
// The fiber on which the current handler was entered (null: the thread itself).
extern struct PsxFiber* g_exception_owner_fiber;
extern uint64_t g_exc_setjmp_epoch;
extern uint64_t g_irq_deliver_count;
extern uint64_t g_vblank_deliver_count;
extern uint64_t g_cdrom_deliver_count;
// Asynchronous return-from-exception resume PC (0 = none pending).
extern uint32_t g_async_rfe_resume_pc;
// Outcome code of the last evaluation (0x100 delivered, 0x2xx refusals).
extern uint32_t g_irq_last_outcome;
// Checks that took each fast path.
extern uint64_t g_irq_path_fast_sr;
extern uint64_t g_irq_path_fast_none;
extern uint64_t g_irq_path_eval;
// Nonzero while a delivery's instruction fetch is simulated (reference timing).
extern int32_t g_psx_irq_delivering;

// One record per delivery into guest code: filled at entry, completed when
// the handler returns (120 bytes).
struct PsxIrqCtx {
    uint64_t seq;
    uint64_t cycle;
    uint32_t frame;
    uint32_t istat, imask, sr;
    uint32_t d44;  // the watched guest word at 0x80079D44
    uint32_t cdrom_dma_active;
    uint32_t vblank;  // I_STAT & I_MASK & 1 at entry
    int32_t dma_depth;
    uint32_t take_pc, real_epc, exit_pc, exit_reason, same_thread, restored;
    uint32_t v0_exit, v0_saved, v1_exit, v1_saved, ra_exit, ra_saved;
    uint32_t redirects;  // state restored inside the handler
    uint32_t entry_sp;
    uint32_t pump_site;
    uint32_t reserved;
    uint64_t exit_cycle;
};
enum { PSX_IRQCTX_ENTRIES = 4096, PSX_IRQ_SOURCES = 12 };
extern PsxIrqCtx g_irqctx_ring[PSX_IRQCTX_ENTRIES];
extern uint64_t g_irqctx_seq;

// Handler time: exits and guest cycles from delivery to exit, in total and per
// interrupt source (bits 0-10 of the delivery's I_STAT & I_MASK; index 11 when none).
extern uint64_t g_exc_cycles_total, g_exc_exits_total;
extern uint64_t g_exc_src_deliveries[PSX_IRQ_SOURCES], g_exc_src_cycles[PSX_IRQ_SOURCES];
// Refusals inside a handler by cause: nesting depth, a pending RFE escape,
// an escape reason set, interrupts disabled.
extern uint64_t g_nestgate_depth, g_nestgate_rfepend, g_nestgate_escreason, g_nestgate_iec;

uint64_t psx_exception_setjmp_epoch(void);
// Outcomes of psx_interrupt_delivery_needed: deferred switch, needed, and the
// four reasons it was not (nothing pending, SR, cool-down, nesting).
void psx_interrupt_delivery_diag(uint64_t* need_defer, uint64_t* need_irq, uint64_t* skip_none, uint64_t* skip_sr,
                                 uint64_t* skip_cooldown, uint64_t* skip_nested);
void psx_interrupt_check_path_diag(uint64_t* entries, uint64_t* fast_sr, uint64_t* fast_none, uint64_t* total_checks,
                                   uint64_t* evaluations, uint64_t* deliveries);
void psx_get_freeze_diag(uint64_t* total_checks, uint32_t* dispatch_count, uint32_t* in_exception,
                         uint32_t* cooldown_left, uint64_t* exception_entries, uint64_t* reentry_blocks);
// Prints the newest delivery that found VBlank pending (nothing when none).
void interrupts_log_last_vblank_irqctx(const char* tag);
// Continues an FNV-1a hash over the cycles since VBlank, the last serial
// progress cycle and the in-exception flag.
uint64_t interrupts_cosim_hash(uint64_t h);
void interrupts_cosim_dump(uint32_t* cycles_since_vblank, uint32_t* in_exception);

}  // extern "C"

namespace irq_delivery {
constexpr uint32_t SENTINEL = PSX_EXCEPTION_SENTINEL;
constexpr uint64_t MAINTENANCE_PERIOD = 16384;
constexpr uint64_t COOLDOWN_UNACKED = 8192;
constexpr uint64_t COOLDOWN_ACKED = 128;
constexpr uint32_t SIO_BIT = io::irq_bit(io::IRQ_SIO);

// How a runtime-entered handler ended (g_exc_escape_reason).
constexpr int32_t ESCAPE_RETURNED = 0;
constexpr int32_t ESCAPE_RFE = 1;
constexpr int32_t ESCAPE_SYSCALL = 2;
constexpr int32_t ESCAPE_NO_RESUME = 3;  // entered without a valid resume PC

// Outcome of the last evaluation (g_irq_last_outcome); refusals count in the low byte.
constexpr uint32_t OUTCOME_NONE = 0;
constexpr uint32_t OUTCOME_DELIVERED = 0x100;
constexpr uint32_t OUTCOME_REFUSED_NESTED = 0x201;
constexpr uint32_t OUTCOME_REFUSED_COOLDOWN = 0x202;
constexpr uint32_t OUTCOME_REFUSED_DISABLED = 0x203;  // SR.IEc clear
constexpr uint32_t OUTCOME_REFUSED_MASKED = 0x204;    // SR.IM2 clear and no software interrupt

constexpr uint32_t TIMING_WIRE_SECTION = 31;
constexpr uint32_t TIMING_WIRE_BYTES = 64;

// Deliveries since the last reset (diagnostics).
uint64_t exception_entries();
}  // namespace irq_delivery
