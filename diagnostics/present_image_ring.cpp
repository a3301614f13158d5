/*
 * Keeps thumbnails of recently presented frames as RGB565 in one block split into equal slots. A
 * push checks that the ring accepts pictures, claims the oldest slot and fills it, either directly
 * from a ready-sized image or by averaging a larger one down. Lookups by frame or sequence number
 * expand a slot into a new RGB buffer. Freezing stops pushes but leaves the stored pictures
 * readable.
 */
#include "diagnostics/present_image_ring.h"

#include <cstdlib>
#include <cstring>

namespace {

// Every slot has room for the widest thumbnail, so slot addresses stay fixed while widths vary.
constexpr size_t kSlotPixels = size_t(kPresentImageMaxWidth) * kPresentImageRows;

struct Slot {
    int32_t frame;
    uint32_t seq;
    uint16_t width;
    uint8_t valid;
    uint16_t* pixels;
};

Slot s_slots[kPresentImageSlots];
uint16_t* s_block = nullptr;
int s_head = 0;
// Incremented before use, so stored numbers start at 1 and 0 can mean no picture.
uint32_t s_seq = 0;
int s_enabled = -1;  // undecided until first use
bool s_frozen = false;

bool storage_ready()
{
    if (s_enabled < 0) {
        const char* env = std::getenv("PSX_PRESENT_IMAGE_RING");
        // Only a value beginning with '0' turns the ring off; an unset variable leaves it on. The
        // answer is kept, so later changes to the environment have no effect.
        s_enabled = !(env && env[0] == '0');
    }
    if (!s_enabled) return false;
    if (s_block) return true;
    // About 99 MiB, so only on first use; a failure turns the ring off for good.
    s_block = static_cast<uint16_t*>(std::calloc(kSlotPixels * kPresentImageSlots, sizeof(uint16_t)));
    if (!s_block) {
        s_enabled = 0;
        return false;
    }
    for (int i = 0; i < kPresentImageSlots; ++i) s_slots[i].pixels = s_block + kSlotPixels * size_t(i);
    return true;
}

// Keeps the top 5, 6 and 5 bits: (255, 128, 8) packs to 0xFC01, and to_rgb turns that back into
// (248, 128, 8).
uint16_t rgb565(uint32_t r, uint32_t g, uint32_t b) { return uint16_t((r >> 3) << 11 | (g >> 2) << 5 | (b >> 3)); }

// Marks the slot valid before its pixels are written, so the caller must fill the whole picture
// before anyone reads it.
Slot* next_slot(int frame, int width)
{
    Slot& slot = s_slots[s_head];
    s_head = (s_head + 1) % kPresentImageSlots;
    slot.frame = frame;
    slot.seq = ++s_seq;
    slot.width = uint16_t(width);
    slot.valid = 1;
    return &slot;
}

int to_rgb(const Slot& slot, uint8_t** out, int* width, int* height)
{
    const size_t n = size_t(slot.width) * kPresentImageRows;
    // On success the caller owns this buffer and releases it with free; on failure *out is left
    // untouched.
    auto* rgb = static_cast<uint8_t*>(std::malloc(n * 3));
    if (!rgb) return 0;
    for (size_t i = 0; i < n; ++i) {
        const uint16_t p = slot.pixels[i];
        rgb[i * 3 + 0] = uint8_t((p >> 11) * 8);
        rgb[i * 3 + 1] = uint8_t(((p >> 5) & 0x3F) * 4);
        rgb[i * 3 + 2] = uint8_t((p & 0x1F) * 8);
    }
    *out = rgb;
    if (width) *width = slot.width;
    if (height) *height = kPresentImageRows;
    return 1;
}

}  // namespace

