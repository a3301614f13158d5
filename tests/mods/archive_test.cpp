#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "mods/mod_inflate.h"
#include "mods/mod_values.h"
#include "mods/mod_zip.h"
#include "runtime/bus/hash.h"
#include "tests/mods/mod_fixtures.h"

using namespace LumivaneV4;
using modtest::feature_package;
using modtest::manifest;
using modtest::shell;

namespace {

// A ZIP written entry by entry, with every header field under the test's control.
struct ZipWriter {
    struct Entry {
        std::string name;
        std::string data;  // payload as stored
        uint16_t method = 0;
        uint32_t crc = 0;
        uint32_t uncompressed = 0;
        uint16_t flags = 0;
        std::string extra, comment;  // the central record's; the local header carries the same extra
        uint16_t made_by = 20;       // high byte: the host system (0, MS-DOS)
        uint32_t external = 0;       // external attributes
    };
    std::vector<Entry> entries;
    std::string comment;

    Entry& add(const std::string& name, const std::string& data)
    {
        entries.push_back({name, data, 0, crc32_compute(data.data(), data.size()), uint32_t(data.size()), 0, {}, {}, 20, 0});
        return entries.back();
    }
    static void put16(std::string& s, uint32_t v)
    {
        s += char(v & 0xFF);
        s += char(v >> 8 & 0xFF);
    }
    static void put32(std::string& s, uint32_t v)
    {
        put16(s, v & 0xFFFF);
        put16(s, v >> 16);
    }
    std::string bytes() const
    {
        std::string out, directory;
        for (const Entry& e : entries) {
            const uint32_t offset = uint32_t(out.size());
            put32(out, 0x04034B50);
            put16(out, 20);
            put16(out, e.flags);
            put16(out, e.method);
            put32(out, 0);
            put32(out, e.crc);
            put32(out, uint32_t(e.data.size()));
            put32(out, e.uncompressed);
            put16(out, uint16_t(e.name.size()));
            put16(out, uint16_t(e.extra.size()));
            out += e.name + e.extra + e.data;
            put32(directory, 0x02014B50);
            put16(directory, e.made_by);
            put16(directory, 20);
            put16(directory, e.flags);
            put16(directory, e.method);
            put32(directory, 0);
            put32(directory, e.crc);
            put32(directory, uint32_t(e.data.size()));
            put32(directory, e.uncompressed);
            put16(directory, uint16_t(e.name.size()));
            put16(directory, uint16_t(e.extra.size()));
            put16(directory, uint16_t(e.comment.size()));
            put32(directory, 0);  // disk, internal attributes
            put32(directory, e.external);
            put32(directory, offset);
            directory += e.name + e.extra + e.comment;
        }
        const uint32_t directory_offset = uint32_t(out.size());
        out += directory;
        put32(out, 0x06054B50);
        put32(out, 0);
        put16(out, uint16_t(entries.size()));
        put16(out, uint16_t(entries.size()));
        put32(out, uint32_t(directory.size()));
        put32(out, directory_offset);
        put16(out, uint16_t(comment.size() & 0xFFFF));
        return out + comment;
    }
};

std::string raw_deflate(const std::string& data, int level, int strategy = Z_DEFAULT_STRATEGY)
{
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy);
    std::string out(deflateBound(&z, data.size()), '\0');
    z.next_in = (Bytef*)data.data();
    z.avail_in = uInt(data.size());
    z.next_out = (Bytef*)out.data();
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The entry the next stream bits select (first bit lowest), through a sub-table
// for a long code; with the code's whole length.
uint32_t entry(const DeflateHuffman& h, uint32_t bits, uint32_t* length = nullptr)
{
    namespace he = huffman_entry;
    uint32_t e = h.entries[bits & ((1u << h.primary_bits) - 1)];
    uint32_t n = he::bits(e);
    if (e & he::kLink) {
        e = h.entries[he::value(e) + (bits >> n & ((1u << he::sub_bits(e)) - 1))];
        n += he::bits(e);
    }
    if (length) *length = n;
    return e;
}

// Symbol (or literal) and code length, as a pair.
std::pair<uint32_t, uint32_t> lookup(const DeflateHuffman& h, uint32_t bits)
{
    uint32_t n;
    const uint32_t e = entry(h, bits, &n);
    return {huffman_entry::value(e), n};
}

// A code written first bit first, as the stream carries it.
uint32_t stream_bits(uint32_t code, int length)
{
    uint32_t r = 0;
    for (int b = 0; b < length; ++b) r |= (code >> b & 1) << (length - 1 - b);
    return r;
}

// Decodes from memory, or with `piece` set from a source that gives at most
// that many bytes at a time, as a file read in pieces does.
bool inflate(const std::string& packed, size_t expected, std::string& out, size_t chunk = kInflateChunkBytes,
             size_t piece = 0)
{
    out.clear();
    const InflateSink sink = [&](const uint8_t* bytes, size_t size) {
        out.append((const char*)bytes, size);
        return true;
    };
    if (!piece) return inflate_deflate((const uint8_t*)packed.data(), packed.size(), expected, sink, chunk);
    size_t taken = 0;
    const InflateSource source = [&](uint8_t* to, size_t capacity, size_t& got) {
        got = std::min({capacity, piece, packed.size() - taken});
        std::memcpy(to, packed.data() + taken, got);
        taken += got;
        return true;
    };
    ByteBuffer input;
    return inflate_deflate(source, expected, sink, input, chunk);
}

// A package folder with a manifest and some payload of both kinds.
void make_package_folder(const TempTree& tree, const std::string& folder, const std::string& version = "1.0.0")
{
    tree.write(folder + "/manifest.toml", feature_package("demo", version));
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i % 37) + " of the readme\n";
    tree.write(folder + "/docs/readme.txt", text);
    std::mt19937 rng(7);
    std::string noise(70000, '\0');
    for (char& c : noise) c = char(rng());
    tree.write(folder + "/data/noise.bin", noise);
    // More than one chunk of output, so an entry is written and checked in pieces.
    std::string log;
    for (int i = 0; log.size() < 2500000; ++i) log += "frame " + std::to_string(i) + " took " + std::to_string(rng() % 97) + "\n";
    tree.write(folder + "/data/log.txt", log);
}

struct Install {
    bool ok;
    std::string id, version, error;
};

Install install(ModPackageManager& m, const std::filesystem::path& archive)
{
    Install r;
    r.ok = m.install_archive(archive, &r.id, &r.version, &r.error);
    return r;
}

bool staging_is_empty(const TempTree& tree)
{
    const std::filesystem::path staging = tree.path("mods/.staging");
    return !std::filesystem::exists(staging) || std::filesystem::is_empty(staging);
}

// An archive in memory; the read that starts at `fail_at` fails with its own message.
struct MemoryArchive final : ZipSource {
    std::string bytes;
    uint64_t fail_at = UINT64_MAX;
    uint64_t size() const override { return bytes.size(); }
    bool read(uint64_t offset, size_t length, uint8_t* out, std::string* error) const override
    {
        if (offset == fail_at || offset + length > bytes.size()) {
            if (error) *error = "read failed";
            return false;
        }
        std::memcpy(out, bytes.data() + offset, length);
        return true;
    }
};

// Stores `value` little-endian in `width` bytes at `at`.
void poke(std::string& bytes, size_t at, uint32_t value, int width)
{
    for (int i = 0; i < width; ++i) bytes[at + size_t(i)] = char(value >> (8 * i) & 0xFF);
}

}  // namespace

