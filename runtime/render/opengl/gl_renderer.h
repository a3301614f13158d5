#pragma once
// The OpenGL renderer: the GL_BACKEND table the GPU draws through, its GL
// context and surfaces, and the entries the host and diagnostics call. Every
// entry that touches GL state first synchronises with the render thread.
#include <cstdint>

#include "runtime/gpu/gpu_backend.h"

namespace platform {
struct Window;
}

extern "C" {

// Inclusive VRAM pixel bounds.
struct VramDirtyRect {
    int32_t x0, y0, x1, y1;
    int32_t valid;
};

struct GlCoherenceRecord {
    uint32_t frame;  // low 32 bits of the host frame counter
    uint8_t kind;    // 1 flush .. 11 diff
    int16_t x0, y0, x1, y1;
};

enum GlCoherenceKind : uint8_t {
    GL_COH_FLUSH = 1,
    GL_COH_FILL = 2,
    GL_COH_COPY_SRC = 3,
    GL_COH_COPY = 4,
    GL_COH_DRAW = 5,
    GL_COH_PACK = 6,
    GL_COH_ENSURE = 7,
    GL_COH_PRESENT = 8,
    GL_COH_UPLOAD = 9,
    GL_COH_PEEK = 10,
    GL_COH_DIFF = 11,
};
// The names the debug command server prints for the kinds, index = kind.
extern const char* const GL_COHERENCE_KIND_NAMES[12];

extern const GpuBackend GL_BACKEND;
const GpuBackend* gl_backend_get(void);
// Makes the GPU layer find GL_BACKEND when it selects the OpenGL renderer.
void gl_renderer_install(void);

// Context, surfaces and programs. window null: an off-screen context (headless).
int32_t gl_renderer_init_context(platform::Window* window);
void gl_renderer_shutdown(void);
// 1 while the rasteriser is usable.
int32_t gl_renderer_ready(void);

// Settings; each may be set before the context exists.
int32_t gl_renderer_set_texture_window_batching(int32_t on);
int32_t gl_renderer_get_texture_window_batching(void);
int32_t gl_renderer_set_wide_fast(int32_t on);
int32_t gl_renderer_get_wide_fast(void);
void gl_renderer_set_texture_lod(int32_t on, int32_t anisotropy);
int32_t gl_renderer_texture_lod(void);
int32_t gl_renderer_anisotropy(void);
void gl_renderer_set_accurate_blending(int32_t on);
int32_t gl_renderer_accurate_blending(void);
void gl_renderer_set_dithering(int32_t mode);
int32_t gl_renderer_dithering(void);
int32_t gl_renderer_set_cpu_auth_dual(int32_t on);
int32_t gl_renderer_cpu_auth_dual(void);
void gl_renderer_set_hd_texture_mode(int32_t on);
uint32_t gl_renderer_set_ws_ablate(uint32_t mode);
uint32_t gl_renderer_get_ws_ablate(void);

// VRAM coherence.
void gl_renderer_flush_cpu_uploads(void);
void gl_renderer_restage_vram_after_savestate(void);
void gl_renderer_sync_cpu(void);
void gl_renderer_present_probe_reset(void);
void gl_renderer_present_probe_take(uint64_t* skipped, uint64_t* swaps, uint64_t* marks, int32_t* forced);
int32_t gl_renderer_present_rect_dirty(int32_t x, int32_t y, int32_t w, int32_t h);
int32_t gl_renderer_fbo_peek(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* dst);
int32_t gl_renderer_fbo_peek_deferred(int32_t x, int32_t y, int32_t w, int32_t h, uint64_t dst);
// 0 on failure, else 1 + the number of samples.
int32_t gl_renderer_vram_diff(uint32_t* mismatches, int32_t bbox[4], int32_t sample_xy[8][2],
                              uint16_t sample_values[8][2]);
void gl_renderer_diag(uint32_t* gpu_dirty, int32_t pending[5], int32_t pack[5]);
uint64_t gl_renderer_coh_total(void);
int32_t gl_renderer_coh_get(uint64_t n, GlCoherenceRecord* out);
uint64_t gl_renderer_perf_prim_split(double* tex_share);
void gl_renderer_scene_prim_counts(uint64_t* prims, uint64_t* textured);
int32_t gl_renderer_perf_aggregate(int32_t selector, double out[18]);

// Batching diagnostics.
struct GlBatchDiag {
    uint64_t textured_flushes;
    uint64_t reasons[8];
};
void gl_renderer_batch_diag(GlBatchDiag* out);
int32_t gl_renderer_batch_sites(int32_t untextured, uint32_t* ids, uint64_t* counts, int32_t max);
const char* gl_batch_policy_name(void);
uint64_t gl_batch_classify(int32_t mode, int32_t check_mask, int32_t bank_batchable);
uint64_t gl_batch_policy_hle(int32_t mode, int32_t check_mask, int32_t bank_batchable);
uint64_t gl_batch_policy_lle(int32_t mode, int32_t check_mask, int32_t bank_batchable);

// Presents of a picture the host composed (B,G,R,A bytes, top row first) and
// of a blank window; both swap. Without a window they draw nothing.
void gl_renderer_present(const uint32_t* pixels, int32_t width, int32_t height, int32_t smooth, int32_t force_4_3,
                         int32_t crop_width);
void gl_renderer_present_blank(void);
void gl_renderer_set_display_aspect(int32_t numerator, int32_t denominator);
int32_t gl_renderer_set_swap_interval(int32_t interval);

// One presentation-ring record; the debug server copies records out whole.
struct GlPresentRecord {
    uint32_t frame;  // host frame counter, low 32 bits
    uint32_t ms;     // since the platform layer started
    uint8_t type;    // 0 VRAM, 1 wide, 2 CPU image, 3 blank, 4 blended, 5 stereo
    uint8_t window_rgb[3];
    uint16_t gl_error;
    int16_t src_x, src_y, src_w, src_h;
    int16_t vp_x, vp_y, vp_w, vp_h;
    uint8_t source_rgb[3];
    uint8_t source_probed;
};

// What the renderer asks of the host at each swap; any hook may be null.
struct GlHostHooks {
    typedef int (*Image)(uint32_t** pixels, int* width, int* height);  // B,G,R,A bytes, top row first
    int (*osd_needs_present)(void);
    int (*vsync_owns_cadence)(void);
    Image osd_image, volume_image, rec_image;
    void (*osd_present_done)(void);
    int (*shot_take)(char* path, int size);
    void (*shot_done)(int ok);
};
void gl_renderer_set_host_hooks(const GlHostHooks* hooks);

// Presents the displayed VRAM rectangle from the hi-res surface; skipped when
// nothing in it changed since the last present of the same rectangle.
void gl_renderer_present_vram(int32_t x, int32_t y, int32_t width, int32_t height, int32_t smooth,
                              int32_t force_4_3);
// Forgets every presentation cache: the next 8 presents happen whatever changed.
void gl_renderer_invalidate_present(void);
uint64_t gl_renderer_pres_total(void);
int32_t gl_renderer_pres_get(uint64_t n, GlPresentRecord* out);
// The picture viewport (x, y from the bottom left, width, height) in a window.
void gl_renderer_window_fit(int32_t window_w, int32_t window_h, int32_t force_4_3, int32_t out[4]);
// Re-presents the last window picture; 0 when there is none.
int32_t gl_renderer_present_hold_last(void);
// RGBA8 pixels shown around the picture; null removes it.
int32_t gl_renderer_set_bezel(const uint8_t* rgba, int32_t width, int32_t height);
bool gl_renderer_has_bezel(void);
// The counter that times swaps, its ticks per second and the swap-interval
// setter (nonzero when accepted); null or 0 keeps the platform's own.
void gl_renderer_set_swap_platform(uint64_t (*clock)(void), uint64_t frequency, int32_t (*set_interval)(int32_t));

// Takes the GL context from the render thread, under the entry's name, when
// the render thread runs; does nothing otherwise.
void gl_renderer_render_thread_sync(const char* name);

}  // extern "C"
