// The hi-res surface bind, surface and staging allocation, and the hi-res
// window: when the full VRAM cannot live at the output scale, the displayed
// columns do, in up to four tiles that replay the queued batches.
#include <algorithm>
#include <cstdio>
#include <new>

#include "runtime/render/opengl/gl_internal.h"
#include "runtime/render/opengl/gl_pass_surfaces.h"

namespace glr {

namespace {

// Manages the surfaces that hold VRAM above native resolution: the full-size one, the staging
// textures that grow on demand, and the window tiles. hiw_enqueue stores a draw with the state it
// was issued under, and hiw_flush_queue replays the queue into each tile, then into wide surfaces,
// before restoring the shared program uniforms and emptying it. hiw_ensure finds or builds the
// tile for a range of columns and flushes first, so that finished draws are in the old tiles
// before they are copied. All of this works on the shared renderer state and needs the GL context.
constexpr uint64_t kMiB = 1ull << 20;
constexpr size_t kQueueFirstEntries = 256;
constexpr size_t kQueueFirstFloats = 65536;

// Bytes of a tile: 512 rows times 8 bytes, four for colour and four for depth and stencil, make
// the 4096 per column. 320 columns at 4x cost 320 * 4096 * 16 = 20 MiB.
uint64_t tile_cost(int32_t x0, int32_t x1, int32_t S)
{
    return uint64_t(x1 - x0) * 4096ull * uint64_t(S) * uint64_t(S);
}

// Also cleans up a half-built tile, since GL ignores the name 0 in these calls. The reset keeps
// the old names from being deleted twice.
void delete_tile(Tile& t)
{
    gl.DeleteFramebuffers(1, &t.fbo);
    gl.DeleteRenderbuffers(1, &t.rb);
    gl.DeleteTextures(1, &t.tex);
    t = Tile{};
}

// Moves VRAM columns into the tile's own range. For a tile [320, 640) the offset is -320 and the
// half width 160, so column 480 lands in the middle.
void bind_tile_programs(const Tile& t)
{
    const float xoff = float(-t.x0), xhalf = float(t.x1 - t.x0) / 2.0f;
    program_uniform_f(rs.geo.id, rs.geo.u_shift, rs.out_shift);
    program_uniform_f(rs.geo.id, rs.geo.u_xoff, xoff);
    program_uniform_f(rs.geo.id, rs.geo.u_xhalf, xhalf);
    program_uniform_f(rs.tex.id, rs.tex.u_shift, rs.out_shift);
    program_uniform_f(rs.tex.id, rs.tex.u_xoff, xoff);
    program_uniform_f(rs.tex.id, rs.tex.u_xhalf, xhalf);
    program_uniform_i(rs.tex.id, rs.tex.u_vram, 0);
}

// Draws one queued entry into the bound target.
void replay_entry(const QueueEntry& e, int32_t& last_kind)
{
    const float* v = rs.hq_v.data() + e.first;
    if (e.kind == 1) {
        // Program and vertex array are set only when the kind changes; a caller starts with
        // last_kind 0 so that the first entry sets them.
        if (last_kind != 1) {
            gl.UseProgram(rs.tex.id);
            gl.BindVertexArray(rs.vao_tex);
        }
        gl.ActiveTexture(GL_TEXTURE0);
        gl.BindTexture(GL_TEXTURE_2D, e.vram_tex);
        gl.ActiveTexture(GL_TEXTURE1);
        gl.BindTexture(GL_TEXTURE_2D, e.palette_tex);
        gl.ActiveTexture(GL_TEXTURE2);
        // Without a replacement the sampler still gets a real texture to read from.
        gl.BindTexture(GL_TEXTURE_2D, e.hd_tex ? e.hd_tex : rs.up_tex);
        gl.ActiveTexture(GL_TEXTURE0);
        gl.Uniform1i(rs.tex.u_vram, 0);
        gl.Uniform1i(rs.tex.u_palette, 1);
        gl.Uniform1i(rs.tex.u_hd_texture, 2);
        gl.Uniform1i(rs.tex.u_maskset, e.mask_set);
        upload_stream(rs.vbo_tex, v, size_t(e.count) * kTexFloats);
        // Depth state is set just before the draw and undone right after, so the next entry starts
        // from the same state.
        depth_apply_ex(e.depth, 1);
        tex_draw_passes_ex(e.count, e.cls, e.mask_set, e.mask_check, 0, -1);
        depth_restore_ex(e.depth, 1, e.count);
    } else {
        if (last_kind != 2) {
            gl.UseProgram(rs.geo.id);
            gl.BindVertexArray(rs.vao_geo);
        }
        blend_for_mode(e.cls);
        stencil_for_mask(e.mask_set, e.mask_check);
        upload_stream(rs.vbo_geo, v, size_t(e.count) * kGeomFloats);
        depth_apply_ex(e.depth, 0);
        gl.DrawArrays(GL_TRIANGLES, 0, e.count);
        // -1 says that whether the draw was 3D was not recorded, and the final true lets a replay
        // mark without a batch flag.
        geo_bloom_passes({e.cls, e.mask_set, e.mask_check, -1, e.depth, e.count, 0, false, true});
        depth_restore_ex(e.depth, 0, e.count);
    }
    last_kind = e.kind;
}

}  // namespace

bool hiw_active() { return rs.hiw && rs.tile_n > 0; }

// Deletes the tiles and drops queued draws without replaying them. Clearing the log flags lets a
// later failure be reported again.
void hiw_reset()
{
    for (int32_t i = 0; i < rs.tile_n; ++i) delete_tile(rs.tiles[i]);
    rs.tile_n = 0;
    rs.hq.clear();
    rs.hq_v.clear();
    rs.hiw_refusal_logged = rs.hiw_alloc_logged = false;
}

// Binds the full hi-res surface with the scissor on either all of it or the drawing area. Callers
// always get the scissor test enabled.
void hr_begin(int32_t scissor)
{
    const int32_t S = rs.hr_scale;
    gl.BindFramebuffer(GL_FRAMEBUFFER, rs.hr_fbo);
    gl.Viewport(0, 0, kVramW * S, kVramH * S);
    gl.Enable(GL_SCISSOR_TEST);
    if (!scissor) {
        gl.Scissor(0, 0, kVramW * S, kVramH * S);
        return;
    }
    int32_t x1 = gs.area_x1, y1 = gs.area_y1, x2 = gs.area_x2, y2 = gs.area_y2;
    // A render pass may only change its own window: what it draws elsewhere
    // would outlive the pass, which puts back only its window.
    if (pass_active()) {
        x1 = std::max(x1, g_pass.x), y1 = std::max(y1, g_pass.y);
        x2 = std::min(x2, g_pass.x + g_pass.w - 1), y2 = std::min(y2, g_pass.y + g_pass.h - 1);
    }
    // Area corners are inclusive, hence the + 1: columns 0 to 319 at 4x give a width of 1280. An
    // inverted area becomes 0 instead of a negative size, which GL rejects, and draws nothing.
    gl.Scissor(S * x1, S * y1, S * std::max(x2 - x1 + 1, 0), S * std::max(y2 - y1 + 1, 0));
}

// Makes colour, depth-stencil and framebuffer as a unit: it returns 1 with all three, or deletes
// what exists, zeroes the names and returns 0.
int32_t hr_alloc_surface(int32_t scale, GLuint* tex, GLuint* rb, GLuint* fbo)
{
    drain_gl_errors();
    *tex = make_tex(GL_RGBA8, kVramW * scale, kVramH * scale, GL_RGBA, GL_UNSIGNED_BYTE);
    gl.GenRenderbuffers(1, rb);
    gl.BindRenderbuffer(GL_RENDERBUFFER, *rb);
    gl.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, kVramW * scale, kVramH * scale);
    gl.BindRenderbuffer(GL_RENDERBUFFER, 0);
    // The framebuffer is attempted only when both allocations went through without an error.
    bool ok = gl.GetError() == GL_NO_ERROR && make_fbo(fbo, *tex, *rb);
    if (ok) {
        gl.BindFramebuffer(GL_FRAMEBUFFER, *fbo);
        // Clears obey the scissor and the stencil write mask, so both are opened up to reach the
        // whole surface.
        gl.Disable(GL_SCISSOR_TEST);
        gl.StencilMask(0xFF);
        gl.ClearStencil(0);
        gl.ClearDepth(1.0);
        gl.Clear(GL_STENCIL_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        ok = gl.GetError() == GL_NO_ERROR;
    }
    if (!ok) {
        gl.DeleteFramebuffers(1, fbo);
        gl.DeleteRenderbuffers(1, rb);
        gl.DeleteTextures(1, tex);
        *tex = *rb = *fbo = 0;
        return 0;
    }
    return 1;
}

// Grows a staging texture and never shrinks it. Each side takes the larger value: 640x240 asked
// for 320x480 becomes 640x480. Growing replaces the storage, so earlier contents are lost; on 0
// the recorded size is unchanged.
int32_t stage_tex_grow(GLuint tex, int32_t* w, int32_t* h, int32_t want_w, int32_t want_h, const char* name,
                       bool* logged)
{
    if (*w >= want_w && *h >= want_h) return 1;
    const int32_t tw = std::max(want_w, *w), th = std::max(want_h, *h);
    // A max_dim of 0 or less means no known limit, and the driver's own answer decides.
    const bool allowed = tw > 0 && th > 0 && (rs.max_dim <= 0 || (tw <= rs.max_dim && th <= rs.max_dim));
    if (allowed) {
        drain_gl_errors();
        gl.ActiveTexture(GL_TEXTURE0);
        gl.BindTexture(GL_TEXTURE_2D, tex);
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, tw, th, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        if (gl.GetError() == GL_NO_ERROR) {
            gl.BindTexture(GL_TEXTURE_2D, 0);
            *w = tw;
            *h = th;
            return 1;
        }
        // Allocates the old size again so that the storage matches the width and height the caller
        // still holds.
        if (*w > 0 && *h > 0) gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, *w, *h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        gl.BindTexture(GL_TEXTURE_2D, 0);
        drain_gl_errors();
    }
    if (!*logged) {
        log_line("lumivane: GL %s %dx%d refused (GPU limit %d); kept at %dx%d\n", name, tw, th, rs.max_dim, *w, *h);
        *logged = true;
    }
    return 0;
}

// Builds a tile for columns [x0, x1) and retires the tiles whose bits are set in replace_mask. It
// returns null, with the tile list untouched, when the count, size or budget does not allow it or
// allocation fails.
Tile* hiw_alloc_tile(int32_t x0, int32_t x1, uint32_t replace_mask)
{
    const int32_t S = std::max(rs.out_scale, 1);
    uint64_t total = tile_cost(x0, x1, S);
    int32_t kept = 0;
    for (int32_t i = 0; i < rs.tile_n; ++i) {
        // Tiles about to be replaced do not count towards the budget, although they stay alive
        // until their picture has been copied.
        if (replace_mask & (1u << i)) continue;
        total += tile_cost(rs.tiles[i].x0, rs.tiles[i].x1, S);
        ++kept;
    }
    // The new tile needs a slot, so at most three of the four may be kept.
    if (kept > kMaxTiles - 1) return nullptr;
    if (rs.max_dim > 0 && (rs.max_dim < (x1 - x0) * S || rs.max_dim < kVramH * S)) return nullptr;
    if (rs.budget > 0 && rs.budget < total) return nullptr;

    drain_gl_errors();
    Tile t;
    t.x0 = x0;
    t.x1 = x1;
    const int32_t pw = (x1 - x0) * S, ph = kVramH * S;
    t.tex = make_tex(GL_RGBA8, pw, ph, GL_RGBA, GL_UNSIGNED_BYTE);
    gl.GenRenderbuffers(1, &t.rb);
    gl.BindRenderbuffer(GL_RENDERBUFFER, t.rb);
    gl.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, pw, ph);
    gl.BindRenderbuffer(GL_RENDERBUFFER, 0);
    const bool alloc_ok = gl.GetError() == GL_NO_ERROR;
    // The new tile is still a local, so giving up costs the existing tiles nothing.
    if (!alloc_ok || !make_fbo(&t.fbo, t.tex, t.rb)) {
        delete_tile(t);
        if (!rs.hiw_alloc_logged) {
            log_line("lumivane: GL high-resolution window %dx%d failed to allocate; that display presents at 1x\n", pw,
                     ph);
            rs.hiw_alloc_logged = true;
        }
        return nullptr;
    }
    // The 1x columns first, then what older tiles already hold at full scale.
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, rs.hr_fbo);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, t.fbo);
    gl.BlitFramebuffer(x0, 0, x1, kVramH, 0, 0, pw, ph, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    for (int32_t i = 0; i < rs.tile_n; ++i) {
        const Tile& o = rs.tiles[i];
        // The shared columns of the old and new tile; an empty range is skipped.
        const int32_t a = std::max(o.x0, x0), b = std::min(o.x1, x1);
        if (a >= b) continue;
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, o.fbo);
        // Both sides are shifted to their tile's own origin. At 4x, old [320, 640) into new [256,
        // 640) copies x 0 to 1280 onto 256 to 1536.
        gl.BlitFramebuffer((a - o.x0) * S, 0, (b - o.x0) * S, ph, (a - x0) * S, 0, (b - x0) * S, ph,
                           GL_COLOR_BUFFER_BIT, GL_NEAREST);
    }
    // Depth-tested draws replayed into the tile meet a cleared depth buffer until the next scene clears it.
    gl.BindFramebuffer(GL_FRAMEBUFFER, t.fbo);
    // Scissor and depth write mask both limit a clear, so they are opened first.
    gl.Disable(GL_SCISSOR_TEST);
    gl.DepthMask(GL_TRUE);
    gl.ClearDepth(1.0);
    gl.Clear(GL_DEPTH_BUFFER_BIT);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    Tile keep[kMaxTiles];
    int32_t n = 0;
    for (int32_t i = 0; i < rs.tile_n; ++i) {
        // Deleting is possible only now that the copies above have read the old tiles. Survivors
        // keep their order and close the gaps.
        if (replace_mask & (1u << i))
            delete_tile(rs.tiles[i]);
        else
            keep[n++] = rs.tiles[i];
    }
    keep[n++] = t;
    for (int32_t i = 0; i < kMaxTiles; ++i) rs.tiles[i] = i < n ? keep[i] : Tile{};
    rs.tile_n = n;
    ++rs.hiw_grows;
    // The copies carried colour only, so the new tile's stencil has to be rebuilt.
    rebuild_target_stencil_tiled(t.fbo, pw, ph, 0, 0, pw, ph);
    const uint64_t cost = tile_cost(x0, x1, S);
    log_line("lumivane: GL high-resolution window x=[%d,%d) at %dx: %dx%d (%llu MiB; %d tile%s)\n", x0, x1, S, pw, ph,
             (unsigned long long)(cost / kMiB), n, n == 1 ? "" : "s");
    return &rs.tiles[n - 1];
}

