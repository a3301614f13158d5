#include <gtest/gtest.h>

#include <cmath>
#include <vector>
#include <cstring>
#include <numbers>

#include "runtime/bus/cpu_state.h"
#include "runtime/bus/render_pass_services.h"
#include "runtime/render/passes/motion_blend.h"
#include "runtime/render/passes/projection_replay.h"
#include "runtime/render/passes/vr_pose.h"

namespace {

PSXMotionMatrix about_z(double degrees, int32_t tx = 0, int32_t ty = 0, int32_t tz = 0)
{
    const double a = degrees * std::numbers::pi / 180, c = std::cos(a) * 4096, s = std::sin(a) * 4096;
    PSXMotionMatrix m{};
    const double r[9] = {c, -s, 0, s, c, 0, 0, 0, 4096};
    for (int i = 0; i < 9; ++i) m.m[i] = int16_t(std::lround(r[i]));
    m.t[0] = tx, m.t[1] = ty, m.t[2] = tz;
    return m;
}

TEST(MotionBlend, Matrices)
{
    PSXMotionMatrix out;
    const PSXMotionMatrix a = about_z(0), b = about_z(60, 100, 200, 300);
    ASSERT_EQ(psx_motion_blend_matrix(&a, &b, &out, 0.5, 0), 1);
    const int16_t want[9] = {3547, -2048, 0, 2048, 3547, 0, 0, 0, 4096};
    EXPECT_EQ(std::memcmp(out.m, want, sizeof want), 0);
    EXPECT_EQ(out.t[0], 50); EXPECT_EQ(out.t[1], 100); EXPECT_EQ(out.t[2], 150);

    const PSXMotionMatrix far = about_z(170);
    EXPECT_EQ(psx_motion_blend_matrix(&a, &far, &out, 0.5, 0), 1);
    // 118 to 242 degrees turns the short way, through 180, not back through 0.
    const PSXMotionMatrix before = about_z(118), past = about_z(-118);
    ASSERT_EQ(psx_motion_blend_matrix(&before, &past, &out, 0.5, 0), 1);
    EXPECT_LE(out.m[0], -4090);
    EXPECT_LE(std::abs(out.m[1]), 8);
    EXPECT_EQ(psx_motion_blend_matrix(&a, &b, &out, 0.5, 0.5), 0);
    EXPECT_EQ(std::memcmp(&out, &b, sizeof b), 0);

    PSXMotionMatrix ra = a, rb = b;  // both reflected: blended, reflection kept
    for (int i = 6; i < 9; ++i) ra.m[i] = int16_t(-ra.m[i]), rb.m[i] = int16_t(-rb.m[i]);
    ASSERT_EQ(psx_motion_blend_matrix(&ra, &rb, &out, 0.5, 0), 1);
    EXPECT_EQ(out.m[0], 3547);
    EXPECT_EQ(out.m[8], -4096);
    EXPECT_EQ(psx_motion_blend_matrix(&a, &rb, &out, 0.5, 0), 0);

    PSXMotionMatrix na{}, nb{};  // not orthonormal: element by element within 4096
    na.m[0] = 5000, nb.m[0] = 6000;
    ASSERT_EQ(psx_motion_blend_matrix(&na, &nb, &out, 0.25, 0), 1);
    EXPECT_EQ(out.m[0], 5250);
    nb.m[0] = 10000;
    EXPECT_EQ(psx_motion_blend_matrix(&na, &nb, &out, 0.25, 0), 0);
}

struct Gte {
    CPUState cpu{};
    void load(const PSXMotionMatrix& m, uint32_t site, uint32_t vxy)
    {
        for (int w = 0; w < 5; ++w)
            cpu.gte_ctrl[w] = uint16_t(m.m[2 * w]) | (w < 4 ? uint32_t(uint16_t(m.m[2 * w + 1])) << 16 : 0);
        for (int k = 0; k < 3; ++k) cpu.gte_ctrl[5 + k] = uint32_t(m.t[k]);
        cpu.gpr[31] = site;
        cpu.gte_data[0] = vxy, cpu.gte_data[1] = 100;
    }
    int32_t tx() const { return int32_t(cpu.gte_ctrl[5]); }
};

constexpr uint32_t kRtps = 0x00180001;

TEST(ProjectionReplay, CapturesPairsAndReplaysBlendedMatrices)
{
    ProjectionHistory* h = psx_projection_create(8);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(psx_projection_create(0), nullptr);
    EXPECT_EQ(psx_projection_create(262145), nullptr);
    Gte g;
    {  // a full history drops what does not fit and leaves the command alone
        ProjectionHistory* one = psx_projection_create(1);
        psx_projection_capture_begin(one);
        for (uint32_t site : {0x80010000u, 0x80010040u}) {
            g.load(about_z(0, 0), site, 0x00100010);
            EXPECT_EQ(g_psx_projection_command(&g.cpu, kRtps), 0);
        }
        psx_projection_capture_end(one, 1, 100);
        ProjectionStats s1;
        psx_projection_stats(one, &s1);
        EXPECT_EQ(s1.captured, 1u);
        EXPECT_EQ(s1.dropped, 1u);
        psx_projection_destroy(one);
    }
    auto frame = [&](double deg, int32_t tx, int frames) {
        psx_projection_capture_begin(h);
        ASSERT_EQ(g_psx_projection_command, &psx_projection_command);
        g.load(about_z(deg, tx), 0x80010000, 0x00100010);
        EXPECT_EQ(g_psx_projection_command(&g.cpu, kRtps), 0);
        g.load(about_z(0, 7), 0x80010040, 0x00200020);  // a second object that moves far
        EXPECT_EQ(g_psx_projection_command(&g.cpu, kRtps), 0);
        psx_projection_capture_end(h, frames, 100);
        EXPECT_EQ(g_psx_projection_command, nullptr);
    };
    frame(0, 0, 1);
    frame(20, 80, 1);
    ProjectionStats st;
    psx_projection_stats(h, &st);
    EXPECT_EQ(st.captured, 2u);
    EXPECT_EQ(st.matched, 2u);
    EXPECT_EQ(st.changed, 1u);

    psx_projection_replay_begin(h, 0x8000);
    EXPECT_EQ(g_psx_projection_command, nullptr);  // only inside a render pass
    g_psx_render_pass_active = 1;
    psx_projection_replay_begin(h, 0x8000);
    g.load(about_z(20, 80), 0x80010000, 0x00100010);
    EXPECT_EQ(g_psx_projection_command(&g.cpu, kRtps), 1);
    EXPECT_EQ(g.tx(), 40);
    g.load(about_z(20, 80), 0x80010000, 0x00100010);  // used already
    EXPECT_EQ(g_psx_projection_command(&g.cpu, kRtps), 0);
    psx_projection_replay_end(h);

    psx_projection_replay_begin(h, 0x8000);  // a present matrix that differs is left alone
    g.load(about_z(21, 80), 0x80010000, 0x00100010);
    EXPECT_EQ(g_psx_projection_command(&g.cpu, kRtps), 0);
    psx_projection_replay_end(h);
    g_psx_render_pass_active = 0;

    frame(20, 300, 1);  // moved 220 > 100 per frame: rejected
    psx_projection_stats(h, &st);
    EXPECT_EQ(st.rejected, 1u);
    frame(90, 300, 1);  // turned 70 degrees > 1.2 rad: rejected
    psx_projection_stats(h, &st);
    EXPECT_EQ(st.rejected, 1u);
    frame(90, 300, 9);
    psx_projection_stats(h, &st);
    EXPECT_EQ(st.unmatched, 2u);

    psx_projection_capture_begin(h);
    psx_projection_reset_session();
    EXPECT_EQ(g_psx_projection_command, nullptr);
    psx_projection_stats(h, &st);
    EXPECT_EQ(st.captured, 0u);
    psx_projection_destroy(h);
}

// Two draws with the same inputs in one frame each take their own earlier
// record: the nearer one goes to the first, the other to the second.
TEST(ProjectionReplay, TwinDrawsEachTakeTheirOwnEarlierRecord)
{
    ProjectionHistory* h = psx_projection_create(8);
    ASSERT_NE(h, nullptr);
    Gte g;
    auto frame = [&](int32_t a, int32_t b) {
        psx_projection_capture_begin(h);
        for (int32_t tx : {a, b}) {
            g.load(about_z(0, tx), 0x80010000, 0x00100010);
            EXPECT_EQ(g_psx_projection_command(&g.cpu, kRtps), 0);
        }
        psx_projection_capture_end(h, 1, 100);
    };
    frame(0, 50);
    // This frame projects one more thing first: its records sit one place later than last frame's.
    psx_projection_capture_begin(h);
    g.load(about_z(0, 5), 0x80020000, 0x00300030);
    EXPECT_EQ(g_psx_projection_command(&g.cpu, kRtps), 0);
    for (int32_t tx : {20, 24}) {
        g.load(about_z(0, tx), 0x80010000, 0x00100010);
        EXPECT_EQ(g_psx_projection_command(&g.cpu, kRtps), 0);
    }
    psx_projection_capture_end(h, 1, 100);
    ProjectionStats st;
    psx_projection_stats(h, &st);
    EXPECT_EQ(st.matched, 2u);

    g_psx_render_pass_active = 1;
    psx_projection_replay_begin(h, 0x8000);
    EXPECT_EQ(g_psx_projection_command(&g.cpu, 0x06), 0);  // not a projection: the GTE runs it as it is
    for (const auto& [tx, half_way] : {std::pair{20, 10}, {24, 37}}) {
        g.load(about_z(0, tx), 0x80010000, 0x00100010);
        EXPECT_EQ(g_psx_projection_command(&g.cpu, kRtps), 1) << tx;
        EXPECT_EQ(g.tx(), half_way) << tx;
    }
    psx_projection_replay_end(h);
    g_psx_render_pass_active = 0;
    psx_projection_destroy(h);
}

TEST(VrPose, ViewsAndTransforms)
{
    const double id[4] = {0, 0, 0, 1}, p0[3] = {0, 0, 0};
    const double deg45 = std::numbers::pi / 4, fov[4] = {-deg45, deg45, deg45, -deg45};
    PsxRenderView v;
    ASSERT_EQ(vr_pose_to_view(id, p0, id, p0, fov, 512, 4096, 240, &v), 1);
    EXPECT_EQ(v.size, 176u);
    EXPECT_EQ(v.rotation[0], 4096); EXPECT_EQ(v.rotation[4], 4096); EXPECT_EQ(v.rotation[8], 4096);
    EXPECT_EQ(v.rotation[1], 0);
    EXPECT_EQ(v.translation[0], 0);
    EXPECT_EQ(v.scale_h, 16777216);
    EXPECT_EQ(v.offset_h, 0); EXPECT_EQ(v.offset_v, 0);

    const double q08[4] = {0, 0, 0, 0.8}, q07[4] = {0, 0, 0, 0.7};
    double r[9];
    EXPECT_EQ(vr::matrix(q08, r), 1);
    EXPECT_DOUBLE_EQ(r[0], 1);
    EXPECT_EQ(vr::matrix(q07, r), 0);

    const double wide[4] = {-1.56, deg45, deg45, -deg45};
    EXPECT_EQ(vr_pose_to_view(id, p0, id, p0, fov, 1025, 4096, 240, &v), 0);
    EXPECT_EQ(vr_pose_to_view(id, p0, id, p0, fov, 512, 4096, 513, &v), 0);
    EXPECT_EQ(vr_pose_to_view(id, p0, id, p0, wide, 512, 4096, 240, &v), 0);

    const double p1[3] = {1, 0, 0};
    double rot[9], t[3];
    ASSERT_EQ(vr_pose_to_view(id, p0, id, p1, fov, 512, 65536, 240, &v), 1);
    EXPECT_EQ(v.translation[0], 65536);
    EXPECT_EQ(vr_pose_to_view(id, p0, id, p1, fov, 512, 65536.5, 240, &v), 0);
    ASSERT_EQ(vr_pose_to_transform(id, p1, id, p0, rot, t, 1000), 1);
    EXPECT_DOUBLE_EQ(t[0], 1000);
    const double up[3] = {0, 1, 0};
    ASSERT_EQ(vr_pose_to_transform(id, up, id, p0, rot, t, 1000), 1);
    EXPECT_DOUBLE_EQ(t[1], -1000);  // y up becomes y down
    EXPECT_EQ(vr_pose_to_transform(id, p1, id, p0, rot, t, 0.5), 0);

    // An off-centre field of view (tangents -1..0.5 across, 0.5..-1 down) on a
    // 300 x 240 picture, and a pose 0.25, 0.5, 0.75 m away along x, y and z.
    const double off[4] = {-deg45, std::atan(0.5), std::atan(0.5), -deg45};
    const double pa[3] = {0.5, 1.0, 1.5}, pb[3] = {0.75, 1.5, 2.25};
    ASSERT_EQ(vr_pose_to_view(id, pa, id, pb, off, 300, 4096, 240, &v), 1);
    EXPECT_EQ((std::vector<int32_t>(v.translation, v.translation + 3)), (std::vector<int32_t>{1024, -2048, -3072}));
    EXPECT_EQ((std::vector<int32_t>{v.scale_h, v.scale_v, v.offset_h, v.offset_v}),
              (std::vector<int32_t>{200 * 65536, 160 * 65536, 50 * 65536, -40 * 65536}));
    // What is refused, next to what is just accepted.
    const double far[3] = {1.00001, 0, 0}, flat[4] = {-deg45, deg45, 0.01, -0.01};
    const double skewed[4] = {std::atan(2.0), std::atan(2.06), deg45, -deg45};  // offset beyond 32767
    EXPECT_EQ(vr_pose_to_view(id, p0, id, p0, fov, 512, 4096, 1, &v), 1);
    EXPECT_EQ(vr_pose_to_view(id, p0, id, p0, fov, 512, 4096, 0, &v), 0);
    EXPECT_EQ(vr_pose_to_view(id, p0, id, far, fov, 512, 65536, 240, &v), 0);
    EXPECT_EQ(vr_pose_to_view(id, p0, id, p0, flat, 512, 4096, 240, &v), 0);
    EXPECT_EQ(vr_pose_to_view(id, p0, id, p0, skewed, 1024, 4096, 240, &v), 0);
    EXPECT_EQ(vr_pose_to_view(id, p0, id, p0, fov, 512, 4096, 240, nullptr), 0);

    // Head A turned 90 degrees to the left (about y): a point 1 m along x lies
    // straight behind it, and the other pose's axes turn the other way.
    const double h = std::sqrt(0.5), yaw[4] = {0, h, 0, h};
    ASSERT_EQ(vr_pose_to_view(yaw, p0, id, p1, fov, 512, 4096, 240, &v), 1);
    EXPECT_EQ((std::vector<int32_t>(v.rotation, v.rotation + 9)),
              (std::vector<int32_t>{0, 0, 4096, 0, 4096, 0, -4096, 0, 0}));
    EXPECT_EQ((std::vector<int32_t>(v.translation, v.translation + 3)), (std::vector<int32_t>{0, 0, -4096}));
    ASSERT_EQ(vr_pose_to_transform(id, p1, yaw, p0, rot, t, 1000), 1);
    const double want[9] = {0, 0, 1, 0, 1, 0, -1, 0, 0};
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(rot[i], want[i], 1e-12) << i;
    EXPECT_NEAR(t[0], 0, 1e-9);
    EXPECT_NEAR(t[2], -1000, 1e-9);
}

}  // namespace
