#pragma once
// The arithmetic of presentation-only frame blending: the presents of one
// guest frame, each with a blend weight between the previous and the current
// picture, and the tracker that learns from VBlank to VBlank how many VBlanks
// a guest frame lasts. The renderer owns one of each; times are
// performance-counter ticks.
#include <cstdint>

extern "C" {

struct FrameInterpolationSchedule {
    double phase_anchor;    // end of the current phase, where the next begins on time
    double next_present;    // the next present slot
    double phase_start;
    double phase_end;
    double present_period;  // ticks between presents; 0 or less: inactive
    double blend_start;     // weight at phase_start, 0..1
    double blend_end;       // weight at phase_end, never below blend_start
};

struct FrameFlipTracker {
    uint32_t vblanks_since_flip;  // saturates at 65535
    uint32_t cadence;             // VBlanks per guest frame, 1..4
    uint32_t flips;               // new guest frames seen
};

void frame_interpolation_schedule_reset(FrameInterpolationSchedule* s);
// One guest frame's phase blending fully from the previous picture to the current.
int frame_interpolation_schedule_begin(FrameInterpolationSchedule* s, uint64_t now, uint64_t ticks_per_second,
                                       double source_hz, double target_hz);
// One guest frame's phase with the weights blend_lo .. blend_hi; 1 when valid.
int frame_interpolation_schedule_begin_phase(FrameInterpolationSchedule* s, uint64_t now, uint64_t ticks_per_second,
                                             double source_hz, double target_hz, double blend_lo, double blend_hi);
// The next present of the phase and its weight; 0 when the phase has none left.
int frame_interpolation_schedule_next(FrameInterpolationSchedule* s, uint64_t now, uint64_t* out_time,
                                      float* out_weight);
// A reached present slot not after limit (not consumed); missed slots are skipped.
int frame_interpolation_schedule_due(FrameInterpolationSchedule* s, uint64_t now, uint64_t* out_time, double limit);
void frame_interpolation_schedule_consume(FrameInterpolationSchedule* s);
// The phase's end to the nearest tick; 0 when unset.
uint64_t frame_interpolation_schedule_end(const FrameInterpolationSchedule* s);

void frame_flip_tracker_reset(FrameFlipTracker* t);
// Whether the VBlank shows a new guest frame.
int frame_flip_is_new_frame(int size_changed, int no_valid_capture, int forced, int origin_x, int origin_y,
                            int prev_origin_x, int prev_origin_y);
// Once per VBlank: the position in the guest frame (returned, in VBlanks) and
// the blend range of this VBlank (out_pos .. out_next).
uint32_t frame_flip_tracker_vblank(FrameFlipTracker* t, int new_frame, double* out_pos, double* out_next);

}  // extern "C"
