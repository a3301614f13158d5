// Primitive replay: a captured real frame is drawn again through the OpenGL
// backend with each triangle moved to where the camera fit places it at the
// generated frame's phase. Runs on the GL thread only.
#include <cmath>
#include <cstring>
#include <vector>

#include "runtime/render/opengl/gl_internal.h"
#include "runtime/render/opengl/thread/fg_frames.h"
#include "runtime/render/opengl/thread/render_thread.h"

using namespace glr;

namespace fgr {

namespace {

std::vector<float> s_xs, s_ys;
float s_margins[16];

// Words per vertex of the four plain triangle commands, and where the three
// vertices' positions sit in the payload.
int32_t stride_of(int16_t op) { return op == RTH_FLAT_TRI ? 2 : op == RTH_GOURAUD_TRI ? 3 : op == RTH_TEX_TRI ? 4 : 5; }

void run(int16_t op, uint16_t flags, const void* payload, uint32_t bytes)
{
    const RenderCommand h{16 + bytes, op, flags, bytes, 1};
    rth_replay_command(&h, payload);
}

bool overlaps_display(const DisplayRecord& d)
{
    return gs.area_x2 >= d.x && gs.area_x1 < d.x + d.width && gs.area_y2 >= d.y && gs.area_y1 < d.y + d.height;
}

int32_t fixed16(double v) { return int32_t(std::lround(v * 65536.0)); }

}  // namespace

void fg_state_apply(const int32_t state[kStateWords], int32_t wide_current)
{
    const GpuBackend& b = GL_BACKEND;
    b.set_semi_transparency(state[0], state[1]);
    b.set_mask_bits(state[2], state[3]);
    b.set_texture_window(uint32_t(state[4] & 31) | uint32_t(state[5] & 31) << 5 | uint32_t(state[6] & 31) << 10 |
                         uint32_t(state[7] & 31) << 15);
    b.set_color_modulation(state[8], state[9], state[10], state[11]);
    b.set_draw_area(state[12], state[13], state[14], state[15]);
    b.set_draw_offset(state[16], state[17]);
    wide.cur = GLuint(wide_current);
    wide.cur_base = state[19];
    wide.view_on = state[20], wide.shift = state[21], wide.pad_l = state[22], wide.pad_r = state[23];
    gs.pc_valid = gs.pq_valid = gs.projected_uv_valid = gs.pz_valid = 0;
}

void fg_replay(const CaptureList* older, const CaptureList& newer, const FitView& fit, uint32_t wide_target, double t)
{
    std::memset(s_margins, 0, sizeof s_margins);
    const uint32_t nprims = newer.prims.count;
    bool placed = false;
    if (fit.fit && fit.verts && fit.vert_count >= 3 * nprims) {
        s_xs.resize(3 * size_t(nprims)), s_ys.resize(3 * size_t(nprims));
        fg_cam_place(&newer.prims, const_cast<FgCamFit*>(fit.fit), fit.verts, s_xs.data(), s_ys.data(), s_margins, t);
        if (older && older->valid) fg_hud_lerp(&newer.prims, &older->prims, s_xs.data(), s_ys.data(), 1 - t, 24);
        placed = true;
    }
    const DisplayRecord& d = newer.display;
    const int32_t target = newer.state[18] && newer.state[19] == d.x ? int32_t(wide_target) : 0;
    fg_state_apply(newer.state, target);
    bool drawn = false, precise_pending = false;
    std::vector<int32_t> words;
    for (uint32_t i = 0; i < newer.count; ++i) {
        const Command c = command_at(newer, i);
        if (c.opcode < 1 || c.opcode > 43) continue;
        const bool inside = overlaps_display(d);
        switch (c.opcode) {
        case RTH_FILL:
            if (!drawn) break;
            if (c.words[0] < d.x + d.width && c.words[0] + c.words[2] > d.x && c.words[1] < d.y + d.height &&
                c.words[1] + c.words[3] > d.y)
                run(c.opcode, c.flags, c.words, c.bytes);
            break;
        case RTH_FLAT_RECT:
        case RTH_TEX_RECT:
        case RTH_TEX_RECT_SCALED:
        case RTH_LINE:
        case RTH_SHADED_LINE:
            if (inside) run(c.opcode, c.flags, c.words, c.bytes);
            drawn = drawn || inside;
            break;
        case RTH_SET_DEPTH:
        case RTH_SET_PERSPECTIVE:
            precise_pending = c.words[0] != 0;
            run(c.opcode, c.flags, c.words, c.bytes);
            break;
        case RTH_SET_PRECISE:
            break;  // the replay hands its own sub-pixel positions
        case RTH_WIDE_TARGET:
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
            if (c.words[0] == d.x && wide_target) run(c.opcode, c.flags, c.words, c.bytes);
            break;
        case RTH_PROJECTED_TRI:
            run(c.opcode, c.flags, c.words, c.bytes);
            drawn = true;
            break;
        case RTH_FLAT_TRI:
        case RTH_GOURAUD_TRI:
        case RTH_TEX_TRI:
        case RTH_SHADED_TEX_TRI: {
            const int32_t p = newer.prim_of ? newer.prim_of[i] : -1;
            const int32_t stride = stride_of(c.opcode);
            words.assign(c.words, c.words + c.bytes / 4);
            double px[3], py[3];
            bool ok = true, fraction = false;
            for (int k = 0; k < 3; ++k) {
                if (placed && p >= 0) {
                    px[k] = s_xs[3 * size_t(p) + k] + d.x, py[k] = s_ys[3 * size_t(p) + k] + d.y;
                    ok = ok && std::isfinite(px[k]) && std::isfinite(py[k]);
                } else {
                    px[k] = words[size_t(k * stride)], py[k] = words[size_t(k * stride + 1)];
                }
            }
            if (!ok) break;
            for (int k = 0; k < 3; ++k) {
                const double rx = std::floor(px[k] + 0.5), ry = std::floor(py[k] + 0.5);
                fraction = fraction || rx != px[k] || ry != py[k];
                words[size_t(k * stride)] = int32_t(rx), words[size_t(k * stride + 1)] = int32_t(ry);
            }
            if (fraction || precise_pending) {
                const int32_t precise[7] = {1,           fixed16(px[0]), fixed16(py[0]), fixed16(px[1]),
                                            fixed16(py[1]), fixed16(px[2]), fixed16(py[2])};
                run(RTH_SET_PRECISE, 0, precise, sizeof precise);
            }
            run(c.opcode, c.flags, words.data(), c.bytes);
            gs.pc_valid = gs.pq_valid = gs.projected_uv_valid = gs.pz_valid = 0;
            precise_pending = false;
            drawn = true;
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
        case RTH_SKIP_FIELD: run(c.opcode, c.flags, c.words, c.bytes); break;
        default: break;
        }
    }
    flush_flat(SITE_PUBLIC_FLUSH);
    flush_tex(SITE_PUBLIC_FLUSH);
}

}  // namespace fgr
