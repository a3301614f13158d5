#pragma once
// Present dispatch: the last part of every windowed frame turns the GPU's
// display area into a picture in the window, paced to wall-clock time, with one
// black frame for a disabled display.
#include <cstdint>

extern "C" {

extern uint32_t g_present_slow_count;

// Paces and presents one frame; returns whether the present stage was reached.
bool present_dispatch(bool fast_forward, bool already_paced, int pad_word);
// Gives the OpenGL renderer the host's on-screen images, pacing and shot mailbox.
void present_gl_hooks_install(void);
// The next frame is shown even if the display is disabled (after a state load).
void present_force_after_load(void);
// Shows the last software picture again; false when there is none to show.
bool present_software_hold_last(void);
// Clears per-session presentation state.
void present_session_reset(void);
// Forgets the cached PSX_FRAME_BLEND switch so that it is read again (tests).
void present_forget_env(void);

}  // extern "C"
