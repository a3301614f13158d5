#pragma once
// Pacing switches from the environment, so that they win over the settings and
// over the baseline a session restores.

namespace present {

// Each applied only when set, read as a decimal number (text that is not one
// reads as 0): PSX_LOW_LATENCY_INPUT, PSX_VSYNC, PSX_SMOOTH_60FPS,
// PSX_FRAME_INTERPOLATION, and PSX_FRAME_INTERPOLATION_FPS (0 or at least 90;
// other rates are ignored).
void apply_pacing_env_overrides();

}  // namespace present
