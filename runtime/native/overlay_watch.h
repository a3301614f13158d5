#pragma once
// Overlay page watch: the store-side half of keeping native overlay code and
// validated dispatch targets in step with RAM.
#include <cstdint>

#include "runtime/native/dirty_ram.h"

extern "C" {

extern uint32_t overlay_watch_bitmap[dirty_ram::BITMAP_WORDS];
extern uint32_t overlay_page_gen[dirty_ram::PAGES];

void overlay_watch_note_write(uint32_t offset, uint32_t length);
void overlay_watch_set_range(uint32_t offset, uint32_t length);
void overlay_watch_clear_range(uint32_t offset, uint32_t length);
uint32_t overlay_watch_pagegen_sum(uint32_t offset, uint32_t length);
void overlay_watch_invalidate_after_ram_restore(void);
// Zeroes the watch bitmap and every page generation.
void overlay_watch_reset(void);

}  // extern "C"

// The store path's fast test: only a page that ran native code or is watched
// needs the full note.
inline bool overlay_watch_page_interesting(uint32_t offset)
{
    const uint32_t page = offset >> dirty_ram::PAGE_SHIFT;
    return ((g_dirty_ram_exec_page_bitmap[page >> 5] | overlay_watch_bitmap[page >> 5]) >> (page & 31)) & 1;
}
