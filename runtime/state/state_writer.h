#pragma once
// The machine state image's write cursor: devices serialise their sections
// through it. With no buffer it only counts, which sizes a section.
#include <cstddef>
#include <cstdint>

extern "C" {

struct StateWriter {
    uint8_t* cur;    // null: count only
    uint8_t* end;
    uint64_t count;  // bytes written (or that would have been)
};

void state_writer_init(StateWriter* w, uint8_t* buffer, size_t size);
// Each writer stores little-endian and advances; 0 when the room left is too
// small (nothing is written then).
int state_write_bytes(StateWriter* w, const void* data, size_t n);
int state_write_u8(StateWriter* w, uint8_t v);
int state_write_u16(StateWriter* w, uint16_t v);
int state_write_u32(StateWriter* w, uint32_t v);
int state_write_u64(StateWriter* w, uint64_t v);
// Advances over n bytes that the caller fills in place, for blocks their owner
// writes itself; null when only counting or when the room left is too small
// (nothing moves then).
uint8_t* state_write_reserve(StateWriter* w, size_t n);

}  // extern "C"
