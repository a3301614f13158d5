#pragma once
// DEFLATE (RFC 1951) decoding for ".psxmod" archives: canonical Huffman codes
// decoded through two-level lookup tables from a 64-bit bit buffer, the output
// handed on in chunks so a large entry never sits whole in memory.
#include <cstddef>
#include <cstdint>
#include <functional>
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

// What a table's symbols stand for: a decoded entry of the literal/length
// table already carries a length symbol's base and extra-bit count, and one
// of the distance table a distance's, so one lookup decodes a symbol.
enum class HuffmanAlphabet { Symbols, LiteralLength, Distance };

// One lookup entry, indexed by the next input bits (first bit lowest). A
// length or distance takes its extra bits with its code: they are consumed
// together, and the extra value is the bits above the code's. Where two
// literal codes fit in the primary bits together, one entry holds both.
namespace huffman_entry {
constexpr uint32_t kBitsMask = 0x1F;  // bits consumed: code length plus extra bits, both codes of a pair; for a link, the primary bits
constexpr uint32_t kPair = 1u << 5;   // two literals: the first in the value's low byte
constexpr int kCodeShift = 8;         // the (first) code's own length; for a link, the sub-table's index bits
constexpr uint32_t kCodeMask = 0xF;
constexpr uint32_t kLiteral = 1u << 12;
constexpr uint32_t kEndOfBlock = 1u << 13;
constexpr uint32_t kLink = 1u << 14;     // longer codes: the value is where their sub-table begins
constexpr uint32_t kInvalid = 1u << 15;  // no code, or a symbol the format does not use
constexpr int kValueShift = 16;          // literal byte(s), base length or distance, symbol, or sub-table index

constexpr uint32_t bits(uint32_t e) { return e & kBitsMask; }
constexpr uint32_t code_length(uint32_t e) { return e >> kCodeShift & kCodeMask; }
constexpr uint32_t sub_bits(uint32_t e) { return code_length(e); }
constexpr uint32_t value(uint32_t e) { return e >> kValueShift; }
constexpr uint32_t literals(uint32_t e) { return 1 + (e >> 5 & 1); }
// The symbol's value with its extra bits, from the bits the entry consumes.
constexpr uint32_t value_with_extra(uint32_t e, uint64_t input)
{
    return value(e) + uint32_t((input & ((uint64_t(1) << bits(e)) - 1)) >> code_length(e));
}
}  // namespace huffman_entry

struct DeflateHuffman {
    uint16_t counts[16] = {};       // codes of each length; counts[0] = unused symbols
    std::vector<uint16_t> symbols;  // by code length, then by symbol value
    int primary_bits = 0;
    // The primary table (1 << primary_bits entries), then the sub-tables of
    // the codes longer than primary_bits.
    std::vector<uint32_t> entries;
};

// False for a length above 15, no code at all (distances may have none), or
// more codes of some length than the code space holds; an incomplete code is
// accepted.
bool build_huffman(const std::vector<uint8_t>& lengths, DeflateHuffman& table,
                   HuffmanAlphabet alphabet = HuffmanAlphabet::Symbols);

// Takes the decoded bytes in order; false stops the decoding.
using InflateSink = std::function<bool(const uint8_t* data, size_t size)>;

// Output handed to the sink at a time; a match may reach back 32 KiB, which
// stays in memory besides.
constexpr size_t kInflateChunkBytes = size_t(1) << 20;

// Decodes a raw DEFLATE stream into exactly `expected_size` bytes, handed to
// `sink` in chunks of about `chunk_bytes`; false for any malformed stream,
// any other output length, or a sink that refused its bytes. On false, some
// leading bytes may already have reached the sink.
bool inflate_deflate(const uint8_t* data, size_t size, size_t expected_size, const InflateSink& sink,
                     size_t chunk_bytes = kInflateChunkBytes);

// Gives the compressed stream's next bytes: up to `capacity` of them into
// `out`, their count in `got` (0 once there are no more); false when they
// cannot be had, which ends the input there.
using InflateSource = std::function<bool(uint8_t* out, size_t capacity, size_t& got)>;

// Compressed input is read this much at a time.
constexpr size_t kInflateInputBytes = size_t(256) << 10;

// The same for a stream read from `source` a piece at a time into `input`,
// which a caller may hand from stream to stream.
bool inflate_deflate(const InflateSource& source, size_t expected_size, const InflateSink& sink, ByteBuffer& input,
                     size_t chunk_bytes = kInflateChunkBytes);

}  // namespace LumivaneV4
