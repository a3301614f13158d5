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
// Backdrop classification: 0 marks a primitive backdrop when it is not
// widescreen-tagged and lies in the 4:3 columns (widened by the threshold);
// otherwise the widescreen layer's backdrop phase is recorded with each primitive.
extern int32_t g_ws_bd_phase_mode, g_ws_bd_phase_thresh;
// The backdrop stretch of the last presented frame: primitives the gate
// stretched and saw, and the wide surface current now.
struct GlBackdropDebug {
    uint64_t applied, prims;
    int32_t wide_cur, base, wide_w, off;
};
void gl_renderer_backdrop_debug(GlBackdropDebug* out);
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
void gl_renderer_clear_hd_texture_cache(void);
int32_t gl_renderer_hd_texture_mode(void);  // 1 while replacement textures draw
// The displayed area as the OpenGL surface holds it, one RGB pixel per native
// pixel (rows top first); 0 without a surface.
int32_t gl_renderer_read_display_rgb(int32_t x, int32_t y, int32_t width, int32_t height, uint8_t* rgb);
// The replacement movie frame (RGBA8) the last present showed in place of the
// console's 24-bit picture; 0 when it showed the console's own. The pixels stay
// valid until the next present.
int32_t gl_renderer_fmv_hd_shown(const uint8_t** rgba, int32_t* width, int32_t* height);
int32_t gl_renderer_hd_texture_cached(uint64_t key, uint64_t generation, uint32_t* width, uint32_t* height);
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
// While drawing is recorded for the render thread the peek is recorded too and
// dst is filled later, in order with the draws; read it after a sync.
int32_t gl_renderer_fbo_peek_deferred(int32_t x, int32_t y, int32_t w, int32_t h, uint64_t dst);
// 0 on failure, else 1 + the number of samples.
int32_t gl_renderer_vram_diff(uint32_t* mismatches, int32_t bbox[4], int32_t sample_xy[8][2],
                              uint16_t sample_values[8][2]);
void gl_renderer_diag(uint32_t* gpu_dirty, int32_t pending[5], int32_t pack[5]);
// The CPU-upload counters (kept while PSX_RUNTIME_PERF_DIAG is on): flushes,
// rectangles, pixels, and performance-counter ticks converting, uploading, blitting.
void gl_renderer_runtime_diag(uint64_t out[6]);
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

// What identifies the movie frame behind a CPU image, for replacement frames.
struct GlFmvHdKey {
    uint64_t guest_cycle, host_frame, timeline_epoch, stream_generation;
    int32_t stream_start_lba, delivered_lba;
    uint64_t mdec_frames;
};
// Presents of a picture the host composed (B,G,R,A bytes, top row first) and
// of a blank window; both swap. Without a window they draw nothing. key may be null.
void gl_renderer_present(const uint32_t* pixels, int32_t width, int32_t height, int32_t smooth, int32_t force_4_3,
                         int32_t crop_width, const GlFmvHdKey* key);
void gl_renderer_present_blank(void);

// Display settings; each may be set before the context exists.
int32_t gl_renderer_set_display_aspect(int32_t numerator, int32_t denominator);  // bad values: 4:3
int32_t gl_renderer_set_scanlines(int32_t on, float strength);
int32_t gl_renderer_get_scanlines(float* strength);
void gl_renderer_set_post_gamma(float gamma);  // 0.5..3
float gl_renderer_get_post_gamma(void);
void gl_renderer_set_fmv_filter(uint32_t filter);  // 0 nearest, 1 bilinear, 2 sharp bilinear, 3 bicubic
int32_t gl_renderer_set_fmv_chroma_smoothing(int32_t on);
int32_t gl_renderer_fmv_chroma_smoothing(void);
uint64_t gl_renderer_fmv_chroma_frames(void);
int32_t gl_renderer_note_present_depth24(int32_t flag);
int32_t gl_renderer_fmv_hd_debug_json(char* buffer, int32_t size);
// Narrows num:den so that the wide surface of a display this wide fits the
// texture limit; 1 when it changed them.
int32_t gl_renderer_fit_wide_aspect(int32_t display_width, int32_t* num, int32_t* den);
int32_t gl_renderer_texture_banks_supported(void);
// Mod texture banks sampled by the textured draws that follow in place of
// VRAM (low 16 bits of bank; 0 deselects). 0 when refused: the renderer
// cannot hold banks now, or the mod layer has no texels for the bank.
int32_t gl_renderer_select_texture_bank(uint32_t bank);
// The same for a bank whose colours come through the CLUT held in VRAM.
int32_t gl_renderer_select_texture_bank_live_clut(int32_t bank);
// Drops the textures made from banks first .. first + count - 1.
void gl_renderer_forget_texture_bank_range(uint32_t first, uint32_t count);

