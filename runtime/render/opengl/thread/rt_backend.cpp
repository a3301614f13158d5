// GL_RT_BACKEND: the renderer table the GPU layer draws through while the
// render thread runs. State setters, draws and uploads are recorded into the
// ring; reads and configuration changes take the context and run inline;
// the draw area and scale are answered from mirrors kept on this thread.
#include <algorithm>
#include <cstring>

#include "runtime/gpu/gpu.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/render/opengl/gl_internal.h"
#include "runtime/render/opengl/thread/render_thread.h"

using namespace glr;

namespace {

// The same index runs over wide.fbo and wide.base in rth_mirrors_refresh, so this count must not
// exceed the length of those arrays.
constexpr int32_t kWideSlots = 4;

// Emulation-thread mirrors of render-thread state; the render thread never reads them.
struct Mirrors {
    // Starts at 1, the lowest scale rtb_set_scale can pass on, until rth_mirrors_refresh or
    // rth_mirror_set_scale stores the real one.
    int32_t scale = 1;
    // A wide_w of 0 means widescreen is off: rth_prim_flags then returns 0 and rth_record_mode
    // sends no widescreen values.
    int32_t wide_w = 0, wide_off = 0, cur = 0;
    // One x per wide surface, with -1 marking a free slot.
    int32_t base[kWideSlots] = {-1, -1, -1, -1};
    // Both corners are inclusive, which is why the full-VRAM default ends at kVramW - 1 and kVramH
    // - 1.
    int32_t area[4] = {0, 0, kVramW - 1, kVramH - 1};
    // Widescreen values last sent with opcode 33 (the fields of rth_ws_values).
    int32_t sent[kRthWsValues] = {-1, -1, -1, -1, -1, -1, -1, -1};
};
Mirrors m;
int32_t s_a0_open = 0;
uint64_t s_wide_recoveries = 0;

// True when a call should go through the ring or the mirrors. On the render thread itself, or
// while rt_held() is true, the wrappers must call GL_BACKEND directly instead.
bool threaded_here() { return gl_renderer_render_thread_active() && !rt_on_render_thread() && !rt_held(); }

void sync(const char* name) { gl_rth_acquire(name); }

// Writes one command whose payload is a braced list of 32-bit words. N is deduced from the list,
// so the payload size follows the arguments: {x, y, w, h, c15} gives 5 words, 20 bytes. A braced
// list refuses narrowing, so uint32_t arguments need an explicit cast at the call. When
// rt_cmd_begin yields no space, nothing is written and there must be no commit.
template <size_t N>
void rec(int16_t opcode, uint16_t flags, const int32_t (&words)[N])
{
    void* p = rt_cmd_begin(opcode, flags, uint32_t(N * sizeof(int32_t)));
    if (!p) return;
    std::memcpy(p, words, sizeof words);
    rt_cmd_commit();
}

// Carries a float through an integer payload with its bits unchanged, so 1.0f travels as
// 0x3F800000. memcpy avoids the undefined behaviour of reading the float through an int pointer.
int32_t bits(float f)
{
    int32_t w;
    std::memcpy(&w, &f, sizeof w);
    return w;
}

// Gives the slot that holds x, or -1 when no mirrored wide surface starts there.
int32_t base_slot(int32_t x)
{
    for (int32_t i = 0; i < kWideSlots; ++i)
        if (m.base[i] == x) return i;
    return -1;
}

// Whether a wide surface for one more frame buffer fits the texture limit.
bool wide_creatable()
{
    // Takes the larger of the mirrored and the allocated scale, in 64 bits so that the products
    // below cannot overflow.
    const int64_t s = std::max(m.scale, rs.alloc_scale);
    // A max_dim of 0 means no known limit, so everything fits. With max_dim 16384, wide_w 600 and
    // scale 32, the width is 19200 and the answer is false.
    return !(rs.max_dim > 0 && (int64_t(m.wide_w) * s > rs.max_dim || s * kVramH > rs.max_dim));
}

// Predicts on this thread that a recorded command will give x a wide surface, so
// rth_mirror_wide_at can answer without waiting. A known x keeps its slot; a new one takes the
// first free slot. When all four are taken, or the surface would not fit, the mirror stays as it
// is.
void note_base(int32_t x)
{
    if (base_slot(x) >= 0 || !wide_creatable()) return;
    for (int32_t& b : m.base)
        if (b < 0) {
            b = x;
            return;
        }
}

void rtb_init(uint16_t* vram)
{
    if (gl_renderer_render_thread_active()) {
        // The context has to be held before the public VRAM pointer and the backend state are
        // replaced. A call already on the render thread skips this step.
        if (!rt_on_render_thread()) sync("init");
        rth_set_public_vram(vram);
    }
    s_a0_open = 0;
    GL_BACKEND.init(vram);
    // A pending HD authority request is applied only now, after the backend has been initialised.
    if (coh.hd_authority_pending) gl_renderer_set_hd_texture_mode(1);
}

// Runs inline because the caller needs the backend's return value. The request is clamped first: 0
// becomes 1 and 100 becomes 32.
int32_t rtb_set_scale(int32_t scale)
{
    sync("set_scale");
    return GL_BACKEND.set_scale(std::clamp(scale, 1, 32));
}

// Answered from the mirror while threaded, so asking for the scale does not stall on the render
// thread.
int32_t rtb_scale(void) { return threaded_here() ? m.scale : GL_BACKEND.scale(); }

int32_t rtb_set_texture_filter(int32_t on)
{
    sync("texture_filter");
    return GL_BACKEND.set_texture_filter(on);
}

int32_t rtb_texture_filter(void) { return GL_BACKEND.texture_filter(); }

void rtb_set_semi_transparency(int32_t enabled, int32_t mode)
{
    // The recording wrappers share this shape. rth_record_mode is more than a test: it may take
    // the context, or put a widescreen update into the ring ahead of this command. Call it once,
    // before rec, and run the call inline when it returns 0.
    if (!rth_record_mode()) return GL_BACKEND.set_semi_transparency(enabled, mode);
    rec(RTH_SET_SEMI, 0, {enabled, mode});
}

void rtb_set_mask_bits(int32_t set_bit, int32_t check_bit)
{
    if (!rth_record_mode()) return GL_BACKEND.set_mask_bits(set_bit, check_bit);
    rec(RTH_SET_MASK, 0, {set_bit, check_bit});
}

void rtb_set_texture_window(uint32_t word)
{
    if (!rth_record_mode()) return GL_BACKEND.set_texture_window(word);
    // The cast keeps all 32 bits and is required, since a braced list rejects uint32_t to int32_t.
    rec(RTH_SET_TEXWIN, 0, {int32_t(word)});
}

void rtb_set_color_modulation(int32_t r, int32_t g, int32_t b, int32_t raw)
{
    if (!rth_record_mode()) return GL_BACKEND.set_color_modulation(r, g, b, raw);
    rec(RTH_SET_MODULATION, 0, {r, g, b, raw});
}

void rtb_set_precise_triangle(int32_t valid, int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    if (!rth_record_mode()) return GL_BACKEND.set_precise_triangle(valid, x0, y0, x1, y1, x2, y2);
    rec(RTH_SET_PRECISE, 0, {valid, x0, y0, x1, y1, x2, y2});
}

void rtb_set_perspective_triangle(int32_t valid, float q0, float q1, float q2)
{
    if (!rth_record_mode()) return GL_BACKEND.set_perspective_triangle(valid, q0, q1, q2);
    rec(RTH_SET_PERSPECTIVE, 0, {valid, bits(q0), bits(q1), bits(q2)});
}

void rtb_set_dither(int32_t on)
{
    if (!rth_record_mode()) return GL_BACKEND.set_dither(on);
    // Any non-zero value is recorded as 1.
    rec(RTH_SET_DITHER, 0, {on ? 1 : 0});
}

void rtb_set_skip_field(int32_t field)
{
    if (!rth_record_mode()) return GL_BACKEND.set_skip_field(field);
    rec(RTH_SKIP_FIELD, 0, {field});
}

void rtb_fill_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c15)
{
    if (!rth_record_mode()) return GL_BACKEND.fill_rect(x, y, w, h, c15);
    rec(RTH_FILL, 0, {x, y, w, h, c15});
}

