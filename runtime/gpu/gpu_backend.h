/*
 * Lets GPU code draw without knowing which renderer is active, by pairing a C table of function
 * pointers with gr_ functions of mostly the same names and arguments. Drawing is stateful:
 * blending, mask bits, texture window, dithering, draw area and draw offset have their own
 * setters, and the draw calls bring geometry, colours and texture source. Positions are integers,
 * and floats appear only in two optional per-triangle hints. Code that calls the table directly
 * must test an optional slot for null first.
 */
#pragma once
// The renderer interface: one backend table is current, and the gr_* layer
// forwards every GPU draw and VRAM operation to it.
#include <cstdint>

extern "C" {

// A renderer backend: its name, then 46 operations in a fixed order. Slots
// marked optional may be null.
struct GpuBackend {
    const char* name;
    void (*init)(uint16_t* vram);
    int32_t (*set_scale)(int32_t scale);
    int32_t (*scale)(void);
    int32_t (*set_texture_filter)(int32_t on);
    int32_t (*texture_filter)(void);
    // Draw entries take no blend argument, so this has to be set before the draw it is meant for.
    // The same holds for the mask bits, the texture window and dithering.
    void (*set_semi_transparency)(int32_t enabled, int32_t mode);
    // Two separate switches, as on the console: one forces bit 15 on in pixels being written, the
    // other leaves pixels that already have it untouched.
    void (*set_mask_bits)(int32_t set_bit, int32_t check_bit);
    void (*set_texture_window)(uint32_t word);
    void (*set_color_modulation)(int32_t r, int32_t g, int32_t b, int32_t raw);
    // A hint, not a draw: valid tells whether the three points are to be used, and the triangle
    // itself still arrives through a draw entry with its own vertices.
    void (*set_precise_triangle)(int32_t valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                                 int32_t x2, int32_t y2);                       // optional
    void (*set_perspective_triangle)(int32_t valid, float q0, float q1, float q2);  // optional
    void (*set_dither)(int32_t on);                                             // optional
    // Unlike the setters before it, this slot has no gr_ function of the same name below.
    void (*set_skip_field)(int32_t parity);                                     // optional
    // On the console a fill ignores the draw area and the mask rules, while a drawn rectangle
    // obeys both, so this and draw_flat_rect are not interchangeable despite their equal
    // arguments.
    void (*fill_rect)(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c15);
    // Source corner first, then destination corner, then one size shared by both.
    void (*copy_rect)(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h);
    void (*draw_flat_triangle)(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2,
                               int32_t y2, uint16_t c15);
    void (*draw_gouraud_triangle)(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1,
                                  uint16_t c1, int32_t x2, int32_t y2, uint16_t c2);
    // The palette position arrives already split into x and y, while texpage stays one packed
    // value.
    void (*draw_textured_triangle)(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1,
                                   int32_t y1, int32_t u1, int32_t v1, int32_t x2, int32_t y2,
                                   int32_t u2, int32_t v2, int32_t clut_x, int32_t clut_y,
                                   int32_t texpage);
    // Vertex colours are 32-bit here, against the 15-bit ones of draw_gouraud_triangle, and raw
    // comes with the call instead of through set_color_modulation.
    void (*draw_shaded_textured_triangle)(int32_t x0, int32_t y0, int32_t u0, int32_t v0,
                                          uint32_t c0, int32_t x1, int32_t y1, int32_t u1,
                                          int32_t v1, uint32_t c1, int32_t x2, int32_t y2,
                                          int32_t u2, int32_t v2, uint32_t c2, int32_t clut_x,
                                          int32_t clut_y, int32_t texpage, int32_t raw);
    void (*draw_flat_rect)(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c15);
    void (*draw_textured_rect)(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v,
                               int32_t clut_x, int32_t clut_y, int32_t texpage);
    // Takes both texture corners, so the sampled span can differ from the drawn size;
    // draw_textured_rect is given only the starting u and v.
    void (*draw_textured_rect_scaled)(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0,
                                      int32_t v0, int32_t u1, int32_t v1, int32_t clut_x,
                                      int32_t clut_y, int32_t texpage);
    void (*draw_line)(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t c15);
    void (*draw_shaded_line)(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1,
                             uint16_t c1);
    // The pitch counts bytes although dst points at 32-bit pixels: a packed 320-pixel row has a
    // pitch of 1280, and adding that number to dst itself would move four rows.
    int32_t (*render_display)(uint32_t* dst, int32_t pitch_bytes, int32_t x, int32_t y, int32_t w,
                              int32_t h);
    int32_t (*render_display_hires)(uint32_t* dst, int32_t pitch_bytes, int32_t x, int32_t y,
                                    int32_t w, int32_t h);
    void (*vram_write)(int32_t x, int32_t y, uint16_t pixel);
    uint16_t (*vram_read)(int32_t x, int32_t y);
    // No pitch is passed, so src holds w * h pixels packed row after row; a 16 by 2 block is 32
    // halfwords.
    void (*vram_transfer_in)(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* src);
    void (*vram_transfer_out)(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* dst);
    // Takes four edges, not a corner and a size as the rectangle entries do.
    void (*set_draw_area)(int32_t left, int32_t top, int32_t right, int32_t bottom);
    void (*get_draw_area)(int32_t* left, int32_t* top, int32_t* right, int32_t* bottom);
    void (*set_draw_offset)(int32_t x, int32_t y);
    // The wide slots are marked optional one by one, so finding one of them filled in says nothing
    // about the next.
    void (*wide_configure)(int32_t width, int32_t offset);                       // optional
    void (*wide_set_view)(int32_t enabled, int32_t shift, int32_t pad_left,
                          int32_t pad_right);                                    // optional
    // The same base argument returns in the clears, render_wide_display and wide_dump_full, so a
    // caller has to pass matching values to work on one target.
    void (*wide_set_target)(int32_t base);                                       // optional
    void (*wide_disable_target)(void);                                           // optional
    void (*wide_clear)(int32_t base, int32_t y, int32_t h, uint16_t c15);       // optional
    void (*wide_clear_margins)(int32_t base, int32_t y, int32_t h, uint16_t c15,
                               int32_t flags);                                   // optional
    // Has no x or width, unlike render_display, so dst and its pitch must already suit the width
    // of the wide picture.
    int32_t (*render_wide_display)(uint32_t* dst, int32_t pitch_bytes, int32_t base, int32_t y,
                                   int32_t h);                                   // optional
    // capacity_bytes states the room in dst, in bytes and not pixels; the picture's size comes
    // back through out_w and out_h.
    int32_t (*wide_dump_full)(uint32_t* dst, int32_t capacity_bytes, int32_t* out_w,
                              int32_t* out_h, int32_t base);                     // optional
    // Has the same signature as set_perspective_triangle, so a table filled by position with the
    // two swapped would still compile.
    void (*set_depth_triangle)(int32_t valid, float w0, float w1, float w2);    // optional
    void (*hd_texture_note)(int32_t kind, int32_t a, int32_t b, int32_t c, int32_t d, int32_t e,
                            int32_t f);                                          // optional
    void (*vram_upload_open)(int32_t open);                                      // optional
    // The compiler treats this parameter as a plain pointer and does not check the 12, so the
    // caller must supply twelve values.
    void (*wide_feedback_rect)(const int32_t args[12]);                          // optional
    void (*display_mode_changed)(void);                                          // optional
};

// The one table this header names; the other renderers are selected by number.
extern const GpuBackend SW_BACKEND;

// Selection: 0 software, 1 OpenGL, 2 Vulkan.
void gr_set_backend(int32_t which);
int32_t gr_backend(void);
void gr_refresh_backend(void);
void gr_init(uint16_t* vram);

// These follow the table slots, so a changed signature has to be changed here, in the struct and
// in each backend.
int32_t gr_set_scale(int32_t scale);
int32_t gr_scale(void);
int32_t gr_set_texture_filter(int32_t on);
int32_t gr_texture_filter(void);
void gr_set_semi_transparency(int32_t enabled, int32_t mode);
void gr_set_mask_bits(int32_t set_bit, int32_t check_bit);
void gr_set_texture_window(uint32_t word);
void gr_set_color_modulation(int32_t r, int32_t g, int32_t b, int32_t raw);
void gr_set_precise_triangle(int32_t valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1,
                             int32_t x2, int32_t y2);
void gr_set_perspective_triangle(int32_t valid, float q0, float q1, float q2);
void gr_set_depth_triangle(int32_t valid, float w0, float w1, float w2);
void gr_set_dither(int32_t on);

void gr_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c15);
void gr_copy_rect(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h);
void gr_draw_flat_triangle(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                           uint16_t c15);
void gr_draw_gouraud_triangle(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1,
                              uint16_t c1, int32_t x2, int32_t y2, uint16_t c2);
