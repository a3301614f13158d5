// DMA transfer engine: the transfers that move words over guest time (MDEC in
// and out, CD-ROM to RAM, GPU block uploads and GPU linked lists), the CPU hold
// while a list is walked, and cancellation.
#include <algorithm>
#include <chrono>
#include <iterator>

#include "runtime/hw/cdrom_services.h"
#include "runtime/hw/clock.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/code_pages.h"
#include "runtime/bus/ram_watch.h"
#include "runtime/hw/dma.h"
#include "runtime/hw/dma_debug.h"
#include "runtime/hw/dma_regs.h"
#include "runtime/hw/gpu_dma_services.h"
#include "runtime/hw/media_services.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/mod_memory.h"
#include "runtime/bus/render_pass_services.h"
#include "runtime/bus/setup_services.h"

namespace dma {
namespace {

// Keeps bits 2 to 20, so an address becomes a word-aligned offset inside 2 MiB: 0x80200006 turns
// into 0x4.
constexpr uint32_t RAM_2MB_WINDOW = 0x1FFFFC;

// Clamps instead of wrapping, since credit that wrapped would suddenly be worth almost nothing.
// The test subtracts, so it cannot overflow itself.
uint32_t saturating_add(uint32_t a, uint32_t b) { return a > 0xFFFFFFFFu - b ? 0xFFFFFFFFu : a + b; }

// Start checks refuse anything above 0x80000 words, so the length fits.
uint32_t async_words(int ch) { return uint32_t(std::min<uint64_t>(transfer_words(ch), 0xFFFFFFFFu)); }

// Also drops the active flag, which is what lets the next start through for the MDEC and CD-ROM
// channels.
void clear_record(AsyncTransfer& t) { t = AsyncTransfer{}; }

// Channel 2 feeds the walk from guest RAM to the GPU port.

uint32_t ll_resolve(void*, uint32_t address) { return psx_mod_gpu_dma_resolve_address(address); }
uint32_t ll_read(void*, uint32_t address) { return psx_read_word(address); }
void ll_observe(void*, uint32_t node, uint32_t header)
{
    g_gpu_dma_services.gpu_ws_validate_linked_list_header(node, header);
}
int ll_begin(void*, uint32_t node, uint32_t count)
{
    g_gpu_dma_services.gpu_ws_validate_linked_list_node(node, count);
    g_gpu_dma_services.gpu_set_gp0_linked_list_node(node, count);
    return 1;
}
// The source address goes in before the word it belongs to, the same order advance_gpu_block uses.
void ll_emit(void*, uint32_t address, uint32_t word)
{
    g_gpu_dma_services.gpu_set_gp0_source(address);
    g_gpu_dma_services.gpu_write_gp0(word);
}
// Called with a nonzero error, leaves MADR at the node where the walk stopped; otherwise MADR gets
// the end-of-list mark. The node and counts are read from the walk before complete_transfer runs.
void ll_complete(void*, int error)
{
    g_diag_services.gpu_timeline_note(timeline_kind::LIST_END, s.walk.nodes, s.walk.words);
    s.ch[CH_GPU].madr = error ? s.walk.node & MADR_BITS : END_OF_LIST;
    debug_note_walk_end(true);
    g_gpu_dma_services.gpu_ws_end_linked_list();
    complete_transfer(CH_GPU);
}

// Filled by position, so the entries must stay in the member order of GpuLinkedListOps.
constexpr GpuLinkedListOps kListOps = {ll_resolve, ll_read, ll_observe, ll_begin, ll_emit, ll_complete};

// Disabling the channel pauses a list without losing its place: the walk stays active and goes on
// once the channel is enabled again.
bool list_may_run() { return s.walk.active && channel_busy(CH_GPU) && channel_enabled(CH_GPU); }

// The total comes by value because the record holding it is cleared here. Clearing precedes
// complete_transfer, so the channel's record is already free when completion is signalled.
void finish_async_mdec_transfer(int ch, uint32_t final_address, uint32_t total)
{
    if (ch == CH_MDEC_IN) g_media_services.mdec_debug_dma_in_end(final_address, total);
    else g_media_services.mdec_debug_dma_out_end(final_address, total);
    clear_record(s.mdec[ch]);
    s.delayed[ch] = DelayedCompletion{};
    complete_transfer(ch);
}

void finish_async_cdrom_transfer(uint32_t final_address)
{
    s.ch[CH_CDROM].madr = final_address;
    finish_cdrom_record();
}

}  // namespace

// Hands the loaded range to the overlay capture, then frees the record and completes the channel.
// The capture takes a start and an upward length, so a backward transfer is left out, as is one
// starting in the untracked range.
void finish_cdrom_record()
{
    const AsyncTransfer& t = s.cdrom;
    const uint32_t start = t.start_address;
    const bool untracked = start >= CD_UNTRACKED_LO && start <= CD_UNTRACKED_HI;
    if (t.total != 0 && !(s.ch[CH_CDROM].chcr & chcr::STEP_BACK) && !untracked) {
        const uint32_t ram = memory_get_ram_bytes();
        if (start < ram) {
            // The byte count is formed in 64 bits and cut at the end of RAM. With 0x200000 bytes
            // of RAM, 8 words from 0x1FFFF0 give 16 bytes, not 32.
            const uint32_t length = uint32_t(std::min<uint64_t>(uint64_t(t.total) * 4, ram - start));
            g_setup_services.overlay_capture_on_dma(start, length, memory_get_ram_ptr() + start);
        }
    }
    clear_record(s.cdrom);
    s.delayed[CH_CDROM] = DelayedCompletion{};
    complete_transfer(CH_CDROM);
}

namespace {

bool mdec_ready(int ch)
{
    return ch == CH_MDEC_IN ? g_media_services.mdec_dma_write_ready() != 0
                            : g_media_services.mdec_dma_read_ready() != 0;
}

// One word from the decoder into RAM. The reference decoder emits its colour
// output as 8 x 8 blocks and tells where each word lands relative to the
// transfer's sequential address, which puts the blocks back into raster rows.
void write_mdec_output(uint32_t a)
{
    if (!g_media_services.mdec_source_active()) {
        psx_write_word(a, g_media_services.mdec_dma_read_word());
        return;
    }
    uint32_t adjustment = 0;
    const uint32_t word = g_media_services.mdec_source_dma_read(&adjustment);
    // The adjustment counts words, hence the factor of 4: address 0x1000 with adjustment 6 gives
    // 0x1018 before masking. The masks keep the moved address word-aligned and in the RAM range.
    psx_write_word((a + 4 * adjustment) & g_psx_ram_mask & 0x7FFFFC, word);
}

// Moves up to max words for an MDEC channel; returns the words moved.
uint32_t move_mdec_words(int ch, uint32_t& a, uint32_t max)
{
    const ChannelRegs& c = s.ch[ch];
    AsyncTransfer& t = s.mdec[ch];
    uint32_t moved = 0;
    if (ch == CH_MDEC_IN && !(c.chcr & chcr::STEP_BACK)) {
        // Increasing input goes to the decoder in runs straight from RAM.
        while (t.remaining && moved < max && mdec_ready(ch)) {
            // Words left before the end of RAM. The inner min makes this 0 rather than a huge
            // unsigned value when a lies beyond RAM, and the loop then stops before forming a
            // pointer.
            const uint32_t to_end = (memory_get_ram_bytes() - std::min(a, memory_get_ram_bytes())) / 4;
            const uint32_t want = std::min({t.remaining, max - moved, to_end});
            if (want == 0) break;
            const auto* words = reinterpret_cast<const uint32_t*>(memory_get_ram_ptr() + a);
            const uint32_t took = g_media_services.mdec_dma_write_words(words, want);
            // The decoder may take fewer words than offered. Taking none ends the loop, which
            // would otherwise spin while the decoder still reports ready.
            if (took == 0) break;
            moved += took;
            t.remaining -= took;
            a = (a + 4 * took) & g_psx_ram_mask & 0x7FFFFC;
        }
        return moved;
    }
    // The current channel is marked for output while its words go through the bus, and put back
    // before returning. The input run above returns before this point, so it has nothing to
    // restore.
    const int32_t saved_ch = g_dma_cur_ch;
    if (ch == CH_MDEC_OUT) g_dma_cur_ch = CH_MDEC_OUT;
    // The reference decoder asks for DMA out only with a full FIFO, which
    // then leaves as one burst; the fast one is read while output is pending.
    const bool bursts = ch == CH_MDEC_OUT && g_media_services.mdec_source_active();
    if (ch == CH_MDEC_OUT && !bursts && !(c.chcr & chcr::STEP_BACK)) {
        // The fast decoder's output leaves in runs; each word still goes
        // through the bus so RAM tracking sees it.
        uint32_t run[256];
        // On leaving this loop, the word loop below finds work only if the run read came back
        // empty while the decoder still reports ready.
        while (t.remaining && moved < max && mdec_ready(ch)) {
            const uint32_t want = std::min({t.remaining, max - moved, uint32_t(std::size(run))});
            const uint32_t took = g_media_services.mdec_dma_read_words(run, want);
            if (took == 0) break;
            for (uint32_t i = 0; i < took; ++i) {
                psx_write_word(a, run[i]);
                a = step_offset(a, c.chcr);
            }
            moved += took;
            t.remaining -= took;
        }
    }
    uint32_t burst = 0;
    // Once a burst has begun, readiness is not asked again until its count reaches zero; outside
    // bursts it is checked before each word.
    while (t.remaining && moved < max && (burst || mdec_ready(ch))) {
        if (bursts && !burst) burst = MDEC_BURST;
        if (ch == CH_MDEC_OUT) write_mdec_output(a);
        else g_media_services.mdec_dma_write_word(psx_read_word(a));
        a = step_offset(a, c.chcr);
        ++moved;
        --t.remaining;
        if (burst) --burst;
    }
    g_dma_cur_ch = saved_ch;
    return moved;
}

}  // namespace

// A start on a channel already in flight is ignored, so its remaining count and credit survive.
void start_async_mdec_transfer(int ch)
{
    AsyncTransfer& t = s.mdec[ch];
    if (t.active) return;
    t.active = 1;
    t.total = t.remaining = async_words(ch);
    t.credit = 0;
    const uint32_t a = ram_offset(s.ch[ch].madr);
    if (ch == CH_MDEC_IN) g_media_services.mdec_debug_dma_in_start(a, t.total);
    else g_media_services.mdec_debug_dma_out_start(a, t.total);
    t.started = 1;
}

// Turns n cycles into words. Credit holds cycles not yet spent; words are moved when it covers a
// burst or the shorter tail, and what is left over carries to the next call.
void advance_mdec_channel(int ch, uint32_t n)
{
    AsyncTransfer& t = s.mdec[ch];
    ChannelRegs& c = s.ch[ch];
    if (!t.active || !channel_busy(ch) || !channel_enabled(ch)) return;
    const bool from_ram = c.chcr & chcr::FROM_RAM;
    // Input must read from RAM and output must write to it. A channel set the other way completes
    // at once with no word moved.
    if ((ch == CH_MDEC_IN) != from_ram) {
        finish_async_mdec_transfer(ch, ram_offset(c.madr), t.total);
        return;
    }
    // Returning before the credit is added means time spent waiting for the decoder earns nothing,
    // so a long stall is not followed by a rush of words.
    if (!mdec_ready(ch)) return;
    t.credit = saturating_add(t.credit, n);
    const uint32_t cost = ch == CH_MDEC_IN ? 1 : MDEC_OUT_CYCLES_PER_WORD;
    const uint32_t affordable = t.credit / cost;
    // With 5 input words left, fewer than MDEC_BURST, nothing moves until the credit reaches 5.
    if (affordable < std::min(t.remaining, MDEC_BURST)) return;
    uint32_t a = ram_offset(c.madr);
    const uint32_t moved = move_mdec_words(ch, a, affordable);
    if (moved == 0) return;
    // Pays for the words really moved; if the decoder took fewer than affordable, the rest of the
    // credit stays.
    t.credit -= moved * cost;
    c.madr = a;
    if (t.remaining == 0) finish_async_mdec_transfer(ch, a, t.total);
}

void start_async_cdrom_transfer()
{
    AsyncTransfer& t = s.cdrom;
    if (t.active) return;
    t.active = 1;
    t.total = t.remaining = async_words(CH_CDROM);
    t.credit = 0;
    // Kept apart from MADR, which moves with each advance, because the overlay captures need the
    // place where the transfer began.
    t.start_address = ram_offset(s.ch[CH_CDROM].madr);
    // An empty transfer completes here, since the scheduler skips a CD-ROM record with no words
    // remaining.
    if (t.total == 0) {
        clear_record(t);
        s.delayed[CH_CDROM] = DelayedCompletion{};
        complete_transfer(CH_CDROM);
    }
}

// One credit buys one word. Credit grows only on calls that find the drive ready, so waiting for a
// sector does not store up time.
void advance_cdrom(uint32_t n)
{
    AsyncTransfer& t = s.cdrom;
    ChannelRegs& c = s.ch[CH_CDROM];
    if (!t.active || !channel_busy(CH_CDROM) || (c.chcr & chcr::FROM_RAM) || !channel_enabled(CH_CDROM) ||
        !g_cdrom_services.cdrom_dma_ready())
        return;
    t.credit = saturating_add(t.credit, n);
    uint32_t a = ram_offset(c.madr);
    // Remaining equals total only until the first word lands, so the capture hook sees the range
    // before it is overwritten.
    if (t.remaining == t.total && !(t.start_address >= CD_UNTRACKED_LO && t.start_address <= CD_UNTRACKED_HI)) {
        const uint32_t ram = memory_get_ram_bytes();
        if (t.start_address < ram)
            g_setup_services.overlay_capture_before_dma(
                t.start_address, uint32_t(std::min<uint64_t>(uint64_t(t.remaining) * 4, ram - t.start_address)));
    }
    uint32_t moved = 0;
    while (t.remaining && moved < t.credit && g_cdrom_services.cdrom_dma_ready()) {
        psx_write_word(a, g_cdrom_services.cdrom_dma_read());
        // Each word is marked after its write, so code loaded from disc is tracked even if the
        // transfer pauses partway.
        dirty_ram_mark_executable_range(a, 4);
        a = step_offset(a, c.chcr);
        --t.remaining;
        ++moved;
    }
    t.credit -= moved;
    c.madr = a;
    if (t.remaining == 0) finish_async_cdrom_transfer(a);
}

// Unlike the MDEC and CD-ROM starts, this replaces whatever record was there. Zeroing the next
// service cycle makes service due now, not at a time chosen before this transfer existed.
void start_async_gpu_block()
{
    AsyncTransfer& t = s.gpu_block;
    t.active = 1;
    t.total = t.remaining = async_words(CH_GPU);
    t.credit = 0;
    psx_next_service_cycle = 0;
}

// Moves at most one word per cycle and stops when the GPU queue is full. Cycles not used are
// dropped, not kept as credit.
void advance_gpu_block(uint32_t n)
{
    AsyncTransfer& t = s.gpu_block;
    ChannelRegs& c = s.ch[CH_GPU];
    if (!t.active || !channel_enabled(CH_GPU) || !channel_busy(CH_GPU)) return;
    for (uint32_t i = 0; i < n && t.remaining && g_gpu_dma_services.gpu_queue_has_space(); ++i) {
        const uint32_t a = c.madr & RAM_2MB_WINDOW;
        const uint32_t word = psx_read_word(a);
        g_gpu_dma_services.gpu_set_gp0_source(a);
        g_gpu_dma_services.gpu_write_gp0(word);
        // The mask wraps both ways: 0x1FFFFC plus 4 becomes 0, and 0 minus 4 becomes 0x1FFFFC.
        c.madr = ((c.chcr & chcr::STEP_BACK) ? a - 4 : a + 4) & RAM_2MB_WINDOW;
        --t.remaining;
    }
    if (t.remaining == 0) {
        clear_record(t);
        complete_transfer(CH_GPU);
    }
}

void start_async_gpu_linked_list()
{
    ChannelRegs& c = s.ch[CH_GPU];
    // A second kick does not restart the list; it is just counted and the walk in flight goes on.
    if (s.walk.active) {
        ++list_stats.rekicks;
        return;
    }
    // A bad start address begins no walk: the channel drops its busy and trigger bits and the
    // interrupt is forced instead.
    if (c.madr & MADR_INVALID) {
        c.chcr &= ~(chcr::BUSY | chcr::TRIGGER);
        force_interrupt();
        return;
    }
    const uint32_t address = psx_mod_gpu_dma_resolve_address(c.madr);
    // The widescreen view is opened before its prepass, and both come before the walk starts;
    // restore_walk_view repeats this order.
    g_gpu_dma_services.gpu_ws_begin_linked_list();
    g_gpu_dma_services.gpu_ws_prepass_linked_list(address);
    dma_gpu_ll_start(&s.walk, address, LIST_LIMIT);
    g_diag_services.gpu_timeline_note(timeline_kind::LIST_START, address, 0);
    g_diag_services.event_ring_record_aux(event_kind::DMA_SCHEDULED, CH_GPU, address);
    ++list_stats.walks_started;
    list_stats.walk_start_cycle = psx_get_cycle_count();
    list_stats.chcr_polls = 0;
}

// A node about to begin emits its first word in the same step, so it waits too:
// a word handed to a full GPU queue would overflow it.
bool gpu_list_waits_for_room()
{
    return s.walk.active && (s.walk.state == gpu_ll::STATE_WORDS || s.walk.state == gpu_ll::STATE_BEGIN) &&
           !g_gpu_dma_services.gpu_queue_has_space();
}

// Spends n cycles in steps that end at the walk's next event, so queue room is checked again
// before each one. With n = 10 and an event after 4, it advances 4, checks, then has 6 left.
void advance_gpu_linked_list(uint32_t n)
{
    if (!list_may_run()) return;
    uint32_t b = n;
    while (!gpu_list_waits_for_room()) {
        const uint32_t d = std::min(dma_gpu_ll_cycles_to_event(&s.walk), b);
        dma_gpu_ll_advance(&s.walk, d, &kListOps, nullptr);
        if (d == b || !s.walk.active) break;
        b -= d;
    }
}

// Ignores queue room and the channel enable bit. A list that passes the node bound is left active,
// not completed.
void run_gpu_linked_list_to_end()
{
    // A render pass cannot wait on guest time; the node bound stops a looping list.
    while (s.walk.active && s.walk.nodes <= HOLD_MAX_NODES)
        dma_gpu_ll_advance(&s.walk, 0x10000, &kListOps, nullptr);
}

// Moves guest time from one walk event to the next while the CPU stands still. Words are emitted
// through device service, not by a direct call, so progress is judged by the walk's word count.
void hold_cpu_for_gpu_linked_list()
{
    // The loop below runs device service itself, so it must not be entered from inside that
    // service; nor may it move time during a replay or while time is frozen.
    if (psx_in_device_service || g_ls_replay_active || g_psx_guest_time_frozen) return;
    const auto wall_start = std::chrono::steady_clock::now();
    // Batched cycles are flushed first so that the start cycle recorded for the hold includes
    // them.
    psx_cyc_batch_flush();
    const uint64_t start_cycle = psx_get_cycle_count();
    const uint32_t start_words = s.walk.words;
    uint32_t loops = 0;
    while (list_may_run() && s.walk.nodes <= HOLD_MAX_NODES) {
        if (gpu_list_waits_for_room()) break;
        const uint32_t words = s.walk.words;
        ++loops;
        psx_cyc_batch_flush();
        psx_advance_cycles(dma_gpu_ll_cycles_to_event(&s.walk));
        psx_devices_service_to_now();
        // A pass that emitted no word ends the hold, which keeps the loop from spinning; the CPU
        // then goes on with the walk still active.
        if (s.walk.active && s.walk.words == words) break;
    }
    const auto wall = std::chrono::steady_clock::now() - wall_start;
    debug_note_hold(start_cycle, s.walk.words - start_words, loops,
                    uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(wall).count()));
}

