// VRAM slots: CPU-side writes (fill, single write, transfer in) go to the CPU
// copy through the software renderer's routines and are queued for upload;
// reads sync the CPU copy first; VRAM-to-VRAM copies run on the GPU images and
// are mirrored on the CPU copy. Also the pack pass and the 24-bit scan-out band.
#include <algorithm>

#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_sw.h"
#include "runtime/render/vulkan/vk_batches.h"
#include "runtime/render/vulkan/vk_internal.h"

namespace vkr {

namespace {

// Transfers up to this size in both directions are uploaded even in 24-bit mode: 256 x 256 is,
// while 257 x 10 goes on to the frame test.
constexpr int kLargeTransfer = 256;

// Acts only when the display enters or leaves 24-bit mode: the queued uploads and the skip band
// belong to the old mode and are dropped. Leaving also resets the tracked upload span. Call it
// before queueing a new write, or a mode change would drop that write too.
void depth24_bookkeeping()
{
    const int d = gpu_display_is_depth24() ? 1 : 0;
    if (!g_ds.depth24_skip_up && d) {
        g_ds.up_nrects = 0;
        g_ds.d24_skip_fb.valid = 0;
    } else if (g_ds.depth24_skip_up && !d) {
        g_ds.up_nrects = 0;
        g_ds.d24_skip_fb.valid = 0;
        gpu_depth24_upload_span_reset();
    }
    g_ds.depth24_skip_up = d;
}

}  // namespace

// Adds the band being scanned out to d24_skip_fb. The band comes as position and size, so its end
// is clipped to VRAM and lowered by one to fit the inclusive Rect.
void depth24_mark_scanout_band()
{
    if (!gpu_display_is_depth24()) return;
    const GpuScanoutBand b = gpu_depth24_scanout_band();
    g_ds.d24_skip_fb.merge(b.x, b.y, std::min(b.x + b.w, kVramW) - 1, std::min(b.y + b.h, kVramH) - 1);
}

// Runs the compute pass that reduces the dirty part of the scaled image into raw_img.
// pack_dirty.valid is cleared only once a command buffer is there, which is how ensure_cpu tells
// whether the pack was recorded.
void pack_flush()
{
    if (!g_ctx.ready || !g_ds.pack_dirty.valid) return;
    VkCommandBuffer cb = begin_oneshot();
    if (!cb) return;  // the rectangle stays dirty; the next pack tries again
    const Rect r = g_ds.pack_dirty;
    g_ds.pack_dirty.valid = 0;
    ++g_perf_cur.pack;
    img_to(cb, g_ctx.vram_img, &g_ctx.vram_layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    // A compute shader writes the image as a storage image, which needs the GENERAL layout.
    img_to(cb, g_ctx.raw_img, &g_ctx.raw_layout, VK_IMAGE_LAYOUT_GENERAL);
    p_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_COMPUTE, g_ctx.pipe_pack);
    p_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_COMPUTE, g_ctx.pl_pack, 0, 1, &g_ctx.ds_pack, 0, nullptr);
    const int32_t pc[3] = {g_ds.scale, r.x1, r.y1};
    p_vkCmdPushConstants(cb, g_ctx.pl_pack, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof pc, pc);
    // Group counts are the width and height divided by 8, rounded up. With inclusive edges a width
    // of 1 gives 8 / 8 = 1 and a width of 9 gives 16 / 8 = 2.
    p_vkCmdDispatch(cb, uint32_t((r.x2 - r.x1 + 8) / 8), uint32_t((r.y2 - r.y1 + 8) / 8), 1);
    img_to(cb, g_ctx.raw_img, &g_ctx.raw_layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    img_to(cb, g_ctx.vram_img, &g_ctx.vram_layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    g_ctx.work_pending = 1;
}

// The CPU copy is written first, as the queued rectangle takes its texels from there at the next
// flush.
void vkb_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c)
{
    sw_fill_rect(uint32_t(x), uint32_t(y), w, h, c);
    if (g_ctx.ctx_ok) up_add_transfer(x, y, w, h);
}

// Copies the source into a scratch image and draws it from there into VRAM. The detour lets source
// and destination overlap, and drawing instead of copying lets the stencil apply the mask rules.
// The CPU copy is then changed the same way.
void vkb_copy_rect(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h)
{
    if (w <= 0 || h <= 0 || !g_ctx.ctx_ok) return;
    // The source must hold all earlier CPU writes and drawing before it is copied.
    flush_cpu_upload();
    flush_batches();
    // The size is cut at the VRAM edge for source and destination alike, with no wrapping: sx =
    // kVramW - 8 and w = 20 copies 8 columns.
    w = std::min({w, kVramW - sx, kVramW - dx});
    h = std::min({h, kVramH - sy, kVramH - dy});
    if (w <= 0 || h <= 0) return;
    VkDescriptorSet set = take_blit_set(g_ctx.scratch_view);
    VkCommandBuffer cb = begin_oneshot();
    if (!cb) return;
    ++g_perf_cur.copy;
    const int s = g_ds.scale;
    img_to(cb, g_ctx.vram_img, &g_ctx.vram_layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    img_to(cb, g_ctx.scratch_img, &g_ctx.scratch_layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkImageCopy ic{};
    ic.srcSubresource = ic.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    ic.srcOffset = ic.dstOffset = {sx * s, sy * s, 0};
    ic.extent = {uint32_t(w * s), uint32_t(h * s), 1};
    p_vkCmdCopyImage(cb, g_ctx.vram_img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, g_ctx.scratch_img,
                     VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &ic);
    ++g_perf_cur.blit;
    ++g_perf_cur.oneshot;
    img_to(cb, g_ctx.scratch_img, &g_ctx.scratch_layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    img_to(cb, g_ctx.vram_img, &g_ctx.vram_layout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    attachment_barriers(cb, g_ctx.vram_img, g_ctx.ds_img);
    VkRenderPassBeginInfo rp{};
    rp.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    rp.renderPass = g_ctx.rpass;
    rp.framebuffer = g_ctx.fbo;
    rp.renderArea.extent = {uint32_t(kVramW * s), uint32_t(kVramH * s)};
    p_vkCmdBeginRenderPass(cb, &rp, VK_SUBPASS_CONTENTS_INLINE);
    VkViewport vp{0, 0, float(kVramW * s), float(kVramH * s), 0, 1};
    p_vkCmdSetViewport(cb, 0, 1, &vp);
    VkRect2D sc{{dx * s, dy * s}, {uint32_t(w * s), uint32_t(h * s)}};
    p_vkCmdSetScissor(cb, 0, 1, &sc);
    p_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g_ctx.pl_blit, 0, 1, &set, 0, nullptr);
    // The scratch image holds the source at its own place, so off leads from a destination pixel
    // to its source: at s = 2, sx = 100 and dx = 40 it is 120, and pixel 80 reads pixel 200.
    // divisor is 1 because the scratch image is already scaled, unlike up_img in flush_cpu_upload.
    struct {
        float bias;
        int32_t pass, set_mask, divisor, off[2], pad[2], dst[4];
    } pc{bias(), 1, g_ds.mask_set, 1, {(sx - dx) * s, (sy - dy) * s}, {0, 0}, {dx, dy, dx + w, dy + h}};
    // One draw per mask pass, as in the upload blit, but the stencil mode follows the mask
    // settings. With the check off, the second draw uses mode 0 and reference 1, just as the
    // upload does.
    const int check = g_ds.mask_check, set_bit = g_ds.mask_set;
    VkPipeline p1 = get_pipeline(PIPE_BLIT, 0, stencil_mode_of(check, set_bit), 0);
    VkPipeline p2 = get_pipeline(PIPE_BLIT, 0, check ? 2 : 0, 0);
    const VkShaderStageFlags stages = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    if (p1 && p2) {
        p_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p1);
        p_vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, uint32_t(stencil_ref_of(check, set_bit)));
        p_vkCmdPushConstants(cb, g_ctx.pl_blit, stages, 0, sizeof pc, &pc);
        p_vkCmdDraw(cb, 6, 1, 0, 0);
        pc.pass = 2;
        p_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p2);
        p_vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, check ? 0u : 1u);
        p_vkCmdPushConstants(cb, g_ctx.pl_blit, stages, 0, sizeof pc, &pc);
        p_vkCmdDraw(cb, 6, 1, 0, 0);
    }
    p_vkCmdEndRenderPass(cb);
    img_to(cb, g_ctx.vram_img, &g_ctx.vram_layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    g_ctx.work_pending = 1;
    // Only the destination changed, so only that part of raw_img needs packing again.
    g_ds.pack_dirty.merge(dx, dy, dx + w - 1, dy + h - 1);
    g_ds.gpu_dirty = 1;
    if (!g_ds.vram) return;
    // The CPU copy gets what the GPU images got: rows read whole before they are
    // written, masked pixels kept, the mask bit set when asked.
    uint16_t line[kVramW];
    const uint16_t force = g_ds.mask_set ? kMaskBit : 0;
    for (int y = 0; y < h; ++y) {
        // The clipped w never exceeds kVramW, so the row fits in line.
        std::copy_n(g_ds.vram + size_t(sy + y) * kVramW + size_t(sx), w, line);
        uint16_t* row = g_ds.vram + size_t(dy + y) * kVramW + size_t(dx);
        for (int x = 0; x < w; ++x)
            if (!g_ds.mask_check || !(row[x] & kMaskBit)) row[x] = uint16_t(line[x] | force);
    }
}

void vkb_vram_write(int32_t x, int32_t y, uint16_t value)
{
    sw_vram_write(uint32_t(x), uint32_t(y), value);
    if (!g_ctx.ctx_ok) return;
    // Comes before up_add, since a mode change empties the queue.
    depth24_bookkeeping();
    up_add(x & (kVramW - 1), y & (kVramH - 1), x & (kVramW - 1), y & (kVramH - 1));
}

// The first read after GPU drawing waits for a full read-back; further reads come straight from
// memory until something is drawn or uploaded. Coordinates wrap, and without VRAM the result is 0.
uint16_t vkb_vram_read(int32_t x, int32_t y)
{
    ensure_cpu();
    return g_ds.vram ? g_ds.vram[size_t(y & (kVramH - 1)) * kVramW + size_t(x & (kVramW - 1))] : 0;
}

// The CPU copy always gets the data; the rest decides whether the GPU images get it too. Outside
// 24-bit mode they do. In 24-bit mode a large transfer recognised as a movie frame only marks the
// scan-out band.
void vkb_vram_transfer_in(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* src)
{
    sw_vram_transfer_in(uint32_t(x), uint32_t(y), w, h, src);
    if (!g_ctx.ctx_ok) return;
    depth24_bookkeeping();
    if (!gpu_display_is_depth24()) {
        up_add_transfer(x, y, w, h);
        return;
    }
    if (w <= 0 || h <= 0) return;
    if (w <= kLargeTransfer && h <= kLargeTransfer) {
        up_add_transfer(x, y, w, h);
        return;
    }
    if (!gpu_depth24_is_frame_upload(x, y, w, h)) {
        up_add_transfer(x, y, w, h);
        return;
    }
    // Movie frames shown in 24-bit mode are scanned out from the CPU copy, not uploaded.
    if (w >= kVramW && h >= kVramH) {
        g_ds.d24_skip_fb.valid = 0;
        up_add_transfer(x, y, w, h);
    }
    depth24_mark_scanout_band();
}

// Writes w * h words to dst without row padding. Source coordinates wrap at the VRAM edges, and
// the words are 0 when there is no VRAM.
void vkb_vram_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* dst)
{
    ensure_cpu();
    if (w <= 0 || h <= 0) return;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c)
            dst[size_t(r) * size_t(w) + size_t(c)] =
                g_ds.vram ? g_ds.vram[size_t((y + r) & (kVramH - 1)) * kVramW + size_t((x + c) & (kVramW - 1))] : 0;
}

// The software renderer reads the CPU copy, so GPU drawing must be read back first.
int32_t vkb_render_display(uint32_t* dst, int32_t pitch, int32_t x, int32_t y, int32_t w, int32_t h)
{
    ensure_cpu();
    return sw_render_display(dst, pitch, uint32_t(x), uint32_t(y), w, h);
}

int32_t vkb_render_display_hires(uint32_t* dst, int32_t pitch, int32_t x, int32_t y, int32_t w, int32_t h)
{
    ensure_cpu();
    return sw_render_display_hires(dst, pitch, uint32_t(x), uint32_t(y), w, h);
}

}  // namespace vkr
