// The function-entry trace commands over a real socket against records the
// trace hook wrote: newest-first dumps, sequence windows and target filters.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/debug_periphery_commands.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/native/fntrace.h"
#include "tests/support/polled_debug_server.h"

namespace {

using nlohmann::json;

class FntraceCommands : public PolledDebugServer {
protected:
    static json ask_json(const std::string& line) { return json::parse(ask(line), nullptr, false); }
};

}  // namespace

TEST_F(FntraceCommands, DumpsSelectByWindowAndTarget)
{
    ask(R"({"cmd":"fntrace_clear"})");
    ask(R"({"cmd":"fntrace_arm","target":"80010000"})");
    ask(R"({"cmd":"fntrace_arm","target":"80020000"})");
    CPUState cpu{};
    for (int i = 0; i < 30; ++i) {
        cpu.gpr[31] = 0x80030000u + uint32_t(i);
        fntrace_record(&cpu, i % 3 == 0 ? 0x80020000u : 0x80010000u);
        fntrace_record(&cpu, 0x80040000u);  // not armed
    }
    const json newest = ask_json(R"({"cmd":"fntrace_dump","count":2})");
    ASSERT_EQ(newest["total"], 30) << newest.dump();
    EXPECT_EQ(newest["armed"], 2);
    ASSERT_EQ(newest["emitted"], 2);
    EXPECT_EQ(newest["entries"][0]["seq"], 29);
    EXPECT_EQ(newest["entries"][0]["ra"], "0x8003001D");
    EXPECT_EQ(newest["entries"][1]["seq"], 28);

    const json window = ask_json(R"({"cmd":"fntrace_dump","seq_lo":10,"seq_hi":20,"target_lo":"80020000"})");
    EXPECT_EQ(window["seq_lo"], 10);
    EXPECT_EQ(window["seq_hi"], 20);
    ASSERT_EQ(window["emitted"], 3) << window.dump();  // entries 12, 15, 18
    EXPECT_EQ(window["entries"][0]["seq"], 12);
    EXPECT_EQ(window["entries"][2]["target"], "0x80020000");
    EXPECT_EQ(ask_json(R"({"cmd":"fntrace_dump","seq_hi":0,"seq_lo":28})")["emitted"], 2);

    // The reply ends with an empty line; a cleared ring dumps nothing.
    const std::string text = ask(R"({"cmd":"fntrace_dump","count":1})");
    EXPECT_EQ(text.substr(text.size() - 2), "\n\n");
    // Arming target 0 drops every target and answers with no target of its own.
    EXPECT_EQ(ask_json(R"({"cmd":"fntrace_arm","target":"0"})"), json::parse(R"({"id":0,"ok":true})"));
    EXPECT_EQ(ask_json(R"({"cmd":"fntrace_armed"})")["count"], 0);
    // The card manager keeps no trace in this build: a constant, empty answer.
    EXPECT_EQ(ask_json(R"({"cmd":"card_mgr_trace","id":2,"count":5})"),
              json::parse(R"({"id":2,"ok":true,"total":0,"oldest":0,"entries":[]})"));
    ask(R"({"cmd":"fntrace_clear"})");
    ask(R"({"cmd":"fntrace_arm_clear"})");
    const json cleared = ask_json(R"({"cmd":"fntrace_dump"})");
    EXPECT_EQ(cleared["total"], 0);
    EXPECT_EQ(cleared["entries"], json::array());
}

