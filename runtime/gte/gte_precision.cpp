/*
 * Keeps the precision data that accompanies the native GTE results: exact screen positions by
 * native pixel, the precise sign of recent NCLIP results, and view-space records for frame
 * generation. Projection code writes positions and notes, nclip_precision uses precise positions
 * to correct and record an area, and the C functions answer queries about them. A generation
 * number makes old positions stale without clearing the big table. Replay and speculation suspend
 * most recording, and a checkpoint can undo cache writes. Begin and end calls must be paired,
 * since they also drive the matching state of the PGXP shadow.
 */
#include "runtime/gte/gte_precision.h"

#include "runtime/gte/first_write_log.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "runtime/bus/frame_counter.h"
#include "runtime/gte/gte_hooks.h"
#include "runtime/gte/host_services.h"
#include "runtime/bus/setup_services.h"
#include "runtime/gte/gte_internal.h"
#include "runtime/gte/gte_projection.h"
#include "runtime/bus/memory.h"
#include "runtime/gte/pgxp_shadow.h"

namespace Lumivane::GTE {

namespace detail {
uint8_t g_replay_sandbox = 0;
int32_t g_speculative_depth = 0;
}  // namespace detail

namespace {

using detail::g_replay_sandbox;
using detail::g_speculative_depth;

// One cell for each native position from -1024 to 1023 on both axes, so a 16-byte cell makes the
// table 64 MiB.
constexpr int GRID = 2048;
constexpr size_t CELLS = size_t(GRID) * GRID;

// Precise 16.16 position last seen for a native pixel. It counts only while gen equals
// s_geom_generation; ambiguous means two different positions fell on this pixel within that
// generation.
struct GeomCell {
    int32_t x, y;
    uint32_t gen;
    uint32_t ambiguous;
};
static_assert(sizeof(GeomCell) == 16);

GeomCell* s_geom_cache = nullptr;
int32_t s_geom_enabled = 0;
// Starts at 1 because freshly allocated cells carry 0 and must read as unrecorded.
uint32_t s_geom_generation = 1;
int32_t s_geom_lookups = 0, s_geom_hits = 0, s_geom_miss_unrec = 0, s_geom_miss_ambig = 0;

// Remembers an invalidation that arrived during speculation, to be applied when the outermost
// level ends.
bool s_speculative_timeline_invalidated = false;

// Geometry checkpoint: a bit per cell and an undo log of first writes.
struct GckLogEntry {
    GeomCell* cell;
    GeomCell old;
};
static_assert(sizeof(GckLogEntry) == 24);
// Nesting count: only the outermost checkpoint opens the log, and only its rollback restores
// cells.
int32_t s_gck_depth = 0;
FirstWriteLog<GckLogEntry> s_gck;
uint32_t s_gck_generation = 0;
// Table in use when the checkpoint began; log indexes are relative to it.
GeomCell* s_gck_cache = nullptr;
int32_t s_gck_spec_depth = 0;
bool s_gck_spec_invalidated = false;

// One NCLIP result. native is the final MAC0, after any correction; sign means something only when
// valid is set; hsat says the precise sign stands in for an area distorted by clamped X values.
struct NclipRecord {
    int32_t native = 0;
    int32_t sign = 0;
    bool valid = false;
    bool hsat = false;
    uint32_t gen = 0;
};
NclipRecord s_nclip_last, s_nclip_previous;
bool s_nclip_last_zero_safe = false;
int32_t s_nclip_exact_enabled = 0;
uint64_t s_nclip_precise_hits = 0, s_nclip_fallbacks = 0, s_nclip_disagreements = 0;

constexpr int STAT_SLOTS = 256;
GteNclipStatEntry s_nclip_func[STAT_SLOTS], s_nclip_site[STAT_SLOTS];
uint32_t s_nclip_func_dropped = 0, s_nclip_site_dropped = 0;

// Up to two records for a pixel, held as ring sequence numbers with 0 for none. tag is (frame + 1)
// * 2, and its low bit marks a pixel with too many distinct sources.
struct FgSlot {
    uint32_t first, second, tag;
};
static_assert(sizeof(FgSlot) == 12);
// The ring holds 131072 records, so a slot can outlive its record; fg_record detects that.
constexpr uint32_t FG_RING = 0x20000;
FgSlot* s_fgsrc = nullptr;
GteFgSourceRecord* s_fgsrc_ring = nullptr;
uint32_t s_fgsrc_seq = 0;

bool in_grid(int32_t v) { return v >= -1024 && v <= 1023; }
// Position (-1024, -1024) is cell 0 and (0, 0) is cell 1024 * 2048 + 1024 = 2098176. Callers check
// in_grid or a narrower range first.
size_t cell_index(int32_t sx, int32_t sy) { return size_t(sy + 1024) * GRID + size_t(sx + 1024); }
// False during replay and speculation, whose results must not enter the lasting tables.
bool live() { return !g_replay_sandbox && g_speculative_depth == 0; }
int sign_of(int64_t v) { return (v > 0) - (v < 0); }
uint32_t frame_number() { return uint32_t(s_frame_count); }

void advance_generation()
{
    // Bumping the number drops all cells at once. After a wrap, old cells could match again, so
    // the table is cleared and counting restarts at 1.
    if (++s_geom_generation == 0) {
        if (s_geom_cache) std::memset(s_geom_cache, 0, CELLS * sizeof(GeomCell));
        s_geom_generation = 1;
    }
}

void clear_nclip_flags()
{
    s_nclip_last.valid = s_nclip_previous.valid = false;
    s_nclip_last_zero_safe = false;
}

// Must be called before the cell is changed, since it saves the contents it finds.
void gck_log_cell(GeomCell* cell)
{
    if (s_gck_depth == 0) return;
    // The table was allocated after the checkpoint began, so the log cannot describe it; lossy
    // makes the rollback discard the cells instead.
    if (s_gck_cache != s_geom_cache) {
        s_gck.lossy = true;
        return;
    }
    if (GckLogEntry* e = s_gck.first_write(size_t(cell - s_geom_cache), 0x4000)) *e = {cell, *cell};
}

// Open addressing over 256 slots, two at a time.
GteNclipStatEntry* stat_slot(GteNclipStatEntry* table, uint32_t& dropped, uint32_t key)
{
    // The top 8 bits of the product give the start slot, and 128 steps of two neighbours visit all
    // 256 slots.
    uint32_t i = (key * 0x9E3779B1u) >> 24;
    for (int step = 0; step < 128; ++step, i += 2) {
        for (uint32_t j : {i & 255, (i + 1) & 255}) {
            GteNclipStatEntry& e = table[j];
            // Count 0 with key 0 marks a free slot. The caller must raise count afterwards, which
            // is what keeps a slot claimed under key 0 from being taken again.
            if (e.count == 0 && e.key == 0) e.key = key;
            if (e.key == key) return &e;
        }
    }
    ++dropped;
    return nullptr;
}

uint32_t fnv1a(const uint8_t* p, size_t n)
{
    uint32_t h = 0x811C9DC5u;
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 0x01000193u;
    return h;
}

bool fg_close(const GteFgSourceRecord& a, const GteFgSourceRecord& b)
{
    // Widened to 64 bits because the difference of two 32-bit values can overflow.
    return std::llabs(int64_t(a.view_x) - b.view_x) <= 2 && std::llabs(int64_t(a.view_y) - b.view_y) <= 2 &&
           std::llabs(int64_t(a.view_z) - b.view_z) <= 2;
}

const GteFgSourceRecord* fg_record(uint32_t seq)
{
    if (!seq) return nullptr;
    const GteFgSourceRecord& r = s_fgsrc_ring[seq % FG_RING];
    // A newer record reuses the place after FG_RING notes; comparing the sequence number rejects
    // it.
    return r.seq == seq ? &r : nullptr;
}

int32_t geom_lookup(uint32_t sxy, int32_t* x, int32_t* y, bool count)
{
    // Speculative runs get no precise positions. With count false, none of the statistics change,
    // so probing leaves the hit figures alone.
    if (!s_geom_cache || !s_geom_enabled || g_speculative_depth) return 0;
    int32_t sx = detail::lo16(sxy), sy = detail::hi16(sxy);
    if (!in_grid(sx) || !in_grid(sy)) return 0;
    const GeomCell& c = s_geom_cache[cell_index(sx, sy)];
    if (count) ++s_geom_lookups;
    if (c.gen != s_geom_generation) {
        if (count) ++s_geom_miss_unrec;
        return 0;
    }
    if (c.ambiguous) {
        if (count) ++s_geom_miss_ambig;
        return 0;
    }
    if (count) ++s_geom_hits;
    if (x) *x = c.x;
    if (y) *y = c.y;
    return 1;
}

}  // namespace

namespace detail {

void clear_nclip_zero_safe() { s_nclip_last_zero_safe = false; }

void geom_cache_write(int32_t sx, int32_t sy, int64_t x, int64_t y)
{
    if (!live() || !s_geom_enabled || !s_geom_cache || !pgxp_position_fallback()) return;
    // The outer values -1024 and 1023 are left out: the GTE clamps far-off coordinates to them, so
    // they do not stand for one position.
    if (sx < -1023 || sx > 1022 || sy < -1023 || sy > 1022) return;
    GeomCell* cell = &s_geom_cache[cell_index(sx, sy)];
    gck_log_cell(cell);
    // A repeat of the same position is harmless, but a different one marks the cell ambiguous
    // until the generation changes, since no lookup could tell which was meant.
    if (cell->gen == s_geom_generation) {
        if (cell->x != int32_t(x) || cell->y != int32_t(y)) cell->ambiguous = 1;
    } else {
        *cell = {int32_t(x), int32_t(y), s_geom_generation, 0};
    }
}

bool fg_table_allocated() { return s_fgsrc != nullptr; }

void fg_note(const GTEState& s, int vertex, uint32_t sxy, uint32_t source)
{
    int32_t sx = lo16(sxy), sy = hi16(sxy);
    if (!s_fgsrc || !in_grid(sx) || !in_grid(sy)) return;
    const GTEVertex& v = s.v[vertex];
    // Skips 0 on wrap, because 0 means no record in a slot.
    if (++s_fgsrc_seq == 0) s_fgsrc_seq = 1;
    GteFgSourceRecord rec{};
    rec.seq = s_fgsrc_seq;
    uint8_t bytes[16];
    uint32_t words[4] = {source, uint16_t(v.x), uint16_t(v.y), uint16_t(v.z)};
    // Bytes are laid out low first by hand, so the hash does not depend on the byte order of the
    // host.
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = uint8_t(words[i] >> (8 * b));
    rec.hash = fnv1a(bytes, 16);
    if (rec.hash == 0) rec.hash = 1;
    rec.source = source;
    int32_t view[3];
    for (int k = 0; k < 3; ++k) {
        // Rotation and translation are redone in 64 bits, without the GTE's saturation, so the
        // view position is not limited to the IR range.
        int64_t acc = int64_t(s.tr[k]) * 0x1000 + int64_t(s.rt[k * 3]) * v.x + int64_t(s.rt[k * 3 + 1]) * v.y +
                      int64_t(s.rt[k * 3 + 2]) * v.z;
        view[k] = int32_t(acc >> 12);
    }
    rec.view_x = view[0];
    rec.view_y = view[1];
    rec.view_z = view[2];
    rec.h = gte_h_scaled(s.h);
    s_fgsrc_ring[rec.seq % FG_RING] = rec;

    FgSlot& slot = s_fgsrc[cell_index(sx, sy)];
    // Frame 9 gives tag 20, or 21 once ambiguous; a slot with another frame's tag is restarted.
    uint32_t tag = (frame_number() + 1) * 2;
    if ((slot.tag & ~1u) != tag) {
        slot = {rec.seq, 0, tag};
        return;
    }
    if (const GteFgSourceRecord* first = fg_record(slot.first); first && fg_close(*first, rec)) {
        // Of two nearly equal sources the smaller hash wins, so the choice between them does not
        // depend on drawing order.
        if (rec.hash < first->hash) slot.first = rec.seq;
        return;
    }
    const GteFgSourceRecord* second = fg_record(slot.second);
    if (!second) {
        slot.second = rec.seq;
    } else if (!fg_close(*second, rec)) {
        // A third distinct source on one pixel makes the slot unusable for the rest of the frame.
        slot.tag |= 1;
    } else if (rec.hash < second->hash) {
        slot.second = rec.seq;
    }
}

void mvmva_precision(const PgxpMvmvaInputs& in, const GTEState& s)
{
    if (g_replay_sandbox) return;
    // Local copies are handed over, so the call cannot change the native results.
    int32_t mac[3] = {s.mac[1], s.mac[2], s.mac[3]};
    int16_t ir[3] = {s.ir[1], s.ir[2], s.ir[3]};
    pgxp_gte_mvmva(&in, mac, ir, s.flag);
}

void nclip_precision(GTEState* s)
{
    const GteNeighbourHooks& hooks = gte_neighbour_hooks();
    // Kept before any correction, for the disagreement count at the end.
    const int32_t native = s->mac[0];
    if (s_geom_enabled && live() && !g_setup_services.psx_overlay_shadow_diff_active()) {
        uint32_t sxy[3] = {s->sxy[0], s->sxy[1], s->sxy[2]};
        int64_t area = 0;
        // A precise area of zero does not override anything; a native zero does give way to a
        // nonzero precise area.
        if (pgxp_gte_nclip_precise(sxy, &area) && area != 0 && sign_of(area) != sign_of(native)) {
            pgxp_note_nclip(1, pgxp_culling());
            if (pgxp_culling()) {
                int64_t mag = std::llabs(area);
                // Drops 32 fraction bits with rounding: 2.5 units become 3. Anything below half a
                // unit becomes 1 rather than 0, so that the sign survives, and the cap keeps the
                // result in 32 bits.
                int64_t m = mag < (1LL << 31) ? 1 : std::min<int64_t>((mag + (1LL << 31)) >> 32, 0x7FFFFFFF);
                s->mac[0] = int32_t(area < 0 ? -m : m);
            }
        }
    }

    // Render-pass projective culling from the homogeneous projections.
    float p[3][4];
    RenderPose pose;
    gte_render_pose_get(&pose);
    if (pose.projective && hooks.render_projective_enabled() && pgxp_get_gte_projection(0, s->sxy[0], p[0]) &&
        pgxp_get_gte_projection(1, s->sxy[1], p[1]) && pgxp_get_gte_projection(2, s->sxy[2], p[2])) {
        double x0 = p[0][0], y0 = p[0][1], w0 = p[0][2], x1 = p[1][0], y1 = p[1][1], w1 = p[1][2];
        double x2 = p[2][0], y2 = p[2][1], w2 = p[2][2];
        // The determinant gives the facing without dividing by w. With all w equal to 1 it reduces
        // to the NCLIP formula.
        double a = x0 * (y1 * w2 - y2 * w1) - y0 * (x1 * w2 - x2 * w1) + w0 * (x1 * y2 - x2 * y1);
        int sa = (a > 0) - (a < 0);
        // Only the sign is meaningful here, so MAC0 becomes 1 or -1.
        if (sa != 0 && sa != sign_of(s->mac[0])) s->mac[0] = sa;
    }

    // Remember this result and, when wanted, its precise sign.
    s_nclip_previous = s_nclip_last;
    // A result made during replay or speculation must not push a usable record into the previous
    // slot.
    if (!live()) s_nclip_previous.valid = false;
    // Reset before the early returns, so a failed lookup leaves the record invalid instead of
    // keeping the old sign.
    s_nclip_last = NclipRecord{};
    s_nclip_last.native = s->mac[0];
    s_nclip_last_zero_safe = false;
    if (!hooks.ws_precise_nclip_enabled() || !live()) return;

    int32_t px[3], py[3];
    for (uint32_t i = 0; i < 3; ++i) {
        if (!pgxp_get_gte_sxy_checked(i, s->sxy[i], 1, &px[i], &py[i])) {
            ++s_nclip_fallbacks;
            return;
        }
    }
    ++s_nclip_precise_hits;
    // 16.16 inputs stay within 2^28, so the products fit 64 bits.
    int64_t area = (int64_t(py[1]) - py[0]) * (int64_t(px[0]) - px[2]) + (int64_t(py[2]) - py[0]) * (int64_t(px[1]) - px[0]);
    // Same orientation as the native area: (0,0), (10,0), (0,10) make both positive.
    s_nclip_last.sign = sign_of(area);
    s_nclip_last.valid = true;
    s_nclip_last.gen = s_geom_generation;

    const uint32_t hs = gte_h_scaled(s->h);
    // chain carries a failure forward: after one vertex is not exact, the later ones cannot count
    // as usable.
    bool all_exact = true, any_sat = false, on_screen = true, chain = true;
    for (int i = 0; i < 3; ++i) {
        int32_t sz = s->sz[i + 1];
        int32_t nsx = detail::lo16(s->sxy[i]), nsy = detail::hi16(s->sxy[i]);
        int32_t ix = px[i] >> 16, iy = py[i] >> 16;
        // Needs a depth of at least half of H, a sane X range and a matching whole Y; X is judged
        // separately because it may have been clamped.
        bool usable = chain && sz != 0 && uint32_t(sz) * 2 >= hs && ix >= -4095 && ix <= 4095 && iy == nsy;
        bool exact = usable && ix == nsx;
        if (nsx < -1023 || nsx > 1022) {
            on_screen = false;
            // Native X sits on the clamp while the precise X lies beyond it, for example 1023
            // against 1500. The mismatch is explained by the clamp, so the vertex still counts as
            // exact.
            if (usable && ((nsx == 1023 && ix > 1023) || (nsx == -1024 && ix < -1024))) {
                any_sat = true;
                exact = true;
            }
        } else if (nsy < -1023 || nsy > 1022 || hs >= uint32_t(2 * sz)) {
            on_screen = false;
        }
        all_exact &= exact;
        chain = usable && exact;
    }
    s_nclip_last.hsat = all_exact && any_sat;
    // A zero area whose vertices are all exact and well inside the range comes from rounding to
    // whole pixels, so the precise sign may decide it.
    s_nclip_last_zero_safe = !any_sat && s->mac[0] == 0 && all_exact && on_screen;

    int sign = s_nclip_last.sign;
    // A native zero disagrees with either nonzero precise sign; a precise zero disagrees with
    // nothing.
    bool disagree = (sign < 0 && native >= 0) || (sign > 0 && native < 1);
    if (disagree) ++s_nclip_disagreements;
    uint32_t key = g_debug_last_store_pc ? g_debug_last_store_pc : 1;
    if (GteNclipStatEntry* e = stat_slot(s_nclip_func, s_nclip_func_dropped, key)) {
        ++e->count;
        if (disagree) ++e->third;
        bool edge = false;
        for (int i = 0; i < 3; ++i) {
            int32_t nsx = detail::lo16(s->sxy[i]);
            edge |= nsx == -1024 || nsx == 1023;
        }
        if (edge) ++e->fourth;
        e->last_frame = frame_number();
    }
}

}  // namespace detail

}  // namespace Lumivane::GTE

