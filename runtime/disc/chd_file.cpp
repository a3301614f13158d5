/*
 * Reads the version 5 CHD container: header, hunk map, metadata list and single hunks. open has to
 * succeed first; it takes the header fields, creates the codecs and then loads the map, in that
 * order because decoding the map needs the hunk size, the hunk count and the codecs. read_hunk
 * follows a map entry to its bytes, decodes them straight into the caller's buffer and checks the
 * CRC where the map has one. The stream and the compressed-data buffer are shared by the calls on
 * an object, so these must not overlap.
 */
#include "runtime/disc/chd_file.h"

#include <cstring>
#include <filesystem>

#include "runtime/disc/chd_codecs.h"
#include "runtime/disc/disc_files.h"

namespace PS1 {

namespace {

constexpr char kChdMagic[8] = {'M', 'C', 'o', 'm', 'p', 'r', 'H', 'D'};
constexpr uint32_t kHeaderV5Bytes = 124;
constexpr uint32_t kMapHeaderBytes = 16;
constexpr uint32_t kMetaHeaderBytes = 16;
// Bounds that keep a hostile header from asking for absurd allocations; a CD holds fewer than
// 400,000 frames, so a million hunks of at least one frame is ample.
constexpr uint32_t kMaxHunkBytes = 16u << 20;
constexpr uint32_t kMaxHunks = 1u << 20;
// Records are linked by file offset, so a loop in the links would never end without this limit.
constexpr uint32_t kMaxMetadataRecords = 1u << 16;

// Hunk kinds of the v5 map; the codes from kSelf0 on exist only inside the compressed map.
enum : uint8_t {
    // Kinds 0 to 3 double as indexes into codecs_.
    kCodec0 = 0,
    kCodec3 = 3,
    kUncompressed = 4,
    kSelf = 5,
    kParent = 6,
    kRleSmall = 7,
    kRleLarge = 8,
    kSelf0 = 9,
    kSelf1 = 10,
    kParentSelf = 11,
    kParent0 = 12,
    kParent1 = 13,
};

// Big-endian, for at most eight bytes: 01 00 gives 256.
uint64_t be(const uint8_t* p, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | p[i];
    return v;
}

// Most-significant-bit-first reader; reads past the end give zeros and mark an overflow.
class BitReader {
public:
    BitReader(const uint8_t* data, size_t bytes) : data_(data), bytes_(bytes) {}

    // The unread bits sit at the top of acc_, with avail_ counting them, so each new byte goes in
    // right below them. For up to 32 bits, avail_ is at most 31 before a refill and the shift
    // stays positive. Zero bits return early because a 64-bit shift by 64 is undefined.
    uint32_t peek(int bits)
    {
        if (bits == 0) return 0;
        while (avail_ < bits) {
            acc_ |= static_cast<uint64_t>(pos_ < bytes_ ? data_[pos_] : 0) << (56 - avail_);
            ++pos_;
            avail_ += 8;
        }
        return static_cast<uint32_t>(acc_ >> (64 - bits));
    }
    // Only bits already loaded by a peek may be removed, or avail_ would turn negative.
    void remove(int bits)
    {
        acc_ <<= bits;
        avail_ -= bits;
    }
    uint64_t read(int bits)
    {
        uint64_t v = 0;
        while (bits > 0) {
            // Peek returns 32 bits at most, so a 48-bit field is read as 32 and then 16.
            const int n = bits > 32 ? 32 : bits;
            v = v << n | peek(n);
            remove(n);
            bits -= n;
        }
        return v;
    }
    // Bytes loaded but not yet used are subtracted, since a peek near the end may load padding
    // that is never consumed. With ten bytes of data and 76 bits consumed, pos_ can be 11 with 12
    // bits left: 11 - 1 = 10, no overflow. After 81 bits the result is 11, an overflow.
    bool overflow() const { return pos_ - static_cast<size_t>(avail_ / 8) > bytes_; }

private:
    const uint8_t* data_;
    size_t bytes_;
    size_t pos_ = 0;
    uint64_t acc_ = 0;
    int avail_ = 0;
};

// Canonical Huffman decoder of the map's 16 hunk kinds, codes at most 8 bits long.
class MapHuffman {
public:
    static constexpr int kCodes = 16;
    static constexpr int kMaxBits = 8;