TEST(ModHuffman, TableShapes)
{
    DeflateHuffman h;
    EXPECT_TRUE(build_huffman({1, 1}, h));
    EXPECT_EQ(h.counts[1], 2);
    EXPECT_EQ(h.symbols, (std::vector<uint16_t>{0, 1}));
    EXPECT_FALSE(build_huffman({1, 1, 1}, h));
    EXPECT_TRUE(build_huffman({0, 1}, h));
    EXPECT_EQ(h.symbols, (std::vector<uint16_t>{1}));
    EXPECT_FALSE(build_huffman({0, 0, 0}, h));
    EXPECT_FALSE(build_huffman({}, h));
    EXPECT_FALSE(build_huffman({16}, h));
    // One code of each length 1..14 leaves room for two of length 15, not three.
    std::vector<uint8_t> ladder;
    for (uint8_t n = 1; n <= 14; ++n) ladder.push_back(n);
    ladder.insert(ladder.end(), {15, 15});
    EXPECT_TRUE(build_huffman(ladder, h));
    ladder.push_back(15);
    EXPECT_FALSE(build_huffman(ladder, h));
    EXPECT_TRUE(build_huffman({2, 1, 3, 3}, h));
    EXPECT_EQ(h.symbols, (std::vector<uint16_t>{1, 0, 2, 3}));
    // Codes 10, 0, 110, 111 arrive first bit first: the lookup index is the code reversed.
    for (uint32_t rest : {0u, 8u, 1000u}) {
        EXPECT_EQ(lookup(h, rest << 1 | 0b0), std::make_pair(1u, 1u));
        EXPECT_EQ(lookup(h, rest << 2 | 0b01), std::make_pair(0u, 2u));
        EXPECT_EQ(lookup(h, rest << 3 | 0b011), std::make_pair(2u, 3u));
        EXPECT_EQ(lookup(h, rest << 3 | 0b111), std::make_pair(3u, 3u));
    }

    std::vector<uint8_t> fixed(288, 8);
    std::fill(fixed.begin() + 144, fixed.begin() + 256, 9);
    std::fill(fixed.begin() + 256, fixed.begin() + 280, 7);
    ASSERT_TRUE(build_huffman(fixed, h));
    EXPECT_EQ(h.counts[7], 24);
    EXPECT_EQ(h.counts[8], 152);
    EXPECT_EQ(h.counts[9], 112);
    EXPECT_EQ(h.symbols[0], 256);
    EXPECT_EQ(h.symbols[23], 279);
    EXPECT_EQ(h.symbols[24], 0);
    // Codes longer than the primary table go through a sub-table.
    EXPECT_EQ(lookup(h, stream_bits(0b0000000, 7)), std::make_pair(256u, 7u));
    EXPECT_EQ(lookup(h, stream_bits(0b00110000, 8)), std::make_pair(0u, 8u));
    EXPECT_EQ(lookup(h, stream_bits(0b111111111, 9)), std::make_pair(255u, 9u));

    // The literal/length and distance tables carry what a symbol means.
    namespace he = huffman_entry;
    ASSERT_TRUE(build_huffman(fixed, h, HuffmanAlphabet::LiteralLength));
    // A length or distance consumes its extra bits with its code.
    EXPECT_EQ(entry(h, stream_bits(0b01110001, 8)), he::kLiteral | 'A' << he::kValueShift | 8 << he::kCodeShift | 8);
    EXPECT_EQ(entry(h, stream_bits(0b0000000, 7)) & 0xFFFF, he::kEndOfBlock | 7 << he::kCodeShift | 7);
    EXPECT_EQ(entry(h, stream_bits(0b0001001, 7)), 11u << he::kValueShift | 7 << he::kCodeShift | 8);  // 265
    EXPECT_EQ(entry(h, stream_bits(0b11000101, 8)), 258u << he::kValueShift | 8 << he::kCodeShift | 8);  // 285
    EXPECT_TRUE(entry(h, stream_bits(0b11000110, 8)) & he::kInvalid);                                   // 286
    EXPECT_EQ(he::value_with_extra(entry(h, stream_bits(0b0001001, 7)), stream_bits(0b0001001, 7) | 1 << 7), 12u);
    ASSERT_TRUE(build_huffman(std::vector<uint8_t>(32, 5), h, HuffmanAlphabet::Distance));
    EXPECT_EQ(entry(h, stream_bits(29, 5)), 24577u << he::kValueShift | 5 << he::kCodeShift | 18);
    EXPECT_TRUE(entry(h, stream_bits(30, 5)) & he::kInvalid);

    // 15-bit codes, and the space an incomplete code leaves unused.
    std::vector<uint8_t> deep;
    for (uint8_t n = 1; n <= 15; ++n) deep.push_back(n);
    deep.push_back(15);
    ASSERT_TRUE(build_huffman(deep, h, HuffmanAlphabet::LiteralLength));
    EXPECT_EQ(lookup(h, 0x7FFF), std::make_pair(15u, 15u));
    EXPECT_EQ(lookup(h, 0x3FFF), std::make_pair(14u, 15u));
    EXPECT_EQ(lookup(h, 0x7FF), std::make_pair(11u, 12u));
    ASSERT_TRUE(build_huffman({1}, h));
    EXPECT_EQ(lookup(h, 0), std::make_pair(0u, 1u));
    EXPECT_TRUE(entry(h, 1) & he::kInvalid);
    // An incomplete code whose every code is longer than the primary table:
    // even the all-zero index goes through a sub-table.
    for (const HuffmanAlphabet alphabet : {HuffmanAlphabet::LiteralLength, HuffmanAlphabet::Distance}) {
        ASSERT_TRUE(build_huffman({15, 15}, h, alphabet));
        const uint32_t first = alphabet == HuffmanAlphabet::Distance ? 1 : 0;  // distance symbol 0 is 1 back
        EXPECT_EQ(lookup(h, 0), std::make_pair(first, 15u));
        EXPECT_EQ(lookup(h, 1u << 14), std::make_pair(first + 1, 15u));
        EXPECT_TRUE(entry(h, 1) & he::kInvalid);
    }

    // Two short literal codes side by side are one entry; a literal followed
    // by anything else is not.
    std::vector<uint8_t> short_codes(257, 0);
    short_codes['a'] = 1, short_codes['b'] = 2, short_codes[256] = 2;  // 0, 10, 11
    ASSERT_TRUE(build_huffman(short_codes, h, HuffmanAlphabet::LiteralLength));
    const uint32_t ab = 0b0 | stream_bits(0b10, 2) << 1;
    EXPECT_EQ(entry(h, ab), ('a' | 'b' << 8) << he::kValueShift | he::kLiteral | he::kPair | 1 << he::kCodeShift | 3);
    EXPECT_EQ(he::literals(entry(h, ab)), 2u);
    EXPECT_EQ(entry(h, 0b0 | stream_bits(0b11, 2) << 1), 'a' << he::kValueShift | he::kLiteral | 1 << he::kCodeShift | 1);
}

// Every block kind and strategy zlib writes, decoded whole and handed on in
// small chunks, so that matches and stored blocks run across the chunk edges.
TEST(ModInflate, DecodesWhatZlibWrites)
{
    std::mt19937 rng(1);
    std::string mixed, repeated(30000, '\0');
    for (int i = 0; i < 300000; ++i) mixed += (i / 1000) % 3 ? char('a' + rng() % 4) : char(rng());
    for (char& c : repeated) c = char(rng());
    repeated += repeated + repeated + repeated;  // matches from 30000 bytes back
    for (const std::string& data : {std::string(), std::string("x"), std::string(100000, 'z'), mixed, repeated})
        for (int level : {0, 1, 6, 9})
            for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE})
                for (const auto& [chunk, piece] : {std::pair{kInflateChunkBytes, size_t(0)}, {size_t(1000), size_t(0)},
                                                  {kInflateChunkBytes, size_t(1)}, {size_t(1000), size_t(70001)}}) {
                    std::string out;
                    ASSERT_TRUE(inflate(raw_deflate(data, level, strategy), data.size(), out, chunk, piece))
                        << data.size() << " level " << level << " strategy " << strategy << " chunk " << chunk
                        << " piece " << piece;
                    EXPECT_TRUE(out == data);
                }
}

TEST(ModInflate, RejectsBrokenStreams)
{
    const std::string data(5000, 'q');
    const std::string packed = raw_deflate(data + "tail", 9);
    std::string out;
    EXPECT_FALSE(inflate(packed, data.size() + 3, out));  // longer than declared
    EXPECT_FALSE(inflate(packed, data.size() + 5, out));  // shorter than declared
    EXPECT_FALSE(inflate(packed.substr(0, packed.size() - 2), data.size() + 4, out));
    // Cut inside a dynamic block's table header.
    ASSERT_EQ(packed[0] & 0x07, 0x05) << "a final dynamic block";
    for (size_t cut = 1; cut <= 2; ++cut) EXPECT_FALSE(inflate(packed.substr(0, cut), data.size() + 4, out)) << cut;
    // Cut anywhere in the code lengths of a larger table.
    std::string text;
    for (int i = 0; i < 3000; ++i) text += char('a' + (i * 7919) % 26), text += char(' ' + i % 50);
    const std::string tables = raw_deflate(text, 9);
    ASSERT_EQ(tables[0] & 0x07, 0x05);
    for (size_t cut = 1; cut <= 40; ++cut) EXPECT_FALSE(inflate(tables.substr(0, cut), text.size(), out)) << cut;
    // Cut right after a code-length repeat code (17) whose 3 count bits are missing: HLIT 257, HDIST 1,
    // four code-length codes (16: none, 17: "1", 18: none, 0: "0"), then two zeros and the 17.
    {
        std::string cut17;
        uint32_t byte = 0, filled = 0;
        const auto put = [&](uint32_t value, uint32_t bits) {
            for (uint32_t b = 0; b < bits; ++b) {
                byte |= (value >> b & 1) << filled;
                if (++filled == 8) cut17 += char(byte), byte = 0, filled = 0;
            }
        };
        put(1, 1), put(2, 2), put(0, 5), put(0, 5), put(0, 4);
        for (uint32_t length : {0, 1, 0, 1}) put(length, 3);
        put(0, 1), put(0, 1), put(1, 1);
        ASSERT_EQ(filled, 0u);
        ASSERT_EQ(cut17.size(), 4u);
        EXPECT_FALSE(inflate(cut17, 0, out));
        EXPECT_FALSE(inflate(cut17, 1, out));
    }
    // A repeat-the-last code first in the code lengths has nothing to repeat. HLIT 257, HDIST 1, five
    // code-length codes (16: "11", 0: "10", 8: "0"); symbols 0-2 get no code (a repeat, or three zeros),
    // 3-256 eight bits, the one distance none; then "hi" and the end of the block.
    for (const bool repeat_first : {true, false}) {
        std::string block;
        uint32_t byte = 0, filled = 0;
        const auto put = [&](uint32_t value, uint32_t bits) {
            for (uint32_t b = 0; b < bits; ++b) {
                byte |= (value >> b & 1) << filled;
                if (++filled == 8) block += char(byte), byte = 0, filled = 0;
            }
        };
        const auto code = [&](uint32_t c, int length) { put(stream_bits(c, length), uint32_t(length)); };
        put(1, 1), put(2, 2), put(0, 5), put(0, 5), put(1, 4);
        for (uint32_t length : {2, 0, 0, 2, 1}) put(length, 3);
        if (repeat_first) code(0b11, 2), put(0, 2);
        else code(0b10, 2), code(0b10, 2), code(0b10, 2);
        for (int s = 3; s <= 256; ++s) code(0, 1);
        code(0b10, 2);
        for (uint32_t s : {uint32_t('h'), uint32_t('i'), 256u}) code(s - 3, 8);
        if (filled) block += char(byte);
        EXPECT_EQ(inflate(block, 2, out), !repeat_first) << repeat_first;
        if (!repeat_first) {
            EXPECT_EQ(out, "hi");
        }
    }
    // A sink that refuses its bytes stops the decoding.
    const InflateSink refuse = [](const uint8_t*, size_t) { return false; };
    EXPECT_FALSE(inflate_deflate(reinterpret_cast<const uint8_t*>(tables.data()), tables.size(), text.size(), refuse));
    EXPECT_FALSE(inflate(std::string(1, '\x07'), 0, out));                  // block type 3
    EXPECT_FALSE(inflate(std::string("\x01\x05\x00\x00\x00", 5), 5, out));  // stored length without its complement
    // A copy reaching back before the first byte: fixed block, length 3 at distance 1.
    EXPECT_FALSE(inflate(std::string("\x03\x02\x00", 3), 3, out));
}

