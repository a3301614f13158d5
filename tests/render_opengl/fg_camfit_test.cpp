#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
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

// p turned by `angle` about the unit axis ax (Rodrigues).
void turn_about(const double ax[3], const float p[3], double angle, double out[3])
{
    const double c = std::cos(angle), s = std::sin(angle), d = ax[0] * p[0] + ax[1] * p[1] + ax[2] * p[2];
    const double cr[3] = {ax[1] * p[2] - ax[2] * p[1], ax[2] * p[0] - ax[0] * p[2], ax[0] * p[1] - ax[1] * p[0]};
    for (int k = 0; k < 3; ++k) out[k] = p[k] * c + cr[k] * s + ax[k] * d * (1 - c);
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
    auto turn = [&](const float p[3], double angle, double out[3]) { turn_about(ax, p, angle, out); };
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
    for (uint32_t i = 0; i < 3 * l.b.count; ++i) EXPECT_EQ(whole.verts[i].state, FG_UNCHANGED) << i;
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
    // Accepting a partial fit still needs one view that fitted.
    Lists turned;
    scene(turned, 30, none, 0.36);
    Fit none_fitted(turned, &p);
    EXPECT_EQ(none_fitted.ok, 0);
    EXPECT_EQ(none_fitted.fit.ok, 0);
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
    l.b.items[5].src[1] = l.b.items[5].src[2] = 0;  // one sourced vertex is enough, whichever it is
    l.b.items[6].src[0] = l.b.items[6].src[2] = 0;
    l.b.items[7].src[0] = l.b.items[7].src[1] = 0;
    l.b.items[8].src[0] = 0;  // and is still without a view while its predecessor is completed
    l.b.items[9].src[1] = 0;
    Fit f(l);
    ASSERT_EQ(f.ok, 1) << f.fit.reason;
    ASSERT_EQ(f.fit.views, 2u);
    auto view_of = [&](uint32_t prim) { return f.fit.view[0].key == l.b.items[prim].view_key ? 0 : 1; };
    EXPECT_EQ(f.verts[1].state, FG_CAMERA);
    EXPECT_EQ(f.verts[0].state, FG_NEIGHBOUR);
    EXPECT_EQ(f.verts[0].view, view_of(0));
    EXPECT_EQ(f.verts[3 * 12 + 2].state, FG_NEIGHBOUR);
    EXPECT_EQ(f.verts[3 * 12 + 2].view, view_of(12));
    for (const auto& [prim, k] : {std::pair{5u, 1}, std::pair{5u, 2}, std::pair{6u, 0}, std::pair{6u, 2},
                                  std::pair{7u, 0}, std::pair{7u, 1}, std::pair{8u, 0}, std::pair{9u, 1}}) {
        EXPECT_EQ(f.verts[3 * prim + k].state, FG_NEIGHBOUR) << prim << ":" << k;
        EXPECT_EQ(f.verts[3 * prim + k].view, view_of(prim)) << prim << ":" << k;
    }
    EXPECT_EQ(f.fit.by_camera, 62u);
    EXPECT_EQ(f.fit.from_neighbours, 10u);
}

// A sourced vertex the older frame never saw has no motion of its own: next to
// a vertex that moved on its own it follows the triangle; next to camera
// vertices it stays with the camera.
TEST(FgCamFit, AnUnmatchedVertexBesideAMovingObjectFollowsItsNeighbours)
{
    Lists l;
    const float t[3] = {5, -3, 10};
    scene(l, 12, t);
    struct Row { uint32_t prim; int object, unmatched; uint8_t want; bool unsourced = false; };
    const Row rows[] = {
        {2, 0, 1, FG_NEIGHBOUR}, {4, 1, 2, FG_NEIGHBOUR}, {6, 2, 0, FG_NEIGHBOUR},
        {7, -1, 0, FG_CAMERA},  // right after an object triangle
        {9, -1, 2, FG_CAMERA},
        {11, 0, 1, FG_NEIGHBOUR, true},  // no source at all beside the object
    };
    for (const Row& r : rows) {
        FgPrim& q = l.b.items[r.prim];
        if (r.object >= 0) {
            q.p[r.object][1] += 40;
            q.sy[r.object] = 120 + kH * q.p[r.object][1] / q.p[r.object][2];
        }
        q.src[r.unmatched] = r.unsourced ? 0 : 50000 + r.prim;
    }
    Fit f(l);
    ASSERT_EQ(f.ok, 1) << f.fit.reason;
    EXPECT_EQ(f.fit.ok, 1);
    for (const Row& r : rows) {
        const FgVert* v = &f.verts[3 * r.prim];
        EXPECT_EQ(v[r.unmatched].state, r.want) << r.prim;
        EXPECT_EQ(v[r.unmatched].matched, 0) << r.prim;
        EXPECT_EQ(v[r.unmatched].view, 0) << r.prim;
        for (int k = 0; k < 3; ++k)
            if (k != r.unmatched) {
                EXPECT_EQ(v[k].state, k == r.object ? FG_OBJECT : FG_CAMERA) << r.prim << ":" << k;
            }
    }
    EXPECT_EQ(f.fit.as_object, 4u);
    EXPECT_EQ(f.fit.from_neighbours, 4u);
    EXPECT_EQ(f.fit.by_camera, 28u);
}

TEST(FgCamFit, Refusals)
{
    const float none[3] = {0, 0, 0};
    {
        Lists l;
        scene(l, 30, none, 0.36);
        Fit f(l);
        EXPECT_EQ(f.ok, 0);
        EXPECT_EQ(f.fit.ok, 0);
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
    // One source seen at several places in the first list (offsets from its
    // newer place, listed in the order they sort in): paired only when the
    // nearest is at most half as far as the next nearest.
    struct Row { std::vector<std::array<float, 3>> off; bool paired; };
    const Row rows[] = {
        {{{2, 0, 0}, {3, 0, 0}}, false}, {{{1, 0, 0}, {3, 0, 0}}, true}, {{{1, 0, 0}, {2, 0, 0}}, true},
        {{{0, 0, 0}, {3, 0, 0}}, true},  {{{0, 2, 0}, {0, 3, 0}}, false}, {{{0, 1, 0}, {0, 3, 0}}, true},
        {{{0, 0, 1}, {0, 0, 3}}, true},
        {{{-1, 0, 0}, {0, 5, 0}, {1.5f, 0, 0}}, false},      // the next nearest comes last
        {{{-0.5f, 0, 0}, {0, 0.8f, 0}, {3, 0, 0}}, false},  // ... and is under one
    };
    for (const Row& r : rows) {
        Lists l;
        const float pb[3][3] = {{0, 0, 500}, {10, 0, 500}, {0, 10, 500}};
        for (const auto& o : r.off) {
            float pa[3][3];
            std::memcpy(pa, pb, sizeof pa);
            for (int c = 0; c < 3; ++c) pa[0][c] += o[c];
            const FgPrim a = prim(pa, 1);
            fg_prims_add(&l.a, &a);
        }
        const FgPrim b = prim(pb, 1);
        fg_prims_add(&l.b, &b);
        EXPECT_EQ(Fit(l).fit.view[0].pairs, r.paired ? 3u : 2u) << r.off[0][0] << " " << r.off[0][1];
    }
}

TEST(FgCamFit, ListsGrowByDoublingAndHashWithFnv1a)
{
    FgPrimList l{};
    FgPrim p{};
    for (uint32_t i = 0; i < 1025; ++i) {
        p.cmd = int32_t(i);
        ASSERT_EQ(fg_prims_add(&l, &p), 1);
        ASSERT_EQ(l.capacity, i < 1024 ? 1024u : 2048u) << i;
    }
    ASSERT_EQ(l.count, 1025u);
    for (uint32_t i = 0; i < l.count; ++i) ASSERT_EQ(l.items[i].cmd, int32_t(i));
    fg_prims_reset(&l);
    EXPECT_EQ(l.count, 0u);
    EXPECT_EQ(l.capacity, 2048u);
    fg_prims_free(&l);
    EXPECT_EQ(l.items, nullptr);
    EXPECT_EQ(l.capacity, 0u);

    // Each word's bytes low byte first: "abcd", then "abcdefgh".
    const uint32_t words[2] = {0x64636261u, 0x68676665u};
    EXPECT_EQ(fg_hash(0x811c9dc5u, words, 1), 0xce3479bdu);
    EXPECT_EQ(fg_hash(0x811c9dc5u, words, 2), 0x76daaa8du);
    EXPECT_EQ(fg_hash(7, words, 0), 7u);
}

// The view records what it was fitted from: its area, its distinct source
// vertices (a vertex shared by two triangles counts once) and, here, four views.
TEST(FgCamFit, ViewsRecordTheirAreaAndDistinctVertices)
{
    Lists l;
    const float t[3] = {5, -3, 10};
    scene(l, 12, t);
    const FgPrim again_a = l.a.items[0], again_b = l.b.items[0];
    fg_prims_add(&l.a, &again_a), fg_prims_add(&l.b, &again_b);
    FgCamParams p;
    fg_cam_defaults(&p);
    p.mode = 1;
    Fit f(l, &p);
    ASSERT_EQ(f.ok, 1) << f.fit.reason;
    EXPECT_EQ(f.fit.mode, 1);
    EXPECT_EQ(f.fit.prims, 13u);
    const FgCamView& v = f.fit.view[0];
    EXPECT_EQ(v.unique, 36u);
    EXPECT_EQ(v.pairs, 36u);
    EXPECT_EQ(v.reason, nullptr);
    EXPECT_EQ(v.fitted, 1);
    const float area[4] = {0, 0, 320, 240};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(v.area[k], area[k]) << k;
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(f.verts[3 * 12 + k].state, FG_CAMERA) << k;
        EXPECT_EQ(f.verts[3 * 12 + k].matched, 1) << k;
        EXPECT_EQ(f.verts[3 * 12 + k].seen[0], l.a.items[0].sx[k]) << k;
        EXPECT_EQ(f.verts[3 * 12 + k].seen[1], l.a.items[0].sy[k]) << k;
    }
    EXPECT_EQ(f.fit.by_camera, 39u);

    // Four draw areas are the most a fit takes; each of these views is too small to count.
    Lists four;
    scene(four, 4, t);
    for (uint32_t i = 0; i < four.b.count; ++i) {
        FgPrim& q = four.b.items[i];
        q.view_key = 10 + i;
        for (int k = 0; k < 3; ++k)
            if (k != int(i % 3)) q.src[k] = 0;  // one sourced vertex makes a view, whichever it is
    }
    Fit g(four);
    EXPECT_EQ(g.ok, 1);
    EXPECT_EQ(g.fit.views, 4u);
    for (uint32_t k = 0; k < 4; ++k) {
        EXPECT_EQ(g.fit.view[k].key, 10 + k);
        EXPECT_STREQ(g.fit.view[k].reason, "few pairs");
        for (int c = 0; c < 4; ++c) EXPECT_EQ(g.fit.view[k].area[c], area[c]) << k;
    }
    for (uint32_t i = 0; i < 3 * four.b.count; ++i) {
        EXPECT_EQ(g.verts[i].state, FG_UNCHANGED) << i;
        EXPECT_EQ(g.verts[i].view, -1) << i;
        EXPECT_EQ(g.verts[i].matched, 0) << i;
    }
}

