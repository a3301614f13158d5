/*
 * Computes CRC-32, SHA-256 and SHA-1 over a buffer that is complete in memory, and turns a SHA-1
 * digest into text. The two SHA functions share one path: each sets up its starting state on the
 * stack, md_digest feeds the message and its padding through the matching block function, and the
 * final words are stored high byte first. CRC-32 takes a separate path through a lookup table,
 * which is the only state kept between calls. A null buffer is treated as having no bytes in all
 * three.
 */
#include "launcher/hash_routines.h"

#include <array>
#include <cstring>

namespace {

// For both rotations n must stay within 1 to 31, because a shift by 32 is undefined for a 32-bit
// value.
uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Built on the first call; a function-local static is initialised once even
// when threads make their first calls together.
const std::array<uint32_t, 256>& crc_table()
{
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            // Eight steps, one per bit, shifting right and folding in the polynomial whenever a 1
            // drops out. For i = 128 the first seven steps only shift it down to 1 and the eighth
            // yields 0xEDB88320, so that is t[128].
            for (int k = 0; k < 8; ++k) c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    return table;
}

constexpr uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

uint32_t load_be32(const uint8_t* p)
{
    // The casts come before the shifts because a byte of 0x80 or more, promoted to signed int,
    // would not fit after a shift by 24.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void store_be32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Runs the whole blocks, then the padded tail: one final block when at most 55
// bytes remain, else two.
template <size_t Words, typename Block>
void md_digest(const uint8_t* data, size_t length, uint32_t (&state)[Words], Block block)
{
    size_t whole = length / 64;
    for (size_t i = 0; i < whole; ++i) block(state, data + i * 64);
    const size_t rest = length - whole * 64;
    uint8_t tail[128] = {};
    // With no bytes left over, data may be null, and memcpy must not be given a null pointer even
    // for a size of zero.
    if (rest) std::memcpy(tail, data + whole * 64, rest);
    tail[rest] = 0x80;
    // The 0x80 marker takes one byte and the bit count eight, so 55 is the largest rest that fits
    // in 64. With rest = 56 the marker would land on the count's first byte; the count then moves
    // to bytes 120 to 127 of a second block.
    const size_t tail_len = rest > 55 ? 128 : 64;
    const uint64_t bits = uint64_t(length) * 8;
    // Stores the count big-endian, lowest byte last: a 3-byte message is 24 bits, so tail[63] is
    // 0x18 and the seven bytes before it are 0.
    for (int i = 0; i < 8; ++i) tail[tail_len - 1 - i] = uint8_t(bits >> (8 * i));
    block(state, tail);
    if (tail_len == 128) block(state, tail + 64);
}

}  // namespace

uint32_t tolvikui_crc32_compute(const void* bytes, size_t length)
{
    if (!bytes || !length) return 0;
    const std::array<uint32_t, 256>& t = crc_table();
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    uint32_t c = 0xFFFFFFFFu;
    size_t i = 0;
    // Two table steps per turn give the same result as one byte at a time; an odd last byte is
    // handled after the loop.
    for (; i + 2 <= length; i += 2) {
        c = t[(c ^ p[i]) & 0xFF] ^ (c >> 8);
        c = t[(c ^ p[i + 1]) & 0xFF] ^ (c >> 8);
    }
    if (i < length) c = t[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

// Updates state in place, so blocks must be passed in message order, starting from the initial
// values set by tolvikui_sha256_compute.
void sha256_block(uint32_t state[8], const uint8_t block[64])
{
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
    for (int i = 16; i < 64; ++i) {
        const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4], f = state[5], g = state[6],
             h = state[7];
    for (int i = 0; i < 64; ++i) {
        const uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) + kSha256K[i] + w[i];
        const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding the working variables to the old state, instead of replacing it, is what chains this
    // block to those before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
}

void sha1_block(uint32_t state[5], const uint8_t block[64])
{
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
    // Each later word mixes four earlier ones, so the schedule has to be filled in ascending
    // order.
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; ++i) {
        // The mixing function and constant change every 20 rounds: b selects between c and d, then
        // parity, then majority, then parity again with another constant.
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const uint32_t t = rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = rotl(b, 30);
        b = a;
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

void tolvikui_sha256_compute(const void* bytes, size_t length, uint8_t out[32])
{
    uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    md_digest(static_cast<const uint8_t*>(bytes), bytes ? length : 0, state, sha256_block);
    for (int i = 0; i < 8; ++i) store_be32(out + 4 * i, state[i]);
}

void tolvikui_sha1_compute(const void* bytes, size_t length, uint8_t out[20])
{
    uint32_t state[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    md_digest(static_cast<const uint8_t*>(bytes), bytes ? length : 0, state, sha1_block);
    for (int i = 0; i < 5; ++i) store_be32(out + 4 * i, state[i]);
}

// The high nibble goes first, so a byte 0x3F becomes "3f". The caller provides all 41 bytes of
// out.
void tolvikui_sha1_hex(const uint8_t digest[20], char out[41])
{
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 20; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 15];
    }
    out[40] = '\0';
}
