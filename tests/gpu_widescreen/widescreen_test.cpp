// The widescreen layer against a powered-on GPU: margins and geometry, site
// lists and evaluators (and automatic detection on assembled guest code),
// tags across frames, the ordering-table prepass, HUD transforms, the census
// and the backdrop ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "runtime/bus/code_pages.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/io_regs.h"
#include "runtime/hw/media_services.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/ws_site_services.h"
#include "runtime/cpu/interpreter.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_services.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/gpu/ws_state.h"
#include "runtime/gpu/gpu_sw.h"
#include "tests/gpu_widescreen/ws_fixture.h"

namespace {

using ws_test::kRam;
using ws_test::Widescreen;

TEST_F(Widescreen, AnamorphicRatioAndMarginsAtBothWidths) {
    gpu_ws_configure(0, -5, 0, 0, 1);  // defaults to 4:3: no squash, no margin
    int32_t n = 0, d = 0;
    gpu_ws_squash(&n, &d);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(d, 1);
    EXPECT_EQ(psx_ws_x_margin(), 0);

    gpu_ws_configure(16, 9, 0, 0, 1);
    gpu_ws_squash(&n, &d);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(d, 4);
    EXPECT_EQ(psx_ws_x_margin(), 53);
    // A movie playing (the decoder busy within 30 frames) is shown at its own 4:3.
    static uint32_t movie_window;
    PsxMediaServices media{};
    media.mdec_recently_active = [](uint32_t n) { return (movie_window = n, 1); };
    media_services_install(&media);
    ++s_frame_count;
    EXPECT_EQ(psx_ws_x_margin(), 0);
    EXPECT_EQ(movie_window, 30u);
    media_services_reset_defaults();
    ++s_frame_count;
    EXPECT_EQ(psx_ws_x_margin(), 53);
    gpu_ws_set_cull_guard_pixels(300);
    EXPECT_EQ(psx_ws_x_margin(), 53 + 256);
    gpu_ws_set_cull_guard_pixels(-4);
    display(256);
    EXPECT_EQ(psx_ws_x_margin(), 43);
    EXPECT_EQ(psx_ws_x_margin_320(), 54) << "the same margin in 320-wide units";
    gpu_ws_set_margin_override(0);
    EXPECT_EQ(psx_ws_x_margin(), 0);
    gpu_ws_set_margin_override(-1);
    gpu_ws_set_local_view_only(1);
    EXPECT_EQ(psx_ws_x_margin(), 0);
    gpu_ws_set_local_view_scope(1);
    EXPECT_EQ(psx_ws_x_margin(), 43);
}

// Native wide with a retained-scene callback: a retained scene keeps the
// decision taken at its start while the callback says it continues and the
// display area stays; a moved area or a plain frame decides afresh; a movie
// shows 4:3 and that decision is held into the next retained scene. A
// native-scene callback makes any frame 4:3.
int s_world_scene = 0, s_retained = 0, s_native_scene = 0;
TEST_F(Widescreen, RetainedScenesKeepTheirDecisionWhileTheAreaStays) {
    gpu_ws_set_full_2d(0);  // gameplay only where the world callback says so
    gpu_ws_configure(16, 9, 0, 0, 2);
    psx_mod_set_world_scene_predicate([] { return s_world_scene; });
    psx_mod_set_retained_scene_predicate([] { return s_retained; });
    struct Step {
        const char* what;
        int retained, world, movie, area_y;  // the display area moves down only: its column is a known frame buffer
        int shown_43;
    } steps[] = {
        {"a retained scene starts in a world scene", 1, 1, 0, 0, 0},
        {"it continues in the same area: held", 2, 0, 0, 0, 0},
        {"it continues in a moved area: decided afresh", 2, 0, 0, 16, 1},
        {"no retained scene, a world scene", 0, 1, 0, 16, 0},
        {"a movie", 0, 1, 1, 16, 1},
        {"a retained scene starts after the movie: the held 4:3", 1, 1, 0, 16, 1},
        {"it continues: held", 2, 1, 0, 16, 1},
        {"it continues elsewhere: the detection starts over", 2, 1, 0, 240, 0},
        {"a plain frame outside the world", 0, 0, 0, 240, 1},
    };
    static int movie = 0;
    PsxMediaServices media{};
    media.mdec_recently_active = [](uint32_t) { return movie; };
    media_services_install(&media);
    for (const Step& st : steps) {
        ++s_frame_count;
        s_retained = st.retained, s_world_scene = st.world, movie = st.movie;
        gp1(0x05000000 | uint32_t(st.area_y) << 10);
        EXPECT_EQ(gpu_ws_present_native_43(), st.shown_43) << st.what;
        EXPECT_EQ(ws_native_wide_active(), !st.shown_43) << st.what;
    }
    // A native-scene callback overrides everything; mode 1 has no retained handling.
    s_native_scene = 1;
    gpu_ws_set_native_scene_predicate([] { return s_native_scene; });
    s_retained = 2, s_world_scene = 1;
    EXPECT_EQ(gpu_ws_present_native_43(), 1);
    gpu_ws_set_native_scene_predicate(nullptr);
    EXPECT_EQ(gpu_ws_present_native_43(), 0);
    gpu_ws_configure(16, 9, 0, 0, 1);
    s_world_scene = 0;
    EXPECT_EQ(gpu_ws_present_native_43(), 1) << "not gameplay: no world callback in mode 1";
    media_services_reset_defaults();
    gp1(0x05000000);
    psx_mod_set_world_scene_predicate(nullptr);
    psx_mod_set_retained_scene_predicate(nullptr);
}

// A state load can put the frame counter between the scene's last
// confirmation and its last evaluation: the scene is still judged afresh.
TEST_F(Widescreen, ASceneIsJudgedAfreshWhenTheFrameGoesBackPastItsLastEvaluation) {
    gpu_ws_set_full_2d(0);
    gpu_ws_configure(16, 9, 0, 0, 2);
    store(kRam, {7});
    const uint32_t playing[] = {7};
    gpu_ws_set_gameplay_state_gate(kRam, playing, 1);
    gpu_ws_reset_detection();
    for (int f = 0; f < 2; ++f) {
        ++s_frame_count;
        for (int i = 0; i < 4; ++i) gpu_ws_note_polygon_extent(-100, 100);
    }
    const uint64_t overhang = s_frame_count;
    // Confirmed by the overhang for 6 frames, then held without confirmation.
    for (int f = 0; f <= 10; ++f) {
        s_frame_count = overhang + uint64_t(f);
        ASSERT_EQ(gpu_ws_present_native_43(), 0) << f;
    }
    s_frame_count = overhang + 8;
    EXPECT_EQ(gpu_ws_present_native_43(), 1);
}

// During gameplay (a state gate that matches) without a world callback, the
// scene heuristic decides: overhanging polygons on two frames running mark a
// 3D scene, world frames (48 projected vertices) keep it for 3 frames each,
// and it ends 7 frames after the last confirmation. A frame counter that goes
// back clears it, and so does a retained scene that moves.
TEST_F(Widescreen, TheSceneHeuristicFollowsOverhangAndWorldFrames) {
    gpu_ws_set_full_2d(0);
    gpu_ws_configure(16, 9, 0, 0, 2);
    store(kRam, {7});
    const uint32_t playing[] = {3, 7};
    gpu_ws_set_gameplay_state_gate(kRam, playing, 2);
    gpu_ws_reset_detection();
    const auto overhang = [] {
        for (int i = 0; i < 4; ++i) gpu_ws_note_polygon_extent(-100, 100);
    };
    struct Frame {
        bool overhang, world;
        int shown_43;
    } frames[] = {
        {false, false, 1}, {true, false, 1},                      // one frame of overhang is not enough
        {true, false, 0},                                         // the second running: a 3D scene
        {false, true, 0}, {false, true, 0}, {false, true, 0}, {false, true, 0}, {false, true, 0}, {false, true, 0},
        {false, true, 0},                                         // 7 frames after the overhang: world frames hold it
        {false, false, 0}, {false, false, 0},                     // a world frame less than 3 frames ago confirms
        {false, false, 0}, {false, false, 0}, {false, false, 0},  // then no confirmation
        {false, false, 0}, {false, false, 0}, {false, false, 0},
        {false, false, 1},                                        // 7 frames after the last confirmation
    };
    int n = 0;
    for (const Frame& f : frames) {
        ++s_frame_count;
        if (f.overhang) overhang();
        if (f.world) psx_ws_note_gte_project(48);
        EXPECT_EQ(gpu_ws_present_native_43(), f.shown_43) << "frame " << n;
        ++n;
    }
    // A 3D scene again, then the frame counter goes back (a state load): the scene is judged afresh.
    overhang();
    ++s_frame_count;
    overhang();
    ASSERT_EQ(gpu_ws_present_native_43(), 0);
    s_frame_count -= 100;
    psx_ws_note_gte_project(48);
    EXPECT_EQ(gpu_ws_present_native_43(), 1) << "a world frame alone does not make a 3D scene";
    // Not gameplay: the gate's word matches none of its values.
    store(kRam, {5});
    ++s_frame_count;
    overhang();
    ++s_frame_count;
    overhang();
    EXPECT_EQ(gpu_ws_present_native_43(), 1);
    EXPECT_EQ(ws_game_mode(), 0);

    // A retained scene starts 4:3 and holds that; when it continues in a moved
    // area the detection starts over, so the 3D scene seen meanwhile is forgotten.
    store(kRam, {3});
    psx_mod_set_retained_scene_predicate([] { return s_retained; });
    gpu_ws_reset_detection();
    s_retained = 1;
    ++s_frame_count;
    EXPECT_EQ(gpu_ws_present_native_43(), 1);
    s_retained = 2;
    ++s_frame_count;
    overhang();
    ++s_frame_count;
    overhang();
    EXPECT_EQ(gpu_ws_present_native_43(), 1) << "held";
    gp1(0x05000000 | 16u << 10);
    EXPECT_EQ(gpu_ws_present_native_43(), 1) << "moved: the overhang is forgotten";
    psx_mod_set_retained_scene_predicate(nullptr);
    gp1(0x05000000);
    gpu_ws_set_gameplay_state_gate(0, nullptr, 0);
}

TEST_F(Widescreen, NativeWideOffsetsViewportAndAnchor) {
    gpu_ws_configure(16, 9, 0, 0, 2);
    EXPECT_EQ(ws_nw_configured_offset(), 53);
    EXPECT_EQ(ws_nw_extra(), 106);
    EXPECT_EQ(ws_nw_present_width(), 426);
    display(256);
    EXPECT_EQ(ws_nw_configured_offset(), 43);
    display(320);
    gpu_ws_configure(4, 3, 0, 0, 2);
    EXPECT_EQ(ws_nw_configured_offset(), 0);
    EXPECT_EQ(ws_nw_present_width(), 320);
    EXPECT_EQ(draw_area_wide_x_margin(), 0);  // nothing to draw beside a 4:3 picture
    gpu_ws_configure(16, 9, 0, 0, 2);
    EXPECT_EQ(draw_area_wide_x_margin(), 53);

    // A vertical split seen on consecutive frames gives the local player's half at 16:9.
    gpu_ws_configure(16, 9, 0, 0, 2);
    gpu_ws_set_netplay_local_viewport(1, 1);
    for (int f = 0; f < 2; ++f) {
        gp0(0xE3000000);
        gp0(0xE4000000 | (239u << 10) | 159u);
        gp0(0xE3000000 | 160u);
        gp0(0xE4000000 | (239u << 10) | 319u);
        gpu_vblank_tick();
    }
    int32_t base = 0, w = 0, pw = 0, off = 0;
    ASSERT_EQ(ws_local_viewport_layout(&base, &w, &pw, &off), 1);
    EXPECT_EQ(base, 160);
    EXPECT_EQ(w, 160);
    EXPECT_EQ(off, 133);
    EXPECT_EQ(pw, 426);
    // A game's own half-screen width is widened only in the anamorphic mode, and only a half of the display.
    EXPECT_EQ(psx_ws_local_viewport_width(160), 160) << "native wide draws the half wide already";
    gpu_ws_configure(16, 9, 0, 0, 1);
    EXPECT_EQ(psx_ws_local_viewport_width(160), 214);  // 160 / (3/4), rounded up
    EXPECT_EQ(psx_ws_local_viewport_width(161), 161);
    EXPECT_EQ(psx_ws_local_viewport_width(0), 0);
    gpu_ws_set_netplay_local_viewport(0, 0);
    EXPECT_EQ(psx_ws_local_viewport_width(160), 160) << "no local viewport configured";
    gpu_ws_set_netplay_local_viewport(1, 1);
    for (int f = 0; f < 10; ++f) {
        gp0(0xE3000000);
        gp0(0xE4000000 | (239u << 10) | 319u);
        gpu_vblank_tick();
    }
    EXPECT_EQ(psx_ws_local_viewport_width(160), 160) << "the split is no longer on screen";
    gpu_ws_set_netplay_local_viewport(0, 0);
    gpu_ws_configure(16, 9, 0, 0, 2);

    gpu_ws_set_manual_view_anchor(1, 1000);
    GpuWsDebugInfo d{};
    gpu_ws_get_debug(&d);
    EXPECT_EQ(d.view_left, 106);
    EXPECT_EQ(d.view_right, 0);
    EXPECT_EQ(d.view_shift, 53);
    gpu_ws_set_manual_view_anchor(0, 0);
    gpu_ws_get_debug(&d);
    EXPECT_EQ(d.view_left, 53);  // view off: centred
    EXPECT_EQ(d.view_shift, 0);

    // The newest four frame buffers are remembered, each once.
    ws::view.fb_n = 0;  // the list outlives a GPU reset: start it empty here
    for (int32_t x : {0, 320, 0, 640, 960, 1280})
        gpu_ws_note_frame_buffer(x);
    EXPECT_EQ(std::vector<int32_t>(ws::view.fb_base, ws::view.fb_base + ws::view.fb_n),
              (std::vector<int32_t>{320, 640, 960, 1280}));
}

// In native-wide mode a fill at a known frame buffer's column also clears its
// rows across the whole wide surface; a fill elsewhere, or while the picture
// is shown at 4:3, leaves the wide surface alone.
TEST_F(Widescreen, NativeWideFillClearsTheWideRowsOfAKnownFrameBuffer) {
    gpu_ws_configure(16, 9, 0, 0, 2);
    gp1(0x05000000);  // the display at column 0: a known frame buffer
    ASSERT_TRUE(ws_native_wide_active());
    uint16_t* wide = sw_wide_clear(0, 0, 0, 0);
    ASSERT_NE(wide, nullptr);
    const int32_t width = sw_wide_width();
    ASSERT_GT(width, 320);
    auto row = [&](int y) { return std::vector<uint16_t>(wide + y * width, wide + (y + 1) * width); };
    gp0(0x020000FF);  // red
    gp0(10u << 16);
    gp0((4u << 16) | 16u);
    EXPECT_EQ(row(10), std::vector<uint16_t>(size_t(width), 0x001F));
    EXPECT_EQ(row(13), std::vector<uint16_t>(size_t(width), 0x001F));
    EXPECT_EQ(row(14)[0], 0u);
    EXPECT_EQ(row(9)[width - 1], 0u);
    gp0(0x02FF0000);  // blue, at column 640: not a frame buffer
    gp0((20u << 16) | 640u);
    gp0((4u << 16) | 16u);
    EXPECT_EQ(row(20)[0], 0u);
    // Only the recorded frame buffers count: with 320 alone recorded, a fill
    // at column 0 leaves that column's wide surface alone.
    ws::view.fb_n = 0;
    ws::view.fb_base[1] = 0;  // an unused slot
    gp1(0x05000000 | 320u);
    ASSERT_EQ(ws::view.fb_n, 1);
    sw_wide_clear(0, 0, 512, 0x1234);
    gp0(0x020000FF);
    gp0(30u << 16);
    gp0((4u << 16) | 16u);
    EXPECT_EQ(row(30)[0], 0x1234u);
}

// With clear-reveal in native wide, turning a shown display off clears the
// wide margins of every known frame buffer; a display already off, or the
// option off, leaves them.
TEST_F(Widescreen, TurningTheDisplayOffClearsTheWideMargins) {
    gpu_ws_configure(16, 9, 0, 0, 2);
    gp1(0x05000000);  // the display at column 0: a known frame buffer
    ASSERT_TRUE(ws_native_wide_active());
    uint16_t* wide = sw_wide_clear(0, 0, 512, 0x1234);
    ASSERT_NE(wide, nullptr);
    const int32_t width = sw_wide_width();
    auto at = [&](int x, int y) { return wide[y * width + x]; };
    struct Step {
        const char* what;
        int clear_reveal;
        uint32_t gp1_word;
        bool cleared;
    };
    const Step steps[] = {
        {"off, option off", 0, 0x03000001, false},
        {"on", 1, 0x03000000, false},
        {"on again", 1, 0x03000000, false},
        {"off", 1, 0x03000001, true},
        {"off again", 1, 0x03000001, false},
    };
    for (const Step& s : steps) {
        gpu_ws_set_clear_reveal(s.clear_reveal);
        sw_wide_clear(0, 0, 512, 0x1234);
        gp1(s.gp1_word);
        for (int y : {0, 100, 511}) {
            EXPECT_EQ(at(0, y), s.cleared ? 0 : 0x1234) << s.what << " row " << y;
            EXPECT_EQ(at(width - 1, y), s.cleared ? 0 : 0x1234) << s.what << " row " << y;
            EXPECT_EQ(at(width / 2, y), 0x1234) << s.what << " row " << y;
        }
    }
    gpu_ws_set_clear_reveal(0);
    gp1(0x03000000);
}

TEST_F(Widescreen, SortedSiteListsCapMaskAndDeduplicate) {
    // The interpreter looks for sites once any list holds one, the bias-lower list too.
    ASSERT_EQ(g_psx_ws_sites_live, 0);
    const uint32_t lower[] = {0x80010050};
    gpu_ws_set_bias_lower_cull_sites(lower, 1);
    EXPECT_EQ(g_psx_ws_sites_live, 1);
    gpu_ws_set_bias_lower_cull_sites(nullptr, 0);
    EXPECT_EQ(g_psx_ws_sites_live, 0);
    // So do the tables and the SXY groups, each alone.
    {
        const uint32_t a = 0x80010050, w = 0x0109102B, one = 1;
        const int32_t half = 160, loads = 3;
        const uint32_t la[4] = {0x80010060, 0x80010064, 0x80010068}, lw[4] = {w, w, w}, lr[4] = {8, 9, 10};
        const std::function<void(bool)> tables[] = {
            [&](bool on) { gpu_ws_set_masked_reject_sites(&a, &w, &one, on ? 1 : 0); },
            [&](bool on) { gpu_ws_set_packed_x_sites(&a, &w, on ? 1 : 0); },
            [&](bool on) { gpu_ws_set_cull_keep_sites(&a, &w, &one, on ? 1 : 0); },
            [&](bool on) { gpu_ws_set_cull_scale_sites(&a, &w, &one, &half, on ? 1 : 0); },
            [&](bool on) { gpu_ws_set_angle_sites(&a, &w, on ? 1 : 0); },
            [&](bool on) { gpu_ws_set_signed_x_bound_sites(&a, &w, on ? 1 : 0); },
            [&](bool on) { gpu_ws_set_local_viewport_width_sites(&a, on ? 1 : 0); },
            [&](bool on) { psx_ws_set_backdrop_sites(&a, on ? 1 : 0); },
            [&](bool on) { gpu_ws_set_sxy_cull_sites(&loads, la, lw, lr, &a, &w, on ? 1 : 0); },
        };
        for (size_t i = 0; i < std::size(tables); ++i) {
            tables[i](true);
            EXPECT_EQ(g_psx_ws_sites_live, 1) << "table " << i;
            tables[i](false);
            EXPECT_EQ(g_psx_ws_sites_live, 0) << "table " << i;
        }
    }

    std::vector<uint32_t> many(300);
    for (uint32_t i = 0; i < 300; ++i) many[i] = 0x80010000 + 4 * i;
    testing::internal::CaptureStderr();
    gpu_ws_set_cull_screen_x_sites(many.data(), 300);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[widescreen] screen_x_sites: 300 sites exceed the interpreter cap of 256; sites past the cap stay "
              "vanilla in interpreted code\n");
    EXPECT_TRUE(psx_ws_is_cull_screen_x_site(0xA0010000 + 4 * 255));  // other segment, same site
    EXPECT_FALSE(psx_ws_is_cull_screen_x_site(0x80010000 + 4 * 256));