struct GlScaleInfo {
    int32_t requested_scale, output_scale, scale_ceiling, texture_limit, clamp_reason, alloc_retries, budget_mib;
    int32_t fbo_w, fbo_h, drawable_w, drawable_h, hr_scale, windowed;
    int32_t hires_window_x, hires_window_w, hires_fbo_w, hires_fbo_h, hires_window_grows, hires_window_tiles,
        hires_window_mib;
    int32_t alloc_scale;
};
int32_t gl_renderer_scale_info(GlScaleInfo* out);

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

// Every present-shot path fits this many bytes, the terminating NUL included;
// a longer one is refused when it is asked for, never cut.
constexpr int kPresentShotPathBytes = 512;

// What the renderer asks of the host at each swap; any hook may be null.
struct GlHostHooks {
    typedef int (*Image)(uint32_t** pixels, int* width, int* height);  // B,G,R,A bytes, top row first
    int (*osd_needs_present)(void);
    int (*vsync_owns_cadence)(void);
    Image osd_image, volume_image, rec_image;
    // A host menu drawn over the whole window, under the messages.
    Image menu_image;
    // The rewind panel's visible rows, drawn against the bottom edge, centred.
    Image rewind_image;
    void (*osd_present_done)(void);
    int (*shot_take)(char* path, int size);
    void (*shot_done)(int ok);
    // Layers the host draws over the frame, in drawable pixels, after the messages.
    void (*layers_draw)(int width, int height);
    // Stamps a point of the host's latency ring for the frame being shown.
    void (*latency_mark)(int point);
    // Each swap of the window, and whether the window system took it.
    void (*telemetry_present)(int ok);
};
void gl_renderer_set_host_hooks(const GlHostHooks* hooks);

// Presents the displayed VRAM rectangle from the hi-res surface; skipped when
// nothing in it changed since the last present of the same rectangle.
// Presents the native-wide surface of the frame buffer at VRAM x `base` (rows
// y..y+h) at its own aspect; 0 when that buffer has no wide surface.
int32_t gl_renderer_present_wide_fbo(int32_t base, int32_t y, int32_t h, int32_t smooth);
int32_t gl_renderer_wide_width(void);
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

// Dynamic resolution: the internal scale changes while running, keeping VRAM.
struct GlDynresStats {
    int32_t current_scale, ceiling, pending;
    uint64_t applied, deferred, refused;
    int32_t last_from, last_to;
    double total_ms, drain_ms, copy_ms, rects_back_ms, wide_ms;
    int32_t rects_kept;
    uint64_t surface_reallocs, wide_reallocs;
};
int32_t gl_renderer_set_dynamic_resolution(int32_t on);  // the ceiling, or the on flag without a context
int32_t gl_renderer_dynamic_resolution_ceiling(void);
int32_t gl_renderer_request_internal_scale(int32_t scale);  // applied after the next present
int32_t gl_renderer_step_internal_scale_now(int32_t scale);
int32_t gl_renderer_internal_scale_live_capable(void);
int32_t gl_renderer_set_internal_scale_live(int32_t scale);  // the scale set, 0 when refused
void gl_renderer_dynres_stats(GlDynresStats* out);
void gl_renderer_host_ledger(uint64_t out[6]);

