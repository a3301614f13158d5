#pragma once
// Disc content digests: kind 1 is a SHA-256 over a cue sheet's digest and its
// BINARY tracks' digests, kind 2 the SHA-256 of a single image file. Whole
// images are hashed in 1 MiB blocks, optionally through an append-only cache
// file keyed by size, modification time and a quick key.
#include <cstdint>
#include <string>

namespace disc_digest {
constexpr int KIND_CUE = 1;
constexpr int KIND_FILE = 2;
constexpr uint64_t BLOCK_BYTES = 1u << 20;
constexpr uint64_t QUICK_BYTES = 65536;
constexpr uint64_t MAX_CUE_BYTES = 1048576;
constexpr size_t MAX_PATH_CHARS = 4095;

// A file digest: 1 with the 32 bytes, 0 on failure.
using Provider = int (*)(const char* path, uint8_t out[32]);

// The content digest of an image path; null or the reason text.
const char* content_digest(const char* path, Provider provider, int* kind, uint8_t out[32]);

// The stem of a BIOS path: the file name less its extension (a leading full
// stop is part of the name), cut to 127 characters.
std::string bios_stem(const char* path);
}  // namespace disc_digest

extern "C" {

void disc_digest_cache_set_path(const char* path);
// Sets or clears the flag that stops whole-file hashing early; returns it.
int disc_digest_cache_cancel(int flag);
int disc_digest_full_sha256(const char* path, uint8_t out[32]);
int disc_digest_cache_sha256(const char* path, uint8_t out[32]);

}  // extern "C"
