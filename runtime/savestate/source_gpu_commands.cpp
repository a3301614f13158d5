// The reference model's command processor: at most one FIFO head per pass,
// started only while the draw-time budget is not negative, its cost charged
// as the reference core's GPU would be busy with it.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "runtime/savestate/source_gpu_runtime.h"

namespace source_gpu_model {

namespace {

// Takes words from the front of the queue, updates the drawing state, records what was consumed
// and subtracts an estimated drawing time from the budget. command_process picks one path per call
// from the polyline flag, the phase and the head word. Work that spans calls keeps its progress in
// SourceCommandState: a quad runs as two triangles, a polyline one segment at a time, an upload
// one word at a time. Polygon costs come from walking the triangle's lines against the clip area,
// other costs from lengths and sizes.
constexpr uint32_t GOURAUD = 1u << 28;
constexpr uint32_t QUAD = 1u << 27;
// The same bit as QUAD; it means polyline only once the opcode is known to be a line.
constexpr uint32_t POLYLINE = 1u << 27;
constexpr uint32_t TEXTURED = 1u << 26;
constexpr uint32_t SEMI = 1u << 25;
constexpr uint32_t MASK_SET = 1u << 1;  // GP0(E6h) bit 1: drawing reads the mask
// Draw mode bits a textured polygon's page attribute replaces (page, depth, disable).
constexpr uint32_t POLYGON_PAGE_BITS = 0x9FF;

uint32_t op_of(uint32_t w) { return w >> 24; }
bool polygon(uint32_t op) { return op >= 0x20 && op <= 0x3F; }
bool line(uint32_t op) { return op >= 0x40 && op <= 0x5F; }
bool rectangle(uint32_t op) { return op >= 0x60 && op <= 0x7F; }
uint32_t gouraud(uint32_t w) { return (w & GOURAUD) ? 1 : 0; }
uint32_t textured(uint32_t w) { return (w & TEXTURED) ? 1 : 0; }
uint32_t vertex_words(uint32_t w) { return 1 + gouraud(w) + textured(w); }
// Moves bit 10 up to the sign bit and back down, so 0x7FF becomes -1 and 0x400 becomes -1024;
// higher bits are dropped.
int32_t sext11(uint32_t v) { return int32_t(v << 21) >> 21; }
// Wraps an already computed coordinate into -1024..1023, so 1030 becomes -1018.
int64_t sext11_64(int64_t v) { return int64_t(int32_t(uint32_t(v) << 21) >> 21); }

// Interlace skipping: 480-line interlaced display while drawing leaves the displayed field alone.
bool skipping(const SourceCommandState& st) { return source_gpu::skips_field(st); }
bool skipped(const SourceCommandState& st, int64_t y) { return skipping(st) && uint32_t(y & 1) == st.field_parity; }

// Pops up to n words and closes the gap. The vacated slots are zeroed, so everything past queued
// stays zero. When out is given, it must have room for n words.
void remove_words(SourceCommandState& st, uint32_t n, uint32_t* out)
{
    n = std::min(n, st.queued);
    if (out) std::memcpy(out, st.fifo, n * 4);
    std::memmove(st.fifo, st.fifo + n, (st.queued - n) * 4);
    st.queued -= n;
    std::memset(st.fifo + st.queued, 0, (FIFO_WORDS - st.queued) * 4);
}

void fill_record(SourceCommandState& st, int32_t kind, const uint32_t* words, uint32_t count)
{
    st.record.kind = kind;
    st.record.words = int32_t(count);
    std::memset(st.record.data, 0, sizeof st.record.data);
    std::memcpy(st.record.data, words, std::min<uint32_t>(count, 12) * 4);
}

// Subtracting before masking makes a size of 0 mean the maximum: width 0 gives 1024 and height 0
// gives 512, while 1 stays 1.
uint32_t copy_width(uint32_t size) { return ((size - 1) & 0x3FF) + 1; }
uint32_t copy_height(uint32_t size) { return (((size >> 16) - 1) & 0x1FF) + 1; }

int32_t segment_cost(int32_t base, uint32_t a, uint32_t b)
{
    const int32_t dx = std::abs(sext11(b) - sext11(a)), dy = std::abs(sext11(b >> 16) - sext11(a >> 16));
    // The longer axis sets the length: (0,0) to (10,4) with base 18 costs 18 + 2 * 10 = 38. A
    // segment too long on either axis pays only the base.
    if (dx < 1024 && dy < 512) return base + 2 * std::max(dx, dy);
    return base;
}

uint32_t drawn_lines(const SourceCommandState& st, int64_t top, int64_t bottom)
{
    // Both bounds are inclusive, so a fill of height 0 arrives with bottom one below top and
    // counts no lines.
    if (bottom < top) return 0;
    if (!skipping(st)) return uint32_t(bottom - top + 1);
    uint32_t n = 0;
    for (int64_t y = top; y <= bottom; ++y) n += skipped(st, y) ? 0 : 1;
    return n;
}

void start_line(SourceCommandState& st, const uint32_t* w, uint32_t len)
{
    const uint32_t g = gouraud(w[0]);
    // A Gouraud line has a colour word between its two vertices, which moves the second vertex
    // from word 2 to word 3.
    st.budget -= segment_cost(18, w[1], w[2 + g]);
    // Saves the end vertex and its colour as the start of the next segment. A flat line takes its
    // colour from the command word.
    if (w[0] & POLYLINE) {
        st.polyline_active = 1;
        st.polyline_command = op_of(w[0]);
        st.polyline_vertex = w[len - 1];
        st.polyline_colour = (g ? w[len - 2] : w[0]) & 0xFFFFFF;
    }
}

int32_t fill_cost(const SourceCommandState& st, const uint32_t* w)
{
    const uint32_t h = (w[2] >> 16) & 0x1FF, width = w[2] & 0x3FF;
    const int64_t y0 = (w[1] >> 16) & 0x1FF;
    const uint32_t n = drawn_lines(st, y0, y0 + int64_t(h) - 1);
    // Width is charged in 16-pixel blocks, rounded up: 32 by 10 with no skipped lines costs 46 +
    // 10 * (9 + 4) = 176.
    return int32_t(46 + n * (9 + 2 * ((width + 15) >> 4)));
}

int32_t rectangle_cost(const SourceCommandState& st, const uint32_t* w)
{
    int32_t width, height;
    // Size code 0 reads an explicit size word, which follows the texture word if there is one; the
    // other codes are fixed squares.
    switch ((w[0] >> 27) & 3) {
        case 0: {
            const uint32_t size = w[2 + textured(w[0])];
            width = int32_t(size & 0x3FF), height = int32_t((size >> 16) & 0x1FF);
            break;
        }
        case 1: width = height = 1; break;
        case 2: width = height = 8; break;
        default: width = height = 16; break;
    }
    const int32_t x = sext11(w[1]) + st.offset_x, y = sext11(w[1] >> 16) + st.offset_y;
    const int32_t left = std::max(int32_t(st.clip_x1), x), right = std::min(x + width - 1, int32_t(st.clip_x2));
    const int32_t top = std::max(int32_t(st.clip_y1), y), bottom = std::min(y + height - 1, int32_t(st.clip_y2));
    if (left > right || top > bottom) return 16;
    int64_t per_line = right - left + 1;
    // Reading the destination adds one unit per two-pixel pair touched, counted on even
    // boundaries. Pixels 3 to 6 touch three pairs, so that line costs 4 + 3 = 7.
    if ((st.mask & MASK_SET) || (w[0] & SEMI)) per_line += (right >> 1) - (left >> 1) + 1;
    return int32_t(16 + per_line * drawn_lines(st, top, bottom));
}

int32_t block_cost(const SourceCommandState& st, const uint32_t* w)
{
    const uint32_t op = op_of(w[0]);
    if (op == 0x80) return int32_t(2 * copy_width(w[3]) * copy_height(w[3]));
    if (op == 0x02) return fill_cost(st, w);
    return rectangle_cost(st, w);
}

void start_other(SourceCommandState& st, const uint32_t* w)
{
    st.budget -= 2;
    switch (op_of(w[0])) {
        case 0xE1: st.draw_mode = w[0] & 0x3FFF; break;
        case 0xE2: st.texture_window = w[0] & 0xFFFFF; break;
        // command_process applies these before the budget check when the phase is idle; those that
        // get here share the same decoding but pay the 2 units.
        case 0xE3:
        case 0xE4:
        case 0xE5: apply_immediate(st, w[0]); break;
        case 0xE6: st.mask = w[0] & 3; break;
        case 0xA0:
            st.transfer_remaining = transfer_words(w[2]);
            st.phase = PHASE_UPLOAD;
            break;
        case 0xC0:
            st.transfer_remaining = transfer_words(w[2]);
            st.phase = PHASE_READOUT;
            break;
        default: break;
    }
}

void start_polygon(SourceCommandState& st, uint32_t len)
{
    // Checked before anything is popped, so a refused polygon leaves its words in the queue.
    if (st.clip_y1 > 511 || st.clip_y2 > 511 || (skipping(st) && st.polygon_field_permit == 0)) {
        st.error = ERROR_UNSUPPORTED;
        return;
    }
    std::memset(st.polygon_words, 0, sizeof st.polygon_words);
    remove_words(st, len, st.polygon_words);
    const uint32_t w0 = st.polygon_words[0];
    st.last_command = op_of(w0);
    if (textured(w0)) {
        // The page attribute is the upper half of the second vertex's texture word: word 4 when
        // flat, word 5 when a colour word precedes that vertex.
        const uint32_t page = st.polygon_words[4 + gouraud(w0)] >> 16;
        st.draw_mode = (st.draw_mode & ~POLYGON_PAGE_BITS) | (page & POLYGON_PAGE_BITS);
    }
    const int cost = polygon_cost(st, 0);
    if (cost < 0) {
        st.error = ERROR_UNSUPPORTED;
        return;
    }
    st.budget -= cost;
    ++st.polygon_count;
    const bool quad = w0 & QUAD;
    // Only three vertices have been consumed here; PHASE_QUAD makes the next calls wait for the
    // fourth.
    st.phase = quad ? PHASE_QUAD : PHASE_IDLE;
    fill_record(st, quad ? source_dispatch::QUAD_FIRST : source_dispatch::COMMAND, st.polygon_words, len);
}

void quad_tail(SourceCommandState& st)
{
    // last_command still holds the quad's opcode, because no other command can start during
    // PHASE_QUAD. Shifting it back up restores the flag bits that give the word counts.
    const uint32_t first = uint32_t(command_length(st.last_command << 24));
    const uint32_t wpv = vertex_words(st.last_command << 24);
    if (st.queued < wpv) return;
    // Appended right after the head's words, so polygon_words holds the whole quad, at most 9 + 3
    // = 12 words, and the vertex stride stays regular for polygon_cost.
    remove_words(st, wpv, st.polygon_words + first);
    const int cost = polygon_cost(st, 1);
    if (cost < 0) {
        st.error = ERROR_UNSUPPORTED;
        return;
    }
    st.budget -= cost;
    ++st.quad_tail_count;
    st.phase = PHASE_IDLE;
    fill_record(st, source_dispatch::QUAD_SECOND, st.polygon_words, first + wpv);
}

void polyline_segment(SourceCommandState& st)
{
    const uint32_t head = st.fifo[0];
    // Tested before the length check, so a lone terminator ends even a Gouraud polyline, where a
    // segment needs two words.
    if ((head & 0xF000F000u) == 0x50005000u) {
        st.polyline_active = 0;
        remove_words(st, st.queued, nullptr);
        return;
    }
    const uint32_t g = (st.polyline_command & (GOURAUD >> 24)) ? 1 : 0;
    if (st.queued <= g) return;
    // Rebuilds the segment as a complete line command, with the saved colour and vertex in front,
    // so the record has the same layout as a line's first segment.
    uint32_t words[12] = {(st.polyline_command << 24) | st.polyline_colour, st.polyline_vertex};
    remove_words(st, g + 1, words + 2);
    const uint32_t vertex = words[2 + g];
    st.budget -= segment_cost(16, st.polyline_vertex, vertex);
    fill_record(st, source_dispatch::COMMAND, words, g + 3);
    // The saved end point moves on only after the cost and the record have used the old one.
    if (g) st.polyline_colour = words[2] & 0xFFFFFF;
    st.polyline_vertex = vertex;
}

// The walk of one triangle's lines in one direction from `from` to `to` (inclusive).
struct TriangleWalk {
    const SourceCommandState& st;
    int64_t X[3], Y[3];
    bool wide, blended, invalid = false;
    int64_t P = 0;

