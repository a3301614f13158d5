/*
 * Turns two poses, each a quaternion and a position, into the placement of one relative to the
 * other in the console's axes. Both entry points validate their input, build rotation matrices and
 * combine them through the same two helpers; one goes on to fixed-point view and projection
 * values, the other gives the inverse mapping in floating point. Outputs are written only after
 * the checks pass, so a return of 0 leaves them untouched.
 */
#include "runtime/render/passes/vr_pose.h"

#include <cmath>
#include <cstring>

namespace {

// S = diag(1, -1, -1) between the XR convention and the console's.
constexpr double kFlip[3] = {1, -1, -1};

bool finite3(const double p[3]) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); }

// S x (A^T x B) x S.
void relative(const double a[9], const double b[9], double out[9])
{
    // a is read by column, which transposes it without a copy. The flips negate the entries where
    // just one index is 0.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0;
            for (int k = 0; k < 3; ++k) s += a[3 * k + i] * b[3 * k + j];
            out[3 * i + j] = kFlip[i] * s * kFlip[j];
        }
}

// S x A^T x d.
void to_local(const double a[9], const double d[3], double scale, double out[3])
{
    for (int i = 0; i < 3; ++i) out[i] = kFlip[i] * (a[i] * d[0] + a[3 + i] * d[1] + a[6 + i] * d[2]) * scale;
}

}  // namespace

// Takes x, y, z, w and gives a row-major matrix; 0, 0, 0, 1 yields the identity.
int vr::matrix(const double q[4], double r[9])
{
    for (int i = 0; i < 4; ++i)
        if (!std::isfinite(q[i])) return 0;
    const double n = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
    // n is the squared length; a mild drift is normalised away below, while zero, far-off or
    // overflowing values are refused.
    if (!(n >= 0.5 && n <= 1.5)) return 0;
    const double s = std::sqrt(n), x = q[0] / s, y = q[1] / s, z = q[2] / s, w = q[3] / s;
    const double m[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
                         2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
                         2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
    std::memcpy(r, m, sizeof m);
    return 1;
}

extern "C" {

int vr_pose_to_view(const double qa[4], const double pa[3], const double qb[4], const double pb[3],
                    const double fov[4], int width, double units_per_metre, int height, PsxRenderView* out)
{
    double ra[9], rb[9];
    if (!out || !qa || !qb || !pa || !pb || !fov || !vr::matrix(qa, ra) || !vr::matrix(qb, rb)) return 0;
    if (width < 1 || width > 1024 || height < 1 || height > 512) return 0;
    if (!std::isfinite(units_per_metre) || units_per_metre < 1 || units_per_metre > 65536) return 0;
    if (!finite3(pa) || !finite3(pb)) return 0;
    double tan_[4];
    for (int i = 0; i < 4; ++i) {
        // Angles stay short of a quarter turn, about 1.5708, where the tangent runs off to
        // infinity.
        if (!std::isfinite(fov[i]) || !(std::fabs(fov[i]) < 1.56)) return 0;
        tan_[i] = std::tan(fov[i]);
    }
    const double tl = tan_[0], tr = tan_[1], tu = tan_[2], td = tan_[3];
    if (!(tr - tl > 0.05) || !(tu - td > 0.05)) return 0;
    double rot[9], tr3[3];
    relative(ra, rb, rot);
    const double d[3] = {pb[0] - pa[0], pb[1] - pa[1], pb[2] - pa[2]};
    to_local(ra, d, units_per_metre, tr3);
    // The negated test makes NaN fail too.
    for (double v : tr3)
        if (!(std::fabs(v) <= 65536)) return 0;
    // Pixels per unit of tangent. With width 320 and tangents -1.2 and 0.8, sx is 160 and the
    // horizontal offset 192 - 160 = 32; a symmetric view gives 0.
    const double sx = width / (tr - tl), sy = height / (tu - td);
    const double proj[4] = {sx, sy, -tl * sx - width / 2.0, tu * sy - height / 2.0};
    // 32767 * 65536 still fits in int32_t, so the 16.16 values below cannot overflow.
    for (double v : proj)
        if (!std::isfinite(v) || std::fabs(v) > 32767) return 0;
    PsxRenderView v{};
    v.size = sizeof(PsxRenderView);
    // 4096 stands for 1.0, so 0.5 becomes 2048.
    for (int i = 0; i < 9; ++i) v.rotation[i] = int32_t(std::lround(rot[i] * 4096));
    for (int k = 0; k < 3; ++k) v.translation[k] = int32_t(std::lround(tr3[k]));
    v.projection = 1;
    v.projection_distance = 0;
    v.scale_h = int32_t(std::lround(proj[0] * 65536));
    v.scale_v = int32_t(std::lround(proj[1] * 65536));
    v.offset_h = int32_t(std::lround(proj[2] * 65536));
    v.offset_v = int32_t(std::lround(proj[3] * 65536));
    v.float_pose = 1;
    std::memcpy(v.rotation_f, rot, sizeof rot);
    std::memcpy(v.translation_f, tr3, sizeof tr3);
    *out = v;
    return 1;
}

int vr_pose_to_transform(const double qa[4], const double pa[3], const double qb[4], const double pb[3],
                         double rotation[9], double translation[3], double units_per_metre)
{
    double ra[9], rb[9];
    if (!rotation || !translation || !qa || !qb || !pa || !pb || !vr::matrix(qa, ra) || !vr::matrix(qb, rb)) return 0;
    if (!std::isfinite(units_per_metre) || units_per_metre > 65536 || units_per_metre < 1) return 0;
    if (!finite3(pa) || !finite3(pb)) return 0;
    // The poses swap roles against vr_pose_to_view, which makes this the inverse of its unrounded
    // mapping.
    const double d[3] = {pa[0] - pb[0], pa[1] - pb[1], pa[2] - pb[2]};
    double t[3], r[9];
    to_local(rb, d, units_per_metre, t);
    for (double v : t)
        if (!std::isfinite(v) || std::fabs(v) > 65536) return 0;
    relative(rb, ra, r);
    std::memcpy(rotation, r, sizeof r);
    std::memcpy(translation, t, sizeof t);
    return 1;
}

}  // extern "C"
