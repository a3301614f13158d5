// Primitive batches: untextured and textured vertices appended to two mapped
// vertex buffers and drawn as one render pass on the scaled VRAM image when the
// batch key changes or VRAM is needed; mirrored into the current wide surface.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "runtime/render/vulkan/vk_batches.h"
#include "runtime/render/vulkan/vk_internal.h"

namespace vkr {

namespace {

// Vertex of an untextured primitive, in unscaled VRAM pixels for normal draws and in surface
// pixels for the full-width rectangle of vkb_draw_flat_rect.
struct GeoVertex {
    float x, y, r, g, b, mask;
};
// Vertices are written straight into mapped memory as an array of this struct, so its size has to
// equal the stride constant.
static_assert(sizeof(GeoVertex) == kGeoStride);

// Page, palette, depth and clamp range travel with every vertex, so triangles with different
// textures can share one batch. clamp holds low u, low v, high u, high v; w is 0 when no valid
// perspective was given.
struct TexVertex {
    float x, y, u, v, r, g, b, one, page_x, page_y, clut_x, clut_y, depth, raw, clamp[4], w;
};
static_assert(sizeof(TexVertex) == kTexStride);

struct Color {
    float r, g, b;
};

// Red sits in the low five bits, green in the next five and blue above them.
Color c15(uint16_t c) { return {channel5(c), channel5(c >> 5), channel5(c >> 10)}; }

// Red is the lowest byte: 0x0000FF gives r = 1 and g = b = 0.
Color c24(uint32_t c)
{
    return {float(c & 0xFF) / 255.0f, float((c >> 8) & 0xFF) / 255.0f, float((c >> 16) & 0xFF) / 255.0f};
}

Color modulation()
{
    return {float(g_ds.mod_r) / 255.0f, float(g_ds.mod_g) / 255.0f, float(g_ds.mod_b) / 255.0f};
}

// Opaque is -1 because 0 is a real blend mode; pipelines are later chosen with key + 1, so opaque
// becomes 0 and modes 0..3 become 1..4.
int blend_key() { return g_ds.semi_en ? g_ds.semi_mode : -1; }

// An open batch is drawn with one blend and mask state, so a changed state flushes it first. Only
// an empty batch takes over the current state; a matching open batch keeps its key.
void geometry_key()
{
    const int blend = blend_key();
    if (g_ds.vcount && (g_ds.geo_semi != blend || g_ds.geo_mask != g_ds.mask_set || g_ds.geo_check != g_ds.mask_check))
        flush_geometry();
    if (!g_ds.vcount) {
        g_ds.geo_semi = blend;
        g_ds.geo_mask = g_ds.mask_set;
        g_ds.geo_check = g_ds.mask_check;
    }
}

// Must run before any geometry vertex is appended. Pending uploads and textured triangles came
// earlier in draw order, so they go out before the new primitive.
void untextured_prologue()
{
    flush_cpu_upload();
    flush_tex_batch();
    geometry_key();
}

// Room for n more geometry vertices; false when there is none even after a sync.
bool geo_room(uint32_t n)
{
    // A flush only moves the open vertices from vcount to vbase and leaves their sum as it was; it
    // is the sync below that can bring the sum down. The batch key survives the flush, so the
    // vertices that follow still use it.
    if (g_ds.vbase + g_ds.vcount + n > kGeoVerts) flush_geometry();
    if (g_ds.vbase + g_ds.vcount + n > kGeoVerts) vk_gpu_sync_internal();
    return g_ds.vbase + g_ds.vcount + n <= kGeoVerts;
}

// The caller has already checked ready and geo_room. The mask value comes from the batch key, not
// from the current setting, so geometry_key has to run first.
void put_geo(float x, float y, Color c)
{
    auto* v = reinterpret_cast<GeoVertex*>(g_ctx.vmap) + g_ds.vbase + g_ds.vcount;
    *v = {x, y, c.r, c.g, c.b, float(g_ds.geo_mask)};
    ++g_ds.vcount;
    g_ds.gpu_dirty = 1;  // the CPU copy is stale from here on, before the batch is drawn
    // Rounding outwards covers fractional positions: x from 10.25 to 19.5 is recorded as 10..20.
    g_ds.geo_bbox.merge(int32_t(std::floor(x)), int32_t(std::floor(y)), int32_t(std::ceil(x)), int32_t(std::ceil(y)));
}

// Room is tested for all three vertices at once, so a triangle is dropped whole and the vertex
// count stays a multiple of three.
void tri3(const float x[3], const float y[3], const Color c[3])
{
    if (!g_ctx.ready || !geo_room(3)) return;
    for (int i = 0; i < 3; ++i) put_geo(x[i], y[i], c[i]);
}

// Precise positions, when valid, replace the integer ones.
void untextured_triangle(const int32_t xi[3], const int32_t yi[3], const Color c[3])
{
    untextured_prologue();
    float x[3], y[3];
    for (int i = 0; i < 3; ++i) {
        x[i] = g_ds.pc_valid ? g_ds.pc_x[i] : float(xi[i]);
        y[i] = g_ds.pc_valid ? g_ds.pc_y[i] : float(yi[i]);
    }
    tri3(x, y, c);
    // The precise and perspective state serves one triangle. It is cleared even when the triangle
    // was dropped, so it cannot leak into the next one.
    g_ds.pc_valid = 0;
    g_ds.pq_valid = 0;
}

// Widens a line to a quad one pixel across by moving both ends half a pixel along the normal. From
// (0,0) to (10,0), k is 0.05 and the offset is (0, 0.5), so the quad spans y -0.5..0.5.
void line_quad(float x0, float y0, Color c0, float x1, float y1, Color c1)
{
    if (!g_ctx.ready) return;
    const float dx = x1 - x0, dy = y1 - y0, len2 = dx * dx + dy * dy;
    float ox = 0.5f, oy = 0.5f;
    // Coinciding ends have no direction, and normalising them would divide by zero.
    if (len2 > 0.0001f) {
        const float k = 0.5f / std::sqrt(len2);
        ox = -dy * k;
        oy = dx * k;
    }
    if (!geo_room(6)) return;
    put_geo(x0 + ox, y0 + oy, c0);
    put_geo(x1 + ox, y1 + oy, c1);
    put_geo(x1 - ox, y1 - oy, c1);
    put_geo(x0 + ox, y0 + oy, c0);
    put_geo(x1 - ox, y1 - oy, c1);
    put_geo(x0 - ox, y0 - oy, c0);
}

// The gradient selector of a texture axis: the sign that tells which edge of the
// texel range a triangle's pixel centres never reach.
int64_t axis_selector(const int32_t x[3], const int32_t y[3], const int32_t c[3], int64_t area)
{
    // gx and gy are the texture gradient along screen x and y, each still multiplied by the signed
    // area. The 64-bit products keep large coordinates from overflowing.
    const int64_t gx = int64_t(c[0]) * (y[1] - y[2]) + int64_t(c[1]) * (y[2] - y[0]) + int64_t(c[2]) * (y[0] - y[1]);
    const int64_t gy = int64_t(c[0]) * (x[2] - x[1]) + int64_t(c[1]) * (x[0] - x[2]) + int64_t(c[2]) * (x[1] - x[0]);
    int64_t s = 0;
    // A result other than 0 needs a gradient along exactly one screen axis. A texture that is
    // rotated or skewed on screen gives 0 and is left untrimmed.
    if (gx == 0)
        s = gy;
    else if (gy == 0)
        s = gx;
    // Only the sign matters, so flipping it for a negative area replaces the division and makes
    // the result independent of winding.
    return area < 0 ? -s : s;
}

// Reduces a texel range to 0..255. Ends in different blocks of 256 wrap round, so 250..260 opens
// the range to 0..255, while 256..271 lies in one block and becomes 0..15.
void clamp_axis(int32_t& lo, int32_t& hi)
{
    if ((lo ^ hi) >= 256) {
        lo = 0;
        hi = 255;
    } else {
        lo &= 255;
        hi &= 255;
    }
}

// Tells whether a texture page or its palette touches VRAM that was drawn to but not yet packed.
// The dirty rectangle has inclusive edges.
bool page_overlaps_dirty(int32_t page, int32_t clut_x, int32_t clut_y)
{
    const Rect& d = g_ds.pack_dirty;
    if (!d.valid) return false;
    // Bits 7-8 hold the colour depth, and 3 is treated as 2. Page 0x85 has depth 1 and starts at x
    // = 5 * 64 = 320, y = 0.
    int depth = (page >> 7) & 3;
    if (depth == 3) depth = 2;
    const int px = (page & 0xF) * 64, py = (page & 0x10) * 16;
    // A page is 256 texels wide; at 4, 8 or 16 bits per texel that takes 64, 128 or 256 VRAM
    // pixels.
    const int pw = depth == 0 ? 64 : depth == 1 ? 128 : 256;
    if (d.x1 < px + pw && d.x2 >= px && d.y2 >= py && d.y1 <= py + 255) return true;
    // Bit 8 set means depth 2 or 3, which uses no palette. Otherwise the palette is one row of 16
    // or 256 entries.
    if (!(page & 0x100)) {
        const int cw = depth == 0 ? 16 : 256;
        if (d.y1 <= clut_y && clut_y <= d.y2 && clut_x <= d.x2 && d.x1 < clut_x + cw) return true;
    }
    return false;
}

}  // namespace

// Appends one triangle to the textured batch, flushing whatever it cannot share a batch with.
// Without clamp_rect it works out the texel limits itself and may shift the caller's u and v. It
// reads the precise and perspective state but leaves clearing it to the caller.
void gpu_textured_triangle(const int32_t xi[3], const int32_t yi[3], int32_t u[3], int32_t v[3], const Color c[3],
                           int32_t page, int32_t clut_x, int32_t clut_y, int32_t raw, int32_t blend,
                           const int32_t* clamp_rect)
{
    if (!g_ctx.ready) return;
    int32_t cl[4];
    const int64_t area = int64_t(xi[1] - xi[0]) * (yi[2] - yi[0]) - int64_t(xi[2] - xi[0]) * (yi[1] - yi[0]);
    // A rectangle passes its own limits, as both of its halves must use the same ones, and has
    // already shifted its coordinates.
    if (clamp_rect) {
        std::memcpy(cl, clamp_rect, sizeof cl);
    } else {
        int32_t* axes[2] = {u, v};
        for (int a = 0; a < 2; ++a) {
            const int32_t* t = axes[a];
            int32_t lo = std::min({t[0], t[1], t[2]}), hi = std::max({t[0], t[1], t[2]});
            // Under perspective the gradient is not constant over the triangle, and with zero area
            // it does not exist, so the range stays untrimmed.
            if (!g_ds.pq_valid && area != 0) {
                const int64_t s = axis_selector(xi, yi, t, area);
                // With u rising 0 to 16 over 16 pixels the last centre samples 15.5, so texel 16
                // is never reached and the limit becomes 15.
                if (s > 0 && lo < hi) --hi;
                if (s < 0 && lo < hi) ++lo;
            }
            clamp_axis(lo, hi);
            cl[a] = lo;
            cl[a + 2] = hi;
        }
        // Falling coordinates move up by one so that pixel centres land on the intended texels: 16
        // down to 0 over 16 pixels becomes 17 to 1, sampled at 16.5 to 1.5, which gives texels 16
        // to 1. This matches the limits trimmed above.
        if (!g_ds.pq_valid && area != 0) {
            if (axis_selector(xi, yi, u, area) < 0)
                for (int i = 0; i < 3; ++i) ++u[i];
            if (axis_selector(xi, yi, v, area) < 0)
                for (int i = 0; i < 3; ++i) ++v[i];
        }
    }
    // Flushing geometry comes before the overlap test because untextured primitives enter
    // pack_dirty only when they are flushed.
    flush_geometry();
    flush_cpu_upload();
    if (page_overlaps_dirty(page, clut_x, clut_y)) {
        // pack_dirty already counts triangles still waiting in this batch, so they must be drawn
        // before the pack.
        flush_tex_batch();
        pack_flush();
    }
    const int twin[4] = {g_ds.tw[0], g_ds.tw[1], g_ds.tw[2], g_ds.tw[3]};
    // A batch is drawn in two whole passes, which would mix up the order of overlapping blended
    // triangles. A semi-transparent triangle therefore neither joins an open batch nor lets
    // another triangle join it.
    if (g_ds.tcount && (blend >= 0 || g_ds.tb_semi != -1 || g_ds.tb_mask != g_ds.mask_set ||
                        g_ds.tb_check != g_ds.mask_check || g_ds.tb_filter != g_ds.texfilter ||
                        std::memcmp(g_ds.tb_twin, twin, sizeof twin) != 0))
        flush_tex_batch();
    // As in geo_room, the flush leaves tbase + tcount unchanged and only the sync can make room;
    // failing that, the triangle is dropped.
    if (g_ds.tbase + g_ds.tcount + 3 > kTexVerts) flush_tex_batch();
    if (g_ds.tbase + g_ds.tcount + 3 > kTexVerts) vk_gpu_sync_internal();
    if (g_ds.tbase + g_ds.tcount + 3 > kTexVerts) return;
    // The key is taken only here, because the flushes and the sync above may have emptied the
    // batch.
    if (!g_ds.tcount) {
        g_ds.tb_semi = blend;
        g_ds.tb_mask = g_ds.mask_set;
        g_ds.tb_check = g_ds.mask_check;
        g_ds.tb_filter = g_ds.texfilter;
        std::memcpy(g_ds.tb_twin, twin, sizeof twin);
    }
    int depth = (page >> 7) & 3;
    if (depth == 3) depth = 2;
    auto* out = reinterpret_cast<TexVertex*>(g_ctx.tmap) + g_ds.tbase + g_ds.tcount;
    float fx[3], fy[3];
    for (int i = 0; i < 3; ++i) {
        fx[i] = g_ds.pc_valid ? g_ds.pc_x[i] : float(xi[i]);
        fy[i] = g_ds.pc_valid ? g_ds.pc_y[i] : float(yi[i]);
        out[i] = {fx[i],
                  fy[i],
                  float(u[i]),
                  float(v[i]),
                  c[i].r,
                  c[i].g,
                  c[i].b,
                  1.0f,
                  float((page & 0xF) * 64),
                  float((page & 0x10) * 16),
                  float(clut_x),
                  float(clut_y),
                  float(depth),
                  float(raw ? 1 : 0),
                  {float(cl[0]), float(cl[1]), float(cl[2]), float(cl[3])},
                  g_ds.pq_valid ? g_ds.pq[i] : 0.0f};
    }
    g_ds.tcount += 3;
    // Precise positions widen the dirty area by one pixel to the right and below.
    const int extra = g_ds.pc_valid ? 1 : 0;
    int32_t x1 = int32_t(std::floor(std::min({fx[0], fx[1], fx[2]})));
    int32_t x2 = int32_t(std::ceil(std::max({fx[0], fx[1], fx[2]}))) + extra;
    int32_t y1 = int32_t(std::floor(std::min({fy[0], fy[1], fy[2]})));
    int32_t y2 = int32_t(std::ceil(std::max({fy[0], fy[1], fy[2]}))) + extra;
    x1 = std::max(x1, g_ds.da_x1);
    x2 = std::min(x2, g_ds.da_x2);
    y1 = std::max(y1, g_ds.da_y1);
    y2 = std::min(y2, g_ds.da_y2);
    // Recorded on append rather than on flush, so the next triangle that samples this area sees
    // the overlap while this one is still waiting.
    if (x1 <= x2 && y1 <= y2) g_ds.pack_dirty.merge(x1, y1, x2, y2);
    g_ds.gpu_dirty = 1;
}

// Draws an axis-aligned rectangle as two triangles. u1 and v1 are exclusive ends; an end below its
// start mirrors the texture.
void gpu_textured_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0, int32_t u1, int32_t v1,
                       int32_t clut_x, int32_t clut_y, int32_t page, int32_t blend)
{
    if (w <= 0 || h <= 0) return;
    int32_t cl[4];
    const int32_t ends[2][2] = {{u0, u1}, {v0, v1}};
    for (int a = 0; a < 2; ++a) {
        int32_t lo = std::min(ends[a][0], ends[a][1]), hi = std::max(ends[a][0], ends[a][1]);
        // The same trimming as for triangles, taken directly from the direction: 0 to 16 gives
        // 0..15 and 16 to 0 gives 1..16. It has to come before the shift below.
        if (ends[a][1] > ends[a][0] && lo < hi) --hi;
        if (ends[a][1] < ends[a][0] && lo < hi) ++lo;
        clamp_axis(lo, hi);
        cl[a] = lo;
        cl[a + 2] = hi;
    }
    if (u1 < u0) ++u0, ++u1;
    if (v1 < v0) ++v0, ++v1;
    const Color m = modulation();
    const Color cs[3] = {m, m, m};
    // Sprites carry no precise positions: the GPU core's one-shot state is kept for the next triangle.
    const int32_t pc = g_ds.pc_valid, pq = g_ds.pq_valid;
    g_ds.pc_valid = g_ds.pq_valid = 0;
    {
        // Upper left half; the other half shares the diagonal from top right to bottom left.
        const int32_t xs[3] = {x, x + w, x}, ys[3] = {y, y, y + h};
        int32_t us[3] = {u0, u1, u0}, vs[3] = {v0, v0, v1};
        gpu_textured_triangle(xs, ys, us, vs, cs, page, clut_x, clut_y, g_ds.mod_raw, blend, cl);
    }
    {
        const int32_t xs[3] = {x + w, x, x + w}, ys[3] = {y, y + h, y + h};
        int32_t us[3] = {u1, u0, u1}, vs[3] = {v0, v1, v1};
        gpu_textured_triangle(xs, ys, us, vs, cs, page, clut_x, clut_y, g_ds.mod_raw, blend, cl);
    }
    g_ds.pc_valid = pc;
    g_ds.pq_valid = pq;
}

