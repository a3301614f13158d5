// Textured polygons drawn from the precise homogeneous projection of their
// vertices: in a render pass with projective rendering, and in native wide
// when the GTE clamped a vertex or divided a vertex nearer than half the
// projection-plane distance, where the rounded screen words are wrong.
#include "runtime/bus/mod_services.h"
#include "runtime/bus/render_pass_services.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_precision.h"
#include "runtime/gpu/gpu_regs.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/gte/pgxp_shadow.h"

namespace {

using gpu::r;

constexpr uint32_t kGouraud = 0x10, kQuad = 0x08, kTextured = 0x04, kRawTexture = 0x01;
// Bit 25 of the command word, which is bit 1 of the opcode byte.
constexpr uint32_t kSemiTransparent = 1u << 25;
constexpr int32_t kOpenGl = 1;
constexpr int32_t kClampLow = -1024, kClampHigh = 1023;

uint32_t word(int32_t i) { return r.gp0_cmd_buf[i & 15]; }

bool render_pass_path() {
    return gpu_render_projective_enabled() && gr_backend() == kOpenGl &&
           g_gpu_precision_services.gl_renderer_projective_supported();
}

// Tracking has to be on, because without it there are no recorded projections to load; the
// remaining tests make sure native wide is in effect and OpenGL can draw the result.
bool native_wide_path() {
    return pgxp_projection_tracking() && gpu_ws_native_wide_projection_correction(nullptr) &&
           ws_native_wide_active() && ws_nw_configured_offset() >= 1 && gr_backend() == kOpenGl &&
           g_gpu_precision_services.gl_renderer_projective_supported();
}

void count(bool counting, const char* name) {
    if (counting) g_mod_services.psx_mod_counter_add(name, 1);
}

}  // namespace

// Tries to take over a whole polygon. Up to the last return of 0 no GPU register is changed, so
// the ordinary path can still draw the packet as if this had not run.
extern "C" int32_t native_wide_projective_draw(uint32_t op) {
    if (!(op & kTextured) || r.gp0_cmd_source_addr == gpu::kNoSource) return 0;
    // Besides enabling the counters, this flag marks the render-pass path, which draws every
    // polygon it can, while native wide picks only the troubled ones.
    const bool counting = render_pass_path();
    if (!counting && !native_wide_path()) return 0;
    count(counting, "vr.projective.packet");
    // A flat textured vertex takes two words, position and texture; Gouraud puts a colour in
    // front. Positions are thus in words 1, 3, 5, 7 or 1, 4, 7, 10.
    const int32_t n = (op & kQuad) ? 4 : 3, stride = (op & kGouraud) ? 3 : 2;
    double rec[4][8];
    bool near = false, clamped = false;
    for (int32_t i = 0; i < n; ++i) {
        const int32_t k = 1 + i * stride;
        float p[4];
        // One vertex without a projection gives up the whole polygon, quads included, so projected
        // and rounded corners are never mixed.
        if (!pgxp_load_projection(r.gp0_cmd_source_addr + 4u * uint32_t(k), word(k), p)) {
            count(counting, i == 0 ? "vr.projective.miss0" : i == 1 ? "vr.projective.miss1" : "vr.projective.miss2");
            return 0;
        }
        int32_t x = 0, y = 0;
        gpu::parse_vertex(word(k), &x, &y);
        clamped |= x == kClampLow || x == kClampHigh || y == kClampLow || y == kClampHigh;
        near |= p[3] > p[2];
        // With Gouraud the colour is the word before the position, which for the first vertex is
        // the command word; flat polygons use the command word for all corners.
        const uint32_t uv = word(k + 1), colour = (op & kGouraud) ? word(k - 1) : word(0);
        // x and y are still multiplied by w, so the draw offset is too. With w 500, x * w 5000 and
        // an offset of 160 the sum is 85000, which divides to 170, that is 10 + 160.
        const double rec_i[8] = {p[0] + double(r.draw_offset_x) * p[2],
                                 p[1] + double(r.draw_offset_y) * p[2],
                                 p[2],
                                 double(uv & 0xFF),
                                 double((uv >> 8) & 0xFF),
                                 double(colour & 0xFF) / 255.0,
                                 double((colour >> 8) & 0xFF) / 255.0,
                                 double((colour >> 16) & 0xFF) / 255.0};
        for (int32_t c = 0; c < 8; ++c) rec[i][c] = rec_i[c];
    }
    // In native wide a polygon with neither a near nor a clamped vertex goes back to the ordinary
    // path.
    if (!counting && !near && !clamped) return 0;
    count(counting, "vr.projective.draw");
    // The second vertex's texture word carries the page, as for any textured polygon.
    const uint32_t page = (word(2 + stride) >> 16) & 0x1FF;
    // The registers are updated as the ordinary path would leave them for later commands. A page
    // of 0x0B5 gives x 5, y 1, blend mode 1 and colour mode 1.
    r.texpage_x = int32_t(page & 15);
    r.texpage_y = int32_t((page >> 4) & 1);
    r.semi_transparency = int32_t((page >> 5) & 3);
    r.texpage_colors = int32_t((page >> 7) & 3);
    // The palette position is in the first vertex's texture word. For 0x7801 the column is 1 * 16
    // = 16 and the row 480.
    const uint32_t clut = word(2) >> 16;
    // Reads the blend mode just taken from the page, so it has to follow that update; -1 stands
    // for opaque.
    const int32_t semi = (word(0) & kSemiTransparent) ? r.semi_transparency : -1;
    // Perspective texturing is always on in a render pass, but in native wide it follows the
    // texture-correction switch.
    const int32_t flags = (counting || gpu_texture_correction_enabled()) ? 1 : 0;
    auto draw = [&](int32_t a, int32_t b, int32_t c) {
        double tri[24];
        for (int32_t k = 0; k < 8; ++k) tri[k] = rec[a][k], tri[8 + k] = rec[b][k], tri[16 + k] = rec[c][k];
        g_gpu_precision_services.gl_renderer_draw_projected_triangle(tri, page, (clut & 63) * 16, (clut >> 6) & 0x1FF,
                                                                     int32_t(op & kRawTexture), semi, flags);
    };
    draw(0, 1, 2);
    // A quad is two triangles sharing the edge between vertices 1 and 2.
    if (n == 4) draw(1, 2, 3);
    return 1;
}
