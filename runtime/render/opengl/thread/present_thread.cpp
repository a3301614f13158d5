// The renderer's side of the present thread: offscreen swap slots the
// rendering thread draws into instead of the window, a second context that
// shares their textures and shows them, and the framebuffer bind that sends
// binds of the window to the current slot.
#include <atomic>
#include <cstdio>
#include <string>

#include "platform/platform_gl.h"
#include "runtime/render/opengl/gl_internal.h"
#include "runtime/render/opengl/thread/render_thread.h"

using namespace glr;

namespace {

constexpr int32_t kSlots = 4;

PFNGLBINDFRAMEBUFFERPROC s_driver_bind = nullptr;
std::atomic<int32_t> s_pt_on{0};
platform::GlContext* s_pt_ctx = nullptr;
GLenum s_pt_format = GL_RGBA8;

// Slot surfaces in the renderer context; a slot changes only while it is the current one.
GLuint s_pts_fbo[kSlots] = {}, s_pts_tex[kSlots] = {}, s_pts_rb[kSlots] = {};
// s_pts_gen rises each time a slot's surfaces are rebuilt, which tells the present side that its
// attachment is out of date.
int32_t s_pts_w[kSlots] = {}, s_pts_h[kSlots] = {}, s_pts_gen[kSlots] = {};
// Present side: read framebuffers in the present context.
GLuint s_ptp_fbo[kSlots] = {};
// Generation of the texture last attached. 0 means none, and it never matches a built slot,
// because the first build raises s_pts_gen to 1.
int32_t s_ptp_gen[kSlots] = {};
uint32_t s_ptp_interval_gen = 0;
bool s_ptp_interval_known = false;

// Takes the place of gl.BindFramebuffer, so code that binds framebuffer 0 draws into the current
// slot without knowing about it. Other framebuffers pass through unchanged.
void APIENTRY bind_redirect(GLenum target, GLuint framebuffer)
{
    if (framebuffer == 0 && s_pt_on.load(std::memory_order_relaxed))
        framebuffer = pt_target_fbo();
    s_driver_bind(target, framebuffer);
}

int32_t pt_cb_ctx(void*, int32_t take)
{
    if (take) {
        if (!platform::gl_make_current(s_pt_ctx, nullptr)) return 0;
        // Makes the first present after taking the context set the swap interval, whatever
        // generation was seen before.
        s_ptp_interval_known = false;
        return 1;
    }
    // Framebuffer objects are not shared between contexts, so these must be deleted while the
    // present context is still current.
    for (int32_t i = 0; i < kSlots; ++i) {
        if (s_ptp_fbo[i]) gl.DeleteFramebuffers(1, &s_ptp_fbo[i]);
        s_ptp_fbo[i] = 0, s_ptp_gen[i] = 0;
    }
    gl.Finish();
    platform::gl_make_current(nullptr, nullptr);
    return 1;
}

uint64_t pt_cb_present(void*, int32_t slot, uint64_t payload)
{
    const uint32_t gen = __atomic_load_n(&swp.interval_generation, __ATOMIC_RELAXED);
    if (!s_ptp_interval_known || gen != s_ptp_interval_gen) {
        s_ptp_interval_known = true;
        s_ptp_interval_gen = gen;
        const int32_t want = __atomic_load_n(&settings.swap_interval, __ATOMIC_RELAXED);
        // A negative interval that the platform refuses falls back to 1: a failed -1 becomes an
        // ordinary synchronised swap.
        if (!platform::gl_set_swap_interval(s_pt_ctx, want) && want < 0) platform::gl_set_swap_interval(s_pt_ctx, 1);
    }
    if (payload) {
        auto fence = reinterpret_cast<GLsync>(uintptr_t(payload));
        // The GPU, not this thread, waits for the renderer's drawing to finish before the blit
        // reads the texture. The fence came with the payload and is deleted here.
        gl.WaitSync(fence, 0, GL_TIMEOUT_IGNORED);
        gl.DeleteSync(fence);
    }
    if (!s_ptp_fbo[slot]) gl.GenFramebuffers(1, &s_ptp_fbo[slot]);
    s_driver_bind(GL_READ_FRAMEBUFFER, s_ptp_fbo[slot]);
    // The texture is attached again only after a rebuild; otherwise the framebuffer kept from the
    // last present still fits.
    if (s_ptp_gen[slot] != s_pts_gen[slot]) {
        gl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s_pts_tex[slot], 0);
        s_ptp_gen[slot] = s_pts_gen[slot];
    }
    int W = 0, H = 0;
    platform::gl_drawable_size(s_pt_ctx, &W, &H);
    // Here 0 must mean the real window. A bind through the gl table would be redirected to a slot,
    // so the driver's function is called directly.
    s_driver_bind(GL_DRAW_FRAMEBUFFER, 0);
    // The scissor test also clips blits and clears, and would leave part of the window untouched.
    gl.Disable(GL_SCISSOR_TEST);
    const int32_t sw = s_pts_w[slot], sh = s_pts_h[slot];
    // The sizes differ when the window was resized after the slot was drawn. A 1280x720 slot in a
    // 1920x1080 window is then stretched with linear filtering; equal sizes are copied pixel for
    // pixel.
    if (sw == W && sh == H) {
        gl.BlitFramebuffer(0, 0, sw, sh, 0, 0, W, H, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    } else {
        gl.Viewport(0, 0, W, H);
        gl.ClearColor(0, 0, 0, 1);
        gl.Clear(GL_COLOR_BUFFER_BIT);
        gl.BlitFramebuffer(0, 0, sw, sh, 0, 0, W, H, GL_COLOR_BUFFER_BIT, GL_LINEAR);
    }
    // Marks the end of the blit. The queue keeps this fence as the slot's result, and pt_swap
    // waits on it before the slot is drawn into again.
    GLsync done = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    platform::gl_swap(s_pt_ctx);
    return uint64_t(reinterpret_cast<uintptr_t>(done));
}

// Reached for fences still held when the present thread ends, since pt_swap always passes a result
// pointer and deletes its fence itself.
void pt_cb_dispose(void*, uint64_t result)
{
    if (result) gl.DeleteSync(reinterpret_cast<GLsync>(uintptr_t(result)));
}

}  // namespace

