#pragma once
// The render-pass engine's session state, shared by its files.
#include <cstdint>

#include "runtime/hw/cycle_freeze.h"
#include "runtime/render/passes/render_pass.h"

namespace render_pass {

// The OpenGL renderer as the side transactions drive.
const RenderPassGlSide& opengl_side();

struct Session {
    RenderPassStats stats{};
    RenderStereoStats stereo{};
    RenderPassAttempt attempt{};
    RenderPassGlSide gl = opengl_side();
    int nesting = 0;
    int open_generation = 0;
    uint64_t plan_serial = 0;
    uint32_t plan_period = 0;
    int device_read_fault = 0;
    int restored_valid = 0;
    uint64_t restored_plan = 0, restored_cycle = 0, restored_stores = 0;
    int capture_only = 0, capture_pair = 0;
    int baseline_ready = 0;
    int baseline_enabled = -1;
    int local_scope = 0;
    int netplay_allowed = 0;
    int pair_under_way = 0;
    int crossfade = -1;  // the blend last asked of the presentation by a frame of passes
    CPUState* pass_cpu = nullptr;
    PsxCycleFreezeState freeze{};
};

extern Session g_session;

}  // namespace render_pass
