// Widescreen modes, the X margin, the game-mode test, the per-frame decision
// to present plain 4:3, and the native-wide geometry, views and local viewport.
#include <algorithm>
#include <iterator>
#include <cstdlib>

#include "runtime/bus/memory.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_precision.h"
#include "runtime/gpu/gpu_regs.h"
#include "runtime/gpu/ws_state.h"
#include "runtime/hw/media_services.h"

namespace ws {

// Settings live here apart from the detection state, so gpu_ws_reset_detection can replace det as
// a whole without losing the configuration.
Config cfg;
Detection det;
View view;
Command cmd;

// The width falls back to 320 so that callers can divide by it or measure with it, while the raw
// width stays as reported and lets other tests see that no picture is set up.
Display display() {
    GpuDisplayInfo i{};
    gpu_get_display_info(&i);
    return {i.display_x, i.display_y, i.width ? i.width : 320, i.height, i.width, i.height, i.depth24, i.disabled};
}

int32_t raw_display_width() {
    int32_t w = 0;
    return ws_local_viewport_layout(nullptr, &w, nullptr, nullptr) ? w : display().raw_w;
}

// The GPU's coordinates wrap at 11 bits, so 1024 reads as -1024. Wide vertices use all 16 bits and
// can reach past that.
int32_t vertex_x(uint32_t w) { return ws_wide_vertex_x() ? int32_t(int16_t(w & 0xFFFF)) : gpu::sign_extend11(w); }

// Overlap is enough; the area need not lie inside the viewport. base_x is written on success only.
bool draw_area_in_local_viewport(const GpuDrawArea& a, const Display& d, int32_t* base_x) {
    int32_t bx = 0, half = 0;
    if (!ws_local_viewport_layout(&bx, &half, nullptr, nullptr) || half <= 0 || d.raw_h <= 0) return false;
    if (a.right < bx || a.left >= bx + half || a.bottom < a.top) return false;
    *base_x = bx;
    return true;
}

bool draw_area_on_display(const GpuDrawArea& a, const Display& d) {
    return !d.depth24 && !d.disabled && d.raw_w > 0 && d.raw_h > 0 && a.right >= d.x && a.left < d.x + d.raw_w &&
           a.bottom >= d.y && a.top < d.y + d.raw_h;
}

// Strict, so exactly 4:3 is not wider. For 16:9 it compares 48 with 36.
bool aspect_wider() { return int64_t(cfg.cfg_num) * 3 > int64_t(cfg.cfg_den) * 4; }

bool gate_matches(uint32_t addr, const uint32_t* values, int32_t count) {
    // A gate without an address or values counts as open. ws_game_mode therefore checks that its
    // gameplay gate is configured before asking.
    if (!addr || count <= 0) return true;
    const uint32_t w = psx_read_word(addr);
    for (int32_t i = 0; i < count; ++i)
        if (values[i] == w) return true;
    return false;
}

bool command_has_source() { return cmd.source != 0xFFFFFFFFu; }

}  // namespace ws