// The fitted rotation of a tilted turn, and the motions of both frames to a
// fraction between them: a point of either frame lands where the partial turn
// and move carry the older frame's point.
TEST(FgCamFit, ViewAffinesCarryEitherFrameToTheFraction)
{
    const double len = std::sqrt(0.3 * 0.3 + 1 + 0.5 * 0.5), ax[3] = {-0.3 / len, 1 / len, 0.5 / len};
    const double angle = 0.25;
    const float t[3] = {4, 6, -8};
    Lists l;
    std::vector<std::array<float, 3>> older;
    for (int i = 0; i < 12; ++i) {
        float pa[3][3], pb[3][3];
        for (int k = 0; k < 3; ++k) {
            scene_point(3 * i + k, pa[k]);
            double r[3];
            turn_about(ax, pa[k], angle, r);
            for (int c = 0; c < 3; ++c) pb[k][c] = float(r[c]) + t[c];
            older.push_back({pa[k][0], pa[k][1], pa[k][2]});
        }
        const FgPrim qa = prim(pa, 1 + 3 * i), qb = prim(pb, 1 + 3 * i);
        fg_prims_add(&l.a, &qa), fg_prims_add(&l.b, &qb);
    }
    Fit f(l);
    ASSERT_EQ(f.ok, 1) << f.fit.reason;
    const FgCamView& v = f.fit.view[0];
    EXPECT_NEAR(v.q[0], std::cos(angle / 2), 1e-6);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(v.q[1 + k], ax[k] * std::sin(angle / 2), 1e-6) << k;
        EXPECT_NEAR(v.t[k], t[k], 1e-3) << k;
    }
    for (double x : {0.3, 0.7}) {
        float m[9], tr[3], mo[9], to[3];
        ASSERT_EQ(fg_view_affine(&f.fit, 0, m, tr, x), 1);
        ASSERT_EQ(fg_view_affine_older(&f.fit, 0, mo, to, x), 1);
        for (size_t j = 0; j < older.size(); j += 5) {
            const float* a = older[j].data();
            double want[3], b[3];
            turn_about(ax, a, x * angle, want);
            turn_about(ax, a, angle, b);
            for (int c = 0; c < 3; ++c) want[c] += x * t[c], b[c] += t[c];
            for (int r = 0; r < 3; ++r) {
                const double from_newer = m[3 * r] * b[0] + m[3 * r + 1] * b[1] + m[3 * r + 2] * b[2] + tr[r];
                const double from_older = mo[3 * r] * a[0] + mo[3 * r + 1] * a[1] + mo[3 * r + 2] * a[2] + to[r];
                EXPECT_NEAR(from_newer, want[r], 2e-3) << x << " " << j << ":" << r;
                EXPECT_NEAR(from_older, want[r], 2e-3) << x << " " << j << ":" << r;
            }
        }
    }
    float m[9], tr[3];
    EXPECT_EQ(fg_view_affine(nullptr, 0, m, tr, 0.5), 0);
    EXPECT_EQ(fg_view_affine(&f.fit, -1, m, tr, 0.5), 0);
    EXPECT_EQ(fg_view_affine_older(nullptr, 0, m, tr, 0.5), 0);
    EXPECT_EQ(fg_view_affine_older(&f.fit, -1, m, tr, 0.5), 0);
    EXPECT_EQ(fg_view_affine_older(&f.fit, 1, m, tr, 0.5), 0);
}

// The same source drawn at several places in one frame (a model drawn more
// than once): each place pairs with its own older place and is found again
// among the pairs, whichever coordinates tell the places apart.
TEST(FgCamFit, ASourceDrawnAtSeveralPlacesPairsEachPlace)
{
    Lists l;
    const float t[3] = {5, -3, 10};
    scene(l, 12, t);
    const float copies[][3] = {{0, 0, 0},     {60, 0, 0},     {60, 60, 0},   {60, 60, 60},
                               {120, -60, -60}, {180, -120, 30}, {-60, 120, -30}, {-120, 60, 90}};
    for (const auto& c : copies) {
        float pa[3][3], pb[3][3];
        for (int k = 0; k < 3; ++k) {
            const float at[3] = {-100 + c[0] + (k == 1 ? 8.f : 0.f), -40 + c[1] + (k == 2 ? 8.f : 0.f), 500 + c[2]};
            for (int d = 0; d < 3; ++d) pa[k][d] = at[d], pb[k][d] = at[d] + t[d];
        }
        const FgPrim qa = prim(pa, 500), qb = prim(pb, 500);
        fg_prims_add(&l.a, &qa), fg_prims_add(&l.b, &qb);
    }
    // Another source at the very place where the last of them was drawn is a vertex of its own.
    FgPrim seam_a = l.a.items[12 + 5], seam_b = l.b.items[12 + 5];
    for (int k = 0; k < 3; ++k) seam_a.src[k] = seam_b.src[k] = 600 + k;
    for (int c = 0; c < 3; ++c) seam_a.p[0][c] = l.a.items[12 + 5].p[2][c], seam_b.p[0][c] = l.b.items[12 + 5].p[2][c];
    fg_prims_add(&l.a, &seam_a), fg_prims_add(&l.b, &seam_b);
    Fit f(l);
    ASSERT_EQ(f.ok, 1) << f.fit.reason;
    EXPECT_EQ(f.fit.view[0].unique, 63u);
    EXPECT_EQ(f.fit.view[0].pairs, 63u);
    for (uint32_t i = 12; i < l.b.count; ++i)
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(f.verts[3 * i + k].state, FG_CAMERA) << i << ":" << k;
            EXPECT_EQ(f.verts[3 * i + k].matched, 1) << i << ":" << k;
            EXPECT_EQ(f.verts[3 * i + k].seen[0], l.a.items[i].sx[k]) << i << ":" << k;
        }
}

// A vertex counts as matched only when its own source at its own place was
// paired: not another place of the same source that differs in one
// coordinate, nor another source at the same place.
TEST(FgCamFit, AVertexIsMatchedOnlyByItsOwnSourceAndPlace)
{
    const float t[3] = {5, -3, 10}, p1[3] = {-30, 20, 520};
    for (int axis = 0; axis < 3; ++axis) {
        Lists l;
        scene(l, 12, t);
        float p2[3] = {p1[0], p1[1], p1[2]};
        p2[axis] -= 60;
        auto add = [](FgPrimList& list, uint32_t id, const float at[3]) {
            const float pts[3][3] = {{at[0], at[1], at[2]}, {at[0] + 8, at[1], at[2]}, {at[0], at[1] + 8, at[2]}};
            FgPrim q = prim(pts, 1);
            q.src[0] = id, q.src[1] = q.src[2] = 0;
            fg_prims_add(&list, &q);
        };
        // The older frame: source 900 once where the camera carries it to p1, and
        // twice near p2 (2 and 3 away), too close together to pair either.
        const float a1[3] = {p1[0] - t[0], p1[1] - t[1], p1[2] - t[2]};
        float near2[3] = {p2[0], p2[1], p2[2]}, near3[3] = {p2[0], p2[1], p2[2]};
        near2[(axis + 1) % 3] += 2, near3[(axis + 1) % 3] += 3;
        add(l.a, 900, a1), add(l.a, 900, near2), add(l.a, 900, near3);
        add(l.b, 900, p1), add(l.b, 900, p2), add(l.b, 899, p1);
        Fit f(l);
        ASSERT_EQ(f.ok, 1) << f.fit.reason;
        const FgVert* v = &f.verts[3 * 12];
        EXPECT_EQ(v[0].state, FG_CAMERA) << axis;
        EXPECT_EQ(v[0].matched, 1) << axis;
        EXPECT_EQ(v[0].seen[0], l.a.items[12].sx[0]) << axis;
        EXPECT_EQ(v[3].state, FG_CAMERA) << axis;
        EXPECT_EQ(v[3].matched, 0) << axis;  // source 900 at p2
        EXPECT_EQ(v[6].state, FG_CAMERA) << axis;
        EXPECT_EQ(v[6].matched, 0) << axis;  // source 899 at p1
    }
}

