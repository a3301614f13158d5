// Dynamic resolution: the internal scale changes while the game runs without
// losing what VRAM holds. The displayed area and the drawing area are carried
// over at full detail; the rest of VRAM is re-seeded from a 1x copy.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"
#include "runtime/gpu/gpu.h"
#include "runtime/render/opengl/gl_internal.h"
#include "runtime/render/opengl/gl_shaders.h"

using namespace glr;

namespace glr {
namespace {

constexpr int32_t kMaxScale = 32;
constexpr uint64_t kMiB = 1ull << 20;
// A strip at scale S takes S * 64 rows of the scratch, so at 4x a strip is 256 texels tall however
// many lines the surface has.
constexpr int32_t kStripLines = 64;  // lines a wide surface is rescaled in place at a time

// Takes the first sub-pixel of each S x S block instead of averaging, so the 1x copy holds only
// colours and alpha bits that were really drawn. At 4x, pixel (10, 3) reads texel (40, 12).
const char* const kOneXFs = R"(#version 330
uniform sampler2D u_hr;
uniform int u_s;
out vec4 frag;
void main() { frag = texelFetch(u_hr, ivec2(gl_FragCoord.xy) * u_s, 0); }
)";
// The integer division repeats one 1x pixel over a whole block: at 3x, output columns 30 to 32 all
// read column 10.
const char* const kSeedFs = R"(#version 330
uniform sampler2D u_src;
uniform int u_s;
out vec4 frag;
void main() { frag = texelFetch(u_src, ivec2(gl_FragCoord.xy) / u_s, 0); }
)";
// Every new-scale sub-pixel reads the matching old-scale sub-pixel of the same VRAM pixel.
const char* const kRescaleFs = R"(#version 330
uniform sampler2D u_src;
uniform int u_old;
uniform int u_new;
uniform ivec2 u_off;
uniform ivec2 u_src_off;
out vec4 frag;
void main() {
    ivec2 d = ivec2(gl_FragCoord.xy) - u_off;
    ivec2 b = d / u_new;
    ivec2 r = d - b * u_new;
    frag = texelFetch(u_src, u_src_off + b * u_old + (r * u_old) / u_new, 0);
}
)";

// State of the feature across calls. The GL names belong to one context and are forgotten when a
// new one is made, while the on switch outlives contexts, so a choice made before a context exists
// takes effect in dyn_context_created. The lock covers stats alone; the ledger is handed out by
// reference.
struct Dyn {
    bool on = false;
    GLuint one_tex = 0, one_fbo = 0;
    GLuint one_prog = 0, seed_prog = 0, rescale_prog = 0;
    std::atomic<uint8_t> lock{0};
    GlDynresStats stats{};
    DynLedger ledger{};
};

Dyn dyn;

struct Rect {
    int32_t x, y, w, h;
};

bool timing_on()
{
    // Read once, at the first call; later changes to the variable have no effect. Unset, empty or
    // starting with 0 means off.
    static const bool on = [] {
        const char* v = std::getenv("PSX_DYNRES_TIMING");
        return v && v[0] && v[0] != '0';
    }();
    return on;
}

// Spins until the lock is free, so f must stay short and must not call with_stats itself, which
// would spin forever. The acquire and release pair makes one holder's writes visible to the next.
template <typename F>
void with_stats(F f)
{
    while (dyn.lock.exchange(1, std::memory_order_acquire)) {
    }
    f(dyn.stats);
    dyn.lock.store(0, std::memory_order_release);
}

double ms(uint64_t ticks) { return double(ticks) * 1000.0 / double(platform::performance_frequency()); }

// Cuts a rectangle to VRAM: {-8, 0, 320, 240} becomes {0, 0, 312, 240}. The width must shrink
// before x is zeroed. One that lies wholly outside comes back with a zero or negative size, which
// callers have to test.
Rect clip(Rect r)
{
    if (r.x < 0) r.w += r.x, r.x = 0;
    if (r.y < 0) r.h += r.y, r.y = 0;
    r.w = std::min(r.w, kVramW - r.x);
    r.h = std::min(r.h, kVramH - r.y);
    return r;
}

