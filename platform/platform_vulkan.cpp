/*
 * Obtains vkGetInstanceProcAddr either through SDL, when there is a window, or by opening the
 * system loader directly. Load comes first; vulkan_unload then releases whichever route was used
 * and resets the shared state so that loading can start again.
 */
#include "platform/platform_vulkan.h"

#include <dlfcn.h>

#include <SDL_vulkan.h>

#include "platform/sdl_window.h"

namespace platform {

namespace {

void* s_dl = nullptr;          // the loader opened without SDL
bool s_sdl_loaded = false;
void* s_gipa = nullptr;

}  // namespace

bool vulkan_load(Window* window)
{
    if (window) {
        // SDL counts its library loads, so s_sdl_loaded records that one unload is owed.
        if (SDL_Vulkan_LoadLibrary(nullptr) != 0) return false;
        s_sdl_loaded = true;
        s_gipa = SDL_Vulkan_GetVkGetInstanceProcAddr();
        return true;
    }
    // The versioned name is what a runtime install provides; the plain one often comes only with
    // development packages, so it is tried second.
    for (const char* name : {"libvulkan.so.1", "libvulkan.so"}) {
        s_dl = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (s_dl) break;
    }
    if (!s_dl) return false;
    s_gipa = dlsym(s_dl, "vkGetInstanceProcAddr");
    return true;
}

void vulkan_unload()
{
    if (s_sdl_loaded) SDL_Vulkan_UnloadLibrary();
    if (s_dl) dlclose(s_dl);
    s_sdl_loaded = false;
    s_dl = nullptr;
    s_gipa = nullptr;
}

void* vulkan_get_instance_proc_addr() { return s_gipa; }

bool vulkan_instance_extensions(Window* window, std::vector<std::string>* names)
{
    names->clear();
    if (!window) return true;
    unsigned count = 0;
    // The first call, without a buffer, only asks for the count; the second fills a list of that
    // size.
    if (!SDL_Vulkan_GetInstanceExtensions(window->sdl, &count, nullptr)) return false;
    std::vector<const char*> list(count);
    if (!SDL_Vulkan_GetInstanceExtensions(window->sdl, &count, list.data())) return false;
    for (unsigned i = 0; i < count; ++i) names->emplace_back(list[i]);
    return true;
}

bool vulkan_create_surface(Window* window, void* instance, uint64_t* surface)
{
    if (!window) return false;
    VkSurfaceKHR s = 0;
    if (!SDL_Vulkan_CreateSurface(window->sdl, static_cast<VkInstance>(instance), &s)) return false;
    *surface = uint64_t(s);
    return true;
}

void vulkan_drawable_size(Window* window, int* w, int* h)
{
    int ww = 0, hh = 0;
    if (window) SDL_Vulkan_GetDrawableSize(window->sdl, &ww, &hh);
    *w = ww;
    *h = hh;
}

}  // namespace platform
