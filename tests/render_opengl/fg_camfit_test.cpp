#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "runtime/render/opengl/thread/fg_camfit.h"

namespace {

constexpr float kH = 256;

struct Lists {
    FgPrimList a{}, b{};
    ~Lists() { fg_prims_free(&a), fg_prims_free(&b); }
};

// A triangle of sourced vertices at camera-space points, drawn into one area.
FgPrim prim(const float p[3][3], uint32_t first_id, uint32_t area_key = 0)
{
    FgPrim q{};
    const uint32_t area[4] = {0, 0, 320, 240};
    for (int k = 0; k < 4; ++k) q.area[k] = float(area[k]);
    q.view_key = fg_hash(0x811c9dc5u, area, 4) + area_key;
    for (int k = 0; k < 3; ++k) {
        q.src[k] = first_id ? first_id + k : 0;
        std::memcpy(q.p[k], p[k], sizeof q.p[k]);
        q.h[k] = kH;
        q.sx[k] = 160 + kH * p[k][0] / p[k][2];
        q.sy[k] = 120 + kH * p[k][1] / p[k][2];
    }
    return q;
}

// Vertex j of a scene: spread over the view, 400 to 700 deep.
void scene_point(int j, float out[3])
{
    out[0] = float((j * 37 % 200) - 100);
    out[1] = float((j * 53 % 120) - 60);
    out[2] = float(400 + (j * 71 % 300));
}

// A scene of n triangles; the second list sees it after moving by t and turning by `angle` about y.
void scene(Lists& l, int n, const float t[3], double angle = 0, uint32_t area_key = 0, uint32_t first_id = 1)
{
    const double c = std::cos(angle), s = std::sin(angle);
    for (int i = 0; i < n; ++i) {
        float pa[3][3], pb[3][3];
        for (int k = 0; k < 3; ++k) {
            const int j = 3 * i + k;
            scene_point(j, pa[k]);
            pb[k][0] = float(c * pa[k][0] + s * pa[k][2]) + t[0];
            pb[k][1] = pa[k][1] + t[1];
            pb[k][2] = float(-s * pa[k][0] + c * pa[k][2]) + t[2];
        }
        const FgPrim qa = prim(pa, first_id + 3 * i, area_key), qb = prim(pb, first_id + 3 * i, area_key);
        fg_prims_add(&l.a, &qa);
        fg_prims_add(&l.b, &qb);
    }
}

struct Fit {
    FgCamFit fit{};
    std::vector<FgVert> verts;
    int32_t ok = 0;
    Fit(const Lists& l, const FgCamParams* p = nullptr)
    {
        FgCamParams d;
        fg_cam_defaults(&d);
        verts.resize(3 * std::max(l.a.count, l.b.count) + 3);
        ok = fg_cam_fit(&l.a, &l.b, p ? p : &d, &fit, verts.data());
    }
};

TEST(FgCamFit, PureTranslationIsFoundExactlyAndDeterministically)
{
    Lists l;
    const float t[3] = {5, -3, 10};
    scene(l, 12, t);
    Fit f(l);
    ASSERT_EQ(f.ok, 1) << f.fit.reason;
    ASSERT_EQ(f.fit.views, 1u);
    const FgCamView& v = f.fit.view[0];
    EXPECT_EQ(v.pairs, 36u);
    EXPECT_EQ(v.inliers, 36u);
    EXPECT_NEAR(v.q[0], 1.0, 1e-9);
    for (int k = 0; k < 3; ++k) EXPECT_NEAR(v.t[k], t[k], 1e-4);
    EXPECT_EQ(f.fit.by_camera, 36u);
    Fit again(l);
    EXPECT_EQ(std::memcmp(&again.fit, &f.fit, sizeof f.fit), 0);

    float m[9], tr[3];
    ASSERT_TRUE(fg_view_affine_older(&f.fit, 0, m, tr, 0));
    ASSERT_TRUE(fg_view_affine(&f.fit, 0, m + 0, tr, 1));
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(m[i], i % 4 == 0 ? 1 : 0, 1e-6);
    for (float x : tr) EXPECT_NEAR(x, 0, 1e-4);
    EXPECT_FALSE(fg_view_affine(&f.fit, 1, m, tr, 0.5));

    // Half way: every camera vertex lands half way in screen space for a pure sideways move.
    std::vector<float> xs(3 * l.b.count), ys(3 * l.b.count);
    fg_cam_place(&l.b, &f.fit, f.verts.data(), xs.data(), ys.data(), nullptr, 1.0);
    EXPECT_EQ(xs[0], l.b.items[0].sx[0]);  // x = 1 keeps the recorded positions
    fg_cam_place(&l.b, &f.fit, f.verts.data(), xs.data(), ys.data(), nullptr, 0.0);
    for (uint32_t i = 0; i < l.b.count; ++i)
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(xs[3 * i + k], l.a.items[i].sx[k], 0.01);
            EXPECT_NEAR(ys[3 * i + k], l.a.items[i].sy[k], 0.01);
        }
    EXPECT_EQ(f.fit.clamped, 0u);
}

