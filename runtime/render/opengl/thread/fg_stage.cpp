// The render thread's frame-generation stage: while frame generation is on,
// executed commands are captured into one list per displayed frame, and each
// replayed present decides from the last two complete lists whether frames
// can be generated before the next real one. Frame generation switches the
// stage on; until it does, the render thread runs with the stage off.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "runtime/render/opengl/gl_internal.h"
#include "runtime/render/opengl/thread/fg_camfit.h"
#include "runtime/render/opengl/thread/fg_frames.h"
#include "runtime/render/opengl/thread/fg_pacing.h"
#include "runtime/textures/gpu_hd_textures.h"

using namespace glr;
using namespace fgr;

namespace {

// At most this many display buffers are remembered; note_buffer drops the oldest one when a
// further origin turns up.
constexpr int32_t kBuffers = 4;
// Starting capacity of a list's byte store. grow doubles it as needed and empty keeps it, so a
// list stops allocating once it has held its largest frame.
constexpr uint64_t kListBytes = 0x100000;
constexpr uint32_t kListRecords = 8192;

// One captured triangle with the geometry source sent ahead of it.
struct RawPrim {
    // Index of the command in its capture list, which lets build_prims fill prim_of for the
    // replay.
    int32_t cmd;
    // Covers the look of the triangle without its positions, so the same triangle hashes alike
    // after it has moved; build_prims mixes in the drawing area later.
    uint32_t hash;
    // Stay zero when no source matched the triangle; unplaced_share reads three zeros as "no
    // source".
    uint32_t src[3];
    float sx[3], sy[3];
    float p[3][3];
    float h[3];
    // Zero stands for "no depth": capture_triangle stores 0 for a depth below 1.
    float pz[3];
    // Drawing area in force at capture as left, top, right, bottom, with the right and bottom
    // edges inclusive.
    int32_t area[4];
};

// The geometry-source command's payload: ids, screen x/y pairs, camera-space
// positions and projection-plane distances of a triangle's three vertices.
struct FgSourceCommand {
    uint32_t ids[3];
    float screen[6];
    float pos[9];
    float dist[3];
};
// gl_renderer_fg_source records this struct as 21 integers and fg_stage_capture copies it back
// bytewise, so its size has to stay 21 words.
static_assert(sizeof(FgSourceCommand) == 84);

struct Rect {
    int32_t x, y, w, h;
};

// State of the capture side. Lists change roles by index, never by copying: cur is being filled,
// newer and older are the last two closed ones, and -1 means there is none yet.
struct Stage {
    int32_t on = 0;
    CaptureList lists[kLists];
    int32_t cur = 0, older = -1, newer = -1;
    Rect buf[kBuffers] = {};
    // cur_buf indexes buf and is -1 while it is not known which buffer the current commands draw
    // into.
    int32_t nbuf = 0, cur_buf = -1;
    // broken is only a mark left by a context release; the next present acts on it by invalidating
    // the closed lists.
    int32_t have_last = 0, partial = 0, broken = 0;
    // Origin of the picture shown last. A present with the same origin counts as a repeat, not as
    // a flip.
    int32_t last_x = -1, last_y = -1;
    uint64_t flips = 0, duplicates = 0, flushed = 0, skipped = 0, captured = 0, raw = 0;
    std::vector<RawPrim> raw_prims;
    FgSourceCommand source{};
    // These flags announce data for one triangle. The next triangle captured uses and clears them,
    // so nothing leaks onto a later one.
    bool source_valid = false, precise_valid = false, depth_valid = false;
    float precise[6] = {}, depth[3] = {};
    uint64_t src_triangles = 0;
    const char* noplan = "";
    // Backing store for noplan when its text is formatted; noplan may point into it, so it has to
    // live as long as the stage.
    char noplan_detail[128] = {};
    int32_t pending = 0;
};
Stage fg;

constexpr double kDefaultGuestHz = 59.94;
// Part of a guest frame that real and generated work together may fill; the rest is left as slack.
constexpr double kShare = 0.85;
// Trouble is held against frame generation only when a generated frame was shown within this half
// second.
constexpr uint64_t kRecentNs = 500'000'000;

// Planning: the guards, the rates handed in by the host and the sequence of
// generated frames that holds one real present back.
struct Pacing {
    bool ready = false;
    FgBreaker breaker{};
    // Method the breaker was last set up for; -1 forces the first setup.
    int32_t breaker_method = -1;
    FgCost cost{};
    FgCeiling ceiling{};
    int32_t flip_vb = 1, periods = 0, last_n = 0, last_slots = 0;
    bool have_flip = false;
    double real_ema = 0, real_gpu_ema = 0, fit_s = 0;
    uint64_t last_generated_ns = 0;
    uint64_t noplan_breaker = 0, noplan_behind = 0, noplan_held = 0, noplan_room = 0, sequences = 0;
    uint64_t trips_late = 0, trips_backed_up = 0, trips_behind = 0, ignored_late = 0, ignored_bp = 0;
    uint64_t end_ahead = 0, end_bp = 0, skip_unplaced = 0;
    uint64_t ring_wait_ns = 0, bp_seen = 0;
    const char* last_hold = "";
    double gen_cpu_ms = 0, gen_gpu_ms = 0, last_gen_cpu_s = 0;
    // The running sequence.
    int32_t n = 0, k = 0;
    // Start of the sequence, length of the guest frame, spacing of the frames and time of the next
    // one. k runs from 1 to n for generated frames; k above n means the held real frame is next.
    uint64_t t0_ns = 0, flip_ns = 0, step_ns = 0, due_ns = 0;
    uint64_t end_phase = 0;
    int16_t kept_opcode = 0;
    // Own copy of the held present's payload, since the frame is shown long after the command that
    // brought it has been handled.
    std::vector<uint8_t> kept;
};
Pacing pc;

// GPU time of generated frames: a few queries in flight, read back in order.
struct GenTimers {
    // head and tail count up without wrapping to the array; their difference is the number of
    // queries in flight and the remainder by 4 gives the slot.
    GLuint query[4] = {};
    double cpu_s[4] = {};
    uint32_t head = 0, tail = 0;
    bool made = false;
};
GenTimers gt;

// The camera fit of the last plan and the placement it gives.
struct FitState {
    FgCamFit fit{};
    std::vector<FgVert> verts;
    std::vector<float> xs, ys;
    // True when the older list is the one being placed. generate_frame then swaps the roles of the
    // lists and mirrors the phase.
    bool placement_older = false;
    uint64_t rejected = 0;
    const char* reject_why = "";
    double match_ms = 0;
};
FitState fs;
std::atomic<double> s_guest_hz{kDefaultGuestHz}, s_refresh_hz{0}, s_swap_ema{0}, s_estimate{0};
// Time in seconds on s_clock before which plan_frames plans nothing.
std::atomic<double> s_hold_until{0};
std::atomic<const char*> s_hold_reason{nullptr};
std::atomic<int32_t> s_late{0}, s_method{0};
std::atomic<uint64_t> s_swaps{0}, s_swap_ns_total{0};
FgPace s_pace{};
std::atomic<uint64_t> s_generated{0}, s_real_presents{0};
std::atomic<int32_t> s_forced{0};
// The display periods per flip, for readers on other threads.
std::atomic<int32_t> s_flip_vb{1};
FgCostCounters s_costs;
// Time source of the planning, replaceable through fg_stage_set_clock; it must share its origin
// with the times handed to fg_tick.
uint64_t (*s_clock)(void) = rt_now_ns;

void pacing_ready()
{
    // Setting up again would throw away the measured costs and the ceiling already learned, so it
    // happens once.
    if (pc.ready) return;
    fg_cost_init(&pc.cost, 2, 16);
    fg_ceiling_init(&pc.ceiling, 15, 2);
    pc.ready = true;
}

// The breaker follows the method: reprojection recovers faster than re-drawing.
void breaker_for_method()
{
    pacing_ready();
    const int32_t m = s_method.load();
    // Initialising the breaker forgets its trips, so it is left alone until the method really
    // changes.
    if (pc.breaker_method == m) return;
    if (m == 1)
        fg_breaker_init(&pc.breaker, 0.1, 1, 1);
    else
        fg_breaker_init(&pc.breaker, 0.5, 8, 2);
    pc.breaker_method = m;
}

double seconds(uint64_t ns) { return double(ns) * 1e-9; }

double guest_frame_s()
{
    const double g = s_guest_hz.load();
    // A guest frame lasts as many display periods as the last flip took: 2 periods at 59.94 Hz
    // make about 33.4 ms. A rate of 1 or less falls back to the default, which also keeps the
    // division from zero.
    return pc.flip_vb / (g > 1 ? g : kDefaultGuestHz);
}

// Shows the held-back real frame and ends the sequence.
void fg_present_real(uint64_t now)
{
    if (!fg.pending) return;
    // Cleared before presenting, so a call that comes back in here during the present finds
    // nothing left to show.
    fg.pending = 0;
    rth_present_payload(pc.kept_opcode, pc.kept.data());
    s_real_presents.fetch_add(1);
    pc.due_ns = fg_next_due(pc.due_ns, now, pc.step_ns);
}

// A trip is charged to the sequence now running or, between sequences, to the last plan, which is
// 0 after a present that planned nothing.
int32_t plan_size() { return fg.pending ? pc.n : pc.last_n; }

// One failure report: the breaker (set up for the method) and the ceiling both trip.
void fg_trip(const char* reason, double now)
{
    breaker_for_method();
    // The first letter of the reason picks the counter: "guest late" counts as late, any other
    // text as backed up. A new reason starting with g would be counted as late.
    if (reason[0] == 'g')
        ++pc.trips_late;
    else
        ++pc.trips_backed_up;
    fg_breaker_trip(&pc.breaker, reason, now);
    fg_ceiling_trip(&pc.ceiling, plan_size(), now);
}

// Finished generation timings become cost samples, oldest first.
void drain_timers()
{
    // Stops at the first query without a result, which keeps samples in order and never makes the
    // render thread wait for the GPU.
    while (gt.tail != gt.head) {
        const uint32_t i = gt.tail % 4;
        GLint available = 0;
        gl.GetQueryObjectiv(gt.query[i], GL_QUERY_RESULT_AVAILABLE, &available);
        if (!available) break;
        GLuint64 gpu_ns = 0;
        gl.GetQueryObjectui64v(gt.query[i], GL_QUERY_RESULT, &gpu_ns);
        ++gt.tail;
        // The slower side limits the frame: 3 ms on the GPU and 5 ms on the CPU give a sample of 5
        // ms.
        const double gpu = double(gpu_ns) * 1e-9, cpu = gt.cpu_s[i], sample = std::max(gpu, cpu);
        pc.cost.clamp = s_method.load() == 1;
        fg_cost_add(&pc.cost, sample, pc.fit_s);
        s_estimate.store(pc.cost.estimate);
        s_costs.add(uint64_t(sample * 1e9));
        pc.gen_gpu_ms = gpu * 1e3, pc.gen_cpu_ms = cpu * 1e3;
    }
}

bool timers_available() { return gl.GenQueries && gl.BeginQuery && gl.GetQueryObjectui64v; }

// The queries belong to the context: a later context starts with none in flight.
void timers_free()
{
    // The record is reset even when nothing could be deleted, so query names from the old context
    // are not used in the next one.
    if (gt.made && gl.DeleteQueries) gl.DeleteQueries(4, gt.query);
    gt = GenTimers{};
}

// The guards that run at every real present before the lists are checked.
void pacing_guards(uint64_t now_ns, bool stale)
{
    // The breaker has to match the method before any trip below reaches it. This pass also
    // prepares last_slots and fit_s, which plan_frames reads, so it must run first at each real
    // present.
    breaker_for_method();
    const double now = seconds(now_ns);
    const bool recent = pc.last_generated_ns && now_ns - pc.last_generated_ns < kRecentNs;
    // Reading the flag clears it, so several late reports between two presents lead to one trip.
    if (s_late.exchange(0)) {
        // Under reprojection a generated frame that took less than 3 ms of CPU time is not blamed
        // for the guest being late.
        if (recent && !(s_method.load() == 1 && pc.last_gen_cpu_s < 0.003))
            fg_trip("guest late", now);
        else
            ++pc.ignored_late;
    }
    if (const char* hold = s_hold_reason.exchange(nullptr)) pc.last_hold = hold;
    RtStats st{};
    rt_get_stats(&st);
    const uint64_t waited = st.frame_wait_ns + st.space_wait_ns;
    // The wait counters are running totals, so only the growth since the last present counts. The
    // min turns a total that went backwards into zero rather than a huge unsigned difference.
    const double d = seconds(waited - std::min(waited, pc.ring_wait_ns));
    pc.ring_wait_ns = waited;
    const double g = s_guest_hz.load() > 1 ? s_guest_hz.load() : kDefaultGuestHz;
    // A wait counts as backed up beyond a quarter of the guest frame: about 8.3 ms for two periods
    // at 59.94 Hz. Shorter waits are only counted.
    if (d > pc.flip_vb * 0.25 / g) {
        if (recent)
            fg_trip("queue backed up", now);
        else
            ++pc.ignored_bp;
    } else if (d > 0) {
        ++pc.ignored_bp;
    }
    // Falling behind lowers the ceiling but leaves the breaker closed, so a smaller plan remains
    // possible.
    if (stale && recent) {
        ++pc.trips_behind;
        fg_ceiling_trip(&pc.ceiling, plan_size(), now);
    }
    const double frame_s = guest_frame_s();
    pc.last_slots = fg_slots(frame_s, s_refresh_hz.load());
    const double swap = s_swap_ema.load();
    // Time left for generated frames. With a 33.4 ms frame, 4 ms real cost per period over two
    // periods and 0.5 ms per swap: 28.4 - 8.5 - 0.5 = 19.4 ms.
    pc.fit_s = kShare * frame_s - (pc.flip_vb * pc.real_ema + swap) - swap;
    // Comes after fit_s is updated, because each drained sample is judged against it.
    if (timers_available()) drain_timers();
}

// The number of generated frames for the guest frame just closed, 0 for none.
int32_t plan_frames(uint64_t now_ns, bool stale)
{
    const double now = seconds(now_ns);
    const double frame_s = guest_frame_s(), refresh = s_refresh_hz.load();
    const int32_t slots = pc.last_slots;
    // Forced mode passes over the breaker, holds and costs. One slot is kept for the real frame,
    // so 3 slots give 2 generated frames, and there is at least one even with no slot to spare.
    if (s_forced.load()) return std::max(slots - 1, 1);
    const double swap = s_swap_ema.load();
    const double real = pc.flip_vb * pc.real_ema + swap;
    const bool held = now < s_hold_until.load();
    int32_t n = 0;
    if (!held && !stale && fg_breaker_open(&pc.breaker, now)) {
        pc.cost.clamp = s_method.load() == 1;
        const double estimate = fg_cost_estimate(&pc.cost, now, pc.fit_s);
        s_estimate.store(estimate);
        // Without an estimate the cost stays zero instead of becoming the bare swap time, which
        // would pass for a measured cost.
        const double gen = estimate > 0 ? estimate + swap : 0;
        n = fg_plan(fg_ceiling_get(&pc.ceiling, now), frame_s, fg_plan_hz(frame_s, refresh), real, gen, kShare);
    }
    if (n > 0) return n;
    // The reasons are tried in a fixed order and only the first is counted, so the four counters
    // add up to the number of refused plans.
    if (!fg_breaker_open(&pc.breaker, now)) {
        ++pc.noplan_breaker;
        fg.noplan = "breaker open";
    } else if (stale) {
        ++pc.noplan_behind;
        fg.noplan = "render thread behind";
    } else if (held) {
        ++pc.noplan_held;
        fg.noplan = "held";
    } else {
        ++pc.noplan_room;
        fg.noplan = "no room";
    }
    // Keeps a later trip from being charged to a plan that is no longer in effect.
    pc.last_n = 0;
    return 0;
}

// Fits the camera between the two lists and checks the placement at the first
// generated frame; false when generation must not go ahead.
bool fit_lists(int32_t n)
{
    const uint64_t t0 = s_clock();
    CaptureList& older = fg.lists[fg.older];
    CaptureList& newer = fg.lists[fg.newer];
    FgCamParams prm;
    fg_cam_defaults(&prm);
    const bool reproject = s_method.load() == 1;
    // Reprojection warps a picture instead of drawing it anew, so it takes a partial fit and,
    // below, a lower share of inliers.
    prm.accept_partial = prm.mode = reproject ? 1 : 0;
    if (reproject) prm.min_inlier_share = 0.3f;
    // Working room for three vertices per primitive of the larger list, since the fit may run in
    // either direction; the extra three keep the buffer non-empty when both lists are.
    fs.verts.resize(3 * size_t(std::max(older.prims.count, newer.prims.count)) + 3);
    // Interpolation places the older list when the newer one fits onto it
    // with the camera moving forward; otherwise the newer list.
    const FgPrimList* placement = &older.prims;
    fs.placement_older = true;
    bool ok = !reproject && fg_cam_fit(&newer.prims, &older.prims, &prm, &fs.fit, fs.verts.data()) != 0;
    if (ok) {
        uint32_t best = 0;
        // The view with the most unique matches speaks for the camera; a positive t[2] there is
        // what counts as moving forward.
        for (uint32_t v = 1; v < fs.fit.views; ++v)
            if (fs.fit.view[v].unique > fs.fit.view[best].unique) best = v;
        ok = fs.fit.views > 0 && fs.fit.view[best].t[2] > 0;
    }
    if (!ok) {
        // Fits again the other way round and overwrites the result of the first attempt.
        // Reprojection always takes this path, as its first attempt is skipped.
        placement = &newer.prims;
        fs.placement_older = false;
        ok = fg_cam_fit(&older.prims, &newer.prims, &prm, &fs.fit, fs.verts.data()) != 0;
    }
    // On a wide picture, views spanning the 4:3 width reach over the margins too.
    const CaptureList& shown = fs.placement_older ? older : newer;
    if (ok && newer.display.wide && shown.display.wide_off > 0)
        for (uint32_t v = 0; v < fs.fit.views && v < 4; ++v) {
            float* a = fs.fit.view[v].area;
            // With a width of 320 and a margin of 53, a view from 0 to 319 becomes one from -53 to
            // 372.
            if (a[0] <= 0 && a[2] >= float(shown.display.width - 1))
                a[0] -= float(shown.display.wide_off), a[2] += float(shown.display.wide_off);
        }
    if (ok) {
        fs.xs.resize(3 * size_t(placement->count));
        fs.ys.resize(3 * size_t(placement->count));
        // Trial placement at the first generated frame's fraction: 1/2 for one frame, 1/3 for two.
        // If it has to clamp anything, the whole fit is turned down before a sequence starts.
        fg_cam_place(placement, &fs.fit, fs.verts.data(), fs.xs.data(), fs.ys.data(), nullptr, 1.0 / (n + 1));
        if (fs.fit.clamped) {
            fs.fit.ok = 0;
            fs.fit.reason = "camera passes through geometry";
        }
    }
    fs.match_ms = double(s_clock() - t0) * 1e-6;
    // Goes by the fit's own verdict, which the clamping check may have withdrawn, and not by the
    // local flag.
    if (fs.fit.ok) return true;
    ++fs.rejected;
    fs.reject_why = fs.fit.reason ? fs.fit.reason : "";
    // Forced mode carries on with a rejected fit; generate_frame then passes no fit to the replay
    // and does not warp.
    return s_forced.load() != 0;
}

// The surfaces generated frames are drawn into: one the size of the
// renderer's high-resolution surface and, for wide presents, one the size of
// a wide surface.
struct GenSurface {
    GLuint tex = 0, rb = 0, fbo = 0;
    // What the surface was allocated for, compared against the current settings to decide on a new
    // allocation.
    int32_t scale = 0, width = 0;
};
GenSurface s_gen, s_gen_wide;
int32_t s_drawing = 0;

void gen_surface_free(GenSurface& g)
{
    if (g.fbo) gl.DeleteFramebuffers(1, &g.fbo);
    if (g.rb) gl.DeleteRenderbuffers(1, &g.rb);
    if (g.tex) gl.DeleteTextures(1, &g.tex);
    // With the names zeroed, freeing twice does nothing and the next ensure call allocates again.
    g = GenSurface{};
}

// A fresh surface starts clear and makes the next cost samples unrepresentative.
void fg_surface_warm(GLuint fbo)
{
    gl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
    // A scissor rectangle or a partial stencil mask left over from drawing would limit the clear,
    // so both are lifted first.
    gl.Disable(GL_SCISSOR_TEST);
    gl.ClearColor(0, 0, 0, 0);
    gl.StencilMask(255);
    gl.ClearStencil(0);
    gl.ClearDepth(1);
    gl.Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.Flush();
    pacing_ready();
    pc.cost.clamp = s_method.load() == 1;
    fg_cost_cold(&pc.cost, 2);
}

// Returns with usable surfaces or false. A failed allocation leaves an empty record, so the next
// generated frame tries again.
bool fg_surfaces_ensure(bool wanted_wide)
{
    const int32_t S = rs.hr_scale;
    if (!s_gen.fbo || s_gen.scale != S) {
        gen_surface_free(s_gen);
        if (!hr_alloc_surface(S, &s_gen.tex, &s_gen.rb, &s_gen.fbo)) return s_gen = GenSurface{}, false;
        s_gen.scale = S;
        fg_surface_warm(s_gen.fbo);
    }
    // The wide surface also depends on the wide width, so a new aspect ratio replaces it even at
    // the same scale.
    if (wanted_wide && (!s_gen_wide.fbo || s_gen_wide.scale != S || s_gen_wide.width != wide.w)) {
        gen_surface_free(s_gen_wide);
        if (!wide_alloc_surface(S, &s_gen_wide.tex, &s_gen_wide.rb, &s_gen_wide.fbo))
            return s_gen_wide = GenSurface{}, false;
        s_gen_wide.scale = S, s_gen_wide.width = wide.w;
        fg_surface_warm(s_gen_wide.fbo);
    }
    return true;
}

// The exchange undoes itself when repeated, so generate_frame has to call it in pairs; an early
// return in between would leave the renderer drawing into the wrong surface.
void swap_targets()
{
    std::swap(rs.hr_tex, s_gen.tex);
    std::swap(rs.hr_rb, s_gen.rb);
    std::swap(rs.hr_fbo, s_gen.fbo);
}

void swap_wide(int32_t slot)
{
    std::swap(wide.tex[slot], s_gen_wide.tex);
    std::swap(wide.rb[slot], s_gen_wide.rb);
    std::swap(wide.fbo[slot], s_gen_wide.fbo);
}

// The wide surface holding the picture at display x, -1 when there is none.
int32_t wide_slot_at(int32_t x)
{
    for (int32_t i = 0; i < 4; ++i)
        if (wide.fbo[i] && wide.base[i] == x) return i;
    return -1;
}

// The share of the largest view's area covered by triangles that carry no
// geometry source and no depths, so reprojection cannot place them; small
// elements and what is drawn before the first sourced triangle (backdrops)
// do not count.
double unplaced_share(const CaptureList& l, const FgCamFit& fit)
{
    // Without a command-to-primitive table or a fitted view nothing can be judged, and the frame
    // is let through.
    if (!l.prim_of || fit.views == 0) return 0;
    double largest = 0;
    for (uint32_t v = 0; v < fit.views && v < 4; ++v) {
        const float* a = fit.view[v].area;
        largest = std::max(largest, double(a[2] - a[0]) * double(a[3] - a[1]));
    }
    if (largest <= 0) return 0;
    double sum = 0;
    bool sourced_seen = false;
    for (uint32_t i = 0; i < l.count; ++i) {
        const int32_t p = l.prim_of[i];
        const int16_t op = command_at(l, i).opcode;
        // Only triangle commands are weighed, and only those that build_prims kept for this
        // display buffer.
        if (p < 0 || !((op >= RTH_FLAT_TRI && op <= RTH_SHADED_TEX_TRI) || op == RTH_PROJECTED_TRI)) continue;
        const FgPrim& q = l.prims.items[p];
        if (q.src[0] || q.src[1] || q.src[2]) {
            sourced_seen = true;
            continue;
        }
        // Depths at all three vertices are enough for placement, so only triangles lacking both
        // kinds of data go on.
        if ((q.pz[0] > 0 && q.pz[1] > 0 && q.pz[2] > 0) || !sourced_seen) continue;
        const float w = std::max({q.sx[0], q.sx[1], q.sx[2]}) - std::min({q.sx[0], q.sx[1], q.sx[2]});
        const float h = std::max({q.sy[0], q.sy[1], q.sy[2]}) - std::min({q.sy[0], q.sy[1], q.sy[2]});
        // Small means within 160x120 and under 24 pixels in one direction: 100x20 is left out,
        // while 100x30 and 200x20 both count.
        if (w <= 160 && h <= 120 && (w < 24 || h < 24)) continue;
        // Half the cross product of two edges. A right triangle of 100 by 50 pixels gives 2500,
        // which is about 3.3% of a 320x240 view and over the default limit. Overlapping triangles
        // add up, so the share can exceed 1.
        sum += std::fabs(double(q.sx[1] - q.sx[0]) * (q.sy[2] - q.sy[0]) - double(q.sx[2] - q.sx[0]) * (q.sy[1] - q.sy[0])) / 2;
    }
    return sum / largest;
}

double unplaced_limit()
{
    // The environment is read once, at the first use. Unset or empty gives 2%; 0 refuses a frame
    // with any unplaced area that counts.
    static const double limit = [] {
        const char* v = std::getenv("PSX_FG_MAX_UNPLACED");
        return v && v[0] ? std::atof(v) : 0.02;
    }();
    return limit;
}

// Whether the placement list shows the same picture area as the newer list.
bool same_area(const DisplayRecord& a, const DisplayRecord& b)
{
    // Rows are compared after clipping to 512 lines and y itself is ignored, so two buffers at y 0
    // and y 240, both 240 high, are the same area.
    auto rows = [](const DisplayRecord& d) { return std::min(d.y + d.height, 512) - std::max(d.y, 0); };
    return a.x == b.x && a.width == b.width && rows(a) == rows(b);
}

// Draws and shows generated frame k at the phase; false when it was skipped.
bool generate_frame(double phase)
{
    if (fg.older < 0 || fg.newer < 0) return false;
    const CaptureList& older = fg.lists[fg.older];
    const CaptureList& newer = fg.lists[fg.newer];
    const CaptureList& placement = fs.placement_older ? older : newer;
    const CaptureList& other = fs.placement_older ? newer : older;
    const DisplayRecord& d = newer.display;
    const bool reproject = s_method.load() == 1;
    // The checks come before any drawing and before the surfaces are exchanged, so a skipped frame
    // leaves the renderer's state alone.
    if (!older.valid || !newer.valid || rs.hiw) return false;
    if (d.wide && (wide.w <= 0 || wide.w != d.wide_w)) return false;
    // Elements that reprojection cannot move would stand still in a moving picture, so too large a
    // share of them drops the frame.
    if (reproject && fs.fit.ok && unplaced_share(newer, fs.fit) > unplaced_limit()) {
        ++pc.skip_unplaced;
        return false;
    }
    const int32_t wide_slot = d.wide ? wide_slot_at(d.x) : -1;
    if (d.wide && wide_slot < 0) return false;
    if (!fg_surfaces_ensure(d.wide) || !same_area(placement.display, d)) return false;
    // Drawing still queued belongs to the real surface and has to land there before it is copied
    // from and before the targets change.
    flush_batches(SITE_PUBLIC_FLUSH);
    hiw_flush_queue();
    // The newer picture underneath: what the replay does not cover shows the real frame.
    const int32_t S = rs.hr_scale, x0 = std::max(d.x, 0) * S, y0 = std::max(d.y, 0) * S;
    const int32_t x1 = std::min(d.x + d.width, kVramW) * S;
    const int32_t y1 = std::min(d.y + d.height, kVramH) * S;
    fg_blit2(rs.hr_fbo, s_gen.fbo, x0, y0, x0, y0, x1 - x0, y1 - y0);
    if (wide_slot >= 0) {
        const int32_t ws = rs.out_scale;  // the wide picture's scale, not its allocation's
        gl.Disable(GL_SCISSOR_TEST);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, wide.fbo[wide_slot]);
        gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, s_gen_wide.fbo);
        gl.BlitFramebuffer(0, 0, wide.w * ws, kVramH * ws, 0, 0, wide.w * S, kVramH * S, GL_COLOR_BUFFER_BIT,
                           GL_NEAREST);
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    }
    // The replay runs through the renderer's normal state, so everything it may alter is copied
    // here and put back after it.
    const GpuState saved = gs;
    const WideState saved_wide = wide;
    // Lists the first 18 words by hand; the remaining ones are zero. The wide state is restored
    // from saved_wide instead.
    int32_t saved_state[kStateWords] = {saved.semi_enabled, saved.semi_mode, saved.mask_set, saved.mask_check,
                                        saved.tw_mask_x,    saved.tw_mask_y, saved.tw_off_x, saved.tw_off_y,
                                        saved.mod_r,        saved.mod_g,     saved.mod_b,    saved.mod_raw,
                                        saved.area_x1,      saved.area_y1,   saved.area_x2,  saved.area_y2,
                                        saved.off_x,        saved.off_y};
    s_drawing = 1;
    // Without an accepted fit the pointer is null, while the vertex buffer is passed along either
    // way.
    const FitView fit{fs.fit.ok ? &fs.fit : nullptr, fs.verts.data(), uint32_t(fs.verts.size())};
    const int32_t rows = std::min(d.y + d.height, 512) - std::max(d.y, 0);
    // A wide picture is warped whole on the wide surface, its recorded
    // positions shifted by the margin the 4:3 picture sits in.
    const uint32_t target = d.wide ? s_gen_wide.fbo : s_gen.fbo;
    const int32_t wx = d.wide ? 0 : d.x, ww = d.wide ? wide.w : d.width;
    const float ox = d.wide ? float(d.wide_off) : 0;
    // The tests run from cheap to costly and stop early, so reprojection resources are only
    // created for a frame that will be warped. If the warp fails, the replay draws the frame
    // instead.
    const bool warped = reproject && fs.fit.ok && rp_resources(&pc.cost) &&
                        fg_reproject(newer, fg.newer, &older, fg.older, fit, target, wx, std::max(d.y, 0), ww, rows,
                                     phase, ox, S, fg.flips);
    // The wide present copies the 4:3 centre over the wide surface; it must
    // carry the warped picture too.
    if (warped && d.wide) fg_blit2(s_gen_wide.fbo, s_gen.fbo, d.wide_off * S, y0, x0, y0, x1 - x0, y1 - y0);
    // The generation surfaces take the real ones' places, so that the replay
    // and the present draw and show them as the real frame's.
    if (wide_slot >= 0) swap_wide(wide_slot);
    swap_targets();
    // Textures seen again in a generated frame are not new to the dump.
    gpu_hd_textures_suppress_dumps(1);
    // The fit was made with the lists' roles exchanged when the older one is placed, so the phase
    // is mirrored: 0.25 is passed as 0.75.
    fg_replay(&other, placement, fit, wide_slot >= 0 ? wide.fbo[wide_slot] : 0,
              fs.placement_older ? 1 - phase : phase, warped);
    gpu_hd_textures_suppress_dumps(0);
    flush_batches(SITE_PUBLIC_FLUSH);
    if (!warped) {
        const int32_t y = std::max(d.y, 0);
        // The targets are exchanged at this point: s_gen.fbo names the real surface and rs.hr_fbo
        // the generated one. The same holds for the wide pair below.
        fg_fill_edges(fs.fit, fg_replay_margins(), EdgeTarget{s_gen.fbo, rs.hr_fbo, d.x, y, 0, d.width, rows}, S);
        if (wide_slot >= 0)
            fg_fill_edges(fs.fit, fg_replay_margins(),
                          EdgeTarget{s_gen_wide.fbo, wide.fbo[wide_slot], 0, y, d.wide_off, wide.w, rows}, S);
    }
    fg_state_apply(saved_state, 0);
    // The wide state also holds the surface names. They are swapped back before the saved copy is
    // restored and swapped out again after it; restoring over exchanged names would lose the
    // generated surface and leave the real one in both places.
    if (wide_slot >= 0) swap_wide(wide_slot);
    gs = saved;
    wide = saved_wide;
    if (wide_slot >= 0) swap_wide(wide_slot);
    // The kept present's overlay images compose over the generated picture as over the real one.
    RthPresentHeader head;
    rth_overlay_begin(pc.kept.data(), &head);
    // The two kinds of present keep their trailing arguments at different places, so the indices
    // depend on the kept opcode.
    const bool vram = pc.kept_opcode == RTH_PRESENT_VRAM;
    fg_compose(newer, wide_slot, wide_slot >= 0 ? wide.tex[wide_slot] : 0, vram ? head.args[4] : head.args[3],
               vram ? head.args[5] : 0);
    gl_swap_with_osd();
    rth_overlay_end();
    // Undone only after the swap, since composing reads the generated picture through the
    // renderer's own names. From here on commands draw into the real surfaces again.
    if (wide_slot >= 0) swap_wide(wide_slot);
    swap_targets();
    s_drawing = 0;
    return true;
}