    bool import_tree_rle(BitReader& bits)
    {
        int node = 0;
        while (node < kCodes) {
            int nb = static_cast<int>(bits.read(4));
            // Lengths are 4-bit values with 1 as an escape. 1 1 stands for a single length of 1; 1
            // n r stands for n repeated r + 3 times, so 1 4 5 gives eight codes of length 4.
            if (nb != 1) {
                lengths_[node++] = static_cast<uint8_t>(nb);
                continue;
            }
            nb = static_cast<int>(bits.read(4));
            if (nb == 1) {
                lengths_[node++] = 1;
                continue;
            }
            int repeat = static_cast<int>(bits.read(4)) + 3;
            // A run must end within the 16 symbols; otherwise it would write past lengths_.
            if (node + repeat > kCodes) return false;
            while (repeat--) lengths_[node++] = static_cast<uint8_t>(nb);
        }
        return assign_codes() && !bits.overflow();
    }

    uint8_t decode(BitReader& bits)
    {
        // An entry holds the symbol above five bits of code length. Symbol 5 with a 3-bit code is
        // 5 * 32 + 3 = 163. Eight bits are looked at, but only the code's own length is consumed.
        const uint16_t entry = lookup_[bits.peek(kMaxBits)];
        bits.remove(entry & 0x1F);
        return static_cast<uint8_t>(entry >> 5);
    }

private:
    bool assign_codes()
    {
        uint32_t histogram[33] = {};
        for (uint8_t len : lengths_) {
            if (len > kMaxBits) return false;
            histogram[len]++;
        }
        uint32_t start = 0;
        // Assigns canonical codes from the longest length to the shortest; histogram changes from
        // the count of codes of a length to the first code of that length. One code of length 1
        // and two of length 2 give 00 and 01 for the long ones, then (0 + 2) / 2 = 1 for the short
        // one.
        for (int len = 32; len > 0; --len) {
            const uint32_t next = (start + histogram[len]) >> 1;
            // Codes of one length pair up under nodes one bit shorter, so an odd total is not a
            // valid tree. Length 1 is exempt.
            if (len != 1 && next * 2 != start + histogram[len]) return false;
            histogram[len] = start;
            start = next;
        }
        std::memset(lookup_, 0, sizeof lookup_);
        for (int sym = 0; sym < kCodes; ++sym) {
            const int len = lengths_[sym];
            if (len == 0) continue;
            const uint32_t code = histogram[len]++;
            const int shift = kMaxBits - len;
            // Fills each 8-bit pattern that begins with the code: code 2 of length 3 covers
            // entries 64 to 95.
            const uint32_t first = code << shift, last = ((code + 1) << shift) - 1;
            // Too many codes for the lengths would run past the end of lookup_.
            if (last >= (1u << kMaxBits)) return false;
            for (uint32_t i = first; i <= last; ++i) lookup_[i] = static_cast<uint16_t>(sym << 5 | len);
        }
        return true;
    }

    uint8_t lengths_[kCodes] = {};
    uint16_t lookup_[1 << kMaxBits] = {};
};

}  // namespace

// Starts from 0xFFFF. The update form lets read_compressed_map run the same CRC over entries one
// at a time.
uint16_t chd_crc16(const uint8_t* data, size_t bytes) { return chd_crc16_update(0xFFFF, data, bytes); }

uint16_t chd_crc16_update(uint16_t crc, const uint8_t* data, size_t bytes)
{
    // Eight bytes a step (table k: a byte followed by k zero bytes): every
    // decoded hunk is checked, and a byte at a time cost a twentieth of the
    // decoding.
    static const auto tables = [] {
        // Built once, on the first call; C++ makes this initialisation safe between threads.
        std::array<std::array<uint16_t, 256>, 8> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i << 8;
            // Bits above the sixteenth pile up in c but do no harm: the test looks at bit 15 alone
            // and the cast drops the rest.
            for (int k = 0; k < 8; ++k) c = (c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1;
            t[0][i] = static_cast<uint16_t>(c);
        }
        for (size_t k = 1; k < 8; ++k)
            for (uint32_t i = 0; i < 256; ++i)
                t[k][i] = static_cast<uint16_t>(t[k - 1][i] << 8 ^ t[0][t[k - 1][i] >> 8]);
        return t;
    }();
    size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        const uint8_t* d = data + i;
        // The running CRC is 16 bits wide, so it mixes only into the first two bytes. d[0] has
        // seven bytes after it and uses table 7; d[7] has none and uses table 0.
        crc = static_cast<uint16_t>(tables[7][d[0] ^ (crc >> 8)] ^ tables[6][d[1] ^ (crc & 0xFF)] ^ tables[5][d[2]] ^
                                    tables[4][d[3]] ^ tables[3][d[4]] ^ tables[2][d[5]] ^ tables[1][d[6]] ^
                                    tables[0][d[7]]);
    }
    // The remaining zero to seven bytes go through table 0 singly, with the same result as the
    // wide step would give.
    for (; i < bytes; ++i) crc = static_cast<uint16_t>(crc << 8 ^ tables[0][(crc >> 8 ^ data[i]) & 0xFF]);
    return crc;
}