void rtb_copy_rect(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h)
{
    if (!rth_record_mode()) return GL_BACKEND.copy_rect(sx, sy, dx, dy, w, h);
    rec(RTH_COPY, 0, {sx, sy, dx, dy, w, h});
}

void rtb_draw_flat_triangle(int32_t x0, int32_t y0, int32_t x1, int32_t y1, int32_t x2, int32_t y2, uint16_t c15)
{
    if (!rth_record_mode()) return GL_BACKEND.draw_flat_triangle(x0, y0, x1, y1, x2, y2, c15);
    // The flags are worked out now because the command executes later, when the backdrop state for
    // this primitive may already have changed.
    rec(RTH_FLAT_TRI, rth_prim_flags(), {x0, y0, x1, y1, x2, y2, c15});
}

void rtb_draw_gouraud_triangle(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1, int32_t x2,
                               int32_t y2, uint16_t c2)
{
    if (!rth_record_mode()) return GL_BACKEND.draw_gouraud_triangle(x0, y0, c0, x1, y1, c1, x2, y2, c2);
    rec(RTH_GOURAUD_TRI, rth_prim_flags(), {x0, y0, c0, x1, y1, c1, x2, y2, c2});
}

void rtb_draw_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, int32_t x1, int32_t y1, int32_t u1,
                                int32_t v1, int32_t x2, int32_t y2, int32_t u2, int32_t v2, int32_t clut_x,
                                int32_t clut_y, int32_t texpage)
{
    if (!rth_record_mode())
        return GL_BACKEND.draw_textured_triangle(x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x, clut_y,
                                                 texpage);
    // CLUT and texture page arguments are cut to their low 16 bits, so -1 is recorded as 65535;
    // the inline path above passes them on uncut.
    rec(RTH_TEX_TRI, rth_prim_flags(),
        {x0, y0, u0, v0, x1, y1, u1, v1, x2, y2, u2, v2, clut_x & 0xFFFF, clut_y & 0xFFFF, texpage & 0xFFFF});
}