// One vertex of the newer frame off the camera's motion, alone in a scene
// that moved with the camera: whether it still counts as an inlier (a pixel
// at its depth and projection distance, which count as at least 1) and,
// when not, whether it moved little enough to be an object (a quarter of its
// depth plus one).
TEST(FgCamFit, OneVertexOffTheCameraIsAnInlierAnObjectOrLeftWithTheCamera)
{
    // Vertex 0 of the newer frame sits at (-95, -63, 410) with distance 256: a pixel there is 1.6 units.
    struct Row { float dx, z, h; uint8_t want; uint32_t inliers; };
    const Row rows[] = {
        {1.4f, 0, 0, FG_CAMERA, 36},    {1.8f, 0, 0, FG_OBJECT, 35},
        {97.5f, 0, 0, FG_OBJECT, 35},   {98.5f, 0, 0, FG_CAMERA, 35},  // 103.0 and 104.0 from the older place
        {600.0f, 0, 0.5f, FG_CAMERA, 35},  // a distance below 1 counts as 1: the pixel is 410 units
        {0.003f, 0.5f, 0, FG_CAMERA, 36},  // a depth below 1 counts as 1: the pixel is 1/256
        {1.5f, -500, 0, FG_CAMERA, 36},    // behind the eye the pixel is as wide as in front
    };
    const float t[3] = {5, -3, 10};
    for (const Row& r : rows) {
        Lists l;
        scene(l, 12, t);
        FgPrim& a = l.a.items[0];
        FgPrim& b = l.b.items[0];
        if (r.z != 0) b.p[0][2] = r.z, a.p[0][2] = r.z - t[2];
        if (r.h != 0) b.h[0] = r.h;
        b.p[0][0] += r.dx;
        Fit f(l);
        ASSERT_EQ(f.ok, 1) << r.dx << ": " << f.fit.reason;
        EXPECT_EQ(f.fit.view[0].inliers, r.inliers) << r.dx;
        EXPECT_EQ(f.verts[0].state, r.want) << r.dx;
        EXPECT_EQ(f.verts[0].matched, 1) << r.dx;
        if (r.want == FG_OBJECT) {
            for (int c = 0; c < 3; ++c) EXPECT_EQ(f.verts[0].first[c], a.p[0][c]) << r.dx;
        }
        EXPECT_EQ(f.verts[0].seen[0], a.sx[0]) << r.dx;
        EXPECT_EQ(f.verts[0].seen[1], a.sy[0]) << r.dx;
        EXPECT_EQ(f.fit.as_object, r.want == FG_OBJECT ? 1u : 0u) << r.dx;
    }
}

// The corners of a box, stretched a little along x between the frames: no
// rigid motion carries them exactly, and only the fit over all of them
// together sees no turn at all (the stretch is symmetric about the box's middle).
TEST(FgCamFit, TheRefinedFitWeighsEveryInlier)
{
    const float t[3] = {4, -2, 8};
    float corner_a[8][3], corner_b[8][3];
    for (int i = 0; i < 8; ++i) {
        const float d[3] = {i & 1 ? 80.f : -80.f, i & 2 ? 50.f : -50.f, i & 4 ? 40.f : -40.f};
        for (int c = 0; c < 3; ++c) corner_a[i][c] = d[c] + (c == 2 ? 500.f : 0.f);
        for (int c = 0; c < 3; ++c) corner_b[i][c] = corner_a[i][c] + t[c] + (c == 0 ? d[0] / 64 : 0.f);
    }
    Lists l;
    const int tris[3][3] = {{0, 1, 2}, {3, 4, 5}, {6, 7, 0}};
    for (const auto& tri : tris) {
        float pa[3][3], pb[3][3];
        for (int k = 0; k < 3; ++k)
            for (int c = 0; c < 3; ++c) pa[k][c] = corner_a[tri[k]][c], pb[k][c] = corner_b[tri[k]][c];
        FgPrim qa = prim(pa, 1), qb = prim(pb, 1);
        for (int k = 0; k < 3; ++k) qa.src[k] = qb.src[k] = 1 + uint32_t(tri[k]);
        fg_prims_add(&l.a, &qa), fg_prims_add(&l.b, &qb);
    }
    FgCamParams p;
    fg_cam_defaults(&p);
    p.min_pairs = 0;
    Fit f(l, &p);
    ASSERT_EQ(f.ok, 1) << f.fit.reason;
    const FgCamView& v = f.fit.view[0];
    ASSERT_EQ(v.inliers, 8u);
    EXPECT_NEAR(v.q[0], 1, 1e-12);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(v.q[1 + k], 0, 1e-9) << k;
        EXPECT_NEAR(v.t[k], t[k], 1e-9) << k;
    }
}

// Vertices pushed off the camera's motion along one axis, some by less than
// a pixel at their depth and some by more: the refinement, run twice over
// the inliers it finds, ends with exactly the ones pushed past a pixel out
// (objects here, as each moved less than a quarter of its depth), whichever
// samples found the first motion (a single refinement leaves one in).
TEST(FgCamFit, TheRefinementLeavesOutExactlyThePairsPushedPastAPixel)
{
    struct Push { int vertex, axis; float by; };
    const Push pushes[] = {{5, 1, 2.46f},  {7, 1, 1.55f},  {8, 1, 2.2f},   {18, 2, 3.53f}, {19, 2, 3.15f},
                           {20, 0, 0.42f}, {23, 2, 2.77f}, {26, 2, 1.96f}, {27, 1, 0.57f}, {29, 0, 3.38f},
                           {30, 2, 2.78f}, {32, 2, 1.05f}, {34, 2, 2.81f}};
    Lists l;
    const float t[3] = {5, -3, 10};
    scene(l, 12, t, 0.02);
    for (const Push& p : pushes) l.b.items[p.vertex / 3].p[p.vertex % 3][p.axis] += p.by;
    FgCamParams prm;
    fg_cam_defaults(&prm);
    prm.min_pairs = 3;
    Fit f(l, &prm);
    ASSERT_EQ(f.ok, 1) << f.fit.reason;
    uint32_t past = 0;
    for (const Push& p : pushes) {
        const float pixel = std::fabs(l.b.items[p.vertex / 3].p[p.vertex % 3][2]) / kH;
        past += p.by > pixel;
        EXPECT_EQ(f.verts[size_t(p.vertex)].state, p.by > pixel ? FG_OBJECT : FG_CAMERA) << p.vertex;
    }
    EXPECT_EQ(f.fit.view[0].inliers, 36 - past);
}

// Points of the newer frame at chosen depths, the older frame seeing them before a move by t.
void depth_scene(Lists& l, const float t[3], float (*depth)(int j))
{
    for (int i = 0; i < 12; ++i) {
        float pa[3][3], pb[3][3];
        for (int k = 0; k < 3; ++k) {
            scene_point(3 * i + k, pb[k]);
            pb[k][2] = depth(3 * i + k);
            for (int c = 0; c < 3; ++c) pa[k][c] = pb[k][c] - t[c];
        }
        const FgPrim qa = prim(pa, 1 + 3 * i), qb = prim(pb, 1 + 3 * i);
        fg_prims_add(&l.a, &qa), fg_prims_add(&l.b, &qb);
    }
}

