#include "launcher/hash_routines.h"

#include <cstring>

#include "runtime/bus/hash.h"

namespace {

uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

uint32_t load_be32(const uint8_t* p)
{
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
    if (rest) std::memcpy(tail, data + whole * 64, rest);
    tail[rest] = 0x80;
    const size_t tail_len = rest > 55 ? 128 : 64;
    const uint64_t bits = uint64_t(length) * 8;
    for (int i = 0; i < 8; ++i) tail[tail_len - 1 - i] = uint8_t(bits >> (8 * i));
    block(state, tail);
    if (tail_len == 128) block(state, tail + 64);
}

}  // namespace

// CRC-32 and SHA-256 are the runtime's own; these names are what the model's
// callers and modules bind to.
uint32_t tolvikui_crc32_compute(const void* bytes, size_t length)
{
    return bytes && length ? crc32_compute(bytes, length) : 0;
}

void sha1_block(uint32_t state[5], const uint8_t block[64])
{
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) w[i] = load_be32(block + 4 * i);
    for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; ++i) {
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
    psx_sha256_compute(bytes, bytes ? length : 0, out);
}

void tolvikui_sha1_compute(const void* bytes, size_t length, uint8_t out[20])
{
    uint32_t state[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
    md_digest(static_cast<const uint8_t*>(bytes), bytes ? length : 0, state, sha1_block);
    for (int i = 0; i < 5; ++i) store_be32(out + 4 * i, state[i]);
}

void tolvikui_sha1_hex(const uint8_t digest[20], char out[41])
{
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 20; ++i) {
        out[2 * i] = kHex[digest[i] >> 4];
        out[2 * i + 1] = kHex[digest[i] & 15];
    }
    out[40] = '\0';
}
