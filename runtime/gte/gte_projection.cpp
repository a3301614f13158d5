/*
 * Projects a GTE vertex from model space into the screen FIFOs, applying host-side changes to
 * field of view, aspect ratio and camera on the way. The setters near the end store those changes
 * in file-level state, which the projection reads for each vertex. A vertex passes through
 * rotation, the Z FIFO, the divide and the screen clamp, and the unclamped results then feed the
 * precision shadow and the geometry cache. H and the screen offsets also go out through a
 * sequence-counted capture, which a reader polls and which yields nothing until a vertex has been
 * projected after enabling.
 */
#include "runtime/gte/gte_projection.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <numeric>

#include "runtime/gte/gte_hooks.h"
#include "runtime/gte/host_services.h"
#include "runtime/bus/setup_services.h"
#include "runtime/gte/gte_internal.h"
#include "runtime/gte/gte_precision.h"

namespace Lumivane::GTE {

namespace {

// Compared with entries already masked to 29 bits, so 0x9FFFFFF8 in a configured list also
// matches. One match puts every vertex under the dome rule.
constexpr uint32_t DOME_ALL_SITES = 0x1FFFFFF8u;
constexpr int DOME_SITE_CAP = 32;
constexpr int DOME_PROBE_CAP = 48;

// Each num/den pair means "off" when both halves are equal; the setters keep denominators positive
// because they are divided by.
int32_t s_h_scale_num = 1, s_h_scale_den = 1;
int32_t s_ws_xnum = 1, s_ws_xden = 1;
int32_t s_ws_suppress = 0;
int32_t s_ws_far_threshold = 900;
int32_t s_ws_dome_on = 0, s_ws_dome_num = 1, s_ws_dome_den = 1;
uint32_t s_ws_dome_call_sites[DOME_SITE_CAP];
int32_t s_ws_dome_call_sites_n = 0;
// The minimum starts high so that the first sample replaces it; the getter reports 0 while the
// count is 0.
uint32_t s_ws_sz_min = 0x7FFFFFFF, s_ws_sz_max = 0, s_ws_sz_n = 0;
int32_t s_ws_sz_far = 0;

struct DomeProbeEntry {
    uint32_t site, count, max_sz;
};
int32_t s_dome_probe_on = 0;
int32_t s_dome_probe_thr = 4000;
DomeProbeEntry s_dome_probe[DOME_PROBE_CAP];

RenderPose s_render_pose{};
// Derived from s_render_pose by gte_render_pose_set; nonzero only for an enabled pose whose
// rotation is not the identity.
uint8_t s_render_rotate = 0;
int32_t s_render_view[3] = {0, 0, 0};

// Published {control, H, OFX, OFY} under a sequence counter for the render thread.
struct ProjectionCapture {
    // Bit 0 is the enable flag; the bits above it form a generation that advances at each toggle.
    std::atomic<uint32_t> control{0};
    // Odd while a tuple is being written, even when it is complete.
    std::atomic<uint32_t> seq{0};
    std::atomic<int32_t> ctl{0}, h{0}, ofx{0}, ofy{0};
    // Writer-side copy of the last published tuple, used to skip unchanged vertices; the reader
    // does not touch it.
    uint32_t last[4] = {0, 0, 0, 0};
    bool published = false;
} s_postfx_projection;

bool s_netplay_warned = false;

struct Ratio {
    int32_t num = 1, den = 1;
    bool identity() const { return num == den; }
};

// Division truncates toward zero: -7 at 3/4 gives -21/4 = -5.
int64_t scale_by(int64_t x, Ratio r) { return r.identity() ? x : x * r.num / r.den; }

bool pose_uses_matrix()
{
    return s_render_pose.use_matrix && s_render_pose.projective && gte_neighbour_hooks().render_projective_enabled();
}

void note_far_stats(uint32_t sz3)
{
    if (!detail::side_effects_live()) return;
    s_ws_sz_min = std::min(s_ws_sz_min, sz3);
    s_ws_sz_max = std::max(s_ws_sz_max, sz3);
    ++s_ws_sz_n;
    // Widened to signed 64 bits so that a negative threshold counts every vertex as far instead of
    // turning into a huge unsigned value.
    if (int64_t(sz3) >= s_ws_far_threshold) ++s_ws_sz_far;
}

// Horizontal ratio applied to one projected vertex (1/1 when none).
Ratio horizontal_ratio(uint32_t sz3)
{
    bool dome_all = false;
    for (int i = 0; i < s_ws_dome_call_sites_n; ++i) dome_all |= s_ws_dome_call_sites[i] == DOME_ALL_SITES;
    bool ws_ratio = s_ws_xnum != s_ws_xden;
    if (!ws_ratio && !s_ws_dome_on && !dome_all) return {};
    bool native43 = gte_neighbour_hooks().ws_present_native_43() != 0;
    bool ws = ws_ratio && !native43;
    // stats_done tells the rule that the caller has already recorded this depth, so one vertex is
    // not counted twice.
    auto dome_rule = [&](bool stats_done) -> Ratio {
        if (!s_ws_dome_on || s_ws_dome_num == s_ws_dome_den || native43) return {};
        if (!stats_done) note_far_stats(sz3);
        if (int64_t(sz3) >= s_ws_far_threshold) return {s_ws_dome_num, s_ws_dome_den};
        return {};
    };
    // The all-sites marker takes precedence over the widescreen ratio: near vertices, and all
    // vertices while the dome is off, get 1/1.
    if (dome_all) return dome_rule(false);
    // With suppression on, only vertices nearer than the threshold keep the widescreen ratio. At
    // the default 900, depth 899 is squeezed while 900 falls to the dome rule.
    if (ws && s_ws_suppress) {
        note_far_stats(sz3);
        if (int64_t(sz3) >= s_ws_far_threshold) return dome_rule(true);
        return {s_ws_xnum, s_ws_xden};
    }
    if (ws) return {s_ws_xnum, s_ws_xden};
    return dome_rule(false);
}

void dome_probe_note(uint32_t sz3)
{
    if (!s_dome_probe_on || int64_t(sz3) < s_dome_probe_thr || !detail::side_effects_live()) return;
    // The GTE has no call-site input, so every probe records under site 0.
    for (DomeProbeEntry& e : s_dome_probe) {
        // With site fixed at 0 the first entry matches each time, so a single slot gathers the
        // whole count and the largest depth.
        if (e.count == 0 || e.site == 0) {
            e.site = 0;
            ++e.count;
            e.max_sz = std::max(e.max_sz, sz3);
            return;
        }
    }
}

void capture_projection(uint32_t h, int32_t ofx, int32_t ofy)
{
    ProjectionCapture& c = s_postfx_projection;
    uint32_t ctl = c.control.load(std::memory_order_relaxed);
    if (!(ctl & 1) || !detail::side_effects_live()) return;
    uint32_t tuple[4] = {ctl, h, uint32_t(ofx), uint32_t(ofy)};
    // The control word is part of the comparison, so a toggle forces a new publication even when H
    // and the offsets have not changed.
    if (c.published && std::equal(tuple, tuple + 4, c.last)) return;
    c.seq.fetch_add(1, std::memory_order_acq_rel);
    c.h.store(int32_t(h), std::memory_order_relaxed);
    c.ofx.store(ofx, std::memory_order_relaxed);
    c.ofy.store(ofy, std::memory_order_relaxed);
    c.ctl.store(int32_t(ctl), std::memory_order_relaxed);
    c.seq.fetch_add(1, std::memory_order_release);
    std::copy_n(tuple, 4, c.last);
    c.published = true;
}

// Re-checks a replaced sum against the 44-bit range and wraps it.
int64_t recheck_sum(GTEState* s, int ch, int64_t v)
{
    return detail::a44(s, ch, 0, v);
}

// The limits are -4096 and just under 4096 pixels in 16.16, wider than the GTE's -1024..1023, so
// the shadow keeps positions that the FIFO clamps.
int32_t clamp_shadow(int64_t v) { return int32_t(std::clamp<int64_t>(v, -0x10000000LL, 0x0FFFFFFFLL)); }

}  // namespace

// Returns the H used for the divide. Zero stays zero, and a nonzero H never scales down to zero: 1
// at 1/4 gives a product of 1, below 4, so the result is 1. The upper end saturates at 0xFFFF.
// During netplay the guest value passes through unscaled.
uint32_t gte_h_scaled(uint32_t h)
{
    h &= 0xFFFF;
    if (s_h_scale_num == s_h_scale_den || h == 0) return h;
    if (g_host_services.psx_netplay_active()) {
        if (!s_netplay_warned) {
            s_netplay_warned = true;
            std::fputs("lumivane: fov_scale ignored while netplay is active\n", stderr);
        }
        return h;
    }
    int64_t prod = int64_t(h) * s_h_scale_num;
    if (prod < s_h_scale_den) return 1;
    return uint32_t(std::min<int64_t>(prod / s_h_scale_den, 0xFFFF));
}

// Reports the configured ratio, before the native 4:3 hook or the far-depth rules have their say.
void gte_ws_ratio(int32_t* num, int32_t* den)
{
    if (num) *num = s_ws_xnum;
    if (den) *den = s_ws_xden;
}

namespace detail {

// Processes vertex i and pushes one entry to each FIFO, so callers must run vertices in order.
// Guest registers and flags are updated throughout; host shadow data is written only near the end,
// when side effects are live.
void project_vertex(GTEState* s, uint32_t c, int i, bool depth_cue)
{
    const int sh = shift_of(c);
    const bool lm = cmd::lm(c);
    const GTEVertex& v = s->v[i];
    const bool custom_matrix = pose_uses_matrix();

    // Step 1: translation (plus view offsets) and rotation through 44 bits.
    int64_t S[3];
    for (int k = 0; k < 3; ++k) {
        int64_t t = s->tr[k];
        // The rotation path adds the view after rotating and the matrix path adds its own t, so
        // the offset belongs here only when neither runs.
        if (!s_render_rotate && !custom_matrix) t += s_render_view[k];
        // Sums carry 12 fraction bits: translation is shifted up to match products with rt, where
        // 4096 is 1.0. Each partial sum goes through a44, so the order of additions affects the
        // overflow flags.
        int64_t acc = a44(s, k + 1, 0, t << 12);
        acc = a44(s, k + 1, acc, int64_t(s->rt[k * 3 + 0]) * v.x);
        acc = a44(s, k + 1, acc, int64_t(s->rt[k * 3 + 1]) * v.y);
        acc = a44(s, k + 1, acc, int64_t(s->rt[k * 3 + 2]) * v.z);
        S[k] = acc;
    }
    // The matrix wins when a rotation is also set. Its entries use 1.0 as unity, so only t needs
    // the factor 4096.
    if (custom_matrix) {
        const double* m = s_render_pose.m;
        int64_t n[3];
        for (int k = 0; k < 3; ++k)
            n[k] = std::llround(m[k * 3] * double(S[0]) + m[k * 3 + 1] * double(S[1]) + m[k * 3 + 2] * double(S[2]) +
                                s_render_pose.t[k] * 4096.0);
        for (int k = 0; k < 3; ++k) S[k] = recheck_sum(s, k + 1, n[k]);
    } else if (s_render_rotate) {
        const int32_t* r = s_render_pose.rot;
        // Results are collected separately because each row needs all three original sums; writing
        // S in place would feed changed values to the next row.
        int64_t n[3];
        for (int k = 0; k < 3; ++k)
            n[k] = ((r[k * 3] * S[0] + r[k * 3 + 1] * S[1] + r[k * 3 + 2] * S[2]) >> 12) +
                   int64_t(s_render_pose.view[k]) * 0x1000;
        for (int k = 0; k < 3; ++k) S[k] = recheck_sum(s, k + 1, n[k]);
    }

    // Step 2: MAC and IR; IR3's flag follows the >> 12 value, not the clamp.
    for (int k = 0; k < 3; ++k) s->mac[k + 1] = int32_t(S[k] >> sh);
    const int32_t lo = lm ? 0 : -0x8000;
    sat_ir(s, 1, lo);
    sat_ir(s, 2, lo);
    s->ir[3] = int16_t(std::clamp(s->mac[3], lo, 0x7FFF));
    // With a shift of 0, S[2] = 0x10000 makes MAC3 65536 and clamps IR3 to 32767, yet z12 is 16
    // and the flag stays clear.
    const int64_t z12 = S[2] >> 12;
    if (z12 < -0x8000 || z12 > 0x7FFF) s->flag |= flag::IR3_SAT;

    // Step 3: screen Z FIFO.
    s->sz[0] = s->sz[1];
    s->sz[1] = s->sz[2];
    s->sz[2] = s->sz[3];
    uint32_t sz3;
    if (z12 < 0) {
        sz3 = 0;
        s->flag |= flag::SZ3_OTZ_SAT;
    } else if (z12 > 0xFFFF) {
        sz3 = 0xFFFF;
        s->flag |= flag::SZ3_OTZ_SAT;
    } else {
        sz3 = uint32_t(z12);
    }
    s->sz[3] = uint16_t(sz3);

    // Step 4: divide with the scaled H.
    const uint32_t hs = gte_h_scaled(s->h);
    const int64_t q = gte_divide(hs, sz3, &s->flag);

    // Step 5: screen position with the horizontal ratio.
    const Ratio ratio = horizontal_ratio(sz3);
    dome_probe_note(sz3);
    capture_projection(hs, s->ofx, s->ofy);
    // X and Y are 16.16 pixels. With H 256 and depth 512, q is 0x8000, so IR1 = 100 lands 50
    // pixels from OFX. Only X takes the horizontal ratio.
    int64_t X = scale_by(q * s->ir[1], ratio) + s->ofx;
    int64_t Y = q * s->ir[2] + s->ofy;
    // Depth 0 cannot be divided by, so such a vertex keeps the result of the ordinary divide even
    // under a projective pose.
    const bool projective = s_render_pose.projective && sz3 != 0;
    const bool gpu_projective = s_render_pose.projective && gte_neighbour_hooks().render_projective_enabled();
    const double k_ref = s_render_pose.h_ref ? double(hs) / double(s_render_pose.h_ref) : 1.0;
    // Replaces X and Y entirely, so the horizontal ratio no longer applies; scale_x and scale_y
    // take its place. A nonzero h_ref rescales by hs / h_ref, which lets the field-of-view setting
    // still act.
    if (projective) {
        const RenderPose& p = s_render_pose;
        X = int64_t(s->ir[1]) * p.scale_x / int64_t(sz3);
        Y = int64_t(s->ir[2]) * p.scale_y / int64_t(sz3);
        if (p.h_ref) {
            X = X * int64_t(hs) / p.h_ref;
            Y = Y * int64_t(hs) / p.h_ref;
        }
        X += int64_t(s->ofx) + p.off_x;
        Y += int64_t(s->ofy) + p.off_y;
        // Recomputes from the unclamped sums, so saturated IR values do not bend the position. The
        // 12 fraction bits cancel in S[0] / S[2], and S[2] > 4095 keeps the depth at 1.0 or more.
        if (!lm && cmd::sf(c) && gpu_projective && S[2] > 4095) {
            X = std::llround(double(p.scale_x) * double(S[0]) / double(S[2]) * k_ref) + s->ofx + p.off_x;
            Y = std::llround(double(p.scale_y) * double(S[1]) / double(S[2]) * k_ref) + s->ofy + p.off_y;
        }
    }
    // Checked before the screen clamp, since overflow must be judged on the full sum.
    check_mac0(s, X);
    check_mac0(s, Y);

    // Step 6: clamp and push the XY FIFO.
    int64_t sx = X >> 16, sy = Y >> 16;
    if (sx < -0x400 || sx > 0x3FF) {
        sx = std::clamp<int64_t>(sx, -0x400, 0x3FF);
        s->flag |= flag::SX2_SAT;
    }
    if (sy < -0x400 || sy > 0x3FF) {
        sy = std::clamp<int64_t>(sy, -0x400, 0x3FF);
        s->flag |= flag::SY2_SAT;
    }
    s->sxy[0] = s->sxy[1];
    s->sxy[1] = s->sxy[2];
    // Entry 3 mirrors the newest entry, so both must be written together.
    s->sxy[2] = s->sxy[3] = pack16(int32_t(sx), int32_t(sy));

    // Step 7: side effects for widescreen, the precision shadow and the caches.
    gte_neighbour_hooks().ws_note_gte_sxy(uint32_t(sx), uint32_t(sy));
    if (side_effects_live()) {
        // Needs sf set because the record below pairs MAC1 and MAC2 with a depth taken from S[2]
        // >> 12; unshifted MACs would be 4096 times too large.
        const bool tracked = pgxp_projection_tracking() && !lm && cmd::sf(c);
        if (projective) {
            pgxp_gte_push_sxy(clamp_shadow(X), clamp_shadow(Y), uint16_t(sz3), s->sxy[2]);
        } else {
            int32_t px = clamp_shadow(X), py = clamp_shadow(Y);
            if (g_pgxp_active && pgxp_preserve_projection()) {
                int32_t qx, qy;
                int32_t r = pgxp_project_precise(S[0], S[1], S[2], sh, s->ir[1], s->ir[2], sz3, hs, s->ofx, s->ofy,
                                                 ratio.num, ratio.den, &qx, &qy);
                // Result 2 is pushed as it is and marked with its unclamped depth. Result 1 must
                // first be accepted against the packed integer position; otherwise the clamped
                // integer-path X and Y are used.
                if (r == 2) {
                    pgxp_gte_push_sxy(qx, qy, uint16_t(sz3), s->sxy[2]);
                    pgxp_gte_mark_unclamped(float(S[2] >> 12));
                } else if (r == 1 && pgxp_ppp_accept(qx, qy, s->sxy[2])) {
                    pgxp_gte_push_sxy(qx, qy, uint16_t(sz3), s->sxy[2]);
                } else {
                    pgxp_gte_push_sxy(px, py, uint16_t(sz3), s->sxy[2]);
                }
            } else {
                pgxp_gte_push_sxy(px, py, uint16_t(sz3), s->sxy[2]);
            }
            if (tracked) {
                float w = float(S[2] >> 12);
                // Homogeneous pixel coordinates: dividing the first two values by w gives the
                // screen position, including the offsets.
                float rec[4] = {
                    w * float(s->ofx) / 65536.0f + float(scale_by(int64_t(s->mac[1]) * hs, ratio)),
                    w * float(s->ofy) / 65536.0f + float(int64_t(hs) * s->mac[2]),
                    w,
                    float(hs) / 2.0f,
                };
                pgxp_gte_set_projection(rec);
            }
        }
        geom_cache_write(int32_t(sx), int32_t(sy), X, Y);
        // Must follow the record above, which it overwrites: that one is built from H and the
        // ratio and knows nothing of the pose's scale and offsets.
        if (s_render_pose.projective && gpu_projective && tracked) {
            const RenderPose& p = s_render_pose;
            float w = float(double(S[2]) / 4096.0);
            float rec[4] = {
                float(double(int64_t(p.off_x) + s->ofx) / 65536.0 * w +
                      double(S[0]) / 4096.0 * (double(p.scale_x) / 65536.0 * k_ref)),
                float(double(int64_t(p.off_y) + s->ofy) / 65536.0 * w +
                      double(S[1]) / 4096.0 * (double(p.scale_y) / 65536.0 * k_ref)),
                w,
                1.0f,
            };
            pgxp_gte_set_projection(rec);
        }
    }

    // Step 8: depth cue.
    if (depth_cue) {
        // The flag and IR0 come from the full 64-bit sum, while MAC0 keeps its low 32 bits. A sum
        // of 0x2000000 gives 0x2000 after the shift, so IR0 becomes 0x1000 and the flag is set.
        int64_t m0 = q * s->dqa + s->dqb;
        check_mac0(s, m0);
        s->mac[0] = int32_t(m0);
        int64_t ir0 = m0 >> 12;
        if (ir0 < 0 || ir0 > 0x1000) s->flag |= flag::IR0_SAT;
        s->ir[0] = int16_t(std::clamp<int64_t>(ir0, 0, 0x1000));
    }
}

}  // namespace detail

}  // namespace Lumivane::GTE

