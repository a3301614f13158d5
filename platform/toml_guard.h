#pragma once
// The one way configuration text reaches the TOML library. The library trusts
// its input: invalid UTF-8 makes it read past its buffer and deep nesting runs
// it out of stack. So every file is checked first: a regular file, at most a
// size cap, valid UTF-8, and nested no deeper than any real file needs.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <toml.hpp>

namespace LumivaneV4 {

// Far beyond any hand-written file, far below what costs a noticeable read.
constexpr uint64_t kTomlMaxBytes = 4u << 20;
// Arrays, inline tables and dotted key parts together.
constexpr int kTomlMaxDepth = 64;

enum class TomlReadStatus {
    Ok,
    Missing,     // nothing at the path
    NotAFile,    // a folder, FIFO or device in the file's place
    Unreadable,  // permissions or an I/O error
    TooLarge,    // over the cap
    Invalid,     // not UTF-8, nested too deep, or a TOML syntax error
};

struct TomlDocument {
    TomlReadStatus status = TomlReadStatus::Missing;
    toml::value value;
    // One or more lines naming the file and what is wrong; empty when Ok.
    std::string error;

    bool ok() const { return status == TomlReadStatus::Ok; }
};

// Reads and parses a TOML file. Never throws.
TomlDocument read_toml_file(const std::filesystem::path& path, uint64_t max_bytes = kTomlMaxBytes);

// Parses text already in memory; `name` stands for the file in messages.
TomlDocument parse_toml_text(std::string_view text, const std::string& name);

// The checks alone: false with a reason naming `name` when the text is not
// UTF-8 or is nested deeper than kTomlMaxDepth.
bool toml_text_is_safe(std::string_view text, const std::string& name, std::string& error);

}  // namespace LumivaneV4
