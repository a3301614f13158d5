#pragma once
// Thumbnails (120 rows high, RGB565) of the last 600 presented frames, so a
// glitch seen in a trace can be matched to a picture.
#include <cstdint>

extern "C" {

constexpr int kPresentImageSlots = 600;
constexpr int kPresentImageRows = 120;
constexpr int kPresentImageMaxWidth = 720;

int present_image_ring_thumb_w(int width, int height);
int present_image_ring_accepting(void);
// A thumbnail the caller scaled to width x 120 pixels of 4 bytes (R, G, B, ignored).
void present_image_ring_push(int frame, const uint8_t* pixels, int width, int stride_bytes, int bottom_up);
// A full-size image of 32-bit pixels (blue in the low byte), box-filtered down.
void present_image_ring_push_argb(int frame, const uint32_t* pixels, int width, int height, int stride_pixels);
void present_image_ring_set_frozen(int frozen);
int present_image_ring_frozen(void);
int present_image_ring_span(int* lowest, int* highest);
uint32_t present_image_ring_sequence_span(uint32_t* lowest, uint32_t* highest);
// RGB copies the caller frees with free().
int present_image_ring_get_rgb(int frame, uint8_t** out, int* width, int* height);
int present_image_ring_get_sequence_rgb(uint32_t seq, uint8_t** out, int* width, int* height, int* frame);

}  // extern "C"
