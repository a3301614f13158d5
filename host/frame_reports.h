#pragma once
// The frame's opt-in reports, in their order: a periodic frame report
// (PSX_FRAME_REPORT_MS), the wall-clock exit timer, and the FPS readout in the
// window title, the on-screen status line and standard error.
#include <cstdint>

// The reports step of the per-VBlank frame.
void frame_reports_tick(uint64_t frame);

void frame_report_tick(uint64_t frame);
void fps_telemetry_tick(uint64_t frame);

// The FPS measurement starts again on the next frame.
void fps_readout_reset(void);
// Puts back the window title saved by the readout, if one was saved.
void fps_readout_restore_title(void);
void fps_readout_forget_title(void);

// Forgets everything read from the environment (tests).
void frame_reports_reset(void);
