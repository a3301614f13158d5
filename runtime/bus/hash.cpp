/*
 * Computes CRC-32 through zlib and SHA-256 through a streaming context that the caller owns. Init
 * loads the starting state, update takes input in pieces of varying length, and final pads and
 * writes the digest; the one-shot and descriptor functions run that same sequence. Whole blocks go
 * to the local compression function or, in longer runs, to libcrypto. Both advance the same eight
 * state words, so they can alternate within one message.
 */
#include "runtime/bus/hash.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <zlib.h>

// The context stays our own plain struct (callers copy it by value); only
// runs of whole blocks go through libcrypto's SHA256_CTX, whose block
// function uses the CPU's SHA extensions where it has them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace {

// From this many whole blocks on, an update hands them to libcrypto at once.
constexpr size_t kBulkBlocks = 4;

const uint32_t _K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must stay within 1..31: at 0 the left shift would be by 32, which is undefined for a 32-bit
// value.
inline uint32_t rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void sha256_compress(uint32_t h[8], const uint8_t* block)
{
    uint32_t w[64];
    // Message words are big-endian, so they are put together byte by byte: 61 62 63 80 becomes
    // 0x61626380.
    for (int i = 0; i < 16; ++i)
        w[i] = uint32_t(block[i * 4]) << 24 | uint32_t(block[i * 4 + 1]) << 16 |
               uint32_t(block[i * 4 + 2]) << 8 | uint32_t(block[i * 4 + 3]);
    // Each word needs the ones 2, 7, 15 and 16 places back, so the schedule has to grow in
    // ascending order.
    for (int i = 16; i < 64; ++i) {
        uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
        uint32_t S1 = rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25);
        uint32_t ch = (e & f) ^ (~e & g);
        uint32_t t1 = hh + S1 + ch + _K[i] + w[i];
        uint32_t S0 = rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22);
        uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        uint32_t t2 = S0 + maj;
        // The order matters: each variable is copied on before it is overwritten, and e takes d +
        // t1 while d still holds its old value.
        hh = g; g = f; f = e; e = d + t1; d = c; c = b; b = a; a = t1 + t2;
    }
    h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e; h[5] += f; h[6] += g; h[7] += hh;
}

}  // namespace

extern "C" {

uint32_t crc32_update(uint32_t crc, const void* data, size_t len)
{
    // zlib folds several words at a time (over twice the bytes per second of
    // a table per byte lane), and takes and gives the register inverted.
    return ~uint32_t(crc32_z(~crc & 0xFFFFFFFFu, static_cast<const Bytef*>(data), len));
}

uint32_t crc32_compute(const void* data, size_t len) { return ~crc32_update(0xFFFFFFFFu, data, len); }

void psx_sha256_init(PsxSha256Ctx* ctx)
{
    static const uint32_t init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                     0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(ctx->h, init, sizeof init);
    ctx->total = 0;
    ctx->buffered = 0;
}

// Between calls, buffered is below 64 and block holds that unhashed tail. Two updates of 100
// bytes: the first hashes one block and keeps 36; the second adds 28 to fill the block, hashes one
// more from the input and keeps 8.
void psx_sha256_update(PsxSha256Ctx* ctx, const void* data, size_t len)
{
    const uint8_t* p = static_cast<const uint8_t*>(data);
    ctx->total += len;
    if (ctx->buffered > 0) {
        size_t take = 64 - ctx->buffered;
        if (take > len) take = len;
        std::memcpy(ctx->block + ctx->buffered, p, take);
        ctx->buffered += take;
        p += take;
        len -= take;
        // Without this return, a piece too short to fill the block would reach the end with len 0
        // and reset buffered, losing the bytes.
        if (ctx->buffered < 64) return;
        sha256_compress(ctx->h, ctx->block);
        ctx->buffered = 0;
    }
    if (len >= kBulkBlocks * 64) {
        // Rounded down to whole blocks, 300 bytes give 256 here and leave 44 for the buffer.
        const size_t bytes = len & ~size_t(63);
        SHA256_CTX c;
        SHA256_Init(&c);
        // The init call prepares the library's bookkeeping; our running state then replaces its
        // starting words. Only h is copied back, so the library's own length count does not
        // matter, and whole blocks leave nothing waiting in c.
        std::memcpy(c.h, ctx->h, sizeof ctx->h);
        SHA256_Update(&c, p, bytes);
        std::memcpy(ctx->h, c.h, sizeof ctx->h);
        p += bytes;
        len -= bytes;
    }
    while (len >= 64) {
        sha256_compress(ctx->h, p);
        p += 64;
        len -= 64;
    }
    if (len) std::memcpy(ctx->block, p, len);
    ctx->buffered = len;
}

void psx_sha256_final(PsxSha256Ctx* ctx, uint8_t out[32])
{
    // Taken from total, which padding does not touch, so the length covers the message alone.
    uint64_t bits = ctx->total * 8;
    size_t n = size_t(ctx->buffered);
    ctx->block[n++] = 0x80;
    // The length field needs the last 8 bytes. With 55 bytes buffered n is 56 and one block
    // suffices; with 56 it is 57, so this block is closed with zeros and a second one carries the
    // length.
    if (n > 56) {
        std::memset(ctx->block + n, 0, 64 - n);
        sha256_compress(ctx->h, ctx->block);
        n = 0;
    }
    std::memset(ctx->block + n, 0, 56 - n);
    for (int i = 0; i < 8; ++i) ctx->block[56 + i] = uint8_t(bits >> (56 - 8 * i));
    sha256_compress(ctx->h, ctx->block);
    ctx->buffered = 0;
    for (int i = 0; i < 8; ++i) {
        out[i * 4] = uint8_t(ctx->h[i] >> 24);
        out[i * 4 + 1] = uint8_t(ctx->h[i] >> 16);
        out[i * 4 + 2] = uint8_t(ctx->h[i] >> 8);
        out[i * 4 + 3] = uint8_t(ctx->h[i]);
    }
}

void psx_sha256_compute(const void* data, size_t len, uint8_t out[32])
{
    PsxSha256Ctx ctx;
    psx_sha256_init(&ctx);
    psx_sha256_update(&ctx, data, len);
    psx_sha256_final(&ctx, out);
}

// Reads at explicit offsets, so the descriptor's file position neither matters nor moves. out is
// written only on success.
int psx_sha256_descriptor(int fd, uint64_t max_bytes, uint8_t out[32])
{
    PsxSha256Ctx ctx;
    psx_sha256_init(&ctx);
    std::vector<uint8_t> chunk(65536);
    for (uint64_t total = 0;;) {
        const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), off_t(total));
        // total has not advanced, so an interrupted read is repeated at the same offset.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return 0;
        if (n == 0) break;
        total += uint64_t(n);
        // A file of exactly max_bytes passes; the first chunk that goes beyond it ends the call.
        if (total > max_bytes) return 0;
        psx_sha256_update(&ctx, chunk.data(), size_t(n));
    }
    psx_sha256_final(&ctx, out);
    return 1;
}

}  // extern "C"
