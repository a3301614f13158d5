// The three copies of VRAM (the CPU copy the software rasteriser shares, the
// hi-res colour surface GL draws into, the native 16-bit texture textured
// draws sample) and the rules that keep them coherent.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "platform/platform.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/gpu/gpu.h"
#include "runtime/render/opengl/gl_internal.h"
#include "runtime/render/opengl/thread/render_ring.h"
#include "runtime/render/opengl/thread/render_thread.h"
#include "runtime/textures/gpu_hd_textures.h"

namespace glr {

namespace {

// A variable that is unset, empty or starts with 0 counts as off; any other first character turns
// it on.
bool env_on(const char* name)
{
    const char* v = std::getenv(name);
    return v && v[0] && v[0] != '0';
}

// Upload diagnostics: flushes, rectangles, pixels, and ticks converting, uploading, blitting.
// Atomic because the render thread counts while the frame reports read them.
struct UploadDiag {
    std::atomic<uint64_t> flushes{0}, rects{0}, pixels{0}, convert_ticks{0}, upload_ticks{0}, blit_ticks{0};
};
UploadDiag s_up_diag{};
// Here and below, -1 means the environment has not been read yet. The first query stores 0 or 1,
// so later changes to the variable have no effect.
int32_t s_up_diag_on = -1;
int32_t s_pbo_upload = -1;

bool upload_diag_on()
{
    if (s_up_diag_on < 0) s_up_diag_on = env_on("PSX_RUNTIME_PERF_DIAG") ? 1 : 0;
    return s_up_diag_on == 1;
}

// On by default, unlike env_on: an unset or empty variable leaves it on, and a value starting with
// 0 turns it off.
bool pbo_upload_on()
{
    if (s_pbo_upload < 0) {
        const char* v = std::getenv("PSX_GL_PBO_UPLOAD");
        s_pbo_upload = (v && v[0] == '0') ? 0 : 1;
    }
    return s_pbo_upload == 1;
}

// Both rectangles include their last column and row, so sharing a single edge pixel counts as
// overlap. An invalid dirty rectangle overlaps nothing.
bool overlaps(const VramDirtyRect& r, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    return r.valid && x0 <= r.x1 && r.x0 <= x1 && y0 <= r.y1 && r.y0 <= y1;
}

// Expands 16-bit pixels of the CPU copy into 32-bit ones in rs.conv, with rows packed w pixels
// apart. The rectangle must lie inside VRAM, since it is not clamped here.
void convert_rect(int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    const int32_t w = x1 - x0 + 1;
    for (int32_t y = y0; y <= y1; ++y) {
        const uint16_t* src = gs.vram + size_t(y) * kVramW + x0;
        uint32_t* dst = rs.conv.data() + size_t(y - y0) * w;
        for (int32_t i = 0; i < w; ++i) {
            const uint32_t p = src[i];
            // Each 5-bit channel moves to the top of its byte and the low three bits stay zero, so
            // 31 becomes 248, not 255. The mask bit becomes an alpha of 255 or 0.
            dst[i] = ((p & 31) << 3) | (((p >> 5) & 31) << 11) | (((p >> 10) & 31) << 19) |
                     ((p & kMaskBit) ? 0xFF000000u : 0u);
        }
    }
}

// Draws uploaded rectangles from the staging texture into one target, with the
// mask bit into alpha and stencil bit 0.
void blit_uploads(const BlitProgram& p, const int32_t (*rects)[5], int32_t n, int32_t scale, int32_t x_origin,
                  int32_t clip_x0, int32_t clip_x1)
{
    gl.UseProgram(p.id);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, rs.up_tex);
    gl.Uniform1i(p.u_src, 0);
    gl.Uniform1i(p.u_src_div, scale);
    gl.Uniform2i(p.u_src_off, x_origin, 0);
    gl.Uniform1i(p.u_maskset, 0);
    gl.Disable(GL_BLEND);
    gl.Enable(GL_STENCIL_TEST);
    // Stencil writes are limited to bit 0, and GL_REPLACE stores the reference value of each pass
    // there.
    gl.StencilMask(1);
    gl.StencilOp(GL_KEEP, GL_KEEP, GL_REPLACE);
    gl.Enable(GL_SCISSOR_TEST);
    for (int32_t i = 0; i < n; ++i) {
        // The rectangles include their last column while clip_x1 is one past the end, hence the
        // minus one. Rectangles wholly outside the target's columns are skipped.
        const int32_t x0 = std::max(rects[i][0], clip_x0), x1 = std::min(rects[i][2], clip_x1 - 1);
        if (x1 < x0) continue;
        const int32_t y0 = rects[i][1], y1 = rects[i][3];
        // The scissor is in target pixels. With x_origin 320 and scale 4, columns 330 to 339 give
        // a left edge of 40 and a width of 40.
        gl.Scissor((x0 - x_origin) * scale, y0 * scale, (x1 - x0 + 1) * scale, (y1 - y0 + 1) * scale);
        // The stencil reference is fixed for a whole draw, so pixels with and without the mask bit
        // need separate draws: pass 1 writes 0 and pass 2 writes 1. The program learns the pass
        // from u_stp_pass.
        for (int32_t pass = 1; pass <= 2; ++pass) {
            gl.StencilFunc(GL_ALWAYS, pass == 2 ? 1 : 0, 1);
            gl.Uniform1i(p.u_stp_pass, pass);
            draw_quad_native(x0, y0, x1 + 1, y1 + 1);
        }
    }
}

}  // namespace

