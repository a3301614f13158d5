// Instruction-watch commands over a real socket: the freeze settings, the
// watch windows and the interpreter's call/return records.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/bus/cpu_state.h"
#include "runtime/cpu/interpreter_calls.h"
#include "runtime/native/dirty_ram_dispatch.h"
#include "runtime/native/dirty_ram_logs.h"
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
    // Arming again starts the count over and lets the log run.
    ask(R"({"cmd":"insn_freeze","nth":2})");
    const json rearmed = ask_json(R"({"cmd":"insn_freeze_status"})");
    EXPECT_EQ(rearmed["frozen"], 0);
    EXPECT_EQ(rearmed["count"], 0);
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
    // A lone hi is no arming either: the listing of the window as it is.
    const json lone_hi = ask_json(R"({"cmd":"callret_watch","hi":"80040000"})");
    EXPECT_EQ(lone_hi["total"], 70);
    EXPECT_EQ(lone_hi["hi"], "0x80020000");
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

// A new target or watch value forgets the snapshot the old one took; asking
// without one lists what was taken. Register names follow the MIPS order.
TEST_F(InsnWatchCommands, SnapshotsAreForgottenWhenTheirWatchChanges)
{
    g_insn_log_frozen = 1;
    g_freeze_snap_valid = 1;
    g_freeze_snap_pc = 0x80011110u;
    g_freeze_snap_gpr[31] = 0x80022220u;
    json snap = ask_json(R"({"cmd":"insn_freeze_snapshot"})");
    EXPECT_EQ(snap["valid"], 1);
    EXPECT_EQ(snap["pc"], "0x80011110");
    EXPECT_EQ(snap["regs"]["ra"], "0x80022220");
    EXPECT_EQ(snap["regs"]["zero"], "0x00000000");
    const json target = ask_json(R"({"cmd":"insn_freeze_target","target":"80033330"})");
    EXPECT_EQ(target["freeze_on_target"], "0x80033330");
    EXPECT_EQ(g_insn_log_frozen, 0u);
    snap = ask_json(R"({"cmd":"insn_freeze_snapshot"})");
    EXPECT_EQ(snap["valid"], 0);
    EXPECT_EQ(snap["target"], "0x80033330");
    EXPECT_EQ(ask_json(R"({"cmd":"insn_freeze_target"})")["freeze_on_target"], "0x80033330") << "kept";

    // s3: a new low bound clears the high bound, the exclusion and the catch.
    ask(R"({"cmd":"s3_smear_watch","lo":"80010000","hi":"80010100","excl":"80010040"})");
    g_s3_smear_valid = 1;
    g_s3_smear_pc = 0x80010010u;
    json s3 = ask_json(R"({"cmd":"s3_smear_watch"})");
    EXPECT_EQ(s3["valid"], 1) << "asking without a bound keeps the catch";
    EXPECT_EQ(s3["excl"], "0x80010040");
    EXPECT_EQ(s3["pc"], "0x80010010");
    s3 = ask_json(R"({"cmd":"s3_smear_watch","lo":"80020000"})");
    EXPECT_EQ(s3["lo"], "0x80020000");
    EXPECT_EQ(s3["hi"], "0x00000000");
    EXPECT_EQ(s3["excl"], "0x00000000");
    EXPECT_EQ(s3["valid"], 0);
    EXPECT_EQ(s3["pc"], "0x00000000");
    EXPECT_EQ(s3["armed"], false);

    // ra: a new value clears the snapshot and its registers.
    ask(R"({"cmd":"ra_load_watch","value":"80040000"})");
    g_ra_load_snap_valid = 1;
    g_ra_load_snap_pc = 0x80040010u;
    g_ra_load_snap_gpr[29] = 0x801FFF00u;
    json ra = ask_json(R"({"cmd":"ra_load_watch"})");
    EXPECT_EQ(ra["watch"], "0x80040000");
    EXPECT_EQ(ra["valid"], 1);
    EXPECT_EQ(ra["load_pc"], "0x80040010");
    EXPECT_EQ(ra["regs"]["sp"], "0x801FFF00");
    ra = ask_json(R"({"cmd":"ra_load_watch","value":"80050000"})");
    EXPECT_EQ(ra["valid"], 0);
    EXPECT_EQ(ra["load_pc"], "0x00000000");
    EXPECT_EQ(ra["regs"]["sp"], "0x00000000");

    // The gate's bounds are set one at a time.
    ask(R"({"cmd":"dirty_insn_gate","lo":"40","hi":"80"})");
    const json gate = ask_json(R"({"cmd":"dirty_insn_gate","hi":"c0"})");
    EXPECT_EQ(gate["gate_lo"], "0x00000040");
    EXPECT_EQ(gate["gate_hi"], "0x000000C0");
    ask(R"({"cmd":"dirty_insn_gate","lo":"0","hi":"0"})");
    g_insn_freeze_on_target = 0;
}
