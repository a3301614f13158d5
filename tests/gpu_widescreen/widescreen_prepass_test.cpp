// The ordering-table prepass against a model of its rules written out here:
// random lists of empty and filled nodes (rectangles of every size form,
// polygons on and off the axes, draw-area words, copies, polylines, packets
// cut by their node's end, a list that loops), the layer selection with its
// backing panels and enclosed parts, grouping and anchors; then the real walk
// with a node, its header, its word count or its words changed since the
// prepass, and the draw-time item lookups. The debug answer is compared whole.
#include <algorithm>
#include <cstdio>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "runtime/bus/mod_memory.h"
#include "runtime/gpu/ws_state.h"
#include "ws_fixture.h"

namespace ws {
uint64_t auto_ui_candidates();
}  // namespace ws

namespace {

using namespace ws_test;

constexpr uint32_t kNoRank = 0xFFFF;

uint64_t guard_hash(const uint32_t* w, uint32_t n) {
    uint64_t h = 0x14650fb0739d0383ull;
    for (uint32_t i = 0; i < n; ++i)
        for (int b = 0; b < 4; ++b) h = (h ^ ((w[i] >> (8 * b)) & 0xFF)) * 0x100000001b3ull;
    return (h ^ n) * 0x100000001b3ull;
}

int32_t sx11(uint32_t w) { return int32_t(w << 21) >> 21; }

struct Item {
    uint32_t key;
    int32_t x, w, y, h, anchor = 0;
    uint32_t root = 0, src;
    uint32_t rank;
    uint32_t op;
    bool not_axis;
    int32_t anchor_y = 0;
    uint32_t count;
    uint64_t hash;
    bool full_draw = false, shared = false;
};

struct Node {
    uint32_t key, header, count;
    uint64_t hash;
};

struct Rejects {
    uint32_t opcode = 0, not_axis = 0, degenerate = 0, too_big = 0, cap = 0, rank = 0, stale = 0, backing = 0,
             enclosed = 0;
};

int32_t gap(int32_t a0, int32_t a1, int32_t b0, int32_t b1) { return std::max({0, b0 - a1, a0 - b1}); }
bool inside(const Item& in, const Item& out) {
    return in.x >= out.x && in.x + in.w <= out.x + out.w && in.y >= out.y && in.y + in.h <= out.y + out.h;
}
bool overlap_x(const Item& a, const Item& b) { return a.x < b.x + b.w && b.x < a.x + a.w; }
bool plain(uint32_t op) { return (op & 0xEC) == 0x28 || (op & 0xFC) == 0x60; }

int32_t thirds(int64_t six_c, int32_t dw) {
    if (six_c < 2 * int64_t(dw)) return 0;
    if (six_c <= 4 * int64_t(dw)) return dw / 2;
    return dw;
}

// Grouping: joins by overlap, key and neighbourhood; anchors by thirds or in place.
void group(std::vector<WsUiGroupRect>& r, int32_t dw, bool dense, bool in_place) {
    const int32_t n = int32_t(r.size());
    if (n == 0 || dw < 1) return;
    if (dense) {
        for (int32_t i = 0; i < n; ++i) r[i].anchor = int32_t(uint32_t(dw) / 2), r[i].root = i;
        return;
    }
    std::vector<int32_t> parent(static_cast<size_t>(n));
    std::iota(parent.begin(), parent.end(), 0);
    auto find = [&](int32_t i) {
        while (parent[i] != i) i = parent[i];
        return i;
    };
    for (int32_t j = 0; j < n; ++j)
        for (int32_t l = j + 1; l < n; ++l) {
            const WsUiGroupRect &a = r[j], &b = r[l];
            const int32_t hg = gap(a.x, a.x + a.w, b.x, b.x + b.w), vg = gap(a.y, a.y + a.h, b.y, b.y + b.h);
            const bool ox = a.x < b.x + b.w && b.x < a.x + a.w;
            if ((ox && vg <= 4) || (a.key == b.key && hg <= 24) || (l == j + 1 && hg <= 24 && vg <= 4))
                parent[find(l)] = find(j);
        }
    std::vector<int32_t> lo(size_t(n), INT32_MAX), hi(size_t(n), INT32_MIN);
    for (int32_t i = 0; i < n; ++i) {
        lo[find(i)] = std::min(lo[find(i)], r[i].x);
        hi[find(i)] = std::max(hi[find(i)], r[i].x + r[i].w);
    }
    for (int32_t i = 0; i < n; ++i) {
        const int32_t g = find(i);
        r[i].anchor = in_place ? lo[g] + (hi[g] - lo[g]) / 2 : thirds(3 * (int64_t(lo[g]) + hi[g]), dw);
        r[i].root = g;
    }
}

struct Model {
    std::vector<Item> items;
    std::vector<Node> nodes;
    Rejects rej;
    uint32_t rank = kNoRank;
    bool dense = false;
    uint32_t stale_why[6] = {}, stale_addr = 0;
    struct Drop {
        int32_t x, y, w, h;
        uint32_t rank, op;
    };
    std::vector<Drop> drops;
    int32_t dw = 320, dh = 240;
    bool in_place = false;
    bool split = false;  // an anamorphic vertical split screen with the local viewport configured
    bool gte_game = false, no_dense_split = false;

    void invalidate() {
        items.clear();
        nodes.clear();
        rank = kNoRank;
        dense = false;
    }
    void stale(int why, uint32_t key) {
        ++stale_why[why];
        stale_addr = key;
        ++rej.stale;
        invalidate();
    }

    bool classify(const uint32_t* w, uint32_t n, Item* it) {
        const uint32_t op = w[0] >> 24;
        int32_t x0, y0, x1, y1;
        bool not_axis = false;
        if ((op & 0xE0) == 0x20) {
            const uint32_t stride = 1 + ((op >> 2) & 1) + ((op >> 4) & 1), nv = (op & 8) ? 4 : 3;
            int32_t xs[4], ys[4];
            for (uint32_t i = 0; i < nv; ++i) xs[i] = sx11(w[1 + stride * i]), ys[i] = sx11(w[1 + stride * i] >> 16);
            x0 = *std::min_element(xs, xs + nv), x1 = *std::max_element(xs, xs + nv);
            y0 = *std::min_element(ys, ys + nv), y1 = *std::max_element(ys, ys + nv);
            if (nv == 3) {
                not_axis = true;
            } else {
                // One vertex on each corner of the box.
                bool seen[4] = {}, ok = x0 < x1 && y0 < y1;
                for (int k = 0; k < 4 && ok; ++k) {
                    ok = (xs[k] == x0 || xs[k] == x1) && (ys[k] == y0 || ys[k] == y1);
                    const int c = (xs[k] == x1) + 2 * (ys[k] == y1);
                    ok = ok && !seen[c];
                    seen[c] = true;
                }
                if (!ok) ++rej.not_axis, not_axis = true;
            }
        } else if (op >= 0x60 && op <= 0x7F) {
            x0 = sx11(w[1]), y0 = sx11(w[1] >> 16);
            const uint32_t size = (op >> 3) & 3;
            int32_t rw, rh;
            if (size) rw = rh = size == 1 ? 1 : size == 2 ? 8 : 16;
            else if (op & 4) rw = int32_t(w[3] & 0x3FF), rh = int32_t((w[3] >> 16) & 0x1FF);
            else rw = std::min<int32_t>(int32_t(w[2] & 0xFFFF), 1023), rh = std::min<int32_t>(int32_t(w[2] >> 16), 511);
            if (rw == 0 || rh == 0) {
                ++rej.degenerate;
                return false;
            }
            x1 = x0 + rw, y1 = y0 + rh;
        } else {
            ++rej.opcode;
            return false;
        }
        if ((x0 <= dw / 64 && x1 >= dw - dw / 64) || (x1 - x0 > dw / 2 && y1 - y0 > (dh ? dh / 4 : 60))) {
            ++rej.too_big;
            return false;
        }
        const int32_t h = y1 - y0, cy = y0 + int16_t(h) / 2;
        const uint32_t band = cy < 0 ? 0 : 8 * ((uint32_t(cy) / 24) & 31);
        const bool poly = (op & 0xE0) == 0x20;
        uint32_t t = 0;
        if (!poly || (op & 4)) {
            t = (w[2] >> 16) * 0x9E3779B1u;
            if (poly) t ^= ((w[(op & 0x10) ? 5 : 4] >> 16) & 0x1FF) << 11;
        }
        uint32_t key = t ^ band ^ (poly ? 1u : 2u);
        if (!key) key = 1;
        *it = Item{key, x0, x1 - x0, y0, h, 0, 0, 0, 0, op, not_axis, 0, n, guard_hash(w, n)};
        return true;
    }

