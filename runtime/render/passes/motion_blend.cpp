/*
 * Blends two fixed-point matrices by turning their rotations into unit quaternions, mixing those
 * along the arc and converting back. The C entry point widens the 16-bit elements, hands the
 * rotation to blend_rotation and blends the translation only if that succeeds. Matrices that are
 * not orthonormal get an element-wise blend when they are close; whatever cannot be blended yields
 * b. Nothing is kept between calls.
 */
#include "runtime/render/passes/motion_blend.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

constexpr double kUnit = 4096.0;

// The sign is what callers use: negative means the matrix mirrors as well as turns.
double det(const int32_t m[9])
{
    const double a[9] = {m[0] / kUnit, m[1] / kUnit, m[2] / kUnit, m[3] / kUnit, m[4] / kUnit,
                         m[5] / kUnit, m[6] / kUnit, m[7] / kUnit, m[8] / kUnit};
    return a[0] * (a[4] * a[8] - a[5] * a[7]) - a[1] * (a[3] * a[8] - a[5] * a[6]) + a[2] * (a[3] * a[7] - a[4] * a[6]);
}

// w, x, y, z of a proper rotation given in 4.12.
void to_quat(const int32_t mi[9], double q[4])
{
    double m[9];
    for (int i = 0; i < 9; ++i) m[i] = mi[i] / kUnit;
    const double tr = m[0] + m[4] + m[8];
    // Each branch divides by four times a quaternion component that is large in its case, so s
    // never comes near zero. A half turn about x has diagonal 1, -1, -1 and trace -1; the second
    // branch gives s = 4 and q = (0, 1, 0, 0).
    if (tr > 0) {
        const double s = std::sqrt(tr + 1.0) * 2;
        q[0] = 0.25 * s, q[1] = (m[7] - m[5]) / s, q[2] = (m[2] - m[6]) / s, q[3] = (m[3] - m[1]) / s;
    } else if (m[0] > m[4] && m[0] > m[8]) {
        const double s = std::sqrt(1.0 + m[0] - m[4] - m[8]) * 2;
        q[0] = (m[7] - m[5]) / s, q[1] = 0.25 * s, q[2] = (m[1] + m[3]) / s, q[3] = (m[2] + m[6]) / s;
    } else if (m[4] > m[8]) {
        const double s = std::sqrt(1.0 + m[4] - m[0] - m[8]) * 2;
        q[0] = (m[2] - m[6]) / s, q[1] = (m[1] + m[3]) / s, q[2] = 0.25 * s, q[3] = (m[5] + m[7]) / s;
    } else {
        const double s = std::sqrt(1.0 + m[8] - m[0] - m[4]) * 2;
        q[0] = (m[3] - m[1]) / s, q[1] = (m[2] + m[6]) / s, q[2] = (m[5] + m[7]) / s, q[3] = 0.25 * s;
    }
    // The inputs may be off the unit by up to 4 %, so the result is scaled back to length 1 before
    // it goes into acos.
    const double n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    for (int i = 0; i < 4; ++i) q[i] /= n;
}

void from_quat(const double q[4], int32_t out[9])
{
    const double w = q[0], x = q[1], y = q[2], z = q[3];
    const double r[9] = {1 - 2 * (y * y + z * z), 2 * (x * y - z * w),     2 * (x * z + y * w),
                         2 * (x * y + z * w),     1 - 2 * (x * x + z * z), 2 * (y * z - x * w),
                         2 * (x * z - y * w),     2 * (y * z + x * w),     1 - 2 * (x * x + y * y)};
    for (int i = 0; i < 9; ++i) out[i] = std::clamp(motion::round_half_away(r[i] * kUnit), -32768, 32767);
}

// Flipping one row changes the sign of the determinant, which makes a reflection a proper rotation
// that a quaternion can express. Applying it again undoes it.
void negate_third_row(int32_t m[9])
{
    for (int i = 6; i < 9; ++i) m[i] = -m[i];
}

// Unit quaternions of two orthonormal rotations of equal handedness.
void quats(const int32_t a[9], const int32_t b[9], bool reflected, double qa[4], double qb[4])
{
    int32_t ra[9], rb[9];
    std::copy_n(a, 9, ra), std::copy_n(b, 9, rb);
    if (reflected) negate_third_row(ra), negate_third_row(rb);
    to_quat(ra, qa), to_quat(rb, qb);
}

double dot4(const double a[4], const double b[4]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2] + a[3] * b[3]; }

}  // namespace

