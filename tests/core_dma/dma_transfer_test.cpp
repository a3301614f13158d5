// Transfers that move words over guest time: GPU lists and blocks, MDEC and
// CD-ROM, with device readiness set by each test.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/bus/code_pages.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/render_pass_services.h"
#include "runtime/hw/dma_debug.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/hw/cdrom_services.h"
#include "tests/core_dma/dma_fixture.h"

namespace dma_test {
namespace {

class DmaTransfer : public Dma {
protected:
    // 0x100: three words, an empty node at 0x200, two words at 0x300 ending the list.
    static void write_chain()
    {
        const uint32_t words[][2] = {{0x100, 0x03000200}, {0x104, 0xA1}, {0x108, 0xA2}, {0x10C, 0xA3},
                                     {0x200, 0x00000300}, {0x300, 0x02FFFFFF}, {0x304, 0xC1}, {0x308, 0xC2}};
        for (const auto& w : words) poke(w[0], w[1]);
    }
    static constexpr uint32_t CHAIN_CYCLES = 8;

    // Starts the list without the CPU hold, as a start from replayed code would.
    static void start_list_unheld(uint32_t madr)
    {
        poke(MADR(2), madr);
        poke(BCR(2), 0);
        g_ls_replay_active = 1;
        poke(CHCR(2), START | LIST_MODE | FROM_RAM);
        g_ls_replay_active = 0;
    }

