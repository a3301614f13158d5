/*
 * Keeps 16.16 shadows of the GTE's screen-coordinate registers and decides when a vertex may use
 * one instead of its native coordinate. A projected position enters through pgxp_gte_push_sxy. The
 * unclamped depth and projection record are added afterwards, since those calls amend the newest
 * entry. Register stores copy the shadow to the shadow of a memory word, where lookups find it by
 * address and compare it with the word actually read. Vertex lookups also pass the position
 * through pgxp_accept and fall back to native. The shadows live in the shared g_sh and the
 * counters in g_stats.
 */
#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "runtime/gte/gte.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/gte/pgxp_internal.h"

using namespace pgxp_detail;

namespace {

// The four registers must stay consecutive: fifo() indexes from SXY0, and the flagged store tests
// them as a range.
constexpr uint32_t SXY0 = 12, SXY2 = 14, SXYP = 15;
// Passing this address skips the word shadow, so only the position fallback can supply a precise
// vertex.
constexpr uint32_t NO_ADDRESS = 0xFFFFFFFFu;

// There is no bounds check; i must be 0 to 3, where 3 is SXYP.
PGXPValue& fifo(uint32_t i) { return g_sh.gte_data[SXY0 + i]; }

void fifo_push(const PGXPValue& v)
{
    // Entries move oldest first, otherwise the middle one would be overwritten before it is
    // copied. SXYP gets the same shadow as SXY2 because it mirrors the newest entry.
    fifo(0) = fifo(1);
    fifo(1) = fifo(2);
    fifo(2) = fifo(3) = v;
}

// Moves bit 10 into the sign position and back, dropping the bits above it: 0x7FF gives -1 and
// 0x400 gives -1024.
int32_t sext11(uint32_t v) { return int32_t(v << 21) >> 21; }

// Native halves near the 11-bit edge whose bits 11-12 copy the sign may carry a
// precise value a few pixels away (the console wraps there); others must floor to native.
bool wide_window(int32_t native, uint32_t half)
{
    // Native -5 from half 0xFFFB has bits 11 and 12 set like its sign and qualifies; the same -5
    // from 0x07FB has them clear and must floor exactly.
    if (!pgxp_preserve_projection() || native < -1023 || native > 1022) return false;
    uint32_t sign = native < 0 ? 1 : 0;
    return ((half >> 11) & 1) == sign && ((half >> 12) & 1) == sign;
}

// Integer test of one axis: 0 pass, 1 fail.
bool axis_consistent(int64_t precise, int32_t native, uint32_t half, bool off_floor)
{
    // True means consistent. The difference is taken in 64 bits so that distant values cannot
    // overflow.
    int64_t d = precise - (int64_t(native) << 16);
    // Here the allowed range runs from just under one pixel below native to just under two above.
    if (off_floor) return d >= -0xFFFF && d <= 0x1FFFF;
    // The arithmetic shift floors, so 100.75 matches native 100 and -0.25 matches -1, not 0.
    if (!wide_window(native, half)) return (precise >> 16) == native;
    return d >= -0x3FFFF && d <= 0x4FFFF;
}

// Distance from native in pixels. With off_floor the whole span from native to native + 1 is free:
// for native 100, 101.5 gives 0.5 and 99.75 gives 0.25.
double axis_excess(int64_t precise, int32_t native, bool off_floor)
{
    double e = double(precise - (int64_t(native) << 16)) / 65536.0;
    if (off_floor) return e < 0 ? -e : (e > 1 ? e - 1 : 0);
    return std::fabs(e);
}

// The value comparison rejects a shadow whose word has since changed without it. A null pointer is
// a miss.
bool shadow_hit(const PGXPValue* s, uint32_t word)
{
    return s && current(*s) && (s->flags & PGXP_VALID_X) && (s->flags & PGXP_VALID_Y) && s->value == word;
}

// Returns 2 for a shadow position, 1 for the position fallback and 0 for native, in which case the
// outputs hold nx and ny in 16.16 with depth 0. Probes pass counting as false, which leaves
// g_stats alone and selects the probe form of the fallback lookup.
int32_t precise_vertex(uint32_t addr, uint32_t word, int32_t nx, int32_t ny, int32_t* x, int32_t* y, uint16_t* depth,
                       bool counting)
{
    if (counting) ++g_stats.vertex_requests;
    int64_t px = 0, py = 0;
    uint16_t pz = 0, flags = 0;
    int32_t found = 0;
    if (addr != NO_ADDRESS && pgxp_enabled()) {
        const PGXPValue* s = word_shadow(addr);
        if (shadow_hit(s, word)) {
            px = s->x;
            py = s->y;
            pz = (s->flags & PGXP_VALID_Z) ? uint16_t(s->z) : 0;
            flags = s->flags;
            found = 2;
            if (counting) ++g_stats.vertex_shadow_hits;
        } else if (counting) {
            ++g_stats.vertex_misses;
            if (s && current(*s) && s->value != word) ++g_stats.vertex_value_mismatch;
            else if (s && current(*s) && (s->flags & PGXP_VALID_Z)) ++g_stats.vertex_depth_only;
        }
    }
    if (!found && pgxp_position_fallback()) {
        int32_t cx, cy;
        int32_t hit = counting ? gte_geometry_correction_lookup(word, &cx, &cy)
                               : gte_geometry_correction_lookup_probe(word, &cx, &cy);
        if (hit) {
            // Depth and flags stay 0 on this path, so the position carries no depth and gets
            // neither the off-floor nor the unclamped allowance.
            px = cx;
            py = cy;
            found = 1;
            if (counting) ++g_stats.vertex_cache_hits;
        }
    }
    if (found) {
        // The GPU reads only 11 bits; follow a wrapped native coordinate.
        int32_t x16 = int16_t(word & 0xFFFF), y16 = int16_t(word >> 16);
        // Half 0x0405 is 1029 as 16 bits but -1019 as 11 bits. When the caller's nx is -1019, the
        // precise x moves by -2048 pixels to match it.
        if (nx == sext11(word) && nx != x16) px += int64_t(nx - x16) << 16;
        if (ny == sext11(word >> 16) && ny != y16) py += int64_t(ny - y16) << 16;
        int32_t verdict = pgxp_accept(int32_t(px), int32_t(py), nx, ny, word, flags);
        if (verdict == 0) {
            if (counting) {
                ++g_stats.vertex_precise;
                if (pz) ++g_stats.vertex_precise_depth;
            }
            if (x) *x = int32_t(px);
            if (y) *y = int32_t(py);
            if (depth) *depth = pz;
            return found;
        }
        // A rejected shadow goes straight to native; the fallback lookup is not tried for it.
        if (counting) ++(verdict == 1 ? g_stats.vertex_reject_integer : g_stats.vertex_reject_tolerance);
    }
    if (x) *x = nx * 65536;
    if (y) *y = ny * 65536;
    if (depth) *depth = 0;
    return 0;
}

}  // namespace