using namespace Lumivane::GTE;

extern "C" {

void gte_geometry_correction_set(int32_t on)
{
    s_geom_enabled = on != 0;
    s_geom_lookups = s_geom_hits = s_geom_miss_unrec = s_geom_miss_ambig = 0;
    if (s_geom_enabled && !s_geom_cache) {
        s_geom_cache = static_cast<GeomCell*>(std::calloc(CELLS, sizeof(GeomCell)));
        // Without the table the feature turns itself off rather than failing.
        if (!s_geom_cache) s_geom_enabled = 0;
    }
    clear_nclip_flags();
    // Positions from before the switch must not be served after it.
    advance_generation();
    // Comes last because the default hook reads the enabled flag, which may have just been
    // cleared.
    gte_neighbour_hooks().pgxp_rederive_enable();
}

int32_t gte_geometry_correction_enabled(void) { return s_geom_enabled; }

int32_t gte_geometry_correction_hits(void) { return s_geom_hits; }

void gte_geometry_correction_stats(int32_t* lookups, int32_t* hits, int32_t* miss_unrec, int32_t* miss_ambig)
{
    if (lookups) *lookups = s_geom_lookups;
    if (hits) *hits = s_geom_hits;
    if (miss_unrec) *miss_unrec = s_geom_miss_unrec;
    if (miss_ambig) *miss_ambig = s_geom_miss_ambig;
}

int32_t gte_geometry_correction_lookup(uint32_t sxy, int32_t* x, int32_t* y) { return geom_lookup(sxy, x, y, true); }

int32_t gte_geometry_correction_lookup_probe(uint32_t sxy, int32_t* x, int32_t* y)
{
    return geom_lookup(sxy, x, y, false);
}

void gte_precision_timeline_invalidate(void)
{
    pgxp_invalidate_all();
    if (g_speculative_depth > 0) {
        // The shadow is dropped at once, but the generation change waits for the outermost
        // speculative end.
        s_speculative_timeline_invalidated = true;
        return;
    }
    clear_nclip_flags();
    advance_generation();
}

int32_t gte_precision_speculative_begin(void)
{
    if (g_speculative_depth++ == 0) s_speculative_timeline_invalidated = false;
    pgxp_suppress_begin();
    return g_speculative_depth;
}

void gte_precision_speculative_end(void)
{
    // An end without a begin is ignored, so the depth cannot go negative.
    if (g_speculative_depth == 0) return;
    pgxp_suppress_end();
    if (--g_speculative_depth == 0 && s_speculative_timeline_invalidated) {
        s_speculative_timeline_invalidated = false;
        clear_nclip_flags();
        advance_generation();
    }
}

int32_t gte_replay_side_effects_begin(void)
{
    // Not nestable: a second begin returns 0 and changes nothing, so only the caller that got 1
    // should call the end function.
    if (g_replay_sandbox) return 0;
    g_replay_sandbox = 1;
    pgxp_suppress_begin();
    return 1;
}

int32_t gte_replay_side_effects_end(void)
{
    if (!g_replay_sandbox) return 0;
    pgxp_suppress_end();
    g_replay_sandbox = 0;
    return 1;
}

void gte_precision_checkpoint_begin(void)
{
    pgxp_checkpoint_begin();
    if (s_gck_depth++ > 0) return;
    // The current generation and speculation state are saved along with the log, since a rollback
    // has to restore them together.
    s_gck.open(CELLS);
    s_gck_generation = s_geom_generation;
    s_gck_cache = s_geom_cache;
    s_gck_spec_depth = g_speculative_depth;
    s_gck_spec_invalidated = s_speculative_timeline_invalidated;
}

void gte_precision_checkpoint_rollback(void)
{
    if (s_gck_depth == 0) return;
    if (--s_gck_depth == 0) {
        // Walks back from the newest entry, restoring each cell and clearing its logged bit.
        for (size_t i = s_gck.count; i-- > 0;) {
            GckLogEntry& e = s_gck.entries[i];
            *e.cell = e.old;
            s_gck.unmark(size_t(e.cell - s_gck_cache));
        }
        s_gck.count = 0;
        g_speculative_depth = s_gck_spec_depth;
        s_speculative_timeline_invalidated = s_gck_spec_invalidated;
        // Returning from generation 8 to 7 makes the cells of 7 current again, which holds only if
        // every changed cell was restored in the same table. Otherwise a new generation discards
        // them all.
        if (!s_gck.lossy && s_gck_cache == s_geom_cache && s_geom_generation >= s_gck_generation) {
            s_geom_generation = s_gck_generation;
        } else {
            clear_nclip_flags();
            advance_generation();
        }
        s_gck.lossy = false;
    }
    pgxp_checkpoint_rollback();
}

void gte_precision_store_word(uint32_t addr, uint32_t reg)
{
    // Registers 12 to 15 are the screen XY registers, the ones that carry a precise position.
    if (reg >= 12 && reg <= 15 && !g_replay_sandbox) pgxp_store_gte_reg(addr, reg);
}

int32_t gte_precision_load_word(uint32_t addr, uint32_t word, int32_t* x, int32_t* y, uint16_t* depth)
{
    if (g_speculative_depth) return 0;
    return pgxp_load_precise_word(addr, word, x, y, depth);
}

void gte_precision_tracking_set(int32_t on) { pgxp_set_enabled(on); }

void gte_precision_invalidate_word(void) {}

void gte_nclip_exact_set_enabled(int32_t on) { s_nclip_exact_enabled = on != 0; }

int32_t gte_nclip_exact_enabled(void) { return s_nclip_exact_enabled; }

int32_t gte_nclip_exact_sign(int32_t native, uint32_t site)
{
    // The caller's MAC0 must equal the recorded one, or the record belongs to another NCLIP. If -3
    // was recorded with a precise sign of 1, a query for -3 gets 1 and one for -5 gets -1.
    bool matched = s_nclip_exact_enabled && s_nclip_last.valid && native == s_nclip_last.native;
    int32_t sign = matched ? s_nclip_last.sign : sign_of(native);
    if (live()) {
        if (GteNclipStatEntry* e = stat_slot(s_nclip_site, s_nclip_site_dropped, site)) {
            ++e->count;
            // fourth counts queries without a matching record, third those where the precise sign
            // differed.
            if (!matched) ++e->fourth;
            if (matched && s_nclip_last.sign != sign_of(native)) ++e->third;
            e->last_frame = frame_number();
        }
    }
    return sign;
}

static int32_t wide_sign(const NclipRecord& r, int32_t native, int32_t* sign)
{
    // Answers only for areas distorted by clamped X. A return of 0 leaves sign untouched, so the
    // caller keeps the native sign.
    if (!r.valid || !r.hsat || r.native != native || r.gen != s_geom_generation || !live()) return 0;
    if (sign) *sign = r.sign;
    return 1;
}

int32_t gte_nclip_native_wide_sign(int32_t native, int32_t* sign) { return wide_sign(s_nclip_last, native, sign); }

int32_t gte_nclip_native_wide_previous_sign(int32_t native, int32_t* sign)
{
    return wide_sign(s_nclip_previous, native, sign);
}

int32_t gte_nclip_zero_positive(int32_t flag, uint32_t site)
{
    const GteNeighbourHooks& hooks = gte_neighbour_hooks();
    // Decides only a recorded native area of zero that was marked as a rounding effect in the
    // current generation; in other cases the answer is 0.
    bool decided = flag == 0 && s_nclip_last.native == 0 && s_nclip_exact_enabled && hooks.ws_precise_nclip_enabled() &&
                   s_nclip_last.valid && s_nclip_last_zero_safe && s_nclip_last.gen == s_geom_generation && live() &&
                   !g_setup_services.psx_overlay_shadow_diff_active();
    int32_t answer = decided && s_nclip_last.sign > 0;
    if (live()) {
        if (GteNclipStatEntry* e = stat_slot(s_nclip_site, s_nclip_site_dropped, site)) {
            ++e->count;
            if (answer) ++e->third;
            if (!decided) ++e->fourth;
            e->last_frame = frame_number();
        }
    }
    return answer;
}

void gte_nclip_precise_stats(uint64_t* hits, uint64_t* fallbacks, uint64_t* disagreements)
{
    if (hits) *hits = s_nclip_precise_hits;
    if (fallbacks) *fallbacks = s_nclip_fallbacks;
    if (disagreements) *disagreements = s_nclip_disagreements;
}

static int32_t copy_stats(const GteNclipStatEntry* table, GteNclipStatEntry* items, int32_t capacity)
{
    int32_t n = 0;
    // Slots come out in table order, unsorted. With null items the result is just the number of
    // used slots, up to capacity.
    for (int i = 0; i < STAT_SLOTS && n < capacity; ++i)
        if (table[i].count) {
            if (items) items[n] = table[i];
            ++n;
        }
    return n;
}

int32_t gte_nclip_func_stats(GteNclipStatEntry* items, int32_t capacity)
{
    return copy_stats(s_nclip_func, items, capacity);
}

int32_t gte_nclip_site_stats(GteNclipStatEntry* items, int32_t capacity)
{
    return copy_stats(s_nclip_site, items, capacity);
}

void gte_nclip_stats_reset(void)
{
    // Clears the tables and their drop counts; the hit, fallback and disagreement totals run on.
    std::memset(s_nclip_func, 0, sizeof(s_nclip_func));
    std::memset(s_nclip_site, 0, sizeof(s_nclip_site));
    s_nclip_func_dropped = s_nclip_site_dropped = 0;
}

void gte_fg_source_set(int32_t on)
{
    if (on) {
        if (s_fgsrc) return;
        s_fgsrc = static_cast<FgSlot*>(std::calloc(CELLS, sizeof(FgSlot)));
        s_fgsrc_ring = static_cast<GteFgSourceRecord*>(std::calloc(FG_RING, sizeof(GteFgSourceRecord)));
        // Both blocks are needed. If either is missing, control falls through to the release code
        // that switching off also uses, and freeing a null pointer does nothing.
        if (s_fgsrc && s_fgsrc_ring) return;
    }
    std::free(s_fgsrc);
    std::free(s_fgsrc_ring);
    s_fgsrc = nullptr;
    s_fgsrc_ring = nullptr;
}

int32_t gte_fg_source_enabled(void) { return s_fgsrc != nullptr; }

int32_t gte_fg_source_lookup(uint32_t sxy, GteFgSourceRecord out[2])
{
    int32_t sx = detail::lo16(sxy), sy = detail::hi16(sxy);
    if (!s_fgsrc || !in_grid(sx) || !in_grid(sy)) return 0;
    const FgSlot& slot = s_fgsrc[cell_index(sx, sy)];
    if (!slot.first || (slot.tag & 1)) return 0;
    uint32_t now = (frame_number() + 1) * 2;
    // A slot noted in frame 10 has tag 22 and is still accepted in frame 14, where (30 - 22) / 2 =
    // 4, but not in frame 15.
    if ((now - slot.tag) / 2 > 4) return 0;
    int32_t n = 0;
    // Overwritten records are skipped, so out[0] may come from the second entry; the return value
    // tells how many were filled.
    for (uint32_t seq : {slot.first, slot.second})
        if (const GteFgSourceRecord* r = fg_record(seq)) out[n++] = *r;
    return n;
}

uint32_t gte_rtp_ring_total(void) { return 0; }
uint32_t gte_latch_total(void) { return 0; }
uint32_t gte_intpl_ring_total(void) { return 0; }
uint32_t gte_get_exec_count(void) { return 0; }

static int32_t empty_json(char* buffer, int32_t capacity)
{
    // Leaves callers a valid empty string and length 0; a null buffer or zero capacity is not
    // written to.
    if (buffer && capacity != 0) buffer[0] = '\0';
    return 0;
}

int32_t gte_rtp_ring_dump_json(char* buffer, int32_t capacity) { return empty_json(buffer, capacity); }
int32_t gte_latch_dump_json(char* buffer, int32_t capacity) { return empty_json(buffer, capacity); }
int32_t gte_intpl_ring_dump_json(char* buffer, int32_t capacity) { return empty_json(buffer, capacity); }
int32_t gte_fstat_dump_json(char* buffer, int32_t capacity) { return empty_json(buffer, capacity); }

}  // extern "C"
