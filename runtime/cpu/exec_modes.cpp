/*
 * Keeps the precise-execution flag and answers, from SR, CAUSE and the interrupt controller,
 * whether an interrupt could be taken now.
 */
#include "runtime/cpu/exec_modes.h"

#include "runtime/hw/clock.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/hw/interrupts.h"
#include "runtime/bus/state_services.h"

extern "C" {

int32_t g_precise_mode = 0;


int32_t precise_irq_deliverable(CPUState* cpu)
{
    psx_cyc_batch_flush();
    const uint32_t sr = cpu->cop0[cop0::SR];
    const uint32_t sw = sr & cpu->cop0[cop0::CAUSE] & cop0::CAUSE_SW;
    if (!sw && !(interrupts_get_mask() & interrupts_get_stat())) return 0;
    // A hardware interrupt needs IM2 as well as IEC; a software one in sw has already passed its
    // own mask bit.
    if (!(sr & cop0::SR_IEC) || !((sr & cop0::SR_IM2) || sw)) return 0;
    if (psx_get_in_exception() || psx_interrupt_cooldown_active()) return 0;
    return 1;
}

}  // extern "C"
