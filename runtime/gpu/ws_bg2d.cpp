// 2D background columns: the hooks a tile-based game's streaming code calls so
// that its column ring also covers the native-wide margins, the once-per-frame
// refill of those extra columns, per-layer views for layers narrower than the
// wide view, the validation pass, and the view-layer records and packet test of
// backgrounds drawn from a host packet arena.
#include <algorithm>

#include "runtime/bus/memory.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/ws_state.h"

namespace {

using namespace ws;

// Scratchpad words holding the game's map and tile table bases.
constexpr uint32_t kMapBaseAddr = 0x1F800004;
constexpr uint32_t kTileBaseAddr = 0x1F800008;
// Offsets in a guest layer record.
constexpr uint32_t kScrollX = 10, kScrollY = 14, kFirstPage = 77, kLastPage = 78, kParent = 82;
constexpr uint32_t kOwnScroll = 0x80;  // parent byte: the layer scrolls on its own
constexpr int32_t kMaxWideDisplay = 384;
constexpr int32_t kLayers = 8;

// ring_cols must be a power of two and a multiple of 16, because columns are wrapped with
// ring_cols - 1 and the tile column is taken from the ring column. Zero turns filling off.
struct Bg2dConfig {
    uint32_t layer_base = 0, ring_base = 0, map_size_addr = 0, layer_stride_addr = 0;
    uint32_t ring_cols = 0, layer_count = 0, layer_stride = 0, packet_cap = 0;
};

// start and end bound the layer's packets as masked addresses, end excluded. v holds the pixels to
// show left and right of the native view, the shift against the centred view, and the widths the
// layer cannot fill on each side.
struct ViewLayer {
    uint32_t start, end, frame;
    int32_t v[5];
};

struct Bg2dState {
    Bg2dConfig cfg;
    int32_t parent_links = 1;
    int32_t native_cols = 21;
    uint32_t refill_frame = uint32_t(-1);
    int32_t freshfix = 1;
    int64_t refill_cols = 0;
    uint32_t void_generation = 1;
    uint32_t stage_frame = uint32_t(-1);
    uint32_t arena_base = 0, arena_size = 0, arena_generation = 0;
    int32_t cur_layer = -1;
    uint32_t indep_mask = 0;
    ViewLayer layers[kLayers] = {};
};

Bg2dState s;

int32_t half_at(uint32_t a) { return int32_t(int16_t(psx_read_half(a) & 0xFFFF)); }
uint32_t byte_at(uint32_t a) { return psx_read_byte(a) & 0xFF; }
uint32_t record(uint32_t n) { return s.cfg.layer_base + n * s.cfg.layer_stride; }

int32_t view_offset() { return ws_native_wide_active() ? ws_nw_configured_offset() : 0; }

// Starts from the current view, or from one centred with the same offset on both sides, and adapts
// it only for a layer in indep_mask whose own-scroll bit is set. Layer numbers past 7, such as
// cur_layer -1 cast to unsigned, get the unadapted view.
void layer_view(uint32_t n, int32_t v[5]) {
    const int32_t o = view_offset();
    if (!(ws_view_enabled() && ws_view_current(v))) {
        v[0] = v[1] = o;
        v[2] = v[3] = v[4] = 0;
    }
    if (!ws_view_enabled() || n >= uint32_t(kLayers) || !((s.indep_mask >> n) & 1)) return;
    const uint32_t rec = record(n);
    if (!(byte_at(rec + kParent) & kOwnScroll)) return;
    const int32_t sx = half_at(rec + kScrollX);
    const int32_t lo = int32_t(byte_at(rec + kFirstPage)) * 256, hi = (int32_t(byte_at(rec + kLastPage)) + 1) * 256;
    const int32_t w = ws_disp_w(), total = w + 2 * o, right_edge = sx + w;
    if (total <= hi - lo && sx >= lo && hi >= right_edge) {
        // Slides the view to stay inside the layer while its total width stays the same. With w =
        // 320, o = 53, v[2] = 0, pages 0 to 1 and sx = 20, left is 20, which gives 20 pixels left,
        // 86 right and a shift of -33.
        const int32_t left = std::max(std::min(v[2] + o, sx - lo), sx + w + 2 * o - hi);
        v[0] = left;
        v[2] = left - o;
        v[1] = 2 * o - left;
    } else if (total > hi - lo && s.arena_size > 0 && hi > lo) {
        // The layer is narrower than the wide view, so the missing width is split. With w = 384, o
        // = 72, pages 0 to 1 and sx = 40, d is 16: 8 unfilled on each side, 40 and 88 pixels
        // beside the native view, shift -24.
        const int32_t d = total - (hi - lo);
        v[3] = d / 2;
        v[4] = d - v[3];
        v[0] = std::max(sx - lo, 0);
        v[1] = std::max(hi - right_edge, 0);
        v[2] = sx - lo - o + v[3];
    }
}

// Extra columns left (0) or right (1) of the native ones.
int32_t extra_cols(int side) {
    if (s.arena_size > 0 || !ws_native_wide_active() || raw_display_width() > kMaxWideDisplay) return 0;
    int32_t v[5];
    layer_view(uint32_t(s.cur_layer), v);
    const int32_t px = v[side];
    // Rounds up to whole 16-pixel columns: 53 pixels need 4.
    return px > 0 ? (px + 15) / 16 : 0;
}

// Each layer owns ring_cols * 32 halfwords, stored row by row; with 64 columns, column 3 of row 1
// lies 134 bytes into the layer.
uint32_t ring_addr(uint32_t n, uint32_t k, uint32_t row) {
    return s.cfg.ring_base + n * s.cfg.ring_cols * 64 + (k + row * s.cfg.ring_cols) * 2;
}

void layer_scroll(uint32_t n, int32_t* sx, int32_t* sy) {
    const uint32_t rec = record(n);
    *sx = half_at(rec + kScrollX);
    *sy = half_at(rec + kScrollY);
    // Values from 0x80 carry the own-scroll bit and are not used as a layer number. Only one level
    // of parent is added.
    const uint32_t parent = byte_at(rec + kParent);
    if (s.parent_links && parent < kOwnScroll && parent < s.cfg.layer_count) {
        *sx += half_at(record(parent) + kScrollX);
        *sy += half_at(record(parent) + kScrollY);
    }
}

struct FillCounters {
    int64_t total = 0, bad = 0;
};

// Writes (or compares) one ring column from the layer's map: 0 when the map
// is missing, 2 when the column lies outside the layer, 1 when done.
int32_t fill_column(uint32_t n, int32_t x, int32_t y, int32_t sx, bool write, FillCounters* c) {
    if (x < 0 || s.cfg.ring_cols == 0) return 0;
    const uint32_t cols = s.cfg.ring_cols;
    // World x picks the ring column: with 64 columns, x = 1040 lands in column 1.
    const uint32_t k = ((uint32_t(x) % (cols * 16)) / 16) & (cols - 1);
    const uint32_t tc = k & 15;
    const int32_t first = int32_t(byte_at(record(n) + kFirstPage)), last = int32_t(byte_at(record(n) + kLastPage));
    int32_t page = x / 256;
    if (first * 256 > x) return 2;
    // Past the last page the column wraps to the first, as long as the layer's right end is still
    // beyond sx. With pages 2 to 5, page 6 becomes 2.
    if (page > last) {
        if ((last + 1) * 256 <= sx) return 2;
        page = page + first - last - 1;
    }
    const uint32_t map_w = byte_at(s.cfg.map_size_addr);
    const uint32_t map_base = psx_read_word(kMapBaseAddr), tile_base = psx_read_word(kTileBaseAddr);
    if (!map_w || !map_base || !tile_base) return 0;
    const uint32_t layer_bytes = psx_read_half(s.cfg.layer_stride_addr) & 0xFFFF;
    const int32_t yy = std::max(y, 0);
    int32_t page_row = yy / 256;
    uint32_t tile_row = uint32_t(yy / 16) & 15, ring_row = uint32_t(yy / 16) & 31;
    // Callers pass a y one tile above the scroll; when that is negative, the column starts at row
    // 0 and is one row shorter.
    const int32_t rows = y < 0 ? 17 : 18;
    // The map holds one byte per 256-pixel block, and a block is 16 rows of 16 halfword tiles, 512
    // bytes.
    auto block = [&] { return byte_at(map_base + uint32_t(page) + n * layer_bytes + uint32_t(page_row) * map_w); };
    uint32_t b = block();
    for (int32_t i = 0; i < rows; ++i) {
        const uint32_t tile = psx_read_half(tile_base + b * 512 + tile_row * 32 + tc * 2) & 0xFFFF;
        const uint32_t at = ring_addr(n, k, ring_row);
        if (write) psx_write_half(at, tile);
        if (c) {
            ++c->total;
            if ((psx_read_half(at) & 0xFFFF) != tile) ++c->bad;
        }
        // Blocks are 16 rows high but the ring 32, so the two wrap apart: from y = 200 the tile
        // row returns to 0 after four rows, while the ring row goes on to 16.
        if (++tile_row == 16) {
            tile_row = 0;
            ++page_row;
            b = block();
        }
        ring_row = (ring_row + 1) & 31;
    }
    return 1;
}

// Zeroes a column left of the map. The mask wraps the negative index: with 64 columns, sx = 20 and
// j = -3 give column 62. The rows must match those of fill_column, which is called with sy - 16.
void blank_column(uint32_t n, int32_t sx, int32_t sy, int32_t j) {
    const uint32_t k = uint32_t(sx / 16 + j) & (s.cfg.ring_cols - 1);
    const int32_t rows = sy >= 16 ? 18 : 17;
    uint32_t row = sy <= 16 ? 0 : uint32_t((sy - 16) / 16) & 31;
    for (int32_t i = 0; i < rows; ++i, row = (row + 1) & 31) psx_write_half(ring_addr(n, k, row), 0);
}

void refresh_once_per_frame() {
    if (s.refill_frame == frame()) return;
    s.refill_frame = frame();
    // The refill derives its column range from the view, so the view is sampled first.
    ws_view_sample();
    psx_ws_ostrel_bg_refill_all();
}

}  // namespace

