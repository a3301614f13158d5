// GP0 command execution: dispatch by command byte, polygon, line, rectangle,
// fill, transfer and environment decode, size rejection and draw-area culling.
#include <algorithm>
#include <cstdlib>

#include "runtime/bus/diag_services.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/mod_services.h"
#include "runtime/hw/interrupts.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_precision.h"
#include "runtime/gpu/gpu_diagnostics.h"
#include "runtime/gpu/gpu_regs.h"
#include "runtime/gpu/gpu_services.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/gte/pgxp_shadow.h"

namespace {

using gpu::r;

constexpr uint32_t kRawTexture = 1u << 24;
constexpr uint32_t kSemiTransparent = 1u << 25;
constexpr uint32_t kGpuIrq = 1;

uint32_t word(int i) { return r.gp0_cmd_buf[i & 15]; }

// Host background packets (and world primitives while such packets are drawn
// in native wide) carry x as the whole signed low halfword, reaching margins
// beyond the 11-bit range.
bool s_wide_vertex_x = false;

void vertex(uint32_t w, int32_t* x, int32_t* y) {
    gpu::parse_vertex(w, x, y);
    if (s_wide_vertex_x) *x = int32_t(int16_t(w & 0xFFFF));
}

// Position and size words of fills and transfers: x in bits 0-9, y in bits 16-24.
int32_t field_x(uint32_t w) { return int32_t(w & 0x3FF); }
int32_t field_y(uint32_t w) { return int32_t((w >> 16) & 0x1FF); }
// Transfer sizes of 0 mean the whole VRAM width or height.
int32_t size_w(uint32_t w) { return field_x(w) ? field_x(w) : gpu::kVramW; }
int32_t size_h(uint32_t w) { return field_y(w) ? field_y(w) : gpu::kVramH; }
int32_t semi_bit(uint32_t w0) { return (w0 & kSemiTransparent) ? 1 : 0; }
int32_t raw_bit(uint32_t w0) { return (w0 & kRawTexture) ? 1 : 0; }

void set_semi(uint32_t w0) { gr_set_semi_transparency(semi_bit(w0), r.semi_transparency); }

void set_modulation(uint32_t w0) {
    gr_set_color_modulation(int32_t(w0 & 0xFF), int32_t((w0 >> 8) & 0xFF),
                            int32_t((w0 >> 16) & 0xFF), raw_bit(w0));
}

// Texture page in the E1h layout: x bits 0-3, y bit 4, blend bits 5-6, depth bits 7-8.
void set_draw_page(uint32_t page) {
    r.texpage_x = int32_t(page & 15);
    r.texpage_y = int32_t((page >> 4) & 1);
    r.semi_transparency = int32_t((page >> 5) & 3);
    r.texpage_colors = int32_t((page >> 7) & 3);
}

// A polygon's texture-page attribute replaces the draw-mode page, as on the console.
int32_t apply_texpage(uint32_t tex_word) {
    const uint32_t page = (tex_word >> 16) & 0x1FF;
    set_draw_page(page);
    return int32_t(page);
}

int32_t clut_x_of(uint32_t tex_word) { return int32_t((tex_word >> 16) & 63) * 16; }
int32_t clut_y_of(uint32_t tex_word) { return int32_t((tex_word >> 22) & 0x1FF); }

int32_t rect_texpage() {
    return r.texpage_x | (r.texpage_y << 4) | (r.semi_transparency << 5) | (r.texpage_colors << 7);
}

// The black bar a native-wide split screen draws between its two halves goes
// straight into VRAM: drawn into the wide surface it would cut the margins.
bool divider_colour(uint32_t w0) {
    return (w0 & 0xFFFFFF) == 0 && !(w0 & kSemiTransparent) && gpu_ws_mode() == 2 && !gpu_ws_present_native_43() &&
           ws_local_viewport_layout(nullptr, nullptr, nullptr, nullptr);
}

// The shape [left, right_end) x [top, bottom_end), x with the draw offset,
// sits on the display's centre line and runs from its top to its bottom.
bool divider_shape(int32_t left, int32_t right_end, int32_t top, int32_t bottom_end) {
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    const int32_t centre = d.display_x + d.width / 2;
    return left >= centre - 1 && centre + 1 >= right_end && top < 1 && bottom_end >= d.height;
}

template <typename Draw>
void draw_divider(Draw draw) {
    gr_wide_disable_target();
    gr_set_semi_transparency(0, r.semi_transparency);
    draw();
    ws_nw_sync_target();
}

// Horizontal clip bounds: native-wide frames also draw the margins beside the
// view, moved by the packet's view shift, never narrower than the drawing area.
void clip_columns(int32_t* left, int32_t* right) {
    *left = r.draw_area_left;
    *right = r.draw_area_right;
    const int32_t m = gpu_ws_mode() == 2 ? draw_area_wide_x_margin() : 0;
    if (m <= 0) return;
    int32_t v[5];
    ws_view_packet(v);
    const int32_t s = v[2], w = ws_disp_w();
    *right = std::max(*right, r.draw_area_left + w + m - 1 - std::min(s, 0));
    *left = std::min(*left, r.draw_area_left - m - std::max(s, 0));
}

bool draw_area_out_bbox(const int32_t x[], const int32_t y[], int n) {
    const int32_t xmin = *std::min_element(x, x + n), xmax = *std::max_element(x, x + n);
    const int32_t ymin = *std::min_element(y, y + n), ymax = *std::max_element(y, y + n);
    int32_t left = 0, right = 0;
    clip_columns(&left, &right);
    return r.draw_area_bottom < ymin || right < xmin || ymax < r.draw_area_top || xmax < left;
}

// Rectangles: half-open in size.
bool rect_kept(int32_t x, int32_t y, int32_t w, int32_t h) {
    int32_t left = 0, right = 0;
    clip_columns(&left, &right);
    return left < x + w && right >= x && r.draw_area_top < y + h && r.draw_area_bottom >= y;
}

void offset_vertices(int32_t x[], int32_t y[], int n) {
    for (int i = 0; i < n; ++i) x[i] += r.draw_offset_x, y[i] += r.draw_offset_y;
}

struct Polygon {
    int n = 3;
    int32_t x[4] = {}, y[4] = {};
    int32_t u[4] = {}, v[4] = {};
    uint32_t c24[4] = {};
    int32_t clut_x = 0, clut_y = 0, texpage = 0;
    int32_t fills[2][4] = {};  // screen-mask continuations into the wide margins
    int32_t nfills = 0;
};

// Decodes the vertex, texture and colour words of a polygon command.
Polygon decode_polygon(uint32_t op) {
    Polygon p;
    const bool gouraud = op & 0x10, quad = op & 0x08, textured = op & 0x04;
    p.n = quad ? 4 : 3;
    const int stride = 1 + (textured ? 1 : 0) + (gouraud ? 1 : 0);
    for (int k = 0; k < p.n; ++k) {
        const int base = k * stride;  // colour word of vertex k (word 0 for the first)
        p.c24[k] = (gouraud ? word(base) : word(0)) & 0xFFFFFF;
        vertex(word(base + 1), &p.x[k], &p.y[k]);
        if (textured) {
            const uint32_t t = word(base + 2);
            p.u[k] = int32_t(t & 0xFF);
            p.v[k] = int32_t((t >> 8) & 0xFF);
        }
    }
    if (textured) {
        p.clut_x = clut_x_of(word(2));
        p.clut_y = clut_y_of(word(2));
        p.texpage = apply_texpage(word(2 + stride));
    }
    return p;
}

// Precise positions, depths and perspective weights for the triangle about to
// be drawn, from the GP0 words of its vertices a, b, c.
void prepare_triangle(uint32_t op, const Polygon& p, int a, int b, int c) {
    const int stride = 1 + ((op & 0x04) ? 1 : 0) + ((op & 0x10) ? 1 : 0);
    const int32_t x[3] = {p.x[a], p.x[b], p.x[c]}, y[3] = {p.y[a], p.y[b], p.y[c]};
    prepare_precise_triangle(a * stride + 1, b * stride + 1, c * stride + 1, x, y);
    if (op & 0x04) prepare_texture_triangle(a * stride + 1, b * stride + 1, c * stride + 1);
}

void draw_prepared(uint32_t op, const Polygon& p, int a, int b, int c) {
    const uint32_t w0 = word(0);
    const bool textured = op & 0x04, gouraud = op & 0x10;
    if (textured && gouraud) {
        gr_draw_shaded_textured_triangle(p.x[a], p.y[a], p.u[a], p.v[a], p.c24[a], p.x[b], p.y[b],
                                         p.u[b], p.v[b], p.c24[b], p.x[c], p.y[c], p.u[c], p.v[c],
                                         p.c24[c], p.clut_x, p.clut_y, p.texpage, raw_bit(w0));
    } else if (textured) {
        gr_draw_textured_triangle(p.x[a], p.y[a], p.u[a], p.v[a], p.x[b], p.y[b], p.u[b], p.v[b],
                                  p.x[c], p.y[c], p.u[c], p.v[c], p.clut_x, p.clut_y, p.texpage);
    } else if (gouraud) {
        gr_draw_gouraud_triangle(p.x[a], p.y[a], gpu::c15_of(p.c24[a]), p.x[b], p.y[b],
                                 gpu::c15_of(p.c24[b]), p.x[c], p.y[c], gpu::c15_of(p.c24[c]));
    } else {
        gr_draw_flat_triangle(p.x[a], p.y[a], p.x[b], p.y[b], p.x[c], p.y[c], gpu::c15_of(w0));
    }
}

void draw_half(uint32_t op, const Polygon& p, int a, int b, int c) {
    prepare_triangle(op, p, a, b, c);
    draw_prepared(op, p, a, b, c);
}

constexpr int32_t kOpenGlBackend = 1;

// A shaded textured triangle whose packet a mod placed in one of its texture
// arenas samples that mod's texture bank instead of VRAM. Only the OpenGL
// renderer holds banks; elsewhere the triangle is dropped rather than drawn
// from whatever VRAM holds at its page.
void draw_bank_triangle(uint32_t op, const Polygon& p, uint32_t bank) {
    if (gr_backend() != kOpenGlBackend || !g_gpu_precision_services.gl_renderer_select_texture_bank(bank)) return;
    set_semi(word(0));
    prepare_triangle(op, p, 0, 1, 2);
    float q[3], xy[6];
    if (g_mod_services.mod_texture_packet_precision(r.gp0_cmd_source_addr, q, xy)) {
        int32_t fixed[6];
        for (int i = 0; i < 6; ++i)
            fixed[i] = int32_t((double(xy[i]) + ((i & 1) ? r.draw_offset_y : r.draw_offset_x)) * 65536.0);
        gr_set_precise_triangle(1, fixed[0], fixed[1], fixed[2], fixed[3], fixed[4], fixed[5]);
        gr_set_perspective_triangle(1, q[0], q[1], q[2]);
    }
    draw_prepared(op, p, 0, 1, 2);
    g_gpu_precision_services.gl_renderer_select_texture_bank(0);
}

bool axis_aligned_quad(const Polygon& p) {
    const int32_t x0 = std::min({p.x[0], p.x[1], p.x[2], p.x[3]});
    const int32_t x1 = std::max({p.x[0], p.x[1], p.x[2], p.x[3]});
    const int32_t y0 = std::min({p.y[0], p.y[1], p.y[2], p.y[3]});
    const int32_t y1 = std::max({p.y[0], p.y[1], p.y[2], p.y[3]});
    bool corner[4] = {};
    for (int k = 0; k < 4; ++k) {
        if ((p.x[k] != x0 && p.x[k] != x1) || (p.y[k] != y0 && p.y[k] != y1)) return false;
        corner[(p.x[k] == x1 ? 1 : 0) + (p.y[k] == y1 ? 2 : 0)] = true;
    }
    return corner[0] && corner[1] && corner[2] && corner[3];
}

// Vertices of a textured quad (words 1, 3, 5 and 7) whose precise position
// is tracked for that very word. Asked only while correction is on and the
// packet came from guest memory.
int precise_sprite_vertices() {
    if (!gte_geometry_correction_enabled() && !gpu_texture_correction_enabled()) return 0;
    if (r.gp0_cmd_source_addr == gpu::kNoSource) return 0;
    int n = 0;
    for (int i = 1; i <= 7; i += 2) {
        int32_t x, y;
        gpu::parse_vertex(word(i), &x, &y);
        n += pgxp_probe_precise_vertex(r.gp0_cmd_source_addr + 4u * uint32_t(i), word(i), x, y) == 2;
    }
    return n;
}

// A textured quad laid out as an axis-aligned rectangle with matching texture
// coordinates is drawn as a sprite, unless every corner has a precise
// position: the game then placed a 3D quad that only rounds to a rectangle.
bool draw_quad_as_sprite(const Polygon& p) {
    if (!(p.y[0] == p.y[1] && p.y[2] == p.y[3] && p.x[0] == p.x[2] && p.x[1] == p.x[3] &&
          p.u[0] == p.u[2] && p.u[1] == p.u[3] && p.v[0] == p.v[1] && p.v[2] == p.v[3]))
        return false;
    if (const int precise = precise_sprite_vertices()) {
        pgxp_note_rect_bypass(precise == 4 ? 1 : 0);
        if (precise == 4) return false;
    }
    if (p.x[0] == p.x[1] || p.y[0] == p.y[2]) return false;
    const int32_t w = std::abs(p.x[1] - p.x[0]), h = std::abs(p.y[2] - p.y[0]);
    const int32_t x = std::min(p.x[0], p.x[1]), y = std::min(p.y[0], p.y[2]);
    const int32_t us = p.x[0] < p.x[1] ? p.u[0] : p.u[1], ue = p.x[0] < p.x[1] ? p.u[1] : p.u[0];
    const int32_t vs = p.y[0] < p.y[2] ? p.v[0] : p.v[2], ve = p.y[0] < p.y[2] ? p.v[2] : p.v[0];
    if (us + w == ue && vs + h == ve)
        gr_draw_textured_rect(x, y, w, h, us, vs, p.clut_x, p.clut_y, p.texpage);
    else
        gr_draw_textured_rect_scaled(x, y, w, h, us, vs, ue, ve, p.clut_x, p.clut_y, p.texpage);
    return true;
}

// Widescreen placement of a polygon's vertices, before the drawing offset.
void widescreen_polygon(uint32_t op, Polygon& p) {
    if (!gpu_ws_mode()) return;
    const bool textured = op & 0x04, gouraud = op & 0x10;
    if (p.n == 3) {
        ws_auto_ui_transform_part(p.x, p.y, 3);
        ws_nw_hud_shift_vertices(p.x, 3);
        return;
    }
    if (!textured && !gouraud) {
        const bool radial = ws_nw_radial_mask_transform(p.x, p.y) != 0;
        const int32_t fills = radial ? -1 : ws_screen_mask_fills(p.x, p.y, p.fills);
        const bool mask = radial || fills >= 0;
        p.nfills = std::max(fills, 0);
        if (!mask) ws_auto_ui_transform_quad(p.x, p.y);
        ws_screen_transform_quad(p.x);
        if (ws_axis_aligned_quad(p.x, p.y)) {
            const int32_t x0 = std::min({p.x[0], p.x[1], p.x[2], p.x[3]});
            const int32_t x1 = std::max({p.x[0], p.x[1], p.x[2], p.x[3]});
            const int32_t y0 = std::min({p.y[0], p.y[1], p.y[2], p.y[3]});
            const int32_t y1 = std::max({p.y[0], p.y[1], p.y[2], p.y[3]});
            int32_t nx = x0, nw = x1 - x0;
            if (ws_expand_fullscreen_rect(&nx, &nw, y0, y1 - y0)) {
                for (int i = 0; i < 4; ++i) p.x[i] = p.x[i] == x0 ? nx : nx + nw;
                return;
            }
        }
        if (mask) return;
    } else if (textured && !gouraud) {
        int32_t anchor = 0;
        if (ws_tagged_anchor(&anchor))
            for (int i = 0; i < 4; ++i) p.x[i] = ws_compress(p.x[i], anchor);
        ws_auto_ui_transform_quad(p.x, p.y);
    } else {
        if (!textured && ws_nw_radial_mask_transform(p.x, p.y)) return;
        ws_screen_transform_quad(p.x);
        ws_auto_ui_transform_quad(p.x, p.y);
    }
    if (!(textured && gouraud)) ws_nw_backdrop_stretch_quad(p.x, p.y);
    ws_nw_hud_shift_vertices(p.x, 4);
}

// A flat quad that is the split screen's centre divider.
bool draw_quad_divider(uint32_t w0, const Polygon& p) {
    if (!divider_colour(w0) || p.x[0] != p.x[2] || p.x[1] != p.x[3] || p.y[0] != p.y[1] || p.y[2] != p.y[3] ||
        p.x[0] >= p.x[1] || !divider_shape(p.x[0] + r.draw_offset_x, p.x[1] + r.draw_offset_x, p.y[0], p.y[2]))
        return false;
    draw_divider([&] {
        gr_draw_flat_rect(p.x[0] + r.draw_offset_x, p.y[0] + r.draw_offset_y, p.x[1] - p.x[0], p.y[2] - p.y[0], 0);
    });
    return true;
}

void exec_polygon(uint32_t op) {
    const uint32_t w0 = word(0);
    const bool textured = op & 0x04, quad = op & 0x08, gouraud = op & 0x10;
    if (textured && native_wide_projective_draw(op)) return;
    Polygon p = decode_polygon(op);
    // The size rule judges the coordinates the packet holds, before any
    // widescreen placement moves them.
    if (!quad) {
        if (gpu_triangle_rejected(p.x, p.y, 0, 2)) return;
        widescreen_polygon(op, p);
        offset_vertices(p.x, p.y, 3);
        if (draw_area_out_bbox(p.x, p.y, 3)) return;
        if (textured && gouraud) {
            const uint32_t bank = g_mod_services.mod_texture_packet_bank(r.gp0_cmd_source_addr, r.gp0_cmd_buf, 9);
            if (bank) {
                draw_bank_triangle(op, p, bank);
                return;
            }
        }
        if (textured && !gouraud) set_modulation(w0);
        set_semi(w0);
        draw_half(op, p, 0, 1, 2);
        return;
    }
    if (!textured && !gouraud && draw_quad_divider(w0, p)) return;
    const bool reject_a = gpu_triangle_rejected(p.x, p.y, 0, 2) != 0;
    const bool reject_b = gpu_triangle_rejected(p.x, p.y, 2, 3) != 0;
    if (reject_a && reject_b) return;
    widescreen_polygon(op, p);
    offset_vertices(p.x, p.y, 4);
    if (p.nfills) {
        set_semi(w0);
        for (int i = 0; i < p.nfills; ++i) {
            const int32_t fx = p.fills[i][0] + r.draw_offset_x, fy = p.fills[i][1] + r.draw_offset_y;
            if (rect_kept(fx, fy, p.fills[i][2], p.fills[i][3]))
                gr_draw_flat_rect(fx, fy, p.fills[i][2], p.fills[i][3], gpu::c15_of(w0));
        }
    }
    if (draw_area_out_bbox(p.x, p.y, 4)) return;
    if (gouraud && !textured) {
        const uint32_t colours[4] = {w0, word(2), word(4), word(6)};
        gpu::diag_note_shaded_quad(p.x, p.y, colours);
    }
    if (textured && !gouraud) {
        set_modulation(w0);
        set_semi(w0);
        if (draw_quad_as_sprite(p)) return;
    } else {
        set_semi(w0);
        if (!textured && !gouraud && (w0 & kSemiTransparent) && axis_aligned_quad(p)) {
            const int32_t x0 = std::min({p.x[0], p.x[1], p.x[2], p.x[3]});
            const int32_t x1 = std::max({p.x[0], p.x[1], p.x[2], p.x[3]});
            const int32_t y0 = std::min({p.y[0], p.y[1], p.y[2], p.y[3]});
            const int32_t y1 = std::max({p.y[0], p.y[1], p.y[2], p.y[3]});
            if (x1 - x0 >= 1 && y1 - y0 >= 1) {
                gr_draw_flat_rect(x0, y0, x1 - x0, y1 - y0, gpu::c15_of(w0));
                return;
            }
        }
    }
    if (!reject_a) draw_half(op, p, 0, 1, 2);
    if (!reject_b) draw_half(op, p, 2, 1, 3);
}

void exec_line(uint32_t op) {
    const uint32_t w0 = word(0);
    const bool shaded = op & 0x10;
    int32_t x[2], y[2];
    vertex(word(1), &x[0], &y[0]);
    vertex(word(shaded ? 3 : 2), &x[1], &y[1]);
    if (std::abs(x[1] - x[0]) >= 1024 || std::abs(y[1] - y[0]) >= 512) return;
    if (!shaded && x[0] == x[1] && divider_colour(w0) &&
        divider_shape(x[0] + r.draw_offset_x, x[0] + r.draw_offset_x + 1, std::min(y[0], y[1]),
                      std::max(y[0], y[1]) + 1)) {
        draw_divider([&] {
            gr_draw_line(x[0] + r.draw_offset_x, y[0] + r.draw_offset_y, x[1] + r.draw_offset_x,
                         y[1] + r.draw_offset_y, 0);
        });
        return;
    }
    if (gpu_ws_mode()) ws_nw_hud_shift_vertices(x, 2);
    offset_vertices(x, y, 2);
    if (draw_area_out_bbox(x, y, 2)) return;
    set_semi(w0);
    if (shaded)
        gr_draw_shaded_line(x[0], y[0], gpu::c15_of(w0), x[1], y[1], gpu::c15_of(word(2)));
    else
        gr_draw_line(x[0], y[0], x[1], y[1], gpu::c15_of(w0));
}

void widescreen_rect(uint32_t op, int32_t& x, int32_t& y, int32_t& w, int32_t& h) {
    const bool variable = ((op >> 3) & 3) == 0, textured = op & 0x04;
    if (variable && !textured) ws_expand_fullscreen_rect(&x, &w, y, h);
    if (!variable) {
        if (const int32_t nw = ws_sprt_fixed_transform(&x, &y, w, h)) w = nw;
    } else {
        int32_t anchor = 0;
        if (ws_tagged_anchor(&anchor)) {
            x = ws_compress(x, anchor);
            w = ws_scaled_width(w);
        } else if (!ws_auto_ui_transform_rect(&x, &y, &w, &h) && textured) {
            if (const int32_t nw = ws_sprt_fixed_transform(&x, &y, w, h)) w = nw;
        }
    }
    x += ws_nw_hud_shift(x, w);
}

// A sprite whose texture is a previous frame buffer is redrawn beside the view
// from that buffer's wide surface, so the effect covers the margins too.
void redraw_feedback_margins(uint32_t w0, int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v) {
    if (!ws_feedback_rect_tagged()) return;
    const int32_t src_x = r.texpage_x * 64 + u, m = draw_area_wide_x_margin();
    int32_t base = 0;
    if (m <= 0 || !ws_frame_buffer_containing(src_x, &base)) return;
    WsFeedbackSpan spans[2];
    const int32_t n = ws_feedback_rect_spans(x, w, src_x, r.draw_area_left, ws_disp_w(), m, spans);
    for (int32_t i = 0; i < n; ++i) {
        const int32_t args[12] = {base, spans[i].src_x, r.texpage_y * 256 + v, spans[i].dst_x, y, spans[i].w, h,
                                  int32_t(w0 & 0xFF), int32_t((w0 >> 8) & 0xFF), int32_t((w0 >> 16) & 0xFF),
                                  raw_bit(w0), semi_bit(w0) ? r.semi_transparency : -1};
        gr_wide_feedback_rect(args);
    }
}

// A sprite tagged to repeat fills the margins beside the view with copies of
// itself every period pixels along its row.
void draw_margin_repeats(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v, int32_t clut_x,
                         int32_t clut_y) {
    const int32_t period = ws_repeat_rect_period(), view_w = ws_disp_w();
    if (!period || h < 1 || u + w > 256 || r.draw_area_right - r.draw_area_left + 1 != view_w) return;
    WsRepeatPart parts[kMaxRepeatCopies];
    const int32_t n = ws_repeat_rect_parts(x, w, period, r.draw_area_left, view_w, draw_area_wide_x_margin(), parts,
                                           kMaxRepeatCopies);
    for (int32_t i = 0; i < n; ++i)
        if (rect_kept(parts[i].x, y, parts[i].w, h))
            gr_draw_textured_rect(parts[i].x, y, parts[i].w, h, u + parts[i].du, v, clut_x, clut_y, rect_texpage());
}

// A sprite tagged to reveal clears both wide margins over its rows.
void clear_revealed_rows(int32_t y, int32_t h) {
    int32_t fb = 0;
    if (!ws_reveal_clear_tagged() || !ws_draw_area_frame_buffer(&fb)) return;
    const int32_t top = std::max(y + r.draw_offset_y, int32_t(r.draw_area_top));
    const int32_t bottom = std::min(y + r.draw_offset_y + h - 1, int32_t(r.draw_area_bottom));
    if (bottom >= top) gr_wide_clear_margins(fb, top, bottom - top + 1, 0, 3);
}

// A sprite tagged as a tiled strip is repeated across the whole squashed view.
bool draw_tiled_strip(uint32_t w0, int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v,
                      int32_t clut_x, int32_t clut_y) {
    WsStripCopy copies[kMaxStripCopies];
    const int32_t n = ws_tiled_strip(x, w, h, u, copies, kMaxStripCopies);
    if (n < 0) return false;
    set_modulation(w0);
    set_semi(w0);
    y += r.draw_offset_y;
    for (int32_t i = 0; i < n; ++i) {
        const WsStripCopy& c = copies[i];
        const int32_t cx = c.x + r.draw_offset_x;
        if (rect_kept(cx, y, c.w, h))
            gr_draw_textured_rect_scaled(cx, y, c.w, h, c.u0, v, c.u1, v + h, clut_x, clut_y, rect_texpage());
    }
    return true;
}

// A 16 x 16 tile a host-side background drawer placed in its packet arena:
// drawn where it says, never moved by the widescreen transforms. Its slot
// marker's bit 31 mirrors it; the second marker value with a bank in the high
// half of the slot's word 3 samples that mod texture bank through the palette
// VRAM holds now, which only the OpenGL renderer can do.
void exec_host_tile(uint32_t w0, uint32_t node, int32_t x, int32_t y, int32_t u, int32_t v, int32_t clut_x,
                    int32_t clut_y) {
    x += r.draw_offset_x;
    y += r.draw_offset_y;
    if (!rect_kept(x, y, 16, 16)) return;
    const uint32_t marker = psx_read_word(node + 4 + 24), slot_word3 = psx_read_word(node + 4 + 12);
    const bool live_clut = (marker & 0x7FFFFFFFu) == WS_BG2D_SLOT_MARKER + 1 && slot_word3 >= 0x10000;
    if (live_clut && (gr_backend() != kOpenGlBackend ||
                      !g_gpu_precision_services.gl_renderer_select_texture_bank_live_clut(int32_t(slot_word3 >> 16))))
        return;
    set_modulation(w0);
    set_semi(w0);
    if (marker & 0x80000000u)
        gr_draw_textured_rect_scaled(x, y, 16, 16, u + 15, v, u - 1, v + 16, clut_x, clut_y, rect_texpage());
    else
        gr_draw_textured_rect(x, y, 16, 16, u, v, clut_x, clut_y, rect_texpage());
    if (live_clut) g_gpu_precision_services.gl_renderer_select_texture_bank(0);
}

void exec_rect(uint32_t op) {
    const uint32_t w0 = word(0);
    const bool textured = op & 0x04;
    const uint32_t size_kind = (op >> 3) & 3;  // 0 variable, 1 1x1, 2 8x8, 3 16x16
    int32_t x, y;
    vertex(word(1), &x, &y);
    const uint32_t tex = textured ? word(2) : 0;
    const int32_t u = int32_t(tex & 0xFF), v = int32_t((tex >> 8) & 0xFF);
    const int32_t clut_x = clut_x_of(tex), clut_y = clut_y_of(tex);
    int32_t w, h;
    if (size_kind == 0) {
        const uint32_t size = word(textured ? 3 : 2);
        if (textured) {
            w = int32_t(size & 0x3FF);
            h = int32_t((size >> 16) & 0x1FF);
        } else {
            w = std::min<int32_t>(int32_t(size & 0xFFFF), 1023);
            h = std::min<int32_t>(int32_t(size >> 16), 511);
        }
    } else {
        w = h = size_kind == 1 ? 1 : (size_kind == 2 ? 8 : 16);
    }
    if (size_kind == 0 && !textured && (word(2) & 0xFFFF) != 0 && divider_colour(w0) &&
        divider_shape(x + r.draw_offset_x, x + w + r.draw_offset_x, y, y + h)) {
        draw_divider([&] { gr_draw_flat_rect(x + r.draw_offset_x, y + r.draw_offset_y, w, h, 0); });
        return;
    }
    if (size_kind == 3 && textured) {
        if (const uint32_t node = ws_bg2d_host_packet()) return exec_host_tile(w0, node, x, y, u, v, clut_x, clut_y);
    }
    if (size_kind == 0 && textured && gpu_ws_mode() == 2 && h != 0) clear_revealed_rows(y, h);
    if (size_kind == 0 && textured && gpu_ws_mode() && draw_tiled_strip(w0, x, y, w, h, u, v, clut_x, clut_y))
        return;
    // Widescreen placement; a compressed fixed-size sprite keeps its texels.
    int32_t draw_w = w;
    if (gpu_ws_mode()) widescreen_rect(op, x, y, draw_w, h);
    x += r.draw_offset_x;
    y += r.draw_offset_y;
    if (w < 1 || h < 1) return;
    // Culling: 1x1 flat by its point, 16x16 never (the backend clips), 1x1 textured never.
    if (size_kind == 1) {
        int32_t left = 0, right = 0;
        clip_columns(&left, &right);
        if (!textured && !(x >= left && x <= right && y >= r.draw_area_top && y <= r.draw_area_bottom)) return;
    } else if (size_kind != 3 || textured) {
        if (!rect_kept(x, y, draw_w, h)) return;
    }
    if (textured) set_modulation(w0);
    set_semi(w0);
    if (textured && draw_w != w)
        gr_draw_textured_rect_scaled(x, y, draw_w, h, u, v, u + w, v + h, clut_x, clut_y, rect_texpage());
    else if (textured)
        gr_draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, rect_texpage());
    else
        gr_draw_flat_rect(x, y, draw_w, h, gpu::c15_of(w0));
    if (size_kind == 0 && textured && gpu_ws_mode() == 2) {
        if (op <= 0x65) draw_margin_repeats(x, y, w, h, u, v, clut_x, clut_y);
        redraw_feedback_margins(w0, x, y, w, h, u, v);
    }
}

