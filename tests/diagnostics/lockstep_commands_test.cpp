// The lockstep debug commands over a real socket: windows and record-only
// switches reach the shadow, absent or negative members leave them, and the
// replies carry the divergence objects.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>
#include <string>

#include "diagnostics/debug_commands.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/cpu/lockstep_shadow.h"
#include "tests/core_interp/guest_machine.h"
#include "tests/support/debug_client.h"
#include "tests/support/polled_debug_server.h"

namespace {

using nlohmann::json;

class LockstepCommands : public PolledDebugServer {
protected:
    void SetUp() override { ls_shadow_reset(); }
    void TearDown() override { ls_shadow_reset(); }
    static json ask_json(const std::string& request) { return json::parse(ask(request)); }
};

}  // namespace

TEST_F(LockstepCommands, WindowsAreSetAndRepliesCarryTheDivergence)
{
    json r = ask_json(R"({"cmd":"lockstep","id":3,"lo":100,"hi":200,"record_only":1})");
    EXPECT_EQ(r["id"], 3);
    EXPECT_EQ(r["lockstep"]["found"], 0);
    EXPECT_EQ(r["lockstep"]["kind"], "none");
    EXPECT_EQ(r["lockstep"]["window"], json::array({100, 200}));
    EXPECT_EQ(g_ls_hooks_on, 1u);
    // A lone "lo" leaves the window as it was.
    r = ask_json(R"({"cmd":"lockstep","id":4,"lo":7})");
    EXPECT_EQ(r["lockstep"]["window"], json::array({100, 200}));
    // Bounds above the largest positive int count as absent; the largest itself is kept.
    r = ask_json(R"({"cmd":"lockstep","lo":"0x7FFFFFFF","hi":"0x80000000"})");
    EXPECT_EQ(r["lockstep"]["window"], json::array({100, 200}));
    r = ask_json(R"({"cmd":"lockstep","lo":"0x7FFFFFFE","hi":"0x7FFFFFFF"})");
    EXPECT_EQ(r["lockstep"]["window"], json::array({2147483646u, 2147483647u}));
    r = ask_json(R"({"cmd":"lockstep","hi":50})");
    EXPECT_EQ(r["lockstep"]["window"], json::array({2147483646u, 2147483647u})) << "a lone hi";
    // Zero is a bound like any other: 0 and 0 close the window.
    r = ask_json(R"({"cmd":"lockstep","lo":0,"hi":9})");
    EXPECT_EQ(r["lockstep"]["window"], json::array({0, 9}));
    r = ask_json(R"({"cmd":"lockstep","lo":0,"hi":0})");
    EXPECT_EQ(r["lockstep"]["window"], json::array({0, 0}));
    EXPECT_EQ(g_ls_hooks_on, 0u);

    r = ask_json(R"({"cmd":"lockstep_func","id":5,"lo":1,"hi":2})");
    EXPECT_EQ(r["lockstep_func"]["window"], json::array({1, 2}));
    EXPECT_EQ(r["lockstep_func"]["segments_checked"], 0);
    EXPECT_EQ(r["lockstep_func"]["trace"], json::array());
}

namespace {

// A block that loads a word and stores it plus one, and the command's
// record-only switch: a stored value the interpreter would not give is let
// through only while record-only is on.
class LockstepRecordOnly : public guest_test::GuestMachine {
protected:
    static constexpr uint32_t kCode = 0x80010000u, kData = 0x80020000u;
    void SetUp() override
    {
        GuestMachine::SetUp();
        ls_shadow_reset();
        s_frame_count = 5;
        guest_test::put_load_add_store_block(false);
    }
    void TearDown() override
    {
        ls_shadow_reset();
        s_frame_count = 0;
        GuestMachine::TearDown();
    }
    // The block as its compiled code would run it, storing one too many.
    json run_wrong_block()
    {
        ls_at_leader(kCode, &cpu);
        cpu.gpr[8] = kData;
        cpu.gpr[9] = psx_read_word(kData) + 1;
        g_debug_last_store_pc = kCode + 0x10;
        psx_write_word(kData + 4, cpu.gpr[9] + 1);
        ls_at_leader(kCode + 0x1C, &cpu);
        char buf[4096];
        ls_get_diverge_json(buf, sizeof buf);
        return json::parse(buf);
    }
};

}  // namespace

TEST_F(LockstepRecordOnly, TheCommandSwitchesRecordOnlyAndAnAbsentMemberLeavesIt)
{
    debug_cmd::handle_lockstep(1, R"({"cmd":"lockstep","lo":0,"hi":10,"record_only":1})");
    json j = run_wrong_block();
    EXPECT_EQ(j["found"], 0) << j.dump();
    EXPECT_EQ(j["blocks_checked"], 1);
    debug_cmd::handle_lockstep(2, R"({"cmd":"lockstep","lo":0,"hi":10})");
    j = run_wrong_block();
    EXPECT_EQ(j["found"], 0) << "still record-only: " << j.dump();
    debug_cmd::handle_lockstep(3, R"({"cmd":"lockstep","record_only":0})");
    j = run_wrong_block();
    EXPECT_EQ(j["found"], 1) << "replayed and caught: " << j.dump();
    EXPECT_EQ(j["kind"], "write-val");
}
