/*
 * Keeps one byte of watch bits per RAM page and a sorted list of watchers, and decides from them
 * who sees a store before it lands. Components mark pages with their bits; ram_watch_before_store
 * then calls each watcher whose bits meet the marks of the page, or all of them while
 * g_ram_watch_all is nonzero, until one refuses. The executed-code bitmaps live here too, because
 * their page records and the EXEC marks have to be cleared together.
 */
#include "runtime/bus/ram_watch.h"

#include <algorithm>
#include <cstring>

#include "runtime/bus/memory.h"

using namespace ram_watch;

namespace {

constexpr int MAX_WATCHERS = 8;

struct Watcher {
    uint8_t bits;
    PsxRamStoreWatcher fn;
};

Watcher s_watchers[MAX_WATCHERS];
int s_watcher_count;

template <typename Fn>
void for_pages(uint32_t offset, uint32_t length, Fn fn)
{
    if (length == 0 || offset >= psxmem::RAM_WINDOW) return;
    // The sum is 64-bit so that a large length cannot wrap. Offset 0x1FFE with length 4 ends at
    // 0x2002, so fn runs for pages 1 and 2.
    const uint64_t end = std::min<uint64_t>(uint64_t(offset) + length, psxmem::RAM_WINDOW);
    for (uint32_t page = offset >> PAGE_SHIFT; page <= uint32_t((end - 1) >> PAGE_SHIFT); ++page) fn(page);
}

}  // namespace

extern "C" {

uint8_t g_ram_watch_pages[PAGES];
uint32_t g_ram_watch_all;
uint8_t g_dirty_ram_exec_pc_bitmap[PC_BITMAP_BYTES];
uint32_t g_dirty_ram_exec_page_bitmap[BITMAP_WORDS];

void ram_watch_install(uint8_t bits, PsxRamStoreWatcher fn)
{
    if (!fn) return;
    for (int i = 0; i < s_watcher_count; ++i) {
        if (s_watchers[i].fn == fn) {
            s_watchers[i].bits = bits;
            return;
        }
    }
    // Watchers run in the order of their lowest bit: filters first, code tracking last.
    if (s_watcher_count == MAX_WATCHERS) return;
    int at = s_watcher_count;
    // x & -x isolates the lowest set bit: KERNEL | EXEC is 0x14 and gives 4, which sorts after
    // FILTER (1) and before TEXT (8). Equal keys stay in install order because the comparison is
    // strict.
    while (at > 0 && (s_watchers[at - 1].bits & -s_watchers[at - 1].bits) > (bits & -bits)) {
        s_watchers[at] = s_watchers[at - 1];
        --at;
    }
    s_watchers[at] = {bits, fn};
    ++s_watcher_count;
}

PsxDeviceStoreHook g_ram_device_store_hook;

void ram_watch_set_device_store_hook(PsxDeviceStoreHook fn) { g_ram_device_store_hook = fn; }

void ram_watch_mark(uint8_t bits, uint32_t offset, uint32_t length)
{
    for_pages(offset, length, [bits](uint32_t page) { g_ram_watch_pages[page] |= bits; });
}

void ram_watch_unmark(uint8_t bits, uint32_t offset, uint32_t length)
{
    for_pages(offset, length, [bits](uint32_t page) { g_ram_watch_pages[page] &= uint8_t(~bits); });
}

void ram_watch_unmark_all(uint8_t bits)
{
    for (uint8_t& page : g_ram_watch_pages) page &= uint8_t(~bits);
}

int ram_watch_before_store(uint32_t address, uint32_t offset, uint32_t value, uint32_t width)
{
    const uint8_t marks = g_ram_watch_pages[(offset >> PAGE_SHIFT) & (PAGES - 1)];
    const bool every = g_ram_watch_all != 0;
    for (int i = 0; i < s_watcher_count; ++i) {
        const Watcher& w = s_watchers[i];
        // The first watcher to return 0 drops the store, so later watchers and the device hook do
        // not hear of it.
        if ((every || (marks & w.bits)) && !w.fn(address, offset, value, width)) return 0;
    }
    if (g_dma_exec_depth > 0 || g_host_store_depth > 0) {
        if (g_ram_device_store_hook) g_ram_device_store_hook(address);
    }
    return 1;
}

void ram_exec_bitmaps_clear(void)
{
    // The word bits must go along with the page marks: ram_note_exec_pc returns early on a set
    // word bit and would not mark the page again.
    std::memset(g_dirty_ram_exec_pc_bitmap, 0, sizeof(g_dirty_ram_exec_pc_bitmap));
    std::memset(g_dirty_ram_exec_page_bitmap, 0, sizeof(g_dirty_ram_exec_page_bitmap));
    ram_watch_unmark_all(EXEC);
}

void ram_exec_page_forget(uint32_t page)
{
    page &= PAGES - 1;
    g_dirty_ram_exec_page_bitmap[page >> 5] &= ~(1u << (page & 31));
    g_ram_watch_pages[page] &= uint8_t(~EXEC);
}

}  // extern "C"
