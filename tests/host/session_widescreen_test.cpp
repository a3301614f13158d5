// The session's side of the widescreen layer: every table and switch of the
// game description reaches the layer, and the chosen aspect engages only once
// the game has started, as anamorphic or native-wide by the renderer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "config/game_config.h"
#include "host/session_widescreen.h"
#include "present/vblank.h"
#include "present/window.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/memory.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_services.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/gpu/ws_state.h"
#include "runtime/gte/gte.h"
#include "runtime/gte/gte_hooks.h"
#include "runtime/gte/gte_projection.h"
#include "runtime/native/fntrace.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "tests/support/fresh_process.h"

namespace {

using Sites = std::vector<uint32_t>;

std::map<uint32_t, uint32_t> s_words;  // guest words the site checks read, by physical address
uint32_t read_word(uint32_t address)
{
    const auto it = s_words.find(address & 0x1FFFFFFF);
    return it == s_words.end() ? 0 : it->second;
}

// Software draws wide surfaces; a renderer table without them stands in for
// one that cannot, as the OpenGL slot.
GpuBackend s_narrow_table;
const GpuBackend* narrow_backend() { return &s_narrow_table; }
void install_narrow_renderer()
{
    s_narrow_table = SW_BACKEND;
    s_narrow_table.render_wide_display = nullptr;
    GpuServices s = g_gpu_services;
    s.gl_backend_get = narrow_backend;
    gpu_services_install(&s);
}

// Runs the test's body again in a fresh copy of the program: the game's entry
// is noted once per process and never forgotten.
bool in_child(const char* test)
{
    if (std::getenv("SESSION_WIDESCREEN_CHILD")) return true;
    EXPECT_TRUE(passes_in_a_fresh_process("SESSION_WIDESCREEN_CHILD=1", test))
        << "run SESSION_WIDESCREEN_CHILD=1 <this program> --gtest_filter=" << test << " to see why";
    return false;
}

}  // namespace

