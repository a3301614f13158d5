// The reference DMA timing model's configuration and the questions the rest
// of the machine asks of it: which reference machines run, whether one halts
// the CPU, and the wait CPU reads pay. Off in normal play.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/bus/code_pages.h"
#include "runtime/bus/halt.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/ram_watch.h"
#include "runtime/bus/state_services.h"
#include "runtime/hw/cdrom_services.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/dma.h"
#include "runtime/hw/dma_debug.h"
#include "runtime/hw/dma_regs.h"
#include "runtime/hw/gpu_dma_services.h"
#include "runtime/hw/load_timing.h"
#include "runtime/hw/media_services.h"
#include "runtime/state/state_fields.h"

namespace {

using namespace dma;

// One reference machine per (channel, mode), in this row order.
enum Row : int { OTC, UPLOAD, LL, CD, SPU, MDEC_IN, MDEC_OUT, ROWS };
// The row part of the "row.field" names that dma_src_perturb looks up; the order must follow Row.
constexpr const char* kRowNames[ROWS] = {"otc", "upload", "ll", "cd", "spu", "mdec_in", "mdec_out"};
// Block transfers and linked lists both map to channel 2, so a channel number alone does not
// identify a machine; running_row searches for the one that runs.
constexpr int kRowChannel[ROWS] = {CH_OTC, CH_GPU, CH_GPU, CH_CDROM, CH_SPU, CH_MDEC_IN, CH_MDEC_OUT};

// One transfer in progress. Stage is 0 while the machine waits to open a block or node and 1 while
// words of it remain; held marks a stage 0 wait for the device or the trigger. Credit is the
// cycles it may still spend and can go below zero, a debt that later grants pay off first. Time up
// to served_until has already been turned into credit.
struct DsmMachine {
    uint8_t running, halts_cpu, stage, held;
    uint32_t cursor, words_left, blk_words, blk_pos, node_count, link;
    int32_t credit;
    uint64_t served_until;
};
static_assert(sizeof(DsmMachine) == 40);

namespace flag {
// The two low bits hold a number from 0 to 3, not separate flags: 0 is no GPU model, and each
// higher value names one of the accepted GPU choices.
constexpr uint32_t GPU_MASK = 3, CD = 1u << 2, OTC = 1u << 3, SPU = 1u << 4, REFERENCE_GPU = 1u << 5;
}

// wait_live is recomputed whenever the machines change, while CPU reads pay wait_published.
// Keeping both lets a new wait take effect at a chosen boundary.
struct SourceModel {
    DsmMachine dsm[ROWS];
    uint64_t mdec_clock;
    uint32_t wait_live, wait_published;
};
SourceModel src{};
uint32_t s_flags = 0;
bool s_written_since_reset = false;

// Must stay a power of two, because edges are found by masking with GRID - 1.
constexpr uint64_t GRID = 128;
// Bounds a single grant and the resulting sum, so credit fits in 32 signed bits after any gap in
// time.
constexpr int32_t CREDIT_CAP = 0x40000000;
constexpr int32_t START_CREDIT = 64;
// Upper bound on the words a stop may still move, so stopping a burst of up to 65536 words takes
// bounded work.
constexpr uint32_t STOP_BUDGET_WORDS = 2048;
constexpr uint32_t SYNC_BITS = 0x700;  // CHCR bits 8-10: chopping and sync mode
// CHCR bits outside these masks are dropped when the register is written.
constexpr uint32_t CHCR_KEPT = 0x71770703, OTC_CHCR_KEPT = 0x51000000;
// Service order at each grid edge.
constexpr int kServeOrder[] = {MDEC_IN, MDEC_OUT, UPLOAD, LL, CD, SPU, OTC};

// Ends the run with the message; callers rely on it not returning.
[[noreturn]] void refuse(const char* what)
{
    std::fprintf(stderr, "[dma-model] %s\n", what);
    std::fflush(stderr);
    psx_halt_silent(2, what);
}

// An unset or empty variable selects nothing; a value must be one the table
// names and comes with the input route it was recorded against.
bool selected(const char* var, const char* const* accepted, int n, int* which, const char* refusal)
{
    const char* v = std::getenv(var);
    if (!v || !v[0]) return false;
    for (int i = 0; i < n; ++i) {
        if (std::strcmp(v, accepted[i]) != 0) continue;
        const char* route = std::getenv("PSX_INPUT_ROUTE_FILE");
        // A known value without a route leaves the loop and meets the same refusal as an unknown
        // value.
        if (!route || !route[0]) break;
        if (which) *which = i;
        return true;
    }
    refuse(refusal);
}

bool machine_enabled(int row)
{
    // GPU choice 1 enables block transfers alone, choices 2 and 3 enable linked lists as well. The
    // decoder rows follow the media service and not s_flags.
    switch (row) {
    case OTC: return s_flags & flag::OTC;
    case UPLOAD: return (s_flags & flag::GPU_MASK) != 0;
    case LL: return (s_flags & flag::GPU_MASK) >= 2;
    case CD: return s_flags & flag::CD;
    case SPU: return s_flags & flag::SPU;
    case MDEC_IN:
    case MDEC_OUT: return g_media_services.mdec_source_active() != 0;
    default: return false;
    }
}


bool reference_gpu() { return psx_reference_timing_active() != 0; }
bool mdec_model() { return g_media_services.mdec_source_active() != 0; }
ChannelRegs& regs(int row) { return s.ch[kRowChannel[row]]; }
// Clearing the two low bits aligns the address to a word, and the RAM mask folds it into the
// installed memory.
uint32_t word_offset(uint32_t cursor) { return cursor & g_psx_ram_mask & 0x7FFFFC; }

// Derives both effects on the CPU from the machines' state: a full halt, or extra wait per read.
// It has to run after each change to a machine, since the results are stored and not computed on
// demand.
void eval_halt_stall()
{
    bool any_halt = false;
    for (int r = 0; r < ROWS; ++r) {
        DsmMachine& m = src.dsm[r];
        // A burst with neither chopping nor a sync mode keeps the bus until its last word. Linked
        // lists are excluded, and so is a machine still waiting to open its block.
        m.halts_cpu = r != LL && m.running && m.stage && m.words_left && !(regs(r).chcr & SYNC_BITS);
        any_halt |= m.halts_cpu != 0;
    }
    src.wait_live = 0;
    // The wait applies when nothing halts the CPU and a channel 2 block transfer runs whose GPU
    // side is ready. A block size of 16 gives 15 cycles, sizes from 201 up give 200, and a size
    // field of 0 gives no wait.
    const ChannelRegs& gpu = s.ch[CH_GPU];
    if (!any_halt && src.dsm[UPLOAD].running && (gpu.chcr & SYNC_BITS) == chcr::SYNC_BLOCKS &&
        (!(gpu.chcr & chcr::FROM_RAM) || g_gpu_dma_services.gpu_dma_source_ll_ready() > 0)) {
        const uint32_t size = bcr_block_size(gpu.bcr);
        src.wait_live = size ? std::min<uint32_t>(size - 1, 200) : 0;
    }
    // Under the reference GPU timing the new wait is held back until dma_cpu_read_wait_boundary
    // publishes it.
    if (!reference_gpu()) src.wait_published = src.wait_live;
}

// The cursor, block position and served_until survive, so the grid position found by last_served
// does not move back.
void stop(DsmMachine& m)
{
    m.words_left = 0;
    m.credit = 0;
    m.running = m.halts_cpu = m.stage = m.held = 0;
}

// A cursor the controller will not follow ends the transfer with the forced interrupt.
void drop_cdrom_record()
{
    // Ends the record as unfinished, without completing channel 3.
    debug_cdrom_end(false);
    s.cdrom = AsyncTransfer{};
}

void end_invalid(int row)
{
    // The channel goes idle through the forced interrupt instead of complete_transfer, so its
    // normal completion is not signalled. An open CD-ROM record is dropped first, because nothing
    // will finish it.
    if (row == CD) drop_cdrom_record();
    regs(row).chcr &= ~(chcr::BUSY | chcr::TRIGGER);
    force_interrupt();
    stop(src.dsm[row]);
}

// Cycles charged per word. An SPU machine entering an edge with 0 credit gains 128 and goes to 80,
// 32 and -16, so it moves three words and carries a debt of 16 into the next edge.
int32_t word_cost(int row, uint32_t chcr_value)
{
    if (row == SPU) return 48;
    if (row == CD) return (chcr_value & chcr::FROM_RAM) ? 1 : 9;
    return (chcr_value & chcr::CHOP) ? 8 : 1;
}

// Moves one word of a block machine; false when the transfer ended instead.
bool block_word(int row)
{
    DsmMachine& m = src.dsm[row];
    ChannelRegs& c = regs(row);
    const int ch = kRowChannel[row];
    // With chopping in sync mode 0, MADR and BCR are the live position: they are read before each
    // word and written back after it. The other modes work from the machine's own cursor.
    const bool chopping = chcr::sync_mode(c.chcr) == 0 && (c.chcr & chcr::CHOP);
    if (chopping) {
        m.cursor = c.madr & MADR_BITS;
        m.words_left = block_words(c.bcr);
    }
    // Tested before each word, so a transfer that steps out of range midway stops there, with the
    // earlier words already moved.
    if (m.cursor & MADR_INVALID) {
        end_invalid(row);
        return false;
    }
    const uint32_t a = word_offset(m.cursor);
    const bool from_ram = c.chcr & chcr::FROM_RAM;
    switch (ch) {
        case CH_MDEC_IN:
            if (from_ram) g_media_services.mdec_dma_write_word(psx_read_word(a));
            else psx_write_word(a, 0);
            break;
        case CH_GPU:
            if (from_ram) {
                // The source address has to be given before the word it belongs to.
                g_gpu_dma_services.gpu_set_gp0_source(a);
                g_gpu_dma_services.gpu_write_gp0(psx_read_word(a));
            } else {
                psx_write_word(a, g_gpu_dma_services.gpu_read_gpuread());
            }
            break;
        case CH_CDROM:
            if (from_ram) {
                (void)psx_read_word(a);
            } else {
                psx_write_word(a, g_cdrom_services.cdrom_dma_read_padded());
                // Words loaded from the disc can be program code, so the range is reported as
                // executable after the store.
                dirty_ram_mark_executable_range(a, 4);
            }
            break;
        case CH_SPU:
            if (from_ram) g_media_services.spu_dma_write(psx_read_word(a));
            else psx_write_word(a, g_media_services.spu_dma_read());
            break;
        case CH_MDEC_OUT:
            if (from_ram) {
                (void)psx_read_word(a);
            } else {
                // The decoder's 8x8 blocks land as rows of its 16x16 macroblocks.
                uint32_t index = 0;
                const uint32_t w = g_media_services.mdec_source_dma_read(&index);
                // The index moves just the place of this store. The cursor itself still advances
                // one word at a time, so the block's end address does not depend on the decoder's
                // order.
                psx_write_word(word_offset(m.cursor + 4 * index), w);
            }
            break;
        default:
            if (from_ram) (void)psx_read_word(a);
            break;
    }
    // Wrapping to 24 bits makes a step back from 0 give 0xFFFFFC. Bit 23 is set there, so the next
    // word ends the transfer as invalid.
    m.cursor = ((c.chcr & chcr::STEP_BACK) ? m.cursor - 4 : m.cursor + 4) & MADR_BITS;
    --m.words_left;
    ++m.blk_pos;
    // Charged after the move, so any positive credit buys a whole word and the rest becomes debt.
    m.credit -= word_cost(row, c.chcr);
    if (row == CD) s.cdrom.remaining = m.words_left;
    if (chopping) {
        c.madr = m.cursor;
        // A full 65536 words leaves 0xFFFF here after the first word. At the last word the size
        // field becomes 0, which block_words would read as 65536, so callers must test words_left
        // and not BCR.
        c.bcr = (c.bcr & 0xFFFF0000u) | (m.words_left & 0xFFFF);
    }
    return true;
}

// Asked just before a block opens; once open, a block runs on credit alone. Block reads from the
// GPU, CD-ROM and SPU transfers do not wait here.
bool block_device_ready(int row)
{
    if (row == UPLOAD && (regs(row).chcr & chcr::FROM_RAM)) return g_gpu_dma_services.gpu_dma_source_ll_ready() > 0;
    if (row == MDEC_IN) return g_media_services.mdec_dma_write_ready() != 0;
    if (row == MDEC_OUT) return g_media_services.mdec_dma_read_ready() != 0;
    return true;
}

// Opens blocks and moves their words until the credit runs out, the device is not ready or the
// transfer ends. Progress lives in the machine and the registers, so the next call carries on in
// the middle of a block.
void block_steps(int row)
{
    DsmMachine& m = src.dsm[row];
    ChannelRegs& c = regs(row);
    const bool blocks = chcr::sync_mode(c.chcr) == 1;
    while (m.running && m.credit > 0) {
        if (!m.stage) {
            if (!block_device_ready(row)) {
                // Returning with credit left is fine: the caller clears it, so waiting does not
                // save up cycles.
                m.held = 1;
                return;
            }
            m.held = 0;
            m.blk_pos = 0;
            ++m.node_count;
            m.blk_words = m.words_left = block_words(c.bcr);
            m.cursor = c.madr & MADR_BITS;
            m.stage = 1;
            if (blocks) {
                m.link = m.cursor;
                // The count drops when a block opens, not when it ends. BCR 0x00020010 opens its
                // first 16 words with the count at 1 and its second with 0, and ends after that
                // one. A count of 0 wraps to 0xFFFF and so stands for 65536 blocks.
                c.bcr = (c.bcr & 0xFFFF) | (((bcr_block_count(c.bcr) - 1) & 0xFFFF) << 16);
                // Each channel 2 block costs 7 cycles before its first word. This can use up the
                // credit, in which case the open block waits for the next grant.
                if (row == UPLOAD) m.credit -= 7;
            }
            continue;
        }
        if (!block_word(row)) return;
        if (m.words_left) continue;
        if (blocks) {
            // In block mode MADR moves on at block boundaries, where the next block picks it up.
            c.madr = m.cursor;
            m.stage = 0;
            if (bcr_block_count(c.bcr) != 0) continue;
        }
        // Cleared before completion is signalled, so whatever that sets off finds this machine
        // idle.
        stop(m);
        // A load to RAM has a record that start opened and that must be closed; the other
        // transfers complete directly.
        if (row == CD && !(c.chcr & chcr::FROM_RAM)) finish_cdrom_record();
        else complete_transfer(kRowChannel[row]);
    }
}

// Walks the list by reading a header, then sending that node's words to the GPU. While the words
// go out MADR already holds the next node, so the end marker is acted on after the last node's
// words.
void ll_steps()
{
    DsmMachine& m = src.dsm[LL];
    ChannelRegs& c = s.ch[CH_GPU];
    while (m.running && m.credit > 0) {
        if (!m.stage) {
            const int32_t ready = g_gpu_dma_services.gpu_dma_source_ll_ready();
            // A negative answer means a GPU state the model does not cover, so the run ends; 0
            // just means try again at a later edge.
            if (ready < 0) refuse("source GPU linked list: GPU state outside the profile");
            if (ready == 0) {
                m.held = 1;
                return;
            }
            m.held = 0;
            if (c.madr & MADR_INVALID) return end_invalid(LL);
            const uint32_t node = c.madr & MADR_BITS;
            const uint32_t header = psx_read_word(node & g_psx_ram_mask & 0x1FFFFC);
            // Header 0x04000100 means four words and next node 0x000100. That node costs 15 cycles
            // for the header and 1 per word, 19 in all; an empty node costs 10.
            c.madr = header & MADR_BITS;
            m.words_left = header >> 24;
            g_gpu_dma_services.gpu_set_gp0_linked_list_node(node, m.words_left);
            m.cursor = (node + 4) & MADR_BITS;
            ++m.node_count;
            m.credit -= m.words_left ? 15 : 10;
            // The end marker has bit 23 set, so it must be recognised here, before the next pass
            // would take it for an invalid address.
            if (m.words_left) m.stage = 1;
            else if (c.madr == END_OF_LIST) break;
            continue;
        }
        if (m.cursor & MADR_INVALID) return end_invalid(LL);
        const uint32_t a = word_offset(m.cursor);
        const uint32_t w = psx_read_word(a);
        // Without the reference GPU, words are accepted when their top byte is 0x00, 0x01 or 0xE1
        // to 0xE6. Anything else ends the run before it reaches the GPU.
        if (!reference_gpu() && w > 0xFFFFFF && !(w >= 0xE1000000 && w <= 0xE6FFFFFF) && (w >> 24) != 0x01)
            refuse("source GPU linked list: command outside the bounded profile");
        g_gpu_dma_services.gpu_set_gp0_source(a);
        g_gpu_dma_services.gpu_write_gp0(w);
        m.cursor = (m.cursor + 4) & MADR_BITS;
        --m.words_left;
        --m.credit;
        if (m.words_left) continue;
        m.stage = 0;
        if (c.madr == END_OF_LIST) break;
    }
    // Both end-of-list breaks arrive here, even when the last word used up the credit, so
    // completion is not put off to another edge.
    if (m.running && !m.stage && c.madr == END_OF_LIST) {
        stop(m);
        complete_transfer(CH_GPU);
    }
}

// Fills a table downwards in memory, each word pointing to the one below it and the last holding
// the end marker. Nothing is written until the trigger bit is set.
void otc_steps()
{
    DsmMachine& m = src.dsm[OTC];
    ChannelRegs& c = s.ch[CH_OTC];
    while (m.running && m.credit > 0) {
        if (!m.stage) {
            if (!(c.chcr & chcr::TRIGGER)) {
                m.held = 1;
                return;
            }
            m.held = 0;
            m.blk_words = m.words_left = block_words(c.bcr);
            m.cursor = c.madr & MADR_BITS;
            ++m.node_count;
            m.stage = 1;
        }
        if (m.cursor & MADR_INVALID) return end_invalid(OTC);
        const bool last = m.words_left == 1;
        // With MADR 0x1000 and a size of 3, address 0x1000 gets 0xFFC, 0xFFC gets 0xFF8 and 0xFF8
        // gets 0xFFFFFF.
        psx_write_word(word_offset(m.cursor), last ? END_OF_LIST : (m.cursor - 4) & 0x1FFFFF);
        m.cursor = (m.cursor - 4) & MADR_BITS;
        --m.words_left;
        ++m.blk_pos;
        --m.credit;
        if (!last) continue;
        stop(m);
        complete_transfer(CH_OTC);
    }
}

void steps(int row)
{
    if (row == LL) ll_steps();
    else if (row == OTC) otc_steps();
    else block_steps(row);
}

// Brings each machine up to time t: grants the cycles since its own served_until, then lets it
// spend them. Idle machines just have their time moved, so a later start earns nothing for the
// past.
void serve_at(uint64_t t)
{
    // The movie decoder's reference model keeps its own clock device; the
    // model's clock only records how far the grid has served it.
    src.mdec_clock = std::max(src.mdec_clock, t);
    // Stores made by the machines are bracketed as device stores, here as in start and
    // stop_running.
    psx_bus_device_store_begin();
    for (int row : kServeOrder) {
        DsmMachine& m = src.dsm[row];
        if (m.served_until < t) {
            if (m.running) {
                const int64_t gained = int64_t(std::min<uint64_t>(t - m.served_until, CREDIT_CAP));
                // Summed in 64 bits and capped before narrowing, so a long gap cannot overflow the
                // 32-bit credit.
                m.credit = int32_t(std::min<int64_t>(int64_t(m.credit) + gained, CREDIT_CAP));
            }
            m.served_until = t;
        }
        if (!m.running) continue;
        steps(row);
        // Unspent credit is dropped, so a machine held for ten edges gets 128 cycles when its
        // device becomes ready, not 1280. Debt below zero is kept.
        if (m.running && m.credit > 0) m.credit = 0;
    }
    psx_bus_device_store_end();
    eval_halt_stall();
}

// A held machine still counts as running.
bool any_running()
{
    for (const DsmMachine& m : src.dsm)
        if (m.running) return true;
    return false;
}

// The latest time of all rows, since a start in the middle of a grid step puts its own row ahead
// of the others.
uint64_t last_served()
{
    uint64_t last = 0;
    for (const DsmMachine& m : src.dsm) last = std::max(last, m.served_until);
    return last;
}

// Serves the grid edges passed since the last service one by one, so that the machines take turns
// in 128-cycle slices instead of one running far ahead.
void service_edges(uint64_t now)
{
    // The first edge after the last service: 1000 rounds down to 896 and gives 1024.
    uint64_t edge = (last_served() & ~(GRID - 1)) + GRID;
    if (now < edge) return;
    for (; edge <= now && any_running(); edge += GRID) serve_at(edge);
    if (any_running()) return;
    // Nothing runs: the grid simply catches up.
    const uint64_t floor = now & ~(GRID - 1);
    // Taking the maximum keeps a row that was served past this edge from moving back and earning
    // the same cycles twice.
    for (DsmMachine& m : src.dsm) m.served_until = std::max(m.served_until, floor);
    src.mdec_clock = std::max(src.mdec_clock, floor);
    eval_halt_stall();
}

// The machine a channel start under the model uses, or ROWS when the model
// does not apply to it.
int row_for_start(int ch, uint32_t chcr_value)
{
    switch (ch) {
        case CH_GPU:
            if (chcr::sync_mode(chcr_value) == 2) return machine_enabled(LL) ? LL : ROWS;
            return machine_enabled(UPLOAD) ? UPLOAD : ROWS;
        case CH_CDROM: return machine_enabled(CD) ? CD : ROWS;
        case CH_SPU: return machine_enabled(SPU) ? SPU : ROWS;
        case CH_OTC: return machine_enabled(OTC) ? OTC : ROWS;
        case CH_MDEC_IN: return machine_enabled(MDEC_IN) ? MDEC_IN : ROWS;
        case CH_MDEC_OUT: return machine_enabled(MDEC_OUT) ? MDEC_OUT : ROWS;
        default: return ROWS;
    }
}

int running_row(int ch)
{
    for (int r = 0; r < ROWS; ++r)
        if (kRowChannel[r] == ch && src.dsm[r].running) return r;
    return ROWS;
}

// The CPU waits out a burst that halts it, one grid step at a time.
void hold_cpu_while_halted()
{
    // Inside a device service, a frozen clock or a replay, time is not ours to run.
    if (psx_in_device_service || g_psx_guest_time_frozen || g_ls_replay_active) return;
    // Ends when the burst has finished or been cut short, because service_edges refreshes
    // halts_cpu. Under the reference GPU timing this loop does not advance time.
    while (dma_cpu_source_halted() && !reference_gpu()) {
        psx_cyc_batch_flush();
        const uint64_t now = psx_get_cycle_count();
        // Advances exactly to the next edge, for example 24 cycles from 1000 to 1024, where the
        // machines earn their next credit.
        psx_advance_cycles(uint32_t(((now & ~(GRID - 1)) + GRID) - now));
        psx_devices_service_to_now();
        service_edges(psx_get_cycle_count());
    }
}

// Begins a transfer from registers already written to the channel: checks that the model covers
// it, sets up a fresh machine, runs its first words at once and, for a halting burst, keeps the
// CPU waiting until it is over.
void start(int row)
{
    ChannelRegs& c = regs(row);
    if (row == LL && !(c.chcr & chcr::FROM_RAM)) refuse("source GPU linked list: direction to RAM");
    // Bit 10 is the upper bit of the sync mode, so it is set for modes 2 and 3.
    if (row != LL && row != OTC && (c.chcr & (1u << 10))) refuse("source DMA: SyncMode 2/3 outside channel 2");
    if (row == UPLOAD && (c.chcr & chcr::FROM_RAM) && chcr::sync_mode(c.chcr) == 1) {
        const uint32_t count = bcr_block_count(c.bcr);
        // Zero fields mean 65536 here as well, and the 64-bit product holds the largest case of
        // 65536 blocks of 65536 words.
        const uint64_t words = uint64_t(block_words(c.bcr)) * (count ? count : 0x10000);
        if (g_gpu_dma_services.gpu_dma_vram_upload_words() < words)
            refuse("source GPU upload: the GPU is not expecting this many VRAM words");
    }
    if (row == CD && !(c.chcr & chcr::FROM_RAM)) {
        // The record follows the machine's words; the normal engine stays idle.
        const uint32_t words = uint32_t(transfer_words(CH_CDROM));
        // Opened here and closed by finish_cdrom_record, or dropped when the transfer ends invalid
        // or is stopped.
        s.cdrom = AsyncTransfer{};
        s.cdrom.total = s.cdrom.remaining = words;
        s.cdrom.start_address = ram_offset(c.madr);
        debug_cdrom_begin(words);
    }
    if (row == SPU)
        g_media_services.audio_trace_event((c.chcr & chcr::FROM_RAM) ? 8 : 11, uint32_t(transfer_words(CH_SPU)),
                                           ram_offset(c.madr));
    DsmMachine& m = src.dsm[row];
    m = DsmMachine{};
    m.running = 1;
    // Lets a transfer move words before the first edge: an SPU start goes from 64 to 16 to -32,
    // which is two words.
    m.credit = START_CREDIT;
    m.served_until = psx_get_cycle_count();
    psx_bus_device_store_begin();
    steps(row);
    psx_bus_device_store_end();
    if (m.running && m.credit > 0) m.credit = 0;
    // Must come before the hold, which reads the halt flags this sets.
    eval_halt_stall();
    hold_cpu_while_halted();
}

// A stop written while a machine runs finishes the open block or node at once.
void stop_running(int row)
{
    DsmMachine& m = src.dsm[row];
    psx_bus_device_store_begin();
    // The words move without regard to credit, since time does not pass here. A table fill is not
    // finished: its remaining words are dropped.
    for (uint32_t budget = STOP_BUDGET_WORDS; m.running && m.stage && m.words_left && budget; --budget) {
        if (row == LL) {
            const uint32_t a = word_offset(m.cursor);
            g_gpu_dma_services.gpu_set_gp0_source(a);
            g_gpu_dma_services.gpu_write_gp0(psx_read_word(a));
            m.cursor = (m.cursor + 4) & MADR_BITS;
            --m.words_left;
        } else if (row != OTC) {
            // False means end_invalid has already stopped the machine and dropped its record,
            // which is why the record is handled below just for a machine still running.
            if (!block_word(row)) break;
        } else {
            break;
        }
    }
    psx_bus_device_store_end();
    if (row == CD && m.running) drop_cdrom_record();
    // The channel does not complete: a stopped transfer signals no end of its own.
    stop(m);
    eval_halt_stall();
}

// The model's block in the DMA state section: tag, flags, RAM size, the
// seven machines in row order, both waits and the MDEC model clock.
constexpr uint32_t BLOCK_TAG = 0x31424453;  // "SDB1"

struct SourceBlock {
    uint32_t tag, flags, ram_bytes;
    SourceModel model;
};

// The model itself, as the DMA block and the model's own wire carry it.
template <typename V>
constexpr void model_fields(V& v, SourceModel& model)
{
    // Each machine takes 40 bytes, so seven take 280, and the waits and clock add 16 to make 296.
    // This list is the wire order, which differs from the struct's order for the last fields.
    for (DsmMachine& m : model.dsm) {
        v.u8(m.running), v.u8(m.halts_cpu), v.u8(m.stage), v.u8(m.held);
        v.u32(m.cursor), v.u32(m.words_left), v.u32(m.blk_words), v.u32(m.blk_pos), v.u32(m.node_count);
        v.u32(m.link), v.i32(m.credit), v.u64(m.served_until);
    }
    v.u32(model.wait_live), v.u32(model.wait_published), v.u64(model.mdec_clock);
}

template <typename V>
constexpr void block_fields(V& v, SourceBlock& b)
{
    // The 12 bytes ahead of the model identify the configuration, so that a block from another
    // setup can be told apart.
    v.u32(b.tag), v.u32(b.flags), v.u32(b.ram_bytes);
    model_fields(v, b.model);
}

constexpr uint32_t WIRE_BYTES =
    state_fields::section_bytes<SourceModel>([](auto& v, SourceModel& m) { model_fields(v, m); });
static_assert(WIRE_BYTES == 296);
constexpr uint32_t WIRE_SECTION = 30;

// The wire's state-image section: present while a reference DMA model runs.
uint32_t wire_section_bytes() { return dma_src_active() ? WIRE_BYTES : 0; }

void wire_section_write(StateWriter* writer)
{
    state_fields::Writer w{writer};
    model_fields(w, src);
}

int wire_section_validate(const uint8_t* data, uint32_t length) { return data && length == WIRE_BYTES; }
int wire_section_read(const uint8_t* data, uint32_t length) { return dma_src_wire_read(data, length); }

constexpr uint32_t BLOCK_BYTES =
    state_fields::section_bytes<SourceBlock>([](auto& v, SourceBlock& b) { block_fields(v, b); });
static_assert(BLOCK_BYTES == 308);

// Accepts states the machines can hold: an idle one neither halts the CPU nor has an open block,
// addresses fit 24 bits, and counts reach at most 65536, the meaning of a zero size. Time already
// served may not lie past the model clock, or the machine would earn nothing until the clock
// caught up.
bool machine_valid(const DsmMachine& m, uint64_t clock)
{
    const auto flag01 = [](uint8_t f) { return f <= 1; };
    return flag01(m.running) && flag01(m.halts_cpu) && flag01(m.stage) && flag01(m.held) &&
           (m.running || (!m.halts_cpu && !m.stage)) && m.cursor <= MADR_BITS && m.link <= MADR_BITS &&
           m.words_left <= 0x10000 && m.blk_words <= 0x10000 && m.credit <= CREDIT_CAP && m.served_until <= clock;
}

// The movie decoder's machines in the DMA state section while its reference
// model runs: tag, the model clock and each machine's moving parts.
constexpr uint32_t MDEC_BLOCK_TAG = 0x31444D53;  // "SMD1"

// The fields that cannot be worked out from the channel registers; dma_src_tail_apply rebuilds the
// others.
struct MdecMachine {
    uint8_t running, stage;
    uint32_t cursor, words_left;
    int32_t credit;
    uint64_t served_until;
    // Field by field: the struct has padding, which memcmp would compare too.
    bool operator==(const MdecMachine&) const = default;
};

struct MdecBlock {
    uint32_t tag;
    uint64_t clock;
    MdecMachine in, out;
};

template <typename V>
constexpr void mdec_machine_fields(V& v, MdecMachine& m)
{
    v.u8(m.running), v.u8(m.stage), v.u32(m.cursor), v.u32(m.words_left), v.i32(m.credit), v.u64(m.served_until);
}

template <typename V>
constexpr void mdec_block_fields(V& v, MdecBlock& b)
{
    // Tag and clock take 12 bytes and the two machines 22 each, 56 in all.
    v.u32(b.tag), v.u64(b.clock);
    mdec_machine_fields(v, b.in);
    mdec_machine_fields(v, b.out);
}

constexpr uint32_t MDEC_BLOCK_BYTES =
    state_fields::section_bytes<MdecBlock>([](auto& v, MdecBlock& b) { mdec_block_fields(v, b); });
static_assert(MDEC_BLOCK_BYTES == 56);

MdecMachine mdec_machine_of(const DsmMachine& m)
{
    return {m.running, m.stage, m.cursor, m.words_left, m.credit, m.served_until};
}

MdecBlock mdec_block_of(const SourceModel& model)
{
    return {MDEC_BLOCK_TAG, model.mdec_clock, mdec_machine_of(model.dsm[MDEC_IN]),
            mdec_machine_of(model.dsm[MDEC_OUT])};
}

bool mdec_machine_valid(const MdecMachine& m, uint64_t clock)
{
    // The lower credit limit bounds the debt a loaded machine can bring, and with it how long it
    // stays idle.
    return m.running <= 1 && m.stage <= 1 && (m.running || !m.stage) && m.words_left <= 0x10000 &&
           m.cursor <= MADR_BITS && m.credit >= -2048 && m.credit <= CREDIT_CAP && m.served_until <= clock;
}

// The model's block rides in the section whenever a reference DMA model or the
// reference GPU timing is configured.
bool source_block_present() { return s_flags != 0 || reference_gpu(); }

}  // namespace

