#include "mods/mod_inflate.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace LumivaneV4 {

namespace {

namespace he = huffman_entry;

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

// Primary table sizes: most literal/length codes and nearly every distance
// code fit, and the tables stay small enough to rebuild for every block.
constexpr int kLiteralBits = 11;
constexpr int kDistanceBits = 8;
constexpr int kSymbolBits = 7;

constexpr size_t kWindow = 32768;  // the farthest a match reaches back
constexpr size_t kMaxMatch = 258;
// A match is copied in whole 8- or 16-byte words, so the output buffer has
// this much room past its last byte.
constexpr size_t kCopySlack = 16;
// The window is topped up before a run of symbols when it holds less than
// this: far more than one symbol can take, a small copy beside the window.
constexpr size_t kInputMargin = 4096;

enum BlockType : uint32_t { kStored = 0, kFixed = 1, kDynamic = 2 };

static_assert(std::endian::native == std::endian::little, "the bit buffer loads little-endian words");

int primary_bits(HuffmanAlphabet alphabet)
{
    switch (alphabet) {
    case HuffmanAlphabet::LiteralLength: return kLiteralBits;
    case HuffmanAlphabet::Distance: return kDistanceBits;
    case HuffmanAlphabet::Symbols: break;
    }
    return kSymbolBits;
}

uint32_t entry_of(HuffmanAlphabet alphabet, uint32_t symbol, uint32_t length)
{
    uint32_t flags = 0, value = symbol, extra = 0;
    if (alphabet == HuffmanAlphabet::LiteralLength) {
        if (symbol < 256) {
            flags = he::kLiteral;
        } else if (symbol == 256) {
            flags = he::kEndOfBlock;
        } else if (symbol <= 285) {
            value = kLengthBase[symbol - 257];
            extra = kLengthExtra[symbol - 257];
        } else {
            flags = he::kInvalid;  // 286 and 287 have codes in a fixed block but no meaning
        }
    } else if (alphabet == HuffmanAlphabet::Distance) {
        if (symbol < 30) {
            value = kDistanceBase[symbol];
            extra = kDistanceExtra[symbol];
        } else {
            flags = he::kInvalid;
        }
    }
    return value << he::kValueShift | flags | length << he::kCodeShift | (length + extra);
}

uint32_t reversed(uint32_t code, int length)
{
    uint32_t r = 0;
    for (int b = 0; b < length; ++b) r |= (code >> b & 1) << (length - 1 - b);
    return r;
}

}  // namespace

