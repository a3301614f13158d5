#pragma once
// Turns whatever disc file the player picked into the file to mount, with one sentence about it.
#include <filesystem>
#include <string>

namespace LumivaneV4 {

struct DiscPathResolution {
    std::filesystem::path requested;
    std::filesystem::path mount_path;
    std::filesystem::path data_path;
    bool via_cue = false;
    bool redirected_to_cue = false;
    bool fell_back_to_binary = false;
    std::string note;
};

DiscPathResolution resolve_disc_path(const std::filesystem::path& path);
std::filesystem::path absolute_or_self(const std::filesystem::path& path);

}  // namespace LumivaneV4
