/*
 * Checks how a disc image is identified: its boot serial, region, volume name, CRC, track layout
 * and fitness for netplay. The tests take ready fixtures, or copy them into a scratch folder and
 * change a few bytes, then compare the resulting DiscIdentity with values worked out from the
 * files themselves. Many cases come in pairs that sit on either side of a limit, so a change of
 * one byte or one character flips the result. Smaller functions that scan text, derive regions and
 * apply netplay rules are also called directly, without an image. Two tests build images with
 * genisoimage and chdman, which must be on the path.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <tuple>

#include "disc_fixtures.h"
#include "runtime/bus/hash.h"
#include "runtime/disc/disc_identity.h"
#include "runtime/disc/disc_keys.h"

using namespace LumivaneV4;
using namespace disc_test;
namespace fs = std::filesystem;

namespace {

// Shorthand for the common case: the CRC is computed (the last flag) but not compared with an
// expected one (the 0 and the first flag). Tests that need other flags call identify_disc
// directly.
DiscIdentity identify(const fs::path& p, const std::string& serial = "", const NetplayDiscExpect* e = nullptr)
{
    return identify_disc(p.string(), serial, 0, false, true, e);
}

// CRC of the whole file as it lies on disk, used as the reference value for what the
// identification reports.
uint32_t file_crc(const fs::path& p)
{
    const std::vector<uint8_t> b = read_bytes(p);
    return crc32_compute(b.data(), b.size());
}

void write_bytes(const fs::path& p, const std::vector<uint8_t>& b)
{
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

}  // namespace

// One game stored in several containers and sector layouts must give the same identity. The loop
// checks what they share; the code after it checks what depends on the container, such as the CRC,
// the lead-out and the redirect to a sheet.
TEST(DiscIdentity, EveryImageKindNamesTheBootSerialAndRegion)
{
    for (const char* image : {"game.iso", "mode2.bin", "mode1.bin", "multi.cue", "multi_cdfl.chd", "mode1_cdlz.chd"}) {
        const DiscIdentity id = identify(fixture(image));
        EXPECT_TRUE(id.toc_opened && id.image_opened && id.has_iso_header) << image << ": " << id.error;
        EXPECT_EQ(id.boot_serial, "SLUS-09347") << image;
        EXPECT_EQ(id.region, "NTSC-U") << image;
        EXPECT_EQ(id.volume_id, "BRINE FALL") << image;
        EXPECT_TRUE(id.crc_computed) << image;
        EXPECT_TRUE(id.netplay_ok) << image;
        EXPECT_EQ(id.toc_fingerprint.size(), 64u);
        EXPECT_TRUE(id.error.empty()) << image << ": " << id.error;
    }
    EXPECT_TRUE(identify(fixture("mode1.bin")).redirected) << "the sheet beside it is mounted";
    const DiscIdentity iso = identify(fixture("game.iso"));
    EXPECT_FALSE(iso.redirected);
    EXPECT_EQ(iso.crc32, file_crc(fixture("game.iso")));
    // A plain ISO holds 2048 bytes per sector and one track, so its lead-out is simply the sector
    // count of the file.
    EXPECT_EQ(iso.leadout_lba, fs::file_size(fixture("game.iso")) / 2048);
    EXPECT_EQ(iso.track_count, 1u);
    // A cue image's CRC covers its data file; a CHD's covers every raw sector, pregaps included.
    const DiscIdentity cue = identify(fixture("multi.cue"));
    EXPECT_EQ(cue.crc32, file_crc(fixture("mode2.bin")));
    EXPECT_TRUE(cue.mounted_cue);
    EXPECT_EQ(cue.track_count, 4u);
    uint64_t sectors = 0;
    // Raw sectors take 2352 bytes each. The sheet's four files lie end to end on the disc, so
    // their summed sector counts give the lead-out.
    for (const char* f : {"mode2.bin", "audio2.bin", "audio3.bin", "noise.bin"}) sectors += fs::file_size(fixture(f)) / 2352;
    EXPECT_EQ(cue.leadout_lba, sectors);
    const DiscIdentity chd = identify(fixture("multi_cdzl.chd"));
    EXPECT_TRUE(chd.is_chd);
    EXPECT_EQ(chd.crc32, file_crc(fixture("multi_cdzl_x.bin")));
    // The fingerprint follows the track layout and not the container: the CHD and the cue agree
    // here, while the CHD with a different pregap layout below must not.
    EXPECT_EQ(chd.toc_fingerprint, cue.toc_fingerprint);
    EXPECT_EQ(chd.leadout_lba, cue.leadout_lba);
    EXPECT_NE(identify(fixture("pregap_cdzl.chd")).toc_fingerprint, cue.toc_fingerprint);

    const DiscIdentity compared = identify_disc(fixture("game.iso").string(), "", file_crc(fixture("game.iso")), true,
                                                true, nullptr);
    EXPECT_TRUE(compared.crc_expected && compared.crc_match);
    // A CHD's CRC is compared only when asked.
    const uint32_t chd_crc = file_crc(fixture("multi_cdzl_x.bin"));
    // The second row is off by one and must fail. The third has the right CRC but comparison
    // switched off, so crc_match stays false even though the CRC was computed.
    for (const auto& [expected, compare, match] :
         {std::tuple<uint32_t, bool, bool>{chd_crc, true, true}, {chd_crc + 1, true, false}, {chd_crc, false, false}}) {
        const DiscIdentity c = identify_disc(fixture("multi_cdzl.chd").string(), "", expected, compare, true, nullptr);
        EXPECT_TRUE(c.crc_computed);
        EXPECT_EQ(c.crc_match, match) << expected << " " << compare;
    }
    // With computing switched off there is nothing to compare, so asking for a comparison cannot
    // yield a match.
    const DiscIdentity uncomputed = identify_disc(fixture("game.iso").string(), "", 1, true, false, nullptr);
    EXPECT_FALSE(uncomputed.crc_computed || uncomputed.crc_match);
}

// Walks through images that fail at different stages: no descriptor, an empty file, a sheet the
// reader refuses, a broken CHD and a missing path. Each stage has its own error text, and what was
// learned before the failure, such as the region from the expected serial, must survive.
TEST(DiscIdentity, MissingHeadersAndUnmountableImages)
{
    Scratch s("identity_bad");
    // 30000 bytes end before sector 16 of even the smallest layout, which starts at 16 * 2048 =
    // 32768, so no descriptor can fit.
    write_text(s / "tiny.bin", std::string(30000, 'x'));
    DiscIdentity id = identify(s / "tiny.bin", "SCES-12345");
    EXPECT_TRUE(id.toc_opened && id.image_opened);
    EXPECT_FALSE(id.has_iso_header);
    EXPECT_EQ(id.error, "No ISO9660 CD001 header was found at the standard PS1 disc locations.");
    EXPECT_EQ(id.region, "PAL");
    NetplayDiscExpect full_cue;
    full_cue.require_full_cue = true;
    EXPECT_FALSE(identify(s / "tiny.bin", "", &full_cue).netplay_ok) << "an expectation still applies without a header";
    write_text(s / "empty.bin", "");
    id = identify(s / "empty.bin");
    EXPECT_FALSE(id.image_opened);
    EXPECT_NE(id.error.find("empty.bin is empty (0 bytes), not a disc image"), std::string::npos) << id.error;
    // Mounted through the sheet that owns it, the empty file is still named, not the mount note.
    write_text(s / "owned.bin", "");
    write_text(s / "owned2.bin", std::string(2352, 'a'));
    write_text(s / "owned.cue", "FILE \"owned.bin\" BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n"
                                "FILE \"owned2.bin\" BINARY\n TRACK 02 AUDIO\n  INDEX 01 00:00:00\n");
    id = identify(s / "owned.bin");
    EXPECT_TRUE(id.redirected);
    EXPECT_NE(id.error.find("owned.bin is empty (0 bytes), not a disc image"), std::string::npos) << id.error;
    // Large enough for every probe, but no descriptor at any of them.
    write_text(s / "junk.bin", std::string(64 * 1024, 'x'));
    id = identify(s / "junk.bin");
    EXPECT_TRUE(id.image_opened);
    EXPECT_FALSE(id.has_iso_header);
    EXPECT_EQ(id.error, "No ISO9660 CD001 header was found at the standard PS1 disc locations.");

    // A descriptor needs type 1, "CD001" and version 1 together.
    for (const std::string& head : {std::string("\x01" "CD0O1" "\x01", 7), std::string("\x02" "CD001" "\x01", 7),
                                   std::string("\x01" "CD001" "\x02", 7)}) {
        // The image is just long enough to hold sector 16, where the descriptor belongs. Each head
        // has one wrong field and two right ones, so a check that skips a field would accept one
        // of them.
        std::vector<uint8_t> near(17 * 2048, 0);
        std::copy(head.begin(), head.end(), near.begin() + 16 * 2048);
        write_bytes(s / "near.iso", near);
        EXPECT_FALSE(identify(s / "near.iso").has_iso_header) << head;
    }

    // An audio disc opens normally but has no data track to search, so the message differs from
    // the one for BIN images and the region falls back to the expected serial.
    id = identify(fixture("audio_cdzl.chd"), "SLPS-00001");
    EXPECT_TRUE(id.image_opened);
    EXPECT_EQ(id.error, "No ISO9660 CD001 header was found in the CHD data track.");
    EXPECT_EQ(id.region, "NTSC-J");

    // The sheet names its file, but the reader refuses the 2336-byte sectors: the header,
    // serial and CRC still come from the data file.
    fs::copy_file(fixture("mode2.bin"), s / "d.bin");
    write_text(s / "d.cue", "FILE d.bin BINARY\n TRACK 01 MODE2/2336\n  INDEX 01 00:00:00\n");
    id = identify(s / "d.cue");
    EXPECT_FALSE(id.toc_opened);
    EXPECT_TRUE(id.has_iso_header);
    EXPECT_EQ(id.boot_serial, "SLUS-09347");
    EXPECT_EQ(id.crc32, file_crc(s / "d.bin"));
    EXPECT_EQ(id.error, "Could not mount the disc image for TOC inspection (missing track FILE or unreadable cue).");
    // Even an expectation with no requirements set fails here, because the TOC never opened.
    NetplayDiscExpect none;
    EXPECT_FALSE(identify(s / "d.cue", "", &none).netplay_ok);

    // The text begins with the CHD signature but no usable header follows, so the failure comes
    // from opening the CHD and not from the file check.
    write_text(s / "broken.chd", "MComprHD not really");
    id = identify(s / "broken.chd");
    EXPECT_FALSE(id.image_opened);
    EXPECT_EQ(id.error, "Could not open or decode the CHD disc image.");
    EXPECT_FALSE(id.netplay_ok) << "without an expectation, as far as the TOC opened";
    fs::create_directory(s / "folder.chd");
    id = identify(s / "folder.chd");
    EXPECT_FALSE(id.image_opened);
    EXPECT_NE(id.error.find("folder.chd"), std::string::npos) << "the file check names it: " << id.error;

    id = identify(s / "absent.bin");
    EXPECT_FALSE(id.image_opened);
    EXPECT_NE(id.error.find("absent.bin"), std::string::npos) << "the file check names it: " << id.error;
    id = identify(s / "absent.cue");
    EXPECT_FALSE(id.image_opened);
    // The message carries the bare file name, without the folder.
    EXPECT_EQ(id.error, "The cue sheet \"absent.cue\" could not be read.");
}

// An expected serial may be found anywhere in the scanned data, written either as a serial
// (SCES-54321) or as a file name (SCUS_907.31). It is separate from the boot serial, which comes
// from the boot line and decides the region first.
TEST(DiscIdentity, ExpectedSerialMatchesInFileNameForm)
{
    Scratch s("identity_serial");
    std::vector<uint8_t> iso = read_bytes(fixture("game.iso"));
    const std::string tag = "xx SCUS_907.31 xx SCES-54321 xx";
    iso.insert(iso.end(), tag.begin(), tag.end());
    // A reference in the unused system area, ahead of every file: SYSTEM.CNF's boot line still wins.
    const std::string decoy = "cdrom:\\SLES_123.45;1";
    std::copy(decoy.begin(), decoy.end(), iso.begin() + 0x100);
    // Rounds up to whole 2048-byte sectors: 31 bytes of tag after a full sector become one more
    // full sector, padded with zeros.
    iso.resize((iso.size() + 2047) / 2048 * 2048, 0);
    write_bytes(s / "g.iso", iso);
    // The lower-case expectation matches SCUS_907.31 in the appended tag, while the boot serial
    // stays SLUS-09347. A match therefore does not mean that the disc boots that serial.
    DiscIdentity id = identify(s / "g.iso", "scus-90731");
    EXPECT_TRUE(id.serial_expected && id.serial_match);
    EXPECT_EQ(id.boot_serial, "SLUS-09347");
    EXPECT_EQ(id.region, "NTSC-U");  // from the boot serial
    id = identify(s / "g.iso", "SLUS-09347");
    EXPECT_TRUE(id.serial_match);
    id = identify(s / "g.iso", "SLES-11111");
    EXPECT_FALSE(id.serial_match);
    EXPECT_TRUE(identify(s / "g.iso", "sces-54321").serial_match) << "the serial itself in the data";
    // Only a ten-character serial with '-' at index 4 has a file-name form; no serial, no match.
    EXPECT_FALSE(identify(s / "g.iso", "SCUSX90731").serial_match);
    EXPECT_FALSE(identify(s / "g.iso", "SCUS-907311").serial_match);
    id = identify(s / "g.iso");
    EXPECT_FALSE(id.serial_expected || id.serial_match);

    // Without any boot reference the region comes from the expected serial.
    std::vector<uint8_t> bare = read_bytes(fixture("game.iso"));
    const std::string cdrom = "cdrom:";
    // Turns each "cdrom:" into "cdrum:", which keeps the length and so leaves the positions of
    // files and sectors alone. The search can resume at the same place because the changed text no
    // longer matches.
    for (auto it = std::search(bare.begin(), bare.end(), cdrom.begin(), cdrom.end()); it != bare.end();
         it = std::search(it, bare.end(), cdrom.begin(), cdrom.end()))
        *(it + 3) = 'u';
    write_bytes(s / "bare.iso", bare);
    id = identify(s / "bare.iso", "SCES-12345");
    EXPECT_TRUE(id.has_iso_header);
    EXPECT_EQ(id.boot_serial, "");
    EXPECT_EQ(id.region, "PAL");

    // Trailing spaces and tabs leave the volume identifier; a blank one is empty.
    for (const auto& [field, want] : {std::pair<std::string, std::string>{"NAME\t \t", "NAME"}, {" ", ""}}) {
        std::vector<uint8_t> named = read_bytes(fixture("game.iso"));
        // The volume identifier is the 32 bytes at offset 40 of the descriptor in sector 16. It is
        // blanked first so that nothing of the old name remains behind the shorter one.
        std::fill(named.begin() + 16 * 2048 + 40, named.begin() + 16 * 2048 + 72, ' ');
        std::copy(field.begin(), field.end(), named.begin() + 16 * 2048 + 40);
        write_bytes(s / "named.iso", named);
        EXPECT_EQ(identify(s / "named.iso").volume_id, want);
    }

    // The scan covers the first 16 MiB: a serial ending at its last byte counts, one a byte later does not.
    const std::string late = "SCES_123.45";
    for (const size_t end : {size_t(16) << 20, (size_t(16) << 20) + 1}) {
        std::vector<uint8_t> big = read_bytes(fixture("game.iso"));
        big.resize((size_t(17) << 20), 0);
        // The serial has 11 characters. With end at 16777216 its last byte has index 16777215, the
        // final one scanned; with end one higher, the last digit falls outside and the text is
        // incomplete.
        std::copy(late.begin(), late.end(), big.begin() + std::ptrdiff_t(end - late.size()));
        write_bytes(s / "big.iso", big);
        EXPECT_EQ(identify(s / "big.iso", "SCES-12345").serial_match, end == (size_t(16) << 20)) << end;
    }
}

// Each expectation is first met or missed on its own, and the error text is compared so that a
// failure for another reason does not pass. The later part calls apply_netplay_disc_expect
// directly on prepared identities, which it updates in place.
TEST(DiscIdentity, NetplayExpectations)
{
    Scratch s("identity_netplay");
    // Copied alone into the scratch folder, so there is no sheet beside it that could be mounted
    // instead.
    fs::copy_file(fixture("mode2.bin"), s / "bare.bin");
    NetplayDiscExpect full;
    full.require_full_cue = true;
    DiscIdentity id = identify(s / "bare.bin", "", &full);
    EXPECT_FALSE(id.netplay_ok);
    EXPECT_EQ(id.netplay_error, "Netplay requires the full .cue (with all track files), not a bare .bin / incomplete dump.");
    EXPECT_TRUE(identify(fixture("multi_cdzl.chd"), "", &full).netplay_ok);
    EXPECT_TRUE(identify(fixture("multi.cue"), "", &full).netplay_ok);

    NetplayDiscExpect two;
    two.track_count = 2;
    id = identify(s / "bare.bin", "", &two);
    EXPECT_EQ(id.netplay_error, "Disc has 1 track(s); netplay requires 2 (use the supported multi-track .cue dump).");

    NetplayDiscExpect one;
    one.track_count = 1;
    EXPECT_FALSE(identify(fixture("multi_cdzl.chd"), "", &one).netplay_ok) << "a CHD meets the expectation too";
    EXPECT_EQ(identify(fixture("multi.cue"), "", &one).netplay_error,
              "Disc has 4 track(s); netplay requires 1 (use the supported multi-track .cue dump).");

    const DiscIdentity multi = identify(fixture("multi.cue"));
    NetplayDiscExpect exact;
    exact.track_count = 4;
    exact.check_leadout = true;
    exact.leadout_lba = multi.leadout_lba;
    exact.toc_fingerprint = multi.toc_fingerprint;
    // The values come from the cue image and are met by a CHD, so one set of requirements serves
    // both containers.
    EXPECT_TRUE(identify(fixture("multi_cdlz.chd"), "", &exact).netplay_ok);
    exact.leadout_lba += 1;
    id = identify(fixture("multi.cue"), "", &exact);
    EXPECT_EQ(id.netplay_error, "Disc lead-out LBA " + std::to_string(multi.leadout_lba) + " != required " +
                                    std::to_string(multi.leadout_lba + 1) + ".");
    // Puts the lead-out right again, so that the fingerprint is the one remaining mismatch and its
    // message is the one reported.
    exact.leadout_lba -= 1;
    // Swaps the first digit for one that is sure to differ, whatever the fingerprint is.
    exact.toc_fingerprint[0] = exact.toc_fingerprint[0] == '0' ? '1' : '0';
    EXPECT_EQ(identify(fixture("multi.cue"), "", &exact).netplay_error,
              "Disc TOC fingerprint does not match this build's required dump.");

    // An unusable sheet falls back to the image beside it: no full cue.
    fs::copy_file(fixture("mode2.bin"), s / "fb.bin");
    // The sheet names a file that does not exist. The image with the same stem is used in its
    // place, which opens the TOC but cannot count as a full cue.
    write_text(s / "fb.cue", "FILE absent.bin BINARY\n");
    id = identify(s / "fb.cue", "", &full);
    EXPECT_TRUE(id.fell_back && id.toc_opened);
    EXPECT_FALSE(id.netplay_ok);
    DiscIdentity both = multi;  // a mounted cue that still fell back fails as well
    both.fell_back = true;
    apply_netplay_disc_expect(both, full);
    EXPECT_FALSE(both.netplay_ok);

    // A fresh check starts from a clean result.
    DiscIdentity again = multi;
    again.netplay_ok = false;
    again.netplay_error = "earlier";
    apply_netplay_disc_expect(again, NetplayDiscExpect{});
    EXPECT_TRUE(again.netplay_ok);
    EXPECT_EQ(again.netplay_error, "");

    // A default identity has no open TOC. That is reported ahead of the track count, which would
    // not match either.
    DiscIdentity closed;
    apply_netplay_disc_expect(closed, two);
    EXPECT_EQ(closed.netplay_error, "Disc TOC could not be opened for netplay.");
}

// Tests the text functions with no disc involved. The tables give each input with its expected
// result, and an empty string means that nothing was recognised.
TEST(DiscIdentity, BootSerialScanRegionsAndSerialKeys)
{
    struct {
        const char* text;
        const char* serial;
    } scans[] = {
        {"BOOT = cdrom:\\SLUS_093.47;1\r\nTCB = 4", "SLUS-09347"},
        {"BOOT=cdrom:\\slus_093.47;1", "SLUS-09347"},
        {"BOOT = CDROM:/\\MAIN.EXE;1\nX cdrom:SCESX12345", "SCES-12345"},
        {"cdrom:\\DIR\\SLPM_861.23;1", "SLPM-86123"},
        {"BOOT = cdrom:\\MAIN.EXE;1", ""},
        {"BOOT = xdrom:\\SLUS_093.47;1", ""},
        {"BOOT = cXrom:\\SLUS_093.47;1", ""},
        {"BOOT = cdrom:\\ABCDEFGHIJ;1", ""},  // ten characters, but no serial
        {"BOOT = cdrom:\\ABCD-1;1", ""},
        {"TITLE = SLUS_093.47\nBOOT = cdrom:\\MAIN.EXE;1", ""},  // only a cdrom: reference counts
        {"cdrom:", ""},
        {"", ""},
    };
    for (const auto& c : scans) EXPECT_EQ(scan_boot_serial(c.text), c.serial) << c.text;
    // Each terminator ends the name: what follows it is not part of it.
    for (const char stop : {'\0', '\t', '\n', '\r', ' ', ';'}) {
        // Without the stop, "SLUS", one character and "09347" would have the same shape as
        // SCESX12345 above, which is accepted. The empty result shows that the name really ended
        // at the terminator.
        EXPECT_EQ(scan_boot_serial(std::string("cdrom:SLUS") + stop + "09347"), "") << int(stop);
    }
    // At most 33 characters are collected.
    EXPECT_EQ(scan_boot_serial("cdrom:" + std::string(22, 'D') + "\\SLUS_09347"), "SLUS-09347");
    EXPECT_EQ(scan_boot_serial("cdrom:" + std::string(23, 'D') + "\\SLUS_09347"), "");
    // Separators right after "cdrom:" are skipped before the count starts.
    for (const char* lead : {"\\", "/", "\\/\\"}) {
        EXPECT_EQ(scan_boot_serial("cdrom:" + std::string(lead) + std::string(22, 'D') + "\\SLUS_09347"), "SLUS-09347")
            << lead;
    }
    // A name that ends with the bytes ends there: what lies past them is not read.
    const std::string tail = "cdrom:SLUS_093.47";
    // The view stops before the final '7', although that byte is still there in the string behind
    // it. Reading on would wrongly give SLUS-09347.
    EXPECT_EQ(scan_boot_serial(std::string_view(tail.data(), tail.size() - 1)), "");

    struct {
        const char* serial;
        const char* region;
    } regions[] = {{"SCUS-94900", "NTSC-U"}, {"SLUS-09347", "NTSC-U"}, {"lsp9-1", "NTSC-U"},
                   {"SCES-12345", "PAL"},    {"SLES-12345", "PAL"},    {"SCED-1", "PAL"},
                   {"SLED-00001", "PAL"},    {"SCPS", "NTSC-J"},       {"SLPS-1", "NTSC-J"},
                   {"slpm-86123", "NTSC-J"}, {"SCPM-1", "NTSC-J"},     {"ESPM-1", "NTSC-J"},
                   {"SLU", ""},              {"ABCD-12345", ""}};
    // The first four characters decide, in either case: SCPS works without a number, while the
    // three letters of SLU are too few.
    for (const auto& c : regions) EXPECT_EQ(region_from_serial(c.serial), c.region) << c.serial;

    struct {
        const char* in;
        const char* key;
    } keys[] = {{"SLUS_093.47", "SLUS-09347"}, {"slus-09347", "SLUS-09347"}, {"WXYZV12345", "WXYZ-12345"},
                {" s c u s 9 4 9 0 0 extra", "SCUS-94900"}, {"wx-12", "WX-12"}, {"", ""}};
    // The key is upper case with punctuation and blanks dropped, and whatever follows the five
    // digits is cut off. A short input such as wx-12 is kept in its short form.
    for (const auto& c : keys) EXPECT_EQ(disc_roster_serial_key(c.in), c.key) << c.in;
}

// A CHD whose header and descriptor read but whose later hunks do not decode.
TEST(DiscIdentity, AChdWithADamagedHunk)
{
    Scratch s("identity_damaged");
    std::vector<uint8_t> chd = read_bytes(fixture("mode1_cdzl.chd"));
    // XOR with a nonzero value changes each of the 64 bytes whatever it held. The spot, three
    // quarters into the file, leaves the header and the descriptor readable.
    for (size_t i = 0; i < 64; ++i) chd[chd.size() * 3 / 4 + i] ^= 0xA5;
    write_bytes(s / "d.chd", chd);
    // Without the CRC pass the damage shows up in the serial scan. The second call, with the CRC
    // on, meets it while reading raw sectors and reports that instead.
    DiscIdentity id = identify_disc((s / "d.chd").string(), "", 0, false, false, nullptr);
    EXPECT_TRUE(id.image_opened && id.has_iso_header);
    EXPECT_EQ(id.error, "The CHD header is present, but its data track could not be scanned.");
    id = identify(s / "d.chd");
    EXPECT_FALSE(id.crc_computed);
    EXPECT_EQ(id.error, "The CHD opened, but a raw sector could not be decoded.");
}

// Each probe needs the whole descriptor in the file: images cut right after it still show it.
TEST(DiscIdentity, DescriptorProbesAtTheirSmallestSizes)
{
    Scratch s("identity_cut");
    const struct {
        const char* image;
        // Sector 16 starts at 16 times the sector size, and the user data follows 24 header bytes
        // in mode 2, 16 in mode 1 and none in an ISO. The sizes are therefore 39704, 39696 and
        // 34816 bytes.
        size_t size;
    } cuts[] = {{"mode2.bin", 16 * 2352 + 24 + 2048}, {"mode1.bin", 16 * 2352 + 16 + 2048}, {"game.iso", 17 * 2048}};
    for (const auto& c : cuts) {
        SCOPED_TRACE(c.image);
        std::vector<uint8_t> b = read_bytes(fixture(c.image));
        b.resize(c.size);
        write_bytes(s / c.image, b);
        DiscIdentity id = identify(s / c.image);
        EXPECT_TRUE(id.has_iso_header) << id.error;
        EXPECT_EQ(id.volume_id, "BRINE FALL");
        b.pop_back();
        write_bytes(s / c.image, b);
        id = identify(s / c.image);
        EXPECT_FALSE(id.has_iso_header) << "one byte short";
    }
}

// The boot line is read from the first 4096 bytes of SYSTEM.CNF: one cut there
// is no serial, and the image scan's first reference names the disc instead.
TEST(DiscIdentity, SystemCnfIsReadUpToItsLimit)
{
    Scratch s("identity_cnf");
    const std::string line = "BOOT = cdrom:\\SLUS_093.47;1\n";
    for (const size_t cut : {line.size(), size_t(24)}) {  // whole, or cut after "SLUS_093.4"
        SCOPED_TRACE(cut);
        fs::remove_all(s / "tree");
        fs::create_directories(s / "tree");
        // The filler puts the line across the limit. The whole line has 28 characters, so 4068 '#'
        // let it end at byte 4096; with 4072 only its first 24 characters lie before the limit.
        write_text(s / "tree" / "SYSTEM.CNF", std::string(4096 - cut, '#') + line);
        const std::string cmd = "genisoimage -quiet -V CNF -o '" + (s / "cnf.iso").string() + "' '" +
                                (s / "tree").string() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        std::vector<uint8_t> iso = read_bytes(s / "cnf.iso");
        const std::string decoy = "cdrom:\\SLES_123.45;1";
        // Offset 0x100 is in the system area, ahead of the files, so the image scan meets this
        // reference before the one in SYSTEM.CNF.
        std::copy(decoy.begin(), decoy.end(), iso.begin() + 0x100);
        write_bytes(s / "cnf.iso", iso);
        const DiscIdentity id = identify(s / "cnf.iso");
        ASSERT_TRUE(id.has_iso_header) << id.error;
        EXPECT_EQ(id.boot_serial, cut == line.size() ? "SLUS-09347" : "SLES-12345");
    }
}

// A CHD's scan covers the user data of its first 8192 sectors, from sector 0: a
// serial ending at the last user byte of sector 8191 counts, one a byte later does not.
TEST(DiscIdentity, AChdScanCoversItsFirst8192Sectors)
{
    Scratch s("identity_chd_scan");
    const std::string late = "SCES_123.45";
    for (const size_t end : {size_t(8192) * 2048, size_t(8192) * 2048 + 1}) {
        SCOPED_TRACE(end);
        std::vector<uint8_t> raw = read_bytes(fixture("mode2.bin"));
        // 8200 sectors leave room behind the 8192 scanned ones, so the second case still places
        // its last character inside the image.
        raw.resize(size_t(8200) * 2352, 0);
        for (size_t k = 0; k < late.size(); ++k) {  // placed in the stream of 2048-byte user data
            const size_t at = end - late.size() + k;
            // Maps a position in the user data to the raw file: whole sectors of 2352 bytes, then
            // 24 header bytes, then the rest. Position 16777215 is byte 2047 of sector 8191;
            // position 16777216 is byte 0 of sector 8192, so the second serial is split across two
            // sectors.
            raw[at / 2048 * 2352 + 24 + at % 2048] = uint8_t(late[k]);
        }
        const std::string first = "SCUS_907.31";  // in sector 0, the first one scanned
        std::copy(first.begin(), first.end(), raw.begin() + 24 + 0x100);
        write_bytes(s / "big.bin", raw);
        write_text(s / "big.cue", "FILE \"big.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
        // The -f option lets the second pass overwrite the CHD left by the first.
        const std::string cmd = "chdman createcd -i '" + (s / "big.cue").string() + "' -o '" +
                                (s / "big.chd").string() + "' -c none -f > /dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        const DiscIdentity id = identify_disc((s / "big.chd").string(), "SCES-12345", 0, false, false, nullptr);
        ASSERT_TRUE(id.has_iso_header) << id.error;
        EXPECT_EQ(id.serial_match, end == size_t(8192) * 2048);
        // Found in both passes, which shows that the scan starts at sector 0 and not at the
        // descriptor.
        EXPECT_TRUE(identify_disc((s / "big.chd").string(), "SCUS-90731", 0, false, false, nullptr).serial_match);
    }
}

// A disc in a drive is a block device: one is read as a BIN image, but a CHD
// must be a file.
TEST(DiscIdentity, ABlockDeviceIsABinImageButNeverAChd)
{
    fs::path device;
    for (int n = 0; n < 8 && device.empty(); ++n) {
        const fs::path loop = "/dev/loop" + std::to_string(n);
        std::error_code ec;
        // The error_code overload makes a missing node count as no block device instead of
        // throwing.
        if (fs::is_block_file(loop, ec)) device = loop;
    }
    if (device.empty()) GTEST_SKIP() << "no loop device on this machine";
    Scratch s("identity_block");
    // The links give the device the two file extensions without touching it, and removing the
    // scratch folder deletes the links and not their target.
    fs::create_symlink(device, s / "drive.bin");
    fs::create_symlink(device, s / "drive.chd");
    DiscIdentity id = identify(s / "drive.bin");
    EXPECT_TRUE(id.image_opened) << id.error;
    // Another error is allowed here, since the content of the device is unknown; it must just not
    // be refused for being a block device.
    EXPECT_EQ(id.error.find("a block device"), std::string::npos) << id.error;
    id = identify(s / "drive.chd");
    EXPECT_FALSE(id.image_opened);
    EXPECT_NE(id.error.find("drive.chd is a block device, not a file"), std::string::npos) << id.error;
}
