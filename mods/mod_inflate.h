#pragma once
// DEFLATE (RFC 1951) decoding for ".psxmod" archives: canonical Huffman tables
// as two arrays, decoded one bit at a time.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace LumivaneV4 {

struct DeflateHuffman {
    uint16_t counts[16] = {};       // codes of each length; counts[0] = unused symbols
    std::vector<uint16_t> symbols;  // by code length, then by symbol value
};

// False for a length above 15, no code at all, or more codes of some length
// than the code space holds; an incomplete code is accepted.
bool build_huffman(const std::vector<uint8_t>& lengths, DeflateHuffman& table);

// Decodes a raw DEFLATE stream into exactly `expected_size` bytes; false for
// any malformed stream or any other output length.
bool inflate_deflate(const uint8_t* data, size_t size, size_t expected_size, std::vector<uint8_t>& out);

}  // namespace LumivaneV4
