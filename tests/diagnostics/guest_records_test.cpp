// Dispatch misses and BIOS calls as the kernel commands report them, and the
// probe table armed from the environment.
#include <algorithm>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/guest_records.h"
#include "tests/support/polled_debug_server.h"

namespace {

using nlohmann::json;
struct GuestRecords : PolledDebugServer {
    static json ask_json(const std::string& request) { return json::parse(ask(request), nullptr, false); }
};

// The dispatch-miss ring lives as long as the process. A full ring of one
// filler target and a summary (which rebuilds the distinct table from the
// ring) leave a known table behind whatever earlier tests recorded.
void fill_the_ring_with(uint32_t physical)
{
    for (uint32_t i = 0; i < 65536; ++i) psx_unknown_dispatch_record(0x80000000u | physical, physical, 0, 0, 0);
    GuestRecords::ask_json(R"({"cmd":"unknown_dispatch_log"})");
}

TEST_F(GuestRecords, DispatchMissesListNewestFirstAndSummariesRebuildFromTheRing)
{
    fill_the_ring_with(0x70000u);
    const uint64_t before = crash_trace_unknown_seq_get();
    ASSERT_EQ(unknown_unique_count(), 1u);
    for (uint32_t i = 0; i < 3; ++i) psx_unknown_dispatch_record(0x80050000u, 0x50000u, 0x80010000u + i, i, 0);
    psx_unknown_dispatch_record(0xA0060000u, 0x60000u, 0, 0, 0);
    const json tail = ask_json(R"({"cmd":"unknown_dispatch_log","tail":2})");
    EXPECT_EQ(tail["total"], before + 4);
    EXPECT_EQ(tail["unique"], 3);
    ASSERT_EQ(tail["entries"].size(), 2u);
    EXPECT_EQ(tail["entries"][0]["ra"], "0x80010002");
    EXPECT_EQ(tail["entries"][1]["addr"], "0xA0060000");
    EXPECT_EQ(ask_json(R"({"cmd":"unknown_dispatch_log","tail":1})")["entries"][0]["addr"], "0xA0060000");

    // Falling count order; the next summary counts again from the records still held.
    const json summary = ask_json(R"({"cmd":"unknown_dispatch_log","tail":0})");
    EXPECT_EQ(summary["summary"], json::parse(R"([{"phys":"0x00070000","count":65536},{"phys":"0x00050000","count":3},)"
                                              R"({"phys":"0x00060000","count":1}])"));
    EXPECT_EQ(ask_json(R"({"cmd":"unknown_dispatch_log"})")["summary"],
              json::parse(R"([{"phys":"0x00070000","count":65532},{"phys":"0x00050000","count":3},)"
                          R"({"phys":"0x00060000","count":1}])"))
        << "the four newest records pushed four filler records out of the ring";
    EXPECT_EQ(ask_json("ping")["dispatch_miss_total"], before + 4);
}

TEST_F(GuestRecords, TheDistinctTableHoldsAtMost1024Targets)
{
    const uint64_t before = crash_trace_unknown_seq_get();
    for (uint32_t i = 0; i < 1025; ++i) psx_unknown_dispatch_record(0x80000000u | (i + 1) * 4, (i + 1) * 4, 0, 0, 0);
    EXPECT_EQ(crash_trace_unknown_seq_get(), before + 1025) << "every miss is in the ring";
    EXPECT_EQ(unknown_unique_count(), 1024u);
}

TEST_F(GuestRecords, BiosCallsAreCountedByTableAndIndex)
{
    const uint64_t before = bioscall_total();
    psx_bioscall_record(0xA0, 0x3F, 0xBFC01000u, 1, 2, 3, 4, 0x80010000u);
    psx_bioscall_record(0xA0, 0x3F, 0xBFC01000u, 5, 6, 7, 8, 0x80010000u);
    psx_bioscall_record(0xB0, 0x3F, 0xBFC02000u, 0, 0, 0, 0, 0);
    const json counts = ask_json(R"({"cmd":"bioscall_dump","table":"0xA0"})");
    EXPECT_EQ(counts["total"], before + 3);
    EXPECT_EQ(counts["counts"], json::parse(R"([{"table":"0x000000A0","index":63,"count":2}])"));
    const json tail = ask_json(R"({"cmd":"bioscall_dump","tail":5,"index":63})");
    EXPECT_EQ(tail["tail"], std::min<uint64_t>(before + 3, 5));
    ASSERT_EQ(tail["entries"].size(), 3u);
    EXPECT_EQ(tail["entries"][1]["a3"], "0x00000008");
}

TEST(PcProbes, EnvironmentListsFillAtMostSixteenDistinctSlots)
{
    const struct {
        const char *intro, *list;
        int armed;
    } cases[] = {
        // The KSEG0 alias of a list address is the same probe.
        {"4", "0x80044580,0x12340", 10},
        {nullptr, "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18", 16},
        {"0", nullptr, 0},
    };
    for (const auto& c : cases) {
        pc_probe_clear_for_tests();
        c.intro ? setenv("PSX_VZ_INTRO_PROBE", c.intro, 1) : unsetenv("PSX_VZ_INTRO_PROBE");
        c.list ? setenv("PSX_PC_PROBE", c.list, 1) : unsetenv("PSX_PC_PROBE");
        pc_probe_arm_from_env();
        EXPECT_EQ(pc_probe_count(), c.armed) << (c.list ? c.list : "");
        EXPECT_EQ(pc_probe_armed(), c.armed > 0);
    }
    unsetenv("PSX_VZ_INTRO_PROBE");
    unsetenv("PSX_PC_PROBE");
}

}  // namespace
