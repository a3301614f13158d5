#pragma once
// A Vulkan layer for the context tests: it sits between the renderer and the
// real driver and changes what the driver reports (devices, queue families,
// surface formats, present modes, capabilities), makes chosen creations fail,
// hides chosen device commands, and records what the renderer asked for. The
// test opens the same library to reach its knobs, so the loader's copy and the
// test's share them.
#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <cstdint>

namespace fake_vk {

constexpr const char* kLayerName = "VK_LAYER_BRINEFALL_test";

enum FamilyKind : uint8_t { kReal = 0, kGraphics = 1, kCompute = 2 };
struct Family {
    FamilyKind kind;
    bool present;  // reports presentation support for the surface
};

struct Knobs {
    bool no_devices = false;        // the enumeration reports none
    uint32_t discrete_mask = 0;     // devices (in the driver's order) reported as discrete GPUs
    uint32_t no_present_mask = 0;   // devices whose families cannot present to the surface
    uint32_t nfamilies = 0;         // 0: the driver's own families; else these
    Family families[24]{};
    bool formats_set = false;
    uint32_t nformats = 0;
    VkSurfaceFormatKHR formats[24]{};
    bool modes_set = false;
    uint32_t nmodes = 0;
    VkPresentModeKHR modes[12]{};
    bool caps_set = false;          // report these instead of the driver's image counts
    uint32_t min_images = 0, max_images = 0;
    bool extent_undefined = false;  // current extent reported as 0xFFFFFFFF
    const char* fail = nullptr;     // this creation command fails ...
    int fail_nth = 1;               // ... at its nth call
    const char* hide = nullptr;     // this device command is not offered
};

struct Record {
    int calls[16]{};                // creation calls seen, by the order of kCounted
    int device_index = -1;          // the device the renderer made its logical device on
    uint32_t device_family = ~0u;
    uint32_t device_extensions = 0;
    uint32_t device_queues = 0;       // queue create infos, and queues in the first
    uint32_t device_queue_count = 0;
    float device_queue_priority = 0;
    bool storage_extended_formats = false;  // the one feature asked for
    uint32_t api_version = 0;
    char app_name[32]{};
    uint32_t instance_extensions = 0;
    bool swapchain_made = false;
    VkSwapchainCreateInfoKHR swapchain{};
    int instances = 0, devices = 0, surfaces = 0;  // alive now
};

struct State {
    Knobs knobs;
    Record record;
};

// The creation commands counted (and made to fail by name).
constexpr const char* kCounted[] = {"vkCreateInstance",   "vkCreateDevice",  "vkCreateCommandPool",
                                    "vkAllocateCommandBuffers", "vkCreateSemaphore", "vkCreateFence",
                                    "vkCreateSwapchainKHR", "vkCreate*SurfaceKHR"};

}  // namespace fake_vk

extern "C" fake_vk::State* fake_vk_state();
