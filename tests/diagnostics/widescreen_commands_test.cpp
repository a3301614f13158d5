// The aspect-cone site and 2D background refill debug commands over a real socket.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/debug_present_hooks.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/memory.h"
#include "runtime/gpu/gpu_precision.h"
#include "runtime/gte/gte.h"
#include "runtime/gte/gte_projection.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "tests/config/temp_tree.h"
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

// The first x, stepping out from the axis, that a cone of this margin no longer holds at depth 1000.
int32_t first_outside(int32_t margin)
{
    int32_t x = 0;
    while (psx_ws_aspect_cone_contains(x, 1000, 0, 0, 4096, 0, 724, margin)) ++x;
    return x;
}

// Each counter of a site lands in its own member: every path through the cone
// test is taken a different number of times.
TEST_F(WidescreenCommands, AspectConeSiteReportsEachCounterInItsMember)
{
    power_memory_on();
    const uint32_t addr = 0x80012380, word = 0x284202D4, forward = 0x80001000;
    const int32_t cos = 724;  // a 45-degree half-angle
    const uint32_t reg = 4;
    // Facing +z: a point's depth is its z and its side distance its x.
    psx_write_half(forward + 0, 0);
    psx_write_half(forward + 2, 4096);
    psx_write_half(forward + 4, 0);
    gpu_ws_set_aspect_cone(&addr, &word, &cos, &reg, &reg, &reg, &reg, nullptr, 1, forward, nullptr, 0, 40, 0,
                           nullptr, nullptr, nullptr);
    auto at_320 = [](int32_t pixels) {  // pixels of the display in the cone's 320-wide units
        gpu_ws_set_margin_override(pixels);
        return psx_ws_x_margin_320();
    };
    const int32_t guard = at_320(20), hysteresis = at_320(40), margin = at_320(80);
    ASSERT_GT(guard, 0);
    ASSERT_GT(margin, guard);
    gpu_ws_set_cull_guard_pixels(20);
    const int32_t inner_edge = first_outside(margin - guard), edge = first_outside(margin),
                  outer_edge = first_outside(margin + hysteresis);
    ASSERT_LT(inner_edge, edge);
    ASSERT_LT(edge, outer_edge);
    const uint32_t a = 0x80010000, b = 0x80010010, c = 0x80010020, d = 0x80010030, e = 0x80010040;
    auto call = [&](int times, int32_t r, uint32_t object, int32_t x) {
        for (int i = 0; i < times; ++i) psx_ws_aspect_cone_result(addr, r, object, x, 1000, 0);
    };
    gpu_ws_set_margin_override(0);
    call(1, 1, a, 0);  // no wide margin: the 4:3 answer stands
    gpu_ws_set_margin_override(80);
    call(2, 0, a, 0);  // the game keeps it anyway
    call(2, 0, b, 0);
    call(3, 1, c, 0);  // on the axis
    call(4, 1, d, inner_edge);  // only the cull guard holds it
    call(5, 1, a, edge);  // kept while it was visible and inside the hysteresis band
    call(6, 1, e, outer_edge);  // outside everything
    call(7, 1, 0, inner_edge);  // no object: the queue counts as full
    gpu_ws_set_margin_override(-1);
    gpu_ws_set_cull_guard_pixels(0);
    EXPECT_EQ(ask("{\"cmd\":\"ws_aspect_cone_site\",\"id\":1,\"address\":\"0x80012380\"}"),
              "{\"id\":1,\"ok\":true,\"address\":\"0x80012380\",\"calls\":30,\"identity_43\":1,\"vanilla_keep\":4,"
              "\"visible_keep\":3,\"guard_keep\":4,\"hysteresis_keep\":5,\"outside_reject\":6,\"queue_reject\":7}\n");
}