namespace ws {
uint32_t bg2d_arena_generation() { return s.arena_generation; }
void bg2d_forget_frames() {
    s.stage_frame = uint32_t(-1);  // the next stage start clears the margins again
    // Stamped two frames back, a record never matches again, even one a layer ends after this.
    ViewLayer none{};
    none.frame = frame() - 2;
    for (ViewLayer& l : s.layers) l = none;
    s.cur_layer = -1;  // no layer open
}
// The view-layer record whose packet range holds the source, written this or
// the previous frame.
bool bg2d_view_layer_for(uint32_t source, int32_t v[5]) {
    const uint32_t a = source & kAddrMask;
    for (const ViewLayer& l : s.layers) {
        if (!(l.frame == frame() || l.frame + 1 == frame())) continue;
        // Between begin and end a record has start equal to end and so matches nothing.
        if (a >= l.start && a < l.end) {
            std::copy(l.v, l.v + 5, v);
            return true;
        }
    }
    return false;
}
// The slot marker of a host background packet: 0 none, 1 first, 2 second value.
int32_t bg2d_host_marker(uint32_t source) {
    if (s.arena_size == 0 || source == 0xFFFFFFFFu) return 0;
    const uint32_t a = source & kAddrMask;
    // A source points 4 bytes into a 32-byte slot, and the marker is the slot's last word. This
    // test keeps the unsigned subtraction from wrapping.
    if (a < s.arena_base + 4) return 0;
    const uint32_t rel = a - s.arena_base - 4;
    if (rel % 32 != 0 || rel > s.arena_size - 32) return 0;
    const uint32_t m = psx_read_word(a + 24) & 0x7FFFFFFFu;
    return m == WS_BG2D_SLOT_MARKER ? 1 : (m == WS_BG2D_SLOT_MARKER + 1 ? 2 : 0);
}
}  // namespace ws

