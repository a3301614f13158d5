#pragma once
// The CHD v5 container: header, hunk map (compressed or flat), metadata chain and hunk reads.
#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace PS1 {

class ChdCodec;

enum class ChdError {
    None = 0,
    FileNotFound,
    InvalidFile,
    UnsupportedVersion,
    UnsupportedCodec,
    ReadError,
    DecompressionError,
    HunkOutOfRange,
    RequiresParent,
    MetadataNotFound,
};

constexpr uint32_t chd_tag(char a, char b, char c, char d)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) << 24 | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(c)) << 8 | static_cast<uint8_t>(d);
}

class ChdFile {
public:
    ChdFile();
    ~ChdFile();
    ChdFile(const ChdFile&) = delete;
    ChdFile& operator=(const ChdFile&) = delete;

    ChdError open(const std::string& path);
    void close();
    bool is_open() const { return stream_.is_open(); }

    uint32_t hunk_bytes() const { return hunk_bytes_; }
    uint32_t unit_bytes() const { return unit_bytes_; }
    uint32_t hunk_count() const { return hunk_count_; }
    uint64_t logical_bytes() const { return logical_bytes_; }
    uint32_t compressor(int slot) const { return slot >= 0 && slot < 4 ? compressors_[slot] : 0; }

    // Decompresses one hunk into `dest` (hunk_bytes long) and checks it against the map's CRC.
    ChdError read_hunk(uint32_t hunk, uint8_t* dest);
    // The index-th metadata record with `tag`, at most max_bytes of it, cut at its first NUL.
    ChdError get_metadata(uint32_t tag, uint32_t index, std::string& out, uint32_t max_bytes = 255);

    // Hunk map entry as decoded from the file.
    struct MapEntry {
        uint8_t type = 0;
        uint32_t length = 0;
        uint64_t offset = 0;
        uint16_t crc = 0;
    };
    // Kind 0-3: the codec in that slot; 4: stored; 5: copy of an earlier hunk; 6: from a parent.
    const MapEntry& map_entry(uint32_t hunk) const { return map_[hunk]; }

private:
    bool read_at(uint64_t offset, void* dest, uint64_t bytes);
    ChdError read_map();
    ChdError read_compressed_map();

    std::ifstream stream_;
    uint64_t file_size_ = 0;
    uint32_t compressors_[4] = {};
    uint64_t logical_bytes_ = 0;
    uint64_t map_offset_ = 0;
    uint64_t meta_offset_ = 0;
    uint32_t hunk_bytes_ = 0;
    uint32_t unit_bytes_ = 0;
    uint32_t hunk_count_ = 0;
    std::vector<MapEntry> map_;
    std::array<std::unique_ptr<ChdCodec>, 4> codecs_;
    std::vector<uint8_t> compressed_;
};

// CRC-16/CCITT-FALSE (polynomial 0x1021, initial 0xFFFF), as the container uses for hunks and map.
uint16_t chd_crc16(const uint8_t* data, size_t bytes);
uint16_t chd_crc16_update(uint16_t crc, const uint8_t* data, size_t bytes);

}  // namespace PS1
