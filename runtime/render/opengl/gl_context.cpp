// Context, entry points, the internal scale, surfaces, programs and vertex
// arrays: everything that lives as long as the GL context.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/platform_gl.h"
#include "runtime/gpu/gpu_sw.h"
#include "runtime/render/opengl/gl_internal.h"
#include "runtime/render/opengl/gl_postfx.h"
#include "runtime/render/opengl/gl_xr.h"
#include "runtime/textures/gpu_fmv_hd.h"
#include "runtime/render/opengl/gl_shaders.h"
#include "runtime/render/opengl/thread/render_thread.h"

namespace glr {

// Survives a context restart: init and shutdown replace rs as a whole but do not reset settings,
// so the requested scale carries over. Init may still change one value, turning a refused negative
// swap interval into 1.
Settings settings;
GpuState gs;
// Replaced by a fresh Renderer at init, at shutdown and after a failed init. The GL names it holds
// must be deleted, or their context destroyed, before that happens.
Renderer rs;
Coherence coh;
FlatBatch flat;
TexBatch texb;
BatchStats bstats;

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kDefaultBudgetMiB = 2048;
// Another digit is taken only while the value so far is below this, so the parsed number cannot
// exceed 167772169. Multiplied by kMiB that still fits easily in 64 bits.
constexpr uint64_t kBudgetDigitLimit = 16777217;
constexpr int32_t kMaxScale = 32;

// Used when the caller of init_context_with passes no loader; user must then be the GlContext, as
// the cast does not check it.
void* platform_loader(void* user, const char* name)
{
    return platform::gl_proc_address(static_cast<platform::GlContext*>(user), name);
}

// Copes with an entry point that was not loaded and with a null string, because init logs the
// version and searches the vendor before it acts on missing entry points.
const char* gl_text(GLenum name)
{
    const GLubyte* s = gl.GetString ? gl.GetString(name) : nullptr;
    return s ? reinterpret_cast<const char*>(s) : "?";
}

// Returns bytes. An unset or empty variable gives the default, while a plain "0" gives 0, which
// choose_scale takes as no budget limit.
uint64_t budget_from_env()
{
    const char* v = std::getenv("PSX_GL_VRAM_BUDGET_MB");
    if (!v || !*v) return kDefaultBudgetMiB * kMiB;
    uint64_t value = 0;
    const char* p = v;
    while (*p >= '0' && *p <= '9' && value < kBudgetDigitLimit) value = value * 10 + uint64_t(*p++ - '0');
    // A character left over means the text is not a plain number, such as "512M" or "-5", or has
    // more digits than the loop accepts. The default applies instead of the partly read value.
    if (*p) return kDefaultBudgetMiB * kMiB;
    return value * kMiB;
}

// Takes the smallest positive limit the driver reports, since a surface has to work as texture,
// renderbuffer and viewport alike. A result of 0 means unknown, and choose_scale then applies no
// size limit.
int32_t max_dim_from_device()
{
    GLint tex = 0, rb = 0, vp[2] = {0, 0};
    gl.GetIntegerv(GL_MAX_TEXTURE_SIZE, &tex);
    gl.GetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &rb);
    gl.GetIntegerv(GL_MAX_VIEWPORT_DIMS, vp);
    // A query the driver rejects leaves its zero in place, which the loop below skips; its error
    // is cleared here so that it is not blamed on a later call.
    drain_gl_errors();
    int32_t best = 0;
    for (GLint v : {tex, rb, vp[0], vp[1]})
        if (v > 0 && (best == 0 || v < best)) best = v;
    // The variable can lower the device limit or supply one where none is known, but it cannot
    // raise it.
    if (const char* e = std::getenv("PSX_GL_MAX_DIM")) {
        const long d = std::strtol(e, nullptr, 10);
        if (d > 0 && (best == 0 || d < best)) best = int32_t(d);
    }
    return best;
}

