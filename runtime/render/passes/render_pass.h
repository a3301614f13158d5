#pragma once
// Render transactions: a mod's callback re-runs guest drawing inside one guest
// frame under a machine checkpoint, a frozen guest clock and a cycle watchdog;
// the machine is put back exactly afterwards, whatever happened.
#include <cstdint>

#include "runtime/bus/render_pass_services.h"
#include "runtime/render/opengl/gl_passes.h"

struct CPUState;

extern "C" {

struct PsxRenderRect {
    uint32_t struct_size;
    uint32_t phase;  // pass: alpha_q16; pairs: period in VBlanks; local view: 0
    uint16_t x, y, w, h;
};

struct PsxRenderView {
    uint32_t size;
    int32_t rotation[9];
    int32_t translation[3];
    uint32_t projection;
    uint32_t projection_distance;
    int32_t scale_h, scale_v;
    int32_t offset_h, offset_v;
    uint32_t float_pose;
    double rotation_f[9];
    double translation_f[3];
};
static_assert(sizeof(PsxRenderView) == 176);

typedef int (*PsxRenderPassFn)(CPUState* ctx, void* user, uint32_t alpha_q16);

struct RenderPassAttempt {
    const char* reason;
    uint64_t attempt;
    uint64_t plan;
    uint64_t guest_cycle;
    uint32_t status;
    uint32_t alpha_q16;
    uint32_t struct_size;
    uint16_t x, y, w, h;
    RenderPassBeginDiag gl;
};

struct RenderPassStats {
    uint64_t plans, planned, wanted, refused;
    uint64_t pass_attempts, argument_refused, status_refused, begin_refused, checkpoint_refused;
    RenderPassAttempt last_failure;
    uint64_t passes, local_views, local_attempts;
    uint64_t aborted, discarded, watchdog, vram_leaks, device_reads;
    uint32_t last_device_read, last_device_read_width;
    uint64_t nesting_repairs;
    char last_abort_detail[192];
    uint64_t verify_checks, verify_mismatch, spans, span_failures;
    uint64_t dropped[6];
    double last_pass_ms, avg_pass_ms, avg_begin_ms, avg_guest_ms, avg_end_ms, avg_restore_ms;
    uint64_t guest_cycles_last;
    int32_t disabled;
    int32_t watchdog_fired;
};

struct RenderStereoStats {
    uint64_t attempts, pairs, refused, failed, shed;
    uint64_t last_pair_id, last_guest_cycle;
    uint64_t eye_cycles[2], eye_hashes[2];
    int32_t eye_view[2][3];
    double last_pair_ms, avg_pair_ms;
    int32_t last_eye;
    const char* last_failure;
    uint64_t last_failed_attempt, retained_pair_id;
    int32_t last_failed_eye;
    const char* last_failed_reason;
    uint64_t shed_streak, shed_streak_max;
    uint32_t shed_streak_ms;
    uint64_t stale_frames, budget_resets;
    double budget_ms;
    uint32_t budget_source;
    uint64_t last_pair_age_ms;
    int32_t shedding;
    uint64_t checkpoint_saves, checkpoint_reuses, checkpoint_ram_bytes;
};

// The OpenGL side a transaction drives; replaceable so the engine can run on
// a machine without a renderer (tests, tools).
struct RenderPassGlSide {
    int32_t (*unavailable)(int32_t type);  // 0 pass, 1 stereo, 2 local view, 3 local pair
    int32_t (*begin)(int32_t kind, const PsxRenderRect* rect, int32_t opens, uint32_t period, int32_t reusable);
    int32_t (*end)(int32_t kind, uint32_t alpha_q16, int32_t commit);
    uint32_t (*leaks)(void);
    int32_t (*verify_vram)(void);
    void (*begin_diag)(RenderPassBeginDiag* out);
    void (*note_cost)(uint64_t ticks);
    void (*service_presents)(void);
    void (*scene_prims)(uint64_t* all, uint64_t* textured);
    uint64_t (*uploaded_texels)(void);
    // Phases planned for the next source frames; null plans nothing.
    uint32_t (*plan)(uint32_t period, uint32_t offset, uint32_t* out, uint32_t max, uint32_t* wanted);
    // Switches the presentation between blending real frames (1) and holding for passes (2).
    void (*interpolation_blend)(int32_t type);
};

// A frame of passes asked for by a mod: one plan, one pass per planned phase.
struct PsxRenderPassFrameRequest {
    uint32_t size;  // at least 20
    uint32_t period, offset;
    uint16_t x, y, w, h;
};
// Null puts the OpenGL renderer back.
void render_pass_gl_side_install(const RenderPassGlSide* side);

int psx_mod_render_pass(CPUState* ctx, const PsxRenderRect* rect, PsxRenderPassFn fn, void* user);
int psx_mod_render_local_view(CPUState* ctx, const PsxRenderRect* rect, PsxRenderPassFn fn, void* user);
int psx_mod_render_pass_status(void);
int psx_mod_render_local_view_status(void);
// Plans the passes of the next source frames; the number of phases written (0 refused).
int psx_mod_render_pass_plan(uint32_t period, uint32_t offset, uint32_t* out_phases, uint32_t max);
// Plans and runs one pass per phase; the number that committed.
int psx_mod_render_pass_frame(CPUState* ctx, const PsxRenderPassFrameRequest* request, PsxRenderPassFn fn,
                              void* user);
int psx_mod_render_stereo_status(void);
int psx_mod_render_view_offset(int32_t x, int32_t y, int32_t z);
int psx_mod_render_view(const PsxRenderView* view);
int psx_mod_run_guest_span(CPUState* ctx, uint32_t start, uint32_t stop);
int psx_mod_set_render_pass_netplay(int allow);
// 1: a pass generation is shown when the display moved to the other buffer.
int psx_mod_set_render_pass_flip(unsigned flip);
// 1: a published stereo pair is shown side by side; 0: the ordinary picture.
int psx_mod_set_stereo_presentation(unsigned mode);
// Nonzero: local pairs are shown side by side in an 8:3 area, the ordinary
// picture twice when no fresh pair exists.
int psx_mod_set_local_pair_presentation(int on);
// The cross-fade fallback is off: the presentation was just set to hold for passes.
void render_pass_crossfade_off(void);
int render_pass_netplay_enabled(void);
int psx_mod_local_view_scope(void);

void render_pass_get_stats(RenderPassStats* out);
RenderStereoStats* render_stereo_get_stats(RenderStereoStats* out);
void render_pass_reset_session(void);
int render_pass_verification_enabled(void);
// The host's answer to "is presentation fast-forwarding" (null: never).
void render_pass_set_fast_forward_query(int (*query)(void));

// The device-read gate the memory bus asks while a pass runs: 1 when the read may proceed.
int render_pass_mmio_read_allowed(uint32_t address, int width);

}  // extern "C"

namespace render_pass {
// 1 when committed. kind: -1 pass, -2 local view, 0/1 stereo eyes, 2/3 local-pair views.
int render_transaction(CPUState* ctx, const PsxRenderRect* rect, PsxRenderPassFn fn, void* user, int kind);
int transaction_status(int type);
// Installs the isolation gates into the memory bus (done at session reset).
void install_bus_gates();
// Called by the bus gate on a refused device read: counts it and leaves the
// callback when the abort is armed.
void device_read_refused(uint32_t address, int width);
}  // namespace render_pass
