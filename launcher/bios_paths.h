#pragma once
// Turning the player's loose BIOS names into files, the one-line path files
// "bios.cfg" and "disc.cfg" beside the executable, and identifying a BIOS image
// against the registered backends.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct BiosBackend;

namespace LumivaneV4 {
// An existing file unchanged; else the first image in its folder, then in its
// "bios" sub-folder, whose model token matches; else the path unchanged.
std::filesystem::path resolve_bios_rom(const std::filesystem::path& path);
// A ".bin"/".rom" file (any case) whose model token equals `token`.
bool bios_name_matches(const std::filesystem::path& file, const std::string& token);
// The stem cut after its last hyphen, upper-cased: "SCPH-1001.BIN" gives 1001.
std::string bios_model_token(const std::filesystem::path& file);
}  // namespace LumivaneV4

namespace launcher {

// The first line of the path file, anchored on the executable's folder; empty
// when unreadable or blank.
std::filesystem::path read_cached_path(const char* argv0, const std::string& file_name);

// Stores the path (relative when it lies inside the executable's folder), replacing
// the file atomically. False when it could not be written.
bool write_cached_path(const char* argv0, const std::string& file_name, const std::filesystem::path& path);

// The BIOS file a loose name refers to, or the name itself when nothing better is found.
std::filesystem::path resolve_bios_path(const char* name, const char* argv0);

// Reads the file, gives its CRC-32 and size, and returns the registered backend
// for that image; null when unreadable, empty or unknown.
const BiosBackend* bios_backend_for_file(const std::filesystem::path& path, uint32_t* crc32, uint64_t* size);

// The backend registered for an image held in memory, with its CRC-32.
const BiosBackend* bios_backend_for_bytes(const void* bytes, uint64_t size, uint32_t* crc32);

// Reads a BIOS file of at least BIOS_SIZE bytes (the whole file, which the
// memory loads the first BIOS_SIZE bytes of); false with the reason
// ("cannot open BIOS file: ...", "BIOS file ... is N bytes (expected M)").
bool read_bios_image(const std::filesystem::path& path, std::vector<uint8_t>& bytes, std::string& error);

// A retail SCPH-1001 image lying near the installation, canonical; empty when none.
std::filesystem::path discover_retail_bios_near(const char* argv0);

}  // namespace launcher
