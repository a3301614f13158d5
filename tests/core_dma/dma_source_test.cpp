// The reference DMA model: its 128-cycle grid, cycle credits, the machines it
// runs channels on and the CPU halt of a burst.
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/bus/state_services.h"
#include "runtime/hw/cdrom_services.h"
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

TEST_F(DmaSource, RegistersSeenThroughTheReferenceCore)
{
    start_model({{"PSX_CD_DMA_MODEL", "calderine-2.2.2"}});
    // Offset 0xC mirrors CHCR, and CHCR keeps only the bits the reference core has.
    poke(MADR(2) + 0xC, 0xFFFFFFFEu & ~START);
    EXPECT_EQ(peek(CHCR(2)), 0x71770703u & ~START & ~1u);
    EXPECT_EQ(peek(MADR(2) + 0xC), peek(CHCR(2)));
    poke(DICR, 0x7F);
    EXPECT_EQ(peek(DICR) & 0x7F, 0x3Fu);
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
