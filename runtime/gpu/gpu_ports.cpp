// GPU register front: GP0 collector, GP1 control, GPUSTAT, GPUREAD, reset and
// the VBlank tick.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/bus/diag_services.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/hw/interrupts.h"
#include "runtime/bus/io_map.h"
#include "runtime/bus/io_regs.h"
#include "runtime/hle/bios_store_guards.h"
#include "runtime/hw/gpu_dma_services.h"
#include "runtime/bus/mod_services.h"
#include "runtime/hw/input_route_raster.h"
#include "runtime/hw/video_timing.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_diagnostics.h"
#include "runtime/gpu/gpu_fifo.h"
#include "runtime/gpu/gpu_precision.h"
#include "runtime/gpu/gpu_regs.h"
#include "runtime/gpu/gpu_source.h"
#include "runtime/gpu/gpu_vram_dirty.h"
#include "runtime/bus/state_services.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/gpu/gpu_services.h"

namespace gpu {

// Held as one plain object so that a reset or a pass checkpoint can replace it with a single
// assignment. Values the backend also keeps, such as dither, must be pushed to it again after such
// a replacement.
Regs r;
// Row-major 16-bit pixels: pixel (x, y) is at y * kVramW + x. gr_init receives this same array, so
// uploads write here first and are then announced to the backend.
alignas(64) uint16_t vram[kVramW * kVramH];
Counters counters;

// The format must consume two unsigned values, op first and then the whole word. Text beyond 95
// characters is cut by snprintf.
void halt_command(const char* format, uint32_t op, uint32_t word) {
    char reason[96];
    std::snprintf(reason, sizeof reason, format, op, word);
    psx_fatal_halt(reason);
}

}  // namespace gpu