    void select(uint32_t top) {
        const int32_t n = int32_t(items.size());
        std::vector<bool> keep(static_cast<size_t>(n));
        int32_t second = -1;
        for (int32_t i = 0; i < n; ++i) {
            keep[i] = items[i].rank == top && !items[i].not_axis;
            if (items[i].rank < top && !items[i].not_axis) second = std::max(second, int32_t(items[i].rank));
        }
        const int32_t qh = dh ? dh / 4 : 60;
        for (bool grew = second >= 0; grew;) {
            std::vector<bool> next = keep;
            grew = false;
            for (int32_t c = 0; c < n; ++c) {
                const Item& cand = items[c];
                if (keep[c] || cand.not_axis || int32_t(cand.rank) != second) continue;
                const bool big = cand.w > dw / 4 || cand.h > qh;
                for (int32_t k = 0; k < n && !next[c]; ++k) {
                    if (!keep[k] || k == c) continue;
                    const Item& K = items[k];
                    next[c] = (plain(cand.op) && inside(K, cand)) ||
                              (!big && overlap_x(cand, K) && gap(cand.y, cand.y + cand.h, K.y, K.y + K.h) < 5);
                }
                if (next[c]) ++rej.backing, grew = true;
            }
            keep = next;
        }
        std::vector<bool> enclosed(static_cast<size_t>(n));
        for (int32_t c = 0; c < n; ++c) {
            const Item& cand = items[c];
            if (keep[c] || cand.rank != top || !cand.not_axis) continue;
            bool any = false;
            int32_t ux0 = INT32_MAX, uy0 = INT32_MAX, ux1 = INT32_MIN, uy1 = INT32_MIN;
            for (int32_t k = 0; k < n; ++k) {
                const Item& K = items[k];
                if (!keep[k] || K.not_axis || !overlap_x(cand, K) || !(cand.y < K.y + K.h && K.y < cand.y + cand.h))
                    continue;
                any = true;
                ux0 = std::min(ux0, K.x), uy0 = std::min(uy0, K.y);
                ux1 = std::max(ux1, K.x + K.w), uy1 = std::max(uy1, K.y + K.h);
            }
            enclosed[c] = any && cand.x >= ux0 && cand.x + cand.w <= ux1 && cand.y >= uy0 && cand.y + cand.h <= uy1;
            rej.enclosed += enclosed[c];
        }
        std::vector<Item> out;
        for (int32_t i = 0; i < n; ++i) {
            if (keep[i] || enclosed[i]) {
                out.push_back(items[i]);
                continue;
            }
            if (drops.size() < 8) drops.push_back({items[i].x, items[i].y, items[i].w, items[i].h, items[i].rank, items[i].op});
            ++rej.rank;
        }
        items = out;
    }

    // The whole prepass of a list starting at the physical address start.
    void prepass(uint32_t start, int32_t left, int32_t right, int32_t raw_w) {
        items.clear();
        nodes.clear();
        rank = kNoRank;
        dense = false;
        rej = Rejects{};
        drops.clear();
        uint32_t r = kNoRank, top = kNoRank;
        uint32_t addr = start & 0x1FFFFC;
        for (;;) {
            if (nodes.size() >= 8192) {
                ++rej.cap;
                invalidate();
                return;
            }
            const uint32_t header = psx_read_word(addr), size = header >> 24;
            std::vector<uint32_t> words(size);
            for (uint32_t i = 0; i < size; ++i) words[i] = psx_read_word((addr + 4 + 4 * i) & 0x1FFFFC);
            nodes.push_back({psx_gpu_packet_key(addr), header, size, guard_hash(words.data(), size)});
            if (size == 0) r = (r + 1) & 0xFFFF;
            for (uint32_t i = 0; i < size;) {
                const uint32_t w0 = words[i], n = gp0_command_word_count(w0 >> 24);
                if (int32_t(n) <= 0 || (w0 >> 29) == 5 || i + n > size) break;
                if (r != kNoRank && w0 >= 0x20000000u && w0 < 0x80000000u) top = top == kNoRank ? r : std::max(top, r);
                uint32_t pw[12] = {};
                const uint32_t take = std::min<uint32_t>(n, 12);
                std::copy(words.begin() + i, words.begin() + i + take, pw);
                if (r != kNoRank) {
                    Item it;
                    if (items.size() >= 2048) {
                        ++rej.cap;
                    } else if (classify(pw, take, &it)) {
                        it.src = psx_gpu_packet_key(addr + 4 + 4 * i);
                        it.rank = r;
                        it.full_draw = right - left + 1 >= raw_w;
                        items.push_back(it);
                    }
                }
                if ((w0 >> 24) == 0xE3) left = int32_t(w0 & 0x3FF);
                if ((w0 >> 24) == 0xE4) right = int32_t(w0 & 0x3FF);
                i += n;
            }
            if ((header & 0xFFFFFF) == 0xFFFFFF) break;
            addr = (header & 0xFFFFFF) & 0x1FFFFC;
        }
        if (!items.empty()) {
            rank = top;
            select(top);
        }
        // Dense only outside the GTE game mode, and not in a native-wide local split screen.
        dense = items.size() >= 32 && !gte_game && !no_dense_split;
        std::vector<WsUiGroupRect> recs;
        for (size_t i = 0; i < items.size(); ++i)
            recs.push_back({int32_t(items[i].key), items[i].x, items[i].w, items[i].y, items[i].h, 0, int32_t(i)});
        group(recs, dw, dense, in_place);
        std::vector<int32_t> y0(items.size(), INT32_MAX), y1(items.size(), INT32_MIN);
        for (size_t i = 0; i < items.size(); ++i) {
            items[i].anchor = recs[i].anchor, items[i].root = uint32_t(recs[i].root);
            y0[items[i].root] = std::min(y0[items[i].root], items[i].y);
            y1[items[i].root] = std::max(y1[items[i].root], items[i].y + items[i].h);
        }
        for (auto& it : items)
            it.anchor_y = (y0[it.root] + y1[it.root]) / 2 < (dh ? dh / 2 : 120) ? y0[it.root] : y1[it.root];
        // In a split screen a group drawn with the full drawing area across the centre line, at most half the
        // screen wide and a quarter high, is shared by both halves: anchored on the centre.
        if (!split || items.empty()) return;
        const int32_t c = dw / 2, H = dh ? dh : 240;
        std::vector<int32_t> gx0(items.size(), INT32_MAX), gx1(items.size(), INT32_MIN);
        std::vector<int32_t> gy0(items.size(), INT32_MAX), gy1(items.size(), INT32_MIN);
        std::vector<bool> full(items.size(), true);
        for (const Item& it : items) {
            gx0[it.root] = std::min(gx0[it.root], it.x), gx1[it.root] = std::max(gx1[it.root], it.x + it.w);
            gy0[it.root] = std::min(gy0[it.root], it.y), gy1[it.root] = std::max(gy1[it.root], it.y + it.h);
            full[it.root] = full[it.root] && it.full_draw;
        }
        for (Item& it : items) {
            const uint32_t g = it.root;
            if (full[g] && gx0[g] < c && c < gx1[g] && gx1[g] - gx0[g] <= c && gy1[g] - gy0[g] <= H / 4)
                it.shared = true, it.anchor = c;
        }
    }

