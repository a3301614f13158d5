// The lockstep debug commands over a real socket: windows and record-only
// switches reach the shadow, absent or negative members leave them, and the
// replies carry the divergence objects.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>
#include <string>

#include "runtime/cpu/lockstep_shadow.h"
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
