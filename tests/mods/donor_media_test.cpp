/*
 * Checks how donor media for mods is loaded and how files are looked up inside a loaded Mode 2
 * disc. make_donor builds a small disc with genisoimage and python3, and load turns the outcome of
 * load_mod_media into one string, so a test can compare either success or the exact refusal. The
 * damage tests copy good bytes, change a field or two and keep the original size and digest, which
 * shows which check answers first. ModMode2Disc is then laid over the loaded or edited bytes to
 * try its find and read. Each test works in its own TempTree, and those that need a disc rely on
 * both tools being installed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <system_error>

#include "mods/mod_donor_media.h"
#include "mods/mod_values.h"
#include "tests/mods/mod_fixtures.h"

using namespace LumivaneV4;
using modtest::shell;
namespace fs = std::filesystem;

namespace {

// A donor disc made by genisoimage (cooked 2048-byte sectors) and turned into
// raw Mode 2 Form 1 sectors by the demo disc's converter, with its cue sheet;
// the digests of both loaded forms come from Python.
struct DonorDisc {
    std::string iso, bin, cue;
    // Both count the same sectors: 2336 bytes each for mode2_size, 2048 each for user_size. They
    // stay 0 when the digest step printed nothing, which the tests check before going on.
    uint64_t mode2_size = 0, user_size = 0;
    // Lowercase hex, as Python's hexdigest prints it; the loader refuses uppercase digits.
    std::string mode2_sha, user_sha;
};

// Failures here are only recorded, because a gtest ASSERT cannot be used in a function that
// returns a value. The caller therefore has to check that the sizes are not zero, or that a load
// succeeds, before using the disc.
DonorDisc make_donor(const TempTree& tree)
{
    // 5003 bytes span three sectors (2048 + 2048 + 907), and "end" falls in the last one, so a
    // read that stops early or joins sectors wrongly shows up in the contents.
    tree.write("files/DATA/LEVEL1.DAT", std::string(5000, 'L') + "end");
    tree.write("files/README.TXT", "donor");
    tree.write("files/DATA/ZONE.TXT", "z");
    DonorDisc d;
    d.iso = tree.path("donor.iso").string();
    d.bin = tree.path("donor.bin").string();
    // The cue names its image without a directory, so both files must lie side by side in the
    // tree.
    d.cue = tree.write("donor.cue", "FILE \"donor.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n").string();
    EXPECT_EQ(shell("genisoimage -quiet -o '" + d.iso + "' '" + tree.path("files").string() + "'"), 0);
    EXPECT_EQ(shell("python3 '" SOURCE_DIR "/tools/iso_to_raw.py' '" + d.iso + "' '" + d.bin + "'"), 0);
    // Computes the expected values independently of the loader. From each 2352-byte raw sector it
    // keeps bytes 16 to 2351, dropping the 12-byte sync and 4-byte header, which leaves 2336
    // bytes: an 8-byte subheader, then the user data and what follows it.
    EXPECT_EQ(shell("python3 -c \"import hashlib,sys\n"
                    "raw=open(sys.argv[1],'rb').read(); iso=open(sys.argv[2],'rb').read()\n"
                    "stored=b''.join(raw[i+16:i+2352] for i in range(0,len(raw),2352))\n"
                    "print(len(stored), hashlib.sha256(stored).hexdigest(), len(iso), hashlib.sha256(iso).hexdigest())\" '" +
                    d.bin + "' '" + d.iso + "' > '" + tree.path("digests").string() + "'"),
              0);
    // The order of extraction must match the order of the Python print: stored size and digest,
    // then cooked size and digest.
    std::istringstream in(TempTree::read(tree.path("digests")));
    in >> d.mode2_size >> d.mode2_sha >> d.user_size >> d.user_sha;
    return d;
}

// Returns "loaded" or the loader's reason, so one comparison covers both the result and the
// message. The bytes are handed to out even after a failure, which makes out reflect whatever the
// loader left there.
std::string load(const std::string& path, const std::string& format, uint64_t size, const std::string& sha,
                 ModMediaBytes* out = nullptr)
{
    ModMediaBytes bytes;
    std::string error;
    const bool ok = load_mod_media(path, format, size, sha, bytes, &error);
    if (out) *out = bytes;
    return ok ? "loaded" : error;
}

}  // namespace

TEST(ModDonorMedia, DiscDonorsInTheirFormats)
{
    TempTree tree;
    const DonorDisc d = make_donor(tree);
    ASSERT_GT(d.mode2_size, 0u);
    ModMediaBytes mode2;
    EXPECT_EQ(load(d.cue, "psx-mode2", d.mode2_size, d.mode2_sha, &mode2), "loaded");
    EXPECT_EQ(load(d.bin, "psx-mode2", d.mode2_size, d.mode2_sha), "loaded");
    // The size is what this disc would have as Mode 2 sectors: a cooked image of 100 sectors,
    // 204800 bytes, would give 233600. The refusal is thus about the kind of image and not about a
    // wrong size.
    EXPECT_EQ(load(d.iso, "psx-mode2", d.user_size / 2048 * 2336, d.mode2_sha),
              "donor requires raw Mode-2 sectors (BIN/CUE or raw ISO); cooked ISO loses XA media");
    EXPECT_EQ(load(d.cue, "psx-mode2", d.mode2_size + 2336, d.mode2_sha), "Mode-2 donor data-track size does not match");
    EXPECT_EQ(load(tree.path("none.cue").string(), "psx-mode2", d.mode2_size, d.mode2_sha),
              "cannot open Mode-2 donor disc");

    // The user data of the raw image and the cooked image are the same bytes.
    EXPECT_EQ(load(d.iso, "psx-disc", d.user_size, d.user_sha), "loaded");
    EXPECT_EQ(load(d.cue, "psx-disc", d.user_size, d.user_sha), "loaded");
    // One sector too few in the declared size is refused with the size message although the digest
    // is right, so the size is compared first.
    EXPECT_EQ(load(d.iso, "psx-disc", d.user_size - 2048, d.user_sha), "donor data-track size does not match");

    std::string upper = d.mode2_sha;
    for (char& c : upper) c = char(std::toupper(c));
    EXPECT_EQ(load(d.cue, "psx-mode2", d.mode2_size, upper), "invalid donor size or SHA-256");
    EXPECT_EQ(load(d.cue, "psx-mode2", d.mode2_size, std::string(64, '0')), "donor SHA-256 does not match");
    EXPECT_EQ(load(d.cue, "cd-rom", d.mode2_size, d.mode2_sha), "unsupported donor media format");

    // Files inside the Mode 2 bytes.
    const ModMode2Disc disc{mode2->data(), mode2->size()};
    uint32_t lba = 0, size = 0, lba2 = 0, size2 = 0;
    ASSERT_TRUE(disc.find("/DATA/LEVEL1.DAT", lba, size));
    EXPECT_EQ(size, 5003u);
    // Lookup ignores case, takes a backslash as a separator and accepts the ";1" version suffix,
    // so this spelling must lead to the same sector as the one above.
    EXPECT_TRUE(disc.find("data\\level1.dat;1", lba2, size2));
    EXPECT_EQ(lba2, lba);
    EXPECT_TRUE(disc.find("data/zone.txt", lba2, size2)) << "z is a letter too";
    EXPECT_EQ(size2, 1u);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(disc.read("DATA/LEVEL1.DAT", bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string(5000, 'L') + "end");
    for (const char* bad : {"DATA", "DATA/../README.TXT", "MISSING.TXT", ""})
        EXPECT_FALSE(disc.find(bad, lba, size)) << bad;
    // lba held the sector of LEVEL1.DAT before the loop, so zero here shows that a failed find
    // clears its outputs instead of leaving old values.
    EXPECT_EQ(lba, 0u);

    // A file whose last sector lies past the bytes at hand is not found.
    ASSERT_TRUE(disc.find("DATA/LEVEL1.DAT", lba, size));
    // Keeps the shortened disc below at 19 sectors or more, so it still holds the volume
    // descriptor in sector 16 and can only fail because of the file's extent.
    ASSERT_GE(lba, 17u);
    // Keeps sectors up to lba + 1, the first two of the file's three.
    const ModMode2Disc cut{mode2->data(), uint64_t(lba + 2) * 2336};
    EXPECT_FALSE(cut.find("DATA/LEVEL1.DAT", lba2, size2));
    EXPECT_FALSE(cut.read("DATA/LEVEL1.DAT", bytes));
}

TEST(ModDonorMedia, CartridgeByteOrdersLoadAlike)
{
    TempTree tree;
    std::string big = "\x80\x37\x12\x40";
    // Four leading bytes plus 60 make 64, the smallest cartridge size accepted. The values wrap
    // past 255 and include zero bytes, so the image must be handled by length and not as a C
    // string.
    for (int i = 0; i < 60; ++i) big += char(i * 7);
    std::string v64 = big, n64 = big;
    // Swapping pairs turns the leading 80 37 12 40 into 37 80 40 12; reversing each word on the
    // next line turns it into 40 12 37 80. All three must load as the big-endian bytes.
    for (size_t i = 0; i < big.size(); i += 2) std::swap(v64[i], v64[i + 1]);
    for (size_t i = 0; i < big.size(); i += 4) std::reverse(n64.begin() + i, n64.begin() + i + 4);
    // The digest is taken over the big-endian form, so the swapped images match only if the loader
    // reorders them before hashing.
    const std::string sha = fingerprint_text(big);
    for (const std::string& image : {big, v64, n64}) {
        ModMediaBytes out;
        EXPECT_EQ(load(tree.write("rom", image).string(), "n64-rom", 64, sha, &out), "loaded");
        EXPECT_EQ(std::string(out->begin(), out->end()), big);
    }
    // Only the first four bytes tell the order, whatever follows them.
    for (const char fifth : {'\x01', '\x02'}) {
        std::string other = big;
        other[4] = fifth;
        EXPECT_EQ(load(tree.write("rom", other).string(), "n64-rom", 64, fingerprint_text(other)), "loaded") << int(fifth);
    }
    EXPECT_EQ(load(tree.write("rom", "\x01\x02\x03\x04" + big.substr(4)).string(), "n64-rom", 64, sha),
              "unrecognized N64 ROM byte order");
    // 60 is a whole number of 4-byte words, so it is the lower limit of 64 that refuses it.
    EXPECT_EQ(load(tree.write("rom", big.substr(0, 60)).string(), "n64-rom", 60, sha), "invalid N64 ROM size");

    EXPECT_EQ(load(tree.write("plain", "abc").string(), "file", 3, fingerprint_text("abc")), "loaded");
    EXPECT_EQ(load(tree.write("one", "a").string(), "file", 1, fingerprint_text("a")), "loaded") << "one byte is a size";
    // A load starts from nothing: the bytes and the reason of an earlier one are dropped.
    ModMediaBytes kept = std::make_shared<const std::vector<uint8_t>>(3, 'x');
    std::string why = "earlier";
    EXPECT_TRUE(load_mod_media(tree.path("plain").string(), "file", 3, fingerprint_text("abc"), kept, &why));
    EXPECT_EQ(why, "");
    EXPECT_FALSE(load_mod_media(tree.path("plain").string(), "file", 3, std::string(64, '0'), kept, &why));
    EXPECT_EQ(kept, nullptr);
    EXPECT_TRUE(load_mod_media(tree.path("plain").string(), "file", 3, fingerprint_text("abc"), kept, nullptr));
    // The error pointer may be null for a failing load as well as for a successful one.
    EXPECT_FALSE(load_mod_media(tree.path("plain").string(), "file", 2, fingerprint_text("abc"), kept, nullptr));
    EXPECT_EQ(load(tree.write("plain", "abcd").string(), "file", 3, fingerprint_text("abc")),
              "donor file size does not match");
    EXPECT_EQ(load(tree.path("none").string(), "file", 3, fingerprint_text("abc")),
              std::make_error_code(std::errc::no_such_file_or_directory).message())
        << "the file system's own reason";
    EXPECT_EQ(load(tree.write("plain", "abc").string(), "file", 0, fingerprint_text("abc")),
              "invalid donor size or SHA-256");
}

namespace {

// The top byte is widened to unsigned before its shift, since a byte of 0x80 or more moved up 24
// bits would not fit a signed int. Bytes 04 03 02 01 give 0x01020304.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
// Declared ahead because the directory test calls it above its definition, which sits in a later
// block of the same unnamed namespace.
uint8_t* root_record(std::vector<uint8_t>& bytes, const std::string& name);
// Writes eight bytes: the value in little-endian order, then again in big-endian order, as ISO9660
// stores its 32-bit numbers. 0x01020304 becomes 04 03 02 01 01 02 03 04. Both copies must agree,
// or the readers tested here refuse the field.
void put_both32(uint8_t* p, uint32_t v)
{
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i)), p[7 - i] = uint8_t(v >> (8 * i));
}

}  // namespace

// Raw images damaged one field at a time: each load names what is wrong with
// the donor before its digest is ever compared.
TEST(ModDonorMedia, DamagedDiscImagesAreRefusedWithTheirReason)
{
    TempTree tree;
    const DonorDisc d = make_donor(tree);
    ASSERT_GT(d.mode2_size, 0u);
    const std::string raw = TempTree::read(d.bin);
    const uint32_t sectors = uint32_t(raw.size() / 2352);
    // The cue stays the same throughout the test while edit.bin beside it is rewritten for each
    // damaged image.
    const std::string cue = tree.write("edit.cue", "FILE \"edit.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n")
                                .string();
    using Edit = std::function<void(std::string&)>;
    // Gives a reference to one byte of a raw sector. Offset 15 is the mode byte, 16 to 19 the
    // subheader, 20 to 23 its second copy, and 24 the start of the user data. The reference is
    // good only until the string is resized.
    auto at = [](std::string& image, size_t sector, size_t offset) -> uint8_t& {
        return reinterpret_cast<uint8_t&>(image[sector * 2352 + offset]);
    };
    constexpr size_t kPvd = 24;  // user data of a raw Mode 2 Form 1 sector
    const std::string sha_mismatch = "donor SHA-256 does not match";
    const std::string not_raw = "donor requires raw Mode-2 sectors (BIN/CUE or raw ISO); cooked ISO loses XA media";
    const std::string bad_volume = "Mode-2 donor has an invalid ISO9660 volume";
    const std::string not_iso = "donor disc is not a 2048-byte ISO9660 volume";
    const std::string bad_size = "donor data-track size does not match";
    struct Case {
        const char* what;
        Edit edit;
        std::string mode2, disc;  // the reasons for each format
    };
    // Sizes and digests stay those of the undamaged disc, so an edit that passes the structural
    // checks ends in a digest mismatch, or in "loaded" when the changed byte is not among the
    // loaded ones. That is why differing subheader copies stop psx-mode2 but not psx-disc, which
    // takes user data only. A sector marked Mode 1 is read from offset 16, so its subheader slips
    // into the user data and changes the digest. A volume may claim more sectors than the track
    // has, but not fewer.
    const Case cases[] = {
        {"a Mode 1 header", [&](std::string& i) { at(i, 3, 15) = 1; }, not_raw, sha_mismatch},
        {"no data sector", [&](std::string& i) { at(i, 3, 15) = 0; }, not_raw, "donor volume contains a non-data sector"},
        {"subheader copies differ", [&](std::string& i) { at(i, 5, 21) ^= 1; }, not_raw, "loaded"},
        {"the descriptor's type", [&](std::string& i) { at(i, 16, kPvd) = 2; }, bad_volume, not_iso},
        {"the descriptor's name", [&](std::string& i) { at(i, 16, kPvd + 5) = '2'; }, bad_volume, not_iso},
        {"the descriptor's version", [&](std::string& i) { at(i, 16, kPvd + 6) = 2; }, bad_volume, not_iso},
        {"a 1024-byte block", [&](std::string& i) { at(i, 16, kPvd + 129) = 4; }, bad_volume, not_iso},
        {"the big-endian block size", [&](std::string& i) { at(i, 16, kPvd + 130) = 4; }, bad_volume, not_iso},
        {"the two space counts differ", [&](std::string& i) { at(i, 16, kPvd + 80) ^= 1; }, bad_volume, bad_size},
        {"the big-endian space count", [&](std::string& i) { at(i, 16, kPvd + 87) ^= 1; }, bad_volume, bad_size},
        {"a volume smaller than the track",
         [&](std::string& i) { put_both32(&at(i, 16, kPvd + 80), sectors - 1); }, bad_volume, bad_size},
        {"a volume larger than the track",
         [&](std::string& i) { put_both32(&at(i, 16, kPvd + 80), sectors + 1); }, sha_mismatch, sha_mismatch},
    };
    for (const Case& c : cases) {
        // Each case edits a fresh copy, so damage never adds up from one case to the next.
        std::string image = raw;
        c.edit(image);
        tree.write("edit.bin", image);
        EXPECT_EQ(load(cue, "psx-mode2", d.mode2_size, d.mode2_sha), c.mode2) << c.what;
        EXPECT_EQ(load(cue, "psx-disc", d.user_size, d.user_sha), c.disc) << c.what;
    }

    // A Mode 1 sector carries its user data 8 bytes earlier; the loaded bytes are the same.
    std::string image = raw;
    // The replacement has the same length as what it replaces, so no later sector moves. Once the
    // mode byte below says 1, offset 16 is where the loader looks for these 2048 bytes.
    image.replace(20 * 2352 + 16, 2048, raw.substr(20 * 2352 + 24, 2048));
    at(image, 20, 15) = 1;
    tree.write("edit.bin", image);
    EXPECT_EQ(load(cue, "psx-disc", d.user_size, d.user_sha), "loaded");

    // Sixteen sectors hold no volume descriptor.
    tree.write("edit.bin", raw.substr(0, 16 * 2352));
    EXPECT_EQ(load(cue, "psx-mode2", 16 * 2336, d.mode2_sha), "Mode-2 donor data-track size does not match");
    // Sectors are numbered from 0 and the volume descriptor is in sector 16, so an image of 16
    // sectors ends just before it.
    EXPECT_EQ(load(cue, "psx-disc", 16 * 2048, d.user_sha), "cannot read donor volume sector");
    EXPECT_EQ(load(tree.path("none.cue").string(), "psx-disc", d.user_size, d.user_sha), "cannot open donor disc");
}

// Sizes at the limits each format allows; a cartridge must also be a whole
// number of words between 64 bytes and 64 MiB.
TEST(ModDonorMedia, SizesAreCheckedAgainstEachFormatsLimits)
{
    TempTree tree;
    const std::string sha = fingerprint_text("x");
    const std::string empty = tree.write("empty.bin", "").string();
    // media_limit is 536870912 bytes and mode2_limit is 1051200000, so a size one past the first
    // is still allowed for psx-mode2 and refused for the other formats.
    const uint64_t mode2_limit = 450000ull * 2336, media_limit = 512ull << 20;
    EXPECT_EQ(load(empty, "psx-mode2", mode2_limit + 1, sha), "invalid donor size or SHA-256");
    // The image is empty, so a declared size that passes the limit check fails at the next step.
    // The changed message is what proves the limit itself is allowed.
    EXPECT_EQ(load(empty, "psx-mode2", mode2_limit, sha), "cannot open Mode-2 donor disc");
    EXPECT_EQ(load(empty, "psx-mode2", media_limit + 1, sha), "cannot open Mode-2 donor disc") << "a disc may be larger";
    EXPECT_EQ(load(empty, "psx-disc", media_limit + 1, sha), "invalid donor size or SHA-256");
    EXPECT_EQ(load(empty, "file", media_limit + 1, sha), "invalid donor size or SHA-256");
    EXPECT_EQ(load(empty, "file", media_limit, sha), "donor file size does not match");
    // A digest of three characters is refused with the same message as a bad size, before the
    // file's real size is looked at.
    EXPECT_EQ(load(empty, "file", 1, "abc"), "invalid donor size or SHA-256");

    const fs::path rom = tree.path("big.z64");
    // 64 MiB + 4 is a whole number of words but too large, 66 is no multiple of four, and 68 and
    // 64 MiB are both allowed. The allowed sizes get as far as the digest, which cannot match.
    for (const uint64_t size : {(64ull << 20) + 4, 66ull, 68ull, 64ull << 20}) {
        { std::ofstream(rom, std::ios::binary | std::ios::trunc) << "\x80\x37\x12\x40"; }
        // The stream above is closed by its own block, so the four leading bytes are on disk
        // before the file is extended; the added part reads as zeros.
        fs::resize_file(rom, size);
        const std::string why = load(rom.string(), "n64-rom", size, sha);
        EXPECT_EQ(why, size == 66 || size > (64ull << 20) ? "invalid N64 ROM size" : "donor SHA-256 does not match")
            << size;
    }
}

// The directory walk over Mode 2 bytes refuses every record it cannot trust.
TEST(ModDonorMedia, DirectoryRecordsAreCheckedBeforeTheyAreFollowed)
{
    TempTree tree;
    const DonorDisc d = make_donor(tree);
    ModMediaBytes mode2;
    ASSERT_EQ(load(d.cue, "psx-mode2", d.mode2_size, d.mode2_sha, &mode2), "loaded");
    const std::vector<uint8_t>& good = *mode2;
    // Points at the start of a 2336-byte sector, where the subheader lies; its byte 2 carries the
    // Form 2 bit 0x20. User data begins 8 bytes further on.
    auto stored = [](std::vector<uint8_t>& b, uint32_t lba) { return b.data() + uint64_t(lba) * 2336; };
    std::vector<uint8_t> probe = good;
    uint8_t* pvd = stored(probe, 16) + 8;
    // The root's directory record sits at offset 156 of the descriptor. Within any such record the
    // location is at 2, the size at 10, the flags at 25, the name length at 32 and the name at 33.
    // The sector found here is kept for all the copies edited below.
    const uint32_t root = le32(pvd + 156 + 2);
    // The root directory's records, by name.
    auto record = [&](std::vector<uint8_t>& b, const std::string& name) -> uint8_t* {
        uint8_t* user = stored(b, root) + 8;
        for (size_t pos = 0; pos < 2048 && user[pos];) {
            if (std::string(reinterpret_cast<char*>(user + pos + 33), user[pos + 32]).rfind(name, 0) == 0)
                return user + pos;
            pos += user[pos];
        }
        ADD_FAILURE() << name << " not in the root directory";
        static uint8_t spare[256];
        return spare;
    };
    uint32_t lba = 0, size = 0;
    {
        const ModMode2Disc disc{probe.data(), probe.size()};
        ASSERT_TRUE(disc.find("readme.txt", lba, size));
        EXPECT_EQ(size, 5u);
        EXPECT_TRUE(disc.find("DATA//LEVEL1.DAT;1", lba, size)) << "an empty component is passed over";
        EXPECT_FALSE(disc.find("./README.TXT", lba, size));
        EXPECT_FALSE(disc.find("README.TXT/X", lba, size)) << "a file is no directory";
        EXPECT_FALSE(disc.find("DATA/LEVEL1", lba, size)) << "the name must be whole";
    }
    uint32_t level_lba = 0;
    ASSERT_TRUE((ModMode2Disc{probe.data(), probe.size()}.find("DATA/LEVEL1.DAT", level_lba, size)));
    using Edit = std::function<void(std::vector<uint8_t>&)>;
    struct Case {
        const char* what;
        Edit edit;
        bool readme, level;  // whether README.TXT and DATA/LEVEL1.DAT are still found
    };
    // DATA comes before README.TXT in the root. A DATA record that is malformed in length ends the
    // walk and hides both files, while a damaged README record still leaves DATA/LEVEL1.DAT
    // reachable. Clearing DATA's directory flag keeps the record well formed, so only the path
    // through it is lost. The size 16777217 is one byte over 16 MiB, and a location of size / 2336
    // is the first sector past the end. A Form 2 sector inside a file does not matter to find,
    // which reads directories only.
    const Case cases[] = {
        {"nothing changed", [](std::vector<uint8_t>&) {}, true, true},
        {"the root on a Form 2 sector", [&](std::vector<uint8_t>& b) { stored(b, root)[2] |= 0x20; }, false, false},
        {"no volume descriptor", [&](std::vector<uint8_t>& b) { stored(b, 16)[8 + 1] = 'X'; }, false, false},
        {"an empty root", [&](std::vector<uint8_t>& b) { put_both32(stored(b, 16) + 8 + 156 + 10, 0); }, false, false},
        {"a root past 16 MiB",
         [&](std::vector<uint8_t>& b) { put_both32(stored(b, 16) + 8 + 156 + 10, 16777217); }, false, false},
        {"a root past the bytes",
         [&](std::vector<uint8_t>& b) { put_both32(stored(b, 16) + 8 + 156 + 2, uint32_t(b.size() / 2336)); }, false,
         false},
        {"a location whose copies differ", [&](std::vector<uint8_t>& b) { record(b, "README")[6 + 3] ^= 1; }, false,
         true},
        {"a size whose copies differ", [&](std::vector<uint8_t>& b) { record(b, "README")[14 + 3] ^= 1; }, false, true},
        {"sizes differing in the high byte", [&](std::vector<uint8_t>& b) { record(b, "README")[10 + 3] ^= 1; }, false,
         true},
        {"an empty file", [&](std::vector<uint8_t>& b) { put_both32(record(b, "README") + 10, 0); }, false, true},
        {"a file marked a directory", [&](std::vector<uint8_t>& b) { record(b, "README")[25] |= 2; }, false, true},
        {"a directory marked a file", [&](std::vector<uint8_t>& b) { record(b, "DATA")[25] &= ~2; }, true, false},
        {"a name longer than its record", [&](std::vector<uint8_t>& b) { record(b, "DATA")[32] = 200; }, false, false},
        {"a name one byte past its record",
         [&](std::vector<uint8_t>& b) {
             uint8_t* data = record(b, "DATA");
             // The name may fill the record after its 33 fixed bytes, and this asks for one more:
             // in a record of 38 bytes, 5 would fit and 6 is written.
             data[32] = uint8_t(data[0] - 33 + 1);
         },
         false, false},
        {"a record shorter than its fields", [&](std::vector<uint8_t>& b) { record(b, "DATA")[0] = 33; }, false, false},
        {"a record past the directory's size",
         [&](std::vector<uint8_t>& b) {
             const uint32_t pos = uint32_t(record(b, "README") - (stored(b, root) + 8));
             // Ends the directory inside README's record: 34 bytes cover the fixed fields and one
             // letter of the name. DATA's record lies wholly before that point.
             put_both32(stored(b, 16) + 8 + 156 + 10, pos + 34);
         },
         false, true},
        {"the file's sector is Form 2", [&](std::vector<uint8_t>& b) { stored(b, level_lba + 1)[2] |= 0x20; }, true,
         true},
        {"a directory ending with the record",
         [&](std::vector<uint8_t>& b) {
             const uint8_t* readme = record(b, "README");
             const uint32_t end = uint32_t(readme - (stored(b, root) + 8)) + readme[0];
             // The size now equals the end of README's record, the smallest directory that still
             // contains it whole.
             put_both32(stored(b, 16) + 8 + 156 + 10, end);
         },
         true, true},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes = good;
        c.edit(bytes);
        const ModMode2Disc disc{bytes.data(), bytes.size()};
        EXPECT_EQ(disc.find("README.TXT", lba, size), c.readme) << c.what;
        EXPECT_EQ(disc.find("DATA/LEVEL1.DAT", lba, size), c.level) << c.what;
        // Begins with one byte so that an empty vector after a refused read shows it was cleared.
        std::vector<uint8_t> out{1};
        EXPECT_EQ(disc.read("README.TXT", out), c.readme) << c.what;
        if (c.readme) EXPECT_EQ(std::string(out.begin(), out.end()), "donor") << c.what;
        else EXPECT_TRUE(out.empty()) << c.what;
    }
    // Only the directory's own sectors are read, past the zero that ends each one's records:
    // ZONE.TXT is listed in DATA's sector, the one after the root's.
    {
        std::vector<uint8_t> bytes = good;
        // Growing the root by one sector exposes DATA's records only if DATA's directory is the
        // very next sector.
        ASSERT_EQ(le32(record(bytes, "DATA") + 2), root + 1);
        EXPECT_FALSE((ModMode2Disc{bytes.data(), bytes.size()}.find("ZONE.TXT", lba, size)));
        // The root now claims 4096 bytes. The zero after README ends the records of the first
        // sector only, so the walk has to skip to the second sector to meet ZONE.TXT.
        put_both32(stored(bytes, 16) + 8 + 156 + 10, 2 * 2048);
        EXPECT_TRUE((ModMode2Disc{bytes.data(), bytes.size()}.find("ZONE.TXT", lba, size)));
        // Records that fill the root's first sector to its last byte: the walk goes on
        // in the next sector, reading nothing past the 2048 bytes.
        uint8_t* user = stored(bytes, root) + 8;
        const uint8_t* readme = record(bytes, "README");
        size_t pos = size_t(readme - user) + readme[0];
        while (pos < 2048) {
            const size_t left = 2048 - pos;
            // A length must fit in one byte and a record needs at least 34 bytes, so the filler
            // never leaves a shorter remainder. With 300 bytes left it takes 255 and then 45; with
            // 270 left it takes 236 and then 34. The last record therefore ends exactly at 2048.
            const size_t length = left <= 255 ? left : (left - 255 >= 34 ? 255 : left - 34);
            std::memset(user + pos, 0, length);
            user[pos] = uint8_t(length);
            user[pos + 32] = 1;
            user[pos + 33] = 'X';
            pos += length;
        }
        EXPECT_TRUE((ModMode2Disc{bytes.data(), bytes.size()}.find("ZONE.TXT", lba, size)));
        EXPECT_TRUE((ModMode2Disc{bytes.data(), bytes.size()}.find("README.TXT", lba, size)));
    }
    // A file whose later sector is Form 2 is found but not read.
    std::vector<uint8_t> bytes = good;
    stored(bytes, level_lba + 1)[2] |= 0x20;
    std::vector<uint8_t> out;
    // The first sector of the file is still good, so the empty output below shows that no partial
    // contents are handed back.
    EXPECT_FALSE((ModMode2Disc{bytes.data(), bytes.size()}.read("DATA/LEVEL1.DAT", out)));
    EXPECT_TRUE(out.empty());

    // Seventeen sectors are enough: the root and README.TXT moved into the system area.
    {
        std::vector<uint8_t> small(good.begin(), good.begin() + 17 * 2336);
        // Whole stored sectors are copied, subheader included, so the moved ones still count as
        // Form 1. The root goes to sector 1 and README's data to sector 2.
        std::copy_n(good.begin() + uint64_t(root) * 2336, 2336, small.begin() + 2336);
        // This has to come before root_record is called on small, which follows the descriptor's
        // location; the old one lies outside the 17 sectors kept.
        put_both32(stored(small, 16) + 8 + 156 + 2, 1);
        uint32_t readme = 0;
        ASSERT_TRUE((ModMode2Disc{good.data(), good.size()}.find("README.TXT", readme, size)));
        std::copy_n(good.begin() + uint64_t(readme) * 2336, 2336, small.begin() + 2 * 2336);
        put_both32(root_record(small, "README") + 2, 2);
        std::vector<uint8_t> out;
        EXPECT_TRUE((ModMode2Disc{small.data(), small.size()}.read("README.TXT", out)));
        EXPECT_EQ(std::string(out.begin(), out.end()), "donor");
        EXPECT_FALSE((ModMode2Disc{small.data(), 16 * 2336}.find("README.TXT", lba, size)))
            << "sixteen sectors hold no volume descriptor";
    }
    // Bytes that are no whole number of at least 17 sectors, or none at all.
    for (const uint64_t n : {uint64_t(good.size() - 1), uint64_t(16 * 2336)})
        EXPECT_FALSE((ModMode2Disc{good.data(), n}.find("README.TXT", lba, size))) << n;
    EXPECT_FALSE((ModMode2Disc{nullptr, good.size()}.find("README.TXT", lba, size)));
    EXPECT_EQ(lba, 0u);
    EXPECT_EQ(size, 0u);
}

namespace {

// A record of the root directory, by the start of its name.
uint8_t* root_record(std::vector<uint8_t>& bytes, const std::string& name)
{
    uint8_t* pvd = bytes.data() + 16 * 2336 + 8;
    uint8_t* user = bytes.data() + uint64_t(le32(pvd + 156 + 2)) * 2336 + 8;
    for (size_t pos = 0; pos < 2048 && user[pos]; pos += user[pos])
        if (std::string(reinterpret_cast<char*>(user + pos + 33), user[pos + 32]).rfind(name, 0) == 0) return user + pos;
    ADD_FAILURE() << name << " not in the root directory";
    static uint8_t spare[256];
    return spare;
}

}  // namespace

// Sizes past 64 KiB and 16 MiB, read with all four bytes of both copies; the
// 16 MiB limit on files read and directories walked; the smallest disc.
TEST(ModDonorMedia, LargeSizesAndTheSmallestDisc)
{
    TempTree tree;
    const DonorDisc d = make_donor(tree);
    ModMediaBytes mode2;
    ASSERT_EQ(load(d.cue, "psx-mode2", d.mode2_size, d.mode2_sha, &mode2), "loaded");
    // Empty sectors after the volume, so that 16 MiB and more fit after every file.
    std::vector<uint8_t> big = *mode2;
    // 16 MiB of user data takes 8192 sectors, and 8200 leaves room for one byte more. The added
    // sectors are all zeros, so none of them carries the Form 2 bit.
    big.resize(big.size() + 8200ull * 2336);
    uint32_t lba = 0, size = 0;
    std::vector<uint8_t> out;
    // 70000 is 0x11170 and needs the third byte of the size field; 16777216 is 0x01000000 and
    // needs the fourth. The last value still fits on the disc, so find accepts it and only read
    // refuses.
    for (const uint32_t file_size : {70000u, 16777216u, 16777217u}) {
        std::vector<uint8_t> bytes = big;
        put_both32(root_record(bytes, "README") + 10, file_size);
        const ModMode2Disc disc{bytes.data(), bytes.size()};
        ASSERT_TRUE(disc.find("README.TXT", lba, size)) << file_size;
        EXPECT_EQ(size, file_size);
        EXPECT_EQ(disc.read("README.TXT", out), file_size <= 16777216u) << "no file over 16 MiB is read";
        if (file_size <= 16777216u) {
            ASSERT_EQ(out.size(), file_size);
            EXPECT_EQ(std::string(out.begin(), out.begin() + 5), "donor");
        }
    }
    for (const uint32_t root_size : {16777216u, 16777217u}) {
        std::vector<uint8_t> bytes = big;
        put_both32(bytes.data() + 16 * 2336 + 8 + 156 + 10, root_size);
        EXPECT_EQ((ModMode2Disc{bytes.data(), bytes.size()}.find("README.TXT", lba, size)), root_size <= 16777216u)
            << "no directory over 16 MiB is walked";
    }
    // A file may end on the last sector the bytes hold, not one past it.
    {
        std::vector<uint8_t> bytes = *mode2;
        uint32_t readme = 0;
        ASSERT_TRUE((ModMode2Disc{bytes.data(), bytes.size()}.find("README.TXT", readme, size)));
        // The cut disc ends with README's first sector. 2047 and 2048 bytes fit in it, while 2049
        // would need a sector that is not there.
        const std::pair<uint32_t, bool> sizes[] = {{2047, true}, {2048, true}, {2049, false}};
        for (const auto& [file_size, inside] : sizes) {
            put_both32(root_record(bytes, "README") + 10, file_size);
            const ModMode2Disc cut{bytes.data(), uint64_t(readme + 1) * 2336};
            EXPECT_EQ(cut.find("README.TXT", lba, size), inside) << file_size;
        }
    }
    // A 33-byte record (no room for its fields) stops the walk even though its name is empty.
    {
        std::vector<uint8_t> bytes = big;
        // The literal converts to an empty prefix, which every name starts with, so this is the
        // first record of the root.
        uint8_t* first = root_record(bytes, "\0");
        const uint8_t* readme = root_record(big, "README");
        std::vector<uint8_t> copy(readme, readme + readme[0]);
        // Clears the 33 bytes of the short record, the space for README's copy and one byte after
        // it, where the zero ends the records.
        std::memset(first, 0, 33 + copy.size() + 1);
        first[0] = 33;
        // README's record is placed exactly 33 bytes in. A walk that merely stepped over the short
        // record would find it, so not finding it proves that the walk stopped.
        std::memcpy(first + 33, copy.data(), copy.size());
        EXPECT_FALSE((ModMode2Disc{bytes.data(), bytes.size()}.find("README.TXT", lba, size)));
    }

    // Seventeen sectors: the volume descriptor and one more are enough. Sector 0
    // (the system area, empty on this image) is given bytes of its own.
    std::string raw = TempTree::read(d.bin);
    // Offset 24 is the start of sector 0's user data. With these bytes set, the digests below
    // depend on sector 0 being loaded from the right place.
    raw.replace(24, 6, "SYSTEM");
    const std::string cue = tree.write("small.cue", "FILE \"small.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n")
                                .string();
    tree.write("small.bin", raw.substr(0, 17 * 2352));
    std::string stored, user;
    // Builds both expected forms from the same raw sectors. The descriptor still states the full
    // disc's sector count, which is allowed because a volume may be larger than its track.
    for (size_t i = 0; i < 17; ++i) {
        stored += raw.substr(i * 2352 + 16, 2336);
        user += raw.substr(i * 2352 + 24, 2048);
    }
    EXPECT_EQ(load(cue, "psx-mode2", 17 * 2336, fingerprint_text(stored)), "loaded");
    EXPECT_EQ(load(cue, "psx-disc", 17 * 2048, fingerprint_text(user)), "loaded");
}

// Only the first track is checked: data, starting at sector 0; what follows it
// is the image's own business.
TEST(ModDonorMedia, TheFirstTrackMustBeDataFromSectorZero)
{
    TempTree tree;
    const DonorDisc d = make_donor(tree);
    ASSERT_GT(d.mode2_size, 0u);
    const uint32_t sectors = uint32_t(d.mode2_size / 2336);
    // Cue sheets count 75 frames to a second, one sector to a frame. Sector 4651 becomes 01:02:01:
    // one minute is 4500 frames, and the remaining 151 are two seconds and one frame.
    auto msf = [](uint32_t f) {
        char text[16];
        std::snprintf(text, sizeof text, "%02u:%02u:%02u", f / 4500, f / 75 % 60, f % 75);
        return std::string(text);
    };
    struct Case {
        const char* what;
        std::string tracks;
        bool loads;
    };
    // The second case starts its data at frame 2 and is refused by both formats. In the last one
    // the audio track takes the final two sectors, yet the declared size and digest are still
    // those of the whole image, so the load covers the sectors after the first track too.
    const Case cases[] = {
        {"an audio first track", "  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n", false},
        {"a first track from sector 2", "  TRACK 01 MODE2/2352\n    INDEX 00 00:00:00\n    INDEX 01 00:00:02\n", false},
        {"an audio track after the data",
         "  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    INDEX 01 " + msf(sectors - 2) + "\n", true},
    };
    for (const Case& c : cases) {
        const std::string cue = tree.write("tracks.cue", "FILE \"donor.bin\" BINARY\n" + c.tracks).string();
        EXPECT_EQ(load(cue, "psx-mode2", d.mode2_size, d.mode2_sha),
                  c.loads ? "loaded" : "Mode-2 donor data-track size does not match")
            << c.what;
        EXPECT_EQ(load(cue, "psx-disc", d.user_size, d.user_sha), c.loads ? "loaded" : "donor data-track size does not match")
            << c.what;
    }
}
