#pragma once
// Head-mounted-display poses (metres, quaternions x y z w, field-of-view
// angles; y up, looking along -z) turned into the console's view records
// (y down, z forward) and into relative transforms.
#include "runtime/render/passes/render_pass.h"

namespace vr {
// Rotation (row-major) of a quaternion of squared length 0.5..1.5.
int matrix(const double q[4], double r[9]);
}  // namespace vr

extern "C" {

int vr_pose_to_view(const double qa[4], const double pa[3], const double qb[4], const double pb[3],
                    const double fov[4], int width, double units_per_metre, int height, PsxRenderView* out);
int vr_pose_to_transform(const double qa[4], const double pa[3], const double qb[4], const double pb[3],
                         double rotation[9], double translation[3], double units_per_metre);

}  // extern "C"