extern "C" {

// Resets the model and reads its configuration from the environment. An unusable setting ends the
// run here, before any transfer starts.
void dma_source_init(void)
{
    src = SourceModel{};
    s_flags = 0;
    s_written_since_reset = false;
    static const char* const kGpu[] = {"calderine-2.2.2-vram-upload", "calderine-2.2.2-bounded-linked-list",
                                       "calderine-2.2.2-bounded-quad"};
    static const char* const kCd[] = {"calderine-2.2.2"};
    static const char* const kOtc[] = {"calderine-2.2.2-otc"};
    int gpu = 0;
    // The table index plus one becomes the number in GPU_MASK, so the first entry gives 1. Any GPU
    // choice turns on the SPU machine too.
    if (selected("PSX_GPU_DMA_MODEL", kGpu, 3, &gpu, "invalid source GPU model or missing route"))
        s_flags |= uint32_t(gpu + 1) | flag::SPU;
    if (selected("PSX_CD_DMA_MODEL", kCd, 1, nullptr, "invalid source CD model or missing route")) s_flags |= flag::CD;
    if (selected("PSX_INPUT_ROUTE_DMA_MODEL", kOtc, 1, nullptr, "invalid source OTC model or missing route"))
        s_flags |= flag::OTC;
    // Timed CPU reads pay the model's wait only while it is configured, so
    // normal play keeps the plain-RAM fast path.
    const uint64_t now = psx_get_cycle_count();
    // Starts the grid at the present time, so the first service does not step through edges from
    // cycle 0.
    for (DsmMachine& m : src.dsm) m.served_until = now;
    src.mdec_clock = now;
    if (s_flags) {
        PsxLoadTimingHooks hooks{};
        hooks.dma_cpu_read_penalty = dma_cpu_read_penalty;
        load_timing_hooks_install(&hooks);
    } else {
        load_timing_hooks_reset_defaults();
    }
}

// Adds the reference GPU timing to the stored flags, so a saved block also records whether that
// was on.
uint32_t dma_src_flags(void) { return s_flags | (reference_gpu() ? flag::REFERENCE_GPU : 0); }

int32_t dma_source_routed(void)
{
    // Wider than dma_src_active: installed reference timing counts even when no model is selected.
    return (s_flags || g_psx_reference_timing_installed || mdec_model()) ? 1 : 0;
}

int32_t dma_src_active(void)
{
    return ((s_flags & (flag::GPU_MASK | flag::CD | flag::OTC)) || mdec_model()) ? 1 : 0;
}

int32_t dma_src_machine_enabled(int32_t row) { return row >= 0 && row < ROWS && machine_enabled(row) ? 1 : 0; }

// Bits are channel numbers, not rows, so a block transfer and a linked list both show as bit 2.
uint32_t dma_source_transfer_active_mask(void)
{
    uint32_t mask = 0;
    for (int r = 0; r < ROWS; ++r)
        if (src.dsm[r].running) mask |= 1u << kRowChannel[r];
    return mask;
}

int32_t dma_source_transfer_active(void) { return dma_source_transfer_active_mask() ? 1 : 0; }

int32_t dma_cpu_source_halted(void)
{
    // Reads flags left by the last eval_halt_stall and does not evaluate the machines again.
    for (const DsmMachine& m : src.dsm)
        if (m.halts_cpu) return 1;
    return 0;
}

void dma_source_dma_live(int32_t* upload, int32_t* ll, int32_t* spu)
{
    if (upload) *upload = src.dsm[UPLOAD].running;
    if (ll) *ll = src.dsm[LL].running;
    if (spu) *spu = src.dsm[SPU].running;
}

uint32_t dma_cpu_read_penalty(void) { return src.wait_published; }

// Flips the lowest bit of the first byte of one named field, such as "cd.credit", and returns 1; a
// null or unknown name changes nothing and returns 0.
int32_t dma_src_perturb(const char* name)
{
    if (!name) return 0;
    uint8_t* target = nullptr;
    if (std::strcmp(name, "wait.live") == 0) target = reinterpret_cast<uint8_t*>(&src.wait_live);
    else if (std::strcmp(name, "wait.published") == 0) target = reinterpret_cast<uint8_t*>(&src.wait_published);
    else if (std::strcmp(name, "mdec.clock") == 0) target = reinterpret_cast<uint8_t*>(&src.mdec_clock);
    const char* dot = std::strchr(name, '.');
    for (int r = 0; !target && dot && r < ROWS; ++r) {
        // Comparing the length as well as the text keeps a row name from matching a mere prefix.
        if (std::strlen(kRowNames[r]) != size_t(dot - name) || std::strncmp(name, kRowNames[r], size_t(dot - name)))
            continue;
        DsmMachine& m = src.dsm[r];
        const struct {
            const char* field;
            void* at;
        } fields[] = {{"running", &m.running},     {"halts_cpu", &m.halts_cpu},   {"stage", &m.stage},
                      {"held", &m.held},           {"cursor", &m.cursor},         {"words_left", &m.words_left},
                      {"blk_words", &m.blk_words}, {"blk_pos", &m.blk_pos},       {"node_count", &m.node_count},
                      {"link", &m.link},           {"credit", &m.credit},         {"served_until", &m.served_until}};
        for (const auto& f : fields)
            if (std::strcmp(dot + 1, f.field) == 0) target = static_cast<uint8_t*>(f.at);
    }
    if (!target) return 0;
    *target ^= 1;
    return 1;
}

}  // extern "C"

