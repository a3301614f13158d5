#pragma once
// Pictures of a game's box and disc shipped in an artwork folder, one
// sub-folder per disc serial, ordered so that the front cover comes first.
#include <filesystem>
#include <string>
#include <vector>

namespace launcher_artwork {

using Catalog = std::vector<std::filesystem::path>;

std::filesystem::path root(const std::filesystem::path& base);
// Empty for a key that could leave the root.
std::filesystem::path folder(const std::filesystem::path& root, const std::string& key);
Catalog scan(const std::filesystem::path& root, const std::string& key);
// 0 front, 1 back, 2 disc, 3 anything else.
int rank(const std::filesystem::path& path);

}  // namespace launcher_artwork