// Grows one bounding box, after clamping to VRAM. The result may cover pixels nobody touched:
// adding 100..115 to 0..15 gives 0..115 on that axis. Readers must treat it as an upper bound of
// what changed. A rectangle wholly outside VRAM changes nothing.
void rect_add(VramDirtyRect* r, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    x1 = std::min(x1, kVramW - 1);
    y1 = std::min(y1, kVramH - 1);
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    if (x1 < x0 || y1 < y0) return;
    if (!r->valid) {
        *r = VramDirtyRect{x0, y0, x1, y1, 1};
        return;
    }
    r->x0 = std::min(r->x0, x0);
    r->y0 = std::min(r->y0, y0);
    r->x1 = std::max(r->x1, x1);
    r->y1 = std::max(r->y1, y1);
}

// Appends to a ring that overwrites its oldest record. coh.seq is never wrapped here, so it is
// both the total count and the number of the next record, which gl_renderer_coh_get relies on.
void coh_write(uint8_t kind, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    coh.ring[coh.seq % kCoherenceRing] =
        GlCoherenceRecord{uint32_t(s_frame_count), kind, int16_t(x0), int16_t(y0), int16_t(x1), int16_t(y1)};
    ++coh.seq;
}

// Marks the 16x16 tiles a VRAM rectangle (inclusive, clamped) touches; false when it touches none.
bool present_mark(int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    x0 = std::max(x0, 0);
    y0 = std::max(y0, 0);
    x1 = std::min(x1, kVramW - 1);
    y1 = std::min(y1, kVramH - 1);
    if (x1 < x0 || y1 < y0) return false;
    const int32_t c0 = x0 >> 4, c1 = x1 >> 4;
    // One bit stands for a column of 16 pixels: x from 16 to 47 gives columns 1 and 2, hence mask
    // 6. The full width is handled apart because shifting a 64-bit value by 64 is undefined.
    const uint64_t cols = (c1 - c0 == 63) ? ~0ull : (((1ull << (c1 - c0 + 1)) - 1) << c0);
    for (int32_t row = y0 >> 4; row <= (y1 >> 4); ++row) coh.present_dirty[row] |= cols;
    return true;
}

// Queues a rectangle whose CPU pixels must reach GL, merging it into the first entry that fits so
// that fewer uploads are made. Just the right and bottom are clamped: x0 and y0 must not be
// negative, as flush_cpu_upload indexes VRAM with them. After a merge, entries are not compared
// with each other again, so they may overlap.
void up_add(int32_t x0, int32_t y0, int32_t x1, int32_t y1)
{
    x1 = std::min(x1, kVramW - 1);
    y1 = std::min(y1, kVramH - 1);
    if (x1 < x0 || y1 < y0) return;
    for (int32_t i = 0; i < coh.up_n; ++i) {
        int32_t* q = coh.up_rects[i];
        // Already covered by a queued entry. Pixels are read at flush time, so the newer contents
        // go up with it.
        if (x0 >= q[0] && y0 >= q[1] && x1 <= q[2] && y1 <= q[3]) return;
        if (q[0] >= x0 && q[1] >= y0 && q[2] <= x1 && q[3] <= y1) {
            q[0] = x0, q[1] = y0, q[2] = x1, q[3] = y1;
            return;
        }
        // Entries on the same rows that overlap or touch join without adding foreign pixels: 0..63
        // and 64..127 become 0..127. The next test does the same for equal columns.
        if (q[1] == y0 && q[3] == y1 && !(q[2] + 1 < x0 || q[0] > x1 + 1)) {
            q[0] = std::min(q[0], x0);
            q[2] = std::max(q[2], x1);
            return;
        }
        if (q[0] == x0 && q[2] == x1 && !(q[3] + 1 < y0 || q[1] > y1 + 1)) {
            q[1] = std::min(q[1], y0);
            q[3] = std::max(q[3], y1);
            return;
        }
    }
    if (coh.up_n == kUploadQueueCap) {
        // Without a usable renderer the queue cannot be drained, so all entries collapse into one
        // bounding box. That uploads more later but loses no change.
        if (!rs.usable) {
            int32_t* b = coh.up_rects[0];
            for (int32_t i = 1; i < coh.up_n; ++i) {
                b[0] = std::min(b[0], coh.up_rects[i][0]);
                b[1] = std::min(b[1], coh.up_rects[i][1]);
                b[2] = std::max(b[2], coh.up_rects[i][2]);
                b[3] = std::max(b[3], coh.up_rects[i][3]);
            }
            b[0] = std::min(b[0], x0), b[1] = std::min(b[1], y0);
            b[2] = std::max(b[2], x1), b[3] = std::max(b[3], y1);
            coh.up_n = 1;
            return;
        }
        // With a usable renderer this empties the queue, so the append below has a free slot.
        flush_cpu_upload();
    }
    int32_t* q = coh.up_rects[coh.up_n++];
    q[0] = x0, q[1] = y0, q[2] = x1, q[3] = y1, q[4] = 1;
}

