// Projection switches (FOV, widescreen and dome ratios, render pose, capture)
// and the precision side tables (geometry-correction cache, precise NCLIP,
// frame-generation sources) with their scopes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <vector>
#include <cstdio>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "runtime/bus/frame_counter.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/setup_services.h"
#include "runtime/gte/gte.h"
#include "runtime/bus/render_pass_services.h"
#include "runtime/gte/gte_hooks.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/gte/gte_projection.h"
#include "runtime/gte/host_services.h"
#include "runtime/gte/pgxp_shadow.h"

#include "tests/support/fresh_process.h"

using namespace Lumivane::GTE;

namespace {

constexpr uint32_t RTPS_SF = OP_RTPS | (1u << 19);

// Identity rotation, screen centre (160, 120), one vertex at depth z.
void setup_projection(CPUState& cpu, int16_t vx, int16_t vy, uint32_t z, uint32_t h = 0x200)
{
    gte_write_ctrl(&cpu, 0, 0x1000);
    gte_write_ctrl(&cpu, 2, 0x1000);
    gte_write_ctrl(&cpu, 4, 0x1000);
    gte_write_ctrl(&cpu, 7, z);
    gte_write_ctrl(&cpu, 24, 160 << 16);
    gte_write_ctrl(&cpu, 25, 120 << 16);
    gte_write_ctrl(&cpu, 26, h);
    gte_write_data(&cpu, 0, (uint32_t(uint16_t(vy)) << 16) | uint16_t(vx));
    gte_write_data(&cpu, 1, 0);
}

int32_t project_sx(int16_t vx, uint32_t z)
{
    CPUState cpu{};
    setup_projection(cpu, vx, 0, z);
    psx_hle_gte_execute(&cpu, RTPS_SF);
    return int16_t(gte_read_data(&cpu, 14) & 0xFFFF);
}

int32_t s_native_43 = 0;
int32_t s_precise_nclip = 0;
int32_t s_gpu_projective = 0;
int32_t native_43() { return s_native_43; }
int32_t precise_nclip() { return s_precise_nclip; }
int32_t gpu_projective() { return s_gpu_projective; }
uint32_t s_noted_sxy[2];
void note_sxy(uint32_t sx, uint32_t sy) { s_noted_sxy[0] = sx, s_noted_sxy[1] = sy; }

struct Enhancements : ::testing::Test {
    void SetUp() override
    {
        GteNeighbourHooks h{};
        h.ws_present_native_43 = native_43;
        h.ws_precise_nclip_enabled = precise_nclip;
        h.render_projective_enabled = gpu_projective;
        h.ws_note_gte_sxy = note_sxy;
        gte_set_neighbour_hooks(&h);
        s_native_43 = 0;
        s_precise_nclip = 0;
        s_gpu_projective = 0;
        gte_ws_get_sz_stats(nullptr, nullptr, nullptr, nullptr);  // a reading starts the depth stats over
    }
    void TearDown() override
    {
        gte_set_display_aspect(0, 0);
        gte_set_fov_scale(1, 1);
        gte_ws_set_suppress(0);
        gte_ws_set_far_threshold(900);
        gte_ws_set_dome_expand(0, 0, 0);
        gte_ws_configure_dome_sites(nullptr, 0);
        RenderPose pose{};
        gte_render_pose_set(&pose);
        gte_set_neighbour_hooks(nullptr);
        gte_geometry_correction_set(0);
        gte_fg_source_set(0);
        if (pgxp_was_) {
            pgxp_set_enabled((*pgxp_was_)[0]);
            pgxp_set_projection_tracking((*pgxp_was_)[1]);
            pgxp_set_preserve_projection((*pgxp_was_)[2]);
        }
    }
    // The precision shadow's switches, when a test changed them.
    std::optional<std::array<int32_t, 3>> pgxp_was_;
};

TEST_F(Enhancements, DisplayAspectRatios)
{
    struct {
        int32_t w, h, num, den;
    } cases[] = {{16, 9, 3, 4}, {4, 3, 1, 1}, {0, 9, 1, 1}, {21, 9, 4, 7}};
    for (auto c : cases) {
        gte_set_display_aspect(c.w, c.h);
        int32_t num, den;
        gte_ws_ratio(&num, &den);
        EXPECT_EQ(num, c.num) << c.w << ":" << c.h;
        EXPECT_EQ(den, c.den) << c.w << ":" << c.h;
    }
}

TEST_F(Enhancements, FovScaleOfH)
{
    gte_set_fov_scale(3, 2);
    EXPECT_EQ(gte_h_scaled(0xC000), 0xFFFFu);
    EXPECT_EQ(gte_h_scaled(0), 0u);
    EXPECT_EQ(gte_h_scaled(0x100), 0x180u);
    gte_set_fov_scale(1, 1000);
    EXPECT_EQ(gte_h_scaled(0x10), 1u);
    gte_set_fov_scale(0, 5);
    EXPECT_EQ(gte_h_scaled(0x123), 0x123u);
}

int netplay_on() { return 1; }

TEST_F(Enhancements, NetplayKeepsHAndWarnsOnce)
{
    PsxHostServices hs = g_host_services;
    hs.psx_netplay_active = netplay_on;
    host_services_install(&hs);
    // Nothing is ignored without a scale or with an H of 0: no warning yet.
    testing::internal::CaptureStderr();
    gte_set_fov_scale(1, 1);
    EXPECT_EQ(gte_h_scaled(0x100), 0x100u);
    gte_set_fov_scale(3, 2);
    EXPECT_EQ(gte_h_scaled(0), 0u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    testing::internal::CaptureStderr();
    EXPECT_EQ(gte_h_scaled(0x100), 0x100u);
    EXPECT_EQ(gte_h_scaled(0x100), 0x100u);
    std::string err = testing::internal::GetCapturedStderr();
    host_services_reset_defaults();
    EXPECT_EQ(err, "lumivane: fov_scale ignored while netplay is active\n");
}

// The executor's projection hooks: the widescreen layer hears of every projected vertex
// (outside the replay sandbox), and a render pass's projection command may replace the
// rotation and translation for one command, which the executor then puts back.
uint32_t s_projected_vertices = 0, s_project_calls = 0;
void note_project(uint32_t n) { s_projected_vertices += n, ++s_project_calls; }
int s_replace_result = 0;
uint32_t s_replace_calls = 0;
int replace_translation(CPUState* cpu, uint32_t)
{
    ++s_replace_calls;
    gte_write_ctrl(cpu, 7, gte_read_ctrl(cpu, 7) * 2);  // the vertex twice as far
    return s_replace_result;
}

TEST_F(Enhancements, ExecutorProjectionHooks)
{
    GteNeighbourHooks h{};
    h.ws_note_gte_project = note_project;
    gte_set_neighbour_hooks(&h);
    struct Case {
        const char* what;
        uint32_t op;
        bool sandbox;
        uint32_t vertices, calls;
    } cases[] = {
        {"RTPS", RTPS_SF, false, 1, 1},
        {"RTPT", OP_RTPT | (1u << 19), false, 3, 1},
        {"NCLIP", OP_NCLIP, false, 0, 0},
        {"MVMVA", OP_MVMVA | (1u << 19), false, 0, 0},
        {"RTPT in the sandbox", OP_RTPT | (1u << 19), true, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s_projected_vertices = s_project_calls = 0;
        CPUState cpu{};
        setup_projection(cpu, 100, 50, 500);
        if (c.sandbox) { gte_replay_side_effects_begin(); }
        psx_hle_gte_execute(&cpu, c.op);
        if (c.sandbox) { gte_replay_side_effects_end(); }
        EXPECT_EQ(s_projected_vertices, c.vertices);
        EXPECT_EQ(s_project_calls, c.calls);
    }

    const int32_t near_sx = project_sx(100, 500), far_sx = project_sx(100, 1000);
    ASSERT_NE(near_sx, far_sx);
    g_psx_projection_command = replace_translation;
    struct Replace {
        const char* what;
        uint32_t op;
        int result;
        uint32_t calls;
        int32_t sx;
        uint32_t trz_after;
    } replaces[] = {
        {"replaced for the command", RTPS_SF, 1, 1, far_sx, 500},
        {"kept when the hook declines", RTPS_SF, 0, 1, far_sx, 1000},
        {"RTPT", OP_RTPT | (1u << 19), 1, 1, far_sx, 500},
        {"not a projection", OP_NCLIP, 1, 0, 0, 500},
    };
    for (const Replace& r : replaces) {
        SCOPED_TRACE(r.what);
        s_replace_result = r.result;
        s_replace_calls = 0;
        CPUState cpu{};
        setup_projection(cpu, 100, 0, 500);
        gte_write_data(&cpu, 4, gte_read_data(&cpu, 0));  // RTPT's last vertex as well
        psx_hle_gte_execute(&cpu, r.op);
        EXPECT_EQ(s_replace_calls, r.calls);
        if (r.calls) { EXPECT_EQ(int16_t(gte_read_data(&cpu, 14) & 0xFFFF), r.sx); }
        EXPECT_EQ(gte_read_ctrl(&cpu, 7), r.trz_after);
        // The other words the hook may change come back too (and the backing words with them).
        EXPECT_EQ(gte_read_ctrl(&cpu, 0), 0x1000u);
        EXPECT_EQ(cpu.gte_ctrl[7], r.trz_after);
    }
    g_psx_projection_command = nullptr;
}

TEST_F(Enhancements, WidescreenRatioSparesFarGeometryWhenSuppressed)
{
    const int32_t plain_near = project_sx(200, 899), plain_far = project_sx(200, 900);
    gte_set_display_aspect(16, 9);
    gte_ws_set_suppress(1);
    EXPECT_EQ(project_sx(200, 900), plain_far);
    EXPECT_NEAR(project_sx(200, 899) - 160, (plain_near - 160) * 3 / 4, 1);
    uint32_t mn, mx, n;
    int32_t far;
    gte_ws_get_sz_stats(&mn, &mx, &n, &far);
    EXPECT_EQ(mn, 899u);
    EXPECT_EQ(mx, 900u);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(far, 1);
    gte_ws_get_sz_stats(&mn, nullptr, &n, nullptr);
    EXPECT_EQ(mn, 0u);
    EXPECT_EQ(n, 0u);
    // A plain 4:3 present suspends the ratio.
    gte_ws_set_suppress(0);
    s_native_43 = 1;
    EXPECT_EQ(project_sx(200, 899), plain_near);
}

// The far statistics count each projected vertex once on every path that looks at its depth
// (suppressed widescreen, the dome rule, the all-sites marker), never in the replay sandbox or
// where no rule applies; a vertex exactly at the threshold is far.
TEST_F(Enhancements, FarStatisticsCountEachVertexOnce)
{
    const uint32_t all_sites = 0xFFFFFFF8;
    struct Case {
        const char* what;
        bool ws, suppress, dome, dome_ratio, sites, native43, sandbox;
        uint32_t count, far;
    } cases[] = {
        {"suppressed widescreen", true, true, false, false, false, false, false, 5, 3},
        {"suppressed widescreen with the dome", true, true, true, true, false, false, false, 5, 3},
        {"dome rule", false, false, true, true, false, false, false, 5, 3},
        {"dome at 1/1", false, false, true, false, false, false, false, 0, 0},
        {"dome off with a ratio", false, false, false, true, false, false, false, 0, 0},
        {"dome under a 4:3 present", false, false, true, true, false, true, false, 0, 0},
        {"all sites", true, false, true, true, true, false, false, 5, 3},
        {"plain widescreen", true, false, true, true, false, false, false, 0, 0},
        {"in the sandbox", true, true, true, true, false, false, true, 0, 0},
    };
    const uint32_t depths[] = {899, 900, 1500, 300, 2000};  // three far, two near
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gte_set_display_aspect(c.ws ? 16 : 0, c.ws ? 9 : 0);
        gte_ws_set_suppress(c.suppress);
        gte_ws_set_dome_expand(c.dome, c.dome_ratio ? 16 : 0, c.dome_ratio ? 9 : 0);
        gte_ws_configure_dome_sites(c.sites ? &all_sites : nullptr, c.sites ? 1 : 0);
        s_native_43 = c.native43;
        gte_ws_get_sz_stats(nullptr, nullptr, nullptr, nullptr);
        if (c.sandbox) { gte_replay_side_effects_begin(); }
        for (uint32_t z : depths) { project_sx(100, z); }
        if (c.sandbox) { gte_replay_side_effects_end(); }
        uint32_t mn = 1, mx = 1, n = 1;
        int32_t far = 1;
        gte_ws_get_sz_stats(&mn, &mx, &n, &far);
        EXPECT_EQ(n, c.count);
        EXPECT_EQ(far, int32_t(c.far));
        EXPECT_EQ(mn, c.count ? 300u : 0u);
        EXPECT_EQ(mx, c.count ? 2000u : 0u);
    }
    // Reading starts a new period: its minimum is of the new depths only.
    gte_set_display_aspect(16, 9);
    gte_ws_set_suppress(1);
    gte_ws_set_dome_expand(0, 0, 0);
    gte_ws_configure_dome_sites(nullptr, 0);
    s_native_43 = 0;
    project_sx(100, 2500);
    uint32_t mn = 0, mx = 0, n = 0;
    gte_ws_get_sz_stats(&mn, &mx, &n, nullptr);
    EXPECT_EQ(mn, 2500u);
    EXPECT_EQ(n, 1u);
    gte_ws_set_suppress(0);
    // The dome widens a vertex exactly at the threshold.
    gte_set_display_aspect(0, 0);
    gte_ws_set_suppress(0);
    gte_ws_configure_dome_sites(nullptr, 0);
    s_native_43 = 0;
    gte_ws_set_dome_expand(0, 0, 0);
    const int32_t plain = project_sx(150, 900);
    gte_ws_set_dome_expand(1, 16, 9);
    EXPECT_NEAR(project_sx(150, 900) - 160, (plain - 160) * 4 / 3, 1);
}

// The setters' fallbacks for invalid input, the dome site list's bounds and the dome probe.
TEST_F(Enhancements, SettersFallBackAndTheDomeProbeRecordsFarVertices)
{
    struct Fov {
        int32_t num, den;
        uint32_t h, want;
    } fovs[] = {{3, 2, 0x200, 0x300}, {0, 2, 0x200, 0x200}, {2, 0, 0x200, 0x200}, {-1, 2, 0x200, 0x200},
                {2, -1, 0x200, 0x200}, {1, 0x300, 0x200, 1}, {1, 0x200, 0x200, 1}, {3, 2, 0xC000, 0xFFFF},
                {3, 2, 0, 0}, {2, 3, 0x300, 0x200}, {3, 1, 0x100, 0x300}, {1, 1, 0x10100, 0x100}};
    for (const Fov& f : fovs) {
        EXPECT_EQ(gte_set_fov_scale(f.num, f.den), 1);
        EXPECT_EQ(gte_h_scaled(f.h), f.want) << f.num << "/" << f.den << " of " << f.h;
    }
    gte_set_fov_scale(1, 1);

    struct Aspect {
        int32_t w, h, num, den;
    } aspects[] = {{16, 9, 3, 4}, {4, 3, 1, 1}, {0, 9, 1, 1}, {16, 0, 1, 1}, {-16, 9, 1, 1}, {16, -9, 1, 1},
                   {1, 1, 4, 3}, {1, 0x40000000, 1, 1}, {0x40000000, 1, 1, 0x30000000},
                   // Reduced terms of exactly INT32_MAX are kept; beyond it, 1:1.
                   {INT32_MAX, 3, 4, INT32_MAX}, {4, INT32_MAX, INT32_MAX, 3}, {INT32_MAX, 1, 1, 1}, {1, INT32_MAX, 1, 1}};
    for (const Aspect& a : aspects) {
        gte_set_display_aspect(a.w, a.h);
        int32_t num = 0, den = 0;
        gte_ws_ratio(&num, &den);
        EXPECT_EQ(num, a.num) << a.w << ":" << a.h;
        EXPECT_EQ(den, a.den) << a.w << ":" << a.h;
    }
    gte_set_display_aspect(0, 0);

    // The dome ratio, seen on a far vertex (3a / 4b, only when 4b < 3a).
    const int32_t plain = project_sx(150, 1000) - 160;
    struct Dome {
        int32_t a, b;
        int32_t num, den;
    } domes[] = {{16, 9, 4, 3}, {4, 3, 1, 1}, {16, 12, 1, 1}, {5, 3, 5, 4}, {0, 9, 1, 1}, {16, 0, 1, 1}, {-16, 9, 1, 1},
                 {16, -9, 1, 1}, {2, 1, 3, 2}, {1, 2, 1, 1}};
    for (const Dome& d : domes) {
        gte_ws_set_dome_expand(1, d.a, d.b);
        EXPECT_NEAR(project_sx(150, 1000) - 160, plain * d.num / d.den, 1) << d.a << "/" << d.b;
    }
    gte_ws_set_dome_expand(0, 16, 9);
    EXPECT_EQ(project_sx(150, 1000) - 160, plain) << "dome off";

    // The all-sites marker counts only among the first min(n, 32) entries.
    gte_set_display_aspect(16, 9);
    const int32_t widened = project_sx(150, 500) - 160;
    uint32_t sites[40] = {};
    struct Sites {
        int at, n;
        bool null;
        bool all;
    } site_cases[] = {{0, 1, false, true}, {31, 40, false, true}, {32, 40, false, false}, {0, 0, false, false},
                      {0, -1, false, false}, {0, 1, true, false}, {3, 3, false, false}};
    gte_set_display_aspect(0, 0);
    const int32_t plain_near = project_sx(150, 500) - 160;
    ASSERT_NE(plain_near, widened);
    gte_set_display_aspect(16, 9);
    for (const Sites& c : site_cases) {
        std::fill(std::begin(sites), std::end(sites), 0x80001000u);
        sites[c.at] = 0xFFFFFFF8u;
        gte_ws_configure_dome_sites(c.null ? nullptr : sites, c.n);
        EXPECT_EQ(project_sx(150, 500) - 160, c.all ? plain_near : widened) << c.at << " of " << c.n;
    }
    gte_ws_configure_dome_sites(nullptr, 0);
    gte_set_display_aspect(0, 0);

    // The dome probe: far vertices (SZ3 at or above its threshold) under site 0, outside the sandbox.
    int32_t st[4], cn[4], mz[4];
    gte_dome_probe(1, 1000);
    for (uint32_t z : {900u, 1000u, 1500u, 1200u}) { project_sx(10, z); }
    gte_replay_side_effects_begin();
    project_sx(10, 3000);
    gte_replay_side_effects_end();
    ASSERT_EQ(gte_dome_probe_dump(st, cn, mz, 4), 1);
    EXPECT_EQ(st[0], 0);
    EXPECT_EQ(cn[0], 3);
    EXPECT_EQ(mz[0], 1500);
    EXPECT_EQ(gte_dome_probe_dump(st, cn, mz, 0), 0);
    EXPECT_EQ(gte_dome_probe_dump(nullptr, nullptr, nullptr, 4), 1);
    gte_dome_probe(1, 0);  // on again: nothing cleared; a threshold of 0 keeps 1000
    project_sx(10, 999);
    project_sx(10, 1000);
    ASSERT_EQ(gte_dome_probe_dump(st, cn, mz, 4), 1);
    EXPECT_EQ(cn[0], 4);
    gte_dome_probe(0, -5);  // off: nothing recorded
    project_sx(10, 2000);
    ASSERT_EQ(gte_dome_probe_dump(st, cn, mz, 4), 1);
    EXPECT_EQ(cn[0], 4);
    gte_dome_probe(0, 0);  // off again: still nothing cleared
    ASSERT_EQ(gte_dome_probe_dump(st, cn, mz, 4), 1);
    gte_dome_probe(1, 1800);  // on from off: cleared
    EXPECT_EQ(gte_dome_probe_dump(st, cn, mz, 4), 0);
    project_sx(10, 1700);
    project_sx(10, 1800);
    ASSERT_EQ(gte_dome_probe_dump(st, cn, mz, 4), 1);
    EXPECT_EQ(cn[0], 1);
    EXPECT_EQ(mz[0], 1800);
    gte_dome_probe(0, 1);  // a threshold of 1 is taken
    gte_dome_probe(1, 0);
    project_sx(10, 1);
    ASSERT_EQ(gte_dome_probe_dump(st, cn, mz, 4), 1);
    EXPECT_EQ(cn[0], 1);
    EXPECT_EQ(mz[0], 1);
    gte_dome_probe(0, 4000);
}

TEST_F(Enhancements, DomeRuleWidensFarGeometry)
{
    const int32_t plain_far = project_sx(150, 1000), plain_near = project_sx(150, 500);
    gte_ws_set_dome_expand(1, 4, 3);  // 4b is not below 3a: ratio stays 1/1
    EXPECT_EQ(project_sx(150, 1000), plain_far);
    gte_ws_set_dome_expand(1, 16, 9);  // 4/3
    EXPECT_NEAR(project_sx(150, 1000) - 160, (plain_far - 160) * 4 / 3, 1);
    EXPECT_EQ(project_sx(150, 500), plain_near);
    // The all-sites marker sends every projection to the dome rule instead of the widescreen ratio.
    gte_set_display_aspect(16, 9);
    const uint32_t all_sites = 0xFFFFFFF8;
    gte_ws_configure_dome_sites(&all_sites, 1);
    EXPECT_EQ(project_sx(150, 500), plain_near);
}

TEST_F(Enhancements, PostFxCaptureEnableAndRead)
{
    uint32_t before = gte_postfx_projection_enable(1);
    EXPECT_EQ(before & 1, 0u);
    uint32_t again = gte_postfx_projection_enable(1);
    EXPECT_EQ(again, before + 3);  // bit 0 set, one change counted
    EXPECT_EQ(gte_postfx_projection_enable(1), again);
    project_sx(10, 600);
    int32_t out[3];
    ASSERT_EQ(gte_postfx_projection_read(out), 1);
    EXPECT_EQ(out[0], 0x200);
    EXPECT_EQ(out[1], 160 << 16);
    EXPECT_EQ(out[2], 120 << 16);
    EXPECT_EQ(gte_postfx_projection_read(nullptr), 0);
    // A changed projection is published again; one made in the sandbox is not.
    CPUState cpu{};
    setup_projection(cpu, 10, 0, 600);
    gte_write_ctrl(&cpu, 26, 0x300);
    psx_hle_gte_execute(&cpu, RTPS_SF);
    ASSERT_EQ(gte_postfx_projection_read(out), 1);
    EXPECT_EQ(out[0], 0x300);
    gte_replay_side_effects_begin();
    project_sx(10, 600);
    gte_replay_side_effects_end();
    ASSERT_EQ(gte_postfx_projection_read(out), 1);
    EXPECT_EQ(out[0], 0x300);
    gte_postfx_projection_enable(0);
    EXPECT_EQ(gte_postfx_projection_read(out), 0);
    // Enabled again: nothing to read until a projection is captured under the new control word
    // (twice, so both parities of the control word's count are read).
    for (int round = 0; round < 2; ++round) {
        gte_postfx_projection_enable(1);
        EXPECT_EQ(gte_postfx_projection_read(out), 0) << round;
        project_sx(10, 600);
        EXPECT_EQ(gte_postfx_projection_read(out), 1) << round;
        const uint32_t on = gte_postfx_projection_enable(0);
        EXPECT_EQ(on & 1, 1u);
        EXPECT_EQ(gte_postfx_projection_enable(0), on + 1) << "off: bit 0 clear, one change counted";
    }
}

TEST_F(Enhancements, IdentityPoseOnlyAddsItsViewOffsets)
{
    gte_render_pose_set(nullptr);  // nothing to set
    RenderPose pose{};
    pose.enabled = 1;
    pose.rot[0] = pose.rot[4] = pose.rot[8] = 4096;
    pose.view[0] = 40;
    pose.view[2] = 100;
    gte_render_pose_set(&pose);
    CPUState a{}, b{};
    setup_projection(a, 10, 20, 500);
    psx_hle_gte_execute(&a, RTPS_SF);
    gte_render_pose_set(&(pose = RenderPose{}));
    setup_projection(b, 50, 20, 600);  // the same vertex moved by the offsets
    psx_hle_gte_execute(&b, RTPS_SF);
    EXPECT_EQ(gte_read_data(&a, 14), gte_read_data(&b, 14));
    EXPECT_EQ(gte_read_data(&a, 19), 600u);

    // The view alone: set, read back, kept in the pose; null pointers ignored, and
    // nothing read or written past the three values.
    const int32_t view[4] = {7, -8, 9, 1};
    gte_render_view_set(view);
    gte_render_view_set(nullptr);
    int32_t got[4] = {0, 0, 0, 55};
    gte_render_view_get(got);
    gte_render_view_get(nullptr);
    EXPECT_EQ(got[0], 7);
    EXPECT_EQ(got[1], -8);
    EXPECT_EQ(got[2], 9);
    EXPECT_EQ(got[3], 55);
    RenderPose back{};
    gte_render_pose_get(&back);
    EXPECT_EQ(back.view[1], -8);
    EXPECT_EQ(back.projective, 0);
    CPUState c{};
    setup_projection(c, 10, 20, 500);
    psx_hle_gte_execute(&c, RTPS_SF);
    EXPECT_EQ(gte_read_data(&c, 19), 509u) << "the view's Z offset moves the vertex";
}

// A pose's projective mapping: X = IR1 * scale_x / SZ3 (times H / h_ref)
// plus OFX and off_x, likewise Y; with the GPU's projective switch on, an
// sf=1 lm=0 projection uses the unsaturated sums in double precision, and the
// precision shadow gets the unclamped position and the GPU's projection record.
TEST_F(Enhancements, ProjectiveMappingReplacesTheDivide)
{
    pgxp_was_ = {pgxp_enabled(), pgxp_projection_tracking(), pgxp_preserve_projection()};
    ASSERT_EQ(pgxp_set_enabled(1), 1);
    pgxp_set_projection_tracking(1);
    pgxp_set_preserve_projection(0);
    struct Case {
        const char* what;
        int16_t vx, vy;
        int32_t tr;
        uint32_t z, op;
        int32_t h_ref, gpu;
        int32_t sx, sy;
        bool record;
    } cases[] = {
        {"mapping", 100, 50, 0, 500, RTPS_SF, 0, 0, 365, 173, false},
        {"scaled by H / h_ref", 100, 50, 0, 500, RTPS_SF, 0x100, 0, 565, 233, false},
        // IR1 and IR2 saturate at 0x7FFF while the sums / 4096 are 0x9000 and 0x8000:
        // 199.99 px against 225 and 200 px.
        {"saturated IR", 0x7000, 0x6000, 0x2000, 0x4000, RTPS_SF, 0, 0, 364, 312, false},
        {"GPU projective, sums", 0x7000, 0x6000, 0x2000, 0x4000, RTPS_SF, 0, 1, 390, 313, true},
        {"GPU projective, lm", 0x7000, 0x6000, 0x2000, 0x4000, RTPS_SF | (1u << 10), 0, 1, 364, 312, false},
        {"GPU projective, sf 0", 0x7000, 0x6000, 0x2000, 0x4000, OP_RTPS, 0, 1, 364, 312, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RenderPose pose{};
        pose.projective = 1;
        pose.h_ref = c.h_ref;
        pose.scale_x = c.vx == 100 ? 1000 << 16 : 100 << 16;
        pose.scale_y = c.vx == 100 ? 600 << 16 : 100 << 16;
        pose.off_x = 5 << 16;
        pose.off_y = -(7 << 16);
        gte_render_pose_set(&pose);
        s_gpu_projective = c.gpu;
        CPUState cpu{};
        setup_projection(cpu, c.vx, c.vy, c.z);
        gte_write_ctrl(&cpu, 5, uint32_t(c.tr));
        gte_write_ctrl(&cpu, 6, uint32_t(c.tr));
        psx_hle_gte_execute(&cpu, c.op);
        const uint32_t sxy = gte_read_data(&cpu, 14);
        EXPECT_EQ(int16_t(sxy & 0xFFFF), c.sx);
        EXPECT_EQ(int16_t(sxy >> 16), c.sy);
        EXPECT_EQ(s_noted_sxy[0], uint32_t(c.sx)) << "the widescreen layer sees the position";
        EXPECT_EQ(s_noted_sxy[1], uint32_t(c.sy));
        int32_t x = 0, y = 0;
        ASSERT_EQ(pgxp_get_gte_sxy(2, &x, &y), 1);
        EXPECT_EQ(x >> 16, c.sx) << "the shadow holds the mapped position";
        EXPECT_EQ(y >> 16, c.sy);
        float rec[4] = {};
        EXPECT_EQ(pgxp_get_gte_projection(2, sxy, rec), c.record ? 1 : 0);
        if (c.record) {
            // (off + OF) / 65536 * w + S / 4096 * scale / 65536, w = S3 / 4096.
            EXPECT_FLOAT_EQ(rec[0], 165.0f * 0x4000 + 0x9000 * 100.0f);
            EXPECT_FLOAT_EQ(rec[1], 113.0f * 0x4000 + 0x8000 * 100.0f);
            EXPECT_FLOAT_EQ(rec[2], float(0x4000));
            EXPECT_FLOAT_EQ(rec[3], 1.0f);
        }
    }
    // At SZ3 = 0 the mapping does not apply: the console's result stands.
    CPUState a{}, b{};
    setup_projection(a, 100, 50, 0);
    psx_hle_gte_execute(&a, RTPS_SF);
    const RenderPose none{};
    gte_render_pose_set(&none);
    setup_projection(b, 100, 50, 0);
    psx_hle_gte_execute(&b, RTPS_SF);
    EXPECT_EQ(gte_read_data(&a, 14), gte_read_data(&b, 14));
}

// Without a pose the shadow gets the projected position and, for sf=1 lm=0
// with tracking on, the record {w * OFX / 65536 + MAC1 * H, w * OFY / 65536 +
// MAC2 * H, w = S3 >> 12, H / 2}. With the projection preserved, a vertex whose
// IR saturated keeps the position of its sums.
TEST_F(Enhancements, ShadowOfAPlainProjection)
{
    pgxp_was_ = {pgxp_enabled(), pgxp_projection_tracking(), pgxp_preserve_projection()};
    ASSERT_EQ(pgxp_set_enabled(1), 1);
    pgxp_set_projection_tracking(1);
    struct Case {
        const char* what;
        int16_t vx;
        int32_t trx;
        uint32_t z, op;
        int32_t preserve;
        int32_t shadow_x;
        bool record;
        int32_t exact_x = 0;
    } cases[] = {
        {"tracked", 100, 0, 500, RTPS_SF, 0, 262, true},
        // From the sums: floor(S1 * H * 65536 / S3) + OFX, not the divide's approximation.
        {"preserved", 100, 0, 500, RTPS_SF, 1, 262, true, 6710886 + (160 << 16)},
        // Exact sums, but the vertex is off screen: SX clamps to 1023, the precise X (1995 + 0x3F84/65536)
        // is refused against it and the shadow keeps the divide's X (1995 + 0x40C0/65536).
        {"preserved, off screen: precise refused", 0x700, 0, 500, RTPS_SF, 1, 1995, true, 130745088},
        {"sf 0, preserved: no precise position", 100, 0, 500, OP_RTPS, 1, 4095, false},
        {"lm", 100, 0, 500, RTPS_SF | (1u << 10), 0, 262, false},
        {"sf 0, the shadow clamped", 100, 0, 500, OP_RTPS, 0, 4095, false},
        // IR1 saturates at 0x7FFF, S1 / 4096 is 0x9000; H / SZ3 is 1/32.
        {"saturated", 0x7000, 0x2000, 0x4000, RTPS_SF, 0, 1183, true},
        {"saturated, preserved", 0x7000, 0x2000, 0x4000, RTPS_SF, 1, 1312, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pgxp_set_preserve_projection(c.preserve);
        CPUState cpu{};
        setup_projection(cpu, c.vx, 50, c.z);
        gte_write_ctrl(&cpu, 5, uint32_t(c.trx));
        psx_hle_gte_execute(&cpu, c.op);
        const uint32_t sxy = gte_read_data(&cpu, 14);
        int32_t x = 0, y = 0;
        ASSERT_EQ(pgxp_get_gte_sxy(2, &x, &y), 1);
        EXPECT_EQ(x >> 16, c.shadow_x);
        if (c.exact_x) {
            EXPECT_EQ(x, c.exact_x);
        }
        float rec[4] = {};
        ASSERT_EQ(pgxp_get_gte_projection(2, sxy, rec), c.record ? 1 : 0);
        if (!c.record) continue;
        const float w = float(c.z), mac1 = float(c.vx + c.trx);
        EXPECT_FLOAT_EQ(rec[0], w * 160 + mac1 * 0x200);
        EXPECT_FLOAT_EQ(rec[1], w * 120 + 50 * 0x200);
        EXPECT_FLOAT_EQ(rec[2], w);
        EXPECT_FLOAT_EQ(rec[3], 256.0f);
    }
}

TEST_F(Enhancements, GeometryCacheHitsStaleAndAmbiguous)
{
    gte_geometry_correction_set(1);
    ASSERT_EQ(pgxp_enabled(), 1);
    CPUState cpu{};
    setup_projection(cpu, 101, -37, 512, 341);
    psx_hle_gte_execute(&cpu, RTPS_SF);
    uint32_t sxy = gte_read_data(&cpu, 14);
    uint32_t flags = 0;
    int64_t q = gte_divide(341, 512, &flags);
    int32_t x, y;
    ASSERT_EQ(gte_geometry_correction_lookup(sxy, &x, &y), 1);
    EXPECT_EQ(x, q * 101 + (160 << 16));
    EXPECT_EQ(y, q * -37 + (120 << 16));

    // Re-enabling starts a new generation: the cell is stale.
    gte_geometry_correction_set(1);
    EXPECT_EQ(gte_geometry_correction_lookup(sxy, &x, &y), 0);
    int32_t lookups, hits, unrec, ambig;
    gte_geometry_correction_stats(&lookups, &hits, &unrec, &ambig);
    EXPECT_EQ(unrec, 1);

    // Two different precise positions on one screen cell make it ambiguous.
    psx_hle_gte_execute(&cpu, RTPS_SF);
    setup_projection(cpu, 101, -37, 513, 341);
    psx_hle_gte_execute(&cpu, RTPS_SF);
    ASSERT_EQ(gte_read_data(&cpu, 14), sxy);
    EXPECT_EQ(gte_geometry_correction_lookup(sxy, &x, &y), 0);
    gte_geometry_correction_stats(nullptr, nullptr, nullptr, &ambig);
    EXPECT_EQ(ambig, 1);
}

// A second projection onto a cell of the current generation leaves it alone
// when it brings the same precise position and makes it ambiguous when
// either coordinate differs.
TEST_F(Enhancements, ACellTurnsAmbiguousWhenEitherPreciseCoordinateDiffers)
{
    struct Vertex {
        int16_t vx, vy;
        uint32_t z;
    };
    const struct {
        const char* what;
        Vertex first, second;
        bool hit;
    } cases[] = {
        {"the same position again", {101, -37, 512}, {101, -37, 512}, true},
        {"another X only", {101, 0, 512}, {101, 0, 513}, false},
        {"another Y only", {0, -37, 512}, {0, -37, 513}, false},
        {"both", {101, -37, 512}, {101, -37, 513}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gte_geometry_correction_set(1);  // a new generation: every cell stale
        CPUState cpu{};
        uint32_t sxy[2];
        int i = 0;
        for (const Vertex& v : {c.first, c.second}) {
            setup_projection(cpu, v.vx, v.vy, v.z, 341);
            psx_hle_gte_execute(&cpu, RTPS_SF);
            sxy[i++] = gte_read_data(&cpu, 14);
        }
        ASSERT_EQ(sxy[0], sxy[1]) << "both land on one screen cell";
        uint32_t flags = 0;
        const int64_t q = gte_divide(341, c.first.z, &flags);
        int32_t x = 0, y = 0;
        ASSERT_EQ(gte_geometry_correction_lookup(sxy[0], &x, &y), c.hit ? 1 : 0);
        int32_t ambig = -1;
        gte_geometry_correction_stats(nullptr, nullptr, nullptr, &ambig);
        EXPECT_EQ(ambig, c.hit ? 0 : 1);
        if (c.hit) {
            EXPECT_EQ(x, q * c.first.vx + (160 << 16));
            EXPECT_EQ(y, q * c.first.vy + (120 << 16));
        }
    }
}

// Guest code run speculatively (a render pass, a replay in the sandbox)
// writes nothing into the precision tables: the cache keeps its cells and
// the NCLIP memory keeps no precise sign from inside the scope.
TEST_F(Enhancements, ScopesLeaveThePrecisionTablesAsTheyWere)
{
    s_precise_nclip = 1;
    const uint32_t v[3] = {(100u << 16) | 0x3FF, (10u << 16) | 500, (200u << 16) | 400};
    const int32_t px[3] = {1100 << 16, 500 << 16, 400 << 16};
    // One vertex clamped at SX 1023 whose precise X is 1100: a horizontally saturated NCLIP.
    const auto nclip = [&](CPUState& cpu) {
        for (uint32_t i = 0; i < 3; ++i) {
            gte_write_data(&cpu, 12 + i, v[i]);
            gte_write_data(&cpu, 17 + i, 1000);
            pgxp_test_seed_gte_sxy(i, v[i], px[i], int32_t(v[i] >> 16) << 16, 1000, 1);
        }
        gte_write_ctrl(&cpu, 26, 0x200);
        psx_hle_gte_execute(&cpu, OP_NCLIP);
        return int32_t(gte_read_data(&cpu, 24));
    };
    const struct {
        const char* what;
        int32_t (*begin)();
        void (*end)();
    } scopes[] = {
        {"speculative", gte_precision_speculative_begin, gte_precision_speculative_end},
        {"replay sandbox", gte_replay_side_effects_begin, [] { gte_replay_side_effects_end(); }},
    };
    for (const auto& scope : scopes) {
        SCOPED_TRACE(scope.what);
        gte_geometry_correction_set(1);
        CPUState cpu{};
        setup_projection(cpu, 101, -37, 512, 341);
        psx_hle_gte_execute(&cpu, RTPS_SF);
        const uint32_t kept = gte_read_data(&cpu, 14);
        int32_t x0 = 0, y0 = 0;
        ASSERT_EQ(gte_geometry_correction_lookup_probe(kept, &x0, &y0), 1);
        const int32_t native = nclip(cpu);
        int32_t sign = 0;
        ASSERT_EQ(gte_nclip_native_wide_sign(native, &sign), 1);

        scope.begin();
        setup_projection(cpu, 101, -37, 513, 341);  // the same cell, another precise position
        psx_hle_gte_execute(&cpu, RTPS_SF);
        ASSERT_EQ(gte_read_data(&cpu, 14), kept);
        setup_projection(cpu, -50, 60, 700, 341);  // a cell nothing wrote before
        psx_hle_gte_execute(&cpu, RTPS_SF);
        const uint32_t fresh = gte_read_data(&cpu, 14);
        ASSERT_EQ(nclip(cpu), native);
        scope.end();

        int32_t x1 = 0, y1 = 0;
        EXPECT_EQ(gte_geometry_correction_lookup_probe(kept, &x1, &y1), 1) << "not made ambiguous";
        EXPECT_EQ(x1, x0);
        EXPECT_EQ(y1, y0);
        EXPECT_EQ(gte_geometry_correction_lookup_probe(fresh, nullptr, nullptr), 0) << "not written";
        EXPECT_EQ(gte_nclip_native_wide_sign(native, &sign), 0) << "no precise sign from inside the scope";
        EXPECT_EQ(gte_nclip_native_wide_previous_sign(native, &sign), 0) << "nor one kept across it";
    }
}

TEST_F(Enhancements, SpeculativeScopeHidesTheCache)
{
    gte_precision_speculative_begin();
    gte_geometry_correction_set(1);
    int32_t lookups = -1;
    EXPECT_EQ(gte_geometry_correction_lookup(0, nullptr, nullptr), 0);
    gte_geometry_correction_stats(&lookups, nullptr, nullptr, nullptr);
    EXPECT_EQ(lookups, 0);
    gte_precision_speculative_end();
}

TEST_F(Enhancements, CheckpointRollbackRestoresCellsAndGeneration)
{
    gte_geometry_correction_set(1);
    CPUState cpu{};
    setup_projection(cpu, 101, -37, 512, 341);
    psx_hle_gte_execute(&cpu, RTPS_SF);
    uint32_t first = gte_read_data(&cpu, 14);
    int32_t x0, y0;
    ASSERT_EQ(gte_geometry_correction_lookup_probe(first, &x0, &y0), 1);

    gte_precision_checkpoint_begin();
    setup_projection(cpu, -50, 60, 700, 341);
    psx_hle_gte_execute(&cpu, RTPS_SF);
    uint32_t second = gte_read_data(&cpu, 14);
    EXPECT_EQ(gte_geometry_correction_lookup_probe(second, nullptr, nullptr), 1);
    gte_precision_checkpoint_rollback();

    EXPECT_EQ(gte_geometry_correction_lookup_probe(second, nullptr, nullptr), 0);
    int32_t x1, y1;
    ASSERT_EQ(gte_geometry_correction_lookup_probe(first, &x1, &y1), 1);
    EXPECT_EQ(x1, x0);
    EXPECT_EQ(y1, y0);
}

// The cache is indexed by the native screen position: each cell of
// -1023..1022 keeps its own precise position, the clamp columns and rows
// (-1024, 1023) are never written, and a lookup outside the grid answers 0
// without counting.
TEST_F(Enhancements, GeometryCacheCoversTheScreenGridButItsEdges)
{
    gte_geometry_correction_set(1);
    const int32_t edges[] = {-1024, -1023, -1, 0, 1022, 1023};
    const auto word = [](int32_t sx, int32_t sy) { return (uint32_t(uint16_t(sy)) << 16) | uint16_t(sx); };
    uint32_t flags = 0;
    const int64_t q = gte_divide(0x200, 0x200, &flags);  // H = SZ: one pixel per unit
    CPUState cpu{};
    for (int32_t sx : edges)
        for (int32_t sy : edges) {
            setup_projection(cpu, int16_t(sx - 160), int16_t(sy - 120), 0x200, 0x200);
            psx_hle_gte_execute(&cpu, RTPS_SF);
            ASSERT_EQ(gte_read_data(&cpu, 14), word(sx, sy)) << sx << "," << sy;
        }
    const auto inside = [](int32_t v) { return v >= -1023 && v <= 1022; };
    for (int32_t sx : edges)
        for (int32_t sy : edges) {
            int32_t x = 0, y = 0;
            const bool hit = inside(sx) && inside(sy);
            ASSERT_EQ(gte_geometry_correction_lookup(word(sx, sy), &x, &y), hit ? 1 : 0) << sx << "," << sy;
            if (!hit) continue;
            EXPECT_EQ(x, q * (sx - 160) + (160 << 16)) << sx << "," << sy;
            EXPECT_EQ(y, q * (sy - 120) + (120 << 16)) << sx << "," << sy;
        }
    int32_t lookups = 0, hits = 0, stale = 0;
    gte_geometry_correction_stats(&lookups, &hits, &stale, nullptr);
    EXPECT_EQ(lookups, 36);
    EXPECT_EQ(hits, 16);
    EXPECT_EQ(stale, 20);
    for (uint32_t outside : {word(1024, 0), word(-1025, 0), word(0, 1024), word(0, -1025), word(1024, 1024)})
        EXPECT_EQ(gte_geometry_correction_lookup(outside, nullptr, nullptr), 0) << std::hex << outside;
    gte_geometry_correction_stats(&lookups, nullptr, nullptr, nullptr);
    EXPECT_EQ(lookups, 36) << "a lookup outside the grid is not counted";

    // Without the precision shadow's position fallback nothing is written;
    // with correction off nothing is looked up, not even counted.
    gte_geometry_correction_set(1);
    pgxp_set_position_fallback(0);
    setup_projection(cpu, 0, 0, 0x200, 0x200);
    psx_hle_gte_execute(&cpu, RTPS_SF);
    pgxp_set_position_fallback(1);
    EXPECT_EQ(gte_geometry_correction_lookup_probe(word(160, 120), nullptr, nullptr), 0);
    gte_geometry_correction_set(0);
    EXPECT_EQ(gte_geometry_correction_lookup(word(160, 120), nullptr, nullptr), 0);
    gte_geometry_correction_stats(&lookups, nullptr, nullptr, nullptr);
    EXPECT_EQ(lookups, 0);
}

// The NCLIP statistics tables hold 256 entries: a key's first slot is
// (key * 0x9E3779B1) >> 24, slots are probed two at a time, and a key that
// finds none is dropped. The dump lists the entries in table order.
TEST_F(Enhancements, NclipSiteStatisticsFollowTheProbeRule)
{
    gte_nclip_stats_reset();
    struct Slot {
        uint32_t key = 0, count = 0, frame = 0;
    } model[256];
    const auto place = [&](uint32_t key, uint32_t frame) {
        uint32_t i = (key * 0x9E3779B1u) >> 24;
        for (int step = 0; step < 128; ++step, i += 2)
            for (uint32_t j : {i & 255u, (i + 1) & 255u})
                if (model[j].count == 0 || model[j].key == key) {
                    model[j] = {key, model[j].count + 1, frame};
                    return;
                }
    };
    // Key 0 first, keys that share first slots, repeats, and more keys than
    // slots, so that the last ones are dropped.
    std::vector<uint32_t> keys = {0, 0, 1};
    for (uint32_t k = 0; k < 320; ++k) keys.push_back(0x80010000u + 4 * (k % 300) + (k / 300));
    uint32_t frame = 0;
    for (uint32_t key : keys) {
        s_frame_count = ++frame;
        EXPECT_EQ(gte_nclip_exact_sign(-7, key), -1);
        place(key, frame);
    }
    s_frame_count = 0;
    std::vector<GteNclipStatEntry> items(300);
    const int32_t n = gte_nclip_site_stats(items.data(), int32_t(items.size()));
    std::vector<GteNclipStatEntry> expected;
    for (const Slot& m : model)
        if (m.count) expected.push_back({m.key, m.count, 0, m.count, m.frame});
    ASSERT_EQ(n, int32_t(expected.size()));
    ASSERT_EQ(n, 256);
    for (int32_t i = 0; i < n; ++i) {
        const GteNclipStatEntry& got = items[size_t(i)];
        const GteNclipStatEntry& want = expected[size_t(i)];
        EXPECT_EQ(got.key, want.key) << i;
        EXPECT_EQ(got.count, want.count) << std::hex << want.key;
        EXPECT_EQ(got.third, 0u) << std::hex << want.key;
        EXPECT_EQ(got.fourth, want.fourth) << std::hex << want.key << " (no precise sign matched)";
        EXPECT_EQ(got.last_frame, want.last_frame) << std::hex << want.key;
    }
    EXPECT_EQ(gte_nclip_site_stats(items.data(), 3), 3);
    EXPECT_EQ(items[2].key, expected[2].key);
    EXPECT_EQ(gte_nclip_site_stats(nullptr, 1000), 256);
    EXPECT_EQ(gte_nclip_func_stats(items.data(), 300), 0) << "the sites' table only";

    // 257 keys that all start at slot 200 fill the table in probe order; the last is dropped.
    gte_nclip_stats_reset();
    const uint32_t inverse = [] {
        uint32_t x = 0x9E3779B1u;
        for (int i = 0; i < 5; ++i) x *= 2 - 0x9E3779B1u * x;
        return x;
    }();
    for (uint32_t j = 0; j <= 256; ++j) gte_nclip_exact_sign(3, ((200u << 24) + j * 0x100u) * inverse);
    ASSERT_EQ(gte_nclip_site_stats(items.data(), 300), 256);
    for (uint32_t slot = 0; slot < 256; ++slot) {
        const uint32_t j = (slot + 256 - 200) % 256;  // slot 200 took key 0, 201 key 1, ...
        EXPECT_EQ(items[slot].key, ((200u << 24) + j * 0x100u) * inverse) << slot;
    }

    // Inside a speculative scope or the sandbox nothing is counted.
    gte_nclip_stats_reset();
    gte_precision_speculative_begin();
    gte_nclip_exact_sign(1, 0x1234);
    gte_nclip_zero_positive(0, 0x1234);
    gte_precision_speculative_end();
    gte_replay_side_effects_begin();
    gte_nclip_exact_sign(1, 0x1234);
    gte_nclip_zero_positive(0, 0x1234);
    gte_replay_side_effects_end();
    EXPECT_EQ(gte_nclip_site_stats(nullptr, 256), 0);
}

// Each precise NCLIP is counted under the guest PC of the last store (1
// when none is known): how often, how often the precise sign disagreed
// with MAC0, and how often a vertex sat at a clamp column. The sites that
// branch on it count whether they took the precise answer.
// Each dump lists its own table's 256 slots and nothing beside them: here
// one entry in slot 0 of each table.
TEST_F(Enhancements, NclipStatisticsDumpsHoldOnlyTheirOwnTable)
{
    s_precise_nclip = 1;
    gte_nclip_stats_reset();
    gte_nclip_exact_sign(5, 0);  // site 0 probes slot 0 first
    constexpr uint32_t kSlot0Caller = 0x0E8B2F51u;  // (key * 0x9E3779B1) >> 24 == 0
    CPUState cpu{};
    gte_write_ctrl(&cpu, 26, 0x200);
    for (uint32_t i = 0; i < 3; ++i) {
        const uint32_t v = 10 * i;
        gte_write_data(&cpu, 12 + i, v);
        gte_write_data(&cpu, 17 + i, 1000);
        pgxp_test_seed_gte_sxy(i, v, int32_t(v) << 16, i == 0 ? 0x8000 : 0, 1000, 1);
    }
    g_debug_last_store_pc = kSlot0Caller;
    psx_hle_gte_execute(&cpu, OP_NCLIP);
    g_debug_last_store_pc = 0;
    std::vector<GteNclipStatEntry> items(300);
    ASSERT_EQ(gte_nclip_func_stats(items.data(), 300), 1);
    EXPECT_EQ(items[0].key, kSlot0Caller);
    ASSERT_EQ(gte_nclip_site_stats(items.data(), 300), 1);
    EXPECT_EQ(items[0].key, 0u);
    gte_nclip_stats_reset();
}

TEST_F(Enhancements, NclipCallersAndSitesAreCounted)
{
    s_precise_nclip = 1;
    gte_nclip_exact_set_enabled(1);
    gte_nclip_stats_reset();
    struct Case {
        uint32_t store_pc;
        int32_t x[3];     // native X of the three vertices on row 0; precise X the same
        int32_t dy0;      // the first vertex's precise Y (16.16) below its row
        bool disagree, edge;
        int32_t y2 = 0;   // the third vertex's row (its precise Y the same)
    } cases[] = {
        {0x80011000u, {0, 10, 20}, 0x8000, true, false},    // MAC0 0, precise positive
        {0x80011000u, {1023, 10, 20}, 0, false, true},      // all on one line: no sign either way
        {0x80012000u, {0, 10, -1024}, 0, false, true},
        {0x80012000u, {0, 10, 20}, 0, false, false},
        {0, {0, 10, 20}, 0x8000, true, false},
        {0x80013000u, {20, 10, 0}, 0x8000, true, false},    // MAC0 0, precise negative
        {0x80013000u, {0, 1, 0}, 0, false, false, 1},       // MAC0 1, precise positive
        {0x80013000u, {0, 1, 1}, 0, false, false, -1},      // MAC0 -1, precise negative
    };
    std::map<uint32_t, std::array<uint32_t, 3>> want;
    uint64_t disagreements_before = 0;
    gte_nclip_precise_stats(nullptr, nullptr, &disagreements_before);
    uint64_t disagreeing = 0;
    s_frame_count = 40;
    for (const Case& c : cases) {
        CPUState cpu{};
        gte_write_ctrl(&cpu, 26, 0x200);
        for (uint32_t i = 0; i < 3; ++i) {
            const int32_t y = i == 2 ? c.y2 : 0;
            const uint32_t v = (uint32_t(y) << 16) | uint16_t(c.x[i]);
            gte_write_data(&cpu, 12 + i, v);
            gte_write_data(&cpu, 17 + i, 1000);
            pgxp_test_seed_gte_sxy(i, v, c.x[i] * 65536, (y << 16) + (i == 0 ? c.dy0 : 0), 1000, 1);
        }
        g_debug_last_store_pc = c.store_pc;
        psx_hle_gte_execute(&cpu, OP_NCLIP);
        auto& w = want[c.store_pc ? c.store_pc : 1];
        w[0] += 1, w[1] += c.disagree, w[2] += c.edge;
        disagreeing += c.disagree;
    }
    g_debug_last_store_pc = 0;
    GteNclipStatEntry items[8] = {};
    ASSERT_EQ(gte_nclip_func_stats(items, 8), 4);
    for (const GteNclipStatEntry& e : items) {
        if (!e.count) continue;
        ASSERT_TRUE(want.count(e.key)) << std::hex << e.key;
        EXPECT_EQ(e.count, want[e.key][0]) << std::hex << e.key;
        EXPECT_EQ(e.third, want[e.key][1]) << std::hex << e.key;
        EXPECT_EQ(e.fourth, want[e.key][2]) << std::hex << e.key;
        EXPECT_EQ(e.last_frame, 40u);
    }
    uint64_t hits = 0, fallbacks = 0, disagreements = 0;
    gte_nclip_precise_stats(&hits, &fallbacks, &disagreements);
    EXPECT_EQ(disagreements - disagreements_before, disagreeing);

    // The last NCLIP: MAC0 -1 and a negative precise sign; the site counts
    // a precise answer that agreed.
    ASSERT_EQ(gte_nclip_exact_sign(-1, 0x800D0000u), -1);
    // The next: MAC0 0 with a positive precise area.
    {
        CPUState cpu{};
        gte_write_ctrl(&cpu, 26, 0x200);
        for (uint32_t i = 0; i < 3; ++i) {
            gte_write_data(&cpu, 12 + i, 10 * i);
            gte_write_data(&cpu, 17 + i, 1000);
            pgxp_test_seed_gte_sxy(i, 10 * i, int32_t(10 * i) << 16, i == 0 ? 0x8000 : 0, 1000, 1);
        }
        psx_hle_gte_execute(&cpu, OP_NCLIP);
    }

    // The last NCLIP: MAC0 0 with a positive precise area. The exact-sign
    // site counts a disagreement; the zero site counts a positive answer,
    // and an undecided one for a flag it does not decide.
    ASSERT_EQ(gte_nclip_exact_sign(0, 0x800A0000u), 1);
    ASSERT_EQ(gte_nclip_exact_sign(5, 0x800A0000u), 1) << "another MAC0: the native sign";
    ASSERT_EQ(gte_nclip_zero_positive(0, 0x800B0000u), 1);
    ASSERT_EQ(gte_nclip_zero_positive(0, 0x800B0000u), 1);
    ASSERT_EQ(gte_nclip_zero_positive(1, 0x800B0000u), 0);
    GteNclipStatEntry sites[4] = {};
    ASSERT_EQ(gte_nclip_site_stats(sites, 4), 3);
    for (const GteNclipStatEntry& e : sites) {
        if (!e.count) continue;
        EXPECT_EQ(e.last_frame, 40u) << std::hex << e.key;
        if (e.key == 0x800D0000u) {
            EXPECT_EQ(e.count, 1u);
            EXPECT_EQ(e.third, 0u) << "the precise sign agreed with MAC0's";
            EXPECT_EQ(e.fourth, 0u);
        }
        if (e.key == 0x800A0000u) {
            EXPECT_EQ(e.count, 2u);
            EXPECT_EQ(e.third, 1u) << "the precise sign taken against MAC0's";
            EXPECT_EQ(e.fourth, 1u) << "no precise sign for MAC0 5";
        } else if (e.key == 0x800B0000u) {
            EXPECT_EQ(e.count, 3u);
            EXPECT_EQ(e.third, 2u) << "answered positive twice";
            EXPECT_EQ(e.fourth, 1u) << "the set flag is not decided";
        }
    }

    gte_nclip_exact_set_enabled(0);
    EXPECT_EQ(gte_nclip_exact_sign(0, 0x800C0000u), 0) << "exact NCLIP off: the native sign";
    gte_nclip_exact_set_enabled(1);
    s_frame_count = 0;

    // Without the widescreen precise-NCLIP switch no precise sign is kept.
    gte_nclip_precise_stats(&hits, nullptr, nullptr);
    s_precise_nclip = 0;
    CPUState cpu{};
    gte_write_ctrl(&cpu, 26, 0x200);
    for (uint32_t i = 0; i < 3; ++i) {
        gte_write_data(&cpu, 12 + i, 10 * i);
        gte_write_data(&cpu, 17 + i, 1000);
        pgxp_test_seed_gte_sxy(i, 10 * i, int32_t(10 * i) << 16, i == 0 ? 0x8000 : 0, 1000, 1);
    }
    psx_hle_gte_execute(&cpu, OP_NCLIP);
    EXPECT_EQ(gte_nclip_exact_sign(0, 0x800C0000u), 0);
    uint64_t hits_after = 0;
    gte_nclip_precise_stats(&hits_after, nullptr, nullptr);
    EXPECT_EQ(hits_after, hits);
    gte_nclip_exact_set_enabled(0);
    s_frame_count = 0;
}

// A saturated NCLIP (one vertex clamped at SX 1023, precise X 1100) whose
// precise sign, negative, is not MAC0's (270), and that MAC0.
int32_t saturated_nclip(CPUState& cpu)
{
    const uint32_t v[3] = {(100u << 16) | 0x3FF, (190u << 16) | 465, (200u << 16) | 400};
    const int32_t px[3] = {1100 << 16, 465 << 16, 400 << 16};
    gte_write_ctrl(&cpu, 26, 0x200);
    for (uint32_t i = 0; i < 3; ++i) {
        gte_write_data(&cpu, 12 + i, v[i]);
        gte_write_data(&cpu, 17 + i, 1000);
        pgxp_test_seed_gte_sxy(i, v[i], px[i], int32_t(v[i] >> 16) << 16, 1000, 1);
    }
    psx_hle_gte_execute(&cpu, OP_NCLIP);
    return int32_t(gte_read_data(&cpu, 24));
}

// Whether the precise NCLIP memory still answers for `native`: the exact
// sign (checked only against the valid flag) and the wide sign.
std::pair<bool, bool> nclip_remembered(int32_t native)
{
    gte_nclip_exact_set_enabled(1);
    const bool exact = gte_nclip_exact_sign(native, 0x80010000u) == -1;
    gte_nclip_exact_set_enabled(0);
    return {exact, gte_nclip_native_wide_sign(native, nullptr) == 1};
}

// A precise word of guest memory stored from SXY2 by SWC2, as its record.
constexpr uint32_t kWordAddr = 0x80040000u, kWord = (30u << 16) | 40u;
void store_precise_word(uint32_t reg = 14)
{
    for (uint32_t i = 0; i < 4; ++i) pgxp_test_seed_gte_sxy(i, kWord, (40 << 16) + 0x4000, 30 << 16, 700, 1);
    gte_precision_store_word(kWordAddr, reg);
}
bool precise_word_recorded() { return pgxp_load_precise_word(kWordAddr, kWord, nullptr, nullptr, nullptr) == 1; }

// Loading a machine state, switching correction on and the end of a
// speculative scope in which the state was loaded forget what the precision
// tables knew: the cache's cells, the NCLIP memory and the word records.
TEST_F(Enhancements, TimelineInvalidationForgetsThePrecisionTables)
{
    s_precise_nclip = 1;
    pgxp_was_ = {pgxp_enabled(), pgxp_projection_tracking(), pgxp_preserve_projection()};
    enum How { LOAD, CONTEXT_REPLACED, SWITCH_ON, LOAD_IN_SCOPE, LOAD_IN_NESTED_SCOPE, LOAD_BEFORE_NESTED_SCOPE, SCOPE_ONLY };
    const struct {
        const char* what;
        How how;
        bool forgets;
    } cases[] = {
        {"a state load", LOAD, true},
        {"the CPU context replaced and canonicalised", CONTEXT_REPLACED, true},
        {"correction switched on again", SWITCH_ON, true},
        {"a state load in a speculative scope", LOAD_IN_SCOPE, true},
        {"a state load in a nested speculative scope", LOAD_IN_NESTED_SCOPE, true},
        {"a state load, then a nested speculative scope", LOAD_BEFORE_NESTED_SCOPE, true},
        {"a speculative scope without a load", SCOPE_ONLY, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gte_geometry_correction_set(1);
        CPUState cpu{};
        setup_projection(cpu, 101, -37, 512, 341);
        psx_hle_gte_execute(&cpu, RTPS_SF);
        const uint32_t cell = gte_read_data(&cpu, 14);
        const int32_t native = saturated_nclip(cpu);
        store_precise_word();
        ASSERT_TRUE(precise_word_recorded());
        ASSERT_EQ(nclip_remembered(native), std::make_pair(true, true));
        switch (c.how) {
        case LOAD: gte_precision_timeline_invalidate(); break;
        case CONTEXT_REPLACED: gte_canonicalize_cpu_state(&cpu); break;
        case SWITCH_ON: gte_geometry_correction_set(1); break;
        case LOAD_IN_SCOPE:
        case LOAD_IN_NESTED_SCOPE:
        case LOAD_BEFORE_NESTED_SCOPE:
        case SCOPE_ONLY:
            ASSERT_EQ(gte_precision_speculative_begin(), 1);
            if (c.how == LOAD_BEFORE_NESTED_SCOPE) {
                gte_precision_timeline_invalidate();
                ASSERT_EQ(gte_precision_speculative_begin(), 2);
                gte_precision_speculative_end();
            }
            if (c.how == LOAD_IN_NESTED_SCOPE) {
                ASSERT_EQ(gte_precision_speculative_begin(), 2);
                gte_precision_timeline_invalidate();
                gte_precision_speculative_end();
                EXPECT_TRUE(nclip_remembered(native).first) << "applied only when the outermost scope ends";
            }
            if (c.how == LOAD_IN_SCOPE) gte_precision_timeline_invalidate();
            EXPECT_EQ(gte_nclip_native_wide_sign(native, nullptr), 0) << "nothing answers inside the scope";
            EXPECT_EQ(gte_precision_load_word(kWordAddr, kWord, nullptr, nullptr, nullptr), 0);
            if (c.how != SCOPE_ONLY) {
                EXPECT_TRUE(nclip_remembered(native).first) << "the load waits for the scope's end";
            }
            gte_precision_speculative_end();
            break;
        }
        const bool kept = !c.forgets;
        EXPECT_EQ(gte_geometry_correction_lookup_probe(cell, nullptr, nullptr), kept ? 1 : 0);
        EXPECT_EQ(nclip_remembered(native), std::make_pair(kept, kept));
        EXPECT_EQ(precise_word_recorded(), kept || c.how == SWITCH_ON);
        int32_t x = 0;
        EXPECT_EQ(gte_precision_load_word(kWordAddr, kWord, &x, nullptr, nullptr), kept || c.how == SWITCH_ON ? 1 : 0);
    }
    gte_precision_speculative_end();  // nothing open: nothing happens
    EXPECT_EQ(gte_precision_speculative_begin(), 1);
    gte_precision_speculative_end();
}

// Only SWC2 of SXY0-SXYP records a precise word, and not inside the replay
// sandbox; a speculative scope and the sandbox keep the precision shadow
// quiet and hand it back when they end.
TEST_F(Enhancements, PreciseWordsAreStoredOnlyFromScreenRegistersOutsideScopes)
{
    pgxp_was_ = {pgxp_enabled(), pgxp_projection_tracking(), pgxp_preserve_projection()};
    ASSERT_EQ(pgxp_set_enabled(1), 1);
    for (uint32_t reg : {11u, 12u, 13u, 14u, 15u, 16u}) {
        pgxp_invalidate_all();
        // The neighbours hold the same precise shadow: only the register number keeps them out.
        PGXPValue v{};
        v.x = (40 << 16) + 0x4000, v.y = 30 << 16, v.z = 700, v.value = kWord;
        v.flags = PGXP_VALID_X | PGXP_VALID_Y | PGXP_VALID_Z;
        for (uint32_t other : {11u, 16u}) pgxp_test_seed_gte(2, other, &v, 1, 0, 0);
        store_precise_word(reg);
        EXPECT_EQ(precise_word_recorded(), reg >= 12 && reg <= 15) << reg;
    }
    EXPECT_EQ(gte_replay_side_effects_end(), 0) << "no sandbox to end";
    ASSERT_EQ(gte_replay_side_effects_begin(), 1);
    EXPECT_EQ(gte_replay_side_effects_begin(), 0) << "already on";
    EXPECT_EQ(pgxp_active(), 0) << "the shadow's own rules are quiet in the sandbox";
    pgxp_invalidate_all();
    store_precise_word();
    EXPECT_FALSE(precise_word_recorded());
    CPUState cpu{};
    setup_projection(cpu, 101, -37, 512, 341);
    psx_hle_gte_execute(&cpu, RTPS_SF);
    EXPECT_EQ(pgxp_get_gte_sxy_checked(2, gte_read_data(&cpu, 14), 1, nullptr, nullptr), 0)
        << "a projection in the sandbox leaves no shadow";
    EXPECT_EQ(gte_replay_side_effects_end(), 1);
    EXPECT_EQ(gte_replay_side_effects_end(), 0);
    EXPECT_EQ(pgxp_active(), 1);
    store_precise_word();
    EXPECT_TRUE(precise_word_recorded()) << "the shadow runs again after the sandbox";

    pgxp_invalidate_all();
    gte_precision_speculative_begin();
    store_precise_word();
    gte_precision_speculative_end();
    EXPECT_FALSE(precise_word_recorded()) << "nothing recorded inside a speculative scope";
    store_precise_word();
    EXPECT_TRUE(precise_word_recorded()) << "the shadow runs again after the scope";
}

// A render-pass checkpoint rolls back the cache cells written after it (each
// logged once, nested checkpoints rolled back by the outermost), the word
// records, the speculative depth, and the generation when it was advanced
// meanwhile: NCLIP results made after it then no longer answer.
TEST_F(Enhancements, CheckpointRollbackRestoresWhatTheRenderPassChanged)
{
    s_precise_nclip = 1;
    gte_geometry_correction_set(1);
    CPUState cpu{};
    const auto project = [&](int16_t vx, uint32_t z) {
        setup_projection(cpu, vx, -37, z, 341);
        psx_hle_gte_execute(&cpu, RTPS_SF);
        return gte_read_data(&cpu, 14);
    };
    const uint32_t cell = project(101, 512);
    int32_t x0 = 0;
    ASSERT_EQ(gte_geometry_correction_lookup_probe(cell, &x0, nullptr), 1);
    store_precise_word();

    for (int round = 0; round < 2; ++round) {  // the second finds the cell logged anew
        SCOPED_TRACE(round);
        gte_precision_checkpoint_begin();
        gte_precision_checkpoint_begin();
        ASSERT_EQ(project(101, 513), cell);  // ambiguous now
        const uint32_t other = project(-50, 700);
        pgxp_invalidate_all();
        gte_precision_checkpoint_rollback();
        EXPECT_EQ(gte_geometry_correction_lookup_probe(cell, nullptr, nullptr), 0) << "the inner rollback waits";
        gte_precision_checkpoint_rollback();
        int32_t x1 = 0;
        EXPECT_EQ(gte_geometry_correction_lookup_probe(cell, &x1, nullptr), 1);
        EXPECT_EQ(x1, x0);
        EXPECT_EQ(gte_geometry_correction_lookup_probe(other, nullptr, nullptr), 0);
        EXPECT_TRUE(precise_word_recorded()) << "the word records come back too";
    }

    // A scope left open by the pass is closed by the rollback.
    gte_precision_checkpoint_begin();
    gte_precision_speculative_begin();
    gte_precision_checkpoint_rollback();
    EXPECT_EQ(gte_geometry_correction_lookup_probe(cell, nullptr, nullptr), 1);
    EXPECT_EQ(gte_precision_speculative_begin(), 1);
    gte_precision_speculative_end();

    // Correction switched on again inside the pass: the old generation and
    // its cells come back, the NCLIP made in the pass does not answer.
    gte_precision_checkpoint_begin();
    gte_geometry_correction_set(1);
    const int32_t native = saturated_nclip(cpu);
    gte_nclip_exact_set_enabled(1);
    ASSERT_EQ(native, 270);
    ASSERT_EQ(gte_nclip_native_wide_sign(native, nullptr), 1);
    gte_precision_checkpoint_rollback();
    EXPECT_EQ(gte_geometry_correction_lookup_probe(cell, nullptr, nullptr), 1);
    EXPECT_EQ(gte_nclip_native_wide_sign(native, nullptr), 0);
    gte_nclip_exact_set_enabled(0);
    gte_precision_checkpoint_rollback();  // none open: nothing happens
    EXPECT_EQ(gte_geometry_correction_lookup_probe(cell, nullptr, nullptr), 1);

    // A cell written between two nested begins is rolled back by the outer one.
    gte_precision_checkpoint_begin();
    ASSERT_EQ(project(101, 513), cell);
    gte_precision_checkpoint_begin();
    gte_precision_checkpoint_rollback();
    gte_precision_checkpoint_rollback();
    EXPECT_EQ(gte_geometry_correction_lookup_probe(cell, nullptr, nullptr), 1);

    // Begun inside a speculative scope, the rollback leaves it open, with a
    // state load it held back.
    gte_precision_speculative_begin();
    gte_precision_timeline_invalidate();
    gte_precision_checkpoint_begin();
    gte_precision_checkpoint_rollback();
    EXPECT_EQ(gte_geometry_correction_lookup_probe(cell, nullptr, nullptr), 0) << "still in the scope";
    gte_precision_speculative_end();
    EXPECT_EQ(gte_geometry_correction_lookup_probe(cell, nullptr, nullptr), 0) << "the load applied";

    // A load made in the pass is rolled back with it.
    project(101, 512);
    ASSERT_EQ(gte_geometry_correction_lookup_probe(cell, nullptr, nullptr), 1);
    gte_precision_speculative_begin();
    gte_precision_checkpoint_begin();
    gte_precision_timeline_invalidate();
    gte_precision_checkpoint_rollback();
    gte_precision_speculative_end();
    EXPECT_EQ(gte_geometry_correction_lookup_probe(cell, nullptr, nullptr), 1);
}

// A zero NCLIP decided inside a pass that switched correction on again does
// not answer once the pass is rolled back.
TEST_F(Enhancements, CheckpointRollbackForgetsAZeroDecidedInThePass)
{
    s_precise_nclip = 1;
    gte_nclip_exact_set_enabled(1);
    gte_geometry_correction_set(1);
    gte_precision_checkpoint_begin();
    gte_geometry_correction_set(1);
    CPUState cpu{};
    gte_write_ctrl(&cpu, 26, 0x200);
    for (uint32_t i = 0; i < 3; ++i) {
        gte_write_data(&cpu, 12 + i, 10 * i);
        gte_write_data(&cpu, 17 + i, 1000);
        pgxp_test_seed_gte_sxy(i, 10 * i, int32_t(10 * i) << 16, i == 0 ? 0x8000 : 0, 1000, 1);
    }
    psx_hle_gte_execute(&cpu, OP_NCLIP);
    ASSERT_EQ(gte_nclip_zero_positive(0, 0x80010000u), 1);
    gte_precision_checkpoint_rollback();
    EXPECT_EQ(gte_nclip_zero_positive(0, 0x80010000u), 0);
    gte_nclip_exact_set_enabled(0);
}

// Switching the source table on twice keeps its records; off frees it.
TEST_F(Enhancements, FrameGenerationTableLivesUntilSwitchedOff)
{
    gte_fg_source_set(1);
    s_frame_count = 3;
    CPUState cpu{};
    setup_projection(cpu, 30, 40, 800);
    psx_hle_gte_execute(&cpu, RTPS_SF);
    const uint32_t cell = gte_read_data(&cpu, 14);
    GteFgSourceRecord rec[2];
    gte_fg_source_set(1);
    EXPECT_EQ(gte_fg_source_lookup(cell, rec), 1);
    EXPECT_EQ(gte_fg_source_lookup(0x04000400u, rec), 0) << "outside the grid";
    setup_projection(cpu, -1184, -119, 0x200, 0x200);  // onto (-1024, 1), the cell after the last of row 0
    psx_hle_gte_execute(&cpu, RTPS_SF);
    ASSERT_EQ(gte_read_data(&cpu, 14), 0x0001FC00u);
    EXPECT_EQ(gte_fg_source_lookup(0x0001FC00u, rec), 1);
    EXPECT_EQ(gte_fg_source_lookup(0x00000400u, rec), 0) << "x outside the grid";
    EXPECT_EQ(gte_fg_source_lookup(0x04000000u, rec), 0) << "y outside the grid";
    gte_fg_source_set(0);
    EXPECT_EQ(gte_fg_source_enabled(), 0);
    EXPECT_EQ(gte_fg_source_lookup(cell, rec), 0);
    s_frame_count = 0;
}

TEST_F(Enhancements, NclipSignQueries)
{
    EXPECT_EQ(gte_nclip_exact_sign(-20, 0x80010000), -1);
    EXPECT_EQ(gte_nclip_exact_sign(0, 0x80010000), 0);
    EXPECT_EQ(gte_nclip_exact_sign(1, 0x80010000), 1);

    // One vertex clamped at SX = 1023 whose precise X is 1100: a saturated result.
    s_precise_nclip = 1;
    gte_geometry_correction_set(1);
    CPUState cpu{};
    const uint32_t v[3] = {(100u << 16) | 0x3FF, (10u << 16) | 500, (200u << 16) | 400};
    const int32_t px[3] = {1100 << 16, 500 << 16, 400 << 16};
    for (uint32_t i = 0; i < 3; ++i) {
        gte_write_data(&cpu, 12 + i, v[i]);
        gte_write_data(&cpu, 17 + i, 1000);
        pgxp_test_seed_gte_sxy(i, v[i], px[i], int32_t(v[i] >> 16) << 16, 1000, 1);
    }
    gte_write_ctrl(&cpu, 26, 0x200);
    psx_hle_gte_execute(&cpu, OP_NCLIP);
    int32_t native = int32_t(gte_read_data(&cpu, 24));
    int32_t sign = 0;
    ASSERT_EQ(gte_nclip_native_wide_sign(native, &sign), 1);
    int64_t area = (int64_t(10) - 100) * (1100 - 400) + (int64_t(200) - 100) * (500 - 1100);
    EXPECT_EQ(sign, area > 0 ? 1 : -1);
    gte_nclip_exact_set_enabled(1);
    EXPECT_EQ(gte_nclip_exact_sign(native, 0x80010000), sign);
    gte_nclip_exact_set_enabled(0);

    // The next NCLIP (on vertices without precise data) moves it to "previous".
    for (uint32_t i = 0; i < 3; ++i) gte_write_data(&cpu, 12 + i, v[i] + 1);
    psx_hle_gte_execute(&cpu, OP_NCLIP);
    EXPECT_EQ(gte_nclip_native_wide_sign(native, &sign), 0);
    EXPECT_EQ(gte_nclip_native_wide_previous_sign(native, &sign), 1);
}

// A triangle that is degenerate on the integer grid: its precise area decides
// whether the zero result counts as front-facing.
// A vertex clamped at SX 1023 (or -1024) whose precise X lies beyond it
// makes the NCLIP horizontally saturated, when every vertex is usable (SZ at
// least H / 2, precise X within -4095..4095, precise Y on the native row) and
// exact.
TEST_F(Enhancements, NclipSaturationNeedsAUsableVertexBeyondTheEdge)
{
    s_precise_nclip = 1;
    gte_geometry_correction_set(1);
    struct Case {
        int32_t nsx, ix;
        int32_t hsat;
        int32_t sz = 1000;  // with H = 0x200
        int32_t row = 100;  // the precise Y's row (native 100)
        int32_t x1 = 500;   // the second vertex's precise X (native 500)
        int at = 0;         // which vertex is the one at the edge
        int32_t sz1 = 1000; // the second vertex's SZ
        uint32_t h = 0x200;
    } cases[] = {
        {1023, 1100, 1},  {1023, 1024, 1},  {1023, 1023, 0},   {-1024, -1100, 1}, {-1024, -1025, 1},
        {-1024, -1024, 0}, {1023, 4095, 1}, {1023, 4096, 0},   {-1024, -4095, 1}, {-1024, -4096, 0},
        {1023, 1100, 1, 256}, {1023, 1100, 0, 255}, {1023, 1100, 0, 1000, 101}, {1023, 1100, 0, 1000, 100, 501},
        // Beyond the other edge than the one it is clamped at.
        {-1024, 1100, 0}, {1023, -1100, 0},
        // The edge vertex last, too near to be usable; another vertex too near.
        {1023, 1100, 1, 1000, 100, 500, 2}, {1023, 1100, 0, 255, 100, 500, 2}, {1023, 1100, 0, 1000, 100, 500, 0, 255},
        // With H = 0 any depth is near enough, but SZ 0 is never usable.
        {1023, 1100, 1, 1, 100, 500, 0, 1000, 0}, {1023, 1100, 0, 0, 100, 500, 0, 1000, 0},
    };
    for (const Case& c : cases) {
        CPUState cpu{};
        gte_write_ctrl(&cpu, 26, c.h);
        uint32_t v[3] = {(100u << 16) | uint16_t(c.nsx), (10u << 16) | 500, (200u << 16) | 400};
        int32_t px[3] = {c.ix << 16, c.x1 << 16, 400 << 16}, py[3] = {c.row << 16, 10 << 16, 200 << 16};
        int32_t sz[3] = {c.sz, c.sz1, 1000};
        std::swap(v[0], v[c.at]), std::swap(px[0], px[c.at]), std::swap(py[0], py[c.at]), std::swap(sz[0], sz[c.at]);
        for (uint32_t i = 0; i < 3; ++i) {
            gte_write_data(&cpu, 12 + i, v[i]);
            gte_write_data(&cpu, 17 + i, uint32_t(sz[i]));
            pgxp_test_seed_gte_sxy(i, v[i], px[i], py[i], uint16_t(sz[i]), 1);
        }
        psx_hle_gte_execute(&cpu, OP_NCLIP);
        int32_t sign = 0;
        EXPECT_EQ(gte_nclip_native_wide_sign(int32_t(gte_read_data(&cpu, 24)), &sign), c.hsat)
            << c.nsx << " " << c.ix << " sz " << c.sz << " row " << c.row << " at " << c.at << " sz1 " << c.sz1 << " h "
            << c.h;
    }
}

TEST_F(Enhancements, NclipZeroDecidedByThePreciseArea)
{
    s_precise_nclip = 1;
    gte_nclip_exact_set_enabled(1);
    struct Case {
        int32_t y[3];  // precise Y fractions (16.16) on the native row
        int32_t expected;
        int32_t x0 = 0, row = 0;  // native position of the first vertex (the others 10 and 20 to its right)
        int32_t sz = 1000;        // with H = 0x200
        int32_t dx0 = 0;          // the first vertex's precise X against its native X (16.16)
    } cases[] = {
        {{0x8000, 0, 0}, 1},
        {{0x8000, 0, 0}, 0, 0, 0, 1000, 0x10000},  // its precise X a pixel to the right: not exact
        {{0, 0x8000, 0}, 0},
        {{0x8000, 0xC000, 0x8000}, 0},
        {{0, 0, 0x8000}, 1},
        // Only a triangle fully on screen (SX -1023..1022, SY likewise, H below 2 SZ) is decided.
        {{0x8000, 0, 0}, 1, 1002},
        {{0x8000, 0, 0}, 0, 1003},
        {{0x8000, 0, 0}, 1, -1023},
        {{0x8000, 0, 0}, 0, -1024},
        {{0x8000, 0, 0}, 1, 0, 1022},
        {{0x8000, 0, 0}, 0, 0, 1023},
        {{0x8000, 0, 0}, 1, 0, -1023},
        {{0x8000, 0, 0}, 0, 0, -1024},
        {{0x8000, 0, 0}, 1, 0, 0, 257},
        {{0x8000, 0, 0}, 0, 0, 0, 256},
        {{0x8000, 0x10000, 0}, 0},  // the second vertex's precise Y is on another row
        {{0, 0, 0}, 0},             // precise vertices on one line: no sign to take
    };
    for (const Case& c : cases) {
        CPUState cpu{};
        gte_write_ctrl(&cpu, 26, 0x200);
        for (int32_t i = 0; i < 3; ++i) {
            const int32_t x = c.x0 + 10 * i;
            const uint32_t v = (uint32_t(c.row) << 16) | uint16_t(x);
            gte_write_data(&cpu, 12 + i, v);
            gte_write_data(&cpu, 17 + i, uint32_t(c.sz));
            pgxp_test_seed_gte_sxy(uint32_t(i), v, (x << 16) + (i == 0 ? c.dx0 : 0), (c.row << 16) + c.y[i],
                                   uint16_t(c.sz), 1);
        }
        gte_write_data(&cpu, 25, 77);  // MAC1 is not MAC0
        psx_hle_gte_execute(&cpu, OP_NCLIP);
        const std::string at = " at " + std::to_string(c.x0) + "," + std::to_string(c.row) + " sz " + std::to_string(c.sz);
        ASSERT_EQ(gte_read_data(&cpu, 24), 0u) << at;
        EXPECT_EQ(gte_nclip_zero_positive(0, 0x80010000), c.expected) << c.y[0] << " " << c.y[1] << " " << c.y[2] << at;
        EXPECT_EQ(gte_nclip_zero_positive(1, 0x80010000), 0) << "only a zero flag is decided";
    }
    // The first case again, then each condition of the decision undone.
    const auto decided_case = [&] {
        CPUState cpu{};
        gte_write_ctrl(&cpu, 26, 0x200);
        for (int32_t i = 0; i < 3; ++i) {
            gte_write_data(&cpu, 12 + uint32_t(i), uint32_t(10 * i));
            gte_write_data(&cpu, 17 + uint32_t(i), 1000);
            pgxp_test_seed_gte_sxy(uint32_t(i), uint32_t(10 * i), (10 * i) << 16, i == 0 ? 0x8000 : 0, 1000, 1);
        }
        psx_hle_gte_execute(&cpu, OP_NCLIP);
        return gte_nclip_zero_positive(0, 0x80010000);
    };
    ASSERT_EQ(decided_case(), 1);
    CPUState other{};
    psx_hle_gte_execute(&other, OP_SQR);
    EXPECT_EQ(gte_nclip_zero_positive(0, 0x80010000), 0) << "another GTE command came between";
    ASSERT_EQ(decided_case(), 1);
    gte_write_data(&other, 9, 0);
    EXPECT_EQ(gte_nclip_zero_positive(0, 0x80010000), 0) << "a data register written between";
    ASSERT_EQ(decided_case(), 1);
    gte_write_ctrl(&other, 0, 0);
    EXPECT_EQ(gte_nclip_zero_positive(0, 0x80010000), 0) << "a control register written between";
    ASSERT_EQ(decided_case(), 1);
    gte_nclip_exact_set_enabled(0);
    EXPECT_EQ(gte_nclip_zero_positive(0, 0x80010000), 0) << "off without the exact-sign switch";
    gte_nclip_exact_set_enabled(1);
    s_precise_nclip = 0;
    EXPECT_EQ(gte_nclip_zero_positive(0, 0x80010000), 0) << "off without the widescreen switch";
    s_precise_nclip = 1;
    gte_precision_speculative_begin();
    EXPECT_EQ(gte_nclip_zero_positive(0, 0x80010000), 0) << "not inside a speculative scope";
    gte_precision_speculative_end();
    gte_replay_side_effects_begin();
    EXPECT_EQ(gte_nclip_zero_positive(0, 0x80010000), 0) << "not inside the replay sandbox";
    gte_replay_side_effects_end();
    static int s_shadow_diff = 1;
    PsxSetupServices setup = g_setup_services;
    setup.psx_overlay_shadow_diff_active = [] { return s_shadow_diff; };
    setup_services_install(&setup);
    EXPECT_EQ(gte_nclip_zero_positive(0, 0x80010000), 0) << "not while an overlay shadow is compared";
    setup_services_reset_defaults();
    EXPECT_EQ(gte_nclip_zero_positive(0, 0x80010000), 1);
    gte_nclip_exact_set_enabled(0);
}

// The precise sign of an NCLIP is the sign of the area of the three precise
// positions, whatever their order and size, compared here with the usual
// cross product of the vertices.
TEST_F(Enhancements, NclipPreciseSignIsTheSignOfThePreciseArea)
{
    s_precise_nclip = 1;
    gte_nclip_exact_set_enabled(1);
    uint32_t seed = 12345;
    const auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return int32_t(seed >> 8) % (600 << 16) - (300 << 16);
    };
    int signs[3] = {};
    for (int t = 0; t < 60; ++t) {
        int64_t px[3], py[3];
        CPUState cpu{};
        gte_write_ctrl(&cpu, 26, 0x200);
        for (uint32_t i = 0; i < 3; ++i) {
            px[i] = next();
            // Every fourth triangle nearly flat: its sign lives in the fractions.
            py[i] = t % 4 == 0 ? (50 << 16) + (next() & 0x1FFFF) : next();
            const uint32_t v = (uint32_t(uint16_t(py[i] >> 16)) << 16) | uint16_t(px[i] >> 16);
            gte_write_data(&cpu, 12 + i, v);
            gte_write_data(&cpu, 17 + i, 1000);
            pgxp_test_seed_gte_sxy(i, v, int32_t(px[i]), int32_t(py[i]), 1000, 1);
        }
        psx_hle_gte_execute(&cpu, OP_NCLIP);
        const int64_t cross = px[0] * py[1] + px[1] * py[2] + px[2] * py[0] - px[0] * py[2] - px[1] * py[0] - px[2] * py[1];
        const int want = (cross > 0) - (cross < 0);
        ++signs[want + 1];
        EXPECT_EQ(gte_nclip_exact_sign(int32_t(gte_read_data(&cpu, 24)), 0x80010000u), want) << t;
    }
    EXPECT_GT(signs[0], 0);
    EXPECT_GT(signs[2], 0);
    gte_nclip_exact_set_enabled(0);
}

// With geometry correction on, an NCLIP whose precise area (from the three
// shadows of SXY0-SXY2) has another sign than MAC0 is counted, and with PGXP
// culling on MAC0 takes the precise sign: magnitude 1 below 2^31, else the
// area in whole pixels.
TEST_F(Enhancements, NclipCullingTakesThePreciseSign)
{
    const int32_t culling = pgxp_culling();
    gte_geometry_correction_set(1);
    struct Case {
        int32_t step;  // native X step between the vertices, all on row 0
        int32_t dy;    // the first vertex's precise Y (16.16): a thin clockwise triangle
        int32_t cull;
        uint32_t mac0;
    } cases[] = {{10, 0x8000, 1, 5}, {11, 0x8000, 1, 6}, {1000, 0x8000, 1, 500}, {10, 0x100, 1, 1}, {10, 0x8000, 0, 0}};
    for (const Case& c : cases) {
        pgxp_set_culling(c.cull);
        CPUState cpu{};
        gte_write_ctrl(&cpu, 26, 0x200);
        for (int32_t i = 0; i < 3; ++i) {
            const int32_t x = (i - 1) * c.step;
            const uint32_t v = uint16_t(x);
            gte_write_data(&cpu, 12 + i, v);
            gte_write_data(&cpu, 17 + i, 1000);
            pgxp_test_seed_gte_sxy(uint32_t(i), v, x << 16, i == 0 ? c.dy : 0, 1000, 1);
        }
        psx_hle_gte_execute(&cpu, OP_NCLIP);
        EXPECT_EQ(gte_read_data(&cpu, 24), c.mac0) << c.step << " " << c.dy << " " << c.cull;
    }
    // MAC0 of the same sign as the precise area stays, whatever MAC1 holds;
    // without shadows for the vertices MAC0 stays too.
    pgxp_set_culling(1);
    const uint32_t v[3] = {0, 10, 1u << 16};
    for (const bool shadows : {true, false}) {
        CPUState cpu{};
        gte_write_ctrl(&cpu, 26, 0x200);
        gte_write_data(&cpu, 25, uint32_t(-100));
        for (uint32_t i = 0; i < 3; ++i) {
            gte_write_data(&cpu, 12 + i, shadows ? v[i] : v[2 - i]);
            gte_write_data(&cpu, 17 + i, 1000);
            // The third vertex 1.4 px down in its shadow: a precise area of 14.
            pgxp_test_seed_gte_sxy(i, v[i], int32_t(v[i] & 0xFFFF) << 16, i == 2 ? 0x16666 : 0, 1000, 1);
        }
        psx_hle_gte_execute(&cpu, OP_NCLIP);
        EXPECT_EQ(int32_t(gte_read_data(&cpu, 24)), shadows ? 10 : -10) << shadows;
    }
    pgxp_set_culling(culling);
}

// The precise area takes over MAC0 only with geometry correction on, outside
// speculative scopes, the replay sandbox and overlay shadow comparisons, and
// only when it is not zero itself.
TEST_F(Enhancements, NclipCullingOnlyWhereThePreciseAreaIsTrusted)
{
    pgxp_was_ = {pgxp_enabled(), pgxp_projection_tracking(), pgxp_preserve_projection()};
    const int32_t culling = pgxp_culling();
    pgxp_set_culling(1);
    static int s_shadow_diff = 0;
    PsxSetupServices setup = g_setup_services;
    setup.psx_overlay_shadow_diff_active = [] { return s_shadow_diff; };
    setup_services_install(&setup);
    enum Condition { PLAIN, CORRECTION_OFF, SPECULATIVE, SANDBOX, SHADOW_DIFF };
    const struct {
        const char* what;
        Condition condition;
        int32_t third_y, third_precise_y;  // the third vertex's native row and precise Y (16.16)
        int32_t mac0;
    } cases[] = {
        // On one native row, MAC0 is 0; the first vertex half a pixel down gives the precise sign.
        {"plain", PLAIN, 0, 0, 5},
        {"correction off, the shadow kept on by another switch", CORRECTION_OFF, 0, 0, 0},
        {"speculative scope", SPECULATIVE, 0, 0, 0},
        {"replay sandbox", SANDBOX, 0, 0, 0},
        {"overlay shadow comparison", SHADOW_DIFF, 0, 0, 0},
        // Native MAC0 10 while the precise vertices lie on one line: a zero area decides nothing.
        {"collinear precise vertices", PLAIN, 1, 0x10000, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        gte_geometry_correction_set(c.condition != CORRECTION_OFF);
        ASSERT_EQ(pgxp_set_enabled(1), 1);
        CPUState cpu{};
        gte_write_ctrl(&cpu, 26, 0x200);
        const int32_t first_y = c.third_y ? 0 : 0x8000, middle_y = c.third_y ? 0x8000 : 0;
        const int32_t rows[3] = {0, 0, c.third_y}, precise_y[3] = {first_y, middle_y, c.third_precise_y};
        for (int32_t i = 0; i < 3; ++i) {
            const int32_t x = (i - 1) * 10;
            const uint32_t v = (uint32_t(rows[i]) << 16) | uint16_t(x);
            gte_write_data(&cpu, 12 + uint32_t(i), v);
            gte_write_data(&cpu, 17 + uint32_t(i), 1000);
            pgxp_test_seed_gte_sxy(uint32_t(i), v, x << 16, precise_y[i], 1000, 1);
        }
        if (c.condition == SPECULATIVE) gte_precision_speculative_begin();
        if (c.condition == SANDBOX) gte_replay_side_effects_begin();
        s_shadow_diff = c.condition == SHADOW_DIFF;
        psx_hle_gte_execute(&cpu, OP_NCLIP);
        s_shadow_diff = 0;
        if (c.condition == SPECULATIVE) gte_precision_speculative_end();
        if (c.condition == SANDBOX) gte_replay_side_effects_end();
        EXPECT_EQ(int32_t(gte_read_data(&cpu, 24)), c.mac0);
    }
    setup_services_reset_defaults();
    pgxp_set_culling(culling);
}

// In a render pass with a projective pose and the GPU's projective switch,
// the sign of the area of the three homogeneous projections replaces MAC0
// where the rounded screen positions give another sign (or none).
TEST_F(Enhancements, RenderPassNclipTakesTheSignOfTheHomogeneousArea)
{
    pgxp_was_ = {pgxp_enabled(), pgxp_projection_tracking(), pgxp_preserve_projection()};
    ASSERT_EQ(pgxp_set_enabled(1), 1);
    pgxp_set_projection_tracking(1);
    pgxp_set_preserve_projection(0);
    // Screen X = 160 + 10 VX / Z and Y = 120 + 10 VY / Z: the vertices land at
    // x 170, 180, 190 with the rows given in tenths of a pixel.
    const uint32_t z[3] = {100, 200, 400};
    struct Case {
        const char* what;
        int32_t tenths[3];          // each vertex's Y minus 120, in tenths of a pixel
        bool pose, gpu, tracking;   // at the NCLIP; the projections are made with all three on
        int32_t mac0;
        int32_t direction = 1;      // 1: x 170, 180, 190; -1: x 190, 180, 170
    } cases[] = {
        // Rounded rows 130, 130, 131: +10; the middle vertex at 130.9 lies above the line: negative.
        {"sign turned", {100, 109, 110}, true, true, true, -1},
        {"sign agrees: MAC0 kept", {100, 100, 110}, true, true, true, 10},
        // Rounded rows 130, 130, 131 again, but the middle vertex at 130.5 is on the line: no sign.
        {"a zero area decides nothing", {100, 105, 110}, true, true, true, 10},
        // Rounded onto one row: 0; the middle vertex at 130.5: negative.
        {"zero decided", {100, 105, 100}, true, true, true, -1},
        {"the pose not projective", {100, 109, 110}, false, true, true, 10},
        {"the GPU's switch off", {100, 109, 110}, true, false, true, 10},
        {"no projection records", {100, 109, 110}, true, true, false, 10},
        // All on row 130 exactly: the homogeneous area is exactly 0 and MAC0 0 stays.
        {"flat", {100, 100, 100}, true, true, true, 0},
        // Right to left: the middle vertex at 130.9 below the line from 190 to 170.
        {"mirrored, sign turned", {110, 109, 100}, true, true, true, 1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RenderPose pose{};
        pose.projective = 1;
        pose.scale_x = pose.scale_y = 10 << 16;
        gte_render_pose_set(&pose);
        s_gpu_projective = 1;
        pgxp_set_projection_tracking(c.tracking);
        CPUState cpu{};
        for (int k = 0; k < 3; ++k) {
            const int32_t dx = c.direction > 0 ? 10 * (k + 1) : 10 * (3 - k);
            setup_projection(cpu, int16_t(dx * int32_t(z[k]) / 10), int16_t(c.tenths[k] * int32_t(z[k]) / 100), z[k]);
            psx_hle_gte_execute(&cpu, RTPS_SF);
        }
        for (uint32_t i = 0; i < 3; ++i)
            EXPECT_EQ(int16_t(gte_read_data(&cpu, 12 + i)), 180 + c.direction * (10 * int32_t(i) - 10));
        if (!c.pose) gte_render_pose_set(&(pose = RenderPose{}));
        s_gpu_projective = c.gpu;
        gte_write_data(&cpu, 25, uint32_t(-5 * c.mac0));  // MAC1 of the other sign: only MAC0 counts
        psx_hle_gte_execute(&cpu, OP_NCLIP);
        EXPECT_EQ(int32_t(gte_read_data(&cpu, 24)), c.mac0);
    }

    // Any non-zero homogeneous area has a sign, however small: records of
    // areas +0.5 and -0.5 under three vertices on one native row (MAC0 0).
    pgxp_set_projection_tracking(1);
    RenderPose pose{};
    pose.projective = 1;
    gte_render_pose_set(&pose);
    s_gpu_projective = 1;
    for (const float y2 : {0.5f, -0.5f}) {
        SCOPED_TRACE(y2);
        CPUState cpu{};
        const float rec[3][4] = {{0, 0, 1, 1}, {1, 0, 1, 1}, {0, y2, 1, 1}};
        // The native words before the shadows: a register write voids its shadow.
        for (uint32_t i = 0; i < 3; ++i) gte_write_data(&cpu, 12 + i, 10 * i);
        for (uint32_t i = 0; i < 3; ++i) {
            pgxp_gte_push_sxy(int32_t(10 * i) << 16, 0, 1000, 10 * i);
            pgxp_gte_set_projection(rec[i]);
        }
        psx_hle_gte_execute(&cpu, OP_NCLIP);
        EXPECT_EQ(int32_t(gte_read_data(&cpu, 24)), y2 > 0 ? 1 : -1);
    }
}

// A projected vertex's source record: FNV-1a over the source address and the
// vertex (each a little-endian word), its view-space position from the
// rotation and translation, and the scaled H.
GteFgSourceRecord fg_expected(uint32_t source, const int16_t v[3], const int16_t rt[9], const int32_t tr[3], uint32_t h)
{
    GteFgSourceRecord r{};
    const uint32_t words[4] = {source, uint16_t(v[0]), uint16_t(v[1]), uint16_t(v[2])};
    uint32_t hash = 0x811C9DC5u;
    for (uint32_t w : words)
        for (int b = 0; b < 4; ++b) hash = (hash ^ ((w >> (8 * b)) & 0xFF)) * 0x01000193u;
    r.hash = hash ? hash : 1;
    r.source = source;
    int32_t* view[3] = {&r.view_x, &r.view_y, &r.view_z};
    for (int k = 0; k < 3; ++k)
        *view[k] = int32_t((int64_t(tr[k]) * 0x1000 + int64_t(rt[3 * k]) * v[0] + int64_t(rt[3 * k + 1]) * v[1] +
                            int64_t(rt[3 * k + 2]) * v[2]) >> 12);
    r.h = gte_h_scaled(h);
    return r;
}

void fg_project(CPUState& cpu, uint32_t ra, const int16_t v[3], const int16_t rt[9], const int32_t tr[3], uint32_t h)
{
    gte_write_ctrl(&cpu, 0, uint16_t(rt[0]) | uint32_t(uint16_t(rt[1])) << 16);
    gte_write_ctrl(&cpu, 1, uint16_t(rt[2]) | uint32_t(uint16_t(rt[3])) << 16);
    gte_write_ctrl(&cpu, 2, uint16_t(rt[4]) | uint32_t(uint16_t(rt[5])) << 16);
    gte_write_ctrl(&cpu, 3, uint16_t(rt[6]) | uint32_t(uint16_t(rt[7])) << 16);
    gte_write_ctrl(&cpu, 4, uint16_t(rt[8]));
    for (uint32_t k = 0; k < 3; ++k) gte_write_ctrl(&cpu, 5 + k, uint32_t(tr[k]));
    gte_write_ctrl(&cpu, 24, 160 << 16);
    gte_write_ctrl(&cpu, 25, 120 << 16);
    gte_write_ctrl(&cpu, 26, h);
    gte_write_data(&cpu, 0, uint16_t(v[0]) | uint32_t(uint16_t(v[1])) << 16);
    gte_write_data(&cpu, 1, uint16_t(v[2]));
    cpu.gpr[31] = ra;
    psx_hle_gte_execute(&cpu, RTPS_SF);
}

void expect_fg_record(const GteFgSourceRecord& got, const GteFgSourceRecord& want, const char* what)
{
    EXPECT_EQ(got.hash, want.hash) << what;
    EXPECT_EQ(got.source, want.source) << what;
    EXPECT_EQ(got.view_x, want.view_x) << what;
    EXPECT_EQ(got.view_y, want.view_y) << what;
    EXPECT_EQ(got.view_z, want.view_z) << what;
    EXPECT_EQ(got.h, want.h) << what;
}

// The record of a projected vertex, whole, for a rotated and moved vertex.
// The executor notes every vertex RTPT projects (and RTPS's one) for the frame-generation
// table, under the return address as the source; other commands, projections in the sandbox and
// projections with the table off note nothing.
TEST_F(Enhancements, FrameGenerationNotesEachProjectedVertexOnly)
{
    const int16_t rt[9] = {0x1000, 0, 0, 0, 0x1000, 0, 0, 0, 0x1000};
    const int32_t tr[3] = {0, 0, 1000};
    const int16_t v[3] = {-100, 40, 0};
    GteFgSourceRecord rec[2] = {};
    for (int way = 0; way < 3; ++way) {  // 0 table on, 1 in the sandbox, 2 table off
        SCOPED_TRACE(way);
        gte_fg_source_set(0);  // an empty table for each way
        gte_fg_source_set(way == 2 ? 0 : 1);
        CPUState cpu{};
        fg_project(cpu, 0x80011110u, v, rt, tr, 0x200);  // RTPS: V0 to SXY2
        const uint32_t single = gte_read_data(&cpu, 14);
        // RTPT of three other vertices, inside the sandbox for way 1.
        gte_write_data(&cpu, 0, uint16_t(-60) | uint32_t(uint16_t(-80)) << 16);
        gte_write_data(&cpu, 2, uint16_t(70) | uint32_t(uint16_t(10)) << 16);
        gte_write_data(&cpu, 3, 0);
        gte_write_data(&cpu, 4, uint16_t(20) | uint32_t(uint16_t(90)) << 16);
        gte_write_data(&cpu, 5, 0);
        cpu.gpr[31] = 0x80022220u;
        if (way == 1) { gte_replay_side_effects_begin(); }
        psx_hle_gte_execute(&cpu, OP_RTPT | (1u << 19));
        if (way == 1) { gte_replay_side_effects_end(); }
        const uint32_t three[3] = {gte_read_data(&cpu, 12), gte_read_data(&cpu, 13), gte_read_data(&cpu, 14)};
        // NCLIP and MVMVA over XY values written by hand note nothing.
        gte_write_data(&cpu, 12, 0x00100010);
        gte_write_data(&cpu, 13, 0x00100030);
        gte_write_data(&cpu, 14, 0x00300010);
        psx_hle_gte_execute(&cpu, OP_NCLIP);
        psx_hle_gte_execute(&cpu, OP_MVMVA | (1u << 19));
        for (uint32_t sxy : {0x00100010u, 0x00100030u, 0x00300010u}) {
            EXPECT_EQ(gte_fg_source_lookup(sxy, rec), 0) << std::hex << sxy;
        }
        EXPECT_EQ(gte_fg_source_lookup(single, rec), way == 2 ? 0 : 1);
        if (way != 2) { EXPECT_EQ(rec[0].source, 0x00011110u); }
        for (uint32_t sxy : three) {
            EXPECT_EQ(gte_fg_source_lookup(sxy, rec), way == 0 ? 1 : 0) << std::hex << sxy;
            if (way == 0) { EXPECT_EQ(rec[0].source, 0x00022220u) << std::hex << sxy; }
        }
    }
    gte_fg_source_set(0);
}

TEST_F(Enhancements, FrameGenerationRecordHoldsTheVertexHashAndViewPosition)
{
    gte_fg_source_set(1);
    s_frame_count = 7;
    const int16_t rt[9] = {0x0F00, 0x0123, -0x0456, 0x0210, 0x0E00, 0x0031, -0x0101, 0x0345, 0x0D00};
    const int32_t tr[3] = {-300, 200, 3000};
    const int16_t v[3] = {-120, 345, 678};
    CPUState cpu{};
    fg_project(cpu, 0x80045678u, v, rt, tr, 0x1F0);
    GteFgSourceRecord rec[2] = {};
    ASSERT_EQ(gte_fg_source_lookup(gte_read_data(&cpu, 14), rec), 1);
    const GteFgSourceRecord want = fg_expected(0x00045678u, v, rt, tr, 0x1F0);
    expect_fg_record(rec[0], want, "rotated");
    EXPECT_NE(rec[0].seq, 0u);

    // This source and vertex hash to 0, which is kept as 1.
    const int16_t identity[9] = {0x1000, 0, 0, 0, 0x1000, 0, 0, 0, 0x1000};
    const int32_t far[3] = {0, 0, 40000};
    const int16_t zero_hash[3] = {0x123, 0x9D, int16_t(0x839E)};
    fg_project(cpu, 0x800103F7u, zero_hash, identity, far, 0x200);
    ASSERT_EQ(gte_fg_source_lookup(gte_read_data(&cpu, 14), rec), 1);
    EXPECT_EQ(rec[0].hash, 1u);
    expect_fg_record(rec[0], fg_expected(0x103F7u, zero_hash, identity, far, 0x200), "hash 0");
    s_frame_count = 0;
}

// Vertices projected onto one screen cell in one frame: one within 2 units
// of the first (on every axis) replaces it only with a lower hash; one
// further away becomes the second, which a nearby one with a lower hash
// replaces in turn; one far from both makes the cell ambiguous. A new frame
// starts the cell over.
TEST_F(Enhancements, FrameGenerationSourcesKeepOneRecordPerNearbyVertex)
{
    gte_fg_source_set(1);
    const int16_t rt[9] = {0x1000, 0, 0, 0, 0x1000, 0, 0, 0, 0x1000};
    const int32_t tr[3] = {0, 0, 0};
    const uint32_t ras[2] = {0x80011110u, 0x80022220u};
    const auto note = [&](CPUState& cpu, const int16_t v[3], int src) {
        fg_project(cpu, ras[src], v, rt, tr, 0x200);
        return gte_read_data(&cpu, 14);
    };
    const auto want = [&](const int16_t v[3], int src) { return fg_expected(ras[src] & 0x1FFFFFFF, v, rt, tr, 0x200); };
    // At depth 4000 a unit is an eighth of a pixel: all these land on cell (161, 121).
    const int16_t base[3] = {8, 8, 4000};
    const int16_t deltas[][3] = {{2, 0, 0}, {3, 0, 0}, {0, 2, 0}, {0, 3, 0}, {0, 0, 2}, {0, 0, 3}, {1, 2, 2}};
    uint64_t frame = 10;
    for (const auto& d : deltas) {
        for (int first_src : {0, 1}) {
            const std::string what = std::to_string(d[0]) + "," + std::to_string(d[1]) + "," + std::to_string(d[2]) +
                                     " from source " + std::to_string(first_src);
            SCOPED_TRACE(what);
            s_frame_count = ++frame;
            CPUState cpu{};
            const int16_t near[3] = {int16_t(base[0] + d[0]), int16_t(base[1] + d[1]), int16_t(base[2] + d[2])};
            const uint32_t cell = note(cpu, base, first_src);
            ASSERT_EQ(note(cpu, near, 1 - first_src), cell);
            const GteFgSourceRecord a = want(base, first_src), b = want(near, 1 - first_src);
            const bool close = d[0] <= 2 && d[1] <= 2 && d[2] <= 2;
            GteFgSourceRecord rec[2] = {};
            if (close) {
                ASSERT_EQ(gte_fg_source_lookup(cell, rec), 1);
                expect_fg_record(rec[0], b.hash < a.hash ? b : a, "the lower hash kept");
                const uint32_t kept = rec[0].seq;
                note(cpu, b.hash < a.hash ? near : base, b.hash < a.hash ? 1 - first_src : first_src);
                ASSERT_EQ(gte_fg_source_lookup(cell, rec), 1);
                EXPECT_EQ(rec[0].seq, kept) << "the same vertex again: the first record stays";
                continue;
            }
            ASSERT_EQ(gte_fg_source_lookup(cell, rec), 2);
            expect_fg_record(rec[0], a, "first");
            expect_fg_record(rec[1], b, "second");
            // The second's position again from the other source: the lower hash stays second.
            ASSERT_EQ(note(cpu, near, first_src), cell);
            const GteFgSourceRecord c = want(near, first_src);
            ASSERT_EQ(gte_fg_source_lookup(cell, rec), 2);
            expect_fg_record(rec[0], a, "first kept");
            expect_fg_record(rec[1], c.hash < b.hash ? c : b, "the lower hash second");
            const uint32_t second = rec[1].seq;
            note(cpu, near, c.hash < b.hash ? first_src : 1 - first_src);
            ASSERT_EQ(gte_fg_source_lookup(cell, rec), 2);
            EXPECT_EQ(rec[1].seq, second) << "the same vertex again: the second record stays";
            // Far from both: nothing can be told apart any more.
            const int16_t far[3] = {int16_t(base[0] + (d[0] ? 0 : 3)), int16_t(base[1] + 3), int16_t(base[2] + (d[2] ? 0 : 3))};
            ASSERT_EQ(note(cpu, far, 0), cell);
            EXPECT_EQ(gte_fg_source_lookup(cell, rec), 0) << "ambiguous";
            s_frame_count = ++frame;
            EXPECT_EQ(gte_fg_source_lookup(cell, rec), 0) << "still ambiguous a frame later";
            // The next frame starts the cell over.
            s_frame_count = ++frame;
            ASSERT_EQ(note(cpu, near, 0), cell);
            ASSERT_EQ(gte_fg_source_lookup(cell, rec), 1);
            expect_fg_record(rec[0], want(near, 0), "a new frame");
        }
    }
    s_frame_count = 0;
}

TEST_F(Enhancements, FrameGenerationSourcesExpire)
{
    gte_fg_source_set(1);
    ASSERT_EQ(gte_fg_source_enabled(), 1);
    s_frame_count = 100;
    CPUState cpu{};
    cpu.gpr[31] = 0x80012344;
    setup_projection(cpu, 30, 40, 800);
    psx_hle_gte_execute(&cpu, RTPS_SF);
    uint32_t sxy = gte_read_data(&cpu, 14);
    GteFgSourceRecord rec[2];
    ASSERT_EQ(gte_fg_source_lookup(sxy, rec), 1);
    EXPECT_EQ(rec[0].source, 0x00012344u);
    EXPECT_EQ(rec[0].view_x, 30);
    EXPECT_EQ(rec[0].view_z, 800);
    s_frame_count = 104;
    EXPECT_EQ(gte_fg_source_lookup(sxy, rec), 1);
    s_frame_count = 105;
    EXPECT_EQ(gte_fg_source_lookup(sxy, rec), 0);
    s_frame_count = 0;
}

// A cell's first record can leave the ring (131072 records) within one
// frame: the cell then takes the next vertex as its second and the lookup
// copies only that one.
TEST_F(Enhancements, FrameGenerationSourceLostFromTheRingIsSkipped)
{
    gte_fg_source_set(1);
    s_frame_count = 20;
    const int16_t rt[9] = {0x1000, 0, 0, 0, 0x1000, 0, 0, 0, 0x1000};
    const int32_t tr[3] = {0, 0, 0};
    const int16_t a[3] = {8, 8, 4000}, b[3] = {9, 8, 4000}, elsewhere[3] = {-300, -200, 1000};
    CPUState cpu{};
    fg_project(cpu, 0x80011110u, a, rt, tr, 0x200);
    const uint32_t cell = gte_read_data(&cpu, 14);
    fg_project(cpu, 0x80011110u, elsewhere, rt, tr, 0x200);
    ASSERT_NE(gte_read_data(&cpu, 14), cell);
    for (int i = 1; i < 0x20000; ++i) psx_hle_gte_execute(&cpu, RTPS_SF);
    fg_project(cpu, 0x80022220u, b, rt, tr, 0x200);
    ASSERT_EQ(gte_read_data(&cpu, 14), cell);
    GteFgSourceRecord rec[2] = {};
    ASSERT_EQ(gte_fg_source_lookup(cell, rec), 1);
    expect_fg_record(rec[0], fg_expected(0x00022220u, b, rt, tr, 0x200), "the second, not the lost first");
    s_frame_count = 0;
    gte_fg_source_set(0);
}

}  // namespace

namespace {

// Every projection switch starts at the console's projection in a new process,
// before any setter runs: checked in a child run of this program, since every
// fixture here sets the switches first.
TEST(ProjectionAtStart, TheConsolesProjectionBeforeAnySetting)
{
    if (std::getenv("GTE_PROJECTION_CHILD")) {
        EXPECT_EQ(gte_ws_get_far_threshold(), 900);
        int32_t num = 0, den = 0;
        gte_ws_ratio(&num, &den);
        EXPECT_EQ(num, den);
        uint32_t min = 1, max = 1, count = 1;
        int32_t far = 1;
        gte_ws_get_sz_stats(&min, &max, &count, &far);
        EXPECT_EQ(std::make_tuple(min, max, count, far), std::make_tuple(0u, 0u, 0u, 0));
        int32_t view[3] = {7, 7, 7};
        gte_render_view_get(view);
        EXPECT_EQ(std::vector<int32_t>(view, view + 3), std::vector<int32_t>(3, 0));

        // Near and far vertices (the far threshold 900, the dome probe's 4000), with and
        // without a widescreen ratio: as the console projects them, far geometry widened too.
        const auto project_all = [] {
            std::vector<int32_t> sx;
            for (uint32_t z : {512u, 1000u, 4000u, 8000u}) sx.push_back(project_sx(101, z));
            return sx;
        };
        const std::vector<int32_t> plain = project_all();
        EXPECT_EQ(plain[0], 160 + 101);
        gte_set_display_aspect(16, 9);
        const std::vector<int32_t> wide = project_all();
        EXPECT_EQ(gte_dome_probe_dump(nullptr, nullptr, nullptr, 48), 0) << "the dome probe starts off";

        // The same with every switch set to its documented start.
        gte_set_fov_scale(1, 1);
        gte_ws_set_suppress(0);
        gte_ws_set_far_threshold(900);
        gte_ws_set_dome_expand(0, 0, 0);
        RenderPose pose{};
        gte_render_pose_set(&pose);
        EXPECT_EQ(project_all(), wide);
        EXPECT_NE(wide[1], plain[1]);
        gte_set_display_aspect(0, 0);
        EXPECT_EQ(project_all(), plain);

        // Switched on without a threshold, the probe keeps its start threshold of 4000.
        gte_dome_probe(1, 0);
        project_sx(101, 3999);
        EXPECT_EQ(gte_dome_probe_dump(nullptr, nullptr, nullptr, 48), 0);
        project_sx(101, 4000);
        int32_t counts[1] = {0};
        EXPECT_EQ(gte_dome_probe_dump(nullptr, counts, nullptr, 1), 1);
        EXPECT_EQ(counts[0], 1);
        gte_dome_probe(0, 0);
        return;
    }
    EXPECT_TRUE(passes_in_a_fresh_process("GTE_PROJECTION_CHILD=1", "ProjectionAtStart.*"));
}

}  // namespace
