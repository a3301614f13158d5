/*
 * Works out which disc an image holds: boot serial, region, volume name, checksum, track layout
 * and whether netplay accepts it. identify_disc resolves the path, then toc_pass mounts the image
 * for the layout and the serial in SYSTEM.CNF. After that inspect_chd or inspect_file checks the
 * ISO header, scans the start of the data and computes the checksum on request. All steps fill the
 * same DiscIdentity, and the later ones rely on what toc_pass left there. Failures end up as text
 * in its error fields, not as a return code.
 */
#include "runtime/disc/disc_identity.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/file_read.h"
#include "runtime/bus/hash.h"
#include "runtime/disc/cue_sheet.h"
#include "runtime/disc/disc_files.h"
#include "runtime/disc/disc_image_reader.h"
#include "runtime/disc/disc_keys.h"
#include "runtime/disc/disc_path_resolution.h"

namespace LumivaneV4 {

using PS1::ascii_upper;
using PS1::read_exact_at;

namespace {

constexpr uint32_t kDescriptorLba = 16;
// A raw sector has 2352 bytes. User data starts after 12 sync and 4 header bytes in Mode 1, and
// after 8 more subheader bytes in Mode 2, so sector 16 has its data at 37648 or 37656. In a cooked
// image it is at 32768.
constexpr uint64_t kRawMode2DescriptorOffset = 16 * 2352 + 24;
constexpr uint64_t kRawMode1DescriptorOffset = 16 * 2352 + 16;
constexpr uint64_t kCookedDescriptorOffset = 16 * 2048;
constexpr uint64_t kScanBytes = 16u << 20;
// 8192 sectors of 2048 bytes are 16 MiB, the same amount of data as kScanBytes.
constexpr uint32_t kScanSectors = 8192;
constexpr uint32_t kSystemCnfMax = 4096;
constexpr size_t kCrcPiece = 1u << 20;
constexpr size_t kMessageMax = 160;  // formatted texts keep at most 159 characters

std::string format(const char* fmt, ...)
{
    char buf[kMessageMax];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

bool is_primary_descriptor(const uint8_t* d)
{
    // ISO9660 marks the primary volume descriptor with type 1, the letters CD001 and version 1.
    return d[0] == 1 && std::memcmp(d + 1, "CD001", 5) == 0 && d[6] == 1;
}

std::string descriptor_volume_id(const uint8_t* d)
{
    // The volume name is a fixed field of 32 bytes padded with blanks, so the padding is cut off
    // below.
    std::string id(reinterpret_cast<const char*>(d + 40), 32);
    while (!id.empty() && (id.back() == ' ' || id.back() == '\t')) id.pop_back();
    return id;
}

void serial_step(DiscIdentity& id, std::string_view scan, const std::string& expected_serial)
{
    // A serial that toc_pass found in SYSTEM.CNF is kept; the scan is only the fallback.
    if (id.boot_serial.empty()) id.boot_serial = scan_boot_serial(scan);
    if (!id.serial_expected) return;
    const std::string want = ascii_upper(expected_serial);
    std::string file_form;
    // Boot files spell the serial differently: SLUS-01234 appears on disc as SLUS_012.34. Both
    // forms are searched for, and only a ten-character serial with a dash in fifth place has the
    // second one.
    if (want.size() == 10 && want[4] == '-') file_form = want.substr(0, 4) + "_" + want.substr(5, 3) + "." + want.substr(8, 2);
    id.serial_match = scan.find(want) != std::string_view::npos ||
                      (!file_form.empty() && scan.find(file_form) != std::string_view::npos) ||
                      (!id.boot_serial.empty() && id.boot_serial == want);
}

std::string region_of(const DiscIdentity& id, const std::string& expected_serial)
{
    // The serial found on the disc decides; the expected one is used only when none was found.
    return region_from_serial(id.boot_serial.empty() ? expected_serial : id.boot_serial);
}

void netplay_step(DiscIdentity& id, const NetplayDiscExpect* expect)
{
    if (expect) apply_netplay_disc_expect(id, *expect);
    else id.netplay_ok = id.toc_opened;
}

void toc_pass(DiscIdentity& id, const DiscPathResolution& res)
{
    PS1::ISOReader reader;
    if (!reader.Open(res.mount_path.string(), res.requested)) {
        // Not final: the inspection still runs after this and may replace the text with its own
        // error.
        id.error = "Could not mount the disc image for TOC inspection (missing track FILE or unreadable cue).";
        return;
    }
    id.toc_opened = true;
    uint8_t pvd[PS1::kCookedSectorBytes];
    if (reader.ReadSector(kDescriptorLba, pvd) && is_primary_descriptor(pvd)) {
        std::vector<uint8_t> cnf(kSystemCnfMax);
        const uint64_t n = reader.ReadFile("SYSTEM.CNF", cnf.data(), cnf.size());
        id.boot_serial = scan_boot_serial(std::string_view(reinterpret_cast<const char*>(cnf.data()), n));
    }
    // A mounted disc counts as at least one track, even if the reader reports none.
    id.track_count = static_cast<uint32_t>(std::max(reader.TrackCount(), 1));
    id.leadout_lba = reader.GetSectorCount();
    id.toc_fingerprint = disc_toc_fingerprint(reader);
}

void inspect_chd(DiscIdentity& id, const DiscPathResolution& res, const std::string& expected_serial,
                 uint32_t expected_crc, bool compute_crc, const NetplayDiscExpect* expect)
{
    PS1::ISOReader reader;
    std::string why;
    if (psx::check_readable_file(res.mount_path, false, &why) != psx::FileReadStatus::Ok) {
        id.error = why;
        return netplay_step(id, expect);
    }
    if (!reader.Open(res.mount_path.string())) {
        id.error = "Could not open or decode the CHD disc image.";
        return netplay_step(id, expect);
    }
    id.image_opened = true;
    uint8_t pvd[PS1::kCookedSectorBytes];
    id.has_iso_header = reader.ReadSector(kDescriptorLba, pvd) && is_primary_descriptor(pvd);
    if (!id.has_iso_header) {
        id.error = "No ISO9660 CD001 header was found in the CHD data track.";
        // Without a header nothing on the disc names a region, so the expected serial has to
        // supply it.
        id.region = region_from_serial(expected_serial);
        return netplay_step(id, expect);
    }
    id.volume_id = descriptor_volume_id(pvd);

    const uint32_t count = reader.GetSectorCount();
    const uint32_t scan_sectors = std::min(count, kScanSectors);
    std::vector<uint8_t> scan(static_cast<size_t>(scan_sectors) * PS1::kCookedSectorBytes);
    bool scanned = true;
    for (uint32_t i = 0; i < scan_sectors && scanned; ++i)
        scanned = reader.ReadSector(i, &scan[static_cast<size_t>(i) * PS1::kCookedSectorBytes]);
    // One unreadable sector drops the whole scan, so no serial is searched for in a partly filled
    // buffer. A serial from toc_pass survives and still gives the region.
    if (scanned) serial_step(id, std::string_view(reinterpret_cast<const char*>(scan.data()), scan.size()), expected_serial);
    else id.error = "The CHD header is present, but its data track could not be scanned.";
    id.region = region_of(id, expected_serial);

    if (compute_crc) {
        uint8_t raw[PS1::kRawSectorBytes];
        uint32_t crc = 0xFFFFFFFFu;
        bool ok = true;
        // The checksum covers the decoded raw sectors, not the bytes of the compressed file. It
        // counts as computed only if every sector could be read.
        for (uint32_t lba = 0; lba < count && ok; ++lba) {
            ok = reader.ReadRawSector(lba, raw);
            if (ok) crc = crc32_update(crc, raw, sizeof raw);
        }
        if (!ok) {
            id.error = "The CHD opened, but a raw sector could not be decoded.";
        } else {
            id.crc32 = count ? ~crc : 0;
            id.crc_computed = true;
            if (id.crc_expected) id.crc_match = id.crc32 == expected_crc;
        }
    }
    netplay_step(id, expect);
}

void inspect_file(DiscIdentity& id, const DiscPathResolution& res, const std::string& expected_serial,
                  uint32_t expected_crc, bool compute_crc, const NetplayDiscExpect* expect)
{
    // Say what is wrong with which file: a folder, FIFO or empty file is no disc image.
    std::string why;
    uint64_t bytes = 0;
    const psx::FileReadStatus usable = psx::check_readable_file(res.data_path, true, &why);
    // An empty file passes as readable, so its size is checked separately. From here on an empty
    // why means that the file may be opened.
    if (usable == psx::FileReadStatus::Ok && psx::regular_file_size(res.data_path, bytes, nullptr) ==
                                                 psx::FileReadStatus::Ok && bytes == 0)
        why = res.data_path.string() + " is empty (0 bytes), not a disc image";
    std::ifstream f;
    if (why.empty()) f.open(res.data_path, std::ios::binary);
    if (!why.empty() || !f) {
        if (why.empty()) why = "Could not open the disc image or its CUE-referenced BIN file.";
        // For a missing file, the note from path resolution takes the place of the general
        // message.
        if (usable == psx::FileReadStatus::Missing && !res.note.empty()) why = res.note;
        id.error = why;
        return netplay_step(id, expect);
    }
    id.image_opened = true;
    f.seekg(0, std::ios::end);
    const uint64_t size = f.tellg() > 0 ? static_cast<uint64_t>(f.tellg()) : 0;

    uint8_t pvd[PS1::kCookedSectorBytes];
    bool found = false;
    // The layouts are tried in turn and the first valid descriptor wins. The size test skips a
    // layout whose descriptor would lie past the end of the file.
    if (size >= kRawMode2DescriptorOffset + sizeof pvd)
        found = read_exact_at(f, kRawMode2DescriptorOffset, pvd, sizeof pvd) && is_primary_descriptor(pvd);
    // A Mode 1 raw image keeps its user data right after the header.
    if (!found && size >= kRawMode1DescriptorOffset + sizeof pvd)
        found = read_exact_at(f, kRawMode1DescriptorOffset, pvd, sizeof pvd) && is_primary_descriptor(pvd);
    if (!found && size >= kCookedDescriptorOffset + sizeof pvd)
        found = read_exact_at(f, kCookedDescriptorOffset, pvd, sizeof pvd) && is_primary_descriptor(pvd);
    if (!found) {
        id.error = "No ISO9660 CD001 header was found at the standard PS1 disc locations.";
        id.region = region_from_serial(expected_serial);
        if (expect) apply_netplay_disc_expect(id, *expect);
        return;
    }
    id.has_iso_header = true;
    id.volume_id = descriptor_volume_id(pvd);

    // The scan takes the bytes as stored, at most 16 MiB, so a smaller image is read whole.
    std::vector<uint8_t> scan(static_cast<size_t>(std::min(size, kScanBytes)));
    if (read_exact_at(f, 0, scan.data(), scan.size()))
        serial_step(id, std::string_view(reinterpret_cast<const char*>(scan.data()), scan.size()), expected_serial);
    else
        id.error = "The ISO header is present, but the image could not be scanned.";
    id.region = region_of(id, expected_serial);

    if (compute_crc) {
        std::vector<uint8_t> piece(kCrcPiece);
        uint32_t crc = 0xFFFFFFFFu;
        f.clear();
        f.seekg(0);
        while (f) {
            f.read(reinterpret_cast<char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
            // gcount matters for the last piece: a file of 2.5 MiB gives two full reads and one of
            // half a MiB, which also sets end of file and stops the loop. Using the buffer size
            // would hash stale bytes.
            crc = crc32_update(crc, piece.data(), static_cast<size_t>(f.gcount()));
        }
        id.crc32 = ~crc;
        id.crc_computed = true;
        if (id.crc_expected) id.crc_match = id.crc32 == expected_crc;
    }
    if (expect) apply_netplay_disc_expect(id, *expect);
}

}  // namespace

std::string region_from_serial(const std::string& serial)
{
    // Only the four-letter prefix counts. A shorter serial or an unknown prefix gives an empty
    // region.
    if (serial.size() < 4) return {};
    const std::string p = ascii_upper(serial.substr(0, 4));
    if (p == "SCUS" || p == "SLUS" || p == "LSP9") return "NTSC-U";
    if (p == "SCES" || p == "SLES" || p == "SCED" || p == "SLED") return "PAL";
    if (p == "SCPS" || p == "SLPS" || p == "SLPM" || p == "SCPM" || p == "ESPM") return "NTSC-J";
    return {};
}

// Looks for "cdrom:" in any letter case and takes the file name behind it. In cdrom:\SLUS_012.34;1
// the slash is skipped and the semicolon ends the name, leaving SLUS_012.34. A hit whose key lacks
// the ten-character form with a dash in fifth place is passed over and the search goes on, since a
// disc may name other files this way.
std::string scan_boot_serial(std::string_view bytes)
{
    // Six characters of prefix and at least one after it; the loop bound asks for the same.
    if (bytes.size() < 7) return {};
    for (size_t i = 0; i + 6 < bytes.size(); ++i) {
        bool match = true;
        for (size_t k = 0; k < 6 && match; ++k)
            match = std::tolower(static_cast<unsigned char>(bytes[i + k])) == "cdrom:"[k];
        if (!match) continue;
        size_t j = i + 6;
        while (j < bytes.size() && (bytes[j] == '\\' || bytes[j] == '/')) ++j;
        std::string got;
        // Bounds the name when no terminator follows, as can happen when the text turns up in
        // binary data.
        while (j < bytes.size() && got.size() <= 32) {
            const char c = bytes[j++];
            if (c == '\0' || c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == ';') break;
            got += c;
        }
        // Folders in front of the file name are dropped, as the serial is in the last part.
        const size_t sep = got.find_last_of("\\/");
        if (sep != std::string::npos) got = got.substr(sep + 1);
        const std::string key = disc_roster_serial_key(got);
        if (key.size() == 10 && key[4] == '-') return key;
    }
    return {};
}

// Compares what toc_pass recorded with the required dump, so it must run after it. Old results are
// reset first, and the tests form one chain in which the first failure supplies the message. A
// track count below 1, an unset check_leadout and an empty fingerprint each turn their test off.
void apply_netplay_disc_expect(DiscIdentity& id, const NetplayDiscExpect& expect)
{
    id.netplay_ok = true;
    id.netplay_error.clear();
    auto fail = [&](std::string text) {
        id.netplay_ok = false;
        id.netplay_error = std::move(text);
    };
    if (!id.toc_opened) {
        // Has to come first: without a TOC, the counts and the fingerprint compared below were not
        // filled in.
        fail("Disc TOC could not be opened for netplay.");
    } else if (expect.require_full_cue && !id.is_chd && (id.fell_back || !id.mounted_cue)) {
        // A CHD is exempt, as it does not need a sheet to bring its tracks together.
        fail("Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump.");
    } else if (expect.track_count >= 1 && static_cast<uint32_t>(expect.track_count) != id.track_count) {
        fail(format("Disc has %d track(s); netplay requires %d (use the supported multi-track .cue dump).",
                    static_cast<int>(id.track_count), expect.track_count));
    } else if (expect.check_leadout && expect.leadout_lba != id.leadout_lba) {
        fail(format("Disc lead-out LBA %u != required %u.", id.leadout_lba, expect.leadout_lba));
    } else if (!expect.toc_fingerprint.empty() && expect.toc_fingerprint != id.toc_fingerprint) {
        fail("Disc TOC fingerprint does not match this build's required dump.");
    }
}

DiscIdentity identify_disc(const std::string& path, const std::string& expected_serial, uint32_t expected_crc,
                           bool compare_crc, bool compute_crc, const NetplayDiscExpect* expect)
{
    DiscIdentity id;
    id.serial_expected = !expected_serial.empty();
    // Comparing and computing are separate switches: crc_match is set only when both are on and
    // the checksum could be computed.
    id.crc_expected = compare_crc;
    const DiscPathResolution res = resolve_disc_path(path);
    id.mounted_cue = res.via_cue;
    id.redirected = res.redirected_to_cue;
    id.fell_back = res.fell_back_to_binary;
    // Runs before the inspection, which uses the boot serial found here and ends with the netplay
    // check on the track data.
    toc_pass(id, res);
    // Must be set before the inspection, because the netplay check reads it. The extension alone
    // decides, in any letter case.
    id.is_chd = path_has_extension_ci(res.mount_path, ".chd");
    if (id.is_chd) inspect_chd(id, res, expected_serial, expected_crc, compute_crc, expect);
    else inspect_file(id, res, expected_serial, expected_crc, compute_crc, expect);
    return id;
}

}  // namespace LumivaneV4
