#pragma once
// Shared rules for the INI files that several components rewrite in turn
// (keybinds.ini, input.ini, config.ini): each writer replaces only the
// sections it owns and carries every other section over unchanged.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace psx {

// No binding or settings file is anywhere near this; a larger one is refused.
constexpr uint64_t kIniMaxBytes = 4u << 20;

enum class IniSource {
    Missing,     // nothing there yet: a rewrite starts from nothing
    Read,        // text holds the file
    Unreadable,  // there but not readable (too large, not a file, no permission): leave it alone
};

IniSource ini_read(const std::filesystem::path& path, std::string& text);

// The lines of a text without their line ends (LF or CR LF).
std::vector<std::string> ini_lines(std::string_view text);

// Whether a line is a section header; its name trimmed, letter case kept
// (each format decides whether its names ignore case).
bool ini_section_name(std::string_view line, std::string* name);

// The lines of the sections the writer does not own (`owned` sees each header
// name as ini_section_name gives it), in file order, for a rewrite to carry over. Blank lines are dropped so that rewriting a file
// again gives the same file; the lines before the first header are kept only
// when the writer does not write a preamble of its own.
std::string ini_other_sections(std::string_view text, bool keep_preamble,
                               const std::function<bool(const std::string& name)>& owned);

}  // namespace psx
