#pragma once
// The OpenGL side of render transactions: availability, surface backups and
// their restore, the VRAM write journal, and the diagnostics of the last begin.
#include <cstdint>

extern "C" {

struct RenderPassBeginDiag {
    const char* reason;
    const char* resource;
    uint32_t status;
    uint32_t fbo_status;
    uint32_t gl_error_before;
    uint32_t gl_error;
    int32_t active;
    int32_t open_gen;
    int32_t generation;
    int32_t valid;
    int32_t promoted;
    int32_t hr_scale;
    int32_t out_scale;
    int32_t source_path;
    int32_t wide;
    int32_t requested_w;
    int32_t requested_h;
    int32_t capture_w;
    int32_t capture_h;
    int32_t generation_rect[4];
};

// Rectangles of VRAM saved before a write outside the pass rectangle, so the
// restore can put them back.
struct RenderPassJournal {
    int32_t count;
    int32_t x[64], y[64], w[64], h[64];
    uint16_t* buffer[64];
    uint32_t capacity[64];  // halfwords
};

// 0 allow, 1 journal then allow, 2 refuse; the rectangle is clipped in place.
int32_t render_pass_vram_policy(const RenderPassJournal* journal, int32_t pass_x, int32_t pass_y, int32_t pass_w,
                                int32_t pass_h, int32_t limit_w, int32_t limit_h, int32_t journaling, int32_t* x,
                                int32_t* y, int32_t* w, int32_t* h);
int32_t render_pass_journal_add(RenderPassJournal* journal, const uint16_t* vram, int32_t stride, int32_t x,
                                int32_t y, int32_t w, int32_t h);
void render_pass_journal_rollback(RenderPassJournal* journal, uint16_t* vram, int32_t stride);
void render_pass_journal_free(RenderPassJournal* journal);

// Availability: 0 available, 1 impossible now, 2 refused by mode or setting, 6 not ready yet.
int32_t gl_renderer_pass_unavailable(void);
int32_t gl_renderer_local_view_unavailable(void);
int32_t gl_renderer_local_pair_unavailable(void);
int32_t gl_renderer_stereo_unavailable(void);
int32_t gl_renderer_pass_ready(void);
int32_t gl_renderer_pass_force_refuse(int32_t on);

int32_t gl_renderer_pass_begin(int32_t x, int32_t y, int32_t w, int32_t h, int32_t opens_generation,
                               uint32_t plan_period, int32_t backups_reusable);
int32_t gl_renderer_local_view_begin(int32_t x, int32_t y, int32_t w, int32_t h);
int32_t gl_renderer_stereo_begin(int32_t x, int32_t y, int32_t w, int32_t h, int32_t backups_reusable);
int32_t gl_renderer_local_pair_begin(int32_t x, int32_t y, int32_t w, int32_t h, int32_t backups_reusable);
int32_t gl_renderer_local_view_end(int32_t commit);
void gl_renderer_pass_end(uint32_t alpha_q16, int32_t commit);
int32_t gl_renderer_stereo_end(int32_t eye, int32_t commit);

struct GlStereoDiag {
    uint64_t pair_id, guest_cycle, presents;
    int32_t valid, staged_mask, mode, width, height;
};
struct GlStereoCapture {
    uint64_t pair_id, guest_cycle;
    uint32_t width, height;
    int32_t view[2][3];
};
void gl_renderer_stereo_stage_reset(void);
int32_t gl_renderer_stereo_publish(uint64_t pair_id, uint64_t guest_cycle, const int32_t views[2][3]);
int32_t gl_renderer_stereo_stage_readback_pair(int32_t w, int32_t h, uint8_t* out);
void gl_renderer_stereo_reset(void);
int32_t gl_renderer_stereo_set_presentation(int32_t mode);
int32_t gl_renderer_local_pair_set_presentation(int32_t on);
void gl_renderer_stereo_diag(GlStereoDiag* out);
// Arms dumps of the next n published pairs into an existing folder (n at most
// 100); returns the count armed, 0 when switched off or the folder is refused.
int32_t gl_renderer_stereo_dump_arm(const char* dir, int32_t n);
int32_t gl_renderer_stereo_capture_records(GlStereoCapture* out, int32_t n);

uint32_t gl_renderer_pass_leaks(void);
uint64_t gl_renderer_pass_journaled(void);
uint64_t gl_renderer_pass_backups_reused(void);
int32_t gl_renderer_pass_verify_vram(void);
void gl_renderer_pass_begin_diag(RenderPassBeginDiag* out);
// The netplay permission of passes, which the pass availability consults.
void gl_renderer_pass_set_netplay_allowed(int32_t allowed);

// In-between images of passes and the planner that asks for them.
struct RenderPassDiag {
    uint64_t promotions, pass_presents, blended_presents, expired, unmatched_flips, early_presents, cost_us,
        frame_images, late_presents, cost_rewarms;
};
struct RenderPassPlanDiag {
    uint64_t plans, frame, zero_credit_refusals;
    double idle_ms, present_ms, prior_pass_ms, present_reserve_ms, spare_ms, frame_ms, cost_ms, budget_ms;
    uint32_t wanted, planned;
};
static_assert(sizeof(RenderPassPlanDiag) == 96);
void gl_renderer_pass_service_presents(void);
void gl_renderer_pass_diag(RenderPassDiag* out);
int32_t gl_renderer_pass_image_textures(uint64_t* out_bytes);
int32_t gl_renderer_pass_set_flip_shown(int32_t on);
// Dumps of the next n promoted generations into an existing folder; 0 switches them off.
int32_t gl_renderer_pass_dump_arm(const char* dir, int32_t n);
void gl_renderer_pass_note_cost(uint64_t ticks);
// Phases (1..65535) of the passes wanted within the budget for the next source
// frame after offset frames, spanning period frames; the count written.
uint32_t gl_renderer_pass_plan(uint32_t period, uint32_t offset, uint32_t* out, uint32_t max, uint32_t* wanted_out);
void gl_renderer_pass_plan_diag(RenderPassPlanDiag* out);

// Texels uploaded from the CPU copy so far; the frame trace takes its changes.
uint64_t gl_renderer_uploaded_texels(void);
uint64_t gl_renderer_perf_ticks(void);
uint64_t gl_renderer_perf_frequency(void);

// 1 while a pair published at pair_cycle still belongs to now (at most 24 VBlanks old).
int render_pass_stereo_pair_fresh(uint64_t pair_cycle, uint64_t now_cycle, uint64_t cycles_per_vblank);

}  // extern "C"
