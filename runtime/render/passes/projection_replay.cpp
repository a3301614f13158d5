/*
 * Records perspective projections of a guest frame with their GTE matrices, and later gives the
 * same projection a blend of its matrix and the previous frame's. Capture begin swaps the two
 * record lists, psx_projection_command appends to the current one, and capture end pairs current
 * records with previous ones by equal inputs and nearest matrix. Replay works inside a render pass
 * and finds records through the index that capture end left on the current list. One history at
 * most is active, and the global command hook is switched together with it.
 */
#include "runtime/render/passes/projection_replay.h"

#include <cmath>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "runtime/bus/cpu_state.h"
#include "runtime/bus/render_pass_services.h"

namespace {

constexpr uint32_t kMaxCapacity = 262144;
constexpr double kMaxTurn = 1.2;
constexpr uint64_t kPrime = 0x100000001b3ull;

// GTE control words holding the rotation (halfword pairs) and translation.
constexpr int kRotationWords = 5, kTrX = 5;
// GTE data words of the three input vectors: XY word, then Z.
constexpr int kVxy0 = 0, kVz0 = 1;

struct Vertex {
    uint32_t xy;
    uint16_t z;
    bool operator==(const Vertex&) const = default;
};

struct ProjectionRecord {
    uint64_t key;
    Vertex v[3];
    uint32_t site, command;
    PSXMotionMatrix cur, prev;
    bool has_prev;
};

struct Counters {
    uint32_t captured, matched, changed, unmatched, rejected, dropped, replayed;
};

}  // namespace

struct ProjectionHistory {
    ProjectionHistory* next = nullptr;
    uint32_t capacity = 0;
    std::vector<ProjectionRecord> cur, prev;
    // Maps an input key to positions in whichever list rebuild_index took last: the previous one
    // during matching, the current one afterwards. The used marks run parallel to that same list.
    std::unordered_map<uint64_t, std::vector<uint32_t>> index;
    std::vector<uint8_t> used;
    Counters n{};
    uint8_t capturing = 0, replaying = 0, prev_available = 0;
    double phase = 1.0;
};

namespace {

ProjectionHistory* s_histories = nullptr;
ProjectionHistory* s_active = nullptr;

void activate(ProjectionHistory* h)
{
    s_active = h;
    g_psx_projection_command = h ? psx_projection_command : nullptr;
}

void deactivate_if(ProjectionHistory* h)
{
    if (s_active == h) activate(nullptr);
}

PSXMotionMatrix gte_matrix(const CPUState* cpu)
{
    PSXMotionMatrix m{};
    // Two elements share a control word, low half first: element 3 is the upper half of word 1,
    // element 8 the lower half of word 4. The cast to int16_t restores the sign.
    for (int i = 0; i < 9; ++i) m.m[i] = int16_t(cpu->gte_ctrl[i / 2] >> (16 * (i & 1)));
    for (int k = 0; k < 3; ++k) m.t[k] = int32_t(cpu->gte_ctrl[kTrX + k]);
    return m;
}

void set_gte_matrix(CPUState* cpu, const PSXMotionMatrix& m)
{
    for (int w = 0; w < kRotationWords; ++w) {
        const uint32_t lo = uint16_t(m.m[2 * w]), hi = 2 * w + 1 < 9 ? uint16_t(m.m[2 * w + 1]) : 0;
        // Word 4 carries just element 8, so its upper half is kept as it was instead of being
        // overwritten with zero.
        cpu->gte_ctrl[w] = lo | (w == 4 ? cpu->gte_ctrl[w] & 0xFFFF0000u : hi << 16);
    }
    for (int k = 0; k < 3; ++k) cpu->gte_ctrl[kTrX + k] = uint32_t(m.t[k]);
}

bool same_matrix(const PSXMotionMatrix& a, const PSXMotionMatrix& b)
{
    return std::memcmp(a.m, b.m, sizeof a.m) == 0 && std::memcmp(a.t, b.t, sizeof a.t) == 0;
}

bool same_inputs(const ProjectionRecord& a, const ProjectionRecord& b)
{
    return a.site == b.site && a.command == b.command && a.v[0] == b.v[0] && a.v[1] == b.v[1] && a.v[2] == b.v[2];
}

bool triple(uint32_t command) { return (command & 0x3f) == 0x30; }

ProjectionRecord observe(const CPUState* cpu, uint32_t command)
{
    ProjectionRecord r{};
    // Dropping the top three address bits makes a return address of 0x80012340 and its mirror
    // 0x00012340 count as one call site.
    r.site = cpu->gpr[31] & 0x1FFFFFFF;
    r.command = command;
    const int n = triple(command) ? 3 : 1;
    // A single projection leaves the other two vertices zero from r{}, which lets same_inputs
    // compare all three for both kinds of command.
    for (int i = 0; i < n; ++i) r.v[i] = Vertex{cpu->gte_data[kVxy0 + 2 * i], uint16_t(cpu->gte_data[kVz0 + 2 * i])};
    uint64_t h = (0x14650fb0739d0383ull ^ r.site) * kPrime;
    h = (h ^ r.command) * kPrime;
    for (int i = 0; i < n; ++i) {
        h = (h ^ r.v[i].xy) * kPrime;
        h = (h ^ r.v[i].z) * kPrime;
    }
    r.key = h;
    r.cur = gte_matrix(cpu);
    return r;
}

void rebuild_index(ProjectionHistory* h, const std::vector<ProjectionRecord>& records)
{
    h->index.clear();
    for (uint32_t i = 0; i < records.size(); ++i) h->index[records[i].key].push_back(i);
    h->used.assign(records.size(), 0);
}

double distance(const PSXMotionMatrix& a, const PSXMotionMatrix& b)
{
    // Squared distance in mixed units: rotation differences are divided by 16, so 64 steps in one
    // element weigh as much as 4 units of translation (16 either way).
    double d = 0;
    for (int i = 0; i < 9; ++i) d += ((a.m[i] - b.m[i]) / 16.0) * ((a.m[i] - b.m[i]) / 16.0);
    for (int k = 0; k < 3; ++k) d += (double(a.t[k]) - b.t[k]) * (double(a.t[k]) - b.t[k]);
    return d;
}

}  // namespace