// Picks the full-VRAM scale and, when it falls short of the request, the hi-res window.
void choose_scale()
{
    const int32_t request = settings.requested_scale;
    const int32_t n = std::min(std::max(request, 1), kMaxScale);
    // Bit values add up: 1 for the texture limit, 2 for the memory budget, 4 for a request above
    // kMaxScale.
    uint32_t reasons = request > kMaxScale ? 4u : 0u;
    int32_t S = 1;
    if (n >= 2) {
        for (int32_t k = n; k >= 2; --k) {
            // Only the width is tested because the surface is 1024 by 512 per scale step, so its
            // height fits whenever its width does.
            const bool width_ok = rs.max_dim == 0 || 1024ll * k <= rs.max_dim;
            // At 1x the surface takes 1024 * 512 texels at 4 bytes of colour and 4 of depth and
            // stencil, which is 4 MiB, and the cost grows with the square of the scale. A 2048 MiB
            // budget admits 22x (1936 MiB) but not 23x (2116 MiB).
            const bool budget_ok = rs.budget == 0 || 4 * kMiB * uint64_t(k) * uint64_t(k) <= rs.budget;
            if (width_ok && budget_ok) {
                S = k;
                break;
            }
            // Reasons gather over every rejected step, so the log can name both limits even if
            // only one of them blocked the last step.
            if (!width_ok) reasons |= 1u;
            if (!budget_ok) reasons |= 2u;
        }
    }
    hiw_reset();
    const char* hw = std::getenv("PSX_GL_HIRES_WINDOW");
    const bool forced = hw && hw[0] == '1', forbidden = hw && hw[0] == '0';
    int32_t W = 0;
    // Without any limit the loop above has already accepted n, so W equals S and the window is
    // used only when forced.
    if (rs.max_dim == 0 && rs.budget == 0) {
        W = n;
    } else {
        for (int32_t k = n; k >= 2; --k) {
            // With a limit of 16384, a 2048 MiB budget and a request of 20, the full surface stops
            // at 16x because 17 * 1024 is too wide. Here 20 * 512 = 10240 fits, so W is 20 and the
            // window wins.
            if ((rs.max_dim == 0 || 512ll * k <= rs.max_dim) &&
                (rs.budget == 0 || 1310720ull * uint64_t(k) * uint64_t(k) <= rs.budget)) {
                W = k;
                break;
            }
        }
    }
    // The window must beat the full surface unless the variable forces it, and even then it needs
    // at least 2x.
    if (!forbidden && W >= 2 && (forced || W > S)) {
        log_line(
            "lumivane: GL internal scale %dx: the full-VRAM surface stops at %dx here (GPU max texture %d, "
            "budget %llu MiB); keeping VRAM at 1x and the displayed area at %dx (high-resolution window)\n",
            request, S, rs.max_dim, (unsigned long long)(rs.budget / kMiB), W);
        rs.hiw = 1;
        rs.out_scale = W;
        // In this mode hr_scale and out_scale differ: VRAM stays at 1x and only the displayed area
        // gets W. Code must pick the one that belongs to the surface it touches.
        rs.hr_scale = 1;
        rs.clamp_reason = W < request ? 1 : 0;
    } else {
        rs.hiw = 0;
        rs.hr_scale = S;
        rs.out_scale = S;
        rs.clamp_reason = int32_t(reasons);
        if (S != request)
            log_line("lumivane: GL internal scale %dx clamped to %dx (%s%s%s; GPU max texture %d, budget %llu MiB)\n",
                     request, S, (reasons & 1) ? "texture limit " : "", (reasons & 2) ? "memory budget " : "",
                     (reasons & 4) ? "ceiling " : "", rs.max_dim, (unsigned long long)(rs.budget / kMiB));
    }
    rs.retries = 0;
    // Falls from 0.484375 at 1x to 0.109375 at 4x and reaches exactly 0 at 32x, so it does not go
    // negative within kMaxScale.
    rs.hr_shift = 0.5f / float(rs.hr_scale) - 1.0f / 64.0f;
    rs.out_shift = 0.5f / float(rs.out_scale) - 1.0f / 64.0f;
}

// Also cleans up after an allocation that stopped half-way: GL ignores the name 0 in delete calls,
// and zeroing the names afterwards makes a second call harmless.
void delete_hires()
{
    gl.DeleteFramebuffers(1, &rs.hr_fbo);
    gl.DeleteFramebuffers(1, &rs.scratch_fbo);
    gl.DeleteTextures(1, &rs.hr_tex);
    gl.DeleteTextures(1, &rs.scratch_tex);
    gl.DeleteRenderbuffers(1, &rs.hr_rb);
    rs.hr_fbo = rs.scratch_fbo = rs.hr_tex = rs.scratch_tex = rs.hr_rb = 0;
    rs.scratch_w = rs.scratch_h = 0;
    rs.alloc_scale = 0;
}

