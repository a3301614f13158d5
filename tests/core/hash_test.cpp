/*
 * Checks the CRC-32 and SHA-256 routines against known digests and check values, against a
 * bit-at-a-time CRC written out here, and against each other across their one-shot, incremental
 * and descriptor forms. The SHA-256 cases turn raw digests into lowercase hex, so expected values
 * can stand as plain strings and a failure prints readably. A second helper feeds a message in
 * fixed-size pieces, which exercises what the context carries from one update to the next.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/bus/hash.h"

namespace {

std::string hex(const uint8_t* d, size_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[d[i] >> 4];
        s += digits[d[i] & 15];
    }
    return s;
}

// The piece size must not be zero, or the loop would never advance. The last piece is cut to what
// is left: 1000 bytes in pieces of 300 go in as 300, 300, 300 and 100. An empty message makes no
// update call, so final directly follows init.
std::string sha_pieces(const std::string& msg, size_t piece)
{
    PsxSha256Ctx ctx;
    psx_sha256_init(&ctx);
    for (size_t i = 0; i < msg.size(); i += piece)
        psx_sha256_update(&ctx, msg.data() + i, std::min(piece, msg.size() - i));
    uint8_t out[32];
    psx_sha256_final(&ctx, out);
    return hex(out, 32);
}

}  // namespace

TEST(Crc32, CheckValueEmptyAndChaining)
{
    EXPECT_EQ(crc32_compute("123456789", 9), 0xCBF43926u);
    EXPECT_EQ(crc32_compute("", 0), 0u);
    // Chaining works on the raw register: the caller supplies the all-ones start and inverts once
    // after the last piece, hence ~r here.
    uint32_t r = crc32_update(0xFFFFFFFFu, "12345", 5);
    r = crc32_update(r, "6789", 4);
    EXPECT_EQ(~r, 0xCBF43926u);
    EXPECT_EQ(crc32_update(0x1234u, "", 0), 0x1234u);
}

TEST(Crc32, SlicedMatchesBytewiseOnLongBuffers)
{
    // 1031 is 128 * 8 + 7, so a loop taking eight bytes per step is left with a seven-byte tail.
    std::vector<uint8_t> buf(1031);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = uint8_t(i * 131 + 7);
    uint32_t slow = 0xFFFFFFFFu;
    for (uint8_t b : buf) {
        slow ^= b;
        for (int k = 0; k < 8; ++k) slow = (slow & 1) ? (slow >> 1) ^ 0xEDB88320u : slow >> 1;
    }
    EXPECT_EQ(crc32_compute(buf.data(), buf.size()), ~slow);
}

TEST(Sha256, FipsVectorsWholeAndInPieces)
{
    // The lengths 55, 56 and 64 sit on padding edges: 55 bytes plus the 0x80 marker and the 8-byte
    // length fill one 64-byte block exactly, while 56 spill into a second.
    struct Case {
        std::string msg;
        const char* digest;
    } cases[] = {
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {std::string(56, 'a'), "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {std::string(1000, 'a'), "41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"},
    };
    for (const auto& c : cases) {
        uint8_t out[36];
        std::memset(out, 0xEE, sizeof out);
        psx_sha256_compute(c.msg.data(), c.msg.size(), out);
        EXPECT_EQ(hex(out, 32), c.digest) << c.msg.size();
        EXPECT_EQ(hex(out + 32, 4), "eeeeeeee") << "nothing written past the digest";
        for (size_t piece : {1u, 63u, 64u, 300u}) EXPECT_EQ(sha_pieces(c.msg, piece), c.digest) << piece;
    }
    // Bytes that differ one from the next: pieces must be taken from where the last one ended.
    std::string varied(1000, '\0');
    // The i >> 7 term keeps the pattern from repeating every 256 bytes, as i * 37 alone would.
    for (size_t i = 0; i < varied.size(); ++i) varied[i] = char(i * 37 + (i >> 7));
    uint8_t whole[32];
    psx_sha256_compute(varied.data(), varied.size(), whole);
    for (size_t piece : {1u, 63u, 64u, 65u, 300u}) EXPECT_EQ(sha_pieces(varied, piece), hex(whole, 32)) << piece;
}

// Whole files through a descriptor: read in chunks, refused past the limit.
TEST(Sha256, DescriptorDigestEqualsTheBytesDigest)
{
    // 200003 is 3125 * 64 + 3, so the data ends in a partial SHA-256 block.
    std::vector<uint8_t> data(200003);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31 + (i >> 9));
    const std::string path =
        (std::filesystem::temp_directory_path() / ("sha_fd." + std::to_string(::getpid()))).string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(data.data(), 1, data.size(), f);
    std::fclose(f);
    uint8_t want[32], got[32];
    psx_sha256_compute(data.data(), data.size(), want);
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(psx_sha256_descriptor(fd, data.size(), got), 1);
    EXPECT_EQ(hex(got, 32), hex(want, 32));
    EXPECT_EQ(psx_sha256_descriptor(fd, data.size() - 1, got), 0) << "one byte over the limit";
    ::close(fd);
    EXPECT_EQ(psx_sha256_descriptor(fd, data.size(), got), 0) << "a closed descriptor";
    EXPECT_EQ(psx_sha256_descriptor(fd, ~uint64_t(0), got), 0) << "a closed descriptor, no limit";
    std::filesystem::remove(path);
}
