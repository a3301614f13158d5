#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "mods/mod_donor_media.h"
#include "mods/mod_values.h"
#include "tests/mods/mod_fixtures.h"

using namespace LumivaneV4;
using modtest::shell;

namespace {

// A donor disc made by genisoimage (cooked 2048-byte sectors) and turned into
// raw Mode 2 Form 1 sectors by the demo disc's converter, with its cue sheet;
// the digests of both loaded forms come from Python.
struct DonorDisc {
    std::string iso, bin, cue;
    uint64_t mode2_size = 0, user_size = 0;
    std::string mode2_sha, user_sha;
};

DonorDisc make_donor(const TempTree& tree)
{
    tree.write("files/DATA/LEVEL1.DAT", std::string(5000, 'L') + "end");
    tree.write("files/README.TXT", "donor");
    DonorDisc d;
    d.iso = tree.path("donor.iso").string();
    d.bin = tree.path("donor.bin").string();
    d.cue = tree.write("donor.cue", "FILE \"donor.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n").string();
    EXPECT_EQ(shell("genisoimage -quiet -o '" + d.iso + "' '" + tree.path("files").string() + "'"), 0);
    EXPECT_EQ(shell("python3 '" SOURCE_DIR "/tools/iso_to_raw.py' '" + d.iso + "' '" + d.bin + "'"), 0);
    EXPECT_EQ(shell("python3 -c \"import hashlib,sys\n"
                    "raw=open(sys.argv[1],'rb').read(); iso=open(sys.argv[2],'rb').read()\n"
                    "stored=b''.join(raw[i+16:i+2352] for i in range(0,len(raw),2352))\n"
                    "print(len(stored), hashlib.sha256(stored).hexdigest(), len(iso), hashlib.sha256(iso).hexdigest())\" '" +
                    d.bin + "' '" + d.iso + "' > '" + tree.path("digests").string() + "'"),
              0);
    std::istringstream in(TempTree::read(tree.path("digests")));
    in >> d.mode2_size >> d.mode2_sha >> d.user_size >> d.user_sha;
    return d;
}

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
    EXPECT_EQ(load(d.iso, "psx-mode2", d.user_size / 2048 * 2336, d.mode2_sha),
              "donor requires raw Mode-2 sectors (BIN/CUE or raw ISO); cooked ISO loses XA media");
    EXPECT_EQ(load(d.cue, "psx-mode2", d.mode2_size + 2336, d.mode2_sha), "Mode-2 donor data-track size does not match");
    EXPECT_EQ(load(tree.path("none.cue").string(), "psx-mode2", d.mode2_size, d.mode2_sha),
              "cannot open Mode-2 donor disc");

    // The user data of the raw image and the cooked image are the same bytes.
    EXPECT_EQ(load(d.iso, "psx-disc", d.user_size, d.user_sha), "loaded");
    EXPECT_EQ(load(d.cue, "psx-disc", d.user_size, d.user_sha), "loaded");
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
    EXPECT_TRUE(disc.find("data\\level1.dat;1", lba2, size2));
    EXPECT_EQ(lba2, lba);
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(disc.read("DATA/LEVEL1.DAT", bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), std::string(5000, 'L') + "end");
    for (const char* bad : {"DATA", "DATA/../README.TXT", "MISSING.TXT", ""})
        EXPECT_FALSE(disc.find(bad, lba, size)) << bad;
    EXPECT_EQ(lba, 0u);

    // A file whose last sector lies past the bytes at hand is not found.
    ASSERT_TRUE(disc.find("DATA/LEVEL1.DAT", lba, size));
    ASSERT_GE(lba, 17u);
    const ModMode2Disc cut{mode2->data(), uint64_t(lba + 2) * 2336};
    EXPECT_FALSE(cut.find("DATA/LEVEL1.DAT", lba2, size2));
    EXPECT_FALSE(cut.read("DATA/LEVEL1.DAT", bytes));
}

TEST(ModDonorMedia, CartridgeByteOrdersLoadAlike)
{
    TempTree tree;
    std::string big = "\x80\x37\x12\x40";
    for (int i = 0; i < 60; ++i) big += char(i * 7);
    std::string v64 = big, n64 = big;
    for (size_t i = 0; i < big.size(); i += 2) std::swap(v64[i], v64[i + 1]);
    for (size_t i = 0; i < big.size(); i += 4) std::reverse(n64.begin() + i, n64.begin() + i + 4);
    const std::string sha = fingerprint_text(big);
    for (const std::string& image : {big, v64, n64}) {
        ModMediaBytes out;
        EXPECT_EQ(load(tree.write("rom", image).string(), "n64-rom", 64, sha, &out), "loaded");
        EXPECT_EQ(std::string(out->begin(), out->end()), big);
    }
    EXPECT_EQ(load(tree.write("rom", "\x01\x02\x03\x04" + big.substr(4)).string(), "n64-rom", 64, sha),
              "unrecognized N64 ROM byte order");
    EXPECT_EQ(load(tree.write("rom", big.substr(0, 60)).string(), "n64-rom", 60, sha), "invalid N64 ROM size");

    EXPECT_EQ(load(tree.write("plain", "abc").string(), "file", 3, fingerprint_text("abc")), "loaded");
    EXPECT_EQ(load(tree.write("plain", "abcd").string(), "file", 3, fingerprint_text("abc")),
              "donor file size does not match");
    EXPECT_EQ(load(tree.path("none").string(), "file", 3, fingerprint_text("abc")).empty(), false);
    EXPECT_EQ(load(tree.write("plain", "abc").string(), "file", 0, fingerprint_text("abc")),
              "invalid donor size or SHA-256");
}