    // The debug answer's pieces, as they are put one after another.
    std::vector<std::string> pieces(int32_t disp_x, int32_t disp_w, size_t* first_drop, size_t* first_item) const {
        std::vector<std::string> p;
        char b[512];
        std::snprintf(b, sizeof b, "\"active\":1,\"squash\":1,\"dense\":%d,\"rank\":%d,\"disp_x\":%d,\"disp_w\":%d,\"join_gap\":24,",
                      int(dense), rank == kNoRank ? -1 : int32_t(rank), disp_x, disp_w);
        p.push_back(b);
        std::snprintf(b, sizeof b,
                      "\"rejected\":{\"opcode\":%u,\"not_axis\":%u,\"degenerate\":%u,\"too_big\":%u,\"cap\":%u,\"rank\":%u,"
                      "\"stale\":%u},",
                      rej.opcode, rej.not_axis, rej.degenerate, rej.too_big, rej.cap, rej.rank, rej.stale);
        p.push_back(b);
        std::snprintf(b, sizeof b,
                      "\"stale_why\":[%u,%u,%u,%u,%u],\"stale_addr\":\"0x%08X\",\"backing_panels\":%u,"
                      "\"enclosed_parts\":%u,\"n\":%u,\"rank_dropped\":[",
                      stale_why[1], stale_why[2], stale_why[3], stale_why[4], stale_why[5], stale_addr, rej.backing,
                      rej.enclosed, uint32_t(items.size()));
        p.push_back(b);
        *first_drop = p.size();
        for (size_t i = 0; i < drops.size(); ++i) {
            const Drop& d = drops[i];
            std::snprintf(b, sizeof b, "%s{\"op\":\"%02x\",\"rank\":%u,\"x\":%d,\"w\":%d,\"y\":%d,\"h\":%d}", i ? "," : "",
                          d.op, d.rank, d.x, d.w, d.y, d.h);
            p.push_back(b);
        }
        p.push_back("],\"items\":[");
        *first_item = p.size();
        for (size_t i = 0; i < items.size(); ++i) {
            const Item& it = items[i];
            std::snprintf(b, sizeof b,
                          "%s{\"i\":%u,\"op\":\"%02x\",\"key\":\"%08x\",\"root\":%u,\"x\":%d,\"w\":%d,\"y\":%d,\"h\":%d,"
                          "\"band\":%u,\"family\":%u,\"anchor\":%d,\"src\":\"%08x\"}",
                          i ? "," : "", uint32_t(i), it.op, it.key, it.root, it.x, it.w, it.y, it.h,
                          (uint32_t(std::max(it.y + it.h / 2, 0)) / 24) & 31, it.op < 0x60 ? 1u : 2u, it.anchor, it.src);
            p.push_back(b);
        }
        p.push_back("]");
        return p;
    }
    // The answer as a buffer of size bytes holds it: whole drops while 120 bytes are left, whole items while 220 are.
    std::string answer(int32_t disp_x, int32_t disp_w, int32_t size) const {
        size_t fd = 0, fi = 0;
        const std::vector<std::string> p = pieces(disp_x, disp_w, &fd, &fi);
        std::string out;
        int32_t len = 0;
        auto put = [&](const std::string& s) {
            if (len >= size) return;
            out += s.substr(0, size_t(size - 1 - len));
            len = std::min<int32_t>(size - 1, len + int32_t(s.size()));
        };
        for (size_t i = 0; i < p.size(); ++i) {
            const bool drop = i >= fd && i < fd + drops.size(), item = i >= fi && i < fi + items.size();
            if (drop && !(len < size - 120)) continue;
            if (item && !(len < size - 220)) continue;
            put(p[i]);
        }
        return out;
    }
};

std::string product_answer(int32_t size) {
    std::vector<char> b(size_t(std::max(size, 1)) + 64, '#');
    const int32_t n = psx_ws_ui_groups_json(b.data(), size);
    return std::string(b.data(), size_t(std::max(n, 0)));
}

// A suite of its own, apart from the widescreen tests the other parts run first.
class WidescreenPrepass : public Widescreen {};

}  // namespace