void rtb_draw_shaded_textured_triangle(int32_t x0, int32_t y0, int32_t u0, int32_t v0, uint32_t c0, int32_t x1,
                                       int32_t y1, int32_t u1, int32_t v1, uint32_t c1, int32_t x2, int32_t y2,
                                       int32_t u2, int32_t v2, uint32_t c2, int32_t clut_x, int32_t clut_y,
                                       int32_t texpage, int32_t raw)
{
    if (!rth_record_mode())
        return GL_BACKEND.draw_shaded_textured_triangle(x0, y0, u0, v0, c0, x1, y1, u1, v1, c1, x2, y2, u2, v2, c2,
                                                        clut_x, clut_y, texpage, raw);
    // The payload is 19 words: five for each vertex (position, texture coordinates, colour), then
    // four shared ones. The colours are full 32-bit values, hence the casts.
    rec(RTH_SHADED_TEX_TRI, rth_prim_flags(),
        {x0, y0, u0, v0, int32_t(c0), x1, y1, u1, v1, int32_t(c1), x2, y2, u2, v2, int32_t(c2), clut_x & 0xFFFF,
         clut_y & 0xFFFF, texpage & 0xFFFF, raw});
}

void rtb_draw_flat_rect(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t c15)
{
    if (!rth_record_mode()) return GL_BACKEND.draw_flat_rect(x, y, w, h, c15);
    rec(RTH_FLAT_RECT, rth_prim_flags(), {x, y, w, h, c15});
}

void rtb_draw_textured_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u, int32_t v, int32_t clut_x,
                            int32_t clut_y, int32_t texpage)
{
    if (!rth_record_mode()) return GL_BACKEND.draw_textured_rect(x, y, w, h, u, v, clut_x, clut_y, texpage);
    rec(RTH_TEX_RECT, rth_prim_flags(), {x, y, w, h, u, v, clut_x & 0xFFFF, clut_y & 0xFFFF, texpage & 0xFFFF});
}