extern "C" {

void gpu_ws_bg2d_configure(uint32_t layer_base, uint32_t ring_base, uint32_t map_size_addr,
                           uint32_t layer_stride_addr, uint32_t ring_cols, uint32_t layer_count,
                           uint32_t layer_stride, uint32_t packet_cap) {
    s.cfg = Bg2dConfig{layer_base, ring_base, map_size_addr, layer_stride_addr, ring_cols, layer_count,
                       layer_stride, packet_cap};
    s.refill_frame = uint32_t(-1);  // a new layout is refilled at the next hook
}

int32_t gpu_ws_bg2d_set_parent_links(int32_t on) {
    s.parent_links = on != 0;
    return s.parent_links;
}

void gpu_ws_bg2d_set_host_arena(uint32_t addr, uint32_t size) {
    s.arena_base = addr & kAddrMask;
    // A base off a 32-byte boundary or a size below one slot turns the arena off; the size - 32 in
    // bg2d_host_marker relies on that.
    s.arena_size = ((addr & 31) || size < 32) ? 0 : size;
}

void gpu_ws_bg2d_begin_view_layer(uint32_t n, uint32_t packet_addr, uint32_t independent_mask) {
    if (s.arena_size > 0) {
        ws_view_sample();
        // With an arena, beginning layer 0 starts a new generation, even if the view is disabled
        // and no record is made.
        if (n == 0) ++s.arena_generation;
    }
    if (n >= uint32_t(kLayers) || !ws_view_enabled()) return;
    s.indep_mask = independent_mask;
    // Until the layer ends, the column hooks use this layer's view.
    s.cur_layer = int32_t(n);
    ViewLayer& l = s.layers[n];
    l.start = l.end = packet_addr & kAddrMask;
    l.frame = frame();
}

void gpu_ws_bg2d_end_view_layer(uint32_t n, uint32_t end_addr) {
    if (n >= uint32_t(kLayers) || !ws_view_enabled()) return;
    ViewLayer& l = s.layers[n];
    l.end = end_addr & kAddrMask;
    layer_view(n, l.v);
    s.cur_layer = -1;
}

int32_t gpu_ws_bg2d_get_view(uint32_t n, int32_t* out) {
    if (!out || !ws_native_wide_active() || ws_disp_w() > kMaxWideDisplay) return 0;
    layer_view(n, out);
    return ws_disp_w();
}

int32_t psx_ws_bg2d_cols(int32_t c) {
    // Stored before the refresh, since the refill spans the native columns as well.
    s.native_cols = c;
    refresh_once_per_frame();
    return c + extra_cols(0) + extra_cols(1);
}

int32_t psx_ws_bg2d_startcol(int32_t a, int32_t mask) {
    refresh_once_per_frame();
    // Wraps in the ring: a = 2 with 4 extra columns and mask 63 gives 62.
    return (a - extra_cols(0)) & mask;
}

int32_t psx_ws_bg2d_startx(int32_t a) { return a - 16 * extra_cols(0); }
int32_t psx_ws_bg2d_stream_left(int32_t a) { return a - 16 * extra_cols(0); }
int32_t psx_ws_bg2d_stream_right(int32_t a) {
    const int32_t r = extra_cols(1);
    return r > 0 ? a + 16 * r : a;
}

int32_t psx_ws_bg2d_undercap(int32_t a, int32_t b) {
    // Extra columns need more packets, so the configured cap replaces the game's limit b.
    if (extra_cols(0) + extra_cols(1) != 0) return a < int32_t(s.cfg.packet_cap);
    return a < b;
}

int32_t psx_ws_ostrel_bg_cols(int32_t c) { return psx_ws_bg2d_cols(c); }
int32_t psx_ws_ostrel_bg_startcol(int32_t a) { return psx_ws_bg2d_startcol(a, 0x3F); }
int32_t psx_ws_ostrel_bg_startx(int32_t a) { return psx_ws_bg2d_startx(a); }
int32_t psx_ws_ostrel_bg_stream_left(int32_t a) { return psx_ws_bg2d_stream_left(a); }
int32_t psx_ws_ostrel_bg_stream_right(int32_t a) { return psx_ws_bg2d_stream_right(a); }
int32_t psx_ws_ostrel_bg_undercap(int32_t a) { return psx_ws_bg2d_undercap(a, 1000); }
int32_t psx_ws_ostrel_bg_bufbase(int32_t a) { return a; }

void psx_ws_ostrel_bg_stage_init(void) {
    // cfg is the shared ws configuration here, not s.cfg. Later calls in the same frame do
    // nothing, and with a host arena the margins are not cleared.
    if (!cfg.clear_reveal || cfg.mode != 2 || s.stage_frame == frame()) return;
    s.stage_frame = frame();
    ++s.void_generation;
    if (s.arena_size > 0) return;
    ws_clear_wide_margins();
}

void ws_clear_wide_margins(void) {
    for (int32_t i = 0; i < view.fb_n; ++i) gr_wide_clear_margins(view.fb_base[i], 0, 512, 0, 3);
}

void gpu_ws_note_display_off(void) {
    if (cfg.clear_reveal && cfg.mode == 2) ws_clear_wide_margins();
}

void gpu_ws_ostrel_set_freshfix(int32_t on) { s.freshfix = on != 0; }
int32_t gpu_ws_ostrel_freshfix_get(void) { return s.freshfix; }
int64_t gpu_ws_ostrel_refill_cols(void) { return s.refill_cols; }

void psx_ws_ostrel_bg_refill_all(void) {
    if (s.arena_size > 0 || !s.freshfix || !ws_native_wide_active() || raw_display_width() > kMaxWideDisplay ||
        ws_nw_configured_offset() <= 0 || s.cfg.ring_cols == 0)
        return;
    s.refill_cols = 0;
    for (uint32_t n = 0; n < s.cfg.layer_count; ++n) {
        int32_t sx = 0, sy = 0;
        layer_scroll(n, &sx, &sy);
        int32_t v[5];
        layer_view(n, v);
        // Covers native and extra columns: 53 pixels on both sides and 21 native columns give j
        // from -4 to 24.
        const int32_t from = -((v[0] + 15) / 16), to = s.native_cols + (v[1] + 15) / 16;
        for (int32_t j = from; j < to; ++j) {
            const int32_t x = sx + 16 * j;
            if (x < 0)
                blank_column(n, sx, sy, j);
            else if (fill_column(n, x, sy - 16, sx, true, nullptr))
                ++s.refill_cols;
        }
    }
}

int64_t gpu_ws_ostrel_validate(int64_t* bad) {
    FillCounters c;
    for (uint32_t n = 0; n < s.cfg.layer_count && s.cfg.ring_cols; ++n) {
        int32_t sx = 0, sy = 0;
        layer_scroll(n, &sx, &sy);
        // Compares without writing, and only the native columns; those left of x = 0 add nothing
        // to the totals.
        for (int32_t j = 0; j < s.native_cols; ++j) fill_column(n, sx + 16 * j, sy - 16, sx, false, &c);
    }
    if (bad) *bad = c.bad;
    return c.total;
}

// Gives the address of the slot itself, 4 bytes before the source, or 0 for other packets.
uint32_t ws_bg2d_host_packet(void) {
    return bg2d_host_marker(cmd.source) ? (cmd.source & kAddrMask) - 4 : 0;
}

int32_t ws_bg2d_arena_configured(void) { return s.arena_size > 0; }

}  // extern "C"
