#pragma once
// Watched RAM pages. Components that must see guest stores into some pages of
// RAM (code tracking, the kernel area, diagnostics, store filters) mark those
// pages, so the store path tests one byte per store and calls the watchers
// only for marked pages. The bus knows the kinds of watchers, not who they are.
//
// Also here: the interpreter's executed-address bitmaps, since a store into a
// page holding interpreted code is what the code watcher exists for.
#include <cstdint>

#include "runtime/bus/memory.h"

namespace ram_watch {
constexpr uint32_t PAGE_SHIFT = 12;
constexpr uint32_t PAGES = 2048;  // 4 KiB pages of the 8 MiB window
constexpr uint32_t BITMAP_WORDS = PAGES / 32;
constexpr uint32_t PC_BITMAP_BYTES = 256 * 1024;  // one bit per RAM word

// Why a page is watched; a watcher is installed for a set of these bits.
constexpr uint8_t FILTER = 1u << 0;   // may drop the store
constexpr uint8_t DIAG = 1u << 1;     // diagnostic notes
constexpr uint8_t KERNEL = 1u << 2;   // the kernel area below 64 KiB
constexpr uint8_t TEXT = 1u << 3;     // the reference text image
constexpr uint8_t EXEC = 1u << 4;     // interpreted code ran here
constexpr uint8_t OVERLAY = 1u << 5;  // an overlay window
constexpr uint8_t LOW = 1u << 6;      // the bus's own low-RAM shadow (page 0)

// Reasons for sending every store through the watchers.
constexpr uint32_t ALL_DEVICE = 1u << 0;  // DMA or a host store is writing
constexpr uint32_t ALL_DIAG = 1u << 1;    // a diagnostic watches every store
constexpr uint32_t ALL_FILTER = 1u << 2;  // a filter tests every store's value
}  // namespace ram_watch

extern "C" {

// Called before the store lands, in install order; returns 0 to drop it.
typedef int (*PsxRamStoreWatcher)(uint32_t address, uint32_t offset, uint32_t value, uint32_t width);
// Called for every RAM or scratchpad store made by DMA or the host (not the CPU).
typedef void (*PsxDeviceStoreHook)(uint32_t address);

extern uint8_t g_ram_watch_pages[ram_watch::PAGES];
extern uint32_t g_ram_watch_all;
extern PsxDeviceStoreHook g_ram_device_store_hook;

// The interpreter marks each RAM word it runs, and the page holding it.
extern uint8_t g_dirty_ram_exec_pc_bitmap[ram_watch::PC_BITMAP_BYTES];
extern uint32_t g_dirty_ram_exec_page_bitmap[ram_watch::BITMAP_WORDS];

// Installs fn for stores into pages marked with any of bits (or every store
// while a reason of g_ram_watch_all holds); installing fn again changes its bits.
void ram_watch_install(uint8_t bits, PsxRamStoreWatcher fn);
void ram_watch_set_device_store_hook(PsxDeviceStoreHook fn);
void ram_watch_mark(uint8_t bits, uint32_t offset, uint32_t length);
void ram_watch_unmark(uint8_t bits, uint32_t offset, uint32_t length);
void ram_watch_unmark_all(uint8_t bits);
inline void ram_watch_all_set(uint32_t reason, int on)
{
    g_ram_watch_all = on ? (g_ram_watch_all | reason) : (g_ram_watch_all & ~reason);
}

// Runs the watchers for a store; 0 means a filter dropped it.
int ram_watch_before_store(uint32_t address, uint32_t offset, uint32_t value, uint32_t width);

}  // extern "C"

// DMA transfers bracket their RAM stores with these (they nest): while one
// runs, every store goes through the watchers.
inline void psx_bus_device_store_begin(void)
{
    if (g_dma_exec_depth++ == 0) ram_watch_all_set(ram_watch::ALL_DEVICE, 1);
}

inline void psx_bus_device_store_end(void)
{
    if (--g_dma_exec_depth <= 0 && g_host_store_depth <= 0) ram_watch_all_set(ram_watch::ALL_DEVICE, 0);
}

extern "C" {

void ram_exec_bitmaps_clear(void);
// Forgets that interpreted code ran on a page.
void ram_exec_page_forget(uint32_t page);

}  // extern "C"

// Marks a word-aligned RAM address as interpreted (hot path of the interpreter).
inline void ram_note_exec_pc(uint32_t phys)
{
    const uint32_t offset = phys & (ram_watch::PAGES * (1u << ram_watch::PAGE_SHIFT) - 1);
    const uint32_t idx = offset >> 2;
    uint8_t& byte = g_dirty_ram_exec_pc_bitmap[idx >> 3];
    const uint8_t bit = uint8_t(1u << (idx & 7));
    if (byte & bit) return;
    byte |= bit;
    const uint32_t page = offset >> ram_watch::PAGE_SHIFT;
    g_dirty_ram_exec_page_bitmap[page >> 5] |= 1u << (page & 31);
    g_ram_watch_pages[page] |= ram_watch::EXEC;
}
