/*
 * Records what the controller does in fixed-size rings and running totals, and hands them to
 * outside readers. A running count modulo the ring size picks the slot, so new records overwrite
 * the oldest and the count also serves as the sequence number. Most records are written in one
 * call, but a CD-ROM record is opened by debug_cdrom_begin and finished by debug_cdrom_end, with
 * s_cdrom_open linking the two. The getters combine these statics with the live controller state;
 * the ring pointers they give out refer to the storage itself, so later events change what a
 * reader sees.
 */
#include "runtime/hw/dma_debug.h"

#include <algorithm>
#include <cstring>

#include "runtime/bus/diag_services.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/memory.h"
#include "runtime/hw/cdrom_services.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/dma.h"
#include "runtime/hw/dma_regs.h"
#include "runtime/hw/interrupts.h"

namespace dma {

namespace {

DmaTraceRecord s_trace[DMA_TRACE_ENTRIES];
uint64_t s_trace_total = 0;
DmaCdromRecord s_cdrom[DMA_CDROM_ENTRIES];
uint64_t s_cdrom_total = 0;
bool s_cdrom_open = false;

struct CdLogEntry {
    uint32_t lba, address, bytes;
};
CdLogEntry s_cd_log[CD_DMA_LOG_ENTRIES];
uint64_t s_cd_log_total = 0;

DmaGpuHoldRecord s_holds[DMA_GPU_HOLD_ENTRIES];
DmaGpuHoldTotals s_hold_totals{};

// Per-walk figures the statistics keep beside the controller's list counters.
struct WalkStats {
    uint64_t completes;
    uint32_t nodes_last, nodes_max, words_last, words_max;
    uint64_t cycles_last, cycles_max;
    // Covers walks that have ended; dma_debug_get_gpu_ot_stats adds the polls of a walk still
    // running.
    uint64_t chcr_polls_total;
    uint32_t cancel_count;
    DmaGpuOtStats::Cancel cancels[8];
};
WalkStats s_walks{};

CdromDebugRecord drive_position()
{
    CdromDebugRecord d{};
    g_cdrom_services.cdrom_debug_snapshot(&d);
    return d;
}

// Claims and clears the next slot, then fills in the common fields. The "after" values are read
// here, so a caller must make its change first and pass in the values it saved beforehand.
DmaTraceRecord& next_trace(uint32_t kind, uint32_t ch, uint32_t dicr_before, uint32_t i_stat_before)
{
    DmaTraceRecord& r = s_trace[s_trace_total % DMA_TRACE_ENTRIES];
    r = DmaTraceRecord{};
    r.seq = s_trace_total++;
    r.cycle = psx_get_cycle_count();
    r.frame = uint32_t(s_frame_count);
    r.kind = kind;
    r.ch = ch;
    r.dpcr = s.dpcr;
    r.dicr_before = dicr_before;
    r.dicr_after = dma_get_dicr();
    r.i_stat_before = i_stat_before;
    r.i_stat_after = interrupts_get_stat();
    r.func = g_debug_current_func_addr;
    r.pc = g_debug_last_store_pc;
    return r;
}

// For the GPU this is the block transfer only, since a list walk keeps its progress in s.walk.
// Channels without an asynchronous transfer give null.
const AsyncTransfer* async_of(int ch)
{
    switch (ch) {
        case CH_MDEC_IN: return &s.mdec[0];
        case CH_MDEC_OUT: return &s.mdec[1];
        case CH_CDROM: return &s.cdrom;
        case CH_GPU: return &s.gpu_block;
        default: return nullptr;
    }
}

uint32_t ram_word(uint32_t offset) { return psx_read_word_raw(0x80000000u | (offset & 0x1FFFFC)); }

}  // namespace

void debug_note(uint32_t kind, int ch, uint32_t words, uint32_t dicr_before, uint32_t i_stat_before)
{
    DmaTraceRecord& r = next_trace(kind, uint32_t(ch), dicr_before, i_stat_before);
    r.words = words;
    if (ch >= 0 && ch < CHANNELS) {
        r.madr = s.ch[ch].madr;
        r.bcr = s.ch[ch].bcr;
        r.chcr = s.ch[ch].chcr;
    }
}

void debug_note_dicr_write(uint32_t address, uint32_t value, uint32_t mask, uint32_t dicr_before,
                           uint32_t i_stat_before)
{
    DmaTraceRecord& r = next_trace(DMA_TRACE_WRITE, DMA_TRACE_DICR, dicr_before, i_stat_before);
    r.addr = address;
    r.val = value;
    r.mask = mask;
}

void debug_cdrom_begin(uint32_t words)
{
    DmaCdromRecord& r = s_cdrom[s_cdrom_total % DMA_CDROM_ENTRIES];
    r = DmaCdromRecord{};
    r.seq = s_cdrom_total++;
    r.frame_start = r.frame_end = uint32_t(s_frame_count);
    // End fields start out equal to the start fields, so a record that is never closed still holds
    // sensible values, with completed left at 0.
    r.start_addr = r.final_addr = s.ch[CH_CDROM].madr;
    r.requested_words = words;
    r.bcr = s.ch[CH_CDROM].bcr;
    r.chcr = s.ch[CH_CDROM].chcr;
    r.dpcr = s.dpcr;
    r.dicr_start = r.dicr_end = dma_get_dicr();
    r.i_stat_start = r.i_stat_end = interrupts_get_stat();
    r.func = g_debug_current_func_addr;
    r.pc = g_debug_last_store_pc;
    r.lba = g_cdrom_services.cdrom_get_delivered_lba();
    const CdromDebugRecord d = drive_position();
    r.sector_size = d.sector_size;
    r.sector_read_pos_start = r.sector_read_pos_end = d.read_pos;
    r.mode = d.mode;
    r.sector_available_start = r.sector_available_end = d.available;
    s_cdrom_open = true;
}

void debug_cdrom_end(bool completed)
{
    // Ignores an end without a matching begin, for example after the history was cleared in
    // mid-transfer, which would otherwise overwrite an older record or index below zero.
    if (!s_cdrom_open || s_cdrom_total == 0) return;
    s_cdrom_open = false;
    DmaCdromRecord& r = s_cdrom[(s_cdrom_total - 1) % DMA_CDROM_ENTRIES];
    const AsyncTransfer& t = s.cdrom;
    r.frame_end = uint32_t(s_frame_count);
    // With a total of 512 and 128 remaining, 384 words have moved. The comparison keeps the
    // subtraction from wrapping, and a completed transfer whose progress reads zero is credited
    // with the requested length on the next line.
    r.moved_words = t.total >= t.remaining ? t.total - t.remaining : 0;
    if (completed && r.moved_words == 0) r.moved_words = r.requested_words;
    r.final_addr = s.ch[CH_CDROM].madr;
    r.dicr_end = dma_get_dicr();
    r.i_stat_end = interrupts_get_stat();
    r.completed = completed;
    const CdromDebugRecord d = drive_position();
    r.sector_read_pos_end = d.read_pos;
    r.sector_available_end = d.available;
    // The sector the drive delivered, once the guest has placed the head.
    if (completed && g_cdrom_services.cdrom_get_setloc_lba() >= 0)
        debug_cd_log(r.lba, 0x80000000u | r.start_addr, r.moved_words * 4);
    // The words as they landed in RAM, read back from the first and last addresses moved.
    const uint32_t start = r.start_addr & 0x1FFFFC;
    const uint32_t n = std::min<uint32_t>(r.moved_words, 16);
    r.first_count = r.last_count = n;
    for (uint32_t i = 0; i < n; ++i) {
        r.first_words[i] = ram_word(start + 4 * i);
        // After 512 moved words n is 16 and this reads words 496 to 511. Below 32 words the two
        // samples overlap, and up to 16 they are identical.
        r.last_words[i] = ram_word(start + 4 * (r.moved_words - n + i));
    }
}

void debug_cd_log(int32_t lba, uint32_t address, uint32_t bytes)
{
    // A negative sector number means the position is unknown, so no entry is made.
    if (lba < 0) return;
    s_cd_log[s_cd_log_total++ % CD_DMA_LOG_ENTRIES] = CdLogEntry{uint32_t(lba), address, bytes};
}

// Must run while s.walk still holds its counts, because dma_gpu_ll_cancel zeroes them, and once
// per walk, or its polls are added twice.
void debug_note_walk_end(bool completed)
{
    const uint32_t nodes = s.walk.nodes, words = s.walk.words;
    const uint64_t cycles = psx_get_cycle_count() - list_stats.walk_start_cycle;
    s_walks.chcr_polls_total += list_stats.chcr_polls;
    if (completed) {
        ++s_walks.completes;
        s_walks.nodes_last = nodes, s_walks.words_last = words, s_walks.cycles_last = cycles;
        s_walks.nodes_max = std::max(s_walks.nodes_max, nodes);
        s_walks.words_max = std::max(s_walks.words_max, words);
        s_walks.cycles_max = std::max(s_walks.cycles_max, cycles);
        return;
    }
    // Cancelled walks go only into this ring and leave the last and maximum figures to completed
    // ones.
    DmaGpuOtStats::Cancel& c = s_walks.cancels[s_walks.cancel_count++ % 8];
    c = DmaGpuOtStats::Cancel{g_debug_last_store_pc, s.ch[CH_GPU].chcr, nodes, words,
                              uint32_t(std::min<uint64_t>(cycles, 0xFFFFFFFFu)), uint32_t(list_stats.chcr_polls)};
}

// Call this as the hold ends, since the held cycles are measured up to now. The record caps wall
// time at 32 bits, but the totals add the full value; the exception totals are a subset of the
// overall ones.
void debug_note_hold(uint64_t start_cycle, uint32_t words, uint32_t loops, uint64_t wall_us)
{
    const bool in_exception = interrupts_cpu_in_exception() != 0;
    DmaGpuHoldRecord& r = s_holds[s_hold_totals.holds % DMA_GPU_HOLD_ENTRIES];
    r = DmaGpuHoldRecord{};
    r.seq = s_hold_totals.holds;
    r.start_cycle = start_cycle;
    r.held_cycles = psx_get_cycle_count() - start_cycle;
    r.words = words;
    r.loops = loops;
    r.wall_us = uint32_t(std::min<uint64_t>(wall_us, 0xFFFFFFFFu));
    r.frame = uint32_t(s_frame_count);
    r.store_pc = g_debug_last_store_pc;
    r.madr = s.ch[CH_GPU].madr;
    r.in_exception = in_exception;
    r.still_active = s.walk.active;
    ++s_hold_totals.holds;
    s_hold_totals.held_cycles += r.held_cycles;
    s_hold_totals.words += words;
    s_hold_totals.wall_us += wall_us;
    s_hold_totals.loops += loops;
    if (in_exception) {
        ++s_hold_totals.exc_holds;
        s_hold_totals.exc_held_cycles += r.held_cycles;
        s_hold_totals.exc_wall_us += wall_us;
    }
}

}  // namespace dma