// Temporal frame blending: presents at the display's rate, cross-fading guest frames.
int32_t gl_renderer_set_interpolation(int32_t enable, int32_t blend_type, double host_hz, double target_hz,
                                      double guest_hz);
int32_t gl_renderer_set_interpolation_blend(int32_t type);  // 0 linear, 1 change-adaptive, 2 hold
void gl_renderer_set_interpolation_suspended(int32_t suspended);
void gl_renderer_set_interpolation_source(int32_t source);  // 0 every VBlank, 1 guest frame flips
int32_t gl_renderer_interpolation_owns_cadence(void);
void gl_renderer_interpolation_diag(int32_t* enabled, int32_t* suspended, int32_t* valid, double* host_hz,
                                    double* target_hz, uint64_t* blended_swaps);
void gl_renderer_interpolation_source_diag(int32_t* source, int32_t* cadence, uint64_t* captures,
                                           uint64_t* duplicates);

// Swap interval as the platform reports it (-2 unknown), the present-thread
// request, and swap timing for the display-timing report.
int32_t gl_renderer_get_swap_interval(void);
void gl_renderer_set_present_thread(int32_t on, int32_t slots);
int32_t gl_renderer_present_thread_active(void);
int32_t gl_renderer_swap_timing_json(char* buffer, int32_t size);

// PGXP depth: opaque precise triangles are depth-tested. Each may be set before the context exists.
int32_t gl_renderer_set_pgxp_depth(int32_t on);  // whether precise triangles are wanted
int32_t gl_renderer_get_pgxp_depth(void);
int32_t gl_renderer_set_pgxp_color_perspective(int32_t on);
int32_t gl_renderer_get_pgxp_color_perspective(void);
int32_t gl_renderer_set_pgxp_seam(int32_t level);  // 0 off, 1 fine, 2 half pixel
int32_t gl_renderer_get_pgxp_seam(void);
void gl_renderer_set_pgxp_depth_threshold(float threshold);  // <= 0: no clears on depth jumps
int32_t gl_renderer_pgxp_render_wanted(void);
void gl_renderer_pgxp_depth_clear_reasons(uint64_t out[5]);
void gl_renderer_pgxp_render_stats(uint64_t* tris, uint64_t* clears, uint64_t* seams);

// The displayed rectangle at the internal resolution as 0xFFRRGGBB words, top
// VRAM row first; 0 for a rectangle, pitch or size it cannot read.
int32_t gl_read_display_argb(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t* out, int32_t pitch,
                             int32_t max_pixels, uint32_t* out_w, uint32_t* out_h);
int32_t gl_renderer_read_display_hires(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t* out, int32_t max_pixels,
                                       uint32_t* out_w, uint32_t* out_h);
// As above, falling back to the software picture when GL cannot answer.
int32_t gl_renderer_capture_display_hires(uint32_t* out, int32_t pitch, int32_t x, int32_t y, int32_t w, int32_t h);

// Projected triangles: three vertices of X, Y, W (screen position times W),
// u, v (texels), r, g, b (0..1) as doubles.
int32_t gl_renderer_projective_supported(void);
void gl_renderer_draw_projected_triangle(const double* record, uint32_t texpage, uint32_t clut_x, uint32_t clut_y,
                                         int32_t raw, int32_t semi, int32_t perspective);

