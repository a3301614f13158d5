#pragma once
// The ZIP reader of ".psxmod" archives, over an archive held in memory.
#include <cstdint>
#include <span>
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

constexpr uint32_t kZipMaxEntries = 4096;
constexpr uint64_t kZipExpandedLimit = 268435456;  // sum of the declared sizes

// Reads and checks the central directory: record count, encryption, methods,
// names that stay inside the package (no symbolic links), and the
// expanded-size limit.
bool zip_read_directory(std::span<const uint8_t> archive, std::vector<ZipEntry>& entries, std::string* error);

// One file entry's bytes, stored or inflated to its declared size, handed to
// `sink` a chunk at a time; true only once every byte has gone and the CRC-32
// matched, so a caller keeps nothing of an entry until then.
bool zip_entry_extract(std::span<const uint8_t> archive, const ZipEntry& entry, const InflateSink& sink,
                       std::string* error);

}  // namespace LumivaneV4