TEST(SessionWidescreen, EveryTableAndSwitchOfTheDescriptionReachesTheLayer)
{
    LumivaneV4::GameConfig c;
    const struct {
        const char* name;
        Sites* sites;
        int32_t (*is_site)(uint32_t);
    } lists[] = {
        {"screen x", &c.ws_cull_screen_x_sites, psx_ws_is_cull_screen_x_site},
        {"bias", &c.ws_cull_bias_sites, psx_ws_is_cull_bias_site},
        {"slti", &c.ws_cull_slti_sites, psx_ws_is_cull_slti_site},
        {"range", &c.ws_cull_range_sites, psx_ws_is_cull_range_site},
        {"bias lower", &c.ws_cull_bias_lower_sites, psx_ws_is_cull_bias_lower_site},
        {"slti lower", &c.ws_cull_slti_lower_sites, psx_ws_is_cull_slti_lower_site},
        {"negsub", &c.ws_cull_negsub_sites, psx_ws_is_cull_negsub_site},
        {"vxrange", &c.ws_cull_vxrange_sites, psx_ws_is_cull_vxrange_site},
        {"depth", &c.ws_cull_depth_sites, psx_ws_is_cull_depth_site},
        {"plane nx", &c.ws_cull_plane_nx_sites, psx_ws_is_cull_plane_nx_site},
        {"xclip load", &c.ws_cull_xclip_load_sites, psx_ws_is_cull_xclip_load_site},
        {"clip edge", &c.ws_cull_clip_edge_x_load_sites, psx_ws_is_cull_clip_edge_x_load_site},
        {"bltz", &c.ws_cull_bltz_sites, psx_ws_is_cull_bltz_site},
        {"bgez", &c.ws_cull_bgez_sites, psx_ws_is_cull_bgez_site},
        {"branch keep", &c.ws_cull_branch_keep_sites, psx_ws_is_cull_branch_keep_site},
        {"backdrop", &c.ws_backdrop_x_sites, psx_ws_is_backdrop_site},
        {"local viewport width", &c.netplay_local_viewport_width_sites, psx_ws_is_local_viewport_width_site},
    };
    // Each list its own two addresses, so that no list can answer for another.
    uint32_t next = 0x80020000;
    for (const auto& l : lists) *l.sites = {next, next + 0x40}, next += 0x100;
    c.ws_cull_guard_pixels = 32;
    c.ws_cull_activation_guard_pixels = 9;
    c.ws_cull_auto_screen_x = true;
    c.ws_cull_auto_backdrop = true;

    // The word tables, one after the other through the same scratch vectors:
    // each must hold its own sites and none of the table before it.
    c.ws_masked_reject_sites = {{0x80030000, 0x11, 0x0F00}, {0x80030010, 0x12, 0x00F0}};
    c.ws_packed_x_sites = {{0x80031000, 0x21}, {0x80031010, 0x22}};
    c.ws_cull_keep_sites = {{0x80032000, 0x31, 1}, {0x80032010, 0x32, 0}};
    c.ws_cull_scale_sites = {{0x80033000, 0x0000002A, 0, 100}, {0x80033010, 0x0000002B, 1, 200}};
    c.ws_angle_sites = {{0x80034000, 0x24020100}, {0x80034010, 0x24020200}};
    c.ws_signed_x_bound_sites = {{0x80035000, 0x51}, {0x80035010, 0x52}};
    c.ws_aspect_cone_sites = {{0x80036000, 0x61, 900, 4, 5, 6, 7, true}, {0x80036010, 0x62, 800, 8, 9, 10, 11, false}};
    c.ws_aspect_cone_forward_addr = 0x80039000;

    // Two vertex groups: three loads, then four; each load names its register.
    LumivaneV4::WidescreenSxyCullSite three, four;
    three.vertex_count = 3;
    three.fold_addresses = {0x80037000, 0x80037004, 0x80037008};
    three.fold_expected = {0x71, 0x72, 0x73};
    three.vertex_regs = {8, 9, 10};
    three.consumer_address = 0x80037100;
    three.consumer_expected = 0x7F;
    four.vertex_count = 4;
    four.fold_addresses = {0x80038000, 0x80038004, 0x80038008, 0x8003800C};
    four.fold_expected = {0x81, 0x82, 0x83, 0x84};
    four.vertex_regs = {12, 13, 14, 15};
    four.consumer_address = 0x80038100;
    four.consumer_expected = 0x8F;
    c.ws_sxy_cull_sites = {three, four};
    s_words.clear();
    for (const auto* g : {&three, &four}) {
        for (size_t j = 0; j < g->fold_addresses.size(); ++j) s_words[g->fold_addresses[j] & 0x1FFFFFFF] = g->fold_expected[j];
        s_words[g->consumer_address & 0x1FFFFFFF] = g->consumer_expected;
    }

    c.ws_full_2d = c.ws_gte_game_mode = c.ws_precise_nclip = c.ws_clear_reveal = c.ws_auto_ui_squash = true;
    c.ws_nw_hud_corners = c.ws_nw_backdrop = c.ws_nw_flat_backdrop = true;
    c.ws_nw_left_hud_packet_lo = 0x80040000;
    c.ws_nw_left_hud_packet_hi = 0x80040100;
    c.ws_nw_textured_edges = true;
    c.ws_nw_textured_edge_scale = 37;
    c.ws_auto_ui_anchor = 1;
    c.ws_auto_ui_size = 1;
    c.ws_nw_full_mirror = true;
    c.netplay_local_viewport = "split";
    c.netplay_local_viewport_renderer = "native";
    gpu_ws_set_adaptive_backdrop_preload(1);  // a mod's, from before
    host::widescreen_apply_game_description(c);
    // Site answers that depend on the margin are asked with one in place.
    gpu_ws_set_margin_override(32);

    for (const auto& l : lists) {
        SCOPED_TRACE(l.name);
        EXPECT_TRUE(l.is_site((*l.sites)[0]));
        EXPECT_TRUE(l.is_site((*l.sites)[1]));
        EXPECT_FALSE(l.is_site((*l.sites)[0] + 4));
    }
    EXPECT_EQ(ws::cfg.cull_guard, 32);
    EXPECT_EQ(ws::cfg.activation_guard, 9);
    EXPECT_EQ(psx_ws_auto_cull_on(), 1);
    EXPECT_EQ(psx_ws_auto_backdrop_on(), 1);

    // Masked rejects: the site's own mask decides (the default answers elsewhere).
    EXPECT_EQ(psx_ws_masked_reject_site(0x80030000, 0x11, 0x0100, -5), 1);
    EXPECT_EQ(psx_ws_masked_reject_site(0x80030000, 0x11, 0x0010, -5), 0);
    EXPECT_EQ(psx_ws_masked_reject_site(0x80030010, 0x12, 0x0010, -5), 1);
    EXPECT_EQ(psx_ws_masked_reject_site(0x80030010, 0x11, 0x0010, -5), -5) << "the word must match too";
    for (const auto& s : c.ws_masked_reject_sites) EXPECT_EQ(psx_ws_cull_packed_x_site(s.address, s.expected, 0, 0, nullptr), 0);
    for (const auto& s : c.ws_packed_x_sites) {
        EXPECT_EQ(psx_ws_cull_packed_x_site(s.address, s.expected, 0, 0, nullptr), 1);
        EXPECT_EQ(psx_ws_cull_keep_site(s.address, s.expected, 0, nullptr), 0);
    }
    int32_t out = -1;
    EXPECT_EQ(psx_ws_cull_keep_site(0x80032000, 0x31, 0, &out), 1);
    EXPECT_EQ(out, 1) << "the listed result while the margin is open";
    EXPECT_EQ(psx_ws_cull_keep_site(0x80032010, 0x32, 1, &out), 1);
    EXPECT_EQ(out, 0);
    for (const auto& s : c.ws_cull_keep_sites) EXPECT_EQ(psx_ws_cull_scale_site(s.address, s.expected, 0, 0, nullptr), 0);
    for (const auto& s : c.ws_cull_scale_sites) {
        EXPECT_EQ(psx_ws_cull_scale_site(s.address, s.expected, 0, 0, nullptr), 1);
        EXPECT_EQ(psx_ws_angle_site(s.address, s.expected, nullptr), 0);
    }
    for (const auto& s : c.ws_angle_sites) {
        EXPECT_EQ(psx_ws_angle_site(s.address, s.expected, nullptr), 1);
        EXPECT_EQ(psx_ws_is_signed_x_bound_site(s.address, s.expected), 0);
    }
    GpuWsAspectConeSiteStats cone{};
    for (const auto& s : c.ws_signed_x_bound_sites) {
        EXPECT_EQ(psx_ws_is_signed_x_bound_site(s.address, s.expected), 1);
        EXPECT_EQ(gpu_ws_get_aspect_cone_site_debug(s.address, &cone), 0);
    }
    for (const auto& s : c.ws_aspect_cone_sites) EXPECT_EQ(gpu_ws_get_aspect_cone_site_debug(s.address, &cone), 1);
    // The cone sites read the object and its position from their own registers:
    // looking down z, each object lies just outside its site's cone and inside
    // the widened one (the guard takes the whole margin), where a full render
    // queue (object 0 counts as one) is checked only at the site that asks for it.
    psx_write_half_raw(0x80039000, 0);
    psx_write_half_raw(0x80039002, 4096);
    psx_write_half_raw(0x80039004, 0);
    uint32_t regs[32] = {};
    regs[5] = 560, regs[6] = 1000;  // the first site's x and z (its cone reaches 543 across)
    regs[9] = 820, regs[10] = 1000;  // the second's (its cone reaches 799)
    out = -1;
    EXPECT_EQ(psx_ws_aspect_cone_site(regs, 0x80036000, 0x61, 1, &out), 1);
    EXPECT_EQ(out, 1) << "dropped: its queue is full";
    EXPECT_EQ(psx_ws_aspect_cone_site(regs, 0x80036010, 0x62, 1, &out), 1);
    EXPECT_EQ(out, 0) << "kept in the guard band";
    ASSERT_EQ(gpu_ws_get_aspect_cone_site_debug(0x80036000, &cone), 1);
    EXPECT_EQ(cone.counters[7], 1u) << "a queue reject";
    ASSERT_EQ(gpu_ws_get_aspect_cone_site_debug(0x80036010, &cone), 1);
    EXPECT_EQ(cone.counters[4], 1u) << "a guard keep";

    // Each load of a group names its own register while the group's other words are in place.
    const struct {
        uint32_t pc, word;
        int32_t reg;
    } loads[] = {{0x80037000, 0x71, 8},  {0x80037008, 0x73, 10}, {0x80038000, 0x81, 12},
                 {0x8003800C, 0x84, 15}, {0x80038004, 0x99, 0}};
    for (const auto& l : loads) EXPECT_EQ(psx_ws_sxy_cull_vertex_reg(l.pc, l.word, read_word), l.reg) << std::hex << l.pc;
    s_words[0x00037100] = 0;  // the first group's consumer no longer there
    EXPECT_EQ(psx_ws_sxy_cull_vertex_reg(0x80037000, 0x71, read_word), 0);

    EXPECT_EQ(ws::cfg.full_2d, 1);
    EXPECT_EQ(ws::cfg.gte_game_mode, 1);
    EXPECT_EQ(ws::cfg.precise_nclip, 1);
    EXPECT_EQ(ws::cfg.clear_reveal, 1);
    EXPECT_EQ(ws::cfg.auto_ui_squash, 1);
    EXPECT_EQ(ws::cfg.auto_ui_in_place, 1);
    EXPECT_EQ(ws::cfg.auto_ui_proportional, 1);
    EXPECT_EQ(ws::cfg.nw_hud_corners, 1);
    EXPECT_EQ(ws::cfg.nw_backdrop, 1);
    EXPECT_EQ(ws::cfg.nw_left_lo, 0x00040000u);
    EXPECT_EQ(ws::cfg.nw_left_hi, 0x00040100u);
    EXPECT_EQ(gpu_ws_nw_flat_backdrop_enabled(), 1);
    EXPECT_EQ(g_ws_tex_edge_pct, 37);
    EXPECT_EQ(ws::cfg.lv_native, 1) << "a local viewport drawn natively";
    EXPECT_EQ(gl_renderer_get_wide_fast(), 0) << "the full mirror";
    EXPECT_EQ(g_ws_bd_margin, 0) << "no backdrop preload of the description's own";

    // The switches off again, and a local viewport drawn by projection.
    LumivaneV4::GameConfig plain;
    plain.ws_auto_ui_anchor = 0;
    plain.ws_auto_ui_size = 0;
    plain.netplay_local_viewport = "split";
    plain.netplay_local_viewport_renderer = "projection";
    plain.ws_nw_phase_backdrop = true;
    gpu_ws_configure(16, 9, 0, 0, 2);
    EXPECT_EQ(gpu_ws_background_requires_full_composite(), 1) << "the flat backdrop";
    host::widescreen_apply_game_description(plain);
    EXPECT_EQ(gpu_ws_background_requires_full_composite(), 1) << "the phase backdrop";
    plain.ws_nw_phase_backdrop = false;
    host::widescreen_apply_game_description(plain);
    EXPECT_EQ(gpu_ws_background_requires_full_composite(), 0);
    gpu_ws_configure(4, 3, 0, 0, 0);
    EXPECT_EQ(ws::cfg.auto_ui_in_place, 0);
    EXPECT_EQ(ws::cfg.auto_ui_proportional, 0);
    EXPECT_EQ(ws::cfg.lv_native, 0);
    EXPECT_EQ(gl_renderer_get_wide_fast(), 1);
    EXPECT_EQ(ws::cfg.full_2d, 0);
    EXPECT_EQ(gpu_ws_nw_flat_backdrop_enabled(), 0);
    EXPECT_FALSE(psx_ws_is_cull_screen_x_site(0x80020000));
    EXPECT_EQ(psx_ws_masked_reject_site(0x80030000, 0x11, 0x0100, -5), -5);
    plain.netplay_local_viewport.clear();
    plain.netplay_local_viewport_renderer = "native";
    host::widescreen_apply_game_description(plain);
    EXPECT_EQ(ws::cfg.lv_native, 0) << "no local viewport";

    gpu_ws_set_margin_override(-1);
    host::widescreen_apply_game_description(LumivaneV4::GameConfig{});
    s_words.clear();
}

