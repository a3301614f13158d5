/*
 * Drawing through this interface is stateful: a primitive is given its geometry, colour and
 * texture location, while blending, mask bits, modulation and clipping come from shared rasteriser
 * state, so the setters must run before the draw they are meant for. Rectangles, sprites and lines
 * are repeated on each target built for the call, with coordinates scaled to that target. Fill and
 * copy bypass those targets and the draw area, and address VRAM directly with wrapping
 * coordinates, updating the high-resolution copy too when there is one.
 */
#pragma once
// The software rasteriser's operations (the SW_BACKEND slots and the helpers
// the OpenGL renderer uses to keep its CPU-side VRAM copy exact).
#include <cstdint>

extern "C" {

void sw_renderer_init(uint16_t* vram);
void sw_renderer_rebind_vram(uint16_t* vram);
int32_t sw_renderer_set_scale(int32_t scale);
int32_t sw_renderer_scale(void);
int32_t sw_set_texture_filter(int32_t on);
int32_t sw_texture_filter(void);
int32_t sw_set_faithful_authority(int32_t on);
int32_t sw_faithful_authority(void);
void sw_set_semi_transparency(int32_t on, uint32_t mode);
void sw_set_mask_bits(int32_t set_bit, int32_t check_bit);
void sw_set_texture_window(uint32_t word);
void sw_set_color_modulation(int32_t r, int32_t g, int32_t b, int32_t raw);
void sw_set_precise_triangle(int32_t on, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                             int32_t x2, int32_t y2);
void sw_set_perspective_triangle(int32_t on, float q0, float q1, float q2);
int32_t sw_perspective_triangle_count(void);
void sw_set_draw_area(int32_t x1, int32_t y1, int32_t x2, int32_t y2);
void sw_get_draw_area(int32_t* x1, int32_t* y1, int32_t* x2, int32_t* y2);
void sw_set_draw_offset(int32_t x, int32_t y);

void sw_draw_flat_triangle(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                           uint16_t color);
void sw_draw_gouraud_triangle(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1,
                              uint16_t c1, int32_t x2, int32_t y2, uint16_t c2);
void sw_draw_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1,
                               int32_t y1, int32_t u1, int32_t v1, int32_t x2, int32_t y2,
                               int32_t u2, int32_t v2, int32_t clut_x, int32_t clut_y,
                               int32_t texpage);
void sw_draw_shaded_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0,
                                      int32_t x1, int32_t y1, int32_t u1, int32_t v1, uint32_t c1,
                                      int32_t x2, int32_t y2, int32_t u2, int32_t v2, uint32_t c2,
                                      int32_t clut_x, int32_t clut_y, int32_t texpage,
                                      int32_t raw);

// Stores color exactly as given, without blending, mask handling or clipping. Coordinates wrap at
// 1024 columns and 512 rows, and a width or height of zero or less does nothing.
void sw_fill_rect(uint32_t x, uint32_t y, int32_t w, int32_t h, uint16_t color);
// Honours both mask settings but not the draw area. Widths above the VRAM width are cut to it, and
// rows are copied from top to bottom, which matters when the areas overlap vertically.
void sw_copy_rect(uint32_t sx, uint32_t sy, uint32_t dx, uint32_t dy, int32_t w, int32_t h);
// On the wide surface, a rectangle that covers the whole native display width is widened to fill
// the margins as well.
void sw_draw_flat_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t color);
// Draws one texel per native pixel from (u, v), with texture coordinates wrapping at 256.
void sw_draw_textured_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v,
                           int32_t clut_x, int32_t clut_y, int32_t texpage);
// Spreads the texels from ua up to, but not including, ub over w pixels, and likewise va to vb
// over h. With ua 0, ub 16 and w 32, each texel covers two native pixels.
void sw_draw_textured_rect_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t ua,
                                  int32_t va, int32_t ub, int32_t vb, int32_t clut_x,
                                  int32_t clut_y, int32_t texpage);
// Both end points are drawn, so a line whose ends coincide still gives one point.
void sw_draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t color);
// Both colours are 15-bit with red in the low five bits, and each channel is interpolated
// separately along the line.
void sw_draw_shaded_line(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1,
                         uint16_t c1);

void sw_vram_write(uint32_t x, uint32_t y, uint16_t value);
uint16_t sw_vram_read(uint32_t x, uint32_t y);
void sw_vram_transfer_in(uint32_t x, uint32_t y, int32_t w, int32_t h, const uint16_t* src);
void sw_vram_transfer_out(uint32_t x, uint32_t y, int32_t w, int32_t h, uint16_t* dst);

int32_t sw_render_display(uint32_t* out, int32_t pitch_bytes, uint32_t x, uint32_t y, int32_t w,
                          int32_t h);
int32_t sw_render_display_hires(uint32_t* out, int32_t pitch_bytes, uint32_t x, uint32_t y,
                                int32_t w, int32_t h);

// The sprite path treats a result of 0 as transparent and leaves the pixel untouched.
uint16_t texel_fetch(uint32_t u, uint32_t v, uint32_t texpage, uint32_t clut_x, uint32_t clut_y);
uint16_t texel_fetch_bilinear(uint32_t texpage, uint32_t clut_x, uint32_t clut_y, float u,
                              float v);
void sw_tri_uv_limits(const int32_t x[3], const int32_t y[3], const int32_t u[3],
                      const int32_t v[3]);

void sw_wide_configure(int32_t width, int32_t offset);
void sw_wide_set_view(int32_t enabled, int32_t shift, int32_t pad_left, int32_t pad_right);
uint16_t* sw_wide_set_target(int32_t key);
void sw_wide_disable_target(void);
uint16_t* sw_wide_clear(int32_t key, int32_t y, int32_t h, uint16_t color);
uint16_t* sw_wide_clear_margins(int32_t key, int32_t y, int32_t h, uint16_t color,
                                int32_t flags);
void sw_wide_feedback_rect(int32_t src_key, int32_t src_x, int32_t src_y, int32_t dst_x,
                           int32_t dst_y, int32_t w, int32_t h, int32_t r, int32_t g, int32_t b,
                           int32_t raw, int32_t blend_mode);
// Each channel of color is eight bits wide with red lowest; the sprite path passes 0x808080 for
// neutral modulation.
void sw_wide_emit_tile(int32_t top, int32_t x, int32_t y, int32_t u, int32_t v, int32_t clut_x,
                       int32_t clut_y, int32_t texpage, uint32_t color, int32_t blend_on,
                       int32_t blend_mode, int32_t raw);
int32_t sw_render_wide_display(uint32_t* out, int32_t pitch_bytes, int32_t key, int32_t y,
                               int32_t h);
int32_t sw_wide_dump_full(uint32_t* out, int32_t capacity_pixels, int32_t* out_w, int32_t* out_h,
                          int32_t key);
int32_t sw_wide_width(void);

}  // extern "C"