// On failure whatever was created stays in rs; allocate_hires deletes it before the next attempt.
bool allocate_hires_once()
{
    const int32_t S = rs.hr_scale;
    // An error left from earlier work would otherwise look like a failed allocation and lower the
    // scale for nothing.
    drain_gl_errors();
    rs.hr_tex = make_tex(GL_RGBA8, 1024 * S, 512 * S, GL_RGBA, GL_UNSIGNED_BYTE);
    // The scratch surface matches the full one up to 2x and is capped after that: 2048 by 1536 at
    // 3x, and 2048 by 2048 from 4x on.
    rs.scratch_w = S < 3 ? 1024 * S : 2048;
    rs.scratch_h = S < 3 ? 512 * S : std::min(512 * S, 2048);
    rs.scratch_tex = make_tex(GL_RGBA8, rs.scratch_w, rs.scratch_h, GL_RGBA, GL_UNSIGNED_BYTE);
    gl.GenRenderbuffers(1, &rs.hr_rb);
    gl.BindRenderbuffer(GL_RENDERBUFFER, rs.hr_rb);
    gl.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, 1024 * S, 512 * S);
    gl.BindRenderbuffer(GL_RENDERBUFFER, 0);
    // Running out of memory shows up as a GL error, not as a return value, so it is tested before
    // the framebuffers are built.
    if (gl.GetError() != GL_NO_ERROR) return false;
    if (!make_fbo(&rs.hr_fbo, rs.hr_tex, rs.hr_rb)) return false;
    if (!make_fbo(&rs.scratch_fbo, rs.scratch_tex, 0)) return false;
    return gl.GetError() == GL_NO_ERROR;
}

// Steps the scale down by one after each failure until an allocation succeeds. The result can
// therefore be lower than choose_scale decided, and alloc_scale records what was really obtained.
bool allocate_hires()
{
    for (;;) {
        if (allocate_hires_once()) {
            rs.alloc_scale = rs.hr_scale;
            return true;
        }
        delete_hires();
        const int32_t S = rs.hr_scale;
        // Nothing lies below 1x. Windowed mode starts with VRAM at 1x, so there a failure ends at
        // once without a retry.
        if (S < 2) return false;
        log_line("lumivane: GL hr surface %dx%d (%dx) failed to allocate; retrying at %dx\n", 1024 * S, 512 * S, S,
                 S - 1);
        rs.hr_scale = S - 1;
        if (!rs.hiw) rs.out_scale = S - 1;
        // Both shifts derive from the scales and have to follow them; init uploads them to the
        // programs only after this function has returned.
        rs.hr_shift = 0.5f / float(rs.hr_scale) - 1.0f / 64.0f;
        rs.out_shift = 0.5f / float(rs.out_scale) - 1.0f / 64.0f;
        ++rs.retries;
    }
}

