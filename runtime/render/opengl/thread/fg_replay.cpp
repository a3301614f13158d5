// Primitive replay: a captured real frame is drawn again through the OpenGL
// backend with each triangle moved to where the camera fit places it at the
// generated frame's phase. Runs on the GL thread only.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "runtime/render/opengl/gl_internal.h"
#include "runtime/render/opengl/gl_postfx.h"
#include "runtime/render/opengl/thread/fg_frames.h"
#include "runtime/render/opengl/thread/render_thread.h"

using namespace glr;

namespace fgr {

namespace {

// Placed corner positions relative to the display's origin, three per primitive. fg_replay fills
// them and object_position reads them, both adding the display's x and y.
std::vector<float> s_xs, s_ys;
float s_margins[16];
bool s_objects_only = false;  // the last replay drew over a reprojected picture

// Words per vertex of the four plain triangle commands, and where the three
// vertices' positions sit in the payload.
int32_t stride_of(int16_t op) { return op == RTH_FLAT_TRI ? 2 : op == RTH_GOURAUD_TRI ? 3 : op == RTH_TEX_TRI ? 4 : 5; }

// Wraps a payload in a fresh command header, so that changed and unchanged commands take the same
// way into the backend.
void run(int16_t op, uint16_t flags, const void* payload, uint32_t bytes)
{
    const RenderCommand h{16 + bytes, op, flags, bytes, 1};
    rth_replay_command(&h, payload);
}

bool overlaps_display(const DisplayRecord& d)
{
    // The draw area's far edges are inclusive and the display's are not: an area ending at column
    // 319 misses a display that starts at 320.
    return gs.area_x2 >= d.x && gs.area_x1 < d.x + d.width && gs.area_y2 >= d.y && gs.area_y1 < d.y + d.height;
}

// 16.16 fixed point, as the precise command carries it: 10.5 becomes 688128.
int32_t fixed16(double v) { return int32_t(std::lround(v * 65536.0)); }

// A projected triangle's record: three vertices of eight doubles, screen x and y at 3 and 4.
constexpr int32_t kProjectedStride = 8, kProjectedX = 3;

void recorded_position(const Command& c, int k, double* x, double* y)
{
    // Corner 1 has its x in double 11, at byte 88. The doubles are copied out because payloads are
    // padded to four bytes only and may not be aligned for them.
    if (c.opcode == RTH_PROJECTED_TRI) {
        double v[2];
        std::memcpy(v, reinterpret_cast<const uint8_t*>(c.words) + 8 * (kProjectedStride * k + kProjectedX), sizeof v);
        *x = v[0], *y = v[1];
        return;
    }
    const int32_t stride = stride_of(c.opcode);
    *x = c.words[k * stride], *y = c.words[k * stride + 1];
}

// Where an object-only replay draws primitive p, false when it is left out: a
// HUD element at its interpolated place; a small moving object whose view the
// frame has already opened, moved along its own motion from the first list.
bool object_position(const CaptureList& newer, const FitView& fit, uint32_t p, int16_t op, bool hud_matched, double t,
                     bool opened[5], double px[3], double py[3])
{
    const DisplayRecord& d = newer.display;
    if (hud_matched) {
        for (int k = 0; k < 3; ++k) px[k] = s_xs[3 * size_t(p) + k] + d.x, py[k] = s_ys[3 * size_t(p) + k] + d.y;
        return true;
    }
    // Without a classified vertex for each corner there is no motion to follow.
    if (!fit.verts || 3 * p + 2 >= fit.vert_count) return false;
    const FgVert* v = &fit.verts[3 * p];
    // Slot 4 of opened stands for primitives none of whose corners has a view.
    int32_t view = 4;
    for (int k = 0; k < 3 && view == 4; ++k)
        if (v[k].view >= 0 && v[k].view < 4) view = v[k].view;
    // A view opens with its first primitive that has a camera-placed corner. That one and those
    // before it are left out, so calls must come in command order, and each one matters even when
    // it draws nothing.
    if (!opened[view]) {
        opened[view] = v[0].state == FG_CAMERA || v[1].state == FG_CAMERA || v[2].state == FG_CAMERA;
        return false;
    }
    if (op != RTH_TEX_TRI && op != RTH_SHADED_TEX_TRI && op != RTH_PROJECTED_TRI) return false;
    if (!rp_is_car(newer.prims, fit, p)) return false;
    const FgPrim& q = newer.prims.items[p];
    const float w = std::max({q.sx[0], q.sx[1], q.sx[2]}) - std::min({q.sx[0], q.sx[1], q.sx[2]});
    const float h = std::max({q.sy[0], q.sy[1], q.sy[2]}) - std::min({q.sy[0], q.sy[1], q.sy[2]});
    // Objects are drawn only up to 96 x 64 pixels; anything larger stays as the reprojected
    // picture shows it.
    if (w > 96 || h > 64) return false;
    for (int k = 0; k < 3; ++k) {
        const double z = q.p[k][2], zm = v[k].first[2], zt = zm + (z - zm) * t;
        // Both depths are divisors below, so one corner too near drops the whole triangle.
        if (z < 1 || zt < 1) return false;
        const double H = q.h[k];
        const double mx = v[k].first[0] + (q.p[k][0] - v[k].first[0]) * t;
        const double my = v[k].first[1] + (q.p[k][1] - v[k].first[1]) * t;
        // Adds the change in projection to the recorded place, as fg_cam_place does: at t = 1 it
        // is zero and the corner lies where the real frame drew it.
        px[k] = q.sx[k] + H * (mx / zt - q.p[k][0] / z) + d.x;
        py[k] = q.sy[k] + H * (my / zt - q.p[k][1] / z) + d.y;
    }
    return true;
}

// Draws a recorded triangle at new positions: whole pixels for the backend,
// the sub-pixel places beside them when they have a fraction or depths wait.
void draw_triangle(const Command& c, const double px[3], const double py[3], bool precise_pending,
                   std::vector<int32_t>& words)
{
    if (c.opcode == RTH_PROJECTED_TRI) {
        // The payload holds its positions as doubles, so they are patched in a copy and no precise
        // command is needed. The captured bytes must stay as they are, since the list may be
        // replayed at other phases.
        std::vector<uint8_t> copy(reinterpret_cast<const uint8_t*>(c.words),
                                  reinterpret_cast<const uint8_t*>(c.words) + c.bytes);
        for (int k = 0; k < 3; ++k) {
            const double v[2] = {px[k], py[k]};
            std::memcpy(copy.data() + 8 * (kProjectedStride * k + kProjectedX), v, sizeof v);
        }
        run(c.opcode, c.flags, copy.data(), c.bytes);
        return;
    }
    const int32_t stride = stride_of(c.opcode);
    words.assign(c.words, c.words + c.bytes / 4);
    bool fraction = false;
    for (int k = 0; k < 3; ++k) {
        // Rounds halves upward on both sides of zero, so that corners keep even steps across it:
        // -0.5 goes to 0 and 0.5 to 1.
        const double rx = std::floor(px[k] + 0.5), ry = std::floor(py[k] + 0.5);
        fraction = fraction || rx != px[k] || ry != py[k];
        words[size_t(k * stride)] = int32_t(rx), words[size_t(k * stride + 1)] = int32_t(ry);
    }
    // Has to run before the triangle it belongs to. With x at 10.4 the triangle itself gets 10 and
    // the precise command 681574.
    if (fraction || precise_pending) {
        const int32_t precise[7] = {1, fixed16(px[0]), fixed16(py[0]), fixed16(px[1]), fixed16(py[1]), fixed16(px[2]),
                                    fixed16(py[2])};
        run(RTH_SET_PRECISE, 0, precise, sizeof precise);
    }
    run(c.opcode, c.flags, words.data(), c.bytes);
}

}  // namespace

void fg_state_apply(const int32_t state[kStateWords], int32_t wide_current)
{
    const GpuBackend& b = GL_BACKEND;
    b.set_semi_transparency(state[0], state[1]);
    b.set_mask_bits(state[2], state[3]);
    // Packs four 5-bit fields into one word: 3, 1, 2, 4 become 3 + 32 + 2048 + 131072 = 133155.
    b.set_texture_window(uint32_t(state[4] & 31) | uint32_t(state[5] & 31) << 5 | uint32_t(state[6] & 31) << 10 |
                         uint32_t(state[7] & 31) << 15);
    b.set_color_modulation(state[8], state[9], state[10], state[11]);
    b.set_draw_area(state[12], state[13], state[14], state[15]);
    b.set_draw_offset(state[16], state[17]);
    // The surface comes from the caller and not from the recorded state, because a replay draws
    // into its own target.
    wide.cur = GLuint(wide_current);
    wide.cur_base = state[19];
    wide.view_on = state[20], wide.shift = state[21], wide.pad_l = state[22], wide.pad_r = state[23];
    // Drops extra data still waiting for a triangle, which the first replayed triangle would
    // otherwise pick up.
    gs.pc_valid = gs.pq_valid = gs.projected_uv_valid = gs.pz_valid = 0;
}

// Points at the static array that the next replay clears; after an objects-only replay all margins
// are zero.
const float* fg_replay_margins() { return s_margins; }

void fg_fill_edges(const FgCamFit& fit, const float* margins, const EdgeTarget& e, int32_t S)
{
    for (uint32_t v = 0; v < fit.views && v < 4; ++v) {
        const float* a = fit.view[v].area;
        const float* m = &margins[4 * v];
        // The area's last column is inclusive, hence the + 1 on the right: 0 to 319 gives left 0
        // and right 320. Both are clipped to the target after the shift.
        const int32_t left = std::max(int32_t(std::floor(a[0])) + e.shift, 0);
        const int32_t right = std::min(int32_t(std::ceil(a[2]) + 1) + e.shift, e.width);
        const int32_t top = std::max(int32_t(a[1]), 0), bottom = std::min(int32_t(a[3] + 1), e.rows);
        const int32_t w = right - left, h = bottom - top;
        if (w <= 0 || h <= 0) continue;
        // Rounds up and adds a pixel, so that a partly covered column is replaced too: a margin of
        // 2.3 copies 4 columns, but not more than the view has.
        auto strip = [](float margin, int32_t limit) { return std::min(int32_t(std::ceil(margin)) + 1, limit); };
        int32_t r[4][4] = {};  // x, y, width, height
        if (m[0] > 0) r[0][0] = left, r[0][1] = top, r[0][2] = strip(m[0], w), r[0][3] = h;
        if (m[1] > 0) r[1][0] = left, r[1][1] = top, r[1][2] = w, r[1][3] = strip(m[1], h);
        // Right and bottom strips are measured back from the far edge, so their size has to be set
        // before their origin.
        if (m[2] > 0) r[2][2] = strip(m[2], w), r[2][0] = right - r[2][2], r[2][1] = top, r[2][3] = h;
        if (m[3] > 0) r[3][3] = strip(m[3], h), r[3][0] = left, r[3][1] = bottom - r[3][3], r[3][2] = w;
        for (const auto& q : r) {
            if (q[2] <= 0 || q[3] <= 0) continue;
            // Scaled only here; the strips are worked out in guest pixels. Source and destination
            // share the same rectangle.
            const int32_t x = (e.base_x + q[0]) * S, y = (e.y + q[1]) * S;
            fg_blit2(e.src, e.dst, x, y, x, y, q[2] * S, q[3] * S);
        }
    }
}


// Works out all positions first, then loads the frame's starting state and walks its commands in
// order, so that each triangle meets the draw state it was recorded with.
void fg_replay(const CaptureList* older, const CaptureList& newer, const FitView& fit, uint32_t wide_target, double t,
               bool objects_only)
{
    std::memset(s_margins, 0, sizeof s_margins);
    s_objects_only = objects_only;
    const uint32_t nprims = newer.prims.count;
    const bool have_verts = fit.fit && fit.verts && fit.vert_count >= 3 * nprims;
    bool placed = false, hud_ready = false;
    uint32_t hud_count = 0;
    const uint8_t* hud = rp_hud_flags(&hud_count);
    if (objects_only) {
        // The flags come from the last depth build; a different count means they belong to another
        // list, and no HUD element is drawn from them.
        if (older && hud && hud_count == nprims) {
            s_xs.resize(3 * size_t(nprims)), s_ys.resize(3 * size_t(nprims));
            for (uint32_t i = 0; i < nprims; ++i)
                for (int k = 0; k < 3; ++k)
                    s_xs[3 * i + k] = newer.prims.items[i].sx[k], s_ys[3 * i + k] = newer.prims.items[i].sy[k];
            // Runs from the newer list to the older, so the fraction is reversed: at t = 0.75 an
            // element goes a quarter of the way back. Beyond 24 pixels it is not interpolated.
            fg_hud_lerp(&newer.prims, &older->prims, s_xs.data(), s_ys.data(), 1 - t, 24);
            hud_ready = true;
        }
    } else if (have_verts) {
        s_xs.resize(3 * size_t(nprims)), s_ys.resize(3 * size_t(nprims));
        // The const is cast away because the placement writes its clamped and guessed counts into
        // the fit.
        fg_cam_place(&newer.prims, const_cast<FgCamFit*>(fit.fit), fit.verts, s_xs.data(), s_ys.data(), s_margins, t);
        // Comes after the camera placement, which fills the arrays; only matched flat elements are
        // overwritten.
        if (older) fg_hud_lerp(&newer.prims, &older->prims, s_xs.data(), s_ys.data(), 1 - t, 24);
        placed = true;
    }
    const DisplayRecord& d = newer.display;
    // The wide target is used from the start only if the frame began on a wide surface belonging
    // to its own display buffer.
    const int32_t target = newer.state[18] && newer.state[19] == d.x ? int32_t(wide_target) : 0;
    fg_state_apply(newer.state, target);
    bool drawn = false, precise_pending = false;
    bool opened[5] = {};
    std::vector<int32_t> words;
    for (uint32_t i = 0; i < newer.count; ++i) {
        const Command c = command_at(newer, i);
        if (c.opcode < 1 || c.opcode > 43) continue;
        // Asked again for each command, because draw area commands in the list change the answer
        // on the way.
        const bool inside = !objects_only && overlaps_display(d);
        switch (c.opcode) {
        case RTH_FILL:
            // A leading fill is the backdrop: drawn again only when nothing
            // the commands do not hold was put over it, else the real
            // picture underneath stands in for it.
            if (objects_only || (!drawn && !newer.plain_backdrop)) break;
            // Only fills touching the displayed rectangle are repeated; others belong to memory
            // that this picture does not show.
            if (c.words[0] < d.x + d.width && c.words[0] + c.words[2] > d.x && c.words[1] < d.y + d.height &&
                c.words[1] + c.words[3] > d.y)
                run(c.opcode, c.flags, c.words, c.bytes);
            break;
        case RTH_FLAT_RECT:
        case RTH_TEX_RECT:
        case RTH_TEX_RECT_SCALED:
        case RTH_LINE:
        case RTH_SHADED_LINE:
            // Rectangles and lines have no placed positions and are drawn where they were
            // recorded.
            if (inside) run(c.opcode, c.flags, c.words, c.bytes);
            drawn = drawn || inside;
            break;
        case RTH_SET_DEPTH:
        case RTH_SET_PERSPECTIVE:
            // Remembers that data wait for the next triangle, which then gets its precise
            // positions even if they are whole pixels.
            precise_pending = c.words[0] != 0;
            run(c.opcode, c.flags, c.words, c.bytes);
            break;
        case RTH_SET_PRECISE:
            break;  // the replay hands its own sub-pixel positions
        case RTH_WIDE_TARGET:
            // What is queued belongs to the old target and has to be drawn before the switch.
            flush_flat(SITE_PUBLIC_FLUSH);
            flush_tex(SITE_PUBLIC_FLUSH);
            wide.cur = c.words[0] == d.x ? wide_target : 0;
            wide.cur_base = c.words[0];
            break;
        case RTH_WIDE_DISABLE:
            flush_flat(SITE_PUBLIC_FLUSH);
            flush_tex(SITE_PUBLIC_FLUSH);
            wide.cur = 0;
            break;
        case RTH_WIDE_CLEAR:
        case RTH_WIDE_CLEAR_MARGINS:
            if (!objects_only && c.words[0] == d.x && wide_target) run(c.opcode, c.flags, c.words, c.bytes);
            break;
        case RTH_FLAT_TRI:
        case RTH_GOURAUD_TRI:
        case RTH_TEX_TRI:
        case RTH_SHADED_TEX_TRI:
        case RTH_PROJECTED_TRI: {
            const int32_t p = newer.prim_of ? newer.prim_of[i] : -1;
            double px[3], py[3];
            bool draw = true;
            const bool prim = p >= 0 && uint32_t(p) < nprims;
            if (objects_only) {
                // hud[p] is read only if hud_ready has confirmed that the flags fit this list.
                draw = prim && object_position(newer, fit, uint32_t(p), c.opcode, hud_ready && hud[p], t, opened, px, py);
            } else if (placed && prim) {
                for (int k = 0; k < 3; ++k) {
                    px[k] = s_xs[3 * size_t(p) + k] + d.x, py[k] = s_ys[3 * size_t(p) + k] + d.y;
                    // A triangle with a NaN or infinite corner is left out, as it could not be
                    // turned into whole pixels.
                    draw = draw && std::isfinite(px[k]) && std::isfinite(py[k]);
                }
            } else {
                // Triangles without a primitive, or all of them when there is no usable fit, keep
                // their recorded places.
                for (int k = 0; k < 3; ++k) recorded_position(c, k, &px[k], &py[k]);
            }
            if (draw) {
                draw_triangle(c, px, py, precise_pending, words);
                drawn = true;
            }
            // Cleared even if the triangle was left out, or its depths would pass to the next one
            // drawn.
            gs.pc_valid = gs.pq_valid = gs.projected_uv_valid = gs.pz_valid = 0;
            precise_pending = false;
            break;
        }
        case RTH_SET_SEMI:
        case RTH_SET_MASK:
        case RTH_SET_TEXWIN:
        case RTH_SET_MODULATION:
        case RTH_DRAW_AREA:
        case RTH_DRAW_OFFSET:
        case RTH_WIDE_VIEW:
        case RTH_WS_MODE:
        case RTH_SET_DITHER:
        // State commands run in an objects-only replay too, since the few triangles it draws
        // depend on them.
        case RTH_SKIP_FIELD: run(c.opcode, c.flags, c.words, c.bytes); break;
        default: break;
        }
    }
    // Empties the queues, so that the picture is complete before the caller reads or shows it.
    flush_flat(SITE_PUBLIC_FLUSH);
    flush_tex(SITE_PUBLIC_FLUSH);
    hiw_flush_queue();
}

void fg_compose(const CaptureList& frame, int32_t wide_slot, uint32_t wide_tex, int32_t smooth, int32_t fit_4_3)
{
    int32_t W = 0, H = 0;
    if (!window_size(&W, &H)) return;
    const DisplayRecord& d = frame.display;
    // A wide frame without a slot or texture falls back to the normal picture.
    const bool wide_frame = d.wide && wide_slot >= 0 && wide_tex;
    // A wide picture lands where the real wide present puts it, or the
    // picture would jump between real and generated frames.
    const GlViewport v = wide_frame ? window_fit_aspect(W, H, wide.w, d.height > 0 ? d.height : 240)
                                    : window_fit(W, H, fit_4_3);
    // A reprojected wide picture was warped whole; its centre is already right.
    if (wide_frame && !s_objects_only) wide_blit_center(wide.fbo[wide_slot], d.x);
    // The last argument tells whether the picture leaves part of the window uncovered.
    present_begin(W, H, v, v.w != W || v.h != H);
    // A record that was never filled has scale 0, which is raised to 1.
    const int32_t scale = std::max(d.scale, 1);
    if (wide_frame) {
        present_target_quad(wide_tex, 0, d.y, wide.w, d.height, smooth, float(wide.w), float(kVramH), v, 1, 1, scale);
        if (postfx_active()) wide_postfx(wide_slot, d.x, d.y, d.height, v, 0);
        pres_record(1, d.x, d.y, wide.w, d.height, v);
        return;
    }
    present_bezel(W, H, v);
    // The high-resolution picture holds the whole video memory, so the display's rectangle is cut
    // out of it.
    present_target_quad(rs.hr_tex, d.x, d.y, d.width, d.height, smooth, float(kVramW), float(kVramH), v, 1, 1, scale);
    if (postfx_active()) {
        postfx_note_source(rs.hr_fbo, rs.hr_tex, d.x, d.y, d.width, d.height, float(kVramW), float(kVramH));
        postfx_present(1, 0, v.x, v.y, v.w, v.h);
    }
    pres_record(0, d.x, d.y, d.width, d.height, v);
}

}  // namespace fgr
