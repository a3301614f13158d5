// VK_BACKEND: the renderer table the GPU core draws through, and the draw state
// its setters keep. Setters only store; primitives compare the state with the
// open batch's key (vk_batches.cpp).
#include <cstring>

#include "runtime/gpu/gpu_services.h"
#include "runtime/gpu/gpu_sw.h"
#include "runtime/render/vulkan/vk_batches.h"
#include "runtime/render/vulkan/vk_internal.h"

namespace vkr {

DrawState g_ds;

namespace {

// GP0 E2h texture window fields, 5 bits each.
constexpr uint32_t kTwField = 0x1F;
constexpr int kTwMaskX = 0, kTwMaskY = 5, kTwOffX = 10, kTwOffY = 15;

// A GPU power-on: the draw state starts as the console's, like the software
// renderer's whose routines share the VRAM.
void vkb_init(uint16_t* vram)
{
    flush_batches();
    g_ds.vram = vram;
    g_ds.texfilter = 0;
    g_ds.semi_en = g_ds.semi_mode = 0;
    g_ds.mask_set = g_ds.mask_check = 0;
    g_ds.tw[0] = g_ds.tw[1] = g_ds.tw[2] = g_ds.tw[3] = 0;
    g_ds.mod_r = g_ds.mod_g = g_ds.mod_b = 128;
    g_ds.mod_raw = 0;
    g_ds.pc_valid = g_ds.pq_valid = 0;
    g_ds.da_x1 = g_ds.da_y1 = 0;
    g_ds.da_x2 = kVramW - 1;
    g_ds.da_y2 = kVramH - 1;
    sw_renderer_init(vram);
}

int32_t vkb_set_scale(int32_t s)
{
    // The images are sized once, when the context is made.
    if (s >= 1 && s <= 4 && !g_ctx.ctx_ok) g_ds.scale = s;
    return g_ds.scale;
}

int32_t vkb_scale(void) { return g_ds.scale; }

int32_t vkb_set_texture_filter(int32_t on)
{
    g_ds.texfilter = on != 0;
    return g_ds.texfilter;
}

int32_t vkb_texture_filter(void) { return g_ds.texfilter; }

void vkb_set_semi_transparency(int32_t on, int32_t mode)
{
    g_ds.semi_en = on != 0;
    g_ds.semi_mode = mode & 3;
}

void vkb_set_mask_bits(int32_t set, int32_t check)
{
    g_ds.mask_set = set != 0;
    g_ds.mask_check = check != 0;
}

void vkb_set_texture_window(uint32_t word)
{
    g_ds.tw[0] = int32_t((word >> kTwMaskX) & kTwField);
    g_ds.tw[1] = int32_t((word >> kTwMaskY) & kTwField);
    g_ds.tw[2] = int32_t((word >> kTwOffX) & kTwField);
    g_ds.tw[3] = int32_t((word >> kTwOffY) & kTwField);
}

void vkb_set_color_modulation(int32_t r, int32_t g, int32_t b, int32_t raw)
{
    g_ds.mod_r = r & 0xFF;
    g_ds.mod_g = g & 0xFF;
    g_ds.mod_b = b & 0xFF;
    g_ds.mod_raw = raw != 0;
}

void vkb_set_precise_triangle(int32_t on, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    g_ds.pc_valid = on != 0;
    if (!on) return;
    const int32_t xs[3] = {x0, x1, x2}, ys[3] = {y0, y1, y2};
    for (int i = 0; i < 3; ++i) {
        g_ds.pc_x[i] = float(xs[i]) / 65536.0f;
        g_ds.pc_y[i] = float(ys[i]) / 65536.0f;
    }
}

void vkb_set_perspective_triangle(int32_t on, float w0, float w1, float w2)
{
    g_ds.pq[0] = w0;
    g_ds.pq[1] = w1;
    g_ds.pq[2] = w2;
    g_ds.pq_valid = on != 0 && w0 > 0 && w1 > 0 && w2 > 0;
    sw_set_perspective_triangle(on, w0, w1, w2);
}

void vkb_set_draw_area(int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    if (x1 != g_ds.da_x1 || y1 != g_ds.da_y1 || x2 != g_ds.da_x2 || y2 != g_ds.da_y2) flush_batches();
    g_ds.da_x1 = x1;
    g_ds.da_y1 = y1;
    g_ds.da_x2 = x2;
    g_ds.da_y2 = y2;
}

void vkb_get_draw_area(int32_t* x1, int32_t* y1, int32_t* x2, int32_t* y2)
{
    if (x1) *x1 = g_ds.da_x1;
    if (y1) *y1 = g_ds.da_y1;
    if (x2) *x2 = g_ds.da_x2;
    if (y2) *y2 = g_ds.da_y2;
}

// The GPU core applies the drawing offset to vertices before it calls a slot.
void vkb_set_draw_offset(int32_t, int32_t) {}

}  // namespace

}  // namespace vkr

using namespace vkr;

extern "C" {

const GpuBackend VK_BACKEND = {
    "vulkan",
    vkb_init,
    vkb_set_scale,
    vkb_scale,
    vkb_set_texture_filter,
    vkb_texture_filter,
    vkb_set_semi_transparency,
    vkb_set_mask_bits,
    vkb_set_texture_window,
    vkb_set_color_modulation,
    vkb_set_precise_triangle,
    vkb_set_perspective_triangle,
    nullptr,  // set_dither
    nullptr,  // set_skip_field
    vkb_fill_rect,
    vkb_copy_rect,
    vkb_draw_flat_triangle,
    vkb_draw_gouraud_triangle,
    vkb_draw_textured_triangle,
    vkb_draw_shaded_textured_triangle,
    vkb_draw_flat_rect,
    vkb_draw_textured_rect,
    vkb_draw_textured_rect_scaled,
    vkb_draw_line,
    vkb_draw_shaded_line,
    vkb_render_display,
    vkb_render_display_hires,
    vkb_vram_write,
    vkb_vram_read,
    vkb_vram_transfer_in,
    vkb_vram_transfer_out,
    vkb_set_draw_area,
    vkb_get_draw_area,
    vkb_set_draw_offset,
    vkb_wide_configure,
    vkb_wide_set_view,
    vkb_wide_set_target,
    vkb_wide_disable_target,
    vkb_wide_clear,
    vkb_wide_clear_margins,
    vkb_render_wide_display,
    nullptr,  // wide_dump_full
    nullptr,  // set_depth_triangle
    nullptr,  // hd_texture_note
    nullptr,  // vram_upload_open
    nullptr,  // wide_feedback_rect
    nullptr,  // display_mode_changed
};

const GpuBackend* vk_backend_get(void) { return &VK_BACKEND; }

void vk_renderer_install(void)
{
    GpuServices services{};
    services.vk_backend_get = vk_backend_get;
    gpu_services_install(&services);
}

}  // extern "C"
