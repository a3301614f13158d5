/*
 * Computes the SHA-256 of a disc dump and checks a disc against the digests and layout
 * fingerprints a build requires. required_original_disc_matches hands the two lists to
 * required_disc_content_matches, which tests the track layout first and hashes the content only
 * once that has passed. The digest comes from decoded sectors for a CHD and from the data file's
 * bytes for other images. The netplay expectation is assembled separately from the roster's
 * globals.
 */
#include "launcher/disc_digest.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>

#include "config/config_values.h"
#include "launcher/disc_roster.h"
#include "runtime/bus/hash.h"
#include "runtime/disc/disc_files.h"
#include "runtime/disc/disc_image_reader.h"
#include "runtime/disc/disc_keys.h"
#include "runtime/disc/disc_path_resolution.h"
#include "setup/file_digest.h"

namespace fs = std::filesystem;

namespace LumivaneV4 {

namespace {

// A raw CD sector with its sync, header and error-correction bytes, not just the 2048 bytes of
// user data.
constexpr size_t kRawSectorBytes = 2352;
// ISO 9660 leaves sectors 0 to 15 to the system, so the volume descriptors start here.
constexpr uint32_t kDescriptorLba = 16;

// The high nibble goes first, so byte 0x0a becomes "0a". Lower case matters because listed()
// compares text exactly.
std::string hex_of(const uint8_t digest[32])
{
    static const char* const digits = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < 32; ++i) {
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

bool is_chd(const fs::path& mount)
{
    return lower_ascii(mount.extension().string()) == ".chd";
}

void set_error(std::string* error, const std::string& text)
{
    if (error) *error = text;
}

// Hashes the decoded sectors in LBA order instead of the container's own bytes, so the compression
// settings of a CHD do not change the result. The digest is written only after the last sector was
// read.
bool sha256_chd(const fs::path& mount, uint8_t digest[32], std::string* error)
{
    PS1::ISOReader reader;
    if (!reader.Open(mount.string())) {
        set_error(error, "cannot decode image fingerprint: " + mount.string());
        return false;
    }
    PsxSha256Ctx ctx;
    psx_sha256_init(&ctx);
    uint8_t sector[kRawSectorBytes];
    const uint32_t count = reader.GetSectorCount();
    for (uint32_t lba = 0; lba < count; ++lba) {
        // One unreadable sector abandons the whole digest, since a hash over the remaining sectors
        // would describe another disc.
        if (!reader.ReadRawSector(lba, sector)) {
            set_error(error, "cannot finish decoding image fingerprint: " + mount.string());
            return false;
        }
        psx_sha256_update(&ctx, sector, sizeof sector);
    }
    psx_sha256_final(&ctx, digest);
    return true;
}

// Result 0 is success, 1 is reported as an image that cannot be fingerprinted, and other codes as
// a hash that could not be finished.
bool sha256_file(const fs::path& file, uint8_t digest[32], std::string* error)
{
    switch (psx_sha256_file(file.c_str(), digest)) {
    case 0:
        return true;
    case 1:
        set_error(error, "cannot fingerprint image: " + file.string());
        return false;
    default:
        set_error(error, "cannot finish fingerprinting image: " + file.string());
        return false;
    }
}

bool has_primary_descriptor(PS1::ISOReader& reader)
{
    uint8_t d[2048];
    // Byte 0 is the descriptor type, where 1 means primary, bytes 1 to 5 hold "CD001" and byte 6
    // is the version. The read comes first because the buffer is uninitialised until it succeeds.
    return reader.ReadSector(kDescriptorLba, d) && d[0] == 1 && std::equal(d + 1, d + 6, "CD001") && d[6] == 1;
}

bool listed(const std::vector<std::string>& list, const std::string& value)
{
    return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

bool disc_content_sha256(const std::string& disc, std::string& digest, std::string* error)
{
    // Cleared before anything can fail, so a false return leaves no digest from an earlier call.
    digest.clear();
    if (disc.empty()) return true;
    const DiscPathResolution res = resolve_disc_path(disc);
    uint8_t bytes[32];
    const bool ok =
        is_chd(res.mount_path) ? sha256_chd(res.mount_path, bytes, error) : sha256_file(res.data_path, bytes, error);
    if (ok) digest = hex_of(bytes);
    return ok;
}

// An empty list demands nothing, and when both are filled the disc must pass both.
bool required_disc_content_matches(const std::string& disc, const std::vector<std::string>& digests, std::string* error,
                                   const std::vector<std::string>& fingerprints)
{
    if (digests.empty() && fingerprints.empty()) return true;
    if (!fingerprints.empty()) {
        PS1::ISOReader reader;
        if (disc.empty() || !reader.Open(resolve_disc_path(disc).mount_path.string()) ||
            !has_primary_descriptor(reader)) {
            set_error(error,
                      "Cannot verify the required original disc layout. Select the original supported disc image.");
            return false;
        }
        // Reached only with a readable primary descriptor, so a mismatch here means another layout
        // and not an unreadable image.
        if (!listed(fingerprints, disc_toc_fingerprint(reader))) {
            set_error(error,
                      "Unsupported disc layout. Use the original disc and track layout; apply changes through Mods.");
            return false;
        }
    }
    if (digests.empty()) return true;
    std::string digest, why;
    // The empty path is tested here because disc_content_sha256 reports success for it, with an
    // empty digest.
    if (!disc.empty() && disc_content_sha256(disc, digest, &why)) {
        if (listed(digests, digest)) return true;
        set_error(error,
                  "Unsupported disc image. Use the verified original disc; apply changes through Mods. Disc SHA-256: " +
                      digest);
        return false;
    }
    // No reason was recorded when no disc was given, so the text then asks for one.
    set_error(error, "Cannot verify the required original disc. " +
                         (why.empty() ? std::string("Select the original supported disc image.") : why));
    return false;
}

bool required_original_disc_matches(const std::string& disc, std::string* error)
{
    return required_disc_content_matches(disc, required_disc_sha256(), error, required_disc_fps());
}

}  // namespace LumivaneV4

namespace launcher {

LumivaneV4::NetplayDiscExpect netplay_expect_for_disc(const std::string& disc)
{
    LumivaneV4::NetplayDiscExpect e;
    e.require_full_cue = g_netplay_disc_expect.require_cue != 0;
    e.track_count = g_netplay_disc_expect.required_tracks;
    e.check_leadout = g_netplay_disc_expect.has_required_leadout != 0;
    e.leadout_lba = g_netplay_disc_expect.required_leadout_lba;
    e.toc_fingerprint = g_netplay_disc_expect.required_disc_fp;
    // The key is the upper-cased stem, so "/games/Quest.cue" looks up "QUEST" and the map's keys
    // must be upper case. A disc without an entry keeps the game-wide fingerprint set above.
    if (!g_disc_netplay_fps.empty()) {
        if (const auto it = g_disc_netplay_fps.find(PS1::ascii_upper(fs::path(disc).stem().string()));
            it != g_disc_netplay_fps.end())
            e.toc_fingerprint = it->second;
    }
    return e;
}

}  // namespace launcher
