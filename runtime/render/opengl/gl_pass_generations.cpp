// In-between pictures of render passes: each real frame opens a generation
// whose image 0 is the frame itself and whose further images are the committed
// passes in ascending phase; the presentation promotes the generation that
// matches the frame it shows and presents its images between real frames.
// Also the planner that decides which phases get a pass within the budget.
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/platform.h"
#include "platform/png_write.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/video_timing.h"
#include "runtime/render/opengl/gl_pass_plan.h"
#include "runtime/render/opengl/gl_pass_surfaces.h"
#include "runtime/render/opengl/thread/render_ring.h"

namespace glr {
namespace {

constexpr int32_t kSlots = 3;
constexpr uint32_t kImages = 17;
constexpr uint32_t kLateQ16 = 65 * 1024;  // 65/64 of a span
constexpr double kMaxPhase = 4.0;
constexpr int32_t kStaleFlips = 4;
constexpr int kLatencySwapBegin = 2, kLatencySwapEnd = 3;  // points of the host's latency ring

// The first alloc_n names in tex are allocated, all alloc_w by alloc_h; the first g.count of them
// hold pictures, and g.alpha[i] is the phase of tex[i]. Clearing g.valid gives up the pictures but
// keeps the textures for the next generation in this slot.
struct Slot {
    RenderPassGeneration g{};
    GLuint tex[kImages] = {};
    uint32_t alloc_n = 0;
    int32_t alloc_w = 0, alloc_h = 0;
};

// cur is the slot on show, write the one the passes fill, and promote the one matched to a new
// frame but not yet on show, or -1. An opening pass does not pick cur, so it leaves the pictures
// being presented alone. order only grows, so the lowest value marks the oldest generation.
struct Generations {
    Slot slot[kSlots];
    int32_t cur = 0, write = 1, promote = -1;
    uint64_t order = 0;
    uint64_t promotions = 0, presents = 0, blends = 0, expired = 0, unmatched = 0, early = 0, late = 0;
    int32_t flip_shown = 0;
    char dump_dir[400] = {};
    int32_t dump_left = 0;
    uint64_t dump_gen = 0;
    GLuint read_fbo = 0;
};

// What the planner measures between plans, and its cost model.
struct Planner {
    RenderPassCost cost{};
    int32_t cost_w = 0, cost_h = 0;
    uint32_t allocs_at_begin = 0;
    uint64_t rewarms = 0;
    uint64_t pass_ticks = 0;
    // Running totals as the last plan saw them, so that a plan works only on what was added since.
    uint64_t idle_seen = 0, present_seen = 0, intervals_seen = 0;
    RenderPassPlanDiag diag{};
};

Generations s_gen;
Planner s_plan;

uint32_t valid_mask()
{
    uint32_t m = 0;
    for (int32_t i = 0; i < kSlots; ++i)
        if (s_gen.slot[i].g.valid) m |= 1u << i;
    return m;
}

void orders(uint64_t out[kSlots])
{
    for (int32_t i = 0; i < kSlots; ++i) out[i] = s_gen.slot[i].g.order;
}

double ticks_ms(double ticks)
{
    const uint64_t f = platform::performance_frequency();
    return f ? ticks * 1000.0 / double(f) : 0.0;
}

bool is_folder(const char* path)
{
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The variable is read once, on the first call. A value outside 5 to 100 gives 80, and so does
// text without a leading number, which atoi turns into 0.
int32_t budget_percent()
{
    static const int32_t pct = [] {
        const char* v = std::getenv("PSX_RENDER_PASS_BUDGET");
        const int32_t n = v ? std::atoi(v) : 0;
        return n >= 5 && n <= 100 ? n : 80;
    }();
    return pct;
}

void dump_generation(const Slot& s)
{
    const RenderPassGeneration& g = s.g;
    const int32_t w = g.capture_w, h = g.capture_h;
    std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
    if (!s_gen.read_fbo) gl.GenFramebuffers(1, &s_gen.read_fbo);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, s_gen.read_fbo);
    // The buffer holds rows of exactly w * 3 bytes. With an alignment of 4, GL would pad the 963
    // bytes of a row 321 pixels wide to 964 and write past the end.
    gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
    for (uint32_t i = 0; i < g.count; ++i) {
        gl.FramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s.tex[i], 0);
        gl.ReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
        char path[512];
        std::snprintf(path, sizeof path, "%s/g%03llu_%02u_a%05u.png", s_gen.dump_dir,
                      (unsigned long long)s_gen.dump_gen, i, g.alpha[i]);
        png_save_rgb_new(path, rgb.data(), w, h);
    }
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    ++s_gen.dump_gen;
    --s_gen.dump_left;
}

}  // namespace

