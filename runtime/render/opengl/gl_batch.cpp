// The untextured and textured batches: primitives collect until a key change,
// capacity or a state change forces them out, then draw with one upload and
// one draw per pass.
#include <algorithm>
#include <cstdlib>

#include "platform/platform.h"
#include "runtime/render/opengl/gl_internal.h"

namespace glr {

void upload_stream(GLuint vbo, const float* v, size_t floats)
{
    gl.BindBuffer(GL_ARRAY_BUFFER, vbo);
    gl.BufferData(GL_ARRAY_BUFFER, GLsizeiptr(floats * sizeof(float)), v, GL_STREAM_DRAW);
}

void batch_site_note(int32_t table, uint32_t site)
{
    const bool empty = table == 0 ? texb.n == 0 : flat.n == 0;
    if (empty || site == 0) return;
    BatchSite* t = bstats.sites[table];
    for (uint32_t i = 0; i < 128; ++i) {
        BatchSite& e = t[(site + i) & 127];
        if (e.id == site || e.id == 0) {
            e.id = site;
            ++e.count;
            return;
        }
    }
}

void flush_flat(uint32_t site)
{
    batch_site_note(1, site);
    flush_flat_batch_impl();
}

void flush_tex(uint32_t site)
{
    batch_site_note(0, site);
    flush_tex_batch_impl();
}

void flush_batches(uint32_t site)
{
    flush_flat(site);
    flush_tex(site);
    if (site == SITE_PRESENT) backdrop_frame_end();
}

namespace {

// Whether a batch drawn now is also drawn into the current wide surface: the
// fast path leaves batches wholly inside the 4:3 frame to the centre copy,
// except backdrops, which are stretched over the margins.
bool mirrored(const float* v, int32_t n, int32_t floats, int32_t gate)
{
    return wide.cur && coh.ws_ablate != 1 && (gate != 0 || !wide_batch_in_centre(v, n, floats));
}

// Wide draws wait in the queue with the window's tiles, so that they are
// drawn together instead of binding the wide surface at every batch.
bool wide_queue_on()
{
    if (settings.wide_queue < 0) {
        const char* v = std::getenv("PSX_GL_WIDE_QUEUE");
        settings.wide_queue = v && v[0] == '0' ? 0 : 1;
    }
    return settings.wide_queue == 1;
}

// The hi-res window tiles replay queued batches; a batch that reaches a tile,
// or a mirrored one while wide draws are queued, joins the queue with the
// batch's depth mode. True when its wide draw was queued; a mirrored batch
// the queue cannot take is drawn into the wide surface directly.
bool queue_batch(uint8_t kind, const float* v, int32_t n, int32_t floats, int32_t gate, bool mirror, int32_t depth,
                 const QueueEntry& fields)
{
    bool meets = false;
    if (hiw_active())
        for (int32_t i = 0; i < rs.tile_n; ++i)
            meets |= std::max(gs.area_x1, rs.tiles[i].x0) < std::min(gs.area_x2 + 1, rs.tiles[i].x1);
    const bool wide_draw = mirror && coh.ws_ablate == 0 && (rs.hiw || wide_queue_on());
    if (!meets && !wide_draw) return false;
    rs.hq_depth_cur = uint8_t(depth);
    QueueEntry* e = hiw_enqueue(kind, v, n, floats);
    rs.hq_depth_cur = 0;
    if (!e) {
        hiw_flush_queue();
        return false;
    }
    e->cls = fields.cls;
    e->mask_set = fields.mask_set;
    e->vram_tex = fields.vram_tex;
    e->palette_tex = fields.palette_tex;
    e->hd_tex = fields.hd_tex;
    if (wide_draw) {
        hiw_wide_set(e, gate);
        wst_note_draw(wide.cur, v, n, floats, e->wide_xoff, gs.mask_check, e->stretch, e->centre);
    }
    return wide_draw;
}

// Binds the current wide surface for a batch drawn into it now; the stretch
// and centre of its backdrop gate go to the program.
struct WideTarget {
    int32_t xoff = 0;
    float factor = 1.0f, centre = 0.0f;
};

WideTarget wide_direct_begin(GLuint program, GLint u_xoff, GLint u_xhalf, GLint u_shift, int32_t gate)
{
    WideTarget t;
    t.xoff = wide_mirror_xoff();
    wide_stretch_for_gate(gate, &t.factor, &t.centre);
    wide_target_begin(t.xoff, u_xoff, u_xhalf);
    wide_apply_stretch(program, t.factor, t.centre);
    if (rs.hiw) gl.Uniform1f(u_shift, rs.out_shift);
    return t;
}

void wide_direct_end(const WideTarget& t, GLuint program, GLint u_xoff, GLint u_xhalf, GLint u_shift, const float* v,
                     int32_t n, int32_t floats)
{
    wst_note_draw(wide.cur, v, n, floats, t.xoff, gs.mask_check, t.factor, t.centre);
    wide_end_mirror(program, u_xoff, u_xhalf);
    if (rs.hiw) gl.Uniform1f(u_shift, rs.hr_shift);
}

// A flat batch drawn into the current wide surface now, with its depth mode.
void mirror_flat(const GeoBloomDraw& batch, int32_t gate)
{
    GeoBloomDraw d = batch;
    const WideTarget t = wide_direct_begin(rs.geo.id, rs.geo.u_xoff, rs.geo.u_xhalf, rs.geo.u_shift, gate);
    if (coh.ws_ablate != 2) {
        blend_for_mode(d.semi);
        stencil_for_mask(d.mask_set, d.mask_check);
        d.cleared = geo_bloom_fold_clear(d);
        depth_apply_ex(d.depth, 0);
        gl.DrawArrays(d.native_lines ? GL_LINES : GL_TRIANGLES, 0, d.n);
        if (d.cleared) gl.StencilMask(1);
        geo_bloom_passes(d);
        depth_restore_ex(d.depth, 0, d.n);
    }
    wide_direct_end(t, rs.geo.id, rs.geo.u_xoff, rs.geo.u_xhalf, rs.geo.u_shift, flat.v.data(), d.n, kGeomFloats);
}

}  // namespace

void flush_flat_batch_impl()
{
    if (flat.n == 0) return;
    const int32_t n = flat.n, lines_n = flat.hr_line_n;
    const bool native_lines = flat.lines;
    const int32_t semi = flat.semi, mask_set = flat.mask_set, gate = flat.gate, depth = flat.depth;
    flat.n = 0;
    flat.hr_line_n = 0;
    if (native_lines && !hiw_active()) hiw_flush_queue();
    wide_stencil_ready();
    const bool mirror = mirrored(flat.v.data(), n, kGeomFloats, gate);
    bool wide_queued = false;
    if (!native_lines) {
        QueueEntry fields{};
        fields.cls = int8_t(semi);
        fields.mask_set = uint8_t(mask_set);
        wide_queued = queue_batch(2, flat.v.data(), n, kGeomFloats, gate, mirror, depth, fields);
    }
    hr_begin(1);
    blend_for_mode(semi);
    stencil_for_mask(mask_set, gs.mask_check);
    if (native_lines) gl.LineWidth(float(rs.hr_scale));
    gl.UseProgram(rs.geo.id);
    gl.BindVertexArray(rs.vao_geo);
    GeoBloomDraw bloom{semi, mask_set, gs.mask_check, flat.b3d, depth, n, lines_n, native_lines, false};
    bloom.cleared = geo_bloom_fold_clear(bloom);
    if (lines_n > 0) {
        // The listed lines' end vertices go after the triangles.
        std::copy(flat.hr_lines.begin(), flat.hr_lines.begin() + size_t(lines_n) * 2 * kGeomFloats,
                  flat.v.begin() + size_t(n) * kGeomFloats);
        upload_stream(rs.vbo_geo, flat.v.data(), size_t(n + 2 * lines_n) * kGeomFloats);
        flat_batch_draw_hr_lines(n, lines_n);
        if (bloom.cleared) gl.StencilMask(1);
        geo_bloom_passes(bloom);
    } else {
        upload_stream(rs.vbo_geo, flat.v.data(), size_t(n) * kGeomFloats);
        depth_apply_ex(depth, 0);
        gl.DrawArrays(native_lines ? GL_LINES : GL_TRIANGLES, 0, n);
        if (bloom.cleared) gl.StencilMask(1);
        geo_bloom_passes(bloom);
        depth_restore_ex(depth, 0, n);
        if (mirror && !wide_queued) mirror_flat(bloom, gate);
    }
    leave_gl_clean();
}

void flush_tex_batch_impl()
{
    if (texb.n == 0) return;
    const int32_t n = texb.n;
    const int32_t cls = texb.cls, mask_set = texb.mask_set, b3d = texb.b3d, gate = texb.gate, depth = texb.depth;
    const GLuint bank = texb.bank_tex, hd = texb.hd_tex;
    const int32_t live = texb.live_clut;
    texb.n = 0;
    ++bstats.textured_flushes;
    ++bstats.frame_flushes;
    if (bstats.nesting++ == 0) bstats.flush_start = platform::performance_counter();

    wide_stencil_ready();
    const GLuint vram_tex = bank ? bank : rs.raw_tex;
    const GLuint palette_tex = (bank && !live) ? bank : rs.raw_tex;
    const bool mirror = mirrored(texb.v.data(), n, kTexFloats, gate);
    QueueEntry fields{};
    fields.cls = int8_t(cls);
    fields.mask_set = uint8_t(mask_set);
    fields.vram_tex = vram_tex;
    fields.palette_tex = palette_tex;
    fields.hd_tex = hd;
    const bool wide_queued = queue_batch(1, texb.v.data(), n, kTexFloats, gate, mirror, depth, fields);
    hr_begin(1);
    gl.UseProgram(rs.tex.id);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, vram_tex);
    gl.Uniform1i(rs.tex.u_vram, 0);
    gl.ActiveTexture(GL_TEXTURE1);
    gl.BindTexture(GL_TEXTURE_2D, palette_tex);
    gl.Uniform1i(rs.tex.u_palette, 1);
    gl.ActiveTexture(GL_TEXTURE2);
    gl.BindTexture(GL_TEXTURE_2D, hd ? hd : rs.up_tex);
    gl.Uniform1i(rs.tex.u_hd_texture, 2);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.Uniform1i(rs.tex.u_maskset, mask_set);
    gl.BindVertexArray(rs.vao_tex);
    upload_stream(rs.vbo_tex, texb.v.data(), size_t(n) * kTexFloats);
    depth_apply_ex(depth, 1);
    tex_draw_passes_ex(n, cls, mask_set, gs.mask_check, 1, b3d);
    depth_restore_ex(depth, 1, n);
    if (mirror && !wide_queued) {
        // Drawn again into the current wide surface, with the same textures bound.
        const WideTarget t = wide_direct_begin(rs.tex.id, rs.tex.u_xoff, rs.tex.u_xhalf, rs.tex.u_shift, gate);
        if (coh.ws_ablate != 2) {
            depth_apply_ex(depth, 1);
            tex_draw_passes_ex(n, cls, mask_set, gs.mask_check, 0, b3d);
            depth_restore_ex(depth, 1, n);
        }
        wide_direct_end(t, rs.tex.id, rs.tex.u_xoff, rs.tex.u_xhalf, rs.tex.u_shift, texb.v.data(), n, kTexFloats);
    }
    for (GLenum unit : {GL_TEXTURE2, GL_TEXTURE1, GL_TEXTURE0}) {
        gl.ActiveTexture(unit);
        gl.BindTexture(GL_TEXTURE_2D, 0);
    }
    leave_gl_clean();
    if (--bstats.nesting == 0) {
        uint64_t freq = platform::performance_frequency();
        if (freq == 0) freq = 1;
        bstats.flush_ms += double(platform::performance_counter() - bstats.flush_start) * 1000.0 / double(freq);
    }
}

}  // namespace glr

