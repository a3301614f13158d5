// Upload staging and CPU-copy coherence: CPU-side writes are queued as
// rectangles and uploaded into the mirror and the scaled image before the next
// GPU operation; GPU drawing is packed and read back before the CPU copy is read.
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "runtime/gpu/gpu.h"
#include "runtime/render/vulkan/vk_internal.h"

namespace vkr {

namespace {

// Matches on both handles. The buf test keeps a null handle from matching an empty entry, so
// nullptr means the buffer is not one the pool keeps.
StagingEntry* find_entry(VkBuffer buf, VkDeviceMemory mem)
{
    for (StagingEntry& e : g_ctx.staging)
        if (e.buf == buf && e.mem == mem && buf) return &e;
    return nullptr;
}

// Null handles are skipped, so a half-built buffer can be passed. mapped must be false when the
// memory was never mapped, as on make_staging's failure path.
void free_buffer(VkBuffer buf, VkDeviceMemory mem, bool mapped)
{
    if (mapped && mem) p_vkUnmapMemory(g_ctx.dev, mem);
    if (buf) p_vkDestroyBuffer(g_ctx.dev, buf, nullptr);
    if (mem) p_vkFreeMemory(g_ctx.dev, mem, nullptr);
}

// Row length and image height stay 0, which tells Vulkan the texels are packed tightly at the
// width of the region. Rect edges are inclusive, hence the + 1: columns 10 to 19 give a width of
// 10.
void copy_region(std::vector<VkBufferImageCopy>& out, VkDeviceSize offset, const Rect& r)
{
    VkBufferImageCopy c{};
    c.bufferOffset = offset;
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageOffset = {r.x1, r.y1, 0};
    c.imageExtent = {uint32_t(r.x2 - r.x1 + 1), uint32_t(r.y2 - r.y1 + 1), 1};
    out.push_back(c);
}

}  // namespace

// Hands out a mapped buffer of at least size bytes and returns 1, or returns 0 with nothing left
// allocated and the outputs untouched. The caller owns it until staging_release, or passes it to
// pending_add when recorded GPU work still uses it.
int make_staging(uint64_t size, VkBuffer* buf, VkDeviceMemory* mem, void** map)
{
    StagingEntry* best = nullptr;
    // Best fit: the smallest idle entry that is large enough. With 64 KB and 1 MB idle, a 40 KB
    // request takes the 64 KB one and leaves the large one for a full read-back.
    for (StagingEntry& e : g_ctx.staging)
        if (e.buf && !e.in_use && e.size >= size && (!best || e.size < best->size)) best = &e;
    if (best) {
        best->in_use = 1;
        *buf = best->buf;
        *mem = best->mem;
        *map = best->map;
        return 1;
    }
    VkBufferCreateInfo bi{};
    bi.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bi.size = size;
    // Both directions, because a reused entry may have served an upload before and a read-back
    // now.
    bi.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VkBuffer b = VK_NULL_HANDLE;
    if (p_vkCreateBuffer(g_ctx.dev, &bi, nullptr, &b) != VK_SUCCESS) return 0;
    VkMemoryRequirements req{};
    p_vkGetBufferMemoryRequirements(g_ctx.dev, b, &req);
    VkMemoryAllocateInfo ai{};
    ai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    ai.allocationSize = req.size;
    // Coherent memory is needed: the callers write and read the map without flushing or
    // invalidating it.
    ai.memoryTypeIndex =
        memory_type(req.memoryTypeBits, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    VkDeviceMemory m = VK_NULL_HANDLE;
    if (ai.memoryTypeIndex == UINT32_MAX || p_vkAllocateMemory(g_ctx.dev, &ai, nullptr, &m) != VK_SUCCESS) {
        p_vkDestroyBuffer(g_ctx.dev, b, nullptr);
        return 0;
    }
    void* p = nullptr;
    if (p_vkBindBufferMemory(g_ctx.dev, b, m, 0) != VK_SUCCESS ||
        p_vkMapMemory(g_ctx.dev, m, 0, VK_WHOLE_SIZE, 0, &p) != VK_SUCCESS || !p) {
        free_buffer(b, m, false);
        return 0;
    }
    // With no empty entry left the buffer is still returned, just not recorded. staging_release
    // then finds no entry for it and destroys it instead of keeping it.
    for (StagingEntry& e : g_ctx.staging)
        if (!e.buf) {
            e = {b, m, size, p, 1};
            break;
        }
    // Counts real allocations only, since a reused entry has returned above. The size is in whole
    // KB, rounded down.
    ++g_perf_cur.alloc;
    g_perf_cur.alloc_kb += uint32_t(size >> 10);
    *buf = b;
    *mem = m;
    *map = p;
    return 1;
}

// A pooled buffer stays mapped and becomes idle; another one is destroyed. The GPU must be done
// with it either way, because the next make_staging may hand it out and let the caller overwrite
// it.
void staging_release(VkBuffer buf, VkDeviceMemory mem)
{
    if (StagingEntry* e = find_entry(buf, mem)) {
        e->in_use = 0;
        return;
    }
    free_buffer(buf, mem, true);
}

// Empties the entry before the handles die, so make_staging cannot hand them out again. buf and
// mem are copies, so they survive the wipe.
void staging_destroy(VkBuffer buf, VkDeviceMemory mem)
{
    if (StagingEntry* e = find_entry(buf, mem)) *e = StagingEntry{};
    free_buffer(buf, mem, true);
}

// Takes entries that are in use as well, so no GPU work may still refer to them.
void staging_destroy_all()
{
    for (StagingEntry& e : g_ctx.staging)
        if (e.buf) staging_destroy(e.buf, e.mem);
}

// Parks a buffer that recorded commands refer to until the next sync releases it. A full list
// syncs first, which closes the open command buffer: a caller that keeps recording must fetch it
// again with begin_oneshot.
void pending_add(VkBuffer buf, VkDeviceMemory mem)
{
    if (g_ctx.pending_n >= kPendingMax) vk_gpu_sync_internal();
    g_ctx.pending_buf[g_ctx.pending_n] = buf;
    g_ctx.pending_mem[g_ctx.pending_n] = mem;
    ++g_ctx.pending_n;
}

// Queues an inclusive rectangle, preferring to grow a queued one over adding another. Only the
// position is stored; the texels are read from the CPU copy at flush time. The right and bottom
// edges are clipped here, while x0 and y0 must already be non-negative.
void up_add(int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    if (x1 > kVramW - 1) x1 = kVramW - 1;
    if (y1 > kVramH - 1) y1 = kVramH - 1;
    if (x1 < x0 || y1 < y0) return;
    for (int i = 0; i < g_ds.up_nrects; ++i) {
        Rect& r = g_ds.up_rects[i];
        if (r.x1 <= x0 && r.y1 <= y0 && r.x2 >= x1 && r.y2 >= y1) return;
        // The new rectangle swallows this one and takes its place. The search ends at the first
        // match, so a later entry it also covers stays queued and is uploaded again.
        if (x0 <= r.x1 && y0 <= r.y1 && x1 >= r.x2 && y1 >= r.y2) {
            r = {1, x0, y0, x1, y1};
            return;
        }
        // Same rows, and the columns overlap or touch: the union is still an exact rectangle.
        // Queued columns 0 to 15 and new columns 16 to 31 pass as 15 + 1 >= 16 and become 0 to 31.
        if (r.y1 == y0 && r.y2 == y1 && r.x2 + 1 >= x0 && r.x1 <= x1 + 1) {
            r.x1 = std::min(r.x1, x0);
            r.x2 = std::max(r.x2, x1);
            return;
        }
        // The same join for equal columns, so a picture written line by line ends up as one
        // rectangle.
        if (r.x1 == x0 && r.x2 == x1 && r.y2 + 1 >= y0 && r.y1 <= y1 + 1) {
            r.y1 = std::min(r.y1, y0);
            r.y2 = std::max(r.y2, y1);
            return;
        }
    }
    if (g_ds.up_nrects < kUploadRects) {
        g_ds.up_rects[g_ds.up_nrects++] = {1, x0, y0, x1, y1};
        return;
    }
    if (g_ctx.ready) {
        flush_cpu_upload();
        // A failed flush keeps its rectangles, so there may still be no room: merge then.
        if (g_ds.up_nrects < kUploadRects) {
            g_ds.up_rects[g_ds.up_nrects++] = {1, x0, y0, x1, y1};
            return;
        }
    }
    // Last resort when the queue cannot be emptied: one bounding box replaces all entries, so no
    // write is forgotten. It may also span texels that lie between them.
    Rect box{1, x0, y0, x1, y1};
    for (int i = 0; i < g_ds.up_nrects; ++i) {
        const Rect& r = g_ds.up_rects[i];
        box.merge(r.x1, r.y1, r.x2, r.y2);
    }
    g_ds.up_rects[0] = box;
    g_ds.up_nrects = 1;
}

// Splits a transfer that runs over the right or bottom edge into up to four rectangles, as VRAM
// wraps around. With x = kVramW - 10 and w = 30 the first covers the last 10 columns and the
// second covers columns 0 to 19.
void up_add_transfer(int32_t x, int32_t y, int32_t w, int32_t h)
{
    if (w <= 0 || h <= 0) return;
    // The masks act as a modulo because the VRAM sizes are powers of two; -1 becomes the last
    // column.
    x &= kVramW - 1;
    y &= kVramH - 1;
    // One full turn touches every column, so a larger size adds nothing and would break the
    // single-wrap arithmetic below.
    if (w > kVramW) w = kVramW;
    if (h > kVramH) h = kVramH;
    const bool wrap_x = x + w > kVramW, wrap_y = y + h > kVramH;
    const int32_t x1 = wrap_x ? kVramW - 1 : x + w - 1;
    const int32_t y1 = wrap_y ? kVramH - 1 : y + h - 1;
    up_add(x, y, x1, y1);
    if (wrap_x) up_add(0, y, x + w - kVramW - 1, y1);
    if (wrap_y) {
        up_add(x, 0, x1, y + h - kVramH - 1);
        if (wrap_x) up_add(0, 0, x + w - kVramW - 1, y + h - kVramH - 1);
    }
}

// Uploads the queued rectangles in two forms: the 16-bit words go to raw_img and an RGBA8 version
// goes to up_img, which a render pass then draws enlarged into vram_img. That pass also sets the
// stencil, which a plain copy would not.
void flush_cpu_upload()
{
    if (g_ds.up_nrects == 0 || !g_ctx.ready || !g_ds.vram) return;
    // Drawing batched before these writes must be recorded first, or it would land on top of newer
    // texels.
    flush_batches();
    ++g_perf_cur.upload;
    uint64_t texels = 0;
    for (int i = 0; i < g_ds.up_nrects; ++i) {
        const Rect& r = g_ds.up_rects[i];
        // Rounds each rectangle up to an even texel count, so the next one starts at a multiple of
        // 4 bytes in the 16-bit buffer. A 3 x 3 rectangle has 9 texels, takes 10, and the next
        // starts at byte 20.
        texels += (uint64_t(r.x2 - r.x1 + 1) * uint64_t(r.y2 - r.y1 + 1) + 1) & ~uint64_t(1);
    }
    if (texels == 0) {
        g_ds.up_nrects = 0;
        return;
    }
    // The rectangles stay queued until their data is recorded, so a failed
    // allocation retries at the next flush instead of losing the CPU's writes.
    VkBuffer a = VK_NULL_HANDLE, b = VK_NULL_HANDLE;
    VkDeviceMemory am = VK_NULL_HANDLE, bm = VK_NULL_HANDLE;
    void* amap = nullptr;
    void* bmap = nullptr;
    if (!make_staging(texels * 2, &a, &am, &amap)) return;
    if (!make_staging(texels * 4, &b, &bm, &bmap)) {
        staging_release(a, am);
        return;
    }
    VkCommandBuffer cb = begin_oneshot();
    if (!cb) {
        staging_release(a, am);
        staging_release(b, bm);
        return;
    }
    // The blit pass below needs the same rectangles after the queue has been emptied, so both
    // passes work from this copy.
    Rect rects[kUploadRects];
    const int n = g_ds.up_nrects;
    std::memcpy(rects, g_ds.up_rects, sizeof(Rect) * size_t(n));
    g_ds.up_nrects = 0;

    auto* words = static_cast<uint16_t*>(amap);
    auto* rgba = static_cast<uint8_t*>(bmap);
    std::vector<VkBufferImageCopy> ra, rb;
    uint64_t o = 0;
    for (int i = 0; i < n; ++i) {
        const Rect& r = rects[i];
        const int w = r.x2 - r.x1 + 1, h = r.y2 - r.y1 + 1;
        uint64_t k = o;
        for (int y = r.y1; y <= r.y2; ++y) {
            const uint16_t* row = g_ds.vram + size_t(y) * kVramW + size_t(r.x1);
            std::memcpy(words + k, row, size_t(w) * 2);
            for (int x = 0; x < w; ++x, ++k) {
                const uint16_t c = row[x];
                uint8_t* p = rgba + k * 4;
                // Each 5-bit channel moves to the top of its byte and the low three bits stay 0:
                // 0x03E0 gives green 248, red 0 and blue 0. Alpha carries the mask bit.
                p[0] = uint8_t((c & 31) << 3);
                p[1] = uint8_t((c >> 2) & 0xF8);
                p[2] = uint8_t((c >> 7) & 0xF8);
                p[3] = (c & kMaskBit) ? 255 : 0;
            }
        }
        copy_region(ra, o * 2, r);
        copy_region(rb, o * 4, r);
        // Must advance by the same rounding as the size sum above, or the last rectangle would run
        // past the buffers.
        o += (uint64_t(w) * uint64_t(h) + 1) & ~uint64_t(1);
    }
    img_to(cb, g_ctx.raw_img, &g_ctx.raw_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    p_vkCmdCopyBufferToImage(cb, a, g_ctx.raw_img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, uint32_t(ra.size()), ra.data());
    img_to(cb, g_ctx.raw_img, &g_ctx.raw_layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    img_to(cb, g_ctx.up_img, &g_ctx.up_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    p_vkCmdCopyBufferToImage(cb, b, g_ctx.up_img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, uint32_t(rb.size()), rb.data());
    g_ctx.work_pending = 1;
    // The copies are only recorded so far, so both buffers stay reserved until a sync has waited
    // for the GPU.
    pending_add(a, am);
    pending_add(b, bm);

    VkDescriptorSet set = take_blit_set(g_ctx.up_view);
    cb = begin_oneshot();  // a ring refill may have synchronised and closed the buffer
    if (!cb) return;
    img_to(cb, g_ctx.up_img, &g_ctx.up_layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    img_to(cb, g_ctx.vram_img, &g_ctx.vram_layout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    attachment_barriers(cb, g_ctx.vram_img, g_ctx.ds_img);
    const int s = g_ds.scale;
    VkRenderPassBeginInfo rp{};
    rp.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    rp.renderPass = g_ctx.rpass;
    rp.framebuffer = g_ctx.fbo;
    rp.renderArea.extent = {uint32_t(kVramW * s), uint32_t(kVramH * s)};
    p_vkCmdBeginRenderPass(cb, &rp, VK_SUBPASS_CONTENTS_INLINE);
    VkViewport vp{0, 0, float(kVramW * s), float(kVramH * s), 0, 1};
    p_vkCmdSetViewport(cb, 0, 1, &vp);
    p_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g_ctx.pl_blit, 0, 1, &set, 0, nullptr);
    // Without a pipeline the loop is skipped, but the render pass must still be ended.
    VkPipeline pipe = get_pipeline(PIPE_BLIT, 0, 0, 0);
    for (int i = 0; i < n && pipe; ++i) {
        const Rect& r = rects[i];
        // Turns inclusive edges into exclusive ones and scales them. At s = 4, columns 16 to 31
        // become 16 and 32, so the scissor starts at 64 and is 64 wide.
        const int x0 = std::max(r.x1, 0), y0 = std::max(r.y1, 0);
        const int x1 = std::min(r.x2 + 1, kVramW), y1 = std::min(r.y2 + 1, kVramH);
        VkRect2D sc{{x0 * s, y0 * s}, {uint32_t(std::max(x1 - x0, 0) * s), uint32_t(std::max(y1 - y0, 0) * s)}};
        p_vkCmdSetScissor(cb, 0, 1, &sc);
        ++g_perf_cur.blit;
        p_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
        struct {
            float bias;
            int32_t mask_mode, force_mask, divisor, off[2], pad[2], dst[4];
        } pc{bias(), 1, 0, s, {0, 0}, {0, 0}, {r.x1, r.y1, r.x2 + 1, r.y2 + 1}};
        // The stencil reference is fixed for a whole draw, so two stencil values take two draws:
        // mask_mode 1 writes with reference 0, mask_mode 2 with reference 1.
        for (int pass = 0; pass < 2; ++pass) {
            pc.mask_mode = pass ? 2 : 1;
            p_vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, uint32_t(pass));
            p_vkCmdPushConstants(cb, g_ctx.pl_blit, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                                 sizeof pc, &pc);
            p_vkCmdDraw(cb, 6, 1, 0, 0);
        }
    }
    p_vkCmdEndRenderPass(cb);
    img_to(cb, g_ctx.vram_img, &g_ctx.vram_layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    g_ctx.work_pending = 1;
    g_ds.gpu_dirty = 1;
}

// Submits the open command buffer, waits until the queue is idle, then recycles what the finished
// work used: staging buffers, blit sets and geometry space. A command buffer handle fetched before
// this call is dead afterwards.
void vk_gpu_sync_internal()
{
    if (!g_ctx.dev) return;
    ++g_perf_cur.sync;
    VkCommandBuffer ran = VK_NULL_HANDLE;
    if (g_ctx.work_cb) {
        VkCommandBuffer cb = ran = g_ctx.work_cb;
        // Cleared first, so the buffer is not recorded into again whatever the end or the
        // submission returns.
        g_ctx.work_cb = VK_NULL_HANDLE;
        if (p_vkEndCommandBuffer(cb) == VK_SUCCESS) {
            VkSubmitInfo si{};
            si.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
            si.commandBufferCount = 1;
            si.pCommandBuffers = &cb;
            if (p_vkQueueSubmit(g_ctx.queue, 1, &si, VK_NULL_HANDLE) != VK_SUCCESS)
                say("work submission failed");
            ++g_perf_cur.submit;
        } else {
            say("work command buffer could not be ended");
        }
        // Forces the wait and the pool reset below even if the recorder did not mark its work.
        g_ctx.work_pending = 1;
    }
    if (g_ctx.work_pending) {
        const uint64_t t0 = platform::performance_counter();
        p_vkQueueWaitIdle(g_ctx.queue);
        g_perf_cur.wait_us += uint32_t(elapsed_us(t0));
        // Resetting the pool keeps the buffers made from it: the one that ran goes, as the next work makes its own.
        if (ran) p_vkFreeCommandBuffers(g_ctx.dev, g_ctx.work_pool, 1, &ran);
        p_vkResetCommandPool(g_ctx.dev, g_ctx.work_pool, VK_COMMAND_POOL_RESET_RELEASE_RESOURCES_BIT);
        g_ctx.work_pending = 0;
    }
    // Only valid after the wait above: a released buffer may be overwritten at once.
    for (int i = 0; i < g_ctx.pending_n; ++i) staging_release(g_ctx.pending_buf[i], g_ctx.pending_mem[i]);
    g_ctx.pending_n = 0;
    g_ctx.ds_blit_idx = 0;
    // Vertices of the batch still being collected move to the start of the buffer, which the GPU
    // no longer reads. The ranges may overlap, hence memmove: with vbase 100 and vcount 300,
    // vertices 100 to 399 move to 0 to 299.
    if (g_ds.vcount && g_ds.vbase && g_ctx.vmap)
        std::memmove(g_ctx.vmap, g_ctx.vmap + size_t(g_ds.vbase) * kGeoStride, size_t(g_ds.vcount) * kGeoStride);
    g_ds.vbase = 0;
    if (g_ds.tcount && g_ds.tbase && g_ctx.tmap)
        std::memmove(g_ctx.tmap, g_ctx.tmap + size_t(g_ds.tbase) * kTexStride, size_t(g_ds.tcount) * kTexStride);
    g_ds.tbase = 0;
}

// Brings the CPU copy up to date: pack the scaled image into raw_img, copy that to a staging
// buffer, wait, then copy all of VRAM. A failure on the way leaves gpu_dirty set, so the next read
// tries again.
void ensure_cpu()
{
    if (!g_ctx.ready || !g_ds.gpu_dirty || !g_ds.vram) return;
    // During netplay nothing is read back: the flag is dropped and the CPU copy stays as the
    // CPU-side routines left it.
    if (g_hooks.netplay_active && g_hooks.netplay_active()) {
        g_ds.gpu_dirty = 0;
        return;
    }
    // Queued CPU writes must reach the GPU first, because the copy at the end replaces the whole
    // CPU copy and would undo them.
    flush_cpu_upload();
    flush_batches();
    g_ds.pack_dirty.merge(0, 0, kVramW - 1, kVramH - 1);
    pack_flush();
    if (g_ds.pack_dirty.valid) return;  // not packed: the mirror is stale, try again at the next read
    VkBuffer buf = VK_NULL_HANDLE;
    VkDeviceMemory mem = VK_NULL_HANDLE;
    void* map = nullptr;
    if (!make_staging(uint64_t(kVramW) * kVramH * 2, &buf, &mem, &map)) return;
    VkCommandBuffer cb = begin_oneshot();
    if (!cb) {
        staging_release(buf, mem);
        return;
    }
    img_to(cb, g_ctx.raw_img, &g_ctx.raw_layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy c{};
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageExtent = {uint32_t(kVramW), uint32_t(kVramH), 1};
    p_vkCmdCopyImageToBuffer(cb, g_ctx.raw_img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buf, 1, &c);
    img_to(cb, g_ctx.raw_img, &g_ctx.raw_layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    g_ctx.work_pending = 1;
    // The map holds the picture only after this wait. The buffer can then be released directly,
    // without pending_add.
    vk_gpu_sync_internal();
    std::memcpy(g_ds.vram, map, size_t(kVramW) * kVramH * 2);
    staging_release(buf, mem);
    g_ds.gpu_dirty = 0;
}

}  // namespace vkr

using namespace vkr;

extern "C" {

void vk_renderer_sync_cpu(void)
{
    if (g_ctx.ctx_ok) ensure_cpu();
}

// The CPU copy is the truth after a savestate load. Older rectangles and the 24-bit band describe
// the previous picture, so they are dropped and all of VRAM is uploaded.
void vk_renderer_restage_vram_after_savestate(void)
{
    if (!g_ctx.ctx_ok || !g_ds.vram) return;
    g_ds.up_nrects = 0;
    g_ds.d24_skip_fb = Rect{};
    g_ds.depth24_skip_up = 0;
    up_add(0, 0, kVramW - 1, kVramH - 1);
    flush_cpu_upload();
    if (gpu_display_is_depth24()) {
        // Set by hand so that the next depth24_bookkeeping sees no mode change and keeps the band
        // marked here.
        g_ds.depth24_skip_up = 1;
        depth24_mark_scanout_band();
    }
}

}  // extern "C"
