/*
 * Defines the window pointer, backend flags and presentation settings with their start-up values.
 */
#include "present/video_state.h"

platform::Window* sdl_window = nullptr;

int g_gl_active = 0;
int g_vk_active = 0;

int g_render_thread_frames = 0;
int g_present_thread_slots = 0;
int g_frame_interpolation_blend = 0;
int g_mod_native_vblank_rate = 0;