void draw_fullscreen(GLuint program)
{
    gl.UseProgram(program);
    gl.BindVertexArray(rs.vao_present);
    gl.DrawArrays(GL_TRIANGLES, 0, 3);
}

// GL queues work, so without this wait the timestamps in dyn_apply cover only the time spent
// issuing commands. The stall is paid only when timing was asked for.
void gpu_wait_if_timing()
{
    if (timing_on()) gl.Finish();
}

// Switches the rest of the renderer to scale n. It runs last in a step, because rebuilding the
// mask stencils needs the new surface to hold its final pixels.
void make_current(int32_t n)
{
    rs.hr_scale = rs.out_scale = n;
    // Half a sub-pixel less 1/64 of a pixel: 0.484375 at 1x, 0.109375 at 4x and exactly 0 at 32x,
    // the largest scale allowed.
    rs.hr_shift = rs.out_shift = 0.5f / float(n) - 1.0f / 64.0f;
    program_uniform_f(rs.geo.id, rs.geo.u_shift, rs.hr_shift);
    program_uniform_f(rs.tex.id, rs.tex.u_shift, rs.hr_shift);
    program_uniform_f(rs.blit.id, rs.blit.u_shift, rs.hr_shift);
    // The step redraws colour only, so the stencil no longer matches the pixels anywhere and the
    // whole of VRAM is marked stale.
    coh.stencil_valid = 0;
    rect_add(&coh.stencil_stale, 0, 0, kVramW - 1, kVramH - 1);
    if (gs.mask_check) rebuild_mask_stencils();
    // dyn_apply has already run pack_flush, and a step changes the scale and not what VRAM holds,
    // so nothing is left to pack.
    coh.pack_dirty.valid = 0;
    pass_gen_clear();
    std::fill(std::begin(coh.present_dirty), std::end(coh.present_dirty), ~0ull);
}

// The scratch goes back to its usual size once a step no longer needs more.
void shrink_scratch(int32_t n)
{
    const int32_t tw = n < 3 ? kVramW * n : std::min(kVramW * n, 2048);
    const int32_t th = n < 3 ? kVramH * n : std::min(kVramH * n, 2048);
    // Reallocating throws the contents away, so this may run only after the kept rectangles and
    // the wide slots have been read back from the scratch.
    if (rs.scratch_w <= tw && rs.scratch_h <= th) return;
    gl.BindTexture(GL_TEXTURE_2D, rs.scratch_tex);
    gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, tw, th, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    rs.scratch_w = tw, rs.scratch_h = th;
}

// Draws VRAM columns [c0, c1) x lines [l0, l0 + lines) of a source at scale
// old into the bound framebuffer at scale n, the source's (src_x, src_y)
// holding the first column and line.
void rescale_block(int32_t old, int32_t n, int32_t c0, int32_t c1, int32_t l0, int32_t lines, int32_t src_x,
                   int32_t src_y)
{
    const GLuint p = dyn.rescale_prog;
    // The viewport confines the fullscreen triangle to the block. gl_FragCoord still counts from
    // the framebuffer's corner, which is why u_off is subtracted. From 2x to 3x, the sub-pixels 0,
    // 1, 2 of a pixel read the old sub-pixels 0, 0, 1. The caller binds the source texture to unit
    // 0.
    gl.Viewport(c0 * n, l0 * n, (c1 - c0) * n, lines * n);
    // Uniform calls write to the program in use, so it has to be bound before draw_fullscreen
    // binds it again.
    gl.UseProgram(p);
    gl.Uniform1i(gl.GetUniformLocation(p, "u_old"), old);
    gl.Uniform1i(gl.GetUniformLocation(p, "u_new"), n);
    gl.Uniform2i(gl.GetUniformLocation(p, "u_off"), c0 * n, l0 * n);
    gl.Uniform2i(gl.GetUniformLocation(p, "u_src_off"), src_x, src_y);
    draw_fullscreen(p);
}

