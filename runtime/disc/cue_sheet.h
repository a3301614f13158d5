#pragma once
// Cue sheets: the text files that name a disc image's data files and place its tracks in them.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace LumivaneV4 {

struct CueFileRef {
    std::string name;  // as written in the sheet
    std::string path;  // resolved next to the sheet
    bool binary = false;
    bool exists = false;
};

struct CueTrackRef {
    int32_t number = 0;
    bool audio = false;
    uint64_t file_index = 0;
    int32_t index1 = 0;
    int32_t index0 = 0;
    bool has_index0 = false;
    int32_t pregap = 0;
    int32_t postgap = 0;
    uint32_t sector_size = 0;  // 0: not declared
};

struct CueSheet {
    bool valid = false;
    std::vector<CueFileRef> files;
    std::vector<CueTrackRef> tracks;

    bool usable() const;
    bool has_non_binary_file() const;
    uint64_t data_file_index() const;
};

// `allowed` is a path the player picked: a FILE entry may name it even when it lies outside the
// sheet's folder. Every other absolute or climbing name is refused (listed with exists = false).
CueSheet parse_cue_sheet(const std::filesystem::path& path, const std::filesystem::path& allowed = {});

std::filesystem::path resolve_cue_relative_file(const std::filesystem::path& directory, const std::string& name,
                                                const std::filesystem::path& allowed = {});

bool path_has_extension_ci(const std::filesystem::path& path, const std::string& extension);

// True when both exist and are the same file, or when their lexically normal forms are equal.
bool same_file_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace LumivaneV4
