/*
 * Holds the switches for projective rendering, native-wide projection correction and texture
 * correction, and derives from them whether PGXP and its projection tracking run. Setters store
 * their flag first and then re-derive, because several switches share the same PGXP state and
 * turning one off must not stop what another needs. Triangle set-up and the projective draw read
 * the switches and feed the counters kept here. The GTE side reaches the same functions through
 * the hook table filled at the end.
 */
#include "runtime/gte/gte_hooks.h"
#include "runtime/bus/hook_table.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/gte/pgxp_shadow.h"
#include "runtime/bus/render_pass_services.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_precision.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/gpu/gpu_sw.h"

namespace {

uint32_t s_render_projective = 0;
// Set while a PGXP projective scope opened here is still to be closed; it is separate from the
// switch, which may change in between.
uint8_t s_render_scope = 0;
PgxpProjectiveScope s_render_pgxp_scope{};
uint32_t s_native_wide_projection_correction = 0;
// Vertices whose clamped x was recovered since the correction switch was last set.
uint32_t s_native_wide_projection_vertices = 0;
uint32_t s_texture_correction_enabled = 0;
uint64_t s_texcorr[5] = {};

void no_note(int32_t) {}
int32_t not_wanted() { return 0; }
int32_t no_bank(uint32_t) { return 0; }
void no_projected(const double*, uint32_t, uint32_t, uint32_t, int32_t, int32_t, int32_t) {}
int32_t no_live_bank(int32_t) { return 0; }

// Filled by position, so the order has to follow the struct. Several entries share a signature,
// and swapping two of those would still compile.
constexpr GpuPrecisionServices kDefaults = {gpu_ws_mode, ws_nw_configured_offset, no_note,      not_wanted, not_wanted,
                                            no_bank,     not_wanted,              no_projected, no_live_bank};

// The widescreen precise-NCLIP setting, as the GTE's hook table reports it.
bool precise_nclip_configured() { return gte_neighbour_hooks().ws_precise_nclip_enabled() != 0; }

}  // namespace

extern "C" {

GpuPrecisionServices g_gpu_precision_services = kDefaults;

void gpu_precision_services_install(const GpuPrecisionServices* s) { hook_table_install(g_gpu_precision_services, s); }

void gpu_precision_services_reset_defaults(void) { g_gpu_precision_services = kDefaults; }

// Texture correction is enough by itself; otherwise any one of the other three needs turns PGXP
// on, and with none it is turned off. The result is whatever pgxp_set_enabled answers.
int32_t gpu_pgxp_rederive_enable(void)
{
    if (s_texture_correction_enabled) return pgxp_set_enabled(1);
    return pgxp_set_enabled(gte_geometry_correction_enabled() || precise_nclip_configured() ||
                            s_native_wide_projection_correction);
}

int32_t psx_mod_set_render_projective(int32_t on)
{
    s_render_projective = on != 0;
    // Tracking is shared with native-wide correction, so switching this off leaves it running
    // while the other is on. PGXP itself is not re-derived here.
    pgxp_set_projection_tracking(s_render_projective || s_native_wide_projection_correction);
    return 1;
}

int32_t gpu_render_projective_enabled(void)
{
    // The switch alone is not enough: a render pass has to be active and its scope open.
    return g_psx_render_pass_active && s_render_projective && s_render_scope;
}

int32_t gpu_render_projective_begin(void)
{
    // Returns 1 when there is nothing to open, so 1 does not prove that a scope is open; 0 means
    // PGXP refused one. Scopes do not nest: a second begin does nothing and the first end closes.
    if (!s_render_projective || s_render_scope) return 1;
    if (!pgxp_projective_scope_begin(&s_render_pgxp_scope)) return 0;
    s_render_scope = 1;
    return 1;
}

void gpu_render_projective_end(void)
{
    // Looks at the scope and not at the switch, so a scope is still closed if the switch was
    // turned off meanwhile. An end without a begin does nothing.
    if (!s_render_scope) return;
    pgxp_projective_scope_end(&s_render_pgxp_scope);
    s_render_scope = 0;
}

int32_t psx_mod_set_native_wide_projection_correction(int32_t on)
{
    s_native_wide_projection_correction = on != 0;
    s_native_wide_projection_vertices = 0;
    pgxp_set_projection_tracking(on || s_render_projective);
    return gpu_pgxp_rederive_enable();
}

int32_t gpu_ws_native_wide_projection_correction(uint32_t* vertices)
{
    if (vertices) *vertices = s_native_wide_projection_vertices;
    return int32_t(s_native_wide_projection_correction);
}

void psx_mod_set_native_wide_near_clip(int32_t) {}

int32_t gpu_texture_correction_set(int32_t on)
{
    s_texture_correction_enabled = on != 0;
    return gpu_pgxp_rederive_enable();
}

int32_t gpu_texture_correction_enabled(void) { return int32_t(s_texture_correction_enabled); }

// Taken from the software rasteriser's count of perspective triangles, cut to 32 bits, and not
// from the counters returned below.
uint32_t gpu_texture_correction_hits(void) { return uint32_t(sw_perspective_triangle_count()); }

void gpu_texture_correction_stats(uint64_t* c0, uint64_t* c1, uint64_t* c2, uint64_t* c3, uint64_t* c4)
{
    uint64_t* out[5] = {c0, c1, c2, c3, c4};
    // A null pointer skips its counter, so a caller can ask for just the ones it wants.
    for (int i = 0; i < 5; ++i)
        if (out[i]) *out[i] = s_texcorr[i];
}

int32_t psx_mod_texture_banks_supported(void)
{
    // Backend 1 is OpenGL; the renderer is asked only when it is the one in use.
    return gr_backend() == 1 && g_gpu_precision_services.gl_renderer_texture_banks_drawable();
}

}  // extern "C"

namespace gpu {

void precision_install_gte_hooks()
{
    GteNeighbourHooks h{};
    h.ws_note_gte_project = psx_ws_note_gte_project;
    h.ws_present_native_43 = gpu_ws_present_native_43;
    // The screen coordinates arrive in the low 16 bits and are sign-extended, so 0xFFFF is passed
    // on as -1.
    h.ws_note_gte_sxy = [](uint32_t sx, uint32_t sy) { gpu_ws_note_gte_sxy(int32_t(int16_t(sx)), int32_t(int16_t(sy))); };
    h.ws_precise_nclip_enabled = gpu_ws_precise_nclip_enabled;
    h.render_projective_enabled = gpu_render_projective_enabled;
    h.pgxp_rederive_enable = gpu_pgxp_rederive_enable;
    h.texture_correction_set = gpu_texture_correction_set;
    gte_set_neighbour_hooks(&h);
}

void note_native_wide_vertex() { ++s_native_wide_projection_vertices; }

// The counter has to be 0 to 4, as the enum in prepare_texture_triangle gives it.
void note_texcorr(int counter) { ++s_texcorr[counter]; }

}  // namespace gpu