namespace {

using gpu::r;

GpuVblankCallback vblank_callback = nullptr;
// Set while a present is owed. Several requests before the next flush collapse into one.
uint8_t s_present_pending = 0;
// Reentry guard: a flush reached from inside the present callback returns at once instead of
// recursing.
uint8_t s_flushing_present = 0;
// Kept outside the register file because gpu_init replaces that file during its reset and then
// applies this value on top.
uint32_t s_power_on_video_mode = 0;
// Counts the VBlank interrupts raised by GPUSTAT polling, not the real ticks.
uint32_t s_pollhack_count = 0;
// Scratch for commit_cpu_to_vram, kept between uploads so its allocation is reused.
std::vector<uint16_t> vram_write_pixels;

enum Gp1Command : uint32_t {
    GP1_RESET = 0x00,
    GP1_RESET_COMMAND_BUFFER = 0x01,
    GP1_ACK_IRQ = 0x02,
    GP1_DISPLAY_ENABLE = 0x03,
    GP1_DMA_DIRECTION = 0x04,
    GP1_DISPLAY_AREA = 0x05,
    GP1_H_RANGE = 0x06,
    GP1_V_RANGE = 0x07,
    GP1_DISPLAY_MODE = 0x08,
    GP1_INFO_FIRST = 0x10,
    GP1_INFO_LAST = 0x1F,
};

constexpr uint32_t kGpuVersion = 2;

// GP0 word counts by command byte; 0 = unknown.
uint32_t word_count(uint32_t op) {
    op &= 0xFF;
    if (op == 0x02) return 3;
    if (op < 0x20) return 1;
    if (op < 0x40) {
        // The index is made of bit 2 (textured), bit 3 (four vertices) and bit 4 (shaded). For
        // 0x2C, (0x2C >> 2) & 7 is 3, giving 9 words: one colour and command word plus four vertex
        // and texture pairs.
        static constexpr uint32_t kPoly[8] = {4, 7, 5, 9, 6, 9, 8, 12};
        return kPoly[(op >> 2) & 7];
    }
    if (op < 0x60) {
        if ((op & 0x08) != 0) return gpu::kPolylineWords;
        return op < 0x50 ? 3 : 4;
    }
    if (op < 0x80) {
        const bool textured = (op & 0x04) != 0;
        // Bits 3 and 4 both clear mean the size travels in a word of its own, so 0x64 takes 4
        // words while the fixed-size 0x6C takes 3.
        if ((op & 0x18) == 0) return textured ? 4 : 3;
        return textured ? 3 : 2;
    }
    if (op < 0xA0) return 4;
    if (op < 0xE0) return 3;
    if (op < 0xF0 || op == 0xFF) return 1;
    // Reached for 0xF0 to 0xFE only.
    return 0;
}

bool pollhack_enabled() {
    // The environment is read once, on the first call; later changes to the variable have no
    // effect in the same run.
    static const bool on = [] {
        const char* v = std::getenv("PSX_POLLHACK_VBLANK");
        return v && v[0] == '1';
    }();
    return on;
}

// Ends an upload. The pixels are already in gpu::vram, so the rectangle is gathered back from
// there, which gives the backend the result after mask testing and mask setting rather than the
// raw words sent by the guest.
void commit_cpu_to_vram() {
    // A restored state image may carry any size; the rectangle never exceeds VRAM.
    const int32_t x = r.vram_write_x, y = r.vram_write_y;
    const int32_t w = std::min<int32_t>(r.vram_write_w, gpu::kVramW);
    const int32_t h = std::min<int32_t>(r.vram_write_h, gpu::kVramH);
    if (w > 0 && h > 0) {
        vram_write_pixels.resize(size_t(w) * h);
        // Coordinates wrap at the VRAM edges, as they do in vram_write_pixel, so a rectangle
        // starting at x = 1020 with width 8 collects columns 1020 to 1023 and then 0 to 3.
        for (int32_t i = 0; i < h; ++i)
            for (int32_t j = 0; j < w; ++j)
                vram_write_pixels[size_t(i) * w + j] =
                    gpu::vram[((y + i) & 0x1FF) * gpu::kVramW + ((x + j) & 0x3FF)];
    }
    gr_vram_upload_commit(x, y, w, h, vram_write_pixels.data());
    gpu::depth24_note_upload(x, y, w, h);
    // Returning to idle makes the next GP0 word a command again; clearing the remaining count
    // makes gpu_dma_vram_upload_words report that nothing is outstanding.
    r.gp0_state = gpu::GP0_STATE_IDLE;
    r.vram_write_remaining = 0;
    g_gpu_services.text_xlate_vram_upload(x, y, w, h);
}

// One pixel of the data phase; returns true when the rectangle is complete.
bool vram_write_pixel(uint16_t half) {
    const int32_t x = (r.vram_write_col + r.vram_write_x) & 0x3FF;
    const int32_t y = (r.vram_write_row + r.vram_write_y) & 0x1FF;
    // With mask checking on, a destination pixel whose bit 15 is set stays untouched, but the
    // position still advances below, so the rest of the stream keeps its place.
    if (!(r.check_mask_bit && (gr_vram_read(x, y) & 0x8000)))
        gpu::vram[y * gpu::kVramW + x] = uint16_t(half | (r.set_mask_bit ? 0x8000 : 0));
    if (r.vram_write_col == r.vram_write_w - 1) {
        r.vram_write_col = 0;
        ++r.vram_write_row;
        if (r.vram_write_row >= r.vram_write_h) return true;
    } else {
        ++r.vram_write_col;
    }
    return false;
}

void vram_write_word(uint32_t word) {
    // The low half is the left pixel. The short circuit matters for an odd pixel count: a 3x1
    // rectangle finishes on the low half of its second word, and the high half is dropped instead
    // of being written outside the rectangle.
    if (vram_write_pixel(uint16_t(word)) || vram_write_pixel(uint16_t(word >> 16))) {
        commit_cpu_to_vram();
        return;
    }
    // Second way to finish: the word count can run out before the row and column test reports the
    // end.
    if (--r.vram_write_remaining == 0) commit_cpu_to_vram();
}

// The draw offset is added here, so the stored previous vertex is already in VRAM space and must
// not be offset again when the next segment is drawn.
void polyline_vertex(uint32_t word, int32_t& x, int32_t& y) {
    gpu::parse_vertex(word, &x, &y);
    x += r.draw_offset_x;
    y += r.draw_offset_y;
}

bool segment_in_range(int32_t x, int32_t y) {
    // Both limits are exclusive: a horizontal distance of 1023 is drawn and 1024 is not, and
    // vertically 511 is drawn and 512 is not.
    return std::abs(x - r.polyline_prev_x) < 1024 && std::abs(y - r.polyline_prev_y) < 512;
}

// Takes one word after the polyline command. In the flat form polyline_has_prev counts vertices up
// to 2. In the shaded form it is a step number: 0 first vertex, 1 colour, 2 vertex that closes a
// segment, 3 colour or end marker.
void polyline_word(uint32_t word) {
    const bool end = (word & gpu::kPolylineEndMask) == gpu::kPolylineEnd;
    int32_t x, y;
    if (r.gp0_state == gpu::GP0_STATE_POLYLINE) {
        // The marker counts only once two vertices have arrived; before that, a word with the same
        // bit pattern is taken as a vertex.
        if (end && r.polyline_has_prev >= 2) {
            r.gp0_state = gpu::GP0_STATE_IDLE;
            return;
        }
        polyline_vertex(word, x, y);
        if (r.polyline_has_prev > 0 && segment_in_range(x, y))
            gr_draw_line(r.polyline_prev_x, r.polyline_prev_y, x, y, r.polyline_color);
        // The vertex becomes the new start even when its segment was too long to draw, so one
        // skipped segment does not shift the ones after it.
        r.polyline_prev_x = x;
        r.polyline_prev_y = y;
        r.polyline_has_prev = std::min<uint32_t>(r.polyline_has_prev + 1, 2);
        return;
    }
    switch (r.polyline_has_prev) {
        case 0:
            polyline_vertex(word, x, y);
            r.polyline_prev_x = x;
            r.polyline_prev_y = y;
            r.polyline_prev_c = r.polyline_color;
            r.polyline_has_prev = 1;
            break;
        // The marker is looked for only where a colour is due and at least one segment has been
        // handled. Any other word continues as the next vertex colour.
        case 3:
            if (end) {
                r.gp0_state = gpu::GP0_STATE_IDLE;
                break;
            }
            [[fallthrough]];
        // No marker test here: the colour of the second vertex is accepted whatever its bits are.
        case 1:
            r.polyline_color = gpu::c15_of(word);
            r.polyline_has_prev = 2;
            break;
        // Step 2: the segment runs from the previous vertex and colour to this vertex with the
        // colour just received, and both then become the start of the next one.
        default:
            polyline_vertex(word, x, y);
            if (segment_in_range(x, y))
                gr_draw_shaded_line(r.polyline_prev_x, r.polyline_prev_y, r.polyline_prev_c, x, y,
                                    r.polyline_color);
            r.polyline_prev_x = x;
            r.polyline_prev_y = y;
            r.polyline_prev_c = r.polyline_color;
            r.polyline_has_prev = 3;
            break;
    }
}

// Answers a GP1 information request through the GPUREAD latch. Bits the chosen register does not
// fill keep their value from the last GPUREAD data, which is why h is merged in.
void gp1_info(uint32_t index) {
    const uint32_t h = r.gpuread_data_last;
    uint32_t value;
    switch (index) {
        case 2: value = (r.texture_window_value & 0xFFFFF) | (h & 0xFFF00000); break;
        case 3:
            value = uint32_t(r.draw_area_left) | (uint32_t(r.draw_area_top) << 10) | (h & 0xFFF00000);
            break;
        case 4:
            value = uint32_t(r.draw_area_right) | (uint32_t(r.draw_area_bottom) << 10) |
                    (h & 0xFFF00000);
            break;
        case 5:
            // Offsets are signed and are packed as 11-bit fields: an x offset of -1 becomes 0x7FF,
            // and y takes bits 11 to 21.
            value = (uint32_t(r.draw_offset_x) & 0x7FF) | ((uint32_t(r.draw_offset_y) << 11) & 0x3FF800) |
                    (h & 0xFFC00000);
            break;
        case 7: value = kGpuVersion; break;
        case 8: value = 0; break;
        // Other indexes leave both the latch and the last data as they were, so the next read
        // returns the older answer.
        default: return;
    }
    r.gpuread_latch = r.gpuread_data_last = value;
}

void gp1_display_mode(uint32_t word) {
    r.hres1 = int32_t(word & 3);
    r.vres = int32_t((word >> 2) & 1);
    r.video_mode = int32_t((word >> 3) & 1);
    psx_video_timing_set_pal(r.video_mode);
    const int32_t depth = int32_t((word >> 4) & 1);
    // The bookkeeping for 24-bit uploads describes the old depth, so it is dropped on a real
    // change only; rewriting the same mode keeps it.
    if (depth != r.display_depth) {
        r.d24_upload_x1 = 0;
        std::memset(r.d24_rows, 0, sizeof r.d24_rows);
        r.d24_streaming = 0;
    }
    r.display_depth = depth;
    r.vertical_interlace = int32_t((word >> 5) & 1);
    // GPUSTAT reports the field bit straight from this value, and gpu_vblank_tick updates it only
    // while interlaced, so a stale 1 would otherwise stay visible.
    if (!r.vertical_interlace) r.interlace_field = 0;
    r.hres2 = int32_t((word >> 6) & 1);
    r.reverse_flag = int32_t((word >> 7) & 1);
    // Called last so the backend sees the complete new mode.
    gr_display_mode_changed();
}

void gp1_vertical_range(uint32_t word) {
    const int32_t y1 = int32_t(word & 0x3FF), y2 = int32_t((word >> 10) & 0x3FF);
    const int32_t height = y2 < y1 ? 0 : y2 - y1;
    // A height change in 24-bit mode starts a hold of three VBlanks, counted down by
    // gpu_vblank_tick. Going from 240 lines to another height triggers it; moving the range
    // without changing its height does not.
    if (r.display_depth && r.d24_prev_disp_h != 0 && r.d24_prev_disp_h != height) {
        r.d24_upload_x1 = 0;
        r.d24_present_hold = 3;
    }
    r.v_display_y1 = y1;
    r.v_display_y2 = y2;
    // An empty range is not remembered, so after 240, then 0, the comparison height is still 240.
    if (y1 < y2) r.d24_prev_disp_h = height;
}

}  // namespace