    // The crossing of edge a-b with line y, rounded up; false when it does not cross.
    bool crossing(int a, int b, int64_t y, int64_t* x) const
    {
        // The range is half open: a horizontal edge never crosses, and a vertex where one edge
        // ends and the next begins counts once.
        if (!(std::min(Y[a], Y[b]) <= y && y < std::max(Y[a], Y[b]))) return false;
        const int64_t dy = Y[b] - Y[a];
        int64_t num = X[a] * dy + (y - Y[a]) * (X[b] - X[a]);
        if (dy < 0) num = -num;
        const int64_t den = dy < 0 ? -dy : dy;
        int64_t q = num / den;
        // Division truncates toward zero, which already rounds negatives up, so only a positive
        // remainder needs the step: 7/2 becomes 4 and -7/2 stays -3.
        if (num % den > 0) ++q;
        *x = q;
        return true;
    }

    // Adds the cost of each line to P. Passing the clip edge in the direction of travel ends only
    // this section, and polygon_cost still runs the others. Lines before the clip area cost 2
    // each, and skipped field lines cost nothing.
    void walk(int64_t from, int64_t to, bool down)
    {
        for (int64_t y = from; down ? y <= to : y >= to; down ? ++y : --y) {
            if (invalid) return;
            const int64_t y11 = sext11_64(y);
            if (down ? y11 > int64_t(st.clip_y2) : y11 < int64_t(st.clip_y1)) return;
            if (y11 < int64_t(st.clip_y1) || y11 > int64_t(st.clip_y2)) {
                P += 2;
                continue;
            }
            if (skipped(st, y)) continue;
            int64_t xs[3];
            int found = 0;
            static constexpr int EDGES[3][2] = {{0, 1}, {1, 2}, {2, 0}};
            for (const auto& e : EDGES)
                if (crossing(e[0], e[1], y, &xs[found])) ++found;
            if (found != 2) {
                invalid = true;
                return;
            }
            // Only the left edge is wrapped to 11 bits; the right is rebuilt from the unwrapped
            // span, so the width survives wrapping.
            const int64_t left = sext11_64(std::min(xs[0], xs[1]));
            const int64_t right = left + (xs[0] > xs[1] ? xs[0] - xs[1] : xs[1] - xs[0]);
            // R is exclusive, hence the + 1 on the inclusive clip edge.
            const int64_t L = std::max(left, int64_t(st.clip_x1)), R = std::min(right, int64_t(st.clip_x2) + 1);
            if (R <= L) continue;
            const int64_t w = R - L;
            // For 5 visible pixels, a shaded or textured line costs 10, a flat blended one 5 + 3 =
            // 8 and a plain one 5.
            P += wide ? 2 * w : w + (blended ? (w + 1) >> 1 : 0);
        }
    }
};

}  // namespace

// Two pixels share a word and an odd total rounds up: 3 by 1 needs 2 words. The result is at least
// 1, which the upload countdown relies on.
uint32_t transfer_words(uint32_t size) { return (copy_width(size) * copy_height(size) + 1) >> 1; }

int command_length(uint32_t w)
{
    const uint32_t op = op_of(w);
    // Counts three vertices even for a quad, whose fourth is fetched by quad_tail. Flat is 4
    // words, Gouraud 6, textured 7, both 9.
    if (polygon(op)) return int(4 + 2 * gouraud(w) + 3 * textured(w));
    if (line(op)) return int(3 + gouraud(w));
    if (rectangle(op)) return int(2 + textured(w) + (((w >> 27) & 3) == 0 ? 1 : 0));
    switch (op) {
        case 0x02: return 3;
        case 0x80: return 4;
        case 0xA0:
        case 0xC0: return 3;
        default: return 1;
    }
}

bool immediate_command(uint32_t op) { return op == 0x00 || (op >= 0x03 && op <= 0x1E) || (op >= 0xE3 && op <= 0xE5); }

void apply_immediate(SourceCommandState& st, uint32_t w)
{
    switch (op_of(w)) {
        case 0xE3: st.clip_x1 = w & 0x3FF, st.clip_y1 = (w >> 10) & 0x3FF; break;
        case 0xE4: st.clip_x2 = w & 0x3FF, st.clip_y2 = (w >> 10) & 0x3FF; break;
        case 0xE5: st.offset_x = sext11(w), st.offset_y = sext11(w >> 11); break;
        default: break;
    }
}

void command_process(SourceCommandState& st)
{
    if (st.queued == 0) return;
    const uint32_t head = st.fifo[0];
    // Immediate commands run even with a negative budget and cost nothing. The polyline and phase
    // tests keep vertex or pixel data from being read as a command.
    if (!st.polyline_active && st.phase == PHASE_IDLE && immediate_command(op_of(head))) {
        remove_words(st, 1, nullptr);
        apply_immediate(st, head);
        fill_record(st, source_dispatch::COMMAND, &head, 1);
        return;
    }
    // Only the sign is tested, so one command may drive the budget far below zero; the rest then
    // wait until it is no longer negative.
    if (st.budget < 0) return;
    if (st.phase == PHASE_QUAD) return quad_tail(st);
    if (st.phase == PHASE_UPLOAD) {
        remove_words(st, 1, nullptr);
        fill_record(st, source_dispatch::DATA_WORD, &head, 1);
        if (--st.transfer_remaining == 0) st.phase = PHASE_IDLE;
        return;
    }
    if (st.polyline_active) return polyline_segment(st);
    const uint32_t len = uint32_t(command_length(head)), op = op_of(head);
    // An incomplete command leaves the state untouched and is tried again on a later call.
    if (st.queued < len) return;
    if (polygon(op)) return start_polygon(st, len);
    uint32_t w[12] = {};
    remove_words(st, len, w);
    st.last_command = op;
    fill_record(st, source_dispatch::COMMAND, w, len);
    if (line(op)) start_line(st, w, len);
    else if (op == 0x02 || op == 0x80 || rectangle(op)) st.budget -= block_cost(st, w) + 2;
    else start_other(st, w);
}

// Prices the triangle of vertices 0 to 2, or 1 to 3 when second is 1. Returns -1 if the walk
// fails, which callers turn into ERROR_UNSUPPORTED.
int polygon_cost(const SourceCommandState& st, int second)
{
    const uint32_t w0 = st.polygon_words[0];
    const uint32_t wpv = vertex_words(w0);
    const bool g = gouraud(w0), t = textured(w0);
    TriangleWalk walk{st, {}, {}, g || t, (st.mask & MASK_SET) || (w0 & SEMI)};
    for (int i = 0; i < 3; ++i) {
        const uint32_t v = st.polygon_words[1 + (i + second) * wpv];
        walk.X[i] = sext11(v) + st.offset_x;
        walk.Y[i] = sext11(v >> 16) + st.offset_y;
    }
    const int64_t* X = walk.X;
    const int64_t* Y = walk.Y;
    const int base = (second ? 46 : 84) + (g && t ? 450 : t ? 180 : g ? 288 : 0);
    const int64_t min_x = std::min({X[0], X[1], X[2]}), max_x = std::max({X[0], X[1], X[2]});
    const int64_t min_y = std::min({Y[0], Y[1], Y[2]}), max_y = std::max({Y[0], Y[1], Y[2]});
    // Oversized triangles and those with zero area pay only the setup cost. This also keeps flat
    // triangles out of the walk, which needs exactly two crossings per line.
    if (max_x - min_x >= 1024 || max_y - min_y >= 512 ||
        (X[1] - X[0]) * (Y[2] - Y[0]) == (X[2] - X[0]) * (Y[1] - Y[0]))
        return base;
    // Picks the leftmost vertex as the start. On equal X, vertex 2 wins over 1, 1 over 0, and 0
    // over 2.
    const int s = (X[2] < X[0] && X[2] <= X[1]) ? 2 : (X[1] <= X[0] && X[1] < X[2]) ? 1 : 0;
    const int64_t mid = Y[0] + Y[1] + Y[2] - min_y - max_y;
    const int64_t low = std::max(Y[s], mid), high = std::min(Y[s], mid);
    // Walks down from the start vertex, then up from the line above it, splitting at the middle
    // vertex. For Y of 0, 10 and 4 starting at 0, the sections are 0..3 and 4..9, and both upward
    // ones are empty. The bottom line max_y is never drawn.
    walk.walk(Y[s], low - 1, true);
    walk.walk(low, max_y - 1, true);
    walk.walk(Y[s] - 1, high, false);
    walk.walk(high - 1, min_y, false);
    if (walk.invalid || walk.P < 0) return -1;
    return int(base + walk.P);
}

}  // namespace source_gpu_model