void start_sequence(int32_t n, int16_t opcode, const void* payload, uint32_t bytes, uint64_t now)
{
    // Copied because the caller's payload need not outlive this call, while fg_present_real uses
    // it at the end of the sequence.
    pc.kept.assign(static_cast<const uint8_t*>(payload), static_cast<const uint8_t*>(payload) + bytes);
    pc.kept_opcode = opcode;
    pc.n = n, pc.k = 1;
    pc.last_n = n;
    const double frame_s = guest_frame_s();
    pc.t0_ns = now;
    pc.flip_ns = uint64_t(frame_s * 1e9);
    pc.step_ns = uint64_t(fg_step_s(n, frame_s, s_refresh_hz.load()) * 1e9);
    // The cadence restarts at every real present: carried over from the last
    // sequence it would push the second frame past the next guest frame.
    pc.due_ns = now;
    fg.pending = 1;
    RtStats st{};
    rt_get_stats(&st);
    // Baseline for fg_tick: only waits that happen after this point end the sequence early.
    pc.bp_seen = st.frame_waits + st.space_waits;
    ++pc.sequences;
    fg.noplan = "";
    // The first generated frame goes out at once; the rest at their due times.
    if (const uint64_t due = fg_tick(nullptr, now)) rt_tick_at(due);
}

