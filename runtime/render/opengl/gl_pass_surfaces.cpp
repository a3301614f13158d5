// Reversible render transactions on the OpenGL side: the rectangle of every
// VRAM surface and the renderer's bookkeeping are backed up at begin and put
// back at end, so guest code may draw for real and leave nothing behind.
#include "runtime/render/opengl/gl_pass_surfaces.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "runtime/gpu/gpu.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "runtime/render/opengl/thread/render_ring.h"

namespace glr {

// Copies the state a render transaction may touch into private surfaces and buffers, then copies
// it back when the transaction closes. A begin call checks availability, flushes queued work,
// fills or reuses the backups and sets g_pass.active last. While it is active, pass_refuse_write
// either saves the target of an outside write in the journal or refuses the write.
// transaction_restore_ex then undoes the journal, the rectangle and the bookkeeping in that order
// and clears the active flag. One transaction can be open at a time, because all of it lives in
// the statics below.
PassTransaction g_pass;
RenderPassBeginDiag g_pass_diag;
// Counts rebuilds in pass_make_color_fbo, including those that fail; a call that finds its size
// unchanged adds nothing.
uint32_t g_pass_allocs = 0;

namespace {

constexpr uint64_t kHashStart = 0x14650FB0739D0383ull;
constexpr uint64_t kHashPrime = 0x100000001B3ull;

struct ColorSurface {
    GLuint tex = 0, rb = 0, fbo = 0;
    int32_t w = 0, h = 0;
};

// The renderer's bookkeeping that a transaction must leave as it found it.
struct Bookkeeping {
    VramDirtyRect cpu_dirty{}, pack_dirty{};
    int32_t up_rects[kUploadQueueCap][5] = {};
    int32_t up_n = 0, gpu_dirty = 0, stencil_valid = 1;
    uint64_t present_dirty[32] = {};
    int32_t force_present_remaining = 0;
    int32_t last_path = -1, last_x = 0, last_y = 0, last_w = 0, last_h = 0;
};

// One set of backups, kept after the transaction so that the next begin on the same rectangle can
// skip the copies.
struct Backups {
    ColorSurface hr, raw, wide;
    GLuint wide_src = 0;  // the wide surface the wide backup was taken from
    std::vector<uint16_t> cpu;
    Bookkeeping book;
    // 1 only after a restore that put everything back, when surfaces and backups agree. It drops
    // to 0 before a refill, so a begin that fails halfway can't leave a half-filled set that looks
    // reusable.
    int32_t valid = 0;
    int32_t x = 0, y = 0, w = 0, h = 0, scale = 0;
    uint64_t reused = 0;
};

// The two surfaces saved for one journal entry.
struct JournalSlot {
    ColorSurface hr, raw;
};

// Readings at begin and end for the debug check. The GPU readings cover the pass rectangle only,
// while the hash covers the whole CPU copy.
struct Verify {
    std::vector<uint8_t> hr_begin, hr_end, raw_begin, raw_end;
    uint64_t cpu_hash = 0;
    int32_t ok = 1;
};

Backups s_pb;
RenderPassJournal s_journal;
JournalSlot s_pj[64];
uint32_t s_pass_leaks = 0;
uint64_t s_pj_total = 0;
// -1 means the environment has not been read yet; the same holds for s_verify.
int32_t s_force_refuse = -1;
int32_t s_verify = -1;
int32_t s_netplay_allowed = 0;
Verify s_pv;

// Only the first character counts: unset, empty, "0" and "01" are off, while "1" and even "no" are
// on.
bool env_on(const char* name)
{
    const char* v = std::getenv(name);
    return v && v[0] && v[0] != '0';
}

// The environment is read on the first call and the answer kept. If gl_renderer_pass_force_refuse
// ran earlier, its value stands and the variable is never looked at.
int32_t forced_refusal()
{
    if (s_force_refuse < 0) {
        s_force_refuse = env_on("PSX_RENDER_PASS_REFUSE") ? 1 : 0;
        if (s_force_refuse)
            std::fprintf(stderr, "lumivane: render passes refused by the backend (PSX_RENDER_PASS_REFUSE, debug)\n");
    }
    return s_force_refuse;
}

bool verify_on()
{
    if (s_verify < 0) s_verify = env_on("PSX_RENDER_PASS_VERIFY") ? 1 : 0;
    return s_verify == 1;
}

bool renderer_missing() { return !rs.ctx || !rs.usable; }

// Wide surfaces hold their picture at the output scale, whatever they were allocated at.
int32_t wide_scale() { return rs.out_scale; }

// Hashes four halfwords per step, and the multiplication makes the result depend on their order as
// well as their values. Returns 0 without a CPU copy, so the begin and end hashes still agree
// then.
uint64_t cpu_vram_hash()
{
    if (!gs.vram) return 0;
    uint64_t h = kHashStart;
    for (size_t i = 0; i < size_t(kVramW) * kVramH / 4; ++i) {
        uint64_t word;
        std::memcpy(&word, gs.vram + i * 4, 8);
        h = (h ^ word) * kHashPrime;
    }
    return h;
}

void book_save(Bookkeeping& b)
{
    b.cpu_dirty = coh.cpu_dirty;
    b.pack_dirty = coh.pack_dirty;
    std::memcpy(b.up_rects, coh.up_rects, sizeof b.up_rects);
    b.up_n = coh.up_n;
    b.gpu_dirty = coh.gpu_dirty;
    b.stencil_valid = coh.stencil_valid;
    std::memcpy(b.present_dirty, coh.present_dirty, sizeof b.present_dirty);
    b.force_present_remaining = coh.force_present_remaining;
    b.last_path = pres.last_path, b.last_x = pres.last_x, b.last_y = pres.last_y;
    b.last_w = pres.last_w, b.last_h = pres.last_h;
}

// Must mirror book_save field for field: a field saved but not restored would leak the
// transaction's changes into normal rendering.
void book_restore(const Bookkeeping& b)
{
    coh.cpu_dirty = b.cpu_dirty;
    coh.pack_dirty = b.pack_dirty;
    std::memcpy(coh.up_rects, b.up_rects, sizeof b.up_rects);
    coh.up_n = b.up_n;
    coh.gpu_dirty = b.gpu_dirty;
    coh.stencil_valid = b.stencil_valid;
    std::memcpy(coh.present_dirty, b.present_dirty, sizeof coh.present_dirty);
    coh.force_present_remaining = b.force_present_remaining;
    pres.last_path = b.last_path, pres.last_x = b.last_x, pres.last_y = b.last_y;
    pres.last_w = b.last_w, pres.last_h = b.last_h;
}

// Reads the rectangle held in g_pass, which must therefore be set before the call. At scale 2 a
// 320x240 rectangle gives 2*2*320*240*4 = 1228800 bytes of colour and 320*240*2 = 153600 bytes of
// raw data. Stencil and the wide surface are not read.
void verify_read(std::vector<uint8_t>& hr, std::vector<uint8_t>& raw)
{
    hiw_flush_queue();
    const int32_t s = rs.hr_scale;
    const PassTransaction& t = g_pass;
    hr.resize(size_t(s) * s * size_t(t.w) * size_t(t.h) * 4);
    raw.resize(size_t(t.w) * size_t(t.h) * 2);
    // The raw buffer has no row padding. With an alignment of 4, a row of 3 halfwords (6 bytes)
    // would be written 8 bytes apart and overrun the vector.
    gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, rs.hr_fbo);
    gl.ReadPixels(t.x * s, t.y * s, t.w * s, t.h * s, GL_RGBA, GL_UNSIGNED_BYTE, hr.data());
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, rs.raw_fbo);
    gl.ReadPixels(t.x, t.y, t.w, t.h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, raw.data());
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
}

