#pragma once
// The movie decoder's arithmetic: run-length blocks to coefficients, the
// inverse DCT, colour conversion and the packing of the four output depths.
// Pure functions over caller-owned data; the scalar forms are the definition
// and the SIMD forms must reproduce them bit for bit.
#include <cstdint>

namespace mdec {

constexpr uint16_t END_OF_BLOCK = 0xFE00;
constexpr int BLOCK_VALUES = 64;
constexpr int COEFFICIENT_MIN = -16384, COEFFICIENT_MAX = 16383;

// Output depths (command bits 27-28).
constexpr uint8_t DEPTH_4 = 0, DEPTH_8 = 1, DEPTH_24 = 2, DEPTH_15 = 3;
constexpr uint32_t MONO4_BYTES = 32, MONO8_BYTES = 64, MACROBLOCK24_BYTES = 768, MACROBLOCK15_BYTES = 512;

// Transposed coefficient layout (column x 8 + row) of each zigzag index.
extern const uint8_t zigzag_to_linear[64];
// Row-major position of each zigzag index (the JPEG order itself).
extern const uint8_t source_clean_coefficient_order[64];

// 64 signed values: coefficients (transposed) before the IDCT, pixels
// (raster, -128..127) after it.
struct alignas(16) Block {
    int16_t v[BLOCK_VALUES];
};

// Halfword fields of the run-length stream.
inline uint32_t rle_scale(uint16_t h) { return h >> 10; }  // DC word: quantiser scale
inline uint32_t rle_run(uint16_t h) { return h >> 10; }    // AC word: zeros skipped
inline int32_t rle_level(uint16_t h) { return int32_t(uint32_t(h) << 22) >> 22; }

// Reads the next block's halfwords from [pos, end) and dequantises them into
// out, placing zigzag index k at order[k]. Returns 0 (pos = end) when only
// end-of-block fillers remain; counts the DC word in blocks_started.
int dequantise_block(Block& out, const uint8_t* order, const uint8_t qt[64], const uint16_t* halfwords,
                     uint32_t& pos, uint32_t end, uint32_t& blocks_started);

// Dequantises into the transposed layout and applies the IDCT with scale
// (stored form: entry c x 8 + r is the guest's row r, column c, shifted right by 3).
int decode_rle_block(Block& out, const uint8_t qt[64], const int16_t scale[64], const uint16_t* halfwords,
                     uint32_t& pos, uint32_t end, uint32_t& blocks_started);

// The inverse DCT in place. The scalar form is the definition; the SIMD form
// skips zero rows and hands DC-only blocks to idct_block_dc_only.
void idct_block_scalar(Block& b, const int16_t scale[64]);
void idct_block_sse2(Block& b, const int16_t scale[64]);
void idct_block_dc_only(Block& b, const int16_t scale[64]);
inline void idct_block(Block& b, const int16_t scale[64]) { idct_block_sse2(b, scale); }

// One row of 8 pixels: 8 luma values, 4 Cb and 4 Cr samples (each covering two
// pixels) to 24 bytes R, G, B, ... each XORed with (sign + 0x80) & 0xFF.
void mdec_encode_row24_scalar(const int16_t* y, const int16_t* cb, const int16_t* cr, uint32_t sign, uint8_t* out);
void mdec_encode_row24_sse2(const int16_t* y, const int16_t* cb, const int16_t* cr, uint32_t sign, uint8_t* out);
// The same row as 8 little-endian 15-bit words (16 bytes).
void mdec_encode_row15_scalar(const int16_t* y, const int16_t* cb, const int16_t* cr, bool is_signed, bool bit15,
                              uint8_t* out);
void mdec_encode_row15_sse2(const int16_t* y, const int16_t* cb, const int16_t* cr, bool is_signed, bool bit15,
                            uint8_t* out);

// Packing of decoded blocks into guest output.
void pack_mono4(const Block& b, bool is_signed, uint8_t* out);  // 32 bytes
void pack_mono8(const Block& b, bool is_signed, uint8_t* out);  // 64 bytes
// Blocks in stream order: Cr, Cb, Y1 (top left), Y2, Y3, Y4.
void pack_macroblock24(const Block* blocks, bool is_signed, uint8_t* out);           // 768 bytes
void pack_macroblock15(const Block* blocks, bool is_signed, bool bit15, uint8_t* out);  // 512 bytes

// Proves the SIMD IDCT and colour rows (24 and 15 bits) equal the scalar
// definitions on fixed pseudo-random inputs; false on any mismatch.
bool kernel_self_check();

// The stored (transposed, shifted) scale table from the guest's 64 values.
void store_scale_table(const int16_t guest[64], int16_t stored[64]);

}  // namespace mdec