    const uint32_t same[] = {0x80010010, 0xA0010010, 0x00010010};
    gpu_ws_set_depth_cull_sites(same, 3);
    EXPECT_TRUE(psx_ws_is_cull_depth_site(0x80010010));
    EXPECT_FALSE(psx_ws_is_cull_depth_site(0x80010014));
    gpu_ws_set_depth_cull_sites(nullptr, 5);
    EXPECT_FALSE(psx_ws_is_cull_depth_site(0x80010010));
    gpu_ws_set_clip_edge_x_load_sites(nullptr, 0, 0);
    EXPECT_EQ(psx_ws_clip_edge_width(), 320);

    // The bias-lower list keeps duplicates but is still searched in order.
    const uint32_t unsorted[] = {0x80010030, 0x80010010, 0x80010030};
    gpu_ws_set_bias_lower_cull_sites(unsorted, 3);
    EXPECT_TRUE(psx_ws_is_cull_bias_lower_site(0x80010010));
    EXPECT_TRUE(psx_ws_is_cull_bias_lower_site(0x80010030));
    // A shorter list replaces a longer one whole, its first entry included.
    const uint32_t two[] = {0x80010040, 0x80010044};
    gpu_ws_set_local_viewport_width_sites(two, 2);
    psx_ws_set_backdrop_sites(two, 2);
    EXPECT_TRUE(psx_ws_is_backdrop_site(0x80010040));
    EXPECT_TRUE(psx_ws_is_backdrop_site(0x80010044));
    gpu_ws_set_local_viewport_width_sites(two + 1, 1);
    psx_ws_set_backdrop_sites(two + 1, 1);
    EXPECT_FALSE(psx_ws_is_local_viewport_width_site(0x80010040));
    EXPECT_TRUE(psx_ws_is_local_viewport_width_site(0x80010044));
    EXPECT_FALSE(psx_ws_is_backdrop_site(0x80010040));
    EXPECT_TRUE(psx_ws_is_backdrop_site(0xA0010044));
    gpu_ws_set_local_viewport_width_sites(two, 0);
    EXPECT_FALSE(psx_ws_is_local_viewport_width_site(0x80010044));
    psx_ws_set_backdrop_sites(nullptr, 0);

    // The NCLIP sites take BLTZ, BGEZ, BLEZ and BGTZ only.
    const uint32_t nclip_at[] = {0x80010060};
    for (uint32_t w : {0x04400003u, 0x04410003u, 0x18400003u, 0x1C400003u})
        EXPECT_EQ(psx_mod_set_native_wide_nclip_sites(nclip_at, &w, 1), 1) << std::hex << w;
    for (uint32_t w : {0x04420003u, 0x04500003u, 0x14400003u, 0x18410003u, 0x1C410003u, 0x10400003u})
        EXPECT_EQ(psx_mod_set_native_wide_nclip_sites(nclip_at, &w, 1), 0) << std::hex << w;
    psx_mod_set_native_wide_nclip_sites(nullptr, nullptr, 0);

    // The mod hooks refuse a count past the table instead of overrunning it.
    std::vector<uint32_t> words(300, 0x18400003);  // BLEZ v0
    EXPECT_EQ(psx_mod_set_native_wide_nclip_sites(many.data(), words.data(), 300), 0);
    EXPECT_EQ(psx_mod_set_native_wide_nclip_zero_sites(many.data(), words.data(), 257), 0);
    EXPECT_EQ(psx_mod_set_native_wide_nclip_zero_sites(many.data(), words.data(), 256), 1);
    std::vector<uint32_t> masks(300, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(gpu_ws_set_masked_reject_sites(many.data(), words.data(), masks.data(), 257), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "lumivane: invalid masked reject site count 257\n");
    EXPECT_EQ(gpu_ws_set_masked_reject_sites(many.data(), words.data(), masks.data(), 256), 1);
    // Any one missing array refuses a non-empty masked-reject table.
    testing::internal::CaptureStderr();
    EXPECT_EQ(gpu_ws_set_masked_reject_sites(nullptr, words.data(), masks.data(), 1), 0);
    EXPECT_EQ(gpu_ws_set_masked_reject_sites(many.data(), nullptr, masks.data(), 1), 0);
    EXPECT_EQ(gpu_ws_set_masked_reject_sites(many.data(), words.data(), nullptr, 1), 0);
    testing::internal::GetCapturedStderr();

    // Any one missing array empties a table whatever the count says.
    const uint32_t* a = many.data();
    const uint32_t w = 0x0109102A, one = 1;
    const int32_t half = 10;
    struct TableCase {
        const char* name;
        std::function<void(bool a_given, int missing)> set;  // missing: the array left out (0 = none)
        int arrays;
        std::function<int32_t()> listed;
    };
    const TableCase tables[] = {
        {"packed", [&](bool g, int m) { gpu_ws_set_packed_x_sites(g ? a : nullptr, m == 1 ? nullptr : &w, 1); }, 1,
         [&] { return psx_ws_cull_packed_x_site(a[0], w, 0, 0, nullptr); }},
        {"keep",
         [&](bool g, int m) {
             gpu_ws_set_cull_keep_sites(g ? a : nullptr, m == 1 ? nullptr : &w, m == 2 ? nullptr : &one, 1);
         },
         2, [&] { return psx_ws_cull_keep_site(a[0], w, 0, nullptr); }},
        {"scale",
         [&](bool g, int m) {
             gpu_ws_set_cull_scale_sites(g ? a : nullptr, m == 1 ? nullptr : &w, m == 2 ? nullptr : &one,
                                         m == 3 ? nullptr : &half, 1);
         },
         3, [&] { return psx_ws_cull_scale_site(a[0], w, 0, 0, nullptr); }},
        {"angle", [&](bool g, int m) { gpu_ws_set_angle_sites(g ? a : nullptr, m == 1 ? nullptr : &w, 1); }, 1,
         [&] { return psx_ws_angle_site(a[0], w, nullptr); }},
        {"signed x", [&](bool g, int m) { gpu_ws_set_signed_x_bound_sites(g ? a : nullptr, m == 1 ? nullptr : &w, 1); },
         1, [&] { return psx_ws_is_signed_x_bound_site(a[0], w); }},
        {"viewport width", [&](bool g, int) { gpu_ws_set_local_viewport_width_sites(g ? a : nullptr, 1); }, 0,
         [&] { return psx_ws_is_local_viewport_width_site(a[0]); }},
        {"backdrop", [&](bool g, int) { psx_ws_set_backdrop_sites(g ? a : nullptr, 1); }, 0,
         [&] { return psx_ws_is_backdrop_site(a[0]); }},
    };
    for (const TableCase& t : tables) {
        for (int missing = 0; missing <= t.arrays; ++missing) {
            t.set(true, 0);
            ASSERT_EQ(t.listed(), 1) << t.name;
            if (missing == 0) {
                t.set(false, 0);
            } else {
                t.set(true, missing);
            }
            EXPECT_EQ(t.listed(), 0) << t.name << " without array " << missing;
        }
    }
}

// Every site list and table answers like a plain set of its masked entries
// (the first 256, 64 or 16 given), over random contents with duplicates, the
// same code in other segments, missing arrays and counts around the caps; the
// interpreter's kinds bits agree with the queries.
// In a process of its own, before any game description: every site table is empty, the cull immediates are
// the 320 and 224 screens' own, the clip-edge width is 320 and no automatic hook is on.
bool site_start_state() {
    bool ok = !psx_ws_is_signed_x_bound_site(0, 0) && !psx_ws_is_local_viewport_width_site(0) &&
              !psx_ws_is_backdrop_site(0) && !psx_ws_is_cull_screen_x_site(0) && g_psx_ws_sites_live == 0;
    for (uint32_t imm : {320u, 321u}) ok = ok && psx_ws_is_cull_w_imm(imm);
    for (uint32_t imm : {319u, 322u, 224u, 241u}) ok = ok && !psx_ws_is_cull_w_imm(imm);
    // slti against a width and against each height the start lists hold.
    for (uint32_t h : {224u, 241u}) {
        const uint32_t words[2] = {0x28420000u | 320u, 0x28420000u | h};
        ok = ok && psx_ws_func_has_screen_cull(words, 2);
    }
    const uint32_t other[2] = {0x28420000u | 320u, 0x28420000u | 240u};
    ok = ok && !psx_ws_func_has_screen_cull(other, 2);
    ok = ok && psx_ws_clip_edge_width() == 320 && !psx_ws_auto_cull_on() && !psx_ws_auto_backdrop_on();
    // No backdrop preload, no value pending from the interpreter, an empty backdrop ring.
    char ring[64];
    const int32_t n = psx_ws_backdrop_ring_json(ring, int32_t(sizeof ring));
    ok = ok && g_ws_bd_margin == 0 && g_ws_bd_from_interp == 0 &&
         std::string(ring, size_t(n)) == "\"seq\":0,\"n\":0,\"ents\":[]";
    // A ring not yet full replies with its records oldest first.
    for (uint32_t pc = 1; pc <= 3; ++pc) psx_ws_backdrop_ring_note(pc, 1, 0, 0, 0, 0, 0, 0, 0, 0);
    char three[1024];
    const std::string j(three, size_t(psx_ws_backdrop_ring_json(three, int32_t(sizeof three))));
    const size_t p1 = j.find("\"pc\":\"00000001\""), p2 = j.find("\"pc\":\"00000002\""),
                 p3 = j.find("\"pc\":\"00000003\"");
    return ok && j.rfind("\"seq\":3,\"n\":3,", 0) == 0 && p1 < p2 && p2 < p3 && p3 != std::string::npos;
}

TEST(WidescreenStart, SiteTablesAndTheBackdropRingStartEmpty) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(site_start_state() ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST_F(Widescreen, EverySiteListAnswersLikeASetOfItsMaskedEntries) {
    using namespace ws_site;
    std::mt19937 rng(106);
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    const uint32_t segments[] = {0x00000000u, 0x80000000u, 0xA0000000u, 0xE0000000u};
    auto address = [&] { return segments[pick(4)] | (0x00010000u + 2 * pick(200)); };
    const int32_t counts[] = {-2, 0, 1, 2, 3, 17, 199, 256, 257, 300};
    struct Sorted {
        const char* name;  // nullptr: the bias-lower list, which prints nothing
        uint32_t kind;
        int32_t (*query)(uint32_t);
    };
    const Sorted lists[] = {
        {"screen_x_sites", SCREEN_X, psx_ws_is_cull_screen_x_site},
        {"bias_sites", BIAS, psx_ws_is_cull_bias_site},
        {"slti_sites", SLTI, psx_ws_is_cull_slti_site},
        {"range_sites", RANGE, psx_ws_is_cull_range_site},
        {nullptr, BIAS_LOWER, psx_ws_is_cull_bias_lower_site},
        {"slti_lower_sites", SLTI_LOWER, psx_ws_is_cull_slti_lower_site},
        {"negsub_sites", NEGSUB, psx_ws_is_cull_negsub_site},
        {"vxrange_sites", VXRANGE, psx_ws_is_cull_vxrange_site},
        {"depth_sites", DEPTH, psx_ws_is_cull_depth_site},
        {"plane_nx_sites", PLANE_NX, psx_ws_is_cull_plane_nx_site},
        {"xclip_load_sites", XCLIP_LOAD, psx_ws_is_cull_xclip_load_site},
        {"bltz_sites", BLTZ, psx_ws_is_cull_bltz_site},
        {"bgez_sites", BGEZ, psx_ws_is_cull_bgez_site},
        {"branch_keep_sites", BRANCH_KEEP, psx_ws_is_cull_branch_keep_site},
        {"clip_edge_x_load_sites", CLIP_EDGE_X_LOAD, psx_ws_is_cull_clip_edge_x_load_site},
    };
    constexpr int kLists = 15;
    // A table entry: masked address, word, flag, value.
    struct Entry {
        uint32_t a, w, flag;
        int32_t value;
    };
    gpu_ws_configure(16, 9, 0, 0, 1);  // a margin, so keep sites give their own result
    ASSERT_GT(psx_ws_x_margin(), 0);
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE(round);
        std::vector<uint32_t> arrays[kLists];
        int32_t n[kLists];
        bool given[kLists];
        for (int i = 0; i < kLists; ++i) {
            arrays[i].resize(300);
            for (uint32_t& a : arrays[i]) a = address();
            n[i] = counts[pick(10)];
            given[i] = pick(8) != 0;
        }
        auto arr = [&](int i) { return given[i] ? arrays[i].data() : nullptr; };
        const int32_t width = int32_t(pick(3)) * 160;
        testing::internal::CaptureStderr();
        gpu_ws_set_cull_screen_x_sites(arr(0), n[0]);
        gpu_ws_set_explicit_cull_sites(arr(1), n[1], arr(2), n[2], arr(3), n[3]);
        gpu_ws_set_bias_lower_cull_sites(arr(4), n[4]);
        gpu_ws_set_slti_lower_cull_sites(arr(5), n[5]);
        gpu_ws_set_negsub_cull_sites(arr(6), n[6]);
        gpu_ws_set_vxrange_cull_sites(arr(7), n[7]);
        gpu_ws_set_depth_cull_sites(arr(8), n[8]);
        gpu_ws_set_plane_nx_sites(arr(9), n[9]);
        gpu_ws_set_xclip_load_sites(arr(10), n[10]);
        gpu_ws_set_branch_cull_sites(arr(11), n[11], arr(12), n[12], arr(13), n[13]);
        gpu_ws_set_clip_edge_x_load_sites(arr(14), n[14], width);
        std::string said;
        std::set<uint32_t> want[kLists];
        for (int i = 0; i < kLists; ++i) {
            const int32_t kept = given[i] ? std::clamp(n[i], 0, 256) : 0;
            for (int32_t k = 0; k < kept; ++k) want[i].insert(arrays[i][size_t(k)] & 0x1FFFFFFFu);
            if (lists[i].name && given[i] && n[i] > 256)
                said += std::string("[widescreen] ") + lists[i].name + ": " + std::to_string(n[i]) +
                        " sites exceed the interpreter cap of 256; sites past the cap stay vanilla in interpreted "
                        "code\n";
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), said);
        EXPECT_EQ(psx_ws_clip_edge_width(), width ? width : 320);

        // The tables, each with its own count and words from a set of four.
        const uint32_t words[] = {0x0109102A, 0x0109102B, 0x24020010, 0x3C020005};
        auto table = [&](int32_t cap, bool refuse_past_cap, std::vector<uint32_t>& a, std::vector<uint32_t>& w,
                         std::vector<uint32_t>& flag, std::vector<int32_t>& value, int32_t* count) {
            a.resize(300), w.resize(300), flag.resize(300), value.resize(300);
            for (size_t k = 0; k < 300; ++k)
                a[k] = address(), w[k] = words[pick(4)], flag[k] = pick(3), value[k] = int32_t(pick(400));
            *count = counts[pick(10)];
            std::vector<Entry> kept;
            if (refuse_past_cap && (*count < 0 || *count > cap)) return kept;
            for (int32_t k = 0; k < std::clamp(*count, 0, cap); ++k)
                kept.push_back({a[size_t(k)] & 0x1FFFFFFFu, w[size_t(k)], flag[size_t(k)] ? 1u : 0u, value[size_t(k)]});
            return kept;
        };
        std::vector<uint32_t> ta[8], tw[8], tf[8];
        std::vector<int32_t> tv[8];
        int32_t tn[8];
        std::vector<Entry> kept[8];
        const int32_t caps[8] = {256, 256, 256, 256, 64, 16, 16, 256};
        for (int t = 0; t < 8; ++t) kept[t] = table(caps[t], t == 7, ta[t], tw[t], tf[t], tv[t], &tn[t]);
        gpu_ws_set_packed_x_sites(ta[0].data(), tw[0].data(), tn[0]);
        gpu_ws_set_cull_keep_sites(ta[1].data(), tw[1].data(), tf[1].data(), tn[1]);
        gpu_ws_set_cull_scale_sites(ta[2].data(), tw[2].data(), tf[2].data(), tv[2].data(), tn[2]);
        gpu_ws_set_angle_sites(ta[3].data(), tw[3].data(), tn[3]);
        gpu_ws_set_signed_x_bound_sites(ta[4].data(), tw[4].data(), tn[4]);
        gpu_ws_set_local_viewport_width_sites(ta[5].data(), tn[5]);
        psx_ws_set_backdrop_sites(ta[6].data(), tn[6]);
        testing::internal::CaptureStderr();
        const int32_t masked_ok = gpu_ws_set_masked_reject_sites(ta[7].data(), tw[7].data(), tf[7].data(), tn[7]);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(masked_ok, tn[7] >= 0 && tn[7] <= 256 ? 1 : 0);
        if (!masked_ok) {
            gpu_ws_set_masked_reject_sites(nullptr, nullptr, nullptr, 0);
        }
        // The first entry with the masked address (and the word, where the table keeps one).
        auto first = [&](int t, uint32_t pc, uint32_t w, bool match_word) -> const Entry* {
            for (const Entry& e : kept[t])
                if (e.a == (pc & 0x1FFFFFFFu) && (!match_word || e.w == w)) return &e;
            return nullptr;
        };

        for (uint32_t k = 0; k < 200; ++k) {
            const uint32_t pc = segments[pick(4)] | (0x00010000u + 2 * k);
            uint32_t kinds = 0;
            for (int i = 0; i < kLists; ++i) {
                const bool in = want[i].count(pc & 0x1FFFFFFFu) != 0;
                ASSERT_EQ(lists[i].query(pc), in ? 1 : 0) << std::hex << pc << " list " << i;
                kinds |= in ? lists[i].kind : 0;
            }
            kinds |= first(5, pc, 0, false) ? uint32_t(LOCAL_VIEWPORT_WIDTH) : 0u;
            kinds |= first(6, pc, 0, false) ? uint32_t(BACKDROP_X) : 0u;
            ASSERT_EQ(g_ws_site_services.site_kinds(pc), kinds) << std::hex << pc;
            EXPECT_EQ(psx_ws_is_local_viewport_width_site(pc), first(5, pc, 0, false) ? 1 : 0);
            EXPECT_EQ(psx_ws_is_backdrop_site(pc), first(6, pc, 0, false) ? 1 : 0);
            for (uint32_t w : words) {
                int32_t out = -7;
                EXPECT_EQ(psx_ws_cull_packed_x_site(pc, w, 0, 0, nullptr), first(0, pc, w, true) ? 1 : 0);
                const Entry* keep = first(1, pc, w, true);
                ASSERT_EQ(psx_ws_cull_keep_site(pc, w, 5, &out), keep ? 1 : 0);
                if (keep) {
                    EXPECT_EQ(out, int32_t(keep->flag));
                }
                // A scale site scales one side of the compare about its half extent.
                const Entry* scale = first(2, pc, w, true);
                out = -7;
                ASSERT_EQ(psx_ws_cull_scale_site(pc, w, 100, 200, &out), scale ? 1 : 0);
                if (scale) {
                    const int32_t rs = scale->flag ? 100 : psx_ws_cull_scale(100, scale->value);
                    const int32_t rt = scale->flag ? psx_ws_cull_scale(200, scale->value) : 200;
                    EXPECT_EQ(out, int32_t(rs < rt));
                }
                EXPECT_EQ(psx_ws_angle_site(pc, w, nullptr), first(3, pc, w, true) ? 1 : 0);
                EXPECT_EQ(psx_ws_is_signed_x_bound_site(pc, w), first(4, pc, w, true) ? 1 : 0);
                const Entry* masked = first(7, pc, w, true);
                EXPECT_EQ(psx_ws_masked_reject_site(pc, w, 0x0F, 9), masked ? psx_ws_masked_reject(0x0F, masked->flag) : 9);
            }
        }
        EXPECT_EQ(g_psx_ws_sites_live, 1);
    }
}

