// Switch, trace and widescreen debug commands over a real socket: switches
// apply only their valid values, replies keep their documented framing, and
// traces that record nothing still answer.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/cpu/idle_skip.h"
#include "runtime/gte/gte_projection.h"
#include "tests/support/polled_debug_server.h"

namespace {

using nlohmann::json;

// Sends requests through the inherited ask() and reads the replies as JSON. Tests that care about
// exact bytes call ask() directly, because parsing hides key order, spacing and trailing newlines.
class RuntimeSwitchCommands : public PolledDebugServer {
protected:
    // With exceptions turned off, a malformed reply becomes a discarded value here instead of a
    // parse error. Indexing the returned temporary with a key the reply lacks gives null, so the
    // comparison fails normally.
    static json ask_json(const std::string& line) { return json::parse(ask(line), nullptr, false); }
};

}  // namespace

TEST_F(RuntimeSwitchCommands, SwitchesApplyOnlyValidValues)
{
    EXPECT_EQ(ask_json("{\"cmd\":\"data_shards\",\"enable\":1}")["enabled"], 1);
    // The 2 follows an accepted 1, so the reply must still show 1, neither the raw 2 nor a reset
    // to 0.
    EXPECT_EQ(ask_json("{\"cmd\":\"data_shards\",\"enable\":2}")["enabled"], 1);
    EXPECT_EQ(ask_json("{\"cmd\":\"data_shards\",\"enable\":0}")["enabled"], 0);
    // Without "enable" the command is a plain query and reports the 0 set just before.
    EXPECT_EQ(ask_json("{\"cmd\":\"data_shards\"}")["enabled"], 0);
    // The switch is a global in this same process, so it is set directly to give the requests a
    // known start.
    g_idle_skip_enabled = 0;
    EXPECT_EQ(ask_json("{\"cmd\":\"idle_skip\",\"enable\":1}")["enabled"], 1);
    EXPECT_EQ(ask_json("{\"cmd\":\"idle_skip\",\"enable\":5}")["enabled"], 1);
    EXPECT_EQ(ask_json("{\"cmd\":\"idle_skip\",\"enable\":0}")["enabled"], 0);
    // Remembers the current setting so that it can be put back after the loop.
    const int warm_was = json::parse(ask("{\"cmd\":\"warm_cd_route\"}"))["enabled"];
    // The order matters: 7 comes right after 1 and must leave 1, and -1 comes right after 0 and
    // must leave 0.
    for (const int on : {1, 7, 0, -1}) {
        const int want = on == 7 ? 1 : on == -1 ? 0 : on;
        const std::string line = "{\"cmd\":\"warm_cd_route\",\"enable\":" + std::to_string(on) + "}";
        EXPECT_EQ(json::parse(ask(line))["enabled"], want) << on;
    }
    ask("{\"cmd\":\"warm_cd_route\",\"enable\":" + std::to_string(warm_was) + "}");
    // Each of the three fast-forward switches moves alone, and only to 0 or 1.
    const char* const members[][2] = {
        {"enable", "enabled"}, {"horizon", "horizon_enabled"}, {"extra", "extra_horizon_enabled"}};
    for (const auto& [key, member] : members) {
        for (int value : {1, 2, 0}) {
            // Each case starts with all three switches at 0, so a change made by the previous case
            // cannot carry over.
            ask("{\"cmd\":\"vsync_query_hle\",\"enable\":0,\"horizon\":0,\"extra\":0}");
            // Clearing shows only on a switch that is set, so for value 0 all three are raised to
            // 1 first.
            if (value == 0) ask("{\"cmd\":\"vsync_query_hle\",\"enable\":1,\"horizon\":1,\"extra\":1}");
            const json reply = ask_json("{\"cmd\":\"vsync_query_hle\",\"" + std::string(key) + "\":" +
                                        std::to_string(value) + "}");
            for (const auto& [other_key, other] : members) {
                const int was = value == 0 ? 1 : 0;
                // Both pointers come from the same table, so comparing addresses is enough to find
                // the switch under test. For "horizon" with 1, horizon_enabled becomes 1 and the
                // others stay 0; with 2 all stay 0; with 0 it drops to 0 while the others stay 1.
                const int want = other == member && value < 2 ? value : was;
                EXPECT_EQ(reply[other], want) << key << "=" << value << ": " << reply.dump();
            }
        }
    }

    // The warm-route reply and the trace switches end with an empty line.
    const std::string warm = ask("{\"cmd\":\"warm_cd_route\"}");
    // Stops the test here on a shorter reply, because size() - 2 would wrap around and substr
    // would throw.
    ASSERT_GE(warm.size(), 2u);
    EXPECT_EQ(warm.substr(warm.size() - 2), "\n\n");
    const std::string parity = ask("{\"cmd\":\"parity_ctl\",\"reset\":1,\"arm\":1}");
    // Compared as raw text, which fixes the key order and both newlines. The request has no id, so
    // the reply carries 0.
    EXPECT_EQ(parity, "{\"id\":0,\"ok\":true,\"armed\":1,\"frozen\":0,\"total\":0}\n\n");
    EXPECT_EQ(json::parse(ask("{\"cmd\":\"devtrace_dump\"}"))["events"], json::array());

    // Without "sub" the overlay reports its statistics; each topic gets its own text.
    const json xlate = ask_json("{\"cmd\":\"xlate\"}")["xlate"];
    EXPECT_TRUE(xlate.contains("table_entries") && xlate.contains("lang")) << xlate.dump();
    // This reply ends with a single newline, unlike the two checked above.
    EXPECT_EQ(ask("{\"cmd\":\"xlate\",\"sub\":\"glyph\",\"id\":3}"), "{\"id\":3,\"ok\":true,\"xlate\":[]}\n");
    EXPECT_EQ(ask_json("{\"cmd\":\"xlate\",\"sub\":\"vpatch\"}")["xlate"],
              json::parse("{\"applied_now\":0,\"patches\":[]}"));
    const json go = ask_json("{\"cmd\":\"game_options\"}")["go"];
    EXPECT_EQ(go["format_version"], 1) << go.dump();
    EXPECT_TRUE(go["fields"].is_array()) << go.dump();
    const json watch = ask_json("{\"cmd\":\"xprobe_watch\"}");
    EXPECT_EQ(watch["count"], 0);
    EXPECT_NE(watch["note"].get<std::string>().find("no targets watched"), std::string::npos);
    // Targets replace the watched list; they are kept as physical addresses,
    // and a request without targets reports the list as it stands.
    const std::string set = R"({"cmd":"xprobe_watch","targets":"0x80012340, 0x1F000;0xA0000100"})";
    for (const std::string& ask_line : {set, std::string(R"({"cmd":"xprobe_watch"})")}) {
        const json watching = ask_json(ask_line);
        EXPECT_EQ(watching["count"], 3) << watching.dump();
        EXPECT_EQ(watching["watching"], json::parse(R"(["0x00012340","0x0001F000","0x00000100"])")) << watching.dump();
        EXPECT_FALSE(watching.contains("note"));
    }
    // One entry is left, which shows that the new target replaced the previous three rather than
    // joining them.
    EXPECT_EQ(ask_json(R"({"cmd":"xprobe_watch","targets":"0x2000"})")["watching"], json::parse(R"(["0x00002000"])"));
    const json cleared = ask_json("{\"cmd\":\"xprobe_watch\",\"targets\":\"\"}");
    EXPECT_EQ(cleared["count"], 0) << cleared.dump();
    EXPECT_TRUE(cleared.contains("note"));
    EXPECT_EQ(ask_json("{\"cmd\":\"xprobe_arm\",\"frame_trip\":3,\"stk_kb\":4,\"warmup\":5,\"id\":6}"),
              json::parse("{\"id\":6,\"ok\":true,\"frame_trip\":3,\"stk_kb\":4,\"warmup\":5}"));
    // Omitted fields go to 0 instead of keeping the 3, 4 and 5 armed just before.
    EXPECT_EQ(ask_json("{\"cmd\":\"xprobe_arm\"}"), json::parse("{\"id\":0,\"ok\":true,\"frame_trip\":0,\"stk_kb\":0,\"warmup\":0}"));
    // The probe's own report carries what was armed last.
    ask("{\"cmd\":\"xprobe_arm\",\"frame_trip\":9,\"stk_kb\":2,\"warmup\":1}");
    // The id is at the top level, while the armed values sit in a nested object where stk_kb is
    // reported as stk_kb_trip.
    const json probe = ask_json("{\"cmd\":\"xprobe\",\"id\":4}");
    EXPECT_EQ(probe["id"], 4);
    EXPECT_EQ(probe["xprobe"]["frame_trip"], 9) << probe.dump();
    EXPECT_EQ(probe["xprobe"]["stk_kb_trip"], 2) << probe.dump();
    // A bare arm zeroes all three values, so the 9, 2 and 1 do not outlive this test.
    ask("{\"cmd\":\"xprobe_arm\"}");
}

