#pragma once
// The widescreen layer beside the GPU: modes and margin, native-wide geometry,
// patch-site lists and cull evaluators, primitive tags, the ordering-table UI
// prepass, HUD transforms, split-screen detection, the census and the reports.
#include <cstdint>

extern "C" {

// Modes and configuration.
void gpu_ws_configure(int32_t num, int32_t den, uint32_t anchor_addr, int32_t hud_sprt, int32_t mode);
void gpu_ws_set_full_2d(int32_t on);
void gpu_ws_set_gte_game_mode(int32_t on);
void gpu_ws_set_clear_reveal(int32_t on);
void gpu_ws_set_auto_ui_in_place(int32_t on);
void gpu_ws_set_auto_ui_proportional(int32_t on);
void gpu_ws_set_auto_ui_squash(int32_t on);
void gpu_ws_set_local_view_only(int32_t on);
void gpu_ws_set_local_view_scope(int32_t on);
int32_t gpu_ws_set_precise_nclip(int32_t on);
void gpu_ws_set_margin_override(int32_t pixels);
int32_t gpu_ws_margin_override(void);
void gpu_ws_set_cull_guard_pixels(int32_t pixels);
void gpu_ws_set_activation_guard_pixels(int32_t pixels);
void gpu_ws_set_gameplay_state_gate(uint32_t addr, const uint32_t* values, int32_t count);
typedef int (*WsScenePredicate)(void);
void gpu_ws_set_native_scene_predicate(WsScenePredicate fn);
void psx_mod_set_world_scene_predicate(WsScenePredicate fn);
void psx_mod_set_retained_scene_predicate(WsScenePredicate fn);

int32_t psx_ws_x_margin(void);
int32_t psx_ws_activation_margin(void);
int32_t gpu_ws_precise_nclip_enabled(void);
int32_t gpu_ws_local_view_only(void);
int32_t gpu_ws_present_native_43(void);
int32_t ws_native_wide_active(void);
int32_t ws_game_mode(void);
void psx_ws_note_gte_project(uint32_t n);
// The GPU reports each polygon's horizontal extent (before the drawing offset):
// untagged polygons reaching well past the display edges mark a 3D scene.
void gpu_ws_note_polygon_extent(int32_t min_x, int32_t max_x);
int32_t gpu_ws_mode(void);
void gpu_ws_squash(int32_t* xnum, int32_t* xden);
// Puts the detection state, the margin-clear records, the UI prepass and the
// census back to their start (GPU reset and state load).
void gpu_ws_reset_detection(void);

// Native-wide geometry and views.
int32_t ws_disp_w(void);
int32_t ws_disp_x(void);
int32_t ws_nw_configured_offset(void);
int32_t gpu_ws_configured_x_reveal(void);
int32_t ws_nw_extra(void);
int32_t ws_nw_present_width(void);
int32_t ws_local_viewport_layout(int32_t* base_x, int32_t* disp_w, int32_t* present_w, int32_t* offset);
int32_t gpu_ws_netplay_local_viewport_base_x(void);
int32_t gpu_ws_netplay_local_viewport_width(void);
int32_t ws_vertical_split_active(void);
void gpu_ws_set_netplay_local_viewport(int32_t on, int32_t slot);
void gpu_ws_set_local_viewport_native_wide(int32_t on);
int32_t psx_ws_local_viewport_width(int32_t v);
void ws_nw_sync_target(void);
void gpu_ws_note_frame_buffer(int32_t x);
// A fill of a frame buffer's rows also fills those rows of its wide surface.
void ws_fill_wide_clear(int32_t x, int32_t y, int32_t h, uint32_t colour);
void gpu_ws_set_view_anchor(uint32_t camera, uint32_t min, uint32_t max, uint32_t active);
void gpu_ws_set_view_bounds_override(int32_t on, int32_t min, int32_t max);
void gpu_ws_set_manual_view_anchor(int32_t on, int32_t anchor);
int32_t ws_view_enabled(void);
void ws_view_sample(void);
// The view record {left, right, shift, pad, pad} when written this or the last frame.
int32_t ws_view_current(int32_t out[5]);
// Before the executed command: clears the margins a moved view reveals (once
// per frame for each draw-area top) and hands the command's view to the renderer.
void ws_command_view(uint32_t word0);
int32_t gpu_ws_display_width(void);

// Patch-site lists (addresses masked to 29 bits).
void gpu_ws_set_cull_screen_x_sites(const uint32_t* a, int32_t n);
void gpu_ws_set_explicit_cull_sites(const uint32_t* bias, int32_t nb, const uint32_t* slti, int32_t ns,
                                    const uint32_t* range, int32_t nr);
void gpu_ws_set_bias_lower_cull_sites(const uint32_t* a, int32_t n);
void gpu_ws_set_slti_lower_cull_sites(const uint32_t* a, int32_t n);
void gpu_ws_set_negsub_cull_sites(const uint32_t* a, int32_t n);
void gpu_ws_set_vxrange_cull_sites(const uint32_t* a, int32_t n);
void gpu_ws_set_depth_cull_sites(const uint32_t* a, int32_t n);
void gpu_ws_set_plane_nx_sites(const uint32_t* a, int32_t n);
void gpu_ws_set_xclip_load_sites(const uint32_t* a, int32_t n);
void gpu_ws_set_clip_edge_x_load_sites(const uint32_t* a, int32_t n, int32_t width);
void gpu_ws_set_branch_cull_sites(const uint32_t* bltz, int32_t nl, const uint32_t* bgez, int32_t ng,
                                  const uint32_t* keep, int32_t nk);
int32_t psx_ws_is_cull_screen_x_site(uint32_t pc);
int32_t psx_ws_is_cull_bias_site(uint32_t pc);
int32_t psx_ws_is_cull_slti_site(uint32_t pc);
int32_t psx_ws_is_cull_range_site(uint32_t pc);
int32_t psx_ws_is_cull_bias_lower_site(uint32_t pc);
int32_t psx_ws_is_cull_slti_lower_site(uint32_t pc);
int32_t psx_ws_is_cull_negsub_site(uint32_t pc);
int32_t psx_ws_is_cull_vxrange_site(uint32_t pc);
int32_t psx_ws_is_cull_depth_site(uint32_t pc);
int32_t psx_ws_is_cull_plane_nx_site(uint32_t pc);
int32_t psx_ws_is_cull_xclip_load_site(uint32_t pc);
int32_t psx_ws_is_cull_bltz_site(uint32_t pc);
int32_t psx_ws_is_cull_bgez_site(uint32_t pc);
int32_t psx_ws_is_cull_branch_keep_site(uint32_t pc);
int32_t psx_ws_is_cull_clip_edge_x_load_site(uint32_t pc);
int32_t psx_ws_clip_edge_width(void);
int ws_explicit_cmp_u32(const void* a, const void* b);

// Refuses (returns 0, stores nothing) a count outside 0..256.
int32_t gpu_ws_set_masked_reject_sites(const uint32_t* a, const uint32_t* w, const uint32_t* masks, int32_t n);
void gpu_ws_set_packed_x_sites(const uint32_t* a, const uint32_t* w, int32_t n);
void gpu_ws_set_cull_keep_sites(const uint32_t* a, const uint32_t* w, const uint32_t* results, int32_t n);
void gpu_ws_set_cull_scale_sites(const uint32_t* a, const uint32_t* w, const uint32_t* flags,
                                 const int32_t* half_extents, int32_t n);
void gpu_ws_set_angle_sites(const uint32_t* a, const uint32_t* w, int32_t n);
void gpu_ws_set_sxy_cull_sites(const int32_t* load_counts, const uint32_t* load_addrs, const uint32_t* load_words,
                               const uint32_t* regs, const uint32_t* guard_addrs, const uint32_t* guard_words,
                               int32_t groups);
void gpu_ws_set_signed_x_bound_sites(const uint32_t* a, const uint32_t* w, int32_t n);
void gpu_ws_set_local_viewport_width_sites(const uint32_t* a, int32_t n);
void psx_ws_set_backdrop_sites(const uint32_t* a, int32_t n);
// Mod hooks: refuse (return 0) a call that breaks the tables' rules.
int32_t psx_mod_set_native_wide_nclip_sites(const uint32_t* a, const uint32_t* w, int32_t n);
int32_t psx_mod_set_native_wide_nclip_zero_sites(const uint32_t* a, const uint32_t* w, int32_t n);
int32_t psx_mod_set_native_wide_nclip_previous_site(uint32_t a, uint32_t w);
uint64_t gpu_ws_native_wide_nclip_rescues(void);
int32_t psx_ws_is_signed_x_bound_site(uint32_t pc, uint32_t w);
int32_t psx_ws_is_local_viewport_width_site(uint32_t pc);
int32_t psx_ws_is_backdrop_site(uint32_t pc);
void gpu_ws_set_cull_imms(const uint32_t* widths, int32_t nw, const uint32_t* heights, int32_t nh);
int32_t psx_ws_is_cull_w_imm(uint32_t imm);
void gpu_ws_set_auto_hooks(int32_t auto_cull, int32_t auto_backdrop);
int32_t psx_ws_auto_cull_on(void);
int32_t psx_ws_auto_backdrop_on(void);
extern int32_t g_psx_ws_sxy_cull_n;
int32_t psx_ws_func_has_screen_cull(const uint32_t* words, int32_t count);
int32_t psx_ws_cull_bltz_at(const uint32_t* words, int32_t count, int32_t index);
// Hands the interpreter the site queries and evaluators (called by gpu_init).
void gpu_ws_install_site_services(void);

// Cull evaluators.
int32_t psx_ws_x_margin_320(void);
int32_t psx_ws_screen_x_bound(int32_t v);
int32_t psx_ws_cull_sltiu(uint32_t v, uint32_t b);
int32_t psx_ws_cull_sltu_band(uint32_t v, uint32_t b);
int32_t psx_ws_cull_slti(int32_t v, int32_t b);
int32_t psx_ws_cull_slti_lower(int32_t v, int32_t b);
int32_t psx_ws_cull_bltz(int32_t v);
int32_t psx_ws_cull_bgez(int32_t v);
int32_t psx_ws_cull_bltz_hi(int32_t v);
int32_t psx_ws_cull_vxrange(uint32_t v, uint32_t b);
uint32_t psx_ws_cull_lui_hi(uint32_t b);
int32_t psx_ws_clip_edge_x(int32_t v, int32_t e);
int32_t psx_ws_xclip_bound(int32_t v);
int32_t psx_ws_masked_reject(uint32_t v, uint32_t mask);
int32_t psx_ws_cull_keep_result(int32_t r, int32_t k);
int32_t psx_ws_depth_bound(int32_t v);
int32_t psx_ws_plane_nx(int32_t v);
int32_t psx_ws_player_x_bound(int32_t v);
int32_t psx_ws_cull_scale(int32_t v, int32_t e);
uint32_t psx_ws_cull_sxy_and(uint32_t a, uint32_t x);
int32_t psx_ws_masked_reject_site(uint32_t pc, uint32_t w, uint32_t v, int32_t dflt);
int32_t psx_ws_cull_packed_x_site(uint32_t pc, uint32_t w, uint32_t v, uint32_t bound, int32_t* out);
int32_t psx_ws_cull_keep_site(uint32_t pc, uint32_t w, int32_t game, int32_t* out);
int32_t psx_ws_cull_scale_site(uint32_t pc, uint32_t w, int32_t rs, int32_t rt, int32_t* out);
int32_t psx_ws_angle_site(uint32_t pc, uint32_t w, int32_t* out);
uint32_t psx_ws_angle_widen(uint32_t a);
uint32_t psx_ws_widen_angle_q12(uint32_t a, int32_t m320);
typedef uint32_t (*WsWordReader)(uint32_t address);
int32_t psx_ws_sxy_cull_vertex_reg(uint32_t pc, uint32_t w, WsWordReader read);
// The GTE's precise NCLIP sign for a native result: 1 when known (sign in *s).
typedef int32_t (*WsNclipSign)(int32_t value, int32_t previous, int32_t* s);
// Whether an NCLIP result of exactly 0, branched on at site, is positive.
typedef int32_t (*WsNclipZeroPositive)(uint32_t site);
void gpu_ws_set_nclip_sign_source(WsNclipSign sign, WsNclipZeroPositive zero_positive);
int32_t psx_ws_nclip_branch(uint32_t pc, uint32_t w, int32_t value, int32_t outcome);

// Aspect cone: an object the game culls by its view cone is re-decided against
// the cone widened by the margin (r = 1: the game rejects the object).
void gpu_ws_set_aspect_cone(const uint32_t* addrs, const uint32_t* words, const int32_t* thresholds,
                            const uint32_t* obj_regs, const uint32_t* x_regs, const uint32_t* z_regs,
                            const uint32_t* y_regs, const uint32_t* queue_checks, int32_t count,
                            uint32_t forward_addr, const uint32_t* forward_offsets, uint32_t type_offset,
                            int32_t hysteresis_pixels, int32_t queue_reserve, const uint32_t* queue_count_addrs,
                            const uint32_t* queue_capacities, const uint32_t* queue_type_masks);
int32_t psx_ws_aspect_cone_result(uint32_t pc, int32_t r, uint32_t object, int32_t x, int32_t z, int32_t y);
int32_t psx_ws_aspect_cone_site(const uint32_t* regs, uint32_t pc, uint32_t w, int32_t game, int32_t* out);
int32_t psx_ws_aspect_cone_contains(int32_t x, int32_t z, int32_t y, int32_t fx, int32_t fz, int32_t fy, int32_t c,
                                    int32_t margin);
struct GpuWsAspectConeSiteStats {
    uint32_t address;
    // calls, identity_43, vanilla_keep, visible_keep, guard_keep, hysteresis_keep, outside_reject, queue_reject
    uint64_t counters[8];
};
int32_t gpu_ws_get_aspect_cone_site_debug(uint32_t address, GpuWsAspectConeSiteStats* out);

// Primitive tags.
struct WsTagStats {
    uint64_t tag_calls, tag_rejected, hit, stale, guard_mismatch;
    uint32_t last_tag_frame, last_hit_frame;
};
struct WsPacketGuard {
    uint32_t count;
    uint64_t hash;
};
WsPacketGuard ws_prepass_packet_guard(const uint32_t* words, uint32_t count);
int32_t ws_hud_command_words(uint32_t addr, uint32_t* words, uint32_t* count);
void gpu_ws_tag_hud_prim(uint32_t addr, int32_t side);
void gpu_ws_tag_hud_prim_projected(uint32_t addr, int32_t side);
void gpu_ws_tag_background_prim(uint32_t addr);
void gpu_ws_tag_black_reveal_rect(uint32_t addr);
void gpu_ws_tag_screen_mask_quad(uint32_t addr);
void gpu_ws_tag_radial_screen_mask_quad(uint32_t addr, float scale);
void gpu_ws_tag_repeat_rect(uint32_t addr, int32_t repeat);
void gpu_ws_tag_feedback_rect(uint32_t addr);
void gpu_ws_tag_screen_prim(uint32_t addr, int32_t anchor);
void gpu_ws_tag_tiled_strip(uint32_t addr, int32_t anchor, int32_t period, int32_t width);
void gpu_ws_tag_stretched_prim(uint32_t addr, int32_t x0, int32_t x1, int32_t anchor, int32_t target);
void gpu_ws_tag_hud_primitive(uint32_t addr, int32_t side);
void gpu_ws_tag_world_primitive(uint32_t addr, int32_t world);
void gpu_ws_get_tag_stats(WsTagStats* hud, WsTagStats* background);
int32_t ws_explicit_hud_anchor_ex(int32_t* side, int32_t* projected);
int32_t psx_ws_prim_is_tagged(void);
int32_t ws_tagged_anchor(int32_t* x);
int32_t ws_tagged_world_primitive(void);
int32_t ws_role_hud_side(void);
int32_t psx_ws_prim_in_backdrop(void);
int32_t gpu_ws_background_stretch_active(void);
// The backdrop classifier's debug gate: with mode 1..8 the gate alone decides
// which primitives are backdrop (1 source window lo..hi, 2 and 3 CLUT, 4
// tagged, 5 textured untagged, 6 textured, 7 all, 8 untextured).
struct GpuWsBackdropGate {
    int32_t mode;
    uint32_t lo, hi;  // 29-bit addresses
    uint32_t clut;
};
extern GpuWsBackdropGate g_ws_bd_gate;
// Gate matches of the last finished frame: all, and those also tagged.
void gpu_ws_backdrop_gate_counts(uint32_t* matched, uint32_t* matched_tagged);
// Lowest and highest packet source the classifier was asked about this frame.
void gpu_ws_backdrop_source_range(uint32_t* lo, uint32_t* hi);
// The backdrop display list's guest range, as a backdrop hook of the interpreter notes it.
extern uint32_t g_ws_backdrop_lo, g_ws_backdrop_hi;
// Backdrop stretch of the wide surfaces: the switch (initially on), the
// percentage (0 or less: the wide width over the 4:3 width) and the texture
// edge percentage; the renderers stretch only for a game whose description
// asks for backdrop handling (gpu_ws_background_requires_full_composite).
extern int32_t g_ws_bd_stretch_on, g_ws_bd_stretch_pct, g_ws_tex_edge_pct;
int32_t gpu_ws_background_requires_full_composite(void);
void gpu_ws_set_nw_phase_backdrop(int32_t on);
void gpu_ws_set_nw_flat_backdrop(int32_t on);
int32_t gpu_ws_nw_flat_backdrop_enabled(void);
void gpu_ws_set_nw_textured_edges(int32_t on, int32_t pct);
uint32_t ws_bg_phase_note(uint32_t op);
int32_t ws_axis_aligned_quad(const int32_t xs[4], const int32_t ys[4]);
void prim_sx_extent(uint32_t op, int32_t* min_x, int32_t* max_x);
void psx_ws_sprite_tag(uint32_t a0, uint32_t (*read_word)(uint32_t));
int32_t gpu_ws_set_gte_sxy_tracking(int32_t on);
void gpu_ws_note_gte_sxy(int32_t x, int32_t y);
int32_t gpu_ws_gte_sxy_recent(int32_t x, int32_t y);
// The GPU tells the tag lookups which command it executes (source -1: none).
void gpu_ws_set_current_command(uint32_t source, const uint32_t* words, uint32_t count);
// Clears the used flags of the anchor, radial and rect tables (GPU reset, state load).
void gpu_ws_tags_reset(void);

// Ordering-table prepass.
void gpu_ws_begin_linked_list(void);
void gpu_ws_end_linked_list(void);
void gpu_ws_prepass_linked_list(uint32_t start);
void gpu_ws_validate_linked_list_header(uint32_t node, uint32_t header);
void gpu_ws_validate_linked_list_node(uint32_t node, uint32_t count);
void gpu_set_gp0_linked_list_node(uint32_t node, uint32_t count);
void gpu_ws_restore_linked_list_rank(uint32_t rank);
uint32_t gpu_ws_ot_rank(void);
struct WsUiGroupRect {
    int32_t key, x, w, y, h, anchor, root;
};
void ws_ui_group_assign(WsUiGroupRect* recs, int32_t n, int32_t dw, int32_t dense, int32_t in_place);
int32_t ws_ui_anchor_for_bounds(int32_t x, int32_t w, int32_t dw);
int32_t psx_ws_ui_groups_json(char* buf, int32_t size);

// HUD transforms (anamorphic) and native-wide shifts.
int32_t ws_round_div(int64_t n, int64_t d);
int32_t ws_compress(int32_t x, int32_t anchor);
int32_t ws_scaled_width(int32_t w);
int32_t ws_auto_ui_transform_part(int32_t* xs, int32_t* ys, int32_t n);
int32_t ws_auto_ui_transform_quad(int32_t xs[4], int32_t ys[4]);
int32_t ws_auto_ui_transform_rect(int32_t* x, int32_t* y, int32_t* w, int32_t* h);
int32_t ws_sprt_fixed_transform(int32_t* x, int32_t* y, int32_t w, int32_t h);
// 1 when the executed rectangle or quad is an automatic UI item shared by both
// halves of an anamorphic split screen: the GPU then draws it twice, with copy
// index 0 and 1 set by ws_set_shared_ui_copy (-1 afterwards).
int32_t ws_shared_ui_twice(uint32_t op);
void ws_set_shared_ui_copy(int32_t copy);
int32_t ws_screen_transform_quad(int32_t xs[4]);
// A tiled strip: a sprite whose screen tag has a tile period is repeated every
// period across the whole squashed view. Each copy is drawn at {x, w} from the
// texture columns [u0, u1). Returns the copy count, or -1 when the sprite is
// not a strip (or would need more than kMaxStripCopies copies).
enum { kMaxStripCopies = 128 };
struct WsStripCopy {
    int32_t x, w, u0, u1;
};
int32_t ws_tiled_strip(int32_t x, int32_t w, int32_t h, int32_t u, WsStripCopy* out, int32_t cap);
// A tagged screen mask (flat quad, vertices top-left, top-right, bottom-left,
// bottom-right before the drawing offset): the rectangles {x, y, w, h} that
// continue it into the native-wide margins; -1 when the quad is not one.
int32_t ws_screen_mask_fills(const int32_t xs[4], const int32_t ys[4], int32_t fills[2][4]);
// A feedback sprite (its texture a region of a previous frame buffer starting
// at VRAM column src_x): the spans beside the view, of the margin's width,
// that are redrawn from that buffer's wide surface.
struct WsFeedbackSpan {
    int32_t dst_x, src_x, w;
};
int32_t ws_feedback_rect_spans(int32_t x, int32_t w, int32_t src_x, int32_t left, int32_t dw, int32_t m,
                               WsFeedbackSpan spans[2]);
int32_t ws_feedback_rect_tagged(void);
// A sprite tagged to repeat across the margins: its repeat period, 0 when untagged.
int32_t ws_repeat_rect_period(void);
// The parts of the copies of a sprite (screen x, width w, every period pixels)
// that fall into the margins m beside the view [left, left + view_w): screen
// x, width and the texture column offset within the sprite. 0 when the sprite
// cannot repeat; -1 when it would take kMaxRepeatCopies copies or parts or more.
enum { kMaxRepeatCopies = 128 };
struct WsRepeatPart {
    int32_t x, w, du;
};
int32_t ws_repeat_rect_parts(int32_t x, int32_t w, int32_t period, int32_t left, int32_t view_w, int32_t m,
                             WsRepeatPart* out, int32_t cap);
// The known frame buffer whose displayed columns hold VRAM column x.
int32_t ws_frame_buffer_containing(int32_t x, int32_t* base);
// 1 when the executed sprite is tagged to clear the wide margins over its rows.
int32_t ws_reveal_clear_tagged(void);
// The frame buffer the drawing area belongs to, for clears of its wide margins.
int32_t ws_draw_area_frame_buffer(int32_t* base);
// Scales a tagged radial screen mask about the view centre; 1 when the quad is one.
int32_t ws_nw_radial_mask_transform(int32_t xs[4], int32_t ys[4]);
int32_t ws_nw_hud_shift(int32_t x, int32_t w);
void ws_nw_hud_shift_vertices(int32_t* xs, int32_t n);
int32_t ws_expand_fullscreen_rect(int32_t* x, int32_t* w, int32_t y, int32_t h);
// Extra columns by which the GPU widens its drawing-area clip in native wide mode.
int32_t draw_area_wide_x_margin(void);
int32_t ws_nw_backdrop_stretch_quad(int32_t xs[4], const int32_t ys[4]);
void gpu_ws_set_nw_hud_corners(int32_t on);
void gpu_ws_set_nw_hud_tag_rects(int32_t on);
int32_t gpu_ws_nw_hud_tag_rects(void);
void gpu_ws_set_nw_left_hud_packet_range(uint32_t lo, uint32_t hi);
void gpu_ws_set_nw_backdrop(int32_t on);
// Backdrop extension: the GPU reports every drawing command of a native-wide frame.
void gpu_ws_bdx_command(uint32_t op);
void ws_bdx_rect(int32_t x0, int32_t y0, int32_t x1, int32_t y1);
void ws_bdx_evaluate(void);
uint64_t gpu_ws_auto_ui_transforms(void);

// 2D background columns. A host-side drawer marks each packet slot of its
// arena with this value (or the value + 1) in the slot's word at offset 24.
#define WS_BG2D_SLOT_MARKER 0x3242464Bu
void gpu_ws_bg2d_configure(uint32_t layer_base, uint32_t ring_base, uint32_t map_size_addr,
                           uint32_t layer_stride_addr, uint32_t ring_cols, uint32_t layer_count,
                           uint32_t layer_stride, uint32_t packet_cap);
int32_t gpu_ws_bg2d_set_parent_links(int32_t on);
void gpu_ws_bg2d_set_host_arena(uint32_t addr, uint32_t size);
void gpu_ws_bg2d_begin_view_layer(uint32_t n, uint32_t packet_addr, uint32_t independent_mask);
void gpu_ws_bg2d_end_view_layer(uint32_t n, uint32_t end_addr);
int32_t gpu_ws_bg2d_get_view(uint32_t n, int32_t* out);
int32_t psx_ws_bg2d_cols(int32_t c);
int32_t psx_ws_bg2d_startcol(int32_t a, int32_t mask);
int32_t psx_ws_bg2d_startx(int32_t a);
int32_t psx_ws_bg2d_stream_left(int32_t a);
int32_t psx_ws_bg2d_stream_right(int32_t a);
int32_t psx_ws_bg2d_undercap(int32_t a, int32_t b);
int32_t psx_ws_ostrel_bg_cols(int32_t c);
int32_t psx_ws_ostrel_bg_startcol(int32_t a);
int32_t psx_ws_ostrel_bg_startx(int32_t a);
int32_t psx_ws_ostrel_bg_stream_left(int32_t a);
int32_t psx_ws_ostrel_bg_stream_right(int32_t a);
int32_t psx_ws_ostrel_bg_undercap(int32_t a);
int32_t psx_ws_ostrel_bg_bufbase(int32_t a);
void psx_ws_ostrel_bg_stage_init(void);
// Clears both wide margins (all rows) of every known frame buffer.
void ws_clear_wide_margins(void);
// The game switched the display off: with clear-reveal in native wide the margins are cleared.
void gpu_ws_note_display_off(void);
void psx_ws_ostrel_bg_refill_all(void);
void gpu_ws_ostrel_set_freshfix(int32_t on);
int32_t gpu_ws_ostrel_freshfix_get(void);
int64_t gpu_ws_ostrel_refill_cols(void);
// Compares every layer's native columns with the map; returns the halfwords
// compared and writes how many differ.
int64_t gpu_ws_ostrel_validate(int64_t* bad);
// The node address of the executed command when it is a host background packet, else 0.
uint32_t ws_bg2d_host_packet(void);
int32_t ws_bg2d_arena_configured(void);
// The view for the executed command: {left, right, shift, pad, pad}.
void ws_view_packet(int32_t out[5]);
// 1 when the executed command's vertex x is the full signed low halfword.
int32_t ws_wide_vertex_x(void);

// Split-screen detection and the census.
void split_trace_note_draw_area(void);
void gpu_ws_split_vblank(void);
int32_t gpu_last_frame_vertical_split_screen(void);
void gpu_vertical_split_debug(int32_t* active, int32_t* left_age, int32_t* right_age);
void gpu_ws_set_local_viewport_state_gate(uint32_t addr, const uint32_t* values, int32_t n);
int32_t ws_local_viewport_gate_matches(void);
void gpu_ws_census_set(int32_t on);
uint64_t gpu_ws_census_seq(void);
void gpu_ws_census_note(void);
// Rows written; 0 when never recorded; -1 when the file cannot be written;
// -2 when the path is not a relative path inside the working directory.
int32_t gpu_ws_census_dump(uint32_t first, uint32_t last, const char* path);

// Backdrop hooks and the ring.
extern int32_t g_ws_bd_margin;
extern int32_t g_ws_bd_from_interp;
int32_t psx_ws_backdrop_x(int32_t v);
int32_t psx_ws_backdrop_preload(void);
int32_t gpu_ws_set_adaptive_backdrop_preload(int32_t on);
int32_t psx_ws_backdrop_value(int32_t v, int32_t dir, int32_t c);
void psx_ws_backdrop_ring_note(uint32_t pc, int32_t kind, int32_t count, int32_t in, int32_t out, int32_t ext,
                               int32_t cam, int32_t cnt, uint32_t base, uint32_t dl);
int32_t psx_ws_backdrop_ring_json(char* buf, int32_t size);

// Debug record.
struct GpuWsDebugInfo {
    int32_t configured, active, game_mode, present_native_43, x_margin, activation_margin, xnum, xden, mode,
        nw_extra, view_enabled, view_left, view_right, view_shift, view_pad[2];
    uint64_t cur_frame;
    uint32_t bg2d_generations, last_tag_frame, last_3d_frame, gte_verts, last_world3d_frame, ovh_prims,
        last_ovh_frame;
    int32_t auto_ui_configured, auto_ui_in_place, auto_ui_dense;
    uint32_t ot_rank;
    uint64_t candidates, transforms;
    uint64_t aspect_cone[8];  // the site counters summed over all sites
    uint32_t queue_highwater[3];
    uint64_t angle_calls, angle_identity_43;
    uint32_t max_vanilla, max_widened;
    // Backdrop extension (last evaluation) and the short-backdrop veto.
    int32_t bd_veto;
    uint32_t bd_eval_frame, bd_rects, bd_last_short;
    int32_t bd_full, bd_short, bd_x[2], bd_reveal;
    uint32_t bd_canon_pct, bd_left_pct, bd_right_pct;
    uint64_t bd_evaluations, bd_short_frames;
};
void gpu_ws_get_debug(GpuWsDebugInfo* out);

}  // extern "C"
