#pragma once
// Small file and text helpers shared by the disc-image readers.
#include <cstdint>
#include <filesystem>
#include <istream>
#include <string>

namespace PS1 {

std::string ascii_upper(std::string s);
// A file-system error counts as "does not exist".
bool path_exists(const std::filesystem::path& p);
bool is_existing_file(const std::filesystem::path& p);  // exists and is not a folder
// Exactly `bytes` at `offset`; the stream's error state is cleared either way.
bool read_exact_at(std::istream& s, uint64_t offset, void* dest, uint64_t bytes);

}  // namespace PS1
