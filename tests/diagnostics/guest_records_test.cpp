// Dispatch misses and BIOS calls as the kernel commands report them, and the
// probe table armed from the environment.
#include <algorithm>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/guest_records.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/cpu/interrupt_delivery.h"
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
    const uint64_t before = bioscall_total();  // other tests record calls of other indexes
    psx_bioscall_record(0xA0, 0x3F, 0xBFC01000u, 1, 2, 3, 4, 0x80010000u);
    psx_bioscall_record(0xA0, 0x3F, 0xBFC01000u, 5, 6, 7, 8, 0x80010000u);
    psx_bioscall_record(0xB0, 0x3F, 0xBFC02000u, 0, 0, 0, 0, 0);
    const json counts = ask_json(R"({"cmd":"bioscall_dump","table":"0xA0"})");
    EXPECT_EQ(counts["total"], before + 3);
    EXPECT_EQ(counts["counts"], json::parse(R"([{"table":"0x000000A0","index":63,"count":2}])"));
    const json tail = ask_json(R"({"cmd":"bioscall_dump","tail":5,"index":63})");
    EXPECT_EQ(tail["tail"], std::min<uint64_t>(5, before + 3));
    ASSERT_EQ(tail["entries"].size(), 3u);
    EXPECT_EQ(tail["entries"][1]["a3"], "0x00000008");
}

// A miss keeps its call's registers and frame; the tail lists them.
TEST_F(GuestRecords, DispatchMissesKeepTheirCall)
{
    const uint64_t saved_frame = s_frame_count;
    s_frame_count = 901;
    psx_unknown_dispatch_record(0xA0051230u, 0x51230u, 0x80011110u, 0x22u, 0x33u);
    s_frame_count = saved_frame;
    const uint64_t seq = crash_trace_unknown_seq_get() - 1;
    json tail = ask_json(R"({"cmd":"unknown_dispatch_log","tail":1})");
    ASSERT_EQ(tail["entries"].size(), 1u);
    EXPECT_EQ(tail["entries"][0], json::parse(R"({"seq":)" + std::to_string(seq) +
                                              R"(,"addr":"0xA0051230","phys":"0x00051230","ra":"0x80011110",
                                                "a0":"0x00000022","a1":"0x00000033","frame":901})"));
    crash_trace_unknown_get(nullptr, 0);  // no record to fill: nothing happens
}

// A call keeps its arguments, the running function, the frame and whether it
// came from an exception; pairs that share a hash take the next free slot.
TEST_F(GuestRecords, BiosCallsKeepTheirCallAndProbePastSharedHashes)
{
    const uint64_t saved_frame = s_frame_count;
    s_frame_count = 77;
    g_debug_current_func_addr = 0x80045670u;
    uint8_t* in_exception = const_cast<uint8_t*>(psx_in_exception_flag());
    const uint8_t was = *in_exception;
    *in_exception = 1;
    const uint64_t before = bioscall_total();
    psx_bioscall_record(0xC0, 0x12, 0xBFC03000u, 1, 2, 3, 4, 0x80010040u);
    *in_exception = was;
    s_frame_count = saved_frame;
    g_debug_current_func_addr = 0;
    ASSERT_EQ(bioscall_total(), before + 1);
    const BioscallEntry& e = bioscall_entry(before);
    EXPECT_EQ(e.seq, before);
    EXPECT_EQ(e.table, 0xC0u);
    EXPECT_EQ(e.index, 0x12u);
    EXPECT_EQ(e.function, 0xBFC03000u);
    EXPECT_EQ(e.a0, 1u);
    EXPECT_EQ(e.a1, 2u);
    EXPECT_EQ(e.a2, 3u);
    EXPECT_EQ(e.a3, 4u);
    EXPECT_EQ(e.ra, 0x80010040u);
    EXPECT_EQ(e.current_function, 0x80045670u);
    EXPECT_EQ(e.frame, 77u);
    EXPECT_EQ(e.in_exception, 1u);
    psx_bioscall_record(0xC0, 0x13, 0, 0, 0, 0, 0, 0);
    EXPECT_EQ(bioscall_entry(before + 1).in_exception, 0u);

    // (0, 1) and (1732, 0) share the slot 433: the second pair takes the next one.
    const uint32_t unique = bioscall_unique_count();
    psx_bioscall_record(0, 1, 0, 0, 0, 0, 0, 0);
    psx_bioscall_record(1732, 0, 0, 0, 0, 0, 0, 0);
    psx_bioscall_record(1732, 0, 0, 0, 0, 0, 0, 0);
    psx_bioscall_record(0, 1, 0, 0, 0, 0, 0, 0);
    psx_bioscall_record(0, 1, 0, 0, 0, 0, 0, 0);
    psx_bioscall_record(1732, 2048, 0, 0, 0, 0, 0, 0);  // the same table and slot, another index
    psx_bioscall_record(8192, 1, 0, 0, 0, 0, 0, 0);     // the same index and slot, another table
    EXPECT_EQ(bioscall_unique_count(), unique + 4);
    const BioscallUniqueSlot* slots = bioscall_unique_table();
    const auto slot_of = [&](uint32_t table, uint32_t index) {
        for (uint32_t i = 0; i < kBioscallUnique; ++i)
            if (slots[i].count && slots[i].table == table && slots[i].index == index) return int(i);
        return -1;
    };
    const int a = slot_of(0, 1), b = slot_of(1732, 0);
    ASSERT_GE(a, 433);
    EXPECT_GT(b, a) << "probing goes forward from the shared slot";
    EXPECT_EQ(slots[a].count, 3u);
    EXPECT_EQ(slots[b].count, 2u);
    const int c = slot_of(1732, 2048);
    EXPECT_GT(c, b);
    EXPECT_EQ(c >= 0 ? slots[c].count : 0u, 1u);
    const int d = slot_of(8192, 1);
    EXPECT_GT(d, a);
    EXPECT_EQ(d >= 0 ? slots[d].count : 0u, 1u);
}

