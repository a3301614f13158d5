/*
 * Hashes a whole file with SHA-256 and works out how long a deadline wait may sleep. The hash goes
 * through OpenSSL first and, if that library refuses a step, starts again with the program's own
 * implementation on the same stream and chunk buffer. The sleep calculation is plain arithmetic
 * that keeps no state.
 */
#include "setup/file_digest.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include <openssl/evp.h>

#include "platform/file_read.h"
#include "runtime/bus/hash.h"

namespace {

constexpr size_t kChunk = 1u << 20;

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
struct DigestFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The crypto library's digest; false (with the stream untouched by errors of
// its own) when the library refuses a step.
bool digest_with_openssl(std::FILE* f, uint8_t* chunk, uint8_t out[32])
{
    std::unique_ptr<EVP_MD_CTX, DigestFree> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
    size_t n;
    while ((n = std::fread(chunk, 1, kChunk, f)) > 0)
        if (EVP_DigestUpdate(ctx.get(), chunk, n) != 1) return false;
    // A zero count from fread means end of file or a read error; without this check a truncated
    // read would yield a digest.
    if (std::ferror(f)) return false;
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1 || len != 32) return false;
    std::memcpy(out, md, 32);
    return true;
}

bool digest_with_own_sha256(std::FILE* f, uint8_t* chunk, uint8_t out[32])
{
    PsxSha256Ctx ctx;
    psx_sha256_init(&ctx);
    size_t n;
    while ((n = std::fread(chunk, 1, kChunk, f)) > 0) psx_sha256_update(&ctx, chunk, n);
    if (std::ferror(f)) return false;
    psx_sha256_final(&ctx, out);
    return true;
}

}  // namespace

extern "C" {

int psx_sha256_file(const char* path, uint8_t out[32])
{
    if (!path || !out) return 1;
    std::unique_ptr<std::FILE, FileCloser> f(psx::fopen_file_for_reading(path, true, nullptr));
    if (!f) return 1;
    std::unique_ptr<char[]> stream_buffer(new (std::nothrow) char[kChunk]);
    if (stream_buffer) std::setvbuf(f.get(), stream_buffer.get(), _IOFBF, kChunk);
    std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[kChunk]);
    if (!chunk) return 2;
    if (digest_with_openssl(f.get(), chunk.get(), out)) return 0;
    // A read error would spoil the second pass too, so only a library refusal goes on to it.
    if (std::ferror(f.get())) return 2;
    // The crypto library failed on its own: start over with ours.
    std::clearerr(f.get());
    // The first pass may have consumed part of the file, and the digest must cover it from byte 0.
    if (std::fseek(f.get(), 0, SEEK_SET) != 0) return 2;
    return digest_with_own_sha256(f.get(), chunk.get(), out) ? 0 : 2;
}

uint32_t psx_host_deadline_sleep_us(uint64_t now, uint64_t deadline, uint64_t freq, uint64_t max_ticks)
{
    // Keeps the unsigned subtraction from wrapping and the division from a zero divisor.
    if (now >= deadline || freq == 0 || max_ticks == 0) return 0;
    uint64_t ticks = deadline - now;
    if (ticks > max_ticks) ticks = max_ticks;
    if (ticks > freq) ticks = freq;
    const auto us = uint64_t(double(ticks) * 1000000.0 / double(freq));
    // With freq 10000000 and 50000 ticks left, us is 5000 and the result 4800; at 301 it is 101.
    return us >= 301 ? uint32_t(us - 200) : 0;
}

int psx_build_idle_wait_configure(void)
{
    return -1;
}

}  // extern "C"
