// Native-wide surfaces of the OpenGL renderer: up to four frame buffers drawn
// wider than VRAM (batches are mirrored into the current one), their clears,
// the feedback rectangle, read-out and presentation, and the bookkeeping of
// where each surface's mask stencil has gone stale.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "runtime/bus/diag_services.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/render/opengl/gl_internal.h"
#include "runtime/render/opengl/gl_postfx.h"

namespace glr {

// Shared by the functions here. Four slots are held in parallel arrays, with fbo 0 marking a free
// slot and base the VRAM column its picture starts at. cur and cur_base describe the surface being
// drawn to. Without a view shift, VRAM column c lies at surface column c - base + off.
WideState wide;

namespace {

int32_t s_wst_full = -1;

// The environment variable is read on the first call and the answer kept, so later changes to it
// have no effect. Only a value starting with 1 turns it on.
bool wst_full() {
    if (s_wst_full < 0) {
        const char* v = std::getenv("PSX_GL_WIDE_STENCIL_FULL");
        s_wst_full = (v && v[0] == '1') ? 1 : 0;
    }
    return s_wst_full == 1;
}

// Surface widths, pads and stale regions are kept in unscaled VRAM pixels and multiplied by this
// where GL needs real ones.
int32_t S() { return rs.out_scale; }

// Redraws a feedback sprite from a previous frame buffer's wide surface, with
// the texel rules of the textured program (transparent 0, 5-bit colour, modulation).
struct FeedbackProgram {
    GLuint id = 0;
    bool tried = false;
    GLint u_rect = -1, u_size = -1, u_src = -1, u_dst_scale = -1, u_src_delta = -1, u_mod = -1, u_raw = -1,
          u_accurate = -1;
};

FeedbackProgram s_fb_prog;

// Needs no vertex buffer: vertex numbers 0 to 3 of a strip become the corners (0,0), (1,0), (0,1),
// (1,1) of u_rect. On a surface 400 wide, column 100 maps to 100 / 400 * 2 - 1 = -0.5.
constexpr const char* kFeedbackVs = R"(#version 330 core
uniform vec4 u_rect;
uniform vec2 u_size;
void main() {
    vec2 corner = vec2(float(gl_VertexID & 1), float((gl_VertexID >> 1) & 1));
    vec2 p = mix(u_rect.xy, u_rect.zw, corner);
    gl_Position = vec4(p / u_size * 2.0 - 1.0, 0.0, 1.0);
}
)";

// Turns the fragment back into unscaled pixels, adds the source offset and scales by the source's
// own height, so the source may have another scale than the target. Black with alpha below 0.5 is
// dropped. An 8-bit 132 becomes level 16, written as 128/255 in accurate mode and 16/31 otherwise.
// Modulation by 128 is almost neutral (256/255).
constexpr const char* kFeedbackFs = R"(#version 330 core
uniform sampler2D u_src;
uniform float u_dst_scale;
uniform vec2 u_src_delta;
uniform vec3 u_mod;
uniform int u_raw;
uniform int u_accurate;
out vec4 o_color;
void main() {
    vec2 n = gl_FragCoord.xy / u_dst_scale + u_src_delta;
    float scale = float(textureSize(u_src, 0).y) / 512.0;
    vec4 t = texelFetch(u_src, ivec2(n * scale), 0);
    if (t.a < 0.5 && t.r == 0.0 && t.g == 0.0 && t.b == 0.0) discard;
    vec3 k = floor(floor(t.rgb * 255.0 + 0.5) / 8.0);
    vec3 c = u_accurate != 0 ? k * 8.0 / 255.0 : k / 31.0;
    if (u_raw == 0) c = clamp(c * u_mod / 255.0 * 2.0, 0.0, 1.0);
    o_color = vec4(c, 1.0);
}
)";

// tried is set before the build, so a program that fails is not built again for each rectangle,
// until wide_free_all resets the record. Callers must check id for 0.
FeedbackProgram& feedback_program() {
    FeedbackProgram& p = s_fb_prog;
    if (p.tried) return p;
    p.tried = true;
    p.id = build_program_ex(kFeedbackVs, kFeedbackFs, 0);
    if (!p.id) return p;
    p.u_rect = gl.GetUniformLocation(p.id, "u_rect");
    p.u_size = gl.GetUniformLocation(p.id, "u_size");
    p.u_src = gl.GetUniformLocation(p.id, "u_src");
    p.u_dst_scale = gl.GetUniformLocation(p.id, "u_dst_scale");
    p.u_src_delta = gl.GetUniformLocation(p.id, "u_src_delta");
    p.u_mod = gl.GetUniformLocation(p.id, "u_mod");
    p.u_raw = gl.GetUniformLocation(p.id, "u_raw");
    p.u_accurate = gl.GetUniformLocation(p.id, "u_accurate");
    return p;
}

// Regions are left, top, right, bottom with the last two exclusive, so four zeros are an empty
// region.
bool stale_empty(const int32_t* r) { return r[0] >= r[2] || r[1] >= r[3]; }

// Keeps one bounding box per slot, which may cover clean area but loses no stale part:
// (10,10,20,20) with (100,0,110,5) becomes (10,0,110,20). An empty box is replaced, because
// merging with its zeros would stretch the result to the corner.
void stale_merge(int32_t slot, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    int32_t* r = wide.stale[slot];
    if (x0 >= x1 || y0 >= y1) return;
    if (stale_empty(r)) {
        r[0] = x0, r[1] = y0, r[2] = x1, r[3] = y1;
        return;
    }
    r[0] = std::min(r[0], x0), r[1] = std::min(r[1], y0), r[2] = std::max(r[2], x1), r[3] = std::max(r[3], y1);
}