bool build_huffman(const std::vector<uint8_t>& lengths, DeflateHuffman& table, HuffmanAlphabet alphabet)
{
    std::fill(std::begin(table.counts), std::end(table.counts), 0);
    table.symbols.clear();
    table.entries.clear();
    for (uint8_t length : lengths) {
        if (length > 15) return false;
        ++table.counts[length];
    }
    // A block of literals alone may give its distances no code at all: every
    // entry then refuses, and only a length met in it fails the stream.
    if (table.counts[0] == lengths.size() && alphabet != HuffmanAlphabet::Distance) return false;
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

    // Each symbol's canonical code; the stream gives a code's first bit
    // first, so a table index is the code reversed.
    uint32_t next_code[16] = {};
    uint32_t code = 0;
    for (int n = 1; n <= 15; ++n) {
        code = (code + (n > 1 ? table.counts[n - 1] : 0)) << 1;
        next_code[n] = code;
    }
    const int primary = primary_bits(alphabet);
    const uint32_t slots = 1u << primary;
    std::vector<uint32_t> codes(lengths.size());
    // The longest code under each primary index that needs a sub-table.
    uint8_t longest[1u << kLiteralBits] = {};
    for (size_t symbol = 0; symbol < lengths.size(); ++symbol) {
        const int length = lengths[symbol];
        if (length == 0) continue;
        codes[symbol] = reversed(next_code[length]++, length);
        if (length > primary) {
            uint8_t& l = longest[codes[symbol] & (slots - 1)];
            l = std::max<uint8_t>(l, uint8_t(length));
        }
    }
    table.primary_bits = primary;
    table.entries.assign(slots, he::kInvalid);
    for (uint32_t slot = 0; slot < slots; ++slot) {
        if (longest[slot] == 0) continue;
        const uint32_t sub_bits = longest[slot] - primary;
        table.entries[slot] = uint32_t(table.entries.size()) << he::kValueShift | he::kLink |
                              sub_bits << he::kCodeShift | uint32_t(primary);
        table.entries.resize(table.entries.size() + (size_t(1) << sub_bits), he::kInvalid);
    }
    for (size_t symbol = 0; symbol < lengths.size(); ++symbol) {
        const int length = lengths[symbol];
        if (length == 0) continue;
        const uint32_t c = codes[symbol];
        if (length <= primary) {
            const uint32_t e = entry_of(alphabet, uint32_t(symbol), uint32_t(length));
            for (uint32_t slot = c; slot < slots; slot += 1u << length) table.entries[slot] = e;
            continue;
        }
        const uint32_t link = table.entries[c & (slots - 1)];
        const uint32_t sub_slots = 1u << he::sub_bits(link);
        const uint32_t e = entry_of(alphabet, uint32_t(symbol), uint32_t(length - primary));
        for (uint32_t slot = c >> primary; slot < sub_slots; slot += 1u << (length - primary))
            table.entries[he::value(link) + slot] = e;
    }
    if (alphabet != HuffmanAlphabet::LiteralLength) return true;
    // A literal whose code leaves room for a whole second literal code in the
    // primary bits takes both. From the top down, so the second is read
    // before its own slot becomes a pair.
    for (uint32_t slot = slots; slot-- > 0;) {
        const uint32_t first = table.entries[slot];
        if (!(first & he::kLiteral)) continue;
        const uint32_t first_length = he::bits(first);
        const uint32_t second = table.entries[slot >> first_length];
        if (!(second & he::kLiteral) || he::bits(second) > uint32_t(primary) - first_length) continue;
        table.entries[slot] = (he::value(first) | he::value(second) << 8) << he::kValueShift | he::kLiteral |
                              he::kPair | first_length << he::kCodeShift | (first_length + he::bits(second));
    }
    return true;
}

namespace {

// Input read from a source into a window that is topped up as it empties.
struct InputWindow {
    const InflateSource* source;
    ByteBuffer* bytes;
    bool exhausted = false;  // the source has given its last byte, or failed
};

// Bits are taken from each byte beginning with its least significant bit. The
// buffer holds `count` unread bits at its bottom; bits above them are either
// zero or the input's next bits, so a peek past the end of the input sees zeros.
struct BitReader {
    const uint8_t* next;
    const uint8_t* end;
    uint64_t buffer = 0;
    int count = 0;
    InputWindow* more = nullptr;  // null when [next, end) is the whole input

    // Reads more behind the unread bytes. When little room is left behind
    // them they move to the window's start first, with the few bytes the bit
    // buffer holds before them (align() steps back over those).
    void top_up()
    {
        if (!more || more->exhausted) return;
        uint8_t* const base = more->bytes->data();
        const size_t capacity = more->bytes->size();
        if (size_t(base + capacity - end) < capacity / 2) {
            const size_t behind = std::min<size_t>(size_t(next - base), 8);
            const size_t kept = size_t(end - next) + behind;
            std::memmove(base, next - behind, kept);
            next = base + behind;
            end = base + kept;
        }
        size_t got = 0;
        uint8_t* const room = const_cast<uint8_t*>(end);
        if (!(*more->source)(room, size_t(base + capacity - room), got) || got == 0) more->exhausted = true;
        else end += got;
    }
    // Tops the window up until it holds n unread bytes or the input ends.
    bool ensure(size_t n)
    {
        while (size_t(end - next) < n && more && !more->exhausted) top_up();
        return size_t(end - next) >= n;
    }

