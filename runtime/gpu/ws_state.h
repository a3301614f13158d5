#pragma once
// State shared by the widescreen layer's files (emulation thread only).
#include <cstdint>
#include <type_traits>

#include "runtime/bus/frame_counter.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/widescreen.h"

namespace ws {

constexpr uint32_t kNever = uint32_t(-1000);
constexpr uint32_t kAddrMask = 0x1FFFFFFF;

inline uint32_t frame() { return uint32_t(s_frame_count); }
inline uint32_t age(uint32_t stamp) { return frame() - stamp; }

struct Config {
    int32_t mode = 0;
    int32_t cfg_num = 4, cfg_den = 3;
    int32_t xnum = 1, xden = 1;
    uint32_t anchor_addr = 0;
    int32_t hud_sprt = 0;
    int32_t margin_override = -1;
    int32_t cull_guard = 0, activation_guard = 0;
    int32_t full_2d = 0, gte_game_mode = 0, precise_nclip = 0, clear_reveal = 0;
    int32_t auto_ui_in_place = 0, auto_ui_proportional = 0, auto_ui_squash = 0;
    int32_t local_view_only = 0, local_view_scope = 0;
    uint32_t gameplay_addr = 0;
    uint32_t gameplay_values[16] = {};
    int32_t gameplay_count = 0;
    WsScenePredicate native_scene = nullptr, world_scene = nullptr, retained_scene = nullptr;
    // Native-wide view sources and local viewport.
    int32_t lv_cfg = 0, lv_slot = 0, lv_native = 0;
    uint32_t lv_gate_addr = 0;
    uint32_t lv_gate_values[16] = {};
    int32_t lv_gate_count = 0;
    int32_t view_manual = 0;
    uint32_t view_camera = 0, view_min = 0, view_max = 0, view_active = 0;
    int32_t view_bounds_override = 0, view_bounds_min = 0, view_bounds_max = 0;
    int32_t nw_hud_corners = 0, nw_hud_tag_rects = 0, nw_backdrop = 0;
    uint32_t nw_left_lo = 0, nw_left_hi = 0;
};

// Scene detection; put back to its start by a GPU reset or state load.
struct Detection {
    uint32_t hold[4] = {0, 1, 0, 0};  // held, decision, armed, area key
    uint32_t latch[4] = {};           // last evaluated, confirmed, initialised, 3D active
    uint32_t gte_stamp = kNever, world3d = kNever, sust_world3d = kNever;
    uint32_t world_scale = kNever, sust_world_scale = kNever;
    uint32_t tag_stamp = kNever, last_3d = kNever, ovh = kNever, sust_ovh = kNever;
    uint32_t ovh_count = 0;                   // overhanging polygons of the previous frame
    uint32_t ovh_frame = uint32_t(-1), ovh_running = 0;  // the frame being counted
    uint32_t gte_frame = uint32_t(-1), gte_count = 0, gte_prev = 0;
    uint32_t fmv_frame = uint32_t(-1);
    int32_t fmv_cached = 0;
};

struct View {
    int32_t v[5] = {};
    uint32_t frame = uint32_t(-1);
    int32_t fb_base[4] = {};
    int32_t fb_n = 0;
};

extern Config cfg;
extern Detection det;
extern View view;

// The executed command as the GPU reported it.
struct Command {
    uint32_t source = 0xFFFFFFFFu;
    uint32_t words[16] = {};
    uint32_t count = 0;
};
extern Command cmd;

// Display geometry: {x, width (320 when 0), height, depth24, disabled}.
struct Display {
    int32_t x, y, w, h, raw_w, raw_h, depth24, disabled;
};
Display display();
// Display width for the view and column rules: the local viewport's, else the
// GPU's as reported (0 when unknown).
int32_t raw_display_width();
// A vertex word's x as the executed command carries it (the full low halfword
// for host background packets and wide world primitives).
int32_t vertex_x(uint32_t w);
// Bumped each time the host rewrites its background packet ring.
uint32_t bg2d_arena_generation();
// Forgets the background layers' views and stage start: they describe frames no longer drawn.
void bg2d_forget_frames();
// The draw area lies in the netplay local viewport; its base column goes to *base_x.
bool draw_area_in_local_viewport(const GpuDrawArea& a, const Display& d, int32_t* base_x);
// The draw area overlaps the displayed 15-bit frame.
bool draw_area_on_display(const GpuDrawArea& a, const Display& d);
bool aspect_wider();
bool gate_matches(uint32_t addr, const uint32_t* values, int32_t count);
int32_t split_ages_recent();  // both ages at most 8
void split_reset();  // nothing seen: both ages 255
void census_reset();  // no primitives recorded
bool command_has_source();

// Prepass counters and state read by the transforms and reports.
struct PrepassView {
    int32_t count;
    int32_t dense;
    uint32_t rank;
};
PrepassView prepass_view();
void prepass_reset_all();
void bdx_reset();
bool bdx_veto();
void bdx_debug(GpuWsDebugInfo* d);
int32_t aspect_cone_site_count();
// The item of the executed command, or false; *shared tells whether its group
// is drawn on both halves of a split screen.
bool auto_ui_item(int32_t* anchor, int32_t* anchor_y, bool* shared = nullptr);
// -1, or which of the two copies of a shared split-screen UI item is drawn.
extern int32_t shared_ui_copy;

// A render pass puts this frame's bookkeeping aside and back: one kept copy
// per piece of state, taken on save and put back on restore.
template <auto& Live>
void pass_keep(bool save) {
    using T = std::remove_reference_t<decltype(Live)>;
    static T* kept = nullptr;
    if (save) {
        if (kept) *kept = Live;
        else kept = new T(Live);
    } else if (kept) {
        Live = *kept;
    }
}
void tags_pass_keep(bool save);
void prepass_pass_keep(bool save);
void bdx_pass_keep(bool save);
void split_pass_keep(bool save);
// All of the layer's per-frame state: tags, prepass, detection trackers,
// background delta and split-screen notes.
void pass_keep_all(bool save);

}  // namespace ws