// The start-up line names the presentation the renderer and description give.
TEST(SessionWidescreen, TheReportNamesHowTheAspectIsShown)
{
    const GpuServices saved = g_gpu_services;
    install_narrow_renderer();
    const auto report = [](const LumivaneV4::GameConfig& c, int backend, int32_t num, int32_t den) {
        host::widescreen_apply_game_description(c);
        gr_set_backend(backend);
        testing::internal::CaptureStdout();
        host::widescreen_report(num, den);
        return testing::internal::GetCapturedStdout();
    };
    LumivaneV4::GameConfig tagged;
    tagged.ws_sprite_anchor_addr = 0x80050000;
    tagged.ws_hud_sprt_squash = true;
    LumivaneV4::GameConfig anamorphic;
    anamorphic.ws_native_wide = false;
    const LumivaneV4::GameConfig plain;
    const std::string stretched = " (GTE X-squash + stretched present; engages at game entry)\n";
    const std::string native = " (native-wide, present 1:1; engages at game entry)\n";
    EXPECT_EQ(report(plain, 0, 4, 3), "");
    EXPECT_EQ(report(plain, 1, 8, 6), "");
    EXPECT_EQ(report(plain, 1, 16, 9), "lumivane: widescreen 16:9" + stretched);
    EXPECT_EQ(report(plain, 0, 16, 9), "lumivane: widescreen 16:9" + native);
    EXPECT_EQ(report(anamorphic, 0, 21, 9), "lumivane: widescreen 21:9" + stretched);
    EXPECT_EQ(report(tagged, 1, 16, 10),
              "lumivane: widescreen 16:10 (GTE X-squash + stretched present + sprite tags + HUD squash; engages at "
              "game entry)\n");
    gr_set_backend(0);
    gpu_services_install(&saved);
    host::widescreen_apply_game_description(LumivaneV4::GameConfig{});
}