// Lets a node whose words are going out finish before the channel is stopped. False means CHCR and
// MADR were already written here; true leaves the CHCR write to the caller.
bool settle_gpu_list_before_stop(uint32_t value, uint32_t mask)
{
    ChannelRegs& c = s.ch[CH_GPU];
    if (channel_enabled(CH_GPU) && s.walk.state == gpu_ll::STATE_WORDS && !psx_in_device_service &&
        !g_psx_guest_time_frozen && !g_ls_replay_active) {
        while (s.walk.active && s.walk.state == gpu_ll::STATE_WORDS) {
            const uint64_t before = psx_get_cycle_count();
            const uint32_t words = s.walk.words;
            if (g_gpu_dma_services.gpu_queue_has_space()) {
                psx_advance_cycles(1);
            } else {
                const uint32_t d = g_gpu_dma_services.gpu_queue_cycles_to_event();
                // The full queue has no event coming, so waiting would not end. Only the bits in
                // mask come from value: value 0 with mask 0x01000000 turns 0x01000401 into 0x401.
                if (d == NO_EVENT) {
                    c.chcr = (value & mask) | (c.chcr & ~mask);
                    c.madr = s.walk.node & MADR_BITS;
                    psx_next_service_cycle = 0;
                    return false;
                }
                psx_advance_cycles(d);
            }
            psx_devices_service_to_now();
            // Neither time nor the word count moved, so another pass would do the same.
            if (psx_get_cycle_count() == before && s.walk.words == words) break;
        }
    }
    // Between nodes, MADR is brought up to the walk's current node, since the walk does not update
    // it as it goes.
    if (s.walk.active && s.walk.state == gpu_ll::STATE_HEADER) c.madr = s.walk.node & MADR_BITS;
    return true;
}