void exec_copy() {
    const int32_t sy = field_y(word(1)), h = size_h(word(3));
    gr_copy_rect(field_x(word(1)), sy, field_x(word(2)), field_y(word(2)), size_w(word(3)), h);
    gpu::depth24_note_copy(sy, field_y(word(2)), h);
}

void exec_cpu_to_vram() {
    r.vram_write_x = uint16_t(field_x(word(1)));
    r.vram_write_y = uint16_t(field_y(word(1)));
    r.vram_write_w = uint16_t(size_w(word(2)));
    r.vram_write_h = uint16_t(size_h(word(2)));
    gr_vram_upload_begin(r.vram_write_x, r.vram_write_y, r.vram_write_w, r.vram_write_h);
    r.vram_write_col = r.vram_write_row = 0;
    r.vram_write_remaining = (uint32_t(r.vram_write_w) * r.vram_write_h + 1) / 2;
    r.gp0_state = gpu::GP0_STATE_VRAM_WRITE;
    gpu::diag_note_upload(r.vram_write_x, r.vram_write_y, r.vram_write_w, r.vram_write_h);
}

void exec_vram_to_cpu() {
    r.vram_read_x = uint16_t(field_x(word(1)));
    r.vram_read_y = uint16_t(field_y(word(1)));
    r.vram_read_w = uint16_t(size_w(word(2)));
    r.vram_read_h = uint16_t(size_h(word(2)));
    r.vram_read_col = r.vram_read_row = 0;
    r.vram_read_active = 1;
    gpu::diag_note_readback(r.vram_read_x, r.vram_read_y, r.vram_read_w, r.vram_read_h);
}

