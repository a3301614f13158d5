/*
 * Copies the switches that are set in the environment over the matching option globals and leaves
 * the others alone, so it must run after other writers of those globals.
 */
#include "present/pacing_env.h"

#include <cstdlib>

#include "config/host_options.h"
#include "present/title_options.h"

namespace present {

namespace {

constexpr int kLowestInterpolationRate = 90;

// An empty variable counts as set and reads as 0.
bool env_int(const char* name, int& out)
{
    const char* v = std::getenv(name);
    if (!v) return false;
    out = std::atoi(v);
    return true;
}

}  // namespace

void apply_pacing_env_overrides()
{
    int v = 0;
    if (env_int("PSX_LOW_LATENCY_INPUT", v)) g_low_latency_input = v != 0;
    if (env_int("PSX_VSYNC", v)) g_video_vsync = v;
    if (env_int("PSX_SMOOTH_60FPS", v)) g_smooth_60fps = v != 0;
    if (env_int("PSX_FRAME_INTERPOLATION", v)) g_frame_interpolation = v != 0;
    if (env_int("PSX_FRAME_INTERPOLATION_FPS", v) && (v == 0 || v >= kLowestInterpolationRate))
        g_frame_interpolation_fps = v;
}

}  // namespace present
