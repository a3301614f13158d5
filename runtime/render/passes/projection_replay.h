#pragma once
// Projection replay: the GTE's perspective projections of a guest frame are
// recorded with the matrix they used and paired with the previous frame's;
// inside a render pass for an in-between image the same projection gets a
// blend of the two matrices, so objects appear where they were at that phase.
#include <cstdint>

#include "runtime/render/passes/motion_blend.h"

struct CPUState;

extern "C" {

struct ProjectionHistory;

struct ProjectionStats {
    uint32_t captured, matched, changed, unmatched, rejected, dropped, replayed;
};

ProjectionHistory* psx_projection_create(uint32_t capacity);
void psx_projection_destroy(ProjectionHistory* history);
void psx_projection_invalidate(ProjectionHistory* history);
void psx_projection_reset_session(void);
void psx_projection_capture_begin(ProjectionHistory* history);
void psx_projection_capture_end(ProjectionHistory* history, int frames, double max_move);
void psx_projection_replay_begin(ProjectionHistory* history, uint32_t phase);
void psx_projection_replay_end(ProjectionHistory* history);
void psx_projection_stats(const ProjectionHistory* history, ProjectionStats* stats);
int psx_projection_command(CPUState* cpu, uint32_t command);

}  // extern "C"
