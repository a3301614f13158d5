// The fast model through its ports: status words, parameter intake, output
// draining, control resets, and the recent-movie queries.
#include "runtime/bus/io_map.h"
#include "runtime/state/state_fields.h"
#include "tests/devices_mdec/mdec_fixture.h"

namespace {

using namespace mdec_test;

class MdecPorts : public Mdec {};

// Three 8-bit monochrome blocks: DC words of level 0 with fillers (6 halfwords).
const std::vector<uint32_t> kThreeBlocks = {0xFE000000u, 0xFE000000u, 0xFE000000u};

TEST_F(MdecPorts, StatusWordThroughACommand)
{
    EXPECT_EQ(status(), 0x8604FFFFu);  // power-on: out empty, current block 4, depth 3
    control(DMA_IN | DMA_OUT);
    EXPECT_EQ(status(), 0x9604FFFFu);  // the data-in request joins
    control(RESET);
    EXPECT_EQ(status(), 0x8604FFFFu);

    control(DMA_IN | DMA_OUT);
    data(decode_command(1, 3, true));
    // Out empty, busy, data-in request, the signed flag, depth 1, words remaining minus one.
    EXPECT_EQ(status(), 0xB3040002u);
    data(kThreeBlocks[0]);
    EXPECT_EQ(status() & 0xFFFFu, 1u);
    data(kThreeBlocks[1]);
    EXPECT_EQ(status() & 0xFFFFu, 0u);
    data(kThreeBlocks[2]);
    // 192 bytes wait: data-out request, more than 128 bytes (busy), data-in full.
    EXPECT_EQ(status(), 0x6B04FFFFu);
    EXPECT_EQ(debug().expected, 0u) << "the decoded command is over";
    EXPECT_EQ(debug().received, 0u);
    EXPECT_FALSE(mdec_dma_write_ready());
    for (int i = 0; i < 16; ++i) EXPECT_EQ(mdec_read(DATA), 0u);  // signed zero pixels
    EXPECT_EQ(status(), 0x4B04FFFFu);  // 128 bytes left: no longer busy
    for (int i = 0; i < 32; ++i) mdec_read(DATA);
    EXPECT_EQ(status(), 0x9304FFFFu);
    EXPECT_EQ(debug().last_status, 0x9304FFFFu);

    // Reading with nothing pending gives 0 and counts an underflow.
    EXPECT_EQ(mdec_read(DATA), 0u);
    EXPECT_EQ(debug().underflows, 1u);
    EXPECT_EQ(debug().words_read, 49u);
    EXPECT_EQ(debug().units_output, 3u);
    EXPECT_EQ(debug().blocks_started, 3u);
}

// A decode that starts while output of the last one is still waiting replaces
// that output with its own.
TEST_F(MdecPorts, ANewDecodeDiscardsUndeliveredOutput)
{
    data(decode_command(1, 3));
    data(kThreeBlocks);
    ASSERT_EQ(debug().output_length, 192u);
    ASSERT_NE(mdec_read(DATA), 0u) << "unsigned zero pixels";
    mdec_read(DATA);
    data(decode_command(1, 1, true));
    data(0xFE000000u);
    EXPECT_EQ(debug().output_length, 64u);
    EXPECT_EQ(debug().output_position, 0u);
    EXPECT_EQ(mdec_read(DATA), 0u) << "the new block's signed zero pixels";
}

TEST_F(MdecPorts, CommandsThatEndAtOnceAndResetsThatDiscard)
{
    data(decode_command(2, 0));
    EXPECT_EQ(debug().busy, 0u);
    EXPECT_EQ(mdec_get_decode_count(), 0u);
    const uint32_t zero_words = decode_command(2, 0);
    EXPECT_EQ(mdec_dma_write_words(&zero_words, 1), 1u);
    EXPECT_EQ(mdec_get_decode_count(), 0u) << "a decode of no words decodes nothing through DMA either";
    EXPECT_TRUE(mdec_dma_write_ready());

    // Operations 0 and 4-7 keep only their flags.
    data(0xE6000000u);  // operation 7, signed, bit 15, depth 0
    EXPECT_EQ(status(), 0x8184FFFFu);

    // A reset in the middle of a command discards it; a reset with output waiting drops the output.
    data(decode_command(1, 3));
    data(kThreeBlocks[0]);
    control(RESET);
    EXPECT_EQ(status(), 0x8604FFFFu);
    EXPECT_EQ(debug().received, 0u);
    mdec_dma_write_word(decode_command(1, 3));  // the DMA word entry takes a command like the port
    EXPECT_EQ(debug().expected, 6u);
    EXPECT_EQ(mdec_dma_write_words(nullptr, 3), 0u);
    data(kThreeBlocks);
    EXPECT_EQ(debug().output_length, 192u);
    EXPECT_EQ(status() & 0x08000000u, 0u) << "no data-out request while DMA out is off";
    control(RESET | DMA_IN);
    EXPECT_EQ(debug().output_length, 0u);
    EXPECT_EQ(status(), 0x9604FFFFu);
}

TEST_F(MdecPorts, BulkInputStopsAtTheLastParameterOfADecodeWithOutput)
{
    std::vector<uint32_t> words = {decode_command(1, 3)};
    words.insert(words.end(), kThreeBlocks.begin(), kThreeBlocks.end());
    words.push_back(decode_command(1, 3));
    EXPECT_EQ(mdec_dma_write_words(words.data(), uint32_t(words.size())), 4u);
    uint32_t out[64];
    EXPECT_EQ(mdec_dma_read_words(out, 64), 48u);
    EXPECT_EQ(out[0], 0x80808080u);  // unsigned zero pixels
    mdec_debug_dma_in_end(0, 4);
    EXPECT_EQ(debug().dma_in_words, 4u);

    // Bursts that cut the parameters: each takes only its own words and never
    // runs past the command's last parameter into the next command.
    EXPECT_EQ(mdec_dma_write_words(words.data(), 2), 2u);
    EXPECT_EQ(debug().received, 2u);
    EXPECT_EQ(mdec_dma_write_words(words.data() + 2, 3), 2u);
    EXPECT_EQ(debug().output_length, 192u);
    EXPECT_EQ(mdec_get_decode_count(), 2u);
    // Reads that cut the output write no word past their own.
    std::vector<uint32_t> got(49, 0xDEADBEEFu);
    EXPECT_EQ(mdec_dma_read_words(got.data(), 10), 10u);
    EXPECT_EQ(got[10], 0xDEADBEEFu);
    EXPECT_EQ(mdec_dma_read_words(got.data() + 10, 39), 38u);
    EXPECT_EQ(std::vector<uint32_t>(got.begin(), got.begin() + 48), std::vector<uint32_t>(48, 0x80808080u));
    EXPECT_EQ(got[48], 0xDEADBEEFu);
    EXPECT_FALSE(mdec_dma_read_ready());
    EXPECT_EQ(debug().words_read, 48u);
    EXPECT_EQ(debug().output_length, 0u) << "a drained output is let go";
}

TEST_F(MdecPorts, QuantisationWithBitZeroClearCopiesLuminanceIntoChrominance)
{
    std::vector<uint32_t> table(32);
    for (uint32_t i = 0; i < 32; ++i) table[i] = 0x01010101u * (i + 1);
    data(0x40000001u);
    data(table);
    data(0x40000000u);
    data(std::vector<uint32_t>(table.begin(), table.begin() + 16));
    const std::vector<uint8_t> section = save_section();
    // Luminance at offset 68, chrominance at 132.
    EXPECT_EQ(0, std::memcmp(section.data() + 68, section.data() + 132, 64));
    EXPECT_EQ(section[68 + 63], 16);
}

TEST_F(MdecPorts, RecentColourDecodeWindow)
{
    const std::vector<uint32_t> dc_only_macroblock = {0xFE000000u, 0xFE000000u, 0xFE000000u,
                                                      0xFE000000u, 0xFE000000u, 0xFE000000u};
    EXPECT_EQ(mdec_recently_active(0), 0);
    EXPECT_EQ(mdec_color_age_cycles(), ~uint64_t(0));

    // Monochrome decodes never stamp it.
    psx_cycle_count = 1000;
    data(decode_command(1, 3));
    data(kThreeBlocks);
    control(RESET);
    EXPECT_EQ(mdec_recently_active(30), 0);

    data(decode_command(3, 6));
    data(dc_only_macroblock);
    EXPECT_EQ(debug().result, 1u);
    EXPECT_EQ(debug().units_output, 1u);
    EXPECT_EQ(mdec_color_age_cycles(), 0u);
    EXPECT_EQ(mdec_recently_active(0), 1);  // stamped this very cycle
    psx_cycle_count = 1000 + 169344;
    EXPECT_EQ(mdec_recently_active(0), 1);
    EXPECT_EQ(mdec_color_age_cycles(), 169344u);
    psx_cycle_count += 1;
    EXPECT_EQ(mdec_recently_active(0), 0);
    EXPECT_EQ(mdec_recently_active(2), 1);
    psx_cycle_count = 998;  // the stamp lies two cycles ahead (one ahead wraps to ~0 anyway)
    EXPECT_EQ(mdec_recently_active(30), 0);
    EXPECT_EQ(mdec_color_age_cycles(), ~uint64_t(0));
}

TEST_F(MdecPorts, TrailingFillersAfterTheLastMacroblockEndWithNoCrBlock)
{
    data(decode_command(2, 8));
    data({0xFE000000u, 0xFE000000u, 0xFE000000u, 0xFE000000u, 0xFE000000u, 0xFE000000u, 0xFE00FE00u,
          0xFE00FE00u});
    EXPECT_EQ(debug().result, 2u);
    EXPECT_EQ(debug().units_output, 1u);
    EXPECT_EQ(debug().output_length, 768u);
}

}  // namespace

namespace {

TEST_F(MdecPorts, RegisteredPortsAnswerNarrowAccessesLaneByLane)
{
    const PsxIoDevice* d = psx_io_device_at(STATUS + 3);
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name, "movie decoder");
    EXPECT_EQ(d->read(STATUS + 3, 1), 0x86u);
    EXPECT_EQ(d->read(STATUS + 2, 2), 0x8604u);
    EXPECT_EQ(d->read(STATUS, 4), 0x8604FFFFu);
    // A narrow write merges into the word it reads first: the DMA enables land in the top byte.
    d->write(STATUS + 3, 0x60, 1);
    EXPECT_EQ(status(), 0x9604FFFFu);

    const PsxStateSection* section = psx_state_section(15);
    ASSERT_NE(section, nullptr);
    EXPECT_EQ(section->bytes(), 340u);
}

}  // namespace
