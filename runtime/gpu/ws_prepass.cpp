// The ordering-table prepass: before the DMA walks a GPU linked list, the
// list's last-drawn layer is collected into UI items that are grouped and
// anchored, and the real walk is checked against what the prepass saw.
#include <algorithm>
#include <iterator>
#include <cstdio>
#include <numeric>
#include <vector>

#include "runtime/bus/memory.h"
#include "runtime/bus/mod_memory.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_regs.h"
#include "runtime/gpu/ws_state.h"

namespace {

using namespace ws;

// Hitting the two limits has different results. A list with more nodes than this discards the
// whole prepass, which also ends a list that loops back on itself. Items past their limit are only
// counted under CAP and left out.
constexpr int32_t kMaxNodes = 8192, kMaxItems = 2048;
// All ones, so the increment at the first empty node wraps to rank 0. Packets that come before any
// empty node still have this rank and make no items.
constexpr uint16_t kNoRank = 0xFFFF;

// Fingerprint of one list node as the prepass read it. The validate functions compare it with what
// the real walk finds at the same address.
struct WsUiNode {
    uint32_t key, header, count;
    uint64_t hash;
};

struct WsUiItem {
    uint32_t key;
    // x is relative to the left edge of the local viewport, while anchor has that edge added back
    // in assign_groups.
    int32_t x, w, y, h, anchor;
    // root is the index in items of the group's representative and means nothing before
    // assign_groups. src is the key of the packet's first word, by which auto_ui_item finds the
    // item at draw time.
    uint32_t root, src;
    uint16_t rank;
    uint8_t op, full_draw, shared, not_axis;
    int32_t anchor_y;
    uint32_t count;
    uint64_t hash;
};

struct RankDrop {
    int32_t x, y, w, h;
    uint16_t rank;
    uint8_t op;
};

// Not each of these is a loss. A NOT_AXIS quad still becomes an item, and BACKING and ENCLOSED
// count items that select_layers rescued.
enum Reject { OPCODE, NOT_AXIS, DEGENERATE, TOO_BIG, CAP, RANK, STALE, BACKING, ENCLOSED, kRejects };

struct Prepass {
    WsUiNode nodes[kMaxNodes];
    int32_t node_count = 0;
    WsUiItem items[kMaxItems];
    int32_t count = 0;
    uint16_t rank = kNoRank;
    // Raised at each rebuild or invalidation, so a node order sorted for older contents is
    // recognised as out of date.
    uint32_t gen = 0;
    int32_t dense = 0;
    uint32_t reject[kRejects] = {};
    // Indexed by the reason given to stale(): 1 packet words changed at draw, 2 node unknown, 3
    // header differs, 4 word count differs, 5 node contents differ. It accumulates across lists,
    // while reject is cleared by each prepass.
    uint32_t stale_why[6] = {};
    uint32_t stale_addr = 0;
    RankDrop drops[8];
    int32_t drop_count = 0;
    uint64_t candidates = 0;
    // Node indices sorted by key for binary search. order_gen and order_count record which node
    // set the sort belongs to.
    uint16_t order[kMaxNodes];
    uint32_t order_gen = uint32_t(-1);
    int32_t order_count = -1;
};
Prepass* s_pp = new Prepass();
uint16_t s_ot_rank = kNoRank;

uint32_t resolve(uint32_t a) { return psx_mod_gpu_dma_resolve_address(a); }

// Setting count to zero is what switches the prepass off: both validators return at once and
// auto_ui_item finds no match. The reject counters stay readable.
void invalidate() {
    s_pp->count = 0;
    s_pp->node_count = 0;
    ++s_pp->gen;
    s_pp->rank = kNoRank;
    s_pp->dense = 0;
}

// One mismatch throws away all the items, not just the packet concerned, because groups and
// anchors were worked out from the list as a whole.
void stale(int why, uint32_t key) {
    ++s_pp->stale_why[why];
    s_pp->stale_addr = key;
    ++s_pp->reject[STALE];
    invalidate();
}

// Shared edges count as inside, so a rectangle is inside an identical one.
bool inside(const WsUiItem& in, const WsUiItem& out) {
    return in.x >= out.x && in.x + in.w <= out.x + out.w && in.y >= out.y && in.y + in.h <= out.y + out.h;
}

bool overlap_x(const WsUiItem& a, const WsUiItem& b) { return a.x < b.x + b.w && b.x < a.x + a.w; }

// Distance between two intervals, 0 when they touch or overlap. For 0..10 and 14..20 it is max(0,
// 4, -20) = 4.
int32_t gap(int32_t a0, int32_t a1, int32_t b0, int32_t b1) { return std::max({0, b0 - a1, a0 - b1}); }

// Accepts untextured quads, flat or shaded (0x28-0x2B, 0x38-0x3B), and untextured variable-size
// rectangles (0x60-0x63). These are the shapes that can act as a backing panel.
bool plain(uint8_t op) { return (op & 0xEC) == 0x28 || (op & 0xFC) == 0x60; }

// Snaps a centre to the left edge, middle or right edge by the third of the width it falls in. The
// centre comes in multiplied by six so that no division rounds it: with dw 320 the limits are 640
// and 1280, and a centre of 20 arrives as 120 and gives 0.
int32_t thirds(int64_t six_c, int32_t dw) {
    if (six_c < 2 * int64_t(dw)) return 0;
    if (six_c <= 4 * int64_t(dw)) return dw / 2;
    return dw;
}

struct Geometry {
    int32_t lvx, dw, dh;
};

// Uses the local viewport when a layout is active, otherwise the whole display starting at 0. The
// height is the raw display height in both cases and may be 0, which callers replace with values
// based on 240 lines.
Geometry geometry() {
    int32_t bx = 0, w = 0;
    const Display d = display();
    if (ws_local_viewport_layout(&bx, &w, nullptr, nullptr)) return {bx, w, d.raw_h};
    return {0, d.w, d.raw_h};
}

// Classifies one packet into an item; false when it makes none.
bool classify(const uint32_t* w, uint32_t n, const Geometry& g, WsUiItem* it) {
    const uint32_t op = w[0] >> 24;
    int32_t xs[4], ys[4], nv = 0;
    int32_t x0, y0, x1, y1;
    bool not_axis = false;
    auto vx = [](uint32_t word) { return gpu::sign_extend11(word); };
    auto vy = [](uint32_t word) { return gpu::sign_extend11(word >> 16); };
    if ((op & 0xE0) == 0x20) {
        // Words per vertex: the position, plus one for texture coordinates (bit 2) and one for
        // colour (bit 4). For 0x2C the stride is 2 and positions are at words 1, 3, 5 and 7; for
        // 0x3C it is 3, giving 1, 4, 7 and 10.
        const int stride = 1 + ((op >> 2) & 1) + ((op >> 4) & 1);
        nv = (op & 8) ? 4 : 3;
        for (int i = 0; i < nv; ++i) {
            const uint32_t word = w[(1 + stride * i) % 12];
            xs[i] = vx(word);
            ys[i] = vy(word);
        }
        x0 = *std::min_element(xs, xs + nv);
        x1 = *std::max_element(xs, xs + nv);
        y0 = *std::min_element(ys, ys + nv);
        y1 = *std::max_element(ys, ys + nv);
        if (nv == 3) {
            // Triangles are flagged without being counted, unlike skewed quads. Flagged items go
            // on to select_layers, which can keep them only if they lie within axis-aligned
            // neighbours.
            not_axis = true;
        } else if (!ws_axis_aligned_quad(xs, ys)) {
            ++s_pp->reject[NOT_AXIS];
            not_axis = true;
        }
    } else if (op >= 0x60 && op < 0x80) {
        x0 = vx(w[1]);
        y0 = vy(w[1]);
        // Size code 0 means the size is in the packet: word 3 if textured, since word 2 then holds
        // texture data, otherwise word 2. Codes 1 to 3 are fixed squares of 1, 8 and 16 pixels.
        const uint32_t size = (op >> 3) & 3;
        int32_t rw, rh;
        if (size) {
            rw = rh = size == 1 ? 1 : (size == 2 ? 8 : 16);
        } else if (op & 4) {
            rw = int32_t(w[3] & 0x3FF);
            rh = int32_t((w[3] >> 16) & 0x1FF);
        } else {
            rw = std::min<int32_t>(int32_t(w[2] & 0xFFFF), 1023);
            rh = std::min<int32_t>(int32_t(w[2] >> 16), 511);
        }
        if (rw == 0 || rh == 0) {
            ++s_pp->reject[DEGENERATE];
            return false;
        }
        x1 = x0 + rw;
        y1 = y0 + rh;
    } else {
        ++s_pp->reject[OPCODE];
        return false;
    }
    // Filters out backgrounds and large panels: anything reaching within 1/64 of the width of both
    // viewport edges, or both wider than half and taller than a quarter. With dw 320 and dh 240
    // that means spanning 5..315, or more than 160 by 60. x0 is still absolute here, hence the
    // added lvx.
    const int32_t dh_or = g.dh ? g.dh / 4 : 60;
    if ((x0 <= g.lvx + g.dw / 64 && x1 >= g.lvx + g.dw - g.dw / 64) ||
        (x1 - x0 > g.dw / 2 && y1 - y0 > dh_or)) {
        ++s_pp->reject[TOO_BIG];
        return false;
    }
    const int32_t h = y1 - y0;
    const int32_t cy = y0 + int16_t(h) / 2;
    // The centre row in steps of 24 lines, shifted clear of the family bits. A centre at y 100 is
    // in row 4 and gives 32; centres above the screen share row 0.
    const uint32_t band = cy < 0 ? 0 : 8 * ((uint32_t(cy) / 24) & 0x1F);
    const uint32_t family = (op & 0xE0) == 0x20 ? 1 : 2;
    uint32_t t = 0;
    // Mixes in the high half of word 2, which is the palette for textured packets, and for
    // polygons the texture page from the second vertex. Pieces of one text line drawn from the
    // same texture thus tend to get equal keys, which ws_ui_group_assign uses to join them across
    // wider gaps.
    if ((op & 0xE0) != 0x20 || (op & 4)) {
        t = (w[2] >> 16) * 0x9E3779B1u;
        if ((op & 0xE0) == 0x20) t ^= ((w[(op & 0x10) ? 5 : 4] >> 16) & 0x1FF) << 11;
    }
    uint32_t key = t ^ band ^ family;
    if (!key) key = 1;
    // Fingerprint of the packet's words, recomputed by auto_ui_item at draw time to notice a
    // packet rewritten since the prepass.
    const WsPacketGuard gd = ws_prepass_packet_guard(w, n);
    *it = WsUiItem{key, x0 - g.lvx, x1 - x0, y0, h, 0, 0, 0, 0, uint8_t(op), 0, 0, uint8_t(not_axis), 0,
                   gd.count, gd.hash};
    return true;
}

// Reduces the items to the top layer plus what visibly belongs to it, in three passes:
// axis-aligned items of the top rank, then supporting items from the next rank below, then
// enclosed triangles and skewed quads. Survivors keep their list order.
void select_layers(uint16_t top) {
    Prepass& p = *s_pp;
    std::vector<uint8_t> keep(size_t(p.count), 0);
    int32_t second = -1;
    for (int32_t i = 0; i < p.count; ++i) {
        const WsUiItem& it = p.items[i];
        if (it.rank == top && !it.not_axis) keep[i] = 1;
        if (it.rank < top && !it.not_axis) second = std::max<int32_t>(second, it.rank);
    }
    const Geometry g = geometry();
    const int32_t qh = g.dh ? g.dh / 4 : 60;
    if (second >= 0) {
        // Repeats until nothing is added, since an item just kept can in turn justify another that
        // was already passed over. It ends because keep flags are only ever set.
        for (bool grew = true; grew;) {
            grew = false;
            for (int32_t c = 0; c < p.count; ++c) {
                const WsUiItem& cand = p.items[c];
                if (keep[c] || cand.not_axis || cand.rank != second) continue;
                bool take = false;
                // A large item is accepted only as a plain panel that fully contains a kept item.
                // A smaller one may also sit directly above or below a kept item, overlapping it
                // in x with a vertical gap of at most 4.
                const bool big = cand.w > g.dw / 4 || cand.h > qh;
                for (int32_t k = 0; k < p.count && !take; ++k) {
                    if (!keep[k] || k == c) continue;
                    const WsUiItem& K = p.items[k];
                    if (big) {
                        take = plain(cand.op) && inside(K, cand);
                    } else {
                        take = (plain(cand.op) && inside(K, cand)) ||
                               (overlap_x(cand, K) && gap(cand.y, cand.y + cand.h, K.y, K.y + K.h) < 5);
                    }
                }
                if (take) {
                    keep[c] = 1;
                    ++p.reject[BACKING];
                    grew = true;
                }
            }
        }
    }
    // A flagged top-layer item is kept if it fits in the joint bounding box of the kept
    // axis-aligned items it overlaps. Flagged items never extend that box, so the order of this
    // pass does not matter.
    for (int32_t c = 0; c < p.count; ++c) {
        const WsUiItem& cand = p.items[c];
        if (keep[c] || cand.rank != top || !cand.not_axis) continue;
        int32_t ux0 = INT32_MAX, uy0 = INT32_MAX, ux1 = INT32_MIN, uy1 = INT32_MIN;
        bool any = false;
        for (int32_t k = 0; k < p.count; ++k) {
            const WsUiItem& K = p.items[k];
            if (!keep[k] || K.not_axis) continue;
            if (!(overlap_x(cand, K) && cand.y < K.y + K.h && K.y < cand.y + cand.h)) continue;
            any = true;
            ux0 = std::min(ux0, K.x);
            uy0 = std::min(uy0, K.y);
            ux1 = std::max(ux1, K.x + K.w);
            uy1 = std::max(uy1, K.y + K.h);
        }
        if (any && cand.x >= ux0 && cand.x + cand.w <= ux1 && cand.y >= uy0 && cand.y + cand.h <= uy1) {
            keep[c] = 1;
            ++p.reject[ENCLOSED];
        }
    }
    // Compacts in place. out never passes i, so no item is overwritten before it has been read.
    int32_t out = 0;
    for (int32_t i = 0; i < p.count; ++i) {
        if (keep[i]) {
            p.items[out++] = p.items[i];
            continue;
        }
        const WsUiItem& it = p.items[i];
        // Only the first eight dropped items are stored for the JSON report; the RANK counter
        // covers all of them.
        if (p.drop_count < 8) p.drops[p.drop_count++] = {it.x, it.y, it.w, it.h, it.rank, it.op};
        ++p.reject[RANK];
    }
    p.count = out;
}

// Copies the items to rectangles with matching indices, lets ws_ui_group_assign pick group and
// horizontal anchor, then derives the vertical anchor from each group's extent. It must run after
// select_layers, because compaction there would invalidate the root indices.
void assign_groups() {
    Prepass& p = *s_pp;
    const Geometry g = geometry();
    std::vector<WsUiGroupRect> recs(size_t(p.count));
    for (int32_t i = 0; i < p.count; ++i) {
        const WsUiItem& it = p.items[i];
        recs[i] = {int32_t(it.key), it.x, it.w, it.y, it.h, 0, i};
    }
    ws_ui_group_assign(recs.data(), p.count, g.dw, p.dense, cfg.auto_ui_in_place);
    // Indexed by root, so only entries of group representatives are ever filled or read.
    std::vector<int32_t> y0(size_t(p.count), INT32_MAX), y1(size_t(p.count), INT32_MIN);
    for (int32_t i = 0; i < p.count; ++i) {
        p.items[i].anchor = g.lvx + recs[i].anchor;
        p.items[i].root = uint32_t(recs[i].root);
        const size_t r = size_t(recs[i].root);
        y0[r] = std::min(y0[r], p.items[i].y);
        y1[r] = std::max(y1[r], p.items[i].y + p.items[i].h);
    }
    const int32_t half_h = g.dh ? g.dh / 2 : 120;
    for (int32_t i = 0; i < p.count; ++i) {
        const size_t r = p.items[i].root;
        // A group centred in the upper half is anchored at its top edge, otherwise at its bottom
        // edge. With dh 240, a group covering 200..230 has centre 215 and gets 230.
        p.items[i].anchor_y = (y0[r] + y1[r]) / 2 < half_h ? y0[r] : y1[r];
    }
}

// In an anamorphic split screen, a group drawn over the full width across the
// centre line belongs to both halves: it is drawn twice, once per half, about
// the centre (the GPU draws it with each copy index in turn).
void mark_shared_groups() {
    Prepass& p = *s_pp;
    if (!cfg.lv_cfg || cfg.mode == 2 || !ws_vertical_split_active() || p.count == 0) return;
    const Geometry g = geometry();
    const int32_t W = ws_disp_w(), H = g.dh ? g.dh : 240, c = W / 2;
    std::vector<int32_t> x0(size_t(p.count), INT32_MAX), x1(size_t(p.count), INT32_MIN);
    std::vector<int32_t> y0(size_t(p.count), INT32_MAX), y1(size_t(p.count), INT32_MIN);
    std::vector<uint8_t> full(size_t(p.count), 1);
    for (int32_t i = 0; i < p.count; ++i) {
        const WsUiItem& it = p.items[i];
        const size_t r = it.root;
        x0[r] = std::min(x0[r], it.x);
        x1[r] = std::max(x1[r], it.x + it.w);
        y0[r] = std::min(y0[r], it.y);
        y1[r] = std::max(y1[r], it.y + it.h);
        // One item drawn under a narrower draw area disqualifies its whole group.
        if (!it.full_draw) full[r] = 0;
    }
    for (int32_t i = 0; i < p.count; ++i) {
        WsUiItem& it = p.items[i];
        const size_t r = it.root;
        // The group must cross the centre strictly and be at most half the display wide and a
        // quarter high. With W 320, a group covering 120..200 qualifies, and each of its items
        // gets the centre as anchor, including those that do not touch the line.
        if (full[r] && x0[r] < c && c < x1[r] && x1[r] - x0[r] <= c && y1[r] - y0[r] <= H / 4) {
            it.shared = 1;
            it.anchor = g.lvx + c;
        }
    }
}

}  // namespace

