#pragma once
// Whole-file reads that look before they read: only a regular file is opened,
// never in a way that can block (a FIFO given as a file), and never more bytes
// than the caller can use, so a huge or odd file is refused at once.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace psx {

enum class FileReadStatus {
    Ok,
    Missing,     // nothing at the path
    NotAFile,    // a folder, FIFO, socket or device
    TooLarge,    // larger than the caller's cap
    Unreadable,  // open or read failed (permissions, I/O error)
};

// Whether the path names something a reader may open: a regular file, or a
// block device when `allow_block_device` (a disc may be a drive). On anything
// else *error (when given) names the path and what is wrong with it.
FileReadStatus check_readable_file(const std::filesystem::path& path, bool allow_block_device, std::string* error);

// Reads a whole regular file of at most max_bytes into out. On failure out is
// empty and *error names the path and the reason.
FileReadStatus read_file_bounded(const std::filesystem::path& path, uint64_t max_bytes, std::string& out,
                                 std::string* error);
FileReadStatus read_file_bounded(const std::filesystem::path& path, uint64_t max_bytes, std::vector<uint8_t>& out,
                                 std::string* error);

// The same from a file already open for reading (from its current place);
// `path` names it in messages.
FileReadStatus read_open_file_bounded(int fd, const std::filesystem::path& path, uint64_t max_bytes, std::string& out,
                                      std::string* error);

// A small text file (settings, bindings, tables) as a stream to read line by
// line: its whole content when it is a regular file of at most max_bytes,
// else a stream in the failed state, as an ifstream that could not open.
std::istringstream bounded_stream(const std::filesystem::path& path, uint64_t max_bytes = uint64_t(16) << 20);

// For files read as a stream (disc images, large digests): opens a regular
// file (or a block device when allowed) for reading without ever waiting on a
// FIFO put in its place. -1 with the reason in *error otherwise.
int open_file_for_reading(const std::filesystem::path& path, bool allow_block_device, std::string* error);
// The same as a stdio stream ("rb"); null with the reason otherwise.
std::FILE* fopen_file_for_reading(const std::filesystem::path& path, bool allow_block_device, std::string* error);

// The size of a regular file, or the reason it has none.
FileReadStatus regular_file_size(const std::filesystem::path& path, uint64_t& size, std::string* error);

}  // namespace psx
