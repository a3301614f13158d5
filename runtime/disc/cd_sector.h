#pragma once
// Layout of a raw 2352-byte CD-ROM sector: sync, header, EDC and the P/Q error-correction codes.
#include <cstdint>

namespace PS1 {

constexpr uint32_t kCdSyncBytes = 12;
constexpr uint32_t kCdHeaderModeByte = 15;
constexpr uint32_t kCdMode1DataOffset = 16;
constexpr uint32_t kCdMode2DataOffset = 24;
constexpr uint32_t kCdEccPOffset = 2076;
constexpr uint32_t kCdEccQOffset = 2248;

extern const uint8_t kCdSyncPattern[kCdSyncBytes];

bool cd_has_sync(const uint8_t* sector);
// Where the 2048 user bytes of a raw data sector begin: after the header for Mode 1, after the
// subheader otherwise.
uint32_t cd_user_data_offset(const uint8_t* sector);
// The sector's EDC: CRC-32 with the reflected polynomial 0xD8018001, no inversion.
uint32_t cd_edc(const uint8_t* data, uint32_t bytes);
// Writes the P and Q parity into bytes 2076-2351: over the header for Mode 1, over a zeroed
// header for Mode 2 Form 1.
void cd_ecc_generate(uint8_t* sector);

}  // namespace PS1
