/*
 * Declares one function pointer for each Vulkan command the renderer calls. Each list macro
 * applies a caller-supplied macro X to its command names, so the same list can declare pointers
 * here and be expanded again with another macro wherever every name is needed. The lists are split
 * by what a lookup requires: nothing, an instance, a surface or swapchain extension, or a device.
 * VK_NO_PROTOTYPES has to be defined before vulkan.h is read, otherwise the header would also
 * declare the ordinary functions. Calls go through the p_ names, and a pointer must be filled
 * before its first use.
 */
#pragma once
// Vulkan is reached only through entry points resolved by name: the program
// links no Vulkan library. One pointer per command, named p_<command>.
#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

// Vulkan lets these be looked up with a null instance, so they can be resolved before
// vkCreateInstance has run.
#define VK_GLOBAL_COMMANDS(X) \
    X(vkCreateInstance)       \
    X(vkEnumerateInstanceExtensionProperties) \
    X(vkEnumerateInstanceLayerProperties)

// These need a live VkInstance for their lookup. vkGetDeviceProcAddr belongs here because it is
// itself an instance-level lookup and is what can then resolve device commands.
#define VK_INSTANCE_COMMANDS(X)                     \
    X(vkDestroyInstance)                            \
    X(vkEnumeratePhysicalDevices)                   \
    X(vkGetPhysicalDeviceProperties)                \
    X(vkGetPhysicalDeviceQueueFamilyProperties)     \
    X(vkGetPhysicalDeviceMemoryProperties)          \
    X(vkGetPhysicalDeviceFormatProperties)          \
    X(vkCreateDevice)                               \
    X(vkGetDeviceProcAddr)

// Only a renderer with a window surface needs these.
#define VK_SURFACE_COMMANDS(X)                      \
    X(vkGetPhysicalDeviceSurfaceSupportKHR)         \
    X(vkGetPhysicalDeviceSurfaceCapabilitiesKHR)    \
    X(vkGetPhysicalDeviceSurfaceFormatsKHR)         \
    X(vkGetPhysicalDeviceSurfacePresentModesKHR)    \
    X(vkDestroySurfaceKHR)

// These belong to the VK_KHR_swapchain device extension, so they are kept apart from the core
// device commands: a device created without that extension does not offer them.
#define VK_SWAPCHAIN_COMMANDS(X) \
    X(vkCreateSwapchainKHR)      \
    X(vkDestroySwapchainKHR)     \
    X(vkGetSwapchainImagesKHR)   \
    X(vkAcquireNextImageKHR)     \
    X(vkQueuePresentKHR)

// Core device-level commands. A command used anywhere as p_<name> must be in one of the lists,
// since its pointer is declared nowhere else in this header.
#define VK_DEVICE_COMMANDS(X)          \
    X(vkDestroyDevice)                 \
    X(vkGetDeviceQueue)                \
    X(vkDeviceWaitIdle)                \
    X(vkQueueWaitIdle)                 \
    X(vkCreateImageView)               \
    X(vkDestroyImageView)              \
    X(vkCreateImage)                   \
    X(vkDestroyImage)                  \
    X(vkGetImageMemoryRequirements)    \
    X(vkBindImageMemory)               \
    X(vkCreateBuffer)                  \
    X(vkDestroyBuffer)                 \
    X(vkGetBufferMemoryRequirements)   \
    X(vkBindBufferMemory)              \
    X(vkAllocateMemory)                \
    X(vkFreeMemory)                    \
    X(vkMapMemory)                     \
    X(vkUnmapMemory)                   \
    X(vkCreateCommandPool)             \
    X(vkDestroyCommandPool)            \
    X(vkResetCommandPool)              \
    X(vkAllocateCommandBuffers)        \
    X(vkFreeCommandBuffers)            \
    X(vkBeginCommandBuffer)            \
    X(vkEndCommandBuffer)              \
    X(vkResetCommandBuffer)            \
    X(vkQueueSubmit)                   \
    X(vkCreateSemaphore)               \
    X(vkDestroySemaphore)              \
    X(vkCreateFence)                   \
    X(vkDestroyFence)                  \
    X(vkWaitForFences)                 \
    X(vkResetFences)                   \
    X(vkCmdPipelineBarrier)            \
    X(vkCmdClearColorImage)            \
    X(vkCmdClearDepthStencilImage)     \
    X(vkCmdCopyBufferToImage)          \
    X(vkCmdCopyImageToBuffer)          \
    X(vkCmdBlitImage)                  \
    X(vkCmdCopyImage)                  \
    X(vkCreateRenderPass)              \
    X(vkDestroyRenderPass)             \
    X(vkCreateFramebuffer)             \
    X(vkDestroyFramebuffer)            \
    X(vkCreateShaderModule)            \
    X(vkDestroyShaderModule)           \
    X(vkCreatePipelineLayout)          \
    X(vkDestroyPipelineLayout)         \
    X(vkCreateGraphicsPipelines)       \
    X(vkCreateComputePipelines)        \
    X(vkDestroyPipeline)               \
    X(vkCreateDescriptorSetLayout)     \
    X(vkDestroyDescriptorSetLayout)    \
    X(vkCreateDescriptorPool)          \
    X(vkDestroyDescriptorPool)         \
    X(vkAllocateDescriptorSets)        \
    X(vkUpdateDescriptorSets)          \
    X(vkCreateSampler)                 \
    X(vkDestroySampler)                \
    X(vkCmdBeginRenderPass)            \
    X(vkCmdEndRenderPass)              \
    X(vkCmdBindPipeline)               \
    X(vkCmdBindVertexBuffers)          \
    X(vkCmdBindDescriptorSets)         \
    X(vkCmdPushConstants)              \
    X(vkCmdSetViewport)                \
    X(vkCmdSetScissor)                 \
    X(vkCmdSetStencilReference)        \
    X(vkCmdDispatch)                   \
    X(vkCmdDraw)                       \
    X(vkCmdClearAttachments)

// Turns vkCmdDraw into "extern PFN_vkCmdDraw p_vkCmdDraw;". These are declarations only, so each
// pointer still needs exactly one definition in a source file.
#define VK_DECLARE_POINTER(name) extern PFN_##name p_##name;
// Stands outside the lists because the other lookups start from it, so it cannot be resolved the
// way they are.
extern PFN_vkGetInstanceProcAddr p_vkGetInstanceProcAddr;
VK_GLOBAL_COMMANDS(VK_DECLARE_POINTER)
VK_INSTANCE_COMMANDS(VK_DECLARE_POINTER)
VK_SURFACE_COMMANDS(VK_DECLARE_POINTER)
VK_SWAPCHAIN_COMMANDS(VK_DECLARE_POINTER)
VK_DEVICE_COMMANDS(VK_DECLARE_POINTER)
#undef VK_DECLARE_POINTER
