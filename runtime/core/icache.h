#pragma once
// Instruction-cache model entry points used by memory and the CPU context.
#include <cstdint>

extern "C" {
void psx_icache_attach_ram(uint8_t* ram, uint32_t size);
void psx_icache_reset(void);
void psx_icache_isc_store(uint32_t ctrl, uint32_t address, uint32_t value);
}
