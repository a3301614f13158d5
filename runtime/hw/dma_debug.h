#pragma once
// The DMA controller's diagnostic view: channel registers and transfer
// progress, the GPU linked-list walk counters, a ring of register writes,
// starts and completions, and a ring of CD-ROM sector transfers. Recording
// costs no guest time and never changes a transfer.
#include <cstdint>

extern "C" {

struct DmaDebugChannel {
    uint32_t madr, bcr, chcr;
    uint32_t active;
    uint32_t remaining_words;
    uint32_t cycles_accum;
};

struct DmaDebugState {
    uint32_t dpcr, dicr;  // DICR with bit 31 computed
    DmaDebugChannel ch[7];
};

struct DmaGpuOtStats {
    uint64_t starts, starts_dropped, completes, cancels;
    uint32_t nodes_last, nodes_max, words_last, words_max;
    uint64_t cycles_last, cycles_max;
    uint32_t active;
    uint64_t chcr_reads_total, chcr_reads_in_walk;
    uint32_t initiator_pc;
    uint32_t cancel_count;
    struct Cancel {
        uint32_t pc, chcr, nodes, words, cycles, polls;
    } cancels_ring[8];
};

struct DmaTraceRecord {
    uint64_t seq;
    uint32_t frame;
    uint8_t kind;  // 'W' register write, 'S' start, 'C' completion
    uint8_t ch;
    uint32_t words;
    uint32_t madr, bcr, chcr, dpcr;
    uint32_t dicr_before, dicr_after;
    uint32_t i_stat_before, i_stat_after;
    uint32_t func, pc;
};

struct DmaCdromRecord {
    uint64_t seq;
    uint32_t frame_start, frame_end;
    uint32_t start_addr, final_addr;
    uint32_t requested_words, moved_words;
    uint32_t bcr, chcr, dpcr;
    uint32_t dicr_start, dicr_end;
    uint32_t i_stat_start, i_stat_end;
    uint32_t func, pc;
    int32_t lba;
    uint32_t completed;
    uint32_t first_count, last_count;
    uint32_t first_words[16];
    uint32_t last_words[16];
};

enum { DMA_TRACE_ENTRIES = 16384, DMA_CDROM_ENTRIES = 8192 };

void dma_debug_get_state(DmaDebugState* out);
void dma_debug_get_gpu_ot_stats(DmaGpuOtStats* out);
// Each stores the ring's base and returns the records written so far; the
// record of sequence n sits at n modulo the ring size.
uint64_t dma_debug_get_trace(const DmaTraceRecord** out);
void dma_debug_clear_trace(void);
uint64_t dma_debug_get_cdrom_history(const DmaCdromRecord** out);

}  // extern "C"

namespace dma {
// Called by the controller (emulation thread).
void debug_note(uint8_t kind, int ch, uint32_t words, uint32_t dicr_before, uint32_t i_stat_before);
void debug_cdrom_begin(uint32_t words);
void debug_cdrom_end(bool completed);
void debug_note_walk_end(bool completed);
}  // namespace dma
