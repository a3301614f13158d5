// Geometry correction and perspective texturing for the session: the
// settled configuration, the environment and a mod's request decide once,
// before the first frame, whether the precision shadow runs.
#include "host/session.h"
#include "runtime/gte/pgxp_shadow.h"

namespace host {

void session_pgxp_arm(Session& s)
{
    LumivaneV4::SessionConfig& c = s.settings;
    PgxpSessionSettings st{};
    st.geometry_correction = c.geometry_correction;
    st.perspective_texturing = c.perspective_texturing;
    st.cpu_mode = c.pgxp_cpu_mode;
    st.tolerance = c.pgxp_tolerance;
    st.position_fallback = c.pgxp_position_fallback;
    st.tolerance_given = c.pgxp_tolerance_set;
    st.position_fallback_given = c.pgxp_position_fallback_set;
    st.preserve_projection = c.pgxp_preserve_projection;
    // A title that offers the correction only through its mod keeps its own defaults out.
    st.defaults_blocked = c.pgxp_mod_only;
    // Precise culling changes which primitives are drawn, which a netplay peer must agree on.
    st.culling_blocked = s.netplay && s.netplay->enabled;
    st.geometry_correction_explicit = c.geometry_correction_chosen;
    st.perspective_texturing_explicit = c.perspective_texturing_chosen;

    PgxpSessionReport report{};
    const int32_t decided = psx_pgxp_session_arm(&st, &report);
    c.geometry_correction = decided & PGXP_ARM_GEOMETRY;
    c.perspective_texturing = decided & PGXP_ARM_PERSPECTIVE;
    c.pgxp_cpu_mode = decided & PGXP_ARM_CPU_MODE;
    s.video.precise_culling = decided & PGXP_ARM_CULLING;
    s.video.pgxp_mod = report.mod_request != 0;
}

}  // namespace host
