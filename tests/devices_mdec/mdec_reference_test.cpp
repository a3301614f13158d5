// The reference model: its status word, FIFO pacing and cycle budget, output
// placement for DMA out, its halts, and its pictures against the fast model's.
#include "runtime/bus/halt.h"
#include "runtime/devices/mdec/mdec_state.h"
#include "tests/devices_mdec/mdec_fixture.h"

namespace {

using namespace mdec_test;

constexpr uint32_t IN_FULL = 1u << 30, OUT_EMPTY = 1u << 31, BUSY = 1u << 29, IN_REQUEST = 1u << 28,
                   OUT_REQUEST = 1u << 27;

std::vector<uint8_t> bytes_of(const std::vector<uint32_t>& words)
{
    std::vector<uint8_t> b;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(w >> (8 * i)));
    return b;
}

class MdecReference : public Mdec {
protected:
    void SetUp() override
    {
        Mdec::SetUp();
        power_on("calderine-2.6.2");
        control(DMA_IN | DMA_OUT);
    }

    // Feeds words through the data port (or as DMA blocks), advancing the model
    // and taking its output through the reference DMA read, each word at its
    // placed address.
    static std::vector<uint32_t> run(const std::vector<uint32_t>& words, size_t out_words, bool dma = false)
    {
        std::vector<uint32_t> ram(out_words, 0xDEADBEEFu);
        size_t at = 0, seq = 0;
        for (int guard = 0; guard < 1000000; ++guard) {
            if (dma && at < words.size()) {
                const uint32_t n = mdec_dma_write_words(words.data() + at, uint32_t(words.size() - at));
                EXPECT_LE(n, words.size() - at);
                at += n;
            } else if (at < words.size() && !(status() & IN_FULL)) {
                data(words[at++]);
                continue;
            }
            while (!(status() & OUT_EMPTY)) {
                uint32_t adjustment = 0;
                const uint32_t w = mdec_source_dma_read(&adjustment);
                const int64_t where = int64_t(seq++) + int32_t(adjustment);
                EXPECT_TRUE(where >= 0 && size_t(where) < ram.size()) << where;
                if (where >= 0 && size_t(where) < ram.size()) ram[size_t(where)] = w;
            }
            if (at == words.size() && !(status() & BUSY)) break;
            mdec_source_advance(128);
        }
        EXPECT_EQ(seq, out_words);
        return ram;
    }

};

TEST_F(MdecReference, PowerOnStatusAndModelChoice)
{
    power_on("calderine-2.3");
    EXPECT_EQ(mdec_source_active(), 1);
    EXPECT_EQ(status(), 0x80000000u);
    EXPECT_EQ(mdec_read(DATA), 0u) << "an empty output FIFO reads 0";
    uint32_t adjustment = 5;
    EXPECT_EQ(mdec_source_dma_read(&adjustment), 0u);
    EXPECT_EQ(adjustment, 0u);
}

// Power-on clears the model, its tables and its colour samples whatever ran
// before: the state image's reference tail holds only its tag and block cost.
TEST_F(MdecReference, PowerOnClearsWhatRanBefore)
{
    const std::string v = std::string(MDEC_VECTORS) + "/colour_d2_s0_b0";
    run({0x40000001u}, 0);
    run(words_of(read_file(v + ".qt")), 0);
    run({0x60000000u}, 0);
    run(words_of(read_file(v + ".scale")), 0);
    data({decode_command(2, 6), 0xFE000200u, 0xFE000300u, 0xFE000040u});
    for (int i = 0; i < 20; ++i) mdec_source_advance(1000);
    ASSERT_EQ(status() & (BUSY | OUT_EMPTY), BUSY);
    power_on("calderine-2.3");
    EXPECT_EQ(status(), 0x80000000u);
    const std::vector<uint8_t> section = save_section();
    constexpr size_t kTail = 913, kTables = 68, kTablesEnd = 68 + 128 + 128;
    ASSERT_GT(section.size(), kTail + kTablesEnd);
    for (size_t i = kTables; i < kTablesEnd; ++i) ASSERT_EQ(section[i], 0) << "table byte " << i - kTables;
    const size_t tail = section.size() - kTail;
    EXPECT_EQ(section[tail + 4] | section[tail + 5] << 8 | section[tail + 6] << 16 | section[tail + 7] << 24, 474);
    for (size_t i = tail + 8; i < section.size(); ++i) ASSERT_EQ(section[i], 0) << "tail byte " << i - tail;
}

