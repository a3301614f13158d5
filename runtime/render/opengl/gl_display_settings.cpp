// Display settings the presents read (aspect, scanlines, gamma, the movie
// picture's filter and chroma smoothing), the widescreen aspect that fits the
// texture limit, and the scale information the debug server reports.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "platform/platform_gl.h"
#include "runtime/render/opengl/gl_internal.h"

using namespace glr;

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr int32_t kMaxScale = 32;
constexpr int32_t kForcedAfterGamma = 2;

// The largest internal scale this device could hold.
int32_t scale_ceiling()
{
    // A known texture limit decides alone, by height and without regard to the budget: 8192 / 512
    // gives 16.
    if (rs.max_dim > 0) return std::max(1, std::min(kMaxScale, rs.max_dim / kVramH));
    const uint64_t b = rs.budget;
    // The largest scale costs 32 * 32 * 4 = 4096 MiB, so a budget of that size or more needs no
    // search.
    if (b == 0 || b >= 4096 * kMiB) return kMaxScale;
    // Finds the largest scale whose surface fits: 100 MiB gives 5x, because 5 * 5 * 4 is exactly
    // 100.
    for (int32_t s = kMaxScale; s >= 1; --s)
        if (uint64_t(s) * uint64_t(s) * 4 * kMiB <= b) return s;
    return 1;
}

}  // namespace