namespace {

// Intersects inclusive bounds with VRAM and scales them: at scale 2, x 0..319 gives a width of
// 640. An empty intersection yields size 0 instead of a negative number turned into a huge
// unsigned one.
VkRect2D draw_area_scissor(int32_t x_lo, int32_t x_hi)
{
    const int s = g_ds.scale;
    const int x1 = std::max(x_lo, 0), x2 = std::min(x_hi, kVramW - 1);
    const int y1 = std::max(g_ds.da_y1, 0), y2 = std::min(g_ds.da_y2, kVramH - 1);
    return {{x1 * s, y1 * s}, {uint32_t(std::max(x2 - x1 + 1, 0) * s), uint32_t(std::max(y2 - y1 + 1, 0) * s)}};
}

// Opens the render pass on the scaled VRAM image; the caller ends it. The scissor uses the draw
// area in force now, which is why vkb_set_draw_area flushes both batches before changing it.
void begin_vram_pass(VkCommandBuffer cb)
{
    // The layout change and barriers are recorded before the pass begins, since a render pass
    // restricts such commands.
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
    const VkRect2D sc = draw_area_scissor(g_ds.da_x1, g_ds.da_x2);
    p_vkCmdSetScissor(cb, 0, 1, &sc);
}

// VRAM draws pass shift 0 and half_w 512, half the VRAM width; wide draws take theirs from
// wide_push.
struct GeoPush {
    float bias, shift, half_w;
};

// Begins with the same three fields as GeoPush. The padding puts tw at byte 32, a multiple of the
// 16 bytes a four-component shader vector is aligned to.
struct TexPush {
    float bias, shift, half_w;
    int32_t pass, set_mask, filter, pad[2], tw[4];
};
static_assert(sizeof(TexPush) == 48);

// Must be called inside an open render pass.
void draw_geo(VkCommandBuffer cb, VkPipeline pipe, uint32_t ref, const GeoPush& pc, uint32_t first, uint32_t n)
{
    p_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, pipe);
    p_vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, ref);
    p_vkCmdPushConstants(cb, g_ctx.pl_geo, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof pc, &pc);
    const VkDeviceSize zero = 0;
    p_vkCmdBindVertexBuffers(cb, 0, 1, &g_ctx.vbuf, &zero);
    p_vkCmdDraw(cb, n, 1, first, 0);
}