void snapshot_state(CaptureList& l)
{
    // Fills all state words but the last three, which rth_ws_state supplies at 24 to 26. Adding a
    // word here moves those indices.
    const int32_t v[kStateWords - 3] = {gs.semi_enabled, gs.semi_mode,  gs.mask_set,  gs.mask_check, gs.tw_mask_x,
                                    gs.tw_mask_y,    gs.tw_off_x,   gs.tw_off_y,  gs.mod_r,      gs.mod_g,
                                    gs.mod_b,        gs.mod_raw,    gs.area_x1,   gs.area_y1,    gs.area_x2,
                                    gs.area_y2,      gs.off_x,      gs.off_y,     wide.cur != 0, wide.cur_base,
                                    wide.view_on,    wide.shift,    wide.pad_l,   wide.pad_r};
    std::memcpy(l.state, v, sizeof v);
    rth_ws_state(&l.state[24], &l.state[25], &l.state[26]);
}

void empty(CaptureList& l)
{
    // Only the counts are reset; the memory stays for reuse. The list is invalid until rotate
    // closes it.
    l.used = 0;
    l.count = 0;
    fg_prims_reset(&l.prims);
    l.valid = 0;
    l.display = DisplayRecord{};
    l.plain_backdrop = 1;
    // Taken when the list begins, because its commands only make sense on top of the state they
    // started from.
    snapshot_state(l);
}