ChdFile::ChdFile() = default;
ChdFile::~ChdFile() = default;

void ChdFile::close()
{
    if (stream_.is_open()) stream_.close();
    // Drops error flags left by a failed read, so the object can be opened again.
    stream_.clear();
    map_.clear();
    for (auto& c : codecs_) c.reset();
    compressed_.clear();
    hunk_bytes_ = unit_bytes_ = hunk_count_ = 0;
    logical_bytes_ = map_offset_ = meta_offset_ = file_size_ = 0;
}

bool ChdFile::read_at(uint64_t offset, void* dest, uint64_t bytes)
{
    // Offsets and lengths come from the file. Testing offset first and then subtracting avoids a
    // sum that could wrap. open sets file_size_ before its first read, since at zero only empty
    // reads would pass.
    if (offset > file_size_ || bytes > file_size_ - offset) return false;
    return read_exact_at(stream_, offset, dest, bytes);
}

ChdError ChdFile::open(const std::string& path)
{
    close();
    std::error_code ec;
    const uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) return ChdError::FileNotFound;
    stream_.open(path, std::ios::binary);
    if (!stream_) return ChdError::FileNotFound;
    file_size_ = size;

    uint8_t h[kHeaderV5Bytes];
    ChdError err = ChdError::None;
    // Only 16 bytes are read at first, enough for signature, header length and version, so a file
    // too short for a v5 header can still be reported as an unsupported version.
    if (!read_at(0, h, 16) || std::memcmp(h, kChdMagic, 8) != 0) {
        err = ChdError::InvalidFile;
    } else if (be(h + 12, 4) != 5) {
        err = ChdError::UnsupportedVersion;
    } else if (be(h + 8, 4) != kHeaderV5Bytes || !read_at(0, h, kHeaderV5Bytes)) {
        err = ChdError::InvalidFile;
    }
    if (err == ChdError::None) {
        for (int i = 0; i < 4; ++i) compressors_[i] = static_cast<uint32_t>(be(h + 16 + 4 * i, 4));
        logical_bytes_ = be(h + 32, 8);
        map_offset_ = be(h + 40, 8);
        meta_offset_ = be(h + 48, 8);
        hunk_bytes_ = static_cast<uint32_t>(be(h + 56, 4));
        unit_bytes_ = static_cast<uint32_t>(be(h + 60, 4));
        // Both sizes are divisors later on, so zero is refused, and a hunk must hold a whole
        // number of units.
        if (hunk_bytes_ == 0 || hunk_bytes_ > kMaxHunkBytes || unit_bytes_ == 0 || hunk_bytes_ % unit_bytes_ != 0) {
            err = ChdError::InvalidFile;
        } else {
            // Rounds up, so a partly used last hunk counts: 1,000,000 bytes in hunks of 19,584
            // make 52.
            const uint64_t hunks = (logical_bytes_ + hunk_bytes_ - 1) / hunk_bytes_;
            if (hunks > kMaxHunks) err = ChdError::InvalidFile;
            hunk_count_ = static_cast<uint32_t>(hunks);
        }
    }
    for (int i = 0; err == ChdError::None && i < 4; ++i) {
        // A slot of zero has no codec; its pointer stays null, and a compressed map entry that
        // names it is refused.
        if (compressors_[i] == 0) continue;
        codecs_[i] = chd_make_codec(compressors_[i], hunk_bytes_);
        if (!codecs_[i]) err = ChdError::UnsupportedCodec;
    }
    if (err == ChdError::None) err = read_map();
    // A failure at any stage leaves the object closed and empty, not half loaded.
    if (err != ChdError::None) close();
    return err;
}

ChdError ChdFile::read_map()
{
    map_.assign(hunk_count_, MapEntry{});
    // An empty first slot marks a file without compression, which has the flat map.
    if (compressors_[0] != 0) return read_compressed_map();
    // A flat map: one big-endian u32 per hunk, the hunk's offset in hunk units; 0 reads as zeros.
    std::vector<uint8_t> raw(static_cast<size_t>(hunk_count_) * 4);
    if (!read_at(map_offset_, raw.data(), raw.size())) return ChdError::InvalidFile;
    for (uint32_t i = 0; i < hunk_count_; ++i) {
        map_[i].type = kUncompressed;
        // Entry 3 with hunks of 19,584 bytes is file offset 58,752.
        map_[i].offset = be(&raw[i * 4], 4) * hunk_bytes_;
        map_[i].length = hunk_bytes_;
    }
    return ChdError::None;
}

