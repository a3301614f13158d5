// Vertical split-screen detection from the drawing areas the game sets, and
// the primitive census with its CSV dump.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "platform/atomic_write.h"
#include "runtime/bus/memory.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_regs.h"
#include "runtime/gpu/ws_state.h"

namespace {

using namespace ws;

// Watches the drawing areas set during a frame for a left half and a right half of the displayed
// picture, and keeps a log of executed primitives. Sightings gather in one shared state until
// gpu_ws_split_vblank turns them into ages and clears them, so it must run once per VBlank, after
// the frame's drawing areas were noted. A split screen is reported while both ages are small and
// the configured memory gate matches. The census is separate: once switched on, it fills a ring
// that the dump writes out as CSV by frame range.
struct SplitState {
    uint8_t left_seen = 0, right_seen = 0;
    uint16_t trace_w = 0, trace_h = 0;
    uint8_t left_age = 255, right_age = 255;
    uint16_t ages_w = 0, ages_h = 0;
};
SplitState s_split;

// Coordinates are narrowed to 16 bits, which keeps a record at 24 bytes and the full ring at about
// 48 MiB.
struct CensusRecord {
    uint32_t frame, src;
    int16_t cam_x, cam_y, x, y, xmin, xmax, base_x;
    uint8_t op, tagged;
};
// Must stay a power of two, because slots are found by masking the sequence number.
constexpr uint32_t kCensusRing = 0x200000;
CensusRecord* s_census = nullptr;
uint64_t s_census_seq = 0;
int32_t s_census_on = 0;

// Reads the aligned word and picks a half: for 0x1F800176 bit 1 is set, so the word at 0x1F800174
// is shifted right by 16.
int16_t guest_half(uint32_t a) { return int16_t(psx_read_word(a & ~3u) >> ((a & 2) * 8)); }

// The census file is a diagnostic written where the program runs: a relative
// path without ".." components keeps a debug request from writing elsewhere.
bool census_path_ok(const char* path) {
    if (!path || !*path || path[0] == '/' || path[0] == '\\') return false;
    std::string p(path);
    size_t start = 0;
    while (start <= p.size()) {
        size_t end = p.find_first_of("/\\", start);
        if (end == std::string::npos) end = p.size();
        // Whole components are compared, so "a/../b" is refused while "a..b" passes.
        if (p.compare(start, end - start, "..") == 0) return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

namespace ws {
// Only this frame's notes: the ages move at VBlank, which a pass does not reach.
void split_pass_keep(bool save) {
    // Ages are copied on save but not put back.
    static SplitState kept;
    if (save) {
        kept = s_split;
        return;
    }
    s_split.left_seen = kept.left_seen, s_split.right_seen = kept.right_seen;
    s_split.trace_w = kept.trace_w, s_split.trace_h = kept.trace_h;
}
// The halves need not be seen in the same frame; a half missing for nine VBlanks in a row ends the
// split.
int32_t split_ages_recent() { return s_split.left_age <= 8 && s_split.right_age <= 8; }
void split_reset() { s_split = SplitState{}; }
// Old records stay in the ring, but the dump walks back only as far as the sequence number, so
// they do not reappear.
void census_reset() { s_census_seq = 0; }
}  // namespace ws

extern "C" {

void split_trace_note_draw_area(void) {
    const Display d = display();
    GpuDrawArea a{};
    gpu_get_draw_area(&a);
    const int32_t W = d.raw_w, H = d.raw_h;
    if (d.depth24 || d.disabled || W < 256 || (W & 1) || H < 128 || d.x + W > 1024 || d.y + H > 512 ||
        a.right <= a.left || a.bottom <= a.top)
        return;
    // The tolerance grows with the width: 320 gives 10 and a centre of 160, so with d.x at 0 a
    // left half ends between 149 and 169 and a right half starts between 150 and 170.
    const int32_t t = W < 288 ? 8 : W / 32, c = d.x + W / 2;
    // Halves seen at another picture size must not combine with those of the new one.
    if (s_split.trace_w && (s_split.trace_w != W || s_split.trace_h != H)) s_split.left_seen = s_split.right_seen = 0;
    s_split.trace_w = uint16_t(W);
    s_split.trace_h = uint16_t(H);
    if (a.left <= d.x + t && a.right >= c - 1 - t && a.right <= c + t - 1) s_split.left_seen = 1;
    if (a.left >= c - t && a.left <= c + t && a.right >= d.x + W - t - 1) s_split.right_seen = 1;
}

void gpu_ws_split_vblank(void) {
    SplitState& s = s_split;
    // Ages earned at another size say nothing about this one. A frame without a usable area has
    // trace_w 0 and keeps the ages running.
    if (s.trace_w && (s.trace_w != s.ages_w || s.trace_h != s.ages_h)) {
        s.left_age = s.right_age = 255;
        s.ages_w = s.trace_w;
        s.ages_h = s.trace_h;
    }
    // Capped at 255, since wrapping to 0 would make a long unseen half look fresh.
    s.left_age = s.left_seen ? 0 : uint8_t(std::min(255, s.left_age + 1));
    s.right_age = s.right_seen ? 0 : uint8_t(std::min(255, s.right_age + 1));
    s.left_seen = s.right_seen = 0;
    s.trace_w = s.trace_h = 0;
}

int32_t ws_local_viewport_gate_matches(void) {
    return gate_matches(cfg.lv_gate_addr, cfg.lv_gate_values, cfg.lv_gate_count);
}

int32_t gpu_last_frame_vertical_split_screen(void) { return split_ages_recent() && ws_local_viewport_gate_matches(); }

void gpu_vertical_split_debug(int32_t* active, int32_t* left_age, int32_t* right_age) {
    if (active) *active = gpu_last_frame_vertical_split_screen();
    if (left_age) *left_age = s_split.left_age;
    if (right_age) *right_age = s_split.right_age;
}

void gpu_ws_set_local_viewport_state_gate(uint32_t addr, const uint32_t* values, int32_t n) {
    if (!values || n <= 0) {
        cfg.lv_gate_addr = 0;
        cfg.lv_gate_count = 0;
        return;
    }
    cfg.lv_gate_addr = addr;
    // The configuration holds 16 values; further ones are dropped.
    cfg.lv_gate_count = std::min(n, 16);
    std::copy(values, values + cfg.lv_gate_count, cfg.lv_gate_values);
}

void gpu_ws_census_set(int32_t on) { s_census_on = on != 0; }
uint64_t gpu_ws_census_seq(void) { return s_census_seq; }

void gpu_ws_census_note(void) {
    // The signed compare also drops opcodes from 0x80 up, which read as negative, leaving 0x20 to
    // 0x7F.
    if (!s_census_on || cmd.count == 0 || int32_t(cmd.words[0]) < 0x20000000) return;
    if (!s_census) {
        // Allocated at the first recorded primitive; if that fails, the census switches itself off
        // rather than retrying for each command.
        s_census = new (std::nothrow) CensusRecord[kCensusRing]();
        if (!s_census) {
            s_census_on = 0;
            return;
        }
    }
    const uint32_t op = cmd.words[0] >> 24;
    int32_t xmin = 0, xmax = 0;
    prim_sx_extent(op, &xmin, &xmax);
    GpuDrawArea a{};
    gpu_get_draw_area(&a);
    CensusRecord& r = s_census[s_census_seq & (kCensusRing - 1)];
    r = CensusRecord{frame(),
                     cmd.source,
                     guest_half(0x1F800176),
                     guest_half(0x1F800186),
                     int16_t(vertex_x(cmd.words[1])),
                     int16_t(gpu::sign_extend11(cmd.words[1] >> 16)),
                     int16_t(xmin),
                     int16_t(xmax),
                     int16_t(a.left),
                     uint8_t(op),
                     uint8_t(psx_ws_prim_is_tagged())};
    ++s_census_seq;
}

// Returns the number of rows, -2 for a refused path, -1 when writing fails, and 0 without writing
// a file when nothing was ever recorded.
int32_t gpu_ws_census_dump(uint32_t first, uint32_t last, const char* path) {
    if (!census_path_ok(path)) return -2;
    if (!s_census) return 0;
    std::string out = "frame,src_addr,cam_x,cam_y,x,y,xmin,xmax,base_x,opcode,tagged\n";
    const uint64_t n = std::min<uint64_t>(s_census_seq, kCensusRing);
    int32_t rows = 0;
    char line[128];
    // Starts at the oldest record the ring still holds, so rows come out in drawing order.
    for (uint64_t i = s_census_seq - n; i < s_census_seq; ++i) {
        const CensusRecord& r = s_census[i & (kCensusRing - 1)];
        if (r.frame < first || r.frame > last) continue;
        std::snprintf(line, sizeof line, "%u,0x%08X,%d,%d,%d,%d,%d,%d,%d,0x%02X,%u\n", r.frame, r.src, r.cam_x,
                      r.cam_y, r.x, r.y, r.xmin, r.xmax, r.base_x, r.op, r.tagged);
        out += line;
        ++rows;
    }
    return psx::atomic_write_file(path, out, nullptr) ? rows : -1;
}

}  // extern "C"