extern "C" {

void pt_install_bind_redirect(void)
{
    // Without the second test a repeated call would store bind_redirect as the driver's function,
    // and every bind would recurse without end.
    if (!gl.BindFramebuffer || gl.BindFramebuffer == bind_redirect) return;
    s_driver_bind = gl.BindFramebuffer;
    gl.BindFramebuffer = bind_redirect;
}

int32_t pt_active(void) { return s_pt_on.load(); }

// Returns the current slot's framebuffer, building it on first use and again when the drawable
// size changes. Returns 0, the window, when the queue is not running.
uint32_t pt_target_fbo(void)
{
    const int32_t s = pt_current();
    if (s < 0) return 0;
    int W = 1, H = 1;
    if (rs.ctx) platform::gl_drawable_size(rs.ctx, &W, &H);
    // A minimised window can report a size of 0x0; the slot then becomes 1x1, so its storage stays
    // valid.
    W = W < 1 ? 1 : W, H = H < 1 ? 1 : H;
    if (s_pts_fbo[s] && s_pts_w[s] == W && s_pts_h[s] == H) return s_pts_fbo[s];
    GLint tex = 0, rb = 0;
    // This can run inside any bind of framebuffer 0, where the caller does not expect its texture
    // and renderbuffer bindings to change, so both are put back below.
    gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &tex);
    gl.GetIntegerv(GL_RENDERBUFFER_BINDING, &rb);
    if (s_pts_fbo[s]) gl.DeleteFramebuffers(1, &s_pts_fbo[s]);
    if (s_pts_rb[s]) gl.DeleteRenderbuffers(1, &s_pts_rb[s]);
    if (s_pts_tex[s]) gl.DeleteTextures(1, &s_pts_tex[s]);
    gl.GenTextures(1, &s_pts_tex[s]);
    gl.BindTexture(GL_TEXTURE_2D, s_pts_tex[s]);
    gl.TexImage2D(GL_TEXTURE_2D, 0, GLint(s_pt_format), W, H, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    gl.GenRenderbuffers(1, &s_pts_rb[s]);
    gl.BindRenderbuffer(GL_RENDERBUFFER, s_pts_rb[s]);
    gl.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, W, H);
    gl.GenFramebuffers(1, &s_pts_fbo[s]);
    // Uses the driver's function, because this code is itself called from the redirect.
    s_driver_bind(GL_FRAMEBUFFER, s_pts_fbo[s]);
    gl.FramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s_pts_tex[s], 0);
    gl.FramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, s_pts_rb[s]);
    if (gl.CheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
        log_line("lumivane: present thread: slot FBO incomplete\n");
    gl.BindTexture(GL_TEXTURE_2D, GLuint(tex));
    gl.BindRenderbuffer(GL_RENDERBUFFER, GLuint(rb));
    s_pts_w[s] = W, s_pts_h[s] = H;
    ++s_pts_gen[s];
    return s_pts_fbo[s];
}