extern "C" {

// If either number is not positive, both fall back to 4:3, so a valid half is not mixed with a
// default. The return value is the numerator now in force.
int32_t gl_renderer_set_display_aspect(int32_t numerator, int32_t denominator)
{
    // The presents read these settings, possibly on the render thread, so the setters synchronise
    // before they write.
    gl_renderer_render_thread_sync("set_display_aspect");
    const bool ok = numerator > 0 && denominator > 0;
    settings.aspect_num = ok ? numerator : 4;
    settings.aspect_den = ok ? denominator : 3;
    return settings.aspect_num;
}

int32_t gl_renderer_set_scanlines(int32_t on, float strength)
{
    gl_renderer_render_thread_sync("set_scanlines");
    settings.scanlines = on ? 1 : 0;
    // Clamping does not remove a NaN, so non-finite strengths are caught first and become 0.
    settings.scanline_strength = std::isfinite(strength) ? std::clamp(strength, 0.0f, 1.0f) : 0.0f;
    return settings.scanlines;
}

int32_t gl_renderer_get_scanlines(float* strength)
{
    if (strength) *strength = settings.scanline_strength;
    return settings.scanlines;
}

void gl_renderer_set_post_gamma(float gamma)
{
    gl_renderer_render_thread_sync("set_post_gamma");
    if (!std::isfinite(gamma)) gamma = 1.0f;
    gamma = std::clamp(gamma, 0.5f, 3.0f);
    // Values this close to neutral become exactly 1, such as 1.004, so that equality tests against
    // 1 work.
    if (std::fabs(gamma - 1.0f) < 0.005f) gamma = 1.0f;
    // The input has been normalised the same way as the stored value, so an exact comparison is
    // enough. Returning here spares a full redraw when nothing changed.
    if (gamma == settings.gamma) return;
    settings.gamma = gamma;
    // Presented pictures carry the gamma: none of them may be reused.
    std::fill(std::begin(coh.present_dirty), std::end(coh.present_dirty), ~0ull);
    pres.last_path = -1;
    coh.force_present_remaining = kForcedAfterGamma;
    hold_forget();
}

float gl_renderer_get_post_gamma(void) { return settings.gamma; }

void gl_renderer_set_fmv_filter(uint32_t filter)
{
    gl_renderer_render_thread_sync("set_fmv_filter");
    // An unknown filter number is ignored and the previous choice stays.
    if (filter <= 3) settings.fmv_filter = int32_t(filter);
}

int32_t gl_renderer_set_fmv_chroma_smoothing(int32_t on)
{
    gl_renderer_render_thread_sync("fmv_chroma");
    settings.fmv_chroma = on ? 1 : 0;
    return settings.fmv_chroma;
}

int32_t gl_renderer_fmv_chroma_smoothing(void) { return settings.fmv_chroma; }

uint64_t gl_renderer_fmv_chroma_frames(void)
{
    gl_renderer_render_thread_sync("fmv_chroma_stats");
    return settings.fmv_chroma_frames;
}

int32_t gl_renderer_note_present_depth24(int32_t flag)
{
    // Only a change needs the render thread: taking it at every present would
    // keep every present (and frame generation) off the render thread.
    if ((flag ? 1 : 0) != settings.present_d24) gl_renderer_render_thread_sync("present_d24");
    settings.present_d24 = flag ? 1 : 0;
    return settings.present_d24;
}

// Returns 1 after replacing *num and *den with an aspect that fits the texture limit, or 0 if they
// may stay as they are. For a limit of 8192 at 16x, width 320 and 21:9, the picture needs 560
// columns but only 512 fit, so the result is 511:240.
int32_t gl_renderer_fit_wide_aspect(int32_t display_width, int32_t* num, int32_t* den)
{
    const int32_t L = rs.max_dim;
    if (L <= 0 || !rs.usable || display_width <= 0 || !num || !den) return 0;
    const int64_t w = display_width;
    // Uses the highest scale that may apply, so the aspect still fits if the scale later rises to
    // dyn_ceiling.
    const int64_t s = std::max({1, rs.out_scale, rs.dyn_ceiling});
    // If even the height exceeds the limit there is no usable width; the minimum of 1 below then
    // leads to 4:3.
    int64_t widest = (int64_t(kVramH) * s > L) ? 0 : L / s;
    widest = std::max<int64_t>(widest, 1);
    int64_t need = w;
    const int64_t n = *num, d = *den;
    // Adds the extra columns equally on both sides, each rounded to the nearest whole one. For
    // width 320 at 16:9 a side gets 53, which makes 426.
    if (n > 0 && d > 0 && 3 * n > 4 * d) need = w + 2 * (((3 * n - 4 * d) * w + 4 * d) / (8 * d));
    if (need <= widest) return 0;
    // No room is left beside the normal picture, so widening is given up altogether.
    if (widest - 1 <= w) {
        *num = 4, *den = 3;
        return 1;
    }
    // Turns the available width back into a ratio, one column short of the limit, and reduces it:
    // 2044:960 becomes 511:240, which needs exactly 512 columns by the formula above.
    const int64_t a = 4 * (widest - 1), b = 3 * w, g = std::gcd(a, b);
    *num = int32_t(a / g), *den = int32_t(b / g);
    return 1;
}

int32_t gl_renderer_texture_banks_supported(void)
{
    if (!rs.usable || coh.hd_native_authority) return 0;
    return (!settings.cpu_auth_dual || netplay_banks_required()) ? 1 : 0;
}

// Fills *out even when the renderer is not ready; the scales and surface sizes are then 0 and the
// return value is 0.
int32_t gl_renderer_scale_info(GlScaleInfo* out)
{
    if (!out) return 0;
    gl_renderer_render_thread_sync("scale_info");
    *out = GlScaleInfo{};
    const int32_t ok = rs.usable;
    out->requested_scale = settings.requested_scale;
    out->output_scale = ok ? rs.out_scale : 0;
    out->texture_limit = rs.max_dim;
    out->clamp_reason = rs.clamp_reason;
    out->alloc_retries = rs.retries;
    out->budget_mib = int32_t(rs.budget / kMiB);
    out->fbo_w = ok ? kVramW * rs.alloc_scale : 0;
    out->fbo_h = ok ? kVramH * rs.alloc_scale : 0;
    out->hr_scale = ok ? rs.hr_scale : 0;
    out->windowed = rs.hiw;
    // Prefers the tile that covers the span shown last. An empty span matches no tile, and the
    // first one is reported instead.
    const Tile* shown = nullptr;
    for (int32_t i = 0; i < rs.tile_n && !shown; ++i)
        if (rs.tiles[i].x0 <= rs.hiw_last_x0 && rs.hiw_last_x1 <= rs.tiles[i].x1 && rs.hiw_last_x0 < rs.hiw_last_x1)
            shown = &rs.tiles[i];
    if (!shown && rs.tile_n > 0) shown = &rs.tiles[0];
    if (shown) {
        out->hires_window_x = shown->x0;
        out->hires_window_w = shown->x1 - shown->x0;
        out->hires_fbo_w = (shown->x1 - shown->x0) * rs.out_scale;
        out->hires_fbo_h = kVramH * rs.out_scale;
    }
    out->hires_window_tiles = rs.tile_n;
    out->hires_window_grows = int32_t(rs.hiw_grows);
    uint64_t bytes = 0;
    const uint64_t S = uint64_t(std::max(1, rs.out_scale));
    // Widened to 64 bits before multiplying, since several tiles at a high scale exceed 32 bits. A
    // tile 512 columns wide at 4x counts as 32 MiB.
    for (int32_t i = 0; i < rs.tile_n; ++i) bytes += uint64_t(rs.tiles[i].x1 - rs.tiles[i].x0) * S * S * 4096;
    out->hires_window_mib = int32_t(bytes / kMiB);
    // Carries dyn_ceiling, not rs.alloc_scale; the scale really allocated for full VRAM shows only
    // in fbo_w and fbo_h.
    out->alloc_scale = ok ? rs.dyn_ceiling : 0;
    out->scale_ceiling = scale_ceiling();
    // Without a window there is no drawable to measure, so its size keeps the initial values.
    if (rs.ctx && platform::gl_context_has_window(rs.ctx))
        platform::gl_drawable_size(rs.ctx, &out->drawable_w, &out->drawable_h);
    return ok;
}

int32_t gl_renderer_fmv_hd_debug_json(char* buffer, int32_t size)
{
    gl_renderer_render_thread_sync("fmv_hd_debug_json");
    return fmv_hd_debug_json(buffer, size);
}

}  // extern "C"