TEST_F(WidescreenCommands, MarginAndSquashRefuseValuesOutOfRange)
{
    const std::string margin_error =
        "{\"id\":0,\"ok\":false,\"error\":\"missing value (>=0 to force, -1 to clear)\"}\n";
    EXPECT_EQ(ask("{\"cmd\":\"ws_margin\",\"value\":-2}"), margin_error);
    EXPECT_EQ(ask("{\"cmd\":\"ws_margin\"}"), margin_error);
    // A forced margin is the one in force, and the reply reads it back; -1 hands it back to the computed one.
    const nlohmann::json forced = nlohmann::json::parse(ask("{\"cmd\":\"ws_margin\",\"id\":1,\"value\":37}"), nullptr, false);
    EXPECT_EQ(forced["override"], 37) << forced.dump();
    EXPECT_EQ(forced["x_margin"], 37) << forced.dump();
    EXPECT_EQ(psx_ws_x_margin(), 37);
    EXPECT_EQ(forced["activation_margin"], psx_ws_activation_margin()) << forced.dump();
    const nlohmann::json cleared = nlohmann::json::parse(ask("{\"cmd\":\"ws_margin\",\"value\":-1}"), nullptr, false);
    EXPECT_EQ(cleared["override"], -1) << cleared.dump();
    EXPECT_EQ(gpu_ws_margin_override(), -1);
    EXPECT_EQ(cleared["x_margin"], psx_ws_x_margin()) << cleared.dump();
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
    g_ws_bd_stretch_on = 0;
    g_ws_bd_phase_mode = 0;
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
    // Zero is a value like any other for the stretch settings and the gate's percentage.
    EXPECT_EQ(ask("{\"cmd\":\"ws_backdrop_stretch\",\"id\":5,\"pct\":0,\"mode\":0,\"thresh\":3}")
                  .rfind("{\"id\":5,\"ok\":true,\"on\":1,\"pct\":0,\"thresh\":3,\"mode\":0,\"dbg\":{", 0),
              0u);
    EXPECT_EQ(ask("{\"cmd\":\"ws_backdrop_stretch\",\"id\":5,\"on\":0,\"thresh\":0}")
                  .rfind("{\"id\":5,\"ok\":true,\"on\":0,\"pct\":0,\"thresh\":0,\"mode\":0,\"dbg\":{", 0),
              0u);
    EXPECT_NE(ask("{\"cmd\":\"ws_dbg_stretch\",\"pct\":120}").find("\"pct\":120,"), std::string::npos);
    EXPECT_NE(ask("{\"cmd\":\"ws_dbg_stretch\",\"pct\":0}").find("\"pct\":0,"), std::string::npos);
    // With the gate off an untagged quad is no backdrop again.
    ask("{\"cmd\":\"ws_dbg_stretch\",\"mode\":0}");
    EXPECT_EQ(classify(0x80003000, 0x7FC0), 0);
}

