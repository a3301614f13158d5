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
#include "runtime/render/opengl/thread/fg_pacing.h"

using namespace glr;

namespace {

constexpr int32_t kLists = 4;
constexpr int32_t kBuffers = 4;
constexpr uint64_t kListBytes = 0x100000;
constexpr uint32_t kListRecords = 8192;
constexpr int32_t kStateWords = 27;

struct DisplayRecord {
    int32_t valid = 0, wide = 0, x = 0, y = 0, width = 0, height = 0, wide_w = 0, wide_off = 0, scale = 0;
};

struct CaptureList {
    uint8_t* bytes = nullptr;
    uint64_t used = 0, capacity = 0;
    uint32_t* offsets = nullptr;
    uint32_t count = 0, offsets_capacity = 0;
    int32_t state[kStateWords] = {};
    int32_t valid = 0;
    DisplayRecord display;
    FgPrimList prims{};
};

// One captured triangle with the geometry source sent ahead of it.
struct RawPrim {
    int32_t cmd;
    uint32_t hash;
    uint32_t src[3];
    float sx[3], sy[3];
    float p[3][3];
    float h[3];
    float pz[3];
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
static_assert(sizeof(FgSourceCommand) == 84);

struct Rect {
    int32_t x, y, w, h;
};

struct Stage {
    int32_t on = 0;
    CaptureList lists[kLists];
    int32_t cur = 0, older = -1, newer = -1;
    Rect buf[kBuffers] = {};
    int32_t nbuf = 0, cur_buf = -1;
    int32_t have_last = 0, partial = 0, broken = 0;
    int32_t last_x = -1, last_y = -1;
    uint64_t flips = 0, duplicates = 0, flushed = 0, skipped = 0, captured = 0, raw = 0;
    std::vector<RawPrim> raw_prims;
    FgSourceCommand source{};
    bool source_valid = false, precise_valid = false, depth_valid = false;
    float precise[6] = {}, depth[3] = {};
    uint64_t src_triangles = 0;
    const char* noplan = "";
    char noplan_detail[128] = {};
    int32_t pending = 0;
};
Stage fg;

constexpr double kDefaultGuestHz = 59.94;
constexpr double kShare = 0.85;
constexpr uint64_t kRecentNs = 500'000'000;

// Planning: the guards, the rates handed in by the host and the sequence of
// generated frames that holds one real present back.
struct Pacing {
    bool ready = false;
    FgBreaker breaker{};
    FgCost cost{};
    FgCeiling ceiling{};
    int32_t flip_vb = 1, periods = 0, last_n = 0, last_slots = 0;
    bool have_flip = false;
    double real_ema = 0, swap_ema = 0;
    uint64_t last_generated_ns = 0;
    uint64_t noplan_breaker = 0, noplan_behind = 0, noplan_room = 0, sequences = 0;
    // The running sequence.
    int32_t n = 0, k = 0;
    uint64_t t0_ns = 0, flip_ns = 0, step_ns = 0, due_ns = 0;
    uint64_t end_phase = 0;
    int16_t kept_opcode = 0;
    std::vector<uint8_t> kept;
};
Pacing pc;

// The camera fit of the last plan and the placement it gives.
struct FitState {
    FgCamFit fit{};
    std::vector<FgVert> verts;
    std::vector<float> xs, ys;
    bool placement_older = false;
    uint64_t rejected = 0;
    const char* reject_why = "";
    double match_ms = 0;
};
FitState fs;
std::atomic<double> s_guest_hz{kDefaultGuestHz}, s_refresh_hz{0};
std::atomic<uint64_t> s_generated{0}, s_real_presents{0};
std::atomic<int32_t> s_forced{0};
FgCostCounters s_costs;
uint64_t (*s_clock)(void) = rt_now_ns;

void pacing_ready()
{
    if (pc.ready) return;
    fg_breaker_init(&pc.breaker, 0.5, 8, 2);
    fg_cost_init(&pc.cost, 2, 16);
    fg_ceiling_init(&pc.ceiling, 15, 2);
    pc.ready = true;
}

double guest_frame_s()
{
    const double g = s_guest_hz.load();
    return pc.flip_vb / (g > 1 ? g : kDefaultGuestHz);
}

// Shows the held-back real frame and ends the sequence.
void present_real(uint64_t now)
{
    if (!fg.pending) return;
    fg.pending = 0;
    rth_present_payload(pc.kept_opcode, pc.kept.data());
    s_real_presents.fetch_add(1);
    pc.due_ns = fg_next_due(pc.due_ns, now, pc.step_ns);
}

// The number of generated frames for the guest frame just closed, 0 for none.
int32_t plan_frames(uint64_t now_ns, bool stale)
{
    pacing_ready();
    const double now = double(now_ns) * 1e-9;
    const double frame_s = guest_frame_s(), refresh = s_refresh_hz.load();
    const int32_t slots = fg_slots(frame_s, refresh);
    pc.last_slots = slots;
    if (s_forced.load()) return std::max(slots - 1, 1);
    const double real = pc.flip_vb * pc.real_ema + pc.swap_ema;
    const double budget = kShare * frame_s - real - pc.swap_ema;
    if (!fg_breaker_open(&pc.breaker, now)) {
        ++pc.noplan_breaker;
        fg.noplan = "breaker open";
        return 0;
    }
    if (stale) {
        ++pc.noplan_behind;
        fg.noplan = "render thread behind";
        return 0;
    }
    const double estimate = fg_cost_estimate(&pc.cost, now, budget);
    const double gen = estimate > 0 ? estimate + pc.swap_ema : 0;
    const int32_t n = fg_plan(fg_ceiling_get(&pc.ceiling, now), frame_s, fg_plan_hz(frame_s, refresh), real, gen, kShare);
    if (n <= 0) {
        ++pc.noplan_room;
        fg.noplan = "no room";
    }
    return n;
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
    fs.verts.resize(3 * size_t(std::max(older.prims.count, newer.prims.count)) + 3);
    // Interpolation places the older list when the newer one fits onto it
    // with the camera moving forward; otherwise the newer list.
    const FgPrimList* placement = &older.prims;
    fs.placement_older = true;
    bool ok = fg_cam_fit(&newer.prims, &older.prims, &prm, &fs.fit, fs.verts.data()) != 0;
    if (ok) {
        uint32_t best = 0;
        for (uint32_t v = 1; v < fs.fit.views; ++v)
            if (fs.fit.view[v].unique > fs.fit.view[best].unique) best = v;
        ok = fs.fit.views > 0 && fs.fit.view[best].t[2] > 0;
    }
    if (!ok) {
        placement = &newer.prims;
        fs.placement_older = false;
        ok = fg_cam_fit(&older.prims, &newer.prims, &prm, &fs.fit, fs.verts.data()) != 0;
    }
    if (ok) {
        fs.xs.resize(3 * size_t(placement->count));
        fs.ys.resize(3 * size_t(placement->count));
        fg_cam_place(placement, &fs.fit, fs.verts.data(), fs.xs.data(), fs.ys.data(), nullptr, 1.0 / (n + 1));
        if (fs.fit.clamped) {
            fs.fit.ok = 0;
            fs.fit.reason = "camera passes through geometry";
        }
    }
    fs.match_ms = double(s_clock() - t0) * 1e-6;
    if (fs.fit.ok) return true;
    ++fs.rejected;
    fs.reject_why = fs.fit.reason ? fs.fit.reason : "";
    return s_forced.load() != 0;
}

void start_sequence(int32_t n, int16_t opcode, const void* payload, uint32_t bytes, uint64_t now)
{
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
    ++pc.sequences;
    fg.noplan = "";
    // The first generated frame goes out at once; the rest at their due times.
    if (const uint64_t due = fg_stage_tick(nullptr, now)) rt_tick_at(due);
}

void snapshot_state(CaptureList& l)
{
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
    l.used = 0;
    l.count = 0;
    fg_prims_reset(&l.prims);
    l.valid = 0;
    l.display = DisplayRecord{};
    snapshot_state(l);
}

// The current list is complete; the next one starts.
// The closed frame's primitives: the captured triangles drawn into its display
// buffer, made relative to the buffer's origin.
void build_prims(CaptureList& l)
{
    const Rect b = fg.cur_buf >= 0 ? fg.buf[fg.cur_buf] : Rect{l.display.x, l.display.y, l.display.width, l.display.height};
    for (const RawPrim& r : fg.raw_prims) {
        if (r.area[2] < b.x || r.area[0] >= b.x + b.w || r.area[3] < b.y || r.area[1] >= b.y + b.h) continue;
        FgPrim q{};
        q.cmd = r.cmd;
        const uint32_t rel[4] = {uint32_t(r.area[0] - b.x), uint32_t(r.area[1] - b.y), uint32_t(r.area[2] - b.x),
                                 uint32_t(r.area[3] - b.y)};
        q.hash = fg_hash(r.hash, rel, 4);
        q.view_key = fg_hash(0x811c9dc5u, rel, 4);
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
    }
}

void rotate()
{
    CaptureList& done = fg.lists[fg.cur];
    done.valid = 1;
    build_prims(done);
    fg.raw_prims.clear();
    fg.source_valid = fg.precise_valid = fg.depth_valid = false;
    fg.older = fg.newer;
    fg.newer = fg.cur;
    fg.have_last = 1;
    int32_t next = (fg.cur + 1) % kLists;
    while (next == fg.older || next == fg.newer) next = (next + 1) % kLists;
    fg.cur = next;
    empty(fg.lists[fg.cur]);
    fg.raw = 0;
}

bool grow(CaptureList& l, uint64_t need)
{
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
    return (op >= 1 && op <= 7) || (op >= 9 && op <= 17) || op == 20 || op == 21 || (op >= 23 && op <= 28) ||
           op == 33 || op == 39 || op == 41 || op == 43;
}

int32_t buffer_at(int32_t x, int32_t y)
{
    for (int32_t i = 0; i < fg.nbuf; ++i) {
        const Rect& b = fg.buf[i];
        if (x >= b.x && x < b.x + b.w && y >= b.y && y < b.y + b.h) return i;
    }
    return -1;
}

void note_buffer(const Rect& r)
{
    for (int32_t i = 0; i < fg.nbuf; ++i)
        if (fg.buf[i].x == r.x && fg.buf[i].y == r.y) {
            fg.buf[i] = r;
            return;
        }
    if (fg.nbuf == kBuffers) {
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
    const int32_t stride = kStride[op - RTH_FLAT_TRI];
    RawPrim r{};
    r.cmd = int32_t(cmd);
    uint32_t look[20];
    uint32_t nlook = 0;
    look[nlook++] = uint32_t(op);
    const int32_t words = op == RTH_FLAT_TRI ? 7 : op == RTH_GOURAUD_TRI ? 9 : op == RTH_TEX_TRI ? 15 : 19;
    for (int32_t i = 0; i < words; ++i) {
        const bool position = i < 3 * stride && (i % stride) < 2;
        if (!position) look[nlook++] = uint32_t(w[i]);
    }
    r.hash = fg_hash(0x811c9dc5u, look, nlook);
    for (int k = 0; k < 3; ++k) {
        r.sx[k] = fg.precise_valid ? fg.precise[2 * k] : float(w[k * stride]);
        r.sy[k] = fg.precise_valid ? fg.precise[2 * k + 1] : float(w[k * stride + 1]);
        r.pz[k] = fg.depth_valid && fg.depth[k] >= 1 ? fg.depth[k] : 0;
    }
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
    fg.source_valid = fg.precise_valid = fg.depth_valid = false;
}

bool plan_lists(const Rect& r)
{
    const CaptureList* o = fg.older >= 0 ? &fg.lists[fg.older] : nullptr;
    const CaptureList* n = fg.newer >= 0 ? &fg.lists[fg.newer] : nullptr;
    fg.noplan_detail[0] = 0;
    if (!o || !o->valid) return fg.noplan = "older list invalid", false;
    if (!n || !n->valid) return fg.noplan = "newer list invalid", false;
    if (n->display.x != r.x || n->display.y != r.y) return fg.noplan = "newer list is another buffer", false;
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
    fg.raw_prims.clear();
    fg.source_valid = fg.precise_valid = fg.depth_valid = false;
    empty(fg.lists[fg.cur]);
}

uint64_t fg_stage_tick(void*, uint64_t now)
{
    if (!fg.pending) return 0;
    if (now < pc.due_ns) return pc.due_ns;
    rth_frame_timing_pause();
    if (pc.k > pc.n) {
        present_real(now);
        return 0;
    }
    if (fg_clock_phase(now - pc.t0_ns, pc.step_ns, pc.flip_ns) == 0) {
        ++pc.end_phase;
        ++fg.flushed;
        present_real(now);
        return 0;
    }
    // Until a renderer warps or re-draws the pair of lists, a generated frame shows the newer picture.
    const uint64_t t0 = s_clock();
    rth_present_payload(pc.kept_opcode, pc.kept.data());
    const uint64_t t1 = s_clock();
    s_costs.add(t1 > t0 ? t1 - t0 : 0);
    s_generated.fetch_add(1);
    pc.last_generated_ns = now;
    ++pc.k;
    pc.due_ns = fg_next_due(pc.due_ns, now, pc.step_ns);
    return pc.due_ns;
}

void fg_stage_capture(const RenderCommand* h, const void* payload)
{
    const int16_t op = h->opcode;
    const auto* w = static_cast<const int32_t*>(payload);
    if (op == RTH_FG_SOURCE) {
        if (h->payload_bytes >= sizeof(FgSourceCommand)) {
            std::memcpy(&fg.source, payload, sizeof fg.source);
            fg.source_valid = true;
            ++fg.src_triangles;
        }
        return;
    }
    if (!captured_opcode(op)) return;
    int32_t px = -1, py = -1;
    if (op == RTH_FILL) px = w[0], py = w[1];
    if ((op >= 9 && op <= 17) || op == RTH_PROJECTED_TRI) px = gs.area_x1, py = gs.area_y1;
    if (px >= 0) {
        const int32_t b = buffer_at(px, py);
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
    const uint64_t padded = (uint64_t(h->payload_bytes) + 3) & ~uint64_t(3);
    if (!grow(l, 8 + padded)) return;
    const uint64_t tag = uint64_t(uint16_t(op)) | uint64_t(h->flags) << 16 | uint64_t(h->payload_bytes) << 32;
    l.offsets[l.count++] = uint32_t(l.used);
    std::memcpy(l.bytes + l.used, &tag, 8);
    std::memcpy(l.bytes + l.used + 8, payload, h->payload_bytes);
    l.used += 8 + padded;
    ++fg.captured;
    if (op == RTH_SET_PRECISE) {
        fg.precise_valid = w[0] != 0;
        for (int k = 0; k < 6; ++k) fg.precise[k] = float(w[1 + k]) / 65536.0f;
    } else if (op == RTH_SET_DEPTH) {
        fg.depth_valid = w[0] != 0;
        std::memcpy(fg.depth, w + 1, sizeof fg.depth);
    } else if (op >= RTH_FLAT_TRI && op <= RTH_SHADED_TEX_TRI) {
        capture_triangle(op, w, l.count - 1);
    } else if (op == RTH_PROJECTED_TRI) {
        ++fg.raw;
        fg.source_valid = fg.precise_valid = fg.depth_valid = false;
    }
}

bool fg_stage_present(int16_t opcode, const void* payload, uint32_t present_bytes, bool stale)
{
    RthPresentHeader head;
    std::memcpy(&head, payload, sizeof head);
    const int32_t* a = head.args;
    Rect r{a[0], a[1], a[2], a[3]};
    if (opcode == RTH_PRESENT_WIDE) {
        const int32_t ww = rth_mirror_wide_width(), off = wide.off;
        r = Rect{a[0], a[1], ww - 2 * off < 1 ? 320 : ww - 2 * off, a[2]};
    }
    if (fg.broken) {
        for (int32_t i = 0; i < kLists; ++i)
            if (i != fg.cur) fg.lists[i].valid = 0;
        fg.have_last = 0;
        fg.partial = 1;
        fg.broken = 0;
    }
    note_buffer(r);
    ++pc.periods;
    if (r.x == fg.last_x && r.y == fg.last_y) {
        ++fg.duplicates;
        return fg.pending != 0;  // generated frames cover a repeated picture
    }
    const uint64_t now = s_clock();
    if (fg.pending) {
        ++fg.flushed;
        present_real(now);
    }
    pc.flip_vb = pc.have_flip ? std::min(pc.periods, 4) : 1;
    pc.have_flip = true;
    pc.periods = 0;
    ++fg.flips;
    fg.last_x = r.x, fg.last_y = r.y;
    CaptureList& cur = fg.lists[fg.cur];
    cur.display = DisplayRecord{1, opcode == RTH_PRESENT_WIDE, r.x, r.y, r.w, r.h, wide.w, wide.off, rs.out_scale};
    if (fg.cur_buf >= 0 && fg.buf[fg.cur_buf].x == r.x && fg.buf[fg.cur_buf].y == r.y) {
        rotate();
        fg.cur_buf = -1;
    }
    if (!plan_lists(r) || stale) {
        ++fg.skipped;
        return false;
    }
    const int32_t n = plan_frames(now, stale);
    if (n <= 0) {
        ++fg.skipped;
        return false;
    }
    if (!fit_lists(n)) {
        fg.noplan = "fit rejected";
        ++fg.skipped;
        return false;
    }
    start_sequence(n, opcode, payload, present_bytes, now);
    return true;
}

void fg_stage_context_released(void)
{
    if (fg.pending) {
        ++fg.flushed;
        present_real(s_clock());
    }
    fg.broken = 1;
}

void gl_renderer_set_frame_generation(int32_t on)
{
    static const int32_t forced = [] {
        const char* v = std::getenv("PSX_FRAME_GEN_FORCE");
        return v && v[0] == '1' ? 1 : 0;
    }();
    if (rt_running() && !rt_on_render_thread()) gl_rth_acquire("frame_generation");
    s_forced.store(on ? forced : 0);
    fg_stage_set_enabled(on);
    fg_stage_reset();
}

int32_t gl_renderer_frame_generation(void) { return fg_stage_enabled(); }

void gl_renderer_frame_gen_configure(double refresh_hz, double guest_hz)
{
    if (refresh_hz > 0) s_refresh_hz.store(refresh_hz);
    if (guest_hz > 1) s_guest_hz.store(guest_hz);
}

void fg_stage_set_forced(int32_t on) { s_forced.store(on ? 1 : 0); }
void fg_stage_set_clock(uint64_t (*clock)(void)) { s_clock = clock ? clock : rt_now_ns; }

void gl_renderer_frame_gen_counts(uint64_t* generated, uint64_t* real_presents)
{
    if (generated) *generated = s_generated.load();
    if (real_presents) *real_presents = s_real_presents.load();
}

void gl_renderer_frame_gen_costs(uint64_t* sum_ns, uint64_t* measured) { s_costs.read(sum_ns, measured); }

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
    for (int i = 0; i < 9; ++i) c.pos[i] = float(pos[i]);
    const auto* dist = static_cast<const uint32_t*>(distances);
    for (int k = 0; k < 3; ++k) c.dist[k] = float(dist[k]);
    int32_t words[21];
    std::memcpy(words, &c, sizeof words);
    rth_rec_ints(RTH_FG_SOURCE, 0, 21, words);
}

uint64_t fg_stage_captured(void) { return fg.captured; }
const char* fg_stage_noplan_reason(void) { return fg.noplan; }

void fg_stage_counts(FgStageCounts* out)
{
    if (!out) return;
    *out = FgStageCounts{fg.flips, fg.duplicates, fg.flushed, fg.skipped, fg.captured, fg.raw, fg.nbuf, fg.cur_buf};
}

}  // extern "C"