namespace gpu {

// Polylines bypass the command buffer and gp0_execute_command, so the colour, blending and draw
// counters are set up here. Later words go to polyline_word until the end marker.
void polyline_begin(uint32_t word) {
    const uint32_t op = word >> 24;
    r.polyline_semi_trans = (word >> 25) & 1;
    r.polyline_color = r.polyline_prev_c = c15_of(word);
    r.polyline_has_prev = 0;
    gr_set_semi_transparency(int32_t(r.polyline_semi_trans), r.semi_transparency);
    // Bit 28 of the word is bit 4 of the command byte, so 0x48 is flat and 0x58 is shaded.
    r.gp0_state = (word & (1u << 28)) ? GP0_STATE_POLYLINE_SHADED : GP0_STATE_POLYLINE;
    ++counters.gp0_draw_count;
    ++counters.gp0_opcode_count[op];
}

}  // namespace gpu

namespace {

// The reference GPU models the environment names; the queue model serves them
// all, and each needs the input route it was recorded with.
void read_dma_model() {
    static const char* const kModels[] = {"calderine-2.2.2-vram-upload", "calderine-2.2.2-bounded-linked-list",
                                          "calderine-2.2.2-bounded-quad"};
    source_gpu_queue_enabled = 0;
    source_gpu_config = 0;
    const char* model = std::getenv("PSX_GPU_DMA_MODEL");
    if (!model || !model[0]) return;
    // Each way of getting it wrong says which, so the run's command line can be mended.
    char reason[512];
    for (uint32_t i = 0; i < 3; ++i) {
        if (std::strcmp(model, kModels[i]) != 0) continue;
        if (!std::getenv("PSX_INPUT_ROUTE_FILE")) {
            std::snprintf(reason, sizeof reason,
                          "invalid source GPU configuration: PSX_GPU_DMA_MODEL=%s needs PSX_INPUT_ROUTE_FILE", model);
            psx_fatal_halt(reason);
        }
        source_gpu_queue_enabled = 1;
        source_gpu_config = i + 1;
        return;
    }
    std::snprintf(reason, sizeof reason,
                  "invalid source GPU configuration: unknown PSX_GPU_DMA_MODEL \"%.120s\" (known: %s, %s, %s)", model,
                  kModels[0], kModels[1], kModels[2]);
    psx_fatal_halt(reason);
}

}  // namespace