extern "C" {

// Serves the whole edges first, then the remaining part of a grid step up to the given cycle.
// serve_at refreshes the halt and wait itself, so the last line covers the case where nothing was
// behind.
void dma_source_gpu_service_at(uint64_t cycle)
{
    service_edges(cycle);
    for (const DsmMachine& m : src.dsm)
        if (m.served_until < cycle) return serve_at(cycle);
    eval_halt_stall();
}

// Skips the grid and grants the whole gap in one step. A gap of 300 cycles is a single grant of
// 300, where the function above would split it at the edges.
void dma_source_gpu_service_at_exact(uint64_t cycle)
{
    for (const DsmMachine& m : src.dsm)
        if (m.served_until < cycle) return serve_at(cycle);
    eval_halt_stall();
}

void dma_source_mdec_service_at_exact(uint64_t cycle) { dma_source_gpu_service_at_exact(cycle); }

void dma_cpu_read_wait_boundary(void) { src.wait_published = src.wait_live; }

void dma_source_service_to_now(void) { service_edges(psx_get_cycle_count()); }

// Distance to the next service the machines need. With the last service at 1000 and the clock at
// 1010 it is 14. An edge already due gives 1, and the cap keeps a far edge from reading as
// NO_EVENT.
uint32_t dma_source_cycles_to_edge(void)
{
    if (!any_running()) return NO_EVENT;
    const uint64_t now = psx_get_cycle_count();
    const uint64_t edge = (last_served() & ~(GRID - 1)) + GRID;
    return edge > now ? uint32_t(std::min<uint64_t>(edge - now, NO_EVENT - 1)) : 1;
}

void dma_source_register_write(void)
{
    // The work is done for the first register write after dma_source_init and skipped for later
    // ones.
    if (s_written_since_reset) return;
    s_written_since_reset = true;
    if (reference_gpu()) g_state_services.source_gpu_runtime_dma_write();
    else service_edges(psx_get_cycle_count());
}

// Returns 1 when the write has been dealt with here. On 0 the register is untouched and *value
// holds the merged, masked value for the caller to carry on with.
int32_t dma_source_write_chcr(int32_t ch, uint32_t* value, uint32_t mask)
{
    ChannelRegs& c = s.ch[ch];
    const uint32_t old = c.chcr;
    // Bits outside the write mask keep their old value, so a byte or halfword write changes just
    // its own part.
    uint32_t v = (*value & mask) | (old & ~mask);
    // Channel 6 steps backwards whatever is written, which matches the downward fill in otc_steps.
    v = ch == CH_OTC ? ((v & OTC_CHCR_KEPT) | chcr::STEP_BACK) : (v & CHCR_KEPT);
    const int running = running_row(ch);
    // While a machine runs, a write with the busy bit set just updates the register and does not
    // restart it; clearing the bit stops the machine.
    if (running != ROWS) {
        c.chcr = v;
        if (!(v & chcr::BUSY)) stop_running(running);
        return 1;
    }
    if (ch == CH_PIO) {
        c.chcr = v;
        return 1;
    }
    const int row = row_for_start(ch, v);
    // A start needs the busy bit to go from 0 to 1 and a model that covers this channel and mode.
    if ((v & chcr::BUSY) && !(old & chcr::BUSY) && row != ROWS) {
        // Stored first because start and the machine read mode and direction from the register.
        c.chcr = v;
        start(row);
        return 1;
    }
    *value = v;
    return 0;
}

}  // extern "C"