ChdError ChdFile::read_compressed_map()
{
    uint8_t mh[kMapHeaderBytes];
    if (!read_at(map_offset_, mh, sizeof mh)) return ChdError::InvalidFile;
    const uint32_t map_bytes = static_cast<uint32_t>(be(mh, 4));
    // Stored hunks lie one after another from this offset, so the map holds just their lengths and
    // the offsets are summed up in the second pass.
    uint64_t cur_offset = be(mh + 4, 6);
    const uint16_t map_crc = static_cast<uint16_t>(be(mh + 10, 2));
    const int length_bits = mh[12], self_bits = mh[13], parent_bits = mh[14];
    // A length goes into 32 bits, and the CRC form of an entry has 48 bits for an offset.
    if (length_bits > 32 || self_bits > 32 || parent_bits > 48) return ChdError::InvalidFile;
    // Checked before the allocation, so the size asked for never exceeds that of the file.
    if (map_bytes > file_size_) return ChdError::InvalidFile;
    std::vector<uint8_t> packed(map_bytes);
    if (!read_at(map_offset_ + kMapHeaderBytes, packed.data(), map_bytes)) return ChdError::InvalidFile;

    BitReader bits(packed.data(), packed.size());
    MapHuffman huffman;
    if (!huffman.import_tree_rle(bits)) return ChdError::InvalidFile;

    // First pass: the hunk kinds, with runs of the previous kind.
    uint8_t last = 0;
    // The bit stream holds the kinds of all hunks first and their fields after that, so both
    // passes go through the one reader in turn. A run at the very start repeats kind 0.
    uint32_t repeat = 0;
    for (uint32_t i = 0; i < hunk_count_; ++i) {
        if (repeat > 0) {
            map_[i].type = last;
            --repeat;
            continue;
        }
        const uint8_t v = huffman.decode(bits);
        if (v == kRleSmall) {
            map_[i].type = last;
            // A count of 5 gives repeat 7, so with the current hunk the run covers eight.
            repeat = 2 + huffman.decode(bits);
        } else if (v == kRleLarge) {
            map_[i].type = last;
            // The high four bits come first, so the two decodes must stay in this order. Values 1
            // and 3 give 18 + 16 + 3 = 37 more hunks after this one.
            repeat = 2 + 16 + (static_cast<uint32_t>(huffman.decode(bits)) << 4);
            repeat += huffman.decode(bits);
        } else {
            map_[i].type = last = v;
        }
    }

    // Second pass: lengths, offsets and CRCs.
    uint64_t last_self = 0, last_parent = 0;
    // Parent references count in units, references within the file in hunks.
    const uint64_t units_per_hunk = hunk_bytes_ / unit_bytes_;
    for (uint32_t i = 0; i < hunk_count_; ++i) {
        MapEntry& e = map_[i];
        switch (e.type) {
        case 0: case 1: case 2: case 3:
            // The offset is taken before the length is added, and the length is read before the
            // CRC, as they follow each other in the stream.
            e.offset = cur_offset;
            e.length = static_cast<uint32_t>(bits.read(length_bits));
            cur_offset += e.length;
            e.crc = static_cast<uint16_t>(bits.read(16));
            if (!codecs_[e.type]) return ChdError::InvalidFile;
            break;
        case kUncompressed:
            e.offset = cur_offset;
            e.length = hunk_bytes_;
            cur_offset += hunk_bytes_;
            e.crc = static_cast<uint16_t>(bits.read(16));
            break;
        case kSelf:
            e.offset = last_self = bits.read(self_bits);
            break;
        case kParent:
            e.offset = last_parent = bits.read(parent_bits);
            break;
        // Refers to the hunk after the previous target and reads no bits: after a kSelf to hunk
        // 100, two of these give 101 and 102.
        case kSelf1:
            ++last_self;
            [[fallthrough]];
        case kSelf0:
            // The short forms are rewritten to kSelf and kParent here. read_hunk knows only those,
            // and the CRC below is taken over the rewritten kinds.
            e.type = kSelf;
            e.offset = last_self;
            break;
        case kParentSelf:
            e.type = kParent;
            // The same position in the parent: hunk 5 with eight units per hunk is unit 40.
            e.offset = last_parent = static_cast<uint64_t>(i) * units_per_hunk;
            break;
        case kParent1:
            last_parent += units_per_hunk;
            [[fallthrough]];
        case kParent0:
            e.type = kParent;
            e.offset = last_parent;
            break;
        default:
            return ChdError::InvalidFile;
        }
    }
    // One check at the end is enough, because reading past the end yields zeros and the position
    // only grows.
    if (bits.overflow()) return ChdError::InvalidFile;

    // The map's CRC covers each entry in its 12-byte form: kind, u24 length, u48 offset, u16 CRC.
    uint16_t crc = 0xFFFF;
    for (const MapEntry& e : map_) {
        uint8_t p[12];
        p[0] = e.type;
        for (int k = 0; k < 3; ++k) p[1 + k] = static_cast<uint8_t>(e.length >> (16 - 8 * k));
        for (int k = 0; k < 6; ++k) p[4 + k] = static_cast<uint8_t>(e.offset >> (40 - 8 * k));
        p[10] = static_cast<uint8_t>(e.crc >> 8);
        p[11] = static_cast<uint8_t>(e.crc);
        crc = chd_crc16_update(crc, p, sizeof p);
    }
    return crc == map_crc ? ChdError::None : ChdError::InvalidFile;
}