// The current list is complete; the next one starts.
// The closed frame's primitives: the captured triangles drawn into its display
// buffer, made relative to the buffer's origin.
void build_prims(CaptureList& l)
{
    // Must run while cur_buf still names the finished buffer and raw_prims still holds its
    // triangles; rotate sees to both.
    if (l.count > l.prim_of_capacity) {
        auto* m = static_cast<int32_t*>(std::realloc(l.prim_of, sizeof(int32_t) * l.count));
        // A failed realloc leaves the old array in place, so giving up only costs this list its
        // validity.
        if (!m) {
            l.valid = 0;
            return;
        }
        l.prim_of = m, l.prim_of_capacity = l.count;
    }
    // -1 marks commands without a primitive, such as state changes and triangles outside the
    // display buffer.
    for (uint32_t i = 0; i < l.count; ++i) l.prim_of[i] = -1;
    const Rect b = fg.cur_buf >= 0 ? fg.buf[fg.cur_buf] : Rect{l.display.x, l.display.y, l.display.width, l.display.height};
    for (const RawPrim& r : fg.raw_prims) {
        // Drops triangles whose drawing area misses the buffer, such as those drawn to off-screen
        // textures. The area's far edges are inclusive and the buffer's are not, hence the mix of
        // < and >=.
        if (r.area[2] < b.x || r.area[0] >= b.x + b.w || r.area[3] < b.y || r.area[1] >= b.y + b.h) continue;
        FgPrim q{};
        q.cmd = r.cmd;
        // Makes both halves of a double buffer comparable: an area of rows 240 to 479 in a buffer
        // at y 240 becomes 0 to 239, as in the buffer at y 0, and so hashes alike.
        const uint32_t rel[4] = {uint32_t(r.area[0] - b.x), uint32_t(r.area[1] - b.y), uint32_t(r.area[2] - b.x),
                                 uint32_t(r.area[3] - b.y)};
        q.hash = fg_hash(r.hash, rel, 4);
        // Depends on the drawing area alone, so triangles drawn through the same area share one
        // key.
        q.view_key = fg_hash(0x811c9dc5u, rel, 4);
        // Goes back through a signed integer, since an area may begin left of or above the buffer
        // and the unsigned form would turn that into a huge number.
        for (int k = 0; k < 4; ++k) q.area[k] = float(int32_t(rel[k]));
        for (int k = 0; k < 3; ++k) {
            q.src[k] = r.src[k];
            q.sx[k] = r.sx[k] - float(b.x), q.sy[k] = r.sy[k] - float(b.y);
            q.h[k] = r.h[k], q.pz[k] = r.pz[k];
            std::memcpy(q.p[k], r.p[k], sizeof q.p[k]);
        }
        if (!fg_prims_add(&l.prims, &q)) {
            l.valid = 0;
            return;
        }
        if (r.cmd >= 0 && uint32_t(r.cmd) < l.count) l.prim_of[r.cmd] = int32_t(l.prims.count - 1);
    }
}

