#pragma once
// A powered-on GPU with the widescreen layer in its start state, for the
// widescreen tests.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/bus/code_pages.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/io_regs.h"
#include "runtime/bus/memory.h"
#include "runtime/cpu/interpreter.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_services.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/gpu/ws_state.h"
#include "runtime/hw/media_services.h"

namespace ws_test {

constexpr uint32_t kRam = 0x80100000;

class Widescreen : public ::testing::Test {
protected:
    void SetUp() override {
        gpu_services_reset_defaults();
        gr_set_backend(0);
        gr_set_scale(1);
        gpu_init();
        gp0(0xE3000000);
        gp0(0xE4000000 | (511u << 10) | 1023u);
        s_frame_count = 5000;
        display(320);
        gpu_ws_configure(4, 3, 0, 0, 0);
        gpu_ws_set_margin_override(-1);
        gpu_ws_set_cull_guard_pixels(0);
        gpu_ws_set_local_view_only(0);
        gpu_ws_set_local_view_scope(0);
        media_services_reset_defaults();
        gpu_ws_set_full_2d(1);  // every scene counts as gameplay unless a test says otherwise
        gpu_ws_set_gte_game_mode(0);
        gpu_ws_set_clear_reveal(0);
        gpu_ws_set_auto_ui_in_place(0);
        gpu_ws_set_auto_ui_proportional(0);
        gpu_ws_set_precise_nclip(0);
        gpu_ws_set_activation_guard_pixels(0);
        gpu_ws_set_gameplay_state_gate(0, nullptr, 0);
        gpu_ws_set_netplay_local_viewport(0, 0);
        gpu_ws_set_local_viewport_native_wide(0);
        gpu_ws_set_local_viewport_state_gate(0, nullptr, 0);
        gpu_ws_set_native_scene_predicate(nullptr);
        psx_mod_set_world_scene_predicate(nullptr);
        psx_mod_set_retained_scene_predicate(nullptr);
        gpu_ws_set_auto_ui_squash(0);
        gpu_ws_set_nw_hud_corners(0);
        gpu_ws_set_nw_hud_tag_rects(0);
        gpu_ws_set_nw_left_hud_packet_range(0, 0);
        gpu_ws_set_nw_backdrop(0);
        gpu_ws_set_nw_phase_backdrop(0);
        gpu_ws_set_nw_flat_backdrop(0);
        gpu_ws_set_nw_textured_edges(0, 0);
        gpu_ws_set_gte_sxy_tracking(0);
        gpu_ws_set_adaptive_backdrop_preload(0);
        gpu_ws_set_view_bounds_override(0, 0, 0);
        ws::view.fb_n = 0;  // the frame buffers an earlier test's display used
        // A game's view and background set-up outlive gpu_init, as they do across a reset.
        gpu_ws_set_view_anchor(0, 0, 0, 0);
        gpu_ws_set_manual_view_anchor(0, 0);
        gpu_ws_bg2d_set_host_arena(0, 0);
        gpu_ws_bg2d_configure(0, 0, 0, 0, 0, 0, 0, 0);
        gpu_ws_bg2d_set_parent_links(1);
        gpu_ws_ostrel_set_freshfix(1);
        no_game_sites();
    }
    // The site tables and hooks as a game description without any leaves them.
    static void no_game_sites() {
        gpu_ws_set_cull_screen_x_sites(nullptr, 0);
        gpu_ws_set_explicit_cull_sites(nullptr, 0, nullptr, 0, nullptr, 0);
        gpu_ws_set_bias_lower_cull_sites(nullptr, 0);
        gpu_ws_set_slti_lower_cull_sites(nullptr, 0);
        gpu_ws_set_negsub_cull_sites(nullptr, 0);
        gpu_ws_set_vxrange_cull_sites(nullptr, 0);
        gpu_ws_set_depth_cull_sites(nullptr, 0);
        gpu_ws_set_plane_nx_sites(nullptr, 0);
        gpu_ws_set_xclip_load_sites(nullptr, 0);
        gpu_ws_set_clip_edge_x_load_sites(nullptr, 0, 0);
        gpu_ws_set_branch_cull_sites(nullptr, 0, nullptr, 0, nullptr, 0);
        const uint32_t w[] = {320, 321}, h[] = {224, 241};
        gpu_ws_set_cull_imms(w, 2, h, 2);
        gpu_ws_set_auto_hooks(0, 0);
        gpu_ws_set_masked_reject_sites(nullptr, nullptr, nullptr, 0);
        gpu_ws_set_packed_x_sites(nullptr, nullptr, 0);
        gpu_ws_set_cull_keep_sites(nullptr, nullptr, nullptr, 0);
        gpu_ws_set_cull_scale_sites(nullptr, nullptr, nullptr, nullptr, 0);
        gpu_ws_set_angle_sites(nullptr, nullptr, 0);
        gpu_ws_set_signed_x_bound_sites(nullptr, nullptr, 0);
        gpu_ws_set_aspect_cone(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, 0,
                               0, 0, nullptr, nullptr, nullptr);
        gpu_ws_set_sxy_cull_sites(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0);
        gpu_ws_set_local_viewport_width_sites(nullptr, 0);
        psx_ws_set_backdrop_sites(nullptr, 0);
        psx_mod_set_native_wide_nclip_sites(nullptr, nullptr, 0);
        psx_mod_set_native_wide_nclip_zero_sites(nullptr, nullptr, 0);
    }
    static void gp1(uint32_t w) { psx_write_word(io::GPU_GP1, w); }
    static void gp0(uint32_t w) { psx_write_word(io::GPU_GP0, w); }
    static void display(int width) {
        gp1(width == 320 ? 0x08000001 : 0x08000000);
        gp1(0x06000000);
        gp1(0x07000000 | (256u << 10) | 16u);
        gp1(0x03000000);  // display on
    }
    static void store(uint32_t addr, std::initializer_list<uint32_t> words) {
        for (uint32_t w : words) psx_write_word(addr, w), addr += 4;
    }
    // Copies an assembled guest program to addr; false when it is missing.
    static bool load_guest(const char* name, uint32_t addr) {
        std::ifstream in(std::string(GUEST_DIR) + "/" + name, std::ios::binary);
        if (!in) return false;
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
            uint32_t w;
            std::memcpy(&w, bytes.data() + i, 4);
            psx_write_word(addr + uint32_t(i), w);
        }
        // As any code load does: what was learnt from earlier code there is stale.
        dirty_ram_mark_executable_range(addr & 0x1FFFFFFF, uint32_t(bytes.size()));
        return true;
    }
    // Interprets guest code from pc until it returns to kReturn (at most 64
    // instructions) with the registers the caller set in cpu.
    static constexpr uint32_t kReturn = 0x80000400;
    static void interpret(CPUState& cpu, uint32_t pc) {
        cpu.cop0[cop0::SR] = 0;
        memory_set_sr_ptr(&cpu.cop0[cop0::SR]);
        cpu.gpr[31] = kReturn;
        for (int i = 0; i < 64 && pc != kReturn; ++i) {
            uint32_t next = pc + 4;
            pc = exec_one(&cpu, pc, &next) ? cpu.pc : next;
        }
        memory_set_sr_ptr(nullptr);
    }
    // Runs one GP0 packet as the DMA would, with its guest source address.
    static void run_packet(uint32_t node, std::initializer_list<uint32_t> words) {
        uint32_t a = node + 4;
        for (uint32_t w : words) {
            gpu_set_gp0_source(a);
            gpu_write_gp0(w);
            a += 4;
        }
    }
};

}  // namespace ws_test
