/*
 * Turns the MDEC's run-length coded halfwords into pixels. A block is first dequantised into 64
 * coefficients, then transformed in place into signed samples; the packers turn finished blocks
 * into 4-bit or 8-bit mono, or six of them into a 15-bit or 24-bit colour macroblock. The scale
 * table must go through store_scale_table first, because both transform passes expect it
 * transposed and reduced. The SSE2 kernels have to match the scalar ones bit for bit, including
 * where values wrap, and kernel_self_check compares them. Without SSE2 the same names forward to
 * plain code.
 */
#include "runtime/devices/mdec/mdec_blocks.h"

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace mdec {

// Indexed by a coefficient's place in the stream, giving its place in Block. decode_rle_block uses
// this order.
const uint8_t zigzag_to_linear[64] = {
    0,  8,  1,  2,  9,  16, 24, 17, 10, 3,  4,  11, 18, 25, 32, 40, 33, 26, 19, 12, 5,  6,
    13, 20, 27, 34, 41, 48, 56, 49, 42, 35, 28, 21, 14, 7,  15, 22, 29, 36, 43, 50, 57, 58,
    51, 44, 37, 30, 23, 31, 38, 45, 52, 59, 60, 53, 46, 39, 47, 54, 61, 62, 55, 63,
};

// The same walk with rows and columns swapped: stream position 1 lands at 1 here and at 8 in the
// table above. Coefficients stored this way are the transpose of what decode_rle_block produces.
const uint8_t source_clean_coefficient_order[64] = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
};

namespace {

// Rounding toward zero of a dequantised level.
int32_t level_rounding(int32_t level) { return level == 0 ? 0 : (level < 0 ? 8 : -8); }

int16_t clamp_coefficient(int32_t c) { return int16_t(std::clamp(c, COEFFICIENT_MIN, COEFFICIENT_MAX)); }

// Bits 0-8 as a signed 9-bit value, then the pixel range.
int16_t wrap9_clamp(int32_t v)
{
    // The wrap comes before the clamp, so overflow changes sign: 300 becomes -212 and ends at
    // -128, while 200 stays positive and ends at 127. The left shift is done unsigned to keep bits
    // from overflowing a signed value.
    const int32_t w = int32_t(uint32_t(v) << 23) >> 23;
    return int16_t(std::clamp(w, -128, 127));
}

// Adds half of 32768 before shifting, so halves round up: 16384 gives 1 and -16384 gives 0.
int32_t rounded_shift15(int32_t sum) { return (sum + 0x4000) >> 15; }

}  // namespace

// Swaps rows and columns and drops the low three bits, so guest[1] lands in stored[8]. The result
// lies within -4096 to 4095, which keeps the transform's sums of eight products inside 32 bits.
void store_scale_table(const int16_t guest[64], int16_t stored[64])
{
    for (int i = 0; i < 64; ++i) stored[(i % 8) * 8 + i / 8] = int16_t(guest[i] >> 3);
}

// Reads one block from h, moving pos past what it consumed and never beyond end. Returns 0 with a
// zeroed block when only end markers or nothing remain. Data that runs out in mid-block still
// returns 1 with the coefficients read so far.
int dequantise_block(Block& out, const uint8_t* order, const uint8_t qt[64], const uint16_t* h, uint32_t& pos,
                     uint32_t end, uint32_t& blocks_started)
{
    std::memset(out.v, 0, sizeof out.v);
    if (pos >= end) return 0;
    while (pos < end && h[pos] == END_OF_BLOCK) ++pos;
    if (pos >= end) return 0;

    // The first halfword holds both the DC level and the scale used for every later coefficient of
    // the block.
    const uint16_t dc = h[pos++];
    // Counted only once a real halfword is found, so padding does not count as a block.
    ++blocks_started;
    const int32_t q = int32_t(rle_scale(dc));
    int32_t level = rle_level(dc);
    // The DC level uses the table entry but not the block's scale. With an entry of 2, level 10
    // gives 320 - 8 = 312; a zero entry gives level * 32 with no rounding.
    out.v[order[0]] = clamp_coefficient(qt[0] ? level * qt[0] * 16 + level_rounding(level) : level * 32);

    uint32_t k = 0;
    while (pos < end) {
        const uint16_t w = h[pos++];
        if (w == END_OF_BLOCK) break;
        // The run counts skipped zeros, so a run of 0 moves to the very next position.
        k += rle_run(w) + 1;
        if (k > 63) break;  // an over-long run drops the rest of the block
        level = rle_level(w);
        const int32_t f = qt[k] * q;
        // The mask drops the low three bits of the product, rounding down even for negatives. With
        // f = 3, level 5 gives 15, then 8, then 16 - 8 = 8; level -5 gives -15, then -16, then -32
        // + 8 = -24.
        const int32_t c = f ? 2 * ((level * f) & ~7) + level_rounding(level) : level * 32;
        out.v[order[k]] = clamp_coefficient(c);
        // An end marker after the last coefficient is not read here; the next call skips it as
        // leading padding.
        if (k == 63) break;
    }
    return 1;
}

