#include "mods/mod_inflate.h"

#include <algorithm>

namespace LumivaneV4 {

bool build_huffman(const std::vector<uint8_t>& lengths, DeflateHuffman& table)
{
    std::fill(std::begin(table.counts), std::end(table.counts), 0);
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

// Bits are taken from each byte beginning with its least significant bit.
struct BitReader {
    const uint8_t* data;
    size_t size;
    size_t next = 0;
    uint32_t buffer = 0;
    int count = 0;

    bool bits(int n, uint32_t& value)
    {
        while (count < n) {
            if (next >= size) return false;
            buffer |= uint32_t(data[next++]) << count;
            count += 8;
        }
        value = buffer & ((1u << n) - 1);
        buffer >>= n;
        count -= n;
        return true;
    }
    // Drops what is left of the current byte.
    void align()
    {
        buffer = 0;
        count = 0;
    }
};

bool decode(BitReader& in, const DeflateHuffman& h, int& symbol)
{
    int code = 0, first = 0, index = 0;
    for (int length = 1; length <= 15; ++length) {
        uint32_t bit;
        if (!in.bits(1, bit)) return false;
        code |= int(bit);
        const int count = h.counts[length];
        if (code - first < count) {
            const size_t at = size_t(index + code - first);
            if (at >= h.symbols.size()) return false;
            symbol = h.symbols[at];
            return true;
        }
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    return false;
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

bool inflate_codes(BitReader& in, const DeflateHuffman& literal, const DeflateHuffman& distance, size_t expected,
                   std::vector<uint8_t>& out)
{
    while (true) {
        int symbol;
        if (!decode(in, literal, symbol)) return false;
        if (symbol < 256) {
            if (out.size() >= expected) return false;
            out.push_back(uint8_t(symbol));
            continue;
        }
        if (symbol == 256) return true;
        if (symbol > 285) return false;
        uint32_t extra;
        if (!in.bits(kLengthExtra[symbol - 257], extra)) return false;
        const size_t length = kLengthBase[symbol - 257] + extra;
        int dsym;
        if (!decode(in, distance, dsym) || dsym > 29) return false;
        if (!in.bits(kDistanceExtra[dsym], extra)) return false;
        const size_t back = kDistanceBase[dsym] + extra;
        if (back > out.size() || length > expected - out.size()) return false;
        const size_t from = out.size() - back;
        for (size_t i = 0; i < length; ++i) out.push_back(out[from + i]);
    }
}

}  // namespace

bool inflate_deflate(const uint8_t* data, size_t size, size_t expected_size, std::vector<uint8_t>& out)
{
    static const FixedTables fixed;
    out.clear();
    out.reserve(expected_size);
    BitReader in{data, size};
    uint32_t final_block = 0;
    while (!final_block) {
        uint32_t type;
        if (!in.bits(1, final_block) || !in.bits(2, type)) return false;
        if (type == kStored) {
            in.align();
            if (in.size - in.next < 4) return false;
            const uint8_t* h = in.data + in.next;
            const uint32_t length = h[0] | h[1] << 8, complement = h[2] | h[3] << 8;
            in.next += 4;
            if (length != (~complement & 0xFFFF)) return false;
            if (length > expected_size - out.size() || in.size - in.next < length) return false;
            out.insert(out.end(), in.data + in.next, in.data + in.next + length);
            in.next += length;
        } else if (type == kFixed) {
            if (!inflate_codes(in, fixed.literal, fixed.distance, expected_size, out)) return false;
        } else if (type == kDynamic) {
            DeflateHuffman literal, distance;
            if (!read_dynamic_tables(in, literal, distance) ||
                !inflate_codes(in, literal, distance, expected_size, out))
                return false;
        } else {
            return false;
        }
    }
    return out.size() == expected_size;
}

}  // namespace LumivaneV4
