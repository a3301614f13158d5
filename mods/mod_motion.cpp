/*
 * Records guest RAM values frame by frame and writes back blends between two frames. A MotionSet
 * holds two buffers that swap roles: psx_motion_begin opens the new one, psx_motion_track fills it
 * from guest memory, and psx_motion_prepare sorts both and stores index pairs for entries that
 * match and moved plausibly. psx_motion_apply and psx_motion_blend_at then read those pairs, so
 * prepare has to run after a frame's tracking and before either of them can blend. The next begin,
 * or an invalidate, drops the pairs.
 */
#include "mods/mod_motion.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <numbers>
#include <vector>

#include "mods/mod_service_functions.h"

namespace {

enum Type : uint8_t { MATRIX = 1, TRANSLATION = 2, WORDS3 = 3, HALVES3 = 4, ANGLES3 = 5, WORD = 6, ROTATION = 7 };

// v holds rotation elements, angles or plain words, depending on type, and t holds a matrix
// translation. seq is the position in the buffer at recording.
struct MotionEntry {
    uint32_t address, key, seq;
    uint8_t type;
    int32_t v[9];
    int32_t t[3];
};

// sorted means ordered by address and type with duplicates merged, which the pairing walk and the
// binary search in psx_motion_blend_at rely on.
struct Buffer {
    std::vector<MotionEntry> e;
    uint32_t frame = 0;
    bool open = false, sorted = false;
};

bool has_rotation(uint8_t type) { return type == MATRIX || type == TRANSLATION || type == ROTATION; }

// Wraps an angle difference, 4096 units to the turn, into -2047 to 2048. Adding 4096 lifts
// negative remainders: 3000 becomes -1096 and -3000 becomes 1096.
int32_t shortest_angle(int32_t d)
{
    d = ((d % 4096) + 4096) % 4096;
    return d > 2048 ? d - 4096 : d;
}

double dist3(const int32_t* a, const int32_t* b)
{
    double s = 0;
    for (int k = 0; k < 3; ++k) s += (double(a[k]) - b[k]) * (double(a[k]) - b[k]);
    return std::sqrt(s);
}

void sort_merge(Buffer& b)
{
    if (b.sorted) return;
    std::sort(b.e.begin(), b.e.end(), [](const MotionEntry& x, const MotionEntry& y) {
        if (x.address != y.address) return x.address < y.address;
        if (x.type != y.type) return x.type < y.type;
        return x.seq < y.seq;
    });
    std::vector<MotionEntry> merged;
    for (const MotionEntry& x : b.e) {
        // Entries with equal address and type are neighbours in seq order here, so overwriting the
        // last kept one leaves the newest.
        if (!merged.empty() && merged.back().address == x.address && merged.back().type == x.type)
            merged.back() = x;
        else
            merged.push_back(x);
    }
    b.e.swap(merged);
    b.sorted = true;
}

bool rotation_passes(const MotionEntry& a, const MotionEntry& b, double limit)
{
    const double turn = motion::turn(a.v, b.v);
    // Comparing NaN with the limit would be false and reject the pair. Such rotations are judged
    // element by element instead, each allowed to change by at most 4096.
    if (std::isnan(turn)) {
        for (int i = 0; i < 9; ++i)
            if (std::abs(a.v[i] - b.v[i]) > 4096) return false;
        return true;
    }
    return turn <= limit;
}

// m bounds the distance, angle is in radians, and angle_units is the same bound in 4096ths of a
// turn. Both entries must share a type, as the switch looks at a alone.
bool pair_passes(const MotionEntry& a, const MotionEntry& b, double m, double angle, double angle_units)
{
    switch (a.type) {
    case MATRIX: return dist3(a.t, b.t) <= m && rotation_passes(a, b, angle);
    case ROTATION: return rotation_passes(a, b, angle);
    case TRANSLATION: return dist3(a.t, b.t) <= m;
    case WORDS3:
    case HALVES3: return dist3(a.v, b.v) <= m;
    case ANGLES3:
        for (int k = 0; k < 3; ++k)
            if (std::abs(shortest_angle(b.v[k] - a.v[k])) > angle_units) return false;
        return true;
    case WORD: return std::fabs(double(a.v[0]) - b.v[0]) <= m;
    }
    return false;
}

// The value of a pair at x, in the entry's own layout.
MotionEntry blend(const MotionEntry& a, const MotionEntry& b, double x)
{
    MotionEntry r = b;
    // The difference is taken as a double, so distant values cannot overflow; 100 and 200 at x =
    // 0.25 give 125.
    auto lerp = [x](int32_t p, int32_t q) { return motion::round_half_away(p + (double(q) - p) * x); };
    switch (b.type) {
    case MATRIX:
    case ROTATION:
        motion::blend_rotation(a.v, b.v, r.v, x, std::numbers::pi);
        if (b.type == MATRIX)
            for (int k = 0; k < 3; ++k) r.t[k] = lerp(a.t[k], b.t[k]);
        break;
    case TRANSLATION:
        for (int k = 0; k < 3; ++k) r.t[k] = lerp(a.t[k], b.t[k]);
        break;
    case ANGLES3:
        // Going the short way from 4000 to 100 at x = 0.5 gives 4000 + 196 * 0.5 = 4098, past a
        // full turn; write_entry masks that to 2.
        for (int k = 0; k < 3; ++k) r.v[k] = motion::round_half_away(a.v[k] + shortest_angle(b.v[k] - a.v[k]) * x);
        break;
    case WORDS3:
    case HALVES3:
        for (int k = 0; k < 3; ++k) r.v[k] = lerp(a.v[k], b.v[k]);
        break;
    case WORD: r.v[0] = lerp(a.v[0], b.v[0]); break;
    }
    return r;
}

PSXMotionMatrix as_matrix(const MotionEntry& e)
{
    PSXMotionMatrix m{};
    for (int i = 0; i < 9; ++i) m.m[i] = int16_t(e.v[i]);
    std::memcpy(m.t, e.t, sizeof m.t);
    return m;
}

void write_entry(const MotionEntry& e)
{
    const uint32_t a = e.address;
    switch (e.type) {
    case MATRIX: {
        const PSXMotionMatrix m = as_matrix(e);
        psx_motion_write_matrix(a, &m, 1);
        break;
    }
    case TRANSLATION: {
        const PSXMotionMatrix m = as_matrix(e);
        psx_motion_write_matrix(a, &m, 0);
        break;
    }
    case WORDS3:
        for (int k = 0; k < 3; ++k) psx_mod_write_word(a + 4 * k, uint32_t(e.v[k]));
        break;
    case HALVES3:
        for (int k = 0; k < 3; ++k) psx_mod_write_half(a + 2 * k, uint16_t(e.v[k]));
        break;
    case ANGLES3:
        for (int k = 0; k < 3; ++k) psx_mod_write_half(a + 2 * k, uint16_t(e.v[k] & 0xFFF));
        break;
    case WORD: psx_mod_write_word(a, uint32_t(e.v[0])); break;
    case ROTATION:
        for (int i = 0; i < 9; ++i) psx_mod_write_half(a + 2 * i, uint16_t(e.v[i]));
        break;
    }
}

void copy_out(const MotionEntry& e, void* out)
{
    // out needs room for a PSXMotionMatrix, one int32 or three int32, depending on the entry's
    // type.
    if (!out) return;
    if (has_rotation(e.type)) {
        const PSXMotionMatrix m = as_matrix(e);
        std::memcpy(out, &m, sizeof m);
    } else if (e.type == WORD) {
        std::memcpy(out, e.v, sizeof(int32_t));
    } else {
        std::memcpy(out, e.v, 3 * sizeof(int32_t));
    }
}

}  // namespace