void rotate()
{
    CaptureList& done = fg.lists[fg.cur];
    // Set before build_prims, which withdraws it when memory runs out.
    done.valid = 1;
    // The frame shows the buffer it was drawn into, whichever present comes first.
    if (fg.cur_buf >= 0) {
        const Rect& b = fg.buf[fg.cur_buf];
        done.display = DisplayRecord{1, 0, b.x, b.y, b.w, b.h, wide.w, wide.off, rs.out_scale};
    }
    build_prims(done);
    fg.raw_prims.clear();
    // Attributes sent before the frame ended must not attach to the first triangle of the next
    // one.
    fg.source_valid = fg.precise_valid = fg.depth_valid = false;
    fg.older = fg.newer;
    fg.newer = fg.cur;
    fg.have_last = 1;
    // The next list must be neither of the two closed ones, so kLists has to be at least three or
    // the search below would not end.
    int32_t next = (fg.cur + 1) % kLists;
    while (next == fg.older || next == fg.newer) next = (next + 1) % kLists;
    fg.cur = next;
    empty(fg.lists[fg.cur]);
    fg.raw = 0;
}

bool grow(CaptureList& l, uint64_t need)
{
    // Makes room for one record in both arrays. On failure the list keeps its former contents, so
    // the caller can simply leave the command out.
    if (l.used + need > l.capacity) {
        uint64_t cap = l.capacity ? l.capacity : kListBytes;
        while (cap < l.used + need) cap *= 2;
        auto* b = static_cast<uint8_t*>(std::realloc(l.bytes, cap));
        if (!b) return false;
        l.bytes = b, l.capacity = cap;
    }
    if (l.count >= l.offsets_capacity) {
        const uint32_t cap = l.offsets_capacity ? l.offsets_capacity * 2 : kListRecords;
        auto* o = static_cast<uint32_t*>(std::realloc(l.offsets, sizeof(uint32_t) * cap));
        if (!o) return false;
        l.offsets = o, l.offsets_capacity = cap;
    }
    return true;
}

bool captured_opcode(int16_t op)
{
    // Commands that can be replayed from a list. Others are not stored, so the replay knows
    // nothing of them.
    return (op >= 1 && op <= 7) || (op >= 9 && op <= 17) || op == 20 || op == 21 || (op >= 23 && op <= 28) ||
           op == 33 || op == 39 || op == 41 || op == 43;
}

int32_t buffer_at(int32_t x, int32_t y)
{
    for (int32_t i = 0; i < fg.nbuf; ++i) {
        const Rect& b = fg.buf[i];
        // Left and top edges belong to the buffer, right and bottom ones do not, so buffers that
        // touch are told apart.
        if (x >= b.x && x < b.x + b.w && y >= b.y && y < b.y + b.h) return i;
    }
    return -1;
}

void note_buffer(const Rect& r)
{
    // A buffer known by its origin is updated in place, which keeps its index and therefore
    // cur_buf good when only its size changes.
    for (int32_t i = 0; i < fg.nbuf; ++i)
        if (fg.buf[i].x == r.x && fg.buf[i].y == r.y) {
            fg.buf[i] = r;
            return;
        }
    if (fg.nbuf == kBuffers) {
        // Dropping the oldest entry shifts the others down, so an index held in cur_buf would
        // point at the wrong buffer and is cleared.
        for (int32_t i = 1; i < kBuffers; ++i) fg.buf[i - 1] = fg.buf[i];
        --fg.nbuf;
        fg.cur_buf = -1;
    }
    fg.buf[fg.nbuf++] = r;
}

// Vertex positions of the four triangle commands: stride between vertices and
// the words that describe the look (colours, texture coordinates, palette, page).
void capture_triangle(int16_t op, const int32_t* w, uint32_t cmd)
{
    static constexpr int32_t kStride[4] = {2, 3, 4, 5};
    // The table is indexed by distance from RTH_FLAT_TRI, so the four triangle opcodes have to
    // stay consecutive and in this order.
    const int32_t stride = kStride[op - RTH_FLAT_TRI];
    RawPrim r{};
    r.cmd = int32_t(cmd);
    uint32_t look[20];
    uint32_t nlook = 0;
    look[nlook++] = uint32_t(op);
    const int32_t words = op == RTH_FLAT_TRI ? 7 : op == RTH_GOURAUD_TRI ? 9 : op == RTH_TEX_TRI ? 15 : 19;
    for (int32_t i = 0; i < words; ++i) {
        // The first two words of each vertex are its position; all else is look. A flat triangle
        // has 7 words: 0 to 5 are positions, and only word 6, its colour, enters the hash.
        const bool position = i < 3 * stride && (i % stride) < 2;
        if (!position) look[nlook++] = uint32_t(w[i]);
    }
    r.hash = fg_hash(0x811c9dc5u, look, nlook);
    for (int k = 0; k < 3; ++k) {
        // Sub-pixel positions sent ahead of the triangle win over the whole-pixel ones in the
        // command.
        r.sx[k] = fg.precise_valid ? fg.precise[2 * k] : float(w[k * stride]);
        r.sy[k] = fg.precise_valid ? fg.precise[2 * k + 1] : float(w[k * stride + 1]);
        r.pz[k] = fg.depth_valid && fg.depth[k] >= 1 ? fg.depth[k] : 0;
    }
    // A source is taken only if each vertex lies within 1.5 pixels of the command's own position,
    // which shows that it describes this triangle. 100.4 against 101 passes; against 103 the whole
    // source is ignored.
    bool near = fg.source_valid;
    for (int k = 0; k < 3 && near; ++k)
        near = std::fabs(fg.source.screen[2 * k] - float(w[k * stride])) <= 1.5f &&
               std::fabs(fg.source.screen[2 * k + 1] - float(w[k * stride + 1])) <= 1.5f;
    if (near)
        for (int k = 0; k < 3; ++k) {
            r.src[k] = fg.source.ids[k];
            for (int c = 0; c < 3; ++c) r.p[k][c] = fg.source.pos[3 * k + c];
            r.h[k] = fg.source.dist[k];
        }
    r.area[0] = gs.area_x1, r.area[1] = gs.area_y1, r.area[2] = gs.area_x2, r.area[3] = gs.area_y2;
    fg.raw_prims.push_back(r);
    ++fg.raw;
    // Cleared whether or not they were used, so one triangle's data cannot reach the next.
    fg.source_valid = fg.precise_valid = fg.depth_valid = false;
}

// Pixels written into the frame's buffer by other means than its commands:
// its leading fills are then no longer all that lies under its primitives.
void note_vram_change(int16_t op, const int32_t* w)
{
    if (fg.cur_buf < 0) return;
    // Reduces each command to the rectangle it writes: a single pixel, the destination of a copy
    // or the uploaded area.
    const Rect d = op == RTH_VRAM_WRITE ? Rect{w[0], w[1], 1, 1}
                   : op == RTH_COPY     ? Rect{w[2], w[3], w[4], w[5]}
                                        : Rect{w[0], w[1], w[2], w[3]};
    const Rect& b = fg.buf[fg.cur_buf];
    // Half-open overlap test: a rectangle that only touches the buffer's edge leaves the mark as
    // it was.
    if (d.x < b.x + b.w && b.x < d.x + d.w && d.y < b.y + b.h && b.y < d.y + d.h) fg.lists[fg.cur].plain_backdrop = 0;
}