int32_t pass_gen_reserve(int32_t slot, uint32_t n, int32_t w, int32_t h)
{
    Slot& s = s_gen.slot[slot];
    if (n > kImages || n > render_pass_image_cap(w, h)) {
        g_pass_diag.resource = "generation_slot_cap";
        return 0;
    }
    if (s.alloc_w != w || s.alloc_h != h) {
        if (rs.ctx && s.alloc_n) gl.DeleteTextures(GLsizei(s.alloc_n), s.tex);
        std::fill(std::begin(s.tex), std::end(s.tex), 0u);
        s.alloc_n = 0;
        s.alloc_w = w, s.alloc_h = h;
    }
    while (s.alloc_n < n) {
        g_pass_diag.resource = "generation_texture";
        g_pass_diag.gl_error_before = gl.GetError();
        const GLuint t = make_tex(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
        g_pass_diag.gl_error = gl.GetError();
        if (!t) return 0;
        s.tex[s.alloc_n++] = t;
        ++g_pass_allocs;
    }
    g_pass_diag.resource = nullptr;
    return 1;
}

// Copies the generation's source rectangle into texture, which must already have storage of
// capture_w by capture_h. The queue is flushed before any pixel is read. A copy on either path
// ends with the 2D texture and the read framebuffer unbound, so callers must not count on earlier
// bindings.
void pass_capture_into(GLuint texture, const RenderPassGeneration& g)
{
    hiw_flush_queue();
    const int32_t s = rs.hr_scale;
    if (g.wide) {
        const GLuint fbo = wide_fbo_at(g.src_x);
        if (!fbo) return;
        // On the fast path the 4:3 centre still sits in VRAM; the capture wants the composed picture.
        wide_blit_center(fbo, g.src_x, g.src_y, g.src_y + g.src_h);
        const int32_t ws = rs.out_scale;
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
        gl.BindTexture(GL_TEXTURE_2D, texture);
        gl.CopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 0, g.src_y * ws, std::min(wide.w * ws, g.capture_w),
                             std::min(g.src_h * ws, g.capture_h));
        gl.BindTexture(GL_TEXTURE_2D, 0);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        return;
    }
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, rs.hr_fbo);
    gl.BindTexture(GL_TEXTURE_2D, texture);
    gl.CopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, g.src_x * s, g.src_y * s, g.src_w * s, g.src_h * s);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
}

