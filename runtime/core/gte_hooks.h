#pragma once
// What the GTE and PGXP ask of the layers above the machine core (widescreen,
// render passes, session, overlay loader). Those layers install their
// functions at init; the defaults are the plain console behaviour.
#include <cstdint>

#include "runtime/core/gte_standins.h"

extern "C" {
// Called before RTPS/RTPT while a projection capture or replay is active; a
// non-zero result means it replaced control words 0-7 for this command.
typedef int32_t (*PsxProjectionCommandFn)(CPUState* cpu, uint32_t command);
extern PsxProjectionCommandFn g_psx_projection_command;
}

struct GteNeighbourHooks {
    void (*ws_note_gte_project)(uint32_t vertices);         // psx_ws_note_gte_project
    int32_t (*ws_present_native_43)();                      // gpu_ws_present_native_43
    void (*ws_note_gte_sxy)(uint32_t sx, uint32_t sy);      // gpu_ws_note_gte_sxy
    int32_t (*ws_precise_nclip_enabled)();                  // gpu_ws_precise_nclip_enabled
    int32_t (*render_projective_enabled)();                 // gpu_render_projective_enabled
    int32_t (*pgxp_rederive_enable)();                      // gpu_pgxp_rederive_enable
    int32_t (*texture_correction_set)(int32_t on);          // gpu_texture_correction_set
    int32_t (*netplay_active)();                            // psx_netplay_active
    int32_t (*overlay_shadow_diff_active)();                // psx_overlay_shadow_diff_active
};

// The installed table (never null; unset entries keep their defaults).
const GteNeighbourHooks& gte_neighbour_hooks();
// Installs the non-null entries of `hooks`; null restores every default.
void gte_set_neighbour_hooks(const GteNeighbourHooks* hooks);