void create_vertex_arrays()
{
    // The offset is relative to the buffer bound to GL_ARRAY_BUFFER at the time of the call, and
    // the vertex array remembers that buffer. Each block below therefore binds its array and its
    // buffer before calling this.
    auto attrib = [](GLuint index, GLint size, GLsizei stride, size_t offset) {
        gl.EnableVertexAttribArray(index);
        gl.VertexAttribPointer(index, size, GL_FLOAT, GL_FALSE, stride, reinterpret_cast<const void*>(offset));
    };
    gl.GenVertexArrays(1, &rs.vao_geo);
    gl.GenBuffers(1, &rs.vbo_geo);
    gl.BindVertexArray(rs.vao_geo);
    gl.BindBuffer(GL_ARRAY_BUFFER, rs.vbo_geo);
    // A vertex is 24 bytes: two floats at offset 0 and four at offset 8.
    attrib(0, 2, 24, 0);
    attrib(1, 4, 24, 8);

    gl.GenVertexArrays(1, &rs.vao_tex);
    gl.GenBuffers(1, &rs.vbo_tex);
    gl.BindVertexArray(rs.vao_tex);
    gl.BindBuffer(GL_ARRAY_BUFFER, rs.vbo_tex);
    // Sizes count floats and offsets count bytes. The 14 entries are packed without gaps, 27
    // floats or 108 bytes, so a change to one entry moves all later offsets and the stride.
    static const struct {
        GLint size;
        size_t offset;
    } kTex[14] = {{2, 0},  {2, 8},  {4, 16}, {2, 32}, {2, 40}, {1, 48},  {1, 52},
                  {4, 56}, {1, 72}, {1, 76}, {1, 80}, {4, 84}, {1, 100}, {1, 104}};
    for (GLuint i = 0; i < 14; ++i) attrib(i, kTex[i].size, 108, kTex[i].offset);

    gl.GenVertexArrays(1, &rs.vao_blit);
    gl.GenBuffers(1, &rs.vbo_blit);
    gl.BindVertexArray(rs.vao_blit);
    gl.BindBuffer(GL_ARRAY_BUFFER, rs.vbo_blit);
    attrib(0, 2, 8, 0);

    gl.GenVertexArrays(1, &rs.vao_empty);
    gl.BindVertexArray(0);
    gl.BindBuffer(GL_ARRAY_BUFFER, 0);
}

// What a context that failed part-way leaves: no context, nothing usable.
void drop_context()
{
    // The objects made before the failure go with the context, so they are not deleted one by one.
    // This must come before rs is reset, which would lose the pointer.
    if (rs.ctx) platform::gl_context_destroy(rs.ctx);
    gl_api_clear();
    // Surfaces belong to the context; the next one starts without any.
    wide = WideState{};
    rs = Renderer{};
}

// Returns 0 so that init can hand it straight back as its own result; afterwards have_context is
// false.
int32_t fail_pipeline()
{
    log_line("lumivane: GL pipeline init failed \xE2\x80\x94 falling back to software renderer\n");
    drop_context();
    return 0;
}

}  // namespace

// Already true while init is still building the pipeline, unlike gl_renderer_ready, which waits
// for the end of init.
bool have_context() { return rs.ctx != nullptr; }

void log_line(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

// Several errors can be pending at once, so one call is not enough. The limit of 64 ends the loop
// even if the driver keeps reporting an error.
void drain_gl_errors()
{
    if (!gl.GetError) return;
    for (int i = 0; i < 64 && gl.GetError() != GL_NO_ERROR; ++i) {
    }
}

// Leaves the 2D binding of the active texture unit at 0, so callers must bind again before they
// use the texture. Errors are not checked here.
GLuint make_tex(GLint internal_format, int32_t w, int32_t h, GLenum format, GLenum type, const void* pixels)
{
    GLuint t = 0;
    gl.GenTextures(1, &t);
    gl.BindTexture(GL_TEXTURE_2D, t);
    // The default minifying filter expects mipmaps, and with only level 0 present the texture
    // would be incomplete. Integer formats such as the one of raw_tex also require nearest
    // filtering.
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    gl.TexImage2D(GL_TEXTURE_2D, 0, internal_format, w, h, 0, format, type, pixels);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    return t;
}

// Returns 1 when complete. On failure the framebuffer name stays in *fbo for the caller to delete,
// and in both cases the framebuffer binding ends at 0.
int32_t make_fbo(GLuint* fbo, GLuint color_tex, GLuint depth_stencil_rb)
{
    gl.GenFramebuffers(1, fbo);
    gl.BindFramebuffer(GL_FRAMEBUFFER, *fbo);
    gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, color_tex, 0);
    if (depth_stencil_rb)
        gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, depth_stencil_rb);
    const GLenum status = gl.CheckFramebufferStatus(GL_FRAMEBUFFER);
    rs.last_fbo_status = status;
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    if (status != GL_FRAMEBUFFER_COMPLETE) {
        log_line("lumivane: GL FBO incomplete (0x%X)\n", unsigned(status));
        return 0;
    }
    return 1;
}