// Returns null when the pass may go ahead, or a short reason for refusing. An opening pass picks a
// slot and captures the real frame as image 0. A later pass must find that generation valid, not
// yet promoted and with the same rectangle, or its picture would join the wrong frame.
const char* pass_gen_begin(int32_t opens, int32_t x, int32_t y, int32_t w, int32_t h, uint32_t period,
                           const PassCapture& capture, const InterpPassState& ip)
{
    s_plan.allocs_at_begin = g_pass_allocs;
    if (opens) {
        uint64_t o[kSlots];
        orders(o);
        s_gen.write = render_pass_generation_write(s_gen.cur, valid_mask(), o, kSlots);
    }
    const int32_t slot = s_gen.write;
    g_pass_diag.generation = slot;
    if (slot < 0) return opens ? "generation_reserve" : "generation_state";
    RenderPassGeneration& g = s_gen.slot[slot].g;
    g_pass_diag.valid = g.valid;
    g_pass_diag.promoted = g.promoted;
    g_pass_diag.generation_rect[0] = g.src_x, g_pass_diag.generation_rect[1] = g.src_y;
    g_pass_diag.generation_rect[2] = g.src_w, g_pass_diag.generation_rect[3] = g.src_h;
    if (!opens) {
        const bool same = g.rect_x == x && g.rect_y == y && g.rect_w == w && g.rect_h == h;
        return g.valid && !g.promoted && same ? nullptr : "generation_state";
    }
    const int32_t cw = capture.requested_w, ch = capture.requested_h;
    // pass_gen_present refuses a generation whose capture size differs from the interpolation
    // state, so a mismatch is turned away before anything is captured.
    if (cw != ip.capture_w || ch != ip.capture_h) return "capture_size";
    if (!pass_gen_reserve(slot, 1, cw, ch)) return "generation_reserve";
    // Clears valid, promoted and count together; valid is set again only after the capture of
    // image 0. The textures live outside g and survive.
    g = RenderPassGeneration{};
    g.order = ++s_gen.order;
    g.start_cycle = psx_cycle_count;
    g.src_x = capture.x, g.src_y = capture.y, g.src_w = capture.w, g.src_h = capture.h;
    g.rect_x = x, g.rect_y = y, g.rect_w = w, g.rect_h = h;
    g.capture_w = cw, g.capture_h = ch;
    g.wide = capture.wide;
    g.period = int32_t(std::max<uint32_t>(period, 1));
    g.flip_expected = s_gen.flip_shown;
    pass_capture_into(s_gen.slot[slot].tex[0], g);
    g.count = 1;
    g.alpha[0] = 0;
    g.valid = 1;
    return nullptr;
}

// The write generation gains the committed picture at its phase; image 0 never moves.
void pass_gen_add(uint32_t alpha_q16)
{
    const int32_t slot = s_gen.write;
    if (slot < 0 || alpha_q16 == 0) return;
    Slot& s = s_gen.slot[slot];
    RenderPassGeneration& g = s.g;
    if (!g.valid || g.promoted || g.count > kImages - 1 ||
        g.count >= render_pass_image_cap(g.capture_w, g.capture_h) ||
        !pass_gen_reserve(slot, g.count + 1, g.capture_w, g.capture_h))
        return;
    // The picture goes into the first unused texture, then only names and phases move. With phases
    // 0, 16384, 49152 and a new 32768, the insert index is 2: the image at 49152 moves to 3 and
    // the new texture takes 2. The selection in pass_gen_present relies on this ascending order.
    const GLuint tex = s.tex[g.count];
    pass_capture_into(tex, g);
    const uint32_t at = render_pass_generation_insert_index(g.alpha, g.count, alpha_q16);
    for (uint32_t j = g.count; j > at; --j) {
        s.tex[j] = s.tex[j - 1];
        g.alpha[j] = g.alpha[j - 1];
    }
    s.tex[at] = tex;
    g.alpha[at] = alpha_q16;
    ++g.count;
}

// Prepares pass_gen_promote: of the waiting generations that fit the frame's position, size and
// path, the oldest is left in promote.
void pass_gen_new_frame(int32_t x, int32_t y, int32_t wide, int32_t w, int32_t h)
{
    const uint64_t now = psx_cycle_count, vblank = uint64_t(g_psx_vblank_cycles);
    uint32_t matching = 0;
    for (int32_t i = 0; i < kSlots; ++i) {
        RenderPassGeneration& g = s_gen.slot[i].g;
        if (!g.valid || g.promoted) continue;
        // With a period of 2 a generation may wait 8 vblanks for its frame; after that it is given
        // up and its slot is free again.
        if (now - g.start_cycle > uint64_t(kStaleFlips) * uint64_t(g.period) * vblank) {
            g.valid = 0;
            continue;
        }
        if (render_pass_gen_flip_matches(g.flip_expected, g.src_x, g.src_y, g.wide, g.capture_w, g.capture_h, x, y,
                                         wide, w, h))
            matching |= 1u << i;
    }
    uint64_t o[kSlots];
    orders(o);
    s_gen.promote = render_pass_generation_oldest(matching, o, kSlots);
    // No generation belongs to the new frame, so the one on show is dropped too; its in-between
    // pictures would otherwise go on showing the previous frame.
    if (s_gen.promote < 0) {
        RenderPassGeneration& cur = s_gen.slot[s_gen.cur].g;
        if (cur.valid) {
            ++s_gen.unmatched;
            cur.valid = 0;
        }
    }
}

