/*
 * Records details of watched guest RAM stores for debugging. Installing it registers store_watch
 * and marks one word; the callback logs full-word stores there in a ring and passes each store it
 * sees to whichever diagnostic hooks are present.
 */
#include "runtime/hw/store_diagnostics.h"

#include <cstring>

#include "runtime/bus/diag_services.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/ram_watch.h"
#include "runtime/hw/dma.h"

using namespace store_diag;

namespace {

uint32_t ram_word(uint32_t offset)
{
    uint32_t v;
    std::memcpy(&v, memory_get_ram_ptr() + (offset & (psxmem::RAM_WINDOW - 4)), 4);
    return v;
}

void d44_note(uint32_t value)
{
    // The sequence number keeps growing and its remainder picks the slot, so entry 32 overwrites
    // entry 0.
    PsxD44Entry& e = g_d44_ring[g_d44_seq % D44_RING];
    e.seq = g_d44_seq++;
    e.new_value = value;
    // Read from RAM during the callback, so it is the old value only while the watch runs ahead of
    // the store.
    e.old_value = ram_word(D44_OFFSET);
    e.store_pc = g_debug_last_store_pc;
    e.dma_depth = uint32_t(g_dma_exec_depth);
    e.dma_channel = uint32_t(g_dma_cur_ch);
    e.dma_madr = g_dma_cur_madr;
    e.dma_bcr = g_dma_cur_bcr;
    e.frame = uint32_t(s_frame_count);
}

int store_watch(uint32_t, uint32_t offset, uint32_t value, uint32_t width)
{
    // Byte and halfword stores into the word are not logged in the ring.
    if (width == 4 && offset == D44_OFFSET) d44_note(value);
    const PsxDiagServices& diag = g_diag_services;
    if (diag.parity_trace_note_write) {
        // A DMA store is charged to the store that started the transfer.
        const bool dma = g_dma_exec_depth > 0 && g_dma_initiator_pc;
        diag.parity_trace_note_write(offset, width, dma ? g_dma_initiator_pc : g_debug_last_store_pc);
    }
    if (diag.card_data_writes_check) diag.card_data_writes_check(offset, value, int(width));
    return 1;
}

}  // namespace

extern "C" {

PsxD44Entry g_d44_ring[D44_RING];
uint64_t g_d44_seq;

void store_diagnostics_install(void)
{
    ram_watch_install(ram_watch::DIAG, store_watch);
    ram_watch_mark(ram_watch::DIAG, D44_OFFSET, 4);
}

}  // extern "C"
