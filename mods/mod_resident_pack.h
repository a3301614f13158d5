#pragma once
// Resident packs: the bytes of a mod's list of disc files kept in host memory,
// with the blobs a mod derives from them, deduplicated by SHA-256 and cached
// on disk as one "PSXRES01" file.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct PSXResidentPack {
    struct FileRec {
        uint32_t lba = 0;
        uint32_t size = 0;
        uint32_t stored = 0;  // size raised to whole 2048-byte sectors
        uint32_t stock = 0;   // the bytes are the unmodded disc's
        uint32_t blob = 0;
    };
    struct DerivedRec {
        uint32_t file = 0;
        int32_t kind = 0;
        uint8_t key[16] = {};
        uint32_t blob = 0;
    };
    struct Blob {
        uint64_t offset = 0;  // a multiple of 16 in the data section
        uint32_t size = 0;
        uint8_t sha256[32] = {};
    };

    std::vector<uint8_t> data;                       // a loaded pack's whole data section
    std::vector<std::vector<uint8_t>> blob_buffers;  // a built pack's blobs
    uint64_t total_bytes = 0;
    bool separate = false;
    std::vector<FileRec> files;
    std::vector<DerivedRec> derived;
    std::vector<Blob> blobs;
    std::vector<uint32_t> lba_index;  // file indices by ascending lba
    uint32_t modified = 0;
};

struct PSXResidentSink {
    PSXResidentPack* pack = nullptr;
    std::map<std::array<uint8_t, 32>, uint32_t> digests;
    uint32_t file_count = 0;
    std::string error;
};

namespace LumivaneV4 {

using ResidentKey = std::array<uint8_t, 32>;

constexpr uint64_t RESIDENT_PACK_LIMIT = 0x80000000ull;

// Size of the data section (built or loaded) and the bytes of one blob.
uint64_t resident_data_size(const PSXResidentPack& pack);
const uint8_t* resident_blob_bytes(const PSXResidentPack& pack, uint32_t blob);

// Index of the bytes in the sink's pack; identical bytes are stored once.
// `buffer`, when given, holds exactly these bytes and may be taken over.
// Throws std::runtime_error("pack size limit") past 2 GiB.
uint32_t add_blob(PSXResidentSink& sink, const uint8_t* bytes, uint32_t size, const uint8_t* digest = nullptr,
                  std::vector<uint8_t>* buffer = nullptr);
void index_lba(PSXResidentPack& pack);

// Header and tables with their digest, then the data section as pieces.
struct ResidentPackImage {
    std::string tables;
    std::vector<std::string_view> data;  // views into the pack
};
ResidentPackImage resident_pack_image(const PSXResidentPack& pack, const ResidentKey& key);
// Null when the file is absent or fails any check.
std::unique_ptr<PSXResidentPack> read_resident_pack(const std::filesystem::path& path, const ResidentKey& key,
                                                    uint32_t file_count);
std::string resident_pack_file_name(const std::string& format, const ResidentKey& key);

}  // namespace LumivaneV4