// Maps VRAM x to the wide surface. With wide_cur_base 320, wide_offset 50 and view_shift 0 the
// shift is -270, so x 320 corresponds to 50.
GeoPush wide_push(float b)
{
    return {b, float(g_ds.view_shift + g_ds.wide_offset - g_ctx.wide_cur_base), float(g_ds.wide_w) / 2.0f};
}

// Draws the same vertices twice with different pipelines and pass numbers. pc is a copy, so
// changing pass here does not affect the caller's second use for the wide surface.
void draw_tex_passes(VkCommandBuffer cb, TexPush pc, uint32_t first, uint32_t n)
{
    const int semi = g_ds.tb_semi;
    const int check = g_ds.tb_check, set = g_ds.tb_mask;
    VkPipeline p1 = get_pipeline(PIPE_TEX, 0, stencil_mode_of(check, set), 0);
    VkPipeline p2 = semi >= 0 ? get_pipeline(PIPE_TEX, semi + 1, check ? 2 : 0, 0)
                              : get_pipeline(PIPE_TEX, 0, check ? 2 : 0, 1);
    // Both pipelines are fetched before anything is recorded, so a missing one skips the batch
    // instead of leaving it half drawn.
    if (!p1 || !p2) return;
    const VkShaderStageFlags stages = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
    p_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p1);
    p_vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, uint32_t(stencil_ref_of(check, set)));
    pc.pass = semi < 0 ? 0 : 1;
    p_vkCmdPushConstants(cb, g_ctx.pl_tex, stages, 0, sizeof pc, &pc);
    p_vkCmdDraw(cb, n, 1, first, 0);
    p_vkCmdBindPipeline(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, p2);
    p_vkCmdSetStencilReference(cb, VK_STENCIL_FACE_FRONT_AND_BACK, check ? 0u : 1u);
    pc.pass = 2;
    p_vkCmdPushConstants(cb, g_ctx.pl_tex, stages, 0, sizeof pc, &pc);
    p_vkCmdDraw(cb, n, 1, first, 0);
}

}  // namespace