// A zero fbo marks the slot as empty for dyn_apply. The slot's base and scale, and wide.cur if it
// points here, are left for the caller to put right.
void delete_wide_slot(int32_t i)
{
    gl.DeleteFramebuffers(1, &wide.fbo[i]);
    gl.DeleteTextures(1, &wide.tex[i]);
    gl.DeleteRenderbuffers(1, &wide.rb[i]);
    wide.fbo[i] = wide.tex[i] = wide.rb[i] = 0;
}

// A wide slot follows a step from scale S to n. Only the lines wide presents
// showed since the last step are carried over, and in the fast wide path only
// the side margins: the widescreen layer copies the centre from VRAM again.
void step_wide_slot(int32_t i, int32_t S, int32_t n)
{
    // Kept by value because the slot is overwritten below, and wide.cur must still be compared
    // with the old name to follow the change.
    const GLuint old_fbo = wide.fbo[i];
    const int32_t W = wide.w, o = wide.off;
    int32_t y0 = wide.dyn_y0[i], y1 = wide.dyn_y1[i];
    // With no recorded lines the full height is carried over. The range is then reset, so the next
    // step counts only what is shown from here on.
    if (y0 >= y1) y0 = 0, y1 = kVramH;
    wide.dyn_y0[i] = wide.dyn_y1[i] = 0;
    int32_t cols[2][2] = {{0, W}, {0, 0}};
    int32_t ncols = 1;
    // With W = 400 and o = 40, columns 0 to 39 and 360 to 399 are carried over and the 320 in the
    // centre are skipped. A layout without a margin or a centre keeps the single full-width range.
    if (wide_fast_path() && o >= 1 && W - 2 * o >= 1) {
        cols[0][1] = o, cols[1][0] = W - o, cols[1][1] = W;
        ncols = 2;
    }
    gl.ActiveTexture(GL_TEXTURE0);
    GLuint tex = 0, rb = 0, fbo = 0;
    bool keep = true;
    if (wide_alloc_surface(n, &tex, &rb, &fbo)) {
        gl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
        gl.BindTexture(GL_TEXTURE_2D, wide.tex[i]);
        for (int32_t c = 0; c < ncols; ++c)
            rescale_block(S, n, cols[c][0], cols[c][1], y0, y1 - y0, cols[c][0] * S, y0 * S);
        delete_wide_slot(i);
        wide.fbo[i] = fbo, wide.tex[i] = tex, wide.rb[i] = rb;
        wide.as[i] = n;
        if (wide.cur == old_fbo) wide.cur = fbo;
        with_stats([](GlDynresStats& s) { ++s.wide_reallocs; });
    } else if (wide.as[i] < n ||
               !stage_tex_grow(rs.scratch_tex, &rs.scratch_w, &rs.scratch_h, S * W, kStripLines * S,
                               "copy/stencil scratch", &rs.scratch_logged)) {
        // Too small for the new scale (or nowhere to rescale it in place): the
        // widescreen layer makes the surface again at its next wide frame.
        keep = false;
    } else {
        // Rescaled within its own allocation, a strip of lines at a time through
        // the scratch, in the order that leaves every strip's source unwritten
        // until it has been read: top down when shrinking, bottom up when growing.
        const int32_t strips = (y1 - y0 + kStripLines - 1) / kStripLines;
        for (int32_t k = 0; k < strips; ++k) {
            const int32_t l = y0 + (n < S ? k : strips - 1 - k) * kStripLines;
            const int32_t lines = std::min(kStripLines, y1 - l);
            // The strip has to leave the surface first: sampling a texture while drawing into it
            // is undefined in GL. All column ranges are copied before any is written back. They
            // keep their x in the scratch but start at row 0, hence the source row of 0 below.
            gl.BindFramebuffer(GL_READ_FRAMEBUFFER, old_fbo);
            gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, rs.scratch_fbo);
            for (int32_t c = 0; c < ncols; ++c)
                gl.BlitFramebuffer(cols[c][0] * S, l * S, cols[c][1] * S, (l + lines) * S, cols[c][0] * S, 0,
                                   cols[c][1] * S, lines * S, GL_COLOR_BUFFER_BIT, GL_NEAREST);
            gl.BindFramebuffer(GL_FRAMEBUFFER, old_fbo);
            gl.BindTexture(GL_TEXTURE_2D, rs.scratch_tex);
            for (int32_t c = 0; c < ncols; ++c)
                rescale_block(S, n, cols[c][0], cols[c][1], l, lines, cols[c][0] * S, 0);
        }
    }
    gl.BindTexture(GL_TEXTURE_2D, 0);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    // The slot is emptied completely, and wide.cur must not go on naming a deleted framebuffer.
    if (!keep) {
        delete_wide_slot(i);
        wide.base[i] = -1;
        wide.as[i] = 0;
        if (wide.cur == old_fbo) wide.cur = 0;
        return;
    }
    const int32_t whole[4] = {0, 0, W, kVramH};
    std::copy(whole, whole + 4, wide.stale[i]);
}

