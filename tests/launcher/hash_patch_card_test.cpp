// The launcher's own digests against the system tools, patches made by an
// independent writer, and a freshly formatted memory card read back by an
// independent reader.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "launcher/hash_routines.h"
#include "launcher/launcher_model.h"
#include "launcher/memcard_format.h"
#include "launcher/rom_patch.h"
#include "tests/launcher/launch_fixtures.h"

namespace {

using launch_test::quoted;
using launch_test::run_output;

// The trailing space lets a call append a subcommand and its file list directly, as in kTools +
// "crc32" + files. TEST_SOURCE_DIR has to name the folder that holds patch_tools.py.
const std::string kTools = std::string("python3 ") + TEST_SOURCE_DIR + "/patch_tools.py ";

// Repeatable test data: the same n and seed give the same bytes on each run, and a longer string
// with the same seed begins with the shorter one. A size of 0 gives an empty string, which the
// digest tests use as the empty message.
std::string bytes_of(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        // A linear congruential step in unsigned arithmetic, so overflow wraps modulo 2^32 and is
        // well defined. Seed 1 becomes 1103527590.
        seed = seed * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the low bits of such a generator repeat after very few
        // steps. For the state 1103527590 the byte is 0xC6.
        s[i] = char(seed >> 16);
    }
    return s;
}

// The buffer holds 40 digits and the terminator that tolvikui_sha1_hex writes. The conversion to
// std::string on return depends on that terminator.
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
    // Each call writes two digits and a terminator, which the next pair overwrites. The last
    // terminator lands on hex[64], so 65 bytes are just enough.
    for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
    return hex;
}