void gr_draw_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1,
                               int32_t y1, int32_t u1, int32_t v1, int32_t x2, int32_t y2,
                               int32_t u2, int32_t v2, int32_t clut_x, int32_t clut_y,
                               int32_t texpage);
void gr_draw_shaded_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0,
                                      int32_t x1, int32_t y1, int32_t u1, int32_t v1, uint32_t c1,
                                      int32_t x2, int32_t y2, int32_t u2, int32_t v2, uint32_t c2,
                                      int32_t clut_x, int32_t clut_y, int32_t texpage,
                                      int32_t raw);
void gr_draw_flat_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c15);
void gr_draw_textured_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v,
                           int32_t clut_x, int32_t clut_y, int32_t texpage);
void gr_draw_textured_rect_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0,
                                  int32_t v0, int32_t u1, int32_t v1, int32_t clut_x,
                                  int32_t clut_y, int32_t texpage);
void gr_draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t c15);
void gr_draw_shaded_line(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1,
                         uint16_t c1);

int32_t gr_render_display(uint32_t* dst, int32_t pitch_bytes, int32_t x, int32_t y, int32_t w,
                          int32_t h);
int32_t gr_render_display_hires(uint32_t* dst, int32_t pitch_bytes, int32_t x, int32_t y,
                                int32_t w, int32_t h);
