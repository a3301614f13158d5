#include "runtime/hw/dma_debug.h"

#include <algorithm>

#include "runtime/bus/diag_services.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/memory.h"
#include "runtime/hw/cdrom_services.h"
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

void debug_note(uint8_t kind, int ch, uint32_t words, uint32_t dicr_before, uint32_t i_stat_before)
{
    DmaTraceRecord& r = s_trace[s_trace_total % DMA_TRACE_ENTRIES];
    r = DmaTraceRecord{};
    r.seq = s_trace_total++;
    r.frame = uint32_t(s_frame_count);
    r.kind = kind;
    r.ch = uint8_t(ch);
    r.words = words;
    if (ch >= 0 && ch < CHANNELS) {
        r.madr = s.ch[ch].madr;
        r.bcr = s.ch[ch].bcr;
        r.chcr = s.ch[ch].chcr;
    }
    r.dpcr = s.dpcr;
    r.dicr_before = dicr_before;
    r.dicr_after = dma_get_dicr();
    r.i_stat_before = i_stat_before;
    r.i_stat_after = interrupts_get_stat();
    r.func = g_debug_current_func_addr;
    r.pc = g_debug_last_store_pc;
}

void debug_cdrom_begin(uint32_t words)
{
    DmaCdromRecord& r = s_cdrom[s_cdrom_total % DMA_CDROM_ENTRIES];
    r = DmaCdromRecord{};
    r.seq = s_cdrom_total++;
    r.frame_start = r.frame_end = uint32_t(s_frame_count);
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
    s_cdrom_open = true;
}

void debug_cdrom_end(bool completed)
{
    if (!s_cdrom_open || s_cdrom_total == 0) return;
    s_cdrom_open = false;
    DmaCdromRecord& r = s_cdrom[(s_cdrom_total - 1) % DMA_CDROM_ENTRIES];
    const AsyncTransfer& t = s.cdrom;
    r.frame_end = uint32_t(s_frame_count);
    r.moved_words = t.total >= t.remaining ? t.total - t.remaining : 0;
    if (completed && r.moved_words == 0) r.moved_words = r.requested_words;
    r.final_addr = s.ch[CH_CDROM].madr;
    r.dicr_end = dma_get_dicr();
    r.i_stat_end = interrupts_get_stat();
    r.completed = completed;
    // The words as they landed in RAM, read back from the first and last addresses moved.
    const uint32_t start = r.start_addr & 0x1FFFFC;
    const uint32_t n = std::min<uint32_t>(r.moved_words, 16);
    r.first_count = r.last_count = n;
    for (uint32_t i = 0; i < n; ++i) {
        r.first_words[i] = ram_word(start + 4 * i);
        r.last_words[i] = ram_word(start + 4 * (r.moved_words - n + i));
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
        if (const AsyncTransfer* t = async_of(ch)) {
            c.active = t->active;
            c.remaining_words = t->remaining;
            c.cycles_accum = t->credit;
        }
        if (ch == CH_GPU && s.walk.active) c.active = 1;
    }
}

void dma_debug_get_gpu_ot_stats(DmaGpuOtStats* out)
{
    if (!out) return;
    *out = DmaGpuOtStats{};
    out->starts = list_stats.walks_started;
    out->starts_dropped = list_stats.rekicks;
    out->cancels = list_stats.cancels;
    out->active = s.walk.active;
    // Every walk begun has completed, been cancelled or is still running.
    const uint64_t ended = list_stats.cancels + out->active;
    out->completes = list_stats.walks_started > ended ? list_stats.walks_started - ended : 0;
    out->nodes_last = s.walk.nodes;
    out->words_last = s.walk.words;
    out->chcr_reads_in_walk = list_stats.chcr_polls;
    out->initiator_pc = g_dma_initiator_pc;
}

uint64_t dma_debug_get_trace(const DmaTraceRecord** out)
{
    if (out) *out = s_trace;
    return s_trace_total;
}

void dma_debug_clear_trace(void) { s_trace_total = 0; }

uint64_t dma_debug_get_cdrom_history(const DmaCdromRecord** out)
{
    if (out) *out = s_cdrom;
    return s_cdrom_total;
}

}  // extern "C"
