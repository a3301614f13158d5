#pragma once
// The DMA controller's diagnostic view: channel registers and transfer
// progress, the GPU linked-list walk counters, a ring of register writes,
// starts and completions, and a ring of CD-ROM sector transfers. Recording
// costs no guest time and never changes a transfer.
#include <cstdint>

extern "C" {

struct DmaDebugChannel {
    uint32_t madr, bcr, chcr;
    uint32_t active;           // a transfer, list walk or delayed completion is pending
    uint32_t remaining_words;  // words left; node words left for a walk; the delayed completion's words
    uint32_t cycles_accum;     // credit; the walk's step distance; the delayed completion's cycles left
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

enum : uint32_t { DMA_TRACE_START = 0x53, DMA_TRACE_COMPLETE = 0x43, DMA_TRACE_WRITE = 0x57 };
constexpr uint32_t DMA_TRACE_DICR = 0xFFFFFFFFu;  // the channel of a DICR write

struct DmaTraceRecord {
    uint64_t seq;
    uint64_t cycle;
    uint32_t frame;
    uint32_t kind;  // DMA_TRACE_*
    uint32_t ch;
    uint32_t words;
    uint32_t addr, val, mask;  // the register write
    uint32_t madr, bcr, chcr, dpcr;
    uint32_t dicr_before, dicr_after;
    uint32_t i_stat_before, i_stat_after;
    uint32_t func, pc;
};
static_assert(sizeof(DmaTraceRecord) == 88);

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
    int32_t sector_size, sector_read_pos_start, sector_read_pos_end;
    uint32_t mode;
    int32_t sector_available_start, sector_available_end;
    uint32_t completed;
    uint32_t first_count, last_count;
    uint32_t first_words[16];
    uint32_t last_words[16];
};

// One CPU hold while a GPU linked list runs.
struct DmaGpuHoldRecord {
    uint64_t seq;
    uint64_t start_cycle;
    uint64_t held_cycles;
    uint32_t words;  // list words progressed during the hold
    uint32_t loops;
    uint32_t wall_us;  // capped at 0xFFFFFFFF
    uint32_t frame;
    uint32_t store_pc;
    uint32_t madr;
    uint8_t in_exception;
    uint8_t still_active;  // the walk still ran when the hold ended
};
// Holds and held cycles; words and wall microseconds; loops and the cycles
// held inside exception handlers; holds and wall microseconds inside them.
struct DmaGpuHoldTotals {
    uint64_t holds, held_cycles;
    uint64_t words, wall_us;
    uint64_t loops, exc_held_cycles;
    uint64_t exc_holds, exc_wall_us;
};

enum { DMA_TRACE_ENTRIES = 16384, DMA_CDROM_ENTRIES = 8192, DMA_GPU_HOLD_ENTRIES = 4096, CD_DMA_LOG_ENTRIES = 65536 };

void dma_debug_get_state(DmaDebugState* out);
void dma_debug_get_gpu_ot_stats(DmaGpuOtStats* out);
// Each stores the ring's base and returns the records written so far; the
// record of sequence n sits at n modulo the ring size.
uint64_t dma_debug_get_trace(const DmaTraceRecord** out);
void dma_debug_clear_trace(void);
uint64_t dma_debug_get_cdrom_history(const DmaCdromRecord** out);
// Empties the history and closes any open record.
void dma_debug_clear_cdrom_history(void);
// Copies the totals and gives the hold ring (record n at n modulo its size);
// returns the holds recorded.
uint64_t dma_debug_get_gpu_hold(DmaGpuHoldTotals* totals, const DmaGpuHoldRecord** ring);

// CD-ROM sectors that reached RAM: each finished transfer from a known drive
// position and each host delivery with a sector number.
uint64_t cd_dma_log_get_total(void);
// The entry's bytes when index is among the last 65536 logged; otherwise
// *lba = 0xFFFFFFFF and the answer is the oldest index still held.
uint32_t cd_dma_log_get_entry(uint64_t index, uint32_t* lba, uint32_t* address, uint32_t* bytes);

}  // extern "C"

namespace dma {
// Called by the controller (emulation thread).
void debug_note(uint32_t kind, int ch, uint32_t words, uint32_t dicr_before, uint32_t i_stat_before);
void debug_note_dicr_write(uint32_t address, uint32_t value, uint32_t mask, uint32_t dicr_before,
                           uint32_t i_stat_before);
void debug_cdrom_begin(uint32_t words);
void debug_cdrom_end(bool completed);
void debug_cd_log(int32_t lba, uint32_t address, uint32_t bytes);
// A linked-list walk ended; the cancel ring keeps the last eight cancels.
void debug_note_walk_end(bool completed);
void debug_note_hold(uint64_t start_cycle, uint32_t words, uint32_t loops, uint64_t wall_us);
}  // namespace dma