// True only for a caller off the render thread while that thread is active and not held; only then
// may a step be recorded instead of applied.
bool threaded_here() { return gl_renderer_render_thread_active() && !rt_on_render_thread() && !rt_held(); }

// With the render thread running, a step travels in order with the drawing,
// together with the display of this moment; 0 means apply it here instead.
bool dyn_record_step(int32_t n)
{
    if (!threaded_here()) return false;
    // A 24-bit display is not recorded: the caller takes over from the render thread and applies
    // the step itself.
    if (gpu_display_is_depth24()) {
        gl_rth_acquire("depth24");
        return false;
    }
    // Compared with the mirror, which already counts steps recorded but not yet replayed;
    // rs.hr_scale may lag behind it. A step to that same scale needs no record and still counts as
    // handled.
    if (n == rth_mirror_scale()) return true;
    GpuDisplayInfo info{};
    gpu_get_display_info(&info);
    const int32_t v[6] = {n, info.disabled ? 1 : 0, info.display_x, info.display_y, info.width, info.height};
    if (!rth_rec_ints(RTH_DYN_STEP, 0, 6, v)) {
        gl_rth_acquire("dyn_step");
        return false;
    }
    // Moved only once the record is in, so a failed one does not make later requests for this
    // scale look already done.
    rth_mirror_set_scale(n);
    return true;
}

}  // namespace

DynLedger& dyn_ledger() { return dyn.ledger; }

// Creates only what is missing, so it can be called again at will, and a later call retries what
// failed. True means that every program and the 1x framebuffer exist; a ceiling is set only after
// that.
bool dyn_resources()
{
    if (!dyn.one_prog) dyn.one_prog = build_program_ex(shaders::kFullscreenVs, kOneXFs, 0);
    if (!dyn.seed_prog) dyn.seed_prog = build_program_ex(shaders::kFullscreenVs, kSeedFs, 0);
    if (!dyn.rescale_prog) dyn.rescale_prog = build_program_ex(shaders::kFullscreenVs, kRescaleFs, 0);
    if (!dyn.one_tex) {
        dyn.one_tex = make_tex(GL_RGBA8, kVramW, kVramH, GL_RGBA, GL_UNSIGNED_BYTE);
        if (!make_fbo(&dyn.one_fbo, dyn.one_tex, 0)) {
            log_line("lumivane: GL FBO incomplete (0x%X)\n", unsigned(rs.last_fbo_status));
            gl.DeleteFramebuffers(1, &dyn.one_fbo);
            gl.DeleteTextures(1, &dyn.one_tex);
            dyn.one_fbo = dyn.one_tex = 0;
        } else {
            gl.BindFramebuffer(GL_FRAMEBUFFER, dyn.one_fbo);
            gl.ClearColor(0, 0, 0, 0);
            gl.Clear(GL_COLOR_BUFFER_BIT);
            gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        }
    }
    return dyn.one_prog && dyn.seed_prog && dyn.rescale_prog && dyn.one_fbo;
}

