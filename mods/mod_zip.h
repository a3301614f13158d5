#pragma once
// The ZIP reader of ".psxmod" archives: the directory, then each entry's
// bytes, read from the archive file as they are needed.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "mods/mod_inflate.h"

namespace LumivaneV4 {

struct ZipEntry {
    std::string name;  // '/'-separated; a directory keeps its final '/'
    uint16_t method = 0;
    uint32_t crc32 = 0;
    uint32_t compressed_size = 0;
    uint32_t uncompressed_size = 0;
    uint32_t local_header_offset = 0;
    bool directory = false;
};

// Where an archive's bytes come from.
class ZipSource {
public:
    virtual ~ZipSource() = default;
    virtual uint64_t size() const = 0;
    // Exactly `length` bytes from `offset`, which lie within size(); false,
    // with the message, when they cannot be had.
    virtual bool read(uint64_t offset, size_t length, uint8_t* out, std::string* error) const = 0;
};

// An archive file, opened once and read piece by piece. Its size is taken
// when it opens: a file that another program shortens later gives a read
// error for the bytes it no longer has, never a fault.
class ZipFile final : public ZipSource {
public:
    ZipFile() = default;
    ZipFile(const ZipFile&) = delete;
    ZipFile& operator=(const ZipFile&) = delete;
    ~ZipFile() override;
    // The refusals of read_file: "cannot open ", "archive is too large",
    // "cannot read " (with the path where it names one).
    bool open(const std::filesystem::path& path, std::string* error);
    uint64_t size() const override { return bytes; }
    bool read(uint64_t offset, size_t length, uint8_t* out, std::string* error) const override;

private:
    int fd = -1;
    uint64_t bytes = 0;
    std::string path;
};

constexpr uint32_t kZipMaxEntries = 4096;
constexpr uint64_t kZipExpandedLimit = 268435456;  // sum of the declared sizes

// Reads and checks the central directory: record count, encryption, methods,
// names that stay inside the package (no symbolic links), and the
// expanded-size limit.
bool zip_read_directory(const ZipSource& archive, std::vector<ZipEntry>& entries, std::string* error);

// One file entry's bytes, stored or inflated to its declared size, handed to
// `sink` a chunk at a time; true only once every byte has gone and the CRC-32
// matched, so a caller keeps nothing of an entry until then. The entry's
// bytes are read a piece at a time into `payload`, which the caller may hand
// from entry to entry.
bool zip_entry_extract(const ZipSource& archive, const ZipEntry& entry, const InflateSink& sink, ByteBuffer& payload,
                       std::string* error);

// The CRC-32 of the whole archive, read a chunk at a time into `scratch`.
bool zip_archive_crc32(const ZipSource& archive, ByteBuffer& scratch, uint32_t& crc, std::string* error);

}  // namespace LumivaneV4