// When no block is found the transform is skipped and out stays all zero.
int decode_rle_block(Block& out, const uint8_t qt[64], const int16_t scale[64], const uint16_t* halfwords,
                     uint32_t& pos, uint32_t end, uint32_t& blocks_started)
{
    if (!dequantise_block(out, zigzag_to_linear, qt, halfwords, pos, end, blocks_started)) return 0;
    idct_block(out, scale);
    return 1;
}

// Both passes read rows: pass 1 dots scale row y with coefficient row u
// (t(y, u)), pass 2 dots t row y with scale row x (pixel (y, x)).
void idct_block_scalar(Block& b, const int16_t scale[64])
{
    // Intermediate sums are cut to 16 bits and may wrap; the SSE2 version reproduces this with
    // low16.
    int16_t t[64];
    for (int y = 0; y < 8; ++y) {
        for (int u = 0; u < 8; ++u) {
            int32_t sum = 0;
            for (int v = 0; v < 8; ++v) sum += int32_t(scale[y * 8 + v]) * b.v[u * 8 + v];
            t[y * 8 + u] = int16_t(rounded_shift15(sum));
        }
    }
    // Overwriting b is possible only now, since the first pass has read every coefficient.
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            int32_t sum = 0;
            for (int u = 0; u < 8; ++u) sum += int32_t(t[y * 8 + u]) * scale[x * 8 + u];
            b.v[y * 8 + x] = wrap9_clamp(rounded_shift15(sum));
        }
    }
}

// Valid only when the 63 other coefficients are zero: the first pass then leaves a single column
// of t. Both roundings are kept, because merging them into one could change the last bit compared
// with the full transform.
void idct_block_dc_only(Block& b, const int16_t scale[64])
{
    const int32_t dc = b.v[0];
    int16_t t[8];
    for (int y = 0; y < 8; ++y) t[y] = int16_t(rounded_shift15(int32_t(scale[y * 8]) * dc));
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) b.v[y * 8 + x] = wrap9_clamp(rounded_shift15(int32_t(t[y]) * scale[x * 8]));
}

#if defined(__SSE2__)

namespace {

// Four dot products (each the sum of one madd result) in one vector.
inline __m128i sum4(__m128i m0, __m128i m1, __m128i m2, __m128i m3)
{
    // SSE2 has no horizontal add, so the lanes are interleaved and added twice. Lane i of the
    // result is the sum of all four lanes of mi.
    const __m128i a = _mm_add_epi32(_mm_unpacklo_epi32(m0, m1), _mm_unpackhi_epi32(m0, m1));
    const __m128i b = _mm_add_epi32(_mm_unpacklo_epi32(m2, m3), _mm_unpackhi_epi32(m2, m3));
    return _mm_add_epi32(_mm_unpacklo_epi64(a, b), _mm_unpackhi_epi64(a, b));
}

inline __m128i round_shift15(__m128i v) { return _mm_srai_epi32(_mm_add_epi32(v, _mm_set1_epi32(0x4000)), 15); }

// Low 16 bits of each 32-bit lane, sign-extended, so packing cannot saturate.
inline __m128i low16(__m128i v) { return _mm_srai_epi32(_mm_slli_epi32(v, 16), 16); }

// The result lies within -256 to 255, so a following pack to 16 bits cannot saturate.
inline __m128i wrap9(__m128i v) { return _mm_srai_epi32(_mm_slli_epi32(v, 23), 23); }

// Row r of a: the dot products of r with rows 0-7 of m, as eight int32 sums in two vectors.
inline void dot_rows(__m128i r, const __m128i* m, int first, __m128i& out)
{
    // One call yields the four sums for rows first to first + 3, so a complete row takes two
    // calls, with first at 0 and 4.
    out = sum4(_mm_madd_epi16(r, m[first]), _mm_madd_epi16(r, m[first + 1]), _mm_madd_epi16(r, m[first + 2]),
               _mm_madd_epi16(r, m[first + 3]));
}

}  // namespace