TEST_F(WidescreenPrepass, FollowsItsRulesOverRandomLists) {
    std::mt19937 rng(121);
    auto rnd = [&] { return uint32_t(rng()); };
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    auto chance = [&](uint32_t pct) { return pick(100) < pct; };
    auto in = [&](int32_t lo, int32_t hi) { return lo + int32_t(pick(uint32_t(hi - lo + 1))); };
    auto vtx = [](int32_t x, int32_t y) { return (uint32_t(y & 0x7FF) << 16) | uint32_t(x & 0x7FF); };
    gpu_ws_configure(16, 9, 0, 0, 1);
    gpu_ws_set_auto_ui_squash(1);
    Model m;
    const uint32_t base = 0x00150000;  // physical
    int split_trials = 0;
    for (int trial = 0; trial < 400; ++trial) {
        SCOPED_TRACE(trial);
        display(trial % 5 == 4 ? 256 : 320);
        if (trial % 11 == 6) gp1(0x07000000 | (270u << 10) | 260u);  // a vertical range below the picture: no height
        m.in_place = chance(30);
        gpu_ws_set_auto_ui_in_place(m.in_place);
        const ws::Display d = ws::display();
        // Now and then a vertical split screen (two frames drawn in halves) with the local viewport configured,
        // or one of the two alone; the trial's own drawing area after it.
        const bool lv = chance(40), halves = chance(40);
        gpu_ws_set_netplay_local_viewport(lv, 0);
        for (int f = 0; f < (halves ? 2 : 9); ++f) {
            for (const auto& [l, r] : {std::pair{0, halves ? d.w / 2 - 1 : d.w - 1}, {halves ? d.w / 2 : 0, d.w - 1}})
                gp0(0xE3000000 | uint32_t(l)), gp0(0xE4000000 | (239u << 10) | uint32_t(r));
            gpu_vblank_tick();
        }
        const int32_t last_left = chance(80) ? 0 : in(0, 40), last_right = chance(80) ? d.w - 1 : in(d.w - 40, d.w + 10);
        gp0(0xE3000000 | uint32_t(last_left)), gp0(0xE4000000 | (239u << 10) | uint32_t(last_right));
        // Split-screen detection is its own part's; here it decides only what the model is given.
        m.split = lv && ws_vertical_split_active();
        m.gte_game = chance(10);
        gpu_ws_set_gte_game_mode(m.gte_game);
        const bool lv_native = chance(30);
        gpu_ws_set_local_viewport_native_wide(lv_native);
        m.no_dense_split = lv && lv_native && gpu_last_frame_vertical_split_screen();
        split_trials += m.split;
        m.dw = d.w, m.dh = d.raw_h;
        // A HUD-like scene: boxes about a few rows and both edges, some large, some over the whole screen.
        auto box = [&](int32_t* x, int32_t* y, int32_t* w, int32_t* h) {
            const int32_t xs[] = {in(-20, 40), in(120, 200), in(260, 330), in(-40, 340)};
            *x = xs[pick(4)], *y = in(-10, 230);
            *w = chance(80) ? in(1, 40) : chance(50) ? in(70, 180) : in(300, 400);
            *h = chance(80) ? in(1, 16) : in(55, 250);
            if (chance(10)) *w = 0;
            if (chance(10)) *h = 0;
            if (chance(6)) *x = m.dw / 2 - (chance(50) ? 0 : *w);  // starting or ending on the centre line
            if (chance(12)) {  // about the limits of the size filter and the size caps
                const int32_t qh = m.dh ? m.dh / 4 : 60;
                switch (pick(4)) {
                case 0: *x = m.dw / 64 + in(-1, 1), *w = m.dw - m.dw / 64 - *x + in(-1, 1), *h = in(1, 16); break;
                case 1: *w = m.dw / 2 + in(0, 2), *h = qh + in(-1, 1); break;
                case 2: *x = in(10, 100), *w = in(1021, 1026), *h = in(1, 12); break;
                default: *w = in(1, 20), *h = in(509, 514); break;
                }
            }
        };
        auto packet = [&](std::vector<uint32_t>& out) {
            int32_t x, y, w, h;
            box(&x, &y, &w, &h);
            const uint32_t clut = chance(50) ? 0x7F00u : rnd() & 0xFFFF, page = chance(50) ? 0x0008u : rnd() & 0x1FF;
            switch (pick(12)) {
            case 0:  // variable-size rectangle, untextured (the raw-texture bit set or not)
                out.insert(out.end(), {0x60000000u | (rnd() & 0x03FFFFFF), vtx(x, y), uint32_t(h) << 16 | uint32_t(w)});
                break;
            case 1: {  // variable-size textured rectangle
                const uint32_t op = 0x64 + pick(4);
                out.insert(out.end(), {op << 24 | (rnd() & 0xFFFFFF), vtx(x, y), clut << 16 | (rnd() & 0xFFFF),
                                       uint32_t(h) << 16 | uint32_t(w) | (chance(20) ? 0xFC00u : 0)});
                break;
            }
            case 2: {  // fixed sizes
                const uint32_t op = 0x68 + 8 * pick(3) + 4 * pick(2);
                out.push_back(op << 24 | (rnd() & 0xFFFFFF));
                out.push_back(vtx(x, y));
                if (op & 4) out.push_back(clut << 16 | (rnd() & 0xFFFF));
                break;
            }
            case 3:
            case 4: {  // quads of every kind, most on the axes, corners in any order
                const uint32_t op = 0x28 | (pick(2) ? 4u : 0u) | (pick(2) ? 0x10u : 0u) | (pick(2) ? 2u : 0u) | (pick(4) ? 0u : 1u);
                int32_t cx[4] = {x, x + w, x, x + w}, cy[4] = {y, y, y + h, y + h};
                if (chance(30)) std::swap(cx[0], cx[3]), std::swap(cy[0], cy[3]);
                if (chance(20)) cx[pick(4)] += in(-2, 2);
                out.push_back(op << 24 | (rnd() & 0xFFFFFF));
                for (int k = 0; k < 4; ++k) {
                    if (k && (op & 0x10)) out.push_back(rnd() & 0xFFFFFF);
                    out.push_back(vtx(cx[k], cy[k]));
                    if (op & 4) out.push_back((k == 0 ? clut : k == 1 ? page : 0u) << 16 | (rnd() & 0xFFFF));
                }
                break;
            }
            case 5: {  // triangles
                const uint32_t op = 0x20 | (pick(2) ? 4u : 0u) | (pick(2) ? 0x10u : 0u) | (pick(4) ? 0u : 1u);  // 1: raw texture
                out.push_back(op << 24 | (rnd() & 0xFFFFFF));
                const int32_t tx[3] = {x, x + w, x}, ty[3] = {y, y, y + h};
                for (int k = 0; k < 3; ++k) {
                    if (k && (op & 0x10)) out.push_back(rnd() & 0xFFFFFF);
                    out.push_back(vtx(tx[k], ty[k]));
                    if (op & 4) out.push_back((k == 0 ? clut : k == 1 ? page : 0u) << 16 | (rnd() & 0xFFFF));
                }
                break;
            }
            case 6:  // draw-area corners
                out.push_back((pick(2) ? 0xE3000000u : 0xE4000000u) | (rnd() & 0xFFFFF));
                break;
            case 7:  // a line, a NOP, a fill, a copy within VRAM: no items
                if (chance(50)) out.insert(out.end(), {0x40000000u, vtx(x, y), vtx(x + w, y + h)});
                else if (chance(30)) out.push_back(chance(70) ? 0x00000000u : 0xF0000000u | (rnd() & 0x0EFFFFFF));  // F0-FE: no length
                else if (chance(40)) out.insert(out.end(), {0x80000000u, vtx(x, y), vtx(x + w, y), uint32_t(h) << 16 | uint32_t(w)});
                else out.insert(out.end(), {0x02000000u, vtx(x, y), uint32_t(h) << 16 | uint32_t(w)});
                break;
            case 8:  // a copy to VRAM or a polyline ends the node's packets
                if (chance(50)) out.insert(out.end(), {0xA0000000u, 0, 0x00010001u, 0});
                else out.insert(out.end(), {0x48000000u, vtx(x, y), vtx(x + w, y), 0x55555555u});
                break;
            default: {  // a HUD rectangle on a row
                const int32_t row = 8 + 12 * in(0, 18);
                out.insert(out.end(), {0x64808080u, vtx(x, row), clut << 16, (8u << 16) | uint32_t(in(4, 30))});
                break;
            }
            }
        };
        // Panels of a HUD: text boxes of the top layer lie in them, the panels themselves one layer lower.
        struct Box {
            int32_t x, y, w, h;
        };
        std::vector<Box> panels, texts;
        for (uint32_t k = 1 + pick(3); k > 0; --k) {
            const int32_t w = chance(60) ? in(20, 79) : in(81, 150), h = chance(70) ? in(10, 50) : in(61, 90);
            panels.push_back({in(-5, m.dw - w + 5), in(0, 230 - h), w, h});
        }
        auto hud_packet = [&](std::vector<uint32_t>& out, bool top) {
            const Box& p = panels[pick(uint32_t(panels.size()))];
            if (top && (texts.empty() || chance(75))) {  // a text box in a panel, or just beside it
                const int32_t w = in(1, std::max(1, p.w - 2)), h = in(1, std::max(1, std::min(p.h, 12)));
                const Box b{p.x + in(chance(80) ? 0 : -6, std::max(0, p.w - w)), p.y + in(chance(80) ? 0 : -6, std::max(0, p.h - h)), w, h};
                texts.push_back(b);
                out.insert(out.end(), {0x64808080u, vtx(b.x, b.y), 0x7F000000u, uint32_t(b.h) << 16 | uint32_t(b.w)});
            } else if (top) {  // a triangle or a crooked quad over text boxes
                const Box& b = texts[pick(uint32_t(texts.size()))];
                const int32_t dx = chance(80) ? 0 : in(-3, 3);
                if (chance(60))
                    out.insert(out.end(), {0x20FFFFFFu, vtx(b.x + dx, b.y), vtx(b.x + b.w, b.y), vtx(b.x, b.y + b.h)});
                else
                    out.insert(out.end(), {0x28FFFFFFu, vtx(b.x + dx, b.y), vtx(b.x + b.w, b.y + 1), vtx(b.x, b.y + b.h),
                                           vtx(b.x + b.w, b.y + b.h)});
            } else {  // the panel, plain or textured, or a bar beside a text box
                const Box b = chance(70) || texts.empty() ? p : Box{texts[0].x + in(-4, 4), texts[0].y + texts[0].h + in(0, 6), in(2, 30), in(1, 4)};
                switch (pick(3)) {
                case 0: out.insert(out.end(), {0x60000000u | (rnd() & 0x02FFFFFF), vtx(b.x, b.y), uint32_t(b.h) << 16 | uint32_t(b.w)}); break;
                case 1: out.insert(out.end(), {0x28000000u | (rnd() & 0x02FFFFFF), vtx(b.x, b.y), vtx(b.x + b.w, b.y), vtx(b.x, b.y + b.h), vtx(b.x + b.w, b.y + b.h)}); break;
                default: out.insert(out.end(), {0x64808080u, vtx(b.x, b.y), 0x7E000000u, uint32_t(b.h) << 16 | uint32_t(b.w)}); break;
                }
            }
        };
        // The list: layers, each an empty node and filled ones, the last the HUD; packets of any kind among them.
        std::vector<std::vector<uint32_t>> node_words;
        if (chance(15)) node_words.emplace_back();  // filled nodes before the first empty one make no items
        for (uint32_t k = pick(3); k > 0; --k) {
            node_words.emplace_back();
            packet(node_words.back());
        }
        const uint32_t layers = 1 + pick(4);
        for (uint32_t l = 0; l < layers; ++l) {
            const bool top = l + 1 == layers, second = l + 2 == layers;
            node_words.emplace_back();
            const bool many = top && chance(12);  // enough for a dense HUD
            for (uint32_t k = many ? 16 + pick(10) : chance(10) ? 0 : pick(5); k > 0; --k) {
                node_words.emplace_back();
                for (uint32_t j = 1 + pick(3); j > 0; --j) {
                    if ((top || second) && (many || chance(70))) hud_packet(node_words.back(), top);
                    else packet(node_words.back());
                }
                if (node_words.back().size() > 15) node_words.back().resize(15);
                if (chance(5) && node_words.back().size() > 1) node_words.back().pop_back();  // a packet cut by the node's end
            }
            if (chance(20)) node_words.emplace_back();  // empty nodes in a row
        }
        const uint32_t count = uint32_t(node_words.size());
        std::vector<uint32_t> order(count);
        std::iota(order.begin(), order.end(), 0u);
        std::shuffle(order.begin(), order.end(), rng);
        auto at = [&](uint32_t i) { return base + order[i] * 0x40; };
        const bool loops = chance(2);
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t next = i + 1 < count ? at(i + 1) : loops ? at(0) : 0xFFFFFF;
            psx_write_word(0x80000000u | at(i), uint32_t(node_words[i].size()) << 24 | next);
            for (size_t k = 0; k < node_words[i].size(); ++k)
                psx_write_word(0x80000000u | (at(i) + 4 + 4 * uint32_t(k)), node_words[i][k]);
        }
        GpuDrawArea area{};
        gpu_get_draw_area(&area);
        gpu_ws_begin_linked_list();
        gpu_ws_prepass_linked_list(0x80000000u | at(0));
        m.prepass(at(0), area.left, area.right, d.raw_w);
        const int32_t dx = ws_disp_x();
        ASSERT_EQ(product_answer(1 << 20), m.answer(dx, d.w, 1 << 20));
        if (trial % 8 == 0) {
            const int32_t size = int32_t(pick(uint32_t(m.answer(dx, d.w, 1 << 20).size()) + 300)) + 1;
            ASSERT_EQ(product_answer(size), m.answer(dx, d.w, size)) << size;
        }
        if (trial % 40 == 0) {  // sizes that leave each piece exactly its room, or a byte more or less
            size_t fd = 0, fi = 0, at = 0;
            for (const std::string& piece : m.pieces(dx, d.w, &fd, &fi)) {
                for (const int32_t room : {120, 220})
                    for (const int32_t k : {-1, 0, 1}) {
                        const int32_t size = int32_t(at) + room + k;
                        ASSERT_EQ(product_answer(size), m.answer(dx, d.w, size)) << size;
                    }
                at += piece.size();
            }
        }

        // Each item found at draw time by its packet and words; a changed word is stale.
        const uint64_t hits = ws::auto_ui_candidates();
        uint64_t want_hits = 0;
        for (const Item& it : m.items) {
            if (!chance(30)) continue;
            std::vector<uint32_t> w(12);
            for (uint32_t k = 0; k < it.count; ++k) w[k] = psx_read_word(0x80000000u | (it.src + 4 * k));
            gpu_ws_set_current_command(0x80000000u | it.src, w.data(), it.count);
            int32_t ax = -1, ay = -1;
            bool shared = true;
            ASSERT_TRUE(ws::auto_ui_item(&ax, &ay, &shared));
            ++want_hits;
            EXPECT_EQ(ax, it.anchor);
            EXPECT_EQ(ay, it.anchor_y);
            EXPECT_EQ(shared, it.shared);
        }
        EXPECT_EQ(ws::auto_ui_candidates() - hits, want_hits);
        if (!m.items.empty() && chance(15)) {
            const Item it = m.items[pick(uint32_t(m.items.size()))];
            std::vector<uint32_t> w(12);
            for (uint32_t k = 0; k < it.count; ++k) w[k] = psx_read_word(0x80000000u | (it.src + 4 * k));
            w[pick(it.count)] ^= 1u << pick(32);
            gpu_ws_set_current_command(0x80000000u | it.src, w.data(), chance(50) ? it.count : it.count - 1);
            int32_t ax = 0, ay = 0;
            ASSERT_FALSE(ws::auto_ui_item(&ax, &ay));
            m.stale(1, it.src);
            ASSERT_EQ(product_answer(1 << 20), m.answer(dx, d.w, 1 << 20));
        }

        // The real walk, with one thing changed since the prepass now and then.
        const uint32_t change = pick(6), victim = pick(count);
        for (uint32_t i = 0; i < count; ++i) {
            uint32_t node = 0x80000000u | at(i), header = psx_read_word(node), n = header >> 24;
            if (i == victim) {
                if (change == 1)  // not in the list: past its nodes or between two of them
                    node = 0x80000000u | (chance(50) ? base + 0x3000 + 4 * pick(8) : at(pick(count)) + 0x20);
                if (change == 2) header ^= 1u << pick(24);
                if (change == 3) n = n ? n - 1 : 2;
                if (change == 4 && n) psx_write_word(node + 4 + 4 * pick(n), rnd());
            }
            gpu_ws_validate_linked_list_header(node, header);
            gpu_ws_validate_linked_list_node(node, n);
            if (m.items.empty()) continue;
            const uint32_t key = psx_gpu_packet_key(node);
            const auto found = std::find_if(m.nodes.begin(), m.nodes.end(), [&](const Node& x) { return x.key == key; });
            if (found == m.nodes.end()) {
                m.stale(2, key);
                continue;
            }
            if (found->header != header) {
                m.stale(3, key);
                continue;
            }
            if (found->count != n) {
                m.stale(4, key);
                continue;
            }
            std::vector<uint32_t> now(n);
            for (uint32_t k = 0; k < n; ++k) now[k] = psx_read_word(node + 4 + 4 * k);
            if (guard_hash(now.data(), n) != found->hash) m.stale(5, key);
        }
        ASSERT_EQ(product_answer(1 << 20), m.answer(dx, d.w, 1 << 20)) << "after the walk, change " << change;
        gpu_ws_end_linked_list();
    }
    EXPECT_GT(split_trials, 10);
    gpu_ws_set_netplay_local_viewport(0, 0);
    gpu_ws_set_local_viewport_native_wide(0);
    gpu_ws_set_gte_game_mode(0);
    gpu_ws_set_auto_ui_in_place(0);
    gpu_ws_set_auto_ui_squash(0);
}