// Needed before any backup: work still queued would otherwise land after the copy and be undone by
// the restore although it came before the transaction.
void flush_pending()
{
    flush_batches(SITE_PUBLIC_FLUSH);
    flush_cpu_upload();
}

// Keeps the pointer, not a copy, so the reason must be a string that outlives the diagnostics,
// such as a literal.
int32_t refuse(const char* reason)
{
    g_pass_diag.reason = reason;
    return 0;
}

int32_t availability(int32_t kind)
{
    switch (kind) {
    case 1: return gl_renderer_stereo_unavailable();
    case 2: return gl_renderer_local_view_unavailable();
    case 3: return gl_renderer_local_pair_unavailable();
    default: return gl_renderer_pass_unavailable();
    }
}

// kind: 0 pass, 1 stereo eye, 2 local view, 3 local-pair view.
int32_t transaction_begin(int32_t x, int32_t y, int32_t w, int32_t h, int32_t opens, uint32_t plan_period,
                          int32_t reusable, int32_t kind)
{
    g_pass_diag = RenderPassBeginDiag{};
    const int32_t status = availability(kind);
    // Marks transactions that gl_renderer_local_view_end may close: each local view, but a
    // local-pair view only while cpu_auth_dual is set.
    const int32_t local = kind == 2 || (kind == 3 && settings.cpu_auth_dual);
    InterpPassState ip{};
    interp_pass_state(&ip);
    g_pass_diag.status = uint32_t(status);
    g_pass_diag.active = g_pass.active;
    g_pass_diag.open_gen = opens;
    g_pass_diag.hr_scale = rs.hr_scale;
    g_pass_diag.out_scale = rs.out_scale;
    g_pass_diag.source_path = ip.source_path;
    g_pass_diag.capture_w = ip.capture_w;
    g_pass_diag.capture_h = ip.capture_h;
    g_pass_diag.generation = -1;
    if (status) return refuse("gl_status");
    if (g_pass.active) return refuse("gl_active");
    // A rectangle may touch the far edges, since x + w may equal kVramW, but empty or negative
    // ones are refused. The copies below rely on this and do no clipping of their own.
    if (w < 1 || h < 1 || x < 0 || y < 0 || x + w > kVramW || y + h > kVramH) return refuse("rect_range");
    flush_pending();
    const int32_t s = rs.hr_scale;
    const GLuint wide_src = wide_fbo_at(x);
    PassCapture cap{x, y, w, h, ip.source_path == 1 && wide_src ? 1 : 0, 0, 0};
    // A pass captures what the presentation shows of its rectangle.
    if (kind == 0 && !local && !cap.wide && pres.crop_w >= 1 && pres.crop_h >= 1) {
        // The crop is relative to the pass rectangle and must stay inside it. For a pass of
        // 320x240 at 0,0, a crop of 304x208 at 8,16 ends at 312,224 and fits; moved to x 20 it
        // would end at 324 and be refused.
        cap.x = x + pres.crop_x, cap.y = y + pres.crop_y, cap.w = pres.crop_w, cap.h = pres.crop_h;
        if (pres.crop_x < 0 || pres.crop_y < 0 || cap.x + cap.w > x + w || cap.y + cap.h > y + h)
            return refuse("present_crop");
    }
    // A wide capture takes the full width of the wide surface instead of the rectangle's. At scale
    // 4 a 304x208 capture asks for 1216x832.
    cap.requested_w = (cap.wide ? wide.w : cap.w) * s;
    cap.requested_h = cap.h * s;
    g_pass_diag.wide = cap.wide;
    g_pass_diag.requested_w = cap.requested_w;
    g_pass_diag.requested_h = cap.requested_h;
    // Runs before the backups so that a refusal here costs no surface copies. A null result means
    // the pass may go on.
    if (kind == 0)
        if (const char* why = pass_gen_begin(opens, x, y, w, h, plan_period, cap, ip)) return refuse(why);
    if (kind == 1 || kind == 3) stereo_stage_rect(x, y, w, h);

    Backups& b = s_pb;
    // The contents are not compared: the caller passes reusable only when nothing has changed
    // since the last full restore. Rectangle, scale and wide surface must all match, and the saved
    // bookkeeping is reused along with the pixels.
    if (reusable && b.valid && b.x == x && b.y == y && b.w == w && b.h == h && b.scale == s &&
        b.wide_src == wide_src) {
        ++b.reused;
    } else {
        b.valid = 0;
        // Set before each allocation and cleared once they succeed, so after a failure it names
        // the surface that could not be made.
        g_pass_diag.resource = "backup_hr";
        if (!pass_make_color_fbo(&b.hr.tex, &b.hr.rb, &b.hr.fbo, &b.hr.w, &b.hr.h, w * s, h * s, GL_RGBA8, GL_RGBA,
                                 GL_UNSIGNED_BYTE))
            return refuse("backup_hr");
        g_pass_diag.resource = "backup_raw";
        if (!pass_make_color_fbo(&b.raw.tex, nullptr, &b.raw.fbo, &b.raw.w, &b.raw.h, w, h, GL_R16UI, GL_RED_INTEGER,
                                 GL_UNSIGNED_SHORT))
            return refuse("backup_raw");
        g_pass_diag.resource = nullptr;
        pass_blit(rs.hr_fbo, b.hr.fbo, x * s, y * s, 0, 0, w * s, h * s, GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        pass_blit(rs.raw_fbo, b.raw.fbo, x, y, 0, 0, w, h, GL_COLOR_BUFFER_BIT);
        // Guest drawing is mirrored into the wide surface of this frame buffer: its rows go back too.
        b.wide_src = wide_src;
        if (wide_src) {
            // The wide backup keeps the full width but only the rows of the rectangle, and counts
            // in the output scale, unlike the hr_scale of the main surface.
            const int32_t ws = wide_scale();
            g_pass_diag.resource = "backup_wide";
            if (!pass_make_color_fbo(&b.wide.tex, &b.wide.rb, &b.wide.fbo, &b.wide.w, &b.wide.h, wide.w * ws, h * ws,
                                     GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE))
                return refuse("backup_wide");
            g_pass_diag.resource = nullptr;
            pass_blit(wide_src, b.wide.fbo, 0, y * ws, 0, 0, wide.w * ws, h * ws,
                      GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        }
        b.cpu.resize(size_t(w) * size_t(h));
        if (gs.vram)
            for (int32_t r = 0; r < h; ++r)
                std::memcpy(b.cpu.data() + size_t(r) * size_t(w), gs.vram + size_t(y + r) * kVramW + size_t(x),
                            size_t(w) * 2);
        // Taken after flush_pending, so the saved upload queue and dirty state match the pixels
        // just copied.
        book_save(b.book);
        b.x = x, b.y = y, b.w = w, b.h = h, b.scale = s;
    }
    // The rectangle goes in before verify_read, which takes it from here; active follows only once
    // nothing can fail.
    g_pass.x = x, g_pass.y = y, g_pass.w = w, g_pass.h = h, g_pass.kind = kind;
    if (verify_on()) {
        verify_read(s_pv.hr_begin, s_pv.raw_begin);
        s_pv.cpu_hash = cpu_vram_hash();
    }
    // Forgets the previous transaction's entries but keeps their buffers and surfaces for reuse.
    s_journal.count = 0;
    g_pass.active = 1;
    g_pass.local = local;
    return 1;
}

}  // namespace

// Replaces the objects behind the given names when the size differs, and returns 0 if the
// framebuffer is incomplete. A failure stores a size of 0x0, so the next call tries again instead
// of accepting the broken framebuffer.
int32_t pass_make_color_fbo(GLuint* tex, GLuint* rb, GLuint* fbo, int32_t* out_w, int32_t* out_h, int32_t w,
                            int32_t h, GLint internal, GLenum format, GLenum type)
{
    // Only the size is compared, so one set of names must always be used with the same formats.
    if (*fbo && *out_w == w && *out_h == h) return 1;
    // Errors left by earlier calls are drained first, so that the gl_error read at the end belongs
    // to this creation.
    GLenum first = gl.GetError();
    g_pass_diag.gl_error_before = first;
    while (first != GL_NO_ERROR && gl.GetError() != GL_NO_ERROR) {
    }
    g_pass_diag.gl_error = 0;
    g_pass_diag.fbo_status = 0;
    if (*fbo) gl.DeleteFramebuffers(1, fbo);
    if (*tex) gl.DeleteTextures(1, tex);
    if (rb && *rb) gl.DeleteRenderbuffers(1, rb);
    *fbo = *tex = 0;
    ++g_pass_allocs;
    *tex = make_tex(internal, w, h, format, type);
    if (rb) {
        gl.GenRenderbuffers(1, rb);
        gl.BindRenderbuffer(GL_RENDERBUFFER, *rb);
        gl.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
        gl.BindRenderbuffer(GL_RENDERBUFFER, 0);
    }
    const int32_t complete = make_fbo(fbo, *tex, rb ? *rb : 0);
    g_pass_diag.fbo_status = rs.last_fbo_status;
    g_pass_diag.gl_error = gl.GetError();
    if (!complete) {
        *out_w = *out_h = 0;
        return 0;
    }
    *out_w = w, *out_h = h;
    return 1;
}

// Copies without scaling, in pixels of the surfaces and not in VRAM units, so callers multiply by
// the scale first. Leaves both framebuffer bindings at 0 and the scissor test off; code that draws
// afterwards must set them again.
void pass_blit(GLuint from, GLuint to, int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h,
               GLbitfield mask)
{
    hiw_flush_queue();
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, from);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, to);
    // The scissor test also clips blits and would cut off part of the copy.
    gl.Disable(GL_SCISSOR_TEST);
    // GL_NEAREST is required here: OpenGL rejects linear filtering for stencil and for integer
    // colour such as GL_R16UI.
    gl.BlitFramebuffer(sx, sy, sx + w, sy + h, dx, dy, dx + w, dy + h, mask, GL_NEAREST);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
}

