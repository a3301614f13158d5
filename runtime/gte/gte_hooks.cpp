/*
 * Holds the function table through which the geometry code calls the GPU layer, with do-nothing or
 * plain-answer defaults until another layer installs its own entries.
 */
#include "runtime/gte/gte_hooks.h"

#include "runtime/gte/gte_precision.h"
#include "runtime/bus/hook_table.h"
#include "runtime/gte/pgxp_shadow.h"

namespace {

void no_project_note(uint32_t) {}
int32_t plain_43() { return 0; }
void no_sxy_note(uint32_t, uint32_t) {}
int32_t off() { return 0; }
// Without the GPU layer only geometry correction asks for the shadow.
int32_t rederive_from_geometry() { return pgxp_set_enabled(gte_geometry_correction_enabled()); }
// Turning texture correction off must leave the shadow on while geometry correction still needs
// it.
int32_t texture_correction_passthrough(int32_t on) { return pgxp_set_enabled(on || gte_geometry_correction_enabled()); }

constexpr GteNeighbourHooks kDefaults = {
    no_project_note, plain_43, no_sxy_note, off, off, rederive_from_geometry, texture_correction_passthrough,
};

GteNeighbourHooks s_hooks = kDefaults;

}  // namespace

const GteNeighbourHooks& gte_neighbour_hooks() { return s_hooks; }

void gte_set_neighbour_hooks(const GteNeighbourHooks* h)
{
    if (!h) {
        s_hooks = kDefaults;
        return;
    }
    hook_table_install(s_hooks, h);
}