// Queues a transfer that may run over the right or bottom edge and continue at the opposite one,
// as up to four rectangles. At x 1000 with width 48 in the 1024-wide VRAM, it queues columns 1000
// to 1023 and then 0 to 23.
void up_add_transfer(uint32_t x, uint32_t y, int32_t w, int32_t h)
{
    if (w <= 0 || h <= 0) return;
    const int32_t X = int32_t(x % kVramW), Y = int32_t(y % kVramH);
    // A size above the whole VRAM is cut to it, so each axis wraps once at most.
    w = std::min(w, kVramW);
    h = std::min(h, kVramH);
    const int32_t xe = std::min(X + w, kVramW) - 1, ye = std::min(Y + h, kVramH) - 1;
    up_add(X, Y, xe, ye);
    const bool wrap_x = X + w > kVramW, wrap_y = Y + h > kVramH;
    if (wrap_x) up_add(0, Y, X + w - kVramW - 1, ye);
    if (wrap_y) up_add(X, 0, xe, Y + h - kVramH - 1);
    if (wrap_x && wrap_y) up_add(0, 0, X + w - kVramW - 1, Y + h - kVramH - 1);
}

// Sends the queued rectangles from the CPU copy to the other two copies. The loop fills the
// staging texture and the raw 16-bit texture, then the staged pixels are drawn into the hi-res
// surface and the window tiles. While the renderer is not usable the queue is kept.
void flush_cpu_upload()
{
    if (coh.up_n == 0 || !rs.usable) return;
    const bool diag = upload_diag_on();
    if (diag) {
        ++s_up_diag.flushes;
        s_up_diag.rects += uint64_t(coh.up_n);
    }
    // Primitives collected before the upload must be drawn first: they sample the old texels, and
    // the upload has to land on top of what they draw.
    flush_flat(SITE_UPLOAD);
    flush_tex(SITE_UPLOAD);
    hiw_flush_queue();
    int32_t rects[kUploadQueueCap][5];
    const int32_t n = coh.up_n;
    // Works from a local copy and empties the shared queue at once, so the rest of the function
    // does not depend on it.
    std::memcpy(rects, coh.up_rects, sizeof rects);
    coh.up_n = 0;

    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 2);
    for (int32_t i = 0; i < n; ++i) {
        const int32_t x0 = rects[i][0], y0 = rects[i][1], x1 = rects[i][2], y1 = rects[i][3];
        const int32_t w = x1 - x0 + 1, h = y1 - y0 + 1;
        coh_write(GL_COH_FLUSH, x0, y0, x1, y1);
        present_mark(x0, y0, x1, y1);
        ++coh.probe_dirty_marks;
        uint64_t t0 = diag ? platform::performance_counter() : 0;
        convert_rect(x0, y0, x1, y1);
        uint64_t t1 = diag ? platform::performance_counter() : 0;
        // The same rectangle goes up twice: converted to RGBA for the later blit, and as raw
        // 16-bit values for textured draws to sample.
        gl.BindTexture(GL_TEXTURE_2D, rs.up_tex);
        gl.TexSubImage2D(GL_TEXTURE_2D, 0, x0, y0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rs.conv.data());
        gl.BindTexture(GL_TEXTURE_2D, rs.raw_tex);
        // The raw source is the VRAM array itself, so GL must step a full VRAM row between lines.
        gl.PixelStorei(GL_UNPACK_ROW_LENGTH, kVramW);
        gl.TexSubImage2D(GL_TEXTURE_2D, 0, x0, y0, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT,
                         gs.vram + size_t(y0) * kVramW + x0);
        // Must return to 0 before the next rectangle, whose converted pixels are packed at its own
        // width and would otherwise be read with the wrong stride.
        gl.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        coh.uploaded_texels += uint64_t(w) * uint64_t(h);
        if (diag) {
            s_up_diag.pixels += uint64_t(w) * uint64_t(h);
            s_up_diag.convert_ticks += t1 - t0;
            s_up_diag.upload_ticks += platform::performance_counter() - t1;
        }
    }
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    const uint64_t tb = diag ? platform::performance_counter() : 0;

    // Drawn after the loop, once all rectangles are staged, so that one setup serves them all.
    gl.BindFramebuffer(GL_FRAMEBUFFER, rs.hr_fbo);
    gl.Viewport(0, 0, kVramW * rs.hr_scale, kVramH * rs.hr_scale);
    program_uniform_f(rs.blit.id, rs.blit.u_shift, rs.hr_shift);
    blit_uploads(rs.blit, rects, n, rs.hr_scale, 0, 0, kVramW);
    if (hiw_active()) {
        // Queued draws must reach the tiles before the uploaded pixels cover them.
        hiw_flush_queue();
        const int32_t S = rs.out_scale;
        for (int32_t t = 0; t < rs.tile_n; ++t) {
            const Tile& tile = rs.tiles[t];
            gl.BindFramebuffer(GL_FRAMEBUFFER, tile.fbo);
            gl.Viewport(0, 0, (tile.x1 - tile.x0) * S, kVramH * S);
            program_uniform_f(rs.wblit.id, rs.wblit.u_shift, rs.out_shift);
            // Moves the tile's first column to zero and gives half its width: a tile from 320 to
            // 640 gets an offset of -320 and a half width of 160.
            program_uniform_f(rs.wblit.id, rs.wblit.u_xoff, float(-tile.x0));
            program_uniform_f(rs.wblit.id, rs.wblit.u_xhalf, float(tile.x1 - tile.x0) / 2.0f);
            blit_uploads(rs.wblit, rects, n, S, tile.x0, tile.x0, tile.x1);
        }
    }
    leave_gl_clean();
    if (diag) s_up_diag.blit_ticks += platform::performance_counter() - tb;
}