// Grouping by itself, over random boxes: joins, anchors, dense, in place and the refusals.
TEST_F(WidescreenPrepass, UiGroupsFollowTheirRulesOverRandomBoxes) {
    std::mt19937 rng(122);
    auto in = [&](int32_t lo, int32_t hi) { return lo + int32_t(rng() % uint32_t(hi - lo + 1)); };
    for (int trial = 0; trial < 3000; ++trial) {
        const int32_t n = in(0, 12), dw = trial % 50 == 0 ? in(-1, 0) : in(1, 640);
        const bool dense = trial % 7 == 0, in_place = trial % 3 == 0;
        std::vector<WsUiGroupRect> r(static_cast<size_t>(n));
        for (auto& e : r) e = {in(0, 3), in(-30, 400), in(0, 40), in(-10, 60), in(0, 12), -7, -7};
        std::vector<WsUiGroupRect> want = r, got = r;
        group(want, dw, dense, in_place);
        ws_ui_group_assign(got.data(), n, dw, dense, in_place);
        for (int32_t i = 0; i < n; ++i) {
            ASSERT_EQ(got[i].anchor, want[i].anchor) << trial << " " << i;
            // Roots may differ in their representative; the partition may not.
            for (int32_t j = 0; j < n; ++j) ASSERT_EQ(got[i].root == got[j].root, want[i].root == want[j].root) << trial;
        }
        for (int32_t x = -20; x <= 400; x += 7)
            for (int32_t w : {0, 1, 20, 99})
                ASSERT_EQ(ws_ui_anchor_for_bounds(x, w, std::max(dw, 1)),
                          6 * x + 3 * w < 2 * std::max(dw, 1)   ? 0
                          : 6 * x + 3 * w > 4 * std::max(dw, 1) ? std::max(dw, 1)
                                                                 : std::max(dw, 1) / 2);
    }
    ws_ui_group_assign(nullptr, 3, 320, 0, 0);
    EXPECT_EQ(psx_ws_ui_groups_json(nullptr, 10), 0);
    char b[4] = {'#', '#', '#', '#'};
    EXPECT_EQ(psx_ws_ui_groups_json(b, 0), 0);
    EXPECT_EQ(b[0], '#');
    EXPECT_EQ(psx_ws_ui_groups_json(b, 1), 0);  // room for the terminator only
    EXPECT_EQ(b[0], '\0');
    EXPECT_EQ(b[1], '#');
}

