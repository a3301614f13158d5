// The native overlay debug commands over a real socket: the switches, the
// block list, the status and dumps, and the compiler's status.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>
#include <string>

#include "setup/overlay_loader/overlay_loader.h"
#include "tests/support/debug_client.h"
#include "tests/support/polled_debug_server.h"

namespace {

using nlohmann::json;

class OverlayCommands : public PolledDebugServer {
protected:
    void SetUp() override { overlay_loader_reset_for_tests(); }
    void TearDown() override { overlay_loader_reset_for_tests(); }
    static json ask(const std::string& request)
    {
        const int fd = debug_connect(port);
        EXPECT_GE(fd, 0);
        const std::string line = request + "\n";
        send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        shutdown(fd, SHUT_WR);
        const std::string reply = debug_read_all(fd);
        close(fd);
        return json::parse(reply);
    }
};

}  // namespace

TEST_F(OverlayCommands, SwitchesActOnTheLoader)
{
    EXPECT_EQ(ask(R"({"cmd":"overlay_native_off","id":1})")["native_exec"], 0);
    EXPECT_EQ(overlay_loader_get_native_exec(), 0);
    EXPECT_EQ(ask(R"({"cmd":"overlay_native_on","id":2})")["native_exec"], 1);
    EXPECT_EQ(overlay_loader_get_native_exec(), 1);

    const json rate = ask(R"({"cmd":"overlay_irq_ratelimit","id":3,"n":0})");
    EXPECT_EQ(rate["ratelimit"], 1) << "below 2 becomes 1";
    int32_t on = 0;
    uint32_t limit = 0;
    overlay_loader_get_irq_suppress(&on, &limit, nullptr);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(limit, 1u);
    const json off = ask(R"({"cmd":"overlay_irq_suppress_off","id":4})");
    EXPECT_EQ(off["irq_suppress"], 0);
    EXPECT_EQ(off["was_suppressed"], 0);

    EXPECT_EQ(ask(R"({"cmd":"overlay_diff_on","id":5})")["diff_mode"], 1);
    EXPECT_EQ(ask(R"({"cmd":"overlay_shadow_dump","id":6})")["shadow"]["diff_mode"], 1);
    EXPECT_EQ(ask(R"({"cmd":"overlay_diff_off","id":7})")["diff_mode"], 0);
}

TEST_F(OverlayCommands, NativeBlockClearsThenAddsOnce)
{
    ask(R"({"cmd":"overlay_native_block","id":1,"addr":"0x80100000"})");
    json r = ask(R"({"cmd":"overlay_native_block","id":2,"clear":1,"addr":"0x80120000"})");
    EXPECT_EQ(r["count"], 1);
    EXPECT_EQ(r["blocked"][0], "0x00120000");
    r = ask(R"({"cmd":"overlay_native_block","id":3,"addr":"0xA0120000"})");
    EXPECT_EQ(r["count"], 1) << "the same 29-bit address once";
    for (int i = 0; i < 70; ++i) overlay_loader_native_block_add(0x80200000u + 4u * uint32_t(i));
    r = ask(R"({"cmd":"overlay_native_block","id":4,"addr":"0x80300000"})");
    EXPECT_EQ(r["count"], 64);
    EXPECT_EQ(r["blocked"].size(), 64u);
}

TEST_F(OverlayCommands, StatusAndDumpsAreWholeReplies)
{
    const json status = ask(R"({"cmd":"overlay_loader_status","id":9})");
    EXPECT_EQ(status["id"], 9);
    EXPECT_EQ(status["active"], 0);
    EXPECT_TRUE(status.contains("ci_enter"));
    EXPECT_TRUE(ask(R"({"cmd":"overlay_candidates","id":1})")["candidates"].is_array());
    EXPECT_TRUE(ask(R"({"cmd":"overlay_candidates","id":2,"pc":"0x80100000","lazy":1})")["candidates"].is_object());
    EXPECT_TRUE(ask(R"({"cmd":"overlay_native_ring","id":3})")["ring"]["recent"].is_array());
    EXPECT_EQ(ask(R"({"cmd":"overlay_shadow_detail","id":4})")["detail"]["captured"], 0);
    const json probe = ask(R"({"cmd":"overlay_cps_probe","id":5,"addr":"0x80123450"})");
    EXPECT_EQ(probe["probe_pc"], "0x00123450");
    EXPECT_EQ(probe["ci"], -2);
    EXPECT_EQ(probe["outcome"], -1);
    const json compile = ask(R"({"cmd":"autocompile_status","id":6})");
    EXPECT_EQ(compile["autocapture"]["gate"], "none");
    EXPECT_TRUE(compile["compile"].is_object());
    EXPECT_EQ(ask(R"({"cmd":"overlay_fp_dump","id":7,"path":"../outside.json"})")["ok"], false);
}