// A camera that turns and moves: at x = 0 every camera vertex is placed where the older frame drew it.
TEST(FgCamFit, ATurningCameraPlacesVerticesWhereTheOlderFrameDrewThem)
{
    Lists l;
    const float t[3] = {4, 6, -8};
    scene(l, 12, t, 0.06);
    // One vertex without a source goes with the camera unsnapped; one triangle moved on its own.
    l.b.items[0].src[0] = 0;
    for (int k = 0; k < 3; ++k) {
        FgPrim& q = l.b.items[3];
        q.p[k][1] += 40;
        q.sy[k] = 120 + kH * q.p[k][1] / q.p[k][2];
    }
    Fit f(l);
    ASSERT_EQ(f.ok, 1) << f.fit.reason;
    EXPECT_EQ(f.verts[0].state, FG_NEIGHBOUR);
    EXPECT_EQ(f.verts[9].state, FG_OBJECT);
    EXPECT_EQ(f.fit.by_camera, 32u);
    EXPECT_LT(f.fit.view[0].q[0], 1.0 - 1e-5);  // a rotation was found
    std::vector<float> xs(3 * l.b.count), ys(3 * l.b.count);
    fg_cam_place(&l.b, &f.fit, f.verts.data(), xs.data(), ys.data(), nullptr, 0.0);
    for (uint32_t i = 0; i < l.b.count; ++i)
        for (int k = 0; k < 3; ++k) {
            // Snapped vertices land exactly; the unsnapped one within the fit's own error.
            const double near = i == 0 && k == 0 ? 1.0 : 0.05;
            EXPECT_NEAR(xs[3 * i + k], l.a.items[i].sx[k], near) << i << ":" << k;
            EXPECT_NEAR(ys[3 * i + k], l.a.items[i].sy[k], near) << i << ":" << k;
        }
    // Half way the moved triangle is half way between the two pictures.
    fg_cam_place(&l.b, &f.fit, f.verts.data(), xs.data(), ys.data(), nullptr, 0.5);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(xs[9 + k], (l.a.items[3].sx[k] + l.b.items[3].sx[k]) / 2, 1.0) << k;
        EXPECT_NEAR(ys[9 + k], (l.a.items[3].sy[k] + l.b.items[3].sy[k]) / 2, 1.0) << k;
    }
}

