#pragma once
// Blending the guest's fixed-point matrices (4096 = 1.0) between two frames:
// rotations along the shorter quaternion arc, translations linearly.
#include <cstdint>

extern "C" {

struct PSXMotionMatrix {
    int16_t m[9];
    uint8_t unused[2];
    int32_t t[3];
};
static_assert(sizeof(PSXMotionMatrix) == 32);

// 1 when the rotation blended; otherwise `out` is `b` and 0.
int psx_motion_blend_matrix(const PSXMotionMatrix* a, const PSXMotionMatrix* b, PSXMotionMatrix* out, double x,
                            double max_angle);

}  // extern "C"

namespace motion {
// Both rows orthonormal within 4 % of the unit.
bool orthonormal(const int32_t m[9]);
// The turn between two rotations for the pair check: 2 pi when exactly one is a
// reflection, NaN when either is not orthonormal.
double turn(const int32_t a[9], const int32_t b[9]);
// The rotation part alone; false (and `out` = b) when it cannot blend.
bool blend_rotation(const int32_t a[9], const int32_t b[9], int32_t out[9], double x, double max_angle);
// Nearest integer, halves away from zero.
int32_t round_half_away(double v);
}  // namespace motion