// The call-entry profile is a fixed empty one in this build, cut to the buffer.
TEST_F(GuestRecords, CallEntryProfileIsFixedAndCutToTheBuffer)
{
    const std::string whole = "{\"cur_frame\":4294967295,\"cur_entries\":0,\"cur_max_kb\":0,\"trip\":{\"frame\":0,"
                              "\"kb\":0,\"base\":\"0x0\",\"dealloc\":\"0x0\",\"sp\":\"0x0\"},\"frames\":[]}";
    char text[512];
    EXPECT_EQ(ce_profile_json(text, int(sizeof text)), int(whole.size()));
    EXPECT_EQ(std::string(text), whole);
    char small[10];
    EXPECT_EQ(ce_profile_json(small, int(sizeof small)), 9);
    EXPECT_EQ(std::string(small), whole.substr(0, 9));
    char exact[200];
    EXPECT_EQ(ce_profile_json(exact, int(whole.size())), int(whole.size()) - 1);
    EXPECT_EQ(ce_profile_json(exact, int(whole.size()) + 1), int(whole.size()));
    char one[1] = {'x'};
    EXPECT_EQ(ce_profile_json(one, 1), 0);
    EXPECT_EQ(one[0], '\0') << "a one-byte buffer still ends the text";
    EXPECT_EQ(ce_profile_json(text, 0), 0);
    EXPECT_EQ(ce_profile_json(nullptr, 10), 0);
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
        {"10", nullptr, 9},  // any other value is the default list
        {nullptr, "0x10", 1},
        {nullptr, "0", 0},   // a list of refused addresses arms nothing
    };
    for (const auto& c : cases) {
        pc_probe_clear_for_tests();
        c.intro ? setenv("PSX_VZ_INTRO_PROBE", c.intro, 1) : unsetenv("PSX_VZ_INTRO_PROBE");
        c.list ? setenv("PSX_PC_PROBE", c.list, 1) : unsetenv("PSX_PC_PROBE");
        pc_probe_arm_from_env();
        EXPECT_EQ(pc_probe_count(), c.armed) << (c.list ? c.list : "");
        EXPECT_EQ(pc_probe_armed(), c.armed > 0);
        EXPECT_EQ(pc_probe_sample_max(), c.intro && std::string(c.intro) == "0" ? 32u : 48u) << (c.list ? c.list : "");
    }
    // Arming starts from an empty table.
    pc_probe_clear_for_tests();
    pc_probe_add(0x4444);
    setenv("PSX_VZ_INTRO_PROBE", "2", 1);
    unsetenv("PSX_PC_PROBE");
    pc_probe_arm_from_env();
    EXPECT_EQ(pc_probe_count(), 8);
    // Switches that say nothing ("0", an empty text, an empty list) leave the table as it is.
    for (const char* intro : {"0", ""}) {
        pc_probe_clear_for_tests();
        pc_probe_add(0x1234);
        setenv("PSX_VZ_INTRO_PROBE", intro, 1);
        setenv("PSX_PC_PROBE", "", 1);
        pc_probe_arm_from_env();
        EXPECT_EQ(pc_probe_count(), 1) << '"' << intro << '"';
        EXPECT_EQ(pc_probe_sample_max(), 32u) << '"' << intro << '"';
    }
    pc_probe_clear_for_tests();
    unsetenv("PSX_VZ_INTRO_PROBE");
    unsetenv("PSX_PC_PROBE");
}

}  // namespace

// A fresh process starts with every record empty and the probe table unarmed
// with its default sample limit.
TEST(GuestRecordsDeathTest, EveryRecordStartsEmpty)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a new process: nothing recorded yet
    EXPECT_EXIT(
        {
            if (crash_trace_unknown_seq_get() != 0 || unknown_unique_count() != 0) std::_Exit(2);
            if (bioscall_total() != 0 || bioscall_unique_count() != 0) std::_Exit(3);
            if (pc_probe_count() != 0 || pc_probe_armed() || pc_probe_sample_max() != 32) std::_Exit(4);
            psx_unknown_dispatch_record(0x80012340u, 0x12340u, 0, 0, 0);
            psx_bioscall_record(0xA0, 1, 0, 0, 0, 0, 0, 0);
            if (crash_trace_unknown_seq_get() != 1 || unknown_unique_count() != 1) std::_Exit(5);
            if (bioscall_total() != 1 || bioscall_unique_count() != 1 || bioscall_entry(0).seq != 0) std::_Exit(6);
            // Into a free table each lands at its own hash: (0xA0 / 4) ^ (1 * 433), and 0x12340 / 4 mod 1024.
            if (bioscall_unique_table()[409].count != 1 || bioscall_unique_table()[409].table != 0xA0) std::_Exit(8);
            if (unknown_unique_table()[208].phys != 0x12340u || unknown_unique_table()[208].count != 1) std::_Exit(9);
            // 4 KiB further on shares the hash and takes the next slot.
            psx_unknown_dispatch_record(0x80013340u, 0x13340u, 0, 0, 0);
            if (unknown_unique_table()[209].phys != 0x13340u || unknown_unique_count() != 2) std::_Exit(10);
            UnknownDispatchEntry e{};
            crash_trace_unknown_get(&e, 0);
            if (e.seq != 0 || e.phys != 0x12340u) std::_Exit(7);
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), "");
}
