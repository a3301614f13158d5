// Wide surfaces: up to four images, one per frame buffer the game draws into,
// as tall as VRAM and as wide as the presented wide picture. While one is the
// current target every batch is drawn into it as well, shifted by the margin.
#include <algorithm>

#include "runtime/render/vulkan/vk_batches.h"
#include "runtime/render/vulkan/vk_internal.h"

namespace vkr {

// Returns the slot whose surface belongs to x and creates it on first use. The result is -1 when
// wide drawing is off, when all slots are taken or when Vulkan refuses a resource, so callers must
// test it.
int wide_surf_for(int32_t x)
{
    if (g_ds.wide_w <= 0 || !g_ctx.ready) return -1;
    for (int i = 0; i < kWideSlots; ++i)
        if (g_ctx.wide[i].img && g_ctx.wide[i].base == x) return i;
    int slot = -1;
    for (int i = 0; i < kWideSlots && slot < 0; ++i)
        if (!g_ctx.wide[i].img) slot = i;
    // No surface is evicted for a new one; slots come free again when the surfaces are released.
    if (slot < 0) return -1;
    WideSlot& w = g_ctx.wide[slot];
    const uint32_t sw = uint32_t(g_ds.wide_w * g_ds.scale), sh = uint32_t(kVramH * g_ds.scale);
    // Undoes a partly built slot: handles still null are skipped, and views and framebuffer go
    // before the images they refer to. Resetting the slot clears img, which marks it free.
    auto release = [&w] {
        if (w.fb) p_vkDestroyFramebuffer(g_ctx.dev, w.fb, nullptr);
        for (VkImageView v : {w.view, w.ds_view})
            if (v) p_vkDestroyImageView(g_ctx.dev, v, nullptr);
        for (VkImage i : {w.img, w.ds_img})
            if (i) p_vkDestroyImage(g_ctx.dev, i, nullptr);
        for (VkDeviceMemory m : {w.mem, w.ds_mem})
            if (m) p_vkFreeMemory(g_ctx.dev, m, nullptr);
        w = WideSlot{};
    };
    // If the colour image fails, the depth one is not tried. Release copes with either case.
    if (!make_image(VK_FORMAT_R8G8B8A8_UNORM, sw, sh,
                    VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                        VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                    VK_IMAGE_ASPECT_COLOR_BIT, &w.img, &w.mem, &w.view) ||
        !make_image(g_ctx.ds_format, sw, sh,
                    VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT,
                    VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT, &w.ds_img, &w.ds_mem, &w.ds_view)) {
        release();
        return -1;
    }
    VkImageView views[2] = {w.view, w.ds_view};
    VkFramebufferCreateInfo fb{};
    fb.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
    // The same render pass as the VRAM image, so the same pipelines can draw into both.
    fb.renderPass = g_ctx.rpass;
    fb.attachmentCount = 2;
    fb.pAttachments = views;
    fb.width = sw;
    fb.height = sh;
    fb.layers = 1;
    VkCommandBuffer cb = VK_NULL_HANDLE;
    if (p_vkCreateFramebuffer(g_ctx.dev, &fb, nullptr, &w.fb) != VK_SUCCESS) w.fb = VK_NULL_HANDLE;
    if (!w.fb || !(cb = begin_oneshot())) {  // a framebuffer made before a failure goes too
        release();
        return -1;
    }
    // A new image has undefined contents, so it is cleared before the first draw loads or shows
    // it.
    img_to(cb, w.img, &w.layout, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
    VkClearColorValue zero{};
    VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    p_vkCmdClearColorImage(cb, w.img, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
    img_to(cb, w.img, &w.layout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    ds_clear_barriers(cb, w.ds_img);
    g_ctx.work_pending = 1;
    w.base = x;
    return slot;
}

// Opens a render pass on the current wide surface and sets viewport and scissor; the caller draws
// and ends it. wide_cur must name a valid slot, as it is used as an index unchecked.
void wide_pass_begin(VkCommandBuffer cb)
{
    ++g_perf_cur.wide;
    WideSlot& w = g_ctx.wide[g_ctx.wide_cur];
    const int s = g_ds.scale;
    img_to(cb, w.img, &w.layout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    attachment_barriers(cb, w.img, w.ds_img);
    VkRenderPassBeginInfo rp{};
    rp.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    rp.renderPass = g_ctx.rpass;
    rp.framebuffer = w.fb;
    rp.renderArea.extent = {uint32_t(g_ds.wide_w * s), uint32_t(kVramH * s)};
    p_vkCmdBeginRenderPass(cb, &rp, VK_SUBPASS_CONTENTS_INLINE);
    VkViewport vp{0, 0, float(g_ds.wide_w * s), float(kVramH * s), 0, 1};
    p_vkCmdSetViewport(cb, 0, 1, &vp);
    // The scissor leaves out the padding on both sides. With wide_w 400, pads of 20 and scale 2 it
    // starts at 40 and is 720 wide. The max keeps oversized pads from giving a negative width.
    const int width = std::max(g_ds.wide_w - g_ds.view_pad_left - g_ds.view_pad_right, 0);
    // Only the rows of the drawing area limit the scissor; its columns play no part here.
    const int y1 = std::max(g_ds.da_y1, 0), y2 = std::min(g_ds.da_y2, kVramH - 1);
    VkRect2D sc{{g_ds.view_pad_left * s, y1 * s}, {uint32_t(width * s), uint32_t(std::max(y2 - y1 + 1, 0) * s)}};
    p_vkCmdSetScissor(cb, 0, 1, &sc);
}

// Surfaces are made for one width, so a new width frees them all and wide_surf_for builds them
// again on demand. A change of offset alone keeps them. A width of 0 or less turns wide drawing
// off.
void vkb_wide_configure(int32_t width, int32_t offset)
{
    if (!g_ctx.ready || (width == g_ds.wide_w && offset == g_ds.wide_offset)) return;
    // Collected batches belong to the old setup and must be drawn before its surfaces may go.
    flush_batches();
    if (width <= 0) {
        wide_free_all();
        g_ds.wide_w = g_ds.wide_offset = 0;
        return;
    }
    if (width != g_ds.wide_w) wide_free_all();
    g_ds.wide_w = width;
    g_ds.wide_offset = offset;
}

void vkb_wide_set_view(int32_t on, int32_t shift, int32_t pad_left, int32_t pad_right)
{
    // Switched off, the other values count as 0, so repeated calls with different leftovers
    // compare equal and cost no flush.
    if (!on) shift = pad_left = pad_right = 0;
    const int32_t en = on != 0;
    if (en == g_ds.view_enabled && shift == g_ds.view_shift && pad_left == g_ds.view_pad_left &&
        pad_right == g_ds.view_pad_right)
        return;
    // Batches collected so far were meant for the old shift and padding.
    flush_batches();
    g_ds.view_enabled = en;
    g_ds.view_shift = shift;
    g_ds.view_pad_left = pad_left;
    g_ds.view_pad_right = pad_right;
}

// Selects the surface that later batches are drawn into as well. Staying on the same x costs no
// flush. If no surface can be had, wide_cur becomes -1 while wide_cur_base still records x.
void vkb_wide_set_target(int32_t x)
{
    if (!g_ctx.ready) {
        g_ctx.wide_cur = -1;
        return;
    }
    if (g_ctx.wide_cur >= 0 && g_ctx.wide[g_ctx.wide_cur].base == x) {
        g_ctx.wide_cur_base = x;
        return;
    }
    flush_batches();
    g_ctx.wide_cur = wide_surf_for(x);
    g_ctx.wide_cur_base = x;
}

void vkb_wide_disable_target(void)
{
    if (g_ctx.wide_cur < 0) return;
    // Must run while wide_cur is still set, or the collected batches would miss the surface.
    flush_batches();
    g_ctx.wide_cur = -1;
}

namespace {

// Clears full-width rows or, with margins set, only the side strips chosen by flags: bit 1 for
// left, bit 2 for right. vkCmdClearAttachments needs no pipeline or scissor and clears colour and
// stencil together. A missing surface is created first.
void wide_clear_rects(int32_t x, int32_t y, int32_t h, uint16_t c, int32_t flags, bool margins)
{
    if (!g_ctx.ready || g_ds.wide_w <= 0) return;
    const int s = g_ds.scale;
    // Strips that would meet or overlap leave no picture between them, so nothing is done. With
    // wide_w 400 an offset of 200 stops here, while 50 clears columns 0 to 49 and 350 to 399.
    if (margins && (g_ds.wide_offset <= 0 || 2 * g_ds.wide_offset * s >= g_ds.wide_w * s)) return;
    // Drawing collected before the clear must not end up on top of it.
    flush_batches();
    const int slot = wide_surf_for(x);
    if (slot < 0) return;
    ++g_perf_cur.wclr;
    // Cuts the rows to the surface: y = -10 and h = 20 at scale 2 gives top 0 and bottom 20.
    const int top = std::max(y * s, 0), bottom = std::min((y + h) * s, kVramH * s);
    if (top >= bottom) return;
    VkCommandBuffer cb = begin_oneshot();
    if (!cb) return;
    WideSlot& w = g_ctx.wide[slot];
    img_to(cb, w.img, &w.layout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    attachment_barriers(cb, w.img, w.ds_img);
    VkRenderPassBeginInfo rp{};
    rp.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
    rp.renderPass = g_ctx.rpass;
    rp.framebuffer = w.fb;
    rp.renderArea.extent = {uint32_t(g_ds.wide_w * s), uint32_t(kVramH * s)};
    p_vkCmdBeginRenderPass(cb, &rp, VK_SUBPASS_CONTENTS_INLINE);
    VkClearAttachment att[2]{};
    att[0].aspectMask = VK_IMAGE_ASPECT_COLOR_BIT;
    att[0].colorAttachment = 0;
    // The same widening as everything else drawn: a cleared margin meets the 4:3 picture without a seam.
    att[0].clearValue.color = {{channel5(c), channel5(c >> 5), channel5(c >> 10), (c & kMaskBit) ? 1.0f : 0.0f}};
    // The stencil takes the mask bit as 0 or 1, in step with the alpha channel, so later mask
    // checks see the cleared pixels correctly.
    att[1].aspectMask = VK_IMAGE_ASPECT_STENCIL_BIT;
    att[1].clearValue.depthStencil = {0.0f, (c & kMaskBit) ? 1u : 0u};
    VkClearRect rects[2]{};
    uint32_t n = 0;
    const uint32_t rows = uint32_t(bottom - top);
    if (!margins) {
        rects[n++] = {{{0, top}, {uint32_t(g_ds.wide_w * s), rows}}, 0, 1};
    } else {
        const int m = g_ds.wide_offset * s;
        if (flags & 1) rects[n++] = {{{0, top}, {uint32_t(m), rows}}, 0, 1};
        if (flags & 2) rects[n++] = {{{g_ds.wide_w * s - m, top}, {uint32_t(m), rows}}, 0, 1};
    }
    // Flags may select neither strip, and Vulkan does not allow a clear with no rectangles.
    if (n) p_vkCmdClearAttachments(cb, 2, att, n, rects);
    p_vkCmdEndRenderPass(cb);
    g_ctx.work_pending = 1;
}

}  // namespace

void vkb_wide_clear(int32_t x, int32_t y, int32_t h, uint16_t c) { wide_clear_rects(x, y, h, c, 0, false); }

void vkb_wide_clear_margins(int32_t x, int32_t y, int32_t h, uint16_t c, int32_t flags)
{
    wide_clear_rects(x, y, h, c, flags, true);
}

// Reads a wide surface back into dst and returns the number of pixels written, or 0 when there is
// nothing to show. It waits for the GPU. dst must hold every scaled row: at scale 2, h = 240 gives
// up to 480 rows, each pitch bytes apart.
int32_t vkb_render_wide_display(uint32_t* dst, int32_t pitch, int32_t x, int32_t y, int32_t h)
{
    if (!g_ctx.ready || g_ds.wide_w <= 0 || !dst) return 0;
    // A plain lookup instead of wide_surf_for: a frame buffer without a surface returns 0 rather
    // than a new, empty picture.
    int slot = -1;
    for (int i = 0; i < kWideSlots && slot < 0; ++i)
        if (g_ctx.wide[i].img && g_ctx.wide[i].base == x) slot = i;
    if (slot < 0) return 0;
    // Pending uploads and batches must be recorded before the copy, or the picture would lack the
    // latest drawing.
    flush_cpu_upload();
    flush_batches();
    const int s = g_ds.scale;
    const int top = std::max(y * s, 0);
    const int rows = std::min(h * s, kVramH * s - top);
    if (rows <= 0) return 0;
    const int W = g_ds.wide_w * s;
    VkBuffer buf = VK_NULL_HANDLE;
    VkDeviceMemory mem = VK_NULL_HANDLE;
    void* map = nullptr;
    if (!make_staging(uint64_t(W) * 4 * uint64_t(rows), &buf, &mem, &map)) return 0;
    VkCommandBuffer cb = begin_oneshot();
    if (!cb) {
        staging_release(buf, mem);
        return 0;
    }
    WideSlot& w = g_ctx.wide[slot];
    img_to(cb, w.img, &w.layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    VkBufferImageCopy c{};
    c.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    c.imageOffset = {0, top, 0};
    c.imageExtent = {uint32_t(W), uint32_t(rows), 1};
    p_vkCmdCopyImageToBuffer(cb, w.img, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buf, 1, &c);
    // Recorded before the sync, so the surface is ready to be drawn into again.
    img_to(cb, w.img, &w.layout, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL);
    g_ctx.work_pending = 1;
    vk_gpu_sync_internal();
    const auto* px = static_cast<const uint8_t*>(map);
    for (int r = 0; r < rows; ++r) {
        // pitch counts bytes, so the row address is worked out on a byte pointer.
        auto* out = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(dst) + size_t(r) * size_t(pitch));
        for (int i = 0; i < W; ++i) {
            const uint8_t* p = px + (size_t(r) * size_t(W) + size_t(i)) * 4;
            // Turns R, G, B bytes into 0xAARRGGBB: 0x10, 0x20, 0x30 becomes 0xFF102030. Alpha in
            // the surface holds the mask bit, so it is replaced by opaque.
            out[i] = 0xFF000000u | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
        }
    }
    staging_release(buf, mem);
    return W * rows;
}

}  // namespace vkr