// Must match the levels the feedback shader writes, so cleared and redrawn pixels agree: 31
// becomes 248/255 in accurate mode and 1.0 otherwise.
float channel(int32_t c) { return settings.accurate ? float(c * 8) / 255.0f : float(c) / 31.0f; }

// Takes x, top, w and bottom in scaled pixels, bottom exclusive. Bit 15 of the colour goes to both
// alpha and the stencil, which keeps the two in step, so no stale region has to be noted.
void clear_rows(GLuint fbo, int32_t x, int32_t top, int32_t w, int32_t bottom, uint16_t colour) {
    gl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
    gl.Viewport(0, 0, wide.w * S(), kVramH * S());
    gl.Enable(GL_SCISSOR_TEST);
    gl.Scissor(x, top, w, bottom - top);
    gl.ClearColor(channel(colour & 31), channel((colour >> 5) & 31), channel((colour >> 10) & 31),
                  (colour & 0x8000) ? 1.0f : 0.0f);
    // glClear obeys the stencil write mask, and drawing code narrows that mask to single bits, so
    // it is opened fully first.
    gl.StencilMask(0xFF);
    gl.ClearStencil((colour & 0x8000) ? 1 : 0);
    gl.Clear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    gl.Disable(GL_SCISSOR_TEST);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Rows of the drawing area, narrowed to no less than 0 and no more than 511.
void area_rows(int32_t* top, int32_t* bottom) {
    *top = std::max(gs.area_y1, 0);
    *bottom = std::min(gs.area_y2, kVramH - 1);
}

}  // namespace

// The widescreen layer's local viewport width and full-composite flag; the
// render thread reads the copies recorded with the frame instead, because the
// emulation thread may already be changing the live ones.
static void wide_ws_state(int32_t* viewport_w, int32_t* full) {
    if (rt_on_render_thread()) {
        rth_ws_state(nullptr, viewport_w, full);
        return;
    }
    *viewport_w = gpu_ws_netplay_local_viewport_width();
    *full = gpu_ws_background_requires_full_composite();
}

// True when the centre columns may be left out of the wide drawing and copied from VRAM afterwards
// by wide_blit_center. That needs a centre between the margins (width 400 with offset 40 leaves
// 320) and no view, local viewport or full composite that changes it.
bool wide_fast_path() {
    if (!settings.wide_fast || wide.w <= 0 || 2 * wide.off >= wide.w || wide.view_on) return false;
    int32_t viewport_w = 0, full = 0;
    wide_ws_state(&viewport_w, &full);
    return viewport_w <= 0 && !full;
}

// True when all vertices lie in the columns that the centre copy will fill. The x coordinate must
// be the first float of each vertex. With width 400, offset 40 and base 0 the accepted range is 0
// to 320, both ends included.
bool wide_batch_in_centre(const float* v, int32_t count, int32_t floats) {
    if (count <= 0 || !wide_fast_path()) return false;
    const float lo = float(wide.cur_base), hi = float(wide.cur_base + wide.w - 2 * wide.off);
    for (int32_t i = 0; i < count; ++i) {
        const float x = v[size_t(i) * size_t(floats)];
        if (x < lo || x > hi) return false;
    }
    return true;
}

// Copies the centre of the picture from VRAM's surfaces to surface column wide.off; outside the
// fast path it does nothing. Readers of a whole wide surface call it first, since the centre there
// may be out of date.
void wide_blit_center(GLuint fbo, int32_t x, int32_t y0, int32_t y1) {
    y0 = std::max(y0, 0), y1 = std::min(y1, kVramH);
    if (!fbo || !wide_fast_path() || y0 >= y1) return;
    const int32_t slot = wide_slot_of(fbo);
    const int32_t W = wide.w, o = wide.off, cw = W - 2 * o;
    // The copy moves colour but no stencil, so the centre's stencil no longer matches and is
    // marked.
    if (slot >= 0) wst_add(slot, std::max(o, 0), y0, std::min(W, W - o), y1);
    const int32_t s = S(), hs = rs.hr_scale, O = rs.out_scale;
    // Blits are clipped by the scissor box, so a leftover one would cut the copy.
    gl.Disable(GL_SCISSOR_TEST);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, fbo);
    // Copies VRAM columns [c0, c1) of a source whose column 0 is VRAM column origin at scale k.
    auto copy = [&](GLuint src, int32_t origin, int32_t k, int32_t c0, int32_t c1) {
        // A tile beside the centre gives an empty or reversed range after clipping, and GL would
        // draw a reversed one mirrored.
        if (c0 >= c1) return;
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, src);
        gl.BlitFramebuffer((c0 - origin) * k, y0 * k, (c1 - origin) * k, y1 * k, (o + c0 - x) * s, y0 * s,
                           (o + c1 - x) * s, y1 * s, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    };
    // Outside window mode the hi-res VRAM surface holds everything. In window mode one tile
    // covering the whole centre is preferred.
    if (!rs.hiw) {
        copy(rs.hr_fbo, 0, hs, x, x + cw);
    } else if (const Tile* t = hiw_ensure(x, x + cw)) {
        copy(t->fbo, t->x0, O, x, x + cw);
    } else {
        // No single tile covers the centre, so the whole of it comes from the VRAM surface first
        // and the overlapping tile parts are laid over it; the reverse order would hide the tiles.
        copy(rs.hr_fbo, 0, hs, x, x + cw);
        for (int32_t i = 0; i < rs.tile_n; ++i) {
            const Tile& tile = rs.tiles[i];
            copy(tile.fbo, tile.x0, O, std::max(x, tile.x0), std::min(x + cw, tile.x1));
        }
    }
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
}

