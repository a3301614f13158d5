// The anamorphic HUD transforms against the rules written out here: every
// kind of anchor a command can have (an automatic UI item, an explicit HUD
// anchor tag plain or projected, a screen tag, a stretched screen tag, none),
// every transform form, random coordinates about the view's edges and the
// item size limits, each squash and display geometry.
#include <algorithm>
#include <cmath>
#include <vector>

#include "runtime/gpu/ws_state.h"
#include "ws_fixture.h"

namespace {

using namespace ws_test;

// Rounds to the nearest integer with halves going away from zero, because C++ division truncates
// toward zero and half the divisor is added with the sign of n. For example 5/2 is (5 + 1) / 2 = 3
// and -5/2 is (-5 - 1) / 2 = -3. The divisor must be positive.
int32_t R(int64_t n, int64_t d) {
    const int64_t half = d / 2;
    return int32_t(n < 0 ? (n - half) / d : (n + half) / d);
}

// A small deterministic generator: the same seed gives the same sequence, so a failing round can
// be reproduced. The low 33 bits of the state are dropped, as the low bits of such a generator
// repeat with short periods.
struct Rng {
    uint64_t s;
    uint32_t next() {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(s >> 33);
    }
    // Both ends are inclusive, so in(0, 2) gives 0, 1 or 2. hi must not be below lo: hi == lo - 1
    // would make the modulus zero.
    int32_t in(int32_t lo, int32_t hi) { return lo + int32_t(next() % uint32_t(hi - lo + 1)); }
};

// What a command's anchor is.
enum Kind { kItem, kNone, kHud, kScreen, kStretch };

// One command under test together with what the model needs to know of its anchor. node is the
// address of the packet's link word, so the command itself starts at node + 4, and words holds the
// same command words that were stored there.
struct Subject {
    Kind kind;
    uint32_t node;
    std::vector<uint32_t> words;
    int32_t side = 0, projected = 0;         // kHud
    int32_t anchor = 0;                      // kScreen, kStretch: the tag's anchor; kItem: the item's
    int32_t anchor_y = 0;                    // kItem
    int32_t sx0 = 0, sx1 = 0, starget = 0;   // kStretch
};

// The expected results, computed from the geometry the GPU code reports but with arithmetic of its
// own. Each transform method edits its arguments in place as the tested function does and returns
// the value that function should return, with 0 meaning nothing was changed. Callers therefore run
// it on copies of the inputs.
struct Model {
    int32_t xn, xd, dw, dh;
    bool squash;       // a squash, and the frame not shown as 4:3
    bool proportional;
    bool hud_sprt;
    int32_t copy;      // the shared split-screen copy, -1 for none

    // Scales the distance from the anchor, so the anchor itself stays put. At a ratio of 3 to 4, x
    // = 100 about 160 gives 160 + R(-180, 4) = 160 - 45 = 115.
    int32_t compress(int32_t x, int32_t a) const { return a + R(int64_t(x - a) * xn, xd); }
    // A drawn width never falls below one pixel, so thin items do not vanish. At 3 to 4, a width
    // of 6 gives (18 + 2) / 4 = 5, and a width of 0 gives 0, which is raised to 1.
    int32_t width(int32_t w) const { return std::max(1, (w * xn + xd / 2) / xd); }
    // The extra scale of the proportional mode, applied to both axes. It is 1 until the squash is
    // stronger than 3 to 4, then the square root of the excess: at 4 to 7, q is 16/21, about
    // 0.762, and the factor about 0.873.
    double b() const {
        if (!proportional) return 1.0;
        const double q = xn * (4.0 / 3.0) / xd;
        return q >= 1.0 ? 1.0 : std::sqrt(q);
    }
    // The plain case must use the integer rounding and the proportional case one floating-point
    // rounding of the whole product. Rounding the squash first and the factor afterwards could
    // differ by a pixel from the expected result.
    int32_t ui_x(int32_t x, int32_t a, double f) const {
        return f >= 1.0 ? compress(x, a) : a + int32_t(std::lround(double(xn) * (x - a) / xd * f));
    }
    // How far a shared item moves when it is drawn once for each half of a split screen: from the
    // centre of the view to the centre of that half. At a width of 320, copy 0 gives 80 - 160 =
    // -80 and copy 1 gives 240 - 160 = 80.
    int32_t delta() const { return copy < 0 ? 0 : (copy ? 3 * dw : dw) / 4 - dw / 2; }
    int32_t hud_anchor(int32_t side) const { return side < 0 ? 0 : side == 0 ? dw / 2 : dw; }
    // A constant shift for projected HUD items, which keep their width. It is the distance the
    // squash would move the anchor, less the distance it would move the centre. At 320 wide and 3
    // to 4, the right edge gives (320 - 240) - (160 - 120) = 40, the left edge -40 and the centre
    // 0.
    int32_t projected_shift(int32_t a) const {
        const int32_t c = dw / 2;
        return (a - R(int64_t(a) * xn, xd)) - (c - R(int64_t(c) * xn, xd));
    }
    bool tagged(const Subject& s) const { return s.kind == kScreen || s.kind == kStretch; }

