#pragma once
// The active BIOS image record of the code-module registry.
#include <cstddef>
#include <cstdint>

extern "C" {

struct BiosImageInfo {
    uint32_t kbless_ram_lo;
    uint32_t kbless_ram_hi;
    uint32_t kbless_rom_off;
    uint32_t shell_entry_phys;
    uint32_t deliver_event_ret;
    uint32_t size;
    uint32_t crc32;
    uint32_t image_wordsum;
    const char* sha256;
    const char* image_id;
    uint32_t bundled;
    uint32_t reserved;
};

extern BiosImageInfo psx_bios_image;

}  // extern "C"

static_assert(sizeof(BiosImageInfo) == 56);
static_assert(offsetof(BiosImageInfo, crc32) == 24);
static_assert(offsetof(BiosImageInfo, sha256) == 32);
static_assert(offsetof(BiosImageInfo, bundled) == 48);

// CRC-32 of the SCPH-1001 BIOS image, whose relocated routines the runtime knows.
constexpr uint32_t BIOS_SCPH1001_CRC32 = 0x37157331u;
