#pragma once
// Switches that reshape the RTPS/RTPT perspective projection: field-of-view
// scale, widescreen ratio with the far-geometry dome rule, the render pose of
// extra views, a custom projective mapping and the capture of the last
// projection for the post-effect chain. At their initial values the
// projection is the console's.
#include <cstdint>

extern "C" {

struct RenderPose {
    int32_t enabled;
    int32_t rot[9];  // 1.12 fixed point, row-major
    int32_t view[3];
    int32_t projective;
    int32_t h_ref;
    int32_t scale_x, scale_y;  // 16.16
    int32_t off_x, off_y;      // 16.16
    int32_t use_matrix;
    double m[9];
    double t[3];
};

int32_t gte_set_fov_scale(int32_t num, int32_t den);
void gte_set_display_aspect(int32_t w, int32_t h);
int32_t gte_ws_set_suppress(int32_t on);
void gte_ws_set_far_threshold(int32_t threshold);
int32_t gte_ws_get_far_threshold(void);
void gte_ws_get_sz_stats(uint32_t* min, uint32_t* max, uint32_t* count, int32_t* far);
void gte_ws_set_dome_expand(int32_t on, int32_t a, int32_t b);
void gte_ws_configure_dome_sites(const uint32_t* sites, int32_t n);
void gte_dome_probe(int32_t on, int32_t threshold);
int32_t gte_dome_probe_dump(int32_t* sites, int32_t* counts, int32_t* max_sz, int32_t capacity);
void gte_render_pose_set(const RenderPose* pose);
void gte_render_pose_get(RenderPose* pose);
void gte_render_view_set(const int32_t view[3]);
void gte_render_view_get(int32_t view[3]);
uint32_t gte_postfx_projection_enable(int32_t on);
int32_t gte_postfx_projection_read(int32_t out[3]);

}  // extern "C"

static_assert(sizeof(RenderPose) == 176);

namespace Lumivane::GTE {
// H as the divide and the precision layers see it (FOV-scaled, at most 0xFFFF).
uint32_t gte_h_scaled(uint32_t h);
// Current widescreen ratio (1/1 when off), for tests and the host.
void gte_ws_ratio(int32_t* num, int32_t* den);
}  // namespace Lumivane::GTE