// A change to a wide surface outside VRAM's columns (its margins) marks its
// rows at the nearest VRAM column: the wide present tests whole bands.
void wide_mark_rows(int32_t x, int32_t y0, int32_t y1) {
    const int32_t c = std::clamp(x, 0, kVramW - 1);
    if (present_mark(c, y0, c, y1)) ++coh.probe_dirty_marks;
}

// A draw outside the drawing area's columns still lands in the current wide
// surface when its columns reach it there.
void wide_mark_prim(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    const int32_t xoff = wide_mirror_xoff();
    if (!wide.cur || x1 + xoff < 0 || x0 + xoff >= wide.w) return;
    wide_mark_rows(x0, y0, y1);
}

int32_t wide_current() { return wide.cur != 0; }
int32_t wide_projected_shift() { return wide_mirror_xoff(); }
int32_t wide_width() { return wide.w; }

// How much larger the slot's texture is than the part in use. Allocated at scale 4 and drawn at 2
// gives 2.0, by which callers multiply the source size so that coordinates still hit the drawn
// part. slot must be 0 to 3.
float wide_extent(int32_t slot) {
    return wide.as[slot] > S() && S() >= 1 ? float(wide.as[slot]) / float(S()) : 1.0f;
}

// An fbo of 0 gives -1 rather than the first free slot, whose fbo is also 0.
int32_t wide_slot_of(GLuint fbo) {
    for (int32_t i = 0; i < 4; ++i)
        if (fbo && wide.fbo[i] == fbo) return i;
    return -1;
}

