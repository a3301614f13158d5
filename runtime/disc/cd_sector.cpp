/*
 * Recognises raw CD sectors, locates their user data and computes their error-detection and
 * error-correction codes. The EDC and parity routines share lookup tables that are built on first
 * use. Parity generation makes two passes of one routine over the sector, P and then Q, and the
 * second reads what the first wrote.
 */
#include "runtime/disc/cd_sector.h"

#include <cstring>

namespace PS1 {

const uint8_t kCdSyncPattern[kCdSyncBytes] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

namespace {

struct Tables {
    uint8_t ecc_f[256];
    uint8_t ecc_b[256];
    uint32_t edc[256];
    Tables()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            // Doubles i in the field GF(256) with polynomial 0x11D: 0x80 becomes 0x100, then 0x1D.
            const uint32_t j = (i << 1) ^ ((i & 0x80) ? 0x11D : 0);
            ecc_f[i] = static_cast<uint8_t>(j);
            // Indexed by i plus its double, so a lookup divides by 3 in that field: entry 0x9D
            // holds 0x80.
            ecc_b[i ^ j] = static_cast<uint8_t>(i);
            uint32_t e = i;
            for (int k = 0; k < 8; ++k) e = (e >> 1) ^ ((e & 1) ? 0xD8018001u : 0);
            edc[i] = e;
        }
    }
};

const Tables& tables()
{
    static const Tables t;
    return t;
}

// One Reed-Solomon product-code pass over the sector from its header on (ECMA-130 annex A).
void ecc_pass(const uint8_t* src, uint32_t major_count, uint32_t minor_count, uint32_t major_mult,
              uint32_t minor_inc, uint8_t* dest)
{
    const Tables& t = tables();
    const uint32_t size = major_count * minor_count;
    for (uint32_t major = 0; major < major_count; ++major) {
        // For P this is simply major, the column number. For Q, major 3 starts at 86 + 1 = 87, and
        // steps of 88 then follow a diagonal that wraps at 2236.
        uint32_t index = (major >> 1) * major_mult + (major & 1);
        uint8_t a = 0, b = 0;
        for (uint32_t minor = 0; minor < minor_count; ++minor) {
            const uint8_t v = src[index];
            index += minor_inc;
            if (index >= size) index -= size;
            a ^= v;
            b ^= v;
            a = t.ecc_f[a];
        }
        // Solves for the two parity bytes, which together XOR to b, so the whole code word XORs to
        // zero.
        a = t.ecc_b[t.ecc_f[a] ^ b];
        dest[major] = a;
        dest[major + major_count] = a ^ b;
    }
}

}  // namespace

bool cd_has_sync(const uint8_t* sector) { return std::memcmp(sector, kCdSyncPattern, kCdSyncBytes) == 0; }

uint32_t cd_user_data_offset(const uint8_t* sector)
{
    // A sector without the sync pattern gets the Mode 2 offset, whatever its mode byte says.
    return cd_has_sync(sector) && sector[kCdHeaderModeByte] == 1 ? kCdMode1DataOffset : kCdMode2DataOffset;
}

uint32_t cd_edc(const uint8_t* data, uint32_t bytes)
{
    const Tables& t = tables();
    uint32_t e = 0;
    for (uint32_t i = 0; i < bytes; ++i) e = (e >> 8) ^ t.edc[(e ^ data[i]) & 0xFF];
    return e;
}

void cd_ecc_generate(uint8_t* sector)
{
    // Mode 2 Form 1 parity is computed as if the header were zero.
    uint8_t header[4];
    const bool mode2 = sector[kCdHeaderModeByte] == 2;
    std::memcpy(header, sector + kCdSyncBytes, sizeof header);
    if (mode2) std::memset(sector + kCdSyncBytes, 0, sizeof header);
    // P covers bytes 12 to 2075, so the data and EDC must be final by now. Q covers 12 to 2247,
    // including the P bytes, and so has to come second.
    ecc_pass(sector + kCdSyncBytes, 86, 24, 2, 86, sector + kCdEccPOffset);
    ecc_pass(sector + kCdSyncBytes, 52, 43, 86, 88, sector + kCdEccQOffset);
    if (mode2) std::memcpy(sector + kCdSyncBytes, header, sizeof header);
}

}  // namespace PS1