// A sink that refuses one chunk, the first, one in the middle or the last, ends
// the decoding there even if it would take the next: no chunk is skipped and
// none offered twice.
TEST(ModInflate, ASinkThatRefusesOnceEndsTheDecoding)
{
    std::mt19937 rng(3);
    std::string data(200000, '\0');
    for (char& c : data) c = char('a' + rng() % 8);
    for (int level : {0, 6}) {
        const std::string packed = raw_deflate(data, level);
        size_t calls = 0;
        size_t refused = SIZE_MAX;
        std::string out;
        const InflateSink sink = [&](const uint8_t* bytes, size_t size) {
            if (calls++ == refused) return false;
            out.append((const char*)bytes, size);
            return true;
        };
        const auto run = [&] {
            calls = 0, out.clear();
            return inflate_deflate((const uint8_t*)packed.data(), packed.size(), data.size(), sink, 1000);
        };
        ASSERT_TRUE(run()) << level;
        ASSERT_TRUE(out == data) << level;
        const size_t all = calls;
        ASSERT_GT(all, 100u) << level;
        for (const size_t k : {size_t(0), all / 2, all - 1}) {
            refused = k;
            EXPECT_FALSE(run()) << level << " refused " << k;
            EXPECT_EQ(calls, k + 1) << level << " refused " << k;
        }
    }
}

// A dynamic block of the given literal/length code lengths (8 bits, the last
// `nines` symbols 9) whose one distance code length is 0, then `data`'s codes.
std::string block_without_distances(uint32_t symbols, uint32_t nines, const std::vector<uint32_t>& data)
{
    std::string out;
    uint32_t byte = 0, filled = 0;
    const auto put = [&](uint32_t value, uint32_t bits) {
        for (uint32_t b = 0; b < bits; ++b) {
            byte |= (value >> b & 1) << filled;
            if (++filled == 8) out += char(byte), byte = 0, filled = 0;
        }
    };
    const auto code = [&](uint32_t c, int length) { put(stream_bits(c, length), uint32_t(length)); };
    put(1, 1), put(2, 2), put(symbols - 257, 5), put(0, 5), put(7 - 4, 4);
    for (uint32_t length : {0, 0, 0, 1, 2, 0, 2}) put(length, 3);  // code lengths 0: "0", 8: "10", 9: "11"
    const uint32_t eights = symbols - nines;
    for (uint32_t s = 0; s < symbols; ++s) code(s < eights ? 2 : 3, 2);
    code(0, 1);
    for (uint32_t s : data) s < eights ? code(s, 8) : code((eights << 1) + s - eights, 9);
    put(0, 7);
    return out;
}

// A block of literals alone may give its distances no code at all; a length
// in such a block has no distance to take.
TEST(ModInflate, LiteralsOnlyBlockMayHaveNoDistanceCode)
{
    std::string out;
    EXPECT_TRUE(inflate(block_without_distances(257, 2, {'h', 'e', 'l', 'l', 'o', 256}), 5, out));
    EXPECT_EQ(out, "hello");
    EXPECT_FALSE(inflate(block_without_distances(258, 4, {'a', 257, 256}), 4, out));
}

namespace bitwise {

// The decoder read one bit at a time, kept as the reference the table-driven
// one must agree with on every stream, broken ones included.
constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistanceBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                                        193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

struct Bits {
    const std::string& s;
    size_t next = 0;
    uint32_t buffer = 0;
    int count = 0;
    bool take(int n, uint32_t& v)
    {
        while (count < n) {
            if (next >= s.size()) return false;
            buffer |= uint32_t(uint8_t(s[next++])) << count;
            count += 8;
        }
        v = buffer & ((1u << n) - 1);
        buffer >>= n;
        count -= n;
        return true;
    }
};

bool decode(Bits& in, const DeflateHuffman& h, int& symbol)
{
    int code = 0, first = 0, index = 0;
    for (int length = 1; length <= 15; ++length) {
        uint32_t bit;
        if (!in.take(1, bit)) return false;
        code |= int(bit);
        if (code - first < h.counts[length]) {
            symbol = h.symbols[size_t(index + code - first)];
            return true;
        }
        index += h.counts[length];
        first = (first + h.counts[length]) << 1;
        code <<= 1;
    }
    return false;
}

bool codes(Bits& in, const DeflateHuffman& lit, const DeflateHuffman& dist, size_t expected, std::string& out)
{
    for (;;) {
        int sym;
        uint32_t extra;
        if (!decode(in, lit, sym)) return false;
        if (sym < 256) {
            if (out.size() >= expected) return false;
            out += char(sym);
            continue;
        }
        if (sym == 256) return true;
        if (sym > 285 || !in.take(kLengthExtra[sym - 257], extra)) return false;
        const size_t length = kLengthBase[sym - 257] + extra;
        int d;
        if (!decode(in, dist, d) || d > 29 || !in.take(kDistanceExtra[d], extra)) return false;
        const size_t back = kDistanceBase[d] + extra;
        if (back > out.size() || length > expected - out.size()) return false;
        for (size_t i = 0, from = out.size() - back; i < length; ++i) out += out[from + i];
    }
}

bool inflate(const std::string& packed, size_t expected, std::string& out)
{
    out.clear();
    Bits in{packed};
    std::vector<uint8_t> fixed(288, 8);
    std::fill(fixed.begin() + 144, fixed.begin() + 256, 9);
    std::fill(fixed.begin() + 256, fixed.begin() + 280, 7);
    uint32_t last = 0, type, v;
    while (!last) {
        if (!in.take(1, last) || !in.take(2, type)) return false;
        if (type == 0) {
            in.buffer = 0, in.count = 0;
            if (packed.size() - in.next < 4) return false;
            const uint32_t length = uint8_t(packed[in.next]) | uint8_t(packed[in.next + 1]) << 8;
            const uint32_t complement = uint8_t(packed[in.next + 2]) | uint8_t(packed[in.next + 3]) << 8;
            in.next += 4;
            if (length != (~complement & 0xFFFF) || length > expected - out.size() || packed.size() - in.next < length)
                return false;
            out += packed.substr(in.next, length);
            in.next += length;
            continue;
        }
        if (type == 3) return false;
        DeflateHuffman lit, dist;
        if (type == 1) {
            build_huffman(fixed, lit);
            build_huffman(std::vector<uint8_t>(32, 5), dist);
        } else {
            uint32_t hlit, hdist, hclen;
            if (!in.take(5, hlit) || !in.take(5, hdist) || !in.take(4, hclen)) return false;
            std::vector<uint8_t> cl(19, 0), lengths(hlit + 257 + hdist + 1, 0);
            for (uint32_t i = 0; i < hclen + 4; ++i) {
                if (!in.take(3, v)) return false;
                cl[kOrder[i]] = uint8_t(v);
            }
            DeflateHuffman lc;
            if (!build_huffman(cl, lc)) return false;
            for (size_t at = 0; at < lengths.size();) {
                int sym;
                if (!decode(in, lc, sym)) return false;
                if (sym < 16) {
                    lengths[at++] = uint8_t(sym);
                    continue;
                }
                uint8_t value = 0;
                uint32_t repeat;
                if (sym == 16) {
                    if (at == 0 || !in.take(2, repeat)) return false;
                    value = lengths[at - 1], repeat += 3;
                } else if (sym == 17) {
                    if (!in.take(3, repeat)) return false;
                    repeat += 3;
                } else {
                    if (!in.take(7, repeat)) return false;
                    repeat += 11;
                }
                if (at + repeat > lengths.size()) return false;
                std::fill_n(lengths.begin() + at, repeat, value);
                at += repeat;
            }
            if (!build_huffman(std::vector<uint8_t>(lengths.begin(), lengths.begin() + hlit + 257), lit) ||
                !build_huffman(std::vector<uint8_t>(lengths.begin() + hlit + 257, lengths.end()), dist,
                               HuffmanAlphabet::Distance))
                return false;
        }
        if (!codes(in, lit, dist, expected, out)) return false;
    }
    return out.size() == expected;
}

}  // namespace bitwise