namespace {

int32_t no_native_43() { return 0; }
int32_t off() { return 0; }

// The screen x of a vertex 200 to the right of the centre at depth z.
int32_t project_sx(uint32_t z)
{
    CPUState cpu{};
    gte_write_ctrl(&cpu, 0, 0x1000);
    gte_write_ctrl(&cpu, 2, 0x1000);
    gte_write_ctrl(&cpu, 4, 0x1000);
    gte_write_ctrl(&cpu, 7, z);
    gte_write_ctrl(&cpu, 24, 160 << 16);
    gte_write_ctrl(&cpu, 25, 120 << 16);
    gte_write_ctrl(&cpu, 26, 0x200);
    gte_write_data(&cpu, 0, 200);
    gte_write_data(&cpu, 1, 0);
    psx_hle_gte_execute(&cpu, Lumivane::GTE::OP_RTPS | (1u << 19));
    return int16_t(gte_read_data(&cpu, 14) & 0xFFFF);
}

struct Seen {
    int32_t mode, num, den, xnum, xden;
    uint32_t anchor;
    int32_t hud;
    bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Seen& s)
{
    return o << "mode " << s.mode << " " << s.num << ":" << s.den << " gte " << s.xnum << "/" << s.xden << " anchor "
             << std::hex << s.anchor << std::dec << " hud " << s.hud;
}
Seen seen()
{
    Seen s{ws::cfg.mode, ws::cfg.cfg_num, ws::cfg.cfg_den, 0, 0, ws::cfg.anchor_addr, ws::cfg.hud_sprt};
    Lumivane::GTE::gte_ws_ratio(&s.xnum, &s.xden);
    return s;
}

}  // namespace