int64_t packed_site(uint32_t v, uint32_t bound) {
    int32_t out = -1;
    psx_ws_cull_packed_x_site(0x80020000, 0x0109102B, v, bound, &out);
    return out;
}
int64_t scale_site(uint32_t offset, uint32_t word, int32_t rs, int32_t rt) {
    int32_t out = -1;
    if (!psx_ws_cull_scale_site(0x80020100 + offset, word, rs, rt, &out)) return -2;
    return out;
}

// The margin in 320-wide units rounds to nearest, and a display narrower than
// 64 pixels keeps the margin as it is.
TEST_F(Widescreen, TheMarginIn320WideUnitsRoundsAndKeepsNarrowDisplays) {
    gpu_ws_configure(16, 9, 0, 0, 1);
    struct Case {
        int32_t margin, clocks, hres, m320;  // clocks: the display range's width; hres: GP1(08h) width field
    } cases[] = {
        {53, 2560, 1, 53},  // 320 wide
        {42, 2560, 0, 53},  // 256 wide: 42 x 1.25 = 52.5, rounded up
        {53, 496, 1, 265},  // 64 wide
        {53, 304, 1, 53},   // 40 wide: too narrow to scale
        {53, 1912, 3, 35},  // 480 wide: 53 x 320 / 480 = 35.3
    };
    for (const Case& c : cases) {
        gp1(0x08000000 | uint32_t(c.hres));
        gp1(0x06000000 | (uint32_t(0x260 + c.clocks) << 12) | 0x260u);
        gpu_ws_set_margin_override(c.margin);
        EXPECT_EQ(psx_ws_x_margin_320(), c.m320) << c.margin << " over " << c.clocks << " clocks";
    }
    gpu_ws_set_margin_override(-1);
}

TEST_F(Widescreen, EvaluatorsWidenAtTheMarginAndArePlainWithout) {
    const uint32_t packed[] = {0x80020000}, pw[] = {0x0109102B};
    gpu_ws_set_packed_x_sites(packed, pw, 1);
    // Scale sites: SLT scaling rt, SLTU scaling rs, both about a half extent of 160.
    const uint32_t scale[] = {0x80020100, 0x80020104}, sw[] = {0x0109102A, 0x0109102B}, sflags[] = {1, 0};
    const int32_t extents[] = {160, 160};
    gpu_ws_set_cull_scale_sites(scale, sw, sflags, extents, 2);
    auto packed_x = [&](int32_t x) {
        int32_t out = -1;
        psx_ws_cull_packed_x_site(0x80020000, pw[0], uint32_t(x) << 16, 0x01400000, &out);
        return out;
    };
    struct Case {
        const char* name;
        int64_t plain, widened;
        int64_t (*eval)();
    };
    const Case cases[] = {
        {"screen_x_bound", 100, 153, [] { return int64_t(psx_ws_screen_x_bound(100)); }},
        {"sltiu", 0, 1, [] { return int64_t(psx_ws_cull_sltiu(uint32_t(-10) & 0xFFFF, 320)); }},
        {"slti", 0, 1, [] { return int64_t(psx_ws_cull_slti(330, 320)); }},
        {"bltz", 1, 0, [] { return int64_t(psx_ws_cull_bltz(-10)); }},
        {"bltz 0", 0, 0, [] { return int64_t(psx_ws_cull_bltz(0)); }},
        {"bgez", 0, 1, [] { return int64_t(psx_ws_cull_bgez(-10)); }},
        {"bltz_hi", 1, 0, [] { return int64_t(psx_ws_cull_bltz_hi(int32_t(0xFFF60000))); }},
        {"lui_hi 0", 0, 0, [] { return int64_t(psx_ws_cull_lui_hi(0)); }},
        {"lui_hi 5", int64_t(5u << 16), int64_t(58u << 16), [] { return int64_t(psx_ws_cull_lui_hi(5)); }},
        {"lui_hi -1", int64_t(0xFFFF0000u), int64_t(uint32_t(-54) << 16),
         [] { return int64_t(psx_ws_cull_lui_hi(0xFFFF)); }},
        {"clip_edge 0", 0, -53, [] { return int64_t(psx_ws_clip_edge_x(0, 320)); }},
        {"clip_edge w", 320, 373, [] { return int64_t(psx_ws_clip_edge_x(320, 320)); }},
        {"clip_edge 100", 100, 100, [] { return int64_t(psx_ws_clip_edge_x(100, 320)); }},
        {"xclip", 7, 0x7FFFFFFF, [] { return int64_t(psx_ws_xclip_bound(7)); }},
        {"plane_nx", 100, 75, [] { return int64_t(psx_ws_plane_nx(100)); }},
        {"keep", 0, 1, [] { return int64_t(psx_ws_cull_keep_result(0, 1)); }},
        {"masked", 1, 0, [] { return int64_t(psx_ws_masked_reject(0x10, 0x01)); }},
        {"sxy_and", 0x8000, 0, [] { return int64_t(psx_ws_cull_sxy_and(0x8000, 0xFFF6)); }},
        {"angle 0", 0, 0, [] { return int64_t(psx_ws_widen_angle_q12(0, psx_ws_x_margin_320())); }},
        {"angle 2000", 2000, 1023, [] { return int64_t(psx_ws_widen_angle_q12(2000, psx_ws_x_margin_320())); }},
        // Each compare at both ends of its widened range (m = 53, 2m = 106).
        {"screen_x_bound -100", -100, -153, [] { return int64_t(psx_ws_screen_x_bound(-100)); }},
        {"screen_x_bound 0", 0, 0, [] { return int64_t(psx_ws_screen_x_bound(0)); }},
        {"sltiu -53", 0, 1, [] { return int64_t(psx_ws_cull_sltiu(0xFFCB, 320)); }},
        {"sltiu -54", 0, 0, [] { return int64_t(psx_ws_cull_sltiu(0xFFCA, 320)); }},
        {"sltiu 372", 0, 1, [] { return int64_t(psx_ws_cull_sltiu(372, 320)); }},
        {"sltiu 373", 0, 0, [] { return int64_t(psx_ws_cull_sltiu(373, 320)); }},
        {"sltu_band -212", 0, 1, [] { return int64_t(psx_ws_cull_sltu_band(0xFF2C, 320)); }},
        {"sltu_band -213", 0, 0, [] { return int64_t(psx_ws_cull_sltu_band(0xFF2B, 320)); }},
        {"sltu_band 319", 1, 1, [] { return int64_t(psx_ws_cull_sltu_band(319, 320)); }},
        {"sltu_band 320", 0, 0, [] { return int64_t(psx_ws_cull_sltu_band(320, 320)); }},
        {"slti 372", 0, 1, [] { return int64_t(psx_ws_cull_slti(372, 320)); }},
        {"slti 373", 0, 0, [] { return int64_t(psx_ws_cull_slti(373, 320)); }},
        {"slti_lower -53", 1, 0, [] { return int64_t(psx_ws_cull_slti_lower(-53, 0)); }},
        {"slti_lower -54", 1, 1, [] { return int64_t(psx_ws_cull_slti_lower(-54, 0)); }},
        {"slti_lower i16 bound", 1, 0, [] { return int64_t(psx_ws_cull_slti_lower(-63, 0xFFF6)); }},
        {"slti_lower i16 bound -64", 1, 1, [] { return int64_t(psx_ws_cull_slti_lower(-64, 0xFFF6)); }},
        {"bltz -53", 1, 0, [] { return int64_t(psx_ws_cull_bltz(-53)); }},
        {"bltz -54", 1, 1, [] { return int64_t(psx_ws_cull_bltz(-54)); }},
        {"bgez -53", 0, 1, [] { return int64_t(psx_ws_cull_bgez(-53)); }},
        {"bgez -54", 0, 0, [] { return int64_t(psx_ws_cull_bgez(-54)); }},
        {"bltz_hi -53", 1, 0, [] { return int64_t(psx_ws_cull_bltz_hi(int32_t(0xFFCB0000u))); }},
        {"bltz_hi -54", 1, 1, [] { return int64_t(psx_ws_cull_bltz_hi(int32_t(0xFFCA0000u))); }},
        {"vxrange -53", 0, 1, [] { return int64_t(psx_ws_cull_vxrange(0xFFCB, 320)); }},
        {"vxrange -54", 0, 0, [] { return int64_t(psx_ws_cull_vxrange(0xFFCA, 320)); }},
        {"vxrange 372", 0, 1, [] { return int64_t(psx_ws_cull_vxrange(372, 320)); }},
        {"vxrange 373", 0, 0, [] { return int64_t(psx_ws_cull_vxrange(373, 320)); }},
        {"vxrange i16 bound", 1, 0, [] { return int64_t(psx_ws_cull_vxrange(50, 0xFFF6)); }},
        {"lui_hi -32768", int64_t(0x80000000u), int64_t(0x7FCB0000u), [] { return int64_t(psx_ws_cull_lui_hi(0x8000)); }},
        {"masked none", 0, 0, [] { return int64_t(psx_ws_masked_reject(0, 0xFF)); }},
        {"keep 0", 5, 0, [] { return int64_t(psx_ws_cull_keep_result(5, 0)); }},
        {"keep 7", 0, 1, [] { return int64_t(psx_ws_cull_keep_result(0, 7)); }},
        // 16:9 depth 4/3 and plane 3/4, rounded half away from zero.
        {"depth 5", 5, 7, [] { return int64_t(psx_ws_depth_bound(5)); }},
        {"depth -5", -5, -7, [] { return int64_t(psx_ws_depth_bound(-5)); }},
        {"plane_nx 2", 2, 2, [] { return int64_t(psx_ws_plane_nx(2)); }},
        {"plane_nx -2", -2, -2, [] { return int64_t(psx_ws_plane_nx(-2)); }},
        {"plane_nx -100", -100, -75, [] { return int64_t(psx_ws_plane_nx(-100)); }},
        // 426/320 of the bound, truncated.
        {"player 320", 320, 426, [] { return int64_t(psx_ws_player_x_bound(320)); }},
        {"player 100", 100, 133, [] { return int64_t(psx_ws_player_x_bound(100)); }},
        {"player -100", -100, -133, [] { return int64_t(psx_ws_player_x_bound(-100)); }},
        {"scale -170", -170, -226, [] { return int64_t(psx_ws_cull_scale(-170, 160)); }},
        {"scale no extent", 170, 170, [] { return int64_t(psx_ws_cull_scale(170, 0)); }},
        {"scale extent 1", 10, 540, [] { return int64_t(psx_ws_cull_scale(10, 1)); }},
        {"scale to max", INT32_MAX, INT32_MAX, [] { return int64_t(psx_ws_cull_scale(INT32_MAX, 160)); }},
        {"scale to min", INT32_MIN, INT32_MIN, [] { return int64_t(psx_ws_cull_scale(INT32_MIN, 160)); }},
        {"sxy_and -53", 0x8000, 0, [] { return int64_t(psx_ws_cull_sxy_and(0x8000, 0xFFCB)); }},
        {"sxy_and -54", 0x8000, 0x8000, [] { return int64_t(psx_ws_cull_sxy_and(0x8000, 0xFFCA)); }},
        {"sxy_and high half", int64_t(0xFFFF8000u), int64_t(0xFFFF0000u),
         [] { return int64_t(psx_ws_cull_sxy_and(0xFFFF8000u, 0xFFFFFFCBu)); }},
        {"angle 45 degrees", 512, 604, [] { return int64_t(psx_ws_widen_angle_q12(512, psx_ws_x_margin_320())); }},
        {"angle 30 degrees", 341, 427, [] { return int64_t(psx_ws_widen_angle_q12(341, psx_ws_x_margin_320())); }},
        {"angle 1023", 1023, 1023, [] { return int64_t(psx_ws_widen_angle_q12(1023, psx_ws_x_margin_320())); }},
        // Values that are not 16-bit screen coordinates keep the plain compare at 4:3.
        {"sltiu unsigned", 1, 0, [] { return int64_t(psx_ws_cull_sltiu(0x8000, 0x9000)); }},
        {"sltu_band unsigned", 1, 0, [] { return int64_t(psx_ws_cull_sltu_band(0x8000, 0x9000)); }},
        {"vxrange high bits", 0, 1, [] { return int64_t(psx_ws_cull_vxrange(0x10005, 10)); }},
        {"slti equal", 0, 1, [] { return int64_t(psx_ws_cull_slti(320, 320)); }},
        {"sltiu equal", 0, 1, [] { return int64_t(psx_ws_cull_sltiu(320, 320)); }},
        {"screen_x_bound 1", 1, 54, [] { return int64_t(psx_ws_screen_x_bound(1)); }},
        {"slti_lower equal", 0, 0, [] { return int64_t(psx_ws_cull_slti_lower(0, 0)); }},
        {"slti_lower unsigned bound", 1, 0, [] { return int64_t(psx_ws_cull_slti_lower(0, 0xFFF6)); }},
        {"bltz_hi just inside", 1, 0, [] { return int64_t(psx_ws_cull_bltz_hi(int32_t(0xFFCB0000u) + 1)); }},
        {"bgez 0", 1, 1, [] { return int64_t(psx_ws_cull_bgez(0)); }},
        {"bltz_hi 0", 0, 0, [] { return int64_t(psx_ws_cull_bltz_hi(0)); }},
        {"bltz_hi just outside", 1, 1, [] { return int64_t(psx_ws_cull_bltz_hi(int32_t(0xFFCAFFFFu))); }},
        {"vxrange equal", 0, 1, [] { return int64_t(psx_ws_cull_vxrange(320, 320)); }},
        {"lui_hi 1", int64_t(1u << 16), int64_t(54u << 16), [] { return int64_t(psx_ws_cull_lui_hi(1)); }},
        // A packed value or bound the site does not describe keeps the game's own compare.
        {"packed low bits", 0, 0, [] { return packed_site((350u << 16) | 1u, 0x01400000); }},
        {"packed bound 0", 0, 0, [] { return packed_site(0xFFF60000u, 0); }},
        {"packed bound past", 0, 0, [] { return packed_site(0xFFF60000u, 0x05000000); }},
        // 170 < 160 scaled to 213: the signed compare widens its right side.
        {"scale slt", 0, 1, [] { return scale_site(0, 0x0109102A, 170, 160); }},
        {"scale slt equal", 0, 1, [] { return scale_site(0, 0x0109102A, 160, 160); }},
        {"scale slt negative", 1, 1, [] { return scale_site(0, 0x0109102A, -170, 160); }},
        // 100 scaled to 133 < 120: the unsigned compare widens its left side.
        {"scale sltu", 1, 0, [] { return scale_site(4, 0x0109102B, 100, 120); }},
        {"scale sltu equal", 0, 0, [] { return scale_site(4, 0x0109102B, 120, 120); }},
    };
    for (const Case& c : cases) EXPECT_EQ(c.eval(), c.plain) << c.name << " at 4:3";
    EXPECT_EQ(packed_x(-1), 0);
    EXPECT_EQ(packed_x(320), 0);

    gpu_ws_configure(16, 9, 0, 0, 1);
    ASSERT_EQ(psx_ws_x_margin(), 53);
    for (const Case& c : cases) EXPECT_EQ(c.eval(), c.widened) << c.name << " at 16:9";
    EXPECT_EQ(packed_x(-53), 1);
    EXPECT_EQ(packed_x(-54), 0);
    EXPECT_EQ(packed_x(372), 1);
    EXPECT_EQ(packed_x(373), 0);
    EXPECT_EQ(psx_ws_cull_sxy_and(0x8000, 0xFFC0), 0x8000u);  // x = -64 stays left of -53
    EXPECT_GE(psx_ws_widen_angle_q12(1, 53), 1u);

    // A margin of one pixel already widens every compare.
    const int32_t before = gpu_ws_margin_override();
    gpu_ws_set_margin_override(1);
    ASSERT_EQ(psx_ws_x_margin(), 1);
    struct One {
        const char* name;
        int64_t want, got;
    } one[] = {
        {"screen_x_bound", 101, psx_ws_screen_x_bound(100)},
        {"sltiu -1", 1, psx_ws_cull_sltiu(0xFFFF, 320)},
        {"sltu_band -4", 1, psx_ws_cull_sltu_band(0xFFFC, 320)},
        {"slti", 1, psx_ws_cull_slti(320, 320)},
        {"slti_lower", 0, psx_ws_cull_slti_lower(-1, 0)},
        {"bltz", 0, psx_ws_cull_bltz(-1)},
        {"bgez", 1, psx_ws_cull_bgez(-1)},
        {"bltz_hi", 0, psx_ws_cull_bltz_hi(int32_t(0xFFFF0000u))},
        {"vxrange -1", 1, psx_ws_cull_vxrange(0xFFFF, 320)},
        {"lui_hi", int64_t(6u << 16), psx_ws_cull_lui_hi(5)},
        {"clip_edge", -1, psx_ws_clip_edge_x(0, 320)},
        {"xclip", 0x7FFFFFFF, psx_ws_xclip_bound(7)},
        {"masked", 0, psx_ws_masked_reject(0x10, 0x01)},
        {"keep", 1, psx_ws_cull_keep_result(0, 1)},
        {"sxy_and", 0, psx_ws_cull_sxy_and(0x8000, 0xFFFF)},
        {"player", 322, psx_ws_player_x_bound(320)},
        {"scale", 161, psx_ws_cull_scale(160, 160)},
        {"depth", 7, psx_ws_depth_bound(5)},
        {"plane_nx", 75, psx_ws_plane_nx(100)},
        {"angle 45 degrees", 514, psx_ws_widen_angle_q12(512, psx_ws_x_margin_320())},
    };
    for (const One& o : one) EXPECT_EQ(o.got, o.want) << o.name << " at a margin of 1";
    // No margin while 16:9 is configured (a movie, a 4:3 frame): nothing is widened or rescaled.
    gpu_ws_set_margin_override(0);
    const One none[] = {
        {"depth", 5, psx_ws_depth_bound(5)},
        {"plane_nx", 100, psx_ws_plane_nx(100)},
        {"player", 320, psx_ws_player_x_bound(320)},
        {"scale", 160, psx_ws_cull_scale(160, 160)},
        {"screen_x_bound", 100, psx_ws_screen_x_bound(100)},
        {"lui_hi", int64_t(5u << 16), psx_ws_cull_lui_hi(5)},
        {"keep", 5, psx_ws_cull_keep_result(5, 0)},
        {"masked", 1, psx_ws_masked_reject(0x10, 0x01)},
        {"xclip", 7, psx_ws_xclip_bound(7)},
    };
    for (const One& o : none) EXPECT_EQ(o.got, o.want) << o.name << " without a margin";
    gpu_ws_set_margin_override(before);
    // 2:1 has a denominator of 1: depth x 1.5, the plane normal x 2/3.
    gpu_ws_configure(2, 1, 0, 0, 1);
    ASSERT_GT(psx_ws_x_margin(), 0);
    EXPECT_EQ(psx_ws_depth_bound(10), 15);
    EXPECT_EQ(psx_ws_plane_nx(100), 67);
}

