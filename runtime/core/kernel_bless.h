#pragma once
// Kernel bless: the bus resets it and invalidates verdicts on low-RAM stores.
#include <cstdint>

extern "C" {
void psx_kernel_bless_reset_for_boot(void);
void psx_kernel_bless_resync_after_restore(void);
// A bulk write into RAM: low-RAM shadow update and verdict invalidation.
void psx_kernel_bless_note_range(uint32_t offset, uint32_t length);
// A guest store at a RAM offset below 0x10000: clears the verdict of every
// kernel body whose range contains it (when bless is on and the offset is in
// its window).
void psx_kernel_bless_note_store(uint32_t offset);
}
