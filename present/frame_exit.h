#pragma once
// Ways a run ends on its own from inside the frame: the wall-clock limit of
// PSX_EXIT_AFTER_MS, and a frame-count limit (PSX_EXIT_AFTER_FRAMES) that ends
// the guest scheduler so the session closes normally, which tests and the
// headless demo rely on. The frame-count end can leave a picture of the last
// frame (PSX_EXIT_SHOT, default "psx_present_shot.png").
#include <cstdint>
#include <string>

extern "C" {
// The reports step of the per-VBlank frame; frame is the host frame number.
void exit_after_tick(uint64_t frame);
// The time limit alone, for the loops that hold the frame while a menu is open
// or the game is paused: the frames stand still there, the clock does not.
void exit_after_time_check(void);
// Forgets what was read from the environment (tests).
void exit_after_reset(void);
}

namespace present {

// Frames the scheduler ran before the frame-count limit ended it, 0 when the
// limit did not end this run.
uint64_t frame_exit_frames_run();
// Where the frame-count end wrote its picture; empty when none was written.
const std::string& frame_exit_shot_path();
// Writes the GPU's visible display area as an RGB PNG; false when the display
// has no area or the file cannot be written.
bool write_display_shot(const std::string& path);

}  // namespace present