void rtb_draw_textured_rect_scaled(int32_t x, int32_t y, int32_t w, int32_t h, int32_t u0, int32_t v0, int32_t u1,
                                   int32_t v1, int32_t clut_x, int32_t clut_y, int32_t texpage)
{
    if (!rth_record_mode())
        return GL_BACKEND.draw_textured_rect_scaled(x, y, w, h, u0, v0, u1, v1, clut_x, clut_y, texpage);
    rec(RTH_TEX_RECT_SCALED, rth_prim_flags(),
        {x, y, w, h, u0, v0, u1, v1, clut_x & 0xFFFF, clut_y & 0xFFFF, texpage & 0xFFFF});
}

void rtb_draw_line(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint16_t c15)
{
    if (!rth_record_mode()) return GL_BACKEND.draw_line(x0, y0, x1, y1, c15);
    rec(RTH_LINE, rth_prim_flags(), {x0, y0, x1, y1, c15});
}

void rtb_draw_shaded_line(int32_t x0, int32_t y0, uint16_t c0, int32_t x1, int32_t y1, uint16_t c1)
{
    if (!rth_record_mode()) return GL_BACKEND.draw_shaded_line(x0, y0, c0, x1, y1, c1);
    rec(RTH_SHADED_LINE, rth_prim_flags(), {x0, y0, c0, x1, y1, c1});
}

int32_t rtb_render_display(uint32_t* dst, int32_t pitch, int32_t x, int32_t y, int32_t w, int32_t h)
{
    // The result goes into the caller's buffer before returning, so the call cannot be queued. The
    // same holds for the other calls here that fill a dst.
    sync("render_display");
    return GL_BACKEND.render_display(dst, pitch, x, y, w, h);
}

int32_t rtb_render_display_hires(uint32_t* dst, int32_t pitch, int32_t x, int32_t y, int32_t w, int32_t h)
{
    sync("render_display_hires");
    return GL_BACKEND.render_display_hires(dst, pitch, x, y, w, h);
}

void rtb_vram_write(int32_t x, int32_t y, uint16_t pixel)
{
    if (!rth_record_mode()) return GL_BACKEND.vram_write(x, y, pixel);
    rec(RTH_VRAM_WRITE, 0, {x, y, pixel});
}

uint16_t rtb_vram_read(int32_t x, int32_t y)
{
    // Writes still waiting in the ring have to land first, or the read would return an older
    // pixel.
    sync("vram_read");
    return GL_BACKEND.vram_read(x, y);
}

void rtb_vram_transfer_in(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* src)
{
    if (!rth_record_mode()) return GL_BACKEND.vram_transfer_in(x, y, w, h, src);
    // An empty or negative size counts as zero pixels, which also keeps a negative value from
    // turning into a huge unsigned one. The product is formed in 64 bits.
    const uint64_t pixels = (w < 1 || h < 1) ? 0 : uint64_t(w) * uint64_t(h);
    // Four header words of 16 bytes in total, then two bytes per pixel: a 64 by 64 upload needs 16
    // + 8192 = 8208 bytes.
    const uint64_t bytes = 16 + 2 * pixels;
    // The command size is a uint32_t, so a larger byte count must not reach the cast. It takes the
    // same fallback as a ring that offers no space.
    auto* p = bytes <= UINT32_MAX ? static_cast<int32_t*>(rt_cmd_begin(RTH_VRAM_UPLOAD, 0, uint32_t(bytes))) : nullptr;
    if (!p) {
        // Never lost: the upload runs inline once the render thread has drained.
        sync("oversize_upload");
        return GL_BACKEND.vram_transfer_in(x, y, w, h, src);
    }
    p[0] = x, p[1] = y, p[2] = w, p[3] = h;
    // The pixels are copied into the ring, so the caller may reuse src as soon as this returns.
    // With zero pixels src is not touched.
    if (pixels) std::memcpy(p + 4, src, 2 * pixels);
    rt_cmd_commit();
}

void rtb_vram_transfer_out(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* dst)
{
    sync("vram_transfer_out");
    GL_BACKEND.vram_transfer_out(x, y, w, h, dst);
}

void rtb_set_draw_area(int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    if (!rth_record_mode()) return GL_BACKEND.set_draw_area(x1, y1, x2, y2);
    // Updated together with the record, so rtb_get_draw_area returns the new area even before the
    // render thread has executed the command.
    m.area[0] = x1, m.area[1] = y1, m.area[2] = x2, m.area[3] = y2;
    rec(RTH_DRAW_AREA, 0, {x1, y1, x2, y2});
}

