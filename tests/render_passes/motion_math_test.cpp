/*
 * Checks three layers that draw extra pictures between game frames: the blend of two fixed-point
 * matrices, the history that captures GTE projections and replays them blended, and the conversion
 * of two head poses into a view or transform. A history captures one frame at a time and pairs
 * each record with the previous frame when the capture ends; a replay inside a render pass then
 * answers matching commands with blended registers. The history tests share the global hook
 * g_psx_projection_command and the flag g_psx_render_pass_active, so each must leave both cleared
 * for the next. Expected values come from hand-worked numbers or from independent reference code.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>
#include <cstring>
#include <numbers>
#include <random>
#include <string>

#include "runtime/bus/cpu_state.h"
#include "runtime/bus/render_pass_services.h"
#include "runtime/render/passes/motion_blend.h"
#include "runtime/render/passes/projection_replay.h"
#include "runtime/render/passes/vr_pose.h"

namespace {

// Builds a row-major rotation about z in fixed point, where 4096 stands for 1.0. The struct starts
// zeroed, so its unused words are equal in every matrix made here and whole structs can be
// compared with memcmp.
PSXMotionMatrix about_z(double degrees, int32_t tx = 0, int32_t ty = 0, int32_t tz = 0)
{
    // Sine and cosine are scaled by 4096 straight away; 30 degrees gives 3547 and 2048 after
    // rounding.
    const double a = degrees * std::numbers::pi / 180, c = std::cos(a) * 4096, s = std::sin(a) * 4096;
    PSXMotionMatrix m{};
    const double r[9] = {c, -s, 0, s, c, 0, 0, 0, 4096};
    for (int i = 0; i < 9; ++i) m.m[i] = int16_t(std::lround(r[i]));
    m.t[0] = tx, m.t[1] = ty, m.t[2] = tz;
    return m;
}

// Covers the outcomes of a matrix blend by hand: 1 means blended, 0 means refused. The last
// argument is the largest turn allowed in radians, and 0 sets no limit of its own.
TEST(MotionBlend, Matrices)
{
    PSXMotionMatrix out;
    const PSXMotionMatrix a = about_z(0), b = about_z(60, 100, 200, 300);
    // Half way from 0 to 60 degrees is 30 degrees, so the diagonal is cos 30 x 4096 = 3547 and not
    // the average of the elements, (4096 + 2048) / 2 = 3072. Translations blend linearly, 100 to
    // 50.
    ASSERT_EQ(psx_motion_blend_matrix(&a, &b, &out, 0.5, 0), 1);
    const int16_t want[9] = {3547, -2048, 0, 2048, 3547, 0, 0, 0, 4096};
    EXPECT_EQ(std::memcmp(out.m, want, sizeof want), 0);
    EXPECT_EQ(out.t[0], 50); EXPECT_EQ(out.t[1], 100); EXPECT_EQ(out.t[2], 150);

    const PSXMotionMatrix far = about_z(170);
    EXPECT_EQ(psx_motion_blend_matrix(&a, &far, &out, 0.5, 0), 1);
    // 118 to 242 degrees turns the short way, through 180, not back through 0.
    const PSXMotionMatrix before = about_z(118), past = about_z(-118);
    ASSERT_EQ(psx_motion_blend_matrix(&before, &past, &out, 0.5, 0), 1);
    // At 180 degrees the first element is near -4096; the long way round would pass through 0
    // degrees and give +4096. The slack allows for the rounding of both inputs.
    EXPECT_LE(out.m[0], -4090);
    EXPECT_LE(std::abs(out.m[1]), 8);
    // 60 degrees is 1.047 radians, above the limit of 0.5. A refused blend still fills the output,
    // with an exact copy of the second matrix, so a caller can use it either way.
    EXPECT_EQ(psx_motion_blend_matrix(&a, &b, &out, 0.5, 0.5), 0);
    EXPECT_EQ(std::memcmp(&out, &b, sizeof b), 0);

    PSXMotionMatrix ra = a, rb = b;  // both reflected: blended, reflection kept
    // Negating the third row turns a rotation into a reflection, with determinant -1.
    for (int i = 6; i < 9; ++i) ra.m[i] = int16_t(-ra.m[i]), rb.m[i] = int16_t(-rb.m[i]);
    ASSERT_EQ(psx_motion_blend_matrix(&ra, &rb, &out, 0.5, 0), 1);
    EXPECT_EQ(out.m[0], 3547);
    EXPECT_EQ(out.m[8], -4096);
    // No turn leads from a proper rotation to a reflection, so a mixed pair is refused even
    // without an angle limit.
    EXPECT_EQ(psx_motion_blend_matrix(&a, &rb, &out, 0.5, 0), 0);

    PSXMotionMatrix na{}, nb{};  // not orthonormal: element by element within 4096
    // The other rows are zero, so neither matrix counts as a rotation. 5000 to 6000 at a quarter
    // gives 5250, while 5000 to 10000 below differs by 5000, more than 4096, and is refused.
    na.m[0] = 5000, nb.m[0] = 6000;
    ASSERT_EQ(psx_motion_blend_matrix(&na, &nb, &out, 0.25, 0), 1);
    EXPECT_EQ(out.m[0], 5250);
    nb.m[0] = 10000;
    EXPECT_EQ(psx_motion_blend_matrix(&na, &nb, &out, 0.25, 0), 0);
}

// Rotation about a unit axis (row-major, 1.0 = 1).
std::array<double, 9> axis_angle(const double u[3], double a)
{
    // This is the axis-angle formula with t = 1 - cos. It holds only for an axis of length 1; any
    // other length would scale the result and it would no longer be a rotation.
    const double c = std::cos(a), s = std::sin(a), t = 1 - c, x = u[0], y = u[1], z = u[2];
    return {t * x * x + c,     t * x * y - s * z, t * x * z + s * y, t * x * y + s * z, t * y * y + c,
            t * y * z - s * x, t * x * z - s * y, t * y * z + s * x, t * z * z + c};
}

// Row-major product a x b: with column vectors, b acts first and a second. That order is what
// makes mul3(ra, R) a turn in a's own axes.
std::array<double, 9> mul3(const std::array<double, 9>& a, const std::array<double, 9>& b)
{
    // Must start at zero, because the loops add into it.
    std::array<double, 9> r{};
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k) r[3 * i + j] += a[3 * i + k] * b[3 * k + j];
    return r;
}

// Three independent normal values, scaled to length 1, give a direction with no preference for the
// coordinate axes; uniform values in a cube would favour its corners.
void random_axis(std::mt19937& rng, double u[3])
{
    std::normal_distribution<double> n;
    double len = 0;
    // Draws again when the vector is almost zero, where dividing by its length would magnify
    // rounding or divide by zero.
    do {
        for (int i = 0; i < 3; ++i) u[i] = n(rng);
        len = std::sqrt(u[0] * u[0] + u[1] * u[1] + u[2] * u[2]);
    } while (len < 1e-3);
    for (int i = 0; i < 3; ++i) u[i] /= len;
}

// Converts a rotation in units of 1.0 to fixed point. With reflect set, the third row is negated,
// which gives a reflection with the same turn inside it. Translation and unused words stay zero.
PSXMotionMatrix fixed(const std::array<double, 9>& r, bool reflect)
{
    PSXMotionMatrix m{};
    for (int i = 0; i < 9; ++i) m.m[i] = int16_t(std::lround(r[i] * 4096 * (reflect && i >= 6 ? -1 : 1)));
    return m;
}

TEST(MotionBlend, RandomRotationsFollowTheShortArcOfTheirRelativeTurn)
{
    // b = a * R(u, phi) with phi below pi, so the blend at x must be a * R(u, x * phi):
    // worked out from the axis and angle, not through quaternions.
    std::mt19937 rng(1234);
    std::uniform_real_distribution<double> uni(0, 1);
    int blended = 0, held = 0;
    // The special cases below are picked with n modulo 3, 5, 7 and 11. These share no factors, so
    // every combination of them comes up within 1155 rounds, well inside the 6000.
    for (int n = 0; n < 6000; ++n) {
        double ua[3], u[3];
        random_axis(rng, ua), random_axis(rng, u);
        // Whole turns of a as well, so every largest-diagonal case of the conversion is met.
        const auto ra = axis_angle(ua, uni(rng) * std::numbers::pi);
        // One round in seven uses a turn far smaller than one step of 1/4096, so both matrices are
        // nearly equal. The others stop 0.05 short of pi, since at pi both ways round are equally
        // short and the expected result would be ambiguous.
        const double phi = (n % 7 == 0 ? 1e-7 : uni(rng)) * (std::numbers::pi - 0.05);
        const auto rb = mul3(ra, axis_angle(u, phi));
        const bool reflect = n % 3 == 1;
        PSXMotionMatrix a = fixed(ra, reflect), b = fixed(rb, reflect);
        // Translations are spread over the whole signed 32-bit range, so the difference of two of
        // them may not fit in 32 bits. The reference below therefore works in double.
        for (int k = 0; k < 3; ++k)
            a.t[k] = int32_t(rng()) / (1 + int32_t(rng() % 3)), b.t[k] = int32_t(rng()) / (1 + int32_t(rng() % 3));
        // Runs from -0.1 to 1.1, so the blend is also asked to go a little beyond either end; one
        // round in eleven lands exactly on 0 or 1.
        const double x = n % 11 == 0 ? double(n % 2) : uni(rng) * 1.2 - 0.1;
        // A negative limit and NaN must both act as no limit. The comparison on the next line is
        // false for either, so the expected limit falls back to pi.
        double max_angle = n % 5 == 0 ? -1.0 : n % 5 == 1 ? std::nan("") : uni(rng) * std::numbers::pi;
        const double limit = max_angle > 0 ? max_angle : std::numbers::pi;
        // Rounding to 1/4096 shifts the measured angle slightly, so a turn this close to the limit
        // could be judged either way.
        if (std::fabs(phi - limit) < 2e-3) continue;

        int32_t ia[9], ib[9];
        // The functions in motion take 32-bit elements, while the matrix holds 16-bit ones.
        for (int i = 0; i < 9; ++i) ia[i] = a.m[i], ib[i] = b.m[i];
        ASSERT_TRUE(motion::orthonormal(ia) && motion::orthonormal(ib));
        EXPECT_NEAR(motion::turn(ia, ib), phi, 2e-3) << n;
        int32_t flipped[9];
        std::copy_n(ib, 9, flipped);
        for (int i = 6; i < 9; ++i) flipped[i] = -flipped[i];
        // A pair with only one reflection reports a turn of exactly 2 pi. That is above any limit
        // used here, since limits stop at pi, so the ordinary angle check refuses it.
        EXPECT_EQ(motion::turn(ia, flipped), 2 * std::numbers::pi) << n;

        PSXMotionMatrix out;
        // A non-zero fill makes any byte that the blend leaves unwritten show up in the
        // comparisons below.
        std::memset(&out, 0x5a, sizeof out);
        // The unused words are set on b only, so the checks below can tell that they are carried
        // over from the second matrix and not from the first or from the old output.
        b.unused[0] = 7, b.unused[1] = 9;
        const int got = psx_motion_blend_matrix(&a, &b, &out, x, max_angle);
        if (phi > limit) {
            ++held;
            ASSERT_EQ(got, 0) << n;
            EXPECT_EQ(std::memcmp(&out, &b, sizeof b), 0) << n;
            continue;
        }
        ++blended;
        ASSERT_EQ(got, 1) << n << " phi " << phi << " limit " << limit;
        // The reference turns by x times phi about the same axis, which also holds for x below 0
        // or above 1.
        const PSXMotionMatrix want = fixed(mul3(ra, axis_angle(u, x * phi)), reflect);
        // Three steps of 1/4096 cover the rounding of both inputs, which the reference does not
        // suffer, as well as that of the output.
        for (int i = 0; i < 9; ++i) EXPECT_NEAR(out.m[i], want.m[i], 3) << n << " element " << i << " x " << x;
        for (int k = 0; k < 3; ++k) {
            // b is widened before the subtraction: INT32_MAX minus a negative number would
            // overflow in 32 bits.
            const double t = a.t[k] + (double(b.t[k]) - a.t[k]) * x;
            EXPECT_EQ(out.t[k], int32_t(std::round(t))) << n;
        }
        EXPECT_EQ(out.unused[0], 7);
        EXPECT_EQ(out.unused[1], 9);
    }
    // Guards the test itself: if the random choices drifted to one outcome, the checks of the
    // other branch would pass without having run.
    EXPECT_GT(blended, 3000);
    EXPECT_GT(held, 500);
}

// Each way through the rotation blend writes the nine elements and nothing after them, and reads
// nothing after the nine it is given.
TEST(MotionBlend, EveryPathWritesOnlyItsNineElements)
{
    // A turn of 0.3 radians, small enough to blend and large enough that the half-way result
    // differs from both ends.
    const int32_t c = int32_t(std::lround(std::cos(0.3) * 4096)), s = int32_t(std::lround(std::sin(0.3) * 4096));
    const int32_t identity[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
    const int32_t turned[9] = {c, -s, 0, s, c, 0, 0, 0, 4096};
    const int32_t mirror[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, -4096};
    const int32_t turned_mirror[9] = {c, -s, 0, s, c, 0, 0, 0, -4096};
    // Rows this short are nowhere near 4096 long, so these matrices take the element-by-element
    // way. loose_near is 10 away in every element; loose_far is 8900 away in the first, more than
    // the 4096 allowed.
    const int32_t loose[9] = {100, 200, 300, 400, 500, 600, 700, 800, 900};
    const int32_t loose_near[9] = {110, 210, 310, 410, 510, 610, 710, 810, 910};
    const int32_t loose_far[9] = {9000, 0, 0, 0, 0, 0, 0, 0, 0};
    const struct {
        const char* name;
        const int32_t *a, *b;
        bool blends;
    } cases[] = {
        {"a proper rotation", identity, turned, true},
        {"a reflection", mirror, turned_mirror, true},
        {"no rotation, near", loose, loose_near, true},
        {"no rotation, far", loose, loose_far, false},
    };
    for (const auto& k : cases) {
        // A tenth slot guards the end of each array. Its inputs are 2^21 apart, so a loop that
        // read one element too many would find a difference above 4096 and refuse a pair that
        // should blend; the one in out must keep its pattern.
        int32_t a[10], b[10], out[10];
        std::copy_n(k.a, 9, a);
        std::copy_n(k.b, 9, b);
        a[9] = 1 << 20, b[9] = -(1 << 20), out[9] = 0x5A5A5A5A;
        EXPECT_EQ(motion::blend_rotation(a, b, out, 0.5, 0), k.blends) << k.name;
        EXPECT_EQ(out[9], 0x5A5A5A5A) << k.name;
        // A refusal copies b. When blending, the half-way values must differ from b, or the blend
        // did nothing.
        EXPECT_EQ(std::equal(out, out + 9, b), !k.blends) << k.name;
    }
}

TEST(MotionBlend, OnlyRowsWithinTheirBoundsCountAsARotation)
{
    // Each row's length within 163.84 of 4096 and each pair of rows within 0.04 of a right angle.
    struct Row { int32_t m[9]; bool ok; } rows[] = {
        {{4096, 0, 0, 0, 4096, 0, 0, 0, 4096}, true},
        {{4259, 0, 0, 0, 4096, 0, 0, 0, 4096}, true},
        {{4260, 0, 0, 0, 4096, 0, 0, 0, 4096}, false},
        {{3933, 0, 0, 0, 4096, 0, 0, 0, 4096}, true},
        {{3932, 0, 0, 0, 4096, 0, 0, 0, 4096}, false},
        {{4096, 0, 0, 0, 4260, 0, 0, 0, 4096}, false},
        {{4096, 0, 0, 0, 4096, 0, 0, 0, 3932}, false},
        {{4096, 0, 0, 0, 0, 4260, 0, 4096, 0}, false},
        {{0, 0, 4096, 0, -4096, 0, 4259, 0, 0}, true},
        {{0, 0, 4096, 0, -4096, 0, 4260, 0, 0}, false},
        {{4096, 0, 0, 163, 4096, 0, 0, 0, 4096}, true},
        {{4096, 0, 0, 164, 4096, 0, 0, 0, 4096}, false},
        {{4096, 0, 0, -164, 4096, 0, 0, 0, 4096}, false},
        {{4096, 0, 0, 0, 4096, 0, 164, 0, 4096}, false},
        {{4096, 0, 0, 0, 4096, 0, 0, 164, 4096}, false},
        {{4096, 0, 0, 0, 4096, 0, 0, -164, 4096}, false},
        {{0, 4096, 0, 0, 0, 4096, 4096, 0, 164}, false},
        {{0, 4096, 0, 164, 0, 4096, 4096, 0, 0}, false},
        {{0, 4096, 0, 163, 0, 4096, 4096, 0, 0}, true},
    };
    // 0.04 x 4096 is 163.84, so 4259 (163 too long) passes and 4260 (164) fails, and likewise 3933
    // and 3932 below. For angles, rows (4096, 0, 0) and (163, 4096, 0) have a product of 163 /
    // 4096 = 0.0398, while 164 gives 0.04004. The permuted matrices put the deciding value in
    // other rows and columns, so that each one is seen to take part.
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(std::vector<int32_t>(r.m, r.m + 9)));
        EXPECT_EQ(motion::orthonormal(r.m), r.ok);
        const int32_t id[9] = {4096, 0, 0, 0, 4096, 0, 0, 0, 4096};
        // turn answers NaN when either side is not a rotation, so the bad matrix is tried in both
        // places.
        EXPECT_EQ(std::isnan(motion::turn(r.m, id)), !r.ok);
        EXPECT_EQ(std::isnan(motion::turn(id, r.m)), !r.ok);
    }

    // Pairs that are not both rotations blend element by element while every element is within 4096.
    std::mt19937 rng(99);
    for (int n = 0; n < 2000; ++n) {
        PSXMotionMatrix a{}, b{};
        for (int i = 0; i < 9; ++i) {
            // A first row far longer than the unit keeps a from being a rotation.
            a.m[i] = int16_t(i == 1 ? 28000 : int(rng() % 20001) - 10000);
            // Every fourth round puts all elements exactly 4096 apart, the largest difference
            // still blended; the others draw from -4097 to 4097. The largest value, 28000 + 4097 =
            // 32097, still fits in 16 bits.
            const int d = n % 4 == 0 ? (rng() % 2 ? 4096 : -4096) : int(rng() % 8195) - 4097;
            b.m[i] = int16_t(a.m[i] + d);
        }
        // Random differences hardly ever hit 4097, so every fourth round forces one element just
        // past the bound, at a random place. One such element is enough to refuse the whole
        // matrix.
        if (n % 4 == 1) {
            const unsigned i = rng() % 9;
            b.m[i] = int16_t(a.m[i] + (rng() % 2 ? 4097 : -4097));
        }
        // Values within 50000 of zero keep the plain integer subtraction in the check below free
        // of overflow.
        for (int k = 0; k < 3; ++k) a.t[k] = int32_t(rng() % 100000) - 50000, b.t[k] = int32_t(rng() % 100000) - 50000;
        int32_t ia[9], ib[9];
        for (int i = 0; i < 9; ++i) ia[i] = a.m[i], ib[i] = b.m[i];
        // Were a accepted as a rotation, a pair could take the angle-based way and the per-element
        // reference would not apply.
        ASSERT_FALSE(motion::orthonormal(ia));
        bool near = true;
        for (int i = 0; i < 9; ++i) near &= std::abs(ib[i] - ia[i]) <= 4096;
        // Dividing 0..999 by 999 includes both ends, 0 and 1.
        const double x = (rng() % 1000) / 999.0;
        PSXMotionMatrix out;
        ASSERT_EQ(psx_motion_blend_matrix(&a, &b, &out, x, 0), near ? 1 : 0) << n;
        if (!near) {
            EXPECT_EQ(std::memcmp(&out, &b, sizeof b), 0);
            continue;
        }
        for (int i = 0; i < 9; ++i) EXPECT_EQ(out.m[i], int16_t(std::round(a.m[i] + (b.m[i] - a.m[i]) * x))) << n;
        for (int k = 0; k < 3; ++k) EXPECT_EQ(out.t[k], int32_t(std::round(a.t[k] + double(b.t[k] - a.t[k]) * x)));
    }

    // A rotation beside a matrix that is not one blends element by element as well, either way round.
    PSXMotionMatrix out;
    const PSXMotionMatrix id = about_z(0);
    PSXMotionMatrix bent = id;
    // A first row 3000 long is far outside 4096 +- 163.84, so bent is not a rotation although its
    // rows are still at right angles.
    bent.m[0] = 3000;
    for (const bool first : {true, false}) {
        ASSERT_EQ(psx_motion_blend_matrix(first ? &id : &bent, first ? &bent : &id, &out, 0.25, 0), 1) << first;
        // A quarter of the way over a difference of 1096 is 274: 4096 - 274 = 3822 one way, 3000 +
        // 274 = 3274 the other.
        EXPECT_EQ(out.m[0], first ? 3822 : 3274) << first;
        for (int i = 1; i < 9; ++i) EXPECT_EQ(out.m[i], id.m[i]) << first << " element " << i;
    }

    // Halves round away from zero, and translations take the whole 32-bit range.
    PSXMotionMatrix a{}, b{};
    // Each midpoint falls on a half: 5001.5 becomes 5002 and -5001.5 becomes -5002. Rounding half
    // to even would give the same here, which is why the 0.5 and 2.5 cases follow.
    a.m[0] = 5001, b.m[0] = 5002, a.m[4] = -5001, b.m[4] = -5002;
    a.t[0] = 0, b.t[0] = 1, a.t[1] = 0, b.t[1] = -1, a.t[2] = INT32_MIN, b.t[2] = INT32_MAX;
    ASSERT_EQ(psx_motion_blend_matrix(&a, &b, &out, 0.5, 0), 1);
    EXPECT_EQ(out.m[0], 5002);
    EXPECT_EQ(out.m[4], -5002);
    EXPECT_EQ(out.t[0], 1);
    EXPECT_EQ(out.t[1], -1);
    // The midpoint of INT32_MIN and INT32_MAX is -0.5, which rounds to -1. Taking the difference
    // in 32 bits would overflow.
    EXPECT_EQ(out.t[2], -1);
    EXPECT_EQ(motion::round_half_away(2.5), 3);
    EXPECT_EQ(motion::round_half_away(-2.5), -3);

    // A missing matrix or output is answered with 0 and must not crash.
    EXPECT_EQ(psx_motion_blend_matrix(nullptr, &b, &out, 0.5, 0), 0);
    EXPECT_EQ(psx_motion_blend_matrix(&a, nullptr, &out, 0.5, 0), 0);
    EXPECT_EQ(psx_motion_blend_matrix(&a, &b, nullptr, 0.5, 0), 0);
}

// A CPU state set up as a game leaves it just before a projection command. The history sees
// nothing but these registers, so loading them is all a test needs to stand in for a draw.
struct Gte {
    CPUState cpu{};
    void load(const PSXMotionMatrix& m, uint32_t site, uint32_t vxy)
    {
        // The nine elements are packed two to a word, the even one in the low half; the ninth sits
        // alone in the low half of word 4. The casts to uint16_t stop a negative element from
        // spreading its sign into the other half.
        for (int w = 0; w < 5; ++w)
            cpu.gte_ctrl[w] = uint16_t(m.m[2 * w]) | (w < 4 ? uint32_t(uint16_t(m.m[2 * w + 1])) << 16 : 0);
        for (int k = 0; k < 3; ++k) cpu.gte_ctrl[5 + k] = uint32_t(m.t[k]);
        // Register 31 holds the return address, which serves as the call site that tells one
        // drawing routine from another.
        cpu.gpr[31] = site;
        // Vertex 0 is two words, X and Y packed and then Z. Z is fixed at 100, so draws made here
        // differ only in site, XY and matrix.
        cpu.gte_data[0] = vxy, cpu.gte_data[1] = 100;
    }
    int32_t tx() const { return int32_t(cpu.gte_ctrl[5]); }
};

// The low six bits, 0x01, select the projection of a single vertex; the triple form has 0x30
// there.
constexpr uint32_t kRtps = 0x00180001;

// Follows one history through capture, pairing, replay and reset. The counts of each frame depend
// on the frame before it, so the order of the frame calls matters.
TEST(ProjectionReplay, CapturesPairsAndReplaysBlendedMatrices)
{
    ProjectionHistory* h = psx_projection_create(8);
    ASSERT_NE(h, nullptr);
    // A capacity must lie in 1..262144; both values just outside are refused with a null history.
    EXPECT_EQ(psx_projection_create(0), nullptr);
    EXPECT_EQ(psx_projection_create(262145), nullptr);
    Gte g;
    {  // a full history drops what does not fit and leaves the command alone
        ProjectionHistory* one = psx_projection_create(1);
        psx_projection_capture_begin(one);
        // With room for one record, the first draw is captured and the second dropped. The command
        // returns 0 for both, which tells the GTE to run as usual.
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
    // Captures one frame of two draws from different sites. The first takes the given angle and
    // position; the hook must be installed during the capture and gone once it ends.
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
    // The first frame has nothing to pair with. In the second, the first object turned 20 degrees
    // and moved 80, within the bounds of 1.2 radians and 100, so it counts as changed; the other
    // object loads the same matrix again, so it is matched but not changed.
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
    // The phase is in 65536ths, so 0x8000 is half way between the previous frame and this one.
    psx_projection_replay_begin(h, 0x8000);
    g.load(about_z(20, 80), 0x80010000, 0x00100010);
    // A return of 1 says the registers now hold the blended matrix: x is half way from 0 to 80.
    // The loaded matrix must equal the recorded one for the record to be found.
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

    // Compared with the frame just before, at x = 80. The other object stands still and still
    // pairs, so the count is 1 and not 2.
    frame(20, 300, 1);  // moved 220 > 100 per frame: rejected
    psx_projection_stats(h, &st);
    EXPECT_EQ(st.rejected, 1u);
    // 70 degrees is 1.22 radians. The count is 1 again because starting a capture clears the
    // counts of the frame before.
    frame(90, 300, 1);  // turned 70 degrees > 1.2 rad: rejected
    psx_projection_stats(h, &st);
    EXPECT_EQ(st.rejected, 1u);
    // A gap of 9 frames is outside 1..8, so no pairing is tried and both draws count as unmatched,
    // though neither moved.
    frame(90, 300, 9);
    psx_projection_stats(h, &st);
    EXPECT_EQ(st.unmatched, 2u);

    // A session reset in the middle of a capture must both release the hook and clear the counts.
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
    // In squared distance, 20 is 400 from the twin at 0 and 900 from the one at 50, so it takes 0.
    // 24 would be nearer to 0 as well (576 against 676), but that record is taken and it gets 50.
    for (int32_t tx : {20, 24}) {
        g.load(about_z(0, tx), 0x80010000, 0x00100010);
        EXPECT_EQ(g_psx_projection_command(&g.cpu, kRtps), 0);
    }
    psx_projection_capture_end(h, 1, 100);
    ProjectionStats st;
    // Three draws were captured, but the one from the new site has no earlier record, so two are
    // matched.
    psx_projection_stats(h, &st);
    EXPECT_EQ(st.matched, 2u);

    g_psx_render_pass_active = 1;
    psx_projection_replay_begin(h, 0x8000);
    EXPECT_EQ(g_psx_projection_command(&g.cpu, 0x06), 0);  // not a projection: the GTE runs it as it is
    // Half way from 0 to 20 is 10, and from 50 to 24 is 37. If both shared the record at 0, the
    // second would give 12.
    for (const auto& [tx, half_way] : {std::pair{20, 10}, {24, 37}}) {
        g.load(about_z(0, tx), 0x80010000, 0x00100010);
        EXPECT_EQ(g_psx_projection_command(&g.cpu, kRtps), 1) << tx;
        EXPECT_EQ(g.tx(), half_way) << tx;
    }
    psx_projection_replay_end(h);
    g_psx_render_pass_active = 0;

    // Two earlier twins as near as each other: the first is taken.
    frame(0, 10);
    psx_projection_capture_begin(h);
    g.load(about_z(0, 5), 0x80010000, 0x00100010);
    EXPECT_EQ(g_psx_projection_command(&g.cpu, kRtps), 0);
    psx_projection_capture_end(h, 1, 100);
    g_psx_render_pass_active = 1;
    psx_projection_replay_begin(h, 0x8000);
    g.load(about_z(0, 5), 0x80010000, 0x00100010);
    EXPECT_EQ(g_psx_projection_command(&g.cpu, kRtps), 1);
    // 0 to 5 gives 2.5, rounded to 3; starting from the second twin, 10 to 5 would give 8.
    EXPECT_LT(g.tx(), 5) << "half way from the first twin, at 0";
    psx_projection_replay_end(h);
    g_psx_render_pass_active = 0;

    // The nearest twin by every element of the matrix: the last one counts too.
    PSXMotionMatrix id = about_z(0), a = id, b = id;
    // Matrix differences are divided by 16 before squaring, so 16 x 30 counts as 30 and 30 squared
    // is 900. If the last element were left out of the sum, b would seem to lie at distance 0 and
    // win.
    a.m[0] = 4096 + 16 * 30;  // 900 away
    b.m[8] = 4096 + 16 * 31;  // 961 away, all of it in the last element
    psx_projection_capture_begin(h);
    for (const PSXMotionMatrix& m : {a, b}) {
        g.load(m, 0x80010000, 0x00100010);
        EXPECT_EQ(g_psx_projection_command(&g.cpu, kRtps), 0);
    }
    psx_projection_capture_end(h, 1, 100);
    psx_projection_capture_begin(h);
    g.load(id, 0x80010000, 0x00100010);
    EXPECT_EQ(g_psx_projection_command(&g.cpu, kRtps), 0);
    psx_projection_capture_end(h, 1, 100);
    g_psx_render_pass_active = 1;
    psx_projection_replay_begin(h, 0x8000);
    g.load(id, 0x80010000, 0x00100010);
    EXPECT_EQ(g_psx_projection_command(&g.cpu, kRtps), 1);
    // The first element goes from 4096 + 480 back to 4096, so half way it is 4096 + 240; the
    // ninth, which is the same in a, stays at 4096.
    EXPECT_EQ(g.cpu.gte_ctrl[0] & 0xFFFF, 4096u + 16 * 15) << "half way from the first twin";
    EXPECT_EQ(g.cpu.gte_ctrl[4] & 0xFFFF, 4096u);
    psx_projection_replay_end(h);
    g_psx_render_pass_active = 0;
    // And the first element: now the second twin is the nearer.
    a.m[0] = 4096 + 16 * 31, b.m[8] = 4096 + 16 * 30;
    // The same two frames with the differences swapped: a is now 961 away and b 900. Leaving out
    // the first element would make a look identical and win by mistake.
    psx_projection_capture_begin(h);
    for (const PSXMotionMatrix& m : {a, b}) {
        g.load(m, 0x80010000, 0x00100010);
        EXPECT_EQ(g_psx_projection_command(&g.cpu, kRtps), 0);
    }
    psx_projection_capture_end(h, 1, 100);
    psx_projection_capture_begin(h);
    g.load(id, 0x80010000, 0x00100010);
    EXPECT_EQ(g_psx_projection_command(&g.cpu, kRtps), 0);
    psx_projection_capture_end(h, 1, 100);
    g_psx_render_pass_active = 1;
    psx_projection_replay_begin(h, 0x8000);
    g.load(id, 0x80010000, 0x00100010);
    EXPECT_EQ(g_psx_projection_command(&g.cpu, kRtps), 1);
    EXPECT_EQ(g.cpu.gte_ctrl[0] & 0xFFFF, 4096u) << "half way from the second twin";
    EXPECT_EQ(g.cpu.gte_ctrl[4] & 0xFFFF, 4096u + 16 * 15);
    psx_projection_replay_end(h);
    g_psx_render_pass_active = 0;
    psx_projection_destroy(h);
}

// A history that ends while active lets go of the GTE hook; one invalidated
// in the middle of a replay captures normally afterwards; no history, no effect.
TEST(ProjectionReplay, HistoriesLetGoOfTheHookWhenTheyEnd)
{
    // Each call must accept a null history and leave the hook alone. The pass flag is raised for
    // the replay call, since outside a pass it would be ignored whatever its argument.
    psx_projection_capture_begin(nullptr);
    psx_projection_capture_end(nullptr, 1, 100);
    g_psx_render_pass_active = 1;
    psx_projection_replay_begin(nullptr, 0x8000);
    g_psx_render_pass_active = 0;
    psx_projection_replay_end(nullptr);
    psx_projection_invalidate(nullptr);
    psx_projection_destroy(nullptr);
    EXPECT_EQ(g_psx_projection_command, nullptr);
    CPUState idle{};
    // The command function may be called directly with no capture or replay going on; it then
    // leaves the command to the GTE.
    EXPECT_EQ(psx_projection_command(&idle, kRtps), 0) << "no history active";

    ProjectionHistory* h = psx_projection_create(4);
    ASSERT_NE(h, nullptr);
    psx_projection_capture_begin(h);
    ASSERT_NE(g_psx_projection_command, nullptr);
    EXPECT_EQ(g_psx_projection_command(nullptr, kRtps), 0) << "no CPU state";
    psx_projection_invalidate(h);
    EXPECT_EQ(g_psx_projection_command, nullptr) << "invalidated while capturing";
    // The history stays usable after being invalidated, so a new capture can start; destroying it
    // in the middle of that one must release the hook, which would otherwise refer to freed
    // memory.
    psx_projection_capture_begin(h);
    psx_projection_destroy(h);
    EXPECT_EQ(g_psx_projection_command, nullptr) << "destroyed while capturing";

    h = psx_projection_create(4);
    Gte g;
    g_psx_render_pass_active = 1;
    psx_projection_replay_begin(h, 0x8000);
    ASSERT_NE(g_psx_projection_command, nullptr);
    psx_projection_invalidate(h);
    EXPECT_EQ(g_psx_projection_command, nullptr) << "invalidated while replaying";
    g_psx_render_pass_active = 0;
    // If the replay state had survived the invalidation, this draw outside a pass would switch the
    // history off instead of being recorded.
    psx_projection_capture_begin(h);
    g.load(about_z(0), 0x80010000, 0x00100010);
    EXPECT_EQ(g_psx_projection_command(&g.cpu, kRtps), 0);
    EXPECT_NE(g_psx_projection_command, nullptr) << "still capturing";
    psx_projection_capture_end(h, 1, 100);
    ProjectionStats st{};
    psx_projection_stats(h, &st);
    EXPECT_EQ(st.captured, 1u);
    // The end of a capture ends a replay too.
    g_psx_render_pass_active = 1;
    // The flag drops before capture_end, so nothing but that call ends the replay. The next
    // capture then records both draws, which is what shows that no replay state was left behind.
    psx_projection_replay_begin(h, 0x8000);
    g_psx_render_pass_active = 0;
    psx_projection_capture_end(h, 1, 100);
    psx_projection_capture_begin(h);
    // The registers still hold the last load, so these draws are identical; the history records
    // each of them and does not merge them.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(g_psx_projection_command(&g.cpu, kRtps), 0);
    psx_projection_capture_end(h, 1, 100);
    psx_projection_stats(h, &st);
    EXPECT_EQ(st.captured, 2u);
    // A replay that outlives its pass switches itself off for good, even without its end.
    g_psx_render_pass_active = 1;
    psx_projection_replay_begin(h, 0x8000);
    g_psx_render_pass_active = 0;
    // The first command seen outside the pass returns 0 and removes the hook, so a forgotten
    // replay_end cannot touch the projections of the next game frame.
    EXPECT_EQ(g_psx_projection_command(&g.cpu, kRtps), 0);
    EXPECT_EQ(g_psx_projection_command, nullptr);
    psx_projection_capture_begin(h);
    for (int i = 0; i < 3; ++i) {
        // The middle one runs inside a pass that began during the capture: not recorded.
        g_psx_render_pass_active = i == 1;
        EXPECT_EQ(g_psx_projection_command(&g.cpu, kRtps), 0);
    }
    g_psx_render_pass_active = 0;
    psx_projection_capture_end(h, 1, 100);
    psx_projection_stats(h, &st);
    EXPECT_EQ(st.captured, 2u);
    psx_projection_destroy(h);
}

// An earlier twin with the very same matrix is the nearest, whatever follows it.
TEST(ProjectionReplay, AnUnchangedTwinIsTheNearest)
{
    ProjectionHistory* h = psx_projection_create(8);
    ASSERT_NE(h, nullptr);
    Gte g;
    psx_projection_capture_begin(h);
    // Two twins from the same site, at x = 0 and 1. The draw in the next frame sits at 0 again, so
    // its distance to the first is exactly zero and nothing can be nearer.
    for (const int32_t tx : {0, 1}) {
        g.load(about_z(0, tx), 0x80010000, 0x00100010);
        EXPECT_EQ(g_psx_projection_command(&g.cpu, kRtps), 0);
    }
    g.load(about_z(0, 0, 0, 50), 0x80020000, 0x00100010);  // another object, for the bound below
    EXPECT_EQ(g_psx_projection_command(&g.cpu, kRtps), 0);
    psx_projection_capture_end(h, 1, 100);
    psx_projection_capture_begin(h);
    g.load(about_z(0, 0), 0x80010000, 0x00100010);
    EXPECT_EQ(g_psx_projection_command(&g.cpu, kRtps), 0);
    g.load(about_z(0, 0, 0, 250), 0x80020000, 0x00100010);  // moved by exactly 2 frames x 100
    EXPECT_EQ(g_psx_projection_command(&g.cpu, kRtps), 0);
    // Two frames at 100 each allow a move of 200, and z goes from 50 to 250. The bound itself is
    // still accepted.
    psx_projection_capture_end(h, 2, 100);
    ProjectionStats st{};
    psx_projection_stats(h, &st);
    EXPECT_EQ(st.matched, 2u) << "a move of exactly the bound is kept";
    // Only the object that moved by 200 has changed. Had the draw at 0 paired with the twin at 1,
    // the count would be 2.
    EXPECT_EQ(st.changed, 1u) << "paired with the twin at 0, not the one at 1";
    // An unchanged pair has nothing to blend: the GTE is left alone.
    g_psx_render_pass_active = 1;
    psx_projection_replay_begin(h, 0x8000);
    g.load(about_z(0, 0), 0x80010000, 0x00100010);
    EXPECT_EQ(g_psx_projection_command(&g.cpu, kRtps), 0);
    psx_projection_replay_end(h);
    g_psx_render_pass_active = 0;
    psx_projection_stats(h, &st);
    EXPECT_EQ(st.replayed, 0u);
    psx_projection_destroy(h);
}

// Every history is reset with the session, whichever was made first; the
// largest capacity is taken.
TEST(ProjectionReplay, ASessionResetReachesEveryHistory)
{
    // 262144 is the upper limit of the capacity; one more is refused.
    ProjectionHistory* big = psx_projection_create(262144);
    ASSERT_NE(big, nullptr);
    psx_projection_destroy(big);
    ProjectionHistory* hs[3] = {psx_projection_create(4), psx_projection_create(4), psx_projection_create(4)};
    Gte g;
    for (ProjectionHistory* h : hs) {
        ASSERT_NE(h, nullptr);
        psx_projection_capture_begin(h);
        g.load(about_z(0), 0x80010000, 0x00100010);
        EXPECT_EQ(g_psx_projection_command(&g.cpu, kRtps), 0);
        psx_projection_capture_end(h, 1, 100);
    }
    // The destroyed history was made between the other two, so the reset has to reach those on
    // both sides of the gap it leaves.
    psx_projection_destroy(hs[1]);  // the list closes over it
    psx_projection_reset_session();
    for (ProjectionHistory* h : {hs[0], hs[2]}) {
        ProjectionStats st{};
        psx_projection_stats(h, &st);
        // Before the reset each history had one captured and one unmatched draw, so a history that
        // was skipped would show 2 here.
        EXPECT_EQ(st.captured + st.unmatched, 0u);
        psx_projection_destroy(h);
    }
}

// Two objects drawn by the same code with the same depth differ only in their
// XY words: each pairs with its own earlier projection, not with the nearer one.
TEST(ProjectionReplay, ProjectionsThatDifferOnlyInXyStayApart)
{
    ProjectionHistory* h = psx_projection_create(8);
    ASSERT_NE(h, nullptr);
    Gte g;
    // Draws two objects from one site, told apart only by their XY words.
    const auto frame = [&](int32_t ta, int32_t tb) {
        psx_projection_capture_begin(h);
        for (const auto& [tx, xy] : {std::pair{ta, 0x00100010u}, {tb, 0x00300050u}}) {
            g.load(about_z(0, tx), 0x80010000, xy);
            EXPECT_EQ(g_psx_projection_command(&g.cpu, kRtps), 0);
        }
        psx_projection_capture_end(h, 1, 100);
    };
    frame(0, 100);
    // By distance alone, the object at 60 would pick the other's record at 100 (40 away) over its
    // own at 0 (60 away), and replay at 80. Its inputs must decide first and bring it to 30.
    frame(60, 40);
    g_psx_render_pass_active = 1;
    psx_projection_replay_begin(h, 0x8000);
    g.load(about_z(0, 60), 0x80010000, 0x00100010);
    EXPECT_EQ(g_psx_projection_command(&g.cpu, kRtps), 1);
    EXPECT_EQ(g.tx(), 30) << "half way from its own 0, not from the other's 100";
    psx_projection_replay_end(h);
    g_psx_render_pass_active = 0;
    psx_projection_destroy(h);
}

// A projection is the same as an earlier one only with the same call site
// (segment bits aside), command word and input vertices (the XY words and the
// low halves of the Z words; a single projection has only vertex 0). A pair
// that is not the same pairs with its own earlier record, one that is the
// same pairs with the nearest.
TEST(ProjectionReplay, AProjectionIsKnownByItsSiteCommandAndVertices)
{
    constexpr uint32_t kRtpt = 0x00280030;
    // Three vertices of two words each, XY and then Z. The upper halves of the Z words are filled
    // on purpose, to show that they do not count towards the identity.
    const uint32_t data[6] = {0x00100010, 0x11110064, 0x00200030, 0x22220070, 0x00400050, 0x3333007C};
    // Each row changes one thing about draw B. The result for draw A tells whether the change set
    // the two apart: 30 means A kept its own record (0 to 60), 80 means both counted as the same
    // and A took the nearest (100 to 60).
    struct Case {
        const char* what;
        uint32_t command, other_command, site_b;
        int word;       // the data word B changes, -1 none
        uint32_t flip;  // the bits it changes
        int32_t half_way;
    } cases[] = {
        {"vertex 0 XY", kRtpt, kRtpt, 0x80010000, 0, 0x00010000, 30},
        {"vertex 0 Z", kRtpt, kRtpt, 0x80010000, 1, 0x00000001, 30},
        {"vertex 1 XY", kRtpt, kRtpt, 0x80010000, 2, 0x00000100, 30},
        {"vertex 1 Z", kRtpt, kRtpt, 0x80010000, 3, 0x00000002, 30},
        {"vertex 2 XY", kRtpt, kRtpt, 0x80010000, 4, 0x01000000, 30},
        {"vertex 2 Z", kRtpt, kRtpt, 0x80010000, 5, 0x00008000, 30},
        {"the command's other bits", kRtpt, 0x00200030, 0x80010000, -1, 0, 30},
        {"the call site", kRtpt, kRtpt, 0x80010040, -1, 0, 30},
        {"the site through another segment", kRtpt, kRtpt, 0x00010000, -1, 0, 80},
        {"the upper half of a Z word", kRtpt, kRtpt, 0x80010000, 3, 0xFFFF0000, 80},
        {"vertex 1 of a single projection", kRtps, kRtps, 0x80010000, 2, 0x00000100, 80},
        {"vertex 0 of a single projection", kRtps, kRtps, 0x80010000, 0, 0x00000100, 30},
    };
    for (const Case& c : cases) {
        ProjectionHistory* h = psx_projection_create(8);
        ASSERT_NE(h, nullptr);
        CPUState cpu{};
        // Loads draw A when b is false, or draw B with this row's site, command and flipped bits,
        // and returns the command to issue.
        const auto load = [&](bool b, int32_t tx) {
            const PSXMotionMatrix m = about_z(0, tx);
            for (int w = 0; w < 5; ++w)
                cpu.gte_ctrl[w] = uint16_t(m.m[2 * w]) | (w < 4 ? uint32_t(uint16_t(m.m[2 * w + 1])) << 16 : 0);
            for (int k = 0; k < 3; ++k) cpu.gte_ctrl[5 + k] = uint32_t(m.t[k]);
            std::copy(data, data + 6, cpu.gte_data);
            cpu.gpr[31] = b ? c.site_b : 0x80010000;
            if (b && c.word >= 0) cpu.gte_data[c.word] ^= c.flip;
            return b ? c.other_command : c.command;
        };
        // A goes from 0 to 60 and B from 100 to 40, so each ends up nearer to the other's earlier
        // place. That crossing is what makes the two possible pairings give different numbers.
        for (const auto& [ta, tb] : {std::pair{0, 100}, {60, 40}}) {
            psx_projection_capture_begin(h);
            for (const auto& [b, tx] : {std::pair{false, ta}, {true, tb}}) {
                const uint32_t cmd = load(b, tx);
                EXPECT_EQ(g_psx_projection_command(&cpu, cmd), 0) << c.what;
            }
            psx_projection_capture_end(h, 1, 100);
        }
        g_psx_render_pass_active = 1;
        psx_projection_replay_begin(h, 0x8000);
        const uint32_t cmd = load(false, 60);
        EXPECT_EQ(g_psx_projection_command(&cpu, cmd), 1) << c.what;
        EXPECT_EQ(int32_t(cpu.gte_ctrl[5]), c.half_way) << c.what;
        psx_projection_replay_end(h);
        g_psx_render_pass_active = 0;
        psx_projection_destroy(h);
    }
}

// Projection capture, pairing and replay against a reference of their rules,
// over runs of random frames: objects projected once, twice or not at all,
// moving a little or too far, turning a little or too much, single and
// triple projections, full histories, frame counts outside 1..8, passes that
// replay at random phases and replays that outlive their pass.
namespace projection_ref {

// One projection in the reference model. The key is a quick first test and the full inputs decide.
// has_prev is set only when a pair was found and passed the movement and turn bounds, and prev is
// usable only then.
struct Rec {
    uint64_t key;
    uint32_t site, command, xy[3], z[3];
    PSXMotionMatrix cur, prev;
    bool has_prev;
};

// Undoes the register packing: element i is in word i / 2, in the upper half when i is odd.
// Element 3 comes from the top of word 1, element 8 from the bottom of word 4.
PSXMotionMatrix matrix_of(const CPUState& c)
{
    PSXMotionMatrix m{};
    for (int i = 0; i < 9; ++i) m.m[i] = int16_t(c.gte_ctrl[i / 2] >> (i % 2 ? 16 : 0));
    for (int k = 0; k < 3; ++k) m.t[k] = int32_t(c.gte_ctrl[5 + k]);
    return m;
}

// Compares rotation and translation only, leaving out the unused words, which are not part of the
// registers.
bool same(const PSXMotionMatrix& a, const PSXMotionMatrix& b)
{
    return std::equal(a.m, a.m + 9, b.m) && std::equal(a.t, a.t + 3, b.t);
}

// Reduces a command and its registers to the parts that identify it, plus the matrix in force.
Rec observe(const CPUState& c, uint32_t command)
{
    Rec r{};
    // The mask drops the segment bits, so 0x80010000 and 0x00010000 become the same site.
    r.site = c.gpr[31] & 0x1FFFFFFF, r.command = command;
    // The triple projection reads three vertices, the single one only the first. Slots that are
    // not filled stay zero, which lets same_inputs compare all three in either case.
    const int n = (command & 0x3f) == 0x30 ? 3 : 1;
    const uint64_t P = 0x100000001b3ull;
    // Mixes each input by xor and multiply; the unsigned product wraps by definition. The matrix
    // is left out, because a moving object must keep its key from frame to frame.
    uint64_t h = (0x14650fb0739d0383ull ^ r.site) * P;
    h = (h ^ command) * P;
    for (int i = 0; i < n; ++i) {
        r.xy[i] = c.gte_data[2 * i], r.z[i] = c.gte_data[2 * i + 1] & 0xFFFF;
        h = (h ^ r.xy[i]) * P;
        h = (h ^ r.z[i]) * P;
    }
    r.key = h;
    r.cur = matrix_of(c);
    return r;
}

bool same_inputs(const Rec& a, const Rec& b)
{
    return a.site == b.site && a.command == b.command && std::equal(a.xy, a.xy + 3, b.xy) &&
           std::equal(a.z, a.z + 3, b.z);
}

// The plain model of a history, without a global hook: active stands for the hook being installed,
// and the pass flag comes in as an argument. It searches every record in order, which is slow but
// easy to check against the rules.
struct History {
    uint32_t capacity = 0;
    std::vector<Rec> cur, prev;
    std::vector<uint8_t> used;
    ProjectionStats n{};
    bool capturing = false, replaying = false, prev_available = false, active = false;
    double phase = 1;

    // Drops both frames and the counts, so the next capture finds nothing to pair with. The
    // capacity stays, and the phase is set again by each replay.
    void invalidate() { cur.clear(), prev.clear(), used.clear(), n = {}, capturing = replaying = prev_available = active = false; }
    void capture_begin(bool pass)
    {
        if (pass) return;
        // The last capture becomes the previous frame before the new one starts. Inside a pass the
        // call returns above, so draws made for an extra picture never replace the game's own
        // frame.
        std::swap(cur, prev);
        cur.clear();
        n = {};
        capturing = true, active = true;
    }
    void capture_end(int frames, double max_move)
    {
        capturing = replaying = false, active = false;
        // This total is assigned, while the counts below are added to, since only capture_begin
        // clears them. After a capture_begin refused inside a pass, the older records are
        // therefore paired and counted once more.
        n.captured = uint32_t(cur.size());
        // Pairing needs a usable frame gap, a complete previous frame and a complete current one.
        // If records were dropped, the nearest remaining one could belong to another object, so
        // all count as unmatched.
        if (frames < 1 || frames > 8 || !prev_available || n.dropped) {
            n.unmatched += uint32_t(cur.size());
        } else {
            std::vector<uint8_t> taken(prev.size(), 0);
            // Records choose in the order they were drawn, each the nearest one still free. An
            // earlier draw can thus take the record that a later one would also have liked best.
            for (Rec& r : cur) {
                long best = -1;
                double best_d = 0;
                for (size_t i = 0; i < prev.size(); ++i) {
                    const Rec& p = prev[i];
                    if (p.key != r.key || taken[i] || !same_inputs(p, r)) continue;
                    double d = 0;
                    // Dividing by 16 weighs rotation against movement: 16 steps of a matrix
                    // element count as much as one unit of translation.
                    for (int k = 0; k < 9; ++k) d += ((p.cur.m[k] - r.cur.m[k]) / 16.0) * ((p.cur.m[k] - r.cur.m[k]) / 16.0);
                    for (int k = 0; k < 3; ++k) d += (double(p.cur.t[k]) - r.cur.t[k]) * (double(p.cur.t[k]) - r.cur.t[k]);
                    // Strictly less, so among equally near records the first one stays.
                    if (best < 0 || d < best_d) best = long(i), best_d = d;
                }
                if (best < 0) {
                    ++n.unmatched;
                    continue;
                }
                // Marked before the bounds are checked, so a record whose pair is then rejected is
                // not offered to a later draw either.
                taken[size_t(best)] = 1;
                r.prev = prev[size_t(best)].cur;
                bool moved = false;
                // Each axis is held to the bound by itself, not the length of the move, and a move
                // of exactly the bound passes. The difference is taken in double, as it may not
                // fit in 32 bits.
                for (int k = 0; k < 3; ++k) moved |= std::abs(double(r.cur.t[k]) - r.prev.t[k]) > frames * max_move;
                PSXMotionMatrix probe;
                // The blend is run only for its verdict and the probe is thrown away. It refuses
                // turns above 1.2 radians, mixed reflections and non-rotations that are too far
                // apart.
                if (moved || !psx_motion_blend_matrix(&r.prev, &r.cur, &probe, 0.5, 1.2)) {
                    ++n.rejected;
                    continue;
                }
                r.has_prev = true;
                ++n.matched;
                if (!same(r.prev, r.cur)) ++n.changed;
            }
        }
        // An empty or incomplete frame cannot serve as the previous one, so the frame after it
        // pairs nothing.
        prev_available = n.dropped == 0 && !cur.empty();
        used.assign(cur.size(), 0);
    }
    void replay_begin(bool pass, uint32_t ph)
    {
        if (!pass) return;
        replaying = true, capturing = false;
        // Each replay starts with all records free again, so one captured frame can be replayed
        // several times at different phases.
        used.assign(cur.size(), 0);
        // 65536 stands for 1.0, this frame's own position; larger values are cut to it, so a
        // replay never runs ahead.
        phase = std::min(ph, 65536u) / 65536.0;
        n.replayed = 0;
        active = true;
    }
    int command(CPUState& c, uint32_t command, bool pass)
    {
        // Other GTE commands return before any state is touched, so they do not end a replay that
        // has outlived its pass; only a projection does.
        if (!active || ((command & 0x3f) != 0x01 && (command & 0x3f) != 0x30)) return 0;
        if (replaying && !pass) {
            replaying = false, active = false;
            return 0;
        }
        if (capturing && !pass) {
            // A full capture counts the draw and goes on. The count later blocks pairing for this
            // frame and the next.
            if (cur.size() >= capacity)
                ++n.dropped;
            else
                cur.push_back(observe(c, command));
            return 0;
        }
        if (!replaying) return 0;
        // While capturing inside a pass, the code above falls through to the return before this
        // line, so draws of that pass are not recorded.
        const Rec now = observe(c, command);
        for (size_t i = 0; i < cur.size(); ++i) {
            Rec& r = cur[i];
            // The present matrix must equal the recorded one too. A draw that the pass makes from
            // a different matrix is not one of the captured draws, and replacing it would put it
            // in the wrong place.
            if (r.key != now.key || used[i] || !same_inputs(r, now) || !same(r.cur, now.cur)) continue;
            // Consumed even when there is nothing to blend, so an identical draw that follows
            // moves on to the next record.
            used[i] = 1;
            if (!r.has_prev || same(r.prev, r.cur)) return 0;
            PSXMotionMatrix m;
            // The return value is not needed: only pairs that passed the same limit at the end of
            // the capture have has_prev set.
            psx_motion_blend_matrix(&r.prev, &r.cur, &m, phase, 1.2);
            for (int w = 0; w < 4; ++w) c.gte_ctrl[w] = uint16_t(m.m[2 * w]) | uint32_t(uint16_t(m.m[2 * w + 1])) << 16;
            // Only the low half of this word belongs to the matrix; the upper half must come
            // through unchanged.
            c.gte_ctrl[4] = (c.gte_ctrl[4] & 0xFFFF0000u) | uint16_t(m.m[8]);
            for (int k = 0; k < 3; ++k) c.gte_ctrl[5 + k] = uint32_t(m.t[k]);
            ++n.replayed;
            return 1;
        }
        return 0;
    }
};

}  // namespace projection_ref

// Drives the real history and the model with the same random calls, and compares counts, return
// values, registers and the state of the hook. The fixed seed makes a failure repeatable.
TEST(ProjectionReplay, RandomFramesAgreeWithTheRules)
{
    std::mt19937 rng(115);
    const auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    struct Object {
        uint32_t site, command, data[6];
        double angle, tilt;
        int32_t t[3];
    };
    // A turn about z after a tilt about x, so that every element of the matrix moves.
    const auto turned = [](double az, double ax, const int32_t* t) {
        // r below is the product of the z turn and the x tilt, with c and s for the first angle
        // and cb and sb for the second.
        const double a = az * std::numbers::pi / 180, b = ax * std::numbers::pi / 180;
        const double c = std::cos(a), s = std::sin(a), cb = std::cos(b), sb = std::sin(b);
        const double r[9] = {c, -s * cb, s * sb, s, c * cb, -c * sb, 0, sb, cb};
        PSXMotionMatrix m{};
        for (int i = 0; i < 9; ++i) m.m[i] = int16_t(std::lround(r[i] * 4096));
        for (int k = 0; k < 3; ++k) m.t[k] = t[k];
        return m;
    };
    ProjectionStats seen{};  // every count is reached somewhere in the runs
    for (int run = 0; run < 40; ++run) {
        // A third of the runs have room for only 1 to 6 records and so overflow at times. A frame
        // has at most 6 objects drawn twice, 12 draws, so 64 is always enough.
        const uint32_t capacity = pick(3) == 0 ? 1 + pick(6) : 64;
        ProjectionHistory* h = psx_projection_create(capacity);
        ASSERT_NE(h, nullptr);
        projection_ref::History m;
        m.capacity = capacity;
        std::vector<Object> objects(2 + pick(5));
        for (Object& o : objects) {
            // Sites repeat between objects, once through another segment of the same address.
            o.site = (pick(2) ? 0x80010000u : 0x00010000u) + 0x40 * pick(3);
            // Half the objects use the single projection, a quarter the triple one, and a quarter
            // a single one with other upper bits, which must count as a different command.
            o.command = pick(2) ? 0x00180001u : pick(2) ? 0x00280030u : 0x00080001u;
            // One word in four takes a shared value, so objects from the same site can agree in
            // some of their inputs and differ in others.
            for (uint32_t& d : o.data) d = pick(4) ? uint32_t(rng()) : 0x00100010u;
            o.angle = double(pick(360)), o.tilt = double(pick(60)), o.t[0] = int32_t(pick(200)) - 100;
            o.t[1] = int32_t(pick(50)), o.t[2] = 500;
        }
        const auto load = [&](CPUState& c, const Object& o, double angle, const int32_t* t) {
            const PSXMotionMatrix r = turned(angle, o.tilt, t);
            for (int w = 0; w < 5; ++w)
                c.gte_ctrl[w] = uint16_t(r.m[2 * w]) | (w < 4 ? uint32_t(uint16_t(r.m[2 * w + 1])) << 16
                                                              : (c.gte_ctrl[4] & 0xFFFF0000u));
            for (int k = 0; k < 3; ++k) c.gte_ctrl[5 + k] = uint32_t(t[k]);
            c.gpr[31] = o.site;
            std::copy(o.data, o.data + 6, c.gte_data);
        };
        const auto check = [&](const char* what, int step) {
            // The model's counts are added to the tally at every check, so seen counts sightings,
            // not separate events. It only has to show that no count stayed at zero throughout.
            ProjectionStats got{}, want = m.n;
            seen.matched += want.matched, seen.changed += want.changed, seen.unmatched += want.unmatched;
            seen.rejected += want.rejected, seen.dropped += want.dropped, seen.replayed += want.replayed;
            psx_projection_stats(h, &got);
            ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0)
                << what << ", run " << run << " step " << step << ": captured " << got.captured << "/" << want.captured
                << " matched " << got.matched << "/" << want.matched << " changed " << got.changed << "/"
                << want.changed << " unmatched " << got.unmatched << "/" << want.unmatched << " rejected "
                << got.rejected << "/" << want.rejected << " dropped " << got.dropped << "/" << want.dropped
                << " replayed " << got.replayed << "/" << want.replayed;
            // The hook must be installed exactly while the model says the history is active.
            ASSERT_EQ(g_psx_projection_command != nullptr, m.active) << what << ", run " << run << " step " << step;
        };
        CPUState cpu{};
        cpu.gte_ctrl[4] = 0xABCD0000u;  // the upper half of this word is another register's
        for (int step = 0; step < 120; ++step) {
            // Four steps in ten capture a frame and three replay one; the rest now and then
            // invalidate, reset, or issue a projection while nothing is active.
            switch (pick(10)) {
            case 0: case 1: case 2: case 3: {  // a guest frame
                // One frame in twelve tries to start inside a pass, which must be ignored. The
                // flag is dropped right after the call, so only the start is affected.
                const bool pass = pick(12) == 0;
                g_psx_render_pass_active = pass;
                psx_projection_capture_begin(h);
                m.capture_begin(pass);
                g_psx_render_pass_active = 0;
                check("capture begin", step);
                for (Object& o : objects) {
                    // Most objects move a little; some jump or turn far.
                    const uint32_t kind = pick(12);
                    // 80 degrees is 1.40 radians, above the limit of 1.2. The jump of 400 below
                    // exceeds the usual bound of at most 2 x 100.
                    o.angle += kind == 0 ? 80 : kind == 1 ? 0 : double(int(pick(21)) - 10);
                    o.t[0] += kind == 2 ? 400 : int32_t(pick(41)) - 20;
                    o.t[2] += int32_t(pick(5)) - 2;
                    o.tilt += double(int(pick(7)) - 3);
                    // One object in six is not drawn at all, and some are drawn twice. The extra
                    // draw comes first, turned by 1 degree and moved by 3, which makes twins close
                    // enough to compete for a record.
                    for (uint32_t k = pick(6) == 0 ? 0 : 1 + (pick(5) == 0); k > 0; --k) {
                        int32_t t[3] = {o.t[0] + int32_t(k - 1) * 3, o.t[1], o.t[2]};
                        load(cpu, o, o.angle + (k - 1), t);
                        const uint32_t cmd = pick(30) == 0 ? 0x0008000Cu : o.command;
                        const int want = m.command(cpu, cmd, false);
                        // Without a hook the GTE would run the command itself, which is the same
                        // as an answer of 0.
                        ASSERT_EQ(g_psx_projection_command ? g_psx_projection_command(&cpu, cmd) : 0, want);
                    }
                }
                check("frame", step);
                // Mostly 1 or 2, but one time in eight from -1 to 9, to go past both ends of the
                // accepted 1..8.
                const int frames = pick(8) == 0 ? int(pick(11)) - 1 : 1 + int(pick(2));
                const double max_move = pick(2) ? 100 : 30;
                psx_projection_capture_end(h, frames, max_move);
                m.capture_end(frames, max_move);
                check("capture end", step);
                break;
            }
            case 4: case 5: case 6: {  // a pass replaying this frame's projections at some phase
                // A quarter of the phases are 65536 to 65538, to see that anything above 1.0 is
                // cut back to it.
                const uint32_t phase = pick(4) == 0 ? 65536 + pick(3) : pick(65537);
                const bool pass = pick(8) != 0;
                g_psx_render_pass_active = pass;
                psx_projection_replay_begin(h, phase);
                m.replay_begin(pass, phase);
                check("replay begin", step);
                for (uint32_t k = pick(8); k > 0; --k) {
                    const Object& o = objects[pick(uint32_t(objects.size()))];
                    // Mostly as recorded; now and then with a matrix that differs.
                    const projection_ref::Rec* rec = nullptr;
                    // Among the records from this object's site and command, each is taken by the
                    // toss of a coin and the last one taken stays. It may come from another object
                    // with other vertices, and then nothing should match.
                    for (const auto& r : m.cur)
                        if (r.site == (o.site & 0x1FFFFFFF) && r.command == o.command && pick(2)) rec = &r;
                    if (rec) {
                        for (int w = 0; w < 4; ++w)
                            cpu.gte_ctrl[w] = uint16_t(rec->cur.m[2 * w]) | uint32_t(uint16_t(rec->cur.m[2 * w + 1])) << 16;
                        cpu.gte_ctrl[4] = (cpu.gte_ctrl[4] & 0xFFFF0000u) | uint16_t(rec->cur.m[8]);
                        // Each axis has one chance in ten of being off by 1, which is enough for
                        // the draw to match no record.
                        for (int k2 = 0; k2 < 3; ++k2) cpu.gte_ctrl[5 + k2] = uint32_t(rec->cur.t[k2]) + (pick(10) == 0);
                        cpu.gpr[31] = o.site;
                        std::copy(o.data, o.data + 6, cpu.gte_data);
                    } else {
                        load(cpu, o, o.angle, o.t);
                    }
                    if (pick(10) == 0) g_psx_render_pass_active = 0;  // the replay outlives its pass
                    const uint32_t cmd = pick(20) == 0 ? 0x00000006u : o.command;
                    // The model works on a copy taken before the command, so both start from the
                    // same registers and neither sees the other's changes.
                    CPUState want_cpu = cpu;
                    const int want = m.command(want_cpu, cmd, g_psx_render_pass_active != 0);
                    const int got = g_psx_projection_command ? g_psx_projection_command(&cpu, cmd) : 0;
                    ASSERT_EQ(got, want) << "run " << run << " step " << step;
                    // All control registers are compared, not just the matrix, so a write to a
                    // neighbour such as the upper half of word 4 is caught.
                    ASSERT_EQ(std::memcmp(cpu.gte_ctrl, want_cpu.gte_ctrl, sizeof cpu.gte_ctrl), 0)
                        << "run " << run << " step " << step;
                    check("replayed command", step);
                }
                psx_projection_replay_end(h);
                // The model has no call for the end of a replay; its effect is written out here.
                m.replaying = false, m.active = false;
                g_psx_render_pass_active = 0;
                check("replay end", step);
                break;
            }
            case 7:
                if (pick(4) == 0) {
                    psx_projection_invalidate(h);
                    m.invalidate();
                    check("invalidate", step);
                }
                break;
            case 8:
                if (pick(6) == 0) {
                    psx_projection_reset_session();
                    // For a single history, a session reset must do the same as invalidating it.
                    m.invalidate();
                    check("session reset", step);
                }
                break;
            default: {  // a projection outside any capture or replay
                const Object& o = objects[pick(uint32_t(objects.size()))];
                load(cpu, o, o.angle, o.t);
                CPUState want_cpu = cpu;
                const int want = m.command(want_cpu, o.command, false);
                ASSERT_EQ(g_psx_projection_command ? g_psx_projection_command(&cpu, o.command) : 0, want);
                check("idle projection", step);
            }
            }
        }
        psx_projection_destroy(h);
        ASSERT_EQ(g_psx_projection_command, nullptr);
    }
    // Each kind of outcome must have been seen often enough, or the agreement above would say
    // little about it.
    for (const uint32_t n : {seen.matched, seen.changed, seen.unmatched, seen.rejected, seen.dropped, seen.replayed})
        EXPECT_GT(n, 100u);
    // Starts at ones to show that a null history writes zeros and does not leave the struct as it
    // was.
    ProjectionStats s{1, 1, 1, 1, 1, 1, 1};
    psx_projection_stats(nullptr, &s);
    EXPECT_EQ(s.captured + s.matched + s.changed + s.unmatched + s.rejected + s.dropped + s.replayed, 0u);
    psx_projection_stats(nullptr, nullptr);
}

// Works through views and transforms with round numbers. Quaternions are x, y, z, w; the field of
// view is left, right, up, down in radians; positions are in metres and scaled by the units
// argument.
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
    // The tangents run from -1 to 1, so 512 pixels over a span of 2 give 256, stored as 256 x
    // 65536.
    EXPECT_EQ(v.scale_h, 16777216);
    EXPECT_EQ(v.offset_h, 0); EXPECT_EQ(v.offset_v, 0);

    // The squared length must be at least 0.5: 0.8 gives 0.64 and is normalised to the identity,
    // 0.7 gives 0.49 and is refused.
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
    // The transform gives pose A as seen from pose B, so here A's position is the one that counts;
    // in a view it is B as seen from A.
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
    // B lies 0.25, 0.5, 0.75 from A, times 4096 with y and z negated. Across, 300 / 1.5 = 200 and
    // 200 x 1 - 150 = 50; down, 240 / 1.5 = 160 and 160 x 0.5 - 120 = -40.
    ASSERT_EQ(vr_pose_to_view(id, pa, id, pb, off, 300, 4096, 240, &v), 1);
    EXPECT_EQ((std::vector<int32_t>(v.translation, v.translation + 3)), (std::vector<int32_t>{1024, -2048, -3072}));
    EXPECT_EQ((std::vector<int32_t>{v.scale_h, v.scale_v, v.offset_h, v.offset_v}),
              (std::vector<int32_t>{200 * 65536, 160 * 65536, 50 * 65536, -40 * 65536}));
    // What is refused, next to what is just accepted.
    const double far[3] = {1.00001, 0, 0}, flat[4] = {-deg45, deg45, 0.01, -0.01};
    const double skewed[4] = {std::atan(2.0), std::atan(2.06), deg45, -deg45};  // offset beyond 32767
    EXPECT_EQ(vr_pose_to_view(id, p0, id, p0, fov, 512, 4096, 1, &v), 1);
    EXPECT_EQ(vr_pose_to_view(id, p0, id, p0, fov, 512, 4096, 0, &v), 0);
    // 1.00001 m at 65536 units per metre is 65536.7, past the largest offset of 65536.
    EXPECT_EQ(vr_pose_to_view(id, p0, id, far, fov, 512, 65536, 240, &v), 0);
    EXPECT_EQ(vr_pose_to_view(id, p0, id, p0, flat, 512, 4096, 240, &v), 0);
    // The span is only 0.06, so the scale is 1024 / 0.06 = 17067 and the offset -2 x 17067 - 512 =
    // -34645.
    EXPECT_EQ(vr_pose_to_view(id, p0, id, p0, skewed, 1024, 4096, 240, &v), 0);
    EXPECT_EQ(vr_pose_to_view(id, p0, id, p0, fov, 512, 4096, 240, nullptr), 0);

    // Head A turned 90 degrees to the left (about y): a point 1 m along x lies
    // straight behind it, and the other pose's axes turn the other way.
    const double h = std::sqrt(0.5), yaw[4] = {0, h, 0, h};
    ASSERT_EQ(vr_pose_to_view(yaw, p0, id, p1, fov, 512, 4096, 240, &v), 1);
    EXPECT_EQ((std::vector<int32_t>(v.rotation, v.rotation + 9)),
              (std::vector<int32_t>{0, 0, 4096, 0, 4096, 0, -4096, 0, 0}));
    // In A's axes the point lies at +1 along z, which is backwards; the change to z forwards makes
    // it -4096.
    EXPECT_EQ((std::vector<int32_t>(v.translation, v.translation + 3)), (std::vector<int32_t>{0, 0, -4096}));
    // The same geometry with the two poses swapped, so the result must agree with the view above.
    ASSERT_EQ(vr_pose_to_transform(id, p1, yaw, p0, rot, t, 1000), 1);
    const double want[9] = {0, 0, 1, 0, 1, 0, -1, 0, 0};
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(rot[i], want[i], 1e-12) << i;
    EXPECT_NEAR(t[0], 0, 1e-9);
    EXPECT_NEAR(t[2], -1000, 1e-9);
}

// Every input is checked on its own: a table of single changes to a valid
// call, each at the edge of what is accepted or just beyond it, and a value
// that is not finite in every place. A refused call leaves its outputs as
// they were.
TEST(VrPose, EachInputIsCheckedAtItsOwnBounds)
{
    // A valid call with room for one change. Each case starts from a fresh copy, so a refusal can
    // only come from the value it altered.
    struct Call {
        std::array<double, 4> qa{0, 0, 0, 1}, qb{0, 0, 0, 1};
        std::array<double, 3> pa{0, 0, 0}, pb{0, 0, 0};
        std::array<double, 4> fov{-0.7, 0.7, 0.7, -0.7};
        int width = 512, height = 240;
        double units = 4096;
        // The view's result; a refused view must leave the output alone.
        int view() const
        {
            PsxRenderView out;
            // Filled with 7s, so size reads 0x07070707 if a refused call left the struct alone,
            // and 176 if it was written.
            std::memset(&out, 7, sizeof out);
            const int ok = vr_pose_to_view(qa.data(), pa.data(), qb.data(), pb.data(), fov.data(), width, units,
                                           height, &out);
            EXPECT_EQ(out.size, ok ? 176u : 0x07070707u);
            if (ok) {
                EXPECT_EQ((std::vector<uint32_t>{out.projection, out.projection_distance, out.float_pose}),
                          (std::vector<uint32_t>{1, 0, 1}));
            }
            return ok;
        }
        int transform() const
        {
            // The 5 and 6 are markers that a refused transform must not overwrite.
            double rot[9] = {5}, t[3] = {6};
            const int ok = vr_pose_to_transform(qa.data(), pa.data(), qb.data(), pb.data(), rot, t, units);
            if (!ok) {
                EXPECT_TRUE(rot[0] == 5 && t[0] == 6);
            }
            return ok;
        }
    };
    // One change to a valid call and the expected answer. The quaternion bounds are on the squared
    // length and inclusive: 0.25 + 0.25 = 0.5 and 1 + 0.25 + 0.25 = 1.5 pass, while 0.25 + 0.2401
    // = 0.4901 fails.
    struct Case {
        const char* what;
        void (*change)(Call&);
        int ok;
        bool transform;  // the change matters to the transform too
    } cases[] = {
        {"unchanged", [](Call&) {}, 1, true},
        {"width 1", [](Call& c) { c.width = 1; }, 1, false},
        {"width 0", [](Call& c) { c.width = 0; }, 0, false},
        {"width 1024", [](Call& c) { c.width = 1024; }, 1, false},
        {"width 1025", [](Call& c) { c.width = 1025; }, 0, false},
        {"height 512", [](Call& c) { c.height = 512; }, 1, false},
        {"height 513", [](Call& c) { c.height = 513; }, 0, false},
        {"units 1", [](Call& c) { c.units = 1; }, 1, true},
        {"units 0.99", [](Call& c) { c.units = 0.99; }, 0, true},
        {"units 65536", [](Call& c) { c.units = 65536; }, 1, true},
        {"units 65536.5", [](Call& c) { c.units = 65536.5; }, 0, true},
        {"A of norm 0.5", [](Call& c) { c.qa = {0.5, 0.5, 0, 0}; }, 1, true},
        {"B of norm 1.5", [](Call& c) { c.qb = {1, 0.5, 0.5, 0}; }, 1, true},
        {"B of norm above 1.5", [](Call& c) { c.qb = {1, 0.5, 0.5, 0.01}; }, 0, true},
        {"A of norm below 0.5", [](Call& c) { c.qa = {0.5, 0.49, 0, 0}; }, 0, true},
        {"fov 1.559 left and right", [](Call& c) { c.fov = {-1.559, 1.559, 0.7, -0.7}; }, 1, false},
        {"fov -1.56 left", [](Call& c) { c.fov[0] = -1.56; }, 0, false},
        {"fov 1.56 right", [](Call& c) { c.fov[1] = 1.56; }, 0, false},
        {"fov 1.56 up", [](Call& c) { c.fov[2] = 1.56; }, 0, false},
        {"fov -1.56 down", [](Call& c) { c.fov[3] = -1.56; }, 0, false},
        {"0.04 across", [](Call& c) { c.fov = {-0.02, 0.02, 0.7, -0.7}; }, 0, false},
        {"0.04 down", [](Call& c) { c.fov = {-0.7, 0.7, 0.02, -0.02}; }, 0, false},
        // Tangents of +-0.025 (exact in this libm, checked below): a span of exactly 0.05 is refused.
        {"0.05 across", [](Call& c) { c.fov = {-std::atan(0.025), std::atan(0.025), 0.7, -0.7}; }, 0, false},
        {"0.05 down", [](Call& c) { c.fov = {-0.7, 0.7, std::atan(0.025), -std::atan(0.025)}; }, 0, false},
        {"just over 0.05 across", [](Call& c) { c.fov = {-std::atan(0.02501), std::atan(0.02501), 0.7, -0.7}; }, 1,
         false},
        // Offset x = -tl x 1024 / 0.06 - 512: -32766.3 is accepted, -32767.5 refused.
        {"offset 32766.3", [](Call& c) { c.width = 1024, c.fov = {std::atan(1.8899), std::atan(1.9499), 0.7, -0.7}; }, 1,
         false},
        {"offset 32767.5", [](Call& c) { c.width = 1024, c.fov = {std::atan(1.88997), std::atan(1.94997), 0.7, -0.7}; },
         0, false},
    };
    // The two cases at 0.05 mean something only if the computed span is exactly that number; with
    // another maths library they might land on either side of the bound.
    ASSERT_EQ(std::tan(std::atan(0.025)) - std::tan(-std::atan(0.025)), 0.05);
    for (const Case& c : cases) {
        Call call;
        c.change(call);
        EXPECT_EQ(call.view(), c.ok) << c.what;
        if (c.transform) {
            EXPECT_EQ(call.transform(), c.ok) << c.what;
        }
    }
    for (const double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
        for (size_t i = 0; i < 4; ++i) {
            // The three members with four entries share one type, so a single loop can spoil each
            // of them. The field of view is no input to the transform and is skipped there.
            for (auto q : {&Call::qa, &Call::qb, &Call::fov}) {
                Call call;
                (call.*q)[i] = bad;
                EXPECT_EQ(call.view(), 0) << bad << " at " << i;
                if (q != &Call::fov) {
                    EXPECT_EQ(call.transform(), 0) << bad << " at " << i;
                }
            }
            // Positions have only three entries.
            if (i == 3) continue;
            for (auto p : {&Call::pa, &Call::pb}) {
                Call call;
                (call.*p)[i] = bad;
                EXPECT_EQ(call.view(), 0) << bad << " at " << i;
                EXPECT_EQ(call.transform(), 0) << bad << " at " << i;
            }
        }
        Call call;
        call.units = bad;
        EXPECT_EQ(call.view(), 0) << bad;
        EXPECT_EQ(call.transform(), 0) << bad;
    }
    // Four different angles: each tangent has its place in the projection.
    const double fov4[4] = {std::atan(-0.5), std::atan(0.3), std::atan(0.4), std::atan(-0.2)};
    const Call id;
    PsxRenderView v{};
    // Across, 320 / (0.3 + 0.5) = 400 and 0.5 x 400 - 160 = 40; down, 240 / (0.4 + 0.2) = 400 and
    // 0.4 x 400 - 120 = 40. Swapping any two angles would change at least one of these.
    ASSERT_EQ(vr_pose_to_view(id.qa.data(), id.pa.data(), id.qb.data(), id.pb.data(), fov4, 320, 4096, 240, &v), 1);
    EXPECT_EQ((std::vector<int32_t>{v.scale_h, v.scale_v, v.offset_h, v.offset_v}),
              (std::vector<int32_t>{400 * 65536, 400 * 65536, 40 * 65536, 40 * 65536}));
    // Every pointer is needed.
    const Call in;
    PsxRenderView out{};
    double rot[9], t[3];
    const double *qa = in.qa.data(), *pa = in.pa.data(), *qb = in.qb.data(), *pb = in.pb.data(), *fov = in.fov.data();
    EXPECT_EQ(vr_pose_to_view(nullptr, pa, qb, pb, fov, 512, 4096, 240, &out), 0);
    EXPECT_EQ(vr_pose_to_view(qa, nullptr, qb, pb, fov, 512, 4096, 240, &out), 0);
    EXPECT_EQ(vr_pose_to_view(qa, pa, nullptr, pb, fov, 512, 4096, 240, &out), 0);
    EXPECT_EQ(vr_pose_to_view(qa, pa, qb, nullptr, fov, 512, 4096, 240, &out), 0);
    EXPECT_EQ(vr_pose_to_view(qa, pa, qb, pb, nullptr, 512, 4096, 240, &out), 0);
    EXPECT_EQ(vr_pose_to_transform(nullptr, pa, qb, pb, rot, t, 4096), 0);
    EXPECT_EQ(vr_pose_to_transform(qa, nullptr, qb, pb, rot, t, 4096), 0);
    EXPECT_EQ(vr_pose_to_transform(qa, pa, nullptr, pb, rot, t, 4096), 0);
    EXPECT_EQ(vr_pose_to_transform(qa, pa, qb, nullptr, rot, t, 4096), 0);
    EXPECT_EQ(vr_pose_to_transform(qa, pa, qb, pb, nullptr, t, 4096), 0);
    EXPECT_EQ(vr_pose_to_transform(qa, pa, qb, pb, rot, nullptr, 4096), 0);
    // The transform's offset: 1 m at 65536 units is the largest accepted.
    const double p1[3] = {1, 0, 0}, p2[3] = {0, 1.00001, 0};
    EXPECT_EQ(vr_pose_to_transform(qa, p1, qb, pa, rot, t, 65536), 1);
    EXPECT_EQ(t[0], 65536);
    EXPECT_EQ(vr_pose_to_transform(qa, p2, qb, pa, rot, t, 65536), 0);
}

// Quaternions as the Hamilton product knows them: the reference the rotations
// below are checked against, entry by entry.
struct Quat {
    double x, y, z, w;
};
// With a on the left, the product turns by b first and by a second, so conj(a) times b is b as
// seen from a.
Quat mul(const Quat& a, const Quat& b)
{
    return {a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y, a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x,
            a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w, a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z};
}
// The reverse turn. For a length other than 1 it is the inverse only up to a factor, which turn
// below divides out.
Quat conj(const Quat& q) { return {-q.x, -q.y, -q.z, q.w}; }
// v turned by q of any length: q v q* / |q|^2.
std::array<double, 3> turn(const Quat& q, const std::array<double, 3>& v)
{
    // The vector travels as a quaternion with w = 0.
    const Quat p = mul(mul(q, {v[0], v[1], v[2], 0}), conj(q));
    const double n = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    return {p.x / n, p.y / n, p.z / n};
}
// Row-major matrix of q, with the axis flip diag(1, -1, -1) on both sides when asked.
std::array<double, 9> rotation_of(const Quat& q, bool flipped)
{
    // The flip negates y and z, changing from y up and z backwards to y down and z forwards.
    // Applied on both sides, it changes the sign of only the four entries that mix x with y or z.
    const double f[3] = {1, flipped ? -1.0 : 1.0, flipped ? -1.0 : 1.0};
    std::array<double, 9> m{};
    // Column j of a rotation is where it sends the unit vector along axis j.
    for (int j = 0; j < 3; ++j) {
        std::array<double, 3> e{};
        e[size_t(j)] = 1;
        const std::array<double, 3> c = turn(q, e);
        for (int i = 0; i < 3; ++i) m[size_t(3 * i + j)] = f[i] * c[size_t(i)] * f[j];
    }
    return m;
}

// General quaternions (every component non-zero, lengths off 1 both ways, and
// turns mostly about x or z) give the rotations the Hamilton product gives,
// in the matrix, in an eye's view and in a relative transform.
TEST(VrPose, RotationsAndOffsetsMatchTheQuaternionProduct)
{
    const Quat qs[] = {
        {0.1, 0.2, 0.3, 0.9},     {-0.5, 0.4, 0.6, 0.3},  {0.77, -0.22, -0.55, 0.66}, {0.0, 0.0, 0.8, 0.6},
        {0.6, 0.0, 0.0, 0.8},     {0.0, 0.0, 1.2, 0.1},   {0.3, 0.3, 1.1, 0.3},       {-0.35, 0.15, -0.25, -0.6},
        {0.42, -0.61, 0.18, 0.55},
    };
    for (const Quat& q : qs) {
        const double in[4] = {q.x, q.y, q.z, q.w};
        double r[9];
        ASSERT_EQ(vr::matrix(in, r), 1) << q.x << " " << q.y << " " << q.z << " " << q.w;
        const std::array<double, 9> want = rotation_of(q, false);
        for (int i = 0; i < 9; ++i) EXPECT_NEAR(r[i], want[size_t(i)], 1e-12) << "entry " << i << " of " << q.z;
    }
    // Squared lengths outside 0.5..1.5 are refused, however they are made up.
    for (const Quat& q : {Quat{0, 0, 1.3, 0}, Quat{0.2, 0.2, 0.2, 0.5}, Quat{0.9, 0.1, 0.9, 0.1}}) {
        const double in[4] = {q.x, q.y, q.z, q.w};
        double r[9];
        EXPECT_EQ(vr::matrix(in, r), 0) << q.x << " " << q.y << " " << q.z << " " << q.w;
    }

    const double fov[4] = {-0.7, 0.6, 0.5, -0.55};
    const std::array<double, 3> pa = {0.25, -0.5, 1.0}, pb = {-0.3, 0.45, 0.8};
    const double units = 1000;
    for (size_t a = 0; a < std::size(qs); ++a) {
        // Every second quaternion is enough for B: 9 x 5 = 45 pairs, among them pairs of equal
        // turns, which give the identity.
        for (size_t b = 0; b < std::size(qs); b += 2) {
            const Quat &qa = qs[a], &qb = qs[b];
            const double ia[4] = {qa.x, qa.y, qa.z, qa.w}, ib[4] = {qb.x, qb.y, qb.z, qb.w};
            // The eye's view: B seen from A.
            PsxRenderView v;
            ASSERT_EQ(vr_pose_to_view(ia, pa.data(), ib, pb.data(), fov, 512, units, 240, &v), 1) << a << "," << b;
            const std::array<double, 9> rot = rotation_of(mul(conj(qa), qb), true);
            const std::array<double, 3> d = {pb[0] - pa[0], pb[1] - pa[1], pb[2] - pa[2]};
            // The offset is measured in world axes, so it has to be turned back into A's own axes
            // before it is scaled and flipped.
            const std::array<double, 3> local = turn(conj(qa), d);
            const double move[3] = {local[0] * units, -local[1] * units, -local[2] * units};
            for (int i = 0; i < 9; ++i) {
                EXPECT_NEAR(v.rotation_f[i], rot[size_t(i)], 1e-12) << a << "," << b << " entry " << i;
                // The view carries the rotation twice, in floating point and in steps of 1/4096,
                // and both must come from the same exact value.
                EXPECT_EQ(v.rotation[i], int32_t(std::lround(rot[size_t(i)] * 4096))) << a << "," << b << " " << i;
            }
            for (int k = 0; k < 3; ++k) {
                EXPECT_NEAR(v.translation_f[k], move[k], 1e-9) << a << "," << b << " axis " << k;
                EXPECT_EQ(v.translation[k], int32_t(std::lround(move[k]))) << a << "," << b << " axis " << k;
            }
            // The transform of pose A relative to pose B.
            double rt[9], tt[3];
            ASSERT_EQ(vr_pose_to_transform(ia, pa.data(), ib, pb.data(), rt, tt, units), 1) << a << "," << b;
            const std::array<double, 9> rel = rotation_of(mul(conj(qb), qa), true);
            // From B's side the offset runs the other way and is expressed in B's axes, so this is
            // not simply the view's translation negated.
            const std::array<double, 3> back = turn(conj(qb), {-d[0], -d[1], -d[2]});
            for (int i = 0; i < 9; ++i) EXPECT_NEAR(rt[i], rel[size_t(i)], 1e-12) << a << "," << b << " entry " << i;
            EXPECT_NEAR(tt[0], back[0] * units, 1e-9) << a << "," << b;
            EXPECT_NEAR(tt[1], -back[1] * units, 1e-9) << a << "," << b;
            EXPECT_NEAR(tt[2], -back[2] * units, 1e-9) << a << "," << b;
        }
    }
}

}  // namespace