// Makes colour texture, depth-stencil buffer and frame buffer together. If the frame buffer cannot
// be completed, all three are deleted and zeroed, so a failed slot still counts as free.
int32_t wide_alloc_surface(int32_t scale, GLuint* tex, GLuint* rb, GLuint* fbo) {
    const int32_t w = wide.w * scale, h = kVramH * scale;
    *tex = make_tex(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
    gl.BindTexture(GL_TEXTURE_2D, *tex);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    gl.GenRenderbuffers(1, rb);
    gl.BindRenderbuffer(GL_RENDERBUFFER, *rb);
    gl.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
    gl.BindRenderbuffer(GL_RENDERBUFFER, 0);
    if (!make_fbo(fbo, *tex, *rb)) {
        gl.DeleteFramebuffers(1, fbo);
        gl.DeleteTextures(1, tex);
        gl.DeleteRenderbuffers(1, rb);
        *tex = *rb = *fbo = 0;
        return 0;
    }
    gl.BindFramebuffer(GL_FRAMEBUFFER, *fbo);
    // glClear obeys the scissor box and the stencil and depth write masks, so all are opened
    // first; otherwise state left by earlier drawing would keep parts of the new surface
    // undefined.
    gl.Disable(GL_SCISSOR_TEST);
    gl.ClearColor(0, 0, 0, 0);
    gl.StencilMask(0xFF);
    gl.ClearStencil(0);
    gl.DepthMask(GL_TRUE);
    gl.ClearDepth(1.0);
    gl.Clear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    return 1;
}

// Drops all four surfaces and the current target but leaves wide.w and wide.off alone. Without a
// context it makes no GL calls and just forgets the names.
void wide_free_all() {
    // Queue entries hold frame buffer names (see hiw_wide_set), so they have to be drawn before
    // those names are deleted.
    if (rs.ctx) hiw_flush_queue();
    // The feedback program belongs to the context; it is built again on first use.
    if (rs.ctx && s_fb_prog.id) gl.DeleteProgram(s_fb_prog.id);
    s_fb_prog = FeedbackProgram{};
    for (int32_t i = 0; i < 4; ++i) {
        if (rs.ctx) {
            gl.DeleteFramebuffers(1, &wide.fbo[i]);
            gl.DeleteTextures(1, &wide.tex[i]);
            gl.DeleteRenderbuffers(1, &wide.rb[i]);
        }
        wide.fbo[i] = wide.tex[i] = wide.rb[i] = 0;
        wide.base[i] = -1;
        wide.as[i] = 0;
        std::fill(wide.stale[i], wide.stale[i] + 4, 0);
        wide.dyn_y0[i] = wide.dyn_y1[i] = 0;
    }
    wide.cur = 0;
}

// Looks up without creating, for callers that must know whether a picture was drawn at this
// column. Returns 0 when there is none.
GLuint wide_fbo_at(int32_t x) {
    if (wide.w <= 0) return 0;
    for (int32_t i = 0; i < 4; ++i)
        if (wide.fbo[i] && wide.base[i] == x) return wide.fbo[i];
    return 0;
}

// Finds the surface for a VRAM column or creates it in a free slot. Nothing is evicted: with all
// four slots taken, another column gets 0 until wide_free_all runs, and callers then do without a
// wide surface.
GLuint wide_fbo_for(int32_t x) {
    if (wide.w <= 0) return 0;
    if (const GLuint fbo = wide_fbo_at(x)) return fbo;
    const int32_t M = std::max(rs.out_scale, rs.alloc_scale);
    if (rs.max_dim > 0 && (wide.w * M > rs.max_dim || kVramH * M > rs.max_dim)) {
        // Logged once, since the refusal repeats at each request; glb_wide_configure allows the
        // message again when the width changes.
        if (!wide.refused_logged)
            log_line("lumivane: GL native-wide surface %dx%d at %dx exceeds the GPU limit %d; presenting 4:3\n",
                     wide.w * M, kVramH * M, M, rs.max_dim);
        wide.refused_logged = true;
        return 0;
    }
    for (int32_t i = 0; i < 4; ++i) {
        if (wide.fbo[i]) continue;
        if (!wide_alloc_surface(S(), &wide.tex[i], &wide.rb[i], &wide.fbo[i])) return 0;
        wide.as[i] = S();
        wide.base[i] = x;
        std::fill(wide.stale[i], wide.stale[i] + 4, 0);
        wide.dyn_y0[i] = wide.dyn_y1[i] = 0;
        return wide.fbo[i];
    }
    return 0;
}

// Sets up the current wide surface as the target, limited to the drawing rows and to the columns
// between the pads. The program must already be bound, because uniforms go to the bound one. A
// location of -1 is ignored by GL, which lets the feedback rectangle use this too.
void wide_target_begin(int32_t xoff, GLint offset_loc, GLint half_loc) {
    if (coh.ws_ablate != 3) gl.BindFramebuffer(GL_FRAMEBUFFER, wide.cur);
    gl.Viewport(0, 0, wide.w * S(), kVramH * S());
    gl.Enable(GL_SCISSOR_TEST);
    int32_t top = 0, bottom = 0;
    area_rows(&top, &bottom);
    // The bottom row is inclusive, so 0 to 239 gives 240. An inverted area gives height 0, and
    // nothing is drawn.
    const int32_t h = bottom >= top ? bottom - top + 1 : 0;
    gl.Scissor(wide.pad_l * S(), top * S(), std::max(0, wide.w - wide.pad_l - wide.pad_r) * S(), h * S());
    gl.Uniform1f(offset_loc, float(xoff));
    gl.Uniform1f(half_loc, float(wide.w) / 2.0f);
}

// Added to a VRAM column to get its column in the current surface: offset 40, shift 0 and base 320
// give -280, so column 320 lands at 40.
int32_t wide_mirror_xoff() { return wide.off + wide.shift - wide.cur_base; }

// Puts the VRAM mapping back into the program's uniforms, which keep their values between draws
// and would otherwise displace the next VRAM batch. The target frame buffer is left as it is.
void wide_end_mirror(GLuint program, GLint offset_loc, GLint half_loc) {
    gl.UseProgram(program);
    gl.Uniform1f(offset_loc, 0.0f);
    gl.Uniform1f(half_loc, float(kVramW) / 2.0f);
    wide_apply_stretch(program, 1.0f, 0.0f);
}

void wide_stretch_for_gate(int32_t gate, float* factor, float* centre) {
    *factor = 1.0f;
    *centre = 0.0f;
    if (wide.w <= 0 || gate == 0 || 2 * wide.off >= wide.w) return;
    const BackdropStretch s = backdrop_stretch();
    if (!s.active) return;
    // A backdrop drawn for the 4:3 columns is spread over the whole wide surface.
    const int32_t narrow = wide.w - 2 * wide.off;
    // Without a percentage the factor is the one that fills the surface: 400 / 320 = 1.25 for
    // width 400 and offset 40. A percentage of 120 gives 1.2.
    float f = s.pct <= 0 ? float(wide.w) / float(narrow) : float(s.pct) / 100.0f;
    // For gate 2 the negative sign is a marker, not a mirror: the middle stays in place and only
    // columns beyond it are spread, as stretched_x shows. Without its own percentage the edge uses
    // the ordinary factor.
    if (gate == 2) f = -(s.edge_pct > 0 ? float(s.edge_pct) / 100.0f : f);
    if (f == 1.0f) return;
    *factor = f;
    *centre = float(narrow) / 2.0f + float(wide.cur_base);
    ++wide.stretched;
}

// The program must be bound, and one that is not the geometry program is taken to be the textured
// one.
void wide_apply_stretch(GLuint program, float factor, float centre) {
    const bool geo = program == rs.geo.id;
    gl.Uniform1f(geo ? rs.geo.u_xscale : rs.tex.u_xscale, factor);
    gl.Uniform1f(geo ? rs.geo.u_xcenter : rs.tex.u_xcenter, centre);
}

// Copies the target, offset, stretch and scissor into the queue entry, because the entry is drawn
// later, when the current target or view may already be different.
void hiw_wide_set(QueueEntry* e, int32_t gate) {
    e->wide_fbo = wide.cur;
    e->wide_xoff = wide_mirror_xoff();
    wide_stretch_for_gate(gate, &e->stretch, &e->centre);
    // In window mode the box spans the full width and uses the rows stored in the entry. Otherwise
    // it follows the pads and the live drawing area. Both row limits are inclusive, hence the + 1.
    if (rs.hiw) {
        e->sc_x = 0, e->sc_w = wide.w;
        e->sc_y = std::max(e->area_y1, 0);
        e->sc_h = std::max(std::min(e->area_y2 + 1, kVramH) - e->sc_y, 0);
        return;
    }
    int32_t top = 0, bottom = 0;
    area_rows(&top, &bottom);
    e->sc_x = wide.pad_l, e->sc_w = std::max(0, wide.w - wide.pad_l - wide.pad_r);
    e->sc_y = top, e->sc_h = bottom >= top ? bottom - top + 1 : 0;
}

// A stretched draw's columns as the geometry program maps them.
static float stretched_x(float x, float f, float c) {
    if (f > 0.0f) return (x - c) * f + c;
    // With width 400, factor -1.25 and centre 160, h is 160, so columns 0 to 320 stay put while
    // -10 moves to -12.5 and 330 to 332.5.
    const float h = float(wide.w) * -0.5f / f, l = c - h, r = c + h;
    if (x < l) return l - (x - l) * f;
    if (x > r) return r - (x - r) * f;
    return x;
}

// Notes the area of a draw made without mask checking as stale. Each vertex must begin with x and
// y. The box is widened by about two pixels a side for rasterisation: x from 10 to 20 with offset
// 40 marks columns 48 to 63, the last one exclusive.
void wst_note_draw(GLuint fbo, const float* v, int32_t count, int32_t floats, int32_t xoff, int32_t mask_check,
                   float factor, float centre) {
    const int32_t slot = wide_slot_of(fbo);
    if (slot < 0 || count <= 0 || mask_check) return;
    float x0 = v[0], x1 = v[0], y0 = v[1], y1 = v[1];
    for (int32_t i = 1; i < count; ++i) {
        const float* p = v + size_t(i) * size_t(floats);
        x0 = std::min(x0, p[0]), x1 = std::max(x1, p[0]);
        y0 = std::min(y0, p[1]), y1 = std::max(y1, p[1]);
    }
    // The stretch keeps the order of columns for either sign of factor, so mapping the two
    // extremes is enough.
    if (factor != 1.0f) {
        x0 = stretched_x(x0, factor, centre);
        x1 = stretched_x(x1, factor, centre);
    }
    stale_merge(slot, std::max(0, xoff + int32_t(std::floor(x0)) - 2),
                std::max(0, int32_t(std::floor(y0)) - 2), std::min(wide.w, xoff + int32_t(std::ceil(x1)) + 3),
                std::min(kVramH, int32_t(std::ceil(y1)) + 3));
}

// Ignores a slot of -1, so the result of wide_slot_of can be passed in unchecked, and clips the
// box to the surface.
void wst_add(int32_t slot, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    if (slot < 0 || slot > 3) return;
    stale_merge(slot, std::max(x0, 0), std::max(y0, 0), std::min(x1, wide.w), std::min(y1, kVramH));
}

namespace {

// An empty region counts as success, so a caller can pass a margin that the stale box does not
// reach. False means the rebuild was refused and the region must stay marked.
bool rebuild_region(int32_t slot, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    if (x0 >= x1 || y0 >= y1) return true;
    const int32_t s = S();
    return rebuild_target_stencil_tiled(wide.fbo[slot], wide.w * s, kVramH * s, x0 * s, y0 * s, (x1 - x0) * s,
                                        (y1 - y0) * s);
}

}  // namespace

void wst_rebuild(int32_t slot, int32_t margins_only) {
    int32_t* r = wide.stale[slot];
    if (stale_empty(r)) return;
    const int32_t W = wide.w, o = wide.off;
    // A rebuild refused for want of scratch space leaves the region marked, so
    // the next masked draw tries again instead of trusting a stale stencil.
    if (margins_only && o > 0 && o < W - o) {
        // With width 400, offset 40 and a stale box across the whole width, columns 0 to 40 and
        // 360 to 400 are rebuilt and 40 to 360 stay marked.
        const bool left = rebuild_region(slot, r[0], r[1], std::min(r[2], o), r[3]);
        const bool right = rebuild_region(slot, std::max(r[0], W - o), r[1], r[2], r[3]);
        if (!left || !right) return;
        // The centre part remains noted for a later full rebuild; a box that lay wholly in one
        // margin is now finished and is emptied.
        if (r[0] < W - o && r[2] > o) {
            r[0] = std::max(r[0], o);
            r[2] = std::min(r[2], W - o);
        } else {
            std::fill(r, r + 4, 0);
        }
        return;
    }
    if (rebuild_region(slot, r[0], r[1], r[2], r[3])) std::fill(r, r + 4, 0);
}

// Brings the current surface's stencil up to date before a draw that tests the mask. It does
// nothing at scale 1 or with the full-rebuild switch on, where wide_rebuild_stencils renews whole
// surfaces instead.
void wide_stencil_ready() {
    if (!wide.cur || !gs.mask_check || S() <= 1 || wst_full()) return;
    const int32_t slot = wide_slot_of(wide.cur);
    if (slot < 0 || stale_empty(wide.stale[slot])) return;
    // In the fast path the centre is replaced by the centre copy before it is shown.
    if (wide_fast_path()) return;
    // Queued draws may still be waiting for this surface; if they ran after the rebuild, the
    // stencil would be out of date again.
    hiw_flush_queue();
    wst_rebuild(slot, 0);
}

// At scale 1 each surface is rebuilt whole, and its stale box is emptied only on success. Above
// that only stale boxes are rebuilt, unless the full switch first widens them to the whole
// surface.
void wide_rebuild_stencils(bool scale_above_one) {
    const int32_t margins_only = wide_fast_path() && !wst_full();
    for (int32_t i = 0; i < 4; ++i) {
        if (!wide.fbo[i]) continue;
        if (!scale_above_one) {
            if (rebuild_target_stencil(wide.fbo[i], wide.w * S(), kVramH * S()))
                std::fill(wide.stale[i], wide.stale[i] + 4, 0);
            continue;
        }
        if (wst_full() && wide.w > 0) {
            int32_t* r = wide.stale[i];
            r[0] = 0, r[1] = 0, r[2] = wide.w, r[3] = kVramH;
        }
        wst_rebuild(i, margins_only);
    }
}

// Post effects see the wide surface, and the 4:3 centre in the hi-res VRAM
// surface when the fast path left the centre there.
void wide_postfx(int32_t slot, int32_t base, int32_t y, int32_t h, const GlViewport& v, int32_t real)
{
    const float f = wide_extent(slot);
    postfx_note_source(wide.fbo[slot], wide.tex[slot], 0, y, wide.w, h, float(wide.w) * f, float(kVramH) * f);
    const int32_t centre = wide.w - 2 * wide.off;
    if (wide_fast_path() && centre > 0)
        wide_postfx_note_centre(base, y, centre, h);
    postfx_present(1, real, v.x, v.y, v.w, v.h);
}

}  // namespace glr

