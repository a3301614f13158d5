// Placement of a frame's primitives at an in-between fraction, and the
// matching of flat screen elements between two frames.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "runtime/render/opengl/thread/fg_camfit.h"

void fg_view_motion(const FgCamView& v, double x, double rx[9], double full[9]);

namespace {

struct Entry {
    int32_t kx, ky;
    double sx, sy;
    uint32_t count;
};

// Open addressing keyed by a position rounded to 1/16 pixel.
class PosTable {
public:
    explicit PosTable(size_t least)
    {
        // A power of two, so that a mask can replace the modulo. Probing stops only at a free
        // slot, so callers ask for at least twice as many slots as they can have keys.
        size_t cap = 64;
        while (cap < least) cap *= 2;
        slots_.assign(cap, Entry{0, 0, 0, 0, 0});
    }
    // Finds or claims the entry of a key. A claimed entry still has count 0 and would pass for
    // free, so the caller must raise the count before the next lookup.
    Entry& at(int32_t kx, int32_t ky)
    {
        const size_t mask = slots_.size() - 1;
        size_t i = (uint32_t(kx) * 73856093u ^ uint32_t(ky) * 19349663u) & mask;
        while (slots_[i].count && (slots_[i].kx != kx || slots_[i].ky != ky)) i = (i + 1) & mask;
        if (!slots_[i].count) slots_[i].kx = kx, slots_[i].ky = ky;
        return slots_[i];
    }
    const Entry* find(int32_t kx, int32_t ky) const
    {
        const size_t mask = slots_.size() - 1;
        size_t i = (uint32_t(kx) * 73856093u ^ uint32_t(ky) * 19349663u) & mask;
        while (slots_[i].count) {
            if (slots_[i].kx == kx && slots_[i].ky == ky) return &slots_[i];
            i = (i + 1) & mask;
        }
        return nullptr;
    }

private:
    std::vector<Entry> slots_;
};

// How far a vertex's two whole-pixel places may stray from its exact motion.
constexpr double kSeenSlack = 1.0;

// Positions that round to the same sixteenth share a key: 10.03 gives 160, 10.04 gives 161.
int32_t key16(float v) { return int32_t(std::nearbyint(double(v) * 16)); }

// The states whose motion is computed from the vertex's own data; neighbours borrow theirs from
// these.
bool placed_state(uint8_t s) { return s == FG_CAMERA || s == FG_OBJECT; }

// Without a source identity a primitive cannot be paired by vertex, so the HUD matching below
// takes it as a flat screen element.
bool unsourced(const FgPrim& p) { return !p.src[0] && !p.src[1] && !p.src[2]; }

}  // namespace