void rtb_get_draw_area(int32_t* x1, int32_t* y1, int32_t* x2, int32_t* y2)
{
    // Tests threaded_here rather than rth_record_mode, so a mere query neither takes the context
    // for a 24-bit display nor records a widescreen update.
    if (!threaded_here()) return GL_BACKEND.get_draw_area(x1, y1, x2, y2);
    *x1 = m.area[0], *y1 = m.area[1], *x2 = m.area[2], *y2 = m.area[3];
}

void rtb_set_draw_offset(int32_t x, int32_t y)
{
    if (!rth_record_mode()) return GL_BACKEND.set_draw_offset(x, y);
    rec(RTH_DRAW_OFFSET, 0, {x, y});
}

void rtb_wide_configure(int32_t width, int32_t offset)
{
    if (!rth_record_mode()) return GL_BACKEND.wide_configure(width, offset);
    // The mirrors change only when the renderer is usable, but the command is recorded either way.
    if (rs.usable) {
        // A new width, or a width below 1, invalidates all known surfaces. Changing only the
        // offset keeps them: going from (400, 40) to (400, 50) leaves the bases alone.
        if (width < 1 || width != m.wide_w) {
            std::fill(std::begin(m.base), std::end(m.base), -1);
            m.cur = 0;
        }
        m.wide_w = std::max(width, 0);
        // With widescreen off the offset is forced to 0, whatever was passed in.
        m.wide_off = width >= 1 ? offset : 0;
    }
    rec(RTH_WIDE_CONFIGURE, 0, {width, offset});
}

void rtb_wide_set_view(int32_t enabled, int32_t shift, int32_t pad_left, int32_t pad_right)
{
    if (!rth_record_mode()) return GL_BACKEND.wide_set_view(enabled, shift, pad_left, pad_right);
    rec(RTH_WIDE_VIEW, 0, {enabled, shift, pad_left, pad_right});
}

void rtb_wide_set_target(int32_t x)
{
    if (!rth_record_mode()) return GL_BACKEND.wide_set_target(x);
    m.cur = 0;
    // The target counts as active only if x already has a slot or has just been given one;
    // otherwise cur stays 0.
    if (rs.usable && m.wide_w >= 1) {
        note_base(x);
        m.cur = base_slot(x) >= 0 ? 1 : 0;
    }
    rec(RTH_WIDE_TARGET, 0, {x});
}

void rtb_wide_disable_target(void)
{
    if (!rth_record_mode()) return GL_BACKEND.wide_disable_target();
    m.cur = 0;
    // The word is filler: rec deduces an array length, which cannot be zero.
    rec(RTH_WIDE_DISABLE, 0, {0});
}

void rtb_wide_clear(int32_t x, int32_t y, int32_t h, uint16_t c15)
{
    if (!rth_record_mode()) return GL_BACKEND.wide_clear(x, y, h, c15);
    // A wide clear can claim a surface too, so the mirror must note x under these conditions, or
    // rth_mirror_wide_at would miss it.
    if (rs.usable && coh.ws_ablate != 1 && m.wide_w > 0) note_base(x);
    rec(RTH_WIDE_CLEAR, 0, {x, y, h, c15});
}

void rtb_wide_clear_margins(int32_t x, int32_t y, int32_t h, uint16_t c15, int32_t flags)
{
    if (!rth_record_mode()) return GL_BACKEND.wide_clear_margins(x, y, h, c15, flags);
    // Compared with rtb_wide_clear, this one also needs an offset above 0 before it notes the
    // base.
    if (rs.usable && coh.ws_ablate != 1 && m.wide_w > 0 && m.wide_off > 0) note_base(x);
    rec(RTH_WIDE_CLEAR_MARGINS, 0, {x, y, h, c15, flags});
}

int32_t rtb_render_wide_display(uint32_t* dst, int32_t pitch, int32_t base, int32_t y, int32_t h)
{
    sync("render_wide_display");
    return GL_BACKEND.render_wide_display(dst, pitch, base, y, h);
}

int32_t rtb_wide_dump_full(uint32_t* dst, int32_t capacity, int32_t* out_w, int32_t* out_h, int32_t base)
{
    sync("wide_dump_full");
    return GL_BACKEND.wide_dump_full(dst, capacity, out_w, out_h, base);
}