// Returns 1 with a usable pipeline, or 0 with no context left behind. A context that is still open
// is shut down first, so calling it again restarts the renderer.
int32_t init_context_with(platform::Window* window, GlProcLoader loader, void* user)
{
    if (rs.ctx) gl_renderer_shutdown();
    rs = Renderer{};
    rs.present_w = rs.present_h = 0;
    std::string error;
    platform::GlContext* ctx = platform::gl_context_create(window, &error);
    if (!ctx) {
        log_line("lumivane: GL context creation failed (%s)\n", error.c_str());
        return 0;
    }
    if (!platform::gl_make_current(ctx, &error)) {
        log_line("lumivane: MakeCurrent failed (%s)\n", error.c_str());
        platform::gl_context_destroy(ctx);
        return 0;
    }
    // From here on failures go through fail_pipeline, which destroys the context by way of rs.ctx;
    // the exits above had to do that themselves.
    rs.ctx = ctx;
    rs.window = window;
    if (!loader) {
        loader = platform_loader;
        user = ctx;
    }
    const char* missing = gl_api_load(loader, user);
    if (!missing) pt_install_bind_redirect();
    // If a negative interval is refused, 1 is used and stored, so the next init asks for 1
    // directly.
    if (!platform::gl_set_swap_interval(ctx, settings.swap_interval) && settings.swap_interval < 0) {
        settings.swap_interval = 1;
        platform::gl_set_swap_interval(ctx, 1);
    }
    // The result of loading has not been acted on yet, so this entry point may still be null.
    if (gl.Disable) {
        gl.Disable(GL_DEPTH_TEST);
        gl.Disable(GL_CULL_FACE);
    }
    log_line("lumivane: OpenGL context created (%s; %s)\n", gl_text(GL_VERSION), gl_text(GL_RENDERER));
    rs.nvidia = std::strstr(gl_text(GL_VENDOR), "NVIDIA") ? 1 : 0;
    // Tested only now so that the driver's version and name are in the log even when an entry
    // point is missing.
    if (missing) return fail_pipeline();

    rs.present_tex = make_tex(GL_RGBA8, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE);
    if (!build_programs_core()) return fail_pipeline();
    gl.GenVertexArrays(1, &rs.vao_present);
    for (GLuint& t : rs.interp_tex) t = make_tex(GL_RGBA8, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE);

    rs.max_dim = max_dim_from_device();
    rs.budget = budget_from_env();
    choose_scale();

    if (!build_programs_draw()) return fail_pipeline();
    rs.conv.assign(size_t(kVramW) * kVramH, 0u);
    if (rs.conv.size() != size_t(kVramW) * kVramH) return fail_pipeline();

    rs.up_tex = make_tex(GL_RGBA8, kVramW, kVramH, GL_RGBA, GL_UNSIGNED_BYTE);
    rs.raw_tex = make_tex(GL_R16UI, kVramW, kVramH, GL_RED_INTEGER, GL_UNSIGNED_SHORT);
    const uint32_t zero = 0;
    gl.BindTexture(GL_TEXTURE_2D, rs.up_tex);
    gl.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &zero);
    gl.BindTexture(GL_TEXTURE_2D, rs.raw_tex);
    gl.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 1, 1, GL_RED_INTEGER, GL_UNSIGNED_SHORT, &zero);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    gl.Finish();

    // Has to run before the shifts are uploaded below, because it may lower the scale.
    if (!allocate_hires()) return fail_pipeline();
    if (!make_fbo(&rs.raw_fbo, rs.raw_tex, 0)) return fail_pipeline();
    if (rs.hiw) {
        rs.wscratch_tex = make_tex(GL_RGBA8, 64, 64, GL_RGBA, GL_UNSIGNED_BYTE);
        // Failure here does not end init: the names are deleted and zeroed, and the pipeline
        // carries on without this surface.
        if (make_fbo(&rs.wscratch_fbo, rs.wscratch_tex, 0)) {
            rs.wscratch_w = rs.wscratch_h = 64;
        } else {
            gl.DeleteFramebuffers(1, &rs.wscratch_fbo);
            gl.DeleteTextures(1, &rs.wscratch_tex);
            rs.wscratch_fbo = rs.wscratch_tex = 0;
        }
    }

    lookup_uniforms();
    aniso_apply_uniform();
    accurate_apply_uniforms();
    dither_apply_uniforms();
    skip_field_apply_uniforms();
    // Each program has its own uniform locations, so every location is chosen by program before
    // the shared starting values are set.
    for (GLuint p : {rs.geo.id, rs.tex.id}) {
        const GLint xscale = p == rs.geo.id ? rs.geo.u_xscale : rs.tex.u_xscale;
        const GLint xcenter = p == rs.geo.id ? rs.geo.u_xcenter : rs.tex.u_xcenter;
        const GLint shift = p == rs.geo.id ? rs.geo.u_shift : rs.tex.u_shift;
        const GLint xoff = p == rs.geo.id ? rs.geo.u_xoff : rs.tex.u_xoff;
        const GLint xhalf = p == rs.geo.id ? rs.geo.u_xhalf : rs.tex.u_xhalf;
        program_uniform_f(p, xscale, 1.0f);
        program_uniform_f(p, xcenter, 0.0f);
        program_uniform_f(p, shift, rs.hr_shift);
        program_uniform_f(p, xoff, 0.0f);
        program_uniform_f(p, xhalf, 512.0f);
    }
    program_uniform_f(rs.blit.id, rs.blit.u_shift, rs.hr_shift);
    gl.UseProgram(0);

    create_vertex_arrays();
    gl.BindFramebuffer(GL_FRAMEBUFFER, rs.hr_fbo);
    // A clear obeys the scissor test and the stencil write mask, so both are opened up to reach
    // the whole new surface.
    gl.Disable(GL_SCISSOR_TEST);
    gl.ClearColor(0, 0, 0, 0);
    gl.StencilMask(0xFF);
    gl.ClearStencil(0);
    gl.ClearDepth(1.0);
    gl.Clear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);

    flat.n = 0;
    flat.hr_line_n = 0;
    texb.n = 0;
    coherence_context_reset();
    // Set only once every surface, program and vertex array exists, since other code takes it as
    // leave to draw.
    rs.usable = 1;
    dyn_context_created();

    if (settings.cpu_auth_dual)
        log_line(
            "lumivane: GL GPU pipeline ready (dual-raster, internal scale %dx%s, SW@1x authority, no FBO "
            "readback)\n",
            rs.out_scale, rs.hiw ? " windowed" : "");
    else
        log_line(
            "lumivane: GL GPU pipeline ready (internal scale %dx%s, mask-bit stencil, texture window, GPU "
            "copy/upload)\n",
            rs.out_scale, rs.hiw ? " windowed" : "");
    log_line("lumivane: GL textured batching = %s\n", gl_batch_policy_name());
    return 1;
}

}  // namespace glr

