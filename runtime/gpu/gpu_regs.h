#pragma once
// The GPU's register file, collector and VRAM, shared by the files of the GPU
// component (ports, GP0 decode, display read-out, state image).
#include <cstdint>

namespace gpu {

enum Gp0State : uint32_t {
    GP0_STATE_IDLE = 0,
    GP0_STATE_COLLECT = 1,
    GP0_STATE_VRAM_WRITE = 2,
    GP0_STATE_POLYLINE = 3,
    GP0_STATE_POLYLINE_SHADED = 4,
};

constexpr int32_t kVramW = 1024;
constexpr int32_t kVramH = 512;
constexpr uint32_t kNoSource = 0xFFFFFFFFu;
constexpr uint32_t kPolylineWords = 0xFFFFFFFFu;
constexpr uint32_t kPolylineEnd = 0x50005000u;
constexpr uint32_t kPolylineEndMask = 0xF000F000u;

// GPUSTAT bits.
namespace stat {
constexpr uint32_t TEXPAGE_X_SHIFT = 0;
constexpr uint32_t TEXPAGE_Y_SHIFT = 4;
constexpr uint32_t SEMI_SHIFT = 5;
constexpr uint32_t COLORS_SHIFT = 7;
constexpr uint32_t DITHER = 1u << 9;
constexpr uint32_t DRAW_TO_DISPLAY = 1u << 10;
constexpr uint32_t SET_MASK = 1u << 11;
constexpr uint32_t CHECK_MASK = 1u << 12;
constexpr uint32_t INTERLACE_FIELD = 1u << 13;
constexpr uint32_t REVERSE = 1u << 14;
constexpr uint32_t TEXTURE_DISABLE = 1u << 15;
constexpr uint32_t HRES2 = 1u << 16;
constexpr uint32_t HRES1_SHIFT = 17;
constexpr uint32_t VRES = 1u << 19;
constexpr uint32_t PAL = 1u << 20;
constexpr uint32_t DEPTH24 = 1u << 21;
constexpr uint32_t INTERLACE = 1u << 22;
constexpr uint32_t DISPLAY_DISABLED = 1u << 23;
constexpr uint32_t IRQ1 = 1u << 24;
constexpr uint32_t DMA_REQUEST = 1u << 25;
constexpr uint32_t READY_CMD = 1u << 26;
constexpr uint32_t READY_VRAM_SEND = 1u << 27;
constexpr uint32_t READY_DMA_BLOCK = 1u << 28;
constexpr uint32_t DMA_DIR_SHIFT = 29;
constexpr uint32_t ODD_LINE = 1u << 31;
}  // namespace stat

struct Regs {
    // Collector.
    uint32_t gp0_state;
    uint32_t gp0_cmd_buf[16];
    int32_t gp0_words_collected;
    uint32_t gp0_words_needed;
    uint32_t gp0_next_source_addr;
    uint32_t gp0_cmd_source_addr;
    int16_t gp0_ot_rank;
    uint16_t polyline_color;
    int32_t polyline_prev_x, polyline_prev_y;
    uint16_t polyline_prev_c;
    uint32_t polyline_semi_trans;
    uint32_t polyline_has_prev;
    // CPU-to-VRAM and VRAM-to-CPU transfers.
    uint16_t vram_write_x, vram_write_y, vram_write_w, vram_write_h, vram_write_col,
        vram_write_row;
    uint32_t vram_write_remaining;
    uint32_t vram_read_active;
    uint16_t vram_read_x, vram_read_y, vram_read_w, vram_read_h, vram_read_col, vram_read_row;
    uint32_t gpuread_latch;
    uint32_t gpuread_data_last;
    // Drawing state (GP0 E1h-E6h).
    int32_t texpage_x, texpage_y, semi_transparency, texpage_colors, dither_enabled,
        draw_to_display, texture_disable, set_mask_bit, check_mask_bit;
    uint32_t texture_window_value;
    int32_t draw_area_left, draw_area_top, draw_area_right, draw_area_bottom;
    int32_t draw_offset_x, draw_offset_y;
    // Display state (GP1).
    int32_t display_disabled, irq1_flag, dma_direction, display_area_x, display_area_y;
    int32_t h_display_x1, h_display_x2, v_display_y1, v_display_y2;
    int32_t hres1, vres, video_mode, display_depth, vertical_interlace, hres2, reverse_flag,
        interlace_field;
    uint32_t lcf;
    uint32_t gpustat_poll_count;
    // 24-bit display staging.
    uint32_t d24_upload_x1;
    int32_t d24_present_hold, d24_present_skip, d24_prev_disp_h;
    uint8_t d24_rows[512];
    int32_t d24_streaming;
    // Draw-offset statistics per frame.
    int32_t doff_min_this, doff_max_this, doff_cnt_this;
    int32_t doff_min_last, doff_max_last, doff_cnt_last;
};

// Power-on and reset values: every register 0 except these.
inline Regs power_on_regs() {
    Regs p{};
    p.gp0_next_source_addr = p.gp0_cmd_source_addr = kNoSource;
    p.display_disabled = 1;
    p.h_display_x1 = 512, p.h_display_x2 = 3072;
    p.v_display_y1 = 16, p.v_display_y2 = 256;
    p.doff_min_this = 0x7FFFFFFF, p.doff_max_this = int32_t(0x80000001u);
    return p;
}

constexpr uint32_t STATE_SECTION = 7;

extern Regs r;
extern uint16_t vram[kVramW * kVramH];

// Counters kept across resets.
struct Counters {
    uint64_t gp0_write_count, gp0_draw_count, gp0_nop_count, gp0_fill_count, gp0_copy_count,
        gp0_env_count, gp0_command_count;
    uint32_t gp0_opcode_count[256];
};
extern Counters counters;

// Runs the command held in gp0_cmd_buf.
void gp0_execute_command();
// Counts a command in the GP0 statistics by its command byte.
void count_command(uint32_t op);
// Starts a polyline whose command word has just arrived.
void polyline_begin(uint32_t word);
// Stops emulation with a formatted GP0/GP1 message.
[[noreturn]] void halt_command(const char* format, uint32_t op, uint32_t word);
// 24-bit colour word to 15 bits.
inline uint16_t c15_of(uint32_t c) {
    return uint16_t(((c >> 3) & 31) | (((c >> 11) & 31) << 5) | (((c >> 19) & 31) << 10));
}
inline int32_t sign_extend11(uint32_t v) { return int32_t(v << 21) >> 21; }
inline int32_t sign_extend16(uint32_t v) { return int32_t(int16_t(v & 0xFFFF)); }
// Vertex word to screen x, y (11-bit sign-extended halves).
inline void parse_vertex(uint32_t word, int32_t* x, int32_t* y) {
    *x = sign_extend11(word);
    *y = sign_extend11(word >> 16);
}
// Settles 24-bit row marks and the upload edge after a CPU-to-VRAM upload.
void depth24_note_upload(int32_t x, int32_t y, int32_t w, int32_t h);
// Carries 24-bit row marks along a VRAM-to-VRAM copy.
void depth24_note_copy(int32_t sy, int32_t dy, int32_t h);
// The GPU's state-image section.
void register_state_section();

}  // namespace gpu
