#pragma once
// The head-mounted display interface. This build carries no XR runtime
// binding: the backend keeps its records and validation, names its stage
// "not_compiled" and refuses every frame, so no XR session ever runs.
#include <cstdint>

extern "C" {

struct PsxOpenXrSurface {
    uint32_t size;  // 64
    uint32_t eye;
    uint32_t width, height;
    uint32_t face_viewer;
    float position[3];
    float orientation[4];
    float width_m, height_m;
    const uint8_t* pixels;
};
static_assert(sizeof(PsxOpenXrSurface) == 64);

struct PsxOpenXrInput {
    uint32_t size;  // 96
    uint32_t focused;
    uint32_t active[2];
    uint32_t synthetic;
    float stick[2][2];
    uint32_t reserved;
    uint64_t sequence;
    float trigger[2];
    float squeeze[2];
    uint32_t trigger_active[2];
    uint32_t squeeze_active[2];
    uint32_t buttons[2];
    uint32_t buttons_active[2];
};
static_assert(sizeof(PsxOpenXrInput) == 96);

struct PsxOpenXrHandPose {
    uint32_t active, flags;
    float position[3];
    float orientation[4];
};
struct PsxOpenXrHands {
    uint32_t size;  // 240
    uint32_t focused, synthetic, origin_valid;
    uint64_t sequence, predicted_time;
    uint32_t age_ms;
    uint32_t reserved;
    double origin_position[3];
    double origin_orientation[4];
    PsxOpenXrHandPose pose[2][2];
};
static_assert(sizeof(PsxOpenXrHands) == 240);

struct PsxOpenXrEyePose {
    float position[3];
    float orientation[4];
};
struct PsxOpenXrStats {
    uint32_t compiled, enabled, initialized, running, state, tracking, frame_open;
    int32_t result, last_failure_result;
    uint32_t pad0;
    const char* last_failure;
    uint64_t view_flags;
    const char* stage;
    uint64_t waits, submitted, empty, failures;
    uint64_t predicted_time;
    uint64_t session_generation, submitted_session_generation;
    float ipd_m, origin_up_dot;
    uint32_t origin_inversion_streak, origin_ambiguous;
    double units_per_meter;
    uint64_t gl_version, min_gl_version, max_gl_version;
    int64_t swapchain_format;
    char runtime[128];
    PsxOpenXrEyePose eye_pose[2];
    float eye_fov[2][4];
    uint8_t eye_view[2][176];
    uint64_t submitted_pair_id, submitted_guest_cycle, submitted_predicted_time;
    uint32_t submitted_layer;
    uint32_t pad1;
    uint64_t quad_submitted;
    double quad_distance_m, quad_width_m, quad_height_m;
    uint32_t submitted_source;
    uint32_t pad2;
    uint64_t native_submitted, submitted_native_frame;
    uint64_t losses;
    uint32_t submitted_surfaces;
    uint32_t pad3;
    uint64_t surface_uploads;
    uint64_t surface_failures;
};
static_assert(sizeof(PsxOpenXrStats) == 864);

typedef int32_t (*PsxOpenXrCopyFn)(int32_t eye, uint32_t texture, int32_t width, int32_t height);

int32_t psx_openxr_enable(int32_t on);
void psx_openxr_shutdown(void);
void psx_openxr_recenter(void);
int32_t psx_openxr_view(void);
int32_t psx_openxr_begin(int32_t width, int32_t height, double units_per_meter);
int32_t psx_openxr_quad(double distance_m, double width_m, double height_m);
int32_t psx_openxr_end(int32_t submit, PsxOpenXrCopyFn copy);
void psx_openxr_pair_metadata(uint64_t pair_id, uint64_t pair_value);
void psx_openxr_native_metadata(uint64_t frame);
int32_t psx_openxr_input(PsxOpenXrInput* input);
void psx_openxr_input_snapshot(PsxOpenXrInput* out);
int32_t psx_openxr_hands(PsxOpenXrHands* hands);
PsxOpenXrStats* psx_openxr_stats(PsxOpenXrStats* out);
int32_t psx_openxr_session_active(void);
int32_t psx_openxr_surface_valid(const PsxOpenXrSurface* surface);
int32_t psx_openxr_surface(const PsxOpenXrSurface* surface);
int32_t psx_openxr_surface_get(int32_t eye, PsxOpenXrSurface* out);
int32_t psx_openxr_interp_gate(int32_t a, int32_t b, int32_t c, int32_t d);

int32_t psx_mod_openxr_enable(int32_t on);
int32_t psx_mod_openxr_recenter(void);
int32_t psx_mod_openxr_quad(double distance_m, double width_m, double height_m);
int32_t psx_mod_openxr_surface(const PsxOpenXrSurface* surface);
int32_t psx_mod_openxr_native_surface(double distance_m, double width_m, double units_per_meter);
int32_t psx_mod_openxr_begin(int32_t width, int32_t height, double units_per_meter);
int32_t psx_mod_openxr_view(void);
int32_t psx_mod_openxr_input(PsxOpenXrInput* input);
int32_t psx_mod_openxr_hands(PsxOpenXrHands* hands);
int32_t psx_mod_openxr_end(int32_t submit);

// Copies for an XR backend, on the thread that holds the GL context: a stereo
// eye or the window's presented picture into a swapchain texture; 1 when written.
int32_t openxr_copy_eye(int32_t eye, uint32_t texture, int32_t width, int32_t height);
int32_t openxr_copy_native(int32_t unused, uint32_t texture, int32_t width, int32_t height);
// Draws a texture over the bound framebuffer (flip: upside down; linear: sRGB
// decoded; gamma applied when not 1); 0 when it has nothing to draw with.
int32_t openxr_color_draw(uint32_t source, int32_t width, int32_t height, int32_t flip, int32_t linear, float gamma);

// 0 off, 1 left eye, 2 both side by side, 3 right eye (PSX_VR_DESKTOP_MIRROR, read once).
int32_t xr_mirror_mode_from(const char* value);
int32_t xr_mirror_active(void);

}  // extern "C"