void gr_vram_write(int32_t x, int32_t y, uint16_t pixel);
uint16_t gr_vram_read(int32_t x, int32_t y);
// Takes the rectangle without pixels, which gr_vram_upload_commit takes along with the same
// rectangle. Neither name has a slot of its own, whereas gr_vram_transfer_in does.
void gr_vram_upload_begin(int32_t x, int32_t y, int32_t w, int32_t h);
void gr_vram_upload_commit(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* pixels);
void gr_vram_transfer_in(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* pixels);
void gr_vram_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* pixels);
// Corresponds to the slot vram_upload_open, despite the different name.
void gr_vram_upload_set_open(int32_t open);
void gr_set_draw_area(int32_t left, int32_t top, int32_t right, int32_t bottom);
void gr_get_draw_area(int32_t* left, int32_t* top, int32_t* right, int32_t* bottom);
void gr_set_draw_offset(int32_t x, int32_t y);

void gr_wide_configure(int32_t width, int32_t offset);
void gr_wide_set_view(int32_t enabled, int32_t shift, int32_t pad_left, int32_t pad_right);
void gr_wide_set_target(int32_t base);
void gr_wide_disable_target(void);
// color is 32 bits wide while the slot takes a 16-bit c15, so it has to be narrowed on the way to
// the renderer.
void gr_wide_clear(int32_t base, int32_t y, int32_t h, uint32_t color);
void gr_wide_clear_margins(int32_t base, int32_t y, int32_t h, uint32_t color, int32_t flags);
void gr_wide_feedback_rect(const int32_t args[12]);
int32_t gr_render_wide_display(uint32_t* dst, int32_t pitch_bytes, int32_t base, int32_t y,
                               int32_t h);
int32_t gr_wide_dump_full(uint32_t* dst, int32_t capacity_bytes, int32_t* out_w, int32_t* out_h,
                          int32_t base);
int32_t gr_wide_supported(void);
void gr_display_mode_changed(void);

}  // extern "C"