// Records what a primitive is about to change, from the bounding box of its vertices clipped to
// the drawing area. Needs at least one vertex, since the first is read unconditionally. The
// primitive counters rise even when clipping leaves nothing.
void mark_prim_dirty(const int32_t* xs, const int32_t* ys, uint32_t n)
{
    ++coh.scene_prims;
    ++coh.bdg_prims;
    int32_t x0 = xs[0], x1 = xs[0], y0 = ys[0], y1 = ys[0];
    for (uint32_t i = 1; i < n; ++i) {
        x0 = std::min(x0, xs[i]), x1 = std::max(x1, xs[i]);
        y0 = std::min(y0, ys[i]), y1 = std::max(y1, ys[i]);
    }
    if (gs.pc_valid) ++x1, ++y1;
    const int32_t wide_x0 = x0, wide_x1 = x1;  // the mirrored draw keeps only to the area's rows
    x0 = std::max(x0, gs.area_x1), y0 = std::max(y0, gs.area_y1);
    x1 = std::min(x1, gs.area_x2), y1 = std::min(y1, gs.area_y2);
    // Clamped into separate variables: the dirty marks need coordinates inside VRAM, while the
    // coherence log keeps the box as clipped to the drawing area.
    const int32_t cx0 = std::max(x0, 0), cy0 = std::max(y0, 0);
    const int32_t cx1 = std::min(x1, kVramW - 1), cy1 = std::min(y1, kVramH - 1);
    const bool empty = cx1 < cx0 || cy1 < cy0;
    if (!empty) {
        // The hi-res surface will be newer than the raw texture here, until pack_flush copies it
        // over.
        rect_add(&coh.pack_dirty, cx0, cy0, cx1, cy1);
        if (rs.out_scale > 1) rect_add(&coh.stencil_stale, cx0, cy0, cx1, cy1);
        // Unless the CPU copy is authoritative, it is now behind as well, and ensure_cpu must read
        // this area back before anyone uses it.
        if (!cpu_authoritative()) {
            rect_add(&coh.cpu_dirty, cx0, cy0, cx1, cy1);
            coh.gpu_dirty = 1;
        }
    }
    coh_write(GL_COH_DRAW, x0, y0, x1, y1);
    if (!empty) {
        present_mark(cx0, cy0, cx1, cy1);
        ++coh.probe_dirty_marks;
    } else if (wide_current()) {
        // Nothing lands inside the drawing area, but the primitive may still show in the wide
        // margins, so its columns are passed unclipped.
        wide_mark_prim(wide_x0, y0, wide_x1, y1);
    }
}

// Called before a textured draw samples VRAM: when its page or palette meets an area GL has drawn
// since the last pack, the raw texture is brought up to date. A negative page_x skips the page
// test.
void flush_pack_if_sampling(int32_t page_x, int32_t page_y, int32_t mode, int32_t clut_x, int32_t clut_y)
{
    if (!coh.pack_dirty.valid) return;
    bool hit = false;
    if (page_x >= 0) {
        // Width of the page in 16-bit VRAM pixels: 256 texels take 64 at 4 bits each, 128 at 8
        // bits and 256 at 16 bits.
        const int32_t w = mode == 0 ? 64 : mode == 1 ? 128 : 256;
        hit = overlaps(coh.pack_dirty, page_x, page_y, page_x + w - 1, page_y + 255);
    }
    // Palettes are one row of 16 or 256 entries. Other modes use none, so their palette position
    // is ignored.
    if (!hit && (mode == 0 || mode == 1))
        hit = overlaps(coh.pack_dirty, clut_x, clut_y, clut_x + (mode == 0 ? 16 : 256) - 1, clut_y);
    if (!hit) return;
    // Collected primitives go out first, so that the pack includes what they draw and pending
    // textured ones still sample the old texels.
    flush_flat(SITE_SAMPLING);
    flush_tex(SITE_SAMPLING);
    pack_flush();
}