bool plan_lists(const Rect& r)
{
    const CaptureList* o = fg.older >= 0 ? &fg.lists[fg.older] : nullptr;
    const CaptureList* n = fg.newer >= 0 ? &fg.lists[fg.newer] : nullptr;
    fg.noplan_detail[0] = 0;
    // Each refusal stores its reason and returns false in one statement through the comma
    // operator.
    if (!o || !o->valid) return fg.noplan = "older list invalid", false;
    if (!n || !n->valid) return fg.noplan = "newer list invalid", false;
    // The newer list has to be the picture this present shows; otherwise the frames between would
    // lead up to a different one.
    if (n->display.x != r.x || n->display.y != r.y) return fg.noplan = "newer list is another buffer", false;
    // Only the sizes must agree. The origins may differ, as they do with double buffering.
    if (o->display.width != n->display.width || o->display.height != n->display.height) {
        std::snprintf(fg.noplan_detail, sizeof fg.noplan_detail, "display size changed %dx%d@%d,%d -> %dx%d@%d,%d",
                      o->display.width, o->display.height, o->display.x, o->display.y, n->display.width,
                      n->display.height, n->display.x, n->display.y);
        fg.noplan = fg.noplan_detail;
        return false;
    }
    if (o->display.wide_w != n->display.wide_w) return fg.noplan = "wide width changed", false;
    if (n->display.scale <= 0) return fg.noplan = "no scale", false;
    return true;
}

}  // namespace

