#pragma once
// The emulated GPU: GP0/GP1 ports, GPUSTAT/GPUREAD, VRAM, VBlank tick, display
// geometry and read-out, and the GPU's state-image section.
#include <cstdint>

extern "C" {

struct GpuDrawArea {
    int32_t left, top, right, bottom, offset_x, offset_y;
};

struct GpuVideoState {
    int32_t mode_bits;  // hres1 bits 0-1, vres 2, video_mode 3, depth 4, interlace 5, hres2 6
    int32_t v_display_y1;
    int32_t v_display_y2;
    int32_t interlace_field;
    int32_t lcf;
};

struct GpuDisplayInfo {
    int32_t display_x, display_y, width, height, screen_height, screen_origin_y, cut_top,
        screen_offset_y, depth24, disabled;
};

typedef void (*GpuVblankCallback)(void);

void gpu_init(void);
int32_t gpu_set_power_on_video_mode(int32_t pal);
void gpu_reset_state(int32_t clear);
void gpu_write_gp0(uint32_t word);
void gpu_write_gp0_body(uint32_t word);
void gpu_write_gp1(uint32_t word);
uint32_t gpu_read_gpustat(void);
uint32_t gpu_read_gpuread(void);
void gpu_set_gp0_source(uint32_t addr);
uint32_t gpu_gp0_command_word_count(int32_t op);
uint32_t gp0_command_word_count(uint32_t op);

void gpu_vblank_tick(void);
void gpu_set_vblank_callback(GpuVblankCallback fn);
void gpu_vblank_flush_present(void);
void gpu_vblank_arm_deferred_present(void);
uint8_t gpu_vblank_present_pending(void);
void gpu_vblank_release_present_flush_guard(void);
void gpu_vblank_clear_deferred_present(void);

uint16_t* gpu_get_vram(void);
uint16_t* gpu_get_vram_ptr(void);
uint32_t gpu_get_vram_bytes(void);
uint16_t gpu_vram_peek(uint32_t x, uint32_t y);
int32_t gpu_video_standard_is_pal(void);
// VBlanks raised by the GPU-status polling workaround, and the draw-offset Y
// range and count of the last frame that set a draw offset.
void gpu_get_vblank_stats(uint64_t* pollhack_raises, int32_t* doff_min, int32_t* doff_max, int32_t* doff_count);
int32_t gpu_display_is_interlaced(void);
void gpu_get_draw_area(GpuDrawArea* out);
void gpu_observer_video_state(GpuVideoState* out);
uint32_t gpu_dma_vram_upload_words(void);

// Display geometry and read-out.
void gpu_get_display_info(GpuDisplayInfo* info);
void gpu_display_pixel_rgb_in(const uint16_t* vram, const GpuDisplayInfo* info, int32_t x,
                              int32_t y, uint8_t* r, uint8_t* g, uint8_t* b);
void gpu_display_pixel_rgb(const GpuDisplayInfo* info, int32_t x, int32_t y, uint8_t* r,
                           uint8_t* g, uint8_t* b);
uint32_t gpu_display_pixel_argb(const GpuDisplayInfo* info, int32_t x, int32_t y);
uint32_t gpu_set_screen_kind(uint32_t kind);
int32_t gpu_display_is_depth24(void);
void gpu_set_depth24_crop_to_picture(int32_t on);
int32_t gpu_depth24_crop_to_picture(void);
uint32_t gpu_depth24_rgb_limit(uint32_t x, uint32_t w);
void gpu_depth24_upload_span_reset(void);
// The VRAM band a 24-bit display scans out: its start, width in halfwords (three
// bytes a pixel, at least 8) and height, not wrapping.
struct GpuScanoutBand {
    int32_t x, y, w, h;
};
GpuScanoutBand gpu_depth24_scanout_band(void);
// Whether a CPU transfer carries a movie frame into that band: larger than a
// texture (256 a side), overlapping it, and about its size or at least half its area.
int32_t gpu_depth24_is_frame_upload(int32_t x, int32_t y, int32_t w, int32_t h);
uint32_t gpu_depth24_present_hold_tick(void);
void gpu_depth24_on_savestate_loaded(void);
uint32_t gpu_depth24_stage_scanout(const GpuDisplayInfo* info, uint32_t* out, uint32_t stride,
                                   uint32_t right_blank);
void gpu_depth24_present_row(const GpuDisplayInfo* info, uint32_t row, uint32_t* out,
                             uint32_t count);
int32_t gpu_raster_skipped_row(void);
void gpu_get_crtc_debug(uint32_t* x1, uint32_t* x2, uint32_t* y1, uint32_t* y2, int32_t* hres1,
                        int32_t* hres2);

// State-image section.
uint32_t gpu_snapshot_bytes(void);
// A render pass's copy of the register file: 0 when it is too large to keep;
// the restore re-sends the backend's drawing state.
int32_t gpu_pass_checkpoint_save(void);
void gpu_pass_checkpoint_restore(void);
uint64_t gpu_pass_state_hash(void);
void gpu_snapshot_write(uint8_t* out);
// Section lengths a load accepts: the current size, and under the reference
// GPU model also the register block alone of images saved before its cache block.
int32_t gpu_snapshot_length_accepted(uint32_t len);
int32_t gpu_snapshot_validate(const uint8_t* data, uint32_t len);
int32_t gpu_snapshot_read(const uint8_t* data, uint32_t len);
void gpu_snapshot_mask_present_helpers(uint8_t* block, uint32_t len);
uint32_t gpu_cosim_snapshot_bytes(void);
void gpu_cosim_snapshot_write(uint8_t* out);
void gpu_cosim_dump(char* buf, int32_t size);

}  // extern "C"