// Brings the dirty area of the raw texture up to date. When the CPU copy holds authority, the
// pixels come from it; otherwise a draw reduces the hi-res surface to native size. If it cannot
// run now, pack_dirty stays set for a later call.
void pack_flush()
{
    if (!rs.usable || !coh.pack_dirty.valid || fg_drawing()) return;
    // Queued draws hold references to the raw texture and must sample it before it changes.
    hiw_flush_queue();
    const VramDirtyRect r = coh.pack_dirty;
    coh_write(GL_COH_PACK, r.x0, r.y0, r.x1, r.y1);
    coh.pack_dirty.valid = 0;
    const int32_t w = r.x1 - r.x0 + 1, h = r.y1 - r.y0 + 1;
    if (coh.hd_native_authority) {
        gl.ActiveTexture(GL_TEXTURE0);
        gl.BindTexture(GL_TEXTURE_2D, rs.raw_tex);
        gl.PixelStorei(GL_UNPACK_ALIGNMENT, 2);
        gl.PixelStorei(GL_UNPACK_ROW_LENGTH, kVramW);
        const uint16_t* first = gs.vram + size_t(r.y0) * kVramW + r.x0;
        if (pbo_upload_on() && !rs.raw_pbo) gl.GenBuffers(1, &rs.raw_pbo);
        if (pbo_upload_on() && rs.raw_pbo) {
            // Spans from the first pixel to the end of the last row, not whole rows, so it never
            // reads past the end of VRAM. For 10 by 3 pixels that is 2 * 2048 + 20 = 4116 bytes.
            const size_t bytes = size_t(r.y1 - r.y0) * 2048 + size_t(w) * 2;
            gl.BindBuffer(GL_PIXEL_UNPACK_BUFFER, rs.raw_pbo);
            gl.BufferData(GL_PIXEL_UNPACK_BUFFER, GLsizeiptr(bytes), first, GL_STREAM_DRAW);
            // With an unpack buffer bound, the last argument is an offset into it, so null means
            // its start.
            gl.TexSubImage2D(GL_TEXTURE_2D, 0, r.x0, r.y0, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, nullptr);
            // Must be unbound, or later uploads would have their memory pointers taken as buffer
            // offsets.
            gl.BindBuffer(GL_PIXEL_UNPACK_BUFFER, 0);
        } else {
            gl.TexSubImage2D(GL_TEXTURE_2D, 0, r.x0, r.y0, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, first);
        }
        gl.PixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
        gl.BindTexture(GL_TEXTURE_2D, 0);
        return;
    }
    gl.BindFramebuffer(GL_FRAMEBUFFER, rs.raw_fbo);
    gl.Viewport(0, 0, kVramW, kVramH);
    gl.Enable(GL_SCISSOR_TEST);
    // Limits the three-vertex draw below to the dirty rectangle; the rest of the raw texture keeps
    // its texels.
    gl.Scissor(r.x0, r.y0, w, h);
    gl.Disable(GL_BLEND);
    gl.Disable(GL_STENCIL_TEST);
    gl.UseProgram(rs.pack.id);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, rs.hr_tex);
    gl.Uniform1i(rs.pack.u_hr, 0);
    gl.Uniform1i(rs.pack.u_scale, rs.hr_scale);
    gl.BindVertexArray(rs.vao_empty);
    gl.DrawArrays(GL_TRIANGLES, 0, 3);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    leave_gl_clean();
}

// Reads GL's newer pixels back into the CPU copy. Does nothing when GL holds nothing newer, or
// when called on the render thread.
void ensure_cpu()
{
    if (!rs.usable || !coh.gpu_dirty || rt_on_render_thread()) return;
    // Here the CPU copy is the one to keep, so the marks are dropped without a readback that would
    // overwrite it.
    if (cpu_authoritative() || netplay_active()) {
        coh.gpu_dirty = 0;
        coh.cpu_dirty.valid = 0;
        return;
    }
    // The order matters: draw the batches, send pending CPU writes, then pack. A CPU write still
    // queued would be overwritten by the stale pixels read back below, and a draw not yet packed
    // would be missing from them.
    flush_flat(SITE_ENSURE);
    flush_tex(SITE_ENSURE);
    flush_cpu_upload();
    pack_flush();
    // If GL is marked newer but no area was recorded, the whole VRAM is read.
    const VramDirtyRect r = coh.cpu_dirty.valid ? coh.cpu_dirty : VramDirtyRect{0, 0, kVramW - 1, kVramH - 1, 1};
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, rs.raw_fbo);
    gl.ReadBuffer(GL_COLOR_ATTACHMENT0);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 2);
    gl.PixelStorei(GL_PACK_ROW_LENGTH, kVramW);
    gl.ReadPixels(r.x0, r.y0, r.x1 - r.x0 + 1, r.y1 - r.y0 + 1, GL_RED_INTEGER, GL_UNSIGNED_SHORT,
                  gs.vram + size_t(r.y0) * kVramW + r.x0);
    gl.PixelStorei(GL_PACK_ROW_LENGTH, 0);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    coh.gpu_dirty = 0;
    coh.cpu_dirty.valid = 0;
    coh_write(GL_COH_ENSURE, r.x0, r.y0, r.x1, r.y1);
}

// Prepares the bookkeeping for fresh GL surfaces: the CPU copy becomes the source and the whole
// VRAM is queued for upload. Dropping gpu_dirty keeps ensure_cpu from reading the new surfaces
// back over it.
void coherence_context_reset()
{
    coh.pack_dirty.valid = 0;
    coh.stencil_stale.valid = 0;
    coh.up_n = 0;
    up_add(0, 0, kVramW - 1, kVramH - 1);
    coh.gpu_dirty = 0;
    coh.cpu_dirty.valid = 0;
    coh.stencil_valid = 1;
    std::fill(std::begin(coh.present_dirty), std::end(coh.present_dirty), ~0ull);
    // A new context has made no presents yet.
    coh.probe_skip = coh.probe_swap = coh.probe_dirty_marks = 0;
}