extern "C" {

uint32_t dma_src_wire_bytes(void) { return WIRE_BYTES; }

void dma_src_wire_write(uint8_t* out)
{
    if (out) state_fields::write_block(out, WIRE_BYTES, wire_section_write);
}

int32_t dma_src_wire_read(const uint8_t* data, uint32_t length)
{
    if (!data || length != WIRE_BYTES) return 0;
    state_fields::Reader r{data};
    model_fields(r, src);
    return 1;
}

void dma_src_wire_register(void)
{
    static const PsxStateSection section = {WIRE_SECTION, "reference DMA model", wire_section_bytes,
                                            wire_section_write, wire_section_validate, wire_section_read};
    psx_state_register_section(&section);
}

// Depends on the configuration alone: 56 bytes for the decoder block, 308 for the model block, 364
// for both and 0 in normal play.
uint32_t dma_src_tail_bytes(void)
{
    return (mdec_model() ? MDEC_BLOCK_BYTES : 0) + (source_block_present() ? BLOCK_BYTES : 0);
}

void dma_src_tail_write(StateWriter* writer)
{
    state_fields::Writer w{writer};
    if (mdec_model()) {
        // The decoder block goes first; validation and loading find the second block by this
        // order.
        MdecBlock m = mdec_block_of(src);
        mdec_block_fields(w, m);
    }
    if (source_block_present()) {
        SourceBlock b{BLOCK_TAG, dma_src_flags(), memory_get_ram_bytes(), src};
        block_fields(w, b);
    }
}

// Checks everything in local copies, so a refused image leaves the model unchanged.
int32_t dma_src_tail_validate(const uint8_t* tail, uint32_t length)
{
    if (length != dma_src_tail_bytes()) return 0;
    uint32_t at = 0;
    MdecBlock m{};
    if (mdec_model()) {
        state_fields::Reader r{tail};
        mdec_block_fields(r, m);
        if (m.tag != MDEC_BLOCK_TAG || !mdec_machine_valid(m.in, m.clock) || !mdec_machine_valid(m.out, m.clock))
            return 0;
        at = MDEC_BLOCK_BYTES;
    }
    if (!source_block_present()) return 1;
    SourceBlock b{};
    state_fields::Reader r{tail + at};
    block_fields(r, b);
    // An image is accepted when its models and RAM size match the present setup.
    if (b.tag != BLOCK_TAG || b.flags != dma_src_flags() || b.ram_bytes != memory_get_ram_bytes()) return 0;
    for (const DsmMachine& dm : b.model.dsm)
        if (!machine_valid(dm, b.model.mdec_clock)) return 0;
    // 200 is the cap eval_halt_stall puts on the wait.
    if (b.model.wait_live > 200 || b.model.wait_published > 200) return 0;
    // Both blocks carry the decoder's machines: they must tell the same story.
    if (mdec_model()) {
        const MdecBlock again = mdec_block_of(b.model);
        if (again.in != m.in || again.out != m.out || again.clock != m.clock) return 0;
    }
    return 1;
}

// Expects a tail that passed dma_src_tail_validate, and channel registers that have already been
// restored.
void dma_src_tail_apply(const uint8_t* tail)
{
    // The model block holds all seven machines, the decoder's included, so the decoder block is
    // skipped over.
    if (source_block_present()) {
        SourceBlock b{};
        state_fields::Reader r{tail + (mdec_model() ? MDEC_BLOCK_BYTES : 0)};
        block_fields(r, b);
        src = b.model;
        return;
    }
    if (!mdec_model()) return;
    MdecBlock m{};
    state_fields::Reader r{tail};
    mdec_block_fields(r, m);
    // The decoder's machines alone: the rest of each comes from the restored channel.
    src = SourceModel{};
    src.mdec_clock = m.clock;
    const MdecMachine* from[2] = {&m.in, &m.out};
    const int rows[2] = {MDEC_IN, MDEC_OUT};
    for (int i = 0; i < 2; ++i) {
        DsmMachine& dm = src.dsm[rows[i]];
        const MdecMachine& mm = *from[i];
        const ChannelRegs& c = regs(rows[i]);
        dm.running = mm.running, dm.stage = mm.stage, dm.cursor = mm.cursor, dm.words_left = mm.words_left;
        dm.credit = mm.credit, dm.served_until = mm.served_until;
        // The position follows from size and remainder: a block of 32 words with 20 left is at
        // word 12. A zero size again counts as 65536.
        dm.blk_words = bcr_block_size(c.bcr) ? bcr_block_size(c.bcr) : 0x10000;
        dm.blk_pos = dm.blk_words > dm.words_left ? dm.blk_words - dm.words_left : 0;
        dm.link = c.madr & MADR_BITS;
        // The same test as in eval_halt_stall, so a burst restored midway halts the CPU again.
        dm.halts_cpu = dm.running && dm.stage && dm.words_left && !(c.chcr & SYNC_BITS);
    }
}

}  // extern "C"

