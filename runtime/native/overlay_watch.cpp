/*
 * Reacts to stores into RAM pages that hold executed or watched code. A store passes a quick page
 * test, then the full note drops the page's execution records and, on a watched page, raises its
 * generation and tells the overlay loader. Range calls choose the watched pages, and generation
 * sums let a caller notice that a range has changed. overlay_watch_reset installs the store
 * callback, so it must run before stores are seen.
 */
#include "runtime/native/overlay_watch.h"

#include <cstring>

#include "runtime/native/kernel_bless.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/setup_services.h"

using namespace dirty_ram;

namespace {

// Native code ran on this page: forget what was executed and validated there.
void forget_page_execution(uint32_t page)
{
    // Each page owns PAGE_PC_BYTES consecutive bytes in every bitmap, so page 3 begins at 3 *
    // PAGE_PC_BYTES.
    const size_t at = size_t(page) * PAGE_PC_BYTES;
    std::memset(g_dirty_ram_exec_pc_bitmap + at, 0, PAGE_PC_BYTES);
    std::memset(g_dirty_ram_dispatch_pc_bitmap + at, 0, PAGE_PC_BYTES);
    for (auto& plane : g_dirty_ram_dispatch_seg_bitmap) std::memset(plane + at, 0, PAGE_PC_BYTES);
    ram_exec_page_forget(page);
}

int code_store_watch(uint32_t, uint32_t offset, uint32_t, uint32_t width)
{
    if (overlay_watch_page_interesting(offset)) overlay_watch_note_write(offset, width);
    return 1;
}

}  // namespace

extern "C" {

uint32_t overlay_watch_bitmap[BITMAP_WORDS];
uint32_t overlay_page_gen[PAGES];

void overlay_watch_note_write(uint32_t offset, uint32_t length)
{
    const uint32_t page = offset >> PAGE_SHIFT;
    // Offsets past the configured RAM size have no page to update.
    if (page >= (g_psx_ram_size >> PAGE_SHIFT)) return;
    if (test_bit(g_dirty_ram_exec_page_bitmap, page)) forget_page_execution(page);
    if (test_bit(overlay_watch_bitmap, page)) {
        // The generation rises before the loader is called, so a sum taken during those calls
        // already includes this write.
        ++overlay_page_gen[page];
        g_setup_services.overlay_loader_note_code_write();
        g_setup_services.overlay_loader_active_write_check(offset, length);
    }
}

void overlay_watch_set_range(uint32_t offset, uint32_t length)
{
    // The bitmap and the bus watch marks describe the same range and must change together, here
    // and when clearing.
    for_ram_pages(offset, length, [](uint32_t page) { set_bit(overlay_watch_bitmap, page); });
    ram_watch_mark(ram_watch::OVERLAY, offset, length);
}

void overlay_watch_clear_range(uint32_t offset, uint32_t length)
{
    for_ram_pages(offset, length, [](uint32_t page) { clear_bit(overlay_watch_bitmap, page); });
    ram_watch_unmark(ram_watch::OVERLAY, offset, length);
}

// Meant for comparing two sums of the same range: generations 2 and 5 give 7, and one write to the
// first page makes it 8.
uint32_t overlay_watch_pagegen_sum(uint32_t offset, uint32_t length)
{
    uint32_t sum = 0;
    for_ram_pages(offset, length, [&](uint32_t page) { sum += overlay_page_gen[page]; });
    return sum;
}

void overlay_watch_invalidate_after_ram_restore(void)
{
    // A restore may change any page, so every generation rises, watched or not, and sums taken
    // earlier for a range no longer match.
    for (uint32_t& gen : overlay_page_gen) ++gen;
    g_setup_services.overlay_loader_note_code_write();
    dirty_ram_text_guard_resync_after_restore();
    psx_kernel_bless_resync_after_restore();
    g_setup_services.overlay_loader_resync_validation_after_restore();
}

void overlay_watch_reset(void)
{
    std::memset(overlay_watch_bitmap, 0, sizeof(overlay_watch_bitmap));
    std::memset(overlay_page_gen, 0, sizeof(overlay_page_gen));
    ram_watch_unmark_all(ram_watch::OVERLAY);
    ram_watch_install(ram_watch::EXEC | ram_watch::OVERLAY, code_store_watch);
}

}  // extern "C"
