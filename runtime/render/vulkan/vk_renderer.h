#pragma once
// The Vulkan renderer: the VK_BACKEND table the GPU draws through, its Vulkan
// context, presentation and the entries the host calls. Everything runs on the
// emulation thread.
#include <cstdint>

#include "runtime/gpu/gpu_backend.h"

namespace platform {
struct Window;
}

extern "C" {

extern const GpuBackend VK_BACKEND;
const GpuBackend* vk_backend_get(void);
// Makes the GPU layer find VK_BACKEND when it selects the Vulkan renderer.
void vk_renderer_install(void);

// What the renderer needs of the host: overlay images (0xAARRGGBB pixels;
// nonzero when there is an image), the end of an overlay pass, the video
// telemetry and whether netplay runs. Unset members keep do-nothing defaults.
struct VkHostHooks {
    int (*overlay[5])(const uint32_t** pixels, int* w, int* h);  // message, volume, rewind, menu, recording
    float (*rewind_slide)(void);
    void (*present_done)(void);
    void (*telemetry_compose)(uint32_t scale, uint32_t w, uint32_t h);
    void (*telemetry_present)(int ok);
    int (*netplay_active)(void);
};
void vk_renderer_set_host_hooks(const VkHostHooks* hooks);

// Context. window null: an off-screen device without a swapchain (tests,
// headless checks); presents then only flush the drawing.
void vk_renderer_set_present_mode(int32_t mode);
int32_t vk_renderer_init_context(platform::Window* window);
void vk_renderer_shutdown(void);
// 1 while the context and every renderer resource exist.
int32_t vk_renderer_ready(void);

// VRAM coherence.
void vk_renderer_sync_cpu(void);
void vk_renderer_restage_vram_after_savestate(void);

// Presentation.
void vk_renderer_set_display_aspect(int32_t num, int32_t den);
int32_t vk_renderer_present_vram(int32_t x, int32_t y, int32_t w, int32_t h, int32_t linear, int32_t force_4_3);
void vk_renderer_present_cpu(const uint32_t* pixels, int32_t w, int32_t h, int32_t linear, int32_t force_4_3);
int32_t vk_renderer_present_wide(int32_t key, int32_t y, int32_t h, int32_t linear);
void vk_renderer_present_blank(void);
// Shows the last presented picture again, with the overlays of now; 0 when
// there is none (no present yet, or the last one was a blank frame).
int32_t vk_renderer_present_hold_last(void);
// The last n per-frame records as a JSON array; returns the full text length.
int32_t vk_perf_json(char* buf, int32_t size, int32_t n);

// The letterbox rectangle {x0, y0, x1, y1} of a num:den picture in a W x H target.
void vk_letterbox(int32_t W, int32_t H, int32_t num, int32_t den, int32_t out[4]);

}  // extern "C"
