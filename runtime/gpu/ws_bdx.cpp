// Backdrop extension: once per native-wide frame, measures whether the
// textured rectangles drawn before the first polygon (the game's 2D backdrop)
// also cover the widened margins. Repeated short frames raise a veto that
// sends the frame back to plain 4:3.
#include <algorithm>
#include <iterator>

#include "runtime/gpu/gpu_regs.h"
#include "runtime/gpu/ws_state.h"

namespace {

using namespace ws;

// 1024 columns of 8 pixels span the 8192-pixel limit, and 32 bands fill one mask word, so these
// limits have to change together.
constexpr int32_t kMaxColumns = 1024, kMaxBands = 32, kMaxWide = 8192;
constexpr uint32_t kTexturedRect = 1u << 26;

// mask[c] stands for an 8-pixel column and its bit r for a band of bh rows. The fields up to mask
// are rewritten for each measured frame; the results and the veto history outlive it.
struct Bdx {
    uint32_t frame = 0;
    int32_t enabled = 0, open = 0, W = 0, H = 0, offset = 0, X0 = 0, columns = 0, bh = 1, bands = 0;
    int32_t left_x = INT32_MAX, right_x = INT32_MIN, rects = 0;
    uint32_t mask[kMaxColumns] = {};
    // Results of the last evaluation.
    uint32_t eval_frame = 0;
    int32_t r_rects = 0, r_left = 0, r_right = 0, reveal = 0, full = 0, is_short = 0;
    int32_t canon_pct = 0, left_pct = 0, right_pct = 0;
    int32_t have_short = 0, veto = 0;
    uint32_t last_short = 0, confirmed_short = 0;
    uint64_t evaluations = 0, short_frames = 0;
};

Bdx b;

// Rounds down for a positive d, so -1 over 8 gives -1 where plain division gives 0.
int32_t floor_div(int32_t n, int32_t d) { return n >= 0 ? n / d : -((-n + d - 1) / d); }
int32_t ceil_div(int32_t n, int32_t d) { return -floor_div(-n, d); }
// Samples each column at its pixel 4: x - X0 = 4 gives 0 and 5 gives 1, so a rectangle covers a
// column only if x0 <= sample < x1. Bands are sampled the same way, bh / 2 rows down.
int32_t col(int32_t x) { return floor_div(x - b.X0 + 3, 8); }
int32_t first_band(int32_t y) { return ceil_div(y - b.bh / 2, b.bh); }

void zero_results() {
    const uint32_t f = b.frame;
    const int32_t enabled = b.enabled, open = b.open;
    b = Bdx{};
    b.frame = f, b.enabled = enabled, b.open = open;
}

void start(uint32_t F) {
    if (b.enabled && F == b.frame) return;
    if (b.enabled) {
        // The signed difference survives a counter wrap. If the counter went back, the old history
        // no longer compares with new frame numbers and is dropped. A frame still open had no
        // polygon or line, so it is evaluated here, before b.frame and the mask are overwritten.
        if (int32_t(F - b.frame) < 0)
            zero_results();
        else if (b.open)
            ws_bdx_evaluate();
    }
    b.enabled = b.open = 1;
    b.frame = F;
    b.W = ws_disp_w();
    b.H = display().raw_h ? display().raw_h : 240;
    b.offset = ws_nw_configured_offset();
    const int32_t wide = b.W + 2 * b.offset;
    if (wide > kMaxWide) {
        b.X0 = (b.W - kMaxWide) / 2;
        b.columns = kMaxColumns;
    } else {
        b.X0 = -b.offset;
        b.columns = std::max(0, (wide + 7) / 8);
    }
    // Height 240 gives 30 bands of 8 rows, height 480 gives 32 bands of 15.
    b.bh = b.H > 0 ? ceil_div(b.H, kMaxBands) : 1;
    b.bands = b.H > 0 ? ceil_div(b.H, b.bh) : 0;
    b.rects = 0;
    b.left_x = INT32_MAX;
    b.right_x = INT32_MIN;
    std::fill(std::begin(b.mask), std::end(b.mask), 0);
}

}  // namespace

namespace ws {
void bdx_reset() { b = Bdx{}; }
void bdx_pass_keep(bool save) { pass_keep<b>(save); }
// Holds up to 6 frames after the last short frame, if that one was itself a confirmation. Short
// frames 100 and 104 veto through 110; a lone one at 120 does not.
bool bdx_veto() {
    const uint32_t since = frame() - b.last_short;
    return b.veto && b.confirmed_short == b.last_short && since < 7;
}
void bdx_debug(GpuWsDebugInfo* d) {
    d->bd_veto = bdx_veto();
    d->bd_eval_frame = b.eval_frame;
    d->bd_rects = uint32_t(b.r_rects);
    d->bd_last_short = b.last_short;
    d->bd_full = b.full;
    d->bd_short = b.is_short;
    d->bd_x[0] = b.r_rects ? b.r_left : 0;
    d->bd_x[1] = b.r_rects ? b.r_right : 0;
    d->bd_reveal = b.reveal;
    d->bd_canon_pct = uint32_t(b.canon_pct);
    d->bd_left_pct = uint32_t(b.left_pct);
    d->bd_right_pct = uint32_t(b.right_pct);
    d->bd_evaluations = b.evaluations;
    d->bd_short_frames = b.short_frames;
}
}  // namespace ws