namespace ws {

// Saves or restores the complete prepass state. The walk's rank is stored separately because it
// lives outside Prepass. Restoring before anything was saved changes nothing, and the snapshot is
// allocated once and reused.
void prepass_pass_keep(bool save) {
    static Prepass* kept = nullptr;
    static uint16_t kept_rank = kNoRank;
    if (save) {
        if (!kept) kept = new Prepass();
        *kept = *s_pp;
        kept_rank = s_ot_rank;
    } else if (kept) {
        *s_pp = *kept;
        s_ot_rank = kept_rank;
    }
}

PrepassView prepass_view() { return {s_pp->count, s_pp->dense, s_pp->rank}; }

// Unlike invalidate(), this also clears the counters that accumulate over many lists.
void prepass_reset_all() {
    s_pp->count = 0;
    s_pp->node_count = 0;
    ++s_pp->gen;
    s_pp->rank = kNoRank;
    s_pp->dense = 0;
    s_pp->candidates = 0;
    std::fill(s_pp->reject, s_pp->reject + kRejects, 0);
    std::fill(std::begin(s_pp->stale_why), std::end(s_pp->stale_why), 0);
    s_pp->stale_addr = 0;
    s_pp->drop_count = 0;
}

// Looks up the current GPU command by source address and hands out its anchors. On false the
// outputs are left untouched; only shared may be null.
bool auto_ui_item(int32_t* anchor, int32_t* anchor_y, bool* shared) {
    Prepass& p = *s_pp;
    if (!cfg.auto_ui_squash || cfg.xnum == cfg.xden || gpu_ws_present_native_43() || !command_has_source()) return false;
    const uint32_t key = psx_gpu_packet_key(cmd.source);
    for (int32_t i = 0; i < p.count; ++i) {
        if (p.items[i].src != key) continue;
        const WsPacketGuard g = ws_prepass_packet_guard(cmd.words, cmd.count);
        if (g.count == p.items[i].count && g.hash == p.items[i].hash) {
            ++p.candidates;
            *anchor = p.items[i].anchor;
            *anchor_y = p.items[i].anchor_y;
            if (shared) *shared = p.items[i].shared != 0;
            return true;
        }
        // The address matches but the words differ from those classified, so the anchors can no
        // longer be relied on.
        stale(1, key);
        return false;
    }
    return false;
}

uint64_t auto_ui_candidates() { return s_pp->candidates; }

}  // namespace ws

