#pragma once
// The state-image sections of guest memory that are not plain copies: the
// memory-control registers and the mod memory arenas.
#include <cstdint>

extern "C" {

uint32_t memory_control_snapshot_bytes(void);
// Writes the 72-byte block; returns the pointer past it.
uint8_t* memory_control_snapshot_write(uint8_t* out);
// 1 when restored; 0 (nothing changed) unless data is present and length is 72.
int memory_control_snapshot_read(const uint8_t* data, uint32_t length);

// Registers the sections with the state image (memory power-on).
void memory_sections_register(void);

}  // extern "C"

namespace memory_sections {
constexpr uint32_t CONTROL_SECTION = 26;
constexpr uint32_t MOD_ARENAS_SECTION = 17;
}  // namespace memory_sections