bool dma::source_records_acceptable(const State& st)
{
    // These stricter checks apply when the image carries model blocks.
    if (!dma_src_tail_bytes()) return true;
    const auto flag01 = [](uint8_t f) { return f <= 1; };
    for (const AsyncTransfer* t : {&st.mdec[0], &st.mdec[1], &st.cdrom, &st.gpu_block})
        if (!flag01(t->active) || !flag01(t->started) || t->total < t->remaining) return false;
    const GpuLinkedListWalk& w = st.walk;
    // A header's top byte gives the word count, so a node has at most 255. A countdown of 1 is
    // allowed in the header and word states, and must be 0 in the others.
    if (!flag01(w.active) || !flag01(w.accepted) || !flag01(w.error) || w.state >= 4 || w.count < w.index ||
        w.count >= 256 || w.countdown > ((w.state == 1 || w.state == 3) ? 1u : 0u))
        return false;
    for (const DelayedCompletion& d : st.delayed)
        if (!flag01(d.pending)) return false;
    // What the configured models run themselves cannot also be under way in the controller.
    if (mdec_model() && (st.mdec[0].active || st.mdec[1].active)) return false;
    // Otherwise both the walker and the model's machine could drive channel 2.
    if (machine_enabled(LL) && w.active) return false;
    if (machine_enabled(SPU) && st.delayed[CH_SPU].pending) return false;
    return true;
}