// Each limit of the verdict just met and just missed.
TEST(FgCamFit, TheVerdictsLimitsAreSharp)
{
    FgCamParams d;
    fg_cam_defaults(&d);
    const float none[3] = {0, 0, 0};
    auto reason = [](const Fit& f) { return std::string(f.fit.view[0].reason ? f.fit.view[0].reason : "fitted"); };

    // The turn: 0.3 radians about y is found, and refused by a limit just below it.
    {
        Lists l;
        scene(l, 12, none, 0.3);
        FgCamParams p = d;
        p.max_turn = 0.3f * 1.0001f;
        Fit f(l, &p);
        ASSERT_EQ(reason(f), "fitted");
        EXPECT_NEAR(f.fit.view[0].q[0], std::cos(0.15), 1e-6);
        EXPECT_NEAR(f.fit.view[0].q[2], std::sin(0.15), 1e-6);
        p.max_turn = 0.3f * 0.9999f;
        EXPECT_EQ(reason(Fit(l, &p)), "camera turned too far");
    }
    // A turn far past the limit is still found, about whichever axis, and refused
    // for what it is; its quaternion keeps w >= 0 (the last axis gives an
    // eigenvector with w < 0 before that).
    const double tilt = std::sqrt(0.6 * 0.6 + 0.52 * 0.52 + 0.6 * 0.6);
    const double axes[4][3] = {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0.6 / tilt, -0.52 / tilt, -0.6 / tilt}};
    for (int axis = 0; axis < 4; ++axis) {
        Lists l;
        scene(l, 12, none);
        for (uint32_t i = 0; i < l.b.count; ++i)
            for (int k = 0; k < 3; ++k) {
                double r[3];
                turn_about(axes[axis], l.a.items[i].p[k], 2.5, r);
                for (int c = 0; c < 3; ++c) l.b.items[i].p[k][c] = float(r[c]);
            }
        Fit f(l);
        EXPECT_EQ(reason(f), "camera turned too far") << axis;
        EXPECT_NEAR(f.fit.view[0].q[0], std::cos(1.25), 1e-6) << axis;
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(f.fit.view[0].q[1 + c], axes[axis][c] * std::sin(1.25), 1e-6) << axis;
    }
    // The move against the median depth of the newer frame, from 64 steps between its nearest and farthest point.
    struct Depths { float (*depth)(int); double median; };
    const Depths depths[] = {
        {[](int j) { return 400.f + 200.f * float(j % 3); }, 400 + 400 * 31.5 / 64},  // thirds: the middle step
        {[](int j) { return j % 2 ? 800.f : 400.f; }, 400 + 400 * 0.5 / 64},          // halves: the first step
        {[](int j) { return 400.f + float(j); }, 400 + 35 * 31.5 / 64},
        {[](int) { return 0.5f; }, 0.5},  // all at one depth, and that under one
    };
    const float t[3] = {30, -20, 60};
    const double moved = std::sqrt(30.0 * 30 + 20 * 20 + 60 * 60);
    for (const Depths& row : depths) {
        Lists l;
        depth_scene(l, t, row.depth);
        FgCamParams p = d;
        p.max_move = float(moved / row.median * 1.00002);
        Fit f(l, &p);
        EXPECT_EQ(reason(f), "fitted") << row.median;
        p.max_move = float(moved / row.median * 0.99998);
        EXPECT_EQ(reason(Fit(l, &p)), "camera moved too far") << row.median;
    }
    {
        // Behind the eye there is no depth to measure the move by.
        Lists l;
        depth_scene(l, t, [](int j) { return -400.f - float(j); });
        FgCamParams p = d;
        p.max_move = 0.01f;
        EXPECT_EQ(reason(Fit(l, &p)), "fitted");
    }
    // The share of inliers: half of the pairs is enough, one fewer is not.
    for (const auto& [off, want] : {std::pair{18, "fitted"}, std::pair{19, "few inliers"}}) {
        Lists l;
        scene(l, 12, t);
        for (int n = 0, j = 1; n < off; ++n, j = j + 2 > 35 ? 0 : j + 2)
            l.b.items[j / 3].p[j % 3][n % 2] += float(25 + 3 * n);
        FgCamParams p = d;
        p.min_pairs = 3;
        Fit f(l, &p);
        EXPECT_EQ(reason(f), want) << off;
        EXPECT_EQ(f.fit.view[0].inliers, uint32_t(36 - off)) << off;
    }
    // The count of inliers: at least the minimum of pairs.
    for (const auto& [off, want] : {std::pair{6, "fitted"}, std::pair{7, "few inliers"}}) {
        Lists l;
        scene(l, 12, t);
        for (int n = 0; n < off; ++n) l.b.items[n].p[1][n % 2] += float(25 + 3 * n);
        FgCamParams p = d;
        p.min_pairs = 30;
        p.min_inlier_share = 0;
        EXPECT_EQ(reason(Fit(l, &p)), want) << off;
    }
    // Exactly the minimum of pairs fits; a failing view of the minimum of
    // primitives fails the fit, one primitive fewer only itself.
    {
        Lists l;
        scene(l, 8, t);
        Fit f(l);
        EXPECT_EQ(reason(f), "fitted");
        EXPECT_EQ(f.fit.view[0].inliers, 24u);
        EXPECT_EQ(f.fit.by_camera, 24u);
    }
    for (const auto& [prims, ok] : {std::pair{24, 0}, std::pair{23, 1}}) {
        Lists l;
        scene(l, prims, none, 0.36);
        Fit f(l);
        EXPECT_EQ(reason(f), "camera turned too far") << prims;
        EXPECT_EQ(f.ok, ok) << prims;
        EXPECT_EQ(f.fit.unchanged, ok ? uint32_t(3 * prims) : 0u) << prims;  // a failed fit counts nothing
    }
    // Too few pairs to sample, no samples, and pairs no rigid motion carries.
    {
        Lists l;
        scene(l, 4, t);
        l.a.items[0] = l.a.items[3], l.b.items[0] = l.b.items[3];  // the first three triangles lie on a line
        l.a.count = l.b.count = 1;
        FgCamParams p = d;
        p.min_pairs = 0;
        EXPECT_EQ(reason(Fit(l, &p)), "fitted");
        l.b.items[0].src[2] = 0;
        EXPECT_EQ(reason(Fit(l, &p)), "no consistent camera");
        for (int k = 0; k < 3; ++k) l.a.items[0].src[k] += 100;  // no pair at all
        EXPECT_EQ(reason(Fit(l, &p)), "no consistent camera");
    }
    {
        // A triangle whose third corner moved 6 units deeper by itself: the
        // motion fitted to its three pairs carries only two of them.
        Lists l;
        scene(l, 1, t);
        l.b.items[0].p[2][2] += 6;
        FgCamParams p = d;
        p.min_pairs = 0;
        EXPECT_EQ(reason(Fit(l, &p)), "no consistent camera");
    }
    {
        Lists l;
        scene(l, 12, t);
        FgCamParams p = d;
        p.iterations = 0;
        EXPECT_EQ(reason(Fit(l, &p)), "no consistent camera");
        p.iterations = 1;  // one sample of three exact pairs is enough
        EXPECT_EQ(reason(Fit(l, &p)), "fitted");
        for (uint32_t i = 0; i < l.b.count; ++i)
            for (int k = 0; k < 3; ++k)
                for (int c = 0; c < 3; ++c) l.b.items[i].p[k][c] *= 2;
        EXPECT_EQ(reason(Fit(l)), "no consistent camera");
    }
}

TEST(FgHud, SmallMovedElementsAreInterpolatedAndFlagged)
{
    Lists l;
    const float flat[3][3] = {};
    auto hud = [&](float x, float w, uint32_t hash, float h = 20) {
        FgPrim p = prim(flat, 0);
        p.hash = hash;
        const float xs[3] = {x, x + w, x};
        const float ys[3] = {10, 10, 10 + h};
        std::memcpy(p.sx, xs, sizeof xs), std::memcpy(p.sy, ys, sizeof ys);
        return p;
    };
    const FgPrim a[] = {hud(0, 20, 1), hud(100, 20, 2), hud(200, 20, 3), hud(300, 49, 4), hud(400, 48, 5, 48),
                        hud(500, 20, 6, 49)};
    const FgPrim b[] = {hud(10, 20, 1), hud(130, 20, 2), hud(200, 20, 3), hud(310, 49, 4), hud(410, 48, 5, 48),
                        hud(510, 20, 6, 49)};
    for (const FgPrim& p : a) fg_prims_add(&l.a, &p);
    for (const FgPrim& p : b) fg_prims_add(&l.b, &p);
    std::vector<float> xs(18, -1), ys(18, -1);
    fg_hud_lerp(&l.a, &l.b, xs.data(), ys.data(), 0.5, 24);
    EXPECT_FLOAT_EQ(xs[0], 5);     // moved 10: interpolated
    EXPECT_FLOAT_EQ(xs[3], -1);    // moved 30: left
    EXPECT_FLOAT_EQ(xs[6], -1);    // did not move
    EXPECT_FLOAT_EQ(xs[9], 305);
    uint8_t flags[6];
    std::memset(flags, 7, sizeof flags);
    fg_hud_match(&l.a, &l.b, flags, 24);
    const uint8_t want[6] = {1, 0, 0, 0, 1, 0};  // 49 pixels wide, 48 x 48, 49 high
    for (int i = 0; i < 6; ++i) EXPECT_EQ(flags[i], want[i]) << i;
    std::memset(flags, 7, sizeof flags);
    fg_hud_match(&l.a, nullptr, flags, 24);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(flags[i], 0) << "without a second list: " << i;
    std::memset(flags, 7, sizeof flags);
    fg_hud_match(nullptr, &l.b, flags, 24);
    EXPECT_EQ(flags[0], 7) << "without a first list nothing is written";
    Lists one;
    const FgPrim still = hud(50, 20, 9);
    fg_prims_add(&one.a, &still), fg_prims_add(&one.b, &still);
    fg_hud_match(&one.a, &one.b, flags, 24);
    EXPECT_EQ(flags[0], 0) << "an element alone in its list that did not move";

    // The box spans every corner: 49-pixel elements with their extreme
    // corners in each vertex, wide and high, are not flagged; small ones whose
    // first corner alone moved, or that moved only down, are.
    Lists m;
    const float wide[3][2] = {{20, 0}, {49, 10}, {0, 20}}, high[3][2] = {{0, 20}, {10, 49}, {20, 0}};
    for (int r = 0; r < 6; ++r) {
        FgPrim q = hud(0, 0, 20 + r);
        const float(*shape)[2] = r < 3 ? wide : high;
        for (int k = 0; k < 3; ++k) q.sx[k] = 100 + shape[(k + r) % 3][0], q.sy[k] = 100 + shape[(k + r) % 3][1];
        FgPrim moved = q;
        for (int k = 0; k < 3; ++k) moved.sx[k] += 10, moved.sy[k] += 10;
        fg_prims_add(&m.a, &q), fg_prims_add(&m.b, &moved);
    }
    FgPrim corner = hud(300, 20, 30), down = hud(400, 20, 31);
    fg_prims_add(&m.a, &corner), fg_prims_add(&m.a, &down);
    corner.sx[0] += 5, down.sy[0] += 5, down.sy[1] += 5, down.sy[2] += 5;
    fg_prims_add(&m.b, &corner), fg_prims_add(&m.b, &down);
    uint8_t mf[8];
    fg_hud_match(&m.a, &m.b, mf, 24);
    const uint8_t mwant[8] = {0, 0, 0, 0, 0, 0, 1, 1};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(mf[i], mwant[i]) << "element " << i;
}

}  // namespace

