#pragma once
// A Vulkan layer for the context tests: it sits between the renderer and the
// real driver and changes what the driver reports (devices, queue families,
// surface formats, present modes, capabilities), makes chosen creations fail,
// hides chosen device commands, records what the renderer asked for, and
// holds its image barriers to the rules every driver may rely on. The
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

// Device objects the layer counts alive (made minus destroyed), by kind.
enum ObjectKind : uint8_t {
    kImage, kMemory, kView, kBuffer, kRenderPass, kFramebuffer, kSampler, kSetLayout, kDescriptorPool,
    kPipelineLayout, kKinds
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
    // 0: the driver's memory types; else these, each backed by the driver's
    // first type, and every resource may use the types in memtype_bits.
    uint32_t nmemtypes = 0;
    VkMemoryPropertyFlags memtypes[8]{};
    uint32_t memtype_bits = 0;
    uint32_t later_image_memtype_bits = 0;  // nonzero: what images after the first may use instead
    VkFormat no_ds_attachment[2]{};  // reported without depth-stencil attachment support
    bool dirty_memory = false;  // every allocation comes with all its bits set, as reused memory may
};

struct Record {
    int calls[32]{};                // creation calls seen, by the order of kCounted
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
    int live[kKinds]{};             // device objects alive now, by ObjectKind
    int command_buffers = 0;        // alive now: allocated and neither freed nor gone with their pool
    int poisoned_destroys = 0;      // a failed creation's output handed back to be destroyed
    int bad_allocations = 0;        // with nmemtypes: allocations asking for a type not reported
    int image_requirements = 0;     // images whose memory requirements were asked for
    uint32_t image_memtypes = 0;    // with nmemtypes: the types images and buffers were bound to
    uint32_t buffer_memtypes = 0;
    VkFormat ds_format = VK_FORMAT_UNDEFINED;  // the last depth-stencil image's
    // Image barriers recorded, and those that could lose an image's contents or
    // the writes before them on a driver that reorders or compresses (the
    // first one described).
    // Set layouts and descriptor pools whose entries are not well formed:
    // bindings numbered 0 to n-1 once each, pool sizes of distinct types with
    // room for at least one descriptor, each of an image kind the shaders use.
    int bad_descriptor_infos = 0;
    char first_bad_descriptor_info[160]{};
    int image_barriers = 0;
    int bad_barriers = 0;
    char first_bad_barrier[200]{};
};

struct State {
    Knobs knobs;
    Record record;
};

// The creation commands counted (and made to fail by name).
constexpr const char* kCounted[] = {"vkCreateInstance",   "vkCreateDevice",  "vkCreateCommandPool",
                                    "vkAllocateCommandBuffers", "vkCreateSemaphore", "vkCreateFence",
                                    "vkCreateSwapchainKHR", "vkCreate*SurfaceKHR", "vkCreateImage",
                                    "vkAllocateMemory", "vkBindImageMemory", "vkCreateImageView",
                                    "vkCreateBuffer", "vkBindBufferMemory", "vkMapMemory",
                                    "vkCreateRenderPass", "vkCreateFramebuffer", "vkCreateSampler",
                                    "vkCreateDescriptorSetLayout", "vkCreateDescriptorPool",
                                    "vkAllocateDescriptorSets", "vkCreatePipelineLayout", "vkBeginCommandBuffer",
                                    "vkCreateShaderModule", "vkCreateComputePipelines"};

static_assert(sizeof kCounted / sizeof kCounted[0] <= sizeof Record{}.calls / sizeof(int));

}  // namespace fake_vk

extern "C" fake_vk::State* fake_vk_state();