// Gives the same result as idct_block_scalar while skipping work on zero data. All eight rows are
// held in registers before anything is stored, so the block can be overwritten in place.
void idct_block_sse2(Block& b, const int16_t scale[64])
{
    __m128i rows[8], s[8];
    __m128i any = _mm_setzero_si128();
    for (int i = 0; i < 8; ++i) {
        // This aligned load requires b.v to sit on a 16-byte boundary; scale may have any
        // alignment.
        rows[i] = _mm_load_si128(reinterpret_cast<const __m128i*>(b.v + i * 8));
        s[i] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(scale + i * 8));
    }
    // DC only: everything but coefficient 0 is zero.
    for (int i = 1; i < 8; ++i) any = _mm_or_si128(any, rows[i]);
    // Shifting right and then left by two bytes clears coefficient 0, so a non-zero DC does not
    // prevent the shortcut.
    any = _mm_or_si128(any, _mm_slli_si128(_mm_srli_si128(rows[0], 2), 2));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(any, _mm_setzero_si128())) == 0xFFFF) {
        idct_block_dc_only(b, scale);
        return;
    }
    const __m128i zero = _mm_setzero_si128();
    // Coefficient rows 0-3 and 4-7 are tested separately, as blocks often have nothing in the
    // later rows.
    const bool low_half = _mm_movemask_epi8(_mm_cmpeq_epi8(
                              _mm_or_si128(_mm_or_si128(rows[0], rows[1]), _mm_or_si128(rows[2], rows[3])), zero)) !=
                          0xFFFF;
    const bool high_half = _mm_movemask_epi8(_mm_cmpeq_epi8(
                               _mm_or_si128(_mm_or_si128(rows[4], rows[5]), _mm_or_si128(rows[6], rows[7])), zero)) !=
                           0xFFFF;

    // Pass 1: t row y holds t(y, u) for u = 0..7; an all-zero group of
    // coefficient rows gives zeros there.
    __m128i t[8];
    for (int y = 0; y < 8; ++y) {
        __m128i lo = zero, hi = zero;
        if (low_half) {
            dot_rows(s[y], rows, 0, lo);
            // Copies the scalar version's cut to 16 bits: 40000 must become -25536, whereas the
            // pack alone would give 32767.
            lo = low16(round_shift15(lo));
        }
        if (high_half) {
            dot_rows(s[y], rows, 4, hi);
            hi = low16(round_shift15(hi));
        }
        t[y] = _mm_packs_epi32(lo, hi);
    }
    // Pass 2: pixel row y from t row y against scale rows x.
    const __m128i lo_px = _mm_set1_epi16(-128), hi_px = _mm_set1_epi16(127);
    for (int y = 0; y < 8; ++y) {
        __m128i out = zero;
        // A zero row of t yields zero pixels, since the rounding term alone shifts down to 0, so
        // the multiplications can be skipped.
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(t[y], zero)) != 0xFFFF) {
            __m128i lo, hi;
            dot_rows(t[y], s, 0, lo);
            dot_rows(t[y], s, 4, hi);
            // Wrapping to 9 bits must come before the clamp, as in wrap9_clamp.
            out = _mm_packs_epi32(wrap9(round_shift15(lo)), wrap9(round_shift15(hi)));
            out = _mm_min_epi16(_mm_max_epi16(out, lo_px), hi_px);
        }
        _mm_store_si128(reinterpret_cast<__m128i*>(b.v + y * 8), out);
    }
}