namespace {

// A list built triangle by triangle with the vertex records placement reads:
// screen places, camera-space points at depth z under a focal length of 256
// about the screen centre (160, 120).
struct PlaceScene {
    FgPrimList list{};
    FgCamFit fit{};
    std::vector<FgVert> verts;
    std::vector<float> xs, ys;
    float margins[16] = {};

    explicit PlaceScene(uint32_t views, int32_t mode = 0)
    {
        fit.ok = 1, fit.mode = mode, fit.views = views;
        for (uint32_t v = 0; v < views; ++v)
            fit.view[v] = FgCamView{v + 1, 0, 0, 0, 1, {0, 0, 320, 240}, {1, 0, 0, 0}, {0, 0, 0}, nullptr};
    }
    ~PlaceScene() { fg_prims_free(&list); }
    void tri(const std::array<std::array<float, 2>, 3>& screen, const std::array<FgVert, 3>& v, float z = 256)
    {
        FgPrim q{};
        for (int k = 0; k < 3; ++k) {
            q.src[k] = 3 * list.count + k + 1;
            q.sx[k] = screen[size_t(k)][0], q.sy[k] = screen[size_t(k)][1];
            q.p[k][0] = (q.sx[k] - 160) * z / kH, q.p[k][1] = (q.sy[k] - 120) * z / kH, q.p[k][2] = z, q.h[k] = kH;
            verts.push_back(v[size_t(k)]);
            if (v[size_t(k)].state == FG_OBJECT)
                for (int c = 0; c < 3; ++c) verts.back().first[c] += q.p[k][c];
        }
        fg_prims_add(&list, &q);
    }
    // An object vertex (its first-list place given from its own point) that
    // placement at x = 0.5 moves by (dx, dy) pixels at the default depth.
    static FgVert object(float dx, float dy, int8_t view = 0) { return FgVert{FG_OBJECT, view, 0, {2 * dx, 2 * dy, 0}, {}}; }
    void place(double x, bool with_margins = false)
    {
        xs.assign(3 * list.count, -1), ys.assign(3 * list.count, -1);
        fg_cam_place(&list, &fit, verts.data(), xs.data(), ys.data(), with_margins ? margins : nullptr, x);
    }
    // How far placement moved vertex k of triangle i.
    std::array<float, 2> moved(uint32_t i, int k) const
    {
        return {xs[3 * i + k] - list.items[i].sx[k], ys[3 * i + k] - list.items[i].sy[k]};
    }
};

const FgVert kNbr{FG_NEIGHBOUR, 0, 0, {}, {}}, kStill{FG_UNCHANGED, 0, 0, {}, {}};

}  // namespace

// Camera vertices are carried by their view's fitted motion (the mapping the
// fit hands out for it) and projected again; a depth that falls below a
// quarter of its own (at least 16) is raised to that and counted; vertices
// nearer than 1, of a view the fit does not have, or unchanged stay; a vertex
// both lists saw goes that far between its two places where that agrees with
// the motion within a pixel on each axis.
TEST(FgCamFit, PlacementCarriesCameraVerticesByTheirViewsMotion)
{
    PlaceScene s(2);
    const double len = std::sqrt(0.3 * 0.3 + 1 + 0.5 * 0.5), half = 0.05;
    s.fit.view[0].q[0] = std::cos(half);
    s.fit.view[0].q[1] = 0.3 / len * std::sin(half), s.fit.view[0].q[2] = 1 / len * std::sin(half);
    s.fit.view[0].q[3] = 0.5 / len * std::sin(half);
    const double t0[3] = {6, -4, 12}, t1[3] = {-10, 3, -20};
    std::memcpy(s.fit.view[0].t, t0, sizeof t0), std::memcpy(s.fit.view[1].t, t1, sizeof t1);
    const FgVert cam0{FG_CAMERA, 0, 0, {}, {}}, cam1{FG_CAMERA, 1, 0, {}, {}};
    s.tri({{{60, 50}, {90, 50}, {60, 80}}}, {cam0, cam0, cam0}, 400);
    s.tri({{{200, 60}, {230, 60}, {200, 90}}}, {cam1, cam1, cam1}, 500);
    s.tri({{{250, 200}, {260, 200}, {250, 210}}}, {cam0, cam0, FgVert{FG_CAMERA, 2, 0, {}, {}}}, 20);
    s.tri({{{20, 200}, {30, 200}, {20, 210}}}, {kStill, kStill, kStill}, 300);
    // At depth 1 (and raised to the floor), without a view, and an object whose depth changes.
    s.tri({{{120, 150}, {130, 150}, {120, 160}}},
          {cam1, FgVert{FG_CAMERA, -1, 0, {}, {}}, FgVert{FG_OBJECT, 0, 0, {12, -6, 150}, {}}}, 300);
    s.list.items[2].p[0][2] = 0.5f;  // nearer than 1
    s.list.items[4].p[0][2] = 1;
    const double x = 0.5;
    // Where the view's mapping and the projection put each vertex, the depth floored.
    auto want = [&](uint32_t i, int k, bool* clamped) {
        const FgPrim& p = s.list.items[i];
        float m[9], t[3];
        EXPECT_TRUE(fg_view_affine(&s.fit, s.verts[3 * i + k].view, m, t, x));
        double q[3];
        for (int c = 0; c < 3; ++c) q[c] = m[3 * c] * p.p[k][0] + m[3 * c + 1] * p.p[k][1] + m[3 * c + 2] * p.p[k][2] + t[c];
        const double floor_z = std::max(0.25 * p.p[k][2], 16.0);
        *clamped = q[2] < floor_z;
        q[2] = std::max(q[2], floor_z);
        return std::array<double, 2>{kH * q[0] / q[2] - kH * p.p[k][0] / p.p[k][2],
                                     kH * q[1] / q[2] - kH * p.p[k][1] / p.p[k][2]};
    };
    // Both lists saw vertex 0 of the first triangle 0.8 pixel (at x) off its
    // motion in x, vertex 1 1.2 off, vertex 2 0.8 off in x and 1.2 in y.
    bool clamped = false;
    const std::array<double, 2> m0 = want(0, 0, &clamped), m1 = want(0, 1, &clamped), m2 = want(0, 2, &clamped);
    const FgPrim& p0 = s.list.items[0];
    const float off[3][2] = {{0.8f, 0}, {1.2f, 0}, {0.8f, 1.2f}};
    const std::array<double, 2> m[3] = {m0, m1, m2};
    for (int k = 0; k < 3; ++k) {
        FgVert& v = s.verts[size_t(k)];
        v.matched = 1;
        v.seen[0] = float(p0.sx[k] + (m[k][0] + off[k][0]) / (1 - x));
        v.seen[1] = float(p0.sy[k] + (m[k][1] + off[k][1]) / (1 - x));
    }
    s.place(x);
    uint32_t clamps = 0;
    for (uint32_t i = 0; i < 2; ++i)
        for (int k = 0; k < 3; ++k) {
            std::array<double, 2> w = want(i, k, &clamped);
            if (i == 0 && k == 0) w[0] += 0.8;
            clamps += clamped;
            EXPECT_NEAR(s.moved(i, k)[0], w[0], 1e-3) << i << ":" << k;
            EXPECT_NEAR(s.moved(i, k)[1], w[1], 1e-3) << i << ":" << k;
        }
    EXPECT_EQ(clamps, 0u);
    const std::array<double, 2> w = want(2, 1, &clamped);
    ASSERT_TRUE(clamped) << "the second vertex of the third triangle comes nearer than 16";
    EXPECT_NEAR(s.moved(2, 1)[0], w[0], 1e-3);
    EXPECT_NEAR(s.moved(2, 1)[1], w[1], 1e-3);
    const std::array<double, 2> w1 = want(4, 0, &clamped);
    ASSERT_TRUE(clamped) << "at depth 1";
    EXPECT_NEAR(s.moved(4, 0)[0], w1[0], 1e-3);
    EXPECT_NEAR(s.moved(4, 0)[1], w1[1], 1e-3);
    EXPECT_EQ(s.fit.clamped, 2u);
    EXPECT_EQ(s.fit.guessed, 0u);
    {
        // The object halfway between its first place and its own, projected.
        const FgPrim& p = s.list.items[4];
        const FgVert& v = s.verts[14];
        double q[3];
        for (int c = 0; c < 3; ++c) q[c] = (v.first[c] + p.p[2][c]) / 2;
        EXPECT_NEAR(s.moved(4, 2)[0], kH * q[0] / q[2] - kH * p.p[2][0] / p.p[2][2], 1e-3);
        EXPECT_NEAR(s.moved(4, 2)[1], kH * q[1] / q[2] - kH * p.p[2][1] / p.p[2][2], 1e-3);
    }
    for (const auto& [i, k] : {std::pair{2u, 0}, {2u, 2}, {3u, 0}, {3u, 1}, {3u, 2}, {4u, 1}})
        EXPECT_EQ(s.moved(i, k), (std::array<float, 2>{0, 0})) << i << ":" << k;

    // A fraction below 0 counts as 0; at 1, or without a fit, the recorded places stay.
    s.place(0);
    const std::vector<float> xs0 = s.xs, ys0 = s.ys;
    s.place(-0.25);
    EXPECT_EQ(s.xs, xs0);
    EXPECT_EQ(s.ys, ys0);
    for (const double at : {1.0, 0.5}) {
        s.fit.ok = at >= 1 ? 1 : 0;
        s.place(at);
        for (uint32_t i = 0; i < s.list.count; ++i)
            for (int k = 0; k < 3; ++k) EXPECT_EQ(s.moved(i, k), (std::array<float, 2>{0, 0})) << at << " " << i << ":" << k;
    }
}

