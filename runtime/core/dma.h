#pragma once
// DMA controller register ports and the transfer context other modules read.
#include <cstdint>

extern "C" {
uint32_t dma_read(uint32_t address);
void dma_write(uint32_t address, uint32_t value);
// mask selects the written bits (the lane of a narrow guest store).
void dma_write_masked(uint32_t address, uint32_t value, uint32_t mask);

extern int32_t g_dma_cur_ch;        // channel being executed, -1 when none
extern uint32_t g_dma_cur_madr;
extern uint32_t g_dma_cur_bcr;
extern uint32_t g_dma_initiator_pc; // PC of the store that started it, 0 when unknown
}