extern "C" {

// Works in displacements from the second list's positions: camera and object vertices get theirs
// by projection, neighbours take them from a placed edge or else from their own primitives, then
// vertices at one position are averaged. Only the last loop adds them to xs and ys, because the
// steps before look vertices up by their original place. xs and ys need three floats per
// primitive, margins sixteen.
void fg_cam_place(const FgPrimList* list, FgCamFit* fit, const FgVert* verts, float* xs, float* ys, float* margins,
                  double x)
{
    if (margins) std::fill(margins, margins + 16, 0.0f);
    const uint32_t n = list->count, nv = 3 * n;
    for (uint32_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) xs[3 * i + k] = list->items[i].sx[k], ys[3 * i + k] = list->items[i].sy[k];
    // At the second list's own time, or without a fit, the recorded positions just written are the
    // result.
    if (x >= 1 || !fit->ok) return;
    x = std::max(x, 0.0);
    double rx[4][9], mm[4][9], xt[4][3];
    for (uint32_t v = 0; v < fit->views && v < 4; ++v) {
        double r[9];
        fg_view_motion(fit->view[v], x, rx[v], r);
        // Multiplies rx by the transpose of r, which undoes the whole rotation and applies the
        // part for x in one matrix; with t taken off before and x * t added after, a vertex goes
        // back to the first list and forward again to x.
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                mm[v][3 * i + j] = rx[v][3 * i] * r[3 * j] + rx[v][3 * i + 1] * r[3 * j + 1] + rx[v][3 * i + 2] * r[3 * j + 2];
        for (int k = 0; k < 3; ++k) xt[v][k] = x * fit->view[v].t[k];
    }
    std::vector<float> dx(nv, 0.0f), dy(nv, 0.0f);
    uint32_t clamped = 0, guessed = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const FgPrim& p = list->items[i];
        for (int k = 0; k < 3; ++k) {
            const FgVert& fv = verts[3 * i + k];
            if (!placed_state(fv.state)) continue;
            const double px = p.p[k][0], py = p.p[k][1], pz = p.p[k][2], h = p.h[k];
            double q[3];
            // An object vertex has a motion of its own and goes straight from its first place to
            // its present one; the view's camera motion is not applied to it.
            if (fv.state == FG_OBJECT) {
                q[0] = fv.first[0] + (px - fv.first[0]) * x;
                q[1] = fv.first[1] + (py - fv.first[1]) * x;
                q[2] = fv.first[2] + (pz - fv.first[2]) * x;
            } else {
                if (fv.view < 0 || uint32_t(fv.view) >= fit->views) continue;
                const double* m = mm[fv.view];
                const double* t = fit->view[fv.view].t;
                const double d[3] = {px - t[0], py - t[1], pz - t[2]};
                for (int c = 0; c < 3; ++c) q[c] = m[3 * c] * d[0] + m[3 * c + 1] * d[1] + m[3 * c + 2] * d[2] + xt[fv.view][c];
            }
            // Too near to divide by its depth: the vertex keeps a displacement of zero.
            if (pz < 1) continue;
            // Keeps the in-between depth from reaching zero or going behind the camera, where the
            // projection would blow up or flip: a vertex at depth 100 stops at 25, one at 40 stops
            // at 16.
            const double floor_z = std::max(0.25 * pz, 16.0);
            if (q[2] < floor_z) q[2] = floor_z, ++clamped;
            // The difference of two projections: the screen centre cancels out, and a vertex that
            // does not move keeps its recorded place exactly.
            double mx = h * q[0] / q[2] - h * px / pz, my = h * q[1] / q[2] - h * py / pz;
            // Both lists drew the vertex at whole pixels, each rounded its own
            // way: where the motion agrees with the two places seen, the
            // vertex goes that far between them, so that the generated frame
            // lies between the two real pictures and not a rounding off one.
            if (fv.matched) {
                // Seen at 100 and now drawn at 104, with x = 0.25: ox is -3, and it replaces a
                // computed -3.4 but not a computed -5, where the fit and the two pictures
                // disagree.
                const double ox = (fv.seen[0] - p.sx[k]) * (1 - x), oy = (fv.seen[1] - p.sy[k]) * (1 - x);
                if (std::fabs(ox - mx) <= kSeenSlack && std::fabs(oy - my) <= kSeenSlack) mx = ox, my = oy;
            }
            dx[3 * i + k] = float(mx);
            dy[3 * i + k] = float(my);
        }
    }
    // Neighbour vertices lying on a placed edge take the edge's displacement.
    std::vector<uint8_t> resolved(nv, 0);
    // The largest distance in pixels at which a neighbour still counts as lying on an edge; it
    // shrinks with each closer edge found.
    std::vector<float> best(nv, 0.75f);
    {
        // Neighbours are sorted into cells of 16 pixels, so that each placed edge tests only the
        // vertices in the cells its box covers and not the whole list.
        constexpr int32_t kLo = -64, kHi = 128, kSpan = kHi - kLo + 1;
        int32_t bx0 = kHi, by0 = kHi, bx1 = kLo, by1 = kLo;
        for (uint32_t v = 0; v < nv; ++v) {
            const int32_t bx = std::clamp(int32_t(std::floor(xs[v] / 16)), kLo, kHi);
            const int32_t by = std::clamp(int32_t(std::floor(ys[v] / 16)), kLo, kHi);
            bx0 = std::min(bx0, bx), by0 = std::min(by0, by), bx1 = std::max(bx1, bx), by1 = std::max(by1, by);
        }
        std::vector<std::vector<uint32_t>> grid(size_t(kSpan) * kSpan);
        bool any = false;
        for (uint32_t v = 0; v < nv; ++v) {
            if (verts[v].state != FG_NEIGHBOUR) continue;
            const double fx = std::floor(xs[v] / 16), fy = std::floor(ys[v] / 16);
            // Compared as floating point before the cast to a cell index, so a vertex outside the
            // grid or with a NaN position is dropped here and guessed later.
            if (!(fx >= bx0 && fx <= bx1 && fy >= by0 && fy <= by1)) continue;
            grid[size_t(int32_t(fy) - kLo) * kSpan + size_t(int32_t(fx) - kLo)].push_back(v);
            any = true;
        }
        for (uint32_t i = 0; any && i < n; ++i)
            for (int k = 0; k < 3; ++k) {
                const uint32_t a = 3 * i + k, b = 3 * i + (k + 1) % 3;
                if (!placed_state(verts[a].state) || !placed_state(verts[b].state)) continue;
                const double ex = xs[b] - xs[a], ey = ys[b] - ys[a], len2 = ex * ex + ey * ey;
                if (!(len2 >= 1)) continue;
                const int32_t gx0 = std::max(bx0, int32_t(std::floor(std::min(xs[a], xs[b]) / 16)));
                const int32_t gx1 = std::min(bx1, int32_t(std::floor(std::max(xs[a], xs[b]) / 16)));
                const int32_t gy0 = std::max(by0, int32_t(std::floor(std::min(ys[a], ys[b]) / 16)));
                const int32_t gy1 = std::min(by1, int32_t(std::floor(std::max(ys[a], ys[b]) / 16)));
                // A huge edge would walk a large part of the grid for little gain; above 4096
                // cells it is skipped.
                if (gx1 < gx0 || gy1 < gy0 || int64_t(gx1 - gx0 + 1) * (gy1 - gy0 + 1) > 4096) continue;
                for (int32_t gy = gy0; gy <= gy1; ++gy)
                    for (int32_t gx = gx0; gx <= gx1; ++gx)
                        for (uint32_t v : grid[size_t(gy - kLo) * kSpan + size_t(gx - kLo)]) {
                            // u is the place along the edge of the foot of the perpendicular. For
                            // an edge from (0,0) to (32,0) and a vertex at (8,0.5), u is 0.25 and
                            // the distance 0.5; with end displacements of 4 and 8 the vertex moves
                            // by 5.
                            const double u = ((xs[v] - xs[a]) * ex + (ys[v] - ys[a]) * ey) / len2;
                            if (!(u > 0 && u < 1)) continue;
                            const double qx = xs[a] + u * ex - xs[v], qy = ys[a] + u * ey - ys[v];
                            const double d = std::sqrt(qx * qx + qy * qy);
                            if (!(d < best[v])) continue;
                            best[v] = float(d);
                            dx[v] = float(dx[a] + (dx[b] - dx[a]) * u);
                            dy[v] = float(dy[a] + (dy[b] - dy[a]) * u);
                            resolved[v] = 1;
                        }
            }
    }
    // The rest are guessed from their own primitives, shared by position.
    uint32_t open = 0;
    for (uint32_t v = 0; v < nv; ++v) open += verts[v].state == FG_NEIGHBOUR && !resolved[v];
    if (open) {
        PosTable own(2 * size_t(open));
        for (uint32_t i = 0; i < n; ++i) {
            double mx = 0, my = 0;
            int m = 0;
            for (int k = 0; k < 3; ++k)
                if (placed_state(verts[3 * i + k].state) && !std::isnan(dx[3 * i + k]))
                    mx += dx[3 * i + k], my += dy[3 * i + k], ++m;
            // With no placed corner the primitive has no motion to offer; a neighbour that gets
            // none from any primitive stays where it is.
            if (!m) continue;
            mx /= m, my /= m;
            double spread = 0;
            for (int k = 0; k < 3; ++k)
                if (placed_state(verts[3 * i + k].state) && !std::isnan(dx[3 * i + k]))
                    spread = std::max(spread, (dx[3 * i + k] - mx) * (dx[3 * i + k] - mx) +
                                                  (dy[3 * i + k] - my) * (dy[3 * i + k] - my));
            for (int k = 0; k < 3; ++k) {
                const uint32_t v = 3 * i + k;
                if (verts[v].state != FG_NEIGHBOUR || resolved[v]) continue;
                // Primitives meeting at one position each add their mean displacement, and the
                // loop below hands all vertices there the same average, so the shared corner stays
                // closed.
                Entry& e = own.at(key16(xs[v]), key16(ys[v]));
                e.sx += mx, e.sy += my, ++e.count;
                // Counts guesses from primitives whose placed corners disagree, with one lying
                // more than a pixel from their mean (spread is a squared distance).
                if (spread > 1) ++guessed;
            }
        }
        for (uint32_t v = 0; v < nv; ++v)
            if (verts[v].state == FG_NEIGHBOUR && !resolved[v])
                if (const Entry* e = own.find(key16(xs[v]), key16(ys[v])))
                    dx[v] = float(e->sx / e->count), dy[v] = float(e->sy / e->count);
    }
    // Weld: vertices at one position in one view move together.
    PosTable weld(6 * size_t(n));
    // Puts the view into the top byte of the x key, so that vertices at the same place in two
    // views, which follow different cameras, are not averaged. Without the weld, triangles sharing
    // a corner could part and show cracks.
    auto weld_key = [&](uint32_t v) { return (int32_t(uint32_t(int32_t(verts[v].view)) << 24) ^ key16(xs[v])); };
    for (uint32_t v = 0; v < nv; ++v)
        if (verts[v].state) {
            Entry& e = weld.at(weld_key(v), key16(ys[v]));
            e.sx += dx[v], e.sy += dy[v], ++e.count;
        }
    // A second pass, because an average is complete only when every vertex at its position has
    // been added.
    for (uint32_t v = 0; v < nv; ++v)
        if (verts[v].state)
            if (const Entry* e = weld.find(weld_key(v), key16(ys[v])))
                dx[v] = float(e->sx / e->count), dy[v] = float(e->sy / e->count);
    // In this mode views below 15 % of the largest view's area stay still: beside one of 320 x 240
    // (76800), the limit is 11520, so one of 100 x 60 is not moved.
    if (fit->mode == 1) {
        double largest = 0, area[4] = {};
        for (uint32_t v = 0; v < fit->views && v < 4; ++v) {
            const float* a = fit->view[v].area;
            area[v] = double(a[2] - a[0]) * double(a[3] - a[1]);
            largest = std::max(largest, area[v]);
        }
        for (uint32_t v = 0; v < nv; ++v)
            if (verts[v].view >= 0 && verts[v].view < 4 && area[verts[v].view] < 0.15 * largest) dx[v] = dy[v] = 0;
    }
    fit->clamped = clamped, fit->guessed = guessed;
    for (uint32_t v = 0; v < nv; ++v) {
        const float x0 = xs[v], y0 = ys[v];
        xs[v] = x0 + dx[v], ys[v] = y0 + dy[v];
        const int8_t view = verts[v].view;
        if (!margins || view < 0 || uint32_t(view) >= fit->views || !verts[v].state || std::isnan(dx[v])) continue;
        const float* a = fit->view[view].area;
        float* mg = margins + 4 * view;
        // A vertex that lay on the view's edge, or within a pixel of it, and moved inward uncovers
        // a strip; the widest is kept per side. On a left edge of 0, a vertex going from 0 to 3
        // gives 3; outward moves give negative values and change nothing.
        if (x0 <= a[0] + 1) mg[0] = std::max(mg[0], x0 + dx[v] - a[0]);
        if (y0 <= a[1] + 1) mg[1] = std::max(mg[1], y0 + dy[v] - a[1]);
        if (x0 >= a[2] - 1) mg[2] = std::max(mg[2], a[2] - (x0 + dx[v]));
        if (y0 >= a[3] - 1) mg[3] = std::max(mg[3], a[3] - (y0 + dy[v]));
    }
}