    static std::vector<std::pair<uint32_t, uint32_t>> sent()
    {
        std::vector<std::pair<uint32_t, uint32_t>> v;
        for (const GpuWord& w : g_gpu.words) v.emplace_back(w.source, w.word);
        return v;
    }
};

const std::vector<std::pair<uint32_t, uint32_t>> kChainWords = {
    {0x104, 0xA1}, {0x108, 0xA2}, {0x10C, 0xA3}, {0x304, 0xC1}, {0x308, 0xC2}};

TEST_F(DmaTransfer, AListStartHoldsTheCpuWhileTheListIsWalked)
{
    write_chain();
    poke(DICR, 0x00840000);
    poke(MADR(2), 0x100);
    poke(CHCR(2), START | LIST_MODE | FROM_RAM);
    EXPECT_EQ(psx_get_cycle_count(), CHAIN_CYCLES);
    EXPECT_EQ(g_gpu.words, (std::vector<GpuWord>{{0x104, 0xA1, 2}, {0x108, 0xA2, 3}, {0x10C, 0xA3, 4},
                                                 {0x304, 0xC1, 7}, {0x308, 0xC2, 8}}));
    EXPECT_EQ(peek(MADR(2)), 0x00FFFFFFu);
    EXPECT_EQ(dma_channels_busy_mask(), 0u);
    EXPECT_TRUE(dma_irq());
}

// The widescreen layer sees the whole list before its first word reaches the
// GPU, then checks each header and node as the walk reaches it (after the
// words before it went out), and the GPU timeline notes the list's start and end.
std::vector<std::string> g_ws_calls;
void ws_note(const std::string& what, uint32_t a, uint32_t b)
{
    g_ws_calls.push_back(what + " " + std::to_string(a) + " " + std::to_string(b) + " after " +
                         std::to_string(g_gpu.words.size()));
}
TEST_F(DmaTransfer, AListStartShowsTheWidescreenLayerTheListFirst)
{
    PsxGpuDmaServices gpu = g_gpu_dma_services;
    gpu.gpu_ws_begin_linked_list = [] { ws_note("begin", 0, 0); };
    gpu.gpu_ws_prepass_linked_list = [](uint32_t a) { ws_note("prepass", a, 0); };
    gpu.gpu_ws_validate_linked_list_header = [](uint32_t node, uint32_t h) { ws_note("header", node, h); };
    gpu.gpu_ws_validate_linked_list_node = [](uint32_t node, uint32_t n) { ws_note("node", node, n); };
    gpu.gpu_set_gp0_linked_list_node = [](uint32_t node, uint32_t n) { ws_note("rank", node, n); };
    gpu.gpu_ws_end_linked_list = [] { ws_note("end", 0, 0); };
    gpu_dma_services_install(&gpu);
    const PsxDiagServices saved = g_diag_services;
    PsxDiagServices diag = saved;
    diag.gpu_timeline_note = [](uint32_t kind, uint32_t a, uint32_t b) {
        if (kind == timeline_kind::LIST_START || kind == timeline_kind::LIST_END) ws_note("timeline", kind, a * 1000 + b);
    };
    diag_services_install(&diag);
    g_ws_calls.clear();
    write_chain();
    poke(MADR(2), 0x100);
    poke(CHCR(2), START | LIST_MODE | FROM_RAM);
    diag_services_install(&saved);
    const std::vector<std::string> expected = {
        "begin 0 0 after 0",          "prepass 256 0 after 0",      "timeline 4 256000 after 0",
        "header 256 50332160 after 0", "node 256 3 after 0",         "rank 256 3 after 0",
        "header 512 768 after 3",      "node 512 0 after 3",         "rank 512 0 after 3",
        "header 768 50331647 after 3", "node 768 2 after 3",         "rank 768 2 after 3",
        "timeline 5 3008 after 5",     "end 0 0 after 5",
    };
    EXPECT_EQ(g_ws_calls, expected);
    EXPECT_EQ(g_gpu.words.size(), 5u);
}

TEST_F(DmaTransfer, AHeldListIsRecordedInTheHoldRingAndTheWalkStatistics)
{
    write_chain();
    DmaGpuHoldTotals before{};
    const uint64_t holds = dma_debug_get_gpu_hold(&before, nullptr);
    DmaGpuOtStats ot0{};
    dma_debug_get_gpu_ot_stats(&ot0);
    poke(MADR(2), 0x100);
    poke(CHCR(2), START | LIST_MODE | FROM_RAM);
    DmaGpuHoldTotals after{};
    const DmaGpuHoldRecord* ring = nullptr;
    ASSERT_EQ(dma_debug_get_gpu_hold(&after, &ring), holds + 1);
    const DmaGpuHoldRecord& r = ring[holds % DMA_GPU_HOLD_ENTRIES];
    EXPECT_EQ(r.held_cycles, CHAIN_CYCLES);
    EXPECT_EQ(r.start_cycle, 0u);
    EXPECT_EQ(r.words, 8u);  // three headers and five words
    EXPECT_EQ(r.still_active, 0);
    EXPECT_EQ(r.madr, 0x00FFFFFFu);
    EXPECT_EQ(r.loops, CHAIN_CYCLES);  // the walk has an event each cycle: one step a cycle
    EXPECT_EQ(after.held_cycles - before.held_cycles, CHAIN_CYCLES);
    DmaGpuOtStats ot{};
    dma_debug_get_gpu_ot_stats(&ot);
    EXPECT_EQ(ot.completes, ot0.completes + 1);
    EXPECT_EQ(ot.nodes_last, 3u);
    EXPECT_EQ(ot.cycles_last, CHAIN_CYCLES);
    EXPECT_EQ(ot.active, 0u);
}

// Each hold's record and the totals it adds, outside and inside an exception
// handler; the walk statistics keep the last and largest walk, the CHCR
// polls, the initiator, and each cancel with its figures.
int32_t g_in_handler = 0;
TEST_F(DmaTransfer, HoldRecordsTotalsAndWalkStatisticsFieldByField)
{
    DmaGpuOtStats ot0{};  // the statistics run over the whole program: the maxima so far
    dma_debug_get_gpu_ot_stats(&ot0);
    interrupts_set_exception_probe([] { return g_in_handler; });
    for (const int32_t handler : {0, 1}) {
        SCOPED_TRACE(handler);
        g_in_handler = handler;
        write_chain();
        DmaGpuHoldTotals before{};
        const uint64_t holds = dma_debug_get_gpu_hold(&before, nullptr);
        s_frame_count = 70 + uint32_t(handler);
        g_debug_last_store_pc = 0x80033330u + uint32_t(handler);
        psx_advance_cycles(100);
        const uint64_t start = psx_get_cycle_count();
        poke(MADR(2), 0x100);
        poke(CHCR(2), START | LIST_MODE | FROM_RAM);
        DmaGpuHoldTotals after{};
        const DmaGpuHoldRecord* ring = nullptr;
        ASSERT_EQ(dma_debug_get_gpu_hold(&after, &ring), holds + 1);
        const DmaGpuHoldRecord& r = ring[holds % DMA_GPU_HOLD_ENTRIES];
        EXPECT_EQ(r.seq, holds);
        EXPECT_EQ(r.start_cycle, start);
        EXPECT_EQ(r.held_cycles, CHAIN_CYCLES);
        EXPECT_EQ(r.words, 8u);
        EXPECT_GE(r.loops, 1u);
        EXPECT_EQ(r.frame, 70u + uint32_t(handler));
        EXPECT_EQ(r.store_pc, 0x80033330u + uint32_t(handler));
        EXPECT_EQ(r.madr, 0x00FFFFFFu);
        EXPECT_EQ(r.in_exception, handler);
        EXPECT_EQ(r.still_active, 0);
        EXPECT_EQ(after.holds - before.holds, 1u);
        EXPECT_EQ(after.held_cycles - before.held_cycles, CHAIN_CYCLES);
        EXPECT_EQ(after.words - before.words, 8u);
        EXPECT_EQ(after.loops - before.loops, r.loops);
        EXPECT_EQ(after.wall_us - before.wall_us, r.wall_us);
        EXPECT_EQ(after.exc_holds - before.exc_holds, uint64_t(handler));
        EXPECT_EQ(after.exc_held_cycles - before.exc_held_cycles, handler ? CHAIN_CYCLES : 0u);
        EXPECT_EQ(after.exc_wall_us - before.exc_wall_us, handler ? r.wall_us : 0u);
    }
    g_in_handler = 0;
    interrupts_set_exception_probe(nullptr);
    // A hold that ends because the GPU has no room leaves the walk running.
    write_chain();
    g_gpu.room = false;
    const uint64_t holds = dma_debug_get_gpu_hold(nullptr, nullptr);
    poke(MADR(2), 0x100);
    poke(CHCR(2), START | LIST_MODE | FROM_RAM);
    const DmaGpuHoldRecord* ring = nullptr;
    ASSERT_EQ(dma_debug_get_gpu_hold(nullptr, &ring), holds + 1);
    EXPECT_EQ(ring[holds % DMA_GPU_HOLD_ENTRIES].still_active, 1);
    g_gpu.room = true;
    dma_advance(100);
    ASSERT_EQ(dma_gpu_linked_list_active(), 0);

    // A one-node list after the three-node chain: the last is the short one, the largest the chain.
    poke(0x400, 0x01FFFFFF);
    poke(0x404, 0xD1);
    poke(MADR(2), 0x400);
    poke(CHCR(2), START | LIST_MODE | FROM_RAM);
    DmaGpuOtStats ot{};
    dma_debug_get_gpu_ot_stats(&ot);
    EXPECT_EQ(ot.nodes_last, 1u);
    EXPECT_EQ(ot.nodes_max, std::max(ot0.nodes_max, 3u));
    EXPECT_EQ(ot.words_last, 2u);
    EXPECT_EQ(ot.words_max, std::max(ot0.words_max, 8u));
    EXPECT_LT(ot.cycles_last, uint64_t(CHAIN_CYCLES));
    EXPECT_EQ(ot.cycles_max, std::max<uint64_t>(ot0.cycles_max, CHAIN_CYCLES));
    EXPECT_EQ(ot.active, 0u);

    // A walk cancelled after three cycles and two CHCR polls.
    write_chain();
    const uint64_t polls_before = ot.chcr_reads_total, starts = ot.starts, rekicks = ot.starts_dropped;
    const uint64_t holds_before = dma_debug_get_gpu_hold(nullptr, nullptr);
    start_list_unheld(0x100);
    EXPECT_EQ(dma_debug_get_gpu_hold(nullptr, nullptr), holds_before) << "a start from replayed code holds nothing";
    g_ls_replay_active = 1;
    poke(CHCR(2), START | LIST_MODE | FROM_RAM);  // again while it runs: a re-kick
    g_ls_replay_active = 0;
    psx_advance_cycles(3);
    psx_devices_service_to_now();
    peek(CHCR(2));
    peek(CHCR(2));
    peek(CHCR(1));  // another channel's CHCR is no poll of the list
    dma_debug_get_gpu_ot_stats(&ot);
    EXPECT_EQ(ot.active, 1u);
    EXPECT_EQ(ot.chcr_reads_in_walk, 2u);
    EXPECT_EQ(ot.chcr_reads_total, polls_before + 2);
    EXPECT_EQ(ot.starts, starts + 1);
    EXPECT_EQ(ot.starts_dropped, rekicks + 1);
    g_dma_initiator_pc = 0x80055550u;
    dma_debug_get_gpu_ot_stats(&ot);
    EXPECT_EQ(ot.initiator_pc, 0x80055550u);
    g_dma_initiator_pc = 0;
    dma_debug_get_gpu_ot_stats(nullptr);
    g_debug_last_store_pc = 0x80044440u;
    const uint32_t cancels = ot.cancel_count;
    g_ls_replay_active = 1;
    poke(CHCR(2), LIST_MODE | FROM_RAM);
    g_ls_replay_active = 0;
    dma_debug_get_gpu_ot_stats(&ot);
    ASSERT_EQ(ot.cancel_count, cancels + 1);
    const DmaGpuOtStats::Cancel& c = ot.cancels_ring[cancels % 8];
    EXPECT_EQ(c.pc, 0x80044440u);
    EXPECT_EQ(c.chcr, LIST_MODE | FROM_RAM);
    EXPECT_EQ(c.nodes, 1u);
    EXPECT_EQ(c.words, 3u);
    EXPECT_EQ(c.cycles, 3u);
    EXPECT_EQ(c.polls, 2u);
    EXPECT_EQ(ot.chcr_reads_total, polls_before + 2) << "a finished walk's polls stay counted";
    peek(CHCR(2));  // no walk runs: no poll
    start_list_unheld(0x400);
    dma_debug_get_gpu_ot_stats(&ot);
    EXPECT_EQ(ot.chcr_reads_in_walk, 0u);
    dma_advance(100);
    s_frame_count = 0;
    g_debug_last_store_pc = 0;
}

// The debug view of each channel: its registers, and what is pending on it
// (a running transfer's words left and credit, a walk's node words left and
// step distance, a delayed completion's words and cycles).
TEST_F(DmaTransfer, TheDebugStateShowsEachKindOfPendingWork)
{
    for (int ch = 0; ch < 7; ++ch) poke(MADR(ch), 0x1000u * uint32_t(ch + 1));
    poke(BCR(0), 0x70);
    poke(BCR(6), 0x76);
    poke(DICR, 0x00800000);
    DmaDebugState st{};
    dma_debug_get_state(&st);
    EXPECT_EQ(st.dpcr, ALL_ENABLED);
    EXPECT_EQ(st.dicr, 0x00800000u);
    for (int ch = 0; ch < 7; ++ch) {
        EXPECT_EQ(st.ch[ch].madr, 0x1000u * uint32_t(ch + 1)) << ch;
        EXPECT_EQ(st.ch[ch].active, 0u) << ch;
    }
    EXPECT_EQ(st.ch[0].bcr, 0x70u);
    EXPECT_EQ(st.ch[6].bcr, 0x76u);
    struct {
        DmaDebugState st;
        uint32_t guard[16];
    } padded{};
    dma_debug_get_state(&padded.st);
    EXPECT_EQ(std::vector<uint32_t>(padded.guard, padded.guard + 16), std::vector<uint32_t>(16, 0u))
        << "nothing past the seven channels";
    dma_debug_get_state(nullptr);

    write_chain();
    start_list_unheld(0x100);
    dma_advance(7);  // in the node at 0x300, one of its two words out
    poke(MADR(4), 0x2000);
    poke(BCR(4), 0x00010002);
    poke(CHCR(4), START | BLOCK_MODE | FROM_RAM);
    dma_debug_get_state(&st);
    EXPECT_EQ(st.ch[2].active, 1u);
    EXPECT_EQ(st.ch[2].chcr, START | LIST_MODE | FROM_RAM);
    EXPECT_EQ(st.ch[2].remaining_words, 1u);
    EXPECT_EQ(st.ch[2].cycles_accum, dma_cycles_to_internal_event());
    EXPECT_EQ(st.ch[4].active, 1u);
    EXPECT_EQ(st.ch[4].remaining_words, 2u);
    EXPECT_EQ(st.ch[4].cycles_accum, 96u);
    EXPECT_EQ(st.ch[3].active, 0u);
    dma_advance(100);

    // A block upload waiting for room: its words left and the credit it holds.
    for (uint32_t i = 0; i < 4; ++i) poke(0x400 + 4 * i, 0xB0 + i);
    g_gpu.room = false;
    poke(MADR(2), 0x400);
    poke(BCR(2), 4);
    poke(CHCR(2), START | FROM_RAM | BLOCK_MODE);
    dma_advance(5);
    dma_debug_get_state(&st);
    EXPECT_EQ(st.ch[2].active, 1u);
    EXPECT_EQ(st.ch[2].remaining_words, 4u);
    g_gpu.room = true;
    dma_advance(100);
}

// A list started without the CPU hold asks for a service at the next charge,
// so its words go out as guest time passes.
TEST_F(DmaTransfer, AnUnheldListIsServicedFromTheNextCharge)
{
    write_chain();
    psx_devices_mmio_sync();
    start_list_unheld(0x100);
    ASSERT_TRUE(sent().empty());
    psx_advance_cycles(3);
    EXPECT_FALSE(sent().empty());
    dma_advance(100);
}

TEST_F(DmaTransfer, SteppingOneCycleAtATimeMatchesOneLargeAdvance)
{
    write_chain();
    poke(DICR, 0x00840000);
    start_list_unheld(0x100);
    uint32_t cycles = 0;
    while (dma_channels_busy_mask() && cycles < 100) {
        dma_advance(1);
        ++cycles;
    }
    EXPECT_EQ(cycles, CHAIN_CYCLES);
    const auto stepped = sent();
    const uint32_t stepped_dicr = peek(DICR), stepped_madr = peek(MADR(2));

    dma_init();
    poke(DPCR, ALL_ENABLED);
    g_gpu.words.clear();
    poke(DICR, 0x00840000);
    start_list_unheld(0x100);
    dma_advance(CHAIN_CYCLES - 1);
    EXPECT_EQ(dma_channels_busy_mask(), 1u << 2);
    dma_advance(1);
    EXPECT_EQ(dma_channels_busy_mask(), 0u);
    EXPECT_EQ(sent(), stepped);
    EXPECT_EQ(sent(), kChainWords);
    EXPECT_EQ(peek(DICR), stepped_dicr);
    EXPECT_EQ(peek(MADR(2)), stepped_madr);
}

TEST_F(DmaTransfer, AListWaitsWhileTheGpuHasNoRoom)
{
    write_chain();
    g_gpu.room = false;
    g_gpu.distance = 7;
    start_list_unheld(0x100);
    dma_advance(1);  // the header
    EXPECT_EQ(dma_cycles_to_internal_event(), 7u);
    dma_advance(50);
    EXPECT_TRUE(g_gpu.words.empty());
    g_gpu.room = true;
    EXPECT_EQ(dma_cycles_to_internal_event(), 1u);
    dma_advance(1);
    EXPECT_EQ(sent().size(), 1u);
    g_gpu.room = false;  // full again in the middle of the node
    EXPECT_EQ(dma_cycles_to_internal_event(), 7u);
    dma_advance(50);
    EXPECT_EQ(sent().size(), 1u);
    g_gpu.room = true;
    // With the channel switched off in DPCR the walk waits where it is.
    poke(DPCR, ALL_ENABLED & ~(8u << 8));
    EXPECT_EQ(dma_cycles_to_internal_event(), 0xFFFFFFFFu);
    dma_advance(50);
    EXPECT_EQ(sent().size(), 1u);
    poke(DPCR, ALL_ENABLED);
    dma_advance(1);
    EXPECT_EQ(sent().size(), 2u);
}

TEST_F(DmaTransfer, AListAtTheEndMarkerOnlyForcesTheInterrupt)
{
    poke(MADR(2), 0xFFFFFF);
    poke(CHCR(2), START | LIST_MODE | FROM_RAM);
    EXPECT_EQ(peek(DICR), 0x80008000u);
    EXPECT_TRUE(dma_irq());
    EXPECT_EQ(dma_channels_busy_mask(), 0u);
    EXPECT_EQ(dma_gpu_linked_list_active(), 0);
}

TEST_F(DmaTransfer, StoppingTheListMidNodeLetsItLeaveTheNodeFirst)
{
    write_chain();
    poke(DICR, 0x00840000);
    start_list_unheld(0x100);
    dma_advance(2);  // header and the first word (the test moves the controller, not the clock)
    poke(CHCR(2), LIST_MODE | FROM_RAM);
    EXPECT_EQ(sent(), (std::vector<std::pair<uint32_t, uint32_t>>{{0x104, 0xA1}, {0x108, 0xA2}, {0x10C, 0xA3}}));
    EXPECT_EQ(psx_get_cycle_count(), 2u);  // a cycle for each word left
    EXPECT_EQ(peek(MADR(2)), 0x200u);
    EXPECT_EQ(dma_gpu_linked_list_active(), 0);
    EXPECT_EQ(peek(DICR), 0x00840000u);  // stopped, not completed
    EXPECT_FALSE(dma_irq());

    // Stopped in the last node, the list ends as it leaves it: done, at the end marker.
    g_gpu.words.clear();
    start_list_unheld(0x100);
    dma_advance(7);  // into the node at 0x300
    poke(CHCR(2), LIST_MODE | FROM_RAM);
    EXPECT_EQ(sent().back(), (std::pair<uint32_t, uint32_t>{0x308, 0xC2}));
    EXPECT_EQ(peek(MADR(2)), 0x00FFFFFFu);
    EXPECT_TRUE(dma_irq());
}

// A full queue that drains: the stop waits for it, then a cycle a word.
TEST_F(DmaTransfer, AStopMidNodeWaitsForTheQueueToDrain)
{
    static const PsxClockDevice draining = {
        "GPU queue", [] { return g_gpu.room ? 0xFFFFFFFFu : g_gpu.distance; },
        [](uint32_t n) {
            if (n >= g_gpu.distance) g_gpu.room = true;
            else g_gpu.distance -= n;
        },
        nullptr};
    psx_clock_register(psxclock::SLOT_GPU_QUEUE, &draining);
    write_chain();
    start_list_unheld(0x100);
    dma_advance(2);
    g_gpu.room = false;
    g_gpu.distance = 5;
    poke(CHCR(2), LIST_MODE | FROM_RAM);
    EXPECT_EQ(sent(), (std::vector<std::pair<uint32_t, uint32_t>>{{0x104, 0xA1}, {0x108, 0xA2}, {0x10C, 0xA3}}));
    EXPECT_EQ(g_gpu.words[1].cycle, 5u);  // the word was due: it leaves as the queue drains
    EXPECT_EQ(psx_get_cycle_count(), 6u);
    EXPECT_EQ(peek(MADR(2)), 0x200u);
    EXPECT_EQ(dma_gpu_linked_list_active(), 0);
}

// Where the stop cannot wait (replayed code, inside a device service, frozen
// guest time, the channel switched off) the walk is cancelled where it is:
// no flag, the widescreen layer told the list ended, other transfers untouched.
TEST_F(DmaTransfer, AStopThatCannotWaitCancelsTheWalk)
{
    static int s_ends;
    PsxGpuDmaServices gpu = g_gpu_dma_services;
    gpu.gpu_ws_end_linked_list = [] { ++s_ends; };
    gpu_dma_services_install(&gpu);
    enum Gate { REPLAY, DEVICE_SERVICE, FROZEN, SWITCHED_OFF };
    // A queue that never drains would otherwise leave the walk at its node.
    for (const bool full : {false, true})
    for (const Gate gate : {REPLAY, DEVICE_SERVICE, FROZEN, SWITCHED_OFF}) {
        SCOPED_TRACE(testing::Message() << "gate " << gate << " full " << full);
        dma_init();
        poke(DPCR, ALL_ENABLED);
        poke(DICR, 0x00840000);
        g_gpu = FakeGpu{};
        s_ends = 0;
        write_chain();
        start_list_unheld(0x100);
        dma_advance(7);  // in the node at 0x300, one word out
        g_gpu.room = !full;
        DmaGpuOtStats before{};
        dma_debug_get_gpu_ot_stats(&before);
        const uint64_t now = psx_get_cycle_count();
        if (gate == REPLAY) g_ls_replay_active = 1;
        if (gate == DEVICE_SERVICE) psx_in_device_service = 1;
        if (gate == FROZEN) g_psx_guest_time_frozen = 1;
        if (gate == SWITCHED_OFF) poke(DPCR, ALL_ENABLED & ~(8u << 8));
        poke(CHCR(2), LIST_MODE | FROM_RAM);
        g_ls_replay_active = 0, psx_in_device_service = 0, g_psx_guest_time_frozen = 0;
        poke(DPCR, ALL_ENABLED);
        EXPECT_EQ(psx_get_cycle_count(), now);
        EXPECT_EQ(sent().size(), 4u);
        EXPECT_EQ(dma_gpu_linked_list_active(), 0);
        EXPECT_EQ(peek(MADR(2)), 0x100u);  // not moved: the walk was not at a header
        EXPECT_EQ(peek(DICR), 0x00840000u);
        EXPECT_EQ(s_ends, 1);
        DmaGpuOtStats after{};
        dma_debug_get_gpu_ot_stats(&after);
        EXPECT_EQ(after.cancels, before.cancels + 1);
        EXPECT_EQ(after.completes, before.completes);
    }
    g_gpu = FakeGpu{};
    gpu_dma_services_reset_defaults();
}

// A stop mid-node waits out every queue event up to the one that gives room
// (an event that leaves the queue full moves time, not words); a queue that
// reports an event now yet never gives room ends the wait and cancels the walk.
TEST_F(DmaTransfer, AStopMidNodeWaitsThroughQueueEventsUntilThereIsRoom)
{
    static int s_stage;
    static const PsxClockDevice two_step = {
        "GPU queue", [] { return g_gpu.room ? 0xFFFFFFFFu : g_gpu.distance; },
        [](uint32_t n) {
            if (g_gpu.room) return;
            if (n < g_gpu.distance) {
                g_gpu.distance -= n;
            } else if (s_stage++ == 0) {
                g_gpu.distance = 2;  // still full: the next event is two cycles on
            } else {
                g_gpu.room = true;
            }
        },
        nullptr};
    psx_clock_register(psxclock::SLOT_GPU_QUEUE, &two_step);
    s_stage = 0;
    write_chain();
    start_list_unheld(0x100);
    dma_advance(2);
    g_gpu.room = false;
    g_gpu.distance = 3;
    poke(CHCR(2), LIST_MODE | FROM_RAM);
    EXPECT_EQ(sent(), (std::vector<std::pair<uint32_t, uint32_t>>{{0x104, 0xA1}, {0x108, 0xA2}, {0x10C, 0xA3}}));
    EXPECT_EQ(g_gpu.words[1].cycle, 5u);
    EXPECT_EQ(psx_get_cycle_count(), 6u);
    EXPECT_EQ(peek(MADR(2)), 0x200u);
    EXPECT_EQ(dma_gpu_linked_list_active(), 0);

    // An event due now that gives no room: the stop cancels the walk where it is.
    // (The fake gives room after many asks, so a stop that kept waiting would
    // send the node's words instead of hanging.)
    g_gpu = FakeGpu{};
    psx_clock_reset_registrations();
    dma_init();
    poke(DPCR, ALL_ENABLED);
    start_list_unheld(0x100);
    dma_advance(2);
    static int s_asks;
    s_asks = 0;
    PsxGpuDmaServices gpu = g_gpu_dma_services;
    gpu.gpu_queue_has_space = [] { return uint32_t(++s_asks > 1000); };
    gpu.gpu_queue_cycles_to_event = [] { return 0u; };
    gpu_dma_services_install(&gpu);
    const uint64_t now = psx_get_cycle_count();
    poke(CHCR(2), LIST_MODE | FROM_RAM);
    gpu_dma_services_reset_defaults();
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(psx_get_cycle_count(), now);
    EXPECT_EQ(dma_gpu_linked_list_active(), 0);
    EXPECT_EQ(peek(MADR(2)), 0x100u);
}

// The CPU stands still while a list is walked, but not from inside a device
// service or while guest time is frozen; the hold ends when the GPU has no
// room, and a list that loops forever is held (and, in a render pass, walked)
// only up to its node bound.
TEST_F(DmaTransfer, WhereAndHowLongTheCpuIsHeld)
{
    write_chain();
    for (const bool frozen : {false, true}) {
        dma_init();
        poke(DPCR, ALL_ENABLED);
        g_gpu.words.clear();
        if (frozen) g_psx_guest_time_frozen = 1;
        else psx_in_device_service = 1;
        const uint64_t now = psx_get_cycle_count();
        poke(MADR(2), 0x100);
        poke(CHCR(2), START | LIST_MODE | FROM_RAM);
        g_psx_guest_time_frozen = 0, psx_in_device_service = 0;
        EXPECT_EQ(psx_get_cycle_count(), now) << frozen;
        EXPECT_TRUE(g_gpu.words.empty()) << frozen;
        EXPECT_EQ(dma_gpu_linked_list_active(), 1) << frozen;
        poke(CHCR(2), 0);
    }

    dma_init();
    poke(DPCR, ALL_ENABLED);
    g_gpu.room = false;
    const uint64_t t0 = psx_get_cycle_count();
    poke(MADR(2), 0x100);
    poke(CHCR(2), START | LIST_MODE | FROM_RAM);
    EXPECT_EQ(psx_get_cycle_count(), t0 + 1);  // the header, then no room
    EXPECT_EQ(dma_gpu_linked_list_active(), 1);
    g_ls_replay_active = 1;
    poke(CHCR(2), 0);
    g_ls_replay_active = 0;
    g_gpu.room = true;

    poke(0x400, 0x00000400);  // an empty node pointing at itself
    const uint64_t t1 = psx_get_cycle_count();
    poke(MADR(2), 0x400);
    poke(CHCR(2), START | LIST_MODE | FROM_RAM);
    EXPECT_EQ(psx_get_cycle_count(), t1 + 0x80000);
    EXPECT_EQ(dma_gpu_linked_list_active(), 1);
    g_ls_replay_active = 1;
    poke(CHCR(2), 0);
    g_ls_replay_active = 0;

    const uint64_t t2 = psx_get_cycle_count();
    g_psx_render_pass_active = 1;
    poke(MADR(2), 0x400);
    poke(CHCR(2), START | LIST_MODE | FROM_RAM);
    g_psx_render_pass_active = 0;
    EXPECT_EQ(psx_get_cycle_count(), t2);
    EXPECT_EQ(dma_gpu_linked_list_active(), 1);
    DmaGpuOtStats ot{};
    dma_debug_get_gpu_ot_stats(&ot);
    g_ls_replay_active = 1;
    poke(CHCR(2), 0);
    g_ls_replay_active = 0;
    dma_debug_get_gpu_ot_stats(&ot);
    EXPECT_EQ(ot.cancels_ring[(ot.cancel_count - 1) % 8].nodes, 0x80000u);

    // A node of one word (two cycles) before the loop: after eight rounds of
    // the render pass's walk exactly 0x7FFFF nodes are behind it, which is
    // still within the bound, so it walks a ninth round (and charges no time).
    poke(0x500, 0x01000400);
    poke(0x504, 0xE1);
    const uint64_t t3 = psx_get_cycle_count();
    g_psx_render_pass_active = 1;
    poke(MADR(2), 0x500);
    poke(CHCR(2), START | LIST_MODE | FROM_RAM);
    g_psx_render_pass_active = 0;
    EXPECT_EQ(psx_get_cycle_count(), t3);
    g_ls_replay_active = 1;
    poke(CHCR(2), 0);
    g_ls_replay_active = 0;
    dma_debug_get_gpu_ot_stats(&ot);
    EXPECT_EQ(ot.cancels_ring[(ot.cancel_count - 1) % 8].nodes, 0x7FFFFu + 0x10000u);
}

TEST_F(DmaTransfer, ABlockUploadMovesOneWordACycleWhileTheGpuHasRoom)
{
    for (uint32_t i = 0; i < 4; ++i) poke(0x400 + 4 * i, 0xB0 + i);
    g_gpu.room = false;
    g_gpu.distance = 0xFFFFFFFFu;
    poke(MADR(2), 0x400);
    poke(BCR(2), 4);
    poke(CHCR(2), START | FROM_RAM);
    dma_advance(10);
    EXPECT_TRUE(g_gpu.words.empty());
    g_gpu.room = true;
    dma_advance(2);
    EXPECT_EQ(sent(), (std::vector<std::pair<uint32_t, uint32_t>>{{0x400, 0xB0}, {0x404, 0xB1}}));
    // Another channel starting meanwhile leaves the upload running.
    poke(MADR(6), 0x2000);
    poke(BCR(6), 2);
    poke(CHCR(6), START | (1u << 28) | 2);
    dma_advance(10);
    EXPECT_EQ(sent().size(), 4u);
    EXPECT_EQ(peek(MADR(2)), 0x410u);
    EXPECT_EQ(dma_channels_busy_mask(), 0u);
    EXPECT_EQ(dma_cycles_to_internal_event(), 0xFFFFFFFFu);  // nothing left to wake for

    // Downward; the next word is due in a cycle with room, when the queue
    // drains without, never while the channel is switched off.
    g_gpu.words.clear();
    poke(MADR(2), 0x40C);
    poke(BCR(2), 3);
    poke(CHCR(2), START | FROM_RAM | STEP_BACK);
    EXPECT_EQ(dma_cycles_to_internal_event(), 1u);
    g_gpu.room = false;
    g_gpu.distance = 9;
    EXPECT_EQ(dma_cycles_to_internal_event(), 9u);
    g_gpu.room = true;
    poke(DPCR, ALL_ENABLED & ~(8u << 8));
    EXPECT_EQ(dma_cycles_to_internal_event(), 0xFFFFFFFFu);
    dma_advance(5);
    EXPECT_TRUE(g_gpu.words.empty());
    poke(DPCR, ALL_ENABLED);
    dma_advance(5);
    EXPECT_EQ(sent(), (std::vector<std::pair<uint32_t, uint32_t>>{{0x40C, 0xB3}, {0x408, 0xB2}, {0x404, 0xB1}}));
    EXPECT_EQ(peek(MADR(2)), 0x400u);

    // Stopped half way: nothing more moves and nothing is left to wake for.
    g_gpu.words.clear();
    poke(MADR(2), 0x400);
    poke(BCR(2), 4);
    poke(CHCR(2), START | FROM_RAM);
    dma_advance(2);
    poke(CHCR(2), FROM_RAM);
    EXPECT_EQ(dma_cycles_to_internal_event(), 0xFFFFFFFFu);
    dma_advance(5);
    EXPECT_EQ(sent().size(), 2u);
}

// Inside a render pass the list is walked to its end at once, with no guest
// time charged, and the channel completes at once.
TEST_F(DmaTransfer, ARenderPassWalksTheWholeListAtOnce)
{
    write_chain();
    poke(DICR, 0x00840000);
    g_psx_render_pass_active = 1;
    poke(MADR(2), 0x100);
    poke(CHCR(2), START | LIST_MODE | FROM_RAM);
    g_psx_render_pass_active = 0;
    EXPECT_EQ(sent(), kChainWords);
    EXPECT_EQ(psx_get_cycle_count(), 0u);
    EXPECT_EQ(dma_gpu_linked_list_active(), 0);
    EXPECT_EQ(dma_channels_busy_mask(), 0u);
    EXPECT_TRUE(dma_irq());
}

// A hold ends as soon as a step moves nothing, even when the GPU has room
// again at the next look: the queue is full whenever the devices are
// serviced before the first word went out (for at most 1000 asks, so a hold
// that kept going would walk on instead of hanging).
int g_full_asks = 0;
TEST_F(DmaTransfer, AHoldEndsWhenAStepMovesNothing)
{
    PsxGpuDmaServices gpu = g_gpu_dma_services;
    gpu.gpu_queue_has_space = [] {
        if (psx_in_device_service && g_gpu.words.empty() && g_full_asks > 0) {
            --g_full_asks;
            return 0u;
        }
        return 1u;
    };
    gpu_dma_services_install(&gpu);
    write_chain();
    g_full_asks = 1000;
    const uint64_t holds = dma_debug_get_gpu_hold(nullptr, nullptr);
    poke(MADR(2), 0x100);
    poke(CHCR(2), START | LIST_MODE | FROM_RAM);
    const DmaGpuHoldRecord* ring = nullptr;
    ASSERT_EQ(dma_debug_get_gpu_hold(nullptr, &ring), holds + 1);
    const DmaGpuHoldRecord& r = ring[holds % DMA_GPU_HOLD_ENTRIES];
    EXPECT_EQ(r.words, 1u);  // the first header, then a step that moved nothing
    EXPECT_EQ(r.loops, 2u);
    EXPECT_EQ(r.still_active, 1);
    EXPECT_EQ(dma_gpu_linked_list_active(), 1);
    EXPECT_TRUE(g_gpu.words.empty());
    g_full_asks = 0;
    dma_advance(100);
    EXPECT_EQ(sent(), kChainWords);
}

// A restart at the node where a stopped walk waits holds the CPU again; the
// hold counts only the words it moved itself.
TEST_F(DmaTransfer, AHoldThatStartsMidWalkCountsItsOwnWords)
{
    write_chain();
    start_list_unheld(0x100);
    dma_advance(2);
    g_gpu.room = false;  // stopped where it is: the queue never drains
    poke(CHCR(2), LIST_MODE | FROM_RAM);
    ASSERT_EQ(dma_gpu_linked_list_active(), 1);
    ASSERT_EQ(sent().size(), 1u);  // a header and a word so far
    g_gpu.room = true;
    const uint64_t holds = dma_debug_get_gpu_hold(nullptr, nullptr);
    poke(CHCR(2), START | LIST_MODE | FROM_RAM);
    const DmaGpuHoldRecord* ring = nullptr;
    ASSERT_EQ(dma_debug_get_gpu_hold(nullptr, &ring), holds + 1);
    EXPECT_EQ(ring[holds % DMA_GPU_HOLD_ENTRIES].words, 6u);  // eight in all, two before the hold
    EXPECT_EQ(sent(), kChainWords);
    EXPECT_EQ(dma_gpu_linked_list_active(), 0);
}

// A stop written while the list waits mid-node on a GPU queue that reports no
// next event: the bits are merged, MADR shows the node, the walk stays.
TEST_F(DmaTransfer, AStopWhileTheGpuQueueNeverDrainsLeavesTheWalkAtItsNode)
{
    write_chain();
    start_list_unheld(0x100);
    dma_advance(2);
    g_gpu.room = false;
    g_gpu.distance = 0xFFFFFFFFu;
    poke(CHCR(2), LIST_MODE | FROM_RAM);
    EXPECT_EQ(peek(CHCR(2)), LIST_MODE | FROM_RAM);
    EXPECT_EQ(peek(MADR(2)), 0x100u);
    EXPECT_EQ(dma_gpu_linked_list_active(), 1);
    EXPECT_EQ(sent().size(), 1u);
    g_gpu.room = true;  // stopped: room alone does not move it on
    dma_advance(100);
    EXPECT_EQ(sent().size(), 1u);

    // MADR shows the node the walk is in, not where it began.
    g_ls_replay_active = 1;
    poke(CHCR(2), START | LIST_MODE | FROM_RAM);
    g_ls_replay_active = 0;
    dma_advance(5);  // into the node at 0x300
    ASSERT_EQ(sent().size(), 4u);
    g_gpu.room = false;
    poke(CHCR(2), LIST_MODE | FROM_RAM);
    EXPECT_EQ(peek(MADR(2)), 0x300u);
    EXPECT_EQ(dma_gpu_linked_list_active(), 1);
}

struct FakeMedia {
    uint32_t next_out = 0x5000;
    std::vector<uint32_t> in;
    uint32_t run_calls = 0;
};
FakeMedia g_media;

// The same words land whether the decoder hands them over one at a time or
// in runs; with runs, a burst is one call.
TEST_F(DmaTransfer, MdecOutputWaitsForCreditForAFullBurst)
{
    for (const bool runs : {false, true}) {
        g_media = FakeMedia{};
        media_services_reset_defaults();
        PsxMediaServices media{};
        media.mdec_dma_read_ready = [] { return 1; };
        media.mdec_dma_read_word = [] { return g_media.next_out++; };
        if (runs)
            media.mdec_dma_read_words = [](uint32_t* w, uint32_t n) {
                ++g_media.run_calls;
                for (uint32_t i = 0; i < n; ++i) w[i] = g_media.next_out++;
                return n;
            };
        media_services_install(&media);
        poke(0x880, 0);
        poke(0x800, 0);
        poke(MADR(1), 0x800);
        poke(BCR(1), 100);
        poke(CHCR(1), START);
        EXPECT_EQ(dma_cycles_to_internal_event(), 448u) << runs;
        dma_advance(447);
        EXPECT_EQ(peek(0x800), 0u) << runs;
        EXPECT_EQ(dma_cycles_to_internal_event(), 1u) << "the credit earned counts toward the burst";
        dma_advance(1);
        EXPECT_EQ(peek(0x800), 0x5000u) << runs;
        EXPECT_EQ(peek(0x800 + 4 * 31), 0x5000u + 31) << runs;
        EXPECT_EQ(peek(0x800 + 4 * 32), 0u) << runs;
        EXPECT_EQ(peek(MADR(1)), 0x880u) << runs;
        EXPECT_EQ(g_media.run_calls, runs ? 1u : 0u);
        poke(CHCR(1), 0);
    }
    media_services_reset_defaults();
}

TEST_F(DmaTransfer, MdecInputMovesAShortRemainderOnceTheCreditCoversIt)
{
    g_media = FakeMedia{};
    PsxMediaServices media{};
    media.mdec_dma_write_ready = [] { return 1; };
    media.mdec_dma_write_words = [](const uint32_t* w, uint32_t n) {
        g_media.in.insert(g_media.in.end(), w, w + n);
        return n;
    };
    media_services_install(&media);
    for (uint32_t i = 0; i < 5; ++i) poke(0x900 + 4 * i, 0x70 + i);
    poke(MADR(0), 0x900);
    poke(BCR(0), 5);
    poke(CHCR(0), START | FROM_RAM);
    EXPECT_EQ(dma_channels_busy_mask(), 1u);
    EXPECT_EQ(dma_cycles_to_internal_event(), 5u);  // a cycle a word
    EXPECT_EQ(dma_cycles_to_irq(0xFFFFFFFFu), 5u);
    dma_advance(3);
    EXPECT_EQ(dma_cycles_to_irq(0xFFFFFFFFu), 2u);
    DmaDebugState st{};
    dma_debug_get_state(&st);  // the credit held between advances shows in the debug view
    EXPECT_EQ(st.ch[0].active, 1u);
    EXPECT_EQ(st.ch[0].remaining_words, 5u);
    EXPECT_EQ(st.ch[0].cycles_accum, 3u);
    poke(DPCR, ALL_ENABLED & ~8u);  // switched off: no distance, nothing moves
    EXPECT_EQ(dma_cycles_to_internal_event(), 0xFFFFFFFFu);
    dma_advance(10);
    EXPECT_TRUE(g_media.in.empty());
    poke(DPCR, ALL_ENABLED);
    dma_advance(1);
    EXPECT_TRUE(g_media.in.empty());
    dma_advance(1);
    EXPECT_EQ(g_media.in, (std::vector<uint32_t>{0x70, 0x71, 0x72, 0x73, 0x74}));
    EXPECT_EQ(dma_channels_busy_mask(), 0u);

    // A decoder that takes nothing: the credit runs past what is left, so the
    // interrupt may come at once.
    media.mdec_dma_write_words = [](const uint32_t*, uint32_t) { return 0u; };
    media_services_install(&media);
    poke(CHCR(0), START | FROM_RAM);
    dma_advance(10);
    EXPECT_EQ(dma_channels_busy_mask(), 1u);
    EXPECT_EQ(dma_cycles_to_irq(0xFFFFFFFFu), 0u);
    poke(CHCR(0), 0);
}

// Output from the decoder, with channel 1 named while words move: the fast
// decoder's increasing output in runs (stopping when the credit is spent or
// no output waits), its decreasing output one word at a time; the reference
// decoder's output in bursts of 32 that leave whole once begun, each word
// placed where the decoder says relative to the sequential address.
struct FakeDecoderOut {
    uint32_t next = 0x5000, delivered = 0, ready_below = 1000;
    bool reference = false;
    std::vector<int32_t> channels;
    std::vector<std::string> debug;
};
FakeDecoderOut g_out;
TEST_F(DmaTransfer, MdecOutputRunsStepsAndBursts)
{
    PsxMediaServices media{};
    media.mdec_dma_read_ready = [] { return int(g_out.delivered < g_out.ready_below); };
    media.mdec_dma_read_word = [] {
        g_out.channels.push_back(g_dma_cur_ch);
        ++g_out.delivered;
        return g_out.next++;
    };
    media.mdec_dma_read_words = [](uint32_t* w, uint32_t n) {
        g_out.channels.push_back(g_dma_cur_ch);
        n = std::min(n, 3u);
        for (uint32_t i = 0; i < n; ++i) w[i] = g_out.next++;
        g_out.delivered += n;
        return n;
    };
    media.mdec_source_active = [] { return int(g_out.reference); };
    media.mdec_debug_dma_out_start = [](uint32_t a, uint32_t n) {
        g_out.debug.push_back("start " + std::to_string(a) + " " + std::to_string(n));
    };
    media.mdec_debug_dma_out_end = [](uint32_t a, uint32_t n) {
        g_out.debug.push_back("end " + std::to_string(a) + " " + std::to_string(n));
    };
    media.mdec_source_dma_read = [](uint32_t* adjustment) {
        g_out.channels.push_back(g_dma_cur_ch);
        *adjustment = (g_out.delivered & 1) ? 0xFFFFFFFFu : 1u;  // pairs swap places
        ++g_out.delivered;
        return g_out.next++;
    };
    media_services_install(&media);
    poke(DICR, 0x00820000);
    auto start = [](uint32_t madr, uint32_t words, uint32_t step) {
        for (uint32_t i = 0; i < 64; ++i) poke(0x4000 + 4 * i, 0);
        poke(MADR(1), madr);
        poke(BCR(1), words);
        poke(CHCR(1), START | step);
    };
    auto ram = [](uint32_t from, uint32_t n) {
        std::vector<uint32_t> v;
        for (uint32_t i = 0; i < n; ++i) v.push_back(peek(from + 4 * i));
        return v;
    };
    auto count_up = [](uint32_t from, uint32_t n) {
        std::vector<uint32_t> v;
        for (uint32_t i = 0; i < n; ++i) v.push_back(from + i);
        return v;
    };

    // Fast, increasing: 40 words paid for, runs of at most 3 from the decoder.
    g_out = FakeDecoderOut{};
    start(0x4000, 50, 0);
    dma_advance(14 * 40);
    EXPECT_EQ(ram(0x4000, 41), [&] { auto v = count_up(0x5000, 40); v.push_back(0); return v; }());
    EXPECT_EQ(peek(MADR(1)), 0x40A0u);
    dma_advance(14 * 9);  // the credit was spent: nine words do not pay for the ten left
    EXPECT_EQ(peek(MADR(1)), 0x40A0u);
    // No output waiting after 42 words: the run begun at 40 ends at 43, the
    // rest waits for output.
    g_out.ready_below = 42;
    dma_advance(14 * 10);
    EXPECT_EQ(peek(MADR(1)), 0x40ACu);
    g_out.ready_below = 1000;
    dma_advance(1);
    EXPECT_EQ(ram(0x4000, 50), count_up(0x5000, 50));
    EXPECT_EQ(dma_channels_busy_mask(), 0u);
    EXPECT_EQ(std::count(g_out.channels.begin(), g_out.channels.end(), 1), std::ptrdiff_t(g_out.channels.size()));
    EXPECT_EQ(g_dma_cur_ch, -1);
    EXPECT_EQ(g_out.debug, (std::vector<std::string>{"start 16384 50", "end 16584 50"}));

    // Fast, decreasing: word by word downward, each only while output waits.
    g_out = FakeDecoderOut{};
    g_out.ready_below = 1;
    start(0x4010, 3, STEP_BACK);
    dma_advance(14 * 3);
    EXPECT_EQ(peek(MADR(1)), 0x400Cu);
    g_out.ready_below = 1000;
    dma_advance(1);
    EXPECT_EQ(ram(0x4008, 3), (std::vector<uint32_t>{0x5002, 0x5001, 0x5000}));
    EXPECT_EQ(peek(MADR(1)), 0x4004u);
    EXPECT_EQ(g_out.channels, (std::vector<int32_t>{1, 1, 1}));

    // Reference (switched on while the transfer runs; a start under it
    // belongs to the source model): a burst leaves whole even when the
    // decoder stops reporting output after its first word; the next burst
    // waits until it reports again.
    g_out = FakeDecoderOut{};
    g_out.ready_below = 1;
    start(0x4000, 40, 0);
    g_out.reference = true;
    dma_advance(14 * 40);
    std::vector<uint32_t> swapped;
    for (uint32_t i = 0; i < 32; ++i) swapped.push_back(0x5000 + (i ^ 1));
    EXPECT_EQ(ram(0x4000, 32), swapped);
    EXPECT_EQ(peek(0x4000 + 4 * 32), 0u);
    EXPECT_EQ(peek(MADR(1)), 0x4080u);
    g_out.ready_below = 1000;
    dma_advance(1);
    EXPECT_EQ(dma_channels_busy_mask(), 0u);
    EXPECT_EQ(g_out.channels.size(), 40u);
    media_services_reset_defaults();
}

// Input to the decoder: increasing runs straight from RAM (each run as much as
// the decoder takes, until it is full), decreasing words one at a time, and a
// run that reaches the end of RAM goes on at its start. The decoder's
// diagnostics see each transfer's start and end.
struct FakeDecoderIn {
    std::vector<uint32_t> in;
    size_t full_at = 1000;  // not ready once this many words arrived
    uint32_t per_run = 2;   // words the decoder's FIFO takes from one run
    std::vector<std::string> debug;
};
FakeDecoderIn g_dec;
TEST_F(DmaTransfer, MdecInputRunsStepsAndWraps)
{
    PsxMediaServices media{};
    media.mdec_dma_write_ready = [] { return int(g_dec.in.size() < g_dec.full_at); };
    media.mdec_dma_write_words = [](const uint32_t* w, uint32_t n) {
        n = std::min(n, g_dec.per_run);
        g_dec.in.insert(g_dec.in.end(), w, w + n);
        return n;
    };
    media.mdec_dma_write_word = [](uint32_t w) { g_dec.in.push_back(w); };
    media.mdec_debug_dma_in_start = [](uint32_t a, uint32_t n) {
        g_dec.debug.push_back("start " + std::to_string(a) + " " + std::to_string(n));
    };
    media.mdec_debug_dma_in_end = [](uint32_t a, uint32_t n) {
        g_dec.debug.push_back("end " + std::to_string(a) + " " + std::to_string(n));
    };
    media_services_install(&media);
    poke(DICR, 0x00810000);
    for (uint32_t i = 0; i < 6; ++i) poke(0x900 + 4 * i, 0x70 + i);
    poke(0x1FFFF8, 0x1F8);
    poke(0x1FFFFC, 0x1FC);
    poke(0x0, 0x100);
    poke(0x4, 0x104);

    // Increasing: two runs fill the decoder; the rest moves once it has room.
    g_dec = FakeDecoderIn{};
    g_dec.full_at = 4;
    poke(MADR(0), 0x900);
    poke(BCR(0), 6);
    poke(CHCR(0), START | FROM_RAM);
    dma_advance(6);
    EXPECT_EQ(g_dec.in, (std::vector<uint32_t>{0x70, 0x71, 0x72, 0x73}));
    EXPECT_EQ(peek(MADR(0)), 0x910u);
    EXPECT_EQ(dma_channels_busy_mask(), 1u);
    g_dec.full_at = 1000;
    dma_advance(1);  // two cycles of credit were left
    EXPECT_EQ(g_dec.in.size(), 6u);
    EXPECT_EQ(dma_channels_busy_mask(), 0u);
    EXPECT_EQ(g_dec.debug, (std::vector<std::string>{"start 2304 6", "end 2328 6"}));
    EXPECT_TRUE(dma_irq());

    // No credit is earned while the decoder cannot take input, and a second
    // start while the transfer runs changes nothing.
    g_dec = FakeDecoderIn{};
    g_dec.full_at = 0;
    poke(MADR(0), 0x900);
    poke(BCR(0), 6);
    poke(CHCR(0), START | FROM_RAM);
    dma_advance(100);
    g_dec.full_at = 1000;
    poke(BCR(0), 2);
    poke(CHCR(0), START | FROM_RAM);
    dma_advance(5);
    EXPECT_TRUE(g_dec.in.empty());
    dma_advance(1);
    EXPECT_EQ(g_dec.in, (std::vector<uint32_t>{0x70, 0x71, 0x72, 0x73, 0x74, 0x75}));
    EXPECT_EQ(g_dec.debug, (std::vector<std::string>{"start 2304 6", "end 2328 6"}));

    // A second transfer on the channel is a new one.
    g_dec = FakeDecoderIn{};
    poke(MADR(0), 0x908);
    poke(BCR(0), 3);
    poke(CHCR(0), START | FROM_RAM | STEP_BACK);
    dma_advance(3);
    EXPECT_EQ(g_dec.in, (std::vector<uint32_t>{0x72, 0x71, 0x70}));
    EXPECT_EQ(peek(MADR(0)), 0x8FCu);
    EXPECT_EQ(g_dec.debug, (std::vector<std::string>{"start 2312 3", "end 2300 3"}));

    g_dec = FakeDecoderIn{};
    g_dec.per_run = 1000;  // a run is cut at the end of RAM, not by the decoder
    poke(MADR(0), 0x1FFFF8);
    poke(BCR(0), 4);
    poke(CHCR(0), START | FROM_RAM);
    dma_advance(4);
    EXPECT_EQ(g_dec.in, (std::vector<uint32_t>{0x1F8, 0x1FC, 0x100, 0x104}));
    EXPECT_EQ(peek(MADR(0)), 0x8u);
    EXPECT_EQ(dma_channels_busy_mask(), 0u);

    // The credit bounds the words however the decoder splits the runs: 35
    // cycles pay for 35 of 40 words.
    for (uint32_t i = 0; i < 40; ++i) poke(0x1000 + 4 * i, 0x1000 + i);
    for (const uint32_t per_run : {2u, 4u}) {
        g_dec = FakeDecoderIn{};
        g_dec.per_run = per_run;
        poke(MADR(0), 0x1000);
        poke(BCR(0), 40);
        poke(CHCR(0), START | FROM_RAM);
        dma_advance(35);
        std::vector<uint32_t> want;
        for (uint32_t i = 0; i < 35; ++i) want.push_back(0x1000 + i);
        EXPECT_EQ(g_dec.in, want) << per_run;
        EXPECT_EQ(peek(MADR(0)), 0x1000u + 4 * 35) << per_run;
        poke(CHCR(0), FROM_RAM);
    }

    // A decoder that reports room but takes nothing ends the step.
    g_dec = FakeDecoderIn{};
    g_dec.per_run = 0;
    poke(MADR(0), 0x1000);
    poke(BCR(0), 4);
    poke(CHCR(0), START | FROM_RAM);
    dma_advance(10);
    EXPECT_TRUE(g_dec.in.empty());
    EXPECT_EQ(peek(MADR(0)), 0x1000u);
    poke(CHCR(0), FROM_RAM);
    media_services_reset_defaults();
}

struct FakeDrive {
    uint32_t ready_words = 0;
    uint32_t next = 0xCD000000;
    std::vector<std::pair<uint32_t, uint32_t>> before, after;
    uint8_t first_captured = 0;
    int32_t depth = 0;  // the device-store depth the drive's reads saw
    int32_t capture_channel = -1;  // the DMA channel named when capture was told
};
FakeDrive g_drive;

class CdTransfer : public DmaTransfer {
protected:
    void SetUp() override
    {
        DmaTransfer::SetUp();
        g_drive = FakeDrive{};
        PsxCdromServices cd{};
        cd.cdrom_dma_ready = [] { return int(g_drive.ready_words > 0); };
        cd.cdrom_dma_read = [] {
            g_drive.depth = g_dma_exec_depth;
            --g_drive.ready_words;
            return g_drive.next++;
        };
        cd.cdrom_dma_sector_word_count = [] { return 512u; };
        cd.cdrom_get_setloc_lba = [] { return int32_t(16); };
        cd.cdrom_get_delivered_lba = [] { return int32_t(17); };
        cd.cdrom_debug_snapshot = [](CdromDebugRecord* r) { *r = CdromDebugRecord{2048, 0, 1, 0x80}; };
        cdrom_services_install(&cd);
        PsxSetupServices setup{};
        setup.overlay_capture_before_dma = [](uint32_t a, uint32_t n) {
            g_drive.before.emplace_back(a, n);
            g_drive.capture_channel = g_dma_cur_ch;
        };
        setup.overlay_capture_on_dma = [](uint32_t a, uint32_t n, const uint8_t* data) {
            g_drive.after.emplace_back(a, n);
            g_drive.first_captured = data ? data[0] : 0;
        };
        setup_services_install(&setup);
        poke(DICR, 0x00880000);
    }
    static void start(uint32_t madr, uint32_t bcr)
    {
        poke(MADR(3), madr);
        poke(BCR(3), bcr);
        poke(CHCR(3), START);
    }
};

TEST_F(CdTransfer, NoDataEarnsNoCreditAndAnAdvanceMovesAtMostItsCycles)
{
    start(0x10000, 8);
    poke(CHCR(3), START | (1u << 28));  // the trigger is taken at the start and reads 0 again
    EXPECT_EQ(peek(CHCR(3)), START);
    dma_advance(100);
    EXPECT_EQ(peek(0x10000), 0u);
    g_drive.ready_words = 8;
    dma_advance(3);
    EXPECT_EQ(peek(0x10008), 0xCD000002u);
    EXPECT_EQ(peek(0x1000C), 0u);
    g_drive.ready_words = 2;  // the drive has less than the credit would pay for
    dma_advance(10);
    EXPECT_EQ(peek(MADR(3)), 0x10014u);
    EXPECT_EQ(dma_cdrom_transfer_active(), 1);
    g_drive.ready_words = 10;
    dma_advance(3);
    EXPECT_EQ(peek(0x1001C), 0xCD000007u);
    EXPECT_EQ(peek(0x10020), 0u);
    EXPECT_EQ(dma_channels_busy_mask(), 0u);
    EXPECT_TRUE(dma_irq());
    EXPECT_EQ(g_drive.before, (std::vector<std::pair<uint32_t, uint32_t>>{{0x10000, 32}}));
    EXPECT_EQ(g_drive.after, (std::vector<std::pair<uint32_t, uint32_t>>{{0x10000, 32}}));
    EXPECT_TRUE(dirty_ram_is_dirty(0x10000));
    EXPECT_EQ(g_drive.depth, 1);
}

// A word that lands in a page's last word marks that page only.
TEST_F(CdTransfer, AWordInAPagesLastWordMarksThatPageOnly)
{
    dirty_ram_pages_reset();
    g_drive.ready_words = 1;
    start(0x10FFC, 1);
    dma_advance(1);
    ASSERT_EQ(dma_channels_busy_mask(), 0u);
    EXPECT_TRUE(dirty_ram_is_dirty(0x10FFC));
    EXPECT_FALSE(dirty_ram_is_dirty(0x11000));
}

TEST_F(CdTransfer, ASectorIntoTheUntrackedWindowIsNotReported)
{
    g_drive.ready_words = 1000;
    start(0x1C0000, 0);  // block size 0: the whole sector
    dma_advance(512);
    EXPECT_EQ(peek(0x1C0000 + 4 * 511), 0xCD000000u + 511);
    EXPECT_EQ(dma_channels_busy_mask(), 0u);
    EXPECT_TRUE(g_drive.before.empty());
    EXPECT_TRUE(g_drive.after.empty());
}

// The untracked window ends at 2 MiB: with 8 MiB of RAM a sector above it is reported.
TEST_F(CdTransfer, ASectorAboveTwoMiBIsReportedWithEightMiB)
{
    psx_mod_set_main_ram_8mb(1);
    psx_ram_apply_size_request();
    g_drive.ready_words = 1;
    start(0x300000, 1);
    dma_advance(1);
    psx_mod_set_main_ram_8mb(0);
    psx_ram_apply_size_request();
    EXPECT_EQ(dma_channels_busy_mask(), 0u);
    EXPECT_EQ(g_drive.before, (std::vector<std::pair<uint32_t, uint32_t>>{{0x300000, 4}}));
    EXPECT_EQ(g_drive.after, (std::vector<std::pair<uint32_t, uint32_t>>{{0x300000, 4}}));
}

// Overlay capture is told before the first word which RAM the transfer will
// overwrite, and after the last word which RAM it loaded (with those bytes),
// both cut at the end of RAM; a decreasing transfer is not reported after.
TEST_F(CdTransfer, OverlayCaptureIsToldWhatTheTransferLoads)
{
    using Spans = std::vector<std::pair<uint32_t, uint32_t>>;
    const struct {
        uint32_t madr, bcr, mode;
        Spans before, after;
    } cases[] = {
        {0x10000, 1, 0, {{0x10000, 4}}, {{0x10000, 4}}},
        {0x10008, 2, STEP_BACK, {{0x10008, 8}}, {}},
        {0x1BFFF0, (0x101u << 16) | 0x100, BLOCK_MODE, {{0x1BFFF0, 0x40010}}, {{0x1BFFF0, 0x40010}}},
    };
    for (const auto& c : cases) {
        g_drive = FakeDrive{};
        g_drive.ready_words = 0x20000;
        g_drive.next = 0xCD0000A5;
        poke(MADR(3), c.madr);
        poke(BCR(3), c.bcr);
        poke(CHCR(3), START | c.mode);
        dma_advance(0x10100);
        SCOPED_TRACE(c.madr);
        EXPECT_EQ(dma_channels_busy_mask(), 0u);
        EXPECT_EQ(g_drive.before, c.before);
        EXPECT_EQ(g_drive.after, c.after);
        if (!c.after.empty()) {
            EXPECT_EQ(g_drive.first_captured, 0xA5);
        }
    }
}

// A mod's resident read lands like a drive transfer: overlay capture sees it
// before and after (with the bytes written), except in the untracked window;
// code there is looked at again, and nothing past it is touched.
TEST_F(CdTransfer, AHostWriteIsCapturedLikeADriveTransfer)
{
    const uint8_t bytes[8] = {0x91, 2, 3, 4, 5, 6, 7, 8};
    poke(0x30008, 0xAAAAAAAA);
    const uint32_t code_gen = g_dirty_ram_code_gen;
    ASSERT_EQ(dma_host_cdrom_write(0x80030000, bytes, 8, 20), 1);
    EXPECT_NE(g_dirty_ram_code_gen, code_gen);
    EXPECT_EQ(g_drive.first_captured, 0x91);
    EXPECT_EQ(peek(0x30008), 0xAAAAAAAAu);
    ASSERT_EQ(dma_host_cdrom_write(0x1C0000, bytes, 8, 21), 1);
    ASSERT_EQ(dma_host_cdrom_write(0x30000, bytes, 0, 22), 1);  // nothing written, nothing captured
    const std::vector<std::pair<uint32_t, uint32_t>> once{{0x30000, 8}};
    EXPECT_EQ(g_drive.before, once);
    EXPECT_EQ(g_drive.after, once);
    EXPECT_EQ(g_drive.capture_channel, 3) << "the write runs as channel 3";
    // Up to the very end of RAM, not a byte past it.
    EXPECT_EQ(dma_host_cdrom_write(0x1FFFF8, bytes, 8, 23), 1);
    EXPECT_EQ(peek(0x1FFFFC), 0x08070605u);
    EXPECT_EQ(dma_host_cdrom_write(0x1FFFFC, bytes, 8, 23), 0);
}

TEST_F(CdTransfer, FinishedAndStoppedTransfersInTheHistoryAndTheLog)
{
    const uint64_t logged = cd_dma_log_get_total();
    dma_debug_clear_cdrom_history();
    g_drive.ready_words = 1000;
    start(0x10000, 8);
    dma_advance(8);
    start(0x20000, 8);
    dma_advance(3);
    poke(CHCR(3), 0);
    const DmaCdromRecord* ring = nullptr;
    ASSERT_EQ(dma_debug_get_cdrom_history(&ring), 2u);
    EXPECT_EQ(ring[0].completed, 1u);
    EXPECT_EQ(ring[0].moved_words, 8u);
    EXPECT_EQ(ring[0].sector_size, 2048);
    EXPECT_EQ(ring[0].mode, 0x80u);
    EXPECT_EQ(ring[0].last_words[ring[0].last_count - 1], 0xCD000007u);
    EXPECT_EQ(ring[1].completed, 0u);
    EXPECT_EQ(ring[1].moved_words, 3u);
    // Only the finished transfer reached the log, with the sector it came from.
    ASSERT_EQ(cd_dma_log_get_total(), logged + 1);
    uint32_t lba = 0, address = 0, size = 0;
    cd_dma_log_get_entry(logged, &lba, &address, &size);
    EXPECT_EQ(lba, 17u);
    EXPECT_EQ(address, 0x80010000u);
    EXPECT_EQ(size, 32u);
}

// A history record whole: where and when it began and ended, the registers,
// DICR and I_STAT at both ends, the drive's position at both ends, the first
// and last words as they landed; the log takes a finished transfer only once
// the guest has placed the head (Setloc 0 included).
struct DrivePosition {
    int32_t read_pos = 0, available = 1, setloc = 16;
};
DrivePosition g_position;
TEST_F(CdTransfer, AHistoryRecordCarriesEveryField)
{
    PsxCdromServices cd = g_cdrom_services;
    cd.cdrom_debug_snapshot = [](CdromDebugRecord* r) {
        *r = CdromDebugRecord{2340, g_position.read_pos, g_position.available, 0xA0};
    };
    cd.cdrom_get_setloc_lba = [] { return g_position.setloc; };
    cdrom_services_install(&cd);
    for (const int32_t setloc : {-1, 0, 16}) {
        SCOPED_TRACE(setloc);
        g_position = DrivePosition{};
        g_position.setloc = setloc;
        dma_debug_clear_cdrom_history();
        const uint64_t logged = cd_dma_log_get_total();
        s_frame_count = 40;
        g_debug_current_func_addr = 0x80011110;
        g_debug_last_store_pc = 0x80022220;
        poke(DICR, 0x7F880000);  // the previous round's flag acknowledged
        interrupts_acknowledge(0, 0xFFFFFFFFu);
        psx_irq_raise(0, 0);
        g_position.read_pos = 8;
        g_drive.next = 0xCD000000;
        g_drive.ready_words = 20;
        start(0x10000, 20);
        g_position = DrivePosition{80, 0, setloc};
        s_frame_count = 41;
        dma_advance(20);
        const DmaCdromRecord* ring = nullptr;
        ASSERT_EQ(dma_debug_get_cdrom_history(&ring), 1u);
        const DmaCdromRecord& r = ring[0];
        EXPECT_EQ(r.seq, 0u);
        EXPECT_EQ(r.frame_start, 40u);
        EXPECT_EQ(r.frame_end, 41u);
        EXPECT_EQ(r.start_addr, 0x10000u);
        EXPECT_EQ(r.final_addr, 0x10000u + 80);
        EXPECT_EQ(r.requested_words, 20u);
        EXPECT_EQ(r.moved_words, 20u);
        EXPECT_EQ(r.bcr, 20u);
        EXPECT_EQ(r.chcr, START);
        EXPECT_EQ(r.dpcr, ALL_ENABLED);
        EXPECT_EQ(r.dicr_start, 0x00880000u);
        EXPECT_EQ(r.dicr_end, 0x88880000u);
        EXPECT_EQ(r.i_stat_start, 1u);
        EXPECT_EQ(r.i_stat_end, 1u | IRQ_DMA_BIT);
        EXPECT_EQ(r.func, 0x80011110u);
        EXPECT_EQ(r.pc, 0x80022220u);
        EXPECT_EQ(r.lba, 17);
        EXPECT_EQ(r.sector_size, 2340);
        EXPECT_EQ(r.sector_read_pos_start, 8);
        EXPECT_EQ(r.sector_read_pos_end, 80);
        EXPECT_EQ(r.mode, 0xA0u);
        EXPECT_EQ(r.sector_available_start, 1);
        EXPECT_EQ(r.sector_available_end, 0);
        EXPECT_EQ(r.completed, 1u);
        ASSERT_EQ(r.first_count, 16u);
        ASSERT_EQ(r.last_count, 16u);
        for (uint32_t i = 0; i < 16; ++i) {
            EXPECT_EQ(r.first_words[i], 0xCD000000u + i) << i;
            EXPECT_EQ(r.last_words[i], 0xCD000004u + i) << i;
        }
        ASSERT_EQ(cd_dma_log_get_total(), logged + (setloc >= 0 ? 1 : 0));
        if (setloc >= 0) {
            uint32_t lba = 0, address = 0, bytes = 0;
            EXPECT_EQ(cd_dma_log_get_entry(logged, &lba, &address, &bytes), 80u);
            EXPECT_EQ(lba, 17u);
            EXPECT_EQ(address, 0x80010000u);
        }
    }
    // A stopped transfer: what moved, no log, and a second record after the first.
    g_drive.ready_words = 3;
    const uint64_t logged = cd_dma_log_get_total();
    start(0x20000, 8);
    dma_advance(8);
    poke(CHCR(3), 0);
    const DmaCdromRecord* ring = nullptr;
    ASSERT_EQ(dma_debug_get_cdrom_history(&ring), 2u);
    EXPECT_EQ(ring[1].seq, 1u);
    EXPECT_EQ(ring[1].completed, 0u);
    EXPECT_EQ(ring[1].moved_words, 3u);
    EXPECT_EQ(ring[1].first_count, 3u);
    EXPECT_EQ(ring[1].last_words[2], ring[1].first_words[2]);
    EXPECT_EQ(cd_dma_log_get_total(), logged);
    // Stopped before a word moved: none recorded as moved.
    g_drive.ready_words = 0;
    start(0x20000, 8);
    poke(CHCR(3), 0);
    ASSERT_EQ(dma_debug_get_cdrom_history(&ring), 3u);
    EXPECT_EQ(ring[2].moved_words, 0u);
    EXPECT_EQ(ring[2].first_count, 0u);
    // A transfer towards the drive opens no record and closes none.
    const DmaCdromRecord last = ring[2];
    poke(MADR(3), 0x30000);
    poke(BCR(3), 4);
    poke(CHCR(3), START | FROM_RAM);
    dma_advance(8);
    poke(CHCR(3), 0);  // a stop with no transfer under way closes nothing either
    ASSERT_EQ(dma_debug_get_cdrom_history(&ring), 3u);
    EXPECT_EQ(std::memcmp(&ring[2], &last, sizeof last), 0);
    // Once the ring has turned, a record reused while its transfer runs shows nothing of the old one.
    dma_debug_clear_cdrom_history();
    g_drive.ready_words = 1u << 30;
    for (uint32_t i = 0; i < DMA_CDROM_ENTRIES; ++i) {
        start(0x10000, 1);
        dma_advance(1);
    }
    g_drive.ready_words = 0;
    start(0x10000, 4);
    ASSERT_EQ(dma_debug_get_cdrom_history(&ring), uint64_t(DMA_CDROM_ENTRIES) + 1);
    EXPECT_EQ(ring[0].completed, 0u);
    EXPECT_EQ(ring[0].moved_words, 0u);
    EXPECT_EQ(ring[0].first_count, 0u);
    poke(CHCR(3), 0);
    s_frame_count = 0;
    g_debug_current_func_addr = g_debug_last_store_pc = 0;
}

// A start written while its channel is off starts nothing: enabling the
// channel afterwards moves no word and completes nothing.
TEST_F(CdTransfer, ABusyChannelThatNeverStartedMovesNothing)
{
    g_drive.ready_words = 100;
    poke(DPCR, 0);
    poke(MADR(3), 0x10000);
    poke(BCR(3), 8);
    poke(CHCR(3), START);
    poke(MADR(0), 0x20000);
    poke(BCR(0), 8);
    poke(CHCR(0), START);  // the decoder's input without its direction bit
    poke(DPCR, ALL_ENABLED);
    dma_advance(100);
    EXPECT_EQ(peek(0x10000), 0u);
    EXPECT_EQ(peek(CHCR(3)) & START, START);
    EXPECT_EQ(peek(CHCR(0)) & START, START);
    EXPECT_EQ(peek(DICR) & 0x7F000000u, 0u);
    EXPECT_EQ(dma_cdrom_transfer_active(), 0);
    poke(CHCR(3), 0);
    poke(CHCR(0), 0);
}

// With no word to move (a sector of 0 words) the transfer completes at once.
TEST_F(CdTransfer, AnEmptyTransferCompletesAtOnce)
{
    PsxCdromServices cd{};
    cd.cdrom_dma_ready = [] { return 1; };
    cd.cdrom_dma_sector_word_count = [] { return 0u; };
    cdrom_services_install(&cd);
    start(0x10000, 0);
    EXPECT_EQ(dma_channels_busy_mask(), 0u);
    EXPECT_TRUE(g_drive.after.empty()) << "nothing moved: nothing to capture";
    EXPECT_EQ(dma_cdrom_transfer_active(), 0);
    EXPECT_TRUE(dma_irq());
    EXPECT_EQ(dma_cycles_to_internal_event(), 0xFFFFFFFFu);
    start(0x10000, 2);  // and the next one runs
    dma_advance(2);
    EXPECT_EQ(dma_channels_busy_mask(), 0u);
    EXPECT_EQ(peek(MADR(3)), 0x10008u);
    cdrom_services_reset_defaults();
}

// The distances the scheduler asks for: the next internal event, the next
// interrupt, and the next deliverable one (channel and master enable set).
TEST_F(CdTransfer, DistancesToTheNextEventAndInterrupt)
{
    constexpr uint32_t ALL = 0xFFFFFFFFu, NONE = 0xFFFFFFFFu;
    start(0x10000, 8);  // DICR enables channel 3 with the master enable
    EXPECT_EQ(dma_cycles_to_internal_event(), NONE);  // the drive has no data yet
    EXPECT_EQ(dma_cycles_to_irq(ALL), 8u);
    EXPECT_EQ(dma_cycles_to_irq(ALL & ~IRQ_DMA_BIT), NONE);
    EXPECT_EQ(dma_cycles_to_deliverable_irq(ALL), 8u);
    EXPECT_EQ(dma_cycles_to_deliverable_irq(ALL & ~IRQ_DMA_BIT), NONE);
    g_drive.ready_words = 3;
    EXPECT_EQ(dma_cycles_to_internal_event(), 1u);
    dma_advance(5);  // three words move, two cycles of credit stay
    EXPECT_EQ(dma_cycles_to_irq(ALL), 3u);
    poke(DICR, 0x00080000);  // no master enable: not deliverable
    EXPECT_EQ(dma_cycles_to_irq(ALL), 3u);
    EXPECT_EQ(dma_cycles_to_deliverable_irq(ALL), NONE);
    poke(DICR, 0x00800000);  // the master enable without the channel's
    EXPECT_EQ(dma_cycles_to_deliverable_irq(ALL), NONE);
    poke(DPCR, ALL_ENABLED & ~(8u << 12));  // channel 3 off: nothing runs
    EXPECT_EQ(dma_cycles_to_irq(ALL), NONE);
    poke(DPCR, ALL_ENABLED);
    g_drive.ready_words = 1;  // credit runs past what is left: the interrupt may come now
    dma_advance(20);
    EXPECT_EQ(dma_cycles_to_irq(ALL), 0u);
    poke(CHCR(3), 0);

    // A decoder channel started in the wrong direction ends at its next cycle.
    poke(DICR, 0x00810000);
    poke(MADR(0), 0x900);
    poke(BCR(0), 5);
    poke(CHCR(0), START);  // channel 0 to RAM
    EXPECT_EQ(dma_cycles_to_internal_event(), 1u);
    EXPECT_EQ(dma_cycles_to_irq(ALL), 5u);
    EXPECT_EQ(dma_cycles_to_deliverable_irq(ALL), 5u);
    dma_advance(1);
    EXPECT_EQ(dma_channels_busy_mask(), 0u);
    EXPECT_EQ(peek(DICR) & 0x7F000000u, 1u << 24);
    EXPECT_EQ(peek(MADR(0)), 0x900u);

    // A list waiting for room: its next event is the queue's, but its interrupt
    // is no nearer than the walk's own steps allow.
    write_chain();
    start_list_unheld(0x100);
    dma_advance(2);
    g_gpu.room = false;
    g_gpu.distance = 50;
    EXPECT_EQ(dma_cycles_to_internal_event(), 50u);
    EXPECT_EQ(dma_cycles_to_irq(ALL), 1u);
    g_gpu = FakeGpu{};
    poke(CHCR(2), LIST_MODE | FROM_RAM);
}

// While a transfer runs: a second start changes nothing, a channel switched
// off in DPCR neither moves nor counts as a transfer for the drive, and a
// list cancelled on channel 2 leaves it alone.
TEST_F(CdTransfer, ARunningTransferKeepsItsCourse)
{
    g_drive.ready_words = 1000;
    start(0x10000, 8);
    dma_advance(3);
    poke(BCR(3), 2);
    poke(CHCR(3), START);
    poke(DPCR, ALL_ENABLED & ~(8u << 12));
    EXPECT_EQ(dma_cdrom_transfer_active(), 0);
    dma_advance(10);
    EXPECT_EQ(peek(MADR(3)), 0x1000Cu);
    poke(DPCR, ALL_ENABLED);
    EXPECT_EQ(dma_cdrom_transfer_active(), 1);
    write_chain();
    start_list_unheld(0x100);
    dma_advance(2);
    g_ls_replay_active = 1;
    poke(CHCR(2), LIST_MODE | FROM_RAM);  // cancels the walk
    g_ls_replay_active = 0;
    EXPECT_EQ(dma_gpu_linked_list_active(), 0);
    dma_advance(5);
    EXPECT_EQ(peek(0x1001C), 0xCD000007u);
    EXPECT_EQ(peek(0x10020), 0u);
    EXPECT_EQ(dma_channels_busy_mask(), 0u);
    EXPECT_TRUE(dma_irq());
}

TEST_F(CdTransfer, ClearingTheStartBitStopsTheTransferWithoutAFlag)
{
    g_drive.ready_words = 1000;
    start(0x10000, 8);
    dma_advance(3);
    poke(CHCR(3), 0);
    dma_advance(100);
    EXPECT_EQ(peek(0x1000C), 0u);
    EXPECT_EQ(dma_cdrom_transfer_active(), 0);
    EXPECT_EQ(peek(DICR), 0x00880000u);
    EXPECT_FALSE(dma_irq());
    // The next start is a new transfer at its own address and size.
    start(0x30000, 2);
    dma_advance(2);
    EXPECT_EQ(peek(0x30004), 0xCD000004u);
    EXPECT_EQ(dma_channels_busy_mask(), 0u);
    EXPECT_EQ(peek(0x1000C), 0u);
}

// While a list is walked: a write that does not reach bit 24 only merges; a
// restart at the walk's node goes on, one at another address or in another
// mode cancels the walk.
TEST_F(DmaTransfer, WritesToTheListChannelWhileAWalkRuns)
{
    write_chain();
    start_list_unheld(0x100);
    dma_advance(2);
    psx_write_byte(CHCR(2), 0x03);  // step bit, low byte only
    EXPECT_EQ(peek(CHCR(2)), START | LIST_MODE | FROM_RAM | STEP_BACK);
    EXPECT_EQ(dma_gpu_linked_list_active(), 1);
    poke(CHCR(6), 0);  // another channel's stop or start leaves the walk alone
    poke(MADR(6), 0x2000);
    poke(BCR(6), 1);
    poke(CHCR(6), START | (1u << 28));
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(dma_gpu_linked_list_active(), 1);
    dma_advance(5);  // into the last node: MADR still names the first
    ASSERT_EQ(sent().size(), 4u);
    // Restarting without a stop in between: the same walk.
    g_ls_replay_active = 1;
    poke(CHCR(2), START | LIST_MODE | FROM_RAM);
    g_ls_replay_active = 0;
    EXPECT_EQ(dma_gpu_linked_list_active(), 1);
    dma_advance(100);
    EXPECT_EQ(sent(), kChainWords);

    // After a stop: a restart at the walk's node goes on; at another address or
    // in another mode it cancels the walk (another mode then uploads one block).
    enum Restart { SAME, OTHER_ADDRESS, OTHER_MODE };
    for (const Restart restart : {SAME, OTHER_ADDRESS, OTHER_MODE}) {
        g_gpu.words.clear();
        start_list_unheld(0x100);
        dma_advance(2);
        g_gpu.room = false;
        g_gpu.distance = 0xFFFFFFFFu;
        poke(CHCR(2), LIST_MODE | FROM_RAM);  // stopped where it is (the queue never drains)
        g_gpu.room = true;
        poke(CHCR(2), LIST_MODE | FROM_RAM | STEP_BACK);  // a second stop only stores its bits, room or not
        EXPECT_EQ(peek(CHCR(2)), LIST_MODE | FROM_RAM | STEP_BACK);
        EXPECT_EQ(sent().size(), 1u);
        if (restart == OTHER_ADDRESS) poke(MADR(2), 0x300);
        if (restart == OTHER_MODE) poke(BCR(2), 1);
        g_ls_replay_active = 1;
        poke(CHCR(2), START | (restart == OTHER_MODE ? 0 : LIST_MODE) | FROM_RAM);
        g_ls_replay_active = 0;
        dma_advance(100);
        EXPECT_EQ(sent().size(), restart == SAME ? 5u : restart == OTHER_ADDRESS ? 1u + 2u : 1u + 1u) << restart;
        EXPECT_EQ(dma_gpu_linked_list_active(), 0) << restart;
    }
}

}  // namespace
}  // namespace dma_test
