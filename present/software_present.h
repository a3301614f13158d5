#pragma once
// The software presentation path: an SDL 2D renderer, a streaming texture and a
// staging buffer that the present dispatch fills with the display area, plus
// the 24-bit (movie) scan-out staging and its short black-out at a movie start.
#include <cstdint>

#include "runtime/gpu/gpu.h"

namespace platform {
struct Window;
struct Renderer;
struct Texture;
struct Rect;
}  // namespace platform

extern platform::Renderer* sdl_renderer;
extern platform::Texture* sdl_texture;
extern int32_t sdl_texture_width;
extern int32_t sdl_texture_height;
extern uint32_t* sdl_pixel_buf;
extern uint64_t sdl_pixel_buf_capacity;
extern int32_t g_logical_w;

// Bit 1 of flags turns vsync on; the third argument is unused.
platform::Renderer* psx_sdl_create_renderer(platform::Window* window, int flags, unsigned extra);
bool ensure_sdl_pixel_buf_capacity(uint64_t pixels);
int ensure_sdl_present_texture(int w, int h);
int ensure_sw_sdl_present();
void psx_sdl_render_copy(platform::Renderer* renderer, platform::Texture* texture,
                         const platform::Rect* src, const platform::Rect* dst);
void software_present_with_telemetry(platform::Renderer* renderer);
void depth24_cutover_tick(int depth24_now);
void depth24_stage_scanout(const GpuDisplayInfo* info, uint32_t* dst, uint32_t row_pixels);

// The software path's renderer, or null when another backend presents.
platform::Renderer* sw_present_renderer();
// Releases renderer, texture and staging buffer (session teardown and tests).
void sw_present_release();
// Clears the 24-bit black-out state for a new session.
void depth24_cutover_reset();
// After a state load: the black-out starts over from whether a movie shows now.
void depth24_cutover_restart(int32_t prev_mdec);
void depth24_cutover_clear_blank();
