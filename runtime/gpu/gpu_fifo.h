#pragma once
// The GP0 FIFO and draw-time model between the GP0 port and the command
// collector: command costs, the draw-time credit, the 16-word queue and the
// GPU's readiness for DMA.
#include <cstdint>

#include "runtime/native/dirty_ram_dispatch.h"

extern "C" {

struct GpuQueue {
    uint32_t words[16];
    uint32_t sources[16];
    uint32_t ranks[16];
    uint32_t count;
    int32_t credit;
    uint64_t last_cycle;
};
static_assert(sizeof(GpuQueue) == 208);

// Drawing state a command's cost is computed from.
struct GpuCostState {
    int32_t area_left, area_top, area_right, area_bottom;
    int32_t offset_x, offset_y;
    int32_t mask_flags;     // check mask << 1 | set mask
    int32_t skipped_field;  // interlace field not drawn, -1 when none
};

extern uint32_t gpu_draw_timing_on;
extern int32_t gpu_draw_credit;
extern uint64_t gpu_draw_cycle;
extern uint64_t gpu_dma_resume_at;
extern GpuQueue gpu_queue;
extern int32_t gpu_queue_quad_second;
extern uint32_t gpu_walk_quad_pending;
extern int32_t gpu_walk_quad_floor;
// Queue model switch and the reference list state it reads (set at power-on).
extern uint32_t source_gpu_queue_enabled;
// Which reference model the environment named: 0 none, 1 upload, 2 linked list, 3 quad.
extern uint32_t source_gpu_config;
extern uint32_t source_ll_incomplete_terminator;

void gpu_queue_service(void);
uint32_t gpu_queue_cycles_to_event(void);
uint32_t gpu_queue_has_space(void);
uint32_t gpu_dma_walk_ready(void);
int32_t gpu_dma_source_ll_ready(void);
int32_t gpu_set_draw_timing(int32_t on);
uint32_t gpu_draw_timing(void);
int32_t gpu_queue_command_cost(void);
int32_t source_gpu_command_polygon_cost(const GpuCostState* state, int32_t second);

// Power-on: the switch from the environment, the clock and DMA hooks, a reset.
void gpu_fifo_init(void);
// Power-on and GPU reset: credits 0, clocks at now, queue and walk gate empty.
void gpu_fifo_reset(void);
// GP1(01h): draw-time credit and clocks; with the queue model also the queue.
void gpu_fifo_reset_command_buffer(void);
// After a state image load: the draw-time credit restarts at now.
void gpu_fifo_after_state_load(void);

}  // extern "C"

namespace gpu {

// The execution-phase marker reads "GPU" while a word is processed.
class GpuPhase {
public:
    static constexpr int32_t EXEC_PHASE_GPU = 4;
    GpuPhase() : saved_(g_exec_phase) { g_exec_phase = EXEC_PHASE_GPU; }
    ~GpuPhase() { g_exec_phase = saved_; }
    GpuPhase(const GpuPhase&) = delete;
    GpuPhase& operator=(const GpuPhase&) = delete;

private:
    int32_t saved_;
};

}  // namespace gpu