// The native-wide NCLIP rescue: a listed branch takes the precise sign's
// outcome (BGTZ > 0, BLEZ <= 0, BGEZ >= 0, BLTZ < 0) and counts each change;
// a listed zero branch is not taken on a zero result the GTE saw as positive.
int32_t g_rescue_sign = 0, g_rescue_known = 0, g_rescue_previous = -1, g_rescue_zero_positive = 0;
int32_t rescue_sign(int32_t value, int32_t previous, int32_t* s) {
    g_rescue_previous = previous;
    if (value != g_rescue_known) return 0;
    *s = g_rescue_sign;
    return 1;
}
int32_t rescue_zero_positive(uint32_t) { return g_rescue_zero_positive; }

TEST_F(Widescreen, NclipRescueTakesThePreciseSignsOutcome) {
    const uint32_t bgtz = 0x1C400003, blez = 0x18400003, bgez = 0x04410003, bltz = 0x04400003, zero = 0x18400005;
    const uint32_t sites[] = {0x80010000, 0x80010010, 0x80010020, 0x80010030}, words[] = {bgtz, blez, bgez, bltz};
    const uint32_t zero_at = 0x80010040;
    ASSERT_EQ(psx_mod_set_native_wide_nclip_sites(sites, words, 4), 1);
    ASSERT_EQ(psx_mod_set_native_wide_nclip_zero_sites(&zero_at, &zero, 1), 1);
    ASSERT_EQ(psx_mod_set_native_wide_nclip_previous_site(sites[3], bltz), 1);
    gpu_ws_set_nclip_sign_source(rescue_sign, rescue_zero_positive);
    gpu_ws_configure(16, 9, 0, 0, 1);
    gpu_ws_set_precise_nclip(1);
    g_rescue_known = 77;
    struct Case {
        uint32_t pc, w;
        int32_t sign, given, want;
    } cases[] = {
        {sites[0], bgtz, 1, 0, 1},  {sites[0], bgtz, 0, 1, 0},  {sites[0], bgtz, -1, 1, 0},
        {sites[1], blez, 0, 0, 1},  {sites[1], blez, 1, 1, 0},  {sites[1], blez, -1, 0, 1},
        {sites[2], bgez, 0, 0, 1},  {sites[2], bgez, -1, 1, 0}, {sites[2], bgez, 1, 1, 1},
        {sites[3], bltz, -1, 0, 1}, {sites[3], bltz, 0, 1, 0},  {sites[3], bltz, 1, 0, 0},
        {0xA0010000, bgtz, 1, 0, 1},  // any segment
        {sites[0], blez, 1, 0, 0},    // listed address, another instruction
    };
    uint64_t rescues = gpu_ws_native_wide_nclip_rescues();
    for (const Case& c : cases) {
        g_rescue_sign = c.sign;
        g_rescue_previous = -1;
        EXPECT_EQ(psx_ws_nclip_branch(c.pc, c.w, 77, c.given), c.want) << std::hex << c.w << " sign " << c.sign;
        if (c.want != c.given) ++rescues;
        EXPECT_EQ(gpu_ws_native_wide_nclip_rescues(), rescues) << std::hex << c.w << " sign " << c.sign;
        if (g_rescue_previous >= 0) {
            EXPECT_EQ(g_rescue_previous, c.w == bltz ? 1 : 0) << "the BLTZ site asks for the previous result";
        }
    }
    // No precise sign for this result: the game's outcome.
    g_rescue_sign = 1;
    EXPECT_EQ(psx_ws_nclip_branch(sites[0], bgtz, 78, 0), 0);
    // The zero site: not taken on a zero the GTE saw as positive; any other result keeps the outcome.
    g_rescue_zero_positive = 1;
    EXPECT_EQ(psx_ws_nclip_branch(zero_at | 0xA0000000, zero, 0, 1), 0);
    EXPECT_EQ(gpu_ws_native_wide_nclip_rescues(), ++rescues);
    EXPECT_EQ(psx_ws_nclip_branch(zero_at, zero, 3, 1), 1);
    g_rescue_zero_positive = 0;
    EXPECT_EQ(psx_ws_nclip_branch(zero_at, zero, 0, 1), 1);
    EXPECT_EQ(gpu_ws_native_wide_nclip_rescues(), rescues);
    // Without a margin, or without precise NCLIP, every branch is the game's.
    g_rescue_sign = 1, g_rescue_zero_positive = 1;
    gpu_ws_set_margin_override(0);
    EXPECT_EQ(psx_ws_nclip_branch(sites[0], bgtz, 77, 0), 0);
    EXPECT_EQ(psx_ws_nclip_branch(zero_at, zero, 0, 1), 1);
    gpu_ws_set_margin_override(1);  // one pixel of margin already rescues
    EXPECT_EQ(psx_ws_nclip_branch(sites[0], bgtz, 77, 0), 1);
    EXPECT_EQ(psx_ws_nclip_branch(zero_at, zero, 0, 1), 0);
    rescues += 2;
    gpu_ws_set_margin_override(-1);
    gpu_ws_set_precise_nclip(0);
    EXPECT_EQ(psx_ws_nclip_branch(sites[0], bgtz, 77, 0), 0);
    EXPECT_EQ(psx_ws_nclip_branch(zero_at, zero, 0, 1), 1);
    EXPECT_EQ(gpu_ws_native_wide_nclip_rescues(), rescues);
    gpu_ws_set_nclip_sign_source(nullptr, nullptr);
    gpu_ws_set_precise_nclip(1);
    EXPECT_EQ(psx_ws_nclip_branch(sites[0], bgtz, 77, 0), 0) << "no sign source";
    EXPECT_EQ(psx_ws_nclip_branch(zero_at, zero, 0, 1), 1) << "no zero source";
    gpu_ws_set_precise_nclip(0);
}

TEST_F(Widescreen, AutomaticCullDetectionOnAssembledCode) {
    std::ifstream in(std::string(GUEST_DIR) + "/ws_screen_cull.bin", std::ios::binary);
    ASSERT_TRUE(in) << "guest program missing";
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<uint32_t> words(bytes.size() / 4);
    std::memcpy(words.data(), bytes.data(), words.size() * 4);
    ASSERT_GE(words.size(), 16u);
    EXPECT_EQ(psx_ws_func_has_screen_cull(words.data(), int32_t(words.size())), 1);
    EXPECT_EQ(psx_ws_cull_bltz_at(words.data(), int32_t(words.size()), 2), 1);  // bltz; sltiu 320 in its slot
    EXPECT_EQ(psx_ws_cull_bltz_at(words.data(), int32_t(words.size()), 3), 0);
    // The window's first word may be the BLTZ; an index outside the window is no cull.
    const uint32_t first[] = {words[2], words[3]};
    EXPECT_EQ(psx_ws_cull_bltz_at(first, 2, 0), 1);
    EXPECT_EQ(psx_ws_cull_bltz_at(first, 2, 2), 0);
    EXPECT_EQ(psx_ws_cull_bltz_at(first, 2, -1), 0);
    EXPECT_EQ(psx_ws_cull_bltz_at(nullptr, 2, 0), 0);
    // A BLTZ on a sum with no width compare after it is no screen cull either.
    const uint32_t sum_only[] = {0x00851021, 0x04400003, 0, 0x00851023, 0, 0};  // addu v0; bltz v0; subu
    EXPECT_EQ(psx_ws_cull_bltz_at(sum_only, 6, 1), 0);
    // Without the height compare the window is not a screen cull.
    const uint32_t heightless[] = {words[2], words[3], words[4]};
    EXPECT_EQ(psx_ws_func_has_screen_cull(heightless, 3), 0);
    // A game that lists one width and one height of its own.
    const uint32_t w320[] = {320}, h241[] = {241}, h200[] = {200};
    gpu_ws_set_cull_imms(w320, 1, h241, 1);
    EXPECT_EQ(psx_ws_func_has_screen_cull(words.data(), int32_t(words.size())), 1);
    gpu_ws_set_cull_imms(nullptr, 0, h200, 1);
    EXPECT_EQ(psx_ws_func_has_screen_cull(words.data(), int32_t(words.size())), 0);
    const uint32_t widths[] = {320, 321}, heights[] = {224, 241};
    gpu_ws_set_cull_imms(widths, 2, heights, 2);
}

// Only SLTI and SLTIU compares count, and only against the listed widths and
// heights; another instruction with the same immediate is no compare.
TEST_F(Widescreen, AutomaticCullDetectionCountsOnlyCompareInstructionsWithListedImmediates) {
    const uint32_t slti_w = 0x28820140, sltiu_w = 0x2C820140, addiu_w = 0x24820140;  // v0 = a0 op 320
    const uint32_t slti_h = 0x28A200F1, sltiu_h = 0x2CA200F1, addiu_h = 0x24A200F1;  // v0 = a1 op 241
    const uint32_t sltiu_200 = 0x2C8200C8, bltz = 0x04400003;
    struct Case {
        const char* name;
        uint32_t a, b;
        int32_t has_cull;
    };
    const Case funcs[] = {
        {"slti width, slti height", slti_w, slti_h, 1},
        {"sltiu width, slti height", sltiu_w, slti_h, 1},
        {"slti width, sltiu height", slti_w, sltiu_h, 1},
        {"addiu width", addiu_w, sltiu_h, 0},
        {"addiu height", sltiu_w, addiu_h, 0},
        {"height not listed", sltiu_w, sltiu_200, 0},
    };
    for (const Case& c : funcs) {
        const uint32_t words[] = {c.a, 0, c.b};
        EXPECT_EQ(psx_ws_func_has_screen_cull(words, 3), c.has_cull) << c.name;
    }
    const uint32_t both[] = {slti_w, slti_h};
    EXPECT_EQ(psx_ws_func_has_screen_cull(both, 0), 0);
    EXPECT_EQ(psx_ws_func_has_screen_cull(both, 1), 0);  // the height compare lies past the function
    EXPECT_EQ(psx_ws_func_has_screen_cull(both, 2), 1);
    EXPECT_EQ(psx_ws_func_has_screen_cull(nullptr, 2), 0);
    const Case slots[] = {
        {"slti width", bltz, slti_w, 1},
        {"sltiu width", bltz, sltiu_w, 1},
        {"addiu width", bltz, addiu_w, 0},
        {"sltiu of a height", bltz, sltiu_h, 0},
        {"sltiu of 200", bltz, sltiu_200, 0},
        {"no branch", slti_w, slti_w, 0},
    };
    for (const Case& c : slots) {
        const uint32_t words[] = {c.a, c.b};
        EXPECT_EQ(psx_ws_cull_bltz_at(words, 2, 0), c.has_cull) << c.name;
    }
}

// The native-wide NCLIP mod hooks refuse a call that breaks their rules and
// then leave both tables, the previous flags and the rescue count as they
// were; an accepted call replaces its table whole. Stubs in place of the GTE
// show which table answered for a site and the previous flag it carries.
int32_t g_nclip_previous = -1;
uint32_t g_nclip_zero_site = 0;
int32_t g_nclip_zero_answer = 0;
TEST_F(Widescreen, NativeWideNclipHooksRefuseBadCallsWhole) {
    gpu_ws_configure(16, 9, 0, 0, 1);
    gpu_ws_set_precise_nclip(1);
    ASSERT_GT(psx_ws_x_margin(), 0);
    gpu_ws_set_nclip_sign_source(
        [](int32_t, int32_t previous, int32_t*) { return (g_nclip_previous = previous, 0); },
        [](uint32_t site) { return (g_nclip_zero_site = site, g_nclip_zero_answer); });
    const uint32_t bltz = 0x04400003, bgez = 0x04410003, blez = 0x18400003, blez_v1 = 0x18600003;
    const struct {
        const char* name;
        uint32_t addr, word;
    } probes[] = {{"P0", 0x80010060, bltz}, {"P1", 0x80010070, bgez}, {"Z0", 0x80010080, blez},
                  {"Z1", 0x80010090, blez_v1}};
    // Per probe: "n" and its previous flag when the NCLIP table answers, "z"
    // when the zero table does; then the rescue count and the live flag.
    auto state = [&] {
        std::string s;
        const uint64_t rescues = gpu_ws_native_wide_nclip_rescues();
        for (const auto& p : probes) {
            g_nclip_previous = -1;
            g_nclip_zero_site = 0;
            psx_ws_nclip_branch(p.addr, p.word, 5, 0);
            s += std::string(p.name) + (g_nclip_previous < 0 ? "-" : "n" + std::to_string(g_nclip_previous));
            psx_ws_nclip_branch(p.addr, p.word, 0, 1);
            s += g_nclip_zero_site == p.addr ? "z " : "- ";
        }
        return s + "r" + std::to_string(rescues) + " live" + std::to_string(g_psx_ws_sites_live);
    };
    const uint32_t both[] = {0x80010060, 0x80010070}, both_w[] = {bltz, bgez};
    auto start = [&] {
        psx_mod_set_native_wide_nclip_sites(both, both_w, 2);
        const uint32_t z[] = {0x80010080}, zw[] = {blez};
        psx_mod_set_native_wide_nclip_zero_sites(z, zw, 1);
        psx_mod_set_native_wide_nclip_previous_site(0x80010070, bgez);
        g_nclip_zero_answer = 1;  // one rescue to count
        psx_ws_nclip_branch(0x80010080, blez, 0, 1);
        g_nclip_zero_answer = 0;
    };
    // 256 valid entries in each table, the probe last; a 257th after them.
    std::vector<uint32_t> full_a, full_w, zero_a, zero_w;
    for (uint32_t i = 0; i < 257; ++i) {
        full_a.push_back(0x80020000 + 4 * i), full_w.push_back(blez);
        zero_a.push_back(0x80030000 + 4 * i), zero_w.push_back(blez);
    }
    full_a[255] = 0x80010060, full_w[255] = bltz;
    zero_a[255] = 0x80010090, zero_w[255] = blez_v1;
    const std::string before = "P0n0- P1n1- Z0-z Z1-- r1 live1";
    const uint32_t z1z0[] = {0x80010090, 0x80010080, 0x80010081}, z1z0_w[] = {blez_v1, blez, 0x14400003};
    struct Case {
        const char* name;
        std::function<int32_t()> call;
        int32_t ret;
        std::string after;
    };
    const Case cases[] = {
        {"sites: a negative count", [&] { return psx_mod_set_native_wide_nclip_sites(both, both_w, -1); }, 0, before},
        {"sites: 257", [&] { return psx_mod_set_native_wide_nclip_sites(full_a.data(), full_w.data(), 257); }, 0,
         before},
        {"sites: no addresses", [&] { return psx_mod_set_native_wide_nclip_sites(nullptr, both_w, 1); }, 0, before},
        {"sites: no words", [&] { return psx_mod_set_native_wide_nclip_sites(both, nullptr, 1); }, 0, before},
        {"sites: a BNE last",
         [&] {
             const uint32_t w[] = {bltz, 0x14400003};
             return psx_mod_set_native_wide_nclip_sites(both, w, 2);
         },
         0, before},
        {"sites: none", [&] { return psx_mod_set_native_wide_nclip_sites(nullptr, nullptr, 0); }, 1,
         "P0-- P1-- Z0-z Z1-- r0 live1"},
        {"sites: one, flags cleared", [&] { return psx_mod_set_native_wide_nclip_sites(both + 1, both_w + 1, 1); }, 1,
         "P0-- P1n0- Z0-z Z1-- r0 live1"},
        {"sites: 256", [&] { return psx_mod_set_native_wide_nclip_sites(full_a.data(), full_w.data(), 256); }, 1,
         "P0n0- P1-- Z0-z Z1-- r0 live1"},
        {"zero: a negative count", [&] { return psx_mod_set_native_wide_nclip_zero_sites(z1z0, z1z0_w, -1); }, 0,
         before},
        {"zero: 257", [&] { return psx_mod_set_native_wide_nclip_zero_sites(zero_a.data(), zero_w.data(), 257); }, 0,
         before},
        {"zero: none, arrays unread", [&] { return psx_mod_set_native_wide_nclip_zero_sites(nullptr, nullptr, 0); },
         1, "P0n0- P1n1- Z0-- Z1-- r1 live1"},
        {"zero: no addresses", [&] { return psx_mod_set_native_wide_nclip_zero_sites(nullptr, z1z0_w, 1); }, 0,
         before},
        {"zero: no words", [&] { return psx_mod_set_native_wide_nclip_zero_sites(z1z0, nullptr, 1); }, 0, before},
        {"zero: an unaligned address", [&] { return psx_mod_set_native_wide_nclip_zero_sites(z1z0 + 2, z1z0_w, 1); },
         0, before},
        {"zero: a BLEZ with rt set",
         [&] {
             const uint32_t w[] = {blez_v1, 0x18410003};
             return psx_mod_set_native_wide_nclip_zero_sites(z1z0, w, 2);
         },
         0, before},
        {"zero: a BLEZ of r0 first",
         [&] {
             const uint32_t w[] = {0x18000003, blez};
             return psx_mod_set_native_wide_nclip_zero_sites(z1z0, w, 2);
         },
         0, before},
        {"zero: a BGTZ",
         [&] {
             const uint32_t w[] = {0x1C400003};
             return psx_mod_set_native_wide_nclip_zero_sites(z1z0 + 1, w, 1);
         },
         0, before},
        {"zero: two, a bad third past the count",
         [&] { return psx_mod_set_native_wide_nclip_zero_sites(z1z0, z1z0_w, 2); }, 1,
         "P0n0- P1n1- Z0-z Z1-z r1 live1"},
        {"zero: 256, the NCLIP table untouched",
         [&] { return psx_mod_set_native_wide_nclip_zero_sites(zero_a.data(), zero_w.data(), 256); }, 1,
         "P0n0- P1n1- Z0-- Z1-z r1 live1"},
        {"both emptied",
         [&] {
             psx_mod_set_native_wide_nclip_sites(nullptr, nullptr, 0);
             return psx_mod_set_native_wide_nclip_zero_sites(nullptr, nullptr, 0);
         },
         1, "P0-- P1-- Z0-- Z1-- r0 live0"},
        {"zero only",
         [&] {
             psx_mod_set_native_wide_nclip_sites(nullptr, nullptr, 0);
             psx_mod_set_native_wide_nclip_zero_sites(nullptr, nullptr, 0);
             return psx_mod_set_native_wide_nclip_zero_sites(z1z0, z1z0_w, 1);
         },
         1, "P0-- P1-- Z0-- Z1-z r0 live1"},
        {"previous: the first entry, another segment",
         [&] { return psx_mod_set_native_wide_nclip_previous_site(0xA0010060, bltz); }, 1,
         "P0n1- P1n1- Z0-z Z1-- r1 live1"},
        {"previous: a listed address with another word",
         [&] { return psx_mod_set_native_wide_nclip_previous_site(0x80010060, bgez); }, 0, before},
        {"previous: a listed word at another address",
         [&] { return psx_mod_set_native_wide_nclip_previous_site(0x80010064, bltz); }, 0, before},
        {"previous: an entry past a shorter table",
         [&] {
             psx_mod_set_native_wide_nclip_sites(both, both_w, 1);
             return psx_mod_set_native_wide_nclip_previous_site(0x80010070, bgez);
         },
         0, "P0n0- P1-- Z0-z Z1-- r0 live1"},
    };
    for (const Case& c : cases) {
        start();
        ASSERT_EQ(state(), before);
        EXPECT_EQ(c.call(), c.ret) << c.name;
        EXPECT_EQ(state(), c.after) << c.name;
    }
    gpu_ws_set_precise_nclip(0);
}

