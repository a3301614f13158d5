#pragma once
// Regional start-up: an installation with several regional executables picks
// the one for the disc before anything else runs.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace LumivaneV4::regional {

struct Profile {
    std::string id;
    std::string sha256;
    uint64_t size = 0;
    std::filesystem::path backend;
};

extern std::vector<Profile> profiles;
extern std::filesystem::path self;
extern std::string selected_disc;

// A value of 0 or more ends the run with that status; negative continues.
int startup(int argc, char** argv);

}  // namespace LumivaneV4::regional