using namespace glr;

extern "C" {

// Pending draws are flushed first because they depend on the old width and surfaces. A new width
// frees the surfaces, whose textures have that size, and with them the current target, so a target
// has to be set again. A change of offset alone keeps them. A width of 0 or less turns wide
// drawing off.
void glb_wide_configure(int32_t width, int32_t offset) {
    if (!rs.usable) return;
    flush_flat(SITE_WIDE);
    flush_tex(SITE_WIDE);
    hiw_flush_queue();
    if (width <= 0) {
        wide_free_all();
        wide.w = wide.off = 0;
        return;
    }
    if (width != wide.w) {
        wide_free_all();
        wide.refused_logged = false;
    }
    wide.w = width;
    wide.off = offset;
}

// Batches are flushed before the values change, because shift and pads are read when a batch is
// drawn, not when it is filled. Turning the view off forces zeros, and repeating the same values
// costs no flush.
void glb_wide_set_view(int32_t on, int32_t shift, int32_t pad_left, int32_t pad_right) {
    if (!on) shift = pad_left = pad_right = 0;
    if (on == wide.view_on && shift == wide.shift && pad_left == wide.pad_l && pad_right == wide.pad_r) return;
    flush_batches(SITE_WIDE);
    wide.view_on = on;
    wide.shift = shift;
    wide.pad_l = pad_left;
    wide.pad_r = pad_right;
}

// Open batches belong to the old target, so they are drawn before the switch. If no surface can be
// had, cur becomes 0 and wide drawing stops while VRAM drawing goes on.
void glb_wide_set_target(int32_t x) {
    if (!rs.usable) {
        wide.cur = 0;
        return;
    }
    flush_batches(SITE_WIDE);
    wide.cur = wide_fbo_for(x);
    wide.cur_base = x;
}

void glb_wide_disable_target(void) {
    flush_batches(SITE_WIDE);
    wide.cur = 0;
}

void glb_wide_clear(int32_t x, int32_t y, int32_t h, uint16_t colour) {
    if (!rs.usable || coh.ws_ablate == 1) return;
    flush_tex(SITE_WIDE);
    hiw_flush_queue();
    const GLuint fbo = wide_fbo_for(x);
    if (!fbo) return;
    // Clipped after scaling: y -8 and height 16 at scale 2 clear pixel rows 0 to 16.
    const int32_t top = std::max(y * S(), 0), bottom = std::min((y + h) * S(), kVramH * S());
    if (top >= bottom) return;
    clear_rows(fbo, 0, top, wide.w * S(), bottom, colour);
    wide_mark_rows(x, y, y + h - 1);
}

// Bit 0 of flags clears the left margin and bit 1 the right. At scale 2 with width 400 and offset
// 40 these are pixel columns 0 to 80 and 720 to 800. Margins that would meet in the middle are
// refused.
void glb_wide_clear_margins(int32_t x, int32_t y, int32_t h, uint16_t colour, int32_t flags) {
    if (!rs.usable || coh.ws_ablate == 1 || wide.off <= 0) return;
    flush_batches(SITE_WIDE);
    hiw_flush_queue();
    const GLuint fbo = wide_fbo_for(x);
    if (!fbo) return;
    const int32_t m = wide.off * S(), W = wide.w * S();
    const int32_t top = std::max(y * S(), 0), bottom = std::min((y + h) * S(), kVramH * S());
    if (top >= bottom || 2 * m >= W) return;
    if (flags & 1) clear_rows(fbo, 0, top, m, bottom, colour);
    if (flags & 2) clear_rows(fbo, W - m, top, m, bottom, colour);
    if (flags & 3) wide_mark_rows(x, y, y + h - 1);
}

// Reads a wide picture back at one pixel per VRAM pixel and returns its width, or 0 on failure.
// dst needs h rows of pitch_bytes, each with room for wide.w pixels of four bytes.
int32_t glb_render_wide_display(uint32_t* dst, int32_t pitch_bytes, int32_t base, int32_t y, int32_t h) {
    if (!rs.usable || !dst || wide.w <= 0 || h <= 0) return 0;
    flush_batches(SITE_WIDE);
    hiw_flush_queue();
    const int32_t slot = wide_slot_of(wide_fbo_for(base));
    if (slot < 0) return 0;
    wide_blit_center(wide.fbo[slot], base);
    const int32_t s = S(), W = wide.w;
    std::vector<uint32_t> rows(size_t(W) * s * size_t(h) * s);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, wide.fbo[slot]);
    gl.ReadPixels(0, y * s, W * s, h * s, GL_RGBA, GL_UNSIGNED_BYTE, rows.data());
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    for (int32_t r = 0; r < h; ++r) {
        uint32_t* out = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(dst) + size_t(r) * size_t(pitch_bytes));
        // One pixel is taken from each scaled block, without averaging: at scale 4, output row 2
        // and column 3 come from row 8 and column 12.
        const uint32_t* in = rows.data() + size_t(r) * s * size_t(W) * s;
        for (int32_t c = 0; c < W; ++c) {
            const uint32_t p = in[size_t(c) * s];
            // RGBA bytes to 0xAARRGGBB with full alpha.
            out[c] = 0xFF000000u | ((p & 0xFF) << 16) | (p & 0xFF00) | ((p >> 16) & 0xFF);
        }
    }
    return W;
}