void exec_fill() {
    // Fills start on a 16-pixel column and cover whole 16-pixel groups.
    const int32_t x = field_x(word(1)) & ~15, y = field_y(word(1));
    const int32_t w = (field_x(word(2)) + 15) & ~15;
    const int32_t h = field_y(word(2));
    gr_fill_rect(x, y, w, h, gpu::c15_of(word(0)));
    g_diag_services.gpu_timeline_note(timeline_kind::FILL, word(1) & 0x1FF03F0,
                                      (word(2) & 0x1FF0000) | uint32_t(w));
    if (gpu_ws_mode() == 2) ws_fill_wide_clear(x, y, h, gpu::c15_of(word(0)));
}

void exec_draw_mode(uint32_t w0) {
    set_draw_page(w0 & 0x1FF);
    r.dither_enabled = int32_t((w0 >> 9) & 1);
    gr_set_dither(r.dither_enabled);
    r.draw_to_display = int32_t((w0 >> 10) & 1);
    r.texture_disable = 0;
}

void exec_draw_area(uint32_t op, uint32_t w0) {
    if (op == 0xE3) {
        r.draw_area_left = int32_t(w0 & 0x3FF);
        r.draw_area_top = int32_t((w0 >> 10) & 0x3FF);
    } else {
        r.draw_area_right = int32_t(w0 & 0x3FF);
        r.draw_area_bottom = int32_t((w0 >> 10) & 0x3FF);
    }
    gr_set_draw_area(r.draw_area_left, r.draw_area_top, r.draw_area_right, r.draw_area_bottom);
    split_trace_note_draw_area();
    if (gpu_ws_mode() == 2) ws_nw_sync_target();
    if (op == 0xE3)
        g_diag_services.gpu_timeline_note(timeline_kind::DRAW_AREA, uint32_t(r.draw_area_left), uint32_t(r.draw_area_top));
}