TEST_F(RuntimeSwitchCommands, WidescreenSwitchesCheckTheirKeys)
{
    EXPECT_EQ(ask_json("{\"cmd\":\"ws_aspect\",\"num\":0,\"den\":3}")["error"], "need num>0 den>0 (4 3 = squash off)");
    EXPECT_EQ(ask_json("{\"cmd\":\"ws_aspect\",\"num\":4,\"den\":3}")["ok"], true);
    EXPECT_EQ(ask_json("{\"cmd\":\"ws_hud_mode\"}")["error"], "missing tag_rects (0|1)");
    // -1 is the one negative value accepted, as the request to clear the override; -2 is refused.
    EXPECT_EQ(ask_json("{\"cmd\":\"ws_margin\",\"value\":-1}")["override"], -1);
    EXPECT_EQ(ask_json("{\"cmd\":\"ws_margin\",\"value\":-2}")["error"], "missing value (>=0 to force, -1 to clear)");
    // The action must match as a whole word: "onx" does not count as "on" and ends in the
    // missing-key error.
    EXPECT_EQ(ask_json("{\"cmd\":\"ws_census\",\"action\":\"onx\"}")["error"], "missing start/end (or action on|off)");
    EXPECT_EQ(ask_json("{\"cmd\":\"ws_census\",\"start\":0,\"end\":9,\"out\":\"../c.csv\"}")["ok"], false);
    EXPECT_EQ(ask_json("{\"cmd\":\"ws_hud_mode\",\"tag_rects\":5}")["tag_rects"], 1);
    EXPECT_EQ(ask_json("{\"cmd\":\"ws_backdrop_margin\",\"m\":-2}")["mode"], "adaptive");
    // Without "m" the command only reports, so the -2 that selected adaptive mode comes back
    // unchanged.
    EXPECT_EQ(ask_json("{\"cmd\":\"ws_backdrop_margin\"}")["margin"], -2);
    EXPECT_EQ(ask_json("{\"cmd\":\"ws_backdrop_margin\",\"m\":0}")["mode"], "off");
    EXPECT_EQ(ask_json("{\"cmd\":\"ws_dome\"}"), json::parse("{\"id\":0,\"ok\":true,\"on\":1,\"num\":16,\"den\":9}"));
    EXPECT_EQ(ask_json("{\"cmd\":\"ws_dome_probe\",\"on\":1}")["funcs"], json::array());
    EXPECT_EQ(ask_json("{\"cmd\":\"ws_far_threshold\",\"t\":4000}")["threshold"], 4000);
    // The ws_dome reply above reported the expansion on at 16 to 9, so it is zeroed directly in
    // the projection code before the test goes on.
    gte_ws_set_dome_expand(0, 0, 0);

    // Precise NCLIP reports the state before the request's changes.
    EXPECT_EQ(ask_json("{\"cmd\":\"nclip_stats\",\"exact\":1}")["exact"], 0);
    // The 1 reported here was set by the previous request; this request's own 0 applies afterwards
    // and leaves the switch off.
    EXPECT_EQ(ask_json("{\"cmd\":\"nclip_stats\",\"exact\":0}")["exact"], 1);
    const json pgxp = ask_json("{\"cmd\":\"pgxp\",\"culling\":1,\"tolerance\":\"-0.25\"}");
    EXPECT_EQ(pgxp["culling"], 1) << pgxp.dump();
    // The tolerance is sent as a string but returned as a number. -0.25 has an exact binary form,
    // so plain equality works.
    EXPECT_EQ(pgxp["tolerance"], -0.25);
    // The count is cut at the end of the register space: 9 slots are asked for from index 32, but
    // only 32 and 33 remain.
    EXPECT_EQ(ask_json("{\"cmd\":\"pgxp_shadow\",\"space\":\"gpr\",\"index\":32,\"count\":9}")["slots"].size(), 2u);
}

TEST_F(RuntimeSwitchCommands, OpenXrAnswersWithItsZeroedRecords)
{
    const json input = ask_json("{\"cmd\":\"openxr_input\"}");
    // Two sticks with two axes each, all at zero.
    EXPECT_EQ(input["stick"], json::parse("[[0.0,0.0],[0.0,0.0]]")) << input.dump();
    EXPECT_EQ(input["p1_source"], 0);
    const json views = ask_json("{\"cmd\":\"openxr_views\"}");
    // Must stop on failure, because the next check indexes the second eye and an out-of-range
    // index on a const array is not checked.
    ASSERT_EQ(views["eyes"].size(), 2u) << views.dump();
    EXPECT_EQ(views["eyes"][1]["projection_q16"].size(), 4u);
    EXPECT_EQ(ask_json("{\"cmd\":\"openxr_hands\"}")["pose"].size(), 2u);
}