// The old names are dropped without deleting them, since in this context they could belong to
// other objects. A nonzero dyn_ceiling is what permits steps, and it starts as the scale the
// context was made with; at 1x there is nothing to step down to.
void dyn_context_created()
{
    dyn.one_tex = dyn.one_fbo = dyn.one_prog = dyn.seed_prog = dyn.rescale_prog = 0;
    // The step counters describe this context's surfaces, not an earlier one's.
    with_stats([](GlDynresStats& s) { s = GlDynresStats{}; });
    rs.dyn_ceiling = 0;
    rs.dyn_pending = 0;
    std::fill(std::begin(wide.dyn_y0), std::end(wide.dyn_y0), 0);
    std::fill(std::begin(wide.dyn_y1), std::end(wide.dyn_y1), 0);
    if (dyn.on && !rs.hiw && !settings.cpu_auth_dual && rs.hr_scale > 1 && dyn_resources())
        rs.dyn_ceiling = rs.hr_scale;
}

void dyn_context_destroyed()
{
    if (dyn.one_prog) gl.DeleteProgram(dyn.one_prog);
    if (dyn.seed_prog) gl.DeleteProgram(dyn.seed_prog);
    if (dyn.rescale_prog) gl.DeleteProgram(dyn.rescale_prog);
    if (dyn.one_fbo) gl.DeleteFramebuffers(1, &dyn.one_fbo);
    if (dyn.one_tex) gl.DeleteTextures(1, &dyn.one_tex);
    dyn.one_tex = dyn.one_fbo = dyn.one_prog = dyn.seed_prog = dyn.rescale_prog = 0;
}

void dyn_apply_pending()
{
    if (!rs.dyn_pending) return;
    const int32_t n = rs.dyn_pending;
    // Cleared before the call, because dyn_apply stores the step here again when a pass is active;
    // clearing afterwards would lose it.
    rs.dyn_pending = 0;
    dyn_apply(n);
}

