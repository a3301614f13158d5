/*
 * Gives the address ranges by which I/O accesses are assigned to devices, and the bit numbers
 * shared by the two interrupt registers. Each LAST is the final byte of its block, inclusive, so a
 * size is LAST - BASE + 1: the timers span 0x30 bytes.
 */
#pragma once
// Physical addresses of the I/O window's register blocks.
#include <cstdint>

namespace io {
constexpr uint32_t MEM_CTRL_BASE = 0x1F801000;
constexpr uint32_t MEM_CTRL_LAST = 0x1F80103F;
constexpr uint32_t SIO0_BASE = 0x1F801040;
constexpr uint32_t SIO0_LAST = 0x1F80104F;
constexpr uint32_t SIO1_BASE = 0x1F801050;
constexpr uint32_t SIO1_LAST = 0x1F80105F;
constexpr uint32_t SIO_BYTE_MASK = 0x1F80105C;
// Lies outside the MEM_CTRL range, so a decoder has to match it separately.
constexpr uint32_t RAM_SIZE = 0x1F801060;
constexpr uint32_t I_STAT = 0x1F801070;
constexpr uint32_t I_MASK = 0x1F801074;
constexpr uint32_t DMA_BASE = 0x1F801080;
constexpr uint32_t DMA_LAST = 0x1F8010FF;
constexpr uint32_t DMA_LANE_MASK = 0x1F8010FC;
constexpr uint32_t TIMERS_BASE = 0x1F801100;
constexpr uint32_t TIMERS_LAST = 0x1F80112F;
constexpr uint32_t TIMERS_BYTE_MASK = 0x1F80113C;
constexpr uint32_t CDROM_BASE = 0x1F801800;
constexpr uint32_t CDROM_LAST = 0x1F80180F;
constexpr uint32_t CDROM_FOLD = 0x1F801803;
constexpr uint32_t GPU_GP0 = 0x1F801810;      // write: GP0, read: GPUREAD
constexpr uint32_t GPU_GP1 = 0x1F801814;      // write: GP1, read: GPUSTAT
constexpr uint32_t MDEC_BASE = 0x1F801820;
constexpr uint32_t MDEC_LAST = 0x1F801827;
constexpr uint32_t MDEC_DATA = 0x1F801820;
constexpr uint32_t MDEC_CTRL = 0x1F801824;
constexpr uint32_t MDEC_LANE_MASK = 0x1F801824;
constexpr uint32_t SPU_BASE = 0x1F801C00;
constexpr uint32_t SPU_LAST = 0x1F801FFF;
constexpr uint32_t EXP2_BASE = 0x1F802000;
constexpr uint32_t EXP2_LAST = 0x1F802FFF;

// Interrupt numbers (bit positions in I_STAT and I_MASK).
constexpr uint32_t IRQ_VBLANK = 0;
constexpr uint32_t IRQ_CDROM = 2;
constexpr uint32_t IRQ_DMA = 3;
constexpr uint32_t IRQ_TIMER0 = 4;
constexpr uint32_t IRQ_TIMER1 = 5;
constexpr uint32_t IRQ_TIMER2 = 6;
constexpr uint32_t IRQ_SIO = 7;
constexpr uint32_t IRQ_SPU = 9;
// Covers bits 0 to 10, which is more than the sources named above.
constexpr uint32_t IRQ_BITS = 0x7FF;
// Turns a number into its register mask, so IRQ_CDROM gives 1 << 2 = 4. line must be below 32.
constexpr uint32_t irq_bit(uint32_t line) { return 1u << line; }
}  // namespace io
