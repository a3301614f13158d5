#pragma once
// Presentation settings and backend flags that the per-VBlank frame reads.
// Start-up and the live video settings fill them; the frame only reads them.
#include <cstdint>

#include "config/host_options.h"
#include "host/host_globals.h"

namespace platform {
struct Window;
}

// The one game window; null in headless runs and before start-up creates it.
extern platform::Window* sdl_window;

extern int g_gl_active;  // 1 while the OpenGL backend presents
extern int g_vk_active;  // 1 while the Vulkan backend presents

extern int g_video_scale;       // internal-resolution scale, 1 at start
extern int g_video_aa;          // texture smoothing, handed to the texture's scale mode
extern int g_video_aspect_num;  // display aspect, 4:3 at start
extern int g_video_aspect_den;
extern int g_video_depth24_trailing_margin;  // 8 at start
extern int g_video_depth24_trailing_margin_set;

extern int g_render_thread;
extern int g_render_thread_frames;
extern int g_present_thread;
extern int g_present_thread_slots;
extern int g_frame_generation;
extern int g_frame_interpolation;
extern int g_frame_interpolation_blend;
extern int g_frame_interpolation_fps;
extern int g_mod_native_vblank_rate;  // non-zero: a mod paces the guest
