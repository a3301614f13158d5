#pragma once
// Where the game description's relative paths are anchored.
#include <filesystem>
#include <string>

namespace LumivaneV4 {

// The project folder of a description file: its own folder when it carries
// "licenses/lumivane-LICENSE", else the nearest of it and up to seven
// ancestors holding ".gitignore", ".git" or "CMakeLists.txt", else its own folder.
std::filesystem::path find_project_root(const std::filesystem::path& file);

// A relative text joined to the root (still relative: made absolute against the
// working folder); an absolute text unchanged. Nothing is normalised.
std::filesystem::path host_resolve(const std::filesystem::path& root, const std::string& text);

}  // namespace LumivaneV4