// Real streams of every block kind, then thousands of damaged copies (flipped
// bits, changed bytes, cut short, a wrong declared size): the table-driven
// decoder accepts exactly what the bit-at-a-time one accepts, with the same bytes.
TEST(ModInflate, AgreesWithTheBitAtATimeDecoderOnDamagedStreams)
{
    std::mt19937 rng(5);
    std::string text;
    for (int i = 0; i < 40000; ++i) text += i % 7 ? char('a' + rng() % 6) : char(rng());
    std::vector<std::pair<std::string, size_t>> streams;
    for (int level : {0, 1, 9})
        for (int strategy : {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY})
            streams.emplace_back(raw_deflate(text.substr(0, 3000 + 4000 * size_t(level)), level, strategy),
                                 3000 + 4000 * size_t(level));
    streams.emplace_back(raw_deflate("tiny", 9), 4);
    int accepted = 0;
    for (const auto& [packed, size] : streams) {
        for (int round = 0; round < 700; ++round) {
            std::string damaged = packed;
            size_t expected = size;
            switch (round % 5) {
                case 0: damaged[rng() % damaged.size()] ^= char(1u << (rng() % 8)); break;
                case 1: damaged[rng() % std::min<size_t>(damaged.size(), 64)] = char(rng()); break;
                case 2: damaged.resize(rng() % damaged.size()); break;
                case 3: expected = size + (rng() % 5) - 2; break;
                default:
                    for (int n = 0; n < 3; ++n) damaged[rng() % damaged.size()] ^= char(rng());
            }
            std::string ours, streamed, reference;
            const bool ok = inflate(damaged, expected, ours);
            ASSERT_EQ(ok, bitwise::inflate(damaged, expected, reference)) << "round " << round;
            // Read in pieces, the same stream gets the same verdict.
            ASSERT_EQ(inflate(damaged, expected, streamed, kInflateChunkBytes, 1 + round % 13), ok) << "round " << round;
            if (ok) {
                ++accepted;
                ASSERT_TRUE(ours == reference) << "round " << round;
                ASSERT_TRUE(streamed == reference) << "round " << round;
            }
        }
    }
    EXPECT_GT(accepted, 100) << "some damaged streams still decode (a changed literal)";
}

// A fixed-code block written symbol by symbol, for the matches zlib never
// writes: 32768 bytes back, the farthest there is.
struct FixedBlock {
    std::string bytes;
    size_t size = 0;  // of the output
    uint64_t bits = 0;
    int count = 0;

    explicit FixedBlock(bool final = true) { put(final ? 0b011 : 0b010, 3); }  // fixed codes
    void put(uint32_t value, int n)
    {
        bits |= uint64_t(value) << count;
        for (count += n; count >= 8; count -= 8, bits >>= 8) bytes += char(bits & 0xFF);
    }
    void symbol(uint32_t s)
    {
        if (s < 144) put(stream_bits(0x30 + s, 8), 8);
        else if (s < 256) put(stream_bits(0x190 + s - 144, 9), 9);
        else if (s < 280) put(stream_bits(s - 256, 7), 7);
        else put(stream_bits(0xC0 + s - 280, 8), 8);
    }
    void literals(const std::string& text)
    {
        for (char c : text) symbol(uint8_t(c));
        size += text.size();
    }
    void match(uint32_t length, uint32_t back)
    {
        int l = 28, d = 29;
        while (bitwise::kLengthBase[l] > length) --l;
        while (bitwise::kDistanceBase[d] > back) --d;
        symbol(257 + uint32_t(l));
        put(length - bitwise::kLengthBase[l], bitwise::kLengthExtra[l]);
        put(stream_bits(uint32_t(d), 5), 5);
        put(back - bitwise::kDistanceBase[d], bitwise::kDistanceExtra[d]);
        size += length;
    }
    std::string finish()
    {
        symbol(256);
        if (count) bytes += char(bits & 0xFF);
        return bytes;
    }
};

// Matches from the farthest back and short overlapping ones fall on every
// chunk edge; cut short anywhere in its last bytes, the stream is refused.
TEST(ModInflate, FarAndOverlappingMatchesAcrossChunkEdges)
{
    std::mt19937 rng(9);
    FixedBlock block;
    std::string text(40000, '\0');
    for (char& c : text) c = char(rng());
    block.literals(text);
    for (int i = 0; i < 300; ++i) {
        block.match(3 + rng() % 256, 32768);
        block.match(3 + rng() % 40, 1 + rng() % 7);
        block.match(3 + rng() % 40, 8 + rng() % 12);
        block.literals(std::string(1 + rng() % 3, char(rng())));
    }
    block.match(258, 32768);
    const std::string packed = block.finish();
    std::string reference;
    ASSERT_TRUE(bitwise::inflate(packed, block.size, reference));
    for (size_t chunk : {kInflateChunkBytes, size_t(1), size_t(7), size_t(1000), size_t(4093)})
        for (size_t piece : {size_t(0), size_t(3), size_t(5000)}) {
            std::string out;
            ASSERT_TRUE(inflate(packed, block.size, out, chunk, piece)) << chunk << " " << piece;
            EXPECT_TRUE(out == reference) << chunk << " " << piece;
            EXPECT_FALSE(inflate(packed, block.size - 1, out, chunk, piece)) << chunk << " " << piece;
            EXPECT_FALSE(inflate(packed, block.size + 1, out, chunk, piece)) << chunk << " " << piece;
        }
    for (size_t cut = 1; cut <= 16; ++cut) {
        std::string out;
        EXPECT_FALSE(inflate(packed.substr(0, packed.size() - cut), block.size, out, 1000)) << cut;
    }
}

// A copy may reach back to the first byte of the output and not one byte
// further, whether the symbol is decoded in the fast loop (room for a longest
// match behind it) or one at a time near the end.
TEST(ModInflate, ACopyReachesBackToTheFirstByteAndNoFurther)
{
    const std::string tail(300, 'z');
    for (const std::string& after : {tail, std::string()})
        for (uint32_t back : {2u, 3u})
            for (size_t piece : {size_t(0), size_t(1)}) {
                FixedBlock block;
                block.literals("ab");
                block.match(3, back);
                block.literals(after);
                const std::string packed = block.finish();
                std::string out;
                const bool ok = inflate(packed, block.size, out, kInflateChunkBytes, piece);
                const std::string where = (after.empty() ? "one at a time" : "fast loop") + std::string(", back ") +
                                          std::to_string(back) + ", piece " + std::to_string(piece);
                EXPECT_EQ(ok, back == 2) << where;
                if (ok) {
                    EXPECT_EQ(out, "ababa" + after) << where;
                }
            }
}

// The literal/length symbols 286 and 287 have fixed codes but no meaning: met
// with room for a longest match behind it, the table-driven loop refuses the
// stream as the one-symbol path does, and does not take it for a block's end.
TEST(ModInflate, AnUnusedLengthSymbolIsRefusedNotTakenForTheEnd)
{
    std::mt19937 rng(13);
    std::string first(300, '\0'), second(300, '\0');
    for (char& c : first) c = char(rng());
    for (char& c : second) c = char(rng());
    for (const uint32_t ending : {256u, 286u, 287u}) {
        FixedBlock block(false);
        block.literals(first);
        block.symbol(ending);
        block.put(0b011, 3);  // then a final fixed block
        block.literals(second);
        const std::string packed = block.finish();
        std::string out;
        EXPECT_EQ(inflate(packed, block.size, out), ending == 256) << ending;
        if (ending == 256) {
            EXPECT_TRUE(out == first + second);
        }
    }
}