// Puts the generation chosen by pass_gen_new_frame on show and starts its clock. With a period of
// 2 and 1000 ticks from start to end, the span is 2000, so an image wanted 500 ticks after start
// has phase 0.25. The former generation is invalidated, which frees its slot for an opening pass.
void pass_gen_promote(double start, double end)
{
    const int32_t p = s_gen.promote;
    if (p < 0) return;
    s_gen.promote = -1;
    if (p != s_gen.cur) s_gen.slot[s_gen.cur].g.valid = 0;
    s_gen.cur = p;
    Slot& s = s_gen.slot[p];
    RenderPassGeneration& g = s.g;
    g.promoted = 1;
    g.base = start;
    g.span = double(g.period) * (end - start);
    // Without a flip the frame now shown is newer than the one the generation opened with.
    if (!g.flip_expected) pass_capture_into(s.tex[0], g);
    ++s_gen.promotions;
    if (s_gen.dump_left > 0) dump_generation(s);
}

// Shows the picture for host time t, one image or a blend of two, and returns false when it
// presented nothing. A mismatch of path or size leaves the generation valid, whereas a phase past
// the selection limit of 4 spans expires it for good.
bool pass_gen_present(double t)
{
    Slot& s = s_gen.slot[s_gen.cur];
    RenderPassGeneration& g = s.g;
    InterpPassState ip{};
    interp_pass_state(&ip);
    // Generations follow guest flips: frames taken from presents never match them.
    if (ip.source != 1) return false;
    if (!g.valid || !g.promoted || !(g.span > 0) || g.wide != ip.source_path || g.capture_w != ip.capture_w ||
        g.capture_h != ip.capture_h)
        return false;
    const double phase = (t - g.base) / g.span;
    uint32_t lo = 0, hi = 0;
    double weight = 0;
    if (!render_pass_gen_select_mode(g.alpha, g.count, ip.hold, &lo, &hi, &weight, phase)) {
        g.valid = 0;
        ++s_gen.expired;
        return false;
    }
    if (!interp_present_pair(s.tex[lo], s.tex[hi], ip.blend_mode, float(weight))) return false;
    ++s_gen.presents;
    if (lo != hi) ++s_gen.blends;
    if (phase * 65536.0 > double(kLateQ16)) ++s_gen.late;
    return true;
}

// Forgets every generation, even one half filled, but keeps the textures. Later passes are refused
// by pass_gen_begin until one opens a new generation.
void pass_gen_clear()
{
    for (Slot& s : s_gen.slot) s.g.valid = 0, s.g.promoted = 0;
    s_gen.promote = -1;
}

// Drops the GL names without deleting them, so it fits only when the context that owned them is
// gone; deleting them later could hit unrelated objects of a new context.
void pass_gen_context_reset()
{
    for (Slot& s : s_gen.slot) s = Slot{};
    s_gen.read_fbo = 0;
    s_gen.cur = 0, s_gen.write = 1, s_gen.promote = -1;
}

}  // namespace glr

using namespace glr;