// Writes the nodes at base, 40h apart and linked in order, and runs the
// product's prepass and the model's over them.
void prepass_nodes(Model& m, uint32_t base, const std::vector<std::vector<uint32_t>>& list)
{
    const uint32_t count = uint32_t(list.size());
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t at = base + i * 0x40, next = i + 1 < count ? at + 0x40 : 0xFFFFFF;
        psx_write_word(0x80000000u | at, uint32_t(list[i].size()) << 24 | next);
        for (size_t k = 0; k < list[i].size(); ++k) psx_write_word(0x80000000u | (at + 4 + 4 * uint32_t(k)), list[i][k]);
    }
    GpuDrawArea area{};
    gpu_get_draw_area(&area);
    gpu_ws_begin_linked_list();
    gpu_ws_prepass_linked_list(0x80000000u | base);
    m.prepass(base, area.left, area.right, ws::display().raw_w);
}

// Backing panels and enclosed parts meet the items that keep them exactly at
// their edges: an item on a panel's edge lies in it, one beside another's edge
// does not overlap it.
TEST_F(WidescreenPrepass, BackingPanelsAndEnclosedPartsAtTheirItemsEdges) {
    auto vtx = [](int32_t x, int32_t y) { return (uint32_t(y & 0x7FF) << 16) | uint32_t(x & 0x7FF); };
    auto rect = [&](uint32_t op, int32_t x, int32_t y, int32_t w, int32_t h) {
        return op == 0x60 ? std::vector<uint32_t>{0x60000000u, vtx(x, y), uint32_t(h) << 16 | uint32_t(w)}
                          : std::vector<uint32_t>{op << 24 | 0x808080u, vtx(x, y), 0x7F000000u, uint32_t(h) << 16 | uint32_t(w)};
    };
    gpu_ws_configure(16, 9, 0, 0, 1);
    gpu_ws_set_auto_ui_squash(1);
    display(320);
    const uint32_t base = 0x00150000;
    const struct {
        const char* what;
        std::vector<uint32_t> under, top;
        uint32_t backing;
    } rows[] = {
        {"on a big panel's left edge", rect(0x60, 50, 50, 100, 20), rect(0x64, 50, 55, 10, 5), 1},
        {"on its right edge", rect(0x60, 50, 50, 100, 20), rect(0x64, 140, 55, 10, 5), 1},
        {"on its top edge", rect(0x60, 50, 50, 100, 20), rect(0x64, 60, 50, 10, 5), 1},
        {"on its bottom edge", rect(0x60, 50, 50, 100, 20), rect(0x64, 60, 65, 10, 5), 1},
        {"one column left of it", rect(0x60, 50, 50, 100, 20), rect(0x64, 49, 55, 10, 5), 0},
        {"one column right of it", rect(0x60, 50, 50, 100, 20), rect(0x64, 141, 55, 10, 5), 0},
        {"ending where a small bar starts", rect(0x64, 100, 50, 30, 10), rect(0x64, 70, 52, 30, 5), 0},
        {"ending a column into it", rect(0x64, 100, 50, 30, 10), rect(0x64, 71, 52, 30, 5), 1},
        {"starting where it ends", rect(0x64, 100, 50, 30, 10), rect(0x64, 130, 52, 10, 5), 0},
        {"starting a column before", rect(0x64, 100, 50, 30, 10), rect(0x64, 129, 52, 10, 5), 1},
        // A narrow panel a quarter of the screen high backs an item just below it; one a line higher is big.
        {"below a panel of a quarter's height", rect(0x60, 50, 50, 40, 60), rect(0x64, 60, 111, 10, 5), 1},
        {"below a panel a line higher", rect(0x60, 50, 50, 40, 61), rect(0x64, 60, 112, 10, 5), 0},
        // And one a quarter of the screen wide, or a column wider.
        {"below a panel of a quarter's width", rect(0x60, 50, 50, 80, 20), rect(0x64, 60, 71, 10, 5), 1},
        {"below a panel a column wider", rect(0x60, 50, 50, 81, 20), rect(0x64, 60, 71, 10, 5), 0},
        // Wide items a quarter of the screen high or one line more, which the size filter drops.
        {"a wide item of the filter's height", {}, rect(0x64, 20, 100, 170, 60), 0},
        {"a wide item a line higher", {}, rect(0x64, 20, 100, 170, 61), 0},
    };
    for (const auto& r : rows)
    for (const bool no_height : {false, true}) {
        SCOPED_TRACE(r.what);
        SCOPED_TRACE(no_height ? "a display without height" : "a display 240 lines high");
        display(320);
        if (no_height) gp1(0x07000000 | (270u << 10) | 260u);  // a vertical range below the picture
        // An empty node opens each layer: the panel's, then the top one with the item.
        const std::vector<std::vector<uint32_t>> nodes{{}, r.under, {}, r.top};
        for (const bool enclose : {false, true}) {
            if (enclose && r.under.empty()) continue;  // the wide items are dropped: nothing to enclose
            std::vector<std::vector<uint32_t>> list = nodes;
            if (enclose) {  // a triangle over the top item, exactly its size, and one just beside it
                const int32_t x = int32_t(r.top[1] & 0x7FF), y = int32_t(r.top[1] >> 16);
                const int32_t w = int32_t(r.top[3] & 0xFFFF), h = int32_t(r.top[3] >> 16);
                list.push_back({0x20FFFFFFu, vtx(x, y), vtx(x + w, y), vtx(x, y + h)});
                list.push_back({0x20FFFFFFu, vtx(x + w, y), vtx(x + w + 4, y), vtx(x + w, y + h)});
            }
            Model m;
            const ws::Display d = ws::display();
            m.dw = d.w, m.dh = d.raw_h;
            prepass_nodes(m, base, list);
            EXPECT_EQ(m.rej.backing, r.backing);
            EXPECT_EQ(m.rej.enclosed >= 1, enclose);  // the triangle on the item at least
            EXPECT_EQ(product_answer(1 << 20), m.answer(ws_disp_x(), d.w, 1 << 20));
            gpu_ws_end_linked_list();
        }
    }
    gpu_ws_set_auto_ui_squash(0);
}

