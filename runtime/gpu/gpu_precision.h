#pragma once
// Precise, perspective and texture-corrected triangle set-up, and the
// projection and texture-correction switches it consults.
#include <cstdint>

extern "C" {

// What triangle set-up asks of the widescreen layer and the OpenGL renderer;
// the defaults are the GPU's own widescreen layer and "no OpenGL renderer".
struct GpuPrecisionServices {
    int32_t (*ws_mode)(void);                                        // 2 = native wide
    int32_t (*ws_nw_configured_offset)(void);
    void (*gl_renderer_note_wide_triangle_recovery)(int32_t flag);
    int32_t (*gl_renderer_pgxp_render_wanted)(void);
    int32_t (*gl_renderer_texture_banks_drawable)(void);
    // Selects a mod texture bank for the next textured draw (0 deselects); 0 when refused.
    int32_t (*gl_renderer_select_texture_bank)(uint32_t bank);
    int32_t (*gl_renderer_projective_supported)(void);
    // record: three vertices of {x * w, y * w, w, u, v, r, g, b}.
    void (*gl_renderer_draw_projected_triangle)(const double* record, uint32_t texpage, uint32_t clut_x,
                                                uint32_t clut_y, int32_t raw, int32_t semi, int32_t perspective);
    // Selects a bank whose texels index the palette VRAM holds now; 0 when refused.
    int32_t (*gl_renderer_select_texture_bank_live_clut)(int32_t bank);
};
extern GpuPrecisionServices g_gpu_precision_services;
void gpu_precision_services_install(const GpuPrecisionServices* services);
void gpu_precision_services_reset_defaults(void);

// The console's size rule for the triangle of vertices a, 1 and b (decoded,
// before widescreen transforms): 1 when it must not be drawn. In native wide
// on OpenGL a triangle that is over-wide only because the GTE clamped its
// coordinates is kept when every vertex's precision record confirms it.
int32_t gpu_triangle_rejected(const int32_t x[], const int32_t y[], int32_t a, int32_t b);

// Set-up right before each triangle draw; i0-i2 are the GP0 word indices of
// the vertex words, x/y the final vertex positions (offset applied).
void prepare_precise_triangle(int32_t i0, int32_t i1, int32_t i2, const int32_t x[3], const int32_t y[3]);
void prepare_texture_triangle(int32_t i0, int32_t i1, int32_t i2);

// Projection and texture-correction switches.
int32_t psx_mod_set_render_projective(int32_t on);
int32_t gpu_render_projective_enabled(void);
int32_t gpu_render_projective_begin(void);
void gpu_render_projective_end(void);
int32_t psx_mod_set_native_wide_projection_correction(int32_t on);
int32_t gpu_ws_native_wide_projection_correction(uint32_t* vertices);
void psx_mod_set_native_wide_near_clip(int32_t on);
int32_t gpu_texture_correction_set(int32_t on);
int32_t gpu_texture_correction_enabled(void);
uint32_t gpu_texture_correction_hits(void);
void gpu_texture_correction_stats(uint64_t* c0, uint64_t* c1, uint64_t* c2, uint64_t* c3, uint64_t* c4);
int32_t psx_mod_texture_banks_supported(void);
// Draws the executed textured polygon (opcode op) from its vertices' precise
// projection; 1 when it drew, and the command path then draws nothing else.
int32_t native_wide_projective_draw(uint32_t op);
// Turns PGXP on as the switches need it (texture correction, geometry
// correction, precise NCLIP or native-wide projection correction).
int32_t gpu_pgxp_rederive_enable(void);

}  // extern "C"

namespace gpu {
// Installs the GPU layer's answers into the GTE's hook table (called by gpu_init).
void precision_install_gte_hooks();
// Counted by triangle set-up.
void note_native_wide_vertex();
void note_texcorr(int counter);
}  // namespace gpu