extern "C" {

void ws_bdx_rect(int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    if (!(x0 < x1 && y0 < y1 && b.enabled && b.open)) return;
    ++b.rects;
    b.left_x = std::min(b.left_x, x0);
    b.right_x = std::max(b.right_x, x1);
    const int32_t band0 = std::max(first_band(y0), 0), band1 = std::min(first_band(y1), b.bands);
    uint32_t bits = 0;
    for (int32_t r = band0; r < band1; ++r) bits |= 1u << r;
    const int32_t c1 = std::min(col(x1), b.columns);
    for (int32_t c = std::max(col(x0), 0); c < c1; ++c) b.mask[c] |= bits;
}

void ws_bdx_evaluate(void) {
    // With nothing to measure, the previous results stay in place.
    if (!b.enabled || b.rects < 1 || b.offset < 1 || b.W < 1 || b.H < 1) return;
    const int32_t e = col(0), f = col(b.W);
    const int32_t c0 = std::max(e, 0), c1 = std::min(f, b.columns), n = std::max(0, c1 - c0);
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for 32 bands.
    const uint32_t band_bits = b.bands >= 32 ? 0xFFFFFFFFu : (1u << b.bands) - 1;
    int64_t covered = 0;
    int32_t per_band[kMaxBands] = {};
    for (int32_t c = c0; c < c1; ++c)
        for (int32_t r = 0; r < b.bands; ++r)
            if ((b.mask[c] & band_bits) >> r & 1) ++covered, ++per_band[r];
    const int64_t cells = int64_t(b.bands) * n;
    ++b.evaluations;
    b.eval_frame = b.frame;
    b.r_rects = b.rects;
    b.r_left = b.left_x;
    b.r_right = b.right_x;
    b.reveal = b.offset;
    b.full = b.is_short = b.canon_pct = b.left_pct = b.right_pct = 0;
    if (cells == 0) return;
    b.canon_pct = int32_t(100 * covered / cells);
    b.full = 100 * covered >= 90 * cells;
    // Margins are judged only when at least 90 percent of the 4:3 area is covered; other frames
    // neither count as short nor end a veto.
    if (!b.full) return;
    uint32_t covered_bands = 0;
    int32_t k = 0;
    // Only bands filled across the centre are expected in the margins: with n = 40 a band needs 36
    // columns.
    for (int32_t r = 0; r < b.bands; ++r)
        if (100 * per_band[r] >= 90 * n) covered_bands |= 1u << r, ++k;
    int64_t side_cells[2] = {}, possible[2] = {};
    for (int32_t c = 0; c < b.columns; ++c) {
        if (c >= e && c < f) continue;
        const int side = c < e ? 0 : 1;
        side_cells[side] += __builtin_popcount(b.mask[c] & covered_bands);
        possible[side] += k;
    }
    b.left_pct = possible[0] ? int32_t(100 * side_cells[0] / possible[0]) : 100;
    b.right_pct = possible[1] ? int32_t(100 * side_cells[1] / possible[1]) : 100;
    // One missing cell is enough, even if the truncated percentage looks high: 199 of 200 cells
    // reports 99.
    bool is_short = side_cells[0] < possible[0] || side_cells[1] < possible[1];
    // Matters when the grid was cut to 8192 pixels: the mask cannot show the outer margins then,
    // so the outermost rectangle edges decide.
    if (!is_short)
        is_short = (b.X0 > -b.offset && b.left_x > -b.offset) ||
                   (b.X0 + 8 * b.columns < b.W + b.offset && b.right_x < b.W + b.offset);
    if (!is_short) return;
    b.is_short = 1;
    ++b.short_frames;
    // Compares with the previous short frame, so last_short may be updated only after this test.
    if (b.have_short && b.frame - b.last_short <= 6) {
        b.confirmed_short = b.frame;
        b.veto = 1;
    }
    b.last_short = b.frame;
    b.have_short = 1;
}

void gpu_ws_bdx_command(uint32_t op) {
    if (op < 0x20 || op >= 0x80 || !ws_native_wide_active() || ws_nw_configured_offset() < 1) return;
    start(frame());
    if (op < 0x60) {
        if (b.open) {
            // Closing the frame makes its later rectangles be ignored and stops start() from
            // evaluating it a second time.
            b.open = 0;
            ws_bdx_evaluate();
        }
        return;
    }
    if (!(cmd.words[0] & kTexturedRect) || psx_ws_prim_is_tagged() || psx_ws_prim_in_backdrop() ||
        ws_bg2d_host_packet())
        return;
    const int32_t x = vertex_x(cmd.words[1]), y = gpu::sign_extend11(cmd.words[1] >> 16);
    int32_t w = 0, h = 0;
    // Size field of the opcode: 0 takes the size from the fourth word, where a zero width or
    // height leads ws_bdx_rect to ignore the rectangle.
    switch ((op >> 3) & 3) {
        case 0:
            w = int32_t(cmd.words[3] & 0x3FF);
            h = int32_t((cmd.words[3] >> 16) & 0x1FF);
            break;
        case 1: w = h = 1; break;
        case 2: w = h = 8; break;
        default: w = h = 16; break;
    }
    ws_bdx_rect(x, y, x + w, y + h);
}

}  // extern "C"