// Returns a tile that holds all of [x0, x1), or null when the display must stay at 1x. It tries
// one tile over everything, then a merge with the overlapping tiles, then a separate tile. The
// pointer is good until the tile list changes.
Tile* hiw_ensure(int32_t x0, int32_t x1)
{
    if (!rs.hiw || !rs.usable) return nullptr;
    const int32_t a = std::max(x0, 0), b = std::min(x1, kVramW);
    if (a >= b) return nullptr;
    // Comes before the search because a found tile is about to be read, and a new one copies from
    // the old tiles.
    hiw_flush_queue();
    for (int32_t i = 0; i < rs.tile_n; ++i)
        if (rs.tiles[i].x0 <= a && b <= rs.tiles[i].x1) return &rs.tiles[i];
    // Rounds outward to 64 columns so that small shifts of the display reuse the tile: [330, 650)
    // becomes [320, 704).
    const int32_t c = a & ~63, f = std::min((b + 63) & ~63, kVramW);
    int32_t lo = c, hi = f;
    for (int32_t i = 0; i < rs.tile_n; ++i) lo = std::min(lo, rs.tiles[i].x0), hi = std::max(hi, rs.tiles[i].x1);
    // One bit per tile; with no tiles the mask is 0 and nothing is replaced.
    const uint32_t all = (1u << rs.tile_n) - 1;
    if (Tile* t = hiw_alloc_tile(lo, hi, all)) return t;
    uint32_t overlap = 0;
    int32_t ulo = c, uhi = f;
    for (int32_t i = 0; i < rs.tile_n; ++i) {
        // Half-open ranges, so tiles that merely touch do not overlap.
        if (rs.tiles[i].x0 < f && c < rs.tiles[i].x1) {
            overlap |= 1u << i;
            ulo = std::min(ulo, rs.tiles[i].x0);
            uhi = std::max(uhi, rs.tiles[i].x1);
        }
    }
    // When every tile overlaps, the merged range equals the one just refused, so a second attempt
    // is pointless.
    if (overlap != 0 && overlap != all)
        if (Tile* t = hiw_alloc_tile(ulo, uhi, overlap)) return t;
    // With no tiles the first attempt already asked for exactly this range.
    if (rs.tile_n > 0)
        if (Tile* t = hiw_alloc_tile(c, f, 0)) return t;
    if (!rs.hiw_refusal_logged) {
        log_line(
            "lumivane: GL high-resolution window [%d,%d) at %dx does not fit beside %d tile%s (GPU limit %d, "
            "%llu MiB budget); that display presents at 1x\n",
            c, f, rs.out_scale, rs.tile_n, rs.tile_n == 1 ? "" : "s", rs.max_dim,
            (unsigned long long)(rs.budget / kMiB));
        rs.hiw_refusal_logged = true;
    }
    return nullptr;
}

