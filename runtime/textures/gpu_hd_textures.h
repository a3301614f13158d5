#pragma once
// The HD texture session: the one owner of the texture packs that replace the
// game's textures. It follows every change of the emulated VRAM, answers the
// OpenGL rasteriser's textured draws with replacement images, dumps the game's
// textures, and keeps its tracking across reloads and save states.
#include <cstddef>
#include <cstdint>

struct GpuHdTexturesDiag {
    const char* root;
    int32_t active;
    int32_t replacements;
    int32_t dump;
    int32_t format;  // 1 Beetle layout, 2 DuckStation layout
    uint64_t draw_queries;
    uint64_t matched_draws;
    uint64_t ready_draws;
    uint64_t applied_draws;
    uint64_t dumped_textures;
    uint64_t replacement_count;
    const char* diagnostic;
    uint64_t pending_dump_sources;
    uint64_t composition_hits;
    uint64_t composition_builds;
    uint64_t composition_pixels;
    uint64_t gl_uploads;
    uint64_t gl_evictions;
    uint64_t decoded_images;
    uint64_t decode_evictions;
    uint64_t decoded_bytes;
};

namespace hd_session {
struct Lease;
}

// A replacement image for one textured draw; release it after the draw.
struct GpuHdTextureImage {
    const uint8_t* pixels;  // null when the renderer already holds (key, generation)
    uint32_t width, height;
    int32_t stride;
    uint64_t key;
    uint64_t generation;
    int32_t source_u, source_v;  // page texel of the image's top-left corner
    int32_t source_w, source_h;  // page texels the whole image spans
    int32_t mode;                // the renderer's sampling rule, hd_mode::
    hd_session::Lease* lease;
};

namespace hd_mode {
enum : int32_t { kNone = 0, kBeetle = 1, kDuck = 2, kDuckSemi = 3, kComposition = 4, kBeetleIndexed = 5 };
}

// What the session needs of the renderer that shows replacements. The OpenGL
// renderer installs it; without it the calls do nothing and nothing is cached.
struct HdTextureRendererHooks {
    void (*set_mode)(int32_t on);
    void (*clear_cache)(void);
    int32_t (*cached)(uint64_t key, uint64_t generation, uint32_t* width, uint32_t* height);
    void (*take_context)(const char* name);
};

extern "C" {

// Puts the session's VRAM tracking and dump hooks into the GPU's services.
void gpu_hd_textures_install(void);
void gpu_hd_textures_install_renderer(const HdTextureRendererHooks* hooks);

// Session.
int32_t gpu_hd_textures_configure(const char* root, int32_t replace, int32_t dump, char* message,
                                  size_t message_size);
int32_t gpu_hd_textures_reload(char* message, size_t message_size);
void gpu_hd_textures_shutdown(void);
void gpu_hd_textures_set_dump_enabled(int32_t enable);
void gpu_hd_textures_reset_tracking(void);
int32_t gpu_hd_textures_replacements_enabled(void);
int32_t gpu_hd_textures_dump_enabled(void);
int32_t gpu_hd_textures_active(void);
void gpu_hd_textures_get_diag(GpuHdTexturesDiag* out);
int32_t gpu_hd_textures_debug_uploads_at(int32_t x, int32_t y, char* out, size_t size);
void gpu_hd_textures_note_applied(void);
void gpu_hd_textures_note_gl_cache(int32_t evicted);
void gpu_hd_textures_bind_vram(uint16_t* vram);
void gpu_hd_textures_set_vram(uint16_t* vram);
// No draw of the calling thread is observed or dumped while set (extra frames).
void gpu_hd_textures_suppress_dumps(int32_t suppress);
uint64_t gpu_hd_textures_generation(void);

// VRAM tracking (VRAM words; the GPU layer reports every change).
void gpu_hd_textures_begin_upload(int32_t x, int32_t y, int32_t w, int32_t h);
void gpu_hd_textures_invalidate(int32_t x, int32_t y, int32_t w, int32_t h);
void gpu_hd_textures_track_upload(int32_t x, int32_t y, int32_t w, int32_t h, const uint16_t* pixels);
void gpu_hd_textures_begin_copy(int32_t sx, int32_t sy, int32_t dx, int32_t dy, int32_t w, int32_t h);
void gpu_hd_textures_end_copy(void);
void gpu_hd_textures_restage(void);

// Residency block ("PHDR") of a save-state slot; save hands out a malloc block.
int32_t gpu_hd_textures_residency_save(uint8_t** block, size_t* size);
int32_t gpu_hd_textures_residency_load(const uint8_t* block, size_t size);

// Draws. box: u_first, v_first, u_last, v_last before the texture window.
int32_t gpu_hd_textures_acquire_gl_draw(uint16_t draw_mode, uint16_t clut_x, uint16_t clut_y, const int32_t* box,
                                        uint32_t texture_window, int32_t semi, GpuHdTextureImage* image);
int32_t gpu_hd_textures_acquire_draw(uint16_t draw_mode, uint16_t clut_x, uint16_t clut_y, const int32_t* box,
                                     uint32_t texture_window, int32_t semi, GpuHdTextureImage* image);
void gpu_hd_textures_release_image(GpuHdTextureImage* image);
void gpu_hd_textures_observe_draw(int32_t draw_mode, int32_t clut_x, int32_t clut_y, const int32_t rect[4],
                                  uint32_t texture_window, int32_t semi);

// The launcher's check of a player's texture-pack folder.
int32_t gpu_hd_textures_validate_install(const char* folder, const char* game_id, char* out_path, size_t path_size,
                                         char* message, size_t message_size);

}  // extern "C"
