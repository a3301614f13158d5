// The instruction histogram's counting limits and the accepted-update decisions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "diagnostics/input_histogram.h"
#include "runtime/cpu/exec_modes.h"
#include "runtime/cpu/icache.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/cpu/interpreter.h"
#include "runtime/cpu/precise_exec.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/dma.h"
#include "runtime/hw/interrupts.h"
#include "runtime/savestate/input_route_observer.h"
#include "tests/config/temp_tree.h"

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
    static const uint8_t bad[] = {0, 0, 2, 0}, good[] = {0, 0, 1, 0}, first[] = {1, 0, 0, 0}, second[] = {0, 1, 0, 0};
    EXPECT_FALSE(input_update_set_contexts(bad));
    EXPECT_FALSE(input_update_set_contexts(first));
    EXPECT_FALSE(input_update_set_contexts(second));
    EXPECT_FALSE(input_update_set_contexts(nullptr));
    u.total = 1;
    EXPECT_FALSE(input_update_set_contexts(good)) << "one update";
    u.total = 2;
    EXPECT_TRUE(input_update_set_contexts(good)) << "two updates";
    u.total = 4;
    u.failed = true;
    EXPECT_FALSE(input_update_set_contexts(good)) << "after a failure";
    u.failed = false;
    EXPECT_TRUE(input_update_set_contexts(good));
    EXPECT_EQ(u.contexts, good);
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
    // Without tracking, or with every update accepted, a decision changes nothing.
    for (const bool running : {false, true}) {
        u.failed = false;
        u.running = running;
        u.accepted = running ? 4 : 2;
        u.last_decision_frame = 30;
        EXPECT_TRUE(input_update_poll(50, 1, &word)) << running;
        EXPECT_EQ(word, -1) << running;
        EXPECT_EQ(u.last_decision_frame, 30u) << running;
    }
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
        {"5,5", nullptr, 1},
        {"59993,60000", nullptr, 1},
        {"5,13", nullptr, 0},               // nine frames
        {"12,5", nullptr, 0},
        {"59999,60001", nullptr, 0},
        {"5,6x", nullptr, 0},
        {"5,6", "80010000,8001000c", 1},
        {"5,6", "00000000", 1},
        {"5,6", "8001000", 0},              // seven digits
        {"5,6", "800100000", 0},            // nine digits
        {"5,6", "80010002", 0},             // not a word address
        {"5,6", "80010000,80010000", 0},    // repeated
        {"5,6", "80010000,", 0},
        {"5,6", "8001000G", 0},
        // The characters beside the digit ranges, first, where the digits after them could still align the word.
        {"5,6", ":0010000", 0},
        {"5,6", "@0010000", 0},
        {"5,6", "`0010000", 0},
        {"5,6", "g0010000", 0},
        {"5,6", "G0010000", 0},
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
    const std::string sixteen = seventeen.substr(9);
    setenv("PSX_INPUT_HISTOGRAM_SITES", sixteen.c_str(), 1);
    EXPECT_EQ(input_instruction_histogram_configure(), 1) << sixteen;
    unsetenv("PSX_INPUT_HISTOGRAM_RANGE");
    unsetenv("PSX_INPUT_HISTOGRAM_SITES");
}

