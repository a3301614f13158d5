// The DMA state-image section: size, round trip in the middle of transfers,
// and refusal of sections the controller cannot continue from.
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

}  // namespace
}  // namespace dma_test