// The GPU port writes an upload's pixels into the CPU copy as they arrive and
// asks the renderer only at the end: a render pass's journal takes the old ones
// from the raw surface it has just saved.
void raw_surface_read(GLuint fbo, int32_t w, int32_t h, uint16_t* dst)
{
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    gl.ReadBuffer(GL_COLOR_ATTACHMENT0);
    // Rows in dst are packed w pixels apart. At a width of 3 a row is 6 bytes, which the default
    // alignment of 4 would pad to 8.
    gl.PixelStorei(GL_PACK_ALIGNMENT, 2);
    gl.ReadPixels(0, 0, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, dst);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
}

}  // namespace glr

using namespace glr;

extern "C" {

const char* const GL_COHERENCE_KIND_NAMES[12] = {"",     "flush",  "fill",    "copy_src", "copy", "draw",
                                                 "pack", "ensure", "present", "upload",   "peek", "diff"};

// The batches are flushed here as well because flush_cpu_upload returns before drawing them when
// no upload is queued.
void gl_renderer_flush_cpu_uploads(void)
{
    gl_renderer_render_thread_sync("flush_cpu_uploads");
    if (!rs.usable) return;
    flush_flat(SITE_PUBLIC_FLUSH);
    flush_tex(SITE_PUBLIC_FLUSH);
    flush_cpu_upload();
}

void gl_renderer_sync_cpu(void)
{
    gl_renderer_render_thread_sync("sync_cpu");
    ensure_cpu();
}

// Makes every copy follow the CPU copy after its contents were replaced as a whole. Batches still
// pending are drawn by the flush and then covered by the full upload.
void gl_renderer_restage_vram_after_savestate(void)
{
    gl_renderer_render_thread_sync("restage_vram_after_savestate");
    if (rs.usable && gs.vram) {
        // Older entries are pointless once the whole VRAM is queued.
        coh.up_n = 0;
        coh.d24_skip_fb.valid = 0;
        coh.depth24_skip_up = 0;
        up_add(0, 0, kVramW - 1, kVramH - 1);
        flush_cpu_upload();
        if (gpu_display_is_depth24()) {
            // Set again after the flush, having been cleared before it, so the full upload runs
            // without the 24-bit skip state.
            coh.depth24_skip_up = 1;
            depth24_mark_scanout_band();
        }
    }
    if (coh.hd_native_authority || settings.cpu_auth_dual) {
        coh.gpu_dirty = 0;
        coh.cpu_dirty.valid = 0;
    }
    gpu_hd_textures_restage();
}

// Turning it on drops the readback marks without fetching anything: pixels that GL alone holds do
// not reach the CPU copy.
int32_t gl_renderer_set_cpu_auth_dual(int32_t on)
{
    gl_renderer_render_thread_sync("set_cpu_auth_dual");
    settings.cpu_auth_dual = on ? 1 : 0;
    if (on) {
        coh.gpu_dirty = 0;
        coh.cpu_dirty.valid = 0;
    }
    return settings.cpu_auth_dual;
}

int32_t gl_renderer_cpu_auth_dual(void) { return settings.cpu_auth_dual; }

// Switches whether the CPU copy is the source for the raw texture. Turning it on first reads GL's
// pixels back, so the CPU copy is current; turning it off uploads the whole CPU copy again.
void gl_renderer_set_hd_texture_mode(int32_t on)
{
    gl_renderer_render_thread_sync("set_hd_texture_mode");
    on = on ? 1 : 0;
    // Each call replaces an earlier postponed switch, so turning the mode off cancels a waiting
    // request to turn it on.
    coh.hd_authority_pending = 0;
    // A switch in the middle of an image load would read back over pixels the
    // load has already put in the CPU copy: it waits until the load closes.
    if (on && !coh.hd_native_authority && rs.usable && rth_vram_upload_open()) {
        coh.hd_authority_pending = 1;
        return;
    }
    if (on == coh.hd_native_authority) return;
    if (rs.usable) {
        flush_flat(SITE_HD_MODE);
        flush_tex(SITE_HD_MODE);
        flush_cpu_upload();
        hiw_flush_queue();
        if (on)
            ensure_cpu();
        else
            gl_renderer_restage_vram_after_savestate();
    }
    // Changed after the transfer because pack_flush picks its source by this flag: set earlier,
    // ensure_cpu would pack old CPU pixels instead of what GL drew.
    coh.hd_native_authority = on;
    if (on) banks_deselect();
    coh.gpu_dirty = 0;
    coh.cpu_dirty.valid = 0;
}

void gl_renderer_present_probe_reset(void)
{
    gl_renderer_render_thread_sync("present_probe_reset");
    coh.probe_skip = coh.probe_swap = coh.probe_dirty_marks = 0;
}

// Returns the counts since the last take or reset and clears them. All three are cleared even if
// their pointer is null; the forced count is reported and left alone.
void gl_renderer_present_probe_take(uint64_t* skipped, uint64_t* swaps, uint64_t* marks, int32_t* forced)
{
    gl_renderer_render_thread_sync("present_probe_take");
    if (skipped) *skipped = coh.probe_skip;
    if (swaps) *swaps = coh.probe_swap;
    if (marks) *marks = coh.probe_dirty_marks;
    if (forced) *forced = coh.force_present_remaining;
    coh.probe_skip = coh.probe_swap = coh.probe_dirty_marks = 0;
}

// Tells whether a 16x16 tile under the rectangle is marked, without clearing marks. It can answer
// 1 for a neighbour's change: a write at x 17 also marks columns 24 to 31, which share its tile.
int32_t gl_renderer_present_rect_dirty(int32_t x, int32_t y, int32_t w, int32_t h)
{
    gl_renderer_render_thread_sync("present_rect_dirty");
    if (w <= 0 || h <= 0 || !rs.usable) return 0;
    const int32_t x0 = std::max(x, 0), x1 = std::min(x + w, kVramW);
    const int32_t y0 = std::max(y, 0), y1 = std::min(y + h, kVramH);
    if (x0 >= x1 || y0 >= y1) return 0;
    const int32_t c0 = x0 >> 4, c1 = (x1 - 1) >> 4;
    const uint64_t cols = (c1 - c0 == 63) ? ~0ull : (((1ull << (c1 - c0 + 1)) - 1) << c0);
    for (int32_t row = y0 >> 4; row <= ((y1 - 1) >> 4); ++row)
        if (coh.present_dirty[row] & cols) return 1;
    return 0;
}

// Copies a VRAM rectangle as GL sees it into dst, with rows packed w pixels apart. A rectangle
// that leaves VRAM is refused with 0 rather than clamped.
int32_t gl_renderer_fbo_peek(int32_t x, int32_t y, int32_t w, int32_t h, uint16_t* dst)
{
    gl_renderer_render_thread_sync("fbo_peek");
    if (!rs.usable || !have_context() || w <= 0 || h <= 0 || x < 0 || y < 0 || x + w > kVramW || y + h > kVramH || !dst)
        return 0;
    // Pending batches are part of what GL holds.
    flush_batches(SITE_DIAG);
    flush_cpu_upload();
    // Marks the area dirty even if it is not, so that pack_flush refreshes the raw surface before
    // it is read.
    rect_add(&coh.pack_dirty, x, y, x + w - 1, y + h - 1);
    pack_flush();
    coh_write(GL_COH_PEEK, x, y, x + w - 1, y + h - 1);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, rs.raw_fbo);
    gl.ReadBuffer(GL_COLOR_ATTACHMENT0);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 2);
    gl.ReadPixels(x, y, w, h, GL_RED_INTEGER, GL_UNSIGNED_SHORT, dst);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    return 1;
}