using namespace Lumivane::GTE;

extern "C" {

// A non-positive argument on either side resets the scale to 1/1; the return value is 1 in both
// cases.
int32_t gte_set_fov_scale(int32_t num, int32_t den)
{
    if (num <= 0 || den <= 0) num = den = 1;
    s_h_scale_num = num;
    s_h_scale_den = den;
    return 1;
}

void gte_set_display_aspect(int32_t w, int32_t h)
{
    if (w <= 0 || h <= 0) {
        s_ws_xnum = s_ws_xden = 1;
        return;
    }
    // The squeeze is 4:3 divided by the display aspect: 16:9 gives 36/48 = 3/4, while 4:3 gives
    // 1/1, which turns it off. A reduced ratio too large for 32 bits also falls back to 1/1.
    int64_t num = 4LL * h, den = 3LL * w;
    int64_t g = std::gcd(num, den);
    num /= g;
    den /= g;
    if (num > INT32_MAX || den > INT32_MAX) num = den = 1;
    s_ws_xnum = int32_t(num);
    s_ws_xden = int32_t(den);
}

int32_t gte_ws_set_suppress(int32_t on)
{
    s_ws_suppress = on != 0;
    return s_ws_suppress;
}

void gte_ws_set_far_threshold(int32_t threshold) { s_ws_far_threshold = threshold; }

int32_t gte_ws_get_far_threshold(void) { return s_ws_far_threshold; }

// Reading also resets, so each call covers the vertices since the previous one, even if some
// pointers are null.
void gte_ws_get_sz_stats(uint32_t* min, uint32_t* max, uint32_t* count, int32_t* far)
{
    if (min) *min = s_ws_sz_n ? s_ws_sz_min : 0;
    if (max) *max = s_ws_sz_max;
    if (count) *count = s_ws_sz_n;
    if (far) *far = s_ws_sz_far;
    s_ws_sz_min = 0x7FFFFFFF;
    s_ws_sz_max = s_ws_sz_n = 0;
    s_ws_sz_far = 0;
}

void gte_ws_set_dome_expand(int32_t on, int32_t a, int32_t b)
{
    s_ws_dome_on = on != 0;
    // Accepts only aspects wider than 4:3. For 16:9, 36 < 48 holds and the ratio becomes 48/36 =
    // 4/3, the inverse of the widescreen squeeze. Anything else leaves 1/1, which the dome rule
    // treats as off.
    if (a > 0 && b > 0 && 4LL * b < 3LL * a) {
        int64_t num = 3LL * a, den = 4LL * b;
        int64_t g = std::gcd(num, den);
        s_ws_dome_num = int32_t(num / g);
        s_ws_dome_den = int32_t(den / g);
    } else {
        s_ws_dome_num = s_ws_dome_den = 1;
    }
}

// Replaces the whole list; null or a non-positive count clears it, and entries past the 32nd are
// dropped.
void gte_ws_configure_dome_sites(const uint32_t* sites, int32_t n)
{
    if (!sites || n <= 0) {
        s_ws_dome_call_sites_n = 0;
        return;
    }
    s_ws_dome_call_sites_n = std::min(n, DOME_SITE_CAP);
    for (int i = 0; i < s_ws_dome_call_sites_n; ++i) s_ws_dome_call_sites[i] = sites[i] & 0x1FFFFFFF;
}

void gte_dome_probe(int32_t on, int32_t threshold)
{
    if (threshold > 0) s_dome_probe_thr = threshold;
    // Cleared only on the change from off to on, so the threshold can be altered mid-run and
    // results remain readable after stopping.
    if (on && !s_dome_probe_on) std::fill(std::begin(s_dome_probe), std::end(s_dome_probe), DomeProbeEntry{});
    s_dome_probe_on = on != 0;
}

// Returns the number of used entries, limited by capacity. Null arrays are skipped but their
// entries still count, and nothing is reset.
int32_t gte_dome_probe_dump(int32_t* sites, int32_t* counts, int32_t* max_sz, int32_t capacity)
{
    int32_t n = 0;
    for (const DomeProbeEntry& e : s_dome_probe) {
        if (!e.count) continue;
        if (n >= capacity) break;
        if (sites) sites[n] = int32_t(e.site);
        if (counts) counts[n] = int32_t(e.count);
        if (max_sz) max_sz[n] = int32_t(e.max_sz);
        ++n;
    }
    return n;
}

void gte_render_pose_set(const RenderPose* pose)
{
    if (!pose) return;
    s_render_pose = *pose;
    const int32_t* r = pose->rot;
    bool identity = r[0] == 4096 && r[4] == 4096 && r[8] == 4096 && r[1] == 0 && r[2] == 0 && r[3] == 0 &&
                    r[5] == 0 && r[6] == 0 && r[7] == 0;
    // An identity rotation needs no second pass: adding the view to the translation in
    // project_vertex gives the same sum.
    s_render_rotate = pose->enabled && !identity;
    std::copy_n(pose->view, 3, s_render_view);
}

void gte_render_pose_get(RenderPose* pose)
{
    if (pose) *pose = s_render_pose;
}

// Updates both copies because the rotating path reads the pose's view and the plain path reads
// s_render_view.
void gte_render_view_set(const int32_t view[3])
{
    if (!view) return;
    std::copy_n(view, 3, s_render_pose.view);
    std::copy_n(view, 3, s_render_view);
}

void gte_render_view_get(int32_t view[3])
{
    if (view) std::copy_n(s_render_view, 3, view);
}

// Returns the previous control word, not a plain boolean; bit 0 holds the old state.
uint32_t gte_postfx_projection_enable(int32_t on)
{
    ProjectionCapture& c = s_postfx_projection;
    uint32_t old = c.control.load();
    // Adding 2 starts a new generation: from 0, enabling gives 3, disabling 4 and enabling again
    // 7. Repeating the current state changes nothing.
    if (uint32_t(on != 0) != (old & 1)) c.control.store(((old & ~1u) + 2) | uint32_t(on != 0));
    return old;
}

// Returns 1 with H, OFX and OFY, or 0 with out untouched when capture is off or three attempts
// find no consistent tuple. H is the scaled value used for the divide.
int32_t gte_postfx_projection_read(int32_t out[3])
{
    if (!out) return 0;
    ProjectionCapture& c = s_postfx_projection;
    for (int attempt = 0; attempt < 3; ++attempt) {
        uint32_t ctl = c.control.load(std::memory_order_acquire);
        if (!(ctl & 1)) return 0;
        uint32_t s0 = c.seq.load(std::memory_order_acquire);
        if (s0 & 1) continue;
        int32_t h = c.h.load(std::memory_order_relaxed);
        int32_t ofx = c.ofx.load(std::memory_order_relaxed);
        int32_t ofy = c.ofy.load(std::memory_order_relaxed);
        uint32_t stored = uint32_t(c.ctl.load(std::memory_order_relaxed));
        // Keeps the relaxed loads above ahead of the second sequence check, which would otherwise
        // prove nothing about them.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (c.seq.load(std::memory_order_relaxed) != s0) continue;
        // A tuple stored under an older control word predates the last toggle and is refused, even
        // if it was read whole.
        if (stored != ctl || c.control.load(std::memory_order_acquire) != ctl) continue;
        out[0] = h;
        out[1] = ofx;
        out[2] = ofy;
        return 1;
    }
    return 0;
}

}  // extern "C"
