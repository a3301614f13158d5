/*
 * Holds the table of callbacks through which GTE and PGXP code reaches the layers above it. The
 * accessor returns a reference to one static table and installation edits that table in place, so
 * a reference taken earlier sees later installs.
 */
#include "runtime/core/gte_hooks.h"

#include "runtime/core/gte_precision.h"
#include "runtime/core/pgxp_shadow.h"

namespace {

void no_project_note(uint32_t) {}
int32_t plain_43() { return 0; }
void no_sxy_note(uint32_t, uint32_t) {}
int32_t off() { return 0; }
// Without the GPU layer only geometry correction asks for the shadow.
int32_t rederive_from_geometry() { return pgxp_set_enabled(gte_geometry_correction_enabled()); }
// Texture correction itself is not kept here. Passing 0 still leaves the shadow enabled as long as
// geometry correction wants it.
int32_t texture_correction_passthrough(int32_t on) { return pgxp_set_enabled(on || gte_geometry_correction_enabled()); }

constexpr GteNeighbourHooks kDefaults = {
    no_project_note, plain_43, no_sxy_note, off, off, rederive_from_geometry, texture_correction_passthrough,
};

GteNeighbourHooks s_hooks = kDefaults;

template <typename T>
void take(T& dst, T src, T def)
{
    // A null source selects the default, not the current entry, so a second install with a null in
    // one of these slots drops the function an earlier install put there.
    dst = src ? src : def;
}

}  // namespace

const GteNeighbourHooks& gte_neighbour_hooks() { return s_hooks; }

void gte_set_neighbour_hooks(const GteNeighbourHooks* h)
{
    if (!h) {
        s_hooks = kDefaults;
        return;
    }
    take(s_hooks.ws_note_gte_project, h->ws_note_gte_project, kDefaults.ws_note_gte_project);
    take(s_hooks.ws_present_native_43, h->ws_present_native_43, kDefaults.ws_present_native_43);
    take(s_hooks.ws_note_gte_sxy, h->ws_note_gte_sxy, kDefaults.ws_note_gte_sxy);
    take(s_hooks.ws_precise_nclip_enabled, h->ws_precise_nclip_enabled, kDefaults.ws_precise_nclip_enabled);
    take(s_hooks.render_projective_enabled, h->render_projective_enabled, kDefaults.render_projective_enabled);
    take(s_hooks.pgxp_rederive_enable, h->pgxp_rederive_enable, kDefaults.pgxp_rederive_enable);
    take(s_hooks.texture_correction_set, h->texture_correction_set, kDefaults.texture_correction_set);
}
