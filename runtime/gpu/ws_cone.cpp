// The aspect-cone evaluator: the game culls objects outside its view cone with
// a compare on a cosine-weighted distance; at listed sites the object is kept
// when it lies inside the cone widened by the X margin, with a guard band, a
// hysteresis band for objects that were visible, and render-queue headroom.
#include <algorithm>
#include <cmath>
#include <iterator>

#include "runtime/bus/memory.h"
#include "runtime/bus/ws_site_services.h"
#include "runtime/gpu/ws_state.h"

namespace {

using namespace ws;

constexpr int32_t kSites = 256;
// An object's visibility slot is looked for in 8 neighbouring entries of 512; one unused for more
// than 120 frames may be taken over.
constexpr uint32_t kSlots = 512;
constexpr uint32_t kProbes = 8;
constexpr uint32_t kSlotLifetime = 120;

// Per-site and total counters, in the order the reports print them.
enum Counter { CALLS, IDENTITY_43, VANILLA_KEEP, VISIBLE_KEEP, GUARD_KEEP, HYSTERESIS_KEEP, OUTSIDE_REJECT, QUEUE_REJECT };

struct ConeSite {
    uint32_t addr, word;
    int32_t threshold;
    uint8_t reg_object, reg_x, reg_z, reg_y, queue_check;
    uint64_t n[8];
};

struct ConeSettings {
    uint32_t forward_addr = 0;
    // Offsets of the forward vector's x, z and y, in that order, which the cone functions also use
    // for their arguments.
    uint32_t forward_off[3] = {0, 2, 4};
    uint32_t type_offset = 0;
    int32_t hysteresis = 0, reserve = 0;
    uint32_t queue_count_addr[3] = {}, queue_capacity[3] = {}, queue_mask[3] = {};
};

struct ConeSlot {
    uint32_t site, object, frame;
    uint8_t visible;
};

ConeSite s_sites[kSites];
int32_t s_n = 0;
ConeSettings s_set;
ConeSlot s_slots[kSlots];
// Set by wide calls, so that a return to margin 0 clears the slots once and not on each call.
bool s_wide_latch = false;
uint64_t s_totals[8] = {};
uint32_t s_highwater[3] = {};

void count(ConeSite& s, Counter c) {
    ++s.n[c];
    ++s_totals[c];
}

ConeSite* find(uint32_t pc, uint32_t w, bool match_word) {
    const uint32_t key = pc & kAddrMask;
    for (int32_t i = 0; i < s_n; ++i)
        if (s_sites[i].addr == key && (!match_word || s_sites[i].word == w)) return &s_sites[i];
    return nullptr;
}

// Rescales pixels to a 320-wide view, rounding to nearest: 10 pixels at width 512 give 6. Widths
// below 64, or whose half is 160, leave the value unchanged.
int32_t to_320(int32_t px) {
    int32_t lw = 0;
    const int32_t w = ws_local_viewport_layout(nullptr, &lw, nullptr, nullptr) ? lw : display().raw_w;
    if (w < 64 || w / 2 == 160) return px;
    return int32_t((int64_t(px) * 160 + w / 4) / (w / 2));
}

int32_t guest_half(uint32_t addr) { return int32_t(int16_t(psx_read_half(addr) & 0xFFFF)); }

// The whole probe window is searched for a match before an entry is reused; taking a free entry
// earlier could add a second slot and lose the object's visible flag. New slots start as not
// visible. Object 0 never matches, and its slot counts as free.
ConeSlot& slot_for(uint32_t pc, uint32_t object) {
    const uint32_t f = frame();
    const uint32_t h = ((object >> 2) * 433u) ^ ((pc >> 2) * 119u);
    ConeSlot* oldest = nullptr;
    for (uint32_t k = 0; k < kProbes; ++k) {
        ConeSlot& e = s_slots[(h + k) % kSlots];
        if (e.object == object && e.site == pc && object != 0) {
            e.frame = f;
            return e;
        }
    }
    for (uint32_t k = 0; k < kProbes; ++k) {
        ConeSlot& e = s_slots[(h + k) % kSlots];
        if (e.object == 0 || f - e.frame > kSlotLifetime) {
            e = ConeSlot{pc, object, f, 0};
            return e;
        }
        // With no free or expired entry, the one unused longest gives way. Ages are unsigned
        // differences, so they survive a counter wrap.
        if (!oldest || f - e.frame > f - oldest->frame) oldest = &e;
    }
    *oldest = ConeSlot{pc, object, f, 0};
    return *oldest;
}

// A queue reject: the object's render queue has no room left for it.
bool queue_full(uint32_t object) {
    if (object == 0) return true;
    const uint32_t type = psx_read_byte(object + s_set.type_offset) & 0xFF;
    // Types past 31 have no mask bit and count as not queued.
    if (type > 31) return false;
    for (int q = 0; q < 3; ++q) {
        // The first queue whose mask holds the type decides alone. With capacity 100 and reserve
        // 10 it is full from a count of 90; a reserve above the capacity makes it full at any
        // count.
        if (!(s_set.queue_mask[q] & (1u << type))) continue;
        if (!s_set.queue_capacity[q] || !s_set.queue_count_addr[q]) return false;
        const int32_t cap = int32_t(s_set.queue_capacity[q]);
        const int32_t limit = s_set.reserve > cap ? 0 : cap - s_set.reserve;
        return int32_t(psx_read_half(s_set.queue_count_addr[q]) & 0xFFFF) >= limit;
    }
    return false;
}

void clear_state() {
    std::fill(std::begin(s_slots), std::end(s_slots), ConeSlot{});
    s_wide_latch = false;
}

}  // namespace