using namespace glr;

extern "C" {

int32_t gl_renderer_init_context(platform::Window* window) { return init_context_with(window, nullptr, nullptr); }

// Can be called without a context: the GL part is skipped and only the shared state is reset. The
// render thread is stopped before any GL object is touched.
void gl_renderer_shutdown(void)
{
    psx_openxr_shutdown();
    gl_renderer_render_thread_stop();
    rth_timing_context_reset();
    gpu_fmv_hd_shutdown();
    if (rs.ctx) {
        if (rs.usable) {
            // Queued drawing and pixels that only GL holds would be lost with the context, so they
            // are brought over to the CPU copy first.
            flush_batches(SITE_SHUTDOWN);
            ensure_cpu();
        }
        // The releases from here on come before the context is destroyed, while GL calls still
        // have something to act on.
        wide_free_all();
        gl_renderer_clear_hd_texture_cache();
        swap_context_reset();
        xr_gl_free();
        pass_surfaces_context_reset();
        dyn_context_destroyed();
        interp_reset();
        interp_forget_gl();
        postfx_forget_gl();
        pres.last_path = -1;
        banks_context_reset();
        platform::gl_context_destroy(rs.ctx);
    }
    gl_api_clear();
    rs = Renderer{};
    // Wide surfaces, their view and their counters belong to the context that ended.
    wide = WideState{};
    flat.n = 0;
    flat.hr_line_n = 0;
    texb.n = 0;
    texb.hd_tex = texb.bank_tex = 0;
    bstats.nesting = 0;
}

int32_t gl_renderer_ready(void) { return rs.usable; }

}  // extern "C"