// A reset in the middle of a decode starts the model again: both FIFOs
// empty, no command, no words remaining, no budget (a command written a cycle
// later waits for the next before its set-up). The output FIFO asks for DMA
// out only while DMA out is enabled.
TEST_F(MdecReference, AResetMidDecodeStartsTheModelAgain)
{
    data(decode_command(1, 10));
    mdec_source_advance(1);
    data({0xFE000000u, 0xFE000000u, 0x04010100u});  // two blocks, then one begun
    mdec_source_advance(1000);
    mdec_source_advance(1000);
    ASSERT_EQ(mdec::s.source.out_count, 32u);
    ASSERT_EQ(mdec::s.source.position, 3u);
    EXPECT_EQ(status() & OUT_REQUEST, OUT_REQUEST);
    control(DMA_IN);
    EXPECT_EQ(status() & OUT_REQUEST, 0u);
    control(RESET | DMA_IN | DMA_OUT);
    EXPECT_EQ(status(), 0x80000000u);
    mdec_source_advance(1);
    data(decode_command(1, 5));
    EXPECT_EQ(status() & (BUSY | 0xFFFFu), BUSY);
    mdec_source_advance(1);
    EXPECT_EQ(status() & (BUSY | 0xFFFFu), BUSY | 4u);
}

// Runs fn as the host runs the machine: the status of the halt that ended it, 0 for none.
template <typename Fn>
int halt_status_of(Fn fn)
{
    psx_halt_clear();
    return psx_run_catching_halts([](void* f) { (*static_cast<Fn*>(f))(); }, &fn);
}