void rtb_set_depth_triangle(int32_t valid, float w0, float w1, float w2)
{
    if (!rth_record_mode()) return GL_BACKEND.set_depth_triangle(valid, w0, w1, w2);
    rec(RTH_SET_DEPTH, 0, {valid, bits(w0), bits(w1), bits(w2)});
}

void rtb_hd_texture_note(int32_t kind, int32_t x, int32_t y, int32_t w, int32_t h, int32_t sx, int32_t sy)
{
    // The inline path goes to hd_note_exec and not through the GL_BACKEND table.
    if (!rth_record_mode()) return hd_note_exec(kind, x, y, w, h, sx, sy);
    rec(RTH_HD_NOTE, 0, {kind, x, y, w, h, sx, sy});
}

// Tracks whether an upload is open; rth_upload_blocks and rth_vram_upload_open report it. A
// pending HD authority switch waits for the close, so the mode does not change in the middle of an
// upload.
void rtb_vram_upload_open(int32_t open)
{
    s_a0_open = open;
    if (!open && coh.hd_authority_pending) {
        gl_renderer_set_hd_texture_mode(1);
        return;
    }
    // Takes the context as the upload opens when HD native authority is on.
    if (open && coh.hd_native_authority && threaded_here()) sync("hd_upload");
}

void rtb_wide_feedback_rect(const int32_t args[12])
{
    if (!rth_record_mode()) return GL_BACKEND.wide_feedback_rect(args);
    // args is really a pointer, so rec could not deduce its length. The size is written out
    // instead: 12 words of 4 bytes make 48.
    void* p = rt_cmd_begin(RTH_WIDE_FEEDBACK, 0, 48);
    if (!p) return;
    std::memcpy(p, args, 48);
    rt_cmd_commit();
}

void gl_rth_display_mode_changed(void)
{
    sync("display_mode_changed");
    GL_BACKEND.display_mode_changed();
}

}  // namespace

extern "C" {

// Entries are matched to GpuBackend by position, so their order must follow that struct.
// Neighbours such as rtb_set_semi_transparency and rtb_set_mask_bits share a signature, and
// swapping them would compile without a warning.
const GpuBackend GL_RT_BACKEND = {
    "opengl",
    rtb_init,
    rtb_set_scale,
    rtb_scale,
    rtb_set_texture_filter,
    rtb_texture_filter,
    rtb_set_semi_transparency,
    rtb_set_mask_bits,
    rtb_set_texture_window,
    rtb_set_color_modulation,
    rtb_set_precise_triangle,
    rtb_set_perspective_triangle,
    rtb_set_dither,
    rtb_set_skip_field,
    rtb_fill_rect,
    rtb_copy_rect,
    rtb_draw_flat_triangle,
    rtb_draw_gouraud_triangle,
    rtb_draw_textured_triangle,
    rtb_draw_shaded_textured_triangle,
    rtb_draw_flat_rect,
    rtb_draw_textured_rect,
    rtb_draw_textured_rect_scaled,
    rtb_draw_line,
    rtb_draw_shaded_line,
    rtb_render_display,
    rtb_render_display_hires,
    rtb_vram_write,
    rtb_vram_read,
    rtb_vram_transfer_in,
    rtb_vram_transfer_out,
    rtb_set_draw_area,
    rtb_get_draw_area,
    rtb_set_draw_offset,
    rtb_wide_configure,
    rtb_wide_set_view,
    rtb_wide_set_target,
    rtb_wide_disable_target,
    rtb_wide_clear,
    rtb_wide_clear_margins,
    rtb_render_wide_display,
    rtb_wide_dump_full,
    rtb_set_depth_triangle,
    rtb_hd_texture_note,
    rtb_vram_upload_open,
    rtb_wide_feedback_rect,
    gl_rth_display_mode_changed,
};

// Decides for each call whether it is recorded (1) or run inline by the caller (0). As a side
// effect it brings the render thread's widescreen values up to date first.
int32_t rth_record_mode(void)
{
    if (!threaded_here()) return 0;
    // While the display is in 24-bit mode nothing is recorded: the context is taken and the caller
    // runs inline.
    if (gpu_display_is_depth24()) {
        gl_rth_acquire("depth24");
        return 0;
    }
    if (m.wide_w > 0) {
        int32_t v[kRthWsValues];
        rth_ws_values(v);
        // The values are sent only when they differ from the last ones sent. The record goes in
        // before the caller's own, so the caller's command executes with the matching widescreen
        // state.
        if (!std::equal(v, v + kRthWsValues, m.sent)) {
            std::copy(v, v + kRthWsValues, m.sent);
            rec(RTH_WS_MODE, 0, {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]});
        }
    }
    return 1;
}