// Each cull-immediate list is replaced only by a present, non-empty list and
// keeps at most 8 values; the widths answer psx_ws_is_cull_w_imm, the heights
// the screen-cull detection.
TEST_F(Widescreen, CullImmediatesAreReplacedOnlyByAPresentNonEmptyList) {
    const uint32_t widths[] = {400, 401, 402, 403, 404, 405, 406, 407, 408};
    const uint32_t heights[] = {200, 201, 202, 203, 204, 205, 206, 207, 208};
    auto state = [&] {
        std::string s = "w";
        for (uint32_t w : {320u, 321u}) s += psx_ws_is_cull_w_imm(w) ? " " + std::to_string(w) : "";
        for (uint32_t w : widths) s += psx_ws_is_cull_w_imm(w) ? " " + std::to_string(w) : "";
        s += " h";
        std::vector<uint32_t> window;  // every candidate width, then one height compare
        for (uint32_t w : {320u, 321u}) window.push_back(0x28820000 | w);
        for (uint32_t w : widths) window.push_back(0x28820000 | w);
        window.push_back(0);
        for (uint32_t h : {224u, 241u, 200u, 201u, 202u, 203u, 204u, 205u, 206u, 207u, 208u}) {
            window.back() = 0x28A20000 | h;
            s += psx_ws_func_has_screen_cull(window.data(), int32_t(window.size())) ? " " + std::to_string(h) : "";
        }
        return s;
    };
    const std::string start = "w 320 321 h 224 241";
    struct Case {
        const uint32_t* w;
        int32_t nw;
        const uint32_t* h;
        int32_t nh;
        std::string after;
    } cases[] = {
        {nullptr, 2, nullptr, 2, start},
        {widths, 0, heights, 0, start},
        {widths, -1, heights, -1, start},
        {widths, 1, nullptr, 3, "w 400 h 224 241"},
        {nullptr, 0, heights, 1, "w 320 321 h 200"},
        {widths, 9, heights, 9, "w 400 401 402 403 404 405 406 407 h 200 201 202 203 204 205 206 207"},
        {widths, 8, heights, 3, "w 400 401 402 403 404 405 406 407 h 200 201 202"},
    };
    const uint32_t w0[] = {320, 321}, h0[] = {224, 241};
    for (const Case& c : cases) {
        gpu_ws_set_cull_imms(w0, 2, h0, 2);
        ASSERT_EQ(state(), start);
        gpu_ws_set_cull_imms(c.w, c.nw, c.h, c.nh);
        EXPECT_EQ(state(), c.after) << c.nw << " widths, " << c.nh << " heights";
    }
    gpu_ws_set_cull_imms(w0, 2, h0, 2);
}

// A BLTZ on a sum is a screen-X cull when the sum's subtraction follows
// within four words and a width compare within two words after it; every
// word read must lie inside the window, whatever surrounds it in memory.
TEST_F(Widescreen, ABltzOnASumIsACullOnlyWithItsSubtractionAndCompareInReach) {
    const uint32_t A = 0x00851021, B = 0x04400003, S = 0x00851823, C = 0x28620140, N = 0;  // addu v0; bltz v0; subu v1; slti 320
    struct Case {
        const char* name;
        std::vector<uint32_t> before, window;  // two words before the window, then the window and what follows it
        int32_t count, index, cull;
    };
    const Case cases[] = {
        {"sum, subtract, compare", {N, N}, {A, B, N, S, C}, 5, 1, 1},
        {"subtract right after the branch", {N, N}, {A, B, S, C}, 4, 1, 1},
        {"subtract fourth after the branch", {N, N}, {A, B, N, N, N, S, C}, 7, 1, 1},
        {"subtract fifth after the branch", {N, N}, {A, B, N, N, N, N, S, C}, 8, 1, 0},
        {"compare second after the subtract", {N, N}, {A, B, S, N, C}, 5, 1, 1},
        {"compare third after the subtract", {N, N}, {A, B, S, N, N, C}, 6, 1, 0},
        {"compare before the subtract only", {N, N}, {A, B, N, C, S}, 5, 1, 0},
        {"compare past the window", {N, N}, {A, B, N, S, C}, 4, 1, 0},
        {"subtract past the window", {N, N}, {A, B, N, N, S, C}, 4, 1, 0},
        {"compare against a height", {N, N}, {A, B, N, S, 0x286200F1}, 5, 1, 0},
        {"sum into another register", {N, N}, {0x00851821, B, N, S, C}, 5, 1, 0},
        {"an immediate add with the sum's low bits", {N, N}, {0x24851021, B, N, S, C}, 5, 1, 0},
        {"a subtract in place of the sum", {N, N}, {0x00851023, B, N, S, C}, 5, 1, 0},
        {"subtract of other registers", {N, N}, {A, B, N, 0x00861823, C}, 5, 1, 0},
        {"a second sum in place of the subtract", {N, N}, {A, B, N, 0x00851821, C}, 5, 1, 0},
        {"a BGEZ", {N, N}, {A, 0x04410003, N, S, C}, 5, 1, 0},
        {"the sum before the window", {N, A}, {B, N, S, C}, 4, 0, 0},
        {"the branch just past the window", {N, N}, {A, B, N, S, C}, 1, 1, 0},
        {"the branch just before the window", {N, B}, {C}, 1, -1, 0},
        {"delay-slot compare", {N, N}, {B, C}, 2, 0, 1},
        {"delay-slot compare past the window", {N, N}, {B, C}, 1, 0, 0},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> mem = c.before;
        mem.insert(mem.end(), c.window.begin(), c.window.end());
        mem.resize(mem.size() + 8, N);
        EXPECT_EQ(psx_ws_cull_bltz_at(mem.data() + 2, c.count, c.index), c.cull) << c.name;
    }
}

// The table-backed look-ups answer with the game's own result at a margin of
// 0 and with the widened one at any margin above it, 1 included; each says
// 1 when the site is listed.
TEST_F(Widescreen, SiteLookUpsWidenAtAnyPositiveMargin) {
    const uint32_t masked_at = 0x80020200, packed_at = 0x80020204, keep_at = 0x80020208, angle_at = 0x8002020C;
    const uint32_t bne = 0x14400003, sltu = 0x0109102B, addiu = 0x2402F830;  // addiu v0, -2000
    const uint32_t mask = 0x01, keep = 1;
    gpu_ws_set_masked_reject_sites(&masked_at, &bne, &mask, 1);
    gpu_ws_set_packed_x_sites(&packed_at, &sltu, 1);
    gpu_ws_set_cull_keep_sites(&keep_at, &sltu, &keep, 1);
    gpu_ws_set_angle_sites(&angle_at, &addiu, 1);
    auto x = [](int32_t v) { return uint32_t(v) << 16; };
    // v, bound, then the result at margins 0, 1 and 53.
    const struct {
        const char* name;
        uint32_t v, bound;
        int32_t out[3];
    } packed[] = {
        {"one left of the screen", x(-1), x(320), {0, 1, 1}},
        {"two left of the screen", x(-2), x(320), {0, 0, 1}},
        {"at the right edge", x(320), x(320), {0, 1, 1}},
        {"inside", x(10), x(320), {1, 1, 1}},
        {"the largest bound", x(1024), x(1024), {0, 1, 1}},
        {"bound with low bits", x(-1), x(320) | 5, {0, 0, 0}},
        {"value with low bits", x(-1) | 3, x(320), {0, 0, 0}},
        {"bound 0", x(-1), 0, {0, 0, 0}},
        {"bound past the largest", x(-1), 0x04010000, {0, 0, 0}},
    };
    const int32_t margins[] = {0, 1, 53};
    for (int i = 0; i < 3; ++i) {
        gpu_ws_set_margin_override(margins[i]);
        SCOPED_TRACE(margins[i]);
        EXPECT_EQ(psx_ws_masked_reject_site(masked_at, bne, 0x10, 7), i ? psx_ws_masked_reject(0x10, mask) : 7);
        EXPECT_EQ(psx_ws_masked_reject_site(masked_at + 4, bne, 0x10, 7), 7);
        for (const auto& p : packed) {
            int32_t out = -1;
            EXPECT_EQ(psx_ws_cull_packed_x_site(packed_at, sltu, p.v, p.bound, &out), 1) << p.name;
            EXPECT_EQ(out, p.out[i]) << p.name;
        }
        int32_t out = -1;
        EXPECT_EQ(psx_ws_cull_packed_x_site(packed_at + 4, sltu, x(-1), x(320), &out), 0);
        EXPECT_EQ(out, -1);
        EXPECT_EQ(psx_ws_cull_keep_site(keep_at, sltu, 0, &out), 1);
        EXPECT_EQ(out, i ? 1 : 0);
        out = 1;
        EXPECT_EQ(psx_ws_angle_site(angle_at, addiu, &out), 1);
        EXPECT_EQ(out, int32_t(psx_ws_angle_widen(uint32_t(-2000))));
        if (i == 0) {
            EXPECT_EQ(out, -2000);
        }
    }
    gpu_ws_set_margin_override(-1);
}

// Guest words the SXY group test reads: the AND folds and the guards.
std::map<uint32_t, uint32_t> g_sxy_words;
uint32_t sxy_read(uint32_t a) { return g_sxy_words.count(a) ? g_sxy_words[a] : 0; }

// Angle widening follows the tangent of the half angle at the margin, counts
// its calls and its 4:3 ones, and keeps the largest angles in and out.
TEST_F(Widescreen, AngleWideningCountsItsCallsAndKeepsTheLargestAngles) {
    gpu_ws_set_angle_sites(nullptr, nullptr, 0);
    gpu_ws_configure(16, 9, 0, 0, 1);
    ASSERT_EQ(psx_ws_x_margin_320(), 53);
    EXPECT_EQ(psx_ws_angle_widen(512), 604u);
    EXPECT_EQ(psx_ws_angle_widen(341), 427u);
    gpu_ws_set_margin_override(1);  // one pixel already widens
    EXPECT_EQ(psx_ws_angle_widen(341), 343u);
    gpu_ws_set_margin_override(0);
    EXPECT_EQ(psx_ws_angle_widen(700), 700u);
    gpu_ws_set_margin_override(-1);
    GpuWsDebugInfo d{};
    gpu_ws_get_debug(&d);
    EXPECT_EQ(d.angle_calls, 4u);
    EXPECT_EQ(d.angle_identity_43, 1u);
    EXPECT_EQ(d.max_vanilla, 512u);
    EXPECT_EQ(d.max_widened, 604u);
}