namespace motion {

int32_t round_half_away(double v) { return int32_t(std::round(v)); }

bool orthonormal(const int32_t m[9])
{
    for (int r = 0; r < 3; ++r) {
        const double len = std::sqrt(double(m[3 * r]) * m[3 * r] + double(m[3 * r + 1]) * m[3 * r + 1] +
                                     double(m[3 * r + 2]) * m[3 * r + 2]);
        // 163.84 is 4 % of 4096; the dot product limit below is 4 % of 4096 squared, as both
        // factors carry the scale.
        if (std::fabs(len - kUnit) > 163.84) return false;
        for (int s = r + 1; s < 3; ++s) {
            const double d = double(m[3 * r]) * m[3 * s] + double(m[3 * r + 1]) * m[3 * s + 1] +
                             double(m[3 * r + 2]) * m[3 * s + 2];
            if (std::fabs(d) > 671088.64) return false;
        }
    }
    return true;
}

double turn(const int32_t a[9], const int32_t b[9])
{
    if (!orthonormal(a) || !orthonormal(b)) return std::nan("");
    const bool ra = det(a) < 0, rb = det(b) < 0;
    // Larger than any turn between proper rotations, which ends at pi.
    if (ra != rb) return 2 * std::numbers::pi;
    double qa[4], qb[4];
    quats(a, b, ra, qa, qb);
    // q and -q are the same rotation, hence the absolute value; the cap keeps rounding above 1
    // from making acos return NaN.
    return 2 * std::acos(std::min(std::fabs(dot4(qa, qb)), 1.0));
}

bool blend_rotation(const int32_t a[9], const int32_t b[9], int32_t out[9], double x, double max_angle)
{
    // Zero, negative and NaN limits all mean no limit, since no turn exceeds pi.
    if (!(max_angle > 0)) max_angle = std::numbers::pi;
    if (orthonormal(a) && orthonormal(b)) {
        const bool ra = det(a) < 0, rb = det(b) < 0;
        if (ra == rb) {
            double qa[4], qb[4];
            quats(a, b, ra, qa, qb);
            const double d = dot4(qa, qb), angle = std::acos(std::min(std::fabs(d), 1.0));
            if (2 * angle <= max_angle) {
                // Flipping one quaternion keeps its rotation but takes the shorter way round.
                if (d < 0)
                    for (double& v : qb) v = -v;
                double wa = 1 - x, wb = x;
                // For a quarter turn angle is pi/4, and x = 0.5 gives both weights 0.3827 / 0.7071
                // = 0.541. Nearly equal rotations keep the linear weights, which avoids dividing
                // by a sine near zero.
                if (angle > 1e-6) wa = std::sin((1 - x) * angle) / std::sin(angle), wb = std::sin(x * angle) / std::sin(angle);
                double q[4];
                for (int i = 0; i < 4; ++i) q[i] = wa * qa[i] + wb * qb[i];
                from_quat(q, out);
                if (ra) negate_third_row(out);
                return true;
            }
        }
    } else {
        bool near = true;
        for (int i = 0; i < 9; ++i) near &= std::abs(a[i] - b[i]) <= 4096;
        if (near) {
            for (int i = 0; i < 9; ++i) out[i] = round_half_away(a[i] + (b[i] - a[i]) * x);
            return true;
        }
    }
    // Orthonormal pairs of unequal handedness or too large a turn also land here; they do not get
    // the element-wise blend.
    std::copy_n(b, 9, out);
    return false;
}

}  // namespace motion

extern "C" int psx_motion_blend_matrix(const PSXMotionMatrix* a, const PSXMotionMatrix* b, PSXMotionMatrix* out,
                                       double x, double max_angle)
{
    if (!a || !b || !out) return 0;
    int32_t ra[9], rb[9], r[9];
    for (int i = 0; i < 9; ++i) ra[i] = a->m[i], rb[i] = b->m[i];
    // Starting from b makes a failed blend return b's translation too. Since out is written last,
    // it may be the same matrix as a or b.
    PSXMotionMatrix res = *b;
    const bool ok = motion::blend_rotation(ra, rb, r, x, max_angle);
    if (ok) {
        for (int i = 0; i < 9; ++i) res.m[i] = int16_t(r[i]);
        // The difference is taken in double so that distant int32 positions cannot overflow. From
        // 100 to 103 at x = 0.5 gives 101.5, stored as 102.
        for (int k = 0; k < 3; ++k) res.t[k] = motion::round_half_away(a->t[k] + (double(b->t[k]) - a->t[k]) * x);
    }
    *out = res;
    return ok ? 1 : 0;
}
