#include "mods/mod_inflate.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace LumivaneV4 {

bool build_huffman(const std::vector<uint8_t>& lengths, DeflateHuffman& table)
{
    std::fill(std::begin(table.counts), std::end(table.counts), 0);
    std::fill(std::begin(table.fast), std::end(table.fast), 0);
    table.symbols.clear();
    for (uint8_t length : lengths) {
        if (length > 15) return false;
        ++table.counts[length];
    }
    if (table.counts[0] == lengths.size()) return false;
    int left = 1;
    for (int n = 1; n <= 15; ++n) {
        left = left * 2 - table.counts[n];
        if (left < 0) return false;
    }
    uint16_t offset[16] = {};
    for (int n = 1; n < 15; ++n) offset[n + 1] = offset[n] + table.counts[n];
    table.symbols.resize(lengths.size() - table.counts[0]);
    for (size_t symbol = 0; symbol < lengths.size(); ++symbol)
        if (lengths[symbol] != 0) table.symbols[offset[lengths[symbol]]++] = uint16_t(symbol);

    // The first code of each length, then every short code's entries: the
    // stream gives a code's first bit first, so the index is the code reversed.
    uint32_t next_code[16] = {};
    uint32_t code = 0;
    for (int n = 1; n <= 15; ++n) {
        code = (code + (n > 1 ? table.counts[n - 1] : 0)) << 1;
        next_code[n] = code;
        table.first_code[n] = uint16_t(code);
        table.first_index[n] = offset[n] - table.counts[n];
    }
    constexpr uint32_t kSlots = 1u << DeflateHuffman::kFastBits;
    for (size_t symbol = 0; symbol < lengths.size(); ++symbol) {
        const int length = lengths[symbol];
        if (length == 0) continue;
        const uint32_t c = next_code[length]++;
        if (length > DeflateHuffman::kFastBits) continue;
        uint32_t reversed = 0;
        for (int b = 0; b < length; ++b) reversed |= (c >> b & 1) << (length - 1 - b);
        for (uint32_t slot = reversed; slot < kSlots; slot += 1u << length)
            table.fast[slot] = uint16_t(symbol << 4 | uint32_t(length));
    }
    return true;
}