namespace {

using namespace ws;

// -1 means the environment has not been read yet. The answer is kept, so later changes to the
// variable have no effect.
int32_t s_force_2d = -1;

bool force_2d() {
    if (s_force_2d < 0) {
        const char* v = std::getenv("PSX_WS_FORCE_2D");
        s_force_2d = (v && v[0] == '1') ? 1 : 0;
    }
    return s_force_2d == 1;
}

int32_t gcd(int32_t a, int32_t b) {
    while (b) {
        const int32_t t = a % b;
        a = b;
        b = t;
    }
    // Returns 1 when both arguments are zero, so the result can be used as a divisor.
    return a ? a : 1;
}

// Pixels beyond a display edge from which a polygon counts as overhanging.
constexpr int32_t kOverhang = 24;

// last records the latest frame of an event, and sustained moves only if the event also happened
// in the frame before. Events in frames 10, 11 and 13 leave last at 13 and sustained at 11.
// Repeats within one frame change nothing.
void stamp(uint32_t& last, uint32_t* sustained, uint32_t f) {
    if (last == f) return;
    if (sustained && last + 1 == f) *sustained = f;
    last = f;
}


void reset_scene_detection(uint32_t f) {
    det.latch[3] = 0;
    // An age of 1000 frames is beyond the limits the scene tests use. Unsigned arithmetic keeps
    // that age right even when f is below 1000.
    det.world_scale = det.sust_world_scale = f - 1000;
    det.ovh = det.sust_ovh = f - 1000;
    det.world3d = det.sust_world3d = f - 1000;
    det.ovh_count = 0;
}

// Evaluated once per frame and then reused, so every caller in a frame gets the same answer. A
// 24-bit display or recent MDEC activity counts as video.
int32_t fmv_flag() {
    const uint32_t f = frame();
    if (det.fmv_frame != f) {
        det.fmv_frame = f;
        det.fmv_cached = gpu_display_is_depth24() ? 1
                         : (g_media_services.mdec_recently_active && g_media_services.mdec_recently_active(30)) ? 1
                                                                                                               : 0;
    }
    return det.fmv_cached;
}

// Returns 1 to present 4:3 and 0 for wide. Explicit settings and predicates are settled first, and
// the geometry heuristic is reached only when none of them decides.
int32_t scene_decision() {
    const uint32_t F = frame();
    if (!ws_game_mode()) {
        det.latch[3] = 0;
        return 1;
    }
    if (cfg.mode == 2 && cfg.world_scene && cfg.world_scene()) return 0;
    if (cfg.lv_cfg && cfg.lv_native && split_ages_recent() &&
        gate_matches(cfg.lv_gate_addr, cfg.lv_gate_values, cfg.lv_gate_count))
        return 0;
    if (cfg.full_2d || force_2d() || cfg.gte_game_mode) return 0;
    // 2D-scene heuristic: overhanging geometry or world frames mark a 3D scene.
    const uint32_t d_ovh = F - det.sust_ovh;
    // While the veto holds, wide needs both sustained overhang within 6 frames and sustained
    // world-scale projection within 2.
    if (bdx_veto() && (d_ovh > 6 || F - det.sust_world_scale > 2)) {
        det.latch[3] = 0;
        return 1;
    }
    // latch[0] is the last frame examined. A negative signed difference means the frame counter
    // has gone back, so the 3D latch in latch[3] no longer describes the current scene.
    if (det.latch[2] && int32_t(F - det.latch[0]) < 0) det.latch[3] = 0;
    det.latch[2] = 1;
    det.latch[0] = F;
    // Sustained overhang is what sets the latch; latch[1] remembers the last frame with evidence
    // for 3D.
    if (d_ovh <= 6) {
        det.latch[3] = 1;
        det.latch[1] = F;
        return 0;
    }
    // Projection work can keep an existing latch alive but cannot set one.
    if (det.latch[3] && F - det.world3d < 3) {
        det.latch[1] = F;
        return 0;
    }
    if (!det.latch[3]) return 1;
    // A short grace period stops the picture from flickering between formats. With the last
    // evidence in frame 100, it stays wide through frame 106 and turns 4:3 in frame 107.
    if (F - det.latch[1] >= 7) {
        det.latch[3] = 0;
        return 1;
    }
    return 0;
}

// Remembers the decision for the retained-scene logic: hold[0] marks it valid and hold[1] carries
// it.
int32_t hold_decision(int32_t d) {
    det.hold[0] = 1;
    det.hold[1] = uint32_t(d);
    return d;
}


// When the wide margins of a draw area were last cleared, by the area's top
// row: the frame plus one, and the host background generation.
uint32_t s_clear_frame[512] = {};
uint32_t s_clear_generation[512] = {};

// Once per frame (or per host background generation) for each draw-area top,
// the margins of the frame buffer being drawn are cleared to black, so that a
// moved view never shows what an earlier frame left there.
void clear_margins_once(uint32_t f, bool arena) {
    GpuDrawArea a{};
    gpu_get_draw_area(&a);
    // The top row indexes tables of 512 entries.
    if (a.top < 0 || a.top >= 512) return;
    const uint32_t generation = bg2d_arena_generation();
    // Storing the frame plus one lets a zeroed entry mean never cleared, even in frame 0. With the
    // arena configured, the generation is compared instead of the frame.
    if (arena ? s_clear_generation[a.top] == generation : s_clear_frame[a.top] == f + 1) return;
    // This comes before the entry is marked, so a buffer noted later in the same frame still gets
    // its clear.
    if (std::find(view.fb_base, view.fb_base + view.fb_n, a.left) == view.fb_base + view.fb_n) return;
    s_clear_frame[a.top] = f + 1;
    s_clear_generation[a.top] = generation;
    gr_wide_clear_margins(a.left, a.top, a.bottom - a.top + 1, 0, 3);
}

}  // namespace

