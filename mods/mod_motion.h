#pragma once
// Motion tracking for mods: values in guest RAM are recorded once per guest
// frame, paired with the previous frame's, checked for plausible movement and
// blended back for an in-between fraction.
#include <cstdint>

#include "runtime/render/passes/motion_blend.h"

extern "C" {

struct MotionSet;

struct MotionStats {
    uint32_t entries, pairs, rejected, unmatched, distance;
};

uint32_t psx_motion_identity(uint32_t a, uint32_t b, uint32_t c);
MotionSet* psx_motion_set_create(uint32_t capacity);
void psx_motion_set_destroy(MotionSet* set);
void psx_motion_invalidate(MotionSet* set);
void psx_motion_begin(MotionSet* set, uint32_t frame);
int psx_motion_track(MotionSet* set, int type, uint32_t address, uint32_t key);
void psx_motion_read_matrix(uint32_t address, PSXMotionMatrix* matrix);
void psx_motion_write_matrix(uint32_t address, const PSXMotionMatrix* matrix, int with_rotation);
uint32_t psx_motion_prepare(MotionSet* set, const double* limits, MotionStats* stats);
void psx_motion_apply(MotionSet* set, double x);
uint32_t psx_motion_blend_at(MotionSet* set, int type, uint32_t address, void* out, double x);

}  // extern "C"