// Until the game starts the picture stays 4:3; from its entry on, every VBlank
// hands the layer the display aspect (anamorphic with the GTE squash, or native
// wide on a renderer with wide surfaces), with the game's sprite anchor and HUD
// mode, and only when something changed.
TEST(SessionWidescreen, TheAspectEngagesAtTheGamesEntry)
{
    if (!in_child("SessionWidescreen.TheAspectEngagesAtTheGamesEntry")) return;
    GteNeighbourHooks hooks{};
    hooks.ws_present_native_43 = no_native_43;
    hooks.ws_precise_nclip_enabled = off;
    hooks.render_projective_enabled = off;
    gte_set_neighbour_hooks(&hooks);
    install_narrow_renderer();
    gr_set_backend(1);

    LumivaneV4::GameConfig c;
    c.ws_sprite_anchor_addr = 0x80050000;
    c.ws_hud_sprt_squash = true;
    host::widescreen_apply_game_description(c);
    const auto aspect = [](int32_t num, int32_t den) { g_video_aspect_num = num, g_video_aspect_den = den; };
    aspect(16, 9);
    host::widescreen_install();
    EXPECT_EQ(g_ws_native_wide, 0) << "the renderer has no wide surfaces";

    const auto refresh = [] {
        host_display_aspect_step();
        return seen();
    };
    EXPECT_EQ(refresh(), (Seen{0, 4, 3, 1, 1, 0x80050000, 0})) << "before the game starts";
    // Held: the layer is not configured again (here: what someone else set stays).
    gpu_ws_configure(20, 9, 0, 0, 1);
    EXPECT_EQ(refresh(), (Seen{1, 20, 9, 1, 1, 0, 0}));
    gpu_ws_configure(4, 3, 0x80050000, 0, 0);

    fntrace_restore_game_started(1);
    EXPECT_EQ(refresh(), (Seen{1, 16, 9, 3, 4, 0x80050000, 1})) << "no wide surfaces: anamorphic";
    gpu_ws_configure(20, 9, 0, 0, 1);
    EXPECT_EQ(refresh(), (Seen{1, 20, 9, 3, 4, 0, 0})) << "unchanged";

    // One part of the choice changes at a time, and each is taken.
    aspect(16, 10);
    EXPECT_EQ(refresh(), (Seen{1, 16, 10, 5, 6, 0x80050000, 1})) << "another height";
    aspect(15, 10);
    EXPECT_EQ(refresh(), (Seen{1, 15, 10, 8, 9, 0x80050000, 1})) << "another width";
    gr_set_backend(0);
    host::widescreen_install();
    EXPECT_EQ(refresh(), (Seen{2, 15, 10, 1, 1, 0x80050000, 1})) << "wide surfaces: native wide";
    aspect(16, 9);
    EXPECT_EQ(refresh(), (Seen{2, 16, 9, 1, 1, 0x80050000, 1})) << "width and height";
    gpu_ws_configure(20, 9, 0, 0, 1);
    EXPECT_EQ(refresh(), (Seen{1, 20, 9, 1, 1, 0, 0})) << "unchanged";
    c.ws_native_wide = false;
    host::widescreen_apply_game_description(c);
    host::widescreen_install();
    EXPECT_EQ(refresh(), (Seen{1, 16, 9, 3, 4, 0x80050000, 1})) << "a game that wants no native wide";
    aspect(4, 3);
    EXPECT_EQ(refresh(), (Seen{0, 4, 3, 1, 1, 0x80050000, 1})) << "back to 4:3";

    // A debug client's or a mod's aspect goes through the same refresh, with the game's anchor and HUD mode.
    EXPECT_EQ(psx_debug_display_aspect(21, 9, 0), 1);
    EXPECT_EQ(seen(), (Seen{1, 21, 9, 4, 7, 0x80050000, 1}));

    // The dome sites keep far geometry at its own ratio; with none, the squash takes all.
    aspect(16, 9);
    gr_set_backend(1);
    c.ws_native_wide = true;
    host::widescreen_apply_game_description(c);
    host::widescreen_install();
    refresh();
    const int32_t squashed_far = project_sx(900), squashed_near = project_sx(899);
    EXPECT_LT(squashed_far, 160 + 200);
    c.ws_dome_call_sites = {0x80060000};
    host::widescreen_apply_game_description(c);
    EXPECT_GT(project_sx(900), squashed_far) << "far geometry is spared";
    EXPECT_EQ(project_sx(899), squashed_near);
    c.ws_dome_call_sites = {0x1FFFFFF8};  // every site
    host::widescreen_apply_game_description(c);
    EXPECT_GT(project_sx(899), squashed_near) << "all of it is dome";
}

// A start without a game description never applies one: the layer's defaults
// then hold (native wide where the renderer can, no sprite tags or HUD squash,
// the UI at its original size).
TEST(SessionWidescreen, WithoutADescriptionTheDefaultsHold)
{
    if (!in_child("SessionWidescreen.WithoutADescriptionTheDefaultsHold")) return;
    gr_set_backend(0);
    testing::internal::CaptureStdout();
    host::widescreen_report(16, 9);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "lumivane: widescreen 16:9 (native-wide, present 1:1; engages at game entry)\n");
    g_video_aspect_num = 16, g_video_aspect_den = 9;
    host::widescreen_install();
    fntrace_restore_game_started(1);
    host_display_aspect_step();
    EXPECT_EQ(seen(), (Seen{2, 16, 9, 1, 1, 0, 0}));
    gpu_ws_set_auto_ui_proportional(1);
    host::widescreen_reset_mod_state();
    EXPECT_EQ(ws::cfg.auto_ui_proportional, 0);
}
