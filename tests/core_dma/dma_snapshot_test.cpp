// The DMA state-image section: size, round trip in the middle of transfers,
// and refusal of sections the controller cannot continue from.
#include <string>

#include "runtime/state/state_fields.h"
#include "runtime/state/state_writer.h"
#include "tests/core_dma/dma_fixture.h"

namespace dma_test {
namespace {

class DmaSnapshot : public Dma {
protected:
    static std::vector<uint8_t> save()
    {
        std::vector<uint8_t> out(dma_snapshot_bytes());
        StateWriter w;
        state_writer_init(&w, out.data(), out.size());
        dma_snapshot_write(&w);
        EXPECT_EQ(w.count, out.size());
        return out;
    }

    // A list half walked, a delayed sound completion and a CD transfer waiting for data.
    static void busy_machine()
    {
        poke(0x100, 0x04FFFFFF);
        for (uint32_t i = 1; i <= 4; ++i) poke(0x100 + 4 * i, 0xE0 + i);
        poke(DICR, 0x00FF0000);
        poke(MADR(3), 0x2000);
        poke(BCR(3), 16);
        poke(CHCR(3), START);
        poke(MADR(4), 0x3000);
        poke(BCR(4), 0x00010003);
        poke(CHCR(4), START | BLOCK_MODE | FROM_RAM);
        poke(MADR(2), 0x100);
        g_ls_replay_active = 1;
        poke(CHCR(2), START | LIST_MODE | FROM_RAM);
        g_ls_replay_active = 0;
        dma_advance(3);
    }
};

TEST_F(DmaSnapshot, TheSectionIs271BytesAndOtherLengthsAreRefused)
{
    EXPECT_EQ(dma_snapshot_bytes(), 271u);
    const std::vector<uint8_t> image = save();
    EXPECT_EQ(dma_snapshot_validate(image.data(), 270), 0);
    EXPECT_EQ(dma_snapshot_validate(image.data(), 272), 0);
    EXPECT_EQ(dma_snapshot_validate(image.data(), 271), 1);
    StateWriter counter;
    state_writer_init(&counter, nullptr, 0);
    dma_snapshot_write(&counter);
    EXPECT_EQ(counter.count, 271u);
    // The image carries it as the DMA controller's section.
    const PsxStateSection* section = psx_state_section(dma::STATE_SECTION);
    ASSERT_NE(section, nullptr);
    EXPECT_STREQ(section->name, "DMA");
    EXPECT_EQ(section->bytes(), 271u);
}

TEST_F(DmaSnapshot, ARestoredMachineContinuesExactlyAsTheOriginal)
{
    busy_machine();
    const std::vector<uint8_t> image = save();
    ASSERT_EQ(g_gpu.words.size(), 2u);
    g_gpu.words.clear();
    dma_advance(200);
    const auto original_words = g_gpu.words;
    const std::vector<uint8_t> original_end = save();

    dma_init();
    g_gpu.words.clear();
    ASSERT_EQ(dma_snapshot_read(image.data(), uint32_t(image.size())), 1);
    EXPECT_EQ(save(), image);
    dma_advance(200);
    EXPECT_EQ(save(), original_end);
    EXPECT_EQ(g_gpu.words, original_words);
    ASSERT_EQ(original_words.size(), 2u);  // words 3 and 4 of the node came after the save
    EXPECT_EQ(original_words[1].word, 0xE4u);
    EXPECT_EQ(peek(DICR) & 0x7F000000u, 0x14000000u);  // list and sound done; CD still waits
}

TEST_F(DmaSnapshot, AWalkThatCannotContinueIsRefusedBeforeAnythingChanges)
{
    busy_machine();
    std::vector<uint8_t> image = save();
    const std::vector<uint8_t> before = image;
    constexpr size_t WALK = 164;
    for (auto corrupt : {+[](std::vector<uint8_t>& b) { b[WALK + 1] = 4; },      // state
                         +[](std::vector<uint8_t>& b) { b[WALK + 20] = 0xFF; }}) {  // index past count
        std::vector<uint8_t> bad = before;
        corrupt(bad);
        dma_init();
        EXPECT_EQ(dma_snapshot_read(bad.data(), uint32_t(bad.size())), 0);
        EXPECT_EQ(peek(DPCR), 0x07654321u);  // still the reset state
    }
}

// A restored walk is shown to the widescreen layer again: the list that ran
// before the restore ends, the restored one begins, is scanned from its start
// and takes its ordering-table rank.
std::vector<std::string> g_ws;
TEST_F(DmaSnapshot, ARestoredWalkIsShownToTheWidescreenLayer)
{
    busy_machine();
    const std::vector<uint8_t> image = save();
    PsxGpuDmaServices gpu = g_gpu_dma_services;
    gpu.gpu_ws_begin_linked_list = [] { g_ws.push_back("begin"); };
    gpu.gpu_ws_end_linked_list = [] { g_ws.push_back("end"); };
    gpu.gpu_ws_prepass_linked_list = [](uint32_t a) { g_ws.push_back("prepass " + std::to_string(a)); };
    gpu.gpu_ws_restore_linked_list_rank = [](uint32_t r) { g_ws.push_back("rank " + std::to_string(r)); };
    gpu_dma_services_install(&gpu);
    for (const bool running : {true, false}) {
        SCOPED_TRACE(running);
        if (!running) dma_init();
        g_ws.clear();
        ASSERT_EQ(dma_snapshot_read(image.data(), uint32_t(image.size())), 1);
        std::vector<std::string> expected = {"begin", "prepass 256", "rank 4294967295"};
        if (running) expected.insert(expected.begin(), "end");
        EXPECT_EQ(g_ws, expected);
    }
    // An image without a walk: only the running one ends.
    const std::vector<uint8_t> walking = save();
    dma_init();
    const std::vector<uint8_t> empty = save();
    ASSERT_EQ(dma_snapshot_read(walking.data(), uint32_t(walking.size())), 1);
    g_ws.clear();
    ASSERT_EQ(dma_snapshot_read(empty.data(), uint32_t(empty.size())), 1);
    EXPECT_EQ(g_ws, std::vector<std::string>{"end"});
    gpu_dma_services_reset_defaults();
}

// Each running transfer's record in the section: running is 1, the decoder's
// start announced is 1 (0 for the other records), the totals and the CD-ROM
// start address as started, no credit yet.
TEST_F(DmaSnapshot, RunningTransfersAreRecordedAsStarted)
{
    constexpr size_t MDEC_OUT = 92 + 18, CDROM = 92 + 36, GPU_BLOCK = 92 + 54;
    auto u32_at = [](const std::vector<uint8_t>& b, size_t at) {
        return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
    };
    poke(MADR(1), 0x4000);
    poke(BCR(1), 0x00020010);  // two blocks of 16
    poke(CHCR(1), START | BLOCK_MODE);
    poke(MADR(3), 0x2008);
    poke(BCR(3), 16);
    poke(CHCR(3), START);
    g_gpu.room = false;
    poke(MADR(2), 0x3000);
    poke(BCR(2), 5);
    poke(CHCR(2), START | FROM_RAM);
    const std::vector<uint8_t> image = save();
    const struct {
        size_t at;
        uint8_t started;
        uint32_t total, start_address;
    } records[] = {{MDEC_OUT, 1, 32, 0}, {CDROM, 0, 16, 0x2008}, {GPU_BLOCK, 0, 5, 0}};
    for (const auto& r : records) {
        SCOPED_TRACE(r.at);
        EXPECT_EQ(image[r.at], 1);
        EXPECT_EQ(image[r.at + 1], r.started);
        EXPECT_EQ(u32_at(image, r.at + 2), r.total);
        EXPECT_EQ(u32_at(image, r.at + 6), r.total);  // remaining
        EXPECT_EQ(u32_at(image, r.at + 10), 0u);      // credit
        EXPECT_EQ(u32_at(image, r.at + 14), r.start_address);
    }
}

}  // namespace
}  // namespace dma_test
