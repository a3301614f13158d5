#pragma once
// Read-only diagnostics of the GPU for the debug server: GP0 counters, the
// histories of VRAM uploads (GP0 A0h) and read-backs (GP0 C0h) with the guest
// context that issued them, and a capture of shaded quadrilaterals.
#include <cstdint>

extern "C" {

// A shaded untextured quadrilateral as drawn: screen positions with the draw
// offset, and the four 24-bit GP0 colours.
struct GpuShadedQuadCapture {
    int32_t x[4];
    int32_t y[4];
    uint32_t colour[4];
};

// GP0 words through the collector since power-on.
uint64_t gpu_get_gp0_count(void);
void gpu_get_gp0_stats(uint64_t* nops, uint64_t* fills, uint64_t* draws, uint64_t* envs, uint64_t* copies);
uint32_t gpu_get_opcode_count(uint32_t op);

// The first 128 uploads after power-on.
int32_t gpu_get_a0_count(void);
int32_t gpu_get_a0_history(int32_t idx, int32_t* x, int32_t* y, int32_t* w, int32_t* h, int32_t* d0, int32_t* d1,
                           int32_t* words);
int32_t gpu_get_a0_extra(int32_t idx, uint32_t* func, uint32_t* sp, uint32_t* ra, uint32_t* s1, uint8_t stack[40]);
int32_t gpu_get_a0_src(int32_t idx, uint32_t* s2, uint32_t* a0, uint32_t* a1, uint32_t* frame);

// The last 256 read-backs; index 0 is the oldest kept.
uint64_t gpu_get_c0_total(void);
int32_t gpu_get_c0_count(void);
int32_t gpu_get_c0_history(int32_t idx, uint32_t* x, uint32_t* y, uint32_t* w, uint32_t* h, uint32_t* func,
                           uint32_t* sp, uint32_t* s1, int32_t* d0, int32_t* d1, int32_t* words);
uint32_t gpu_get_c0_frame(int32_t idx);

void gpu_arm_shaded_quad_capture(void);
// Disarms the capture and hands out its buffer; returns the records held.
int32_t gpu_get_shaded_quad_capture(GpuShadedQuadCapture** out);

void gpu_gp0_ring_set_frozen(int32_t frozen);
uint32_t gpu_gp0_ring_total(void);
uint32_t gpu_gp0_ring_capacity(void);
uint32_t gpu_gp0_ring_max_words(void);
int32_t gpu_gp0_ring_dump_frame(uint32_t frame, uint32_t* out, int32_t max_words);
void gpu_gp0_ring_frame_span(uint32_t* first, uint32_t* last);

}  // extern "C"

namespace gpu {
// The recorders, called by the collector, GPUREAD and the command decoder.
void diag_reset();
void diag_note_upload(int32_t x, int32_t y, int32_t w, int32_t h);
void diag_note_upload_word(uint32_t word, bool last);
void diag_note_readback(int32_t x, int32_t y, int32_t w, int32_t h);
void diag_note_readback_word(uint32_t word, bool last);
void diag_note_shaded_quad(const int32_t x[4], const int32_t y[4], const uint32_t colour[4]);
}  // namespace gpu