// In record mode a result of 1 may mean the peek is merely queued, so dst must stay valid until
// the render thread has run it. If it cannot be recorded, the peek is made at once.
int32_t gl_renderer_fbo_peek_deferred(int32_t x, int32_t y, int32_t w, int32_t h, uint64_t dst)
{
    auto* out = reinterpret_cast<uint16_t*>(uintptr_t(dst));
    if (!rth_record_mode()) return gl_renderer_fbo_peek(x, y, w, h, out);
    // The render thread keeps the context: the peek travels with the frame's draws.
    if (!rs.usable || w <= 0 || h <= 0 || x < 0 || y < 0 || x + w > kVramW || y + h > kVramH || !out) return 0;
    int32_t words[6] = {x, y, w, h, 0, 0};
    // The 64-bit destination address travels as the last two of the six 32-bit words.
    std::memcpy(words + 4, &dst, sizeof dst);
    return rth_rec_ints(RTH_FBO_PEEK, 0, 6, words) ? 1 : gl_renderer_fbo_peek(x, y, w, h, out);
}

// Compares GL's VRAM with the CPU copy. Returns 0 if it could not run, otherwise 1 plus the number
// of samples, so 1 means no mismatch. In sample_values the GL pixel comes first, then the CPU
// pixel.
int32_t gl_renderer_vram_diff(uint32_t* mismatches, int32_t bbox[4], int32_t sample_xy[8][2],
                              uint16_t sample_values[8][2])
{
    gl_renderer_render_thread_sync("vram_diff");
    if (!rs.usable || !have_context() || !gs.vram) return 0;
    std::unique_ptr<uint16_t[]> gpu(new (std::nothrow) uint16_t[size_t(kVramW) * kVramH]);
    if (!gpu) return 0;
    flush_batches(SITE_DIAG);
    flush_cpu_upload();
    rect_add(&coh.pack_dirty, 0, 0, kVramW - 1, kVramH - 1);
    pack_flush();
    coh_write(GL_COH_DIFF, 0, 0, kVramW - 1, kVramH - 1);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, rs.raw_fbo);
    gl.ReadBuffer(GL_COLOR_ATTACHMENT0);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 2);
    gl.ReadPixels(0, 0, kVramW, kVramH, GL_RED_INTEGER, GL_UNSIGNED_SHORT, gpu.get());
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    uint32_t count = 0;
    // Starts inside out so the first mismatch sets all four sides. With no mismatch it is returned
    // like this, its right edge left of its left edge.
    int32_t box[4] = {kVramW, kVramH, -1, -1};
    int32_t samples = 0;
    for (int32_t y = 0; y < kVramH; ++y) {
        for (int32_t x = 0; x < kVramW; ++x) {
            const uint16_t g = gpu[size_t(y) * kVramW + x], c = gs.vram[size_t(y) * kVramW + x];
            if (g == c) continue;
            ++count;
            box[0] = std::min(box[0], x), box[1] = std::min(box[1], y);
            box[2] = std::max(box[2], x), box[3] = std::max(box[3], y);
            // Spreads the eight samples out: mismatches 1, 978, 1955 and so on up to 6840, in row
            // order.
            if (samples < 8 && (count == 1 || count % 977 == 1)) {
                if (sample_xy) sample_xy[samples][0] = x, sample_xy[samples][1] = y;
                if (sample_values) sample_values[samples][0] = g, sample_values[samples][1] = c;
                ++samples;
            }
        }
    }
    if (mismatches) *mismatches = count;
    if (bbox) std::copy(box, box + 4, bbox);
    return 1 + samples;
}