extern "C" {

void fg_stage_set_enabled(int32_t on) { fg.on = on ? 1 : 0; }
int32_t fg_stage_enabled(void) { return fg.on; }

void fg_stage_reset(void)
{
    // The lists lose their validity but keep their memory for the next run.
    for (CaptureList& l : fg.lists) l.valid = 0;
    fg.cur = 0, fg.older = fg.newer = -1;
    fg.have_last = fg.partial = fg.broken = 0;
    fg.cur_buf = -1;
    fg.nbuf = 0;
    fg.raw = 0;
    fg.pending = 0;
    fg.last_x = fg.last_y = -1;
    pc.have_flip = false;
    pc.periods = 0;
    pc.flip_vb = 1;
    s_flip_vb.store(1);
    fg.raw_prims.clear();
    fg.source_valid = fg.precise_valid = fg.depth_valid = false;
    // The current list needs a fresh state snapshot, as capture continues into it at once.
    empty(fg.lists[fg.cur]);
}

// Runs one step of the sequence and returns the time it wants to be called again, or 0 once
// nothing is held. It ends early when the guest gets ahead, waits until a frame is due, and shows
// either a generated frame or the held real one.
uint64_t fg_tick(void*, uint64_t now)
{
    if (!fg.pending) return 0;
    RtStats st{};
    rt_get_stats(&st);
    const uint64_t bp = st.frame_waits + st.space_waits;
    const int64_t ahead = rt_frames_ahead();
    // Commands waiting for the render thread, or new waits on its queue, mean that the held frame
    // costs the guest time, so it goes out at once. Forced mode ignores this.
    if (!s_forced.load() && (ahead > 0 || bp != pc.bp_seen)) {
        const bool fresh_bp = bp != pc.bp_seen;
        const bool recent = pc.last_generated_ns && now - pc.last_generated_ns <= kRecentNs - 1;
        if (recent && !fresh_bp && ahead >= 2) {
            ++pc.trips_behind;
            fg_ceiling_trip(&pc.ceiling, plan_size(), seconds(now));
        }
        // Counts as cut short only if generated frames were still to come; with k above n just the
        // real one was left.
        if (pc.k <= pc.n) {
            ++(fresh_bp ? pc.end_bp : pc.end_ahead);
            ++fg.flushed;
        }
        pc.bp_seen = bp;
        fg_present_real(now);
        return 0;
    }
    if (now < pc.due_ns) return pc.due_ns;
    rth_frame_timing_pause();
    if (pc.k > pc.n) {
        fg_present_real(now);
        return 0;
    }
    // The phase comes from the time that has passed, not from k, so a late call shows the picture
    // that fits its moment.
    const double phase = fg_clock_phase(now - pc.t0_ns, pc.step_ns, pc.flip_ns);
    // A phase of 0 leaves no generated frame to show, so the sequence ends with the real one.
    if (phase == 0) {
        ++pc.end_phase;
        ++fg.flushed;
        fg_present_real(now);
        return 0;
    }
    const uint64_t t0 = s_clock(), swaps0 = s_swap_ns_total.load();
    // With all four queries still unread the frame goes untimed; beginning another would overwrite
    // a result not yet collected.
    const bool timed = timers_available() && gt.head - gt.tail < 4;
    if (timed) {
        if (!gt.made) gl.GenQueries(4, gt.query), gt.made = true;
        gl.BeginQuery(GL_TIME_ELAPSED, gt.query[gt.head % 4]);
    }
    const bool shown = generate_frame(phase);
    const uint64_t t1 = s_clock();
    const uint64_t wall = t1 > t0 ? t1 - t0 : 0, swap = s_swap_ns_total.load() - swaps0;
    // Time spent in the swap is taken out, as it can include waiting for the display: 6 ms in all
    // with 4 ms of swap leaves 2 ms.
    pc.last_gen_cpu_s = seconds(wall - std::min(wall, swap));
    if (timed) {
        gl.EndQuery(GL_TIME_ELAPSED);
        gl.Flush();  // lets the result arrive by the next present
        // Stored in the query's own slot before head moves on, so drain_timers pairs the CPU and
        // GPU times of the same frame.
        gt.cpu_s[gt.head % 4] = pc.last_gen_cpu_s;
        ++gt.head;
    }
    rth_timing_exclude(wall);
    if (shown) {
        s_generated.fetch_add(1);
        pc.last_generated_ns = now;
    }
    // Moves on even when the frame was skipped, so a frame that cannot be drawn does not hold up
    // the real one.
    ++pc.k;
    pc.due_ns = fg_next_due(pc.due_ns, now, pc.step_ns);
    return pc.due_ns;
}

void fg_stage_capture(const RenderCommand* h, const void* payload)
{
    const int16_t op = h->opcode;
    const auto* w = static_cast<const int32_t*>(payload);
    // The source is kept aside for the triangle that follows and does not enter the list. A
    // payload that is too short is ignored.
    if (op == RTH_FG_SOURCE) {
        if (h->payload_bytes >= sizeof(FgSourceCommand)) {
            std::memcpy(&fg.source, payload, sizeof fg.source);
            fg.source_valid = true;
            ++fg.src_triangles;
        }
        return;
    }
    // These writes are not stored; they only end the assumption that fills alone lie under the
    // frame's primitives.
    if (op == RTH_VRAM_WRITE || op == RTH_VRAM_UPLOAD || op == RTH_COPY) {
        note_vram_change(op, w);
        return;
    }
    if (!captured_opcode(op)) return;
    int32_t px = -1, py = -1;
    // A fill names its target itself, while drawing commands are located by the corner of the
    // drawing area. Other commands leave px at -1 and cannot change the buffer.
    if (op == RTH_FILL) px = w[0], py = w[1];
    if ((op >= 9 && op <= 17) || op == RTH_PROJECTED_TRI) px = gs.area_x1, py = gs.area_y1;
    if (px >= 0) {
        const int32_t b = buffer_at(px, py);
        // Drawing that moves to another known buffer marks a frame boundary. From a known buffer
        // the list is closed; from an unknown one whatever was gathered is discarded, as it may
        // lack the frame's start.
        if (b >= 0 && b != fg.cur_buf) {
            if (fg.cur_buf < 0) {
                empty(fg.lists[fg.cur]);
                fg.raw_prims.clear();
                fg.raw = 0;
                fg.partial = 0;
            } else {
                rotate();
            }
            fg.cur_buf = b;
        }
    }
    CaptureList& l = fg.lists[fg.cur];
    // Payloads are rounded up to whole words: 13 bytes take 16, and the record with its 8-byte tag
    // takes 24.
    const uint64_t padded = (uint64_t(h->payload_bytes) + 3) & ~uint64_t(3);
    if (!grow(l, 8 + padded)) return;
    // One word describes the record: opcode in the low 16 bits, flags from bit 16 and the unpadded
    // payload size from bit 32.
    const uint64_t tag = uint64_t(uint16_t(op)) | uint64_t(h->flags) << 16 | uint64_t(h->payload_bytes) << 32;
    l.offsets[l.count++] = uint32_t(l.used);
    std::memcpy(l.bytes + l.used, &tag, 8);
    std::memcpy(l.bytes + l.used + 8, payload, h->payload_bytes);
    l.used += 8 + padded;
    ++fg.captured;
    if (op == RTH_SET_PRECISE) {
        fg.precise_valid = w[0] != 0;
        // Positions arrive in 16.16 fixed point: 655360 becomes 10.0.
        for (int k = 0; k < 6; ++k) fg.precise[k] = float(w[1 + k]) / 65536.0f;
    } else if (op == RTH_SET_DEPTH) {
        fg.depth_valid = w[0] != 0;
        std::memcpy(fg.depth, w + 1, sizeof fg.depth);
    } else if (op >= RTH_FLAT_TRI && op <= RTH_SHADED_TEX_TRI) {
        // The command has just been appended, so count - 1 is its own index.
        capture_triangle(op, w, l.count - 1);
    } else if (op == RTH_PROJECTED_TRI) {
        // Uses up the pending attributes but leaves no RawPrim, so its prim_of entry stays -1.
        ++fg.raw;
        fg.source_valid = fg.precise_valid = fg.depth_valid = false;
    }
}

// Handles one real present and returns true when the stage has taken it over, either held for a
// sequence or covered by one already running. On false the present is the caller's to show.
bool fg_stage_present(int16_t opcode, const void* payload, uint32_t present_bytes, bool stale)
{
    RthPresentHeader head;
    std::memcpy(&head, payload, sizeof head);
    const int32_t* a = head.args;
    Rect r{a[0], a[1], a[2], a[3]};
    if (opcode == RTH_PRESENT_WIDE) {
        const int32_t ww = rth_mirror_wide_width(), off = wide.off;
        // A wide present carries no width, so it is derived: 426 pixels with margins of 53 give
        // 320. A result below 1 falls back to 320.
        r = Rect{a[0], a[1], ww - 2 * off < 1 ? 320 : ww - 2 * off, a[2]};
    }
    // Pictures captured before a context release are not carried on; generation resumes once two
    // new lists are complete.
    if (fg.broken) {
        for (int32_t i = 0; i < kLists; ++i)
            if (i != fg.cur) fg.lists[i].valid = 0;
        fg.have_last = 0;
        fg.partial = 1;
        fg.broken = 0;
    }
    note_buffer(r);
    // Counts repeats as well, so at a flip it holds the display periods the last picture stayed
    // up.
    ++pc.periods;
    if (r.x == fg.last_x && r.y == fg.last_y) {
        ++fg.duplicates;
        return fg.pending != 0;  // generated frames cover a repeated picture
    }
    const uint64_t now = s_clock();
    // The held frame is older than this one and has to be shown before anything about the new one
    // is decided.
    if (fg.pending) {
        ++fg.flushed;
        fg_present_real(now);
    }
    // A game that flips at every second present gets 2. Longer gaps, such as loading pauses, are
    // capped at 4 so they do not stretch the next sequence.
    pc.flip_vb = pc.have_flip ? std::min(pc.periods, 4) : 1;
    s_flip_vb.store(pc.flip_vb);
    pc.have_flip = true;
    pc.periods = 0;
    ++fg.flips;
    fg.last_x = r.x, fg.last_y = r.y;
    CaptureList& cur = fg.lists[fg.cur];
    if (fg.cur_buf < 0)
        cur.display = DisplayRecord{1, 0, r.x, r.y, r.w, r.h, wide.w, wide.off, rs.out_scale};
    // The buffer being drawn is now on screen, so its list is complete. With cur_buf cleared, the
    // next drawing command starts a fresh list.
    if (fg.cur_buf >= 0 && fg.buf[fg.cur_buf].x == r.x && fg.buf[fg.cur_buf].y == r.y) {
        rotate();
        fg.cur_buf = -1;
    }
    CaptureList* shown = fg.newer >= 0 ? &fg.lists[fg.newer] : nullptr;
    // A newest list of another buffer does not describe this picture, so nothing is recorded for
    // it.
    if (shown && (shown->display.x != r.x || shown->display.y != r.y)) shown = nullptr;
    // Only the present tells whether the picture is shown wide, so the flag is filled in after the
    // list was closed.
    if (shown) shown->display.wide = opcode == RTH_PRESENT_WIDE;
    // Reprojection warps the picture of the frame this present shows.
    if (s_method.load() == 1 && shown && rs.hr_fbo && !rs.hiw) {
        // The picture is about to be copied and has to contain all drawing issued for it.
        flush_batches(SITE_PUBLIC_FLUSH);
        hiw_flush_queue();
        const int32_t y0 = std::max(r.y, 0), rows = std::min(r.y + r.h, 512) - y0;
        const int32_t slot = opcode == RTH_PRESENT_WIDE ? wide_slot_at(r.x) : -1;
        int32_t fresh = 0;
        if (slot >= 0) {
            // The wide picture is kept whole, its 4:3 centre brought up to date first.
            wide_blit_center(wide.fbo[slot], r.x);
            if (rows > 0) fresh = rp_capture(fg.newer, wide.fbo[slot], 0, y0, wide.w, rows, rs.out_scale);
        } else if (opcode == RTH_PRESENT_VRAM && rows > 0 && r.w > 0) {
            fresh = rp_capture(fg.newer, rs.hr_fbo, r.x, y0, r.w, rows, rs.hr_scale);
        }
        // A new kept-picture surface makes the next cost samples unrepresentative.
        if (fresh) {
            pacing_ready();
            fg_cost_cold(&pc.cost, 3);
        }
    }
    // Runs even when no plan follows, so late and wait reports are used up at the present they
    // belong to.
    pacing_guards(now, stale);
    if (!plan_lists(r)) {
        pc.last_n = 0;
        ++fg.skipped;
        return false;
    }
    if (stale) {
        ++pc.noplan_behind;
        fg.noplan = "render thread behind";
    }
    const int32_t n = stale ? 0 : plan_frames(now, false);
    if (n <= 0) {
        ++fg.skipped;
        return false;
    }
    if (!fit_lists(n)) {
        fg.noplan = "fit rejected";
        ++fg.skipped;
        return false;
    }
    // The last step: it takes the payload over and sends the first generated frame out at once.
    start_sequence(n, opcode, payload, present_bytes, now);
    return true;
}

void fg_stage_context_released(void)
{
    // The held frame is shown before the mark is set, while the stage can still present it.
    if (fg.pending) {
        ++fg.flushed;
        fg_present_real(s_clock());
    }
    fg.broken = 1;
}

void gl_renderer_set_frame_generation(int32_t on)
{
    // Read once per process, and only a value beginning with 1 counts. It takes effect only while
    // frame generation is on.
    static const int32_t forced = [] {
        const char* v = std::getenv("PSX_FRAME_GEN_FORCE");
        return v && v[0] == '1' ? 1 : 0;
    }();
    // The state below belongs to the render thread, so another thread has to take over rendering
    // before touching it.
    if (rt_running() && !rt_on_render_thread()) gl_rth_acquire("frame_generation");
    s_forced.store(on ? forced : 0);
    // GL objects can be deleted only with a context, so without one they are left out here.
    if (!on && rs.ctx) {
        gen_surface_free(s_gen);
        gen_surface_free(s_gen_wide);
        rp_free();
        timers_free();
    }
    fg_stage_set_enabled(on);
    fg_stage_reset();
}

int32_t gl_renderer_frame_generation(void) { return fg_stage_enabled(); }

void gl_renderer_frame_gen_configure(double refresh_hz, double guest_hz)
{
    // A rate that is not positive, or a guest rate of 1 or less, leaves the former value in place.
    if (refresh_hz > 0) s_refresh_hz.store(refresh_hz);
    if (guest_hz > 1) s_guest_hz.store(guest_hz);
}

void gl_renderer_set_frame_generation_method(int32_t method)
{
    // Every value but 1 selects 0, the re-drawing method.
    const int32_t m = method == 1 ? 1 : 0;
    if (rt_running() && !rt_on_render_thread()) gl_rth_acquire("frame_generation_method");
    if (s_method.load() == m) return;
    // Only reprojection keeps pictures of its own, so they are released when it is left. The reset
    // then keeps lists gathered under one method out of the other.
    if (s_method.exchange(m) == 1) rp_free();
    fg_stage_reset();
}

int32_t gl_renderer_frame_generation_method(void) { return s_method.load(); }

// Writes the fields without enclosing braces, so the caller has to supply them. The return value
// is the length the full text needs, which can exceed size when it was cut off.
int32_t gl_renderer_frame_gen_json(char* buffer, int32_t size)
{
    if (!buffer || size <= 0) return 0;
    // The report reads the render thread's own counters.
    if (rt_running() && !rt_on_render_thread()) gl_rth_acquire("frame_gen_json");
    using ull = unsigned long long;
    const double now = seconds(s_clock());
    const FgCamFit& f = fs.fit;
    // Asks the breaker only after it has been set up; until then generation counts as allowed.
    const bool allows = !pc.ready || pc.breaker_method < 0 || fg_breaker_open(&pc.breaker, now);
    const double breaker_s = pc.breaker_method >= 0 && !allows ? pc.breaker.open_until - now : 0;
    const double held_s = std::max(0.0, s_hold_until.load() - now);
    // Rotation angle of the first view from its quaternion, in degrees: a q[0] of 0.9998 gives
    // about 2.3. The sign is dropped because a quaternion and its negative are the same rotation,
    // and the min keeps rounding above 1 out of acos.
    const double angle = f.views ? 2 * std::acos(std::min(std::fabs(f.view[0].q[0]), 1.0)) * 57.29578 : 0;
    const double shift = f.views ? std::sqrt(f.view[0].t[0] * f.view[0].t[0] + f.view[0].t[1] * f.view[0].t[1] +
                                             f.view[0].t[2] * f.view[0].t[2])
                                 : 0;
    const RpCounters& rp = rp_counters();
    const uint64_t not_planned = pc.noplan_breaker + pc.noplan_behind + pc.noplan_held + pc.noplan_room;
    uint64_t sum = 0, measured = 0;
    s_costs.read(&sum, &measured);
    const int32_t ceiling = pc.ready ? pc.ceiling.level : 15;
    return std::snprintf(
        buffer, size_t(size),
        "\"enabled\":%d,\"active\":%d,\"forced\":%d,\"generated\":%llu,\"real\":%llu,\"flips\":%llu,\"dups\":%llu,"
        "\"flushed\":%llu,\"not_planned\":%llu,\"last_n\":%d,\"slots\":%d,\"flip_vblanks\":%d,\"refresh_hz\":%.1f,"
        "\"real_ms\":%.3f,\"gen_ms\":%.3f,\"gen_cpu_ms\":%.3f,\"gen_gpu_ms\":%.3f,\"swap_ms\":%.3f,\"match_ms\":%.3f,"
        "\"prims\":%u,\"views\":%u,\"pairs\":%u,\"inliers\":%u,\"src_triangles\":%llu,\"breaker_s\":%.2f,"
        "\"trips\":%d,\"last_trip\":\"%s\",\"held_s\":%.2f,\"last_hold\":\"%s\",\"swaps\":%llu,\"gen_samples\":%d,"
        "\"gen_cold\":%d,\"gen_probes\":%d,\"ignored_late\":%llu,\"ignored_bp\":%llu,\"real_cpu_ms\":%.3f,"
        "\"real_gpu_ms\":%.3f,\"ceiling\":%d,\"trips_late\":%llu,\"trips_backed_up\":%llu,\"trips_behind\":%llu,"
        "\"place_camera\":%u,\"place_object\":%u,\"place_neighbour\":%u,\"place_unchanged\":%u,"
        "\"skip_unplaced\":%llu,\"rp_older\":%llu,\"pz_scale\":%.4f,\"cam_angle_deg\":%.3f,\"cam_shift\":%.1f,"
        "\"clamped\":%u,\"guessed\":%u,\"verdict_ok\":%d,\"rejected\":%llu,\"reject_why\":\"%s\","
        "\"noplan_why\":\"%s\",\"rp_ms\":[0,%.3f,%.3f],\"rp_zn\":%u,\"reprojected\":%llu,"
        "\"reproject_fallback\":%llu,\"reproject\":%d,\"np\":[%llu,%llu,%llu,%llu],\"end_ahead\":%llu,"
        "\"end_bp\":%llu,\"end_phase\":%llu",
        fg.on, fg.on && rt_running() && allows, s_forced.load(), ull(s_generated.load()), ull(s_real_presents.load()),
        ull(fg.flips), ull(fg.duplicates), ull(fg.flushed), ull(not_planned), pc.last_n, pc.last_slots, pc.flip_vb,
        s_refresh_hz.load(), pc.real_ema * 1e3, s_estimate.load() * 1e3, pc.gen_cpu_ms, pc.gen_gpu_ms,
        s_swap_ema.load() * 1e3, fs.match_ms, f.prims, f.views, f.views ? f.view[0].pairs : 0,
        f.views ? f.view[0].inliers : 0, ull(fg.src_triangles), breaker_s, pc.breaker.trips,
        pc.breaker.last_reason ? pc.breaker.last_reason : "", held_s, pc.last_hold, ull(s_swaps.load()),
        pc.cost.accepted, pc.cost.discarded, pc.cost.probes, ull(pc.ignored_late), ull(pc.ignored_bp),
        pc.real_ema * 1e3, pc.real_gpu_ema * 1e3, ceiling, ull(pc.trips_late), ull(pc.trips_backed_up),
        ull(pc.trips_behind), f.by_camera, f.as_object, f.from_neighbours, f.unchanged, ull(pc.skip_unplaced),
        ull(rp.older_frames), double(rp.pzs_last), angle, shift, f.clamped, f.guessed, f.ok, ull(fs.rejected),
        fs.reject_why, fg.noplan, rp.t_z, rp.t_w, rp.zn, ull(rp.frames), ull(rp.fallback), s_method.load(),
        ull(pc.noplan_breaker), ull(pc.noplan_behind), ull(pc.noplan_held), ull(pc.noplan_room), ull(pc.end_ahead),
        ull(pc.end_bp), ull(pc.end_phase));
}

void fg_stage_set_forced(int32_t on) { s_forced.store(on ? 1 : 0); }
// Null brings back the normal clock.
void fg_stage_set_clock(uint64_t (*clock)(void)) { s_clock = clock ? clock : rt_now_ns; }

void gl_renderer_frame_gen_counts(uint64_t* generated, uint64_t* real_presents)
{
    if (generated) *generated = s_generated.load();
    if (real_presents) *real_presents = s_real_presents.load();
}

void gl_renderer_frame_gen_costs(uint64_t* sum_ns, uint64_t* measured) { s_costs.read(sum_ns, measured); }

// Share of the guest frame left for real drawing once the generated frames are paid for. It is 1
// when generation is off, the game flips every period or no cost is known.
double gl_renderer_frame_gen_real_share(void)
{
    if (!fg.on || !rth_record_mode()) return 1.0;
    const int32_t flip = s_flip_vb.load();
    if (flip < 2) return 1.0;
    const double g = s_guest_hz.load();
    const double frame_s = flip / (g > 1 ? g : kDefaultGuestHz);
    const int32_t slots = fg_slots(frame_s, s_refresh_hz.load());
    if (!(frame_s > 0) || slots <= 0) return 1.0;
    const double cost = s_estimate.load(), swap = s_swap_ema.load();
    if (!(cost > 0) || slots < 2 || !(cost + swap > 0)) return 1.0;
    // For a 33.4 ms frame with 4 slots and 3 ms per generated frame with its swap: (28.4 - 9) /
    // 33.4 gives about 0.58. The lower bound keeps real drawing from being squeezed below 0.35.
    return std::clamp((kShare * frame_s - (cost + swap) * (slots - 1)) / frame_s, 0.35, 1.0);
}

void fg_stage_note_cost(uint64_t cost_ns) { s_costs.add(cost_ns); }

const char* fg_stage_reject_reason(void) { return fs.reject_why; }
uint64_t fg_stage_rejected(void) { return fs.rejected; }

void gl_renderer_fg_source(const void* ids, const void* distances, const void* positions, const float* screen_x,
                           const float* screen_y)
{
    if (!fg.on || !rth_record_mode()) return;
    FgSourceCommand c{};
    std::memcpy(c.ids, ids, sizeof c.ids);
    for (int k = 0; k < 3; ++k) c.screen[2 * k] = screen_x[k], c.screen[2 * k + 1] = screen_y[k];
    const auto* pos = static_cast<const int32_t*>(positions);
    // Positions and distances arrive as integers and are converted here, so the render thread only
    // handles floats.
    for (int i = 0; i < 9; ++i) c.pos[i] = float(pos[i]);
    const auto* dist = static_cast<const uint32_t*>(distances);
    for (int k = 0; k < 3; ++k) c.dist[k] = float(dist[k]);
    int32_t words[21];
    // Copies the bits unchanged: the recorder takes integers, but the words hold floats.
    std::memcpy(words, &c, sizeof words);
    rth_rec_ints(RTH_FG_SOURCE, 0, 21, words);
}

uint64_t fg_stage_captured(void) { return fg.captured; }

}  // extern "C"