extern "C" {

void gpu_ws_configure(int32_t num, int32_t den, uint32_t anchor_addr, int32_t hud_sprt, int32_t mode) {
    if (num <= 0) num = 4;
    if (den <= 0) den = 3;
    cfg.cfg_num = num;
    cfg.cfg_den = den;
    cfg.anchor_addr = anchor_addr;
    cfg.hud_sprt = hud_sprt;
    cfg.mode = mode;
    cfg.xnum = cfg.xden = 1;
    if (mode == 1) {
        // The ratio is 4:3 divided by the configured aspect, in lowest terms. For 16:9 that is 36
        // / 48, so 3 / 4.
        const int32_t a = 4 * den, b = 3 * num, g = gcd(a, b);
        cfg.xnum = a / g;
        cfg.xden = b / g;
    }
    // Comes last because the choice of target depends on the mode and aspect set above.
    ws_nw_sync_target();
}

void gpu_ws_set_full_2d(int32_t on) { cfg.full_2d = on != 0; }
void gpu_ws_set_gte_game_mode(int32_t on) { cfg.gte_game_mode = on != 0; }
void gpu_ws_set_clear_reveal(int32_t on) { cfg.clear_reveal = on != 0; }
void gpu_ws_set_auto_ui_in_place(int32_t on) { cfg.auto_ui_in_place = on != 0; }
void gpu_ws_set_auto_ui_proportional(int32_t on) { cfg.auto_ui_proportional = on != 0; }
void gpu_ws_set_local_view_only(int32_t on) { cfg.local_view_only = on != 0; }
void gpu_ws_set_local_view_scope(int32_t on) { cfg.local_view_scope = on != 0; }

void gpu_ws_set_auto_ui_squash(int32_t on) {
    cfg.auto_ui_squash = on != 0;
    // Drops what the prepass gathered under the previous setting.
    prepass_reset_all();
}

int32_t gpu_ws_set_precise_nclip(int32_t on) {
    cfg.precise_nclip = on != 0;
    return gpu_pgxp_rederive_enable();
}

// A negative value turns the override off; 0 is a real override that forces no margin.
void gpu_ws_set_margin_override(int32_t pixels) { cfg.margin_override = pixels; }
int32_t gpu_ws_margin_override(void) { return cfg.margin_override; }
void gpu_ws_set_cull_guard_pixels(int32_t pixels) { cfg.cull_guard = std::clamp(pixels, 0, 256); }
void gpu_ws_set_activation_guard_pixels(int32_t pixels) { cfg.activation_guard = std::clamp(pixels, 0, 256); }

// Copies at most 16 values and ignores the rest, so the caller's array need not outlive the call.
// A null array or a count of zero or less removes the gate.
void gpu_ws_set_gameplay_state_gate(uint32_t addr, const uint32_t* values, int32_t count) {
    cfg.gameplay_addr = addr;
    cfg.gameplay_count = (values && count > 0) ? std::min(count, 16) : 0;
    for (int32_t i = 0; i < cfg.gameplay_count; ++i) cfg.gameplay_values[i] = values[i];
}

void gpu_ws_set_native_scene_predicate(WsScenePredicate fn) { cfg.native_scene = fn; }
void psx_mod_set_world_scene_predicate(WsScenePredicate fn) { cfg.world_scene = fn; }

void psx_mod_set_retained_scene_predicate(WsScenePredicate fn) {
    cfg.retained_scene = fn;
    // A held decision came from the previous predicate, so it is dropped together with the
    // world-scale history.
    det.hold[0] = 0;
    det.hold[1] = 1;
    det.hold[2] = det.hold[3] = 0;
    det.world_scale = det.sust_world_scale = frame() - 1000;
}

int32_t gpu_ws_mode(void) { return cfg.mode; }

void gpu_ws_squash(int32_t* xnum, int32_t* xden) {
    if (xnum) *xnum = cfg.xnum;
    if (xden) *xden = cfg.xden;
}

// How many extra pixels on each side the game should treat as visible. The override beats both
// modes, and the native-wide margin is returned without asking whether 4:3 is being presented.
int32_t psx_ws_x_margin(void) {
    if (cfg.local_view_only && !cfg.local_view_scope) return 0;
    if (cfg.margin_override >= 0) return cfg.margin_override;
    if (cfg.mode == 2 && aspect_wider()) {
        int32_t o = ws_nw_configured_offset();
        // A movable view can put all the revealed columns on one side, so each side has to allow
        // for both shares.
        if (cfg.view_manual || cfg.view_camera) o *= 2;
        return o + cfg.cull_guard;
    }
    if (cfg.xnum == cfg.xden) return 0;
    if (gpu_ws_present_native_43()) return 0;
    int32_t lw = 0;
    const int32_t w = ws_local_viewport_layout(nullptr, &lw, nullptr, nullptr) ? lw : display().raw_w;
    const int32_t h = w >= 64 ? w / 2 : 160;
    // The growth of the half width once compression is undone. For a 320 wide display at 3/4 this
    // is (160 * 1 + 1) / 3 = 53, plus the guard.
    return (h * (cfg.xden - cfg.xnum) + cfg.xnum / 2) / cfg.xnum + cfg.cull_guard;
}

int32_t psx_ws_activation_margin(void) {
    const int32_t m = psx_ws_x_margin();
    // The guard widens an existing margin but never creates one.
    return m > 0 ? m + cfg.activation_guard : 0;
}

int32_t gpu_ws_precise_nclip_enabled(void) { return cfg.precise_nclip && psx_ws_x_margin() > 0; }
int32_t gpu_ws_local_view_only(void) { return cfg.local_view_only; }
// More than a flag read: in mode 2 each call runs the 4:3 decision, which updates the latch and
// hold state in det.
int32_t ws_native_wide_active(void) { return cfg.mode == 2 && !gpu_ws_present_native_43(); }

int32_t ws_game_mode(void) {
    if (cfg.mode == 2 && cfg.world_scene && cfg.world_scene()) return 1;
    if (cfg.lv_cfg && cfg.lv_native && split_ages_recent()) {
        if (!cfg.lv_gate_addr || cfg.lv_gate_count <= 0) return 1;
        if (gate_matches(cfg.lv_gate_addr, cfg.lv_gate_values, cfg.lv_gate_count)) return 1;
    }
    // A configured gameplay gate decides alone; projection activity and tags are not consulted
    // after it.
    if (cfg.gameplay_addr && cfg.gameplay_count > 0)
        return gate_matches(cfg.gameplay_addr, cfg.gameplay_values, cfg.gameplay_count) ? 1 : 0;
    if (force_2d() || cfg.full_2d) return 1;
    // The projection stamp stays good for 45 frames, so short pauses in 3D work do not end game
    // mode. A tag, tested below, lasts only 2 frames.
    if (cfg.gte_game_mode && age(det.gte_stamp) < 46) return 1;
    return age(det.tag_stamp) < 3 ? 1 : 0;
}

// Decides whether the current frame is shown as plain 4:3. With a retained-scene predicate in mode
// 2, an earlier decision can be kept: 1 from the predicate keeps it, 2 keeps it only while the
// display origin is unchanged, and anything else decides afresh.
int32_t gpu_ws_present_native_43(void) {
    if (cfg.mode == 0) return 0;
    if (cfg.native_scene && cfg.native_scene()) return 1;
    const bool retained = cfg.mode == 2 && cfg.retained_scene;
    int32_t r = 0;
    uint32_t area = 0;
    if (retained) {
        r = cfg.retained_scene();
        const Display d = display();
        area = (uint32_t(d.y) << 10) | uint32_t(d.x);
        // A scene held at 4:3 is ending, so its detection history is cleared before it can
        // influence the next decision.
        if (det.hold[0] && det.hold[1] && r != 1 && det.hold[2] && !(r == 2 && area == det.hold[3]))
            reset_scene_detection(frame());
    }
    // Runs even when a held decision will be returned, which keeps the latch up to date for the
    // moment the hold ends.
    const int32_t d = scene_decision();
    if (!retained) return d == 1 ? 1 : fmv_flag();
    // Video is recorded as a 4:3 decision, so a retained scene that follows it directly starts
    // from 4:3.
    if (fmv_flag()) {
        det.hold[0] = 1;
        det.hold[1] = 1;
        det.hold[2] = 0;
        return 1;
    }
    if (r == 1) {
        // hold[2] marks a hold in progress and hold[3] the display origin it belongs to.
        det.hold[3] = area;
        det.hold[2] = 1;
        return det.hold[0] ? int32_t(det.hold[1]) : hold_decision(d);
    }
    if (r == 2 && det.hold[2] && det.hold[3] == area) return det.hold[0] ? int32_t(det.hold[1]) : hold_decision(d);
    det.hold[2] = 0;
    return hold_decision(d);
}

// Adds up projections per frame. From 3 they show game activity if that test is enabled, from 48 a
// 3D world and from 512 world-scale drawing. The previous count is kept only if the frames are
// consecutive.
void psx_ws_note_gte_project(uint32_t n) {
    const uint32_t F = frame();
    if (det.gte_frame != F) {
        det.gte_prev = det.gte_frame + 1 == F ? det.gte_count : 0;
        det.gte_frame = F;
        det.gte_count = 0;
    }
    det.gte_count += n;
    if (det.gte_count >= 512) stamp(det.world_scale, &det.sust_world_scale, F);
    if (det.gte_count >= 3 && cfg.gte_game_mode) det.gte_stamp = F;
    if (det.gte_count >= 48) stamp(det.world3d, &det.sust_world3d, F);
}

// Four untagged overhanging polygons in a frame make an overhang event. On a 320 wide display, a
// right edge at 345 counts and one at 344 does not. The counters roll over before the early
// returns, so a frame's first polygon starts a new count whatever its size.
void gpu_ws_note_polygon_extent(int32_t min_x, int32_t max_x) {
    const uint32_t F = frame();
    if (det.ovh_frame != F) {
        det.ovh_count = det.ovh_frame + 1 == F ? det.ovh_running : 0;
        det.ovh_frame = F;
        det.ovh_running = 0;
    }
    const int32_t w = ws_disp_w();
    if (min_x >= -kOverhang && max_x <= w + kOverhang) return;
    if (psx_ws_prim_is_tagged()) return;
    if (++det.ovh_running > 3) stamp(det.ovh, &det.sust_ovh, F);
}

void gpu_ws_reset_detection(void) {
    const uint32_t f = frame();
    det = Detection{};
    // Old stamps rather than fresh ones, so that nothing counts as recently seen straight after a
    // reset.
    det.gte_stamp = det.world3d = det.sust_world3d = det.world_scale = det.sust_world_scale = f - 1000;
    det.tag_stamp = det.last_3d = det.ovh = det.sust_ovh = f - 1000;
    bdx_reset();
    split_reset();
    // The margins cleared, the UI items and the census describe frames the
    // machine is no longer drawing.
    std::fill(std::begin(s_clear_frame), std::end(s_clear_frame), 0u);
    std::fill(std::begin(s_clear_generation), std::end(s_clear_generation), 0u);
    prepass_reset_all();
    census_reset();
    bg2d_forget_frames();
}

// Native-wide geometry.

int32_t ws_disp_w(void) {
    int32_t w = 0;
    return ws_local_viewport_layout(nullptr, &w, nullptr, nullptr) ? w : display().w;
}

int32_t ws_disp_x(void) {
    int32_t x = 0;
    return ws_local_viewport_layout(&x, nullptr, nullptr, nullptr) ? x : 0;
}

int32_t gpu_ws_display_width(void) { return ws_disp_w(); }

// Half of the extra width, rounded: for 16:9 and 320 pixels, (12 * 320 + 36) / 72 = 53. It depends
// on the settings and not on whether 4:3 is being presented; ws_nw_extra adds that check.
int32_t ws_nw_configured_offset(void) {
    if (cfg.mode != 2 || !aspect_wider()) return 0;
    int32_t off = 0;
    if (ws_local_viewport_layout(nullptr, nullptr, nullptr, &off)) return off;
    const int64_t w = display().w;
    return int32_t(((int64_t(cfg.cfg_num) * 3 - int64_t(cfg.cfg_den) * 4) * w + int64_t(cfg.cfg_den) * 4) /
                   (int64_t(cfg.cfg_den) * 8));
}

int32_t gpu_ws_configured_x_reveal(void) { return ws_nw_configured_offset(); }
int32_t ws_nw_extra(void) { return ws_native_wide_active() ? 2 * ws_nw_configured_offset() : 0; }

int32_t ws_nw_present_width(void) {
    int32_t pw = 0;
    // An active local viewport supplies its own width, without asking whether the native-wide
    // picture is active.
    if (ws_local_viewport_layout(nullptr, nullptr, &pw, nullptr)) return pw;
    const int32_t w = display().w;
    return ws_native_wide_active() ? w + 2 * ws_nw_configured_offset() : w;
}

// Lays out one half of a split screen as a full wide picture. Returns 0 and writes nothing if a
// condition fails; any output pointer may be null.
int32_t ws_local_viewport_layout(int32_t* base_x, int32_t* disp_w, int32_t* present_w, int32_t* offset) {
    if (!cfg.lv_cfg || cfg.mode != 2 || !aspect_wider() || !split_ages_recent() ||
        !gate_matches(cfg.lv_gate_addr, cfg.lv_gate_values, cfg.lv_gate_count))
        return 0;
    const Display d = display();
    const int32_t W = d.raw_w;
    if (d.depth24 || d.disabled || W < 2 || (W & 1) || d.raw_h == 0) return 0;
    const int32_t half = W / 2;
    // The target is the whole display's width at the configured aspect, although the source is
    // half of it. For a raw width of 320 at 16:9 the target is 427, the extra 267, the offset 133
    // and the presented width 160 + 266 = 426.
    const int32_t target = int32_t((int64_t(W) * cfg.cfg_num * 3 + int64_t(cfg.cfg_den) * 2) / (int64_t(cfg.cfg_den) * 4));
    const int32_t extra = std::max(target, half) - half;
    if (extra < 2) return 0;
    const int32_t off = extra / 2;
    if (base_x) *base_x = d.x + (cfg.lv_slot ? half : 0);
    if (disp_w) *disp_w = half;
    if (present_w) *present_w = half + 2 * off;
    if (offset) *offset = off;
    return 1;
}

int32_t gpu_ws_netplay_local_viewport_base_x(void) {
    int32_t x = 0;
    return ws_local_viewport_layout(&x, nullptr, nullptr, nullptr) ? x : 0;
}

int32_t gpu_ws_netplay_local_viewport_width(void) {
    int32_t w = 0;
    return ws_local_viewport_layout(nullptr, nullptr, &w, nullptr) ? w : 0;
}

int32_t ws_vertical_split_active(void) {
    return split_ages_recent() && gate_matches(cfg.lv_gate_addr, cfg.lv_gate_values, cfg.lv_gate_count);
}

void gpu_ws_set_netplay_local_viewport(int32_t on, int32_t slot) {
    cfg.lv_cfg = on != 0;
    // Slot 1 is the right half; any other slot takes the left.
    cfg.lv_slot = slot == 1;
    ws_nw_sync_target();
}

void gpu_ws_set_local_viewport_native_wide(int32_t on) { cfg.lv_native = on != 0; }

int32_t psx_ws_local_viewport_width(int32_t v) {
    if (!cfg.lv_cfg || cfg.mode != 1 || !split_ages_recent() ||
        !gate_matches(cfg.lv_gate_addr, cfg.lv_gate_values, cfg.lv_gate_count) || v <= 0 ||
        2 * v != display().raw_w)
        return v;
    // Undoes the compression and rounds up, so the widened viewport is not a pixel short: 160 at
    // 3/4 gives 642 / 3 = 214. Widths other than exactly half the display pass through unchanged.
    return (v * cfg.xden + cfg.xnum - 1) / cfg.xnum;
}

// Points the wide target at the buffer being drawn. The size is configured before a target is
// chosen, and an area that matches nothing disables the target.
void ws_nw_sync_target(void) {
    if (!ws_native_wide_active()) {
        gr_wide_set_view(0, 0, 0, 0);
        gr_wide_disable_target();
        return;
    }
    gr_wide_configure(ws_nw_present_width(), ws_nw_configured_offset());
    GpuDrawArea a{};
    gpu_get_draw_area(&a);
    const Display d = display();
    int32_t bx = 0;
    if (draw_area_in_local_viewport(a, d, &bx)) {
        gr_wide_set_target(bx);
        return;
    }
    // With a local viewport configured, drawing outside it must not fall through to the
    // whole-display target.
    if (cfg.lv_cfg) {
        gr_wide_disable_target();
        return;
    }
    if (draw_area_on_display(a, d)) {
        gr_wide_set_target(d.x);
        return;
    }
    for (int32_t i = 0; i < view.fb_n; ++i)
        if (view.fb_base[i] == a.left) {
            gr_wide_set_target(a.left);
            return;
        }
    gr_wide_disable_target();
}

void ws_fill_wide_clear(int32_t x, int32_t y, int32_t h, uint32_t colour) {
    if (!ws_native_wide_active()) return;
    for (int32_t i = 0; i < view.fb_n; ++i)
        if (view.fb_base[i] == x) return gr_wide_clear(x, y, h, colour);
    GpuDrawArea a{};
    gpu_get_draw_area(&a);
    int32_t bx = 0;
    if (draw_area_in_local_viewport(a, display(), &bx) && x == bx) gr_wide_clear(x, y, h, colour);
}

// Keeps the last four distinct x positions in the order they were first noted, dropping the oldest
// when full. Noting a known one again does not renew its place.
void gpu_ws_note_frame_buffer(int32_t x) {
    for (int32_t i = 0; i < view.fb_n; ++i)
        if (view.fb_base[i] == x) return;
    if (view.fb_n == 4) {
        std::copy(view.fb_base + 1, view.fb_base + 4, view.fb_base);
        view.fb_n = 3;
    }
    view.fb_base[view.fb_n++] = x;
}

// The four arguments are addresses in game memory, read later by ws_view_sample. Any manual view
// is cancelled and the old sample marked invalid.
void gpu_ws_set_view_anchor(uint32_t camera, uint32_t min, uint32_t max, uint32_t active) {
    cfg.view_manual = 0;
    cfg.view_camera = camera;
    cfg.view_min = min;
    cfg.view_max = max;
    cfg.view_active = active;
    cfg.view_bounds_override = 0;
    view.frame = uint32_t(-1);
    std::fill(view.v, view.v + 5, 0);
    gr_wide_set_view(0, 0, 0, 0);
}

void gpu_ws_set_view_bounds_override(int32_t on, int32_t min, int32_t max) {
    // Bounds in the wrong order switch the override off, so the limits are read from game memory
    // again.
    cfg.view_bounds_override = on && max >= min;
    cfg.view_bounds_min = min;
    cfg.view_bounds_max = max;
}

int32_t ws_view_enabled(void) {
    const bool source = cfg.view_manual || (cfg.view_camera && cfg.view_min && cfg.view_max && cfg.view_active);
    return source && cfg.mode == 2 && !gpu_ws_present_native_43() && display().w <= 384;
}

// Splits the 2 * o revealed columns by the anchor: with o = 53 and an anchor of 20, 73 go left and
// 33 right. ws_view_current accepts the view for this frame and the next, so it has to be set
// again to stay in force.
void gpu_ws_set_manual_view_anchor(int32_t on, int32_t anchor) {
    const int32_t o = ws_nw_configured_offset();
    if (on) {
        const int32_t a = std::clamp(anchor, -o, o);
        cfg.view_manual = 1;
        view.v[0] = o + a;
        view.v[1] = o - a;
        view.v[2] = a;
        view.v[3] = view.v[4] = 0;
        view.frame = frame();
        gr_wide_set_view(ws_view_enabled(), a, 0, 0);
        return;
    }
    // With a camera configured the old view is left in place, since sampling takes over from here.
    if (cfg.view_manual && !cfg.view_camera) {
        view.frame = uint32_t(-1);
        gr_wide_set_view(0, 0, 0, 0);
    }
    cfg.view_manual = 0;
}

void ws_view_sample(void) {
    if (cfg.view_manual || !ws_view_enabled()) return;
    const int32_t o = ws_native_wide_active() ? ws_nw_configured_offset() : 0;
    // Reads a signed halfword through a word access; bit 1 of the address selects the upper half.
    const int32_t cam = int16_t(psx_read_word(cfg.view_camera & ~3u) >> ((cfg.view_camera & 2) * 8));
    auto half = [](uint32_t a) { return int32_t(int16_t(psx_read_word(a & ~3u) >> ((a & 2) * 8))); };
    const int32_t mn = cfg.view_bounds_override ? cfg.view_bounds_min : half(cfg.view_min);
    const int32_t mx = cfg.view_bounds_override ? cfg.view_bounds_max : half(cfg.view_max);
    int32_t* v = view.v;
    // A camera outside its limits, or limits in the wrong order, gives a centred view.
    if (mx < cam || cam < mn || o <= 0 || mn > mx) {
        v[0] = v[1] = o;
        v[2] = v[3] = v[4] = 0;
    } else {
        const int32_t dl = cam - mn, dr = mx - cam;
        // dl and dr are the columns the level still has on each side. Near the left end, with dl =
        // 10 and o = 53, the right side takes 96 and the left 10, so the picture shifts by -43.
        v[1] = std::min(2 * o - std::min(dl, o), dr);
        v[0] = std::min(dl, 2 * o - v[1]);
        // A level narrower than the wide view leaves columns that neither side can fill, and these
        // are split between the edges. With dl = 10, dr = 20 and o = 53, 76 remain, 38 on each
        // side.
        const int32_t rest = 2 * o - v[1] - v[0];
        v[3] = rest / 2;
        v[4] = rest - v[3];
        v[2] = v[0] - o + v[3];
    }
    const uint32_t act = psx_read_word(cfg.view_active & ~3u) >> ((cfg.view_active & 3) * 8);
    // A zero active byte overrides the camera and centres the view.
    if ((act & 0xFF) == 0) {
        v[0] = v[1] = o;
        v[2] = v[3] = v[4] = 0;
    }
    view.frame = frame();
}

int32_t ws_view_current(int32_t out[5]) {
    // The previous frame's view is accepted too, so commands that arrive before this frame's
    // sample still have one.
    if (view.frame == frame() || view.frame + 1 == frame()) {
        std::copy(view.v, view.v + 5, out);
        return 1;
    }
    return 0;
}

// Sets the view for one drawing command. It has to run after cmd.source is set, since the packet's
// source decides which view applies.
void ws_command_view(uint32_t word0) {
    const bool arena = ws_bg2d_arena_configured() != 0;
    if (!cfg.view_camera && !cfg.view_manual && !arena) return;
    const uint32_t f = frame();
    const int32_t enabled = ws_view_enabled();
    int32_t v[5] = {};
    // The picture is moved, or columns are left that neither side fills.
    const bool moved = enabled && ws_view_current(v) && (v[2] || v[3] || v[4]);
    // As a signed test this admits opcodes 0x20 to 0x7F, the polygons, lines and rectangles; from
    // 0x80 up the word is negative.
    if (int32_t(word0) >= 0x20000000 && (moved || arena) &&
        (enabled || (arena && cfg.mode == 2 && !gpu_ws_present_native_43() && raw_display_width() <= 384)))
        clear_margins_once(f, arena);
    ws_view_packet(v);
    if (ws_native_wide_active()) {
        const uint32_t src = cmd.source & kAddrMask;
        const bool left_hud = cfg.nw_left_lo < cfg.nw_left_hi && src >= cfg.nw_left_lo && src < cfg.nw_left_hi;
        // HUD parts belong to the screen and not to the moving picture, so their shift and
        // unfilled columns are cleared.
        if (left_hud ||
            ((!ws_tagged_world_primitive() || !arena) && ws_explicit_hud_anchor_ex(nullptr, nullptr)))
            v[2] = v[3] = v[4] = 0;
    }
    gr_wide_set_view(enabled, v[2], v[3], v[4]);
}

}  // extern "C"
