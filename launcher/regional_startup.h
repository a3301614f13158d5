#pragma once
// Regional start-up: an installation with several regional executables picks
// the one for the disc before anything else runs. The catalog
// "regional-launch.toml" beside the executables names each release's disc and
// executable; "europe-selection.toml" remembers the player's last choice.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace LumivaneV4::regional {

struct Profile {
    std::string id;
    std::string sha256;
    int64_t size = 0;
    std::filesystem::path backend;
};

extern std::filesystem::path root;
extern std::filesystem::path self;
extern std::vector<Profile> profiles;
extern bool disc_selection_locked;
extern std::string selected_disc;

// Finds and reads the catalog from the executable's folder or up to three
// above it; no catalog leaves the profiles empty. Throws on a bad catalog.
void load(const char* argv0);
// A backend path inside the catalog's folder; throws otherwise.
std::filesystem::path inside(const std::filesystem::path& relative);
// The profile whose serial, size and digest match the disc, or null.
const Profile* identify(const std::string& disc, bool require_backend);
// Writes the selection record; throws when it cannot.
void remember(const Profile& profile, const std::string& disc);
// 0 the running release's disc (remembered) or no catalog, 1 another
// release's, -1 none or an error.
int picked(const char* disc);

// A value of 0 or more ends the run with that status; negative continues.
int startup(int argc, char** argv);

}  // namespace LumivaneV4::regional