    // Polygon and quad forms; quad = true applies the quad's size rule first.
    int32_t points(const Subject& s, int32_t* xs, int32_t* ys, int32_t n, bool quad, uint64_t* count) const {
        // Without a squash the points stay as they are and the return value is 0, whatever the
        // anchor. With one, an explicit HUD tag is looked at before the item rules, so the size
        // rule and the transform count do not apply to it.
        if (!squash) return 0;
        if (s.kind == kHud) {
            const int32_t a = hud_anchor(s.side);
            for (int32_t i = 0; i < n; ++i) xs[i] = s.projected ? xs[i] + projected_shift(a) : compress(xs[i], a);
            return 1;
        }
        // Only automatic items go on from here. Screen-tagged commands are left to screen_quad and
        // sprite, and a command without an anchor is not moved by this form.
        if (tagged(s) || s.kind != kItem) return 0;
        // The size rule is for upright rectangles only; a slanted quad is transformed at any size.
        // The extent is taken over all four corners since they may come in any order.
        if (quad && ws_axis_aligned_quad(xs, ys)) {
            const int32_t x0 = *std::min_element(xs, xs + 4), x1 = *std::max_element(xs, xs + 4);
            const int32_t y0 = *std::min_element(ys, ys + 4), y1 = *std::max_element(ys, ys + 4);
            // Leaves whole-screen covers and large panels unsquashed. Both limits of the second
            // test must be exceeded: at 320 by 240 a quad of 161 by 61 is left alone, while one of
            // 300 by 60 is still squashed as an item.
            if ((x0 <= 0 && x1 >= dw && y0 <= 0 && y1 >= dh) || (x1 - x0 > dw / 2 && y1 - y0 > dh / 4)) return 0;
        }
        const double f = b();
        for (int32_t i = 0; i < n; ++i) {
            xs[i] = ui_x(xs[i], s.anchor, f) + delta();
            // y changes only in the proportional mode, about the item's own vertical anchor, so
            // the item shrinks around the same point in both directions.
            if (f < 1.0) ys[i] = s.anchor_y + int32_t(std::lround((ys[i] - s.anchor_y) * f));
        }
        // Counts one transform per command, not per vertex, and only for automatic items: the HUD
        // branch has returned before this. The test compares the running total with
        // gpu_ws_auto_ui_transforms.
        ++*count;
        return 1;
    }
    // The rectangle form of the same rules. A width of zero or less is refused before any anchor
    // is looked at, but the height is not tested, so a rectangle with a negative height can still
    // be transformed.
    int32_t rect(const Subject& s, int32_t* x, int32_t* y, int32_t* w, int32_t* h, uint64_t* count) const {
        if (*w <= 0 || !squash) return 0;
        if (s.kind == kHud) {
            const int32_t a = hud_anchor(s.side);
            // A projected HUD item is only moved, while a plain one is also narrowed. Neither has
            // its y or height touched.
            if (s.projected) {
                *x += projected_shift(a);
            } else {
                *x = compress(*x, a);
                *w = width(*w);
            }
            return 1;
        }
        if (s.kind != kItem) return 0;
        // The same size rule as for quads, with the rectangle's own width and height as the
        // extent. It reads the untouched values, so it has to come before anything is written
        // back.
        if ((*x <= 0 && *x + *w >= dw && *y <= 0 && *y + *h >= dh) || (*w > dw / 2 && *h > dh / 4)) return 0;
        const int32_t a = s.anchor, ay = s.anchor_y;
        const double f = b();
        if (f >= 1.0) {
            *x = a + delta() + R(int64_t(*x - a) * xn, xd);
            *w = width(*w);
        } else {
            // In the proportional mode the two edges are transformed and the size is their
            // difference, so rectangles that share an edge still share it after rounding. The
            // plain mode instead rounds position and width separately. Both sizes are kept at 1 or
            // more, which also turns a negative height into 1.
            const int32_t x0 = ui_x(*x, a, f), x1 = ui_x(*x + *w, a, f);
            const int32_t y0 = int32_t(std::lround((*y - ay) * f)), y1 = int32_t(std::lround((*y + *h - ay) * f));
            *x = x0 + delta();
            *w = std::max(1, x1 - x0);
            *y = ay + y0;
            *h = std::max(1, y1 - y0);
        }
        ++*count;
        return 1;
    }
    // Returns the width to draw, or 0 when the sprite keeps its own. The order decides which rule
    // wins: a screen tag first, then the HUD tag or automatic item through rect, and last the
    // anchor guessed from the position. Height has no way back to the caller, so only the x, y and
    // width of rect's result are used.
    int32_t sprite(const Subject& s, int32_t* x, int32_t* y, int32_t w, int32_t h, uint64_t* count) const {
        if (!squash) return 0;
        if (tagged(s)) {
            *x = compress(*x, s.anchor);
            return width(w);
        }
        // rect works on copies of the size, because a refusal must leave w and h intact for the
        // position rule below.
        int32_t ww = w, hh = h;
        if (rect(s, x, y, &ww, &hh, count)) return ww;
        if (!hud_sprt) return 0;
        // Six times the sprite's centre, which compares it with the thirds of the view without
        // fractions. At 320 wide and w = 8, x = 100 gives 624, below 640, so the left edge is the
        // anchor; x = 103 gives 642 and the centre. A centre exactly on either third line counts
        // as the middle.
        const int64_t e = 6 * int64_t(*x) + 3 * int64_t(w);
        const int32_t a = e < 2 * int64_t(dw) ? 0 : e <= 4 * int64_t(dw) ? dw / 2 : dw;
        *x = compress(*x, a);
        return width(w);
    }
    // The quad form for screen tags, which changes x only. HUD tags and automatic items return 0
    // here, so of this and points at most one moves any given command.
    int32_t screen_quad(const Subject& s, int32_t xs[4]) const {
        if (!squash || !tagged(s)) return 0;
        if (s.kind == kStretch) {
            // Each end of the span is compressed about its own target and points between are
            // spread linearly. For 30 to 250 with targets 0 and 320 at 3 to 4, the ends land on 23
            // and 267, so S is 244 and x = 140 becomes 23 + 110 * 244 / 220 = 145.
            const int32_t L = compress(s.sx0, s.anchor), S = compress(s.sx1, s.starget) - L;
            for (int i = 0; i < 4; ++i) xs[i] = L + R(int64_t(xs[i] - s.sx0) * S, s.sx1 - s.sx0);
        } else {
            for (int i = 0; i < 4; ++i) xs[i] = compress(xs[i], s.anchor);
        }
        return 1;
    }
};

// The predicate is installed as a plain function pointer and can capture nothing, so the tests
// steer its answer through this variable.
int s_native_43 = 0;
int native_43() { return s_native_43; }

// A display height of 240 or 200 lines, or 0 (a range below the last line).
void vertical(int32_t height) {
    // The bottom of the range goes in from bit 10 and the top in the low bits, so 240 lines are 16
    // to 256. For height 0 the reported display height may be 0, which the tests replace by 240 as
    // their expected fallback.
    const uint32_t y1 = height ? 16 : 260, y2 = height ? uint32_t(16 + height) : 270;
    psx_write_word(io::GPU_GP1, 0x07000000 | (y2 << 10) | y1);
}

// Leaves none of the switches these tests turn behind for the next test.
struct Restore {
    // A destructor does this because a failed ASSERT returns from the test at once; resets at the
    // end of the body would then be skipped and the next test would start with this one's
    // settings.
    ~Restore() {
        ws_set_shared_ui_copy(-1);
        gpu_ws_set_native_scene_predicate(nullptr);
        gpu_ws_set_nw_backdrop(0);
        gpu_ws_set_nw_hud_tag_rects(0);
        gpu_ws_set_nw_left_hud_packet_range(0, 0);
        ws::view.fb_n = 0;
        gpu_ws_tags_reset();
        gpu_ws_reset_detection();
    }
};

// Packs a vertex as the GPU reads it, y in the upper half and x in the lower. The masks matter for
// negative values: without them the sign bits of x would overwrite y.
uint32_t vtx(int32_t x, int32_t y) { return (uint32_t(y & 0xFFFF) << 16) | uint32_t(x & 0xFFFF); }
// A coordinate near one of the edges that matter, or anywhere.
int32_t near(Rng& r, std::initializer_list<int32_t> edges, int32_t lo, int32_t hi) {
    // One draw in three is uniform and the rest fall within two of an edge, where an off-by-one in
    // a comparison shows. lo and hi bound the uniform draw only, so callers that need a strict
    // range must clamp the result. The edge list must not be empty.
    if (r.in(0, 2) == 0) return r.in(lo, hi);
    const int32_t e = *(edges.begin() + r.in(0, int32_t(edges.size()) - 1));
    return e + r.in(-2, 2);
}

TEST_F(Widescreen, AnamorphicHudTransformsFollowTheirRulesForEveryAnchorKind) {
    Restore restore;
    struct Aspect {
        int32_t num, den;
    } aspects[] = {{16, 9}, {21, 9}, {16, 10}, {32, 9}, {4, 3}, {5, 4}};
    // These totals are checked at the end, so the test cannot pass merely because no item was ever
    // recognised or the loops were skipped.
    int32_t items_seen = 0, transforms_checked = 0;
    for (const Aspect& asp : aspects)
        for (const int width : {320, 256})
            for (const int height : {240, 200, 0})
                for (const int prop : {0, 1})
                    for (const int hud_sprt : {0, 1})
                        for (const int n43 : {0, 1}) {
                            // The 4:3 scene is run at one geometry only, which leaves 24 + 2 = 26
                            // configurations for each aspect.
                            if (n43 && (height != 240 || width != 320 || prop)) continue;
                            const std::string where = std::to_string(asp.num) + ":" + std::to_string(asp.den) + " w" +
                                                      std::to_string(width) + " h" + std::to_string(height) +
                                                      " prop " + std::to_string(prop) + " sprt " +
                                                      std::to_string(hud_sprt) + " 4:3 " + std::to_string(n43);
                            SCOPED_TRACE(where);
                            // The last argument picks the mode: 1 is the anamorphic squash used
                            // here and 2 is native wide. The zero in the third place means no
                            // anchor address.
                            gpu_ws_configure(asp.num, asp.den, 0, hud_sprt, 1);
                            gpu_ws_set_auto_ui_squash(1);
                            gpu_ws_set_auto_ui_proportional(prop);
                            display(width);
                            vertical(height);
                            s_native_43 = n43;
                            gpu_ws_set_native_scene_predicate(n43 ? native_43 : nullptr);
                            for (int f = 0; f < 9; ++f) gpu_vblank_tick();
                            GpuDisplayInfo di{};
                            gpu_get_display_info(&di);
                            int32_t xn = 0, xd = 0;
                            gpu_ws_squash(&xn, &xd);
                            // The model takes its ratio and size from the reported state, so this
                            // test covers the transforms and not how the ratio is chosen. It must
                            // be built after the display has been set up, and a size of 0 is
                            // replaced by 320 or 240.
                            Model m{xn, xd, di.width ? di.width : 320, di.height ? di.height : 240,
                                    xn != xd && !n43, prop != 0, hud_sprt != 0, -1};
                            ASSERT_EQ(m.dw, width);

                            // Three interface boxes in one ordering table, left, centre and right.
                            std::vector<Subject> subjects;
                            // The table is a single word that links to the first box. Links keep
                            // only the low 24 bits of an address, the top byte of a packet's link
                            // word is its count of command words, and 0xFFFFFF ends the list.
                            const uint32_t ot = kRam;
                            uint32_t node = kRam + 0x100;
                            store(ot, {node & 0xFFFFFF});
                            // At 320 wide the 20-pixel boxes start at 8, 150 and 292, so the outer
                            // two stand 8 pixels from their edges and the middle one is centred.
                            const int32_t box_x[4] = {8, m.dw / 2 - 10, m.dw - 28, 12};
                            for (int i = 0; i < 4; ++i) {
                                const uint32_t next = i < 3 ? (node + 0x40) & 0xFFFFFF : 0xFFFFFF;
                                // The colour differs from box to box, so no two packets have the
                                // same words and one cannot be mistaken for another by content.
                                Subject s{kItem, node, {0x600000FFu + uint32_t(i), vtx(box_x[i], 100 + 8 * i), vtx(20, 10)}};
                                store(node, {0x03000000 | next, s.words[0], s.words[1], s.words[2]});
                                subjects.push_back(s);
                                node += 0x40;
                            }
                            // The prepass must walk the table before any box is asked for its
                            // anchor, since the queries below depend on what it found. The list
                            // stays open until all subjects have been tried.
                            gpu_ws_begin_linked_list();
                            gpu_ws_prepass_linked_list(ot);
                            // The fourth box is an interface item with a screen tag: its tag places it.
                            gpu_ws_tag_screen_prim(subjects[3].node, 40);
                            subjects[3].kind = kScreen;
                            subjects[3].anchor = 40;
                            {
                                int32_t a = 0, ay = 0;
                                // The tagged box must still be found as an item, which shows that
                                // the results expected of it come from the tag taking priority and
                                // not from the item having been missed.
                                gpu_ws_set_current_command(subjects[3].node + 4, subjects[3].words.data(), 3);
                                ASSERT_EQ(ws::auto_ui_item(&a, &ay), m.squash) << "the tagged box";
                            }
                            // Packets outside the table: none, HUD-tagged, screen-tagged, stretched.
                            const auto packet = [&](Kind kind) {
                                // The low colour bits come from the packet's address, so each
                                // packet has its own words. The lambda captures node by reference
                                // and moves it on, which keeps the packets 0x40 bytes apart.
                                Subject s{kind, node, {0x60000080u + (node >> 4 & 0x7F), vtx(40, 60), vtx(30, 12)}};
                                store(node, {0x03FFFFFF, s.words[0], s.words[1], s.words[2]});
                                node += 0x40;
                                return s;
                            };
                            subjects.push_back(packet(kNone));
                            for (const int projected : {0, 1})
                                for (const int side : {-1, 0, 1}) {
                                    Subject s = packet(kHud);
                                    s.side = side, s.projected = projected;
                                    if (projected)
                                        gpu_ws_tag_hud_prim_projected(s.node, side);
                                    else
                                        gpu_ws_tag_hud_prim(s.node, side);
                                    subjects.push_back(s);
                                }
                            for (const int32_t a : {0, 117, m.dw}) {
                                Subject s = packet(kScreen);
                                s.anchor = a;
                                gpu_ws_tag_screen_prim(s.node, a);
                                subjects.push_back(s);
                            }
                            {
                                Subject s = packet(kStretch);
                                s.sx0 = 30, s.sx1 = 250, s.anchor = 0, s.starget = m.dw;
                                gpu_ws_tag_stretched_prim(s.node, s.sx0, s.sx1, s.anchor, s.starget);
                                subjects.push_back(s);
                            }

                            // The seed depends on the configuration, so one configuration draws
                            // the same values however many others ran before it.
                            Rng r{uint64_t(asp.num * 1000 + width + height * 7 + prop * 3 + hud_sprt + n43 * 11)};
                            for (Subject& s : subjects) {
                                gpu_ws_set_current_command(s.node + 4, s.words.data(), uint32_t(s.words.size()));
                                if (s.kind == kItem) {
                                    // The anchor of an automatic item is read from the tested
                                    // code, so only what is then done with it is checked here.
                                    // When there is no squash no item is reported and the subject
                                    // becomes one without an anchor.
                                    const bool found = ws::auto_ui_item(&s.anchor, &s.anchor_y);
                                    ASSERT_EQ(found, m.squash) << "box at " << int32_t(s.words[1] & 0xFFFF);
                                    if (!found) s.kind = kNone;
                                    items_seen += found;
                                }
                                for (int t = 0; t < 60; ++t) {
                                    const int32_t dw = m.dw, dh = m.dh;
                                    m.copy = r.in(-1, 1);
                                    ws_set_shared_ui_copy(m.copy);
                                    const uint64_t before = gpu_ws_auto_ui_transforms();
                                    // The model adds to its own copy of the counter through the
                                    // rectangle, sprite, quad and polygon forms, and the two are
                                    // compared once at the end of the round. A form that counted
                                    // twice, or counted a HUD tag, would show there.
                                    uint64_t count = before;
                                    // Rectangle.
                                    int32_t x = near(r, {0, dw, dw / 2}, -300, 600);
                                    int32_t w = near(r, {dw, dw / 2, 0}, -4, 700);
                                    int32_t y = near(r, {0, dh, 100}, -100, 400);
                                    int32_t h = near(r, {dh, dh / 4, 0}, -4, 500);
                                    // One round in six places the rectangle right around a
                                    // full-screen cover. Its right edge falls from dw - 1 to dw +
                                    // 3 and its bottom from dh - 1 to dh + 3, so some just cover
                                    // the view and others miss by one pixel.
                                    if (r.in(0, 5) == 0) x = r.in(-3, 0), w = dw - x + r.in(-1, 3), y = r.in(-3, 0),
                                                         h = dh - y + r.in(-1, 3);
                                    int32_t mx = x, my = y, mw = w, mh = h;
                                    // The expected values are worked out first, on copies, because
                                    // the tested call overwrites its arguments.
                                    const int32_t want = m.rect(s, &mx, &my, &mw, &mh, &count);
                                    ASSERT_EQ(ws_auto_ui_transform_rect(&x, &y, &w, &h), want)
                                        << "kind " << s.kind << " rect " << mx << "," << my << " " << mw << "x" << mh;
                                    EXPECT_EQ((std::vector<int32_t>{x, y, w, h}), (std::vector<int32_t>{mx, my, mw, mh}))
                                        << "kind " << s.kind << " side " << s.side << " copy " << m.copy;
                                    // Fixed-size sprite (sizes of the fixed commands, or any).
                                    const int32_t sizes[] = {1, 8, 16, r.in(-2, 400)};
                                    // The thirds of the view are the edges that matter for x,
                                    // because that is where the anchor guessed for an untagged
                                    // sprite changes.
                                    int32_t sx = near(r, {0, dw / 3, 2 * dw / 3, dw}, -200, 500), sy = r.in(-50, 300);
                                    const int32_t sw = sizes[r.in(0, 3)], sh = sizes[r.in(0, 3)];
                                    int32_t msx = sx, msy = sy;
                                    const int32_t want_w = m.sprite(s, &msx, &msy, sw, sh, &count);
                                    ASSERT_EQ(ws_sprt_fixed_transform(&sx, &sy, sw, sh), want_w)
                                        << "kind " << s.kind << " sprite " << msx << " " << sw << "x" << sh;
                                    EXPECT_EQ(sx, msx) << "kind " << s.kind;
                                    EXPECT_EQ(sy, msy) << "kind " << s.kind;
                                    // Quad: a rectangle's corners in any order, or any four points.
                                    // A fifth entry past each quad's four, far off: no form reads or writes it.
                                    int32_t qx[5], qy[5];
                                    qx[4] = r.in(0, 1) ? -5000 : 5000, qy[4] = r.in(0, 1) ? -5000 : 5000;
                                    if (r.in(0, 1)) {
                                        const int32_t x0 = near(r, {0, dw / 2}, -100, 400), y0 = near(r, {0}, -50, 250);
                                        // Sizes near half the view's width and a quarter of its
                                        // height, and one more than each, land on both sides of
                                        // the size rule.
                                        const int32_t x1 = x0 + near(r, {dw, dw / 2, dw / 2 + 1}, 0, 500);
                                        const int32_t y1 = y0 + near(r, {dh, dh / 4, dh / 4 + 1}, 0, 300);
                                        int32_t order[4] = {0, 1, 2, 3};
                                        // A shuffle of the four corner numbers. Bit 0 of a number
                                        // then picks the x side and bit 1 the y side, so each
                                        // corner occurs once but in any order.
                                        for (int i = 3; i > 0; --i) std::swap(order[i], order[r.in(0, i)]);
                                        for (int i = 0; i < 4; ++i)
                                            qx[i] = order[i] & 1 ? x1 : x0, qy[i] = order[i] & 2 ? y1 : y0;
                                    } else {
                                        for (int i = 0; i < 4; ++i) qx[i] = r.in(-100, 420), qy[i] = r.in(-50, 290);
                                    }
                                    int32_t mqx[5], mqy[5];
                                    std::copy(qx, qx + 5, mqx);
                                    std::copy(qy, qy + 5, mqy);
                                    ASSERT_EQ(ws_auto_ui_transform_quad(qx, qy), m.points(s, mqx, mqy, 4, true, &count))
                                        << "kind " << s.kind;
                                    EXPECT_EQ(std::vector<int32_t>(qx, qx + 5), std::vector<int32_t>(mqx, mqx + 5));
                                    EXPECT_EQ(std::vector<int32_t>(qy, qy + 5), std::vector<int32_t>(mqy, mqy + 5));
                                    // Polygon of 1 to 5 vertices, then the screen-tag quad.
                                    const int32_t n = r.in(1, 5);
                                    int32_t px[6], py[6], mpx[6], mpy[6];  // the entries past n stay as they are
                                    for (int i = 0; i < 6; ++i) mpx[i] = px[i] = r.in(-300, 600), mpy[i] = py[i] = r.in(-100, 400);
                                    // Passing false for the quad rule means that even a polygon of
                                    // four points covering the screen is transformed, unlike the
                                    // same points given to the quad form.
                                    ASSERT_EQ(ws_auto_ui_transform_part(px, py, n), m.points(s, mpx, mpy, n, false, &count))
                                        << "kind " << s.kind;
                                    EXPECT_EQ(std::vector<int32_t>(px, px + 6), std::vector<int32_t>(mpx, mpx + 6));
                                    EXPECT_EQ(std::vector<int32_t>(py, py + 6), std::vector<int32_t>(mpy, mpy + 6));
                                    for (int i = 0; i < 4; ++i) mqx[i] = qx[i] = r.in(-300, 600);
                                    ASSERT_EQ(ws_screen_transform_quad(qx), m.screen_quad(s, mqx)) << "kind " << s.kind;
                                    EXPECT_EQ(std::vector<int32_t>(qx, qx + 5), std::vector<int32_t>(mqx, mqx + 5));
                                    ASSERT_EQ(gpu_ws_auto_ui_transforms(), count) << "kind " << s.kind;
                                    ++transforms_checked;
                                    // EXPECT failures do not stop the test, so this ends it after
                                    // the first round that failed instead of repeating the same
                                    // mismatch thousands of times.
                                    if (HasFailure()) return;
                                }
                            }
                            ws_set_shared_ui_copy(-1);
                            gpu_ws_end_linked_list();
                        }
    EXPECT_GT(items_seen, 100);
    EXPECT_GT(transforms_checked, 10000);
}

// The rounding rules the transforms are built on, at the signs and halves.
TEST_F(Widescreen, RoundedDivisionCompressionAndScaledWidths) {
    for (int64_t d : {1, 2, 3, 4, 7, 21})
        for (int64_t n = -50; n <= 50; ++n) {
            // The expected value is rounded on the magnitude and the sign put back. Plain floor(q
            // + 0.5) would take -2.5 to -2 where the rule wants -3.
            const double q = double(n) / double(d);
            ASSERT_EQ(ws_round_div(n, d), int32_t(q < 0 ? -std::floor(-q + 0.5) : std::floor(q + 0.5))) << n << "/" << d;
        }
    // A divisor of zero or less is not divided by: the numerator comes back unchanged.
    for (int64_t d : {0, -3}) EXPECT_EQ(ws_round_div(17, d), 17) << d;
    // 16:9 gives a ratio of 3 to 4, which the expected numbers below rest on. For instance 330
    // about 320 is 320 + 7.5, rounded to 328.
    gpu_ws_configure(16, 9, 0, 0, 1);
    EXPECT_EQ(ws_compress(10, 0), 8);    // 7.5 away from zero
    EXPECT_EQ(ws_compress(-10, 0), -8);
    EXPECT_EQ(ws_compress(330, 320), 328);
    EXPECT_EQ(ws_compress(170, 160), 168);
    EXPECT_EQ(ws_compress(150, 160), 152);
    // At 3 to 4, widths 2 and 6 come to 1.5 and 4.5 and round up, 3 comes to 2.25 and rounds down,
    // and zero or negative widths give 1.
    for (const auto& [w, want] : {std::pair{1, 1}, {2, 2}, {3, 2}, {4, 3}, {6, 5}, {0, 1}, {-5, 1}, {100, 75}})
        EXPECT_EQ(ws_scaled_width(w), want) << w;
}

// The native-wide HUD shift, the full-screen widening and the backdrop stretch
// against their rules, for commands of every role (plain, inside and outside
// the left-HUD packet range, HUD anchor tags of each side, role tags, screen
// tags, none), with and without a local viewport, a view, HUD corners, an
// anchor address and the 4:3 scene.
TEST_F(Widescreen, NativeWideHudShiftsFollowTheirRulesForEveryRole) {
    Restore restore;
    // The two kinds of HUD tag behave differently for side 0: an anchor tag then holds the command
    // still, while a role tag leaves the decision to the position. Only a sided role tag also has
    // the view's shift taken off.
    enum Role { kPlain, kHudTag, kRoleTag, kScreenTag, kNoSource };
    struct Cmd {
        Role role;
        uint32_t node;
        std::vector<uint32_t> words;
        int32_t side = 0;
    };
    const auto area = [](int32_t l, int32_t r) {
        gp0(0xE3000000u | uint32_t(l));
        gp0(0xE4000000u | (511u << 10) | uint32_t(r));
    };
    struct Aspect {
        int32_t num, den;
    } aspects[] = {{16, 9}, {21, 9}, {4, 3}, {5, 4}, {16, 10}, {1284, 960}};  // the last: an offset of 1 at 320
    Rng r{2024};
    int32_t lv_seen = 0, view_seen = 0, shifted = 0, stretched = 0, widened = 0;
    for (int run = 0; run < 400; ++run) {
        const Aspect asp = aspects[r.in(0, 5)];
        // 640 columns: too wide for a view, though a manual one is still stamped.
        const int32_t width = r.in(0, 2) ? 320 : r.in(0, 1) ? 256 : 640, height = r.in(0, 3) ? 240 : r.in(0, 1) ? 0 : 200;
        // lv is -1 for no local viewport, otherwise which of the two players is local. range is 0
        // for none, 1 for a proper packet range and 2 for one with its ends swapped, which must
        // hold no packet.
        const int32_t lv = r.in(-1, 1), corners = r.in(0, 1), tag_rects = r.in(0, 1), backdrop = r.in(0, 1);
        const int32_t n43 = r.in(0, 5) == 0, view_on = r.in(0, 2) == 0, range = r.in(0, 2);
        const uint32_t anchor_addr = r.in(0, 1) ? kRam + 0x8000 : 0;
        SCOPED_TRACE("run " + std::to_string(run));
        gpu_ws_configure(asp.num, asp.den, anchor_addr, 0, 2);
        display(width);
        if (width == 640) gp1(0x08000003);
        vertical(height);
        gpu_ws_set_nw_hud_corners(corners);
        gpu_ws_set_nw_hud_tag_rects(tag_rects);
        gpu_ws_set_nw_backdrop(backdrop);
        gpu_ws_set_netplay_local_viewport(lv >= 0, lv > 0);
        s_frame_count += 4;  // the last run's tags age out
        // The split halves are drawn in two successive frames before the layout is queried, and
        // the area is opened to full width afterwards. lv_seen at the end proves that this was
        // enough for the layout to be recognised.
        for (int f = 0; f < 2; ++f) {
            if (lv >= 0) area(0, width / 2 - 1), area(width / 2, width - 1);
            gpu_vblank_tick();
        }
        area(0, 1023);
        s_native_43 = n43;
        gpu_ws_set_native_scene_predicate(n43 ? native_43 : nullptr);
        gpu_ws_set_manual_view_anchor(view_on, r.in(-60, 60));

        // The first packet moves by up to three slots from run to run, so an address that carried
        // one role may carry another in the next run. That is why tags from earlier runs have to
        // have expired.
        uint32_t node = kRam + 0x400 + 0x40 * uint32_t(r.in(0, 3));
        std::vector<Cmd> cmds;
        // Stores an untagged packet and returns the address of its link word; the tagging is left
        // to the caller. node has already moved on by then, hence the subtraction.
        const auto add = [&](Role role, int32_t side) {
            Cmd c{role, node, {0x60000000u | (node & 0xFFFF), vtx(40, 60), vtx(30, 12)}, side};
            store(node, {0x03FFFFFF, c.words[0], c.words[1], c.words[2]});
            node += 0x40;
            cmds.push_back(c);
            return node - 0x40;
        };
        add(kPlain, 0);                        // below the range
        // The range is given in command addresses, 4 past the link word, and is half open. With lo
        // at the second packet and hi at the fourth, the second and third are inside, while the
        // first and fourth test the two ends.
        const uint32_t lo = add(kPlain, 0) + 4;  // its first
        add(kScreenTag, 0);
        const uint32_t hi = add(kPlain, 0) + 4;  // just past its end
        for (const int side : {-1, 0, 1}) gpu_ws_tag_hud_prim(add(kHudTag, side), side);
        for (const int side : {-1, 0, 1}) gpu_ws_tag_hud_primitive(add(kRoleTag, side), side);
        // The game's own sprite tag (with an anchor address only): a tagged primitive in native wide.
        psx_ws_sprite_tag(cmds[2].node, psx_read_word);
        cmds.push_back(Cmd{kNoSource, 0, {0x60000000u, vtx(40, 60), vtx(30, 12)}});
        if (range == 1) gpu_ws_set_nw_left_hud_packet_range(lo, hi);
        else if (range == 2) gpu_ws_set_nw_left_hud_packet_range(hi, lo);
        else gpu_ws_set_nw_left_hud_packet_range(0, 0);

        // The geometry and offset the other rules give.
        const bool active = ws_native_wide_active() != 0;
        const int32_t off = ws_nw_configured_offset();
        GpuDisplayInfo di{};
        gpu_get_display_info(&di);
        int32_t lvx = 0, dw = di.width ? di.width : 320;
        const int32_t dh = di.height ? di.height : 240;
        // With a local viewport the rules measure from that half: lvx is its left column and dw
        // its width. Otherwise lvx goes back to 0, in case the call wrote to it.
        if (ws_local_viewport_layout(&lvx, &dw, nullptr, nullptr)) ++lv_seen;
        else lvx = 0;
        int32_t v[5] = {};
        const int32_t view_shift = ws_view_enabled() && ws_view_current(v) ? v[2] : 0;
        view_seen += view_shift != 0;

        for (const Cmd& c : cmds) {
            gpu_ws_set_current_command(c.role == kNoSource ? 0xFFFFFFFFu : c.node + 4, c.words.data(),
                                       uint32_t(c.words.size()));
            // Both sides are reduced to physical addresses, so the comparison does not depend on
            // which mirror of RAM kRam lies in. The command without a source has to be excluded by
            // its role, as its node is 0.
            const uint32_t src = (c.node + 4) & 0x1FFFFFFF;
            const bool in_range = c.role != kNoSource && range == 1 && src >= (lo & 0x1FFFFFFF) && src < (hi & 0x1FFFFFFF);
            const int32_t sign = c.side < 0 ? -1 : c.side > 0 ? 1 : 0;
            // The expected shift for a rectangle. Tags are tried first; an untagged command is
            // judged by its position only inside the packet range or with the corners switched on,
            // and a sprite tag made with an anchor address stops that unless tagged rectangles are
            // allowed.
            const auto shift = [&](int32_t x, int32_t w) -> int32_t {
                if (!active || off <= 0) return 0;
                if (c.role == kRoleTag && c.side != 0) return off * c.side - view_shift;
                if (c.role == kHudTag) return off * sign;
                if (!in_range && !corners) return 0;
                if (anchor_addr && !tag_rects && c.role == kScreenTag) return 0;  // tagged only with the address
                // Six times the centre measured from the view's left edge. In a 320-wide view with
                // w = 0, x = 214 gives 1284, above 1280, and moves right, while 213 gives 1278 and
                // stays. A centre exactly on a third line does not move.
                const int64_t c6 = 3 * (int64_t(w) + 2 * (int64_t(x) - lvx));
                return c6 > 4 * int64_t(dw) ? off : c6 < 2 * int64_t(dw) ? -off : 0;
            };
            for (int t = 0; t < 40; ++t) {
                const int32_t x = near(r, {lvx, lvx + dw / 3, lvx + 2 * dw / 3, lvx + dw}, -200, 600);
                const int32_t w = near(r, {0, dw / 3, dw}, -4, 500);
                const int32_t want = shift(x, w);
                ASSERT_EQ(ws_nw_hud_shift(x, w), want) << "role " << c.role << " side " << c.side << " at " << x << "+" << w;
                shifted += want != 0;
                // Vertices: shifted by the shift of their extent, or by the anchor tag's side.
                const int32_t n = r.in(0, 4);
                int32_t xs[5], ms[5];  // the entries past n stay as they are
                for (int i = 0; i < 5; ++i) ms[i] = xs[i] = x + r.in(0, std::max(w, 0));
                ws_nw_hud_shift_vertices(xs, n);
                if (active && n > 0) {
                    // Without a tag the vertices move together by the shift of their bounding
                    // extent, so the shape is kept. With an anchor address set they are not moved
                    // by position at all; only the anchor tag still counts.
                    int32_t add_x = 0;
                    if (c.role == kHudTag) add_x = off >= 1 ? off * sign : 0;
                    else if (!anchor_addr) {
                        const int32_t a = *std::min_element(ms, ms + n), b = *std::max_element(ms, ms + n);
                        add_x = shift(a, b - a);
                    }
                    for (int i = 0; i < n; ++i) ms[i] += add_x;
                }
                ASSERT_EQ(std::vector<int32_t>(xs, xs + 5), std::vector<int32_t>(ms, ms + 5)) << "role " << c.role;
                // A full-screen rectangle.
                int32_t fx = lvx + r.in(-3, 1), fw = dw + r.in(-1, 4), fy = r.in(-2, 1), fh = dh + r.in(-2, 2);
                if (r.in(0, 3) == 0) fx = r.in(-100, 300), fw = r.in(0, 500);
                const int32_t ex = fx, ew = fw;
                const bool covers = fx <= lvx && fy <= 0 && fx + fw >= lvx + dw && fy + fh >= dh;
                const int32_t got = ws_expand_fullscreen_rect(&fx, &fw, fy, fh);
                // The rectangle must cover the whole view, and the command's role plays no part.
                // Both margins are added: with an offset of 53 and a width of 320, x = 0 becomes
                // -53 and the width 426.
                const bool wide = active && off > 0 && covers;
                ASSERT_EQ(got, wide ? 1 : 0) << fx << " " << fw << " " << fy << " " << fh;
                EXPECT_EQ(fx, wide ? ex - off : ex);
                EXPECT_EQ(fw, wide ? ew + 2 * off : ew);
                widened += wide;
                // A backdrop quad: corners near the view's edges, or off by a little.
                const int32_t bx0 = lvx + near(r, {0, 24, 25}, -40, 40), bx1 = lvx + dw - near(r, {0, 24, 25}, -40, 40);
                const int32_t by0 = r.in(-10, 10), by1 = by0 + near(r, {63, 64, 200}, 0, 300);
                const int32_t far = r.in(0, 1) ? -5000 : 5000;
                int32_t qx[5] = {bx0, bx1, bx0, bx1, far}, qy[5] = {by0, by0, by1, by1, -far};  // [4]: never read
                // Sometimes one corner is pushed out of line by about 24 or 25 pixels, the most a
                // corner may differ and the first value that is too much.
                if (r.in(0, 1)) qx[r.in(0, 3)] += (r.in(0, 1) ? 1 : -1) * near(r, {24, 25, 30}, 0, 100);
                if (r.in(0, 2) == 0) qy[r.in(0, 3)] += (r.in(0, 1) ? 1 : -1) * near(r, {24, 25, 30}, 0, 100);
                int32_t mq[5];
                std::copy(qx, qx + 5, mq);
                const int32_t x0 = *std::min_element(qx, qx + 4), x1 = *std::max_element(qx, qx + 4);
                const int32_t y0 = *std::min_element(qy, qy + 4), y1 = *std::max_element(qy, qy + 4);
                // A backdrop has to come within 24 pixels of both sides of the view and be at
                // least 64 lines high. A HUD anchor tag rules it out even when the shape fits.
                bool stretch = active && backdrop && c.role != kHudTag && off >= 1 && x0 <= lvx + 24 &&
                               x1 >= lvx + dw - 24 && y1 - y0 > 63;
                for (int i = 0; i < 4; ++i)
                    stretch = stretch && (qx[i] - x0 < 25 || x1 - qx[i] < 25) && (qy[i] - y0 < 25 || y1 - qy[i] < 25);
                if (stretch) {
                    // Scales about the centre of the view until its edges reach the outer ends of
                    // the margins. With a width of 320 and an offset of 53, x = 0 becomes 160 -
                    // 160 * 426 / 320 = -53 and x = 320 becomes 373.
                    const int32_t a = lvx + dw / 2;
                    for (int i = 0; i < 4; ++i) mq[i] = a + R(int64_t(mq[i] - a) * (dw + 2 * off), dw);
                }
                ASSERT_EQ(ws_nw_backdrop_stretch_quad(qx, qy), stretch ? 1 : 0) << "role " << c.role;
                EXPECT_EQ(std::vector<int32_t>(qx, qx + 5), std::vector<int32_t>(mq, mq + 5));
                stretched += stretch;
                if (HasFailure()) return;
            }
        }
        gpu_ws_set_manual_view_anchor(0, 0);
        gpu_ws_set_netplay_local_viewport(0, 0);
        gpu_ws_set_nw_left_hud_packet_range(0, 0);
    }
    // Minimum totals for the rarer paths, so that a change in the random choices cannot leave one
    // of them untested unnoticed.
    EXPECT_GT(lv_seen, 20);
    EXPECT_GT(view_seen, 10);
    EXPECT_GT(shifted, 1000);
    EXPECT_GT(stretched, 100);
    EXPECT_GT(widened, 100);
}

// Feedback spans and repeat parts against a brute-force reading of their
// rules over random sprites, views and margins, limits included.
TEST_F(Widescreen, FeedbackSpansAndRepeatPartsAgreeWithABruteForceReading) {
    Rng r{99};
    for (int t = 0; t < 20000; ++t) {
        const int32_t left = near(r, {0, 320, 1023, 1024}, -200, 1100), dw = near(r, {0, 1, 320, 1024, 1025}, -2, 1100);
        const int32_t m = near(r, {0, 1, 53, 2048, 2049}, -2, 2100);
        const int32_t x = near(r, {left, left + dw, -8192, 8192, -8193, 8193}, -9000, 9000);
        const int32_t w = near(r, {0, 1, 256, 257, dw}, -2, 400);
        const int32_t src = r.in(0, 1023);
        // Feedback spans: where the area's left and right edges fall inside the sprite.
        WsFeedbackSpan sp[2] = {{-1, -1, -1}, {-1, -1, -1}};
        std::vector<int32_t> want;
        if (w > 0 && dw > 0) {
            // Each triple is destination, source and width. The left edge must lie on a column of
            // the sprite, but the right edge may equal the sprite's end, since the last column
            // inside the view is then still covered. With x = -10, w = 340, src = 0, a view of 0
            // to 320 and m = 53, the spans are (-53, -43, 53) and (320, 330, 53).
            if (x <= left && left < x + w) want.insert(want.end(), {left - m, src + left - x - m, m});
            if (x < left + dw && left + dw <= x + w) want.insert(want.end(), {left + dw, src + left + dw - x, m});
        }
        const int32_t n = ws_feedback_rect_spans(x, w, src, left, dw, m, sp);
        ASSERT_EQ(n, int32_t(want.size() / 3)) << x << "+" << w << " area " << left << "+" << dw;
        std::vector<int32_t> got;
        for (int i = 0; i < n; ++i) got.insert(got.end(), {sp[i].dst_x, sp[i].src_x, sp[i].w});
        ASSERT_EQ(got, want);

        // Repeat parts: every copy x + k * period that meets [left - m, left + dw + m), cut to the two margins.
        const int32_t period = near(r, {1, 3, 16, 4096, 4097, 0}, -1, 5000);
        const int32_t cap = r.in(0, 3) ? kMaxRepeatCopies : r.in(0, 6);
        // Values outside these limits expect 0 parts, which is different from the -1 for a request
        // with too many copies or parts.
        const bool usable = w >= 1 && w <= 256 && x >= -8192 && x <= 8192 && m >= 1 && m <= 2048 && left < 1024 &&
                            dw >= 1 && dw <= 1024 && period >= 1 && period <= 4096;
        std::vector<int32_t> parts;
        int32_t expect = 0;
        if (usable) {
            std::vector<int64_t> copies;
            const int64_t lo = int64_t(left) - m, hi = int64_t(left) + dw + m;
            // Tries each column where a copy could start and still touch the range, from the one
            // whose last column is lo to hi - 1. The doubled remainder keeps the result
            // non-negative for columns left of x. The cap on the list only bounds the work for
            // tiny periods.
            for (int64_t c = lo - w + 1; c < hi && copies.size() <= 200; ++c)
                if (((c - x) % period + period) % period == 0) copies.push_back(c);
            // Copies lying wholly inside the view count toward this limit too, although they add
            // no part to either margin.
            if (copies.size() >= size_t(kMaxRepeatCopies)) {
                expect = -1;
            } else {
                for (const int64_t c : copies) {
                    const int64_t margins[2][2] = {{lo, left}, {int64_t(left) + dw, hi}};
                    for (const auto& mg : margins) {
                        // Cuts the copy to one margin; du is how far into the sprite the part
                        // begins. A copy at -60 of width 16, with a margin of -53 to 0, gives x =
                        // -53, width 9 and du = 7. A copy wider than the view can give a part in
                        // both margins.
                        const int64_t a = std::max(c, mg[0]), e = std::min(c + w, mg[1]);
                        if (e <= a) continue;
                        // A part that does not fit refuses the whole request instead of returning
                        // a shortened list. With a cap of 0 the answer is 0 only if no part is
                        // needed.
                        if (expect < 0 || expect >= cap) {
                            expect = -1;
                            break;
                        }
                        parts.insert(parts.end(), {int32_t(a), int32_t(e - a), int32_t(a - c)});
                        ++expect;
                    }
                    if (expect < 0) break;
                }
            }
        }
        // The parts gathered before a refusal are dropped, because nothing is read from the output
        // when the call returns -1.
        if (expect < 0) parts.clear();
        WsRepeatPart out[kMaxRepeatCopies];
        const int32_t k = ws_repeat_rect_parts(x, w, period, left, dw, m, out, cap);
        ASSERT_EQ(k, expect) << x << "+" << w << " every " << period << " area " << left << "+" << dw << " margin "
                             << m << " cap " << cap;
        got.clear();
        for (int i = 0; i < k; ++i) got.insert(got.end(), {out[i].x, out[i].w, out[i].du});
        ASSERT_EQ(got, parts);
    }
}

// Tiled strips against their rules: copies every period across the view
// before the squash, each drawn between its compressed edges.
TEST_F(Widescreen, TiledStripsAgreeWithTheirRules) {
    Restore restore;
    Rng r{5};
    const uint32_t node = kRam + 0x200;
    // A textured rectangle: colour and command, vertex, texture word with u = 8, and a size of 16
    // by 16. The strip's real position, size and u are passed to the call directly.
    const std::vector<uint32_t> sprite = {0x64808080, vtx(0, 50), 8, (16u << 16) | 16u};
    store(node, {0x04000000, sprite[0], sprite[1], sprite[2], sprite[3]});
    int32_t drawn = 0, near_limit = 0;
    for (int t = 0; t < 3000; ++t) {
        // 36:17 spreads a 320 view over 508 columns before the squash: with a period of 4 the copy count is
        // about the limit.
        const int32_t asp = r.in(0, 2), num = asp == 0 ? 16 : asp == 1 ? 21 : 36, den = asp == 2 ? 17 : 9;
        const int32_t width = r.in(0, 1) ? 320 : 256;
        gpu_ws_configure(num, den, 0, 0, 1);
        display(width);
        const bool small = r.in(0, 2) == 0;
        const int32_t anchor = near(r, {0, width / 2, width}, -100, 400), tw = small ? r.in(1, 4) : r.in(1, 256);
        // The small case pairs narrow tiles with periods up to 6 to produce many copies. The other
        // case can fall just below the tile width or above 4096, and both must be refused.
        const int32_t period = small ? r.in(tw, 6) : near(r, {tw, tw + 1, 4096}, tw, 4096);
        s_frame_count += 4;
        gpu_ws_tag_tiled_strip(node, anchor, period, tw);
        gpu_ws_set_current_command(node + 4, sprite.data(), uint32_t(sprite.size()));
        const int32_t x = r.in(-600, 900), w = near(r, {0, 16}, -3, 300), h = near(r, {0, 16}, -3, 300);
        const int32_t u = r.in(0, 255), cap = r.in(0, 4) ? kMaxStripCopies : r.in(0, 5);
        int32_t xn = 0, xd = 0;
        gpu_ws_squash(&xn, &xd);
        const auto compress = [&](int64_t v) { return anchor + R((v - anchor) * xn, xd); };
        std::vector<int32_t> want;
        int32_t expect = -1;
        if (w != 0 && h != 0 && period >= tw && period <= 4096) {  // other periods are refused
            // Undoes the squash for the two edges of the view, giving the range that has to be
            // filled before compression. With the anchor at 160 of 320 and a ratio of 3 to 4, the
            // range runs from 160 - 213 = -53 to 373.
            const int64_t L = anchor + (int64_t(0) - anchor) * xd / xn, Rt = anchor + (int64_t(width) - anchor) * xd / xn;
            const int64_t x0 = int64_t(x) - u;
            // Copies are numbered from x0, the place where u = 0 would fall. These divisions
            // truncate toward zero, so a negative quotient can be one too high; starting at q0 - 1
            // makes up for that, and q1 - q0 + 2 is the number of copies tried.
            const int64_t q0 = (L - x0) / period, q1 = (Rt - x0) / period;
            near_limit += q1 - q0 + 2 == kMaxStripCopies || q1 - q0 + 2 == kMaxStripCopies + 1;
            if (q1 - q0 + 2 <= kMaxStripCopies) {
                expect = 0;
                for (int64_t k = q0 - 1; k <= q1; ++k) {
                    const int64_t a = x0 + k * period, b = a + tw;
                    if (b < L || a > Rt) continue;
                    // Both edges are compressed and the width is their difference, so tiles that
                    // touch before the squash touch after it. A tile squeezed to nothing is
                    // skipped, and copies beyond cap are silently left out, where the repeat parts
                    // refuse the whole request.
                    const int32_t cl = compress(a), cr = compress(b);
                    if (cr - cl <= 0 || expect >= cap) continue;
                    want.insert(want.end(), {cl, cr - cl, 0, tw});
                    ++expect;
                }
            }
        }
        WsStripCopy c[kMaxStripCopies];
        const int32_t n = ws_tiled_strip(x, w, h, u, c, cap);
        ASSERT_EQ(n, expect) << num << ":9 w" << width << " anchor " << anchor << " period " << period << " tile " << tw
                             << " at " << x << " u " << u;
        std::vector<int32_t> got;
        for (int i = 0; i < n; ++i) got.insert(got.end(), {c[i].x, c[i].w, c[i].u0, c[i].u1});
        ASSERT_EQ(got, want);
        drawn += n > 0;
    }
    EXPECT_GT(drawn, 1000);
    EXPECT_GT(near_limit, 10);
    int32_t x = 0;
    WsStripCopy c[1];
    // No output array means refusal, even though the tag from the last round is still on the
    // packet.
    EXPECT_EQ(ws_tiled_strip(x, 16, 16, 0, nullptr, 1), -1);
    gpu_ws_set_current_command(node + 4, sprite.data(), uint32_t(sprite.size()));
    gpu_ws_tag_screen_prim(node, 100);  // a screen tag without a period is no strip
    EXPECT_EQ(ws_tiled_strip(x, 16, 16, 0, c, 1), -1);
}

// The drawing-area margin and the frame buffer a drawing area or a column
// belongs to, against their rules, over random drawing areas, display
// positions and states, frame-buffer lists and local viewports.
TEST_F(Widescreen, DrawAreaMarginsAndFrameBuffersFollowTheirRules) {
    Restore restore;
    Rng r{31};
    int32_t margins = 0, lv_seen = 0;
    for (int run = 0; run < 3000; ++run) {
        const int32_t mode = r.in(0, 4) ? 2 : 1, lv = r.in(0, 2) ? -1 : r.in(0, 1), n43 = r.in(0, 7) == 0;
        const int32_t width = r.in(0, 1) ? 320 : 256, height = r.in(0, 5) ? 240 : 0;
        gpu_ws_configure(r.in(0, 4) ? 16 : 4, r.in(0, 4) ? 9 : 3, 0, 0, mode);
        display(width);
        vertical(height);
        const int32_t dx = r.in(0, 2) * 320, dy = r.in(0, 2) ? 0 : 256;
        gp1(0x05000000 | (uint32_t(dy) << 10) | uint32_t(dx));
        // The low bits keep the width already set by display, so only the colour depth changes.
        if (r.in(0, 7) == 0) gp1(0x08000010 | (width == 320 ? 1u : 0u));  // 24-bit
        if (r.in(0, 7) == 0) gp1(0x03000001);                              // off
        gpu_ws_set_netplay_local_viewport(lv >= 0, lv > 0);
        for (int f = 0; f < 2; ++f) {
            if (lv >= 0) {
                gp0(0xE3000000u | uint32_t(dx)), gp0(0xE4000000u | (511u << 10) | uint32_t(dx + width / 2 - 1));
                gp0(0xE3000000u | uint32_t(dx + width / 2)), gp0(0xE4000000u | (511u << 10) | uint32_t(dx + width - 1));
            }
            gpu_vblank_tick();
        }
        s_native_43 = n43;
        gpu_ws_set_native_scene_predicate(n43 ? native_43 : nullptr);
        ws::view.fb_n = 0;
        // Up to five buffers are noted, most of them on multiples of 320. The others are off by up
        // to 20 columns, so their displayed columns overlap and the order of the list matters.
        for (int k = r.in(0, 5); k > 0; --k) gpu_ws_note_frame_buffer(r.in(0, 3) * 320 + (r.in(0, 3) ? 0 : r.in(1, 20)));
        // The drawing area, near the display's and the local view's edges.
        const int32_t left = std::clamp(near(r, {dx, dx + width / 2, dx + width, 0, 320, 640}, 0, 1023), 0, 1023);
        const int32_t right = std::clamp(near(r, {dx - 1, dx + width / 2 - 1, dx + width, left, left - 1}, 0, 1023), 0, 1023);
        const int32_t top = std::clamp(near(r, {dy, dy + 240, 0}, 0, 511), 0, 511);
        const int32_t bottom = std::clamp(near(r, {dy - 1, dy, top, top - 1, 511}, 0, 511), 0, 511);
        gp0(0xE3000000u | (uint32_t(top) << 10) | uint32_t(left));
        gp0(0xE4000000u | (uint32_t(bottom) << 10) | uint32_t(right));

        GpuDisplayInfo di{};
        gpu_get_display_info(&di);
        int32_t bx = 0, half = 0;
        const bool layout = ws_local_viewport_layout(&bx, &half, nullptr, nullptr) != 0;
        lv_seen += layout;
        // Against the local view only the columns have to overlap, while the display test just
        // below also compares the lines. A display that is off or in 24-bit colour does not count
        // as a target.
        const bool in_lv = layout && half > 0 && di.height > 0 && right >= bx && left < bx + half && bottom >= top;
        const bool on_display = !di.depth24 && !di.disabled && di.width > 0 && di.height > 0 && right >= di.display_x &&
                                left < di.display_x + di.width && bottom >= di.display_y &&
                                top < di.display_y + di.height;
        bool fb = false;
        // A listed buffer counts only if the area starts exactly at its base; overlapping it is
        // not enough.
        for (int32_t k = 0; k < ws::view.fb_n; ++k) fb = fb || ws::view.fb_base[k] == left;
        const int32_t off = ws_nw_configured_offset();
        const int32_t want = ws_native_wide_active() && off > 0 && (in_lv || on_display || fb) ? off : 0;
        const std::string where = "area " + std::to_string(left) + "," + std::to_string(top) + " - " +
                                  std::to_string(right) + "," + std::to_string(bottom) + " display " +
                                  std::to_string(di.display_x) + "," + std::to_string(di.display_y) + " lv " +
                                  std::to_string(layout);
        ASSERT_EQ(draw_area_wide_x_margin(), want) << where;
        margins += want > 0;
        int32_t base = -7;
        // -7 stands for no buffer and must be left in base on failure. The local view wins, and
        // while a local viewport is configured nothing else may answer, not even the display,
        // although the margin above accepts any of the three.
        const int32_t want_base = in_lv ? bx : lv >= 0 ? -7 : on_display ? di.display_x : fb ? left : -7;
        ASSERT_EQ(ws_draw_area_frame_buffer(&base), want_base != -7 ? 1 : 0) << where;
        ASSERT_EQ(base, want_base) << where;
        // The frame buffer holding a column: the first listed whose displayed columns hold it.
        const int32_t dw = ws_disp_w();
        for (int k = 0; k < 8; ++k) {
            const int32_t col = near(r, {0, 320, 640, dw, 320 + dw}, -5, 1100);
            int32_t want_fb = -7;
            // Walking the list backwards and overwriting leaves the lowest matching index, which
            // is the first one listed. The range is half open: a buffer at 320 that is 320 wide
            // holds columns 320 to 639.
            for (int32_t j = ws::view.fb_n - 1; j >= 0; --j)
                if (col >= ws::view.fb_base[j] && col < ws::view.fb_base[j] + dw) want_fb = ws::view.fb_base[j];
            int32_t got = -7;
            ASSERT_EQ(ws_frame_buffer_containing(col, &got), want_fb != -7 ? 1 : 0) << col;
            ASSERT_EQ(got, want_fb) << col;
        }
        gpu_ws_set_netplay_local_viewport(0, 0);
        gp1(0x03000000);
    }
    EXPECT_GT(margins, 300);
    EXPECT_GT(lv_seen, 100);
}

// A shared split-screen item is drawn twice only for rectangles and textured
// or untextured flat and shaded quads of four vertices, in anamorphic mode,
// with a local viewport configured, a split seen lately, its gate matching
// and no screen tag.
TEST_F(Widescreen, OnlySharedItemsOfRectanglesAndQuadsAreDrawnTwice) {
    Restore restore;
    const uint32_t ot = kRam, node = kRam + 0x300, left = kRam + 0x340, none = kRam + 0x380, gate = kRam + 0x900;
    // The box spans columns 150 to 170 and so crosses the split at 160, which makes it an item of
    // both halves. The one below ends at 40, and the third is never linked into the table.
    const std::vector<uint32_t> box = {0x600000FF, vtx(150, 200), vtx(20, 10)};  // across the centre line
    const std::vector<uint32_t> side = {0x600000FE, vtx(20, 200), vtx(20, 10)};  // on the left half
    const std::vector<uint32_t> other = {0x600000FD, vtx(150, 200), vtx(20, 10)};
    store(ot, {node & 0xFFFFFF});
    store(node, {0x03000000 | (left & 0xFFFFFF), box[0], box[1], box[2]});
    store(left, {0x03FFFFFF, side[0], side[1], side[2]});
    store(none, {0x03FFFFFF, other[0], other[1], other[2]});
    enum After { kNothing, kSplitEnds, kViewportOff, kGateChanges };
    // after names a change made between the prepass and the query. Those cases expect the answer
    // to follow the state at drawing time, not the state the prepass saw.
    struct Case {
        const char* what;
        int32_t mode, lv, split, gate_values, tag;
        uint32_t packet;
        After after;
        bool twice;
    } cases[] = {
        {"shared item", 1, 1, 1, 0, 0, node, kNothing, true},
        {"native wide", 2, 1, 1, 0, 0, node, kNothing, false},
        {"no local viewport", 1, 0, 1, 0, 0, node, kNothing, false},
        {"no split lately", 1, 1, 0, 0, 0, node, kNothing, false},
        {"gate matches", 1, 1, 1, 1, 0, node, kNothing, true},
        {"gate does not match", 1, 1, 1, 2, 0, node, kNothing, false},
        {"screen-tagged", 1, 1, 1, 0, 1, node, kNothing, false},
        {"an item on one half", 1, 1, 1, 0, 0, left, kNothing, false},
        {"no item", 1, 1, 1, 0, 0, none, kNothing, false},
        {"the split ended since the prepass", 1, 1, 1, 0, 0, node, kSplitEnds, false},
        {"the local viewport went off since the prepass", 1, 1, 1, 0, 0, node, kViewportOff, false},
        {"the gate changed since the prepass", 1, 1, 1, 1, 0, node, kGateChanges, false},
    };
    const auto split = [&](bool on, int frames) {
        for (int f = 0; f < frames; ++f) {
            if (on) {
                gp0(0xE3000000), gp0(0xE4000000u | (511u << 10) | 159u);
                gp0(0xE3000000u | 160u), gp0(0xE4000000u | (511u << 10) | 319u);
            }
            gpu_vblank_tick();
        }
        gp0(0xE3000000), gp0(0xE4000000u | (511u << 10) | 1023u);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        gpu_ws_configure(16, 9, 0, 0, c.mode);
        gpu_ws_set_auto_ui_squash(1);
        gpu_ws_set_netplay_local_viewport(c.lv, 0);
        psx_write_word(gate, 5);
        const uint32_t values[2] = {5, 6};
        // The word at the gate holds 5. The pointer is to the 5 for a match and to the 6 behind it
        // for a mismatch, one value being passed in either case; address 0 means no gate.
        gpu_ws_set_local_viewport_state_gate(c.gate_values ? gate : 0, c.gate_values == 1 ? values : values + 1,
                                             c.gate_values ? 1 : 0);
        // The frames without a split must come first, so the split seen in the previous case is
        // forgotten before this case draws its own or none.
        split(false, 10);
        split(c.split != 0, 2);
        s_frame_count += 4;
        gpu_ws_begin_linked_list();
        gpu_ws_prepass_linked_list(ot);
        if (c.tag) gpu_ws_tag_screen_prim(node, 160);
        if (c.after == kSplitEnds) split(false, 9);
        if (c.after == kViewportOff) gpu_ws_set_netplay_local_viewport(0, 0);
        if (c.after == kGateChanges) psx_write_word(gate, 6);
        const std::vector<uint32_t>& words = c.packet == node ? box : c.packet == left ? side : other;
        gpu_ws_set_current_command(c.packet + 4, words.data(), uint32_t(words.size()));
        // Makes sure the refusal below comes from the box not being shared, since a box that was
        // never recognised as an item would give the same 0.
        if (c.packet == left) {  // an interface item, but not one of both halves
            int32_t a = 0, ay = 0;
            bool shared = true;
            ASSERT_TRUE(ws::auto_ui_item(&a, &ay, &shared));
            ASSERT_FALSE(shared);
        }
        for (uint32_t op = 0; op < 256; ++op) {
            // Commands 0x60 to 0x7F are rectangles. In 0x28 to 0x3F, bit 3 marks four vertices, so
            // 0x28 to 0x2F and 0x38 to 0x3F count while the triangles of 0x30 to 0x37 do not.
            const bool kind = (op >= 0x60 && op < 0x80) || (op >= 0x28 && op < 0x40 && (op & 8));
            ASSERT_EQ(ws_shared_ui_twice(op), c.twice && kind ? 1 : 0) << std::hex << op;
        }
        gpu_ws_end_linked_list();
    }
    // Restore does not cover these three settings, so they are undone here.
    gpu_ws_set_local_viewport_state_gate(0, nullptr, 0);
    gpu_ws_set_netplay_local_viewport(0, 0);
    gpu_ws_set_auto_ui_squash(0);
}

// Without a host background packet or a view the command's view is the
// plain one: both margins the offset (0 outside native wide), no shift or
// paddings. Vertex x is read as a wide 16-bit value only with a host
// background ring: for its packets, and for world primitives in native wide.
TEST_F(Widescreen, ThePlainViewAndWhenVertexXIsWide) {
    Restore restore;
    const uint32_t node = kRam + 0x300, arena = kRam + 0x8000;
    const std::vector<uint32_t> rect = {0x60000000, vtx(10, 10), vtx(20, 20)};
    store(node, {0x03FFFFFF, rect[0], rect[1], rect[2]});
    // What a command without a source would read as its view words were it taken for a host packet: its
    // address wraps to the start of RAM.
    store(0x80000008, {7, 11, 13});
    for (const int n43 : {0, 1})
        for (const bool source : {true, false}) {
            gpu_ws_configure(16, 9, 0, 0, 2);
            s_native_43 = n43;
            gpu_ws_set_native_scene_predicate(n43 ? native_43 : nullptr);
            gpu_ws_set_current_command(source ? node + 4 : 0xFFFFFFFFu, rect.data(), 3);
            // The -9 in each slot shows whether all five view words are written, zeros included.
            int32_t v[5] = {-9, -9, -9, -9, -9};
            ws_view_packet(v);
            // The margin at 16:9 on a 320-wide display is 53 columns, and 0 while the scene is
            // shown as 4:3.
            const int32_t o = n43 ? 0 : 53;
            EXPECT_EQ(std::vector<int32_t>(v, v + 5), (std::vector<int32_t>{o, o, 0, 0, 0})) << n43 << source;
        }
    gpu_ws_set_native_scene_predicate(nullptr);
    // Of these cases only the one with a host ring, a world tag and native wide in effect reads x
    // as wide; taking away any one of the three gives 0.
    struct Case {
        bool arena, world, n43;
        int32_t wide;
    } cases[] = {
        {false, false, false, 0}, {false, true, false, 0}, {true, false, false, 0},
        {true, true, false, 1},   {true, true, true, 0},
    };
    for (const Case& c : cases) {
        // All the cases use the same packet, so a world tag from an earlier case has to age out
        // first or the untagged ones would inherit it.
        s_frame_count += 4;
        gpu_ws_configure(16, 9, 0, 0, 2);
        gpu_ws_bg2d_set_host_arena(c.arena ? arena : 0, c.arena ? 256 : 0);
        s_native_43 = c.n43;
        gpu_ws_set_native_scene_predicate(c.n43 ? native_43 : nullptr);
        if (c.world) gpu_ws_tag_world_primitive(node, 1);
        gpu_ws_set_current_command(node + 4, rect.data(), 3);
        EXPECT_EQ(ws_wide_vertex_x(), c.wide) << c.arena << c.world << c.n43;
    }
    gpu_ws_bg2d_set_host_arena(0, 0);
}

}  // namespace
