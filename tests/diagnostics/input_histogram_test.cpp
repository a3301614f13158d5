// The instruction histogram's counting limits and the accepted-update decisions.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "diagnostics/input_histogram.h"
#include "runtime/cpu/icache.h"

TEST(InputHistogram, CountsAMillionFetchesAFrameThenOnlyDrops)
{
    input_instruction_histogram_set_range(3, 4, nullptr, 0);
    input_instruction_histogram_boundary(2);  // outside the range: nothing opens
    EXPECT_EQ(g_input_instruction_histogram_active, 0u);
    input_instruction_histogram_boundary(3);
    ASSERT_EQ(g_input_instruction_histogram_active, 1u);
    // 16,384 distinct PCs fill the table; a 16,385th is dropped; a million fetches are the frame's limit.
    for (uint32_t i = 0; i < 16385; ++i) g_input_instruction_histogram_callback(0x80010000u + 4 * i);
    for (uint32_t i = 16384; i < 1000000; ++i) g_input_instruction_histogram_callback(0x80010000u);
    input_instruction_histogram_record(0x80010000u);
    EXPECT_EQ(input_instruction_histogram_counted(), 1000000u);
    EXPECT_EQ(input_instruction_histogram_dropped(), 2u);
    g_input_instruction_histogram_active = 0;
}

TEST(InputUpdate, DecisionsMustMoveForwardAndFollowTheAcceptedWord)
{
    static const uint16_t words[] = {0xFFFF, 0xFFFF, 0xBFFF, 0xFFFF};
    InputUpdateReplay& u = input_update_state();
    u = InputUpdateReplay{};
    u.words = words;
    u.total = 4;
    static const uint8_t bad[] = {0, 0, 2, 0}, good[] = {0, 0, 1, 0};
    EXPECT_FALSE(input_update_set_contexts(bad));
    EXPECT_TRUE(input_update_set_contexts(good));
    u.running = true;
    EXPECT_FALSE(input_update_set_contexts(good));  // not while running

    int16_t word = 0;
    EXPECT_TRUE(input_update_poll(10, 0, &word));
    EXPECT_EQ(uint16_t(word), 0xFFFF);
    u.accepted = 1;
    EXPECT_TRUE(input_update_poll(11, 1, &word));
    EXPECT_EQ(uint16_t(word), 0xBFFF);
    // The game has not taken the word it was handed yet: an advance on top of it fails and stays failed.
    EXPECT_FALSE(input_update_poll(12, 1, &word));
    EXPECT_EQ(word, -1);
    u.failed = false;
    u.accepted = 2;
    EXPECT_FALSE(input_update_poll(11, 0, &word));  // the same frame again
    EXPECT_FALSE(input_update_poll(40, 0, &word));
    u = InputUpdateReplay{};
}

TEST(InputHistogram, RangeAndSitesFromTheEnvironment)
{
    const struct {
        const char* range;
        const char* sites;
        int result;
    } cases[] = {
        {nullptr, nullptr, 1},
        {nullptr, "80010000", 0},           // sites without a range
        {"5,12", nullptr, 1},
        {"5,13", nullptr, 0},               // nine frames
        {"12,5", nullptr, 0},
        {"59999,60001", nullptr, 0},
        {"5,6x", nullptr, 0},
        {"5,6", "80010000,8001000c", 1},
        {"5,6", "8001000", 0},              // seven digits
        {"5,6", "800100000", 0},            // nine digits
        {"5,6", "80010002", 0},             // not a word address
        {"5,6", "80010000,80010000", 0},    // repeated
        {"5,6", "80010000,", 0},
        {"5,6", "8001000G", 0},
    };
    for (const auto& c : cases) {
        if (c.range) setenv("PSX_INPUT_HISTOGRAM_RANGE", c.range, 1);
        else unsetenv("PSX_INPUT_HISTOGRAM_RANGE");
        if (c.sites) setenv("PSX_INPUT_HISTOGRAM_SITES", c.sites, 1);
        else unsetenv("PSX_INPUT_HISTOGRAM_SITES");
        EXPECT_EQ(input_instruction_histogram_configure(), c.result)
            << (c.range ? c.range : "-") << " " << (c.sites ? c.sites : "-");
    }
    std::string seventeen;
    for (int i = 0; i < 17; ++i) seventeen += (i ? "," : "") + std::string("800100") + "0123456789ABCDEF"[i % 16] + "0";
    seventeen.replace(seventeen.size() - 8, 8, "80020000");
    setenv("PSX_INPUT_HISTOGRAM_RANGE", "5,6", 1);
    setenv("PSX_INPUT_HISTOGRAM_SITES", seventeen.c_str(), 1);
    EXPECT_EQ(input_instruction_histogram_configure(), 0) << seventeen;
    unsetenv("PSX_INPUT_HISTOGRAM_RANGE");
    unsetenv("PSX_INPUT_HISTOGRAM_SITES");
}
