// Projection switches (FOV, widescreen and dome ratios, render pose, capture)
// and the precision side tables (geometry-correction cache, precise NCLIP,
// frame-generation sources) with their scopes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <optional>
#include <string>

#include "runtime/bus/frame_counter.h"
#include "runtime/bus/setup_services.h"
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
    } cases[] = {
        {1023, 1100, 1},  {1023, 1024, 1},  {1023, 1023, 0},   {-1024, -1100, 1}, {-1024, -1025, 1},
        {-1024, -1024, 0}, {1023, 4095, 1}, {1023, 4096, 0},   {-1024, -4095, 1}, {-1024, -4096, 0},
        {1023, 1100, 1, 256}, {1023, 1100, 0, 255}, {1023, 1100, 0, 1000, 101}, {1023, 1100, 0, 1000, 100, 501},
    };
    for (const Case& c : cases) {
        CPUState cpu{};
        gte_write_ctrl(&cpu, 26, 0x200);
        const uint32_t v[3] = {(100u << 16) | uint16_t(c.nsx), (10u << 16) | 500, (200u << 16) | 400};
        const int32_t px[3] = {c.ix << 16, c.x1 << 16, 400 << 16}, py[3] = {c.row << 16, 10 << 16, 200 << 16};
        const int32_t sz[3] = {c.sz, 1000, 1000};
        for (uint32_t i = 0; i < 3; ++i) {
            gte_write_data(&cpu, 12 + i, v[i]);
            gte_write_data(&cpu, 17 + i, uint32_t(sz[i]));
            pgxp_test_seed_gte_sxy(i, v[i], px[i], py[i], uint16_t(sz[i]), 1);
        }
        psx_hle_gte_execute(&cpu, OP_NCLIP);
        int32_t sign = 0;
        EXPECT_EQ(gte_nclip_native_wide_sign(int32_t(gte_read_data(&cpu, 24)), &sign), c.hsat)
            << c.nsx << " " << c.ix << " sz " << c.sz << " row " << c.row;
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
    } cases[] = {
        {{0x8000, 0, 0}, 1},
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
    };
    for (const Case& c : cases) {
        CPUState cpu{};
        gte_write_ctrl(&cpu, 26, 0x200);
        for (int32_t i = 0; i < 3; ++i) {
            const int32_t x = c.x0 + 10 * i;
            const uint32_t v = (uint32_t(c.row) << 16) | uint16_t(x);
            gte_write_data(&cpu, 12 + i, v);
            gte_write_data(&cpu, 17 + i, uint32_t(c.sz));
            pgxp_test_seed_gte_sxy(uint32_t(i), v, x << 16, (c.row << 16) + c.y[i], uint16_t(c.sz), 1);
        }
        psx_hle_gte_execute(&cpu, OP_NCLIP);
        const std::string at = " at " + std::to_string(c.x0) + "," + std::to_string(c.row) + " sz " + std::to_string(c.sz);
        ASSERT_EQ(gte_read_data(&cpu, 24), 0u) << at;
        EXPECT_EQ(gte_nclip_zero_positive(0, 0x80010000), c.expected) << c.y[0] << " " << c.y[1] << " " << c.y[2] << at;
        EXPECT_EQ(gte_nclip_zero_positive(1, 0x80010000), 0) << "only a zero flag is decided";
    }
    gte_nclip_exact_set_enabled(0);
    EXPECT_EQ(gte_nclip_zero_positive(0, 0x80010000), 0) << "off without the exact-sign switch";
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
            const int32_t dx = 10 * (k + 1);
            setup_projection(cpu, int16_t(dx * int32_t(z[k]) / 10), int16_t(c.tenths[k] * int32_t(z[k]) / 100), z[k]);
            psx_hle_gte_execute(&cpu, RTPS_SF);
        }
        for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(int16_t(gte_read_data(&cpu, 12 + i)), 170 + 10 * int32_t(i));
        if (!c.pose) gte_render_pose_set(&(pose = RenderPose{}));
        s_gpu_projective = c.gpu;
        psx_hle_gte_execute(&cpu, OP_NCLIP);
        EXPECT_EQ(int32_t(gte_read_data(&cpu, 24)), c.mac0);
    }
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
