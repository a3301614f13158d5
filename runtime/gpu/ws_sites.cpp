// Patch-site lists of the widescreen layer, their queries, the cull
// evaluators that native code and the interpreter call at those sites, and
// the automatic detection of screen-edge culls.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "runtime/bus/mips_isa.h"
#include "runtime/bus/ws_site_services.h"
#include "runtime/gpu/ws_state.h"
#include "runtime/gte/gte_precision.h"

namespace {

using namespace ws;

// Keeps the addresses of instructions whose screen-edge tests need widening and computes the
// widened result for them. Setters fill sorted address lists or small tables that also hold the
// expected instruction word, then refresh one global flag that tells the interpreter whether
// lookups are worthwhile. Queries mask the pc and search these stores, and the evaluators apply
// the current x margin to the game's operands. gpu_ws_install_site_services hands the queries and
// evaluators to the interpreter as a table of function pointers.
constexpr int32_t kCap = 256;

// The first n entries of a are masked addresses in ascending order, which in_sorted relies on. The
// name is used just for the overflow message.
struct WsSiteList {
    const char* name;
    uint32_t a[kCap];
    int32_t n;
};

WsSiteList s_screen_x{"screen_x_sites", {}, 0}, s_bias{"bias_sites", {}, 0}, s_slti{"slti_sites", {}, 0},
    s_range{"range_sites", {}, 0}, s_bias_lower{"bias_lower_sites", {}, 0},
    s_slti_lower{"slti_lower_sites", {}, 0}, s_negsub{"negsub_sites", {}, 0}, s_vxrange{"vxrange_sites", {}, 0},
    s_depth{"depth_sites", {}, 0}, s_plane_nx{"plane_nx_sites", {}, 0}, s_xclip{"xclip_load_sites", {}, 0},
    s_bltz{"bltz_sites", {}, 0}, s_bgez{"bgez_sites", {}, 0}, s_branch_keep{"branch_keep_sites", {}, 0},
    s_clip_edge{"clip_edge_x_load_sites", {}, 0};
int32_t s_clip_edge_width = 320;

void refresh_live();

// A null array or negative count empties the list. The cut to kCap comes before the sort, so the
// caller's first 256 entries survive, not the 256 lowest addresses.
void set_sorted(WsSiteList& l, const uint32_t* a, int32_t n) {
    if (!a || n < 0) n = 0;
    if (n > kCap) {
        std::fprintf(stderr,
                     "[widescreen] %s: %d sites exceed the interpreter cap of %d; sites past the cap stay vanilla "
                     "in interpreted code\n",
                     l.name, n, kCap);
        n = kCap;
    }
    // Masking has to come before sorting, because it can change the order and make two addresses
    // equal.
    for (int32_t i = 0; i < n; ++i) l.a[i] = a[i] & kAddrMask;
    std::qsort(l.a, size_t(n), sizeof(uint32_t), ws_explicit_cmp_u32);
    // std::unique drops adjacent equals only, so it depends on the sort above.
    l.n = int32_t(std::unique(l.a, l.a + n) - l.a);
    refresh_live();
}

// Lower-bound search over the half-open range lo to hi. An empty list ends with lo equal to l.n,
// and the range check then stops the read of a[lo].
int32_t in_sorted(const WsSiteList& l, uint32_t pc) {
    const uint32_t key = pc & kAddrMask;
    int32_t lo = 0, hi = l.n;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (l.a[mid] < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo < l.n && l.a[lo] == key;
}

// The use of extra depends on the table: a bit mask for masked rejects, the forced result for keep
// sites, the operand choice for scale sites, and the previous-value mark for nclip sites. Only
// scale sites use value, as the half extent.
struct Site {
    uint32_t addr, word, extra;
    int32_t value;
};

// Entries stay in the caller's order and duplicates are kept, so the lookup is linear and the
// first match wins.
template <int32_t Cap>
struct Table {
    Site e[Cap];
    int32_t n = 0;
    // Comparing the instruction word as well keeps a site silent when different code now sits at
    // the same address. With match_word false the address alone decides.
    const Site* find(uint32_t pc, uint32_t w, bool match_word = true) const {
        const uint32_t key = pc & kAddrMask;
        for (int32_t i = 0; i < n; ++i)
            if (e[i].addr == key && (!match_word || e[i].word == w)) return &e[i];
        return nullptr;
    }
    // Clamps the count to the capacity; a count below 1 empties the table.
    int32_t begin(int32_t count, const void* a) {
        // Setters call this in their loop condition, so it runs again before each pass. It must
        // therefore return the same count for the same arguments and leave the entries alone.
        n = (a && count > 0) ? std::min(count, Cap) : 0;
        refresh_live();
        return n;
    }
};

Table<kCap> s_masked, s_packed, s_keep, s_scale, s_angle, s_nclip_zero, s_nclip;
Table<64> s_signed_x;
Table<16> s_lv_width, s_backdrop;

// One group is three or four vertex loads and a guard instruction. The arrays run in parallel by
// load, and just the first loads entries are compared.
struct SxyGroup {
    int32_t loads;
    uint32_t addr[4], word[4], reg[4];
    uint32_t guard_addr, guard_word;
};
SxyGroup s_sxy[64];

// Only the first s_w_n and s_h_n entries count; the rest of the eight are unused capacity.
uint32_t s_w_imms[8] = {320, 321}, s_h_imms[8] = {224, 241};
int32_t s_w_n = 2, s_h_n = 2;
int32_t s_auto_cull = 0, s_auto_backdrop = 0;
uint64_t s_nclip_rescues = 0;
// While these sources are null, psx_ws_nclip_branch leaves the game's branch outcome unchanged.
WsNclipSign s_nclip_sign = nullptr;
WsNclipZeroPositive s_nclip_zero_positive = nullptr;

struct AngleStats {
    uint64_t calls, identity;
    uint32_t max_in, max_out;
} s_angle_stats{};

// Sign-extends the low halfword, so 0xFFD8 becomes -40 whatever the upper bits hold.
int32_t i16(uint32_t v) { return int32_t(int16_t(v & 0xFFFF)); }

bool is_imm(const uint32_t* list, int32_t n, uint32_t v) {
    for (int32_t i = 0; i < n; ++i)
        if (list[i] == v) return true;
    return false;
}

// The interpreter looks for sites only while there are any to find.
void refresh_live() {
    // Counts are read afresh here, so a setter must call this after it has stored its new count,
    // or the flag would describe the old state.
    bool any = s_auto_cull || s_auto_backdrop || g_psx_ws_sxy_cull_n > 0 || ws::aspect_cone_site_count() > 0;
    for (const WsSiteList* l : {&s_screen_x, &s_bias, &s_slti, &s_range, &s_bias_lower, &s_slti_lower, &s_negsub,
                                &s_vxrange, &s_depth, &s_plane_nx, &s_xclip, &s_bltz, &s_bgez, &s_branch_keep,
                                &s_clip_edge})
        any |= l->n > 0;
    for (int32_t n : {s_masked.n, s_packed.n, s_keep.n, s_scale.n, s_angle.n, s_nclip_zero.n, s_nclip.n,
                      s_signed_x.n, s_lv_width.n, s_backdrop.n})
        any |= n > 0;
    g_psx_ws_sites_live = any ? 1 : 0;
}

// The result is a bit set, as one address may be in several lists. No instruction word is passed
// in, so sites that need a word match are not reported here and have their own lookups.
uint32_t site_kinds(uint32_t pc) {
    using namespace ws_site;
    const std::pair<const WsSiteList*, uint32_t> lists[] = {
        {&s_screen_x, SCREEN_X}, {&s_bias, BIAS},         {&s_slti, SLTI},       {&s_range, RANGE},
        {&s_bias_lower, BIAS_LOWER}, {&s_slti_lower, SLTI_LOWER}, {&s_negsub, NEGSUB}, {&s_vxrange, VXRANGE},
        {&s_depth, DEPTH},       {&s_plane_nx, PLANE_NX}, {&s_xclip, XCLIP_LOAD}, {&s_bltz, BLTZ},
        {&s_bgez, BGEZ},         {&s_branch_keep, BRANCH_KEEP}, {&s_clip_edge, CLIP_EDGE_X_LOAD}};
    uint32_t kinds = 0;
    for (const auto& [l, bit] : lists)
        if (l->n && in_sorted(*l, pc)) kinds |= bit;
    if (s_lv_width.find(pc, 0, false)) kinds |= LOCAL_VIEWPORT_WIDTH;
    if (s_backdrop.find(pc, 0, false)) kinds |= BACKDROP_X;
    return kinds;
}

bool slti_or_sltiu(uint32_t w) { return mips::op(w) == 10 || mips::op(w) == 11; }
bool width_cmp(uint32_t w) { return slti_or_sltiu(w) && is_imm(s_w_imms, s_w_n, w & 0xFFFF); }

}  // namespace

extern "C" {

int32_t g_psx_ws_sxy_cull_n = 0;

// Compares instead of subtracting, because an unsigned difference turned into int would give the
// wrong sign for addresses far apart.
int ws_explicit_cmp_u32(const void* a, const void* b) {
    const uint32_t x = *static_cast<const uint32_t*>(a), y = *static_cast<const uint32_t*>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

void gpu_ws_set_cull_screen_x_sites(const uint32_t* a, int32_t n) { set_sorted(s_screen_x, a, n); }
void gpu_ws_set_explicit_cull_sites(const uint32_t* bias, int32_t nb, const uint32_t* slti, int32_t ns,
                                    const uint32_t* range, int32_t nr) {
    set_sorted(s_bias, bias, nb);
    set_sorted(s_slti, slti, ns);
    set_sorted(s_range, range, nr);
}
void gpu_ws_set_bias_lower_cull_sites(const uint32_t* a, int32_t n) {
    // Duplicates may stay in this one list and no message is printed.
    s_bias_lower.n = (a && n > 0) ? std::min(n, kCap) : 0;
    for (int32_t i = 0; i < s_bias_lower.n; ++i) s_bias_lower.a[i] = a[i] & kAddrMask;
    // The binary search needs ascending order. Duplicates do not harm it, since it stops at the
    // first of them.
    std::sort(s_bias_lower.a, s_bias_lower.a + s_bias_lower.n);
    refresh_live();
}
void gpu_ws_set_slti_lower_cull_sites(const uint32_t* a, int32_t n) { set_sorted(s_slti_lower, a, n); }
void gpu_ws_set_negsub_cull_sites(const uint32_t* a, int32_t n) { set_sorted(s_negsub, a, n); }
void gpu_ws_set_vxrange_cull_sites(const uint32_t* a, int32_t n) { set_sorted(s_vxrange, a, n); }
void gpu_ws_set_depth_cull_sites(const uint32_t* a, int32_t n) { set_sorted(s_depth, a, n); }
void gpu_ws_set_plane_nx_sites(const uint32_t* a, int32_t n) { set_sorted(s_plane_nx, a, n); }
void gpu_ws_set_xclip_load_sites(const uint32_t* a, int32_t n) { set_sorted(s_xclip, a, n); }
void gpu_ws_set_clip_edge_x_load_sites(const uint32_t* a, int32_t n, int32_t width) {
    set_sorted(s_clip_edge, a, n);
    // A width of 0 selects the default of 320, so the evaluator does not get 0 as its right edge
    // from here.
    s_clip_edge_width = width == 0 ? 320 : width;
}
void gpu_ws_set_branch_cull_sites(const uint32_t* bltz, int32_t nl, const uint32_t* bgez, int32_t ng,
                                  const uint32_t* keep, int32_t nk) {
    set_sorted(s_bltz, bltz, nl);
    set_sorted(s_bgez, bgez, ng);
    set_sorted(s_branch_keep, keep, nk);
}

// These list queries test the address alone and return 1 or 0. They do not look at the margin, so
// a site is reported even when its evaluator would change nothing.
int32_t psx_ws_is_cull_screen_x_site(uint32_t pc) { return in_sorted(s_screen_x, pc); }
int32_t psx_ws_is_cull_bias_site(uint32_t pc) { return in_sorted(s_bias, pc); }
int32_t psx_ws_is_cull_slti_site(uint32_t pc) { return in_sorted(s_slti, pc); }
int32_t psx_ws_is_cull_range_site(uint32_t pc) { return in_sorted(s_range, pc); }
int32_t psx_ws_is_cull_bias_lower_site(uint32_t pc) { return in_sorted(s_bias_lower, pc); }
int32_t psx_ws_is_cull_slti_lower_site(uint32_t pc) { return in_sorted(s_slti_lower, pc); }
int32_t psx_ws_is_cull_negsub_site(uint32_t pc) { return in_sorted(s_negsub, pc); }
int32_t psx_ws_is_cull_vxrange_site(uint32_t pc) { return in_sorted(s_vxrange, pc); }
int32_t psx_ws_is_cull_depth_site(uint32_t pc) { return in_sorted(s_depth, pc); }
int32_t psx_ws_is_cull_plane_nx_site(uint32_t pc) { return in_sorted(s_plane_nx, pc); }
int32_t psx_ws_is_cull_xclip_load_site(uint32_t pc) { return in_sorted(s_xclip, pc); }
int32_t psx_ws_is_cull_bltz_site(uint32_t pc) { return in_sorted(s_bltz, pc); }
int32_t psx_ws_is_cull_bgez_site(uint32_t pc) { return in_sorted(s_bgez, pc); }
int32_t psx_ws_is_cull_branch_keep_site(uint32_t pc) { return in_sorted(s_branch_keep, pc); }
int32_t psx_ws_is_cull_clip_edge_x_load_site(uint32_t pc) { return in_sorted(s_clip_edge, pc); }
int32_t psx_ws_clip_edge_width(void) { return s_clip_edge_width; }

int32_t gpu_ws_set_masked_reject_sites(const uint32_t* a, const uint32_t* w, const uint32_t* masks, int32_t n) {
    // A bad call is refused whole and the earlier table stays in force, unlike the clamping
    // setters. A count of 0 is valid and empties the table, even with null arrays.
    if (n < 0 || n > kCap || (n > 0 && (!a || !w || !masks))) {
        std::fprintf(stderr, "lumivane: invalid masked reject site count %d\n", n);
        return 0;
    }
    s_masked.n = n;
    for (int32_t i = 0; i < n; ++i) s_masked.e[i] = {a[i] & kAddrMask, w[i], masks[i], 0};
    refresh_live();
    return 1;
}

void gpu_ws_set_packed_x_sites(const uint32_t* a, const uint32_t* w, int32_t n) {
    // A missing word array is passed on as count 0, so the table is emptied instead of being
    // filled without words to match.
    for (int32_t i = 0; i < s_packed.begin(w ? n : 0, a); ++i) s_packed.e[i] = {a[i] & kAddrMask, w[i], 0, 0};
}

void gpu_ws_set_cull_keep_sites(const uint32_t* a, const uint32_t* w, const uint32_t* results, int32_t n) {
    for (int32_t i = 0; i < s_keep.begin(w && results ? n : 0, a); ++i)
        s_keep.e[i] = {a[i] & kAddrMask, w[i], results[i] ? 1u : 0u, 0};
}

// A nonzero flag makes the site scale the right operand, zero the left one. half_extents gives the
// extent that the margin is measured against.
void gpu_ws_set_cull_scale_sites(const uint32_t* a, const uint32_t* w, const uint32_t* flags,
                                 const int32_t* half_extents, int32_t n) {
    for (int32_t i = 0; i < s_scale.begin(w && flags && half_extents ? n : 0, a); ++i)
        s_scale.e[i] = {a[i] & kAddrMask, w[i], flags[i] ? 1u : 0u, half_extents[i]};
}

void gpu_ws_set_angle_sites(const uint32_t* a, const uint32_t* w, int32_t n) {
    for (int32_t i = 0; i < s_angle.begin(w ? n : 0, a); ++i) s_angle.e[i] = {a[i] & kAddrMask, w[i], 0, 0};
    // Statistics restart with each new set of sites, so the totals belong to the current table.
    s_angle_stats = {};
}

// The load arrays have a stride of 4 even for three-load groups: load 1 of group 2 is at index 9.
// Groups with another load count are skipped and the rest move up, so counts of 3, 5 and 4 fill
// slots 0 and 1. Only the first 64 input groups are examined.
void gpu_ws_set_sxy_cull_sites(const int32_t* load_counts, const uint32_t* load_addrs, const uint32_t* load_words,
                               const uint32_t* regs, const uint32_t* guard_addrs, const uint32_t* guard_words,
                               int32_t groups) {
    int32_t kept = 0;
    const bool arrays = load_counts && load_addrs && load_words && regs && guard_addrs && guard_words;
    for (int32_t i = 0; arrays && i < std::min(groups, 64); ++i) {
        if (load_counts[i] != 3 && load_counts[i] != 4) continue;
        SxyGroup& g = s_sxy[kept++];
        g.loads = load_counts[i];
        for (int j = 0; j < 4; ++j) {
            g.addr[j] = load_addrs[4 * i + j] & kAddrMask;
            g.word[j] = load_words[4 * i + j];
            // Five bits hold a MIPS register number, so the mask keeps the value within 0 to 31.
            g.reg[j] = regs[4 * i + j] & 31;
        }
        g.guard_addr = guard_addrs[i];
        g.guard_word = guard_words[i];
    }
    g_psx_ws_sxy_cull_n = kept;
    refresh_live();
}

void gpu_ws_set_signed_x_bound_sites(const uint32_t* a, const uint32_t* w, int32_t n) {
    for (int32_t i = 0; i < s_signed_x.begin(w ? n : 0, a); ++i) s_signed_x.e[i] = {a[i] & kAddrMask, w[i], 0, 0};
}

void gpu_ws_set_local_viewport_width_sites(const uint32_t* a, int32_t n) {
    // The stored word is 0 and has no meaning, because lookups in this table pass match_word as
    // false.
    for (int32_t i = 0; i < s_lv_width.begin(n, a); ++i) s_lv_width.e[i] = {a[i] & kAddrMask, 0, 0, 0};
}

void psx_ws_set_backdrop_sites(const uint32_t* a, int32_t n) {
    for (int32_t i = 0; i < s_backdrop.begin(n, a); ++i) s_backdrop.e[i] = {a[i] & kAddrMask, 0, 0, 0};
}

// The mod hooks accept only calls that keep the tables' rules: a count past
// the capacity would overrun the table, so such a call is refused whole.
int32_t psx_mod_set_native_wide_nclip_sites(const uint32_t* a, const uint32_t* w, int32_t n) {
    if (n < 0 || n > kCap || (n > 0 && (!a || !w))) return 0;
    for (int32_t i = 0; i < n; ++i) {
        const uint32_t op = mips::op(w[i]), rt = mips::rt(w[i]);
        // Accepts only branches that compare one register with zero: BLTZ and BGEZ under opcode 1,
        // BLEZ and BGTZ under 6 and 7. The evaluator picks its sign test from these forms. The
        // checks finish before anything is stored, so a refusal keeps the old table.
        if (!((op == 1 && rt <= 1) || ((op == 6 || op == 7) && rt == 0))) return 0;
    }
    for (int32_t i = 0; i < n; ++i) s_nclip.e[i] = {a[i] & kAddrMask, w[i], 0, 0};
    s_nclip.n = n;
    s_nclip_rescues = 0;
    refresh_live();
    return 1;
}

int32_t psx_mod_set_native_wide_nclip_zero_sites(const uint32_t* a, const uint32_t* w, int32_t n) {
    if (n < 0 || n > kCap) return 0;
    if (n == 0) {
        s_nclip_zero.n = 0;
        refresh_live();
        return 1;
    }
    if (!a || !w) return 0;
    for (int32_t i = 0; i < n; ++i)
        if ((a[i] & 3) || (w[i] & 0xFC1F0000u) != 0x18000000u || (w[i] & 0x03E00000u) == 0) return 0;
    for (int32_t i = 0; i < n; ++i) s_nclip_zero.e[i] = {a[i] & 0x1FFFFFFCu, w[i], 0, 0};
    s_nclip_zero.n = n;
    refresh_live();
    return 1;
}

// Marks a site already in the nclip table and returns 0 if there is none. Call it after
// psx_mod_set_native_wide_nclip_sites, which writes extra as 0 and so clears earlier marks.
int32_t psx_mod_set_native_wide_nclip_previous_site(uint32_t a, uint32_t w) {
    for (int32_t i = 0; i < s_nclip.n; ++i)
        if (s_nclip.e[i].addr == (a & kAddrMask) && s_nclip.e[i].word == w) {
            s_nclip.e[i].extra = 1;
            return 1;
        }
    return 0;
}

uint64_t gpu_ws_native_wide_nclip_rescues(void) { return s_nclip_rescues; }

void gpu_ws_set_nclip_sign_source(WsNclipSign sign, WsNclipZeroPositive zero_positive) {
    s_nclip_sign = sign;
    s_nclip_zero_positive = zero_positive;
}

int32_t psx_ws_is_signed_x_bound_site(uint32_t pc, uint32_t w) { return s_signed_x.find(pc, w) != nullptr; }
int32_t psx_ws_is_local_viewport_width_site(uint32_t pc) { return s_lv_width.find(pc, 0, false) != nullptr; }
int32_t psx_ws_is_backdrop_site(uint32_t pc) { return s_backdrop.find(pc, 0, false) != nullptr; }

// A null pointer or a count below 1 leaves that list as it was, so widths and heights can be set
// separately. Values past the eighth are dropped.
void gpu_ws_set_cull_imms(const uint32_t* widths, int32_t nw, const uint32_t* heights, int32_t nh) {
    if (widths && nw > 0) {
        s_w_n = std::min(nw, 8);
        std::copy(widths, widths + s_w_n, s_w_imms);
    }
    if (heights && nh > 0) {
        s_h_n = std::min(nh, 8);
        std::copy(heights, heights + s_h_n, s_h_imms);
    }
}

int32_t psx_ws_is_cull_w_imm(uint32_t imm) { return is_imm(s_w_imms, s_w_n, imm); }

void gpu_ws_set_auto_hooks(int32_t auto_cull, int32_t auto_backdrop) {
    s_auto_cull = auto_cull != 0;
    s_auto_backdrop = auto_backdrop != 0;
    refresh_live();
}
int32_t psx_ws_auto_cull_on(void) { return s_auto_cull; }
int32_t psx_ws_auto_backdrop_on(void) { return s_auto_backdrop; }

// Asks for both a width and a height compare, since one immediate alone could be an unrelated
// constant. Compares with 320 and 224 qualify under the default lists, while two compares with 320
// do not. A value in both lists counts as a width.
int32_t psx_ws_func_has_screen_cull(const uint32_t* words, int32_t count) {
    if (!words || count <= 0 || s_w_n == 0 || s_h_n == 0) return 0;
    bool w = false, h = false;
    for (int32_t i = 0; i < count; ++i) {
        if (!slti_or_sltiu(words[i])) continue;
        const uint32_t imm = words[i] & 0xFFFF;
        if (is_imm(s_w_imms, s_w_n, imm))
            w = true;
        else if (is_imm(s_h_imms, s_h_n, imm))
            h = true;
    }
    return w && h;
}

// Decides whether the BLTZ at index tests a screen edge, from the instructions around it. The near
// form has a width compare directly after the branch. The other form adds an extent to a position,
// branches on the sum, then subtracts the same extent and compares that with the width.
int32_t psx_ws_cull_bltz_at(const uint32_t* words, int32_t count, int32_t index) {
    if (!words || index < 0 || index >= count) return 0;
    const uint32_t b = words[index];
    if ((b & 0xFC1F0000u) != 0x04000000u) return 0;
    if (index + 1 < count && width_cmp(words[index + 1])) return 1;
    if (index < 1) return 0;
    const uint32_t addu = words[index - 1];
    // The word before the branch must be an ADDU that writes the tested register.
    if (mips::op(addu) != 0 || mips::funct(addu) != 0x21 || mips::rd(addu) != mips::rs(b)) return 0;
    for (int32_t k = index + 1; k <= index + 4 && k < count; ++k) {
        const uint32_t w = words[k];
        // Equal upper halves mean the SUBU takes the same two source registers as the ADDU, so
        // both edges come from one position and extent.
        if (mips::op(w) != 0 || mips::funct(w) != 0x23 || (w >> 16) != (addu >> 16)) continue;
        for (int32_t j = k + 1; j <= k + 2 && j < count; ++j)
            if (width_cmp(words[j])) return 1;
    }
    return 0;
}

// Evaluators: each returns the game's own result when the margin is 0.

int32_t psx_ws_x_margin_320(void) {
    const int32_t m = psx_ws_x_margin();
    int32_t lw = 0;
    const int32_t w = ws_local_viewport_layout(nullptr, &lw, nullptr, nullptr) ? lw : display().raw_w;
    if (w < 64 || w / 2 == 160) return m;
    return int32_t((int64_t(m) * 160 + w / 4) / (w / 2));
}

// Moves a bound away from zero on its own side: with a margin of 53, 160 becomes 213 and -160
// becomes -213. Zero has no side and stays.
int32_t psx_ws_screen_x_bound(int32_t v) {
    const int32_t m = psx_ws_x_margin();
    if (m <= 0) return v;
    return v < 0 ? v - m : (v > 0 ? v + m : 0);
}

// One unsigned compare tests both edges, as a value left of the widened range wraps to a huge
// number. With margin 53 and bound 320, x = -40 gives 13 < 426 and passes, while x = -60 gives -7,
// which wraps and fails.
int32_t psx_ws_cull_sltiu(uint32_t v, uint32_t b) {
    const int32_t m = psx_ws_x_margin();
    if (m <= 0) return v < b;
    return uint32_t(i16(v) + m) < uint32_t(int32_t(b) + 2 * m);
}

// Opens just the left side, by four margins, and keeps the right bound. With a margin of 53, x is
// accepted from -212 up to b - 1.
int32_t psx_ws_cull_sltu_band(uint32_t v, uint32_t b) {
    const int32_t m = psx_ws_x_margin();
    if (m <= 0) return v < b;
    return i16(v) >= -4 * m && i16(v) < int32_t(b);
}

int32_t psx_ws_cull_slti(int32_t v, int32_t b) {
    const int32_t m = psx_ws_x_margin();
    return m <= 0 ? v < b : v < b + m;
}

// Here the bound is a left edge, so it moves down instead of up. Its low halfword is read as
// signed: 0xFFF0 with margin 53 gives -16 - 53 = -69.
int32_t psx_ws_cull_slti_lower(int32_t v, int32_t b) {
    const int32_t m = psx_ws_x_margin();
    return m <= 0 ? v < b : v < i16(uint32_t(b)) - m;
}

int32_t psx_ws_cull_bltz(int32_t v) {
    const int32_t m = psx_ws_x_margin();
    return m <= 0 ? v < 0 : v < -m;
}

// Uses the same -m threshold as psx_ws_cull_bltz, so the two remain exact opposites for a given
// value.
int32_t psx_ws_cull_bgez(int32_t v) {
    const int32_t m = psx_ws_x_margin();
    return m <= 0 ? v >= 0 : v >= -m;
}

// The coordinate sits in the upper halfword, so the margin is scaled by 65536: 53 becomes a
// threshold of -3473408. The 64-bit product avoids overflow.
int32_t psx_ws_cull_bltz_hi(int32_t v) {
    const int32_t m = psx_ws_x_margin();
    return m <= 0 ? v < 0 : int64_t(v) < -int64_t(m) * 65536;
}

int32_t psx_ws_cull_vxrange(uint32_t v, uint32_t b) {
    const int32_t m = psx_ws_x_margin();
    if (m <= 0) return v < b;
    // The sum is cut to 16 bits so that a zero-extended negative works too: 0xFFD8 + 53 wraps to
    // 13, which is below 320 + 106.
    return ((v + uint32_t(m)) & 0xFFFF) < uint32_t(i16(b) + 2 * m);
}

// Returns the full register value that the LUI would load, with its signed immediate pushed away
// from zero. An immediate of 160 with margin 53 gives 213 << 16.
uint32_t psx_ws_cull_lui_hi(uint32_t b) {
    const int32_t m = psx_ws_x_margin();
    if (m <= 0) return b << 16;
    const int32_t s = i16(b);
    const int32_t r = s > 0 ? s + m : (s < 0 ? s - m : 0);
    return uint32_t(r) << 16;
}

// Only coordinates exactly on the edges 0 and e move outwards. Other values pass through, so a
// smaller clip rectangle inside the screen keeps its size.
int32_t psx_ws_clip_edge_x(int32_t v, int32_t e) {
    const int32_t m = psx_ws_x_margin();
    if (m <= 0) return v;
    if (v == 0) return -m;
    if (v == e) return e + m;
    return v;
}

// With a margin the bound becomes the largest signed value, so no coordinate can lie beyond it.
int32_t psx_ws_xclip_bound(int32_t v) { return psx_ws_x_margin() <= 0 ? v : 0x7FFFFFFF; }

int32_t psx_ws_masked_reject(uint32_t v, uint32_t mask) {
    return psx_ws_x_margin() <= 0 ? v != 0 : (v & mask) != 0;
}

int32_t psx_ws_cull_keep_result(int32_t r, int32_t k) { return psx_ws_x_margin() <= 0 ? r : k != 0; }

int32_t psx_ws_depth_bound(int32_t v) {
    if (psx_ws_x_margin() <= 0 || cfg.cfg_den <= 0) return v;
    // Scales by the configured aspect relative to 4:3. For 16:9 the factor is 48 / 36, so a depth
    // of 3000 becomes 4000.
    return ws_round_div(int64_t(v) * cfg.cfg_num * 3, int64_t(cfg.cfg_den) * 4);
}

// Shrinks the x part of a plane normal, which tilts the side plane outwards. Without a local
// viewport the factor is the inverse of the one in psx_ws_depth_bound: 16:9 turns 4096 into 3072.
int32_t psx_ws_plane_nx(int32_t v) {
    if (psx_ws_x_margin() <= 0) return v;
    int32_t half = 0, pw = 0;
    if (ws_local_viewport_layout(nullptr, &half, &pw, nullptr))
        return pw > 0 ? ws_round_div(int64_t(v) * half, pw) : v;
    const int64_t d = int64_t(cfg.cfg_num) * 3;
    return d > 0 ? ws_round_div(int64_t(v) * cfg.cfg_den * 4, d) : v;
}

int32_t psx_ws_player_x_bound(int32_t v) {
    const int32_t m = psx_ws_x_margin_320();
    if (m < 1) return v;
    // Widens in proportion to a 320 screen and truncates towards zero: with m = 53, a bound of 100
    // becomes 42600 / 320 = 133.
    return int32_t((int64_t(2 * m + 320) * v) / 320);
}

// Grows v by (e + m) / e, so e = 160 and m = 53 turn 1000 into 1331. A half extent of 0 or less
// returns v, which also keeps the division valid, and the clamp guards the return to 32 bits.
int32_t psx_ws_cull_scale(int32_t v, int32_t e) {
    const int32_t m = psx_ws_x_margin_320();
    if (e <= 0 || m <= 0) return v;
    const int64_t r = int64_t(v) * (int64_t(e) + m) / e;
    return int32_t(std::clamp<int64_t>(r, INT32_MIN, INT32_MAX));
}

uint32_t psx_ws_cull_sxy_and(uint32_t a, uint32_t x) {
    uint32_t r = a & x;
    const int32_t m = psx_ws_x_margin();
    // Bit 15 of the running AND means that the vertices so far all have negative x. A vertex
    // within the margin clears it, and later ANDs cannot set it again, so the primitive is kept.
    // With m = 53, x = -40 clears the bit and x = -60 does not.
    if (m > 0 && (r & 0x8000u) && i16(x) >= -m) r &= ~0x8000u;
    return r;
}

int32_t psx_ws_masked_reject_site(uint32_t pc, uint32_t w, uint32_t v, int32_t dflt) {
    if (psx_ws_x_margin() <= 0) return dflt;
    const Site* s = s_masked.find(pc, w);
    return s ? psx_ws_masked_reject(v, s->extra) : dflt;
}

// The return value says whether this is a site and the verdict goes to out, so a null out merely
// asks the question.
int32_t psx_ws_cull_packed_x_site(uint32_t pc, uint32_t w, uint32_t v, uint32_t bound, int32_t* out) {
    if (!s_packed.find(pc, w)) return 0;
    if (!out) return 1;
    const int32_t m = psx_ws_x_margin();
    // The widened test needs x and bound alone in their upper halfwords. Operands with low bits
    // set, or a bound outside the accepted range, get the game's own unsigned compare.
    if (m <= 0 || bound < 1 || bound > 0x0400FFFFu || (v & 0xFFFF) || (bound & 0xFFFF)) {
        *out = v < bound;
        return 1;
    }
    const int32_t x = int32_t(v) >> 16, bx = int32_t(bound) >> 16;
    *out = x + m >= 0 && x + m < bx + 2 * m;
    return 1;
}

int32_t psx_ws_cull_keep_site(uint32_t pc, uint32_t w, int32_t game, int32_t* out) {
    const Site* s = s_keep.find(pc, w);
    if (!s) return 0;
    if (out) *out = psx_ws_x_margin() > 0 ? int32_t(s->extra) : game;
    return 1;
}

// Scales one operand first and then repeats the game's compare.
int32_t psx_ws_cull_scale_site(uint32_t pc, uint32_t w, int32_t rs, int32_t rt, int32_t* out) {
    const Site* s = s_scale.find(pc, w);
    if (!s) return 0;
    if (s->extra)
        rt = psx_ws_cull_scale(rt, s->value);
    else
        rs = psx_ws_cull_scale(rs, s->value);
    // Function code 0x2A is SLT and compares as signed; another word at the site is treated as the
    // unsigned form.
    if (out) *out = mips::funct(w) == 0x2A ? rs < rt : uint32_t(rs) < uint32_t(rt);
    return 1;
}

int32_t psx_ws_angle_site(uint32_t pc, uint32_t w, int32_t* out) {
    if (!s_angle.find(pc, w)) return 0;
    if (out) *out = int32_t(psx_ws_angle_widen(uint32_t(i16(w))));
    return 1;
}

// Angles have 4096 units to a turn, so 1024 is a right angle, where the tangent has no finite
// value; hence the limit of 1023. The tangent is scaled, not the angle: with m = 53, 512 units (45
// degrees) become 604. Zero stays zero, and other results are at least 1.
uint32_t psx_ws_widen_angle_q12(uint32_t a, int32_t m) {
    if (m <= 0) return a;
    if (a == 0) return 0;
    if (a > 1023) return 1023;
    const double kTurn = 2.0 * M_PI / 4096.0;
    const double r = std::round(std::atan(std::tan(a * kTurn) * (m + 160.0) / 160.0) / kTurn);
    return uint32_t(std::clamp(r, 1.0, 1023.0));
}

// Calls without a margin are counted as identity and skip the maxima, so max_in and max_out
// describe widened angles only.
uint32_t psx_ws_angle_widen(uint32_t a) {
    ++s_angle_stats.calls;
    const int32_t m = psx_ws_x_margin_320();
    if (m <= 0) {
        ++s_angle_stats.identity;
        return a;
    }
    const uint32_t b = psx_ws_widen_angle_q12(a, m);
    s_angle_stats.max_in = std::max(s_angle_stats.max_in, a);
    s_angle_stats.max_out = std::max(s_angle_stats.max_out, b);
    return b;
}

// Returns the register that the load at pc fills, or 0 when no group matches. A match on pc is not
// enough: the guard and the group's other loads are read back too, so a group applies only while
// its whole code sequence is in memory.
int32_t psx_ws_sxy_cull_vertex_reg(uint32_t pc, uint32_t w, WsWordReader read) {
    if (!read) return 0;
    const uint32_t key = pc & kAddrMask;
    for (int32_t g = 0; g < g_psx_ws_sxy_cull_n; ++g) {
        const SxyGroup& s = s_sxy[g];
        int32_t fold = -1;
        for (int32_t j = 0; j < s.loads; ++j)
            if (s.addr[j] == key && s.word[j] == w) fold = j;
        if (fold < 0 || read(s.guard_addr) != s.guard_word) continue;
        bool ok = true;
        for (int32_t j = 0; j < s.loads && ok; ++j)
            if (j != fold && read(s.addr[j]) != s.word[j]) ok = false;
        if (ok) return int32_t(s.reg[fold]);
    }
    return 0;
}

// Recomputes a branch on a GTE winding value from a more precise sign. Without a margin, the
// precise setting, a known site or an available sign, the game's outcome is returned.
int32_t psx_ws_nclip_branch(uint32_t pc, uint32_t w, int32_t value, int32_t outcome) {
    if (psx_ws_x_margin() <= 0 || !cfg.precise_nclip) return outcome;
    if (s_nclip_zero.find(pc & ~3u, w)) {
        // A zero-site branch is a BLEZ, taken on 0. If the source reports the rounded zero as
        // positive, returning 0 makes it fall through.
        if (value == 0 && s_nclip_zero_positive && s_nclip_zero_positive(pc)) {
            ++s_nclip_rescues;
            return 0;
        }
        return outcome;
    }
    const Site* s = s_nclip.find(pc, w);
    int32_t sign = 0;
    if (!s || !s_nclip_sign || !s_nclip_sign(value, int32_t(s->extra), &sign)) return outcome;
    const uint32_t op = mips::op(w);
    // Repeats the condition of the branch opcode on the finer sign; for opcode 1, bit 16 separates
    // BGEZ from BLTZ. A BGTZ on value 0 with sign 1 changes from not taken to taken and counts as
    // a rescue.
    const int32_t now = op == 7 ? sign > 0 : op == 6 ? sign <= 0 : ((w >> 16) & 1) ? sign >= 0 : sign < 0;
    if (now != outcome) ++s_nclip_rescues;
    return now;
}

void gpu_ws_install_site_services(void) {
    PsxWsSiteServices s{};
    s.x_margin = psx_ws_x_margin;
    s.activation_margin = psx_ws_activation_margin;
    s.site_kinds = site_kinds;
    s.clip_edge_width = psx_ws_clip_edge_width;
    s.auto_cull_on = psx_ws_auto_cull_on;
    s.masked_reject_site = psx_ws_masked_reject_site;
    s.packed_x_site = psx_ws_cull_packed_x_site;
    s.keep_site = psx_ws_cull_keep_site;
    s.scale_site = psx_ws_cull_scale_site;
    s.angle_site = psx_ws_angle_site;
    s.aspect_cone_site = psx_ws_aspect_cone_site;
    s.sxy_cull_vertex_reg = psx_ws_sxy_cull_vertex_reg;
    s.signed_x_bound_site = psx_ws_is_signed_x_bound_site;
    s.nclip_branch = psx_ws_nclip_branch;
    s.cull_sltiu = psx_ws_cull_sltiu;
    s.cull_sltu_band = psx_ws_cull_sltu_band;
    s.cull_slti = psx_ws_cull_slti;
    s.cull_slti_lower = psx_ws_cull_slti_lower;
    s.cull_bltz = psx_ws_cull_bltz;
    s.cull_bgez = psx_ws_cull_bgez;
    s.cull_bltz_hi = psx_ws_cull_bltz_hi;
    s.cull_vxrange = psx_ws_cull_vxrange;
    s.cull_lui_hi = psx_ws_cull_lui_hi;
    s.depth_bound = psx_ws_depth_bound;
    s.plane_nx = psx_ws_plane_nx;
    s.xclip_bound = psx_ws_xclip_bound;
    s.clip_edge_x = psx_ws_clip_edge_x;
    s.cull_sxy_and = psx_ws_cull_sxy_and;
    s.player_x_bound = psx_ws_player_x_bound;
    s.screen_x_bound = psx_ws_screen_x_bound;
    s.local_viewport_width = psx_ws_local_viewport_width;
    s.backdrop_x = psx_ws_backdrop_x;
    s.is_cull_w_imm = psx_ws_is_cull_w_imm;
    s.func_has_screen_cull = psx_ws_func_has_screen_cull;
    s.cull_bltz_at = psx_ws_cull_bltz_at;
    // The NCLIP rescue asks the GTE for the sub-pixel sign it kept.
    gpu_ws_set_nclip_sign_source(
        [](int32_t value, int32_t previous, int32_t* sign) {
            // previous is the mark set by psx_mod_set_native_wide_nclip_previous_site and selects
            // the sign of the earlier value.
            return previous ? gte_nclip_native_wide_previous_sign(value, sign) : gte_nclip_native_wide_sign(value, sign);
        },
        [](uint32_t site) { return gte_nclip_zero_positive(0, site); });
    s.backdrop_preload = psx_ws_backdrop_preload;
    // The interpreter writes the fuller record of its own decisions.
    s.backdrop_value = [](int32_t v, int32_t dir, int32_t c) {
        // The flag must be set before the call, since psx_ws_backdrop_value reads it to decide
        // whether to write its own ring note.
        g_ws_bd_from_interp = 1;
        return psx_ws_backdrop_value(v, dir, c);
    };
    s.backdrop_ring_note = psx_ws_backdrop_ring_note;
    s.backdrop_range = [](uint32_t lo, uint32_t hi) {
        g_ws_backdrop_lo = lo;
        g_ws_backdrop_hi = hi;
    };
    ws_site_services_install(&s);
    // Brings the live flag up to date with sites that were registered before the services were
    // installed.
    refresh_live();
}

}  // extern "C"

namespace ws {
// Copies the counters without resetting them, so repeated reads see running totals. The four
// pointers must be valid.
void angle_stats(uint64_t* calls, uint64_t* identity, uint32_t* max_in, uint32_t* max_out) {
    *calls = s_angle_stats.calls;
    *identity = s_angle_stats.identity;
    *max_in = s_angle_stats.max_in;
    *max_out = s_angle_stats.max_out;
}
}  // namespace ws