// Backing panels taken through another backing panel, and enclosed parts: a
// part enclosed by the items it overlaps is kept whatever its place in the
// list, and a kept part is no item that encloses another.
TEST_F(WidescreenPrepass, PanelsBackedThroughPanelsAndPartsEnclosedByItems) {
    auto vtx = [](int32_t x, int32_t y) { return (uint32_t(y & 0x7FF) << 16) | uint32_t(x & 0x7FF); };
    auto rect = [&](int32_t x, int32_t y, int32_t w, int32_t h) {
        return std::vector<uint32_t>{0x64808080u, vtx(x, y), 0x7F000000u, uint32_t(h) << 16 | uint32_t(w)};
    };
    auto tri = [&](int32_t x, int32_t y, int32_t w, int32_t h) {
        return std::vector<uint32_t>{0x20FFFFFFu, vtx(x, y), vtx(x + w, y), vtx(x, y + h)};
    };
    auto cat = [](std::initializer_list<std::vector<uint32_t>> parts) {
        std::vector<uint32_t> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    gpu_ws_configure(16, 9, 0, 0, 1);
    gpu_ws_set_auto_ui_squash(1);
    display(320);
    const uint32_t base = 0x00150000;
    const struct {
        const char* what;
        std::vector<uint32_t> under, top;
        uint32_t backing, enclosed, n;
    } rows[] = {
        // The first panel backs the text, the second only the first (its gap to the text is 5).
        {"a panel backing a panel", cat({rect(50, 50, 30, 10), rect(50, 62, 30, 10)}), rect(55, 52, 10, 5), 2, 0, 3},
        {"a triangle first in the list", {}, cat({tri(60, 60, 10, 5), rect(60, 60, 10, 5)}), 0, 1, 2},
        // The first triangle lies in the box about both bars; the second overlaps only the first.
        {"a part overlapping only an enclosed part", {},
         cat({rect(0, 100, 10, 10), rect(20, 100, 10, 10), tri(5, 102, 20, 6), tri(12, 103, 6, 4)}), 0, 1, 3},
        // A flat triangle on the box's bottom edge does not overlap it.
        {"a flat part on an item's edge", {}, cat({rect(60, 60, 10, 5), tri(62, 65, 4, 0)}), 0, 0, 1},
        // Untextured rectangles wider or higher than VRAM are capped at 1023 x 511.
        {"rectangles past the size caps", {}, {0x60000000u, vtx(10, 100), (4u << 16) | 1100u, 0x60000000u, vtx(10, 20), (600u << 16) | 4u}, 0, 0, 2},
        // A black triangle (its first word 20000000h exactly) makes its layer the top one.
        {"a black triangle over a box", rect(60, 60, 10, 5), {0x20000000u, vtx(100, 100), vtx(110, 100), vtx(100, 104)}, 0, 0, 0},
        {"a flat part a line inside", {}, cat({rect(60, 60, 10, 5), tri(62, 64, 4, 0)}), 0, 1, 2},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const std::vector<std::vector<uint32_t>> list{{}, r.under, {}, r.top};
        Model m;
        const ws::Display d = ws::display();
        m.dw = d.w, m.dh = d.raw_h;
        prepass_nodes(m, base, list);
        EXPECT_EQ(m.rej.backing, r.backing);
        EXPECT_EQ(m.rej.enclosed, r.enclosed);
        EXPECT_EQ(m.items.size(), r.n);
        EXPECT_EQ(product_answer(1 << 20), m.answer(ws_disp_x(), d.w, 1 << 20));
        gpu_ws_end_linked_list();
    }
    gpu_ws_set_auto_ui_squash(0);
}

// In a split screen a group drawn with the full drawing area is shared by
// both halves when it crosses the centre line and is at most half the screen
// wide and a quarter of it high; at each of these limits, for displays of
// 240 and 224 lines and one without height.
TEST_F(WidescreenPrepass, SharedGroupsCrossTheCentreLineWithinTheirLimits) {
    auto vtx = [](int32_t x, int32_t y) { return (uint32_t(y & 0x7FF) << 16) | uint32_t(x & 0x7FF); };
    gpu_ws_configure(16, 9, 0, 0, 1);
    gpu_ws_set_auto_ui_squash(1);
    gpu_ws_set_netplay_local_viewport(1, 0);
    const uint32_t base = 0x00150000;
    for (const uint32_t bottom : {256u, 240u, 0u}) {
        display(320);
        if (bottom) gp1(0x07000000 | (bottom << 10) | 16u);
        else gp1(0x07000000 | (270u << 10) | 260u);  // a vertical range below the picture: no height
        for (int f = 0; f < 2; ++f) {
            for (const auto& [l, r] : {std::pair{0u, 159u}, {160u, 319u}})
                gp0(0xE3000000 | l), gp0(0xE4000000 | (239u << 10) | r);
            gpu_vblank_tick();
        }
        gp0(0xE3000000), gp0(0xE4000000 | (239u << 10) | 319u);
        ASSERT_TRUE(ws_vertical_split_active());
        const ws::Display d = ws::display();
        const int32_t c = d.w / 2, q = (d.raw_h ? d.raw_h : 240) / 4;
        const struct {
            int32_t x, w, h;
            bool shared;
        } rows[] = {
            {c - 10, 20, 8, true},  {c, 20, 8, false},     {c - 1, 20, 8, true},  {c - 20, 20, 8, false},
            {c - 21, 22, 8, true},  {c - 80, c, 8, true},  {c - 80, c + 1, 8, false}, {1, c, 8, true},
            {c - 10, 20, q, true},  {c - 10, 20, q + 1, false},
        };
        for (const auto& row : rows)
        for (const bool short_area : {false, true}) {
            // Drawn with an area a column short of the display, no group is shared.
            auto r = row;
            r.shared = r.shared && !short_area;
            gp0(0xE4000000 | (239u << 10) | (short_area ? 318u : 319u));
            SCOPED_TRACE(testing::Message() << "bottom " << bottom << " x " << r.x << " w " << r.w << " h " << r.h
                                            << (short_area ? " short" : ""));
            const std::vector<std::vector<uint32_t>> list{
                {}, {0x60000000u, vtx(r.x, 40), uint32_t(r.h) << 16 | uint32_t(r.w)}};
            Model m;
            m.dw = d.w, m.dh = d.raw_h, m.split = true;
            prepass_nodes(m, base, list);
            ASSERT_EQ(m.items.size(), 1u);
            EXPECT_EQ(m.items[0].shared, r.shared);
            EXPECT_EQ(product_answer(1 << 20), m.answer(ws_disp_x(), d.w, 1 << 20));
            // The centre third anchors on the centre either way: the draw-time answer tells them apart.
            gpu_ws_set_current_command(0x80000000u | (base + 0x44), list[1].data(), 3);
            int32_t ax = 0, ay = 0;
            bool shared = !r.shared;
            ASSERT_TRUE(ws::auto_ui_item(&ax, &ay, &shared));
            EXPECT_EQ(shared, r.shared);
            EXPECT_EQ(ax, m.items[0].anchor);
            gpu_ws_end_linked_list();
        }
    }
    gpu_ws_set_netplay_local_viewport(0, 0);
    gpu_ws_set_auto_ui_squash(0);
    display(320);
}

// What the prepass found is asked for only while the frame is squashed: not
// after a switch to native wide or to a scene presented as 4:3. A reset leaves
// an answer with nothing found, and a render pass puts the ordering table's
// rank back.
namespace {
int s_scene_43 = 0;
int scene_43() { return s_scene_43; }
}  // namespace

TEST_F(WidescreenPrepass, ItemsAreAskedForOnlyWhileSquashedAndAResetForgetsThem) {
    auto vtx = [](int32_t x, int32_t y) { return (uint32_t(y & 0x7FF) << 16) | uint32_t(x & 0x7FF); };
    const uint32_t base = 0x00150000;
    const std::vector<uint32_t> box{0x60000000u, vtx(20, 40), (8u << 16) | 30u};
    auto prepass = [&] {
        gpu_ws_configure(16, 9, 0, 0, 1);
        gpu_ws_set_auto_ui_squash(1);
        // An empty node, the box and a too-big rectangle (a reject), with a stale walk after it.
        psx_write_word(0x80000000u | base, (base + 0x40) & 0xFFFFFF);
        psx_write_word(0x80000000u | (base + 0x40), 6u << 24 | 0xFFFFFF);
        for (uint32_t k = 0; k < 3; ++k) psx_write_word(0x80000000u | (base + 0x44 + 4 * k), box[k]);
        const uint32_t big[] = {0x60000000u, vtx(0, 0), (200u << 16) | 320u};
        for (uint32_t k = 0; k < 3; ++k) psx_write_word(0x80000000u | (base + 0x50 + 4 * k), big[k]);
        gpu_ws_begin_linked_list();
        gpu_ws_prepass_linked_list(0x80000000u | base);
        gpu_ws_set_current_command(0x80000000u | (base + 0x44), box.data(), 3);
    };
    // 32 boxes in the top layer (dense), one box a layer below them (dropped by rank).
    auto dense_list = [&] {
        psx_write_word(0x80000000u | base, (base + 0x200) & 0xFFFFFF);
        psx_write_word(0x80000000u | (base + 0x200), 3u << 24 | ((base + 0x240) & 0xFFFFFF));
        const uint32_t far_box[] = {0x60000000u, vtx(20, 200), (8u << 16) | 30u};  // backs nothing
        for (uint32_t k = 0; k < 3; ++k) psx_write_word(0x80000000u | (base + 0x204 + 4 * k), far_box[k]);
        psx_write_word(0x80000000u | (base + 0x240), (base + 0x40) & 0xFFFFFF);
        psx_write_word(0x80000000u | (base + 0x40), 96u << 24 | 0xFFFFFF);
        for (uint32_t k = 0; k < 32; ++k) {
            const uint32_t at = 0x80000000u | (base + 0x44 + 12 * k);
            psx_write_word(at, 0x60000000u), psx_write_word(at + 4, vtx(int32_t(k % 8) * 40, int32_t(k / 8) * 20 + 10));
            psx_write_word(at + 8, (4u << 16) | 6u);
        }
    };
    int32_t ax = 0, ay = 0;
    prepass();
    ASSERT_TRUE(ws::auto_ui_item(&ax, &ay));
    gpu_ws_configure(16, 9, 0, 0, 2);
    EXPECT_FALSE(ws::auto_ui_item(&ax, &ay)) << "native wide";
    prepass();
    gpu_ws_set_native_scene_predicate(scene_43);
    s_scene_43 = 1;
    EXPECT_FALSE(ws::auto_ui_item(&ax, &ay)) << "presented as 4:3";
    s_scene_43 = 0;
    EXPECT_TRUE(ws::auto_ui_item(&ax, &ay));
    gpu_ws_set_native_scene_predicate(nullptr);

    // A reset: the answer is that of a prepass that found nothing.
    prepass();
    gpu_ws_validate_linked_list_header(0x80000000u | (base + 0x80), 0);  // not in the list: stale
    prepass();
    ASSERT_TRUE(ws::auto_ui_item(&ax, &ay));
    ASSERT_GT(ws::auto_ui_candidates(), 0u);
    gpu_ws_validate_linked_list_header(0x80000000u | (base + 0x80), 0);
    dense_list();
    gpu_ws_prepass_linked_list(0x80000000u | base);
    ASSERT_EQ(ws::prepass_view().dense, 1);
    ASSERT_NE(product_answer(1 << 20).find("\"rank_dropped\":[{"), std::string::npos);
    gpu_ws_set_auto_ui_squash(1);  // switching the squash resets the prepass
    Model m;
    const ws::Display d = ws::display();
    m.dw = d.w, m.dh = d.raw_h;
    EXPECT_EQ(product_answer(1 << 20), m.answer(ws_disp_x(), d.w, 1 << 20));
    EXPECT_EQ(ws::auto_ui_candidates(), 0u);

    // A prepass that does not run (the squash off, native wide, a scene presented as 4:3) leaves nothing found,
    // not even the dense flag of a dense prepass before it.
    for (int why = 0; why < 3; ++why) {
        SCOPED_TRACE(why);
        gpu_ws_configure(16, 9, 0, 0, 1);
        gpu_ws_set_auto_ui_squash(1);
        dense_list();
        gpu_ws_begin_linked_list();
        gpu_ws_set_gte_game_mode(1);  // the GTE game mode keeps a crowded HUD from being dense
        gpu_ws_prepass_linked_list(0x80000000u | base);
        EXPECT_EQ(ws::prepass_view().dense, 0);
        gpu_ws_set_gte_game_mode(0);
        gpu_ws_prepass_linked_list(0x80000000u | base);
        ASSERT_EQ(ws::prepass_view().dense, 1);
        if (why == 0) gpu_ws_set_auto_ui_squash(0);
        if (why == 1) gpu_ws_configure(16, 9, 0, 0, 2);
        if (why == 2) gpu_ws_set_native_scene_predicate(scene_43), s_scene_43 = 1;
        gpu_ws_prepass_linked_list(0x80000000u | base);
        Model empty;
        std::string want = empty.answer(ws_disp_x(), ws::display().w, 1 << 20);
        want.replace(want.find("\"active\":1,\"squash\":1"), 21,
                     why == 0 ? "\"active\":1,\"squash\":0" : "\"active\":0,\"squash\":1");
        EXPECT_EQ(product_answer(1 << 20), want);
        EXPECT_EQ(ws::prepass_view().count, 0);
        gpu_ws_set_native_scene_predicate(nullptr), s_scene_43 = 0;
        gpu_ws_end_linked_list();
    }

    // A pass keeps the rank the walk had reached.
    gpu_ws_begin_linked_list();
    gpu_set_gp0_linked_list_node(0x80000000u | base, 0);
    ASSERT_EQ(gpu_ws_ot_rank(), 0u);
    ws::pass_keep_all(true);
    gpu_set_gp0_linked_list_node(0x80000000u | base, 0);
    gpu_set_gp0_linked_list_node(0x80000000u | base, 0);
    ASSERT_EQ(gpu_ws_ot_rank(), 2u);
    ws::pass_keep_all(false);
    EXPECT_EQ(gpu_ws_ot_rank(), 0u);
    gpu_ws_end_linked_list();
    gpu_ws_set_auto_ui_squash(0);
}
