// The aspect-cone site and 2D background refill debug commands over a real socket.
#include <string>

#include <gtest/gtest.h>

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

TEST_F(WidescreenCommands, OstrelFreshfixSwitchesAndValidates)
{
    EXPECT_EQ(ask("{\"cmd\":\"ostrel_freshfix\",\"id\":1,\"on\":0}"),
              "{\"id\":1,\"ok\":true,\"freshfix\":0,\"last_refill_cols\":0,\"validate_total\":0,\"validate_bad\":-1}\n");
    gpu_ws_bg2d_configure(0, 0, 0, 0, 64, 0, 84, 1000);  // no layers: nothing to compare
    EXPECT_EQ(ask("{\"cmd\":\"ostrel_freshfix\",\"id\":2,\"on\":1,\"validate\":1}"),
              "{\"id\":2,\"ok\":true,\"freshfix\":1,\"last_refill_cols\":0,\"validate_total\":0,\"validate_bad\":0}\n");
}

}  // namespace