// A block that fails part-way is the stream's end: the decoder never reads on
// from where it stopped as though the block had ended there. Both streams are
// made so that reading on would succeed: the bits after the failure point read
// as a stored block holding the rest of the declared bytes.
TEST(ModInflate, AFailureInsideABlockIsNotTakenForItsEnd)
{
    // A match reaching before the first byte, second in a block: the bits
    // after the block's header, read again as a header, give a final stored
    // block (the first literal's code begins 1, 0, 0), whose length is what
    // the block's first codes spell and whose complement and bytes follow.
    {
        FixedBlock block(false);
        block.literals("P");                  // code 10000000
        block.symbol(260);                    // a length of 6
        block.put(stream_bits(16, 5), 5);     // 257 or more back, one byte written
        block.put(0, 1);                      // its first extra bit; the others come from the complement
        std::string packed = block.bytes;
        ASSERT_EQ(packed.size(), 3u);
        const uint32_t length = uint8_t(packed[1]) | uint8_t(packed[2]) << 8;
        ASSERT_GT(length, 258u) << "room for a longest match: the table-driven loop decodes the match";
        std::string data(length, '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7);
        packed += char(~length & 0xFF), packed += char(~length >> 8 & 0xFF), packed += data;
        std::string out;
        EXPECT_FALSE(inflate(packed, length, out));
        std::string restarted = packed;
        restarted[0] = 0x01;  // the same bits after a final stored block's header
        ASSERT_TRUE(inflate(restarted, length, out));
        EXPECT_TRUE(out == data);
    }
    // A chunk refused right before a block's end-of-block code, which begins
    // on bit 6 of a byte: its zero bits read as a stored block's header reach
    // the real stored block that follows, and an empty final block after that
    // ends the stream.
    {
        const size_t chunk = 1000, first = 32768 + chunk;  // the first chunk ends with the first block
        std::string text(first, 'a'), tail(300, 't');
        for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 26);
        text[10] = text[20] = text[30] = char(200);  // three 9-bit codes: the end code starts on bit 6
        FixedBlock block(false);
        block.literals(text);
        block.symbol(256);
        block.put(0b001, 3);  // final, stored
        ASSERT_EQ(block.count, 0);
        std::string packed = block.bytes;
        packed += char(tail.size() & 0xFF), packed += char(tail.size() >> 8);
        packed += char(~tail.size() & 0xFF), packed += char(~tail.size() >> 8 & 0xFF);
        packed += tail + std::string("\x03\x00", 2);
        for (const bool refuse_first : {false, true}) {
            size_t calls = 0;
            std::string out;
            const InflateSink sink = [&](const uint8_t* bytes, size_t size) {
                if (calls++ == 0 && refuse_first) return false;
                out.append((const char*)bytes, size);
                return true;
            };
            EXPECT_EQ(inflate_deflate((const uint8_t*)packed.data(), packed.size(), first + tail.size(), sink, chunk),
                      !refuse_first);
            EXPECT_EQ(calls, refuse_first ? 1u : 2u);
            if (!refuse_first) {
                EXPECT_TRUE(out == text + tail);
            }
        }
    }
    // A chunk refused inside a stored block, whose bytes after the chunk's end
    // are a final block giving the rest of the declared size.
    {
        const size_t chunk = 1000, first = 32768 + chunk;
        FixedBlock rest;
        rest.literals("a");
        rest.match(99, 1);
        const std::string data = std::string(first, 's') + rest.finish();
        std::string packed(1, '\x00');
        packed += char(data.size() & 0xFF), packed += char(data.size() >> 8 & 0xFF);
        packed += char(~data.size() & 0xFF), packed += char(~data.size() >> 8 & 0xFF);
        packed += data;
        size_t calls = 0;
        const InflateSink refuse_first = [&](const uint8_t*, size_t) { return calls++ > 0; };
        EXPECT_FALSE(inflate_deflate((const uint8_t*)packed.data(), packed.size(), first + 100, refuse_first, chunk));
        EXPECT_EQ(calls, 1u);
    }
}

// A stored block's header and length are checked before any of its bytes are
// taken, and a failed check ends the stream even where what follows would
// decode: a declared size of 0 that an accepted header would already meet, or
// bytes after the header that are themselves a final block giving the rest.
TEST(ModInflate, AStoredBlockIsCheckedBeforeItsBytesAreTaken)
{
    const auto stored = [](bool final, const std::string& data, size_t length) {
        std::string s(1, final ? '\x01' : '\x00');
        s += char(length & 0xFF), s += char(length >> 8 & 0xFF);
        s += char(~length & 0xFF), s += char(~length >> 8 & 0xFF);
        return s + data;
    };
    FixedBlock rest;
    rest.literals("a");
    rest.match(99, 1);
    const std::string rest_bytes = rest.finish();
    std::string out;
    ASSERT_TRUE(inflate(rest_bytes, 100, out)) << "a final block of the 100 bytes";
    ASSERT_TRUE(inflate(stored(true, "hello", 5), 5, out));
    EXPECT_EQ(out, "hello");
    struct Case {
        const char* what;
        std::string packed;
        size_t expected;
    } cases[] = {
        {"no length", std::string(1, '\x01'), 0},
        {"a complement that does not match", std::string("\x01\x00\x00\x00\x00", 5), 0},
        {"longer than the declared size", stored(true, "hello", 5), 0},
        {"longer than the input", stored(false, rest_bytes, 100), 100},
    };
    for (const Case& c : cases) EXPECT_FALSE(inflate(c.packed, c.expected, out)) << c.what;

    // Decoded a chunk at a time, a stored block longer than what is left of the
    // declared size hands none of its bytes on.
    const std::string a(20000, 'a'), b(30000, 'b');
    const std::string packed = stored(false, a, a.size()) + stored(true, b, b.size());
    size_t handed = 0;
    const InflateSink count = [&](const uint8_t*, size_t size) {
        handed += size;
        return true;
    };
    ASSERT_TRUE(inflate_deflate((const uint8_t*)packed.data(), packed.size(), a.size() + b.size(), count, 1000));
    EXPECT_EQ(handed, a.size() + b.size());
    handed = 0;
    EXPECT_FALSE(inflate_deflate((const uint8_t*)packed.data(), packed.size(), 40000, count, 1000));
    EXPECT_LE(handed, a.size());
}

TEST(ModArchive, InstallsArchivesMadeByRealTools)
{
    TempTree tree;
    make_package_folder(tree, "src");
    const std::string src = tree.path("src").string();
    ASSERT_EQ(shell("cd '" + src + "' && zip -q -0 -r '" + tree.path("stored.psxmod").string() + "' ."), 0);
    ASSERT_EQ(shell("cd '" + src + "' && zip -q -9 -r '" + tree.path("best.psxmod").string() + "' ."), 0);
    ASSERT_EQ(shell("cd '" + src +
                    "' && python3 -c \"import zipfile,os\n"
                    "with zipfile.ZipFile('" +
                    tree.path("python.psxmod").string() +
                    "','w',zipfile.ZIP_DEFLATED) as z:\n"
                    "  [z.write(os.path.join(d,f), os.path.relpath(os.path.join(d,f))) for d,_,fs in os.walk('.') for "
                    "f in fs]\n\""),
              0);
    for (const char* archive : {"stored.psxmod", "best.psxmod", "python.psxmod"}) {
        std::filesystem::remove_all(tree.path("mods"));
        ModPackageManager m(tree.path("mods"));
        const Install r = install(m, tree.path(archive));
        ASSERT_TRUE(r.ok) << archive << ": " << r.error;
        EXPECT_EQ(r.id, "demo");
        EXPECT_EQ(r.version, "1.0.0");
        const std::filesystem::path target = tree.path("mods/installed/demo/1.0.0");
        EXPECT_EQ(TempTree::read(target / "data/noise.bin"), TempTree::read(tree.path("src/data/noise.bin")));
        EXPECT_EQ(TempTree::read(target / "data/log.txt"), TempTree::read(tree.path("src/data/log.txt")));
        EXPECT_EQ(TempTree::read(target / "docs/readme.txt"), TempTree::read(tree.path("src/docs/readme.txt")));
        const ModPackage& p = m.catalog.at("demo").at("1.0.0");
        EXPECT_EQ(p.root, target);
        EXPECT_EQ(p.origin, ModPackageOrigin::Installed);
        EXPECT_TRUE(staging_is_empty(tree));

        // The same bytes again: the version is there now.
        const Install again = install(m, tree.path(archive));
        EXPECT_FALSE(again.ok);
        EXPECT_EQ(again.error, "package version is already installed");
        EXPECT_TRUE(staging_is_empty(tree));
    }
}

TEST(ModArchive, UnsafeNamesAreRefused)
{
    TempTree tree;
    const std::string manifest_text = feature_package("demo", "1.0.0");
    struct Case {
        const char* name;
        const char* shown;
    };
    for (const Case& c : {Case{"../x", "../x"}, Case{"..\\x", "../x"}, Case{"/etc/x", "/etc/x"}, Case{"C:x", "C:x"},
                          Case{"a/../../x/", "a/../../x/"}, Case{"C:/", "C:/"}}) {
        ZipWriter z;
        z.add("manifest.toml", manifest_text);
        z.add(c.name, "evil");
        tree.write("a.psxmod", z.bytes());
        ModPackageManager m(tree.path("mods"));
        const Install r = install(m, tree.path("a.psxmod"));
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, std::string("unsafe ZIP path: ") + c.shown);
    }
    EXPECT_FALSE(std::filesystem::exists(tree.path("x")));
    EXPECT_FALSE(std::filesystem::exists(tree.path("mods")));

    // A NUL byte would cut the name short when the file is opened.
    ZipWriter nul;
    nul.add("manifest.toml", manifest_text);
    nul.add(std::string("a/..\0/b", 7), "evil");
    tree.write("n.psxmod", nul.bytes());
    ModPackageManager mn(tree.path("mods"));
    EXPECT_EQ(install(mn, tree.path("n.psxmod")).error, "unsafe ZIP path: " + std::string("a/..\0/b", 7));

    // Symbolic links stored by zip itself are never unpacked, wherever they point.
    tree.write("src/manifest.toml", manifest_text);
    for (const char* link : {"/etc/passwd", "manifest.toml"}) {
        std::filesystem::remove(tree.path("src/link"));
        std::filesystem::create_symlink(link, tree.path("src/link"));
        std::filesystem::remove(tree.path("l.psxmod"));
        ASSERT_EQ(shell("cd '" + tree.path("src").string() + "' && zip -q -y '" + tree.path("l.psxmod").string() +
                        "' manifest.toml link"),
                  0);
        ModPackageManager ml(tree.path("mods"));
        EXPECT_EQ(install(ml, tree.path("l.psxmod")).error, "unsafe ZIP path: link") << link;
    }
    EXPECT_FALSE(std::filesystem::exists(tree.path("mods/installed")));

    // A name that normalises inside the package is fine, and so are attribute
    // bits that would read as a link's mode from a host other than Unix.
    ZipWriter z;
    z.add("manifest.toml", manifest_text);
    z.add("a/../b.bin", "fine").external = 0120777u << 16;
    tree.write("b.psxmod", z.bytes());
    ModPackageManager m(tree.path("mods"));
    const Install r = install(m, tree.path("b.psxmod"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(TempTree::read(tree.path("mods/installed/demo/1.0.0/b.bin")), "fine");
}

// Every file below `root` except those in the folders named, as relative paths.
std::vector<std::string> files_outside(const std::filesystem::path& root, const std::vector<std::string>& except)
{
    std::vector<std::string> found;
    for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
         ++it) {
        const std::string rel = it->path().lexically_relative(root).string();
        if (std::find(except.begin(), except.end(), rel) != except.end()) {
            it.disable_recursion_pending();
            continue;
        }
        found.push_back(rel);
    }
    std::sort(found.begin(), found.end());
    return found;
}

