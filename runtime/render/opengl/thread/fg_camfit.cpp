/*
 * Estimates how the camera moved between two lists of triangles, separately for each view key
 * found in the second list, and labels the second list's vertices by how they should be carried.
 * fg_cam_fit collects the keys and runs fit_view on them, which pairs vertices by source id,
 * searches for a rigid motion most pairs agree on, and writes vertex states only if its limits
 * hold. A last pass over whole triangles then settles corners that had no match or no source id.
 * The affine functions read the finished fit and turn it into a transform for a chosen fraction of
 * the motion.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/render/opengl/thread/fg_camfit.h"

namespace {

struct SrcVert {
    uint32_t id;
    float x, y, z, h;
    float sx, sy;
};

struct Pair {
    double a[3], b[3];
    double h;
    uint32_t id;
    // An unrounded float copy of b, so a second-list vertex can find its pair again by exact
    // comparison.
    float bp[3];
    float as[2];  // the first list's screen position
};

// Carries first-list positions to second-list positions: b = R(q) * a + t, with q of unit length.
struct Motion {
    double q[4];  // w x y z
    double t[3];
};

// Ascending; equal floats compare equal, anything unordered sorts after.
int float_cmp(float a, float b)
{
    if (a < b) return -1;
    if (a > b) return 1;
    if (a == b) return 0;
    // Reached only when a NaN is involved. Two NaNs count as equal, which keeps the ordering
    // consistent enough for std::sort.
    return std::isnan(a) ? (std::isnan(b) ? 0 : 1) : -1;
}

// Orders by id, then position. Height and screen position take no part, and both the duplicate
// removal and the pair lookup depend on this same order.
int src_cmp(const SrcVert& a, const SrcVert& b)
{
    if (a.id != b.id) return a.id < b.id ? -1 : 1;
    if (int c = float_cmp(a.x, b.x)) return c;
    if (int c = float_cmp(a.y, b.y)) return c;
    return float_cmp(a.z, b.z);
}

// Collects the corners of one view that have a nonzero source id, sorted by src_cmp. A vertex
// shared by several triangles is kept once, so it cannot outvote others in the fit.
std::vector<SrcVert> gather(const FgPrimList* list, uint32_t key)
{
    std::vector<SrcVert> out;
    for (uint32_t i = 0; i < list->count; ++i) {
        const FgPrim& p = list->items[i];
        if (p.view_key != key) continue;
        for (int k = 0; k < 3; ++k)
            if (p.src[k]) out.push_back(SrcVert{p.src[k], p.p[k][0], p.p[k][1], p.p[k][2], p.h[k], p.sx[k], p.sy[k]});
    }
    std::sort(out.begin(), out.end(), [](const SrcVert& a, const SrcVert& b) { return src_cmp(a, b) < 0; });
    auto same = [](const SrcVert& a, const SrcVert& b) {
        return a.id == b.id && a.x == b.x && a.y == b.y && a.z == b.z;
    };
    out.erase(std::unique(out.begin(), out.end(), same), out.end());
    return out;
}

// Row-major matrix of a w x y z quaternion. The formula assumes unit length; any other length
// would add scaling.
void rotation(const double q[4], double r[9])
{
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    r[0] = 1 - 2 * (y * y + z * z), r[1] = 2 * (x * y - z * w), r[2] = 2 * (x * z + y * w);
    r[3] = 2 * (x * y + z * w), r[4] = 1 - 2 * (x * x + z * z), r[5] = 2 * (y * z - x * w);
    r[6] = 2 * (x * z - y * w), r[7] = 2 * (y * z + x * w), r[8] = 1 - 2 * (x * x + y * y);
}

// out must not overlap p, because out[0] is written before p[0] is read for the next row.
void apply(const double r[9], const double p[3], double out[3])
{
    for (int i = 0; i < 3; ++i) out[i] = r[3 * i] * p[0] + r[3 * i + 1] * p[1] + r[3 * i + 2] * p[2];
}

// Closed-form absolute orientation: the largest eigenvector of Horn's 4x4
// matrix by cyclic Jacobi rotations.
bool fit_rigid(const std::vector<Pair>& pairs, const uint32_t* idx, uint32_t n, Motion* out)
{
    double ma[3] = {}, mb[3] = {};
    for (uint32_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) ma[k] += pairs[idx[i]].a[k], mb[k] += pairs[idx[i]].b[k];
    for (int k = 0; k < 3; ++k) ma[k] /= n, mb[k] /= n;
    // Covariance of the centred points, rows from the first list and columns from the second.
    // Swapping them would yield the inverse rotation.
    double S[3][3] = {};
    for (uint32_t i = 0; i < n; ++i) {
        const Pair& p = pairs[idx[i]];
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) S[r][c] += (p.a[r] - ma[r]) * (p.b[c] - mb[c]);
    }
    const double Sxx = S[0][0], Sxy = S[0][1], Sxz = S[0][2], Syx = S[1][0], Syy = S[1][1], Syz = S[1][2],
                 Szx = S[2][0], Szy = S[2][1], Szz = S[2][2];
    double N[4][4] = {{Sxx + Syy + Szz, Syz - Szy, Szx - Sxz, Sxy - Syx},
                      {Syz - Szy, Sxx - Syy - Szz, Sxy + Syx, Szx + Sxz},
                      {Szx - Sxz, Sxy + Syx, -Sxx + Syy - Szz, Syz + Szy},
                      {Sxy - Syx, Szx + Sxz, Syz + Szy, -Sxx - Syy + Szz}};
    double V[4][4] = {{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}};
    // Each sweep shrinks the off-diagonal entries until N is nearly diagonal; the cap bounds the
    // work if rounding keeps them above the threshold.
    for (int sweep = 0; sweep < 50; ++sweep) {
        double off = 0;
        for (int p = 0; p < 4; ++p)
            for (int q = p + 1; q < 4; ++q) off += N[p][q] * N[p][q];
        if (off < 1e-30) break;
        for (int p = 0; p < 4; ++p)
            for (int q = p + 1; q < 4; ++q) {
                if (std::fabs(N[p][q]) < 1e-300) continue;
                const double theta = (N[q][q] - N[p][p]) / (2 * N[p][q]);
                // The smaller root is taken, which keeps the turn within 45 degrees and the
                // iteration stable. Equal diagonal entries give theta 0, t 1 and exactly 45
                // degrees.
                const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1));
                const double c = 1 / std::sqrt(t * t + 1), s = t * c;
                for (int k = 0; k < 4; ++k) {
                    const double kp = N[k][p], kq = N[k][q];
                    N[k][p] = c * kp - s * kq, N[k][q] = s * kp + c * kq;
                }
                for (int k = 0; k < 4; ++k) {
                    const double pk = N[p][k], qk = N[q][k];
                    N[p][k] = c * pk - s * qk, N[q][k] = s * pk + c * qk;
                }
                // V gathers the same rotations, so its columns end up as the eigenvectors matching
                // N's diagonal.
                for (int k = 0; k < 4; ++k) {
                    const double kp = V[k][p], kq = V[k][q];
                    V[k][p] = c * kp - s * kq, V[k][q] = s * kp + c * kq;
                }
            }
    }
    int best = 0;
    for (int i = 1; i < 4; ++i)
        if (N[i][i] > N[best][best]) best = i;
    double q[4] = {V[0][best], V[1][best], V[2][best], V[3][best]};
    const double len = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    // Written as a negation so that a NaN length, from NaN input, is refused too.
    if (!(len > 0)) return false;
    // q and -q are the same rotation; the one with w not negative is chosen.
    const double sign = q[0] < 0 ? -1 : 1;
    for (double& v : q) v = v / len * sign;
    double r[9], rm[3];
    rotation(q, r);
    apply(r, ma, rm);
    std::memcpy(out->q, q, sizeof q);
    for (int k = 0; k < 3; ++k) out->t[k] = mb[k] - rm[k];
    return true;
}

// Rewrites the flag of every pair and returns how many are set. The vector must already be as long
// as pairs.
uint32_t mark_inliers(const std::vector<Pair>& pairs, const Motion& m, float tol, std::vector<uint8_t>& in)
{
    double r[9];
    rotation(m.q, r);
    uint32_t n = 0;
    for (size_t i = 0; i < pairs.size(); ++i) {
        const Pair& p = pairs[i];
        double ra[3];
        apply(r, p.a, ra);
        double d2 = 0;
        for (int k = 0; k < 3; ++k) d2 += (ra[k] + m.t[k] - p.b[k]) * (ra[k] + m.t[k] - p.b[k]);
        // The allowed error grows with depth and shrinks with h: depth 2000, h 400 and tolerance 1
        // allow 5 units. The floors of 1 avoid a vanishing depth or a division by zero.
        const double e = std::max(std::fabs(p.b[2]), 1.0) * tol / std::max(p.h, 1.0);
        in[i] = d2 < e * e;
        n += in[i];
    }
    return n;
}

// Approximate median from a 64-bin histogram, accurate to about half a bin. Depths 0, 10 and 640
// put two of three values in bin 0, so the result is that bin's middle, 5. An empty list gives 0,
// which switches off the move limit in fit_view.
double median_depth(const std::vector<SrcVert>& b)
{
    if (b.empty()) return 0;
    float lo = b[0].z, hi = b[0].z;
    for (const SrcVert& v : b) lo = std::min(lo, v.z), hi = std::max(hi, v.z);
    if (lo == hi) return lo;
    uint32_t hist[64] = {};
    for (const SrcVert& v : b) {
        const int k = int((double(v.z) - lo) / (double(hi) - lo) * 63.999);
        ++hist[std::clamp(k, 0, 63)];
    }
    uint32_t run = 0;
    for (int k = 0; k < 64; ++k) {
        run += hist[k];
        if (2 * run >= b.size()) return lo + (double(hi) - lo) * (k + 0.5) / 64;
    }
    return hi;
}

// Compares in src_cmp order. Pairs are appended while walking the sorted second list, so they are
// already in this order and can be searched by bisection.
bool pair_less(const Pair& p, uint32_t id, const float bp[3])
{
    const SrcVert a{p.id, p.bp[0], p.bp[1], p.bp[2], 0, 0, 0}, b{id, bp[0], bp[1], bp[2], 0, 0, 0};
    return src_cmp(a, b) < 0;
}

// Fits one view; fills the view record and, when fitted, the vertex states.
void fit_view(const FgPrimList* first, const FgPrimList* second, const FgCamParams& prm, FgCamView& v,
              int32_t vi, FgVert* verts)
{
    const std::vector<SrcVert> A = gather(first, v.key), B = gather(second, v.key);
    v.unique = uint32_t(B.size());
    std::vector<Pair> pairs;
    for (const SrcVert& b : B) {
        auto it = std::lower_bound(A.begin(), A.end(), b.id, [](const SrcVert& a, uint32_t id) { return a.id < id; });
        float d1 = -1, d2 = -1;
        const SrcVert* best = nullptr;
        for (; it != A.end() && it->id == b.id; ++it) {
            const float dx = it->x - b.x, dy = it->y - b.y, dz = it->z - b.z;
            const float d = std::sqrt(dx * dx + dy * dy + dz * dz);
            if (d1 < 0 || d < d1) {
                d2 = d1, d1 = d, best = &*it;
            } else if (d2 < 0 || d < d2) {
                d2 = d;
            }
        }
        // An id can occur at several positions, so a match counts only if it is clearly the
        // nearest: distances 3 and 5 are dropped as ambiguous, 3 and 8 are kept. A negative d2
        // means there was a single candidate.
        if (best && (d2 < 0 || d1 <= 0.5f * d2))
            pairs.push_back(
                Pair{{best->x, best->y, best->z}, {b.x, b.y, b.z}, b.h, b.id, {b.x, b.y, b.z}, {best->sx, best->sy}});
    }
    v.pairs = uint32_t(pairs.size());
    // Clamping to 0 before the cast stops a negative setting from turning into a huge unsigned
    // limit.
    if (v.pairs < uint32_t(std::max(prm.min_pairs, 0))) {
        v.reason = "few pairs";
        return;
    }
    if (prm.iterations < 1 || pairs.size() < 3) {
        v.reason = "no consistent camera";
        return;
    }
    const uint32_t np = v.pairs;
    // The seed depends only on the pair count, so the same input draws the same samples and gives
    // the same fit.
    uint32_t s = np ^ 0x9e3779b9u;
    Motion best{};
    uint32_t best_n = 0;
    std::vector<uint8_t> in(np);
    for (int32_t it = 0; it < prm.iterations; ++it) {
        uint32_t idx[3];
        for (uint32_t& i : idx) {
            s = s * 1664525u + 1013904223u;
            // The low bits of such a generator repeat quickly, so they are shifted out before the
            // modulo.
            i = (s >> 8) % np;
        }
        if (idx[0] == idx[1] || idx[0] == idx[2] || idx[1] == idx[2]) continue;
        Motion m;
        if (!fit_rigid(pairs, idx, 3, &m)) continue;
        const uint32_t n = mark_inliers(pairs, m, prm.tolerance, in);
        // Strictly greater, so the earliest of equally good samples wins.
        if (n > best_n) best_n = n, best = m;
    }
    if (best_n <= 2) {
        v.reason = "no consistent camera";
        return;
    }
    std::vector<uint32_t> sel;
    // The winning motion came from just three pairs. Refitting to its inliers averages out their
    // noise, and the second round uses the set that the first one improved.
    for (int round = 0; round < 2; ++round) {
        mark_inliers(pairs, best, prm.tolerance, in);
        sel.clear();
        for (uint32_t i = 0; i < np; ++i)
            if (in[i]) sel.push_back(i);
        Motion m;
        if (sel.size() >= 3 && fit_rigid(pairs, sel.data(), uint32_t(sel.size()), &m)) best = m;
    }
    // The flags must be recomputed for the final motion, since the vertex loop below reads them.
    v.inliers = mark_inliers(pairs, best, prm.tolerance, in);
    // Stored before the limits are checked, so a rejected view still shows its motion while fitted
    // stays 0.
    std::memcpy(v.q, best.q, sizeof v.q);
    std::memcpy(v.t, best.t, sizeof v.t);
    const double median = median_depth(B);
    if (float(v.inliers) < float(np) * prm.min_inlier_share || v.inliers < uint32_t(std::max(prm.min_pairs, 0))) {
        v.reason = "few inliers";
        return;
    }
    // The quaternion holds half the angle: w of 0.966 is a turn of about 0.52 radians. The min
    // keeps rounding above 1 from making acos return NaN.
    if (2 * std::acos(std::min(std::fabs(v.q[0]), 1.0)) > prm.max_turn) {
        v.reason = "camera turned too far";
        return;
    }
    const double tl = std::sqrt(v.t[0] * v.t[0] + v.t[1] * v.t[1] + v.t[2] * v.t[2]);
    // The limit scales with the scene: at median depth 1000 and max_move 0.25, a translation
    // longer than 250 is refused.
    if (median > 0 && tl > median * prm.max_move) {
        v.reason = "camera moved too far";
        return;
    }
    v.fitted = 1;
    for (uint32_t i = 0; i < second->count; ++i) {
        const FgPrim& p = second->items[i];
        if (p.view_key != v.key) continue;
        for (int k = 0; k < 3; ++k) {
            if (!p.src[k]) continue;
            FgVert& fv = verts[3 * i + k];
            // Vertices with a source id follow the camera by default, even without a pair; matched
            // tells the later triangle pass which ones were only assumed.
            fv.state = FG_CAMERA, fv.view = int8_t(vi), fv.matched = 0;
            auto it = std::lower_bound(pairs.begin(), pairs.end(), 0,
                                       [&](const Pair& q, int) { return pair_less(q, p.src[k], p.p[k]); });
            // lower_bound returns the first pair not below the vertex, which may be a different
            // one, so id and position are checked exactly.
            if (it == pairs.end() || it->id != p.src[k] || it->bp[0] != p.p[k][0] || it->bp[1] != p.p[k][1] ||
                it->bp[2] != p.p[k][2])
                continue;
            fv.matched = 1;
            fv.seen[0] = it->as[0], fv.seen[1] = it->as[1];
            if (in[size_t(it - pairs.begin())]) continue;
            const double dx = p.p[k][0] - it->a[0], dy = p.p[k][1] - it->a[1], dz = p.p[k][2] - it->a[2];
            // A pair that disagrees with the camera is taken as an object moving by itself if its
            // view-space step is plausible: at depth 1000 and object_motion 0.25 the limit is 251.
            // Larger steps are treated as bad matches and stay with the camera.
            if (std::sqrt(dx * dx + dy * dy + dz * dz) < std::fabs(p.p[k][2]) * prm.object_motion + 1) {
                fv.state = FG_OBJECT;
                for (int c = 0; c < 3; ++c) fv.first[c] = float(it->a[c]);
            }
        }
    }
}

// Rotation by x times the fitted angle about the fitted axis.
void partial_rotation(const double q[4], double x, double r[9])
{
    const double c = std::min(std::fabs(q[0]), 1.0), h = std::sqrt(std::max(1 - c * c, 0.0));
    double pq[4] = {1, 0, 0, 0};
    // With almost no turn the axis is undefined and dividing by h would blow up, so the identity
    // is kept.
    if (h > 1e-9) {
        // a is half the turn, as quaternions store it. For a 30 degree turn and x 0.5, a is 15
        // degrees and pq holds 7.5, which is a 15 degree turn.
        const double a = std::acos(c), sg = q[0] < 0 ? -1 : 1;
        pq[0] = std::cos(x * a);
        for (int k = 1; k < 4; ++k) pq[k] = std::sin(x * a) * q[k] * sg / h;
    }
    rotation(pq, r);
}

}  // namespace

// Shared with the placement, which carries camera vertices the same way.
void fg_view_motion(const FgCamView& v, double x, double rx[9], double full[9])
{
    partial_rotation(v.q, x, rx);
    rotation(v.q, full);
}

extern "C" {

// Keeps the buffer, so refilling the list needs no new allocation until it outgrows its capacity.
void fg_prims_reset(FgPrimList* list) { list->count = 0; }

void fg_prims_free(FgPrimList* list)
{
    std::free(list->items);
    *list = FgPrimList{};
}

// Appends a copy, growing from 1024 entries by doubling. Returns 0 if memory runs out, leaving the
// list as it was. prim must not point into this list, since growing may move the items before the
// copy.
int32_t fg_prims_add(FgPrimList* list, const FgPrim* prim)
{
    if (list->count == list->capacity) {
        const uint32_t cap = list->capacity ? list->capacity * 2 : 1024;
        auto* items = static_cast<FgPrim*>(std::realloc(list->items, sizeof(FgPrim) * cap));
        if (!items) return 0;
        list->items = items, list->capacity = cap;
    }
    list->items[list->count++] = *prim;
    return 1;
}

// FNV-1a steps over the bytes of each word, lowest first, so the result does not depend on the
// machine's byte order. Passing a result back as seed continues the hash; n of 0 returns the seed.
uint32_t fg_hash(uint32_t seed, const uint32_t* words, uint32_t n)
{
    uint32_t h = seed;
    for (uint32_t i = 0; i < n; ++i)
        for (int b = 0; b < 4; ++b) h = (h ^ ((words[i] >> (8 * b)) & 0xFF)) * 16777619u;
    return h;
}

void fg_cam_defaults(FgCamParams* p)
{
    *p = FgCamParams{64, 1.0f, 0.5f, 24, 0.35f, 0.5f, 0.25f, 0, 0};
}

// verts must hold three entries per primitive of the second list, corner k of primitive i at 3 * i
// + k. Returns 1 when the result is usable.
int32_t fg_cam_fit(const FgPrimList* first, const FgPrimList* second, const FgCamParams* prm, FgCamFit* fit,
                   FgVert* verts)
{
    *fit = FgCamFit{};
    fit->mode = prm->mode;
    fit->prims = second->count;
    for (uint32_t i = 0; i < 3 * second->count; ++i) verts[i] = FgVert{FG_UNCHANGED, -1, 0, {}, {}};
    auto fail_all = [&](const char* reason) {
        fit->ok = 0;
        // The first reason recorded is kept, so a failed view's own reason is what gets reported.
        if (!fit->reason) fit->reason = reason;
        for (uint32_t i = 0; i < 3 * second->count; ++i) verts[i].state = FG_UNCHANGED;
        return 0;
    };
    uint32_t keys[4], prims_of[4] = {}, nkeys = 0;
    for (uint32_t i = 0; i < second->count; ++i) {
        const FgPrim& p = second->items[i];
        if (!p.src[0] && !p.src[1] && !p.src[2]) continue;
        uint32_t k = 0;
        while (k < nkeys && keys[k] != p.view_key) ++k;
        if (k == nkeys) {
            // A fifth distinct key fails the whole fit rather than dropping a view.
            if (nkeys == 4) return fail_all("too many views");
            keys[nkeys++] = p.view_key;
        }
        ++prims_of[k];
    }
    if (nkeys == 0) return fail_all("no projections");
    fit->views = nkeys;
    fit->ok = 1;
    for (uint32_t k = 0; k < nkeys; ++k) {
        FgCamView& v = fit->view[k];
        v.key = keys[k];
        for (uint32_t i = 0; i < second->count; ++i)
            if (second->items[i].view_key == v.key) {
                std::memcpy(v.area, second->items[i].area, sizeof v.area);
                break;
            }
        fit_view(first, second, *prm, v, int32_t(k), verts);
        // Only a view with enough primitives can fail the whole fit. A smaller one just leaves its
        // vertices unchanged, so a return of 1 does not prove that any view was fitted.
        if (!v.fitted && prims_of[k] >= uint32_t(std::max(prm->min_pairs, 0))) {
            fit->ok = 0;
            if (!fit->reason) fit->reason = v.reason;
        }
    }
    bool any = false;
    for (uint32_t k = 0; k < nkeys; ++k) any |= fit->view[k].fitted != 0;
    // One fitted view is enough in partial mode. The reason of the failed view stays set, so
    // success must be read from ok.
    if (!fit->ok && prm->accept_partial && any) {
        for (uint32_t i = 0; i < 3 * second->count; ++i)
            if (verts[i].view >= 0 && !fit->view[verts[i].view].fitted) verts[i].state = FG_UNCHANGED, verts[i].view = -1;
        fit->ok = 1;
    }
    if (!fit->ok) return fail_all(fit->reason);
    for (uint32_t i = 0; i < second->count; ++i) {
        FgVert* v = &verts[3 * i];
        // If one corner moves as an object, corners that were merely assumed to follow the camera
        // would stretch the triangle, so they are marked to follow their neighbours.
        if (v[0].state == FG_OBJECT || v[1].state == FG_OBJECT || v[2].state == FG_OBJECT)
            for (int k = 0; k < 3; ++k)
                if (v[k].state == FG_CAMERA && !v[k].matched) v[k].state = FG_NEIGHBOUR;
        const int live = (v[0].state != 0) + (v[1].state != 0) + (v[2].state != 0);
        // Corners without a source id join a triangle whose other corners are carried, borrowing
        // the view of the highest-numbered corner that has one.
        if (live == 1 || live == 2) {
            const int8_t view = v[2].view >= 0 ? v[2].view : v[1].view >= 0 ? v[1].view : v[0].view;
            for (int k = 0; k < 3; ++k)
                if (v[k].state == FG_UNCHANGED && !second->items[i].src[k]) v[k].state = FG_NEIGHBOUR, v[k].view = view;
        }
        for (int k = 0; k < 3; ++k) switch (v[k].state) {
            case FG_CAMERA: ++fit->by_camera; break;
            case FG_OBJECT: ++fit->as_object; break;
            case FG_NEIGHBOUR: ++fit->from_neighbours; break;
            default: ++fit->unchanged; break;
            }
    }
    return 1;
}

// Maps second-list positions to fraction x of the motion: undo the full motion, then apply the
// partial one. At x 1 this is the identity; at x 0 it leads back to the first list. Only the
// view's range is checked, not whether it was fitted.
int32_t fg_view_affine(const FgCamFit* fit, int32_t view, float m[9], float t[3], double x)
{
    if (!fit || view < 0 || uint32_t(view) >= fit->views) return 0;
    const FgCamView& v = fit->view[view];
    double rx[9], r[9], mm[9];
    fg_view_motion(v, x, rx, r);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) mm[3 * i + j] = rx[3 * i] * r[3 * j] + rx[3 * i + 1] * r[3 * j + 1] + rx[3 * i + 2] * r[3 * j + 2];
    double mt[3];
    apply(mm, v.t, mt);
    for (int i = 0; i < 9; ++i) m[i] = float(mm[i]);
    for (int k = 0; k < 3; ++k) t[k] = float(x * v.t[k] - mt[k]);
    return 1;
}

// The counterpart for first-list positions: just the partial turn plus x times the translation, so
// x 0 is the identity and x 1 the full motion.
int32_t fg_view_affine_older(const FgCamFit* fit, int32_t view, float m[9], float t[3], double x)
{
    if (!fit || view < 0 || uint32_t(view) >= fit->views) return 0;
    const FgCamView& v = fit->view[view];
    double rx[9], r[9];
    fg_view_motion(v, x, rx, r);
    for (int i = 0; i < 9; ++i) m[i] = float(rx[i]);
    for (int k = 0; k < 3; ++k) t[k] = float(x * v.t[k]);
    return 1;
}

}  // extern "C"
