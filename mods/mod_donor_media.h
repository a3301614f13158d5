#pragma once
// Content a mod needs from media the player owns: a disc or cartridge image
// read the way its format demands, normalised, and accepted only with the
// declared size and SHA-256.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace LumivaneV4 {

using ModMediaBytes = std::shared_ptr<const std::vector<uint8_t>>;

// Formats: "psx-mode2" (every sector as 2336 stored bytes), "psx-disc" (2048
// user bytes per sector), "file", "n64-rom" (normalised to big-endian).
bool load_mod_media(const std::string& path, const std::string& format, uint64_t size, const std::string& sha256,
                    ModMediaBytes& out, std::string* error);

// A read-only view of "psx-mode2" bytes: sector n's 2336 stored bytes at
// n * 2336, its user data 8 bytes further in.
struct ModMode2Disc {
    const uint8_t* data = nullptr;
    uint64_t size = 0;

    // Slashes or backslashes; any case; a ";1" version suffix is ignored.
    bool find(const std::string& path, uint32_t& lba, uint32_t& size) const;
    bool read(const std::string& path, std::vector<uint8_t>& out) const;
};

}  // namespace LumivaneV4
