#pragma once
// The reference text image: the code the native modules were built from,
// compared with RAM to tell which pages still hold it, and the dispatch bitmaps.
#include <algorithm>
#include <cstdint>

#include "runtime/bus/code_pages.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/ram_watch.h"

extern "C" {

extern uint8_t* text_ref_image;
extern uint32_t text_ref_lo;
extern uint32_t text_ref_hi;
extern uint32_t text_modified_bitmap[dirty_ram::BITMAP_WORDS];

extern uint32_t g_text_diverged_pages;
extern uint32_t g_text_foreign_pages;
extern uint64_t g_text_native_blocked;
extern uint64_t g_text_exact_mismatches;

extern uint8_t g_dirty_ram_dispatch_pc_bitmap[dirty_ram::PC_BITMAP_BYTES];
extern uint8_t g_dirty_ram_dispatch_seg_bitmap[dirty_ram::SEG_PLANES][dirty_ram::PC_BITMAP_BYTES];

// Clears the dirty pages, the text state and the code bitmaps, and installs
// the store watchers of the kernel area, the text image and interpreted code.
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

