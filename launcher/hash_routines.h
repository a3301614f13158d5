#pragma once
// One-shot checksums and digests over whole buffers, for identifying ROMs and
// patches and naming the patched-ROM cache.
#include <cstddef>
#include <cstdint>

// IEEE CRC-32 (reflected 0xEDB88320); 0 for no bytes.
uint32_t tolvikui_crc32_compute(const void* bytes, size_t length);
// FIPS 180-4 digests in their standard byte order.
void tolvikui_sha256_compute(const void* bytes, size_t length, uint8_t out[32]);
void tolvikui_sha1_compute(const void* bytes, size_t length, uint8_t out[20]);
// 40 lower-case hex digits and a NUL.
void tolvikui_sha1_hex(const uint8_t digest[20], char out[41]);

// The compression functions over one 64-byte block (big-endian words).
void sha256_block(uint32_t state[8], const uint8_t block[64]);
void sha1_block(uint32_t state[5], const uint8_t block[64]);
