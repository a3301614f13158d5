#pragma once
// Dirty code pages: which 4 KiB pages of guest RAM may no longer hold the code
// the native modules were built from, so guest code there must be interpreted.
// Stores into the kernel area, RAM a device filled with code, and the regions
// the game description names as loaded at run time count as dirty.
#include <algorithm>
#include <cstdint>

#include "runtime/bus/memory.h"
#include "runtime/bus/ram_watch.h"

namespace dirty_ram {
using ram_watch::BITMAP_WORDS;
using ram_watch::PAGE_SHIFT;
using ram_watch::PAGES;
using ram_watch::PC_BITMAP_BYTES;
constexpr uint32_t PAGE_PC_BYTES = 128;           // one page's share of a PC bitmap
constexpr uint32_t SEG_PLANES = 3;
constexpr uint32_t KERNEL_END = 0x10000;
constexpr uint32_t COMPARE_WINDOW = 256;
}  // namespace dirty_ram

extern "C" {

extern uint32_t dirty_ram_bitmap[dirty_ram::BITMAP_WORDS];
// Bumped whenever a page turns dirty, so cached dispatch decisions are redone.
extern uint32_t g_dirty_ram_code_gen;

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
// Clears the dirty pages (start of a boot).
void dirty_ram_pages_reset(void);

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
