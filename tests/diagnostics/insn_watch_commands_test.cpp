// Instruction-watch commands over a real socket: the freeze settings, the
// watch windows and the interpreter's call/return records.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/bus/cpu_state.h"
#include "runtime/cpu/interpreter_calls.h"
#include "runtime/native/dirty_ram_dispatch.h"
#include "tests/support/polled_debug_server.h"

namespace {

using nlohmann::json;

class InsnWatchCommands : public PolledDebugServer {
protected:
    static json ask_json(const std::string& line) { return json::parse(ask(line), nullptr, false); }
};

}  // namespace

TEST_F(InsnWatchCommands, FreezeFollowsTheNthMarkerOfItsAddress)
{
    EXPECT_EQ(ask_json(R"({"cmd":"insn_freeze","addr":"80010000","nth":2})")["freeze_addr"], "0x00010000");
    const json kept = ask_json(R"({"cmd":"insn_freeze"})");
    EXPECT_EQ(kept["freeze_addr"], "0x00010000");
    EXPECT_EQ(kept["nth"], 1);
    ask(R"({"cmd":"insn_freeze","nth":2})");
    dirty_ram_log_marker(0x80010000u, 0x80020000u, 1);
    EXPECT_EQ(ask_json(R"({"cmd":"insn_freeze_status"})")["frozen"], 0);
    dirty_ram_log_marker(0x80010000u, 0x80030000u, 1);
    dirty_ram_log_marker(0x80010004u, 0x80040000u, 1);  // frozen: the second hit's record stays
    const json status = ask_json(R"({"cmd":"insn_freeze_status"})");
    EXPECT_EQ(status["frozen"], 1);
    EXPECT_EQ(status["count"], 2);
    EXPECT_EQ(ask_json(R"({"cmd":"dirty_insn_log"})")["entries"][0]["target"], "0x80030000");
    ask(R"({"cmd":"insn_freeze","addr":"0"})");
}

TEST_F(InsnWatchCommands, WatchWindowsAndCallReturnRecords)
{
    EXPECT_EQ(ask_json(R"({"cmd":"s3_smear_watch","lo":"80010000","hi":"80010000"})")["armed"], false);
    EXPECT_EQ(ask_json(R"({"cmd":"s3_smear_watch","lo":"80010000","hi":"80010100"})")["armed"], true);
    EXPECT_EQ(ask_json(R"({"cmd":"ra_load_watch","value":"80012345"})")["regs"].size(), 32u);
    EXPECT_EQ(ask_json(R"({"cmd":"dirty_insn_gate","hi":"100"})")["gate_hi"], "0x00000100");

    const json empty = ask_json(R"({"cmd":"callret_watch","lo":"80010100","hi":"80010000"})");
    EXPECT_EQ(empty["armed"], false);
    EXPECT_EQ(empty["note"], "empty window (hi <= lo) - NOT recording");
    EXPECT_EQ(ask_json(R"({"cmd":"callret_watch","lo":"80010000","hi":"80020000"})")["armed"], true);
    CPUState cpu{};
    for (uint32_t i = 0; i < 70; ++i) {
        cpu.gpr[2] = i;
        callret_end(callret_begin(&cpu, 0x80010000u + 4 * i, 0x80030000u), &cpu, 1);
    }
    // A non-numeric disarm is not a disarm: the listing follows.
    const json listing = ask_json(R"({"cmd":"callret_watch","disarm":true})");
    EXPECT_EQ(listing["total"], 70) << listing.dump().substr(0, 200);
    ASSERT_EQ(listing["entries"].size(), 64u);
    EXPECT_EQ(listing["entries"][0]["pc"], "0x80010018");
    EXPECT_EQ(listing["entries"][63]["v0_a"], "0x00000045");
    const json lone = ask_json(R"({"cmd":"callret_watch","lo":"80010000"})");
    EXPECT_EQ(lone["error"], "lo without hi");
    EXPECT_EQ(lone["armed"], true);
    EXPECT_EQ(ask_json(R"({"cmd":"callret_watch","disarm":1})")["armed"], false);
    // Disarming (also by the old lo=0 spelling) and arming anew forget the
    // window and what was recorded.
    const json off = ask_json(R"({"cmd":"callret_watch"})");
    EXPECT_EQ(off["total"], 0);
    EXPECT_EQ(off["armed"], false);
    EXPECT_EQ(off["hi"], "0x00000000");
    ask_json(R"({"cmd":"callret_watch","lo":"80010000","hi":"80020000"})");
    callret_end(callret_begin(&cpu, 0x80010000u, 0x80030000u), &cpu, 1);
    EXPECT_EQ(ask_json(R"({"cmd":"callret_watch"})")["total"], 1);
    EXPECT_EQ(ask_json(R"({"cmd":"callret_watch","lo":"80010000","hi":"80020000"})")["armed"], true);
    EXPECT_EQ(ask_json(R"({"cmd":"callret_watch"})")["total"], 0);
    callret_end(callret_begin(&cpu, 0x80010000u, 0x80030000u), &cpu, 1);
    EXPECT_EQ(ask_json(R"({"cmd":"callret_watch","lo":"0"})")["armed"], false);
    const json forgotten = ask_json(R"({"cmd":"callret_watch"})");
    EXPECT_EQ(forgotten["total"], 0);
    EXPECT_EQ(forgotten["armed"], false);
    EXPECT_EQ(forgotten["hi"], "0x00000000");
    EXPECT_EQ(forgotten["entries"], json::array());
}
