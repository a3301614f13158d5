#pragma once
// What the GTE and PGXP ask of the GPU layer (widescreen, projective
// rendering, texture correction). Those layers install their
// functions at init; the defaults are the plain console behaviour.
#include <cstdint>


struct GteNeighbourHooks {
    void (*ws_note_gte_project)(uint32_t vertices);         // psx_ws_note_gte_project
    int32_t (*ws_present_native_43)();                      // gpu_ws_present_native_43
    void (*ws_note_gte_sxy)(uint32_t sx, uint32_t sy);      // gpu_ws_note_gte_sxy
    int32_t (*ws_precise_nclip_enabled)();                  // gpu_ws_precise_nclip_enabled
    int32_t (*render_projective_enabled)();                 // gpu_render_projective_enabled
    int32_t (*pgxp_rederive_enable)();                      // gpu_pgxp_rederive_enable
    int32_t (*texture_correction_set)(int32_t on);          // gpu_texture_correction_set
};

// The installed table (never null; unset entries keep their defaults).
const GteNeighbourHooks& gte_neighbour_hooks();
// Installs the non-null entries of `hooks`; null restores every default.
void gte_set_neighbour_hooks(const GteNeighbourHooks* hooks);