namespace glr {
// Nonzero while generate_frame has its surfaces in place of the real ones, so other renderer code
// can tell the two apart.
int32_t fg_drawing() { return s_drawing; }
}  // namespace glr

extern "C" {

void fg_stage_note_real(uint64_t cpu_ns)
{
    const double sample = seconds(cpu_ns);
    // The first sample is taken whole, later ones count a tenth: an average of 4 ms and a sample
    // of 6 ms give 4.2 ms.
    pc.real_ema = pc.real_ema > 0 ? 0.9 * pc.real_ema + 0.1 * sample : sample;
}

void fg_stage_note_swap(uint64_t ns)
{
    const double sample = seconds(ns), avg = s_swap_ema.load();
    s_swap_ema.store(avg > 0 ? 0.9 * avg + 0.1 * sample : sample);
    // fg_tick reads this total before and after a generated frame to take the swap out of its CPU
    // time.
    s_swap_ns_total.fetch_add(ns);
    s_swaps.fetch_add(1);
}

void fg_stage_guest_frame(void)
{
    const double g = s_guest_hz.load();
    if (!fg.on || !rt_running() || g <= 1) return;
    // Only sets a flag. The next real present picks it up in pacing_guards, where the breaker and
    // ceiling are handled.
    if (fg_pace_note(&s_pace, seconds(rt_now_ns()), 1 / g, 2 / g)) s_late.exchange(1);
}

void gl_renderer_frame_gen_hold(int32_t kind, double duration_s)
{
    // Reprojection ignores the first kind of hold altogether and, below, cuts any other to 50 ms.
    if (!fg.on || (kind == 1 && s_method.load() == 1)) return;
    s_hold_reason.store(kind == 1 ? "dynres over budget" : "dynres stepped down");
    if (s_method.load() == 1) duration_s = std::min(duration_s, 0.05);
    // A duration of zero or less becomes a tenth of a second, also under reprojection, since the
    // cut above comes first.
    const double until = seconds(s_clock()) + (duration_s > 0 ? duration_s : 0.1);
    double was = s_hold_until.load();
    // Raises the end of the hold but never brings it forward. A failed exchange reloads was, so a
    // longer hold set meanwhile by another thread wins.
    while (until > was && !s_hold_until.compare_exchange_weak(was, until)) {
    }
}
const char* fg_stage_noplan_reason(void) { return fg.noplan; }

void fg_stage_counts(FgStageCounts* out)
{
    if (!out) return;
    *out = FgStageCounts{fg.flips, fg.duplicates, fg.flushed, fg.skipped, fg.captured, fg.raw, fg.nbuf, fg.cur_buf};
}

}  // extern "C"
