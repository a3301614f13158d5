#pragma once
// What the GPU needs of the layers above it (hardware renderers, replacement
// textures, translation overlay). Those libraries install
// their functions at init; until then every member keeps the do-nothing
// default: no OpenGL or Vulkan table, no texture-pack session. The movie
// decoder and mods are reached through the machine core's service tables.
#include <cstdint>

struct GpuBackend;

extern "C" {

struct GpuServices {
    // Hardware renderers: their tables, or null when unavailable.
    const GpuBackend* (*gl_backend_get)(void);
    const GpuBackend* (*vk_backend_get)(void);
    // Replacement textures.
    int32_t (*gpu_hd_textures_active)(void);
    int32_t (*gpu_hd_textures_dump_enabled)(void);
    void (*gpu_hd_textures_set_vram)(uint16_t* vram);
    void (*gpu_hd_textures_invalidate)(int32_t x, int32_t y, int32_t w, int32_t h);
    void (*gpu_hd_textures_begin_copy)(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w,
                                       int32_t h);
    void (*gpu_hd_textures_end_copy)(void);
    void (*gpu_hd_textures_begin_upload)(int32_t x, int32_t y, int32_t w, int32_t h);
    void (*gpu_hd_textures_track_upload)(int32_t x, int32_t y, int32_t w, int32_t h,
                                         const uint16_t* pixels);
    void (*gpu_hd_textures_observe_draw)(int32_t texpage, int32_t clut_x, int32_t clut_y,
                                         const int32_t rect[4], uint32_t texture_window,
                                         int32_t semi);
    // Translation overlay.
    void (*text_xlate_vram_upload)(int32_t x, int32_t y, int32_t w, int32_t h);
};

extern GpuServices g_gpu_services;

// Copies every non-null member into the table.
void gpu_services_install(const GpuServices* services);
void gpu_services_reset_defaults(void);

}  // extern "C"
