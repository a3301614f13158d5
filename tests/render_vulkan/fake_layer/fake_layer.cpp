// The context tests' Vulkan layer (see fake_layer.h). One instance and one
// device at a time, which is all the renderer makes.
#include "fake_layer.h"

#include <vulkan/vk_layer.h>

#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

using namespace fake_vk;

namespace {

// Sits between the Vulkan loader and the driver and passes the renderer's calls on. On the way it
// alters what the driver reports and fails chosen creations as the knobs ask, and notes in the
// record what was requested, made and destroyed. The loader gets the two GetProcAddr functions
// through negotiation, and these answer with the layer's own command or the next layer's. Creating
// the instance, then the device, fills the table of next commands, so a wrapper needs its level to
// exist first. Tests reach the same state through fake_vk_state.
State g_state;
// Set by a successful CreateInstance. Until then GetInstanceProcAddr can answer for the layer's
// own commands and for nothing else.
PFN_vkGetInstanceProcAddr g_next_gipa = nullptr;
// Set by a successful CreateDevice, which has to store it before resolve_next(true) looks up the
// device commands.
PFN_vkGetDeviceProcAddr g_next_gdpa = nullptr;
VkInstance g_instance = VK_NULL_HANDLE;
VkDevice g_device = VK_NULL_HANDLE;
// Refilled by each EnumeratePhysicalDevices call. A device's position here is the bit number that
// the device masks in the knobs use.
std::vector<VkPhysicalDevice> g_phys;  // the driver's devices, in its order
// Holds the type index the renderer asked for, not the one the driver was given, since
// AllocateMemory replaces a made-up index with 0.
std::vector<std::pair<VkDeviceMemory, uint32_t>> g_memtype;  // the reported type of each allocation

// Read afresh at every use, so a knob changed between two calls takes effect on the next one.
Knobs& knobs() { return g_state.knobs; }

// Counts a creation call and says whether it is the one to fail.
bool fails(const char* name)
{
    // The position in kCounted is also the position of the counter in record.calls, so the two
    // arrays must keep the same order and length.
    for (size_t i = 0; i < sizeof kCounted / sizeof kCounted[0]; ++i)
        if (std::strcmp(kCounted[i], name) == 0) {
            // Counted before the knob is looked at, so the record has the number of calls even
            // when nothing is set to fail. With fail at "vkCreateFence" and fail_nth at 2, the
            // first fence is made, the second fails and the third is made again.
            const int n = ++g_state.record.calls[i];
            return knobs().fail && std::strcmp(knobs().fail, name) == 0 && n == knobs().fail_nth;
        }
    // A name missing from kCounted is neither counted nor able to fail, so a new wrapper that
    // calls fails() needs its name listed there.
    return false;
}

// The next layer's (or the driver's) commands, resolved while the instance or
// the device is being made: afterwards the loader answers with the top of the
// chain, which is this layer again.
struct Next {
    // Compared as text by next_fn, so it must match the string the wrapper passes exactly.
    const char* name;
    // Null until resolve_next has run for this entry's level, and still null afterwards if the
    // next layer does not know the command, as may happen with an extension that was not enabled.
    PFN_vkVoidFunction fn;
    // Chooses the lookup: true goes through the device's GetProcAddr when a device is made, false
    // through the instance's when an instance is made.
    bool device;
};
// Every command that a wrapper forwards through next_i or next_d needs a row here, or the wrapper
// would call a null pointer. To intercept another command, add the row, write the wrapper, and
// list it in device_entry or GetInstanceProcAddr. vkUnmapMemory has a row without a wrapper
// because AllocateMemory calls it directly.
Next g_next[] = {
    {"vkEnumeratePhysicalDevices", nullptr, false},
    {"vkGetPhysicalDeviceProperties", nullptr, false},
    {"vkGetPhysicalDeviceQueueFamilyProperties", nullptr, false},
    {"vkGetPhysicalDeviceSurfaceSupportKHR", nullptr, false},
    {"vkGetPhysicalDeviceSurfaceCapabilitiesKHR", nullptr, false},
    {"vkGetPhysicalDeviceSurfaceFormatsKHR", nullptr, false},
    {"vkGetPhysicalDeviceSurfacePresentModesKHR", nullptr, false},
    {"vkDestroySurfaceKHR", nullptr, false},
    {"vkCreateXlibSurfaceKHR", nullptr, false},
    {"vkCreateXcbSurfaceKHR", nullptr, false},
    {"vkDestroyInstance", nullptr, false},
    {"vkGetPhysicalDeviceMemoryProperties", nullptr, false},
    {"vkGetPhysicalDeviceFormatProperties", nullptr, false},
    {"vkGetDeviceQueue", nullptr, true},
    {"vkCreateCommandPool", nullptr, true},
    {"vkAllocateCommandBuffers", nullptr, true},
    {"vkFreeCommandBuffers", nullptr, true},
    {"vkDestroyCommandPool", nullptr, true},
    {"vkCreateSemaphore", nullptr, true},
    {"vkCreateFence", nullptr, true},
    {"vkCreateSwapchainKHR", nullptr, true},
    {"vkDestroyDevice", nullptr, true},
    {"vkCreateImage", nullptr, true},
    {"vkDestroyImage", nullptr, true},
    {"vkGetImageMemoryRequirements", nullptr, true},
    {"vkBindImageMemory", nullptr, true},
    {"vkAllocateMemory", nullptr, true},
    {"vkFreeMemory", nullptr, true},
    {"vkCreateImageView", nullptr, true},
    {"vkDestroyImageView", nullptr, true},
    {"vkCreateBuffer", nullptr, true},
    {"vkDestroyBuffer", nullptr, true},
    {"vkGetBufferMemoryRequirements", nullptr, true},
    {"vkBindBufferMemory", nullptr, true},
    {"vkMapMemory", nullptr, true},
    {"vkUnmapMemory", nullptr, true},
    {"vkCreateRenderPass", nullptr, true},
    {"vkDestroyRenderPass", nullptr, true},
    {"vkCreateFramebuffer", nullptr, true},
    {"vkDestroyFramebuffer", nullptr, true},
    {"vkCreateSampler", nullptr, true},
    {"vkDestroySampler", nullptr, true},
    {"vkCreateDescriptorSetLayout", nullptr, true},
    {"vkDestroyDescriptorSetLayout", nullptr, true},
    {"vkCreateDescriptorPool", nullptr, true},
    {"vkDestroyDescriptorPool", nullptr, true},
    {"vkAllocateDescriptorSets", nullptr, true},
    {"vkCreatePipelineLayout", nullptr, true},
    {"vkDestroyPipelineLayout", nullptr, true},
    {"vkBeginCommandBuffer", nullptr, true},
    {"vkCmdPipelineBarrier", nullptr, true},
    {"vkCreateShaderModule", nullptr, true},
    {"vkCreateComputePipelines", nullptr, true},
};

// Fills one level of the table and leaves the other as it is. The caller must already have stored
// the handle and the next GetProcAddr for that level, as both are read from the globals. A second
// device resolves its rows again, which replaces the pointers of the first.
void resolve_next(bool device)
{
    for (Next& n : g_next)
        if (n.device == device)
            n.fn = device ? g_next_gdpa(g_device, n.name) : g_next_gipa(g_instance, n.name);
}

// A linear search with string compares on each forwarded call. It returns null both for a name
// that is not in the table and for a row not resolved yet.
PFN_vkVoidFunction next_fn(const char* name)
{
    for (const Next& n : g_next)
        if (std::strcmp(n.name, name) == 0) return n.fn;
    return nullptr;
}
// The cast is unchecked: F must be the function pointer type of the named command, because the
// table stores them all as PFN_vkVoidFunction. Use this one for instance rows.
template <typename F>
F next_i(const char* name)
{
    return reinterpret_cast<F>(next_fn(name));
}
// Does the same lookup as next_i. The separate name marks at the call site that the row is filled
// at device creation.
template <typename F>
F next_d(const char* name)
{
    return reinterpret_cast<F>(next_fn(name));
}

// A failed creation may leave anything in its output: the renderer must not keep it.
template <typename T>
T poisoned()
{
    // The value is not null, so a renderer that tests a handle against null before destroying it
    // would still pass this one on, and FAKE_VK_DESTROY can then recognise it by comparing.
    return reinterpret_cast<T>(uintptr_t(0xDEAD0000));
}
template <typename T>
void poison(T* handle)
{
    *handle = poisoned<T>();
}

// Turns a handle into its place in the driver's order. It relies on an earlier enumeration: before
// that, or with no_devices set, g_phys is empty and the answer is -1, so no device mask applies.
int device_index(VkPhysicalDevice pd)
{
    for (size_t i = 0; i < g_phys.size(); ++i)
        if (g_phys[i] == pd) return int(i);
    return -1;
}

// The driver's family behind a reported one: -1 for a made-up family.
int real_family(uint32_t f)
{
    // Without made-up families the renderer sees the driver's own list, so its index is already
    // the driver's.
    if (!knobs().nfamilies) return int(f);
    // With families {kGraphics, kReal}, index 1 maps to the driver's family 0, while index 0 is
    // made up and index 2 is past the end, so both give -1. The range check comes first to keep
    // the array read within the families in use.
    if (f >= knobs().nfamilies || knobs().families[f].kind != kReal) return -1;
    // Each reported family of kind kReal stands for the driver's first family, the same one whose
    // properties and present support are reported for it.
    return 0;
}

// Asks the driver for its full list on every call, even when the caller wants just the count, so
// that g_phys is complete before the device masks are consulted.
VKAPI_ATTR VkResult VKAPI_CALL EnumeratePhysicalDevices(VkInstance inst, uint32_t* n, VkPhysicalDevice* out)
{
    uint32_t all = 0;
    auto next = next_i<PFN_vkEnumeratePhysicalDevices>("vkEnumeratePhysicalDevices");
    next(inst, &all, nullptr);
    g_phys.assign(all, VK_NULL_HANDLE);
    next(inst, &all, g_phys.data());
    // The second call writes back how many handles it really filled, which can be fewer than the
    // first call announced, and the unfilled tail must not be reported.
    g_phys.resize(all);
    // Clearing g_phys, rather than just reporting zero, also makes device_index return -1 for a
    // device the renderer still holds.
    if (knobs().no_devices) g_phys.clear();
    if (!out) {
        *n = uint32_t(g_phys.size());
        return VK_SUCCESS;
    }
    // The usual Vulkan two-call pattern: the caller's *n is the room in out on entry and the
    // number written on return.
    const uint32_t k = *n < g_phys.size() ? *n : uint32_t(g_phys.size());
    for (uint32_t i = 0; i < k; ++i) out[i] = g_phys[i];
    *n = k;
    // With three devices and room for two, two are written and VK_INCOMPLETE tells the caller that
    // the list was cut.
    return k < g_phys.size() ? VK_INCOMPLETE : VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceProperties(VkPhysicalDevice pd, VkPhysicalDeviceProperties* p)
{
    next_i<PFN_vkGetPhysicalDeviceProperties>("vkGetPhysicalDeviceProperties")(pd, p);
    const int i = device_index(pd);
    // The mask can turn a device into a discrete one but leaves the others with the driver's own
    // type. With a mask of binary 10 the second device becomes discrete and the first is
    // untouched. The test against 32 keeps the shift within the width it is defined for.
    if (i >= 0 && i < 32 && (knobs().discrete_mask >> i & 1)) p->deviceType = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
}

VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceQueueFamilyProperties(VkPhysicalDevice pd, uint32_t* n,
                                                                  VkQueueFamilyProperties* out)
{
    auto next = next_i<PFN_vkGetPhysicalDeviceQueueFamilyProperties>("vkGetPhysicalDeviceQueueFamilyProperties");
    // With no made-up families the whole query, count included, belongs to the driver.
    if (!knobs().nfamilies) return next(pd, n, out);
    VkQueueFamilyProperties real{};
    // Room for one makes the driver fill in just its first family, which serves as the pattern for
    // the reported ones.
    uint32_t one = 1;
    next(pd, &one, &real);
    if (!out) {
        *n = knobs().nfamilies;
        return;
    }
    // A larger *n is lowered to the number that exists, while a smaller one stays and cuts the
    // list. This command returns void, so the cut is not signalled.
    if (*n > knobs().nfamilies) *n = knobs().nfamilies;
    for (uint32_t i = 0; i < *n; ++i) {
        // Queue count, timestamp bits and transfer granularity come from the driver even for a
        // made-up family. Only the flags are replaced below, and a kReal family keeps those too.
        out[i] = real;
        // A graphics family without the compute bit, and below it a compute family without the
        // graphics bit, let a test see whether the renderer insists on the capabilities it needs
        // within one family.
        if (knobs().families[i].kind == kGraphics) out[i].queueFlags = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_TRANSFER_BIT;
        if (knobs().families[i].kind == kCompute) out[i].queueFlags = VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT;
    }
}

// Replaces the driver's memory types with the list from the knobs but keeps its heaps. The array
// in the Vulkan structure holds VK_MAX_MEMORY_TYPES entries, so nmemtypes must not exceed that.
VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceMemoryProperties(VkPhysicalDevice pd, VkPhysicalDeviceMemoryProperties* p)
{
    next_i<PFN_vkGetPhysicalDeviceMemoryProperties>("vkGetPhysicalDeviceMemoryProperties")(pd, p);
    if (!knobs().nmemtypes) return;
    // Read before the loop overwrites entry 0. All made-up types share this heap, which fits
    // AllocateMemory taking every one of them from the driver's type 0.
    const uint32_t heap = p->memoryTypes[0].heapIndex;
    p->memoryTypeCount = knobs().nmemtypes;
    for (uint32_t i = 0; i < knobs().nmemtypes; ++i) p->memoryTypes[i] = {knobs().memtypes[i], heap};
}

// Takes depth-stencil attachment support away from the formats listed in the knob. Only optimal
// tiling is changed, and the other features of the format stay as the driver gave them.
VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceFormatProperties(VkPhysicalDevice pd, VkFormat f, VkFormatProperties* p)
{
    next_i<PFN_vkGetPhysicalDeviceFormatProperties>("vkGetPhysicalDeviceFormatProperties")(pd, f, p);
    // The list has a fixed length, and an entry of VK_FORMAT_UNDEFINED counts as unused, hence the
    // second half of the test.
    for (VkFormat hidden : knobs().no_ds_attachment)
        if (hidden == f && f != VK_FORMAT_UNDEFINED)
            p->optimalTilingFeatures &= ~VkFormatFeatureFlags(VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT);
}

// Answers in order of strength: a device in no_present_mask can present from no family, then come
// the made-up families, and with neither knob set the driver decides.
VKAPI_ATTR VkResult VKAPI_CALL GetPhysicalDeviceSurfaceSupportKHR(VkPhysicalDevice pd, uint32_t f, VkSurfaceKHR s,
                                                                  VkBool32* ok)
{
    auto next = next_i<PFN_vkGetPhysicalDeviceSurfaceSupportKHR>("vkGetPhysicalDeviceSurfaceSupportKHR");
    const int dev = device_index(pd);
    // A mask of binary 1 bars the first device and leaves the second to the checks below. An index
    // of -1 or of 32 and above skips the mask.
    if (dev >= 0 && dev < 32 && (knobs().no_present_mask >> dev & 1)) {
        *ok = VK_FALSE;
        return VK_SUCCESS;
    }
    if (!knobs().nfamilies) return next(pd, f, s, ok);
    *ok = VK_FALSE;
    // A family past the reported list is answered with no support and success, and the driver is
    // not asked about it.
    if (f >= knobs().nfamilies) return VK_SUCCESS;
    // The driver is asked about its family 0, the one real_family maps a kReal family to. A
    // made-up family has no driver counterpart, so it starts out as able to present.
    if (knobs().families[f].kind == kReal) next(pd, 0, s, ok);
    else *ok = VK_TRUE;
    // The present setting can only take support away. A kReal family marked present still reports
    // false if the driver said so.
    if (!knobs().families[f].present) *ok = VK_FALSE;
    return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL GetPhysicalDeviceSurfaceCapabilitiesKHR(VkPhysicalDevice pd, VkSurfaceKHR s,
                                                                       VkSurfaceCapabilitiesKHR* caps)
{
    // The driver fills the whole structure first, so the fields without a knob, such as the
    // transform and usage flags, stay true to the real surface.
    const VkResult r = next_i<PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR>(
        "vkGetPhysicalDeviceSurfaceCapabilitiesKHR")(pd, s, caps);
    if (knobs().caps_set) {
        // What is reported here may lie outside the driver's real limits, which is why
        // CreateSwapchainKHR asks the driver again and adjusts the count. A maximum of 0 means no
        // upper limit in Vulkan.
        caps->minImageCount = knobs().min_images;
        caps->maxImageCount = knobs().max_images;
    }
    // This special extent is how Vulkan says that the surface has no size of its own and takes
    // that of the swapchain, so the renderer has to choose one.
    if (knobs().extent_undefined) caps->currentExtent = {0xFFFFFFFFu, 0xFFFFFFFFu};
    return r;
}

// The two-call pattern for lists that come from the knobs. With three entries listed and *n at 2,
// two are copied, *n stays 2 and the result is VK_INCOMPLETE; with *n at 5, three are copied, *n
// becomes 3 and the result is success.
template <typename T>
VkResult report(const T* list, uint32_t count, uint32_t* n, T* out)
{
    if (!out) {
        *n = count;
        return VK_SUCCESS;
    }
    const uint32_t k = *n < count ? *n : count;
    for (uint32_t i = 0; i < k; ++i) out[i] = list[i];
    *n = k;
    return k < count ? VK_INCOMPLETE : VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL GetPhysicalDeviceSurfaceFormatsKHR(VkPhysicalDevice pd, VkSurfaceKHR s, uint32_t* n,
                                                                  VkSurfaceFormatKHR* out)
{
    // A flag of its own rather than a test for nformats being 0, so that an empty list can be
    // reported as well.
    if (!knobs().formats_set)
        return next_i<PFN_vkGetPhysicalDeviceSurfaceFormatsKHR>("vkGetPhysicalDeviceSurfaceFormatsKHR")(pd, s, n, out);
    return report(knobs().formats, knobs().nformats, n, out);
}

VKAPI_ATTR VkResult VKAPI_CALL GetPhysicalDeviceSurfacePresentModesKHR(VkPhysicalDevice pd, VkSurfaceKHR s,
                                                                       uint32_t* n, VkPresentModeKHR* out)
{
    // As with the formats, the flag lets a test report a surface with no present modes at all.
    if (!knobs().modes_set)
        return next_i<PFN_vkGetPhysicalDeviceSurfacePresentModesKHR>("vkGetPhysicalDeviceSurfacePresentModesKHR")(
            pd, s, n, out);
    return report(knobs().modes, knobs().nmodes, n, out);
}

VKAPI_ATTR void VKAPI_CALL DestroySurfaceKHR(VkInstance inst, VkSurfaceKHR s, const VkAllocationCallbacks* a)
{
    // A null surface is legal to destroy and was not counted when made, so it must not lower the
    // count.
    if (s) --g_state.record.surfaces;
    next_i<PFN_vkDestroySurfaceKHR>("vkDestroySurfaceKHR")(inst, s, a);
}

// The create info is passed on as a plain pointer and not looked into, so the Xlib headers are not
// needed here. The local function type differs from the official one in that parameter alone.
VKAPI_ATTR VkResult VKAPI_CALL CreateXlibSurfaceKHR(VkInstance inst, const void* ci, const VkAllocationCallbacks* a,
                                                    VkSurfaceKHR* s)
{
    using Fn = VkResult(VKAPI_PTR*)(VkInstance, const void*, const VkAllocationCallbacks*, VkSurfaceKHR*);
    // Both window system variants count under this one name, so a test can fail the surface
    // creation without knowing which of them the renderer uses.
    if (fails("vkCreate*SurfaceKHR")) return VK_ERROR_OUT_OF_HOST_MEMORY;
    const VkResult r = next_i<Fn>("vkCreateXlibSurfaceKHR")(inst, ci, a, s);
    if (r == VK_SUCCESS) ++g_state.record.surfaces;
    return r;
}

VKAPI_ATTR VkResult VKAPI_CALL CreateXcbSurfaceKHR(VkInstance inst, const void* ci, const VkAllocationCallbacks* a,
                                                   VkSurfaceKHR* s)
{
    using Fn = VkResult(VKAPI_PTR*)(VkInstance, const void*, const VkAllocationCallbacks*, VkSurfaceKHR*);
    if (fails("vkCreate*SurfaceKHR")) return VK_ERROR_OUT_OF_HOST_MEMORY;
    const VkResult r = next_i<Fn>("vkCreateXcbSurfaceKHR")(inst, ci, a, s);
    if (r == VK_SUCCESS) ++g_state.record.surfaces;
    return r;
}

// Device level.

VKAPI_ATTR void VKAPI_CALL GetDeviceQueue(VkDevice dev, uint32_t f, uint32_t i, VkQueue* q)
{
    // The index must be mapped just as CreateDevice mapped it, since the driver's device owns
    // queues in its own family and not in the reported one. An index without a real family goes on
    // unchanged.
    const int real = real_family(f);
    next_d<PFN_vkGetDeviceQueue>("vkGetDeviceQueue")(dev, real < 0 ? f : uint32_t(real), i, q);
}

VKAPI_ATTR VkResult VKAPI_CALL CreateCommandPool(VkDevice dev, const VkCommandPoolCreateInfo* ci,
                                                 const VkAllocationCallbacks* a, VkCommandPool* pool)
{
    if (fails("vkCreateCommandPool")) return poison(pool), VK_ERROR_OUT_OF_DEVICE_MEMORY;
    // The caller's structure is const and must keep the reported index, so the change is made in a
    // copy.
    VkCommandPoolCreateInfo c = *ci;
    const int real = real_family(c.queueFamilyIndex);
    // A made-up family has no queue behind it. CreateDevice refuses one in the same way.
    if (real < 0) return VK_ERROR_INITIALIZATION_FAILED;
    c.queueFamilyIndex = uint32_t(real);
    return next_d<PFN_vkCreateCommandPool>("vkCreateCommandPool")(dev, &c, a, pool);
}

// The record's count is set from this list's size after each change, so pairs are added and
// removed here and not counted separately. The pool is kept because destroying it frees its
// buffers without naming them.
std::vector<std::pair<VkCommandBuffer, VkCommandPool>> g_command_buffers;  // alive, with their pools

VKAPI_ATTR VkResult VKAPI_CALL AllocateCommandBuffers(VkDevice dev, const VkCommandBufferAllocateInfo* ai,
                                                      VkCommandBuffer* out)
{
    // Every slot the caller asked for is poisoned, not just the first, since a batch fails as a
    // whole.
    if (fails("vkAllocateCommandBuffers")) {
        for (uint32_t i = 0; i < ai->commandBufferCount; ++i) poison(&out[i]);
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    const VkResult r = next_d<PFN_vkAllocateCommandBuffers>("vkAllocateCommandBuffers")(dev, ai, out);
    if (r != VK_SUCCESS) return r;
    // Reached on success alone, so a failed batch leaves no trace in the list.
    for (uint32_t i = 0; i < ai->commandBufferCount; ++i) g_command_buffers.emplace_back(out[i], ai->commandPool);
    g_state.record.command_buffers = int(g_command_buffers.size());
    return r;
}

// Removes each listed buffer from the tracking before the driver frees it. Null entries are
// allowed by Vulkan and are skipped, and a handle that is not in the list changes nothing.
VKAPI_ATTR void VKAPI_CALL FreeCommandBuffers(VkDevice dev, VkCommandPool pool, uint32_t n, const VkCommandBuffer* cbs)
{
    for (uint32_t i = 0; i < n; ++i)
        for (size_t k = 0; k < g_command_buffers.size(); ++k)
            if (cbs[i] && g_command_buffers[k].first == cbs[i]) {
                g_command_buffers.erase(g_command_buffers.begin() + long(k));
                // The erase has moved the later entries down by one, so the scan stops there and
                // starts anew for the next handle.
                break;
            }
    g_state.record.command_buffers = int(g_command_buffers.size());
    next_d<PFN_vkFreeCommandBuffers>("vkFreeCommandBuffers")(dev, pool, n, cbs);
}

// A pool's buffers go with it.
VKAPI_ATTR void VKAPI_CALL DestroyCommandPool(VkDevice dev, VkCommandPool pool, const VkAllocationCallbacks* a)
{
    // Walks from the back so that an erase moves only entries already looked at. Going forwards,
    // the entry that slides into the freed place would be skipped.
    for (size_t k = g_command_buffers.size(); k-- > 0;)
        if (g_command_buffers[k].second == pool) g_command_buffers.erase(g_command_buffers.begin() + long(k));
    g_state.record.command_buffers = int(g_command_buffers.size());
    next_d<PFN_vkDestroyCommandPool>("vkDestroyCommandPool")(dev, pool, a);
}

VKAPI_ATTR VkResult VKAPI_CALL CreateSemaphore(VkDevice dev, const VkSemaphoreCreateInfo* ci,
                                               const VkAllocationCallbacks* a, VkSemaphore* s)
{
    if (fails("vkCreateSemaphore")) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    return next_d<PFN_vkCreateSemaphore>("vkCreateSemaphore")(dev, ci, a, s);
}

VKAPI_ATTR VkResult VKAPI_CALL CreateFence(VkDevice dev, const VkFenceCreateInfo* ci, const VkAllocationCallbacks* a,
                                           VkFence* f)
{
    if (fails("vkCreateFence")) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    return next_d<PFN_vkCreateFence>("vkCreateFence")(dev, ci, a, f);
}

VKAPI_ATTR VkResult VKAPI_CALL CreateSwapchainKHR(VkDevice dev, const VkSwapchainCreateInfoKHR* ci,
                                                  const VkAllocationCallbacks* a, VkSwapchainKHR* sc)
{
    // Recorded before the failure test and before any change below, so a test sees what the
    // renderer asked for even when the creation fails.
    g_state.record.swapchain = *ci;
    // The extension chain belongs to the caller and may be gone once this call returns, so the
    // record must not keep a pointer to it.
    g_state.record.swapchain.pNext = nullptr;
    g_state.record.swapchain_made = true;
    if (fails("vkCreateSwapchainKHR")) return poison(sc), VK_ERROR_OUT_OF_DEVICE_MEMORY;
    // The driver gets what it offers: FIFO always exists, and the image count
    // is brought inside its own limits.
    VkSwapchainCreateInfoKHR c = *ci;
    // A test may have listed present modes that the driver lacks. The record keeps the mode the
    // renderer chose, while the driver is given one it has to support.
    c.presentMode = VK_PRESENT_MODE_FIFO_KHR;
    c.imageColorSpace = VK_COLOR_SPACE_SRGB_NONLINEAR_KHR;
    // When neither knob is set the renderer saw the driver's real limits, so its image count is
    // passed on as it is.
    if (knobs().caps_set || knobs().extent_undefined) {
        VkPhysicalDevice pd = g_phys.empty() ? VK_NULL_HANDLE : g_phys[0];
        VkSurfaceCapabilitiesKHR real{};
        // Calls the driver directly and not this layer's wrapper, which would return the altered
        // limits again.
        next_i<PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR>("vkGetPhysicalDeviceSurfaceCapabilitiesKHR")(
            pd, ci->surface, &real);
        // If the driver needs at least 3 images and the renderer asked for 2, it gets 3. If the
        // driver allows at most 4 and the request is 6, it gets 4. A real maximum of 0 means no
        // limit, so the second test leaves the count alone.
        if (c.minImageCount < real.minImageCount) c.minImageCount = real.minImageCount;
        if (real.maxImageCount && c.minImageCount > real.maxImageCount) c.minImageCount = real.maxImageCount;
    }
    return next_d<PFN_vkCreateSwapchainKHR>("vkCreateSwapchainKHR")(dev, &c, a, sc);
}

// Device objects: a creation can be made to fail (its output poisoned), the
// ones made are counted until destroyed, and destroying a poisoned handle is
// recorded instead of reaching the driver.
#define FAKE_VK_CREATE(Name, Info, T, kind)                                                                 \
    VKAPI_ATTR VkResult VKAPI_CALL Name(VkDevice d, const Info* ci, const VkAllocationCallbacks* a, T* out) \
    {                                                                                                       \
        if (fails("vk" #Name)) return poison(out), VK_ERROR_OUT_OF_DEVICE_MEMORY;                           \
        const VkResult r = next_d<PFN_vk##Name>("vk" #Name)(d, ci, a, out);                                 \
        if (r == VK_SUCCESS) ++g_state.record.live[kind];                                                   \
        return r;                                                                                           \
    }
// The poisoned test has to come before the count and the driver call, because that handle was
// never counted as live and the driver does not know it. A null handle is not counted either but
// is still forwarded, as Vulkan allows destroying null.
#define FAKE_VK_DESTROY(Name, T, kind)                                          \
    VKAPI_ATTR void VKAPI_CALL Name(VkDevice d, T h, const VkAllocationCallbacks* a) \
    {                                                                           \
        if (h == poisoned<T>()) {                                               \
            ++g_state.record.poisoned_destroys;                                 \
            return;                                                             \
        }                                                                       \
        if (h) --g_state.record.live[kind];                                     \
        next_d<PFN_vk##Name>("vk" #Name)(d, h, a);                              \
    }

// Each macro use builds the failure name, the table name and the function pointer type from Name,
// so Name must be the Vulkan command without its vk prefix. The kind must be the same for the
// create and the destroy, or the live counts would drift apart. Images, memory, set layouts and
// descriptor pools have hand-written create functions, since more has to be noted about them.
FAKE_VK_CREATE(CreateImageView, VkImageViewCreateInfo, VkImageView, kView)
FAKE_VK_CREATE(CreateBuffer, VkBufferCreateInfo, VkBuffer, kBuffer)
FAKE_VK_CREATE(CreateRenderPass, VkRenderPassCreateInfo, VkRenderPass, kRenderPass)
FAKE_VK_CREATE(CreateFramebuffer, VkFramebufferCreateInfo, VkFramebuffer, kFramebuffer)
FAKE_VK_CREATE(CreateSampler, VkSamplerCreateInfo, VkSampler, kSampler)
FAKE_VK_CREATE(CreatePipelineLayout, VkPipelineLayoutCreateInfo, VkPipelineLayout, kPipelineLayout)
FAKE_VK_DESTROY(DestroyImage, VkImage, kImage)
FAKE_VK_DESTROY(FreeMemory, VkDeviceMemory, kMemory)
FAKE_VK_DESTROY(DestroyImageView, VkImageView, kView)
FAKE_VK_DESTROY(DestroyBuffer, VkBuffer, kBuffer)
FAKE_VK_DESTROY(DestroyRenderPass, VkRenderPass, kRenderPass)
FAKE_VK_DESTROY(DestroyFramebuffer, VkFramebuffer, kFramebuffer)
FAKE_VK_DESTROY(DestroySampler, VkSampler, kSampler)
FAKE_VK_DESTROY(DestroyDescriptorSetLayout, VkDescriptorSetLayout, kSetLayout)
FAKE_VK_DESTROY(DestroyDescriptorPool, VkDescriptorPool, kDescriptorPool)
FAKE_VK_DESTROY(DestroyPipelineLayout, VkPipelineLayout, kPipelineLayout)

// The layout each image made here was last moved to, in recording order (the
// order the renderer tracks layouts in); swapchain images are not among them.
std::vector<std::pair<VkImage, VkImageLayout>> g_image_layout;

VKAPI_ATTR VkResult VKAPI_CALL CreateImage(VkDevice d, const VkImageCreateInfo* ci, const VkAllocationCallbacks* a,
                                           VkImage* out)
{
    // Noted ahead of the failure test, so the chosen depth-stencil format is known even if the
    // image is then refused.
    if (ci->usage & VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT) g_state.record.ds_format = ci->format;
    if (fails("vkCreateImage")) return poison(out), VK_ERROR_OUT_OF_DEVICE_MEMORY;
    const VkResult r = next_d<PFN_vkCreateImage>("vkCreateImage")(d, ci, a, out);
    if (r != VK_SUCCESS) return r;
    // Tracking starts at the initial layout from the create info, which is what the first barrier
    // on the image has to name as its old layout.
    ++g_state.record.live[kImage];
    // A freed handle may come back for a new image.
    for (auto& [img, layout] : g_image_layout)
        if (img == *out) return layout = ci->initialLayout, r;
    // Reached only for a handle not listed yet. Destroying an image leaves its entry in place, and
    // the list is emptied with the device.
    g_image_layout.emplace_back(*out, ci->initialLayout);
    return r;
}

// The writes an image's users make in a layout, and every access they make in it.
VkAccessFlags writes_in(VkImageLayout l)
{
    switch (l) {
        case VK_IMAGE_LAYOUT_GENERAL:
            // How an image in GENERAL was written cannot be told from the layout, so all three
            // kinds are named and the check accepts any one of them.
            return VK_ACCESS_SHADER_WRITE_BIT | VK_ACCESS_TRANSFER_WRITE_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL: return VK_ACCESS_TRANSFER_WRITE_BIT;
        case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL: return VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        case VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL: return VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
        default: return 0;
    }
}
// Used by barrier_fault on the new layout to find who has to wait. A layout not listed, such as
// the one for presenting, gives 0 and so asks nothing of the destination access.
VkAccessFlags used_in(VkImageLayout l)
{
    switch (l) {
        case VK_IMAGE_LAYOUT_GENERAL: return VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT;
        case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL: return VK_ACCESS_SHADER_READ_BIT;
        case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL: return VK_ACCESS_TRANSFER_READ_BIT;
        case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL: return VK_ACCESS_TRANSFER_WRITE_BIT;
        case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL:
            return VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
        case VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL:
            return VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
        // Nothing the renderer does with the image in such a layout is known here, so the
        // destination mask is not judged.
        default: return 0;
    }
}

// What is wrong with one image barrier, or null. Lavapipe runs commands in
// order and keeps every layout's contents, so none of these shows in its
// pixels; a driver that overlaps work or compresses images loses data.
const char* barrier_fault(VkDependencyFlags flags, const VkImageMemoryBarrier& b)
{
    const char* fault = nullptr;
    for (auto& [img, layout] : g_image_layout) {
        if (img != b.image) continue;
        // Naming UNDEFINED is accepted when the tracked layout is UNDEFINED too, as on a new
        // image. On an image already in SHADER_READ_ONLY_OPTIMAL it is a fault, because the driver
        // may then throw the texels away.
        if (b.oldLayout != layout)
            fault = b.oldLayout == VK_IMAGE_LAYOUT_UNDEFINED ? "the image's contents are discarded (old layout UNDEFINED)"
                                                              : "the old layout is not the image's layout";
        // Updated even when a fault was found, so that one wrong barrier does not make each
        // correct one after it look wrong.
        layout = b.newLayout;
        break;
    }
    if (fault) return fault;
    // Draws and copies after a barrier read texels anywhere in the image.
    if (flags & VK_DEPENDENCY_BY_REGION_BIT) return "a framebuffer-local dependency";
    // For TRANSFER_DST_OPTIMAL to SHADER_READ_ONLY_OPTIMAL the source access must contain
    // TRANSFER_WRITE or MEMORY_WRITE, and the destination access SHADER_READ, MEMORY_READ or
    // MEMORY_WRITE. A source access of 0 fails here.
    const VkAccessFlags wrote = writes_in(b.oldLayout);
    if (wrote && !(b.srcAccessMask & (wrote | VK_ACCESS_MEMORY_WRITE_BIT)))
        return "the writes made in the old layout are not made available";
    const VkAccessFlags next = used_in(b.newLayout);
    // One matching bit is enough: a barrier to COLOR_ATTACHMENT_OPTIMAL passes with just the write
    // access, although used_in names the read as well.
    if (next && !(b.dstAccessMask & (next | VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT)))
        return "nothing in the new layout waits for the barrier";
    return nullptr;
}

// Looks at the image barriers alone. Stage masks, global memory barriers and buffer barriers are
// passed on without a check, and a faulty image barrier still reaches the driver, so the frame is
// recorded as usual.
VKAPI_ATTR void VKAPI_CALL CmdPipelineBarrier(VkCommandBuffer cb, VkPipelineStageFlags src, VkPipelineStageFlags dst,
                                              VkDependencyFlags flags, uint32_t nmem, const VkMemoryBarrier* mem,
                                              uint32_t nbuf, const VkBufferMemoryBarrier* buf, uint32_t nimg,
                                              const VkImageMemoryBarrier* img)
{
    Record& rec = g_state.record;
    for (uint32_t i = 0; i < nimg; ++i) {
        // Raised before the check, so the number in the message counts from 1 and covers all image
        // barriers since the counter was last reset.
        ++rec.image_barriers;
        const char* fault = barrier_fault(flags, img[i]);
        if (!fault) continue;
        // Only the first fault is put into words. The later ones raise the count and leave that
        // text alone, as the first is the most useful one to look at.
        if (!rec.bad_barriers++)
            std::snprintf(rec.first_bad_barrier, sizeof rec.first_bad_barrier,
                          "image barrier %d: %s (layout %d -> %d, access 0x%x -> 0x%x, flags 0x%x)",
                          rec.image_barriers, fault, int(img[i].oldLayout), int(img[i].newLayout),
                          unsigned(img[i].srcAccessMask), unsigned(img[i].dstAccessMask), unsigned(flags));
    }
    next_d<PFN_vkCmdPipelineBarrier>("vkCmdPipelineBarrier")(cb, src, dst, flags, nmem, mem, nbuf, buf, nimg, img);
}

VKAPI_ATTR VkResult VKAPI_CALL AllocateMemory(VkDevice d, const VkMemoryAllocateInfo* ai,
                                              const VkAllocationCallbacks* a, VkDeviceMemory* out)
{
    if (fails("vkAllocateMemory")) return poison(out), VK_ERROR_OUT_OF_DEVICE_MEMORY;
    VkMemoryAllocateInfo c = *ai;
    if (knobs().nmemtypes) {
        // An index past the reported list is a mistake of the renderer and is counted apart from
        // the failures that a test asked for.
        if (c.memoryTypeIndex >= knobs().nmemtypes) return ++g_state.record.bad_allocations, VK_ERROR_OUT_OF_DEVICE_MEMORY;
        // The made-up types exist in the reports alone. The driver has to get one of its own, and
        // type 0 is the one whose heap was reported for all of them.
        c.memoryTypeIndex = 0;
    }
    const VkResult r = next_d<PFN_vkAllocateMemory>("vkAllocateMemory")(d, &c, a, out);
    if (r != VK_SUCCESS) return r;
    void* p = nullptr;
    // Fills new memory with set bits, so a renderer that reads before it writes does not find
    // convenient zeros. The mapping goes straight to the driver and so neither counts as a
    // vkMapMemory call nor can be made to fail by the knob. If the memory cannot be mapped, it
    // stays as it is.
    if (knobs().dirty_memory && next_d<PFN_vkMapMemory>("vkMapMemory")(d, *out, 0, VK_WHOLE_SIZE, 0, &p) == VK_SUCCESS) {
        std::memset(p, 0xFF, size_t(c.allocationSize));
        // Must be undone here, since Vulkan forbids mapping memory that is already mapped and the
        // renderer may want to map it next.
        next_d<PFN_vkUnmapMemory>("vkUnmapMemory")(d, *out);
    }
    ++g_state.record.live[kMemory];
    // Taken from ai and not from the copy, whose index may have been replaced by 0. The bind
    // functions look it up to record which type the renderer picked.
    g_memtype.emplace_back(*out, ai->memoryTypeIndex);
    return r;
}

// Used as a shift count by the bind functions, so the value for unknown memory must also stay
// below 32. Memory not found here shows up as the top bit of the mask.
uint32_t memtype_of(VkDeviceMemory m)
{
    for (const auto& [mem, type] : g_memtype)
        if (mem == m) return type;
    return 31;
}

VKAPI_ATTR void VKAPI_CALL GetImageMemoryRequirements(VkDevice d, VkImage img, VkMemoryRequirements* req)
{
    next_d<PFN_vkGetImageMemoryRequirements>("vkGetImageMemoryRequirements")(d, img, req);
    // The counter goes up on each query, with or without the knob, because the increment stands
    // first. The first image gets memtype_bits; from the second on later_image_memtype_bits
    // applies, unless it is 0. This lets a later image refuse the memory type that suited the
    // first.
    const bool later = ++g_state.record.image_requirements > 1 && knobs().later_image_memtype_bits;
    // The bits refer to the made-up types, so they replace the driver's only when such types are
    // reported. Otherwise they would not match the list the renderer saw.
    if (knobs().nmemtypes) req->memoryTypeBits = later ? knobs().later_image_memtype_bits : knobs().memtype_bits;
}

VKAPI_ATTR void VKAPI_CALL GetBufferMemoryRequirements(VkDevice d, VkBuffer buf, VkMemoryRequirements* req)
{
    next_d<PFN_vkGetBufferMemoryRequirements>("vkGetBufferMemoryRequirements")(d, buf, req);
    // Buffers have one mask for all queries and do not raise the counter for images.
    if (knobs().nmemtypes) req->memoryTypeBits = knobs().memtype_bits;
}

VKAPI_ATTR VkResult VKAPI_CALL BindImageMemory(VkDevice d, VkImage img, VkDeviceMemory m, VkDeviceSize off)
{
    if (fails("vkBindImageMemory")) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    const VkResult r = next_d<PFN_vkBindImageMemory>("vkBindImageMemory")(d, img, m, off);
    // Gathers one bit per memory type over all bound images. An image bound to memory requested as
    // type 2 adds the value 4. The mask is left alone when the driver's own types are in use.
    if (r == VK_SUCCESS && knobs().nmemtypes) g_state.record.image_memtypes |= 1u << memtype_of(m);
    return r;
}

VKAPI_ATTR VkResult VKAPI_CALL BindBufferMemory(VkDevice d, VkBuffer buf, VkDeviceMemory m, VkDeviceSize off)
{
    if (fails("vkBindBufferMemory")) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    const VkResult r = next_d<PFN_vkBindBufferMemory>("vkBindBufferMemory")(d, buf, m, off);
    // Kept apart from the image mask, so a test can tell, for instance, that buffers went to a
    // mappable type and images to another.
    if (r == VK_SUCCESS && knobs().nmemtypes) g_state.record.buffer_memtypes |= 1u << memtype_of(m);
    return r;
}

VKAPI_ATTR VkResult VKAPI_CALL MapMemory(VkDevice d, VkDeviceMemory m, VkDeviceSize off, VkDeviceSize size,
                                         VkMemoryMapFlags flags, void** out)
{
    // The pointer is poisoned as well, so writing through it after a failed mapping is likely to
    // crash and not to pass unnoticed.
    if (fails("vkMapMemory")) return *out = poisoned<void*>(), VK_ERROR_MEMORY_MAP_FAILED;
    return next_d<PFN_vkMapMemory>("vkMapMemory")(d, m, off, size, flags, out);
}

// Descriptor pools are held to what they were made for, as a strict driver
// holds them (a lenient one may hand out more): a set of image samplers or
// storage images that does not fit fails with VK_ERROR_OUT_OF_POOL_MEMORY.
struct Budget {
    // Signed and 64 bits wide, so that a subtraction that goes too far ends below zero, where it
    // can be tested, and does not wrap around.
    int64_t sets = 0, samplers = 0, storage = 0;
};
// Filled by CreateDescriptorSetLayout and read by AllocateDescriptorSets, which has only the
// layout's handle to go by.
std::vector<std::pair<VkDescriptorSetLayout, Budget>> g_layout_need;
std::vector<std::pair<VkDescriptorPool, Budget>> g_pool_left;

// Counts the two image descriptor types and ignores the others, so a pool is not limited here in
// types it cannot be judged on. Used for both the cost of a layout and the room in a pool.
void add_descriptors(Budget* b, VkDescriptorType type, int64_t n)
{
    if (type == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER) b->samplers += n;
    if (type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE) b->storage += n;
}

bool image_descriptor(VkDescriptorType t)
{
    return t == VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER || t == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
}

// Keeps the text of the first complaint and counts the rest, like the barrier check. The entry
// number i counts from 0, so the last of 3 is shown as entry 2 of 3.
void bad_descriptor_info(const char* what, uint32_t i, uint32_t n)
{
    Record& rec = g_state.record;
    if (!rec.bad_descriptor_infos++)
        std::snprintf(rec.first_bad_descriptor_info, sizeof rec.first_bad_descriptor_info, "%s (entry %u of %u)", what,
                      unsigned(i), unsigned(n));
}

// Reports to the record and does not stop the creation. It ends at the first bad entry, so one
// layout adds at most one complaint.
void check_set_layout(const VkDescriptorSetLayoutCreateInfo* ci)
{
    // One bit per binding number met so far.
    uint32_t seen = 0;
    for (uint32_t i = 0; i < ci->bindingCount; ++i) {
        const VkDescriptorSetLayoutBinding& b = ci->pBindings[i];
        // With each number below the count and none repeated, the entries cover 0 up to the count
        // without a gap. For two entries, 0 and 2 fail because 2 is not below 2, and 0 and 0 fail
        // on the repeat. The test against 32 has to come before the shift.
        if (b.binding >= ci->bindingCount || b.binding >= 32 || (seen >> b.binding & 1))
            return bad_descriptor_info("a set layout binding numbered out of order or twice", i, ci->bindingCount);
        seen |= 1u << b.binding;
        // Stage flags must name at least one stage and nothing beyond graphics and compute, so
        // VK_SHADER_STAGE_ALL is refused because it has other bits set.
        if (!image_descriptor(b.descriptorType) || b.descriptorCount != 1 || !b.stageFlags ||
            (b.stageFlags & ~VkShaderStageFlags(VK_SHADER_STAGE_ALL_GRAPHICS | VK_SHADER_STAGE_COMPUTE_BIT)))
            return bad_descriptor_info("a set layout binding that is not one image for a shader", i, ci->bindingCount);
    }
}

// Like check_set_layout, it records the first bad entry and lets the creation go on.
void check_pool(const VkDescriptorPoolCreateInfo* ci)
{
    for (uint32_t i = 0; i < ci->poolSizeCount; ++i) {
        const VkDescriptorPoolSize& p = ci->pPoolSizes[i];
        if (!image_descriptor(p.type) || p.descriptorCount == 0)
            return bad_descriptor_info("a pool size that holds no image descriptor", i, ci->poolSizeCount);
        // Compares with the entries before this one, so the later of two equal types is the one
        // reported.
        for (uint32_t j = 0; j < i; ++j)
            if (ci->pPoolSizes[j].type == p.type)
                return bad_descriptor_info("a pool size of a type listed before", i, ci->poolSizeCount);
    }
}

VKAPI_ATTR VkResult VKAPI_CALL CreateDescriptorSetLayout(VkDevice d, const VkDescriptorSetLayoutCreateInfo* ci,
                                                         const VkAllocationCallbacks* a, VkDescriptorSetLayout* out)
{
    if (fails("vkCreateDescriptorSetLayout")) return poison(out), VK_ERROR_OUT_OF_DEVICE_MEMORY;
    check_set_layout(ci);
    const VkResult r = next_d<PFN_vkCreateDescriptorSetLayout>("vkCreateDescriptorSetLayout")(d, ci, a, out);
    if (r != VK_SUCCESS) return r;
    ++g_state.record.live[kSetLayout];
    // One set, to which the descriptors of each binding are added. Two sampler bindings and one
    // storage image make {1, 2, 1}.
    Budget need{1, 0, 0};
    for (uint32_t i = 0; i < ci->bindingCount; ++i)
        add_descriptors(&need, ci->pBindings[i].descriptorType, ci->pBindings[i].descriptorCount);
    g_layout_need.emplace_back(*out, need);
    return r;
}

VKAPI_ATTR VkResult VKAPI_CALL CreateDescriptorPool(VkDevice d, const VkDescriptorPoolCreateInfo* ci,
                                                    const VkAllocationCallbacks* a, VkDescriptorPool* out)
{
    if (fails("vkCreateDescriptorPool")) return poison(out), VK_ERROR_OUT_OF_DEVICE_MEMORY;
    check_pool(ci);
    const VkResult r = next_d<PFN_vkCreateDescriptorPool>("vkCreateDescriptorPool")(d, ci, a, out);
    if (r != VK_SUCCESS) return r;
    ++g_state.record.live[kDescriptorPool];
    // Starts with the full capacity of the pool, from which each allocation is taken. Nothing is
    // put back here, as freeing or resetting sets is not tracked.
    Budget room{ci->maxSets, 0, 0};
    for (uint32_t i = 0; i < ci->poolSizeCount; ++i)
        add_descriptors(&room, ci->pPoolSizes[i].type, ci->pPoolSizes[i].descriptorCount);
    g_pool_left.emplace_back(*out, room);
    return r;
}

// Works out the cost of the whole batch from the budgets noted at creation, and asks the driver
// only if the pool can pay for it. A pool made for 2 sets and 3 samplers gives out one set of 2
// samplers, leaving 1 and 1; the second needs 2 and is refused.
VKAPI_ATTR VkResult VKAPI_CALL AllocateDescriptorSets(VkDevice d, const VkDescriptorSetAllocateInfo* ai,
                                                      VkDescriptorSet* out)
{
    if (fails("vkAllocateDescriptorSets")) {
        for (uint32_t i = 0; i < ai->descriptorSetCount; ++i) poison(&out[i]);
        return VK_ERROR_OUT_OF_POOL_MEMORY;
    }
    for (auto& [pool, left] : g_pool_left) {
        if (pool != ai->descriptorPool) continue;
        // Works on a copy, so a batch that does not fit leaves the pool's budget as it was, with
        // no part of it charged.
        Budget after = left;
        for (uint32_t i = 0; i < ai->descriptorSetCount; ++i)
            for (const auto& [layout, need] : g_layout_need)
                if (layout == ai->pSetLayouts[i]) {
                    after.sets -= need.sets;
                    after.samplers -= need.samplers;
                    after.storage -= need.storage;
                }
        if (after.sets < 0 || after.samplers < 0 || after.storage < 0) return VK_ERROR_OUT_OF_POOL_MEMORY;
        left = after;
    }
    return next_d<PFN_vkAllocateDescriptorSets>("vkAllocateDescriptorSets")(d, ai, out);
}

VKAPI_ATTR VkResult VKAPI_CALL CreateShaderModule(VkDevice d, const VkShaderModuleCreateInfo* ci,
                                                  const VkAllocationCallbacks* a, VkShaderModule* out)
{
    if (fails("vkCreateShaderModule")) return poison(out), VK_ERROR_OUT_OF_DEVICE_MEMORY;
    return next_d<PFN_vkCreateShaderModule>("vkCreateShaderModule")(d, ci, a, out);
}

VKAPI_ATTR VkResult VKAPI_CALL CreateComputePipelines(VkDevice d, VkPipelineCache cache, uint32_t n,
                                                      const VkComputePipelineCreateInfo* ci,
                                                      const VkAllocationCallbacks* a, VkPipeline* out)
{
    // One call can make several pipelines, so each of the n outputs is poisoned.
    if (fails("vkCreateComputePipelines")) {
        for (uint32_t i = 0; i < n; ++i) poison(&out[i]);
        return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    }
    return next_d<PFN_vkCreateComputePipelines>("vkCreateComputePipelines")(d, cache, n, ci, a, out);
}

VKAPI_ATTR VkResult VKAPI_CALL BeginCommandBuffer(VkCommandBuffer cb, const VkCommandBufferBeginInfo* bi)
{
    if (fails("vkBeginCommandBuffer")) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    return next_d<PFN_vkBeginCommandBuffer>("vkBeginCommandBuffer")(cb, bi);
}

// The driver goes first, then everything noted about the device's objects is dropped: the handles
// mean nothing without it, and the next device may be given the same values again. The live counts
// stay, so a test can still see what was not destroyed.
VKAPI_ATTR void VKAPI_CALL DestroyDevice(VkDevice dev, const VkAllocationCallbacks* a)
{
    if (dev) --g_state.record.devices;
    next_d<PFN_vkDestroyDevice>("vkDestroyDevice")(dev, a);
    g_device = VK_NULL_HANDLE;
    g_memtype.clear();
    g_image_layout.clear();
    g_command_buffers.clear();
    g_layout_need.clear();
    g_pool_left.clear();
}

// Declared ahead because device_entry returns its address, while the function itself calls
// device_entry.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetDeviceProcAddr(VkDevice dev, const char* name);

// Finds the loader's link, records the request, translates the queue families and creates the
// device through the next layer. The globals are set once that has succeeded.
VKAPI_ATTR VkResult VKAPI_CALL CreateDevice(VkPhysicalDevice pd, const VkDeviceCreateInfo* ci,
                                            const VkAllocationCallbacks* a, VkDevice* dev)
{
    auto* chain = static_cast<VkLayerDeviceCreateInfo*>(const_cast<void*>(ci->pNext));
    // The loader puts its link into the pNext chain among other structures, and may add several
    // with the same sType, so both tests are needed. The function field is read only after sType
    // has matched, because other structures do not have it.
    while (chain && !(chain->sType == VK_STRUCTURE_TYPE_LOADER_DEVICE_CREATE_INFO && chain->function == VK_LAYER_LINK_INFO))
        chain = static_cast<VkLayerDeviceCreateInfo*>(const_cast<void*>(chain->pNext));
    // Without the link there is no way to reach the next layer.
    if (!chain) return VK_ERROR_INITIALIZATION_FAILED;
    Record& rec = g_state.record;
    rec.device_index = device_index(pd);
    // The index as the renderer gave it, before real_family is applied. All bits set stands for a
    // request without any queue.
    rec.device_family = ci->queueCreateInfoCount ? ci->pQueueCreateInfos[0].queueFamilyIndex : ~0u;
    rec.device_extensions = ci->enabledExtensionCount;
    rec.device_queues = ci->queueCreateInfoCount;
    if (ci->queueCreateInfoCount) {
        rec.device_queue_count = ci->pQueueCreateInfos[0].queueCount;
        // A value of -1 marks a missing priority list, as real priorities lie between 0 and 1.
        rec.device_queue_priority = ci->pQueueCreateInfos[0].pQueuePriorities ? ci->pQueueCreateInfos[0].pQueuePriorities[0] : -1;
    }
    rec.storage_extended_formats = ci->pEnabledFeatures && ci->pEnabledFeatures->shaderStorageImageExtendedFormats;
    // Comes after the recording, so a refused request can still be examined, and before the chain
    // is changed.
    if (fails("vkCreateDevice")) return poison(dev), VK_ERROR_INITIALIZATION_FAILED;
    // A copy is needed because the family indices are rewritten. It has to live until the create
    // call below returns, as the driver reads it through a pointer.
    std::vector<VkDeviceQueueCreateInfo> queues(ci->pQueueCreateInfos, ci->pQueueCreateInfos + ci->queueCreateInfoCount);
    for (VkDeviceQueueCreateInfo& q : queues) {
        const int real = real_family(q.queueFamilyIndex);
        if (real < 0) return VK_ERROR_INITIALIZATION_FAILED;
        q.queueFamilyIndex = uint32_t(real);
    }
    VkDeviceCreateInfo c = *ci;
    c.pQueueCreateInfos = queues.data();
    PFN_vkGetInstanceProcAddr gipa = chain->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    PFN_vkGetDeviceProcAddr gdpa = chain->u.pLayerInfo->pfnNextGetDeviceProcAddr;
    // Moves the link on so that the next layer finds its own entry. Both function pointers must be
    // read before this, since afterwards pLayerInfo belongs to that layer and may be null.
    chain->u.pLayerInfo = chain->u.pLayerInfo->pNext;
    // Looked up here and not through the table, using the GetProcAddr that came with this device's
    // chain.
    auto create = reinterpret_cast<PFN_vkCreateDevice>(gipa(g_instance, "vkCreateDevice"));
    const VkResult r = create(pd, &c, a, dev);
    if (r != VK_SUCCESS) return r;
    // Both globals have to be set before resolve_next, which reads them, and the table has to be
    // filled before the renderer gets the device and calls into the wrappers.
    g_next_gdpa = gdpa;
    g_device = *dev;
    resolve_next(true);
    ++rec.devices;
    return r;
}

// Forgets the handle and the device list after the driver is done. The next instance fills both
// again, and resolves its table rows anew.
VKAPI_ATTR void VKAPI_CALL DestroyInstance(VkInstance inst, const VkAllocationCallbacks* a)
{
    if (inst) --g_state.record.instances;
    next_i<PFN_vkDestroyInstance>("vkDestroyInstance")(inst, a);
    g_instance = VK_NULL_HANDLE;
    g_phys.clear();
}

// The first call that reaches the layer with a chain. It follows the same steps as CreateDevice:
// find the link, record, move the link on, create, then resolve.
VKAPI_ATTR VkResult VKAPI_CALL CreateInstance(const VkInstanceCreateInfo* ci, const VkAllocationCallbacks* a,
                                              VkInstance* inst)
{
    auto* chain = static_cast<VkLayerInstanceCreateInfo*>(const_cast<void*>(ci->pNext));
    while (chain &&
           !(chain->sType == VK_STRUCTURE_TYPE_LOADER_INSTANCE_CREATE_INFO && chain->function == VK_LAYER_LINK_INFO))
        chain = static_cast<VkLayerInstanceCreateInfo*>(const_cast<void*>(chain->pNext));
    if (!chain) return VK_ERROR_INITIALIZATION_FAILED;
    Record& rec = g_state.record;
    // A version of 0 in the record means that no application info was given.
    rec.api_version = ci->pApplicationInfo ? ci->pApplicationInfo->apiVersion : 0;
    const char* app = ci->pApplicationInfo ? ci->pApplicationInfo->pApplicationName : nullptr;
    std::strncpy(rec.app_name, app ? app : "", sizeof rec.app_name - 1);
    rec.instance_extensions = ci->enabledExtensionCount;
    if (fails("vkCreateInstance")) return VK_ERROR_INITIALIZATION_FAILED;
    PFN_vkGetInstanceProcAddr gipa = chain->u.pLayerInfo->pfnNextGetInstanceProcAddr;
    // The next layer looks for its link in the same chain, so this must happen after gipa is read
    // and before create is called.
    chain->u.pLayerInfo = chain->u.pLayerInfo->pNext;
    // There is no instance yet, and Vulkan allows vkCreateInstance to be looked up with a null
    // one.
    auto create = reinterpret_cast<PFN_vkCreateInstance>(gipa(VK_NULL_HANDLE, "vkCreateInstance"));
    const VkResult r = create(ci, a, inst);
    if (r != VK_SUCCESS) return r;
    // Stored after success only, so a failed attempt leaves the earlier globals and table rows
    // alone.
    g_next_gipa = gipa;
    g_instance = *inst;
    resolve_next(false);
    ++rec.instances;
    return r;
}

// Expands to an early return and expects the requested name in a variable called n where it is
// used.
#define FAKE_VK_ENTRY(name, fn) \
    if (std::strcmp(n, name) == 0) return reinterpret_cast<PFN_vkVoidFunction>(fn);

// Shared by both GetProcAddr functions, so a device command comes from this layer whichever way
// the renderer looks it up. A command missing here, such as vkUnmapMemory, goes straight to the
// next layer without passing through this one.
PFN_vkVoidFunction device_entry(const char* n)
{
    FAKE_VK_ENTRY("vkGetDeviceProcAddr", GetDeviceProcAddr)
    FAKE_VK_ENTRY("vkDestroyDevice", DestroyDevice)
    FAKE_VK_ENTRY("vkGetDeviceQueue", GetDeviceQueue)
    FAKE_VK_ENTRY("vkCreateCommandPool", CreateCommandPool)
    FAKE_VK_ENTRY("vkAllocateCommandBuffers", AllocateCommandBuffers)
    FAKE_VK_ENTRY("vkFreeCommandBuffers", FreeCommandBuffers)
    FAKE_VK_ENTRY("vkDestroyCommandPool", DestroyCommandPool)
    FAKE_VK_ENTRY("vkCreateSemaphore", CreateSemaphore)
    FAKE_VK_ENTRY("vkCreateFence", CreateFence)
    FAKE_VK_ENTRY("vkCreateSwapchainKHR", CreateSwapchainKHR)
    FAKE_VK_ENTRY("vkCreateImage", CreateImage)
    FAKE_VK_ENTRY("vkDestroyImage", DestroyImage)
    FAKE_VK_ENTRY("vkGetImageMemoryRequirements", GetImageMemoryRequirements)
    FAKE_VK_ENTRY("vkBindImageMemory", BindImageMemory)
    FAKE_VK_ENTRY("vkAllocateMemory", AllocateMemory)
    FAKE_VK_ENTRY("vkFreeMemory", FreeMemory)
    FAKE_VK_ENTRY("vkCreateImageView", CreateImageView)
    FAKE_VK_ENTRY("vkDestroyImageView", DestroyImageView)
    FAKE_VK_ENTRY("vkCreateBuffer", CreateBuffer)
    FAKE_VK_ENTRY("vkDestroyBuffer", DestroyBuffer)
    FAKE_VK_ENTRY("vkGetBufferMemoryRequirements", GetBufferMemoryRequirements)
    FAKE_VK_ENTRY("vkBindBufferMemory", BindBufferMemory)
    FAKE_VK_ENTRY("vkMapMemory", MapMemory)
    FAKE_VK_ENTRY("vkCreateRenderPass", CreateRenderPass)
    FAKE_VK_ENTRY("vkDestroyRenderPass", DestroyRenderPass)
    FAKE_VK_ENTRY("vkCreateFramebuffer", CreateFramebuffer)
    FAKE_VK_ENTRY("vkDestroyFramebuffer", DestroyFramebuffer)
    FAKE_VK_ENTRY("vkCreateSampler", CreateSampler)
    FAKE_VK_ENTRY("vkDestroySampler", DestroySampler)
    FAKE_VK_ENTRY("vkCreateDescriptorSetLayout", CreateDescriptorSetLayout)
    FAKE_VK_ENTRY("vkDestroyDescriptorSetLayout", DestroyDescriptorSetLayout)
    FAKE_VK_ENTRY("vkCreateDescriptorPool", CreateDescriptorPool)
    FAKE_VK_ENTRY("vkDestroyDescriptorPool", DestroyDescriptorPool)
    FAKE_VK_ENTRY("vkAllocateDescriptorSets", AllocateDescriptorSets)
    FAKE_VK_ENTRY("vkCreatePipelineLayout", CreatePipelineLayout)
    FAKE_VK_ENTRY("vkDestroyPipelineLayout", DestroyPipelineLayout)
    FAKE_VK_ENTRY("vkBeginCommandBuffer", BeginCommandBuffer)
    FAKE_VK_ENTRY("vkCmdPipelineBarrier", CmdPipelineBarrier)
    FAKE_VK_ENTRY("vkCreateShaderModule", CreateShaderModule)
    FAKE_VK_ENTRY("vkCreateComputePipelines", CreateComputePipelines)
    return nullptr;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetDeviceProcAddr(VkDevice dev, const char* n)
{
    // Tested first, so that it can hide both the layer's own commands and the driver's. It lets a
    // test act as if a device command were missing.
    if (knobs().hide && std::strcmp(knobs().hide, n) == 0) return nullptr;
    if (PFN_vkVoidFunction f = device_entry(n)) return f;
    // The next layer is asked for what this layer does not handle, such as the draw commands.
    // Before the first device there is none to ask.
    return g_next_gdpa ? g_next_gdpa(dev, n) : nullptr;
}

// Answers for the instance commands, then the device commands, then the next layer. The hide knob
// is not consulted here.
VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetInstanceProcAddr(VkInstance inst, const char* n)
{
    FAKE_VK_ENTRY("vkGetInstanceProcAddr", GetInstanceProcAddr)
    FAKE_VK_ENTRY("vkCreateInstance", CreateInstance)
    FAKE_VK_ENTRY("vkDestroyInstance", DestroyInstance)
    FAKE_VK_ENTRY("vkCreateDevice", CreateDevice)
    FAKE_VK_ENTRY("vkEnumeratePhysicalDevices", EnumeratePhysicalDevices)
    FAKE_VK_ENTRY("vkGetPhysicalDeviceProperties", GetPhysicalDeviceProperties)
    FAKE_VK_ENTRY("vkGetPhysicalDeviceQueueFamilyProperties", GetPhysicalDeviceQueueFamilyProperties)
    FAKE_VK_ENTRY("vkGetPhysicalDeviceMemoryProperties", GetPhysicalDeviceMemoryProperties)
    FAKE_VK_ENTRY("vkGetPhysicalDeviceFormatProperties", GetPhysicalDeviceFormatProperties)
    FAKE_VK_ENTRY("vkGetPhysicalDeviceSurfaceSupportKHR", GetPhysicalDeviceSurfaceSupportKHR)
    FAKE_VK_ENTRY("vkGetPhysicalDeviceSurfaceCapabilitiesKHR", GetPhysicalDeviceSurfaceCapabilitiesKHR)
    FAKE_VK_ENTRY("vkGetPhysicalDeviceSurfaceFormatsKHR", GetPhysicalDeviceSurfaceFormatsKHR)
    FAKE_VK_ENTRY("vkGetPhysicalDeviceSurfacePresentModesKHR", GetPhysicalDeviceSurfacePresentModesKHR)
    FAKE_VK_ENTRY("vkDestroySurfaceKHR", DestroySurfaceKHR)
    FAKE_VK_ENTRY("vkCreateXlibSurfaceKHR", CreateXlibSurfaceKHR)
    FAKE_VK_ENTRY("vkCreateXcbSurfaceKHR", CreateXcbSurfaceKHR)
    if (PFN_vkVoidFunction f = device_entry(n)) return f;
    // The loader may ask before an instance exists, when no next layer is known yet, and then gets
    // null for a name this layer does not have.
    return g_next_gipa ? g_next_gipa(inst, n) : nullptr;
}

}  // namespace

extern "C" {

// Exported under its plain C name, so a test can look it up in the loaded library. The pointer is
// to a static object and stays valid as long as the library is loaded, so knobs set through it are
// seen by the very next call.
__attribute__((visibility("default"))) fake_vk::State* fake_vk_state() { return &g_state; }

// The loader finds this function by name, so the name and the C linkage must stay. It is called
// before any other part of the layer and hands over the two lookup functions.
__attribute__((visibility("default"))) VKAPI_ATTR VkResult VKAPI_CALL
vkNegotiateLoaderLayerInterfaceVersion(VkNegotiateLayerInterface* v)
{
    // Offers version 2 at most. A loader that speaks a newer one is brought down to it, and a
    // lower number is left as it came.
    if (v->loaderLayerInterfaceVersion > 2) v->loaderLayerInterfaceVersion = 2;
    v->pfnGetInstanceProcAddr = GetInstanceProcAddr;
    v->pfnGetDeviceProcAddr = GetDeviceProcAddr;
    // The layer adds no physical device commands of its own. The ones it intercepts are found
    // through GetInstanceProcAddr.
    v->pfnGetPhysicalDeviceProcAddr = nullptr;
    return VK_SUCCESS;
}

}  // extern "C"