// The compression function alone: "abc" padded into one block by hand gives
// the FIPS 180-4 example's state.
TEST(LauncherHashes, Sha256BlockCompressesOnePaddedBlock)
{
    // The initialiser leaves bytes 4 to 63 at zero, which is the padding the block needs. 0x80 is
    // the single 1 bit that must follow the message.
    uint8_t block[64] = {'a', 'b', 'c', 0x80};
    // The length is a 64-bit big-endian number in bytes 56 to 63. Three bytes make 3 * 8 = 24
    // bits, so the last byte alone carries it.
    block[63] = 24;  // the message length in bits
    // SHA-256's fixed starting state goes in and is updated in place, so the same array holds the
    // digest words afterwards. No byte-order conversion is involved: the words are compared as
    // numbers.
    uint32_t state[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    sha256_block(state, block);
    const uint32_t want[8] = {0xba7816bf, 0x8f01cfea, 0x414140de, 0x5dae2223,
                              0xb00361a3, 0x96177a9c, 0xb410ff61, 0xf20015ad};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(state[i], want[i]) << i;
}

// The sizes sit around the padding limits. A message of 55 bytes still fits in one 64-byte block
// with its 0x80 byte and 8-byte length, while 56 needs a second block; 119 and 120 are the same
// pair one block later. 63, 64 and 65 surround a full block.
TEST(LauncherHashes, DigestsEqualTheSystemToolsAcrossBlockBoundaries)
{
    TempTree tree;
    const size_t sizes[] = {0, 1, 55, 56, 63, 64, 65, 119, 120, 1000, 70000};
    std::string files, sha1_want, sha256_want, crc_want;
    for (size_t n : sizes) {
        // Files and expected digests are appended in the same loop, because the comparison below
        // is of one long string and depends on both having the same order.
        const std::string data = bytes_of(n, uint32_t(n) + 7);
        files += " " + quoted(tree.write("d" + std::to_string(n), data));
        sha1_want += sha1_hex(data) + "\n";
        sha256_want += sha256_hex(data) + "\n";
        // Eight digits, the newline and the terminator fill the ten bytes exactly.
        char crc[10];
        std::snprintf(crc, sizeof crc, "%08x\n", tolvikui_crc32_compute(data.data(), data.size()));
        crc_want += crc;
    }
    // One run of each tool over every file: the digests in order, one a line.
    EXPECT_EQ(run_output("sha1sum" + files + " | cut -c1-40"), sha1_want);
    // The tool prints the file name after the digest, so cut keeps just the 64 digits of each
    // line; for SHA-1 it keeps 40.
    EXPECT_EQ(run_output("sha256sum" + files + " | cut -c1-64"), sha256_want);
    EXPECT_EQ(run_output(kTools + "crc32" + files), crc_want);
    // This is the published check value of CRC-32 for these nine digits, so it holds the routine
    // to the standard without relying on the Python tool.
    EXPECT_EQ(tolvikui_crc32_compute("123456789", 9), 0xCBF43926u);
    char hex[41];
    // With the buffer full of 'x', the string comparison below succeeds only if the routine writes
    // its own terminator after 40 digits.
    std::memset(hex, 'x', sizeof hex);
    // Three bytes are given and the other seventeen are zero, so the text must be six lower-case
    // letters followed by 34 zeros. A routine that dropped leading zeros of a byte would come out
    // short.
    const uint8_t digest[20] = {0xAB, 0xCD, 0xEF};
    tolvikui_sha1_hex(digest, hex);
    EXPECT_EQ(std::string(hex), "abcdef0000000000000000000000000000000000");
}

// A null buffer hashes as no bytes, whatever length comes with it, and each
// routine writes its digest and nothing past it.
TEST(LauncherHashes, NullInputIsEmptyAndOutputsKeepToTheirSize)
{
    // Zero is the CRC-32 of an empty message. The length of 5 must be ignored, since reading
    // through the null pointer would crash.
    EXPECT_EQ(tolvikui_crc32_compute(nullptr, 5), 0u);
    EXPECT_EQ(tolvikui_crc32_compute("x", 0), 0u);
    // Both buffers are longer than either digest, and the space behind the digest is filled with a
    // known byte to reveal writes past the end.
    uint8_t d[48], empty[48];
    std::memset(d, 0xA5, sizeof d);
    std::memset(empty, 0xA5, sizeof empty);
    tolvikui_sha256_compute(nullptr, 5, d);
    tolvikui_sha256_compute("", 0, empty);
    // The whole 48 bytes are compared, digest and filler together.
    EXPECT_EQ(std::memcmp(d, empty, sizeof d), 0);
    // The comparison above would still succeed if both calls overran with the same bytes, so the
    // filler is also checked against its own value.
    for (size_t i = 32; i < sizeof d; ++i) EXPECT_EQ(d[i], 0xA5) << i;
    // The filler is laid down again because the SHA-256 calls changed the first 32 bytes, and
    // SHA-1 writes just 20 of them.
    std::memset(d, 0xA5, sizeof d);
    std::memset(empty, 0xA5, sizeof empty);
    tolvikui_sha1_compute(nullptr, 5, d);
    tolvikui_sha1_compute("", 0, empty);
    EXPECT_EQ(std::memcmp(d, empty, sizeof d), 0);
    for (size_t i = 20; i < sizeof d; ++i) EXPECT_EQ(d[i], 0xA5) << i;
    char hex[48];
    std::memset(hex, 'x', sizeof hex);
    tolvikui_sha1_hex(d, hex);
    EXPECT_EQ(std::string(hex), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    // Forty digits and the terminator use indexes 0 to 40, so index 41 is the first that must be
    // untouched.
    for (size_t i = 41; i < sizeof hex; ++i) EXPECT_EQ(hex[i], 'x') << i;
}

// The bytes are empty after a refusal, and also after a patch whose target is empty. A caller that
// has to tell the two apart must look at ok.
struct Patched {
    bool ok;
    std::string bytes;
};

// Runs a patch through rom_patch_apply, which picks the format from the patch itself. Sizes are
// passed explicitly, so zero bytes inside the source or patch do not end them.
Patched patch_with(const std::string& src, const std::string& patch)
{
    uint8_t* out = nullptr;
    size_t len = 0;
    const int ok = rom_patch_apply(reinterpret_cast<const uint8_t*>(src.data()), src.size(),
                                   reinterpret_cast<const uint8_t*>(patch.data()), patch.size(), &out, &len);
    // The result is copied into a string before the buffer is released below. On a refusal out is
    // still null, for which free does nothing.
    Patched p{ok == 1, ok ? std::string(reinterpret_cast<char*>(out), len) : std::string()};
    std::free(out);
    return p;
}

TEST(LauncherPatches, PatchesFromAnIndependentWriterApply)
{
    TempTree tree;
    const std::string src = bytes_of(40000, 1);
    // The target mixes scattered changes, a long run of one byte and growth at the end, so the
    // writer has reason to use data records, run records and, for BPS, copies. It ends up 40000 +
    // 3000 + 200 = 43200 bytes long.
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
    // The tool's "all" command leaves three patches in the tree, each named after its format, so
    // the kind serves as the file name too.
    for (const char* kind : {"ips", "ips32", "bps"}) {
        SCOPED_TRACE(kind);
        const Patched p = patch_with(src, TempTree::read(tree.path(kind)));
        ASSERT_TRUE(p.ok);
        // Comparing inside EXPECT_TRUE keeps a failure from printing tens of thousands of binary
        // bytes.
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
    // The patch must first work on the right source. Otherwise the refusals below would prove
    // nothing.
    ASSERT_TRUE(patch_with(src, patch).ok);
    std::string other = src;
    // Byte 4000 is not the one the patch changes, which is byte 10, so the source checksum is what
    // notices it.
    other[4000] ^= 1;
    EXPECT_FALSE(patch_with(other, patch).ok) << "source CRC differs";
    EXPECT_FALSE(patch_with(src.substr(0, 4999), patch).ok) << "source length differs";
    // Every third byte is damaged in turn. The bound leaves out the last four bytes, which hold
    // the patch's own checksum.
    for (size_t i = 0; i + 4 < patch.size(); i += 3) {
        std::string bad = patch;
        // One flipped bit in a fresh copy. A CRC-32 detects a single-bit change wherever it falls,
        // so a refusal is required at each position tried.
        bad[i] ^= 0x40;
        EXPECT_FALSE(patch_with(src, bad).ok) << i;
    }
}

// A number as IPS stores it, most significant byte first, in exactly width bytes. be(0x100, 3)
// gives 00 01 00; bits above the width are dropped. Appending single characters keeps the zero
// bytes that a C string would stop at.
std::string be(uint32_t v, int width)
{
    std::string s;
    for (int i = width - 1; i >= 0; --i) s += char(v >> (8 * i));
    return s;
}

TEST(LauncherPatches, IpsEdgeCases)
{
    // The source is filled with 0x01 rather than zero, so zero-filled gaps and untouched source
    // bytes can be told apart.
    const std::string src(16, '\x01');
    // A record past the end zero-fills the gap.
    const Patched grown = patch_with(src, "PATCH" + be(0x100, 3) + be(4, 2) + "abcd" + "EOF");
    ASSERT_TRUE(grown.ok);
    // The record's offset 0x100 plus its four data bytes gives the length 0x104. The source ends
    // at 16, so bytes 16 to 0xFF are the gap.
    ASSERT_EQ(grown.bytes.size(), 0x104u);
    EXPECT_EQ(grown.bytes.substr(16, 0x100 - 16), std::string(0x100 - 16, '\0'));
    EXPECT_EQ(grown.bytes.substr(0x100), "abcd");
    // A patch with no records is valid and gives back a copy of the source.
    EXPECT_EQ(patch_with(src, "PATCHEOF").bytes, src);
    // Ending on a record boundary without the marker is accepted.
    const Patched open_end = patch_with(src, "PATCH" + be(2, 3) + be(1, 2) + "Z");
    ASSERT_TRUE(open_end.ok);
    EXPECT_EQ(open_end.bytes[2], 'Z');
    // A size of zero marks a run record: a two-byte count and one fill byte follow. Here three Q
    // go to indexes 2 to 4, and the end marker is absent.
    const Patched open_run = patch_with(src, "PATCH" + be(2, 3) + be(0, 2) + be(3, 2) + "Q");
    ASSERT_TRUE(open_run.ok);
    // Indexes 1 to 5 are compared, so one source byte on either side of the run is checked as
    // well.
    EXPECT_EQ(open_run.bytes.substr(1, 5), "\x01QQQ\x01");
    // A size field running past the patch refuses it whole.
    EXPECT_FALSE(patch_with(src, "PATCH" + be(2, 3) + be(9, 2) + "ab").ok);
    EXPECT_FALSE(patch_with(src, "NOTAPATCH").ok);
    // A run record cut short.
    EXPECT_FALSE(patch_with(src, "PATCH" + be(2, 3) + be(0, 2) + "\x01").ok);
    // A trailing part of a record that is not the end marker.
    EXPECT_FALSE(patch_with(src, "PATCH" + be(2, 3) + be(1, 2) + "Z" + "EOX").ok);
    // A BPS patch too short for its header and footer.
    EXPECT_FALSE(patch_with(src, std::string("BPS1\x90\x90\x80", 7)).ok);
    // Too short to hold one record or the end marker.
    EXPECT_FALSE(patch_with(src, "PATCHEO").ok);
    // IPS32 has a four-letter end marker, so these three letters are one short of it.
    EXPECT_FALSE(patch_with(src, "IPS32EEO").ok);
    // The detector answers 3 for BPS, 1 for IPS, 2 for IPS32 and 0 for anything else. It goes by
    // the leading letters alone: "IPS32x" still counts as IPS32, while heads one letter short do
    // not count.
    const std::pair<std::string, int> kinds[] = {{"BPS1", 3}, {"PATC", 0},   {"PATCH", 1}, {"IPS32", 2},
                                                 {"IPS3", 0}, {"IPS32x", 2}, {"BPS", 0},   {"UPS1", 0},
                                                 {"PATCHEOF", 1}, {"IPS32EEOF", 2}};
    for (const auto& [head, kind] : kinds)
        EXPECT_EQ(ips_detect_format(reinterpret_cast<const uint8_t*>(head.data()), head.size()), kind) << head;
    // A null pointer has to be refused before its claimed length of 8 is believed.
    EXPECT_EQ(ips_detect_format(nullptr, 8), 0);
}

TEST(LauncherPatches, BpsTargetCopyRepeatsTheByteJustWritten)
{
    // target read "A", then a target copy of 7 bytes from offset 0.
    std::string body = "BPS1";
    // In BPS the top bit marks the last byte of a number, so a value below 128 is the single byte
    // 0x80 | value.
    body += char(0x80);  // source size 0
    body += char(0x88);  // target size 8
    body += char(0x80);  // no metadata
    // An action number holds the length less one above two command bits. Command 1 is a target
    // read, which takes its bytes from the patch, and the length here is 0 + 1.
    body += char(0x80 | ((0 << 2) | 1));
    body += 'A';
    // Length 7 and command 3, a target copy: (6 << 2) | 3 is 27, stored as 0x9B.
    body += char(0x80 | ((6 << 2) | 3));
    // When the copy starts, one byte of output exists and seven are wanted from offset 0. It must
    // go byte by byte, each step reading what the step before wrote; a block copy would read bytes
    // that are not there yet.
    body += char(0x80);  // offset +0
    auto le = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    // The footer is three little-endian CRC-32 values: the source, which is empty here, the
    // target, and then the patch.
    body += le(tolvikui_crc32_compute(nullptr, 0)) + le(tolvikui_crc32_compute("AAAAAAAA", 8));
    // The last checksum covers everything before it, the other two included, so it has to be
    // computed and appended last.
    body += le(tolvikui_crc32_compute(body.data(), body.size()));
    const Patched p = patch_with("", body);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.bytes, "AAAAAAAA");

    // A target read past the target's size is refused even when every checksum matches what it would keep.
    auto sealed = [&](const std::string& commands, const std::string& target) {
        // Wraps commands in a correct header and footer for an empty source. The target size is
        // put into one byte, which works for targets shorter than 128 bytes.
        std::string b = std::string("BPS1") + char(0x80) + char(0x80 | target.size()) + char(0x80) + commands;
        b += le(tolvikui_crc32_compute(nullptr, 0)) + le(tolvikui_crc32_compute(target.data(), target.size()));
        return b + le(tolvikui_crc32_compute(b.data(), b.size()));
    };
    EXPECT_TRUE(patch_with("", sealed(std::string(1, char(0x80 | (0 << 2) | 1)) + "A", "A")).ok);
    // Four letters, three one-byte numbers and a 12-byte footer make 19 bytes.
    EXPECT_TRUE(patch_with("", sealed("", "")).ok) << "the smallest patch: no commands, nothing written";
    const std::string read_a = std::string(1, char(0x80 | (0 << 2) | 1)) + "A";
    const std::string read_bc = std::string(1, char(0x80 | (1 << 2) | 1)) + "BC";
    // "A" and "BC" together are three bytes for a declared target of two. The checksum is that of
    // "AB", the result of cutting the read short, so a reader that truncated would wrongly accept.
    EXPECT_FALSE(patch_with("", sealed(read_a + read_bc, "AB")).ok) << "past the target";
}

// BPS stores its checksums least significant byte first, the opposite of the order be() writes for
// IPS.
std::string le32s(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
uint32_t crc_of(const std::string& s) { return tolvikui_crc32_compute(s.data(), s.size()); }

// A number as BPS writes it, least significant group first.
std::string bps_number(uint64_t n)
{
    std::string out;
    for (;;) {
        const char x = char(n & 0x7F);
        n >>= 7;
        if (n == 0) return out + char(0x80 | x);
        out += x;
        // Each further byte stands for a value one higher than its bits say, so no number has two
        // spellings. 127 is FF, 128 is 00 80, 16511 is 7F FF and 16512 is the first to need three
        // bytes: 00 00 80.
        n -= 1;
    }
}
// The commands are 0 source read, 1 target read, 2 source copy and 3 target copy. The length must
// be at least 1, because the stored value is length - 1 and would wrap for 0.
std::string bps_action(unsigned command, uint64_t length) { return bps_number(((length - 1) << 2) | command); }
// The sign sits in the lowest bit and the distance above it: +5 is stored as 10 and -8 as 17. A
// copy's offset moves that command's own cursor from where its last copy ended; it is not a
// position in the file.
std::string bps_offset(int64_t d) { return bps_number(uint64_t(d < 0 ? -d : d) << 1 | (d < 0 ? 1 : 0)); }

// A whole patch from `src` to `target`: header, metadata, the actions, and the three checksums.
std::string bps_patch(const std::string& src, const std::string& target, const std::string& actions,
                      const std::string& meta = "")
{
    // The order is fixed by the format: the magic, source size, target size, metadata size, the
    // metadata, then the actions. The target is used for its size and checksum, so the tests can
    // pair it with actions that do not produce it.
    std::string b = "BPS1" + bps_number(src.size()) + bps_number(target.size()) + bps_number(meta.size()) + meta + actions;
    b += le32s(crc_of(src)) + le32s(crc_of(target));
    return b + le32s(crc_of(b));
}

// The bytes placed right before a page nobody may read, so that any read past
// their end faults.
class Guarded {
public:
    // Lays the bytes out so that the one after the last is the first byte of the unreadable page.
    explicit Guarded(const std::string& bytes)
    {
        const size_t page = size_t(::sysconf(_SC_PAGESIZE));
        // One page more than the division gives makes room for the remainder, and one more is the
        // guard. With 4096-byte pages, 10 bytes take two pages; exactly 4096 bytes take three, of
        // which the first stays unused.
        span_ = (bytes.size() / page + 2) * page;
        base_ = static_cast<uint8_t*>(::mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ::mprotect(base_ + span_ - page, page, PROT_NONE);
        // The data is aligned to its end, not its start, so even an overrun of one byte touches
        // the guard page.
        data_ = base_ + span_ - page - bytes.size();
        std::memcpy(data_, bytes.data(), bytes.size());
        size_ = bytes.size();
    }
    // The whole mapping is released from its base, guard page included; data_ points into the
    // middle and could not be used for this.
    ~Guarded() { ::munmap(base_, span_); }
    const uint8_t* data() const { return data_; }
    size_t size() const { return size_; }

private:
    uint8_t* base_ = nullptr;
    uint8_t* data_ = nullptr;
    size_t span_ = 0, size_ = 0;
};

// Short and cut patches are read up to their last byte and no further.
TEST(LauncherPatches, NoReadGoesPastThePatch)
{
    // Each head is a beginning of a known magic, so a detector that compared the full magic before
    // looking at the length would step onto the guard page.
    for (const std::string& head : {std::string("BPS"), std::string("PATC"), std::string("IPS3"), std::string("PA")}) {
        const Guarded g(head);
        EXPECT_EQ(ips_detect_format(g.data(), g.size()), 0) << head;
    }
    const std::string src(16, '\x01');
    const auto* s8 = reinterpret_cast<const uint8_t*>(src.data());
    // The cuts end after the magic, in a size field, in record data and in a run record, and one
    // claims 200 bytes where two remain. In the last, the record is whole and two bytes follow,
    // too few for another offset; that is accepted, unlike the three-byte "EOX" in the edge cases.
    const std::pair<std::string, int> cuts[] = {{"PATC", 0},
                                                {"PATCH", 0},
                                                {"PATCH" + be(1, 3) + "\x01", 0},
                                                {"PATCH" + be(1, 3) + be(3, 2) + "ab", 0},
                                                {"PATCH" + be(1, 3) + be(0, 2) + "\x01", 0},
                                                {"IPS32" + be(1, 4) + be(200, 2) + "ab", 0},
                                                {"PATCH" + be(1, 3) + be(1, 2) + "a" + "EO", 1}};
    for (const auto& [cut, want] : cuts) {
        const Guarded g(cut);
        uint8_t* out = nullptr;
        size_t len = 0;
        EXPECT_EQ(rom_patch_apply(s8, src.size(), g.data(), g.size(), &out, &len), want) << cut.size();
        // One free serves both outcomes, because a refused patch leaves out null.
        std::free(out);
    }
}

// Every BPS action within its bounds, each bound crossed by one byte, and a
// refused patch leaves the outputs as they were.
TEST(LauncherPatches, BpsActionsStayInsideTheirBounds)
{
    const std::string src = "0123456789";
    const std::string copies =
        bps_action(2, 4) + bps_offset(5) + bps_action(2, 4) + bps_offset(-8) + bps_action(0, 2) + bps_action(1, 2) + "xy";
    // "5678" from +5, "1234" from 9 - 8, then the source at the output position (8, 9), then "xy".
    const Patched p = patch_with(src, bps_patch(src, "5678123489xy", copies, "meta"));
    // The source cursor starts at 0. It moves +5 and reads 5 to 8, which leaves it at 9; -8 then
    // takes it to 1. The four metadata bytes have to be stepped over before the first action is
    // read.
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.bytes, "5678123489xy");
    EXPECT_EQ(patch_with(src, bps_patch(src, "", "")).bytes, "") << "an empty target";
    // Offset 9 with length 1 ends exactly at the source's size of 10, the furthest a source copy
    // may reach.
    EXPECT_EQ(patch_with(src, bps_patch(src, "9", bps_action(2, 1) + bps_offset(9))).bytes, "9") << "the last byte";
    EXPECT_EQ(patch_with(src, bps_patch(src, "aaaa", bps_action(1, 1) + "a" + bps_action(3, 3) + bps_offset(0))).bytes,
              "aaaa");

    struct Case {
        const char* what;
        std::string patch;
    };
    const std::string target12 = src + "ab";
    // Thirty bytes of metadata are declared while one byte and the footer follow. The checksums
    // are computed correctly afterwards, so the size is the only thing wrong.
    std::string meta_too_long = "BPS1" + bps_number(10) + bps_number(1) + bps_number(30) + "m";
    meta_too_long += le32s(crc_of(src)) + le32s(crc_of("0"));
    meta_too_long += le32s(crc_of(meta_too_long));
    // Each patch carries a valid source checksum and patch checksum, so the refusal has to come
    // from the bound its label names. Limits are passed by as little as possible: a copy from
    // offset 10 in a ten-byte source starts exactly at its end.
    const Case refused[] = {
        {"source read past the source", bps_patch(src, target12, bps_action(0, 12))},
        {"target read past the patch", bps_patch(src, "01", bps_action(1, 2) + "0")},
        {"source copy before the start", bps_patch(src, "0", bps_action(2, 1) + bps_offset(-1))},
        {"source copy past the end", bps_patch(src, "8901", bps_action(2, 4) + bps_offset(8))},
        {"source copy from past the end", bps_patch(src, "9", bps_action(2, 1) + bps_offset(10))},
        {"target copy of nothing written", bps_patch(src, "0", bps_action(3, 1) + bps_offset(0))},
        {"target copy ahead of the output",
         bps_patch(src, "aa", bps_action(1, 1) + "a" + bps_action(3, 1) + bps_offset(1))},
        {"an action past the target", bps_patch(src, "0", bps_action(0, 2))},
        {"a byte left before the footer", bps_patch(src, "0", bps_action(0, 1) + "z")},
        {"metadata past the patch", meta_too_long},
        {"a copy offset cut short", bps_patch(src, "0", bps_action(2, 1) + std::string(1, '\x01'))},
    };
    for (const Case& c : refused) {
        // The outputs start with recognisable values. The variable's own address is not null and
        // cannot be a block from the allocator, so a refusal that cleared or replaced it would
        // show. Nothing is freed, as a refusal hands over no memory.
        uint8_t* out = reinterpret_cast<uint8_t*>(&out);
        size_t len = 77;
        EXPECT_EQ(rom_patch_apply(reinterpret_cast<const uint8_t*>(src.data()), src.size(),
                                  reinterpret_cast<const uint8_t*>(c.patch.data()), c.patch.size(), &out, &len),
                  0)
            << c.what;
        EXPECT_EQ(out, reinterpret_cast<uint8_t*>(&out)) << c.what;
        EXPECT_EQ(len, 77u) << c.what;
    }
    // Each cursor is its own: a source copy back to exactly 0, a target copy from the start, a positive move on.
    const std::string mixed = bps_action(2, 2) + bps_offset(6) + bps_action(3, 2) + bps_offset(0) + bps_action(2, 1) +
                              bps_offset(-8) + bps_action(2, 1) + bps_offset(2);
    // Source +6 reads "67" and leaves that cursor at 8; the target copy repeats "67" from output
    // offset 0; source -8 returns to 0 and reads "0", leaving 1; source +2 reads index 3. Had the
    // target copy moved the source cursor, the last two bytes would differ.
    EXPECT_EQ(patch_with(src, bps_patch(src, "676703", mixed)).bytes, "676703");
    // After "ab", the copy starts at output offset 1 and reads 'b', then reads at offset 2 the 'b'
    // it has just written.
    EXPECT_EQ(patch_with(src, bps_patch(src, "abbb", bps_action(1, 2) + "ab" + bps_action(3, 2) + bps_offset(1))).bytes,
              "abbb")
        << "a target copy from past the output's start";
    // The source's length and checksum are checked even where no action reads it, and so is the metadata.
    std::string short_source = "BPS1" + bps_number(9) + bps_number(1) + bps_number(0) + bps_action(1, 1) + "x";
    // The checksum is that of the real ten-byte source, so the declared length of 9 is the one
    // mismatch.
    short_source += le32s(crc_of(src)) + le32s(crc_of("x"));
    short_source += le32s(crc_of(short_source));
    EXPECT_FALSE(patch_with(src, short_source).ok) << "a declared source length of 9";
    // A target read takes its bytes from the patch, so the result does not depend on the source,
    // yet the source must still match.
    const std::string reads_nothing = bps_patch(src, "xy", bps_action(1, 2) + "xy");
    EXPECT_TRUE(patch_with(src, reads_nothing).ok);
    EXPECT_FALSE(patch_with("0123456780", reads_nothing).ok) << "another source of the same length";
    std::string meta_changed = bps_patch(src, "0", bps_action(0, 1), "meta");
    // The magic takes indexes 0 to 3 and the three one-byte sizes 4 to 6, so the metadata begins
    // at 7. Metadata does not affect the output, which leaves the patch's own checksum to notice
    // the change.
    meta_changed[7] ^= 1;  // inside the metadata, after the three header numbers
    EXPECT_FALSE(patch_with(src, meta_changed).ok);
    // A metadata size that wraps the position round to its own last byte.
    std::string wrapped = "BPS1" + bps_number(1) + bps_number(1) + bps_number(UINT64_MAX);
    // The sizes end at position 4 + 1 + 1 + 10 = 16, and adding 2^64 - 1 wraps to 15, the last
    // byte of the metadata size. That byte is 0x80, which read as an action is a one-byte source
    // read giving "Z". Without a bound that survives wrapping, the patch would match all three
    // checksums.
    wrapped += le32s(crc_of("Z")) + le32s(crc_of("Z"));
    wrapped += le32s(crc_of(wrapped));
    EXPECT_FALSE(patch_with("Z", wrapped).ok);
    // Header numbers that never end.
    std::string endless = "BPS1" + std::string(3, '\0');
    // With its footer the patch is 19 bytes, the smallest valid length, so a length check alone
    // would let it through.
    endless += le32s(crc_of(src)) + le32s(crc_of(""));
    endless += le32s(crc_of(endless));
    {
        // A non-null address that no allocation can return, together with a length of 5, shows
        // whether the refused call writes to its outputs.
        uint8_t* out = reinterpret_cast<uint8_t*>(&endless);
        size_t len = 5;
        EXPECT_EQ(bps_apply(reinterpret_cast<const uint8_t*>(src.data()), src.size(),
                            reinterpret_cast<const uint8_t*>(endless.data()), endless.size(), &out, &len),
                  0);
        EXPECT_EQ(len, 5u);
    }
    // Reads past the source or the patch end at a guard page: refused, never read.
    {
        const Guarded guarded_src(src);
        // The read asks for 12 bytes of a ten-byte source. The target size is 12 as well, so the
        // output has room and the source's end is the limit that counts.
        const std::string past = bps_patch(src, src + "ab", bps_action(0, 12));
        uint8_t* out = nullptr;
        size_t len = 0;
        EXPECT_EQ(bps_apply(guarded_src.data(), guarded_src.size(), reinterpret_cast<const uint8_t*>(past.data()),
                            past.size(), &out, &len),
                  0);
        // A target read of 5000 bytes with no data behind it: the footer follows at once, and
        // reading on would run into the guard page.
        std::string huge_read = "BPS1" + bps_number(10) + bps_number(5000) + bps_number(0) + bps_action(1, 5000);
        huge_read += le32s(crc_of(src)) + le32s(0);
        huge_read += le32s(crc_of(huge_read));
        const Guarded guarded_patch(huge_read);
        EXPECT_EQ(bps_apply(reinterpret_cast<const uint8_t*>(src.data()), src.size(), guarded_patch.data(),
                            guarded_patch.size(), &out, &len),
                  0);
        // A target read longer than what is left before the footer, reaching past the patch's end.
        std::string into_footer = "BPS1" + bps_number(10) + bps_number(15) + bps_number(0) + bps_action(1, 15);
        // Just the 12 footer bytes follow the action, so a read of 15 would go three bytes past
        // the patch.
        into_footer += le32s(crc_of(src)) + le32s(0);
        into_footer += le32s(crc_of(into_footer));
        const Guarded guarded_footer(into_footer);
        EXPECT_EQ(bps_apply(reinterpret_cast<const uint8_t*>(src.data()), src.size(), guarded_footer.data(),
                            guarded_footer.size(), &out, &len),
                  0);
        // One copy starts inside the source and runs two bytes over its end; the other starts at
        // 11, already beyond it. Checking the start or the length alone would miss one of them.
        for (const std::string& copy : {bps_action(2, 4) + bps_offset(8), bps_action(2, 1) + bps_offset(11)}) {
            const std::string patch = bps_patch(src, "8901", copy);
            EXPECT_EQ(bps_apply(guarded_src.data(), guarded_src.size(), reinterpret_cast<const uint8_t*>(patch.data()),
                                patch.size(), &out, &len),
                      0);
        }
    }

    // Every checksum right but the target's.
    std::string wrong = "BPS1" + bps_number(10) + bps_number(1) + bps_number(0) + bps_action(0, 1);
    // The action yields "0" while the target checksum is that of "1", so the mismatch can be found
    // only after the output has been built.
    wrong += le32s(crc_of(src)) + le32s(crc_of("1"));
    wrong += le32s(crc_of(wrong));
    EXPECT_FALSE(patch_with(src, wrong).ok);

    // Missing pieces of the call itself.
    const std::string ok = bps_patch(src, "0", bps_action(0, 1));
    const auto* s8 = reinterpret_cast<const uint8_t*>(src.data());
    const auto* p8 = reinterpret_cast<const uint8_t*>(ok.data());
    uint8_t* out = nullptr;
    size_t len = 0;
    // The complete call succeeds first, which ties each refusal below to the one argument that
    // differs.
    EXPECT_EQ(bps_apply(s8, src.size(), p8, ok.size(), &out, &len), 1);
    std::free(out);
    EXPECT_EQ(bps_apply(s8, src.size(), p8, ok.size(), nullptr, &len), 0);
    EXPECT_EQ(bps_apply(s8, src.size(), p8, ok.size(), &out, nullptr), 0);
    // A null source with a length of ten is refused. ips_apply treats a null source of length zero
    // as an empty one.
    EXPECT_EQ(bps_apply(nullptr, src.size(), p8, ok.size(), &out, &len), 0);
    EXPECT_EQ(bps_apply(s8, src.size(), nullptr, ok.size(), &out, &len), 0);
    // 18 is one less than the magic, three one-byte numbers and the 12-byte footer.
    EXPECT_EQ(bps_apply(s8, src.size(), p8, 18, &out, &len), 0) << "shorter than any patch";
    // The old patch checksum is cut off and computed again after the magic is changed, so the
    // magic is the only reason left to refuse.
    std::string other_kind = ok.substr(0, ok.size() - 4);
    other_kind.replace(0, 4, "BPS2");
    other_kind += le32s(crc_of(other_kind));
    EXPECT_EQ(bps_apply(s8, src.size(), reinterpret_cast<const uint8_t*>(other_kind.data()), other_kind.size(), &out, &len),
              0);
}

TEST(LauncherPatches, BpsNumbersAndIpsGrowth)
{
    // Up to the largest: nine groups, or ten with a last byte of exactly 0x80.
    for (uint64_t v : {uint64_t(0), uint64_t(1), uint64_t(127), uint64_t(128), uint64_t(16511), uint64_t(16512),
                       uint64_t(1) << 32, (uint64_t(1) << 56) + 3, uint64_t(1) << 62, (uint64_t(1) << 63) - 1,
                       uint64_t(1) << 63, uint64_t(3) << 62, UINT64_MAX}) {
        // The values lie on both sides of the points where the encoding grows a byte, such as 127
        // and 128 or 16511 and 16512. The text behind the number shows that the reader stops at
        // the byte with the end bit.
        const std::string n = bps_number(v) + "tail";
        size_t pos = 0;
        // Starting from 7 makes sure a result of 0 was really stored.
        uint64_t got = 7;
        ASSERT_EQ(bps_read_number(reinterpret_cast<const uint8_t*>(n.data()), n.size(), &pos, &got), 1) << v;
        EXPECT_EQ(got, v);
        EXPECT_EQ(pos, n.size() - 4) << v;
        pos = 0;
        // Dropping "tail" and the last byte leaves bytes without an end bit, or none at all for
        // values below 128. A failed read must leave the position where it was.
        EXPECT_EQ(bps_read_number(reinterpret_cast<const uint8_t*>(n.data()), n.size() - 5, &pos, &got), 0)
            << "cut one byte short: " << v;
        EXPECT_EQ(pos, 0u);
    }
    // Nine groups without an end: a tenth byte of 0x80 gives the top bit, unless the value would not fit in
    // 64 bits; any other tenth byte is refused.
    const std::string nine_zeros = std::string(9, '\0') + '\x80';
    size_t pos = 0;
    uint64_t got = 0;
    EXPECT_EQ(bps_read_number(reinterpret_cast<const uint8_t*>(nine_zeros.data()), nine_zeros.size(), &pos, &got), 1);
    // Every group is zero, but each of the nine continuations adds one unit of the next group: 2^7
    // + 2^14 + ... + 2^63.
    EXPECT_EQ(got, 0x8102040810204080u);
    pos = 0;
    const std::string too_large = std::string(9, '\x7F') + '\x80';
    EXPECT_EQ(bps_read_number(reinterpret_cast<const uint8_t*>(too_large.data()), too_large.size(), &pos, &got), 0);
    // This is the encoding of exactly one more than UINT64_MAX, so the overflow test is tried
    // right at its edge.
    const std::string two_to_64 = std::string(1, '\0') + std::string(1, '\x7F') + std::string(7, '\x7E') + '\x80';
    EXPECT_EQ(bps_read_number(reinterpret_cast<const uint8_t*>(two_to_64.data()), two_to_64.size(), &pos, &got), 0)
        << "2^64 does not fit";
    std::string largest = bps_number(UINT64_MAX);
    ASSERT_EQ(largest.size(), 10u);
    // The tenth byte has room for the end bit and nothing else: a data bit there would lie beyond
    // 64 bits, and without the end bit an eleventh byte would be needed.
    largest.back() = char(0x81);
    EXPECT_EQ(bps_read_number(reinterpret_cast<const uint8_t*>(largest.data()), largest.size(), &pos, &got), 0);
    largest.back() = char(0x00);
    EXPECT_EQ(bps_read_number(reinterpret_cast<const uint8_t*>(largest.data()), largest.size(), &pos, &got), 0);
    EXPECT_EQ(pos, 0u);

    uint8_t* buf = nullptr;
    size_t cap = 0;
    // Growth starts from a null buffer with capacity 0. The first size is 4096, which is doubled
    // until the request fits.
    ASSERT_EQ(ips_grow(&buf, &cap, 5000), 1);
    EXPECT_EQ(cap, 8192u) << "doubling from 4096";
    ASSERT_NE(buf, nullptr);
    // A request equal to the capacity already fits, so the buffer must be neither moved nor
    // resized.
    uint8_t* const kept = buf;
    EXPECT_EQ(ips_grow(&buf, &cap, 8192), 1);
    EXPECT_EQ(buf, kept);
    EXPECT_EQ(cap, 8192u);
    EXPECT_EQ(ips_grow(&buf, &cap, 8193), 1);
    EXPECT_EQ(cap, 16384u);
    // The request is one more than half the address range, so doubling would pass the largest
    // power of two and wrap to zero. The call has to give up instead of looping, and the old
    // buffer and capacity stay valid for the caller to go on using and to free.
    EXPECT_EQ(ips_grow(&buf, &cap, (SIZE_MAX >> 1) + 2), 0) << "no such allocation";
    EXPECT_EQ(cap, 16384u);
    std::free(buf);
    // A buffer that did not start at 4096 doubles from its own capacity: 100 becomes 200 for a
    // request of 150.
    buf = static_cast<uint8_t*>(std::malloc(100));
    cap = 100;
    EXPECT_EQ(ips_grow(&buf, &cap, 150), 1);
    EXPECT_EQ(cap, 200u);
    EXPECT_EQ(ips_grow(&buf, &cap, 400), 1);
    EXPECT_EQ(cap, 400u) << "exactly one doubling";
    std::free(buf);
}

// IPS records on an empty source, runs that only lengthen the output, and an
// IPS32 offset that an IPS patch would read as its end marker.
TEST(LauncherPatches, IpsRecordsGrowTheOutputAndMissingPiecesAreRefused)
{
    const Patched fresh = patch_with("", "PATCH" + be(2, 3) + be(3, 2) + "abc" + "EOF");
    ASSERT_TRUE(fresh.ok);
    // The explicit length is needed because the expected text begins with zero bytes: offset 2 in
    // an empty output leaves two of them before "abc".
    EXPECT_EQ(fresh.bytes, std::string("\0\0abc", 5));
    const std::string src(16, '\x01');
    // A run at offset 100 with a count of zero. It writes none of its fill byte, yet the output is
    // extended to the offset: 16 source bytes and 84 zeros.
    const Patched lengthened = patch_with(src, "PATCH" + be(100, 3) + be(0, 2) + be(0, 2) + "Z" + "EOF");
    ASSERT_TRUE(lengthened.ok);
    EXPECT_EQ(lengthened.bytes, src + std::string(84, '\0'));
    const Patched inside = patch_with(src, "PATCH" + be(15, 3) + be(1, 2) + "Q" + "EOF");
    EXPECT_EQ(inside.bytes, src.substr(0, 15) + "Q");
    // Offset 16 is exactly the source's length, so the data is appended without a gap.
    const Patched at_end = patch_with(src, "PATCH" + be(16, 3) + be(2, 2) + "QR" + "EOF");
    EXPECT_EQ(at_end.bytes, src + "QR");
    // 0x454F46 is the letters "EOF". In IPS32 the offset is four bytes wide and the marker is
    // "EEOF", so this must be read as a place to write. The second record goes back to a lower
    // offset, so the output must not shrink to that record's end.
    const Patched wide = patch_with(src, "IPS32" + be(0x454F46, 4) + be(1, 2) + "W" + be(17, 4) + be(0, 2) + be(2, 2) +
                                             "V" + "EEOF");
    ASSERT_TRUE(wide.ok);
    ASSERT_EQ(wide.bytes.size(), 0x454F47u);
    // Byte 16 belongs to the gap and is zero; the run fills 17 and 18.
    EXPECT_EQ(wide.bytes.substr(16, 3), std::string("\0VV", 3));
    EXPECT_EQ(wide.bytes.back(), 'W');
    EXPECT_EQ(patch_with(src, "IPS32" + be(1, 4) + be(1, 2) + "W").bytes[1], 'W') << "no end marker";
    EXPECT_EQ(patch_with(src, "IPS32EEOF").bytes, src);
    // Cut inside a record: the size field, the data, and after "EOF" nothing is read.
    EXPECT_FALSE(patch_with(src, "PATCH" + be(1, 3) + "\x01").ok);
    EXPECT_FALSE(patch_with(src, "PATCH" + be(1, 3) + be(3, 2) + "ab").ok);
    // Once the end marker is met, trailing bytes do not matter.
    EXPECT_TRUE(patch_with(src, "PATCH" + be(1, 3) + be(1, 2) + "a" + "EOF" + "junk").ok);

    const std::string patch = "PATCH" + be(1, 3) + be(1, 2) + "a" + "EOF";
    const auto* s8 = reinterpret_cast<const uint8_t*>(src.data());
    const auto* p8 = reinterpret_cast<const uint8_t*>(patch.data());
    uint8_t* out = nullptr;
    size_t len = 0;
    EXPECT_EQ(ips_apply(s8, src.size(), p8, patch.size(), nullptr, &len), 0);
    EXPECT_EQ(ips_apply(s8, src.size(), p8, patch.size(), &out, nullptr), 0);
    EXPECT_EQ(ips_apply(nullptr, src.size(), p8, patch.size(), &out, &len), 0);
    EXPECT_EQ(ips_apply(s8, src.size(), nullptr, patch.size(), &out, &len), 0);
    EXPECT_EQ(ips_apply(s8, src.size(), p8, 4, &out, &len), 0);
    // None of the refused calls may touch the outputs, which still hold their starting values.
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(len, 0u);
    // The length of 2 is one zero byte for the gap at index 0 and the 'a' at index 1.
    EXPECT_EQ(ips_apply(nullptr, 0, p8, patch.size(), &out, &len), 1) << "no source at all is an empty one";
    EXPECT_EQ(len, 2u);
    std::free(out);
}

TEST(LauncherCardFormatter, NewCardReadsValidAndAnExistingCardIsNeverTouched)
{
    TempTree tree;
    const auto card = tree.path("card.mcd");
    // The card is the player's file like any other: read-write for everyone the umask lets through.
    const mode_t old_mask = ::umask(0);
    // The umask is cleared for this call alone, so the mode checked below is what the formatter
    // asked for. It is put back before an assertion can end the test, because the mask belongs to
    // the whole process.
    const int made = tolvikui_memcard_format_file(card.c_str());
    ::umask(old_mask);
    ASSERT_EQ(made, 0);
    struct stat st {};
    ASSERT_EQ(::stat(card.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_EQ(run_output(kTools + "card " + quoted(card)), "free 15\n");
    const std::string formatted = TempTree::read(card);
    EXPECT_EQ(uint8_t(formatted[127]), 0x0E);
    // 8064 is 63 * 128, so the last 128 bytes of the first 8192 must repeat the opening 128.
    EXPECT_EQ(formatted.substr(8064, 128), formatted.substr(0, 128));

    // The contents are arbitrary bytes, not a formatted card, and the file must still be refused
    // and left as it is. What counts is that it exists.
    const std::string saved = bytes_of(131072, 3);
    tree.write("saved.mcd", saved);
    EXPECT_EQ(tolvikui_memcard_format_file(tree.path("saved.mcd").c_str()), -1);
    EXPECT_TRUE(TempTree::read(tree.path("saved.mcd")) == saved);
    EXPECT_EQ(tolvikui_memcard_format_file(""), -1);
    EXPECT_EQ(tolvikui_memcard_format_file(nullptr), -1);
    EXPECT_EQ(tolvikui_memcard_format_file(tree.path("no/such/folder/card.mcd").c_str()), -1);
    // No temporary is left behind by either failure.
    size_t files = 0;
    // The folder is listed without descending, and each comparison adds 0 or 1. The two files are
    // the new card and the saved one.
    for (auto& e : std::filesystem::directory_iterator(tree.root())) files += e.is_regular_file();
    EXPECT_EQ(files, 2u);
}

// A cartridge game's launcher model over real files: its ROM patch prepared into
// the cache, its battery save imported and cleared, its MSU-1 patch and its
// progress password.
struct CartModel {
    // The members are initialised in this order, and later ones use earlier ones: the digest needs
    // the ROM, the digest list needs the digest, and the cache folder needs the tree.
    TempTree tree;
    std::string rom = bytes_of(65536, 5);
    std::string rom_sha1 = sha1_hex(rom);
    // The pointer goes into rom_sha1's own storage, so that string must stay unchanged while the
    // game info refers to it.
    const char* sha1_list[1] = {rom_sha1.c_str()};
    TolvikLauncherCGameInfo g{};
    std::unique_ptr<LauncherModel> m = std::make_unique<LauncherModel>();
    // The closing slash is deliberate: the cache-name test checks that the model does not add a
    // second one.
    std::string cache = tree.mkdir("cache").string() + "/";
    // Taken while members are initialised, before the constructor's body changes the working
    // folder.
    std::filesystem::path old_cwd = std::filesystem::current_path();

    // The model's side files land in the tree.
    CartModel()
    {
        // A relative file name used by the model now resolves inside the tree.
        std::filesystem::current_path(tree.root());
        lm_set_exe_dir(tree.mkdir("exe").c_str());
        g.title = "Cart";
        g.system_name = "SUPER NINTENDO";
        g.expected_sha1 = sha1_list;
        g.expected_sha1_count = 1;
        g.rom_patch_offered = 1;
        g.rom_patch_cache_dir = cache.c_str();
    }
    // The working folder and the executable folder are process-wide, so both are reset for the
    // tests that follow. A destructor's body runs before its members go, so the process has left
    // the tree before tree itself is destroyed.
    ~CartModel()
    {
        std::filesystem::current_path(old_cwd);
        lm_set_exe_dir("");
    }
    void open(const std::string& name)
    {
        // A fresh model replaces the old one and destroys it, so a raw pointer taken from m before
        // this call is dead afterwards. Tests that open more than once fetch c.m.get() again.
        m = std::make_unique<LauncherModel>();
        // The game info is handed over here, so a test sets its fields in g beforehand; later
        // changes are made on the model itself.
        launcher_model_init(m.get(), nullptr, &g, tree.write(name, rom).c_str());
        // The ROM must be accepted as the expected one before anything else is tested. A failure
        // ends this function but not the test that called it.
        ASSERT_EQ(m->file_verdict, 1);
    }
    // An IPS patch from the independent writer that turns the ROM into `to`.
    std::string patch_to(const std::string& to, const std::string& name)
    {
        // The two input names are reused by each call, so an earlier patch survives but its inputs
        // do not.
        tree.write("from.bin", rom);
        tree.write("to.bin", to);
        // This uses EXPECT because ASSERT cannot be used in a function that returns a value.
        EXPECT_EQ(std::system((kTools + "ips " + quoted(tree.path("from.bin")) + " " + quoted(tree.path("to.bin")) + " " +
                               quoted(tree.path(name)))
                                  .c_str()),
                  0);
        return tree.path(name).string();
    }
};

TEST(LauncherModelSaves, NewMemoryCardIsFormattedAndSelectedOrRefused)
{
    CartModel c;
    c.open("game.sfc");
    LauncherModel* m = c.m.get();
    const auto card = c.tree.path("new.mcd");
    ASSERT_TRUE(launcher_model_new_memcard(m, 1, card.c_str()));
    EXPECT_STREQ(m->settings.memcard_path[1], card.c_str());
    // The mark records that the card was made by this launcher. The block mask relies on it when
    // no probe is available.
    EXPECT_EQ(m->card_created[1], 1);
    EXPECT_EQ(run_output(kTools + "card " + quoted(card)), "free 15\n");

    // A card that exists is never formatted over, and a refusal selects nothing.
    EXPECT_FALSE(launcher_model_new_memcard(m, 0, card.c_str()));
    EXPECT_STREQ(m->settings.memcard_path[0], "");
    EXPECT_EQ(m->card_created[0], 0);
    // There are two card slots, 0 and 1, so slot 2 is refused.
    EXPECT_FALSE(launcher_model_new_memcard(m, 2, c.tree.path("other.mcd").c_str()));
    EXPECT_EQ(launcher_model_start_from_available(m), 0) << "a cartridge offers no start-from choice";
}

TEST(LauncherModelSaves, RomPatchIsPreparedIntoTheCacheNamedByBothDigests)
{
    CartModel c;
    c.open("game.sfc");
    LauncherModel* m = c.m.get();
    // Not applied: the source itself is what starts.
    EXPECT_EQ(launcher_model_prepare_rom_patch(m), 1);
    // Preparing without a patch still succeeds and records the ROM in use as the source, so a
    // start needs no special case for unpatched games.
    EXPECT_STREQ(m->settings.rom_patch_source, m->file_path);
    // Switching on without a patch file leaves the choice off and explains why.
    launcher_model_toggle_rom_patch(m);
    EXPECT_EQ(m->settings.rom_patch_apply, 0);
    EXPECT_STREQ(m->rom_patch_message, "Select a patch file first.");

    std::string patched = c.rom;
    std::memset(patched.data() + 300, 0x77, 40);
    const std::string patch = c.patch_to(patched, "fix.ips");
    launcher_model_set_rom_patch(m, patch.c_str());
    // Choosing a patch file also switches it on and clears the message left by the failed toggle.
    EXPECT_EQ(m->settings.rom_patch_apply, 1);
    EXPECT_EQ(m->rom_patch_message[0], 0);
    ASSERT_EQ(launcher_model_prepare_rom_patch(m), 1) << m->rom_patch_message;
    // The second digest is that of the patch file, not of the result, so the name can be worked
    // out before patching, and another ROM or another patch gives another file.
    const std::string cached = c.cache + c.rom_sha1 + "-" + sha1_hex(TempTree::read(patch)) + ".sfc";
    EXPECT_EQ(m->patched_rom_path, cached) << "the folder's slash is not doubled";
    EXPECT_TRUE(TempTree::read(cached) == patched);
    EXPECT_STREQ(m->patched_rom_sha1, sha1_hex(patched).c_str());
    EXPECT_STREQ(m->settings.patched_sha1, sha1_hex(patched).c_str());
    c.tree.write("patched.bin", patched);
    // The tool's output ends with a newline, so one is added to the stored text before comparing.
    EXPECT_EQ(std::string(m->settings.patched_crc32) + "\n", run_output(kTools + "crc32 " + quoted(c.tree.path("patched.bin"))));
    EXPECT_STREQ(m->rom_patch_message, "Patch prepared and checksum-verified.");

    // A patch release other than the one the game was built for, and a patch of another source.
    const std::string other = std::string(40, '0');
    // Forty zeros have the form of a digest but do not match the patched ROM. The check needs the
    // finished result, since the release is identified by what the patch produces.
    m->expected_patched_sha1 = other.c_str();
    EXPECT_EQ(launcher_model_prepare_rom_patch(m), 0);
    EXPECT_STREQ(m->rom_patch_message, "This executable was built for a different patch release.");
    // The demand is withdrawn so that the failures below have their own causes.
    m->expected_patched_sha1 = nullptr;
    // The magic is right but nothing follows it, so the file is read successfully and then
    // rejected as a patch.
    c.tree.write("foreign.bps", "BPS1");
    launcher_model_set_rom_patch(m, c.tree.path("foreign.bps").c_str());
    EXPECT_EQ(launcher_model_prepare_rom_patch(m), 0);
    EXPECT_STREQ(m->rom_patch_message, "Patch rejected: wrong source, invalid data, or checksum failure.");
    // The choice is taken without looking at the file; the missing file is reported when it is
    // prepared.
    launcher_model_set_rom_patch(m, c.tree.path("missing.ips").c_str());
    EXPECT_EQ(launcher_model_prepare_rom_patch(m), 0);
    EXPECT_STREQ(m->rom_patch_message, "Could not read the source ROM or patch file.");
    // PLAY waits while applying a patch is asked for without a patch file.
    m->settings.rom_patch_path[0] = '\0';
    EXPECT_EQ(m->settings.rom_patch_apply, 1);
    EXPECT_EQ(launcher_model_can_launch(m), 0);
    launcher_model_clear_rom_patch(m);
    EXPECT_EQ(m->rom_patch_message[0], 0) << "the last failure goes with the patch";
    EXPECT_EQ(m->settings.rom_patch_apply, 0);
    EXPECT_EQ(m->patched_rom_path[0], 0);

    // A ROM without an extension is cached as ".rom"; no cache folder, no patch.
    c.open("plain");
    // Opening "plain" replaced the model, so the test goes through c.m from here instead of m.
    launcher_model_set_rom_patch(c.m.get(), patch.c_str());
    ASSERT_EQ(launcher_model_prepare_rom_patch(c.m.get()), 1);
    EXPECT_EQ(std::string(c.m->patched_rom_path).substr(std::strlen(c.m->patched_rom_path) - 4), ".rom");
    c.m->rom_patch_cache_dir = "";
    EXPECT_EQ(launcher_model_prepare_rom_patch(c.m.get()), 0);
    EXPECT_STREQ(c.m->rom_patch_message, "Patch file or cache directory is unavailable.");
}

TEST(LauncherModelSaves, BatterySaveImportAndClearKeepABackup)
{
    CartModel c;
    const std::string save = c.tree.write("game.srm", "old save").string();
    // The save path must be in the game info before open, which hands it to the model.
    c.g.sram_path = save.c_str();
    c.open("game.sfc");
    const std::string chosen = c.tree.write("other.srm", "imported").string();
    launcher_model_import_sram(c.m.get(), chosen.c_str());
    EXPECT_EQ(TempTree::read(save), "imported");
    // The save being replaced moves to the backup name first, so an import can be undone by hand.
    EXPECT_EQ(TempTree::read(save + ".bak"), "old save");
    launcher_model_clear_sram(c.m.get());
    EXPECT_FALSE(std::filesystem::exists(save));
    // Clearing makes a backup too, in the same file: the earlier "old save" is gone and the backup
    // holds what was just cleared.
    EXPECT_EQ(TempTree::read(save + ".bak"), "imported");
    // Nothing to clear and nothing to import from: the backup stays as it is.
    launcher_model_clear_sram(c.m.get());
    launcher_model_import_sram(c.m.get(), c.tree.path("none.srm").c_str());
    // If an empty clear or a failed import made a backup regardless, the player's last good copy
    // would be lost.
    EXPECT_FALSE(std::filesystem::exists(save));
    EXPECT_EQ(TempTree::read(save + ".bak"), "imported");
}

TEST(LauncherModelSaves, Msu1PatchWritesTheSiblingRomAndSelectsIt)
{
    CartModel c;
    std::string patched = c.rom;
    patched.replace(0, 4, "MSU1");
    const std::string patch = c.patch_to(patched, "msu1.ips");
    c.g.msu1_offered = 1;
    c.g.msu1_patch_path = patch.c_str();
    c.g.has_crc32 = 1;
    // The expected checksum is that of the unpatched ROM. With it and a patch on offer, opening
    // that ROM raises the prompt.
    c.g.expected_crc32 = tolvikui_crc32_compute(c.rom.data(), c.rom.size());
    c.open("game.sfc");
    ASSERT_EQ(c.m->msu1_prompt_open, 1);
    launcher_model_apply_msu1_patch(c.m.get());
    // The patched ROM goes next to the original under its own name, with ".msu1" before the
    // extension.
    const std::string target = c.tree.path("game.msu1.sfc").string();
    EXPECT_TRUE(TempTree::read(target) == patched);
    EXPECT_STREQ(c.m->file_path, target.c_str());
    EXPECT_EQ(c.m->msu1_patched, 1);
    EXPECT_EQ(c.m->msu1_prompt_open, 0) << "the patched ROM asks no more";
}

TEST(LauncherModelSaves, PasswordRecordIsWrittenReadAndChecked)
{
    CartModel c;
    const std::string save = c.tree.path("pw.sav").string();
    c.g.password_save_path = save.c_str();
    c.g.password_offset = 100;
    c.open("game.sfc");
    LauncherModel* m = c.m.get();
    // Spaces, tabs and dashes are passed over wherever they stand. The twelve digits are then
    // shown in three groups of four.
    launcher_model_password_commit(m, " 1234-5678\t-8765 ");
    EXPECT_STREQ(m->password_text, "1234-5678-8765");
    const std::string bytes = TempTree::read(save);
    ASSERT_EQ(bytes.size(), 2048u) << "at least the default size";
    // The record is eight bytes of magic with its closing zero, a version byte, twelve digit bytes
    // and a check byte, 22 in all. The length of 9 is given because the text contains a zero.
    EXPECT_EQ(bytes.substr(100, 9), std::string("QRVPASS\0\x01", 9));
    // The check byte starts as 0x9A xor the first digit and then, for each further digit, is
    // multiplied by 33 modulo 256 and xored with it. Here 0x9A ^ 1 is 0x9B, times 33 leaves 0xFB,
    // and xor 2 gives 0xF9.
    uint8_t x = 0x9A ^ 1;
    for (int d : {2, 3, 4, 5, 6, 7, 8, 8, 7, 6, 5}) x = uint8_t(uint8_t(x * 33) ^ d);
    // 100 for the offset, 8 for the magic, 1 for the version and 12 digits put the check byte at
    // 121.
    EXPECT_EQ(uint8_t(bytes[121]), x);

    // Entries that are not twelve digits 1..8 change nothing.
    for (const char* bad : {"1234-5678-8769", "1234-5678-8760", "1234-5678-876", "1234-5678-87651", "1234-5678-876x"}) {
        launcher_model_password_commit(m, bad);
        EXPECT_TRUE(TempTree::read(save) == bytes) << bad;
        // After a rejected entry the field shows the last accepted password, so what is seen still
        // matches what is saved.
        EXPECT_STREQ(m->password_text, "1234-5678-8765") << bad;
    }
    launcher_model_password_reload(m);
    EXPECT_STREQ(m->password_text, "1234-5678-8765");
    // A record whose magic, version or check byte is wrong shows no password.
    for (int at : {100, 107, 108, 121}) {
        std::string damaged = bytes;
        damaged[at] = char(damaged[at] ^ 3);
        c.tree.write("pw.sav", damaged);
        launcher_model_password_reload(m);
        EXPECT_EQ(m->password_text[0], 0) << at;
    }
}


// The card probe's answer becomes the block mask; without a probe the preview
// masks stand in, and a card made here counts as empty.
TEST(LauncherModelSaves, MemoryCardProbeGivesTheBlockMask)
{
    // The probe is a plain function pointer, so the lambda cannot capture. A static variable can
    // be used inside it without capturing.
    static bool zeroed;
    CartModel c;
    c.g.memcard_inspect = [](const char* path, TolvikLauncherCMemcard* out) {
        const TolvikLauncherCMemcard zero{};
        // Once a probe receives a record that is not cleared, the flag stays false for the calls
        // after it.
        zeroed = zeroed && std::memcmp(out, &zero, sizeof zero) == 0;
        if (std::strstr(path, "fail")) return 0;
        out->formatted = std::strstr(path, "raw") == nullptr;
        // The blocks get the values 1, 4 and 15, which shows that a non-zero value counts as used,
        // not just 1.
        for (int b : {0, 3, 14}) out->block_used[b] = uint8_t(b + 1);
        if (std::strstr(path, "raw")) out->block_used[0] = 0;
        return 1;
    };
    c.open("game.sfc");
    LauncherModel* m = c.m.get();
    // Set after open, immediately before the calls being checked, because the static variable
    // starts as false.
    zeroed = true;
    launcher_model_set_memcard_path(m, 0, "/cards/good.mcd");
    EXPECT_TRUE(zeroed) << "the probe gets a cleared record";
    EXPECT_EQ(m->card_inspected[0], 1);
    EXPECT_EQ(m->card_valid[0], 1);
    // Blocks 0, 3 and 14 give bits 1 + 8 + 0x4000.
    EXPECT_EQ(launcher_model_memcard_blocks_used(m, 0), 0x4009);
    launcher_model_set_memcard_path(m, 1, "/cards/raw.mcd");
    EXPECT_EQ(m->card_valid[1], 0);
    EXPECT_EQ(m->card_inspected[1], 1);
    // An unformatted card still counts as inspected, and its mask is the probe's answer: without
    // block 0 it is 0x4008.
    EXPECT_EQ(launcher_model_memcard_blocks_used(m, 1), 0x4008);
    // A probe that cannot read the card, or no card: nothing inspected, nothing used.
    launcher_model_set_memcard_path(m, 0, "/cards/fail.mcd");
    EXPECT_EQ(m->card_inspected[0], 0);
    EXPECT_EQ(m->card_valid[0], 0);
    // The mask of the card chosen before must not linger once the new one cannot be read.
    EXPECT_EQ(launcher_model_memcard_blocks_used(m, 0), 0);
    launcher_model_set_memcard_path(m, 1, "");
    EXPECT_EQ(m->card_inspected[1], 0);
    EXPECT_EQ(m->card_valid[1], 0);
    EXPECT_EQ(launcher_model_memcard_blocks_used(m, 2), 0);
    EXPECT_EQ(launcher_model_memcard_blocks_used(m, -1), 0);
    {
        // Cards other than 0 and 1, and no model: not a byte changes (card 0 inspected, so its flags are not zeros).
        launcher_model_set_memcard_path(m, 0, "/cards/good.mcd");
        ASSERT_EQ(m->card_inspected[0], 1);
        // The model is compared as raw bytes, which catches a change in a field the test does not
        // name. It works because the calls below must return without writing at all.
        std::vector<char> before(sizeof(LauncherModel));
        std::memcpy(before.data(), m, sizeof(LauncherModel));
        for (int card : {2, -1}) {
            launcher_model_set_memcard_path(m, card, "/cards/good.mcd");
            lm_inspect_memcard(m, card);
            launcher_model_toggle_memcard(m, card);
            EXPECT_FALSE(launcher_model_new_memcard(m, card, c.tree.path("neg.mcd").c_str()));
        }
        EXPECT_EQ(std::memcmp(before.data(), m, sizeof(LauncherModel)), 0);
        // From here the same entry points are called without a model. The calls that return
        // nothing have only to come back without touching memory.
        lm_inspect_memcard(nullptr, 0);
        launcher_model_set_tpak_rom(nullptr, 0, "x");
        launcher_model_set_tpak_save(nullptr, 0, "x");
        launcher_model_clear_tpak(nullptr, 0);
        launcher_model_toggle_tpak(nullptr, 0);
        EXPECT_EQ(launcher_model_tpak_enabled(nullptr, 0), 0);
        launcher_model_import_sram(nullptr, "x");
        launcher_model_clear_sram(nullptr);
        launcher_model_set_rom_patch(nullptr, "x");
        launcher_model_clear_rom_patch(nullptr);
        launcher_model_toggle_rom_patch(nullptr);
        EXPECT_EQ(launcher_model_prepare_rom_patch(nullptr), 0);
        launcher_model_apply_msu1_patch(nullptr);
        launcher_model_skip_msu1_patch(nullptr);
        launcher_model_password_reload(nullptr);
        launcher_model_password_commit(nullptr, "1111-1111-1111");
        launcher_model_toggle_memcard(nullptr, 0);
        EXPECT_FALSE(launcher_model_new_memcard(nullptr, 0, c.tree.path("null.mcd").c_str()));
        // A model is needed before a card is made, so no stray file may be left behind.
        EXPECT_FALSE(std::filesystem::exists(c.tree.path("null.mcd")));
        launcher_model_set_memcard_path(nullptr, 0, "/cards/good.mcd");
        EXPECT_EQ(launcher_model_memcard_blocks_used(nullptr, 0), 0);
    }
    // A new card is probed and marked as made here; choosing a path drops the mark.
    const auto made = c.tree.path("made.mcd");
    ASSERT_TRUE(launcher_model_new_memcard(m, 0, made.c_str()));
    EXPECT_EQ(m->card_created[0], 1);
    EXPECT_EQ(m->card_inspected[0], 1);
    EXPECT_EQ(m->card_valid[0], 1);
    launcher_model_set_memcard_path(m, 0, "/cards/good.mcd");
    EXPECT_EQ(m->card_created[0], 0);
    EXPECT_FALSE(launcher_model_new_memcard(m, 1, ""));
    EXPECT_FALSE(launcher_model_new_memcard(m, 1, nullptr));
    EXPECT_FALSE(std::filesystem::exists(c.tree.path("neg.mcd")));

    // No probe: the preview masks, unless the card was made here or the console probes it.
    m->memcard_inspect = nullptr;
    m->card_inspected[0] = m->card_inspected[1] = 0;
    m->card_created[0] = m->card_created[1] = 0;
    m->card_valid[0] = m->card_valid[1] = 0;
    // 37 is binary 100101, so blocks 0, 2 and 5 look used on the first card; 9 stands for blocks 0
    // and 3 on the second.
    EXPECT_EQ(launcher_model_memcard_blocks_used(m, 0), 37);
    EXPECT_EQ(launcher_model_memcard_blocks_used(m, 1), 9);
    EXPECT_EQ(launcher_model_memcard_blocks_used(m, 2), 0);
    EXPECT_EQ(launcher_model_memcard_blocks_used(m, -1), 0);
    m->card_created[1] = 1;
    EXPECT_EQ(launcher_model_memcard_blocks_used(m, 1), 0);
    static LauncherSystemProfile probing;
    // The shared profile is copied and one hook replaced in the copy, so other tests keep the real
    // one.
    probing = *m->profile;
    probing.card_inspect = [](LauncherModel* pm, int card) {
        // The hook writes a mask for either card but reports success for card 0 alone. The mask
        // written for card 1 must therefore be ignored, and the preview value 9 comes back.
        pm->card_used_mask[card] = 0x55;
        return card == 0;
    };
    m->profile = &probing;
    m->card_created[1] = 0;
    EXPECT_EQ(launcher_model_memcard_blocks_used(m, 0), 0x55);
    EXPECT_EQ(launcher_model_memcard_blocks_used(m, 1), 9);
    m->profile = nullptr;
    EXPECT_EQ(launcher_model_memcard_blocks_used(m, 0), 37);

    m->settings.memcard_enabled[0] = 0;
    m->settings.memcard_enabled[1] = 1;
    launcher_model_toggle_memcard(m, 0);
    launcher_model_toggle_memcard(m, 1);
    // Slot 2 is outside the two cards and must not disturb either setting.
    launcher_model_toggle_memcard(m, 2);
    EXPECT_EQ(m->settings.memcard_enabled[0], 1);
    EXPECT_EQ(m->settings.memcard_enabled[1], 0);
}

TEST(LauncherModelSaves, TransferPakPortsAndCartridges)
{
    CartModel c;
    c.open("game.sfc");
    LauncherModel* m = c.m.get();
    // One row: the console, its players, the ports the game allows, whether a multitap is
    // connected, and the resulting number of ports.
    struct Ports {
        const LauncherSystemProfile* profile;
        int players, pak_ports, multitap, want;
    };
    // The result is the smallest of the limits. A PSX without a multitap has two ports, and with
    // one it has four; no players count as one. Four players and four paks give 2 or 4 depending
    // on the multitap. A port count of 0 gives none on the SNES, while the N64 then goes by its
    // players, up to four.
    for (const Ports& p : {Ports{&kSystemProfilePsx, 4, 4, 0, 2}, Ports{&kSystemProfilePsx, 4, 4, 1, 4},
                           Ports{&kSystemProfilePsx, 2, 4, 0, 2}, Ports{&kSystemProfilePsx, 3, 1, 1, 1},
                           Ports{&kSystemProfilePsx, 3, 4, 0, 2}, Ports{&kSystemProfilePsx, 1, 4, 0, 1},
                           Ports{&kSystemProfileSnes, 4, 3, 0, 3}, Ports{&kSystemProfileSnes, 0, 3, 0, 1},
                           Ports{&kSystemProfileSnes, 3, 0, 0, 0}, Ports{&kSystemProfileN64, 3, 0, 0, 3},
                           Ports{&kSystemProfileN64, 8, 0, 0, 4}, Ports{nullptr, 3, 2, 0, 2}}) {
        m->profile = p.profile;
        m->player_count = p.players;
        m->pak_port_count = p.pak_ports;
        m->settings.multitap = p.multitap;
        EXPECT_EQ(launcher_model_pak_ports(m), p.want) << p.players << " players, " << p.pak_ports << " paks";
    }
    EXPECT_EQ(launcher_model_pak_ports(nullptr), 0);

    // Port 1 of two: a cartridge is identified with its save, or without one.
    static std::string asked;
    m->profile = &kSystemProfileN64;
    // pak_port_count is still 2 from the last row above, so ports 0 and 1 exist and port 2 is the
    // first beyond the limit.
    m->player_count = 2;
    m->pak_identify = [](const char* cart, const char* save, TolvikLauncherCPakCart* out, char*) {
        // The question is written down in full, with "(none)" for a null save, so the tests can
        // check what was asked and whether anything was asked at all.
        asked = std::string(cart) + "|" + (save ? save : "(none)");
        if (std::strstr(cart, "bad")) return 0;
        out->valid = 1;
        copy_str(out->title, sizeof out->title, "POKEMON");
        return 1;
    };
    // Choosing a cartridge identifies it at once and switches the pak on, even before a save is
    // chosen.
    launcher_model_set_tpak_rom(m, 1, "/carts/red.gb");
    EXPECT_EQ(asked, "/carts/red.gb|(none)");
    EXPECT_EQ(m->pak_identified[1], 1);
    EXPECT_STREQ(m->pak_carts[1].title, "POKEMON");
    EXPECT_EQ(m->settings.pak_enabled[1], 1);
    launcher_model_set_tpak_save(m, 1, "/saves/red.sav");
    // A new save asks again with both paths, since the answer may depend on the save.
    EXPECT_EQ(asked, "/carts/red.gb|/saves/red.sav");
    EXPECT_STREQ(m->settings.pak_save_path[1], "/saves/red.sav");
    EXPECT_EQ(m->pak_identified[1], 1);
    launcher_model_set_tpak_rom(m, 1, "/carts/bad.gb");
    EXPECT_EQ(m->pak_identified[1], 0);
    EXPECT_STREQ(m->pak_carts[1].title, "") << "a failed identification leaves no old title";
    launcher_model_set_tpak_rom(m, 1, "/carts/red.gb");
    // An emptied save path keeps its old bytes behind the first: it still reads as none.
    launcher_model_set_tpak_save(m, 1, "");
    EXPECT_EQ(asked, "/carts/red.gb|(none)");
    launcher_model_set_tpak_save(m, 1, "/saves/red.sav");
    // An emptied cartridge is not identified; a one-letter one is.
    asked.clear();
    launcher_model_set_tpak_rom(m, 1, "");
    EXPECT_EQ(asked, "");
    EXPECT_EQ(m->pak_identified[1], 0);
    launcher_model_set_tpak_rom(m, 1, "c");
    // The save path belongs to the port and stays when the cartridge is changed or emptied.
    EXPECT_EQ(asked, "c|/saves/red.sav");
    launcher_model_set_tpak_rom(m, 1, "/carts/red.gb");
    asked.clear();
    launcher_model_set_tpak_save(m, 0, "/saves/none.sav");
    EXPECT_EQ(asked, "") << "no cartridge on port 0: nothing to identify";
    EXPECT_EQ(m->pak_identified[0], 0);
    // Ports past the limit are left alone: not a byte of the model changes.
    std::vector<char> before(sizeof(LauncherModel));
    // A byte copy of the whole model, so a write to a neighbouring port or to another field would
    // be seen as well.
    std::memcpy(before.data(), m, sizeof(LauncherModel));
    for (int port : {2, -1}) {
        launcher_model_set_tpak_rom(m, port, "/carts/x.gb");
        launcher_model_set_tpak_save(m, port, "/saves/x.sav");
        launcher_model_toggle_tpak(m, port);
        launcher_model_clear_tpak(m, port);
        EXPECT_EQ(launcher_model_tpak_enabled(m, port), 0);
    }
    EXPECT_EQ(std::memcmp(before.data(), m, sizeof(LauncherModel)), 0);
    EXPECT_STREQ(m->settings.pak_rom_path[2], "");
    // A port past the limit reads as off even when a larger game left it on.
    m->settings.pak_enabled[2] = 1;
    EXPECT_EQ(launcher_model_tpak_enabled(m, 2), 0);
    m->settings.pak_enabled[2] = 0;
    EXPECT_EQ(m->settings.pak_enabled[2], 0);
    // On and off: set by the player, or on exactly when a cartridge is there.
    EXPECT_EQ(launcher_model_tpak_enabled(m, 1), 1);
    // Switching off stores -1, not 0. Zero means the player has not decided, and then the pak
    // follows whether a cartridge is present.
    launcher_model_toggle_tpak(m, 1);
    EXPECT_EQ(m->settings.pak_enabled[1], -1);
    EXPECT_EQ(launcher_model_tpak_enabled(m, 1), 0);
    launcher_model_toggle_tpak(m, 1);
    EXPECT_EQ(m->settings.pak_enabled[1], 1);
    m->settings.pak_enabled[1] = 0;
    EXPECT_EQ(launcher_model_tpak_enabled(m, 1), 1);
    EXPECT_EQ(launcher_model_tpak_enabled(m, 0), 0);
    m->settings.pak_enabled[0] = 1;
    EXPECT_EQ(launcher_model_tpak_enabled(m, 0), 1) << "switched on without a cartridge";
    m->settings.pak_enabled[0] = 0;
    launcher_model_set_tpak_rom(m, 0, "c");
    // Choosing the cartridge set this to 1, so it is put back to 0 to test the undecided case,
    // where a single letter must count as a cartridge.
    m->settings.pak_enabled[0] = 0;
    EXPECT_EQ(launcher_model_tpak_enabled(m, 0), 1) << "a one-letter cartridge";
    launcher_model_clear_tpak(m, 0);
    // Any value above zero reads as on. The unusual 2 also serves as a mark: the check below finds
    // it unchanged, which shows that an empty cartridge path writes nothing here.
    m->settings.pak_enabled[0] = 2;
    EXPECT_EQ(launcher_model_tpak_enabled(m, 0), 1);
    launcher_model_set_tpak_rom(m, 0, "");
    EXPECT_EQ(m->settings.pak_enabled[0], 2) << "an empty cartridge does not switch the pak on";
    launcher_model_clear_tpak(m, 1);
    EXPECT_STREQ(m->settings.pak_rom_path[1], "");
    EXPECT_STREQ(m->settings.pak_save_path[1], "");
    // Clearing returns the choice to undecided, so a cartridge chosen later works without a
    // separate switch.
    EXPECT_EQ(m->settings.pak_enabled[1], 0);
    EXPECT_EQ(m->pak_identified[1], 0);
    EXPECT_STREQ(m->pak_carts[1].title, "");
    EXPECT_EQ(m->pak_carts[1].valid, 0);
    launcher_model_set_tpak_rom(m, 0, "/carts/red.gb");
    launcher_model_clear_tpak(m, 2);
    EXPECT_STREQ(m->settings.pak_rom_path[0], "/carts/red.gb");
    // Paths are cut to 511 characters without touching the next port's; no path is an empty one.
    const std::string long_path = "/" + std::string(600, 'l');
    launcher_model_set_tpak_rom(m, 1, "/carts/red.gb");
    // 601 characters go into a field that keeps 511 and a terminator. Port 1 is filled first, so
    // that an overrun from port 0 would damage a known text.
    launcher_model_set_tpak_rom(m, 0, long_path.c_str());
    launcher_model_set_tpak_save(m, 0, long_path.c_str());
    EXPECT_EQ(std::string(m->settings.pak_rom_path[0]), long_path.substr(0, 511));
    EXPECT_EQ(std::string(m->settings.pak_save_path[0]), long_path.substr(0, 511));
    EXPECT_STREQ(m->settings.pak_rom_path[1], "/carts/red.gb");
    launcher_model_clear_tpak(m, 1);
    launcher_model_set_tpak_rom(m, 1, nullptr);
    EXPECT_STREQ(m->settings.pak_rom_path[1], "");
    // The port was cleared just before, so this also shows that a null path does not switch the
    // pak on.
    EXPECT_EQ(m->settings.pak_enabled[1], 0);
    launcher_model_set_tpak_rom(m, 0, "/carts/red.gb");
    // Without an identifier the cartridge is kept and left unnamed.
    m->pak_identify = nullptr;
    launcher_model_set_tpak_rom(m, 1, "/carts/blue.gb");
    EXPECT_STREQ(m->settings.pak_rom_path[1], "/carts/blue.gb");
    // The path is kept even though nothing could name the cartridge, so identification is not a
    // condition for using it.
    EXPECT_EQ(m->pak_identified[1], 0);
}

TEST(LauncherModelSaves, BatterySaveStaysWhenItsBackupCannotBeWritten)
{
    CartModel c;
    const std::string save = c.tree.write("game.srm", "old save").string();
    c.g.sram_path = save.c_str();
    c.open("game.sfc");
    LauncherModel* m = c.m.get();
    const std::string chosen = c.tree.write("other.srm", "imported").string();
    // A folder with something in it stands where the backup belongs, and a file can neither be
    // written over it nor renamed onto it.
    std::filesystem::create_directories(save + ".bak/x");
    launcher_model_import_sram(m, chosen.c_str());
    // The backup comes before the change. If it fails, import and clear both stop with the only
    // copy of the save still in place.
    EXPECT_EQ(TempTree::read(save), "old save");
    launcher_model_clear_sram(m);
    EXPECT_EQ(TempTree::read(save), "old save");
    std::filesystem::remove_all(save + ".bak");
    // No save yet: the import makes one and no backup.
    std::filesystem::remove(save);
    launcher_model_import_sram(m, chosen.c_str());
    EXPECT_EQ(TempTree::read(save), "imported");
    // With no earlier save there is nothing to keep, and the missing backup must not be treated as
    // a failure.
    EXPECT_FALSE(std::filesystem::exists(save + ".bak"));
    launcher_model_import_sram(m, "");
    launcher_model_import_sram(m, nullptr);
    EXPECT_EQ(TempTree::read(save), "imported");
    EXPECT_FALSE(std::filesystem::exists(save + ".bak")) << "nothing to import: no backup either";
    // An empty save is copied as it is.
    const std::string empty = c.tree.write("empty.srm", "").string();
    EXPECT_TRUE(lm_copy_file(empty.c_str(), c.tree.path("copy.srm").c_str()));
    // A copy of zero bytes must succeed and create the file. Treating an empty read as an error
    // would lose an empty save.
    EXPECT_TRUE(std::filesystem::exists(c.tree.path("copy.srm")));
    EXPECT_EQ(std::filesystem::file_size(c.tree.path("copy.srm")), 0u);
    EXPECT_FALSE(lm_copy_file(chosen.c_str(), nullptr));
    EXPECT_FALSE(lm_copy_file(nullptr, c.tree.path("copy3.srm").c_str()));
    EXPECT_FALSE(lm_copy_file("", c.tree.path("copy3.srm").c_str()));
    EXPECT_FALSE(lm_copy_file(c.tree.path("none.srm").c_str(), c.tree.path("copy2.srm").c_str()));
    // The source has to be opened before the target is created, or a failed copy would leave an
    // empty file.
    EXPECT_FALSE(std::filesystem::exists(c.tree.path("copy2.srm")));
    EXPECT_FALSE(lm_copy_file(chosen.c_str(), c.tree.path("no/such/dir/copy.srm").c_str()));
    // A game without a battery save path ignores both.
    m->sram_path = "";
    launcher_model_clear_sram(m);
    launcher_model_import_sram(m, chosen.c_str());
    // The save still exists on disk, but with an empty path the model must not reach it.
    EXPECT_EQ(TempTree::read(save), "imported");
}

TEST(LauncherModelSaves, RomPatchRefusalsAndTheCacheName)
{
    CartModel c;
    c.open("game.sfc");
    LauncherModel* m = c.m.get();
    std::string patched = c.rom;
    std::memset(patched.data() + 10, 0x42, 8);
    const std::string patch = c.patch_to(patched, "fix.ips");
    const std::string patch_sha1 = sha1_hex(TempTree::read(patch));
    // Not offered: nothing is taken, and the source is what starts.
    m->rom_patch_offered = 0;
    launcher_model_set_rom_patch(m, patch.c_str());
    EXPECT_STREQ(m->settings.rom_patch_path, "");
    m->settings.rom_patch_apply = 1;
    // Stale values are planted by hand, so the empty strings below show that preparing clears them
    // and does not merely find them empty.
    copy_str(m->patched_rom_path, sizeof m->patched_rom_path, "/old/cache.sfc");
    copy_str(m->settings.patched_sha1, sizeof m->settings.patched_sha1, "old");
    copy_str(m->settings.patched_crc32, sizeof m->settings.patched_crc32, "old");
    // The setting says apply, but with no patch offered the plain source is what starts.
    EXPECT_EQ(launcher_model_prepare_rom_patch(m), 1);
    EXPECT_STREQ(m->patched_rom_path, "");
    EXPECT_STREQ(m->settings.patched_sha1, "");
    EXPECT_STREQ(m->settings.patched_crc32, "");
    EXPECT_STREQ(m->settings.rom_patch_source, m->file_path);
    launcher_model_toggle_rom_patch(m);
    EXPECT_EQ(m->settings.rom_patch_apply, 1) << "no toggle when not offered";
    m->rom_patch_offered = 1;

    launcher_model_set_rom_patch(m, patch.c_str());
    ASSERT_EQ(launcher_model_prepare_rom_patch(m), 1) << m->rom_patch_message;
    launcher_model_toggle_rom_patch(m);
    EXPECT_EQ(m->settings.rom_patch_apply, 0);
    EXPECT_STREQ(m->patched_rom_path, "") << "the prepared copy goes with the toggle";
    EXPECT_STREQ(m->patched_rom_sha1, "");
    // The patch path outlives switching off, so switching on again needs no new choice, but the
    // patch has to be prepared again.
    launcher_model_toggle_rom_patch(m);
    EXPECT_EQ(m->settings.rom_patch_apply, 1);
    ASSERT_EQ(launcher_model_prepare_rom_patch(m), 1) << m->rom_patch_message;
    launcher_model_set_rom_patch(m, "");
    EXPECT_EQ(m->settings.rom_patch_apply, 0);
    EXPECT_STREQ(m->patched_rom_path, "") << "a new patch choice drops the prepared copy";
    EXPECT_STREQ(m->patched_rom_sha1, "");
    launcher_model_set_rom_patch(m, nullptr);
    EXPECT_EQ(m->settings.rom_patch_apply, 0);
    EXPECT_STREQ(m->settings.rom_patch_path, "");
    // With the path emptied (its old bytes behind the first), a toggle asks for a patch and stays off.
    m->settings.rom_patch_apply = 1;
    // The setting begins at 1, so switching off would give the same 0; the message is what tells
    // the two outcomes apart.
    launcher_model_toggle_rom_patch(m);
    EXPECT_EQ(m->settings.rom_patch_apply, 0);
    EXPECT_STREQ(m->rom_patch_message, "Select a patch file first.");
    launcher_model_set_rom_patch(m, patch.c_str());

    // The source must verify, with a digest.
    m->file_verdict = 2;
    EXPECT_EQ(launcher_model_prepare_rom_patch(m), 0);
    EXPECT_STREQ(m->rom_patch_message, "The source ROM must verify before applying a patch.");
    // Each condition is restored before the next is broken, so every refusal has a single cause.
    m->file_verdict = 1;
    const std::string sha1 = m->file_sha1;
    m->file_sha1[0] = '\0';
    EXPECT_EQ(launcher_model_prepare_rom_patch(m), 0);
    EXPECT_STREQ(m->rom_patch_message, "The source ROM must verify before applying a patch.");
    copy_str(m->file_sha1, sizeof m->file_sha1, sha1.c_str());
    m->rom_patch_cache_dir = nullptr;
    EXPECT_EQ(launcher_model_prepare_rom_patch(m), 0);
    EXPECT_STREQ(m->rom_patch_message, "Patch file or cache directory is unavailable.");
    // Applying with the patch path emptied (old bytes behind the first) is the same refusal.
    m->rom_patch_cache_dir = c.cache.c_str();
    m->settings.rom_patch_path[0] = '\0';
    EXPECT_EQ(launcher_model_prepare_rom_patch(m), 0);
    EXPECT_STREQ(m->rom_patch_message, "Patch file or cache directory is unavailable.");
    launcher_model_set_rom_patch(m, patch.c_str());
    // The expected release, in either case, is accepted.
    std::string upper = sha1_hex(patched);
    // toupper needs a value in the range of unsigned char, hence the cast.
    for (char& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    m->rom_patch_cache_dir = c.cache.c_str();
    m->expected_patched_sha1 = "";
    EXPECT_EQ(launcher_model_prepare_rom_patch(m), 1) << "an empty release digest asks for none: " << m->rom_patch_message;
    // Digests are compared without regard to letter case, so a release written in capitals still
    // matches.
    m->expected_patched_sha1 = upper.c_str();
    // A folder without its slash gets one.
    const std::string bare = c.tree.mkdir("bare").string();
    m->rom_patch_cache_dir = bare.c_str();
    ASSERT_EQ(launcher_model_prepare_rom_patch(m), 1) << m->rom_patch_message;
    EXPECT_EQ(std::string(m->patched_rom_path), bare + "/" + sha1 + "-" + patch_sha1 + ".sfc");
    EXPECT_STREQ(m->settings.rom_patch_source, m->file_path);
    // A folder the cache cannot be written in, and a name too long for the cache.
    const std::string gone = c.tree.path("gone").string();
    // This folder does not exist. The model reports that it cannot write and does not create the
    // folder.
    m->rom_patch_cache_dir = gone.c_str();
    EXPECT_EQ(launcher_model_prepare_rom_patch(m), 0);
    EXPECT_STREQ(m->rom_patch_message, "Could not write the patched-ROM cache.");
    for (size_t total : {size_t(511), size_t(512)}) {
        // The subtraction takes off the leading slash, the slash after the folder, two digests of
        // 40, the dash and ".sfc", 87 in all. For 511 the folder gets 424 letters and the whole
        // path is exactly 511 long.
        const std::string dir = "/" + std::string(total - 1 - 1 - 40 - 1 - 40 - 4, 'c');
        m->rom_patch_cache_dir = dir.c_str();
        EXPECT_EQ(launcher_model_prepare_rom_patch(m), 0);
        // Both lengths fail, and the message shows where. With 511 characters the path fits its
        // buffer and the write into a missing folder fails; with 512 there is no room for the
        // terminator.
        EXPECT_STREQ(m->rom_patch_message, total == 512 ? "The patched-ROM cache path is too long."
                                                         : "Could not write the patched-ROM cache.")
            << total;
    }
    // Extensions: up to twelve characters are kept; a dot in a folder name is not one.
    m->rom_patch_cache_dir = c.cache.c_str();
    struct Ext {
        const char* file;
        const char* ext;
    };
    // The limit of twelve counts the dot: ".abcdefghijk" is kept and one letter more falls back to
    // ".rom". A backslash ends a folder name just as a slash does, so the dot in "v1.2" is not
    // taken. A name that is nothing but an extension keeps it.
    for (const Ext& e : {Ext{"game.abcdefghijk", ".abcdefghijk"}, Ext{"game.abcdefghijkl", ".rom"},
                         Ext{"dir.v2/game", ".rom"}, Ext{"v1.2\\game", ".rom"}, Ext{"dot./game", ".rom"},
                         Ext{"hid/.sfc", ".sfc"}}) {
        c.open(e.file);
        launcher_model_set_rom_patch(c.m.get(), patch.c_str());
        ASSERT_EQ(launcher_model_prepare_rom_patch(c.m.get()), 1) << e.file << ": " << c.m->rom_patch_message;
        // The ROM and the patch are the same each time, so both digests stay and just the
        // extension varies.
        EXPECT_EQ(std::string(c.m->patched_rom_path), c.cache + sha1 + "-" + patch_sha1 + e.ext) << e.file;
        EXPECT_STREQ(c.m->settings.rom_patch_source, c.m->file_path) << e.file;
    }
    // A folder named with a closing backslash gets no slash after it.
    const std::string back = c.tree.path("bs\\").string();
    c.m->rom_patch_cache_dir = back.c_str();
    // On this platform a backslash is an ordinary character in a name, so no such folder has to
    // exist: the file lands in the tree with a name beginning "bs\".
    ASSERT_EQ(launcher_model_prepare_rom_patch(c.m.get()), 1) << c.m->rom_patch_message;
    EXPECT_EQ(std::string(c.m->patched_rom_path), back + sha1 + "-" + patch_sha1 + ".sfc");
    // Clearing the patch clears everything it prepared.
    launcher_model_clear_rom_patch(c.m.get());
    const TolvikLauncherCSettings& cs = c.m->settings;
    EXPECT_STREQ(cs.rom_patch_path, "");
    EXPECT_STREQ(cs.rom_patch_source, "");
    EXPECT_STREQ(cs.patched_sha1, "");
    EXPECT_STREQ(cs.patched_crc32, "");
    EXPECT_STREQ(c.m->patched_rom_sha1, "");
    EXPECT_STREQ(c.m->patched_rom_path, "");
}

TEST(LauncherModelSaves, Msu1PatchFailuresChangeNothing)
{
    CartModel c;
    std::string patched = c.rom;
    patched.replace(0, 4, "MSU1");
    const std::string patch = c.patch_to(patched, "msu1.ips");
    c.g.msu1_offered = 1;
    c.g.msu1_patch_path = patch.c_str();
    c.g.has_crc32 = 1;
    c.g.expected_crc32 = tolvikui_crc32_compute(c.rom.data(), c.rom.size());
    // No extension, in a folder with a dot: the suffix goes at the end.
    c.open("dir.v2/game");
    ASSERT_EQ(c.m->msu1_prompt_open, 1);
    launcher_model_apply_msu1_patch(c.m.get());
    // The dot in the folder's name must not be taken for the start of an extension, which would
    // put the suffix in the middle of the path.
    EXPECT_STREQ(c.m->file_path, c.tree.path("dir.v2/game.msu1").c_str());
    // A missing or broken patch: the ROM stays selected.
    for (const std::string& bad : {c.tree.path("none.ips").string(), c.tree.write("broken.ips", "NOTIPS").string()}) {
        // The game info gets a pointer to this string, which lives as long as the pass, and open
        // creates a fresh model from it.
        c.g.msu1_patch_path = bad.c_str();
        c.open("game.sfc");
        ASSERT_EQ(c.m->msu1_prompt_open, 1);
        launcher_model_apply_msu1_patch(c.m.get());
        EXPECT_STREQ(c.m->file_path, c.tree.path("game.sfc").c_str()) << bad;
        EXPECT_EQ(c.m->msu1_patched, 0) << bad;
        // A patch that fails must not leave a partial ROM under the name a later run would look
        // for.
        EXPECT_FALSE(std::filesystem::exists(c.tree.path("game.msu1.sfc"))) << bad;
    }
    // A folder in the way of the patched file.
    c.g.msu1_patch_path = patch.c_str();
    // The folder is not empty, so the patched file cannot take its place.
    std::filesystem::create_directories(c.tree.path("game.msu1.sfc/x"));
    c.open("game.sfc");
    launcher_model_apply_msu1_patch(c.m.get());
    EXPECT_EQ(c.m->msu1_patched, 0);
    EXPECT_STREQ(c.m->file_path, c.tree.path("game.sfc").c_str());
    // No file, or no patch named: nothing.
    std::filesystem::remove_all(c.tree.path("game.msu1.sfc"));
    // The prompt is still open, so it is the missing file alone that stops the patch.
    c.m->has_file = 0;
    launcher_model_apply_msu1_patch(c.m.get());
    EXPECT_EQ(c.m->msu1_patched, 0);
    c.m->has_file = 1;
    // An empty patch name and a null one both mean that there is no patch.
    c.m->msu1_patch_path = "";
    launcher_model_apply_msu1_patch(c.m.get());
    c.m->msu1_patch_path = nullptr;
    launcher_model_apply_msu1_patch(c.m.get());
    EXPECT_EQ(c.m->msu1_patched, 0);
    c.m->msu1_patch_path = patch.c_str();
    EXPECT_FALSE(std::filesystem::exists(c.tree.path("game.msu1.sfc")));
    // The suffix goes before the extension of the file's own name: a name that is only an
    // extension keeps it whole, a one-letter stem keeps its letter, a bare name in the working folder too.
    struct Named {
        const char *file, *target;
    };
    // Here a name that is only an extension is treated as a stem and the suffix goes behind it.
    // The ROM cache differs: there ".sfc" counts as the extension.
    for (const Named& n : {Named{"hid/.sfc", "hid/.sfc.msu1"}, Named{"one/a.sfc", "one/a.msu1.sfc"}}) {
        c.open(n.file);
        ASSERT_EQ(c.m->msu1_prompt_open, 1) << n.file;
        launcher_model_apply_msu1_patch(c.m.get());
        EXPECT_STREQ(c.m->file_path, c.tree.path(n.target).c_str()) << n.file;
    }
    for (const Named& n : {Named{"b.sfc", "b.msu1.sfc"}, Named{"plain", "plain.msu1"}}) {
        c.open(n.file);
        // The path is replaced after opening with a bare name. It still finds the ROM because the
        // working folder is the tree's root.
        copy_str(c.m->file_path, sizeof c.m->file_path, n.file);  // as given: no folder, maybe no dot at all
        launcher_model_apply_msu1_patch(c.m.get());
        EXPECT_TRUE(std::filesystem::exists(c.tree.path(n.target))) << n.file;
    }
    // Prompt closed: nothing; skipping closes it for this file.
    c.open("game.sfc");
    c.m->msu1_prompt_open = 0;
    std::filesystem::remove_all(c.tree.path("game.msu1.sfc"));
    launcher_model_apply_msu1_patch(c.m.get());
    EXPECT_FALSE(std::filesystem::exists(c.tree.path("game.msu1.sfc")));
    launcher_model_skip_msu1_patch(c.m.get());
    // With the prompt closed there is nothing to skip, so the flag is left alone.
    EXPECT_EQ(c.m->msu1_patched, 0);
    c.m->msu1_prompt_open = 1;
    launcher_model_skip_msu1_patch(c.m.get());
    EXPECT_EQ(c.m->msu1_prompt_open, 0);
    // Skipping sets the same flag as patching, so it means that the question is settled for this
    // file, not that the ROM was patched.
    EXPECT_EQ(c.m->msu1_patched, 1);
}

TEST(LauncherModelSaves, PasswordTextFileAndRecordBounds)
{
    CartModel c;
    const std::string text = c.tree.path("password.txt").string();
    c.g.password_text_path = text.c_str();
    c.open("game.sfc");
    LauncherModel* m = c.m.get();
    // With a text file and no save record, the password is free text: letters and spaces are
    // stored as typed, with a newline added.
    launcher_model_password_commit(m, "ABCD EFGH");
    EXPECT_EQ(TempTree::read(text), "ABCD EFGH\n");
    EXPECT_STREQ(m->password_text, "ABCD EFGH");
    m->password_save_path = "";  // an empty save name is no save file
    launcher_model_password_reload(m);
    EXPECT_STREQ(m->password_text, "ABCD EFGH");
    launcher_model_password_commit(m, "WXYZ");
    EXPECT_EQ(TempTree::read(text), "WXYZ\n");
    m->password_save_path = nullptr;
    c.tree.write("password.txt", "LINE ONE\r\n\r\nLINE TWO\n");
    launcher_model_password_reload(m);
    // The first line is used and its CR LF is cut off; later lines are ignored.
    EXPECT_STREQ(m->password_text, "LINE ONE");
    c.tree.write("password.txt", "\r\nSECOND\n");
    launcher_model_password_reload(m);
    EXPECT_STREQ(m->password_text, "") << "a first line of line breaks only";
    c.tree.write("password.txt", std::string(200, 'L') + "\n");
    launcher_model_password_reload(m);
    // The field holds 128 bytes with its terminator, so a line of 200 letters is cut to 127.
    EXPECT_EQ(std::string(m->password_text), std::string(127, 'L'));
    std::filesystem::remove(text);
    launcher_model_password_reload(m);
    EXPECT_STREQ(m->password_text, "");
    m->password_text_path = nullptr;
    // With neither a save record nor a text file there is nowhere to store the entry, so the field
    // stays empty.
    launcher_model_password_commit(m, "X");
    EXPECT_STREQ(m->password_text, "");

    // A save of its own size keeps its other bytes; the record goes at the offset.
    const std::string save = c.tree.write("pw.sav", std::string(40, 'k')).string();
    m->password_save_path = save.c_str();
    m->password_offset = 30;
    // This minimum is smaller than the file and than offset plus record, so it must not decide the
    // new size.
    m->password_min_size = 16;
    launcher_model_password_commit(m, "1111-8888-1818");
    EXPECT_STREQ(m->password_text, "1111-8888-1818");
    std::string bytes = TempTree::read(save);
    // 30 bytes before the record and 22 for the record itself. The old file had 40, so it grows by
    // 12.
    ASSERT_EQ(bytes.size(), 52u) << "the offset and the record";
    EXPECT_EQ(bytes.substr(0, 30), std::string(30, 'k'));
    EXPECT_EQ(bytes.substr(30, 8), std::string("QRVPASS\0", 8));
    m->password_min_size = 64;
    launcher_model_password_commit(m, "2222-2222-2222");
    bytes = TempTree::read(save);
    // Now the minimum is the larger number and decides.
    EXPECT_EQ(bytes.size(), 64u);
    m->password_min_size = 16;
    launcher_model_password_commit(m, "3333\r\n3333\n3333");
    EXPECT_STREQ(m->password_text, "3333-3333-3333") << "line breaks are passed over";
    EXPECT_EQ(TempTree::read(save).size(), 64u) << "a longer save is not cut";
    EXPECT_EQ(bytes.substr(0, 30), std::string(30, 'k'));
    // Index 60 lies behind the record, which ends at 51, in the part added to reach the minimum;
    // that part is filled with zeros.
    EXPECT_EQ(bytes[60], '\0');
    // A record whose digits leave 1..8 shows nothing, even with its check byte right.
    for (const auto& [at, digit] : {std::pair<int, uint8_t>{5, 0}, {5, 9}, {0, 0}, {0, 9}, {11, 0}}) {
        std::string damaged = bytes;
        // The digits begin 9 bytes into the record, after the magic and the version, so the first
        // is at index 39.
        damaged[30 + 9 + at] = char(digit);
        // The check byte is worked out again for the damaged digits, following the same rule as
        // the writer. The range of the digits is then the sole reason to reject the record.
        uint8_t x = uint8_t(0x9A ^ uint8_t(damaged[39]));
        for (int i = 1; i < 12; ++i) x = uint8_t(uint8_t(x * 33) ^ uint8_t(damaged[39 + i]));
        // The check byte is the record's last: 30 + 21 is 51.
        damaged[51] = char(x);
        c.tree.write("pw.sav", damaged);
        launcher_model_password_reload(m);
        EXPECT_STREQ(m->password_text, "") << at << ": " << int(digit);
    }
    c.tree.write("pw.sav", bytes);
    launcher_model_password_reload(m);
    EXPECT_STREQ(m->password_text, "2222-2222-2222");
    // A record cut short by the end of the file, or no offset: nothing shown or written.
    c.tree.write("pw.sav", bytes.substr(0, 51));
    // 51 bytes hold the record except for its check byte, so a reader that tested just the start
    // of the record would run past the end.
    launcher_model_password_reload(m);
    EXPECT_STREQ(m->password_text, "");
    m->password_offset = -1;
    c.tree.write("pw.sav", bytes);
    launcher_model_password_reload(m);
    EXPECT_STREQ(m->password_text, "");
    launcher_model_password_commit(m, "3333-3333-3333");
    // Neither the display nor the file may change without an offset, since there is no place in
    // the save to write to.
    EXPECT_TRUE(TempTree::read(save) == bytes);
    m->password_offset = 30;
    launcher_model_password_commit(m, nullptr);
    EXPECT_TRUE(TempTree::read(save) == bytes);
    // A record at the very start of the save.
    m->password_offset = 0;
    // Offset 0 is a valid place, which is why a negative value, not zero, means that there is
    // none.
    launcher_model_password_commit(m, "8888-7777-6666");
    EXPECT_STREQ(m->password_text, "8888-7777-6666");
    EXPECT_EQ(TempTree::read(save).substr(0, 7), "QRVPASS");
    m->password_offset = 30;
    // No size of its own (0 or below): 2048 bytes.
    const std::string fresh = c.tree.path("fresh.sav").string();
    m->password_save_path = fresh.c_str();
    m->password_min_size = -4;
    launcher_model_password_commit(m, "1234-5678-1234");
    EXPECT_EQ(TempTree::read(fresh).size(), 2048u);
    // The file is removed so that the next size comes from the minimum and the record, not from
    // what was already there.
    std::filesystem::remove(fresh);
    m->password_min_size = 1;
    launcher_model_password_commit(m, "1234-5678-1234");
    // The offset of 30 and the 22-byte record need 52 bytes, whatever smaller minimum is asked
    // for.
    EXPECT_EQ(TempTree::read(fresh).size(), 52u) << "a size of one byte asks for no more than the record";
    // A game without a battery save path ignores the save calls.
    m->sram_path = nullptr;
    // The path is null here where an earlier test used an empty one; both calls must return
    // without using it.
    launcher_model_import_sram(m, text.c_str());
    launcher_model_clear_sram(m);
}

}  // namespace