// The armed list in arming order; the target window's upper bound is not in
// it; a sequence window past the end is cut at the end, and a lower bound past
// the upper is the upper.
TEST_F(FntraceCommands, ArmedListTargetBoundsAndClippedWindows)
{
    ask(R"({"cmd":"fntrace_clear"})");
    ask(R"({"cmd":"fntrace_arm_clear"})");
    const json missing = ask_json(R"({"cmd":"fntrace_arm","id":4})");
    EXPECT_EQ(missing["ok"], false);
    EXPECT_EQ(missing["error"], "missing target");
    const json armed = ask_json(R"({"cmd":"fntrace_arm","target":"80050000"})");
    EXPECT_EQ(armed["target"], "0x80050000");
    EXPECT_EQ(armed["armed"], 1);
    ask(R"({"cmd":"fntrace_arm","target":"80060000"})");
    EXPECT_EQ(ask_json(R"({"cmd":"fntrace_armed","id":5})"),
              json::parse(R"({"id":5,"ok":true,"count":2,"targets":["0x80050000","0x80060000"]})"));
    CPUState cpu{};
    for (int i = 0; i < 6; ++i) {
        cpu.gpr[4] = uint32_t(i);
        fntrace_record(&cpu, i % 2 ? 0x80060000u : 0x80050000u);
    }
    const auto seqs = [](const json& reply) {
        std::vector<int> out;
        for (const json& e : reply["entries"]) out.push_back(e["seq"]);
        return out;
    };
    EXPECT_EQ(seqs(ask_json(R"({"cmd":"fntrace_dump","target_hi":"80060000"})")), (std::vector<int>{4, 2, 0}));
    EXPECT_EQ(seqs(ask_json(R"({"cmd":"fntrace_dump","target_lo":"80060000","count":2})")), (std::vector<int>{5, 3}));
    const json past = ask_json(R"({"cmd":"fntrace_dump","seq_lo":3,"seq_hi":99})");
    EXPECT_EQ(past["seq_hi"], 6);
    EXPECT_EQ(seqs(past), (std::vector<int>{3, 4, 5}));
    EXPECT_EQ(past["entries"][0]["a0"], "0x00000003");
    const json crossed = ask_json(R"({"cmd":"fntrace_dump","seq_lo":5,"seq_hi":2})");
    EXPECT_EQ(crossed["seq_lo"], 2);
    EXPECT_EQ(crossed["emitted"], 0);
    EXPECT_EQ(seqs(ask_json(R"({"cmd":"fntrace_dump","seq_lo":4})")), (std::vector<int>{4, 5}));
    EXPECT_EQ(seqs(ask_json(R"({"cmd":"fntrace_dump","seq_lo":0,"seq_hi":6,"count":2})")), (std::vector<int>{0, 1}));
    ask(R"({"cmd":"fntrace_clear"})");
    ask(R"({"cmd":"fntrace_arm_clear"})");
}