using namespace glr;

extern "C" {

uint64_t gl_batch_policy_lle(int32_t mode, int32_t check_mask, int32_t bank_batchable)
{
    uint32_t cls;
    if (mode < 0)
        cls = 0xFFFFFFFFu;
    else if (check_mask || mode == 2)
        cls = uint32_t(mode);
    else
        cls = 4;
    const uint64_t after = (mode >= 0 && bank_batchable == 0) ? (1ull << 32) : 0;
    return uint64_t(cls) | after;
}

uint64_t gl_batch_policy_hle(int32_t mode, int32_t check_mask, int32_t bank_batchable)
{
    if (mode != 2 && !check_mask) return 4;
    return gl_batch_policy_lle(mode, check_mask, bank_batchable);
}

uint64_t gl_batch_classify(int32_t mode, int32_t check_mask, int32_t bank_batchable)
{
    return gl_batch_policy_hle(mode, check_mask, bank_batchable);
}

const char* gl_batch_policy_name(void) { return "HLE"; }

int32_t gl_renderer_set_texture_window_batching(int32_t on)
{
    gl_renderer_render_thread_sync("set_texture_window_batching");
    settings.texwin_batching = on ? 1 : 0;
    return settings.texwin_batching;
}

int32_t gl_renderer_get_texture_window_batching(void) { return settings.texwin_batching; }

void gl_renderer_batch_diag(GlBatchDiag* out)
{
    gl_renderer_render_thread_sync("batch_diag");
    if (!out) return;
    out->textured_flushes = bstats.textured_flushes;
    std::copy(std::begin(bstats.reasons), std::end(bstats.reasons), out->reasons);
}

int32_t gl_renderer_batch_sites(int32_t untextured, uint32_t* ids, uint64_t* counts, int32_t max)
{
    gl_renderer_render_thread_sync("batch_sites");
    int32_t n = 0;
    const BatchSite* t = bstats.sites[untextured ? 1 : 0];
    for (int32_t i = 0; i < 128 && n < max; ++i) {
        if (t[i].id == 0) continue;
        if (ids) ids[n] = t[i].id;
        if (counts) counts[n] = t[i].count;
        ++n;
    }
    return n;
}

}  // extern "C"