    // With 8 bytes of input left, one unaligned load tops the buffer up to
    // 56-63 bits; nearer the end, byte by byte.
    void refill()
    {
        if (end - next < 8 && more) ensure(8);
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
    void consume(uint32_t n)
    {
        buffer >>= n;
        count -= int(n);
    }
    uint32_t peek(uint32_t n) const { return uint32_t(buffer & ((uint64_t(1) << n) - 1)); }
    bool bits(int n, uint32_t& value)
    {
        if (count < n) {
            refill();
            if (count < n) return false;
        }
        value = peek(uint32_t(n));
        consume(uint32_t(n));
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

// One entry from the buffered bits, with its extra bits, every bit checked:
// false for no code, a symbol the format does not use, or a code longer than
// the input left. `value` is the symbol's value with its extra bits.
inline bool decode_checked(BitReader& in, const DeflateHuffman& h, uint32_t& entry, uint32_t& value)
{
    if (in.count < 28) in.refill();
    const uint32_t* t = h.entries.data();
    uint64_t input = in.buffer;
    uint32_t e = t[uint32_t(input) & ((1u << h.primary_bits) - 1)];
    uint32_t n = 0;
    if (e & he::kLink) {
        n = he::bits(e);
        input >>= n;
        e = t[he::value(e) + (uint32_t(input) & ((1u << he::sub_bits(e)) - 1))];
    }
    if (e & he::kPair) {
        // Only the first literal: the second may lie past what may be written.
        n += he::code_length(e);
        value = he::value(e) & 0xFF;
    } else {
        n += he::bits(e);
        value = he::value_with_extra(e, input);
    }
    if ((e & he::kInvalid) || int(n) > in.count) return false;
    in.consume(n);
    entry = e;
    return true;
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
        build_huffman(lengths, literal, HuffmanAlphabet::LiteralLength);
        build_huffman(std::vector<uint8_t>(32, 5), distance, HuffmanAlphabet::Distance);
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
        uint32_t entry, symbol;
        if (!decode_checked(in, length_code, entry, symbol)) return false;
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
    return build_huffman(std::vector<uint8_t>(lengths.begin(), lengths.begin() + hlit), literal,
                         HuffmanAlphabet::LiteralLength) &&
           build_huffman(std::vector<uint8_t>(lengths.begin() + hlit, lengths.end()), distance,
                         HuffmanAlphabet::Distance);
}

// The decoded bytes so far, the last 32 KiB of them at least, before they go
// to the sink a chunk at a time.
struct Output {
    uint8_t* buffer;
    size_t at = 0;       // the next byte's place
    size_t stop;         // once `at` reaches it, the chunk goes to the sink before the next symbol
    size_t limit;        // where the declared size ends, as a place in the buffer
    size_t handed = 0;   // the bytes before it are with the sink
    const InflateSink* sink;

    bool hand_on()
    {
        if (at > handed && !(*sink)(buffer + handed, at - handed)) return false;
        handed = at;
        return true;
    }
    // Keeps the window a later match may reach back into; `stop` lies past
    // it, so there is always a whole window to keep.
    bool make_room()
    {
        if (!hand_on()) return false;
        const size_t dropped = at - kWindow;
        std::memmove(buffer, buffer + dropped, kWindow);
        at = handed = kWindow;
        limit -= dropped;
        return true;
    }
};

// A match of `length` bytes from `back` bytes behind `to`, both already
// checked; whole words may be written up to kCopySlack bytes past its end.
inline void copy_match(uint8_t* to, size_t length, size_t back)
{
    const uint8_t* from = to - back;
    uint8_t* const end = to + length;
    if (back >= 16) {
        // Each word is read before the copy reaches it.
        do {
            std::memcpy(to, from, 16);
            to += 16, from += 16;
        } while (to < end);
    } else if (back >= 8) {
        do {
            std::memcpy(to, from, 8);
            to += 8, from += 8;
        } while (to < end);
    } else if (back == 1) {
        std::memset(to, *from, length);
    } else {
        // An overlapping copy repeats its first `back` bytes: once a whole
        // number of repeats spans a word, words copy from that far behind.
        const size_t period = back * ((8 + back - 1) / back);
        size_t i = 0;
        for (; i < length && i < period; ++i) to[i] = from[i];
        for (; i < length; i += 8) std::memcpy(to + i, to + i - period, 8);
    }
}

// One block's codes, up to its end-of-block symbol.
bool inflate_codes(BitReader& in, const DeflateHuffman& literal, const DeflateHuffman& distance, Output& out)
{
    const uint32_t* const lit = literal.entries.data();
    const uint32_t* const dist = distance.entries.data();
    const uint64_t lit_mask = (uint64_t(1) << literal.primary_bits) - 1;
    const uint64_t dist_mask = (uint64_t(1) << distance.primary_bits) - 1;
    for (;;) {
        if (in.more && in.end - in.next < ptrdiff_t(kInputMargin)) in.ensure(kInputMargin);
        // The last place a whole word can be loaded from.
        const bool words = in.end - in.next >= 8;
        const uint8_t* const last_word = words ? in.end - 8 : in.next;
        // While 8 bytes of input remain and a longest match fits before both
        // the chunk's end and the declared size, one refill holds a whole
        // literal or length/distance pair with their extra bits (at most 48
        // bits) and no write needs a check of its own: the reader lives in
        // registers. A refill leaves all 64 bits of the buffer input bits, so
        // at least 16 are still there after a symbol: the next symbol's entry
        // is looked up before the refill that follows, which keeps them.
        {
            uint8_t* const base = out.buffer;
            size_t at = out.at;
            const size_t fast_end = std::min(out.stop, out.limit > kMaxMatch ? out.limit - kMaxMatch : 0);
            uint64_t buffer = in.buffer;
            int count = in.count;
            const uint8_t* next = in.next;
            const auto refill = [&] {
                uint64_t word;
                std::memcpy(&word, next, 8);
                buffer |= word << count;
                next += (63 - count) >> 3;
                count |= 56;
            };
            const auto consume = [&](uint32_t entry) {
                buffer >>= he::bits(entry);
                count -= int(he::bits(entry));
            };
            bool broken = false;
            if (words && at < fast_end && next <= last_word) {
                refill();
                uint32_t e = lit[buffer & lit_mask];
                for (;;) {
                    if (e & he::kLink) {
                        consume(e);
                        e = lit[he::value(e) + (uint32_t(buffer) & ((1u << he::sub_bits(e)) - 1))];
                    }
                    if (e & he::kLiteral) {
                        // One literal or a pair: two bytes are written either
                        // way. Up to three entries from one refill.
                        const auto put = [&](uint32_t entry) {
                            const uint16_t bytes = uint16_t(he::value(entry));
                            std::memcpy(base + at, &bytes, 2);
                            at += he::literals(entry);
                            consume(entry);
                        };
                        put(e);
                        e = lit[buffer & lit_mask];
                        if (e & he::kLiteral) {
                            put(e);
                            e = lit[buffer & lit_mask];
                            if (e & he::kLiteral) {
                                put(e);
                                e = lit[buffer & lit_mask];
                            }
                        }
                    } else if (e & (he::kEndOfBlock | he::kInvalid)) {
                        if (e & he::kInvalid) {
                            broken = true;
                            break;
                        }
                        consume(e);
                        in.buffer = buffer, in.count = count, in.next = next, out.at = at;
                        return true;
                    } else {
                        const size_t length = he::value_with_extra(e, buffer);
                        consume(e);
                        uint32_t d = dist[buffer & dist_mask];
                        if (d & he::kLink) {
                            consume(d);
                            d = dist[he::value(d) + (uint32_t(buffer) & ((1u << he::sub_bits(d)) - 1))];
                        }
                        const size_t back = he::value_with_extra(d, buffer);
                        consume(d);
                        if ((d & he::kInvalid) || back > at) {
                            broken = true;
                            break;
                        }
                        e = lit[buffer & lit_mask];
                        copy_match(base + at, length, back);
                        at += length;
                    }
                    if (at >= fast_end || next > last_word) break;
                    refill();
                }
            }
            if (broken) return false;
            in.buffer = buffer, in.count = count, in.next = next, out.at = at;
        }

        // Near the input's end, the declared size or the chunk's end: one
        // symbol with every read and write checked, then the fast loop again.
        if (out.at >= out.stop) {
            if (!out.make_room()) return false;
            continue;
        }
        uint32_t e, length, d, back;
        if (!decode_checked(in, literal, e, length)) return false;
        if (e & he::kLiteral) {
            if (out.at >= out.limit) return false;
            out.buffer[out.at++] = uint8_t(length);
            continue;
        }
        if (e & he::kEndOfBlock) return true;
        if (!decode_checked(in, distance, d, back)) return false;
        if (back > out.at || length > out.limit - out.at) return false;
        copy_match(out.buffer + out.at, length, back);
        out.at += length;
    }
}

bool inflate_stored(BitReader& in, Output& out)
{
    in.align();
    if (!in.ensure(4)) return false;
    const uint8_t* h = in.next;
    size_t length = h[0] | h[1] << 8;
    const uint32_t complement = h[2] | h[3] << 8;
    in.next += 4;
    if (length != (~complement & 0xFFFF)) return false;
    if (length > out.limit - out.at) return false;
    if (!in.more && size_t(in.end - in.next) < length) return false;
    while (length) {
        if (out.at >= out.stop && !out.make_room()) return false;
        if (!in.ensure(1)) return false;
        const size_t n = std::min({length, out.stop - out.at, size_t(in.end - in.next)});
        std::memcpy(out.buffer + out.at, in.next, n);
        out.at += n;
        in.next += n;
        length -= n;
    }
    return true;
}

bool inflate_stream(BitReader& in, size_t expected_size, const InflateSink& sink, size_t chunk_bytes)
{
    static const FixedTables fixed;
    // An entry that fits beside the window is decoded in one piece; a larger
    // one goes out a chunk at a time, with room for one more match after the
    // chunk's end.
    const size_t whole = kWindow + std::max<size_t>(chunk_bytes, 1);
    const bool chunked = expected_size > whole;
    ByteBuffer buffer((chunked ? whole + kMaxMatch : expected_size) + kCopySlack);
    Output out{buffer.data(), 0, chunked ? whole : SIZE_MAX, expected_size, 0, &sink};

    DeflateHuffman literal, distance;
    uint32_t final_block = 0;
    while (!final_block) {
        uint32_t type;
        if (!in.bits(1, final_block) || !in.bits(2, type)) return false;
        if (type == kStored) {
            if (!inflate_stored(in, out)) return false;
        } else if (type == kFixed) {
            if (!inflate_codes(in, fixed.literal, fixed.distance, out)) return false;
        } else if (type == kDynamic) {
            if (!read_dynamic_tables(in, literal, distance) || !inflate_codes(in, literal, distance, out))
                return false;
        } else {
            return false;
        }
    }
    return out.at == out.limit && out.hand_on();
}

}  // namespace

bool inflate_deflate(const uint8_t* data, size_t size, size_t expected_size, const InflateSink& sink,
                     size_t chunk_bytes)
{
    BitReader in{data, data + size};
    return inflate_stream(in, expected_size, sink, chunk_bytes);
}

bool inflate_deflate(const InflateSource& source, size_t expected_size, const InflateSink& sink, ByteBuffer& input,
                     size_t chunk_bytes)
{
    input.resize(kInflateInputBytes);
    InputWindow window{&source, &input};
    BitReader in{input.data(), input.data()};
    in.more = &window;
    in.top_up();
    return inflate_stream(in, expected_size, sink, chunk_bytes);
}

}  // namespace LumivaneV4
