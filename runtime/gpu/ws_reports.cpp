// Backdrop evaluators with their decision ring, and the widescreen debug
// record read by the debug command server.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "runtime/gpu/ws_state.h"

namespace ws {
// Widens backdrop coordinates and bounds for the wide view and reports what was decided.
// psx_ws_backdrop_value moves one bound outwards and leaves a note in a 512-entry ring, which
// psx_ws_backdrop_ring_json prints oldest first. The margin and the interpreter flag are plain
// globals that steer the next evaluation. gpu_ws_get_debug gathers configuration, view and
// detection state into one record on request.
uint64_t auto_ui_candidates();
uint64_t auto_ui_transforms();
void angle_stats(uint64_t* calls, uint64_t* identity, uint32_t* max_in, uint32_t* max_out);
void aspect_cone_totals(uint64_t totals[8], uint32_t highwater[3]);
}  // namespace ws

namespace {

using namespace ws;

struct BackdropRecord {
    uint32_t frame, pc;
    int32_t in, out;
    uint32_t base, dl;
    int32_t kind, count, ext, cam, cnt;
};
// The slot is the low nine bits of s_ring_seq, so the length must stay a power of two that matches
// the 511 masks. The sequence counts notes, not slots.
BackdropRecord s_ring[512];
uint32_t s_ring_seq = 0;

}  // namespace