namespace {

// R, G and B of 8 pixels as 16-bit lanes, wrapped to 9 bits and clamped.
struct RowRgb {
    __m128i r, g, b;
};

// Reads eight luma samples and four of each chroma, and computes the same integer formulas as
// mdec_encode_row24_scalar.
inline RowRgb colour_row(const int16_t* y, const int16_t* cb, const int16_t* cr)
{
    const __m128i one = _mm_set1_epi16(1);
    const __m128i cr1 = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cr)), one);
    const __m128i cb1 = _mm_unpacklo_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(cb)), one);
    // Each madd pairs a sample with the constant 1 to add the rounding term.
    const __m128i r_term = _mm_srai_epi32(_mm_madd_epi16(cr1, _mm_set1_epi32(359 | (128 << 16))), 8);
    const __m128i b_term = _mm_srai_epi32(_mm_madd_epi16(cb1, _mm_set1_epi32(454 | (128 << 16))), 8);
    // The upper half of this constant is 0, so no rounding is added yet. The low five bits are
    // cleared before the Cr part joins: a Cb of 1 contributes -96, not -88. The 128 is then added
    // once, with Cr.
    const __m128i g_cb = _mm_and_si128(_mm_madd_epi16(cb1, _mm_set1_epi32(0xFFFF & -88)), _mm_set1_epi32(~31));
    const __m128i g_term =
        _mm_srai_epi32(_mm_add_epi32(g_cb, _mm_madd_epi16(cr1, _mm_set1_epi32((0xFFFF & -183) | (128 << 16)))), 8);

    const __m128i yv = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y));
    // Pairing each sample with itself and shifting right by 16 sign-extends it to 32 bits.
    const __m128i y_lo = _mm_srai_epi32(_mm_unpacklo_epi16(yv, yv), 16);
    const __m128i y_hi = _mm_srai_epi32(_mm_unpackhi_epi16(yv, yv), 16);
    const __m128i lo_px = _mm_set1_epi16(-128), hi_px = _mm_set1_epi16(127);
    auto channel = [&](__m128i term) {
        // Each chroma sample covers two neighbouring pixels.
        const __m128i lo = wrap9(_mm_add_epi32(y_lo, _mm_unpacklo_epi32(term, term)));
        const __m128i hi = wrap9(_mm_add_epi32(y_hi, _mm_unpackhi_epi32(term, term)));
        return _mm_min_epi16(_mm_max_epi16(_mm_packs_epi32(lo, hi), lo_px), hi_px);
    };
    return {channel(r_term), channel(g_term), channel(b_term)};
}

}  // namespace

void mdec_encode_row24_sse2(const int16_t* y, const int16_t* cb, const int16_t* cr, uint32_t sign, uint8_t* out)
{
    const RowRgb c = colour_row(y, cb, cr);
    // With sign 0 this is 0x80, which turns -128..127 into 0..255; with sign 0x80 the sum wraps to
    // 0 and the bytes stay signed.
    const __m128i flip = _mm_set1_epi8(char((sign + 0x80) & 0xFF));
    // Red fills bytes 0-7, green 8-15 and blue 16-23; the last eight repeat blue and are not used.
    // The loop then interleaves them into 24 output bytes.
    alignas(16) uint8_t bytes[32];
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes), _mm_xor_si128(_mm_packs_epi16(c.r, c.g), flip));
    _mm_store_si128(reinterpret_cast<__m128i*>(bytes + 16), _mm_xor_si128(_mm_packs_epi16(c.b, c.b), flip));
    for (int i = 0; i < 8; ++i) {
        out[i * 3] = bytes[i];
        out[i * 3 + 1] = bytes[8 + i];
        out[i * 3 + 2] = bytes[16 + i];
    }
}

void mdec_encode_row15_sse2(const int16_t* y, const int16_t* cb, const int16_t* cr, bool is_signed, bool bit15,
                            uint8_t* out)
{
    const RowRgb c = colour_row(y, cb, cr);
    const __m128i bias = _mm_set1_epi16(128), low_bits = _mm_set1_epi16(0xFC), four = _mm_set1_epi16(4),
                  top = _mm_set1_epi16(31);
    // Drops the low two bits, then rounds eight bits to five. A value of 100 becomes 228, then 232
    // >> 3 = 29; 127 would reach 32, so the result is capped at 31 to keep it out of the next
    // field.
    auto c5 = [&](__m128i v) {
        const __m128i u = _mm_and_si128(_mm_add_epi16(v, bias), low_bits);
        return _mm_min_epi16(_mm_srli_epi16(_mm_add_epi16(u, four), 3), top);
    };
    __m128i w = _mm_or_si128(c5(c.r), _mm_slli_epi16(c5(c.g), 5));
    w = _mm_or_si128(w, _mm_slli_epi16(c5(c.b), 10));
    w = _mm_or_si128(w, _mm_set1_epi16(int16_t(bit15 ? 0x8000 : 0)));
    // Flips the top bit of each five-bit field, which makes the colours signed; bit 15 is not
    // affected.
    w = _mm_xor_si128(w, _mm_set1_epi16(int16_t(is_signed ? 0x4210 : 0)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), w);  // little-endian words
}

#else

