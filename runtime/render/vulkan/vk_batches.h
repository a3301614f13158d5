/*
 * Declares the Vulkan backend's calls for drawing primitives, moving VRAM words and producing
 * display pixels, and defines the one colour conversion they have in common. Coordinates, sizes
 * and texture positions are plain signed integers, and pixels travel through buffers that the
 * caller supplies. channel5() masks its input to five bits, so a packed colour can be shifted into
 * place without masking first. Its top value is 31 * 8 / 255, about 0.973 and not 1.0, so code
 * that compares or repacks colours has to use the same scale.
 */
#pragma once
// The slots of VK_BACKEND, by the files that implement them.
#include <cstdint>

namespace vkr {

// A 5-bit channel on the lattice c * 8 / 255 that uploads, the pack pass, the
// primitives and the wide clears use.
inline float channel5(uint32_t c) { return float((c & 31) * 8) / 255.0f; }

// Primitive batches.
void vkb_draw_flat_triangle(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint16_t c);
// Each colour follows its own vertex. All arguments are integers, so a colour and a coordinate in
// the wrong order still compile.
void vkb_draw_gouraud_triangle(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1, int32_t x2,
                               int32_t y2, uint16_t c2);
void vkb_draw_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1, int32_t y1, int32_t u1,
                                int32_t v1, int32_t x2, int32_t y2, int32_t u2, int32_t v2, int32_t clut_x,
                                int32_t clut_y, int32_t page);
// The colours here are 32 bits wide, unlike the 16-bit words of the Gouraud call; a 16-bit colour
// passed by mistake converts silently.
void vkb_draw_shaded_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0, int32_t x1,
                                       int32_t y1, int32_t u1, int32_t v1, uint32_t c1, int32_t x2, int32_t y2,
                                       int32_t u2, int32_t v2, uint32_t c2, int32_t clut_x, int32_t clut_y,
                                       int32_t page, int32_t raw);
void vkb_draw_flat_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c);
void vkb_draw_textured_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v, int32_t clut_x,
                            int32_t clut_y, int32_t page);
// Takes two texture corners where the unscaled call takes one, so the texture span can differ from
// w and h.
void vkb_draw_textured_rect_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0, int32_t u1,
                                   int32_t v1, int32_t clut_x, int32_t clut_y, int32_t page);
void vkb_draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t c);
void vkb_draw_shaded_line(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1);

// VRAM operations.
void vkb_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c);
void vkb_copy_rect(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h);
void vkb_vram_write(int32_t x, int32_t y, uint16_t value);
uint16_t vkb_vram_read(int32_t x, int32_t y);
void vkb_vram_transfer_in(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* src);
void vkb_vram_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* dst);
int32_t vkb_render_display(uint32_t* dst, int32_t pitch, int32_t x, int32_t y, int32_t w, int32_t h);
int32_t vkb_render_display_hires(uint32_t* dst, int32_t pitch, int32_t x, int32_t y, int32_t w, int32_t h);

// Wide surfaces.
void vkb_wide_configure(int32_t width, int32_t offset);
void vkb_wide_set_view(int32_t on, int32_t shift, int32_t pad_left, int32_t pad_right);
void vkb_wide_set_target(int32_t x);
void vkb_wide_disable_target(void);
void vkb_wide_clear(int32_t x, int32_t y, int32_t h, uint16_t c);
void vkb_wide_clear_margins(int32_t x, int32_t y, int32_t h, uint16_t c, int32_t flags);
int32_t vkb_render_wide_display(uint32_t* dst, int32_t pitch, int32_t x, int32_t y, int32_t h);

}  // namespace vkr