TEST_F(Widescreen, SxyGroupsNameTheFoldsVertexRegisterWhileTheCodeIsIntact) {
    // Group 0 has two loads and is dropped; group 1 is four folds at 0x20000.. with registers 8 to 11;
    // group 2 three folds at 0x40000.. with registers 12 to 14, and a fourth entry that is not one of its folds.
    const int32_t counts[] = {2, 4, 3};
    const uint32_t addrs[] = {0x80030000, 0x80030004, 0x80030008, 0x8003000C,
                              0x80020000, 0x80020004, 0x80020008, 0x8002000C,
                              0x80040000, 0x80040004, 0x80040008, 0x8004000C};
    const uint32_t words[] = {0x01094024, 0x01094024, 0x01094024, 0x01094024,
                              0x01094024, 0x010A4024, 0x010B4024, 0x010C4024,
                              0x010D4024, 0x010E4024, 0x010F4024, 0x01104024};
    const uint32_t regs[] = {1, 2, 3, 4, 8, 9, 10, 11, 12, 13, 14, 15};
    const uint32_t guards[] = {0x00030100, 0x00020100, 0x00040100}, guard_words[] = {0xAAAA, 0x1234, 0x5678};
    gpu_ws_set_sxy_cull_sites(counts, addrs, words, regs, guards, guard_words, 3);
    g_sxy_words = {{0x00020000, 0x01094024}, {0x00020004, 0x010A4024}, {0x00020008, 0x010B4024}, {0x0002000C, 0x010C4024},
                   {0x00020100, 0x1234},     {0x00030000, 0x01094024}, {0x00030004, 0x01094024},
                   {0x00030100, 0xAAAA},     {0x00040000, 0x010D4024}, {0x00040004, 0x010E4024},
                   {0x00040008, 0x010F4024}, {0x00040100, 0x5678}};
    struct Case {
        const char* name;
        uint32_t pc, w;
        int32_t reg;
    } cases[] = {
        {"first fold", 0x80020000, 0x01094024, 8},
        {"last fold, other segment", 0xA002000C, 0x010C4024, 11},
        {"three folds", 0x80040004, 0x010E4024, 13},
        {"another word at the fold", 0x80020004, 0x01094024, 0},
        {"the dropped group", 0x80030000, 0x01094024, 0},
        {"past a three-fold group's folds", 0x8004000C, 0x01104024, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(psx_ws_sxy_cull_vertex_reg(c.pc, c.w, sxy_read), c.reg) << c.name;
    EXPECT_EQ(psx_ws_sxy_cull_vertex_reg(0x80020000, 0x01094024, nullptr), 0) << "no reader";
    g_sxy_words[0x00020100] = 0x1235;
    EXPECT_EQ(psx_ws_sxy_cull_vertex_reg(0x80020004, 0x010A4024, sxy_read), 0) << "the guard changed";
    g_sxy_words[0x00020100] = 0x1234;
    g_sxy_words[0x00020008] = 0;
    EXPECT_EQ(psx_ws_sxy_cull_vertex_reg(0x80020004, 0x010A4024, sxy_read), 0) << "another fold changed";
    g_sxy_words[0x00020008] = 0x010B4024;
    g_sxy_words[0x00020000] = 0;
    EXPECT_EQ(psx_ws_sxy_cull_vertex_reg(0x80020004, 0x010A4024, sxy_read), 0) << "the first fold changed";
    g_sxy_words[0x00020000] = 0x01094024;
    EXPECT_EQ(psx_ws_sxy_cull_vertex_reg(0x80020004, 0x010A4024, sxy_read), 9) << "all intact again";
    // A shorter list leaves no trace of the groups it no longer has.
    gpu_ws_set_sxy_cull_sites(counts + 1, addrs + 4, words + 4, regs + 4, guards + 1, guard_words + 1, 1);
    ASSERT_EQ(g_psx_ws_sxy_cull_n, 1);
    EXPECT_EQ(psx_ws_sxy_cull_vertex_reg(0x80040004, 0x010E4024, sxy_read), 0) << "a group no longer listed";
    EXPECT_EQ(psx_ws_sxy_cull_vertex_reg(0x80020004, 0x010A4024, sxy_read), 9) << "the group still listed";

    // Any one missing array keeps no group; past 64 groups the rest are dropped.
    for (int missing = 0; missing < 6; ++missing) {
        gpu_ws_set_sxy_cull_sites(counts, addrs, words, regs, guards, guard_words, 3);
        ASSERT_EQ(g_psx_ws_sxy_cull_n, 2);
        gpu_ws_set_sxy_cull_sites(missing == 0 ? nullptr : counts, missing == 1 ? nullptr : addrs,
                                  missing == 2 ? nullptr : words, missing == 3 ? nullptr : regs,
                                  missing == 4 ? nullptr : guards, missing == 5 ? nullptr : guard_words, 3);
        EXPECT_EQ(g_psx_ws_sxy_cull_n, 0) << "without array " << missing;
    }
    const std::vector<int32_t> many_counts(70, 4);
    const std::vector<uint32_t> many_words(280, 0x01094024), many_guards(70, 0);
    gpu_ws_set_sxy_cull_sites(many_counts.data(), many_words.data(), many_words.data(), many_words.data(),
                              many_guards.data(), many_guards.data(), 70);
    EXPECT_EQ(g_psx_ws_sxy_cull_n, 64);
    gpu_ws_set_sxy_cull_sites(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(g_psx_ws_sites_live, 0);
}

// The horizontal extent of the executed primitive: the vertices of every polygon
// form, skipping colour and texture words, and a rectangle's single corner.
TEST_F(Widescreen, PrimitiveExtentReadsEachPolygonFormsVertices) {
    const uint32_t o = 0x100;  // a colour or texture word: x 256 if read as a vertex
    auto v = [](int32_t x) { return uint32_t(x) & 0xFFFF; };
    struct Case {
        const char* name;
        std::vector<uint32_t> words;
        int32_t lo, hi;
    } cases[] = {
        {"flat triangle", {0x20000000, v(10), v(-5), v(30)}, -5, 30},
        {"flat quad", {0x28000000, v(10), v(-5), v(30), v(40), o}, -5, 40},
        {"raw textured triangle", {0x25000000, v(10), o, v(-5), o, v(30), o, v(99)}, -5, 30},
        {"textured triangle", {0x24000000, v(10), o, v(-5), o, v(30), o}, -5, 30},
        {"textured quad", {0x2C000000, v(10), o, v(-5), o, v(30), o, v(41), o}, -5, 41},
        {"shaded triangle", {0x30000000, v(10), o, v(-5), o, v(30)}, -5, 30},
        {"shaded textured quad", {0x3C000000, v(10), o, o, v(-5), o, o, v(30), o, o, v(42), o}, -5, 42},
        {"rectangle", {0x60000000, v(7), o}, 7, 7},
    };
    for (const Case& c : cases) {
        gpu_ws_set_current_command(kRam, c.words.data(), uint32_t(c.words.size()));
        int32_t lo = 0, hi = 0;
        prim_sx_extent(c.words[0] >> 24, &lo, &hi);
        EXPECT_EQ(lo, c.lo) << c.name;
        EXPECT_EQ(hi, c.hi) << c.name;
    }
}

TEST_F(Widescreen, BackdropPositionsFollowTheWidePictureAboutItsCentre) {
    struct Case {
        int32_t mode, x, want;
    };
    // Native wide stretches 320 columns to 426, anamorphic squashes them by 3/4, both about the centre;
    // the stored value is a signed halfword.
    for (const Case& c : {Case{2, 0, -53}, Case{2, 320, 373}, Case{2, 160, 160}, Case{2, 100, 80}, Case{1, 0, 40},
                          Case{1, 320, 280}, Case{1, 161, 161}, Case{1, 0xFFFF, 39}}) {
        gpu_ws_configure(16, 9, 0, 0, c.mode);
        EXPECT_EQ(psx_ws_backdrop_x(c.x), c.want) << "mode " << c.mode << " x " << c.x;
    }
    gpu_ws_configure(4, 3, 0, 0, 0);
    EXPECT_EQ(psx_ws_backdrop_x(17), 17);

    // Adaptive preload: a tile count reaches as far past the old edge as the margin needs.
    gpu_ws_configure(16, 9, 0, 0, 2);
    gpu_ws_set_auto_hooks(0, 1);
    gpu_ws_set_adaptive_backdrop_preload(1);
    EXPECT_EQ(psx_ws_backdrop_value(100, 1, 7), 102);  // ceil(53 * 7 / 320)
    EXPECT_EQ(psx_ws_backdrop_value(100, 0, -7), 98);
    EXPECT_EQ(psx_ws_backdrop_value(1, 0, 7), 0);
    gpu_ws_set_adaptive_backdrop_preload(0);
    gpu_ws_set_auto_hooks(0, 0);
}

TEST_F(Widescreen, TagsLiveThreeFramesAndGuardTheirWords) {
    gpu_ws_configure(16, 9, 0, 0, 1);
    const uint32_t node = kRam;
    store(node, {0x04FFFFFF, 0x60FF0000, (20u << 16) | 10u, (8u << 16) | 40u});
    gpu_ws_tag_hud_prim(node, 1);
    auto anchored = [&] {
        gpu_ws_set_current_command(node + 4, std::vector<uint32_t>{0x60FF0000, (20u << 16) | 10u, (8u << 16) | 40u}.data(), 3);
        return ws_explicit_hud_anchor_ex(nullptr, nullptr);
    };
    const uint64_t f = s_frame_count;
    for (uint64_t k = 0; k <= 3; ++k) {
        s_frame_count = f + k;
        EXPECT_EQ(anchored(), k <= 2 ? 1 : 0) << "frame +" << k;
    }
    s_frame_count = f;
    gpu_ws_tag_hud_prim(node, 1);
    s_frame_count = f - 10;  // a state load moved the counter back
    EXPECT_EQ(anchored(), 0);
    s_frame_count = f;
    gpu_ws_set_current_command(node + 4, std::vector<uint32_t>{0x60FF00FF, (20u << 16) | 10u, (8u << 16) | 40u}.data(), 3);
    EXPECT_EQ(ws_explicit_hud_anchor_ex(nullptr, nullptr), 0);
    WsTagStats hud{};
    gpu_ws_get_tag_stats(&hud, nullptr);
    EXPECT_GE(hud.guard_mismatch, 1u);
    EXPECT_GE(hud.stale, 1u);

    // A HUD-tagged rectangle on the right compresses toward x = 320.
    store(node, {0x04FFFFFF, 0x60FF0000, (20u << 16) | 280u, (8u << 16) | 40u});
    gpu_ws_tag_hud_prim(node, 1);
    run_packet(node, {0x60FF0000, (20u << 16) | 280u, (8u << 16) | 40u});
    EXPECT_EQ(gpu_vram_peek(290, 20) != 0, true);  // 280 -> 320 + (280-320)*3/4 = 290
    EXPECT_EQ(gpu_vram_peek(285, 20), 0);

    // Nine packets with one home slot: the ninth replaces the last slot of the
    // window whose tag is three frames old, never the home slot while one is.
    const std::vector<uint32_t> words{0x60FF0000, (20u << 16) | 10u, (8u << 16) | 40u};
    auto at = [](int i) { return kRam + 0x10000 + uint32_t(i % 10) * 4096 * 4 + uint32_t(i / 10) * 64; };
    auto tag = [&](int i) {
        store(at(i), {0x04FFFFFF, words[0], words[1], words[2]});
        gpu_ws_tag_hud_prim(at(i), 1);
    };
    auto held = [&](int i) {  // 1 recent, -1 kept but old, 0 gone
        WsTagStats before{}, after{};
        gpu_ws_get_tag_stats(&before, nullptr);
        gpu_ws_set_current_command(at(i) + 4, words.data(), 3);
        if (ws_explicit_hud_anchor_ex(nullptr, nullptr)) return 1;
        gpu_ws_get_tag_stats(&after, nullptr);
        return after.stale > before.stale ? -1 : 0;
    };
    for (const int stale_one : {1, 6, 7}) {
        SCOPED_TRACE(stale_one);
        s_frame_count = f + 100 * uint64_t(stale_one);
        for (int i = 0; i < 8; ++i) tag(i + 10 * stale_one);
        s_frame_count += 3;
        for (int i = 1; i < 8; ++i)
            if (i != stale_one) tag(i + 10 * stale_one);
        tag(8 + 10 * stale_one);
        EXPECT_EQ(held(8 + 10 * stale_one), 1);
        EXPECT_EQ(held(stale_one + 10 * stale_one), 0);
        EXPECT_EQ(held(10 * stale_one), -1);  // the home slot is never tested for age
    }
    gpu_ws_tags_reset();
    s_frame_count = f;
}

// Tags name packets of frames drawn before a state load: the load forgets them.
// Feedback tags take the textured sprites of free size (0x64-0x67) only.
TEST_F(Widescreen, FeedbackTagsTakeFreeSizeTexturedSpritesOnly) {
    gpu_ws_configure(16, 9, 0, 0, 2);
    for (const auto& [op, tagged] : {std::pair{0x64u, 1}, {0x67u, 1}, {0x60u, 0}, {0x68u, 0}, {0x7Cu, 0}}) {
        const uint32_t node = kRam + 0x100 * (op & 0x1F);
        const std::vector<uint32_t> sprite{op << 24 | 0x808080, (10u << 16) | 10u, 0, (16u << 16) | 16u};
        store(node, {0x04FFFFFF, sprite[0], sprite[1], sprite[2], sprite[3]});
        gpu_ws_tag_feedback_rect(node);
        gpu_ws_set_current_command(node + 4, sprite.data(), 4);
        EXPECT_EQ(ws_feedback_rect_tagged(), tagged) << std::hex << op;
    }
}

TEST_F(Widescreen, AStateLoadForgetsTheTags) {
    gpu_ws_configure(16, 9, 0, 0, 1);
    const uint32_t node = kRam;
    const std::vector<uint32_t> rect{0x60FF0000, (20u << 16) | 10u, (8u << 16) | 40u};
    store(node, {0x04FFFFFF, rect[0], rect[1], rect[2]});
    std::vector<uint8_t> image(gpu_snapshot_bytes());
    gpu_snapshot_write(image.data());
    gpu_ws_tag_hud_prim(node, 1);
    gpu_ws_set_current_command(node + 4, rect.data(), 3);
    ASSERT_EQ(ws_explicit_hud_anchor_ex(nullptr, nullptr), 1);
    ASSERT_EQ(gpu_snapshot_read(image.data(), uint32_t(image.size())), 1);
    gpu_ws_set_current_command(node + 4, rect.data(), 3);
    EXPECT_EQ(ws_explicit_hud_anchor_ex(nullptr, nullptr), 0);

    // The native-wide sprite tags go too.
    gpu_ws_configure(16, 9, 0, 0, 2);
    const std::vector<uint32_t> sprite{0x64808080, (10u << 16) | 10u, 0, (16u << 16) | 16u};
    store(node, {0x04FFFFFF, sprite[0], sprite[1], sprite[2], sprite[3]});
    gpu_ws_tag_feedback_rect(node);
    gpu_ws_set_current_command(node + 4, sprite.data(), 4);
    ASSERT_EQ(ws_feedback_rect_tagged(), 1);
    ASSERT_EQ(gpu_snapshot_read(image.data(), uint32_t(image.size())), 1);
    gpu_ws_set_current_command(node + 4, sprite.data(), 4);
    EXPECT_EQ(ws_feedback_rect_tagged(), 0);
}

TEST_F(Widescreen, PrepassKeepsHudRejectsFadeAndRecordsStale) {
    gpu_ws_configure(16, 9, 0, 0, 1);
    gpu_ws_set_full_2d(1);
    gpu_ws_set_auto_ui_squash(1);
    // OT: node A (empty), node B (scene triangle), node C (empty), node D (HUD rects + fade).
    const uint32_t A = kRam, B = kRam + 0x100, C = kRam + 0x200, D = kRam + 0x300;
    store(A, {(B & 0xFFFFFF)});
    store(B, {0x04000000 | (C & 0xFFFFFF), 0x20808080, (10u << 16) | 10u, (40u << 16) | 50u, (20u << 16) | 100u});
    store(C, {(D & 0xFFFFFF)});
    store(D, {0x09FFFFFF, 0x60FFFFFF, (10u << 16) | 8u, (12u << 16) | 30u, 0x60FFFFFF, (10u << 16) | 282u,
              (12u << 16) | 30u, 0x62000000, 0, (240u << 16) | 320u});
    gpu_ws_begin_linked_list();
    gpu_ws_prepass_linked_list(A);
    char json[4096];
    const int32_t n = psx_ws_ui_groups_json(json, sizeof json);
    const std::string j(json, size_t(n));
    EXPECT_NE(j.find("\"n\":2,"), std::string::npos) << j;
    EXPECT_NE(j.find("\"too_big\":1,"), std::string::npos) << j;
    EXPECT_NE(j.find("\"rank\":1,\"stale\""), std::string::npos) << j;  // the scene triangle, dropped by layer
    EXPECT_NE(j.find("\"anchor\":0,"), std::string::npos) << j;    // left box anchors at 0
    EXPECT_NE(j.find("\"anchor\":320,"), std::string::npos) << j;  // right box at the display edge
    GpuWsDebugInfo d{};
    gpu_ws_get_debug(&d);
    // Setting the squash again starts the prepass afresh.
    gpu_ws_set_auto_ui_squash(1);
    gpu_ws_get_debug(&d);
    EXPECT_EQ(d.ot_rank, uint32_t(-1));
    EXPECT_NE(std::string(json, size_t(psx_ws_ui_groups_json(json, sizeof json))).find("\"n\":0,"), std::string::npos);
    gpu_ws_begin_linked_list();
    gpu_ws_prepass_linked_list(A);

    // The real walk: unchanged words keep the groups; then D's words changed since the prepass.
    gpu_ws_validate_linked_list_header(A, psx_read_word(A));
    gpu_ws_validate_linked_list_node(D, 9);
    ASSERT_NE(std::string(json, size_t(psx_ws_ui_groups_json(json, sizeof json))).find("\"n\":2,"), std::string::npos);
    store(D + 8, {(10u << 16) | 9u});
    gpu_ws_validate_linked_list_header(A, psx_read_word(A));
    gpu_ws_validate_linked_list_node(D, 9);
    const int32_t m = psx_ws_ui_groups_json(json, sizeof json);
    const std::string k(json, size_t(m));
    EXPECT_NE(k.find("\"stale_why\":[0,0,0,0,1]"), std::string::npos) << k;
    EXPECT_NE(k.find("\"n\":0,"), std::string::npos) << k;
    gpu_ws_end_linked_list();
}

TEST_F(Widescreen, GroupsJoinByGapAndAnchorByThirds) {
    WsUiGroupRect r[3] = {{7, 0, 10, 0, 8, 0, 0}, {9, 100, 10, 0, 8, 0, 0}, {7, 35, 10, 50, 8, 0, 0}};
    ws_ui_group_assign(r, 3, 320, 0, 0);
    EXPECT_EQ(r[2].root, 2);  // same key, 25 pixels apart: separate
    r[2].x = 34;
    ws_ui_group_assign(r, 3, 320, 0, 0);
    EXPECT_EQ(r[2].root, 0);  // 24 pixels: joined
    EXPECT_EQ(r[0].anchor, 0);
    EXPECT_EQ(ws_ui_anchor_for_bounds(150, 20, 320), 160);
    EXPECT_EQ(ws_ui_anchor_for_bounds(290, 20, 320), 320);
    ws_ui_group_assign(r, 3, 320, 0, 1);
    EXPECT_EQ(r[0].anchor, 22);  // in place: the group's own centre
}

// In native wide with HUD corners on, a triangle near a screen edge moves by
// the HUD shift of its extent, as a quad does.
TEST_F(Widescreen, NativeWideHudTrianglesMoveByTheHudShift) {
    gpu_ws_configure(16, 9, 0, 0, 2);
    gp0(0xE3000000);
    gp0(0xE4000000u | (511u << 10) | 1023u);
    gp0(0xE5000000u | 100u);  // draw offset x 100: the shifted triangle stays in VRAM
    int32_t left[2] = {};
    for (const int32_t corners : {0, 1}) {
        gpu_ws_set_nw_hud_corners(corners);
        for (int y = 0; y < 100; ++y) {
            for (int x = 0; x < 300; ++x) gpu_get_vram()[y * 1024 + x] = 0;
        }
        for (const uint32_t w : {0x2000F800u, (20u << 16) | 10u, (20u << 16) | 50u, (60u << 16) | 10u}) gp0(w);
        left[corners] = -1;
        for (int x = 0; x < 300 && left[corners] < 0; ++x) {
            if (gpu_get_vram()[40 * 1024 + x] == 0x03E0) left[corners] = x;
        }
    }
    const int32_t shift = ws_nw_hud_shift(10, 40);
    ASSERT_NE(shift, 0);
    EXPECT_EQ(left[0], 110);
    EXPECT_EQ(left[1], 110 + shift);
    gpu_ws_set_nw_hud_corners(0);
    gp0(0xE5000000);
}

// The backdrop stretch of native wide widens a quad over the screen's four
// corners; a triangle over three of them keeps its columns, even when the
// word after its packet (left by a full-screen quad) names the fourth corner.
TEST_F(Widescreen, NativeWideBackdropStretchTakesQuadsNotTriangles) {
    gpu_ws_configure(16, 9, 0, 0, 2);
    gpu_ws_set_nw_backdrop(1);
    gp0(0xE5000000u | 100u);  // draw offset x 100: the stretched quad stays in VRAM
    auto row = [](int y) { return gpu_get_vram() + y * 1024; };
    auto clear = [&] {
        for (int y = 0; y < 240; ++y) std::fill(row(y), row(y) + 600, uint16_t(0));
    };
    const uint32_t corner_tl = 0, corner_tr = 320u, corner_bl = 240u << 16, corner_br = (240u << 16) | 320u;
    clear();
    for (const uint32_t w : {0x2800F800u, corner_tl, corner_tr, corner_bl, corner_br}) gp0(w);
    EXPECT_EQ(row(100)[60], 0x03E0) << "the quad reaches the left margin";
    EXPECT_EQ(row(100)[460], 0x03E0) << "the quad reaches the right margin";
    clear();
    for (const uint32_t w : {0x200000F8u, corner_tl, corner_tr, corner_bl}) gp0(w);
    // Row 100 of the triangle spans x 0 to 186 (plus the offset).
    EXPECT_EQ(row(100)[99], 0);
    EXPECT_EQ(row(100)[100], 0x001F);
    EXPECT_EQ(row(100)[285], 0x001F);
    EXPECT_EQ(row(100)[290], 0);
    // Textured and Gouraud quads over the screen are stretched too, a shaded
    // textured one is not (raw texels of a 15-bit page at x 640).
    for (const uint32_t w : {0x02F80000u, 640u, (256u << 16) | 64u}) gp0(w);
    const uint32_t page = (10u | (2u << 7)) << 16;
    const std::pair<std::vector<uint32_t>, bool> kinds[] = {
        {{0x2D808080u, corner_tl, 0, corner_tr, page | 63u, corner_bl, 239u << 8, corner_br, (239u << 8) | 63u}, true},
        {{0x3800F800u, corner_tl, 0x00F800u, corner_tr, 0x00F800u, corner_bl, 0x00F800u, corner_br}, true},
        {{0x3D808080u, corner_tl, 0, 0x808080u, corner_tr, page | 63u, 0x808080u, corner_bl, 239u << 8, 0x808080u,
          corner_br, (239u << 8) | 63u},
         false},
    };
    for (const auto& [words, stretched] : kinds) {
        clear();
        for (const uint32_t w : words) gp0(w);
        EXPECT_EQ(row(100)[60] != 0, stretched) << std::hex << words[0];
        EXPECT_EQ(row(100)[460] != 0, stretched) << std::hex << words[0];
        EXPECT_NE(row(100)[200], 0) << std::hex << words[0];
    }
    gpu_ws_set_nw_backdrop(0);
    gp0(0xE5000000);
}

// With the HUD corners on, a small polygon in the left or right third of the
// screen moves one margin outwards, whatever its kind; one in the middle stays.
TEST_F(Widescreen, NativeWideHudCornersMoveEveryPolygonKind) {
    gpu_ws_configure(16, 9, 0, 0, 2);  // margin 53 on a 320x240 display
    gpu_ws_set_nw_hud_corners(1);
    gp0(0xE5000000u | 100u);  // draw offset x 100: both margins stay in VRAM
    // A 15-bit texture page at x 640 of one colour; raw texels show it as it is.
    for (const uint32_t w : {0x02F80000u, 640u, (256u << 16) | 64u}) gp0(w);
    const uint32_t page = (10u | (2u << 7)) << 16;
    auto v = [](int32_t x, int32_t y) { return (uint32_t(y & 0xFFFF) << 16) | uint32_t(x & 0xFFFF); };
    auto row = [](int y) { return gpu_get_vram() + y * 1024; };
    for (const int32_t x0 : {10, 145, 280}) {
        const int32_t x1 = x0 + 30, shift = x0 == 10 ? -53 : x0 == 280 ? 53 : 0;
        const std::pair<const char*, std::vector<uint32_t>> kinds[] = {
            {"triangle", {0x2000F800u, v(x0, 100), v(x1, 100), v(x0, 120)}},
            {"flat quad", {0x2800F800u, v(x0, 100), v(x1, 100), v(x0, 120), v(x1, 120)}},
            {"textured quad", {0x2D808080u, v(x0, 100), 0, v(x1, 100), page | 30u, v(x0, 120), 20u << 8, v(x1, 120),
                               (20u << 8) | 30u}},
            {"gouraud quad", {0x3800F800u, v(x0, 100), 0x00F800u, v(x1, 100), 0x00F800u, v(x0, 120), 0x00F800u,
                              v(x1, 120)}},
            {"shaded textured quad", {0x3D808080u, v(x0, 100), 0, 0x808080u, v(x1, 100), page | 30u, 0x808080u,
                                      v(x0, 120), 20u << 8, 0x808080u, v(x1, 120), (20u << 8) | 30u}},
            {"rectangle", {0x6000F800u, v(x0, 100), v(30, 20)}},
            {"16 x 16 sprite", {0xE1000000u | (page >> 16), 0x7D808080u, v(x0, 100), 0}},
        };
        for (const auto& [what, words] : kinds) {
            for (int y = 90; y < 130; ++y) std::fill(row(y), row(y) + 600, uint16_t(0));
            for (const uint32_t w : words) gp0(w);
            const int32_t at = x0 + 100 + 2;
            EXPECT_NE(row(102)[at + shift], 0) << what << " at " << x0;
            if (shift) {
                EXPECT_EQ(row(102)[at], 0) << what << " at " << x0;
            }
        }
    }
    // A flat quad over the whole screen is widened over both margins; with one
    // corner pulled in it is no rectangle and keeps its columns, and so do
    // textured and Gouraud quads over the whole screen.
    const std::pair<std::vector<uint32_t>, bool> screens[] = {
        {{0x2800F800u, v(0, 0), v(320, 0), v(0, 240), v(320, 240)}, true},
        {{0x2800F800u, v(0, 0), v(320, 0), v(0, 240), v(300, 240)}, false},
        {{0x2800F800u, v(0, -10), v(320, -10), v(0, 240), v(320, 240)}, true},
        {{0x2D808080u, v(0, 0), 0, v(320, 0), page | 63u, v(0, 240), 239u << 8, v(320, 240), (239u << 8) | 63u}, false},
        {{0x3800F800u, v(0, 0), 0x00F800u, v(320, 0), 0x00F800u, v(0, 240), 0x00F800u, v(320, 240)}, false},
        {{0x6000F800u, v(0, 0), v(320, 240)}, true},
        {{0xE1000000u | (page >> 16), 0x65808080u, v(0, 0), 0, v(320, 240)}, false},
    };
    for (const auto& [words, widened] : screens) {
        for (int y = 90; y < 130; ++y) std::fill(row(y), row(y) + 600, uint16_t(0));
        for (const uint32_t w : words) gp0(w);
        EXPECT_EQ(row(100)[100 - 53] != 0, widened) << std::hex << words[0];
        EXPECT_EQ(row(100)[100 + 372] != 0, widened) << std::hex << words[0];
        EXPECT_NE(row(100)[100], 0) << std::hex << words[0];
        EXPECT_EQ(row(100)[99] != 0, widened) << std::hex << words[0];
    }
    gpu_ws_set_nw_hud_corners(0);
    gp0(0xE5000000);
}

TEST_F(Widescreen, NativeWideHudCornersAndBlackRectangle) {
    gpu_ws_configure(16, 9, 0, 0, 2);
    gpu_ws_set_nw_hud_corners(1);
    gpu_ws_set_current_command(0xFFFFFFFF, std::vector<uint32_t>{0x60000000}.data(), 1);
    EXPECT_EQ(ws_nw_hud_shift(10, 40), -53);
    EXPECT_EQ(ws_nw_hud_shift(280, 30), 53);
    EXPECT_EQ(ws_nw_hud_shift(140, 40), 0);
    int32_t x = 0, w = 320;
    EXPECT_EQ(ws_expand_fullscreen_rect(&x, &w, 0, 240), 1);
    EXPECT_EQ(x, -53);
    EXPECT_EQ(w, 426);
    int32_t xs[4] = {0, 320, 0, 320};
    const int32_t short_ys[4] = {0, 0, 60, 60};
    gpu_ws_set_nw_backdrop(1);
    EXPECT_EQ(ws_nw_backdrop_stretch_quad(xs, short_ys), 0);
    const int32_t ys[4] = {0, 0, 240, 240};
    int32_t mid_xs[4] = {0, 320, 0, 160};  // a corner pulled to the middle of the bottom edge: not a backdrop
    EXPECT_EQ(ws_nw_backdrop_stretch_quad(mid_xs, ys), 0);
    EXPECT_EQ(mid_xs[0], 0);
    EXPECT_EQ(ws_nw_backdrop_stretch_quad(xs, ys), 1);
    EXPECT_EQ(xs[0], -53);
    EXPECT_EQ(xs[1], 373);
}

TEST_F(Widescreen, CensusWritesHeaderAndRefusesPathsOutsideTheFolder) {
    gpu_ws_configure(16, 9, 0, 0, 1);
    gpu_ws_census_set(1);
    run_packet(kRam, {0x60FF0000, (20u << 16) | 10u, (8u << 16) | 40u});
    gpu_ws_census_set(0);
    const std::string path = "ws_census_test.csv";
    EXPECT_EQ(gpu_ws_census_dump(100, 99, path.c_str()), 0);
    std::ifstream f(path);
    std::string all((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(all, "frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged\n");
    const uint32_t fr = uint32_t(s_frame_count);
    EXPECT_EQ(gpu_ws_census_dump(fr, fr, path.c_str()), 1);
    // A loaded state replays frame numbers: what was recorded before it is dropped.
    gpu_ws_reset_detection();
    EXPECT_EQ(gpu_ws_census_dump(fr, fr, path.c_str()), 0);
    std::remove(path.c_str());
    EXPECT_EQ(gpu_ws_census_dump(0, ~0u, "/tmp/ws_census.csv"), -2);
    EXPECT_EQ(gpu_ws_census_dump(0, ~0u, "../ws_census.csv"), -2);
    EXPECT_EQ(gpu_ws_census_dump(0, ~0u, "a/../../ws_census.csv"), -2);
}

// The camera view at the ends of the level and of the bounds: where the
// camera sits exactly on an end, just past one, in a level no wider than the
// view (the columns neither side fills go to the paddings, the odd one to the
// second), with bounds given instead of read, and with an offset of one column.
TEST_F(Widescreen, TheCameraViewAtTheEndsOfTheLevel) {
    constexpr uint32_t kCam = 0x80140002, kMin = 0x80140004, kMax = 0x80140008, kActive = 0x8014000D;
    struct Case {
        int32_t num, den;  // 16:9 gives 53 columns a side at 320
        int32_t cam, min, max;
        int32_t override_on, omin, omax;
        uint32_t active;
        std::vector<int32_t> view;  // left, right, shift, paddings
    } cases[] = {
        {16, 9, 100, 100, 300, 0, 0, 0, 1, {0, 106, -53, 0, 0}},
        {16, 9, 300, 100, 300, 0, 0, 0, 1, {106, 0, 53, 0, 0}},
        {16, 9, 99, 100, 300, 0, 0, 0, 1, {53, 53, 0, 0, 0}},
        {16, 9, 301, 100, 300, 0, 0, 0, 1, {53, 53, 0, 0, 0}},
        {16, 9, 150, 150, 150, 0, 0, 0, 1, {0, 0, 0, 53, 53}},
        {16, 9, 99, 100, 300, 0, 0, 0, 1, {53, 53, 0, 0, 0}},
        {16, 9, 110, 100, 150, 0, 0, 0, 1, {10, 40, -15, 28, 28}},
        {16, 9, 110, 100, 150, 0, 0, 0, 0, {53, 53, 0, 0, 0}},  // no scrolling view in use
        {16, 9, 110, 100, 151, 0, 0, 0, 1, {10, 41, -16, 27, 28}},
        {16, 9, 150, 0, 1000, 1, 150, 150, 1, {0, 0, 0, 53, 53}},
        {16, 9, 150, 150, 150, 0, 0, 1000, 1, {0, 0, 0, 53, 53}},
        {16, 9, 150, 150, 150, 1, 151, 150, 1, {0, 0, 0, 53, 53}},
        {1284, 960, 100, 100, 300, 0, 0, 0, 1, {0, 2, -1, 0, 0}},
    };
    // One anchor for every row, so that each sample starts from the one before.
    gpu_ws_configure(16, 9, 0, 0, 2);
    gpu_ws_set_view_anchor(kCam, kMin, kMax, kActive);
    for (const Case& c : cases) {
        gpu_ws_configure(c.num, c.den, 0, 0, 2);
        gpu_ws_set_view_bounds_override(c.override_on, c.omin, c.omax);
        store(0x80140000, {uint32_t(c.cam & 0xFFFF) << 16, uint32_t(c.min & 0xFFFF), uint32_t(c.max & 0xFFFF),
                           0xFFFF00FFu | (c.active << 8)});
        ++s_frame_count;
        ws_view_sample();
        int32_t v[5] = {-9, -9, -9, -9, -9};
        ASSERT_EQ(ws_view_current(v), 1);
        EXPECT_EQ(std::vector<int32_t>(v, v + 5), c.view)
            << c.num << ":" << c.den << " camera " << c.cam << " in [" << c.min << ", " << c.max << "], bounds "
            << c.override_on << " [" << c.omin << ", " << c.omax << "], active " << c.active;
        // The debug record reports the same view, paddings included.
        GpuWsDebugInfo d{};
        gpu_ws_get_debug(&d);
        EXPECT_EQ(d.view_enabled, 1);
        EXPECT_EQ((std::vector<int32_t>{d.view_left, d.view_right, d.view_shift, d.view_pad[0], d.view_pad[1]}), c.view)
            << c.num << ":" << c.den << " camera " << c.cam;
    }
    // A sample serves its own frame and the next one, not the one after.
    int32_t v[5];
    ++s_frame_count;
    EXPECT_EQ(ws_view_current(v), 1);
    ++s_frame_count;
    EXPECT_EQ(ws_view_current(v), 0);
    gpu_ws_set_view_anchor(0, 0, 0, 0);
}

// The census file's lines after the header, or the dump's result when it is not a row count.
std::vector<std::string> census_lines(uint32_t first, uint32_t last, int32_t* rows) {
    const char* path = "ws_census_rows.csv";
    std::remove(path);
    *rows = gpu_ws_census_dump(first, last, path);
    std::vector<std::string> lines;
    std::ifstream f(path);
    for (std::string l; std::getline(f, l);) lines.push_back(l);
    std::remove(path);
    if (!lines.empty()) {
        EXPECT_EQ(lines.front(), "frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged");
        lines.erase(lines.begin());
    }
    return lines;
}

TEST_F(Widescreen, CensusRecordsEveryFieldOfEachDrawCommand) {
    constexpr uint32_t kAnchor = 0x80140000;
    gpu_ws_configure(16, 9, kAnchor, 0, 1);
    // The camera halfwords sit in the upper halves of their scratchpad words.
    psx_write_word(0x1F800174, 0xFFF91234);
    psx_write_word(0x1F800184, 0x002A5678);
    gp0(0xE3000000 | (3u << 10) | 24u);  // drawing area from column 24
    EXPECT_EQ(gpu_ws_census_seq(), 0u);
    gpu_ws_census_set(2);
    // x and y are 11-bit fields: the bits above them are not part of the position.
    run_packet(kRam, {0x60FF0000, 0xF7F0F7FBu, (8u << 16) | 40u});
    run_packet(kRam + 0x20, {0x02000000, 0, (8u << 16) | 16u});  // a fill is no drawing command
    gp0(0xE1000000);
    ++s_frame_count;
    psx_ws_sprite_tag(kRam + 0x40, psx_read_word);
    run_packet(kRam + 0x40, {0x20102030, (1u << 16) | 30u, (2u << 16) | 0xFFF4u, (3u << 16) | 100u});
    ++s_frame_count;
    // A shaded quad: colour words between the vertices.
    run_packet(kRam + 0x80, {0x38000000, (5u << 16) | 7u, 0x10, (6u << 16) | 0x7F0u, 0x20, (7u << 16) | 200u, 0x30,
                             (8u << 16) | 3u});
    EXPECT_EQ(gpu_ws_census_seq(), 3u);
    gpu_ws_census_set(0);
    run_packet(kRam + 0xC0, {0x60FF0000, 0, (8u << 16) | 8u});
    EXPECT_EQ(gpu_ws_census_seq(), 3u) << "the census is off";

    const std::string r0 = "5000,0x80100004,-7,42,-5,-16,-5,-5,24,0x60,0";
    const std::string r1 = "5001,0x80100044,-7,42,30,1,-12,100,24,0x20,1";
    const std::string r2 = "5002,0x80100084,-7,42,7,5,-16,200,24,0x38,0";
    const struct {
        uint32_t first, last;
        std::vector<std::string> want;
    } ranges[] = {
        {5000, 5002, {r0, r1, r2}}, {4999, 5000, {r0}},      {5001, 5001, {r1}},     {5002, 5000, {}},
        {5001, ~0u, {r1, r2}},       {0, 4999, {}},          {5003, ~0u, {}},
    };
    for (const auto& c : ranges) {
        int32_t rows = 0;
        EXPECT_EQ(census_lines(c.first, c.last, &rows), c.want) << c.first << ".." << c.last;
        EXPECT_EQ(rows, int32_t(c.want.size())) << c.first << ".." << c.last;
    }

    // Any relative path without a ".." component is taken; the rest are refused.
    for (const char* bad : {static_cast<const char*>(nullptr), "", "\\census.csv", "/census.csv", "a\\..\\..\\c.csv"})
        EXPECT_EQ(gpu_ws_census_dump(0, ~0u, bad), -2) << (bad ? bad : "null");
    EXPECT_EQ(gpu_ws_census_dump(0, ~0u, "ws_census_no_such_folder/c.csv"), -1) << "a file that cannot be written";
    for (const char* good : {"c\\ws_census.csv", "..ws_census.csv"}) {
        EXPECT_EQ(gpu_ws_census_dump(5001, 5001, good), 1) << good;
        std::remove(good);
    }
}

// Commands handed straight to the census, as the GPU does for every drawing
// command: the ring keeps the newest 2,097,152 and dumps them oldest first.
TEST_F(Widescreen, CensusRingKeepsTheNewestRecordsInOrder) {
    gpu_ws_census_set(1);
    const auto note = [](uint32_t first_word) {
        const uint32_t words[3] = {first_word, 0x00100010, 0x00080008};
        gpu_ws_set_current_command(kRam + 4, words, 3);
        gpu_ws_census_note();
    };
    // Only opcodes 20h-7Fh are drawing commands (a first word from 20000000h on).
    note(0x1FFFFFFF);
    note(0x80000000);
    EXPECT_EQ(gpu_ws_census_seq(), 0u);
    constexpr uint32_t kRing = 0x200000;
    s_frame_count = 1000;
    for (const uint32_t w : {0x20000000u, 0x7F000000u, 0x7FFFFFFFu}) note(w);
    EXPECT_EQ(gpu_ws_census_seq(), 3u);
    s_frame_count = 2000;
    for (uint32_t i = 3; i < kRing - 1; ++i) note(0x60000000);
    s_frame_count = 2999;
    note(0x60000000);
    for (uint32_t f = 3000; f < 3003; ++f) s_frame_count = f, note(0x64000000);
    gpu_ws_census_set(0);
    EXPECT_EQ(gpu_ws_census_seq(), uint64_t(kRing) + 3);
    int32_t rows = 0;
    EXPECT_TRUE(census_lines(1000, 1000, &rows).empty()) << "the three oldest were written over";
    EXPECT_EQ(rows, 0);
    const std::vector<std::string> lines = census_lines(2999, 3002, &rows);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(rows, 4);
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].substr(0, 5), std::to_string(2999 + i) + ",") << "oldest first across the ring's end";
}

// The census is a diagnostic switched on by a debug command: a new process
// records nothing and has no ring to dump (its own process, so that no other
// test has switched it on).
TEST_F(Widescreen, TheCensusStartsOff) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto draw_in_a_new_process = [this] {
        run_packet(kRam, {0x60FF0000, 0, (8u << 16) | 8u});
        std::remove("ws_census_new.csv");
        const bool none = gpu_ws_census_seq() == 0 && gpu_ws_census_dump(0, ~0u, "ws_census_new.csv") == 0 &&
                          !std::ifstream("ws_census_new.csv");
        std::_Exit(none ? 0 : 3);
    };
    EXPECT_EXIT(draw_in_a_new_process(), testing::ExitedWithCode(0), "");
}

TEST_F(Widescreen, BackdropRingKeepsTheNewest512) {
    char buf[200000];
    const int32_t n0 = psx_ws_backdrop_ring_json(buf, sizeof buf);
    const std::string empty(buf, size_t(n0));
    if (empty.rfind("\"seq\":0,", 0) == 0) {
        EXPECT_EQ(empty, "\"seq\":0,\"n\":0,\"ents\":[]");
    }
    for (int i = 0; i < 700; ++i) psx_ws_backdrop_ring_note(uint32_t(i), 1, 0, i, i, 0, 0, 0, 0, 0);
    const int32_t n = psx_ws_backdrop_ring_json(buf, sizeof buf);
    const std::string j(buf, size_t(n));
    EXPECT_NE(j.find("\"n\":512,"), std::string::npos);
    EXPECT_NE(j.find("\"ents\":[{\"f\":"), std::string::npos);
    EXPECT_NE(j.find("\"pc\":\"000000bc\""), std::string::npos);  // the 189th record written is the oldest kept
    EXPECT_EQ(j.find("\"pc\":\"000000bb\""), std::string::npos);
    EXPECT_EQ(j.back(), ']');
}

// Backdrop positions and values against the rules stated directly: a position
// is scaled about the display's centre by the wide picture's width (native
// wide) or by the squash (anamorphic), rounded to the nearest pixel, halves
// away from the centre; a value moves by the preload margin its mode names.
int g_values_plain_43 = 0;
int values_plain_43() { return g_values_plain_43; }

TEST_F(Widescreen, BackdropPositionsAndValuesFollowTheirRulesAtEveryWidthAndMode) {
    std::mt19937 rng(14020);
    auto pick = [&](int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rng); };
    struct Aspect {
        int32_t num, den;
    };
    const Aspect aspects[] = {{16, 9}, {21, 9}, {5, 4}, {4, 3}, {64, 27}, {3, 2}};
    const uint32_t hmodes[] = {0, 1, 2, 3, 0x40};
    char buf[4096];
    for (int round = 0; round < 150; ++round) {
        const Aspect a = aspects[pick(0, 5)];
        const int32_t mode = pick(0, 2);
        gpu_ws_configure(a.num, a.den, 0, 0, mode);
        g_values_plain_43 = pick(0, 4) == 0;  // a scene shown in plain 4:3 keeps its positions
        gpu_ws_set_native_scene_predicate(values_plain_43);
        gp1(0x08000000 | hmodes[pick(0, 4)]);
        const int32_t margins[] = {-1, -1, -1, 0, 1, 2, pick(3, 200), pick(4000, 30000)};
        gpu_ws_set_margin_override(margins[pick(0, 7)]);
        gpu_ws_set_cull_guard_pixels(pick(0, 1) ? 0 : pick(1, 40));
        GpuDisplayInfo info{};
        gpu_get_display_info(&info);
        const int32_t w = info.width ? info.width : 320, cx = w / 2;
        const bool wide = mode == 2 && !gpu_ws_present_native_43();
        const int32_t off = gpu_ws_configured_x_reveal();
        int32_t xnum = 1, xden = 1;
        gpu_ws_squash(&xnum, &xden);
        const std::string where = std::to_string(a.num) + ":" + std::to_string(a.den) + " mode " +
                                  std::to_string(mode) + " width " + std::to_string(w);
        for (int k = 0; k < 40; ++k) {
            const int32_t v = k < 4 ? (k & 1 ? 0xFFFF : 0x8000) + (k >> 1) * 0x7FFF : pick(-70000, 70000);
            const int32_t x = int16_t(v & 0xFFFF), dx = x - cx;
            double scaled = dx;
            if (wide)
                scaled = double(dx) * (w + 2 * off) / w;
            else if (xnum != xden && !gpu_ws_present_native_43())
                scaled = double(dx) * xnum / xden;
            const int32_t want = int16_t(uint32_t(cx + int32_t(std::round(scaled))) & 0xFFFF);
            ASSERT_EQ(psx_ws_backdrop_x(v), want) << where << " x " << x;
        }

        // Values: only with the automatic backdrop hook in native wide, each one noted in the ring.
        const int32_t auto_bd = pick(0, 3) != 0;
        gpu_ws_set_auto_hooks(0, auto_bd);
        EXPECT_EQ(psx_ws_backdrop_preload(), int32_t(auto_bd && wide)) << where;
        const int32_t preload = pick(0, 3);
        g_ws_bd_margin = preload == 0 ? 0 : preload == 1 ? -2 : preload == 2 ? (pick(0, 1) ? 1 : pick(2, 300)) : -pick(3, 9);
        if (pick(0, 4) == 0) {
            EXPECT_EQ(gpu_ws_set_adaptive_backdrop_preload(0), 0);
            EXPECT_EQ(g_ws_bd_margin, 0);
            EXPECT_EQ(gpu_ws_set_adaptive_backdrop_preload(1), -2);
            EXPECT_EQ(g_ws_bd_margin, -2);
        }
        const int32_t M = g_ws_bd_margin, m = psx_ws_x_margin();
        if (auto_bd && wide && M == -2) {
            // Every tile count over three widths each way: the reach rounds up to whole pixels, at most 16383.
            for (int32_t c = -3 * w; c <= 3 * w; ++c) {
                const int32_t v = pick(0, 32767), dir = c & 1;
                const int64_t extra = c && m >= 1 ? std::min<int64_t>((int64_t(m) * std::abs(c) + w - 1) / w, 16383) : 0;
                ASSERT_EQ(psx_ws_backdrop_value(v, dir, c), std::clamp<int64_t>(dir ? v + extra : v - extra, 0, 32767))
                    << where << " margin " << m << " v " << v << " c " << c;
            }
        }
        for (int k = 0; k < 8; ++k) {
            const int32_t v = pick(0, 3) ? pick(0, 32767) : pick(-100, 100), dir = pick(0, 1);
            const int32_t c = pick(0, 3) ? pick(-400, 400) : pick(0, 1) ? 0 : pick(-60000, 60000);
            const bool interp = pick(0, 5) == 0;
            g_ws_bd_from_interp = interp;
            const std::string head(buf, size_t(psx_ws_backdrop_ring_json(buf, 64)));
            int64_t want = v;
            if (auto_bd && wide) {
                if (M == -2) {
                    const int64_t extra =
                        c != 0 && m >= 1 ? std::min<int64_t>((int64_t(m) * std::abs(c) + w - 1) / w, 16383) : 0;
                    want = std::clamp<int64_t>(dir ? v + extra : v - extra, 0, 32767);
                } else if (M > 0) {
                    want = dir ? v + M : v - M;
                } else if (M < 0) {
                    want = dir ? 32767 : 0;
                }
            }
            const std::string at = where + " preload " + std::to_string(M) + " margin " + std::to_string(m) +
                                   " v " + std::to_string(v) + " dir " + std::to_string(dir) + " c " +
                                   std::to_string(c);
            ASSERT_EQ(psx_ws_backdrop_value(v, dir, c), want) << at;
            EXPECT_EQ(g_ws_bd_from_interp, auto_bd && wide ? 0 : int32_t(interp)) << at;
            g_ws_bd_from_interp = 0;
            const std::string j(buf, size_t(psx_ws_backdrop_ring_json(buf, 64)));
            if (!(auto_bd && wide) || interp) {
                EXPECT_EQ(j, head) << at;  // nothing noted
                continue;
            }
            // The newest record is the last one the reply holds whole.
            char rec[200];
            std::snprintf(rec, sizeof rec,
                          "{\"f\":%u,\"pc\":\"00000000\",\"k\":%d,\"wc\":%d,\"o\":%d,\"fin\":%d,\"ext\":0,\"cam\":0,"
                          "\"cnt\":0,\"base\":\"00000000\",\"dl\":\"00000000\"}]",
                          uint32_t(s_frame_count), dir ? 2 : 1, std::abs(c), int32_t(int16_t(v)),
                          int32_t(int16_t(want)));
            const std::string full = [&] {
                static std::vector<char> big(200000);
                return std::string(big.data(), size_t(psx_ws_backdrop_ring_json(big.data(), int32_t(big.size()))));
            }();
            ASSERT_GE(full.size(), std::strlen(rec)) << at;
            EXPECT_EQ(full.substr(full.size() - std::strlen(rec)), rec) << at;
        }
    }
    g_ws_bd_margin = 0;
    gpu_ws_set_native_scene_predicate(nullptr);
    gpu_ws_set_auto_hooks(0, 0);
    gpu_ws_set_margin_override(-1);
    gpu_ws_set_cull_guard_pixels(0);
    display(320);
}

TEST_F(Widescreen, TheBackdropRingReplyIsCutCleanlyAtAnySize) {
    for (int i = 0; i < 512; ++i)
        psx_ws_backdrop_ring_note(0x80010000u + uint32_t(i), i % 3, -i, -i * 1000, 40000 + i, i * 7, -i, i % 5,
                                  0x800F0000u | uint32_t(i), 0x1F800000u + uint32_t(i));
    static char whole[200000];
    const int32_t total = psx_ws_backdrop_ring_json(whole, int32_t(sizeof whole));
    const std::string all(whole, size_t(total));
    ASSERT_EQ(all.back(), ']');
    EXPECT_NE(all.find("{\"f\":" + std::to_string(uint32_t(s_frame_count)) +
                       ",\"pc\":\"800101ff\",\"k\":1,\"wc\":-511,\"o\":13288,\"fin\":-25025,\"ext\":3577,"
                       "\"cam\":-511,\"cnt\":1,\"base\":\"800f01ff\",\"dl\":\"1f8001ff\"}]"),
              std::string::npos);
    EXPECT_EQ(psx_ws_backdrop_ring_json(nullptr, 100), 0);
    EXPECT_EQ(psx_ws_backdrop_ring_json(whole, 0), 0);
    // Where each record starts in the whole reply, and where the last one ends.
    std::vector<size_t> starts{all.find('[') + 1};
    for (size_t at = all.find(",{\"f\":"); at != std::string::npos; at = all.find(",{\"f\":", at + 1))
        starts.push_back(at);
    starts.push_back(all.size() - 1);
    const size_t records = size_t(std::stoul(all.substr(all.find("\"n\":") + 4)));
    ASSERT_EQ(records, 512u);
    ASSERT_EQ(starts.size(), records + 1);
    // Every size up to a few records, then the sizes about each record's 200-byte limit and the end.
    std::vector<int32_t> sizes;
    for (int32_t s = 1; s <= 1000; ++s) sizes.push_back(s);
    for (size_t i = 0; i < starts.size(); ++i)
        for (int32_t d = -2; d <= 2 && (i < 40 || i + 5 > starts.size()); ++d)
            sizes.push_back(int32_t(starts[i]) + 200 + d), sizes.push_back(int32_t(starts[i]) + d);
    std::vector<char> buf(all.size() + 300);
    for (int32_t size : sizes) {
        if (size < 1 || size > int32_t(buf.size())) continue;
        std::fill(buf.begin(), buf.end(), '#');
        const int32_t n = psx_ws_backdrop_ring_json(buf.data(), size);
        ASSERT_LT(n, size);
        ASSERT_EQ(buf[size_t(n)], '\0') << size;
        ASSERT_EQ(std::count(buf.begin() + size, buf.end(), '#'), int64_t(buf.size()) - size) << size;
        // Whole records while 200 bytes are left, then the closing bracket, all cut at the buffer's end.
        size_t k = 0;
        while (k + 1 < starts.size() && int64_t(starts[k]) < int64_t(size) - 200) ++k;
        const std::string want = (all.substr(0, starts[k]) + "]").substr(0, size_t(size - 1));
        ASSERT_EQ(std::string(buf.data(), size_t(n)), want) << size;
    }
}

TEST_F(Widescreen, TheDebugRecordReportsEachSourcesValue) {
    struct Case {
        int32_t num, den, mode, squash, in_place;
    };
    const Case cases[] = {{16, 9, 2, 1, 0}, {16, 9, 1, 0, 1}, {21, 9, 2, 0, 1}, {4, 3, 0, 1, 1}, {5, 4, 1, 0, 0}};
    uint32_t F = 7000;
    int32_t widest_activation = 0;
    gpu_ws_set_native_scene_predicate(values_plain_43);
    for (int plain = 0; plain < 2; ++plain)
    for (const Case& c : cases) {
        g_values_plain_43 = plain;  // the scene shown in plain 4:3 or widened
        gpu_ws_configure(c.num, c.den, 0, 0, c.mode);
        gpu_ws_set_auto_ui_squash(c.squash);
        gpu_ws_set_auto_ui_in_place(c.in_place);
        gpu_ws_set_activation_guard_pixels(7);
        s_frame_count = F += 3;
        gpu_ws_reset_detection();
        GpuWsDebugInfo d;
        std::memset(&d, 0x55, sizeof d);
        gpu_ws_get_debug(&d);
        int32_t xnum = 0, xden = 0;
        gpu_ws_squash(&xnum, &xden);
        const int32_t native43 = gpu_ws_present_native_43(), reveal = gpu_ws_configured_x_reveal();
        const std::string where = std::to_string(c.num) + ":" + std::to_string(c.den) + " mode " +
                                  std::to_string(c.mode);
        EXPECT_EQ(d.configured, int32_t(xnum != xden)) << where;
        EXPECT_EQ(d.present_native_43, native43) << where;
        EXPECT_EQ(d.present_native_43, int32_t(plain && c.mode != 0)) << where;
        EXPECT_EQ(d.game_mode, ws_game_mode()) << where;
        EXPECT_EQ(d.active, int32_t(xnum != xden && !native43)) << where;
        EXPECT_EQ(d.x_margin, psx_ws_x_margin()) << where;
        EXPECT_EQ(d.activation_margin, psx_ws_activation_margin()) << where;
        widest_activation = std::max(widest_activation, d.activation_margin);
        EXPECT_EQ(d.xnum, xnum) << where;
        EXPECT_EQ(d.xden, xden) << where;
        EXPECT_EQ(d.mode, c.mode) << where;
        EXPECT_EQ(d.nw_extra, c.mode == 2 && !native43 ? 2 * reveal : 0) << where;
        EXPECT_EQ(d.view_enabled, 0) << where;
        EXPECT_EQ(d.view_left, c.mode == 2 ? reveal : 0) << where;
        EXPECT_EQ(d.view_right, c.mode == 2 ? reveal : 0) << where;
        EXPECT_EQ(d.view_shift, 0) << where;
        EXPECT_EQ(d.view_pad[0], 0) << where;
        EXPECT_EQ(d.view_pad[1], 0) << where;
        EXPECT_EQ(d.cur_frame, uint64_t(F)) << where;
        // A fresh detection dates every sighting long before the current frame.
        EXPECT_EQ(d.last_tag_frame, F - 1000) << where;
        EXPECT_EQ(d.last_3d_frame, F - 1000) << where;
        EXPECT_EQ(d.last_world3d_frame, F - 1000) << where;
        EXPECT_EQ(d.last_ovh_frame, F - 1000) << where;
        EXPECT_EQ(d.auto_ui_configured, c.squash) << where;
        EXPECT_EQ(d.auto_ui_in_place, c.in_place) << where;
        EXPECT_EQ(d.ot_rank, 0xFFFFFFFFu) << where;
    }
    EXPECT_GT(widest_activation, 0);
    gpu_ws_set_native_scene_predicate(nullptr);
    gpu_ws_get_debug(nullptr);  // no record to fill: nothing happens
    gpu_ws_set_auto_ui_squash(0);
    gpu_ws_set_auto_ui_in_place(0);
    gpu_ws_set_activation_guard_pixels(0);
}

// A render pass puts the backdrop measure back as it found it: its own frames leave no trace.
TEST_F(Widescreen, APassPutsTheBackdropMeasureBack) {
    gpu_ws_configure(16, 9, 0, 0, 2);
    auto frame_with_backdrop = [&](int32_t x0, int32_t x1) {
        ++s_frame_count;
        run_packet(kRam + 0x400, {0x64808080, (uint32_t(x0) & 0xFFFF), 0, (240u << 16) | uint32_t(x1 - x0)});
        run_packet(kRam + 0x440, {0x20FFFFFF, 0, 10, 10u << 16});
        GpuWsDebugInfo d{};
        gpu_ws_get_debug(&d);
        return d;
    };
    frame_with_backdrop(0, 320);
    const GpuWsDebugInfo kept = frame_with_backdrop(0, 320);
    ASSERT_EQ(kept.bd_veto, 1);
    ws::pass_keep_all(true);
    const GpuWsDebugInfo during = frame_with_backdrop(-60, 380);
    EXPECT_EQ(during.bd_short, 0);
    EXPECT_EQ(during.bd_evaluations, kept.bd_evaluations + 1);
    ws::pass_keep_all(false);
    GpuWsDebugInfo after{};
    gpu_ws_get_debug(&after);
    EXPECT_EQ(after.bd_evaluations, kept.bd_evaluations);
    EXPECT_EQ(after.bd_short, 1);
    EXPECT_EQ(after.bd_x[0], 0);
    EXPECT_EQ(after.bd_eval_frame, kept.bd_eval_frame);
    gpu_ws_configure(4, 3, 0, 0, 0);
}

}  // namespace

