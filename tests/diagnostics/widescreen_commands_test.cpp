// The aspect-cone site and 2D background refill debug commands over a real socket.
#include <string>

#include <gtest/gtest.h>

#include "runtime/bus/frame_counter.h"
#include "runtime/gpu/widescreen.h"
#include "tests/support/debug_client.h"
#include "tests/support/polled_debug_server.h"

namespace {

class WidescreenCommands : public PolledDebugServer {
protected:
    static std::string ask(const std::string& request) { return debug_exchange(port, request + "\n"); }
};

TEST_F(WidescreenCommands, AspectConeSiteNamesOneSiteInEitherSegment)
{
    const uint32_t addr = 0x80012340, word = 0x284202D4;
    const int32_t cos = 724;
    const uint32_t reg = 4;
    gpu_ws_set_aspect_cone(&addr, &word, &cos, &reg, &reg, &reg, &reg, nullptr, 1, 0, nullptr, 0, 0, 0, nullptr,
                           nullptr, nullptr);
    psx_ws_aspect_cone_result(addr, 1, 0, 0, 0, 0);  // margin 0: one call, one 4:3 identity
    const std::string want =
        "{\"id\":1,\"ok\":true,\"address\":\"0x80012340\",\"calls\":1,\"identity_43\":1,\"vanilla_keep\":0,"
        "\"visible_keep\":0,\"guard_keep\":0,\"hysteresis_keep\":0,\"outside_reject\":0,\"queue_reject\":0}\n";
    EXPECT_EQ(ask("{\"cmd\":\"ws_aspect_cone_site\",\"id\":1,\"address\":\"0x80012340\"}"), want);
    EXPECT_EQ(ask("{\"cmd\":\"ws_aspect_cone_site\",\"id\":1,\"address\":\"00012340\"}"), want);
    EXPECT_EQ(ask("{\"cmd\":\"ws_aspect_cone_site\",\"id\":2}"),
              "{\"id\":2,\"ok\":false,\"error\":\"missing address\"}\n");
    EXPECT_EQ(ask("{\"cmd\":\"ws_aspect_cone_site\",\"id\":3,\"address\":\"0x80012344\"}"),
              "{\"id\":3,\"ok\":false,\"error\":\"aspect-cone site not configured\"}\n");
}

TEST_F(WidescreenCommands, MarginAndSquashRefuseValuesOutOfRange)
{
    const std::string margin_error =
        "{\"id\":0,\"ok\":false,\"error\":\"missing value (>=0 to force, -1 to clear)\"}\n";
    EXPECT_EQ(ask("{\"cmd\":\"ws_margin\",\"value\":-2}"), margin_error);
    EXPECT_EQ(ask("{\"cmd\":\"ws_margin\"}"), margin_error);
    EXPECT_NE(ask("{\"cmd\":\"ws_margin\",\"value\":-1}").find("\"ok\":true,\"override\":-1,"), std::string::npos);
    struct Case {
        int num, den;
        bool ok;
    };
    for (const Case& c : {Case{0, 3, false}, Case{4, 0, false}, Case{1, 1, true}, Case{4, 3, true}}) {
        const std::string reply = ask("{\"cmd\":\"ws_aspect\",\"num\":" + std::to_string(c.num) +
                                      ",\"den\":" + std::to_string(c.den) + "}");
        EXPECT_EQ(reply.find("\"ok\":true") != std::string::npos, c.ok) << c.num << ":" << c.den << " " << reply;
    }
}

TEST_F(WidescreenCommands, OstrelFreshfixSwitchesAndValidates)
{
    EXPECT_EQ(ask("{\"cmd\":\"ostrel_freshfix\",\"id\":1,\"on\":0}"),
              "{\"id\":1,\"ok\":true,\"freshfix\":0,\"last_refill_cols\":0,\"validate_total\":0,\"validate_bad\":-1}\n");
    gpu_ws_bg2d_configure(0, 0, 0, 0, 64, 0, 84, 1000);  // no layers: nothing to compare
    EXPECT_EQ(ask("{\"cmd\":\"ostrel_freshfix\",\"id\":2,\"on\":1,\"validate\":1}"),
              "{\"id\":2,\"ok\":true,\"freshfix\":1,\"last_refill_cols\":0,\"validate_total\":0,\"validate_bad\":0}\n");
}

// A textured quad (opcode 2Ch) from a packet at source; the CLUT in word 2.
int32_t classify(uint32_t source, uint32_t clut)
{
    const uint32_t words[9] = {0x2C808080, 0, clut << 16, 0, 0, 0, 0, 0, 0};
    gpu_ws_set_current_command(source, words, 9);
    return psx_ws_prim_in_backdrop();
}

TEST_F(WidescreenCommands, DebugGateSelectsBackdropAndCountsByFrame)
{
    EXPECT_EQ(ask("{\"cmd\":\"ws_dbg_stretch\",\"id\":1,\"mode\":1,\"lo\":\"0x80001000\",\"hi\":\"1100\"}"),
              "{\"id\":1,\"ok\":true,\"mode\":1,\"on\":1,\"pct\":0,\"lo\":\"00001000\",\"hi\":\"00001100\","
              "\"clut\":\"0000\",\"matched\":0,\"matched_tagged\":0,\"applied\":0}\n");
    s_frame_count = 10;
    EXPECT_EQ(classify(0x80001010, 0), 1);
    EXPECT_EQ(classify(0x00001100, 0), 1);
    EXPECT_EQ(classify(0x80002000, 0), 0);
    // The counts are those of the finished frame.
    EXPECT_NE(ask("{\"cmd\":\"ws_dbg_stretch\",\"id\":2}").find("\"matched\":0,"), std::string::npos);
    s_frame_count = 11;
    EXPECT_NE(ask("{\"cmd\":\"ws_dbg_stretch\",\"id\":3}").find("\"matched\":2,"), std::string::npos);

    // Mode 2 matches the CLUT of textured primitives; the source range follows the frame.
    ask("{\"cmd\":\"ws_dbg_stretch\",\"mode\":2,\"clut\":\"7FC0\"}");
    EXPECT_EQ(classify(0x80003000, 0x7FC0), 1);
    EXPECT_EQ(classify(0x80002000, 0x7FC1), 0);
    const std::string stretch = ask("{\"cmd\":\"ws_backdrop_stretch\",\"id\":4,\"pct\":120,\"thresh\":-1}");
    EXPECT_EQ(stretch.rfind("{\"id\":4,\"ok\":true,\"on\":1,\"pct\":120,\"thresh\":0,\"mode\":1,\"dbg\":{", 0), 0u)
        << stretch;
    EXPECT_NE(stretch.find("\"src_lo\":\"80002000\",\"src_hi\":\"80003000\"}}"), std::string::npos) << stretch;
    // With the gate off an untagged quad is no backdrop again.
    ask("{\"cmd\":\"ws_dbg_stretch\",\"mode\":0}");
    EXPECT_EQ(classify(0x80003000, 0x7FC0), 0);
}

}  // namespace
