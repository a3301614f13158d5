#pragma once
// Settling one BIOS for every player of a match: the included OpenBIOS or one
// retail image by its CRC-32, or a refusal that says why. Exported for the
// netplay interface, which in this build never reaches a match.
#include <cstddef>
#include <cstdint>

extern "C" {

struct NetplayBiosReport {
    int32_t present;
    int32_t openbios_ok;
    int32_t retail_ok;
    int32_t wants_openbios;
    uint32_t retail_crc;
    int32_t wants_retail;
};

struct NetplayBiosSettlement {
    int32_t verdict;  // 0 OpenBIOS (or nothing to decide), 1 the retail image `crc`, 2 refused
    uint32_t crc;
    int32_t first, second;  // reports behind a refusal, -1 none
};

NetplayBiosSettlement netplay_bios_settle(const NetplayBiosReport* reports, int count);
const char* netplay_bios_token(int kind);
size_t netplay_bios_format_crc(uint32_t crc, char* buffer, size_t capacity);
uint32_t netplay_bios_parse_crc(const char* text);
size_t netplay_bios_describe_crc(uint32_t crc, char* buffer, size_t capacity);
void netplay_bios_describe_refusal(const NetplayBiosSettlement* settlement, const NetplayBiosReport* reports, int count,
                                   char* buffer, size_t capacity);
}
