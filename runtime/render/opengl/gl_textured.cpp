// Textured triangles and rectangles: the texels a triangle may sample (the
// console's sampling bounds and mirror shift), the batch key, and the 27-float
// vertices of the textured batch.
#include <algorithm>

#include "runtime/bus/mod_services.h"
#include "runtime/render/opengl/gl_internal.h"

namespace glr {

namespace {

// Each value is the index of the counter in bstats.reasons that gpu_textured_triangle raises when
// a batch ends for that cause, so reordering the list moves the counts.
enum BreakReason {
    kBreakTexture,
    kBreakClass,
    kBreakMask,
    kBreakFilter,
    kBreakGate,
    kBreakWindow,
    kBreakRoom,
    kBreakDepth
};

// The whole page when a range crosses a 256-texel boundary.
void page_range(int32_t& lo, int32_t& hi)
{
    // The XOR exceeds 255 when the two ends differ above bit 7. 250 to 260 gives 510 and so the
    // whole page, while 256 to 300 gives 44 and becomes 0 to 44.
    if ((lo ^ hi) > 255) {
        lo = 0;
        hi = 255;
    } else {
        lo &= 255;
        hi &= 255;
    }
}

// Sign of the texture gradient along the screen axis it runs on; 0 when it
// runs along both axes or the triangle has no area.
int64_t gradient_sign(const int32_t x[3], const int32_t y[3], const int32_t t[3])
{
    // Twice the signed area. The first factors are widened to 64 bits so the products cannot
    // overflow 32.
    const int64_t a = int64_t(y[2] - y[0]) * (x[1] - x[0]) - int64_t(x[2] - x[0]) * (y[1] - y[0]);
    if (a == 0) return 0;
    // The texel's slope along x (nx) and along y (ny), both still multiplied by the signed area.
    // Only sign and zero matter to the callers, so the division is left out and the result stays
    // exact.
    const int64_t nx = -(int64_t(t[0]) * (y[2] - y[1]) + int64_t(t[1]) * (y[0] - y[2]) + int64_t(t[2]) * (y[1] - y[0]));
    const int64_t ny = int64_t(x[0] - x[2]) * t[1] + int64_t(x[2] - x[1]) * t[0] + int64_t(x[1] - x[0]) * t[2];
    int64_t g = 0;
    if (nx == 0)
        g = ny;
    else if (ny == 0)
        g = nx;
    // A negative area has turned the slope's sign round, so it is turned back. Corners (0,0),
    // (10,0), (0,10) with texels 10, 0, 10 give -100 in either winding.
    if (int64_t(y[2] - y[0]) * (x[1] - x[0]) < int64_t(x[2] - x[0]) * (y[1] - y[0])) g = -g;
    return g;
}

// The end the gradient runs towards is not sampled, so it is cut off: texels 0 to 16 give bounds 0
// to 15, and 16 down to 0 gives 1 to 16. With g at 0 both ends stay, and a range of one texel is
// not cut, which would turn it inside out.
void axis_bounds(const int32_t t[3], int64_t g, int32_t& lo, int32_t& hi)
{
    lo = std::min({t[0], t[1], t[2]});
    hi = std::max({t[0], t[1], t[2]});
    if (g > 0 && lo < hi) hi -= 1;
    if (g < 0 && lo < hi) lo += 1;
    page_range(lo, hi);
}

// Packs four fields of five bits each, so each must be below 32 or it runs into its neighbour. The
// 20-bit result also travels as a float in v[20], which holds integers of that size exactly.
uint32_t window_word()
{
    return uint32_t(gs.tw_mask_x) | uint32_t(gs.tw_mask_y) << 5 | uint32_t(gs.tw_off_x) << 10 |
           uint32_t(gs.tw_off_y) << 15;
}

// Compares the next triangle's key with the open batch and returns the first cause that parts
// them, or -1 when it may join. The order of the tests decides which counter is raised, and the
// result means nothing while the batch is empty.
int32_t break_reason(GLuint bank, int32_t live, GLuint hd, bool after, int32_t cls, int32_t filter, int32_t gate,
                     uint32_t twin, int32_t depth, int32_t b3d)
{
    if (bank != texb.bank_tex || live != texb.live_clut || hd != texb.hd_tex || after) return kBreakTexture;
    if (cls != texb.cls) return kBreakClass;
    if (gs.mask_set != texb.mask_set) return kBreakMask;
    // The filter is also stored in each vertex (v[26]), so triangles with different filters can
    // share a batch unless mask checking is on. The texture window below works the same way
    // through v[20], with texwin_batching as a further condition.
    if (gs.mask_check && filter != texb.filter) return kBreakFilter;
    if (gate != texb.gate) return kBreakGate;
    if ((gs.mask_check || !settings.texwin_batching) && twin != texb.twin) return kBreakWindow;
    // texb.n counts vertices, and the test comes before the next three are added, so the buffer
    // needs room for three beyond the highest count that passes.
    if (texb.n > kBatchTriangleLimit) return kBreakRoom;
    if (depth != texb.depth || (bloom_classifying() && b3d != texb.b3d)) return kBreakDepth;
    return -1;
}

}  // namespace

// Works out the sampling bounds, settles pending work that must come first, compares the batch key
// and then appends three vertices at texb.n. A caller that passes limits must already have shifted
// its mirrored texels, as gpu_textured_rect does, because that step is skipped here.
void gpu_textured_triangle(const int32_t xs_in[3], const int32_t ys[3], const int32_t us_in[3], const int32_t vs_in[3],
                           const float colours[9], uint16_t texpage, uint16_t clut_x, uint16_t clut_y, int32_t raw,
                           int32_t semi, const int32_t* limits)
{
    int32_t xs[3] = {xs_in[0], xs_in[1], xs_in[2]};
    int32_t us[3] = {us_in[0], us_in[1], us_in[2]};
    int32_t vs[3] = {vs_in[0], vs_in[1], vs_in[2]};
    int32_t lim[4];
    const bool plain = (limits && !gs.projected_uv_valid) || (!gs.pq_valid && !gs.pc_valid);
    if (limits) {
        std::copy(limits, limits + 4, lim);
    } else if (gs.pq_valid) {
        // With gs.pq_valid neither end is cut and no texel is shifted. lim holds low u, low v,
        // high u, high v.
        for (int axis = 0; axis < 2; ++axis) {
            const int32_t* t = axis ? vs : us;
            int32_t lo = std::min({t[0], t[1], t[2]}), hi = std::max({t[0], t[1], t[2]});
            page_range(lo, hi);
            lim[axis] = lo;
            lim[axis + 2] = hi;
        }
    } else {
        const int64_t gu = gradient_sign(xs, ys, us), gv = gradient_sign(xs, ys, vs);
        axis_bounds(us, gu, lim[0], lim[2]);
        axis_bounds(vs, gv, lim[1], lim[3]);
        const int64_t area = int64_t(ys[2] - ys[0]) * (xs[1] - xs[0]) - int64_t(xs[2] - xs[0]) * (ys[1] - ys[0]);
        if (area != 0) {
            // A mirrored axis moves up one texel, after axis_bounds has read the unshifted values:
            // 16 to 0 becomes 17 to 1, so pixel centres fall on texels 16 down to 1, the bounds
            // computed above.
            if (gu < 0)
                for (int32_t& u : us) ++u;
            if (gv < 0)
                for (int32_t& v : vs) ++v;
        }
    }

    ++coh.scene_prims_tex;
    // Bits 0 to 3 count columns of 64 and bit 4 selects row 256. 0x0115 gives page (320, 256) and
    // mode 2; mode 3 is treated as 2.
    const int32_t page_x = (texpage & 15) * 64, page_y = (texpage & 16) * 16;
    const int32_t mode = std::min((texpage >> 7) & 3, 2);
    flush_cpu_upload();
    // A bank holds its own texels; only a live CLUT still comes from VRAM.
    const GLuint bank = banks.selected;
    const int32_t live = bank ? banks.selected_live_clut : 0;
    if (!bank)
        flush_pack_if_sampling(page_x, page_y, mode, clut_x, clut_y);
    else if (live)
        flush_pack_if_sampling(-1, page_y, mode, clut_x, clut_y);

    const uint32_t twin = window_word();
    float hd_source[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    float hd_mode = 0.0f;
    const GLuint hd_tex =
        bank ? 0 : hd_texture_for_draw(texpage, clut_x, clut_y, lim, semi, twin, hd_source, hd_mode);

    mark_prim_dirty(xs, ys, 3);
    // The flat batch holds earlier primitives, so it is drawn before this triangle joins the
    // textured batch; otherwise the drawing order would change.
    flush_flat(SITE_TEXTURED);

    const int32_t gate = bd_prim_gate(xs, 3, 1);
    const uint64_t policy =
        gl_batch_classify(semi, gs.mask_check, g_mod_services.mod_texture_bank_batchable(bank != 0, gs.mask_check, semi));
    // The low half is read back as signed so that a negative class survives. A non-zero high half
    // makes the triangle a batch of its own: break_reason ends the batch before it and the last
    // line here flushes it.
    const int32_t cls = int32_t(uint32_t(policy));
    const bool after = (policy >> 32) != 0;
    const int32_t depth = (!gs.prim_rect && depth_tested(semi)) ? 1 : 0;
    if (depth) depth_before_tri();
    const int32_t b3d = bloom_classifying() && gs.pc_valid && gs.pz_valid ? 1 : 0;
    // The order of these steps matters. With tex_filter 2 and tex_lod on, a plain triangle ends at
    // 0 and another at 18, and a selected bank then overrides both with 0.
    int32_t filter = settings.tex_filter;
    if (plain && filter == 2) filter = 0;
    if (settings.tex_lod && !plain) filter += 16;
    if (bank) filter = 0;
    if (texb.n > 0) {
        const int32_t reason = break_reason(bank, live, hd_tex, after, cls, filter, gate, twin, depth, b3d);
        if (reason >= 0) {
            ++bstats.reasons[reason];
            flush_tex(SITE_TEX_KEY);
        }
    }
    // This also holds after a break, because flush_tex leaves the batch empty. The key is that of
    // the batch's first triangle.
    if (texb.n == 0) {
        texb.bank_tex = bank;
        texb.live_clut = live;
        texb.hd_tex = hd_tex;
        texb.cls = cls;
        texb.mask_set = gs.mask_set;
        texb.filter = filter;
        texb.gate = gate;
        texb.twin = twin;
        texb.depth = depth;
        texb.b3d = b3d;
    }

    // Projected coordinates replace us and vs here, including any mirror shift made above.
    float uv[6], col[9];
    for (int32_t k = 0; k < 3; ++k) {
        uv[2 * k] = gs.projected_uv_valid ? gs.projected_u[k] : float(us[k]);
        uv[2 * k + 1] = gs.projected_uv_valid ? gs.projected_v[k] : float(vs[k]);
    }
    // seam_repair gets a copy, since colours belongs to the caller and a rectangle passes the same
    // array for both its triangles.
    std::copy(colours, colours + 9, col);
    if (depth) seam_repair(uv, col);

    const bool dither = !raw && settings.dither_mode != 0 && gs.dither_bit && !gs.prim_rect;
    // 0 is opaque, semi-transparency modes are stored one higher, and dithering adds 8: mode 1
    // with dithering is 10.
    const float semi_code = float((semi < 0 ? 0 : semi + 1) + (dither ? 8 : 0));
    float* v = texb.v.data() + size_t(texb.n) * kTexFloats;
    for (int32_t k = 0; k < 3; ++k, v += kTexFloats) {
        v[0] = gs.pc_valid ? gs.pc_x[k] : float(xs[k]);
        v[1] = gs.pc_valid ? gs.pc_y[k] : float(ys[k]);
        v[2] = uv[2 * k];
        v[3] = uv[2 * k + 1];
        v[4] = col[3 * k];
        v[5] = col[3 * k + 1];
        v[6] = col[3 * k + 2];
        v[7] = gs.prim_rect ? 1.0f : depth_code(0.0f, k);
        if (v[7] == 0.0f) v[7] = 1.0f;
        v[8] = float(page_x);
        v[9] = float(page_y);
        v[10] = float(clut_x);
        v[11] = float(clut_y);
        v[12] = float(mode);
        v[13] = float(raw);
        v[14] = float(lim[0]);
        v[15] = float(lim[1]);
        v[16] = float(lim[2]);
        v[17] = float(lim[3]);
        v[18] = semi_code;
        v[19] = gs.pq_valid ? gs.pq[k] : 0.0f;
        v[20] = float(twin);
        v[21] = hd_source[0];
        v[22] = hd_source[1];
        v[23] = hd_source[2];
        v[24] = hd_source[3];
        v[25] = hd_mode;
        v[26] = float(filter);
    }
    pgxp_tri_log_tri('T', depth, semi, texb.v.data() + size_t(texb.n) * kTexFloats, kTexFloats);
    texb.n += 3;
    if (after) flush_tex(SITE_TEX_AFTER);
}

// Splits the rectangle along the diagonal from top right to bottom left. Both halves get the same
// limits, computed from the whole rectangle, so they agree on the texels along the seam.
void gpu_textured_rect(int32_t x, int32_t y, int32_t w, int32_t h, int32_t ua, int32_t va, int32_t ub, int32_t vb,
                       int32_t clut_x, int32_t clut_y, int32_t texpage, int32_t semi)
{
    if (w <= 0 || h <= 0) return;
    int32_t lim[4];
    auto axis = [](int32_t a, int32_t b, int32_t& lo, int32_t& hi) {
        lo = std::min(a, b);
        hi = std::max(a, b);
        if (b > a && lo < hi) hi -= 1;
        if (b < a && lo < hi) lo += 1;
        page_range(lo, hi);
    };
    axis(ua, ub, lim[0], lim[2]);
    axis(va, vb, lim[1], lim[3]);
    // Both ends move together, and only after the bounds were taken from the unshifted values.
    if (ub < ua) ++ua, ++ub;
    if (vb < va) ++va, ++vb;
    const float r = float(gs.mod_r) / 255.0f, g = float(gs.mod_g) / 255.0f, b = float(gs.mod_b) / 255.0f;
    const float colours[9] = {r, g, b, r, g, b, r, g, b};
    const int32_t x1[3] = {x, x + w, x}, y1[3] = {y, y, y + h};
    const int32_t u1[3] = {ua, ub, ua}, v1[3] = {va, va, vb};
    const int32_t x2[3] = {x + w, x, x + w}, y2[3] = {y, y + h, y + h};
    const int32_t u2[3] = {ub, ua, ub}, v2[3] = {va, vb, vb};
    gpu_textured_triangle(x1, y1, u1, v1, colours, uint16_t(texpage), uint16_t(clut_x), uint16_t(clut_y), gs.mod_raw,
                          semi, lim);
    gpu_textured_triangle(x2, y2, u2, v2, colours, uint16_t(texpage), uint16_t(clut_x), uint16_t(clut_y), gs.mod_raw,
                          semi, lim);
}

// Recognises a right triangle with a leg one pixel long and completes it to a rectangle: the out
// arrays retexture the given triangle, the arrays ending in 2 describe the second. Returns 0 with
// all outputs untouched when no corner fits. colours may be null, and then no colours are written.
int32_t psx_thin_tri_strip(const int32_t xs[3], const int32_t ys[3], const int32_t us[3], const int32_t vs[3],
                           const float* colours, int32_t out_us[3], int32_t out_vs[3], float* out_colours,
                           int32_t xs2[3], int32_t ys2[3], int32_t us2[3], int32_t vs2[3], float* colours2)
{
    // Ordered pairs, because P has to be the right-angled corner, Q the end of the short leg and R
    // the remaining index. P (10,0), Q (11,0), R (10,50) puts the fourth corner at (11,50).
    static const int32_t kPairs[6][2] = {{0, 1}, {0, 2}, {1, 2}, {1, 0}, {2, 0}, {2, 1}};
    for (const auto& pair : kPairs) {
        const int32_t P = pair[0], Q = pair[1], R = 3 - P - Q;
        int32_t sx, sy;
        if (ys[P] == ys[Q] && std::abs(xs[P] - xs[Q]) == 1 && xs[R] == xs[P] && ys[R] != ys[P]) {
            sx = xs[Q];
            sy = ys[R];
        } else if (xs[P] == xs[Q] && std::abs(ys[P] - ys[Q]) == 1 && ys[R] == ys[P] && xs[R] != xs[P]) {
            sx = xs[R];
            sy = ys[Q];
        } else {
            continue;
        }
        for (int32_t k = 0; k < 3; ++k) {
            out_us[k] = us[k];
            out_vs[k] = vs[k];
        }
        // Q takes the texel of P and the new corner that of R, so the texture is constant across
        // the one-pixel leg and changes only along the long one.
        out_us[Q] = us[P];
        out_vs[Q] = vs[P];
        xs2[0] = xs[Q], ys2[0] = ys[Q];
        xs2[1] = xs[R], ys2[1] = ys[R];
        xs2[2] = sx, ys2[2] = sy;
        us2[0] = us[P], vs2[0] = vs[P];
        us2[1] = us[R], vs2[1] = vs[R];
        us2[2] = us[R], vs2[2] = vs[R];
        if (colours) {
            std::copy(colours, colours + 9, out_colours);
            std::copy(colours + 3 * P, colours + 3 * P + 3, out_colours + 3 * Q);
            std::copy(colours + 3 * P, colours + 3 * P + 3, colours2);
            std::copy(colours + 3 * R, colours + 3 * R + 3, colours2 + 3);
            std::copy(colours + 3 * R, colours + 3 * R + 3, colours2 + 6);
        }
        return 1;
    }
    return 0;
}

}  // namespace glr