// pending receives the number of queued uploads and their common bounding box, or five zeros if
// none are queued. pack receives the valid flag and the box, whose coordinates mean nothing while
// the flag is 0.
void gl_renderer_diag(uint32_t* gpu_dirty, int32_t pending[5], int32_t pack[5])
{
    gl_renderer_render_thread_sync("diag");
    if (gpu_dirty) *gpu_dirty = uint32_t(coh.gpu_dirty);
    if (pending) {
        std::fill(pending, pending + 5, 0);
        if (coh.up_n > 0) {
            pending[0] = coh.up_n;
            pending[1] = pending[2] = INT32_MAX;
            pending[3] = pending[4] = INT32_MIN;
            for (int32_t i = 0; i < coh.up_n; ++i) {
                pending[1] = std::min(pending[1], coh.up_rects[i][0]);
                pending[2] = std::min(pending[2], coh.up_rects[i][1]);
                pending[3] = std::max(pending[3], coh.up_rects[i][2]);
                pending[4] = std::max(pending[4], coh.up_rects[i][3]);
            }
        }
    }
    if (pack) {
        const VramDirtyRect& r = coh.pack_dirty;
        pack[0] = r.valid, pack[1] = r.x0, pack[2] = r.y0, pack[3] = r.x1, pack[4] = r.y1;
    }
}

uint64_t gl_renderer_coh_total(void)
{
    gl_renderer_render_thread_sync("coh_total");
    return coh.seq;
}

// n is a record's sequence number from 0, so the newest is gl_renderer_coh_total minus 1. Records
// not yet written or already overwritten in the ring give 0. Testing n against coh.seq first keeps
// the unsigned subtraction from wrapping.
int32_t gl_renderer_coh_get(uint64_t n, GlCoherenceRecord* out)
{
    gl_renderer_render_thread_sync("coh_get");
    if (!out || n >= coh.seq || coh.seq - n > uint64_t(kCoherenceRing)) return 0;
    *out = coh.ring[n % kCoherenceRing];
    return 1;
}

uint64_t gl_renderer_perf_prim_split(double* tex_share)
{
    gl_renderer_render_thread_sync("perf_prim_split");
    // Before the first primitive the share is 0 rather than a division by zero.
    if (tex_share) *tex_share = coh.scene_prims ? double(coh.scene_prims_tex) / double(coh.scene_prims) : 0.0;
    return coh.scene_prims;
}

void gl_renderer_scene_prim_counts(uint64_t* prims, uint64_t* textured)
{
    gl_renderer_render_thread_sync("scene_prim_counts");
    if (prims) *prims = coh.scene_prims;
    if (textured) *textured = coh.scene_prims_tex;
}

int32_t gl_renderer_perf_aggregate(int32_t, double out[18])
{
    gl_renderer_render_thread_sync("perf_aggregate");
    if (out) std::fill(out, out + 18, 0.0);
    return 0;
}

// Values above 3 fall back to 0, the normal state. For batches, 1 stops the mirrored wide draws, 2
// sets up the wide surface but skips drawing, and 3 draws directly instead of through the queue.
uint32_t gl_renderer_set_ws_ablate(uint32_t mode)
{
    gl_renderer_render_thread_sync("set_ws_ablate");
    coh.ws_ablate = mode < 4 ? mode : 0;
    return coh.ws_ablate;
}

uint32_t gl_renderer_get_ws_ablate(void) { return coh.ws_ablate; }

// Reads without synchronising with the render thread, which is why the counters are atomic. Each
// value is whole, but the six may straddle a running flush. They stay zero unless the upload
// diagnostics are on.
void gl_renderer_runtime_diag(uint64_t out[6])
{
    if (!out) return;
    const UploadDiag& d = s_up_diag;
    const std::atomic<uint64_t>* counters[6] = {&d.flushes, &d.rects, &d.pixels, &d.convert_ticks, &d.upload_ticks, &d.blit_ticks};
    for (int i = 0; i < 6; ++i) out[i] = counters[i]->load(std::memory_order_relaxed);
}

}  // extern "C"