namespace {

// The assembled screen cull run by the interpreter: X passes in [0, 320)
// plainly, in [-53, 373) when its sites are widened at 16:9.
class InterpretedCull : public ws_test::Widescreen {
protected:
    static constexpr uint32_t kCode = 0x80030000, kPoint = 0x80031000;
    void SetUp() override {
        Widescreen::SetUp();
        ASSERT_TRUE(load_guest("ws_screen_cull.bin", kCode)) << "guest program missing";
    }
    void TearDown() override {
        gpu_ws_set_branch_cull_sites(nullptr, 0, nullptr, 0, nullptr, 0);
        gpu_ws_set_cull_screen_x_sites(nullptr, 0);
        gpu_ws_set_auto_hooks(0, 0);
    }
    static uint32_t accepted(int32_t x) {
        psx_write_word(kPoint, (120u << 16) | uint32_t(x & 0xFFFF));
        CPUState cpu{};
        psx_cpu_state_init(&cpu);
        cpu.gpr[4] = kPoint;
        interpret(cpu, kCode);
        return cpu.gpr[2];
    }
};

}  // namespace

TEST_F(InterpretedCull, ListedSitesAndAutomaticDetectionWidenTheCull) {
    const int32_t xs[] = {-60, -10, 100, 330, 380};
    const uint32_t plain[] = {0, 0, 1, 0, 0}, wide[] = {0, 1, 1, 1, 0};
    for (size_t i = 0; i < std::size(xs); ++i) EXPECT_EQ(accepted(xs[i]), plain[i]) << "no sites, x " << xs[i];
    gpu_ws_configure(16, 9, 0, 0, 2);
    for (size_t i = 0; i < std::size(xs); ++i) EXPECT_EQ(accepted(xs[i]), plain[i]) << "unlisted, x " << xs[i];
    // The BLTZ and, in its delay slot, the SLTIU against 320.
    const uint32_t bltz = kCode + 8, sltiu = kCode + 12;
    gpu_ws_set_branch_cull_sites(&bltz, 1, nullptr, 0, nullptr, 0);
    gpu_ws_set_cull_screen_x_sites(&sltiu, 1);
    for (size_t i = 0; i < std::size(xs); ++i) EXPECT_EQ(accepted(xs[i]), wide[i]) << "listed, x " << xs[i];
    gpu_ws_set_branch_cull_sites(nullptr, 0, nullptr, 0, nullptr, 0);
    gpu_ws_set_cull_screen_x_sites(nullptr, 0);
    gpu_ws_set_auto_hooks(1, 0);
    for (size_t i = 0; i < std::size(xs); ++i) EXPECT_EQ(accepted(xs[i]), wide[i]) << "automatic, x " << xs[i];
    gpu_ws_configure(4, 3, 0, 0, 0);
    for (size_t i = 0; i < std::size(xs); ++i) EXPECT_EQ(accepted(xs[i]), plain[i]) << "4:3, x " << xs[i];
}

TEST_F(InterpretedCull, AutomaticVerdictIsScannedAgainAfterTheCodeChanges) {
    gpu_ws_configure(16, 9, 0, 0, 2);
    gpu_ws_set_auto_hooks(1, 0);
    EXPECT_EQ(accepted(-10), 1u) << "a screen cull: widened";
    // The height compare becomes one against 999: no longer a screen cull.
    // The verdict holds until the code generation says code was rewritten.
    const uint32_t height = kCode + 24;
    ASSERT_EQ(psx_read_word(height) & 0xFFFF, 241u);
    psx_write_word(height, (psx_read_word(height) & 0xFFFF0000u) | 999u);
    EXPECT_EQ(accepted(-10), 1u) << "same generation";
    dirty_ram_mark_executable_range(kCode & 0x1FFFFFFF, 0x100);
    EXPECT_EQ(accepted(-10), 0u) << "rescanned";
}
