#pragma once
// The ZIP reader of ".psxmod" archives, over an archive held in memory.
#include <cstdint>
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
bool zip_read_directory(const std::vector<uint8_t>& archive, std::vector<ZipEntry>& entries, std::string* error);

// The checked bytes of one file entry: stored or inflated to its declared
// size, with a matching CRC-32.
bool zip_entry_data(const std::vector<uint8_t>& archive, const ZipEntry& entry, ByteBuffer& out, std::string* error);

}  // namespace LumivaneV4
