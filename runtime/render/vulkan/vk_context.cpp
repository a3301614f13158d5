// The Vulkan context: loader, instance, surface, device and queue, swapchain,
// command pools and the two frames in flight; shutdown in a fixed order.
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform_vulkan.h"
#include "runtime/render/vulkan/vk_internal.h"

// The root of all other lookups. It is null while no Vulkan library is loaded, and shutdown reads
// it that way.
PFN_vkGetInstanceProcAddr p_vkGetInstanceProcAddr = nullptr;
// Each command list expands to one global pointer per command, named p_ plus the Vulkan name. They
// hold null until the resolve functions below fill them.
#define VK_DEFINE_POINTER(name) PFN_##name p_##name = nullptr;
VK_GLOBAL_COMMANDS(VK_DEFINE_POINTER)
VK_INSTANCE_COMMANDS(VK_DEFINE_POINTER)
VK_SURFACE_COMMANDS(VK_DEFINE_POINTER)
VK_SWAPCHAIN_COMMANDS(VK_DEFINE_POINTER)
VK_DEVICE_COMMANDS(VK_DEFINE_POINTER)
#undef VK_DEFINE_POINTER

namespace vkr {

// The one context of the process. A null handle in it means "not created", which is what the
// shutdown code tests before it destroys anything.
Context g_ctx;

namespace {

constexpr uint32_t kMaxInstanceExtensions = 16;
// This and the next three constants size local arrays. The count a driver reports is cut to the
// array size before the second, filling call, so the driver cannot write past the end.
constexpr uint32_t kMaxPhysicalDevices = 8;
constexpr uint32_t kMaxQueueFamilies = 16;
constexpr uint32_t kMaxSurfaceFormats = 16;
constexpr uint32_t kMaxPresentModes = 8;

// Returns false so that the resolve macros can report a name and leave their function in one
// statement.
bool missing(const char* name)
{
    const std::string reason = std::string("missing ") + name;
    say(reason.c_str());
    return false;
}

// These commands exist before any instance does, so they are looked up with a null instance.
bool resolve_global()
{
#define VK_RESOLVE(name)                                                                   \
    p_##name = reinterpret_cast<PFN_##name>(p_vkGetInstanceProcAddr(nullptr, #name));     \
    if (!p_##name) return missing(#name);
    VK_GLOBAL_COMMANDS(VK_RESOLVE)
#undef VK_RESOLVE
    return true;
}

// Needs a created instance. Off-screen use passes false, and the surface commands then stay
// unresolved, so code that calls them has to test for a surface first.
bool resolve_instance(bool surface)
{
    VkInstance inst = g_ctx.instance;
#define VK_RESOLVE(name)                                                               \
    p_##name = reinterpret_cast<PFN_##name>(p_vkGetInstanceProcAddr(inst, #name));     \
    if (!p_##name) return missing(#name);
    // The first missing command returns from the middle of the list and leaves the later pointers
    // as they were. Shutdown therefore tests p_vkDestroyInstance and p_vkDestroySurfaceKHR as well
    // as the handles.
    VK_INSTANCE_COMMANDS(VK_RESOLVE)
    if (surface) {
        VK_SURFACE_COMMANDS(VK_RESOLVE)
    }
#undef VK_RESOLVE
    return true;
}

// Pointers obtained through vkGetDeviceProcAddr belong to this one device, so they must be
// resolved again after each device creation.
bool resolve_device(bool swapchain)
{
    VkDevice dev = g_ctx.dev;
#define VK_RESOLVE(name)                                                            \
    p_##name = reinterpret_cast<PFN_##name>(p_vkGetDeviceProcAddr(dev, #name));     \
    if (!p_##name) return missing(#name);
    VK_DEVICE_COMMANDS(VK_RESOLVE)
    if (swapchain) {
        VK_SWAPCHAIN_COMMANDS(VK_RESOLVE)
    }
#undef VK_RESOLVE
    return true;
}

// The first discrete GPU with a graphics queue that can present wins; without
// one, the first suitable device.
bool choose_device()
{
    uint32_t n = 0;
    p_vkEnumeratePhysicalDevices(g_ctx.instance, &n, nullptr);
    if (n == 0) {
        say("no Vulkan physical devices");
        return false;
    }
    // The first call only asks for the count, the second fills the array. Devices past the eighth
    // are not considered.
    if (n > kMaxPhysicalDevices) n = kMaxPhysicalDevices;
    VkPhysicalDevice devs[kMaxPhysicalDevices]{};
    p_vkEnumeratePhysicalDevices(g_ctx.instance, &n, devs);
    // 0 means nothing suitable yet, 1 a suitable device, 2 a suitable discrete one. The strict
    // comparison below keeps the earlier device on a tie: with scores 1, 2, 2 the second device is
    // taken and the third is not.
    int best = 0;
    for (uint32_t i = 0; i < n; ++i) {
        VkPhysicalDeviceProperties props{};
        p_vkGetPhysicalDeviceProperties(devs[i], &props);
        uint32_t nf = 0;
        p_vkGetPhysicalDeviceQueueFamilyProperties(devs[i], &nf, nullptr);
        if (nf > kMaxQueueFamilies) nf = kMaxQueueFamilies;
        VkQueueFamilyProperties fams[kMaxQueueFamilies]{};
        p_vkGetPhysicalDeviceQueueFamilyProperties(devs[i], &nf, fams);
        int family = -1;
        // Stops at the first family that can do both jobs, because the rest of the code uses a
        // single queue for graphics and presenting.
        for (uint32_t f = 0; f < nf && family < 0; ++f) {
            if (!(fams[f].queueFlags & VK_QUEUE_GRAPHICS_BIT)) continue;
            // Without a surface there is nothing to present to, so graphics support alone is
            // enough.
            VkBool32 present = VK_TRUE;
            if (g_ctx.surface) {
                // Preset to false so that a failed query counts as "cannot present".
                present = VK_FALSE;
                p_vkGetPhysicalDeviceSurfaceSupportKHR(devs[i], f, g_ctx.surface, &present);
            }
            if (present) family = int(f);
        }
        if (family < 0) continue;
        const int score = props.deviceType == VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU ? 2 : 1;
        if (score > best) {
            // The device and its family index are stored together, since a family index means
            // nothing on another device.
            best = score;
            g_ctx.phys = devs[i];
            g_ctx.qfam = uint32_t(family);
        }
    }
    if (!best) {
        say("no graphics+present queue family");
        return false;
    }
    // Kept for memory_type(), which searches this table on each allocation.
    p_vkGetPhysicalDeviceMemoryProperties(g_ctx.phys, &g_ctx.memprops);
    VkPhysicalDeviceProperties props{};
    p_vkGetPhysicalDeviceProperties(g_ctx.phys, &props);
    std::printf("lumivane: vulkan: device = %s\n", props.deviceName);
    std::fflush(stdout);
    return true;
}

bool create_device()
{
    const float priority = 1.0f;
    VkDeviceQueueCreateInfo q{};
    q.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
    q.queueFamilyIndex = g_ctx.qfam;
    q.queueCount = 1;
    q.pQueuePriorities = &priority;
    // The only extension requested. Off-screen the count below is 0, and Vulkan then ignores the
    // name.
    const char* ext = VK_KHR_SWAPCHAIN_EXTENSION_NAME;
    // The pack pass stores 16-bit words; that storage format needs the extended formats.
    VkPhysicalDeviceFeatures features{};
    features.shaderStorageImageExtendedFormats = VK_TRUE;
    VkDeviceCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
    ci.queueCreateInfoCount = 1;
    ci.pQueueCreateInfos = &q;
    ci.enabledExtensionCount = g_ctx.surface ? 1 : 0;
    ci.ppEnabledExtensionNames = &ext;
    ci.pEnabledFeatures = &features;
    // The handle is put back to null on failure because vk_renderer_shutdown() takes a non-null
    // device as one to wait on and destroy.
    if (p_vkCreateDevice(g_ctx.phys, &ci, nullptr, &g_ctx.dev) != VK_SUCCESS) {
        g_ctx.dev = VK_NULL_HANDLE;
        say("vkCreateDevice failed");
        return false;
    }
    return true;
}

// Makes one command buffer, two semaphores and a fence per frame in flight. On failure, what was
// already made stays in g_ctx for shutdown to destroy.
bool create_sync()
{
    VkCommandBufferAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = g_ctx.cmd_pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = kFrames;
    if (p_vkAllocateCommandBuffers(g_ctx.dev, &ai, g_ctx.cmd) != VK_SUCCESS) {
        // Names both entries by hand, so it has to follow any change of kFrames.
        g_ctx.cmd[0] = g_ctx.cmd[1] = VK_NULL_HANDLE;
        say("vkAllocateCommandBuffers failed");
        return false;
    }
    VkSemaphoreCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    VkFenceCreateInfo fi{};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    // Created signalled, so that waiting for a frame that was never submitted returns at once
    // instead of blocking forever.
    fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    for (int i = 0; i < kFrames; ++i) {
        if (p_vkCreateSemaphore(g_ctx.dev, &si, nullptr, &g_ctx.sem_acquire[i]) != VK_SUCCESS ||
            p_vkCreateSemaphore(g_ctx.dev, &si, nullptr, &g_ctx.sem_render[i]) != VK_SUCCESS ||
            p_vkCreateFence(g_ctx.dev, &fi, nullptr, &g_ctx.fence[i]) != VK_SUCCESS) {
            say("sync object creation failed");
            return false;
        }
    }
    return true;
}

// Pools are bound to one queue family; buffers taken from them can be submitted only to queues of
// g_ctx.qfam.
bool create_pool(VkCommandPoolCreateFlags flags, VkCommandPool* pool)
{
    VkCommandPoolCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    ci.flags = flags;
    ci.queueFamilyIndex = g_ctx.qfam;
    if (p_vkCreateCommandPool(g_ctx.dev, &ci, nullptr, pool) == VK_SUCCESS) return true;
    *pool = VK_NULL_HANDLE;
    return false;
}

// Builds the context step by step, each step using handles from the ones before. A null window
// selects off-screen use, with no surface and no swapchain. It returns 0 at the first failure
// without cleaning up; its caller does that through vk_renderer_shutdown().
int init_context(platform::Window* window)
{
    g_ctx.win = window;
    if (!platform::vulkan_load(window)) {
        say("SDL_Vulkan_LoadLibrary failed (no Vulkan ICD?)");
        return 0;
    }
    p_vkGetInstanceProcAddr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(platform::vulkan_get_instance_proc_addr());
    if (!p_vkGetInstanceProcAddr) {
        say("no vkGetInstanceProcAddr from SDL");
        return 0;
    }
    if (!resolve_global()) return 0;
    std::vector<std::string> ext_names;
    if (!platform::vulkan_instance_extensions(window, &ext_names)) {
        say("SDL_Vulkan_GetInstanceExtensions failed");
        return 0;
    }
    if (ext_names.size() > kMaxInstanceExtensions) ext_names.resize(kMaxInstanceExtensions);
    std::vector<const char*> exts;
    // These pointers refer to the strings inside ext_names, so that vector must not change until
    // vkCreateInstance has returned. That is why it is cut to size before this loop.
    for (const std::string& e : ext_names) exts.push_back(e.c_str());

    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "lumivane";
    app.apiVersion = VK_MAKE_API_VERSION(0, 1, 1, 0);
    VkInstanceCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ici.pApplicationInfo = &app;
    ici.enabledExtensionCount = uint32_t(exts.size());
    ici.ppEnabledExtensionNames = exts.empty() ? nullptr : exts.data();
    if (p_vkCreateInstance(&ici, nullptr, &g_ctx.instance) != VK_SUCCESS) {
        g_ctx.instance = VK_NULL_HANDLE;
        say("vkCreateInstance failed");
        return 0;
    }
    // Must come before the surface and device steps, which call through the pointers it sets.
    if (!resolve_instance(window != nullptr)) return 0;
    if (window) {
        uint64_t surface = 0;
        if (!platform::vulkan_create_surface(window, g_ctx.instance, &surface)) {
            say("SDL_Vulkan_CreateSurface failed");
            return 0;
        }
        // The platform layer hands the surface over as a 64-bit integer, which keeps Vulkan types
        // out of this exchange.
        g_ctx.surface = reinterpret_cast<VkSurfaceKHR>(surface);
    }
    // The surface has to exist by now, because choose_device() tests each queue family against it.
    if (!choose_device() || !create_device()) return 0;
    if (!resolve_device(window != nullptr)) return 0;
    // Index 0 is the only queue that create_device() asked for.
    p_vkGetDeviceQueue(g_ctx.dev, g_ctx.qfam, 0, &g_ctx.queue);
    // The reset flag lets each frame's command buffer be reset by itself instead of resetting the
    // whole pool.
    if (!create_pool(VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT, &g_ctx.cmd_pool)) {
        say("vkCreateCommandPool failed");
        return 0;
    }
    // For the short-lived buffers of begin_oneshot(). It must exist before create_vram_image(),
    // which already records a clear.
    if (!create_pool(VK_COMMAND_POOL_CREATE_TRANSIENT_BIT, &g_ctx.work_pool)) {
        say("vkCreateCommandPool(work) failed");
        return 0;
    }
    if (window && !create_swapchain()) return 0;
    // The order matters: create_render_targets() makes a view of the image that
    // create_vram_image() allocates.
    if (!create_sync() || !create_vram_image() || !create_render_targets()) return 0;
    // Set only when every step has succeeded. vk_renderer_ready() asks for this flag as well as
    // the one that create_render_targets() sets.
    g_ctx.ctx_ok = 1;
    say(window ? "instance/device/swapchain/VRAM + raw mirror/pipelines ready"
               : "instance/device/VRAM + raw mirror/pipelines ready (off-screen)");
    return 1;
}

}  // namespace

// Flushes after each line, so the message is out even if the process dies in the next driver call.
void say(const char* reason)
{
    std::printf("lumivane: vulkan: %s\n", reason);
    std::fflush(stdout);
}

// Needs a surface and a device. It picks format, size, image count and present mode from what the
// surface offers, then records the results in g_ctx. On failure the swapchain handle is null and
// the result is 0.
int create_swapchain()
{
    VkSurfaceCapabilitiesKHR caps{};
    p_vkGetPhysicalDeviceSurfaceCapabilitiesKHR(g_ctx.phys, g_ctx.surface, &caps);
    uint32_t nf = 0;
    p_vkGetPhysicalDeviceSurfaceFormatsKHR(g_ctx.phys, g_ctx.surface, &nf, nullptr);
    if (nf > kMaxSurfaceFormats) nf = kMaxSurfaceFormats;
    VkSurfaceFormatKHR formats[kMaxSurfaceFormats]{};
    p_vkGetPhysicalDeviceSurfaceFormatsKHR(g_ctx.phys, g_ctx.surface, &nf, formats);
    // The first format offered is the fallback; the loop replaces it when 8-bit BGRA in the sRGB
    // colour space is on offer.
    VkSurfaceFormatKHR chosen = nf ? formats[0] : VkSurfaceFormatKHR{VK_FORMAT_B8G8R8A8_UNORM,
                                                                    VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
    for (uint32_t i = 0; i < nf; ++i)
        if (formats[i].format == VK_FORMAT_B8G8R8A8_UNORM && formats[i].colorSpace == VK_COLOR_SPACE_SRGB_NONLINEAR_KHR)
            chosen = formats[i];
    g_ctx.sc_format = chosen.format;

    VkExtent2D extent = caps.currentExtent;
    // This width is Vulkan's way of saying that the swapchain decides the size, so the window's
    // drawable size is used.
    if (extent.width == 0xFFFFFFFFu) {
        int w = 0, h = 0;
        platform::vulkan_drawable_size(g_ctx.win, &w, &h);
        extent = {uint32_t(w), uint32_t(h)};
    }
    // One image above the minimum, so that acquiring waits less on the driver. A maximum of 0
    // means no limit: minimum 2 with maximum 0 gives 3, while minimum 2 with maximum 2 gives 2.
    uint32_t count = caps.minImageCount + 1;
    if (caps.maxImageCount != 0 && caps.maxImageCount < count) count = caps.maxImageCount;

    uint32_t nm = 0;
    p_vkGetPhysicalDeviceSurfacePresentModesKHR(g_ctx.phys, g_ctx.surface, &nm, nullptr);
    if (nm > kMaxPresentModes) nm = kMaxPresentModes;
    VkPresentModeKHR modes[kMaxPresentModes]{};
    p_vkGetPhysicalDeviceSurfacePresentModesKHR(g_ctx.phys, g_ctx.surface, &nm, modes);
    // A nonzero request asks for mailbox, zero for immediate.
    const VkPresentModeKHR wanted =
        g_ds.present_mode_req != 0 ? VK_PRESENT_MODE_MAILBOX_KHR : VK_PRESENT_MODE_IMMEDIATE_KHR;
    // FIFO is the one mode that Vulkan guarantees, so it stands when the wanted mode is not in the
    // list.
    VkPresentModeKHR mode = VK_PRESENT_MODE_FIFO_KHR;
    for (uint32_t i = 0; i < nm; ++i)
        if (modes[i] == wanted) mode = wanted;

    VkSwapchainCreateInfoKHR ci{};
    ci.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
    ci.surface = g_ctx.surface;
    ci.minImageCount = count;
    ci.imageFormat = chosen.format;
    ci.imageColorSpace = chosen.colorSpace;
    ci.imageExtent = extent;
    ci.imageArrayLayers = 1;
    ci.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    ci.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.preTransform = caps.currentTransform;
    ci.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
    ci.presentMode = mode;
    ci.clipped = VK_TRUE;
    if (p_vkCreateSwapchainKHR(g_ctx.dev, &ci, nullptr, &g_ctx.swapchain) != VK_SUCCESS) {
        g_ctx.swapchain = VK_NULL_HANDLE;
        say("vkCreateSwapchainKHR failed");
        return 0;
    }
    g_ctx.sc_extent[0] = int32_t(extent.width);
    g_ctx.sc_extent[1] = int32_t(extent.height);
    // The driver decides how many images it made: ask for all of them, keep at
    // most the handles there is room for, and refuse indices beyond those.
    uint32_t n = 0;
    p_vkGetSwapchainImagesKHR(g_ctx.dev, g_ctx.swapchain, &n, nullptr);
    std::vector<VkImage> images(n);
    if (n) p_vkGetSwapchainImagesKHR(g_ctx.dev, g_ctx.swapchain, &n, images.data());
    g_ctx.sc_count = n < uint32_t(kMaxSwapImages) ? n : uint32_t(kMaxSwapImages);
    for (uint32_t i = 0; i < g_ctx.sc_count; ++i) g_ctx.sc_images[i] = images[i];
    return 1;
}

// The images belong to the swapchain and go with it. Their old handles remain in sc_images, but a
// count of 0 marks none of them as valid. The GPU must have finished with them before this call.
void destroy_swapchain()
{
    if (g_ctx.swapchain) p_vkDestroySwapchainKHR(g_ctx.dev, g_ctx.swapchain, nullptr);
    g_ctx.swapchain = VK_NULL_HANDLE;
    g_ctx.sc_count = 0;
}

}  // namespace vkr

using namespace vkr;

extern "C" {

// Only stores the request; create_swapchain() reads it, so an existing swapchain keeps its mode
// until it is created again.
void vk_renderer_set_present_mode(int32_t mode) { g_ds.present_mode_req = mode; }

// Returns 1 when the context is complete and 0 otherwise. A second call builds nothing and reports
// the state of the existing context.
int32_t vk_renderer_init_context(platform::Window* window)
{
    if (g_ctx.dev || g_ctx.instance) {
        say("context already initialised");
        return g_ctx.ctx_ok;
    }
    const int ok = init_context(window);
    if (!ok) vk_renderer_shutdown();  // a partial context is released; the host then draws in software
    return ok;
}

int32_t vk_renderer_ready(void) { return g_ctx.ctx_ok && g_ctx.ready ? 1 : 0; }

// Destroys children before parents: objects of the device first, then the device, the surface and
// the instance, and the library last. Handles are tested because a failed init leaves only some of
// them set.
void vk_renderer_shutdown(void)
{
    if (g_ctx.dev) {
        // Vulkan forbids destroying objects that the GPU still uses, so submitted work is waited
        // for first.
        p_vkDeviceWaitIdle(g_ctx.dev);
        pp_release_swapchain();
        pp_release_all();
        vk_gpu_sync_internal();
        present_release_buffers();
        staging_destroy_all();
        wide_free_all();
        destroy_pipelines();
        destroy_images();
        for (int i = 0; i < kFrames; ++i) {
            if (g_ctx.sem_acquire[i]) p_vkDestroySemaphore(g_ctx.dev, g_ctx.sem_acquire[i], nullptr);
            if (g_ctx.sem_render[i]) p_vkDestroySemaphore(g_ctx.dev, g_ctx.sem_render[i], nullptr);
            if (g_ctx.fence[i]) p_vkDestroyFence(g_ctx.dev, g_ctx.fence[i], nullptr);
        }
        pp_release_swapchain();
        if (g_ctx.swapchain) destroy_swapchain();
        // Destroying a pool also frees the command buffers taken from it, so those are not
        // released one by one.
        if (g_ctx.work_pool) p_vkDestroyCommandPool(g_ctx.dev, g_ctx.work_pool, nullptr);
        if (g_ctx.cmd_pool) p_vkDestroyCommandPool(g_ctx.dev, g_ctx.cmd_pool, nullptr);
        p_vkDestroyDevice(g_ctx.dev, nullptr);
    }
    if (g_ctx.surface && p_vkDestroySurfaceKHR) p_vkDestroySurfaceKHR(g_ctx.instance, g_ctx.surface, nullptr);
    if (g_ctx.instance && p_vkDestroyInstance) p_vkDestroyInstance(g_ctx.instance, nullptr);
    // Has to be worked out before the next line, which clears the window pointer.
    const bool loaded = p_vkGetInstanceProcAddr != nullptr || g_ctx.win != nullptr;
    // Sets the handles back to their defaults, so that vk_renderer_init_context() accepts a new
    // start.
    g_ctx = Context{};
    // Draw-side bookkeeping that referred to GPU objects starts afresh.
    g_ds.vbase = g_ds.vcount = g_ds.tbase = g_ds.tcount = 0;
    g_ds.geo_bbox = Rect{};
    g_ds.pack_dirty = Rect{};
    g_ds.gpu_dirty = 0;
    g_ds.up_nrects = 0;
    // The next context uploads the whole CPU copy, so no band of the display is left on the CPU side; a
    // 24-bit flag kept from this context would drop the next context's first queued writes.
    g_ds.depth24_skip_up = 0;
    g_ds.d24_skip_fb = Rect{};
    if (loaded) platform::vulkan_unload();
    // The pointer led into the unloaded library. With it and the window both null, another
    // shutdown does not unload a second time.
    p_vkGetInstanceProcAddr = nullptr;
}

}  // extern "C"
