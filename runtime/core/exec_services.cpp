/*
 * Holds the table through which guest execution reaches the overlay loader, mods, debug server and
 * machine state, with defaults that decline or do nothing. Installing and resetting change only
 * this table, not the separate mod switches or override hook. The other functions answer mode
 * queries and decide whether an interrupt can be taken now.
 */
#include "runtime/core/exec_services.h"

#include "runtime/core/interp_standins.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/hook_table.h"
#include "runtime/core/interrupt_delivery.h"
#include "runtime/core/interrupts.h"
#include "runtime/core/lockstep.h"
#include "runtime/core/state_services.h"

namespace {
int32_t take_nothing_pc(CPUState*, uint32_t) { return 0; }
int32_t no_candidate(uint32_t) { return 0; }
const void* no_callbacks(void) { return nullptr; }
int32_t zero(void) { return 0; }
void no_fixup(uint64_t) {}
// Clears the flag as well, so a caller that passes one does not read it unset; null is accepted.
uint32_t no_crc(uint32_t, uint8_t* flag)
{
    if (flag) *flag = 0;
    return 0;
}
void no_instruction(CPUState*, uint32_t, uint32_t) {}
// Must echo the address, since psx_mod_memory_address returns this result as the one to use.
uint32_t same_address(CPUState*, uint32_t, uint32_t, uint32_t addr) { return addr; }
void nothing(void) {}
void no_trace(uint32_t) {}
void no_probe(uint32_t, uint32_t, uint32_t) {}
void no_dump(const char*) {}
void no_poll(uint32_t) {}

constexpr PsxExecServices kDefaults = {
    take_nothing_pc, no_candidate, take_nothing_pc, no_callbacks, zero, no_fixup, no_crc, zero,
    no_instruction, same_address, take_nothing_pc, take_nothing_pc, take_nothing_pc,
    nothing, nothing, no_trace, no_probe, no_dump,
    no_poll, no_poll, no_poll, zero,
};
}  // namespace

extern "C" {

PsxExecServices g_exec_services = kDefaults;
int32_t g_psx_mod_instruction_hooks = 0;
int32_t g_psx_mod_function_entry_hooks = 0;
uint32_t g_psx_mod_guest_functions = 0;
int32_t (*g_psx_func_override_hook)(CPUState* cpu, uint32_t target) = nullptr;
int32_t g_precise_mode = 0;

void exec_services_install(const PsxExecServices* services) { hook_table_install(g_exec_services, services); }
void exec_services_reset_defaults(void) { g_exec_services = kDefaults; }

int32_t exec_precise_mode(void) { return g_precise_mode; }
int32_t exec_lockstep_replay_active(void) { return g_ls_mode == lockstep::MODE_REPLAY; }
int32_t exec_reference_timing_active(void) { return g_state_services.source_gpu_runtime_active(); }

// Flushes pending cycles before reading any state. A software interrupt needs bit 8 or 9 set in
// both SR and CAUSE (0x100 in each gives sw = 0x100) and passes without SR_IM2; a controller
// interrupt needs a bit set in both mask and status, plus SR_IM2. Both need SR_IEC, no exception
// in progress and no cooldown.
int32_t precise_irq_deliverable(CPUState* cpu)
{
    psx_cyc_batch_flush();
    const uint32_t sr = cpu->cop0[cop0::SR];
    const uint32_t sw = sr & cpu->cop0[cop0::CAUSE] & 0x300;
    if (!sw && !(interrupts_get_mask() & interrupts_get_stat())) return 0;
    if (!(sr & cop0::SR_IEC) || !((sr & cop0::SR_IM2) || sw)) return 0;
    if (psx_get_in_exception() || psx_interrupt_cooldown_active()) return 0;
    return 1;
}

}  // extern "C"