// A neighbour left over takes the mean motion of its own triangle's placed
// vertices that have a number for it (a triangle without one leaves its
// neighbours where they are); the table of guesses holds every such
// neighbour, however few vertices are placed.
TEST(FgCamFit, PlacementGuessesNeighboursFromTheirTrianglesNumbers)
{
    auto obj = [](float dx, float dy) { return PlaceScene::object(dx, dy); };
    {
        PlaceScene s(1);
        s.tri({{{20, 20}, {40, 60}, {60, 20}}}, {obj(2, 0), kNbr, obj(6, 4)});
        s.tri({{{100, 20}, {120, 60}, {140, 20}}}, {obj(2, 0), kNbr, obj(6, 4)});
        s.list.items[1].p[0][0] = std::nanf("");  // no number for its first vertex's motion
        s.tri({{{200, 200}, {210, 200}, {200, 210}}}, {kNbr, kNbr, kNbr});
        // A neighbour at a corner of another triangle: the guess is its own
        // triangle's, and the weld then meets the corner halfway.
        s.tri({{{300, 20}, {320, 60}, {280, 60}}}, {kNbr, obj(2, 2), obj(2, 2)});
        s.tri({{{300, 20}, {340, 0}, {360, 20}}}, {obj(6, 0), obj(6, 0), obj(6, 0)});
        // Two neighbours within one sixteenth of a pixel, one just inside the
        // end of an edge and one just past it: the first keeps the edge's
        // motion (and gives no guess), the second its own triangle's guess,
        // and the weld meets them halfway.
        s.tri({{{104, 300}, {140, 300}, {120, 260}}}, {obj(4, 0), obj(8, 4), obj(0, 0)});
        s.tri({{{139.99f, 300.3f}, {60, 360}, {80, 360}}}, {kNbr, obj(0, 6), obj(0, 6)});
        s.tri({{{140.01f, 300.3f}, {180, 360}, {200, 360}}}, {kNbr, obj(2, 2), obj(2, 2)});
        s.place(0.5);
        EXPECT_NEAR(s.moved(0, 1)[0], 4, 1e-4);
        EXPECT_NEAR(s.moved(0, 1)[1], 2, 1e-4);
        EXPECT_NEAR(s.moved(1, 1)[0], 6, 1e-4);
        EXPECT_NEAR(s.moved(1, 1)[1], 4, 1e-4);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(s.moved(2, k), (std::array<float, 2>{0, 0})) << k;
        for (const uint32_t i : {3u, 4u}) {
            EXPECT_NEAR(s.moved(i, 0)[0], 4, 1e-4) << i;
            EXPECT_NEAR(s.moved(i, 0)[1], 1, 1e-4) << i;
        }
        for (const uint32_t i : {6u, 7u}) {
            EXPECT_NEAR(s.moved(i, 0)[0], 5, 1e-2) << i;
            EXPECT_NEAR(s.moved(i, 0)[1], 3, 1e-2) << i;
        }
    }
    // Thirty-two triangles of two neighbours and one placed vertex, and one of
    // three neighbours: 67 open places.
    PlaceScene s(1);
    for (int i = 0; i < 32; ++i) {
        const float x = float(i % 8) * 30 + 10, y = float(i / 8) * 30 + 10;
        s.tri({{{x, y}, {x + 10, y}, {x, y + 10}}}, {kNbr, kNbr, obj(2, 2)});
    }
    s.tri({{{290, 200}, {300, 200}, {290, 210}}}, {kNbr, kNbr, kNbr});
    s.place(0.5);
    int wrong = 0;
    for (uint32_t i = 0; i < 32; ++i)
        for (int k = 0; k < 2; ++k) wrong += s.moved(i, k) != std::array<float, 2>{2, 2};
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(s.moved(32, 0), (std::array<float, 2>{0, 0}));
}

// The limits are inclusive: a depth placed exactly on the floor is not
// raised, and seen places exactly a pixel off the motion are taken.
TEST(FgCamFit, PlacementsLimitsHoldTheirBoundaries)
{
    PlaceScene s(1);
    // Depth 32, first seen at depth 0: halfway it is at 16, the floor.
    const FgVert on{FG_OBJECT, 0, 0, {0, 0, -32}, {}};
    s.tri({{{100, 100}, {110, 100}, {100, 110}}}, {on, kStill, kStill}, 32);
    const float off[3][2] = {{1, 0}, {0, 1}, {-1, -1}};
    for (int i = 0; i < 3; ++i) {
        FgVert v = PlaceScene::object(2, 0);
        v.matched = 1;
        const float x = 40.f + 60 * i, y = 180;
        // Halfway, the motion is (2, 0) and the seen places lie off it by off[i].
        v.seen[0] = x + 2 * (2 + off[i][0]), v.seen[1] = y + 2 * off[i][1];
        s.tri({{{x, y}, {x + 10, y}, {x, y + 10}}}, {v, kStill, kStill});
    }
    s.place(0.5);
    EXPECT_EQ(s.fit.clamped, 0u);
    EXPECT_NEAR(s.moved(0, 0)[0], -60, 1e-4);  // projected at 16 from 32
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(s.moved(i + 1, 0)[0], 2 + off[i][0]) << i;
        EXPECT_FLOAT_EQ(s.moved(i + 1, 0)[1], off[i][1]) << i;
    }
}

// A neighbour vertex within 0.75 pixel of a placed edge (strictly between its
// ends) takes the displacement interpolated along the nearest such edge;
// one left over takes its own triangle's mean motion, shared with every
// other such vertex at its place (counted as guessed when its triangle's
// placed vertices disagree by more than a pixel); then vertices at one place
// in one view move together.
TEST(FgCamFit, PlacementGivesNeighbourVerticesTheirEdgesOrTheirTrianglesMotion)
{
    PlaceScene s(2);
    auto obj = [](float dx, float dy, int8_t view = 0) { return PlaceScene::object(dx, dy, view); };
    const FgVert nbr1{FG_NEIGHBOUR, 1, 0, {}, {}};
    // 0: a nearer edge above a later one, 1: the edges; a at (100, 100), b at (140, 100), c at (100, 140).
    s.tri({{{110, 100.3f}, {130, 100.3f}, {110, 60}}}, {obj(10, 10), obj(20, 10), obj(0, 0)});
    s.tri({{{100, 100}, {140, 100}, {100, 140}}}, {obj(4, 0), obj(8, 2), obj(0, 0)});
    // 2: 0.5 below the middle of a-b and 0.2 below the nearer edge: takes the nearer one's.
    s.tri({{{120, 100.5f}, {20, 20}, {30, 20}}}, {kNbr, kStill, kStill});
    // 3: 0.8 right of c-a: its own triangle's mean, which disagrees by more than a pixel.
    s.tri({{{100.8f, 120}, {250, 200}, {280, 200}}}, {kNbr, obj(-2, -2), obj(-4, -4)});
    // 4: 0.7 left of c-a, a quarter along from c.
    s.tri({{{99.3f, 130}, {250, 150}, {280, 150}}}, {kNbr, obj(50, 50), obj(50, 50)});
    // 5, 6: beyond either end of a-b, on its line.
    s.tri({{{145, 100.2f}, {250, 100}, {280, 100}}}, {kNbr, obj(-6, 0), obj(-6, 0)});
    s.tri({{{95, 100.2f}, {250, 60}, {280, 60}}}, {kNbr, obj(0, -6), obj(0, -6)});
    // 7, 8: at one place in two views, from triangles that move by 2 and by 4.
    s.tri({{{200, 30}, {210, 10}, {220, 10}}}, {kNbr, obj(2, 2), obj(2, 2)});
    s.tri({{{200, 30}, {210, 40}, {220, 40}}}, {nbr1, obj(4, 4, 1), obj(4, 4, 1)});
    // 9, 10, 11: object vertices at one place, two in view 0 and one in view 1.
    s.tri({{{60, 200}, {70, 220}, {80, 220}}}, {obj(2, 0), obj(0, 0), obj(0, 0)});
    s.tri({{{60, 200}, {40, 220}, {30, 220}}}, {obj(6, 0), obj(0, 0), obj(0, 0)});
    s.tri({{{60, 200}, {60, 180}, {70, 180}}}, {obj(10, 0, 1), obj(0, 0, 1), obj(0, 0, 1)});
    // 12, 13: an edge shorter than a pixel, and the neighbour 0.1 from its middle.
    s.tri({{{300, 10}, {300.5f, 10}, {340, 50}}}, {obj(2, 0), obj(4, 0), kStill});
    s.tri({{{300.25f, 10.1f}, {250, 30}, {280, 30}}}, {kNbr, obj(5, 5), obj(5, 5)});
    // 14, 15: an edge over more than 4096 buckets, and a neighbour on it.
    s.tri({{{-900, -900}, {1900, 1900}, {-900, 1900}}}, {obj(1, 1), obj(1, 1), kStill});
    s.tri({{{500, 500.3f}, {600, 400}, {620, 400}}}, {kNbr, obj(7, 7), obj(7, 7)});
    s.place(0.5);
    const struct {
        uint32_t prim;
        int k;
        float dx, dy;
    } want[] = {
        {1, 0, 4, 0}, {1, 1, 8, 2},  // placed edge ends keep their own motion
        {2, 0, 15, 10}, {3, 0, -3, -3}, {4, 0, 1, 0}, {5, 0, -6, 0}, {6, 0, 0, -6},
        {7, 0, 3, 3}, {8, 0, 3, 3},  // the guesses meet at their place, the views apart
        {9, 0, 4, 0}, {10, 0, 4, 0}, {11, 0, 10, 0},
        {13, 0, 5, 5}, {15, 0, 7, 7},  // no edge search along those edges
    };
    for (const auto& w : want) {
        EXPECT_NEAR(s.moved(w.prim, w.k)[0], w.dx, 1e-4) << w.prim << ":" << w.k;
        EXPECT_NEAR(s.moved(w.prim, w.k)[1], w.dy, 1e-4) << w.prim << ":" << w.k;
    }
    EXPECT_EQ(s.fit.guessed, 1u);
    EXPECT_EQ(s.fit.clamped, 0u);
}

