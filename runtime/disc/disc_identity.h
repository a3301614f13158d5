/*
 * Carries what is known about one disc image in a single struct, next to the conditions a netplay
 * session can put on it. identify_disc returns a DiscIdentity by value, while
 * apply_netplay_disc_expect takes an existing one by non-const reference together with the
 * expectations.
 */
#pragma once
// What a chosen disc image is: mountable, its TOC, ISO9660 header, boot serial, region and CRC-32.
#include <cstdint>
#include <string>
#include <string_view>

namespace LumivaneV4 {

struct DiscIdentity {
    bool image_opened = false;
    bool has_iso_header = false;
    std::string volume_id;
    std::string boot_serial;
    std::string region;
    bool serial_expected = false;
    bool serial_match = false;
    // Zero is a possible CRC-32, so this flag, not the value, tells whether crc32 holds a result.
    bool crc_computed = false;
    uint32_t crc32 = 0;
    bool crc_expected = false;
    bool crc_match = false;
    bool mounted_cue = false;
    bool is_chd = false;
    bool fell_back = false;
    bool redirected = false;
    bool toc_opened = false;
    uint32_t track_count = 0;
    uint32_t leadout_lba = 0;
    std::string toc_fingerprint;
    // Starts true, so an identity that was never held against netplay expectations counts as
    // acceptable.
    bool netplay_ok = true;
    std::string netplay_error;
    std::string error;
};

struct NetplayDiscExpect {
    bool require_full_cue = false;
    int32_t track_count = 0;  // below 1: not checked
    bool check_leadout = false;
    uint32_t leadout_lba = 0;
    std::string toc_fingerprint;  // empty: not checked
};

DiscIdentity identify_disc(const std::string& path, const std::string& expected_serial, uint32_t expected_crc,
                           bool compare_crc, bool compute_crc, const NetplayDiscExpect* expect);
void apply_netplay_disc_expect(DiscIdentity& identity, const NetplayDiscExpect& expect);
std::string region_from_serial(const std::string& serial);
std::string scan_boot_serial(std::string_view bytes);

}  // namespace LumivaneV4
