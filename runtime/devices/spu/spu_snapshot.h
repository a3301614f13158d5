#pragma once
// The SPU's state-image section 9: its size follows whether host voices are
// in use and whether the reference key-timing model is selected. Section 10
// is sound RAM as it lies (spu_get_ram_ptr, spu_get_ram_bytes).
#include <cstdint>

#include "runtime/state/state_writer.h"

extern "C" {

uint32_t spu_snapshot_bytes(void);
// Catches the SPU up first, so the clock is within one frame of the guest cycle.
void spu_snapshot_write(StateWriter* writer);
// 1 when the length is one of the two sizes the current key-timing choice allows.
int spu_snapshot_len_ok(uint32_t length);
int spu_snapshot_validate(const uint8_t* data, uint32_t length);
// 1 after loading; 0 leaves the SPU as it was. A load empties the output ring.
int spu_snapshot_read(const uint8_t* data, uint32_t length);

// CRC-32s of the register image, the guest voice records and the rest of section 9.
struct SpuSnapshotDigests {
    uint32_t registers;
    uint32_t voices;
    uint32_t rest;
};
void spu_snapshot_part_digests(SpuSnapshotDigests* out);

}  // extern "C"