void pt_bring_up(void)
{
    if (s_pt_on.load() || !rs.ctx || !rs.window || !s_driver_bind) return;
    if (!gl.FenceSync || !gl.WaitSync || !gl.DeleteSync) {
        log_line("lumivane: present thread: no sync objects; swaps stay on the render thread\n");
        return;
    }
    // The alpha query below must describe the window's own framebuffer. Older errors are drained
    // first, so that the GetError after the query speaks of the query alone.
    s_driver_bind(GL_FRAMEBUFFER, 0);
    drain_gl_errors();
    GLint alpha = 8;
    auto attachment = reinterpret_cast<PFNGLGETFRAMEBUFFERATTACHMENTPARAMETERIVPROC>(
        platform::gl_proc_address(rs.ctx, "glGetFramebufferAttachmentParameteriv"));
    bool error = true;
    if (attachment) {
        attachment(GL_FRAMEBUFFER, GL_BACK_LEFT, GL_FRAMEBUFFER_ATTACHMENT_ALPHA_SIZE, &alpha);
        error = gl.GetError() != GL_NO_ERROR;
    }
    // A window without alpha gets slots without alpha, so blending with destination alpha reads 1
    // as it would in the window. If the query fails, RGBA8 is kept.
    s_pt_format = (error || alpha > 0) ? GL_RGBA8 : GL_RGB8;
    std::string err;
    s_pt_ctx = platform::gl_context_create_shared(rs.window, &err);
    if (!s_pt_ctx) {
        log_line("lumivane: present thread: shared context failed (%s); swaps stay on the render thread\n",
                 err.c_str());
        platform::gl_make_current(rs.ctx, nullptr);
        return;
    }
    platform::gl_make_current(nullptr, nullptr);
    platform::gl_make_current(rs.ctx, nullptr);
    for (int32_t i = 0; i < kSlots; ++i) {
        s_pts_fbo[i] = s_pts_tex[i] = s_pts_rb[i] = 0;
        s_pts_w[i] = s_pts_h[i] = 0;
        s_ptp_fbo[i] = 0, s_ptp_gen[i] = 0;
    }
    PtConfig cfg{swp.present_thread_slots, pt_cb_ctx, pt_cb_present, pt_cb_dispose, nullptr};
    // pt_start returns only after the new thread has made its context current. Redirection is
    // switched on after that, when slot 0 is already the current slot.
    if (pt_start(&cfg)) {
        s_pt_on.store(1);
        log_line("lumivane: present thread on (%d slots)\n", swp.present_thread_slots);
        return;
    }
    log_line("lumivane: present thread: start failed; swaps stay on the render thread\n");
    platform::gl_context_destroy(s_pt_ctx);
    s_pt_ctx = nullptr;
    platform::gl_make_current(rs.ctx, nullptr);
}

// Hands the finished frame to the present thread. False means nothing was queued, and the frame's
// fence has been deleted here.
bool pt_swap(void)
{
    if (!s_pt_on.load()) return false;
    GLsync drawn = gl.FenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
    // The flush sends the fence to the GPU; without it the present context could wait for a fence
    // that was never submitted.
    gl.Flush();
    uint64_t back = 0;
    if (pt_submit(uint64_t(reinterpret_cast<uintptr_t>(drawn)), &back, nullptr) < 0) {
        gl.DeleteSync(drawn);
        return false;
    }
    // The slot taken now was shown before: the present thread's blit must finish first.
    if (back) {
        auto shown = reinterpret_cast<GLsync>(uintptr_t(back));
        gl.WaitSync(shown, 0, GL_TIMEOUT_IGNORED);
        gl.DeleteSync(shown);
    }
    return true;
}

void pt_end(void)
{
    if (!s_pt_on.load()) return;
    // Fences of frames still queued must reach the GPU, because pt_stop shows those frames before
    // it returns.
    gl.Flush();
    pt_stop();
    // Cleared after the join and before the last bind below, which therefore reaches the window
    // and not a slot.
    s_pt_on.store(0);
    for (int32_t i = 0; i < kSlots; ++i) {
        if (!s_pts_fbo[i]) continue;
        gl.DeleteFramebuffers(1, &s_pts_fbo[i]);
        gl.DeleteRenderbuffers(1, &s_pts_rb[i]);
        gl.DeleteTextures(1, &s_pts_tex[i]);
        s_pts_fbo[i] = s_pts_rb[i] = s_pts_tex[i] = 0;
        s_pts_w[i] = s_pts_h[i] = 0;
    }
    platform::gl_context_destroy(s_pt_ctx);
    s_pt_ctx = nullptr;
    platform::gl_make_current(rs.ctx, nullptr);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}

}  // extern "C"
