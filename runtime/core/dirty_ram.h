#pragma once
// Dirty-RAM page tracking and the reference text image: which 4 KiB pages of
// guest RAM may no longer hold the code the native modules were built from.
#include <algorithm>
#include <cstdint>

#include "runtime/core/memory.h"

namespace dirty_ram {
constexpr uint32_t PAGE_SHIFT = 12;
constexpr uint32_t PAGES = 2048;             // the 8 MiB window
constexpr uint32_t BITMAP_WORDS = PAGES / 32;
constexpr uint32_t PC_BITMAP_BYTES = 256 * 1024;  // one bit per RAM word
constexpr uint32_t PAGE_PC_BYTES = 128;           // one page's share of a PC bitmap
constexpr uint32_t SEG_PLANES = 3;
constexpr uint32_t KERNEL_END = 0x10000;
constexpr uint32_t COMPARE_WINDOW = 256;
}  // namespace dirty_ram

extern "C" {

// Shared with the bus store path, which sets bits without a call.
extern uint32_t dirty_ram_bitmap[dirty_ram::BITMAP_WORDS];
extern uint32_t g_dirty_ram_code_gen;
extern uint8_t* text_ref_image;
extern uint32_t text_ref_lo;
extern uint32_t text_ref_hi;
extern uint32_t text_modified_bitmap[dirty_ram::BITMAP_WORDS];

extern uint32_t g_text_diverged_pages;
extern uint32_t g_text_foreign_pages;
extern uint64_t g_text_native_blocked;
extern uint64_t g_text_exact_mismatches;

extern uint8_t g_dirty_ram_exec_pc_bitmap[dirty_ram::PC_BITMAP_BYTES];
extern uint32_t g_dirty_ram_exec_page_bitmap[dirty_ram::BITMAP_WORDS];
extern uint8_t g_dirty_ram_dispatch_pc_bitmap[dirty_ram::PC_BITMAP_BYTES];
extern uint8_t g_dirty_ram_dispatch_seg_bitmap[dirty_ram::SEG_PLANES][dirty_ram::PC_BITMAP_BYTES];

// Set by start-up before the game runs.
extern uint32_t g_text_image_lo;
extern uint32_t g_overlay_region_floor;

int dirty_ram_is_dirty(uint32_t address);
void dirty_ram_mark_executable_range(uint32_t offset, uint32_t length);
void dirty_ram_clear_image_baseline(void);
uint32_t dirty_ram_get_bitmap(void);
uint32_t dirty_ram_get_bitmap_word(uint32_t index);
uint32_t dirty_ram_get_bitmap_word_count(void);
void dirty_ram_set_bitmap_words(const uint32_t* words, uint32_t count);
void dirty_ram_reset_for_boot(void);

// The image is not copied; dirty_ram_text_bless updates it in place.
int dirty_ram_register_text_image(uint32_t lo, uint8_t* image, uint32_t size);
int dirty_ram_text_image_registered(void);
int dirty_ram_text_image_range(uint32_t* lo, uint32_t* hi);
int dirty_ram_text_native_ok(uint32_t offset);
int dirty_ram_text_native_ok_ranges(const uint32_t* pairs, int count);
void dirty_ram_text_bless(uint32_t offset, const uint8_t* src, uint32_t length);
int dirty_ram_text_note_source_image(const uint8_t* src, uint32_t copy_len, uint32_t dest,
                                     const uint32_t* page_crcs, uint32_t crc_count,
                                     uint32_t recorded_dest, uint32_t data_len,
                                     uint32_t* first_page);
int psx_text_source_mismatch(const uint8_t* src, uint32_t copy_len, uint32_t dest,
                             const uint32_t* page_crcs, uint32_t crc_count, uint32_t recorded_dest,
                             uint32_t data_len, uint32_t* first_page, uint32_t* bitmap,
                             uint32_t bitmap_words);
uint32_t dirty_ram_text_foreign_pages(void);
uint64_t dirty_ram_text_native_blocked(void);
uint32_t dirty_ram_text_diverged_pages(void);
uint32_t dirty_ram_text_modified_bitmap_word(uint32_t index);
uint32_t dirty_ram_text_diverged_bitmap_word(uint32_t index);
void dirty_ram_text_exact_mismatch_stats(uint64_t* count, uint32_t record[5]);
void dirty_ram_text_guard_resync_after_restore(void);

}  // extern "C"

namespace dirty_ram {
inline bool test_bit(const uint32_t* bitmap, uint32_t page) { return (bitmap[page >> 5] >> (page & 31)) & 1; }
inline void set_bit(uint32_t* bitmap, uint32_t page) { bitmap[page >> 5] |= 1u << (page & 31); }
inline void clear_bit(uint32_t* bitmap, uint32_t page) { bitmap[page >> 5] &= ~(1u << (page & 31)); }

// Calls fn(page) for each page of [offset, offset + length) clipped to RAM.
template <typename Fn>
void for_ram_pages(uint32_t offset, uint32_t length, Fn fn)
{
    const uint32_t ram = memory_get_ram_bytes();
    if (length == 0 || offset >= ram) return;
    const uint64_t end = std::min<uint64_t>(uint64_t(offset) + length, ram);
    for (uint32_t page = offset >> PAGE_SHIFT; page <= uint32_t((end - 1) >> PAGE_SHIFT); ++page) fn(page);
}
}  // namespace dirty_ram
