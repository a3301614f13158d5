#pragma once
// Kernel bless: kernel bodies copied from ROM into low RAM may run natively
// while their RAM copy still equals the ROM (patch ranges excepted).
#include <cstdint>

extern "C" {

struct KernelBodyRow {
    uint32_t key;
    uint32_t ram_start;
    uint32_t ram_end;
};
struct KernelPatchRange {
    uint32_t start;
    uint32_t end;
};
struct KernelBlessStats {
    uint32_t rows;
    uint64_t clean, differing, native_hits, verifies, invalidations, patch_ranges, patch_skips;
};
struct KernelBlessParanoidStats {
    uint64_t paranoid, checks, bytes, stale_clean, stale_mismatch;
};

constexpr uint32_t KBLESS_MAX_ENTRIES = 16384;

int32_t psx_kernel_bless_dispatchable(uint32_t key);
int32_t psx_kernel_patch_range_ends_at(uint32_t offset);
int32_t psx_kernel_patch_ends_at(const KernelPatchRange* ranges, uint32_t count, uint32_t offset);
int32_t psx_kernel_patch_cmp(const KernelPatchRange* ranges, uint32_t count, const uint8_t* ram, const uint8_t* rom,
                             uint32_t window_lo, uint32_t rom_off, uint32_t start, uint32_t end, uint64_t* skips);
void psx_kernel_bless_reset_for_boot(void);
void psx_kernel_bless_resync_after_restore(void);
// A bulk write into RAM: low-RAM shadow update and verdict invalidation.
void psx_kernel_bless_note_range(uint32_t offset, uint32_t length);
// A guest store at a RAM offset below 0x10000: clears the verdict of every
// kernel body whose range contains it (when bless is on and the offset is in
// its window).
void psx_kernel_bless_note_store(uint32_t offset);
int32_t psx_kernel_bless_state(void);
const char* psx_kernel_bless_off_reason(void);
int32_t psx_kernel_bless_table_fits(uint32_t* rows, uint32_t* capacity);
void psx_kernel_bless_stats(KernelBlessStats* out);
void psx_kernel_bless_paranoid_stats(KernelBlessParanoidStats* out);

}  // extern "C"