extern "C" {

ProjectionHistory* psx_projection_create(uint32_t capacity)
{
    if (capacity == 0 || capacity > kMaxCapacity) return nullptr;
    auto* h = new (std::nothrow) ProjectionHistory;
    if (!h) return nullptr;
    try {
        // Both lists get their full capacity up front; swap and clear keep it, so push_back during
        // capture neither reallocates nor throws.
        h->cur.reserve(capacity);
        h->prev.reserve(capacity);
    } catch (const std::bad_alloc&) {
        delete h;
        return nullptr;
    }
    h->capacity = capacity;
    h->next = s_histories;
    s_histories = h;
    return h;
}

void psx_projection_destroy(ProjectionHistory* h)
{
    if (!h) return;
    deactivate_if(h);
    for (ProjectionHistory** p = &s_histories; *p; p = &(*p)->next)
        if (*p == h) {
            *p = h->next;
            break;
        }
    delete h;
}

void psx_projection_invalidate(ProjectionHistory* h)
{
    if (!h) return;
    deactivate_if(h);
    h->cur.clear(), h->prev.clear(), h->index.clear(), h->used.clear();
    h->n = Counters{};
    h->capturing = h->replaying = h->prev_available = 0;
}

void psx_projection_reset_session(void)
{
    for (ProjectionHistory* h = s_histories; h; h = h->next) psx_projection_invalidate(h);
    activate(nullptr);
}

void psx_projection_capture_begin(ProjectionHistory* h)
{
    if (!h || g_psx_render_pass_active) return;
    std::swap(h->cur, h->prev);
    h->cur.clear();
    h->n = Counters{};
    h->capturing = 1;
    activate(h);
}

void psx_projection_capture_end(ProjectionHistory* h, int frames, double max_move)
{
    if (!h) return;
    h->capturing = h->replaying = 0;
    deactivate_if(h);
    h->n.captured = uint32_t(h->cur.size());
    rebuild_index(h, h->prev);
    // Without a complete previous list, or with a frame gap outside 1 to 8, nothing is paired;
    // has_prev stays false and replay leaves those matrices alone.
    if (frames < 1 || frames > 8 || !h->prev_available || h->n.dropped) {
        h->n.unmatched += uint32_t(h->cur.size());
    } else {
        const double u = frames * max_move;
        for (ProjectionRecord& r : h->cur) {
            auto it = h->index.find(r.key);
            double best_d = -1;
            uint32_t best = 0;
            if (it != h->index.end())
                for (uint32_t i : it->second) {
                    const ProjectionRecord& p = h->prev[i];
                    // A previous record serves one partner, so identical draws pair off one to
                    // one, each with the nearest matrix still free.
                    if (h->used[i] || !same_inputs(p, r)) continue;
                    const double d = distance(p.cur, r.cur);
                    if (best_d < 0 || d < best_d) best_d = d, best = i;
                }
            if (best_d < 0) {
                ++h->n.unmatched;
                continue;
            }
            h->used[best] = 1;
            r.prev = h->prev[best].cur;
            bool moved = false;
            // The limit applies per axis and grows with the frame gap: max_move 100 over 2 frames
            // allows 200, so a jump of 201 on one axis rejects the pair.
            for (int k = 0; k < 3; ++k) moved |= std::abs(double(r.cur.t[k]) - r.prev.t[k]) > u;
            // A trial blend at the midpoint, under the same turn limit as replay, weeds out pairs
            // that cannot be blended before replay meets them.
            PSXMotionMatrix probe;
            if (moved || !psx_motion_blend_matrix(&r.prev, &r.cur, &probe, 0.5, kMaxTurn)) {
                r.has_prev = false;
                ++h->n.rejected;
                continue;
            }
            r.has_prev = true;
            ++h->n.matched;
            if (!same_matrix(r.prev, r.cur)) ++h->n.changed;
        }
    }
    // A list that lost records or is empty is no basis for pairing the next frame.
    h->prev_available = h->n.dropped == 0 && !h->cur.empty();
    rebuild_index(h, h->cur);
}

void psx_projection_replay_begin(ProjectionHistory* h, uint32_t phase)
{
    if (!h || !g_psx_render_pass_active) return;
    h->replaying = 1, h->capturing = 0;
    // The marks are cleared for each pass, so several passes can replay one captured frame. The
    // phase is a 16-bit fraction: 32768 gives 0.5, and 65536 or more gives 1.0.
    h->used.assign(h->cur.size(), 0);
    h->phase = double(phase < 65536 ? phase : 65536) / 65536.0;
    h->n.replayed = 0;
    activate(h);
}

void psx_projection_replay_end(ProjectionHistory* h)
{
    if (!h) return;
    h->replaying = 0;
    deactivate_if(h);
}

void psx_projection_stats(const ProjectionHistory* h, ProjectionStats* stats)
{
    if (!stats) return;
    *stats = ProjectionStats{};
    if (!h) return;
    *stats = ProjectionStats{h->n.captured, h->n.matched,  h->n.changed, h->n.unmatched,
                             h->n.rejected, h->n.dropped, h->n.replayed};
}

int psx_projection_command(CPUState* cpu, uint32_t command)
{
    ProjectionHistory* h = s_active;
    const uint32_t op = command & 0x3f;
    if (!h || !cpu || (op != 0x01 && op != 0x30)) return 0;
    // A replay still marked on outside a pass, as after a callback cut short before its replay
    // end, is stopped here so that ordinary guest drawing keeps its own matrix.
    if (h->replaying && !g_psx_render_pass_active) {
        h->replaying = 0;
        activate(nullptr);
        return 0;
    }
    if (h->capturing && !g_psx_render_pass_active) {
        if (h->cur.size() >= h->capacity) {
            ++h->n.dropped;
            return 0;
        }
        h->cur.push_back(observe(cpu, command));
        return 0;
    }
    if (!h->replaying) return 0;
    const ProjectionRecord now = observe(cpu, command);
    auto it = h->index.find(now.key);
    if (it == h->index.end()) return 0;
    for (uint32_t i : it->second) {
        ProjectionRecord& r = h->cur[i];
        if (h->used[i] || !same_inputs(r, now) || !same_matrix(r.cur, now.cur)) continue;
        // Marked even when no blend follows, so that the next identical projection moves on to the
        // next record.
        h->used[i] = 1;
        if (!r.has_prev || same_matrix(r.prev, r.cur)) return 0;
        PSXMotionMatrix m;
        psx_motion_blend_matrix(&r.prev, &r.cur, &m, h->phase, kMaxTurn);
        set_gte_matrix(cpu, m);
        ++h->n.replayed;
        return 1;
    }
    return 0;
}

}  // extern "C"