// With keep set, the drawn colour stays on the high-resolution and wide surfaces, while stencil,
// raw data, the CPU copy and journaled areas still go back. Does nothing when no transaction is
// open.
void transaction_restore_ex(int32_t keep)
{
    if (!g_pass.active) return;
    const int32_t s = rs.hr_scale;
    const PassTransaction& t = g_pass;
    // Newest first, because entries may overlap. If entry 0 saved A and entry 1 later saved B from
    // the same pixel, undoing 1 and then 0 ends at A; the other order would leave B.
    for (int32_t i = s_journal.count - 1; i >= 0; --i) {
        const JournalSlot& slot = s_pj[i];
        const int32_t jx = s_journal.x[i], jy = s_journal.y[i], jw = s_journal.w[i], jh = s_journal.h[i];
        pass_blit(slot.hr.fbo, rs.hr_fbo, 0, 0, jx * s, jy * s, jw * s, jh * s,
                  GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
        pass_blit(slot.raw.fbo, rs.raw_fbo, 0, 0, jx, jy, jw, jh, GL_COLOR_BUFFER_BIT);
    }
    render_pass_journal_rollback(&s_journal, gs.vram, kVramW);
    // Goes after the journal: an entry overlapping the rectangle was saved in mid-transaction, and
    // the older backup must win there.
    pass_blit(s_pb.hr.fbo, rs.hr_fbo, 0, 0, t.x * s, t.y * s, t.w * s, t.h * s,
              keep ? GL_STENCIL_BUFFER_BIT : (GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT));
    pass_blit(s_pb.raw.fbo, rs.raw_fbo, 0, 0, t.x, t.y, t.w, t.h, GL_COLOR_BUFFER_BIT);
    // Skipped if another wide surface now serves this x, as the backup belongs to the one it was
    // taken from.
    if (s_pb.wide_src && wide_fbo_at(t.x) == s_pb.wide_src) {
        const int32_t ws = wide_scale();
        pass_blit(s_pb.wide.fbo, s_pb.wide_src, 0, 0, 0, t.y * ws, wide.w * ws, t.h * ws,
                  keep ? GL_STENCIL_BUFFER_BIT : (GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT));
        wst_add(wide_slot_of(s_pb.wide_src), 0, t.y, wide.w, t.y + t.h);
    }
    if (gs.vram && s_pb.cpu.size() >= size_t(t.w) * size_t(t.h))
        for (int32_t r = 0; r < t.h; ++r)
            std::memcpy(gs.vram + size_t(t.y + r) * kVramW + size_t(t.x), s_pb.cpu.data() + size_t(r) * size_t(t.w),
                        size_t(t.w) * 2);
    // After all copies, so that any dirty marks set on the way are replaced by the saved state.
    book_restore(s_pb.book);
    g_pass.active = 0;
    g_pass.local = 0;
    // After a keep the surfaces differ from the backup, so the next begin must copy afresh.
    s_pb.valid = keep ? 0 : 1;
    if (keep) {
        // Must follow book_restore, which overwrites present_dirty. The bounds passed are the last
        // pixels, hence the - 1.
        present_mark(std::max(t.x, 0), std::max(t.y, 0), std::min(t.x + t.w, kVramW) - 1,
                     std::min(t.y + t.h, kVramH) - 1);
        ++coh.probe_dirty_marks;
        // A kept picture is meant to differ from the start, so no comparison is made and the check
        // counts as passed.
        s_pv.ok = 1;
        return;
    }
    if (verify_on()) {
        verify_read(s_pv.hr_end, s_pv.raw_end);
        // An empty reading counts as a failure, so two readings that returned nothing can't pass
        // as equal.
        s_pv.ok = (s_pv.hr_begin == s_pv.hr_end && s_pv.raw_begin == s_pv.raw_end && !s_pv.hr_end.empty() &&
                   cpu_vram_hash() == s_pv.cpu_hash)
                      ? 1
                      : 0;
    }
}

int32_t pass_active() { return g_pass.active; }

// Returns 0 when the write may go ahead and 1 when the caller must drop it. The policy clips the
// local copies of the rectangle, so everything saved below uses the clipped one. A write that
// needs an entry is refused when all 64 are taken or its surfaces can't be made.
int32_t pass_refuse_write(const char* name, int32_t x, int32_t y, int32_t w, int32_t h)
{
    if (!g_pass.active) return 0;
    const PassTransaction& t = g_pass;
    const int32_t decision =
        render_pass_vram_policy(&s_journal, t.x, t.y, t.w, t.h, kVramW, kVramH, 1, &x, &y, &w, &h);
    if (decision == 0) return 0;
    if (decision == 1 && s_journal.count < 64) {
        const int32_t s = rs.hr_scale;
        JournalSlot& slot = s_pj[s_journal.count];
        bool ok = pass_make_color_fbo(&slot.hr.tex, &slot.hr.rb, &slot.hr.fbo, &slot.hr.w, &slot.hr.h, w * s, h * s,
                                      GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE) &&
                  pass_make_color_fbo(&slot.raw.tex, nullptr, &slot.raw.fbo, &slot.raw.w, &slot.raw.h, w, h,
                                      GL_R16UI, GL_RED_INTEGER, GL_UNSIGNED_SHORT);
        // The journal must hand out exactly this index, or the CPU buffer and the surfaces of the
        // entry would no longer belong together.
        const int32_t expected = s_journal.count;
        if (ok) {
            // Earlier drawing has to reach the surfaces before they are saved, or the rollback
            // would lose it.
            flush_pending();
            ok = render_pass_journal_add(&s_journal, gs.vram, kVramW, x, y, w, h) == expected;
        }
        if (ok) {
            pass_blit(rs.hr_fbo, slot.hr.fbo, x * s, y * s, 0, 0, w * s, h * s,
                      GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
            pass_blit(rs.raw_fbo, slot.raw.fbo, x, y, 0, 0, w, h, GL_COLOR_BUFFER_BIT);
            // For an upload the entry's CPU halfwords are taken from the raw surface copy, so the
            // rollback writes back what the GPU side held.
            if (!std::strcmp(name, "upload")) raw_surface_read(slot.raw.fbo, w, h, s_journal.buffer[expected]);
            ++s_pj_total;
            return 0;
        }
    }
    // Only the first eight refusals are printed; the counter goes on.
    if (s_pass_leaks < 8)
        std::fprintf(stderr, "lumivane: render pass refused %s %d,%d %dx%d outside %d,%d %dx%d\n", name, x, y, w, h,
                     t.x, t.y, t.w, t.h);
    ++s_pass_leaks;
    return 1;
}

// An open transaction is dropped without a restore.
void pass_surfaces_context_reset()
{
    // The context took its objects with it; only the names are forgotten.
    s_pb.hr = ColorSurface{};
    s_pb.raw = ColorSurface{};
    s_pb.wide = ColorSurface{};
    s_pb.wide_src = 0;
    s_pb.valid = 0;
    // Kept names would be harmful: with an unchanged size, pass_make_color_fbo would return the
    // dead framebuffer as ready.
    for (JournalSlot& slot : s_pj) slot = JournalSlot{};
    render_pass_journal_free(&s_journal);
    g_pass = PassTransaction{};
    stereo_context_reset();
    pass_gen_context_reset();
}

}  // namespace glr

using namespace glr;

extern "C" {

// The checks run from lasting obstacles to passing ones, so 6 is reported only when nothing but
// the missing valid state stands in the way.
int32_t gl_renderer_pass_unavailable(void)
{
    rt_acquire("pass_unavailable");
    InterpPassState ip{};
    interp_pass_state(&ip);
    if (renderer_missing() || !ip.enabled || ip.suspended || ip.source != 1 || !(ip.source_rate > 0)) return 1;
    if (forced_refusal() || (settings.cpu_auth_dual && !s_netplay_allowed) || rs.hiw) return 2;
    if (!ip.valid) return 6;
    return 0;
}

// Needs cpu_auth_dual on, whereas stereo needs it off; the local pair accepts both.
int32_t gl_renderer_local_view_unavailable(void)
{
    if (renderer_missing() || !rs.hr_fbo || gpu_display_is_depth24()) return 1;
    if (forced_refusal() || !settings.cpu_auth_dual || rs.hiw) return 2;
    return 0;
}

int32_t gl_renderer_local_pair_unavailable(void)
{
    rt_acquire("local_pair_unavailable");
    if (renderer_missing() || !rs.hr_fbo || gpu_display_is_depth24()) return 1;
    if (coh.hd_native_authority || forced_refusal() || rs.hiw) return 2;
    return 0;
}

int32_t gl_renderer_stereo_unavailable(void)
{
    rt_acquire("stereo_unavailable");
    // The display depth is checked only when called from outside the render thread.
    if (renderer_missing() || !rs.hr_fbo || (!rt_on_render_thread() && gpu_display_is_depth24())) return 1;
    if (wide_current() > 0 || forced_refusal() || coh.hd_native_authority || settings.cpu_auth_dual || rs.hiw)
        return 2;
    return 0;
}

int32_t gl_renderer_pass_ready(void) { return gl_renderer_pass_unavailable() == 0 ? 1 : 0; }

// Overrides the environment in both directions, so passing 0 lifts a refusal set there.
int32_t gl_renderer_pass_force_refuse(int32_t on)
{
    rt_acquire("pass_force_refuse");
    s_force_refuse = on ? 1 : 0;
    return s_force_refuse;
}

int32_t gl_renderer_pass_begin(int32_t x, int32_t y, int32_t w, int32_t h, int32_t opens_generation,
                               uint32_t plan_period, int32_t backups_reusable)
{
    rt_acquire("pass_begin");
    return transaction_begin(x, y, w, h, opens_generation, plan_period, backups_reusable, 0);
}

// Passes 0 for reusable, so each local view copies its backups afresh.
int32_t gl_renderer_local_view_begin(int32_t x, int32_t y, int32_t w, int32_t h)
{
    rt_acquire("local_view_begin");
    return transaction_begin(x, y, w, h, 0, 0, 0, 2);
}

int32_t gl_renderer_stereo_begin(int32_t x, int32_t y, int32_t w, int32_t h, int32_t backups_reusable)
{
    rt_acquire("stereo_begin");
    return transaction_begin(x, y, w, h, 0, 0, backups_reusable, 1);
}

int32_t gl_renderer_local_pair_begin(int32_t x, int32_t y, int32_t w, int32_t h, int32_t backups_reusable)
{
    rt_acquire("local_pair_begin");
    // Runs before the begin copies gs.vram into the backup, and is skipped when the begin would be
    // refused anyway.
    if (!g_pass.active && gl_renderer_local_pair_unavailable() == 0) ensure_cpu();
    return transaction_begin(x, y, w, h, 0, 0, backups_reusable, 3);
}

// Also closes local-pair views that were marked local. Returns 0 and changes nothing for other
// kinds or when none is open.
int32_t gl_renderer_local_view_end(int32_t commit)
{
    rt_acquire("local_view_end");
    if (!g_pass.active || !g_pass.local) return 0;
    // Queued drawing must land before the restore; later it would draw over the restored surfaces.
    flush_pending();
    transaction_restore_ex(commit ? 1 : 0);
    return 1;
}

uint32_t gl_renderer_pass_leaks(void)
{
    rt_acquire("pass_leaks");
    return s_pass_leaks;
}

uint64_t gl_renderer_pass_journaled(void)
{
    rt_acquire("pass_journaled");
    return s_pj_total;
}

uint64_t gl_renderer_pass_backups_reused(void)
{
    rt_acquire("pass_backups_reused");
    return s_pb.reused;
}

// The result of the last finished restore; it starts at 1 and stays there while verification is
// off.
int32_t gl_renderer_pass_verify_vram(void)
{
    rt_acquire("pass_verify_vram");
    return s_pv.ok;
}

void gl_renderer_pass_begin_diag(RenderPassBeginDiag* out)
{
    rt_acquire("pass_begin_diag");
    if (out) *out = g_pass_diag;
}

void gl_renderer_pass_set_netplay_allowed(int32_t allowed) { s_netplay_allowed = allowed ? 1 : 0; }

uint64_t gl_renderer_uploaded_texels(void) { return coh.uploaded_texels; }

uint64_t gl_renderer_perf_ticks(void) { return platform::performance_counter(); }
uint64_t gl_renderer_perf_frequency(void) { return platform::performance_frequency(); }

}  // extern "C"