// The size is written even when the call fails, so a null dst can be used to ask for it. The
// needed bytes are computed in 64 bits; width 400 needs 400 * 512 * 4 = 819200.
int32_t glb_wide_dump_full(uint32_t* dst, int32_t capacity_bytes, int32_t* out_w, int32_t* out_h, int32_t base) {
    if (out_w) *out_w = wide.w;
    if (out_h) *out_h = kVramH;
    if (!dst || wide.w <= 0 || int64_t(capacity_bytes) < int64_t(wide.w) * kVramH * 4) return 0;
    return glb_render_wide_display(dst, wide.w * 4, base, 0, kVramH) ? 1 : 0;
}

// The argument array holds source base, source x and y, target x and y, width, height, three
// modulation levels, the raw flag and the blend mode, where a negative mode means no blending.
void glb_wide_feedback_rect(const int32_t* a) {
    const int32_t src_base = a[0], src_x = a[1], src_y = a[2], dst_x = a[3], dst_y = a[4], w = a[5], h = a[6];
    if (h <= 0 || w <= 0 || !rs.usable || !wide.cur || wide.w <= 0) return;
    flush_batches(SITE_WIDE);
    hiw_flush_queue();
    int32_t src = -1;
    for (int32_t i = 0; i < 4; ++i)
        if (wide.fbo[i] && wide.base[i] == src_base) src = i;
    // The source must be another surface, because sampling a texture while drawing to it is
    // undefined in GL.
    if (src < 0 || wide.fbo[src] == wide.cur) return;
    FeedbackProgram& p = feedback_program();
    if (!p.id) return;
    gl.UseProgram(p.id);
    wide_target_begin(0, -1, -1);
    gl.Disable(GL_STENCIL_TEST);
    // The target's column in the current surface. The source offset set below takes it to src_x -
    // src_base plus the same margin and shift: target 330 on base 320 and source 10 on base 0 both
    // lie at column 50 with offset 40.
    const int32_t D = wide.shift + dst_x + wide.off - wide.cur_base;
    gl.Uniform4f(p.u_rect, float(D), float(dst_y), float(D + w), float(dst_y + h));
    gl.Uniform2f(p.u_size, float(wide.w), float(kVramH));
    gl.Uniform1f(p.u_dst_scale, float(S()));
    gl.Uniform2f(p.u_src_delta, float(src_x + wide.cur_base - src_base - dst_x), float(src_y - dst_y));
    gl.Uniform3f(p.u_mod, float(a[7]), float(a[8]), float(a[9]));
    gl.Uniform1i(p.u_raw, a[10] ? 1 : 0);
    gl.Uniform1i(p.u_accurate, settings.accurate ? 1 : 0);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, wide.tex[src]);
    gl.Uniform1i(p.u_src, 0);
    const int32_t blend = a[11];
    // Mode 0 averages source and target, 1 adds, 2 subtracts the source from the target and 3 adds
    // a quarter of the source. Accurate mode uses 128/255 and 64/255 as weights. Alpha is taken
    // from the source in all of them, so it ends as 1.
    if (blend >= 0) {
        gl.Enable(GL_BLEND);
        gl.BlendEquationSeparate(blend == 2 ? GL_FUNC_REVERSE_SUBTRACT : GL_FUNC_ADD, GL_FUNC_ADD);
        const float half = settings.accurate ? 128.0f / 255.0f : 0.5f, quarter = settings.accurate ? 64.0f / 255.0f : 0.25f;
        if (blend == 0) {
            gl.BlendColor(0, 0, 0, half);
            gl.BlendFuncSeparate(GL_CONSTANT_ALPHA, GL_CONSTANT_ALPHA, GL_ONE, GL_ZERO);
        } else if (blend == 3) {
            gl.BlendColor(0, 0, 0, quarter);
            gl.BlendFuncSeparate(GL_CONSTANT_ALPHA, GL_ONE, GL_ONE, GL_ZERO);
        } else {
            gl.BlendFuncSeparate(GL_ONE, GL_ONE, GL_ONE, GL_ZERO);
        }
    }
    gl.BindVertexArray(rs.vao_empty);
    gl.DrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    gl.Disable(GL_BLEND);
    gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    gl.Disable(GL_SCISSOR_TEST);
    gl.BindVertexArray(0);
    gl.UseProgram(0);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    // Colour was written with alpha 1 but the stencil was not updated.
    wst_add(wide_slot_of(wide.cur), std::max(D, 0), std::max(dst_y, 0), std::min(wide.w, D + w),
            std::min(dst_y + h, kVramH));
    wide_mark_rows(dst_x, dst_y, dst_y + h - 1);
}

