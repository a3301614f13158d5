/*
 * Holds the presentation state as it stands before start-up fills it: no window, neither backend
 * active, scale 1, a 4:3 picture, and threading, frame generation and interpolation at zero.
 */
#include "host/host_video_globals.h"

platform::Window* sdl_window = nullptr;

int g_gl_active = 0;
int g_vk_active = 0;

int g_video_scale = 1;
int g_video_aa = 1;
int g_video_aspect_num = 4;
int g_video_aspect_den = 3;
int g_video_depth24_trailing_margin = 8;
int g_video_depth24_trailing_margin_set = 0;

int g_render_thread = 0;
int g_render_thread_frames = 0;
int g_present_thread = 0;
int g_present_thread_slots = 0;
int g_frame_generation = 0;
int g_frame_interpolation = 0;
int g_frame_interpolation_blend = 0;
int g_frame_interpolation_fps = 0;
int g_mod_native_vblank_rate = 0;