// A camera turning about a tilted axis: a vertex the fit could not snap to
// its older place is carried by the partial turn, half the angle at x = 0.5.
TEST(FgCamFit, ATiltedCameraCarriesUnsnappedVerticesHalfTheTurn)
{
    const double len = std::sqrt(0.3 * 0.3 + 1 + 0.5 * 0.5), ax[3] = {0.3 / len, 1 / len, 0.5 / len};
    const float t[3] = {4, 6, -8};
    auto turn = [&](const float p[3], double angle, double out[3]) {
        const double c = std::cos(angle), s = std::sin(angle), d = ax[0] * p[0] + ax[1] * p[1] + ax[2] * p[2];
        const double cr[3] = {ax[1] * p[2] - ax[2] * p[1], ax[2] * p[0] - ax[0] * p[2], ax[0] * p[1] - ax[1] * p[0]};
        for (int k = 0; k < 3; ++k) out[k] = p[k] * c + cr[k] * s + ax[k] * d * (1 - c);
    };
    Lists l;
    std::vector<std::array<float, 3>> older;
    for (int i = 0; i < 12; ++i) {
        float pa[3][3], pb[3][3];
        for (int k = 0; k < 3; ++k) {
            const int j = 3 * i + k;
            scene_point(j, pa[k]);
            double r[3];
            turn(pa[k], 0.25, r);
            for (int c = 0; c < 3; ++c) pb[k][c] = float(r[c]) + t[c];
        }
        FgPrim qa = prim(pa, 1 + 3 * i), qb = prim(pb, 1 + 3 * i);
        if (i % 4 == 1) qb.src[1] = 70000 + i;  // never seen by the older frame
        fg_prims_add(&l.a, &qa);
        fg_prims_add(&l.b, &qb);
        older.push_back({pa[1][0], pa[1][1], pa[1][2]});
    }
    Fit f(l);
    ASSERT_EQ(f.ok, 1) << f.fit.reason;
    std::vector<float> xs(3 * l.b.count), ys(3 * l.b.count);
    fg_cam_place(&l.b, &f.fit, f.verts.data(), xs.data(), ys.data(), nullptr, 0.5);
    for (uint32_t i = 1; i < l.b.count; i += 4) {
        ASSERT_EQ(f.verts[3 * i + 1].state, FG_CAMERA) << i;
        ASSERT_EQ(f.verts[3 * i + 1].matched, 0) << i;
        double half[3];
        turn(older[i].data(), 0.125, half);
        for (int c = 0; c < 3; ++c) half[c] += 0.5 * t[c];
        EXPECT_NEAR(xs[3 * i + 1], 160 + kH * half[0] / half[2], 0.05) << i;
        EXPECT_NEAR(ys[3 * i + 1], 120 + kH * half[1] / half[2], 0.05) << i;
    }
}

// A view that fails with enough primitives fails the whole fit, unless partial
// fits are accepted: then only the fitted view's vertices move.
TEST(FgCamFit, APartialFitMovesOnlyTheFittedView)
{
    Lists l;
    const float t[3] = {5, -3, 10}, none[3] = {0, 0, 0};
    scene(l, 12, t);
    scene(l, 30, none, 0.36, 1, 1000);
    FgCamParams p;
    fg_cam_defaults(&p);
    p.accept_partial = 0;
    Fit whole(l, &p);
    EXPECT_EQ(whole.ok, 0);
    EXPECT_STREQ(whole.fit.reason, "camera turned too far");
    p.accept_partial = 1;
    Fit f(l, &p);
    ASSERT_EQ(f.ok, 1) << f.fit.reason;
    EXPECT_EQ(f.fit.ok, 1);
    ASSERT_EQ(f.fit.views, 2u);
    EXPECT_EQ(f.fit.by_camera, 36u);
    EXPECT_EQ(f.fit.unchanged, 90u);
    for (uint32_t i = 0; i < 3 * l.b.count; ++i) {
        const bool fitted_view = l.b.items[i / 3].view_key == f.fit.view[0].key ? f.fit.view[0].fitted != 0
                                                                                 : f.fit.view[1].fitted != 0;
        EXPECT_EQ(f.verts[i].state, fitted_view ? FG_CAMERA : FG_UNCHANGED) << i;
    }
}

