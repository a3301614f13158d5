#pragma once
// The player's disc image as a numbered run of CD sectors with a track list: single-file
// 2048- or 2352-byte images, cue sheets naming BINARY files, and CHD files.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace PS1 {

struct CHDState;

struct CDTrack {
    int32_t number = 0;
    bool audio = false;
    uint32_t start_lba = 0;   // INDEX 01
    uint32_t pregap_lba = 0;  // where the pregap begins; start_lba when there is none
};

struct BinSegment {
    std::string path;
    std::unique_ptr<std::ifstream> stream;
    uint32_t first_lba = 0;
    uint32_t sector_count = 0;
    bool raw = false;
};

struct BinSpan {
    uint32_t first_lba = 0;
    uint32_t count = 0;
    int32_t segment = -1;  // -1: a gap that reads as zeros
    uint32_t file_sector = 0;
};

struct ISOFileEntry {
    std::string name;
    uint32_t lba = 0;
    uint32_t size = 0;
    bool is_directory = false;
};

constexpr uint32_t kCookedSectorBytes = 2048;
constexpr uint32_t kRawSectorBytes = 2352;

class ISOReader {
public:
    ISOReader();
    ~ISOReader();
    ISOReader(const ISOReader&) = delete;
    ISOReader& operator=(const ISOReader&) = delete;

    // `allowed`: a file the player picked, which a cue sheet may name outside its own folder.
    bool Open(const std::string& path, const std::filesystem::path& allowed = {});
    void Close();
    bool IsOpen() const { return is_open; }

    bool ReadSector(uint32_t lba, uint8_t* dest);
    bool ReadRawSector(uint32_t lba, uint8_t* dest);
    uint32_t GetSectorCount() const;

    std::string GetVolumeID() const { return volume_id; }
    std::string GetBinPath() const { return bin_path; }
    std::pair<uint32_t, uint32_t> GetRootDirectory() const { return {root_lba, root_size}; }

    int TrackCount() const { return static_cast<int>(tracks.size()); }
    uint32_t TrackStartLBA(int track) const;
    uint32_t TrackPregapLBA(int track) const;
    bool TrackIsAudio(int track) const;
    const BinSpan* SpanForLBA(uint32_t lba) const;

    bool ParseVolumeDescriptor();
    static bool FirstFileIsRaw(const std::string& path, bool* raw);

    // File-system walk over the cooked sectors.
    static bool ParseDirectoryRecord(const uint8_t* record, ISOFileEntry& out);
    std::vector<ISOFileEntry> ListFilesByLBA(uint32_t lba, uint32_t size);
    std::vector<ISOFileEntry> ListFiles(const std::string& dir);
    bool FindFile(const std::string& path, ISOFileEntry& out);
    uint64_t ReadFile(const std::string& path, uint8_t* dest, uint64_t max_bytes);
    uint32_t GetFileSize(const std::string& path);

    // Subchannel Q of any LBA, computed from the track list.
    bool ReadSubChannelQ(uint32_t lba, uint8_t* q, bool* valid) const;
    bool ReadSourceSubChannelQ(uint32_t lba, uint8_t* q, bool* valid) const;

private:
    bool OpenChd(const std::string& path);
    bool OpenBinary(const std::string& path, const std::filesystem::path& allowed);
    const CDTrack* FindTrack(int number) const;
    // The segment and file sector of a cue or single-file LBA; a null segment for a gap.
    bool Locate(uint32_t lba, BinSegment*& segment, uint64_t& file_sector);

    bool is_open = false;
    std::string volume_id;
    std::string bin_path;
    uint32_t root_lba = 0;
    uint32_t root_size = 0;
    std::vector<CDTrack> tracks;
    std::vector<BinSegment> segments;
    std::vector<BinSpan> spans;
    uint32_t total_sectors = 0;
    std::unique_ptr<CHDState> chd;
};

// Whether a data file stores 2352-byte sectors. hint: 0 (undeclared), 2048, 2336, 2352, or
// 0xFFFFFFFF for conflicting declarations; 2336 and conflicts are refused.
bool stored_file_is_raw(std::istream& stream, uint64_t file_size, uint32_t hint, bool* raw);

// The inverted CRC-16 stored in bytes 10-11 of a subchannel Q block.
uint16_t subq_crc(const uint8_t* q10);
// The 12-byte mode-1 Q block of `lba` in a track numbered `track` that starts at `track_start`.
void build_subq(uint32_t lba, uint32_t track_start, int track, bool audio, uint8_t* out);

}  // namespace PS1