extern "C" {

// Zero leaves a bound as it is, a positive value is a fixed shift, -2 derives the shift from the
// view, and other negative values open the bound fully.
int32_t g_ws_bd_margin = 0;
int32_t g_ws_bd_from_interp = 0;

// Scales the distance from the display centre and rounds halves away from zero before the final
// cut to 16 bits. With a display at 0, width 320 and offset 53, x = 0 gives 160 - 213 = -53.
int32_t psx_ws_backdrop_x(int32_t v) {
    const int32_t x = int16_t(v & 0xFFFF);
    const int32_t w = ws_disp_w();
    const int32_t cx = ws_disp_x() + w / 2, dx = x - cx;
    int32_t r = x;
    if (ws_native_wide_active()) {
        const int32_t o = ws_nw_configured_offset();
        r = cx + int32_t((int64_t(w + 2 * o) * dx + (dx < 0 ? -(w / 2) : w / 2)) / w);
    } else if (cfg.xnum != cfg.xden && !gpu_ws_present_native_43()) {
        r = cx + (dx * cfg.xnum + cfg.xden / (dx < 0 ? -2 : 2)) / cfg.xden;
    }
    return int16_t(r & 0xFFFF);
}

int32_t psx_ws_backdrop_preload(void) { return psx_ws_auto_backdrop_on() && ws_native_wide_active(); }

int32_t gpu_ws_set_adaptive_backdrop_preload(int32_t on) {
    g_ws_bd_margin = on ? -2 : 0;
    return g_ws_bd_margin;
}

int32_t psx_ws_backdrop_value(int32_t v, int32_t dir, int32_t c) {
    if (!psx_ws_auto_backdrop_on() || !ws_native_wide_active()) return v;
    const int32_t M = g_ws_bd_margin;
    int32_t r = v;
    if (M == -2) {
        const int32_t m = psx_ws_x_margin(), w = ws_disp_w();
        int64_t extra = 0;
        // Rounds m * |c| / w up, so a nonzero c gives at least one unit: 53 * 21 / 320 becomes 4.
        if (c != 0 && m >= 1 && w >= 1) extra = std::min<int64_t>((int64_t(m) * std::abs(int64_t(c)) + w - 1) / w, 16383);
        r = int32_t(std::clamp<int64_t>(dir ? int64_t(v) + extra : int64_t(v) - extra, 0, 32767));
    } else if (M > 0) {
        r = dir ? v + M : v - M;
    } else if (M < 0) {
        r = dir ? 32767 : 0;
    }
    const int32_t from_interp = g_ws_bd_from_interp;
    g_ws_bd_from_interp = 0;
    if (!from_interp) psx_ws_backdrop_ring_note(0, dir ? 2 : 1, std::abs(c), v, r, 0, 0, 0, 0, 0);
    return r;
}

void psx_ws_backdrop_ring_note(uint32_t pc, int32_t kind, int32_t count, int32_t in, int32_t out, int32_t ext,
                               int32_t cam, int32_t cnt, uint32_t base, uint32_t dl) {
    s_ring[s_ring_seq & 511] = {frame(), pc, in, out, base, dl, kind, count, ext, cam, cnt};
    ++s_ring_seq;
}

// Writes JSON members without enclosing braces, which the caller must supply, and returns the
// length without the terminator.
int32_t psx_ws_backdrop_ring_json(char* buf, int32_t size) {
    if (!buf || size <= 0) return 0;
    int32_t len = 0;
    auto put = [&](const char* fmt, auto... args) {
        if (len >= size) return;
        const int k = std::snprintf(buf + len, size_t(size - len), fmt, args...);
        // snprintf returns the length it wanted, so the clamp keeps len inside the buffer after a
        // cut.
        if (k > 0) len = std::min(size - 1, len + k);
    };
    const uint32_t n = std::min<uint32_t>(s_ring_seq, 512);
    put("\"seq\":%u,\"n\":%d,\"ents\":[", s_ring_seq, int32_t(n));
    // Stops while one whole entry and the closing bracket still fit, so ents can hold fewer
    // entries than n says.
    for (uint32_t i = 0; i < n && len < size - 200; ++i) {
        // With s_ring_seq at 600, n is 512 and the first slot read is 88, the oldest note.
        const BackdropRecord& r = s_ring[(s_ring_seq - n + i) & 511];
        put("%s{\"f\":%u,\"pc\":\"%08x\",\"k\":%d,\"wc\":%d,\"o\":%d,\"fin\":%d,\"ext\":%d,\"cam\":%d,\"cnt\":%d,"
            "\"base\":\"%08x\",\"dl\":\"%08x\"}",
            i ? "," : "", r.frame, r.pc, r.kind, r.count, int32_t(int16_t(r.in)), int32_t(int16_t(r.out)), r.ext,
            r.cam, r.cnt, r.base, r.dl);
    }
    put("]");
    return len;
}

void gpu_ws_get_debug(GpuWsDebugInfo* out) {
    if (!out) return;
    GpuWsDebugInfo d{};
    d.configured = cfg.xnum != cfg.xden;
    d.present_native_43 = gpu_ws_present_native_43();
    d.active = d.configured && !d.present_native_43;
    d.game_mode = ws_game_mode();
    d.x_margin = psx_ws_x_margin();
    d.activation_margin = psx_ws_activation_margin();
    d.xnum = cfg.xnum;
    d.xden = cfg.xden;
    d.mode = cfg.mode;
    d.nw_extra = cfg.mode == 2 && !d.present_native_43 ? 2 * ws_nw_configured_offset() : 0;
    d.view_enabled = ws_view_enabled();
    int32_t v[5] = {};
    // Without a current view all five values are rewritten, so nothing the failed call left in v
    // is reported.
    if (!(d.view_enabled && ws_view_current(v))) {
        const int32_t o = cfg.mode == 2 ? ws_nw_configured_offset() : 0;
        v[0] = v[1] = o;
        v[2] = v[3] = v[4] = 0;
    }
    d.view_left = v[0];
    d.view_right = v[1];
    d.view_shift = v[2];
    d.view_pad[0] = v[3];
    d.view_pad[1] = v[4];
    d.cur_frame = s_frame_count;
    d.bg2d_generations = bg2d_arena_generation();
    d.last_tag_frame = det.tag_stamp;
    d.last_3d_frame = det.last_3d;
    d.gte_verts = det.gte_prev;
    d.last_world3d_frame = det.sust_world3d;
    d.ovh_prims = det.ovh_count;
    d.last_ovh_frame = det.sust_ovh;
    const PrepassView p = prepass_view();
    d.auto_ui_configured = cfg.auto_ui_squash;
    d.auto_ui_in_place = cfg.auto_ui_in_place;
    d.auto_ui_dense = p.dense;
    d.ot_rank = p.rank == 0xFFFF ? uint32_t(-1) : p.rank;
    d.candidates = auto_ui_candidates();
    d.transforms = auto_ui_transforms();
    aspect_cone_totals(d.aspect_cone, d.queue_highwater);
    bdx_debug(&d);
    angle_stats(&d.angle_calls, &d.angle_identity_43, &d.max_vanilla, &d.max_widened);
    *out = d;
}

int32_t gpu_ws_nw_hud_tag_rects(void) { return cfg.nw_hud_tag_rects; }

}  // extern "C"