extern "C" {

int present_image_ring_thumb_w(int width, int height)
{
    if (width <= 0 || height <= 0) return 0;
    // Scales the width by the same factor as the height; adding height / 2 rounds to the nearest
    // pixel. The result is then held between 1 and the maximum width.
    const long long w = (static_cast<long long>(width) * kPresentImageRows + height / 2) / height;
    return int(w < 1 ? 1 : w > kPresentImageMaxWidth ? kPresentImageMaxWidth : w);
}

// May allocate the storage on its first call; the frozen test comes first, so a frozen ring does
// not.
int present_image_ring_accepting(void) { return !s_frozen && storage_ready(); }

void present_image_ring_push(int frame, const uint8_t* pixels, int width, int stride_bytes, int bottom_up)
{
    if (!pixels || width < 1 || width > kPresentImageMaxWidth || !present_image_ring_accepting()) return;
    Slot* slot = next_slot(frame, width);
    for (int row = 0; row < kPresentImageRows; ++row) {
        // The source must already have kPresentImageRows rows of 4-byte pixels, red first.
        // Bottom-up input is flipped, so stored pictures start at the top.
        const int src_row = bottom_up ? kPresentImageRows - 1 - row : row;
        const uint8_t* src = pixels + size_t(src_row) * size_t(stride_bytes);
        uint16_t* dst = slot->pixels + size_t(row) * size_t(width);
        for (int x = 0; x < width; ++x) dst[x] = rgb565(src[x * 4], src[x * 4 + 1], src[x * 4 + 2]);
    }
}

void present_image_ring_push_argb(int frame, const uint32_t* pixels, int width, int height, int stride_pixels)
{
    if (!pixels || width < 1 || height < 1 || !present_image_ring_accepting()) return;
    const int w = present_image_ring_thumb_w(width, height);
    Slot* slot = next_slot(frame, w);
    for (int i = 0; i < kPresentImageRows; ++i) {
        uint16_t* dst = slot->pixels + size_t(i) * size_t(w);
        const long long y0 = static_cast<long long>(height) * i / kPresentImageRows;
        if (y0 >= height) {
            std::memset(dst, 0, size_t(w) * sizeof *dst);
            continue;
        }
        long long y1 = static_cast<long long>(height) * (i + 1) / kPresentImageRows;
        // A source with fewer rows than the thumbnail can give an empty range; this repeats a row
        // instead.
        if (y1 < y0 + 1) y1 = y0 + 1;
        if (y1 > height) y1 = height;
        for (int j = 0; j < w; ++j) {
            // Each output pixel averages a box of source pixels. Going from 10 columns to 4,
            // output 1 covers columns 2 to 4; going from 2 to 4, output 0 has an empty range that
            // is widened to column 0.
            const long long x0 = static_cast<long long>(width) * j / w;
            long long x1 = static_cast<long long>(width) * (j + 1) / w;
            if (x1 < x0 + 1) x1 = x0 + 1;
            if (x1 > width) x1 = width;
            uint64_t r = 0, g = 0, b = 0, n = 0;
            for (long long y = y0; y < y1; ++y)
                for (long long x = x0; x < x1; ++x, ++n) {
                    const uint32_t p = pixels[size_t(y) * size_t(stride_pixels) + size_t(x)];
                    r += (p >> 16) & 0xFF;
                    g += (p >> 8) & 0xFF;
                    b += p & 0xFF;
                }
            if (n == 0) n = 1;
            dst[j] = rgb565(uint32_t(r / n), uint32_t(g / n), uint32_t(b / n));
        }
    }
}

void present_image_ring_set_frozen(int frozen) { s_frozen = frozen != 0; }
int present_image_ring_frozen(void) { return s_frozen; }

int present_image_ring_span(int* lowest, int* highest)
{
    int count = 0, lo = 0, hi = 0;
    for (const Slot& slot : s_slots) {
        if (!slot.valid) continue;
        // Uses the count to detect the first entry, because 0 and negative values can be real
        // frame numbers.
        if (count == 0 || slot.frame < lo) lo = slot.frame;
        if (count == 0 || slot.frame > hi) hi = slot.frame;
        ++count;
    }
    if (lowest) *lowest = lo;
    if (highest) *highest = hi;
    return count;
}

uint32_t present_image_ring_sequence_span(uint32_t* lowest, uint32_t* highest)
{
    uint32_t lo = 0, hi = 0;
    for (const Slot& slot : s_slots) {
        if (!slot.valid) continue;
        // Here 0 can mark an unset minimum, since stored sequence numbers start at 1. An empty
        // ring returns 0.
        if (lo == 0 || slot.seq < lo) lo = slot.seq;
        if (slot.seq > hi) hi = slot.seq;
    }
    if (lowest) *lowest = lo;
    if (highest) *highest = hi;
    return hi;
}

int present_image_ring_get_rgb(int frame, uint8_t** out, int* width, int* height)
{
    if (!out || !s_block) return 0;
    // If a frame number was pushed twice, the lower slot wins, which need not be the newer
    // picture; look up by sequence to tell them apart.
    for (const Slot& slot : s_slots)
        if (slot.valid && slot.frame == frame) return to_rgb(slot, out, width, height);
    return 0;
}

int present_image_ring_get_sequence_rgb(uint32_t seq, uint8_t** out, int* width, int* height, int* frame)
{
    if (!out || !s_block) return 0;
    for (const Slot& slot : s_slots)
        if (slot.valid && slot.seq == seq) {
            // Set before the conversion, so it is filled in even when the buffer cannot be
            // allocated.
            if (frame) *frame = slot.frame;
            return to_rgb(slot, out, width, height);
        }
    return 0;
}

}  // extern "C"