// Stands in under the same name, so callers need no check for SSE2. The DC shortcut gives the same
// pixels as the full transform.
void idct_block_sse2(Block& b, const int16_t scale[64])
{
    bool dc_only = true;
    for (int i = 1; i < 64 && dc_only; ++i) dc_only = b.v[i] == 0;
    if (dc_only) idct_block_dc_only(b, scale);
    else idct_block_scalar(b, scale);
}

void mdec_encode_row24_sse2(const int16_t* y, const int16_t* cb, const int16_t* cr, uint32_t sign, uint8_t* out)
{
    mdec_encode_row24_scalar(y, cb, cr, sign, out);
}

void mdec_encode_row15_sse2(const int16_t* y, const int16_t* cb, const int16_t* cr, bool is_signed, bool bit15,
                            uint8_t* out)
{
    mdec_encode_row15_scalar(y, cb, cr, is_signed, bit15, out);
}

#endif

// The plain form the vector version must equal. Each chroma sample serves two neighbouring pixels,
// and out receives 24 bytes in R, G, B order.
void mdec_encode_row24_scalar(const int16_t* y, const int16_t* cb, const int16_t* cr, uint32_t sign, uint8_t* out)
{
    const uint8_t flip = uint8_t((sign + 0x80) & 0xFF);
    for (int i = 0; i < 8; ++i) {
        const int32_t b_ = cb[i / 2], r_ = cr[i / 2];
        const int32_t r = y[i] + ((359 * r_ + 128) >> 8);
        // The mask applies to the Cb product alone, before Cr and the rounding are added; moving
        // it would break the match with colour_row.
        const int32_t g = y[i] + ((((-88 * b_) & ~31) + (-183 * r_) + 128) >> 8);
        const int32_t b = y[i] + ((454 * b_ + 128) >> 8);
        out[i * 3] = uint8_t(wrap9_clamp(r)) ^ flip;
        out[i * 3 + 1] = uint8_t(wrap9_clamp(g)) ^ flip;
        out[i * 3 + 2] = uint8_t(wrap9_clamp(b)) ^ flip;
    }
}

void mdec_encode_row15_scalar(const int16_t* y, const int16_t* cb, const int16_t* cr, bool is_signed, bool bit15,
                              uint8_t* out)
{
    auto c5 = [](uint8_t c) { return uint32_t(std::min(31, ((c & 0xFC) + 4) >> 3)); };
    uint8_t rgb[24];
    // Asks for unsigned bytes even for signed output, because the reduction to five bits works on
    // 0..255; the sign flip comes afterwards.
    mdec_encode_row24_scalar(y, cb, cr, 0, rgb);
    for (int i = 0; i < 8; ++i) {
        uint32_t w = c5(rgb[i * 3]) | c5(rgb[i * 3 + 1]) << 5 | c5(rgb[i * 3 + 2]) << 10;
        if (bit15) w |= 0x8000;
        if (is_signed) w ^= 0x4210;
        out[i * 2] = uint8_t(w);
        out[i * 2 + 1] = uint8_t(w >> 8);
    }
}

// Writes 32 bytes with the left pixel of each pair in the low nibble. 136 is the 128 bias plus 8
// for rounding: -128 gives 0, and 127 gives 16, capped to 15. For signed output 0x88 flips the top
// bit of both nibbles.
void pack_mono4(const Block& b, bool is_signed, uint8_t* out)
{
    auto nibble = [](int16_t v) { return uint8_t(std::min(15, (v + 136) >> 4)); };
    const uint8_t flip = is_signed ? 0x88 : 0;
    for (int i = 0; i < 32; ++i) out[i] = uint8_t(nibble(b.v[2 * i]) | nibble(b.v[2 * i + 1]) << 4) ^ flip;
}

// Writes 64 bytes, either the samples unchanged or moved up by 128.
void pack_mono8(const Block& b, bool is_signed, uint8_t* out)
{
    for (int i = 0; i < 64; ++i) out[i] = uint8_t(is_signed ? b.v[i] : b.v[i] + 128);
}

namespace {

// Row y (0-15) of the macroblock, left or right half: its luma row and the
// offset of its chroma samples.
inline const int16_t* luma_row(const Block* blocks, int y, int half)
{
    // Luma blocks 2 and 3 form the upper half of the macroblock, 4 and 5 the lower, left before
    // right.
    return blocks[2 + (y >= 8 ? 2 : 0) + half].v + (y & 7) * 8;
}
// One chroma row serves two pixel rows, and each half takes four of its eight samples: row 5,
// right half, starts at 2 * 8 + 4 = 20.
inline int chroma_offset(int y, int half) { return (y / 2) * 8 + half * 4; }

}  // namespace