// A package whose manifest names its way out of the store, or a store whose
// staging or package folder is a link to elsewhere: refused with a clear
// reason, and nothing is written anywhere but inside the store.
TEST(ModArchive, NothingLeavesTheStore)
{
    TempTree tree;
    tree.mkdir("outside");
    auto attempt = [&](const std::string& manifest_text) {
        ZipWriter z;
        z.add("manifest.toml", manifest_text);
        z.add("data/payload.bin", "escaped");
        tree.write("a.psxmod", z.bytes());
        ModPackageManager m(tree.path("mods"));
        return install(m, tree.path("a.psxmod"));
    };
    struct Case {
        std::string id, version, error;
    };
    const std::string bad_version = "package version must be a plain folder name";
    for (const Case& c : {Case{"escape", "1.0.0-x/../../../../outside/escape", bad_version},
                          Case{"escape", "1.0.0-/" + tree.path("outside/abs").string(), bad_version},
                          Case{"escape", "1.0.0-a\\\\..\\\\b", bad_version},
                          Case{"escape", "1.0.0-a\\u0000b", bad_version},
                          Case{"escape", "1.0.0-..", ""},
                          Case{"../outside", "1.0.0", "invalid package id"},
                          Case{"/outside", "1.0.0", "invalid package id"}}) {
        const Install r = attempt(feature_package(c.id, c.version));
        if (c.error.empty()) {
            // ".." after the hyphen is part of one name: it stays in the store.
            EXPECT_TRUE(r.ok) << r.error;
            EXPECT_TRUE(std::filesystem::is_directory(tree.path("mods/installed/escape/1.0.0-..")));
            continue;
        }
        EXPECT_FALSE(r.ok) << c.version;
        EXPECT_NE(r.error.find(c.error), std::string::npos) << c.version << ": " << r.error;
    }
    const std::string resource = "[[resource]]\nfeature = \"f\"\nid = \"../pack\"\nlabel = \"P\"\n";
    EXPECT_NE(attempt(feature_package("res", "1.0.0", resource)).error.find("invalid or duplicate resource id"),
              std::string::npos);
    const std::string fallback = "[[resource]]\nfeature = \"f\"\nid = \"pack\"\nlabel = \"P\"\nformat = \"folder\"\n"
                                 "default = \"../../outside\"\n";
    EXPECT_NE(attempt(feature_package("res", "1.0.0", fallback)).error.find("resource default must be a safe"),
              std::string::npos);

    // A staging folder or a package folder that links elsewhere is not followed.
    std::filesystem::create_directory_symlink(tree.path("outside"), tree.path("mods/.staging.real"));
    std::filesystem::rename(tree.path("mods/.staging"), tree.path("mods/.staging.old"));
    std::filesystem::rename(tree.path("mods/.staging.real"), tree.path("mods/.staging"));
    EXPECT_EQ(attempt(feature_package("linked", "1.0.0")).error,
              "install staging root is a link; remove " + tree.path("mods/.staging").string());
    std::filesystem::remove(tree.path("mods/.staging"));
    std::filesystem::create_directory_symlink(tree.path("outside"), tree.path("mods/installed/linked"));
    EXPECT_EQ(attempt(feature_package("linked", "1.0.0")).error,
              "package folder is a link; remove " + tree.path("mods/installed/linked").string());

    EXPECT_TRUE(std::filesystem::is_empty(tree.path("outside")));
    EXPECT_EQ(files_outside(tree.root(), {"mods", "outside"}), std::vector<std::string>{"a.psxmod"});
    EXPECT_FALSE(std::filesystem::exists(tree.path("mods/installed/escape/1.0.0-x")));
}

TEST(ModArchive, DirectoryChecksInOrder)
{
    TempTree tree;
    const std::string manifest_text = feature_package("demo", "1.0.0");
    auto attempt = [&](const std::string& bytes) {
        tree.write("t.psxmod", bytes);
        ModPackageManager m(tree.path("mods"));
        return install(m, tree.path("t.psxmod")).error;
    };
    EXPECT_EQ(attempt(""), "not a ZIP archive");
    EXPECT_EQ(attempt("PK"), "not a ZIP archive");
    EXPECT_EQ(attempt(std::string(100, 'x')), "ZIP end record is missing");

    ZipWriter z;
    z.add("pkg/manifest.toml", manifest_text);
    EXPECT_EQ(attempt(z.bytes()), "archive root does not contain manifest.toml");
    EXPECT_EQ(attempt(ZipWriter{}.bytes()), "archive root does not contain manifest.toml");

    z = {};
    z.add("manifest.toml", manifest_text);
    z.comment = std::string(65535, 'c');
    EXPECT_NE(attempt(z.bytes()), "ZIP end record is missing");
    EXPECT_EQ(attempt(z.bytes() + "c"), "ZIP end record is missing");

    z = {};
    z.add("manifest.toml", manifest_text).flags = 1;
    EXPECT_EQ(attempt(z.bytes()), "encrypted ZIP entries are not supported");
    z = {};
    z.add("manifest.toml", manifest_text).method = 12;
    EXPECT_EQ(attempt(z.bytes()), "ZIP compression method is not supported");

    // Declared sizes add up to the limit exactly, then one byte over it.
    z = {};
    z.add("manifest.toml", manifest_text);
    z.add("big1", "").uncompressed = uint32_t(kZipExpandedLimit / 2);
    z.add("big2", "").uncompressed = uint32_t(kZipExpandedLimit / 2 - manifest_text.size());
    EXPECT_EQ(attempt(z.bytes()), "stored ZIP entry has inconsistent size");
    z.entries[2].uncompressed += 1;
    EXPECT_EQ(attempt(z.bytes()), "expanded archive exceeds the size limit");
    EXPECT_TRUE(staging_is_empty(tree));
}

// The directory's bounds against the file, record by record, and the reads
// that fail on the way.
TEST(ModArchive, DirectoryBoundsAndFailedReads)
{
    ZipWriter z;
    z.add("manifest.toml", std::string(100, 'm'));
    const std::string good = z.bytes();
    // The local entry (143 bytes), the directory's one record (59), the end record (22).
    constexpr size_t kDirectory = 143, kEnd = 202;
    ASSERT_EQ(good.size(), kEnd + 22);
    const auto directory = [](const std::string& bytes, uint64_t fail_at = UINT64_MAX) {
        MemoryArchive a;
        a.bytes = bytes;
        a.fail_at = fail_at;
        std::vector<ZipEntry> entries(1);  // what a caller had: replaced, not added to
        std::string error;
        return zip_read_directory(a, entries, &error) ? "read " + std::to_string(entries.size()) : error;
    };
    EXPECT_EQ(directory(good), "read 1");
    struct Case {
        const char* what;
        size_t at;
        uint32_t value;
        int width;
        std::string want;
    } cases[] = {
        {"4097 records", kEnd + 10, 4097, 2, "ZIP central directory is invalid"},
        {"4096 records, one there", kEnd + 10, 4096, 2, "ZIP entry record is invalid"},
        {"a second record where the end record is", kEnd + 10, 2, 2, "ZIP entry record is invalid"},
        {"a directory up to the last byte", kEnd + 12, 59 + 22, 4, "read 1"},
        {"a directory past the last byte", kEnd + 12, 59 + 23, 4, "ZIP central directory is invalid"},
        {"a directory a byte off its record", kEnd + 16, kDirectory + 1, 4, "ZIP entry record is invalid"},
        {"a name past the end", kDirectory + 28, 13 + 60, 2, "ZIP entry name is truncated"},
    };
    for (const Case& c : cases) {
        std::string bytes = good;
        poke(bytes, c.at, c.value, c.width);
        EXPECT_EQ(directory(bytes), c.want) << c.what;
    }
    // A record may end on the file's last byte: here the directory is the end record's comment.
    std::string moved = good.substr(0, kDirectory) + good.substr(kEnd) + good.substr(kDirectory, 59);
    poke(moved, kDirectory + 16, kDirectory + 22, 4);
    poke(moved, kDirectory + 20, 59, 2);
    EXPECT_EQ(directory(moved), "read 1");
    // A signature too near the end to begin a whole record is no end record.
    ZipWriter commented = z;
    commented.comment = std::string("PK\x05\x06", 4) + std::string(17, '\xFF');
    EXPECT_EQ(directory(commented.bytes()), "read 1");
    // The end record's search, the record and its name: each failed read is the answer.
    for (const uint64_t at : {uint64_t(0), uint64_t(kDirectory), uint64_t(kDirectory + 46)})
        EXPECT_EQ(directory(good, at), "read failed") << at;
}