namespace {

constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistanceBase[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                        33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                        1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
// The order in which a dynamic block lists its code-length code lengths.
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

enum BlockType : uint32_t { kStored = 0, kFixed = 1, kDynamic = 2 };

static_assert(std::endian::native == std::endian::little, "the bit buffer loads little-endian words");

// Bits are taken from each byte beginning with its least significant bit. The
// buffer holds `count` unread bits at its bottom; bits above them are either
// zero or the input's next bits, so a peek past the end of the input sees zeros.
struct BitReader {
    const uint8_t* next;
    const uint8_t* end;
    uint64_t buffer = 0;
    int count = 0;

    void refill()
    {
        if (end - next >= 8) {
            uint64_t word;
            std::memcpy(&word, next, 8);
            buffer |= word << count;
            next += (63 - count) >> 3;
            count |= 56;
            return;
        }
        while (count <= 56 && next < end) {
            buffer |= uint64_t(*next++) << count;
            count += 8;
        }
    }
    bool bits(int n, uint32_t& value)
    {
        if (count < n) {
            refill();
            if (count < n) return false;
        }
        value = uint32_t(buffer & ((uint64_t(1) << n) - 1));
        buffer >>= n;
        count -= n;
        return true;
    }
    // Drops what is left of the current byte and hands back the whole bytes
    // still buffered, so that `next` is where a stored block's header begins.
    void align()
    {
        next -= count >> 3;
        buffer = 0;
        count = 0;
    }
};

// A code longer than the lookup table's, read code by code from the
// canonical first codes; 0 for none within 15 bits.
int long_code(const DeflateHuffman& h, uint32_t peek, int& symbol)
{
    uint32_t code = 0;
    for (int n = 1; n <= DeflateHuffman::kFastBits; ++n) code = code << 1 | (peek >> (n - 1) & 1);
    for (int n = DeflateHuffman::kFastBits + 1; n <= 15; ++n) {
        code = code << 1 | (peek >> (n - 1) & 1);
        const uint32_t offset = code - h.first_code[n];
        if (code >= h.first_code[n] && offset < h.counts[n]) {
            symbol = h.symbols[h.first_index[n] + offset];
            return n;
        }
    }
    return 0;
}

// One symbol from the buffered bits; the caller makes sure 15 of them are
// there or the input has ended (the bits past its end read as zeros, so a code
// needing more bits than are left is refused here).
inline bool decode_buffered(BitReader& in, const DeflateHuffman& h, int& symbol)
{
    const uint32_t peek = uint32_t(in.buffer) & 0x7FFF;
    int length;
    if (const uint16_t entry = h.fast[peek & ((1u << DeflateHuffman::kFastBits) - 1)]) {
        length = entry & 15;
        symbol = entry >> 4;
    } else if ((length = long_code(h, peek, symbol)) == 0) {
        return false;
    }
    if (length > in.count) return false;
    in.buffer >>= length;
    in.count -= length;
    return true;
}

bool decode(BitReader& in, const DeflateHuffman& h, int& symbol)
{
    if (in.count < 15) in.refill();
    return decode_buffered(in, h, symbol);
}

struct FixedTables {
    DeflateHuffman literal, distance;
    FixedTables()
    {
        std::vector<uint8_t> lengths(288);
        std::fill(lengths.begin(), lengths.begin() + 144, 8);
        std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
        std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
        std::fill(lengths.begin() + 280, lengths.end(), 8);
        build_huffman(lengths, literal);
        build_huffman(std::vector<uint8_t>(32, 5), distance);
    }
};

bool read_dynamic_tables(BitReader& in, DeflateHuffman& literal, DeflateHuffman& distance)
{
    uint32_t hlit, hdist, hclen;
    if (!in.bits(5, hlit) || !in.bits(5, hdist) || !in.bits(4, hclen)) return false;
    hlit += 257;
    hdist += 1;
    hclen += 4;
    std::vector<uint8_t> code_lengths(19, 0);
    for (uint32_t i = 0; i < hclen; ++i) {
        uint32_t v;
        if (!in.bits(3, v)) return false;
        code_lengths[kCodeLengthOrder[i]] = uint8_t(v);
    }
    DeflateHuffman length_code;
    if (!build_huffman(code_lengths, length_code)) return false;
    std::vector<uint8_t> lengths(hlit + hdist, 0);
    size_t at = 0;
    while (at < lengths.size()) {
        int symbol;
        if (!decode(in, length_code, symbol)) return false;
        if (symbol < 16) {
            lengths[at++] = uint8_t(symbol);
            continue;
        }
        uint32_t repeat = 0;
        uint8_t value = 0;
        if (symbol == 16) {
            if (at == 0 || !in.bits(2, repeat)) return false;
            value = lengths[at - 1];
            repeat += 3;
        } else if (symbol == 17) {
            if (!in.bits(3, repeat)) return false;
            repeat += 3;
        } else {
            if (!in.bits(7, repeat)) return false;
            repeat += 11;
        }
        if (at + repeat > lengths.size()) return false;
        std::fill_n(lengths.begin() + at, repeat, value);
        at += repeat;
    }
    return build_huffman(std::vector<uint8_t>(lengths.begin(), lengths.begin() + hlit), literal) &&
           build_huffman(std::vector<uint8_t>(lengths.begin() + hlit, lengths.end()), distance);
}

// The output is written in place: `at` bytes of `size` are filled; the
// buffer has kCopySlack bytes more, so a copy may move whole 8- or 16-byte words.
constexpr size_t kCopySlack = 16;

// A length or distance copy inside the output: the checks, then the bytes.
inline bool copy_match(uint8_t* out, size_t size, size_t& at, size_t length, size_t back)
{
    if (back > at || length > size - at) return false;
    uint8_t* to = out + at;
    const uint8_t* from = to - back;
    at += length;
    if (back >= 16) {
        // Each word is read before the copy reaches it: whole words, a few bytes past the end.
        for (size_t i = 0; i < length; i += 16) std::memcpy(to + i, from + i, 16);
    } else if (back >= 8) {
        for (size_t i = 0; i < length; i += 8) std::memcpy(to + i, from + i, 8);
    } else if (back == 1) {
        std::memset(to, *from, length);
    } else {
        // An overlapping copy repeats the bytes it has just written.
        for (size_t i = 0; i < length; ++i) to[i] = from[i];
    }
    return true;
}

// The symbol of the next code in `bits` and its length, 0 for none.
inline int table_symbol(const DeflateHuffman& h, uint64_t bits, int& symbol)
{
    if (const uint16_t entry = h.fast[bits & ((1u << DeflateHuffman::kFastBits) - 1)]) {
        symbol = entry >> 4;
        return entry & 15;
    }
    return long_code(h, uint32_t(bits) & 0x7FFF, symbol);
}

bool inflate_codes(BitReader& in, const DeflateHuffman& literal, const DeflateHuffman& distance, uint8_t* out,
                   size_t size, size_t& at_out)
{
    // While 8 bytes of input remain, one refill holds a whole literal or
    // length/distance pair (at most 48 bits): the reader lives in registers and
    // no read needs a check of its own.
    size_t at = at_out;
    uint64_t buffer = in.buffer;
    int count = in.count;
    const uint8_t* next = in.next;
    while (in.end - next >= 8) {
        uint64_t word;
        std::memcpy(&word, next, 8);
        buffer |= word << count;
        next += (63 - count) >> 3;
        count |= 56;
        int symbol, length = table_symbol(literal, buffer, symbol);
        if (length == 0) return false;
        buffer >>= length;
        count -= length;
        if (symbol < 256) {
            if (at >= size) return false;
            out[at++] = uint8_t(symbol);
            // Two more literals from the same refill (41 bits are left, 15 a code).
            for (int more = 0; more < 2; ++more) {
                const uint16_t entry = literal.fast[buffer & ((1u << DeflateHuffman::kFastBits) - 1)];
                if (entry == 0 || (entry >> 4) >= 256 || at >= size) break;
                out[at++] = uint8_t(entry >> 4);
                buffer >>= entry & 15;
                count -= entry & 15;
            }
            continue;
        }
        if (symbol == 256) {
            in.buffer = buffer, in.count = count, in.next = next, at_out = at;
            return true;
        }
        if (symbol > 285) return false;
        const int length_bits = kLengthExtra[symbol - 257];
        const size_t match = kLengthBase[symbol - 257] + uint32_t(buffer & ((uint64_t(1) << length_bits) - 1));
        buffer >>= length_bits;
        count -= length_bits;
        int dsym;
        length = table_symbol(distance, buffer, dsym);
        if (length == 0 || dsym > 29) return false;
        buffer >>= length;
        count -= length;
        const int distance_bits = kDistanceExtra[dsym];
        const size_t back = kDistanceBase[dsym] + uint32_t(buffer & ((uint64_t(1) << distance_bits) - 1));
        buffer >>= distance_bits;
        count -= distance_bits;
        if (!copy_match(out, size, at, match, back)) return false;
    }
    in.buffer = buffer, in.count = count, in.next = next;

    // The last bytes: every read checks that its bits are there.
    while (true) {
        int symbol;
        if (!decode(in, literal, symbol)) return false;
        if (symbol < 256) {
            if (at >= size) return false;
            out[at++] = uint8_t(symbol);
            continue;
        }
        if (symbol == 256) {
            at_out = at;
            return true;
        }
        if (symbol > 285) return false;
        uint32_t extra, dextra;
        int dsym;
        if (!in.bits(kLengthExtra[symbol - 257], extra)) return false;
        if (!decode(in, distance, dsym) || dsym > 29) return false;
        if (!in.bits(kDistanceExtra[dsym], dextra)) return false;
        if (!copy_match(out, size, at, kLengthBase[symbol - 257] + extra, kDistanceBase[dsym] + dextra)) return false;
    }
}

}  // namespace

bool inflate_deflate(const uint8_t* data, size_t size, size_t expected_size, ByteBuffer& out)
{
    static const FixedTables fixed;
    out.clear();
    out.resize(expected_size + kCopySlack);
    size_t at = 0;
    BitReader in{data, data + size};
    auto done = [&](bool ok) {
        out.resize(at);
        return ok;
    };
    uint32_t final_block = 0;
    while (!final_block) {
        uint32_t type;
        if (!in.bits(1, final_block) || !in.bits(2, type)) return done(false);
        if (type == kStored) {
            in.align();
            if (in.end - in.next < 4) return done(false);
            const uint8_t* h = in.next;
            const uint32_t length = h[0] | h[1] << 8, complement = h[2] | h[3] << 8;
            in.next += 4;
            if (length != (~complement & 0xFFFF)) return done(false);
            if (length > expected_size - at || size_t(in.end - in.next) < length) return done(false);
            if (length) std::memcpy(out.data() + at, in.next, length);
            at += length;
            in.next += length;
        } else if (type == kFixed) {
            if (!inflate_codes(in, fixed.literal, fixed.distance, out.data(), expected_size, at)) return done(false);
        } else if (type == kDynamic) {
            DeflateHuffman literal, distance;
            if (!read_dynamic_tables(in, literal, distance) ||
                !inflate_codes(in, literal, distance, out.data(), expected_size, at))
                return done(false);
        } else {
            return done(false);
        }
    }
    return done(at == expected_size);
}

}  // namespace LumivaneV4
