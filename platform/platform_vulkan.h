#pragma once
// The Vulkan loader and window surface. With a window they come from SDL; an
// off-screen renderer (no window) opens the system loader itself.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct Window;

// Loads the Vulkan loader; false with the reason when there is none.
bool vulkan_load(Window* window);
void vulkan_unload();
// vkGetInstanceProcAddr of the loaded loader, null when none.
void* vulkan_get_instance_proc_addr();
// The instance extensions the window system needs; false when SDL cannot say.
// Without a window the list is empty.
bool vulkan_instance_extensions(Window* window, std::vector<std::string>* names);
// Creates a VkSurfaceKHR for the window (written as a 64-bit handle).
bool vulkan_create_surface(Window* window, void* instance, uint64_t* surface);
// The window's size in pixels.
void vulkan_drawable_size(Window* window, int* w, int* h);

}  // namespace platform
