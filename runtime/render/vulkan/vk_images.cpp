// VRAM images and the fixed objects around them: the scaled colour image, the
// raw 16-bit mirror, depth-stencil (stencil = mask bit), scratch and upload
// images, the VRAM render pass, sampler, descriptors, layouts and the two
// persistently mapped vertex buffers; the layout rule and the work command buffer.
#include "runtime/render/vulkan/vk_internal.h"

namespace vkr {

namespace {

// One side of a barrier: which stage to wait for or hold back, and which kinds of memory access it
// covers.
struct StageAccess {
    VkPipelineStageFlags stage;
    VkAccessFlags access;
};

// Derives the synchronisation from the layout alone, so callers of img_to() need not name stages.
// The same table serves the old layout as source and the new one as destination.
StageAccess stage_access(VkImageLayout layout)
{
    switch (layout) {
        // Used for storage images, which a shader may both read and write.
        case VK_IMAGE_LAYOUT_GENERAL:
            return {VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT};
        case VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL:
            return {VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                    VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT};
        case VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL:
            return {VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_ACCESS_SHADER_READ_BIT};
        case VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL:
            return {VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_READ_BIT};
        case VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL:
            return {VK_PIPELINE_STAGE_TRANSFER_BIT, VK_ACCESS_TRANSFER_WRITE_BIT};
        // Covers the undefined layout of a fresh image, which has no earlier access to wait for. A
        // layout not listed above also lands here and gets no access mask, so a new layout passed
        // to img_to() needs its own case.
        default:
            return {VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0};
    }
}

// Fills in the parts common to the barriers here: a single mip level and layer, and no transfer
// between queue families. Layouts and access masks stay zero for the caller to set.
VkImageMemoryBarrier barrier(VkImage img, VkImageAspectFlags aspect)
{
    VkImageMemoryBarrier b{};
    b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
    b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
    b.image = img;
    b.subresourceRange = {aspect, 0, 1, 0, 1};
    return b;
}

// Creates a vertex buffer, gives it memory and leaves it mapped for as long as it lives. When a
// later step fails, the buffer or memory already made stays in the caller's fields, where
// destroy_images() finds it.
int create_buffer_mapped(VkDeviceSize size, VkBuffer* buf, VkDeviceMemory* mem, uint8_t** map)
{
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    bi.usage = VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (p_vkCreateBuffer(g_ctx.dev, &bi, nullptr, buf) != VK_SUCCESS) {
        *buf = VK_NULL_HANDLE;
        say("vertex buffer failed");
        return 0;
    }
    VkMemoryRequirements req{};
    p_vkGetBufferMemoryRequirements(g_ctx.dev, *buf, &req);
    // Host-coherent memory makes CPU writes visible to the GPU without explicit flushes; another
    // memory type would need a flush before each submit.
    const uint32_t type =
        memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    VkMemoryAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = type;
    void* p = nullptr;
    // The type is tested first, so an allocation is never tried with the "not found" index.
    if (type == UINT32_MAX || p_vkAllocateMemory(g_ctx.dev, &ai, nullptr, mem) != VK_SUCCESS) {
        *mem = VK_NULL_HANDLE;
        say("vertex buffer memory failed");
        return 0;
    }
    // Drawing writes through this mapping without checks, so a failed map is a failed buffer.
    if (p_vkBindBufferMemory(g_ctx.dev, *buf, *mem, 0) != VK_SUCCESS ||
        p_vkMapMemory(g_ctx.dev, *mem, 0, VK_WHOLE_SIZE, 0, &p) != VK_SUCCESS || !p) {
        say("vertex buffer memory failed");
        return 0;
    }
    *map = static_cast<uint8_t*>(p);
    return 1;
}

VkDescriptorSetLayout set_layout(const VkDescriptorSetLayoutBinding* b, uint32_t n)
{
    VkDescriptorSetLayoutCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
    ci.bindingCount = n;
    ci.pBindings = b;
    VkDescriptorSetLayout l = VK_NULL_HANDLE;
    if (p_vkCreateDescriptorSetLayout(g_ctx.dev, &ci, nullptr, &l) != VK_SUCCESS) return VK_NULL_HANDLE;
    return l;
}

// A null set layout gives a pipeline layout with push constants only, as the untextured geometry
// needs.
VkPipelineLayout pipeline_layout(VkDescriptorSetLayout dsl, VkShaderStageFlags stages, uint32_t size)
{
    // The range starts at offset 0. Its size must be a multiple of 4, and Vulkan guarantees room
    // for at least 128 bytes.
    VkPushConstantRange r{stages, 0, size};
    VkPipelineLayoutCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
    ci.setLayoutCount = dsl ? 1 : 0;
    ci.pSetLayouts = dsl ? &dsl : nullptr;
    ci.pushConstantRangeCount = 1;
    ci.pPushConstantRanges = &r;
    VkPipelineLayout l = VK_NULL_HANDLE;
    if (p_vkCreatePipelineLayout(g_ctx.dev, &ci, nullptr, &l) != VK_SUCCESS) return VK_NULL_HANDLE;
    return l;
}

void write_image_set(VkDescriptorSet set, uint32_t binding, VkDescriptorType type, VkImageView view,
                     VkImageLayout layout)
{
    VkDescriptorImageInfo ii{type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE ? VK_NULL_HANDLE : g_ctx.samp, view, layout};
    VkWriteDescriptorSet w{};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = set;
    w.dstBinding = binding;
    w.descriptorCount = 1;
    w.descriptorType = type;
    w.pImageInfo = &ii;
    p_vkUpdateDescriptorSets(g_ctx.dev, 1, &w, 0, nullptr);
}

// Expects the image views and ds_format to be in place. Inside, the sampler and the set layouts
// come before the sets, and the sets before the writes that fill them. A failure returns 0 and
// leaves the finished objects for destroy_images().
int create_pass_and_descriptors()
{
    VkAttachmentDescription att[2]{};
    att[0].format = VK_FORMAT_R8G8B8A8_UNORM;
    att[0].samples = VK_SAMPLE_COUNT_1_BIT;
    // Loads the old pixels, because a batch covers only part of VRAM and the rest has to survive
    // the pass.
    att[0].loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    att[0].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    att[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    att[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // Equal first and last layouts mean that the pass makes no transition itself; the image must
    // already be a colour attachment when the pass begins.
    att[0].initialLayout = att[0].finalLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    att[1].format = g_ctx.ds_format;
    att[1].samples = VK_SAMPLE_COUNT_1_BIT;
    // Depth values are not kept from one pass to the next, while the stencil below is loaded and
    // stored because it carries the mask bit.
    att[1].loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    att[1].storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    att[1].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    att[1].stencilStoreOp = VK_ATTACHMENT_STORE_OP_STORE;
    att[1].initialLayout = att[1].finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    VkAttachmentReference cref{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    VkAttachmentReference dref{1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
    VkSubpassDescription sub{};
    sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
    sub.colorAttachmentCount = 1;
    sub.pColorAttachments = &cref;
    sub.pDepthStencilAttachment = &dref;
    VkRenderPassCreateInfo rp{};
    rp.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
    rp.attachmentCount = 2;
    rp.pAttachments = att;
    rp.subpassCount = 1;
    rp.pSubpasses = &sub;
    if (p_vkCreateRenderPass(g_ctx.dev, &rp, nullptr, &g_ctx.rpass) != VK_SUCCESS) {
        g_ctx.rpass = VK_NULL_HANDLE;
        say("render pass failed");
        return 0;
    }
    // Must give the same size as the attached images, so g_ds.scale may not change between
    // creating them and this point.
    const uint32_t sw = uint32_t(kVramW * g_ds.scale), sh = uint32_t(kVramH * g_ds.scale);
    VkImageView views[2] = {g_ctx.vram_view, g_ctx.ds_view};
    VkFramebufferCreateInfo fb{};
    fb.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    fb.renderPass = g_ctx.rpass;
    fb.attachmentCount = 2;
    fb.pAttachments = views;
    fb.width = sw;
    fb.height = sh;
    fb.layers = 1;
    if (p_vkCreateFramebuffer(g_ctx.dev, &fb, nullptr, &g_ctx.fbo) != VK_SUCCESS) {
        g_ctx.fbo = VK_NULL_HANDLE;
        say("framebuffer failed");
        return 0;
    }
    VkSamplerCreateInfo si{};
    si.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
    // Nearest filtering returns stored texels without blending neighbours. The raw mirror has an
    // integer format, which cannot be filtered linearly at all.
    si.magFilter = si.minFilter = VK_FILTER_NEAREST;
    si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_NEAREST;
    si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE;
    if (p_vkCreateSampler(g_ctx.dev, &si, nullptr, &g_ctx.samp) != VK_SUCCESS) {
        g_ctx.samp = VK_NULL_HANDLE;
        say("sampler failed");
        return 0;
    }
    const VkDescriptorSetLayoutBinding frag_sampler{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                                    VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    // Binding 0 reads the scaled colour image and binding 1 writes 16-bit words to the raw mirror.
    const VkDescriptorSetLayoutBinding pack[2] = {
        {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr},
        {1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, VK_SHADER_STAGE_COMPUTE_BIT, nullptr}};
    // The comma operator reports the reason and then yields 0 as the return value.
    if (!(g_ctx.dsl_tex = set_layout(&frag_sampler, 1))) return say("dsl tex"), 0;
    if (!(g_ctx.dsl_blit = set_layout(&frag_sampler, 1))) return say("dsl blit"), 0;
    if (!(g_ctx.dsl_pack = set_layout(pack, 2))) return say("dsl pack"), 0;
    // One sampler descriptor for each blit set, plus one for ds_tex and one for binding 0 of
    // ds_pack. The single storage descriptor is binding 1 of ds_pack. A new set or binding has to
    // be added to these counts.
    const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kBlitSets + 2},
                                           {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1}};
    VkDescriptorPoolCreateInfo pi{};
    pi.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    pi.maxSets = kBlitSets + 2;
    pi.poolSizeCount = 2;
    pi.pPoolSizes = sizes;
    if (p_vkCreateDescriptorPool(g_ctx.dev, &pi, nullptr, &g_ctx.dpool) != VK_SUCCESS) {
        g_ctx.dpool = VK_NULL_HANDLE;
        return say("desc pool"), 0;
    }
    VkDescriptorSetAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
    ai.descriptorPool = g_ctx.dpool;
    ai.descriptorSetCount = 1;
    ai.pSetLayouts = &g_ctx.dsl_tex;
    if (p_vkAllocateDescriptorSets(g_ctx.dev, &ai, &g_ctx.ds_tex) != VK_SUCCESS) return say("desc set alloc"), 0;
    ai.pSetLayouts = &g_ctx.dsl_pack;
    if (p_vkAllocateDescriptorSets(g_ctx.dev, &ai, &g_ctx.ds_pack) != VK_SUCCESS) return say("desc set alloc"), 0;
    // The allocation call wants one layout per set, so the same layout is repeated for the whole
    // ring.
    VkDescriptorSetLayout blit_layouts[kBlitSets];
    for (VkDescriptorSetLayout& l : blit_layouts) l = g_ctx.dsl_blit;
    ai.descriptorSetCount = kBlitSets;
    ai.pSetLayouts = blit_layouts;
    if (p_vkAllocateDescriptorSets(g_ctx.dev, &ai, g_ctx.ds_blit_ring) != VK_SUCCESS) return say("blit set alloc"), 0;
    // The layout given here is a promise about the moment of drawing. The image need not be in it
    // yet, but img_to() must bring it there before the set is used.
    write_image_set(g_ctx.ds_tex, 0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, g_ctx.raw_view,
                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    write_image_set(g_ctx.ds_pack, 0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, g_ctx.vram_view,
                    VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // The same image that ds_tex reads in the read-only layout is written here in the general one,
    // so its layout has to change before the pack pass and back again before textured drawing.
    write_image_set(g_ctx.ds_pack, 1, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, g_ctx.raw_view, VK_IMAGE_LAYOUT_GENERAL);

    // The sizes are in bytes: 12 holds three 32-bit values and 48 holds twelve. They must cover
    // what the shaders declare, and pushes have to name the same stages.
    const VkShaderStageFlags vf = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    if (!(g_ctx.pl_geo = pipeline_layout(VK_NULL_HANDLE, VK_SHADER_STAGE_VERTEX_BIT, 12))) return say("pl geo"), 0;
    if (!(g_ctx.pl_tex = pipeline_layout(g_ctx.dsl_tex, vf, 48))) return say("pl tex"), 0;
    if (!(g_ctx.pl_blit = pipeline_layout(g_ctx.dsl_blit, vf, 48))) return say("pl blit"), 0;
    if (!(g_ctx.pl_pack = pipeline_layout(g_ctx.dsl_pack, VK_SHADER_STAGE_COMPUTE_BIT, 12))) return say("pl pack"), 0;
    return 1;
}

}  // namespace

// Returns the first memory type that the resource allows and that has all the wanted properties.
// With allowed = 6, type 0 is ruled out by its bit; if type 1 lacks a property and type 2 has them
// all, the result is 2. UINT32_MAX means none, and callers must test for it before allocating.
uint32_t memory_type(uint32_t allowed, VkMemoryPropertyFlags want)
{
    for (uint32_t i = 0; i < g_ctx.memprops.memoryTypeCount; ++i)
        if ((allowed & (1u << i)) && (g_ctx.memprops.memoryTypes[i].propertyFlags & want) == want) return i;
    return UINT32_MAX;
}

// Makes a device-local 2D image with its memory and, unless view is null, a view of it. The image
// starts in the undefined layout, so it needs a transition before use. On failure the parts
// already made stay in the caller's fields for later release.
int make_image(VkFormat format, uint32_t w, uint32_t h, VkImageUsageFlags usage, VkImageAspectFlags aspect,
               VkImage* img, VkDeviceMemory* mem, VkImageView* view)
{
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = format;
    ci.extent = {w, h, 1};
    ci.mipLevels = 1;
    ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    ci.usage = usage;
    ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (p_vkCreateImage(g_ctx.dev, &ci, nullptr, img) != VK_SUCCESS) {
        *img = VK_NULL_HANDLE;
        say("image create failed");
        return 0;
    }
    VkMemoryRequirements req{};
    p_vkGetImageMemoryRequirements(g_ctx.dev, *img, &req);
    VkMemoryAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (ai.memoryTypeIndex == UINT32_MAX || p_vkAllocateMemory(g_ctx.dev, &ai, nullptr, mem) != VK_SUCCESS) {
        *mem = VK_NULL_HANDLE;
        say("image memory alloc failed");
        return 0;
    }
    // Memory must be bound before a view of the image can be created.
    if (p_vkBindImageMemory(g_ctx.dev, *img, *mem, 0) != VK_SUCCESS) {
        say("image memory alloc failed");
        return 0;
    }
    if (!view) return 1;
    VkImageViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = *img;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = format;
    vi.subresourceRange = {aspect, 0, 1, 0, 1};
    if (p_vkCreateImageView(g_ctx.dev, &vi, nullptr, view) != VK_SUCCESS) {
        *view = VK_NULL_HANDLE;
        say("image view failed");
        return 0;
    }
    return 1;
}

// Records a layout change and updates the tracked layout at once, although the GPU makes the
// change only when the commands run. The tracking holds only if command buffers are submitted in
// the order they were recorded.
void img_to(VkCommandBuffer cb, VkImage img, VkImageLayout* layout, VkImageLayout to)
{
    // An unchanged layout records no barrier at all, so two uses in the same layout are not
    // ordered by this function.
    if (*layout == to) return;
    const StageAccess src = stage_access(*layout), dst = stage_access(to);
    // Colour aspect only; the depth-stencil image gets its transitions from ds_clear_barriers().
    VkImageMemoryBarrier b = barrier(img, VK_IMAGE_ASPECT_COLOR_BIT);
    b.oldLayout = *layout;
    b.newLayout = to;
    b.srcAccessMask = src.access;
    b.dstAccessMask = dst.access;
    p_vkCmdPipelineBarrier(cb, src.stage, dst.stage, 0, 0, nullptr, 0, nullptr, 1, &b);
    *layout = to;
}

// Orders earlier drawing before later drawing into the same attachments. Both layouts stay as they
// are, a case where img_to() would record nothing.
void attachment_barriers(VkCommandBuffer cb, VkImage color, VkImage ds)
{
    // The image has a combined format, so the barrier names both aspects even where only the
    // stencil matters.
    VkImageMemoryBarrier d = barrier(ds, VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT);
    d.oldLayout = d.newLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    d.srcAccessMask = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    d.dstAccessMask = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    p_vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT,
                           VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT, 0, 0,
                           nullptr, 0, nullptr, 1, &d);
    VkImageMemoryBarrier c = barrier(color, VK_IMAGE_ASPECT_COLOR_BIT);
    c.oldLayout = c.newLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    c.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    // Reading is included because blending and the load at the start of a pass both read the old
    // colour.
    c.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
    p_vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                           VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, 0, 0, nullptr, 0, nullptr, 1, &c);
}

// Clears a fresh depth-stencil image to depth 0, stencil 0 and leaves it as an attachment.
void ds_clear_barriers(VkCommandBuffer cb, VkImage ds)
{
    const VkImageAspectFlags aspect = VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT;
    VkImageMemoryBarrier b = barrier(ds, aspect);
    // Coming from the undefined layout discards the old contents, which costs nothing here since
    // the clear overwrites the whole image.
    b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    p_vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                           nullptr, 1, &b);
    VkClearDepthStencilValue zero{0.0f, 0};
    VkImageSubresourceRange range{aspect, 0, 1, 0, 1};
    p_vkCmdClearDepthStencilImage(cb, ds, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
    // Reuses the same barrier, now with the clear's write as its source, so that depth and stencil
    // tests wait for the cleared values.
    b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    b.newLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
    b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
    b.dstAccessMask = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
    p_vkCmdPipelineBarrier(cb, VK_PIPELINE_STAGE_TRANSFER_BIT,
                           VK_PIPELINE_STAGE_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT, 0, 0,
                           nullptr, 0, nullptr, 1, &b);
}

// Returns the open work command buffer, or begins one if there is none. Successive callers thus
// append to the same buffer, and their commands keep their order. The result is null when
// allocation or begin fails. A caller that records something sets work_pending itself.
VkCommandBuffer begin_oneshot()
{
    // Counts requests and not buffers, since it runs before the early return.
    ++g_perf_cur.oneshot;
    if (g_ctx.work_cb) return g_ctx.work_cb;
    VkCommandBufferAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    ai.commandPool = g_ctx.work_pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    if (p_vkAllocateCommandBuffers(g_ctx.dev, &ai, &cb) != VK_SUCCESS) return VK_NULL_HANDLE;
    VkCommandBufferBeginInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (p_vkBeginCommandBuffer(cb, &bi) != VK_SUCCESS) return VK_NULL_HANDLE;
    // Stored only after recording has begun, so a later call cannot be handed a buffer that is not
    // open.
    g_ctx.work_cb = cb;
    return cb;
}

// Hands out the next set of the ring, pointed at the given view. The view's image must be in the
// shader-read layout when the blit runs.
VkDescriptorSet take_blit_set(VkImageView view)
{
    // A set may not be rewritten while pending work refers to it, so an exhausted ring waits for
    // the GPU first. The next line relies on that call to bring the index back into range. Since
    // the wait submits recorded work, a command buffer fetched earlier may no longer be open
    // afterwards.
    if (g_ctx.ds_blit_idx >= kBlitSets) vk_gpu_sync_internal();
    VkDescriptorSet set = g_ctx.ds_blit_ring[g_ctx.ds_blit_idx++];
    write_image_set(set, 0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    return set;
}

// Creates the scaled colour image and records a clear to zero. Both sides are multiplied by the
// scale, so a scale of 2 takes four texels for each VRAM word and a scale of 4 takes sixteen.
int create_vram_image()
{
    const uint32_t sw = uint32_t(kVramW * g_ds.scale), sh = uint32_t(kVramH * g_ds.scale);
    VkImageCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ci.imageType = VK_IMAGE_TYPE_2D;
    ci.format = VK_FORMAT_R8G8B8A8_UNORM;
    ci.extent = {sw, sh, 1};
    ci.mipLevels = 1;
    ci.arrayLayers = 1;
    ci.samples = VK_SAMPLE_COUNT_1_BIT;
    ci.tiling = VK_IMAGE_TILING_OPTIMAL;
    // Drawing needs the attachment use, the pack pass samples the image, and copies and clears
    // need the transfer uses.
    ci.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
               VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
    ci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    ci.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (p_vkCreateImage(g_ctx.dev, &ci, nullptr, &g_ctx.vram_img) != VK_SUCCESS) {
        g_ctx.vram_img = VK_NULL_HANDLE;
        say("vram image create failed");
        return 0;
    }
    VkMemoryRequirements req{};
    p_vkGetImageMemoryRequirements(g_ctx.dev, g_ctx.vram_img, &req);
    VkMemoryAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = req.size;
    ai.memoryTypeIndex = memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
    if (ai.memoryTypeIndex == UINT32_MAX) {
        say("no device-local memory");
        return 0;
    }
    if (p_vkAllocateMemory(g_ctx.dev, &ai, nullptr, &g_ctx.vram_mem) != VK_SUCCESS) {
        g_ctx.vram_mem = VK_NULL_HANDLE;
        say("vram memory alloc failed");
        return 0;
    }
    if (p_vkBindImageMemory(g_ctx.dev, g_ctx.vram_img, g_ctx.vram_mem, 0) != VK_SUCCESS) {
        say("vram memory bind failed");
        return 0;
    }
    VkCommandBuffer cb = begin_oneshot();
    if (!cb) {
        say("vkAllocateCommandBuffers(work) failed");
        return 0;
    }
    img_to(cb, g_ctx.vram_img, &g_ctx.vram_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkClearColorValue black{};
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    p_vkCmdClearColorImage(cb, g_ctx.vram_img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &black, 1, &range);
    img_to(cb, g_ctx.vram_img, &g_ctx.vram_layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    // The clear is only recorded so far; the flag marks the work buffer as having something to
    // submit.
    g_ctx.work_pending = 1;
    return 1;
}

// Builds what drawing needs on top of the VRAM image, waits for the first clears and then uploads
// the CPU's VRAM. It needs create_vram_image() to have succeeded. At the first failure it returns
// 0 and leaves the release to shutdown.
int create_render_targets()
{
    const uint32_t sw = uint32_t(kVramW * g_ds.scale), sh = uint32_t(kVramH * g_ds.scale);
    VkImageViewCreateInfo vi{};
    vi.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    vi.image = g_ctx.vram_img;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = VK_FORMAT_R8G8B8A8_UNORM;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (p_vkCreateImageView(g_ctx.dev, &vi, nullptr, &g_ctx.vram_view) != VK_SUCCESS) {
        g_ctx.vram_view = VK_NULL_HANDLE;
        say("vram image view failed");
        return 0;
    }
    // One 16-bit word per VRAM position, whatever the scale. Textured drawing samples it and the
    // pack pass writes it as a storage image, which is why it needs both uses.
    if (!make_image(VK_FORMAT_R16_UINT, kVramW, kVramH,
                    VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                        VK_IMAGE_USAGE_STORAGE_BIT,
                    VK_IMAGE_ASPECT_COLOR_BIT, &g_ctx.raw_img, &g_ctx.raw_mem, &g_ctx.raw_view))
        return 0;
    VkFormatProperties fp{};
    // Support for this format is optional, but Vulkan guarantees that it or the 32-bit float
    // variant works as an attachment. Both have the 8-bit stencil. The choice must be made before
    // the render pass is created, because the pass names the format.
    p_vkGetPhysicalDeviceFormatProperties(g_ctx.phys, VK_FORMAT_D24_UNORM_S8_UINT, &fp);
    g_ctx.ds_format = VK_FORMAT_D24_UNORM_S8_UINT;
    if (!(fp.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT)) {
        p_vkGetPhysicalDeviceFormatProperties(g_ctx.phys, VK_FORMAT_D32_SFLOAT_S8_UINT, &fp);
        if (fp.optimalTilingFeatures & VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT)
            g_ctx.ds_format = VK_FORMAT_D32_SFLOAT_S8_UINT;
    }
    // The depth-stencil and scratch images match the scaled VRAM, while the upload image keeps the
    // unscaled size. The chain stops at the first failure.
    if (!make_image(g_ctx.ds_format, sw, sh,
                    VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                    VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, &g_ctx.ds_img, &g_ctx.ds_mem,
                    &g_ctx.ds_view) ||
        !make_image(VK_FORMAT_R8G8B8A8_UNORM, sw, sh, VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                    VK_IMAGE_ASPECT_COLOR_BIT, &g_ctx.scratch_img, &g_ctx.scratch_mem, &g_ctx.scratch_view) ||
        !make_image(VK_FORMAT_R8G8B8A8_UNORM, kVramW, kVramH,
                    VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT,
                    &g_ctx.up_img, &g_ctx.up_mem, &g_ctx.up_view))
        return 0;
    // Normally continues the buffer that create_vram_image() opened, so all the first clears go to
    // the GPU together.
    VkCommandBuffer cb = begin_oneshot();
    if (!cb) {
        say("vkAllocateCommandBuffers(work) failed");
        return 0;
    }
    img_to(cb, g_ctx.raw_img, &g_ctx.raw_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkClearColorValue zero{};
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    p_vkCmdClearColorImage(cb, g_ctx.raw_img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
    // Leaves the mirror in the layout that ds_tex was declared with.
    img_to(cb, g_ctx.raw_img, &g_ctx.raw_layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    ds_clear_barriers(cb, g_ctx.ds_img);
    g_ctx.work_pending = 1;

    if (!create_pass_and_descriptors()) return 0;
    if (!create_shader_modules()) return 0;
    // The cast makes the product 64-bit before it is computed. The sizes are the vertex capacity
    // times the bytes per vertex, and drawing past them would leave the mapping.
    if (!create_buffer_mapped(VkDeviceSize(kGeoVerts) * kGeoStride, &g_ctx.vbuf, &g_ctx.vbuf_mem, &g_ctx.vmap) ||
        !create_buffer_mapped(VkDeviceSize(kTexVerts) * kTexStride, &g_ctx.tbuf, &g_ctx.tbuf_mem, &g_ctx.tmap))
        return 0;
    // Submits the recorded clears and waits, so the images hold defined contents before the upload
    // below.
    vk_gpu_sync_internal();
    g_ctx.ready = 1;
    // Every GPU copy starts equal to the CPU's VRAM.
    g_ds.up_nrects = 0;
    // The last two arguments are the far corner itself, hence the minus one; the rectangle covers
    // all of VRAM.
    up_add(0, 0, kVramW - 1, kVramH - 1);
    flush_cpu_upload();
    return 1;
}

// Releases all wide surfaces and leaves the slots empty for reuse. Calling it with nothing
// allocated skips the wait and destroys nothing.
void wide_free_all()
{
    bool any = false;
    for (const WideSlot& w : g_ctx.wide) any = any || w.img;
    if (any) vk_gpu_sync_internal();  // recorded work may still draw into them: submit it and wait
    for (WideSlot& w : g_ctx.wide) {
        // A framebuffer refers to its views and a view to its image, so they go in that order, and
        // memory is freed only after the image bound to it.
        if (w.fb) p_vkDestroyFramebuffer(g_ctx.dev, w.fb, nullptr);
        if (w.view) p_vkDestroyImageView(g_ctx.dev, w.view, nullptr);
        if (w.img) p_vkDestroyImage(g_ctx.dev, w.img, nullptr);
        if (w.mem) p_vkFreeMemory(g_ctx.dev, w.mem, nullptr);
        if (w.ds_view) p_vkDestroyImageView(g_ctx.dev, w.ds_view, nullptr);
        if (w.ds_img) p_vkDestroyImage(g_ctx.dev, w.ds_img, nullptr);
        if (w.ds_mem) p_vkFreeMemory(g_ctx.dev, w.ds_mem, nullptr);
        // Clearing the slot keeps a second call from destroying the same handles again.
        w = WideSlot{};
    }
    // No slot is current any more; an old index would point at an emptied slot.
    g_ctx.wide_cur = -1;
}

// Destroys the fixed objects but does not clear their handles, so it must run once per context;
// vk_renderer_shutdown() resets the whole context afterwards. The GPU has to be idle, and the
// device must still exist.
void destroy_images()
{
    VkDevice d = g_ctx.dev;
    // Destroying the pool frees its sets, so ds_tex, ds_pack and the blit ring need no release of
    // their own.
    if (g_ctx.dpool) p_vkDestroyDescriptorPool(d, g_ctx.dpool, nullptr);
    for (VkDescriptorSetLayout l : {g_ctx.dsl_tex, g_ctx.dsl_blit, g_ctx.dsl_pack})
        if (l) p_vkDestroyDescriptorSetLayout(d, l, nullptr);
    if (g_ctx.samp) p_vkDestroySampler(d, g_ctx.samp, nullptr);
    if (g_ctx.fbo) p_vkDestroyFramebuffer(d, g_ctx.fbo, nullptr);
    if (g_ctx.rpass) p_vkDestroyRenderPass(d, g_ctx.rpass, nullptr);
    for (VkImageView v : {g_ctx.vram_view, g_ctx.raw_view, g_ctx.ds_view, g_ctx.scratch_view, g_ctx.up_view})
        if (v) p_vkDestroyImageView(d, v, nullptr);
    if (g_ctx.vbuf) p_vkDestroyBuffer(d, g_ctx.vbuf, nullptr);
    if (g_ctx.tbuf) p_vkDestroyBuffer(d, g_ctx.tbuf, nullptr);
    // Freeing mapped memory also ends the mapping, so vmap and tmap must not be used after this.
    if (g_ctx.vbuf_mem) p_vkFreeMemory(d, g_ctx.vbuf_mem, nullptr);
    if (g_ctx.tbuf_mem) p_vkFreeMemory(d, g_ctx.tbuf_mem, nullptr);
    for (VkImage i : {g_ctx.vram_img, g_ctx.raw_img, g_ctx.ds_img, g_ctx.scratch_img, g_ctx.up_img})
        if (i) p_vkDestroyImage(d, i, nullptr);
    // Comes after the images, because no image may be used once its memory is gone.
    for (VkDeviceMemory m : {g_ctx.vram_mem, g_ctx.raw_mem, g_ctx.ds_mem, g_ctx.scratch_mem, g_ctx.up_mem})
        if (m) p_vkFreeMemory(d, m, nullptr);
}

}  // namespace vkr
