// Presentation: the display area of VRAM, a CPU picture, a wide surface or a
// blank frame, letterboxed into the swapchain image with the host's overlays,
// and a ring of per-frame performance records.
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/platform.h"
#include "runtime/render/vulkan/spv_present_frag.h"
#include "runtime/render/vulkan/spv_present_vert.h"
#include "runtime/render/vulkan/vk_internal.h"

namespace vkr {

PerfRecord g_perf_cur;
VkHostHooks g_hooks{};

namespace {

// A power of two, so the ring position stays continuous when the 32-bit head counter wraps.
constexpr int kPerfRing = 256;
PerfRecord s_perf_ring[kPerfRing];
uint32_t s_perf_head = 0;
// Numbers the submitted frames; a dropped frame takes no number.
uint32_t s_present_idx = 0;

// What one acquired frame needs until it is submitted: index is the swapchain image, slot the set
// of per-frame objects (command buffer, fence, semaphores). The two advance independently and must
// not be swapped.
struct Frame {
    VkCommandBuffer cb;
    VkImage image;
    uint32_t index;
    uint32_t slot;
};

// Closes the current record and starts an empty one. The presenters call it after a successful
// finish_present, so the counters of a dropped frame carry over into the next record that is
// pushed.
void push_perf()
{
    g_perf_cur.f = s_present_idx++;
    g_perf_cur.qpc = platform::performance_counter();
    s_perf_ring[s_perf_head % kPerfRing] = g_perf_cur;
    g_perf_cur = PerfRecord{};
    ++s_perf_head;
}

// The device must be idle because frames in flight may still use the framebuffers and views. Those
// refer to the swapchain's images, so they are released before the swapchain itself. The result of
// the creation is not checked here: acquire_present tests the handle at the next frame.
void rebuild_swapchain()
{
    p_vkDeviceWaitIdle(g_ctx.dev);
    pp_release_swapchain();
    destroy_swapchain();
    create_swapchain();
}

// A slot whose image was acquired but whose frame cannot be submitted holds a
// signalled semaphore that nothing waits on and, once reset, a fence that
// nothing signals: the next frame on the slot would wait for ever. An empty
// submission waits on the one and signals the other; when even that fails,
// the slot gets a fresh signalled fence and a fresh semaphore.
void release_slot(uint32_t slot)
{
    const VkPipelineStageFlags stage = VK_PIPELINE_STAGE_ALL_COMMANDS_BIT;
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.waitSemaphoreCount = 1;
    si.pWaitSemaphores = &g_ctx.sem_acquire[slot];
    si.pWaitDstStageMask = &stage;
    // A fence must be unsignalled when it is handed to a submission, hence the reset first. There
    // are no command buffers in si; the submission exists for its wait and its signal.
    if (p_vkResetFences(g_ctx.dev, 1, &g_ctx.fence[slot]) == VK_SUCCESS &&
        p_vkQueueSubmit(g_ctx.queue, 1, &si, g_ctx.fence[slot]) == VK_SUCCESS)
        return;
    // Nothing may still be using the two objects when they are destroyed.
    p_vkDeviceWaitIdle(g_ctx.dev);
    p_vkDestroyFence(g_ctx.dev, g_ctx.fence[slot], nullptr);
    p_vkDestroySemaphore(g_ctx.dev, g_ctx.sem_acquire[slot], nullptr);
    // Nulled before the creation, so a failure below does not leave destroyed handles in the
    // context.
    g_ctx.fence[slot] = VK_NULL_HANDLE;
    g_ctx.sem_acquire[slot] = VK_NULL_HANDLE;
    VkFenceCreateInfo fi{};
    fi.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    // Created signalled, so the next wait on this slot returns at once although no submission is
    // attached to it.
    fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
    VkSemaphoreCreateInfo sem_info{};
    sem_info.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO;
    if (p_vkCreateFence(g_ctx.dev, &fi, nullptr, &g_ctx.fence[slot]) != VK_SUCCESS ||
        p_vkCreateSemaphore(g_ctx.dev, &sem_info, nullptr, &g_ctx.sem_acquire[slot]) != VK_SUCCESS)
        g_ctx.ctx_ok = 0;
}

// Starts a frame: waits until the slot's previous use has finished, acquires a swapchain image and
// opens the slot's command buffer. On false there is no frame to finish and f is not filled in; on
// true the caller must end with finish_present, which submits the buffer or releases the slot.
bool acquire_present(Frame* f)
{
    if (!g_ctx.swapchain) {
        // A lost swapchain (a failed rebuild) is tried again at each frame.
        if (g_ctx.surface) create_swapchain();
        if (!g_ctx.swapchain) return false;
    }
    // Alternates between the two slots; the mask of 1 relies on kFrames being 2. frame_idx moves
    // on after a submitted frame, so a dropped one retries the same slot.
    const uint32_t slot = g_ctx.frame_idx & 1;
    // Once this fence is signalled, the slot's command buffer, descriptor set and overlay buffer
    // are no longer read by the GPU and may be rewritten. The fence is not reset yet: should the
    // acquire below fail, it stays signalled and the next attempt does not hang.
    if (p_vkWaitForFences(g_ctx.dev, 1, &g_ctx.fence[slot], VK_TRUE, UINT64_MAX) != VK_SUCCESS) return false;
    // Started after the fence wait, so acquire_us counts the acquire call alone.
    const uint64_t t0 = platform::performance_counter();
    uint32_t index = 0;
    const VkResult r = p_vkAcquireNextImageKHR(g_ctx.dev, g_ctx.swapchain, UINT64_MAX, g_ctx.sem_acquire[slot],
                                               VK_NULL_HANDLE, &index);
    g_perf_cur.acquire_us += uint32_t(elapsed_us(t0));
    // Here no image was acquired and the semaphore was not signalled, so the slot needs no
    // release.
    if (r == VK_ERROR_OUT_OF_DATE_KHR) {
        rebuild_swapchain();
        return false;
    }
    // A suboptimal result still delivers an image and signals the semaphore, so the frame goes
    // ahead.
    if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) return false;
    if (index >= g_ctx.sc_count) {
        // An image without a kept handle: the semaphore is signalled all the same,
        // so the slot is released and the swapchain rebuilt to bring it back to a known state.
        release_slot(slot);
        rebuild_swapchain();
        return false;
    }
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    // From this reset on, something must signal the fence again, either the frame's submission or
    // release_slot.
    if (p_vkResetFences(g_ctx.dev, 1, &g_ctx.fence[slot]) != VK_SUCCESS ||
        p_vkResetCommandBuffer(g_ctx.cmd[slot], 0) != VK_SUCCESS ||
        p_vkBeginCommandBuffer(g_ctx.cmd[slot], &bi) != VK_SUCCESS) {
        // The acquired image cannot be handed back; a rebuild releases it.
        release_slot(slot);
        rebuild_swapchain();
        return false;
    }
    *f = {g_ctx.cmd[slot], g_ctx.sc_images[index], index, slot};
    return true;
}

// Moves one swapchain image between layouts. Unlike img_to it keeps no record of the layout, so
// the caller must name the true current one, or UNDEFINED to discard the contents.
void swap_barrier(VkCommandBuffer cb, VkImage img, VkImageLayout from, VkImageLayout to, VkAccessFlags src,
                  VkAccessFlags dst, VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage)
{
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = img;
    b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    b.oldLayout = from;
    b.newLayout = to;
    b.srcAccessMask = src;
    b.dstAccessMask = dst;
    p_vkCmdPipelineBarrier(cb, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
}

// Blackens the whole image and leaves it in TRANSFER_DST_OPTIMAL, ready for blit_to and
// draw_overlays. It replaces pp_draw's render pass, which clears by itself, when that path is not
// used.
void clear_swap_image(const Frame& f)
{
    // Starting from UNDEFINED drops the old pixels, which is fine as all of them are cleared next.
    swap_barrier(f.cb, f.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                 VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkClearColorValue black{{0.0f, 0.0f, 0.0f, 1.0f}};
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    p_vkCmdClearColorImage(f.cb, f.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &range);
    // The layout stays the same; this barrier orders the clear before the transfer writes that
    // follow, which could otherwise land first and be wiped.
    swap_barrier(f.cb, f.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                 VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                 VK_PIPELINE_STAGE_TRANSFER_BIT);
}

// Switches to the blit path until pp_release_all resets the flag. pp_draw tests the flag before
// building, so the objects are not attempted again at every frame. Returns false so that pp_build
// can return its result directly.
bool pp_fail()
{
    g_ctx.pp_failed = 1;
    say("present pass unavailable, using blit");
    return false;
}

// Creates what pp_draw needs, in two halves with different lifetimes: the shaders, samplers,
// descriptor sets and layout last until pp_release_all, while the render pass and pipeline depend
// on the swapchain format and are rebuilt after each pp_release_swapchain. Returns true at once
// when both halves exist.
bool pp_build()
{
    VkDevice d = g_ctx.dev;
    // The pipeline layout is the last object made in this block, so its handle shows that the
    // whole block succeeded. A partial result is not built over, since pp_fail blocks another try
    // until pp_release_all has freed it.
    if (!g_ctx.pp_pl) {
        g_ctx.pp_vs = shader_module(spv_present_vert, sizeof spv_present_vert);
        g_ctx.pp_fs = shader_module(spv_present_frag, sizeof spv_present_frag);
        if (!g_ctx.pp_vs || !g_ctx.pp_fs) return pp_fail();
        VkSamplerCreateInfo si{};
        si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
        si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
        // Clamping repeats the border texels when filtering, or coordinates outside the image,
        // reach past an edge, instead of wrapping to the opposite side.
        si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
        si.magFilter = si.minFilter = VK_FILTER_NEAREST;
        if (p_vkCreateSampler(d, &si, nullptr, &g_ctx.pp_near) != VK_SUCCESS) return pp_fail();
        si.magFilter = si.minFilter = VK_FILTER_LINEAR;
        if (p_vkCreateSampler(d, &si, nullptr, &g_ctx.pp_lin) != VK_SUCCESS) return pp_fail();
        VkDescriptorSetLayoutBinding b{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT,
                                       nullptr};
        VkDescriptorSetLayoutCreateInfo lci{};
        lci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
        lci.bindingCount = 1;
        lci.pBindings = &b;
        if (p_vkCreateDescriptorSetLayout(d, &lci, nullptr, &g_ctx.pp_dsl) != VK_SUCCESS) return pp_fail();
        VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kFrames};
        VkDescriptorPoolCreateInfo pci{};
        pci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
        pci.maxSets = kFrames;
        pci.poolSizeCount = 1;
        pci.pPoolSizes = &size;
        if (p_vkCreateDescriptorPool(d, &pci, nullptr, &g_ctx.pp_pool) != VK_SUCCESS) return pp_fail();
        // One set per frame slot, so updating one does not disturb the frame in flight on the
        // other. The list is written out for two slots and must grow with kFrames.
        VkDescriptorSetLayout layouts[kFrames] = {g_ctx.pp_dsl, g_ctx.pp_dsl};
        VkDescriptorSetAllocateInfo ai{};
        ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
        ai.descriptorPool = g_ctx.pp_pool;
        ai.descriptorSetCount = kFrames;
        ai.pSetLayouts = layouts;
        if (p_vkAllocateDescriptorSets(d, &ai, g_ctx.pp_ds) != VK_SUCCESS) return pp_fail();
        // 16 bytes are the four floats of pp_draw's st: left, top, right and bottom of the source
        // area.
        VkPushConstantRange r{VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16};
        VkPipelineLayoutCreateInfo plci{};
        plci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
        plci.setLayoutCount = 1;
        plci.pSetLayouts = &g_ctx.pp_dsl;
        plci.pushConstantRangeCount = 1;
        plci.pPushConstantRanges = &r;
        if (p_vkCreatePipelineLayout(d, &plci, nullptr, &g_ctx.pp_pl) != VK_SUCCESS) {
            g_ctx.pp_pl = VK_NULL_HANDLE;
            return pp_fail();
        }
    }
    // The pipeline is made last in this half and marks it complete, as pp_pl does for the first.
    if (g_ctx.pp_pipe) return true;
    VkAttachmentDescription att{};
    att.format = g_ctx.sc_format;
    att.samples = VK_SAMPLE_COUNT_1_BIT;
    // The clear covers the full render area, which paints the letterbox bars black around the
    // picture.
    att.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    att.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    att.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    att.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    att.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    // The same layout clear_swap_image ends in, so the overlays and the final barrier need not
    // know which path drew the picture.
    att.finalLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkSubpassDescription sub{};
    sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sub.colorAttachmentCount = 1;
    sub.pColorAttachments = &ref;
    VkSubpassDependency deps[2]{};
    deps[0].srcSubpass = VK_SUBPASS_EXTERNAL;
    deps[0].dstSubpass = 0;
    // The submission waits for the acquire semaphore at this same stage, so the transition out of
    // UNDEFINED cannot run before the image is really available.
    deps[0].srcStageMask = deps[0].dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    deps[0].dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    deps[1].srcSubpass = 0;
    deps[1].dstSubpass = VK_SUBPASS_EXTERNAL;
    // Makes the drawn picture complete before the overlay copies write over it.
    deps[1].srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
    deps[1].dstStageMask = VK_PIPELINE_STAGE_TRANSFER_BIT;
    deps[1].srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    deps[1].dstAccessMask = VK_ACCESS_TRANSFER_READ_BIT | VK_ACCESS_TRANSFER_WRITE_BIT;
    VkRenderPassCreateInfo rp{};
    rp.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    rp.attachmentCount = 1;
    rp.pAttachments = &att;
    rp.subpassCount = 1;
    rp.pSubpasses = &sub;
    rp.dependencyCount = 2;
    rp.pDependencies = deps;
    if (p_vkCreateRenderPass(d, &rp, nullptr, &g_ctx.pp_rp) != VK_SUCCESS) {
        g_ctx.pp_rp = VK_NULL_HANDLE;
        return pp_fail();
    }
    VkPipelineShaderStageCreateInfo stages[2]{};
    for (int i = 0; i < 2; ++i) {
        stages[i].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
        stages[i].stage = i ? VK_SHADER_STAGE_FRAGMENT_BIT : VK_SHADER_STAGE_VERTEX_BIT;
        stages[i].module = i ? g_ctx.pp_fs : g_ctx.pp_vs;
        stages[i].pName = "main";
    }
    VkPipelineVertexInputStateCreateInfo vin{};
    vin.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
    VkPipelineInputAssemblyStateCreateInfo ia{};
    ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
    ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
    VkPipelineViewportStateCreateInfo vp{};
    vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
    vp.viewportCount = vp.scissorCount = 1;
    VkPipelineRasterizationStateCreateInfo rs{};
    rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    rs.polygonMode = VK_POLYGON_MODE_FILL;
    rs.cullMode = VK_CULL_MODE_NONE;
    rs.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo ms{};
    ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    ms.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    VkPipelineColorBlendAttachmentState cba{};
    cba.colorWriteMask = 0xF;
    VkPipelineColorBlendStateCreateInfo cb{};
    cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    cb.attachmentCount = 1;
    cb.pAttachments = &cba;
    const VkDynamicState dyn[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
    VkPipelineDynamicStateCreateInfo ds{};
    ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
    ds.dynamicStateCount = 2;
    ds.pDynamicStates = dyn;
    VkGraphicsPipelineCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    ci.stageCount = 2;
    ci.pStages = stages;
    ci.pVertexInputState = &vin;
    ci.pInputAssemblyState = &ia;
    ci.pViewportState = &vp;
    ci.pRasterizationState = &rs;
    ci.pMultisampleState = &ms;
    ci.pColorBlendState = &cb;
    ci.pDynamicState = &ds;
    ci.layout = g_ctx.pp_pl;
    ci.renderPass = g_ctx.pp_rp;
    if (p_vkCreateGraphicsPipelines(d, VK_NULL_HANDLE, 1, &ci, nullptr, &g_ctx.pp_pipe) != VK_SUCCESS) {
        g_ctx.pp_pipe = VK_NULL_HANDLE;
        return pp_fail();
    }
    return true;
}

// Draws the source area st (normalised left, top, right, bottom) of src into the window rectangle
// rect. src must already be in SHADER_READ_ONLY_OPTIMAL. Every false return comes before the first
// recorded command, so the caller can fall back to clear_swap_image and blit_to in the same
// command buffer.
bool pp_draw(const Frame& f, VkImageView src, int linear, const int32_t rect[4], const float st[4])
{
    if (g_ctx.pp_failed || !pp_build()) return false;
    if (f.index >= uint32_t(kMaxSwapImages) || f.index >= g_ctx.sc_count) return false;
    VkDevice d = g_ctx.dev;
    // Views and framebuffers are made the first time each swapchain image comes up and kept until
    // pp_release_swapchain.
    if (!g_ctx.pp_fbs[f.index]) {
        VkImageViewCreateInfo vi{};
        vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
        vi.image = f.image;
        vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
        vi.format = g_ctx.sc_format;
        vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
        // A view left from an attempt whose framebuffer failed is used again. Neither failure here
        // sets pp_failed, so the next frame may try once more.
        if (!g_ctx.pp_views[f.index] &&
            p_vkCreateImageView(d, &vi, nullptr, &g_ctx.pp_views[f.index]) != VK_SUCCESS) {
            g_ctx.pp_views[f.index] = VK_NULL_HANDLE;
            return false;
        }
        VkFramebufferCreateInfo fb{};
        fb.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
        fb.renderPass = g_ctx.pp_rp;
        fb.attachmentCount = 1;
        fb.pAttachments = &g_ctx.pp_views[f.index];
        fb.width = uint32_t(g_ctx.sc_extent[0]);
        fb.height = uint32_t(g_ctx.sc_extent[1]);
        fb.layers = 1;
        if (p_vkCreateFramebuffer(d, &fb, nullptr, &g_ctx.pp_fbs[f.index]) != VK_SUCCESS) {
            g_ctx.pp_fbs[f.index] = VK_NULL_HANDLE;
            return false;
        }
    }
    VkDescriptorImageInfo ii{linear ? g_ctx.pp_lin : g_ctx.pp_near, src, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
    VkWriteDescriptorSet w{};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    // This slot's set is free to change because acquire_present has waited for the slot's fence.
    w.dstSet = g_ctx.pp_ds[f.slot];
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    w.pImageInfo = &ii;
    p_vkUpdateDescriptorSets(d, 1, &w, 0, nullptr);
    VkClearValue clear{};
    clear.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
    VkRenderPassBeginInfo rp{};
    rp.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    rp.renderPass = g_ctx.pp_rp;
    rp.framebuffer = g_ctx.pp_fbs[f.index];
    rp.renderArea.extent = {uint32_t(g_ctx.sc_extent[0]), uint32_t(g_ctx.sc_extent[1])};
    rp.clearValueCount = 1;
    rp.pClearValues = &clear;
    p_vkCmdBeginRenderPass(f.cb, &rp, VK_SUBPASS_CONTENTS_INLINE);
    // The viewport squeezes the full-target drawing into the letterbox; the scissor below keeps
    // fragments off the bars.
    VkViewport vp{float(rect[0]), float(rect[1]), float(rect[2] - rect[0]), float(rect[3] - rect[1]), 0, 1};
    p_vkCmdSetViewport(f.cb, 0, 1, &vp);
    VkRect2D sc{{rect[0], rect[1]}, {uint32_t(rect[2] - rect[0]), uint32_t(rect[3] - rect[1])}};
    p_vkCmdSetScissor(f.cb, 0, 1, &sc);
    p_vkCmdBindPipeline(f.cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g_ctx.pp_pipe);
    p_vkCmdBindDescriptorSets(f.cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g_ctx.pp_pl, 0, 1, &g_ctx.pp_ds[f.slot], 0,
                              nullptr);
    p_vkCmdPushConstants(f.cb, g_ctx.pp_pl, VK_SHADER_STAGE_FRAGMENT_BIT, 0, 16, st);
    // Three vertices with no buffer bound: the vertex shader has to produce the positions by
    // itself.
    p_vkCmdDraw(f.cb, 3, 1, 0, 0);
    p_vkCmdEndRenderPass(f.cb);
    return true;
}

// Scaled copy for frames that pp_draw does not handle. src must be in TRANSFER_SRC_OPTIMAL and the
// swapchain image in TRANSFER_DST_OPTIMAL. Both rectangles are left, top, right, bottom, with
// right and bottom exclusive.
void blit_to(const Frame& f, VkImage src, const int32_t s[4], const int32_t rect[4], int linear)
{
    VkImageBlit b{};
    b.srcSubresource = b.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    b.srcOffsets[0] = {s[0], s[1], 0};
    b.srcOffsets[1] = {s[2], s[3], 1};
    b.dstOffsets[0] = {rect[0], rect[1], 0};
    b.dstOffsets[1] = {rect[2], rect[3], 1};
    p_vkCmdBlitImage(f.cb, src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, f.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                     &b, linear ? VK_FILTER_LINEAR : VK_FILTER_NEAREST);
}

// The GPU must be done with the hold image before this call. Resetting the layout matters as much
// as the handles: the next image starts out UNDEFINED. With kind 0, vk_renderer_present_hold_last
// reports that there is nothing to show.
void hold_release()
{
    if (g_ctx.hold_view) p_vkDestroyImageView(g_ctx.dev, g_ctx.hold_view, nullptr);
    if (g_ctx.hold_img) p_vkDestroyImage(g_ctx.dev, g_ctx.hold_img, nullptr);
    if (g_ctx.hold_mem) p_vkFreeMemory(g_ctx.dev, g_ctx.hold_mem, nullptr);
    g_ctx.hold_view = VK_NULL_HANDLE;
    g_ctx.hold_img = VK_NULL_HANDLE;
    g_ctx.hold_mem = VK_NULL_HANDLE;
    g_ctx.hold_layout = VK_IMAGE_LAYOUT_UNDEFINED;
    g_ctx.hold_w = g_ctx.hold_h = 0;
    g_ctx.hold_kind = 0;
}

// Copies the rows just presented from src (in TRANSFER_SRC_OPTIMAL) into the
// hold image, so that a paused host shows them again even after the guest has
// drawn its next frame over them.
void hold_copy(VkCommandBuffer cb, VkImage src, const int32_t r[4], int32_t num, int32_t den, int linear)
{
    const int32_t w = r[2] - r[0], h = r[3] - r[1];
    // Cleared first, so that an empty area or a failed allocation leaves no picture held instead
    // of a stale one.
    g_ctx.hold_kind = 0;
    if (w <= 0 || h <= 0) return;
    // The image is kept while the size stays the same, so a steady display mode costs one copy per
    // frame and no allocation.
    if (w != g_ctx.hold_w || h != g_ctx.hold_h || !g_ctx.hold_img) {
        // A frame in flight may still show the old copy.
        p_vkQueueWaitIdle(g_ctx.queue);
        hold_release();
        if (!make_image(VK_FORMAT_R8G8B8A8_UNORM, uint32_t(w), uint32_t(h),
                        VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                        VK_IMAGE_ASPECT_COLOR_BIT, &g_ctx.hold_img, &g_ctx.hold_mem, &g_ctx.hold_view)) {
            hold_release();
            return;
        }
        g_ctx.hold_w = w;
        g_ctx.hold_h = h;
    }
    img_to(cb, g_ctx.hold_img, &g_ctx.hold_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkImageCopy c{};
    c.srcSubresource = c.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.srcOffset = {r[0], r[1], 0};
    c.extent = {uint32_t(w), uint32_t(h), 1};
    // An unscaled copy: the picture is held at the renderer's internal resolution and scaled when
    // it is shown.
    p_vkCmdCopyImage(cb, src, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, g_ctx.hold_img,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    // The layout pp_draw samples from.
    img_to(cb, g_ctx.hold_img, &g_ctx.hold_layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    g_ctx.hold_kind = 1;
    // The aspect is stored with the picture, so a later change of the display aspect does not
    // reshape a held frame.
    g_ctx.hold_num = num;
    g_ctx.hold_den = den;
    g_ctx.hold_linear = linear;
}

// Where a CPU picture of `lines` lines goes: the letterbox rectangle, shrunk
// vertically and centred when the picture has fewer than 240 lines.
void cpu_rect(int32_t lines, int32_t force_4_3, int32_t rect[4])
{
    // The forced 4:3 overrides the display aspect set by the host.
    vk_letterbox(g_ctx.sc_extent[0], g_ctx.sc_extent[1], force_4_3 ? 4 : g_ds.aspect_num,
                 force_4_3 ? 3 : g_ds.aspect_den, rect);
    if (lines < 240) {
        const int hh = rect[3] - rect[1];
        // In a 480 pixel high rectangle, 120 lines give 480 * 120 / 240 = 240 pixels, moved down
        // by 120. The minimum of 1 keeps a very short picture from becoming an empty rectangle.
        const int fh = std::max(1, hh * lines / 240);
        rect[1] += (hh - fh) / 2;
        rect[3] = rect[1] + fh;
    }
}

// One picture offered by a host hook: w * h pixels of 32 bits, tightly packed. The pixels stay the
// host's and are copied in draw_overlays.
struct Overlay {
    const uint32_t* px = nullptr;
    int w = 0, h = 0;
};

// Copies the host's pictures over the finished frame in two passes: the first asks each hook and
// adds up the bytes, the second packs the pixels into the slot's staging buffer and records the
// copies. The swapchain image must be in TRANSFER_DST_OPTIMAL. A copy does not blend, so an
// overlay replaces the pixels beneath it, and a higher index is recorded later.
void draw_overlays(const Frame& f)
{
    Overlay o[5];
    uint64_t need = 0;
    bool any = false;
    for (int i = 0; i < 5; ++i) {
        // A missing hook, a zero result or a null picture all count as no overlay; the reset also
        // drops sizes the hook may have filled in.
        if (!g_hooks.overlay[i] || !g_hooks.overlay[i](&o[i].px, &o[i].w, &o[i].h) || !o[i].px) {
            o[i] = Overlay{};
            continue;
        }
        any = true;
        // Negative sizes count as 0, matching the second pass, which skips them.
        need += uint64_t(std::max(o[i].w, 0)) * uint64_t(std::max(o[i].h, 0)) * 4;
    }
    // The pixels are copied without conversion, so overlays are left out on a swapchain with
    // another channel order.
    const bool bgra = g_ctx.sc_format == VK_FORMAT_B8G8R8A8_UNORM || g_ctx.sc_format == VK_FORMAT_B8G8R8A8_SRGB;
    const uint32_t slot = f.slot;
    if (!any || !bgra || need == 0) return;
    // The buffer grows when needed and does not shrink, so steady overlays cause no allocation.
    if (need > g_ctx.osd_cap[slot]) {
        // This slot's previous frame has finished (its fence was waited on), so its buffer can go.
        if (g_ctx.osd_buf[slot]) staging_destroy(g_ctx.osd_buf[slot], g_ctx.osd_mem[slot]);
        g_ctx.osd_buf[slot] = VK_NULL_HANDLE;
        g_ctx.osd_mem[slot] = VK_NULL_HANDLE;
        // With capacity 0 a failed allocation is tried again at the next frame with overlays; the
        // present one is shown without them.
        g_ctx.osd_cap[slot] = 0;
        if (!make_staging(need, &g_ctx.osd_buf[slot], &g_ctx.osd_mem[slot], &g_ctx.osd_map[slot])) {
            g_ctx.osd_buf[slot] = VK_NULL_HANDLE;
            g_ctx.osd_mem[slot] = VK_NULL_HANDLE;
            return;
        }
        g_ctx.osd_cap[slot] = need;
    }
    const int W = g_ctx.sc_extent[0], H = g_ctx.sc_extent[1];
    uint64_t offset = 0;
    for (int i = 0; i < 5; ++i) {
        const int w = o[i].w, h = o[i].h;
        if (!o[i].px || w <= 0 || h <= 0) continue;
        std::memcpy(static_cast<uint8_t*>(g_ctx.osd_map[slot]) + offset, o[i].px, size_t(w) * size_t(h) * 4);
        int x = 0, y = 0, dw = w, dh = h;
        switch (i) {
            case 0:  // message
                // At most 8 pixels from the top left corner, cut at the right and bottom edges:
                // 400 pixels wide in a 320 pixel window leaves dw = 312.
                x = 8, y = 8;
                dw = w + 8 > W ? W - 8 : w;
                dh = h + 8 > H ? H - 8 : h;
                break;
            case 1:  // volume
                // Against the right edge with an 8 pixel margin, or from x = 8 and cut when it
                // does not fit: 100 wide in a 640 pixel window goes to x = 532.
                x = W <= w + 8 ? 8 : W - w - 8;
                y = H > h ? (H - h) / 2 : 8;
                dw = std::min(w, W - x);
                dh = std::min(h, H - y);
                break;
            case 2: {  // rewind panel, sliding up from the bottom edge
                const float slide = g_hooks.rewind_slide ? std::clamp(g_hooks.rewind_slide(), 0.0f, 1.0f) : 1.0f;
                // The visible height, rounded. A slide of 0.5 on a 120 pixel panel gives m = 60,
                // so its upper 60 rows sit at the bottom of the window.
                const int m = int(slide * float(h) + 0.5f);
                x = W > w ? (W - w) / 2 : 0;
                y = H - m;
                dw = std::min(w, W - x);
                dh = h <= m ? h : m;
                if (y < 0) dh = 0;  // a window lower than the visible panel shows none of it
                break;
            }
            case 3:  // menu
                x = W > w ? (W - w) / 2 : 0;
                y = H > h ? (H - h) / 2 : 0;
                dw = std::min(w, W - x);
                dh = std::min(h, H - y);
                break;
            default:  // recording badge
                x = W <= w + 8 ? 8 : W - w - 8;
                y = 8;
                dw = std::min(w, W - x);
                dh = h + 8 > H ? H - 8 : h;
                break;
        }
        // Small windows can make the cut size zero or negative, which must not reach the unsigned
        // extent below.
        if (dw > 0 && dh > 0) {
            VkBufferImageCopy c{};
            c.bufferOffset = offset;
            // The row length stays the full width even when fewer columns are copied, so a cut
            // overlay still steps from row to row correctly.
            c.bufferRowLength = uint32_t(w);
            c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
            c.imageOffset = {x, y, 0};
            c.imageExtent = {uint32_t(dw), uint32_t(dh), 1};
            p_vkCmdCopyBufferToImage(f.cb, g_ctx.osd_buf[slot], f.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
        }
        // Advances by the full picture, drawn or not, to stay in step with the space counted in
        // the first pass.
        offset += uint64_t(w) * uint64_t(h) * 4;
    }
}

// False when the frame could not be submitted: it is not shown and leaves no record.
bool finish_present(const Frame& f)
{
    // The overlays come last among the drawing commands, while the image is still in
    // TRANSFER_DST_OPTIMAL.
    draw_overlays(f);
    // Called after the overlay pixels have been copied out and before the submission, so it also
    // runs for a frame that then fails to submit.
    if (g_hooks.present_done) g_hooks.present_done();
    swap_barrier(f.cb, f.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_PRESENT_SRC_KHR,
                 VK_ACCESS_TRANSFER_WRITE_BIT, 0, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT);
    // The frame first writes the swapchain image at one of these two stages: colour output in
    // pp_draw, transfer in clear_swap_image. Earlier stages need not wait for the acquire.
    const VkPipelineStageFlags wait_stage =
        VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT;
    VkSubmitInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    si.waitSemaphoreCount = 1;
    si.pWaitSemaphores = &g_ctx.sem_acquire[f.slot];
    si.pWaitDstStageMask = &wait_stage;
    si.commandBufferCount = 1;
    si.pCommandBuffers = &f.cb;
    si.signalSemaphoreCount = 1;
    si.pSignalSemaphores = &g_ctx.sem_render[f.slot];
    if (p_vkEndCommandBuffer(f.cb) != VK_SUCCESS ||
        p_vkQueueSubmit(g_ctx.queue, 1, &si, g_ctx.fence[f.slot]) != VK_SUCCESS) {
        // Nothing signals this slot's fence or waits on its semaphore now.
        say("frame submission failed");
        // The slot is released before the rebuild, which gives back the image that was acquired
        // but not presented.
        release_slot(f.slot);
        rebuild_swapchain();
        return false;
    }
    const uint64_t t0 = platform::performance_counter();
    if (g_hooks.telemetry_compose)
        g_hooks.telemetry_compose(uint32_t(g_ds.scale), uint32_t(g_ctx.sc_extent[0]), uint32_t(g_ctx.sc_extent[1]));
    VkPresentInfoKHR pi{};
    pi.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
    pi.waitSemaphoreCount = 1;
    // The presentation waits for the rendering to finish on the GPU; the CPU does not wait here.
    pi.pWaitSemaphores = &g_ctx.sem_render[f.slot];
    pi.swapchainCount = 1;
    pi.pSwapchains = &g_ctx.swapchain;
    pi.pImageIndices = &f.index;
    // The result goes to the telemetry hook and does not change the return value. An outdated
    // swapchain is rebuilt when the next acquire reports it.
    const VkResult r = p_vkQueuePresentKHR(g_ctx.queue, &pi);
    if (g_hooks.telemetry_present) g_hooks.telemetry_present(r == VK_SUCCESS || r == VK_SUBOPTIMAL_KHR);
    // Includes the time spent in the two telemetry hooks.
    g_perf_cur.present_us += uint32_t(elapsed_us(t0));
    // Moves to the other slot. The failure path above skips this and so keeps its slot.
    ++g_ctx.frame_idx;
    return true;
}

// Hands over the drawing queued so far before a frame starts. The presenters that show VRAM or a
// wide surface pass true for pending CPU writes as well; the blank and CPU pictures do not show
// them and pass false.
void flush_all(bool uploads)
{
    if (uploads) flush_cpu_upload();
    flush_batches();
    vk_gpu_sync_internal();
}

}  // namespace

uint64_t elapsed_us(uint64_t start)
{
    const uint64_t freq = platform::performance_frequency();
    // Without a usable counter frequency the times read 0 instead of dividing by zero.
    if (!freq) return 0;
    // Multiplying before dividing keeps the fraction of a second: 25000 ticks at 10 MHz give 2500
    // microseconds.
    return (platform::performance_counter() - start) * 1000000ull / freq;
}

// Releases what depends on the swapchain's images or format. The caller must have waited for the
// GPU. pp_build and pp_draw create all of it again on demand.
void pp_release_swapchain()
{
    if (!g_ctx.dev) return;
    for (int i = 0; i < kMaxSwapImages; ++i) {
        // A framebuffer refers to its view, so it goes first.
        if (g_ctx.pp_fbs[i]) p_vkDestroyFramebuffer(g_ctx.dev, g_ctx.pp_fbs[i], nullptr);
        if (g_ctx.pp_views[i]) p_vkDestroyImageView(g_ctx.dev, g_ctx.pp_views[i], nullptr);
        g_ctx.pp_fbs[i] = VK_NULL_HANDLE;
        g_ctx.pp_views[i] = VK_NULL_HANDLE;
    }
    if (g_ctx.pp_pipe) p_vkDestroyPipeline(g_ctx.dev, g_ctx.pp_pipe, nullptr);
    if (g_ctx.pp_rp) p_vkDestroyRenderPass(g_ctx.dev, g_ctx.pp_rp, nullptr);
    g_ctx.pp_pipe = VK_NULL_HANDLE;
    g_ctx.pp_rp = VK_NULL_HANDLE;
}

// Frees the first half of pp_build, which survives swapchain rebuilds; pp_release_swapchain
// handles the other half.
void pp_release_all()
{
    VkDevice d = g_ctx.dev;
    // Destroying the pool frees the descriptor sets in pp_ds with it.
    if (g_ctx.pp_pool) p_vkDestroyDescriptorPool(d, g_ctx.pp_pool, nullptr);
    if (g_ctx.pp_pl) p_vkDestroyPipelineLayout(d, g_ctx.pp_pl, nullptr);
    if (g_ctx.pp_dsl) p_vkDestroyDescriptorSetLayout(d, g_ctx.pp_dsl, nullptr);
    for (VkShaderModule m : {g_ctx.pp_vs, g_ctx.pp_fs})
        if (m) p_vkDestroyShaderModule(d, m, nullptr);
    for (VkSampler s : {g_ctx.pp_near, g_ctx.pp_lin})
        if (s) p_vkDestroySampler(d, s, nullptr);
    g_ctx.pp_pool = VK_NULL_HANDLE;
    g_ctx.pp_pl = VK_NULL_HANDLE;
    g_ctx.pp_dsl = VK_NULL_HANDLE;
    g_ctx.pp_vs = g_ctx.pp_fs = VK_NULL_HANDLE;
    g_ctx.pp_near = g_ctx.pp_lin = VK_NULL_HANDLE;
    // Gives the shader path a new chance after a failure.
    g_ctx.pp_failed = 0;
}

// Releases the held picture, the CPU picture and the overlay buffers of both slots, so no frame
// may be in flight. vk_renderer_present_cpu also uses it to clean up after a failed image
// creation, having waited for the queue before.
void present_release_buffers()
{
    VkDevice d = g_ctx.dev;
    hold_release();
    if (g_ctx.cpres_img) p_vkDestroyImage(d, g_ctx.cpres_img, nullptr);
    if (g_ctx.cpres_imem) p_vkFreeMemory(d, g_ctx.cpres_imem, nullptr);
    if (g_ctx.cpres_buf) staging_destroy(g_ctx.cpres_buf, g_ctx.cpres_mem);
    g_ctx.cpres_img = VK_NULL_HANDLE;
    g_ctx.cpres_imem = VK_NULL_HANDLE;
    g_ctx.cpres_buf = VK_NULL_HANDLE;
    g_ctx.cpres_mem = VK_NULL_HANDLE;
    g_ctx.cpres_w = g_ctx.cpres_h = 0;
    for (int i = 0; i < kFrames; ++i) {
        if (g_ctx.osd_buf[i]) staging_destroy(g_ctx.osd_buf[i], g_ctx.osd_mem[i]);
        g_ctx.osd_buf[i] = VK_NULL_HANDLE;
        g_ctx.osd_mem[i] = VK_NULL_HANDLE;
        // A zero capacity makes draw_overlays allocate before it uses the mapped pointer again.
        g_ctx.osd_cap[i] = 0;
    }
}

}  // namespace vkr

using namespace vkr;

extern "C" {

// Copies the table, so the caller's struct need not outlive the call. Null removes all hooks.
void vk_renderer_set_host_hooks(const VkHostHooks* hooks) { g_hooks = hooks ? *hooks : VkHostHooks{}; }

// Finds the largest centred num:den rectangle in a W by H window and returns left, top, right,
// bottom, the last two exclusive. A ratio with a part that is zero or negative counts as 4:3.
void vk_letterbox(int32_t W, int32_t H, int32_t num, int32_t den, int32_t out[4])
{
    if (num <= 0 || den <= 0) num = 4, den = 3;
    // Tries the full width first. For 4:3 in 1920x1080 this gives 1440, too high, so the height
    // decides: w = 1080 * 4 / 3 = 1440 and out is {240, 0, 1680, 1080}. In 800x900 it gives 600,
    // which fits, and out is {0, 150, 800, 750}. The products are 64-bit to avoid overflow.
    const int64_t hfit = int64_t(W) * den / num;
    int64_t w = W, h = hfit;
    if (hfit > H) {
        w = int64_t(H) * num / den;
        h = H;
    }
    out[0] = int32_t((W - w) / 2);
    out[1] = int32_t((H - h) / 2);
    out[2] = out[0] + int32_t(w);
    out[3] = out[1] + int32_t(h);
}

// Takes effect at the next present that uses the display aspect; a picture held from VRAM keeps
// the ratio it was shown with.
void vk_renderer_set_display_aspect(int32_t num, int32_t den)
{
    if (num <= 0 || den <= 0) num = 4, den = 3;
    g_ds.aspect_num = num;
    g_ds.aspect_den = den;
}

// Shows the area x, y, w, h, given in unscaled VRAM units. Returns 0 when there is no working
// context; 1 means the call was handled, even if the frame had to be dropped. The area is sampled
// by pp_draw or else blitted, then copied for a paused host.
int32_t vk_renderer_present_vram(int32_t x, int32_t y, int32_t w, int32_t h, int32_t linear, int32_t force_4_3)
{
    if (!g_ctx.ctx_ok) return 0;
    // Done before the frame starts, so the picture includes what the guest has drawn and written
    // up to now.
    flush_all(true);
    Frame f{};
    if (!acquire_present(&f)) return 1;
    int32_t rect[4];
    vk_letterbox(g_ctx.sc_extent[0], g_ctx.sc_extent[1], force_4_3 ? 4 : g_ds.aspect_num,
                 force_4_3 ? 3 : g_ds.aspect_den, rect);
    img_to(f.cb, g_ctx.vram_img, &g_ctx.vram_layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // Normalised coordinates are independent of the internal scale: the area 0, 240, 320, 240
    // becomes {0, 0.46875, 0.3125, 0.9375}.
    const float st[4] = {float(x) / 1024.0f, float(y) / 512.0f, float(x + w) / 1024.0f, float(y + h) / 512.0f};
    const bool drawn = pp_draw(f, g_ctx.vram_view, linear, rect, st);
    // Both the blit fallback and hold_copy read the image in this layout, so the change is needed
    // whether or not pp_draw worked.
    img_to(f.cb, g_ctx.vram_img, &g_ctx.vram_layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    const int s = g_ds.scale;
    // The part of the area inside VRAM, in scaled pixels. An area wholly outside gives an empty or
    // inverted rectangle, which the test below and hold_copy both reject.
    const int32_t shown[4] = {std::max(x, 0) * s, std::max(y, 0) * s, std::min(x + w, 1024) * s,
                              std::min(y + h, 512) * s};
    if (!drawn) {
        clear_swap_image(f);
        // A blit may not read past the VRAM image: only the part of the display
        // area inside it is blitted, to where it lies in the letterbox.
        if (w > 0 && h > 0 && shown[2] > shown[0] && shown[3] > shown[1]) {
            const int64_t rw = rect[2] - rect[0], rh = rect[3] - rect[1];
            // Each clipped edge keeps its relative place in the letterbox. With x = 900, w = 320
            // and a 640 pixel wide letterbox, the source ends at 1024 and the right edge lies 124
            // * 640 / 320 = 248 pixels from the left; the rest stays black.
            const int32_t dst[4] = {rect[0] + int32_t((shown[0] - int64_t(x) * s) * rw / (int64_t(w) * s)),
                                    rect[1] + int32_t((shown[1] - int64_t(y) * s) * rh / (int64_t(h) * s)),
                                    rect[0] + int32_t((shown[2] - int64_t(x) * s) * rw / (int64_t(w) * s)),
                                    rect[1] + int32_t((shown[3] - int64_t(y) * s) * rh / (int64_t(h) * s))};
            blit_to(f, g_ctx.vram_img, shown, dst, linear);
        }
    }
    hold_copy(f.cb, g_ctx.vram_img, shown, force_4_3 ? 4 : g_ds.aspect_num, force_4_3 ? 3 : g_ds.aspect_den,
              linear);
    if (finish_present(f)) push_perf();
    return 1;
}

void vk_renderer_present_blank(void)
{
    if (!g_ctx.ctx_ok) return;
    flush_all(false);
    // After a blank frame a paused host has nothing to show again.
    g_ctx.hold_kind = 0;
    Frame f{};
    if (!acquire_present(&f)) return;
    clear_swap_image(f);
    if (finish_present(f)) push_perf();
}

// Shows w * h tightly packed 32-bit pixels, which are copied during the call. Unusable arguments
// give a blank frame. The pixels go through a staging buffer into an image, which is then blitted;
// both are kept until the size changes.
void vk_renderer_present_cpu(const uint32_t* pixels, int32_t w, int32_t h, int32_t linear, int32_t force_4_3)
{
    if (w <= 0 || h <= 0 || !pixels || !g_ctx.ctx_ok) {
        vk_renderer_present_blank();
        return;
    }
    flush_all(false);
    if (w != g_ctx.cpres_w || h != g_ctx.cpres_h || !g_ctx.cpres_img) {
        // A frame from vk_renderer_present_hold_last may still be reading the old image.
        p_vkQueueWaitIdle(g_ctx.queue);
        if (g_ctx.hold_kind == 2) g_ctx.hold_kind = 0;  // the held picture goes with the image
        if (g_ctx.cpres_img) p_vkDestroyImage(g_ctx.dev, g_ctx.cpres_img, nullptr);
        if (g_ctx.cpres_imem) p_vkFreeMemory(g_ctx.dev, g_ctx.cpres_imem, nullptr);
        if (g_ctx.cpres_buf) staging_destroy(g_ctx.cpres_buf, g_ctx.cpres_mem);
        g_ctx.cpres_img = VK_NULL_HANDLE;
        g_ctx.cpres_imem = VK_NULL_HANDLE;
        g_ctx.cpres_buf = VK_NULL_HANDLE;
        g_ctx.cpres_mem = VK_NULL_HANDLE;
        // Zeroed until both allocations succeed, so a failure makes the next call start over.
        g_ctx.cpres_w = g_ctx.cpres_h = 0;
        if (!make_staging(uint64_t(w) * uint64_t(h) * 4, &g_ctx.cpres_buf, &g_ctx.cpres_mem, &g_ctx.cpres_map)) {
            g_ctx.cpres_buf = VK_NULL_HANDLE;
            g_ctx.cpres_mem = VK_NULL_HANDLE;
            vk_renderer_present_blank();
            return;
        }
        if (!make_image(VK_FORMAT_B8G8R8A8_UNORM, uint32_t(w), uint32_t(h),
                        VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, VK_IMAGE_ASPECT_COLOR_BIT,
                        &g_ctx.cpres_img, &g_ctx.cpres_imem, nullptr)) {
            present_release_buffers();
            vk_renderer_present_blank();
            return;
        }
        g_ctx.cpres_w = w;
        g_ctx.cpres_h = h;
        // The tracked layout must describe the new image, not the one just destroyed.
        g_ctx.cpres_layout = VK_IMAGE_LAYOUT_UNDEFINED;
    }
    // The single staging buffer is shared by both frame slots. Writing it here is possible because
    // each call that submits a copy from it waits for the queue at its end.
    std::memcpy(g_ctx.cpres_map, pixels, size_t(w) * size_t(h) * 4);
    Frame f{};
    if (!acquire_present(&f)) return;
    img_to(f.cb, g_ctx.cpres_img, &g_ctx.cpres_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkBufferImageCopy c{};
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {uint32_t(w), uint32_t(h), 1};
    p_vkCmdCopyBufferToImage(f.cb, g_ctx.cpres_buf, g_ctx.cpres_img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &c);
    // The image stays in this layout, on which vk_renderer_present_hold_last relies when it blits
    // it again.
    img_to(f.cb, g_ctx.cpres_img, &g_ctx.cpres_layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    clear_swap_image(f);
    int32_t rect[4];
    cpu_rect(h, force_4_3, rect);
    const int32_t src[4] = {0, 0, w, h};
    blit_to(f, g_ctx.cpres_img, src, rect, linear);
    g_ctx.hold_kind = 2;
    g_ctx.hold_linear = linear;
    g_ctx.hold_force_4_3 = force_4_3;
    const bool submitted = finish_present(f);
    p_vkQueueWaitIdle(g_ctx.queue);
    if (submitted) push_perf();
}

// Shows rows y to y + h of the wide surface whose base equals key. Returns 0 when wide drawing is
// off or no such surface exists, so the caller can present something else; otherwise 1, even for a
// dropped frame.
int32_t vk_renderer_present_wide(int32_t key, int32_t y, int32_t h, int32_t linear)
{
    if (!g_ctx.ctx_ok || !g_ctx.ready || g_ds.wide_w < 1) return 0;
    int slot = -1;
    for (int i = 0; i < kWideSlots && slot < 0; ++i)
        if (g_ctx.wide[i].img && g_ctx.wide[i].base == key) slot = i;
    if (slot < 0) return 0;
    flush_all(true);
    Frame f{};
    if (!acquire_present(&f)) return 1;
    WideSlot& ws = g_ctx.wide[slot];
    // The width without the extra columns on either side; when nothing would remain, the full
    // width is used, which results in 4:3.
    int visible = g_ds.wide_w - 2 * g_ds.wide_offset;
    if (visible <= 0) visible = g_ds.wide_w;
    int32_t rect[4];
    // Scales the aspect so that the visible middle part alone would be 4:3. With wide_w = 426 and
    // an offset of 53, visible is 320 and the ratio 1704:960, about 16:9.
    vk_letterbox(g_ctx.sc_extent[0], g_ctx.sc_extent[1], 4 * g_ds.wide_w, 3 * visible, rect);
    img_to(f.cb, ws.img, &ws.layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    const float st[4] = {0.0f, float(y) / 512.0f, 1.0f, float(y + h) / 512.0f};
    const int s = g_ds.scale;
    // The same rows in scaled pixels, limited to the 512 lines of the surface; the width is used
    // in full.
    const int32_t src[4] = {0, std::max(y * s, 0), s * g_ds.wide_w, std::min((y + h) * s, 512 * s)};
    const bool drawn = pp_draw(f, ws.view, linear, rect, st);
    img_to(f.cb, ws.img, &ws.layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    if (!drawn) {
        clear_swap_image(f);
        blit_to(f, ws.img, src, rect, linear);
    }
    hold_copy(f.cb, ws.img, src, 4 * g_ds.wide_w, 3 * visible, linear);
    // Back to a render target once both the picture and the hold copy have been read from it.
    img_to(f.cb, ws.img, &ws.layout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    if (finish_present(f)) push_perf();
    return 1;
}

// Shows the last picture again without flushing any queued drawing, and leaves the held state as
// it is, so it can be repeated while the host is paused. Returns 0 when nothing is held.
int32_t vk_renderer_present_hold_last(void)
{
    if (!g_ctx.ctx_ok || g_ctx.hold_kind == 0) return 0;
    if (g_ctx.hold_kind == 2 && !g_ctx.cpres_img) return 0;
    Frame f{};
    if (!acquire_present(&f)) return 1;
    int32_t rect[4];
    if (g_ctx.hold_kind == 1) {
        vk_letterbox(g_ctx.sc_extent[0], g_ctx.sc_extent[1], g_ctx.hold_num, g_ctx.hold_den, rect);
        img_to(f.cb, g_ctx.hold_img, &g_ctx.hold_layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
        // The hold image contains just the shown area, so all of it is sampled.
        const float st[4] = {0.0f, 0.0f, 1.0f, 1.0f};
        if (!pp_draw(f, g_ctx.hold_view, g_ctx.hold_linear, rect, st)) {
            clear_swap_image(f);
            img_to(f.cb, g_ctx.hold_img, &g_ctx.hold_layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
            const int32_t src[4] = {0, 0, g_ctx.hold_w, g_ctx.hold_h};
            blit_to(f, g_ctx.hold_img, src, rect, g_ctx.hold_linear);
        }
    } else {
        clear_swap_image(f);
        // The CPU picture's rectangle is computed again from its line count, so it follows a
        // resized window.
        cpu_rect(g_ctx.cpres_h, g_ctx.hold_force_4_3, rect);
        const int32_t src[4] = {0, 0, g_ctx.cpres_w, g_ctx.cpres_h};
        blit_to(f, g_ctx.cpres_img, src, rect, g_ctx.hold_linear);
    }
    if (finish_present(f)) push_perf();
    return 1;
}

// Writes up to n of the latest records as a JSON array, oldest first, and returns the length of
// the text without its terminator. A null buf skips the writing; a negative n gives an empty
// array.
int32_t vk_perf_json(char* buf, int32_t size, int32_t n)
{
    std::string out = "[";
    const uint32_t k = std::min(s_perf_head, uint32_t(std::max(n, 0)));
    // Limited by the frames recorded so far, the request and the ring size, so no unwritten or
    // overwritten entry is read.
    const uint32_t count = std::min(k, uint32_t(kPerfRing));
    for (uint32_t i = 0; i < count; ++i) {
        // Stops before a record once 256 bytes or fewer of the caller's buffer remain.
        if (size - int32_t(out.size()) <= 256) break;
        // With 300 frames recorded and 256 wanted, the reading starts at position 44, the oldest
        // record, and ends at 299 % 256 = 43.
        const PerfRecord& r = s_perf_ring[(s_perf_head - count + i) % kPerfRing];
        char rec[512];
        std::snprintf(rec, sizeof rec,
                      "%s{\"f\":%u,\"qpc\":%llu,\"wait_us\":%u,\"acquire_us\":%u,\"present_us\":%u,\"alloc\":%u,"
                      "\"alloc_kb\":%u,\"oneshot\":%u,\"submit\":%u,\"sync\":%u,\"pack\":%u,\"blit\":%u,\"upload\":%u,"
                      "\"copy\":%u,\"geo\":%u,\"tex\":%u,\"wide\":%u,\"wclr\":%u}",
                      i ? "," : "", r.f, (unsigned long long)r.qpc, r.wait_us, r.acquire_us, r.present_us, r.alloc,
                      r.alloc_kb, r.oneshot, r.submit, r.sync, r.pack, r.blit, r.upload, r.copy, r.geo, r.tex, r.wide,
                      r.wclr);
        out += rec;
    }
    out += "]";
    // Cuts the text to size - 1 characters if needed and terminates it.
    if (buf && size > 0) std::snprintf(buf, size_t(size), "%s", out.c_str());
    return int32_t(out.size());
}

}  // extern "C"
