// The reference DMA model: its 128-cycle grid, cycle credits, the machines it
// runs channels on and the CPU halt of a burst.
#include <algorithm>
#include <cstdlib>
#include <tuple>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/bus/code_pages.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/ram_watch.h"
#include "runtime/bus/setup_services.h"
#include "runtime/bus/state_services.h"
#include "runtime/hw/cdrom_services.h"
#include "runtime/hw/dma_debug.h"
#include "runtime/hw/load_timing.h"
#include "runtime/hw/media_services.h"
#include "runtime/state/state_fields.h"
#include "runtime/state/state_writer.h"
#include "tests/core_dma/dma_fixture.h"
#include "tests/support/halts.h"

namespace {

using namespace dma_test;

std::vector<uint32_t> g_spu_words;

struct Model {
    const char* var;
    const char* value;
};

class DmaSource : public Dma {
protected:
    void start_model(std::initializer_list<Model> models)
    {
        for (const Model& m : models) setenv(m.var, m.value, 1);
        setenv("PSX_INPUT_ROUTE_FILE", "route.bin", 1);
        g_spu_words.clear();
        media_services_reset_defaults();
        PsxMediaServices media{};
        media.spu_dma_write = [](uint32_t w) { g_spu_words.push_back(w); };
        media_services_install(&media);
        interrupts_init();
        dma_init();
        poke(DPCR, ALL_ENABLED);
        poke(DICR, 0x00FF0000u | (1u << 23));
    }
    void TearDown() override
    {
        for (const char* v : {"PSX_GPU_DMA_MODEL", "PSX_CD_DMA_MODEL", "PSX_INPUT_ROUTE_DMA_MODEL",
                              "PSX_INPUT_ROUTE_FILE"})
            unsetenv(v);
        media_services_reset_defaults();
        cdrom_services_reset_defaults();
        interrupts_init();
        dma_init();
        Dma::TearDown();
    }
    // Runs the guest clock to an absolute cycle, serving devices on the way.
    static void run_to(uint64_t cycle)
    {
        while (psx_get_cycle_count() < cycle) {
            psx_advance_cycles(uint32_t(cycle - psx_get_cycle_count()));
            psx_devices_service_to_now();
        }
    }
};

TEST_F(DmaSource, SpuMachineSpendsCreditPerWordAndContinuesAtGridEdges)
{
    start_model({{"PSX_GPU_DMA_MODEL", "calderine-2.2.2-vram-upload"}});
    for (uint32_t i = 0; i < 10; ++i) poke(0x1000 + 4 * i, 0xA000 + i);
    poke(MADR(4), 0x1000);
    poke(BCR(4), (1u << 16) | 10);
    const uint64_t t0 = psx_get_cycle_count();
    poke(CHCR(4), START | BLOCK_MODE | FROM_RAM);
    // 64 cycles of credit pay for two 48-cycle words; the debt carries over.
    EXPECT_EQ(g_spu_words.size(), 2u);
    EXPECT_TRUE(dma_source_transfer_active_mask() & (1u << 4));
    const uint64_t grid = (t0 & ~127ull) + 128;
    const struct {
        uint64_t at;
        size_t words;
    } edges[] = {{grid, 4}, {grid + 128, 7}, {grid + 256, 10}};
    for (const auto& e : edges) {
        run_to(e.at - 1);
        EXPECT_LT(g_spu_words.size(), e.words) << "before cycle " << e.at;
        run_to(e.at);
        EXPECT_EQ(g_spu_words.size(), e.words) << "at cycle " << e.at;
    }
    EXPECT_EQ(g_spu_words.back(), 0xA009u);
    EXPECT_EQ(peek(CHCR(4)) & START, 0u);
    EXPECT_EQ(dma_source_transfer_active_mask(), 0u);
    EXPECT_EQ(peek(MADR(4)), 0x1000u + 40);
    EXPECT_TRUE(dma_irq());
}

TEST_F(DmaSource, LinkedListMachineWalksNodesIntoGp0WithTheirAddresses)
{
    start_model({{"PSX_GPU_DMA_MODEL", "calderine-2.2.2-bounded-linked-list"}});
    // 0x2000: two words -> 0x2100: empty -> 0x2200: one word -> end.
    poke(0x2000, 0x02002100);
    poke(0x2004, 0xE1000123);
    poke(0x2008, 0x00400040);
    poke(0x2100, 0x00002200);
    poke(0x2200, 0x00FFFFFF | (1u << 24));
    poke(0x2204, 0x01000000);
    poke(MADR(2), 0x2000);
    poke(CHCR(2), START | LIST_MODE | FROM_RAM);
    const std::vector<GpuWord> expected = {
        {0x2004, 0xE1000123, 0}, {0x2008, 0x00400040, 0}, {0x2204, 0x01000000, 0}};
    ASSERT_EQ(g_gpu.words.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(g_gpu.words[i].source, expected[i].source);
        EXPECT_EQ(g_gpu.words[i].word, expected[i].word);
    }
    EXPECT_EQ(peek(CHCR(2)) & START, 0u);
    EXPECT_EQ(peek(MADR(2)), 0x00FFFFFFu);
    EXPECT_TRUE(dma_irq());
}

// The linked-list machine pays 15 cycles a node with words, 10 an empty one
// and 1 a word, holds while the GPU cannot take a node, and ends the run when
// the GPU state leaves the profile.
TEST_F(DmaSource, LinkedListMachinePaysPerNodeAndWaitsForTheGpu)
{
    static int32_t ready;
    static std::vector<std::pair<uint32_t, uint32_t>> nodes;
    ready = 1;
    nodes.clear();
    start_model({{"PSX_GPU_DMA_MODEL", "calderine-2.2.2-bounded-linked-list"}});
    PsxGpuDmaServices gpu{};
    gpu.gpu_dma_source_ll_ready = [] { return ready; };
    gpu.gpu_set_gp0_linked_list_node = [](uint32_t node, uint32_t words) { nodes.push_back({node, words}); };
    gpu_dma_services_install(&gpu);
    // The machine's row as the wire carries it: stage, held, cursor, words left, nodes begun.
    auto ll_row = [] {
        std::vector<uint8_t> wire(dma_src_wire_bytes());
        dma_src_wire_write(wire.data());
        const uint8_t* p = wire.data() + 40 * 2;
        auto u32 = [&](int at) { return uint32_t(p[at] | p[at + 1] << 8 | p[at + 2] << 16 | uint32_t(p[at + 3]) << 24); };
        return std::vector<uint32_t>{p[2], p[3], u32(4), u32(8), u32(20)};
    };
    // Ten nodes of eight words, the second one empty.
    for (uint32_t k = 0; k < 10; ++k) {
        const uint32_t node = 0x2000 + 0x100 * k, words = k == 1 ? 0 : 8;
        poke(node, (words << 24) | (k == 9 ? 0xFFFFFF : node + 0x100));
        for (uint32_t i = 0; i < words; ++i) poke(node + 4 + 4 * i, 0x1000 * k + i);
    }
    // The bounded profile's edges: data words, the E1-E6 settings and command 01.
    const uint32_t edges[] = {0x00FFFFFF, 0xE1000000, 0xE6FFFFFF, 0x01FFFFFF};
    for (uint32_t i = 0; i < 4; ++i) poke(0x2004 + 4 * i, edges[i]);
    run_to((psx_get_cycle_count() & ~127ull) + 128);
    const uint64_t t0 = psx_get_cycle_count();
    poke(MADR(2), 0x2000);
    poke(CHCR(2), START | LIST_MODE | FROM_RAM);
    // In the fourth node, none of its words moved yet.
    EXPECT_EQ(ll_row(), (std::vector<uint32_t>{1, 0, 0x2304, 8, 4}));
    run_to(t0 + 128 * 4);
    ASSERT_EQ(nodes.size(), 10u);
    EXPECT_EQ(nodes[0], (std::pair<uint32_t, uint32_t>{0x2000, 8}));
    EXPECT_EQ(nodes[1], (std::pair<uint32_t, uint32_t>{0x2100, 0}));
    EXPECT_EQ(nodes[9], (std::pair<uint32_t, uint32_t>{0x2900, 8}));
    std::vector<size_t> moved;
    for (uint64_t edge = t0; edge <= t0 + 128 * 3; edge += 128)
        moved.push_back(size_t(std::count_if(g_gpu.words.begin(), g_gpu.words.end(),
                                             [&](const GpuWord& w) { return w.cycle <= edge; })));
    EXPECT_EQ(moved, (std::vector<size_t>{16, 62, 72, 72}));
    EXPECT_EQ(g_gpu.words.back().word, 0x9007u);
    EXPECT_EQ(dma_source_transfer_active_mask(), 0u);
    EXPECT_TRUE(dma_irq());
    EXPECT_EQ(peek(DICR) & ((1u << 26) | (1u << 15)), 1u << 26) << "completed, not forced";

    // A list of one empty node completes at once.
    ack_irqs();
    poke(DICR, 0x00FF0000u | (1u << 23) | (1u << 26));
    g_gpu.words.clear();
    poke(0x2F00, 0x00FFFFFF);
    poke(MADR(2), 0x2F00);
    poke(CHCR(2), START | LIST_MODE | FROM_RAM);
    EXPECT_TRUE(g_gpu.words.empty());
    EXPECT_EQ(dma_source_transfer_active_mask(), 0u);
    EXPECT_EQ(peek(DICR) & ((1u << 26) | (1u << 15)), 1u << 26);
    EXPECT_EQ(peek(MADR(2)), 0x00FFFFFFu);

    // A last node longer than the start credit completes only when its last
    // word moved, and so does a list whose empty node spends the last credit.
    for (const bool empty_node : {false, true}) {
        ack_irqs();
        poke(DICR, 0x7F000000u | 0x00FF0000u);  // flags acknowledged
        g_gpu.words.clear();
        if (empty_node) {
            poke(0x3000, (39u << 24) | 0x3100);
            poke(0x3100, 0x3200);
            poke(0x3200, (1u << 24) | 0xFFFFFF);
        } else {
            poke(0x3000, (100u << 24) | 0xFFFFFF);
        }
        poke(MADR(2), 0x3000);
        poke(CHCR(2), START | LIST_MODE | FROM_RAM);
        EXPECT_TRUE(dma_source_transfer_active_mask() & (1u << 2)) << empty_node;
        EXPECT_EQ(peek(DICR) & (1u << 26), 0u) << empty_node;
        run_to((psx_get_cycle_count() & ~127ull) + 128);
        EXPECT_EQ(dma_source_transfer_active_mask(), 0u) << empty_node;
        EXPECT_EQ(g_gpu.words.size(), empty_node ? 40u : 100u);
        EXPECT_EQ(peek(DICR) & ((1u << 26) | (1u << 15)), 1u << 26) << empty_node;
    }
    // A node or a word past the controller's range ends the list forced.
    for (const bool in_node : {false, true}) {
        ack_irqs();
        poke(DICR, 0x7F000000u | 0x00FF0000u);
        g_gpu.words.clear();
        poke(0x1FFFF8, (4u << 24) | 0x3000);
        poke(MADR(2), in_node ? 0x1FFFF8 | 0x600000 : 0x800000);
        poke(CHCR(2), START | LIST_MODE | FROM_RAM);
        EXPECT_EQ(dma_source_transfer_active_mask(), 0u) << in_node;
        EXPECT_EQ(g_gpu.words.size(), in_node ? 1u : 0u);
        EXPECT_EQ(peek(DICR) & ((1u << 26) | (1u << 15)), 1u << 15) << in_node;
    }
    poke(DICR, 0x00FF0000u | (1u << 23));

    // Not ready: nothing moves until the GPU can take the node.
    g_gpu.words.clear();
    ready = 0;
    poke(MADR(2), 0x2000);
    poke(CHCR(2), START | LIST_MODE | FROM_RAM);
    run_to((psx_get_cycle_count() & ~127ull) + 256);
    EXPECT_TRUE(g_gpu.words.empty());
    EXPECT_TRUE(dma_source_transfer_active_mask() & (1u << 2));
    EXPECT_EQ(ll_row()[1], 1u) << "held";
    ready = 1;
    run_to((psx_get_cycle_count() & ~127ull) + 256);
    EXPECT_EQ(g_gpu.words.size(), 72u);
    EXPECT_EQ(dma_source_transfer_active_mask(), 0u);

    ready = -1;
    poke(MADR(2), 0x2000);
    EXPECT_EXIT(run_as_host([&] { poke(CHCR(2), START | LIST_MODE | FROM_RAM); }), ::testing::ExitedWithCode(2),
                "\\[dma-model\\] source GPU linked list: GPU state outside the profile");

    // Just past the profile's edges a command ends the run, unless the
    // reference GPU timing takes every command.
    ready = 1;
    for (const uint32_t outside : {0x02000000u, 0xE0FFFFFFu, 0xE7000000u}) {
        poke(0x2004, outside);
        EXPECT_EXIT(run_as_host([&] { poke(CHCR(2), START | LIST_MODE | FROM_RAM); }), ::testing::ExitedWithCode(2),
                    "\\[dma-model\\] source GPU linked list: command outside the bounded profile");
    }
    PsxStateServices reference{};
    reference.source_gpu_runtime_active = [] { return 1; };
    reference.source_gpu_runtime_dma_write = [] {};
    state_services_install(&reference);
    g_gpu.words.clear();
    poke(CHCR(2), START | LIST_MODE | FROM_RAM);
    run_to((psx_get_cycle_count() & ~127ull) + 512);
    state_services_reset_defaults();
    ASSERT_FALSE(g_gpu.words.empty());
    EXPECT_EQ(g_gpu.words[0].word, 0xE7000000u);
}

TEST_F(DmaSource, LinkedListRefusesCommandsOutsideTheBoundedProfile)
{
    start_model({{"PSX_GPU_DMA_MODEL", "calderine-2.2.2-bounded-linked-list"}});
    poke(0x2000, 0x01FFFFFF);
    poke(0x2004, 0x28FFFFFF);
    poke(MADR(2), 0x2000);
    EXPECT_EXIT(run_as_host([&] { poke(CHCR(2), START | LIST_MODE | FROM_RAM); }), ::testing::ExitedWithCode(2),
                "\\[dma-model\\] source GPU linked list: command outside the bounded profile");
}

TEST_F(DmaSource, StartsOutsideTheModelsProfileEndTheRun)
{
    static uint32_t expected_vram_words;
    const struct {
        int ch;
        uint32_t chcr, bcr, vram_words;
        const char* message;
    } cases[] = {
        {2, START | LIST_MODE, 0, 0, "source GPU linked list: direction to RAM"},
        {4, START | LIST_MODE | FROM_RAM, 4, 0, "source DMA: SyncMode 2/3 outside channel 2"},
        {2, START | BLOCK_MODE | FROM_RAM, (2u << 16) | 8, 15,
         "source GPU upload: the GPU is not expecting this many VRAM words"},
    };
    start_model({{"PSX_GPU_DMA_MODEL", "calderine-2.2.2-bounded-linked-list"}});
    PsxGpuDmaServices gpu{};
    gpu.gpu_dma_vram_upload_words = [] { return expected_vram_words; };
    gpu_dma_services_install(&gpu);
    for (const auto& c : cases) {
        expected_vram_words = c.vram_words;
        poke(BCR(c.ch), c.bcr);
        EXPECT_EXIT(run_as_host([&] { poke(CHCR(c.ch), c.chcr); }), ::testing::ExitedWithCode(2),
                    std::string("\\[dma-model\\] ") + c.message);
    }
    // Exactly the words the GPU expects is accepted; both blocks fit the start credit.
    expected_vram_words = 16;
    poke(CHCR(2), START | BLOCK_MODE | FROM_RAM);
    EXPECT_EQ(g_gpu.words.size(), 16u);
    EXPECT_EQ(peek(CHCR(2)) & START, 0u);
}

// Only a block upload from RAM must fit the VRAM words the GPU expects (a
// block count of 0 meaning 65536 blocks); a download or a sound block is
// never measured against them.
TEST_F(DmaSource, OnlyABlockUploadIsMeasuredAgainstTheGpusWords)
{
    start_model({{"PSX_GPU_DMA_MODEL", "calderine-2.2.2-vram-upload"}});
    PsxGpuDmaServices gpu{};
    gpu.gpu_dma_vram_upload_words = [] { return 2u; };
    gpu_dma_services_install(&gpu);
    poke(MADR(2), 0x1000);
    poke(BCR(2), (2u << 16) | 8);
    poke(CHCR(2), START | BLOCK_MODE);  // a download of 16 words
    EXPECT_EQ(dma_source_transfer_active_mask(), 0u);
    poke(MADR(4), 0x1000);
    poke(BCR(4), (1u << 16) | 4);
    poke(CHCR(4), START | BLOCK_MODE | FROM_RAM);
    run_to((psx_get_cycle_count() & ~127ull) + 256);
    EXPECT_EQ(g_spu_words.size(), 4u);
    poke(BCR(2), 16);  // 65536 blocks of 16 words
    EXPECT_EXIT(run_as_host([&] { poke(CHCR(2), START | BLOCK_MODE | FROM_RAM); }), ::testing::ExitedWithCode(2),
                "\\[dma-model\\] source GPU upload: the GPU is not expecting this many VRAM words");
}

TEST_F(DmaSource, BurstInSyncModeZeroHaltsTheCpuUntilTheGridFinishesIt)
{
    start_model({{"PSX_GPU_DMA_MODEL", "calderine-2.2.2-vram-upload"}});
    for (uint32_t i = 0; i < 100; ++i) poke(0x3000 + 4 * i, i);
    poke(MADR(2), 0x3000);
    poke(BCR(2), 100);
    const uint64_t t0 = psx_get_cycle_count();
    poke(CHCR(2), START | FROM_RAM);
    // 64 words at the start, the other 36 at the next edge, while the CPU waits.
    EXPECT_EQ(g_gpu.words.size(), 100u);
    EXPECT_EQ(psx_get_cycle_count(), (t0 & ~127ull) + 128);
    EXPECT_EQ(dma_cpu_source_halted(), 0);
    EXPECT_EQ(peek(CHCR(2)) & START, 0u);
}

// A burst that halts the CPU holds it to the grid edge that finishes it, from
// wherever between two edges it starts; inside a device service, with guest
// time frozen or during a lockstep replay the CPU is not held, and the burst
// goes on at the next edge served.
TEST_F(DmaSource, AHaltingBurstHoldsTheCpuOnlyWhenTimeIsItsToRun)
{
    const struct {
        const char* name;
        uint32_t offset;  // cycles past a grid edge at the start
        uint32_t edges;   // edges the held CPU waits: credit is earned from the start on
        int32_t* service;
        uint32_t* frozen;
        uint32_t* replay;
        bool reference = false;  // the reference GPU timing runs the clock
    } cases[] = {
        {"at an edge", 0, 1, nullptr, nullptr, nullptr},
        {"between edges", 37, 1, nullptr, nullptr, nullptr},
        {"just before an edge", 127, 2, nullptr, nullptr, nullptr},
        {"inside a device service", 37, 1, &psx_in_device_service, nullptr, nullptr},
        {"with guest time frozen", 37, 1, nullptr, &g_psx_guest_time_frozen, nullptr},
        {"in a lockstep replay", 37, 1, nullptr, nullptr, &g_ls_replay_active},
        {"under the reference GPU timing", 37, 1, nullptr, nullptr, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_model({{"PSX_GPU_DMA_MODEL", "calderine-2.2.2-vram-upload"}});
        g_gpu.words.clear();
        run_to((psx_get_cycle_count() & ~127ull) + 128 + c.offset);
        const uint64_t t0 = psx_get_cycle_count(), edge = (t0 & ~127ull) + 128;
        const bool held = !c.service && !c.frozen && !c.replay && !c.reference;
        PsxStateServices reference{};
        reference.source_gpu_runtime_active = [] { return 1; };
        reference.source_gpu_runtime_dma_write = [] {};
        if (c.reference) state_services_install(&reference);
        if (c.service) *c.service = 1;
        if (c.frozen) *c.frozen = 1;
        if (c.replay) *c.replay = 1;
        poke(MADR(2), 0x3000);
        poke(BCR(2), 100);
        poke(CHCR(2), START | FROM_RAM);
        if (c.service) *c.service = 0;
        if (c.frozen) *c.frozen = 0;
        if (c.replay) *c.replay = 0;
        if (c.reference) state_services_reset_defaults();
        EXPECT_EQ(psx_get_cycle_count(), held ? edge + 128 * (c.edges - 1) : t0);
        EXPECT_EQ(g_gpu.words.size(), held ? 100u : 64u);
        EXPECT_EQ(dma_cpu_source_halted(), held ? 0 : 1);
        if (!held) {
            EXPECT_EQ(dma_source_cycles_to_edge(), edge - t0);
            run_to(edge);
            EXPECT_EQ(g_gpu.words.size(), 100u);
            EXPECT_EQ(dma_cpu_source_halted(), 0);
        }
        EXPECT_EQ(dma_source_transfer_active_mask(), 0u);
        unsetenv("PSX_GPU_DMA_MODEL");
    }
}

TEST_F(DmaSource, RegistersSeenThroughTheReferenceCore)
{
    start_model({{"PSX_CD_DMA_MODEL", "calderine-2.2.2"}});
    // Offset 0xC mirrors CHCR, and CHCR keeps only the bits the reference core has.
    poke(MADR(2) + 0xC, 0xFFFFFFFEu & ~START);
    EXPECT_EQ(peek(CHCR(2)), 0x71770703u & ~START & ~1u);
    EXPECT_EQ(peek(MADR(2) + 0xC), peek(CHCR(2)));
    poke(DICR, 0x7F);
    EXPECT_EQ(peek(DICR) & 0x7F, 0x3Fu);
    // With the CD model alone a GPU burst is the normal engine's.
    psx_in_device_service = 1;
    poke(MADR(2), 0x3000);
    poke(BCR(2), 100);
    poke(CHCR(2), START | FROM_RAM);
    psx_in_device_service = 0;
    EXPECT_EQ(dma_source_transfer_active_mask() & (1u << 2), 0u);
    run_to((psx_get_cycle_count() & ~127ull) + 1024);
    // The PIO channel keeps the same bits, START included, and runs nothing;
    // the ordering-table clear always steps back.
    poke(CHCR(5), 0xFFFFFFFFu);
    EXPECT_EQ(peek(CHCR(5)), 0x71770703u);
    EXPECT_EQ(dma_source_transfer_active_mask(), 0u);
    poke(CHCR(6), 0xFFFFFFFFu & ~START & ~(1u << 28));
    EXPECT_EQ(peek(CHCR(6)), 0x40000002u);
    // A write without START leaves an idle channel idle.
    const DmaCdromRecord* ring = nullptr;
    const uint64_t records = dma_debug_get_cdrom_history(&ring);
    poke(MADR(3), 0x5000);
    poke(BCR(3), 4);
    poke(CHCR(3), 0);
    EXPECT_EQ(dma_source_transfer_active_mask(), 0u);
    EXPECT_EQ(dma_debug_get_cdrom_history(&ring), records) << "no CD transfer began";
}

TEST_F(DmaSource, CdMachineHaltsTheCpuFillsRamAndLeavesMadr)
{
    start_model({{"PSX_CD_DMA_MODEL", "calderine-2.2.2"}});
    static uint32_t next_word;
    next_word = 0xC0DE0000;
    PsxCdromServices cd{};
    cd.cdrom_dma_read_padded = [] { return next_word++; };
    cdrom_services_install(&cd);
    poke(MADR(3), 0x5000);
    poke(BCR(3), 20);
    const uint64_t t0 = psx_get_cycle_count();
    poke(CHCR(3), START);
    // Nine cycles a word: 8 words from the start credit, the rest at the next edge.
    EXPECT_EQ(psx_get_cycle_count(), (t0 & ~127ull) + 128);
    for (uint32_t i = 0; i < 20; ++i) EXPECT_EQ(peek(0x5000 + 4 * i), 0xC0DE0000u + i) << i;
    EXPECT_EQ(peek(0x5000 + 80), 0u);
    EXPECT_EQ(peek(MADR(3)), 0x5000u);
    EXPECT_EQ(peek(CHCR(3)) & START, 0u);
    EXPECT_EQ(dma_cdrom_transfer_active(), 0);
}

TEST_F(DmaSource, OrderingTableClearChainsDownwardAndWaitsForTheTrigger)
{
    start_model({{"PSX_INPUT_ROUTE_DMA_MODEL", "calderine-2.2.2-otc"}});
    poke(DICR, 0x00400000);  // channel 6 enabled, no master enable: the flag still counts
    ack_irqs();
    poke(MADR(6), 0x400C);
    poke(BCR(6), 4);
    poke(CHCR(6), START);  // no trigger: held
    EXPECT_TRUE(dma_source_transfer_active_mask() & (1u << 6));
    EXPECT_EQ(peek(0x400C), 0u);
    // The trigger reaches the running machine at its next grid edge.
    poke(CHCR(6), START | (1u << 28));
    EXPECT_EQ(peek(0x400C), 0u);
    run_to((psx_get_cycle_count() & ~127ull) + 128);
    EXPECT_EQ(dma_source_transfer_active_mask(), 0u);
    const uint32_t chain[] = {0x00FFFFFF, 0x4000, 0x4004, 0x4008};
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(peek(0x4000 + 4 * i), chain[i]) << i;
    EXPECT_EQ(peek(CHCR(6)) & START, 0u);
    EXPECT_EQ(peek(DICR), 0x40400000u);  // flag set, signal off
    EXPECT_FALSE(dma_irq());
}

TEST_F(DmaSource, StopWrittenMidTransferFinishesTheBlockWithoutCompleting)
{
    start_model({{"PSX_GPU_DMA_MODEL", "calderine-2.2.2-vram-upload"}});
    poke(MADR(4), 0x1000);
    poke(BCR(4), (2u << 16) | 10);
    poke(CHCR(4), START | BLOCK_MODE | FROM_RAM);
    ASSERT_EQ(g_spu_words.size(), 2u);
    ack_irqs();
    poke(CHCR(4), BLOCK_MODE | FROM_RAM);
    EXPECT_EQ(g_spu_words.size(), 10u);
    EXPECT_EQ(dma_source_transfer_active_mask(), 0u);
    EXPECT_FALSE(dma_irq());
}

TEST_F(DmaSource, MdecOutMachineStoresTheDecodersWordsWhereItPlacesThem)
{
    static uint32_t produced;
    produced = 0;
    start_model({});
    PsxMediaServices media{};
    media.mdec_source_active = [] { return 1; };
    media.mdec_dma_read_ready = [] { return 1; };
    // The decoder swaps each pair of words: +1 word, then -1 word.
    media.mdec_source_dma_read = [](uint32_t* index) {
        *index = (produced & 1) ? 0xFFFFFFFFu : 1u;
        return 0xD0 + produced++;
    };
    media_services_install(&media);
    interrupts_init();
    dma_init();
    ASSERT_TRUE(dma_src_active());
    EXPECT_EQ(peek(DPCR), 0u);
    poke(DPCR, ALL_ENABLED);
    poke(MADR(1), 0x6000);
    poke(BCR(1), (1u << 16) | 4);
    poke(CHCR(1), START | BLOCK_MODE);
    EXPECT_EQ(produced, 4u);
    const uint32_t want[] = {0xD1, 0xD0, 0xD3, 0xD2};
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(peek(0x6000 + 4 * i), want[i]) << i;
    EXPECT_EQ(peek(CHCR(1)) & START, 0u);
}

// Each model a variable may name turns on its own machines; an empty variable
// names none, and a value no table holds, or one without the input route it
// was recorded against, ends the run.
TEST_F(DmaSource, EachModelNameTurnsOnItsMachines)
{
    const struct {
        const char* var;
        const char* value;
        uint32_t flags, machines;  // machines: one bit per row, otc upload ll cd spu mdec_in mdec_out
    } cases[] = {
        {"PSX_GPU_DMA_MODEL", "", 0, 0},
        {"PSX_GPU_DMA_MODEL", "calderine-2.2.2-vram-upload", 0x11, 0x12},
        {"PSX_GPU_DMA_MODEL", "calderine-2.2.2-bounded-linked-list", 0x12, 0x16},
        {"PSX_GPU_DMA_MODEL", "calderine-2.2.2-bounded-quad", 0x13, 0x16},
        {"PSX_CD_DMA_MODEL", "calderine-2.2.2", 0x04, 0x08},
        {"PSX_INPUT_ROUTE_DMA_MODEL", "calderine-2.2.2-otc", 0x08, 0x01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        start_model({{c.var, c.value}});
        EXPECT_EQ(dma_src_flags(), c.flags);
        uint32_t machines = 0;
        for (int32_t row = -1; row <= 7; ++row) machines |= uint32_t(dma_src_machine_enabled(row)) << (row & 31);
        EXPECT_EQ(machines, c.machines);
        EXPECT_EQ(dma_src_active(), c.flags ? 1 : 0);
        EXPECT_EQ(dma_source_routed(), c.flags ? 1 : 0);
        unsetenv(c.var);
    }
    // Any route that names a file will do, however short.
    setenv("PSX_GPU_DMA_MODEL", "calderine-2.2.2-vram-upload", 1);
    setenv("PSX_INPUT_ROUTE_FILE", "r", 1);
    dma_init();
    EXPECT_EQ(dma_src_flags(), 0x11u);
    unsetenv("PSX_GPU_DMA_MODEL");
    const struct {
        const char* var;
        const char* value;
        const char* route;
        const char* message;
    } refused[] = {
        {"PSX_GPU_DMA_MODEL", "x", "route.bin", "invalid source GPU model or missing route"},
        {"PSX_GPU_DMA_MODEL", "calderine-2.2.2-vram-upload", nullptr, "invalid source GPU model or missing route"},
        {"PSX_GPU_DMA_MODEL", "calderine-2.2.2-vram-upload", "", "invalid source GPU model or missing route"},
        {"PSX_CD_DMA_MODEL", "calderine-2.2.2-otc", "route.bin", "invalid source CD model or missing route"},
        {"PSX_INPUT_ROUTE_DMA_MODEL", "calderine-2.2.2", "route.bin", "invalid source OTC model or missing route"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(std::string(r.value) + (r.route ? "" : " without a route"));
        setenv(r.var, r.value, 1);
        if (r.route) setenv("PSX_INPUT_ROUTE_FILE", r.route, 1);
        else unsetenv("PSX_INPUT_ROUTE_FILE");
        EXPECT_EXIT(run_as_host([] { dma_init(); }), ::testing::ExitedWithCode(2),
                    std::string("\\[dma-model\\] ") + r.message);
        unsetenv(r.var);
    }
}

// A stop written during a long burst moves at most 2048 more words before the
// machine ends.
TEST_F(DmaSource, AStopFinishesAtMost2048WordsOfTheOpenBlock)
{
    start_model({{"PSX_GPU_DMA_MODEL", "calderine-2.2.2-vram-upload"}});
    poke(MADR(4), 0x1000);
    poke(BCR(4), (1u << 16) | 3000);
    poke(CHCR(4), START | BLOCK_MODE | FROM_RAM);
    ASSERT_EQ(g_spu_words.size(), 2u);
    poke(CHCR(4), BLOCK_MODE | FROM_RAM);
    EXPECT_EQ(g_spu_words.size(), 2u + 2048);
    EXPECT_EQ(dma_source_transfer_active_mask(), 0u);
    std::vector<uint8_t> wire(dma_src_wire_bytes());
    dma_src_wire_write(wire.data());
    EXPECT_EQ(wire[40 * 4 + 8] | wire[40 * 4 + 9] << 8, 0) << "no words left in the stopped machine";
}

// An ordering-table clear longer than its start credit halts the CPU, which
// waits out the rest at the next grid edge.
TEST_F(DmaSource, ALongOrderingTableClearHaltsTheCpu)
{
    start_model({{"PSX_INPUT_ROUTE_DMA_MODEL", "calderine-2.2.2-otc"}});
    poke(MADR(6), 0x41FC);
    poke(BCR(6), 128);
    const uint64_t t0 = psx_get_cycle_count();
    poke(CHCR(6), START | (1u << 28));
    EXPECT_EQ(psx_get_cycle_count(), (t0 & ~127ull) + 128);
    EXPECT_EQ(dma_source_transfer_active_mask(), 0u);
    EXPECT_EQ(dma_cpu_source_halted(), 0);
    EXPECT_EQ(peek(0x4000), 0x00FFFFFFu);
    EXPECT_EQ(peek(0x41FC), 0x41F8u);
}

// While a block upload from RAM runs, CPU reads wait one word less than the
// block (at most 200 cycles); nothing once it ends.
TEST_F(DmaSource, ABlockUploadMakesCpuReadsWaitForTheBlock)
{
    PsxGpuDmaServices gpu{};
    gpu.gpu_dma_vram_upload_words = [] { return 0x100000u; };
    PsxLoadTimingHooks timing{};
    timing.dma_cpu_read_penalty = dma_cpu_read_penalty;
    for (const auto& [block, wait] : {std::pair<uint32_t, uint32_t>{16, 15}, {300, 200}, {202, 200}}) {
        SCOPED_TRACE(block);
        start_model({{"PSX_GPU_DMA_MODEL", "calderine-2.2.2-vram-upload"}});
        gpu_dma_services_install(&gpu);
        g_gpu.words.clear();
        poke(MADR(2), 0x1000);
        poke(BCR(2), (10u << 16) | block);
        poke(CHCR(2), START | BLOCK_MODE | FROM_RAM);
        ASSERT_TRUE(dma_source_transfer_active_mask() & (1u << 2));
        EXPECT_EQ(dma_cpu_source_halted(), 0);
        EXPECT_EQ(dma_cpu_read_penalty(), wait);
        EXPECT_EQ(dma_source_transfer_active(), 1);
        // A timed RAM read pays it on top of the region's own wait.
        CPUState ctx{};
        psx_cyc_readmem(&ctx, 0x1000, 4, 0, 0, 0);
        const uint32_t paid = ctx.load_stall_arm;
        load_timing_hooks_reset_defaults();
        psx_cyc_readmem(&ctx, 0x1000, 4, 0, 0, 0);
        EXPECT_EQ(paid - ctx.load_stall_arm, wait);
        load_timing_hooks_install(&timing);
        run_to(psx_get_cycle_count() + 40 * block);
        EXPECT_EQ(dma_source_transfer_active(), 0);
        EXPECT_EQ(dma_source_transfer_active_mask(), 0u);
        EXPECT_EQ(g_gpu.words.size(), 10u * block);
        EXPECT_EQ(dma_cpu_read_penalty(), 0u);
        unsetenv("PSX_GPU_DMA_MODEL");
    }
    // A download to RAM waits for no list room and still makes reads wait;
    // a block size of 0 makes them wait nothing.
    start_model({{"PSX_GPU_DMA_MODEL", "calderine-2.2.2-vram-upload"}});
    gpu.gpu_dma_source_ll_ready = [] { return 0; };
    gpu_dma_services_install(&gpu);
    poke(MADR(2), 0x1000);
    poke(BCR(2), (10u << 16) | 16);
    poke(CHCR(2), START | BLOCK_MODE);
    ASSERT_TRUE(dma_source_transfer_active_mask() & (1u << 2));
    EXPECT_EQ(dma_cpu_read_penalty(), 15u);
    EXPECT_GT(g_gpu.gpuread, 0u) << "a download does not wait for list room";
    poke(CHCR(2), BLOCK_MODE);
    gpu.gpu_dma_source_ll_ready = [] { return 1; };
    gpu_dma_services_install(&gpu);
    poke(BCR(2), 1u << 16);
    poke(CHCR(2), START | BLOCK_MODE | FROM_RAM);
    ASSERT_TRUE(dma_source_transfer_active_mask() & (1u << 2));
    EXPECT_EQ(dma_cpu_read_penalty(), 0u);
    poke(CHCR(2), BLOCK_MODE | FROM_RAM);

    // The wait follows the GPU's list room whenever the GPU has the model
    // served, at an edge or not, and ends with a stop.
    static int32_t room;
    room = 1;
    gpu.gpu_dma_source_ll_ready = [] { return room; };
    gpu_dma_services_install(&gpu);
    poke(BCR(2), (10u << 16) | 16);
    poke(CHCR(2), START | BLOCK_MODE | FROM_RAM);
    ASSERT_EQ(dma_cpu_read_penalty(), 15u);
    room = 0;
    dma_source_gpu_service_at_exact(psx_get_cycle_count());
    EXPECT_EQ(dma_cpu_read_penalty(), 0u);
    room = 1;
    dma_source_gpu_service_at(psx_get_cycle_count());
    EXPECT_EQ(dma_cpu_read_penalty(), 15u);
    room = 0;
    run_to((psx_get_cycle_count() & ~127ull) + 128);
    EXPECT_EQ(dma_cpu_read_penalty(), 0u) << "evaluated at the edge";
    room = 1;
    run_to((psx_get_cycle_count() & ~127ull) + 128);
    ASSERT_TRUE(dma_source_transfer_active_mask() & (1u << 2));
    EXPECT_EQ(dma_cpu_read_penalty(), 15u);
    poke(CHCR(2), BLOCK_MODE | FROM_RAM);
    EXPECT_EQ(dma_cpu_read_penalty(), 0u) << "stopped";
}

// Each machine pays its own cycles a word out of the credit the grid grants:
// the words moved by the start (64 cycles of credit) and by each grid edge
// after it show the price.
TEST_F(DmaSource, EachMachinePaysItsOwnCyclesAWord)
{
    static std::vector<uint64_t> at;
    const struct {
        const char* name;
        int ch;
        uint32_t chcr, bcr;
        std::vector<size_t> moved;  // by the start and by each of the next six grid edges
    } cases[] = {
        {"CD to RAM, 9 a word", 3, START, 60, {8, 22, 36, 50, 60, 60, 60}},
        {"CD from RAM, 1 a word", 3, START | FROM_RAM, 300, {}},  // 64, 192, 300: held two edges
        {"sound, 48 a word", 4, START | BLOCK_MODE | FROM_RAM, (1u << 16) | 20, {2, 4, 7, 10, 12, 15, 18}},
        {"chopped GPU upload, 8 a word", 2, START | FROM_RAM | (1u << 8), 60, {8, 24, 40, 56, 60, 60, 60}},
        {"GPU block upload, 1 a word and 7 a block", 2, START | BLOCK_MODE | FROM_RAM, (20u << 16) | 8,
         {32, 101, 160, 160, 160, 160, 160}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        at.clear();
        start_model({{"PSX_GPU_DMA_MODEL", "calderine-2.2.2-vram-upload"}, {"PSX_CD_DMA_MODEL", "calderine-2.2.2"}});
        PsxMediaServices media{};
        media.spu_dma_write = [](uint32_t) { at.push_back(psx_get_cycle_count()); };
        media_services_install(&media);
        PsxCdromServices cd{};
        cd.cdrom_dma_read_padded = [] {
            at.push_back(psx_get_cycle_count());
            return 0u;
        };
        cdrom_services_install(&cd);
        PsxGpuDmaServices gpu{};
        gpu.gpu_write_gp0 = [](uint32_t) { at.push_back(psx_get_cycle_count()); };
        gpu.gpu_dma_vram_upload_words = [] { return 0x100000u; };
        gpu_dma_services_install(&gpu);
        run_to((psx_get_cycle_count() & ~127ull) + 128);
        const uint64_t t0 = psx_get_cycle_count();
        poke(MADR(c.ch), 0x8000);
        poke(BCR(c.ch), c.bcr);
        poke(CHCR(c.ch), c.chcr);
        // Only a block upload makes CPU reads wait (one word less than its block).
        EXPECT_EQ(dma_cpu_read_penalty(), c.ch == 2 && (c.chcr & BLOCK_MODE) ? 7u : 0u);
        if (c.ch == 3 && (c.chcr & FROM_RAM)) {
            // No device sees these reads: the CPU is held until the edge that moves the last.
            const uint64_t edges = (psx_get_cycle_count() - t0) / 128;
            EXPECT_EQ(edges, 2u);
            continue;
        }
        run_to(t0 + 128 * 6);
        std::vector<size_t> moved;
        for (uint64_t edge = t0; edge <= t0 + 128 * 6; edge += 128)
            moved.push_back(size_t(std::count_if(at.begin(), at.end(), [&](uint64_t t) { return t <= edge; })));
        EXPECT_EQ(moved, c.moved);
        gpu_dma_services_reset_defaults();
        unsetenv("PSX_GPU_DMA_MODEL");
        unsetenv("PSX_CD_DMA_MODEL");
    }
}

// A cursor past the controller's address range ends the transfer where it
// stands: the channel stops without its completion, the forced interrupt
// comes, and a CD transfer's record closes with the words it moved.
TEST_F(DmaSource, ACursorPastTheAddressRangeEndsTheTransfer)
{
    const struct {
        const char* name;
        int ch;
        uint32_t madr, chcr;
        size_t moved;
    } cases[] = {
        {"a GPU burst", 2, 0x7FFFF0, START | FROM_RAM, 4},
        {"a CD transfer", 3, 0x7FFFF0, START, 4},
        {"a CD transfer at once", 3, 0x800000, START, 0},
        {"an ordering-table clear", 6, 0x800008, START | (1u << 28), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_model({{"PSX_GPU_DMA_MODEL", "calderine-2.2.2-vram-upload"},
                     {"PSX_CD_DMA_MODEL", "calderine-2.2.2"},
                     {"PSX_INPUT_ROUTE_DMA_MODEL", "calderine-2.2.2-otc"}});
        poke(DICR, 0x00FF0000u);  // every channel's flag enabled, no master enable
        ack_irqs();
        dma_debug_clear_cdrom_history();
        static size_t cd_words;
        cd_words = 0;
        PsxCdromServices cd{};
        cd.cdrom_dma_read_padded = [] { return uint32_t(++cd_words); };
        cdrom_services_install(&cd);
        g_gpu.words.clear();
        poke(MADR(c.ch), c.madr);
        poke(BCR(c.ch), 10);
        poke(CHCR(c.ch), c.chcr);
        EXPECT_EQ(dma_source_transfer_active_mask(), 0u);
        EXPECT_EQ(dma_cpu_source_halted(), 0);
        EXPECT_EQ(peek(CHCR(c.ch)) & (START | (1u << 28)), 0u);
        EXPECT_EQ(peek(DICR) & (1u << 15), 1u << 15) << "forced";
        EXPECT_EQ(peek(DICR) & (1u << (24 + c.ch)), 0u) << "not completed";
        EXPECT_TRUE(dma_irq());
        EXPECT_EQ(c.ch == 2 ? g_gpu.words.size() : c.ch == 3 ? cd_words : 0u, c.moved);
        if (c.ch == 3) {
            EXPECT_EQ(dma_cdrom_transfer_active(), 0);
            const DmaCdromRecord* ring = nullptr;
            ASSERT_EQ(dma_debug_get_cdrom_history(&ring), 1u);
            EXPECT_EQ(ring[0].requested_words, 10u);
            EXPECT_EQ(ring[0].moved_words, c.moved);
        }
        ack_irqs();
        poke(DICR, 0);
    }
}

namespace devices {
std::vector<uint32_t> got;
uint32_t next = 0, source = 0;
int ready = 1;
int32_t ll_ready = 1;
}  // namespace devices

// Each machine moves its words between RAM and its own device, either way,
// forwards or backwards, waiting while its device is not ready; a chopped
// burst leaves MADR and BCR where the words stopped.
TEST_F(DmaSource, EachMachineMovesWordsBetweenRamAndItsDevice)
{
    const struct {
        const char* name;
        int ch;
        uint32_t madr, chcr;
        std::vector<uint32_t> device, ram;  // what the device got; RAM at 0x9000 after
        uint32_t madr_after, bcr_after;
    } cases[] = {
        {"decoder input from RAM", 0, 0x9000, START | FROM_RAM, {0x100, 0x101, 0x102, 0x103},
         {0x100, 0x101, 0x102, 0x103}, 0x9000, 0x10004},
        {"decoder input to RAM", 0, 0x9000, START, {}, {0, 0, 0, 0}, 0x9000, 0x10004},
        {"GPU to RAM", 2, 0x9000, START, {}, {0xA0, 0xA1, 0xA2, 0xA3}, 0x9000, 0x10004},
        {"GPU to RAM backwards", 2, 0x900C, START | STEP_BACK, {}, {0xA3, 0xA2, 0xA1, 0xA0}, 0x900C, 0x10004},
        {"GPU from RAM chopped", 2, 0x9000, START | FROM_RAM | (1u << 8), {0x100, 0x101, 0x102, 0x103},
         {0x100, 0x101, 0x102, 0x103}, 0x9010, 0x10000},
        {"sound to RAM", 4, 0x9000, START | BLOCK_MODE, {}, {0xA0, 0xA1, 0xA2, 0xA3}, 0x9010, 4},
        {"sound from RAM with the chopping bit", 4, 0x9000, START | BLOCK_MODE | FROM_RAM | (1u << 8),
         {0x100, 0x101, 0x102, 0x103}, {0x100, 0x101, 0x102, 0x103}, 0x9010, 4},
        {"CD to RAM", 3, 0x9000, START, {}, {0xA0, 0xA1, 0xA2, 0xA3}, 0x9000, 0x10004},
        {"decoder output from RAM", 1, 0x9000, START | FROM_RAM, {}, {0x100, 0x101, 0x102, 0x103}, 0x9000, 0x10004},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_model({{"PSX_GPU_DMA_MODEL", "calderine-2.2.2-vram-upload"}, {"PSX_CD_DMA_MODEL", "calderine-2.2.2"}});
        devices::got.clear();
        devices::next = 0xA0;
        devices::ready = 1;
        PsxMediaServices media{};
        media.mdec_source_active = [] { return 1; };
        media.mdec_dma_write_ready = [] { return devices::ready; };
        media.mdec_dma_read_ready = [] { return devices::ready; };
        media.mdec_dma_write_word = [](uint32_t w) { devices::got.push_back(w); };
        media.spu_dma_write = [](uint32_t w) { devices::got.push_back(w); };
        media.spu_dma_read = [] { return devices::next++; };
        media_services_install(&media);
        PsxCdromServices cd{};
        cd.cdrom_dma_read_padded = [] { return devices::next++; };
        cdrom_services_install(&cd);
        PsxGpuDmaServices gpu{};
        gpu.gpu_write_gp0 = [](uint32_t w) { devices::got.push_back(w); };
        gpu.gpu_read_gpuread = [] { return devices::next++; };
        gpu.gpu_set_gp0_source = [](uint32_t a) { devices::source = a; };
        gpu_dma_services_install(&gpu);
        devices::source = 0;
        dma_init();
        poke(DPCR, ALL_ENABLED);
        for (uint32_t i = 0; i < 4; ++i) poke(0x9000 + 4 * i, 0x100 + i);
        poke(MADR(c.ch), c.madr);
        poke(BCR(c.ch), (1u << 16) | 4);
        poke(CHCR(c.ch), c.chcr);
        run_to((psx_get_cycle_count() & ~127ull) + 128 * 3);
        EXPECT_EQ(dma_source_transfer_active_mask(), 0u);
        EXPECT_EQ(peek(CHCR(c.ch)) & START, 0u);
        EXPECT_EQ(devices::got, c.device);
        std::vector<uint32_t> ram;
        for (uint32_t i = 0; i < 4; ++i) ram.push_back(peek(0x9000 + 4 * i));
        EXPECT_EQ(ram, c.ram);
        EXPECT_EQ(peek(MADR(c.ch)), c.madr_after);
        EXPECT_EQ(peek(BCR(c.ch)), c.bcr_after);
        if (c.ch == 2 && (c.chcr & FROM_RAM)) {
            EXPECT_EQ(devices::source & 0x1FFFFF, 0x900Cu) << "the last word's address";
        }
        if (c.ch == 3) {
            EXPECT_EQ(dirty_ram_is_dirty(0x9000), 1) << "code may have landed";
        }
        gpu_dma_services_reset_defaults();
        unsetenv("PSX_GPU_DMA_MODEL");
        unsetenv("PSX_CD_DMA_MODEL");
    }
}

// A machine whose device is not ready holds at its block, moving nothing and
// banking no credit, and goes on at the first grid edge after the device is ready.
TEST_F(DmaSource, AMachineHoldsWhileItsDeviceIsNotReady)
{
    const struct {
        const char* name;
        int ch;
        uint32_t chcr;
        int32_t not_ready;
        size_t at_ready;  // words moved at the first edge after: 128 cycles, none banked while held
    } cases[] = {
        {"GPU upload, no list room", 2, START | BLOCK_MODE | FROM_RAM, 0, 121},
        {"GPU upload, GPU busy", 2, START | BLOCK_MODE | FROM_RAM, -1, 121},
        {"decoder input", 0, START | BLOCK_MODE | FROM_RAM, 0, 128},
        {"decoder output", 1, START | BLOCK_MODE, 0, 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_model({{"PSX_GPU_DMA_MODEL", "calderine-2.2.2-vram-upload"}});
        devices::got.clear();
        devices::ready = c.not_ready;
        devices::ll_ready = c.not_ready;
        PsxMediaServices media{};
        media.mdec_source_active = [] { return 1; };
        media.mdec_dma_write_ready = [] { return devices::ready; };
        media.mdec_dma_read_ready = [] { return devices::ready; };
        media.mdec_dma_write_word = [](uint32_t w) { devices::got.push_back(w); };
        media.mdec_source_dma_read = [](uint32_t* index) {
            *index = 0;
            devices::got.push_back(0xD0);
            return 0xD0u;
        };
        media_services_install(&media);
        PsxGpuDmaServices gpu{};
        gpu.gpu_write_gp0 = [](uint32_t w) { devices::got.push_back(w); };
        gpu.gpu_dma_source_ll_ready = [] { return devices::ll_ready; };
        gpu.gpu_dma_vram_upload_words = [] { return 0x10000u; };
        gpu_dma_services_install(&gpu);
        dma_init();
        poke(DPCR, ALL_ENABLED);
        poke(MADR(c.ch), 0x9000);
        poke(BCR(c.ch), (1u << 16) | 300);
        poke(CHCR(c.ch), c.chcr);
        run_to((psx_get_cycle_count() & ~127ull) + 128 * 2);
        EXPECT_TRUE(dma_source_transfer_active_mask() & (1u << c.ch));
        EXPECT_TRUE(devices::got.empty());
        EXPECT_EQ(dma_cpu_read_penalty(), 0u);
        devices::ready = devices::ll_ready = 1;
        run_to((psx_get_cycle_count() & ~127ull) + 128);
        EXPECT_EQ(devices::got.size(), c.at_ready);
        run_to((psx_get_cycle_count() & ~127ull) + 128 * 3);
        EXPECT_EQ(dma_source_transfer_active_mask(), 0u);
        EXPECT_EQ(devices::got.size(), 300u);
        gpu_dma_services_reset_defaults();
        unsetenv("PSX_GPU_DMA_MODEL");
    }
}

// Every RAM store a machine makes, at its start or at a later grid edge,
// reaches the device store hook as the device's, not the CPU's.
TEST_F(DmaSource, StoresAtEveryEdgeAreTheDevicesStores)
{
    static std::vector<uint32_t> stores;
    stores.clear();
    start_model({{"PSX_GPU_DMA_MODEL", "calderine-2.2.2-vram-upload"}});
    ram_watch_set_device_store_hook([](uint32_t address) { stores.push_back(address); });
    poke(MADR(2), 0x9000);
    poke(BCR(2), 100);
    poke(CHCR(2), START);  // a burst from the GPU: 64 words now, 36 at the next edge
    ram_watch_set_device_store_hook(nullptr);
    ASSERT_EQ(stores.size(), 100u);
    for (uint32_t i = 0; i < 100; ++i) EXPECT_EQ(stores[i] & 0x1FFFFF, 0x9000u + 4 * i) << i;
    EXPECT_EQ(g_ram_watch_all, 0u) << "the device's watch ends with the transfer";
}

// A sound transfer's start is traced with its direction, words and RAM offset;
// only a CD transfer to RAM opens a CD record, with its words and address.
TEST_F(DmaSource, StartsAreTracedAndRecordedForTheirOwnChannels)
{
    static std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> events;
    const struct {
        const char* name;
        int ch;
        uint32_t chcr;
        std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> traced;
        uint32_t cd_records;
    } cases[] = {
        {"sound from RAM", 4, START | BLOCK_MODE | FROM_RAM, {{8, 20, 0x9000}}, 0},
        {"sound to RAM", 4, START | BLOCK_MODE, {{11, 20, 0x9000}}, 0},
        {"GPU to RAM", 2, START | BLOCK_MODE, {}, 0},
        {"CD from RAM", 3, START | BLOCK_MODE | FROM_RAM, {}, 0},
        {"CD to RAM", 3, START | BLOCK_MODE, {}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start_model({{"PSX_GPU_DMA_MODEL", "calderine-2.2.2-vram-upload"}, {"PSX_CD_DMA_MODEL", "calderine-2.2.2"}});
        events.clear();
        PsxMediaServices media{};
        media.audio_trace_event = [](uint32_t kind, uint32_t words, uint32_t offset) {
            events.emplace_back(kind, words, offset);
        };
        media_services_install(&media);
        dma_debug_clear_cdrom_history();
        poke(MADR(c.ch), 0x80009000u);
        poke(BCR(c.ch), (2u << 16) | 10);
        poke(CHCR(c.ch), c.chcr);
        run_to((psx_get_cycle_count() & ~127ull) + 128 * 8);
        EXPECT_EQ(events, c.traced);
        const DmaCdromRecord* ring = nullptr;
        EXPECT_EQ(dma_debug_get_cdrom_history(&ring), c.cd_records);
        if (c.cd_records) {
            EXPECT_EQ(ring[0].requested_words, 20u);
            EXPECT_EQ(ring[0].moved_words, 20u);
            EXPECT_EQ(ring[0].start_addr & 0x1FFFFF, 0x9000u);
        }
        EXPECT_EQ(dma_source_transfer_active_mask(), 0u);
        unsetenv("PSX_GPU_DMA_MODEL");
        unsetenv("PSX_CD_DMA_MODEL");
    }
}

// A stop written mid-node finishes the node the linked-list machine is in,
// word by word with their addresses, and goes no further; a stop of a CD
// transfer closes its record.
TEST_F(DmaSource, AStopFinishesTheOpenNodeAndClosesTheCdRecord)
{
    start_model({{"PSX_GPU_DMA_MODEL", "calderine-2.2.2-bounded-linked-list"}, {"PSX_CD_DMA_MODEL", "calderine-2.2.2"}});
    poke(0x2000, (200u << 24) | 0x2400);
    for (uint32_t i = 0; i < 200; ++i) poke(0x2004 + 4 * i, i);
    poke(0x2400, (1u << 24) | 0xFFFFFF);
    poke(0x2404, 0xABCD);
    poke(MADR(2), 0x2000);
    poke(CHCR(2), START | LIST_MODE | FROM_RAM);
    ASSERT_EQ(g_gpu.words.size(), 64u - 15);
    ack_irqs();
    poke(CHCR(2), LIST_MODE | FROM_RAM);
    ASSERT_EQ(g_gpu.words.size(), 200u);
    for (uint32_t i = 0; i < 200; ++i) {
        EXPECT_EQ(g_gpu.words[i].word, i);
        EXPECT_EQ(g_gpu.words[i].source, 0x2004u + 4 * i);
    }
    EXPECT_EQ(dma_source_transfer_active_mask(), 0u);
    EXPECT_FALSE(dma_irq());

    dma_debug_clear_cdrom_history();
    poke(MADR(3), 0x5000);
    poke(BCR(3), (2u << 16) | 10);
    poke(CHCR(3), START | BLOCK_MODE);
    const DmaCdromRecord* ring = nullptr;
    ASSERT_EQ(dma_debug_get_cdrom_history(&ring), 1u);
    EXPECT_EQ(ring[0].moved_words, 0u) << "open";
    poke(MADR(4), 0x6000);
    poke(BCR(4), (1u << 16) | 10);
    poke(CHCR(4), START | BLOCK_MODE | FROM_RAM);
    poke(CHCR(4), BLOCK_MODE | FROM_RAM);  // another channel's stop
    ASSERT_EQ(dma_debug_get_cdrom_history(&ring), 1u);
    EXPECT_EQ(ring[0].moved_words, 0u) << "still open";
    poke(CHCR(3), BLOCK_MODE);
    ASSERT_EQ(dma_debug_get_cdrom_history(&ring), 1u);
    EXPECT_EQ(ring[0].requested_words, 20u);
    EXPECT_GT(ring[0].moved_words, 0u) << "closed";
    EXPECT_EQ(dma_source_transfer_active_mask(), 0u);
}

// A perturbation names one field of the model, a wait, the decoder clock or
// a machine's field by row and name, and flips its lowest bit; any other name
// changes nothing.
TEST_F(DmaSource, APerturbationFlipsTheFieldItNames)
{
    start_model({{"PSX_GPU_DMA_MODEL", "calderine-2.2.2-vram-upload"}});
    const struct {
        const char* name;
        int at;  // wire byte flipped, -1 none
    } cases[] = {
        {"wait.live", 280},         {"wait.published", 284},       {"mdec.clock", 288},
        {"otc.running", 0},         {"upload.held", 43},           {"ll.cursor", 84},
        {"spu.credit", 188},        {"mdec_out.served_until", 272}, {"mdec_in.link", 224},
        {"cd.node_count", 140},     {"spu.nothing", -1},           {"sp.running", -1},
        {"spux.running", -1},       {"running", -1},               {"wait.live2", -1},
        {"otc.", -1},
    };
    EXPECT_EQ(dma_src_perturb(nullptr), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> before(dma_src_wire_bytes()), after(before.size());
        dma_src_wire_write(before.data());
        EXPECT_EQ(dma_src_perturb(c.name), c.at >= 0 ? 1 : 0);
        dma_src_wire_write(after.data());
        if (c.at >= 0) before[size_t(c.at)] ^= 1;
        EXPECT_EQ(after, before);
        if (c.at >= 0) dma_src_perturb(c.name);
    }
}

// Until the next grid edge: none while no machine runs, else the cycles left
// (1 once the edge is due but not yet served). The GPU's service runs the
// edges up to its cycle and then the machines to that very cycle.
TEST_F(DmaSource, TheGridEdgeAndTheGpusServiceCycles)
{
    start_model({{"PSX_GPU_DMA_MODEL", "calderine-2.2.2-vram-upload"}});
    EXPECT_EQ(dma_source_cycles_to_edge(), psxclock::NO_EVENT);
    run_to((psx_get_cycle_count() & ~127ull) + 128);
    const uint64_t t0 = psx_get_cycle_count();
    poke(MADR(4), 0x1000);
    poke(BCR(4), (1u << 16) | 20);
    poke(CHCR(4), START | BLOCK_MODE | FROM_RAM);
    ASSERT_EQ(g_spu_words.size(), 2u);
    EXPECT_EQ(dma_source_cycles_to_edge(), 128u);
    psx_advance_cycles(37);
    EXPECT_EQ(dma_source_cycles_to_edge(), 91u);
    psx_advance_cycles(91);
    EXPECT_EQ(dma_source_cycles_to_edge(), 1u);
    psx_advance_cycles(200);
    // The edge at t0 + 128 (two words), then 72 cycles more to t0 + 200 (two more).
    dma_source_gpu_service_at(t0 + 200);
    EXPECT_EQ(g_spu_words.size(), 6u);
    std::vector<uint8_t> wire(dma_src_wire_bytes());
    dma_src_wire_write(wire.data());
    uint64_t clock = 0;
    for (int i = 7; i >= 0; --i) clock = clock << 8 | wire[288 + i];
    EXPECT_EQ(clock, t0 + 200) << "the decoder clock records how far the grid served";
    EXPECT_EQ(dma_source_cycles_to_edge(), 1u) << "the edge at t0 + 256 is due";
    dma_source_gpu_service_at_exact(t0 + 250);  // 50 cycles: one word
    EXPECT_EQ(g_spu_words.size(), 7u);
    dma_source_mdec_service_at_exact(t0 + 250);
    EXPECT_EQ(g_spu_words.size(), 7u);
    dma_source_service_to_now();
    EXPECT_EQ(g_spu_words.size(), 7u) << "the edge at t0 + 256 pays six cycles of the debt";
    EXPECT_EQ(dma_source_cycles_to_edge(), uint32_t(t0 + 384 - psx_get_cycle_count()));
    run_to(t0 + 384);
    EXPECT_EQ(g_spu_words.size(), 10u);
}

// A CD transfer to RAM marks the pages its words reached as changed code and
// hands the sectors it brought to the overlay capture, from its start; a
// second transfer on a channel starts its machine afresh.
TEST_F(DmaSource, ACdTransferMarksItsPagesAndIsCaptured)
{
    static std::vector<std::pair<uint32_t, uint32_t>> captured;
    captured.clear();
    start_model({{"PSX_GPU_DMA_MODEL", "calderine-2.2.2-vram-upload"}, {"PSX_CD_DMA_MODEL", "calderine-2.2.2"}});
    PsxSetupServices setup{};
    setup.overlay_capture_on_dma = [](uint32_t offset, uint32_t bytes, const uint8_t*) {
        captured.push_back({offset, bytes});
    };
    setup_services_install(&setup);
    dirty_ram_pages_reset();
    ASSERT_EQ(dirty_ram_is_dirty(0x21000), 0);
    poke(MADR(3), 0x80021FF0u);
    poke(BCR(3), 4);
    poke(CHCR(3), START);
    setup_services_reset_defaults();
    EXPECT_EQ(dma_source_transfer_active_mask(), 0u);
    EXPECT_EQ(dirty_ram_is_dirty(0x21FFC), 1);
    EXPECT_EQ(dirty_ram_is_dirty(0x22000), 0) << "the last word ends its page";
    const std::vector<std::pair<uint32_t, uint32_t>> want = {{0x21FF0, 16}};
    EXPECT_EQ(captured, want);

    for (int round = 0; round < 2; ++round) {
        poke(MADR(4), 0x1000);
        poke(BCR(4), (1u << 16) | 10);
        poke(CHCR(4), START | BLOCK_MODE | FROM_RAM);
        std::vector<uint8_t> wire(dma_src_wire_bytes());
        dma_src_wire_write(wire.data());
        EXPECT_EQ(wire[40 * 4 + 20], 1u) << "one block begun, round " << round;
        poke(CHCR(4), BLOCK_MODE | FROM_RAM);
    }
}

// With the movie decoder's reference model alone the section carries its two
// machines in an "SMD1" block; loaded, a transfer under way goes on from them.
TEST_F(DmaSource, TheDecoderBlockCarriesItsMachinesAlone)
{
    static uint32_t produced;
    produced = 0;
    start_model({});
    PsxMediaServices media{};
    media.mdec_source_active = [] { return 1; };
    media.mdec_dma_read_ready = [] { return produced < 4 ? 1 : 0; };  // the decoder stalls after one block
    media.mdec_source_dma_read = [](uint32_t* index) {
        *index = 0;
        return 0xD0 + produced++;
    };
    media_services_install(&media);
    interrupts_init();
    dma_init();
    poke(DPCR, ALL_ENABLED);
    poke(MADR(1), 0x6000);
    poke(BCR(1), (2u << 16) | 4);
    poke(CHCR(1), START | BLOCK_MODE);
    ASSERT_TRUE(dma_source_transfer_active_mask() & (1u << 1)) << "held before its second block";
    ASSERT_EQ(dma_snapshot_bytes(), 271u + 56u);
    std::vector<uint8_t> image(dma_snapshot_bytes());
    StateWriter w;
    state_writer_init(&w, image.data(), image.size());
    dma_snapshot_write(&w);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&image[271]), 4), "SMD1");

    struct Bad {
        const char* what;
        uint32_t at;
        uint8_t value;
    } const bad[] = {
        {"tag", 271, 'X'},
        {"stage without running", 271 + 12 + 22, 0},  // mdec_out running cleared, its stage set
        {"MDEC record active under the model", 110, 1},
    };
    for (const Bad& b : bad) {
        std::vector<uint8_t> copy = image;
        copy[b.at] = b.value;
        if (std::string(b.what) == "stage without running") copy[271 + 12 + 22 + 1] = 1;
        EXPECT_EQ(dma_snapshot_validate(copy.data(), uint32_t(copy.size())), 0) << b.what;
    }
    EXPECT_EQ(dma_snapshot_validate(image.data(), 271 + 56 + 308), 0) << "a section for another configuration";

    poke(CHCR(1), 0);  // the transfer stopped since
    ASSERT_FALSE(dma_source_transfer_active_mask() & (1u << 1));
    ASSERT_EQ(dma_snapshot_read(image.data(), uint32_t(image.size())), 1);
    EXPECT_TRUE(dma_source_transfer_active_mask() & (1u << 1)) << "the machine is rebuilt from the block";
    produced = 0;
    dma_source_service_to_now();
    run_to(psx_get_cycle_count() + 512);
    EXPECT_EQ(peek(0x6010), 0xD0u) << "the second block lands after the first";
    EXPECT_EQ(peek(CHCR(1)) & START, 0u);
}

// The model's block says whether the reference GPU timing ran beside it: an
// image from a run with it does not load into one without it, or the reverse.
TEST_F(DmaSource, TheSourceBlockNamesTheReferenceGpuTiming)
{
    start_model({{"PSX_GPU_DMA_MODEL", "calderine-2.2.2-vram-upload"}});
    std::vector<uint8_t> image[2];
    for (const int reference : {0, 1}) {
        PsxStateServices services{};
        services.source_gpu_runtime_active = reference ? [] { return 1; } : [] { return 0; };
        state_services_install(&services);
        image[reference].resize(dma_snapshot_bytes());
        StateWriter w;
        state_writer_init(&w, image[reference].data(), image[reference].size());
        dma_snapshot_write(&w);
    }
    ASSERT_EQ(image[1].size(), 271u + 308u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image[1].data()) + 271, 4), "SDB1");
    EXPECT_EQ(dma_snapshot_validate(image[1].data(), uint32_t(image[1].size())), 1);
    EXPECT_EQ(dma_snapshot_validate(image[0].data(), uint32_t(image[0].size())), 0);
    state_services_reset_defaults();
    EXPECT_EQ(dma_snapshot_validate(image[0].data(), uint32_t(image[0].size())), 1);
    EXPECT_EQ(dma_snapshot_validate(image[1].data(), uint32_t(image[1].size())), 0);
}

// The model's block names the RAM size it was recorded with: a machine with
// another amount of RAM refuses it, in either direction.
TEST_F(DmaSource, ASourceBlockFromAnotherRamSizeIsRefused)
{
    start_model({{"PSX_GPU_DMA_MODEL", "calderine-2.2.2-vram-upload"}});
    const auto image_with = [&](int eight_mib) {
        psx_mod_set_main_ram_8mb(eight_mib);
        machine_memory_init_file(bios_);
        std::vector<uint8_t> image(dma_snapshot_bytes());
        StateWriter w;
        state_writer_init(&w, image.data(), image.size());
        dma_snapshot_write(&w);
        return image;
    };
    const std::vector<uint8_t> image[2] = {image_with(0), image_with(1)};
    ASSERT_EQ(image[0].size(), 271u + 308u);
    const auto ram_field = [](const std::vector<uint8_t>& b) { return state_fields::Reader{&b[271 + 8]}.get(4); };
    EXPECT_EQ(ram_field(image[1]), 0x800000u);
    EXPECT_EQ(ram_field(image[0]), 0x200000u);
    for (const int eight_mib : {1, 0}) {
        psx_mod_set_main_ram_8mb(eight_mib);
        machine_memory_init_file(bios_);
        ASSERT_EQ(memory_get_ram_bytes(), eight_mib ? 0x800000u : 0x200000u);
        EXPECT_EQ(dma_snapshot_validate(image[eight_mib].data(), uint32_t(image[eight_mib].size())), 1) << eight_mib;
        EXPECT_EQ(dma_snapshot_validate(image[!eight_mib].data(), uint32_t(image[!eight_mib].size())), 0) << eight_mib;
    }
}

// A CPU wait longer than the model ever sets (200 cycles) comes from a
// damaged or foreign file: the section is refused, whichever wait carries it.
TEST_F(DmaSource, AWaitLongerThanTheModelSetsIsRefused)
{
    start_model({{"PSX_GPU_DMA_MODEL", "calderine-2.2.2-vram-upload"}});
    constexpr uint32_t WAIT_LIVE = 271 + 12 + 7 * 40, WAIT_PUBLISHED = WAIT_LIVE + 4;
    for (const uint32_t at : {WAIT_LIVE, WAIT_PUBLISHED}) {
        for (const uint32_t wait : {200u, 201u}) {
            std::vector<uint8_t> image(dma_snapshot_bytes());
            StateWriter w;
            state_writer_init(&w, image.data(), image.size());
            dma_snapshot_write(&w);
            ASSERT_EQ(state_fields::Reader{&image[at]}.get(4), 0u) << at;
            for (int i = 0; i < 4; ++i) image[at + i] = uint8_t(wait >> (8 * i));
            EXPECT_EQ(dma_snapshot_validate(image.data(), uint32_t(image.size())), wait <= 200) << at << " " << wait;
        }
    }
}

// What a configured model runs itself cannot also be under way in the
// controller's own records: a list walk under the linked-list model, a
// delayed sound completion under the SPU machine. Other configurations
// accept the same records.
TEST_F(DmaSource, ControllerWorkTheModelRunsItselfIsRefused)
{
    constexpr uint32_t WALK_ACTIVE = 164, SPU_DELAYED_PENDING = 208 + 9 * 4;
    const struct {
        const char *var, *model;
        uint32_t at;
        int valid;
    } cases[] = {
        {"PSX_GPU_DMA_MODEL", "calderine-2.2.2-bounded-linked-list", WALK_ACTIVE, 0},
        {"PSX_GPU_DMA_MODEL", "calderine-2.2.2-bounded-quad", WALK_ACTIVE, 0},
        {"PSX_GPU_DMA_MODEL", "calderine-2.2.2-vram-upload", WALK_ACTIVE, 1},  // lists stay the controller's
        {"PSX_GPU_DMA_MODEL", "calderine-2.2.2-vram-upload", SPU_DELAYED_PENDING, 0},
        {"PSX_CD_DMA_MODEL", "calderine-2.2.2", WALK_ACTIVE, 1},
        {"PSX_CD_DMA_MODEL", "calderine-2.2.2", SPU_DELAYED_PENDING, 1},
    };
    for (const auto& c : cases) {
        unsetenv("PSX_GPU_DMA_MODEL");
        unsetenv("PSX_CD_DMA_MODEL");
        start_model({{c.var, c.model}});
        std::vector<uint8_t> image(dma_snapshot_bytes());
        ASSERT_EQ(image.size(), 271u + 308u) << c.model;
        StateWriter w;
        state_writer_init(&w, image.data(), image.size());
        dma_snapshot_write(&w);
        ASSERT_EQ(dma_snapshot_validate(image.data(), uint32_t(image.size())), 1) << c.model;
        image[c.at] = 1;
        EXPECT_EQ(dma_snapshot_validate(image.data(), uint32_t(image.size())), c.valid) << c.model << " byte " << c.at;
        EXPECT_EQ(dma_snapshot_read(image.data(), uint32_t(image.size())), c.valid) << c.model << " byte " << c.at;
    }
}

// With the decoder's model and a source model both configured the section
// carries both blocks, which must agree on the decoder's machines; record
// flags other than 0 and 1 are refused once a model runs.
TEST_F(DmaSource, BothBlocksAgreeAndRecordFlagsAreZeroOrOne)
{
    start_model({{"PSX_GPU_DMA_MODEL", "calderine-2.2.2-vram-upload"}});
    PsxMediaServices media{};
    media.mdec_source_active = [] { return 1; };
    media_services_install(&media);
    ASSERT_EQ(dma_snapshot_bytes(), 271u + 56u + 308u);
    std::vector<uint8_t> image(dma_snapshot_bytes());
    StateWriter w;
    state_writer_init(&w, image.data(), image.size());
    dma_snapshot_write(&w);
    ASSERT_EQ(dma_snapshot_validate(image.data(), uint32_t(image.size())), 1);
    constexpr uint32_t MDEC_IN_CURSOR = 271 + 12 + 2, CDROM_ACTIVE = 128, CDROM_STARTED = 129,
                       CH0_DELAYED_PENDING = 208;
    const struct {
        const char* what;
        uint32_t at;
        uint8_t value;
    } bad[] = {
        {"the decoder block's cursor not the source block's", MDEC_IN_CURSOR, 5},
        {"a CD record active flag of 2", CDROM_ACTIVE, 2},
        {"a CD record started flag of 2", CDROM_STARTED, 2},
        {"a delayed completion pending flag of 2", CH0_DELAYED_PENDING, 2},
    };
    for (const auto& b : bad) {
        std::vector<uint8_t> copy = image;
        copy[b.at] = b.value;
        EXPECT_EQ(dma_snapshot_validate(copy.data(), uint32_t(copy.size())), 0) << b.what;
    }
    media_services_reset_defaults();
}

TEST_F(DmaSource, TheStateSectionCarriesTheMachinesMidTransfer)
{
    start_model({{"PSX_GPU_DMA_MODEL", "calderine-2.2.2-vram-upload"}});
    for (uint32_t i = 0; i < 10; ++i) poke(0x1000 + 4 * i, 0xA000 + i);
    poke(MADR(4), 0x1000);
    poke(BCR(4), (1u << 16) | 10);
    poke(CHCR(4), START | BLOCK_MODE | FROM_RAM);
    ASSERT_EQ(dma_snapshot_bytes(), 271u + 308u);
    std::vector<uint8_t> image(dma_snapshot_bytes());
    StateWriter w;
    state_writer_init(&w, image.data(), image.size());
    dma_snapshot_write(&w);
    const uint64_t saved_at = psx_get_cycle_count();

    run_to(saved_at + 200);
    const std::vector<uint32_t> first(g_spu_words.begin() + 2, g_spu_words.end());
    ASSERT_EQ(first.size(), 2u);

    // A machine that cannot exist is refused; the saved one resumes where it was.
    std::vector<uint8_t> bad = image;
    bad[271 + 12 + 40 * 4] = 2;  // spu: running
    EXPECT_EQ(dma_snapshot_validate(bad.data(), uint32_t(bad.size())), 0);
    EXPECT_EQ(dma_snapshot_validate(image.data(), 271), 0);
    ASSERT_EQ(dma_snapshot_read(image.data(), uint32_t(image.size())), 1);
    g_spu_words.resize(2);
    EXPECT_TRUE(dma_source_transfer_active_mask() & (1u << 4));
    psx_cycles_reset_for_boot();  // the clock goes back to where the image was taken
    ASSERT_EQ(psx_get_cycle_count(), saved_at);
    run_to(saved_at + 200);
    EXPECT_EQ(std::vector<uint32_t>(g_spu_words.begin() + 2, g_spu_words.end()), first);
}

}  // namespace

namespace {

// The model's own wire: 296 bytes restored unchecked; any other length refused.
// One machine's fields as the wire carries them (40 bytes a row).
struct WireRow {
    uint32_t running, halts_cpu, stage, held, cursor, words_left, blk_words, blk_pos, node_count, link;
    int32_t credit;
    bool operator==(const WireRow&) const = default;
};
WireRow wire_row(int row)
{
    std::vector<uint8_t> wire(dma_src_wire_bytes());
    dma_src_wire_write(wire.data());
    const uint8_t* p = wire.data() + 40 * row;
    auto u32 = [&](int at) { return uint32_t(p[at] | p[at + 1] << 8 | p[at + 2] << 16 | uint32_t(p[at + 3]) << 24); };
    return {p[0], p[1], p[2], p[3], u32(4), u32(8), u32(12), u32(16), u32(20), u32(24), int32_t(u32(28))};
}
std::ostream& operator<<(std::ostream& os, const WireRow& r)
{
    return os << "running " << r.running << " halts " << r.halts_cpu << " stage " << r.stage << " held " << r.held
              << " cursor " << r.cursor << " left " << r.words_left << " blk " << r.blk_words << " pos " << r.blk_pos
              << " nodes " << r.node_count << " link " << r.link << " credit " << r.credit;
}

// A machine's bookkeeping mid-transfer, as the state image and the wire carry
// it: where its block started and stands, the blocks or nodes begun, its
// credit and whether it holds for its device or the trigger.
TEST_F(DmaSource, TheWireShowsEachMachinesBookkeeping)
{
    static int32_t ready;
    start_model({{"PSX_GPU_DMA_MODEL", "calderine-2.2.2-bounded-linked-list"},
                 {"PSX_INPUT_ROUTE_DMA_MODEL", "calderine-2.2.2-otc"}});
    PsxGpuDmaServices gpu{};
    gpu.gpu_dma_source_ll_ready = [] { return ready; };
    gpu.gpu_dma_vram_upload_words = [] { return 0x10000u; };
    gpu_dma_services_install(&gpu);

    // Sound: one block of ten words, two paid by the start credit.
    poke(MADR(4), 0x1000);
    poke(BCR(4), (1u << 16) | 10);
    poke(CHCR(4), START | BLOCK_MODE | FROM_RAM);
    EXPECT_EQ(wire_row(4), (WireRow{1, 0, 1, 0, 0x1008, 8, 10, 2, 1, 0x1000, -32}));
    int32_t live[3] = {9, 9, 9};
    dma_source_dma_live(&live[0], &live[1], &live[2]);
    EXPECT_EQ(std::vector<int32_t>(live, live + 3), (std::vector<int32_t>{0, 0, 1}));
    dma_source_dma_live(nullptr, nullptr, nullptr);

    // The ordering-table clear waits for its trigger.
    poke(MADR(6), 0x400C);
    poke(BCR(6), 4);
    poke(CHCR(6), START);
    EXPECT_EQ(wire_row(0), (WireRow{1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));

    // A GPU upload waits for room; at the next edge its 128 cycles pay for
    // two blocks of 40 words (7 each) and 27 words of the third.
    run_to((psx_get_cycle_count() & ~127ull) + 128);
    ready = 0;
    poke(MADR(2), 0x3000);
    poke(BCR(2), (3u << 16) | 40);
    poke(CHCR(2), START | BLOCK_MODE | FROM_RAM);
    EXPECT_EQ(wire_row(1), (WireRow{1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}));
    ready = 1;
    run_to(psx_get_cycle_count() + 128);
    EXPECT_EQ(wire_row(1), (WireRow{1, 0, 1, 0, 0x31AC, 13, 40, 27, 3, 0x3140, 0}));
    // A stop ends a machine with no words left and no credit or debt.
    ASSERT_NE(wire_row(4).credit, 0);
    poke(CHCR(4), BLOCK_MODE | FROM_RAM);
    const WireRow stopped = wire_row(4);
    EXPECT_EQ(stopped.running, 0u);
    EXPECT_EQ(stopped.words_left, 0u);
    EXPECT_EQ(stopped.credit, 0);
    dma_source_dma_live(&live[0], &live[1], &live[2]);
    EXPECT_EQ(live[0], 1);
    EXPECT_EQ(live[1], 0);
    // An ordering-table clear started where the CPU is not held: the start
    // credit pays 64 of its 128 words, and the rest halts the CPU.
    poke(CHCR(6), 0);
    psx_in_device_service = 1;
    poke(MADR(6), 0x41FC);
    poke(BCR(6), 128);
    poke(CHCR(6), START | (1u << 28));
    psx_in_device_service = 0;
    EXPECT_EQ(wire_row(0), (WireRow{1, 1, 1, 0, 0x40FC, 64, 128, 64, 1, 0, 0}));
    run_to((psx_get_cycle_count() & ~127ull) + 128);
    EXPECT_EQ(wire_row(0).running, 0u);
}

TEST_F(DmaSource, WireCarriesTheMachinesWithoutChecks)
{
    start_model({{"PSX_GPU_DMA_MODEL", "calderine-2.2.2-vram-upload"}});
    for (uint32_t i = 0; i < 10; ++i) poke(0x1000 + 4 * i, 0xA000 + i);
    poke(MADR(4), 0x1000);
    poke(BCR(4), (1u << 16) | 10);
    poke(CHCR(4), START | BLOCK_MODE | FROM_RAM);
    ASSERT_EQ(dma_src_wire_bytes(), 296u);
    const PsxStateSection* section = psx_state_section(30);
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(section->bytes(), 296u);
    std::vector<uint8_t> wire(296);
    dma_src_wire_write(wire.data());
    EXPECT_EQ(wire[40 * 4], 1u);  // spu: running

    std::vector<uint8_t> odd = wire;
    odd[40 * 4] = 7;  // a running flag the block check would refuse
    EXPECT_EQ(dma_src_wire_read(odd.data(), 295), 0);
    EXPECT_EQ(dma_src_wire_read(nullptr, 296), 0);
    ASSERT_EQ(dma_src_wire_read(odd.data(), 296), 1);
    std::vector<uint8_t> back(296);
    dma_src_wire_write(back.data());
    EXPECT_EQ(back, odd);
    ASSERT_EQ(dma_src_wire_read(wire.data(), 296), 1);
    EXPECT_TRUE(dma_source_transfer_active_mask() & (1u << 4));
}

TEST_F(DmaSource, WireSectionIsAbsentWithoutAModel)
{
    const PsxStateSection* section = psx_state_section(30);
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(section->bytes(), 0u);
}

}  // namespace

namespace {

void put(std::vector<uint8_t>& b, size_t at, uint64_t v, int n)
{
    for (int i = 0; i < n; ++i) b[at + i] = uint8_t(v >> (8 * i));
}
uint64_t get(const std::vector<uint8_t>& b, size_t at, int n) { return state_fields::Reader{&b[at]}.get(n); }

std::vector<uint8_t> save_section()
{
    std::vector<uint8_t> image(dma_snapshot_bytes());
    StateWriter w;
    state_writer_init(&w, image.data(), image.size());
    dma_snapshot_write(&w);
    return image;
}

// One field written at `at` (n bytes), and whether the section is then taken.
struct Field {
    const char* what;
    uint32_t at;
    uint64_t value;
    int n;
    int valid;
};

void check_fields(const std::vector<uint8_t>& image, std::initializer_list<Field> fields,
                  std::initializer_list<Field> with = {})
{
    for (const Field& f : fields) {
        std::vector<uint8_t> copy = image;
        for (const Field& w : with) put(copy, w.at, w.value, w.n);
        put(copy, f.at, f.value, f.n);
        EXPECT_EQ(dma_snapshot_validate(copy.data(), uint32_t(copy.size())), f.valid) << f.what;
    }
}

constexpr uint32_t WALK = 164, RECORDS = 92, DELAYED = 208;

// Every rule of the controller's records, the walk and the source block, each
// at its limit (taken) and one past it (refused), on one machine per row.
TEST_F(DmaSource, EveryRecordAndMachineRuleRefusesOnlyPastItsLimit)
{
    start_model({{"PSX_GPU_DMA_MODEL", "calderine-2.2.2-vram-upload"}});
    const std::vector<uint8_t> image = save_section();
    ASSERT_EQ(image.size(), 271u + 308u);
    ASSERT_EQ(dma_snapshot_validate(image.data(), uint32_t(image.size())), 1);
    EXPECT_EQ(dma_snapshot_validate(nullptr, uint32_t(image.size())), 0);

    // The four transfer records, each with its own flags and counts.
    for (uint32_t r = 0; r < 4; ++r) {
        SCOPED_TRACE(r);
        const uint32_t at = RECORDS + 18 * r;
        check_fields(image, {{"active 1", at, 1, 1, 1},
                             {"active 2", at, 2, 1, 0},
                             {"started 1", at + 1, 1, 1, 1},
                             {"started 2", at + 1, 2, 1, 0},
                             {"total below remaining", at + 2, 5, 4, 0},
                             {"total equal to remaining", at + 2, 6, 4, 1}},
                     {{"remaining", at + 6, 6, 4, 1}, {"total", at + 2, 6, 4, 1}});
    }
    check_fields(image, {{"walk active 1", WALK, 1, 1, 1},
                         {"walk active 2", WALK, 2, 1, 0},
                         {"walk accepted 1", WALK + 2, 1, 1, 1},
                         {"walk accepted 2", WALK + 2, 2, 1, 0},
                         {"walk error 1", WALK + 3, 1, 1, 1},
                         {"walk error 2", WALK + 3, 2, 1, 0},
                         {"walk count 255", WALK + 16, 255, 4, 1},
                         {"walk count 256", WALK + 16, 256, 4, 0}});
    // The countdown allowed by each walk state.
    for (const auto& c : {std::tuple{0, 0, 1}, {0, 1, 0}, {1, 1, 1}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}, {3, 1, 1},
                          {3, 2, 0}}) {
        const auto [state, countdown, valid] = c;
        SCOPED_TRACE(state);
        check_fields(image, {{"countdown", WALK + 24, uint64_t(countdown), 4, valid}},
                     {{"state", WALK + 1, uint64_t(state), 1, 1}});
    }
    for (uint32_t ch = 0; ch < 7; ++ch)
        if (ch != 4)  // the SPU machine's own channel may not wait at all
            check_fields(image, {{"delayed pending 1", DELAYED + 9 * ch, 1, 1, 1},
                                 {"delayed pending 2", DELAYED + 9 * ch, 2, 1, 0}});
    // The decoder's records are the controller's own while no decoder model runs.
    check_fields(image, {{"MDEC in active", RECORDS, 1, 1, 1}, {"MDEC out active", RECORDS + 18, 1, 1, 1}});

    constexpr uint32_t BLOCK = 271, CLOCK = BLOCK + 300;
    const uint64_t clock = get(image, CLOCK, 8);
    check_fields(image, {{"tag", BLOCK, 0x31424454, 4, 0}, {"flags", BLOCK + 4, get(image, BLOCK + 4, 4) ^ 1, 4, 0}});
    for (const uint32_t row : {0u, 6u}) {
        SCOPED_TRACE(row);
        const uint32_t m = BLOCK + 12 + 40 * row;
        check_fields(image, {{"running 2", m, 2, 1, 0},
                             {"halts 1", m + 1, 1, 1, 1},
                             {"halts 2", m + 1, 2, 1, 0},
                             {"stage 1", m + 2, 1, 1, 1},
                             {"stage 2", m + 2, 2, 1, 0},
                             {"held 1", m + 3, 1, 1, 1},
                             {"held 2", m + 3, 2, 1, 0},
                             {"cursor", m + 4, 0xFFFFFF, 4, 1},
                             {"cursor past", m + 4, 0x1000000, 4, 0},
                             {"words left", m + 8, 0x10000, 4, 1},
                             {"words left past", m + 8, 0x10001, 4, 0},
                             {"block words", m + 12, 0x10000, 4, 1},
                             {"block words past", m + 12, 0x10001, 4, 0},
                             {"link", m + 24, 0xFFFFFF, 4, 1},
                             {"link past", m + 24, 0x1000000, 4, 0},
                             {"credit", m + 28, 0x40000000, 4, 1},
                             {"credit past", m + 28, 0x40000001, 4, 0},
                             {"served until the clock", m + 32, clock, 8, 1},
                             {"served after the clock", m + 32, clock + 1, 8, 0}},
                     {{"running", m, 1, 1, 1}});
        check_fields(image, {{"halts while idle", m + 1, 1, 1, 0}, {"stage while idle", m + 2, 1, 1, 0}});
    }
}

// The decoder's model alone: its block's rules, each machine on its own, and
// the records it runs itself refused while active.
TEST_F(DmaSource, EveryDecoderBlockRuleRefusesOnlyPastItsLimit)
{
    start_model({});
    PsxMediaServices media{};
    media.mdec_source_active = [] { return 1; };
    media_services_install(&media);
    const std::vector<uint8_t> image = save_section();
    ASSERT_EQ(image.size(), 271u + 56u);
    ASSERT_EQ(dma_snapshot_validate(image.data(), uint32_t(image.size())), 1);
    const uint64_t clock = get(image, 271 + 4, 8);
    check_fields(image, {{"MDEC in active", RECORDS, 1, 1, 0},
                         {"MDEC out active", RECORDS + 18, 1, 1, 0},
                         {"CD active", RECORDS + 36, 1, 1, 1},
                         {"walk count 256", WALK + 16, 256, 4, 0},
                         {"SPU delayed", DELAYED + 9 * 4, 1, 1, 1}});
    for (const uint32_t m : {271u + 12, 271u + 34}) {
        SCOPED_TRACE(m);
        check_fields(image, {{"running 1", m, 1, 1, 1},
                             {"running 2", m, 2, 1, 0},
                             {"stage while idle", m + 1, 1, 1, 0},
                             {"cursor", m + 2, 0xFFFFFF, 4, 1},
                             {"cursor past", m + 2, 0x1000000, 4, 0},
                             {"words left", m + 6, 0x10000, 4, 1},
                             {"words left past", m + 6, 0x10001, 4, 0},
                             {"credit low", m + 10, uint32_t(-2048), 4, 1},
                             {"credit below", m + 10, uint32_t(-2049), 4, 0},
                             {"credit high", m + 10, 0x40000000, 4, 1},
                             {"credit past", m + 10, 0x40000001, 4, 0},
                             {"served until the clock", m + 14, clock, 8, 1},
                             {"served after the clock", m + 14, clock + 1, 8, 0}});
        check_fields(image, {{"stage 1", m + 1, 1, 1, 1}, {"stage 2", m + 1, 2, 1, 0}}, {{"running", m, 1, 1, 1}});
    }
    media_services_reset_defaults();
}

// Both blocks carry the decoder's machines and clock; any difference refuses.
TEST_F(DmaSource, BothBlocksMustAgreeOnEachDecoderMachineAndTheClock)
{
    start_model({{"PSX_GPU_DMA_MODEL", "calderine-2.2.2-vram-upload"}});
    PsxMediaServices media{};
    media.mdec_source_active = [] { return 1; };
    media_services_install(&media);
    const std::vector<uint8_t> image = save_section();
    ASSERT_EQ(image.size(), 271u + 56u + 308u);
    const uint64_t clock = get(image, 271 + 4, 8);
    check_fields(image, {{"in cursor", 271 + 12 + 2, 4, 4, 0},
                         {"out cursor", 271 + 34 + 2, 4, 4, 0},
                         {"out running", 271 + 34, 1, 1, 0},
                         {"clock", 271 + 4, clock + 1, 8, 0},
                         {"source block clock", 271 + 56 + 300, clock + 1, 8, 0}});
    // With both blocks the source block is what the model takes.
    std::vector<uint8_t> moved = image;
    const uint32_t spu = 271 + 56 + 12 + 40 * 4;
    put(moved, spu, 1, 1);
    put(moved, spu + 4, 0x1234, 4);
    put(moved, spu + 8, 77, 4);
    put(moved, 271 + 56 + 292, 9, 4);
    ASSERT_EQ(dma_snapshot_read(moved.data(), uint32_t(moved.size())), 1);
    std::vector<uint8_t> wire(296);
    dma_src_wire_write(wire.data());
    EXPECT_EQ(wire, std::vector<uint8_t>(moved.begin() + 271 + 56 + 12, moved.end()));
    media_services_reset_defaults();
}

// The decoder's block alone rebuilds its two machines from the restored
// channels: block size (0 meaning 0x10000), the position in the block, the
// link from MADR and the CPU halt of a burst; every other machine and both
// waits start cleared.
TEST_F(DmaSource, TheDecoderBlockRebuildsItsMachinesFromTheChannels)
{
    start_model({});
    PsxMediaServices media{};
    media.mdec_source_active = [] { return 1; };
    media_services_install(&media);
    const std::vector<uint8_t> image = save_section();
    ASSERT_EQ(image.size(), 271u + 56u);
    const uint64_t clock = get(image, 271 + 4, 8) + 100;
    struct Case {
        uint8_t running, stage;
        uint32_t words_left, bcr, chcr;
        uint32_t blk_words, blk_pos;
        uint8_t halts;
    } const cases[] = {
        {1, 1, 3, 0x00020010, 0, 16, 13, 1},
        {1, 1, 3, 0x00020010, 1u << 9, 16, 13, 0},   // sync mode 1
        {1, 1, 3, 0x00020010, 1u << 8, 16, 13, 0},   // chopping
        {1, 1, 3, 0x00020010, 1u << 10, 16, 13, 0},  // sync mode 2
        {1, 1, 0, 0x00020010, 0, 16, 16, 0},         // no words left
        {1, 0, 3, 0x00020010, 0, 16, 13, 0},         // between blocks
        {0, 0, 3, 0x00020010, 0, 16, 13, 0},         // idle
        {1, 1, 16, 0x00020010, 0, 16, 0, 1},
        {1, 1, 20, 0x00020010, 0, 16, 0, 1},  // more left than a block: position 0
        {1, 1, 5, 0x00020000, 0, 0x10000, 0x10000 - 5, 1},
    };
    for (const int row : {5, 6}) {
        const int ch = row == 5 ? 0 : 1;
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "row " << row << " words " << c.words_left << " chcr " << c.chcr);
            std::vector<uint8_t> wire(296, 0xAA);  // every machine busy with nonsense before the load
            ASSERT_EQ(dma_src_wire_read(wire.data(), 296), 1);
            std::vector<uint8_t> section = image;
            put(section, 12 * ch, 0xAB123450, 4);  // MADR
            put(section, 12 * ch + 4, c.bcr, 4);
            put(section, 12 * ch + 8, c.chcr, 4);
            const uint32_t m = 271 + (row == 5 ? 12 : 34);
            put(section, m, c.running, 1);
            put(section, m + 1, c.stage, 1);
            put(section, m + 2, 0x3456, 4);
            put(section, m + 6, c.words_left, 4);
            put(section, m + 10, uint32_t(-7), 4);
            put(section, m + 14, clock - 3, 8);
            put(section, 271 + 4, clock, 8);
            ASSERT_EQ(dma_snapshot_read(section.data(), uint32_t(section.size())), 1);
            dma_src_wire_write(wire.data());
            std::vector<uint8_t> want(296, 0);
            const uint32_t w = 40 * row;
            put(want, w, c.running, 1);
            put(want, w + 1, c.halts, 1);
            put(want, w + 2, c.stage, 1);
            put(want, w + 4, 0x3456, 4);
            put(want, w + 8, c.words_left, 4);
            put(want, w + 12, c.blk_words, 4);
            put(want, w + 16, c.blk_pos, 4);
            put(want, w + 24, 0x123450, 4);
            put(want, w + 28, uint32_t(-7), 4);
            put(want, w + 32, clock - 3, 8);
            // The other decoder machine as its block had it: idle, served up to the clock.
            const uint32_t other = 40 * (row == 5 ? 6 : 5), from = 271 + (row == 5 ? 34 : 12);
            ASSERT_EQ(get(image, from, 2), 0u) << "idle, between blocks";
            put(want, other + 4, get(image, from + 2, 4), 4);
            put(want, other + 8, get(image, from + 6, 4), 4);
            put(want, other + 12, 0x10000, 4);  // the reset channel's block size
            put(want, other + 16, 0x10000 - get(image, from + 6, 4), 4);
            put(want, other + 28, get(image, from + 10, 4), 4);
            put(want, other + 32, get(image, from + 14, 8), 8);
            put(want, 288, clock, 8);
            EXPECT_EQ(wire, want);
        }
    }
    media_services_reset_defaults();
}

// A delayed sound completion the controller runs beside a source model is
// recorded as pending 1, which the section check takes.
TEST_F(DmaSource, ADelayedCompletionBesideAModelIsRecordedAsPending)
{
    start_model({{"PSX_CD_DMA_MODEL", "calderine-2.2.2"}});
    poke(MADR(4), 0x2000);
    poke(BCR(4), 0x00010002);
    poke(CHCR(4), START | BLOCK_MODE | FROM_RAM);
    const std::vector<uint8_t> image = save_section();
    EXPECT_EQ(image[DELAYED + 9 * 4], 1u);
    EXPECT_EQ(dma_snapshot_validate(image.data(), uint32_t(image.size())), 1);
}

// Without a model the section is the controller's alone: its records are not
// checked, the model's machines are left as they are, and the stored DICR
// never carries the master flag.
TEST_F(DmaSource, WithoutAModelTheSectionIsTheControllersAlone)
{
    start_model({});
    std::vector<uint8_t> image = save_section();
    ASSERT_EQ(image.size(), 271u);
    check_fields(image, {{"CD record active 2", RECORDS + 36, 2, 1, 1}, {"walk count 300", WALK + 16, 300, 4, 1}});
    const std::vector<uint8_t> junk(296, 0xAA);
    ASSERT_EQ(dma_src_wire_read(junk.data(), 296), 1);
    put(image, 88, 0x80FF0000u, 4);
    ASSERT_EQ(dma_snapshot_read(image.data(), uint32_t(image.size())), 1);
    EXPECT_EQ(get(save_section(), 88, 4), 0x00FF0000u);
    std::vector<uint8_t> wire(296);
    dma_src_wire_write(wire.data());
    EXPECT_EQ(wire, junk);
}

}  // namespace