// Expects six transformed blocks: Cr, Cb, then four luma. Writes 16 rows of 48 bytes, 768 in all,
// each row in two halves of eight pixels.
void pack_macroblock24(const Block* blocks, bool is_signed, uint8_t* out)
{
    const uint32_t sign = is_signed ? 0x80 : 0;
    for (int y = 0; y < 16; ++y) {
        for (int half = 0; half < 2; ++half) {
            const int c = chroma_offset(y, half);
            mdec_encode_row24_sse2(luma_row(blocks, y, half), blocks[1].v + c, blocks[0].v + c, sign,
                                   out + y * 48 + half * 24);
        }
    }
}

// Uses the same block order as pack_macroblock24 but two bytes per pixel: 16 rows of 32 bytes, 512
// in all.
void pack_macroblock15(const Block* blocks, bool is_signed, bool bit15, uint8_t* out)
{
    for (int y = 0; y < 16; ++y) {
        for (int half = 0; half < 2; ++half) {
            const int c = chroma_offset(y, half);
            mdec_encode_row15_sse2(luma_row(blocks, y, half), blocks[1].v + c, blocks[0].v + c, is_signed, bit15,
                                   out + y * 32 + half * 16);
        }
    }
}

// Runs the scalar and fast kernels on the same inputs and returns false at the first difference.
// The seeds are fixed, so each run tests the same data.
bool kernel_self_check()
{
    static const int16_t kCycle[9] = {-1024, -768, -512, -256, 0, 256, 512, 768, 1024};
    int16_t scale[64];
    // Nine values over rows of eight shift by one place per row, so neighbouring rows differ and a
    // mixed-up row or column shows.
    for (int i = 0; i < 64; ++i) scale[i] = kCycle[i % 9];

    uint32_t seed_a = 0x2545F491u, seed_b = 0x9E3779B9u;
    auto next = [](uint32_t& x) {
        x = x * 1103515245u + 12345u;
        return x >> 16;
    };
    for (int n = 0; n < 512; ++n) {
        Block input{};
        if (n < 8) {
            // The first eight blocks hold only a DC value, 0 to 700, to exercise the shortcut; it
            // is also called directly below.
            input.v[0] = int16_t(100 * n);
        } else {
            // Covers the whole 16-bit range, so the wrapping in both passes is tested as well.
            for (int i = 0; i < 64; ++i) input.v[i] = int16_t(next(seed_a) ^ (next(seed_b) << 8));
        }
        Block scalar = input, fast = input;
        idct_block_scalar(scalar, scale);
        idct_block_sse2(fast, scale);
        if (std::memcmp(scalar.v, fast.v, sizeof scalar.v) != 0) return false;
        if (n < 8) {
            Block dc = input;
            idct_block_dc_only(dc, scale);
            if (std::memcmp(scalar.v, dc.v, sizeof dc.v) != 0) return false;
        }
    }

    // The first 256 rows test unsigned output and the last 64 signed; bit 15 alternates from row
    // to row.
    for (int row = 0; row < 256 + 64; ++row) {
        int16_t y[8], cb[4], cr[4];
        for (int16_t& v : y) v = int16_t(int32_t(next(seed_a) & 0xFF) - 128);
        for (int i = 0; i < 4; ++i) {
            cb[i] = int16_t(int32_t(next(seed_b) & 0xFF) - 128);
            cr[i] = int16_t(int32_t(next(seed_a) & 0xFF) - 128);
        }
        const bool is_signed = row >= 256;
        uint8_t a[24], b[24];
        mdec_encode_row24_scalar(y, cb, cr, is_signed ? 0x80 : 0, a);
        mdec_encode_row24_sse2(y, cb, cr, is_signed ? 0x80 : 0, b);
        if (std::memcmp(a, b, sizeof a) != 0) return false;
        mdec_encode_row15_scalar(y, cb, cr, is_signed, row & 1, a);
        mdec_encode_row15_sse2(y, cb, cr, is_signed, row & 1, b);
        // A 15-bit row fills only 16 of the 24 bytes; the rest still hold the previous 24-bit
        // result.
        if (std::memcmp(a, b, 16) != 0) return false;
    }
    return true;
}

}  // namespace mdec