// Drops the transfer without calling complete_transfer. Clearing the delayed completion as well
// keeps an old one from firing on the channel later.
void cancel_async_transfer(int ch)
{
    switch (ch) {
        case CH_MDEC_IN:
        case CH_MDEC_OUT: clear_record(s.mdec[ch]); break;
        case CH_GPU:
            clear_record(s.gpu_block);
            if (s.walk.active) {
                ++list_stats.cancels;
                // The note and the widescreen end come while the walk still holds its state;
                // dma_gpu_ll_cancel goes last.
                debug_note_walk_end(false);
                g_gpu_dma_services.gpu_ws_end_linked_list();
                dma_gpu_ll_cancel(&s.walk);
            }
            break;
        case CH_CDROM:
            debug_cdrom_end(false);
            clear_record(s.cdrom);
            break;
        default: break;
    }
    s.delayed[ch] = DelayedCompletion{};
}

// Gives the fewest cycles until a channel needs attention, or NO_EVENT. With irq_only, MDEC and
// CD-ROM report an estimate for the whole transfer instead of the next step; deliverable_only
// skips channels whose interrupt is not enabled in DICR.
uint32_t transfer_cycles_to_event(bool irq_only, bool deliverable_only)
{
    uint32_t m = NO_EVENT;
    auto counts = [&](int ch) {
        return !deliverable_only || ((s.dicr & dicr::enable(ch)) && (s.dicr & dicr::MASTER));
    };
    auto take = [&](int ch, uint32_t d) {
        if (counts(ch)) m = std::min(m, d);
    };
    if (s.gpu_block.active && channel_enabled(CH_GPU))
        take(CH_GPU, g_gpu_dma_services.gpu_queue_has_space() ? 1 : g_gpu_dma_services.gpu_queue_cycles_to_event());
    for (int ch : {CH_MDEC_IN, CH_MDEC_OUT}) {
        const AsyncTransfer& t = s.mdec[ch];
        if (!t.active || !t.remaining || !channel_busy(ch) || !channel_enabled(ch)) continue;
        if (irq_only) {
            // One cycle per word less the credit held: 100 words with 30 credit give 70.
            take(ch, t.remaining > t.credit ? t.remaining - t.credit : 0);
            continue;
        }
        const bool from_ram = s.ch[ch].chcr & chcr::FROM_RAM;
        if ((ch == CH_MDEC_IN) != from_ram) {
            take(ch, 1);
        } else if (mdec_ready(ch)) {
            const int64_t cost = ch == CH_MDEC_IN ? 1 : MDEC_OUT_CYCLES_PER_WORD;
            // Signed, because credit may exceed the cost. Five input words left, fewer than a
            // burst, with credit 2 need 3 cycles; with credit 9 the result is -4, raised to 1.
            const int64_t need = cost * std::min(t.remaining, MDEC_BURST) - int64_t(t.credit);
            take(ch, uint32_t(std::max<int64_t>(need, 1)));
        }
    }
    const AsyncTransfer& cd = s.cdrom;
    if (cd.active && cd.remaining && channel_busy(CH_CDROM) && channel_enabled(CH_CDROM)) {
        if (irq_only) take(CH_CDROM, cd.remaining > cd.credit ? cd.remaining - cd.credit : 0);
        else if ((s.ch[CH_CDROM].chcr & chcr::FROM_RAM) || g_cdrom_services.cdrom_dma_ready()) take(CH_CDROM, 1);
    }
    if (list_may_run())
        take(CH_GPU, gpu_list_waits_for_room() && !irq_only ? g_gpu_dma_services.gpu_queue_cycles_to_event()
                                                            : dma_gpu_ll_cycles_to_event(&s.walk));
    for (int ch = 0; ch < CHANNELS; ++ch)
        if (s.delayed[ch].pending) take(ch, s.delayed[ch].cycles_left);
    return m;
}

// Closes the view of a walk that was running before, then rebuilds it from the walk's start
// address. The rank goes in last, after the prepass has gone over the list again.
void restore_walk_view(bool was_running)
{
    if (was_running) g_gpu_dma_services.gpu_ws_end_linked_list();
    if (s.walk.active) {
        g_gpu_dma_services.gpu_ws_begin_linked_list();
        g_gpu_dma_services.gpu_ws_prepass_linked_list(s.walk.start);
        g_gpu_dma_services.gpu_ws_restore_linked_list_rank(s.walk.rank);
    }
}

}  // namespace dma

extern "C" {

// Counts a transfer towards RAM that is in flight and not paused; a disabled channel reads as
// inactive though its record remains.
int dma_cdrom_transfer_active(void)
{
    using namespace dma;
    return s.cdrom.active && channel_busy(CH_CDROM) && channel_enabled(CH_CDROM) &&
           !(s.ch[CH_CDROM].chcr & chcr::FROM_RAM);
}

int dma_gpu_linked_list_active(void) { return dma::s.walk.active; }

}  // extern "C"