extern "C" {

uint32_t source_gpu_config;

uint32_t gp0_command_word_count(uint32_t op) { return word_count(op); }
uint32_t gpu_gp0_command_word_count(int32_t op) { return word_count(uint32_t(op)); }

// Connects the GPU to the bus, DMA and video timing, then powers it on. The model is read first,
// so a bad configuration stops the run before anything is registered.
void gpu_init(void) {
    read_dma_model();
    gpu::counters = gpu::Counters{};
    gpu::diag_reset();
    // GP0/GP1 are word registers: narrow accesses reach nothing.
    static const PsxIoDevice ports = {
        "GPU", io::GPU_GP0, io::GPU_GP1 + 3,
        [](uint32_t addr, uint32_t width) -> uint32_t {
            if (width != 4) return io_open_read();
            return addr == io::GPU_GP0 ? gpu_read_gpuread() : gpu_read_gpustat();
        },
        [](uint32_t addr, uint32_t value, uint32_t width) {
            if (width != 4) return io_open_write();
            if (addr == io::GPU_GP1) return gpu_write_gp1(value);
            // The source address has to be set before the write, because the first word of a
            // command copies it into gp0_cmd_source_addr.
            gpu_set_gp0_source(psx_bios_gp0_packet_source());
            gpu_write_gp0(value);
        }};
    psx_io_register(&ports);
    PsxGpuDmaServices dma{};
    dma.gpu_read_gpuread = gpu_read_gpuread;
    dma.gpu_set_gp0_source = gpu_set_gp0_source;
    dma.gpu_write_gp0 = gpu_write_gp0;
    dma.gpu_set_gp0_linked_list_node = gpu_set_gp0_linked_list_node;
    dma.gpu_ws_begin_linked_list = gpu_ws_begin_linked_list;
    dma.gpu_ws_end_linked_list = gpu_ws_end_linked_list;
    dma.gpu_ws_prepass_linked_list = gpu_ws_prepass_linked_list;
    dma.gpu_ws_restore_linked_list_rank = gpu_ws_restore_linked_list_rank;
    dma.gpu_ws_validate_linked_list_header = gpu_ws_validate_linked_list_header;
    dma.gpu_ws_validate_linked_list_node = gpu_ws_validate_linked_list_node;
    dma.gpu_dma_vram_upload_words = gpu_dma_vram_upload_words;
    gpu_dma_services_install(&dma);
    PsxVideoTimingHooks timing{};
    timing.gpu_vblank_tick = gpu_vblank_tick;
    timing.gpu_interlaced = [] { return int32_t(gpu::r.vertical_interlace & 1); };
    video_timing_hooks_install(&timing);
    gpu_fifo_init();
    gpu::precision_install_gte_hooks();
    gpu_ws_install_site_services();
    gpu::register_state_section();
    g_state_services.source_gpu_runtime_set_dispatch_sink(gpu_source_dispatch);
    gr_source_texture_control(SOURCE_TEX_POWER_ON, 0);
    gpu_reset_state(1);
    // The reset has just loaded the power-on registers and set the timing to non-PAL, so the
    // chosen video standard must be applied after it.
    r.video_mode = int32_t(s_power_on_video_mode);
    psx_video_timing_set_pal(r.video_mode);
}

// Takes effect at once and is also stored for gpu_init. Any non-zero argument means PAL. A later
// GP1 reset does not consult the stored value.
int32_t gpu_set_power_on_video_mode(int32_t pal) {
    s_power_on_video_mode = pal != 0;
    r.video_mode = pal != 0;
    return psx_video_timing_set_pal(pal != 0);
}

// With clear zero, as used by the GP1 reset, the VRAM contents survive and only registers, FIFO,
// backend state and widescreen tracking start over. A non-zero value also wipes VRAM and marks all
// of it dirty.
void gpu_reset_state(int32_t clear) {
    if (clear) {
        std::memset(gpu::vram, 0, sizeof gpu::vram);
        gpu_vram_dirty_mark_all();
    }
    gr_init(gpu::vram);
    r = gpu::power_on_regs();
    gpu_fifo_reset();
    gr_set_dither(0);
    psx_video_timing_set_pal(0);
    gr_display_mode_changed();
    gpu_ws_reset_detection();
    gpu_ws_tags_reset();
}

// The state left by the previous word decides the meaning of this one: a new command, a parameter,
// upload pixels or polyline data.
void gpu_write_gp0_body(uint32_t word) {
    ++gpu::counters.gp0_write_count;
    switch (r.gp0_state) {
        case gpu::GP0_STATE_IDLE: {
            const uint32_t op = word >> 24;
            const uint32_t n = word_count(op);
            if (n == 0) gpu::halt_command("GPU GP0 unknown command 0x%02X (word 0x%08X)", op, word);
            if (n == gpu::kPolylineWords) {
                gpu::polyline_begin(word);
                return;
            }
            r.gp0_cmd_buf[0] = word;
            // Only the first word records its source, so the command is attributed to where it
            // began even if its parameters come from elsewhere.
            r.gp0_cmd_source_addr = r.gp0_next_source_addr;
            if (n == 1) {
                r.gp0_words_collected = 1;
                r.gp0_words_needed = 1;
                gpu::gp0_execute_command();
            } else {
                r.gp0_state = gpu::GP0_STATE_COLLECT;
                r.gp0_words_collected = 1;
                r.gp0_words_needed = n;
            }
            return;
        }
        case gpu::GP0_STATE_COLLECT:
            // The mask keeps the index within 0 to 15; the longest fixed command in word_count is
            // 12 words.
            r.gp0_cmd_buf[r.gp0_words_collected++ & 15] = word;
            if (uint32_t(r.gp0_words_collected) >= r.gp0_words_needed) {
                // Set to idle before executing, so that a state chosen by the command itself is
                // not overwritten afterwards.
                r.gp0_state = gpu::GP0_STATE_IDLE;
                gpu::gp0_execute_command();
            }
            return;
        case gpu::GP0_STATE_VRAM_WRITE:
            vram_write_word(word);
            // The second argument is true when this word completed the upload, which shows as the
            // state having left VRAM_WRITE.
            gpu::diag_note_upload_word(word, r.gp0_state != gpu::GP0_STATE_VRAM_WRITE);
            return;
        default:
            polyline_word(word);
            return;
    }
}

void gpu_write_gp1(uint32_t word) {
    g_state_services.source_gpu_runtime_gp1(word);
    interrupts_raster_gp1(word);
    // The top two bits of the command byte are ignored, so 0x40 acts as 0x00. After masking, 0x09
    // to 0x0F and 0x20 to 0x3F halt.
    const uint32_t cmd = (word >> 24) & 0x3F;
    if ((cmd & 0x20) || (cmd >= 0x09 && cmd <= 0x0F))
        gpu::halt_command("GPU GP1 unknown command 0x%02X (word 0x%08X)", cmd, word);
    switch (cmd) {
        case GP1_RESET:
            gpu_reset_state(0);
            if (psx_reference_timing_active()) gr_source_texture_control(SOURCE_TEX_GPU_RESET, 0);
            break;
        case GP1_RESET_COMMAND_BUFFER:
            // The backend is told that the upload is over only if one was open; this path does not
            // go through commit_cpu_to_vram.
            if (r.gp0_state == gpu::GP0_STATE_VRAM_WRITE) gr_vram_upload_set_open(0);
            r.gp0_state = gpu::GP0_STATE_IDLE;
            r.gp0_words_collected = 0;
            r.gp0_words_needed = 0;
            r.vram_write_remaining = 0;
            gpu_fifo_reset_command_buffer();
            break;
        case GP1_ACK_IRQ:
            r.irq1_flag = 0;
            break;
        case GP1_DISPLAY_ENABLE:
            // Only a shown display going off clears the margins: the game may
            // draw into them while the display stays off.
            if ((word & 1) && !(r.display_disabled & 1)) gpu_ws_note_display_off();
            // The bit is inverted relative to the command's name: 1 turns the display off.
            r.display_disabled = int32_t(word & 1);
            break;
        case GP1_DMA_DIRECTION:
            r.dma_direction = int32_t(word & 3);
            break;
        case GP1_DISPLAY_AREA:
            r.display_area_x = int32_t(word & 0x3FF);
            r.display_area_y = int32_t((word >> 10) & 0x1FF);
            g_diag_services.gpu_timeline_note(timeline_kind::DISPLAY_AREA, uint32_t(r.display_area_x), uint32_t(r.display_area_y));
            gpu_ws_note_frame_buffer(r.display_area_x);
            break;
        case GP1_H_RANGE:
            r.h_display_x1 = int32_t(word & 0xFFF);
            r.h_display_x2 = int32_t((word >> 12) & 0xFFF);
            break;
        case GP1_V_RANGE:
            gp1_vertical_range(word);
            break;
        case GP1_DISPLAY_MODE:
            gp1_display_mode(word);
            break;
        default:
            if (cmd >= GP1_INFO_FIRST && cmd <= GP1_INFO_LAST) gp1_info(word & 0xF);
            break;
    }
}

// Builds the status word from the registers, then lets the active timing model replace the ready
// and request bits, and last corrects the line and field bits. Reading has a side effect: it
// advances the poll counter.
uint32_t gpu_read_gpustat(void) {
    namespace st = gpu::stat;
    // gpu_vblank_tick clears the counter, so 1000 is reached only by that many reads without a
    // tick between them. The count restarts even when the option is off.
    if (++r.gpustat_poll_count >= 1000) {
        r.gpustat_poll_count = 0;
        if (pollhack_enabled()) {
            ++s_pollhack_count;
            r.lcf ^= 1;
            psx_irq_raise(io::IRQ_VBLANK, 0);
            g_diag_services.event_ring_record_aux(event_kind::FIRED, event_code::VBLANK, 0xFFFFFFFFu);
        }
    }
    uint32_t s = 0;
    s |= uint32_t(r.texpage_x & 15) << st::TEXPAGE_X_SHIFT;
    s |= uint32_t(r.texpage_y & 1) << st::TEXPAGE_Y_SHIFT;
    s |= uint32_t(r.semi_transparency & 3) << st::SEMI_SHIFT;
    s |= uint32_t(r.texpage_colors & 3) << st::COLORS_SHIFT;
    if (r.dither_enabled & 1) s |= st::DITHER;
    if (r.draw_to_display & 1) s |= st::DRAW_TO_DISPLAY;
    if (r.set_mask_bit & 1) s |= st::SET_MASK;
    if (r.check_mask_bit & 1) s |= st::CHECK_MASK;
    if (r.interlace_field & 1) s |= st::INTERLACE_FIELD;
    if (r.reverse_flag & 1) s |= st::REVERSE;
    if (r.texture_disable & 1) s |= st::TEXTURE_DISABLE;
    if (r.hres2 & 1) s |= st::HRES2;
    s |= uint32_t(r.hres1 & 3) << st::HRES1_SHIFT;
    if (r.vres & 1) s |= st::VRES;
    if (r.video_mode & 1) s |= st::PAL;
    if (r.display_depth & 1) s |= st::DEPTH24;
    if (r.vertical_interlace & 1) s |= st::INTERLACE;
    if (r.display_disabled & 1) s |= st::DISPLAY_DISABLED;
    if (r.irq1_flag & 1) s |= st::IRQ1;
    // Without a timing model the GPU never appears busy: both ready bits are always set, and any
    // non-zero DMA direction requests a transfer.
    if (r.dma_direction != 0) s |= st::DMA_REQUEST;
    s |= st::READY_CMD;
    if (r.vram_read_active) s |= st::READY_VRAM_SEND;
    s |= st::READY_DMA_BLOCK;
    if (psx_reference_timing_active()) {
        // These four bits are cleared first because the plain model above has already set some of
        // them, and OR alone could not take them away.
        s &= ~(st::DMA_REQUEST | st::READY_CMD | st::READY_VRAM_SEND | st::READY_DMA_BLOCK);
        s |= g_state_services.source_gpu_runtime_status_bits() &
             (st::DMA_REQUEST | st::READY_CMD | st::READY_VRAM_SEND | st::READY_DMA_BLOCK);
    } else if (source_gpu_queue_enabled) {
        // The queue model: the GPU is busy while words wait or earlier work is unpaid.
        const bool pending = gpu_queue.count > 0 || gpu_queue.credit < 0;
        // An upload in progress is masked out here: waiting for pixel words does not count as
        // busy, while other unfinished GP0 states do.
        const uint32_t collecting = r.gp0_state & ~uint32_t(gpu::GP0_STATE_VRAM_WRITE);
        const uint32_t busy = pending ? (collecting | gpu_queue.count) : collecting;
        s &= ~(st::DMA_REQUEST | st::READY_CMD | st::READY_VRAM_SEND | st::READY_DMA_BLOCK);
        if (!pending && r.gp0_state == gpu::GP0_STATE_IDLE) s |= st::READY_CMD;
        if (r.vram_read_active) s |= st::READY_VRAM_SEND;
        if (busy == 0) s |= st::READY_DMA_BLOCK;
        const int32_t direction = r.dma_direction & 3;
        // Direction 1 requests data while fewer than 16 words are queued, direction 2 only when
        // nothing is busy, and direction 3 only during a VRAM read.
        if ((direction == 1 && gpu_queue.count < 16) || (direction == 2 && busy == 0) ||
            (direction == 3 && r.vram_read_active))
            s |= st::DMA_REQUEST;
    }
    s |= uint32_t(r.dma_direction & 3) << st::DMA_DIR_SHIFT;
    if (r.lcf & 1) s |= st::ODD_LINE;
    if ((r.vertical_interlace & 1) && (r.vres & 1)) {
        // 480i: the odd-line bit reads 0 until the beam reaches the display area.
        const uint64_t lines = (r.video_mode & 1) ? 314 : 263;
        const uint64_t y1 = uint32_t(r.v_display_y1);
        const uint64_t y2 = std::min<uint64_t>(uint32_t(r.v_display_y2), lines);
        // Example for 263 lines with a range of 16 to 256: the threshold is 263 - 240 = 23, so the
        // bit is held at 0 for the first 23/263 of the frame after VBlank. An empty range holds it
        // for the whole frame.
        const uint64_t threshold = y1 < y2 ? lines - (y2 - std::min(y1, lines)) : lines;
        // Cross-multiplied to compare the fractions without an integer division that would lose
        // precision.
        if (lines * interrupts_get_cycles_since_vblank() < threshold * g_psx_vblank_cycles)
            s &= ~st::ODD_LINE;
    }
    // The raster comparison clock knows the scanned line and field as the reference core does.
    uint32_t raster_bits = 0;
    if (interrupts_raster_gpu_status(&raster_bits)) s = (s & ~(st::ODD_LINE | st::INTERLACE_FIELD)) | raster_bits;
    return s;
}

// During a VRAM read each call returns two pixels, the first in the low half; otherwise it returns
// the latch filled by gp1_info.
uint32_t gpu_read_gpuread(void) {
    if (!r.vram_read_active) return r.gpuread_latch;
    uint32_t px[2] = {0, 0};
    for (int k = 0; k < 2; ++k) {
        // Reached when the first half finished a rectangle with an odd pixel count. The spare half
        // comes from just right of the last row: for a 3x1 read at x = 10 it is column 13.
        if (!r.vram_read_active) {
            const int32_t last_row = r.vram_read_h - 1;
            px[k] = gr_vram_read((r.vram_read_x + r.vram_read_w) & 0x3FF,
                                 (r.vram_read_y + last_row) & 0x1FF);
            continue;
        }
        px[k] = gr_vram_read((r.vram_read_col + r.vram_read_x) & 0x3FF,
                             (r.vram_read_row + r.vram_read_y) & 0x1FF);
        if (++r.vram_read_col >= r.vram_read_w) {
            r.vram_read_col = 0;
            if (r.vram_read_row + 1 >= r.vram_read_h) {
                r.vram_read_active = 0;
            } else {
                ++r.vram_read_row;
            }
        }
    }
    const uint32_t word = px[0] | (px[1] << 16);
    r.gpuread_data_last = word;
    // The flag is true on the word that ended the transfer.
    gpu::diag_note_readback_word(word, !r.vram_read_active);
    if (psx_reference_timing_active()) g_state_services.source_gpu_runtime_read();
    return word;
}

void gpu_set_gp0_source(uint32_t addr) { r.gp0_next_source_addr = addr; }

// Runs once per VBlank. The line and field bits, 24-bit hold and draw-offset statistics are
// brought up to date before the interrupt is raised and the host callback runs, so both see the
// new frame's state.
void gpu_vblank_tick(void) {
    gpu_ws_split_vblank();
    r.lcf ^= 1;
    g_diag_services.gpu_timeline_note(timeline_kind::FIELD, r.lcf, 0);
    if (r.vertical_interlace) r.interlace_field = int32_t(!(r.lcf & 1));
    // Tested before the decrement, so a hold of 3 gives exactly three ticks with the skip flag
    // set.
    r.d24_present_skip = r.d24_present_hold > 0;
    if (r.d24_present_hold > 0) --r.d24_present_hold;
    // A frame without recorded offsets keeps the last statistics that held any.
    if (r.doff_cnt_this > 0) {
        r.doff_min_last = r.doff_min_this;
        r.doff_max_last = r.doff_max_this;
        r.doff_cnt_last = r.doff_cnt_this;
    }
    // Minimum starts at the largest value and maximum at the smallest, so the first offset
    // recorded replaces both.
    r.doff_min_this = 0x7FFFFFFF, r.doff_max_this = int32_t(0x80000001u), r.doff_cnt_this = 0;
    r.gpustat_poll_count = 0;
    g_mod_services.mod_runtime_on_vblank();
    psx_irq_raise(io::IRQ_VBLANK, 0);
    // Without a netplay session the host's per-VBlank work runs right here.
    if (vblank_callback) vblank_callback();
}

void gpu_set_vblank_callback(GpuVblankCallback fn) { vblank_callback = fn; }

void gpu_vblank_flush_present(void) {
    // Inside a guest exception the request stays pending, so a later call can still serve it.
    if (s_flushing_present || !(s_present_pending & 1) || psx_get_in_exception()) return;
    s_flushing_present = 1;
    // The flag is cleared before the callback, so a present armed during the callback causes
    // another round instead of being lost.
    while (s_present_pending) {
        s_present_pending = 0;
        if (GpuVblankCallback fn = vblank_callback) fn();
    }
    s_flushing_present = 0;
}

void gpu_vblank_arm_deferred_present(void) {
    if (!s_present_pending) s_present_pending = 1;
}
uint8_t gpu_vblank_present_pending(void) { return s_present_pending; }
// Drops the guard alone; a pending present remains and can be flushed by the next call.
void gpu_vblank_release_present_flush_guard(void) { s_flushing_present = 0; }
void gpu_vblank_clear_deferred_present(void) {
    s_present_pending = 0;
    s_flushing_present = 0;
}

uint16_t* gpu_get_vram(void) { return gpu::vram; }
uint16_t* gpu_get_vram_ptr(void) { return gpu::vram; }
// 1024 x 512 pixels of two bytes each.
uint32_t gpu_get_vram_bytes(void) { return 0x100000; }

// Does not wrap, unlike the transfer paths: coordinates outside VRAM read as 0, and a negative
// value passed in becomes a large unsigned one and is rejected too.
uint16_t gpu_vram_peek(uint32_t x, uint32_t y) {
    return (x < 1024 && y < 512) ? gr_vram_read(int32_t(x), int32_t(y)) : 0;
}

int32_t gpu_video_standard_is_pal(void) { return r.video_mode & 1; }
int32_t gpu_display_is_interlaced(void) { return r.vertical_interlace & 1; }

void gpu_get_draw_area(GpuDrawArea* out) {
    if (!out) return;
    *out = {r.draw_area_left, r.draw_area_top,  r.draw_area_right,
            r.draw_area_bottom, r.draw_offset_x, r.draw_offset_y};
}

void gpu_observer_video_state(GpuVideoState* out) {
    if (!out) return;
    // Same bit positions as the GP1 display mode word, bits 0 to 6; the reverse flag in bit 7 is
    // left out.
    out->mode_bits = (r.hres1 & 3) | ((r.vres & 1) << 2) | ((r.video_mode & 1) << 3) |
                     ((r.display_depth & 1) << 4) | ((r.vertical_interlace & 1) << 5) |
                     ((r.hres2 & 1) << 6);
    out->v_display_y1 = r.v_display_y1;
    out->v_display_y2 = r.v_display_y2;
    out->interlace_field = r.interlace_field;
    out->lcf = int32_t(r.lcf);
}

// Zero when no upload is open, since both the commit and the command buffer reset clear the count.
uint32_t gpu_dma_vram_upload_words(void) { return r.vram_write_remaining; }

// Any pointer may be null if that value is not wanted. Minimum and maximum read as 0 until a frame
// with recorded offsets has ended.
void gpu_get_vblank_stats(uint64_t* pollhack_raises, int32_t* doff_min, int32_t* doff_max, int32_t* doff_count)
{
    if (pollhack_raises) *pollhack_raises = s_pollhack_count;
    if (doff_min) *doff_min = r.doff_cnt_last ? r.doff_min_last : 0;
    if (doff_max) *doff_max = r.doff_cnt_last ? r.doff_max_last : 0;
    if (doff_count) *doff_count = r.doff_cnt_last;
}

}  // extern "C"