void exec_draw_offset(uint32_t w0) {
    r.draw_offset_x = gpu::sign_extend11(w0);
    r.draw_offset_y = gpu::sign_extend11(w0 >> 11);
    r.doff_min_this = std::min(r.doff_min_this, r.draw_offset_y);
    r.doff_max_this = std::max(r.doff_max_this, r.draw_offset_y);
    ++r.doff_cnt_this;
    gr_set_draw_offset(r.draw_offset_x, r.draw_offset_y);
}

void gp0_dispatch_command(uint32_t op) {
    const uint32_t w0 = word(0);
    if (op == 0x02) return exec_fill();
    if (op == 0x1F) {
        // GPU interrupt request: latches GPUSTAT bit 24 and raises IRQ1.
        r.irq1_flag = 1;
        psx_irq_raise(kGpuIrq, 0);
        return;
    }
    if (op < 0x20) return;
    if (op < 0x40) return exec_polygon(op);
    if (op < 0x60) {
        if (op & 0x08)
            gpu::halt_command("GPU GP0 unimplemented command 0x%02X (word 0x%08X)", op, w0);
        return exec_line(op);
    }
    if (op < 0x80) return exec_rect(op);
    if (op < 0xA0) return exec_copy();
    if (op < 0xC0) return exec_cpu_to_vram();
    if (op < 0xE0) return exec_vram_to_cpu();
    switch (op) {
        case 0xE1: return exec_draw_mode(w0);
        case 0xE2:
            r.texture_window_value = w0 & 0xFFFFF;
            gr_set_texture_window(r.texture_window_value);
            return;
        case 0xE3:
        case 0xE4: return exec_draw_area(op, w0);
        case 0xE5: return exec_draw_offset(w0);
        case 0xE6:
            r.set_mask_bit = int32_t(w0 & 1);
            r.check_mask_bit = int32_t((w0 >> 1) & 1);
            gr_set_mask_bits(r.set_mask_bit, r.check_mask_bit);
            return;
        default:
            if (op >= 0xF0 && op <= 0xFE)
                gpu::halt_command("GPU GP0 unimplemented command 0x%02X (word 0x%08X)", op, w0);
            return;
    }
}

}  // namespace

