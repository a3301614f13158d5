#pragma once
// CRC-32 (IEEE 802.3, reflected polynomial 0xEDB88320) and SHA-256 (FIPS 180-4).
#include <cstddef>
#include <cstdint>

extern "C" {

// Advances a raw CRC register: no inversion on entry or exit.
uint32_t crc32_update(uint32_t crc, const void* data, size_t len);
// The standard CRC-32: ~crc32_update(0xFFFFFFFF, data, len).
uint32_t crc32_compute(const void* data, size_t len);

struct PsxSha256Ctx {
    uint32_t h[8];
    uint64_t total;
    uint8_t block[64];
    uint64_t buffered;
};

void psx_sha256_init(PsxSha256Ctx* ctx);
void psx_sha256_update(PsxSha256Ctx* ctx, const void* data, size_t len);
void psx_sha256_final(PsxSha256Ctx* ctx, uint8_t out[32]);
void psx_sha256_compute(const void* data, size_t len, uint8_t out[32]);
// The SHA-256 of an open file from its start, read through the descriptor
// (not through its name, which may lead elsewhere by now). 0 when it cannot be
// read or holds more than max_bytes.
int psx_sha256_descriptor(int fd, uint64_t max_bytes, uint8_t out[32]);

}  // extern "C"
