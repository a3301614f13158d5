#pragma once
// Interrupt controller: I_STAT, I_MASK and the CAUSE.IP2 mirror.
#include <cstdint>

#include "runtime/bus/io_regs.h"

extern "C" {

struct ImaskTraceEntry {
    uint32_t old_mask;
    uint32_t new_mask;
    uint32_t func_addr;
    uint32_t store_pc;
    uint8_t width_bits;
    uint8_t bit7_set;
    uint8_t bit7_cleared;
    uint8_t in_exception;
};

extern uint64_t g_vblank_raise_count;
extern uint64_t g_vblank_ack_count;

void psx_irq_raise(uint32_t n, uint32_t detail);
uint32_t* psx_irq_refresh_cause_ip2(void);
void psx_irq_set_cause_ptr(uint32_t* cause);
// Clears the registers and registers I_STAT/I_MASK with the bus and the
// controller's section with the state image.
void interrupts_init(void);
// Tells the I_MASK trace whether the CPU is inside an exception handler.
void interrupts_set_exception_probe(int32_t (*probe)(void));
// The probe's answer (0 without one), for device diagnostics below the CPU.
int32_t interrupts_cpu_in_exception(void);

uint32_t interrupts_get_stat(void);
uint32_t interrupts_get_mask(void);
// State restore: both registers at once, then IP2 follows.
void interrupts_set_registers(uint32_t stat, uint32_t mask);
// Guest acknowledge: zero bits among lane_mask clear requests.
void interrupts_acknowledge(uint32_t value, uint32_t lane_mask);
void interrupt_write_mask_masked(uint32_t value, uint32_t lane_mask, uint32_t width_bits);

uint32_t memory_get_imask_bit7_set_count(void);
uint32_t memory_get_imask_bit7_clear_count(void);
const ImaskTraceEntry* memory_get_imask_trace(int* idx, int* count);

}  // extern "C"

namespace interrupts {
constexpr uint32_t IMASK_TRACE_LEN = 4096;
constexpr uint32_t ISTAT_STICKY = 0xFFFFF800;  // bits a guest write never clears
constexpr uint32_t SIO_BIT = io::irq_bit(io::IRQ_SIO);
// State-image section: I_STAT, I_MASK and the cycles since the last VBlank;
// the older form stops after the two registers.
constexpr uint32_t STATE_SECTION = 4;
constexpr uint32_t SECTION_BYTES = 12;
constexpr uint32_t SECTION_BYTES_REGISTERS_ONLY = 8;
}