extern "C" {

void pgxp_gte_push_sxy(int32_t x, int32_t y, uint16_t sz, uint32_t sxy)
{
    if (!g_pgxp_active) return;
    PGXPValue v = void_of(sxy);
    v.x = x;
    v.y = y;
    // Depths from 0x8000 up turn negative here, so readers cast back to uint16_t.
    v.z = int16_t(sz);
    // Assigning the flags afresh means a new entry starts without the unclamped and projection
    // marks.
    v.flags = PGXP_VALID_X | PGXP_VALID_Y | (sz ? PGXP_VALID_Z : 0);
    fifo_push(v);
    ++g_stats.fifo_pushes;
}

void pgxp_gte_mark_unclamped(float depth)
{
    if (!g_pgxp_active) return;
    // Both copies of the newest entry are changed, since a store may name either register.
    for (uint32_t r : {SXY2, SXYP}) {
        g_sh.gte_data[r].flags |= PGXP_UNCLAMPED;
        g_sh.gte_data[r].proj[2] = depth;
    }
}

void pgxp_gte_set_projection(const float rec[4])
{
    if (!g_pgxp_active || !pgxp_projection_tracking() || !rec) return;
    for (uint32_t r : {SXY2, SXYP}) {
        // This also replaces the depth that pgxp_gte_mark_unclamped put in proj[2].
        std::copy_n(rec, 4, g_sh.gte_data[r].proj);
        g_sh.gte_data[r].flags |= PGXP_VALID_PROJ;
    }
}

// Redoes the perspective divide from the full sums, which carry 12 fraction bits. Returns 1 when
// the registers hold the sums unsaturated, 2 when they hold clamped values and projection
// preservation is on, and 0 when no precise position can be given.
int32_t pgxp_project_precise(int64_t s1, int64_t s2, int64_t s3, int32_t shift, int32_t ir1, int32_t ir2, uint32_t sz3,
                             uint32_t h, int32_t ofx, int32_t ofy, int32_t num, int32_t den, int32_t* out_x,
                             int32_t* out_y)
{
    if (shift != 12 || den <= 0 || s3 <= 4095) return 0;
    int32_t result;
    if ((s1 >> 12) == ir1 && (s2 >> 12) == ir2 && s3 < 0x10000000) {
        if (int64_t(sz3) != (s3 >> 12)) return 0;
        result = 1;
    } else {
        auto in44 = [](int64_t v) { return v >= -0x80000000000LL && v <= 0x7FFFFFFFFFFLL; };
        if (!in44(s1) || !in44(s2) || !in44(s3) || !pgxp_preserve_projection()) return 0;
        auto clamp16 = [](int64_t v) { return std::clamp<int64_t>(v, -0x8000, 0x7FFF); };
        // The registers must be exactly what clamping these sums yields: a sum of 40000 requires
        // ir1 to be 32767. Otherwise the sums do not belong to this result.
        if (ir1 != clamp16(s1 >> 12) || ir2 != clamp16(s2 >> 12)) return 0;
        if (int64_t(sz3) != std::min<int64_t>(s3 >> 12, 0xFFFF)) return 0;
        result = 2;
    }
    // The GTE's own divide overflows from this ratio on: at depth 100, h of 199 passes and 200 is
    // refused.
    if (int64_t(h) >= 2 * (s3 >> 12)) return 0;
    // With h 256 and depth 512, c is 8, so an s1 of 100 << 12 becomes 3276800, which is 50 pixels
    // in 16.16. Only x is scaled by num/den.
    double c = double(h) * 65536.0 / double(s3);
    double x = double(num) * (double(s1) * c) / double(den) + ofx;
    double y = double(s2) * c + ofy;
    // These limits are about 4096 pixels either way and keep the conversion to int32_t in range.
    const double lo = -268435456.0, hi = 268435455.0;
    if (out_x) *out_x = int32_t(std::floor(std::clamp(x, lo, hi)));
    if (out_y) *out_y = int32_t(std::floor(std::clamp(y, lo, hi)));
    return result;
}

int32_t pgxp_ppp_accept(int32_t x, int32_t y, uint32_t sxy)
{
    int32_t nx = int16_t(sxy & 0xFFFF), ny = int16_t(sxy >> 16);
    bool ok = axis_consistent(x, nx, sxy & 0xFFFF, false) && axis_consistent(y, ny, sxy >> 16, false);
    ++(ok ? g_stats.ppp_accepts : g_stats.ppp_rejects);
    return ok;
}

void pgxp_gte_reg_written(uint32_t reg, uint32_t value)
{
    if (reg >= 32 || !g_pgxp_active) return;
    if (reg == SXYP) {
        // Writing SXYP pushes the FIFO, whereas writing another register replaces just that
        // shadow.
        fifo_push(void_of(value));
        return;
    }
    g_sh.gte_data[reg] = void_of(value);
    if (reg == SXY2) g_sh.gte_data[SXYP] = g_sh.gte_data[SXY2];
}

void pgxp_store_gte_reg(uint32_t addr, uint32_t reg)
{
    if (!g_pgxp_active || reg >= 32) return;
    const PGXPValue& s = g_sh.gte_data[reg];
    if (!current(s)) return;
    // The shadow keeps the register's value, so a later lookup misses if memory holds a different
    // word.
    if (PGXPValue* w = word_for_write(addr)) {
        *w = s;
        ++g_stats.gte_reg_stores;
    }
}

void pgxp_gte_op_end(uint32_t op)
{
    using namespace Lumivane::GTE;
    void_scalar(g_sh.gte_data_sc[24]);
    // NCLIP, AVSZ3 and AVSZ4 leave IR0 to IR3 and MAC1 to MAC3 alone, so those precise scalars
    // stay usable. MVMVA has its own hook, pgxp_gte_mvmva, which receives its results.
    if (op == OP_NCLIP || op == OP_MVMVA || op == OP_AVSZ3 || op == OP_AVSZ4) return;
    for (int r = 8; r <= 11; ++r) void_scalar(g_sh.gte_data_sc[r]);
    for (int r = 25; r <= 27; ++r) void_scalar(g_sh.gte_data_sc[r]);
}

// All three vertices must match and be accepted; one failure returns 0 with area untouched, so
// precise and rounded corners are never mixed.
int32_t pgxp_gte_nclip_precise(const uint32_t sxy[3], int64_t* area)
{
    if (!g_pgxp_active || !sxy) return 0;
    int64_t x[3], y[3];
    for (uint32_t i = 0; i < 3; ++i) {
        const PGXPValue& s = fifo(i);
        if (!shadow_hit(&s, sxy[i])) return 0;
        if (pgxp_accept(s.x, s.y, int16_t(sxy[i] & 0xFFFF), int16_t(sxy[i] >> 16), sxy[i], s.flags) != 0) return 0;
        x[i] = s.x;
        y[i] = s.y;
    }
    // A cross product of 16.16 differences has 32 fraction bits: (0,0), (10,0), (0,10) gives 100
    // << 32.
    if (area) *area = (y[2] - y[0]) * (x[1] - x[0]) + (x[0] - x[2]) * (y[1] - y[0]);
    return 1;
}

int32_t pgxp_get_gte_sxy(uint32_t i, int32_t* x, int32_t* y) { return pgxp_get_gte_sxy_checked(i, 0, 0, x, y); }

int32_t pgxp_get_gte_sxy_checked(uint32_t i, uint32_t value, int32_t check, int32_t* x, int32_t* y)
{
    if (i > 3) return 0;
    const PGXPValue& s = fifo(i);
    if (!current(s) || !(s.flags & PGXP_VALID_X) || !(s.flags & PGXP_VALID_Y)) return 0;
    if (check && s.value != value) return 0;
    if (x) *x = s.x;
    if (y) *y = s.y;
    return 1;
}

int32_t pgxp_get_gte_projection(uint32_t i, uint32_t value, float out[4])
{
    if (i > 3 || !pgxp_enabled() || !pgxp_projection_tracking()) return 0;
    const PGXPValue& s = fifo(i);
    constexpr uint16_t need = PGXP_VALID_X | PGXP_VALID_Y | PGXP_VALID_PROJ;
    if (!current(s) || s.value != value || (s.flags & need) != need) return 0;
    if (out) std::copy_n(s.proj, 4, out);
    return 1;
}

int32_t pgxp_store_flagged_gte_sxy(uint32_t addr, uint32_t reg, uint32_t native, uint32_t stored)
{
    if (!g_pgxp_active || (addr & 3) || reg < SXY0 || reg > SXYP) return 0;
    // The stored word may differ from the register only above bit 10 of each half, the part the
    // GPU does not read.
    if (((native ^ stored) & 0x07FF07FFu) != 0) return 0;
    const PGXPValue& s = g_sh.gte_data[reg];
    constexpr uint16_t need = PGXP_VALID_X | PGXP_VALID_Y | PGXP_VALID_Z;
    if (!current(s) || s.value != native || s.z == 0 || (s.flags & need) != need) return 0;
    // Shifts the precise position by the change in the native halves: 0x0005 stored as 0x0805
    // moves 5.5 to 2053.5, which still floors to the stored half.
    int64_t dx = int64_t(int16_t(stored & 0xFFFF)) - int16_t(native & 0xFFFF);
    int64_t dy = int64_t(int16_t(stored >> 16)) - int16_t(native >> 16);
    int64_t nx = s.x + dx * 65536, ny = s.y + dy * 65536;
    if (nx < INT32_MIN || nx > INT32_MAX || ny < INT32_MIN || ny > INT32_MAX) return 0;
    PGXPValue* w = word_for_write(addr);
    if (!w) return 0;
    *w = s;
    w->x = int32_t(nx);
    w->y = int32_t(ny);
    // Lookups compare against the word in memory, so the shadow must carry the altered value.
    w->value = stored;
    return 1;
}

int32_t pgxp_get_precise_vertex(uint32_t addr, uint32_t word, int32_t nx, int32_t ny, int32_t* x, int32_t* y,
                                uint16_t* depth)
{
    return precise_vertex(addr, word, nx, ny, x, y, depth, true);
}

int32_t pgxp_probe_precise_vertex(uint32_t addr, uint32_t word, int32_t nx, int32_t ny)
{
    return precise_vertex(addr, word, nx, ny, nullptr, nullptr, nullptr, false);
}

int32_t pgxp_accept(int32_t x, int32_t y, int32_t nx, int32_t ny, uint32_t word, uint16_t flags)
{
    bool offx = flags & PGXP_OFF_FLOOR_X, offy = flags & PGXP_OFF_FLOOR_Y;
    // A preserved unclamped position can lie far from its clamped native one, so it skips the
    // integer test and faces only the tolerance.
    if (!(pgxp_preserve_projection() && (flags & PGXP_UNCLAMPED))) {
        if (!axis_consistent(x, nx, word & 0xFFFF, offx) || !axis_consistent(y, ny, word >> 16, offy)) return 1;
    }
    float t = pgxp_tolerance();
    // A negative or NaN tolerance turns the distance test off. At 0.5, 100.75 against native 100
    // passes the integer test but returns 2.
    if (t < 0 || std::isnan(t)) return 0;
    if (axis_excess(x, nx, offx) > t || axis_excess(y, ny, offy) > t) return 2;
    return 0;
}

int32_t pgxp_load_precise_word(uint32_t addr, uint32_t word, int32_t* x, int32_t* y, uint16_t* depth)
{
    ++g_stats.word_lookups;
    const PGXPValue* s = pgxp_enabled() ? word_shadow(addr) : nullptr;
    if (!s || !current(*s)) {
        note_word_miss(addr, word, s, 1);
        return 0;
    }
    if (s->value != word) {
        note_word_miss(addr, word, s, 2);
        return 0;
    }
    if (!(s->flags & PGXP_VALID_X) || !(s->flags & PGXP_VALID_Y)) {
        note_word_miss(addr, word, s, 3);
        return 0;
    }
    // Position and depth are written before the depth test, so a return of 0 for a missing depth
    // still leaves them filled in.
    if (x) *x = s->x;
    if (y) *y = s->y;
    if (depth) *depth = uint16_t(s->z);
    if (s->z == 0 || !(s->flags & PGXP_VALID_Z)) {
        note_word_miss(addr, word, s, 4);
        return 0;
    }
    ++g_stats.word_hits;
    return 1;
}

float pgxp_get_unclamped_depth(uint32_t addr, uint32_t word)
{
    if (!g_pgxp_active || !pgxp_preserve_projection()) return 0.0f;
    const PGXPValue* s = word_shadow(addr);
    constexpr uint16_t need = PGXP_VALID_Z | PGXP_UNCLAMPED;
    // Zero tells the caller that no unclamped depth is known.
    if (!s || !current(*s) || s->value != word || (s->flags & need) != need) return 0.0f;
    return s->proj[2];
}

int32_t pgxp_load_projection(uint32_t addr, uint32_t word, float out[4])
{
    if (!pgxp_enabled() || !pgxp_projection_tracking()) return 0;
    const PGXPValue* s = word_shadow(addr);
    constexpr uint16_t need = PGXP_VALID_X | PGXP_VALID_Y | PGXP_VALID_PROJ;
    if (!s || !current(*s) || s->value != word || (s->flags & need) != need) return 0;
    if (out) std::copy_n(s->proj, 4, out);
    return 1;
}

}  // extern "C"