// The fragment reports keep their writer's members whole after the id.
TEST_F(WidescreenCommands, GroupAndBackdropReportsCarryTheirWritersMembers)
{
    static char members[256 * 1024];
    const int32_t n = psx_ws_ui_groups_json(members, int32_t(sizeof members));
    ASSERT_GT(n, 0);
    EXPECT_EQ(ask("{\"cmd\":\"ws_ui_groups\",\"id\":1}"), "{\"id\":1,\"ok\":true," + std::string(members, size_t(n)) + "}\n");
    const int32_t m = psx_ws_backdrop_ring_json(members, 128 * 1024);
    ASSERT_GT(m, 0);
    EXPECT_EQ(ask("{\"cmd\":\"ws_backdrop_ring\",\"id\":2}"), "{\"id\":2,\"ok\":true," + std::string(members, size_t(m)) + "}\n");
    // Misaligned tags are counted and refused: two on the HUD, one on the background.
    gpu_ws_tag_hud_prim(0x80000001, 0);
    gpu_ws_tag_hud_prim(0x80000003, 1);
    gpu_ws_tag_background_prim(0x80000002);
    const nlohmann::json tags = nlohmann::json::parse(ask("{\"cmd\":\"ws_tag_stats\",\"id\":3}"), nullptr, false);
    WsTagStats hud{}, bg{};
    gpu_ws_get_tag_stats(&hud, &bg);
    ASSERT_GE(hud.tag_calls, 2u);
    ASSERT_NE(hud.tag_calls, bg.tag_calls);
    ASSERT_TRUE(tags.contains("background")) << tags.dump();
    for (const auto& [key, stats] : {std::pair{"hud", hud}, {"background", bg}}) {
        EXPECT_EQ(tags[key]["tag_calls"], stats.tag_calls) << key;
        EXPECT_EQ(tags[key]["tag_rejected"], stats.tag_rejected) << key;
        EXPECT_EQ(tags[key]["hit"], stats.hit) << key;
        EXPECT_EQ(tags[key]["stale"], stats.stale) << key;
        EXPECT_EQ(tags[key]["guard_mismatch"], stats.guard_mismatch) << key;
        EXPECT_EQ(tags[key]["last_tag_frame"], stats.last_tag_frame) << key;
        EXPECT_EQ(tags[key]["last_hit_frame"], stats.last_hit_frame) << key;
    }
}