extern "C" {

void gpu_ws_set_aspect_cone(const uint32_t* addrs, const uint32_t* words, const int32_t* thresholds,
                            const uint32_t* obj_regs, const uint32_t* x_regs, const uint32_t* z_regs,
                            const uint32_t* y_regs, const uint32_t* queue_checks, int32_t count,
                            uint32_t forward_addr, const uint32_t* forward_offsets, uint32_t type_offset,
                            int32_t hysteresis_pixels, int32_t queue_reserve, const uint32_t* queue_count_addrs,
                            const uint32_t* queue_capacities, const uint32_t* queue_type_masks) {
    // Without addresses or words the table is empty, and sites past 256 are dropped. The other
    // site arrays may be null and then give register 0, threshold 0 and queue checks on.
    s_n = (addrs && words) ? std::clamp(count, 0, kSites) : 0;
    std::fill(std::begin(s_sites), std::end(s_sites), ConeSite{});
    auto reg = [](const uint32_t* a, int32_t i) { return uint8_t(a ? a[i] & 31 : 0); };
    for (int32_t i = 0; i < s_n; ++i) {
        ConeSite& s = s_sites[i];
        s.addr = addrs[i] & kAddrMask;
        s.word = words[i];
        s.threshold = thresholds ? thresholds[i] : 0;
        s.reg_object = reg(obj_regs, i);
        s.reg_x = reg(x_regs, i);
        s.reg_z = reg(z_regs, i);
        s.reg_y = reg(y_regs, i);
        s.queue_check = queue_checks ? queue_checks[i] != 0 : 1;
    }
    s_set = ConeSettings{};
    s_set.forward_addr = forward_addr;
    if (forward_offsets) std::copy(forward_offsets, forward_offsets + 3, s_set.forward_off);
    s_set.type_offset = type_offset & 0xFFFF;
    s_set.hysteresis = std::clamp(hysteresis_pixels, 0, 256);
    s_set.reserve = std::clamp(queue_reserve, 0, 256);
    for (int q = 0; q < 3; ++q) {
        s_set.queue_count_addr[q] = queue_count_addrs ? queue_count_addrs[q] : 0;
        s_set.queue_capacity[q] = queue_capacities ? std::min<uint32_t>(queue_capacities[q], 32767) : 0;
        s_set.queue_mask[q] = queue_type_masks ? queue_type_masks[q] : 0;
    }
    clear_state();
    std::fill(std::begin(s_totals), std::end(s_totals), 0);
    std::fill(std::begin(s_highwater), std::end(s_highwater), 0);
    if (s_n > 0) g_psx_ws_sites_live = 1;
}

// c is the cone's cosine in 1/1024 units, and the forward vector has 4096 as 1.0. Values outside
// the accepted ranges give 0, not contained.
int32_t psx_ws_aspect_cone_contains(int32_t x, int32_t z, int32_t y, int32_t fx, int32_t fz, int32_t fy, int32_t c,
                                    int32_t margin) {
    if (c < 1 || c > 1023 || margin < 0) return 0;
    const double t = std::hypot(double(fx), double(fz));
    // A vertical forward vector has no horizontal direction to measure sideways distance against,
    // and t is a divisor below.
    if (t < 1.0) return 0;
    const double depth = (double(x) * fx + double(z) * fz + double(y) * fy) / 4096.0;
    if (depth <= 0.0) return 0;
    const double k = c / 1024.0;
    const double tan_a = std::sqrt((1.0 - k * k) / (k * k));
    // Vertical distance from the axis, tested without the margin: only the horizontal side of the
    // cone is widened.
    if (std::fabs((double(x) * fx + double(z) * fz) * fy - double(y) * t * t) / (4096.0 * t) > depth * tan_a)
        return 0;
    // The margin scales the limit relative to a half width of 160. With c = 512 the tangent is
    // 1.732, so at depth 1000 a margin of 80 raises the limit from 1732 to 2598.
    return ((margin + 160.0) / 160.0) * depth * tan_a >= std::fabs(double(x) * fz - double(z) * fx) / t;
}

// r is the game's own verdict, 0 for keep. The wide test can only turn a cull into a keep; a keep
// is passed through, but it marks the slot visible for later hysteresis.
int32_t psx_ws_aspect_cone_result(uint32_t pc, int32_t r, uint32_t object, int32_t x, int32_t z, int32_t y) {
    ConeSite* s = find(pc, 0, false);
    if (!s) return r;
    count(*s, CALLS);
    const int32_t m = psx_ws_x_margin_320();
    if (m <= 0) {
        count(*s, IDENTITY_43);
        if (s_wide_latch) clear_state();
        return r;
    }
    s_wide_latch = true;
    for (int q = 0; q < 3; ++q)
        if (s_set.queue_count_addr[q])
            s_highwater[q] = std::max(s_highwater[q], psx_read_half(s_set.queue_count_addr[q]) & 0xFFFF);
    ConeSlot& slot = slot_for(s->addr, object);
    if (r == 0) {
        slot.visible = 1;
        count(*s, VANILLA_KEEP);
        return 0;
    }
    const int32_t fx = guest_half(s_set.forward_addr + s_set.forward_off[0]);
    const int32_t fz = guest_half(s_set.forward_addr + s_set.forward_off[1]);
    const int32_t fy = guest_half(s_set.forward_addr + s_set.forward_off[2]);
    const int32_t c = s->threshold;
    // The cull guard is part of the margin; without it the cone is the wide view itself.
    const int32_t g320 = to_320(cfg.cull_guard);
    // With m = 53 and a guard of 8 the inner margin is 45. Objects inside it are kept without a
    // queue check.
    const int32_t inner = m > g320 ? m - g320 : 0;
    if (psx_ws_aspect_cone_contains(x, z, y, fx, fz, fy, c, inner)) {
        slot.visible = 1;
        count(*s, VISIBLE_KEEP);
        return 0;
    }
    Counter keep = GUARD_KEEP;
    if (!psx_ws_aspect_cone_contains(x, z, y, fx, fz, fy, c, m)) {
        // Past the full margin only an object whose slot is still marked visible gets the
        // hysteresis band, so one moving along the edge does not flicker.
        if (!slot.visible ||
            !psx_ws_aspect_cone_contains(x, z, y, fx, fz, fy, c, m + to_320(s_set.hysteresis))) {
            slot.visible = 0;
            count(*s, OUTSIDE_REJECT);
            return 1;
        }
        keep = HYSTERESIS_KEEP;
    }
    // Guard and hysteresis keeps give way to a full queue. Clearing visible also takes the
    // hysteresis band away at the next check.
    if (s->queue_check && queue_full(object)) {
        slot.visible = 0;
        count(*s, QUEUE_REJECT);
        return 1;
    }
    slot.visible = 1;
    count(*s, keep);
    return 0;
}

int32_t psx_ws_aspect_cone_site(const uint32_t* regs, uint32_t pc, uint32_t w, int32_t game, int32_t* out) {
    // A zero w skips the word compare; otherwise an address whose word differs from the listed one
    // is not treated as a site.
    const ConeSite* s = find(pc, w, w != 0);
    if (!s || !regs) return 0;
    // The coordinates are the low halves of the registers and need sign extension, or negative
    // ones would turn into large positive values.
    const int32_t r = psx_ws_aspect_cone_result(pc, game, regs[s->reg_object], int16_t(regs[s->reg_x] & 0xFFFF),
                                                int16_t(regs[s->reg_z] & 0xFFFF), int16_t(regs[s->reg_y] & 0xFFFF));
    if (out) *out = r;
    return 1;
}

int32_t gpu_ws_get_aspect_cone_site_debug(uint32_t address, GpuWsAspectConeSiteStats* out) {
    const ConeSite* s = find(address, 0, false);
    if (!s || !out) return 0;
    // Sites are stored with masked addresses, so the report puts the 0x80000000 segment back.
    out->address = s->addr | 0x80000000u;
    std::copy(s->n, s->n + 8, out->counters);
    return 1;
}

}  // extern "C"

namespace ws {
int32_t aspect_cone_site_count() { return s_n; }
void aspect_cone_totals(uint64_t totals[8], uint32_t highwater[3]) {
    std::copy(s_totals, s_totals + 8, totals);
    std::copy(s_highwater, s_highwater + 3, highwater);
}
}  // namespace ws