extern "C" {

using namespace dma;

void dma_debug_get_state(DmaDebugState* out)
{
    if (!out) return;
    *out = DmaDebugState{};
    out->dpcr = s.dpcr;
    out->dicr = dma_get_dicr();
    for (int ch = 0; ch < CHANNELS; ++ch) {
        DmaDebugChannel& c = out->ch[ch];
        c.madr = s.ch[ch].madr;
        c.bcr = s.ch[ch].bcr;
        c.chcr = s.ch[ch].chcr;
        // The first source of progress found wins: asynchronous transfer, then list walk, then
        // delayed completion. A channel with none of them keeps the zeros set above.
        if (const AsyncTransfer* t = async_of(ch); t && t->active) {
            c.active = 1;
            c.remaining_words = t->remaining;
            c.cycles_accum = t->credit;
        } else if (ch == CH_GPU && s.walk.active) {
            c.active = 1;
            c.remaining_words = s.walk.count > s.walk.index ? s.walk.count - s.walk.index : 0;
            c.cycles_accum = dma_gpu_ll_cycles_to_event(&s.walk);
        } else if (s.delayed[ch].pending) {
            c.active = 1;
            c.remaining_words = s.delayed[ch].words;
            c.cycles_accum = s.delayed[ch].cycles_left;
        }
    }
}

void dma_debug_get_gpu_ot_stats(DmaGpuOtStats* out)
{
    if (!out) return;
    *out = DmaGpuOtStats{};
    out->starts = list_stats.walks_started;
    out->starts_dropped = list_stats.rekicks;
    out->cancels = list_stats.cancels;
    out->completes = s_walks.completes;
    out->active = s.walk.active;
    out->nodes_last = s_walks.nodes_last, out->nodes_max = s_walks.nodes_max;
    out->words_last = s_walks.words_last, out->words_max = s_walks.words_max;
    out->cycles_last = s_walks.cycles_last, out->cycles_max = s_walks.cycles_max;
    // The current polls are added only while the walk is active; once it ends, debug_note_walk_end
    // has already put them in the total.
    out->chcr_reads_total = s_walks.chcr_polls_total + (s.walk.active ? list_stats.chcr_polls : 0);
    out->chcr_reads_in_walk = list_stats.chcr_polls;
    out->initiator_pc = g_dma_initiator_pc;
    out->cancel_count = s_walks.cancel_count;
    std::memcpy(out->cancels_ring, s_walks.cancels, sizeof s_walks.cancels);
}

uint64_t dma_debug_get_trace(const DmaTraceRecord** out)
{
    if (out) *out = s_trace;
    return s_trace_total;
}

void dma_debug_clear_trace(void)
{
    std::memset(s_trace, 0, sizeof s_trace);
    s_trace_total = 0;
}

uint64_t dma_debug_get_cdrom_history(const DmaCdromRecord** out)
{
    if (out) *out = s_cdrom;
    return s_cdrom_total;
}

void dma_debug_clear_cdrom_history(void)
{
    std::memset(s_cdrom, 0, sizeof s_cdrom);
    s_cdrom_total = 0;
    s_cdrom_open = false;
}

uint64_t dma_debug_get_gpu_hold(DmaGpuHoldTotals* totals, const DmaGpuHoldRecord** ring)
{
    if (totals) *totals = s_hold_totals;
    if (ring) *ring = s_holds;
    return s_hold_totals.holds;
}

uint64_t cd_dma_log_get_total(void) { return s_cd_log_total; }

uint32_t cd_dma_log_get_entry(uint64_t index, uint32_t* lba, uint32_t* address, uint32_t* bytes)
{
    // After 70000 entries the oldest one held is 70000 - 65536 = 4464, so index 4463 is refused
    // and 4464 is returned.
    const uint64_t oldest = s_cd_log_total > CD_DMA_LOG_ENTRIES ? s_cd_log_total - CD_DMA_LOG_ENTRIES : 0;
    if (index >= s_cd_log_total || index < oldest) {
        // Distinguishes a refusal from a byte count, as both come back through the return value.
        // No logged sector can equal it, because debug_cd_log drops negative numbers.
        if (lba) *lba = 0xFFFFFFFFu;
        return uint32_t(oldest);
    }
    const CdLogEntry& e = s_cd_log[index % CD_DMA_LOG_ENTRIES];
    if (lba) *lba = e.lba;
    if (address) *address = e.address;
    if (bytes) *bytes = e.bytes;
    return e.bytes;
}

}  // extern "C"
