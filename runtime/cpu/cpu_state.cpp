/*
 * Puts a guest CPU context into its reset state and settles a load still in flight for callers
 * that need final register values.
 */
#include "runtime/bus/cpu_state.h"

#include <cstring>

#include "runtime/cpu/icache.h"
#include "runtime/bus/memory.h"

extern "C" {

void psx_load_value_commit(CPUState* cpu)
{
    psx_pending_load_land(cpu);
    cpu->pending_load_active = 0;
    cpu->pending_load_reg = 0;
    // Register 0 must read as zero even if the load that landed had named it.
    cpu->gpr[0] = 0;
}

int psx_is_dispatchable(uint32_t pc)
{
    return pc != 0 && pc != PSX_EXCEPTION_SENTINEL;
}

void psx_cpu_state_init(CPUState* cpu)
{
    std::memset(cpu, 0, sizeof(*cpu));
    cpu->load_last_dest = PSX_LOAD_NO_DEST;
    psx_icache_reset();
    cpu->read_word = psx_read_word;
    cpu->write_word = psx_write_word;
    cpu->read_half = psx_read_half;
    cpu->write_half = psx_write_half;
    cpu->read_byte = psx_read_byte;
    cpu->write_byte = psx_write_byte;
    cpu->pc = PSX_RESET_VECTOR;
    cpu->cop0[cop0::SR] = cop0::SR_BEV;
}

}  // extern "C"