// Draws the open untextured batch into VRAM and, unless suppressed, again into the current wide
// surface.
void flush_geometry()
{
    const uint32_t n = g_ds.vcount;
    if (n == 0 || !g_ctx.ready) return;
    VkCommandBuffer cb = begin_oneshot();
    if (!cb) return;  // the batch stays open and is drawn by the next flush
    ++g_perf_cur.geo;
    // The base moves past the submitted vertices, so later appends do not overwrite data the GPU
    // may still have to read.
    const uint32_t first = g_ds.vbase;
    g_ds.vbase += n;
    g_ds.vcount = 0;
    const int blend = g_ds.geo_semi < 0 ? 0 : g_ds.geo_semi + 1;
    VkPipeline pipe = get_pipeline(PIPE_GEO, blend, stencil_mode_of(g_ds.geo_check, g_ds.geo_mask), 0);
    const uint32_t ref = uint32_t(stencil_ref_of(g_ds.geo_check, g_ds.geo_mask));
    begin_vram_pass(cb);
    if (pipe) draw_geo(cb, pipe, ref, {bias(), 0.0f, 512.0f}, first, n);
    p_vkCmdEndRenderPass(cb);
    if (pipe && g_ctx.wide_cur >= 0 && !g_ds.geo_mirror_suppress) {
        wide_pass_begin(cb);
        draw_geo(cb, pipe, ref, wide_push(bias()), first, n);
        p_vkCmdEndRenderPass(cb);
    }
    // Suppression covers one flush only.
    g_ds.geo_mirror_suppress = 0;
    img_to(cb, g_ctx.vram_img, &g_ctx.vram_layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    g_ctx.work_pending = 1;
    Rect& b = g_ds.geo_bbox;
    // The bounds were gathered without clipping; only the part inside the draw area can have
    // changed. They are then reset for the next batch.
    if (b.valid) {
        const int x1 = std::max(b.x1, g_ds.da_x1), y1 = std::max(b.y1, g_ds.da_y1);
        const int x2 = std::min(b.x2, g_ds.da_x2), y2 = std::min(b.y2, g_ds.da_y2);
        if (x1 <= x2 && y1 <= y2) g_ds.pack_dirty.merge(x1, y1, x2, y2);
        b = Rect{};
    }
    g_ds.gpu_dirty = 1;
}

// Counterpart of flush_geometry for textured triangles. It does not touch pack_dirty, which was
// extended on append.
void flush_tex_batch()
{
    const uint32_t n = g_ds.tcount;
    if (n == 0 || !g_ctx.ready) return;
    VkCommandBuffer cb = begin_oneshot();
    if (!cb) return;
    ++g_perf_cur.tex;
    const uint32_t first = g_ds.tbase;
    g_ds.tbase += n;
    g_ds.tcount = 0;
    // The image must be readable by shaders before the pass starts, as its layout cannot be
    // changed inside.
    img_to(cb, g_ctx.raw_img, &g_ctx.raw_layout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    begin_vram_pass(cb);
    p_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g_ctx.pl_tex, 0, 1, &g_ctx.ds_tex, 0, nullptr);
    const VkDeviceSize zero = 0;
    p_vkCmdBindVertexBuffers(cb, 0, 1, &g_ctx.tbuf, &zero);
    TexPush pc{bias(), 0.0f, 512.0f, 0, g_ds.tb_mask, g_ds.tb_filter, {0, 0},
               {g_ds.tb_twin[0], g_ds.tb_twin[1], g_ds.tb_twin[2], g_ds.tb_twin[3]}};
    draw_tex_passes(cb, pc, first, n);
    p_vkCmdEndRenderPass(cb);
    if (g_ctx.wide_cur >= 0) {
        wide_pass_begin(cb);
        p_vkCmdBindDescriptorSets(cb, VK_PIPELINE_BIND_POINT_GRAPHICS, g_ctx.pl_tex, 0, 1, &g_ctx.ds_tex, 0, nullptr);
        p_vkCmdBindVertexBuffers(cb, 0, 1, &g_ctx.tbuf, &zero);
        // Only the horizontal mapping differs on the wide surface; mask, filter and texture window
        // stay those of the batch.
        const GeoPush w = wide_push(bias());
        pc.shift = w.shift;
        pc.half_w = w.half_w;
        draw_tex_passes(cb, pc, first, n);
        p_vkCmdEndRenderPass(cb);
    }
    img_to(cb, g_ctx.vram_img, &g_ctx.vram_layout, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL);
    g_ctx.work_pending = 1;
    g_ds.gpu_dirty = 1;
}

// Each append path flushes the other kind first, so normally only one of the two batches holds
// vertices here.
void flush_batches()
{
    flush_tex_batch();
    flush_geometry();
}

// Drawing slots.

void vkb_draw_flat_triangle(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint16_t c)
{
    const int32_t xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
    const Color col = c15(c);
    const Color cs[3] = {col, col, col};
    untextured_triangle(xs, ys, cs);
}

void vkb_draw_gouraud_triangle(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1, int32_t x2,
                               int32_t y2, uint16_t c2)
{
    const int32_t xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
    const Color cs[3] = {c15(c0), c15(c1), c15(c2)};
    untextured_triangle(xs, ys, cs);
}

void vkb_draw_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1, int32_t y1, int32_t u1,
                                int32_t v1, int32_t x2, int32_t y2, int32_t u2, int32_t v2, int32_t clut_x,
                                int32_t clut_y, int32_t page)
{
    const int32_t xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
    // Local copies, because gpu_textured_triangle may shift them.
    int32_t us[3] = {u0, u1, u2}, vs[3] = {v0, v1, v2};
    const Color m = modulation();
    const Color cs[3] = {m, m, m};
    gpu_textured_triangle(xs, ys, us, vs, cs, page, clut_x, clut_y, g_ds.mod_raw, blend_key(), nullptr);
    // Cleared only after the draw, which still reads both.
    g_ds.pc_valid = 0;
    g_ds.pq_valid = 0;
}

