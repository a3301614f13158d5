// The untextured and textured batches: primitives collect until a key change,
// capacity or a state change forces them out, then draw with one upload and
// one draw per pass.
#include <algorithm>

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
    return wide.cur && (gate != 0 || !wide_batch_in_centre(v, n, floats));
}

// A flat batch drawn while a wide target is current is drawn into it as well.
void mirror_flat(const GeoBloomDraw& batch, int32_t gate)
{
    GeoBloomDraw d = batch;
    const int32_t n = d.n, semi = d.semi, mask_set = d.mask_set;
    const bool native_lines = d.native_lines;
    if (rs.hiw || !mirrored(flat.v.data(), n, kGeomFloats, gate)) return;
    const int32_t xoff = wide_mirror_xoff();
    float factor = 1.0f, centre = 0.0f;
    wide_stretch_for_gate(gate, &factor, &centre);
    wide_target_begin(xoff, rs.geo.u_xoff, rs.geo.u_xhalf);
    wide_apply_stretch(rs.geo.id, factor, centre);
    blend_for_mode(semi);
    stencil_for_mask(mask_set, gs.mask_check);
    d.cleared = geo_bloom_fold_clear(d);
    gl.DrawArrays(native_lines ? GL_LINES : GL_TRIANGLES, 0, n);
    if (d.cleared) gl.StencilMask(1);
    geo_bloom_passes(d);
    wst_note_draw(wide.cur, flat.v.data(), n, kGeomFloats, xoff, gs.mask_check, factor, centre);
    wide_end_mirror(rs.geo.id, rs.geo.u_xoff, rs.geo.u_xhalf);
}

// In the hi-res window the tiles replay queued batches; a batch that reaches
// a tile, or is mirrored into the wide surface, joins the queue.
void queue_for_window(uint8_t kind, const float* v, int32_t n, int32_t floats, int32_t gate, QueueEntry* fields)
{
    bool meets = false;
    if (hiw_active())
        for (int32_t i = 0; i < rs.tile_n; ++i)
            meets |= std::max(gs.area_x1, rs.tiles[i].x0) < std::min(gs.area_x2 + 1, rs.tiles[i].x1);
    const bool wide_draw = rs.hiw && mirrored(v, n, floats, gate);
    if (!meets && !wide_draw) return;
    QueueEntry* e = hiw_enqueue(kind, v, n, floats);
    if (!e) {
        hiw_flush_queue();
        return;
    }
    e->cls = fields->cls;
    e->mask_set = fields->mask_set;
    e->vram_tex = fields->vram_tex;
    e->palette_tex = fields->palette_tex;
    e->hd_tex = fields->hd_tex;
    if (wide_draw) hiw_wide_set(e, gate);
}

}  // namespace

void flush_flat_batch_impl()
{
    if (flat.n == 0) return;
    const int32_t n = flat.n, lines_n = flat.hr_line_n;
    const bool native_lines = flat.lines;
    const int32_t semi = flat.semi, mask_set = flat.mask_set, gate = flat.gate;
    flat.n = 0;
    flat.hr_line_n = 0;
    if (native_lines && !hiw_active()) hiw_flush_queue();
    wide_stencil_ready();
    hr_begin(1);
    blend_for_mode(semi);
    stencil_for_mask(mask_set, gs.mask_check);
    if (native_lines) gl.LineWidth(float(rs.hr_scale));
    gl.UseProgram(rs.geo.id);
    gl.BindVertexArray(rs.vao_geo);
    GeoBloomDraw bloom{semi, mask_set, gs.mask_check, flat.b3d, flat.depth, n, lines_n, native_lines, false};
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
        depth_apply_ex(flat.depth, 0);
        gl.DrawArrays(native_lines ? GL_LINES : GL_TRIANGLES, 0, n);
        if (bloom.cleared) gl.StencilMask(1);
        geo_bloom_passes(bloom);
        depth_restore_ex(flat.depth, 0, n);
        mirror_flat(bloom, gate);
    }
    if (!native_lines) {
        QueueEntry fields{};
        fields.cls = int8_t(semi);
        fields.mask_set = uint8_t(mask_set);
        queue_for_window(2, flat.v.data(), n, kGeomFloats, gate, &fields);
    }
    rs.hq_depth_cur = 0;
    leave_gl_clean();
}

void flush_tex_batch_impl()
{
    if (texb.n == 0) return;
    const int32_t n = texb.n;
    const int32_t cls = texb.cls, mask_set = texb.mask_set, b3d = texb.b3d, gate = texb.gate;
    const GLuint bank = texb.bank_tex, hd = texb.hd_tex;
    const int32_t live = texb.live_clut;
    texb.n = 0;
    ++bstats.textured_flushes;
    ++bstats.frame_flushes;
    if (bstats.nesting++ == 0) bstats.flush_start = platform::performance_counter();

    wide_stencil_ready();
    hr_begin(1);
    gl.UseProgram(rs.tex.id);
    const GLuint vram_tex = bank ? bank : rs.raw_tex;
    const GLuint palette_tex = (bank && !live) ? bank : rs.raw_tex;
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
    depth_apply_ex(texb.depth, 1);
    tex_draw_passes_ex(n, cls, mask_set, gs.mask_check, 1, b3d);
    depth_restore_ex(texb.depth, 1, n);
    if (!rs.hiw && mirrored(texb.v.data(), n, kTexFloats, gate)) {
        // Drawn again into the current wide surface, with the same textures bound.
        const int32_t xoff = wide_mirror_xoff();
        float factor = 1.0f, centre = 0.0f;
        wide_stretch_for_gate(gate, &factor, &centre);
        wide_target_begin(xoff, rs.tex.u_xoff, rs.tex.u_xhalf);
        wide_apply_stretch(rs.tex.id, factor, centre);
        tex_draw_passes_ex(n, cls, mask_set, gs.mask_check, 0, b3d);
        wst_note_draw(wide.cur, texb.v.data(), n, kTexFloats, xoff, gs.mask_check, factor, centre);
        wide_end_mirror(rs.tex.id, rs.tex.u_xoff, rs.tex.u_xhalf);
    }

    QueueEntry fields{};
    fields.cls = int8_t(cls);
    fields.mask_set = uint8_t(mask_set);
    fields.vram_tex = vram_tex;
    fields.palette_tex = palette_tex;
    fields.hd_tex = hd;
    queue_for_window(1, texb.v.data(), n, kTexFloats, gate, &fields);
    rs.hq_depth_cur = 0;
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
