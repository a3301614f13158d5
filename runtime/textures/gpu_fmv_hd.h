#pragma once
// Movie frames replaced by high-resolution frame sequences: the displayed
// 24-bit picture is recognised by a small luma signature, and the HD frame for
// the elapsed time comes back decoded by six worker threads.
#include <cstddef>
#include <cstdint>

struct GpuFmvHdFrame {
    const uint8_t* pixels;  // RGBA8, valid until the next lookup
    uint32_t width, height;
    uint64_t serial;  // a new value means new pixels
};

struct GpuFmvHdTimeline {
    uint64_t guest_cycle, frame_counter, epoch, stream_generation;
    int32_t stream_start_lba, delivered_lba;
    uint64_t decode_count;
};

extern "C" {

// pixels: 32-bit words, blue in bits 0-7, green 8-15, red 16-23.
int32_t gpu_fmv_hd_lookup(const uint32_t* pixels, int32_t width, int32_t height, int32_t effective_width,
                          GpuFmvHdFrame* out, const GpuFmvHdTimeline* timeline);
void gpu_fmv_hd_reset_tracking(void);
void gpu_fmv_hd_shutdown(void);
void gpu_fmv_hd_stats(uint64_t* hd_frames, uint64_t* queries, uint64_t* misses);
int32_t gpu_fmv_hd_debug_json(char* buffer, size_t size);

}  // extern "C"
