// The widescreen layer's start-up tables from the game description, and the
// start-up values the per-VBlank projection refresh reads.
#include <cstdio>
#include <vector>

#include "config/game_config.h"
#include "host/session_widescreen.h"
#include "present/window.h"
#include "runtime/bus/diag_services.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_precision.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/gte/gte_projection.h"
#include "runtime/render/opengl/gl_renderer.h"

namespace {

// Holds until a game description is applied. widescreen_install and widescreen_report both read
// it, so the description has to be applied before them.
bool s_native_wide_wanted = true;
// Kept here because a mod may override the sizing in the layer; widescreen_reset_mod_state puts
// this value back.
bool s_auto_ui_proportional = false;  // the game description's UI sizing

// The layer takes its table lengths as int32_t, so the vector size is narrowed here once.
int32_t count(const std::vector<uint32_t>& v) { return int32_t(v.size()); }

}  // namespace

namespace host {

// Plain address lists go over as pointer and count. Lists of records are first split into parallel
// arrays, one per field. The last lines store the native-wide wish, the sprite anchor and the HUD
// flag, which widescreen_install and widescreen_report read later, so this runs ahead of both.
void widescreen_apply_game_description(const LumivaneV4::GameConfig& c) {
    gpu_ws_set_cull_screen_x_sites(c.ws_cull_screen_x_sites.data(), count(c.ws_cull_screen_x_sites));
    gpu_ws_set_explicit_cull_sites(c.ws_cull_bias_sites.data(), count(c.ws_cull_bias_sites),
                                   c.ws_cull_slti_sites.data(), count(c.ws_cull_slti_sites),
                                   c.ws_cull_range_sites.data(), count(c.ws_cull_range_sites));
    gpu_ws_set_bias_lower_cull_sites(c.ws_cull_bias_lower_sites.data(), count(c.ws_cull_bias_lower_sites));
    gpu_ws_set_slti_lower_cull_sites(c.ws_cull_slti_lower_sites.data(), count(c.ws_cull_slti_lower_sites));
    gpu_ws_set_negsub_cull_sites(c.ws_cull_negsub_sites.data(), count(c.ws_cull_negsub_sites));
    gpu_ws_set_vxrange_cull_sites(c.ws_cull_vxrange_sites.data(), count(c.ws_cull_vxrange_sites));
    gpu_ws_set_depth_cull_sites(c.ws_cull_depth_sites.data(), count(c.ws_cull_depth_sites));
    gpu_ws_set_plane_nx_sites(c.ws_cull_plane_nx_sites.data(), count(c.ws_cull_plane_nx_sites));
    gpu_ws_set_xclip_load_sites(c.ws_cull_xclip_load_sites.data(), count(c.ws_cull_xclip_load_sites));
    gpu_ws_set_clip_edge_x_load_sites(c.ws_cull_clip_edge_x_load_sites.data(),
                                      count(c.ws_cull_clip_edge_x_load_sites), c.ws_cull_clip_edge_width);
    gpu_ws_set_branch_cull_sites(c.ws_cull_bltz_sites.data(), count(c.ws_cull_bltz_sites),
                                 c.ws_cull_bgez_sites.data(), count(c.ws_cull_bgez_sites),
                                 c.ws_cull_branch_keep_sites.data(), count(c.ws_cull_branch_keep_sites));
    gpu_ws_set_cull_imms(c.ws_cull_screen_w_imms.data(), count(c.ws_cull_screen_w_imms),
                         c.ws_cull_screen_h_imms.data(), count(c.ws_cull_screen_h_imms));
    gpu_ws_set_cull_guard_pixels(c.ws_cull_guard_pixels);
    gpu_ws_set_activation_guard_pixels(c.ws_cull_activation_guard_pixels);
    gpu_ws_set_auto_hooks(c.ws_cull_auto_screen_x, c.ws_cull_auto_backdrop);

    // Scratch arrays shared by the record tables below: index i of a, w and x describes one site.
    // They are cleared and refilled between calls and end with this function, so a setter has to
    // be done with the pointers when it returns.
    std::vector<uint32_t> a, w, x;
    for (const auto& s : c.ws_masked_reject_sites) a.push_back(s.address), w.push_back(s.expected), x.push_back(s.reject_mask);
    gpu_ws_set_masked_reject_sites(a.data(), w.data(), x.data(), count(a));
    // x is emptied here although the next table has no third column, because the cull-keep table
    // after it appends to x and must start at index 0.
    a.clear(), w.clear(), x.clear();
    for (const auto& s : c.ws_packed_x_sites) a.push_back(s.address), w.push_back(s.expected);
    gpu_ws_set_packed_x_sites(a.data(), w.data(), count(a));
    a.clear(), w.clear();
    for (const auto& s : c.ws_cull_keep_sites) a.push_back(s.address), w.push_back(s.expected), x.push_back(s.result);
    gpu_ws_set_cull_keep_sites(a.data(), w.data(), x.data(), count(a));
    a.clear(), w.clear(), x.clear();
    // The scale sites need a fourth, signed column, so they get an array of their own beside a, w
    // and x.
    std::vector<int32_t> half;
    for (const auto& s : c.ws_cull_scale_sites)
        a.push_back(s.address), w.push_back(s.expected), x.push_back(s.operand), half.push_back(int32_t(s.half_extent));
    gpu_ws_set_cull_scale_sites(a.data(), w.data(), x.data(), half.data(), count(a));
    // x may keep its old contents from here on, since no later table uses it. a and w must be
    // emptied, or the angle table would begin with the scale sites.
    a.clear(), w.clear();
    for (const auto& s : c.ws_angle_sites) a.push_back(s.address), w.push_back(s.expected);
    gpu_ws_set_angle_sites(a.data(), w.data(), count(a));
    a.clear(), w.clear();
    for (const auto& s : c.ws_signed_x_bound_sites) a.push_back(s.address), w.push_back(s.expected);
    gpu_ws_set_signed_x_bound_sites(a.data(), w.data(), count(a));

    // One entry per group goes into loads, ga and gw, but four per group into la, lw and regs.
    // Group i therefore starts at index 4 * i in the wide arrays, and the count passed on is the
    // number of groups.
    std::vector<int32_t> loads;
    std::vector<uint32_t> la, lw, regs, ga, gw;
    for (const auto& g : c.ws_sxy_cull_sites) {
        loads.push_back(g.vertex_count);
        // Short lists are padded with 0 to keep that stride. With three fold addresses the group
        // stores a0, a1, a2, 0, and the next group still begins at index 4. Entries past the
        // fourth are not handed over.
        for (size_t j = 0; j < 4; ++j) {
            la.push_back(j < g.fold_addresses.size() ? g.fold_addresses[j] : 0);
            lw.push_back(j < g.fold_expected.size() ? g.fold_expected[j] : 0);
            regs.push_back(j < g.vertex_regs.size() ? g.vertex_regs[j] : 0);
        }
        // Pushed once per group, outside the slot loop, so that count(ga) is the group count.
        ga.push_back(g.consumer_address);
        gw.push_back(g.consumer_expected);
    }
    gpu_ws_set_sxy_cull_sites(loads.data(), la.data(), lw.data(), regs.data(), ga.data(), gw.data(), count(ga));
    psx_ws_set_backdrop_sites(c.ws_backdrop_x_sites.data(), count(c.ws_backdrop_x_sites));

    // The cone table is wider than the others: eight parallel arrays with one entry per site. A
    // new field needs a push in the same loop, or its index no longer matches the site.
    std::vector<int32_t> cosine;
    std::vector<uint32_t> obj, xr, zr, yr, queue;
    a.clear(), w.clear();
    for (const auto& s : c.ws_aspect_cone_sites) {
        a.push_back(s.address), w.push_back(s.expected), cosine.push_back(int32_t(s.cosine_threshold));
        obj.push_back(s.object_reg), xr.push_back(s.x_reg), zr.push_back(s.z_reg), yr.push_back(s.y_reg);
        queue.push_back(s.queue_guard ? 1 : 0);
    }
    // Only the site arrays are covered by count(a). The forward offsets and the queue addresses,
    // capacities and type masks go without a length, so their sizes in GameConfig must agree with
    // what the layer reads.
    gpu_ws_set_aspect_cone(a.data(), w.data(), cosine.data(), obj.data(), xr.data(), zr.data(), yr.data(),
                           queue.data(), count(a), c.ws_aspect_cone_forward_addr,
                           c.ws_aspect_cone_forward_offsets.data(), c.ws_aspect_cone_object_type_offset,
                           int32_t(c.ws_aspect_cone_hysteresis_pixels), int32_t(c.ws_aspect_cone_queue_reserve),
                           c.ws_aspect_cone_queue_count_addrs.data(), c.ws_aspect_cone_queue_capacities.data(),
                           c.ws_aspect_cone_queue_type_masks.data());

    gpu_ws_bg2d_configure(c.ws_bg2d_layer_base, c.ws_bg2d_ring_base, c.ws_bg2d_map_size_addr,
                          c.ws_bg2d_layer_stride_addr, c.ws_bg2d_ring_cols, c.ws_bg2d_layer_count,
                          c.ws_bg2d_layer_struct_stride, c.ws_bg2d_packet_cap);
    gpu_ws_set_full_2d(c.ws_full_2d);
    gpu_ws_set_gte_game_mode(c.ws_gte_game_mode);
    gpu_ws_set_precise_nclip(c.ws_precise_nclip);
    gpu_ws_set_gameplay_state_gate(c.ws_gameplay_state_addr, c.ws_gameplay_state_values.data(),
                                   count(c.ws_gameplay_state_values));
    gpu_ws_set_local_viewport_width_sites(c.netplay_local_viewport_width_sites.data(),
                                          count(c.netplay_local_viewport_width_sites));
    gpu_ws_set_local_viewport_state_gate(c.netplay_local_viewport_state_addr,
                                         c.netplay_local_viewport_state_values.data(),
                                         count(c.netplay_local_viewport_state_values));
    // The condition binds before the ?:, so the result is 1 only when a local viewport is named
    // and its renderer is something other than "projection". An empty name gives 0 whatever the
    // renderer says.
    gpu_ws_set_local_viewport_native_wide(
        !c.netplay_local_viewport.empty() && c.netplay_local_viewport_renderer != "projection" ? 1 : 0);
    gpu_ws_set_clear_reveal(c.ws_clear_reveal);
    gpu_ws_set_auto_ui_squash(c.ws_auto_ui_squash);
    // Only the value 1 selects in-place anchoring here, and only 1 selects proportional sizing
    // below; other values turn the option off.
    gpu_ws_set_auto_ui_in_place(c.ws_auto_ui_anchor == 1);
    s_auto_ui_proportional = c.ws_auto_ui_size == 1;
    gpu_ws_set_auto_ui_proportional(s_auto_ui_proportional);
    gpu_ws_set_nw_hud_corners(c.ws_nw_hud_corners);
    gpu_ws_set_nw_left_hud_packet_range(c.ws_nw_left_hud_packet_lo, c.ws_nw_left_hud_packet_hi);
    gpu_ws_set_nw_backdrop(c.ws_nw_backdrop);
    gpu_ws_set_nw_flat_backdrop(c.ws_nw_flat_backdrop);
    gpu_ws_set_nw_phase_backdrop(c.ws_nw_phase_backdrop);
    gpu_ws_set_nw_textured_edges(c.ws_nw_textured_edges, c.ws_nw_textured_edge_scale);
    // The sense is inverted: asking for the full mirror turns the fast path off.
    gl_renderer_set_wide_fast(c.ws_nw_full_mirror ? 0 : 1);
    // Far geometry at the listed sites (a dome or sky) keeps its own ratio, so
    // the far rule is armed with them.
    gte_ws_configure_dome_sites(c.ws_dome_call_sites.data(), count(c.ws_dome_call_sites));
    gte_ws_set_suppress(c.ws_dome_call_sites.empty() ? 0 : 1);
    // The description has no say in the preload. It starts at 0, and widescreen_reset_mod_state
    // returns it to 0.
    gpu_ws_set_adaptive_backdrop_preload(0);
    s_native_wide_wanted = c.ws_native_wide;
    g_ws_anchor_addr = c.ws_sprite_anchor_addr;
    g_ws_hud_sprt = c.ws_hud_sprt_squash ? 1 : 0;
}

// The UI sizing returns to the game description's value, while the callbacks go to null and the
// other two to 0. Call it before the plugins are activated, or it would wipe what they have just
// set.
void widescreen_reset_mod_state() {
    gpu_ws_set_auto_ui_proportional(s_auto_ui_proportional);
    psx_mod_set_world_scene_predicate(nullptr);
    gpu_ws_set_native_scene_predicate(nullptr);
    psx_mod_set_retained_scene_predicate(nullptr);
    psx_mod_set_native_wide_projection_correction(0);
    gpu_ws_set_adaptive_backdrop_preload(0);
}

// session_window calls this after the outputs are open, because gr_wide_supported answers for the
// backend in use and a failed hardware renderer may have been replaced by software by then.
void widescreen_install() {
    // Native-wide frames need a renderer with wide surfaces (OpenGL or
    // Vulkan), which the presenter shows; software runs wider aspects anamorphic.
    g_ws_native_wide = s_native_wide_wanted && gr_wide_supported() != 0 ? 1 : 0;
}

// Makes the same test as widescreen_install instead of reading g_ws_native_wide, so the line does
// not depend on that flag being set yet. With native wide and neither extra, 16:9 prints
// "widescreen 16:9 (native-wide, present 1:1; engages at game entry)".
void widescreen_report(int32_t num, int32_t den) {
    if (int64_t(num) * 3 == int64_t(den) * 4) return;
    const bool native = s_native_wide_wanted && gr_wide_supported() != 0;
    std::printf("lumivane: widescreen %d:%d (%s%s%s; engages at game entry)\n", num, den,
                native ? "native-wide, present 1:1" : "GTE X-squash + stretched present",
                g_ws_anchor_addr ? " + sprite tags" : "", g_ws_hud_sprt ? " + HUD squash" : "");
}

}  // namespace host
