#pragma once
// The replay identity: build pin, disc serial, BIOS stem, boot mode and disc
// digest, recorded into every replay and checked before one plays. Callers
// outside this file hold the host's replay identity mutex.
#include <cstddef>
#include <cstdint>

struct InputRouteHeader;

extern "C" {

void replay_identity_set_product(const char* serial, const char* disc_path, const char* bios_path);
void replay_identity_set_disc(const char* serial, const char* disc_path);
// Computes the disc digest into the cache; 1 on success.
int replay_identity_prefetch_disc_digest(void);
// The cached disc digest, computed now through the digest cache when needed; null or the reason.
const char* replay_disc_digest(int* kind, uint8_t digest[32]);
int replay_identity_identity(InputRouteHeader* out, int hle, int boot_skip, char* reason, size_t size);
// "hle", "hle-calls", "hle-boot" or "lle".
const char* replay_boot_mode_text(int hle, int boot_skip);
// Forty lowercase hexadecimal digits; forty "0" for a build without a revision.
const char* replay_build_pin(void);

}  // extern "C"
