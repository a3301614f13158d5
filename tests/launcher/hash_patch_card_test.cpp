// The launcher's own digests against the system tools, patches made by an
// independent writer, and a freshly formatted memory card read back by an
// independent reader.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sys/stat.h>

#include "launcher/hash_routines.h"
#include "launcher/memcard_format.h"
#include "launcher/rom_patch.h"
#include "tests/launcher/launch_fixtures.h"

namespace {

using launch_test::quoted;
using launch_test::run_output;

const std::string kTools = std::string("python3 ") + TEST_SOURCE_DIR + "/patch_tools.py ";

std::string bytes_of(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        seed = seed * 1103515245u + 12345u;
        s[i] = char(seed >> 16);
    }
    return s;
}

std::string sha1_hex(const std::string& s)
{
    uint8_t d[20];
    char hex[41];
    tolvikui_sha1_compute(s.data(), s.size(), d);
    tolvikui_sha1_hex(d, hex);
    return hex;
}

std::string sha256_hex(const std::string& s)
{
    uint8_t d[32];
    tolvikui_sha256_compute(s.data(), s.size(), d);
    char hex[65];
    for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

TEST(LauncherHashes, DigestsEqualTheSystemToolsAcrossBlockBoundaries)
{
    TempTree tree;
    const size_t sizes[] = {0, 1, 55, 56, 63, 64, 65, 119, 120, 1000, 70000};
    std::string files, sha1_want, sha256_want, crc_want;
    for (size_t n : sizes) {
        const std::string data = bytes_of(n, uint32_t(n) + 7);
        files += " " + quoted(tree.write("d" + std::to_string(n), data));
        sha1_want += sha1_hex(data) + "\n";
        sha256_want += sha256_hex(data) + "\n";
        char crc[10];
        std::snprintf(crc, sizeof crc, "%08x\n", tolvikui_crc32_compute(data.data(), data.size()));
        crc_want += crc;
    }
    // One run of each tool over every file: the digests in order, one a line.
    EXPECT_EQ(run_output("sha1sum" + files + " | cut -c1-40"), sha1_want);
    EXPECT_EQ(run_output("sha256sum" + files + " | cut -c1-64"), sha256_want);
    EXPECT_EQ(run_output(kTools + "crc32" + files), crc_want);
    EXPECT_EQ(tolvikui_crc32_compute("123456789", 9), 0xCBF43926u);
    char hex[41];
    std::memset(hex, 'x', sizeof hex);
    const uint8_t digest[20] = {0xAB, 0xCD, 0xEF};
    tolvikui_sha1_hex(digest, hex);
    EXPECT_EQ(std::string(hex), "abcdef0000000000000000000000000000000000");
}

struct Patched {
    bool ok;
    std::string bytes;
};

Patched patch_with(const std::string& src, const std::string& patch)
{
    uint8_t* out = nullptr;
    size_t len = 0;
    const int ok = rom_patch_apply(reinterpret_cast<const uint8_t*>(src.data()), src.size(),
                                   reinterpret_cast<const uint8_t*>(patch.data()), patch.size(), &out, &len);
    Patched p{ok == 1, ok ? std::string(reinterpret_cast<char*>(out), len) : std::string()};
    std::free(out);
    return p;
}

TEST(LauncherPatches, PatchesFromAnIndependentWriterApply)
{
    TempTree tree;
    const std::string src = bytes_of(40000, 1);
    std::string dst = src;
    for (size_t i = 100; i < 140; ++i) dst[i] = char(i);      // changed bytes
    std::memset(dst.data() + 5000, 0x5A, 300);                // a run
    dst += bytes_of(3000, 9) + std::string(200, '\x11');      // grown, ending in a repeat
    tree.write("src", src);
    tree.write("dst", dst);
    ASSERT_EQ(std::system((kTools + "all " + quoted(tree.path("src")) + " " + quoted(tree.path("dst")) + " " +
                           quoted(tree.root()))
                              .c_str()),
              0);
    for (const char* kind : {"ips", "ips32", "bps"}) {
        SCOPED_TRACE(kind);
        const Patched p = patch_with(src, TempTree::read(tree.path(kind)));
        ASSERT_TRUE(p.ok);
        EXPECT_TRUE(p.bytes == dst);
    }
}

TEST(LauncherPatches, BpsRefusesAWrongSourceAndAnyChangedByte)
{
    TempTree tree;
    const std::string src = bytes_of(5000, 2);
    std::string dst = src;
    dst[10] = 'x';
    tree.write("src", src);
    tree.write("dst", dst);
    ASSERT_EQ(std::system((kTools + "bps " + quoted(tree.path("src")) + " " + quoted(tree.path("dst")) + " " +
                           quoted(tree.path("p.bps")))
                              .c_str()),
              0);
    const std::string patch = TempTree::read(tree.path("p.bps"));
    ASSERT_TRUE(patch_with(src, patch).ok);
    std::string other = src;
    other[4000] ^= 1;
    EXPECT_FALSE(patch_with(other, patch).ok) << "source CRC differs";
    EXPECT_FALSE(patch_with(src.substr(0, 4999), patch).ok) << "source length differs";
    for (size_t i = 0; i + 4 < patch.size(); i += 3) {
        std::string bad = patch;
        bad[i] ^= 0x40;
        EXPECT_FALSE(patch_with(src, bad).ok) << i;
    }
}

std::string be(uint32_t v, int width)
{
    std::string s;
    for (int i = width - 1; i >= 0; --i) s += char(v >> (8 * i));
    return s;
}

TEST(LauncherPatches, IpsEdgeCases)
{
    const std::string src(16, '\x01');
    // A record past the end zero-fills the gap.
    const Patched grown = patch_with(src, "PATCH" + be(0x100, 3) + be(4, 2) + "abcd" + "EOF");
    ASSERT_TRUE(grown.ok);
    ASSERT_EQ(grown.bytes.size(), 0x104u);
    EXPECT_EQ(grown.bytes.substr(16, 0x100 - 16), std::string(0x100 - 16, '\0'));
    EXPECT_EQ(grown.bytes.substr(0x100), "abcd");
    EXPECT_EQ(patch_with(src, "PATCHEOF").bytes, src);
    // Ending on a record boundary without the marker is accepted.
    const Patched open_end = patch_with(src, "PATCH" + be(2, 3) + be(1, 2) + "Z");
    ASSERT_TRUE(open_end.ok);
    EXPECT_EQ(open_end.bytes[2], 'Z');
    // A size field running past the patch refuses it whole.
    EXPECT_FALSE(patch_with(src, "PATCH" + be(2, 3) + be(9, 2) + "ab").ok);
    EXPECT_FALSE(patch_with(src, "NOTAPATCH").ok);
    EXPECT_EQ(ips_detect_format(reinterpret_cast<const uint8_t*>("BPS1"), 4), 3);
    EXPECT_EQ(ips_detect_format(reinterpret_cast<const uint8_t*>("PATC"), 4), 0);
}

TEST(LauncherPatches, BpsTargetCopyRepeatsTheByteJustWritten)
{
    // target read "A", then a target copy of 7 bytes from offset 0.
    std::string body = "BPS1";
    body += char(0x80);  // source size 0
    body += char(0x88);  // target size 8
    body += char(0x80);  // no metadata
    body += char(0x80 | ((0 << 2) | 1));
    body += 'A';
    body += char(0x80 | ((6 << 2) | 3));
    body += char(0x80);  // offset +0
    auto le = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    body += le(tolvikui_crc32_compute(nullptr, 0)) + le(tolvikui_crc32_compute("AAAAAAAA", 8));
    body += le(tolvikui_crc32_compute(body.data(), body.size()));
    const Patched p = patch_with("", body);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.bytes, "AAAAAAAA");
}