TEST_F(MdecReference, UnknownModelsAndUncoveredCasesHaltWithStatusTwo)
{
    testing::internal::CaptureStderr();
    EXPECT_EQ(halt_status_of([] { power_on("calderine-9"); }), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[mdec-source] unknown model\n");

    power_on("mirewick-1.29.0");
    EXPECT_EQ(halt_status_of([] { mdec_source_advance(1000000); }), 0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(halt_status_of([] { mdec_source_advance(1000001); }), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[mdec-source] unqualified operation or decode\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(halt_status_of([] { control(DMA_IN | DMA_OUT); }), 2) << "the error stands until a reset";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[mdec-source] unqualified operation or decode\n");
    EXPECT_EQ(halt_status_of([] { control(RESET | DMA_IN | DMA_OUT); }), 0) << "a reset clears the error";

    // Outside the reference model the reference DMA read has no meaning, and
    // elapsed cycles do not reach the unused model.
    power_on(nullptr);
    EXPECT_EQ(halt_status_of([] { mdec_source_advance(1000001); }), 0);
    EXPECT_EQ(halt_status_of([] {
                  uint32_t adjustment;
                  mdec_source_dma_read(&adjustment);
              }),
              1);
    psx_halt_clear();

    // A block decode that comes back with more words than the block output holds.
    power_on("calderine-2.6.2");
    control(DMA_IN | DMA_OUT);
    mdec::s.source.decode_hook = [](uint32_t, uint32_t, const uint16_t*, uint32_t, uint32_t*) -> uint32_t { return 49; };
    data(decode_command(1, 1));
    mdec_source_advance(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(halt_status_of([] { data(0xFE000000u); }), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[mdec-source] unqualified operation or decode\n");
    // The same block sent by DMA halts at once too.
    control(RESET | DMA_IN | DMA_OUT);
    data(decode_command(1, 1));
    mdec_source_advance(1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(halt_status_of([] {
                  const uint32_t block = 0xFE000000u;
                  mdec_dma_write_words(&block, 1);
              }),
              2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[mdec-source] unqualified operation or decode\n");
    // And a block taken up when a DMA read makes room halts in that read.
    power_on("calderine-2.6.2");
    control(DMA_IN | DMA_OUT);
    data(decode_command(2, 6));
    mdec_source_advance(1);
    for (int i = 0; i < 3; ++i) {
        data(0xFE000000u);  // Cr, Cb, Y1
        for (int j = 0; j < 5; ++j) mdec_source_advance(128);
    }
    data(0xFE000000u);  // Y2 waits in the input FIFO while Y1's output fills the output FIFO
    ASSERT_TRUE(mdec_dma_read_ready());
    mdec::s.source.decode_hook = [](uint32_t, uint32_t, const uint16_t*, uint32_t, uint32_t*) -> uint32_t { return 49; };
    testing::internal::CaptureStderr();
    EXPECT_EQ(halt_status_of([] {
                  for (int i = 0; i < 48; ++i) mdec_source_dma_read(nullptr);
              }),
              2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[mdec-source] unqualified operation or decode\n");
    psx_halt_clear();
}

// A decoded block's output shows once the model's block cost has been paid
// back in elapsed cycles, not a cycle earlier.
TEST_F(MdecReference, ABlocksOutputWaitsForItsCostInCycles)
{
    const struct {
        const char* model;
        uint32_t cost;
        bool dma;
    } cases[] = {{"calderine-2.3", 474, false}, {"mirewick-1.29.0", 512, false}, {"mirewick-1.29.0", 512, true}};
    for (const auto& [model, cost, dma] : cases) {
        SCOPED_TRACE(model);
        power_on(model);
        control(DMA_IN | DMA_OUT);
        data(decode_command(1, 1));
        mdec_source_advance(1);  // the fetch took the cycle the write lent; the set-up takes this one
        const uint32_t block = 0xFE000000u;  // the budget of 1 less its cost
        if (dma) ASSERT_EQ(mdec_dma_write_words(&block, 1), 1u);
        else data(block);
        mdec_source_advance(cost - 1);
        EXPECT_EQ(status() & OUT_EMPTY, OUT_EMPTY);
        mdec_source_advance(1);
        EXPECT_EQ(status() & (OUT_EMPTY | BUSY), 0u);
    }
    // Output taken by the reference DMA read lends no cycles: the next block
    // waits its whole cost again.
    power_on("mirewick-1.29.0");
    control(DMA_IN | DMA_OUT);
    data(decode_command(1, 2));
    mdec_source_advance(1);
    data(0xFE000000u);
    mdec_source_advance(512);
    for (int i = 0; i < 16; ++i) mdec_source_dma_read(nullptr);
    ASSERT_EQ(status() & OUT_EMPTY, OUT_EMPTY);
    data(0xFE000000u);
    mdec_source_advance(511);
    EXPECT_EQ(status() & OUT_EMPTY, OUT_EMPTY);
    mdec_source_advance(1);
    EXPECT_EQ(status() & OUT_EMPTY, 0u);
    // Cycles that pass while the model is idle stay in its budget: a command
    // written then is set up at once.
    mdec_source_advance(50);
    data(decode_command(1, 5));
    EXPECT_EQ(status() & (BUSY | 0xFFFFu), BUSY | 4u);
}

// While a block waits for its cycles the input FIFO is not taken from: it
// holds 32 words and drops the 33rd.
TEST_F(MdecReference, AFullInputFifoDropsTheNextWord)
{
    data(decode_command(1, 40));
    mdec_source_advance(1);
    data(0xFE000000u);
    for (int i = 0; i < 31; ++i) data(0xFE000000u);
    EXPECT_EQ(status() & IN_FULL, 0u);
    data(0xFE000000u);
    EXPECT_EQ(status() & IN_FULL, IN_FULL);
    data(0xFE000000u);
    EXPECT_EQ(status() & IN_FULL, IN_FULL);
    EXPECT_EQ(mdec::s.source.in_count, 32u);
}

// A decode command starts afresh: the output FIFO emptied of what the last
// one left, a block the last one cut short forgotten, and the placement
// pattern from its start.
TEST_F(MdecReference, EveryDecodeStartsAfresh)
{
    const std::string v = std::string(MDEC_VECTORS) + "/colour_d2_s0_b0";
    const auto tables = [&] {
        run({0x40000001u}, 0);
        run(words_of(read_file(v + ".qt")), 0);
        run({0x60000000u}, 0);
        run(words_of(read_file(v + ".scale")), 0);
    };
    const std::vector<uint32_t> decode = {decode_command(2, 6), 0xFE000010u, 0xFE0003F0u, 0xFE000100u,
                                          0xFE000140u,          0xFE000180u, 0xFE0001C0u};
    tables();
    const std::vector<uint32_t> want = run(decode, 192);

    SetUp();
    tables();
    data(decode_command(2, 7));
    data({0xFE000200u, 0xFE000300u, 0xFE000040u, 0xFE000080u, 0xFE0000C0u, 0xFE000000u});
    data(0x04010100u);  // starts a block it does not end
    for (int taken = 0, guard = 0; taken < 184 && guard < 1000; ++guard) {
        if (status() & OUT_EMPTY) mdec_source_advance(1000);
        else mdec_source_dma_read(nullptr), ++taken;
    }
    mdec_source_advance(1000);
    ASSERT_EQ(status() & (BUSY | OUT_EMPTY), 0u) << "the last decode left words behind";
    EXPECT_EQ(run(decode, 192), want);
}

// Commands that are not decodes or tables show their count and end at once;
// table commands emit nothing.
TEST_F(MdecReference, OtherCommandsShowTheirCountAndEndAtOnce)
{
    for (const uint32_t command : {0x00001234u, 0xE000ABCDu}) {
        SetUp();
        data(command);
        mdec_source_advance(1);
        EXPECT_EQ(status() & (BUSY | 0xFFFFu), command & 0xFFFFu) << std::hex << command;
    }
    // A table command after a decode adds nothing to the output FIFO.
    SetUp();
    data(decode_command(1, 1));
    mdec_source_advance(1);
    data(0xFE000000u);
    mdec_source_advance(1000);
    for (int i = 0; i < 16; ++i) mdec_read(DATA);
    ASSERT_EQ(status() & OUT_EMPTY, OUT_EMPTY);
    run({0x40000000u}, 0);
    run(std::vector<uint32_t>(16, 0x02020202u), 0);
    EXPECT_EQ(status() & OUT_EMPTY, OUT_EMPTY);
}

// Its green is written with both chroma terms floored to multiples of 32 and
// its 15-bit components from signed values; both come to the same numbers.
TEST_F(MdecReference, EveryDepthMatchesTheFastModelByteForByteOncePlaced)
{
    const char* names[] = {"mono_d1_s0", "mono_d1_s1",      "mono_d0_s0",      "mono_d0_s1",      "mono_runs",
                           "colour_d2_s0_b0", "colour_d2_s1_b0", "colour_d3_s0_b0", "colour_d3_s1_b1",
                           "colour_two_tables", "colour_wrap"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const std::string v = std::string(MDEC_VECTORS) + "/" + name;
        const std::vector<uint8_t> c = read_file(v + ".case");
        std::vector<uint32_t> words = {uint32_t(std::stoul(std::string(c.begin(), c.end())))};
        const std::vector<uint32_t> in = words_of(read_file(v + ".in"));
        words.insert(words.end(), in.begin(), in.end());
        const std::vector<uint8_t> want = read_file(v + ".out");
        SetUp();
        run({0x40000001u}, 0);
        run(words_of(read_file(v + ".qt")), 0);
        run({0x60000000u}, 0);
        run(words_of(read_file(v + ".scale")), 0);
        EXPECT_EQ(bytes_of(run(words, want.size() / 4)), want);
        // The same decode sent as DMA blocks.
        SetUp();
        run({0x40000001u}, 0, true);
        run(words_of(read_file(v + ".qt")), 0, true);
        run({0x60000000u}, 0, true);
        run(words_of(read_file(v + ".scale")), 0, true);
        EXPECT_EQ(bytes_of(run(words, want.size() / 4, true)), want);
    }
    EXPECT_EQ(mdec_get_decode_count(), 1u);  // this model counts colour macroblocks
}

TEST_F(MdecReference, TwentyFourBitOutputPacingAndPlacement)
{
    // One macroblock of DC-only blocks.
    data(decode_command(2, 6));
    mdec_source_advance(1);
    EXPECT_EQ(status() & (IN_REQUEST | BUSY | 0xFFFFu), IN_REQUEST | BUSY | 5u);
    control(DMA_OUT);
    EXPECT_EQ(status() & IN_REQUEST, 0u) << "DMA in is off";
    EXPECT_EQ(mdec_dma_write_ready(), 0);
    control(DMA_IN | DMA_OUT);
    for (int i = 0; i < 3; ++i) {
        data(0xFE000000u);  // Cr, Cb, Y1: each block costs 512 cycles of budget
        mdec_source_advance(128);
        mdec_source_advance(512);
    }
    // Y1 counts the macroblock and stamps the colour decode's time (the state
    // image's age, 0 now, not "never").
    EXPECT_EQ(mdec_get_decode_count(), 1u);
    const std::vector<uint8_t> section = save_section();
    uint64_t age = 0;
    for (int i = 0; i < 8; ++i) age |= uint64_t(section[332 + i]) << (8 * i);
    EXPECT_EQ(age, 0u);
    // Y1's 48 words: the output FIFO takes 32 and asks for DMA out only when full.
    EXPECT_EQ(status() & (OUT_REQUEST | OUT_EMPTY), OUT_REQUEST);
    EXPECT_TRUE(mdec_dma_read_ready());
    control(DMA_IN);
    EXPECT_FALSE(mdec_dma_read_ready()) << "DMA out is off";
    control(DMA_IN | DMA_OUT);
    std::vector<uint32_t> adjustments;
    for (int i = 0; i < 32; ++i) {
        uint32_t a;
        mdec_source_dma_read(&a);
        adjustments.push_back(a);
    }
    EXPECT_FALSE(mdec_dma_read_ready());
    EXPECT_EQ(status() & OUT_EMPTY, 0u);  // the rest of the block followed at once
    for (int i = 0; i < 16; ++i) {
        uint32_t a;
        mdec_source_dma_read(&a);
        adjustments.push_back(a);
    }
    EXPECT_EQ(status() & OUT_EMPTY, OUT_EMPTY);
    data(0xFE000000u);
    mdec_source_advance(640);
    for (int i = 0; i < 16; ++i) {
        uint32_t a;
        mdec_source_dma_read(&a);
        adjustments.push_back(a);
    }
    for (int i = 0; i < 6; ++i) EXPECT_EQ(adjustments[i], 0u);
    for (int i = 6; i < 12; ++i) EXPECT_EQ(adjustments[i], 6u);
    for (int i = 48; i < 54; ++i) EXPECT_EQ(int32_t(adjustments[i]), -42);
}

// The bulk DMA read takes words in FIFO order, only while the FIFO holds some.
TEST_F(MdecReference, BulkDmaReadTakesOnlyWhatTheFifoHolds)
{
    data(decode_command(2, 6));
    mdec_source_advance(1);
    for (int i = 0; i < 3; ++i) {
        data(0xFE000000u);
        mdec_source_advance(128);
        mdec_source_advance(512);
    }
    ASSERT_TRUE(mdec_dma_read_ready());
    EXPECT_EQ(mdec_dma_read_words(nullptr, 4), 0u);
    std::vector<uint32_t> got(64, 0xDEADBEEFu);
    EXPECT_EQ(mdec_dma_read_words(got.data(), 20), 20u);
    EXPECT_EQ(got[20], 0xDEADBEEFu);
    got[20] = mdec_dma_read_word();
    EXPECT_EQ(mdec_dma_read_words(got.data() + 21, 40), 27u);  // Y1's 48 words in all
    EXPECT_EQ(status() & OUT_EMPTY, OUT_EMPTY);
    EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.begin() + 48), std::vector<uint32_t>(48, 0x80808080u));
    EXPECT_EQ(got[48], 0xDEADBEEFu);
}

TEST_F(MdecReference, ZeroWordDecodeTakesBlockDataUntilItsCounterWraps)
{
    data(decode_command(1, 0));
    mdec_source_advance(1);
    EXPECT_EQ(status() & 0xFFFFu, 0xFFFFu);
    EXPECT_EQ(status() & IN_REQUEST, 0u);
    for (int i = 0; i < 65535; ++i) {
        data(0xFE00FE00u);
        ASSERT_EQ(status() & BUSY, BUSY) << i;
    }
    data(0xFE00FE00u);
    EXPECT_EQ(status() & BUSY, 0u);
}

// Table commands write their own table only.
TEST_F(MdecReference, QuantisationWithBitZeroClearLeavesChrominanceAlone)
{
    run({0x60000000u}, 0);
    run(std::vector<uint32_t>(32, 0x00050003u), 0);
    run({0x40000001u}, 0);
    run(std::vector<uint32_t>(32, 0x07070707u), 0);
    EXPECT_EQ(status() & (BUSY | 0xFFFFu), 0xFFFFu) << "both tables take 32 words";
    run({0x40000000u}, 0);
    run(std::vector<uint32_t>(16, 0x03030303u), 0);
    EXPECT_EQ(status() & (BUSY | 0xFFFFu), 0xFFFFu) << "the luminance table alone takes 16";
    std::vector<uint8_t> section = save_section();
    EXPECT_EQ(section[68], 3);
    EXPECT_EQ(section[132], 7);
    // The next table command starts again at the luminance table.
    run({0x40000000u}, 0);
    run(std::vector<uint32_t>(16, 0x09090909u), 0);
    section = save_section();
    EXPECT_EQ(section[68], 9);
    EXPECT_EQ(section[132], 7);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(mdec::s.mdec.scale[i], i % 2 ? 5 : 3) << i;
}

}  // namespace
