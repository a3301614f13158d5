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

// Texels uploaded from the CPU copy so far; the frame trace takes its changes.
uint64_t gl_renderer_uploaded_texels(void);
uint64_t gl_renderer_perf_ticks(void);
uint64_t gl_renderer_perf_frequency(void);

}  // extern "C"