// The edge search covers the 16-pixel buckets of the list's vertices, from
// bucket -64 to 128 on each axis: a neighbour in the outermost bucket on any
// side (the list's first vertex, so that it is entered too) is found on its
// edge; one past the limits, or far off the screen, keeps its own triangle's
// motion, as does one on a line that joins no placed vertices of one triangle.
TEST(FgCamFit, PlacementLooksForNeighboursOnEdgesInEveryBucketOfTheGrid)
{
    using Screen = std::array<std::array<float, 2>, 3>;
    struct Tri {
        Screen at;
        std::array<FgVert, 3> v;
    };
    struct Case {
        const char* what;
        std::array<float, 2> n;  // the neighbour, first vertex of the list
        std::vector<Tri> tris;   // after the neighbour's own triangle
        float dx, dy;
    };
    const FgVert a = PlaceScene::object(4, 0), b = PlaceScene::object(8, 4), c = PlaceScene::object(0, 0);
    auto edge = [&](float x0, float y0, float x1, float y1, float x2, float y2) {
        return Tri{{{{x0, y0}, {x1, y1}, {x2, y2}}}, {a, b, c}};
    };
    // An edge from (17, 17), in bucket 1, to (x1, y1) and the place 0.3 from its middle.
    auto long_edge = [&](float x1, float y1) { return edge(17, 17, x1, y1, 17, y1); };
    auto off_middle = [](float x1, float y1) {
        const float len = std::hypot(x1 - 17, y1 - 17);
        return std::array<float, 2>{(17 + x1) / 2 - 0.3f * (y1 - 17) / len, (17 + y1) / 2 + 0.3f * (x1 - 17) / len};
    };
    const Case cases[] = {
        {"rightmost bucket", {300.3f, 120}, {edge(300, 100, 300, 140, 280, 120)}, 6, 2},
        {"leftmost, left of the screen", {-100.3f, 120}, {edge(-100, 100, -100, 140, -80, 120)}, 6, 2},
        {"lowest bucket", {120, 300.3f}, {edge(100, 300, 140, 300, 120, 280)}, 6, 2},
        {"topmost, above the screen", {120, -100.3f}, {edge(100, -100, 140, -100, 120, -80)}, 6, 2},
        {"an edge a pixel long", {300.5f, 100.3f}, {edge(300, 100, 301, 100, 300, 120)}, 6, 2},
        {"an edge over 64 x 64 buckets", off_middle(1030, 1030), {long_edge(1030, 1030)}, 6, 2},
        {"... over 65 x 64", off_middle(1050, 1030), {long_edge(1050, 1030)}, 2, 2},
        {"... over 64 x 65", off_middle(1030, 1050), {long_edge(1030, 1050)}, 2, 2},
        {"past the end of an edge, in its bucket", {141, 100.2f}, {edge(104, 100, 140, 100, 120, 60)}, 2, 2},
        {"before its start, in its bucket", {103, 100.2f}, {edge(104, 100, 140, 100, 120, 60)}, 2, 2},
        {"square off its start", {104, 100.2f}, {edge(104, 100, 140, 100, 120, 60)}, 2, 2},
        {"exactly 0.75 off its middle", {122, 100.75f}, {edge(104, 100, 140, 100, 120, 60)}, 2, 2},
        {"past bucket 128", {2070.3f, 120}, {edge(2070, 100, 2070, 140, 2050, 120)}, 2, 2},
        {"before bucket -64", {-1030.3f, 120}, {edge(-1030, 100, -1030, 140, -1010, 120)}, 2, 2},
        {"far right", {4e6f, 120}, {edge(300, 100, 300, 140, 280, 120)}, 2, 2},
        {"far left", {-4e6f, 120}, {edge(300, 100, 300, 140, 280, 120)}, 2, 2},
        {"far below", {120, 4e6f}, {edge(300, 100, 300, 140, 280, 120)}, 2, 2},
        {"far above", {120, -4e6f}, {edge(300, 100, 300, 140, 280, 120)}, 2, 2},
        {"between the corners of two triangles",
         {240.3f, 70},
         {edge(200, 50, 240, 50, 220, 30), Tri{{{{240, 90}, {280, 90}, {280, 130}}}, {a, a, a}}},
         2, 2},
        {"on a line to a vertex that stays",
         {120, 100.3f},
         {Tri{{{{100, 100}, {140, 100}, {120, 60}}}, {a, kStill, a}}},
         2, 2},
        {"on a line from a vertex that stays",
         {120, 100.3f},
         {Tri{{{{100, 100}, {140, 100}, {120, 60}}}, {kStill, a, a}}},
         2, 2},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.what);
        PlaceScene s(1);
        const FgVert own = PlaceScene::object(2, 2);
        s.tri({{cs.n, {150, 200}, {170, 200}}}, {kNbr, own, own});
        for (const Tri& t : cs.tris) s.tri(t.at, t.v);
        s.place(0.5);
        EXPECT_NEAR(s.moved(0, 0)[0], cs.dx, 1e-4);
        EXPECT_NEAR(s.moved(0, 0)[1], cs.dy, 1e-4);
    }
}

// Reprojection keeps the vertices of a view smaller than 15 % of the largest
// where they are. The margin of each edge of a view's area is the furthest
// inward a vertex on it (within a pixel) moved; outward moves and vertices
// placement does not touch leave it at 0.
TEST(FgCamFit, PlacementPinsSmallViewsAndMeasuresTheMarginsGeometryLeaves)
{
    for (const uint32_t small_view : {0u, 1u}) {
        PlaceScene s(4, 1);
        // 1200 of the other first view's 76800, and twice 11520 (just enough), none at the corner
        const float small[4] = {200, 150, 240, 180}, enough[4] = {100, 140, 220, 236}, also[4] = {150, 20, 270, 116};
        std::memcpy(s.fit.view[small_view].area, small, sizeof small);
        std::memcpy(s.fit.view[2].area, enough, sizeof enough), std::memcpy(s.fit.view[3].area, also, sizeof also);
        for (int8_t v = 0; v < 4; ++v)
            s.tri({{{10.f + 50 * v, 10}, {20.f + 50 * v, 10}, {10.f + 50 * v, 20}}},
                  {PlaceScene::object(4, 4, v), PlaceScene::object(4, 4, v), PlaceScene::object(4, 4, v)});
        s.place(0.5);
        for (uint32_t v = 0; v < 4; ++v) {
            const float m = v == small_view ? 0.f : 4.f;
            EXPECT_EQ(s.moved(v, 0), (std::array<float, 2>{m, m})) << "view " << v << " of the small view " << small_view;
        }
        s.fit.mode = 0;
        s.place(0.5);
        EXPECT_EQ(s.moved(small_view, 0), (std::array<float, 2>{4, 4})) << "warping nothing, the small view moves too";
    }
    PlaceScene s(2);
    const float area[4] = {10, 20, 310, 230};
    std::memcpy(s.fit.view[0].area, area, sizeof area), std::memcpy(s.fit.view[1].area, area, sizeof area);
    auto obj = [](float dx, float dy, int8_t view = 0) { return PlaceScene::object(dx, dy, view); };
    const FgVert still1{FG_UNCHANGED, 1, 0, {}, {}};
    s.tri({{{11, 100}, {11.5f, 140}, {10.5f, 180}}}, {obj(3, 0), obj(5, 0), obj(-3, 0)});  // left: 4
    s.tri({{{150, 21}, {170, 21.5f}, {190, 20.5f}}}, {obj(0, 2), obj(0, 5), obj(0, -3)});  // top: 3
    s.tri({{{309, 100}, {308.5f, 140}, {309.5f, 180}}}, {obj(-2, 0), obj(-5, 0), obj(3, 0)});  // right: 3
    s.tri({{{150, 229}, {170, 228.5f}, {190, 229.5f}}}, {obj(0, -1), obj(0, -5), obj(0, 3)});  // bottom: 2
    s.tri({{{10.5f, 50}, {150, 20.5f}, {309.5f, 50}}}, {still1, still1, still1});
    s.tri({{{150, 229.5f}, {160, 100}, {170, 100}}}, {obj(0, 3, 1), obj(0, 0, 1), obj(0, 0, 1)});  // outward
    s.tri({{{309.5f, 60}, {290, 60}, {290, 80}}}, {obj(-2, 0, 1), obj(0, 0, 1), obj(0, 0, 1)});  // right: 2.5
    // A view the fit lacks (its area all 0) has no margins, though this vertex leaves its right edge.
    s.tri({{{-0.5f, 120}, {30, 120}, {30, 140}}}, {obj(-2, 0, 2), obj(0, 0, 2), obj(0, 0, 2)});
    s.place(0.5, true);
    const float want[16] = {4, 3, 3, 2, 0, 0, 2.5f, 0};
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(s.margins[i], want[i], 1e-4) << "view " << i / 4 << " edge " << i % 4;
    s.fit.ok = 0;
    s.place(0.5, true);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(s.margins[i], 0) << "cleared without a fit: " << i;
}

