#pragma once
// Presentation settings and backend flags that the per-VBlank frame reads.
// Start-up and the live video settings fill them; the frame only reads them.
// The title's and the player's video values come from their own headers.
#include <cstdint>

#include "present/run_mode.h"
#include "present/present_config.h"

namespace platform {
struct Window;
}

// The one game window; null in headless runs and before start-up creates it.
extern platform::Window* sdl_window;

extern int g_gl_active;  // 1 while the OpenGL backend presents
extern int g_vk_active;  // 1 while the Vulkan backend presents

extern int g_render_thread_frames;
extern int g_present_thread_slots;
extern int g_frame_interpolation_blend;
extern int g_mod_native_vblank_rate;  // non-zero: a mod paces the guest