// Pairs unsourced primitives of a and b in list order by hash and view, and writes only those that
// moved; the rest of xs and ys is left alone, so the caller must have filled both arrays before.
void fg_hud_lerp(const FgPrimList* a, const FgPrimList* b, float* xs, float* ys, double fraction, float max_move)
{
    if (!(fraction > 0 && fraction < 1) || !a || !b || !a->count) return;
    uint32_t cursor = 0;
    for (uint32_t i = 0; i < a->count; ++i) {
        const FgPrim& p = a->items[i];
        if (!unsourced(p) || cursor >= b->count) continue;
        const FgPrim* match = nullptr;
        uint32_t misses = 0, j = cursor;
        // Gives up after eight unsourced candidates that do not match. The cursor then stays put,
        // so an element missing from b does not cost the following ones their partners.
        for (; j < b->count && misses < 8; ++j) {
            const FgPrim& q = b->items[j];
            if (!unsourced(q)) continue;
            if (q.hash == p.hash && q.view_key == p.view_key) {
                match = &q;
                break;
            }
            ++misses;
        }
        if (!match) continue;
        // Searching on behind the match uses each element of b once and keeps the pairs in order,
        // so a row of equal glyphs is matched one to one.
        cursor = j + 1;
        bool within = true, moved = false;
        for (int k = 0; k < 3; ++k) {
            const float ddx = std::fabs(match->sx[k] - p.sx[k]), ddy = std::fabs(match->sy[k] - p.sy[k]);
            // One corner beyond max_move refuses the whole primitive; moving only the others would
            // distort it.
            within &= ddx <= max_move && ddy <= max_move;
            moved |= ddx != 0 || ddy != 0;
        }
        if (!within || !moved) continue;
        for (int k = 0; k < 3; ++k) {
            xs[3 * i + k] = float(p.sx[k] + (match->sx[k] - p.sx[k]) * fraction);
            ys[3 * i + k] = float(p.sy[k] + (match->sy[k] - p.sy[k]) * fraction);
        }
    }
}

