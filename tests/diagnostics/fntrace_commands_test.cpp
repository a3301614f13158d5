// The function-entry trace commands over a real socket against records the
// trace hook wrote: newest-first dumps, sequence windows and target filters.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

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