TEST(LauncherCardFormatter, NewCardReadsValidAndAnExistingCardIsNeverTouched)
{
    TempTree tree;
    const auto card = tree.path("card.mcd");
    ASSERT_EQ(tolvikui_memcard_format_file(card.c_str()), 0);
    EXPECT_EQ(run_output(kTools + "card " + quoted(card)), "free 15\n");
    const std::string formatted = TempTree::read(card);
    EXPECT_EQ(uint8_t(formatted[127]), 0x0E);
    EXPECT_EQ(formatted.substr(8064, 128), formatted.substr(0, 128));

    const std::string saved = bytes_of(131072, 3);
    tree.write("saved.mcd", saved);
    EXPECT_EQ(tolvikui_memcard_format_file(tree.path("saved.mcd").c_str()), -1);
    EXPECT_TRUE(TempTree::read(tree.path("saved.mcd")) == saved);
    EXPECT_EQ(tolvikui_memcard_format_file(""), -1);
    EXPECT_EQ(tolvikui_memcard_format_file(tree.path("no/such/folder/card.mcd").c_str()), -1);
    // No temporary is left behind by either failure.
    size_t files = 0;
    for (auto& e : std::filesystem::directory_iterator(tree.root())) files += e.is_regular_file();
    EXPECT_EQ(files, 2u);
}

}  // namespace