// Moves VRAM from scale S to n: drain queued work, save a 1x copy and up to two detailed
// rectangles, replace or reuse the surface, seed it from the copy, draw the rectangles over it,
// then step the wide slots. True means the scale is now n after clamping. False means refused, or
// deferred through dyn_pending while a pass is active.
bool dyn_apply(int32_t n)
{
    if (!rs.dyn_ceiling || !rs.usable || !rs.ctx || rs.hiw) {
        with_stats([](GlDynresStats& s) { ++s.refused; });
        return false;
    }
    n = std::clamp(n, 1, rs.dyn_ceiling);
    const int32_t S = rs.hr_scale;
    if (n == S) return true;
    if (pass_active()) {
        rs.dyn_pending = n;
        with_stats([](GlDynresStats& s) { ++s.deferred; });
        return false;
    }
    const uint64_t t0 = platform::performance_counter();
    // Everything queued was built for the old scale and must land in the old surface before that
    // is copied.
    flush_batches(SITE_DYNRES);
    gl_renderer_flush_cpu_uploads();
    hiw_flush_queue();
    pack_flush();
    gpu_wait_if_timing();
    const uint64_t t1 = platform::performance_counter();

    // The copies must write every pixel of their viewport unchanged; a leftover scissor, blend,
    // stencil or depth test would cut or alter them.
    gl.Disable(GL_SCISSOR_TEST);
    gl.Disable(GL_BLEND);
    gl.Disable(GL_STENCIL_TEST);
    gl.Disable(GL_DEPTH_TEST);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindFramebuffer(GL_FRAMEBUFFER, dyn.one_fbo);
    gl.Viewport(0, 0, kVramW, kVramH);
    gl.BindTexture(GL_TEXTURE_2D, rs.hr_tex);
    program_uniform_i(dyn.one_prog, gl.GetUniformLocation(dyn.one_prog, "u_s"), S);
    draw_fullscreen(dyn.one_prog);

    // The display and the drawing area keep their detail.
    Rect keep[2];
    int32_t kept = 0;
    GpuDisplayInfo info{};
    int32_t off = 0;
    // A display supplied by rth_dyn_display takes precedence; the live one may already have moved
    // on when a recorded step is replayed.
    if (rth_dyn_display(&off, &info.display_x, &info.display_y, &info.width, &info.height))
        info.disabled = off != 0;
    else
        gpu_get_display_info(&info);
    if (!info.disabled && info.width > 0 && info.height > 0) {
        const Rect d = clip({info.display_x, info.display_y, info.width, info.height});
        if (d.w > 0 && d.h > 0 && (rs.max_dim <= 0 || (S * d.w <= rs.max_dim && S * d.h <= rs.max_dim)))
            keep[kept++] = d;
    }
    // The area's corners are inclusive: 0 to 319 is 320 columns. An area inside the kept display
    // needs no copy of its own.
    const Rect area = clip({gs.area_x1, gs.area_y1, gs.area_x2 - gs.area_x1 + 1, gs.area_y2 - gs.area_y1 + 1});
    const bool inside = kept && area.x >= keep[0].x && area.y >= keep[0].y &&
                        area.x + area.w <= keep[0].x + keep[0].w && area.y + area.h <= keep[0].y + keep[0].h;
    if (area.w > 0 && area.h > 0 && !inside) {
        // Both rectangles lie side by side in the scratch: two of 320 x 240 at 4x need 2560 x 960.
        // If that exceeds max_dim, the area falls back to the 1x seed. Inside this block the name
        // wide is a plain number and hides the wide surfaces.
        const int32_t wide = S * (area.w + (kept ? keep[0].w : 0));
        const int32_t tall = S * std::max(area.h, kept ? keep[0].h : 0);
        if (rs.max_dim <= 0 || (wide <= rs.max_dim && tall <= rs.max_dim)) keep[kept++] = area;
    }
    int32_t need_w = 0, need_h = 0;
    for (int32_t i = 0; i < kept; ++i) need_w += S * keep[i].w, need_h = std::max(need_h, S * keep[i].h);
    // Without room in the scratch the step still goes on, with both rectangles coming from the 1x
    // copy.
    if (kept && !stage_tex_grow(rs.scratch_tex, &rs.scratch_w, &rs.scratch_h, need_w, need_h, "copy/stencil scratch",
                                &rs.scratch_logged))
        kept = 0;
    int32_t at[2] = {};
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, rs.hr_fbo);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, rs.scratch_fbo);
    for (int32_t i = 0, x = 0; i < kept; ++i) {
        const Rect& r = keep[i];
        at[i] = x;
        gl.BlitFramebuffer(S * r.x, S * r.y, S * (r.x + r.w), S * (r.y + r.h), x, 0, x + S * r.w, S * r.h,
                           GL_COLOR_BUFFER_BIT, GL_NEAREST);
        x += S * r.w;
    }
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    gpu_wait_if_timing();
    const uint64_t t2 = platform::performance_counter();

    GLuint tex = 0, rb = 0, fbo = 0;
    // The old surface may go now, as all that is needed from it is in the 1x copy and the scratch.
    // If allocation fails but the present surface was made for n or more, it is reused and only
    // its n-scaled part is drawn. Otherwise the step is refused with the old pixels and scale
    // still in place.
    if (hr_alloc_surface(n, &tex, &rb, &fbo)) {
        gl.DeleteFramebuffers(1, &rs.hr_fbo);
        gl.DeleteTextures(1, &rs.hr_tex);
        gl.DeleteRenderbuffers(1, &rs.hr_rb);
        rs.hr_fbo = fbo, rs.hr_tex = tex, rs.hr_rb = rb;
        rs.alloc_scale = n;
        with_stats([](GlDynresStats& s) { ++s.surface_reallocs; });
    } else if (rs.alloc_scale < n) {
        with_stats([](GlDynresStats& s) { ++s.refused; });
        log_line("lumivane: dynamic resolution %dx -> %dx refused (the surface could not be allocated)\n", S, n);
        return false;
    }

    gl.BindFramebuffer(GL_FRAMEBUFFER, rs.hr_fbo);
    gl.Viewport(0, 0, kVramW * n, kVramH * n);
    gl.BindTexture(GL_TEXTURE_2D, dyn.one_tex);
    program_uniform_i(dyn.seed_prog, gl.GetUniformLocation(dyn.seed_prog, "u_s"), n);
    draw_fullscreen(dyn.seed_prog);
    gpu_wait_if_timing();
    const uint64_t t3 = platform::performance_counter();

    // After the seed, which covers all of VRAM and would overwrite these rectangles.
    gl.BindTexture(GL_TEXTURE_2D, rs.scratch_tex);
    for (int32_t i = 0; i < kept; ++i) {
        const Rect& r = keep[i];
        rescale_block(S, n, r.x, r.x + r.w, r.y, r.h, at[i], 0);
    }
    gl.BindTexture(GL_TEXTURE_2D, 0);
    leave_gl_clean();
    gpu_wait_if_timing();
    const uint64_t t4 = platform::performance_counter();

    // Only after the rectangles are back, since a slot rescaled in place overwrites the scratch.
    for (int32_t i = 0; i < 4; ++i)
        if (wide.fbo[i]) step_wide_slot(i, S, n);
    leave_gl_clean();
    gpu_wait_if_timing();
    const uint64_t t5 = platform::performance_counter();

    shrink_scratch(n);
    make_current(n);
    const uint64_t end = platform::performance_counter();
    with_stats([&](GlDynresStats& s) {
        ++s.applied;
        s.last_from = S, s.last_to = n;
        // The total also covers shrinking the scratch and make_current, so it can exceed the sum
        // of the parts. Copy time joins the saving and the reseeding.
        s.total_ms = ms(end - t0), s.drain_ms = ms(t1 - t0), s.copy_ms = ms(t2 - t1) + ms(t3 - t2);
        s.rects_back_ms = ms(t4 - t3), s.wide_ms = ms(t5 - t4);
        s.rects_kept = kept;
    });
    if (timing_on())
        log_line(
            "lumivane: dynamic resolution %dx -> %dx in %.2f ms (drain %.2f, 1x+rects %.2f, reseed %.2f, rects back "
            "%.2f, wide %.2f)\n",
            S, n, ms(end - t0), ms(t1 - t0), ms(t2 - t1), ms(t3 - t2), ms(t4 - t3), ms(t5 - t4));
    return true;
}

}  // namespace glr

