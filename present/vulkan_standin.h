#pragma once
// The Vulkan renderer has no backend in this build: its session calls answer
// like a renderer that is not there.
#include <cstdint>

extern "C" {
void vk_renderer_set_display_aspect(int32_t numerator, int32_t denominator);
void vk_renderer_set_present_mode(int32_t swap_interval);
// No Vulkan renderer in this build: prints the reason and returns 0.
int32_t vk_renderer_init_context(void* window);
void vk_renderer_shutdown(void);
}