extern "C" {

// Batches and uploads are flushed before the capture so that the picture holds everything the pass
// drew. The capture comes before transaction_restore_ex, which runs whether or not the pass is
// committed.
void gl_renderer_pass_end(uint32_t alpha_q16, int32_t commit)
{
    rt_acquire("pass_end");
    if (!g_pass.active) return;
    flush_batches(SITE_PUBLIC_FLUSH);
    flush_cpu_upload();
    if (commit && g_pass.kind == 0) pass_gen_add(alpha_q16);
    transaction_restore_ex(0);
}

// Catches up on due presentation slots while no pass is active. A slot is consumed only after an
// image was shown; when none could be, the loop ends at once instead of spinning on the same slot.
void gl_renderer_pass_service_presents(void)
{
    rt_acquire("pass_service_presents");
    if (!gl_renderer_pass_ready() || g_pass.active) return;
    InterpSchedule sc{};
    interp_schedule(&sc);
    if (!(sc.source_rate > 0)) return;
    const double limit = sc.end + double(platform::performance_frequency()) / sc.source_rate;
    double t = 0;
    const GlHostHooks& hooks = gl_host_hooks();
    while (interp_slot_due(double(platform::performance_counter()), limit, &t)) {
        // An in-between image shown early is bracketed like a swap in the latency ring.
        if (hooks.latency_mark) hooks.latency_mark(kLatencySwapBegin);
        const bool shown = pass_gen_present(t);
        if (hooks.latency_mark) hooks.latency_mark(kLatencySwapEnd);
        if (!shown) return;
        interp_slot_consume();
        ++s_gen.early;
    }
}

void gl_renderer_pass_diag(RenderPassDiag* out)
{
    rt_acquire("pass_diag");
    if (!out) return;
    const uint64_t f = platform::performance_frequency();
    const double est = render_pass_cost_estimate(&s_plan.cost);
    *out = RenderPassDiag{s_gen.promotions,
                          s_gen.presents,
                          s_gen.blends,
                          s_gen.expired,
                          s_gen.unmatched,
                          s_gen.early,
                          f ? uint64_t(est * 1e6 / double(f)) : 0,
                          s_gen.slot[s_gen.cur].g.count,
                          s_gen.late,
                          s_plan.rewarms};
}

int32_t gl_renderer_pass_image_textures(uint64_t* out_bytes)
{
    rt_acquire("pass_image_textures");
    int32_t n = 0;
    uint64_t bytes = 0;
    for (const Slot& s : s_gen.slot) {
        n += int32_t(s.alloc_n);
        bytes += uint64_t(s.alloc_n) * uint64_t(s.alloc_w) * uint64_t(s.alloc_h) * 4;
    }
    if (out_bytes) *out_bytes = bytes;
    return n;
}

int32_t gl_renderer_pass_set_flip_shown(int32_t on)
{
    rt_acquire("pass_set_flip_shown");
    s_gen.flip_shown = on ? 1 : 0;
    return s_gen.flip_shown;
}

// Arms the dump for the next n promoted generations, not n files, and returns the number accepted,
// 0 meaning off. A path too long for dump_dir is refused, since a shortened one could name another
// folder.
int32_t gl_renderer_pass_dump_arm(const char* dir, int32_t n)
{
    rt_acquire("pass_dump_arm");
    // Dumps go only into a folder that exists; anything else switches them off.
    if (!dir || !dir[0] || n <= 0 || std::strlen(dir) >= sizeof s_gen.dump_dir || !is_folder(dir)) n = 0;
    if (n) std::snprintf(s_gen.dump_dir, sizeof s_gen.dump_dir, "%s", dir);
    s_gen.dump_left = n;
    return n;
}

// The cost model describes one capture size, so a change of size starts it afresh. The ticks also
// go to pass_ticks, even for a pass the model skips as warm-up, because the next plan counts them
// as time that was available.
void gl_renderer_pass_note_cost(uint64_t ticks)
{
    rt_acquire("pass_note_cost");
    InterpPassState ip{};
    interp_pass_state(&ip);
    if (ip.capture_w != s_plan.cost_w || ip.capture_h != s_plan.cost_h) {
        s_plan.cost = RenderPassCost{};
        s_plan.cost_w = ip.capture_w, s_plan.cost_h = ip.capture_h;
    }
    render_pass_cost_add(&s_plan.cost, g_pass_allocs != s_plan.allocs_at_begin ? 1 : 0, double(ticks));
    s_plan.pass_ticks += ticks;
    if (rs.dyn_ceiling) dyn_ledger().pass_ticks += ticks;
}

// Returns how many phases it wrote to out, while wanted_out tells how many presents could have
// used one. The budget rests on the time used since the last plan: 6 ms spare and 4 ms spent on
// passes give 8 ms at 80 percent, and at a cost of 3 ms that pays for 2 passes.
uint32_t gl_renderer_pass_plan(uint32_t period, uint32_t offset, uint32_t* out, uint32_t max, uint32_t* wanted_out)
{
    rt_acquire("pass_plan");
    if (wanted_out) *wanted_out = 0;
    InterpSchedule sc{};
    interp_schedule(&sc);
    const double idle_last = double(sc.idle_ticks - s_plan.idle_seen);
    const double present_last = double(sc.present_ticks - s_plan.present_seen);
    const double pass_last = double(s_plan.pass_ticks);
    const uint64_t intervals = sc.intervals - s_plan.intervals_seen;
    // The totals are marked as seen before any refusal below, so a skipped plan does not hand its
    // idle time on to the next one.
    s_plan.idle_seen = sc.idle_ticks, s_plan.present_seen = sc.present_ticks;
    s_plan.intervals_seen = sc.intervals;
    s_plan.pass_ticks = 0;
    if (max == 0 || !out || gl_renderer_pass_unavailable() != 0 || intervals == 0 || !(sc.period > 0) ||
        !(sc.end > 0) || !(sc.source_rate > 0))
        return 0;
    InterpPassState ip{};
    interp_pass_state(&ip);
    const uint32_t cap = render_pass_image_cap(ip.capture_w, ip.capture_h);
    if (cap <= 1) return 0;
    const double tpf = double(platform::performance_frequency()) / sc.source_rate;
    const bool own_size = ip.capture_w == s_plan.cost_w && ip.capture_h == s_plan.cost_h;
    RenderPassPlan plan{};
    plan.first_present = sc.next;
    plan.present_period = sc.period;
    plan.base = sc.end + double(offset) * tpf;
    plan.span = double(period) * tpf;
    // A cost measured at another size says nothing here. 0 stands for unknown, and the planner
    // then grants a single pass if there is any budget.
    plan.cost = own_size ? render_pass_cost_estimate(&s_plan.cost) : 0.0;
    const double spare = std::max(0.0, idle_last + present_last - 2.0 * sc.present_cost_avg);
    plan.budget = render_pass_budget(spare, pass_last, plan.span, budget_percent() / 100.0);
    plan.max_passes = std::min(cap - 1, max);
    uint32_t wanted = 0;
    uint32_t n = render_pass_plan_phases(&plan, out, &wanted);
    if (wanted_out) *wanted_out = wanted;
    // When no fresh cost sample has come in for a number of plans, the estimate is thrown away and
    // the plan redone with an unknown cost. Otherwise an estimate once too high could refuse every
    // pass, and without passes nothing would correct it.
    if (wanted > 0 && own_size && render_pass_cost_note_plan(&s_plan.cost)) {
        ++s_plan.rewarms;
        plan.cost = 0;
        n = render_pass_plan_phases(&plan, out, nullptr);
    }
    RenderPassPlanDiag& d = s_plan.diag;
    ++d.plans;
    d.frame = uint64_t(s_frame_count);
    d.idle_ms = ticks_ms(idle_last), d.present_ms = ticks_ms(present_last), d.prior_pass_ms = ticks_ms(pass_last);
    d.present_reserve_ms = ticks_ms(2.0 * sc.present_cost_avg), d.spare_ms = ticks_ms(spare);
    d.frame_ms = ticks_ms(plan.span), d.cost_ms = ticks_ms(plan.cost), d.budget_ms = ticks_ms(plan.budget);
    d.wanted = wanted, d.planned = n;
    if (wanted > 0 && n == 0 && !(plan.budget > 0)) ++d.zero_credit_refusals;
    return n;
}

void gl_renderer_pass_plan_diag(RenderPassPlanDiag* out)
{
    rt_acquire("pass_plan");
    if (out) *out = s_plan.diag;
}

}  // extern "C"