extern "C" {

void gpu_ws_begin_linked_list(void) { s_ot_rank = kNoRank; }
void gpu_ws_end_linked_list(void) { s_ot_rank = kNoRank; }
void gpu_ws_restore_linked_list_rank(uint32_t rank) { s_ot_rank = uint16_t(rank); }
uint32_t gpu_ws_ot_rank(void) { return s_ot_rank; }

void gpu_set_gp0_linked_list_node(uint32_t, uint32_t count) {
    // Mirrors the prepass, which also advances its rank on empty nodes, so both walks number the
    // layers alike.
    if (count == 0) ++s_ot_rank;
}

void gpu_ws_prepass_linked_list(uint32_t start) {
    Prepass& p = *s_pp;
    // Done before the early return below, so stale items from the previous list cannot survive
    // when the feature is off.
    ++p.gen;
    p.count = 0;
    p.node_count = 0;
    p.rank = kNoRank;
    p.dense = 0;
    std::fill(p.reject, p.reject + kRejects, 0);
    p.drop_count = 0;
    if (!cfg.auto_ui_squash || cfg.xnum == cfg.xden || gpu_ws_present_native_43()) return;
    GpuDrawArea area{};
    gpu_get_draw_area(&area);
    // Tracks the horizontal draw area through the list, starting from the GPU's current one.
    // Commands 0xE3 and 0xE4 update it only after their own packet is handled, so a change affects
    // later packets.
    int32_t left = area.left, right = area.right;
    const int32_t disp_w = display().raw_w;
    const Geometry g = geometry();
    uint16_t rank = kNoRank, top = kNoRank;
    uint32_t addr = resolve(start & 0xFFFFFF);
    std::vector<uint32_t> words;
    for (;;) {
        if (p.node_count >= kMaxNodes) {
            ++p.reject[CAP];
            invalidate();
            return;
        }
        const uint32_t header = psx_read_word(addr);
        // The top byte is the number of packet words after the header, the low 24 bits the next
        // node's address; 0xFFFFFF ends the list.
        const uint32_t size = header >> 24, next = header & 0xFFFFFF;
        words.resize(size);
        for (uint32_t i = 0; i < size; ++i) words[i] = psx_read_word(resolve((addr + 4 + 4 * i) & 0xFFFFFF));
        const WsPacketGuard gd = ws_prepass_packet_guard(words.data(), size);
        p.nodes[p.node_count++] = {psx_gpu_packet_key(addr), header, size, gd.hash};
        if (size == 0) {
            ++rank;
        } else {
            for (uint32_t i = 0; i < size;) {
                const uint32_t w0 = words[i];
                const int32_t n = int32_t(gp0_command_word_count(w0 >> 24));
                // Leaves the rest of the node unscanned at an unknown length, at a command cut off
                // by the node's end, or at a CPU-to-VRAM copy, whose pixel data would be misread
                // as commands.
                if (n <= 0 || (w0 >> 29) == 5 || i + uint32_t(n) > size) break;
                // The signed comparison picks opcodes 0x20 to 0x7F. Packets that classify()
                // rejects still raise top, so if the last layer yields no items, select_layers
                // keeps nothing from the layers below.
                if (rank != kNoRank && int32_t(w0) >= 0x20000000) top = top == kNoRank ? rank : std::max(top, rank);
                // Padded with zeros to 12 words, so classify() can read its fixed positions even
                // for shorter commands.
                uint32_t pw[12] = {};
                for (int32_t k = 0; k < std::min(n, 12); ++k) pw[k] = words[i + k];
                if (rank != kNoRank) {
                    WsUiItem it;
                    if (p.count >= kMaxItems) {
                        ++p.reject[CAP];
                    } else if (classify(pw, uint32_t(std::min(n, 12)), g, &it)) {
                        it.src = psx_gpu_packet_key(addr + 4 + 4 * i);
                        it.rank = rank;
                        // Draw area edges are inclusive: 0..319 is 320 pixels wide.
                        it.full_draw = right - left + 1 >= disp_w;
                        p.items[p.count++] = it;
                    }
                }
                if ((w0 >> 24) == 0xE3) left = int32_t(w0 & 0x3FF);
                if ((w0 >> 24) == 0xE4) right = int32_t(w0 & 0x3FF);
                i += uint32_t(n);
            }
        }
        if (next == 0xFFFFFF) break;
        addr = resolve(next);
    }
    if (p.count > 0) {
        p.rank = top;
        select_layers(top);
    }
    // Decided on the count left after layer selection, and needed by assign_groups just below.
    p.dense = p.count >= 32 && !cfg.gte_game_mode &&
              !(cfg.lv_cfg && cfg.lv_native && gpu_last_frame_vertical_split_screen());
    assign_groups();
    mark_shared_groups();
}

void gpu_ws_validate_linked_list_header(uint32_t node, uint32_t header) {
    Prepass& p = *s_pp;
    if (p.count == 0) return;
    // The sort is made on the first header checked after a prepass and then reused. Being stable,
    // it makes the search land on the earliest recorded node when keys repeat.
    if (p.gen != p.order_gen || p.node_count != p.order_count) {
        std::iota(p.order, p.order + p.node_count, 0);
        std::stable_sort(p.order, p.order + p.node_count,
                         [&](uint16_t a, uint16_t b) { return p.nodes[a].key < p.nodes[b].key; });
        p.order_gen = p.gen;
        p.order_count = p.node_count;
    }
    const uint32_t key = psx_gpu_packet_key(node);
    const uint16_t* it = std::lower_bound(p.order, p.order + p.node_count, key,
                                          [&](uint16_t i, uint32_t k) { return p.nodes[i].key < k; });
    if (it == p.order + p.node_count || p.nodes[*it].key != key) return stale(2, key);
    if (p.nodes[*it].header != header) return stale(3, key);
}

// Searches the order that the header check builds and does not build it itself, so the header
// check has to come first for a list. An order of a different length is reported as reason 2.
void gpu_ws_validate_linked_list_node(uint32_t node, uint32_t count) {
    Prepass& p = *s_pp;
    if (p.count == 0) return;
    const uint32_t key = psx_gpu_packet_key(node);
    const uint16_t* it = std::lower_bound(p.order, p.order + p.order_count, key,
                                          [&](uint16_t i, uint32_t k) { return p.nodes[i].key < k; });
    if (p.order_count != p.node_count || it == p.order + p.order_count || p.nodes[*it].key != key)
        return stale(2, key);
    if (p.nodes[*it].count != count) return stale(4, key);
    // Rereads the packet words and compares hashes, which catches contents changed under an
    // unchanged header.
    std::vector<uint32_t> words(count);
    for (uint32_t i = 0; i < count; ++i) words[i] = psx_read_word(resolve((node + 4 + 4 * i) & 0xFFFFFF));
    if (ws_prepass_packet_guard(words.data(), count).hash != p.nodes[*it].hash) stale(5, key);
}

int32_t ws_ui_anchor_for_bounds(int32_t x, int32_t w, int32_t dw) {
    // Six times the centre, on the same scale as in thirds(). For x 200, w 40 and dw 320 it is
    // 1320, above 1280, so the result is the right edge, 320.
    const int64_t d = 6 * int64_t(x) + 3 * int64_t(w);
    if (d < 2 * int64_t(dw)) return 0;
    if (d > 4 * int64_t(dw)) return dw;
    return dw / 2;
}

void ws_ui_group_assign(WsUiGroupRect* recs, int32_t n, int32_t dw, int32_t dense, int32_t in_place) {
    if (n <= 0 || !recs || dw < 1) return;
    // In dense mode there is no grouping: each rectangle is its own root and is anchored at the
    // middle of the width.
    if (dense) {
        for (int32_t i = 0; i < n; ++i) {
            recs[i].anchor = int32_t(uint32_t(dw) / 2);
            recs[i].root = i;
        }
        return;
    }
    // Union-find over all pairs, so the cost grows with the square of n. find() shortens the
    // chains as it follows them.
    std::vector<int32_t> parent(static_cast<size_t>(n));
    std::iota(parent.begin(), parent.end(), 0);
    auto find = [&](int32_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    };
    for (int32_t j = 0; j < n; ++j)
        for (int32_t l = j + 1; l < n; ++l) {
            const WsUiGroupRect &a = recs[j], &b = recs[l];
            // Two rectangles join if they overlap in x with a vertical gap up to 4, if they share
            // a key with a horizontal gap up to 24, or if they are neighbours in the list within
            // 24 across and 4 down. Joins chain, so a group can be far wider than one gap.
            const int32_t hg = gap(a.x, a.x + a.w, b.x, b.x + b.w), vg = gap(a.y, a.y + a.h, b.y, b.y + b.h);
            const bool ox = a.x < b.x + b.w && b.x < a.x + a.w;
            if ((ox && vg <= 4) || (a.key == b.key && hg <= 24) || (l == j + 1 && hg <= 24 && vg <= 4))
                parent[find(l)] = find(j);
        }
    std::vector<int32_t> lo(size_t(n), INT32_MAX), hi(size_t(n), INT32_MIN);
    for (int32_t i = 0; i < n; ++i) {
        const int32_t r = find(i);
        lo[r] = std::min(lo[r], recs[i].x);
        hi[r] = std::max(hi[r], recs[i].x + recs[i].w);
    }
    for (int32_t i = 0; i < n; ++i) {
        const int32_t r = find(i);
        // In place, the anchor is the group's own centre, so 200..240 gives 220. Otherwise it
        // snaps by thirds: 3 * (200 + 240) = 1320 is above 1280 at dw 320, giving 320.
        recs[i].anchor = in_place ? lo[r] + (hi[r] - lo[r]) / 2 : thirds(3 * (int64_t(lo[r]) + hi[r]), dw);
        recs[i].root = r;
    }
}

// Writes the members of a JSON object without the enclosing braces, and returns the length without
// the terminator.
int32_t psx_ws_ui_groups_json(char* buf, int32_t size) {
    if (!buf || size <= 0) return 0;
    const Prepass& p = *s_pp;
    int32_t len = 0;
    auto put = [&](const char* fmt, auto... args) {
        if (len >= size) return;
        const int k = std::snprintf(buf + len, size_t(size - len), fmt, args...);
        // snprintf returns the length it wanted, so on truncation len is held at size - 1 and
        // later calls can add nothing.
        if (k > 0) len = std::min(size - 1, len + k);
    };
    const Display d = display();
    put("\"active\":%d,\"squash\":%d,\"dense\":%d,\"rank\":%d,\"disp_x\":%d,\"disp_w\":%d,\"join_gap\":24,",
        int32_t(cfg.xnum != cfg.xden && !gpu_ws_present_native_43()), cfg.auto_ui_squash, p.dense,
        p.rank == kNoRank ? -1 : int32_t(p.rank), ws_disp_x(), d.w);
    put("\"rejected\":{\"opcode\":%u,\"not_axis\":%u,\"degenerate\":%u,\"too_big\":%u,\"cap\":%u,\"rank\":%u,"
        "\"stale\":%u},",
        p.reject[OPCODE], p.reject[NOT_AXIS], p.reject[DEGENERATE], p.reject[TOO_BIG], p.reject[CAP], p.reject[RANK],
        p.reject[STALE]);
    put("\"stale_why\":[%u,%u,%u,%u,%u],\"stale_addr\":\"0x%08X\",\"backing_panels\":%u,\"enclosed_parts\":%u,"
        "\"n\":%u,\"rank_dropped\":[",
        p.stale_why[1], p.stale_why[2], p.stale_why[3], p.stale_why[4], p.stale_why[5], p.stale_addr,
        p.reject[BACKING], p.reject[ENCLOSED], uint32_t(p.count));
    for (int32_t i = 0; i < p.drop_count && len < size - 120; ++i) {
        const RankDrop& r = p.drops[i];
        put("%s{\"op\":\"%02x\",\"rank\":%u,\"x\":%d,\"w\":%d,\"y\":%d,\"h\":%d}", i ? "," : "", r.op, r.rank, r.x,
            r.w, r.y, r.h);
    }
    put("],\"items\":[");
    // Stops while there is still room in the buffer, so the array may hold fewer entries than the
    // reported n.
    for (int32_t i = 0; i < p.count && len < size - 220; ++i) {
        const WsUiItem& it = p.items[i];
        put("%s{\"i\":%u,\"op\":\"%02x\",\"key\":\"%08x\",\"root\":%u,\"x\":%d,\"w\":%d,\"y\":%d,\"h\":%d,"
            "\"band\":%u,\"family\":%u,\"anchor\":%d,\"src\":\"%08x\"}",
            i ? "," : "", uint32_t(i), it.op, it.key, it.root, it.x, it.w, it.y, it.h,
            (uint32_t(std::max(it.y + it.h / 2, 0)) / 24) & 31, it.op < 0x60 ? 1u : 2u, it.anchor, it.src);
    }
    put("]");
    return len;
}

}  // extern "C"