ChdError ChdFile::read_hunk(uint32_t hunk, uint8_t* dest)
{
    if (!is_open() || !dest) return ChdError::ReadError;
    if (hunk >= hunk_count_) return ChdError::HunkOutOfRange;
    // Follow copies of earlier hunks; each step goes strictly backwards, so this ends.
    while (map_[hunk].type == kSelf) {
        const uint64_t target = map_[hunk].offset;
        // A copy must point to an earlier hunk; pointing at itself or further on is an error.
        if (target >= hunk) return ChdError::DecompressionError;
        hunk = static_cast<uint32_t>(target);
    }
    const MapEntry& e = map_[hunk];
    if (e.type == kParent) return ChdError::RequiresParent;
    if (e.type == kUncompressed) {
        // Offset 0 means a hunk of zeros in the flat map only. In a compressed map it is used as
        // it stands.
        if (compressors_[0] == 0 && e.offset == 0) {
            std::memset(dest, 0, hunk_bytes_);
            return ChdError::None;
        }
        if (!read_at(e.offset, dest, hunk_bytes_)) return ChdError::ReadError;
        // The flat map has no CRCs, so there is nothing to compare in that case.
        if (compressors_[0] != 0 && chd_crc16(dest, hunk_bytes_) != e.crc) return ChdError::DecompressionError;
        return ChdError::None;
    }
    if (e.type > kCodec3 || !codecs_[e.type]) return ChdError::DecompressionError;
    // Tested before the resize, so a wrong length in the map cannot cause a huge allocation.
    if (e.offset > file_size_ || e.length > file_size_ - e.offset) return ChdError::ReadError;
    compressed_.resize(e.length);
    if (!read_at(e.offset, compressed_.data(), e.length)) return ChdError::ReadError;
    // Decoding goes directly into dest, so after an error its content is undefined and must not be
    // used.
    if (!codecs_[e.type]->decompress(compressed_.data(), e.length, dest, hunk_bytes_))
        return ChdError::DecompressionError;
    // The CRC is that of the decoded hunk, not of the compressed bytes.
    if (chd_crc16(dest, hunk_bytes_) != e.crc) return ChdError::DecompressionError;
    return ChdError::None;
}

ChdError ChdFile::get_metadata(uint32_t tag, uint32_t index, std::string& out, uint32_t max_bytes)
{
    out.clear();
    if (!is_open()) return ChdError::ReadError;
    uint64_t offset = meta_offset_;
    for (uint32_t visited = 0; offset != 0 && visited < kMaxMetadataRecords; ++visited) {
        uint8_t h[kMetaHeaderBytes];
        if (!read_at(offset, h, sizeof h)) return ChdError::InvalidFile;
        const uint32_t rec_tag = static_cast<uint32_t>(be(h, 4));
        // The length is the three bytes after byte 4 of the record header, which is skipped.
        const uint32_t length = static_cast<uint32_t>(be(h + 5, 3));
        const uint64_t next = be(h + 8, 8);
        // index goes down only on records with the wanted tag, because && skips the right side
        // otherwise. Index 2 thus finds the third record of that tag.
        if (rec_tag == tag && index-- == 0) {
            std::string data(std::min(length, max_bytes), '\0');
            if (!read_at(offset + kMetaHeaderBytes, data.data(), data.size())) return ChdError::InvalidFile;
            // Cuts at the first zero byte; if there is none, find returns npos and the whole text
            // is kept.
            out = data.substr(0, data.find('\0'));
            return ChdError::None;
        }
        offset = next;
    }
    // Also the result for an empty list. chd_open_disc takes it as the end of the tracks.
    return ChdError::MetadataNotFound;
}

}  // namespace PS1