// A vertex without a source in a triangle the camera moves goes with its
// neighbours, in their view (two views here, mixed triangles in each).
TEST(FgCamFit, AnUnsourcedVertexOfAMovedTriangleFollowsItsNeighbours)
{
    Lists l;
    const float t[3] = {5, -3, 10};
    scene(l, 12, t);
    scene(l, 12, t, 0, 1, 1000);
    l.b.items[0].src[0] = 0;
    l.b.items[12].src[2] = 0;
    l.b.items[5].src[1] = l.b.items[5].src[2] = 0;  // one sourced vertex is enough
    Fit f(l);
    ASSERT_EQ(f.ok, 1) << f.fit.reason;
    ASSERT_EQ(f.fit.views, 2u);
    auto view_of = [&](uint32_t prim) { return f.fit.view[0].key == l.b.items[prim].view_key ? 0 : 1; };
    EXPECT_EQ(f.verts[1].state, FG_CAMERA);
    EXPECT_EQ(f.verts[0].state, FG_NEIGHBOUR);
    EXPECT_EQ(f.verts[0].view, view_of(0));
    EXPECT_EQ(f.verts[3 * 12 + 2].state, FG_NEIGHBOUR);
    EXPECT_EQ(f.verts[3 * 12 + 2].view, view_of(12));
    EXPECT_EQ(f.verts[3 * 5 + 1].state, FG_NEIGHBOUR);
    EXPECT_EQ(f.verts[3 * 5 + 2].state, FG_NEIGHBOUR);
    EXPECT_EQ(f.fit.by_camera, 68u);
    EXPECT_EQ(f.fit.from_neighbours, 4u);
}

// A sourced vertex the older frame never saw has no motion of its own: next to
// a vertex that moved on its own it follows the triangle; next to camera
// vertices it stays with the camera.
TEST(FgCamFit, AnUnmatchedVertexBesideAMovingObjectFollowsItsNeighbours)
{
    Lists l;
    const float t[3] = {5, -3, 10};
    scene(l, 12, t);
    struct Row { uint32_t prim; int object, unmatched; uint8_t want; };
    const Row rows[] = {
        {2, 0, 1, FG_NEIGHBOUR}, {4, 1, 2, FG_NEIGHBOUR}, {6, 2, 0, FG_NEIGHBOUR},
        {7, -1, 0, FG_CAMERA},  // right after an object triangle
        {9, -1, 2, FG_CAMERA},
    };
    for (const Row& r : rows) {
        FgPrim& q = l.b.items[r.prim];
        if (r.object >= 0) {
            q.p[r.object][1] += 40;
            q.sy[r.object] = 120 + kH * q.p[r.object][1] / q.p[r.object][2];
        }
        q.src[r.unmatched] = 50000 + r.prim;
    }
    Fit f(l);
    ASSERT_EQ(f.ok, 1) << f.fit.reason;
    EXPECT_EQ(f.fit.ok, 1);
    for (const Row& r : rows) {
        const FgVert* v = &f.verts[3 * r.prim];
        EXPECT_EQ(v[r.unmatched].state, r.want) << r.prim;
        EXPECT_EQ(v[r.unmatched].matched, 0) << r.prim;
        for (int k = 0; k < 3; ++k)
            if (k != r.unmatched) {
                EXPECT_EQ(v[k].state, k == r.object ? FG_OBJECT : FG_CAMERA) << r.prim << ":" << k;
            }
    }
    EXPECT_EQ(f.fit.as_object, 3u);
    EXPECT_EQ(f.fit.from_neighbours, 3u);
    EXPECT_EQ(f.fit.by_camera, 30u);
}

