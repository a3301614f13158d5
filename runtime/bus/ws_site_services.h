#pragma once
// What the interpreter asks of the widescreen layer at the guest instructions
// the game description lists as cull sites: which lists an address is in, and
// the widened results. Native code reaches the same evaluators through its
// callback slots. The widescreen layer installs the table and keeps
// g_psx_ws_sites_live set while it holds any site or automatic detection is
// on; without it interpreted code runs unchanged.
#include <cstdint>

extern "C" {

// The address-only lists, as bits of site_kinds.
namespace ws_site {
enum : uint32_t {
    SCREEN_X = 1u << 0,
    BIAS = 1u << 1,
    SLTI = 1u << 2,
    RANGE = 1u << 3,
    BIAS_LOWER = 1u << 4,
    SLTI_LOWER = 1u << 5,
    NEGSUB = 1u << 6,
    VXRANGE = 1u << 7,
    DEPTH = 1u << 8,
    PLANE_NX = 1u << 9,
    XCLIP_LOAD = 1u << 10,
    BLTZ = 1u << 11,
    BGEZ = 1u << 12,
    BRANCH_KEEP = 1u << 13,
    CLIP_EDGE_X_LOAD = 1u << 14,
    LOCAL_VIEWPORT_WIDTH = 1u << 15,
    BACKDROP_X = 1u << 16,
};
}  // namespace ws_site

typedef uint32_t (*WsSiteWordReader)(uint32_t address);

struct PsxWsSiteServices {
    int32_t (*x_margin)(void);
    int32_t (*activation_margin)(void);
    uint32_t (*site_kinds)(uint32_t pc);
    int32_t (*clip_edge_width)(void);
    int32_t (*auto_cull_on)(void);
    // Tables matched by address and instruction word: 1 when listed (result in *out).
    int32_t (*masked_reject_site)(uint32_t pc, uint32_t w, uint32_t v, int32_t outcome);
    int32_t (*packed_x_site)(uint32_t pc, uint32_t w, uint32_t v, uint32_t bound, int32_t* out);
    int32_t (*keep_site)(uint32_t pc, uint32_t w, int32_t game, int32_t* out);
    int32_t (*scale_site)(uint32_t pc, uint32_t w, int32_t rs, int32_t rt, int32_t* out);
    int32_t (*angle_site)(uint32_t pc, uint32_t w, int32_t* out);
    int32_t (*aspect_cone_site)(const uint32_t* regs, uint32_t pc, uint32_t w, int32_t game, int32_t* out);
    int32_t (*sxy_cull_vertex_reg)(uint32_t pc, uint32_t w, WsSiteWordReader read);
    int32_t (*signed_x_bound_site)(uint32_t pc, uint32_t w);
    int32_t (*nclip_branch)(uint32_t pc, uint32_t w, int32_t value, int32_t outcome);
    // Evaluators.
    int32_t (*cull_sltiu)(uint32_t v, uint32_t b);
    int32_t (*cull_sltu_band)(uint32_t v, uint32_t b);
    int32_t (*cull_slti)(int32_t v, int32_t b);
    int32_t (*cull_slti_lower)(int32_t v, int32_t b);
    int32_t (*cull_bltz)(int32_t v);
    int32_t (*cull_bgez)(int32_t v);
    int32_t (*cull_bltz_hi)(int32_t v);
    int32_t (*cull_vxrange)(uint32_t v, uint32_t b);
    uint32_t (*cull_lui_hi)(uint32_t b);
    int32_t (*depth_bound)(int32_t v);
    int32_t (*plane_nx)(int32_t v);
    int32_t (*xclip_bound)(int32_t v);
    int32_t (*clip_edge_x)(int32_t v, int32_t e);
    uint32_t (*cull_sxy_and)(uint32_t a, uint32_t x);
    int32_t (*player_x_bound)(int32_t v);
    int32_t (*screen_x_bound)(int32_t v);
    int32_t (*local_viewport_width)(int32_t v);
    int32_t (*backdrop_x)(int32_t v);
    // Automatic screen-cull detection over a window of instruction words.
    int32_t (*is_cull_w_imm)(uint32_t imm);
    int32_t (*func_has_screen_cull)(const uint32_t* words, int32_t count);
    int32_t (*cull_bltz_at)(const uint32_t* words, int32_t count, int32_t index);
    // Automatic backdrops: whether the interpreter looks for backdrop sites,
    // the widened value it applies at one (the decision noted by the caller),
    // its diagnostic record, and the backdrop display list's guest range.
    int32_t (*backdrop_preload)(void);
    int32_t (*backdrop_value)(int32_t input, int32_t right_edge, int32_t magnitude);
    void (*backdrop_ring_note)(uint32_t pc, int32_t kind, int32_t magnitude, int32_t in, int32_t out, int32_t ext,
                               int32_t cam, int32_t cnt, uint32_t base, uint32_t dl);
    void (*backdrop_range)(uint32_t lo, uint32_t hi);
};

extern PsxWsSiteServices g_ws_site_services;
extern int32_t g_psx_ws_sites_live;

void ws_site_services_install(const PsxWsSiteServices* services);
void ws_site_services_reset_defaults(void);

}  // extern "C"