// Flags the small elements of a that have a moved partner in b. It lets fg_hud_lerp place them
// halfway and looks for changed corners: one going from 10 to 12 comes back as 11 and sets the
// flag. flags needs one byte per primitive of a.
void fg_hud_match(const FgPrimList* a, const FgPrimList* b, uint8_t* flags, float max_move)
{
    if (!a || a->count == 0) return;
    std::memset(flags, 0, a->count);
    if (!b) return;
    std::vector<float> xs(3 * size_t(a->count)), ys(3 * size_t(a->count));
    for (uint32_t i = 0; i < a->count; ++i)
        for (int k = 0; k < 3; ++k) xs[3 * i + k] = a->items[i].sx[k], ys[3 * i + k] = a->items[i].sy[k];
    fg_hud_lerp(a, b, xs.data(), ys.data(), 0.5, max_move);
    for (uint32_t i = 0; i < a->count; ++i) {
        const FgPrim& p = a->items[i];
        const float w = std::max({p.sx[0], p.sx[1], p.sx[2]}) - std::min({p.sx[0], p.sx[1], p.sx[2]});
        const float h = std::max({p.sy[0], p.sy[1], p.sy[2]}) - std::min({p.sy[0], p.sy[1], p.sy[2]});
        // Larger elements are not flagged even if they moved; the negated test also leaves out NaN
        // sizes.
        if (!(w <= 48 && h <= 48)) continue;
        for (int k = 0; k < 3; ++k)
            if (!(xs[3 * i + k] == p.sx[k]) || !(ys[3 * i + k] == p.sy[k])) flags[i] = 1;
    }
}

}  // extern "C"