// Counterpart of rec for a length known only at run time. It returns 1 once the command is
// committed and 0 for a negative n or no ring space. An n of 0 commits a command without payload.
// It does not consult rth_record_mode; that is up to the caller.
int32_t rth_rec_ints(int16_t opcode, uint16_t flags, int32_t n, const int32_t* values)
{
    if (n < 0) return 0;
    void* p = rt_cmd_begin(opcode, flags, uint32_t(n) * 4);
    if (!p) return 0;
    if (n) std::memcpy(p, values, size_t(n) * 4);
    rt_cmd_commit();
    return 1;
}

uint16_t rth_prim_flags(void)
{
    if (m.wide_w <= 0) return 0;
    const BackdropStretch s = backdrop_stretch();
    if (!s.active) return 0;
    // Bit 0 marks an active stretch and bits 2 and 3 hold the low two bits of the backdrop value:
    // a value of 2 gives 1 + 4 * 2 = 9.
    if (s.phase_mode) return uint16_t(1 + 4 * (psx_ws_prim_in_backdrop() & 3));
    // Outside phase mode bit 1 marks a tagged primitive, so the result is 3 or 1.
    return psx_ws_prim_is_tagged() ? 3 : 1;
}

// Reloads the mirrors from the renderer's real state. It reads that state directly, so the render
// thread must not be changing it during the call.
void rth_mirrors_refresh(void)
{
    m.scale = rs.out_scale;
    m.wide_w = wide.w, m.wide_off = wide.off;
    m.cur = wide.cur != 0 ? 1 : 0;
    // A slot without a framebuffer object is stored as free, even if wide.base still holds an old
    // x.
    for (int32_t i = 0; i < kWideSlots; ++i) m.base[i] = wide.fbo[i] ? wide.base[i] : -1;
    m.area[0] = gs.area_x1, m.area[1] = gs.area_y1, m.area[2] = gs.area_x2, m.area[3] = gs.area_y2;
    // Forgets what was sent, so the next recorded command with widescreen on compares against -1
    // and sends the values again.
    std::fill(m.sent, m.sent + kRthWsValues, -1);
}

int32_t rth_mirror_wide_at(int32_t x) { return m.wide_w > 0 && base_slot(x) >= 0 ? 1 : 0; }
int32_t rth_mirror_wide_width(void) { return m.wide_w; }
int32_t rth_mirror_scale(void) { return m.scale; }
void rth_mirror_set_scale(int32_t scale) { m.scale = scale; }
// True while an upload is open under HD native authority.
int32_t rth_upload_blocks(void) { return coh.hd_native_authority && s_a0_open ? 1 : 0; }
int32_t rth_vram_upload_open(void) { return s_a0_open; }

// Chosen anew at each call, so a pointer kept across a start or stop of the render thread may name
// the wrong table.
const GpuBackend* gl_backend_get(void) { return gl_renderer_render_thread_active() ? &GL_RT_BACKEND : &GL_BACKEND; }

void gl_renderer_note_wide_triangle_recovery(int32_t flag)
{
    // A threaded caller only records the event. A call on the render thread gets 0 here and goes
    // on to the counter below.
    if (rth_record_mode()) {
        rec(RTH_WIDE_RECOVERY, 0, {flag});
        return;
    }
    if (flag && rs.usable && wide_current()) ++s_wide_recoveries;
}

uint64_t gl_renderer_wide_triangle_recovery_count(void)
{
    // Syncs before reading, so that recoveries still queued in the ring can reach the counter.
    gl_renderer_render_thread_sync("wide_triangle_recovery_count");
    return s_wide_recoveries;
}

}  // extern "C"