TEST_F(WidescreenCommands, CensusSwitchesAndDumpsInsideTheWorkingDirectory)
{
    TempTree tree;
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(tree.root());
    EXPECT_EQ(ask("{\"cmd\":\"ws_census\",\"id\":1,\"action\":\"on\"}"),
              "{\"id\":1,\"ok\":true,\"on\":1,\"seq\":" + std::to_string(gpu_ws_census_seq()) + "}\n");
    // One textured quad counted at frame 5 of its own.
    power_memory_on();
    const auto saved_frame = s_frame_count;
    s_frame_count = 5000005;
    classify(0x80004000, 0);
    gpu_ws_census_note();
    s_frame_count = saved_frame;
    const nlohmann::json dump = nlohmann::json::parse(
        ask("{\"cmd\":\"ws_census\",\"id\":3,\"start\":5000005,\"end\":5000009}"), nullptr, false);
    EXPECT_EQ(dump["ok"], true) << dump.dump();
    EXPECT_EQ(dump["path"], "psx_census.csv");
    EXPECT_EQ(dump["rows"], 1);
    EXPECT_EQ(dump["seq"], gpu_ws_census_seq());
    EXPECT_NE(TempTree::read(tree.path("psx_census.csv")).find("\n5000005,0x80004000,"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(tree.path("psx_census.csv")));
    EXPECT_NE(ask("{\"cmd\":\"ws_census\",\"start\":0,\"end\":9,\"out\":\"mine.csv\"}").find("\"path\":\"mine.csv\""),
              std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(tree.path("mine.csv")));
    // Frame 0 is a frame like any other: a range may start and end there.
    EXPECT_EQ(nlohmann::json::parse(ask("{\"cmd\":\"ws_census\",\"start\":0,\"end\":0}"), nullptr, false)["ok"], true);
    // A range with nothing in it is a dump of no rows, not a failure.
    EXPECT_EQ(nlohmann::json::parse(ask("{\"cmd\":\"ws_census\",\"start\":6000000,\"end\":6000001}"), nullptr, false)["rows"], 0);
    EXPECT_EQ(ask("{\"cmd\":\"ws_census\",\"id\":4,\"start\":0,\"end\":9,\"out\":\"no/such/c.csv\"}"),
              "{\"id\":4,\"ok\":false,\"error\":\"census dump: cannot open file\"}\n");
    EXPECT_EQ(ask("{\"cmd\":\"ws_census\",\"id\":2,\"action\":\"off\"}"),
              "{\"id\":2,\"ok\":true,\"on\":0,\"seq\":" + std::to_string(gpu_ws_census_seq()) + "}\n");
    for (const char* members : {"\"start\":0", "\"end\":9", "\"start\":-1,\"end\":9", "\"start\":0,\"end\":-1"})
        EXPECT_NE(ask(std::string("{\"cmd\":\"ws_census\",") + members + "}").find("missing start/end"), std::string::npos)
            << members;
    std::filesystem::current_path(old);
}

// One RTPS of a vertex on the axis at depth z (identity rotation).
void project_at_depth(uint32_t z)
{
    CPUState cpu{};
    for (uint32_t r : {0u, 2u, 4u}) gte_write_ctrl(&cpu, r, 0x1000);
    gte_write_ctrl(&cpu, 7, z);
    gte_write_ctrl(&cpu, 26, 0x200);
    psx_hle_gte_execute(&cpu, Lumivane::GTE::OP_RTPS | (1u << 19));
}

TEST_F(WidescreenCommands, DomeProbeCountsDeepProjectionsOnlyWhileOn)
{
    // Switching on starts the probe over.
    gte_dome_probe(0, 4000);
    project_at_depth(9000);
    EXPECT_EQ(ask("{\"cmd\":\"ws_dome_probe\",\"id\":1,\"on\":1,\"thr\":4500}"),
              "{\"id\":1,\"ok\":true,\"n\":0,\"funcs\":[]}\n");
    for (uint32_t z : {5000u, 3000u, 7000u, 4500u}) project_at_depth(z);
    const std::string counted = "{\"id\":2,\"ok\":true,\"n\":1,\"funcs\":[{\"ra\":\"0x00000000\",\"n\":3,\"max_sz\":7000}]}\n";
    EXPECT_EQ(ask("{\"cmd\":\"ws_dome_probe\",\"id\":2}"), counted);
    // Off keeps what was counted and counts no more.
    EXPECT_EQ(ask("{\"cmd\":\"ws_dome_probe\",\"id\":2,\"on\":0}"), counted);
    project_at_depth(8000);
    EXPECT_EQ(ask("{\"cmd\":\"ws_dome_probe\",\"id\":2}"), counted);
    gte_dome_probe(0, 4000);
}

int s_native_wide_asked = -1;
void note_native_wide(int on) { s_native_wide_asked = on; }

TEST_F(WidescreenCommands, SwitchesAnswerWithTheValuesInForce)
{
    for (const int asked : {0, 1, 0, 5}) {
        EXPECT_EQ(ask("{\"cmd\":\"ws_hud_mode\",\"id\":1,\"tag_rects\":" + std::to_string(asked) + "}"),
                  "{\"id\":1,\"ok\":true,\"tag_rects\":" + std::to_string(asked != 0) + "}\n");
        EXPECT_EQ(gpu_ws_nw_hud_tag_rects(), asked != 0);
    }
    gpu_ws_set_nw_hud_tag_rects(0);
    EXPECT_EQ(ask("{\"cmd\":\"ws_aspect\",\"id\":2,\"num\":16,\"den\":9}"), "{\"id\":2,\"ok\":true,\"num\":16,\"den\":9}\n");
    int32_t squash_num = 0, squash_den = 0;
    Lumivane::GTE::gte_ws_ratio(&squash_num, &squash_den);
    EXPECT_EQ(squash_num * 4, squash_den * 3) << squash_num << "/" << squash_den;  // a 16:9 display squashes x by 3/4
    EXPECT_NE(ask("{\"cmd\":\"ws_aspect\",\"num\":4,\"den\":-3}").find("need num>0 den>0"), std::string::npos);
    gte_set_display_aspect(4, 3);

    // Native-wide goes through the host; projection correction is the GPU's own.
    const DebugPresentHooks saved = g_debug_present_hooks;
    g_debug_present_hooks.set_native_wide = note_native_wide;
    const int32_t correction = gpu_ws_native_wide_projection_correction(nullptr);
    gpu_ws_configure(16, 9, 0, 0, 2);
    GpuWsDebugInfo info{};
    gpu_ws_get_debug(&info);
    ASSERT_EQ(info.mode, 2);
    for (const int asked : {1, 0}) {
        const nlohmann::json nw = nlohmann::json::parse(
            ask("{\"cmd\":\"ws_nw\",\"id\":3,\"on\":0,\"projection_correction\":" + std::to_string(asked) + "}"),
            nullptr, false);
        EXPECT_EQ(s_native_wide_asked, 0);
        EXPECT_EQ(nw["projection_correction"], asked) << nw.dump();
        EXPECT_EQ(nw["mode"], 2) << nw.dump();
        EXPECT_EQ(nw["nw_extra"], info.nw_extra) << nw.dump();
    }
    s_native_wide_asked = -5;
    const nlohmann::json kept = nlohmann::json::parse(ask("{\"cmd\":\"ws_nw\"}"), nullptr, false);
    EXPECT_EQ(s_native_wide_asked, -5) << "no switch asked for, none passed on";
    EXPECT_EQ(kept["projection_correction"], 0);
    // Without a host to switch it the request still answers.
    g_debug_present_hooks.set_native_wide = nullptr;
    EXPECT_NE(ask("{\"cmd\":\"ws_nw\",\"on\":1}").find("\"ok\":true"), std::string::npos);
    psx_mod_set_native_wide_projection_correction(correction);
    gpu_ws_configure(4, 3, 0, 0, 0);
    g_debug_present_hooks = saved;

    struct Margin {
        int m;
        const char* mode;
    };
    const int saved_margin = g_ws_bd_margin;
    for (const Margin& c : {Margin{-2, "adaptive"}, Margin{-1, "whole-row"}, Margin{-7, "whole-row"}, Margin{0, "off"},
                            Margin{1, "widen-cols"}, Margin{3, "widen-cols"}})
        EXPECT_EQ(ask("{\"cmd\":\"ws_backdrop_margin\",\"id\":4,\"m\":" + std::to_string(c.m) + "}"),
                  "{\"id\":4,\"ok\":true,\"margin\":" + std::to_string(c.m) + ",\"mode\":\"" + c.mode + "\"}\n");
    g_ws_bd_margin = saved_margin;

    EXPECT_EQ(ask("{\"cmd\":\"ws_dome\",\"id\":5,\"on\":7,\"num\":21,\"den\":9}"),
              "{\"id\":5,\"ok\":true,\"on\":1,\"num\":21,\"den\":9}\n");
    EXPECT_EQ(ask("{\"cmd\":\"ws_dome\",\"id\":5,\"on\":0}"), "{\"id\":5,\"ok\":true,\"on\":0,\"num\":16,\"den\":9}\n");
    gte_ws_set_dome_expand(0, 0, 0);

    // The depth statistics of the dome are those gathered since the last reading, which starts them over.
    const int32_t threshold = gte_ws_get_far_threshold();
    gte_ws_set_far_threshold(1000);
    ask("{\"cmd\":\"ws_dome\",\"on\":1,\"num\":16,\"den\":9}");  // depths are gathered while the dome is on
    gte_ws_get_sz_stats(nullptr, nullptr, nullptr, nullptr);
    for (uint32_t z : {1200u, 500u, 2000u}) project_at_depth(z);
    EXPECT_EQ(ask("{\"cmd\":\"ws_far_threshold\",\"id\":6}"),
              "{\"id\":6,\"ok\":true,\"threshold\":1000,\"sz_min\":500,\"sz_max\":2000,\"sz_n\":3,\"sz_far\":2}\n");
    EXPECT_EQ(ask("{\"cmd\":\"ws_far_threshold\",\"id\":6,\"t\":-5}"),
              "{\"id\":6,\"ok\":true,\"threshold\":-5,\"sz_min\":0,\"sz_max\":0,\"sz_n\":0,\"sz_far\":0}\n");
    gte_ws_set_dome_expand(0, 0, 0);
    gte_ws_set_far_threshold(threshold);
}

}  // namespace
