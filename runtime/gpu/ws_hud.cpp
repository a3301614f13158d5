// HUD transforms: in anamorphic mode 2D parts are compressed toward an anchor
// (explicit HUD tag, screen tag, automatic UI item or the thirds rule); in
// native wide mode HUD parts are pushed outward and full-screen parts widened.
#include <algorithm>
#include <cmath>

#include "runtime/bus/memory.h"
#include "runtime/bus/mod_memory.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/ws_state.h"

namespace ws {
bool bg2d_view_layer_for(uint32_t source, int32_t v[5]);
int32_t bg2d_host_marker(uint32_t source);
const void* screen_tag_for_anamorphic();
void screen_tag_fields(const void* t, int32_t* anchor, int32_t stretch[4], int32_t* period, int32_t* width);
}  // namespace ws

namespace {

using namespace ws;

uint64_t s_transforms = 0;

// The area HUD coordinates are measured in: its left edge, width and height in game pixels. It is
// half the display while a local viewport is in use, otherwise the whole display.
struct Geo {
    int32_t lvx, dw, dh;
};

// For the whole display the left edge is 0 and not d.x, while a local viewport reports a left edge
// that includes the display's x. The width is never zero, because display() puts 320 in place of a
// missing width; ws_nw_backdrop_stretch_quad divides by it.
Geo geo() {
    int32_t bx = 0, w = 0;
    const Display d = display();
    if (ws_local_viewport_layout(&bx, &w, nullptr, nullptr)) return {bx, w, d.raw_h ? d.raw_h : 240};
    return {0, d.w, d.raw_h ? d.raw_h : 240};
}

// gpu_ws_configure leaves the ratio at 1/1 outside mode 1, so this is false in native wide mode.
bool squashing() { return cfg.xnum != cfg.xden && !gpu_ws_present_native_43(); }

// Extra scale for automatic UI items, applied to both axes on top of the horizontal compression.
// At 21:9 the ratio is 4/7, q is about 0.762 and the size about 0.873; at 16:9 the ratio is 3/4, q
// reaches 1 and the items keep their full height.
double ui_size() {
    if (cfg.mode == 2 || !cfg.auto_ui_proportional || cfg.xden < 1) return 1.0;
    const double q = cfg.xnum * (4.0 / 3.0) / cfg.xden;
    return q >= 1.0 ? 1.0 : std::sqrt(q);
}

// Compression and extra scale are multiplied before the one rounding, so the two steps do not add
// up their rounding errors.
int32_t ui_x(int32_t x, int32_t a, double b) {
    if (b >= 1.0) return ws_compress(x, a);
    return a + int32_t(std::lround(double(cfg.xnum) * (x - a) / cfg.xden * b));
}

// Turns the side of an explicit HUD anchor into an x coordinate: negative is the left edge, zero
// the centre, positive the right edge. The flag in projected tells the callers to move the part
// without narrowing it.
bool projected_anchor(int32_t* anchor, int32_t* projected) {
    int32_t side = 0;
    if (!squashing() || !ws_explicit_hud_anchor_ex(&side, projected)) return false;
    const Geo g = geo();
    *anchor = g.lvx + (side < 0 ? 0 : side == 0 ? g.dw / 2 : g.dw);
    return true;
}

// Equals (a - c) * (1 - ratio), with c the centre. A vertex already compressed about the centre
// lands where compression about a would have put it. At 3/4 in a 320 wide view the right edge
// gives 80 - 40 = 40, the left edge -40 and the centre 0.
int32_t projected_shift(int32_t a) {
    const Geo g = geo();
    const int32_t c = g.lvx + g.dw / 2;
    return (a - ws_round_div(int64_t(a) * cfg.xnum, cfg.xden)) - (c - ws_round_div(int64_t(c) * cfg.xnum, cfg.xden));
}

// An explicit HUD anchor in native wide mode belongs to the native-wide shift.
bool auto_ui_blocked() {
    if (cfg.mode == 2 && !gpu_ws_present_native_43() && ws_explicit_hud_anchor_ex(nullptr, nullptr)) return true;
    return psx_ws_prim_is_tagged() != 0;
}

int32_t sign(int32_t v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// The two copies of a shared split-screen item sit a quarter view left and
// right of its single anchor at the centre.
int32_t shared_ui_delta() {
    if (shared_ui_copy < 0) return 0;
    const int32_t dw = geo().dw;
    // With a width of 320 the left copy moves by 80 - 160 = -80 and the right one by 240 - 160 =
    // 80.
    return (shared_ui_copy ? 3 * dw : dw) / 4 - dw / 2;
}

}  // namespace

namespace ws {
// Negative means no copy is being drawn, 0 selects the left copy and any other value the right
// one. The value stays in force for each later transform until ws_set_shared_ui_copy changes it.
int32_t shared_ui_copy = -1;
uint64_t auto_ui_transforms() { return s_transforms; }
}  // namespace ws

extern "C" {

// Rounds to the nearest integer with halves away from zero, so results mirror around zero: 5 / 2
// gives 3 and -5 / 2 gives -3. A divisor of zero or less returns n unscaled instead of dividing.
int32_t ws_round_div(int64_t n, int64_t d) {
    if (d <= 0) return int32_t(n);
    const int64_t s = n < 0 ? -1 : 1;
    return int32_t((n + s * (d / 2)) / d);
}

// The anchor itself does not move. At 3/4 about 160, x = 0 becomes 160 - 120 = 40.
int32_t ws_compress(int32_t x, int32_t anchor) {
    return anchor + ws_round_div(int64_t(x - anchor) * cfg.xnum, cfg.xden);
}

// The lower limit keeps thin parts visible: at 3/8 a width of 1 would round to (3 + 4) / 8 = 0.
int32_t ws_scaled_width(int32_t w) { return std::max(1, (w * cfg.xnum + cfg.xden / 2) / cfg.xden); }

uint64_t gpu_ws_auto_ui_transforms(void) { return s_transforms; }

// An explicit HUD anchor wins over the automatic item, and a part with neither returns 0 with its
// coordinates untouched. Unlike the quad and rectangle versions, this one has no size test.
int32_t ws_auto_ui_transform_part(int32_t* xs, int32_t* ys, int32_t n) {
    int32_t A = 0, proj = 0;
    if (projected_anchor(&A, &proj)) {
        for (int32_t i = 0; i < n; ++i) xs[i] = proj ? xs[i] + projected_shift(A) : ws_compress(xs[i], A);
        return 1;
    }
    if (auto_ui_blocked()) return 0;
    int32_t Ay = 0;
    if (!auto_ui_item(&A, &Ay)) return 0;
    const double b = ui_size();
    for (int32_t i = 0; i < n; ++i) {
        xs[i] = ui_x(xs[i], A, b) + shared_ui_delta();
        // The height shrinks by the extra scale alone, about the item's own Ay, since the
        // horizontal ratio has no vertical counterpart.
        if (b < 1.0) ys[i] = Ay + int32_t(std::lround((ys[i] - Ay) * b));
    }
    // Counts automatic items only; the explicit anchor path returns before this.
    ++s_transforms;
    return 1;
}

int32_t ws_auto_ui_transform_quad(int32_t xs[4], int32_t ys[4]) {
    int32_t A = 0, proj = 0;
    if (projected_anchor(&A, &proj)) {
        for (int i = 0; i < 4; ++i) xs[i] = proj ? xs[i] + projected_shift(A) : ws_compress(xs[i], A);
        return 1;
    }
    if (auto_ui_blocked()) return 0;
    // The size test needs an axis-aligned quad, so a rotated one goes straight to the item lookup.
    if (ws_axis_aligned_quad(xs, ys)) {
        const Geo g = geo();
        const int32_t x0 = *std::min_element(xs, xs + 4), x1 = *std::max_element(xs, xs + 4);
        const int32_t y0 = *std::min_element(ys, ys + 4), y1 = *std::max_element(ys, ys + 4);
        // Backgrounds and large panels are not UI items. In a 320 by 240 view this rejects a quad
        // that covers the view, or one both wider than 160 and taller than 60.
        if ((x0 <= g.lvx && x1 >= g.lvx + g.dw && y0 <= 0 && y1 >= g.dh) ||
            (x1 - x0 > g.dw / 2 && y1 - y0 > g.dh / 4))
            return 0;
    }
    int32_t Ay = 0;
    if (!auto_ui_item(&A, &Ay)) return 0;
    const double b = ui_size();
    for (int i = 0; i < 4; ++i) {
        xs[i] = ui_x(xs[i], A, b) + shared_ui_delta();
        if (b < 1.0) ys[i] = Ay + int32_t(std::lround((ys[i] - Ay) * b));
    }
    ++s_transforms;
    return 1;
}

// Changes the rectangle in place and returns 1, or returns 0 and leaves all four values as they
// were. An empty width is refused first, because the width helpers below would turn it into 1.
int32_t ws_auto_ui_transform_rect(int32_t* x, int32_t* y, int32_t* w, int32_t* h) {
    if (*w <= 0) return 0;
    int32_t A = 0, proj = 0;
    if (projected_anchor(&A, &proj)) {
        // A projected part keeps its width and is only moved.
        if (proj) {
            *x += projected_shift(A);
        } else {
            *x = ws_compress(*x, A);
            *w = ws_scaled_width(*w);
        }
        return 1;
    }
    if (auto_ui_blocked()) return 0;
    const Geo g = geo();
    if ((*x <= g.lvx && *x + *w >= g.lvx + g.dw && *y <= 0 && *y + *h >= g.dh) || (*w > g.dw / 2 && *h > g.dh / 4))
        return 0;
    int32_t Ay = 0;
    if (!auto_ui_item(&A, &Ay)) return 0;
    const double b = ui_size();
    if (b >= 1.0) {
        *x = A + shared_ui_delta() + ws_round_div(int64_t(*x - A) * cfg.xnum, cfg.xden);
        *w = ws_scaled_width(*w);
    } else {
        // Both edges are transformed and the size is taken from their difference, so rectangles of
        // one item that touch before scaling still touch afterwards. The copy offset is added
        // after scaling and is therefore not compressed itself.
        const int32_t x0 = ui_x(*x, A, b), x1 = ui_x(*x + *w, A, b);
        const int32_t y0 = int32_t(std::lround((*y - Ay) * b)), y1 = int32_t(std::lround((*y + *h - Ay) * b));
        *x = x0 + shared_ui_delta();
        *w = std::max(1, x1 - x0);
        *y = Ay + y0;
        *h = std::max(1, y1 - y0);
    }
    ++s_transforms;
    return 1;
}

// Tells whether a primitive belongs to an item shared by both halves of a split screen and so
// needs one copy per half. It changes nothing; the copy is chosen through ws_set_shared_ui_copy.
int32_t ws_shared_ui_twice(uint32_t op) {
    // GP0 opcodes 0x60 to 0x7F are rectangles. In the polygon range, bit 3 marks four vertices, so
    // triangles are left out.
    const bool rect = op >= 0x60 && op < 0x80, quad = op >= 0x28 && op < 0x40 && (op & 0x08);
    if (!(rect || quad) || !cfg.lv_cfg || cfg.mode == 2 || !split_ages_recent()) return 0;
    // A configured state gate must hold; without one the split alone decides.
    if (cfg.lv_gate_addr && cfg.lv_gate_count && !ws_local_viewport_gate_matches()) return 0;
    if (psx_ws_prim_is_tagged()) return 0;
    int32_t A = 0, Ay = 0;
    bool shared = false;
    return auto_ui_item(&A, &Ay, &shared) && shared ? 1 : 0;
}

void ws_set_shared_ui_copy(int32_t copy) { shared_ui_copy = copy; }

// Tries the tag anchor, then the explicit or automatic UI rules, then the thirds rule. The result
// is the new width, and 0 means the sprite is unchanged; ws_scaled_width never returns 0, so the
// two cannot be confused.
int32_t ws_sprt_fixed_transform(int32_t* x, int32_t* y, int32_t w, int32_t h) {
    if (!squashing()) return 0;
    int32_t A = 0;
    if (ws_tagged_anchor(&A)) {
        *x = ws_compress(*x, A);
        return ws_scaled_width(w);
    }
    int32_t ww = w, hh = h;
    if (ws_auto_ui_transform_rect(x, y, &ww, &hh)) return ww;
    if (cfg.hud_sprt) {
        const Geo g = geo();
        // Six times the distance from the view's left edge to the sprite's centre, which keeps
        // thirds and half pixels exact. With a 320 wide view and a 16 wide sprite, x = 98 gives
        // 636, below 640, and anchors left; x = 99 gives 642 and anchors at the centre.
        const int64_t e = 6 * int64_t(*x) + 3 * int64_t(w) - 6 * int64_t(g.lvx);
        A = g.lvx + (e < 2 * int64_t(g.dw) ? 0 : e <= 4 * int64_t(g.dw) ? g.dw / 2 : g.dw);
        *x = ws_compress(*x, A);
        return ws_scaled_width(w);
    }
    return 0;
}

int32_t ws_screen_transform_quad(int32_t xs[4]) {
    const void* t = screen_tag_for_anamorphic();
    if (!t) return 0;
    int32_t anchor = 0, s[4];
    screen_tag_fields(t, &anchor, s, nullptr, nullptr);
    // A stretch range maps s[0]..s[1] linearly between its two ends, each compressed about its own
    // anchor in s[2] and s[3]. With 0, 320, 0, 320 both ends stay put and the part keeps its full
    // width. An empty range falls back to the single anchor.
    if (s[0] < s[1]) {
        const int32_t L = ws_compress(s[0], s[2]);
        const int32_t S = ws_compress(s[1], s[3]) - L;
        for (int i = 0; i < 4; ++i) xs[i] = L + ws_round_div(int64_t(xs[i] - s[0]) * S, s[1] - s[0]);
    } else {
        for (int i = 0; i < 4; ++i) xs[i] = ws_compress(xs[i], anchor);
    }
    return 1;
}

// Returns -1 when the strip cannot be tiled, otherwise the number of copies written, which can be
// 0. The repeat period and the anchor come from the screen tag.
int32_t ws_tiled_strip(int32_t x, int32_t w, int32_t h, int32_t u, WsStripCopy* out, int32_t cap) {
    if (w == 0 || h == 0 || !out) return -1;
    const void* t = screen_tag_for_anamorphic();
    if (!t) return -1;
    int32_t A = 0, stretch[4], p = 0, tag_w = 0;
    screen_tag_fields(t, &A, stretch, &p, &tag_w);
    if (p < 1) return -1;
    const Geo g = geo();
    // The view's ends in the game's coordinates before compression.
    const int64_t L = A + (int64_t(g.lvx) - A) * cfg.xden / cfg.xnum;
    // Dividing by the ratio undoes the compression. At 3/4 about 160 in a 320 wide view, L is -53
    // and R is 373, which compress back to 0 and 320.
    const int64_t R = A + (int64_t(g.lvx) + g.dw - A) * cfg.xden / cfg.xnum;
    int32_t tw = w, u0 = u;
    // A width in the tag replaces the sprite's own. Moving x back by u makes each copy start at
    // texture column 0 without shifting the pattern.
    if (tag_w > 0) {
        tw = tag_w;
        x -= u;
        u0 = 0;
    }
    const int64_t q0 = (L - x) / p, q1 = (R - x) / p;
    // The loop below runs q1 - q0 + 2 times.
    if (q1 - q0 + 2 > kMaxStripCopies) return -1;
    int32_t n = 0;
    // Starts one copy early because integer division truncates toward zero. With L - x = -53 and a
    // period of 64, q0 is 0, yet copy -1 covers -64 to 0 and is needed. Copies outside the view
    // are dropped by the range test.
    for (int64_t k = q0 - 1; k <= q1; ++k) {
        const int64_t left = x + k * p, right = left + tw;
        if (right < L || left > R) continue;
        // Compressing each edge on its own makes a copy's right edge round to the same pixel as
        // the next copy's left edge when the width equals the period.
        const int32_t cl = ws_compress(int32_t(left), A), cr = ws_compress(int32_t(right), A);
        if (cr - cl <= 0 || n >= cap) continue;
        out[n++] = WsStripCopy{cl, cr - cl, u0, u0 + tw};
    }
    return n;
}

// Native wide.

void gpu_ws_set_nw_hud_corners(int32_t on) { cfg.nw_hud_corners = on != 0; }
void gpu_ws_set_nw_hud_tag_rects(int32_t on) { cfg.nw_hud_tag_rects = on != 0; }
// The range is half open and masked like the command source it is compared with. It has no effect
// unless lo is below hi.
void gpu_ws_set_nw_left_hud_packet_range(uint32_t lo, uint32_t hi) {
    cfg.nw_left_lo = lo & kAddrMask;
    cfg.nw_left_hi = hi & kAddrMask;
}
void gpu_ws_set_nw_backdrop(int32_t on) { cfg.nw_backdrop = on != 0; }

// Returns how far a part moves outward, negative to the left. A role comes first, then an explicit
// anchor, then the part's position on screen.
int32_t ws_nw_hud_shift(int32_t x, int32_t w) {
    if (!ws_native_wide_active()) return 0;
    const int32_t off = ws_nw_configured_offset();
    if (off <= 0) return 0;
    const int32_t role = ws_role_hud_side();
    if (role != 0) {
        int32_t v[5] = {};
        const int32_t shift = ws_view_enabled() && ws_view_current(v) ? v[2] : 0;
        // A part with a role also takes off the current view's shift in v[2], which the explicit
        // anchor branch does not.
        return off * role - shift;
    }
    int32_t side = 0;
    if (ws_explicit_hud_anchor_ex(&side, nullptr)) return off * sign(side);
    const uint32_t src = cmd.source & kAddrMask;
    // The source has to be checked for presence first, since the no-source value would look like
    // an ordinary address once masked.
    const bool left_range = command_has_source() && cfg.nw_left_lo < cfg.nw_left_hi && src >= cfg.nw_left_lo &&
                            src < cfg.nw_left_hi;
    // The packet range merely stands in for nw_hud_corners here; the thirds test below still picks
    // the side.
    if (!left_range && !cfg.nw_hud_corners) return 0;
    if (cfg.anchor_addr && !cfg.nw_hud_tag_rects && psx_ws_prim_is_tagged()) return 0;
    const Geo g = geo();
    // Six times the centre's distance from the left edge, compared with 2 and 4 widths to split
    // the view into thirds. A 16 wide part at x = 8 in a 320 wide view gives 96, below 640, and
    // moves left.
    const int64_t c6 = 3 * (int64_t(w) + 2 * (int64_t(x) - g.lvx));
    if (c6 > 4 * int64_t(g.dw)) return off;
    if (c6 < 2 * int64_t(g.dw)) return -off;
    return 0;
}

void ws_nw_hud_shift_vertices(int32_t* xs, int32_t n) {
    if (!ws_native_wide_active() || n <= 0) return;
    int32_t side = 0;
    const int32_t off = ws_nw_configured_offset();
    if (ws_explicit_hud_anchor_ex(&side, nullptr)) {
        if (off >= 1)
            for (int32_t i = 0; i < n; ++i) xs[i] += off * sign(side);
        return;
    }
    // Once a tag address is configured, vertices move through an explicit anchor or not at all.
    if (cfg.anchor_addr) return;
    const int32_t lo = *std::min_element(xs, xs + n), hi = *std::max_element(xs, xs + n);
    // The bounding range is judged as one rectangle, so all vertices move by the same amount and
    // the shape is kept.
    const int32_t s = ws_nw_hud_shift(lo, hi - lo);
    for (int32_t i = 0; i < n; ++i) xs[i] += s;
}

// How far the current draw area may be widened on each side. It is 0 for an area that is neither
// shown nor a noted frame buffer, such as an off-screen texture target.
int32_t draw_area_wide_x_margin(void) {
    if (!ws_native_wide_active()) return 0;
    const int32_t off = ws_nw_configured_offset();
    if (off <= 0) return 0;
    GpuDrawArea a{};
    gpu_get_draw_area(&a);
    const Display d = display();
    int32_t bx = 0;
    if (draw_area_in_local_viewport(a, d, &bx))
        return off;
    if (draw_area_on_display(a, d))
        return off;
    for (int32_t i = 0; i < view.fb_n; ++i)
        if (view.fb_base[i] == a.left) return off;
    return 0;
}

// Fills out with the columns revealed left and right, the picture's shift, and the columns left
// unfilled on each side. The sources are tried in order: host packet, background layer, sampled
// view, then a centred view.
void ws_view_packet(int32_t out[5]) {
    const int32_t o = ws_native_wide_active() ? ws_nw_configured_offset() : 0;
    if (const int32_t marker = command_has_source() ? bg2d_host_marker(cmd.source) : 0) {
        // A host background packet carries its own view in its slot's words 3
        // to 5, past the words the GPU takes for the sprite.
        const uint32_t a = cmd.source & kAddrMask;
        const uint32_t w3 = psx_read_word(a + 12);
        out[2] = marker == 2 ? int32_t(int16_t(w3 & 0xFFFF)) : int32_t(w3);
        out[3] = int32_t(psx_read_word(a + 16));
        out[4] = int32_t(psx_read_word(a + 20));
        // Revealed and unfilled columns together make 2 * o. With o = 53, a shift of 10 and 5
        // unfilled on the right, this gives 63 left and 38 right.
        out[0] = out[2] + o - out[3];
        out[1] = 2 * o - out[4] - (out[2] + o);
        return;
    }
    if (ws_view_enabled() && ((command_has_source() && bg2d_view_layer_for(cmd.source, out)) || ws_view_current(out)))
        return;
    out[0] = out[1] = o;
    out[2] = out[3] = out[4] = 0;
}

// vertex_x asks this to choose between a full 16-bit x and the GPU's 11-bit one.
int32_t ws_wide_vertex_x(void) {
    if (!ws_bg2d_arena_configured()) return 0;
    if (ws_bg2d_host_packet()) return 1;
    return ws_native_wide_active() && ws_tagged_world_primitive();
}

// When a copied rectangle covers an edge of the view, this adds a span of m columns just outside
// that edge, taken from the source columns that continue the picture. A rectangle of exactly the
// view's width yields both spans.
int32_t ws_feedback_rect_spans(int32_t x, int32_t w, int32_t src_x, int32_t left, int32_t dw, int32_t m,
                               WsFeedbackSpan spans[2]) {
    if (w <= 0 || dw <= 0) return 0;
    int32_t n = 0;
    if (left >= x && left < x + w) spans[n++] = WsFeedbackSpan{left - m, src_x + left - x - m, m};
    const int32_t right = left + dw;
    if (right > x && right <= x + w) spans[n++] = WsFeedbackSpan{right, src_x + right - x, m};
    return n;
}

// Lists the pieces of a repeating rectangle that fall in the two margins, each with its offset
// into the copy. Returns 0 for arguments out of range and -1 when there are too many copies or
// pieces; after -1 out may already hold some entries.
int32_t ws_repeat_rect_parts(int32_t x, int32_t w, int32_t period, int32_t left, int32_t view_w, int32_t m,
                             WsRepeatPart* out, int32_t cap) {
    if (w < 1 || w > 256 || x < -8192 || x > 8192 || m < 1 || m > 2048 || left >= 1024 || view_w < 1 ||
        view_w - 1 >= 1024 || period < 1 || period > 4096)
        return 0;
    // Copies at x + k * period that reach into [left - m, left + view_w + m).
    const auto floor_div = [](int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
    // The first copy whose right edge passes the left margin's start. With x = 0, width and period
    // 64, a 320 wide view at 0 and m = 53, k0 is -1 and k1 is 5; copy -1 yields x = -53, width 53,
    // offset 11.
    const int64_t k0 = floor_div(int64_t(left) - m - w - x, period) + 1;
    const int64_t k1 = -floor_div(-(int64_t(left) + view_w + m - x), period) - 1;
    if (k1 - k0 + 1 >= kMaxRepeatCopies) return -1;
    const int32_t margins[2][2] = {{left - m, left}, {left + view_w, left + view_w + m}};
    int32_t n = 0;
    for (int64_t k = k0; k <= k1; ++k) {
        const int32_t c = int32_t(x + k * period);
        for (const auto& mg : margins) {
            const int32_t s = std::max(c, mg[0]), e = std::min(c + w, mg[1]);
            if (e <= s) continue;
            if (n >= cap) return -1;
            out[n++] = WsRepeatPart{s, e - s, s - c};
        }
    }
    return n;
}

int32_t ws_frame_buffer_containing(int32_t x, int32_t* base) {
    const int32_t dw = ws_disp_w();
    for (int32_t i = 0; i < view.fb_n; ++i)
        if (x >= view.fb_base[i] && x < view.fb_base[i] + dw) {
            *base = view.fb_base[i];
            return 1;
        }
    return 0;
}

// Tests in the same order as ws_nw_sync_target, so both settle on the same buffer. With a local
// viewport configured, nothing outside it is accepted.
int32_t ws_draw_area_frame_buffer(int32_t* base) {
    GpuDrawArea a{};
    gpu_get_draw_area(&a);
    const Display d = display();
    int32_t bx = 0;
    if (draw_area_in_local_viewport(a, d, &bx)) {
        *base = bx;
        return 1;
    }
    if (cfg.lv_cfg) return 0;
    if (draw_area_on_display(a, d)) {
        *base = d.x;
        return 1;
    }
    for (int32_t i = 0; i < view.fb_n; ++i)
        if (view.fb_base[i] == a.left) {
            *base = a.left;
            return 1;
        }
    return 0;
}

int32_t ws_expand_fullscreen_rect(int32_t* x, int32_t* w, int32_t y, int32_t h) {
    if (!ws_native_wide_active()) return 0;
    const int32_t off = ws_nw_configured_offset();
    const Geo g = geo();
    // Only a rectangle covering the whole view is widened. With an offset of 53, x = 0 and w = 320
    // become -53 and 426.
    if (off <= 0 || !(*x <= g.lvx && y <= 0 && *x + *w >= g.lvx + g.dw && y + h >= g.dh)) return 0;
    *x -= off;
    *w += 2 * off;
    return 1;
}

int32_t ws_nw_backdrop_stretch_quad(int32_t xs[4], const int32_t ys[4]) {
    if (!ws_native_wide_active() || !cfg.nw_backdrop || ws_explicit_hud_anchor_ex(nullptr, nullptr)) return 0;
    const int32_t off = ws_nw_configured_offset();
    if (off < 1) return 0;
    const Geo g = geo();
    const int32_t x0 = *std::min_element(xs, xs + 4), x1 = *std::max_element(xs, xs + 4);
    const int32_t y0 = *std::min_element(ys, ys + 4), y1 = *std::max_element(ys, ys + 4);
    if (x0 > g.lvx + 24 || x1 < g.lvx + g.dw - 24 || y1 - y0 <= 63) return 0;
    // Each vertex must lie within 24 pixels of a corner of the bounding box, which keeps skewed
    // quads and other shapes from being stretched.
    for (int i = 0; i < 4; ++i)
        if (!((xs[i] - x0 < 25 || x1 - xs[i] < 25) && (ys[i] - y0 < 25 || y1 - ys[i] < 25))) return 0;
    const int32_t a = g.lvx + g.dw / 2;
    // Scales about the view's centre. With dw = 320 and an offset of 53, x = 0 becomes 160 - 213 =
    // -53, the left end of the wide picture.
    for (int i = 0; i < 4; ++i) xs[i] = a + ws_round_div(int64_t(xs[i] - a) * (g.dw + 2 * off), g.dw);
    return 1;
}

}  // extern "C"
