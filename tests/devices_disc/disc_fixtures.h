#pragma once
// Disc images built once per build tree by tools/make_disc_fixtures.py, plus small helpers.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace disc_test {

// Folder holding the fixtures; builds them on first use (under a lock, so parallel tests share).
const std::filesystem::path& fixtures();
std::filesystem::path fixture(const std::string& name);
std::vector<std::string> chd_names();

// A fresh empty folder for one test, removed with the object.
struct Scratch {
    explicit Scratch(const std::string& tag);
    ~Scratch();
    std::filesystem::path operator/(const std::string& name) const { return dir / name; }
    std::filesystem::path dir;
};
void write_text(const std::filesystem::path& p, const std::string& text);
std::vector<uint8_t> read_bytes(const std::filesystem::path& p);
// A file of `bytes` length that takes no disk space.
void make_sparse(const std::filesystem::path& p, uint64_t bytes);

}  // namespace disc_test