extern "C" {

int32_t gl_renderer_set_dynamic_resolution(int32_t on)
{
    if (rs.ctx) gl_renderer_render_thread_sync("set_dynamic_resolution");
    dyn.on = on != 0;
    if (!rs.ctx || !rs.usable) return dyn.on ? 1 : 0;
    if (dyn.on) {
        // An existing ceiling is kept: while running at 2x under a ceiling of 4, taking the
        // current scale again would lower the ceiling to 2.
        if (rs.dyn_ceiling || rs.hiw || settings.cpu_auth_dual || rs.hr_scale <= 1) return rs.dyn_ceiling;
        if (!dyn_resources()) return 0;
        rs.dyn_ceiling = rs.hr_scale;
        return rs.dyn_ceiling;
    }
    // Switching off asks for a return to full scale at the next dyn_apply_pending. The ceiling
    // stays set, because dyn_apply refuses every step without one.
    if (rs.dyn_ceiling) rs.dyn_pending = rs.dyn_ceiling;
    return rs.dyn_ceiling;
}

int32_t gl_renderer_dynamic_resolution_ceiling(void) { return rs.usable && dyn.on ? rs.dyn_ceiling : 0; }

int32_t gl_renderer_request_internal_scale(int32_t scale)
{
    if (!rs.dyn_ceiling || !rs.usable) return 0;
    scale = std::clamp(scale, 1, rs.dyn_ceiling);
    if (dyn_record_step(scale)) return 1;
    // Asking for the current scale cancels a waiting step: at 4x, a request for 2 followed by one
    // for 4 leaves nothing pending. A result of 1 means accepted, not yet applied.
    rs.dyn_pending = scale == rs.hr_scale ? 0 : scale;
    return 1;
}

int32_t gl_renderer_step_internal_scale_now(int32_t scale)
{
    if (!rs.dyn_ceiling || !rs.usable) return 0;
    scale = std::clamp(scale, 1, rs.dyn_ceiling);
    if (dyn_record_step(scale)) return 1;
    gl_renderer_render_thread_sync("dyn_step");
    rs.dyn_pending = 0;
    // 1 means applied here or, above, recorded for the render thread. During an active pass the
    // result is 0, yet dyn_apply has left the step pending.
    return dyn_apply(scale) && rs.hr_scale == scale ? 1 : 0;
}

int32_t gl_renderer_internal_scale_live_capable(void)
{
    return rs.ctx && rs.usable && !rs.hiw && !settings.cpu_auth_dual ? 1 : 0;
}

int32_t gl_renderer_set_internal_scale_live(int32_t scale)
{
    gl_renderer_render_thread_sync("set_internal_scale_live");
    if (!rs.ctx || !rs.usable || rs.hiw || settings.cpu_auth_dual || pass_active()) return 0;
    int32_t s = std::clamp(scale, 1, kMaxScale);
    // The budget counts 4 MiB times the scale squared: 64 MiB at 4x, 256 MiB at 8x. With a budget
    // of 100 MiB, a request for 8 goes down to 5, which needs exactly 100.
    const auto too_big = [](int32_t k) {
        const bool width = rs.max_dim > 0 && int64_t(kVramW) * k > rs.max_dim;
        const bool budget = rs.budget > 0 && uint64_t(k) * uint64_t(k) * 4 * kMiB > rs.budget;
        return width || budget;
    };
    if (s > 1)
        while (s > 1 && too_big(s)) --s;
    const int32_t old_ceiling = rs.dyn_ceiling ? rs.dyn_ceiling : rs.hr_scale;
    if (!rs.dyn_ceiling && !dyn_resources()) return 0;
    // Set before the step because dyn_apply clamps to it; a scale above the old ceiling could not
    // be reached otherwise.
    rs.dyn_ceiling = std::max(s, 1);
    if (!dyn_apply(s) || rs.hr_scale != s) {
        rs.dyn_ceiling = old_ceiling;
        return 0;
    }
    // An older request still waiting would undo the scale just set.
    rs.dyn_pending = 0;
    settings.requested_scale = s;
    return s;
}

void gl_renderer_dynres_stats(GlDynresStats* out)
{
    if (!out) return;
    with_stats([&](GlDynresStats& s) { *out = s; });
    // The render thread's own values are not read while it draws.
    const bool threaded = threaded_here();
    // While the render thread draws, this is the scale after all recorded steps, which may not be
    // on screen yet.
    out->current_scale = !rs.usable ? 0 : threaded ? rth_mirror_scale() : rs.hr_scale;
    out->ceiling = dyn.on ? rs.dyn_ceiling : 0;
    out->pending = threaded ? 0 : rs.dyn_pending;
}

void gl_renderer_host_ledger(uint64_t out[6])
{
    const DynLedger& l = dyn.ledger;
    out[0] = l.idle_ticks, out[1] = l.pass_ticks, out[2] = l.blend_present_ticks;
    out[3] = l.swap_ticks, out[4] = l.blend_presents, out[5] = l.swaps;
}

}  // extern "C"