int32_t gl_renderer_wide_width(void) { return wide.w; }

// In record mode the present is only noted for the render thread; if the record is refused, this
// thread acquires the renderer and presents directly. A return of 0 means there is no wide picture
// to show, 1 that the request was handled, even if nothing was drawn.
int32_t gl_renderer_present_wide_fbo(int32_t base, int32_t y, int32_t h, int32_t smooth) {
    if (rth_record_mode()) {
        if (!rs.usable || !rth_mirror_wide_at(base)) return 0;
        const int32_t args[4] = {base, y, h, smooth};
        if (rth_record_present(RTH_PRESENT_WIDE, 4, args)) {
            note_present(timeline_kind::PRESENT, 1, y, base);
            return 1;
        }
        gl_rth_acquire("present_oversize");
    }
    gl_renderer_render_thread_sync("present_wide");
    int32_t W = 0, H = 0;
    if (!have_context() || !rs.usable || wide.w <= 0) return 0;
    fmv_hd_reset_tracking();
    flush_batches(SITE_PRESENT);
    hiw_flush_queue();
    gl_renderer_flush_cpu_uploads();
    // Only a frame buffer drawn as a wide target has a picture there; any other is shown from VRAM.
    const int32_t slot = wide_slot_of(wide_fbo_at(base));
    if (slot < 0) return 0;
    // A resolution step carries over only the lines shown since the last one.
    if (rs.dyn_ceiling) {
        const int32_t top = std::max(y, 0), bottom = std::min(y + h, kVramH);
        if (top < bottom) {
            int32_t &y0 = wide.dyn_y0[slot], &y1 = wide.dyn_y1[slot];
            // An empty range is started afresh, then widened: showing rows 0 to 240 and later 256
            // to 496 leaves 0 to 496.
            if (y0 >= y1) y0 = top, y1 = bottom;
            y0 = std::min(y0, top), y1 = std::max(y1, bottom);
        }
    }
    // Nothing to show anew. The pending resolution step is still applied, as on the other exits
    // below, so that an unchanging picture cannot hold it back.
    if (present_skip(1, base, y, wide.w, h)) {
        note_present(timeline_kind::PRESENT_SKIP, 1, y, base);
        ++coh.probe_skip;
        gl_perf_present_enter();
        dyn_apply_pending();
        return 1;
    }
    // Has to come before the capture and the quad below, since both read the wide surface, whose
    // centre may be missing until now.
    wide_blit_center(wide.fbo[slot], base);
    if (!window_size(&W, &H)) {
        dyn_apply_pending();
        return 1;
    }
    gl_perf_present_enter();
    note_present(timeline_kind::PRESENT, 1, y, base);
    const GlViewport v = window_fit_aspect(W, H, wide.w, h > 0 ? h : 240);
    present_begin(W, H, v, !(v.w == W && v.h == H));
    // Temporal blending (and the in-between images of render passes) takes wide frames from the wide surface.
    const bool dirty = present_rect_dirty(base, y, wide.w, h, true);
    // A non-zero result means the capture has taken the frame over, so the direct drawing and swap
    // in the other branch are skipped. The dirty state is read before this and cleared only after
    // the present.
    const int32_t taken =
        interp_capture(wide.fbo[slot], 0, y, wide.w, h, wide.w, smooth, 0, 1, base, y, dirty ? 1 : 0);
    if (taken) {
        hold_publish_interpolated(taken, wide.fbo[slot], 0, y, wide.w, h, wide.w, 0, smooth);
        interp_present_source_interval();
    } else {
        present_bezel(W, H, v);
        const float f = wide_extent(slot);
        present_target_quad(wide.tex[slot], 0, y, wide.w, h, smooth, float(wide.w) * f, float(kVramH) * f, v, 1,
                            1, S());
        if (postfx_active()) wide_postfx(slot, base, y, h, v, 1);
        pres_record(1, base, y, wide.w, h, v);
        gl_swap_with_osd();
    }
    // The wide picture spans whole bands, its margins included.
    present_clear_dirty(0, y, kVramW, h);
    present_done(1, base, y, wide.w, h);
    if (!taken) coh_write(GL_COH_PRESENT, 0, std::max(y, 0), wide.w - 1, std::min(y + h, kVramH) - 1);
    dyn_apply_pending();
    return 1;
}

}  // extern "C"

namespace glr {

// The fast path's centre, with its marks, is where the centre copy took it
// from: VRAM's hi-res surface, or in window mode the tile over the displayed
// columns (the 1x surface when no tile holds them).
void wide_postfx_note_centre(int32_t base, int32_t y, int32_t centre, int32_t h) {
    const Tile* t = nullptr;
    // Runs only in window mode, and a tile counts only if it holds the whole centre: base 320 with
    // 320 columns needs a tile from 320 or less to 640 or more.
    for (int32_t i = 0; rs.hiw && i < rs.tile_n; ++i)
        if (rs.tiles[i].x0 <= base && base + centre <= rs.tiles[i].x1) t = &rs.tiles[i];
    if (t)
        postfx_note_center(t->fbo, t->tex, base - t->x0, y, centre, h, float(t->x1 - t->x0), float(kVramH), wide.off,
                           wide.w);
    else
        postfx_note_center(rs.hr_fbo, rs.hr_tex, base, y, centre, h, float(kVramW), float(kVramH), wide.off, wide.w);
}

}  // namespace glr