namespace gpu {

void count_command(uint32_t op) {
    ++counters.gp0_command_count;
    ++counters.gp0_opcode_count[op];
    if (op >= 0x20 && op < 0x80)
        ++counters.gp0_draw_count;
    else if (op <= 0x01)
        ++counters.gp0_nop_count;
    else if (op == 0x02)
        ++counters.gp0_fill_count;
    else if (op >= 0x80 && op < 0xE0)
        ++counters.gp0_copy_count;
    else if (op >= 0xE1 && op <= 0xE6)
        ++counters.gp0_env_count;
}

void gp0_execute_command() {
    const uint32_t op = r.gp0_cmd_buf[0] >> 24;
    count_command(op);
    // The widescreen lookups key on the packet being executed.
    const int32_t n = int32_t(gp0_command_word_count(op));
    gpu_ws_set_current_command(r.gp0_cmd_source_addr, r.gp0_cmd_buf, uint32_t(n > 0 ? n : 1));
    ws_bg_phase_note(op);
    ws_command_view(r.gp0_cmd_buf[0]);
    if (op >= 0x20 && op < 0x80) {
        s_wide_vertex_x = ws_wide_vertex_x() != 0;
        gpu_ws_census_note();
        if ((op & 0x60) == 0x20) {
            int32_t xmin = 0, xmax = 0;
            prim_sx_extent(op, &xmin, &xmax);
            gpu_ws_note_polygon_extent(xmin, xmax);
        }
        gpu_ws_bdx_command(op);
        if (ws_shared_ui_twice(op)) {
            for (int32_t copy : {0, 1}) {
                ws_set_shared_ui_copy(copy);
                gp0_dispatch_command(op);
            }
            ws_set_shared_ui_copy(-1);
            s_wide_vertex_x = false;
            return;
        }
    }
    gp0_dispatch_command(op);
    s_wide_vertex_x = false;
}

}  // namespace gpu