TEST(FgCamFit, Refusals)
{
    const float none[3] = {0, 0, 0};
    {
        Lists l;
        scene(l, 30, none, 0.36);
        Fit f(l);
        EXPECT_EQ(f.ok, 0);
        EXPECT_STREQ(f.fit.reason, "camera turned too far");
        for (const FgVert& v : f.verts) EXPECT_EQ(v.state, FG_UNCHANGED);
    }
    {
        Lists l;
        scene(l, 12, none, 0.2);
        EXPECT_EQ(Fit(l).ok, 1);
    }
    {
        Lists l;
        const float far[3] = {0, 0, 600};
        scene(l, 30, far);
        EXPECT_STREQ(Fit(l).fit.reason, "camera moved too far");
    }
    {
        // 23 pairs: few pairs, but a view of under 24 primitives fails alone and the fit stays ok.
        Lists l;
        scene(l, 8, none);
        l.b.items[7].src[2] = 0;
        Fit f(l);
        EXPECT_EQ(f.fit.view[0].pairs, 23u);
        EXPECT_STREQ(f.fit.view[0].reason, "few pairs");
        EXPECT_EQ(f.ok, 1);
        EXPECT_EQ(f.fit.by_camera, 0u);
    }
    {
        Lists l;
        scene(l, 4, none);
        for (uint32_t i = 0; i < l.b.count; ++i) std::memset(l.b.items[i].src, 0, sizeof l.b.items[i].src);
        EXPECT_STREQ(Fit(l).fit.reason, "no projections");
        for (uint32_t i = 0; i < l.b.count; ++i) l.b.items[i].src[0] = 1, l.b.items[i].view_key = i;
        FgPrim extra = l.b.items[0];
        extra.view_key = 99;
        fg_prims_add(&l.b, &extra);
        EXPECT_STREQ(Fit(l).fit.reason, "too many views");
    }
}

TEST(FgCamFit, AmbiguousSourcesAreNotPaired)
{
    // One source seen twice in the first list: paired only when the nearer is at most half the farther.
    for (const auto& [d1, d2, paired] : {std::tuple{2.f, 3.f, false}, std::tuple{1.f, 3.f, true}}) {
        Lists l;
        const float pb[3][3] = {{0, 0, 500}, {10, 0, 500}, {0, 10, 500}};
        float pa[3][3], pa2[3][3];
        std::memcpy(pa, pb, sizeof pa), std::memcpy(pa2, pb, sizeof pa2);
        pa[0][0] += d1, pa2[0][0] += d2;
        const FgPrim a1 = prim(pa, 1), a2 = prim(pa2, 1), b = prim(pb, 1);
        fg_prims_add(&l.a, &a1), fg_prims_add(&l.a, &a2), fg_prims_add(&l.b, &b);
        EXPECT_EQ(Fit(l).fit.view[0].pairs, paired ? 3u : 2u);
    }
}

TEST(FgHud, SmallMovedElementsAreInterpolatedAndFlagged)
{
    Lists l;
    const float flat[3][3] = {};
    auto hud = [&](float x, float w, uint32_t hash) {
        FgPrim p = prim(flat, 0);
        p.hash = hash;
        const float xs[3] = {x, x + w, x};
        const float ys[3] = {10, 10, 30};
        std::memcpy(p.sx, xs, sizeof xs), std::memcpy(p.sy, ys, sizeof ys);
        return p;
    };
    const FgPrim a[] = {hud(0, 20, 1), hud(100, 20, 2), hud(200, 20, 3), hud(300, 49, 4)};
    const FgPrim b[] = {hud(10, 20, 1), hud(130, 20, 2), hud(200, 20, 3), hud(310, 49, 4)};
    for (const FgPrim& p : a) fg_prims_add(&l.a, &p);
    for (const FgPrim& p : b) fg_prims_add(&l.b, &p);
    std::vector<float> xs(12, -1), ys(12, -1);
    fg_hud_lerp(&l.a, &l.b, xs.data(), ys.data(), 0.5, 24);
    EXPECT_FLOAT_EQ(xs[0], 5);     // moved 10: interpolated
    EXPECT_FLOAT_EQ(xs[3], -1);    // moved 30: left
    EXPECT_FLOAT_EQ(xs[6], -1);    // did not move
    EXPECT_FLOAT_EQ(xs[9], 305);
    uint8_t flags[4];
    fg_hud_match(&l.a, &l.b, flags, 24);
    EXPECT_EQ(flags[0], 1);
    EXPECT_EQ(flags[1], 0);
    EXPECT_EQ(flags[2], 0);
    EXPECT_EQ(flags[3], 0);  // 49 pixels wide
}

}  // namespace