namespace {

std::vector<std::string> file_lines(const std::filesystem::path& p)
{
    std::ifstream in(p);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

}  // namespace

// Each frame of the range writes its files into the capture folder at the
// boundary that ends it: counts and first fetches per PC in slot order, the
// selected sites with their clocks and context, and the DMA and serial context.
TEST(InputHistogram, EachFrameWritesItsCountsFirstFetchesAndSites)
{
    TempTree tree;
    setenv("PSX_INPUT_ROUTE_CAPTURE_DIR", tree.root().c_str(), 1);
    input_route_observer_reset_for_tests();
    ASSERT_EQ(input_route_observer_init(10), 1);
    unsetenv("PSX_INPUT_ROUTE_CAPTURE_DIR");
    uint32_t acc = 3;
    g_psx_cyc_local_acc = &acc;
    g_psx_cyc_batch = 7;
    g_psx_icache_tv[0] = 0xAB;
    g_psx_icache_tv[1] = 0x12345;
    g_psx_icache_tv[0xAF] = 0x77;
    g_psx_icache_active = 1;
    g_slice_fired = 5;
    g_slice_irq_taken = 2;
    psx_cycle_count = 1000;
    // 80020000 shares its slot with 80010000 and takes the next one; 80010008 is never fetched.
    const uint32_t sites[] = {0x80010004, 0x80010008};
    ASSERT_EQ(input_instruction_histogram_set_range(5, 6, sites, 2), 1);
    input_instruction_histogram_boundary(5);
    g_input_instruction_histogram_callback(0x80010000);
    psx_cycle_count = 1010;
    g_precise_mode = 1;
    char context_row[160];
    std::snprintf(context_row, sizeof context_row, "80010004\t1\t1\t%d\t%08X\t%08X\t00000000\t00000000\t5\t2",
                  psx_get_in_exception(), interrupts_get_stat(), interrupts_get_mask());
    g_input_instruction_histogram_callback(0x80010004);
    g_precise_mode = 0;
    g_input_instruction_histogram_callback(0x80020000);
    g_input_instruction_histogram_callback(0x80010000);
    g_input_instruction_histogram_callback(0x800342BC);  // the last slot, 16383
    psx_cycle_count = 1030;
    for (int i = 0; i < 130; ++i) dma_write(0x1F8010F4, 0);  // the DMA context keeps the newest 128
    input_instruction_histogram_boundary(6);
    g_input_instruction_histogram_callback(0x80010008);
    input_instruction_histogram_boundary(7);  // past the range: frame 6 is written, nothing opens
    EXPECT_EQ(g_input_instruction_histogram_active, 0u);
    g_input_instruction_histogram_callback(0x80010000);  // a fetch between frames is not counted
    EXPECT_EQ(input_instruction_histogram_counted(), 1u);
    g_psx_cyc_local_acc = nullptr;
    g_psx_cyc_batch = 0;
    g_psx_icache_active = 0;
    input_route_observer_reset_for_tests();

    const auto frame = [&](const char* name) { return file_lines(tree.path(name)); };
    EXPECT_EQ(frame("instructions-000005.tsv"),
              (std::vector<std::string>{"# retained=5 dropped=0 start_cycle=1000 end_cycle=1030", "pc\tcount",
                                        "80010000\t2", "80020000\t1", "80010004\t1", "800342BC\t1"}));
    const std::vector<std::string> first = frame("instruction-first-000005.tsv");
    ASSERT_EQ(first.size(), 6u);
    EXPECT_EQ(first[1], "pc\tfirst_sequence\tfirst_cycle\teffective_cycle\tcache_tag\tcache_active");
    // The effective clock adds the batch and the local accumulator not yet charged.
    EXPECT_EQ(first[2], "80010000\t0\t1000\t1010\t000000AB\t1");
    EXPECT_EQ(first[3], "80020000\t2\t1010\t1020\t000000AB\t1");
    EXPECT_EQ(first[4], "80010004\t1\t1010\t1020\t00012345\t1");
    EXPECT_EQ(first[5], "800342BC\t4\t1010\t1020\t00000077\t1");
    const std::vector<std::string> site = frame("instruction-sites-000005.tsv");
    ASSERT_EQ(site.size(), 3u);
    EXPECT_EQ(site[0].substr(0, 50), "# selected cache-fetch sites; retained=1 dropped=0");
    EXPECT_EQ(site[2], "80010004\t1\t1010\t1020\t00012345\t1");
    const std::vector<std::string> context = frame("instruction-context-000005.tsv");
    ASSERT_EQ(context.size(), 3u);
    EXPECT_EQ(context[1], "pc\tsequence\tprecise\tin_exception\ti_stat\ti_mask\tslice_block\tslice_committed\tslices\ttakes");
    EXPECT_EQ(context[2], context_row);
    const nlohmann::json dma = nlohmann::json::parse(TempTree::read(tree.path("dma-at-000005.json")));
    EXPECT_EQ(dma["emitted"], 128);
    EXPECT_EQ(dma["entries"].size(), 128u);
    EXPECT_EQ(frame("sio-at-000005.json"), std::vector<std::string>{"[]"});
    // The next frame starts its counts and sites afresh.
    EXPECT_EQ(frame("instructions-000006.tsv"),
              (std::vector<std::string>{"# retained=1 dropped=0 start_cycle=1030 end_cycle=1030", "pc\tcount",
                                        "80010008\t1"}));
    EXPECT_EQ(frame("instruction-sites-000006.tsv").size(), 3u);
    EXPECT_FALSE(std::filesystem::exists(tree.path("instructions-000007.tsv")));
}

// A frame keeps its first 8,192 fetches of the selected sites and counts the
// rest as dropped; fetches of a lockstep replay are not the game's and are left
// out; a frame still open when the process exits is written under "partial-"
// names.
TEST(InputHistogram, SitesKeepTheirFirstFetchesAndAnOpenFrameIsWrittenAtExit)
{
    TempTree tree;
    setenv("PSX_INPUT_ROUTE_CAPTURE_DIR", tree.root().c_str(), 1);
    input_route_observer_reset_for_tests();
    ASSERT_EQ(input_route_observer_init(10), 1);
    unsetenv("PSX_INPUT_ROUTE_CAPTURE_DIR");
    // A configuration with fewer sites than the one before it keeps only its own.
    const uint32_t before[] = {0x80010000, 0x80010040};
    ASSERT_EQ(input_instruction_histogram_set_range(3, 3, before, 2), 1);
    const uint32_t site = 0x80010000;
    ASSERT_EQ(input_instruction_histogram_set_range(0, 0, &site, 1), 1);
    EXPECT_EQ(g_input_instruction_histogram_active, 1u) << "a range from frame 0 opens at once";
    g_ls_replay_active = 1;
    g_input_instruction_histogram_callback(site);
    g_ls_replay_active = 0;
    for (int i = 0; i < 8193; ++i) g_input_instruction_histogram_callback(site);
    g_input_instruction_histogram_callback(0x80010040);
    EXPECT_EQ(input_instruction_histogram_counted(), 8194u);
    EXPECT_EXIT(std::exit(0), testing::ExitedWithCode(0), "");
    input_instruction_histogram_boundary(1);
    input_route_observer_reset_for_tests();
    for (const char* prefix : {"partial-", ""}) {
        const std::vector<std::string> counts = file_lines(tree.path(std::string(prefix) + "instructions-000000.tsv"));
        ASSERT_EQ(counts.size(), 4u) << prefix;
        EXPECT_EQ(counts[0].substr(0, 29), "# retained=8194 dropped=0 sta") << prefix;
        EXPECT_EQ(counts[2], "80010000\t8193") << prefix;
        const std::vector<std::string> sites = file_lines(tree.path(std::string(prefix) + "instruction-sites-000000.tsv"));
        ASSERT_EQ(sites.size(), 8194u) << prefix;
        EXPECT_EQ(sites[0].substr(0, 53), "# selected cache-fetch sites; retained=8192 dropped=1") << prefix;
        EXPECT_EQ(sites.back().substr(0, 14), "80010000\t8191\t") << prefix;
    }
    EXPECT_EQ(g_input_instruction_histogram_active, 0u);
}

// The sites of the environment are read as hexadecimal in either case: the
// fetches of exactly those addresses become site rows.
TEST(InputHistogram, SitesFromTheEnvironmentAreTheAddressesFetched)
{
    TempTree tree;
    setenv("PSX_INPUT_ROUTE_CAPTURE_DIR", tree.root().c_str(), 1);
    input_route_observer_reset_for_tests();
    ASSERT_EQ(input_route_observer_init(10), 1);
    unsetenv("PSX_INPUT_ROUTE_CAPTURE_DIR");
    setenv("PSX_INPUT_HISTOGRAM_RANGE", "5,5", 1);
    setenv("PSX_INPUT_HISTOGRAM_SITES", "01234560,789ABCD0,fedcba98,9ABCDEF0", 1);
    ASSERT_EQ(input_instruction_histogram_configure(), 1);
    unsetenv("PSX_INPUT_HISTOGRAM_RANGE");
    unsetenv("PSX_INPUT_HISTOGRAM_SITES");
    input_instruction_histogram_boundary(5);
    for (const uint32_t pc : {0x9ABCDEF0u, 0x01234560u, 0x80010000u, 0xFEDCBA98u, 0x789ABCD0u})
        g_input_instruction_histogram_callback(pc);
    input_instruction_histogram_boundary(6);
    input_route_observer_reset_for_tests();
    std::vector<std::string> pcs;
    for (const std::string& row : file_lines(tree.path("instruction-sites-000005.tsv")))
        if (!row.empty() && row[0] != '#' && row.rfind("pc\t", 0) != 0) pcs.push_back(row.substr(0, 8));
    EXPECT_EQ(pcs, (std::vector<std::string>{"9ABCDEF0", "01234560", "FEDCBA98", "789ABCD0"}));

    // A range without sites writes no site files.
    setenv("PSX_INPUT_ROUTE_CAPTURE_DIR", tree.path("plain").c_str(), 1);
    std::filesystem::create_directory(tree.path("plain"));
    ASSERT_EQ(input_route_observer_init(10), 1);
    unsetenv("PSX_INPUT_ROUTE_CAPTURE_DIR");
    setenv("PSX_INPUT_HISTOGRAM_RANGE", "5,5", 1);
    ASSERT_EQ(input_instruction_histogram_configure(), 1);
    unsetenv("PSX_INPUT_HISTOGRAM_RANGE");
    input_instruction_histogram_boundary(5);
    g_input_instruction_histogram_callback(0);
    input_instruction_histogram_boundary(6);
    input_route_observer_reset_for_tests();
    EXPECT_TRUE(std::filesystem::exists(tree.path("plain/instructions-000005.tsv")));
    EXPECT_FALSE(std::filesystem::exists(tree.path("plain/instruction-sites-000005.tsv")));
}
