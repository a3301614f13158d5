#pragma once
// The OpenGL renderer on its render thread: the command set executed there,
// the record-mode proxies of the backend table, the present thread that takes
// swaps off the render thread, and the frame-generation stage in between.
#include <cstdint>

#include "runtime/gpu/gpu_backend.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "runtime/render/opengl/thread/render_ring.h"

extern "C" {

// Command opcodes of the ring records.
enum RthOp : int16_t {
    RTH_SET_SEMI = 1,
    RTH_SET_MASK = 2,
    RTH_SET_TEXWIN = 3,
    RTH_SET_MODULATION = 4,
    RTH_SET_PRECISE = 5,
    RTH_SET_PERSPECTIVE = 6,
    RTH_FILL = 7,
    RTH_COPY = 8,
    RTH_FLAT_TRI = 9,
    RTH_GOURAUD_TRI = 10,
    RTH_TEX_TRI = 11,
    RTH_SHADED_TEX_TRI = 12,
    RTH_FLAT_RECT = 13,
    RTH_TEX_RECT = 14,
    RTH_TEX_RECT_SCALED = 15,
    RTH_LINE = 16,
    RTH_SHADED_LINE = 17,
    RTH_VRAM_WRITE = 18,
    RTH_VRAM_UPLOAD = 19,
    RTH_DRAW_AREA = 20,
    RTH_DRAW_OFFSET = 21,
    RTH_WIDE_CONFIGURE = 22,
    RTH_WIDE_VIEW = 23,
    RTH_WIDE_TARGET = 24,
    RTH_WIDE_DISABLE = 25,
    RTH_WIDE_CLEAR = 26,
    RTH_WIDE_CLEAR_MARGINS = 27,
    RTH_PROJECTED_TRI = 28,
    RTH_WIDE_RECOVERY = 29,
    RTH_INTERP_SUSPEND = 30,
    RTH_PRESENT_VRAM = 31,
    RTH_PRESENT_WIDE = 32,
    RTH_WS_MODE = 33,
    RTH_FBO_PEEK = 34,
    RTH_NOP = 35,
    RTH_DYN_STEP = 36,
    RTH_FRAME_TIMING = 37,
    RTH_FG_SOURCE = 38,
    RTH_SET_DEPTH = 39,
    RTH_HD_NOTE = 40,
    RTH_SET_DITHER = 41,
    RTH_WIDE_FEEDBACK = 42,
    RTH_SKIP_FIELD = 43,
};

// Present payload: this header, then the included overlay images' pixels.
constexpr int32_t RTH_OVERLAY_IMAGES = 5;
// The host menu's image, drawn over the whole window under the messages.
constexpr int32_t kRthMenuImage = 2;
// The rewind panel's visible rows.
constexpr int32_t kRthRewindImage = 3;
struct RthPresentHeader {
    int32_t osd_needs_present;
    uint32_t image_mask;
    int32_t widths[RTH_OVERLAY_IMAGES];
    int32_t heights[RTH_OVERLAY_IMAGES];
    float rewind_slide;
    int32_t args[8];
    int32_t count;
};
static_assert(sizeof(RthPresentHeader) == 88);

// Overlay images of a replayed present; valid while active.
struct RthOverlaySnapshot {
    int32_t active;
    int32_t osd_needs_present;
    const uint32_t* pixels[RTH_OVERLAY_IMAGES];
    int32_t widths[RTH_OVERLAY_IMAGES], heights[RTH_OVERLAY_IMAGES];
    float rewind_slide;
};

void gl_rth_acquire(const char* name);
void gl_rth_exec(void* user, const RenderCommand* header, const void* payload);
// Runs one recorded command again (frame generation's replay), with its flags.
void rth_replay_command(const RenderCommand* header, const void* payload);
void gl_rth_ctx(void* user, int32_t take);
int32_t rth_record_present(int16_t opcode, int32_t count, const int32_t* args);
void rth_present_payload(int16_t opcode, const void* payload);
// Makes a recorded present's overlay images current (and hands back its
// header) until rth_overlay_end, so a picture shown in its stead carries them.
void rth_overlay_begin(const void* payload, RthPresentHeader* head);
void rth_overlay_end(void);
// The snapshot of the present being replayed on the render thread, else null.
const RthOverlaySnapshot* rth_overlay_snapshot(void);
// Render-thread widescreen state set by opcode 33.
void rth_ws_state(int32_t* flat_backdrop, int32_t* viewport_width, int32_t* background_full);
// The widescreen values the renderer reads: flat backdrop, local viewport
// width, full composite, backdrop stretch switch, stretch percentage, texture
// edge percentage, backdrop phase mode and phase threshold. Live on the
// emulation thread; on the render thread the copies recorded with the frame.
enum { kRthWsValues = 8 };
void rth_ws_values(int32_t out[kRthWsValues]);
// The primitive flags recorded with the command being replayed: 1 when it
// carries them, with its tagged bit and backdrop phase.
int32_t rth_prim_snapshot(int32_t* tagged, int32_t* backdrop);
int32_t rth_vsync_owns_cadence(void);
// The VRAM the GPU layer lends the renderer, when gr_init hands a new one.
void rth_set_public_vram(uint16_t* vram);
// Whether the render thread must stay parked for an upload under way.
int32_t rth_upload_blocks(void);
// Whether the GPU layer has an image load into VRAM open through the proxies.
int32_t rth_vram_upload_open(void);
uint64_t rth_presents(void);
uint64_t rth_presents_stale(void);
// Screenshots asked for on the emulation thread and taken by a replayed present.
int32_t rth_take_shot_path(char* path, int32_t size);
void rth_note_shot_result(int32_t ok);

// Record-mode proxies (the backend table used while threaded).
extern const GpuBackend GL_RT_BACKEND;
int32_t rth_record_mode(void);
int32_t rth_rec_ints(int16_t opcode, uint16_t flags, int32_t n, const int32_t* values);
uint16_t rth_prim_flags(void);
// Copies the emulation thread's mirrors from the renderer and forgets the
// widescreen values last sent.
void rth_mirrors_refresh(void);
// Whether a wide surface exists at x, as the emulation thread knows it.
int32_t rth_mirror_wide_at(int32_t x);
int32_t rth_mirror_wide_width(void);
// The output scale as the emulation thread last recorded it.
int32_t rth_mirror_scale(void);
void rth_mirror_set_scale(int32_t scale);
// The display recorded with the resolution step being executed on the render
// thread: 1 with its off flag and rectangle, 0 when none is.
int32_t rth_dyn_display(int32_t* off, int32_t* x, int32_t* y, int32_t* w, int32_t* h);
// Frame timing: the frame-generation tick's stretch is not the frame's cost,
// and swaps on the render thread are taken out of it.
void rth_frame_timing_pause(void);
void rth_note_swap_ns(uint64_t ns);
// Forgets the timer queries of a context being destroyed.
void rth_timing_context_reset(void);

// Present thread: a queue of 2-4 offscreen swap slots shown by a thread of
// its own. The queue itself knows no OpenGL.
struct PtConfig {
    int32_t slots;
    int32_t (*ctx)(void* user, int32_t take);
    uint64_t (*present)(void* user, int32_t slot, uint64_t payload);
    void (*dispose)(void* user, uint64_t result);
    void* user;
};
struct PtStats {
    uint64_t submits, presents, waits, wait_ns, present_ns, present_max_ns;
    int32_t slots, queued_high;
};
int32_t pt_start(const PtConfig* config);
void pt_stop(void);
int32_t pt_submit(uint64_t payload, uint64_t* result, uint64_t* wait_ns);
void pt_drain(void);
int32_t pt_current(void);
int32_t pt_running(void);
void pt_get_stats(PtStats* out);

// The renderer's side of the present thread.
uint32_t pt_target_fbo(void);
// Sends binds of the window through the present thread's slots (at context start).
void pt_install_bind_redirect(void);
void pt_bring_up(void);
void pt_end(void);
int32_t pt_active(void);
// The swap of a frame drawn into the current slot: fence, submit, and wait on
// the fence handed back for the next slot. False when the present thread is off.
bool pt_swap(void);

// Frame-generation stage on the render thread.
// Frame generation switches the stage on; until it exists the stage stays off.
void fg_stage_set_enabled(int32_t on);
int32_t fg_stage_enabled(void);
uint64_t fg_tick(void* user, uint64_t now_ns);
// Why the last present planned no generated frames ("" when it did).
const char* fg_stage_noplan_reason(void);
struct FgStageCounts {
    uint64_t flips, duplicates, flushed, skipped_plans, captured, raw_triangles;
    int32_t display_buffers, current_buffer;
};
void fg_stage_counts(FgStageCounts* out);
void fg_stage_reset(void);
void fg_stage_capture(const RenderCommand* header, const void* payload);
// True when the stage presented the frame itself (no stale rule then).
bool fg_stage_present(int16_t opcode, const void* payload, uint32_t payload_bytes, bool stale);
void fg_stage_context_released(void);
uint64_t fg_stage_captured(void);
// The render thread's clock for planning and timing; tests inject their own.
void fg_stage_set_clock(uint64_t (*clock)(void));
void fg_stage_set_forced(int32_t on);
// The last rejected camera fit's reason and the count of rejections.
const char* fg_stage_reject_reason(void);
uint64_t fg_stage_rejected(void);
// Adds one generated frame's cost to the published sum and count.
void fg_stage_note_cost(uint64_t cost_ns);
// Pacing inputs: the render thread's CPU cost of a real frame, the time of one
// swap, and a guest frame boundary (emulation thread).
void fg_stage_note_real(uint64_t cpu_ns);
void fg_stage_note_swap(uint64_t ns);
void fg_stage_guest_frame(void);
// Frees every resource of the reprojection renderer (GL thread).
void rp_free(void);
// Time spent on generated frames is not part of the real frame's cost.
void rth_timing_exclude(uint64_t ns);

}  // extern "C"