void vkb_draw_shaded_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0, int32_t x1,
                                       int32_t y1, int32_t u1, int32_t v1, uint32_t c1, int32_t x2, int32_t y2,
                                       int32_t u2, int32_t v2, uint32_t c2, int32_t clut_x, int32_t clut_y,
                                       int32_t page, int32_t raw)
{
    const int32_t xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
    int32_t us[3] = {u0, u1, u2}, vs[3] = {v0, v1, v2};
    // Each vertex has its own 24-bit colour here, and raw comes from the caller instead of the
    // modulation state.
    const Color cs[3] = {c24(c0), c24(c1), c24(c2)};
    gpu_textured_triangle(xs, ys, us, vs, cs, page, clut_x, clut_y, raw, blend_key(), nullptr);
    g_ds.pc_valid = 0;
    g_ds.pq_valid = 0;
}

void vkb_draw_flat_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c)
{
    const Color col = c15(c);
    const Color cs[3] = {col, col, col};
    const float fx = float(x), fy = float(y), fx2 = float(x + w), fy2 = float(y + h);
    const float ax[3] = {fx, fx2, fx2}, ay[3] = {fy, fy, fy2};
    const float bx[3] = {fx, fx2, fx}, by[3] = {fy, fy2, fy2};
    // True when the rectangle spans the whole native picture, whose width is wide_w minus both
    // margins. With wide_w 420 and wide_offset 50, a 320-wide rectangle starting at the base
    // qualifies; it is then drawn across the full wide surface so the margins are covered too.
    const bool full_frame = g_ctx.wide_cur >= 0 && 2 * g_ds.wide_offset < g_ds.wide_w && x <= g_ctx.wide_cur_base &&
                            x + w - g_ctx.wide_cur_base >= g_ds.wide_w - 2 * g_ds.wide_offset;
    if (!full_frame) {
        untextured_prologue();
        tri3(ax, ay, cs);
        tri3(bx, by, cs);
        return;
    }
    // Earlier primitives must go out with their normal mirroring before suppression is set, as a
    // flush clears the flag.
    flush_cpu_upload();
    flush_tex_batch();
    flush_geometry();
    geometry_key();
    g_ds.geo_mirror_suppress = 1;
    tri3(ax, ay, cs);
    tri3(bx, by, cs);
    // Draws the VRAM copy alone; the wide copy follows separately with its own coordinates.
    flush_geometry();
    if (g_ctx.wide_cur < 0 || !g_ctx.ready || !geo_room(6)) return;
    const float W = float(g_ds.wide_w);
    // These vertices bypass put_geo because they are in surface coordinates and must not enter the
    // VRAM bounds or the open batch.
    const uint32_t first = g_ds.vbase + g_ds.vcount;
    auto* v = reinterpret_cast<GeoVertex*>(g_ctx.vmap) + first;
    const float m = float(g_ds.mask_set);
    const float px[6] = {0, W, W, 0, W, 0}, py[6] = {fy, fy, fy2, fy, fy2, fy2};
    for (int i = 0; i < 6; ++i) v[i] = {px[i], py[i], col.r, col.g, col.b, m};
    VkCommandBuffer cb = begin_oneshot();
    if (!cb) return;
    const int blend = g_ds.semi_en ? g_ds.semi_mode + 1 : 0;
    VkPipeline pipe = get_pipeline(PIPE_GEO, blend, stencil_mode_of(g_ds.mask_check, g_ds.mask_set), 0);
    // The slots are claimed only once a command buffer exists; the return above leaves them free
    // for reuse.
    g_ds.vbase = first + 6;
    if (!pipe) return;
    wide_pass_begin(cb);
    // Shift is 0 because x already runs from 0 to W.
    draw_geo(cb, pipe, uint32_t(stencil_ref_of(g_ds.mask_check, g_ds.mask_set)), {bias(), 0.0f, W / 2.0f}, first, 6);
    p_vkCmdEndRenderPass(cb);
    g_ctx.work_pending = 1;
}

void vkb_draw_textured_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v, int32_t clut_x,
                            int32_t clut_y, int32_t page)
{
    // One texel per pixel, so the exclusive texture ends are u + w and v + h.
    gpu_textured_rect(x, y, w, h, u, v, u + w, v + h, clut_x, clut_y, page, blend_key());
}

void vkb_draw_textured_rect_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0, int32_t u1,
                                   int32_t v1, int32_t clut_x, int32_t clut_y, int32_t page)
{
    gpu_textured_rect(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, page, blend_key());
}

void vkb_draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t c)
{
    untextured_prologue();
    line_quad(float(x0), float(y0), c15(c), float(x1), float(y1), c15(c));
}

void vkb_draw_shaded_line(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1)
{
    untextured_prologue();
    // The two corners at each end share that end's colour, so the blend runs along the line and
    // not across it.
    line_quad(float(x0), float(y0), c15(c0), float(x1), float(y1), c15(c1));
}

}  // namespace vkr
