#pragma once
// DEFLATE (RFC 1951) decoding for ".psxmod" archives: canonical Huffman tables
// with a lookup table for the short codes, read from a 64-bit bit buffer.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace LumivaneV4 {

// Growing it leaves the new bytes unset: an entry's bytes are all written by
// the decoder, so a large entry is not written twice.
template <typename T>
struct UnsetAllocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = UnsetAllocator<U>;
    };
    template <typename U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <typename U, typename... Args>
    void construct(U* p, Args&&... args)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using ByteBuffer = std::vector<uint8_t, UnsetAllocator<uint8_t>>;

struct DeflateHuffman {
    static constexpr int kFastBits = 10;
    uint16_t counts[16] = {};       // codes of each length; counts[0] = unused symbols
    std::vector<uint16_t> symbols;  // by code length, then by symbol value
    // Indexed by the next kFastBits input bits (first bit lowest): symbol << 4 |
    // code length for codes of at most kFastBits bits, 0 for longer or no code.
    uint16_t fast[1 << kFastBits] = {};
    // For the longer codes: the first code of each length and where its
    // symbols begin in `symbols`.
    uint16_t first_code[16] = {};
    uint16_t first_index[16] = {};
};

// False for a length above 15, no code at all, or more codes of some length
// than the code space holds; an incomplete code is accepted.
bool build_huffman(const std::vector<uint8_t>& lengths, DeflateHuffman& table);

// Decodes a raw DEFLATE stream into exactly `expected_size` bytes; false for
// any malformed stream or any other output length.
bool inflate_deflate(const uint8_t* data, size_t size, size_t expected_size, ByteBuffer& out);

}  // namespace LumivaneV4