// Each entry's local header and payload against the file, and the reads that
// fail on the way, stored or deflated.
TEST(ModArchive, EntryBoundsAndFailedReads)
{
    const std::string data(100, 'm');
    ZipWriter z;
    z.add("manifest.toml", data);
    ZipWriter::Entry& packed = z.add("packed.bin", raw_deflate(data, 9));
    packed.method = 8;
    packed.uncompressed = uint32_t(data.size());
    packed.crc = crc32_compute(data.data(), data.size());
    const std::string big(kInflateInputBytes + 100, 'b');  // read in two pieces
    z.add("big.bin", big);
    MemoryArchive a;
    a.bytes = z.bytes();
    std::vector<ZipEntry> entries;
    ASSERT_TRUE(zip_read_directory(a, entries, nullptr));
    ASSERT_EQ(entries.size(), 3u);
    // An empty stored entry whose header ends on the file's last byte.
    ZipEntry last;
    last.local_header_offset = uint32_t(a.bytes.size());
    a.bytes += "PK\x03\x04" + std::string(26, '\0');
    // The sink refuses its `refused_call`th piece only.
    const auto extract = [&](const ZipEntry& e, uint64_t fail_at = UINT64_MAX, int refused_call = 0) {
        a.fail_at = fail_at;
        std::string out, error;
        ByteBuffer payload;
        int calls = 0;
        const InflateSink sink = [&](const uint8_t* bytes, size_t size) {
            out.append(reinterpret_cast<const char*>(bytes), size);
            return ++calls != refused_call;
        };
        return zip_entry_extract(a, e, sink, payload, &error) ? "bytes " + out : error;
    };
    EXPECT_EQ(extract(entries[0]), "bytes " + data);
    EXPECT_EQ(extract(entries[1]), "bytes " + data);
    EXPECT_EQ(extract(last), "bytes ");
    ZipEntry e = entries[0];
    e.local_header_offset = uint32_t(a.bytes.size() - 29);
    EXPECT_EQ(extract(e), "ZIP local entry is invalid") << "a header past the end";
    e.local_header_offset = 1;
    EXPECT_EQ(extract(e), "ZIP local entry is invalid") << "no header there";
    e = entries[0];
    e.compressed_size = e.uncompressed_size = uint32_t(a.bytes.size());
    EXPECT_EQ(extract(e), "ZIP entry payload is invalid");
    // The header, then the payload, stored and deflated.
    EXPECT_EQ(extract(entries[0], 0), "read failed");
    EXPECT_EQ(extract(entries[0], 30 + 13), "read failed");
    EXPECT_EQ(extract(entries[1], entries[1].local_header_offset + 30 + 10), "read failed");
    // A refused piece fails the entry, even when the sink would take the rest.
    EXPECT_EQ(extract(entries[2]), "bytes " + big);
    EXPECT_EQ(extract(entries[2], UINT64_MAX, 1), "cannot extract archive entry: big.bin");
    EXPECT_EQ(extract(entries[1], UINT64_MAX, 1), "cannot extract archive entry: packed.bin");

    // The whole archive's checksum, read in pieces; a failed piece fails it.
    ByteBuffer scratch;
    uint32_t crc = 0;
    std::string error;
    a.fail_at = UINT64_MAX;
    ASSERT_TRUE(zip_archive_crc32(a, scratch, crc, &error)) << error;
    EXPECT_EQ(crc, crc32_compute(a.bytes.data(), a.bytes.size()));
    a.fail_at = kInflateInputBytes;
    EXPECT_FALSE(zip_archive_crc32(a, scratch, crc, &error));
    EXPECT_EQ(error, "read failed");
}

// Field lengths past one byte: a directory of more than 255 records, and a
// record whose name, extra field and comment are each longer than 255 bytes.
TEST(ModArchive, LongRecordsAndManyEntriesAreWalked)
{
    TempTree tree;
    ZipWriter z;
    const std::string deep = std::string(100, 'a') + "/" + std::string(100, 'b') + "/" + std::string(100, 'c');
    ZipWriter::Entry& first = z.add(deep, "deep");
    first.extra = std::string(260, 'e');
    first.comment = std::string(300, 'k');
    z.add("manifest.toml", feature_package("demo", "1.0.0"));
    for (int i = 0; i < 300; ++i) z.add("data/f" + std::to_string(i), std::to_string(i));
    z.entries.back().comment = "last";
    tree.write("l.psxmod", z.bytes());
    ModPackageManager m(tree.path("mods"));
    const Install r = install(m, tree.path("l.psxmod"));
    ASSERT_TRUE(r.ok) << r.error;
    const std::filesystem::path target = tree.path("mods/installed/demo/1.0.0");
    EXPECT_EQ(TempTree::read(target / deep), "deep");
    EXPECT_EQ(TempTree::read(target / "data/f299"), "299");
}

// A folder entry of the archive is a folder of the package, even an empty one.
TEST(ModArchive, FolderEntriesBecomeFolders)
{
    TempTree tree;
    ZipWriter z;
    z.add("manifest.toml", feature_package("demo", "1.0.0"));
    z.add("empty/", "");
    z.add("deep/er/", "");
    tree.write("f.psxmod", z.bytes());
    ModPackageManager m(tree.path("mods"));
    const Install r = install(m, tree.path("f.psxmod"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(std::filesystem::is_directory(tree.path("mods/installed/demo/1.0.0/empty")));
    EXPECT_TRUE(std::filesystem::is_directory(tree.path("mods/installed/demo/1.0.0/deep/er")));
}

TEST(ModArchive, NoStagingFolderOutlivesAFailure)
{
    TempTree tree;
    const std::string manifest_text = feature_package("demo", "1.0.0");
    auto attempt = [&](const ZipWriter& z) {
        tree.write("t.psxmod", z.bytes());
        ModPackageManager m(tree.path("mods"));
        const Install r = install(m, tree.path("t.psxmod"));
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(staging_is_empty(tree)) << r.error;
        EXPECT_FALSE(std::filesystem::exists(tree.path("mods/installed/demo"))) << r.error;
        return r.error;
    };
    // Failures after some entries were already written.
    ZipWriter z;
    z.add("manifest.toml", manifest_text);
    z.add("data/a.bin", "first");
    z.add("data/b.bin", "second").crc ^= 1;
    EXPECT_EQ(attempt(z), "ZIP entry checksum failed: data/b.bin");

    z = {};
    z.add("manifest.toml", manifest_text);
    z.add("data", "a file where a folder is");
    z.add("data/c.bin", "c");
    EXPECT_EQ(attempt(z).rfind("cannot create archive parent directory: ", 0), 0u);

    // A folder entry where a file already is.
    z = {};
    z.add("manifest.toml", manifest_text);
    z.add("data", "a file where a folder is");
    z.add("data/", "");
    EXPECT_EQ(attempt(z).rfind("cannot create archive directory: ", 0), 0u);

    z = {};
    z.add("manifest.toml", manifest_text);
    ZipWriter::Entry& deflated = z.add("d.bin", raw_deflate(std::string(1000, 'd'), 9));
    deflated.method = 8;
    deflated.crc = crc32_compute(std::string(1000, 'd').data(), 1000);
    deflated.uncompressed = 999;
    EXPECT_EQ(attempt(z), "cannot inflate ZIP entry: d.bin");

    z = {};
    z.add("manifest.toml", manifest_text);
    z.add("s.bin", "0123456789").uncompressed = 12;
    EXPECT_EQ(attempt(z), "stored ZIP entry has inconsistent size");

    z = {};
    z.add("manifest.toml", "format_version = 1\n");
    EXPECT_NE(attempt(z).find("/manifest.toml: "), std::string::npos);

    z = {};
    z.add("manifest.toml", manifest(1, "channel = \"developer\"", "", "demo"));
    EXPECT_EQ(attempt(z),
              "this package contains only developer-channel features, which are not available in this build");
}

// A write that fails part-way through the unpacking (the disk fills up) takes
// the staging folder and everything already written with it.
TEST(ModArchive, WriteFailureMidExtractLeavesNothingBehind)
{
    TempTree tree;
    ZipWriter z;
    z.add("manifest.toml", feature_package("demo", "1.0.0"));
    z.add("docs/readme.txt", "small");
    z.add("data/big.bin", std::string(70000, 'b'));
    z.add("data/after.bin", "never written");
    tree.write("t.psxmod", z.bytes());
    ModPackageManager m(tree.path("mods"));
    Install r;
    {
        const modtest::FileSizeLimit limit(65536);
        r = install(m, tree.path("t.psxmod"));
    }
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "cannot extract archive entry: data/big.bin");
    EXPECT_TRUE(staging_is_empty(tree));
    EXPECT_FALSE(std::filesystem::exists(tree.path("mods/installed")));
    EXPECT_TRUE(m.catalog.empty());

    // With room again the same archive installs.
    r = install(m, tree.path("t.psxmod"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(TempTree::read(tree.path("mods/installed/demo/1.0.0/data/after.bin")), "never written");
}

// Another program cuts the archive short while it is being unpacked: the
// install fails with a read error instead of a fault, takes its staging
// folder with it, and the intact archive installs afterwards.
TEST(ModArchive, ArchiveCutShortDuringTheInstallIsAnErrorNotACrash)
{
    TempTree tree;
    ZipWriter z;
    z.add("manifest.toml", feature_package("demo", "1.0.0"));
    std::mt19937 rng(11);
    for (int i = 0; i < 64; ++i) {
        std::string data(256 << 10, '\0');
        for (char& c : data) c = char('a' + rng() % (i % 2 ? 4 : 26));
        ZipWriter::Entry& e = z.add("data/p" + std::to_string(i) + ".bin", data);
        if (i % 2) {
            e.data = raw_deflate(data, 1);
            e.method = 8;
        }
    }
    const std::string bytes = z.bytes();
    const std::filesystem::path archive = tree.write("t.psxmod", bytes);
    const std::filesystem::path first_entry =
        tree.path("mods/.staging/install-" + std::to_string(crc32_compute(bytes.data(), bytes.size())) +
                  "/manifest.toml");

    // The installer in a child, so that a fault would end it and not the
    // test; what it said, once the second half of the file went after the
    // unpacking had begun.
    auto cut_during_install = [&](std::string& said) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            close(out[0]);
            ModPackageManager m(tree.path("mods"));
            const Install r = install(m, archive);
            const std::string text = r.ok ? "installed" : r.error;
            (void)!write(out[1], text.data(), text.size());
            _exit(0);
        }
        close(out[1]);
        // An installer that ends before it unpacks anything is not waited for.
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 200000 && !ended && !std::filesystem::exists(first_entry); ++i) {
            ended = waitpid(pid, &status, WNOHANG) == pid;
            usleep(50);
        }
        EXPECT_EQ(truncate(archive.c_str(), off_t(bytes.size() / 2)), 0);
        char buf[512];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) said.append(buf, size_t(n));
        close(out[0]);
        if (!ended) {
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
        }
        ASSERT_TRUE(WIFEXITED(status)) << "the installer died of signal " << WTERMSIG(status);
    };
    std::string said = "installed";
    // A loaded machine may let the whole install finish before the cut: then
    // it is undone and tried again.
    for (int attempt = 0; attempt < 5 && said == "installed"; ++attempt) {
        std::filesystem::remove_all(tree.path("mods"));
        tree.write("t.psxmod", bytes);
        said.clear();
        cut_during_install(said);
        if (HasFatalFailure()) return;
    }
    EXPECT_EQ(said, "cannot read " + archive.string());
    EXPECT_TRUE(staging_is_empty(tree));
    EXPECT_FALSE(std::filesystem::exists(tree.path("mods/installed")));

    tree.write("t.psxmod", bytes);
    ModPackageManager m(tree.path("mods"));
    const Install r = install(m, archive);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(TempTree::read(tree.path("mods/installed/demo/1.0.0/data/p63.bin")).size(), size_t(256 << 10));
}

