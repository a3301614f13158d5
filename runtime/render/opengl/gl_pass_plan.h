#pragma once
// The arithmetic of in-between passes: which present slots of a source
// interval get a pass within the budget, the per-pass cost estimate, the
// generation slots and the choice of the two images a present blends.
#include <cstdint>

extern "C" {

struct RenderPassPlan {
    double first_present, present_period, base, span, cost, budget;
    uint32_t max_passes;
};

// One real frame and the committed passes after it, as images of one size.
struct RenderPassGeneration {
    int32_t valid, promoted;
    uint64_t order, start_cycle;
    int32_t src_x, src_y, src_w, src_h;
    int32_t rect_x, rect_y, rect_w, rect_h;
    int32_t capture_w, capture_h;
    int32_t wide;
    uint32_t count;
    uint32_t alpha[17];
    int32_t period, flip_expected;
    double base, span;
};

struct RenderPassCost {
    double estimate;
    double samples[3];
    uint32_t count;
    uint32_t warmup_skips;
    uint32_t plans_since_rewarm;
    uint32_t rewarm_interval;
    double rewarm_reference;
};

uint32_t render_pass_plan_phases(const RenderPassPlan* plan, uint32_t* out, uint32_t* wanted_out);
void render_pass_cost_add(RenderPassCost* cost, int32_t allocated, double ticks);
double render_pass_cost_estimate(const RenderPassCost* cost);
int32_t render_pass_cost_note_plan(RenderPassCost* cost);
double render_pass_budget(double spare, double prior, double span, double fraction);
double render_pass_ema(double avg, double sample);
// Images a generation may hold for a capture of w x h pixels (17 at most).
uint32_t render_pass_image_cap(int32_t w, int32_t h);
int32_t render_pass_generation_write(int32_t current, uint32_t valid_mask, const uint64_t* orders, int32_t n);
// Where a pass of phase alpha_q16 goes among count images: after every image
// of an equal or lower phase, never before image 1.
uint32_t render_pass_generation_insert_index(const uint32_t* alphas, uint32_t count, uint32_t alpha_q16);
int32_t render_pass_generation_oldest(uint32_t mask, const uint64_t* orders, int32_t n);
int32_t render_pass_gen_flip_matches(int32_t flip_expected, int32_t gen_x, int32_t gen_y, int32_t gen_wide,
                                     int32_t gen_w, int32_t gen_h, int32_t frame_x, int32_t frame_y,
                                     int32_t frame_wide, int32_t frame_w, int32_t frame_h);
int32_t render_pass_gen_select_mode(const uint32_t* alphas, uint32_t n, int32_t hold, uint32_t* lo, uint32_t* hi,
                                    double* weight, double phase);
int32_t render_pass_gen_select(const uint32_t* alphas, uint32_t n, uint32_t* lo, uint32_t* hi, double* weight,
                               double phase);
int32_t render_pass_select(const uint32_t* alphas, uint32_t n, uint32_t* lo, uint32_t* hi, double* weight,
                           double phase);

}  // extern "C"
