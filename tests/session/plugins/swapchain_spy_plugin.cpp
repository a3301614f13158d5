// Preloaded into the program: notes the present mode of each Vulkan swapchain
// the program makes (one line, the mode's number, in the file
// TEST_SWAPCHAIN_LOG names), by handing out its own vkCreateSwapchainKHR from
// the loader entry SDL gives the program, and passes every call on.
#include <dlfcn.h>
#include <vulkan/vulkan.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

PFN_vkGetInstanceProcAddr s_real_gipa = nullptr;
PFN_vkGetDeviceProcAddr s_real_gdpa = nullptr;
PFN_vkCreateSwapchainKHR s_real_create = nullptr;

VKAPI_ATTR VkResult VKAPI_CALL spy_create(VkDevice device, const VkSwapchainCreateInfoKHR* info,
                                          const VkAllocationCallbacks* allocator, VkSwapchainKHR* out)
{
    if (const char* path = std::getenv("TEST_SWAPCHAIN_LOG")) {
        if (FILE* f = std::fopen(path, "a")) {
            std::fprintf(f, "%d\n", info ? int(info->presentMode) : -1);
            std::fclose(f);
        }
    }
    return s_real_create ? s_real_create(device, info, allocator, out) : VK_ERROR_INITIALIZATION_FAILED;
}

// The swapchain entry, wherever the program asks for it (instance or device level).
PFN_vkVoidFunction swap_in(const char* name, PFN_vkVoidFunction real)
{
    if (!real || !name) return real;
    if (std::strcmp(name, "vkCreateSwapchainKHR") == 0) {
        s_real_create = reinterpret_cast<PFN_vkCreateSwapchainKHR>(real);
        return reinterpret_cast<PFN_vkVoidFunction>(spy_create);
    }
    return real;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL spy_gdpa(VkDevice device, const char* name)
{
    return swap_in(name, s_real_gdpa ? s_real_gdpa(device, name) : nullptr);
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL spy_gipa(VkInstance instance, const char* name)
{
    PFN_vkVoidFunction real = s_real_gipa ? s_real_gipa(instance, name) : nullptr;
    if (real && name && std::strcmp(name, "vkGetDeviceProcAddr") == 0) {
        s_real_gdpa = reinterpret_cast<PFN_vkGetDeviceProcAddr>(real);
        return reinterpret_cast<PFN_vkVoidFunction>(spy_gdpa);
    }
    return swap_in(name, real);
}

}  // namespace

extern "C" void* SDL_Vulkan_GetVkGetInstanceProcAddr(void)
{
    using Real = void* (*)(void);
    static const Real next = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "SDL_Vulkan_GetVkGetInstanceProcAddr"));
    s_real_gipa = next ? reinterpret_cast<PFN_vkGetInstanceProcAddr>(next()) : nullptr;
    return s_real_gipa ? reinterpret_cast<void*>(spy_gipa) : nullptr;
}