TEST(ModArchive, LeftoverStagingFolderIsNamedAndKept)
{
    TempTree tree;
    ZipWriter z;
    z.add("manifest.toml", feature_package("demo", "1.0.0"));
    const std::string bytes = z.bytes();
    tree.write("t.psxmod", bytes);
    const std::filesystem::path staging =
        tree.path("mods/.staging/install-" + std::to_string(crc32_compute(bytes.data(), bytes.size())));
    tree.write("mods/.staging/" + staging.filename().string() + "/leftover", "x");
    ModPackageManager m(tree.path("mods"));
    const Install r = install(m, tree.path("t.psxmod"));
    EXPECT_EQ(r.error, "install staging path already exists; remove " + staging.string());
    EXPECT_TRUE(std::filesystem::exists(staging / "leftover"));

    // A link there that leads nowhere is refused the same way, not followed.
    std::filesystem::remove_all(staging);
    std::filesystem::create_symlink(tree.path("nowhere"), staging);
    EXPECT_EQ(install(m, tree.path("t.psxmod")).error, "install staging path already exists; remove " + staging.string());
    EXPECT_FALSE(std::filesystem::exists(tree.path("nowhere")));

    // A store whose folder is a file cannot stage anything.
    tree.write("file-store", "x");
    ModPackageManager blocked(tree.path("file-store"));
    const Install b = install(blocked, tree.path("t.psxmod"));
    EXPECT_EQ(b.error.rfind("cannot create install staging root: ", 0), 0u) << b.error;
}

TEST(ModArchive, ShippedVersionIsReplacedByTheInstalledOne)
{
    TempTree tree;
    modtest::put_package(tree, "bundled", "demo", "1.0.0", feature_package("demo", "1.0.0"));
    make_package_folder(tree, "src");
    ASSERT_EQ(shell("cd '" + tree.path("src").string() + "' && zip -q -r '" + tree.path("d.psxmod").string() + "' ."),
              0);
    ModPackageManager m(tree.path("mods"));
    std::string error;
    ASSERT_TRUE(m.scan(&error)) << error;
    ASSERT_EQ(m.catalog.at("demo").at("1.0.0").origin, ModPackageOrigin::Bundled);
    const Install r = install(m, tree.path("d.psxmod"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(m.catalog.at("demo").at("1.0.0").origin, ModPackageOrigin::Installed);
    ASSERT_TRUE(m.scan(&error)) << error;
    EXPECT_TRUE(m.catalog.at("demo").at("1.0.0").overrides_bundled);
}

TEST(ModArchive, OverlayPathsFollowThePackageIntoPlace)
{
    TempTree tree;
    const std::string payload = "overlay bytes";
    ZipWriter z;
    z.add("manifest.toml",
          "format_version = 11\nid = \"demo\"\nversion = \"1.0.0\"\nname = \"D\"\n[[target]]\ngame_id = \"G\"\n"
          "disc_sha256 = \"" +
              std::string(64, 'd') + "\"\n" + modtest::kFeature +
              "[[overlay]]\nfeature = \"f\"\ntarget = \"disc_user\"\noffset = 0\nfile = \"o/p.bin\"\nsha256 = \"" +
              fingerprint_text(payload) + "\"\n");
    z.add("o/p.bin", payload);
    tree.write("o.psxmod", z.bytes());
    ModPackageManager m(tree.path("mods"));
    const Install r = install(m, tree.path("o.psxmod"));
    ASSERT_TRUE(r.ok) << r.error;
    const std::filesystem::path path = m.catalog.at("demo").at("1.0.0").overlays.at(0).path;
    EXPECT_EQ(path, tree.path("mods/installed/demo/1.0.0/o/p.bin"));
    EXPECT_EQ(TempTree::read(path), payload);
}

// A derived disc's patch file, too, is found in the installed folder afterwards.
TEST(ModArchive, DerivedDiscPatchFollowsThePackageIntoPlace)
{
    TempTree tree;
    const std::string h(64, 'b');
    ZipWriter z;
    z.add("manifest.toml", manifest(1, "",
                                    "[[derived_disc]]\npatch = \"d/p.vcdiff\"\npatch_sha256 = \"" + h +
                                        "\"\noutput_size = 10\noutput_sha256 = \"" + h + "\"\n",
                                    "demo"));
    z.add("d/p.vcdiff", "x");
    tree.write("d.psxmod", z.bytes());
    ModPackageManager m(tree.path("mods"));
    const Install r = install(m, tree.path("d.psxmod"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(m.catalog.at("demo").at("1.0.0").derived_discs.at(0).path,
              tree.path("mods/installed/demo/1.0.0/d/p.vcdiff"));
}

// The package's place in the store cannot be made, or is a link that leads
// nowhere: the install fails, names why, and writes nothing through the link.
TEST(ModArchive, APlaceThatCannotTakeThePackageFailsThePublish)
{
    TempTree tree;
    ZipWriter z;
    z.add("manifest.toml", feature_package("demo", "1.0.0"));
    tree.write("t.psxmod", z.bytes());
    tree.write("mods/installed/demo", "a file where the package's folder goes");
    ModPackageManager m(tree.path("mods"));
    Install r = install(m, tree.path("t.psxmod"));
    EXPECT_EQ(r.error.rfind("cannot create package directory: ", 0), 0u) << r.error;
    EXPECT_TRUE(staging_is_empty(tree));

    std::filesystem::remove(tree.path("mods/installed/demo"));
    std::filesystem::create_directories(tree.path("mods/installed/demo"));
    std::filesystem::create_symlink(tree.path("nowhere"), tree.path("mods/installed/demo/1.0.0"));
    r = install(m, tree.path("t.psxmod"));
    EXPECT_EQ(r.error.rfind("cannot publish installed package: ", 0), 0u) << r.error;
    EXPECT_TRUE(staging_is_empty(tree));
    EXPECT_FALSE(std::filesystem::exists(tree.path("nowhere")));
    EXPECT_FALSE(m.catalog.count("demo"));
}