// Post effects: the player's chain file, bloom and post anti-aliasing.
struct GlBloomDebug {
    float strength, threshold;
    uint64_t runs, timed;
    double mean_us, generated_mean_us;
    uint64_t generated_timed, reused;
};
void gl_renderer_set_post_shader(const char* path);  // null or empty: no user chain
int32_t gl_renderer_post_shader_loaded(void);
int32_t gl_renderer_post_shader_debug(char* buffer, uint32_t size);  // JSON members; 0 when they do not fit
void gl_renderer_set_bloom(float strength);                          // 0..2, 0 off
float gl_renderer_get_bloom(void);
void gl_renderer_bloom_debug(int32_t unused, GlBloomDebug* out, float strength, float threshold);
int32_t gl_renderer_set_post_aa(uint32_t mode);  // 0 off, 1 fxaa, 2 fxaa_hq
int32_t gl_renderer_post_aa(void);
uint64_t gl_renderer_post_aa_passes(void);
double gl_renderer_post_aa_gpu_us(void);
// Live uniform values for post-effect passes, set by mods from any thread.
void psx_host_set_post_uniform(const char* name, float a, float b, float c, float d);
// Forgets every live value (a new session's mods set their own).
void gl_renderer_post_uniforms_reset(void);

// Takes the GL context from the render thread, under the entry's name, when
// the render thread runs; does nothing otherwise.
void gl_renderer_render_thread_sync(const char* name);

// The render thread: drawing is recorded on the emulation thread and runs on
// a thread of its own. frames: frames in flight, clamped to 1..8; 0 when refused.
int32_t gl_renderer_render_thread_start(int32_t frames);

// Frame generation ("smooth motion"): on/off (PSX_FRAME_GEN_FORCE read at the
// first call), the display and guest rates, and the published counters.
void gl_renderer_set_frame_generation(int32_t on);
int32_t gl_renderer_frame_generation(void);
void gl_renderer_frame_gen_configure(double refresh_hz, double guest_hz);
void gl_renderer_frame_gen_counts(uint64_t* generated, uint64_t* real_presents);
// The summed cost and its sample count, always from one update.
void gl_renderer_frame_gen_costs(uint64_t* sum_ns, uint64_t* measured);
// The share of a guest frame's time left to real frames once generated frames
// take their estimated cost (0.35..1); 1 when generation has nothing to take.
double gl_renderer_frame_gen_real_share(void);
// Reprojection is method 1; anything else re-draws the captured primitives.
void gl_renderer_set_frame_generation_method(int32_t method);
int32_t gl_renderer_frame_generation_method(void);
// Holds generation back for a while after dynamic resolution stepped down (kind 0)
// or found the frame over budget (kind 1).
void gl_renderer_frame_gen_hold(int32_t kind, double seconds);
// The frame-generation report: JSON members without braces; snprintf's result.
int32_t gl_renderer_frame_gen_json(char* buffer, int32_t size);
// The geometry source of the next triangle (ids, projection-plane distances,
// camera-space positions as 9 int32, screen x and y), recorded for the render thread.
void gl_renderer_fg_source(const void* ids, const void* distances, const void* positions, const float* screen_x,
                           const float* screen_y);
void gl_renderer_render_thread_stop(void);
// After every VBlank once started: hands the context back when it was taken.
void gl_renderer_render_thread_frame_boundary(void);
int32_t gl_renderer_render_thread_active(void);
// Whether drawing is being recorded for the render thread right now (threaded,
// context not taken back), so GL's VRAM is the picture's only authority.
int32_t gl_renderer_render_thread_recording(void);
// JSON members (no braces); the length the whole text needs.
int32_t gl_renderer_render_thread_json(char* buffer, uint64_t size);
// Whether the render thread measures each frame's cost; returns the previous value.
int32_t gl_renderer_render_thread_measure(int32_t on);
// Frames measured on the render thread, their cost (the larger of CPU and GPU
// time), CPU ns, GPU ns, GPU-timed frames and frames left out.
void gl_renderer_render_thread_costs(uint64_t out[6]);
// Running averages of a frame's CPU and GPU time on the render thread, seconds.
void gl_renderer_render_thread_real_times(double* cpu_s, double* gpu_s);
void gl_renderer_note_wide_triangle_recovery(int32_t flag);
uint64_t gl_renderer_wide_triangle_recovery_count(void);

}  // extern "C"