// Fills a VRAM rectangle in each tile it touches, with alpha and stencil set to 0.
void hiw_clear_rect(int32_t x, int32_t y, int32_t w, int32_t h, float r, float g, float b)
{
    if (!hiw_active() || w <= 0 || h <= 0) return;
    // Draws queued before the fill must land under it, not over it.
    hiw_flush_queue();
    const int32_t S = rs.out_scale;
    for (int32_t i = 0; i < rs.tile_n; ++i) {
        const Tile& t = rs.tiles[i];
        const int32_t l = std::max(x, t.x0), rr = std::min(x + w, t.x1);
        if (l >= rr) continue;
        gl.BindFramebuffer(GL_FRAMEBUFFER, t.fbo);
        gl.Viewport(0, 0, S * (t.x1 - t.x0), S * kVramH);
        gl.Enable(GL_SCISSOR_TEST);
        gl.Scissor(S * (l - t.x0), S * y, S * (rr - l), S * h);
        gl.ClearColor(r, g, b, 0.0f);
        gl.StencilMask(0xFF);
        gl.ClearStencil(0);
        gl.Clear(GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    }
    gl.Disable(GL_SCISSOR_TEST);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Copies a draw's vertices and current mask, depth and area state to the end of the queue. The
// caller fills in the remaining fields, which start at zero, through the returned pointer, valid
// only until the next enqueue or flush. Null means memory ran out and nothing was queued.
QueueEntry* hiw_enqueue(uint8_t kind, const float* v, int32_t count, int32_t floats_per_vertex)
{
    const size_t floats = size_t(count) * size_t(floats_per_vertex);
    try {
        // Both vectors reserve before either is changed, so the insert and push below cannot run
        // out of memory halfway. Doubling keeps regrowth rare: 256 entries, then 512.
        if (rs.hq.size() == rs.hq.capacity()) rs.hq.reserve(std::max(kQueueFirstEntries, rs.hq.capacity() * 2));
        size_t cap = std::max(rs.hq_v.capacity(), kQueueFirstFloats);
        while (cap < rs.hq_v.size() + floats) cap *= 2;
        rs.hq_v.reserve(cap);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    QueueEntry e{};
    e.kind = kind;
    // An offset, not a pointer, because the float vector may move when it grows.
    e.first = rs.hq_v.size();
    e.count = count;
    e.mask_check = uint8_t(gs.mask_check);
    e.depth = rs.hq_depth_cur;
    e.area_x1 = gs.area_x1, e.area_y1 = gs.area_y1, e.area_x2 = gs.area_x2, e.area_y2 = gs.area_y2;
    rs.hq_v.insert(rs.hq_v.end(), v, v + floats);
    rs.hq.push_back(e);
    ++rs.hq_cmds;
    return &rs.hq.back();
}

// Replays all queued draws tile by tile, each tile in queue order so that blending and masking
// come out as issued. With no tiles the tail still serves the wide surfaces and empties the queue.
void hiw_flush_queue()
{
    if (rs.hq.empty()) return;
    ++rs.hq_flushes;
    if (hiw_active()) {
        const int32_t S = rs.out_scale;
        for (int32_t ti = 0; ti < rs.tile_n; ++ti) {
            const Tile& t = rs.tiles[ti];
            bool bound = false;
            int32_t last_kind = 0;
            for (const QueueEntry& e : rs.hq) {
                // The area's right edge is inclusive and the tile's is not, hence the + 1.
                const int32_t cx0 = std::max(e.area_x1, t.x0), cx1 = std::min(e.area_x2 + 1, t.x1);
                const int32_t cy0 = std::max(e.area_y1, 0), cy1 = std::min(e.area_y2 + 1, kVramH);
                if (cx0 >= cx1 || cy0 >= cy1) continue;
                // A tile is bound on the first entry that reaches it, so an untouched tile costs
                // no GL calls.
                if (!bound) {
                    gl.BindFramebuffer(GL_FRAMEBUFFER, t.fbo);
                    gl.Viewport(0, 0, S * (t.x1 - t.x0), S * kVramH);
                    gl.Enable(GL_SCISSOR_TEST);
                    bind_tile_programs(t);
                    bound = true;
                }
                gl.Scissor(S * (cx0 - t.x0), S * cy0, S * (cx1 - cx0), S * (cy1 - cy0));
                replay_entry(e, last_kind);
            }
        }
    }
    hiw_flush_tail();
}

// Replays the queued draws mirrored into wide surfaces, in queue order.
void replay_wide_entries()
{
    const int32_t S = rs.out_scale;
    GLuint bound = 0;
    int32_t last_kind = 0;
    for (const QueueEntry& e : rs.hq) {
        if (!e.wide_fbo) continue;
        // Changing the target leaves program and vertex array bound, so last_kind carries over.
        if (e.wide_fbo != bound) {
            bound = e.wide_fbo;
            gl.BindFramebuffer(GL_FRAMEBUFFER, bound);
            gl.Viewport(0, 0, S * wide.w, S * kVramH);
            gl.Enable(GL_SCISSOR_TEST);
            for (GLuint p : {rs.geo.id, rs.tex.id}) {
                const bool geo = p == rs.geo.id;
                program_uniform_f(p, geo ? rs.geo.u_shift : rs.tex.u_shift, rs.out_shift);
                program_uniform_f(p, geo ? rs.geo.u_xhalf : rs.tex.u_xhalf, float(wide.w) / 2.0f);
            }
        }
        gl.Scissor(S * e.sc_x, S * e.sc_y, S * e.sc_w, S * e.sc_h);
        // Offset and stretch belong to the entry rather than the surface, so they are set for both
        // programs before each replay.
        for (GLuint p : {rs.geo.id, rs.tex.id}) {
            const bool geo = p == rs.geo.id;
            program_uniform_f(p, geo ? rs.geo.u_xoff : rs.tex.u_xoff, float(e.wide_xoff));
            program_uniform_f(p, geo ? rs.geo.u_xscale : rs.tex.u_xscale, e.stretch);
            program_uniform_f(p, geo ? rs.geo.u_xcenter : rs.tex.u_xcenter, e.centre);
        }
        replay_entry(e, last_kind);
    }
    // No wide entry means the stretch uniforms were never changed.
    if (!bound) return;
    for (GLuint p : {rs.geo.id, rs.tex.id}) {
        const bool geo = p == rs.geo.id;
        // Factor 1 and centre 0 are the unstretched values; otherwise the last entry's stretch
        // would leak into other draws with these programs.
        program_uniform_f(p, geo ? rs.geo.u_xscale : rs.tex.u_xscale, 1.0f);
        program_uniform_f(p, geo ? rs.geo.u_xcenter : rs.tex.u_xcenter, 0.0f);
    }
}

// Finishes a flush: wide replays first, then uniforms, then the queue, which has to survive until
// its last reader is done.
void hiw_flush_tail()
{
    replay_wide_entries();
    // Puts both programs back to the full VRAM surface: no offset, and 512 as half of its 1024
    // columns.
    for (GLuint p : {rs.geo.id, rs.tex.id}) {
        const bool geo = p == rs.geo.id;
        program_uniform_f(p, geo ? rs.geo.u_shift : rs.tex.u_shift, rs.hr_shift);
        program_uniform_f(p, geo ? rs.geo.u_xoff : rs.tex.u_xoff, 0.0f);
        program_uniform_f(p, geo ? rs.geo.u_xhalf : rs.tex.u_xhalf, 512.0f);
    }
    leave_gl_clean();
    // Without the window, drawing continues on the hi-res surface, so it is bound again.
    if (!rs.hiw) gl.BindFramebuffer(GL_FRAMEBUFFER, rs.hr_fbo);
    // Clearing keeps the capacity, so later batches refill the queue without allocating.
    rs.hq.clear();
    rs.hq_v.clear();
}

}  // namespace glr
