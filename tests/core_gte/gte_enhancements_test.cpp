// Projection switches (FOV, widescreen and dome ratios, render pose, capture)
// and the precision side tables (geometry-correction cache, precise NCLIP,
// frame-generation sources) with their scopes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "runtime/bus/frame_counter.h"
#include "runtime/gte/gte.h"
#include "runtime/gte/gte_hooks.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/gte/gte_projection.h"
#include "runtime/gte/host_services.h"
#include "runtime/gte/pgxp_shadow.h"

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
int32_t native_43() { return s_native_43; }
int32_t precise_nclip() { return s_precise_nclip; }

struct Enhancements : ::testing::Test {
    void SetUp() override
    {
        GteNeighbourHooks h{};
        h.ws_present_native_43 = native_43;
        h.ws_precise_nclip_enabled = precise_nclip;
        gte_set_neighbour_hooks(&h);
        s_native_43 = 0;
        s_precise_nclip = 0;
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
    }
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
    gte_set_fov_scale(3, 2);
    PsxHostServices hs = g_host_services;
    hs.psx_netplay_active = netplay_on;
    host_services_install(&hs);
    testing::internal::CaptureStderr();
    EXPECT_EQ(gte_h_scaled(0x100), 0x100u);
    EXPECT_EQ(gte_h_scaled(0x100), 0x100u);
    std::string err = testing::internal::GetCapturedStderr();
    host_services_reset_defaults();
    EXPECT_EQ(err, "lumivane: fov_scale ignored while netplay is active\n");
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
    gte_postfx_projection_enable(0);
    EXPECT_EQ(gte_postfx_projection_read(out), 0);
    EXPECT_EQ(gte_postfx_projection_read(nullptr), 0);
}

TEST_F(Enhancements, IdentityPoseOnlyAddsItsViewOffsets)
{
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

TEST_F(Enhancements, NclipSignQueries)
{
    EXPECT_EQ(gte_nclip_exact_sign(-20, 0x80010000), -1);
    EXPECT_EQ(gte_nclip_exact_sign(0, 0x80010000), 0);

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
TEST_F(Enhancements, NclipZeroDecidedByThePreciseArea)
{
    s_precise_nclip = 1;
    gte_nclip_exact_set_enabled(1);
    const uint32_t v[3] = {0, 10, 20};
    struct Case {
        int32_t y[3];  // precise Y fractions (16.16) on the native row 0
        int32_t expected;
    } cases[] = {{{0x8000, 0, 0}, 1}, {{0, 0x8000, 0}, 0}, {{0x8000, 0xC000, 0x8000}, 0}, {{0, 0, 0x8000}, 1}};
    for (const Case& c : cases) {
        CPUState cpu{};
        gte_write_ctrl(&cpu, 26, 0x200);
        for (uint32_t i = 0; i < 3; ++i) {
            gte_write_data(&cpu, 12 + i, v[i]);
            gte_write_data(&cpu, 17 + i, 1000);
            pgxp_test_seed_gte_sxy(i, v[i], int32_t(v[i]) << 16, c.y[i], 1000, 1);
        }
        psx_hle_gte_execute(&cpu, OP_NCLIP);
        ASSERT_EQ(gte_read_data(&cpu, 24), 0u);
        EXPECT_EQ(gte_nclip_zero_positive(0, 0x80010000), c.expected) << c.y[0] << " " << c.y[1] << " " << c.y[2];
        EXPECT_EQ(gte_nclip_zero_positive(1, 0x80010000), 0) << "only a zero flag is decided";
    }
    gte_nclip_exact_set_enabled(0);
    EXPECT_EQ(gte_nclip_zero_positive(0, 0x80010000), 0) << "off without the exact-sign switch";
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

}  // namespace