// buf[cur] is the current frame and buf[cur ^ 1] the previous one. pairs holds (previous index,
// current index) into them, so it must not outlive a swap or a new merge.
struct MotionSet {
    uint32_t capacity = 0;
    Buffer buf[2];
    int cur = 0;
    bool prev_available = false;
    std::vector<std::pair<uint32_t, uint32_t>> pairs;
    uint32_t distance = 0;
};

extern "C" {

// 32-bit FNV-1a over the twelve bytes of a, b and c, low byte first. Argument order matters, and
// different inputs can collide.
uint32_t psx_motion_identity(uint32_t a, uint32_t b, uint32_t c)
{
    uint32_t h = 0x811c9dc5u;
    for (uint32_t w : {a, b, c})
        for (int i = 0; i < 4; ++i) h = (h ^ ((w >> (8 * i)) & 0xFF)) * 16777619u;
    return h;
}

MotionSet* psx_motion_set_create(uint32_t capacity)
{
    if (capacity == 0) return nullptr;
    auto* s = new (std::nothrow) MotionSet;
    if (!s) return nullptr;
    try {
        s->buf[0].e.reserve(capacity), s->buf[1].e.reserve(capacity), s->pairs.reserve(capacity);
    } catch (const std::bad_alloc&) {
        delete s;
        return nullptr;
    }
    s->capacity = capacity;
    return s;
}

void psx_motion_set_destroy(MotionSet* s) { delete s; }

// Closes both buffers, so tracking is refused until the next psx_motion_begin, and pairing becomes
// possible again at the second begin.
void psx_motion_invalidate(MotionSet* s)
{
    if (!s) return;
    for (Buffer& b : s->buf) b.e.clear(), b.open = b.sorted = false, b.frame = 0;
    s->prev_available = false;
    s->pairs.clear();
    s->distance = 0;
}

void psx_motion_begin(MotionSet* s, uint32_t frame)
{
    if (!s) return;
    // Read before the swap: the buffer that was current becomes the previous one, and counts if it
    // was opened since the last invalidate.
    s->prev_available = s->buf[s->cur].open;
    s->cur ^= 1;
    Buffer& b = s->buf[s->cur];
    b.e.clear();
    b.open = true, b.sorted = false, b.frame = frame;
    s->pairs.clear();
    s->distance = 0;
}

int psx_motion_track(MotionSet* s, int type, uint32_t address, uint32_t key)
{
    if (!s || type < 1 || type > 7) return 0;
    Buffer& b = s->buf[s->cur];
    if (!b.open || b.e.size() >= s->capacity) return 0;
    MotionEntry e{address, key, uint32_t(b.e.size()), uint8_t(type), {}, {}};
    // A TRANSLATION entry stores the rotation too, so psx_motion_blend_at can hand out a full
    // matrix; a ROTATION entry leaves t at zero.
    if (has_rotation(uint8_t(type))) {
        PSXMotionMatrix m;
        psx_motion_read_matrix(address, &m);
        for (int i = 0; i < 9; ++i) e.v[i] = m.m[i];
        if (type != ROTATION) std::memcpy(e.t, m.t, sizeof e.t);
    } else if (type == WORDS3) {
        for (int k = 0; k < 3; ++k) e.v[k] = int32_t(psx_mod_read_word(address + 4 * k));
    } else if (type == WORD) {
        e.v[0] = int32_t(psx_mod_read_word(address));
    } else {
        for (int k = 0; k < 3; ++k) e.v[k] = int16_t(psx_mod_read_half(address + 2 * k));
    }
    b.e.push_back(e);
    b.sorted = false;
    return 1;
}

void psx_motion_read_matrix(uint32_t address, PSXMotionMatrix* m)
{
    if (!m) return;
    *m = PSXMotionMatrix{};
    for (int i = 0; i < 9; ++i) m->m[i] = int16_t(psx_mod_read_half(address + 2 * i));
    for (int k = 0; k < 3; ++k) m->t[k] = int32_t(psx_mod_read_word(address + 20 + 4 * k));
}

void psx_motion_write_matrix(uint32_t address, const PSXMotionMatrix* m, int with_rotation)
{
    if (!m) return;
    if (with_rotation)
        for (int i = 0; i < 9; ++i) psx_mod_write_half(address + 2 * i, uint16_t(m->m[i]));
    // The translation starts at byte 20 while the nine halfwords end at 18, so the two bytes
    // between are not written.
    for (int k = 0; k < 3; ++k) psx_mod_write_word(address + 20 + 4 * k, uint32_t(m->t[k]));
}

uint32_t psx_motion_prepare(MotionSet* s, const double* limits, MotionStats* stats)
{
    if (stats) *stats = MotionStats{};
    if (!s || !s->buf[s->cur].open) return 0;
    Buffer& cur = s->buf[s->cur];
    Buffer& prev = s->buf[s->cur ^ 1];
    sort_merge(cur);
    s->pairs.clear();
    s->distance = 0;
    uint32_t rejected = 0, unmatched = 0;
    // Unsigned subtraction: frame 12 after 10 gives 2, while going back from 10 to 9 gives
    // 4294967295 and fails the bound of 8. A repeated frame number gives 0 and is not paired
    // either.
    const uint32_t distance = cur.frame - prev.frame;
    const bool pairing = s->prev_available && prev.open && distance >= 1 && distance <= 8;
    if (pairing) {
        s->distance = distance;
        sort_merge(prev);
        // The movement bound grows with the frame distance: 50 per frame over 2 frames allows 100.
        // The angle bound does not grow. Missing or non-positive limits mean unbounded movement
        // and half a turn.
        const double m = limits && limits[0] > 0 ? distance * limits[0] : INFINITY;
        const double angle = limits && limits[1] > 0 ? limits[1] : std::numbers::pi;
        const double units = limits && limits[1] > 0 ? limits[1] * 4096 / (2 * std::numbers::pi) : 2048;
        size_t j = 0;
        for (uint32_t i = 0; i < cur.e.size(); ++i) {
            const MotionEntry& c = cur.e[i];
            while (j < prev.e.size() && (prev.e[j].address < c.address ||
                                         (prev.e[j].address == c.address && prev.e[j].type < c.type)))
                ++j;
            // A different key at the same address counts as unmatched, so a reused slot is not
            // blended with its former content.
            if (j == prev.e.size() || prev.e[j].address != c.address || prev.e[j].type != c.type ||
                prev.e[j].key != c.key) {
                ++unmatched;
                continue;
            }
            if (pair_passes(prev.e[j], c, m, angle, units))
                s->pairs.emplace_back(uint32_t(j), i);
            else
                ++rejected;
        }
    } else {
        unmatched = uint32_t(cur.e.size());
    }
    if (stats) *stats = MotionStats{uint32_t(cur.e.size()), uint32_t(s->pairs.size()), rejected, unmatched, s->distance};
    return uint32_t(s->pairs.size());
}

void psx_motion_apply(MotionSet* s, double x)
{
    if (!s || s->pairs.empty()) return;
    const Buffer& cur = s->buf[s->cur];
    const Buffer& prev = s->buf[s->cur ^ 1];
    for (const auto& [p, c] : s->pairs) write_entry(blend(prev.e[p], cur.e[c], x));
}

// Returns 1 for a blended value, 0 for the current value alone, and ~0 when the address and type
// are not in the current buffer, in which case out is left untouched.
uint32_t psx_motion_blend_at(MotionSet* s, int type, uint32_t address, void* out, double x)
{
    if (!s) return ~0u;
    const Buffer& cur = s->buf[s->cur];
    if (!cur.sorted) {
        // Before sorting, duplicates are still present, so searching backwards finds the newest
        // record.
        for (size_t i = cur.e.size(); i-- > 0;)
            if (cur.e[i].address == address && cur.e[i].type == type) {
                copy_out(cur.e[i], out);
                return 0;
            }
        return ~0u;
    }
    auto it = std::lower_bound(cur.e.begin(), cur.e.end(), std::make_pair(address, type),
                               [](const MotionEntry& e, const std::pair<uint32_t, int>& k) {
                                   return e.address != k.first ? e.address < k.first : e.type < k.second;
                               });
    if (it == cur.e.end() || it->address != address || it->type != type) return ~0u;
    const uint32_t ci = uint32_t(it - cur.e.begin());
    for (const auto& [p, c] : s->pairs)
        if (c == ci) {
            copy_out(blend(s->buf[s->cur ^ 1].e[p], *it, x), out);
            return 1;
        }
    copy_out(*it, out);
    return 0;
}

}  // extern "C"
