/*
 * Lets callers link without a Vulkan backend: context creation prints a reason and returns 0, the
 * rest do nothing.
 */
#include "present/vulkan_standin.h"

#include <cstdio>

extern "C" {

void vk_renderer_set_display_aspect(int32_t, int32_t) {}
void vk_renderer_set_present_mode(int32_t) {}
int32_t vk_renderer_init_context(void*)
{
    std::puts("lumivane: vulkan: this build has no Vulkan renderer");
    return 0;
}
void vk_renderer_shutdown(void) {}

}  // extern "C"