// A list of a thousand triangles, every vertex at its own place: the weld's
// table holds them all and each moves by its own motion.
TEST(FgCamFit, PlacementWeldsALargeListOfDistinctVertices)
{
    PlaceScene s(1);
    for (int i = 0; i < 1000; ++i) {
        const float x = float(i % 40) * 8, y = float(i / 40) * 8;
        s.tri({{{x, y}, {x + 3, y}, {x, y + 3}}}, {PlaceScene::object(1, 2), PlaceScene::object(1, 2), PlaceScene::object(1, 2)});
    }
    s.place(0.5);
    int wrong = 0;
    for (uint32_t i = 0; i < s.list.count; ++i)
        for (int k = 0; k < 3; ++k) {
            const std::array<float, 2> m = s.moved(i, k);
            wrong += std::fabs(m[0] - 1) > 1e-3f || std::fabs(m[1] - 2) > 1e-3f;
        }
    EXPECT_EQ(wrong, 0);
}

// Five hundred pairs of triangles, each pair sharing its first corner (the
// second triangle's recorded 0.03 pixel off, within one sixteenth-pixel
// cell) and moving apart: the shared corners, many of them past a collision
// in the weld's table, move by the mean of both motions, and the other
// corners by their own.
TEST(FgCamFit, PlacementWeldsSharedCornersOfALargeList)
{
    PlaceScene s(1);
    for (int i = 0; i < 500; ++i) {
        const float x = float(i % 25) * 12 + 4, y = float(i / 25) * 12 + 4;
        const FgVert a = PlaceScene::object(1, 2), b = PlaceScene::object(3, -2);
        s.tri({{{x, y}, {x + 3, y}, {x, y + 3}}}, {a, a, a});
        s.tri({{{x + 0.03f, y}, {x - 3, y}, {x, y - 3}}}, {b, b, b});
    }
    s.place(0.5);
    int wrong = 0;
    for (uint32_t i = 0; i < s.list.count; ++i)
        for (int k = 0; k < 3; ++k) {
            const std::array<float, 2> m = s.moved(i, k);
            const float wx = k == 0 ? 2 : i % 2 ? 3 : 1, wy = k == 0 ? 0 : i % 2 ? -2 : 2;
            wrong += std::fabs(m[0] - wx) > 1e-3f || std::fabs(m[1] - wy) > 1e-3f;
        }
    EXPECT_EQ(wrong, 0);
}

// Pairing of screen elements: in order, each unsourced element (no source at
// any vertex) of the first list with the next unsourced one of the second of
// the same hash and view, looked for past at most 8 others without a source
// (sourced ones passed over); the search resumes after the last pair found.
TEST(FgHud, LerpPairsElementsInOrderWithinEightOthers)
{
    struct El {
        uint32_t hash, key;
        float x, y;
        bool sourced;
        uint8_t at = 7;  // the vertices a sourced element has a source at
    };
    auto el = [](uint32_t hash, float x, float y = 0, bool sourced = false, uint32_t key = 5) {
        return El{hash, key, x, y, sourced};
    };
    auto partly = [](uint8_t at) { return El{1, 5, 100, 50, true, at}; };
    struct Row {
        const char* what;
        std::vector<El> a, b;
        std::vector<float> want_x, want_y;  // per element of a, -1 where it is left
        double fraction = 0.25;
    };
    const std::vector<El> misses7(7, el(50, 0)), misses8(8, el(50, 0)), sourced9(9, el(1, 0, 0, true));
    auto with = [](std::vector<El> v, El last) { return v.push_back(last), v; };
    const Row rows[] = {
        {"a quarter of the way", {el(1, 100, 50)}, {el(1, 108, 46)}, {102}, {49}},
        {"... and at a fraction of 0 not at all", {el(1, 100, 50)}, {el(1, 108, 46)}, {-1}, {-1}, 0},
        {"... nor of 1", {el(1, 100, 50)}, {el(1, 108, 46)}, {-1}, {-1}, 1},
        {"a sourced element is left", {el(1, 100, 50, true)}, {el(1, 108, 46)}, {-1}, {-1}},
        {"its partner must have no source", {el(1, 100, 50)}, {el(1, 108, 46, true)}, {-1}, {-1}},
        {"nor another view", {el(1, 100, 50)}, {el(1, 108, 46, false, 6)}, {-1}, {-1}},
        {"an element sourced at its first vertex only is left", {partly(1)}, {el(1, 108, 46)}, {-1}, {-1}},
        {"... at its second only", {partly(2)}, {el(1, 108, 46)}, {-1}, {-1}},
        {"... at its third only", {partly(4)}, {el(1, 108, 46)}, {-1}, {-1}},
        {"moved 24 in y: paired", {el(1, 100, 50)}, {el(1, 100, 74)}, {100}, {56}},
        {"moved 25 in y: left", {el(1, 100, 50)}, {el(1, 100, 75)}, {-1}, {-1}},
        {"moved 25 in x: left", {el(1, 100, 50)}, {el(1, 75, 50)}, {-1}, {-1}},
        {"moved 24 in x: paired", {el(1, 100, 50)}, {el(1, 76, 50)}, {94}, {50}},
        {"past 7 others", {el(1, 100)}, with(misses7, el(1, 104)), {101}, {0}},
        {"not past 8", {el(1, 100)}, with(misses8, el(1, 104)), {-1}, {-1}},
        {"sourced ones are not counted", {el(1, 100)}, with(sourced9, el(1, 104)), {101}, {0}},
        {"the second pair is looked for after the first",
         {el(1, 100), el(1, 200)},
         {el(1, 104), el(1, 208)},
         {101, 202},
         {0, 0}},
        {"an element without a partner leaves the search where it was",
         {el(9, 100), el(1, 200)},
         {el(1, 208)},
         {-1, 202},
         {-1, 0}},
        {"nothing is looked for past the end of the second list",
         {el(1, 100), el(1, 200)},
         {el(1, 104)},
         {101, -1},
         {0, -1}},
    };
    const float flat[3][3] = {};
    auto list = [&](FgPrimList& l, const std::vector<El>& els) {
        for (const El& e : els) {
            FgPrim p = prim(flat, e.sourced ? 1 : 0);
            for (int k = 0; k < 3; ++k)
                if (!(e.at >> k & 1)) p.src[k] = 0;
            p.hash = e.hash, p.view_key = e.key;
            const float xs[3] = {e.x, e.x + 10, e.x}, ys[3] = {e.y, e.y, e.y + 10};
            std::memcpy(p.sx, xs, sizeof xs), std::memcpy(p.sy, ys, sizeof ys);
            fg_prims_add(&l, &p);
        }
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Lists l;
        list(l.a, r.a), list(l.b, r.b);
        std::vector<float> xs(3 * r.a.size(), -1), ys(3 * r.a.size(), -1);
        fg_hud_lerp(&l.a, &l.b, xs.data(), ys.data(), r.fraction, 24);
        for (size_t i = 0; i < r.a.size(); ++i) {
            const bool moved = r.want_x[i] >= 0;
            const float wx[3] = {r.want_x[i], r.want_x[i] + 10, r.want_x[i]};
            const float wy[3] = {r.want_y[i], r.want_y[i], r.want_y[i] + 10};
            for (int k = 0; k < 3; ++k) {
                EXPECT_FLOAT_EQ(xs[3 * i + size_t(k)], moved ? wx[k] : -1) << i << ":" << k;
                EXPECT_FLOAT_EQ(ys[3 * i + size_t(k)], moved ? wy[k] : -1) << i << ":" << k;
            }
        }
    }
    {
        // Only the first corner moved, and the partner's camera-space point
        // (which an element without source identities may still carry) is
        // another: the screen places alone decide.
        Lists l;
        list(l.a, {el(1, 100, 50)}), list(l.b, {el(1, 100, 50)});
        l.b.items[0].sx[0] = 108, l.b.items[0].p[0][0] = 500;
        std::vector<float> xs(3, -1), ys(3, -1);
        fg_hud_lerp(&l.a, &l.b, xs.data(), ys.data(), 0.25, 24);
        EXPECT_EQ(xs, (std::vector<float>{102, 110, 100}));
        EXPECT_EQ(ys, (std::vector<float>{50, 50, 60}));
    }
    // Without either list, or with an empty first one, nothing is written.
    Lists l;
    list(l.a, {el(1, 100)});
    std::vector<float> xs(3, -1), ys(3, -1);
    fg_hud_lerp(&l.a, nullptr, xs.data(), ys.data(), 0.5, 24);
    fg_hud_lerp(nullptr, &l.a, xs.data(), ys.data(), 0.5, 24);
    fg_hud_lerp(&l.b, &l.a, xs.data(), ys.data(), 0.5, 24);
    EXPECT_EQ(xs, std::vector<float>(3, -1));
}