// Clearing answers plainly and forgets the targets or the records; a dump
// without a count lists the newest 256 and one under 1 lists one; a window
// given by one end starts at the oldest record; an entry at address 0 is in
// the default target range; a reply stops once it passes 4,194,048 bytes.
TEST_F(FntraceCommands, ClearsCountsOneEndedWindowsAndTheReplyLimit)
{
    ask(R"({"cmd":"fntrace_clear"})");
    ask(R"({"cmd":"fntrace_arm","target":"80070000"})");
    ask(R"({"cmd":"fntrace_arm","target":"80080000"})");
    EXPECT_EQ(ask_json(R"({"cmd":"fntrace_arm_clear","id":6})"), json::parse(R"({"id":6,"ok":true})"));
    EXPECT_EQ(ask_json(R"({"cmd":"fntrace_armed"})")["count"], 0);
    ask(R"({"cmd":"fntrace_arm","target":"80070000"})");
    CPUState cpu{};
    for (int i = 0; i < 300; ++i) fntrace_record(&cpu, 0x80070000u);
    const auto seqs = [](const json& reply) {
        std::vector<int> out;
        for (const json& e : reply["entries"]) out.push_back(e["seq"]);
        return out;
    };
    const json newest = ask_json(R"({"cmd":"fntrace_dump"})");
    EXPECT_EQ(newest["emitted"], 256);
    EXPECT_EQ(newest["entries"][0]["seq"], 299);
    EXPECT_EQ(newest["seq_lo"], 0) << "no window asked, none reported";
    EXPECT_EQ(newest["seq_hi"], 0);
    EXPECT_EQ(seqs(ask_json(R"({"cmd":"fntrace_dump","count":0})")), (std::vector<int>{299}));
    EXPECT_EQ(seqs(ask_json(R"({"cmd":"fntrace_dump","seq_hi":3})")), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(seqs(ask_json(R"({"cmd":"fntrace_dump","seq_lo":0,"seq_hi":1})")), (std::vector<int>{0}));
    EXPECT_EQ(ask_json(R"({"cmd":"fntrace_clear","id":7})"), json::parse(R"({"id":7,"ok":true})"));
    EXPECT_EQ(ask_json(R"({"cmd":"fntrace_dump"})")["total"], 0);

    ask(R"({"cmd":"fntrace_arm","target":"80070000"})");
    for (int i = 0; i < 30000; ++i) fntrace_record(&cpu, 0x80070000u);
    for (const char* request : {R"({"cmd":"fntrace_dump","count":30000})",
                                R"({"cmd":"fntrace_dump","seq_lo":0,"count":30000})"}) {
        const std::string big = ask(request);
        const json dump = json::parse(big, nullptr, false);
        ASSERT_FALSE(dump.is_discarded()) << request;
        EXPECT_LT(dump["emitted"], 30000) << request;
        EXPECT_GT(big.size(), 4194048u) << request;
        EXPECT_LT(big.size(), 4194048u + 400) << request;
    }
    ask(R"({"cmd":"fntrace_clear"})");
    ask(R"({"cmd":"fntrace_arm_clear"})");

    // An entry below 0x40 also freezes the instruction log, which arming the
    // freeze again lets go.
    ask(R"({"cmd":"fntrace_arm","target":"FFFFFFFF"})");  // every entry
    fntrace_record(&cpu, 0);
    ask(R"({"cmd":"insn_freeze","addr":"0"})");
    const json zero = ask_json(R"({"cmd":"fntrace_dump"})");
    ASSERT_EQ(zero["emitted"], 1) << zero.dump();
    EXPECT_EQ(zero["entries"][0]["target"], "0x00000000");
    ask(R"({"cmd":"fntrace_clear"})");
    ask(R"({"cmd":"fntrace_arm_clear"})");
}

// The entry/exit filter is kept and reported by the statistics; the entry
// records are empty in this build but echo their window.
TEST_F(FntraceCommands, FilterStatisticsAndEmptyEntryRecords)
{
    EXPECT_EQ(ask_json(R"({"cmd":"fn_filter","id":1,"lo":"80010000","hi":"80020000"})"),
              json::parse(R"({"id":1,"ok":true,"lo":"0x80010000","hi":"0x80020000","active":1})"));
    json stats = ask_json(R"({"cmd":"fn_stats"})");
    EXPECT_EQ(stats["filter_lo"], "0x80010000");
    EXPECT_EQ(stats["filter_hi"], "0x80020000");
    EXPECT_EQ(stats["active"], 1);
    EXPECT_EQ(stats["entry_capacity"], 262144);
    EXPECT_EQ(ask_json(R"({"cmd":"fn_filter","hi":"80030000"})")["lo"], "0x80010000") << "one bound at a time";
    EXPECT_EQ(ask_json(R"({"cmd":"fn_disable","id":2})"), json::parse(R"({"id":2,"ok":true,"active":0})"));
    stats = ask_json(R"({"cmd":"fn_stats"})");
    EXPECT_EQ(stats["active"], 0);
    EXPECT_EQ(stats["filter_hi"], "0x80030000");
    EXPECT_EQ(ask_json(R"({"cmd":"fn_entry_dump","id":3,"seq_lo":"0x20"})"),
              json::parse(R"({"id":3,"ok":true,"total":0,"oldest":0,"seq_lo":32,"seq_hi":0,"entries":[],"emitted":0})"));
    EXPECT_EQ(ask_json(R"({"cmd":"fn_entry_dump"})")["seq_lo"], 0);
    EXPECT_EQ(ask_json(R"({"cmd":"fn_entry_tail","id":4})"),
              json::parse(R"({"id":4,"ok":true,"total":0,"entries":[],"emitted":0})"));
    // The filter given at start is the one reported.
    debug_fn_filter_set(0x100, 0x200, true);
    stats = ask_json(R"({"cmd":"fn_stats"})");
    EXPECT_EQ(stats["filter_lo"], "0x00000100");
    EXPECT_EQ(stats["filter_hi"], "0x00000200");
    EXPECT_EQ(stats["active"], 1);
    debug_fn_filter_set(0, 0xFFFFFFFFu, false);
}
