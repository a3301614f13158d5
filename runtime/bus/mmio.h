#pragma once
// I/O window decode (0x1F801000-0x1F803FFF): routes register accesses of each
// width to the owning device after bringing devices to the current cycle.
#include <cstdint>

extern "C" {

extern uint64_t g_mmio_access_count;
extern uint64_t g_io_openbus_reads;
extern uint64_t g_io_openbus_writes;
extern int32_t g_shadow_mmio_watch;
extern uint64_t g_shadow_mmio_hits;

uint32_t mmio_read32(uint32_t addr);
uint16_t mmio_read16(uint32_t addr);
uint8_t mmio_read8(uint32_t addr);
void mmio_write32(uint32_t addr, uint32_t value);
void mmio_write16(uint32_t addr, uint16_t value);
void mmio_write8(uint32_t addr, uint8_t value);

// I/O stores a render pass lets through.
void render_pass_mmio_write(uint32_t addr, uint32_t value, uint32_t width);

}  // extern "C"
